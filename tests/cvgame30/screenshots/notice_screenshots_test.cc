// Screenshots, on a real X server (the CTest entry
// NoticeScreenshotTest.UnderXvfb), of what the program tells while it waits
// or when something is gone: the start dialog's line of what it waits for,
// the notice of a link or folder without an opener, and the my-games rows of
// a download whose writes wait on its folder and of a game gone under the
// pointer. On the offscreen platform they are skipped.
#include <memory>
#include <string>

#include <QApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QLabel>
#include <QListWidget>
#include <QTest>
#include <QUrl>

#include "cvgame30/app_delegate.h"
#include "cvgame30/initialize_dialog.h"
#include "cvgame30/mygame_pane.h"
#include "cvgame30/mygame_row.h"
#include "cvgame30/program_folder.h"
#include "cvgame30/program_starter.h"
#include "cvgame30/settings_file.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/app_with_fakes.h"
#include "tests/desktop_support/fake_root.h"
#include "tests/desktop_support/modal_driver.h"
#include "tests/desktop_support/qt_wait.h"
#include "tests/desktop_support/screenshot.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"

namespace {

class NoticeScreenshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::CanTakeScreenshots())
      GTEST_SKIP() << "no real screen";
    ASSERT_TRUE(fakes_.ok());
    ASSERT_TRUE(fakes_.Init());
  }
  void TearDown() override { QCursor::setPos(0, 0); }

  // Saves |window| as |name|; a failed shot fails the test.
  void Shoot(QWidget* window, const char* name) {
    EXPECT_FALSE(test::SaveScreenshot(window, name).empty()) << name;
  }

  test::AppWithFakes fakes_;
  test::ModalDeadline deadline_{30};
};

TEST_F(NoticeScreenshotTest, TheStartDialogSaysWhatItWaitsFor) {
  p2sp::set_config_value(p2sp::k_config_p2sp_xml_url,
                         "http://127.0.0.1:43125/p2sp_n/p2sp.xml");
  cvGameInitializeDialog dialog(nullptr, Qt::WindowFlags());
  EXPECT_EQ(QString("正在连接游戏服务器 127.0.0.1:43125，等待它的回应（0 秒）"),
            dialog.findChild<QLabel*>("label_waiting")->text());
  Shoot(&dialog, "start_dialog_waiting_for_the_server");
  dialog.setProgress(p2sp::p2sp_err_ok, 4, 12);
  Shoot(&dialog, "start_dialog_waiting_for_the_indexes");
}

TEST_F(NoticeScreenshotTest, ALinkWithoutAnOpenerIsTold) {
  InstallDesktopUrlHandlers("/usr/local/bin/no-such-xdg-open");
  for (const auto& shot :
       {std::make_pair(QUrl("http://127.0.0.1:8080/pay/index.html?id=1"),
                       "opener_missing_web_box"),
        std::make_pair(QUrl::fromLocalFile("/home/player/游戏/Astrevon"),
                       "opener_missing_folder_box")}) {
    test::ModalDriver driver;
    driver.RunWhenModal([&](QWidget* box) {
      Shoot(box, shot.second);
      test::PressKey(box, Qt::Key_Return);
    });
    QDesktopServices::openUrl(shot.first);
    EXPECT_TRUE(QTest::qWaitFor([&] { return driver.pending() == 0; }, test::kWaitMs));
  }
  for (const char* scheme : {"http", "https", "file"})
    QDesktopServices::unsetUrlHandler(scheme);
}

TEST_F(NoticeScreenshotTest, TheRowsOfAWaitingFolderAndOfAGameGone) {
  test::FakeRoot* root = fakes_.roots().root();
  const struct {
    p2sp::gid id;
    const char16_t* name;
    int state;
  } kGames[] = {{2, u"星海远征", p2sp::local_playable},
                {5, u"龙城传说", p2sp::local_not_installed},
                {9, u"九州天空城", p2sp::local_playable}};
  for (const auto& g : kGames) {
    p2sp::game game;
    game.gid_ = g.id;
    game.local_state_ = g.state;
    game.name_ = g.name;
    root->SetGame(game);
  }
  // Game 5's download: every byte arrived, the writes wait on its folder.
  p2sp::download download;
  download.did_ = 1;
  download.gid_ = 5;
  download.status_ = p2sp::download_downloading;
  download.size_ = 5000000;
  download.progress_.verified_ = 3400000;
  download.progress_.http_verified_ = 3400000;
  download.progress_.http_received_ = 5000000;
  root->SetDownload(download);
  ASSERT_TRUE(
      SettingsFile(SettingsFilePath()).WriteText(SettingsKey::kGamesMyGame, "9,5,2"));
  MainMygameWidget pane(nullptr);
  pane.show();
  pane.InitData();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&pane));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        for (int index = 0; index < pane.rowCount(); ++index) {
          pane.rowAt(index)->updateP2SPInfo();
          if (test::Animating(pane.rowAt(index)))
            return false;
        }
        return pane.rowAt(0)->findChild<QWidget*>("btn_play_game")->pos() ==
               QPoint(124, 116);
      },
      test::kWaitMs));
  EXPECT_EQ(QString("下载目录响应缓慢或无响应…"),
            pane.rowAt(1)->findChild<QLabel*>("label_dlspeed")->text());
  Shoot(&pane, "mygame_row_writes_wait_on_the_folder");

  // Game 9's folder goes while the pointer rests on its 开始游戏.
  QWidget* play = pane.rowAt(0)->findChild<QWidget*>("btn_play_game");
  QCursor::setPos(play->mapToGlobal(play->rect().center()));
  p2sp::game gone;
  gone.gid_ = 9;
  gone.local_state_ = p2sp::local_not_installed;
  gone.name_ = u"九州天空城";
  root->SetGame(gone);
  pane.rowAt(0)->updateP2SPInfo();
  ASSERT_EQ(nullptr, pane.rowAt(0));
  Shoot(&pane, "mygame_row_gone_under_the_pointer");
}

}  // namespace
