// The desktop program as a user starts it: a real Quillon process from a
// private copy of the program folder, reading a catalogue from nginx on
// loopback through the real engine library of the copy, connecting to the
// account server double, ended from outside through its quit-request event.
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
const test::CatalogueGame* GameListedIn(const test::Catalogue& catalogue,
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
                      folder_.Child("window.out"))) {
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
  // says the download was asked; whether it did. The cards enable their
  // buttons once the root is ready, as the window shows: a click before
  // lands on the card and opens its details window, which the next try
  // closes (its ×). On a busy machine the cover flow's frames keep the
  // screen moving for long, so the tries are bounded well beyond the
  // start's guard. The first try waits for the pane's first frames: a try's
  // first click, made while the pane still comes in, may switch it to the
  // library, where no try finds a download button. A click the program
  // takes late may ask the download after its try gave up: the next try
  // then clicks no more, as a click on the card, whose button the download
  // disabled, would open the details window, which takes every click of the
  // main window until it is closed.
  bool AskTheFrontCardsDownload(const std::string& display, test::HostProcess* quillon) {
    const std::string kDownloadAsked = "\"下载游戏:\"";
    if (!Xdotool(display, {"mousemove", "645", "111", "click", "1"}))
      return false;
    test::WaitFor([&] { return ScreenStill(display); }, kStartGuard);
    auto asked = [&] { return quillon->HasOutput(kDownloadAsked); };
    const bool done = test::WaitFor(
        [&] {
          return asked() ||
                 (Xdotool(display, {"mousemove", "995", "165", "click", "1"}) &&
                  test::WaitFor([&] { return ScreenStill(display); }, kStartGuard) &&
                  Xdotool(display, {"mousemove", "670", "380"}) &&
                  test::WaitFor([&] { return ScreenStill(display); }, kStartGuard) &&
                  (asked() ||
                   (Xdotool(display, {"mousemove", "729", "513", "click", "1"}) &&
                    quillon->WaitForOutput(kDownloadAsked, seconds(2)))));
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

  // Clicks the folder button of the download's row (shown on |display|)
  // until the Quillon process |pid| starts its look at the folder; whether
  // it did.
  bool ClickTheFolderButtonUntilALookStarts(const std::string& display, pid_t pid) {
    return test::WaitFor(
        [&] {
          return Xdotool(display, {"mousemove", "355", "227", "click", "1"}) &&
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

TEST_F(QuillonProcessTest, StartsShowsItsMainWindowAndConnectsToTheAccountServer) {
  test::HostProcess quillon;
  ASSERT_TRUE(StartQuillon(&quillon));
  ASSERT_TRUE(quillon.WaitForOutput(kMainWindowShown, kStartGuard)) << quillon.Output();
  EXPECT_TRUE(account_.WaitForConnections(1, kStartGuard));
  EXPECT_TRUE(quillon.Running());
  // What it read: the catalogue's configuration and game list.
  const std::string log = nginx_->AccessLog();
  EXPECT_NE(std::string::npos, log.find("/p2sp_n/p2sp.xml")) << log;
  EXPECT_NE(std::string::npos, log.find("/p2sp_n/p2sp_game_list.xml")) << log;
  ASSERT_TRUE(WaitUntilListening(&quillon));
  EXPECT_TRUE(RequestQuitFromOutside());
  EXPECT_EQ(0, ExitCode(quillon.WaitForExit(kExitGuard)));
}

// A later start ends with 0 and the running one's window comes up within
// about its one-second poll.
TEST_F(QuillonProcessTest, ALaterStartBringsUpTheRunningWindow) {
  test::HostProcess first;
  ASSERT_TRUE(StartQuillon(&first, "first.out"));
  ASSERT_TRUE(first.WaitForOutput(kMainWindowShown, kStartGuard)) << first.Output();
  test::HostProcess later;
  ASSERT_TRUE(StartQuillon(&later, "later.out"));
  EXPECT_EQ(0, ExitCode(later.WaitForExit(kExitGuard))) << later.Output();
  const steady_clock::time_point ended = steady_clock::now();
  ASSERT_TRUE(first.WaitForOutput(kWindowBroughtUp, kStartGuard)) << first.Output();
  EXPECT_LT(steady_clock::now() - ended, milliseconds(1500));
  EXPECT_FALSE(later.HasOutput(kMainWindowShown));
  ASSERT_TRUE(WaitUntilListening(&first));
  EXPECT_TRUE(RequestQuitFromOutside());
  EXPECT_EQ(0, ExitCode(first.WaitForExit(kExitGuard)));
}

// A later start of the same program file, whatever the name it is started
// by, ends with 0 and brings up the running one's window; the quit request
// then ends the running one.
class LaterStartTest : public QuillonProcessTest {
 protected:
  void ExpectTheLaterStartFindsTheFirst(const std::string& later_program) {
    test::HostProcess first;
    ASSERT_TRUE(StartQuillon(&first, "first.out"));
    ASSERT_TRUE(first.WaitForOutput(kMainWindowShown, kStartGuard)) << first.Output();
    test::HostProcess later;
    ASSERT_TRUE(StartQuillon(&later, "later.out", later_program));
    bool in_time = false;
    const int status = later.WaitForExit(kExitGuard, &in_time);
    ASSERT_TRUE(in_time) << later.Output();
    EXPECT_EQ(0, ExitCode(status)) << later.Output();
    EXPECT_FALSE(later.HasOutput(kMainWindowShown));
    EXPECT_TRUE(first.WaitForOutput(kWindowBroughtUp, kStartGuard)) << first.Output();
    ASSERT_TRUE(WaitUntilListening(&first));
    EXPECT_TRUE(RequestQuitFromOutside());
    EXPECT_EQ(0, ExitCode(first.WaitForExit(kExitGuard))) << first.Output();
  }
};

TEST_F(LaterStartTest, AStartThroughALinkUnderAnotherNameIsALaterStart) {
  const std::string link = folder_.Child("Launcher");
  ASSERT_EQ(0, symlink((program_.path() + "/Quillon").c_str(), link.c_str()));
  ExpectTheLaterStartFindsTheFirst(link);
}

// Without XDG_RUNTIME_DIR the single instance and the quit request keep
// working when another user took the old fixed names in the temporary folder
// first.
TEST_F(LaterStartTest, NamesTakenInTheTemporaryFolderStopNothing) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to give a folder to another user";
  const std::string temp = folder_.Child("tmp");
  ASSERT_EQ(0, mkdir(temp.c_str(), 01777));
  const std::string uid = std::to_string(getuid());
  for (const std::string& name : {"quillon-runtime-" + uid, "quillon-" + uid}) {
    const std::string taken = temp + "/" + name;
    ASSERT_EQ(0, mkdir(taken.c_str(), 0777));
    ASSERT_EQ(0, chown(taken.c_str(), geteuid() + 4242, getegid() + 4242));
  }
  test::ScopedEnvironment tmpdir("TMPDIR", temp);
  test::ScopedEnvironment runtime("XDG_RUNTIME_DIR", nullptr);
  ExpectTheLaterStartFindsTheFirst(program_.path() + "/Quillon");
}

// A killed instance leaves nothing behind: its process starter ends, and the
// next start is the first one.
TEST_F(QuillonProcessTest, AfterAKilledInstanceTheNextStartIsFirst) {
  test::HostProcess killed;
  ASSERT_TRUE(StartQuillon(&killed, "killed.out"));
  ASSERT_TRUE(killed.WaitForOutput(kMainWindowShown, kStartGuard)) << killed.Output();
  const pid_t starter = StarterOf(killed.pid());
  ASSERT_GT(starter, 0);
  killed.Signal(SIGKILL);
  killed.WaitForExit(kExitGuard);
  EXPECT_TRUE(test::WaitUntilEnded(starter, kExitGuard));
  test::HostProcess next;
  ASSERT_TRUE(StartQuillon(&next, "next.out"));
  ASSERT_TRUE(ShowsItsWindow(&next));
  EXPECT_TRUE(RequestQuitFromOutside());
  EXPECT_EQ(0, ExitCode(next.WaitForExit(kExitGuard)));
}

// Its starter killed (as the kernel ends one for want of memory) as the
// program starts, and its spare with it, or not: the installed games'
// checks, which run through the look program, are made through a new
// starter (the spare, or one the program makes when the spare is gone too),
// what was killed is reaped, and the new one holds nothing of the program's,
// every descriptor the program holds being close-on-exec.
TEST_F(QuillonProcessTest, ItsStarterKilledTheNextStartMakesANewOneAndReapsTheOld) {
  ASSERT_NO_FATAL_FAILURE(ServeAndInstallAGame());
  const struct {
    const char* name;
    size_t killed;  // of the starters, the oldest first
  } kKills[] = {
      {"the starter: its spare takes its place", 1},
      {"the starter and its spare: the program makes a new one", 2},
  };
  for (const auto& k : kKills) {
    SCOPED_TRACE(k.name);
    test::HostProcess first;
    ASSERT_TRUE(StartQuillon(&first, "first" + std::to_string(k.killed) + ".out"));
    std::vector<pid_t> killed;
    ASSERT_TRUE(test::WaitFor(
        [&] {
          killed = StartersOf(first.pid());
          return killed.size() >= k.killed;
        },
        kStartGuard));
    killed.resize(k.killed);
    // Each made (a child of the starter that has not answered yet looks the
    // same).
    for (const pid_t pid : killed)
      ASSERT_TRUE(test::WaitUntilStarterServes(pid)) << test::StarterState(pid);
    // Stopped first, so that none takes another's place before all are
    // killed.
    for (const pid_t pid : killed)
      ASSERT_EQ(0, kill(pid, SIGSTOP));
    for (const pid_t pid : killed)
      ASSERT_EQ(0, kill(pid, SIGKILL));
    for (const pid_t pid : killed)
      ASSERT_TRUE(test::WaitUntilEnded(pid, kExitGuard));
    ASSERT_TRUE(first.WaitForOutput(kMainWindowShown, kStartGuard)) << first.Output();
    ASSERT_TRUE(WaitUntilListening(&first));
    pid_t replaced = -1;
    EXPECT_TRUE(test::WaitFor(
        [&] {
          replaced = StarterOf(first.pid());
          for (const pid_t pid : killed) {
            if (replaced == pid ||
                access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0)
              return false;
          }
          return replaced > 0;
        },
        kStartGuard))
        << "starter " << replaced << ", killed " << testing::PrintToString(killed)
        << ", children " << testing::PrintToString(test::ChildrenOf(first.pid())) << "\n"
        << first.Output();
    if (replaced > 0) {
      // Once it serves (its start-up over), it holds only these.
      const std::vector<int> kServing = {0, 1, 2, platform::kStarterSocketDescriptor};
      std::vector<int> held;
      EXPECT_TRUE(test::WaitFor(
          [&] {
            held.clear();
            for (const auto& [fd, what] : test::OpenDescriptors(replaced))
              held.push_back(fd);
            return held == kServing;
          },
          kStartGuard))
          << testing::PrintToString(held);
    }
    for (const auto& [fd, what] : test::OpenDescriptors(first.pid())) {
      if (fd <= 2)
        continue;
      const std::string info = test::ReadFile("/proc/" + std::to_string(first.pid()) +
                                              "/fdinfo/" + std::to_string(fd));
      if (info.empty())
        continue;  // closed since it was listed
      const size_t flags = info.find("flags:");
      ASSERT_NE(std::string::npos, flags) << info;
      const unsigned long value = std::stoul(info.substr(flags + 6), nullptr, 8);
      EXPECT_NE(0u, value & O_CLOEXEC) << fd << " " << what;
    }
    EXPECT_TRUE(RequestQuitFromOutside());
    EXPECT_EQ(0, ExitCode(first.WaitForExit(kExitGuard))) << first.Output();
    if (replaced > 0) {
      EXPECT_TRUE(test::WaitUntilEnded(replaced, kExitGuard));
    }
  }
}

// Its starter, its spare or both killed (as the kernel ends processes for
// want of memory) while the window shows and the user does nothing, one
// after another: the program notices it by itself, reaps what was killed
// and makes a new starter and spare (the spare in the starter's place, or,
// both gone, a new one from the program), each holding nothing of the
// program's once it serves, so that the engine library's and the crash
// handler's starts, which go to them, are made again.
TEST_F(QuillonProcessTest, ItsStartersKilledWhileItIsIdleItMakesNewOnesByItself) {
  test::HostProcess quillon;
  ASSERT_TRUE(StartQuillon(&quillon, "quillon.out"));
  ASSERT_TRUE(quillon.WaitForOutput(kMainWindowShown, kStartGuard)) << quillon.Output();
  ASSERT_TRUE(WaitUntilListening(&quillon));
  const struct {
    const char* name;
    bool starter;
    bool spare;
  } kKills[] = {
      {"the starter", true, false},
      {"the starter and its spare", true, true},
      {"the spare", false, true},
  };
  const std::vector<int> kServing = {0, 1, 2, platform::kStarterSocketDescriptor};
  for (const auto& k : kKills) {
    SCOPED_TRACE(k.name);
    // The starter and its spare (the older first), each serving. Listed
    // again while one is not: a spare whose making ran past its order's
    // deadline on a busy machine is let go of, and another is ordered.
    std::vector<pid_t> starters;
    ASSERT_TRUE(test::WaitFor(
        [&] {
          starters = StartersOf(quillon.pid());
          return starters.size() == 2 &&
                 std::all_of(starters.begin(), starters.end(), test::StarterServes);
        },
        kStartGuard))
        <<
        [&] {
          std::string states;
          for (const pid_t pid : starters)
            states += test::StarterState(pid) + "; ";
          return states;
        }()
        << "\n"
        << quillon.Output();
    std::vector<pid_t> killed;
    if (k.starter)
      killed.push_back(starters[0]);
    if (k.spare)
      killed.push_back(starters[1]);
    ASSERT_TRUE(test::KillStartersTogether(killed));
    std::vector<pid_t> now;
    EXPECT_TRUE(test::WaitFor(
        [&] {
          for (const pid_t pid : killed) {
            if (access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0)
              return false;
          }
          now = StartersOf(quillon.pid());
          if (now.size() != 2)
            return false;
          for (const pid_t pid : now) {
            if (std::find(killed.begin(), killed.end(), pid) != killed.end())
              return false;
          }
          return true;
        },
        kStartGuard))
        << "killed " << testing::PrintToString(killed) << ", starters "
        << testing::PrintToString(now) << "\n"
        << quillon.Output();
    if (!k.spare) {
      EXPECT_EQ(starters[1], now.empty() ? -1 : now[0]);
    }
    if (!k.starter) {
      EXPECT_EQ(starters[0], now.empty() ? -1 : now[0]);
    }
    for (const pid_t pid : now) {
      // Once it serves (its start-up over), it holds only these.
      std::vector<int> held;
      EXPECT_TRUE(test::WaitFor(
          [&] {
            held.clear();
            for (const auto& [fd, what] : test::OpenDescriptors(pid))
              held.push_back(fd);
            return held == kServing;
          },
          kStartGuard))
          << pid << " holds " << testing::PrintToString(held);
    }
  }
  const std::vector<pid_t> last = StartersOf(quillon.pid());
  EXPECT_TRUE(RequestQuitFromOutside());
  EXPECT_EQ(0, ExitCode(quillon.WaitForExit(kExitGuard))) << quillon.Output();
  for (const pid_t pid : last)
    EXPECT_TRUE(test::WaitUntilEnded(pid, kExitGuard));
}

// Its starter killed while the window shows: a click on an installed
// game's 开始游戏 (the first row of 我的游戏) starts the game, through a new
// starter, where it used to ask for a new install of the client.
TEST_F(QuillonProcessTest, ItsStarterKilledAGameStartsFromItsButton) {
  if (access(kXvfb, X_OK) != 0 || access(kXdotool, X_OK) != 0 ||
      access(kImport, X_OK) != 0)
    GTEST_SKIP() << "needs Xvfb, xdotool and ImageMagick's import";
  test::HostProcess xvfb;
  const std::string display = StartXServer(&xvfb);
  ASSERT_FALSE(display.empty()) << xvfb.Output();
  ASSERT_NO_FATAL_FAILURE(ServeAndInstallAGame());
  ASSERT_NO_FATAL_FAILURE(WriteGameProgram(GameRun::kEnds));
  test::HostProcess quillon;
  ASSERT_TRUE(StartQuillonOn(display, &quillon, "quillon.out"));
  ASSERT_TRUE(ShowsItsWindow(&quillon));
  // 我的游戏, the installed game's row.
  ASSERT_TRUE(Xdotool(display, {"mousemove", "491", "111", "click", "1"}));
  ASSERT_TRUE(test::WaitFor([&] { return ScreenStill(display); }, kStartGuard));
  const pid_t killed = StarterOf(quillon.pid());
  ASSERT_GT(killed, 0);
  ASSERT_EQ(0, kill(killed, SIGKILL));
  ASSERT_TRUE(test::WaitUntilEnded(killed, kExitGuard));
  EXPECT_TRUE(ClickToStartTheGame(display, 337)) << "the game did not start\n"
                                                 << quillon.Output();
  const pid_t replaced = StarterOf(quillon.pid());
  EXPECT_GT(replaced, 0);
  EXPECT_NE(killed, replaced);
  EXPECT_NE(0, access(("/proc/" + std::to_string(killed)).c_str(), F_OK));
  EXPECT_TRUE(RequestQuitFromOutside());
  EXPECT_EQ(0, ExitCode(quillon.WaitForExit(kExitGuard))) << quillon.Output();
}

TEST_F(QuillonProcessTest, TheQuitRequestEndsItAndTheWaitingUpdater) {
  test::HostProcess updater;
  ASSERT_NO_FATAL_FAILURE(StartWaitingUpdater(&updater));

  test::HostProcess quillon;
  ASSERT_TRUE(StartQuillon(&quillon));
  ASSERT_TRUE(quillon.WaitForOutput(kMainWindowShown, kStartGuard)) << quillon.Output();
  EXPECT_TRUE(updater.Running());

  ASSERT_TRUE(WaitUntilListening(&quillon));
  const steady_clock::time_point asked = steady_clock::now();
  ASSERT_TRUE(RequestQuitFromOutside());
  bool in_time = false;
  const int status = quillon.WaitForExit(kExitGuard, &in_time);
  const steady_clock::time_point ended = steady_clock::now();
  const milliseconds took = std::chrono::duration_cast<milliseconds>(ended - asked);
  // A quit that waited on anything would run into its bound (longer than
  // the exit guard), which says so as it ends the process: the run ended
  // in the quit's own steps. How long they took is the machine's.
  static_assert(kQuitDeadline > kExitGuard, "a quit held to its bound ends too late");
  ASSERT_TRUE(in_time) << quillon.Output();
  EXPECT_EQ(0, ExitCode(status)) << quillon.Output();
  EXPECT_FALSE(quillon.HasOutput("the quit did not end the program within"))
      << "the quit's bound ended the process\n"
      << quillon.Output();
  RecordProperty("quit_ms", std::to_string(took.count()));

  // The updater tests its event once a second; untold, it would run on.
  const int updater_status = updater.WaitForExit(kExitGuard, &in_time);
  EXPECT_TRUE(in_time) << "the updater ran on after the program's end\n"
                       << updater.Output();
  EXPECT_EQ(0, ExitCode(updater_status));
  RecordProperty(
      "updater_after_ms",
      std::to_string(
          std::chrono::duration_cast<milliseconds>(steady_clock::now() - ended).count()));
}

// The download list kept on a share (a program folder on a network disk)
// that stops answering while the program runs: the quit's save of the list
// waits there, and the quit's bound ends the process. Its last step before
// that end tells the waiting updater, which ends while the share still
// holds the save; the process's own end follows once the share answers.
TEST_F(QuillonProcessTest, WhenTheQuitsBoundEndsItTheWaitingUpdaterIsStillTold) {
  test::HostProcess updater;
  ASSERT_NO_FATAL_FAILURE(StartWaitingUpdater(&updater));
  test::HostProcess quillon;
  // Ends before the program: its end lets go of whatever still waits.
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  SetP2spValue(p2sp::k_config_download_list_file, share.mount_point() + "/m0.xml");
  ASSERT_TRUE(StartQuillon(&quillon));
  ASSERT_TRUE(ShowsItsWindow(&quillon));
  EXPECT_TRUE(updater.Running());

  // A run that waits for the share beyond the bound is let go, and fails.
  test::ShareWatchdog watchdog(&share, kQuitDeadline + kExitGuard * 3);
  ASSERT_TRUE(share.Block());
  ASSERT_TRUE(RequestQuitFromOutside());
  // The quit's save of the list waits in the share, in the program itself.
  EXPECT_TRUE(test::WaitFor([&] { return !share.held_callers_in(quillon.pid()).empty(); },
                            kExitGuard))
      << quillon.Output();
  EXPECT_TRUE(quillon.WaitForOutput("the quit did not end the program within",
                                    kQuitDeadline + kExitGuard))
      << quillon.Output();
  // The updater tests its event once a second.
  bool in_time = false;
  EXPECT_EQ(0, ExitCode(updater.WaitForExit(kExitGuard, &in_time))) << updater.Output();
  EXPECT_TRUE(in_time) << "the updater ran on after the quit's bound";
  EXPECT_FALSE(share.held_callers_in(quillon.pid()).empty())
      << "the share no longer held the save when the updater ended";
  EXPECT_FALSE(watchdog.fired());

  ASSERT_TRUE(share.Release());
  EXPECT_EQ(0, ExitCode(quillon.WaitForExit(kExitGuard, &in_time))) << quillon.Output();
  EXPECT_TRUE(in_time);
}

// A game left to its own setup in a folder on the share: the hand-install
// watch looks at that folder within its first second.
TEST_F(QuillonProcessTest, WhileALookAtAShareHangsItQuitsAndStartsAgain) {
  test::HostProcess first, next;
  // Ends before the programs: its end lets go of whatever still waits.
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  ASSERT_TRUE(test::WriteFileMakingFolders(share.backing() + "/game/setup", "x"));
  const HandInstall record{1, "p1", share.mount_point() + "/game", "setup"};
  ASSERT_TRUE(test::WriteFileMakingFolders(program_.path() + "/config/hand_installs.json",
                                           FormatHandInstalls({record})));
  ShowsQuitsAndStartsAgainWhileALookHangs(&share, &first, &next);
}

// A game left to its own setup, whose setup then registers it on a share
// that answers attributes but not reads (a network mount with cached
// attributes): the watch's check of the game waits on its version file.
// That read is the look program's: the quit ends the program's run in its
// usual time, and the process with it, while the share still holds the
// read, leaving no process of the program's behind. A start meanwhile,
// whose own check of the game waits on the same share, shows its window all
// the same and ends the same way.
TEST_F(QuillonProcessTest, TheQuitEndsItsRunWhileAGamesCheckHangs) {
  test::HostProcess quillon;
  // The starts after the first one's run (see below).
  std::vector<std::unique_ptr<test::HostProcess>> starts;
  // Ends before |quillon|: its end lets go of whatever still waits.
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  // A catalogue whose games the local checks detect, game 1 among them.
  catalogue_ = test::DetectableGamesCatalogue(nginx_->Url(""), 3);
  ASSERT_NO_FATAL_FAILURE(ServeCatalogue());
  const std::string home = share.mount_point() + "/games";
  ASSERT_TRUE(test::InstallDetectableGame(folder_.Child("scratch-registry"), home, 1,
                                          ".cvg1", "1.0"));
  const HandInstall record{1, "p1", home + "/g1", "setup"};
  ASSERT_TRUE(test::WriteFileMakingFolders(home + "/g1/setup", "x"));
  ASSERT_TRUE(test::WriteFileMakingFolders(program_.path() + "/config/hand_installs.json",
                                           FormatHandInstalls({record})));
  ASSERT_TRUE(StartQuillon(&quillon));
  ASSERT_TRUE(ShowsItsWindow(&quillon));

  // The setup registers the game once the share holds its reads.
  ASSERT_TRUE(share.BlockReads());
  ASSERT_TRUE(test::SetFileAssociation(platform::RegistryStore::DefaultPath(), u".cvg1",
                                       u"Cvg1", home + "/g1/bin/game"));
  associated_ = true;
  ASSERT_TRUE(share.WaitForHeld(1));

  // A run that waits for the share is let go after the bounds, and fails.
  test::ShareWatchdog watchdog(&share, kExitGuard * 2 + kStartGuard + seconds(5));
  ASSERT_NO_FATAL_FAILURE(QuitEndsTheRun(&quillon));
  EXPECT_FALSE(watchdog.fired());

  // The run lets go of the single-instance block as its release of the
  // services begins, a moment after its quit-request event: a start in between takes
  // itself for a later one and ends at once with 0. One that still does so once the start
  // guard passed finds the block held by the check in the share.
  const steady_clock::time_point deadline = steady_clock::now() + kStartGuard;
  bool shown = false;
  while (!shown && steady_clock::now() < deadline) {
    starts.push_back(std::make_unique<test::HostProcess>());
    test::HostProcess* start = starts.back().get();
    ASSERT_TRUE(StartQuillon(start, "next" + std::to_string(starts.size()) + ".out"));
    shown = start->WaitForOutput(kMainWindowShown, kStartGuard);
    if (!shown) {
      ASSERT_EQ(0, ExitCode(start->WaitForExit(kExitGuard))) << start->Output();
    }
  }
  ASSERT_TRUE(shown) << "no start showed its window while the first one's check hung ("
                     << starts.size() << " starts)";
  test::HostProcess* next = starts.back().get();
  ASSERT_TRUE(WaitUntilListening(next));
  ASSERT_NO_FATAL_FAILURE(QuitEndsTheRun(next));
  EXPECT_FALSE(watchdog.fired());

  // The processes end while the share still holds the reads.
  for (test::HostProcess* process : {&quillon, next}) {
    bool in_time = false;
    EXPECT_EQ(0, ExitCode(process->WaitForExit(kExitGuard, &in_time)))
        << process->Output();
    EXPECT_TRUE(in_time) << "the process waited for the share";
  }
  EXPECT_GE(share.held(), 1);
  EXPECT_FALSE(watchdog.fired());
  ASSERT_TRUE(share.Release());
}

// The download folder on the share: the start looks at it (to make it when
// missing) a few seconds at most, then shows the window.
TEST_F(QuillonProcessTest, WhileItsDownloadFolderHangsItStartsQuitsAndStartsAgain) {
  test::HostProcess first, next;
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  ASSERT_TRUE(WriteDownloadFolderSetting(DownloadsIn(share)));
  ShowsQuitsAndStartsAgainWhileALookHangs(&share, &first, &next);
}

// Whether the process |pid| (a child not reaped yet) ended its run: its main
// thread has ended, while a thread of it may still wait in the kernel.
bool RunEnded(pid_t pid) {
  const std::string stat = test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= stat.size())
    return true;
  const char state = stat[name_end + 2];
  return state == 'Z' || state == 'X';
}

// Whether the process |pid| waits in a sleep's call (nanosleep or
// clock_nanosleep, by their numbers on x86-64).
bool Sleeps(pid_t pid) {
  std::istringstream call(test::ReadFile("/proc/" + std::to_string(pid) + "/syscall"));
  int number = -1;
  return call >> number && (number == SYS_nanosleep || number == SYS_clock_nanosleep);
}

// The threads of the process |pid| whose requests |share| holds.
std::set<pid_t> HeldThreadsOf(test::HungShare* share, pid_t pid) {
  const std::vector<pid_t> threads = share->held_callers_in(pid);
  return std::set<pid_t>(threads.begin(), threads.end());
}

// Whether a look program that |pid| started for the folders of the downloads
// its start restored waits in |share|.
bool RestoredDownloadsLookHeldIn(test::HungShare* share, pid_t pid) {
  const std::string mode = std::string(1, '\0') + "restored" + std::string(1, '\0');
  for (const pid_t child : test::ChildrenOf(pid)) {
    if (test::ReadFile("/proc/" + std::to_string(child) + "/cmdline").find(mode) !=
            std::string::npos &&
        !HeldThreadsOf(share, child).empty())
      return true;
  }
  return false;
}

// Whether a look program that |pid| started for the work in a download's
// folder (its file preparation, the delete of its files) waits in |share|.
bool FolderWorkLookHeldIn(test::HungShare* share, pid_t pid) {
  const std::string mode = std::string(1, '\0') + "folder" + std::string(1, '\0');
  for (const pid_t child : test::ChildrenOf(pid)) {
    if (test::ReadFile("/proc/" + std::to_string(child) + "/cmdline").find(mode) !=
            std::string::npos &&
        !HeldThreadsOf(share, child).empty())
      return true;
  }
  return false;
}

// A thread of process |pid| as /proc shows it.
struct ThreadLook {
  pid_t tid = -1;
  char state = '?';
  std::string wchan;
  // Its name (comm).
  std::string name;
  // What of its memory is resident, in kB (-1 when unread): anonymous (its
  // own) and of files (shared with the page cache).
  long anon_kb = -1;
  long file_kb = -1;
};

// The threads of |pid| that have not ended (a zombie's ended main thread is
// left out).
std::vector<ThreadLook> LiveThreadsOf(pid_t pid) {
  std::vector<ThreadLook> threads;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(task.c_str());
  if (!dir)
    return threads;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.')
      names.push_back(entry->d_name);
  }
  closedir(dir);
  for (const std::string& name : names) {
    ThreadLook look;
    look.tid = std::stoi(name);
    const std::string stat = test::ReadFile(task + "/" + name + "/stat");
    const size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size())
      continue;
    look.state = stat[name_end + 2];
    if (look.state == 'Z' || look.state == 'X')
      continue;
    look.wchan = test::ReadFile(task + "/" + name + "/wchan");
    look.name = test::ReadFile(task + "/" + name + "/comm");
    if (!look.name.empty() && look.name.back() == '\n')
      look.name.pop_back();
    const std::string status = test::ReadFile(task + "/" + name + "/status");
    for (const auto& [key, value] :
         {std::pair<const char*, long*>("RssAnon:", &look.anon_kb),
          std::pair<const char*, long*>("RssFile:", &look.file_kb)}) {
      const size_t at = status.find(key);
      if (at != std::string::npos)
        *value = std::atol(status.c_str() + at + strlen(key));
    }
    threads.push_back(look);
  }
  return threads;
}

// The update (the row's 更新游戏) of an installed game whose folder sits on
// a share that then holds its reads: the download's check of the game waits
// on the share. The quit ends the run in its usual time all the same, and a
// start right after it is the first one and shows its window; the check
// itself waits in the kernel until the share answers, and the process ends
// then.
TEST_F(QuillonProcessTest,
       AfterAnUpdateWhoseCheckHangsTheQuitEndsItsRunAndTheNextStarts) {
  if (access(kXvfb, X_OK) != 0 || access(kXdotool, X_OK) != 0)
    GTEST_SKIP() << "needs Xvfb and xdotool";
  test::HostProcess xvfb, quillon, next;
  // Ends before the programs: its end lets go of whatever still waits.
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  // Game 1 installed at 1.0 on the share; the catalogue offers 1.2.772.
  catalogue_ = test::DetectableGamesCatalogue(nginx_->Url(""), 3);
  ASSERT_NO_FATAL_FAILURE(ServeCatalogue());
  associated_ = true;
  ASSERT_TRUE(test::InstallDetectableGame(platform::RegistryStore::DefaultPath(),
                                          share.mount_point() + "/games", 1, ".cvg1",
                                          "1.0"));

  const std::string display = StartXServer(&xvfb);
  ASSERT_FALSE(display.empty()) << xvfb.Output();
  ASSERT_TRUE(StartQuillonOn(display, &quillon, "first.out"));
  ASSERT_TRUE(ShowsItsWindow(&quillon));

  // The share holds its reads from now on. The my-games tab (276, 18,
  // 152 x 50 in the window): the window's recheck of the games waits on the
  // share. Then the update button of the game's row, the only one (135, 249,
  // 89 x 37 once the tab's pane has slid in; a click while it still slides
  // lands beside it), until the update was asked and a reader other than
  // those already waiting there waits on the share: the download's check
  // (in the look program, which the program starts for it).
  ASSERT_TRUE(share.BlockReads());
  ASSERT_TRUE(ClickTheMainWindow(display, 352, 43));
  test::WaitFor([&] { return !share.held_callers().empty(); }, seconds(5));
  const std::string kUpdateAsked = "\"升级游戏：id：\" 1";
  bool held = false;
  for (int click = 0; click < 5 && !held; ++click) {
    const std::vector<pid_t> before = share.held_callers();
    ASSERT_TRUE(ClickTheMainWindow(display, 178, 267));
    held = quillon.WaitForOutput(kUpdateAsked, seconds(3)) &&
           test::WaitFor(
               [&] {
                 const std::vector<pid_t> now = share.held_callers();
                 return std::any_of(now.begin(), now.end(), [&](pid_t caller) {
                   return std::find(before.begin(), before.end(), caller) == before.end();
                 });
               },
               kStartGuard);
  }
  ASSERT_TRUE(held) << quillon.Output();
  // No thread of the program itself reads there.
  EXPECT_TRUE(HeldThreadsOf(&share, quillon.pid()).empty());

  // A run that waits for the share is let go after the bounds, and fails.
  test::ShareWatchdog watchdog(&share, kExitGuard * 2 + kStartGuard + seconds(5));
  const steady_clock::time_point asked = steady_clock::now();
  ASSERT_TRUE(RequestQuitFromOutside());
  EXPECT_TRUE(test::WaitFor([&] { return RunEnded(quillon.pid()); }, kExitGuard))
      << "the run did not end "
      << std::chrono::duration_cast<milliseconds>(steady_clock::now() - asked).count()
      << " ms after the quit request\n"
      << quillon.Output();

  // The next start is the first one: it shows its window.
  ASSERT_TRUE(StartQuillonOn(display, &next, "next.out"));
  EXPECT_TRUE(next.WaitForOutput(kMainWindowShown, kStartGuard))
      << "ended: " << !next.Running() << "\n"
      << next.Output();
  EXPECT_FALSE(watchdog.fired());
  if (next.HasOutput(kMainWindowShown)) {
    ASSERT_TRUE(WaitUntilListening(&next));
    ASSERT_TRUE(RequestQuitFromOutside());
    EXPECT_TRUE(test::WaitFor([&] { return RunEnded(next.pid()); }, kExitGuard))
        << next.Output();
  }

  // Once the share answers, the processes end.
  ASSERT_TRUE(share.Release());
  for (test::HostProcess* process : {&quillon, &next}) {
    bool in_time = false;
    EXPECT_EQ(0, ExitCode(process->WaitForExit(kExitGuard, &in_time)))
        << process->Output();
    EXPECT_TRUE(in_time);
  }
}

// A download running into a share (the download folder on a network disk)
// that then stops answering, the engine holding its partial file there: a
// click on the row's pause and folder buttons (a look at the folder) leaves
// the window answering, the quit ends the program's run, and a new start
// shows its window in its usual time, again and again. (A child made from
// the program itself would close its copy of the partial file before its
// exec and wait there, holding the program's lock with it.) The first
// quit, the window's close button, ends the run in its own steps (the
// engine lets its writer held in the share go), not by its bound; the
// waiting updater is told as at every end, and what the kernel keeps of the
// process is the engine's writer that waits in the share, holding of the
// program's files only the download's own (the starter and its spare end
// with the run).
TEST_F(QuillonProcessTest, WhileADownloadIntoAHungShareRunsItLooksQuitsAndStartsAgain) {
  if (access(kXvfb, X_OK) != 0 || access(kXdotool, X_OK) != 0 ||
      access(kImport, X_OK) != 0)
    GTEST_SKIP() << "needs Xvfb, xdotool and ImageMagick's import";
  test::HostProcess updater;
  ASSERT_NO_FATAL_FAILURE(StartWaitingUpdater(&updater));
  test::HostProcess xvfb;
  const std::string display = StartXServer(&xvfb);
  ASSERT_FALSE(display.empty()) << xvfb.Output();
  std::vector<std::unique_ptr<test::HostProcess>> starts;
  // Ends before the programs: its end lets go of whatever still waits.
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  // Game 1, installed at the catalogue's version in a local folder: a game
  // that, once started, notes its process and stays.
  ASSERT_NO_FATAL_FAILURE(SetUpADownloadInto(share, GameRun::kStays));
  const std::string game_pid_file = GamePidFile();
  const std::string downloads = DownloadsIn(share);

  // The first start, on the test's display; how long it took to show its
  // window.
  auto start = [&](const std::string& output) {
    starts.push_back(std::make_unique<test::HostProcess>());
    test::HostProcess* quillon = starts.back().get();
    const steady_clock::time_point asked = steady_clock::now();
    EXPECT_TRUE(StartQuillonOn(display, quillon, output));
    EXPECT_TRUE(quillon->WaitForOutput(kMainWindowShown, kStartGuard))
        << quillon->Output();
    EXPECT_TRUE(WaitUntilListening(quillon));
    return std::chrono::duration_cast<milliseconds>(steady_clock::now() - asked);
  };

  start("first.out");
  ASSERT_FALSE(HasFailure());
  test::HostProcess* first = starts.back().get();
  // 所有游戏, then the front card's download button, until the download is
  // asked, no details window left over the main window.
  ASSERT_TRUE(AskTheFrontCardsDownload(display, first));
  ASSERT_TRUE(
      test::WaitFor([&] { return HoldsAFileIn(first->pid(), downloads); }, kStartGuard))
      << first->Output();

  // A start that waits for the share is let go after the bounds, and fails.
  test::ShareWatchdog watchdog(&share, kStartGuard * 8 + kExitGuard * 4 + kQuitDeadline);
  ASSERT_TRUE(share.Block());
  // 我的游戏, then the download's row: its pause button and its folder
  // button, whose look at the folder waits on the share in a child.
  ASSERT_TRUE(Xdotool(display, {"mousemove", "491", "111", "click", "1"}));
  ASSERT_TRUE(test::WaitFor([&] { return ScreenStill(display); }, kStartGuard));
  ASSERT_TRUE(Xdotool(display, {"mousemove", "171", "345", "click", "1"}));
  EXPECT_TRUE(ClickTheFolderButtonUntilALookStarts(display, first->pid()))
      << "no look at the folder started\n"
      << WhatItShows(display, first->pid());
  // The installed game's 开始游戏 (the row below the download's): the game
  // starts while the share still hangs, and runs on (ended, whatever the
  // test's end, by the test).
  struct GameEnd {
    pid_t pid = -1;
    ~GameEnd() {
      if (pid > 0)
        kill(pid, SIGKILL);
    }
  } game;
  EXPECT_TRUE(ClickToStartTheGame(display, 497))
      << "the game did not start\n"
      << first->Output() << WhatItShows(display, first->pid());
  if (access(game_pid_file.c_str(), F_OK) == 0) {
    game.pid = std::stoi(test::ReadFile(game_pid_file));
    // Once it sleeps: while it starts, its loader holds the libraries it
    // opens.
    EXPECT_TRUE(test::WaitFor(
        [&] {
          const std::string program = test::ProgramOf(game.pid);
          return program.size() > 6 && program.substr(program.size() - 6) == "/sleep" &&
                 Sleeps(game.pid);
        },
        kStartGuard));
  }
  // Neither the look nor the game, nor any other child of the program,
  // holds anything of the program's: no copy of the partial file, of the
  // single-instance lock or of the engine's sockets.
  std::vector<pid_t> children = test::ChildrenOf(first->pid());
  children.push_back(game.pid);
  for (pid_t child : children) {
    SCOPED_TRACE(test::ProgramOf(child));
    for (const auto& [fd, what] : test::OpenDescriptors(child)) {
      if (fd > 2) {
        EXPECT_TRUE(what.find("pipe:") == 0 || what.find("socket:") == 0) << what;
      }
      EXPECT_EQ(std::string::npos, what.find(share.mount_point())) << what;
    }
  }
  // The starter and its spare.
  const std::vector<pid_t> first_starters = StartersOf(first->pid());
  EXPECT_EQ(2u, first_starters.size());
  // The first quit: the window's close button (965, 6, 30 x 30 in the
  // window), as a user quits on a desktop without a tray host. The engine's
  // end lets its writer, held in the share, go once it no longer gets on:
  // the run ends in the quit's own steps, before its bound would end the
  // process, and tells the updater.
  const steady_clock::time_point quit_asked = steady_clock::now();
  EXPECT_TRUE(test::WaitFor(
      [&] {
        return ClickTheMainWindow(display, 980, 21) &&
               first->WaitForOutput("quits without a tray host", seconds(2));
      },
      kStartGuard))
      << first->Output() << WhatItShows(display, first->pid());
  EXPECT_TRUE(
      test::WaitFor([&] { return RunEnded(first->pid()); }, kQuitDeadline + kExitGuard))
      << first->Output();
  const milliseconds quit_took =
      std::chrono::duration_cast<milliseconds>(steady_clock::now() - quit_asked);
  RecordProperty("first_quit_ms", std::to_string(quit_took.count()));
  std::printf("the first quit's run ended %lld ms after the close\n",
              static_cast<long long>(quit_took.count()));
  EXPECT_FALSE(first->HasOutput("the quit did not end the program within"))
      << "the quit's bound ended the process\n"
      << first->Output();
  bool updater_in_time = false;
  EXPECT_EQ(0, ExitCode(updater.WaitForExit(kExitGuard, &updater_in_time)))
      << updater.Output();
  EXPECT_TRUE(updater_in_time) << "the updater ran on after the program's end";
  // What is left, once the end's threads are gone: only the engine's
  // writers and the root's folder threads that wait in the share. The run
  // ended through the usual exit, so they keep the descriptors still open
  // at that exit: of files, only the download's own (in the share, and its
  // bitmap), besides pipes and events; the starter and its spare end with
  // the run.
  // A thread that ends goes through the kernel's own waits (a flush of its
  // work, in D) on a busy machine for a while: the look waits until only the
  // threads held in the share are left, or the bound.
  {
    EXPECT_TRUE(test::WaitFor(
        [&] {
          const std::set<pid_t> held = HeldThreadsOf(&share, first->pid());
          for (const ThreadLook& thread : LiveThreadsOf(first->pid())) {
            if (held.count(thread.tid) == 0)
              return false;
          }
          return true;
        },
        kExitGuard))
        << test::ThreadsReport(first->pid());
    const std::vector<ThreadLook> left = LiveThreadsOf(first->pid());
    const std::set<pid_t> held = HeldThreadsOf(&share, first->pid());
    long anon_kb = 0;
    long file_kb = 0;
    std::string where;
    for (const ThreadLook& thread : left) {
      EXPECT_EQ(1u, held.count(thread.tid))
          << "thread " << thread.tid << " (" << thread.state << ", " << thread.wchan
          << ") is left and does not wait in the share";
      EXPECT_TRUE(thread.name == "zarnith3 write" ||
                  thread.name == p2sp::folder_work::kThreadName)
          << "thread " << thread.tid << " (" << thread.name << ") is left in the share";
      anon_kb = std::max(anon_kb, thread.anon_kb);
      file_kb = std::max(file_kb, thread.file_kb);
      where += " " + thread.name + "@" + thread.wchan;
      for (const auto& [fd, what] : test::OpenDescriptors(thread.tid)) {
        if (fd > 2 && !what.empty() && what[0] == '/') {
          const bool bitmap =
              what.size() > 4 && what.compare(what.size() - 4, 4, ".bbm") == 0;
          EXPECT_TRUE(what == "/dev/null" || what.find(share.mount_point() + "/") == 0 ||
                      bitmap)
              << "descriptor " << fd << ": " << what;
        }
      }
    }
    // The run is over: its starter and spare end with it, not with the
    // threads it let go.
    for (const pid_t starter : first_starters)
      EXPECT_TRUE(test::WaitUntilEnded(starter, kExitGuard)) << "its starter " << starter;
    const std::string figures =
        std::to_string(left.size()) + " threads, " + std::to_string(anon_kb) +
        " kB anonymous and " + std::to_string(file_kb) + " kB of files resident, " +
        std::to_string(
            std::chrono::duration_cast<milliseconds>(steady_clock::now() - quit_asked)
                .count()) +
        " ms after the quit;" + where;
    RecordProperty("left_of_the_first_process", figures);
    std::printf("left of the first process: %s\n", figures.c_str());
  }

  // A new start is a first start: it makes its windows (the run let go of
  // the single-instance block, and no child of it holds the block's lock)
  // and shows its main window in its usual time, the share still hung (the
  // download's folder does not answer its checks). Twice more, after a quit
  // of the new start.
  // A start in the moment between the quit-request event and the block's
  // release takes itself for a later one and ends at once with 0.
  auto start_again = [&](int round) {
    const steady_clock::time_point deadline = steady_clock::now() + kStartGuard;
    bool first_start = false;
    while (!first_start && steady_clock::now() < deadline) {
      starts.push_back(std::make_unique<test::HostProcess>());
      test::HostProcess* next = starts.back().get();
      ASSERT_TRUE(
          StartQuillonOn(display, next, "next" + std::to_string(starts.size()) + ".out"));
      first_start =
          next->WaitForOutput("cvgameAppDelegate::init windows made", kStartGuard);
      if (!first_start) {
        EXPECT_EQ(0, ExitCode(next->WaitForExit(kExitGuard))) << next->Output();
      }
    }
    ASSERT_TRUE(first_start) << "round " << round
                             << ": every start took itself for a later one";
    EXPECT_TRUE(starts.back()->WaitForOutput(kMainWindowShown, kStartGuard))
        << "round " << round << ": the main window was not shown while the share hangs\n"
        << starts.back()->Output();
    EXPECT_TRUE(WaitUntilListening(starts.back().get()));
    // The start's checks of the restored download look at its folder in
    // the look program, which waits in the share; no thread of the
    // program does.
    const pid_t pid = starts.back()->pid();
    EXPECT_TRUE(test::WaitFor([&] { return RestoredDownloadsLookHeldIn(&share, pid); },
                              kStartGuard))
        << "round " << round << ": no look at the restored download's folder waits";
    EXPECT_EQ(std::set<pid_t>(), HeldThreadsOf(&share, pid)) << "round " << round;
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) {
      // The run ends; the process itself ends once the share answers (its
      // end closes the partial file).
      QuitEndsTheRun(starts.back().get());
      ASSERT_FALSE(HasFailure());
    }
    start_again(round);
    ASSERT_FALSE(HasFailure());
  }
  EXPECT_FALSE(watchdog.fired());
  // The game ran on through the quits and the starts.
  EXPECT_TRUE(game.pid > 0 && kill(game.pid, 0) == 0);

  // Once the share answers, the processes end.
  ASSERT_TRUE(share.Release());
  ASSERT_TRUE(WaitUntilListening(starts.back().get()));
  ASSERT_TRUE(RequestQuitFromOutside());
  for (const auto& quillon : starts) {
    bool in_time = false;
    EXPECT_EQ(0, ExitCode(quillon->WaitForExit(kExitGuard * 3, &in_time)))
        << quillon->Output();
    EXPECT_TRUE(in_time);
  }
}

// The download folder is on a share that stops answering just before the
// user asks a download there: the download's first step (its file's
// preparation) waits in the share in a look program (no thread of the
// program waits there), and the window answers all the while, within a few times
// what its start took and a refresh of its rows: the click on 我的游戏 shows
// the download's row, whose folder button starts its look at the folder.
// Once the share answers, the download goes on (its file is open in the
// share) and the program quits as usual.
TEST_F(QuillonProcessTest, WhileADownloadsFirstStepWaitsInAHungShareTheWindowAnswers) {
  if (access(kXvfb, X_OK) != 0 || access(kXdotool, X_OK) != 0 ||
      access(kImport, X_OK) != 0)
    GTEST_SKIP() << "needs Xvfb, xdotool and ImageMagick's import";
  test::HostProcess xvfb;
  const std::string display = StartXServer(&xvfb);
  ASSERT_FALSE(display.empty()) << xvfb.Output();
  test::HostProcess quillon;
  // Ends before the program: its end lets go of whatever still waits.
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  // Packages served slowly: the download runs on once the share answers.
  ASSERT_NO_FATAL_FAILURE(StartASlowServer(32 << 20));
  ASSERT_TRUE(test::WriteCatalogue(folder_.Child("www"), &catalogue_));
  SetP2spValue(p2sp::k_config_p2sp_xml_url, catalogue_.ConfigUrl());
  const std::string downloads = share.mount_point() + "/downloads";
  ASSERT_TRUE(test::WriteFileMakingFolders(downloads + "/.keep", ""));
  ASSERT_TRUE(SettingsFile(QString::fromStdString(SettingsFilePathOfCopy()))
                  .WriteText(SettingsKey::kPath, QString::fromStdString(downloads)));
  SetP2spValue(p2sp::k_config_default_save_path, downloads);

  // The reference: how long the start took to show its main window.
  const steady_clock::time_point asked = steady_clock::now();
  ASSERT_TRUE(StartQuillonOn(display, &quillon, "quillon.out"));
  ASSERT_TRUE(quillon.WaitForOutput(kMainWindowShown, kStartGuard)) << quillon.Output();
  ASSERT_TRUE(WaitUntilListening(&quillon));
  const auto started =
      std::chrono::duration_cast<milliseconds>(steady_clock::now() - asked);
  // The window shows a download's row at its next refresh, a second at most
  // (cvgame30/app_delegate.cc).
  constexpr milliseconds kRefreshPeriod(1000);
  const milliseconds bound = started * 3 + kRefreshPeriod;
  // A window that waits for the share is let go after this, and fails.
  test::ShareWatchdog watchdog(&share, bound * 2 + kStartGuard * 8);

  ASSERT_TRUE(share.Block());
  ASSERT_TRUE(AskTheFrontCardsDownload(display, &quillon));
  // The download's step waits in the share in a look program; no thread of
  // the program (its root's worker, a folder's thread) waits there.
  auto step_held = [&] { return FolderWorkLookHeldIn(&share, quillon.pid()); };
  ASSERT_TRUE(test::WaitFor(step_held, kStartGuard))
      << "the download's step did not reach the share\n"
      << WhatItShows(display, quillon.pid());
  EXPECT_TRUE(HeldThreadsOf(&share, quillon.pid()).empty())
      << test::ThreadsReport(quillon.pid());

  // 我的游戏, then the download's folder button, whose look at the folder
  // waits in the share in a child.
  const steady_clock::time_point clicked = steady_clock::now();
  ASSERT_TRUE(Xdotool(display, {"mousemove", "491", "111", "click", "1"}));
  auto look_started = [&] {
    for (pid_t child : test::ChildrenOf(quillon.pid())) {
      const std::string command =
          test::ReadFile("/proc/" + std::to_string(child) + "/cmdline");
      if (test::ProgramOf(child) == program_.path() + "/quillon_look" &&
          command.find(std::string(1, '\0') + "look") != std::string::npos)
        return true;
    }
    return false;
  };
  const bool answered = test::WaitFor(
      [&] {
        return Xdotool(display, {"mousemove", "355", "227", "click", "1"}) &&
               test::WaitFor(look_started, milliseconds(250));
      },
      bound);
  const auto took =
      std::chrono::duration_cast<milliseconds>(steady_clock::now() - clicked);
  EXPECT_TRUE(answered) << "the window did not answer within " << bound.count()
                        << " ms (its start took " << started.count() << " ms)\n"
                        << WhatItShows(display, quillon.pid());
  EXPECT_FALSE(watchdog.fired()) << "the window waited for the share";
  EXPECT_TRUE(step_held()) << "the share let go of the download's step early";
  RecordProperty("window_answered_ms", std::to_string(took.count()));
  RecordProperty("start_ms", std::to_string(started.count()));

  // Once the share answers, the download goes on: the engine writes its
  // file there.
  ASSERT_TRUE(share.Release());
  auto holds_a_file_there = [&] {
    for (const auto& [fd, what] : test::OpenDescriptors(quillon.pid())) {
      if (what.find(downloads + "/") == 0)
        return true;
    }
    return false;
  };
  EXPECT_TRUE(test::WaitFor(holds_a_file_there, kStartGuard)) << quillon.Output();
  ASSERT_TRUE(RequestQuitFromOutside());
  bool in_time = false;
  EXPECT_EQ(0, ExitCode(quillon.WaitForExit(kExitGuard * 3, &in_time)))
      << quillon.Output();
  EXPECT_TRUE(in_time);
}

// The quit while a new download's first step (its file's preparation)
// waits in a share that does not answer: the step waits there in a look
// program, no thread of the program does, and the program ends in its
// usual steps, whole (no thread of it left, no zombie), well within the
// quit's bound. The look program left in the share holds nothing of the
// program's but pipes, and ends once the share answers.
TEST_F(QuillonProcessTest, AQuitWhileADownloadsFirstStepWaitsInAHungShareEndsTheProgram) {
  if (access(kXvfb, X_OK) != 0 || access(kXdotool, X_OK) != 0 ||
      access(kImport, X_OK) != 0)
    GTEST_SKIP() << "needs Xvfb, xdotool and ImageMagick's import";
  test::HostProcess xvfb;
  const std::string display = StartXServer(&xvfb);
  ASSERT_FALSE(display.empty()) << xvfb.Output();
  test::HostProcess quillon;
  // Ends before the program: its end lets go of whatever still waits.
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << "needs a FUSE share: " << share.why();
  nginx_ = std::make_unique<test::NginxServer>(folder_.Child("www"));
  ASSERT_TRUE(nginx_->Start()) << nginx_->error();
  catalogue_ = test::ManyGamesCatalogue(nginx_->Url(""), 3);
  ASSERT_TRUE(test::WriteCatalogue(folder_.Child("www"), &catalogue_));
  SetP2spValue(p2sp::k_config_p2sp_xml_url, catalogue_.ConfigUrl());
  const std::string downloads = share.mount_point() + "/downloads";
  ASSERT_TRUE(test::WriteFileMakingFolders(downloads + "/.keep", ""));
  ASSERT_TRUE(SettingsFile(QString::fromStdString(SettingsFilePathOfCopy()))
                  .WriteText(SettingsKey::kPath, QString::fromStdString(downloads)));
  SetP2spValue(p2sp::k_config_default_save_path, downloads);
  ASSERT_TRUE(StartQuillonOn(display, &quillon, "quillon.out"));
  ASSERT_TRUE(quillon.WaitForOutput(kMainWindowShown, kStartGuard)) << quillon.Output();
  ASSERT_TRUE(WaitUntilListening(&quillon));
  test::ShareWatchdog watchdog(&share, kQuitDeadline * 4 + kStartGuard * 4);

  ASSERT_TRUE(share.Block());
  ASSERT_TRUE(AskTheFrontCardsDownload(display, &quillon));
  pid_t look = -1;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        const std::string mode = std::string(1, '\0') + "folder" + std::string(1, '\0');
        for (const pid_t child : test::ChildrenOf(quillon.pid())) {
          if (test::ReadFile("/proc/" + std::to_string(child) + "/cmdline").find(mode) !=
                  std::string::npos &&
              !HeldThreadsOf(&share, child).empty())
            look = child;
        }
        return look > 0;
      },
      kStartGuard))
      << "the download's step did not reach the share\n"
      << WhatItShows(display, quillon.pid());
  EXPECT_TRUE(HeldThreadsOf(&share, quillon.pid()).empty())
      << test::ThreadsReport(quillon.pid());

  const steady_clock::time_point quit_asked = steady_clock::now();
  ASSERT_TRUE(RequestQuitFromOutside());
  bool in_time = false;
  EXPECT_EQ(0, ExitCode(quillon.WaitForExit(kQuitDeadline + kExitGuard, &in_time)))
      << quillon.Output();
  EXPECT_TRUE(in_time);
  const auto quit_took =
      std::chrono::duration_cast<milliseconds>(steady_clock::now() - quit_asked);
  RecordProperty("quit_ms", std::to_string(quit_took.count()));
  EXPECT_FALSE(quillon.HasOutput("the quit did not end the program within"))
      << quillon.Output();
  EXPECT_FALSE(watchdog.fired()) << "the quit waited for the share";
  // The look program still waits in the share, holding pipes only.
  EXPECT_FALSE(HeldThreadsOf(&share, look).empty());
  for (const auto& [fd, what] : test::OpenDescriptors(look)) {
    if (fd > 2) {
      EXPECT_EQ(0u, what.find("pipe:")) << what;
    }
    EXPECT_EQ(std::string::npos, what.find(share.mount_point())) << what;
  }
  ASSERT_TRUE(share.Release());
  EXPECT_TRUE(test::WaitUntilEnded(look, kStartGuard));
}

// A download runs into a share that stopped answering, its partial file
// open in the program, and the program's process starter is killed (as the
// kernel ends one for want of memory), twice: the starter's spare, which
// holds nothing of the program's, takes its place each time, so a click on
// the installed game's 开始游戏 starts the game and the download's folder
// button starts its look, each within a click's usual wait, where a starter
// made from the program would wait in its exec for the share and every
// start would fail until the share answered.
TEST_F(QuillonProcessTest,
       ItsStarterKilledWhileADownloadIntoAHungShareRunsStartsAreMade) {
  if (access(kXvfb, X_OK) != 0 || access(kXdotool, X_OK) != 0 ||
      access(kImport, X_OK) != 0)
    GTEST_SKIP() << "needs Xvfb, xdotool and ImageMagick's import";
  test::HostProcess xvfb;
  const std::string display = StartXServer(&xvfb);
  ASSERT_FALSE(display.empty()) << xvfb.Output();
  test::HostProcess quillon;
  // Ends before the program: its end lets go of whatever still waits.
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  ASSERT_NO_FATAL_FAILURE(SetUpADownloadInto(share, GameRun::kEnds));
  const std::string downloads = DownloadsIn(share);
  ASSERT_TRUE(StartQuillonOn(display, &quillon, "quillon.out"));
  ASSERT_TRUE(ShowsItsWindow(&quillon));
  // 所有游戏, then the front card's download button, until the download is
  // asked, no details window left over the main window.
  ASSERT_TRUE(AskTheFrontCardsDownload(display, &quillon));
  ASSERT_TRUE(
      test::WaitFor([&] { return HoldsAFileIn(quillon.pid(), downloads); }, kStartGuard))
      << quillon.Output();
  test::ShareWatchdog watchdog(&share, kStartGuard * 6);
  ASSERT_TRUE(share.Block());
  // 我的游戏: the download's row, the installed game's below it.
  ASSERT_TRUE(Xdotool(display, {"mousemove", "491", "111", "click", "1"}));
  ASSERT_TRUE(test::WaitFor([&] { return ScreenStill(display); }, kStartGuard));
  // Kills the starter, once its spare serves; the killed one.
  auto kill_the_starter = [&] {
    pid_t starter = -1;
    EXPECT_TRUE(test::WaitFor(
        [&] {
          const std::vector<pid_t> starters = StartersOf(quillon.pid());
          if (starters.size() != 2 ||
              test::ReadFile("/proc/" + std::to_string(starters[1]) + "/syscall")
                      .compare(0, std::to_string(SYS_recvmsg).size() + 1,
                               std::to_string(SYS_recvmsg) + " ") != 0)
            return false;
          starter = starters[0];
          return true;
        },
        kStartGuard))
        << "no spare serves";
    EXPECT_TRUE(starter > 0 && kill(starter, SIGKILL) == 0 &&
                test::WaitUntilEnded(starter, kExitGuard));
    return starter;
  };
  // Whether |killed| was reaped and its spare took its place, holding
  // nothing of the program's.
  auto replaced = [&](pid_t killed) {
    const pid_t now = StarterOf(quillon.pid());
    EXPECT_TRUE(now > 0 && now != killed);
    EXPECT_NE(0, access(("/proc/" + std::to_string(killed)).c_str(), F_OK))
        << "the killed starter was not reaped";
    for (const auto& [fd, what] : test::OpenDescriptors(now)) {
      if (fd > 2) {
        EXPECT_TRUE(what.find("pipe:") == 0 || what.find("socket:") == 0) << what;
      }
      EXPECT_EQ(std::string::npos, what.find(share.mount_point())) << what;
    }
  };

  const pid_t first_killed = kill_the_starter();
  // The installed game's 开始游戏 (the row below the download's).
  EXPECT_TRUE(ClickToStartTheGame(display, 497)) << "the game did not start\n"
                                                 << quillon.Output();
  replaced(first_killed);

  const pid_t second_killed = kill_the_starter();
  // The download's row, then its folder button, whose look at the folder
  // (waiting on the share, in its own process) starts.
  ASSERT_TRUE(Xdotool(display, {"mousemove", "171", "345", "click", "1"}));
  EXPECT_TRUE(ClickTheFolderButtonUntilALookStarts(display, quillon.pid()))
      << "no look at the folder started\n"
      << quillon.Output();
  replaced(second_killed);
  EXPECT_FALSE(watchdog.fired());
  // The quit, the share answering again: neither the starter nor its spare
  // is left behind.
  ASSERT_TRUE(share.Release());
  const std::vector<pid_t> starters = StartersOf(quillon.pid());
  EXPECT_EQ(2u, starters.size());
  EXPECT_TRUE(RequestQuitFromOutside());
  bool in_time = false;
  quillon.WaitForExit(kQuitDeadline + kExitGuard, &in_time);
  EXPECT_TRUE(in_time) << quillon.Output();
  for (const pid_t starter : starters)
    EXPECT_TRUE(test::WaitUntilEnded(starter, kExitGuard)) << "starter " << starter;
}

// On a desktop without a tray host (an X server with no tray and no window
// manager), a click on the main window's close button ends the program as
// the tray's quit does: exit code 0, the quit-request event gone.
TEST_F(QuillonProcessTest, WithoutATrayHostTheCloseButtonEndsIt) {
  if (access(kXvfb, X_OK) != 0 || access(kXdotool, X_OK) != 0)
    GTEST_SKIP() << "needs Xvfb and xdotool";
  test::HostProcess xvfb;
  const std::string display = StartXServer(&xvfb);
  ASSERT_FALSE(display.empty()) << xvfb.Output();

  test::HostProcess quillon;
  ASSERT_TRUE(StartQuillonOn(display, &quillon, "quillon.out"));
  ASSERT_TRUE(ShowsItsWindow(&quillon));

  // The window is in the middle of the 1280 x 800 screen, not in its corner.
  std::string where;
  EXPECT_TRUE(OnTheMainWindow(display, {"getwindowgeometry", "%1"}, "where.out", &where))
      << where;
  EXPECT_NE(std::string::npos, where.find("Position: 140,70")) << where;

  // The close button sits at 965, 6 (30 x 30) in the window.
  ClickTheMainWindow(display, 980, 21);

  bool in_time = false;
  const int status = quillon.WaitForExit(kExitGuard, &in_time);
  ASSERT_TRUE(in_time) << quillon.Output();
  EXPECT_EQ(0, ExitCode(status)) << quillon.Output();
  EXPECT_TRUE(quillon.HasOutput("quits without a tray host")) << quillon.Output();
  platform::NamedEvent probe;
  EXPECT_FALSE(probe.OpenExisting(kQuitRequestEvent));
}

// A start that cannot get its catalogue or its engine tells the user why
// and what to do in a notice, then ends with -1 (255) without its main
// window: the server refuses (nothing listens on its port), does not answer
// (it takes connections and never replies: the start waits for its fetch's
// time-out), answers without the document, or the engine library is no
// longer in the program folder. Read on an X server of its own: the notice
// is a window of its own, and its confirm button ends the program.
TEST_F(QuillonProcessTest, AStartThatCannotInitialiseSaysWhyAndEnds) {
  if (access(kXvfb, X_OK) != 0 || access(kXdotool, X_OK) != 0)
    GTEST_SKIP() << "needs Xvfb and xdotool";
  test::HostProcess xvfb;
  const std::string display = StartXServer(&xvfb);
  ASSERT_FALSE(display.empty()) << xvfb.Output();

  const std::string kServerAway =
      "无法连接游戏服务器，客户端无法启动。\n请检查网络连接后重新启动客户端。\n"
      "网络正常时请稍后再试。";
  const std::string kEngineMissing = "客户端无法启动：下载组件缺失，请重新安装客户端。";
  const uint16_t closed = test::ClosedLoopbackPort();
  ASSERT_NE(0, closed);
  test::HttpTestServer silent;
  silent.SetSilent(true);
  const std::string engine = program_.path() + "/libzarnith3.so";
  const std::string moved = folder_.Child("libzarnith3.so");
  const struct {
    const char* name;
    std::string config_url;
    bool engine_moved;
    std::string notice;
  } kCases[] = {
      {"nothing listens",
       "http://127.0.0.1:" + std::to_string(closed) + "/p2sp_n/p2sp.xml", false,
       kServerAway},
      {"the server does not answer", silent.Url("/p2sp_n/p2sp.xml"), false, kServerAway},
      {"nginx has no such document", nginx_->Url("/p2sp_n/missing.xml"), false,
       kServerAway},
      {"the engine library was moved away", catalogue_.ConfigUrl(), true, kEngineMissing},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SetP2spValue(p2sp::k_config_p2sp_xml_url, c.config_url);
    if (c.engine_moved) {
      ASSERT_EQ(0, rename(engine.c_str(), moved.c_str()));
    }
    test::HostProcess quillon;
    ASSERT_TRUE(StartQuillonOn(display, &quillon, std::string(c.name) + ".out"));
    // The notice's text is logged as it is shown; a server that does not
    // answer holds the start for the fetch's time-out.
    ASSERT_TRUE(quillon.WaitForOutput("cannot start", seconds(150))) << quillon.Output();
    EXPECT_TRUE(quillon.HasOutput(c.notice)) << quillon.Output();
    EXPECT_TRUE(quillon.Running());
    // The notice (500 x 206, titled with the program's name) waits on the
    // screen for the user; the start's own dialog (541 x 135) has gone. Its
    // confirm button sits at 220, 140 (61 x 29).
    std::string said;
    EXPECT_TRUE(
        OnTheMainWindow(display, {"getwindowgeometry", "%1"}, "geometry.out", &said))
        << said;
    EXPECT_NE(std::string::npos, said.find("Geometry: 500x206")) << said;
    EXPECT_TRUE(quillon.Running());
    Screenshot(display, "quillon_start_failure_" + std::to_string(&c - kCases));
    EXPECT_TRUE(ClickTheMainWindow(display, 250, 154));

    bool in_time = false;
    const int status = quillon.WaitForExit(kExitGuard, &in_time);
    ASSERT_TRUE(in_time) << quillon.Output();
    EXPECT_EQ(255, ExitCode(status)) << quillon.Output();
    EXPECT_FALSE(quillon.HasOutput(kMainWindowShown));
    EXPECT_FALSE(quillon.HasOutput(kWindowBroughtUp));
    if (c.engine_moved) {
      ASSERT_EQ(0, rename(moved.c_str(), engine.c_str()));
    }
  }
}

// A download through the window whose package is an archive: as it
// completes, the install asks for its folder. Killed then, the program
// leaves the list as the download's run wrote it (the completion not yet
// recorded) beside the package under its final name: the next start shows
// the download completed, its row offering the install and asking nothing
// until the click on its 安装游戏, nothing fetched again. That question
// cancelled (Esc) and the program quit, the start after does the same.
TEST_F(QuillonProcessTest, ACompletedDownloadComesBackForItsInstallAfterAKillAndACancel) {
  if (access(kXvfb, X_OK) != 0 || access(kXdotool, X_OK) != 0 ||
      access(kImport, X_OK) != 0)
    GTEST_SKIP() << "needs Xvfb, xdotool and ImageMagick's import";
  test::HostProcess xvfb;
  const std::string display = StartXServer(&xvfb);
  ASSERT_FALSE(display.empty()) << xvfb.Output();
  // Every game's package a tar archive of its own (a package is known by
  // its bytes' MD5) of 8 MiB, served at 64 KiB/s a connection: the download
  // runs a few seconds.
  test::NginxServerOptions slow;
  slow.rate_limit = 64 * 1024;
  slow.send_chunk = 16 * 1024;
  nginx_ = std::make_unique<test::NginxServer>(folder_.Child("www"), slow);
  ASSERT_TRUE(nginx_->Start()) << nginx_->error();
  catalogue_ = test::ManyGamesCatalogue(nginx_->Url(""), 3);
  for (test::CatalogueGame& game : catalogue_.games) {
    const std::string gid = std::to_string(game.gid);
    const std::string setup = folder_.Child("setup" + gid);
    ASSERT_TRUE(test::WriteFile(setup, gid + std::string(8 << 20, 'q')));
    const std::string archive = folder_.Child("game" + gid + ".tar");
    std::string error;
    ASSERT_TRUE(test::WriteTarArchive(archive, {{"Game/setup", setup, 0755}}, &error))
        << error;
    game.packages[0].source = archive;
  }
  ASSERT_NO_FATAL_FAILURE(ServeCatalogue());
  const std::string list = folder_.Child("m0.xml");
  const std::string kFolderQuestion = "请选择解压缩路径";
  auto package_fetches = [&] {
    const std::string log = nginx_->AccessLog();
    size_t count = 0;
    for (size_t at = log.find("/files/"); at != std::string::npos;
         at = log.find("/files/", at + 1))
      ++count;
    return count;
  };
  // Waits for the install's folder question of |quillon|.
  auto asks_for_the_folder = [&](test::HostProcess* quillon) {
    const bool asked = test::WaitFor(
        [&] { return ShowsAWindowNamed(display, kFolderQuestion); }, kStartGuard * 3);
    EXPECT_TRUE(asked) << "no folder question\n"
                       << quillon->Output() << WhatItShows(display, quillon->pid());
    return asked;
  };
  // 我的游戏 shows the row, no question asked; its start button asks for the
  // folder; Esc cancels, Enter confirms the install's end, until both are
  // gone; the row offering the install again into the screenshot |row_shot|.
  auto install_from_the_row = [&](test::HostProcess* quillon,
                                  const std::string& row_shot) {
    Xdotool(display, {"mousemove", "491", "111", "click", "1"});
    test::WaitFor([&] { return ScreenStill(display); }, kStartGuard);
    EXPECT_FALSE(ShowsAWindowNamed(display, kFolderQuestion));
    Xdotool(display, {"mousemove", "171", "344", "click", "1"});
    ASSERT_TRUE(asks_for_the_folder(quillon));
    EXPECT_TRUE(test::WaitFor(
        [&] {
          Xdotool(display, {"search", "--onlyvisible", "--name", kFolderQuestion,
                            "windowfocus", "--sync", "%1", "key", "Escape"});
          return !ShowsAWindowNamed(display, kFolderQuestion);
        },
        kStartGuard))
        << WhatItShows(display, quillon->pid());
    // The install's window tells the end ("安装已取消").
    const std::string kCancelledTitle = "^安装游戏$";
    EXPECT_TRUE(test::WaitFor([&] { return ShowsAWindowNamed(display, kCancelledTitle); },
                              kStartGuard))
        << WhatItShows(display, quillon->pid());
    test::WaitFor([&] { return ScreenStill(display); }, kStartGuard);
    Screenshot(display, "install_cancelled_box");
    EXPECT_TRUE(test::WaitFor(
        [&] {
          Xdotool(display, {"search", "--onlyvisible", "--name", kCancelledTitle,
                            "windowfocus", "--sync", "%1", "key", "Return"});
          return !ShowsAWindowNamed(display, kCancelledTitle);
        },
        kStartGuard))
        << WhatItShows(display, quillon->pid());
    Xdotool(display, {"mousemove", "491", "111", "click", "1"});
    test::WaitFor([&] { return ScreenStill(display); }, kStartGuard);
    Screenshot(display, row_shot);
  };

  // The first run: the download, its list as the run wrote it, the folder
  // question as it completes, then the kill.
  test::HostProcess first;
  ASSERT_TRUE(StartQuillonOn(display, &first, "first.out"));
  ASSERT_TRUE(ShowsItsWindow(&first));
  ASSERT_TRUE(AskTheFrontCardsDownload(display, &first));
  std::string running_list;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        running_list = test::ReadFile(list);
        return running_list.find("<download ") != std::string::npos;
      },
      kStartGuard))
      << first.Output();
  ASSERT_EQ(std::string::npos, running_list.find("done=\"1\"")) << running_list;
  ASSERT_TRUE(asks_for_the_folder(&first));
  ASSERT_EQ(0, kill(first.pid(), SIGKILL));
  first.WaitForExit(kExitGuard);
  // The kill came before the list recorded the completion.
  ASSERT_TRUE(test::WriteFile(list, running_list));
  const size_t fetches = package_fetches();
  ASSERT_GT(fetches, 0u);

  // The next start: the row offers the install, on its click; nothing fetched.
  test::HostProcess next;
  ASSERT_TRUE(StartQuillonOn(display, &next, "next.out"));
  ASSERT_TRUE(ShowsItsWindow(&next));
  install_from_the_row(&next, "kept_download_after_a_kill");
  EXPECT_EQ(fetches, package_fetches()) << nginx_->AccessLog();
  ASSERT_TRUE(RequestQuitFromOutside());
  bool in_time = false;
  EXPECT_EQ(0, ExitCode(next.WaitForExit(kExitGuard, &in_time))) << next.Output();
  EXPECT_TRUE(in_time);
  // The quit kept the completed download, marked so.
  const std::string kept = test::ReadFile(list);
  EXPECT_NE(std::string::npos, kept.find("done=\"1\"")) << kept;

  test::HostProcess last;  // The start after the cancel: the same.
  ASSERT_TRUE(StartQuillonOn(display, &last, "last.out"));
  ASSERT_TRUE(ShowsItsWindow(&last));
  install_from_the_row(&last, "kept_download_after_a_cancel");
  EXPECT_EQ(fetches, package_fetches());
  ASSERT_TRUE(RequestQuitFromOutside());
  EXPECT_EQ(0, ExitCode(last.WaitForExit(kExitGuard, &in_time))) << last.Output();
  EXPECT_TRUE(in_time);
}

// The bytes the download list keeps for its download: the "verified"
// attribute of its package, 0 without one.
uint64_t KeptBytesIn(const std::string& list) {
  const std::string kVerified = " verified=\"";
  const size_t at = list.find(kVerified);
  return at == std::string::npos
             ? 0
             : std::strtoull(list.c_str() + at + kVerified.size(), nullptr, 10);
}

// A download into a share, part of it fetched, then the program's end; the
// share stops answering before the next start. That start does not wait for
// the folder: the window shows, the download's row says that the folder does
// not answer beside the bytes kept (the screenshot "folder_not_answering_row"
// shows it), and its quit keeps those bytes in the list.
TEST_F(QuillonProcessTest, ADownloadWhoseFolderDoesNotAnswerAtTheStartKeepsItsSize) {
  if (access(kXvfb, X_OK) != 0 || access(kXdotool, X_OK) != 0 ||
      access(kImport, X_OK) != 0)
    GTEST_SKIP() << "needs Xvfb, xdotool and ImageMagick's import";
  test::HostProcess xvfb;
  const std::string display = StartXServer(&xvfb);
  ASSERT_FALSE(display.empty()) << xvfb.Output();
  test::HostProcess first, next;
  // Ends before the programs: its end lets go of whatever still waits.
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  ASSERT_NO_FATAL_FAILURE(SetUpADownloadInto(share, GameRun::kEnds));
  const std::string list = folder_.Child("m0.xml");
  auto package_fetches = [&] {
    const std::string log = nginx_->AccessLog();
    size_t count = 0;
    for (size_t at = log.find("/files/"); at != std::string::npos;
         at = log.find("/files/", at + 1))
      ++count;
    return count;
  };

  // The first run: the download, until several of its requests were
  // answered whole, then the quit.
  ASSERT_TRUE(StartQuillonOn(display, &first, "first.out"));
  ASSERT_TRUE(ShowsItsWindow(&first));
  ASSERT_TRUE(AskTheFrontCardsDownload(display, &first));
  ASSERT_TRUE(test::WaitFor([&] { return package_fetches() >= 8; }, kStartGuard * 3))
      << nginx_->AccessLog();
  ASSERT_TRUE(RequestQuitFromOutside());
  bool in_time = false;
  EXPECT_EQ(0, ExitCode(first.WaitForExit(kExitGuard, &in_time))) << first.Output();
  EXPECT_TRUE(in_time);
  const uint64_t kept = KeptBytesIn(test::ReadFile(list));
  ASSERT_GT(kept, 0u) << test::ReadFile(list);
  ASSERT_LT(kept, uint64_t{32} << 20);

  // The next start while the share does not answer.
  test::ShareWatchdog watchdog(&share, kStartGuard * 6 + kExitGuard * 2);
  ASSERT_TRUE(share.Block());
  ASSERT_TRUE(StartQuillonOn(display, &next, "next.out"));
  ASSERT_TRUE(ShowsItsWindow(&next));
  // 我的游戏: the download's row.
  ASSERT_TRUE(Xdotool(display, {"mousemove", "491", "111", "click", "1"}));
  test::WaitFor([&] { return ScreenStill(display); }, kStartGuard);
  Screenshot(display, "folder_not_answering_row");
  ASSERT_NO_FATAL_FAILURE(QuitEndsTheRun(&next));
  EXPECT_FALSE(watchdog.fired());
  EXPECT_EQ(kept, KeptBytesIn(test::ReadFile(list))) << test::ReadFile(list);
  ASSERT_TRUE(share.Release());
  EXPECT_EQ(0, ExitCode(next.WaitForExit(kExitGuard, &in_time))) << next.Output();
  EXPECT_TRUE(in_time);
}

// The processes started from |log|, a file the test's look program adds a
// line to at each start of the games' checks.
size_t ChecksStartedIn(const std::string& log) {
  const std::string lines = test::ReadFile(log);
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n'));
}

// Whether a look program for the games' checks runs (the test's wrapper
// runs the copy's look program as "quillon_look.real").
bool AChecksLookRuns() {
  DIR* dir = opendir("/proc");
  if (!dir)
    return false;
  bool found = false;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
      continue;
    const std::string command =
        test::ReadFile(std::string("/proc/") + entry->d_name + "/cmdline");
    if (command.find("quillon_look.real") != std::string::npos &&
        command.find(std::string(1, '\0') + "checks" + std::string(1, '\0')) !=
            std::string::npos) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

// 70 games. A recheck of every game (the window's activation) whose look
// program the test holds, then the library's download click, which rechecks
// every game again while the first recheck runs: once the first one
// answers, the games folded into it run again together, in one look
// program, not in one per game. The test's look program notes each start of
// the games' checks and, while the test holds them, waits before it runs
// the copy's own.
TEST_F(QuillonProcessTest, ARecheckDuringARecheckStartsOneLookNotOnePerGame) {
  if (access(kXvfb, X_OK) != 0 || access(kXdotool, X_OK) != 0 ||
      access(kImport, X_OK) != 0 || access("/usr/bin/xwininfo", X_OK) != 0)
    GTEST_SKIP() << "needs Xvfb, xdotool, xwininfo and ImageMagick's import";
  const std::string look = program_.path() + "/quillon_look";
  const std::string log = folder_.Child("checks.log");
  const std::string hold = folder_.Child("checks.hold");
  ASSERT_EQ(0, rename(look.c_str(), (look + ".real").c_str()));
  ASSERT_TRUE(test::WriteFile(look,
                              "#!/bin/sh\n"
                              "if [ \"$1\" = checks ]; then\n"
                              "  echo $$ >> '" +
                                  log +
                                  "'\n"
                                  "  while [ -e '" +
                                  hold +
                                  "' ]; do sleep 0.02; done\n"
                                  "fi\n"
                                  "exec '" +
                                  look + ".real' \"$@\"\n"));
  ASSERT_EQ(0, chmod(look.c_str(), 0755));
  catalogue_ = test::ManyGamesCatalogue(nginx_->Url(""), 70);
  ASSERT_NO_FATAL_FAILURE(ServeCatalogue());
  test::HostProcess xvfb;
  const std::string display = StartXServer(&xvfb);
  ASSERT_FALSE(display.empty()) << xvfb.Output();
  test::HostProcess quillon;
  ASSERT_TRUE(StartQuillonOn(display, &quillon, "quillon.out"));
  ASSERT_TRUE(ShowsItsWindow(&quillon));
  // The screen's root window, which takes the focus from the main window.
  std::string root;
  {
    test::HostProcess info;
    test::ScopedEnvironment x_display("DISPLAY", display);
    ASSERT_TRUE(info.Start({"/usr/bin/xwininfo", "-root"}, folder_.Child("root.out")));
    info.WaitForExit(kStartGuard);
    const std::string said = info.Output();
    const size_t at = said.find("Window id: ");
    ASSERT_NE(std::string::npos, at) << said;
    root = said.substr(at + 11, said.find(' ', at + 11) - at - 11);
  }
  // Activates the main window (its first activation: the focus given to
  // the screen's root window, then to the main window) until a look for the
  // games' checks starts; whether one did.
  auto activate_until_a_look_starts = [&] {
    const size_t before = ChecksStartedIn(log);
    auto started = [&] { return ChecksStartedIn(log) > before; };
    return test::WaitFor(
        [&] {
          Xdotool(display, {"windowfocus", "--sync", root});
          if (test::WaitFor(started, seconds(1)))
            return true;
          OnTheMainWindow(display, {"windowfocus", "--sync", "%1"}, "focus.out");
          return test::WaitFor(started, seconds(2));
        },
        kStartGuard * 2);
  };
  // The start's own checks end first.
  ASSERT_TRUE(test::WaitFor([] { return !AChecksLookRuns(); }, kStartGuard));

  ASSERT_TRUE(test::WriteFile(hold, ""));
  ASSERT_TRUE(activate_until_a_look_starts()) << quillon.Output();
  const size_t first = ChecksStartedIn(log);
  ASSERT_TRUE(AskTheFrontCardsDownload(display, &quillon));
  // The click's recheck of every game came while the first one was held:
  // it started no look, but for the download's own check of its game.
  const size_t held = ChecksStartedIn(log);
  EXPECT_LE(held, first + 1);
  ASSERT_EQ(0, unlink(hold.c_str()));
  // The folded games' run again starts once the first answered, and ends.
  EXPECT_TRUE(test::WaitFor(
      [&] { return ChecksStartedIn(log) > held && !AChecksLookRuns(); }, kStartGuard));
  // The quit: no refresh begins after it; what began before it is counted.
  ASSERT_TRUE(RequestQuitFromOutside());
  bool in_time = false;
  EXPECT_EQ(0, ExitCode(quillon.WaitForExit(kExitGuard, &in_time))) << quillon.Output();
  EXPECT_TRUE(in_time);
  const size_t again = ChecksStartedIn(log) - held;
  RecordProperty("looks_of_the_folded_games", std::to_string(again));
  std::printf("the folded games ran again in %zu look(s)\n", again);
  EXPECT_GE(again, 1u);
  EXPECT_LE(again, 2u) << "a look per late answer, not per answer batch";
}

}  // namespace

// The names of the files in |folder|.
std::vector<std::string> FilesIn(const std::string& folder) {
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

// The body bytes nginx logged (its "combined" access log |log|) for the
// requests of packages ("/files/"), and their count.
uint64_t PackageBytesIn(const std::string& log, size_t* requests = nullptr) {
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

namespace {

void QuillonProcessTest::StartOverAfterThePartialFileWent(BeforeTheFileWent before) {
  if (access(kXvfb, X_OK) != 0 || access(kXdotool, X_OK) != 0 ||
      access(kImport, X_OK) != 0)
    GTEST_SKIP() << "needs Xvfb, xdotool and ImageMagick's import";
  const bool paused = before == BeforeTheFileWent::kPaused;
  const std::string shot_prefix = paused ? "fresh_inodes_paused_" : "fresh_inodes_";
  test::HostProcess xvfb;
  const std::string display = StartXServer(&xvfb);
  ASSERT_FALSE(display.empty()) << xvfb.Output();
  test::HostProcess quillon;
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"),
                        test::HungShare::Inodes::kFresh);
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  // Packages of 8 MiB, each response at 64 KiB/s: a download runs for
  // tens of seconds.
  ASSERT_NO_FATAL_FAILURE(StartASlowServer(8 << 20));
  ASSERT_NO_FATAL_FAILURE(ServeCatalogue());
  const std::string downloads = DownloadsIn(share);
  ASSERT_NO_FATAL_FAILURE(SetDownloadFolder(downloads));
  const std::string list = folder_.Child("m0.xml");
  // The errors the program was told of its downloads, in order.
  auto errors_told = [&] {
    const std::string kTold = "on_download_error did ";
    std::vector<std::string> told;
    const std::string said = quillon.Output();
    for (size_t at = said.find(kTold); at != std::string::npos;
         at = said.find(kTold, at + 1)) {
      const size_t code = said.find("p2sp_error ", at);
      const size_t end = said.find('\n', at);
      if (code != std::string::npos && code < end)
        told.push_back(said.substr(code + 11, end - code - 11));
    }
    return told;
  };
  auto package_fetches = [&] {
    const std::string log = nginx_->AccessLog();
    size_t count = 0;
    for (size_t at = log.find("/files/"); at != std::string::npos;
         at = log.find("/files/", at + 1))
      ++count;
    return count;
  };
  // How often the program was told of a start, and of a stop, of a download.
  auto told = [&](const std::string& what) {
    const std::string said = quillon.Output();
    size_t count = 0;
    for (size_t at = said.find(what); at != std::string::npos;
         at = said.find(what, at + 1))
      ++count;
    return count;
  };
  auto starts = [&] { return told("on_download_started did"); };
  auto stops = [&] { return told("on_download_stoped did"); };
  // The row's pause / ▶ button, clicked until the program was told of what
  // it asked (the row may take the click before it shows its last state).
  // A busy machine may tell of a click taken only after a while: each click
  // waits twice as long as the one before for the answer (from 3 s on), so
  // that clicks do not undo one another's steps faster than it answers.
  auto click_the_rows_button_until = [&](const std::function<bool()>& answered) {
    seconds patience(3);
    return test::WaitFor(
        [&] {
          const bool clicked =
              Xdotool(display, {"mousemove", "171", "345", "click", "1"});
          const bool told = clicked && test::WaitFor(answered, patience);
          patience = std::min<seconds>(patience * 2, kStartGuard);
          return told;
        },
        kStartGuard * 4);
  };

  ASSERT_TRUE(StartQuillonOn(display, &quillon, "quillon.out"));
  ASSERT_TRUE(ShowsItsWindow(&quillon));
  AskedDownload asked;
  ASSERT_NO_FATAL_FAILURE(AskTheFrontCardsGame(display, &quillon, list, &asked));
  const std::string& name = asked.name;
  const std::string& package = asked.package;
  ASSERT_EQ(size_t{8} << 20, package.size());
  // 我的游戏, while part of the package came (a few of its requests answered
  // whole).
  ASSERT_TRUE(Xdotool(display, {"mousemove", "491", "111", "click", "1"}));
  ASSERT_TRUE(test::WaitFor([&] { return package_fetches() >= 2; }, kStartGuard * 3))
      << nginx_->AccessLog();
  ASSERT_EQ(std::string::npos, test::ReadFile(list).find("done=\"1\""));
  if (paused) {
    // The row's pause: the download stops, its partial file kept.
    const size_t stops_before = stops();
    ASSERT_TRUE(click_the_rows_button_until([&] { return stops() > stops_before; }))
        << quillon.Output() << WhatItShows(display, quillon.pid());
    ASSERT_TRUE(test::WaitFor([&] { return ScreenStill(display); }, kStartGuard));
    Screenshot(display, shot_prefix + "paused_row");
  }

  // The partial file removed (the bitmap stays): a running row tells it is
  // gone.
  std::vector<std::string> removed;
  for (const std::string& file : FilesIn(downloads)) {
    if (file != name && file.find(".bbm") == std::string::npos) {
      ASSERT_EQ(0, unlink((downloads + "/" + file).c_str())) << file;
      removed.push_back(file);
    }
  }
  ASSERT_EQ(1u, removed.size()) << testing::PrintToString(FilesIn(downloads));
  const std::vector<std::string> told_of_the_file =
      paused ? std::vector<std::string>() : std::vector<std::string>{"36"};
  if (!paused) {
    ASSERT_TRUE(test::WaitFor([&] { return !errors_told().empty(); }, kStartGuard))
        << quillon.Output();
    EXPECT_EQ(told_of_the_file, errors_told()) << quillon.Output();
    Screenshot(display, shot_prefix + "file_gone_row");
  }
  const size_t fetches_before = package_fetches();
  const uint64_t sent_before = PackageBytesIn(nginx_->AccessLog());

  // ▶ (again, if the row took the click before it showed its stop): the
  // download starts over, without an error.
  const size_t starts_before = starts();
  ASSERT_TRUE(click_the_rows_button_until([&] { return starts() > starts_before; }))
      << quillon.Output() << WhatItShows(display, quillon.pid());
  ASSERT_TRUE(
      test::WaitFor([&] { return package_fetches() > fetches_before; }, kStartGuard * 3))
      << quillon.Output();
  Screenshot(display, shot_prefix + "start_over_row");
  EXPECT_TRUE(test::WaitFor(
      [&] { return test::ReadFile(list).find("done=\"1\"") != std::string::npos; },
      kStartGuard * 6))
      << test::ReadFile(list) << "\n"
      << quillon.Output();
  EXPECT_TRUE(test::ReadFile(downloads + "/" + name) == package)
      << testing::PrintToString(FilesIn(downloads));
  EXPECT_EQ(told_of_the_file, errors_told()) << quillon.Output();
  if (paused) {
    // Started over from the first byte: the whole package was sent again.
    EXPECT_GE(PackageBytesIn(nginx_->AccessLog()) - sent_before, package.size())
        << nginx_->AccessLog();
  }
  // The program holds nothing of the removed file (which the share keeps
  // under a hidden name while it is open).
  auto removed_file_held = [&] {
    std::vector<std::string> held;
    for (const auto& [fd, what] : test::OpenDescriptors(quillon.pid())) {
      if (what.find(share.mount_point()) == 0 &&
          (what.find(" (deleted)") != std::string::npos ||
           what.find(".fuse_hidden") != std::string::npos))
        held.push_back(what);
    }
    return held;
  };
  EXPECT_TRUE(test::WaitFor([&] { return removed_file_held().empty(); }, kStartGuard))
      << testing::PrintToString(removed_file_held());
  test::WaitFor([&] { return ScreenStill(display); }, kStartGuard);
  Screenshot(display, shot_prefix + "completed_row");

  ASSERT_TRUE(RequestQuitFromOutside());
  bool in_time = false;
  EXPECT_EQ(0, ExitCode(quillon.WaitForExit(kExitGuard, &in_time))) << quillon.Output();
  EXPECT_TRUE(in_time);
}

}  // namespace

// On a share that answers a new inode number at every look at a file (as
// file systems that make up their numbers on the client do), the partial
// file of a download through the window is removed while it runs: the row
// says the part downloaded is no longer in the folder (36), and its ▶ starts
// the download over, which completes with the package's bytes and no other
// error (not the disk's, 30); the program then holds nothing of the removed
// file. The screenshots "fresh_inodes_file_gone_row",
// "fresh_inodes_start_over_row" and "fresh_inodes_completed_row" show the
// row at each step.
TEST_F(QuillonProcessTest,
       OnAShareWithFreshInodesAStartAfterThePartialFileWentStartsOver) {
  StartOverAfterThePartialFileWent(BeforeTheFileWent::kNothing);
}

// The same with the row paused before its partial file is removed: its ▶
// starts the download over at once, from the first byte (nothing is written
// into the removed file, no error told), and it completes with the
// package's bytes; the program holds nothing of the removed file after
// that. The screenshots "fresh_inodes_paused_paused_row",
// "fresh_inodes_paused_start_over_row" and
// "fresh_inodes_paused_completed_row" show the row.
TEST_F(QuillonProcessTest,
       OnAShareWithFreshInodesAStartAfterThePartialFileWentWhilePausedStartsOver) {
  StartOverAfterThePartialFileWent(BeforeTheFileWent::kPaused);
}

// A download limit lowered in the settings window (2048 to 200 KB/s) while a
// download runs: from the moment the window hands the settings to the
// engine, every range asked of the server is sized for the new limit (at
// most half a second of it), what the server sends of the package over any
// 6 s is at most 1.10 times the new limit's worth (beyond the sends under
// way at the change); each byte is sent once (beyond those sends). The server
// is the tests' HTTP server, which counts what it sent when. The screenshot
// "lowered_limit_settings" shows the window as it is applied.
TEST_F(QuillonProcessTest, ALimitLoweredInTheSettingsHoldsOnTheWireFromTheChange) {
  if (access(kXvfb, X_OK) != 0 || access(kXdotool, X_OK) != 0 ||
      access(kImport, X_OK) != 0)
    GTEST_SKIP() << "needs Xvfb, xdotool and ImageMagick's import";
  constexpr double kLow = 200 * 1024;
  constexpr size_t kPiece = 65536;
  test::HostProcess xvfb;
  const std::string display = StartXServer(&xvfb);
  ASSERT_FALSE(display.empty()) << xvfb.Output();
  test::HostProcess quillon;
  // Everything served by the test's server from the served folder; each
  // range of a package is noted as it is asked.
  const std::string www = folder_.Child("www");
  struct Asked {
    std::mutex mutex;
    struct Range {
      steady_clock::time_point at;
      std::string path;
      uint64_t first;
      uint64_t size;
    };
    std::vector<Range> ranges;
  };
  auto asked = std::make_shared<Asked>();
  // A package is read once (the documents are small and read each time).
  struct Packages {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<const std::string>> bytes;
  };
  auto packages = std::make_shared<Packages>();
  test::HttpTestServer server;
  server.SetDefaultHandler([www, asked, packages](const test::HttpRequest& request) {
    if (request.path.empty() || request.path[0] != '/' ||
        request.path.find("..") != std::string::npos)
      return test::HttpResponse::Status(400);
    std::shared_ptr<const std::string> file;
    if (request.path.rfind("/files/", 0) == 0) {
      std::lock_guard<std::mutex> hold(packages->mutex);
      std::shared_ptr<const std::string>& kept = packages->bytes[request.path];
      if (!kept)
        kept = std::make_shared<const std::string>(test::ReadFile(www + request.path));
      file = kept;
    } else {
      file = std::make_shared<const std::string>(test::ReadFile(www + request.path));
    }
    if (file->empty())
      return test::HttpResponse::Status(404, "Not Found");
    test::HttpResponse response = test::HttpResponse::PartOf(*file, request);
    if (request.path.rfind("/files/", 0) == 0) {
      response.chunk_size = kPiece;
      const std::string range = request.Header("Range");
      const uint64_t first = range.rfind("bytes=", 0) == 0
                                 ? std::strtoull(range.c_str() + 6, nullptr, 10)
                                 : 0;
      std::lock_guard<std::mutex> hold(asked->mutex);
      asked->ranges.push_back(
          {steady_clock::now(), request.path, first, response.body.size()});
    }
    return response;
  });
  catalogue_ = test::ManyGamesCatalogue(server.base_url(), 3);
  for (test::CatalogueGame& game : catalogue_.games)
    game.packages[0].size = 48 << 20;
  ASSERT_NO_FATAL_FAILURE(ServeCatalogue());
  ASSERT_TRUE(SettingsFile(QString::fromStdString(SettingsFilePathOfCopy()))
                  .WriteInt(SettingsKey::kMaxDownload, 2048));
  auto ranges = [&] {
    std::lock_guard<std::mutex> hold(asked->mutex);
    return asked->ranges;
  };

  ASSERT_TRUE(StartQuillonOn(display, &quillon, "quillon.out"));
  ASSERT_TRUE(ShowsItsWindow(&quillon));
  ASSERT_TRUE(AskTheFrontCardsDownload(display, &quillon));
  // Several ranges asked at the high limit's pace.
  ASSERT_TRUE(test::WaitFor([&] { return ranges().size() >= 10; }, kStartGuard * 3))
      << quillon.Output();
  const std::string package = ranges().front().path;

  // The settings window (the header's gear), the download limit typed in,
  // 应用.
  const std::string kSettingsTitle = "^设置$";
  ASSERT_TRUE(test::WaitFor(
      [&] {
        ClickTheMainWindow(display, 919, 21);
        return test::WaitFor([&] { return ShowsAWindowNamed(display, kSettingsTitle); },
                             seconds(3));
      },
      kStartGuard))
      << WhatItShows(display, quillon.pid());
  ASSERT_TRUE(Xdotool(display, {"search", "--onlyvisible", "--name", kSettingsTitle,
                                "windowfocus", "--sync", "%1", "mousemove", "--window",
                                "%1", "275", "147", "click", "--repeat", "3", "1"}));
  ASSERT_TRUE(Xdotool(display, {"key", "ctrl+a", "type", "200"}));
  ASSERT_TRUE(Xdotool(display, {"key", "Tab"}));
  test::WaitFor([&] { return ScreenStill(display); }, seconds(5));
  Screenshot(display, "lowered_limit_settings");
  // 应用, again while the file does not hold the new limit (a click that
  // came before the window took it); the window stores the settings, then
  // hands them to the engine once its look at the download folder answered.
  const std::string kHandedOver = "cvConfigWindow: the settings go to the root";
  auto stored_limit = [&] {
    return SettingsFile(QString::fromStdString(SettingsFilePathOfCopy()))
        .ReadInt(SettingsKey::kMaxDownload);
  };
  ASSERT_TRUE(test::WaitFor(
      [&] {
        Xdotool(display, {"search", "--onlyvisible", "--name", kSettingsTitle,
                          "mousemove", "--window", "%1", "236", "364", "click", "1"});
        return test::WaitFor([&] { return stored_limit() == 200; }, seconds(3));
      },
      kStartGuard))
      << WhatItShows(display, quillon.pid()) << "\n"
      << quillon.Output();
  ASSERT_TRUE(quillon.WaitForOutput(kHandedOver, kStartGuard * 3)) << quillon.Output();
  const steady_clock::time_point changed = steady_clock::now();

  // What was asked before the change and not yet sent may still come.
  uint64_t asked_before = 0;
  for (const Asked::Range& range : ranges()) {
    if (range.at < changed)
      asked_before += range.size;
  }
  uint64_t sent_before = 0;
  for (const test::HttpTestServer::BodyWrite& write : server.body_writes(package)) {
    if (write.at < changed)
      sent_before += write.bytes;
  }
  const uint64_t in_flight = asked_before > sent_before ? asked_before - sent_before : 0;
  test::SentAgainstLimit sent;
  EXPECT_TRUE(test::WaitFor(
      [&] {
        sent = test::CheckSentAgainstLimit(server.body_writes(package), changed, kLow,
                                           std::min<uint64_t>(in_flight, 5 * kPiece));
        return sent.seconds >= 7;
      },
      kStartGuard * 3))
      << sent.timeline;
  EXPECT_EQ("", sent.over) << sent.timeline;
  EXPECT_GE(static_cast<double>(sent.sent), 0.5 * kLow * sent.seconds) << sent.timeline;
  std::printf("after the change: %.0f bytes/s over %.1f s\n", sent.sent / sent.seconds,
              sent.seconds);
  RecordProperty("sent_per_second_after_the_change",
                 static_cast<int>(sent.sent / std::max(sent.seconds, 1.0)));
  // Nothing asked at the old pace after the change, nothing asked twice.
  const std::vector<Asked::Range> all = ranges();
  for (const Asked::Range& range : all) {
    if (range.at >= changed) {
      EXPECT_LE(static_cast<double>(range.size), kLow / 2)
          << "asked " << std::chrono::duration<double>(range.at - changed).count()
          << " s after the change";
    }
  }
  // Bytes asked twice: the engine ends a range asked at the old pace that
  // is still under way at the change and asks its rest again
  // (HttpConnection::AskAgainUnderTheLimit), after taking what its socket
  // already holds. Counted and shown; what counts is what is sent twice.
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  for (const Asked::Range& range : all)
    spans.emplace_back(range.first, range.first + range.size);
  std::sort(spans.begin(), spans.end());
  uint64_t twice = 0;
  uint64_t covered = 0;
  for (const auto& [first, end] : spans) {
    if (covered > first)
      twice += std::min(covered, end) - first;
    covered = std::max(covered, end);
  }
  std::printf("asked twice: %llu bytes\n", static_cast<unsigned long long>(twice));
  RecordProperty("bytes_asked_twice", static_cast<int>(twice));
  // Each byte sent once: the server's sends laid over the package. A send
  // under way at the change on a connection whose range ends may not have
  // arrived: a piece on each of at most five connections, as above.
  std::vector<std::pair<uint64_t, uint64_t>> sends;
  uint64_t sent_in_all = 0;
  for (const test::HttpTestServer::BodyWrite& write : server.body_writes(package)) {
    ASSERT_GE(write.file_offset, 0);
    sends.emplace_back(write.file_offset, write.file_offset + write.bytes);
    sent_in_all += write.bytes;
  }
  std::sort(sends.begin(), sends.end());
  uint64_t sent_covered = 0;
  uint64_t reached = 0;
  for (const auto& [first, end] : sends) {
    if (end > std::max(first, reached))
      sent_covered += end - std::max(first, reached);
    reached = std::max(reached, end);
  }
  const uint64_t sent_twice = sent_in_all - sent_covered;
  std::printf("sent twice: %llu bytes\n", static_cast<unsigned long long>(sent_twice));
  RecordProperty("bytes_sent_twice", static_cast<int>(sent_twice));
  EXPECT_LE(sent_twice, 5 * kPiece) << "bytes the server sent twice";

  ASSERT_TRUE(RequestQuitFromOutside());
  bool in_time = false;
  EXPECT_EQ(0, ExitCode(quillon.WaitForExit(kExitGuard, &in_time))) << quillon.Output();
  EXPECT_TRUE(in_time);
}

// A download through the window into a share that stops answering while it
// runs: pieces go on coming and are checked while their writes wait in the
// share, then the program is killed (kill -9). Once the share answers, the
// bitmap the download left in its folder claims only blocks the partial file
// holds; the next start resumes the download from it (asking again only
// about what the bitmap does not claim) and completes it with the package's
// bytes. The package comes from the tests' HTTP server, which holds its sends
// from a third of the package on until the share stops answering: the
// download still has blocks to write then (more than its writer holds while
// the share does not answer), however long the test's steps took on a busy
// machine.
TEST_F(QuillonProcessTest, AKillWhileWritesWaitInAHungShareLeavesABitmapOfWrittenBlocks) {
  if (access(kXvfb, X_OK) != 0 || access(kXdotool, X_OK) != 0 ||
      access(kImport, X_OK) != 0)
    GTEST_SKIP() << "needs Xvfb, xdotool and ImageMagick's import";
  constexpr uint64_t kBlock = 32768;
  constexpr char kSavedBlock = 6;
  constexpr char kVerifiedBlock = 8;
  constexpr uint64_t kSize = 24 << 20;
  test::HostProcess xvfb;
  const std::string display = StartXServer(&xvfb);
  ASSERT_FALSE(display.empty()) << xvfb.Output();
  test::HostProcess first, next;
  // Ends before the programs: its end lets go of whatever still waits.
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  // Everything served from the served folder; packages of 24 MiB, each
  // answer sent a block at a time at 512 KiB/s. The sends of packages are
  // counted and, once a third of a package went, wait until the test opens the
  // gate (a wait there ends by itself, as the server's stop does not wake
  // it; the gate opens at the test's end, before the server goes).
  struct SendGate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    uint64_t sent = 0;
    // Counts |bytes| sent, then waits while the gate holds the sends.
    void Pass(uint64_t bytes) {
      std::unique_lock<std::mutex> hold(mutex);
      sent += bytes;
      opened.wait_for(hold, kStartGuard * 6, [&] { return open || sent < kSize / 3; });
    }
    void Open() {
      std::lock_guard<std::mutex> hold(mutex);
      open = true;
      opened.notify_all();
    }
  };
  auto gate = std::make_shared<SendGate>();
  auto files =
      std::make_shared<std::map<std::string, std::shared_ptr<const std::string>>>();
  auto files_mutex = std::make_shared<std::mutex>();
  const std::string www = folder_.Child("www");
  test::HttpTestServer server;
  struct OpenAtTheEnd {
    std::shared_ptr<SendGate> gate;
    ~OpenAtTheEnd() { gate->Open(); }
  } open_at_the_end{gate};
  server.SetDefaultHandler([www, gate, files,
                            files_mutex](const test::HttpRequest& request) {
    if (request.path.empty() || request.path[0] != '/' ||
        request.path.find("..") != std::string::npos)
      return test::HttpResponse::Status(400);
    const bool package = request.path.rfind("/files/", 0) == 0;
    std::shared_ptr<const std::string> file;
    {
      std::lock_guard<std::mutex> hold(*files_mutex);
      std::shared_ptr<const std::string>& kept = (*files)[request.path];
      if (!kept || !package)
        kept = std::make_shared<const std::string>(test::ReadFile(www + request.path));
      file = kept;
    }
    if (file->empty())
      return test::HttpResponse::Status(404, "Not Found");
    test::HttpResponse response = test::HttpResponse::PartOf(*file, request);
    if (package) {
      gate->Pass(0);
      response.chunk_size = kBlock;
      response.delay_between_chunks = milliseconds(kBlock * 1000 / (512 << 10));
      auto counted = std::make_shared<uint64_t>(0);
      response.before_piece = [gate, counted](uint64_t written) {
        gate->Pass(written - *counted);
        *counted = written;
      };
    }
    return response;
  });
  // The bytes of packages the server sent, and the count of their requests.
  auto package_sends = [&server](size_t* requests = nullptr) {
    uint64_t bytes = 0;
    for (const test::HttpTestServer::BodyWrite& write : server.body_writes()) {
      if (write.path.rfind("/files/", 0) == 0)
        bytes += write.bytes;
    }
    if (requests) {
      *requests = 0;
      for (const test::HttpRequest& request : server.requests())
        *requests += request.path.rfind("/files/", 0) == 0 ? 1 : 0;
    }
    return bytes;
  };
  catalogue_ = test::ManyGamesCatalogue(server.base_url(), 3);
  for (test::CatalogueGame& game : catalogue_.games)
    game.packages[0].size = kSize;
  ASSERT_NO_FATAL_FAILURE(ServeCatalogue());
  ASSERT_NO_FATAL_FAILURE(SetDownloadFolder(DownloadsIn(share)));
  const std::string list = folder_.Child("m0.xml");
  const std::string backing = share.backing() + "/downloads";
  struct Kill {
    pid_t pid = -1;
    ~Kill() {
      if (pid > 0)
        kill(pid, SIGKILL);
    }
  } kill_first;

  ASSERT_TRUE(StartQuillonOn(display, &first, "first.out"));
  ASSERT_TRUE(ShowsItsWindow(&first));
  kill_first.pid = first.pid();
  AskedDownload asked;
  ASSERT_NO_FATAL_FAILURE(AskTheFrontCardsGame(display, &first, list, &asked));
  const test::CatalogueGame& game = *asked.game;
  const std::string& name = asked.name;
  const std::string& package = asked.package;
  ASSERT_EQ(kSize, package.size());
  const std::string bbm = backing + "/" + game.packages[0].md5 + ".bbm";
  auto verified_in = [&](const std::string& saved) {
    uint64_t bytes = 0;
    for (size_t block = 0; block < saved.size(); ++block) {
      if (saved[block] == kVerifiedBlock)
        bytes += std::min<uint64_t>(kBlock, kSize - block * kBlock);
    }
    return bytes;
  };

  // A megabyte written and saved, then the share stops answering and the
  // server sends the rest; two more megabytes come while the writes wait.
  ASSERT_TRUE(test::WaitFor([&] { return verified_in(test::ReadFile(bbm)) >= (1 << 20); },
                            kStartGuard * 3))
      << first.Output();
  test::ShareWatchdog watchdog(&share, kStartGuard * 6);
  ASSERT_TRUE(share.Block());
  std::printf("sent when the share stopped: %llu bytes\n",
              static_cast<unsigned long long>(package_sends()));
  gate->Open();
  // The next write the download makes waits there: on a busy machine it may
  // come late, within the bound the test gives the download's other steps.
  ASSERT_TRUE(share.WaitForHeld(1, kStartGuard * 3))
      << package_sends() << " bytes of the package sent\n"
      << first.Output();
  const uint64_t sent_at_the_block = package_sends();
  ASSERT_TRUE(test::WaitFor(
      [&] { return package_sends() >= sent_at_the_block + (2 << 20); }, kStartGuard * 3))
      << package_sends() << " bytes of the package sent, " << sent_at_the_block
      << " at the block";
  ASSERT_EQ(0, kill(first.pid(), SIGKILL));
  kill_first.pid = -1;
  // A thread killed in the share ends once the share answers.
  ASSERT_TRUE(share.Release());
  first.WaitForExit(kExitGuard);
  EXPECT_FALSE(watchdog.fired());

  // The saved bitmap claims only blocks the partial file holds.
  const std::string saved = test::ReadFile(bbm);
  ASSERT_EQ((kSize + kBlock - 1) / kBlock, saved.size());
  std::string partial;
  for (const std::string& file : FilesIn(backing)) {
    if (file != name && file.find(".bbm") == std::string::npos)
      partial = test::ReadFile(backing + "/" + file);
  }
  size_t claimed_not_in_the_file = 0;
  for (size_t block = 0; block < saved.size(); ++block) {
    if (saved[block] < kSavedBlock)
      continue;
    const size_t at = block * kBlock;
    const size_t size = std::min<size_t>(kBlock, kSize - at);
    if (partial.size() < at + size || partial.compare(at, size, package, at, size) != 0)
      ++claimed_not_in_the_file;
  }
  EXPECT_EQ(0u, claimed_not_in_the_file);
  const uint64_t verified = verified_in(saved);
  EXPECT_GE(verified, uint64_t{1} << 20);
  EXPECT_LT(verified, kSize);
  std::printf("claimed at the kill: %llu bytes\n",
              static_cast<unsigned long long>(verified));

  // The next start resumes the download (its ▶ on 我的游戏 if it does not
  // start by itself) and
  // completes it with the package's bytes, fetching again only what the
  // bitmap does not claim, and a little per request.
  size_t requests_before = 0;
  const uint64_t bytes_before = package_sends(&requests_before);
  ASSERT_TRUE(StartQuillonOn(display, &next, "next.out"));
  ASSERT_TRUE(ShowsItsWindow(&next));
  ASSERT_TRUE(Xdotool(display, {"mousemove", "491", "111", "click", "1"}));
  if (!next.WaitForOutput("on_download_started", kStartGuard)) {
    ASSERT_TRUE(Xdotool(display, {"mousemove", "171", "345", "click", "1"}));
  }
  EXPECT_TRUE(test::WaitFor(
      [&] { return test::ReadFile(list).find("done=\"1\"") != std::string::npos; },
      kStartGuard * 6))
      << test::ReadFile(list) << "\n"
      << next.Output();
  EXPECT_TRUE(test::ReadFile(DownloadsIn(share) + "/" + name) == package)
      << testing::PrintToString(FilesIn(backing));
  size_t requests_after = 0;
  const uint64_t fetched_again = package_sends(&requests_after) - bytes_before;
  const uint64_t requests = requests_after - requests_before;
  EXPECT_LE(fetched_again, kSize - verified + requests * (kBlock + 5 * kBlock))
      << requests << " requests";
  std::printf("fetched again: %llu bytes in %zu requests\n",
              static_cast<unsigned long long>(fetched_again),
              static_cast<size_t>(requests));

  ASSERT_TRUE(RequestQuitFromOutside());
  bool in_time = false;
  EXPECT_EQ(0, ExitCode(next.WaitForExit(kExitGuard, &in_time))) << next.Output();
  EXPECT_TRUE(in_time);
}

// Whether process |pid| has painted a window: it maps the shared memory of a
// window's image, which the X server made.
bool PaintedAWindow(pid_t pid) {
  for (const std::string& file : test::MappedFiles(pid)) {
    if (file.rfind("/memfd:xorg", 0) == 0 || file.rfind("/SYSV", 0) == 0)
      return true;
  }
  return false;
}

// Lowers the descriptor limit of process |pid| so that its next open, socket
// or pipe fails with EMFILE, as in a program that has used up its own limit:
// to its lowest free descriptor number (a descriptor it closes later is its
// again, as in such a program), or, with |only_its_reserve|, to the number
// just above the descriptors it holds in reserve from its first step (the
// first of /dev/null after the standard ones): then nothing it closes later
// but those is below its limit. Whether it did.
bool UseUpTheDescriptorsOf(pid_t pid, bool only_its_reserve = false) {
  const std::map<int, std::string> open = test::OpenDescriptors(pid);
  int limit = 0;
  if (only_its_reserve) {
    int reserved = 0;
    for (const auto& [fd, what] : open) {
      if (fd > 2 && what == "/dev/null" && ++reserved == platform::kReservedDescriptors) {
        limit = fd + 1;
        break;
      }
    }
    if (limit == 0)
      return false;
  } else {
    while (open.count(limit))
      ++limit;
  }
  rlimit old_limit;
  if (prlimit(pid, RLIMIT_NOFILE, nullptr, &old_limit) != 0)
    return false;
  rlimit lowered = old_limit;
  lowered.rlim_cur = static_cast<rlim_t>(limit);
  return prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr) == 0;
}

// The program has used up its own descriptor limit (ulimit -n). As its
// start fetches the game information (once its first window shows: before,
// the window system's libraries cannot even be loaded), or, when a
// descriptor it closed meanwhile served the fetch, as it starts the engine,
// the notice names the program's limit and says the network is not the
// cause (nor the install). When a download is
// asked through the window, it fails with the error of too many open files
// (33), whose notice names the same limit, not the folder (38: the look
// program at the download's first step could not be started) nor the disk
// (30). The screenshots "out_of_descriptors_start" and
// "out_of_descriptors_download" show what the user sees.
TEST_F(QuillonProcessTest, OutOfItsOwnDescriptorsItsTextsNameItsLimit) {
  SKIP_UNDER_SANITIZER(
      "the sanitizers' own checks in the program need descriptors; without any "
      "they report false errors");
  if (access(kXvfb, X_OK) != 0 || access(kXdotool, X_OK) != 0 ||
      access(kImport, X_OK) != 0)
    GTEST_SKIP() << "needs Xvfb, xdotool and ImageMagick's import";
  test::HostProcess xvfb;
  const std::string display = StartXServer(&xvfb);
  ASSERT_FALSE(display.empty()) << xvfb.Output();
  const std::string kOwnLimit = "客户端打开的文件数已达上限";
  // The start: p2sp.xml comes from a server that answers once the start's
  // first window shows and the program's descriptors are used up, so that
  // its next fetch (the game list, from nginx) cannot open a connection. Its
  // notice names the program's own limit and says the network is not the
  // cause: also when nothing the failed step let go of is below the limit,
  // and the notice has only the descriptors the program held in reserve.
  const struct StartCase {
    const char* name;
    bool only_its_reserve;
    const char* screenshot;
  } start_cases[] = {
      {"what it lets go of is its again", false, "out_of_descriptors_start"},
      {"only its reserve is below the limit", true, "out_of_descriptors_start_reserve"},
  };
  for (const StartCase& c : start_cases) {
    SCOPED_TRACE(c.name);
    struct Gate {
      std::mutex mutex;
      std::condition_variable opened;
      bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    const std::string p2sp_xml =
        test::ReadFile(folder_.Child("www") + "/p2sp_n/p2sp.xml");
    ASSERT_FALSE(p2sp_xml.empty());
    test::HttpTestServer server;
    server.SetHandler("/p2sp_n/p2sp.xml", [gate, p2sp_xml](const test::HttpRequest&) {
      std::unique_lock<std::mutex> hold(gate->mutex);
      gate->opened.wait_for(hold, std::chrono::seconds(60), [&] { return gate->open; });
      return test::HttpResponse::Ok(p2sp_xml);
    });
    SetP2spValue(p2sp::k_config_p2sp_xml_url, server.Url("/p2sp_n/p2sp.xml"));
    test::HostProcess quillon;
    ASSERT_TRUE(StartQuillonOn(display, &quillon, std::string(c.screenshot) + ".out"));
    auto open_the_gate = [&] {
      std::lock_guard<std::mutex> hold(gate->mutex);
      gate->open = true;
      gate->opened.notify_all();
    };
    const bool shown = test::WaitFor(
        [&] {
          return server.request_count() > 0 && ShowsAWindowNamed(display, "^Corvina");
        },
        kStartGuard);
    // And painted: a window's first paint takes a shared memory segment the X
    // server hands over as a descriptor, and the X library waits for good for
    // one the kernel could not give the program (a window first painted at the
    // limit hangs the program in that library).
    const bool painted =
        shown &&
        test::WaitFor([&] { return PaintedAWindow(quillon.pid()); }, kStartGuard);
    const bool used_up =
        painted && UseUpTheDescriptorsOf(quillon.pid(), c.only_its_reserve);
    open_the_gate();
    ASSERT_TRUE(shown) << quillon.Output();
    ASSERT_TRUE(painted) << quillon.Output();
    ASSERT_TRUE(used_up) << strerror(errno);
    ASSERT_TRUE(quillon.WaitForOutput("cannot start", kStartGuard))
        << quillon.Output() << test::ThreadsReport(quillon.pid());
    EXPECT_TRUE(quillon.HasOutput(kOwnLimit + "，客户端无法启动")) << quillon.Output();
    EXPECT_TRUE(quillon.HasOutput("这不是网络问题")) << quillon.Output();
    EXPECT_FALSE(quillon.HasOutput("请检查网络连接")) << quillon.Output();
    // The notice shows (a box the window system names after the program).
    EXPECT_TRUE(test::WaitFor(
        [&] { return ShowsAWindowNamed(display, "^Corvina下载器$"); }, kStartGuard))
        << quillon.Output();
    test::WaitFor([&] { return ScreenStill(display); }, kStartGuard);
    Screenshot(display, c.screenshot);
    EXPECT_TRUE(ClickTheMainWindow(display, 250, 154));
    bool in_time = false;
    EXPECT_EQ(255, ExitCode(quillon.WaitForExit(kExitGuard, &in_time)))
        << quillon.Output();
    EXPECT_TRUE(in_time);
    SetP2spValue(p2sp::k_config_p2sp_xml_url, catalogue_.ConfigUrl());
  }

  // A download asked once the descriptors are used up.
  test::HostProcess quillon;
  ASSERT_TRUE(StartQuillonOn(display, &quillon, "download.out"));
  ASSERT_TRUE(ShowsItsWindow(&quillon));
  // The pane's first frames in, before the descriptors go.
  ASSERT_TRUE(Xdotool(display, {"mousemove", "645", "111", "click", "1"}));
  test::WaitFor([&] { return ScreenStill(display); }, kStartGuard);
  ASSERT_TRUE(UseUpTheDescriptorsOf(quillon.pid())) << strerror(errno);
  ASSERT_TRUE(AskTheFrontCardsDownload(display, &quillon));
  ASSERT_TRUE(
      test::WaitFor([&] { return quillon.HasOutput("p2sp_error 3"); }, kStartGuard * 2))
      << quillon.Output();
  test::WaitFor([&] { return ScreenStill(display); }, kStartGuard);
  Screenshot(display, "out_of_descriptors_download");
  EXPECT_TRUE(quillon.HasOutput("p2sp_error 33")) << quillon.Output();
  EXPECT_TRUE(quillon.HasOutput("notification: ")) << quillon.Output();
  EXPECT_TRUE(quillon.HasOutput(kOwnLimit)) << quillon.Output();
  EXPECT_FALSE(quillon.HasOutput("下载目录没有响应")) << quillon.Output();
  EXPECT_FALSE(quillon.HasOutput("p2sp_error 30")) << quillon.Output();
  EXPECT_FALSE(quillon.HasOutput("p2sp_error 38")) << quillon.Output();
  ASSERT_TRUE(RequestQuitFromOutside());
  bool in_time = false;
  quillon.WaitForExit(kExitGuard, &in_time);
  EXPECT_TRUE(in_time);
}
