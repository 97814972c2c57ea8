/*
 * Translates errno values into Windows codes through one table and keeps a last code for each
 * thread. SetLastErrorFromErrno joins the two: it looks errno up and stores the result for
 * GetLastError. IsDeviceFailure judges the translated code, so it depends on what the table makes
 * of an errno value.
 */
#include "platform/error_codes.h"

#include <cerrno>

namespace platform {

namespace {

thread_local ErrorCode g_last_error = kErrorSuccess;

struct ErrnoMapping {
  int errno_value;
  ErrorCode code;
};

// Several errno values share a code, so a code cannot be turned back into errno. The first
// matching row wins. On Linux EWOULDBLOCK equals EAGAIN and EOPNOTSUPP equals ENOTSUP, so one row
// serves both names.
constexpr ErrnoMapping kErrnoTable[] = {
    {0, kErrorSuccess},
    {EPERM, kErrorAccessDenied},
    {ENOENT, kErrorFileNotFound},
    {ESRCH, kErrorFileNotFound},
    {EINTR, kErrorInvalidFunction},
    {EIO, kErrorIoDevice},
    {ENXIO, kErrorDevNotExist},
    {E2BIG, kErrorInvalidParameter},
    {EBADF, kErrorInvalidHandle},
    {EAGAIN, kErrorSharingViolation},
    {ENOMEM, kErrorNotEnoughMemory},
    {EACCES, kErrorAccessDenied},
    {EFAULT, kErrorInvalidParameter},
    {EBUSY, kErrorBusy},
    {EEXIST, kErrorFileExists},
    {EXDEV, kErrorNotSameDevice},
    {ENODEV, kErrorDevNotExist},
    {ENOTDIR, kErrorPathNotFound},
    {EISDIR, kErrorAccessDenied},
    {EINVAL, kErrorInvalidParameter},
    {ENFILE, kErrorTooManyOpenFiles},
    {EMFILE, kErrorTooManyOpenFiles},
    {ETXTBSY, kErrorSharingViolation},
    // A file over the largest its file system holds (FAT32: 4 GiB), or over
    // the process's file size limit: no want of space.
    {EFBIG, kErrorFileTooLarge},
    {ENOSPC, kErrorDiskFull},
    {ESPIPE, kErrorInvalidParameter},
    {EROFS, kErrorWriteProtect},
    {EMLINK, kErrorInvalidParameter},
    {EPIPE, kErrorBrokenPipe},
    {ENAMETOOLONG, kErrorFilenameExcedRange},
    {ENOTEMPTY, kErrorDirNotEmpty},
    {ELOOP, kErrorCantResolveFilename},
    {ENOTSUP, kErrorNotSupported},
    {ETIMEDOUT, kErrorTimeout},
    // What a file on a network share meets once its server is gone.
    {ENOTCONN, kErrorDevNotExist},
    {ESTALE, kErrorDevNotExist},
    {EHOSTDOWN, kErrorDevNotExist},
    {EDQUOT, kErrorDiskFull},
    {EILSEQ, kErrorInvalidName},
};

}  // namespace

ErrorCode ErrorFromErrno(int errno_value) {
  for (const ErrnoMapping& m : kErrnoTable) {
    if (m.errno_value == errno_value)
      return m.code;
  }
  // An errno value without a row ends here, with the same code as EINTR.
  return kErrorInvalidFunction;
}

bool IsDeviceFailure(ErrorCode code) {
  switch (code) {
    case kErrorIoDevice:
    case kErrorDevNotExist:
    case kErrorTimeout:
    // Counts as a device failure because it is the fallback of ErrorFromErrno.
    case kErrorInvalidFunction:
      return true;
    default:
      return false;
  }
}

ErrorCode GetLastError() {
  return g_last_error;
}

void SetLastError(ErrorCode code) {
  g_last_error = code;
}

ErrorCode SetLastErrorFromErrno() {
  // Must directly follow the failed call, as a later one may change errno. ENOSPC stores
  // kErrorDiskFull; an errno of 0 stores kErrorSuccess.
  ErrorCode code = ErrorFromErrno(errno);
  g_last_error = code;
  return code;
}

}  // namespace platform
