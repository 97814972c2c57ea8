// A completed download in my games over the real delegate root, the
// application object and the install worker: the demo catalogue on nginx,
// the fake engine library in place of libzarnith3.so, the demo patcher in
// the package. An install that ends without the game (stopped, cancelled,
// failed) keeps the game's row, which installs it again or deletes the
// download with its package; after a restart the library's download click
// installs the kept package; a package or a patch the user removed is
// downloaded again, also an installed game's full package, and every yes to
// a damaged package downloads it again. A game extracted for its own setup
// goes with its download; a patcher that exits 0 without the game leaves it
// to the game's own setup, which brings the play button.

#include "tests/cvgame30/mygame_install_test_fixture.h"

namespace {

TEST_F(MygameInstallRealRootTest, EscInTheExtractionKeepsTheRowWhichInstallsAgain) {
  ASSERT_NE(nullptr, Start());
  QTimer esc;
  bool pressed = false;
  PressEscInTheExtraction(&esc, &pressed);
  ASSERT_NO_FATAL_FAILURE(DownloadAndComplete());
  EXPECT_NE(QString("游戏安装成功！"), ConfirmUntilTheInstallEnds());
  EXPECT_TRUE(pressed);
  EXPECT_TRUE(app_->getRootInterface()->game_not_installed(kGame));
  ASSERT_NO_FATAL_FAILURE(ExpectTheInstallOffered());

  QTest::mouseClick(Row()->findChild<QPushButton*>("btn_start"), Qt::LeftButton);
  EXPECT_EQ(QString("游戏安装成功！"), ConfirmUntilTheInstallEnds());
  EXPECT_EQ(2, questions_);
  EXPECT_EQ(1u, AddsOfThePackage());
  EXPECT_TRUE(app_->getRootInterface()->game_playable(kGame));
  EXPECT_TRUE(RowSettlesWith("btn_play_game", QPoint(124, 116)));
}

// The patcher cannot register the game (a folder holds the name of the
// version file it writes) and exits 2: the install fails, names the
// patcher's exit status, and the row offers the install again; with the way
// clear, the patcher registers the game and the install succeeds.
TEST_F(MygameInstallRealRootTest, APatcherThatEndsWithoutTheGameFailsWithItsExitStatus) {
  const std::string blocked = install_folder_ + "/AstrevonOL/config/game_ver.sw";
  ASSERT_TRUE(test::WriteFileMakingFolders(blocked + "/.keep", ""));
  ASSERT_NE(nullptr, Start());
  ASSERT_NO_FATAL_FAILURE(DownloadAndComplete());
  const QString failed = ConfirmUntilTheInstallEnds();
  EXPECT_TRUE(failed.startsWith(QString(
      "游戏安装失败！\n安装程序 patcher.exe 已结束（退出代码 2），但游戏没有安装好。")))
      << failed.toStdString();
  EXPECT_TRUE(app_->getRootInterface()->game_not_installed(kGame));
  ASSERT_NO_FATAL_FAILURE(ExpectTheInstallOffered());

  std::error_code error;
  std::filesystem::remove_all(blocked, error);
  ASSERT_FALSE(error) << error.message();
  QTest::mouseClick(Row()->findChild<QPushButton*>("btn_start"), Qt::LeftButton);
  EXPECT_EQ(QString("游戏安装成功！"), ConfirmUntilTheInstallEnds());
  EXPECT_TRUE(app_->getRootInterface()->game_playable(kGame));
  EXPECT_TRUE(RowSettlesWith("btn_play_game", QPoint(124, 116)));
}

TEST_F(MygameInstallRealRootTest, ACancelledFolderChoiceKeepsTheRow) {
  answers_ = {QString()};
  ASSERT_NE(nullptr, Start());
  ASSERT_NO_FATAL_FAILURE(DownloadAndComplete());
  EXPECT_NE(QString("游戏安装成功！"), ConfirmUntilTheInstallEnds());
  EXPECT_EQ(1, questions_);
  ASSERT_NO_FATAL_FAILURE(ExpectTheInstallOffered());
  // Every later refresh of the list keeps it.
  app_->RecheckAllGames();
  ASSERT_NO_FATAL_FAILURE(ExpectTheInstallOffered());
}

TEST_F(MygameInstallRealRootTest, AFailedInstallsRowDeletesTheDownloadAndItsPackage) {
  ASSERT_NE(nullptr, Start());
  ASSERT_NO_FATAL_FAILURE(DownloadAndComplete("no archive at all"));
  EXPECT_TRUE(AnswerTheDamagedPackageQuestion("pushButton_no").contains("已损坏"));
  ASSERT_NO_FATAL_FAILURE(ExpectTheInstallOffered());
  ASSERT_EQ("no archive at all", test::ReadFile(DownloadedPackage()));

  {
    test::ModalDriver driver;
    driver.ClickWhenModal("pushButton_yes");
    QTest::mouseClick(Row()->findChild<QPushButton*>("btn_delete_task"), Qt::LeftButton);
    EXPECT_EQ(0u, driver.pending());
  }
  EXPECT_TRUE(control_->WaitForCall("delete " + PackageKey()));
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        app_->rooTimerOut();
        return Row() == nullptr;
      },
      test::kWaitMs));
  EXPECT_EQ(QString("0"), pane_->findChild<QLabel*>("label_gamecount")->text());
  // The package goes in its folder's line of work, off the root's worker.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        struct stat st;
        return stat(DownloadedPackage().c_str(), &st) != 0;
      },
      test::kWaitMs));
  p2sp::did id = p2sp::k_no_did;
  EXPECT_FALSE(app_->getRootInterface()->get_did(kGame, false, &id));
}

// A list without the completed download (lost, or left by an earlier
// version, whose end left completed downloads out): after a restart the
// download click finds the package kept in the download folder (the engine
// takes it whole) and installs it.
TEST_F(MygameInstallRealRootTest, AfterARestartTheDownloadClickInstallsTheKeptPackage) {
  answers_ = {QString()};
  ASSERT_NE(nullptr, Start());
  ASSERT_NO_FATAL_FAILURE(DownloadAndComplete());
  EXPECT_NE(QString("游戏安装成功！"), ConfirmUntilTheInstallEnds());
  Stop();
  ASSERT_EQ(0, remove(folder_.Child("list.xml").c_str()));
  control_->Reset();
  const std::string downloaded_balloon =
      QString("balloon Corvina下载器|游戏《%1》的下载任务已完成")
          .arg(demo::kAstrevonName)
          .toStdString();
  const size_t downloaded_balloons = tray_lines_.CountPrefix(downloaded_balloon);
  // The engine finds the whole file under the bitmap it is handed.
  control_->SetAddState(5);

  ASSERT_NE(nullptr, Start());
  ASSERT_TRUE(app_->DownloadGame(kGame));
  EXPECT_EQ(QString("游戏安装成功！"), ConfirmUntilTheInstallEnds());
  // Nothing was downloaded, and the balloon says so.
  EXPECT_TRUE(WaitForBalloon(QString("游戏《%1》的安装包已在下载目录中，马上为您安装")
                                 .arg(demo::kAstrevonName)));
  EXPECT_EQ(downloaded_balloons, tray_lines_.CountPrefix(downloaded_balloon));
  EXPECT_EQ(1u, AddsOfThePackage());
  for (const std::string& call : control_->Calls())
    EXPECT_NE(0u, call.rfind("start " + PackageKey(), 0)) << call;
  EXPECT_TRUE(app_->getRootInterface()->game_playable(kGame));
  EXPECT_TRUE(RowSettlesWith("btn_play_game", QPoint(124, 116)));
}

// After a restart with a list that lost the completed download, the
// download click finds the kept package whole; the install is cancelled: the
// row offers the install again beside the package's whole size, as after a
// download in the same run.
TEST_F(MygameInstallRealRootTest, AKeptPackageFoundWholeReadsWholeBesideTheInstallAgain) {
  answers_ = {QString(), QString()};
  ASSERT_NE(nullptr, Start());
  ASSERT_NO_FATAL_FAILURE(DownloadAndComplete());
  EXPECT_NE(QString("游戏安装成功！"), ConfirmUntilTheInstallEnds());
  ASSERT_NO_FATAL_FAILURE(ExpectTheInstallOffered());
  const QString whole = Row()->findChild<QLabel*>("label_downsize")->text();
  const uint64_t size = static_cast<uint64_t>(catalogue_.games[0].packages[0].size);
  EXPECT_EQ(RowSizeText(size, size), whole);
  Stop();
  ASSERT_EQ(0, remove(folder_.Child("list.xml").c_str()));
  control_->Reset();
  control_->SetAddState(5);

  ASSERT_NE(nullptr, Start());
  ASSERT_TRUE(app_->DownloadGame(kGame));
  EXPECT_EQ(
      QString("没有选择安装目录，安装已取消。可在“我的游戏”中点击该游戏的“安装游戏”（或在"
              "游戏库中点击“下载”）重新安装。"),
      ConfirmUntilTheInstallEnds());
  ASSERT_NO_FATAL_FAILURE(ExpectTheInstallOffered());
  EXPECT_EQ(whole, Row()->findChild<QLabel*>("label_downsize")->text());
  EXPECT_EQ(100, Row()->findChild<QProgressBar*>("progressBar")->value());
  p2sp::did id = p2sp::k_no_did;
  uint64_t done = 0;
  ASSERT_TRUE(app_->getRootInterface()->get_did(kGame, false, &id));
  ASSERT_TRUE(app_->getRootInterface()->get_download_done_size(id, &done));
  EXPECT_EQ(size, done);
}

// The install's folder question cancelled (Esc), then the program's end:
// the box told the user to install from the row, and the next start brings
// the row back, completed, asking nothing until the row's install, which
// installs the game without a new download; the download is gone after the
// next start.
TEST_F(MygameInstallRealRootTest, ACancelledInstallKeepsItsRowAcrossTheProgramsEnd) {
  const QString cancelled(
      "没有选择安装目录，安装已取消。可在“我的游戏”中点击该游戏的“安装游戏”（或在"
      "游戏库中点击“下载”）重新安装。");
  answers_ = {QString()};
  ASSERT_NE(nullptr, Start());
  ASSERT_NO_FATAL_FAILURE(DownloadAndComplete());
  EXPECT_EQ(cancelled, ConfirmUntilTheInstallEnds());
  ASSERT_NO_FATAL_FAILURE(ExpectTheInstallOffered());
  Stop();
  const size_t adds = AddsOfThePackage();

  ASSERT_NE(nullptr, Start());
  ASSERT_NO_FATAL_FAILURE(ExpectTheInstallOffered());
  EXPECT_EQ(1, questions_);
  EXPECT_EQ(100, Row()->findChild<QProgressBar*>("progressBar")->value());
  QTest::mouseClick(Row()->findChild<QPushButton*>("btn_start"), Qt::LeftButton);
  EXPECT_EQ(QString("游戏安装成功！"), ConfirmUntilTheInstallEnds());
  EXPECT_EQ(2, questions_);
  EXPECT_EQ(adds, AddsOfThePackage());
  EXPECT_TRUE(app_->getRootInterface()->game_playable(kGame));
  Stop();

  ASSERT_NE(nullptr, Start());
  EXPECT_FALSE(app_->getRootInterface()->game_has_download(kGame));
  EXPECT_TRUE(app_->getRootInterface()->game_playable(kGame));
  EXPECT_EQ(2, questions_);
}

// The program killed right after the download's file took its final name,
// before the list recorded the completion: the list still names the partial
// file, and the block map is still in the folder beside the whole file. At
// the next start the download comes back completed, its row at 100 % offers
// the install, asking nothing by itself; its click installs from that file
// (cancelled here), nothing fetched again.
TEST_F(MygameInstallRealRootTest,
       ADownloadKilledAsItsFileTookItsFinalNameComesBackForItsInstall) {
  const std::string list = folder_.Child("list.xml");
  answers_ = {QString(), QString()};
  ASSERT_NE(nullptr, Start());
  const size_t starts = StartsOf(PackageKey());
  ASSERT_TRUE(app_->DownloadGame(kGame));
  ASSERT_NO_FATAL_FAILURE(WaitForTheStart(PackageKey(), starts));
  // The list as the download's run wrote it.
  std::string running_list;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        running_list = test::ReadFile(list);
        return running_list.find("<download ") != std::string::npos;
      },
      test::kWaitMs));
  ASSERT_EQ(std::string::npos, running_list.find("done=\"1\""));
  ASSERT_NO_FATAL_FAILURE(CompleteWithTheServedPackage());
  EXPECT_FALSE(ConfirmUntilTheInstallEnds().isEmpty());
  Stop();
  ASSERT_TRUE(test::WriteFile(list, running_list));
  struct stat st;
  ASSERT_EQ(
      0, stat((folder_.Child("downloads") + "/" + PackageKey() + ".bbm").c_str(), &st));
  ASSERT_NE(0, stat((DownloadedPackage() + ".ql").c_str(), &st));
  ASSERT_EQ(0, stat(DownloadedPackage().c_str(), &st));
  control_->Reset();
  const size_t adds = AddsOfThePackage();

  ASSERT_NE(nullptr, Start());
  ASSERT_NO_FATAL_FAILURE(ExpectTheInstallOffered());
  EXPECT_EQ(1, questions_);
  EXPECT_EQ(100, Row()->findChild<QProgressBar*>("progressBar")->value());
  QTest::mouseClick(Row()->findChild<QLabel*>("label_dlspeed"), Qt::LeftButton);
  EXPECT_EQ(
      QString("没有选择安装目录，安装已取消。可在“我的游戏”中点击该游戏的“安装游戏”（或在"
              "游戏库中点击“下载”）重新安装。"),
      ConfirmUntilTheInstallEnds());
  EXPECT_EQ(2, questions_);
  EXPECT_EQ(adds, AddsOfThePackage());
  for (const std::string& call : control_->Calls())
    EXPECT_NE(0u, call.rfind("start " + PackageKey(), 0)) << call;
}

// Two quick clicks on the row's install (the text "安装游戏", then the start
// button beside it): the row reads as installing, one folder question and
// one install follow.
TEST_F(MygameInstallRealRootTest, TwoQuickInstallClicksInstallOnce) {
  answers_ = {QString()};
  ASSERT_NE(nullptr, Start());
  ASSERT_NO_FATAL_FAILURE(DownloadAndComplete());
  EXPECT_EQ(
      QString("没有选择安装目录，安装已取消。可在“我的游戏”中点击该游戏的“安装游戏”（或在"
              "游戏库中点击“下载”）重新安装。"),
      ConfirmUntilTheInstallEnds());
  ASSERT_NO_FATAL_FAILURE(ExpectTheInstallOffered());

  CustomListItem* row = Row();
  QTest::mouseClick(row->findChild<QLabel*>("label_dlspeed"), Qt::LeftButton);
  QTest::mouseClick(row->findChild<QPushButton*>("btn_start"), Qt::LeftButton);
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return Row() && Row()->isBlocked(); }, test::kWaitMs));
  // Queued, then taken by the idle install worker.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        return Row() && Row()->findChild<QLabel*>("label_waiting")->text() ==
                            QString("正在安装...");
      },
      test::kWaitMs));
  EXPECT_EQ(QString("游戏安装成功！"), ConfirmUntilTheInstallEnds());
  EXPECT_TRUE(RowSettlesWith("btn_play_game", QPoint(124, 116)));
  EXPECT_EQ(2, questions_);
  for (QWidget* top : QApplication::topLevelWidgets())
    EXPECT_FALSE(qobject_cast<GameInstallerWidget*>(top) && top->isVisible());
}

// The program is killed while a completed download waits for its install
// (here at the install's folder question, the list written for the
// completion): at the next start its row offers the install, asking nothing
// until its click, which installs without a new download. Once installed
// from it, a later start brings it back no more.
TEST_F(MygameInstallRealRootTest, ACompletedDownloadLeftByAKillComesBackForItsInstall) {
  const std::string list = folder_.Child("list.xml");
  std::string list_at_question;
  on_question_ = [&] { list_at_question = test::ReadFile(list); };
  answers_ = {QString()};
  ASSERT_NE(nullptr, Start());
  ASSERT_NO_FATAL_FAILURE(DownloadAndComplete());
  EXPECT_FALSE(ConfirmUntilTheInstallEnds().isEmpty());
  EXPECT_EQ(1, questions_);
  Stop();
  // The list as the kill left it.
  ASSERT_FALSE(list_at_question.empty());
  ASSERT_TRUE(test::WriteFile(list, list_at_question));
  on_question_ = nullptr;
  const size_t adds = AddsOfThePackage();

  ASSERT_NE(nullptr, Start());
  ASSERT_NO_FATAL_FAILURE(ExpectTheInstallOffered());
  EXPECT_EQ(1, questions_);
  QTest::mouseClick(Row()->findChild<QPushButton*>("btn_start"), Qt::LeftButton);
  EXPECT_EQ(QString("游戏安装成功！"), ConfirmUntilTheInstallEnds());
  EXPECT_EQ(2, questions_);
  EXPECT_EQ(adds, AddsOfThePackage());
  EXPECT_TRUE(app_->getRootInterface()->game_playable(kGame));
  Stop();

  ASSERT_NE(nullptr, Start());
  EXPECT_FALSE(app_->getRootInterface()->game_has_download(kGame));
  EXPECT_TRUE(app_->getRootInterface()->game_playable(kGame));
  EXPECT_EQ(2, questions_);
}

// A game extracted for its own setup, the program then killed: at the next
// start its completed download comes back and its row still waits for the
// setup; the package is not extracted again.
TEST_F(MygameInstallRealRootTest, AGameWaitingForItsSetupIsNotExtractedAgainAfterAKill) {
  const p2sp::gid hand = demo::kHandInstalledGames[1].gid;
  answers_ = {QString::fromStdString(hand_folder_)};
  ASSERT_NO_FATAL_FAILURE(StartAndExtractForItsSetup(hand));
  EXPECT_TRUE(RowAwaitsItsInstaller(hand, true));
  // The list as a kill would leave it.
  const std::string list = test::ReadFile(folder_.Child("list.xml"));
  Stop();
  ASSERT_TRUE(test::WriteFile(folder_.Child("list.xml"), list));

  ASSERT_NE(nullptr, Start());
  EXPECT_TRUE(RowAwaitsItsInstaller(hand, true));
  // Whatever the start left queued has run.
  QCoreApplication::processEvents();
  EXPECT_TRUE(RowAwaitsItsInstaller(hand, true));
  EXPECT_EQ(1, questions_);
  EXPECT_EQ(nullptr, EnabledButton<zipCompressWidget>("pushButton_confirm"));
}

// A damaged package that was kept across a restart with a list that lost
// its download fails the same way on the library's download click: the
// failure offers to delete it and download again, which the yes does.
TEST_F(MygameInstallRealRootTest, ADamagedKeptPackageIsDownloadedAgainAfterARestart) {
  ASSERT_NE(nullptr, Start());
  // The served package's size (the engine takes it whole after the
  // restart), its first header block overwritten.
  std::string damaged =
      test::ReadFile(folder_.Child("www") + "/files/2801/" + PackageName());
  ASSERT_GT(damaged.size(), 512u);
  damaged.replace(0, 512, std::string(512, 'x'));
  ASSERT_NO_FATAL_FAILURE(DownloadAndComplete(damaged));
  EXPECT_FALSE(AnswerTheDamagedPackageQuestion("pushButton_no").isEmpty());
  Stop();
  ASSERT_EQ(0, remove(folder_.Child("list.xml").c_str()));
  control_->Reset();
  control_->SetAddState(5);

  ASSERT_NE(nullptr, Start());
  ASSERT_TRUE(app_->DownloadGame(kGame));
  EXPECT_EQ(QString("游戏安装失败！\n安装包已损坏或无法读取，需要删除后重新下载。\n"
                    "是否删除这个安装包并重新下载？"),
            AnswerTheDamagedPackageQuestion("pushButton_yes"));
  EXPECT_TRUE(control_->WaitForCall("delete " + PackageKey()));
  control_->SetAddState(0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return AddsOfThePackage() == 2; }, test::kWaitMs));
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        app_->rooTimerOut();
        return app_->getRootInterface()->game_has_download(kGame);
      },
      test::kWaitMs));
}

// The user removed the kept package by hand: the download click drops the
// completed download and downloads the game again.
TEST_F(MygameInstallRealRootTest, APackageRemovedByHandIsDownloadedAgain) {
  answers_ = {QString()};
  ASSERT_NE(nullptr, Start());
  ASSERT_NO_FATAL_FAILURE(DownloadAndComplete());
  EXPECT_NE(QString("游戏安装成功！"), ConfirmUntilTheInstallEnds());
  ASSERT_EQ(0, remove(DownloadedPackage().c_str()));

  // The click hands the kept download to the installer, which finds the
  // package gone (off the window's thread) and has it downloaded again.
  EXPECT_FALSE(app_->DownloadGame(kGame));
  EXPECT_EQ(QString("下载的安装包已不在下载目录中，正在重新下载，下载完成后会自动安装。"),
            ConfirmUntilTheInstallEnds());
  EXPECT_TRUE(control_->WaitForCall("delete " + PackageKey()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return AddsOfThePackage() == 2; }, test::kWaitMs));
  ASSERT_NO_FATAL_FAILURE(CompleteWithTheServedPackage());
  EXPECT_EQ(QString("游戏安装成功！"), ConfirmUntilTheInstallEnds());
  EXPECT_EQ(2, questions_);
  EXPECT_TRUE(app_->getRootInterface()->game_playable(kGame));
}

// Two downloads of games installed by hand complete together: the first
// one's end names the folder and the setup to run there, and stays in the
// installer window until the user confirms it; only then is the second one's
// folder asked for, and its end names its own setup in turn.
TEST_F(MygameInstallRealRootTest,
       TwoDownloadsCompletedTogetherShowEachEndUntilConfirmed) {
  const demo::HandInstalledGame kGames[] = {demo::kHandInstalledGames[0],
                                            demo::kHandInstalledGames[1]};
  answers_ = {QString::fromStdString(hand_folder_), QString::fromStdString(hand_folder_)};
  test::DesktopServicesRecorder desktop;
  test::ModalDeadline deadline(60);
  ASSERT_NE(nullptr, Start());
  // Both downloads are under way before either completes.
  std::vector<std::string> keys;
  for (const demo::HandInstalledGame& game : kGames) {
    const std::string key = GameOf(game.gid).packages[0].md5;
    const size_t starts = StartsOf(key);
    ASSERT_TRUE(app_->DownloadGame(game.gid));
    ASSERT_NO_FATAL_FAILURE(WaitForTheStart(key, starts));
    std::error_code error;
    const std::string name = PackageName(game.gid);
    ASSERT_TRUE(std::filesystem::copy_file(
        folder_.Child("www") + "/files/" + std::to_string(game.gid) + "/" + name,
        DownloadedPackage(game.gid) + ".ql",
        std::filesystem::copy_options::overwrite_existing, error))
        << error.message();
    keys.push_back(key);
  }
  for (const std::string& key : keys)
    control_->Complete(key, std::string());

  // The extraction dialog's end is confirmed as it comes; the installer's
  // end waits for the user.
  QTimer confirm_extraction;
  QObject::connect(&confirm_extraction, &QTimer::timeout, [] {
    if (QPushButton* confirm = EnabledButton<zipCompressWidget>("pushButton_confirm"))
      QTest::mouseClick(confirm, Qt::LeftButton);
  });
  confirm_extraction.start(20);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(kGames[i].name);
    QPushButton* end = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          return (end = EnabledButton<GameInstallerWidget>("pushButton_confirm")) !=
                 nullptr;
        },
        test::kWaitMs));
    QLabel* content = end->window()->findChild<QLabel*>("label_content");
    const QString text = content->text();
    EXPECT_TRUE(text.startsWith(QString("游戏解压完成，请手动安装游戏！")))
        << text.toStdString();
    EXPECT_TRUE(
        text.contains(QString("请运行其中的安装程序：%1/setup").arg(kGames[i].name)))
        << text.toStdString();
    EXPECT_EQ(static_cast<int>(i + 1), questions_);
    if (i == 0) {
      // Long after the second download completed, the end is still there
      // and the second install has not asked for its folder.
      QTest::qWait(500);
      EXPECT_EQ(text, content->text());
      EXPECT_TRUE(end->isEnabled() && end->window()->isVisible());
      EXPECT_EQ(1, questions_);
      // The second game's row, greyed, says that its install waits.
      EXPECT_TRUE(QTest::qWaitFor(
          [&] {
            app_->rooTimerOut();
            CustomListItem* row = Row(kGames[1].gid);
            return row && row->isBlocked() &&
                   row->findChild<QLabel*>("label_waiting")->text() ==
                       QString("等待安装...");
          },
          test::kWaitMs));
    }
    QTest::mouseClick(end, Qt::LeftButton);
    EXPECT_FALSE(end->window()->isVisible());
  }
  for (const demo::HandInstalledGame& game : kGames)
    EXPECT_TRUE(RowAwaitsItsInstaller(game.gid, true));
}

// The user deletes the completed download of a game waiting for its own
// setup: the game's record goes with it, from the file too, and a later
// download of the same package whose install is cancelled offers the
// install again instead of the old folder.
TEST_F(MygameInstallRealRootTest, ADeletedDownloadTakesItsHandInstallAlong) {
  test::DesktopServicesRecorder desktop;
  const p2sp::gid hand = demo::kHandInstalledGames[1].gid;
  answers_ = {QString::fromStdString(hand_folder_), QString()};
  ASSERT_NO_FATAL_FAILURE(StartAndExtractForItsSetup(hand));
  app_->getMainWindow()->clickMygameButton();
  ASSERT_TRUE(RowAwaitsItsInstaller(hand, true));

  {
    test::ModalDriver driver;
    driver.ClickWhenModal("pushButton_yes");
    QTest::mouseClick(Row(hand)->findChild<QPushButton*>("btn_delete_task"),
                      Qt::LeftButton);
    EXPECT_EQ(0u, driver.pending());
  }
  HandInstall kept;
  EXPECT_TRUE(QTest::qWaitFor([&] { return !ProgramHandInstalls()->Find(hand, &kept); },
                              test::kWaitMs));
  // The file is written again off the GUI thread, after the records in
  // memory.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        return !HandInstallStore(HandInstallFilePath().toStdString()).Find(hand, &kept);
      },
      test::kWaitMs));

  ASSERT_NO_FATAL_FAILURE(DownloadAndCompleteHandGame(hand));
  EXPECT_FALSE(ConfirmUntilTheInstallEnds().startsWith(QString("游戏解压完成")));
  EXPECT_EQ(2, questions_);
  EXPECT_TRUE(RowAwaitsItsInstaller(hand, false));
  EXPECT_EQ(QString("安装游戏"), Row(hand)->findChild<QLabel*>("label_dlspeed")->text());
}

// A delete right before the quit stays done: the quit waits (a while) for
// the records file, written again off the GUI thread, also when the file
// answers late (here a link to a file on a share that hangs for 0.3 s;
// the new file replaces the link).
TEST_F(MygameInstallRealRootTest, ADeleteRightBeforeTheQuitStaysDone) {
  test::HungShare share(folder_.Child("records_backing"), folder_.Child("records_share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  test::DesktopServicesRecorder desktop;
  test::DebugOutput log;
  const p2sp::gid hand = demo::kHandInstalledGames[1].gid;
  answers_ = {QString::fromStdString(hand_folder_)};
  ASSERT_NO_FATAL_FAILURE(StartAndExtractForItsSetup(hand));
  app_->getMainWindow()->clickMygameButton();
  ASSERT_TRUE(RowAwaitsItsInstaller(hand, true));
  const std::string records = HandInstallFilePath().toStdString();
  const std::string on_share = share.mount_point() + "/hand_installs.json";
  ASSERT_TRUE(test::WriteFile(on_share, test::ReadFile(records)));
  // The link takes the file's place in one step: the program's watch writes
  // its records in memory again into a records file it finds missing, over
  // a link made after its look.
  const std::string link = records + ".link";
  ASSERT_EQ(0, symlink(on_share.c_str(), link.c_str()));
  ASSERT_EQ(0, rename(link.c_str(), records.c_str()));
  HandInstall kept;
  ASSERT_TRUE(HandInstallStore(records).Find(hand, &kept));

  {
    test::ShareWatchdog watchdog(&share, std::chrono::seconds(20));
    ASSERT_TRUE(share.Block());
    test::ModalDriver driver;
    driver.ClickWhenModal("pushButton_yes");
    QTest::mouseClick(Row(hand)->findChild<QPushButton*>("btn_delete_task"),
                      Qt::LeftButton);
    EXPECT_EQ(0u, driver.pending());
    // The drop starts once the root has removed the download, and then
    // waits on the share.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          return log.Holds("the hand install of game " + std::to_string(hand) +
                           " goes with download");
        },
        test::kWaitMs));
    ASSERT_TRUE(share.WaitForHeld(1));
    std::thread release([&share] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      share.ReleaseNow();
    });
    Stop();
    // Looked at before the share may be waited on: the drop wrote the file.
    struct stat st;
    EXPECT_TRUE(lstat(records.c_str(), &st) == 0 && S_ISREG(st.st_mode));
    release.join();
    EXPECT_FALSE(watchdog.fired()) << "the share had to be let go";
  }
  EXPECT_FALSE(HandInstallStore(records).Find(hand, &kept));
}

// A game of the patcher's routine (game 28's) whose patcher exits 0 and
// leaves the install to the game's own setup: the install ends as the hand
// install (the sentence, the folder, the setup to run), not as a failure;
// the row waits for that setup, and the setup the user runs brings the play
// button by itself.
TEST_F(MygameInstallRealRootTest, APatcherThatExitsZeroWithoutTheGameLeavesItToItsSetup) {
  const demo::HandInstalledGame* routed = nullptr;
  for (const demo::HandInstalledGame& hand : demo::kHandInstalledGames) {
    if (hand.patcher)
      routed = &hand;
  }
  ASSERT_NE(nullptr, routed);
  ASSERT_EQ(InstallRoutine::kWithPatcher, InstallRoutineOf(routed->gid));
  test::DesktopServicesRecorder desktop;
  ASSERT_NE(nullptr, Start());
  ASSERT_NO_FATAL_FAILURE(DownloadAndComplete(std::string(), routed->gid));
  const std::string setup = std::string(routed->name) + "/" + demo::kSetupProgram;
  EXPECT_EQ(QString::fromStdString("游戏解压完成，请手动安装游戏！\n游戏已解压到：" +
                                   install_folder_ + "\n请运行其中的安装程序：" + setup),
            ConfirmUntilTheInstallEnds());
  EXPECT_TRUE(test::ReadFile(install_folder_ + "/" + demo::kAstrevonPatcher).size() > 0);
  EXPECT_TRUE(app_->getRootInterface()->game_not_installed(routed->gid));
  // The folder is shown, and the row waits for the game's own setup.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return desktop.CountPrefix("open file://" + folder_.Child("games")) == 1; },
      test::kWaitMs));
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        app_->rooTimerOut();
        CustomListItem* row = Row(routed->gid);
        auto* waiting = row ? row->findChild<QLabel*>("label_waiting") : nullptr;
        return waiting && waiting->text() == QString("等待安装程序");
      },
      test::kWaitMs));

  // The user runs the setup; the row turns to play by itself.
  const pid_t pid =
      test::SpawnWithOutput({install_folder_ + "/" + setup}, folder_.Child("setup.out"));
  ASSERT_LT(0, pid);
  const int status = test::WaitForExit(pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << test::ReadFile(folder_.Child("setup.out"));
  EXPECT_TRUE(RowSettlesWith("btn_play_game", QPoint(124, 116), routed->gid));
  EXPECT_TRUE(app_->getRootInterface()->game_playable(routed->gid));
  EXPECT_EQ(1, questions_);
}

// The user removed a completed patch by hand: the update click finds it
// gone, and the patch is downloaded again and run, without a restart.
TEST_F(MygameInstallRealRootTest, APatchRemovedByHandIsDownloadedAgain) {
  const std::string home = folder_.Child("installed");
  ASSERT_TRUE(test::InstallDetectableGame(platform::RegistryStore::DefaultPath(), home,
                                          kPatchedGame, kPatchedGameKey, "1.0"));
  const std::string version_file =
      home + "/g" + std::to_string(kPatchedGame) + "/config/element/version.sw";
  ASSERT_FALSE(test::ReadFile(version_file).empty());
  const test::CatalogueGame& game = GameOf(kPatchedGame);
  const std::string patch_key = game.packages[1].md5;
  const std::string patch = folder_.Child("downloads") + "/" + test::PackageName(game, 1);
  ASSERT_NE(nullptr, Start());
  ASSERT_TRUE(app_->getRootInterface()->game_need_upgrade(kPatchedGame));

  // A patch that runs and changes nothing: the game still needs it, and the
  // patch waits for the user to finish it.
  ASSERT_TRUE(app_->UpgradeGame(kPatchedGame));
  ASSERT_TRUE(QTest::qWaitFor([&] { return AddsOf(patch_key) == 1; }, test::kWaitMs));
  control_->Complete(patch_key, "#!/bin/sh\nexit 0\n");
  EXPECT_TRUE(ConfirmUntilTheInstallEnds().startsWith(QString("更新包已运行")));
  ASSERT_TRUE(app_->getRootInterface()->game_need_upgrade(kPatchedGame));
  ASSERT_EQ(0, remove(patch.c_str()));

  // The update click hands the completed download to the installer, which
  // finds the patch gone and has it downloaded again.
  EXPECT_FALSE(app_->UpgradeGame(kPatchedGame));
  EXPECT_EQ(QString("下载的更新包已不在下载目录中，正在重新下载，下载完成后会自动更新。"),
            ConfirmUntilTheInstallEnds());
  EXPECT_TRUE(control_->WaitForCall("delete " + patch_key));
  ASSERT_TRUE(QTest::qWaitFor([&] { return AddsOf(patch_key) == 2; }, test::kWaitMs));
  control_->Complete(patch_key,
                     "#!/bin/sh\nprintf '1.1\\r\\n' > '" + version_file + "'\n");
  EXPECT_EQ(QString("游戏更新成功！"), ConfirmUntilTheInstallEnds());
  EXPECT_EQ("1.1\r\n", test::ReadFile(version_file));
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return !app_->getRootInterface()->game_need_upgrade(kPatchedGame); },
      test::kWaitMs));
}

// A package downloaded again that the engine reports whole without a
// download, while the installer still finds none, is not downloaded again
// and again: the window says what the user can do.
TEST_F(MygameInstallRealRootTest,
       AMissingPackageThatComesBackWithoutADownloadIsNotLooped) {
  answers_ = {QString()};
  ASSERT_NE(nullptr, Start());
  ASSERT_NO_FATAL_FAILURE(DownloadAndComplete());
  EXPECT_NE(QString("游戏安装成功！"), ConfirmUntilTheInstallEnds());
  ASSERT_EQ(0, remove(DownloadedPackage().c_str()));
  // The engine takes the next add as a whole file.
  control_->SetAddState(5);

  EXPECT_FALSE(app_->DownloadGame(kGame));
  EXPECT_EQ(QString("下载的安装包已不在下载目录中，正在重新下载，下载完成后会自动安装。"),
            ConfirmUntilTheInstallEnds());
  EXPECT_EQ(
      QString("游戏安装失败！\n下载的安装包已不在下载目录中，重新下载后仍然找不到。请确认"
              "下载目录可以访问，然后在“我的游戏”中删除该游戏的下载，再重新下载。"),
      ConfirmUntilTheInstallEnds());
  EXPECT_EQ(2u, AddsOfThePackage());
  size_t deletes = 0;
  for (const std::string& call : control_->Calls())
    deletes += call == "delete " + PackageKey();
  EXPECT_EQ(1u, deletes);
}

// The package leaves the download folder after its folder was chosen: the
// extraction cannot open it, and the install says it is missing and
// downloads it again (no question about a damaged package), then installs
// the new download.
TEST_F(MygameInstallRealRootTest, APackageRemovedOnceItsFolderIsChosenIsDownloadedAgain) {
  ASSERT_NE(nullptr, Start());
  on_question_ = [this] { remove(DownloadedPackage().c_str()); };
  // A question about a damaged package would hold the install: it is
  // answered no, and kept.
  QString question;
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&] {
    QWidget* box = QApplication::activeModalWidget();
    if (!box || !box->findChild<QPushButton*>("pushButton_no"))
      return;
    question = box->findChild<QLabel*>("label_content")->text();
    QTest::mouseClick(box->findChild<QPushButton*>("pushButton_no"), Qt::LeftButton);
  });
  answer.start(5);
  ASSERT_NO_FATAL_FAILURE(DownloadAndComplete());
  QString title;
  EXPECT_EQ(QString("下载的安装包已不在下载目录中，正在重新下载，下载完成后会自动安装。"),
            ConfirmUntilTheInstallEnds(&title));
  EXPECT_EQ(QString("正在重新下载"), title);
  EXPECT_EQ(QString(), question);
  on_question_ = nullptr;
  EXPECT_TRUE(control_->WaitForCall("delete " + PackageKey()));
  ASSERT_NO_FATAL_FAILURE(CompleteAdd(2));
  EXPECT_EQ(QString("游戏安装成功！"), ConfirmUntilTheInstallEnds(&title));
  EXPECT_EQ(QString("安装完成"), title);
  EXPECT_EQ(2, questions_);
  EXPECT_TRUE(app_->getRootInterface()->game_playable(kGame));
}

// Game 2801's patcher exits 0 without registering the game, and its archive
// holds no setup of the game's own: the window names the patcher that ran
// (not a setup the archive does not have), the title says the archive was
// extracted, and the patcher is what the game's row opens.
TEST_F(MygameInstallRealRootTest, APatcherThatExitsZeroBesideNoSetupIsNamed) {
  test::DesktopServicesRecorder desktop;
  const std::string quiet = folder_.Child("quiet_patcher");
  ASSERT_TRUE(test::WriteFile(quiet, "#!/bin/sh\nexit 0\n"));
  const std::string archive = folder_.Child("quiet.tar");
  std::string error;
  ASSERT_TRUE(test::WriteTarArchive(archive,
                                    {{demo::kAstrevonPatcher, quiet, 0755},
                                     {demo::kAstrevonProgram, DEMO_PATCHER, 0755}},
                                    &error))
      << error;
  ASSERT_NE(nullptr, Start());
  ASSERT_NO_FATAL_FAILURE(DownloadAndComplete(test::ReadFile(archive)));
  QString title;
  EXPECT_EQ(
      QString::fromStdString("游戏解压完成，请手动安装游戏！\n游戏已解压到：" +
                             install_folder_ + "\n安装程序 " + demo::kAstrevonPatcher +
                             " 已结束，游戏还没有安装好，请完成它打开的安装或再次运行"
                             "它。"),
      ConfirmUntilTheInstallEnds(&title));
  EXPECT_EQ(QString("解压完成"), title);
  EXPECT_TRUE(app_->getRootInterface()->game_not_installed(kGame));
  HandInstall kept;
  ASSERT_TRUE(ProgramHandInstalls()->Find(kGame, &kept));
  EXPECT_EQ((HandInstall{kGame, PackageKey(), install_folder_, demo::kAstrevonPatcher}),
            kept);
  ASSERT_TRUE(RowAwaitsItsInstaller(kGame, true));
  const size_t opened =
      desktop.CountPrefix("open file://" + install_folder_ + "/AstrevonOL/patcher");
  QTest::mouseClick(Row()->findChild<QPushButton*>("btn_start"), Qt::LeftButton);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        return desktop.CountPrefix("open file://" + install_folder_ +
                                   "/AstrevonOL/patcher") > opened;
      },
      test::kWaitMs));
}

// An installed game's full package, and a patch, still missing once
// downloaded again: the game's row offers no delete, and its "更新游戏"
// finds the same completed download until a restart; the window says so,
// and after a restart "更新游戏" downloads the package again.
TEST_F(MygameInstallRealRootTest, AnInstalledGamesPackageStillMissingNamesTheRestart) {
  ASSERT_NO_FATAL_FAILURE(InstallAnOldAstrevon());
  ASSERT_TRUE(test::InstallDetectableGame(platform::RegistryStore::DefaultPath(),
                                          folder_.Child("installed"), kPatchedGame,
                                          kPatchedGameKey, "1.0"));
  const std::string patch_key = GameOf(kPatchedGame).packages[1].md5;
  const struct {
    const char* name;
    p2sp::gid game;
    std::string key;
    std::string file;
    // The completed download whose install leaves the game to update.
    std::function<void()> complete;
    std::string again;
    std::string still_missing;
    const char* failed_title;
  } kCases[] = {
      {"full package", kGame, PackageKey(), DownloadedPackage(),
       [&] {
         // The folder question is cancelled.
         answers_ = {QString()};
         ASSERT_NO_FATAL_FAILURE(CompleteAdd(1));
         EXPECT_NE(QString("游戏安装成功！"), ConfirmUntilTheInstallEnds());
       },
       "下载的安装包已不在下载目录中，正在重新下载，下载完成后会自动安装。",
       "游戏安装失败！\n下载的安装包已不在下载目录中，重新下载后仍然找不到。请确认下载目"
       "录可以访问，然后重新启动客户端，在“我的游戏”中点击该游戏的“更新游戏”重新下载。",
       "安装失败"},
      {"patch", kPatchedGame, patch_key,
       folder_.Child("downloads") + "/" + test::PackageName(GameOf(kPatchedGame), 1),
       [&] {
         // A patch that fails (its run counts as done, as a patch's result
         // only says it ran): the game still needs it.
         ASSERT_TRUE(
             QTest::qWaitFor([&] { return AddsOf(patch_key) == 1; }, test::kWaitMs));
         control_->Complete(patch_key, "#!/bin/sh\nexit 1\n");
         EXPECT_EQ(QString("游戏更新成功！"), ConfirmUntilTheInstallEnds());
       },
       "下载的更新包已不在下载目录中，正在重新下载，下载完成后会自动更新。",
       "游戏更新失败！\n下载的更新包已不在下载目录中，重新下载后仍然找不到。请确认下载目"
       "录可以访问，然后重新启动客户端，在“我的游戏”中点击该游戏的“更新游戏”重新下载。",
       "更新失败"},
  };
  ASSERT_NE(nullptr, Start());
  app_->getMainWindow()->clickMygameButton();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    control_->SetAddState(1);
    ASSERT_TRUE(app_->getRootInterface()->game_need_upgrade(c.game));
    ASSERT_TRUE(app_->UpgradeGame(c.game));
    ASSERT_NO_FATAL_FAILURE(c.complete());
    ASSERT_TRUE(app_->getRootInterface()->game_need_upgrade(c.game));
    ASSERT_EQ(0, remove(c.file.c_str()));
    // The engine takes the next add as a whole file.
    control_->SetAddState(5);
    QString title;
    EXPECT_FALSE(app_->UpgradeGame(c.game));
    EXPECT_EQ(QString::fromStdString(c.again), ConfirmUntilTheInstallEnds(&title));
    EXPECT_EQ(QString("正在重新下载"), title);
    EXPECT_EQ(QString::fromStdString(c.still_missing),
              ConfirmUntilTheInstallEnds(&title));
    EXPECT_EQ(QString(c.failed_title), title);
    // The row: its update, no delete; the update brings the same end back.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          app_->rooTimerOut();
          CustomListItem* row = Row(c.game);
          QWidget* update = row ? row->findChild<QWidget*>("btn_update_game") : nullptr;
          return update && !test::Animating(row) && update->isVisibleTo(row) &&
                 row->rect().contains(update->geometry().center());
        },
        test::kWaitMs));
    EXPECT_FALSE(Row(c.game)->findChild<QPushButton*>("btn_delete_task")->isEnabled());
    QTest::mouseClick(Row(c.game)->findChild<QPushButton*>("btn_update_game"),
                      Qt::LeftButton);
    EXPECT_EQ(QString::fromStdString(c.still_missing), ConfirmUntilTheInstallEnds());
    EXPECT_EQ(2u, AddsOf(c.key));
  }
  // After a restart the update downloads each again.
  Stop();
  control_->Reset();
  control_->SetAddState(1);
  ASSERT_NE(nullptr, Start());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(app_->UpgradeGame(c.game));
    EXPECT_TRUE(QTest::qWaitFor([&] { return AddsOf(c.key) == 1; }, test::kWaitMs));
  }
}

// An installed game whose update is a full package: the package removed by
// hand is downloaded again and installed, as a first install's is.
TEST_F(MygameInstallRealRootTest,
       AnInstalledGamesFullPackageRemovedByHandIsDownloadedAgain) {
  ASSERT_NO_FATAL_FAILURE(InstallAnOldAstrevon());
  answers_ = {QString()};
  ASSERT_NE(nullptr, Start());
  ASSERT_TRUE(app_->getRootInterface()->game_need_upgrade(kGame));
  ASSERT_TRUE(app_->UpgradeGame(kGame));
  ASSERT_NO_FATAL_FAILURE(CompleteAdd(1));
  EXPECT_NE(QString("游戏安装成功！"), ConfirmUntilTheInstallEnds());
  ASSERT_EQ(0, remove(DownloadedPackage().c_str()));

  EXPECT_FALSE(app_->UpgradeGame(kGame));
  EXPECT_EQ(QString("下载的安装包已不在下载目录中，正在重新下载，下载完成后会自动安装。"),
            ConfirmUntilTheInstallEnds());
  EXPECT_TRUE(control_->WaitForCall("delete " + PackageKey()));
  ASSERT_NO_FATAL_FAILURE(CompleteAdd(2));
  EXPECT_EQ(QString("游戏安装成功！"), ConfirmUntilTheInstallEnds());
  EXPECT_EQ(2u, AddsOfThePackage());
  EXPECT_FALSE(app_->getRootInterface()->game_need_upgrade(kGame));
  EXPECT_TRUE(app_->getRootInterface()->game_playable(kGame));
}

// The yes to a damaged package downloads it again for an installed game
// whose update is a full package, and again on a second yes in the same
// run.
TEST_F(MygameInstallRealRootTest, EveryYesToADamagedPackageDownloadsItAgain) {
  ASSERT_NO_FATAL_FAILURE(InstallAnOldAstrevon());
  ASSERT_NE(nullptr, Start());
  ASSERT_TRUE(app_->UpgradeGame(kGame));
  for (size_t add = 1; add <= 2; ++add) {
    SCOPED_TRACE(add);
    ASSERT_NO_FATAL_FAILURE(CompleteAdd(add, "no archive at all"));
    EXPECT_TRUE(AnswerTheDamagedPackageQuestion("pushButton_yes").contains("已损坏"));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          size_t deletes = 0;
          for (const std::string& call : control_->Calls())
            deletes += call == "delete " + PackageKey();
          return deletes == add;
        },
        test::kWaitMs));
  }
  ASSERT_NO_FATAL_FAILURE(CompleteAdd(3));
  EXPECT_EQ(QString("游戏安装成功！"), ConfirmUntilTheInstallEnds());
  EXPECT_EQ(3u, AddsOfThePackage());
  EXPECT_FALSE(app_->getRootInterface()->game_need_upgrade(kGame));
}

// An installed game's update left to the game's own setup: a full package
// whose patcher exits 0 (game 28's routine), a patch that exits 0 with the
// game still at its version. The installer says so, the row waits for the
// setup (its start button opens the folder) instead of offering the update,
// and the setup the user runs brings the new version and the play button by
// itself.
TEST_F(MygameInstallRealRootTest, AnUpdateLeftToItsSetupWaitsForIt) {
  const demo::HandInstalledGame* routed = nullptr;
  for (const demo::HandInstalledGame& hand : demo::kHandInstalledGames) {
    if (hand.patcher)
      routed = &hand;
  }
  ASSERT_NE(nullptr, routed);
  const struct {
    const char* name;
    p2sp::gid game_id;
    const char* registrykey;
    const char* old_version;
    bool patch;
  } kCases[] = {
      {"full package", routed->gid, routed->registrykey, "0.9", false},
      {"patch", demo::kTaldruneGid, demo::kTaldruneKey, demo::kTaldrunePatchFrom, true},
  };
  test::DesktopServicesRecorder desktop;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string old_home = folder_.Child("old" + std::to_string(c.game_id));
    ASSERT_TRUE(test::InstallDetectableGame(platform::RegistryStore::DefaultPath(),
                                            old_home, c.game_id, c.registrykey,
                                            c.old_version));
    questions_ = 0;
    ASSERT_NE(nullptr, Start());
    p2sp::interface_root* root = app_->getRootInterface();
    ASSERT_TRUE(root->game_need_upgrade(c.game_id));
    ASSERT_TRUE(app_->UpgradeGame(c.game_id));
    const test::CatalogueGame& game = GameOf(c.game_id);
    const size_t package = c.patch ? 1 : 0;
    ASSERT_TRUE(QTest::qWaitFor([&] { return AddsOf(game.packages[package].md5) == 1; },
                                test::kWaitMs));
    std::string folder, setup;
    if (c.patch) {
      control_->Complete(game.packages[package].md5, "#!/bin/sh\nexit 0\n");
      folder = folder_.Child("downloads");
      setup = test::PackageName(game, package);
      EXPECT_EQ(
          QString::fromStdString("更新包已运行，请手动完成更新！\n更新程序 " + setup +
                                 " 已结束，游戏还没有更新好。\n请完成它打开的更新，"
                                 "或在 " +
                                 folder + " 中再次运行它。"),
          ConfirmUntilTheInstallEnds());
    } else {
      ASSERT_NO_FATAL_FAILURE(CompleteWithTheServedPackage(c.game_id));
      folder = install_folder_;
      setup = std::string(routed->name) + "/" + demo::kSetupProgram;
      EXPECT_EQ(QString::fromStdString("游戏解压完成，请手动安装游戏！\n游戏已解压到：" +
                                       folder + "\n请运行其中的安装程序：" + setup),
                ConfirmUntilTheInstallEnds());
    }
    EXPECT_TRUE(root->game_need_upgrade(c.game_id));
    HandInstall record;
    ASSERT_TRUE(ProgramHandInstalls()->Find(c.game_id, &record));
    EXPECT_EQ(folder, record.folder);
    EXPECT_EQ(setup, record.setup);

    // The row waits for the setup: the start button, no update button.
    app_->getMainWindow()->clickMygameButton();
    EXPECT_TRUE(RowAwaitsItsInstaller(c.game_id, true));
    EXPECT_TRUE(RowSettlesWith("btn_start", QPoint(13, 133), c.game_id));
    CustomListItem* row = Row(c.game_id);
    ASSERT_NE(nullptr, row);
    std::vector<std::u16string> opened;
    row->setFolderOpener([&](const base::string16& shown, std::function<void()> done) {
      opened.push_back(shown);
      done();
    });
    QTest::mouseClick(row->findChild<QPushButton*>("btn_start"), Qt::LeftButton);
    EXPECT_EQ(std::vector<std::u16string>{base::UTF8ToUTF16(folder + "/" + setup)},
              opened);

    // The user's setup brings the new version; the row turns to play by
    // itself.
    if (c.patch) {
      ASSERT_TRUE(test::InstallDetectableGame(platform::RegistryStore::DefaultPath(),
                                              old_home, c.game_id, c.registrykey,
                                              demo::kTaldruneVersion));
    } else {
      const pid_t pid =
          test::SpawnWithOutput({folder + "/" + setup}, folder_.Child("setup.out"));
      ASSERT_LT(0, pid);
      const int status = test::WaitForExit(pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << test::ReadFile(folder_.Child("setup.out"));
    }
    EXPECT_TRUE(RowSettlesWith("btn_play_game", QPoint(124, 116), c.game_id));
    EXPECT_TRUE(root->game_playable(c.game_id));
    p2sp::game now;
    ASSERT_TRUE(root->get_game(c.game_id, &now));
    EXPECT_EQ(now.server_ver_.to_string(), now.local_ver_.to_string());
    // The watch drops the record on its own thread once it finds the game.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return !ProgramHandInstalls()->Find(c.game_id, &record); }, test::kWaitMs));
    EXPECT_EQ(c.patch ? 0 : 1, questions_);
    Stop();
  }
}

}  // namespace
