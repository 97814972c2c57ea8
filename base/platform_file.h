// Platform files: a thin layer over an open file descriptor with Windows-style
// open flags, positioned reads and writes with 64-bit offsets, truncation,
// flush, time stamps and file information.
//
// Every function reports failure through its result (the invalid value, false
// or -1) and never throws; a failing call also sets the thread's emulated last
// error (platform/error_codes.h). No state is shared between calls.
//
// Sharing: an open that denies sharing (PLATFORM_FILE_EXCLUSIVE_READ or
// PLATFORM_FILE_EXCLUSIVE_WRITE) holds an exclusive advisory lock (flock) on
// the file for as long as the descriptor is open. A second such open, from
// this process or another, fails with PLATFORM_FILE_ERROR_IN_USE (last error
// kErrorSharingViolation, 32). An open that shares everything takes no lock,
// so it neither sees nor blocks the exclusive ones.
#ifndef BASE_PLATFORM_FILE_H_
#define BASE_PLATFORM_FILE_H_

#include <string>

#include "base/basictypes.h"
#include "base/file_path.h"
#include "base/time.h"

namespace base {

struct PlatformFileInfo;

// An open file descriptor, owned by whoever opened it.
typedef int PlatformFile;
const PlatformFile kInvalidPlatformFileValue = -1;

// Open flags, combined with '|'. Exactly one of the first four or
// PLATFORM_FILE_TRUNCATE chooses what happens to an existing or missing file.
enum PlatformFileFlags {
  // Opens an existing file; fails when there is none.
  PLATFORM_FILE_OPEN = 1,
  // Creates a new file; fails when the name exists.
  PLATFORM_FILE_CREATE = 2,
  // Opens the file, creating it when it does not exist.
  PLATFORM_FILE_OPEN_ALWAYS = 4,
  // Creates the file, emptying it when it exists.
  PLATFORM_FILE_CREATE_ALWAYS = 8,
  PLATFORM_FILE_READ = 16,
  PLATFORM_FILE_WRITE = 32,
  // Deny sharing with other openers (see the file comment).
  PLATFORM_FILE_EXCLUSIVE_READ = 64,
  PLATFORM_FILE_EXCLUSIVE_WRITE = 128,
  // Kept for callers written for overlapped handles; reads and writes always
  // take their own offset, so this changes nothing.
  PLATFORM_FILE_ASYNC = 256,
  // Hints without a Linux counterpart; accepted and ignored.
  PLATFORM_FILE_TEMPORARY = 512,
  PLATFORM_FILE_HIDDEN = 1024,
  // The name is removed as soon as the file is open; the data stays reachable
  // through the descriptor and disappears when it is closed.
  PLATFORM_FILE_DELETE_ON_CLOSE = 2048,
  // Opens an existing file and empties it; needs PLATFORM_FILE_WRITE.
  PLATFORM_FILE_TRUNCATE = 4096,
  // The owner may always change the times; accepted and ignored.
  PLATFORM_FILE_WRITE_ATTRIBUTES = 8192,
  // Removing or renaming an open file is always allowed on Linux; accepted
  // and ignored.
  PLATFORM_FILE_SHARE_DELETE = 32768,
};

enum PlatformFileError {
  PLATFORM_FILE_OK = 0,
  PLATFORM_FILE_ERROR_FAILED = -1,
  PLATFORM_FILE_ERROR_IN_USE = -2,
  PLATFORM_FILE_ERROR_EXISTS = -3,
  PLATFORM_FILE_ERROR_NOT_FOUND = -4,
  PLATFORM_FILE_ERROR_ACCESS_DENIED = -5,
};

// Opens or creates |name| as |flags| say. |created| (may be null) tells
// whether the call made a new file: always true for PLATFORM_FILE_CREATE and
// PLATFORM_FILE_CREATE_ALWAYS, false for an existing file with
// PLATFORM_FILE_OPEN_ALWAYS. |error_code| (may be null) receives
// PLATFORM_FILE_OK or the failure. Returns kInvalidPlatformFileValue on
// failure. A folder cannot be opened (PLATFORM_FILE_ERROR_ACCESS_DENIED). The
// descriptor is not inherited by child processes.
[[nodiscard]] PlatformFile CreatePlatformFile(const FilePath& name,
                                              int flags,
                                              bool* created,
                                              PlatformFileError* error_code);

// Closes the descriptor (and releases its sharing lock).
[[nodiscard]] bool ClosePlatformFile(PlatformFile file);

// Reads up to |size| bytes at |offset| without moving the file position:
// the number of bytes read (fewer only at the end of the file, 0 at or past
// it), or -1 on error or for the invalid value.
[[nodiscard]] int ReadPlatformFile(PlatformFile file, int64 offset, char* data, int size);
// The same with a single read call: it may return fewer bytes than are
// available when the system delivers fewer.
[[nodiscard]] int ReadPlatformFileNoBestEffort(PlatformFile file,
                                               int64 offset,
                                               char* data,
                                               int size);

// Writes |size| bytes at |offset| without moving the file position (the file
// grows as needed): the number of bytes written, or -1.
[[nodiscard]] int WritePlatformFile(PlatformFile file,
                                    int64 offset,
                                    const char* data,
                                    int size);

// Sets the file's length to |length|, cutting or extending it with zeros;
// the file position is unchanged.
[[nodiscard]] bool TruncatePlatformFile(PlatformFile file, int64 length);

// Writes the file's data and metadata through to the disk.
[[nodiscard]] bool FlushPlatformFile(PlatformFile file);

// Sets the last access and last modification times.
[[nodiscard]] bool TouchPlatformFile(PlatformFile file,
                                     const Time& last_access_time,
                                     const Time& last_modified_time);

// Fills |info| as file_util::GetFileInfo does for a path; false for a null
// |info| or when the descriptor cannot be examined.
[[nodiscard]] bool GetPlatformFileInfo(PlatformFile file, PlatformFileInfo* info);

namespace internal {

// The UTF-8 name that the system calls take for |path|. False (last error
// kErrorInvalidName) when the path holds a NUL or a lone surrogate, either of
// which would name another file.
[[nodiscard]] bool FilePathToNative(const FilePath& path, std::string* native);

// What a status query tells about one file.
struct FileStatus {
  uint32 mode;  // st_mode: type and permission bits.
  uint64 device;
  uint64 inode;
  int64 size;
  Time last_modified;
  Time last_accessed;
  // The birth time where the file system records one, else the time of the
  // last status change.
  Time creation_time;
};

// statx() of |name| relative to the folder |dir_fd|; |flags| as for statx
// (AT_SYMLINK_NOFOLLOW, or AT_EMPTY_PATH with an empty name to examine
// |dir_fd| itself). False with errno set on failure.
[[nodiscard]] bool StatFileAt(int dir_fd,
                              const char* name,
                              int flags,
                              FileStatus* status);

}  // namespace internal

}  // namespace base

#endif  // BASE_PLATFORM_FILE_H_
