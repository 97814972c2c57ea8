// Installs from my games over the real delegate root whose package, download
// folder or extraction waits on a share that stops answering: a game
// waiting for its setup, a patcher's look, an archive read, an extraction
// and a check that hangs hold no install, no thread of the program and not
// its quit.

#include "tests/cvgame30/mygame_install_test_fixture.h"

namespace {

// The threads of this process whose requests |share| holds.
std::vector<pid_t> OwnThreadsHeldIn(test::HungShare* share) {
  std::vector<pid_t> threads;
  for (const pid_t caller : share->held_callers()) {
    if (access(("/proc/self/task/" + std::to_string(caller)).c_str(), F_OK) == 0)
      threads.push_back(caller);
  }
  return threads;
}

// The name of thread |tid| of this process.
std::string ThreadName(pid_t tid) {
  std::string name = test::ReadFile("/proc/self/task/" + std::to_string(tid) + "/comm");
  if (!name.empty() && name.back() == '\n')
    name.pop_back();
  return name;
}

// The share of a game waiting for its own setup stops answering: a look at
// its folder does not return. Another game's download still installs, and
// the tray's quit returns (a quit that waited on the folder would return
// only when the test lets the folder answer, long after the limit).
TEST_F(MygameInstallRealRootTest, AWaitingGameOnAHungFolderHoldsNoInstallNorTheQuit) {
  constexpr auto kQuitLimit = std::chrono::seconds(10);
  // The game goes onto a share that the test makes stop answering.
  test::HungShare share(folder_.Child("share-backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  hand_folder_ = share.mount_point() + "/ByHand";
  ASSERT_TRUE(test::WriteFileMakingFolders(hand_folder_ + "/.keep", ""));
  test::DesktopServicesRecorder desktop;
  test::DebugOutput log;
  const p2sp::gid hand = demo::kHandInstalledGames[1].gid;
  answers_ = {QString::fromStdString(hand_folder_)};
  ASSERT_NO_FATAL_FAILURE(StartAndExtractForItsSetup(hand));
  HandInstall waiting;
  ASSERT_TRUE(ProgramHandInstalls()->Find(hand, &waiting));
  EXPECT_EQ(hand_folder_, waiting.folder);

  ASSERT_TRUE(share.Block());
  ASSERT_TRUE(share.WaitForHeld(1));
  ASSERT_NO_FATAL_FAILURE(DownloadAndComplete());
  EXPECT_EQ(QString("游戏安装成功！"), ConfirmUntilTheInstallEnds());
  EXPECT_TRUE(app_->getRootInterface()->game_playable(kGame));
  EXPECT_TRUE(RowAwaitsItsInstaller(hand, true));

  // The quit waits on no folder of the share.
  ExpectTheQuitReturnsWhileTheShareHangs(&share, kQuitLimit);
}

// The extracted game's "AstrevonOL" lies on a share that stops answering (a
// link there, the archive holding nothing of it): the install's look for
// the patcher waits in the share in the look program, no thread of the
// program does, and the tray's quit during the install returns.
TEST_F(MygameInstallRealRootTest, APatcherLookInAHungFolderHoldsNoThreadNorTheQuit) {
  constexpr auto kQuitLimit = std::chrono::seconds(10);
  test::HungShare share(folder_.Child("share-backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  ASSERT_TRUE(
      test::WriteFileMakingFolders(share.mount_point() + "/AstrevonOL/.keep", ""));
  ASSERT_EQ(0, symlink((share.mount_point() + "/AstrevonOL").c_str(),
                       (install_folder_ + "/AstrevonOL").c_str()));
  const std::string readme = folder_.Child("readme.txt");
  ASSERT_TRUE(test::WriteFile(readme, "read me\n"));
  const std::string archive = folder_.Child("readme.tar");
  std::string error;
  ASSERT_TRUE(test::WriteTarArchive(archive, {{"readme.txt", readme, 0644}}, &error))
      << error;
  ASSERT_NE(nullptr, Start());
  ASSERT_TRUE(share.Block());
  ASSERT_NO_FATAL_FAILURE(DownloadAndComplete(test::ReadFile(archive)));
  // The extraction ends (its end confirmed); the look for its patcher waits
  // in the share.
  QTimer confirm_extraction;
  QObject::connect(&confirm_extraction, &QTimer::timeout, [] {
    if (QPushButton* confirm = EnabledButton<zipCompressWidget>("pushButton_confirm"))
      QTest::mouseClick(confirm, Qt::LeftButton);
  });
  confirm_extraction.start(20);
  ASSERT_TRUE(QTest::qWaitFor([&] { return share.held() >= 1; }, test::kWaitMs));
  confirm_extraction.stop();
  EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(install_folder_ + "/readme.txt")));
  for (const pid_t caller : share.held_callers()) {
    EXPECT_NE(0, access(("/proc/self/task/" + std::to_string(caller)).c_str(), F_OK))
        << "thread " << caller << " of the program waits in the share";
  }

  // The quit waits on no look of the share.
  ExpectTheQuitReturnsWhileTheShareHangs(&share, kQuitLimit);
}

// The download folder lies on a share that, as the install's folder is
// chosen, answers attributes but not reads (a network mount with cached
// attributes): the plan of the archive's extraction, which reads its
// headers, waits in the share in the look program, no thread of the
// program does, and the tray's quit returns.
TEST_F(MygameInstallRealRootTest,
       AnArchiveReadInAHungDownloadFolderHoldsNoThreadNorTheQuit) {
  constexpr auto kQuitLimit = std::chrono::seconds(10);
  test::HungShare share(folder_.Child("share-backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  const std::string downloads = share.mount_point() + "/downloads";
  ASSERT_TRUE(test::WriteFileMakingFolders(downloads + "/.keep", ""));
  rmdir(folder_.Child("downloads").c_str());
  ASSERT_EQ(0, symlink(downloads.c_str(), folder_.Child("downloads").c_str()));
  on_question_ = [&share] { EXPECT_TRUE(share.BlockReads()); };
  ASSERT_NE(nullptr, Start());
  ASSERT_NO_FATAL_FAILURE(DownloadAndComplete());
  ASSERT_TRUE(QTest::qWaitFor([&] { return share.held() >= 1; }, test::kWaitMs));
  EXPECT_EQ(1, questions_);
  for (const pid_t thread : OwnThreadsHeldIn(&share))
    ADD_FAILURE() << "thread " << thread << " (" << ThreadName(thread)
                  << ") of the program waits in the share";

  // The quit waits on no read of the share.
  ExpectTheQuitReturnsWhileTheShareHangs(&share, kQuitLimit);
}

// The extraction writes into a folder on a share that stops answering, and
// the user quits from the tray: the quit lets go of the extraction, whose
// thread alone is left waiting in the share, and returns in a fraction of
// the time the share takes to answer again.
TEST_F(MygameInstallRealRootTest, AnExtractionIntoAHungShareIsLetGoAtTheQuit) {
  constexpr auto kQuitLimit = std::chrono::seconds(10);
  test::HungShare share(folder_.Child("share-backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  install_folder_ = share.mount_point() + "/Astrevon";
  ASSERT_TRUE(test::WriteFileMakingFolders(install_folder_ + "/.keep", ""));
  ASSERT_NE(nullptr, Start());
  // Once the dialog shows a file being written, the share stops answering,
  // and the quit comes once it holds the extraction's write: from a timer,
  // as the dialog runs its own modal loop.
  std::vector<pid_t> held_before;
  std::chrono::steady_clock::time_point quit;
  QTimer driver;
  QObject::connect(&driver, &QTimer::timeout, [&] {
    zipCompressWidget* dialog = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (qobject_cast<zipCompressWidget*>(top) && top->isVisible())
        dialog = static_cast<zipCompressWidget*>(top);
    }
    if (!dialog || !dialog->findChild<QLabel*>("label_content")
                        ->text()
                        .startsWith(QString("正在解压缩文件")))
      return;
    driver.stop();
    EXPECT_TRUE(share.Block());
    EXPECT_TRUE(share.WaitForHeld(1));
    held_before = OwnThreadsHeldIn(&share);
    quit = std::chrono::steady_clock::now();
    app_->QuitApp();
  });
  driver.start(5);
  ASSERT_NO_FATAL_FAILURE(DownloadAndComplete());

  // The share answers only after three times the limit, so that a quit
  // waiting on it ends all the same, well after.
  std::mutex mutex;
  std::condition_variable quit_changed;
  bool quit_returned = false;
  std::thread share_answers([&] {
    std::unique_lock<std::mutex> hold(mutex);
    if (!quit_changed.wait_for(
            hold, 3 * kQuitLimit + std::chrono::seconds(test::kWaitMs / 1000),
            [&] { return quit_returned; }))
      share.ReleaseNow();
  });
  QCoreApplication::exec();
  Stop();
  const auto took = std::chrono::steady_clock::now() - quit;
  const std::vector<pid_t> held_after = OwnThreadsHeldIn(&share);
  {
    std::lock_guard<std::mutex> hold(mutex);
    quit_returned = true;
  }
  quit_changed.notify_all();
  share_answers.join();
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(),
            std::chrono::milliseconds(kQuitLimit).count());
  // What the quit left in the share: the extraction's thread, and no other.
  ASSERT_EQ(1u, held_before.size());
  EXPECT_EQ(held_before, held_after);
  EXPECT_EQ("extraction", ThreadName(held_before[0]));
  std::printf("the quit took %lld ms; left in the share: %zu thread(s), %s\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
              held_after.size(),
              held_after.empty() ? "" : ThreadName(held_after[0]).c_str());
}

// The setup of a game waiting for it registers the game on a share that
// then answers attributes but not reads (a network mount with cached
// attributes): the watch's check of the game waits on its version file off
// the watch's lock, and the tray's quit returns all the same.
TEST_F(MygameInstallRealRootTest, AWaitingGameWhoseCheckHangsHoldsNoQuit) {
  constexpr auto kQuitLimit = std::chrono::seconds(10);
  test::HungShare share(folder_.Child("share-backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  hand_folder_ = share.mount_point() + "/ByHand";
  ASSERT_TRUE(test::WriteFileMakingFolders(hand_folder_ + "/.keep", ""));
  const demo::HandInstalledGame& hand = demo::kHandInstalledGames[1];
  answers_ = {QString::fromStdString(hand_folder_)};
  ASSERT_NO_FATAL_FAILURE(StartAndExtractForItsSetup(hand.gid));
  HandInstall waiting;
  ASSERT_TRUE(ProgramHandInstalls()->Find(hand.gid, &waiting));

  // The setup wrote the game's files on the share (registered in a store
  // nobody reads yet), the share stops answering reads, then the setup
  // registers the game.
  const std::string installed = share.mount_point() + "/Installed";
  ASSERT_TRUE(test::InstallDetectableGame(folder_.Child("scratch-registry"), installed,
                                          hand.gid, hand.registrykey, hand.version));
  ASSERT_TRUE(share.BlockReads());
  ASSERT_TRUE(test::SetFileAssociation(
      platform::RegistryStore::DefaultPath(), base::UTF8ToUTF16(hand.registrykey),
      u"Cvg" + base::UTF8ToUTF16(std::to_string(hand.gid)),
      installed + "/g" + std::to_string(hand.gid) + "/bin/game"));
  ASSERT_TRUE(share.WaitForHeld(1));

  // The quit waits on no read of the share.
  ExpectTheQuitReturnsWhileTheShareHangs(&share, kQuitLimit);
}

}  // namespace
