// Downloads started from the all-games pane and the details window over the
// real delegate root: the catalogue on nginx, the fake engine library in
// place of libzarnith3.so, the tray a recorder. The front card's download
// button takes a game to completion; the library tile's and the details
// window's buttons each start one.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QGraphicsView>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimeLine>

#include "cvgame30/allgame_pane.h"
#include "cvgame30/app_delegate.h"
#include "cvgame30/cover_flow.h"
#include "cvgame30/details_window.h"
#include "cvgame30/footer_pane.h"
#include "cvgame30/game_card.h"
#include "cvgame30/game_library.h"
#include "cvgame30/main_window.h"
#include "cvgame30/program_folder.h"
#include "cvgame30/settings_file.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/app_with_fakes.h"
#include "tests/support/catalogue_fixture.h"
#include "tests/support/fake_engine/fake_engine_control.h"
#include "tests/support/local_games_fixture.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_support.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"

namespace {

constexpr int kWaitMs = 20000;

class AllgameDownloadsRealRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::NginxServer::IsAvailable())
      GTEST_SKIP() << "nginx is not installed";
    ASSERT_TRUE(app_.ok());
    control_ = test::FakeEngineControlOf(FAKE_ZARNITH3_LIBRARY);
    ASSERT_NE(nullptr, control_);
    control_->Reset();
    www_ = app_.folder().Child("www");
    ASSERT_TRUE(test::WriteFileMakingFolders(www_ + "/.keep", ""));
    nginx_.reset(new test::NginxServer(www_));
    ASSERT_TRUE(nginx_->Start()) << nginx_->error();
    catalogue_ = test::DownloadCatalogue(nginx_->Url(""), 4096, 1024);
    catalogue_.base_url = nginx_->Url("");
    ASSERT_TRUE(test::WriteCatalogue(www_, &catalogue_));
    ASSERT_TRUE(
        SettingsFile(SettingsFilePath())
            .WriteText(SettingsKey::kPath, QString::fromStdString(app_.download_root())));

    // The real root over the catalogue and the fake engine; the recording
    // tray of the fakes; no account client.
    AppServices& services = app_.services();
    const AppServices defaults = DefaultAppServices();
    services.create_root = defaults.create_root;
    services.release_root = defaults.release_root;
    services.create_client = nullptr;
    const std::vector<P2spOverride> overrides = {
        {0, p2sp::k_config_p2sp_xml_url, catalogue_.ConfigUrl()},
        {0, p2sp::k_config_beacon_url, "http://127.0.0.1:9/__qls.gif"},
        {0, p2sp::k_config_engine_dll, FAKE_ZARNITH3_LIBRARY},
        {0, p2sp::k_config_download_list_file, app_.folder().Child("list.xml")},
    };
    services.deployment_values = [overrides] {
      DeploymentValues values = DefaultDeploymentValues();
      values.p2sp = overrides;
      return values;
    };
    ASSERT_TRUE(app_.Init());
    ASSERT_NE(nullptr, app()->getRootInterface());
    ASSERT_NE(nullptr, app()->getMainWindow());
    pane_ = app()->getMainWindow()->findChild<MainAllgameWidget*>();
    ASSERT_NE(nullptr, pane_);
    GameCoverFlowWidget* flow = pane_->coverFlow();
    ASSERT_TRUE(QTest::qWaitFor([flow] { return flow->CardCount() > 0; }, kWaitMs));
    app()->showMainWidget();
    app()->getMainWindow()->gotoAllgameView();
    app()->rooTimerOut();  // The first refresh enables the download buttons.
  }

  cvgameAppDelegate* app() const { return app_.app(); }

  const test::CatalogueGame& Game(p2sp::gid gid) const {
    for (const test::CatalogueGame& game : catalogue_.games) {
      if (game.gid == gid)
        return game;
    }
    static const test::CatalogueGame none;
    ADD_FAILURE() << "no game " << gid;
    return none;
  }

  // The engine's "add" of the first package of |gid|.
  bool WaitForAddOf(p2sp::gid gid) {
    const test::CatalogueGame& game = Game(gid);
    return !game.packages.empty() &&
           control_->WaitForCallStarting("add " + game.packages[0].md5 + " ");
  }

  size_t Adds() {
    const std::vector<std::string> calls = control_->Calls();
    return std::count_if(calls.begin(), calls.end(), [](const std::string& call) {
      return call.rfind("add ", 0) == 0;
    });
  }

  // The footer's count of unfinished downloads after a refresh.
  QString FooterCount() {
    app()->rooTimerOut();
    auto* footer =
        app()->getMainWindow()->findChild<MainFooterWidget*>("MainFooterWidget");
    auto* label = footer ? footer->findChild<QLabel*>("label_task_count") : nullptr;
    return label ? label->text() : QString("no label");
  }

  // Pumps the GUI thread until the recording tray shows the balloon of
  // the program with |text| and no icon.
  bool WaitForBalloon(const QString& text) {
    const std::string line = "balloon " +
                             QString::fromUtf8("Corvina下载器").toStdString() + "|" +
                             text.toStdString() + "|0|";
    return QTest::qWaitFor([&] { return app_.trays().lines().CountPrefix(line) > 0; },
                           kWaitMs);
  }

  // Clicks the middle of |button| in |view|.
  static void ClickItem(QGraphicsView* view, QGraphicsItem* button) {
    const QPoint at = view->mapFromScene(button->sceneBoundingRect().center());
    QTest::mouseMove(view->viewport(), at);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  }

  test::AppWithFakes app_;
  std::string www_;
  std::unique_ptr<test::NginxServer> nginx_;
  test::Catalogue catalogue_;
  test::FakeEngineControl* control_ = nullptr;
  MainAllgameWidget* pane_ = nullptr;
};

TEST_F(AllgameDownloadsRealRootTest,
       TheFrontCardsDownloadButtonDownloadsTheGameToCompletion) {
  GameCoverFlowWidget* flow = pane_->coverFlow();
  const int front = static_cast<int>(flow->index());
  ASSERT_GE(front, 0);
  GameCardItem* card = flow->cards()[front];
  const p2sp::gid gid = card->gameId();
  const test::CatalogueGame& game = Game(gid);
  ASSERT_FALSE(game.packages.empty());
  ASSERT_TRUE(card->downloadButton()->isEnabled());
  ASSERT_TRUE(QTest::qWaitFor([flow] {
    for (const GameCardItem* c : flow->cards()) {
      if (c->moveTimeLine()->state() != QTimeLine::NotRunning)
        return false;
    }
    return true;
  }));
  EXPECT_EQ("0", FooterCount());
  card->ShowButtons(true);  // As the pointer over the front card does.
  ClickItem(flow, card->downloadButton());

  ASSERT_TRUE(WaitForAddOf(gid));
  EXPECT_EQ("1", FooterCount());
  const QString name = card->name();
  EXPECT_TRUE(WaitForBalloon(
      QString::fromUtf8("成功添加游戏《%1》的下载任务，即将为您下载...").arg(name)));
  EXPECT_TRUE(WaitForBalloon(QString::fromUtf8("开始游戏《%1》的下载任务...").arg(name)));

  // The engine finishes every package with the server's bytes, so each
  // file's MD5 is the package's key.
  for (size_t i = 0; i < game.packages.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string& key = game.packages[i].md5;
    ASSERT_TRUE(control_->WaitForCall("start " + key));
    const std::string content = test::ReadFile(www_ + "/files/" + std::to_string(gid) +
                                               "/" + test::PackageName(game, i));
    ASSERT_EQ(static_cast<size_t>(game.packages[i].size), content.size());
    control_->Complete(key, content);
  }
  EXPECT_TRUE(WaitForBalloon(
      QString::fromUtf8("游戏《%1》的下载任务已完成，马上为您安装").arg(name)));
  EXPECT_TRUE(QTest::qWaitFor([this] { return FooterCount() == "0"; }, kWaitMs));
  EXPECT_EQ(game.packages.size(), Adds());  // One engine task per package.
  EXPECT_FALSE(app()->getRootInterface()->game_has_download(gid));
}

TEST_F(AllgameDownloadsRealRootTest, ALibraryTilesDownloadButtonStartsADownload) {
  pane_->showLibrary();
  GameLibraryWidget* library = pane_->library();
  ASSERT_TRUE(
      QTest::qWaitFor([library] { return !library->tiles().isEmpty(); }, kWaitMs));
  app()->rooTimerOut();
  GameLibraryItem* tile = library->tiles().front();
  ASSERT_TRUE(tile->downloadButton()->isEnabled());
  ASSERT_EQ(0u, Adds());
  ClickItem(library, tile->downloadButton());

  EXPECT_TRUE(WaitForAddOf(tile->gameId()));
  EXPECT_EQ(1u, Adds());
  EXPECT_TRUE(app()->getRootInterface()->game_has_download(tile->gameId()));
  app()->rooTimerOut();
  EXPECT_FALSE(tile->downloadButton()->isEnabled());
}

TEST_F(AllgameDownloadsRealRootTest, TheDetailsWindowsDownloadButtonStartsADownload) {
  const p2sp::gid gid = pane_->coverFlow()->cards().back()->gameId();
  app()->ShowGameDetails(gid);
  GameInfoDetailsWidget* details = nullptr;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* window = qobject_cast<GameInfoDetailsWidget*>(widget))
      details = window;
  }
  ASSERT_NE(nullptr, details);
  ASSERT_EQ(gid, details->game_id());
  auto* button = details->findChild<QPushButton*>("pushButton_download");
  ASSERT_NE(nullptr, button);
  app()->rooTimerOut();
  ASSERT_TRUE(button->isEnabled());
  ASSERT_EQ(0u, Adds());
  QTest::mouseClick(button, Qt::LeftButton);

  EXPECT_TRUE(WaitForAddOf(gid));
  EXPECT_EQ(1u, Adds());
  EXPECT_TRUE(app()->getRootInterface()->game_has_download(gid));
  app()->rooTimerOut();
  EXPECT_FALSE(button->isEnabled());
}

}  // namespace
