#include "platform/process_starter.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/look_program.h"

extern char** environ;

namespace platform {

const char kProcessStarterVariable[] = "QUILLON_PROCESS_STARTER";
const char kProcessStarterMode[] = "serve-starts";

namespace {

// Spawn attributes for a child with no signal blocked and every signal's
// action the default; the caller destroys them.
void InitAttributesWithDefaultSignals(posix_spawnattr_t* attributes) {
  posix_spawnattr_init(attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(attributes, &none);
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigdefault(attributes, &defaults);
  posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

constexpr uint32_t kRequestMagic = 0x51505332;  // "QPS2"

// What SendRequest and TakeAnswer tell (never an errno) when the starter
// asked ended before it took the request or answered it: nothing was made,
// and a start may ask again. Callers report it as ELIBACC.
constexpr int kStarterEnded = -1;

// A request whose caller has less than this left of its wait is not served:
// its caller has given up on it, or is about to.
constexpr int64_t kStarterDropMarginMs = 1000;

// A request: this header, then the program's path, its arguments and its
// environment, each ending with a zero byte. With it come the answer's
// socket and the handed descriptors (SCM_RIGHTS), in that order.
struct RequestHeader {
  uint32_t magic;
  uint32_t streams;  // ChildStreams
  uint32_t handed;
  int32_t targets[kMostHandedDescriptors];
  uint32_t argc;
  uint32_t envc;
  // When the caller stops waiting for the answer (CLOCK_MONOTONIC, ms).
  int64_t deadline_ms;
};

struct Answer {
  int32_t pid;
  int32_t error;
};

std::atomic<pid_t> g_starter_pid(-1);
std::atomic<int> g_answer_limit_ms(kStarterAnswerLimitMs);
// Whether this copy of the code started the process's starter, and so puts
// a new one in place of one that is gone.
std::atomic<bool> g_replaces(false);

// This process's end of the starter's socket, in the copy of this code that
// started it; -1 without one. Its number stays while starters are replaced.
// Guarded by ReplaceMutex().
int g_starter_socket = -1;

// Replacing a starter that is gone: one at a time.
std::mutex& ReplaceMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

// --- Async-signal-safe helpers ------------------------------------------------

size_t Length(const char* text) {
  size_t length = 0;
  while (text[length])
    ++length;
  return length;
}

bool StartsWith(const char* text, const char* prefix) {
  while (*prefix) {
    if (*text++ != *prefix++)
      return false;
  }
  return true;
}

// Parses a decimal integer (an optional '-') up to |end|; false on anything
// else.
bool ParseInt(const char** at, char end, long* value) {
  const char* p = *at;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  if (*p < '0' || *p > '9')
    return false;
  long result = 0;
  while (*p >= '0' && *p <= '9') {
    if (result > 100000000L)
      return false;
    result = result * 10 + (*p++ - '0');
  }
  if (*p != end)
    return false;
  *at = p + (end ? 1 : 0);
  *value = negative ? -result : result;
  return true;
}

// Writes |value| in decimal; the length.
size_t FormatInt(long value, char* out) {
  char digits[24];
  size_t count = 0;
  const bool negative = value < 0;
  unsigned long magnitude =
      negative ? static_cast<unsigned long>(-value) : static_cast<unsigned long>(value);
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude);
  size_t length = 0;
  if (negative)
    out[length++] = '-';
  while (count)
    out[length++] = digits[--count];
  out[length] = '\0';
  return length;
}

int64_t MonotonicMs() {
  struct timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits for |events| on |fd| until |deadline|; false on a time-out (errno
// ETIMEDOUT) or an error.
bool PollUntil(int fd, short events, int64_t deadline) {
  for (;;) {
    const int64_t left = deadline - MonotonicMs();
    if (left <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    struct pollfd ready = {fd, events, 0};
    const int result = poll(&ready, 1, static_cast<int>(left));
    if (result > 0)
      return true;
    if (result < 0 && errno != EINTR)
      return false;
  }
}

// Copies |text| and its zero byte to buffer[*used]; false when it does not
// fit.
bool Append(char* buffer, size_t capacity, size_t* used, const char* text) {
  const size_t length = Length(text) + 1;
  if (length > capacity - *used)
    return false;
  for (size_t i = 0; i < length; ++i)
    buffer[*used + i] = text[i];
  *used += length;
  return true;
}

// --- In the starter -------------------------------------------------------------

// A parsed request; its pointers into the request's buffer.
struct Request {
  const RequestHeader* header = nullptr;
  const char* path = nullptr;
  std::unique_ptr<char*[]> argv;
  std::unique_ptr<char*[]> envp;
};

bool ParseRequest(char* data, size_t size, Request* request) {
  if (size < sizeof(RequestHeader))
    return false;
  const RequestHeader* header = reinterpret_cast<const RequestHeader*>(data);
  if (header->magic != kRequestMagic || header->handed > kMostHandedDescriptors ||
      header->streams > static_cast<uint32_t>(ChildStreams::kInherited) ||
      header->argc == 0 || header->argc > size || header->envc > size) {
    return false;
  }
  for (uint32_t i = 0; i < header->handed; ++i) {
    if (header->targets[i] < 0 || header->targets[i] > kStarterSocketDescriptor)
      return false;
  }
  // The strings: path, argc arguments, envc variables.
  const size_t count = 1 + static_cast<size_t>(header->argc) + header->envc;
  std::unique_ptr<char*[]> strings(new char*[count]);
  size_t at = sizeof(RequestHeader);
  for (size_t i = 0; i < count; ++i) {
    if (at >= size)
      return false;
    strings[i] = data + at;
    while (at < size && data[at])
      ++at;
    if (at == size)
      return false;  // no zero byte
    ++at;
  }
  if (at != size)
    return false;
  request->header = header;
  request->path = strings[0];
  request->argv.reset(new char*[header->argc + 1]);
  for (uint32_t i = 0; i < header->argc; ++i)
    request->argv[i] = strings[1 + i];
  request->argv[header->argc] = nullptr;
  // The child does not inherit the name of its parent's starter.
  request->envp.reset(new char*[header->envc + 1]);
  size_t kept = 0;
  for (uint32_t i = 0; i < header->envc; ++i) {
    char* variable = strings[1 + header->argc + i];
    if (!StartsWith(variable, kProcessStarterVariable) ||
        variable[sizeof(kProcessStarterVariable) - 1] != '=')
      request->envp[kept++] = variable;
  }
  request->envp[kept] = nullptr;
  return true;
}

// In the new child: answers its caller on |answer| with its pid, takes the
// handed descriptors and the standard streams, drops the rest of the
// starter's (its socket and the copies handed to it: nothing but pipes and
// sockets) and replaces itself with the program. An answer that cannot land
// (its caller gave up, and shut its end) ends it, having run nothing; the
// starter's own end does not matter once it is made.
[[noreturn]] void BecomeProgram(const Request& request, const int* handed, int answer) {
  const RequestHeader& header = *request.header;
  const Answer made = {static_cast<int32_t>(getpid()), 0};
  ssize_t sent;
  do {
    sent = send(answer, &made, sizeof(made), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof(made)))
    _exit(127);
  bool taken[kStarterSocketDescriptor + 1] = {};
  for (uint32_t i = 0; i < header.handed; ++i) {
    const int target = header.targets[i];
    // The handed copies all lie above kStarterSocketDescriptor.
    if (dup2(handed[i], target) < 0)
      _exit(127);
    taken[target] = true;
  }
  if (static_cast<ChildStreams>(header.streams) == ChildStreams::kNull) {
    for (int fd = 0; fd <= STDERR_FILENO; ++fd) {
      if (taken[fd])
        continue;
      const int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null_fd < 0)
        _exit(127);
      if (null_fd != fd) {
        if (dup2(null_fd, fd) < 0)
          _exit(127);
        close(null_fd);
      }
    }
  }
  if (!taken[kStarterSocketDescriptor])
    close(kStarterSocketDescriptor);
  syscall(SYS_close_range, kStarterSocketDescriptor + 1, ~0u, 0);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(request.path, request.argv.get(), request.envp.get());
  _exit(127);
}

// Makes the child of |request|, which answers on |answer| itself; its pid,
// or -errno.
long StartRequested(const Request& request, const int* handed, int answer) {
  // A program that cannot be run is answered now, not by a child that ends.
  if (access(request.path, X_OK) != 0)
    return -errno;
  // The child's parent is the program: it waits for it as for its own.
  const long pid =
      syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  if (pid < 0)
    return -errno;
  if (pid == 0)
    BecomeProgram(request, handed, answer);
  return pid;
}

// Makes sure standard input, output and error are open, so that descriptors
// received later lie above the starter's socket.
void KeepStandardDescriptors() {
  for (int fd = 0; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0)
      continue;
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0 && null_fd != fd) {
      dup2(null_fd, fd);
      close(null_fd);
    }
  }
}

void SizeStarterSocket(const int fds[2]) {
  const int buffer_size = static_cast<int>(2 * kStarterRequestLimit);
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof(buffer_size));
  setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof(buffer_size));
}

// Spawns a starter serving on |child_end|; 0 and its pid in *pid, or the
// errno. The first one, made while only standard input, output and error
// and this process's own are open, gets the socket as
// kStarterSocketDescriptor and no other descriptor. One made later in place
// of a starter that is gone comes from a process whose descriptors are all
// close-on-exec: nothing is closed in the child before its exec (a close
// there could wait on a share that does not answer, holding the caller),
// and the socket keeps its number, which its arguments name.
int SpawnStarter(int child_end, bool first, pid_t* pid) {
  std::string program = LookProgramPath();
  std::string mode = kProcessStarterMode;
  char descriptor[24];
  FormatInt(child_end, descriptor);
  char* argv[] = {&program[0], &mode[0], first ? nullptr : descriptor, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (first) {
    posix_spawn_file_actions_adddup2(&actions, child_end, kStarterSocketDescriptor);
    posix_spawn_file_actions_addclosefrom_np(&actions, kStarterSocketDescriptor + 1);
  } else {
    // Only clears its close-on-exec flag, in the child.
    posix_spawn_file_actions_adddup2(&actions, child_end, child_end);
  }
  posix_spawnattr_t attributes;
  InitAttributesWithDefaultSignals(&attributes);
  const int error =
      posix_spawn(pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return error;
}

// Whether the starter on |socket| is gone: its end closed (it never writes
// on this socket), at once or within |wait_ms|.
bool StarterGone(int socket, int wait_ms = 0) {
  const int64_t deadline = MonotonicMs() + wait_ms;
  struct pollfd state = {socket, POLLIN, 0};
  for (;;) {
    const int64_t left = deadline - MonotonicMs();
    const int ready = poll(&state, 1, left > 0 ? static_cast<int>(left) : 0);
    if (ready >= 0 || errno != EINTR)
      return ready > 0 && (state.revents & (POLLHUP | POLLERR | POLLIN)) != 0;
  }
}

// How long a start whose answer did not come waits to see whether its
// starter is gone: an ending starter releases the request it held (and with
// it the answer's socket) and its own socket in no set order.
constexpr int kStarterEndingMs = 1000;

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

// Sends the request to start |path| (see SpawnThroughStarter) to the
// starter on |socket|, its caller waiting for the answer until |deadline|;
// when the starter's socket is full, waits for room until then, or, unless
// |wait_for_room|, not at all. 0 and in *answer this process's end of the
// answer's socket, or the errno. Async-signal-safe.
int SendRequest(int socket,
                const char* path,
                char* const argv[],
                char* const envp[],
                const HandedDescriptor* handed,
                int handed_count,
                ChildStreams streams,
                char* buffer,
                size_t capacity,
                int64_t deadline,
                bool wait_for_room,
                int* answer) {
  if (socket < 0)
    return ELIBACC;
  if (handed_count < 0 || handed_count > kMostHandedDescriptors || argv == nullptr ||
      argv[0] == nullptr || capacity < sizeof(RequestHeader)) {
    return EINVAL;
  }
  RequestHeader* header = reinterpret_cast<RequestHeader*>(buffer);
  *header = RequestHeader();
  header->magic = kRequestMagic;
  header->deadline_ms = deadline;
  header->streams = static_cast<uint32_t>(streams);
  header->handed = static_cast<uint32_t>(handed_count);
  for (int i = 0; i < handed_count; ++i)
    header->targets[i] = handed[i].target;
  size_t used = sizeof(RequestHeader);
  bool fits = Append(buffer, capacity, &used, path);
  for (char* const* at = argv; fits && *at; ++at) {
    fits = Append(buffer, capacity, &used, *at);
    ++header->argc;
  }
  for (char* const* at = envp; fits && at && *at; ++at) {
    fits = Append(buffer, capacity, &used, *at);
    ++header->envc;
  }
  if (!fits || used > kStarterRequestLimit)
    return E2BIG;

  int answer_fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, answer_fds) != 0)
    return errno;
  int sent_fds[1 + kMostHandedDescriptors];
  sent_fds[0] = answer_fds[1];
  for (int i = 0; i < handed_count; ++i)
    sent_fds[1 + i] = handed[i].fd;
  union {
    char space[CMSG_SPACE(sizeof(sent_fds))];
    struct cmsghdr align;
  } control;
  for (size_t i = 0; i < sizeof(control.space); ++i)
    control.space[i] = 0;
  struct iovec part = {buffer, used};
  struct msghdr message = {};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control.space;
  message.msg_controllen = CMSG_SPACE(sizeof(int) * (1 + handed_count));
  struct cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int) * (1 + handed_count));
  int* rights_fds = reinterpret_cast<int*>(CMSG_DATA(rights));
  for (int i = 0; i < 1 + handed_count; ++i)
    rights_fds[i] = sent_fds[i];

  int error = 0;
  for (;;) {
    if (sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
      break;
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN || !wait_for_room || !PollUntil(socket, POLLOUT, deadline)) {
      if (errno == EMSGSIZE)
        error = E2BIG;
      else if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)
        error = kStarterEnded;
      else
        error = ELIBACC;
      break;
    }
  }
  close(answer_fds[1]);
  if (error != 0) {
    close(answer_fds[0]);
    return error;
  }
  *answer = answer_fds[0];
  return 0;
}

// Waits until |deadline| for the answer on |answer| (SendRequest's) and
// closes it: the pid of the child made, or -1 with errno set. Once the wait
// is over the answer cannot land any more, and a child made then ends
// before its program. *error (when given) is kStarterEnded (never left in
// errno) when the answer's socket closed unanswered before the deadline: the request and
// every copy of the answer's socket are gone, so nothing was made that runs, or ever will
// be (the starter ended before it made the child, or the child ended before it answered).
// Async-signal-safe.
pid_t TakeAnswer(int answer, int64_t deadline, int* error = nullptr) {
  Answer got_answer = {-1, ELIBACC};
  ssize_t got = -1;
  while (PollUntil(answer, POLLIN, deadline)) {
    got = recv(answer, &got_answer, sizeof(got_answer), 0);
    if (got >= 0 || errno != EINTR)
      break;
  }
  if (got == 0 && error != nullptr)
    *error = kStarterEnded;
  if (got < 0) {
    // One that landed just now is taken.
    shutdown(answer, SHUT_RD);
    do {
      got = recv(answer, &got_answer, sizeof(got_answer), MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
  }
  close(answer);
  // The starter ended (or did not answer) before it answered.
  if (got != static_cast<ssize_t>(sizeof(got_answer)))
    got_answer = {-1, ELIBACC};
  if (got_answer.pid <= 0) {
    errno = got_answer.error > 0 ? got_answer.error : ELIBACC;
    return -1;
  }
  return static_cast<pid_t>(got_answer.pid);
}

// SpawnThroughStarter, its caller waiting until |deadline|; *ended (when
// given) true when the starter asked ended before it took the request or
// answered it: nothing was made, and the start may be asked again of the
// starter in its place. Async-signal-safe.
pid_t AskStarter(int socket,
                 const char* path,
                 char* const argv[],
                 char* const envp[],
                 const HandedDescriptor* handed,
                 int handed_count,
                 ChildStreams streams,
                 char* buffer,
                 size_t capacity,
                 int64_t deadline,
                 bool* ended) {
  if (ended != nullptr)
    *ended = false;
  int answer = -1;
  int error = SendRequest(socket, path, argv, envp, handed, handed_count, streams, buffer,
                          capacity, deadline, true, &answer);
  if (error == 0) {
    const pid_t pid = TakeAnswer(answer, deadline, &error);
    if (pid >= 0 || error != kStarterEnded)
      return pid;
  }
  if (error == kStarterEnded) {
    if (ended != nullptr)
      *ended = true;
    error = ELIBACC;
  }
  errno = error;
  return -1;
}

// The size of a request to start |path| with |argv| and |envp|.
size_t RequestSize(const char* path, char* const argv[], char* const envp[]) {
  size_t size = sizeof(RequestHeader) + Length(path) + 1;
  for (char* const* at = argv; *at; ++at)
    size += Length(*at) + 1;
  for (char* const* at = envp; at && *at; ++at)
    size += Length(*at) + 1;
  return size;
}

// The starter's spare, in the copy of this code that replaces the starter:
// a second starter, asked of the starter (so it holds nothing of this
// process's either, and is a child of this process) and idle until the
// starter is gone, when its socket takes the starter's number. Guarded by
// ReplaceMutex().
struct Spare {
  int socket = -1;  // this process's end of its socket: g_spare_slot, once ordered
  pid_t pid = -1;   // once the starter answered
  int answer = -1;  // the starter's answer, while it has not come
  int64_t deadline = 0;
};
Spare g_spare;

// The descriptor that holds this process's end of the spare's socket,
// named to the process's other copies of this code (the engine library's,
// the crash handler) by kProcessStarterVariable, so that they reach the
// spare while a starter that is gone has not been replaced yet. Kept for as
// long as the process has a starter, and never anything but the spare's
// socket or, without a spare, a copy of the starter's; -1 when it could not
// be had. Guarded by ReplaceMutex().
int g_spare_slot = -1;

// The watch on the starter and its spare (WatchStarter), in the copy of
// this code that replaces the starter. Guarded by ReplaceMutex().
struct Watch {
  std::thread* thread = nullptr;
  int wake = -1;  // an eventfd: what it watches changed, or it is to stop
  bool stop = false;
};
Watch g_watch;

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

// Reads kProcessStarterVariable: false when the process has none, or one
// that names another process's starter (inherited from the process that
// started this one). Async-signal-safe.
bool ReadStarterVariable(long* fd, long* spare) {
  if (environ == nullptr)
    return false;
  const size_t name_length = sizeof(kProcessStarterVariable) - 1;
  for (char** at = environ; *at; ++at) {
    if (!StartsWith(*at, kProcessStarterVariable) || (*at)[name_length] != '=')
      continue;
    const char* value = *at + name_length + 1;
    long owner = 0;
    *spare = -1;
    if (!ParseInt(&value, ',', fd))
      return false;
    const char* rest = value;
    if (!ParseInt(&value, '\0', &owner)) {
      value = rest;
      if (!ParseInt(&value, ',', &owner) || !ParseInt(&value, '\0', spare))
        return false;
    }
    return owner == static_cast<long>(getpid());
  }
  return false;
}

}  // namespace

int ProcessStarterSocket() {
  long fd = 0;
  long spare = -1;
  if (!ReadStarterVariable(&fd, &spare))
    return kNoStarter;
  return fd >= 0 ? static_cast<int>(fd) : kStarterGone;
}

int LiveProcessStarterSocket() {
  long fd = 0;
  long spare = -1;
  if (!ReadStarterVariable(&fd, &spare))
    return kNoStarter;
  if (fd < 0)
    return kStarterGone;
  if (spare >= 0 && StarterGone(static_cast<int>(fd)) &&
      !StarterGone(static_cast<int>(spare)))
    return static_cast<int>(spare);
  return static_cast<int>(fd);
}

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

pid_t SpawnThroughStarter(int socket,
                          const char* path,
                          char* const argv[],
                          char* const envp[],
                          const HandedDescriptor* handed,
                          int handed_count,
                          ChildStreams streams,
                          char* buffer,
                          size_t capacity) {
  // A starter that stopped answering makes the start fail, not hang; it
  // does not make the child later.
  return AskStarter(socket, path, argv, envp, handed, handed_count, streams, buffer,
                    capacity, MonotonicMs() + g_answer_limit_ms.load(), nullptr);
}

pid_t SpawnChild(const std::string& path,
                 char* const argv[],
                 const std::vector<HandedDescriptor>& handed,
                 ChildStreams streams) {
  if (handed.size() > static_cast<size_t>(kMostHandedDescriptors)) {
    errno = EINVAL;
    return -1;
  }
  const int socket = ProcessStarterSocket();
  if (socket != kNoStarter) {
    const size_t size = RequestSize(path.c_str(), argv, environ);
    if (size > kStarterRequestLimit) {
      errno = E2BIG;
      return -1;
    }
    std::unique_ptr<char[]> buffer(new char[size]);
    // A starter that is gone (killed, or ended by the kernel for want of
    // memory) is replaced, also when it goes while it is asked; a request it
    // ended without answering made nothing that runs, so it is asked again,
    // at once, of the starter in its place, within the same wait.
    const int64_t deadline = MonotonicMs() + g_answer_limit_ms.load();
    constexpr int kMostAttempts = 3;
    for (int attempt = 1;; ++attempt) {
      int target = socket;
      if (socket >= 0 && g_replaces.load()) {
        if (StarterGone(socket) && !ReplaceStarter(socket)) {
          errno = ELIBACC;
          return -1;
        }
        TendSpare(socket);
      } else if (socket >= 0) {
        // The copy of this code that started the starter replaces it;
        // until it did, its spare serves.
        target = LiveProcessStarterSocket();
      }
      // The start asks through its own copy of the starter's socket: the
      // number may get the socket of the starter put in its place at any
      // moment (by the watch), while what tells whether to ask again is
      // whether the starter asked is gone.
      const int asked = target >= 0 ? fcntl(target, F_DUPFD_CLOEXEC, 0) : target;
      if (target >= 0 && asked < 0)
        return -1;
      bool ended = false;
      const pid_t pid = AskStarter(asked, path.c_str(), argv, environ, handed.data(),
                                   static_cast<int>(handed.size()), streams, buffer.get(),
                                   size, deadline, &ended);
      const int error = errno;
      // An ending starter releases the request it held (and with it the
      // answer's socket) and its own socket in no set order.
      const bool ask_again =
          pid < 0 && ended && attempt < kMostAttempts &&
          StarterGone(
              asked,
              static_cast<int>(std::max<int64_t>(
                  0, std::min<int64_t>(kStarterEndingMs, deadline - MonotonicMs()))));
      if (asked >= 0)
        close(asked);
      if (!ask_again) {
        errno = error;
        return pid;
      }
    }
  }

  // No starter: a tool or a test, which holds nothing on a user's share.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  bool taken[kStarterSocketDescriptor + 1] = {};
  int highest = STDERR_FILENO;
  for (const HandedDescriptor& one : handed) {
    posix_spawn_file_actions_adddup2(&actions, one.fd, one.target);
    if (one.target >= 0 && one.target <= kStarterSocketDescriptor)
      taken[one.target] = true;
    if (one.target > highest)
      highest = one.target;
  }
  if (streams == ChildStreams::kNull) {
    for (int fd = 0; fd <= STDERR_FILENO; ++fd) {
      if (!taken[fd])
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                         fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, highest + 1);
  posix_spawnattr_t attributes;
  InitAttributesWithDefaultSignals(&attributes);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return pid;
}

int RunProcessStarter(int socket) {
  // A starter made in place of one that was gone gets its socket where the
  // program had it free; it serves on kStarterSocketDescriptor all the same.
  if (socket != kStarterSocketDescriptor) {
    if (dup2(socket, kStarterSocketDescriptor) < 0)
      return 1;
    close(socket);
    socket = kStarterSocketDescriptor;
  }
  // What the program inherited without close-on-exec from whatever started
  // it (never one of its own files, all close-on-exec) is not held here, also
  // when a starter made in place of one that is gone got its socket as
  // kStarterSocketDescriptor. The first one has nothing to close here.
  syscall(SYS_close_range, kStarterSocketDescriptor + 1, ~0u, 0);
  KeepStandardDescriptors();
  static char request_buffer[kStarterRequestLimit];
  for (;;) {
    int received[1 + kMostHandedDescriptors];
    union {
      char space[CMSG_SPACE(sizeof(received)) + CMSG_SPACE(sizeof(int) * 8)];
      struct cmsghdr align;
    } control;
    struct iovec part = {request_buffer, sizeof(request_buffer)};
    struct msghdr message = {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.space;
    message.msg_controllen = sizeof(control.space);
    const ssize_t got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return 0;  // the program's end closed: it ended
    int count = 0;
    bool too_many = false;
    for (struct cmsghdr* header = CMSG_FIRSTHDR(&message); header;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
        continue;
      const int* fds = reinterpret_cast<const int*>(CMSG_DATA(header));
      const size_t n = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < n; ++i) {
        if (count < 1 + kMostHandedDescriptors) {
          received[count++] = fds[i];
        } else {
          close(fds[i]);
          too_many = true;
        }
      }
    }
    if (count == 0)
      continue;  // nobody to answer
    Answer answer = {-1, 0};
    Request request;
    if (too_many || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
      answer.error = E2BIG;
    } else if (!ParseRequest(request_buffer, static_cast<size_t>(got), &request) ||
               static_cast<int>(request.header->handed) != count - 1) {
      answer.error = EINVAL;
    } else if (MonotonicMs() > request.header->deadline_ms - kStarterDropMarginMs) {
      // Its caller stopped waiting (this starter was held up, or came late):
      // what it asked for is not made now.
      answer.error = ELIBACC;
    } else {
      // The child answers with its pid itself, before its program runs.
      const long pid = StartRequested(request, received + 1, received[0]);
      if (pid > 0)
        answer.pid = static_cast<int32_t>(pid);
      else
        answer.error = static_cast<int32_t>(-pid);
    }
    for (int i = 1; i < count; ++i)
      close(received[i]);
    if (answer.pid <= 0)
      send(received[0], &answer, sizeof(answer), MSG_NOSIGNAL | MSG_DONTWAIT);
    close(received[0]);
  }
}

}  // namespace platform
