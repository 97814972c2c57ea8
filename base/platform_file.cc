/*
 * Opens files and reads, writes, resizes, flushes and queries them through POSIX descriptors,
 * reporting failures through the platform's last-error value. CreatePlatformFile turns its flags
 * into one disposition, opens, rejects directories, takes the sharing lock and only then empties
 * the file where that is asked for; a failure at any of these steps ends in FailOpen, which closes
 * whatever was opened. The remaining functions work on a descriptor alone. Reads and writes pass
 * explicit offsets, so they neither use nor move the descriptor's file position.
 */
#include "base/platform_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "base/file_util.h"
#include "base/logging.h"
#include "base/utf_string_conversions.h"
#include "platform/error_codes.h"
#include "platform/file_lock.h"

namespace base {

namespace internal {

bool FilePathToNative(const FilePath& path, std::string* native) {
  const string16& wide = path.value();
  std::string utf8;
  // A NUL would end the name early and a lone surrogate would become U+FFFD:
  // either would name another file.
  if (wide.find(u'\0') != string16::npos ||
      !WideToUTF8(wide.data(), wide.size(), &utf8)) {
    platform::SetLastError(platform::kErrorInvalidName);
    return false;
  }
  *native = utf8;
  return true;
}

// Fills |status| from statx, which can report a birth time, or from fstatat where the kernel lacks
// statx. On failure errno is left for the caller to translate.
bool StatFileAt(int dir_fd, const char* name, int flags, FileStatus* status) {
  struct statx stx;
  if (statx(dir_fd, name, flags, STATX_BASIC_STATS | STATX_BTIME, &stx) == 0) {
    status->mode = stx.stx_mode;
    status->device = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    status->inode = stx.stx_ino;
    status->size = static_cast<int64>(stx.stx_size);
    status->last_modified =
        Time::FromTimeSpec({stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec});
    status->last_accessed =
        Time::FromTimeSpec({stx.stx_atime.tv_sec, stx.stx_atime.tv_nsec});
    // The mask tells whether the file system supplied a birth time. Without one, the time of the
    // last status change stands in for it.
    const struct statx_timestamp& created =
        (stx.stx_mask & STATX_BTIME) ? stx.stx_btime : stx.stx_ctime;
    status->creation_time = Time::FromTimeSpec({created.tv_sec, created.tv_nsec});
    return true;
  }
  // Any other error is the real answer for this file, so asking again with fstatat would not help.
  if (errno != ENOSYS)
    return false;
  struct stat st;
  if (fstatat(dir_fd, name, &st, flags) != 0)
    return false;
  status->mode = st.st_mode;
  status->device = st.st_dev;
  status->inode = st.st_ino;
  status->size = static_cast<int64>(st.st_size);
  status->last_modified = Time::FromTimeSpec(st.st_mtim);
  status->last_accessed = Time::FromTimeSpec(st.st_atim);
  // struct stat has no birth time, so the same substitute is used as above.
  status->creation_time = Time::FromTimeSpec(st.st_ctim);
  return true;
}

}  // namespace internal

namespace {

enum Disposition {
  kNoDisposition,
  kOpenExisting,
  kCreateNew,
  kOpenAlways,
  kCreateAlways,
  kTruncateExisting,
};

// The process umask takes bits away from this: with a umask of 022 a new file gets 0644.
const mode_t kNewFileMode = 0666;
// OPEN_ALWAYS and CREATE_ALWAYS retry when the file comes and goes between the
// exclusive create and the plain open.
const int kOpenAttempts = 16;

// Codes without a case of their own, kErrorPathNotFound among them, become
// PLATFORM_FILE_ERROR_FAILED; the finer code remains available as the last error.
PlatformFileError ErrorFromLastError(platform::ErrorCode code) {
  switch (code) {
    case platform::kErrorSuccess:
      return PLATFORM_FILE_OK;
    case platform::kErrorSharingViolation:
      return PLATFORM_FILE_ERROR_IN_USE;
    case platform::kErrorFileExists:
      return PLATFORM_FILE_ERROR_EXISTS;
    case platform::kErrorFileNotFound:
      return PLATFORM_FILE_ERROR_NOT_FOUND;
    case platform::kErrorAccessDenied:
      return PLATFORM_FILE_ERROR_ACCESS_DENIED;
    default:
      return PLATFORM_FILE_ERROR_FAILED;
  }
}

// Exactly one disposition flag is expected. Where DCHECK is compiled out, a later test overrides
// an earlier one, so OPEN with CREATE yields kCreateNew. Without any such flag the result is
// kNoDisposition, which the caller refuses.
Disposition ChooseDisposition(int flags) {
  Disposition disposition = kNoDisposition;
  if (flags & PLATFORM_FILE_OPEN)
    disposition = kOpenExisting;
  if (flags & PLATFORM_FILE_CREATE) {
    DCHECK(!disposition);
    disposition = kCreateNew;
  }
  if (flags & PLATFORM_FILE_OPEN_ALWAYS) {
    DCHECK(!disposition);
    disposition = kOpenAlways;
  }
  if (flags & PLATFORM_FILE_CREATE_ALWAYS) {
    DCHECK(!disposition);
    disposition = kCreateAlways;
  }
  if (flags & PLATFORM_FILE_TRUNCATE) {
    DCHECK(!disposition);
    DCHECK(flags & PLATFORM_FILE_WRITE);
    disposition = kTruncateExisting;
  }
  return disposition;
}

// Repeats the open when a signal interrupts it. The mode matters only when |open_flags| contains
// O_CREAT.
int OpenRetryingOnInterrupt(const char* path, int open_flags) {
  int fd;
  do {
    fd = open(path, open_flags, kNewFileMode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A missing file inside a missing folder is "path not found" rather than
// "file not found", as callers written for Windows expect.
platform::ErrorCode OpenError(int error, const FilePath& name) {
  // |error| was taken from errno beforehand, so the stat() below may overwrite errno without harm.
  if (error == ENOENT) {
    std::string parent;
    struct stat st;
    if (internal::FilePathToNative(name.DirName(), &parent) &&
        (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
      return platform::kErrorPathNotFound;
    }
  }
  return platform::ErrorFromErrno(error);
}

// Opens |path| creating it when it does not exist. |*existed| tells which of
// the two happened.
int OpenOrCreate(const char* path, int open_flags, bool* existed) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    // O_EXCL makes creation and detection one atomic step; O_CREAT alone would not tell whether
    // the file was already there.
    int fd = OpenRetryingOnInterrupt(path, open_flags | O_CREAT | O_EXCL);
    if (fd >= 0) {
      *existed = false;
      return fd;
    }
    if (errno != EEXIST)
      return -1;
    fd = OpenRetryingOnInterrupt(path, open_flags);
    if (fd >= 0) {
      *existed = true;
      return fd;
    }
    // ENOENT means the file vanished after the exclusive create had found it, so the next round
    // tries to create it again.
    if (errno != ENOENT)
      return -1;
  }
  // A dangling symbolic link also ends here: the exclusive create reports EEXIST and the plain
  // open ENOENT in every round. errno is then ENOENT, which the caller reports.
  return -1;
}

bool TruncateDescriptor(int fd, off_t length) {
  int result;
  do {
    result = ftruncate(fd, length);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

// Empties the file open as the read-only |fd| through a second, writable
// descriptor of the same file (not of whatever its name names by now).
bool TruncateThroughNewDescriptor(int fd) {
  // Opening this link makes the kernel open the same file afresh with its own access mode, so
  // write permission is checked again and |fd| stays read-only.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const int writer =
      OpenRetryingOnInterrupt(self.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (writer < 0)
    return false;
  const bool truncated = TruncateDescriptor(writer, 0);
  // close() may change errno, which the caller still needs to explain a failed truncation.
  const int error = errno;
  close(writer);
  errno = error;
  return truncated;
}

// Removes |native| when it still names the file open as |fd|.
void UnlinkIfSameFile(const char* native, int fd) {
  struct stat by_fd;
  struct stat by_name;
  // Device and inode together identify a file. lstat() looks at the name itself, so a symbolic
  // link to the open file does not match and is left in place.
  if (fstat(fd, &by_fd) == 0 && lstat(native, &by_name) == 0 &&
      by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino) {
    unlink(native);
  }
}

// Common exit for failed opens; pass -1 when there is no descriptor yet. |code| is worked out by
// the caller before close() runs here, so close() cannot disturb it.
PlatformFile FailOpen(platform::ErrorCode code, int fd, PlatformFileError* error_code) {
  if (fd >= 0)
    close(fd);
  platform::SetLastError(code);
  if (error_code)
    *error_code = ErrorFromLastError(code);
  return kInvalidPlatformFileValue;
}

// Shared argument check of the read and write functions. A size of 0 is valid and leads to a
// result of 0 in the looping ones.
bool IsValidRange(PlatformFile file, int64 offset, int size) {
  if (file < 0) {
    platform::SetLastError(platform::kErrorInvalidHandle);
    return false;
  }
  if (offset < 0 || size < 0) {
    platform::SetLastError(platform::kErrorInvalidParameter);
    return false;
  }
  return true;
}

}  // namespace

PlatformFile CreatePlatformFile(const FilePath& name,
                                int flags,
                                bool* created,
                                PlatformFileError* error_code) {
  // Cleared before anything can fail, so an early return never leaves a stale true.
  if (created)
    *created = false;

  const Disposition disposition = ChooseDisposition(flags);
  if (disposition == kNoDisposition) {
    NOTREACHED();
    return FailOpen(platform::kErrorInvalidParameter, -1, error_code);
  }
  const bool writable = (flags & PLATFORM_FILE_WRITE) != 0;
  // ChooseDisposition only asserts this rule; here it is enforced in every build, before the file
  // is touched.
  if (disposition == kTruncateExisting && !writable)
    return FailOpen(platform::kErrorInvalidParameter, -1, error_code);

  std::string native;
  if (!internal::FilePathToNative(name, &native))
    return FailOpen(platform::kErrorInvalidName, -1, error_code);

  // O_CLOEXEC keeps the descriptor from passing to programs started with exec, and O_NOCTTY keeps
  // a terminal device from becoming the controlling terminal.
  int open_flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (writable)
    open_flags |= (flags & PLATFORM_FILE_READ) ? O_RDWR : O_WRONLY;
  else
    open_flags |= O_RDONLY;
  // Either flag leads to the same single lock; read and write exclusion are not told apart.
  const bool exclusive =
      (flags & (PLATFORM_FILE_EXCLUSIVE_READ | PLATFORM_FILE_EXCLUSIVE_WRITE)) != 0;
  // A truncation must wait until the sharing lock is held, or it would empty
  // a file that another opener holds exclusively. An open without write access
  // and without a lock lets open() truncate.
  const bool truncate_at_open =
      !writable && !exclusive &&
      (disposition == kCreateAlways || disposition == kTruncateExisting);

  int fd = -1;
  // Stays true for the two dispositions that only open existing files.
  bool existed = true;
  switch (disposition) {
    case kOpenExisting:
    case kTruncateExisting:
      fd = OpenRetryingOnInterrupt(native.c_str(),
                                   open_flags | (truncate_at_open ? O_TRUNC : 0));
      break;
    case kCreateNew:
      fd = OpenRetryingOnInterrupt(native.c_str(), open_flags | O_CREAT | O_EXCL);
      // O_EXCL guarantees a new and therefore empty file.
      existed = false;
      break;
    case kOpenAlways:
      fd = OpenOrCreate(native.c_str(), open_flags, &existed);
      break;
    case kCreateAlways:
      fd = OpenOrCreate(native.c_str(), open_flags | (truncate_at_open ? O_TRUNC : 0),
                        &existed);
      break;
    case kNoDisposition:
      break;
  }
  // errno still comes from the failed open here; nothing may be called in between.
  if (fd < 0)
    return FailOpen(OpenError(errno, name), -1, error_code);

  // O_NONBLOCK only kept open() from waiting on a FIFO.
  const int status_flags = fcntl(fd, F_GETFL);
  // Cleared so that later reads and writes on the descriptor block as usual. The other status
  // flags are kept as they were read.
  if (status_flags >= 0)
    fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK);

  struct stat st;
  if (fstat(fd, &st) != 0)
    return FailOpen(platform::ErrorFromErrno(errno), fd, error_code);
  // A read-only open() of a directory succeeds on Linux, so directories must be refused by hand.
  if (S_ISDIR(st.st_mode))
    return FailOpen(platform::kErrorAccessDenied, fd, error_code);

  // Taken before the truncation and the unlink below, so an opener that loses the lock leaves both
  // content and name alone.
  if (exclusive && !platform::TryLockFile(fd))
    return FailOpen(platform::GetLastError(), fd, error_code);

  // Skipped for a file just created, which is empty already. CREATE_ALWAYS with EXCLUSIVE_READ and
  // no WRITE is the case for the second descriptor: ftruncate() needs a writable one, and |fd| is
  // read-only.
  if (existed && !truncate_at_open &&
      (disposition == kCreateAlways || disposition == kTruncateExisting) &&
      !(writable ? TruncateDescriptor(fd, 0) : TruncateThroughNewDescriptor(fd))) {
    return FailOpen(platform::ErrorFromErrno(errno), fd, error_code);
  }

  // The name goes away at once, while the content stays reachable through open descriptors until
  // the last one is closed. A failure to remove it is not reported.
  if (flags & PLATFORM_FILE_DELETE_ON_CLOSE)
    UnlinkIfSameFile(native.c_str(), fd);

  // CREATE_ALWAYS reports true even when it emptied an existing file. Plain OPEN and TRUNCATE keep
  // the false set at the start.
  if (created) {
    if (disposition == kOpenAlways)
      *created = !existed;
    else if (disposition == kCreateNew || disposition == kCreateAlways)
      *created = true;
  }
  const bool reports_existing =
      existed && (disposition == kOpenAlways || disposition == kCreateAlways);
  // As with CreateFile on Windows, the call succeeds and the last error tells that the file was
  // there before.
  platform::SetLastError(reports_existing ? platform::kErrorAlreadyExists
                                          : platform::kErrorSuccess);
  if (error_code)
    *error_code = PLATFORM_FILE_OK;
  return fd;
}

bool ClosePlatformFile(PlatformFile file) {
  if (file < 0) {
    platform::SetLastError(platform::kErrorInvalidHandle);
    return false;
  }
  // The descriptor is released even when close() reports EINTR: retrying
  // could close a descriptor that another thread has just been given.
  if (close(file) != 0 && errno != EINTR) {
    platform::SetLastErrorFromErrno();
    return false;
  }
  return true;
}

// Keeps reading until |size| bytes are in or the file ends: asking for 100 bytes where 60 remain
// returns 60. An error after some bytes returns their count rather than -1, with the last error
// set, so a short count alone does not prove the end of the file.
int ReadPlatformFile(PlatformFile file, int64 offset, char* data, int size) {
  if (!IsValidRange(file, offset, size))
    return -1;
  int total = 0;
  while (total < size) {
    const ssize_t result = pread(file, data + total, size - total, offset + total);
    if (result < 0) {
      if (errno == EINTR)
        continue;
      platform::SetLastErrorFromErrno();
      return total > 0 ? total : -1;
    }
    // pread() returns 0 at or beyond the end of the file.
    if (result == 0)
      break;
    total += static_cast<int>(result);
  }
  return total;
}

// Issues a single successful pread(), so the count may be short even when more data follows; only
// interrupted calls are repeated.
int ReadPlatformFileNoBestEffort(PlatformFile file, int64 offset, char* data, int size) {
  if (!IsValidRange(file, offset, size))
    return -1;
  ssize_t result;
  do {
    result = pread(file, data, size, offset);
  } while (result < 0 && errno == EINTR);
  if (result < 0) {
    platform::SetLastErrorFromErrno();
    return -1;
  }
  return static_cast<int>(result);
}

// Writes on after short writes until all of |size| is out. As in ReadPlatformFile, an error after
// partial progress returns the bytes done, so callers must compare the result with |size|.
int WritePlatformFile(PlatformFile file, int64 offset, const char* data, int size) {
  if (!IsValidRange(file, offset, size))
    return -1;
  int total = 0;
  while (total < size) {
    const ssize_t result = pwrite(file, data + total, size - total, offset + total);
    if (result < 0) {
      if (errno == EINTR)
        continue;
      platform::SetLastErrorFromErrno();
      return total > 0 ? total : -1;
    }
    // No progress on a non-empty request: without this exit the loop could spin forever.
    if (result == 0) {
      platform::SetLastError(platform::kErrorDiskFull);
      return total > 0 ? total : -1;
    }
    total += static_cast<int>(result);
  }
  return total;
}

bool TruncatePlatformFile(PlatformFile file, int64 length) {
  if (file < 0) {
    platform::SetLastError(platform::kErrorInvalidHandle);
    return false;
  }
  if (length < 0) {
    platform::SetLastError(platform::kErrorInvalidParameter);
    return false;
  }
  // A length beyond the current end extends the file with zero bytes.
  if (!TruncateDescriptor(file, static_cast<off_t>(length))) {
    platform::SetLastErrorFromErrno();
    return false;
  }
  return true;
}

bool FlushPlatformFile(PlatformFile file) {
  if (file < 0) {
    platform::SetLastError(platform::kErrorInvalidHandle);
    return false;
  }
  int result;
  do {
    // fsync() waits until data and metadata have been handed to the storage device, so this can be
    // slow.
    result = fsync(file);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    platform::SetLastErrorFromErrno();
    return false;
  }
  return true;
}

bool TouchPlatformFile(PlatformFile file,
                       const Time& last_access_time,
                       const Time& last_modified_time) {
  if (file < 0) {
    platform::SetLastError(platform::kErrorInvalidHandle);
    return false;
  }
  // futimens() expects the access time first and the modification time second.
  const struct timespec times[2] = {last_access_time.ToTimeSpec(),
                                    last_modified_time.ToTimeSpec()};
  if (futimens(file, times) != 0) {
    platform::SetLastErrorFromErrno();
    return false;
  }
  return true;
}

bool GetPlatformFileInfo(PlatformFile file, PlatformFileInfo* info) {
  if (!info) {
    platform::SetLastError(platform::kErrorInvalidParameter);
    return false;
  }
  if (file < 0) {
    platform::SetLastError(platform::kErrorInvalidHandle);
    return false;
  }
  internal::FileStatus status;
  // With AT_EMPTY_PATH an empty name means the descriptor itself, so a rename or removal of the
  // file's name does not matter.
  if (!internal::StatFileAt(file, "", AT_EMPTY_PATH, &status)) {
    platform::SetLastErrorFromErrno();
    return false;
  }
  info->size = status.size;
  info->is_directory = S_ISDIR(status.mode);
  // CreatePlatformFile opens without O_NOFOLLOW, so a link has already been followed and the
  // descriptor refers to its target.
  info->is_symbolic_link = false;
  info->last_modified = status.last_modified;
  info->last_accessed = status.last_accessed;
  info->creation_time = status.creation_time;
  return true;
}

}  // namespace base
