/*
 * Puts one handler in front of the process's crash signals and later passes a signal on or lets it
 * end the process. Install must run before ChainToPrevious, which relies on the dispositions saved
 * there. For a report, EnterCrashReport admits one thread and EndProcessAfterCrash finishes. The
 * alternate stack gives the handler room to run when the thread's own stack is used up.
 */
#include "platform/crash_signals.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace platform {

const int kCrashSignals[5] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

namespace {

const size_t kAlternateStackSize = 128 * 1024;

void SetDefaultAction(int signal) {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

}  // namespace

void CrashSignalChain::Install() {
  for (int signal : kCrashSignals) {
    struct sigaction action = {};
    action.sa_sigaction = handler_;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, &previous_[signal]);
  }
}

void CrashSignalChain::Uninstall() {
  for (int signal : kCrashSignals) {
    struct sigaction current;
    // A handler somebody installed later stays in place; putting the older one back would remove
    // it.
    if (sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) &&
        current.sa_sigaction == handler_) {
      sigaction(signal, &previous_[signal], nullptr);
    }
  }
}

void CrashSignalChain::ChainToPrevious(int signal, siginfo_t* info, void* context) const {
  const struct sigaction& previous = previous_[signal];
  // The kernel gives real faults a positive si_code; kill() and raise() give 0 or less.
  const bool sent_by_process = info == nullptr || info->si_code <= 0;
  if (previous.sa_flags & SA_SIGINFO) {
    // This handler as its own predecessor, as after a second Install, would call itself without
    // end, so it falls through to the default action.
    if (previous.sa_sigaction != nullptr && previous.sa_sigaction != handler_) {
      // The kernel resets such a handler on delivery. A direct call bypasses that, so it is done
      // by hand first.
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

bool GiveAlternateStack(AlternateStack* stack) {
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
    return true;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t size = std::max<size_t>(kAlternateStackSize, 4 * SIGSTKSZ);
  // Rounds up to whole pages and adds one for the guard: 131072 bytes with 4096-byte pages give
  // 135168.
  const size_t mapping_size = ((size + page - 1) / page) * page + page;
  void* mapping = mmap(nullptr, mapping_size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED)
    return false;
  mprotect(mapping, page, PROT_NONE);  // overflowing the handler faults
  stack_t alternate = {};
  alternate.ss_sp = static_cast<char*>(mapping) + page;
  alternate.ss_size = mapping_size - page;
  if (sigaltstack(&alternate, nullptr) != 0) {
    munmap(mapping, mapping_size);
    return false;
  }
  stack->mapping = mapping;
  stack->mapping_size = mapping_size;
  return true;
}

void TakeBackAlternateStack(AlternateStack* stack) {
  if (stack->mapping == nullptr)
    return;
  stack_t disable = {};
  disable.ss_flags = SS_DISABLE;
  // Disabled before the unmapping, or a signal could be delivered onto memory that is gone. The
  // setting belongs to the calling thread, so the thread that got the stack must give it back.
  sigaltstack(&disable, nullptr);
  munmap(stack->mapping, stack->mapping_size);
  stack->mapping = nullptr;
  stack->mapping_size = 0;
}

void EnterCrashReport(int signal, long* reporting_thread) {
  const long self = syscall(SYS_gettid);
  long reporting = 0;
  // On failure |reporting| receives the id of the thread already reporting, which tells a nested
  // fault from one on another thread.
  if (__atomic_compare_exchange_n(reporting_thread, &reporting, self, false,
                                  __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    return;
  }
  if (reporting == self)
    EndProcessAfterCrash(signal);
  // Never returns, as returning would run the faulting instruction again.
  for (;;) {
    struct timespec second = {1, 0};
    nanosleep(&second, nullptr);
  }
}

void EndProcessAfterCrash(int signal) {
  SetDefaultAction(signal);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal);
  // The signal is blocked while its handler runs, so without this raise() would leave it pending
  // and _exit would end the process instead, with 139 for SIGSEGV (11).
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(signal);
  _exit(128 + signal);
}

}  // namespace platform
