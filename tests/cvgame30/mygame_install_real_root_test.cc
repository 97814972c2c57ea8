// A completed download in my games over the real delegate root, the
// application object and the install worker: the demo catalogue on nginx,
// the fake engine library in place of libzarnith3.so, the demo patcher in
// the package. An install that ends without the game (stopped, cancelled,
// failed) keeps the game's row, which installs it again or deletes the
// download with its package; after a restart the library's download click
// installs the kept package; a package the user removed is downloaded
// again.
#include <stdio.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "cvgame30/extraction_dialog.h"
#include "cvgame30/installer_window.h"
#include "cvgame30/main_window.h"
#include "cvgame30/mygame_pane.h"
#include "cvgame30/mygame_row.h"
#include "cvgame30/mygame_row_state.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/modal_driver.h"
#include "tests/desktop_support/mygame_real_root_fixture.h"
#include "tests/desktop_support/qt_wait.h"
#include "tests/desktop_support/real_root_fixture.h"
#include "tests/desktop_support/recorded_lines.h"
#include "tests/desktop_support/recording_tray.h"
#include "tests/support/catalogue_fixture.h"
#include "tests/support/program_archive.h"
#include "tests/support/seed_writer.h"
#include "tools/demo_games.h"

#ifndef DEMO_PATCHER
#error "this test needs DEMO_PATCHER (see tests/CMakeLists.txt)"
#endif

namespace {

constexpr p2sp::gid kGame = demo::kAstrevonGid;
// The game's data: large enough for the test that presses Esc that the
// extraction still runs when Esc reaches its dialog, small for the others.
int64 DataSize() {
  const std::string name =
      ::testing::UnitTest::GetInstance()->current_test_info()->name();
  return name.rfind("Esc", 0) == 0 ? int64{256} << 20 : int64{1} << 20;
}

class MygameInstallRealRootTest : public test::MygameRealRootTest {
 protected:
  test::Catalogue MakeCatalogue(const std::string& base_url) override {
    const std::string archive = folder_.Child("astrevon.tar");
    test::SeedFileInfo data;
    std::string error;
    EXPECT_TRUE(test::WriteSampleFile(folder_.Child("world.dat"), DataSize(), 7, &data));
    EXPECT_TRUE(test::WriteTarArchive(
        archive,
        {{"AstrevonOL/data/world.dat", folder_.Child("world.dat"), 0644},
         {demo::kAstrevonPatcher, DEMO_PATCHER, 0755},
         {demo::kAstrevonProgram, DEMO_PATCHER, 0755}},
        &error))
        << error;
    remove(folder_.Child("world.dat").c_str());
    return test::DemoCatalogue(base_url, archive, "");
  }

  void SetUp() override {
    MygameRealRootTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    install_folder_ = folder_.Child("games/Astrevon");
    ASSERT_TRUE(test::WriteFileMakingFolders(install_folder_ + "/.keep", ""));
  }

  // Starts the application object whose installer asks the folder
  // questions of answers_ (the install folder once they run out) and shows
  // the main window's my-games pane.
  MainMygameWidget* Start() {
    app_ = cvgameAppDelegate::instance();
    AppServices services = Services();
    services.choose_install_folder = [this](const QString&, const QString&) {
      ++questions_;
      if (answers_.empty())
        return QString::fromStdString(install_folder_);
      const QString answer = answers_.front();
      answers_.pop_front();
      return answer;
    };
    services.make_tray = [this](QObject* parent) {
      return new test::RecordingTrayPresenter(parent, &tray_lines_);
    };
    app_->setServices(services);
    if (!app_->init() || !app_->getRootInterface() || !app_->getMainWindow())
      return nullptr;
    app_->showMainWidget();
    pane_ = app_->getMainWindow()->findChild<MainMygameWidget*>();
    return pane_;
  }

  // Ends the application object as the program's end does.
  void Stop() {
    app_->cleanup();
    delete app_;
    app_ = nullptr;
    pane_ = nullptr;
  }

  std::string PackageName() const { return test::PackageName(catalogue_.games[0], 0); }
  std::string PackageKey() const { return catalogue_.games[0].packages[0].md5; }
  std::string DownloadedPackage() const {
    return folder_.Child("downloads") + "/" + PackageName();
  }

  // The library's download click; the engine completes the package with
  // |content| (the served package when empty).
  void DownloadAndComplete(const std::string& content = std::string()) {
    const size_t adds = AddsOfThePackage();
    ASSERT_TRUE(app_->DownloadGame(kGame));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return AddsOfThePackage() > adds; }, test::kWaitMs));
    if (!content.empty()) {
      control_->Complete(PackageKey(), content);
      return;
    }
    CompleteWithTheServedPackage();
  }

  // The engine completes the package added last with the served one.
  void CompleteWithTheServedPackage() {
    // The served package in place of the partial file, which the engine's
    // completion renames.
    std::error_code error;
    ASSERT_TRUE(std::filesystem::copy_file(
        folder_.Child("www") + "/files/2801/" + PackageName(),
        DownloadedPackage() + ".ql", std::filesystem::copy_options::overwrite_existing,
        error))
        << error.message();
    control_->Complete(PackageKey(), std::string());
  }

  size_t AddsOfThePackage() {
    size_t adds = 0;
    for (const std::string& call : control_->Calls())
      adds += call.rfind("add " + PackageKey() + " ", 0) == 0;
    return adds;
  }

  // The row of the game, or null.
  CustomListItem* Row() const {
    for (int i = 0; pane_ && i < pane_->rowCount(); ++i) {
      if (pane_->rowAt(i) && pane_->rowAt(i)->gameid() == kGame)
        return pane_->rowAt(i);
    }
    return nullptr;
  }

  // A visible window of class |Window| whose button |name| is enabled, or
  // null.
  template <typename Window>
  static QPushButton* EnabledButton(const char* name) {
    for (QWidget* top : QApplication::topLevelWidgets()) {
      auto* window = qobject_cast<Window*>(top);
      auto* button = window && window->isVisible()
                         ? window->template findChild<QPushButton*>(name)
                         : nullptr;
      if (button && button->isEnabled())
        return button;
    }
    return nullptr;
  }

  // Waits for the installer window's end and confirms it, confirming the
  // extraction dialog's end on the way; the installer's text.
  QString ConfirmUntilTheInstallEnds() {
    QTimer confirm_extraction;
    QObject::connect(&confirm_extraction, &QTimer::timeout, [] {
      if (QPushButton* confirm = EnabledButton<zipCompressWidget>("pushButton_confirm"))
        QTest::mouseClick(confirm, Qt::LeftButton);
    });
    confirm_extraction.start(20);
    QPushButton* finished = nullptr;
    if (!QTest::qWaitFor(
            [&] {
              return (finished = EnabledButton<GameInstallerWidget>(
                          "pushButton_confirm")) != nullptr;
            },
            test::kWaitMs))
      return QString("(the install did not end)");
    const QString text = finished->window()->findChild<QLabel*>("label_content")->text();
    QTest::mouseClick(finished, Qt::LeftButton);
    return text;
  }

  // Presses Esc once in the extraction dialog as soon as it shows (from a
  // timer: the dialog runs its own modal loop).
  void PressEscInTheExtraction(QTimer* timer, bool* pressed) {
    QObject::connect(timer, &QTimer::timeout, [timer, pressed] {
      for (QWidget* top : QApplication::topLevelWidgets()) {
        if (qobject_cast<zipCompressWidget*>(top) && top->isVisible()) {
          QTest::keyClick(top, Qt::Key_Escape);
          *pressed = true;
          timer->stop();
          return;
        }
      }
    });
    timer->start(1);
  }

  // Refreshes until the row shows |control| at |at| with its slides over.
  bool RowSettlesWith(const char* control, QPoint at) {
    return QTest::qWaitFor(
        [&] {
          app_->rooTimerOut();
          CustomListItem* row = Row();
          QWidget* moving = row ? row->findChild<QWidget*>(control) : nullptr;
          return moving && !test::Animating(row) && moving->pos() == at;
        },
        test::kWaitMs);
  }

  // The row offers the install again: its start button beside "安装游戏",
  // and its delete button.
  void ExpectTheInstallOffered() {
    ASSERT_TRUE(RowSettlesWith("btn_start", QPoint(13, 133)));
    CustomListItem* row = Row();
    ASSERT_NE(nullptr, row);
    EXPECT_EQ(QString("安装游戏"), row->findChild<QLabel*>("label_dlspeed")->text());
    EXPECT_EQ(QString("安装游戏"), row->findChild<QLabel*>("label_dlspeed")->toolTip());
    auto* start = row->findChild<QPushButton*>("btn_start");
    EXPECT_TRUE(start->isVisibleTo(row) && start->isEnabled());
    EXPECT_EQ(QString("安装游戏"), start->toolTip());
    EXPECT_TRUE(row->findChild<QPushButton*>("btn_delete_task")->isEnabled());
    EXPECT_EQ(QString("1"), pane_->findChild<QLabel*>("label_gamecount")->text());
  }

  // Pumps the GUI thread until the tray showed the program's balloon
  // |text|.
  bool WaitForBalloon(const QString& text) {
    const std::string line =
        "balloon " + QString("Corvina下载器|%1|0|").arg(text).toStdString();
    return QTest::qWaitFor([&] { return tray_lines_.CountPrefix(line) > 0; },
                           test::kWaitMs);
  }

  // Answers the question about a damaged package with |button|
  // ("pushButton_yes" or "pushButton_no") once it shows; the question.
  QString AnswerTheDamagedPackageQuestion(const char* button) {
    QString question;
    // From a timer: the question runs its own modal loop.
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
      QWidget* box = QApplication::activeModalWidget();
      if (!question.isEmpty() || !box || !box->findChild<QPushButton*>("pushButton_yes"))
        return;
      question = box->findChild<QLabel*>("label_content")->text();
      QTest::mouseClick(box->findChild<QPushButton*>(button), Qt::LeftButton);
    });
    answer.start(5);
    QTest::qWaitFor([&] { return !question.isEmpty(); }, test::kWaitMs);
    return question;
  }

  test::RecordedLines tray_lines_;
  std::string install_folder_;
  std::deque<QString> answers_;
  int questions_ = 0;
  MainMygameWidget* pane_ = nullptr;
};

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
  struct stat st;
  EXPECT_NE(0, stat(DownloadedPackage().c_str(), &st));
  p2sp::did id = p2sp::k_no_did;
  EXPECT_FALSE(app_->getRootInterface()->get_did(kGame, false, &id));
}

// Completed downloads are not in the saved list: after a restart the
// download click finds the package kept in the download folder (the engine
// takes it whole) and installs it.
TEST_F(MygameInstallRealRootTest, AfterARestartTheDownloadClickInstallsTheKeptPackage) {
  answers_ = {QString()};
  ASSERT_NE(nullptr, Start());
  ASSERT_NO_FATAL_FAILURE(DownloadAndComplete());
  EXPECT_NE(QString("游戏安装成功！"), ConfirmUntilTheInstallEnds());
  Stop();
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

// After a restart the download click finds the kept package whole; the
// install is cancelled: the row offers the install again beside the
// package's whole size, as after a download in the same run.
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
  EXPECT_EQ(QString("正在安装..."), Row()->findChild<QLabel*>("label_waiting")->text());
  EXPECT_EQ(QString("游戏安装成功！"), ConfirmUntilTheInstallEnds());
  EXPECT_TRUE(RowSettlesWith("btn_play_game", QPoint(124, 116)));
  EXPECT_EQ(2, questions_);
  for (QWidget* top : QApplication::topLevelWidgets())
    EXPECT_FALSE(qobject_cast<GameInstallerWidget*>(top) && top->isVisible());
}

// A damaged package that was kept across a restart fails the same way on
// the library's download click: the failure offers to delete it and
// download again, which the yes does.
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
  EXPECT_EQ(
      QString("游戏安装失败！\n下载的安装包已不在下载目录中，正在重新下载，下载完成后"
              "会自动安装。"),
      ConfirmUntilTheInstallEnds());
  EXPECT_TRUE(control_->WaitForCall("delete " + PackageKey()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return AddsOfThePackage() == 2; }, test::kWaitMs));
  ASSERT_NO_FATAL_FAILURE(CompleteWithTheServedPackage());
  EXPECT_EQ(QString("游戏安装成功！"), ConfirmUntilTheInstallEnds());
  EXPECT_EQ(2, questions_);
  EXPECT_TRUE(app_->getRootInterface()->game_playable(kGame));
}

}  // namespace
