// The services behind a file that several openers read and write in place:
// the lock of an opener that shares the file, disk space reservation, and
// reads and writes at an offset through the system's page cache.
//
// Every function reports failure by its result and sets the thread's emulated
// last error (platform/error_codes.h).
#ifndef PLATFORM_SHARED_FILE_H_
#define PLATFORM_SHARED_FILE_H_

#include <cstddef>
#include <cstdint>

namespace platform {

// Marks |fd| as held by an opener that shares reading and writing (a shared
// flock, released when the descriptor closes). Such holders coexist, but an
// opener without sharing (TryLockFile) is refused while one is held, and this
// fails with kErrorSharingViolation while an opener without sharing holds the
// file.
[[nodiscard]] bool ShareFile(int fd);

// Reserves disk blocks for the bytes [offset, offset + length) of the file,
// extending it when the range ends past its end, so that later writes into
// the range cannot run out of space. On a file system that cannot reserve,
// the file is only extended. False on
// failure: kErrorDiskFull for a full disk or a range past the process's file
// size limit (the caller's process must ignore SIGXFSZ to see that error
// rather than end). Needs a descriptor open for writing.
[[nodiscard]] bool ReserveFileSpace(int fd, uint64_t offset, uint64_t length);

// Sets the file's length, cutting it or extending it with a hole.
[[nodiscard]] bool SetFileLength(int fd, uint64_t length);

// The file's current length; false when it cannot be examined.
[[nodiscard]] bool GetFileLength(int fd, uint64_t* length);

// Reads up to |size| bytes at |offset| into |buffer|, retrying after
// interruptions and short reads: the number read, less than |size| only at
// the end of the file; -1 on failure.
int64_t ReadFileAt(int fd, uint64_t offset, void* buffer, size_t size);

// Reads the |count| * |size| bytes at |offset| into |count| buffers of |size|
// bytes each, in order, with as few calls as the system allows; retries as
// ReadFileAt does. The number read, less only at the end of the file; -1 on
// failure.
int64_t ReadFileAtInto(int fd,
                       uint64_t offset,
                       unsigned char* const* buffers,
                       size_t count,
                       size_t size);

// Writes all |size| bytes of |data| at |offset| into the page cache (nothing
// waits for the disk), retrying after interruptions and short writes. False on
// failure: kErrorDiskFull for a full disk or a range past the process's file
// size limit (see ReserveFileSpace).
[[nodiscard]] bool WriteFileAt(int fd, uint64_t offset, const void* data, size_t size);

}  // namespace platform

#endif  // PLATFORM_SHARED_FILE_H_
