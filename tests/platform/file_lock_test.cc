#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/error_codes.h"
#include "tests/support/test_support.h"

namespace platform {
namespace {

TEST(FileLockTest, SecondProcessSeesTheFileInUse) {
  test::ScopedTempFolder folder;
  std::string path = folder.Child("locked");
  int fd = open(path.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(TryLockFile(fd));

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int other = open(path.c_str(), O_RDWR);
    bool locked = TryLockFile(other);
    _exit(!locked && GetLastError() == kErrorSharingViolation ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));

  ASSERT_TRUE(UnlockFile(fd));
  int other = open(path.c_str(), O_RDWR);
  {
    ScopedFileLock lock(other);
    EXPECT_TRUE(lock.locked());
  }
  close(other);
  close(fd);
}

}  // namespace
}  // namespace platform
