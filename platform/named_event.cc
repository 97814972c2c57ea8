#include "platform/named_event.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/folders.h"

namespace platform {

namespace {

// How often a waiter without an inotify watch tests the event.
constexpr std::chrono::milliseconds kPollInterval(1000);

std::atomic<NamedEvent::PollFunction> g_poll{nullptr};

int Poll(struct pollfd* fds, nfds_t count, int timeout_ms) {
  const NamedEvent::PollFunction replaced = g_poll.load();
  return replaced ? replaced(fds, count, timeout_ms) : poll(fds, count, timeout_ms);
}

bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

int FlockRetrying(int fd, int operation) {
  int result;
  do {
    result = flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result;
}

// Serialises creating, opening and removing events between processes, so
// that "did the event exist" and the clean-up of the last holder are decided
// under one lock.
class FolderGuard {
 public:
  explicit FolderGuard(const std::string& folder)
      : fd_(open((folder + "/.guard").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0 && FlockRetrying(fd_, LOCK_EX) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~FolderGuard() {
    if (fd_ >= 0)
      close(fd_);
  }
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace

NamedEvent::~NamedEvent() {
  Close();
}

void NamedEvent::SetPollForTesting(PollFunction poll) {
  g_poll = poll;
}

std::string NamedEvent::Folder() {
  const std::string runtime = RuntimeFolder();
  if (runtime.empty())
    return std::string();
  const std::string folder = runtime + "/named_events";
  return EnsureFolder(folder, 0700) ? folder : std::string();
}

std::optional<NamedEvent::Opened> NamedEvent::CreateOrOpen(const std::string& name) {
  Close();
  if (!IsPlainName(name)) {
    errno = EINVAL;
    return std::nullopt;
  }
  const std::string folder = Folder();
  if (folder.empty())
    return std::nullopt;
  FolderGuard guard(folder);
  if (!guard.held())
    return std::nullopt;
  const std::string path = folder + "/" + name;
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return std::nullopt;
  // Under the guard nobody holds an exclusive lock, so the exclusive try
  // succeeds exactly when no process holds the event.
  Opened opened = Opened::kAlreadyExisted;
  if (FlockRetrying(fd, LOCK_EX | LOCK_NB) == 0) {
    opened = Opened::kCreated;
    // A file left by a holder that died starts unset again.
    if (ftruncate(fd, 0) != 0) {
      close(fd);
      return std::nullopt;
    }
  }
  if (FlockRetrying(fd, LOCK_SH) != 0 || !Hold(fd, path)) {
    close(fd);
    return std::nullopt;
  }
  return opened;
}

bool NamedEvent::OpenExisting(const std::string& name) {
  Close();
  if (!IsPlainName(name))
    return false;
  const std::string folder = Folder();
  if (folder.empty())
    return false;
  FolderGuard guard(folder);
  if (!guard.held())
    return false;
  const std::string path = folder + "/" + name;
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return false;
  if (FlockRetrying(fd, LOCK_EX | LOCK_NB) == 0 || FlockRetrying(fd, LOCK_SH) != 0 ||
      !Hold(fd, path)) {
    // Nobody holds it (a leftover file, not an event), or no descriptor is left.
    close(fd);
    return false;
  }
  return true;
}

bool NamedEvent::Hold(int fd, const std::string& path) {
  interrupt_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (interrupt_ < 0)
    return false;
  interrupted_ = false;
  fd_ = fd;
  path_ = path;
  return true;
}

bool NamedEvent::Set() {
  if (fd_ < 0)
    return false;
  const char kSet = '1';
  ssize_t written;
  do {
    written = pwrite(fd_, &kSet, 1, 0);
  } while (written < 0 && errno == EINTR);
  return written == 1;
}

bool NamedEvent::IsSet() const {
  struct stat st;
  return fd_ >= 0 && fstat(fd_, &st) == 0 && st.st_size > 0;
}

bool NamedEvent::Wait(std::optional<std::chrono::milliseconds> timeout) const {
  if (fd_ < 0)
    return false;
  // One watch for the object's life: a caller that tests the event every
  // second does not make and tear down an inotify instance (whose close
  // blocks in the kernel) on every test. Without one the event is tested
  // once a second.
  if (watch_ < 0) {
    watch_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch_ >= 0 &&
        inotify_add_watch(watch_, path_.c_str(), IN_MODIFY | IN_ATTRIB) < 0) {
      close(watch_);
      watch_ = -1;
    }
  }
  const auto deadline =
      std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  bool set = IsSet();
  bool poll_failed = false;
  while (!set && !interrupted_) {
    int wait_ms =
        watch_ < 0 || poll_failed ? static_cast<int>(kPollInterval.count()) : -1;
    if (timeout) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        break;
      const int left_ms = static_cast<int>(left.count()) + 1;
      wait_ms = wait_ms < 0 ? left_ms : std::min(wait_ms, left_ms);
    }
    if (poll_failed) {
      // Without poll: the event is tested once a second; Interrupt wakes.
      std::unique_lock<std::mutex> lock(interrupt_mutex_);
      interrupt_signal_.wait_for(lock, std::chrono::milliseconds(wait_ms),
                                 [this] { return interrupted_.load(); });
      set = IsSet();
      continue;
    }
    // A negative descriptor (no watch) is left out by poll.
    struct pollfd ready[2] = {{interrupt_, POLLIN, 0}, {watch_, POLLIN, 0}};
    const int result = Poll(ready, 2, wait_ms);
    if (result < 0 && errno != EINTR)
      poll_failed = true;
    if (result > 0 && (ready[1].revents & POLLIN)) {
      char events[4096];
      while (read(watch_, events, sizeof(events)) > 0) {
      }
    }
    set = IsSet();
    if (result > 0 && (ready[0].revents & POLLIN))
      break;
  }
  return set;
}

void NamedEvent::Interrupt() {
  {
    std::lock_guard<std::mutex> lock(interrupt_mutex_);
    interrupted_ = true;
  }
  interrupt_signal_.notify_all();
  const uint64_t one = 1;
  ssize_t written;
  do {
    written = write(interrupt_, &one, sizeof(one));
  } while (written < 0 && errno == EINTR);
}

void NamedEvent::Close() {
  if (watch_ >= 0) {
    close(watch_);
    watch_ = -1;
  }
  if (interrupt_ >= 0) {
    close(interrupt_);
    interrupt_ = -1;
  }
  if (fd_ < 0)
    return;
  const std::string folder = DirName(path_);
  {
    FolderGuard guard(folder);
    // The last holder removes the file; under the guard no one opens it now.
    if (guard.held() && FlockRetrying(fd_, LOCK_EX | LOCK_NB) == 0)
      unlink(path_.c_str());
    close(fd_);
  }
  fd_ = -1;
  path_.clear();
}

}  // namespace platform
