/*
 * Tests byte counters that are found by a task key and a statistic id and that give a running
 * total and a current speed. An add puts a sample in the counter's window and raises its total;
 * the speed is the window's bytes over the time since its oldest sample. The window and the total
 * live apart, so a stale or reset window leaves the total standing unless the reset asks for it to
 * be cleared. Most tests run on a hand-set clock to get exact speeds, while the last two use a
 * Statistics object of their own, one of them under many threads.
 */
#include "engineStatistics.h"

#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/string_number_conversions.h"
#include "gtest/gtest.h"

namespace Engine {
namespace {

// The clock hook takes a plain function, which cannot carry state, so the current time has to be a
// global. It counts microseconds.
std::atomic<int64> g_now{0};

int64 FakeNow() {
  return g_now.load();
}

const int64 kSecond = 1000000;

// Runs each test on a clock it sets by hand, starting at 100 s.
class StatisticsTest : public testing::Test {
 protected:
  // Starting at 100 s leaves room for a test to step the clock back without going below zero. The
  // clock hook is static and shared by all counters, so the previous one is kept and put back in
  // TearDown for tests that don't use this fixture.
  void SetUp() override {
    g_now = 100 * kSecond;
    previous_clock_ = StatisticsCounter::SetClockForTesting(&FakeNow);
  }
  void TearDown() override { StatisticsCounter::SetClockForTesting(previous_clock_); }

  static void Advance(int64 microseconds) { g_now += microseconds; }

  Statistics statistics_;

 private:
  StatisticsCounter::ClockFunction previous_clock_ = nullptr;
};

TEST_F(StatisticsTest, SpeedOfOneSample) {
  // 1000 bytes over half a second give 2000 bytes per second.
  statistics_.add("7", STATID_HTTP_RECV, 1000);
  Advance(kSecond / 2);
  EXPECT_EQ(2000u, statistics_.getSpeed("7", STATID_HTTP_RECV));
  EXPECT_EQ(1000u, statistics_.getTotal("7", STATID_HTTP_RECV));

  // This puts the read 1 microsecond before the stale limit, where the speed is still 1000 / 5 =
  // 200. One microsecond more reaches the limit exactly, and that already counts as stale.
  Advance(StatisticsCounter::kStaleMicroseconds - kSecond / 2 - 1);
  EXPECT_EQ(200u, statistics_.getSpeed("7", STATID_HTTP_RECV));  // 1000 B over 5 s
  Advance(1);
  EXPECT_EQ(0u, statistics_.getSpeed("7", STATID_HTTP_RECV));  // stale
  EXPECT_EQ(1000u, statistics_.getTotal("7", STATID_HTTP_RECV));
}

TEST_F(StatisticsTest, AStaleWindowIsEmptied) {
  StatisticsCounter counter("0", 512);
  counter.add(1000);
  Advance(6 * kSecond);
  // The order matters: reading the speed is what finds the window stale, and the checks after it
  // see the emptied window. The total is not part of the window and stays.
  EXPECT_EQ(0u, counter.speed());
  EXPECT_EQ(0u, counter.sampleCount());
  EXPECT_EQ(0u, counter.windowSum());
  EXPECT_EQ(1000u, counter.getTotal());
}

// No time has passed, so dividing by the real span is impossible. With 1 ms as the least span,
// 32768 bytes read as 32768 * 1000 = 32768000 bytes per second.
TEST_F(StatisticsTest, SamplesOfOneInstantCountAsOneMillisecond) {
  statistics_.add("1", STATID_RECV, 32768);
  EXPECT_EQ(32768000u, statistics_.getSpeed("1", STATID_RECV));
}

TEST_F(StatisticsTest, SpeedOverManySamples) {
  // 10 samples of 100 bytes, 100 ms apart: 1000 bytes over 1 s since the first.
  for (int i = 0; i < 10; ++i) {
    statistics_.add("1", STATID_RECV, 100);
    Advance(kSecond / 10);
  }
  // The last Advance has no sample after it but still counts, since the span runs from the first
  // sample to the moment of reading.
  EXPECT_EQ(1000u, statistics_.getSpeed("1", STATID_RECV));
}

TEST_F(StatisticsTest, TheWindowKeepsTheNewestSamples) {
  StatisticsCounter counter("3", 512);
  uint64 all = 0;
  // One add more than the window of 512 holds. The sum of 1 to 513 is 131841, and without the
  // first byte the window keeps 131840. Only about half a second passes, so the sample leaves
  // because of the count and not because of its age.
  for (unsigned int bytes = 1; bytes <= 513; ++bytes) {
    counter.add(bytes);
    all += bytes;
    Advance(1000);
  }
  EXPECT_EQ(512u, counter.sampleCount());
  EXPECT_EQ(all - 1, counter.windowSum());  // the first sample, 1 byte, slid out
  EXPECT_EQ(all, counter.getTotal());

  // The ring keeps sliding correctly.
  for (unsigned int bytes = 514; bytes <= 1200; ++bytes)
    counter.add(bytes);
  // The 687 further adds are more than the 512 places of the ring, so all older samples have been
  // overwritten. What remains is 689 to 1200, with the sum 512 * 1889 / 2 = 483584.
  uint64 newest = 0;
  for (unsigned int bytes = 1200 - 511; bytes <= 1200; ++bytes)
    newest += bytes;
  EXPECT_EQ(newest, counter.windowSum());
}

// With false as the last argument, a reset keeps the total and only marks the window; the next add
// then empties it before storing its own sample. With true the total is cleared as well.
TEST_F(StatisticsTest, ResetStartsAFreshWindow) {
  statistics_.add("5", STATID_UPLOAD, 4000);
  statistics_.reset("5", STATID_UPLOAD, false);
  EXPECT_EQ(4000u, statistics_.getTotal("5", STATID_UPLOAD));
  // A pending reset leaves the speed alone until the next add.
  EXPECT_EQ(4000000u, statistics_.getSpeed("5", STATID_UPLOAD));

  Advance(kSecond);
  statistics_.add("5", STATID_UPLOAD, 10);
  Advance(kSecond / 10);
  // 10 bytes over 0.1 s are 100 bytes per second. Had the old sample stayed, the result would be
  // 4010 bytes over 1.1 s, about 3645.
  EXPECT_EQ(100u, statistics_.getSpeed("5", STATID_UPLOAD));  // only the new 10 bytes
  EXPECT_EQ(4010u, statistics_.getTotal("5", STATID_UPLOAD));

  statistics_.reset("5", STATID_UPLOAD, true);
  EXPECT_EQ(0u, statistics_.getTotal("5", STATID_UPLOAD));
  statistics_.reset("no such task", STATID_UPLOAD, true);  // ignored
}

// resetTask() reaches all counters of one key and leaves other keys alone. resetAll(false) works
// like a single pending reset: the next add starts a new window, so the speed is 1 byte over 1 s
// and not 11.
TEST_F(StatisticsTest, ResetAllAndResetTask) {
  statistics_.add("1", STATID_UPLOAD, 10);
  statistics_.add("2", STATID_UPLOAD, 20);
  statistics_.add("2", STATID_RECV, 30);
  statistics_.resetTask("2", true);
  EXPECT_EQ(10u, statistics_.getTotal("1", STATID_UPLOAD));
  EXPECT_EQ(0u, statistics_.getTotal("2", STATID_UPLOAD));
  EXPECT_EQ(0u, statistics_.getTotal("2", STATID_RECV));

  statistics_.resetAll(false);
  EXPECT_EQ(10u, statistics_.getTotal("1", STATID_UPLOAD));
  statistics_.add("1", STATID_UPLOAD, 1);
  Advance(kSecond);
  EXPECT_EQ(1u, statistics_.getSpeed("1", STATID_UPLOAD));
}

// Reading must not create anything: after the calls for a missing statistic and for the missing
// key "2", has() is still false and the key list still holds only "1".
TEST_F(StatisticsTest, MissingCounters) {
  statistics_.add("1", STATID_HTTP_RECV, 10);
  EXPECT_EQ(0u, statistics_.getTotal("1", STATID_P2P_RECV_TOTAL));
  EXPECT_EQ(0u, statistics_.getSpeed("1", STATID_P2P_RECV_TOTAL));
  EXPECT_EQ(0u, statistics_.getTotal("2", STATID_HTTP_RECV));
  EXPECT_FALSE(statistics_.has("1", STATID_P2P_RECV_TOTAL));
  EXPECT_TRUE(statistics_.has("1", STATID_HTTP_RECV));
  statistics_.remove("2", STATID_HTTP_RECV);  // nothing happens
  EXPECT_EQ(std::vector<std::string>{"1"}, statistics_.getKeys());
}

// Adding 0 bytes is a way to make a counter visible to has() while its total and speed stay 0.
TEST_F(StatisticsTest, AddingNothingMakesTheCounterOnly) {
  statistics_.add("1", STATID_HTTP_VERIFIED, 0);
  EXPECT_TRUE(statistics_.has("1", STATID_HTTP_VERIFIED));
  EXPECT_EQ(0u, statistics_.getTotal("1", STATID_HTTP_VERIFIED));
  EXPECT_EQ(0u, statistics_.getSpeed("1", STATID_HTTP_VERIFIED));
}

// Keys are ordered as text, not by value, so "10" and the 20-digit key come before "9".
TEST_F(StatisticsTest, KeysComeInByteOrderAndGoWithTheirLastCounter) {
  for (const char* key : {"9", "10", "0", "abc", "18446744073709551615"})
    statistics_.add(key, STATID_RECV, 1);
  EXPECT_EQ((std::vector<std::string>{"0", "10", "18446744073709551615", "9", "abc"}),
            statistics_.getKeys());

  // Key "10" now has two counters, so removing one keeps it in the list and removing the second
  // drops it.
  statistics_.add("10", STATID_UPLOAD, 1);
  statistics_.remove("10", STATID_RECV);
  EXPECT_EQ(5u, statistics_.getKeys().size());
  statistics_.remove("10", STATID_UPLOAD);
  EXPECT_EQ((std::vector<std::string>{"0", "18446744073709551615", "9", "abc"}),
            statistics_.getKeys());

  statistics_.removeTask("abc");
  statistics_.removeTask(9);
  EXPECT_EQ((std::vector<std::string>{"0", "18446744073709551615"}),
            statistics_.getKeys());
  statistics_.clear();
  EXPECT_TRUE(statistics_.getKeys().empty());
  EXPECT_EQ(0u, statistics_.getTotal(0, STATID_RECV));
}

// A number and its plain decimal text name the same counter, so 5 + 6 = 11 is found either way.
// "0123" and "+123" are compared as text and must not be folded into 123.
TEST_F(StatisticsTest, NumericAndTextKeysFindTheSameCounters) {
  statistics_.add(uint64(123), STATID_HTTP_RECV, 5);
  statistics_.add("123", STATID_HTTP_RECV, 6);
  EXPECT_EQ(11u, statistics_.getTotal("123", STATID_HTTP_RECV));
  EXPECT_EQ(11u, statistics_.getTotal(uint64(123), STATID_HTTP_RECV));

  // Texts that are not the plain decimal of a number are keys of their own.
  statistics_.add("0123", STATID_HTTP_RECV, 1);
  statistics_.add("+123", STATID_HTTP_RECV, 1);
  EXPECT_EQ(11u, statistics_.getTotal(uint64(123), STATID_HTTP_RECV));

  const uint64 kLargest = std::numeric_limits<uint64>::max();
  statistics_.add(kLargest, STATID_UPLOAD, 3);
  EXPECT_EQ(3u, statistics_.getTotal("18446744073709551615", STATID_UPLOAD));

  statistics_.reset(uint64(123), STATID_HTTP_RECV, true);
  EXPECT_EQ(0u, statistics_.getTotal("123", STATID_HTTP_RECV));
  statistics_.add(uint64(123), STATID_HTTP_RECV, 2);
  // 2 bytes at a single instant give 2 * 1000. The reset emptied the window too, otherwise the 11
  // earlier bytes would make it 13000.
  EXPECT_EQ(2000u, statistics_.getSpeed(uint64(123), STATID_HTTP_RECV));

  statistics_.remove(uint64(123), STATID_HTTP_RECV);
  EXPECT_FALSE(statistics_.has("123", STATID_HTTP_RECV));
  EXPECT_EQ((std::vector<std::string>{"+123", "0123", "18446744073709551615"}),
            statistics_.getKeys());
  // A key dropped through its text is gone for the number too.
  statistics_.add(uint64(77), STATID_RECV, 1);
  statistics_.removeTask("77");
  EXPECT_EQ(0u, statistics_.getTotal(uint64(77), STATID_RECV));
  // After the removal by text, the numeric add must start a new counter that the text lookup also
  // finds. A leftover link to the old one would show up as a total other than 4.
  statistics_.add(uint64(77), STATID_RECV, 4);
  EXPECT_EQ(4u, statistics_.getTotal("77", STATID_RECV));
}

// The second argument picks the kind of source. All three kinds go into the task's sums, 100 + 10
// + 1 = 111, and the same amounts are booked under key "0" with the STATID_ALL ids, which the task
// itself does not get.
TEST_F(StatisticsTest, ReceivedBytesByKind) {
  statistics_.addRecvBytes(42, 2, 100);  // HTTP
  statistics_.addRecvBytes(42, 4, 10);   // peers
  statistics_.addRecvBytes(42, 1, 1);    // another kind
  EXPECT_EQ(100u, statistics_.getTotal("42", STATID_HTTP_RECV));
  EXPECT_EQ(10u, statistics_.getTotal("42", STATID_P2P_RECV));
  EXPECT_EQ(111u, statistics_.getTotal("42", STATID_RECV));
  EXPECT_EQ(111u, statistics_.getTotal("42", STATID_RECV_TOTAL));
  EXPECT_EQ(100u, statistics_.getTotal("0", STATID_ALL_HTTP_RECV));
  EXPECT_EQ(10u, statistics_.getTotal("0", STATID_ALL_P2P_RECV));
  EXPECT_EQ(111u, statistics_.getTotal("0", STATID_ALL_RECV));
  EXPECT_FALSE(statistics_.has("42", STATID_ALL_RECV));
}

TEST_F(StatisticsTest, EnsureMakesACounterOnce) {
  EXPECT_TRUE(statistics_.ensure("1", STATID_RECV, 2));
  // The second call finds the counter already there and still returns true, so callers can use
  // ensure() without asking has() first.
  EXPECT_TRUE(statistics_.ensure("1", STATID_RECV, 2));
  for (int i = 0; i < 5; ++i)
    statistics_.add("1", STATID_RECV, 1);
  EXPECT_EQ(5u, statistics_.getTotal("1", STATID_RECV));
}

// The clock going back never gives a wrapped, huge speed.
TEST_F(StatisticsTest, ABackwardClockStepIsTakenAsNoTimeAtAll) {
  statistics_.add("1", STATID_RECV, 1000);
  Advance(-3 * kSecond);
  EXPECT_EQ(1000000u, statistics_.getSpeed("1", STATID_RECV));  // 1000 B in 1 ms

  // Samples out of order after the step.
  statistics_.add("1", STATID_RECV, 1000);
  Advance(kSecond);
  // The window now holds a sample from 100 s and one from 97 s, read at 98 s. Only bounds are
  // checked: the speed is not 0, and it is at most 2000 bytes over the least span of 1 ms, which
  // is 2000000.
  const unsigned int speed = statistics_.getSpeed("1", STATID_RECV);
  EXPECT_LE(speed, 2000000u);
  EXPECT_GT(speed, 0u);
}

// 8000000000 bytes within 1 ms would be 8000000000000 bytes per second, far beyond 32 bits, so the
// speed stops at the largest unsigned int. The total is 64 bits wide and stays exact.
TEST_F(StatisticsTest, SpeedsAboveTheRangeSaturate) {
  statistics_.add("1", STATID_RECV, 4000000000u);
  statistics_.add("1", STATID_RECV, 4000000000u);
  EXPECT_EQ(std::numeric_limits<unsigned int>::max(),
            statistics_.getSpeed("1", STATID_RECV));
  EXPECT_EQ(8000000000u, statistics_.getTotal("1", STATID_RECV));
}

// A start of 0 means that no session is running. Marking a running session again keeps its start,
// and only false clears it.
TEST_F(StatisticsTest, ASessionKeepsItsFirstStart) {
  EXPECT_EQ(0, statistics_.session_start());
  statistics_.markSessionStart(true);
  const int64 start = statistics_.session_start();
  EXPECT_NE(0, start);
  statistics_.markSessionStart(true);
  EXPECT_EQ(start, statistics_.session_start());
  statistics_.markSessionStart(false);
  EXPECT_EQ(0, statistics_.session_start());
}

// This cannot use the fixture, whose own Statistics member would already be the published instance
// when the first check runs.
TEST(StatisticsSingletonTest, TheInstanceIsPublishedWhileItLives) {
  EXPECT_EQ(nullptr, Statistics::getSingletonPtr());
  {
    Statistics statistics;
    EXPECT_EQ(&statistics, Statistics::getSingletonPtr());
    EXPECT_EQ(&statistics, Statistics::getSingleton());
  }
  EXPECT_EQ(nullptr, Statistics::getSingletonPtr());
}

TEST(StatisticsThreadsTest, ConcurrentUpdatesAreAllCounted) {
  Statistics statistics;
  const int kThreads = 8;
  const int kAdds = 20000;
  std::atomic<bool> readers_stop{false};
  // Reads, pending resets and the making and dropping of a key run alongside the writers. The
  // resets pass false and the dropped key is not one the writers use, so the final sums stay
  // predictable.
  std::thread reader([&] {
    while (!readers_stop.load()) {
      statistics.getSpeed(uint64(1), STATID_RECV);
      statistics.getKeys();
      statistics.resetAll(false);
      statistics.add("scratch", STATID_UPLOAD, 1);
      statistics.removeTask("scratch");
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&statistics, t] {
      for (int i = 0; i < kAdds; ++i) {
        // The thread number shifts the sequence, so the threads spread over tasks 1 to 3 and still
        // meet on the same counters again and again.
        const uint64 task = static_cast<uint64>(1 + (i + t) % 3);
        statistics.add(task, STATID_RECV, 3);
        statistics.add(uint64(0), STATID_ALL_RECV, 1);
        if (i % 100 == 0)
          statistics.add(base::Uint64ToString(task), STATID_RECV_TOTAL, 1);
      }
    });
  }
  for (std::thread& writer : writers)
    writer.join();
  // The reader is stopped only after the writers have ended, so it can disturb them for their
  // whole run.
  readers_stop.store(true);
  reader.join();

  uint64 per_task = 0, totals = 0;
  for (uint64 task = 1; task <= 3; ++task) {
    per_task += statistics.getTotal(task, STATID_RECV);
    totals += statistics.getTotal(task, STATID_RECV_TOTAL);
  }
  // 8 threads * 20000 adds * 3 bytes = 480000. The adds with text keys come to 8 * 200 = 1600 and
  // are read back here through numeric keys. The shared counter under "0" reaches 160000.
  EXPECT_EQ(uint64(kThreads) * kAdds * 3, per_task);
  EXPECT_EQ(uint64(kThreads) * (kAdds / 100), totals);
  EXPECT_EQ(uint64(kThreads) * kAdds, statistics.getTotal("0", STATID_ALL_RECV));
}

}  // namespace
}  // namespace Engine
