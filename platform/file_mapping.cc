/*
 * Measures, resizes, locks and maps files through descriptors that the caller owns, and reports
 * failure as false or null with the last error set. Space is meant to be reserved before a store
 * through a view; ReserveFileSpace falls back on GetFileLength and SetFileLength where blocks
 * cannot be allocated. No state is kept here, so the caller has to remember a view's size for
 * UnmapFileView.
 */
#include "platform/file_mapping.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "platform/error_codes.h"

namespace platform {

namespace {

constexpr uint32_t kWindowsAllocationGranularity = 65536;

bool FailFromErrno() {
  SetLastErrorFromErrno();
  return false;
}

// Compares with max - offset instead of adding the two, so that the sum cannot wrap around in 64
// bits.
bool FitsOffset(uint64_t offset, uint64_t length) {
  const uint64_t max = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  return offset <= max && length <= max - offset;
}

}  // namespace

uint32_t AllocationGranularity() {
  const long page_size = sysconf(_SC_PAGESIZE);
  if (page_size > static_cast<long>(kWindowsAllocationGranularity))
    return static_cast<uint32_t>(page_size);
  return kWindowsAllocationGranularity;
}

bool ShareFile(int fd) {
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
  // Only a missing reservation service leads on to the plain extension below; a full disk and
  // other errors end here.
  if (errno != EOPNOTSUPP && errno != ENOSYS)
    return FailFromErrno();

  uint64_t current = 0;
  if (!GetFileLength(fd, &current))
    return false;
  // Never shortens the file: with 1000 bytes present, offset 200 and length 300 change nothing,
  // while offset 900 and length 300 set the length to 1200.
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

void* MapFileView(int fd, uint64_t offset, size_t size, bool writable) {
  // With a granularity of 65536 an offset of 65536 passes and 4096 is refused, even where mmap
  // itself would take it.
  if (size == 0 || !FitsOffset(offset, size) || offset % AllocationGranularity() != 0) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  const int protection = writable ? (PROT_READ | PROT_WRITE) : PROT_READ;
  void* view =
      mmap(nullptr, size, protection, MAP_SHARED, fd, static_cast<off_t>(offset));
  if (view == MAP_FAILED) {
    SetLastErrorFromErrno();
    return nullptr;
  }
  return view;
}

bool UnmapFileView(void* view, size_t size) {
  if (munmap(view, size) != 0)
    return FailFromErrno();
  return true;
}

}  // namespace platform
