// The cover flow over a scripted root: the order of its cards, the layout
// for a front position (z-values, blur, slots, sizes, move durations),
// navigation by keys, wheel, clicks and setIndex, hostile catalogues, and
// the wiring to the application object.
#include "cvgame30/cover_flow.h"

#include <climits>
#include <string>
#include <vector>

#include <QGraphicsBlurEffect>
#include <QGraphicsScene>
#include <QImage>
#include <QKeyEvent>
#include <QPainter>
#include <QResource>
#include <QSignalSpy>
#include <QTest>
#include <QTimeLine>
#include <QWheelEvent>

#include "cvgame30/app_delegate.h"
#include "cvgame30/game_card.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/app_with_fakes.h"
#include "tests/desktop_support/fake_root.h"
#include "tests/desktop_support/qt_wait.h"
#include "tests/desktop_support/recording_card_host.h"

namespace {

const char kResourceFile[] = QUILLON_PROGRAM_FOLDER "/resource.rcc";

using Ids = std::vector<p2sp::gid>;
using Lines = std::vector<std::string>;

const Ids kPreferred = {12, 8, 2801, 4, 16, 33, 3, 26, 68, 5, 1, 2, 7, 11, 6, 9, 10, 21};

p2sp::game Game(p2sp::gid id, bool hidden = false, int local_state = 0) {
  p2sp::game game;
  game.gid_ = id;
  game.name_ = u"游戏" + std::u16string(1, static_cast<char16_t>(u'A' + (id & 15)));
  game.ishide_ = hidden;
  game.local_state_ = local_state;
  return game;
}

// A card's move in tests that wait for its end (not the 401 ms of the front
// card's).
constexpr int kQuickMoveMs = 1;

// Waits in real time until every card's move has ended; false after 5 s.
bool MovesEnd(const GameCoverFlowWidget& flow) {
  return test::WaitUntilStill(flow.cards(), 5000);
}

Ids CardIds(const GameCoverFlowWidget& flow) {
  Ids ids;
  for (const GameCardItem* card : flow.cards())
    ids.push_back(card->gameId());
  return ids;
}

TEST(CoverFlowOrderTest, PreferredIdsFirstThenTheRestInListOrder) {
  const struct {
    const char* what;
    Ids game_list;
    Ids order;
  } kCases[] = {
      {"empty", {}, {}},
      {"some preferred", {1, 12, 16, 99}, {12, 16, 1, 99}},
      {"all preferred",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 16, 21, 26, 33, 68, 2801},
       kPreferred},
      {"none preferred", {-5, 0, 99, INT_MAX}, {-5, 0, 99, INT_MAX}},
      {"mixed", {-1, 3, 301, 1601, 2801}, {2801, 3, -1, 301, 1601}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.order, CoverFlowOrder(c.game_list));
  }
}

TEST(CoverFlowSlotTest, SlotsOfBothSides) {
  const struct {
    CoverFlowSide side;
    qreal z;
    bool found;
    QPointF top_left;
  } kCases[] = {
      {CoverFlowSide::kLeft, -9, true, {-397, -88}},
      {CoverFlowSide::kLeft, -3, true, {-397, -88}},
      {CoverFlowSide::kLeft, -2, true, {-317, -117}},
      {CoverFlowSide::kLeft, -1, true, {-220, -135}},
      {CoverFlowSide::kLeft, 0, true, {-110, -239}},
      {CoverFlowSide::kRight, -1, true, {91, -135}},
      {CoverFlowSide::kRight, -2, true, {227, -117}},
      {CoverFlowSide::kRight, -3, true, {307, -88}},
      {CoverFlowSide::kRight, -12, true, {307, -88}},
      {CoverFlowSide::kRight, 0, false, {}},
      {CoverFlowSide::kLeft, -0.5, false, {}},
      {CoverFlowSide::kRight, -2.5, false, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << (c.side == CoverFlowSide::kLeft ? "left " : "right ") << c.z);
    QPointF top_left(1, 1);
    EXPECT_EQ(c.found, CoverFlowSlot(c.side, c.z, &top_left));
    EXPECT_EQ(c.found ? c.top_left : QPointF(1, 1), top_left);
  }
}

TEST(CoverFlowStartTest, FrontPositionByCardCount) {
  const int kCases[][2] = {{0, 0}, {1, 0}, {2, 1},  {3, 1},
                           {4, 2}, {5, 4}, {18, 4}, {70, 4}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c[0]);
    EXPECT_EQ(c[1], CoverFlowStartIndex(c[0]));
  }
}

class CoverFlowTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(QResource::registerResource(kResourceFile)); }
  void TearDown() override {
    delete flow_;
    QResource::unregisterResource(kResourceFile);
  }

  void SetGames(const Ids& ids) {
    for (p2sp::gid id : ids)
      root_.SetGame(Game(id));
  }
  // A 1000 × 542 view, a child as in the all-games pane, with its cards
  // built; their moves are quick.
  GameCoverFlowWidget* Build() {
    flow_ = new GameCoverFlowWidget(&pane_, &host_);
    flow_->setAnimationDuration(kQuickMoveMs);
    flow_->setGeometry(0, 0, 1000, 542);
    flow_->InitData();
    return flow_;
  }
  void Wheel(int delta) {
    QWheelEvent event(QPointF(500, 271), flow_->mapToGlobal(QPoint(500, 271)), QPoint(),
                      QPoint(0, delta), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                      false);
    QCoreApplication::sendEvent(flow_->viewport(), &event);
  }
  bool Key(int key) {
    QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
    QCoreApplication::sendEvent(flow_, &event);
    return event.isAccepted();
  }

  test::FakeRoot root_{nullptr};
  test::RecordingCardHost host_{&root_};
  QWidget pane_;
  GameCoverFlowWidget* flow_ = nullptr;  // A child of pane_.
};

TEST_F(CoverFlowTest, EmptyBeforeTheCardsAreBuilt) {
  SetGames(kPreferred);
  flow_ = new GameCoverFlowWidget(&pane_, &host_);
  EXPECT_EQ(-1, flow_->index());
  EXPECT_EQ(0, flow_->CardCount());
  EXPECT_FALSE(flow_->HasPrev());
  EXPECT_FALSE(flow_->HasNext());
  // Measured as a new child widget, never changed afterwards.
  EXPECT_EQ(QRectF(-50, -30, 100, 30), flow_->scene()->sceneRect());
  EXPECT_EQ(QGraphicsScene::NoIndex, flow_->scene()->itemIndexMethod());
  EXPECT_EQ(Qt::ScrollBarAlwaysOff, flow_->horizontalScrollBarPolicy());
  EXPECT_EQ(Qt::ScrollBarAlwaysOff, flow_->verticalScrollBarPolicy());
}

TEST_F(CoverFlowTest, WithoutARootBuildsNothing) {
  host_.SetRoot(nullptr);
  Build();
  EXPECT_EQ(0, flow_->CardCount());
  EXPECT_EQ(-1, flow_->index());
}

TEST_F(CoverFlowTest, HiddenGamesTakeNoPosition) {
  SetGames({1, 16, 99});
  root_.SetGame(Game(12, /*hidden=*/true));
  QSignalSpy changes(Build(), &GameCoverFlowWidget::SelectdCardChange);
  EXPECT_EQ((Ids{16, 1, 99}), CardIds(*flow_));
  EXPECT_EQ(1, flow_->index());
  EXPECT_EQ(0, flow_->cards()[1]->zValue());
  EXPECT_EQ(QRectF(-50, -30, 100, 30), flow_->scene()->sceneRect());
}

TEST_F(CoverFlowTest, TheEighteenPreferredGamesInTheirOrderWithGame16InFront) {
  SetGames(kPreferred);
  Build();
  EXPECT_EQ(kPreferred, CardIds(*flow_));
  EXPECT_EQ(4, flow_->index());
  EXPECT_EQ(16, flow_->cards()[4]->gameId());
  EXPECT_EQ(0, flow_->cards()[4]->zValue());
}

TEST_F(CoverFlowTest, StartingIndexForSmallCatalogues) {
  const struct {
    Ids games;
    qreal index;
  } kCases[] = {{{}, 0}, {{1, 2, 3}, 1}, {{1, 2, 3, 4}, 2}, {{1, 2, 3, 4, 5}, 4}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.games.size());
    for (p2sp::gid id : root_.get_game_list())
      root_.RemoveGame(id);
    SetGames(c.games);
    delete flow_;
    Build();
    EXPECT_EQ(static_cast<int>(c.games.size()), flow_->CardCount());
    EXPECT_EQ(c.index, flow_->index());
  }
}

// With index 4 of 18: z-values -4 … 0 … -4 for positions 0 to 8, only the
// cards at -3 blurred, every card in its slot with its size, after the
// animations have ended.
TEST_F(CoverFlowTest, LayoutPutsEachCardInItsSlotWithItsSizeAndBlur) {
  SetGames(kPreferred);
  Build();
  flow_->setIndex(5);
  flow_->setIndex(4);
  const struct {
    int position;
    qreal z;
    QPointF top_left;
    QSizeF size;
  } kCases[] = {
      {0, -4, {-397, -88}, {114, 246}},  {1, -3, {-397, -88}, {114, 246}},
      {2, -2, {-317, -117}, {114, 275}}, {3, -1, {-220, -135}, {162, 293}},
      {4, 0, {-110, -239}, {280, 389}},  {5, -1, {91, -135}, {162, 293}},
      {6, -2, {227, -117}, {114, 275}},  {7, -3, {307, -88}, {114, 246}},
      {8, -4, {307, -88}, {114, 246}},   {17, -13, {307, -88}, {114, 246}},
  };
  ASSERT_TRUE(MovesEnd(*flow_));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.position);
    const GameCardItem* card = flow_->cards()[c.position];
    EXPECT_EQ(c.z, card->zValue());
    EXPECT_EQ(c.z == -3, card->graphicsEffect() != nullptr);
    EXPECT_EQ(c.top_left, card->pos());
    EXPECT_EQ(c.size, card->boundingRect().size());
    EXPECT_EQ(QTimeLine::NotRunning, card->moveTimeLine()->state());
  }
}

TEST_F(CoverFlowTest, MoveDurationsByZValue) {
  SetGames(kPreferred);
  Build();
  // The cards built after the hook took it; set back, they move in their
  // z-value's time.
  EXPECT_EQ(kQuickMoveMs, flow_->cards()[4]->moveTimeLine()->duration());
  flow_->setAnimationDuration(0);
  flow_->setIndex(8);
  const int kDurations[][2] = {{8, 401}, {7, 301},  {9, 301}, {6, 201},  {10, 201},
                               {5, 101}, {11, 101}, {4, 100}, {12, 100}, {0, 100}};
  for (const auto& c : kDurations) {
    SCOPED_TRACE(c[0]);
    EXPECT_EQ(c[1], flow_->cards()[c[0]]->moveTimeLine()->duration());
  }
}

// y jumps to the slot at once; x starts from where the card had got to.
TEST_F(CoverFlowTest, ALayoutDuringAMoveStartsFromTheReachedPosition) {
  SetGames(kPreferred);
  Build();
  ASSERT_TRUE(MovesEnd(*flow_));
  GameCardItem* card = flow_->cards()[5];
  ASSERT_EQ(QPointF(91, -135), card->pos());
  flow_->setIndex(5);  // Card 5 goes to the front.
  card->animationStep(50);
  const QPointF reached = card->pos();
  EXPECT_EQ(QPointF((91 + -110) / 2.0, -239), reached);
  flow_->setIndex(6);  // And to the left, from where it had got to.
  EXPECT_EQ(QPointF(-110, -135), card->pos());
  EXPECT_EQ(reached.x(), card->moveStart().x());
  ASSERT_TRUE(MovesEnd(*flow_));
  EXPECT_EQ(QPointF(-220, -135), card->pos());
}

TEST_F(CoverFlowTest, SetIndexWithTheCurrentValueEmitsNothingAndMovesNothing) {
  SetGames(kPreferred);
  Build();
  ASSERT_TRUE(MovesEnd(*flow_));
  QSignalSpy changes(flow_, &GameCoverFlowWidget::SelectdCardChange);
  flow_->setIndex(4);
  flow_->setProperty("index", 4.0);
  EXPECT_EQ(0, changes.count());
  for (const GameCardItem* card : flow_->cards())
    EXPECT_EQ(QTimeLine::NotRunning, card->moveTimeLine()->state());
  flow_->setProperty("index", 6.0);
  ASSERT_EQ(1, changes.count());
  EXPECT_EQ(6, changes.at(0).at(0).toInt());
}

// Writers of the property are expected to pass whole numbers in range; a
// fractional or far-out value keeps the cards without a slot where they are.
TEST_F(CoverFlowTest, FractionalAndFarOutIndexesKeepCardsWithoutASlot) {
  SetGames(kPreferred);
  Build();
  ASSERT_TRUE(MovesEnd(*flow_));
  const QPointF front = flow_->cards()[4]->pos();
  flow_->setProperty("index", 4.5);
  EXPECT_EQ(-0.5, flow_->cards()[4]->zValue());
  EXPECT_EQ(front, flow_->cards()[4]->pos());
  EXPECT_EQ(QPointF(-220, -135), flow_->cards()[3]->moveEnd());  // z -1.5: no slot.
  flow_->setIndex(1e9);
  EXPECT_FALSE(flow_->HasNext());
  EXPECT_FALSE(flow_->HasPrev());
  EXPECT_EQ(100, flow_->cards()[0]->moveDuration());
  ASSERT_TRUE(MovesEnd(*flow_));
  EXPECT_EQ(QPointF(-397, -88), flow_->cards()[17]->pos());
}

TEST_F(CoverFlowTest, KeysMoveOneCardAndReachTheParentToo) {
  SetGames({1, 2, 3});
  Build();
  QSignalSpy changes(flow_, &GameCoverFlowWidget::SelectdCardChange);
  EXPECT_FALSE(Key(Qt::Key_Right));
  EXPECT_EQ(2, flow_->index());
  EXPECT_FALSE(flow_->HasNext());
  EXPECT_FALSE(Key(Qt::Key_Right));  // On the last card: nothing.
  EXPECT_EQ(2, flow_->index());
  EXPECT_EQ(1, changes.count());
  EXPECT_FALSE(Key(Qt::Key_Left));
  EXPECT_FALSE(Key(Qt::Key_Left));
  EXPECT_FALSE(Key(Qt::Key_Left));  // On the first card: nothing.
  EXPECT_EQ(0, flow_->index());
  EXPECT_EQ(3, changes.count());
  EXPECT_FALSE(Key(Qt::Key_Up));
  EXPECT_EQ(0, flow_->index());
}

TEST_F(CoverFlowTest, EachWheelEventMovesOneCard) {
  SetGames(kPreferred);
  Build();
  const struct {
    int delta;
    qreal index;
  } kSteps[] = {{120, 3}, {-120, 4}, {-960, 5}, {1, 4}, {0, 4}, {-1, 5}};
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.delta);
    Wheel(s.delta);
    EXPECT_EQ(s.index, flow_->index());
  }
}

TEST_F(CoverFlowTest, ShowPrevAndShowNextStopAtTheEnds) {
  SetGames({1, 2});
  Build();
  EXPECT_EQ(1, flow_->index());
  EXPECT_TRUE(flow_->HasPrev());
  EXPECT_FALSE(flow_->HasNext());
  flow_->ShowNext();
  EXPECT_EQ(1, flow_->index());
  flow_->ShowPrev();
  flow_->ShowPrev();
  EXPECT_EQ(0, flow_->index());
  EXPECT_FALSE(flow_->HasPrev());
  EXPECT_TRUE(flow_->HasNext());
}

TEST_F(CoverFlowTest, ASelectedCardComesToTheFrontAndTheFrontCardOpensItsDetails) {
  SetGames(kPreferred);
  Build();
  flow_->cardSelected(3);  // Game 3 is at position 6.
  EXPECT_EQ(6, flow_->index());
  flow_->cardSelected(4242);  // No such card.
  EXPECT_EQ(6, flow_->index());
  // Through the card's own signal.
  emit flow_->cards()[0]->cardItemSelected(12);
  EXPECT_EQ(0, flow_->index());
  EXPECT_TRUE(host_.lines().empty());
}

// A click on the front card's disabled download button opens the details
// once and leaves the index; an enabled one downloads.
TEST_F(CoverFlowTest, PressOnTheFrontCardsDownloadButton) {
  SetGames(kPreferred);
  Build();
  pane_.resize(1000, 542);
  pane_.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&pane_));
  ASSERT_TRUE(MovesEnd(*flow_));
  GameCardItem* front = flow_->cards()[4];
  front->ShowButtons(true);
  QSignalSpy changes(flow_, &GameCoverFlowWidget::SelectdCardChange);
  const QPoint button = flow_->mapFromScene(front->mapToScene(QPointF(199, 316)));
  QTest::mouseClick(flow_->viewport(), Qt::LeftButton, Qt::NoModifier, button);
  EXPECT_EQ((Lines{"details 16"}), host_.lines());
  EXPECT_EQ(4, flow_->index());
  EXPECT_EQ(0, changes.count());

  host_.ClearLines();
  front->updateP2SPInfo();
  front->ShowButtons(true);
  QTest::mouseClick(flow_->viewport(), Qt::LeftButton, Qt::NoModifier, button);
  EXPECT_EQ((Lines{"download 16", "animation 16 to 0,0"}), host_.lines());
}

TEST_F(CoverFlowTest, AClickOnASideCardBringsItToTheFront) {
  SetGames(kPreferred);
  Build();
  pane_.resize(1000, 542);
  pane_.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&pane_));
  ASSERT_TRUE(MovesEnd(*flow_));
  const QPoint at = flow_->mapFromScene(QPointF(91 + 120, -135 + 100));
  QTest::mouseClick(flow_->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  EXPECT_EQ(5, flow_->index());
  EXPECT_TRUE(host_.lines().empty());
}

// Records from the server: any ids, hidden games, strange names; no crash,
// the cards of the shown games in order, a scene that paints.
TEST_F(CoverFlowTest, HostileCatalogue) {
  for (p2sp::gid id : {INT_MIN, -5, 0, 16, 4, 301, INT_MAX}) {
    p2sp::game game = Game(id);
    root_.SetGame(game);
  }
  root_.SetGame(Game(12, /*hidden=*/true));
  root_.SetGame(Game(7777, /*hidden=*/true));
  p2sp::game odd = Game(1601);
  odd.name_ = std::u16string(5000, u'\x01') + u"体验";
  root_.SetGame(odd);
  p2sp::game empty = Game(2801);
  empty.name_.clear();
  root_.SetGame(empty);
  Build();
  EXPECT_EQ((Ids{2801, 4, 16, INT_MIN, -5, 0, 301, 1601, INT_MAX}), CardIds(*flow_));
  EXPECT_EQ(4, flow_->index());
  QImage image(1000, 542, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::black);
  QPainter painter(&image);
  flow_->scene()->render(&painter, QRectF(), QRectF(-500, -286, 1000, 542));
}

// The application object's signals: RootInterfaceValuabled builds the cards,
// P2SPInfoUpdated sets the download buttons, at once (a click as the window
// shows downloads) and at every tick.
TEST(CoverFlowWithAppTest, BuildsOnTheRootsReadinessAndFollowsItsTicks) {
  test::AppWithFakes fakes;
  ASSERT_TRUE(fakes.ok());
  fakes.roots().SetUpEachRoot([](test::FakeRoot* root) {
    root->SetGame(Game(16));
    root->SetGame(Game(4, false, p2sp::local_playable));
    root->SetGame(Game(1));
  });
  ASSERT_NE(nullptr, cvgameAppDelegate::instance());
  GameCoverFlowWidget flow(nullptr);
  ASSERT_TRUE(fakes.Init());
  ASSERT_EQ((Ids{4, 16, 1}), CardIds(flow));
  auto enabled = [&] {
    std::vector<bool> buttons;
    for (const GameCardItem* card : flow.cards())
      buttons.push_back(card->downloadButton()->isEnabled());
    return buttons;
  };
  EXPECT_EQ((std::vector<bool>{false, true, true}), enabled());
  // Game 16 installed meanwhile: the next tick follows.
  ASSERT_NE(nullptr, fakes.roots().root());
  fakes.roots().root()->SetGame(Game(16, false, p2sp::local_playable));
  fakes.app()->rooTimerOut();
  EXPECT_EQ((std::vector<bool>{false, false, true}), enabled());
  EXPECT_EQ(QString::fromStdU16String(Game(16).name_), flow.cards()[1]->name());
}

}  // namespace
