/*
 * Checks that a ThreadChecker accepts only the thread it is bound to: its creator or, after a
 * detach, the first thread that asks.
 */
#include "base/threading/thread_checker.h"

#include <thread>

#include "gtest/gtest.h"

namespace base {
namespace {

bool CalledOnValidThreadElsewhere(const ThreadChecker& checker) {
  // Starts as true, so a false result must come from the call on the other thread.
  bool valid = true;
  std::thread([&] { valid = checker.CalledOnValidThread(); }).join();
  return valid;
}

TEST(ThreadCheckerTest, BelongsToTheThreadThatMadeIt) {
  ThreadChecker checker;
  EXPECT_TRUE(checker.CalledOnValidThread());
  EXPECT_FALSE(CalledOnValidThreadElsewhere(checker));
  EXPECT_TRUE(checker.CalledOnValidThread());
}

TEST(ThreadCheckerTest, ADetachedCheckerBelongsToTheNextThreadThatAsks) {
  ThreadChecker checker;
  checker.DetachFromThread();
  std::thread([&] {
    EXPECT_TRUE(checker.CalledOnValidThread());
    EXPECT_TRUE(checker.CalledOnValidThread());
  }).join();
  EXPECT_FALSE(checker.CalledOnValidThread());
}

}  // namespace
}  // namespace base
