// test::AppWithFakes: the application object run with the fakes (scripted
// root, account client, recording tray) in a private program folder with a
// private download root. Tests adjust services() before Init(); the
// destructor runs cleanup() and deletes the object. GUI thread; one at a
// time (the application object is a singleton).
#ifndef TESTS_DESKTOP_SUPPORT_APP_WITH_FAKES_H_
#define TESTS_DESKTOP_SUPPORT_APP_WITH_FAKES_H_

#include <string>

#include "cvgame30/app_services.h"
#include "tests/desktop_support/fake_account_client.h"
#include "tests/desktop_support/fake_root.h"
#include "tests/desktop_support/program_folder_copy.h"
#include "tests/desktop_support/recording_tray.h"
#include "tests/support/test_support.h"

class cvgameAppDelegate;

namespace test {

class AppWithFakes {
 public:
  AppWithFakes();
  ~AppWithFakes();
  AppWithFakes(const AppWithFakes&) = delete;
  AppWithFakes& operator=(const AppWithFakes&) = delete;

  // False when the program folder could not be prepared.
  bool ok() const { return ok_; }
  AppServices& services() { return services_; }
  // Hands services() to the application object and runs its init().
  bool Init();
  cvgameAppDelegate* app() const { return app_; }
  // cleanup() and delete now, as the program's body ends; app() is null
  // after it.
  void Delete();

  ScopedTempFolder& folder() { return folder_; }
  // The one download root GetMostFreeDrive chooses from (ends in '/').
  const std::string& download_root() const { return download_root_; }

  FakeRootFactory& roots() { return roots_; }
  FakeAccountClientFactory& clients() { return clients_; }
  TrayMaker& trays() { return trays_; }

 private:
  ScopedTempFolder folder_;
  ProgramFolderCopy copy_;
  std::string download_root_;
  FakeRootFactory roots_;
  FakeAccountClientFactory clients_;
  TrayMaker trays_;
  AppServices services_;
  bool ok_ = false;
  cvgameAppDelegate* app_ = nullptr;
};

}  // namespace test

#endif  // TESTS_DESKTOP_SUPPORT_APP_WITH_FAKES_H_
