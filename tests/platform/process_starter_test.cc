// Children are made by the process starter: a start returns at once while
// the process holds open files on a share that stopped answering (a child
// made from the process itself would close its copies, and wait on the
// share, before its exec), the child holds nothing of the process's, and a
// starter that is gone or could not be started makes every start fail with
// ELIBACC, at once, starting nothing.
#include "platform/process_starter.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/child_process.h"
#include "platform/look_program.h"
#include "platform/process.h"
#include "tests/support/hung_share.h"
#include "tests/support/process_holdings.h"
#include "tests/support/scoped_look_program.h"
#include "tests/support/scoped_process_starter.h"
#include "tests/support/test_support.h"

namespace platform {
namespace {

// Whether the starter |pid| comes to wait for a request (in recvmsg on its
// socket) within 20 s: its start-up (the loader opening its libraries) is
// over.
bool WaitUntilStarterServes(pid_t pid) {
  std::ostringstream waiting_call;
  waiting_call << SYS_recvmsg << " 0x" << std::hex << kStarterSocketDescriptor << " ";
  const std::string waiting = waiting_call.str();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string call = test::ReadFile("/proc/" + std::to_string(pid) + "/syscall");
    if (call.compare(0, waiting.size(), waiting) == 0)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// What |path| holds once it is there; "" after |limit|.
std::string WaitForFile(const std::string& path, milliseconds limit = seconds(20)) {
  const auto deadline = steady_clock::now() + limit;
  while (access(path.c_str(), F_OK) != 0 && steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(2));
  return test::ReadFile(path);
}

// The descriptor numbers of a list_descriptors listing.
std::vector<int> ListedDescriptors(const std::string& listing) {
  std::vector<int> fds;
  std::istringstream lines(listing);
  std::string line;
  std::getline(lines, line);  // the process id
  while (std::getline(lines, line))
    fds.push_back(std::stoi(line.substr(0, line.find(' '))));
  return fds;
}

// The kinds of start the program and its engine make. Each starts
// list_descriptors with |listing| and |release|; errno set on failure.
struct StartCase {
  const char* name;
  std::function<bool(const std::vector<std::string>& argv)> start;
};

const StartCase kStarts[] = {
    {"detached (the engine's helpers, a game)",
     [](const std::vector<std::string>& argv) { return StartDetached(argv, "/"); }},
    {"waited for (a setup, a game)",
     [](const std::vector<std::string>& argv) {
       auto child = Start(argv, "");
       if (!child)
         return false;
       // Reaped later, by the leftover reaper.
       return true;
     }},
    {"a child of its own (a crash helper, a message)",
     [](const std::vector<std::string>& argv) {
       std::vector<char*> pointers;
       for (const std::string& argument : argv)
         pointers.push_back(const_cast<char*>(argument.c_str()));
       pointers.push_back(nullptr);
       const pid_t pid = SpawnChild(argv[0], pointers.data(), {}, ChildStreams::kNull);
       if (pid < 0)
         return false;
       ChildProcess reaped_later(pid);
       return true;
     }},
};

// The process holds the engine's partial file of a download into a share,
// and a locked, mapped block as the single-instance block; the share stops
// answering. Each start returns at once, and the child holds only standard
// input, output and error.
TEST(ProcessStarterTest, AStartReturnsAtOnceWhileTheProcessHoldsAFileOnAHungShare) {
  // Before anything of the test's is open, as the program does first.
  test::ScopedProcessStarter starter;
  ASSERT_TRUE(starter.ok()) << strerror(errno);
  test::ScopedTempFolder folder;
  test::HungShare share(folder.Child("backing"), folder.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  test::MappedLockedFile block(folder.Child("block"));
  ASSERT_TRUE(block.ok());
  const int partial = open((share.mount_point() + "/game.zip.part").c_str(),
                           O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_LE(0, partial);
  ASSERT_EQ(5, write(partial, "bytes", 5));
  ASSERT_TRUE(share.Block());
  {
    // A start that waits for the share is let go after this, and fails.
    test::ShareWatchdog watchdog(&share, seconds(30));
    for (const StartCase& c : kStarts) {
      SCOPED_TRACE(c.name);
      const std::string listing = folder.Child(std::string("listing ") + c.name);
      const std::string release = folder.Child(std::string("release ") + c.name);
      const steady_clock::time_point asked = steady_clock::now();
      auto started = std::async(std::launch::async, [&] {
        return c.start({LIST_DESCRIPTORS_PROGRAM, listing, release});
      });
      ASSERT_EQ(std::future_status::ready, started.wait_for(seconds(40)));
      EXPECT_TRUE(started.get()) << strerror(errno);
      const std::string listed = WaitForFile(listing);
      EXPECT_EQ((std::vector<int>{0, 1, 2}), ListedDescriptors(listed)) << listed;
      EXPECT_EQ(std::string::npos, listed.find(share.mount_point())) << listed;
      EXPECT_EQ(std::string::npos, listed.find(block.path())) << listed;
      EXPECT_LT(steady_clock::now() - asked, seconds(20));
      ASSERT_TRUE(test::WriteFile(release, ""));
      EXPECT_FALSE(watchdog.fired());
    }
    EXPECT_EQ(0, share.held()) << "a start waited on the share";
  }
  ASSERT_TRUE(share.Release());
  close(partial);
  // Leftovers from the waited-for starts end once released.
  const auto deadline = steady_clock::now() + seconds(20);
  while (ReapLeftoverChildren() > 0 && steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(2));
}

// The starter and its children: the starter holds only its socket and the
// standard descriptors, and a child is the caller's own (it reaps it).
TEST(ProcessStarterTest, TheStarterHoldsOnlyItsSocketAndItsChildrenAreTheCallers) {
  test::ScopedProcessStarter starter;
  ASSERT_TRUE(starter.ok());
  const pid_t starter_pid = ProcessStarterPid();
  ASSERT_GT(starter_pid, 0);
  EXPECT_EQ(LookProgramPath(), test::ProgramOf(starter_pid));
  ASSERT_TRUE(WaitUntilStarterServes(starter_pid))
      << test::ReadFile("/proc/" + std::to_string(starter_pid) + "/syscall");
  std::vector<int> held;
  for (const auto& [fd, what] : test::OpenDescriptors(starter_pid)) {
    held.push_back(fd);
    if (fd == kStarterSocketDescriptor) {
      EXPECT_EQ(0u, what.find("socket:")) << what;
    }
  }
  EXPECT_EQ((std::vector<int>{0, 1, 2, kStarterSocketDescriptor}), held);

  test::ScopedTempFolder folder;
  const std::string listing = folder.Child("listing");
  std::string program = LIST_DESCRIPTORS_PROGRAM;
  std::string listing_argument = listing;
  std::string release = folder.Child("release");
  char* argv[] = {&program[0], &listing_argument[0], &release[0], nullptr};
  int pipe_fds[2];
  ASSERT_EQ(0, pipe2(pipe_fds, O_CLOEXEC));
  const pid_t child = SpawnChild(program, argv, {{pipe_fds[1], 3}}, ChildStreams::kNull);
  close(pipe_fds[1]);
  ASSERT_GT(child, 0) << strerror(errno);
  const std::string listed = WaitForFile(listing);
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), ListedDescriptors(listed)) << listed;
  EXPECT_EQ(0u, test::OpenDescriptors(child)[3].find("pipe:"));
  // Its environment is the caller's, less the name of the starter.
  const std::string environment =
      test::ReadFile("/proc/" + std::to_string(child) + "/environ");
  EXPECT_NE(std::string::npos, environment.find("PATH=")) << environment;
  EXPECT_EQ(std::string::npos, environment.find(kProcessStarterVariable)) << environment;
  ASSERT_TRUE(test::WriteFile(release, ""));
  int status = -1;
  EXPECT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The pipe's last writer was the child.
  char byte;
  EXPECT_EQ(0, read(pipe_fds[0], &byte, 1));
  close(pipe_fds[0]);

  // A process that inherited the starter's name is not the one it serves.
  const pid_t forked = fork();
  ASSERT_LE(0, forked);
  if (forked == 0)
    _exit(ProcessStarterSocket() == kNoStarter ? 0 : 1);
  ASSERT_EQ(forked, waitpid(forked, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A starter that is gone, or that could not be started, starts nothing:
// every start fails at once with ELIBACC, and nothing is started instead.
TEST(ProcessStarterTest, WithoutItsStarterAStartFailsAtOnceWithELIBACC) {
  test::ScopedTempFolder folder;
  const std::string started = folder.Child("started");
  const std::string program = folder.Child("program");
  ASSERT_TRUE(test::WriteFile(program, "#!/bin/sh\ntouch '" + started + "'\n"));
  ASSERT_EQ(0, chmod(program.c_str(), 0755));
  const struct {
    const char* name;
    std::string look_program;  // empty: the build's
    bool kill_it;
  } kStarters[] = {
      {"killed", "", true},
      {"could not be started", folder.Child("missing"), false},
  };
  for (const auto& s : kStarters) {
    SCOPED_TRACE(s.name);
    std::unique_ptr<test::ScopedLookProgram> look;
    if (!s.look_program.empty())
      look = std::make_unique<test::ScopedLookProgram>(s.look_program);
    test::ScopedProcessStarter starter;
    look.reset();
    EXPECT_EQ(s.look_program.empty(), starter.ok());
    if (s.kill_it) {
      const pid_t pid = ProcessStarterPid();
      ASSERT_EQ(0, kill(pid, SIGKILL));
      ASSERT_EQ(pid, waitpid(pid, nullptr, 0));
    }
    EXPECT_NE(kNoStarter, ProcessStarterSocket());
    for (const StartCase& c : kStarts) {
      SCOPED_TRACE(c.name);
      const steady_clock::time_point asked = steady_clock::now();
      errno = 0;
      EXPECT_FALSE(c.start({program}));
      EXPECT_EQ(ELIBACC, errno);
      EXPECT_LT(steady_clock::now() - asked, seconds(5));
    }
    int answer = -1;
    EXPECT_EQ(-1, SpawnLookProgram({kLookStartMode, "/", program},
                                   LookProgramStreams::kNull, &answer));
    EXPECT_EQ(ELIBACC, errno);
    EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
  }
  EXPECT_NE(0, access(started.c_str(), F_OK));
}

// The program killed with SIGKILL: its starter ends by itself.
TEST(ProcessStarterTest, TheStarterEndsWhenItsProgramIsKilled) {
  int pid_pipe[2];
  ASSERT_EQ(0, pipe2(pid_pipe, O_CLOEXEC));
  const pid_t program = fork();
  ASSERT_LE(0, program);
  if (program == 0) {
    pid_t starter = -1;
    if (StartProcessStarter())
      starter = ProcessStarterPid();
    if (write(pid_pipe[1], &starter, sizeof(starter)) != sizeof(starter))
      _exit(1);
    for (;;)
      pause();
  }
  close(pid_pipe[1]);
  pid_t starter = -1;
  ASSERT_EQ(static_cast<ssize_t>(sizeof(starter)),
            read(pid_pipe[0], &starter, sizeof(starter)));
  close(pid_pipe[0]);
  ASSERT_GT(starter, 0);
  EXPECT_FALSE(test::HasEnded(starter));
  ASSERT_EQ(0, kill(program, SIGKILL));
  ASSERT_EQ(program, waitpid(program, nullptr, 0));
  EXPECT_TRUE(test::WaitUntilEnded(starter, seconds(20)));
}

}  // namespace
}  // namespace platform
