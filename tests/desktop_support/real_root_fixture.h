// test::RealRootTest: a fixture for tests of the desktop program over the
// real delegate root: a catalogue served by nginx from a temporary folder, the
// fake engine library (FAKE_ZARNITH3_LIBRARY, a compile definition of the
// test program) in place of libzarnith3.so, the download folder and list in
// the temporary folder, no account client. The test makes the application
// object with StartApp; TearDown cleans it up. Skips without nginx. GUI
// thread.
#ifndef TESTS_DESKTOP_SUPPORT_REAL_ROOT_FIXTURE_H_
#define TESTS_DESKTOP_SUPPORT_REAL_ROOT_FIXTURE_H_

#include <memory>
#include <string>
#include <vector>

#include "cvgame30/app_delegate.h"
#include "cvgame30/app_services.h"
#include "cvgame30/deployment_values.h"
#include "cvgame30/program_folder.h"
#include "cvgame30/settings_file.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/program_folder_copy.h"
#include "tests/desktop_support/real_root_deployment.h"
#include "tests/support/catalogue_fixture.h"
#include "tests/support/fake_engine/fake_engine_control.h"
#include "tests/support/local_games_fixture.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_support.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"

#ifndef FAKE_ZARNITH3_LIBRARY
#error "a real-root test program needs FAKE_ZARNITH3_LIBRARY (see tests/CMakeLists.txt)"
#endif

namespace test {

class RealRootTest : public ::testing::Test {
 protected:
  // The catalogue to serve at |base_url| ("http://127.0.0.1:<port>").
  virtual Catalogue MakeCatalogue(const std::string& base_url) = 0;

  // Derived SetUps call this first and stop when IsSkipped() or
  // HasFatalFailure().
  void SetUp() override {
    if (!NginxServer::IsAvailable())
      GTEST_SKIP() << "nginx is not installed";
    ASSERT_TRUE(copy_.ok());
    control_ = FakeEngineControlOf(FAKE_ZARNITH3_LIBRARY);
    ASSERT_NE(nullptr, control_);
    control_->Reset();
    const std::string www = folder_.Child("www");
    ASSERT_TRUE(WriteFileMakingFolders(www + "/.keep", ""));
    nginx_.reset(new NginxServer(www));
    ASSERT_TRUE(nginx_->Start()) << nginx_->error();
    catalogue_ = MakeCatalogue(nginx_->Url(""));
    ASSERT_TRUE(WriteCatalogue(www, &catalogue_));
    ASSERT_TRUE(SettingsFile(SettingsFilePath())
                    .WriteText(SettingsKey::kPath,
                               QString::fromStdString(folder_.Child("downloads") + "/")));
  }

  void TearDown() override {
    if (app_) {
      app_->cleanup();
      delete app_;
      app_ = nullptr;
    }
  }

  // The production services pointed at the catalogue, the fake engine and
  // private files; no account client.
  AppServices Services() const {
    AppServices services = DefaultAppServices();
    services.deployment_values = test::RealRootDeployment(
        catalogue_.ConfigUrl(), FAKE_ZARNITH3_LIBRARY, folder_.Child("list.xml"));
    services.create_client = nullptr;
    return services;
  }

  // Makes and starts the application object (app_) with Services(); false
  // when it starts without its root or main window.
  bool StartApp() {
    app_ = cvgameAppDelegate::instance();
    app_->setServices(Services());
    return app_->init() && app_->getRootInterface() && app_->getMainWindow();
  }

  ScopedTempFolder folder_;
  ProgramFolderCopy copy_;
  std::unique_ptr<NginxServer> nginx_;
  Catalogue catalogue_;
  FakeEngineControl* control_ = nullptr;
  cvgameAppDelegate* app_ = nullptr;
};

}  // namespace test

#endif  // TESTS_DESKTOP_SUPPORT_REAL_ROOT_FIXTURE_H_
