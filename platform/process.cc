#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/inherited_descriptors.h"

extern char** environ;

namespace platform {

uint32_t GetCurrentProcessId() {
  return static_cast<uint32_t>(getpid());
}

uint32_t GetCurrentThreadId() {
  return static_cast<uint32_t>(syscall(SYS_gettid));
}

uint64_t GetTickCount64() {
  struct timespec now;
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u +
         static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

uint32_t GetTickCount() {
  return static_cast<uint32_t>(GetTickCount64());
}

namespace {

// In a forked child of a process that may have other threads: only
// async-signal-safe calls. Writes errno to |report_fd| when the program
// cannot be started; a successful exec closes |report_fd| instead.
[[noreturn]] void ExecInChild(char* const argv[], const char* folder, int report_fd) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  CloseInheritedDescriptors(report_fd);
  if (chdir(folder) == 0)
    execve(argv[0], argv, environ);
  const int error = errno;
  ssize_t ignored = write(report_fd, &error, sizeof(error));
  (void)ignored;
  _exit(127);
}

}  // namespace

bool StartDetachedProcess(char* const argv[], const std::string& folder) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0)
    return false;
  const pid_t middle = fork();
  if (middle == 0) {
    close(report[0]);
    const pid_t program = fork();
    if (program == 0)
      ExecInChild(argv, folder.c_str(), report[1]);
    _exit(program < 0 ? 1 : 0);
  }
  const int fork_error = errno;
  close(report[1]);
  if (middle < 0) {
    close(report[0]);
    errno = fork_error;
    return false;
  }
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // Nothing to read once the program's exec has closed the pipe's last
  // writer; an errno value when it failed.
  int error = 0;
  ssize_t n;
  do {
    n = read(report[0], &error, sizeof(error));
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof(error))) {
    errno = error;
    return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    errno = EAGAIN;
    return false;
  }
  return true;
}

}  // namespace platform
