#include "cvgame30/path_look.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include <QMetaObject>
#include <QObject>

#include "cvgame30/path_look_program.h"
#include "platform/look_program.h"

namespace {

// On the look's own thread: starts the look program, reads its answer,
// reaps it. Not answered when the program cannot be started or says no
// whole answer (a missing or damaged program).
PathLookAnswer LookThroughProgram(const PathLookRequest& request) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0)
    return PathLookAnswer();
  const pid_t child = platform::SpawnLookProgram(PathLookArguments(request), pipe_fds[1],
                                                 platform::LookProgramStreams::kNull);
  close(pipe_fds[1]);
  if (child < 0) {
    close(pipe_fds[0]);
    return PathLookAnswer();
  }
  std::string text;
  const bool read = platform::ReadLookAnswer(pipe_fds[0], kPathLookAnswerLimit, &text);
  close(pipe_fds[0]);
  if (!read)
    kill(child, SIGKILL);  // no look program's answer
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  std::optional<PathLookAnswer> answer;
  if (read && WIFEXITED(status) && WEXITSTATUS(status) == 0)
    answer = ParsePathLookAnswer(text);
  return answer ? *answer : PathLookAnswer();
}

// Carries answers to an object's thread while the object lives.
struct Relay {
  std::mutex mutex;
  QObject* target = nullptr;  // guarded by mutex; null once destroyed
};

}  // namespace

std::shared_ptr<PathLook> PathLook::Start(PathLookRequest request) {
  std::shared_ptr<PathLook> look(new PathLook());
  try {
    std::thread([look, request = std::move(request)] {
      look->Finish(LookThroughProgram(request));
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
