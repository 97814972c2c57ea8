// test::ShareWatchdog made with a thread's name, over a real hung share
// (test::HungShare): it lets the share go as soon as a thread of that name
// waits there, or once the test told of no progress for its spell, and says
// why; a thread held in the share then gets its answer. And a test process
// that ends while a thread of its own is held in its share is let go.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "tests/support/hung_share.h"
#include "tests/support/test_support.h"

namespace {

// Looks at |path| on a thread named |name|; returns once the look answered.
void LookOnThreadNamed(const std::string& name, const std::string& path) {
  std::thread looker([name, path] {
    pthread_setname_np(pthread_self(), name.c_str());
    struct stat st;
    (void)stat(path.c_str(), &st);
  });
  looker.join();
}

TEST(ShareWatchdogTest, LetsTheShareGoOnceTheNamedThreadWaitsThere) {
  test::ScopedTempFolder folder;
  test::HungShare share(folder.Child("backing"), folder.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  ASSERT_TRUE(share.Block());
  {
    // Far beyond what the test takes: only the named thread lets it fire.
    test::ShareWatchdog watchdog(&share, std::chrono::minutes(2), "held looker");
    LookOnThreadNamed("held looker", share.mount_point() + "/file");
    EXPECT_TRUE(watchdog.fired());
    EXPECT_NE(std::string::npos, watchdog.why().find("held looker")) << watchdog.why();
  }
  share.End();
}

TEST(ShareWatchdogTest, LetsOtherThreadsWaitUntilNothingMovedForItsSpell) {
  test::ScopedTempFolder folder;
  test::HungShare share(folder.Child("backing"), folder.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  ASSERT_TRUE(share.Block());
  {
    test::ShareWatchdog watchdog(&share, std::chrono::seconds(1), "not this one");
    std::thread writer(LookOnThreadNamed, "a writer", share.mount_point() + "/file");
    // The test moves on until the other thread waits in the share, then
    // stands still.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (share.held() < 1 && std::chrono::steady_clock::now() < until) {
      watchdog.Moved();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(share.held(), 1);
    writer.join();
    EXPECT_TRUE(watchdog.fired());
    EXPECT_NE(std::string::npos, watchdog.why().find("nothing moved")) << watchdog.why();
  }
  share.End();
}

// A test process (a child of this one) mounts its share, has a thread of
// its own held there and ends: the process cannot end while that thread
// waits, and it holds the writing end of the share's input. The share lets
// the thread go all the same, and the process ends.
TEST(HungShareTest, ATestThatEndsWhileHeldInItsShareIsLetGo) {
  test::ScopedTempFolder folder;
  {
    test::HungShare probe(folder.Child("probe-backing"), folder.Child("probe"));
    if (!probe.Mount())
      GTEST_SKIP() << probe.why();
  }
  int told[2];
  ASSERT_EQ(0, pipe2(told, O_CLOEXEC));
  const std::string mount_point = folder.Child("share");
  const pid_t tester = fork();
  ASSERT_GE(tester, 0);
  if (tester == 0) {
    close(told[0]);
    auto* share = new test::HungShare(folder.Child("backing"), mount_point);
    if (!share->Mount() || !share->Block())
      _exit(3);
    const pid_t server = share->pid();
    std::thread([mount_point] {
      struct stat st;
      (void)stat((mount_point + "/file").c_str(), &st);
    }).detach();
    if (!share->WaitForHeld(1))
      _exit(4);
    (void)!write(told[1], &server, sizeof(server));
    _exit(0);  // the held thread stays; the share is not ended
  }
  close(told[1]);
  pid_t server = -1;
  const bool held = read(told[0], &server, sizeof(server)) == sizeof(server);
  close(told[0]);
  int status = 0;
  bool ended = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!ended && std::chrono::steady_clock::now() < until) {
    ended = waitpid(tester, &status, WNOHANG) == tester;
    if (!ended)
      poll(nullptr, 0, 20);
  }
  if (!ended) {
    // The share's end aborts its connection: nothing of this test hangs.
    if (server > 0)
      kill(server, SIGKILL);
    waitpid(tester, &status, 0);
  }
  umount2(mount_point.c_str(), MNT_DETACH);
  ASSERT_TRUE(held) << "the test process's thread was not held in its share";
  EXPECT_TRUE(ended) << "the ended test process still waited in its share after a minute";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
