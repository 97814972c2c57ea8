#include "engineCrashGuard.h"

#include <errno.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "engineCrashReporter.h"
#include "engineDictionary.h"

namespace Engine {

const char kExternalSehExceptionFuncKey[] = "__EXTERNAL_SEH_EXCEPTION_FUNC";
const char kExternalSehExceptionMessage[] = "Sorry, error occurred";

namespace {

const int kGuardedSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
const size_t kAlternateStackSize = 128 * 1024;

enum Filter {
  FILTER_CRASH_REPORTER = 0,
  FILTER_HOST_FUNCTION = 1,
};

// One thread's guard. Trivial and constant-initialised, in the static TLS
// block (initial-exec), so that the signal handler reads it without the lazy
// allocation that dynamic TLS of a loaded library may need.
struct GuardState {
  int depth;
  int filter;
  ExternalCrashFunc host_function;
  void* stack;  // our alternate stack mapping, guard page included
  size_t stack_mapping_size;
};

thread_local GuardState t_guard __attribute__((tls_model("initial-exec"))) = {};

std::mutex g_install_mutex;
std::atomic<bool> g_installed(false);
// The dispositions in place before ours, by signal number.
struct sigaction g_previous[NSIG];
// The thread (kernel id) whose report is under way; 0 when none.
std::atomic<long> g_reporting_thread(0);

void HandleSignal(int signal, siginfo_t* info, void* context);

void SetDefaultAction(int signal) {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

// Does what would have happened without the engine's handler.
void ChainToPrevious(int signal, siginfo_t* info, void* context) {
  const struct sigaction& previous = g_previous[signal];
  const bool sent_by_process = info == nullptr || info->si_code <= 0;
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction != nullptr && previous.sa_sigaction != HandleSignal) {
      if (previous.sa_flags & SA_RESETHAND)
        SetDefaultAction(signal);
      previous.sa_sigaction(signal, info, context);
      return;
    }
  } else if (previous.sa_handler == SIG_IGN) {
    // A signal another process sent may be ignored; a real fault may not (it
    // would only repeat), so it takes the default action.
    if (sent_by_process)
      return;
  } else if (previous.sa_handler != SIG_DFL) {
    if (previous.sa_flags & SA_RESETHAND)
      SetDefaultAction(signal);
    previous.sa_handler(signal);
    return;
  }
  // Default action: a fault repeats when the handler returns and then takes
  // it; a sent signal (abort() included) is sent again, delivered on return.
  SetDefaultAction(signal);
  if (sent_by_process || signal == SIGABRT)
    raise(signal);
}

void HandleSignal(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  GuardState& state = t_guard;
  if (state.depth <= 0 || !g_installed.load(std::memory_order_acquire)) {
    ChainToPrevious(signal, info, context);
    errno = saved_errno;
    return;
  }

  const long self = syscall(SYS_gettid);
  long reporting = 0;
  if (!g_reporting_thread.compare_exchange_strong(reporting, self)) {
    // A fault while this thread reports ends the process at once; a fault on
    // another thread waits for the report under way, which ends the process.
    if (reporting == self)
      CrashGuard::endProcess(signal);
    for (;;) {
      struct timespec second = {1, 0};
      nanosleep(&second, nullptr);
    }
  }

  ExceptionPointers pointers = {signal, info, static_cast<ucontext_t*>(context)};
  if (state.filter == FILTER_HOST_FUNCTION) {
    if (state.host_function != nullptr) {
      errno = saved_errno;
      state.host_function(signal, info, context, 0, kExternalSehExceptionMessage);
    }
  } else {
    CrashReporter::handleException(&pointers, saved_errno);
  }
  CrashGuard::endProcess(signal);
}

// Gives the thread an alternate signal stack unless it has one already, so
// that a stack overflow can still be reported.
void GiveAlternateStack(GuardState* state) {
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
    return;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t size = std::max<size_t>(kAlternateStackSize, 4 * SIGSTKSZ);
  const size_t mapping_size = ((size + page - 1) / page) * page + page;
  void* mapping = mmap(nullptr, mapping_size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED)
    return;
  mprotect(mapping, page, PROT_NONE);  // overflowing the handler faults
  stack_t stack = {};
  stack.ss_sp = static_cast<char*>(mapping) + page;
  stack.ss_size = mapping_size - page;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(mapping, mapping_size);
    return;
  }
  state->stack = mapping;
  state->stack_mapping_size = mapping_size;
}

void TakeBackAlternateStack(GuardState* state) {
  if (state->stack == nullptr)
    return;
  stack_t stack = {};
  stack.ss_flags = SS_DISABLE;
  sigaltstack(&stack, nullptr);
  munmap(state->stack, state->stack_mapping_size);
  state->stack = nullptr;
  state->stack_mapping_size = 0;
}

// Puts the host's handlers back when the engine's code goes away.
struct Uninstaller {
  ~Uninstaller() { CrashGuard::uninstall(); }
} g_uninstaller;

}  // namespace

CrashGuard::Scope::Scope(Kind kind) : uncaught_exceptions_(std::uncaught_exceptions()) {
  GuardState& state = t_guard;
  if (state.depth > 0) {
    ++state.depth;
    return;
  }
  if (!g_installed.load(std::memory_order_acquire))
    CrashGuard::install();
  if (kind != kExport)
    CrashReporter::prepare();
  int filter = FILTER_CRASH_REPORTER;
  ExternalCrashFunc host_function = nullptr;
  if (kind == kIoThread && CrashGuard::storedHostFunction(&host_function))
    filter = FILTER_HOST_FUNCTION;
  GiveAlternateStack(&state);
  state.filter = filter;
  state.host_function = host_function;
  state.depth = 1;
}

CrashGuard::Scope::~Scope() {
  // An exception leaving the region is reported like one that nothing
  // catches; the region is still marked while the abort is handled.
  if (std::uncaught_exceptions() > uncaught_exceptions_)
    std::abort();
  GuardState& state = t_guard;
  if (--state.depth > 0)
    return;
  state.depth = 0;
  state.filter = FILTER_CRASH_REPORTER;
  state.host_function = nullptr;
  TakeBackAlternateStack(&state);
}

void CrashGuard::install() {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  if (g_installed.load())
    return;
  CrashReporter::initialize();
  for (int signal : kGuardedSignals) {
    sigaction(signal, nullptr, &g_previous[signal]);
    struct sigaction action = {};
    action.sa_sigaction = HandleSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, &g_previous[signal]);
  }
  g_installed.store(true, std::memory_order_release);
}

void CrashGuard::uninstall() {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  if (!g_installed.load())
    return;
  for (int signal : kGuardedSignals) {
    struct sigaction current;
    if (sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) &&
        current.sa_sigaction == HandleSignal) {
      sigaction(signal, &g_previous[signal], nullptr);
    }
  }
  g_installed.store(false, std::memory_order_release);
  CrashReporter::shutdown();
}

bool CrashGuard::installed() {
  return g_installed.load(std::memory_order_acquire);
}

bool CrashGuard::storedHostFunction(ExternalCrashFunc* function) {
  void* value = nullptr;
  if (!getPairValuePtr(kExternalSehExceptionFuncKey, &value))
    return false;
  *function = reinterpret_cast<ExternalCrashFunc>(value);
  return true;
}

void CrashGuard::endProcess(int signal) {
  SetDefaultAction(signal);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal);
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(signal);
  _exit(128 + signal);
}

}  // namespace Engine

int engineCallExternalSehExceptionFunc(const Engine::ExceptionPointers* pointers,
                                       int code,
                                       const char* message) {
  ExternalCrashFunc function = nullptr;
  if (!Engine::CrashGuard::storedHostFunction(&function) || function == nullptr)
    return 0;
  if (pointers == nullptr)
    return function(0, nullptr, nullptr, code, message);
  return function(pointers->signal, pointers->info, pointers->context, code, message);
}
