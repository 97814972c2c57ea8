/*
 * Looks up English descriptions of error codes in a fixed table. ErrorDescription scans
 * kErrorTexts from the start and returns the text of the first entry whose code matches; a code
 * without an entry gives null and changes the last error. The texts are constant and the scan
 * allocates nothing, so a returned pointer stays valid for the program's life.
 */
#include "platform/error_text.h"

namespace platform {

namespace {

struct ErrorText {
  ErrorCode code;
  // A string literal: nobody has to free it.
  const char* text;
};

// The order matters only if a code is entered twice, as the first entry then hides the later one.
// Texts end without a line break. Long ones are split into adjacent literals, which the language
// joins without adding a space, hence the space before the closing quote in the first half of the
// lock violation text.
constexpr ErrorText kErrorTexts[] = {
    {kErrorSuccess, "The operation completed successfully."},
    {kErrorInvalidFunction, "Incorrect function."},
    {kErrorFileNotFound, "The system cannot find the file specified."},
    {kErrorPathNotFound, "The system cannot find the path specified."},
    {kErrorTooManyOpenFiles, "The system cannot open the file."},
    {kErrorAccessDenied, "Access is denied."},
    {kErrorInvalidHandle, "The handle is invalid."},
    {kErrorNotEnoughMemory, "Not enough storage is available to process this command."},
    {kErrorInvalidData, "The data is invalid."},
    {kErrorOutOfMemory, "Not enough storage is available to complete this operation."},
    {kErrorNotSameDevice, "The system cannot move the file to a different disk drive."},
    {kErrorNoMoreFiles, "There are no more files."},
    {kErrorWriteProtect, "The media is write protected."},
    {kErrorSharingViolation,
     "The process cannot access the file because it is being used by another process."},
    {kErrorLockViolation,
     "The process cannot access the file because another process has locked a portion "
     "of the file."},
    {kErrorHandleEof, "Reached the end of the file."},
    {kErrorHandleDiskFull, "The disk is full."},
    {kErrorNotSupported, "The request is not supported."},
    {kErrorFileExists, "The file exists."},
    {kErrorInvalidParameter, "The parameter is incorrect."},
    {kErrorDevNotExist,
     "The specified network resource or device is no longer available."},
    {kErrorBrokenPipe, "The pipe has been ended."},
    {kErrorDiskFull, "There is not enough space on the disk."},
    {kErrorInsufficientBuffer, "The data area passed to a system call is too small."},
    {kErrorInvalidName,
     "The filename, directory name, or volume label syntax is incorrect."},
    {kErrorDirNotEmpty, "The directory is not empty."},
    {kErrorBadPathName, "The specified path is invalid."},
    {kErrorBusy, "The requested resource is in use."},
    {kErrorAlreadyExists, "Cannot create a file when that file already exists."},
    {kErrorFilenameExcedRange, "The filename or extension is too long."},
    {kErrorFileTooLarge, "The file size exceeds the limit allowed and cannot be saved."},
    {kErrorMoreData, "More data is available."},
    {kErrorNoMoreItems, "No more data is available."},
    {kErrorDirectory, "The directory name is invalid."},
    {kErrorNotOwner, "Attempt to release mutex not owned by caller."},
    {kErrorIoDevice,
     "The request could not be performed because of an I/O device error."},
    {kErrorTimeout, "This operation returned because the timeout period expired."},
    {kErrorCantResolveFilename, "The name of the file cannot be resolved by the system."},
};

}  // namespace

const char* ErrorDescription(ErrorCode code) {
  for (const ErrorText& entry : kErrorTexts) {
    if (entry.code == code)
      return entry.text;
  }
  // Overwrites the last error, so a caller that still needs the old value has to save it before
  // this call. A match leaves the last error as it was.
  SetLastError(kErrorMessageNotFound);
  return nullptr;
}

}  // namespace platform
