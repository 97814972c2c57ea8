// p2sp::delay_thread: one thread that runs functions after their delays, for
// every delayed post of the root (a stop's time-out, ...). The functions
// should be short: they only hand work on (the root's post to its worker).
//
// Any thread may post and cancel. The thread starts with the first post and
// is joined by stop(), which drops what has not run yet; posts after stop()
// are dropped. Entries live until they run or are cancelled, so a delay that
// is cancelled when its reason goes (an answered stop) costs nothing after.
#ifndef VUDOZ2IDEROVUVDELEGATE_P2SP_DELAY_THREAD_H_
#define VUDOZ2IDEROVUVDELEGATE_P2SP_DELAY_THREAD_H_

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace p2sp {

class delay_thread {
 public:
  typedef std::chrono::steady_clock clock;

  delay_thread();
  ~delay_thread();  // stop()
  delay_thread(const delay_thread&) = delete;
  delay_thread& operator=(const delay_thread&) = delete;

  // Runs |function| on the thread once |delay| has passed, unless |key| is
  // cancelled or the thread stops first. |key| names the entry for cancel();
  // the caller keeps keys unique.
  void post(uint64_t key,
            std::chrono::milliseconds delay,
            std::function<void()> function);
  // Forgets the entry |key|; nothing when it ran already or never was.
  void cancel(uint64_t key);
  // Drops every entry and joins the thread; later posts are dropped.
  void stop();

  // Entries waiting to run.
  size_t pending() const;

 private:
  typedef std::map<uint64_t, std::pair<clock::time_point, std::function<void()>>>
      entry_map;

  void run();
  void erase_locked(entry_map::iterator entry);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Due time and key of each entry, and the entries by key.
  std::multimap<clock::time_point, uint64_t> due_;  // guarded by mutex_
  entry_map entries_;                               // guarded by mutex_
  bool stopped_ = false;                            // guarded by mutex_
  std::thread thread_;
};

}  // namespace p2sp

#endif  // VUDOZ2IDEROVUVDELEGATE_P2SP_DELAY_THREAD_H_
