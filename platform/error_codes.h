// Windows error codes as the system's callers compare them, the thread's
// emulated "last error", and the one table that maps errno onto those codes.
#ifndef PLATFORM_ERROR_CODES_H_
#define PLATFORM_ERROR_CODES_H_

#include <cstdint>

namespace platform {

typedef uint32_t ErrorCode;

enum : ErrorCode {
  kErrorSuccess = 0,
  kErrorInvalidFunction = 1,
  kErrorFileNotFound = 2,
  kErrorPathNotFound = 3,
  kErrorTooManyOpenFiles = 4,
  kErrorAccessDenied = 5,
  kErrorInvalidHandle = 6,
  kErrorNotEnoughMemory = 8,
  kErrorInvalidData = 13,
  kErrorOutOfMemory = 14,
  kErrorNotSameDevice = 17,
  kErrorNoMoreFiles = 18,
  kErrorWriteProtect = 19,
  kErrorSharingViolation = 32,
  kErrorLockViolation = 33,
  kErrorHandleEof = 38,
  kErrorHandleDiskFull = 39,
  kErrorNotSupported = 50,
  kErrorFileExists = 80,
  kErrorInvalidParameter = 87,
  kErrorDevNotExist = 55,
  kErrorBrokenPipe = 109,
  kErrorDiskFull = 112,
  kErrorInsufficientBuffer = 122,
  kErrorInvalidName = 123,
  kErrorDirNotEmpty = 145,
  kErrorBusy = 170,
  kErrorBadPathName = 161,
  kErrorAlreadyExists = 183,
  kErrorFilenameExcedRange = 206,
  kErrorFileTooLarge = 223,
  kErrorMoreData = 234,
  kErrorNoMoreItems = 259,
  kErrorDirectory = 267,
  kErrorNotOwner = 288,
  kErrorFileInvalid = 1006,
  kErrorBadDb = 1009,
  kErrorCantRead = 1012,
  kErrorKeyDeleted = 1018,
  kErrorIoDevice = 1117,
  kErrorTimeout = 1460,
  kErrorCantResolveFilename = 1921,
};

// Maps an errno value onto the Windows code its callers expect.
ErrorCode ErrorFromErrno(int errno_value);

// Whether a file operation that failed with |code| failed for the sake of the
// disk or share the file is on: an I/O error, a device or share that is no
// longer there (its server went away), a time-out, or an errno value the
// table does not know. Neither the file, its folder, its permissions nor the
// disk's space are the cause then.
bool IsDeviceFailure(ErrorCode code);

// The calling thread's emulated last-error code (thread-local, 0 at start).
ErrorCode GetLastError();
void SetLastError(ErrorCode code);

// Sets the last error from errno and returns the code.
ErrorCode SetLastErrorFromErrno();

}  // namespace platform

#endif  // PLATFORM_ERROR_CODES_H_
