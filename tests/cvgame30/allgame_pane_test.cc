// The all-games pane over the application object with the scripted root:
// the view it starts on and the switch between the views, the page buttons
// and the slider for each view, and the blinking of the switch button, with
// the pane's one-shot timers run by the test.
#include "cvgame30/allgame_pane.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QTimer>

#include "cvgame30/app_delegate.h"
#include "cvgame30/cover_flow.h"
#include "cvgame30/game_library.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/app_with_fakes.h"
#include "tests/desktop_support/qt_wait.h"

namespace {

// The one-shot timers the pane armed, run when the test says.
struct ArmedTimers {
  struct Shot {
    int msecs;
    std::function<void()> fire;
  };
  std::vector<Shot> shots;

  PaneSingleShot Arm() {
    return [this](int msecs, QObject*, std::function<void()> fire) {
      shots.push_back({msecs, std::move(fire)});
    };
  }
  std::vector<int> Delays() const {
    std::vector<int> delays;
    for (const Shot& shot : shots)
      delays.push_back(shot.msecs);
    return delays;
  }
};

class AllgamePaneTest : public testing::Test {
 protected:
  // The application object with |count| shown games (and a hidden one), and
  // a shown pane whose views have read the catalogue.
  // A pane started before goes first, with its application object.
  void Start(int count, PaneSingleShot single_shot) {
    pane_.reset();
    fakes_.reset();
    fakes_ = std::make_unique<test::AppWithFakes>();
    ASSERT_TRUE(fakes_->ok());
    fakes_->roots().SetUpEachRoot([count](test::FakeRoot* root) {
      for (int i = 0; i < count; ++i)
        root->SetGame(Game(100 + i, false));
      root->SetGame(Game(99, true));
    });
    ASSERT_TRUE(fakes_->Init());
    pane_ = std::make_unique<MainAllgameWidget>(nullptr, std::move(single_shot));
    blink_started_ = pane_->blinkTimer()->isActive();
    // A test that ticks the blinking by hand keeps the real timer out of it,
    // however long the start-up below takes.
    if (manual_blink_)
      pane_->blinkTimer()->stop();
    pane_->show();
    pane_->library()->setAnimationDuration(1);
    // As RootInterfaceValuabled() does for the main window's own pane.
    if (read_catalogue_) {
      pane_->coverFlow()->InitData();
      pane_->library()->InitData();
    }
    ASSERT_TRUE(WaitForTurn());
  }
  void Start(int count) { Start(count, timers_.Arm()); }

  static p2sp::game Game(p2sp::gid id, bool hidden) {
    p2sp::game game;
    game.gid_ = id;
    game.name_ = u"游戏";
    game.ishide_ = hidden;
    return game;
  }

  template <typename T>
  T* Child(const char* name) const {
    T* child = pane_->findChild<T*>(name);
    EXPECT_NE(nullptr, child) << name;
    return child;
  }
  QPushButton* Prev() const { return Child<QPushButton>("pushButton_Prev"); }
  QPushButton* Next() const { return Child<QPushButton>("pushButton_Next"); }
  QPushButton* ChangeView() const { return Child<QPushButton>("pushButton_changeView"); }
  QSlider* Slider() const { return Child<QSlider>("horizontalGameSlider"); }
  bool BlinkPictureShown() const {
    return !Child<QLabel>("label_button_animation")->pixmap(Qt::ReturnByValue).isNull();
  }
  bool OnCoverFlow() const {
    return pane_->coverFlow()->isVisible() && !pane_->library()->isVisible() &&
           Slider()->isVisible() && !ChangeView()->isFlat() &&
           ChangeView()->toolTip() == QString::fromUtf8("点击切换到书架模式");
  }
  bool OnLibrary() const {
    return !pane_->coverFlow()->isVisible() && pane_->library()->isVisible() &&
           !Slider()->isVisible() && ChangeView()->isFlat() &&
           ChangeView()->toolTip() == QString::fromUtf8("点击切换到卡牌模式");
  }
  bool WaitForTurn() const {
    return QTest::qWaitFor([this] { return !pane_->library()->isTurningPage(); },
                           test::kWaitMs);
  }

  void TearDown() override {
    pane_.reset();
    fakes_.reset();
  }

  bool read_catalogue_ = true;
  bool manual_blink_ = false;
  bool blink_started_ = false;
  std::unique_ptr<test::AppWithFakes> fakes_;
  ArmedTimers timers_;
  std::unique_ptr<MainAllgameWidget> pane_;
};

TEST_F(AllgamePaneTest, FormAndStartOnTheCoverFlow) {
  Start(3);
  EXPECT_EQ("MainAllgameWidget", pane_->objectName());
  EXPECT_EQ(QSize(1000, 542), pane_->size());
  EXPECT_EQ(QSize(1000, 542), pane_->minimumSize());
  EXPECT_EQ(QSize(1000, 542), pane_->maximumSize());
  EXPECT_EQ(QString::fromUtf8("所有游戏"), pane_->windowTitle());
  EXPECT_EQ(QRect(0, 0, 1000, 542), pane_->coverFlow()->geometry());
  EXPECT_EQ(QRect(0, 0, 1000, 542), pane_->library()->geometry());
  const struct {
    const char* name;
    QRect geometry;
  } kControls[] = {
      {"label_button_animation", {937, 4, 60, 60}},
      {"pushButton_changeView", {937, 4, 60, 60}},
      {"pushButton_Next", {940, 230, 48, 68}},
      {"pushButton_Prev", {20, 230, 48, 68}},
      {"horizontalGameSlider", {0, 440, 1000, 16}},
  };
  // The stack from the bottom: both views, then the controls in this order.
  std::vector<QObject*> stack = {pane_->coverFlow(), pane_->library()};
  for (const auto& c : kControls) {
    SCOPED_TRACE(c.name);
    QWidget* control = Child<QWidget>(c.name);
    ASSERT_NE(nullptr, control);
    EXPECT_EQ(c.geometry, control->geometry());
    stack.push_back(control);
  }
  std::vector<QObject*> children;
  for (QObject* child : pane_->children()) {
    if (child->isWidgetType())
      children.push_back(child);
  }
  EXPECT_EQ(stack, children);
  EXPECT_EQ(QString::fromUtf8("下一页"), Next()->toolTip());
  EXPECT_EQ(QString::fromUtf8("上一页"), Prev()->toolTip());
  EXPECT_TRUE(Next()->isFlat());
  EXPECT_TRUE(Prev()->isFlat());
  EXPECT_TRUE(OnCoverFlow());
}

TEST_F(AllgamePaneTest, PageButtonsAndSliderFollowTheCoverFlow) {
  const struct {
    int games;
    int index;
    bool prev;
    bool next;
    int maximum;
  } kCases[] = {
      {0, 0, false, false, 0}, {1, 0, false, false, 0}, {2, 1, true, false, 1},
      {3, 1, true, true, 2},   {9, 4, true, true, 8},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.games << " games");
    Start(c.games);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(c.games, pane_->coverFlow()->CardCount());
    EXPECT_EQ(c.index, pane_->coverFlow()->index());
    EXPECT_EQ(c.prev, Prev()->isEnabled());
    EXPECT_EQ(c.next, Next()->isEnabled());
    EXPECT_EQ(0, Slider()->minimum());
    EXPECT_EQ(c.maximum, Slider()->maximum());
    EXPECT_EQ(c.index, Slider()->value());
    EXPECT_EQ(1, Slider()->pageStep());
  }
}

TEST_F(AllgamePaneTest, BeforeTheCatalogueBothButtonsAreOffAndTheSliderCollapses) {
  read_catalogue_ = false;
  ASSERT_NO_FATAL_FAILURE(Start(3));
  pane_->AdjustPageButtons();
  EXPECT_EQ(-1, pane_->coverFlow()->index());
  EXPECT_FALSE(Prev()->isEnabled());
  EXPECT_FALSE(Next()->isEnabled());
  EXPECT_EQ(0, Slider()->minimum());
  EXPECT_EQ(0, Slider()->maximum());
  EXPECT_EQ(0, Slider()->value());
}

TEST_F(AllgamePaneTest, ButtonsAndSliderMoveTheCoverFlowToTheEnds) {
  ASSERT_NO_FATAL_FAILURE(Start(3));
  ASSERT_EQ(1, pane_->coverFlow()->index());
  Prev()->click();
  EXPECT_EQ(0, pane_->coverFlow()->index());
  EXPECT_EQ(0, Slider()->value());
  EXPECT_FALSE(Prev()->isEnabled());
  EXPECT_TRUE(Next()->isEnabled());
  pane_->ClickPrevButton();  // On the first card: nothing moves.
  EXPECT_EQ(0, pane_->coverFlow()->index());
  Slider()->setValue(2);
  EXPECT_EQ(2, pane_->coverFlow()->index());
  EXPECT_TRUE(Prev()->isEnabled());
  EXPECT_FALSE(Next()->isEnabled());
  pane_->ClickNextButton();  // On the last card: nothing moves.
  EXPECT_EQ(2, pane_->coverFlow()->index());
  // A card chosen in the view itself moves the slider.
  pane_->coverFlow()->ShowPrev();
  EXPECT_EQ(1, Slider()->value());
  EXPECT_TRUE(Prev()->isEnabled());
  EXPECT_TRUE(Next()->isEnabled());
}

TEST_F(AllgamePaneTest, PageButtonsFollowTheLibrary) {
  const struct {
    int games;
    bool next;
  } kCases[] = {{0, false}, {1, false}, {8, false}, {9, true}, {17, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.games << " games");
    ASSERT_NO_FATAL_FAILURE(Start(c.games));
    ChangeView()->click();
    ASSERT_TRUE(OnLibrary());
    EXPECT_EQ(c.games ? 0 : -1, pane_->library()->page());
    EXPECT_FALSE(Prev()->isEnabled());
    EXPECT_EQ(c.next, Next()->isEnabled());
  }
}

TEST_F(AllgamePaneTest, LibraryPagesTurnWithTheButtonsAndTheSliderIsLeftAlone) {
  ASSERT_NO_FATAL_FAILURE(Start(17));
  ChangeView()->click();
  ASSERT_TRUE(WaitForTurn());  // The grid's first show returns to page 0.
  Next()->click();
  EXPECT_EQ(1, pane_->library()->page());
  EXPECT_TRUE(Prev()->isEnabled());
  EXPECT_TRUE(Next()->isEnabled());
  ASSERT_TRUE(WaitForTurn());
  Next()->click();
  EXPECT_EQ(2, pane_->library()->page());
  EXPECT_TRUE(Prev()->isEnabled());
  EXPECT_FALSE(Next()->isEnabled());
  ASSERT_TRUE(WaitForTurn());
  Prev()->click();
  EXPECT_EQ(1, pane_->library()->page());
  // Hidden under the library, the slider moves no card.
  Slider()->setValue(9);
  EXPECT_EQ(4, pane_->coverFlow()->index());
}

TEST_F(AllgamePaneTest, TheSwitchKeepsEachViewsPosition) {
  ASSERT_NO_FATAL_FAILURE(Start(17));
  Slider()->setValue(16);
  ASSERT_EQ(16, pane_->coverFlow()->index());
  ChangeView()->click();
  ASSERT_TRUE(OnLibrary());
  ASSERT_TRUE(WaitForTurn());
  Next()->click();
  ASSERT_TRUE(WaitForTurn());
  Next()->click();
  ASSERT_TRUE(WaitForTurn());
  ASSERT_EQ(2, pane_->library()->page());

  ChangeView()->click();
  EXPECT_TRUE(OnCoverFlow());
  EXPECT_EQ(16, pane_->coverFlow()->index());
  EXPECT_EQ(16, Slider()->value());
  EXPECT_TRUE(Prev()->isEnabled());
  EXPECT_FALSE(Next()->isEnabled());

  ChangeView()->click();
  EXPECT_TRUE(OnLibrary());
  EXPECT_EQ(2, pane_->library()->page());
  EXPECT_TRUE(Prev()->isEnabled());
  EXPECT_FALSE(Next()->isEnabled());
  // The slider followed the cover flow all along.
  EXPECT_EQ(16, Slider()->value());
}

TEST_F(AllgamePaneTest, TheSwitchButtonBlinksEveryThirdOfASecond) {
  manual_blink_ = true;
  ASSERT_NO_FATAL_FAILURE(Start(3));
  EXPECT_TRUE(blink_started_);
  EXPECT_EQ(300, pane_->blinkTimer()->interval());
  EXPECT_TRUE(BlinkPictureShown());
  // The picture stays on for the first tick, then alternates; the counter
  // wraps after 30 ticks without a break in the rhythm.
  for (int tick = 1; tick <= 65; ++tick) {
    SCOPED_TRACE(tick);
    pane_->TimerAnimator();
    EXPECT_EQ(tick % 2 == 1, BlinkPictureShown());
  }
}

TEST_F(AllgamePaneTest, WithoutAClickTheBlinkingStopsAfterAMinute) {
  ASSERT_NO_FATAL_FAILURE(Start(3));
  ASSERT_EQ(std::vector<int>{60000}, timers_.Delays());
  pane_->TimerAnimator();
  pane_->TimerAnimator();
  timers_.shots[0].fire();
  EXPECT_FALSE(pane_->blinkTimer()->isActive());
  EXPECT_FALSE(BlinkPictureShown());
  pane_->TimerAnimatorCancel();  // A second end changes nothing.
  EXPECT_FALSE(pane_->blinkTimer()->isActive());
  EXPECT_FALSE(BlinkPictureShown());
}

TEST_F(AllgamePaneTest, TheFirstSwitchStopsTheBlinking100MsLater) {
  ASSERT_NO_FATAL_FAILURE(Start(3));
  ChangeView()->click();
  ASSERT_EQ((std::vector<int>{60000, 100}), timers_.Delays());
  EXPECT_TRUE(pane_->blinkTimer()->isActive());
  EXPECT_TRUE(BlinkPictureShown());
  timers_.shots[1].fire();
  EXPECT_FALSE(pane_->blinkTimer()->isActive());
  EXPECT_FALSE(BlinkPictureShown());
  // Later switches and the minute's end leave it stopped.
  ChangeView()->click();
  for (const ArmedTimers::Shot& shot : timers_.shots)
    shot.fire();
  EXPECT_FALSE(pane_->blinkTimer()->isActive());
  EXPECT_FALSE(BlinkPictureShown());
}

TEST_F(AllgamePaneTest, OnTheRealClockAClickEndsTheBlinking) {
  ASSERT_NO_FATAL_FAILURE(Start(3, PaneSingleShot()));
  ASSERT_TRUE(pane_->blinkTimer()->isActive());
  ChangeView()->click();
  EXPECT_TRUE(QTest::qWaitFor([this] { return !pane_->blinkTimer()->isActive(); }, 5000));
  EXPECT_FALSE(BlinkPictureShown());
}

}  // namespace
