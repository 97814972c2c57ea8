/*
 * Wraps descriptor calls so that locking, allocating, truncating and transferring resume after a
 * signal, and failures end up in the thread's emulated last error. Unsigned 64-bit offsets and
 * lengths pass through FitsOffset before they are cast to the signed off_t. ReadFileAt is the
 * one-buffer case of ReadFileAtInto, and ReserveFileSpace falls back on GetFileLength and
 * SetFileLength. Nothing is kept between calls, and the descriptors stay the caller's to close.
 */
#include "platform/shared_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "platform/error_codes.h"

namespace platform {

namespace {

bool FailFromErrno() {
  SetLastErrorFromErrno();
  return false;
}

// Subtracting from the maximum avoids the wraparound that offset + length could have: at offset
// max - 10, a length of 10 passes and 11 fails.
bool FitsOffset(uint64_t offset, uint64_t length) {
  const uint64_t max = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  return offset <= max && length <= max - offset;
}

}  // namespace

bool ShareFile(int fd) {
  // LOCK_NB makes a conflicting lock return EWOULDBLOCK at once instead of waiting for the holder.
  while (flock(fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      SetLastError(kErrorSharingViolation);
      return false;
    }
    if (errno != EINTR)
      return FailFromErrno();
  }
  return true;
}

bool ReserveFileSpace(int fd, uint64_t offset, uint64_t length) {
  // fallocate refuses a zero length with EINVAL, so an empty range succeeds here without a call.
  if (length == 0)
    return true;
  if (!FitsOffset(offset, length)) {
    SetLastError(kErrorDiskFull);
    return false;
  }
  int result;
  do {
    result = fallocate(fd, 0, static_cast<off_t>(offset), static_cast<off_t>(length));
  } while (result != 0 && errno == EINTR);
  if (result == 0)
    return true;
  // These two errors mean that reserving is not supported and lead to the fallback; others, such
  // as ENOSPC, are real failures.
  if (errno != EOPNOTSUPP && errno != ENOSYS)
    return FailFromErrno();

  uint64_t current = 0;
  if (!GetFileLength(fd, &current))
    return false;
  // The length may only grow here, since SetFileLength would cut a longer file. With 100 bytes
  // present, the range [20, 50) changes nothing and [80, 130) extends the file to 130.
  return offset + length <= current || SetFileLength(fd, offset + length);
}

bool SetFileLength(int fd, uint64_t length) {
  if (!FitsOffset(0, length)) {
    SetLastError(kErrorDiskFull);
    return false;
  }
  while (ftruncate(fd, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR)
      return FailFromErrno();
  }
  return true;
}

bool GetFileLength(int fd, uint64_t* length) {
  struct stat st;
  if (fstat(fd, &st) != 0)
    return FailFromErrno();
  *length = static_cast<uint64_t>(st.st_size);
  return true;
}

int64_t ReadFileAtInto(int fd,
                       uint64_t offset,
                       unsigned char* const* buffers,
                       size_t count,
                       size_t size) {
  // Dividing first detects a product that would wrap; the count test keeps the division from being
  // by zero.
  if (count != 0 && size > std::numeric_limits<size_t>::max() / count) {
    SetLastError(kErrorInvalidParameter);
    return -1;
  }
  const size_t total = count * size;
  if (!FitsOffset(offset, total)) {
    SetLastError(kErrorInvalidParameter);
    return -1;
  }
  // Bounds the array on the stack; more than 64 buffers take further passes of the loop.
  const size_t kMostPerCall = 64;
  iovec parts[kMostPerCall];
  size_t done = 0;
  // A zero |size| makes |total| zero, so the division by |size| inside is not reached.
  while (done < total) {
    // The buffers from the one |done| reaches on, the first from where it
    // stopped.
    const size_t first = done / size;
    const size_t parts_now = std::min(count - first, kMostPerCall);
    for (size_t i = 0; i < parts_now; ++i) {
      parts[i].iov_base = buffers[first + i];
      parts[i].iov_len = size;
    }
    // After a short read the next call resumes inside a buffer. With size 4096 and done 10000,
    // first is 2, into_first is 1808, and 2288 bytes of that buffer remain.
    const size_t into_first = done - first * size;
    parts[0].iov_base = buffers[first] + into_first;
    parts[0].iov_len = size - into_first;
    const ssize_t read = preadv(fd, parts, static_cast<int>(parts_now),
                                static_cast<off_t>(offset + done));
    if (read < 0) {
      if (errno == EINTR)
        continue;
      SetLastErrorFromErrno();
      return -1;
    }
    // Zero bytes means the end of the file, which is reported as a short count and not as an
    // error.
    if (read == 0)
      break;
    done += static_cast<size_t>(read);
  }
  return static_cast<int64_t>(done);
}

int64_t ReadFileAt(int fd, uint64_t offset, void* buffer, size_t size) {
  unsigned char* const into = static_cast<unsigned char*>(buffer);
  return ReadFileAtInto(fd, offset, &into, 1, size);
}

bool WriteFileAt(int fd, uint64_t offset, const void* data, size_t size) {
  if (!FitsOffset(offset, size)) {
    SetLastError(kErrorDiskFull);
    return false;
  }
  const uint8_t* in = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t count =
        pwrite(fd, in + done, size - done, static_cast<off_t>(offset + done));
    if (count < 0) {
      if (errno == EINTR)
        continue;
      return FailFromErrno();
    }
    if (count == 0) {  // nothing more fits
      SetLastError(kErrorDiskFull);
      return false;
    }
    done += static_cast<size_t>(count);
  }
  return true;
}

}  // namespace platform
