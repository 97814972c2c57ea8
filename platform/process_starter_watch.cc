// The process starter (process_starter.h), its watch: a thread of the copy
// of this code that started the starter, which waits (in poll, costing
// nothing) for the starter's or its spare's socket to close, and has a
// starter that is gone replaced and a spare that is gone ordered anew at
// once (process_starter_spare.cc).
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "platform/process_starter_internal.h"

namespace platform {
namespace starter {

namespace {

// The watch on the starter and its spare (WatchStarter), in the copy of
// this code that replaces the starter. Guarded by ReplaceMutex().
struct Watch {
  std::thread* thread = nullptr;
  int wake = -1;  // an eventfd: what it watches changed, or it is to stop
  bool stop = false;
};
Watch g_watch;

}  // namespace

// Tells the watch that the descriptors it watches changed: its wait lets go
// of the ones it held (a spare let go of ends once nothing holds its socket)
// and looks again.
void WakeWatch() {
  if (g_watch.wake < 0)
    return;
  const uint64_t one = 1;
  while (write(g_watch.wake, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

namespace {

// How long the watch waits before it acts again when what it made is gone
// again at once (a look program that cannot run): from kWatchFirstPauseMs,
// doubled each time, up to kWatchLongestPauseMs. A starter or spare killed
// now and then is replaced at once.
constexpr int64_t kWatchFirstPauseMs = 50;
constexpr int64_t kWatchLongestPauseMs = 30000;
constexpr int64_t kWatchQuickMs = 2000;

// The watch: a thread of the copy of this code that started the starter,
// waiting (in poll, costing nothing) for the starter's or its spare's
// socket to close, as it does when they end however (killed, or ended by
// the kernel for want of memory). A starter that is gone is replaced
// (ReplaceStarterHolding) and a spare that is gone reaped and ordered anew
// at once, not at the process's next start: the process's other copies of
// this code (the engine library's, the crash handler), which replace
// nothing, find the new one under the same descriptor numbers.
void WatchStarter() {
  std::unique_lock<std::mutex> hold(ReplaceMutex());
  int64_t last_action = 0;
  int64_t pause = 0;
  int64_t not_before = 0;
  for (;;) {
    if (g_watch.stop)
      return;
    const int socket = g_starter_socket;
    // The process lets go of its files as it ends (its end puts /dev/null
    // in their place): there is nothing to replace any more.
    struct stat kind = {};
    if (fstat(socket, &kind) != 0 || !S_ISSOCK(kind.st_mode))
      return;
    const int64_t now = MonotonicMs();
    const bool act_now = now >= not_before;
    bool acted = false;
    // The spare's answer, once it came; it comes at once when the spare's
    // socket closed before it was taken (the starter did not make it, or
    // it ended).
    TakeSpareAnswer(false);
    if (g_spare.answer >= 0 && g_spare.socket >= 0 && StarterGone(g_spare.socket))
      TakeSpareAnswer(true);
    const bool starter_gone = StarterGone(socket);
    const bool spare_gone = g_spare.socket >= 0 && g_spare.pid > 0 && !starter_gone &&
                            StarterGone(g_spare.socket);
    if (act_now && starter_gone) {
      ReplaceStarterHolding(socket);
      acted = true;
    } else if (act_now && spare_gone) {
      DropSpare(true);
      OrderSpare(socket);
      acted = true;
    }
    if (acted) {
      // Looks again at once; waits only when it acts again soon.
      pause =
          now - last_action < kWatchQuickMs
              ? std::min(std::max(pause * 2, kWatchFirstPauseMs), kWatchLongestPauseMs)
              : 0;
      last_action = now;
      not_before = now + pause;
      continue;
    }
    // Only descriptors that stay open while the watch runs (their numbers
    // are never closed, only given new sockets, which wakes it): one closed
    // meanwhile could take the number of a file of the user's.
    struct pollfd watched[3];
    nfds_t count = 0;
    watched[count++] = {g_watch.wake, POLLIN, 0};
    if (!starter_gone)
      watched[count++] = {socket, POLLIN, 0};
    if (g_spare.socket >= 0 && !spare_gone)
      watched[count++] = {g_spare.socket, POLLIN, 0};
    const bool waiting = starter_gone || spare_gone;
    const int timeout =
        waiting ? static_cast<int>(std::max<int64_t>(not_before - now, 1)) : -1;
    const int wake = g_watch.wake;
    hold.unlock();
    int ready;
    do {
      ready = poll(watched, count, timeout);
    } while (ready < 0 && errno == EINTR);
    uint64_t woken;
    while (read(wake, &woken, sizeof(woken)) < 0 && errno == EINTR) {
    }
    hold.lock();
  }
}

}  // namespace

// Starts the watch, with every signal blocked in it (the process's signals
// go to its other threads). Called with ReplaceMutex() held.
void StartWatch() {
  if (g_watch.thread != nullptr)
    return;
  g_watch.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (g_watch.wake < 0)
    return;
  g_watch.stop = false;
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  g_watch.thread = new std::thread(WatchStarter);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Ends the watch and waits for its end. Called without ReplaceMutex().
void StopWatch() {
  std::thread* thread = nullptr;
  {
    std::lock_guard<std::mutex> hold(ReplaceMutex());
    g_watch.stop = true;
    WakeWatch();
    thread = g_watch.thread;
    g_watch.thread = nullptr;
  }
  if (thread != nullptr) {
    thread->join();
    delete thread;
  }
  std::lock_guard<std::mutex> hold(ReplaceMutex());
  if (g_watch.wake >= 0)
    close(g_watch.wake);
  g_watch.wake = -1;
}

}  // namespace starter
}  // namespace platform
