#include "platform/named_event.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "gtest/gtest.h"
#include "platform/child_process.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "tests/support/engine_folders_environment.h"
#include "tests/support/sanitizer.h"
#include "tests/support/test_support.h"

namespace platform {
namespace {

testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new test::EngineFoldersEnvironment());

using Opened = NamedEvent::Opened;
using std::chrono::milliseconds;

// A child process that creates |name|, tells the parent over a pipe and
// waits to be killed.
pid_t StartHolder(const std::string& name) {
  int ready[2];
  if (pipe(ready) != 0)
    return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    NamedEvent event;
    const char state = event.CreateOrOpen(name) ? '1' : '0';
    ssize_t ignored = write(ready[1], &state, 1);
    (void)ignored;
    for (;;)
      pause();
  }
  close(ready[1]);
  char state = 0;
  const bool ok = read(ready[0], &state, 1) == 1 && state == '1';
  close(ready[0]);
  return ok ? pid : -1;
}

int RunSetNamedEvent(const std::string& name) {
  auto child = Start({SET_NAMED_EVENT, name}, "/");
  if (!child)
    return -1;
  Wait(*child, std::nullopt, {});
  return WEXITSTATUS(*child->exit_status());
}

TEST(NamedEventTest, ASecondOpenSaysTheEventAlreadyExisted) {
  NamedEvent first;
  EXPECT_EQ(Opened::kCreated, first.CreateOrOpen("reopened"));
  NamedEvent second;
  EXPECT_EQ(Opened::kAlreadyExisted, second.CreateOrOpen("reopened"));
  EXPECT_FALSE(second.IsSet());
  ASSERT_TRUE(first.Set());
  EXPECT_TRUE(second.IsSet());
  EXPECT_TRUE(second.IsSet()) << "manual reset: a test leaves it set";
}

TEST(NamedEventTest, AnEventHeldByAnotherProcessExistsUntilItsHolderIsKilled) {
  const pid_t holder = StartHolder("held");
  ASSERT_GT(holder, 0);
  {
    NamedEvent event;
    EXPECT_EQ(Opened::kAlreadyExisted, event.CreateOrOpen("held"));
  }
  kill(holder, SIGKILL);
  test::WaitForExit(holder);
  NamedEvent event;
  EXPECT_EQ(Opened::kCreated, event.CreateOrOpen("held"));
  EXPECT_FALSE(event.IsSet());
}

TEST(NamedEventTest, TheLastCloseRemovesTheEvent) {
  {
    NamedEvent event;
    ASSERT_TRUE(event.CreateOrOpen("closed"));
    ASSERT_TRUE(event.Set());
  }
  NamedEvent event;
  EXPECT_FALSE(event.OpenExisting("closed"));
  EXPECT_EQ(Opened::kCreated, event.CreateOrOpen("closed"));
  EXPECT_FALSE(event.IsSet());
}

TEST(NamedEventTest, ASetFromAnotherProcessWakesABlockedWaiter) {
  NamedEvent event;
  ASSERT_TRUE(event.CreateOrOpen("woken"));
  bool woken = false;
  std::thread waiter([&] { woken = event.Wait(); });
  EXPECT_EQ(0, RunSetNamedEvent("woken"));
  waiter.join();
  EXPECT_TRUE(woken);
}

TEST(NamedEventTest, WaitTimesOutOnAnUnsetEvent) {
  NamedEvent event;
  ASSERT_TRUE(event.CreateOrOpen("unset"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(event.Wait(milliseconds(50)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(50));
  EXPECT_FALSE(event.IsSet());
}

size_t OpenDescriptorCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

// A caller that tests the event with short waits (the updater's tick) keeps
// one watch: the waits open no descriptor each, a set made between two waits
// is seen by the next one, and the event reopened under another name is
// watched afresh.
TEST(NamedEventTest, RepeatedShortWaitsKeepOneWatchAndSeeALaterSet) {
  NamedEvent event;
  ASSERT_TRUE(event.CreateOrOpen("ticking"));
  EXPECT_FALSE(event.Wait(milliseconds(1)));
  const size_t descriptors = OpenDescriptorCount();
  for (int i = 0; i < 50; ++i)
    EXPECT_FALSE(event.Wait(milliseconds(1)));
  EXPECT_EQ(descriptors, OpenDescriptorCount());
  EXPECT_EQ(0, RunSetNamedEvent("ticking"));
  EXPECT_TRUE(event.Wait(milliseconds(1)));

  event.Close();
  ASSERT_TRUE(event.CreateOrOpen("ticking-again"));
  EXPECT_FALSE(event.Wait(milliseconds(1)));
  bool woken = false;
  std::thread waiter([&] { woken = event.Wait(); });
  EXPECT_EQ(0, RunSetNamedEvent("ticking-again"));
  waiter.join();
  EXPECT_TRUE(woken);
}

// No new descriptor for the process while it lives, as when the per-user
// limit of inotify instances is reached: the limit becomes the lowest free
// descriptor number (poll still takes that many).
class ScopedNoNewDescriptors {
 public:
  ScopedNoNewDescriptors() {
    getrlimit(RLIMIT_NOFILE, &old_);
    const int lowest_free = dup(0);
    close(lowest_free);
    struct rlimit none = old_;
    none.rlim_cur = static_cast<rlim_t>(lowest_free);
    setrlimit(RLIMIT_NOFILE, &none);
  }
  ~ScopedNoNewDescriptors() { setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  struct rlimit old_;
};

// Without inotify a wait tests the event once a second: it neither fails at
// once (a watcher would take that for a set) nor misses a set.
TEST(NamedEventTest, WithoutInotifyAWaitTestsTheEventEverySecond) {
  SKIP_UNDER_SANITIZER(
      "the sanitizers' own checks need descriptors; without any they report "
      "false errors");
  NamedEvent event;
  NamedEvent setter;
  ASSERT_TRUE(event.CreateOrOpen("no-inotify"));
  ASSERT_TRUE(setter.OpenExisting("no-inotify"));
  bool timed_out = false;
  std::chrono::steady_clock::duration waited{};
  bool woken = false;
  std::chrono::steady_clock::duration to_set{};
  {
    ScopedNoNewDescriptors limit;
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_LT(watch, 0);
    auto start = std::chrono::steady_clock::now();
    timed_out = !event.Wait(milliseconds(300));
    waited = std::chrono::steady_clock::now() - start;

    std::thread waiter([&] { woken = event.Wait(); });
    start = std::chrono::steady_clock::now();
    (void)setter.Set();
    waiter.join();
    to_set = std::chrono::steady_clock::now() - start;
  }
  EXPECT_TRUE(timed_out);
  EXPECT_GE(waited, milliseconds(300));
  EXPECT_TRUE(woken);
  EXPECT_LT(to_set, milliseconds(1500));
}

// Interrupt ends a wait on another thread without setting the event, which
// the other holders still see unset; later waits end at once.
TEST(NamedEventTest, InterruptEndsTheWaitAndLeavesTheEventUnset) {
  NamedEvent event;
  NamedEvent other;
  ASSERT_TRUE(event.CreateOrOpen("interrupted"));
  ASSERT_TRUE(other.OpenExisting("interrupted"));
  bool woken = true;
  std::thread waiter([&] { woken = event.Wait(); });
  event.Interrupt();
  waiter.join();
  EXPECT_FALSE(woken);
  EXPECT_FALSE(other.IsSet());
  EXPECT_FALSE(event.Wait());
  EXPECT_FALSE(other.Wait(milliseconds(50)));
}

// Every poll fails from now until the end of the scope.
class ScopedFailingPoll {
 public:
  ScopedFailingPoll() { NamedEvent::SetPollForTesting(&Fail); }
  ~ScopedFailingPoll() { NamedEvent::SetPollForTesting(nullptr); }
  static int calls() { return calls_; }

 private:
  static int Fail(struct pollfd*, nfds_t, int) {
    ++calls_;
    errno = ENOMEM;
    return -1;
  }
  static inline std::atomic<int> calls_{0};
};

// A failed poll does not end a wait as if the event were set or gone: the
// wait goes on testing the event once a second, sees a later set, times out
// as asked, and still ends at an Interrupt.
TEST(NamedEventTest, AfterAFailedPollAWaitTestsTheEventEverySecond) {
  ScopedFailingPoll failing;
  NamedEvent event;
  NamedEvent setter;
  ASSERT_TRUE(event.CreateOrOpen("poll-fails"));
  ASSERT_TRUE(setter.OpenExisting("poll-fails"));

  EXPECT_FALSE(event.Wait(milliseconds(300)));
  EXPECT_GT(ScopedFailingPoll::calls(), 0);

  bool woken = false;
  std::thread waiter([&] { woken = event.Wait(); });
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(setter.Set());
  waiter.join();
  EXPECT_TRUE(woken);
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1500));

  NamedEvent other;
  ASSERT_TRUE(other.CreateOrOpen("poll-fails-interrupted"));
  bool interrupted_woken = true;
  std::thread interrupted([&] { interrupted_woken = other.Wait(); });
  other.Interrupt();
  interrupted.join();
  EXPECT_FALSE(interrupted_woken);
}

TEST(NamedEventTest, SetNamedEventFailsWithoutAnEvent) {
  EXPECT_EQ(1, RunSetNamedEvent("nobody-holds-this"));
  NamedEvent event;
  EXPECT_EQ(Opened::kCreated, event.CreateOrOpen("nobody-holds-this"));
}

TEST(NamedEventTest, NamesThatAreNoPlainComponentAreRefused) {
  for (const char* name : {"", ".", "..", "a/b", "/abs"}) {
    SCOPED_TRACE(name);
    NamedEvent event;
    EXPECT_FALSE(event.CreateOrOpen(name));
    EXPECT_FALSE(event.is_open());
  }
}

// A process that holds a set event and a file lock starts a program that
// outlives it: neither reaches the program.
TEST(NamedEventTest, AProgramStartedDetachedInheritsNeitherEventNorLock) {
  test::ScopedTempFolder folder;
  const std::string lock_path = folder.Child("lock");
  const std::string log = folder.Child("log");
  test::ScopedEnvironment log_env("FAKE_PROGRAM_LOG", log);
  test::ScopedEnvironment sleep_env("FAKE_PROGRAM_SLEEP_MS", "forever");
  const pid_t holder = fork();
  if (holder == 0) {
    NamedEvent event;
    const int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const bool ok = event.CreateOrOpen("inherited") && event.Set() && lock >= 0 &&
                    TryLockFile(lock) && StartDetached({FAKE_PROGRAM}, "/");
    _exit(ok ? 0 : 1);
  }
  ASSERT_EQ(0, WEXITSTATUS(test::WaitForExit(holder)));
  // The program is up once its line is written.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (test::ReadFile(log).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(5));
  const std::string line = test::ReadFile(log);
  ASSERT_NE(std::string::npos, line.find("pid=")) << line;
  const pid_t program = atoi(line.c_str() + 4);

  NamedEvent event;
  EXPECT_EQ(Opened::kCreated, event.CreateOrOpen("inherited"));
  EXPECT_FALSE(event.IsSet());
  const int lock = open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_TRUE(TryLockFile(lock));
  close(lock);
  kill(program, SIGKILL);
}

}  // namespace
}  // namespace platform
