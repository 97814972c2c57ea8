// The thread from which a fake calls its delegate: the test posts a call, the
// thread runs it, in posting order. One thread, started by the constructor
// and joined by Stop() or the destructor; a queue of at most kMaxPostedCalls
// calls (a post beyond it is a test failure and is dropped). Post and
// WaitIdle from any thread but this one.
#ifndef TESTS_DESKTOP_SUPPORT_CALLBACK_THREAD_H_
#define TESTS_DESKTOP_SUPPORT_CALLBACK_THREAD_H_

#include <stddef.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace test {

class CallbackThread {
 public:
  static constexpr size_t kMaxPostedCalls = 256;

  CallbackThread();
  ~CallbackThread();
  CallbackThread(const CallbackThread&) = delete;
  CallbackThread& operator=(const CallbackThread&) = delete;

  // False (and a test failure) when the queue is full or the thread stopped.
  bool Post(std::function<void()> call);
  // Waits until every call posted so far has returned; false on time-out.
  bool WaitIdle(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Drops the calls not yet started, waits for the running one and joins the
  // thread: no call runs after it returns. Not from the thread itself.
  void Stop();

  std::thread::id id() const { return thread_.get_id(); }
  // Stop() has begun.
  bool stopping();

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> calls_;  // At most kMaxPostedCalls.
  bool running_call_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace test

#endif  // TESTS_DESKTOP_SUPPORT_CALLBACK_THREAD_H_
