// A screenshot of the cover flow on a real X server (the CTest entry
// CoverFlowScreenshotTest.UnderXvfb): the eighteen preferred games of a
// scripted root in a 1000 × 542 view over the all-games background, the
// front card hovered with its buttons. On the offscreen platform the test is
// skipped.
#include <string>

#include <QImage>
#include <QResource>
#include <QTest>
#include <QTimeLine>

#include "cvgame30/cover_flow.h"
#include "cvgame30/game_card.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/fake_root.h"
#include "tests/desktop_support/recording_card_host.h"
#include "tests/desktop_support/screenshot.h"

namespace {

const char kResourceFile[] = QUILLON_PROGRAM_FOLDER "/resource.rcc";

TEST(CoverFlowScreenshotTest, EighteenGamesWithTheFrontCardHovered) {
  if (!test::CanTakeScreenshots())
    GTEST_SKIP() << "no real screen";
  ASSERT_TRUE(QResource::registerResource(kResourceFile));
  test::FakeRoot root(nullptr);
  const struct {
    p2sp::gid id;
    const char16_t* name;
  } kGames[] = {
      {12, u"星海远征"}, {8, u"龙城传说"},    {2801, u"幻想三国"}, {4, u"天剑奇缘"},
      {16, u"剑侠情缘"}, {33, u"风云再起"},   {3, u"仙境物语"},    {26, u"破晓体验版"},
      {68, u"神魔之战"}, {5, u"梦幻西域"},    {1, u"大话江湖"},    {2, u"热血征途"},
      {7, u"武林外传"},  {11, u"青云志"},     {6, u"倚天屠龙"},    {9, u"诛仙"},
      {10, u"问道"},     {21, u"新天龙体验"},
  };
  for (const auto& g : kGames) {
    p2sp::game game;
    game.gid_ = g.id;
    game.name_ = g.name;
    root.SetGame(game);
  }
  test::RecordingCardHost host(&root);

  QWidget pane;
  pane.setObjectName("allgamePane");
  pane.setAttribute(Qt::WA_StyledBackground);
  pane.setFixedSize(1000, 542);
  pane.setStyleSheet(
      "QWidget#allgamePane{border-image: "
      "url(:/img/Resources/img/cvgame_allgame_bkg.png);}");
  auto* flow = new GameCoverFlowWidget(&pane, &host);
  flow->setGeometry(0, 0, 1000, 542);
  flow->InitData();
  ASSERT_EQ(18, flow->CardCount());
  GameCardItem* front = flow->cards()[4];
  EXPECT_TRUE(QTest::qWaitFor([flow] {
    for (const GameCardItem* card : flow->cards()) {
      if (card->moveTimeLine()->state() != QTimeLine::NotRunning)
        return false;
    }
    return true;
  }));
  front->updateP2SPInfo();
  front->ShowButtons(true);

  const std::string path = test::SaveScreenshot(&pane, "cover_flow");
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(QSize(1000, 542), QImage(QString::fromStdString(path)).size());
  QResource::unregisterResource(kResourceFile);
}

}  // namespace
