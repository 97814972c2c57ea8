// The desktop program as a user starts it (quillon_process_test_fixture.h)
// downloading through its window: a completed download after a kill, the
// games' rechecks during a download click, a partial file removed on a
// share of fresh inode numbers, a download limit lowered while it runs.
#include "tests/cvgame30/quillon_process_test_fixture.h"

namespace {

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
    // Clicked until the question shows (a row shown before its install
    // state does nothing on a click).
    ClickTheFirstRowsButtonUntil(
        display, [&] { return ShowsAWindowNamed(display, kFolderQuestion); },
        kStartGuard * 3);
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
  // it asked.
  auto click_the_rows_button_until = [&](const std::function<bool()>& answered) {
    return ClickTheFirstRowsButtonUntil(display, answered, kStartGuard * 4);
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
// download runs holds on the wire from the click on 应用: the window hands
// the limits to the engine at the click, before its looks at the download
// folder. Counted from the moment just before that click, what the server
// sends of the package is at most half a second of the new limit in the
// first 100 ms and 1.10 times its worth over any 6 s; only the bounds that
// hold the change (the first 100 ms and the windows that begin before the
// engine had the new limit) allow beyond that the sends under way: what was asked
// before the click and not yet sent (a piece on each of at most five
// connections), and what was asked before the program took the click (the
// ranges asked before its hand-over, whole). Every range asked after the
// click is counted; those asked once the program had handed the limits over
// (its line was out when the server read the request, and their connection
// was still there) are sized for the new limit (at most half a second of
// it). Each byte is sent once (beyond the sends under way at the change).
// The server is the tests' HTTP server, which counts what it sent when. The
// screenshot "lowered_limit_settings" shows the window as it is applied.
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
      bool after_the_hand_over;  // the limits' line was out before it came
      bool client_gone;          // its connection had ended when it was read
    };
    std::vector<Range> ranges;
  };
  auto asked = std::make_shared<Asked>();
  // Whether the program's output holds the line of the limits handed over
  // at the click; read as each range is asked, until it does.
  const std::string kLimitsHandedOver = "cvConfigWindow: the limits go to the root";
  const std::string output_path = folder_.Child("quillon.out");
  auto handed_over = std::make_shared<std::atomic<bool>>(false);
  // When a range first came with that line out (the clock's epoch until).
  auto handed_over_seen = std::make_shared<std::atomic<int64_t>>(0);
  // A package is read once (the documents are small and read each time).
  struct Packages {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<const std::string>> bytes;
  };
  auto packages = std::make_shared<Packages>();
  test::HttpTestServer server;
  server.SetDefaultHandler([www, asked, packages, handed_over, handed_over_seen,
                            output_path,
                            kLimitsHandedOver](const test::HttpRequest& request) {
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
      const steady_clock::time_point at = steady_clock::now();
      if (!*handed_over &&
          test::ReadFile(output_path).find(kLimitsHandedOver) != std::string::npos) {
        *handed_over_seen = at.time_since_epoch().count();
        *handed_over = true;
      }
      std::lock_guard<std::mutex> hold(asked->mutex);
      asked->ranges.push_back({at, request.path, first, response.body.size(),
                               handed_over->load(), request.client_gone});
    }
    return response;
  });
  catalogue_ = test::ManyGamesCatalogue(server.base_url(), 3);
  // A minute of the high limit: the download still runs once a busy
  // machine has opened the settings window and taken the clicks, so that
  // seconds of it are measured under the new limit.
  for (test::CatalogueGame& game : catalogue_.games)
    game.packages[0].size = 128 << 20;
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
  ASSERT_TRUE(OpenTheSettings(display)) << WhatItShows(display, quillon.pid());
  ASSERT_TRUE(Xdotool(display, {"search", "--onlyvisible", "--name", kSettingsTitle,
                                "windowfocus", "--sync", "%1", "mousemove", "--window",
                                "%1", "275", "147", "click", "--repeat", "3", "1"}));
  ASSERT_TRUE(Xdotool(display, {"key", "ctrl+a", "type", "200"}));
  ASSERT_TRUE(Xdotool(display, {"key", "Tab"}));
  test::WaitFor([&] { return ScreenStill(display); }, seconds(5));
  Screenshot(display, "lowered_limit_settings");
  // 应用, noting the moment just before the click (the pointer is on the
  // button already): the window stores the limits and hands them to the
  // engine at once (its line), then the folder once its looks answered. A
  // click the window did not take (its line does not come) is made again,
  // from a new moment.
  const std::string kFolderHandedOver = "cvConfigWindow: the folder goes to the root";
  steady_clock::time_point clicked;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        Xdotool(display, {"search", "--onlyvisible", "--name", kSettingsTitle,
                          "mousemove", "--window", "%1", "236", "364"});
        clicked = steady_clock::now();
        Xdotool(display, {"click", "1"});
        return quillon.WaitForOutput(kLimitsHandedOver, kStartGuard);
      },
      kStartGuard * 3))
      << WhatItShows(display, quillon.pid()) << "\n"
      << quillon.Output();
  ASSERT_TRUE(quillon.WaitForOutput(kFolderHandedOver, kStartGuard * 3))
      << quillon.Output();
  EXPECT_EQ(200, SettingsFile(QString::fromStdString(SettingsFilePathOfCopy()))
                     .ReadInt(SettingsKey::kMaxDownload));

  // What was asked before the click and not yet sent may still come, in the
  // bounds that hold the click: a piece on each of at most five
  // connections, and whole what was asked before the program took the click
  // (the ranges asked before its hand-over, sized for the old limit).
  uint64_t asked_before = 0;
  uint64_t asked_before_the_hand_over = 0;
  for (const Asked::Range& range : ranges()) {
    if (range.at < clicked)
      asked_before += range.size;
    else if (!range.after_the_hand_over)
      asked_before_the_hand_over += range.size;
  }
  uint64_t sent_before = 0;
  for (const test::HttpTestServer::BodyWrite& write : server.body_writes(package)) {
    if (write.at < clicked)
      sent_before += write.bytes;
  }
  const uint64_t in_flight =
      std::min<uint64_t>(asked_before > sent_before ? asked_before - sent_before : 0,
                         5 * kPiece) +
      asked_before_the_hand_over;
  test::SentAgainstLimit sent;
  EXPECT_TRUE(test::WaitFor(
      [&] {
        // The bounds that hold the sends under way at the change: those
        // that begin before a range came with the hand-over's line out (by
        // then the engine had the new limit and had ended the requests
        // asked at the old pace).
        const int64_t seen = handed_over_seen->load();
        sent = test::CheckSentAgainstLimit(
            server.body_writes(package), clicked, kLow, in_flight,
            test::FirstMoments::kChecked,
            seen == 0 ? steady_clock::time_point::max()
                      : steady_clock::time_point(steady_clock::duration(seen)));
        return sent.seconds >= 7;
      },
      kStartGuard * 3))
      << sent.timeline;
  EXPECT_EQ("", sent.over) << sent.timeline;
  EXPECT_GE(static_cast<double>(sent.sent), 0.5 * kLow * sent.seconds) << sent.timeline;
  std::printf("after the click: %.0f bytes/s over %.1f s\n", sent.sent / sent.seconds,
              sent.seconds);
  RecordProperty("sent_per_second_after_the_click",
                 static_cast<int>(sent.sent / std::max(sent.seconds, 1.0)));
  uint64_t first_six_seconds = 0;
  for (const test::HttpTestServer::BodyWrite& write : server.body_writes(package)) {
    if (write.at >= clicked && write.at - clicked < seconds(6))
      first_six_seconds += write.bytes;
  }
  std::printf("the first 6 s after the click: %llu bytes, %.3f times the limit's worth\n",
              static_cast<unsigned long long>(first_six_seconds),
              first_six_seconds / (6 * kLow));
  // Every range asked after the click, counted; none asked at the old pace
  // once the program had handed the limits over. Those asked between the
  // click and the hand-over (the program had not taken the click yet) are
  // shown.
  const std::vector<Asked::Range> all = ranges();
  std::string asked_since;
  for (const Asked::Range& range : all) {
    if (range.at >= clicked && asked_since.size() < 2000)
      asked_since +=
          std::to_string(std::chrono::duration<double>(range.at - clicked).count()) +
          " s: " + std::to_string(range.size) +
          (range.after_the_hand_over ? "" : " (before the hand-over)") +
          (range.client_gone ? " (its connection had ended)\n" : "\n");
  }
  std::printf("asked after the click:\n%s", asked_since.c_str());
  uint64_t largest_after_the_click = 0;
  size_t before_the_hand_over = 0;
  size_t after_the_click = 0;
  for (const Asked::Range& range : all) {
    if (range.at < clicked)
      continue;
    ++after_the_click;
    largest_after_the_click = std::max(largest_after_the_click, range.size);
    if (!range.after_the_hand_over) {
      ++before_the_hand_over;
      continue;
    }
    // Sent before the change on a connection the engine ended at it, and read
    // only after it by a server behind on its reading: nothing of it is read.
    if (range.client_gone)
      continue;
    EXPECT_LE(static_cast<double>(range.size), kLow / 2)
        << "asked " << std::chrono::duration<double>(range.at - clicked).count()
        << " s after the click";
  }
  EXPECT_GT(after_the_click, before_the_hand_over) << "nothing asked after the hand-over";
  std::printf(
      "ranges asked after the click: %zu, the largest %llu bytes; %zu of them before "
      "the program had handed the limits over\n",
      after_the_click, static_cast<unsigned long long>(largest_after_the_click),
      before_the_hand_over);
  RecordProperty("largest_range_after_the_click",
                 static_cast<int>(largest_after_the_click));
  RecordProperty("ranges_before_the_hand_over", static_cast<int>(before_the_hand_over));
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

}  // namespace
