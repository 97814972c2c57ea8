// test::ScopedProcessStarter: gives the test process a process starter
// (platform/process_starter.h), as the desktop program has one, for the
// object's lifetime; its end stops the starter and its spare and reaps them. Make it
// before the test opens anything the starter must not inherit.
#ifndef TESTS_SUPPORT_SCOPED_PROCESS_STARTER_H_
#define TESTS_SUPPORT_SCOPED_PROCESS_STARTER_H_

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_starter.h"
#include "tests/support/test_support.h"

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

// Whether the starter |pid| waits for a request now (in recvmsg on its
// socket): its start-up (the loader opening its libraries) is over.
inline bool StarterServes(pid_t pid) {
  std::ostringstream waiting_call;
  waiting_call << SYS_recvmsg << " 0x" << std::hex << platform::kStarterSocketDescriptor
               << " ";
  const std::string waiting = waiting_call.str();
  const std::string call = ReadFile("/proc/" + std::to_string(pid) + "/syscall");
  return call.compare(0, waiting.size(), waiting) == 0;
}

// What the process |pid| does now, for a failure's message: its state and
// the call it waits in, or that it is gone.
inline std::string StarterState(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string stat = ReadFile(proc + "/stat");
  if (stat.empty())
    return std::to_string(pid) + " gone";
  const size_t name_end = stat.rfind(')');
  const std::string state =
      name_end == std::string::npos ? stat : stat.substr(name_end + 2, 1);
  std::string call = ReadFile(proc + "/syscall");
  if (!call.empty() && call.back() == '\n')
    call.pop_back();
  return std::to_string(pid) + " state " + state + ", in " + call;
}

// Whether the starter |pid| comes to wait for a request within |bound|;
// false at once when it is gone (killed, or let go of by the process that
// ordered it).
inline bool WaitUntilStarterServes(
    pid_t pid,
    std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (StarterServes(pid))
      return true;
    if (access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Kills the process starters |pids| (the process's starter, its spare)
// together, as the kernel ends processes for want of memory: stopped first,
// so that none takes another's place before all are killed. Whether each
// ended within 20 s.
inline bool KillStartersTogether(const std::vector<pid_t>& pids) {
  for (const pid_t pid : pids) {
    if (pid <= 0 || kill(pid, SIGSTOP) != 0)
      return false;
  }
  for (const pid_t pid : pids) {
    if (kill(pid, SIGKILL) != 0)
      return false;
  }
  for (const pid_t pid : pids) {
    if (!WaitUntilEnded(pid, std::chrono::seconds(20)))
      return false;
  }
  return true;
}

// Waits up to 20 s until the process reaped each of |killed| and has a
// starter, none of them, that serves; its pid, or -1.
inline pid_t WaitUntilStarterReplaced(const std::vector<pid_t>& killed) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const pid_t now = platform::ProcessStarterPid();
    bool done = now > 0 && std::find(killed.begin(), killed.end(), now) == killed.end();
    for (const pid_t pid : killed)
      done = done && access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0;
    if (done)
      return WaitUntilStarterServes(now) ? now : -1;
    if (std::chrono::steady_clock::now() > deadline)
      return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace test

#endif  // TESTS_SUPPORT_SCOPED_PROCESS_STARTER_H_
