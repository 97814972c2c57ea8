// test::ScopedProcessStarter: gives the test process a process starter
// (platform/process_starter.h), as the desktop program has one, for the
// object's lifetime; its end stops the starter and its spare and reaps them. Make it
// before the test opens anything the starter must not inherit.
#ifndef TESTS_SUPPORT_SCOPED_PROCESS_STARTER_H_
#define TESTS_SUPPORT_SCOPED_PROCESS_STARTER_H_

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "platform/process_starter.h"

namespace test {

class ScopedProcessStarter {
 public:
  ScopedProcessStarter() : ok_(platform::StartProcessStarter()) {}
  ~ScopedProcessStarter() {
    const pid_t spare = platform::ProcessStarterSparePid();
    const pid_t pid = platform::ProcessStarterPid();
    platform::StopProcessStarter();
    Reap(pid);
    Reap(spare);
  }
  ScopedProcessStarter(const ScopedProcessStarter&) = delete;
  ScopedProcessStarter& operator=(const ScopedProcessStarter&) = delete;

  bool ok() const { return ok_; }

 private:
  // A starter ends once its socket closed; one that does not is ended.
  static void Reap(pid_t pid) {
    if (pid <= 0)
      return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (waitpid(pid, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  const bool ok_;
};

}  // namespace test

#endif  // TESTS_SUPPORT_SCOPED_PROCESS_STARTER_H_
