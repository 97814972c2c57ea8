/*
 * Works below one root folder through open descriptors, a component at a time, so that links there
 * are not followed. A file starts in CreateFile under a temporary name; CommitFile then renames
 * it, or RemoveFile drops it. These share the folder that OpenFolder keeps open. A folder's stale
 * temporary files are listed once, on the first question about them, which must come before
 * CreateFile there, or the listing would take in the file being written.
 */
#include "cvgame30/archive/destination_folder.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/plain_file_name.h"

namespace {

const mode_t kFolderMode = 0755;
// A file being written is named ".<item name>.<suffix>.part" in the item's
// folder (".quillon.<suffix>.part" when the item's name is too long for
// that), the suffix of kTempSuffixChars random letters and digits, tried
// kTempNameAttempts times against names already there.
const size_t kTempSuffixChars = 6;
const int kTempNameAttempts = 100;
const char kTempNameEnd[] = ".part";
// O_NOFOLLOW covers only the last component of a path, which is why folders are opened one name at
// a time.
const int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens the folder |name| in |parent|, creating it when missing; -1 on
// failure (a link or a file of that name included).
int OpenOrCreateFolderAt(int parent, const std::string& name) {
  int folder = openat(parent, name.c_str(), kFolderFlags);
  if (folder < 0 && errno == ENOENT) {
    // EEXIST means that something took the name since the first open; the second open then decides
    // whether it is a folder.
    if (mkdirat(parent, name.c_str(), kFolderMode) != 0 && errno != EEXIST)
      return -1;
    folder = openat(parent, name.c_str(), kFolderFlags);
  }
  return folder;
}

const char kLongNameOwner[] = "quillon";

// The bytes of a temporary name besides the item name it carries: the
// leading dot, the dot before the suffix, the suffix and the end.
constexpr size_t kTempNameExtraBytes =
    1 + 1 + kTempSuffixChars + sizeof(kTempNameEnd) - 1;

// The name that the temporary files of the item |name| carry: the item's
// own, or kLongNameOwner when that would make too long a name.
std::string TempOwnerOf(const std::string& name) {
  // The extra bytes come to 1 + 1 + 6 + 5 = 13. Items of one folder whose names are too long share
  // one owner, and so one list of stale files.
  return name.size() + kTempNameExtraBytes <= base::kMaxPlainFileNameBytes
             ? name
             : std::string(kLongNameOwner);
}

std::string TempNameFor(const std::string& name, const std::string& suffix) {
  return "." + TempOwnerOf(name) + "." + suffix + kTempNameEnd;
}

bool IsSuffixChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
}

// Whether |file| is named as TempNameFor names a temporary file; |owner|
// receives the item name it carries.
bool ParseTempName(const std::string& file, std::string* owner) {
  // For ".a.txt.k3x9z0.part", 18 bytes, the suffix starts at 18 - 5 - 6 = 7, the dot before it is
  // at 6, and the owner is the 5 bytes from 1, "a.txt". At 13 bytes or fewer no owner would be
  // left.
  const size_t end_bytes = sizeof(kTempNameEnd) - 1;
  if (file.size() <= kTempNameExtraBytes || file[0] != '.' ||
      file.compare(file.size() - end_bytes, end_bytes, kTempNameEnd) != 0) {
    return false;
  }
  const size_t suffix_at = file.size() - end_bytes - kTempSuffixChars;
  if (file[suffix_at - 1] != '.' ||
      !std::all_of(file.begin() + suffix_at, file.end() - end_bytes, IsSuffixChar)) {
    return false;
  }
  *owner = file.substr(1, suffix_at - 2);
  return true;
}

// What removing the file |st| describes gives back to its volume, in the
// measure the extraction counts (bytes of data): its size, at most its
// blocks' bytes (a sparse file), and nothing while another link keeps it.
uint64_t BytesGivenBack(const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_size <= 0)
    return 0;
  // st_blocks counts units of 512 bytes: a sparse file of 1,000,000 bytes with 8 blocks gives back
  // 4,096, a 100-byte file with 8 blocks gives back 100.
  const uint64_t allocated = static_cast<uint64_t>(st.st_blocks) * 512;
  return std::min(static_cast<uint64_t>(st.st_size), allocated);
}

}  // namespace

bool DestinationFolder::Open(const std::string& path) {
  // mkdir makes one level only, so the parent must exist. EEXIST may also mean a file of that
  // name, which O_DIRECTORY then turns down.
  if (path.empty() || (mkdir(path.c_str(), kFolderMode) != 0 && errno != EEXIST))
    return false;
  root_.Set(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The cached descriptor belongs to a folder below the earlier root and must not serve the new
  // one.
  cached_components_.clear();
  cached_folder_.Close();
  return root_.IsValid();
}

bool DestinationFolder::OpenExisting(const std::string& path) {
  root_.Set(path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  cached_components_.clear();
  cached_folder_.Close();
  return root_.IsValid();
}

// Opens the folder named by the first |count| components, creating what is missing; -1 on failure.
// The descriptor stays this object's own: callers must not close it, and a call for another folder
// may. |count| must not exceed the size of |components|.
int DestinationFolder::OpenFolder(const std::vector<std::string>& components,
                                  size_t count) {
  if (cached_folder_.IsValid() && cached_components_.size() == count &&
      std::equal(cached_components_.begin(), cached_components_.end(),
                 components.begin())) {
    return cached_folder_.Get();
  }
  cached_folder_.Close();
  cached_components_.clear();
  if (count == 0)
    return root_.Get();
  base::win::ScopedHandle folder;
  int parent = root_.Get();
  for (size_t i = 0; i < count; ++i) {
    // The parent's descriptor is still open here, because the argument is evaluated before Set
    // replaces the handle.
    folder.Set(OpenOrCreateFolderAt(parent, components[i]));
    if (!folder.IsValid())
      return -1;
    parent = folder.Get();
  }
  cached_components_.assign(components.begin(), components.begin() + count);
  cached_folder_.Set(folder.Take());
  return cached_folder_.Get();
}

bool DestinationFolder::CreateFolders(const std::vector<std::string>& components) {
  return root_.IsValid() && OpenFolder(components, components.size()) >= 0;
}

bool DestinationFolder::CreateFile(const std::vector<std::string>& components,
                                   mode_t mode,
                                   base::win::ScopedHandle* file,
                                   std::string* temp_name) {
  file->Close();
  temp_name->clear();
  if (!root_.IsValid() || components.empty())
    return false;
  const int folder = OpenFolder(components, components.size() - 1);
  if (folder < 0)
    return false;
  // O_EXCL refuses a name already in use, so no existing file is overwritten; only that failure
  // leads to another suffix.
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    const std::string name = TempNameFor(components.back(), NextTempSuffix());
    file->Set(openat(folder, name.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (file->IsValid()) {
      *temp_name = name;
      return true;
    }
    if (errno != EEXIST)
      return false;
  }
  return false;
}

bool DestinationFolder::CommitFile(const std::vector<std::string>& components,
                                   const std::string& temp_name,
                                   uint64_t* replaced_bytes) {
  *replaced_bytes = 0;
  if (!root_.IsValid() || components.empty())
    return false;
  const int folder = OpenFolder(components, components.size() - 1);
  if (folder < 0)
    return false;
  const char* name = components.back().c_str();
  struct stat replaced;
  // The old file must be measured before the rename, after which its name leads to the new one. It
  // counts only once the rename has succeeded.
  const bool replaces = fstatat(folder, name, &replaced, AT_SYMLINK_NOFOLLOW) == 0;
  if (renameat(folder, temp_name.c_str(), folder, name) != 0)
    return false;
  if (replaces)
    *replaced_bytes = BytesGivenBack(replaced);
  return true;
}

void DestinationFolder::RemoveFile(const std::vector<std::string>& components,
                                   const std::string& temp_name) {
  if (!root_.IsValid() || components.empty() || temp_name.empty())
    return;
  const int folder = OpenFolder(components, components.size() - 1);
  if (folder >= 0)
    unlinkat(folder, temp_name.c_str(), 0);
}

// Walks the path itself rather than through OpenFolder, which would create missing folders; where
// one is missing, there is nothing to replace.
uint64_t DestinationFolder::ReplaceableBytes(
    const std::vector<std::string>& components) const {
  if (!root_.IsValid() || components.empty())
    return 0;
  base::win::ScopedHandle folder;
  int parent = root_.Get();
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    folder.Set(openat(parent, components[i].c_str(), kFolderFlags));
    if (!folder.IsValid())
      return 0;
    parent = folder.Get();
  }
  struct stat existing;
  if (fstatat(parent, components.back().c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0)
    return 0;
  return BytesGivenBack(existing);
}

// Gives the stale files of the item's parent folder, grouped by the owner in their names, or null
// when it cannot be opened or listed. A failure is not recorded, so a folder created later is
// still listed on the next call.
DestinationFolder::StaleTemps* DestinationFolder::StaleTempsOfFolder(
    const std::vector<std::string>& components) {
  if (!root_.IsValid() || components.empty())
    return nullptr;
  const std::vector<std::string> folder_path(components.begin(), components.end() - 1);
  const auto known = stale_temps_.find(folder_path);
  if (known != stale_temps_.end())
    return &known->second;
  base::win::ScopedHandle folder;
  int parent = root_.Get();
  for (const std::string& component : folder_path) {
    folder.Set(openat(parent, component.c_str(), kFolderFlags));
    if (!folder.IsValid())
      return nullptr;
    parent = folder.Get();
  }
  // closedir closes the descriptor it was given, so it gets a duplicate: |parent| may be the
  // root's own.
  const int listed = fcntl(parent, F_DUPFD_CLOEXEC, 0);
  DIR* dir = listed >= 0 ? fdopendir(listed) : nullptr;
  if (!dir) {
    if (listed >= 0)
      close(listed);
    return nullptr;
  }
  StaleTemps& temps = stale_temps_[folder_path];
  while (dirent* entry = readdir(dir)) {
    std::string owner;
    struct stat st;
    if (ParseTempName(entry->d_name, &owner) &&
        fstatat(parent, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
      temps[owner].push_back({entry->d_name, BytesGivenBack(st)});
    }
  }
  closedir(dir);
  return &temps;
}

uint64_t DestinationFolder::StaleTempBytes(const std::vector<std::string>& components) {
  StaleTemps* temps = StaleTempsOfFolder(components);
  if (!temps)
    return 0;
  const auto owned = temps->find(TempOwnerOf(components.back()));
  uint64_t bytes = 0;
  if (owned != temps->end()) {
    for (const StaleTemp& temp : owned->second)
      bytes += temp.bytes;
  }
  return bytes;
}

uint64_t DestinationFolder::RemoveStaleTempFiles(
    const std::vector<std::string>& components) {
  StaleTemps* temps = StaleTempsOfFolder(components);
  if (!temps)
    return 0;
  const auto owned = temps->find(TempOwnerOf(components.back()));
  if (owned == temps->end())
    return 0;
  // The list is moved out and its entry erased before anything is unlinked, so a second call for
  // the item returns 0 instead of counting the same bytes again.
  const std::vector<StaleTemp> stale = std::move(owned->second);
  temps->erase(owned);
  const int folder = OpenFolder(components, components.size() - 1);
  uint64_t given_back = 0;
  for (const StaleTemp& temp : stale) {
    if (folder >= 0 && unlinkat(folder, temp.name.c_str(), 0) == 0)
      given_back += temp.bytes;
  }
  return given_back;
}

// Writes base-36 digits, lowest first: 71 gives 71 % 36 = 35, "z", then 71 / 36 = 1, "1", then
// zeros, "z10000". The digits must stay within what IsSuffixChar accepts, or leftover files would
// not be recognized.
std::string DestinationFolder::NextTempSuffix() {
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string suffix(kTempSuffixChars, '0');
  uint64_t value = random_();
  for (char& c : suffix) {
    c = kDigits[value % 36];
    value /= 36;
  }
  return suffix;
}
