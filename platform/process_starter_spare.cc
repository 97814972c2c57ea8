// The process starter (process_starter.h), in the copy of this code that
// started it: its start and stop, its spare (a second starter asked of the
// starter, idle until the starter is gone), and the replacement of a
// starter that is gone by its spare, or, the spare gone too, by one spawned
// from this process.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "platform/look_program.h"
#include "platform/process_starter_internal.h"

extern char** environ;

namespace platform {
namespace starter {

std::atomic<pid_t> g_starter_pid(-1);
std::atomic<int> g_answer_limit_ms(kStarterAnswerLimitMs);
std::atomic<bool> g_replaces(false);

int g_starter_socket = -1;

std::mutex& ReplaceMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

Spare g_spare;

// The descriptor that holds this process's end of the spare's socket,
// named to the process's other copies of this code (the engine library's,
// the crash handler) by kProcessStarterVariable, so that they reach the
// spare while a starter that is gone has not been replaced yet. Kept for as
// long as the process has a starter, and never anything but the spare's
// socket or, without a spare, a copy of the starter's; -1 when it could not
// be had. Guarded by ReplaceMutex().
int g_spare_slot = -1;

namespace {

// Reaps the starter |pid| whose socket closed: it is ending.
void ReapStarter(pid_t pid) {
  if (pid <= 0)
    return;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    struct pollfd ended = {pidfd, POLLIN, 0};
    int ready;
    do {
      ready = poll(&ended, 1, g_answer_limit_ms.load());
    } while (ready < 0 && errno == EINTR);
    close(pidfd);
  }
  int status;
  while (waitpid(pid, &status, WNOHANG) < 0 && errno == EINTR) {
  }
}

}  // namespace

// Points the spare's descriptor at |socket| (a starter's): a spare it held
// is let go of.
void PointSpareSlotAt(int socket) {
  if (g_spare_slot < 0 || socket < 0 || socket == g_spare_slot)
    return;
  while (dup3(socket, g_spare_slot, O_CLOEXEC) < 0 && errno == EINTR) {
  }
  WakeWatch();
}

// Asks the starter on |socket| for a spare, without waiting: neither for
// room on a full socket nor for the answer, taken later.
void OrderSpare(int socket) {
  if (g_spare_slot < 0)
    return;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
    return;
  SizeStarterSocket(fds);
  std::string program = LookProgramPath();
  std::string mode = kProcessStarterMode;
  char* argv[] = {&program[0], &mode[0], nullptr};
  const size_t size = RequestSize(program.c_str(), argv, environ);
  std::unique_ptr<char[]> buffer(new char[size]);
  const HandedDescriptor handed[] = {{fds[1], kStarterSocketDescriptor}};
  const int64_t deadline = MonotonicMs() + g_answer_limit_ms.load();
  int answer = -1;
  // Standard input, output and error as the starter's, which has the
  // process's of its start.
  const int error =
      SendRequest(socket, program.c_str(), argv, environ, handed, 1,
                  ChildStreams::kInherited, buffer.get(), size, deadline, false, &answer);
  close(fds[1]);
  int placed;
  do {
    placed = error == 0 ? dup3(fds[0], g_spare_slot, O_CLOEXEC) : -1;
  } while (placed < 0 && error == 0 && errno == EINTR);
  close(fds[0]);
  if (placed < 0) {
    if (error == 0) {
      shutdown(answer, SHUT_RD);
      close(answer);
    }
    return;
  }
  g_spare.socket = g_spare_slot;
  g_spare.pid = -1;
  g_spare.answer = answer;
  g_spare.deadline = deadline;
  WakeWatch();
}

// Lets go of the spare: it ends once its socket closed, and one made later
// ends before it serves. Reaps it when |reap| (waiting for its end).
void DropSpare(bool reap) {
  if (g_spare.answer >= 0) {
    shutdown(g_spare.answer, SHUT_RD);
    close(g_spare.answer);
  }
  // Its socket's last copy here goes: the starter's takes its place.
  if (g_spare.socket >= 0)
    PointSpareSlotAt(g_starter_socket);
  const pid_t pid = g_spare.pid;
  g_spare = Spare();
  WakeWatch();
  if (reap)
    ReapStarter(pid);
}

// Takes the starter's answer about the spare if it came, or, when
// |wait|, once it comes (by the order's deadline). A spare not made is let
// go of.
void TakeSpareAnswer(bool wait) {
  if (g_spare.answer < 0)
    return;
  if (!wait) {
    struct pollfd ready = {g_spare.answer, POLLIN, 0};
    if (poll(&ready, 1, 0) <= 0)
      return;
  }
  const pid_t pid = TakeAnswer(g_spare.answer, g_spare.deadline);
  g_spare.answer = -1;
  WakeWatch();
  if (pid > 0)
    g_spare.pid = pid;
  else
    DropSpare(false);
}

// Before a start: the spare's answer taken when it came, a spare that is
// gone (killed) reaped, and a new one asked for when there is none.
void TendSpare(int socket) {
  std::lock_guard<std::mutex> hold(ReplaceMutex());
  if (!g_replaces.load() || g_starter_socket != socket)
    return;
  TakeSpareAnswer(false);
  if (g_spare.socket >= 0 && g_spare.pid > 0 && StarterGone(g_spare.socket))
    DropSpare(true);
  if (g_spare.socket < 0)
    OrderSpare(socket);
}

// Puts a new starter in place of the one on |socket|, which is gone, under
// the same descriptor number (the engine library's copy of this code finds
// it there too) and reaps the old one. The new one is the spare, when it is
// there; else (the spare gone too, or not made yet) one spawned from this
// process. False with errno when none could be started: starts then fail
// with ELIBACC, as before. A new spare is asked of the new starter. Called
// with ReplaceMutex() held.
bool ReplaceStarterHolding(int socket) {
  if (!g_replaces.load() || g_starter_socket != socket || !StarterGone(socket))
    return true;  // replaced meanwhile, or stopped
  ReapStarter(g_starter_pid.exchange(-1));
  // An answer the starter did not give comes at once now: it ended.
  TakeSpareAnswer(true);
  if (g_spare.socket >= 0 && !StarterGone(g_spare.socket) &&
      dup3(g_spare.socket, socket, O_CLOEXEC) >= 0) {
    // The spare's descriptor holds a copy of the new starter's socket until
    // the next spare takes it.
    g_starter_pid.store(g_spare.pid);
    g_spare = Spare();
    WakeWatch();
    OrderSpare(socket);
    return true;
  }
  DropSpare(true);
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
    return false;
  SizeStarterSocket(fds);
  pid_t pid = -1;
  const int error = SpawnStarter(fds[1], false, &pid);
  close(fds[1]);
  if (error == 0 && dup3(fds[0], socket, O_CLOEXEC) < 0) {
    // Not in place: it ends once its socket closes.
    const int dup_error = errno;
    close(fds[0]);
    ReapStarter(pid);
    errno = dup_error;
    return false;
  }
  close(fds[0]);
  if (error != 0) {
    errno = error;
    return false;
  }
  g_starter_pid.store(pid);
  WakeWatch();
  PointSpareSlotAt(socket);
  OrderSpare(socket);
  return true;
}

bool ReplaceStarter(int socket) {
  std::lock_guard<std::mutex> hold(ReplaceMutex());
  return ReplaceStarterHolding(socket);
}

}  // namespace starter

using starter::DropSpare;
using starter::FormatInt;
using starter::g_answer_limit_ms;
using starter::g_replaces;
using starter::g_spare;
using starter::g_spare_slot;
using starter::g_starter_pid;
using starter::g_starter_socket;
using starter::OrderSpare;
using starter::ReplaceMutex;
using starter::SizeStarterSocket;
using starter::SpawnStarter;
using starter::StartWatch;
using starter::StopWatch;
using starter::TakeSpareAnswer;

bool StartProcessStarter() {
  int fds[2];
  int error = 0;
  pid_t pid = -1;
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    error = errno;
  } else {
    SizeStarterSocket(fds);
    error = SpawnStarter(fds[1], true, &pid);
    close(fds[1]);
    if (error != 0)
      close(fds[0]);
  }
  std::lock_guard<std::mutex> hold(ReplaceMutex());
  // The spare's descriptor, a copy of the starter's socket until the spare
  // is ordered.
  g_spare_slot = error == 0 ? fcntl(fds[0], F_DUPFD_CLOEXEC, 0) : -1;
  char value[96];
  size_t length = FormatInt(error == 0 ? fds[0] : kStarterGone, value);
  value[length++] = ',';
  length += FormatInt(static_cast<long>(getpid()), value + length);
  value[length++] = ',';
  FormatInt(g_spare_slot, value + length);
  setenv(kProcessStarterVariable, value, 1);
  if (error != 0) {
    errno = error;
    return false;
  }
  g_starter_pid.store(pid);
  g_starter_socket = fds[0];
  g_replaces.store(true);
  OrderSpare(fds[0]);
  StartWatch();
  return true;
}

void SetStarterAnswerLimitMs(int limit_ms) {
  g_answer_limit_ms.store(limit_ms > 0 ? limit_ms : kStarterAnswerLimitMs);
}

pid_t ProcessStarterPid() {
  return g_starter_pid.load();
}

pid_t ProcessStarterSparePid() {
  std::lock_guard<std::mutex> hold(ReplaceMutex());
  TakeSpareAnswer(true);
  return g_spare.pid;
}

void StopProcessStarter() {
  StopWatch();
  std::lock_guard<std::mutex> hold(ReplaceMutex());
  g_replaces.store(false);
  const int socket = g_starter_socket;
  DropSpare(false);
  unsetenv(kProcessStarterVariable);
  g_starter_socket = -1;
  if (socket >= 0)
    close(socket);
  if (g_spare_slot >= 0)
    close(g_spare_slot);
  g_spare_slot = -1;
  g_starter_pid.store(-1);
}

}  // namespace platform
