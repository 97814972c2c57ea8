// The fixture shared by the tests that start the desktop program as a user
// starts it (quillon_process_start_test.cc, quillon_process_hung_share_test.cc,
// quillon_process_downloads_test.cc, quillon_process_slow_share_test.cc): a
// real Quillon process from a private copy of the program folder, reading a
// catalogue from nginx on loopback through the real engine library of the
// copy, connecting to the account server double, ended from outside through
// its quit-request event; and the looks at the files its downloads leave.
#ifndef TESTS_CVGAME30_QUILLON_PROCESS_TEST_FIXTURE_H_
#define TESTS_CVGAME30_QUILLON_PROCESS_TEST_FIXTURE_H_

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/win/registry.h"
#include "cvgame30/deployment_values.h"
#include "cvgame30/hand_install.h"
#include "cvgame30/settings_file.h"
#include "gtest/gtest.h"
#include "platform/descriptor_reserve.h"
#include "platform/named_event.h"
#include "platform/process_starter.h"
#include "platform/registry_store.h"
#include "tests/desktop_support/quillon_on_x.h"
#include "tests/desktop_support/wait_for.h"
#include "tests/support/account_server_double.h"
#include "tests/support/catalogue_fixture.h"
#include "tests/support/closed_port.h"
#include "tests/support/engine_folders_environment.h"
#include "tests/support/host_process.h"
#include "tests/support/http_test_server.h"
#include "tests/support/hung_share.h"
#include "tests/support/local_games_fixture.h"
#include "tests/support/nginx_server.h"
#include "tests/support/process_holdings.h"
#include "tests/support/program_archive.h"
#include "tests/support/sanitizer.h"
#include "tests/support/scoped_process_starter.h"
#include "tests/support/seed_writer.h"
#include "tests/support/test_support.h"
#include "updater/launch_identifier.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"
#include "vudoz2iderovuvdelegate/p2sp_root.h"

namespace {

// The programs a test starts read and write the settings store and take the
// quit request's name in folders of this test program's own, so that tests
// run side by side never see one another's values or quit one another.
testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new test::EngineFoldersEnvironment());

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

using namespace test::quillon_on_x;

const char kWindowBroughtUp[] = "cvgameAppDelegate::showMainWidget";
// The program's bound on its end once its quit has begun (cvgame30/main.cc).
constexpr seconds kQuitDeadline(15);

// The front card's game of 所有游戏 in |catalogue|: the download a test asks
// through AskTheFrontCardsDownload is of the package the list names.
inline const test::CatalogueGame* GameListedIn(const test::Catalogue& catalogue,
                                               const std::string& list) {
  for (const test::CatalogueGame& game : catalogue.games) {
    if (list.find(game.packages[0].md5) != std::string::npos)
      return &game;
  }
  return nullptr;
}

class QuillonProcessTest : public QuillonOnXTest {
 protected:
  void SetUp() override {
    if (!test::NginxServer::IsAvailable())
      GTEST_SKIP() << "nginx is not installed";
    ASSERT_TRUE(program_.ok());
    const std::string www = folder_.Child("www");
    ASSERT_TRUE(test::WriteFileMakingFolders(www + "/.keep", ""));
    nginx_ = std::make_unique<test::NginxServer>(www);
    ASSERT_TRUE(nginx_->Start()) << nginx_->error();
    catalogue_ = test::ManyGamesCatalogue(nginx_->Url(""), 3);
    ASSERT_NO_FATAL_FAILURE(ServeCatalogue());
    SetP2spValue(p2sp::k_config_beacon_url, kDeadBeaconUrl);
    SetP2spValue(p2sp::k_config_engine_dll, program_.path() + "/libzarnith3.so");
    SetP2spValue(p2sp::k_config_download_list_file, folder_.Child("m0.xml"));
    // The download folder in the test's own.
    ASSERT_NO_FATAL_FAILURE(SetDownloadFolder(DownloadFolder()));
  }

  void TearDown() override {
    base::win::RegistryKey key(HKEY_CURRENT_USER, u"SOFTWARE\\CRVN", KEY_ALL_ACCESS);
    (void)key.DeleteKey(u"Quillon.exe");
    if (associated_) {
      platform::RegistryStore store;
      (void)store.DeleteKey(platform::RegistryRoot::kClassesRoot, u".cvg1");
      (void)store.DeleteKey(platform::RegistryRoot::kClassesRoot, u"Cvg1");
    }
  }

  std::string SettingsFilePathOfCopy() const {
    return program_.path() + "/config/cvgame.ini";
  }
  std::string DownloadFolder() const { return folder_.Child("downloads"); }

  // Writes |catalogue_| where the server serves it and points the program
  // at it.
  void ServeCatalogue() {
    ASSERT_TRUE(test::WriteCatalogue(folder_.Child("www"), &catalogue_));
    SetP2spValue(p2sp::k_config_p2sp_xml_url, catalogue_.ConfigUrl());
  }

  // Adds game 1, as the local checks detect it, to the catalogue, serves
  // the catalogue, and installs the game at the catalogue's version in a
  // local folder, registered in the user's store.
  void ServeAndInstallAGame() {
    const test::CatalogueGame installed =
        test::DetectableGamesCatalogue(nginx_->Url(""), 1).games[0];
    catalogue_.games.push_back(installed);
    ASSERT_NO_FATAL_FAILURE(ServeCatalogue());
    associated_ = true;
    ASSERT_TRUE(test::InstallDetectableGame(
        platform::RegistryStore::DefaultPath(), folder_.Child("games"), installed.gid,
        installed.registrykey, installed.server_version));
  }

  // What the installed game's program does once started: it notes its
  // process in GamePidFile(), then ends or stays.
  enum class GameRun { kEnds, kStays };
  void WriteGameProgram(GameRun run) {
    const std::string pid_file = GamePidFile();
    const std::string program = folder_.Child("games") + "/g1/bin/game";
    ASSERT_TRUE(test::WriteFileMakingFolders(
        program, "#!/bin/sh\necho $$ > '" + pid_file + ".new'\nmv '" + pid_file +
                     ".new' '" + pid_file + "'\n" +
                     (run == GameRun::kStays ? "exec sleep 600\n" : "")));
    ASSERT_EQ(0, chmod(program.c_str(), 0755));
  }
  std::string GamePidFile() const { return folder_.Child("game.pid"); }

  // Clicks the 开始游戏 of the installed game's row, |y| in the main window
  // on |display|, until the game notes its process; whether it did.
  bool ClickToStartTheGame(const std::string& display, int y) {
    const std::string pid_file = GamePidFile();
    return test::WaitFor(
        [&] {
          return Xdotool(display,
                         {"mousemove", "318", std::to_string(y), "click", "1"}) &&
                 test::WaitFor([&] { return access(pid_file.c_str(), F_OK) == 0; },
                               seconds(2));
        },
        kStartGuard);
  }

  // Clicks the first row's ▶ / pause / 安装游戏 button on |display| until
  // |answered| holds, for at most |within|; whether it did. The row may take
  // a click before it shows its last state, and a busy machine may answer a
  // click only after a while: each click waits twice as long as the one
  // before for the answer (from 3 s on), so that clicks do not undo one
  // another's steps faster than the program answers. When no click was
  // answered, the screen is kept as <test>_row_clicks_unanswered
  // (Screenshot).
  bool ClickTheFirstRowsButtonUntil(const std::string& display,
                                    const std::function<bool()>& answered,
                                    milliseconds within) {
    seconds patience(3);
    int clicks = 0;
    int refused = 0;
    const steady_clock::time_point began = steady_clock::now();
    const bool told = test::WaitFor(
        [&] {
          ++clicks;
          if (!Xdotool(display, {"mousemove", "171", "345", "click", "1"})) {
            ++refused;
            return false;
          }
          const bool told = test::WaitFor(answered, patience);
          patience = std::min<seconds>(patience * 2, kStartGuard);
          return told;
        },
        within);
    if (!told) {
      std::printf(
          "%d clicks on the row's button in %lld ms, %d of them refused by xdotool\n",
          clicks,
          static_cast<long long>(
              std::chrono::duration_cast<milliseconds>(steady_clock::now() - began)
                  .count()),
          refused);
      Screenshot(
          display,
          std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) +
              "_row_clicks_unanswered");
    }
    return told;
  }

  // Writes |folder| as the download folder of the copy's settings.
  bool WriteDownloadFolderSetting(const std::string& folder) {
    return SettingsFile(QString::fromStdString(SettingsFilePathOfCopy()))
        .WriteText(SettingsKey::kPath, QString::fromStdString(folder));
  }

  // Makes |folder| the download folder: the settings' and the engine's
  // default.
  void SetDownloadFolder(const std::string& folder) {
    ASSERT_TRUE(WriteDownloadFolderSetting(folder));
    SetP2spValue(p2sp::k_config_default_save_path, folder);
  }

  // The download folder in |share|.
  static std::string DownloadsIn(const test::HungShare& share) {
    return share.mount_point() + "/downloads";
  }

  // Serves the catalogue by an nginx that sends each response at |rate|
  // bytes a second, |chunk| bytes at a time: three games, each package
  // |package_size| bytes (written when the catalogue is served).
  void StartASlowServer(int64 package_size,
                        int64_t rate = 64 * 1024,
                        int64_t chunk = 16 * 1024) {
    test::NginxServerOptions slow;
    slow.rate_limit = rate;
    slow.send_chunk = chunk;
    nginx_ = std::make_unique<test::NginxServer>(folder_.Child("www"), slow);
    ASSERT_TRUE(nginx_->Start()) << nginx_->error();
    catalogue_ = test::ManyGamesCatalogue(nginx_->Url(""), 3);
    for (test::CatalogueGame& game : catalogue_.games)
      game.packages[0].size = package_size;
  }

  // Sets up a download into |share| (DownloadsIn): the catalogue served
  // slowly, each game's package 32 MiB, so that a download runs while the
  // test acts, with game 1 installed in a local folder, its program written
  // to end or stay (|game_run|).
  void SetUpADownloadInto(const test::HungShare& share, GameRun game_run) {
    ASSERT_NO_FATAL_FAILURE(StartASlowServer(32 << 20));
    ASSERT_NO_FATAL_FAILURE(ServeAndInstallAGame());
    ASSERT_NO_FATAL_FAILURE(WriteGameProgram(game_run));
    ASSERT_NO_FATAL_FAILURE(SetDownloadFolder(DownloadsIn(share)));
  }

  // Starts the copy's updater as a start of the program leaves it, waiting
  // for the program's end; returns once it waits (it holds its event).
  void StartWaitingUpdater(test::HostProcess* updater) {
    ASSERT_TRUE(
        updater->Start({program_.path() + "/cvgame_update", updater::kLaunchIdentifier},
                       folder_.Child("updater.out")));
    ASSERT_TRUE(updater->WaitForOutputMatching(
        [](const std::string&) {
          platform::NamedEvent probe;
          return probe.OpenExisting(updater::kLaunchIdentifier);
        },
        kStartGuard))
        << updater->Output();
  }

  // Whether |quillon| came to listen for the quit request: its event appears
  // just before the main window is shown.
  static bool WaitUntilListening(test::HostProcess* quillon) {
    return quillon->WaitForOutputMatching(
        [](const std::string&) {
          platform::NamedEvent probe;
          return probe.OpenExisting(kQuitRequestEvent);
        },
        kStartGuard);
  }

  // Whether |quillon| showed its main window and came to listen for the
  // quit request.
  static testing::AssertionResult ShowsItsWindow(test::HostProcess* quillon) {
    if (!quillon->WaitForOutput(kMainWindowShown, kStartGuard))
      return testing::AssertionFailure() << "no main window shown\n" << quillon->Output();
    if (!WaitUntilListening(quillon))
      return testing::AssertionFailure() << "it does not listen for the quit request";
    return testing::AssertionSuccess();
  }

  // Sets the quit-request event from another process, as a user's tool does.
  static bool RequestQuitFromOutside() {
    test::ScopedTempFolder scratch;
    test::HostProcess setter;
    if (!setter.Start({SET_NAMED_EVENT, kQuitRequestEvent}, scratch.Child("out")))
      return false;
    return ExitCode(setter.WaitForExit(kExitGuard)) == 0;
  }

  // What the program |pid| shows on |display|, for a failed click to explain
  // itself: the windows shown (a dialog over the main window takes its
  // clicks) and what each of its threads does (a thread that waits where
  // it should not).
  std::string WhatItShows(const std::string& display, pid_t pid) {
    std::ostringstream said;
    said << "windows shown:";
    test::HostProcess search;
    {
      test::ScopedEnvironment x_display("DISPLAY", display);
      if (search.Start({kXdotool, "search", "--onlyvisible", "--name", "."},
                       folder_.Child("windows.out"))) {
        search.WaitForExit(kStartGuard);
      }
    }
    std::istringstream windows(search.Output());
    std::string window;
    while (windows >> window) {
      test::HostProcess look;
      test::ScopedEnvironment x_display("DISPLAY", display);
      if (!look.Start({kXdotool, "getwindowname", window, "getwindowgeometry", window},
                      folder_.Child("window" + window + ".out"))) {
        continue;
      }
      look.WaitForExit(kStartGuard);
      std::string words = look.Output();
      std::replace(words.begin(), words.end(), '\n', ' ');
      said << "\n  " << words;
    }
    said << "\n" << test::ThreadsReport(pid);
    return said.str();
  }

  // Asks the download of the front card of 所有游戏 through the card's
  // download button (shown under the pointer) on |display|, until |quillon|
  // says one more download was asked than |asked_before|; whether it did.
  // The cards enable their buttons once the root is ready, as the window
  // shows: a click before lands on the card and opens its details window,
  // which the next try closes (its ×). On a busy machine the cover flow's
  // frames keep the screen moving for long, so the tries are bounded well
  // beyond the start's guard. The first try waits for the pane's first
  // frames: a try's first click, made while the pane still comes in, may
  // switch it to the library, where no try finds a download button. A click
  // the program takes late may ask the download after its try gave up: the
  // next try then clicks no more, as a click on the card, whose button the
  // download disabled, would open the details window, which takes every
  // click of the main window until it is closed.
  bool AskTheFrontCardsDownload(const std::string& display,
                                test::HostProcess* quillon,
                                size_t asked_before = 0) {
    const std::string kDownloadAsked = "\"下载游戏:\"";
    if (!Xdotool(display, {"mousemove", "645", "111", "click", "1"}))
      return false;
    test::WaitFor([&] { return ScreenStill(display); }, kStartGuard);
    auto asked = [&] {
      return test::CountOf(quillon->Output(), kDownloadAsked) > asked_before;
    };
    const bool done = test::WaitFor(
        [&] {
          return asked() ||
                 (Xdotool(display, {"mousemove", "995", "165", "click", "1"}) &&
                  test::WaitFor([&] { return ScreenStill(display); }, kStartGuard) &&
                  Xdotool(display, {"mousemove", "670", "380"}) &&
                  test::WaitFor([&] { return ScreenStill(display); }, kStartGuard) &&
                  (asked() ||
                   (Xdotool(display, {"mousemove", "729", "513", "click", "1"}) &&
                    test::WaitFor(asked, seconds(2)))));
        },
        kStartGuard * 6);
    EXPECT_TRUE(done) << quillon->Output();
    if (!done)
      return false;
    // A details window that opened all the same is closed (its ×).
    const bool closed = test::WaitFor(
        [&] {
          test::WaitFor([&] { return ScreenStill(display); }, kStartGuard);
          if (!DetailsWindowShown(display))
            return true;
          Xdotool(display, {"search", "--onlyvisible", "--name", kDetailsWindowName,
                            "mousemove", "--window", "%1", "726", "15", "click", "1"});
          return false;
        },
        kStartGuard);
    EXPECT_TRUE(closed) << WhatItShows(display, quillon->pid());
    return closed;
  }

  // What the user did to the download's row before its partial file went.
  enum class BeforeTheFileWent { kNothing, kPaused };
  // A download through the window into a share that numbers its files anew
  // at each look, whose partial file is removed part-way (the row paused
  // first or not), then ▶: the download starts over and completes.
  void StartOverAfterThePartialFileWent(BeforeTheFileWent before);

  // A download a test asked through the front card: its game, the name of
  // its package and the package's bytes as served.
  struct AskedDownload {
    const test::CatalogueGame* game = nullptr;
    std::string name;
    std::string package;
  };

  // Asks the front card's download of |quillon| on |display|
  // (AskTheFrontCardsDownload) and waits until the download list |list|
  // names its game: what the download is of, into |asked|.
  void AskTheFrontCardsGame(const std::string& display,
                            test::HostProcess* quillon,
                            const std::string& list,
                            AskedDownload* asked) {
    ASSERT_TRUE(AskTheFrontCardsDownload(display, quillon));
    std::string listed;
    ASSERT_TRUE(test::WaitFor(
        [&] {
          listed = test::ReadFile(list);
          return GameListedIn(catalogue_, listed) != nullptr;
        },
        kStartGuard))
        << quillon->Output();
    asked->game = GameListedIn(catalogue_, listed);
    asked->name = test::PackageName(*asked->game, 0);
    asked->package = test::ReadFile(folder_.Child("www") + "/files/" +
                                    std::to_string(asked->game->gid) + "/" + asked->name);
  }

  // Starts |quillon| while a look at a folder on |share|, which stops
  // answering, hangs (the test puts the folder where the program looks
  // before the start); the window shows. How long that took.
  milliseconds ShowsWhileALookHangs(test::HungShare* share,
                                    test::HostProcess* quillon,
                                    const std::string& output) {
    const steady_clock::time_point started = steady_clock::now();
    EXPECT_TRUE(StartQuillon(quillon, output));
    EXPECT_TRUE(quillon->WaitForOutput(kMainWindowShown, kStartGuard))
        << "ended: " << !quillon->Running() << "\n"
        << quillon->Output();
    const milliseconds took =
        std::chrono::duration_cast<milliseconds>(steady_clock::now() - started);
    EXPECT_TRUE(share->WaitForHeld(1));
    EXPECT_TRUE(WaitUntilListening(quillon));
    return took;
  }

  // Quits |quillon| from outside while its look hangs: it ends in its usual
  // time, the look left behind.
  void QuitsWhileALookHangs(test::HungShare* share, test::HostProcess* quillon) {
    // A quit that waits for the share is let go after the bound, and fails.
    test::ShareWatchdog watchdog(share, kExitGuard + seconds(5));
    const steady_clock::time_point asked = steady_clock::now();
    ASSERT_TRUE(RequestQuitFromOutside());
    bool in_time = false;
    const int status = quillon->WaitForExit(kExitGuard, &in_time);
    EXPECT_TRUE(in_time)
        << "ended only "
        << std::chrono::duration_cast<milliseconds>(steady_clock::now() - asked).count()
        << " ms after the quit request\n"
        << quillon->Output();
    EXPECT_EQ(0, ExitCode(status)) << quillon->Output();
    EXPECT_FALSE(watchdog.fired());
  }

  // The program shows its window and quits while a look hangs, and so does
  // the next start while the first one's look still hangs: the look held
  // nothing (the single-instance block's lock) that would make the next
  // start take itself for a later one and end without a window.
  void ShowsQuitsAndStartsAgainWhileALookHangs(test::HungShare* share,
                                               test::HostProcess* first,
                                               test::HostProcess* next) {
    ASSERT_TRUE(share->Block());
    const milliseconds first_took = ShowsWhileALookHangs(share, first, "first.out");
    ASSERT_FALSE(HasFailure());
    QuitsWhileALookHangs(share, first);
    ASSERT_FALSE(HasFailure());
    const milliseconds next_took = ShowsWhileALookHangs(share, next, "next.out");
    ASSERT_FALSE(HasFailure());
    // Its usual time: as long as the first start's, give or take a busy
    // machine.
    EXPECT_LT(next_took, first_took * 2 + seconds(2))
        << "the first start took " << first_took.count() << " ms";
    QuitsWhileALookHangs(share, next);
  }

  // The process starters of the Quillon process |pid|, the starter and its
  // spare: its children that run the copy's look program serving starts,
  // the oldest first.
  std::vector<pid_t> StartersOf(pid_t pid) const {
    std::vector<std::pair<unsigned long long, pid_t>> started;
    for (pid_t child : test::ChildrenOf(pid)) {
      const std::string path = "/proc/" + std::to_string(child);
      const std::string command = test::ReadFile(path + "/cmdline");
      if (test::ProgramOf(child) != program_.path() + "/quillon_look" ||
          command.find(std::string(1, '\0') + platform::kProcessStarterMode) ==
              std::string::npos)
        continue;
      // The start time: the 20th field after the command's closing bracket.
      const std::string stat = test::ReadFile(path + "/stat");
      const size_t bracket = stat.rfind(')');
      if (bracket == std::string::npos || bracket + 2 > stat.size())
        continue;
      std::istringstream fields(stat.substr(bracket + 2));
      std::string field;
      for (int i = 0; i < 19 && fields >> field; ++i) {
      }
      unsigned long long start_time = 0;
      if (fields >> start_time)
        started.emplace_back(start_time, child);
    }
    std::sort(started.begin(), started.end());
    std::vector<pid_t> pids;
    for (const auto& [start_time, child] : started)
      pids.push_back(child);
    return pids;
  }

  // The process starter of the Quillon process |pid|; -1 without one. Its
  // spare is made by it, or by the starter before it, later: the starter
  // is the oldest.
  pid_t StarterOf(pid_t pid) const {
    const std::vector<pid_t> starters = StartersOf(pid);
    return starters.empty() ? -1 : starters.front();
  }

  // Whether the Quillon process |pid| started the copy's look program for a
  // look at a path (a folder button's).
  bool PathLookStarted(pid_t pid) const {
    for (pid_t child : test::ChildrenOf(pid)) {
      const std::string command =
          test::ReadFile("/proc/" + std::to_string(child) + "/cmdline");
      if (test::ProgramOf(child) == program_.path() + "/quillon_look" &&
          command.find(std::string(1, '\0') + "look") != std::string::npos)
        return true;
    }
    return false;
  }

  // Clicks the folder button of the download's row (shown on |display|;
  // the first row's, or that of the row whose button is at |y| in the
  // screen) until the Quillon process |pid| starts its look at the folder;
  // whether it did.
  bool ClickTheFolderButtonUntilALookStarts(const std::string& display,
                                            pid_t pid,
                                            int y = 227) {
    return test::WaitFor(
        [&] {
          return Xdotool(display,
                         {"mousemove", "355", std::to_string(y), "click", "1"}) &&
                 test::WaitFor([&] { return PathLookStarted(pid); }, seconds(2));
        },
        kStartGuard);
  }

  // Whether the process |pid| holds a file in |folder|.
  static bool HoldsAFileIn(pid_t pid, const std::string& folder) {
    for (const auto& [fd, what] : test::OpenDescriptors(pid)) {
      if (what.find(folder + "/") == 0)
        return true;
    }
    return false;
  }

  // Asks |quillon| to quit from outside: its run ends (its quit-request
  // event is gone) within the exit guard, while the process itself may
  // still wait for a share.
  void QuitEndsTheRun(test::HostProcess* quillon) {
    const steady_clock::time_point asked = steady_clock::now();
    ASSERT_TRUE(RequestQuitFromOutside());
    EXPECT_TRUE(quillon->WaitForOutputMatching(
        [](const std::string&) {
          platform::NamedEvent probe;
          return !probe.OpenExisting(kQuitRequestEvent);
        },
        kExitGuard))
        << "the run did not end "
        << std::chrono::duration_cast<milliseconds>(steady_clock::now() - asked).count()
        << " ms after the quit request\n"
        << quillon->Output();
  }

  std::unique_ptr<test::NginxServer> nginx_;
  test::Catalogue catalogue_;
  // A test registered game 1 in the user's store.
  bool associated_ = false;
};

// The names of the files in |folder|.
inline std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..")
        names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The partial file of a download whose package is |name| in |folder|: its
// file there other than its bitmap and its final name; empty while there is
// none.
inline std::string PartialFileIn(const std::string& folder, const std::string& name) {
  for (const std::string& file : FilesIn(folder)) {
    if (file != name && file.find(".bbm") == std::string::npos)
      return folder + "/" + file;
  }
  return std::string();
}

// The body bytes nginx logged (its "combined" access log |log|) for the
// requests of packages ("/files/"), and their count.
inline uint64_t PackageBytesIn(const std::string& log, size_t* requests = nullptr) {
  uint64_t bytes = 0;
  size_t count = 0;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t get = line.find("\"GET /files/");
    if (get == std::string::npos)
      continue;
    const size_t end = line.find("\" ", get + 1);
    if (end == std::string::npos)
      continue;
    std::istringstream fields(line.substr(end + 2));
    int status = 0;
    uint64_t sent = 0;
    if (fields >> status >> sent) {
      bytes += sent;
      ++count;
    }
  }
  if (requests)
    *requests = count;
  return bytes;
}

}  // namespace

#endif  // TESTS_CVGAME30_QUILLON_PROCESS_TEST_FIXTURE_H_
