// Screenshots of my-games rows on a real X server (the CTest entry
// MygameRowScreenshotTest.UnderXvfb): four rows in a plain widget, one in
// each layout (waiting, downloading, needing an update, playable), inside
// the application object with the scripted root. On the offscreen platform
// the test is skipped.
#include <memory>

#include <QAbstractAnimation>
#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QTest>

#include "cvgame30/mygame_row.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/app_with_fakes.h"
#include "tests/desktop_support/screenshot.h"
#include "tests/desktop_support/shown_records.h"

namespace {

constexpr int kRowHeight = 160;
constexpr int kMargin = 10;

TEST(MygameRowScreenshotTest, FourLayouts) {
  if (!test::CanTakeScreenshots())
    GTEST_SKIP() << "no real screen";
  test::AppWithFakes fakes;
  ASSERT_TRUE(fakes.ok());
  ASSERT_TRUE(fakes.Init());
  test::FakeRoot* root = fakes.roots().root();
  root->SetGame(test::ShownGame(3, p2sp::local_not_installed, "星海远征"));
  root->SetDownload(test::ShownDownload(1, 3, p2sp::download_waiting));
  root->SetGame(test::ShownGame(1000, p2sp::local_need_upgrade, "龙城传说"));
  root->SetDownload(test::ShownDownload(2, 1000, p2sp::download_downloading));
  root->SetGame(test::ShownGame(1001, p2sp::local_need_upgrade, "剑影江湖"));
  p2sp::game trial = test::ShownGame(1002, p2sp::local_playable, "幻境体验版");
  trial.server_ver_ = trial.local_ver_;
  root->SetGame(trial);

  QWidget host;
  host.setObjectName("host");
  host.setFixedSize(224 + 2 * kMargin, 4 * kRowHeight + 2 * kMargin);
  QPalette palette = host.palette();
  palette.setColor(QPalette::Window, QColor(0x1c, 0x3a, 0x5c));
  host.setPalette(palette);
  host.setAutoFillBackground(true);
  QListWidget list;
  std::vector<CustomListItem*> rows;
  int top = kMargin;
  for (p2sp::gid id : {3, 1000, 1001, 1002}) {
    auto* row = new CustomListItem(id, &host, new QListWidgetItem(&list));
    row->move(kMargin, top);
    top += kRowHeight;
    rows.push_back(row);
  }
  QCoreApplication::processEvents();
  for (CustomListItem* row : rows)
    row->updateP2SPInfo();
  EXPECT_TRUE(QTest::qWaitFor([&] {
    for (QAbstractAnimation* animation : host.findChildren<QAbstractAnimation*>()) {
      if (animation->state() != QAbstractAnimation::Stopped)
        return false;
    }
    return true;
  }));
  const std::string path = test::SaveScreenshot(&host, "mygame_rows");
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(host.size(), QImage(QString::fromStdString(path)).size());
}

}  // namespace
