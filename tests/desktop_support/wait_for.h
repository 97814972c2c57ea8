// Waiting for a condition that another process brings about (a line in a
// log file, a process's end), up to a deadline, checking every few
// milliseconds.
#ifndef TESTS_DESKTOP_SUPPORT_WAIT_FOR_H_
#define TESTS_DESKTOP_SUPPORT_WAIT_FOR_H_

#include <chrono>
#include <functional>
#include <thread>

namespace test {

inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace test

#endif  // TESTS_DESKTOP_SUPPORT_WAIT_FOR_H_
