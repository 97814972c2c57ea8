// The reserve gives a program that has used up its descriptor limit a few
// descriptors back, and none of them outlives an exec.

#include "platform/descriptor_reserve.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/test_support.h"

namespace platform {
namespace {

TEST(DescriptorReserveTest, ReleasedItGivesAProgramOutOfDescriptorsAsManyBack) {
  ReserveDescriptors(kReservedDescriptors);
  ASSERT_EQ(kReservedDescriptors, ReservedDescriptorCount());
  // A second call while they are held opens no more.
  ReserveDescriptors(kReservedDescriptors);
  EXPECT_EQ(kReservedDescriptors, ReservedDescriptorCount());

  // Only plain calls while the limit is used up; the checks follow.
  int refused_errno = 0;
  std::vector<int> opened;
  bool one_more_refused = false;
  {
    test::ScopedDescriptorsUsedUp used_up;
    ASSERT_TRUE(used_up.ok());
    if (open("/dev/null", O_RDONLY | O_CLOEXEC) < 0)
      refused_errno = errno;
    ReleaseReservedDescriptors();
    for (int i = 0; i < kReservedDescriptors; ++i) {
      int ends[2];
      if (pipe2(ends, O_CLOEXEC) != 0)
        break;
      opened.push_back(ends[0]);
      opened.push_back(ends[1]);
      ++i;
    }
    const int extra = open("/dev/null", O_RDONLY | O_CLOEXEC);
    one_more_refused = extra < 0;
    if (extra >= 0)
      close(extra);
  }
  for (int fd : opened)
    close(fd);
  EXPECT_EQ(EMFILE, refused_errno);
  EXPECT_EQ(0, ReservedDescriptorCount());
  // As many as were held: a pipe's two ends per step.
  EXPECT_EQ(static_cast<size_t>(kReservedDescriptors), opened.size());
  EXPECT_TRUE(one_more_refused);
  // Released twice: nothing happens.
  ReleaseReservedDescriptors();
  EXPECT_EQ(0, ReservedDescriptorCount());
}

std::vector<int> OpenDescriptorNumbers() {
  std::vector<int> open;
  for (int fd = 0; fd < 4096; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0)
      open.push_back(fd);
  }
  return open;
}

TEST(DescriptorReserveTest, ItsDescriptorsAreCloseOnExecAndAVeryLowLimitGivesFewer) {
  const std::vector<int> before = OpenDescriptorNumbers();
  ReserveDescriptors(3);
  std::vector<int> reserved;
  for (int fd : OpenDescriptorNumbers()) {
    if (std::find(before.begin(), before.end(), fd) == before.end())
      reserved.push_back(fd);
  }
  ASSERT_EQ(3u, reserved.size());
  for (int fd : reserved)
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  ReleaseReservedDescriptors();
  EXPECT_EQ(before, OpenDescriptorNumbers());

  // No room at all: the reserve holds what it could, none.
  {
    test::ScopedDescriptorsUsedUp used_up;
    ASSERT_TRUE(used_up.ok());
    ReserveDescriptors(kReservedDescriptors);
  }
  EXPECT_EQ(0, ReservedDescriptorCount());
  // Room again: it fills up.
  ReserveDescriptors(2);
  EXPECT_EQ(2, ReservedDescriptorCount());
  ReleaseReservedDescriptors();
}

}  // namespace
}  // namespace platform
