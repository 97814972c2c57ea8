// Lines of text recorded from any thread and waited for from the test thread:
// the base of test delegates that note each call they get as one line.
#ifndef TESTS_SUPPORT_LINE_RECORDER_H_
#define TESTS_SUPPORT_LINE_RECORDER_H_

#include <stddef.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test {

class LineRecorder {
 public:
  // Waits until at least |count| lines were recorded; false on time-out.
  bool WaitForLines(size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return lines_.size() >= count; });
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Lines so far that begin with |prefix|.
  size_t CountPrefix(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(prefix);
  }
  // Waits until |count| lines begin with |prefix|; false on time-out.
  bool WaitForPrefix(const std::string& prefix,
                     size_t count = 1,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return CountLocked(prefix) >= count; });
  }
  // False when a line was recorded on the thread that made the recorder.
  bool AllOnOtherThreads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !on_owner_thread_;
  }

 protected:
  void Record(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::this_thread::get_id() == owner_thread_)
      on_owner_thread_ = true;
    lines_.push_back(line);
    changed_.notify_all();
  }

 private:
  size_t CountLocked(const std::string& prefix) const {
    size_t count = 0;
    for (const std::string& line : lines_)
      count += line.compare(0, prefix.size(), prefix) == 0;
    return count;
  }

  const std::thread::id owner_thread_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool on_owner_thread_ = false;
};

}  // namespace test

#endif  // TESTS_SUPPORT_LINE_RECORDER_H_
