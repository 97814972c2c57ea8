// test::ShareWatchdog made with a thread's name, over a real hung share
// (test::HungShare): it lets the share go as soon as a thread of that name
// waits there, or once the test told of no progress for its spell, and says
// why; a thread held in the share then gets its answer.
#include <pthread.h>
#include <sys/stat.h>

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

}  // namespace
