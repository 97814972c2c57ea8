// The all-games pane of the main window over the real delegate root: the
// catalogue on nginx, the fake engine library in place of libzarnith3.so.
// The cover flow shows the catalogue's games, and a click on the front
// card's download button reaches the engine.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <QGraphicsView>
#include <QTest>
#include <QTimeLine>

#include "cvgame30/allgame_pane.h"
#include "cvgame30/app_delegate.h"
#include "cvgame30/cover_flow.h"
#include "cvgame30/game_card.h"
#include "cvgame30/main_window.h"
#include "cvgame30/program_folder.h"
#include "cvgame30/settings_file.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/program_folder_copy.h"
#include "tests/desktop_support/real_root_deployment.h"
#include "tests/support/catalogue_fixture.h"
#include "tests/support/fake_engine/fake_engine_control.h"
#include "tests/support/local_games_fixture.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_support.h"

namespace {

class AllgamePaneRealRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::NginxServer::IsAvailable())
      GTEST_SKIP() << "nginx is not installed";
    ASSERT_TRUE(copy_.ok());
    control_ = test::FakeEngineControlOf(FAKE_ZARNITH3_LIBRARY);
    ASSERT_NE(nullptr, control_);
    control_->Reset();
    const std::string www = folder_.Child("www");
    ASSERT_TRUE(test::WriteFileMakingFolders(www + "/.keep", ""));
    nginx_.reset(new test::NginxServer(www));
    ASSERT_TRUE(nginx_->Start()) << nginx_->error();
    catalogue_ = test::DownloadCatalogue(nginx_->Url(""), 4096, 1024);
    catalogue_.base_url = nginx_->Url("");
    ASSERT_TRUE(test::WriteCatalogue(www, &catalogue_));
    ASSERT_TRUE(SettingsFile(SettingsFilePath())
                    .WriteText(SettingsKey::kPath,
                               QString::fromStdString(folder_.Child("downloads") + "/")));
  }

  void TearDown() override {
    if (app_) {
      app_->cleanup();
      delete app_;
    }
  }

  // The production services pointed at the catalogue, the fake engine and
  // private files; no account client.
  AppServices Services() {
    AppServices services = DefaultAppServices();
    services.deployment_values = test::RealRootDeployment(
        catalogue_.ConfigUrl(), FAKE_ZARNITH3_LIBRARY, folder_.Child("list.xml"));
    services.create_client = nullptr;
    return services;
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

  test::ScopedTempFolder folder_;
  test::ProgramFolderCopy copy_;
  std::unique_ptr<test::NginxServer> nginx_;
  test::Catalogue catalogue_;
  test::FakeEngineControl* control_ = nullptr;
  cvgameAppDelegate* app_ = nullptr;
};

TEST_F(AllgamePaneRealRootTest, TheFrontCardsDownloadButtonAddsTheGameToTheEngine) {
  app_ = cvgameAppDelegate::instance();
  app_->setServices(Services());
  ASSERT_TRUE(app_->init());
  ASSERT_NE(nullptr, app_->getRootInterface());
  ASSERT_NE(nullptr, app_->getMainWindow());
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
      if (game.gid == card->gameId())
        EXPECT_EQ(QString::fromStdString(game.name), card->name()) << game.gid;
    }
  }

  app_->showMainWidget();
  app_->getMainWindow()->gotoAllgameView();
  app_->rooTimerOut();  // The first refresh enables the download buttons.
  const int front = static_cast<int>(flow->index());
  ASSERT_GE(front, 0);
  GameCardItem* card = flow->cards()[front];
  ASSERT_TRUE(card->downloadButton()->isEnabled());
  ASSERT_TRUE(QTest::qWaitFor([flow] {
    for (const GameCardItem* c : flow->cards()) {
      if (c->moveTimeLine()->state() != QTimeLine::NotRunning)
        return false;
    }
    return true;
  }));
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
