// Quillon, the desktop program: the application object's start, event loop
// and end, under the crash guard.
#include <stdlib.h>

#include <QApplication>
#include <QFileInfo>

#include "base/at_exit.h"
#include "cvgame30/app_delegate.h"
#include "cvgame30/program_starter.h"
#include "crash_dump/crash_dump.h"

namespace {

int ProgramBody(int argc, void* argv_pointer) {
  char** argv = static_cast<char**>(argv_pointer);
  base::AtExitManager at_exit;
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QCoreApplication::setApplicationName(QFileInfo(QString::fromLocal8Bit(argv[0])).baseName());
  InstallDesktopUrlHandlers();
  cvgameAppDelegate* app = cvgameAppDelegate::instance();
  if (!app)
    return 0;
  const int result = app->init() ? app->run() : -1;
  app->cleanup();
  delete app;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  return run_with_crash_dump(ProgramBody, argc, argv);
}
