// The desktop program's crash guard: a fatal signal (or an exception that
// nothing catches) on a guarded thread of the program writes a dump file,
// hands its path to the registered callback and ends the process, killed by
// the signal (never with exit code 0). Guarded are the program's entry
// (run_with_crash_dump), the install and extraction threads and the delegate
// root's worker (crash_dump_scope); other threads keep the handlers the
// process had, since the guard chains to them.
//
// The guard installs its handlers on first use, before the engine library's
// guard, which then chains to it. Everything in the handler is
// async-signal-safe, the callback included.
#ifndef CRASH_DUMP_CRASH_DUMP_H_
#define CRASH_DUMP_CRASH_DUMP_H_

#include <stddef.h>

#include "base/threading/thread_checker.h"
#include "platform/crash_dump.h"
#include "platform/crash_signals.h"

// What stands for EXCEPTION_POINTERS: the signal, its information and the
// faulting thread's context.
typedef platform::CrashInfo crash_dump_pointers;

// Gets the path of each dump written. Runs in the signal handler of the
// crashing thread: it must be async-signal-safe and must not return to the
// failed code (the guard ends the process when it returns).
typedef void (*crash_dump_callback)(const char* dump_path);

// Calls fn(a, b) in a guarded region and returns its result. A fault inside
// writes a dump, runs the callback and ends the process; an exception that
// leaves |fn| ends it the same way (through std::terminate and SIGABRT).
int run_with_crash_dump(int (*fn)(int, void*), int a, void* b);

// Writes one dump of |pointers| into the private temporary folder and calls
// the registered callback with its path: 0 when a dump was written, -1 when
// not. Does not end the process.
int crash_dump_filter(const crash_dump_pointers* pointers);

// Replaces the process-wide callback (null: none).
void set_crash_dump_callback(crash_dump_callback callback);
// The process-wide callback slot.
crash_dump_callback* crash_dump_callback_slot();

// The two steps of crash_dump_filter. write_minidump fills |path| (of
// |capacity| bytes) and reports success only when the whole dump was
// written; a failed dump leaves no file and an empty path.
int write_minidump_and_notify(const crash_dump_pointers* pointers,
                              crash_dump_callback callback);
bool write_minidump(const crash_dump_pointers* pointers, char* path, size_t capacity);

// Marks the calling thread as guarded while it lives (scopes nest); the
// outermost gives the thread an alternate signal stack when it has none.
// The first scope in the process installs the guard.
class crash_dump_scope {
 public:
  crash_dump_scope();
  ~crash_dump_scope();
  crash_dump_scope(const crash_dump_scope&) = delete;
  crash_dump_scope& operator=(const crash_dump_scope&) = delete;

 private:
  int uncaught_exceptions_;
  // The thread the scope marks: it ends there too.
  base::ThreadChecker thread_checker_;
};

// Calls |body| in a guarded region and returns its result; an exception that
// leaves it cannot pass the noexcept boundary and ends in the guard's report.
template <typename Body>
auto run_guarded(Body&& body) -> decltype(body()) {
  crash_dump_scope scope;
  return platform::CallNoexcept(body);
}

// Installs the signal handlers and the terminate handler, once per process;
// reads the dump folder (the private temporary folder) now, since the
// handler cannot. Called by the first scope.
void install_crash_dump_guard();
bool crash_dump_guard_installed();
// Reads the private temporary folder again (after TMPDIR changed: tests).
// Not while a thread may crash.
void reread_crash_dump_folder();

#endif  // CRASH_DUMP_CRASH_DUMP_H_
