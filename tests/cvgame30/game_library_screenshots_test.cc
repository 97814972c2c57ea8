// Screenshots of the library grid on a real X server (the CTest entry
// GameLibraryScreenshotTest.UnderXvfb), inside the application object with
// the scripted root: the first page with a hovered tile and the hot, new and
// trial labels, and the tiles of one class after the bar's mask slid to it.
// On the offscreen platform the tests are skipped.
#include <QLabel>
#include <QPixmap>
#include <QTest>

#include "cvgame30/app_delegate.h"
#include "cvgame30/form_style.h"
#include "cvgame30/game_library.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/app_with_fakes.h"
#include "tests/desktop_support/screenshot.h"

namespace {

class GameLibraryScreenshotTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::CanTakeScreenshots())
      GTEST_SKIP() << "no real screen";
    ASSERT_TRUE(fakes_.ok());
    ASSERT_TRUE(fakes_.Init());
    test::FakeRoot* root = fakes_.roots().root();
    root->SetClasses({{0, u"角色扮演"}, {1, u"休闲"}, {2, u"动作"}, {3, u"射击"}});
    const struct {
      p2sp::gid id;
      const char* name;
      int class_id;
      int local_state;
    } kGames[] = {
        {16, "天穹之城", 0, p2sp::local_not_installed},
        {2801, "海岛奇缘", 1, p2sp::local_playable},
        {4, "龙之谷", 0, p2sp::local_not_installed},
        {11, "星际远征体验版", 3, p2sp::local_not_installed},
        {33, "剑影", 2, p2sp::local_not_installed},
        {3, "幻想三国", 0, p2sp::local_playable},
        {26, "赛车狂人", 1, p2sp::local_not_installed},
        {8, "魔域", 0, p2sp::local_not_installed},
        {5, "萌宠乐园", 1, p2sp::local_not_installed},
        {1, "武林外传", 2, p2sp::local_not_installed},
        {68, "空战英雄", 3, p2sp::local_not_installed},
        {900, "休闲体验", 1, p2sp::local_not_installed},
    };
    for (const auto& entry : kGames) {
      p2sp::game game;
      game.gid_ = entry.id;
      game.name_ = QString::fromUtf8(entry.name).toStdU16String();
      game.class_ = entry.class_id;
      game.local_state_ = entry.local_state;
      root->SetGame(game);
    }
    // The all-games pane's area over the main window's background.
    window_.setFixedSize(1000, 542);
    background_ = new QLabel(&window_);
    background_->setGeometry(0, 0, 1000, 542);
    background_->setPixmap(QPixmap(ImagePath("cvgame_allgame_bkg.png")));
    view_ = new GameLibraryWidget(&window_);
    view_->setGeometry(0, 0, 1000, 542);
    emit fakes_.app()->RootInterfaceValuabled();
    window_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
    fakes_.app()->rooTimerOut();
    ASSERT_TRUE(QTest::qWaitFor([this] { return !view_->isTurningPage(); }, 2000));
    ASSERT_TRUE(
        QTest::qWaitFor([this] { return !view_->navigator()->isMoving(); }, 2000));
  }

  GameLibraryItem* Tile(p2sp::gid id) const {
    for (GameLibraryItem* tile : view_->tiles()) {
      if (tile->gameId() == id)
        return tile;
    }
    return nullptr;
  }

  test::AppWithFakes fakes_;
  QWidget window_;
  QLabel* background_ = nullptr;
  GameLibraryWidget* view_ = nullptr;
};

TEST_F(GameLibraryScreenshotTest, PageWithAHoveredTileAndLabels) {
  GameLibraryItem* hovered = Tile(4);
  ASSERT_NE(nullptr, hovered);
  QTest::mouseMove(view_->viewport(),
                   view_->mapFromScene(hovered->pos() + QPointF(109, 90)));
  EXPECT_TRUE(QTest::qWaitFor(
      [hovered] { return hovered->detailsButton()->geometry().top() == 156; }, 2000));
  const std::string path = test::SaveScreenshot(&window_, "library_page_hovered");
  EXPECT_FALSE(path.empty());
}

TEST_F(GameLibraryScreenshotTest, CategoryFilter) {
  QTest::mouseMove(view_->viewport(), QPoint(990, 530));
  view_->navigator()->chooseFilter(2);
  ASSERT_TRUE(QTest::qWaitFor([this] { return !view_->navigator()->isMoving(); }, 2000));
  ASSERT_TRUE(QTest::qWaitFor([this] { return !view_->isTurningPage(); }, 2000));
  ASSERT_EQ(1, view_->category());
  ASSERT_EQ(4, view_->tiles().size());
  const std::string path = test::SaveScreenshot(&window_, "library_category_filter");
  EXPECT_FALSE(path.empty());
}

// A page turned and back: the band behind the bar and the bar stay where
// they were on screen.
TEST_F(GameLibraryScreenshotTest, SecondPage) {
  QTest::mouseMove(view_->viewport(), QPoint(990, 530));
  view_->ShowNextPage();
  ASSERT_EQ(1, view_->page());
  ASSERT_TRUE(QTest::qWaitFor([this] { return !view_->isTurningPage(); }, 2000));
  const std::string path = test::SaveScreenshot(&window_, "library_second_page");
  EXPECT_FALSE(path.empty());
}

}  // namespace
