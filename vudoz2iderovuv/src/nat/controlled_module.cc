#include "nat/controlled_module.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/threading/platform_thread.h"

namespace ql {
namespace nat {

// The loop's state shared by the worker thread and its owner.
class controlled_module_implement {
 public:
  // True: the loop runs, and a stop requested before it began is forgotten.
  // False: the loop has ended; the start hand-shake is over too (on_start may
  // have thrown before it could report), and every waiter wakes.
  void set_active(bool active) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      active_ = active;
      if (active) {
        stop_requested_ = false;
        return;
      }
      started_ = true;
    }
    cond_.notify_all();
  }

  void set_started(bool result) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      started_ = true;
      start_result_ = result;
    }
    cond_.notify_all();
  }

  // The start-up hook's result, once known (false when it threw).
  bool wait_started() {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [this] { return started_; });
    return start_result_;
  }

  bool request_stop_and_wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    stop_requested_ = true;
    cond_.notify_all();
    const auto ended = [this] { return !active_; };
    if (limit.count() == 0) {
      cond_.wait(lock, ended);
      return true;
    }
    return cond_.wait_for(lock, limit, ended);
  }

  bool stop_requested() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_requested_;
  }

  bool pause(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !cond_.wait_for(lock, duration, [this] { return stop_requested_; });
  }

 private:
  std::condition_variable cond_;
  mutable std::mutex mutex_;
  bool active_ = false;
  bool stop_requested_ = false;
  bool started_ = false;
  bool start_result_ = false;
};

namespace {

// Carries out its command when it goes out of scope, however the scope is
// left; an exception of the command is swallowed.
template <typename Command>
class end_command {
 public:
  explicit end_command(Command command) : command_(std::move(command)) {}
  ~end_command() {
    try {
      command_();
    } catch (...) {
    }
  }
  end_command(const end_command&) = delete;
  end_command& operator=(const end_command&) = delete;

 private:
  Command command_;
};

}  // namespace

controlled_module::controlled_module()
    : interval_(kDefaultInterval),
      running_(false),
      impl_(new controlled_module_implement) {}

controlled_module::~controlled_module() {
  // The thread holds the object until its loop has ended: here it is either
  // that thread letting go last, or a thread that is about to return.
  if (!thread_.joinable())
    return;
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

bool controlled_module::start() {
  if (thread_.joinable())
    return running_;
  std::shared_ptr<controlled_module> self = shared_from_this();
  try {
    thread_ = std::thread([self]() mutable {
      base::PlatformThread::SetName("zarnith3 peers");
      try {
        self->run();
      } catch (...) {
        // The end commands have run; the worker is over.
        self->running_ = false;
      }
      self.reset();
    });
  } catch (const std::system_error&) {
    return false;
  }
  // Not running_: the loop may already have ended.
  return impl_->wait_started();
}

void controlled_module::run() {
  end_command<std::function<void()>> deactivate([this] { impl_->set_active(false); });
  impl_->set_active(true);
  end_command<std::function<void()>> exit([this] { on_exit(); });
  try {
    const bool started = on_start();
    running_ = started;
    impl_->set_started(started);
    if (!started)
      return;
    while (running_ && !impl_->stop_requested()) {
      if (!work())
        break;
    }
  } catch (...) {
    // Before the end steps run: whoever they wake sees the worker over.
    running_ = false;
    throw;
  }
}

bool controlled_module::stop(unsigned seconds) {
  return stop_within(std::chrono::seconds(seconds));
}

bool controlled_module::stop_within(std::chrono::milliseconds limit) {
  return impl_->request_stop_and_wait(limit);
}

bool controlled_module::work() {
  pause(std::chrono::milliseconds(interval_));
  return true;
}

bool controlled_module::pause(std::chrono::milliseconds duration) {
  return impl_->pause(duration);
}

bool controlled_module::stop_requested() const {
  return impl_->stop_requested();
}

}  // namespace nat
}  // namespace ql
