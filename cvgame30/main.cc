// Quillon, the desktop program. This first slice sets up the program folder's
// resources and the desktop services, then ends.
#include <QApplication>
#include <QResource>

#include "cvgame30/program_folder.h"
#include "cvgame30/program_starter.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  InstallDesktopUrlHandlers();
  if (!QResource::registerResource(ResourceFilePath()))
    return 1;
  return 0;
}
