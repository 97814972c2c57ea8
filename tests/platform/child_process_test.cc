/*
 * Exercises starting, waiting for and reaping child processes with a fake program that writes its
 * pid, folder, descriptors and arguments to a log. The fixture passes the log's path through the
 * environment, so it must be set before a start. Tests then read the log to see what the child was
 * given, or find it empty when nothing may have run. Children that outlive their handle are
 * collected by ReapLeftoverChildren, which returns how many are still left.
 */
#include "platform/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "gtest/gtest.h"
#include "tests/desktop_support/wait_for.h"
#include "tests/support/hung_share.h"
#include "tests/support/test_support.h"

namespace platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Runs the fake program with its log in a temporary folder.
class ChildProcessTest : public testing::Test {
 protected:
  ChildProcessTest() : log_env_("FAKE_PROGRAM_LOG", folder_.Child("log")) {}

  // Polls because a detached program gives no handle to wait on. After ten seconds it returns the
  // empty text, and the caller's check fails.
  std::string WaitForLog() {
    const auto deadline = steady_clock::now() + std::chrono::seconds(10);
    while (test::ReadFile(folder_.Child("log")).empty() && steady_clock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(5));
    return test::ReadFile(folder_.Child("log"));
  }
  // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists, so this
  // turns false only once the child has been reaped.
  static bool Runs(pid_t pid) { return kill(pid, 0) == 0; }

  // Must stay declared before log_env_, whose initializer uses it; members are built in this
  // order.
  test::ScopedTempFolder folder_;
  test::ScopedEnvironment log_env_;
};

TEST_F(ChildProcessTest, OnlyTheStandardDescriptorsReachTheChild) {
  // A descriptor the test leaves inheritable.
  const int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  auto child = Start({FAKE_PROGRAM, "one", "two words"}, folder_.path());
  // Closed only after the start, so that it was open, and could have leaked, when the child was
  // created.
  close(leaked);
  ASSERT_TRUE(child);
  EXPECT_EQ(WaitResult::kExited, Wait(*child, std::nullopt, {}));
  EXPECT_EQ(0, WEXITSTATUS(*child->exit_status()));
  const std::string line = WaitForLog();
  EXPECT_NE(std::string::npos, line.find(" fds=0,1,2 ")) << line;
  EXPECT_NE(std::string::npos, line.find(" cwd=" + folder_.path() + " ")) << line;
  EXPECT_NE(std::string::npos, line.find("argv=" FAKE_PROGRAM "|one|two words\n"))
      << line;
  EXPECT_NE(std::string::npos, line.find("pid=" + std::to_string(child->pid()) + " "))
      << line;
}

TEST_F(ChildProcessTest, WaitTimesOutWithTheChildAliveAndItIsReapedLater) {
  test::ScopedEnvironment sleep("FAKE_PROGRAM_SLEEP_MS", "forever");
  pid_t pid = -1;
  {
    auto child = Start({FAKE_PROGRAM}, "/");
    ASSERT_TRUE(child);
    pid = child->pid();
    EXPECT_EQ(WaitResult::kTimedOut,
              Wait(*child, steady_clock::now() + milliseconds(100), {}));
    EXPECT_TRUE(Runs(pid));
    EXPECT_FALSE(child->exit_status());
  }
  // The handle went out of scope while the program was still running, so the child now counts as
  // left over.
  EXPECT_GE(ReapLeftoverChildren(), 1u);
  kill(pid, SIGKILL);
  const auto deadline = steady_clock::now() + std::chrono::seconds(10);
  // The kill alone leaves a zombie, for which Runs stays true, so each round has to reap as well.
  while (Runs(pid) && steady_clock::now() < deadline) {
    ReapLeftoverChildren();
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_FALSE(Runs(pid)) << "reaped, not a zombie";
}

TEST_F(ChildProcessTest, WaitReturnsPromptlyWhenTheStopPredicateFires) {
  test::ScopedEnvironment sleep("FAKE_PROGRAM_SLEEP_MS", "forever");
  auto child = Start({FAKE_PROGRAM}, "/");
  ASSERT_TRUE(child);
  const auto stop_at = steady_clock::now() + milliseconds(100);
  const WaitResult result =
      Wait(*child, std::nullopt, [&] { return steady_clock::now() >= stop_at; });
  EXPECT_EQ(WaitResult::kStopped, result);
  // The stop predicate is polled, so the wait may end a little late; four periods leave room for a
  // busy machine.
  EXPECT_LT(steady_clock::now() - stop_at, kStopPollPeriod * 4);
  EXPECT_TRUE(Runs(child->pid()));
  // A stopped wait leaves the child running, so the test has to end and reap it itself.
  kill(child->pid(), SIGKILL);
  EXPECT_EQ(WaitResult::kExited, Wait(*child, std::nullopt, {}));
}

// A start whose folder, on a share, stops answering as the start enters it
// is given up at its stop (ECANCELED) and at its deadline (ETIMEDOUT), at
// once; its program never runs, also once the share answers, and its look
// program is reaped. The deadline leaves a start as long to reach the share
// as the stopped one took, several times over: a busy machine is slow to
// start the look program.
TEST_F(ChildProcessTest, AStartIntoAFolderThatDoesNotAnswerIsGivenUpAndNeverRuns) {
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  const std::string game = share.mount_point() + "/game";
  ASSERT_EQ(0, mkdir(game.c_str(), 0755));
  ASSERT_TRUE(share.BlockEntry("/game"));
  struct Case {
    const char* name;
    bool stop;
    int error;
  };
  // Counts the starts expected to hang in the share. A given-up one stays held, so the second case
  // waits for two.
  int held = 0;
  steady_clock::duration reached{};
  for (const Case& c :
       {Case{"stop", true, ECANCELED}, Case{"deadline", false, ETIMEDOUT}}) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stop{false};
    StartLimits limits;
    // The deadline case gets four times what the first case needed, but at least 500 ms: 50 ms
    // gives 500 ms, 300 ms gives 1200 ms.
    const auto before = steady_clock::now();
    if (c.stop)
      limits.stop = [&stop] { return stop.load(); };
    else
      limits.deadline = before + std::max<steady_clock::duration>(milliseconds(500),
                                                                   4 * reached);
    ++held;
    // Start blocks this thread, so another one notes when the share is reached and then raises the
    // stop. In the deadline case limits.stop is not set, and the flag has no effect.
    std::thread stopper([&] {
      if (share.WaitForHeld(held, std::chrono::minutes(2)))
        reached = steady_clock::now() - before;
      stop = true;
    });
    errno = 0;
    EXPECT_FALSE(Start({FAKE_PROGRAM}, game, limits));
    EXPECT_EQ(c.error, errno);
    // Joined before reached is read below, since the thread writes it.
    stopper.join();
    EXPECT_LT(steady_clock::now() - before, reached + std::chrono::seconds(10));
    EXPECT_GE(share.held(), held) << "the start did not wait in the folder";
  }
  EXPECT_GE(ReapLeftoverChildren(), 2u) << "the given-up starts wait in the share";
  ASSERT_TRUE(share.Release());
  EXPECT_TRUE(test::WaitFor([] { return ReapLeftoverChildren() == 0; },
                            std::chrono::seconds(30)));
  // Checked only after the last leftover is reaped, when no child remains that could still write
  // the log.
  EXPECT_EQ("", test::ReadFile(folder_.Child("log"))) << "the program ran";
}

TEST_F(ChildProcessTest, AMissingProgramIsNotStartedAndPathIsNotSearched) {
  EXPECT_FALSE(Start({folder_.Child("missing")}, "/"));
  EXPECT_FALSE(Start({"true"}, "/")) << "no PATH probing";
  EXPECT_FALSE(Start({}, "/"));
}

TEST_F(ChildProcessTest, ADetachedProgramRunsInItsFolder) {
  ASSERT_TRUE(StartDetached({FAKE_PROGRAM, "-x"}, folder_.path()));
  const std::string line = WaitForLog();
  EXPECT_NE(std::string::npos, line.find(" cwd=" + folder_.path() + " ")) << line;
  EXPECT_NE(std::string::npos, line.find("|-x\n")) << line;
}

// The script is recognised with its execute bit set, the Windows program by its first bytes
// without the test setting one. A lone "M" is one byte short of that mark, and a folder is kOther,
// not missing.
TEST_F(ChildProcessTest, FilesAreClassifiedByContentAndMode) {
  const std::string pe = folder_.Child("game.exe");
  const std::string script = folder_.Child("run.sh");
  const std::string text = folder_.Child("readme.txt");
  ASSERT_TRUE(test::WriteFile(pe, "MZ\x90\x00"));
  ASSERT_TRUE(test::WriteFile(script, "#!/bin/sh\n"));
  ASSERT_EQ(0, chmod(script.c_str(), 0700));
  ASSERT_TRUE(test::WriteFile(text, "M"));
  const struct {
    std::string path;
    FileKind kind;
  } kCases[] = {
      {pe, FileKind::kWindowsProgram},
      {script, FileKind::kExecutable},
      {text, FileKind::kOther},
      {folder_.path(), FileKind::kOther},
      {folder_.Child("none"), FileKind::kMissing},
      {FAKE_PROGRAM, FileKind::kExecutable},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.kind, ClassifyFile(c.path));
  }
}

}  // namespace
}  // namespace platform
