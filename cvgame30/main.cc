// Quillon, the desktop program. The body runs inside the crash guard: it
// keeps the program to one running instance per user (a later start hands
// the running one a message and ends with 0), then has the application
// object build the program, runs its event loop and takes it down again.
// Exit codes: 0 for a later start, -1 when the application object could not
// start or the descriptor limit is too low for a start (each after its
// notice), 0 when the quit's deadline ended the process (quit_deadline.h),
// else the event loop's result. Before anything else it starts its process
// starter (platform/process_starter.h), which makes every child of the
// program and of its engine library, and reserves the descriptors its start's
// notice needs (platform/descriptor_reserve.h).
#include <langinfo.h>
#include <locale.h>
#include <string.h>

#include <chrono>
#include <memory>
#include <string>

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QResource>
#include <QString>

#include "base/at_exit.h"
#include "base/utf_string_conversions.h"
#include "base/win/file_version_info.h"
#include "crash_dump/crash_dump.h"
#include "cvgame30/app_delegate.h"
#include "cvgame30/deferred_file_icon.h"
#include "cvgame30/display_platform.h"
#include "cvgame30/error_texts.h"
#include "cvgame30/message_boxes.h"
#include "cvgame30/pool_threads.h"
#include "cvgame30/program_folder.h"
#include "cvgame30/program_starter.h"
#include "cvgame30/single_application.h"
#include "platform/descriptor_reserve.h"
#include "platform/folders.h"
#include "platform/process_starter.h"

namespace {

const char kOtherInstanceMessage[] = "message from other instance.";
const char kWindowIcon[] = ":/img/Resources/img/appicon16.png";
// How long the process may go on once its quit has saved what it must.
constexpr std::chrono::seconds kQuitDeadline(15);

// The "FileVersion" of the program's version record; empty without one.
std::string ProgramVersion() {
  std::unique_ptr<base::win::FileVersionInfo> info(
      base::win::FileVersionInfo::CreateFileVersionInfoForCurrentModule());
  return info ? base::WideToUTF8(info->file_version()) : std::string();
}

// The instance key: the base name of the program file itself, not of the
// name it was started by (a link, "exec -a"), so that every start of one
// file meets the same instance while a copy under another file name runs
// beside it. argv[0] only where /proc cannot tell.
QString InstanceKey(const char* argv0) {
  const std::string program = platform::ProgramPath();
  return QFileInfo(QFile::decodeName(program.empty() ? argv0 : program.c_str()))
      .baseName();
}

// Texts from outside (archive item names, file names) are converted into the
// locale's codeset: it must hold every character. Called after Qt took the
// locale from the environment.
void PreferUtf8Codeset() {
  if (strcmp(nl_langinfo(CODESET), "UTF-8") != 0)
    setlocale(LC_CTYPE, "C.UTF-8");
}

// Shows |text| as the notice of a start that ends before the application
// object's start: with the program's pictures when its resource file can be
// read, else with its buttons named in words.
void ShowEarlyStartNotice(const QString& text) {
  const QString resource = ResourceFilePath();
  const bool pictures = QResource::registerResource(resource);
  {
    cvMessagebox box(nullptr, {});
    if (!pictures)
      box.NameButtonsInWords();
    box.ShowMessage(text, QString(cvgameAppDelegate::kProgramName));
  }
  if (pictures)
    QResource::unregisterResource(resource);
}

// The whole run of the desktop program: hands over to a running instance or
// starts the application object, runs its event loop and ends it; the exit
// code.
int RunApplication(int argc, void* argv_pointer) {
  char** argv = static_cast<char**>(argv_pointer);
  base::AtExitManager at_exit_manager;
  const QString version = QString::fromStdString(ProgramVersion());
  const QString key = InstanceKey(argv[0]);

  PreferX11UnderWayland();
  SingleApplication application(argc, argv, key);
  PreferUtf8Codeset();
  QApplication::setQuitOnLastWindowClosed(false);
  QCoreApplication::setApplicationName(key);
  QCoreApplication::setApplicationVersion(version);
  QApplication::setWindowIcon(DeferredFileIcon(kWindowIcon));
  QApplication::setWheelScrollLines(1);
  if (application.isRunning()) {
    application.sendMessage(kOtherInstanceMessage);
    return 0;
  }
  // While descriptors are there: a program that has used up its limit later
  // starts no thread to convert its images.
  static_cast<void>(StartThePoolsThreads());
  // A limit too low for the start ends it here, before its threads and
  // files: the user learns the limit and what to raise it to.
  if (const long limit = DescriptorLimitTooLow()) {
    const QString notice = DescriptorLimitTooLowText(limit, kLeastDescriptorLimit);
    qDebug().noquote() << "Quillon cannot start:" << notice;
    platform::ReleaseReservedDescriptors();
    ShowEarlyStartNotice(notice);
    return -1;
  }
  InstallDesktopUrlHandlers();

  cvgameAppDelegate* app_delegate = cvgameAppDelegate::instance();
  if (app_delegate == nullptr)
    return 0;
  app_delegate->setQuitDeadline(kQuitDeadline);
  const int exit_code = app_delegate->init() ? app_delegate->run() : -1;
  // The run is over: a start from now on is a first one, also while the
  // engine's end waits on a download's file on a disk that does not answer.
  application.releaseInstance();
  app_delegate->cleanup();
  delete app_delegate;
  return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  // First, while nothing of the user's is open: a starter that could not be
  // started leaves a program that starts nothing (ELIBACC), as without its
  // look program.
  static_cast<void>(platform::StartProcessStarter());
  // Then, before the window system takes any: the few descriptors a start
  // that ran out of them needs to show why it ends (the application object
  // lets them go once its start is over).
  platform::ReserveDescriptors(platform::kReservedDescriptors);
  const int exit_code = run_with_crash_dump(RunApplication, argc, argv);
  // The run is over and starts nothing more. A thread the quit let go (an
  // engine's writer held in a share that does not answer) keeps the
  // process's descriptors until it ends: the starter and its spare end now,
  // not with it.
  platform::StopProcessStarter();
  return exit_code;
}
