/*
 * Streams source files into a tar archive through one libarchive writer. WriteTarArchive owns the
 * writer and the output path, WriteEntries gives the entries a common buffer and time and closes
 * the archive, and WriteEntry writes a header followed by exactly the number of bytes it
 * announced. The first failure sets |error| and stops the whole run; if that happens once the
 * output is open, the file is removed.
 */
#include "tests/support/program_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace test {

namespace {

struct ArchiveDeleter {
  // Freeing a writer also closes an archive that is still open, so early returns need no close of
  // their own.
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using ArchiveWriter = std::unique_ptr<archive, ArchiveDeleter>;

// libarchive's words for its last failure, which it does not always give.
std::string WriterError(archive* a) {
  const char* text = a ? archive_error_string(a) : nullptr;
  if (text && *text)
    return text;
  const int error = a ? archive_errno(a) : 0;
  return error ? strerror(error) : "unknown failure";
}

// Owns the descriptor of one source. A failed open is not reported by the constructor but by Size,
// so Size has to succeed before Read is used.
class SourceFile {
 public:
  explicit SourceFile(const std::string& path)
      : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~SourceFile() {
    if (fd_ >= 0)
      close(fd_);
  }
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;

  // The size of a regular file; false for anything else.
  bool Size(int64_t* size) const {
    struct stat st;
    // The open descriptor is asked, not the path, so the type and size belong to the very file
    // that Read reads.
    if (fd_ < 0 || fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))
      return false;
    *size = st.st_size;
    return true;
  }

  // Reads up to |size| bytes; the count, 0 at the end, -1 on failure.
  ssize_t Read(char* buffer, size_t size) {
    ssize_t got;
    // A signal can interrupt the call before any byte has arrived; that is no failure of the
    // source, so the read is repeated.
    do {
      got = read(fd_, buffer, size);
    } while (got < 0 && errno == EINTR);
    return got;
  }

 private:
  const int fd_;
};

// Hands |size| bytes to the archive's current entry, however little each
// call takes.
bool WriteData(archive* a, const char* data, size_t size) {
  while (size > 0) {
    const la_ssize_t written = archive_write_data(a, data, size);
    // Zero counts as a failure too: nothing would advance, and the loop would never end.
    if (written <= 0)
      return false;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

bool WriteEntry(archive* a,
                const ArchiveEntry& e,
                const std::string& path,
                time_t now,
                size_t chunk_bytes,
                char* buffer,
                std::string* error) {
  SourceFile source(e.source);
  int64_t size = 0;
  // The size is needed first because the tar header, which states it, goes out before the data.
  if (!source.Size(&size)) {
    *error = "cannot read " + e.source;
    return false;
  }
  std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
  archive_entry_set_pathname(entry.get(), e.name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), static_cast<mode_t>(e.mode));
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
  archive_entry_set_mtime(entry.get(), now, 0);
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK) {
    *error = "cannot write the header of " + e.name + " into " + path + ": " +
             WriterError(a);
    return false;
  }
  // Only the announced size is copied, so bytes added to the source meanwhile are left out. With
  // chunks of 1048576, a source of 2500000 bytes is asked for 1048576, 1048576 and then 402848
  // bytes.
  for (int64_t left = size; left > 0;) {
    const ssize_t got =
        source.Read(buffer, static_cast<size_t>(std::min<int64_t>(left, chunk_bytes)));
    if (got < 0) {
      *error = "cannot read " + e.source + ": " + strerror(errno);
      return false;
    }
    // The header has already promised |size| bytes, so an early end of the source cannot be passed
    // over.
    if (got == 0) {
      *error = "cannot read " + e.source + ": it became shorter while being read";
      return false;
    }
    if (!WriteData(a, buffer, static_cast<size_t>(got))) {
      *error = "cannot write " + e.name + " into " + path + ": " + WriterError(a);
      return false;
    }
    left -= got;
  }
  return true;
}

bool WriteEntries(archive* a,
                  const std::string& path,
                  const std::vector<ArchiveEntry>& entries,
                  size_t chunk_bytes,
                  std::string* error) {
  const time_t now = time(nullptr);
  std::unique_ptr<char[]> buffer(new char[chunk_bytes]);
  for (const ArchiveEntry& e : entries) {
    if (!WriteEntry(a, e, path, now, chunk_bytes, buffer.get(), error))
      return false;
  }
  // Closing writes the end of the archive and whatever is still buffered, so an error such as a
  // full disk may show only here. Success is reported only after this check.
  if (archive_write_close(a) != ARCHIVE_OK) {
    *error = "cannot finish " + path + ": " + WriterError(a);
    return false;
  }
  return true;
}

}  // namespace

bool WriteTarArchive(const std::string& path,
                     const std::vector<ArchiveEntry>& entries,
                     std::string* error,
                     size_t chunk_bytes) {
  // A chunk of 0 would make Read return 0 at once, which WriteEntry takes for a source that became
  // shorter.
  chunk_bytes = std::max<size_t>(chunk_bytes, 1);
  ArchiveWriter writer(archive_write_new());
  if (!writer) {
    *error = "cannot write " + path + ": out of memory";
    return false;
  }
  // A failure here returns without removing anything at |path|.
  if (archive_write_set_format_pax_restricted(writer.get()) != ARCHIVE_OK ||
      archive_write_open_filename(writer.get(), path.c_str()) != ARCHIVE_OK) {
    *error = "cannot write " + path + ": " + WriterError(writer.get());
    return false;
  }
  if (!WriteEntries(writer.get(), path, entries, chunk_bytes, error)) {
    // The writer is freed first, which closes its file, and only then is the path removed. Entries
    // that were written completely go with it.
    writer.reset();
    unlink(path.c_str());
    return false;
  }
  return true;
}

}  // namespace test
