// The engine's crash guard: no fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL) and no
// abort (SIGABRT, which an exception that nothing catches also ends in) that
// happens inside a guarded export or engine thread goes unreported, and the
// process always ends afterwards, killed by the signal (never with exit code
// 0).
//
// A guarded region is the lifetime of a CrashGuard::Scope on a thread. The
// first scope installs the engine's handlers of the five signals for the
// process, on an alternate stack, and starts the crash uploader helper
// (CrashReporter). The handlers belong to the process, not to the engine: a
// signal that arrives on a thread outside every guarded region goes to the
// handler the host had installed before (or takes its default action), as if
// the engine had never installed one. Inside a region the scope's filter runs
// on the faulting thread: the crash reporter (text reports, a dump file, the
// upload, a line on stderr) or, on the engine's I/O thread when the host
// stored one, the host's crash function. Then the process ends; the engine
// does not call the host's previous handler after a report.
//
// Only async-signal-safe work happens in the handler; what the report needs
// from the engine's settings is read beforehand (CrashReporter::prepare).
#ifndef VUDOZ2IDEROVUV_SRC_ENGINECRASHGUARD_H_
#define VUDOZ2IDEROVUV_SRC_ENGINECRASHGUARD_H_

#include <signal.h>
#include <ucontext.h>

#include <utility>

#include "base/basictypes.h"
#include "engineInterface.h"  // ExternalCrashFunc
#include "platform/crash_signals.h"

namespace Engine {

// The pair value of the host's crash function.
extern const char kExternalSehExceptionFuncKey[];
// The message handed to it.
extern const char kExternalSehExceptionMessage[];

// What the handler knows of one fault.
struct ExceptionPointers {
  int signal;
  siginfo_t* info;
  ucontext_t* context;
};

class CrashGuard {
 public:
  // Which filter a scope puts in place, by where it is used.
  enum Kind {
    // An exported function: the crash reporter.
    kExport,
    // The root's worker thread body: the crash reporter. Also refreshes what
    // the report reads from the settings (CrashReporter::prepare).
    kRootThread,
    // The engine's I/O thread body: the host's crash function when a value is
    // stored under kExternalSehExceptionFuncKey as the thread starts (a null
    // one included, which then reports nothing), else the crash reporter.
    // Also refreshes what the report reads from the settings.
    kIoThread,
  };

  // Marks the calling thread as inside a guarded region while it lives.
  // Scopes nest; the outermost one chooses the filter, gives the thread an
  // alternate signal stack when it has none (taken back at the end) and, the
  // first time in the process, installs the guard. An exception that leaves
  // the scope ends the process with a report, like an uncaught one.
  class Scope {
   public:
    explicit Scope(Kind kind = kExport);
    ~Scope();

   private:
    int uncaught_exceptions_;

    DISALLOW_COPY_AND_ASSIGN(Scope);
  };

  // Installs the handlers and starts the uploader helper, once per process.
  // Scope does this on first use; calling it again does nothing.
  static void install();
  // Puts back the handlers the engine replaced (those that are still the
  // engine's) and stops the uploader helper. Runs when the engine's code is
  // unloaded; a later Scope installs again.
  static void uninstall();
  static bool installed();

  // The host function stored under kExternalSehExceptionFuncKey: true, with
  // |*function| set, when a pointer value is stored (it may be null). Takes
  // the dictionary's lock: never call it in a signal handler.
  static bool storedHostFunction(ExternalCrashFunc* function);

  // Ends the process after a report: the default action of |signal|, so the
  // process is killed by it (exit status 128 + |signal| should it survive).
  // Signal-safe; never returns.
  [[noreturn]] static void endProcess(int signal);

 private:
  DISALLOW_IMPLICIT_CONSTRUCTORS(CrashGuard);
};

// Calls |body| in a guarded region and returns its result. An exception that
// leaves |body| cannot pass the noexcept boundary: it ends in the guard's
// SIGABRT report, with the throwing frames still on the stack.
template <typename Body>
auto runGuarded(CrashGuard::Kind kind, Body&& body) -> decltype(body()) {
  CrashGuard::Scope scope(kind);
  return platform::CallNoexcept(body);
}

}  // namespace Engine

// Hands a fault to the host's crash function stored under
// "__EXTERNAL_SEH_EXCEPTION_FUNC": returns its result, or 0 without calling
// anything when none (or a null one) is stored. Reads the pair value, which
// takes the dictionary's lock: not for use inside a signal handler (the guard
// uses the function it read when the I/O thread started).
int engineCallExternalSehExceptionFunc(const Engine::ExceptionPointers* pointers,
                                       int code,
                                       const char* message);

#endif  // VUDOZ2IDEROVUV_SRC_ENGINECRASHGUARD_H_
