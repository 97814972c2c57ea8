// The services behind a file that is read and written through mapped windows:
// the window granularity, the lock of an opener that shares the file, disk
// space reservation and the windows themselves.
//
// Every function reports failure by its result and sets the thread's emulated
// last error (platform/error_codes.h).
#ifndef PLATFORM_FILE_MAPPING_H_
#define PLATFORM_FILE_MAPPING_H_

#include <cstddef>
#include <cstdint>

namespace platform {

// Mapped windows start at multiples of this: 65536, the Windows allocation
// granularity, or the page size when that is larger.
uint32_t AllocationGranularity();

// Marks |fd| as held by an opener that shares reading and writing (a shared
// flock, released when the descriptor closes). Such holders coexist, but an
// opener without sharing (TryLockFile) is refused while one is held, and this
// fails with kErrorSharingViolation while an opener without sharing holds the
// file.
bool ShareFile(int fd);

// Reserves disk blocks for the bytes [offset, offset + length) of the file,
// extending it when the range ends past its end, so that a later store
// through a mapping cannot run out of space (which would raise SIGBUS). On a
// file system that cannot reserve, the file is only extended. False on
// failure: kErrorDiskFull for a full disk or a range past the process's file
// size limit (the caller's process must ignore SIGXFSZ to see that error
// rather than end). Needs a descriptor open for writing.
bool ReserveFileSpace(int fd, uint64_t offset, uint64_t length);

// Sets the file's length, cutting it or extending it with a hole.
bool SetFileLength(int fd, uint64_t length);

// The file's current length; false when it cannot be examined.
bool GetFileLength(int fd, uint64_t* length);

// Maps |size| bytes (more than 0) of the file at |offset|, a multiple of
// AllocationGranularity(), shared with the file: stores reach the file's page
// cache and are written back by the system, never waited for. |writable|
// needs a descriptor open for reading and writing. Null on failure.
void* MapFileView(int fd, uint64_t offset, size_t size, bool writable);
bool UnmapFileView(void* view, size_t size);

}  // namespace platform

#endif  // PLATFORM_FILE_MAPPING_H_
