/*
 * Tests a recursive lock: its owner may take it again and must release it as often, while other
 * threads are kept out until the last release. To learn whether others can get the lock, a test
 * tries it from a second thread, because Try on the owning thread succeeds anyway. Further tests
 * cover AutoLock, exclusion under contention, and AssertAcquired with debug checks on and off.
 */
#include "base/synchronization/lock.h"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/debug_checks.h"

namespace base {
namespace {

TEST(LockTest, OwnerMayAcquireAgainAndMustReleaseAsOften) {
  Lock lock;
  lock.Acquire();
  lock.Acquire();
  EXPECT_TRUE(lock.Try());
  lock.Release();
  lock.Release();

  // Still held once: another thread cannot take it.
  bool taken_elsewhere = true;
  // join() comes before the result is read, so the other thread's write is visible; the initial
  // true means that a false can only come from Try.
  std::thread([&] { taken_elsewhere = lock.Try(); }).join();
  EXPECT_FALSE(taken_elsewhere);

  lock.Release();
  std::thread([&] {
    taken_elsewhere = lock.Try();
    if (taken_elsewhere)
      lock.Release();
  }).join();
  EXPECT_TRUE(taken_elsewhere);
}

TEST(LockTest, NestedAutoLocksOnOneThread) {
  Lock lock;
  {
    AutoLock outer(lock);
    AutoLock inner(lock);
    lock.AssertAcquired();
  }
  EXPECT_TRUE(lock.Try());
  lock.Release();
}

TEST(LockTest, AutoLockReleasesWhenAnExceptionPasses) {
  Lock lock;
  try {
    AutoLock auto_lock(lock);
    throw std::runtime_error("unwind");
  } catch (const std::runtime_error&) {
  }

  bool taken_elsewhere = false;
  std::thread([&] {
    taken_elsewhere = lock.Try();
    if (taken_elsewhere)
      lock.Release();
  }).join();
  EXPECT_TRUE(taken_elsewhere);
}

TEST(LockTest, ExcludesOtherThreads) {
  const int kThreads = 4;
  const int kIterations = 20000;
  Lock lock;
  int counter = 0;
  std::atomic<int> inside(0);
  std::atomic<bool> overlapped(false);

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIterations; ++i) {
        AutoLock auto_lock(lock);
        // A nonzero previous value means that another thread was inside the locked section.
        if (inside.fetch_add(1) != 0)
          overlapped = true;
        // counter is a plain int guarded by the lock alone; a lost update would leave it below 4 *
        // 20000 = 80000.
        ++counter;
        inside.fetch_sub(1);
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();

  EXPECT_FALSE(overlapped);
  EXPECT_EQ(kThreads * kIterations, counter);
}

TEST(LockTest, AssertAcquiredReportsACallerThatDoesNotHoldTheLock) {
  Lock lock;
  test::ScopedDebugChecks checks;
  lock.AssertAcquired();  // free
  {
    AutoLock outer(lock);
    {
      AutoLock inner(lock);
      lock.AssertAcquired();
    }
    lock.AssertAcquired();                               // still held once
    std::thread([&] { lock.AssertAcquired(); }).join();  // held by another
  }
  lock.AssertAcquired();  // released as often as taken
  ASSERT_TRUE(lock.Try());
  lock.AssertAcquired();
  lock.Release();
  const std::vector<std::string> failures = checks.Failures();
  // The three failures are the free lock, the call from another thread while this one holds it,
  // and the call after the outer AutoLock ended.
  EXPECT_EQ(3u, failures.size());
  for (const std::string& failure : failures)
    EXPECT_EQ(0u, failure.find("Check failed: pthread_equal(")) << failure;
}

TEST(LockTest, AssertAcquiredChecksNothingWithDebugChecksOff) {
  Lock lock;
  lock.AssertAcquired();
}

}  // namespace
}  // namespace base
