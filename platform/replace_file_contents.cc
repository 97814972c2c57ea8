/*
 * Writes the new content to a temporary file beside the target and renames it into place only
 * after writing, syncing, reading back and closing have succeeded. The errno of the first failing
 * step is saved, later steps are skipped, and a common exit unlinks the temporary and maps that
 * errno to the result.
 */
#include "platform/replace_file_contents.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/descriptor_io.h"
#include "platform/folders.h"

namespace platform {

namespace {

// Whether the file at |fd| holds exactly |data|.
bool ReadsBack(int fd, const std::string& data) {
  struct stat status;
  // The loop below compares only data.size() bytes, so a longer file has to be caught by its
  // length.
  if (fstat(fd, &status) != 0 || static_cast<size_t>(status.st_size) != data.size())
    return false;
  char buffer[65536];
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = pread(fd, buffer, sizeof(buffer), static_cast<off_t>(done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0 ||
        data.compare(done, static_cast<size_t>(n), buffer, static_cast<size_t>(n)) != 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

ErrorCode ReplaceFileContents(const std::string& path,
                              const std::string& contents,
                              mode_t mode) {
  // A name in the target's folder keeps the rename within one folder; mkostemp replaces the six
  // X's in place.
  std::string temp = path + ".tmp-XXXXXX";
  const int fd = mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0)
    return ErrorFromErrno(errno);
  // mkostemp creates the file with mode 0600, and fchmod, unlike a creation mode, is not reduced
  // by the umask.
  bool ok = fchmod(fd, mode) == 0 && WriteAll(fd, contents.data(), contents.size()) &&
            fsync(fd) == 0;
  int saved_errno = errno;
  if (ok && !ReadsBack(fd, contents)) {
    ok = false;
    saved_errno = EIO;
  }
  if (close(fd) != 0 && ok) {
    ok = false;
    saved_errno = errno;
  }
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    saved_errno = errno;
  }
  if (!ok) {
    unlink(temp.c_str());
    const ErrorCode code = ErrorFromErrno(saved_errno);
    // A failure whose errno maps to kErrorSuccess must still reach the caller as an error.
    return code == kErrorSuccess ? kErrorWriteProtect : code;
  }
  // Syncing the folder makes the rename itself durable; the target is already replaced, so the
  // result stays success.
  const int dir = open(DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return kErrorSuccess;
}

}  // namespace platform
