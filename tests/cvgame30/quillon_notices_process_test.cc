// The desktop program as a user starts it, on an X server of the test's own:
// what it tells while its start waits on a catalogue server that accepts and
// never answers (and the notice that ends it when the user gives up with
// Escape), and the notice of a link that no opener takes (a desktop without
// xdg-open).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/named_event.h"
#include "tests/desktop_support/quillon_on_x.h"
#include "tests/desktop_support/wait_for.h"
#include "tests/support/catalogue_fixture.h"
#include "tests/support/engine_folders_environment.h"
#include "tests/support/host_process.h"
#include "tests/support/http_test_server.h"
#include "tests/support/local_games_fixture.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_support.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"

namespace {

testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new test::EngineFoldersEnvironment());

using namespace test::quillon_on_x;

const char kServerAway[] =
    "无法连接游戏服务器，客户端无法启动。\n请检查网络连接后重新启动客户端。\n"
    "网络正常时请稍后再试。";

class QuillonNoticesTest : public QuillonOnXTest {
 protected:
  void SetUp() override {
    if (access(kXvfb, X_OK) != 0 || access(kXdotool, X_OK) != 0)
      GTEST_SKIP() << "needs Xvfb and xdotool";
    ASSERT_TRUE(program_.ok());
    SetP2spValue(p2sp::k_config_beacon_url, kDeadBeaconUrl);
    SetP2spValue(p2sp::k_config_engine_dll, program_.path() + "/libzarnith3.so");
    SetP2spValue(p2sp::k_config_download_list_file, folder_.Child("m0.xml"));
    SetP2spValue(p2sp::k_config_default_save_path, folder_.Child("downloads"));
    display_ = StartXServer(&xvfb_);
    ASSERT_FALSE(display_.empty()) << xvfb_.Output();
  }

  bool StartQuillon(test::HostProcess* quillon) {
    const std::string port = std::to_string(account_.port());
    test::ScopedEnvironment account_port("QUILLON_ACCOUNT_PORT", port.c_str());
    test::ScopedEnvironment platform("QT_QPA_PLATFORM", "xcb");
    test::ScopedEnvironment x_display("DISPLAY", display_);
    return quillon->Start({program_.path() + "/Quillon"}, folder_.Child("quillon.out"));
  }

  // Runs xdotool on |display_| with |args|; its output into |said|;
  // whether it ended with 0.
  bool Xdo(const std::vector<std::string>& args, std::string* said = nullptr) {
    std::vector<std::string> argv = {kXdotool};
    argv.insert(argv.end(), args.begin(), args.end());
    test::HostProcess xdotool;
    {
      test::ScopedEnvironment x_display("DISPLAY", display_);
      if (!xdotool.Start(argv, folder_.Child("xdotool.out")))
        return false;
    }
    const int status = xdotool.WaitForExit(kStartGuard);
    if (said)
      *said = xdotool.Output();
    return ExitCode(status) == 0;
  }

  // The shown window named to match |name| whose geometry is |size|
  // ("541x135"); empty when none shows.
  std::string WindowOf(const std::string& name, const std::string& size) {
    std::string ids;
    if (!Xdo({"search", "--onlyvisible", "--name", name}, &ids))
      return std::string();
    std::istringstream list(ids);
    std::string id;
    while (list >> id) {
      std::string said;
      if (Xdo({"getwindowgeometry", id}, &said) &&
          said.find("Geometry: " + size) != std::string::npos)
        return id;
    }
    return std::string();
  }

  test::HostProcess xvfb_;
  std::string display_;
};

// The catalogue server accepts and never answers: the start dialog says it
// waits for that server, by its address; Escape then ends the start with the
// notice of a server that did not answer (the one its time-out gives), long
// before that time-out, and the program ends once it is read.
TEST_F(QuillonNoticesTest, EscapeWhileTheCatalogueServerDoesNotAnswerEndsWithItsNotice) {
  test::HttpTestServer silent;
  silent.SetSilent(true);
  SetP2spValue(p2sp::k_config_p2sp_xml_url, silent.Url("/p2sp_n/p2sp.xml"));
  test::HostProcess quillon;
  ASSERT_TRUE(StartQuillon(&quillon));
  // The start dialog (541 x 135) shows.
  std::string dialog;
  ASSERT_TRUE(test::WaitFor(
      [&] { return !(dialog = WindowOf("^Corvina", "541x135")).empty(); }, kStartGuard))
      << quillon.Output();
  test::WaitFor([&] { return ScreenStill(display_); }, kStartGuard);
  Screenshot(display_, "start_waiting_for_a_silent_server");
  const auto pressed = std::chrono::steady_clock::now();
  EXPECT_TRUE(test::WaitFor(
      [&] {
        Xdo({"windowfocus", "--sync", dialog, "key", "Escape"});
        return quillon.WaitForOutput("cannot start", std::chrono::seconds(2));
      },
      kStartGuard))
      << quillon.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, std::chrono::seconds(50));
  EXPECT_TRUE(quillon.HasOutput(kServerAway)) << quillon.Output();
  // The notice (500 x 206) waits for the user; its confirm button at 250, 154.
  std::string notice;
  EXPECT_TRUE(test::WaitFor(
      [&] { return !(notice = WindowOf("^Corvina", "500x206")).empty(); }, kStartGuard));
  EXPECT_TRUE(quillon.Running());
  test::WaitFor([&] { return ScreenStill(display_); }, kStartGuard);
  Screenshot(display_, "start_given_up_notice");
  EXPECT_TRUE(Xdo({"mousemove", "--window", notice, "250", "154", "click", "1"}));
  bool in_time = false;
  const int status = quillon.WaitForExit(kExitGuard, &in_time);
  ASSERT_TRUE(in_time) << quillon.Output();
  EXPECT_EQ(255, ExitCode(status)) << quillon.Output();
  EXPECT_FALSE(quillon.HasOutput(kMainWindowShown));
}

// Without xdg-open on the desktop, 充值 tells that the page was not opened
// and gives its address.
TEST_F(QuillonNoticesTest, WithoutAnOpenerThePayButtonSaysSo) {
  if (access("/usr/bin/xdg-open", F_OK) == 0)
    GTEST_SKIP() << "needs a desktop without /usr/bin/xdg-open";
  if (!test::NginxServer::IsAvailable())
    GTEST_SKIP() << "nginx is not installed";
  const std::string www = folder_.Child("www");
  ASSERT_TRUE(test::WriteFileMakingFolders(www + "/.keep", ""));
  test::NginxServer nginx(www);
  ASSERT_TRUE(nginx.Start()) << nginx.error();
  test::Catalogue catalogue = test::ManyGamesCatalogue(nginx.Url(""), 3);
  ASSERT_TRUE(test::WriteCatalogue(www, &catalogue));
  SetP2spValue(p2sp::k_config_p2sp_xml_url, catalogue.ConfigUrl());
  test::HostProcess quillon;
  ASSERT_TRUE(StartQuillon(&quillon));
  ASSERT_TRUE(quillon.WaitForOutput(kMainWindowShown, kStartGuard)) << quillon.Output();
  std::string main_window, box;
  ASSERT_TRUE(test::WaitFor(
      [&] { return !(main_window = WindowOf("^Corvina", "1000x660")).empty(); },
      kStartGuard));
  EXPECT_TRUE(test::WaitFor(
      [&] {
        Xdo({"mousemove", "--window", main_window, "660", "41", "click", "1"});
        return !(box = WindowOf("^提示$", "500x206")).empty();
      },
      kStartGuard))
      << quillon.Output();
  EXPECT_TRUE(quillon.HasOutput("the link could not be handed to")) << quillon.Output();
  test::WaitFor([&] { return ScreenStill(display_); }, kStartGuard);
  Screenshot(display_, "pay_without_an_opener");
  EXPECT_TRUE(Xdo({"windowfocus", "--sync", box, "key", "Return"}));
  EXPECT_TRUE(
      test::WaitFor([&] { return WindowOf("^提示$", "500x206").empty(); }, kStartGuard));
  quillon.Signal(SIGTERM);
  quillon.WaitForExit(kExitGuard);
}

}  // namespace
