#include "platform/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "platform/look_program.h"
#include "platform/process.h"

namespace platform {

namespace {

std::mutex& LeftoverMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<pid_t>& Leftovers() {
  static std::vector<pid_t>* pids = new std::vector<pid_t>();
  return *pids;
}

// True when |pid| has ended and was reaped; its status goes to |status|.
bool TryReap(pid_t pid, int* status) {
  pid_t result;
  do {
    result = waitpid(pid, status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  // ECHILD: someone else reaped it; nothing is left to wait for.
  return result == pid || (result < 0 && errno == ECHILD);
}

std::vector<char*> ArgvPointers(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (const std::string& arg : argv)
    pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (pid_ <= 0 || status_)
    return;
  int status = 0;
  if (TryReap(pid_, &status))
    return;
  std::lock_guard<std::mutex> lock(LeftoverMutex());
  Leftovers().push_back(pid_);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), status_(other.status_) {
  other.pid_ = -1;
}

std::optional<ChildProcess> Start(const std::vector<std::string>& argv,
                                  const std::string& folder,
                                  const StartLimits& limits) {
  ReapLeftoverChildren();
  if (argv.empty()) {
    errno = EINVAL;
    return std::nullopt;
  }
  // The look program enters the folder and replaces itself with the
  // program: a folder that does not answer holds that child, never this
  // process's memory; the wait for the exec's answer holds the caller until
  // the limits.
  int answer = -1;
  const pid_t pid = SpawnLookProgram(LookStartArguments(kLookStartMode, folder, argv),
                                     LookProgramStreams::kNull, &answer);
  if (pid < 0)
    return std::nullopt;
  int error = ELIBACC;
  const StartAnswerWait wait =
      ReadStartAnswerUntil(answer, limits.deadline, limits.stop, kStopPollPeriod, &error);
  if (wait != StartAnswerWait::kAnswered) {
    // Given up: the look program dies as soon as the folder lets it go,
    // before its exec; its pid goes to the reaper of leftover children.
    kill(pid, SIGKILL);
    close(answer);
    { ChildProcess given_up(pid); }
    errno = wait == StartAnswerWait::kTimedOut ? ETIMEDOUT : ECANCELED;
    return std::nullopt;
  }
  if (error != 0) {
    // Ended or no look program: nothing of it is wanted.
    EndLookProgram(pid, answer, /*answered=*/false);
    errno = error;
    return std::nullopt;
  }
  close(answer);
  return ChildProcess(pid);
}

WaitResult Wait(ChildProcess& child,
                std::optional<std::chrono::steady_clock::time_point> deadline,
                const std::function<bool()>& stop) {
  if (child.status_ || child.pid_ <= 0)
    return WaitResult::kExited;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child.pid_, 0));
  WaitResult result = WaitResult::kExited;
  for (;;) {
    int status = 0;
    if (TryReap(child.pid_, &status)) {
      child.status_ = status;
      result = WaitResult::kExited;
      break;
    }
    if (stop && stop()) {
      result = WaitResult::kStopped;
      break;
    }
    // Without a pid descriptor (old kernels) the child is polled.
    std::chrono::milliseconds slice =
        stop || pidfd < 0 ? kStopPollPeriod : std::chrono::milliseconds(-1);
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result = WaitResult::kTimedOut;
        break;
      }
      if (slice.count() < 0 || left < slice)
        slice = left + std::chrono::milliseconds(1);
    }
    if (pidfd >= 0) {
      struct pollfd ended = {pidfd, POLLIN, 0};
      poll(&ended, 1, static_cast<int>(slice.count()));
    } else {
      struct timespec pause = {0, static_cast<long>(slice.count()) * 1000000L};
      nanosleep(&pause, nullptr);
    }
  }
  if (pidfd >= 0)
    close(pidfd);
  return result;
}

bool StartDetached(const std::vector<std::string>& argv, const std::string& folder) {
  if (argv.empty())
    return false;
  std::vector<char*> pointers = ArgvPointers(argv);
  return StartDetachedProcess(pointers.data(), folder);
}

size_t ReapLeftoverChildren() {
  std::lock_guard<std::mutex> lock(LeftoverMutex());
  std::vector<pid_t>& pids = Leftovers();
  pids.erase(std::remove_if(pids.begin(), pids.end(),
                            [](pid_t pid) {
                              int status = 0;
                              return TryReap(pid, &status);
                            }),
             pids.end());
  return pids.size();
}

FileKind ClassifyFile(const std::string& path) {
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0)
    return FileKind::kMissing;
  if (!S_ISREG(st.st_mode))
    return FileKind::kOther;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char magic[2] = {0, 0};
    const ssize_t n = pread(fd, magic, sizeof(magic), 0);
    close(fd);
    if (n == 2 && magic[0] == 'M' && magic[1] == 'Z')
      return FileKind::kWindowsProgram;
  }
  return access(path.c_str(), X_OK) == 0 ? FileKind::kExecutable : FileKind::kOther;
}

}  // namespace platform
