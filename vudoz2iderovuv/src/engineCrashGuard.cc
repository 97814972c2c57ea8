#include "engineCrashGuard.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "engineCrashReporter.h"
#include "engineDictionary.h"
#include "platform/crash_signals.h"

namespace Engine {

const char kExternalSehExceptionFuncKey[] = "__EXTERNAL_SEH_EXCEPTION_FUNC";
const char kExternalSehExceptionMessage[] = "Sorry, error occurred";

namespace {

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
  platform::AlternateStack stack;  // ours, when the thread had none
};

thread_local GuardState t_guard __attribute__((tls_model("initial-exec"))) = {};

std::mutex g_install_mutex;
std::atomic<bool> g_installed(false);
void HandleSignal(int signal, siginfo_t* info, void* context);

// The engine's handler and the dispositions in place before it.
platform::CrashSignalChain g_chain(HandleSignal);
// The thread (kernel id) whose report is under way; 0 when none.
long g_reporting_thread = 0;

void HandleSignal(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  GuardState& state = t_guard;
  if (state.depth <= 0 || !g_installed.load(std::memory_order_acquire)) {
    g_chain.ChainToPrevious(signal, info, context);
    errno = saved_errno;
    return;
  }

  platform::EnterCrashReport(signal, &g_reporting_thread);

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
  platform::GiveAlternateStack(&state.stack);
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
  platform::TakeBackAlternateStack(&state.stack);
}

void CrashGuard::install() {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  if (g_installed.load())
    return;
  CrashReporter::initialize();
  g_chain.Install();
  g_installed.store(true, std::memory_order_release);
}

void CrashGuard::uninstall() {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  if (!g_installed.load())
    return;
  g_chain.Uninstall();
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
  platform::EndProcessAfterCrash(signal);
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
