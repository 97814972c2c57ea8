/*
 * Checks that a ThreadLocalSlot reads as NULL on a thread that has not set it, keeps a separate
 * pointer per thread and shares nothing with another slot.
 */
#include "base/threading/thread_local.h"

#include <thread>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(ThreadLocalSlotTest, EachThreadHasItsOwnValue) {
  ThreadLocalSlot slot;
  EXPECT_EQ(NULL, slot.Get());

  int main_value = 0;
  slot.Set(&main_value);

  int other_value = 0;
  // Both variables start with a value the test does not expect, so the checks pass only if the
  // other thread really stored what it read.
  void* seen_before_set = &main_value;
  void* seen_after_set = NULL;
  std::thread([&] {
    seen_before_set = slot.Get();
    slot.Set(&other_value);
    seen_after_set = slot.Get();
  }).join();

  EXPECT_EQ(NULL, seen_before_set);
  EXPECT_EQ(&other_value, seen_after_set);
  EXPECT_EQ(&main_value, slot.Get());

  slot.Set(NULL);
  EXPECT_EQ(NULL, slot.Get());
}

TEST(ThreadLocalSlotTest, SlotsAreIndependent) {
  ThreadLocalSlot first;
  ThreadLocalSlot second;
  int a = 0;
  int b = 0;
  first.Set(&a);
  second.Set(&b);
  EXPECT_EQ(&a, first.Get());
  EXPECT_EQ(&b, second.Get());
}

}  // namespace
}  // namespace base
