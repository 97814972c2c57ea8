// A screenshot of the my-games pane on a real X server (the CTest entry
// MygamePaneFourLayoutsScreenshotTest.UnderXvfb) made tall enough for four
// rows, one in each layout: waiting, updating, update and play. The
// application object runs with the scripted root. On the offscreen platform
// the test is skipped.
#include <string>

#include <QAbstractAnimation>
#include <QCoreApplication>
#include <QImage>
#include <QListWidget>
#include <QTest>

#include "cvgame30/mygame_pane.h"
#include "cvgame30/mygame_row.h"
#include "cvgame30/program_folder.h"
#include "cvgame30/settings_file.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/app_with_fakes.h"
#include "tests/desktop_support/screenshot.h"

namespace {

constexpr int kRows = 4;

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

bool Sliding(const QWidget* pane) {
  for (const QAbstractAnimation* slide : pane->findChildren<QAbstractAnimation*>()) {
    if (slide->state() != QAbstractAnimation::Stopped)
      return true;
  }
  return false;
}

TEST(MygamePaneFourLayoutsScreenshotTest, OneRowInEachLayout) {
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
  ASSERT_TRUE(SettingsFile(SettingsFilePath())
                  .WriteText(SettingsKey::kGamesMyGame, "3,4,1001,1002"));

  MainMygameWidget pane(nullptr);
  pane.InitData();
  ASSERT_EQ(kRows, pane.rowCount());
  // The list (230 x 480 in the form) grows by the rows it could not show.
  auto* list = pane.findChild<QListWidget*>();
  ASSERT_NE(nullptr, list);
  const int extra =
      kRows * MainMygameWidget::kRowHeight + 2 * list->frameWidth() - list->height();
  list->setFixedHeight(list->height() + extra);
  pane.setFixedHeight(pane.height() + extra);

  QCoreApplication::processEvents();
  for (int index = 0; index < pane.rowCount(); ++index)
    pane.rowAt(index)->updateP2SPInfo();
  QCoreApplication::processEvents();  // The machines take their transitions.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !Sliding(&pane); }));
  for (int index = 0; index < pane.rowCount(); ++index) {
    SCOPED_TRACE(index);
    const QRect shown = list->visualItemRect(pane.rowAt(index)->listItem());
    EXPECT_TRUE(list->viewport()->rect().contains(shown));
  }
  const std::string path = test::SaveScreenshot(&pane, "mygame_pane_four_layouts");
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(pane.size(), QImage(QString::fromStdString(path)).size());
}

}  // namespace
