// The desktop program started from a damaged install, as a user starts it: a
// real Quillon process from a private copy of the program folder on an X
// server of its own (Xvfb, driven with xdotool), reading a catalogue from
// nginx on loopback. Its engine library cut short (an update that ran out of
// disk), its resource file missing or unreadable, or a descriptor limit too
// low for its start: each time the start's notice names the cause and a
// remedy that helps, and once confirmed the program ends with 255, never a
// signal.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <errno.h>
#include <stdio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/win/registry.h"
#include "cvgame30/deployment_values.h"
#include "cvgame30/error_texts.h"
#include "cvgame30/pool_threads.h"
#include "cvgame30/settings_file.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/quillon_on_x.h"
#include "tests/desktop_support/wait_for.h"
#include "tests/support/catalogue_fixture.h"
#include "tests/support/engine_folders_environment.h"
#include "tests/support/host_process.h"
#include "tests/support/local_games_fixture.h"
#include "tests/support/nginx_server.h"
#include "tests/support/sanitizer.h"
#include "tests/support/test_support.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"

namespace {

// The programs a test starts read and write the settings store and take the
// quit request's name in folders of this test program's own.
testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new test::EngineFoldersEnvironment());

using namespace test::quillon_on_x;

// What the program logs as its start's notice shows.
const char kCannotStart[] = "cannot start";
// The notice's title, which the window system names it by.
const char kNoticeName[] = "^Corvina下载器$";

class QuillonDamagedInstallTest : public QuillonOnXTest {
 protected:
  void SetUp() override {
    if (access(kXvfb, X_OK) != 0 || access(kXdotool, X_OK) != 0)
      GTEST_SKIP() << "needs Xvfb and xdotool";
    if (!test::NginxServer::IsAvailable())
      GTEST_SKIP() << "nginx is not installed";
    ASSERT_TRUE(program_.ok());
    const std::string www = folder_.Child("www");
    ASSERT_TRUE(test::WriteFileMakingFolders(www + "/.keep", ""));
    nginx_ = std::make_unique<test::NginxServer>(www);
    ASSERT_TRUE(nginx_->Start()) << nginx_->error();
    catalogue_ = test::ManyGamesCatalogue(nginx_->Url(""), 3);
    ASSERT_TRUE(test::WriteCatalogue(www, &catalogue_));
    SetP2spValue(p2sp::k_config_p2sp_xml_url, catalogue_.ConfigUrl());
    SetP2spValue(p2sp::k_config_beacon_url, kDeadBeaconUrl);
    SetP2spValue(p2sp::k_config_engine_dll, program_.path() + "/libzarnith3.so");
    SetP2spValue(p2sp::k_config_download_list_file, folder_.Child("m0.xml"));
    const std::string downloads = folder_.Child("downloads");
    ASSERT_TRUE(
        SettingsFile(QString::fromStdString(program_.path() + "/config/cvgame.ini"))
            .WriteText(SettingsKey::kPath, QString::fromStdString(downloads)));
    SetP2spValue(p2sp::k_config_default_save_path, downloads);
    display_ = StartXServer(&xvfb_);
    ASSERT_FALSE(display_.empty()) << xvfb_.Output();
  }

  void TearDown() override {
    base::win::RegistryKey key(HKEY_CURRENT_USER, u"SOFTWARE\\CRVN", KEY_ALL_ACCESS);
    (void)key.DeleteKey(u"Quillon.exe");
  }

  // Starts the copy's Quillon (through |program| when given) and expects
  // its start to end in the notice |notice|: logged as it shows, on the
  // screen (500 x 206, named after the program) until the user confirms it,
  // then the program ends with 255 without its main window. |screenshot|
  // names the screen's picture.
  void ExpectTheStartsNotice(const std::string& notice,
                             const std::string& screenshot,
                             const std::string& program = std::string()) {
    test::HostProcess quillon;
    ASSERT_TRUE(StartQuillonOn(display_, &quillon, screenshot + ".out", program));
    ASSERT_TRUE(quillon.WaitForOutput(kCannotStart, kStartGuard * 3)) << quillon.Output();
    EXPECT_TRUE(quillon.HasOutput(notice)) << quillon.Output();
    EXPECT_TRUE(test::WaitFor([&] { return ShowsAWindowNamed(display_, kNoticeName); },
                              kStartGuard))
        << quillon.Output();
    std::string said;
    EXPECT_TRUE(
        OnTheMainWindow(display_, {"getwindowgeometry", "%1"}, "geometry.out", &said))
        << said;
    EXPECT_NE(std::string::npos, said.find("Geometry: 500x206")) << said;
    EXPECT_TRUE(quillon.Running()) << quillon.Output();
    test::WaitFor([&] { return ScreenStill(display_); }, kStartGuard);
    Screenshot(display_, screenshot);
    // Its confirm button sits at 220, 140 (61 x 29).
    EXPECT_TRUE(ClickTheMainWindow(display_, 250, 154));
    bool in_time = false;
    const int status = quillon.WaitForExit(kExitGuard, &in_time);
    ASSERT_TRUE(in_time) << quillon.Output();
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n"
                                   << quillon.Output();
    EXPECT_EQ(255, ExitCode(status)) << quillon.Output();
    EXPECT_FALSE(quillon.HasOutput(kMainWindowShown)) << quillon.Output();
  }

  std::unique_ptr<test::NginxServer> nginx_;
  test::Catalogue catalogue_;
  test::HostProcess xvfb_;
  std::string display_;
};

// The engine library cut short, as an update cut short by a full disk
// leaves it: the start refuses it before loading it and says the download
// component cannot be loaded and the client is to be installed again.
TEST_F(QuillonDamagedInstallTest, AnEngineLibraryCutShortIsNamedWithItsRemedy) {
  const std::string engine = program_.path() + "/libzarnith3.so";
  const std::string whole = test::ReadFile(engine);
  ASSERT_GT(whole.size(), 200000u);
  for (const size_t kept : {size_t{3000}, size_t{200000}}) {
    SCOPED_TRACE(kept);
    ASSERT_TRUE(test::WriteFile(engine, whole.substr(0, kept)));
    ExpectTheStartsNotice("客户端无法启动：下载组件无法加载，请重新安装客户端。",
                          "damaged_install_engine_" + std::to_string(kept));
  }
  ASSERT_TRUE(test::WriteFile(engine, whole));
}

// The resource file (pictures, style sheet, the local game list) missing,
// a folder in its place, or damaged: the start's notice names it and a new
// install, although the notice itself then has none of its pictures.
TEST_F(QuillonDamagedInstallTest, AResourceFileMissingOrUnreadableIsNamedWithItsRemedy) {
  const std::string resource = program_.path() + "/resource.rcc";
  const std::string kept = folder_.Child("resource.rcc");
  ASSERT_EQ(0, rename(resource.c_str(), kept.c_str()));
  const struct {
    const char* name;
    std::function<bool()> damage;
  } kCases[] = {
      {"missing", [] { return true; }},
      {"a folder in its place", [&] { return mkdir(resource.c_str(), 0755) == 0; }},
      {"no resource data",
       [&] { return test::WriteFile(resource, "not a resource file"); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.damage());
    ExpectTheStartsNotice(
        "客户端的资源文件 resource.rcc 缺失或无法读取",
        std::string("damaged_install_resource_") + std::to_string(&c - kCases));
    ASSERT_TRUE(remove(resource.c_str()) == 0 || errno == ENOENT);
  }
  ASSERT_EQ(0, rename(kept.c_str(), resource.c_str()));
}

// Started under a descriptor limit (ulimit -n) too low for its start: the
// start's notice names the limit and what to raise it to, before any step
// runs out (no thread the start makes ends the program: GLib ends a process
// whose new thread gets no wakeup).
TEST_F(QuillonDamagedInstallTest, UnderALowDescriptorLimitTheNoticeNamesTheLimit) {
  SKIP_UNDER_SANITIZER(
      "the sanitizers' own checks in the program need descriptors; without any "
      "they report false errors");
  for (const int limit : {24, 28, 32, 36, 40, 44, 48, 63}) {
    SCOPED_TRACE(limit);
    const std::string starter = folder_.Child("ulimit-" + std::to_string(limit));
    ASSERT_TRUE(test::WriteFile(starter, "#!/bin/sh\nulimit -n " + std::to_string(limit) +
                                             "\nexec '" + program_.path() +
                                             "/Quillon'\n"));
    ASSERT_EQ(0, chmod(starter.c_str(), 0755));
    ExpectTheStartsNotice(
        DescriptorLimitTooLowText(limit, kLeastDescriptorLimit).toStdString(),
        "damaged_install_limit_" + std::to_string(limit), starter);
  }
}

}  // namespace
