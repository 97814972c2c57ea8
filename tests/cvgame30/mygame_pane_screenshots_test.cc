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
#include "tests/desktop_support/shown_records.h"

namespace {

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
  root->SetGame(test::ShownGame(3, p2sp::local_not_installed, "星海远征"));
  root->SetDownload(test::ShownDownload(1, 3, p2sp::download_waiting));
  root->SetGame(test::ShownGame(4, p2sp::local_not_installed, "龙城传说"));
  root->SetDownload(test::ShownDownload(2, 4, p2sp::download_downloading));
  root->SetGame(test::ShownGame(1001, p2sp::local_need_upgrade, "剑影江湖"));
  p2sp::game trial = test::ShownGame(1002, p2sp::local_playable, "幻境体验版");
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
