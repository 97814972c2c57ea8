// Screenshots of the my-games pane on a real X server (the CTest entry
// MygamePaneScreenshotTest.UnderXvfb): the list with rows in each layout and
// the empty notice, inside the application object with the scripted root.
// On the offscreen platform the tests are skipped.
#include <string>

#include <QAbstractAnimation>
#include <QCoreApplication>
#include <QImage>
#include <QTest>

#include "cvgame30/mygame_pane.h"
#include "cvgame30/mygame_row.h"
#include "cvgame30/program_folder.h"
#include "cvgame30/settings_file.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/app_with_fakes.h"
#include "tests/desktop_support/screenshot.h"

namespace {

p2sp::game Game(p2sp::gid id, int local_state, const char* name) {
  p2sp::game game;
  game.gid_ = id;
  game.local_state_ = local_state;
  game.name_ = QString::fromUtf8(name).toStdU16String();
  game.local_ver_ = p2sp::version(1, 0, 2, 15);
  game.server_ver_ = p2sp::version(1, 0, 3, 2);
  return game;
}

p2sp::download Download(p2sp::did id, p2sp::gid game_id, int status) {
  p2sp::download download;
  download.did_ = id;
  download.gid_ = game_id;
  download.status_ = status;
  download.size_ = 734003200;
  download.progress_.verified_ = 301989888;
  download.speed_.download_speed_ = 1887437;
  return download;
}

void Shoot(MainMygameWidget* pane, const char* name) {
  QCoreApplication::processEvents();
  for (int index = 0; index < pane->rowCount(); ++index)
    pane->rowAt(index)->updateP2SPInfo();
  EXPECT_TRUE(QTest::qWaitFor([&] {
    for (QAbstractAnimation* animation : pane->findChildren<QAbstractAnimation*>()) {
      if (animation->state() != QAbstractAnimation::Stopped)
        return false;
    }
    return true;
  }));
  const std::string path = test::SaveScreenshot(pane, name);
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(pane->size(), QImage(QString::fromStdString(path)).size());
}

TEST(MygamePaneScreenshotTest, Rows) {
  if (!test::CanTakeScreenshots())
    GTEST_SKIP() << "no real screen";
  test::AppWithFakes fakes;
  ASSERT_TRUE(fakes.ok());
  ASSERT_TRUE(fakes.Init());
  test::FakeRoot* root = fakes.roots().root();
  root->SetGame(Game(3, p2sp::local_not_installed, "星海远征"));
  root->SetDownload(Download(1, 3, p2sp::download_waiting));
  root->SetGame(Game(4, p2sp::local_not_installed, "龙城传说"));
  root->SetDownload(Download(2, 4, p2sp::download_downloading));
  root->SetGame(Game(1001, p2sp::local_need_upgrade, "剑影江湖"));
  p2sp::game trial = Game(1002, p2sp::local_playable, "幻境体验版");
  trial.server_ver_ = trial.local_ver_;
  root->SetGame(trial);

  // The three rows in view: playable (selected), downloading, waiting.
  ASSERT_TRUE(SettingsFile(SettingsFilePath())
                  .WriteText(SettingsKey::kGamesMyGame, "1002,4,3,1001"));
  MainMygameWidget pane(nullptr);
  pane.InitData();
  ASSERT_EQ(4, pane.rowCount());
  Shoot(&pane, "mygame_pane_rows");
}

TEST(MygamePaneScreenshotTest, EmptyNotice) {
  if (!test::CanTakeScreenshots())
    GTEST_SKIP() << "no real screen";
  test::AppWithFakes fakes;
  ASSERT_TRUE(fakes.ok());
  ASSERT_TRUE(fakes.Init());
  MainMygameWidget pane(nullptr);
  pane.InitData();
  ASSERT_EQ(0, pane.rowCount());
  Shoot(&pane, "mygame_pane_empty");
}

}  // namespace
