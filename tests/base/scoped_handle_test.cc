/*
 * Checks that the handle wrapper closes what it owns and nothing else, using pipe descriptors and
 * fcntl, which returns -1 for a closed descriptor.
 */
#include "base/scoped_handle.h"

#include <fcntl.h>
#include <unistd.h>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(ScopedHandleTest, OwnsAndClosesADescriptor) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  {
    win::ScopedHandle handle(fds[0]);
    EXPECT_TRUE(handle.IsValid());
    EXPECT_EQ(fds[0], handle.Get());
    handle.Set(fds[0]);
    EXPECT_NE(-1, fcntl(fds[0], F_GETFD)) << "setting the same handle keeps it open";
    handle.Set(-1);
    EXPECT_FALSE(handle.IsValid()) << "the invalid value leaves it empty";
    EXPECT_EQ(-1, fcntl(fds[0], F_GETFD)) << "the old handle was closed";
    handle.Set(fds[1]);
    // Take empties the wrapper without closing, so the test itself must close fds[1] later.
    EXPECT_EQ(fds[1], handle.Take());
    EXPECT_FALSE(handle.IsValid());
  }
  EXPECT_NE(-1, fcntl(fds[1], F_GETFD)) << "a taken handle stays open";
  close(fds[1]);
  win::ScopedHandle empty;
  EXPECT_FALSE(empty.IsValid());
  empty.Close();
}

}  // namespace
}  // namespace base
