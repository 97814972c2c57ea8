/*
 * Wraps flock on a caller's open descriptor: waits interrupted by a signal are restarted, other
 * failures go into the last error, and the scope object releases only a lock it took.
 */
#include "platform/file_lock.h"

#include <sys/file.h>

#include <cerrno>

#include "platform/error_codes.h"

namespace platform {

bool LockFile(int fd) {
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      SetLastErrorFromErrno();
      return false;
    }
  }
  return true;
}

bool TryLockFile(int fd) {
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      SetLastError(kErrorSharingViolation);
      return false;
    }
    if (errno != EINTR) {
      SetLastErrorFromErrno();
      return false;
    }
  }
  return true;
}

bool UnlockFile(int fd) {
  if (flock(fd, LOCK_UN) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

// A negative descriptor skips the flock call, so locked_ is false and the last error stays
// untouched.
ScopedFileLock::ScopedFileLock(int fd) : fd_(fd), locked_(fd >= 0 && LockFile(fd)) {}

ScopedFileLock::~ScopedFileLock() {
  // An unlock fails only for a descriptor that is not open.
  if (locked_)
    static_cast<void>(UnlockFile(fd_));
}

}  // namespace platform
