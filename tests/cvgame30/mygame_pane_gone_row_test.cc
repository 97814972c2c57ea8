// The my-games pane when a row goes while the pointer rests on it (its game's
// folder moved away, its download deleted): a notice that names the game
// keeps its place, so that no other game's button comes under the pointer,
// until the pointer is off the list; a row that goes elsewhere leaves no
// notice.
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QCursor>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "cvgame30/app_delegate.h"
#include "cvgame30/mygame_pane.h"
#include "cvgame30/mygame_row.h"
#include "cvgame30/program_folder.h"
#include "cvgame30/settings_file.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/app_with_fakes.h"
#include "tests/desktop_support/fake_root.h"
#include "tests/desktop_support/qt_wait.h"

namespace {

using Ids = std::vector<p2sp::gid>;

class MygamePaneGoneRowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fakes_.ok());
    ASSERT_TRUE(fakes_.Init());
    root_ = fakes_.roots().root();
    ASSERT_NE(nullptr, root_);
    const struct {
      p2sp::gid id;
      const char16_t* name;
    } kGames[] = {{2, u"二号游戏"}, {5, u"五号游戏"}, {9, u"九号游戏"}};
    for (const auto& g : kGames)
      SetInstalled(g.id, g.name, true);
    ASSERT_TRUE(
        SettingsFile(SettingsFilePath()).WriteText(SettingsKey::kGamesMyGame, ""));
    pane_ = std::make_unique<MainMygameWidget>(nullptr);
    list_ = pane_->findChild<QListWidget*>("listWidget");
    pane_->move(100, 100);
    pane_->show();
    pane_->InitData();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(pane_.get()));
    // The rows in their play layout, their slides over.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          for (int index = 0; index < pane_->rowCount(); ++index) {
            CustomListItem* row = pane_->rowAt(index);
            row->updateP2SPInfo();
            if (test::Animating(row) ||
                row->findChild<QWidget*>("btn_play_game")->pos() != QPoint(124, 116))
              return false;
          }
          return true;
        },
        test::kWaitMs));
  }

  void TearDown() override { QCursor::setPos(0, 0); }

  // Game |id| named |name|, installed or, its folder gone, not.
  void SetInstalled(p2sp::gid id, const char16_t* name, bool installed) {
    p2sp::game game;
    game.gid_ = id;
    game.local_state_ = installed ? p2sp::local_playable : p2sp::local_not_installed;
    game.name_ = name;
    root_->SetGame(game);
  }

  Ids Rows() {
    Ids ids;
    for (int index = 0; index < pane_->rowCount(); ++index)
      ids.push_back(pane_->rowAt(index) ? pane_->rowAt(index)->gameid() : -100);
    return ids;
  }
  // The centre of |name| of the row at |index|, on the screen.
  QPoint Centre(int index, const char* name) {
    QWidget* control = pane_->rowAt(index)->findChild<QWidget*>(name);
    return control->mapToGlobal(control->rect().center());
  }
  QString Count() { return pane_->findChild<QLabel*>("label_gamecount")->text(); }

  test::AppWithFakes fakes_;
  test::FakeRoot* root_ = nullptr;
  std::unique_ptr<MainMygameWidget> pane_;
  QListWidget* list_ = nullptr;
};

TEST_F(MygamePaneGoneRowTest, ARowGoneUnderThePointerLeavesANoticeUntilThePointerLeaves) {
  ASSERT_EQ(Ids({9, 5, 2}), Rows());
  QSignalSpy updates(pane_.get(), &MainMygameWidget::MygameListDataUpdate);
  // The pointer rests on the top row's play button; the game's folder goes.
  const QPoint pointer = Centre(0, "btn_play_game");
  QCursor::setPos(pointer);
  QPointer<CustomListItem> gone = pane_->rowAt(0);
  SetInstalled(9, u"九号游戏", false);
  gone->updateP2SPInfo();

  // A notice in its place names the game; the next game's row stays below.
  EXPECT_EQ(Ids({-100, 5, 2}), Rows());
  auto* notice = list_->itemWidget(list_->item(0));
  ASSERT_NE(nullptr, qobject_cast<QLabel*>(notice));
  EXPECT_TRUE(static_cast<QLabel*>(notice)->text().contains("《九号游戏》"));
  EXPECT_EQ(Qt::PlainText, static_cast<QLabel*>(notice)->textFormat());
  EXPECT_FALSE(list_->item(0)->flags() & Qt::ItemIsSelectable);
  EXPECT_EQ("2", Count());
  EXPECT_EQ(1, updates.count());
  QCoreApplication::processEvents();
  QWidget* under = QApplication::widgetAt(pointer);
  EXPECT_TRUE(under == notice || (under && notice->isAncestorOf(under)))
      << (under ? under->objectName().toStdString() : "nothing");
  EXPECT_EQ(nullptr, qobject_cast<QPushButton*>(under));
  // Its refreshes and its looks while the pointer stays change nothing.
  pane_->RefreshGameList();
  EXPECT_EQ(Ids({-100, 5, 2}), Rows());
  QTimer* check = nullptr;
  for (QTimer* timer : pane_->findChildren<QTimer*>()) {
    if (timer->interval() == MainMygameWidget::kGoneNoticeCheckMs && timer->isActive())
      check = timer;
  }
  ASSERT_NE(nullptr, check);
  QSignalSpy looks(check, &QTimer::timeout);
  EXPECT_TRUE(QTest::qWaitFor([&] { return looks.count() >= 2; }, test::kWaitMs));
  EXPECT_EQ(Ids({-100, 5, 2}), Rows());

  // Off the list: the notice goes, the rows close up.
  QCursor::setPos(pane_->mapToGlobal(QPoint(5, 5)));
  EXPECT_TRUE(QTest::qWaitFor([&] { return Rows() == Ids({5, 2}); }, test::kWaitMs));
  EXPECT_EQ("2", Count());
  EXPECT_EQ(2, updates.count());
}

// Away from the pointer a row goes at once, as ever; the last row gone under
// the pointer leaves the notice alone in the list until the pointer leaves.
TEST_F(MygamePaneGoneRowTest, ARowGoneAwayFromThePointerLeavesNoNotice) {
  QCursor::setPos(pane_->mapToGlobal(QPoint(5, 5)));
  root_->RemoveGame(5);
  pane_->RefreshGameList();
  EXPECT_EQ(Ids({9, 2}), Rows());
  EXPECT_EQ("2", Count());

  root_->RemoveGame(2);
  pane_->RefreshGameList();
  QCursor::setPos(Centre(0, "btn_play_game"));
  root_->RemoveGame(9);
  pane_->RefreshGameList();
  EXPECT_EQ(Ids({-100}), Rows());
  EXPECT_EQ("0", Count());
  EXPECT_FALSE(list_->isHidden());
  QCursor::setPos(pane_->mapToGlobal(QPoint(5, 5)));
  EXPECT_TRUE(QTest::qWaitFor([&] { return Rows().empty(); }, test::kWaitMs));
  EXPECT_TRUE(list_->isHidden());
  EXPECT_FALSE(pane_->findChild<QPushButton*>("pushButton_gotoLibrary")->isHidden());
}

}  // namespace
