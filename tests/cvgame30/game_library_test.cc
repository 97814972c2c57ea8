// The library grid: the order, labels and places of its tiles, paging by
// the scene rectangle, the category bar and its mask, the tile buttons, and
// hostile catalogue records, with the application object over the scripted
// root (its signals; the tiles' actions are recorded by the test's host).
// Geometry is driven through the slots; real time passes only to show that
// an animation ends at its target.
#include "cvgame30/game_library.h"
#include "cvgame30/game_picture.h"

#include <limits.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGraphicsSceneHoverEvent>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QSignalSpy>
#include <QStyleOptionGraphicsItem>
#include <QTest>
#include <QWheelEvent>

#include "cvgame30/app_delegate.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/app_with_fakes.h"
#include "tests/desktop_support/recording_card_host.h"

namespace {

// The view's scene corner for 1000 x 542, and the grid of one page.
const QPointF kCorner(-500, -271);
// Offsets from the view's top left corner: four columns 210 apart from x = 80, two rows 220 apart
// from y = 49. Tile k uses slot k % 8, so tile 9 takes slot 1, at (290, 49), of page 1.
const QPointF kGrid[8] = {{80, 49},  {290, 49},  {500, 49},  {710, 49},
                          {80, 269}, {290, 269}, {500, 269}, {710, 269}};

// The order is part of the expectation: the tests read it as the order of tiles on screen. It is a
// separate copy of the list under test, and the two are compared in LibraryGameOrderTest, so a
// change to the list must be made here as well.
std::vector<p2sp::gid> PreferredIds() {
  return {16, 2801, 4, 11, 33, 3, 26, 8, 5, 1, 68, 6, 12, 2, 9, 21, 7, 1601, 10};
}

// --- What is computed without a widget ---

TEST(LibraryGameOrderTest, PreferredIdsFirstThenTheRestInTheirOrder) {
  const struct {
    const char* name;
    // Ids as the catalogue gives them; duplicates are allowed. {99, 16, 99, 16} gives {16, 99}: 16
    // is preferred and moves to the front, 99 keeps its first place, and the repeats are dropped.
    std::vector<p2sp::gid> available;
    std::vector<p2sp::gid> order;
  } kCases[] = {
      {"nothing", {}, {}},
      {"only others", {900, 40, 41}, {900, 40, 41}},
      {"preferred ones move up", {1, 3, 16, 99}, {16, 3, 1, 99}},
      {"missing preferred ones are dropped", {10, 2801}, {2801, 10}},
      {"each id once", {99, 16, 99, 16}, {16, 99}},
      {"negative and huge ids", {INT_MIN, -1, 4, INT_MAX}, {4, INT_MIN, -1, INT_MAX}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The preferred list is an argument, so an id is looked up in it by value only. Negative and
    // extreme ids are ordinary entries: INT_MIN stays ahead of -1 because it came first, not
    // because it is smaller.
    EXPECT_EQ(c.order, LibraryGameOrder(LibraryPreferredOrder(), c.available));
  }
  EXPECT_EQ(PreferredIds(), LibraryPreferredOrder());
}

// The id decides before the name. 68 stays new and 16 stays hot although their names contain the
// trial word; 5 has no label of its own, so the name is searched, and the word counts anywhere in
// it. A space between its two characters breaks the match.
TEST(LibraryLabelForTest, NewHotAndTrialGames) {
  const struct {
    p2sp::gid id;
    const char* name;
    LibraryLabel label;
  } kCases[] = {
      {33, "", LibraryLabel::kNew},
      {68, "体验服", LibraryLabel::kNew},
      {4, "", LibraryLabel::kHot},
      {3, "", LibraryLabel::kHot},
      {2801, "", LibraryLabel::kHot},
      {16, "体验", LibraryLabel::kHot},
      {5, "体验", LibraryLabel::kTrial},
      {5, "某游戏体验版", LibraryLabel::kTrial},
      {5, "\n\t体验\x01", LibraryLabel::kTrial},
      {5, "体 验", LibraryLabel::kNone},
      {5, "", LibraryLabel::kNone},
      {-1, "未知游戏", LibraryLabel::kNone},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.id) + " " + c.name);
    EXPECT_EQ(c.label, LibraryLabelFor(c.id, QString(c.name)));
  }
}

TEST(LibraryTileOffsetTest, SlotsOfAPageAndPagesSideBySide) {
  for (int k = 0; k < 8; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(kGrid[k], LibraryTileOffset(k, 1000));
    // Slot k + 16 is the same slot two pages on, so only x changes, by 2 * 1000.
    EXPECT_EQ(kGrid[k] + QPointF(2000, 0), LibraryTileOffset(k + 16, 1000));
  }
  // The page step follows the view's width, but the grid inside a page does not stretch: tile 8
  // opens page 1 at 1200 + 80 = 1280.
  EXPECT_EQ(QPointF(80 + 1200, 49), LibraryTileOffset(8, 1200));
}

TEST(LibraryCategoryPictureTest, ClassesZeroToThreeHaveTheirOwn) {
  // The picture for the category -1, which is the bar's first entry, and also the fallback for a
  // class without a picture of its own.
  const QString all = ":/img/Resources/img/gamelib_navigator_cateall.png";
  EXPECT_EQ(all, LibraryCategoryPicture(-1));
  EXPECT_EQ(":/img/Resources/img/gamelib_navigator_cate0.png", LibraryCategoryPicture(0));
  EXPECT_EQ(":/img/Resources/img/gamelib_navigator_cate3.png", LibraryCategoryPicture(3));
  for (int id : {4, -2, INT_MIN, INT_MAX})
    EXPECT_EQ(all, LibraryCategoryPicture(id)) << id;
}

// --- The view over the scripted root ---

class GameLibraryTest : public testing::Test {
 protected:
  // The view is built while the root has no games. A test adds its records afterwards and then
  // calls Announce() or InitData() to make tiles of them.
  void SetUp() override {
    ASSERT_TRUE(fakes_.ok());
    ASSERT_TRUE(fakes_.Init());
    root_ = fakes_.roots().root();
    ASSERT_NE(nullptr, root_);
    host_ = std::make_unique<test::RecordingCardHost>(root_, fakes_.app());
    view_ = std::make_unique<GameLibraryWidget>(nullptr, host_.get());
    view_->resize(1000, 542);
    view_->show();
    // The expected places are computed for this size: half of 1000 x 542 gives kCorner. A window
    // of another size would make each of them wrong, so the test stops here instead.
    ASSERT_EQ(QSize(1000, 542), view_->size());
  }

  // Changes the scripted root only. Tiles do not follow until the catalogue is read again, so
  // several games can be added before one InitData().
  void AddGame(p2sp::gid id,
               const char* name = "游戏",
               int class_id = 0,
               bool hidden = false,
               int local_state = p2sp::local_not_installed) {
    p2sp::game game;
    game.gid_ = id;
    game.name_ = QString(name).toStdU16String();
    game.class_ = class_id;
    game.ishide_ = hidden;
    game.local_state_ = local_state;
    root_->SetGame(game);
  }

  // The 19 preferred games and one more.
  void AddTwentyGames() {
    for (p2sp::gid id : PreferredIds())
      AddGame(id);
    AddGame(500);
  }

  // Covers the tiles of all pages in layout order, not only those on screen.
  std::vector<p2sp::gid> TileIds() const {
    std::vector<p2sp::gid> ids;
    for (const GameLibraryItem* tile : view_->tiles())
      ids.push_back(tile->gameId());
    return ids;
  }

  // A missing tile is reported as a failure, but the test goes on with a null pointer, so a caller
  // that uses more than one property checks the result first.
  GameLibraryItem* Tile(p2sp::gid id) const {
    for (GameLibraryItem* tile : view_->tiles()) {
      if (tile->gameId() == id)
        return tile;
    }
    ADD_FAILURE() << "no tile of game " << id;
    return nullptr;
  }

  // Waits for the page turn to end (real time, at most the 500 ms of a turn
  // and a little).
  bool WaitForTurn() {
    // Runs the event loop, which the time line needs to advance, and returns as soon as the turn
    // is over; 2000 ms is only the limit. With no turn running it returns true at once.
    return QTest::qWaitFor([this] { return !view_->isTurningPage(); }, 2000);
  }
  bool WaitForMask() {
    return QTest::qWaitFor([this] { return !view_->navigator()->isMoving(); }, 2000);
  }
  // Both time lines at 1 ms and at rest, for tests that do not look at
  // the animations.
  void MakeAnimationsQuick() {
    // The new durations do not replace waiting: page requests during a turn and choices during a
    // slide are dropped, so both animations must be at rest before a test sends its first input.
    view_->setAnimationDuration(1);
    view_->navigator()->setAnimationDuration(1);
    ASSERT_TRUE(WaitForTurn());
    ASSERT_TRUE(WaitForMask());
  }

  // The catalogue read again, and its bar, as on RootInterfaceValuabled().
  void Announce() { emit fakes_.app()->RootInterfaceValuabled(); }

  // The result depends on the scene rectangle of the moment. The same tile gives another point
  // after a page turn, so call it after WaitForTurn().
  QPoint ViewPoint(const QPointF& scene_point) const {
    return view_->mapFromScene(scene_point);
  }

  // Members are destroyed in reverse order: the view first, then the host it was given, then the
  // fakes whose root and application object the host was given. Keep this order when adding
  // members.
  test::AppWithFakes fakes_;
  test::FakeRoot* root_ = nullptr;
  std::unique_ptr<test::RecordingCardHost> host_;
  std::unique_ptr<GameLibraryWidget> view_;
};

TEST_F(GameLibraryTest, TwentyGamesGiveThreePagesAtTheirPlaces) {
  AddTwentyGames();
  Announce();
  std::vector<p2sp::gid> expected = PreferredIds();
  expected.push_back(500);
  EXPECT_EQ(expected, TileIds());
  EXPECT_EQ(3, view_->PageCount());
  EXPECT_EQ(0, view_->page());
  EXPECT_EQ(QRectF(-500, -271, 1000, 542), view_->sceneRect());
  EXPECT_EQ(view_->sceneRect(), view_->scene()->sceneRect());
  for (int k = 0; k < 20; ++k) {
    SCOPED_TRACE(k);
    // Tile 17, for example, is slot 1 of page 2: x = -500 + 290 + 2000 = 1790 and y = -271 + 49 =
    // -222.
    EXPECT_EQ(kCorner + kGrid[k % 8] + QPointF(1000 * (k / 8), 0),
              view_->tiles()[k]->pos());
  }
  // The bar and the shelves are scene items too, so their places are given from the corner of the
  // page shown, here (-500 + 86, -271 + 12) = (-414, -259).
  EXPECT_EQ(kCorner + QPointF(86, 12), view_->navigator()->pos());
  EXPECT_EQ(kCorner + QPointF(56, 235), view_->bookshelf(0)->pos());
  EXPECT_EQ(kCorner + QPointF(56, 455), view_->bookshelf(1)->pos());
  EXPECT_EQ(2, view_->navigator()->zValue());
  EXPECT_EQ(QGraphicsScene::NoIndex, view_->scene()->itemIndexMethod());
  // The first page on screen: tile 0 at its slot, tile 8 one view further.
  EXPECT_EQ(QPoint(80, 49), ViewPoint(view_->tiles()[0]->pos()));
  EXPECT_EQ(QPoint(1080, 49), ViewPoint(view_->tiles()[8]->pos()));
}

TEST_F(GameLibraryTest, SetPageMovesTheSceneRectangleNotTheTiles) {
  AddTwentyGames();
  Announce();
  ASSERT_TRUE(WaitForTurn());
  // Created after the first turn has ended, so it counts only the signals of the setPage() calls
  // below.
  QSignalSpy changed(view_.get(), &GameLibraryWidget::gameLibPageChanged);
  const QPointF tile_before = view_->tiles()[17]->pos();

  // The page number and the signal change at once; the scene rectangle follows over the time of
  // the turn. Code that needs the final geometry has to wait for the turn.
  view_->setPage(2);
  EXPECT_EQ(2, view_->page());
  EXPECT_EQ(1, changed.count());
  EXPECT_TRUE(view_->isTurningPage());
  // A frame halfway: the bar and the shelves keep their place on screen.
  view_->FrameAnimating(500);
  // The frame value is the left edge of the scene rectangle. The turn goes from -500 to 1500, so
  // 500 is the middle, and the bar is carried along to 500 + 86 = 586 and the shelf to 500 + 56 =
  // 556.
  EXPECT_EQ(QRectF(500, -271, 1000, 542), view_->sceneRect());
  EXPECT_EQ(QPointF(586, -259), view_->navigator()->pos());
  EXPECT_EQ(QPointF(556, -36), view_->bookshelf(0)->pos());
  EXPECT_EQ(tile_before, view_->tiles()[17]->pos());
  // Requests during the turn are dropped.
  view_->setPage(0);
  view_->ShowPrevPage();
  EXPECT_EQ(2, view_->page());

  ASSERT_TRUE(WaitForTurn());
  // Page n has its left edge at -500 + 1000 * n, so page 2 starts at 1500.
  EXPECT_EQ(QRectF(1500, -271, 1000, 542), view_->sceneRect());
  EXPECT_EQ(QPointF(1586, -259), view_->navigator()->pos());
  EXPECT_EQ(QPoint(80, 49), ViewPoint(view_->tiles()[16]->pos()));
  EXPECT_FALSE(view_->HasNextPage());
  EXPECT_TRUE(view_->HasPrevPage());
  EXPECT_EQ(2.0, view_->property("page").toReal());

  // Beyond the last page: the last page again, a zero-length turn, no signal.
  view_->setPage(7);
  EXPECT_EQ(2, view_->page());
  view_->setPage(2);
  EXPECT_EQ(1, changed.count());
  ASSERT_TRUE(WaitForTurn());
  EXPECT_EQ(1500, view_->sceneRect().left());

  // The property writes the page, truncated.
  EXPECT_TRUE(view_->setProperty("page", 1.9));
  EXPECT_EQ(1, view_->page());
  ASSERT_TRUE(WaitForTurn());
  EXPECT_EQ(500, view_->sceneRect().left());
}

TEST_F(GameLibraryTest, PageButtonsFollowThePage) {
  // The page count is the number of games divided by 8, rounded up: 8 games fill one page, the
  // ninth opens a second, and 17 need three. Without games there are no pages, and the current
  // page is -1, not 0.
  const struct {
    int games;
    int pages;
    bool prev_on_0;
    bool next_on_0;
  } kCases[] = {
      {0, 0, false, false}, {1, 1, false, false}, {8, 1, false, false},
      {9, 2, false, true},  {16, 2, false, true}, {17, 3, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.games);
    // The root is shared by the cases, so the games of the previous one are taken out first. The
    // range is wider than any case needs.
    for (p2sp::gid id = 1000; id < 1100; ++id)
      root_->RemoveGame(id);
    for (int i = 0; i < c.games; ++i)
      AddGame(1000 + i);
    view_->InitData();
    EXPECT_EQ(c.pages, view_->PageCount());
    EXPECT_EQ(c.games ? 0 : -1, view_->page());
    EXPECT_EQ(c.prev_on_0, view_->HasPrevPage());
    EXPECT_EQ(c.next_on_0, view_->HasNextPage());
  }
}

TEST_F(GameLibraryTest, WheelAndKeysTurnPages) {
  AddTwentyGames();
  Announce();
  MakeAnimationsQuick();
  // The steps form one chain: each starts on the page where the one before it ended, so a step
  // cannot be moved or removed without changing the pages after it.
  const struct {
    const char* name;
    QPoint angle;  // A wheel step, or none for a key.
    int key;
    int page;
  } kSteps[] = {
      {"a wheel delta of 0 turns forward", QPoint(0, 0), 0, 1},
      {"a step down turns forward", QPoint(0, -120), 0, 2},
      {"not beyond the last page", QPoint(0, -120), 0, 2},
      {"a step up turns back", QPoint(0, 120), 0, 1},
      {"sideways wheels count when y is 0", QPoint(120, 0), 0, 0},
      {"not before the first page", QPoint(0, 120), 0, 0},
      {"Right", QPoint(), Qt::Key_Right, 1},
      {"Left", QPoint(), Qt::Key_Left, 0},
      {"other keys do nothing", QPoint(), Qt::Key_Down, 0},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.name);
    if (step.key) {
      QKeyEvent press(QEvent::KeyPress, step.key, Qt::NoModifier);
      // sendEvent() delivers before it returns, so the new page can be read right after it. The
      // key goes to the view itself, the wheel to the viewport, where a scroll area receives its
      // mouse input.
      QCoreApplication::sendEvent(view_.get(), &press);
      EXPECT_TRUE(press.isAccepted());
    } else {
      const QPointF at(500, 300);
      QWheelEvent wheel(at, view_->mapToGlobal(at.toPoint()), QPoint(), step.angle,
                        Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
      QCoreApplication::sendEvent(view_->viewport(), &wheel);
      // The wheel event is accepted even when there is no page to turn to, as at either end.
      EXPECT_TRUE(wheel.isAccepted());
    }
    EXPECT_EQ(step.page, view_->page());
    // Without this wait the next step would fall into the running turn and be dropped.
    ASSERT_TRUE(WaitForTurn());
    EXPECT_EQ(-500 + 1000 * step.page, view_->sceneRect().left());
  }
}

// The label rule again, this time as the tile's three flags, of which at most one is set. The
// names reach the tile through the root's UTF-16 records.
TEST_F(GameLibraryTest, TilesCarryTheirLabels) {
  const struct {
    p2sp::gid id;
    const char* name;
    bool is_new, hot, trial;
  } kGames[] = {
      {33, "新游戏", true, false, false},
      {68, "体验服", true, false, false},
      {4, "", false, true, false},
      {3, "", false, true, false},
      {2801, "", false, true, false},
      {16, "体验", false, true, false},
      {700, "某游戏体验版", false, false, true},
      {701, "体验", false, false, true},
      {702, "体 验", false, false, false},
      {5, "", false, false, false},
  };
  for (const auto& game : kGames)
    AddGame(game.id, game.name);
  view_->InitData();
  // Ten tiles need two pages; tiles() holds those of the second page as well.
  ASSERT_EQ(10u, view_->tiles().size());
  for (const auto& game : kGames) {
    SCOPED_TRACE(game.id);
    const GameLibraryItem* tile = Tile(game.id);
    ASSERT_NE(nullptr, tile);
    EXPECT_EQ(game.is_new, tile->isNew());
    EXPECT_EQ(game.hot, tile->isHot());
    EXPECT_EQ(game.trial, tile->isTrial());
  }
}

class GameLibraryCategoryTest : public GameLibraryTest {
 protected:
  // Six games are shown: 1, 16, 900 and 2801 in class 1, 3 and 800 in class 0. The games 12 and
  // 801 are hidden, and as 801 is the only game of class 2, that class has an entry in the bar but
  // no tiles.
  void SetUp() override {
    GameLibraryTest::SetUp();
    root_->SetClasses({{0, u"角色扮演"}, {1, u"休闲"}, {2, u"动作"}});
    AddGame(1, "", 1);
    AddGame(16, "", 1);
    AddGame(12, "", 1, /*hidden=*/true);
    AddGame(900, "", 1);
    AddGame(2801, "", 1);
    AddGame(3, "", 0);
    AddGame(800, "", 0);
    AddGame(801, "", 2, /*hidden=*/true);
    Announce();
  }
};

TEST_F(GameLibraryCategoryTest, TheBarHasAllAndOneEntryPerClass) {
  GameLibNavigator* bar = view_->navigator();
  // Three classes and the entry for all games; at 102 pixels each the bar is 4 * 102 = 408 wide.
  EXPECT_EQ(4, bar->entryCount());
  EXPECT_EQ(QRectF(0, 0, 408, 36), bar->rect());
  EXPECT_EQ(Qt::NoPen, bar->pen().style());
  // The bar has two base classes at different addresses inside the object, so qt_metacast() must
  // return the adjusted pointer for each name, not the same one for both.
  EXPECT_EQ(static_cast<QGraphicsRectItem*>(bar), bar->qt_metacast("QGraphicsRectItem"));
  EXPECT_EQ(static_cast<QObject*>(bar), bar->qt_metacast("GameLibNavigator"));
  std::vector<QPointF> places;
  for (QGraphicsItem* child : bar->childItems()) {
    // The mask is a child of the bar like the entries, but has its own place and z value, checked
    // below.
    if (child == bar->mask())
      continue;
    places.push_back(child->pos());
    // Entries lie at 2 and the mask at 1, so the mask slides beneath the entry pictures.
    EXPECT_EQ(2, child->zValue());
    EXPECT_EQ(QRectF(0, 0, 102, 36), child->boundingRect());
  }
  EXPECT_EQ((std::vector<QPointF>{{0, 0}, {102, 0}, {204, 0}, {306, 0}}), places);
  EXPECT_EQ(1, bar->mask()->zValue());
  EXPECT_EQ(QPointF(0, 0), bar->mask()->pos());
  EXPECT_EQ(QRectF(0, 0, 102, 36), bar->mask()->boundingRect());
  EXPECT_EQ(0, bar->selectedIndex());
}

TEST_F(GameLibraryCategoryTest, AClassShowsExactlyItsShownGamesPreferredFirst) {
  MakeAnimationsQuick();
  QSignalSpy filtered(view_.get(), &GameLibraryWidget::gameLibFilterChanged);
  QSignalSpy selected(view_->navigator(), &GameLibNavigator::FilterSelected);
  // Entry 0 is all games and entry n the class at position n - 1, so entry 2 gives category 1.
  // Within a choice the preferred ids come first in their own order, then the others: 16, 2801 and
  // 1, then 900.
  const struct {
    int entry;
    std::vector<p2sp::gid> tiles;
  } kChoices[] = {
      {2, {16, 2801, 1, 900}},  // Class 1: 12 is hidden.
      {1, {3, 800}},
      {3, {}},  // Only a hidden game.
      {0, {16, 2801, 3, 1, 800, 900}},
  };
  int count = 0;
  for (const auto& choice : kChoices) {
    SCOPED_TRACE(choice.entry);
    view_->navigator()->chooseFilter(choice.entry);
    EXPECT_EQ(++count, filtered.count());
    // takeLast() also removes the signal from the spy. One signal per choice therefore leaves the
    // spy empty, which the last line of the test relies on.
    EXPECT_EQ(choice.entry, selected.takeLast().at(0).toInt());
    EXPECT_EQ(choice.entry - 1, view_->category());
    EXPECT_EQ(choice.tiles, TileIds());
    EXPECT_EQ(choice.tiles.empty() ? -1 : 0, view_->page());
    for (size_t k = 0; k < choice.tiles.size(); ++k)
      EXPECT_EQ(kCorner + kGrid[k], view_->tiles()[k]->pos());
    // The next choice would be dropped while the mask still slides.
    ASSERT_TRUE(WaitForMask());
    EXPECT_EQ(QPointF(102 * choice.entry, 0), view_->navigator()->mask()->pos());
    EXPECT_EQ(choice.entry, view_->navigator()->selectedIndex());
  }
  // The entry already chosen: nothing.
  view_->navigator()->chooseFilter(0);
  EXPECT_FALSE(view_->navigator()->isMoving());
  EXPECT_EQ(count, filtered.count());
  const GameLibraryItem* first = view_->tiles()[0];
  view_->selectFilter(0);
  EXPECT_EQ(count, filtered.count());
  EXPECT_EQ(first, view_->tiles()[0]);
  // Entries that do not exist: nothing.
  for (int entry : {-1, 4, INT_MAX, INT_MIN})
    view_->navigator()->chooseFilter(entry);
  EXPECT_EQ(count, filtered.count());
  EXPECT_EQ(0, selected.count());
}

TEST_F(GameLibraryCategoryTest, TheMaskSlidesAndAChoiceWhileItMovesIsDropped) {
  // Announce() in SetUp() may have set the mask moving, and a choice made during that would be
  // dropped.
  ASSERT_TRUE(WaitForMask());
  GameLibNavigator* bar = view_->navigator();
  QSignalSpy filtered(view_.get(), &GameLibraryWidget::gameLibFilterChanged);
  bar->chooseFilter(3);
  EXPECT_TRUE(bar->isMoving());
  bar->FrameAnimating(-1500);
  // The frame -1500 puts the mask one and a half entries along, 1.5 * 102 = 153, halfway to entry
  // 3 at 306.
  EXPECT_EQ(QPointF(153, 0), bar->mask()->pos());
  bar->chooseFilter(1);
  EXPECT_EQ(1, filtered.count());
  // The category changes when the slide starts, not when it ends: it is already 2, from entry 3,
  // and the choice of entry 1 leaves it so.
  EXPECT_EQ(2, view_->category());
  ASSERT_TRUE(WaitForMask());
  EXPECT_EQ(QPointF(306, 0), bar->mask()->pos());
  EXPECT_EQ(3, bar->selectedIndex());
}

TEST_F(GameLibraryCategoryTest, APressOnTheBarChoosesTheEntryUnderIt) {
  MakeAnimationsQuick();
  // Entry 2 (class 1) on screen: the bar at (86, 12) of the view.
  QTest::mouseClick(view_->viewport(), Qt::LeftButton, Qt::NoModifier,
                    QPoint(86 + 2 * 102 + 40, 12 + 18));
  EXPECT_EQ(1, view_->category());
  EXPECT_EQ((std::vector<p2sp::gid>{16, 2801, 1, 900}), TileIds());
}

TEST_F(GameLibraryCategoryTest, AResizeRebuildsTheTilesOnPageZero) {
  for (int i = 0; i < 20; ++i)
    AddGame(1000 + i);
  view_->InitData();
  // The six shown games of the fixture and the twenty new ones, on four pages.
  ASSERT_EQ(26, view_->tiles().size());
  ASSERT_TRUE(WaitForTurn());
  view_->setPage(2);
  ASSERT_TRUE(WaitForTurn());
  // A new tile may take the old one's address: the old one is watched.
  QPointer<GameLibraryItem> old_first = view_->tiles()[0];
  QSignalSpy changed(view_.get(), &GameLibraryWidget::gameLibPageChanged);

  ASSERT_EQ(2, view_->page());
  view_->resize(1200, 600);
  EXPECT_EQ(0, view_->page());
  // One signal for the change from page 2 to page 0, although the tiles were all rebuilt.
  EXPECT_EQ(1, changed.count());
  ASSERT_EQ(26, view_->tiles().size());
  // The QPointer turns null when its object is destroyed, so the old tiles are gone by the time
  // resize() returns. Pointers to tiles must not be kept across a resize.
  EXPECT_TRUE(old_first.isNull());
  const QPointF corner(-600, -300);
  EXPECT_EQ(corner + kGrid[0], view_->tiles()[0]->pos());
  // Tile 9 is slot 1 of page 1, and a page is now 1200 wide: x = -600 + 290 + 1200 = 890.
  EXPECT_EQ(corner + kGrid[1] + QPointF(1200, 0), view_->tiles()[9]->pos());
  ASSERT_TRUE(WaitForTurn());
  EXPECT_EQ(QRectF(-600, -300, 1200, 600), view_->sceneRect());
  EXPECT_EQ(corner + QPointF(86, 12), view_->navigator()->pos());
  EXPECT_EQ(QPoint(80, 49), ViewPoint(view_->tiles()[0]->pos()));
}

// A class chosen while a page turn runs: the view ends on page 0, aligned
// with its tiles, not half a page off.
TEST_F(GameLibraryCategoryTest, AChoiceDuringAPageTurnEndsOnPageZero) {
  for (int i = 0; i < 20; ++i)
    AddGame(1000 + i);
  view_->InitData();
  ASSERT_TRUE(WaitForTurn());
  ASSERT_TRUE(WaitForMask());
  view_->ShowNextPage();
  // The choice has to fall into a running turn, otherwise the test would show nothing.
  ASSERT_TRUE(view_->isTurningPage());
  // Entry 1 is class 0, which also holds the twenty games added here, so the new tiles have
  // several pages.
  view_->navigator()->chooseFilter(0 + 1);
  // A page request by setPage() would be dropped during the turn; a new category still puts the
  // view on page 0 at once.
  EXPECT_EQ(0, view_->page());
  ASSERT_TRUE(WaitForTurn());
  EXPECT_EQ(QRectF(-500, -271, 1000, 542), view_->sceneRect());
  EXPECT_EQ(QPoint(80, 49), ViewPoint(view_->tiles()[0]->pos()));
}

TEST_F(GameLibraryTest, TileButtonsRiseWithThePictureWhileHovered) {
  AddGame(5);
  view_->InitData();
  GameLibraryItem* tile = Tile(5);
  ASSERT_NE(nullptr, tile);
  EXPECT_EQ(QRectF(0, 0, 218, 218), tile->boundingRect());
  EXPECT_EQ(QGraphicsItem::DeviceCoordinateCache, tile->cacheMode());
  EXPECT_EQ(Qt::LeftButton, tile->acceptedMouseButtons());
  // The two buttons overlap by two pixels: this one ends at 25 + 85 = 110 and the other begins at
  // 108.
  EXPECT_EQ(QRectF(25, 163, 85, 41), tile->detailsButton()->geometry());
  EXPECT_EQ(QRectF(108, 163, 85, 41), tile->downloadButton()->geometry());
  EXPECT_EQ(QRectF(0, 0, 85, 41), tile->downloadButton()->boundingRect());
  EXPECT_TRUE(tile->detailsButton()->isVisible());

  QGraphicsSceneHoverEvent enter(QEvent::GraphicsSceneHoverEnter);
  // The hover event is sent straight to the tile, so the result does not depend on where the real
  // pointer is. The buttons rise from 163 to 156, the same 7 pixels as the picture.
  view_->scene()->sendEvent(tile, &enter);
  EXPECT_EQ(QRectF(25, 156, 85, 41), tile->detailsButton()->geometry());
  EXPECT_EQ(QRectF(108, 156, 85, 41), tile->downloadButton()->geometry());
  EXPECT_EQ(Qt::PointingHandCursor, tile->cursor().shape());
  QGraphicsSceneHoverEvent leave(QEvent::GraphicsSceneHoverLeave);
  view_->scene()->sendEvent(tile, &leave);
  EXPECT_EQ(QRectF(25, 163, 85, 41), tile->detailsButton()->geometry());
  EXPECT_TRUE(tile->downloadButton()->isVisible());
  EXPECT_EQ(Qt::ArrowCursor, tile->cursor().shape());
}

// The picture sits 7 pixels lower when not hovered; the dark strip covers
// its last 50 rows either way.
TEST_F(GameLibraryTest, TilePaintingLiftsThePictureWhenHovered) {
  AddGame(5);
  view_->InitData();
  GameLibraryItem* tile = Tile(5);
  ASSERT_NE(nullptr, tile);
  // Paints the tile directly, without the scene and its item cache. Hovering is passed as
  // State_MouseOver in the option, so no hover event is needed for the picture to rise.
  auto paint = [tile](bool hovered) {
    QImage image(218, 218, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    QStyleOptionGraphicsItem option;
    option.state = QStyle::State_Enabled;
    if (hovered)
      option.state |= QStyle::State_MouseOver;
    tile->paint(&painter, &option, nullptr);
    return image;
  };
  const QImage resting = paint(false);
  const QImage hovered = paint(true);
  EXPECT_NE(resting, hovered);
  // Picture, label and strip, inside the rounded corners: the same pixels
  // 7 rows higher.
  EXPECT_EQ(resting.copy(30, 27, 158, 178), hovered.copy(30, 20, 158, 178));
  // The strip darkens the last 50 rows of the picture evenly (a gentle
  // gradient there).
  EXPECT_LT(qGray(hovered.pixel(109, 197 - 49)), qGray(hovered.pixel(109, 197 - 50)));
  EXPECT_NEAR(qGray(hovered.pixel(109, 197 - 49)), qGray(hovered.pixel(109, 197 - 10)),
              8);
  EXPECT_LT(qGray(resting.pixel(109, 204 - 49)), qGray(resting.pixel(109, 204 - 50)));
}

// The rule's cases: GameDownloadEnabledTest.
TEST_F(GameLibraryTest, DownloadButtonFollowsTheGameAfterTheFirstRefresh) {
  const struct {
    p2sp::gid id;
    int local_state;
    int download_status;  // 0: no download.
    bool enabled;
  } kCases[] = {
      {5, p2sp::local_not_installed, 0, true},
      {7, p2sp::local_not_installed, p2sp::download_downloading, false},
  };
  // Each download gets its own id, counted up from 1.
  p2sp::did did = 1;
  for (const auto& c : kCases) {
    AddGame(c.id, "", 0, false, c.local_state);
    if (c.download_status) {
      p2sp::download download;
      download.did_ = did++;
      download.gid_ = c.id;
      download.status_ = static_cast<p2sp::download_status>(c.download_status);
      root_->SetDownload(download);
    }
  }
  view_->InitData();
  // InitData() leaves the download buttons disabled whatever the game's state is; rooTimerOut()
  // below is the refresh that sets them. A test that presses one has to call it first.
  for (const auto& c : kCases)
    EXPECT_FALSE(Tile(c.id)->downloadButton()->isEnabled()) << c.id;
  fakes_.app()->rooTimerOut();
  for (const auto& c : kCases)
    EXPECT_EQ(c.enabled, Tile(c.id)->downloadButton()->isEnabled()) << c.id;
}

TEST_F(GameLibraryTest, PressesOpenTheDetailsOrDownload) {
  AddGame(5);
  AddGame(6, "", 0, false, p2sp::local_playable);
  view_->InitData();
  fakes_.app()->rooTimerOut();
  // The places are read after InitData(), which makes the tiles. Both games are preferred, and 5
  // comes before 6 in that order, so they take the first two slots.
  const QPointF tile5 = Tile(5)->pos();
  const QPointF tile6 = Tile(6)->pos();
  const struct {
    const char* name;
    QPointF at;
    // The lines the host records for one press, in order. A press on a disabled download button or
    // outside the button's ellipse is not lost: it counts as a press on the tile and opens the
    // details.
    std::vector<std::string> lines;
  } kPresses[] = {
      {"the picture", tile5 + QPointF(109, 80), {"details 5"}},
      {"the details button", tile5 + QPointF(67, 183), {"details 5"}},
      {"the download button",
       tile5 + QPointF(150, 183),
       {"download 5", "animation 5 to 0,0"}},
      {"a disabled download button", tile6 + QPointF(150, 183), {"details 6"}},
      {"a button's corner outside its ellipse", tile6 + QPointF(109, 165), {"details 6"}},
  };
  for (const auto& press : kPresses) {
    SCOPED_TRACE(press.name);
    // Leaves only the lines of this press to compare.
    host_->ClearLines();
    QTest::mouseClick(view_->viewport(), Qt::LeftButton, Qt::NoModifier,
                      ViewPoint(press.at));
    EXPECT_EQ(press.lines, host_->lines());
  }
}

// A view given no host acts through the application object.
TEST_F(GameLibraryTest, TheApplicationObjectDownloadsFromATile) {
  AddGame(5);
  // Scripts the root's answer for game 5, so that the download request made through the
  // application object succeeds.
  root_->SetAddTaskAnswer(5, 1, p2sp::p2sp_err_ok);
  GameLibraryWidget view(nullptr);
  view.resize(1000, 542);
  view.InitData();
  fakes_.app()->rooTimerOut();
  ASSERT_EQ(1, view.tiles().size());
  // The refresh also reaches this second view, which has not been shown; its button must be
  // enabled before the click below.
  ASSERT_TRUE(view.tiles()[0]->downloadButton()->isEnabled());
  view.tiles()[0]->clickButtonDownload();
  const std::vector<std::string> lines = root_->lines().Lines();
  // Looks for the one line among all that the root recorded, since other calls on the root may be
  // recorded there too.
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "add_task 5 0"));
}

// Hostile catalogue records: no crash, and the layout of the rules.
TEST_F(GameLibraryTest, HostileRecordsKeepTheLayout) {
  const std::string long_name(100000, 'x');
  AddGame(500, "");
  AddGame(501, long_name.c_str());
  AddGame(502, "\x01\x02\n\r\t\x7f");
  AddGame(503, "前缀体验后缀");
  AddGame(-1, "负数");
  AddGame(INT_MIN, "最小");
  AddGame(INT_MAX, "最大");
  AddGame(2, "", 0, /*hidden=*/true);
  root_->SetClasses(
      {{INT_MIN, u"min"}, {-5, u"negative"}, {0, u"zero"}, {INT_MAX, u"max"}});
  Announce();
  // Game 2 is hidden and no other id here is preferred, so the order is the root's own: ascending
  // by id, although 500 was added first.
  EXPECT_EQ((std::vector<p2sp::gid>{INT_MIN, -1, 500, 501, 502, 503, INT_MAX}),
            TileIds());
  EXPECT_TRUE(Tile(503)->isTrial());
  EXPECT_EQ(1, view_->PageCount());
  GameLibNavigator* bar = view_->navigator();
  EXPECT_EQ(5, bar->entryCount());
  // The width depends on the number of classes, not on their ids: five entries of 102 pixels, even
  // with INT_MIN and INT_MAX among them.
  EXPECT_EQ(QRectF(0, 0, 510, 36), bar->rect());
  // Every picture and tile paints.
  QImage image(1000, 542, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  // An empty target rectangle means the whole image, which has the size of the scene rectangle, so
  // the page is drawn at its natural scale.
  view_->scene()->render(&painter, QRectF(), view_->sceneRect());
  painter.end();
  // Entries without a class of that number show no tiles.
  MakeAnimationsQuick();
  bar->chooseFilter(4);
  // The category is the entry's position less one, 4 - 1 = 3, not the id INT_MAX of the class
  // listed there. The games are all in class 0, so nothing matches.
  EXPECT_EQ(3, view_->category());
  EXPECT_TRUE(TileIds().empty());
  EXPECT_EQ(-1, view_->page());
  EXPECT_FALSE(view_->HasPrevPage());
  EXPECT_FALSE(view_->HasNextPage());
  // Without this the return to entry 0 would be dropped, and the tiles would stay empty.
  ASSERT_TRUE(WaitForMask());
  bar->chooseFilter(0);
  EXPECT_EQ(7u, TileIds().size());
  ASSERT_TRUE(WaitForTurn());
  EXPECT_EQ(-500, view_->sceneRect().left());
}

TEST_F(GameLibraryTest, MissingIconsUseTheDefaultImage) {
  // Both sides are brought to one pixel format, so that the comparison is about the pixels alone.
  auto image = [](const QPixmap& pixmap) {
    return pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
  };
  auto file = [](const char* id) {
    return QImage(
               QString(":/game_icons/Resources/img/game_icons/game_icons_%1.png").arg(id))
        .convertToFormat(QImage::Format_ARGB32);
  };
  const QImage fallback = image(GameIconImage(123456));
  ASSERT_FALSE(fallback.isNull());
  EXPECT_EQ(file("default"), fallback);
  EXPECT_EQ(fallback, image(GameIconImage(-1)));
  EXPECT_EQ(file("3"), image(GameIconImage(3)));
  // Shows that the icon of game 3 differs from the default; otherwise the check before it could
  // pass on a fallback.
  EXPECT_NE(fallback, image(GameIconImage(3)));
}

TEST_F(GameLibraryTest, NamesAsTheRootHasThem) {
  AddGame(5, "仙境");
  EXPECT_EQ(QString("仙境"), GameDisplayName(root_, 5));
  EXPECT_EQ(QString("未知游戏"), GameDisplayName(root_, 6));
  // A null root gives the same placeholder name as an id the root does not have.
  EXPECT_EQ(QString("未知游戏"), GameDisplayName(nullptr, 5));
}

// No fixture here, so the application object has no scripted root. Reading the catalogue and the
// bar must then leave both empty, with the page at -1.
TEST(GameLibraryWithoutRootTest, NoBarNoTilesPageMinusOne) {
  {
    // The view lives in its own block so that it is destroyed before the application object it
    // works through is deleted below.
    GameLibraryWidget view(nullptr);
    view.resize(1000, 542);
    view.InitData();
    view.navigator()->InitData();
    EXPECT_TRUE(view.tiles().empty());
    EXPECT_EQ(-1, view.page());
    EXPECT_EQ(0, view.navigator()->entryCount());
    EXPECT_EQ(0, view.PageCount());
  }
  delete cvgameAppDelegate::instance();
}

}  // namespace
