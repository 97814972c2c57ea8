/*
 * Starts a file directly, through the configured runner when it is a Windows program, or by
 * handing it to the desktop's opener, and reports why a start failed. PlanStart settles what needs
 * no program of its own; StartLookedAtFile and StartFileOfKind act on its plan, while
 * RunLookedAtProgram builds its command line itself and does not use the opener. Around each start
 * of a planned program errno is cleared before and read straight after, because NotStartedKind
 * derives the reported failure from it together with the file's kind.
 */
#include "cvgame30/program_starter.h"

#include <errno.h>

#include <memory>

#include <QDebug>
#include <QDesktopServices>
#include <QUrl>

#include "cvgame30/deployment_values.h"
#include "cvgame30/desktop_url_handler.h"
#include "cvgame30/error_texts.h"
#include "cvgame30/message_boxes.h"
#include "cvgame30/path_look.h"
#include "platform/child_process.h"

const char kXdgOpen[] = "/usr/bin/xdg-open";

// The link goes to the opener as one argument, percent-encoded, so spaces in it need no quoting. A
// true result says only that the opener was started, not that it could show the link.
void DesktopUrlHandler::openUrl(const QUrl& url) {
  if (platform::StartDetached({opener_, url.toString(QUrl::FullyEncoded).toStdString()},
                              "/"))
    return;
  qWarning().noquote() << "DesktopUrlHandler: the link could not be handed to"
                       << opener_.c_str();
  // Told to the user, on the GUI thread whichever thread asked (the box
  // runs its own loop, after the caller's work).
  const QString text =
      OpenerMissingText(QString::fromStdString(opener_), url.isLocalFile(),
                        url.isLocalFile() ? url.toLocalFile() : url.toString());
  // The text is captured by value, as |url| may be gone by the time the queued call runs.
  QMetaObject::invokeMethod(
      this,
      [text] {
        cvMessagebox box(nullptr, Qt::WindowFlags());
        box.ShowMessage(text, QString("提示"));
      },
      Qt::QueuedConnection);
}

namespace {

// Builds the command line for a kind already known: a Windows program "/g/a.exe" with the argument
// "-x" and the runner "/r" gives {"/r", "/g/a.exe", "-x"}, and an executable gives itself and its
// arguments. There is none for other kinds, nor for a Windows program without a runner.
std::optional<std::vector<std::string>> ArgvOfKind(
    platform::FileKind kind,
    const std::string& path,
    const std::vector<std::string>& arguments,
    const std::string& runner) {
  std::vector<std::string> argv;
  switch (kind) {
    case platform::FileKind::kWindowsProgram:
      if (runner.empty())
        return std::nullopt;
      argv = {runner, path};
      break;
    case platform::FileKind::kExecutable:
      argv = {path};
      break;
    case platform::FileKind::kMissing:
    case platform::FileKind::kOther:
      return std::nullopt;
  }
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

// The kind is judged first and errno only afterwards, so a missing file or runner is named as such
// whatever the system's error was.
StartFailure FailureOfKind(platform::FileKind kind,
                           const std::string& runner,
                           int start_errno) {
  switch (kind) {
    case platform::FileKind::kMissing:
      return StartFailure::kFileMissing;
    case platform::FileKind::kWindowsProgram:
      if (runner.empty())
        return StartFailure::kNoRunner;
      // The runner is classified here, after the failure; without this an ENOENT for a missing
      // runner would be blamed on the program in the switch below.
      if (platform::ClassifyFile(runner) != platform::FileKind::kExecutable)
        return StartFailure::kRunnerUnusable;
      break;
    case platform::FileKind::kExecutable:
      break;
    case platform::FileKind::kOther:
      return StartFailure::kNotAProgram;
  }
  switch (start_errno) {
    case EACCES:
    case EPERM:
      return StartFailure::kNotPermitted;
    case ENOEXEC:
    case ENOENT:  // an interpreter the program names is missing
    case ENOTDIR:
    case ELIBBAD:
      return StartFailure::kNotAProgram;
    case ENOMEM:
    case EAGAIN:
    case EMFILE:
    case ENFILE:
      return StartFailure::kNoResources;
    case ELIBACC:
      return StartFailure::kLookProgramFailed;
    default:
      return StartFailure::kSystemError;
  }
}

// The answer for a file of |kind| that did not start, |start_errno| as the
// system left it (0 when no start was tried).
StartResult NotStartedKind(platform::FileKind kind,
                           const std::string& runner,
                           int start_errno) {
  StartResult result;
  result.failure = FailureOfKind(kind, runner, start_errno);
  // A result without a failure stands for a start that worked, so this answer must carry one.
  if (result.failure == StartFailure::kNone)
    result.failure = StartFailure::kSystemError;
  result.system_error = start_errno;
  if (kind == platform::FileKind::kWindowsProgram)
    result.runner = runner;
  return result;
}

}  // namespace

std::optional<std::vector<std::string>> ProgramArgv(
    const std::string& path,
    const std::vector<std::string>& arguments,
    const std::string& runner) {
  return ArgvOfKind(platform::ClassifyFile(path), path, arguments, runner);
}

// Classifies the file anew, so the answer follows its state at this call and not at the failed
// start.
StartFailure StartFailureOf(const std::string& path,
                            const std::string& runner,
                            int start_errno) {
  return FailureOfKind(platform::ClassifyFile(path), runner, start_errno);
}

// Needs a look made with |classify|, since otherwise neither program flag is set and a regular
// file counts as kOther. The Windows test comes before the executable one, so such a file goes to
// the runner even when its mode allows execution.
platform::FileKind FileKindOf(const PathLookAnswer& look) {
  if (!look.exists)
    return platform::FileKind::kMissing;
  if (!look.is_file)
    return platform::FileKind::kOther;
  if (look.windows_program)
    return platform::FileKind::kWindowsProgram;
  return look.executable ? platform::FileKind::kExecutable : platform::FileKind::kOther;
}

namespace {

// What a start of |request|, a file of |kind|, comes to before any program
// starts: the answer (a file that cannot start, or one handed to its
// opener), or else the command line of the program to start.
struct StartPlan {
  std::optional<StartResult> answer;
  std::vector<std::string> argv;
};

StartPlan PlanStart(const StartRequest& request,
                    platform::FileKind kind,
                    const std::string& runner) {
  StartPlan plan;
  // A file that is no program fails here only when the request accepts nothing but a program;
  // otherwise the next branch gives it to the opener.
  if (kind == platform::FileKind::kMissing ||
      (kind == platform::FileKind::kOther &&
       request.target == StartTarget::kProgramOnly)) {
    plan.answer = NotStartedKind(kind, runner, 0);
  } else if (kind == platform::FileKind::kOther) {
    plan.answer = QDesktopServices::openUrl(
                      QUrl::fromLocalFile(QString::fromStdString(request.path)))
                      ? StartResult()
                      : NotStartedKind(kind, runner, 0);
  } else if (auto argv = ArgvOfKind(kind, request.path, request.arguments, runner)) {
    plan.argv = std::move(*argv);
  } else {
    // Only a Windows program without a runner gets here, and its failure is kNoRunner.
    plan.answer = NotStartedKind(kind, runner, 0);
  }
  return plan;
}

}  // namespace

void StartLookedAtFile(QObject* context,
                       const StartRequest& request,
                       platform::FileKind kind,
                       std::function<void(const StartResult&)> done) {
  const std::string runner = CurrentDeploymentValues().runner;
  StartPlan plan = PlanStart(request, kind, runner);
  // In this case |done| runs before this function returns; otherwise it runs later, once the start
  // has been tried.
  if (plan.answer) {
    done(*plan.answer);
    return;
  }
  // The program's child enters its folder before its exec, and the start
  // waits for that exec: on a thread of its own, so that a folder that does
  // not answer holds only that thread (in a read of a pipe, which ends with
  // the process).
  auto result = std::make_shared<StartResult>();
  // Both functions share |result|: the first writes it only on failure, so the default one tells
  // |done| that the program started.
  RunOffThread(
      context,
      [result, argv = std::move(plan.argv), folder = request.folder, kind, runner] {
        // errno belongs to the thread, so it is cleared and read inside this function. When the
        // start fails and leaves it 0, ENOEXEC is used, which is reported as kNotAProgram.
        errno = 0;
        if (!platform::StartDetached(argv, folder))
          *result = NotStartedKind(kind, runner, errno ? errno : ENOEXEC);
      },
      [result, done = std::move(done)] { done(*result); });
}

StartResult StartFile(const StartRequest& request) {
  return StartFileOfKind(request, platform::ClassifyFile(request.path));
}

StartResult StartFileOfKind(const StartRequest& request, platform::FileKind kind) {
  const std::string runner = CurrentDeploymentValues().runner;
  const StartPlan plan = PlanStart(request, kind, runner);
  if (plan.answer)
    return *plan.answer;
  errno = 0;
  // A detached start returns as soon as the program has started, without its exit status and
  // without consulting |request.stop|.
  if (request.wait == StartWait::kDetached) {
    if (platform::StartDetached(plan.argv, request.folder))
      return StartResult();
    return NotStartedKind(kind, runner, errno ? errno : ENOEXEC);
  }
  platform::StartLimits limits;
  limits.stop = request.stop;
  auto child = platform::Start(plan.argv, request.folder, limits);
  if (!child)
    return NotStartedKind(kind, runner, errno ? errno : ENOEXEC);
  StartResult started;
  // No deadline is set, so only the program's end or the stop ends the wait. After a stop the
  // result has no wait status but is still no failure.
  if (platform::Wait(*child, std::nullopt, request.stop) == platform::WaitResult::kExited)
    started.wait_status = child->exit_status();
  return started;
}

RunResult RunProgram(const StartRequest& request,
                     std::chrono::milliseconds start_limit,
                     std::chrono::milliseconds finish_limit) {
  // The classification comes before the deadline is set, so its time does not count against
  // |start_limit|.
  return RunLookedAtProgram(request, platform::ClassifyFile(request.path), start_limit,
                            finish_limit);
}

RunResult RunLookedAtProgram(const StartRequest& request,
                             platform::FileKind kind,
                             std::chrono::milliseconds start_limit,
                             std::chrono::milliseconds finish_limit) {
  RunResult result;
  const std::string runner = CurrentDeploymentValues().runner;
  const auto argv = ArgvOfKind(kind, request.path, request.arguments, runner);
  // A file that is no program is a failure here: a run needs a child to wait for, and the opener
  // gives none.
  if (!argv) {
    result.start = NotStartedKind(kind, runner, 0);
    return result;
  }
  // A start whose folder does not answer is given up at its limit or the
  // stop, and its program never runs.
  platform::StartLimits limits;
  limits.deadline = std::chrono::steady_clock::now() + start_limit;
  limits.stop = request.stop;
  errno = 0;
  auto child = platform::Start(*argv, request.folder, limits);
  if (!child) {
    // Saved at once, because the stop callback called next may change errno.
    const int error = errno;
    // Asked before the time-out is considered, so a start that was both stopped and late counts as
    // stopped.
    if (request.stop && request.stop()) {
      result.outcome = RunOutcome::kStopped;
    } else if (error == ETIMEDOUT) {
      result.outcome = RunOutcome::kStartedLate;
    } else {
      result.start = NotStartedKind(kind, runner, error ? error : ENOEXEC);
    }
    return result;
  }
  const auto started = std::chrono::steady_clock::now();
  // The finish limit counts from the moment the start succeeded: limits of 5 and 30 seconds allow
  // up to 35 in all.
  switch (platform::Wait(*child, started + finish_limit, request.stop)) {
    case platform::WaitResult::kExited:
      result.outcome = RunOutcome::kEnded;
      // A program that ended without a status to report is given 0.
      result.wait_status = child->exit_status().value_or(0);
      break;
    case platform::WaitResult::kTimedOut:
      result.outcome = RunOutcome::kTimedOut;
      break;
    case platform::WaitResult::kStopped:
      result.outcome = RunOutcome::kStopped;
      break;
  }
  return result;
}

// Can be called again with another opener: the earlier handler is deleted, which does nothing on
// the first call, and the new one takes over the three schemes. Qt calls openUrl by its name, so
// renaming that method has to change the string here too.
void InstallDesktopUrlHandlers(const std::string& opener) {
  static DesktopUrlHandler* handler = nullptr;
  delete handler;
  handler = new DesktopUrlHandler(opener);
  for (const char* scheme : {"http", "https", "file"})
    QDesktopServices::setUrlHandler(scheme, handler, "openUrl");
}
