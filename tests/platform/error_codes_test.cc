#include "platform/error_codes.h"

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(ErrorCodesTest, MapsErrnoOntoWindowsCodes) {
  struct Case {
    int errno_value;
    ErrorCode expected;
  } cases[] = {
      {0, kErrorSuccess},
      {ENOENT, kErrorFileNotFound},
      {ENOTDIR, kErrorPathNotFound},
      {EACCES, kErrorAccessDenied},
      {EEXIST, kErrorFileExists},
      {ENOSPC, kErrorDiskFull},
      {EFBIG, kErrorFileTooLarge},
      {ENOTEMPTY, kErrorDirNotEmpty},
      {EWOULDBLOCK, kErrorSharingViolation},
      {ENAMETOOLONG, kErrorFilenameExcedRange},
      {EIO, kErrorIoDevice},
      {ENOTCONN, kErrorDevNotExist},
      {ESTALE, kErrorDevNotExist},
      {EHOSTDOWN, kErrorDevNotExist},
      {ENODEV, kErrorDevNotExist},
      {ENXIO, kErrorDevNotExist},
      {ETIMEDOUT, kErrorTimeout},
      {12345, kErrorInvalidFunction},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.expected, ErrorFromErrno(c.errno_value)) << c.errno_value;
}

// A failing disk, a share whose server went away and an errno value nobody
// names are the device's failure; a missing file, a refusal, a full disk and
// a file in use are not.
TEST(ErrorCodesTest, TellsTheDevicesFailures) {
  for (int device : {EIO, ENOTCONN, ESTALE, EHOSTDOWN, ETIMEDOUT, ENODEV, ENXIO, 12345})
    EXPECT_TRUE(IsDeviceFailure(ErrorFromErrno(device))) << device;
  for (int other : {ENOENT, ENOTDIR, EACCES, EPERM, EROFS, ENOSPC, EDQUOT, EWOULDBLOCK})
    EXPECT_FALSE(IsDeviceFailure(ErrorFromErrno(other))) << other;
}

TEST(ErrorCodesTest, LastErrorIsPerThread) {
  SetLastError(kErrorAlreadyExists);
  ErrorCode other = 1;
  std::thread([&] { other = GetLastError(); }).join();
  EXPECT_EQ(kErrorSuccess, other);
  EXPECT_EQ(kErrorAlreadyExists, GetLastError());
  errno = ENOENT;
  EXPECT_EQ(kErrorFileNotFound, SetLastErrorFromErrno());
  EXPECT_EQ(kErrorFileNotFound, GetLastError());
  SetLastError(kErrorSuccess);
}

}  // namespace
}  // namespace platform
