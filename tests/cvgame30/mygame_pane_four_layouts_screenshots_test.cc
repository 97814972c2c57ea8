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
#include "tests/desktop_support/shown_records.h"

namespace {

constexpr int kRows = 4;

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
  root->SetGame(test::ShownGame(3, p2sp::local_not_installed, "星海远征"));
  root->SetDownload(test::ShownDownload(1, 3, p2sp::download_waiting));
  root->SetGame(test::ShownGame(4, p2sp::local_not_installed, "龙城传说"));
  root->SetDownload(test::ShownDownload(2, 4, p2sp::download_downloading));
  root->SetGame(test::ShownGame(1001, p2sp::local_need_upgrade, "剑影江湖"));
  p2sp::game trial = test::ShownGame(1002, p2sp::local_playable, "幻境体验版");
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
