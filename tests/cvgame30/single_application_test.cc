// The single instance as programs see it: the probe program on
// SingleApplication, and Quillon itself from a program folder copy, each
// started with this test's own runtime folder.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "cvgame30/app_delegate.h"
#include "gtest/gtest.h"
#include "platform/named_event.h"
#include "tests/desktop_support/program_folder_copy.h"
#include "tests/desktop_support/wait_for.h"
#include "tests/support/host_process.h"
#include "tests/support/test_support.h"

namespace {

const char kReceived[] = "message: message from other instance.\n";
const std::chrono::seconds kGuard(20);

class SingleApplicationTest : public testing::Test {
 protected:
  // Starts |argv| with this test's runtime folder, its output in the file
  // |output| of the test's folder.
  bool Start(test::HostProcess* process,
             const std::vector<std::string>& argv,
             const std::string& output) {
    test::ScopedEnvironment runtime("XDG_RUNTIME_DIR", runtime_.path());
    return process->Start(argv, runtime_.Child(output));
  }
  bool StartProbe(test::HostProcess* probe,
                  const std::string& key,
                  const std::string& output,
                  const char* poll_ms = "1000") {
    return Start(probe, {SINGLE_INSTANCE_PROBE, key, poll_ms}, output);
  }
  // Waits for |process| to end by itself; its exit code, or -1.
  static int ExitCode(test::HostProcess* process) {
    bool in_time = false;
    const int status = process->WaitForExit(kGuard, &in_time);
    return in_time && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  test::ScopedTempFolder runtime_;
};

TEST_F(SingleApplicationTest,
       ALaterStartEndsWithZeroAndTheRunningOneGetsItsMessageInASecond) {
  test::HostProcess first;
  ASSERT_TRUE(StartProbe(&first, "Quillon", "first.txt"));
  ASSERT_TRUE(first.WaitForOutput("first\n", kGuard)) << first.Output();

  test::HostProcess later;
  ASSERT_TRUE(StartProbe(&later, "Quillon", "later.txt"));
  EXPECT_EQ(0, ExitCode(&later)) << later.Output();
  EXPECT_EQ("running\nsent\n", later.Output());
  const auto sent = std::chrono::steady_clock::now();

  ASSERT_TRUE(test::WaitFor([&] { return first.HasOutput(kReceived); }, kGuard));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(1500));
  EXPECT_EQ(0, ExitCode(&first)) << first.Output();
  EXPECT_EQ(std::string("first\n") + kReceived + "messages: 1\n", first.Output());
}

TEST_F(SingleApplicationTest, ASlotThatRunsAnEventLoopHoldsUpNoLaterStart) {
  const std::string closed = runtime_.Child("dialog_closed");
  test::HostProcess first;
  ASSERT_TRUE(Start(&first, {SINGLE_INSTANCE_PROBE, "Quillon", "1000", "nested", closed},
                    "first.txt"));
  ASSERT_TRUE(first.WaitForOutput("first\n", kGuard)) << first.Output();
  test::HostProcess later;
  ASSERT_TRUE(StartProbe(&later, "Quillon", "later.txt"));
  EXPECT_EQ(0, ExitCode(&later)) << later.Output();
  ASSERT_TRUE(first.WaitForOutput(kReceived, kGuard)) << first.Output();

  // The slot's own loop runs until the file |closed| exists.
  test::HostProcess another;
  ASSERT_TRUE(StartProbe(&another, "Quillon", "another.txt"));
  EXPECT_EQ(0, ExitCode(&another)) << another.Output();
  EXPECT_EQ("running\nsent\n", another.Output());
  EXPECT_FALSE(first.HasOutput("messages:")) << first.Output();
  ASSERT_TRUE(test::WriteFile(closed, ""));
  EXPECT_EQ(0, ExitCode(&first)) << first.Output();
  EXPECT_EQ(0u, first.Output().find(std::string("first\n") + kReceived + "messages: 1\n"))
      << first.Output();
}

// The quit's first step lets go of the block: a start while the running
// instance still quits (and may wait on a disk) is the first one.
TEST_F(SingleApplicationTest, AStartWhileTheRunningInstanceQuitsIsTheFirstOne) {
  const std::string ended = runtime_.Child("quit_ended");
  test::HostProcess quitting;
  ASSERT_TRUE(Start(&quitting, {SINGLE_INSTANCE_PROBE, "Quillon", "1000", "quits", ended},
                    "quitting.txt"));
  ASSERT_TRUE(quitting.WaitForOutput("released\n", kGuard)) << quitting.Output();
  test::HostProcess next;
  ASSERT_TRUE(StartProbe(&next, "Quillon", "next.txt"));
  EXPECT_TRUE(next.WaitForOutput("first\n", kGuard)) << next.Output();
  EXPECT_FALSE(next.HasOutput("running")) << next.Output();
  EXPECT_TRUE(quitting.Running());
  ASSERT_TRUE(test::WriteFile(ended, ""));
  EXPECT_EQ(0, ExitCode(&quitting)) << quitting.Output();
  next.Signal(SIGTERM);
  next.WaitForExit(kGuard);
}

TEST_F(SingleApplicationTest, AKilledRunningInstanceLeavesNothingBehind) {
  test::HostProcess first;
  ASSERT_TRUE(StartProbe(&first, "Quillon", "first.txt"));
  ASSERT_TRUE(first.WaitForOutput("first\n", kGuard)) << first.Output();
  first.Signal(SIGKILL);
  first.WaitForExit(kGuard);

  test::HostProcess next;
  ASSERT_TRUE(StartProbe(&next, "Quillon", "next.txt"));
  EXPECT_TRUE(next.WaitForOutput("first\n", kGuard)) << next.Output();
}

TEST_F(SingleApplicationTest, AKeyThatIsNoFileNameRunsAnOrdinaryInstance) {
  test::HostProcess probe;
  ASSERT_TRUE(StartProbe(&probe, "../Quillon", "probe.txt"));
  EXPECT_EQ(0, ExitCode(&probe)) << probe.Output();
  EXPECT_TRUE(probe.HasOutput("Unable to create single instance.")) << probe.Output();
  EXPECT_TRUE(probe.HasOutput("ordinary\n")) << probe.Output();
}

// A program the running instance started goes on after it: it holds neither
// the block nor the quit-request event, so a new start is first and finds
// the event unset.
TEST_F(SingleApplicationTest, AProgramStartedByTheRunningInstanceHoldsNothingOfIt) {
  const std::string log = runtime_.Child("fake_program.log");
  test::ScopedEnvironment log_file("FAKE_PROGRAM_LOG", log);
  test::ScopedEnvironment sleep("FAKE_PROGRAM_SLEEP_MS", "forever");
  test::HostProcess first;
  ASSERT_TRUE(Start(&first,
                    {SINGLE_INSTANCE_PROBE, "Quillon", "1000", "handover", FAKE_PROGRAM},
                    "first.txt"));
  EXPECT_EQ(0, ExitCode(&first)) << first.Output();
  EXPECT_TRUE(first.HasOutput("handed over\n")) << first.Output();
  std::string line;
  ASSERT_TRUE(test::WaitFor([&] { return !(line = test::ReadFile(log)).empty(); }));
  const pid_t program = atoi(line.c_str() + line.find("pid=") + 4);
  ASSERT_GT(program, 0) << line;
  EXPECT_NE(std::string::npos, line.find(" fds=0,1,2 ")) << line;
  EXPECT_EQ(0, kill(program, 0)) << "the started program ended";

  test::HostProcess next;
  ASSERT_TRUE(StartProbe(&next, "Quillon", "next.txt", "20"));
  EXPECT_TRUE(next.WaitForOutput("first\n", kGuard)) << next.Output();
  {
    test::ScopedEnvironment runtime("XDG_RUNTIME_DIR", runtime_.path());
    platform::NamedEvent quit_request;
    EXPECT_FALSE(quit_request.OpenExisting(kQuitRequestEventName));
  }
  kill(program, SIGKILL);
  next.Signal(SIGTERM);
  next.WaitForExit(kGuard);
}

// Quillon from a copy of the program folder without its resource file: the
// application object cannot start, and its notice of that waits for the
// user (confirmed on an X server, it ends with 255:
// quillon_damaged_install_test).
class QuillonTest : public SingleApplicationTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.ok());
    ASSERT_EQ(0, unlink((folder_.path() + "/resource.rcc").c_str()));
  }
  std::string Program(const std::string& name = "Quillon") const {
    return folder_.path() + "/" + name;
  }

  test::ProgramFolderCopy folder_;
};

// What a start without its resource file logs as its notice shows.
const char kCannotStart[] = "cvgameAppDelegate::init cannot start";

TEST_F(QuillonTest, WithoutItsResourceFileItSaysWhyAndStartsNothing) {
  test::HostProcess quillon;
  ASSERT_TRUE(Start(&quillon, {Program()}, "quillon.txt"));
  ASSERT_TRUE(quillon.WaitForOutput(kCannotStart, kGuard)) << quillon.Output();
  EXPECT_TRUE(quillon.HasOutput("resource.rcc")) << quillon.Output();
  EXPECT_TRUE(quillon.Running());
  EXPECT_FALSE(quillon.HasOutput("root initialised")) << quillon.Output();
  quillon.Signal(SIGKILL);
  quillon.WaitForExit(kGuard);
}

TEST_F(QuillonTest, ALaterStartHandsTheRunningInstanceItsMessageAndEndsWithZero) {
  test::HostProcess running;
  ASSERT_TRUE(StartProbe(&running, "Quillon", "running.txt", "20"));
  ASSERT_TRUE(running.WaitForOutput("first\n", kGuard)) << running.Output();

  test::HostProcess quillon;
  ASSERT_TRUE(Start(&quillon, {Program()}, "quillon.txt"));
  EXPECT_EQ(0, ExitCode(&quillon)) << quillon.Output();
  EXPECT_TRUE(running.WaitForOutput(kReceived, kGuard)) << running.Output();
}

TEST_F(QuillonTest, ACopyUnderAnotherNameIsAnotherInstance) {
  ASSERT_EQ(0, link(Program().c_str(), Program("Quillon2").c_str()));
  test::HostProcess running;
  ASSERT_TRUE(StartProbe(&running, "Quillon", "running.txt", "20"));
  ASSERT_TRUE(running.WaitForOutput("first\n", kGuard)) << running.Output();

  // It runs its own start (to its notice of the missing resource file).
  test::HostProcess copy;
  ASSERT_TRUE(Start(&copy, {Program("Quillon2")}, "copy.txt"));
  EXPECT_TRUE(copy.WaitForOutput(kCannotStart, kGuard)) << copy.Output();
  EXPECT_EQ(0, access(runtime_.Child("quillon/Quillon2").c_str(), F_OK));
  EXPECT_FALSE(running.HasOutput(kReceived));
  copy.Signal(SIGKILL);
  copy.WaitForExit(kGuard);
}

}  // namespace
