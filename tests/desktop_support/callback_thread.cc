/*
 * Runs posted calls one after another on a worker thread. Post() appends to the queue, Run() takes
 * from its front, and WaitIdle() and Stop() share the same mutex and condition variable with them.
 */
#include "tests/desktop_support/callback_thread.h"

#include <utility>

#include "gtest/gtest.h"

namespace test {

// thread_ is declared last, so the state Run() uses is constructed before the thread starts.
CallbackThread::CallbackThread() : thread_([this] { Run(); }) {}

CallbackThread::~CallbackThread() {
  Stop();
}

bool CallbackThread::Post(std::function<void()> call) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) {
    ADD_FAILURE() << "a callback was posted after its thread stopped";
    return false;
  }
  // The running call has left the queue and does not count: 256 may wait behind it.
  if (calls_.size() >= kMaxPostedCalls) {
    ADD_FAILURE() << "more than " << kMaxPostedCalls << " callbacks are waiting";
    return false;
  }
  calls_.push_back(std::move(call));
  changed_.notify_all();
  return true;
}

bool CallbackThread::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // An empty queue is not enough, as the last call may still be running.
  return changed_.wait_for(lock, timeout,
                           [this] { return calls_.empty() && !running_call_; });
}

void CallbackThread::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    calls_.clear();
    changed_.notify_all();
  }
  if (thread_.joinable())
    thread_.join();
}

bool CallbackThread::stopping() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

void CallbackThread::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !calls_.empty(); });
    if (stopping_)
      return;
    std::function<void()> call = std::move(calls_.front());
    calls_.pop_front();
    running_call_ = true;
    // Unlocked so that the call itself may use Post() or stopping() without deadlock.
    lock.unlock();
    call();
    lock.lock();
    running_call_ = false;
    changed_.notify_all();
  }
}

}  // namespace test
