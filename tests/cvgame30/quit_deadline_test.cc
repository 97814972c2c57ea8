// The quit's deadline: a process that has not ended by then ends with the
// quit's exit code, whatever its threads wait on, after its last step and
// with none of its descriptors left but the standard ones; one that ends
// before keeps its own.
#include "cvgame30/quit_deadline.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "gtest/gtest.h"
#include "tests/support/test_support.h"

namespace {

using std::chrono::milliseconds;

TEST(QuitDeadlineTest, AProcessThatWaitsOnEndsOnceItsDeadlinePassed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        EndProcessAfter(milliseconds(200), 0);
        for (;;)
          pause();
      },
      testing::ExitedWithCode(0), "the quit did not end the program within 200 ms");
}

TEST(QuitDeadlineTest, ItsLastStepRunsBeforeTheEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        EndProcessAfter(milliseconds(200), 0, [] {
          const char said[] = "the last step\n";
          (void)!write(STDERR_FILENO, said, sizeof(said) - 1);
        });
        for (;;)
          pause();
      },
      testing::ExitedWithCode(0), "within 200 ms(.|\n)*the last step");
}

std::string LinkOf(int fd) {
  char target[256];
  const ssize_t n =
      readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof(target));
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// What the end lets go of while a thread of the process may still wait: a
// socket's peer sees its end, a file's lock goes, and the numbers stay taken
// (by /dev/null), all while the process still runs.
TEST(QuitDeadlineTest, TheEndLetsGoOfSocketsFilesAndLocksWhileTheProcessRuns) {
  test::ScopedTempFolder folder;
  const std::string locked = folder.Child("locked");
  int sockets[2];
  int report[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets));
  ASSERT_EQ(0, pipe2(report, O_CLOEXEC));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The report goes out on the standard error, which the end keeps.
    dup2(report[1], STDERR_FILENO);
    close(report[0]);
    close(report[1]);
    close(sockets[1]);
    const int file = open(locked.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const bool was_locked = file > STDERR_FILENO && flock(file, LOCK_EX) == 0;
    const bool let_go = ReplaceDescriptorsWithNull();
    const int again = open(locked.c_str(), O_RDWR | O_CLOEXEC);
    const bool ok = let_go && was_locked && LinkOf(file) == "/dev/null" &&
                    LinkOf(sockets[0]) == "/dev/null" && again > file &&
                    flock(again, LOCK_EX | LOCK_NB) == 0;
    (void)!write(STDERR_FILENO, ok ? "ok\n" : "no\n", 3);
    for (;;)
      pause();
  }
  close(report[1]);
  close(sockets[0]);
  char said[3] = {};
  EXPECT_EQ(3, read(report[0], said, sizeof(said)));
  EXPECT_EQ("ok\n", std::string(said, sizeof(said)));
  char byte;
  EXPECT_EQ(0, read(sockets[1], &byte, 1)) << "the peer sees the socket's end";
  int status = 0;
  EXPECT_EQ(0, waitpid(child, &status, WNOHANG)) << "while the process still runs";
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  close(report[0]);
  close(sockets[1]);
}

TEST(QuitDeadlineTest, AProcessThatEndsBeforeItsDeadlineKeepsItsExitCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        EndProcessAfter(milliseconds(60000), 0);
        exit(3);
      },
      testing::ExitedWithCode(3), "^$");
}

}  // namespace
