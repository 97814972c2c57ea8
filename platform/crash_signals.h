// The signal-handling pieces every crash guard of the system shares: what
// stands for a structured-exception filter on Linux. A guard installs its
// handler for the fatal signals while keeping the handlers that were there
// (signal handlers belong to the process: a guard chains to them for faults
// that are not its own), gives guarded threads an alternate stack so that a
// stack overflow can be reported, lets one crash report run at a time, and
// ends the process afterwards, never with exit code 0.
//
// Install, Uninstall, Give/TakeBackAlternateStack run outside signal
// handlers; the rest is async-signal-safe and meant for the handler.
#ifndef PLATFORM_CRASH_SIGNALS_H_
#define PLATFORM_CRASH_SIGNALS_H_

#include <signal.h>
#include <stddef.h>

namespace platform {

// SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT (which an exception that
// nothing catches ends in).
extern const int kCrashSignals[5];

// One guard's handler of the crash signals and the dispositions it replaced.
class CrashSignalChain {
 public:
  typedef void (*Handler)(int signal, siginfo_t* info, void* context);

  constexpr explicit CrashSignalChain(Handler handler) : handler_(handler) {}
  CrashSignalChain(const CrashSignalChain&) = delete;
  CrashSignalChain& operator=(const CrashSignalChain&) = delete;

  // Installs the handler (on the alternate stack, with SA_SIGINFO) for the
  // crash signals, keeping what was installed before.
  void Install();
  // Puts back the earlier dispositions where the handler is still in place.
  void Uninstall();

  // Does what would have happened without this handler: calls the earlier
  // handler, ignores a signal another process sent when it was ignored, or
  // takes the default action (a fault repeats on return and then kills).
  void ChainToPrevious(int signal, siginfo_t* info, void* context) const;

 private:
  Handler handler_;
  struct sigaction previous_[NSIG] = {};
};

// An alternate signal stack this code mapped for a thread, guard page below.
struct AlternateStack {
  void* mapping = nullptr;
  size_t mapping_size = 0;
};

// Gives the calling thread an alternate stack unless it has one already
// (then |stack| stays empty). False when none could be set up.
bool GiveAlternateStack(AlternateStack* stack);
// Takes back a stack GiveAlternateStack set up; nothing for an empty one.
void TakeBackAlternateStack(AlternateStack* stack);

// Lets one crash report run at a time, per guard (|reporting_thread| is the
// guard's own word, 0 when no report runs). Returns for the first faulting
// thread; a second fault on that thread ends the process at once; a fault
// on another thread waits for the report under way, which ends the process.
void EnterCrashReport(int signal, long* reporting_thread);

// Ends the process after a report: the default action of |signal|, so the
// process is killed by it (exit status 128 + |signal| should it survive).
[[noreturn]] void EndProcessAfterCrash(int signal);

// Calls |body|; an exception that leaves it cannot pass this noexcept
// boundary and ends in std::terminate (and SIGABRT) with the throwing frames
// still on the stack, where a guard reports it.
template <typename Body>
auto CallNoexcept(Body& body) noexcept -> decltype(body()) {
  return body();
}

}  // namespace platform

#endif  // PLATFORM_CRASH_SIGNALS_H_
