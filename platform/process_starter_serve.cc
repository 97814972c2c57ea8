// The process starter (process_starter.h), in the starter itself (the look
// program in kProcessStarterMode): its loop, which serves the requests on
// its socket until the program's end closes, and the child it makes for a
// request, a copy of the starter made with CLONE_PARENT (a child of the
// program) that answers its caller, takes the handed descriptors and
// replaces itself with the program.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>

#include "platform/process_starter_internal.h"

namespace platform {
namespace starter {
namespace {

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
        variable[Length(kProcessStarterVariable)] != '=')
      request->envp[kept++] = variable;
  }
  request->envp[kept] = nullptr;
  return true;
}

// Gives every signal its default action, glibc's own two included (the
// spawn of the starter left them ignored, which an exec keeps): the kernel's
// call, which unlike sigaction takes them. Async-signal-safe.
void ResetSignalActions() {
  struct {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
  } default_action = {SIG_DFL, 0, nullptr, 0};
  for (int signal = 1; signal < _NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP)
      syscall(SYS_rt_sigaction, signal, &default_action, nullptr,
              sizeof(default_action.mask));
  }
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
  ResetSignalActions();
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

}  // namespace
}  // namespace starter

using starter::Answer;
using starter::KeepStandardDescriptors;
using starter::kStarterDropMarginMs;
using starter::MonotonicMs;
using starter::ParseRequest;
using starter::Request;
using starter::StartRequested;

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
