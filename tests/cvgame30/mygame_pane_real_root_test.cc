// The my-games pane of the main window over the real delegate root: the
// catalogue on nginx, the fake engine library in place of libzarnith3.so. A
// download started by the application object shows as a row whose pause,
// start and delete buttons reach the engine; an installed game shows its
// play layout.
#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include "cvgame30/config_window.h"
#include "cvgame30/main_window.h"
#include "cvgame30/mygame_pane.h"
#include "cvgame30/mygame_row.h"
#include "gtest/gtest.h"
#include "platform/registry_store.h"
#include "tests/desktop_support/modal_driver.h"
#include "tests/desktop_support/mygame_real_root_fixture.h"
#include "tests/desktop_support/qt_wait.h"
#include "tests/desktop_support/real_root_deployment.h"
#include "tests/desktop_support/real_root_fixture.h"
#include "tests/support/catalogue_fixture.h"
#include "tests/support/fake_engine/fake_engine_control.h"
#include "tests/support/http_test_server.h"
#include "tests/support/local_games_fixture.h"

namespace {

// Game 1 of the sample catalogue, detected through the file class ".cvg1".
constexpr p2sp::gid kGame = 1;

class MygamePaneRealRootTest : public test::MygameRealRootTest {
 protected:
  test::Catalogue MakeCatalogue(const std::string& base_url) override {
    return test::SampleCatalogue(base_url);
  }

  // Starts the application object and shows the main window's my-games pane.
  MainMygameWidget* ShowPane() {
    if (!StartApp())
      return nullptr;
    app_->showMainWidget();
    return app_->getMainWindow()->findChild<MainMygameWidget*>();
  }

  // The row of |game| in |pane|, or null.
  static CustomListItem* RowOf(const MainMygameWidget* pane, p2sp::gid game) {
    for (int i = 0; i < pane->rowCount(); ++i) {
      if (pane->rowAt(i) && pane->rowAt(i)->gameid() == game)
        return pane->rowAt(i);
    }
    return nullptr;
  }

  // Two refreshes, then waits for |control| of |row| to slide to |at| and
  // for the row's slides to run out.
  bool RefreshAndSettle(QWidget* row, const char* control, QPoint at) {
    app_->rooTimerOut();
    app_->rooTimerOut();
    QWidget* moving = row->findChild<QWidget*>(control);
    return moving && QTest::qWaitFor([row, moving, at] {
             return !test::Animating(row) && moving->pos() == at;
           });
  }

  // The key the engine got with the first "add", or "".
  std::string AddedKey() {
    for (const std::string& call : control_->Calls()) {
      if (call.rfind("add ", 0) == 0) {
        std::istringstream words(call.substr(4));
        std::string key;
        words >> key;
        return key;
      }
    }
    return std::string();
  }
};

QPushButton* Button(QWidget* row, const char* name) {
  return row->findChild<QPushButton*>(name);
}

TEST_F(MygamePaneRealRootTest, ADownloadShowsAsARowWhoseButtonsReachTheEngine) {
  MainMygameWidget* pane = ShowPane();
  ASSERT_NE(nullptr, pane);
  EXPECT_EQ(nullptr, RowOf(pane, kGame));

  ASSERT_TRUE(app_->DownloadGame(kGame));
  ASSERT_TRUE(control_->WaitForCallStarting("add "));
  const std::string key = AddedKey();
  ASSERT_FALSE(key.empty());
  CustomListItem* row = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] {
    app_->rooTimerOut();
    row = RowOf(pane, kGame);
    return row != nullptr;
  }));

  QPushButton* pause = Button(row, "btn_pause");
  ASSERT_TRUE(QTest::qWaitFor([&] {
    app_->rooTimerOut();
    return pause->isVisible() && pause->isEnabled();
  }));
  pause->click();
  EXPECT_TRUE(control_->WaitForCall("stop " + key));

  QPushButton* start = Button(row, "btn_start");
  ASSERT_TRUE(QTest::qWaitFor([&] {
    app_->rooTimerOut();
    return start->isVisible() && start->isEnabled();
  }));
  start->click();
  EXPECT_TRUE(control_->WaitForCall("start " + key));

  QPushButton* remove_task = Button(row, "btn_delete_task");
  ASSERT_TRUE(QTest::qWaitFor([&] {
    app_->rooTimerOut();
    return remove_task->isEnabled();
  }));
  {
    test::ModalDriver driver;
    driver.ClickWhenModal("pushButton_yes");
    remove_task->click();
    EXPECT_EQ(0u, driver.pending());
  }
  EXPECT_TRUE(control_->WaitForCall("delete " + key));
  // Neither downloading nor installed any more: the row goes.
  EXPECT_TRUE(QTest::qWaitFor([&] {
    app_->rooTimerOut();
    return RowOf(pane, kGame) == nullptr;
  }));
}

TEST_F(MygamePaneRealRootTest, AnInstalledGameShowsThePlayLayout) {
  const test::CatalogueGame* game = nullptr;
  for (const test::CatalogueGame& g : catalogue_.games) {
    if (g.gid == kGame)
      game = &g;
  }
  ASSERT_NE(nullptr, game);
  const std::string games = folder_.Child("games");
  ASSERT_TRUE(test::SetFileAssociation(platform::RegistryStore::DefaultPath(), u".cvg1",
                                       u"Cvg1", games + "/g1/bin/g1"));
  ASSERT_TRUE(test::WriteFileMakingFolders(games + "/g1/bin/g1", "x"));
  ASSERT_TRUE(test::WriteFileMakingFolders(games + "/g1/config/element/version.sw",
                                           game->server_version + "\r\n"));

  MainMygameWidget* pane = ShowPane();
  ASSERT_NE(nullptr, pane);
  ASSERT_TRUE(app_->getRootInterface()->game_playable(kGame));
  ASSERT_TRUE(QTest::qWaitFor([&] { return RowOf(pane, kGame) != nullptr; }));
  CustomListItem* row = RowOf(pane, kGame);
  ASSERT_TRUE(RefreshAndSettle(row, "btn_play_game", QPoint(124, 116)));

  const QPushButton* play = Button(row, "btn_play_game");
  EXPECT_EQ(QPoint(124, 116), play->pos());
  EXPECT_TRUE(play->isEnabled());
  EXPECT_EQ(QPoint(14, 116), row->findChild<QLabel*>("label")->pos());
  EXPECT_EQ(QPoint(47, 116), row->findChild<QLabel*>("lb_curver")->pos());
  EXPECT_NE(QPoint(124, 116), Button(row, "btn_update_game")->pos());
}

}  // namespace

namespace {

// The settings window's Apply reaches the engine: the limits become the
// engine's download limit through the root.
TEST_F(MygamePaneRealRootTest, TheSettingsWindowsLimitsReachTheEngine) {
  ASSERT_TRUE(StartApp());
  cvConfigWindow window(nullptr, {});
  window.findChild<QCheckBox*>("checkBox_maxdownloadspeed")->setChecked(true);
  window.findChild<QSpinBox*>("spinBox_maxdownloadspeed")->setValue(100);
  window.show();
  window.findChild<QPushButton*>("pushButton_apply")->click();
  control_->Sync();
  EXPECT_TRUE(QTest::qWaitFor([&] { return control_->MaxDownloadSpeed() == 102400; },
                              test::kWaitMs))
      << control_->MaxDownloadSpeed();
}

}  // namespace

namespace {

// The catalogue served by the scriptable HTTP server, so that a test can
// make a document's answer wait.
class MygamePaneHeldIndexTest : public MygamePaneRealRootTest {
 protected:
  test::Catalogue MakeCatalogue(const std::string&) override {
    return test::SampleCatalogue(server_.base_url());
  }

  void SetUp() override {
    MygamePaneRealRootTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    // Every file of the catalogue folder at its path.
    const std::filesystem::path www = folder_.Child("www");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(www)) {
      if (entry.is_regular_file()) {
        server_.SetRoute("/" + entry.path().lexically_relative(www).generic_string(),
                         test::HttpResponse::Ok(test::ReadFile(entry.path().string())));
      }
    }
  }

  test::HttpTestServer server_;
};

// The index server holds its answer while a download is added: the row
// shows the download as waiting and its delete cancels it; the count
// follows the rows.
TEST_F(MygamePaneHeldIndexTest, ADownloadWhoseIndexIsHeldWaitsAndIsCancelled) {
  MainMygameWidget* pane = ShowPane();
  ASSERT_NE(nullptr, pane);
  auto* count = pane->findChild<QLabel*>("label_gamecount");
  ASSERT_EQ(QString("0"), count->text());
  test::HttpResponse held;
  held.never_answer = true;
  server_.SetRoute(catalogue_.IndexPath(kGame), held);
  const size_t requests = server_.request_count();

  ASSERT_TRUE(app_->DownloadGame(kGame));
  ASSERT_TRUE(server_.WaitForRequests(requests + 1, std::chrono::seconds(20)));
  CustomListItem* row = RowOf(pane, kGame);
  ASSERT_NE(nullptr, row);
  EXPECT_EQ(QString("1"), count->text());
  ASSERT_TRUE(RefreshAndSettle(row, "label_waiting", QPoint(60, 115)));
  EXPECT_EQ(QString("等待中..."), row->findChild<QLabel*>("label_waiting")->text());
  QPushButton* remove_task = Button(row, "btn_delete_task");
  EXPECT_TRUE(remove_task->isVisibleTo(row) && remove_task->isEnabled());
  EXPECT_FALSE(Button(row, "btn_start")->isEnabled());
  EXPECT_FALSE(Button(row, "btn_pause")->isEnabled());

  {
    test::ModalDriver driver;
    driver.ClickWhenModal("pushButton_yes");
    remove_task->click();
    EXPECT_EQ(0u, driver.pending());
  }
  EXPECT_TRUE(QTest::qWaitFor([&] {
    app_->rooTimerOut();
    return RowOf(pane, kGame) == nullptr;
  }));
  EXPECT_EQ(QString("0"), count->text());
  EXPECT_FALSE(app_->getRootInterface()->game_has_download(kGame));
  // Nothing of it reached the engine.
  EXPECT_EQ("", AddedKey());
}

}  // namespace

namespace {

// The real engine library downloads game 1's package from nginx, slowly;
// nginx stops half-way.
class MygamePaneStalledDownloadTest : public MygamePaneRealRootTest {
 protected:
  static constexpr int64 kPackageSize = 8 << 20;

  void SetUp() override {
    MygamePaneRealRootTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    // The fixture's nginx again, at a rate that keeps the download running.
    nginx_->Stop();
    test::NginxServerOptions options;
    options.rate_limit = 256 << 10;
    options.send_chunk = 32 << 10;
    nginx_.reset(new test::NginxServer(folder_.Child("www"), options));
    ASSERT_TRUE(nginx_->Start()) << nginx_->error();
    catalogue_ = test::SampleCatalogue(nginx_->Url(""));
    catalogue_.games[0].packages[0].size = kPackageSize;
    ASSERT_TRUE(test::WriteCatalogue(folder_.Child("www"), &catalogue_));
  }

  MainMygameWidget* ShowPaneWithTheRealEngine() {
    app_ = cvgameAppDelegate::instance();
    AppServices services = DefaultAppServices();
    services.deployment_values = test::RealRootDeployment(
        catalogue_.ConfigUrl(), ZARNITH3_LIBRARY, folder_.Child("list.xml"));
    services.create_client = nullptr;
    app_->setServices(services);
    if (!app_->init() || !app_->getRootInterface() || !app_->getMainWindow())
      return nullptr;
    app_->showMainWidget();
    return app_->getMainWindow()->findChild<MainMygameWidget*>();
  }
};

// While data flows the row shows the speed; once the package server stops
// answering, the row says it is connecting instead of "0 字节/s".
TEST_F(MygamePaneStalledDownloadTest, ADownloadWhoseServerStoppedSaysItIsConnecting) {
  MainMygameWidget* pane = ShowPaneWithTheRealEngine();
  ASSERT_NE(nullptr, pane);
  ASSERT_TRUE(app_->DownloadGame(kGame));
  p2sp::interface_root* root = app_->getRootInterface();
  QLabel* speed = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        app_->rooTimerOut();
        CustomListItem* row = RowOf(pane, kGame);
        speed = row ? row->findChild<QLabel*>("label_dlspeed") : nullptr;
        p2sp::did id = p2sp::k_no_did;
        p2sp::download d;
        return speed && root->get_did(kGame, false, &id) && root->get_download(id, &d) &&
               d.status_ == p2sp::download_downloading && d.speed_.download_speed_ > 0 &&
               speed->text().endsWith("/s");
      },
      test::kWaitMs));
  EXPECT_NE(QString("0 字节/s"), speed->text());

  nginx_->Stop();
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        app_->rooTimerOut();
        return speed->text() == QString("连接中...");
      },
      test::kWaitMs))
      << speed->text().toStdString();
  p2sp::did id = p2sp::k_no_did;
  ASSERT_TRUE(root->get_did(kGame, false, &id));
  EXPECT_TRUE(root->is_download_downloading(id));
}

}  // namespace
