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

TEST(DelayThreadTest, RunsEntriesWhenDueInDueOrder) {
  delay_thread delays;
  ran_keys ran;
  delays.post(1, milliseconds(300), ran.recorder(1));
  delays.post(2, milliseconds(0), ran.recorder(2));
  delays.post(3, milliseconds(150), ran.recorder(3));
  EXPECT_EQ((std::vector<int>{2, 3, 1}), ran.wait_for(3));
  EXPECT_EQ(0u, delays.pending());
}

TEST(DelayThreadTest, ACancelledEntryNeverRunsAndCostsNothing) {
  delay_thread delays;
  ran_keys ran;
  delays.post(1, milliseconds(100), ran.recorder(1));
  delays.post(2, milliseconds(200), ran.recorder(2));
  delays.cancel(1);
  delays.cancel(7);  // never posted
  EXPECT_EQ(1u, delays.pending());
  EXPECT_EQ((std::vector<int>{2}), ran.wait_for(1));
  // Posting a key again replaces its entry.
  delays.post(3, milliseconds(60000), ran.recorder(3));
  delays.post(3, milliseconds(0), ran.recorder(4));
  EXPECT_EQ((std::vector<int>{2, 4}), ran.wait_for(2));
}

TEST(DelayThreadTest, StopDropsWhatWaitsAndLaterPosts) {
  delay_thread delays;
  ran_keys ran;
  delays.post(1, milliseconds(60000), ran.recorder(1));
  const auto start = std::chrono::steady_clock::now();
  delays.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(0u, delays.pending());
  delays.post(2, milliseconds(0), ran.recorder(2));
  EXPECT_EQ(0u, delays.pending());
  delays.stop();  // twice is harmless
}

}  // namespace
}  // namespace p2sp
