#include "cvgame30/path_look.h"

#include <errno.h>
#include <sys/wait.h>

#include <system_error>
#include <thread>

#include <QMetaObject>
#include <QObject>

#include "cvgame30/path_look_program.h"
#include "platform/look_program.h"

namespace {

// The answer of a look the look program did not make: |program_failed|
// when the program is missing or damaged.
PathLookAnswer NotAnswered(bool program_failed) {
  PathLookAnswer answer;
  answer.look_program_failed = program_failed;
  return answer;
}

// On the look's own thread: starts the look program, reads its answer,
// reaps it. Not answered when the program cannot be started or says no
// whole answer (a missing or damaged program).
PathLookAnswer LookThroughProgram(const PathLookRequest& request) {
  int answer_fd = -1;
  const pid_t child = platform::SpawnLookProgram(
      PathLookArguments(request), platform::LookProgramStreams::kNull, &answer_fd);
  if (child < 0)
    return NotAnswered(errno == ELIBACC);
  std::string text;
  const bool read = platform::ReadLookAnswer(answer_fd, kPathLookAnswerLimit, &text);
  const int status = platform::EndLookProgram(child, answer_fd, read);
  std::optional<PathLookAnswer> answer;
  if (read && WIFEXITED(status) && WEXITSTATUS(status) == 0)
    answer = ParsePathLookAnswer(text);
  return answer ? *answer : NotAnswered(true);
}

// Carries one answer to an object's thread while the object lives; it
// watches the object's end until the answer was carried.
class Relay {
 public:
  static std::shared_ptr<Relay> To(QObject* target) {
    auto relay = std::make_shared<Relay>();
    std::weak_ptr<Relay> weak = relay;
    std::lock_guard<std::mutex> hold(relay->mutex_);
    relay->target_ = target;
    relay->watch_ = QObject::connect(target, &QObject::destroyed, [weak] {
      if (const std::shared_ptr<Relay> relay = weak.lock()) {
        std::lock_guard<std::mutex> hold(relay->mutex_);
        relay->target_ = nullptr;
      }
    });
    return relay;
  }

  // Queues |call| on the target's thread unless the target is gone; then
  // drops the watch. Once; any thread.
  void Carry(std::function<void()> call) {
    QMetaObject::Connection watch;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (target_ && call)
        QMetaObject::invokeMethod(target_, std::move(call), Qt::QueuedConnection);
      target_ = nullptr;
      std::swap(watch, watch_);
    }
    // Outside the lock, which the watch's own call takes.
    QObject::disconnect(watch);
  }

 private:
  std::mutex mutex_;
  QObject* target_ = nullptr;      // guarded by mutex_; null once gone
  QMetaObject::Connection watch_;  // guarded by mutex_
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
  std::shared_ptr<Relay> relay = Relay::To(context);
  auto post = [relay, done = std::move(done)](const PathLookAnswer& answer) {
    relay->Carry([done, answer] { done(answer); });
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
  std::shared_ptr<Relay> relay = Relay::To(context);
  auto run = [relay, work, done] {
    work();
    relay->Carry(done);
  };
  try {
    std::thread(run).detach();
  } catch (const std::system_error&) {
    relay->Carry(nullptr);
    work();
    if (done)
      done();
  }
}

FolderLook FolderLookOf(const PathLookAnswer& answer) {
  if (answer.look_program_failed)
    return FolderLook::kNoLookProgram;
  return answer.writable ? FolderLook::kWritable : FolderLook::kNotWritable;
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
