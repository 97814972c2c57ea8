/*
 * Runs one thread that executes handlers from an io_context until told to stop. start() creates
 * the thread and waits on cond_ until the posted on_started() sets running_; stop() posts
 * on_stop() and waits for the flag to drop before joining. These handshakes share mutex_, and
 * g_current holds the instance that current() returns.
 */
#include "au/io_service.h"

#include <atomic>
#include <exception>

#include <boost/asio/executor_work_guard.hpp>

#include "au/trace.h"
#include "base/logging.h"

namespace au {

namespace {

std::atomic<io_service*> g_current{nullptr};

}  // namespace

io_service::io_service() : running_(false) {
  g_current.store(this);
}

io_service::~io_service() {
  io_service* self = this;
  // Clears the pointer only if it still names this object, so a service constructed later stays
  // current.
  g_current.compare_exchange_strong(self, nullptr);
}

void io_service::start() {
  boost::unique_lock<boost::mutex> lock(mutex_);
  if (threads_.size() != 0)
    return;
  threads_.create_thread([this] { run(); });
  // wait() releases mutex_, which on_started() needs to set the flag; the loop absorbs spurious
  // wake-ups.
  while (!running_)
    cond_.wait(lock);
}

void io_service::stop() {
  DCHECK(!running_in_this_thread());
  boost::unique_lock<boost::mutex> lock(mutex_);
  if (threads_.size() != 0) {
    post([this] { on_stop(); });
    while (running_)
      cond_.wait(lock);
    threads_.join_all();
  }
  io_service* self = this;
  g_current.compare_exchange_strong(self, nullptr);
}

bool io_service::running_in_this_thread() const {
  return const_cast<boost::asio::io_context&>(service_)
      .get_executor()
      .running_in_this_thread();
}

io_service* io_service::current() {
  return g_current.load();
}

void io_service::run() {
  // The work guard keeps service_.run() from returning while the queue is empty.
  auto work = boost::asio::make_work_guard(service_);
  post([this] { on_started(); });
  // A handler that throws is traced and the thread goes on with the next one;
  // run() returns normally only once the service is stopped.
  for (;;) {
    try {
      service_.run();
      return;
    } catch (const std::exception& e) {
      trace_error("error: %s, %s, %d\n", "au::io_service::run", e.what(), 0);
    } catch (...) {
      trace_error("error: %s, %s, %d\n", "au::io_service::run", "unknown exception", 0);
    }
  }
}

void io_service::on_started() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  running_ = true;
  cond_.notify_all();
}

void io_service::on_stop() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  service_.stop();
  running_ = false;
  cond_.notify_all();
}

}  // namespace au
