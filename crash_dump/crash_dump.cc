#include "crash_dump/crash_dump.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <mutex>

#include "base/logging.h"
#include "platform/crash_signals.h"
#include "platform/folders.h"
#include "platform/signal_safe_writer.h"

namespace {

const char kDumpTitle[] = "Quillon crash dump 1";
const char kDumpPrefix[] = "dmp";
const size_t kPathCapacity = 4096;

// One thread's guard: trivial and constant-initialised, so the handler
// reads it without any lazy set-up.
struct GuardState {
  int depth;
  platform::AlternateStack stack;  // ours, when the thread had none
};
thread_local GuardState t_guard __attribute__((tls_model("initial-exec"))) = {};

void HandleSignal(int signal, siginfo_t* info, void* context);

platform::CrashSignalChain g_chain(HandleSignal);
std::mutex g_install_mutex;
std::atomic<bool> g_installed(false);
std::terminate_handler g_previous_terminate = nullptr;
// The private temporary folder, read at installation.
char g_folder[kPathCapacity];
// The thread (kernel id) whose report is under way; 0 when none.
long g_reporting_thread = 0;
crash_dump_callback g_callback = nullptr;
char g_dump_path[kPathCapacity];

void HandleSignal(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (t_guard.depth <= 0 || !g_installed.load(std::memory_order_acquire)) {
    g_chain.ChainToPrevious(signal, info, context);
    errno = saved_errno;
    return;
  }
  platform::EnterCrashReport(signal, &g_reporting_thread);
  crash_dump_pointers pointers;
  pointers.signal = signal;
  pointers.info = info;
  pointers.context = static_cast<const ucontext_t*>(context);
  crash_dump_filter(&pointers);
  platform::EndProcessAfterCrash(signal);
}

// An exception that nothing catches still ends in abort(), whatever handler
// was there: on a guarded thread that is the guard's SIGABRT report.
void OnTerminate() {
  if (g_previous_terminate != nullptr)
    g_previous_terminate();  // the library's handler prints the exception
  abort();
}

}  // namespace

int run_with_crash_dump(int (*fn)(int, void*), int a, void* b) {
  return run_guarded([&] { return fn(a, b); });
}

int crash_dump_filter(const crash_dump_pointers* pointers) {
  return write_minidump_and_notify(pointers,
                                   __atomic_load_n(&g_callback, __ATOMIC_ACQUIRE));
}

void set_crash_dump_callback(crash_dump_callback callback) {
  __atomic_store_n(&g_callback, callback, __ATOMIC_RELEASE);
}

crash_dump_callback* crash_dump_callback_slot() {
  return &g_callback;
}

int write_minidump_and_notify(const crash_dump_pointers* pointers,
                              crash_dump_callback callback) {
  if (!write_minidump(pointers, g_dump_path, sizeof(g_dump_path)))
    return -1;
  if (callback != nullptr)
    callback(g_dump_path);
  return 0;
}

bool write_minidump(const crash_dump_pointers* pointers, char* path, size_t capacity) {
  const crash_dump_pointers crash = pointers ? *pointers : crash_dump_pointers();
  const int fd = platform::CreateCrashFile(g_folder, kDumpPrefix, path, capacity);
  if (fd < 0)
    return false;
  platform::GatherCrashState(platform::CrashInstructionPointer(crash));
  bool written;
  {
    platform::SignalSafeWriter out(fd);
    platform::WriteCrashDump(&out, kDumpTitle, crash);
    written = out.flush();
  }
  written = close(fd) == 0 && written;
  if (!written) {
    unlink(path);
    path[0] = '\0';
  }
  return written;
}

crash_dump_scope::crash_dump_scope() : uncaught_exceptions_(std::uncaught_exceptions()) {
  GuardState& state = t_guard;
  if (state.depth > 0) {
    ++state.depth;
    return;
  }
  if (!g_installed.load(std::memory_order_acquire))
    install_crash_dump_guard();
  platform::GiveAlternateStack(&state.stack);
  state.depth = 1;
}

crash_dump_scope::~crash_dump_scope() {
  DCHECK(thread_checker_.CalledOnValidThread());
  // An exception leaving the region is reported like one that nothing
  // catches; the region is still marked while the abort is handled.
  if (std::uncaught_exceptions() > uncaught_exceptions_)
    abort();
  GuardState& state = t_guard;
  if (--state.depth > 0)
    return;
  state.depth = 0;
  platform::TakeBackAlternateStack(&state.stack);
}

void install_crash_dump_guard() {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  if (g_installed.load())
    return;
  reread_crash_dump_folder();
  platform::PrepareCrashDumps();
  g_chain.Install();
  g_previous_terminate = std::set_terminate(OnTerminate);
  g_installed.store(true, std::memory_order_release);
}

bool crash_dump_guard_installed() {
  return g_installed.load(std::memory_order_acquire);
}

void reread_crash_dump_folder() {
  platform::signalSafeCopy(g_folder, sizeof(g_folder),
                           platform::PrivateTempFolder().c_str());
}
