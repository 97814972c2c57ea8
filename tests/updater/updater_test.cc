/*
 * Runs the updater as a real process and watches it through its exit status, its output file and
 * the named event kLaunchIdentifier. The process tests start it with Run, wait until the event can
 * be opened or a line appears in the output, then set the event and expect exit status 0.
 * ExitWithin serves both ways: 0 shows a finished process, -1 one that is still waiting. The last
 * test calls TickFromEnvironment directly, without a process.
 */
#include "updater/updater.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "gtest/gtest.h"
#include "platform/child_process.h"
#include "platform/named_event.h"
#include "tests/support/engine_folders_environment.h"
#include "tests/support/test_support.h"
#include "updater/launch_identifier.h"

namespace updater {
namespace {

// Registered during static initialization, because gtest needs its environments before
// RUN_ALL_TESTS; gtest owns the object, so nothing here deletes it.
testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new test::EngineFoldersEnvironment());

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// cvgame_update run as a process, its stderr in a file.
class UpdaterTest : public testing::Test {
 protected:
  pid_t Run(const std::vector<std::string>& arguments, const char* output = "out") {
    std::vector<std::string> argv = {CVGAME_UPDATE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return test::SpawnWithOutput(argv, folder_.Child(output));
  }
  // The exit status when the process ends within |timeout|; -1 otherwise.
  static int ExitWithin(pid_t pid, milliseconds timeout) {
    // Tests call this twice for one pid, so a timed-out wait must leave the process running and
    // still waitable once child goes out of scope.
    platform::ChildProcess child(pid);
    if (platform::Wait(child, steady_clock::now() + timeout, {}) !=
        platform::WaitResult::kExited)
      return -1;
    return *child.exit_status();
  }
  // Polls the whole file every 5 ms for up to 10 seconds, so text written before the call counts
  // too.
  bool WaitForOutput(const std::string& text, const char* output = "out") {
    const auto deadline = steady_clock::now() + std::chrono::seconds(10);
    while (test::ReadFile(folder_.Child(output)).find(text) == std::string::npos) {
      if (steady_clock::now() >= deadline)
        return false;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
  }
  static bool SetLaunchEvent() {
    platform::NamedEvent event;
    return event.OpenExisting(kLaunchIdentifier) && event.Set();
  }

  test::ScopedTempFolder folder_;
};

TEST_F(UpdaterTest, WaitsHiddenUntilAnotherProcessSetsTheEvent) {
  const pid_t pid = Run({kLaunchIdentifier});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitForOutput(std::string(CVGAME_UPDATE) + " start ... \n"));
  // Up once its event exists.
  platform::NamedEvent probe;
  const auto deadline = steady_clock::now() + std::chrono::seconds(10);
  while (!probe.OpenExisting(kLaunchIdentifier) && steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(5));
  ASSERT_TRUE(probe.is_open());
  EXPECT_EQ(-1, ExitWithin(pid, milliseconds(100))) << "keeps running";
  ASSERT_TRUE(probe.Set());
  EXPECT_EQ(0, ExitWithin(pid, milliseconds(1500)));
}

TEST_F(UpdaterTest, AnyOtherCommandLineEndsAtOnce) {
  const std::string lower = "0f3a9c2e-71b4-4d8f-9e06-b25c4a17d0e9";
  // No argument, another identifier, the right one in literal quotes, one argument too many, and
  // an empty argument.
  const std::vector<std::string> kCases[] = {
      {},
      {lower},
      {std::string("\"") + kLaunchIdentifier + "\""},
      {kLaunchIdentifier, "extra"},
      {""},
  };
  for (const auto& arguments : kCases) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    const pid_t pid = Run(arguments);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(0, ExitWithin(pid, std::chrono::seconds(10)));
    platform::NamedEvent event;
    EXPECT_FALSE(event.OpenExisting(kLaunchIdentifier)) << "its event went with it";
  }
}

TEST_F(UpdaterTest, ASecondCopyEndsAtOnceAndTheFirstKeepsWaiting) {
  const pid_t first = Run({kLaunchIdentifier});
  ASSERT_GT(first, 0);
  platform::NamedEvent probe;
  const auto deadline = steady_clock::now() + std::chrono::seconds(10);
  while (!probe.OpenExisting(kLaunchIdentifier) && steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(5));
  ASSERT_TRUE(probe.is_open());
  // Its own output file keeps the second copy's lines apart from the first's.
  const pid_t second = Run({kLaunchIdentifier}, "second");
  EXPECT_EQ(0, ExitWithin(second, std::chrono::seconds(10)));
  EXPECT_EQ(-1, ExitWithin(first, milliseconds(100)));
  ASSERT_TRUE(probe.Set());
  EXPECT_EQ(0, ExitWithin(first, milliseconds(1500)));
}

TEST_F(UpdaterTest, WritesATimerLineEveryTenthTick) {
  // Set before Run so that the child inherits it.
  test::ScopedEnvironment tick("QUILLON_UPDATER_TICK_MS", "20");
  const auto start = steady_clock::now();
  const pid_t pid = Run({kLaunchIdentifier});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitForOutput("WM_TIMER ... \nWM_TIMER ... \n"));
  // Two lines take 20 ticks of 20 ms, so at least 400 ms; start was read before the spawn, so
  // startup time can only lengthen the measured span.
  EXPECT_GE(steady_clock::now() - start, milliseconds(20 * 20));
  ASSERT_TRUE(SetLaunchEvent());
  EXPECT_EQ(0, ExitWithin(pid, milliseconds(1500)));
}

TEST(UpdaterTickTest, ComesFromTheEnvironmentWithinBounds) {
  const struct {
    const char* text;
    // Values out of range fall back to 1000 instead of being clamped: 60001 gives 1000, as do 0
    // and -5.
    long ms;
  } kCases[] = {{nullptr, 1000}, {"50", 50},  {"0", 1000},
                {"-5", 1000},    {"x", 1000}, {"60001", 1000}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text ? c.text : "unset");
    test::ScopedEnvironment env("QUILLON_UPDATER_TICK_MS", c.text);
    EXPECT_EQ(c.ms, TickFromEnvironment().count());
  }
}

}  // namespace
}  // namespace updater
