// Children are made by the process starter: a start returns at once while
// the process holds open files on a share that stopped answering (a child
// made from the process itself would close its copies, and wait on the
// share, before its exec), the child holds nothing of the process's, a
// starter that is gone is replaced by its spare (also while the share hangs)
// or, the spare gone too, by one made from the process, and a starter that
// cannot be replaced or could not be started makes every start fail with
// ELIBACC, at once, starting nothing.
#include "platform/process_starter.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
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

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using test::WaitUntilStarterServes;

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

// Whether /proc still has process |pid|, a zombie included.
bool InProc(pid_t pid) {
  return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0;
}

// Whether |condition| holds within |limit|, looked at every 2 ms.
bool WaitFor(const std::function<bool()>& condition, milliseconds limit = seconds(20)) {
  const auto deadline = steady_clock::now() + limit;
  while (!condition()) {
    if (steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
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

// The mask the line |name| ("SigBlk", "SigIgn") of process |pid|'s status
// gives, in hexadecimal; "" when there is none.
std::string StatusMask(pid_t pid, const std::string& name) {
  const std::string status = test::ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("\n" + name + ":\t");
  if (at == std::string::npos)
    return "";
  const size_t begin = at + name.size() + 3;
  return status.substr(begin, status.find('\n', begin) - begin);
}

// Starts list_descriptors in |folder| with |handed|, through the process's
// starter when it has one; once it listed its descriptors, |check| looks at
// it (its pid, its listing), then it is released and reaped. False with
// errno set when it was not started.
bool RunListing(const test::ScopedTempFolder& folder,
                const std::vector<HandedDescriptor>& handed,
                const std::function<void(pid_t, const std::string&)>& check) {
  static int runs = 0;
  const std::string run = std::to_string(++runs);
  std::string program = LIST_DESCRIPTORS_PROGRAM;
  std::string listing = folder.Child("listing " + run);
  std::string release = folder.Child("release " + run);
  char* argv[] = {&program[0], &listing[0], &release[0], nullptr};
  const pid_t child = SpawnChild(program, argv, handed, ChildStreams::kNull);
  if (child < 0)
    return false;
  check(child, WaitForFile(listing));
  EXPECT_TRUE(test::WriteFile(release, ""));
  EXPECT_EQ(child, waitpid(child, nullptr, 0));
  return true;
}

// Whatever the caller blocked or ignored, a child starts with no signal
// blocked and every signal's action the default, made by the starter and
// made without one; without one, glibc's spawn leaves its own two signals
// (32 and 33) ignored, which the program's children never meet.
TEST(ProcessStarterTest, AChildStartsWithNoSignalBlockedAndEveryActionTheDefault) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction pipe_before = {}, usr1_before = {};
  ASSERT_EQ(0, sigaction(SIGPIPE, &ignore, &pipe_before));
  ASSERT_EQ(0, sigaction(SIGUSR1, &ignore, &usr1_before));
  sigset_t blocked, mask_before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &blocked, &mask_before));
  for (const bool with_starter : {true, false}) {
    SCOPED_TRACE(with_starter ? "made by the starter" : "made without a starter");
    std::unique_ptr<test::ScopedProcessStarter> starter;
    if (with_starter) {
      starter = std::make_unique<test::ScopedProcessStarter>();
      ASSERT_TRUE(starter->ok()) << strerror(errno);
    }
    test::ScopedTempFolder folder;
    const uint64_t glibcs_own = with_starter ? 0 : uint64_t{3} << 31;
    EXPECT_TRUE(RunListing(folder, {}, [&](pid_t child, const std::string& listed) {
      EXPECT_FALSE(listed.empty());
      EXPECT_EQ("0000000000000000", StatusMask(child, "SigBlk"));
      const std::string ignored = StatusMask(child, "SigIgn");
      EXPECT_EQ(0u, std::stoull(ignored, nullptr, 16) & ~glibcs_own) << ignored;
    })) << strerror(errno);
  }
  pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
  sigaction(SIGPIPE, &pipe_before, nullptr);
  sigaction(SIGUSR1, &usr1_before, nullptr);
}

// Only pipes and sockets are handed to a child (the starter closes its own
// copies): a start handed anything else fails with EINVAL and starts
// nothing, made by the starter and made without one.
TEST(ProcessStarterTest, OnlyPipesAndSocketsAreHandedToAChild) {
  struct Kind {
    const char* name;
    std::function<int(const std::string& folder)> open;
    const char* listed;  // what the child's descriptor 3 is; null: refused
  };
  const Kind kKinds[] = {
      {"a pipe",
       [](const std::string&) {
         int fds[2];
         if (pipe2(fds, O_CLOEXEC) != 0)
           return -1;
         close(fds[0]);
         return fds[1];
       },
       "pipe:"},
      {"a socket",
       [](const std::string&) {
         int fds[2];
         if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
           return -1;
         close(fds[0]);
         return fds[1];
       },
       "socket:"},
      {"a file",
       [](const std::string& folder) {
         return open((folder + "/file").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
       },
       nullptr},
      {"a device",
       [](const std::string&) { return open("/dev/null", O_RDWR | O_CLOEXEC); }, nullptr},
  };
  for (const bool with_starter : {true, false}) {
    SCOPED_TRACE(with_starter ? "made by the starter" : "made without a starter");
    std::unique_ptr<test::ScopedProcessStarter> starter;
    if (with_starter) {
      starter = std::make_unique<test::ScopedProcessStarter>();
      ASSERT_TRUE(starter->ok()) << strerror(errno);
    }
    test::ScopedTempFolder folder;
    for (const Kind& kind : kKinds) {
      SCOPED_TRACE(kind.name);
      const int fd = kind.open(folder.path());
      ASSERT_LE(0, fd) << strerror(errno);
      errno = 0;
      const bool started =
          RunListing(folder, {{fd, 3}}, [&](pid_t child, const std::string& listed) {
            EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), ListedDescriptors(listed))
                << listed;
            EXPECT_EQ(0u, test::OpenDescriptors(child)[3].find(kind.listed ? kind.listed
                                                                           : "-"));
          });
      close(fd);
      EXPECT_EQ(kind.listed != nullptr, started);
      if (!kind.listed)
        EXPECT_EQ(EINVAL, errno);
    }
  }
}

// A starter that could not be started, or that is gone and cannot be
// replaced, starts nothing: every start fails at once with ELIBACC, and
// nothing is started instead.
TEST(ProcessStarterTest, WithoutItsStarterAStartFailsAtOnceWithELIBACC) {
  test::ScopedTempFolder folder;
  const std::string started = folder.Child("started");
  const std::string program = folder.Child("program");
  ASSERT_TRUE(test::WriteFile(program, "#!/bin/sh\ntouch '" + started + "'\n"));
  ASSERT_EQ(0, chmod(program.c_str(), 0755));
  const struct {
    const char* name;
    bool kill_it;
  } kStarters[] = {
      {"killed with its spare, and no look program to replace them", true},
      {"could not be started", false},
  };
  for (const auto& s : kStarters) {
    SCOPED_TRACE(s.name);
    std::unique_ptr<test::ScopedLookProgram> look;
    if (!s.kill_it)
      look = std::make_unique<test::ScopedLookProgram>(folder.Child("missing"));
    // Ends before the look program comes back, so that no starter is made
    // then.
    auto starter = std::make_unique<test::ScopedProcessStarter>();
    EXPECT_EQ(s.kill_it, starter->ok());
    if (s.kill_it) {
      const pid_t spare = ProcessStarterSparePid();
      ASSERT_GT(spare, 0);
      look = std::make_unique<test::ScopedLookProgram>(folder.Child("missing"));
      const pid_t killed[] = {ProcessStarterPid(), spare};
      for (const pid_t pid : killed)
        ASSERT_EQ(0, kill(pid, SIGKILL));
      // The process reaps them itself, and cannot replace them.
      for (const pid_t pid : killed)
        EXPECT_TRUE(WaitFor([&] { return !InProc(pid); })) << pid << " was not reaped";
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
    // Nothing was started instead: the process's only children, now and
    // then, are its own tries at a new starter, each gone at once (the look
    // program is missing).
    std::string children;
    EXPECT_TRUE(WaitFor([&] {
      children.clear();
      for (const pid_t child : test::ChildrenOf(getpid()))
        children += std::to_string(child) + " " + test::ProgramOf(child) + "; ";
      return children.empty();
    })) << children;
    starter.reset();
    look.reset();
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

// The spare of the process's starter, once it serves; -1 when there is
// none.
pid_t ServingSpare() {
  const pid_t spare = ProcessStarterSparePid();
  return spare > 0 && WaitUntilStarterServes(spare) ? spare : -1;
}

// Waits until the starter |pid|, killed, is a zombie; whether it is.
bool KilledAndEnded(pid_t pid) {
  return pid > 0 && kill(pid, SIGKILL) == 0 && test::WaitUntilEnded(pid, seconds(20));
}

// Whether the starter |pid| serves, holding only its socket and the
// standard descriptors, and runs the look program.
void ExpectServesHoldingOnlyItsSocket(pid_t pid) {
  ASSERT_GT(pid, 0);
  EXPECT_EQ(LookProgramPath(), test::ProgramOf(pid));
  ASSERT_TRUE(WaitUntilStarterServes(pid));
  // Between requests (one it serves holds the request's descriptors until
  // its child is made).
  const std::vector<int> kServing = {0, 1, 2, kStarterSocketDescriptor};
  std::vector<int> held;
  std::string socket;
  EXPECT_TRUE(WaitFor([&] {
    held.clear();
    for (const auto& [fd, what] : test::OpenDescriptors(pid)) {
      held.push_back(fd);
      if (fd == kStarterSocketDescriptor)
        socket = what;
    }
    return held == kServing;
  })) << testing::PrintToString(held);
  EXPECT_EQ(0u, socket.find("socket:")) << socket;
}

// What is killed with SIGKILL (as the kernel ends a process for want of
// memory) before a start.
struct KillCase {
  const char* name;
  bool starter;
  bool spare;
};
const KillCase kKills[] = {
    {"the starter: its spare takes its place", true, false},
    {"the starter and its spare: a new one is made", true, true},
    {"the spare: a new one is made", false, true},
};

// The starter, its spare or both killed, also again and again, each time
// before a start: the start is made, through a starter that holds only its
// socket and standard descriptors (the spare in the killed one's place when
// it is there), what was killed is reaped, no zombie left, and there is a
// new spare.
TEST(ProcessStarterTest, AKilledStarterIsReplacedAndReapedAndTheStartIsMade) {
  test::ScopedProcessStarter starter;
  ASSERT_TRUE(starter.ok());
  test::ScopedTempFolder folder;
  // What the process inherited without close-on-exec from whatever started
  // it: a starter made from the process does not keep it.
  int inherited[2];
  ASSERT_EQ(0, pipe(inherited));
  for (int round = 0; round < 2; ++round) {
    for (const KillCase& k : kKills) {
      for (const StartCase& c : kStarts) {
        SCOPED_TRACE(std::string(k.name) + ", " + c.name);
        const pid_t first = ProcessStarterPid();
        const pid_t spare = ServingSpare();
        ASSERT_GT(spare, 0);
        std::vector<pid_t> killed;
        if (k.starter)
          killed.push_back(first);
        if (k.spare)
          killed.push_back(spare);
        // The start comes as the process notices what was killed, or later.
        for (const pid_t pid : killed)
          ASSERT_TRUE(KilledAndEnded(pid));
        const std::string name = std::to_string(round) + " " + k.name + " " + c.name;
        const std::string listing = folder.Child("listing " + name);
        const std::string release = folder.Child("release " + name);
        errno = 0;
        EXPECT_TRUE(c.start({LIST_DESCRIPTORS_PROGRAM, listing, release}))
            << strerror(errno);
        const std::string listed = WaitForFile(listing);
        EXPECT_EQ((std::vector<int>{0, 1, 2}), ListedDescriptors(listed)) << listed;
        ASSERT_TRUE(test::WriteFile(release, ""));
        for (const pid_t pid : killed)
          EXPECT_FALSE(InProc(pid)) << pid << " was not reaped";
        const pid_t now = ProcessStarterPid();
        if (!k.starter)
          EXPECT_EQ(first, now);
        else if (!k.spare)
          EXPECT_EQ(spare, now);
        else
          EXPECT_TRUE(now != first && now != spare);
        ExpectServesHoldingOnlyItsSocket(now);
        const pid_t next_spare = ServingSpare();
        EXPECT_TRUE(next_spare > 0 && next_spare != spare && next_spare != now);
        ExpectServesHoldingOnlyItsSocket(next_spare);
      }
    }
  }
  close(inherited[0]);
  close(inherited[1]);
  const auto deadline = steady_clock::now() + seconds(20);
  while (ReapLeftoverChildren() > 0 && steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(2));
}

// The starter, its spare or both killed (as the kernel ends processes for
// want of memory), again and again, while the process makes no start of
// its own: the process notices it by itself, reaps what was killed and puts
// a new starter (the spare, or one made from the process when the spare is
// gone too) and a new spare in place, under the same descriptor numbers.
// The other copies of this code in the process (the engine library's, the
// crash handler), which replace nothing, then start their children through
// them, holding only standard input, output and error.
TEST(ProcessStarterTest, AKilledStarterIsReplacedWithoutAStartAndTheOtherCopiesReachIt) {
  test::ScopedProcessStarter starter;
  ASSERT_TRUE(starter.ok());
  test::ScopedTempFolder folder;
  const int socket = ProcessStarterSocket();
  ASSERT_LE(0, socket);
  EXPECT_EQ(socket, LiveProcessStarterSocket());
  std::vector<char> buffer(kStarterRequestLimit);
  // As the crash handler and the engine library's copy start a child.
  auto start = [&](const std::string& name) {
    std::string program = LIST_DESCRIPTORS_PROGRAM;
    std::string listing = folder.Child("listing " + name);
    std::string release = folder.Child("release " + name);
    char* argv[] = {&program[0], &listing[0], &release[0], nullptr};
    const pid_t pid = SpawnThroughStarter(LiveProcessStarterSocket(), program.c_str(),
                                          argv, environ, nullptr, 0, ChildStreams::kNull,
                                          buffer.data(), buffer.size());
    if (pid > 0) {
      const std::string listed = WaitForFile(listing);
      EXPECT_EQ((std::vector<int>{0, 1, 2}), ListedDescriptors(listed)) << listed;
      EXPECT_TRUE(test::WriteFile(release, ""));
      EXPECT_EQ(pid, waitpid(pid, nullptr, 0));
    }
    return pid;
  };
  for (int round = 0; round < 2; ++round) {
    for (const KillCase& k : kKills) {
      SCOPED_TRACE(std::to_string(round) + " " + k.name);
      const pid_t first = ProcessStarterPid();
      ASSERT_TRUE(WaitUntilStarterServes(first));
      const pid_t spare = ServingSpare();
      ASSERT_GT(spare, 0);
      std::vector<pid_t> killed;
      if (k.starter)
        killed.push_back(first);
      if (k.spare)
        killed.push_back(spare);
      ASSERT_TRUE(test::KillStartersTogether(killed));
      for (const pid_t pid : killed)
        EXPECT_TRUE(WaitFor([&] { return !InProc(pid); })) << pid << " was not reaped";
      pid_t now = -1;
      EXPECT_TRUE(WaitFor([&] {
        now = ProcessStarterPid();
        return now > 0 && std::find(killed.begin(), killed.end(), now) == killed.end();
      }));
      if (!k.starter)
        EXPECT_EQ(first, now);
      else if (!k.spare)
        EXPECT_EQ(spare, now);
      else
        EXPECT_TRUE(now != first && now != spare);
      EXPECT_EQ(socket, ProcessStarterSocket());
      EXPECT_EQ(socket, LiveProcessStarterSocket());
      EXPECT_LT(0, start(std::to_string(round) + " " + k.name)) << strerror(errno);
      const pid_t next_spare = ServingSpare();
      EXPECT_TRUE(next_spare > 0 && next_spare != spare && next_spare != now);
      ExpectServesHoldingOnlyItsSocket(now);
      ExpectServesHoldingOnlyItsSocket(next_spare);
    }
  }
  // Nothing but the starter and its spare is left.
  EXPECT_EQ(2u, test::ChildrenOf(getpid()).size())
      << testing::PrintToString(test::ChildrenOf(getpid()));
}

// What is killed (SIGKILL) while a start waits for the starter's answer,
// the starter held up with the request queued (or about to be), and whether
// a new starter can be made then.
struct WaitingKillCase {
  const char* name;
  bool spare;        // the spare killed with the starter
  bool replaceable;  // the look program is there to make a new starter
};
const WaitingKillCase kWaitingKills[] = {
    {"the starter: its spare makes the start", false, true},
    {"the starter and its spare: a new starter makes the start", true, true},
    {"the starter and its spare, none can be made: the start fails at once", true, false},
};

// A starter killed while a start waits for its answer: the start is made
// once, by the starter that takes its place, or, when none can be made,
// fails at once with ELIBACC and is never made; what was killed is reaped.
TEST(ProcessStarterTest,
     AStarterKilledWhileAStartWaitsIsReplacedAndTheStartMadeOnceOrFailsAtOnce) {
  test::ScopedTempFolder folder;
  // Each run of the started program adds a line here.
  const std::string runs = folder.Child("runs");
  int round = 0;
  std::unique_ptr<test::ScopedProcessStarter> starter;
  for (const WaitingKillCase& k : kWaitingKills) {
    for (const StartCase& c : kStarts) {
      SCOPED_TRACE(std::string(k.name) + ", " + c.name);
      const std::string name = std::to_string(round++);
      const std::string listing = folder.Child("listing " + name);
      const std::string release = folder.Child("release " + name);
      const std::string program = folder.Child("program " + name);
      ASSERT_TRUE(test::WriteFile(program, "#!/bin/sh\necho run >> '" + runs +
                                               "'\nexec '" + LIST_DESCRIPTORS_PROGRAM +
                                               "' '" + listing + "' '" + release +
                                               "'\n"));
      ASSERT_EQ(0, chmod(program.c_str(), 0755));
      std::unique_ptr<test::ScopedLookProgram> look;
      // A starter that can be replaced is killed again and again (the one in
      // its place, as it makes its own spare, the next time); one that
      // cannot ends before the look program comes back, so that no starter
      // is made then.
      if (!starter || !k.replaceable)
        starter = std::make_unique<test::ScopedProcessStarter>();
      ASSERT_TRUE(starter->ok());
      const pid_t held = ProcessStarterPid();
      ASSERT_TRUE(WaitUntilStarterServes(held));
      std::vector<pid_t> killed = {held};
      if (k.spare) {
        killed.push_back(ProcessStarterSparePid());
        ASSERT_GT(killed.back(), 0);
      }
      for (const pid_t pid : killed)
        ASSERT_EQ(0, kill(pid, SIGSTOP));
      auto started = std::async(std::launch::async, [&] {
        errno = 0;
        const bool made = c.start({program});
        return std::make_pair(made, errno);
      });
      EXPECT_EQ(std::future_status::timeout, started.wait_for(milliseconds(20)));
      if (!k.replaceable)
        look = std::make_unique<test::ScopedLookProgram>(folder.Child("missing"));
      const steady_clock::time_point killing = steady_clock::now();
      for (const pid_t pid : killed)
        ASSERT_EQ(0, kill(pid, SIGKILL));
      ASSERT_EQ(std::future_status::ready, started.wait_for(seconds(40)));
      const auto [made, error] = started.get();
      for (const pid_t pid : killed)
        EXPECT_TRUE(WaitFor([&] { return !InProc(pid); })) << pid << " was not reaped";
      if (k.replaceable) {
        EXPECT_TRUE(made) << strerror(error);
        EXPECT_NE("", WaitForFile(listing));
        ASSERT_TRUE(test::WriteFile(release, ""));
        const pid_t now = ProcessStarterPid();
        EXPECT_TRUE(now > 0 &&
                    std::find(killed.begin(), killed.end(), now) == killed.end())
            << now;
      } else {
        EXPECT_FALSE(made);
        EXPECT_EQ(ELIBACC, error);
        // Not at the end of the answer's limit.
        EXPECT_LT(steady_clock::now() - killing, milliseconds(kStarterAnswerLimitMs / 2));
      }
      if (!k.replaceable)
        starter.reset();
      look.reset();
    }
    starter.reset();
  }
  const auto deadline = steady_clock::now() + seconds(20);
  while (ReapLeftoverChildren() > 0 && steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(2));
  // Each start made ran its program once; none that failed ran it.
  size_t made = 0;
  for (const WaitingKillCase& k : kWaitingKills)
    made += k.replaceable ? std::size(kStarts) : 0;
  const std::string ran = test::ReadFile(runs);
  EXPECT_EQ(made, static_cast<size_t>(std::count(ran.begin(), ran.end(), '\n'))) << ran;
}

// The answer limit for one test.
class ScopedAnswerLimit {
 public:
  explicit ScopedAnswerLimit(milliseconds limit) {
    SetStarterAnswerLimitMs(static_cast<int>(limit.count()));
  }
  ~ScopedAnswerLimit() { SetStarterAnswerLimitMs(0); }
};

// A start whose caller stopped waiting (its starter was held up) is never
// made, also once the starter goes on: the caller heard that it failed.
TEST(ProcessStarterTest, AStartWhoseCallerGaveUpIsNeverMade) {
  test::ScopedProcessStarter starter;
  ASSERT_TRUE(starter.ok());
  const pid_t starter_pid = ProcessStarterPid();
  ASSERT_TRUE(WaitUntilStarterServes(starter_pid));
  test::ScopedTempFolder folder;
  const std::string started = folder.Child("started");
  const std::string program = folder.Child("program");
  ASSERT_TRUE(test::WriteFile(program, "#!/bin/sh\ntouch '" + started + "'\n"));
  ASSERT_EQ(0, chmod(program.c_str(), 0755));
  {
    ScopedAnswerLimit limit(milliseconds(1500));
    ASSERT_EQ(0, kill(starter_pid, SIGSTOP));
    for (const StartCase& c : kStarts) {
      SCOPED_TRACE(c.name);
      errno = 0;
      EXPECT_FALSE(c.start({program}));
      EXPECT_EQ(ELIBACC, errno);
    }
  }
  ASSERT_EQ(0, kill(starter_pid, SIGCONT));
  // The starter goes on; once it made this start, it has taken the earlier
  // ones from its queue.
  const std::string listing = folder.Child("listing");
  const std::string release = folder.Child("release");
  EXPECT_TRUE(kStarts[2].start({LIST_DESCRIPTORS_PROGRAM, listing, release}));
  EXPECT_NE("", WaitForFile(listing));
  ASSERT_TRUE(test::WriteFile(release, ""));
  EXPECT_EQ(starter_pid, ProcessStarterPid());
  EXPECT_NE(0, access(started.c_str(), F_OK)) << "a start made after its caller gave up";
  // Nothing but the starter, its spare and the last start's child (reaped
  // later) was made.
  EXPECT_LE(test::ChildrenOf(getpid()).size(), 3u);
  const auto deadline = steady_clock::now() + seconds(20);
  while (ReapLeftoverChildren() > 0 && steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(2));
}

// The starter killed while the process holds a download's file on a share
// that does not answer, again and again: its spare, made by the starter and
// holding nothing of the process's, takes its place, and each start is made
// in its usual time, nothing waiting on the share; each new starter makes
// the next spare.
TEST(ProcessStarterTest, AKilledStarterIsReplacedByItsSpareWhileAFileIsOpenOnAHungShare) {
  test::ScopedProcessStarter starter;
  ASSERT_TRUE(starter.ok());
  test::ScopedTempFolder folder;
  test::HungShare share(folder.Child("backing"), folder.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  const int partial = open((share.mount_point() + "/game.zip.part").c_str(),
                           O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_LE(0, partial);
  ASSERT_EQ(5, write(partial, "bytes", 5));
  // The usual time of each kind of start, the share answering (a detached
  // start runs the look program before the program).
  std::vector<steady_clock::duration> usual_of;
  for (const StartCase& c : kStarts) {
    const std::string listing = folder.Child(std::string("listing reference ") + c.name);
    const std::string release = folder.Child(std::string("release reference ") + c.name);
    const steady_clock::time_point asked = steady_clock::now();
    ASSERT_TRUE(c.start({LIST_DESCRIPTORS_PROGRAM, listing, release}));
    ASSERT_NE("", WaitForFile(listing));
    usual_of.push_back(steady_clock::now() - asked);
    ASSERT_TRUE(test::WriteFile(release, ""));
  }
  ASSERT_TRUE(share.Block());
  {
    test::ShareWatchdog watchdog(&share, seconds(60));
    for (int round = 0; round < 2; ++round) {
      for (const StartCase& c : kStarts) {
        SCOPED_TRACE(std::to_string(round) + " " + c.name);
        const auto usual = usual_of[&c - kStarts];
        const pid_t spare = ServingSpare();
        ASSERT_GT(spare, 0);
        const pid_t killed = ProcessStarterPid();
        ASSERT_TRUE(KilledAndEnded(killed));
        const std::string name = std::to_string(round) + " " + c.name;
        const std::string listing = folder.Child("listing " + name);
        const std::string release = folder.Child("release " + name);
        const steady_clock::time_point asked = steady_clock::now();
        auto started = std::async(std::launch::async, [&] {
          return c.start({LIST_DESCRIPTORS_PROGRAM, listing, release});
        });
        ASSERT_EQ(std::future_status::ready, started.wait_for(seconds(40)));
        EXPECT_TRUE(started.get()) << strerror(errno);
        const std::string listed = WaitForFile(listing);
        EXPECT_LT(steady_clock::now() - asked, usual * 2 + seconds(2))
            << "the usual start took "
            << std::chrono::duration_cast<milliseconds>(usual).count() << " ms";
        EXPECT_EQ((std::vector<int>{0, 1, 2}), ListedDescriptors(listed)) << listed;
        EXPECT_EQ(std::string::npos, listed.find(share.mount_point())) << listed;
        ASSERT_TRUE(test::WriteFile(release, ""));
        EXPECT_FALSE(InProc(killed)) << "the old starter was not reaped";
        EXPECT_EQ(spare, ProcessStarterPid());
        ExpectServesHoldingOnlyItsSocket(spare);
        EXPECT_EQ(0, share.held()) << "a start waited on the share";
      }
    }
    EXPECT_FALSE(watchdog.fired());
  }
  ASSERT_TRUE(share.Release());
  close(partial);
  const auto deadline = steady_clock::now() + seconds(20);
  while (ReapLeftoverChildren() > 0 && steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(2));
}

// The starter and its spare killed together while the process holds a
// download's file on a share that does not answer: the new starter, made
// from the process (as soon as it noticed, or at the start), waits in its
// exec on the share (its copy of the file is closed there), the start
// returns after its wait, failed, and is never made once the share answers;
// the next start is made.
TEST(ProcessStarterTest,
     WithItsSpareKilledTooAReplacementWhileAFileIsOpenOnAHungShareHoldsNoStart) {
  test::ScopedProcessStarter starter;
  ASSERT_TRUE(starter.ok());
  test::ScopedTempFolder folder;
  test::HungShare share(folder.Child("backing"), folder.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  const int partial = open((share.mount_point() + "/game.zip.part").c_str(),
                           O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_LE(0, partial);
  ASSERT_EQ(5, write(partial, "bytes", 5));
  const std::string started = folder.Child("started");
  const std::string program = folder.Child("program");
  ASSERT_TRUE(test::WriteFile(program, "#!/bin/sh\ntouch '" + started + "'\n"));
  ASSERT_EQ(0, chmod(program.c_str(), 0755));
  const pid_t spare = ProcessStarterSparePid();
  ASSERT_GT(spare, 0);
  // Killed once the share stopped answering: the process replaces them at
  // once, by itself or at the start.
  ASSERT_TRUE(share.Block());
  pid_t replaced = -1;
  {
    test::ShareWatchdog watchdog(&share, seconds(60));
    ScopedAnswerLimit limit(milliseconds(3000));
    const pid_t killed = ProcessStarterPid();
    ASSERT_TRUE(test::KillStartersTogether({killed, spare}));
    const steady_clock::time_point asked = steady_clock::now();
    auto start =
        std::async(std::launch::async, [&] { return kStarts[2].start({program}); });
    ASSERT_EQ(std::future_status::ready, start.wait_for(seconds(40)));
    EXPECT_FALSE(start.get());
    EXPECT_LT(steady_clock::now() - asked, seconds(20));
    EXPECT_FALSE(InProc(killed));
    EXPECT_FALSE(InProc(spare));
    replaced = ProcessStarterPid();
    ASSERT_GT(replaced, 0);
    EXPECT_NE(killed, replaced);
    EXPECT_NE(spare, replaced);
    EXPECT_TRUE(share.WaitForHeld(1))
        << "the new starter's exec did not wait on the share";
    EXPECT_FALSE(watchdog.fired());
  }
  ASSERT_TRUE(share.Release());
  ASSERT_TRUE(WaitUntilStarterServes(replaced));
  const std::string listing = folder.Child("listing");
  const std::string release = folder.Child("release");
  EXPECT_TRUE(kStarts[2].start({LIST_DESCRIPTORS_PROGRAM, listing, release}));
  const std::string listed = WaitForFile(listing);
  EXPECT_EQ((std::vector<int>{0, 1, 2}), ListedDescriptors(listed)) << listed;
  ASSERT_TRUE(test::WriteFile(release, ""));
  EXPECT_EQ(replaced, ProcessStarterPid());
  EXPECT_NE(0, access(started.c_str(), F_OK)) << "a start made after its caller gave up";
  close(partial);
  const auto deadline = steady_clock::now() + seconds(20);
  while (ReapLeftoverChildren() > 0 && steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(2));
}

// The program ends (SIGKILL) while it replaces its starter (and now and then
// its spare with it) again and again: every starter and spare it made ends,
// none is left behind.
TEST(ProcessStarterTest, AQuitWhileTheStarterIsReplacedLeavesNoStarter) {
  // A process of the test's own adopts what the program leaves.
  const pid_t reaper = fork();
  ASSERT_LE(0, reaper);
  if (reaper == 0) {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
      _exit(2);
    int made[2];
    if (pipe2(made, O_CLOEXEC) != 0)
      _exit(2);
    const pid_t program = fork();
    if (program < 0)
      _exit(2);
    if (program == 0) {
      if (!StartProcessStarter())
        _exit(3);
      std::string truth = "/bin/true";
      char* argv[] = {&truth[0], nullptr};
      for (int round = 0;; ++round) {
        // The starter, and every third time its spare with it.
        const pid_t spare = round % 3 == 2 ? ProcessStarterSparePid() : -1;
        for (const pid_t pid : {ProcessStarterPid(), spare}) {
          if (pid > 0)
            kill(pid, SIGKILL);
        }
        const pid_t child = SpawnChild(truth, argv, {}, ChildStreams::kNull);
        if (child > 0)
          waitpid(child, nullptr, 0);
        const char made_one = 'm';
        if (write(made[1], &made_one, 1) != 1)
          _exit(4);
      }
    }
    close(made[1]);
    char byte;
    for (int i = 0; i < 20; ++i) {
      if (read(made[0], &byte, 1) != 1)
        _exit(5);
    }
    kill(program, SIGKILL);
    // Every process left (the program, the starters it made) ends and is
    // reaped here.
    const auto deadline = steady_clock::now() + seconds(20);
    for (;;) {
      const pid_t ended = waitpid(-1, nullptr, WNOHANG);
      if (ended < 0)
        _exit(errno == ECHILD ? 0 : 6);
      if (ended == 0) {
        if (steady_clock::now() > deadline)
          _exit(7);
        std::this_thread::sleep_for(milliseconds(2));
      }
    }
  }
  int status = -1;
  ASSERT_EQ(reaper, waitpid(reaper, &status, 0));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
}  // namespace platform
