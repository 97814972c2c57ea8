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
#include <thread>

#include "gtest/gtest.h"
#include "tests/support/hung_share.h"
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

// The number of threads of this process.
int ThreadsOfThisProcess() {
  int threads = 0;
  const std::string status = test::ReadFile("/proc/self/status");
  const size_t at = status.find("Threads:");
  if (at != std::string::npos)
    threads = atoi(status.c_str() + at + 8);
  return threads;
}

// A file on a share that does not answer, open twice: the end goes on
// within its bound, and the process's other files, their locks and its
// sockets go all the same. When no thread waits there, the close of the
// share's files waits there, on one thread; when one already waits in a
// call on that file (as the engine's writer does), they are kept, and no
// thread is added.
TEST(QuitDeadlineTest, AFileOnAShareThatDoesNotAnswerHoldsNothingElse) {
  for (const bool a_writer_waits : {false, true}) {
    SCOPED_TRACE(a_writer_waits ? "a writer waits there" : "nothing waits there");
    test::ScopedTempFolder folder;
    // Ends after the child (killed below): its end lets go of what waits.
    test::HungShare share(folder.Child("backing"), folder.Child("share"));
    if (!share.Mount())
      GTEST_SKIP() << share.why();
    const std::string local = folder.Child("locked");
    const std::string shared = share.mount_point() + "/partial";
    int sockets[2];
    int report[2];
    int go[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets));
    ASSERT_EQ(0, pipe2(report, O_CLOEXEC));
    ASSERT_EQ(0, pipe2(go, O_CLOEXEC));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      dup2(report[1], STDERR_FILENO);
      close(report[0]);
      close(report[1]);
      close(go[1]);
      close(sockets[1]);
      const int on_share = open(shared.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      const int on_share_too = open(shared.c_str(), O_RDWR | O_CLOEXEC);
      const int file = open(local.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      const bool ready = on_share > STDERR_FILENO && on_share_too > STDERR_FILENO &&
                         write(on_share, "x", 1) == 1 && file > STDERR_FILENO &&
                         flock(file, LOCK_EX) == 0;
      (void)!write(STDERR_FILENO, ready ? "r" : "n", 1);
      char byte;
      (void)!read(go[0], &byte, 1);
      if (a_writer_waits)
        std::thread([on_share] { (void)!pwrite(on_share, "y", 1, 0); }).detach();
      // Once the share holds the write.
      (void)!read(go[0], &byte, 1);
      const bool let_go = ReplaceDescriptorsWithNull();
      const int again = open(local.c_str(), O_RDWR | O_CLOEXEC);
      const std::string share_file = a_writer_waits ? shared : "/dev/null";
      const bool ok = !let_go && LinkOf(file) == "/dev/null" &&
                      LinkOf(sockets[0]) == "/dev/null" &&
                      LinkOf(on_share) == share_file && again > file &&
                      flock(again, LOCK_EX | LOCK_NB) == 0;
      // A thread that let go of a mount's files may still be ending (a
      // sanitizer's thread ends slowly): counted once the count settles.
      int threads = ThreadsOfThisProcess();
      for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
           threads > 2 && std::chrono::steady_clock::now() < until;
           threads = ThreadsOfThisProcess())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const std::string said =
          std::string(ok ? "ok " : "no ") + std::to_string(threads) + "\n";
      (void)!write(STDERR_FILENO, said.data(), said.size());
      for (;;)
        pause();
    }
    close(report[1]);
    close(go[0]);
    close(sockets[0]);
    char ready = 0;
    ASSERT_EQ(1, read(report[0], &ready, 1));
    EXPECT_EQ('r', ready);
    // A child that waits for the share is let go after the bound, and fails.
    test::ShareWatchdog watchdog(&share, std::chrono::seconds(30));
    ASSERT_TRUE(share.Block());
    ASSERT_EQ(1, write(go[1], "g", 1));
    if (a_writer_waits) {
      EXPECT_TRUE(share.WaitForHeld(1));
    }
    ASSERT_EQ(1, write(go[1], "g", 1));
    std::string said;
    char byte;
    while (read(report[0], &byte, 1) == 1 && byte != '\n')
      said += byte;
    // This thread, and the one that waits on the share.
    EXPECT_EQ("ok 2", said);
    EXPECT_EQ(0, read(sockets[1], &byte, 1)) << "the peer sees the socket's end";
    EXPECT_GE(share.held(), 1);
    EXPECT_FALSE(watchdog.fired());
    ASSERT_TRUE(share.Release());
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(report[0]);
    close(go[1]);
    close(sockets[1]);
  }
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
