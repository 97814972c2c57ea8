// The process starter (process_starter.h), the caller's side: a start
// asked of the process's starter (its spare while a starter that is gone is
// not replaced yet), asked again of the starter in its place when the one
// asked ended before it made the child, or, in a process without a starter,
// made here (process_starter_spawn.cc); the request's exchange on the
// starter's socket; and the variable that names the starter to the
// process's copies of this code.
#include "platform/process_starter.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "platform/process_starter_internal.h"

extern char** environ;

namespace platform {

const char kProcessStarterVariable[] = "QUILLON_PROCESS_STARTER";
const char kProcessStarterMode[] = "serve-starts";

namespace starter {

// Whether the starter on |socket| is gone: its end closed (it never writes
// on this socket), at once or within |wait_ms|.
bool StarterGone(int socket, int wait_ms) {
  const int64_t deadline = MonotonicMs() + wait_ms;
  struct pollfd state = {socket, POLLIN, 0};
  for (;;) {
    const int64_t left = deadline - MonotonicMs();
    const int ready = poll(&state, 1, left > 0 ? static_cast<int>(left) : 0);
    if (ready >= 0 || errno != EINTR)
      return ready > 0 && (state.revents & (POLLHUP | POLLERR | POLLIN)) != 0;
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
pid_t TakeAnswer(int answer, int64_t deadline, int* error) {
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

namespace {

// Whether each of the |count| descriptors |handed| is a pipe or a socket:
// what the starter may close without a file system's flush (a close of a
// file on a share that does not answer would hold it). Asked of the
// descriptors alone, never of a file system. Async-signal-safe.
bool OnlyPipesAndSockets(const HandedDescriptor* handed, int count) {
  for (int i = 0; i < count; ++i) {
    int type = 0;
    socklen_t size = sizeof(type);
    if (fcntl(handed[i].fd, F_GETPIPE_SZ) < 0 &&
        getsockopt(handed[i].fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0)
      return false;
  }
  return true;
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

}  // namespace starter

using starter::AskStarter;
using starter::g_answer_limit_ms;
using starter::g_replaces;
using starter::kStarterEndingMs;
using starter::MonotonicMs;
using starter::OnlyPipesAndSockets;
using starter::ReadStarterVariable;
using starter::ReplaceStarter;
using starter::RequestSize;
using starter::SpawnFromThisProcess;
using starter::StarterGone;
using starter::TendSpare;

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

pid_t SpawnThroughStarter(int socket,
                          const char* path,
                          char* const argv[],
                          char* const envp[],
                          const HandedDescriptor* handed,
                          int handed_count,
                          ChildStreams streams,
                          char* buffer,
                          size_t capacity) {
  if (handed_count < 0 || !OnlyPipesAndSockets(handed, handed_count)) {
    errno = EINVAL;
    return -1;
  }
  // A starter that stopped answering makes the start fail, not hang; it
  // does not make the child later.
  return AskStarter(socket, path, argv, envp, handed, handed_count, streams, buffer,
                    capacity, MonotonicMs() + g_answer_limit_ms.load(), nullptr);
}

pid_t SpawnChild(const std::string& path,
                 char* const argv[],
                 const std::vector<HandedDescriptor>& handed,
                 ChildStreams streams) {
  if (handed.size() > static_cast<size_t>(kMostHandedDescriptors) ||
      !OnlyPipesAndSockets(handed.data(), static_cast<int>(handed.size()))) {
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
  return SpawnFromThisProcess(path, argv, handed, streams);
}

}  // namespace platform
