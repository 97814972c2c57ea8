// The all-games pane of the main window over the real delegate root: the
// catalogue on nginx, the fake engine library in place of libzarnith3.so.
// The cover flow shows the catalogue's games, and a click on the front
// card's download button reaches the engine.
#include <algorithm>
#include <string>
#include <vector>

#include <QGraphicsView>
#include <QTest>

#include "cvgame30/allgame_pane.h"
#include "cvgame30/app_delegate.h"
#include "cvgame30/cover_flow.h"
#include "cvgame30/game_card.h"
#include "cvgame30/main_window.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/qt_wait.h"
#include "tests/desktop_support/real_root_fixture.h"
#include "tests/support/catalogue_fixture.h"

namespace {

class AllgamePaneRealRootTest : public test::RealRootTest {
 protected:
  test::Catalogue MakeCatalogue(const std::string& base_url) override {
    test::Catalogue catalogue = test::DownloadCatalogue(base_url, 4096, 1024);
    catalogue.base_url = base_url;
    return catalogue;
  }

  // The shown games of the catalogue, in the cover flow's order.
  std::vector<p2sp::gid> ShownGames() const {
    std::vector<p2sp::gid> ids;
    for (const test::CatalogueGame& game : catalogue_.games) {
      if (!game.hidden)
        ids.push_back(game.gid);
    }
    return CoverFlowOrder(ids);
  }
};

TEST_F(AllgamePaneRealRootTest, TheFrontCardsDownloadButtonAddsTheGameToTheEngine) {
  ASSERT_TRUE(StartApp());
  auto* pane = app_->getMainWindow()->findChild<MainAllgameWidget*>();
  ASSERT_NE(nullptr, pane);
  GameCoverFlowWidget* flow = pane->coverFlow();

  const std::vector<p2sp::gid> shown = ShownGames();
  ASSERT_FALSE(shown.empty());
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return flow->CardCount() == static_cast<int>(shown.size()); }, 10000));
  std::vector<p2sp::gid> cards;
  for (const GameCardItem* card : flow->cards())
    cards.push_back(card->gameId());
  EXPECT_EQ(shown, cards);
  for (const GameCardItem* card : flow->cards()) {
    for (const test::CatalogueGame& game : catalogue_.games) {
      if (game.gid == card->gameId()) {
        EXPECT_EQ(QString::fromStdString(game.name), card->name()) << game.gid;
      }
    }
  }

  app_->showMainWidget();
  app_->getMainWindow()->gotoAllgameView();
  app_->rooTimerOut();  // The first refresh enables the download buttons.
  const int front = static_cast<int>(flow->index());
  ASSERT_GE(front, 0);
  GameCardItem* card = flow->cards()[front];
  ASSERT_TRUE(card->downloadButton()->isEnabled());
  ASSERT_TRUE(test::WaitUntilStill(flow->cards()));
  card->ShowButtons(true);  // As the pointer over the front card does.
  const QPoint at =
      flow->mapFromScene(card->downloadButton()->sceneBoundingRect().center());
  const auto adds = [this] {
    const std::vector<std::string> calls = control_->Calls();
    return std::count_if(calls.begin(), calls.end(), [](const std::string& call) {
      return call.rfind("add ", 0) == 0;
    });
  };
  ASSERT_EQ(0, adds());
  QTest::mouseClick(flow->viewport(), Qt::LeftButton, Qt::NoModifier, at);

  EXPECT_TRUE(control_->WaitForCallStarting("add "));
  EXPECT_LE(1, adds());
  EXPECT_TRUE(app_->getRootInterface()->game_has_download(card->gameId()));
  app_->rooTimerOut();
  EXPECT_FALSE(card->downloadButton()->isEnabled());
}

}  // namespace
