#include "cvgame30/path_look.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <system_error>
#include <thread>

#include <QMetaObject>
#include <QObject>

#include "platform/inherited_descriptors.h"

namespace {

// What the child needs, made before the fork: in the child only system
// calls are made, nothing is allocated.
struct ChildPlan {
  PathLookRequest request;
  // |request.path| without the slashes at its end, for the make.
  std::string folder;
  // |request.path|, then each ancestor up to "/" (for the write probe).
  std::vector<std::string> ancestors;
  // The probe file's name in each ancestor.
  std::vector<std::string> probes;
};

std::string ParentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos)
    return std::string();
  if (slash == 0)
    return path.size() > 1 ? "/" : std::string();
  return path.substr(0, slash);
}

std::string ProbeSuffix() {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::string suffix;
  for (int i = 0; i < 8; ++i)
    suffix += kLetters[device() % (sizeof(kLetters) - 1)];
  return suffix;
}

ChildPlan PlanOf(PathLookRequest request) {
  ChildPlan plan;
  std::string path = request.path;
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  plan.request = std::move(request);
  plan.folder = path;
  if (!plan.request.probe_write || path.empty() || path[0] != '/')
    return plan;
  const std::string name = "/.quillon-write-check-" + ProbeSuffix();
  for (std::string at = path; !at.empty(); at = ParentOf(at)) {
    plan.ancestors.push_back(at);
    plan.probes.push_back(at == "/" ? name : at + name);
  }
  return plan;
}

void WriteAll(int fd, const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, at, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    at += n;
    size -= static_cast<size_t>(n);
  }
}

// In the forked child: system calls only.
[[noreturn]] void LookInChild(const ChildPlan& plan, int answer_fd) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  platform::CloseInheritedDescriptors(answer_fd);
  PathLookAnswer answer;
  answer.answered = true;
  const char* path = plan.request.path.c_str();
  struct stat st;
  if (plan.request.make_folder && !plan.folder.empty() && stat(path, &st) != 0) {
    if (mkdir(plan.folder.c_str(), 0777) == 0)
      answer.made = true;
    else
      answer.make_errno = errno;
  }
  if (!plan.request.path.empty() && stat(path, &st) == 0) {
    answer.exists = true;
    answer.is_directory = S_ISDIR(st.st_mode);
    answer.is_file = S_ISREG(st.st_mode);
  }
  if (plan.request.classify && answer.is_file) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
      char magic[2] = {0, 0};
      const ssize_t n = pread(fd, magic, sizeof(magic), 0);
      close(fd);
      answer.windows_program = n == 2 && magic[0] == 'M' && magic[1] == 'Z';
    }
    answer.executable = access(path, X_OK) == 0;
  }
  for (size_t i = 0; i < plan.ancestors.size(); ++i) {
    struct stat at;
    if (stat(plan.ancestors[i].c_str(), &at) != 0)
      continue;
    if (S_ISDIR(at.st_mode)) {
      const int probe = open(plan.probes[i].c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (probe >= 0) {
        close(probe);
        unlink(plan.probes[i].c_str());
        answer.writable = true;
      }
    }
    break;
  }
  struct statvfs volume;
  if (plan.request.query_space && !plan.request.path.empty() &&
      statvfs(path, &volume) == 0) {
    answer.space_known = true;
    answer.free_for_caller = static_cast<uint64_t>(volume.f_bavail) * volume.f_frsize;
  }
  struct statfs file_system;
  if (plan.request.query_file_system && !plan.request.path.empty() &&
      statfs(path, &file_system) == 0) {
    answer.file_system_known = true;
    answer.file_system_type = static_cast<int64_t>(file_system.f_type);
  }
  WriteAll(answer_fd, &answer, sizeof(answer));
  _exit(0);
}

// On the look's own thread: forks the child, reads its answer, reaps it.
PathLookAnswer LookThroughChild(const ChildPlan& plan) {
  PathLookAnswer none;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0)
    return none;
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    LookInChild(plan, pipe_fds[1]);
  }
  close(pipe_fds[1]);
  if (child < 0) {
    close(pipe_fds[0]);
    return none;
  }
  PathLookAnswer answer;
  char* at = reinterpret_cast<char*>(&answer);
  size_t got = 0;
  while (got < sizeof(answer)) {
    const ssize_t n = read(pipe_fds[0], at + got, sizeof(answer) - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    got += static_cast<size_t>(n);
  }
  close(pipe_fds[0]);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return got == sizeof(answer) ? answer : none;
}

// Carries answers to an object's thread while the object lives.
struct Relay {
  std::mutex mutex;
  QObject* target = nullptr;  // guarded by mutex; null once destroyed
};

}  // namespace

std::shared_ptr<PathLook> PathLook::Start(PathLookRequest request) {
  std::shared_ptr<PathLook> look(new PathLook());
  ChildPlan plan = PlanOf(std::move(request));
  try {
    std::thread([look, plan = std::move(plan)] {
      look->Finish(LookThroughChild(plan));
    }).detach();
  } catch (const std::system_error&) {
    look->Finish(PathLookAnswer());
  }
  return look;
}

std::optional<PathLookAnswer> PathLook::Wait() {
  std::unique_lock<std::mutex> hold(mutex_);
  changed_.wait(hold, [this] { return answer_ || cancelled_; });
  if (cancelled_)
    return std::nullopt;
  return answer_;
}

std::optional<PathLookAnswer> PathLook::WaitFor(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(mutex_);
  changed_.wait_for(hold, limit, [this] { return answer_ || cancelled_; });
  if (cancelled_)
    return std::nullopt;
  return answer_;
}

void PathLook::Cancel() {
  std::lock_guard<std::mutex> hold(mutex_);
  cancelled_ = true;
  changed_.notify_all();
}

std::optional<PathLookAnswer> PathLook::Answer() {
  std::lock_guard<std::mutex> hold(mutex_);
  return answer_;
}

void PathLook::WhenAnswered(QObject* context,
                            std::function<void(const PathLookAnswer&)> done) {
  auto relay = std::make_shared<Relay>();
  relay->target = context;
  QObject::connect(context, &QObject::destroyed, [relay] {
    std::lock_guard<std::mutex> hold(relay->mutex);
    relay->target = nullptr;
  });
  auto post = [relay, done = std::move(done)](const PathLookAnswer& answer) {
    std::lock_guard<std::mutex> hold(relay->mutex);
    if (relay->target) {
      QMetaObject::invokeMethod(
          relay->target, [done, answer] { done(answer); }, Qt::QueuedConnection);
    }
  };
  std::unique_lock<std::mutex> hold(mutex_);
  if (!answer_) {
    waiting_.push_back(std::move(post));
    return;
  }
  const PathLookAnswer answer = *answer_;
  hold.unlock();
  post(answer);
}

void RunOffThread(QObject* context,
                  std::function<void()> work,
                  std::function<void()> done) {
  auto relay = std::make_shared<Relay>();
  relay->target = context;
  QObject::connect(context, &QObject::destroyed, [relay] {
    std::lock_guard<std::mutex> hold(relay->mutex);
    relay->target = nullptr;
  });
  auto run = [relay, work, done] {
    work();
    std::lock_guard<std::mutex> hold(relay->mutex);
    if (relay->target && done)
      QMetaObject::invokeMethod(relay->target, done, Qt::QueuedConnection);
  };
  try {
    std::thread(run).detach();
  } catch (const std::system_error&) {
    work();
    if (done)
      done();
  }
}

void PathLook::Finish(const PathLookAnswer& answer) {
  std::vector<std::function<void(const PathLookAnswer&)>> waiting;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    answer_ = answer;
    waiting.swap(waiting_);
    changed_.notify_all();
  }
  for (const auto& call : waiting)
    call(answer);
}
