/*
 * Checks that au::io_service starts its thread, runs posted handlers on it and joins it on stop,
 * and that format_text keeps the full text. Tests wait for a posted task before reading what it
 * wrote.
 */
#include "au/io_service.h"

#include <future>
#include <stdexcept>
#include <thread>

#include "au/trace.h"
#include "gtest/gtest.h"

namespace {

// Runs |task| on the I/O thread and waits for it.
template <class Task>
void RunOnIo(au::io_service* service, Task task) {
  // The task must not throw: set_value would be skipped and the wait would not end.
  std::promise<void> done;
  service->post([&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

void IgnoreTrace(const std::string&) {}

TEST(IoServiceTest, StartReturnsWithTheThreadRunningAndStopJoinsIt) {
  au::io_service service;
  // Set by construction, before start, and cleared by stop.
  EXPECT_EQ(&service, au::io_service::current());
  service.start();
  std::thread::id io_thread;
  bool on_io_thread = false;
  RunOnIo(&service, [&] {
    io_thread = std::this_thread::get_id();
    on_io_thread = service.running_in_this_thread();
  });
  EXPECT_NE(std::this_thread::get_id(), io_thread);
  EXPECT_TRUE(on_io_thread);
  EXPECT_FALSE(service.running_in_this_thread());
  service.stop();
  EXPECT_EQ(nullptr, au::io_service::current());
  // Nothing runs any more.
  bool ran = false;
  // A post after stop is accepted but does not run, and stop may be called again.
  service.post([&] { ran = true; });
  service.stop();
  EXPECT_FALSE(ran);
}

TEST(IoServiceTest, StopWithoutStartReturns) {
  au::io_service service;
  service.stop();
  EXPECT_EQ(nullptr, au::io_service::current());
}

TEST(IoServiceTest, AHandlerThatThrowsDoesNotEndTheThread) {
  au::trace_handler previous = au::set_trace_handler(&IgnoreTrace);
  au::io_service service;
  service.start();
  // The next task shows that the thread survived the exception.
  service.post([] { throw std::runtime_error("handler failed"); });
  bool ran = false;
  RunOnIo(&service, [&] { ran = true; });
  EXPECT_TRUE(ran);
  service.stop();
  au::set_trace_handler(previous);
}

TEST(IoServiceTest, FormatTextFormatsToTheExactLength) {
  EXPECT_EQ("error: au::x, text, 138\n",
            au::format_text("error: %s, %s, %d\n", "au::x", "text", 138));
  EXPECT_EQ(std::string(300, 'a'), au::format_text("%s", std::string(300, 'a').c_str()));
}

}  // namespace
