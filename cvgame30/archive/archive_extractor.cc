#include "cvgame30/archive/archive_extractor.h"

#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/scoped_handle.h"
#include "base/utf_string_conversions.h"
#include "cvgame30/archive/archive_format.h"
#include "cvgame30/archive/archive_item_path.h"
#include "cvgame30/archive/destination_folder.h"
#include "cvgame30/archive/extract_progress.h"
#include "cvgame30/archive/rar4_file_checksums.h"

namespace {

// What libarchive reads from the archive file at once.
const size_t kReadBlockBytes = 1 << 20;
// The mode of a file whose item gives no permission bits.
const mode_t kDefaultFileMode = 0644;

// RAR 4: the marker block, then the main header, whose flags (at
// kRarMainFlagsOffset, little-endian) say whether the archive is solid.
const char kRarMarker[] = "Rar!\x1a\x07\x00";
const size_t kRarMarkerBytes = 7;
const size_t kRarMainFlagsOffset = kRarMarkerBytes + 3;
const unsigned kRarSolidFlag = 0x0008;

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// Item names converted by libarchive into UTF-8 on this thread, whatever the
// process's locale is (libarchive converts into the current locale's
// codeset).
class ScopedUtf8Names {
 public:
  ScopedUtf8Names()
      : utf8_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
    if (utf8_)
      previous_ = uselocale(utf8_);
  }
  ~ScopedUtf8Names() {
    if (utf8_) {
      uselocale(previous_);
      freelocale(utf8_);
    }
  }

 private:
  locale_t utf8_;
  locale_t previous_ = static_cast<locale_t>(0);

  ScopedUtf8Names(const ScopedUtf8Names&) = delete;
  ScopedUtf8Names& operator=(const ScopedUtf8Names&) = delete;
};

// Reads the archive open at |fd| from its start as |format| only; null when
// it is not such an archive.
ArchivePtr OpenArchive(int fd, ArchiveFormat format) {
  if (lseek(fd, 0, SEEK_SET) != 0)
    return nullptr;
  ArchivePtr a(archive_read_new());
  if (!a)
    return nullptr;
  int supported = ARCHIVE_FATAL;
  switch (format) {
    case ArchiveFormat::kSevenZip:
      supported = archive_read_support_format_7zip(a.get());
      break;
    case ArchiveFormat::kRar:
      supported = archive_read_support_format_rar(a.get());
      break;
    case ArchiveFormat::kZip:
      supported = archive_read_support_format_zip_seekable(a.get());
      break;
    case ArchiveFormat::kTar:
      supported = archive_read_support_format_tar(a.get());
      break;
    case ArchiveFormat::kUnknown:
      break;
  }
  if (supported != ARCHIVE_OK)
    return nullptr;
  if (ArchiveFormatHasCp936Names(format) &&
      archive_read_set_options(a.get(), "hdrcharset=CP936") != ARCHIVE_OK) {
    return nullptr;
  }
  if (archive_read_open_fd(a.get(), fd, kReadBlockBytes) != ARCHIVE_OK)
    return nullptr;
  return a;
}

// Whether |fd| holds a solid RAR 4 archive, whose items cannot be skipped
// without unpacking them.
bool IsSolidRar(int fd) {
  unsigned char head[kRarMainFlagsOffset + 2];
  if (pread(fd, head, sizeof(head), 0) != static_cast<ssize_t>(sizeof(head)) ||
      std::string(reinterpret_cast<char*>(head), kRarMarkerBytes) !=
          std::string(kRarMarker, kRarMarkerBytes)) {
    return false;
  }
  const unsigned flags = head[kRarMainFlagsOffset] | head[kRarMainFlagsOffset + 1] << 8;
  return (flags & kRarSolidFlag) != 0;
}

enum class ItemKind {
  kFolder,
  kFile,
  kSkipped,  // links and devices
};

ItemKind KindOf(archive_entry* entry) {
  if (archive_entry_hardlink(entry))
    return ItemKind::kSkipped;
  switch (archive_entry_filetype(entry)) {
    case AE_IFDIR:
      return ItemKind::kFolder;
    case AE_IFLNK:
    case AE_IFCHR:
    case AE_IFBLK:
      return ItemKind::kSkipped;
    default:
      return ItemKind::kFile;
  }
}

bool IsEncrypted(archive_entry* entry) {
  return archive_entry_is_encrypted(entry) != 0;
}

// A file item as the headers give it: where it goes and its size.
struct PlannedFile {
  std::vector<std::string> components;
  uint64_t size = 0;
};

uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// The first pass: the file items, from the headers alone, with the total of
// their sizes. False when an item is encrypted. A header that cannot be read
// ends the list; the extraction meets it again. Items whose name is refused
// count in the total but are not listed (they are never written).
bool PlanFiles(archive* a, uint64_t* total, std::vector<PlannedFile>* files) {
  *total = 0;
  archive_entry* entry = nullptr;
  int result;
  while ((result = archive_read_next_header(a, &entry)) == ARCHIVE_OK ||
         result == ARCHIVE_WARN) {
    if (IsEncrypted(entry))
      return false;
    if (KindOf(entry) != ItemKind::kFile || !archive_entry_size_is_set(entry) ||
        archive_entry_size(entry) <= 0) {
      continue;
    }
    const uint64_t size = static_cast<uint64_t>(archive_entry_size(entry));
    *total = SaturatingAdd(*total, size);
    const char* name = archive_entry_pathname(entry);
    PlannedFile file;
    if (name && ArchiveItemComponents(name, &file.components) &&
        !file.components.empty()) {
      file.size = size;
      files->push_back(std::move(file));
    }
  }
  return true;
}

// The most free space the extraction of |files| into |folder| takes at any
// moment, in item order: an item's stale temporary files (of an extraction
// killed while it wrote the item) go before it is written, and each item is
// written whole beside the file it replaces, which gives its bytes back once
// the item takes its name. What was given back counts for the items after
// it. A file counts as given back once only (an archive may name a path
// twice).
uint64_t SpaceNeeded(const std::vector<PlannedFile>& files, DestinationFolder* folder) {
  std::set<std::vector<std::string>> seen;
  uint64_t written = 0;
  uint64_t given_back = 0;
  uint64_t peak = 0;
  for (const PlannedFile& file : files) {
    const bool first = seen.insert(file.components).second;
    if (first)
      given_back = SaturatingAdd(given_back, folder->StaleTempBytes(file.components));
    written = SaturatingAdd(written, file.size);
    peak = std::max(peak, written > given_back ? written - given_back : 0);
    if (first)
      given_back = SaturatingAdd(given_back, folder->ReplaceableBytes(file.components));
  }
  return peak;
}

bool WriteAt(int fd, const char* data, size_t size, int64_t offset) {
  while (size > 0) {
    const ssize_t written = pwrite(fd, data, size, offset);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      return false;
    data += written;
    size -= static_cast<size_t>(written);
    offset += written;
  }
  return true;
}

// What the completed size counts.
enum class ProgressMeasure {
  kFileBytes,     // the bytes written, of the total of the file sizes
  kArchiveBytes,  // the archive's bytes read, of its size (a solid RAR)
};

enum class ItemResult {
  kDone,
  kFailed,  // the item is missing or damaged; the next ones are read
  kEnd,     // the extraction ends here
};

// The cause of a failure to create or write with |error| (errno): a full
// volume, a folder or volume that refuses writing, or else an item that
// cannot be written there (a link or file in its way).
ExtractResult WriteFailureOf(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return ExtractResult::kNoSpace;
    default:
      return ExtractResult::kNotWritable;
  }
}

// Whether a failure with |error| rules out every later item too.
bool WriteFailureIsFinal(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EACCES:
    case EPERM:
    case EROFS:
    case EIO:
      return true;
    default:
      return false;
  }
}

// One extraction pass over every item.
class ExtractionPass {
 public:
  ExtractionPass(archive* a,
                 DestinationFolder* destination,
                 base::string16 destination_prefix,
                 IExtractNotifer* notifier,
                 ExtractProgress* progress,
                 ProgressMeasure measure,
                 std::vector<Rar4FileChecksum> checksums,
                 const std::atomic<bool>* stop,
                 uint64_t free_space)
      : archive_(a),
        destination_(destination),
        destination_prefix_(std::move(destination_prefix)),
        notifier_(notifier),
        progress_(progress),
        measure_(measure),
        checksums_(std::move(checksums)),
        stop_(stop),
        free_space_(free_space) {}

  // kDone when every item was extracted (or skipped as a link or device),
  // else the cause of the first failure (of the one that ended the pass).
  ExtractResult Run() {
    for (;;) {
      if (Stopped())
        return Ended(ExtractResult::kStopped);
      archive_entry* entry = nullptr;
      const int header = archive_read_next_header(archive_, &entry);
      if (header == ARCHIVE_EOF)
        return Ended(failure_);
      if (header != ARCHIVE_OK && header != ARCHIVE_WARN)
        return Ended(ExtractResult::kDamaged);
      const ItemResult result = ExtractItem(entry, header, ChecksumOf(entry));
      ++items_read_;
      if (result == ItemResult::kEnd)
        return Ended(failure_);
    }
  }

 private:
  // The last progress report: the total after a full extraction, else where
  // the extraction ended.
  ExtractResult Ended(ExtractResult result) {
    if (result == ExtractResult::kDone)
      progress_->Finish();
    else
      progress_->Flush(Measured());
    return result;
  }

  uint64_t Measured() const {
    return measure_ == ProgressMeasure::kArchiveBytes
               ? static_cast<uint64_t>(archive_filter_bytes(archive_, -1))
               : completed_;
  }

  bool Stopped() const { return stop_ && stop_->load(std::memory_order_relaxed); }

  // The bytes that may still be written: the free space found at the start,
  // plus what replaced files gave back, less what was written.
  uint64_t Budget() const {
    const uint64_t allowed = SaturatingAdd(free_space_, given_back_);
    return allowed > written_ ? allowed - written_ : 0;
  }

  // Records |cause| (the first one counts) and whether the pass goes on.
  ItemResult Fail(ExtractResult cause, bool final) {
    item_failure_ = cause;
    if (failure_ == ExtractResult::kDone || final)
      failure_ = cause;
    return final ? ItemResult::kEnd : ItemResult::kFailed;
  }
  ItemResult Damaged() { return Fail(ExtractResult::kDamaged, false); }
  ItemResult WriteFailed(int error) {
    return Fail(WriteFailureOf(error), WriteFailureIsFinal(error));
  }

  // The checksum the archive's headers give for the current item, when they
  // give one and its size matches the item's.
  const Rar4FileChecksum* ChecksumOf(archive_entry* entry) const {
    if (items_read_ >= checksums_.size() || !archive_entry_size_is_set(entry) ||
        checksums_[items_read_].size !=
            static_cast<uint64_t>(archive_entry_size(entry))) {
      return nullptr;
    }
    return &checksums_[items_read_];
  }

  ItemResult ExtractItem(archive_entry* entry,
                         int header,
                         const Rar4FileChecksum* checksum) {
    const ItemKind kind = KindOf(entry);
    if (kind == ItemKind::kSkipped)
      return ItemResult::kDone;
    // A name that libarchive could not convert reads as null, with a
    // warning; an item without a name reads as null or empty, without one.
    const char* name = archive_entry_pathname(entry);
    if (!name && header == ARCHIVE_WARN)
      return Damaged();
    std::vector<std::string> components;
    if (IsEncrypted(entry) || !ArchiveItemComponents(name ? name : "", &components))
      return Damaged();
    if (notifier_) {
      const base::string16 full_path =
          destination_prefix_ + base::UTF8ToWide(JoinArchiveItemComponents(components));
      notifier_->SetCurrentFile(full_path.c_str());
    }
    if (kind == ItemKind::kFolder) {
      return destination_->CreateFolders(components) ? ItemResult::kDone
                                                     : WriteFailed(errno);
    }
    if (components.empty())
      return Damaged();
    // What an extraction killed while it wrote this item left goes first.
    given_back_ =
        SaturatingAdd(given_back_, destination_->RemoveStaleTempFiles(components));
    const mode_t permissions = archive_entry_perm(entry) & 0777;
    base::win::ScopedHandle file;
    std::string temp_name;
    if (!destination_->CreateFile(components,
                                  permissions ? permissions : kDefaultFileMode, &file,
                                  &temp_name)) {
      return WriteFailed(errno);
    }
    item_failure_ = ExtractResult::kDone;
    ItemResult result = WriteData(entry, file.Get(), checksum);
    if (archive_entry_mtime_is_set(entry)) {
      const struct timespec times[2] = {
          {0, UTIME_OMIT}, {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)}};
      if (futimens(file.Get(), times) != 0 && result == ItemResult::kDone)
        result = WriteFailed(errno);
    }
    if (close(file.Take()) != 0 && result == ItemResult::kDone)
      result = WriteFailed(errno);
    // An item takes its name only with all of its bytes (a damaged one with
    // what the archive holds of it); what a stop, a full volume or a write
    // failure cut short is not left behind.
    if (result != ItemResult::kDone && item_failure_ != ExtractResult::kDamaged) {
      destination_->RemoveFile(components, temp_name);
      return result;
    }
    uint64_t given_back = 0;
    if (!destination_->CommitFile(components, temp_name, &given_back)) {
      const int error = errno;
      destination_->RemoveFile(components, temp_name);
      return result == ItemResult::kDone ? WriteFailed(error) : result;
    }
    given_back_ = SaturatingAdd(given_back_, given_back);
    return result;
  }

  ItemResult WriteData(archive_entry* entry, int fd, const Rar4FileChecksum* checksum) {
    int64_t end = 0;
    uLong crc = crc32(0, nullptr, 0);
    for (;;) {
      if (Stopped())
        return Fail(ExtractResult::kStopped, true);
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const int read = archive_read_data_block(archive_, &block, &size, &offset);
      if (read == ARCHIVE_EOF)
        break;
      if (read == ARCHIVE_FATAL)
        return Fail(ExtractResult::kDamaged, true);
      if (read != ARCHIVE_OK && read != ARCHIVE_WARN)
        return Damaged();
      if (size > Budget())
        return Fail(ExtractResult::kNoSpace, true);
      if (size > 0 && !WriteAt(fd, static_cast<const char*>(block), size, offset))
        return WriteFailed(errno);
      written_ += size;
      if (checksum)
        crc = crc32(crc, static_cast<const Bytef*>(block), static_cast<uInt>(size));
      end = std::max<int64_t>(end, offset + static_cast<int64_t>(size));
      completed_ += size;
      progress_->Update(Measured(), ExtractProgress::Clock::now());
      if (read == ARCHIVE_WARN)
        return Damaged();
    }
    if (checksum && crc != checksum->crc32)
      return Damaged();
    // A sparse file may end in a hole.
    if (archive_entry_sparse_count(entry) > 0 && archive_entry_size_is_set(entry) &&
        archive_entry_size(entry) > end &&
        ftruncate(fd, archive_entry_size(entry)) != 0) {
      return WriteFailed(errno);
    }
    return ItemResult::kDone;
  }

  archive* const archive_;
  DestinationFolder* const destination_;
  const base::string16 destination_prefix_;
  IExtractNotifer* const notifier_;
  ExtractProgress* const progress_;
  const ProgressMeasure measure_;
  const std::vector<Rar4FileChecksum> checksums_;
  const std::atomic<bool>* const stop_;
  const uint64_t free_space_;
  size_t items_read_ = 0;
  uint64_t completed_ = 0;
  uint64_t written_ = 0;
  uint64_t given_back_ = 0;  // by the files that extracted items replaced
  ExtractResult failure_ = ExtractResult::kDone;
  ExtractResult item_failure_ = ExtractResult::kDone;  // of the current item
};

uint64_t VolumeFreeSpace(int folder_fd) {
  struct statvfs volume;
  if (fstatvfs(folder_fd, &volume) != 0)
    return 0;
  const uint64_t blocks = volume.f_bavail;
  const uint64_t block_size = volume.f_frsize;
  return block_size != 0 && blocks > UINT64_MAX / block_size ? UINT64_MAX
                                                             : blocks * block_size;
}

// An archive file opened for reading, with the destination as UTF-8.
struct ArchiveFile {
  // False when either path is missing or not valid text, the archive's
  // format is unknown by its name or it is not a regular file.
  bool Open(const base::char16* archive_path, const base::char16* destination) {
    std::string archive_utf8;
    if (!archive_path || !destination ||
        !base::WideToUTF8(archive_path, base::string16(archive_path).size(),
                          &archive_utf8) ||
        !base::WideToUTF8(destination, base::string16(destination).size(),
                          &destination_utf8)) {
      return false;
    }
    format = ArchiveFormatForPath(archive_utf8);
    if (format == ArchiveFormat::kUnknown)
      return false;
    handle.Set(open(archive_utf8.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat file_stat;
    if (!handle.IsValid() || fstat(handle.Get(), &file_stat) != 0 ||
        !S_ISREG(file_stat.st_mode)) {
      return false;
    }
    size = static_cast<uint64_t>(file_stat.st_size);
    return true;
  }
  int Get() const { return handle.Get(); }

  base::win::ScopedHandle handle;
  ArchiveFormat format = ArchiveFormat::kUnknown;
  uint64_t size = 0;
  std::string destination_utf8;
};

}  // namespace

CArchiveExtractor::CArchiveExtractor() : CArchiveExtractor(VolumeFreeSpace) {}

CArchiveExtractor::CArchiveExtractor(FreeSpaceQuery free_space)
    : free_space_(std::move(free_space)) {}

bool CArchiveExtractor::Extract(const base::char16* archive_path,
                                const base::char16* destination,
                                IExtractNotifer* notifier,
                                const std::atomic<bool>* stop) {
  result_ = Run(archive_path, destination, notifier, stop);
  return result_ == ExtractResult::kDone;
}

ExtractResult CArchiveExtractor::Run(const base::char16* archive_path,
                                     const base::char16* destination,
                                     IExtractNotifer* notifier,
                                     const std::atomic<bool>* stop) {
  ArchiveFile file;
  if (!file.Open(archive_path, destination))
    return ExtractResult::kDamaged;
  const ArchiveFormat format = file.format;
  ScopedUtf8Names utf8_names;
  ArchivePtr headers = OpenArchive(file.Get(), format);
  if (!headers)
    return ExtractResult::kDamaged;
  const bool solid_rar = format == ArchiveFormat::kRar && IsSolidRar(file.Get());
  uint64_t total = file.size;
  std::vector<PlannedFile> planned;
  if (!solid_rar && !PlanFiles(headers.get(), &total, &planned))
    return ExtractResult::kDamaged;
  headers.reset();

  DestinationFolder folder;
  if (!folder.Open(file.destination_utf8))
    return WriteFailureOf(errno);
  const uint64_t free_space = free_space_(folder.root());
  // A solid RAR's total is the archive's size, not what its items take.
  if (!solid_rar && SpaceNeeded(planned, &folder) > free_space) {
    // What killed extractions left for the items is of no use to anyone.
    for (const PlannedFile& file : planned)
      folder.RemoveStaleTempFiles(file.components);
    return ExtractResult::kNoSpace;
  }
  planned.clear();
  ArchivePtr items = OpenArchive(file.Get(), format);
  if (!items)
    return ExtractResult::kDamaged;
  base::string16 prefix = destination;
  if (!prefix.empty() && prefix.back() != u'/')
    prefix += u'/';
  ExtractProgress progress(notifier, ExtractProgress::Clock::now());
  progress.Start(total);
  ExtractionPass pass(
      items.get(), &folder, std::move(prefix), notifier, &progress,
      solid_rar ? ProgressMeasure::kArchiveBytes : ProgressMeasure::kFileBytes,
      format == ArchiveFormat::kRar ? ReadRar4FileChecksums(file.Get())
                                    : std::vector<Rar4FileChecksum>(),
      stop, free_space);
  return pass.Run();
}

uint64_t ArchiveReplaceableBytes(const base::char16* archive_path,
                                 const base::char16* destination) {
  ArchiveFile file;
  if (!file.Open(archive_path, destination) ||
      (file.format == ArchiveFormat::kRar && IsSolidRar(file.Get()))) {
    return 0;
  }
  const ArchiveFormat format = file.format;
  ScopedUtf8Names utf8_names;
  ArchivePtr headers = OpenArchive(file.Get(), format);
  uint64_t total = 0;
  std::vector<PlannedFile> planned;
  if (!headers || !PlanFiles(headers.get(), &total, &planned))
    return 0;
  DestinationFolder folder;
  if (!folder.OpenExisting(file.destination_utf8))
    return 0;
  std::set<std::vector<std::string>> counted;
  uint64_t given_back = 0;
  for (const PlannedFile& item : planned) {
    if (counted.insert(item.components).second) {
      given_back = SaturatingAdd(given_back, folder.ReplaceableBytes(item.components));
      given_back = SaturatingAdd(given_back, folder.StaleTempBytes(item.components));
    }
  }
  return given_back;
}

namespace {

// Opens |archive_path| into |file| and plans its files from its headers;
// false for an archive that cannot be opened or planned (a solid RAR among
// them).
bool PlanArchive(const base::char16* archive_path,
                 const base::char16* destination,
                 ArchiveFile* file,
                 std::vector<PlannedFile>* planned) {
  if (!file->Open(archive_path, destination) ||
      (file->format == ArchiveFormat::kRar && IsSolidRar(file->Get()))) {
    return false;
  }
  ScopedUtf8Names utf8_names;
  ArchivePtr headers = OpenArchive(file->Get(), file->format);
  uint64_t total = 0;
  return headers && PlanFiles(headers.get(), &total, planned);
}

}  // namespace

bool ArchiveExtractionSpace(const base::char16* archive_path,
                            const base::char16* destination,
                            uint64_t* needed) {
  ArchiveFile file;
  std::vector<PlannedFile> planned;
  if (!PlanArchive(archive_path, destination, &file, &planned))
    return false;
  // A folder that is not there yet gives nothing back: its queries answer 0.
  DestinationFolder folder;
  static_cast<void>(folder.OpenExisting(file.destination_utf8));
  *needed = SpaceNeeded(planned, &folder);
  return true;
}

bool ListArchiveFiles(const base::char16* archive_path, std::vector<std::string>* paths) {
  paths->clear();
  ArchiveFile file;
  std::vector<PlannedFile> planned;
  if (!PlanArchive(archive_path, u"", &file, &planned))
    return false;
  for (const PlannedFile& item : planned)
    paths->push_back(JoinArchiveItemComponents(item.components));
  return true;
}
