// Two downloads under a low download limit, as a user makes them: a real
// Quillon process from a private copy of the program folder on an X server
// of its own (Xvfb, driven with xdotool), its limit set in its settings
// file, two games' downloads started one after the other from the cards of
// 所有游戏, every file served by the tests' HTTP double, which counts what it
// sends of each package and when.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "base/win/registry.h"
#include "cvgame30/deployment_values.h"
#include "cvgame30/settings_file.h"
#include "gtest/gtest.h"
#include "platform/named_event.h"
#include "tests/desktop_support/quillon_on_x.h"
#include "tests/desktop_support/wait_for.h"
#include "tests/support/account_server_double.h"
#include "tests/support/catalogue_fixture.h"
#include "tests/support/engine_folders_environment.h"
#include "tests/support/host_process.h"
#include "tests/support/http_test_server.h"
#include "tests/support/local_games_fixture.h"
#include "tests/support/test_support.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"

namespace {

// The programs a test starts read and write the settings store and take the
// quit request's name in folders of this test program's own.
testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new test::EngineFoldersEnvironment());

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

using namespace test::quillon_on_x;

const char kDownloadAsked[] = "\"下载游戏:\"";

// The least the engine asks of a server at once.
constexpr uint64_t kBlock = 32 * 1024;

class TwoDownloadsProcessTest : public QuillonOnXTest {
 protected:
  void SetUp() override {
    if (access(kXvfb, X_OK) != 0 || access(kXdotool, X_OK) != 0 ||
        access(kImport, X_OK) != 0)
      GTEST_SKIP() << "needs Xvfb, xdotool and ImageMagick's import";
    ASSERT_TRUE(program_.ok());
    ServeTheFolder();
    SetP2spValue(p2sp::k_config_beacon_url, kDeadBeaconUrl);
    SetP2spValue(p2sp::k_config_engine_dll, program_.path() + "/libzarnith3.so");
  }

  void TearDown() override {
    base::win::RegistryKey key(HKEY_CURRENT_USER, u"SOFTWARE\\CRVN", KEY_ALL_ACCESS);
    (void)key.DeleteKey(u"Quillon.exe");
  }

  // Serves the test's folder "www" over the HTTP double: each file as it
  // is on disk, a range cut from it.
  void ServeTheFolder() {
    const std::string www = folder_.Child("www");
    ASSERT_TRUE(test::WriteFileMakingFolders(www + "/.keep", ""));
    server_.SetDefaultHandler(test::FolderHandler(www));
  }

  // Serves |catalogue_| and points the program at it.
  void ServeCatalogue() {
    ASSERT_TRUE(test::WriteCatalogue(folder_.Child("www"), &catalogue_));
    SetP2spValue(p2sp::k_config_p2sp_xml_url, catalogue_.ConfigUrl());
  }

  std::string SettingsFilePath() const { return program_.path() + "/config/cvgame.ini"; }

  // The path the server answers package 0 of |game| at.
  static std::string PackagePath(const test::CatalogueGame& game) {
    return "/files/" + std::to_string(game.gid) + "/" + test::PackageName(game, 0);
  }

  // Starts the copy's Quillon on |display|; whether it showed its window
  // and listens for the quit request.
  testing::AssertionResult StartQuillonOn(const std::string& display,
                                          test::HostProcess* quillon,
                                          const std::string& output) {
    {
      const std::string port = std::to_string(account_.port());
      test::ScopedEnvironment account_port("QUILLON_ACCOUNT_PORT", port.c_str());
      test::ScopedEnvironment platform("QT_QPA_PLATFORM", "xcb");
      test::ScopedEnvironment x_display("DISPLAY", display);
      if (!quillon->Start({program_.path() + "/Quillon"}, folder_.Child(output)))
        return testing::AssertionFailure() << "cannot start it";
    }
    if (!quillon->WaitForOutput(kMainWindowShown, kStartGuard))
      return testing::AssertionFailure() << "no main window shown\n" << quillon->Output();
    if (!quillon->WaitForOutputMatching(
            [](const std::string&) {
              platform::NamedEvent probe;
              return probe.OpenExisting(kQuitRequestEvent);
            },
            kStartGuard))
      return testing::AssertionFailure() << "it does not listen for the quit request";
    return testing::AssertionSuccess();
  }

  // Sets the quit request and waits for |quillon|'s end.
  void Quit(test::HostProcess* quillon) {
    platform::NamedEvent quit;
    ASSERT_TRUE(quit.OpenExisting(kQuitRequestEvent));
    ASSERT_TRUE(quit.Set());
    bool in_time = false;
    EXPECT_EQ(0, ExitCode(quillon->WaitForExit(kExitGuard * 3, &in_time)))
        << quillon->Output();
    EXPECT_TRUE(in_time);
  }

  bool Click(const std::string& display, int x, int y) {
    return Xdotool(display,
                   {"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
  }

  void WaitUntilStill(const std::string& display) {
    test::WaitFor([&] { return ScreenStill(display); }, kStartGuard);
  }

  // Asks the download of the front card of 所有游戏 through the card's
  // download button (shown under the pointer), until |quillon| says one
  // more download was asked than |asked_before|; whether it did. A click
  // before the cards enable their buttons lands on the card and opens its
  // details window, which the next try closes; the tries are bounded well
  // beyond the start's guard, as the cover flow's frames may keep a busy
  // machine's screen moving for long.
  bool AskTheFrontCardsDownload(const std::string& display,
                                test::HostProcess* quillon,
                                size_t asked_before) {
    auto asked = [&] {
      return test::CountOf(quillon->Output(), kDownloadAsked) > asked_before;
    };
    const bool done = test::WaitFor(
        [&] {
          if (asked())
            return true;
          if (DetailsWindowShown(display))
            CloseTheDetailsWindow(display);
          return Click(display, 995, 165) && (WaitUntilStill(display), true) &&
                 Xdotool(display, {"mousemove", "670", "380"}) &&
                 (WaitUntilStill(display), true) &&
                 (asked() ||
                  (Click(display, 729, 513) && test::WaitFor(asked, seconds(2))));
        },
        kStartGuard * 6);
    EXPECT_TRUE(done) << quillon->Output();
    if (!done)
      return false;
    const bool closed = test::WaitFor(
        [&] {
          WaitUntilStill(display);
          if (!DetailsWindowShown(display))
            return true;
          CloseTheDetailsWindow(display);
          return false;
        },
        kStartGuard);
    EXPECT_TRUE(closed);
    return closed;
  }

  // Closes the details window (its ×).
  void CloseTheDetailsWindow(const std::string& display) {
    Xdotool(display, {"search", "--onlyvisible", "--name", kDetailsWindowName,
                      "mousemove", "--window", "%1", "726", "15", "click", "1"});
  }

  test::HttpTestServer server_;
  test::Catalogue catalogue_;
};

// Under a low download limit, set in the program's settings, two games
// whose downloads a user starts one after the other from the cards of
// 所有游戏 both move, each near its share: the engine serves the requests
// that wait for room in turn by download, so that once the second package's
// first bytes came, every run of the server's sends of both packages as
// long as four blocks holds at least one block of each package (until both
// came to two blocks for each connection of both). So also at the lowest
// limit the settings allow (10 KiB/s, where one block is more than three
// seconds of it). Of both together the server sends no more than the limit
// allows over any 6 s (1.10 times its worth). The rows of 我的游戏 show both
// with their progress and speed (screenshots, with
// QUILLON_SCREENSHOT_FOLDER).
TEST_F(TwoDownloadsProcessTest, UnderALowLimitBothDownloadsMoveEachNearItsShare) {
  const struct Case {
    const char* name;
    int limit_kib;  // as the settings window stores it
  } cases[] = {
      {"64 KiB/s", 64},
      {"10 KiB/s", 10},
  };
  for (size_t index = 0; index < std::size(cases); ++index) {
    const Case& c = cases[index];
    SCOPED_TRACE(c.name);
    const std::string name = std::to_string(c.limit_kib) + "kib";
    const double limit = c.limit_kib * 1024.0;
    // Each case its own list, folder and packages: it restores nothing of
    // the one before.
    SetP2spValue(p2sp::k_config_download_list_file, folder_.Child("m" + name + ".xml"));
    const std::string downloads = folder_.Child("downloads" + name);
    SetP2spValue(p2sp::k_config_default_save_path, downloads);
    SettingsFile settings(QString::fromStdString(SettingsFilePath()));
    ASSERT_TRUE(
        settings.WriteText(SettingsKey::kPath, QString::fromStdString(downloads)));
    ASSERT_TRUE(settings.WriteInt(SettingsKey::kMaxDownload, c.limit_kib));
    catalogue_ = test::ManyGamesCatalogue(server_.base_url(), 3);
    // Packages no case completes.
    for (test::CatalogueGame& game : catalogue_.games)
      game.packages[0].size = (16 << 20) + static_cast<int64>(index) * 4096;
    ASSERT_NO_FATAL_FAILURE(ServeCatalogue());
    const std::string packages[] = {PackagePath(catalogue_.games[1]),
                                    PackagePath(catalogue_.games[2])};

    test::HostProcess xvfb;
    const std::string display = StartXServer(&xvfb);
    ASSERT_FALSE(display.empty()) << xvfb.Output();
    test::HostProcess quillon;
    ASSERT_TRUE(StartQuillonOn(display, &quillon, name + ".out"));
    // The connections the program opens for each download.
    std::string stored;
    ASSERT_TRUE(p2sp::get_config_value(p2sp::k_config_task_http_connections, &stored));
    const uint64_t connections = std::stoul(stored);
    ASSERT_GT(connections, 0u);
    // 所有游戏 (the cover flow): the front card's download, then the next
    // card's (the pane's next button brings it to the front).
    ASSERT_TRUE(Click(display, 645, 111));
    WaitUntilStill(display);
    const steady_clock::time_point first_asked = steady_clock::now();
    ASSERT_TRUE(AskTheFrontCardsDownload(display, &quillon, 0));
    ASSERT_TRUE(Click(display, 1104, 414));
    WaitUntilStill(display);
    ASSERT_TRUE(AskTheFrontCardsDownload(display, &quillon, 1));
    // 我的游戏: the two rows.
    ASSERT_TRUE(Click(display, 491, 111));

    // What the server sent of the packages since |since|, in time order.
    auto sent_since = [&](steady_clock::time_point since) {
      std::vector<test::HttpTestServer::BodyWrite> writes;
      for (const std::string& package : packages) {
        for (const auto& write : server_.body_writes(package)) {
          if (write.at >= since)
            writes.push_back(write);
        }
      }
      std::sort(writes.begin(), writes.end(),
                [](const auto& a, const auto& b) { return a.at < b.at; });
      return writes;
    };
    // The second package's first bytes.
    steady_clock::time_point second_came;
    ASSERT_TRUE(test::WaitFor(
        [&] {
          for (const auto& write : sent_since(first_asked)) {
            if (write.path == packages[1]) {
              second_came = write.at;
              return true;
            }
          }
          return false;
        },
        kStartGuard))
        << quillon.Output();
    // A block for each connection of both, twice over, in all; the share
    // of each package in every run of sends as long as |window|.
    const uint64_t round = 2 * connections * kBlock;
    const uint64_t window = 4 * kBlock;
    std::vector<test::HttpTestServer::BodyWrite> since_second;
    // The sends since the second package's first, in order.
    auto order_of = [&] {
      std::ostringstream order;
      for (const auto& write : since_second) {
        order << (write.path == packages[1] ? "2:" : "1:") << write.bytes << " at "
              << std::chrono::duration_cast<milliseconds>(write.at - second_came).count()
              << " ms\n";
      }
      return order.str();
    };
    uint64_t of[2] = {0, 0};
    ASSERT_TRUE(test::WaitFor(
        [&] {
          since_second = sent_since(second_came);
          of[0] = of[1] = 0;
          for (const auto& write : since_second)
            of[write.path == packages[1]] += write.bytes;
          return of[0] + of[1] >= 2 * round;
        },
        // Three times the limit's time, give or take a busy machine.
        milliseconds(static_cast<int64_t>(3000.0 * 2 * round / limit)) + kStartGuard))
        << of[0] << " and " << of[1] << " bytes sent:\n"
        << order_of();
    RecordProperty("sent_of_each_since_the_second_came at " + name,
                   std::to_string(of[0]) + " and " + std::to_string(of[1]));
    // Each package's share of every run of sends as long as the window.
    const std::string order = order_of();
    double least_share = 1;
    for (size_t from = 0; from < since_second.size(); ++from) {
      uint64_t run[2] = {0, 0};
      size_t to = from;
      for (; to < since_second.size() && run[0] + run[1] < window; ++to)
        run[since_second[to].path == packages[1]] += since_second[to].bytes;
      if (run[0] + run[1] < window)
        break;
      for (int i = 0; i < 2; ++i) {
        least_share =
            std::min(least_share, static_cast<double>(run[i]) / (run[0] + run[1]));
        EXPECT_GE(run[i] + kBlock, window / 2)
            << "package " << i + 1 << " in the sends " << from << " to " << to - 1 << "\n"
            << order;
      }
    }
    const test::SentAgainstLimit sent = test::CheckSentAgainstLimit(
        sent_since(first_asked), first_asked, limit, 0, test::FirstMoments::kNotChecked);
    EXPECT_EQ("", sent.over) << sent.timeline;
    RecordProperty("least_share_of_a_window at " + name, std::to_string(least_share));
    RecordProperty("sent_per_second at " + name,
                   std::to_string(static_cast<double>(sent.sent) / sent.seconds));

    WaitUntilStill(display);
    Screenshot(display, "two_rows_at_" + name);
    Quit(&quillon);
  }
}

}  // namespace
