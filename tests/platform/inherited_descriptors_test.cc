// A forked child closes every descriptor above standard error, except the one
// it keeps, whether or not the descriptors are close-on-exec.

#include "platform/inherited_descriptors.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "gtest/gtest.h"

namespace platform {
namespace {

bool IsOpen(int fd) {
  return fcntl(fd, F_GETFD) >= 0;
}

TEST(InheritedDescriptorsTest, AChildKeepsOnlyTheStandardOnesAndTheOneAskedFor) {
  // Descriptors without close-on-exec, one of them far above the others.
  int pipe_ends[2];
  ASSERT_EQ(0, pipe(pipe_ends));
  const int high = fcntl(pipe_ends[0], F_DUPFD, 900);
  ASSERT_GE(high, 900);
  const struct Case {
    const char* name;
    int keep;
  } cases[] = {
      {"nothing kept", -1},
      {"the write end kept", pipe_ends[1]},
      {"the highest kept", high},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      CloseInheritedDescriptors(c.keep);
      // Exit code: bit 0 a standard descriptor closed, bit 1 the kept one
      // closed, bit 2 another left open.
      int code = 0;
      for (int fd = 0; fd <= 2; ++fd)
        code |= IsOpen(fd) ? 0 : 1;
      if (c.keep >= 0 && !IsOpen(c.keep))
        code |= 2;
      for (int fd : {pipe_ends[0], pipe_ends[1], high}) {
        if (fd != c.keep && IsOpen(fd))
          code |= 4;
      }
      _exit(code);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
  }
  close(pipe_ends[0]);
  close(pipe_ends[1]);
  close(high);
}

}  // namespace
}  // namespace platform
