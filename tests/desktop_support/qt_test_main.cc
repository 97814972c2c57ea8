// The main of the desktop program's test programs: an application object on
// the offscreen platform, private folders (XDG, HOME, runtime) for the whole
// program, and no session bus, so no test reaches the user's desktop; with
// QUILLON_TEST_SESSION_BUS=1 (under dbus-run-session) the private bus it
// was given.
#include <stdlib.h>

#include <QApplication>

#include "gtest/gtest.h"
#include "tests/support/engine_folders_environment.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  if (!getenv("QUILLON_TEST_SESSION_BUS"))
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillon-test-bus", 1);
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new test::EngineFoldersEnvironment());
  QApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
