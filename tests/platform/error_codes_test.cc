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
      {ENOTEMPTY, kErrorDirNotEmpty},
      {EWOULDBLOCK, kErrorSharingViolation},
      {ENAMETOOLONG, kErrorFilenameExcedRange},
      {EIO, kErrorIoDevice},
      {12345, kErrorInvalidFunction},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.expected, ErrorFromErrno(c.errno_value)) << c.errno_value;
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
