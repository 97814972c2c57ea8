// The desktop program as a user starts it (quillon_process_test_fixture.h)
// downloading through its window into a share that is slow or stops
// answering: what a kill leaves of a download into a slow share, and a
// download whose folder hangs beside another one under a download limit.
#include "tests/cvgame30/quillon_process_test_fixture.h"

namespace {

// A download through the window into a share that takes about 1.2 MB a
// second (each write answered 50 ms late) from nginx, many times faster,
// with no download limit, killed (kill -9) part-way: the engine reads no
// more than a few seconds of the disk's work ahead of it, and saves what was
// written every few seconds whatever waits to be written. The bitmap left
// claims no block the partial file does not hold with the package's bytes,
// and every block of each piece that was on the file 5 s before the kill.
// The next start, the share fast again, resumes the download from it (its
// ▶ on 我的游戏 if it does not start by itself), which completes with the
// package's bytes; the server sent the package once and a half at most over
// both runs.
TEST_F(QuillonProcessTest, AKillOnASlowShareKeepsWhatWasWrittenBeforeIt) {
  if (access(kXvfb, X_OK) != 0 || access(kXdotool, X_OK) != 0 ||
      access(kImport, X_OK) != 0)
    GTEST_SKIP() << "needs Xvfb, xdotool and ImageMagick's import";
  constexpr uint64_t kSize = 48 << 20;
  // What the saved bitmap is behind the file at most.
  constexpr seconds kFewSeconds(5);
  test::HostProcess xvfb;
  const std::string display = StartXServer(&xvfb);
  ASSERT_FALSE(display.empty()) << xvfb.Output();
  test::HostProcess first, next;
  // Ends before the programs: its end lets go of whatever still waits.
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  ASSERT_TRUE(share.SlowWrites(milliseconds(50)));
  for (test::CatalogueGame& game : catalogue_.games)
    game.packages[0].size = kSize;
  ASSERT_NO_FATAL_FAILURE(ServeCatalogue());
  ASSERT_NO_FATAL_FAILURE(SetDownloadFolder(DownloadsIn(share)));
  const std::string list = folder_.Child("m0.xml");
  const std::string backing = share.backing() + "/downloads";
  test::KillAtScopeEnd kill_first;

  ASSERT_TRUE(StartQuillonOn(display, &first, "first.out"));
  ASSERT_TRUE(ShowsItsWindow(&first));
  kill_first.pid = first.pid();
  AskedDownload asked;
  ASSERT_NO_FATAL_FAILURE(AskTheFrontCardsGame(display, &first, list, &asked));
  const std::string& name = asked.name;
  const std::string& package = asked.package;
  ASSERT_EQ(kSize, package.size());
  const std::string bbm = backing + "/" + asked.game->packages[0].md5 + ".bbm";
  std::string partial;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        partial = PartialFileIn(backing, name);
        return !partial.empty();
      },
      kStartGuard))
      << testing::PrintToString(FilesIn(backing)) << "\n"
      << first.Output();

  // The pieces on the file as the download goes on, looked at one after
  // another; killed once those on it a few seconds before are a few
  // megabytes.
  test::PartialFileLooks looks(partial, &package);
  ASSERT_TRUE(test::WaitFor(
      [&] {
        const test::PartialFileLooks::Look* before =
            looks.Before(looks.LookNow().at, kFewSeconds);
        return before && before->count * test::kSeedPieceSize >= (uint64_t{4} << 20);
      },
      kStartGuard * 6))
      << (looks.last() ? looks.last()->count : 0) << " pieces on the file\n"
      << first.Output();
  const steady_clock::time_point killed_at = steady_clock::now();
  ASSERT_EQ(0, kill(first.pid(), SIGKILL));
  kill_first.pid = -1;
  first.WaitForExit(kExitGuard);
  const test::PartialFileLooks::Look* before = looks.Before(killed_at, kFewSeconds);
  ASSERT_NE(nullptr, before);

  const std::string saved = test::ReadFile(bbm);
  ASSERT_EQ((kSize + test::kSavedBlockBytes - 1) / test::kSavedBlockBytes, saved.size());
  EXPECT_EQ(0,
            test::BlocksClaimedButNotOnTheFile(saved, test::ReadFile(partial), package));
  EXPECT_EQ(0, test::BlocksOfPiecesNotClaimed(saved, before->pieces))
      << before->count << " pieces on the file " << kFewSeconds.count()
      << " s before the kill";
  const uint64_t claimed = static_cast<uint64_t>(test::VerifiedBytes(saved, kSize));
  const uint64_t sent_to_the_first = PackageBytesIn(nginx_->AccessLog());
  std::printf("at the kill: %llu bytes sent, %llu on the file 5 s before, %llu claimed\n",
              static_cast<unsigned long long>(sent_to_the_first),
              static_cast<unsigned long long>(before->count * test::kSeedPieceSize),
              static_cast<unsigned long long>(claimed));
  RecordProperty("sent_and_claimed_at_the_kill",
                 std::to_string(sent_to_the_first) + " and " + std::to_string(claimed));

  // The share writes at once again. The next start resumes the download
  // from the bitmap (its ▶ on 我的游戏 if it does not start by itself) and
  // completes it with the package's bytes.
  ASSERT_TRUE(share.SlowWrites(milliseconds(0)));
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
  EXPECT_TRUE(test::ReadFile(backing + "/" + name) == package)
      << testing::PrintToString(FilesIn(backing));
  ASSERT_TRUE(RequestQuitFromOutside());
  bool in_time = false;
  EXPECT_EQ(0, ExitCode(next.WaitForExit(kExitGuard, &in_time))) << next.Output();
  EXPECT_TRUE(in_time);

  // Once and a half the package at most over both runs: the first read
  // no more than a few seconds of the disk's work ahead of it, and the
  // second fetched what the bitmap did not claim.
  size_t requests = 0;
  const uint64_t sent = PackageBytesIn(nginx_->AccessLog(), &requests);
  std::printf(
      "sent over both runs: %llu bytes in %zu requests (%.2f times the package)\n",
      static_cast<unsigned long long>(sent), requests, static_cast<double>(sent) / kSize);
  RecordProperty("sent_over_both_runs", std::to_string(sent));
  EXPECT_LE(sent, kSize + kSize / 2) << "the first run " << sent_to_the_first;
}

// The children of the process |pid| (its look programs, its starters): the
// arguments of each and what its threads do.
std::string ChildrenReport(pid_t pid) {
  std::string report;
  for (const pid_t child : test::ChildrenOf(pid)) {
    std::string command = test::ReadFile("/proc/" + std::to_string(child) + "/cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    report += "child " + std::to_string(child) + ": " + command + "\n" +
              test::ThreadsReport(child) + "\n";
  }
  return report;
}

// Two downloads through the window under a download limit (1000 KB/s, in the
// settings): A into a share that stops answering once A wrote about a
// megabyte, then, the download folder changed in the settings window (its
// 浏览 and 应用) to a plain folder, B there. A's writes wait in the share; its
// connections read on until its writes' queue is full, then read nothing
// more and, under the limit, end their requests: they keep no room from B.
// So B receives at least a quarter of the limit from its first bytes on, and
// over a stretch after A's last bytes came (A's queue full, its connections
// stopped) of 8 s of the limit. The window answers all the while: the
// settings window and its folder dialog, the cards, the folder button's
// look. Once the share answers, the program quits as usual.
TEST_F(QuillonProcessTest, ADownloadWhoseFolderHangsHoldsUpNoOtherUnderALimit) {
  if (access(kXvfb, X_OK) != 0 || access(kXdotool, X_OK) != 0 ||
      access(kImport, X_OK) != 0)
    GTEST_SKIP() << "needs Xvfb, xdotool and ImageMagick's import";
  constexpr int kLimitKib = 1000;  // as the settings window stores it
  constexpr double kLimit = kLimitKib * 1024.0;
  constexpr uint64_t kSize = 32 << 20;
  // The most a download's writes hold queued before its connections stop
  // reading: half the writer's bound (16 MiB) and a piece for each of the
  // nine connections the program opens for a download.
  constexpr uint64_t kMostQueued = (8 << 20) + 9 * test::kSeedPieceSize;
  // What B receives after A's last bytes, watched: 8 s of the limit.
  constexpr uint64_t kWatched = static_cast<uint64_t>(8 * kLimit);
  test::HostProcess xvfb;
  const std::string display = StartXServer(&xvfb);
  ASSERT_FALSE(display.empty()) << xvfb.Output();
  test::HostProcess quillon;
  // Ends before the program: its end lets go of whatever still waits. The
  // share is mounted a folder below the one that holds the plain folder:
  // Qt's folder dialog looks at each entry of the folder it lists (that of
  // the path typed) on a thread of its own, and its end waits for that
  // thread, so a share that does not answer beside the folder chosen would
  // hold the window once the dialog closes.
  test::HungShare share(folder_.Child("backing"), folder_.Child("net") + "/share");
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  // Every file from the tests' HTTP server, which notes what it sends of
  // each package when.
  test::HttpTestServer server;
  server.SetDefaultHandler(test::FolderHandler(folder_.Child("www")));
  catalogue_ = test::ManyGamesCatalogue(server.base_url(), 3);
  for (test::CatalogueGame& game : catalogue_.games)
    game.packages[0].size = kSize;
  ASSERT_NO_FATAL_FAILURE(ServeCatalogue());
  ASSERT_TRUE(SettingsFile(QString::fromStdString(SettingsFilePathOfCopy()))
                  .WriteInt(SettingsKey::kMaxDownload, kLimitKib));
  ASSERT_NO_FATAL_FAILURE(SetDownloadFolder(DownloadsIn(share)));
  const std::string list = folder_.Child("m0.xml");
  const std::string backing = share.backing() + "/downloads";
  // The folder B goes to: a plain one, off the share.
  const std::string plain = folder_.Child("plain");
  ASSERT_EQ(0, mkdir(plain.c_str(), 0700));
  auto path_of = [](const AskedDownload& download) {
    return "/files/" + std::to_string(download.game->gid) + "/" + download.name;
  };

  ASSERT_TRUE(StartQuillonOn(display, &quillon, "quillon.out"));
  ASSERT_TRUE(ShowsItsWindow(&quillon));
  AskedDownload a;
  ASSERT_NO_FATAL_FAILURE(AskTheFrontCardsGame(display, &quillon, list, &a));
  ASSERT_EQ(kSize, a.package.size());
  // About a megabyte of A on its file, then the share stops answering; A's
  // next write waits there.
  ASSERT_TRUE(test::WaitFor(
      [&] {
        const std::string partial = PartialFileIn(backing, a.name);
        if (partial.empty())
          return false;
        const std::vector<bool> pieces = test::PiecesOnTheFile(partial, a.package);
        return std::count(pieces.begin(), pieces.end(), true) * test::kSeedPieceSize >=
               (1 << 20);
      },
      kStartGuard * 3))
      << quillon.Output();
  // A wait for the share beyond the test's bounds is let go, and fails.
  test::ShareWatchdog watchdog(&share, kStartGuard * 24);
  ASSERT_TRUE(share.Block());
  const steady_clock::time_point blocked = steady_clock::now();
  ASSERT_TRUE(share.WaitForHeld(1, kStartGuard * 3)) << quillon.Output();

  // The settings window (the header's gear); its 浏览 opens the folder
  // dialog once its look at the field's folder (the share's) was given up,
  // a second later: clicked again after a wait that doubles. The plain
  // folder is typed into the dialog's name field and taken with its 选择
  // (again while the dialog still shows: a first click may only close the
  // field's completion list); then 应用, until the window handed the folder
  // over. A dialog still shown then is cancelled (its 取消): that changes
  // nothing. On a busy machine the typed name may reach the dialog before
  // its field has the focus, and the dialog then answers the folder it
  // shows: the whole choice is made again until the plain folder is the
  // stored one.
  const std::string kFolderDialogTitle = "^请选择保存路径$";
  const std::string kFolderHandedOver = "cvConfigWindow: the folder goes to the root";
  auto stored_folder = [&] {
    return SettingsFile(QString::fromStdString(SettingsFilePathOfCopy()))
        .ReadText(SettingsKey::kPath)
        .toStdString();
  };
  auto choose_the_plain_folder = [&] {
    if (!OpenTheSettings(display))
      return false;
    seconds patience(5);
    if (!test::WaitFor(
            [&] {
              Xdotool(display,
                      {"search", "--onlyvisible", "--name", kSettingsTitle, "mousemove",
                       "--window", "%1", "384", "297", "click", "1"});
              const bool shown = test::WaitFor(
                  [&] { return ShowsAWindowNamed(display, kFolderDialogTitle); },
                  patience);
              patience *= 2;
              return shown;
            },
            kStartGuard * 2) ||
        !Xdotool(display,
                 {"search", "--onlyvisible", "--name", kFolderDialogTitle, "windowfocus",
                  "--sync", "%1", "key", "ctrl+a", "type", plain})) {
      return false;
    }
    test::WaitFor(
        [&] {
          Xdotool(display, {"search", "--onlyvisible", "--name", kFolderDialogTitle,
                            "mousemove", "--window", "%1", "548", "360", "click", "1"});
          return test::WaitFor(
              [&] { return !ShowsAWindowNamed(display, kFolderDialogTitle); },
              seconds(3));
        },
        kStartGuard);
    test::WaitFor([&] { return ScreenStill(display); }, kStartGuard);
    Screenshot(display, "plain_folder_chosen_while_a_share_hangs");
    const size_t handed_before = test::CountOf(quillon.Output(), kFolderHandedOver);
    const bool handed_over = test::WaitFor(
        [&] {
          if (ShowsAWindowNamed(display, kFolderDialogTitle)) {
            Xdotool(display, {"search", "--onlyvisible", "--name", kFolderDialogTitle,
                              "mousemove", "--window", "%1", "548", "390", "click", "1"});
            return false;
          }
          Xdotool(display, {"search", "--onlyvisible", "--name", kSettingsTitle,
                            "mousemove", "--window", "%1", "236", "364", "click", "1"});
          return test::WaitFor(
              [&] {
                return test::CountOf(quillon.Output(), kFolderHandedOver) > handed_before;
              },
              seconds(3));
        },
        kStartGuard * 3);
    if (!handed_over)
      Screenshot(display, "folder_not_handed_over");
    return handed_over && stored_folder() == plain;
  };
  bool chosen = false;
  for (int attempt = 0; attempt < 3 && !chosen; ++attempt)
    chosen = choose_the_plain_folder();
  ASSERT_TRUE(chosen) << "stored: " << stored_folder() << "\n"
                      << WhatItShows(display, quillon.pid()) << "\n"
                      << ChildrenReport(quillon.pid()) << quillon.Output();

  // 所有游戏, its next card (the pane's next button brings it to the front),
  // whose download is B.
  ASSERT_TRUE(Xdotool(display, {"mousemove", "645", "111", "click", "1"}));
  test::WaitFor([&] { return ScreenStill(display); }, kStartGuard);
  ASSERT_TRUE(Xdotool(display, {"mousemove", "1104", "414", "click", "1"}));
  test::WaitFor([&] { return ScreenStill(display); }, kStartGuard);
  ASSERT_TRUE(AskTheFrontCardsDownload(display, &quillon, 1));
  AskedDownload b;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        const std::string listed = test::ReadFile(list);
        for (const test::CatalogueGame& game : catalogue_.games) {
          if (game.gid != a.game->gid &&
              listed.find(game.packages[0].md5) != std::string::npos)
            b.game = &game;
        }
        return b.game != nullptr;
      },
      kStartGuard))
      << test::ReadFile(list) << "\n"
      << quillon.Output();
  b.name = test::PackageName(*b.game, 0);

  // B's sends, watched until it received kWatched after A's last bytes
  // came (from its own first bytes, when A's came before): A's queue holds
  // kMostQueued at most, which it fills at half the limit at least while
  // B's connections ask, or alone at the limit.
  struct Watch {
    steady_clock::time_point b_first, a_last, from, to;
    uint64_t b_in_all = 0;  // from B's first bytes to |to|
    uint64_t watched = 0;   // from |from| to |to|
    uint64_t a_after_the_block = 0;
  } watch;
  auto watched_enough = [&] {
    const std::vector<test::HttpTestServer::BodyWrite> a_sent =
        server.body_writes(path_of(a));
    const std::vector<test::HttpTestServer::BodyWrite> b_sent =
        server.body_writes(path_of(b));
    if (b_sent.empty())
      return false;
    watch.a_after_the_block = 0;
    for (const auto& write : a_sent) {
      if (write.at >= blocked)
        watch.a_after_the_block += write.bytes;
    }
    watch.a_last = a_sent.empty() ? blocked : a_sent.back().at;
    watch.b_first = b_sent.front().at;
    watch.from = std::max(watch.a_last, watch.b_first);
    watch.b_in_all = watch.watched = 0;
    for (const auto& write : b_sent) {
      if (write.at <= watch.b_first)
        continue;
      watch.b_in_all += write.bytes;
      if (write.at <= watch.from)
        continue;
      watch.watched += write.bytes;
      if (watch.watched >= kWatched) {
        watch.to = write.at;
        return true;
      }
    }
    return false;
  };
  const milliseconds bound(static_cast<int64_t>(
      1000.0 * (2 * kMostQueued / (kLimit / 2) + 4 * kWatched / kLimit)));
  EXPECT_TRUE(test::WaitFor(watched_enough, bound + kStartGuard))
      << "B received " << watch.watched << " bytes after A's last, " << watch.b_in_all
      << " in all; A " << watch.a_after_the_block << " after the block\n"
      << quillon.Output();
  if (watch.watched >= kWatched) {
    auto seconds_of = [](steady_clock::duration span) {
      return std::chrono::duration<double>(span).count();
    };
    const double after_a = watch.watched / seconds_of(watch.to - watch.from);
    const double in_all = watch.b_in_all / seconds_of(watch.to - watch.b_first);
    std::printf(
        "B: %.0f bytes/s over %.1f s after A's last bytes, %.0f bytes/s over %.1f s in "
        "all; A: %llu bytes after the block, its last %.1f s after it\n",
        after_a, seconds_of(watch.to - watch.from), in_all,
        seconds_of(watch.to - watch.b_first),
        static_cast<unsigned long long>(watch.a_after_the_block),
        seconds_of(watch.a_last - blocked));
    RecordProperty("b_bytes_per_second_after_a_stopped", static_cast<int>(after_a));
    RecordProperty("b_bytes_per_second_in_all", static_cast<int>(in_all));
    RecordProperty("a_bytes_after_the_block", std::to_string(watch.a_after_the_block));
    EXPECT_GE(after_a, kLimit / 4);
    EXPECT_GE(in_all, kLimit / 4);
  }
  // B went to the plain folder.
  EXPECT_FALSE(PartialFileIn(plain, b.name).empty())
      << testing::PrintToString(FilesIn(plain));

  // 我的游戏, then the folder button of A's row (the second: the newest
  // download's row comes first), whose look at the folder starts (and
  // waits in the share, in the look program).
  ASSERT_TRUE(Xdotool(display, {"mousemove", "491", "111", "click", "1"}));
  test::WaitFor([&] { return ScreenStill(display); }, kStartGuard);
  Screenshot(display, "two_rows_one_folder_hung");
  EXPECT_TRUE(ClickTheFolderButtonUntilALookStarts(display, quillon.pid(), 387))
      << "no look at the folder started\n"
      << WhatItShows(display, quillon.pid());
  EXPECT_FALSE(watchdog.fired()) << watchdog.why();

  // The share answers again; the program quits as usual.
  ASSERT_TRUE(share.Release());
  ASSERT_TRUE(RequestQuitFromOutside());
  bool in_time = false;
  EXPECT_EQ(0, ExitCode(quillon.WaitForExit(kExitGuard * 3, &in_time)))
      << quillon.Output();
  EXPECT_TRUE(in_time);
}

}  // namespace
