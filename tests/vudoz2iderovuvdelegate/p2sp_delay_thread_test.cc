#include "vudoz2iderovuvdelegate/p2sp_delay_thread.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace p2sp {
namespace {

using std::chrono::milliseconds;

// The keys of the entries that ran, in order.
class ran_keys {
 public:
  std::function<void()> recorder(int key) {
    return [this, key] {
      std::lock_guard<std::mutex> hold(mutex_);
      keys_.push_back(key);
      changed_.notify_all();
    };
  }
  std::vector<int> wait_for(size_t count) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_for(hold, std::chrono::seconds(10),
                      [&] { return keys_.size() >= count; });
    return keys_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> keys_;
};

// Whether the steps |post| makes came within |within| of each other: an entry
// is due its delay after its post, so on a busy machine a post that comes
// late is rightly due later. A test of the order asks again until its posts
// came together, a bounded number of times.
bool PostedWithin(milliseconds within, const std::function<void()>& post) {
  const auto begin = std::chrono::steady_clock::now();
  post();
  return std::chrono::steady_clock::now() - begin < within;
}
constexpr int kMostRounds = 50;

TEST(DelayThreadTest, RunsEntriesWhenDueInDueOrder) {
  // Posted within 100 ms: 2 is due by 100 ms, 3 between 150 and 250 ms, 1
  // from 300 ms.
  for (int round = 1;; ++round) {
    delay_thread delays;
    ran_keys ran;
    const bool together = PostedWithin(milliseconds(100), [&] {
      delays.post(1, milliseconds(300), ran.recorder(1));
      delays.post(2, milliseconds(0), ran.recorder(2));
      delays.post(3, milliseconds(150), ran.recorder(3));
    });
    const std::vector<int> keys = ran.wait_for(3);
    if (!together && round < kMostRounds)
      continue;
    ASSERT_TRUE(together) << "the posts never came within 100 ms";
    EXPECT_EQ((std::vector<int>{2, 3, 1}), keys);
    EXPECT_EQ(0u, delays.pending());
    break;
  }
}

TEST(DelayThreadTest, ACancelledEntryNeverRunsAndCostsNothing) {
  // Cancelled within 100 ms of its post, 1 was not yet due: had it stayed,
  // it would have run before 2.
  for (int round = 1;; ++round) {
    delay_thread delays;
    ran_keys ran;
    size_t pending = 0;
    const bool together = PostedWithin(milliseconds(100), [&] {
      delays.post(1, milliseconds(100), ran.recorder(1));
      delays.post(2, milliseconds(200), ran.recorder(2));
      delays.cancel(1);
      delays.cancel(7);  // never posted
      pending = delays.pending();
    });
    const std::vector<int> keys = ran.wait_for(1);
    if (!together && round < kMostRounds)
      continue;
    ASSERT_TRUE(together) << "the posts never came within 100 ms";
    EXPECT_EQ(1u, pending);
    EXPECT_EQ((std::vector<int>{2}), keys);
    // Posting a key again replaces its entry.
    delays.post(3, milliseconds(60000), ran.recorder(3));
    delays.post(3, milliseconds(0), ran.recorder(4));
    EXPECT_EQ((std::vector<int>{2, 4}), ran.wait_for(2));
    break;
  }
}

TEST(DelayThreadTest, StopDropsWhatWaitsAndLaterPosts) {
  delay_thread delays;
  ran_keys ran;
  delays.post(1, milliseconds(60000), ran.recorder(1));
  const auto start = std::chrono::steady_clock::now();
  delays.stop();
  // Far sooner than the entry's minute.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(0u, delays.pending());
  delays.post(2, milliseconds(0), ran.recorder(2));
  EXPECT_EQ(0u, delays.pending());
  delays.stop();  // twice is harmless
}

}  // namespace
}  // namespace p2sp
