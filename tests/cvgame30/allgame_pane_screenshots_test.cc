// Screenshots of the main window on the all-games pane on a real X server
// (the CTest entry AllgamePaneScreenshotTest.UnderXvfb), inside the
// application object with the fakes: eighteen games in the cover flow, and
// the same games in the library grid. On the offscreen platform the tests
// are skipped.
#include <string>

#include <QAbstractAnimation>
#include <QImage>
#include <QPushButton>
#include <QTest>
#include <QTimeLine>

#include "cvgame30/allgame_pane.h"
#include "cvgame30/app_delegate.h"
#include "cvgame30/cover_flow.h"
#include "cvgame30/form_style.h"
#include "cvgame30/game_card.h"
#include "cvgame30/game_library.h"
#include "cvgame30/main_window.h"
#include "cvgame30/user_manager.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/app_with_fakes.h"
#include "tests/desktop_support/screenshot.h"

namespace {

// SetUp leaves the window logged in and at rest on the all-games pane, so a test only picks the
// view and shoots.
class AllgamePaneScreenshotTest : public testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp before the fakes are started, and gtest then leaves out the test
    // body, so window_ and pane_ stay null.
    if (!test::CanTakeScreenshots())
      GTEST_SKIP() << "no real screen";
    ASSERT_TRUE(fakes_.ok());
    // Registered before Init, so that the root already holds the games when the window first reads
    // the catalogue.
    fakes_.roots().SetUpEachRoot([](test::FakeRoot* root) {
      const struct {
        p2sp::gid id;
        const char16_t* name;
      } kGames[] = {
          {12, u"星海远征"}, {8, u"龙城传说"},    {2801, u"幻想三国"},
          {4, u"天剑奇缘"},  {16, u"剑侠情缘"},   {33, u"风云再起"},
          {3, u"仙境物语"},  {26, u"破晓体验版"}, {68, u"神魔之战"},
          {5, u"梦幻西域"},  {1, u"大话江湖"},    {2, u"热血征途"},
          {7, u"武林外传"},  {11, u"青云志"},     {6, u"倚天屠龙"},
          {9, u"诛仙"},      {10, u"问道"},       {21, u"新天龙体验"},
      };
      for (const auto& g : kGames) {
        p2sp::game game;
        game.gid_ = g.id;
        game.name_ = g.name;
        root->SetGame(game);
      }
    });
    ASSERT_TRUE(fakes_.Init());
    window_ = fakes_.app()->getMainWindow();
    ASSERT_NE(nullptr, window_);
    // One millisecond per slide keeps the waits in Settle short.
    window_->setAnimationDuration(1);
    pane_ = window_->findChild<MainAllgameWidget*>();
    ASSERT_NE(nullptr, pane_);
    // 18 is the number of rows in kGames; adding or removing a game means changing it here too, or
    // the wait times out.
    ASSERT_TRUE(
        QTest::qWaitFor([this] { return pane_->coverFlow()->CardCount() == 18; }, 10000));

    // The record is filled by hand because the login slot below is called directly, with no
    // account client behind it; name and id must agree in both.
    UserManager* user = fakes_.app()->getUserManager();
    user->setUserName("player");
    user->setUserNick("player01");
    user->setUID(123);
    fakes_.app()->showMainWidget();
    window_->slot_login_onlogin(au::au_ok, "player", 123, 0, QVariant());
    fakes_.app()->rooTimerOut();
    window_->gotoAllgameView();
    Settle();
  }

  // Waits for the all-games background, the slides, the card moves and the
  // page turns to end.
  void Settle() {
    // The style sheet is compared as a whole string, so this text must match the window's own
    // character for character.
    const QString applied = QString("QWidget#centralWidget{border-image: url(%1);}")
                                .arg(ImagePath("cvgame_allgame_bkg.png"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return window_->styleSheet() == applied; }));
    // Time-outs here are EXPECT failures: the test is marked failed but still goes on to take its
    // picture.
    EXPECT_TRUE(QTest::qWaitFor(
        [this] {
          for (QAbstractAnimation* animation :
               window_->findChildren<QAbstractAnimation*>()) {
            if (animation->state() != QAbstractAnimation::Stopped)
              return false;
          }
          for (QTimeLine* line : window_->findChildren<QTimeLine*>()) {
            if (line->state() != QTimeLine::NotRunning)
              return false;
          }
          // Card time lines are asked for through the cards, so the check does not depend on the
          // window's object tree holding them.
          for (const GameCardItem* card : pane_->coverFlow()->cards()) {
            if (card->moveTimeLine()->state() != QTimeLine::NotRunning)
              return false;
          }
          return !pane_->library()->isTurningPage() &&
                 !pane_->library()->navigator()->isMoving();
        },
        5000));
    EXPECT_EQ(QPoint(0, 81), pane_->pos());
  }

  // A failed ASSERT leaves only this helper, not the calling test.
  void Shoot(const char* name) {
    const std::string path = test::SaveScreenshot(window_, name);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(QSize(1000, 660), QImage(QString::fromStdString(path)).size());
  }

  // Owns the application object; the two pointers below are borrowed from it.
  test::AppWithFakes fakes_;
  cvgame30* window_ = nullptr;
  MainAllgameWidget* pane_ = nullptr;
};

TEST_F(AllgamePaneScreenshotTest, CoverFlow) {
  // Ends the switch button's blinking, so the picture does not depend on which tick it falls on.
  pane_->TimerAnimatorCancel();
  Shoot("allgame_pane_cover_flow");
}

TEST_F(AllgamePaneScreenshotTest, Library) {
  pane_->findChild<QPushButton*>("pushButton_changeView")->click();
  // The grid's first show turns back to page 0, so the window has to come to rest again.
  Settle();
  Shoot("allgame_pane_library");
}

}  // namespace
