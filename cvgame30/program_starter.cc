#include "cvgame30/program_starter.h"

#include <QDesktopServices>
#include <QUrl>

#include "cvgame30/deployment_values.h"
#include "cvgame30/desktop_url_handler.h"
#include "platform/child_process.h"

const char kXdgOpen[] = "/usr/bin/xdg-open";

void DesktopUrlHandler::openUrl(const QUrl& url) {
  platform::StartDetached({opener_, url.toString(QUrl::FullyEncoded).toStdString()}, "/");
}

std::optional<std::vector<std::string>> ProgramArgv(
    const std::string& path,
    const std::vector<std::string>& arguments,
    const std::string& runner) {
  std::vector<std::string> argv;
  switch (platform::ClassifyFile(path)) {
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

bool StartFile(const StartRequest& request) {
  const platform::FileKind kind = platform::ClassifyFile(request.path);
  if (kind == platform::FileKind::kMissing)
    return false;
  if (kind == platform::FileKind::kOther) {
    if (request.target == StartTarget::kProgramOnly)
      return false;
    return QDesktopServices::openUrl(
        QUrl::fromLocalFile(QString::fromStdString(request.path)));
  }
  const auto argv =
      ProgramArgv(request.path, request.arguments, CurrentDeploymentValues().runner);
  if (!argv)
    return false;
  if (request.wait == StartWait::kDetached)
    return platform::StartDetached(*argv, request.folder);
  auto child = platform::Start(*argv, request.folder);
  if (!child)
    return false;
  platform::Wait(*child, std::nullopt, request.stop);
  return true;
}

RunOutcome RunProgram(const StartRequest& request,
                      std::chrono::milliseconds start_limit,
                      std::chrono::milliseconds finish_limit) {
  const auto argv =
      ProgramArgv(request.path, request.arguments, CurrentDeploymentValues().runner);
  if (!argv)
    return RunOutcome::kNotStarted;
  const auto starting = std::chrono::steady_clock::now();
  auto child = platform::Start(*argv, request.folder);
  if (!child)
    return RunOutcome::kNotStarted;
  const auto started = std::chrono::steady_clock::now();
  if (started - starting > start_limit)
    return RunOutcome::kStartedLate;
  switch (platform::Wait(*child, started + finish_limit, request.stop)) {
    case platform::WaitResult::kExited:
      return RunOutcome::kEnded;
    case platform::WaitResult::kTimedOut:
      return RunOutcome::kTimedOut;
    case platform::WaitResult::kStopped:
      return RunOutcome::kStopped;
  }
  return RunOutcome::kEnded;
}

void InstallDesktopUrlHandlers(const std::string& opener) {
  static DesktopUrlHandler* handler = nullptr;
  delete handler;
  handler = new DesktopUrlHandler(opener);
  for (const char* scheme : {"http", "https", "file"})
    QDesktopServices::setUrlHandler(scheme, handler, "openUrl");
}
