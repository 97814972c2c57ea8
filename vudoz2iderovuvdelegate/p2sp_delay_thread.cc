/*
 * Keeps each waiting function in two maps, one ordered by due time and one by key, which change
 * together under the mutex. Posting, cancelling and stopping edit the maps; the single thread
 * sleeps until the earliest due time, then takes that entry out and runs it.
 */
#include "vudoz2iderovuvdelegate/p2sp_delay_thread.h"

#include "base/threading/platform_thread.h"

namespace p2sp {

delay_thread::delay_thread() {}

delay_thread::~delay_thread() {
  stop();
}

void delay_thread::post(uint64_t key,
                        std::chrono::milliseconds delay,
                        std::function<void()> function) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (stopped_)
    return;
  const clock::time_point when = clock::now() + delay;
  // A key posted again replaces its waiting entry, so the delay starts over.
  auto old = entries_.find(key);
  if (old != entries_.end())
    erase_locked(old);
  entries_.emplace(key, std::make_pair(when, std::move(function)));
  due_.emplace(when, key);
  if (!thread_.joinable())
    thread_ = std::thread(&delay_thread::run, this);
  changed_.notify_one();
}

void delay_thread::cancel(uint64_t key) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto entry = entries_.find(key);
  if (entry != entries_.end())
    erase_locked(entry);
}

void delay_thread::erase_locked(entry_map::iterator entry) {
  // Entries may share a due time, so the key picks the right one.
  auto range = due_.equal_range(entry->second.first);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == entry->first) {
      due_.erase(it);
      break;
    }
  }
  entries_.erase(entry);
}

void delay_thread::stop() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopped_ = true;
    due_.clear();
    entries_.clear();
    changed_.notify_one();
  }
  // Joined with the mutex released, since run() must take it again to see stopped_ and return.
  if (thread_.joinable())
    thread_.join();
}

size_t delay_thread::pending() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return entries_.size();
}

void delay_thread::run() {
  base::PlatformThread::SetName("p2sp delays");
  std::unique_lock<std::mutex> hold(mutex_);
  while (!stopped_) {
    if (due_.empty()) {
      changed_.wait(hold);
      continue;
    }
    const auto first = due_.begin();
    // A copy: the entry may go while the lock is let go during the wait.
    const clock::time_point when = first->first;
    if (when > clock::now()) {
      // Any wake, early or spurious, loops back to look at the earliest entry afresh.
      changed_.wait_until(hold, when);
      continue;
    }
    auto entry = entries_.find(first->second);
    std::function<void()> function = std::move(entry->second.second);
    entries_.erase(entry);
    due_.erase(first);
    // Unlocked so the function may itself post or cancel; a cancel from here on comes too late to
    // stop it.
    hold.unlock();
    function();
    hold.lock();
  }
}

}  // namespace p2sp
