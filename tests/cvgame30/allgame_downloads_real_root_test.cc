// Downloads started from the all-games pane and the details window over the
// real delegate root: the catalogue on nginx, the fake engine library in
// place of libzarnith3.so, the tray a recorder. The front card's download
// button takes a game to completion; the library tile's and the details
// window's buttons each start one.
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QGraphicsView>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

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
#include "tests/desktop_support/qt_wait.h"
#include "tests/desktop_support/real_root_deployment.h"
#include "tests/support/catalogue_fixture.h"
#include "tests/support/fake_engine/fake_engine_control.h"
#include "tests/support/http_test_server.h"
#include "tests/support/local_games_fixture.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_support.h"
#include "vudoz2iderovuvdelegate/p2sp_root.h"

namespace {

constexpr int kWaitMs = 20000;

class AllgameDownloadsRealRootTest : public ::testing::Test {
 protected:
  // Serves the catalogue written below www_ at |base_url|; false skips
  // the test.
  virtual bool Serve(std::string* base_url) {
    if (!test::NginxServer::IsAvailable())
      return false;
    nginx_.reset(new test::NginxServer(www_));
    EXPECT_TRUE(nginx_->Start()) << nginx_->error();
    *base_url = nginx_->Url("");
    return true;
  }

  void SetUp() override {
    ASSERT_TRUE(app_.ok());
    www_ = app_.folder().Child("www");
    ASSERT_TRUE(test::WriteFileMakingFolders(www_ + "/.keep", ""));
    std::string base_url;
    if (!Serve(&base_url))
      GTEST_SKIP() << "nginx is not installed";
    ASSERT_FALSE(HasFailure());
    control_ = test::FakeEngineControlOf(FAKE_ZARNITH3_LIBRARY);
    ASSERT_NE(nullptr, control_);
    control_->Reset();
    catalogue_ = test::DownloadCatalogue(base_url, 4096, 1024);
    catalogue_.base_url = base_url;
    ASSERT_TRUE(test::WriteCatalogue(www_, &catalogue_));
    ASSERT_NO_FATAL_FAILURE(Served());
    ASSERT_TRUE(
        SettingsFile(SettingsFilePath())
            .WriteText(SettingsKey::kPath, QString::fromStdString(app_.download_root())));

    // The real root over the catalogue and the fake engine; the recording
    // tray of the fakes; no account client.
    AppServices& services = app_.services();
    const AppServices defaults = DefaultAppServices();
    services.create_root = defaults.create_root;
    if (fetch_deadline_ms_) {
      const int deadline = fetch_deadline_ms_;
      services.create_root = [deadline](p2sp::interface_root_delegate* delegate) {
        p2sp::root_options options = p2sp::default_root_options();
        options.fetch_timeout_ms = deadline;
        options.fetch_deadline_ms = deadline;
        return p2sp::create_root(delegate, std::move(options));
      };
    }
    services.release_root = defaults.release_root;
    services.create_client = nullptr;
    services.deployment_values = test::RealRootDeployment(
        catalogue_.ConfigUrl(), FAKE_ZARNITH3_LIBRARY, app_.folder().Child("list.xml"));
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

  // Called once the catalogue is written, before the root starts.
  virtual void Served() {}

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

  // When not 0, the root's limit on each server document fetch.
  int fetch_deadline_ms_ = 0;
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
  ASSERT_TRUE(test::WaitUntilStill(flow->cards()));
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
  // The shown library scrolls to its first page; a click during the turn
  // would land on another tile.
  ASSERT_TRUE(QTest::qWaitFor(
      [library] {
        return !library->isTurningPage() && !library->navigator()->isMoving();
      },
      kWaitMs));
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

// The catalogue from the HTTP double, so that a game's index can answer
// late, or never, once the root has started; a fetch gives up after 2 s.
class DownloadClickStallTest : public AllgameDownloadsRealRootTest {
 protected:
  DownloadClickStallTest() { fetch_deadline_ms_ = 2000; }

  bool Serve(std::string* base_url) override {
    *base_url = server_.base_url();
    return true;
  }

  void Served() override {
    std::vector<std::string> paths = {"/p2sp_n/p2sp.xml", "/p2sp_n/p2sp_game_list.xml"};
    for (const test::CatalogueGame& game : catalogue_.games) {
      paths.push_back(catalogue_.IndexPath(game.gid));
      for (size_t i = 0; i < game.packages.size(); ++i) {
        paths.push_back("/p2sp_n/0/" + game.packages[i].md5 + ".xml");
        paths.push_back("/files/" + std::to_string(game.gid) + "/" +
                        test::PackageName(game, i));
      }
    }
    for (const std::string& path : paths) {
      const std::string body = test::ReadFile(www_ + path);
      ASSERT_FALSE(body.empty()) << path;
      server_.SetRoute(path, test::HttpResponse::Ok(body));
    }
  }

  size_t IndexRequests(p2sp::gid gid) const {
    const std::string path = catalogue_.IndexPath(gid);
    size_t count = 0;
    for (const test::HttpRequest& request : server_.requests())
      count += request.path == path;
    return count;
  }

  test::HttpTestServer server_;
};

// How long a download click holds the GUI thread when the game's index
// answers late: the root fetches the index after add_task has answered. The
// figures go to the test's properties (no timed assertion).
TEST_F(DownloadClickStallTest, ALateIndexNoLongerHoldsTheDownloadClick) {
  const QList<GameCardItem*>& cards = pane_->coverFlow()->cards();
  const std::vector<std::chrono::milliseconds> delays = {std::chrono::milliseconds(0),
                                                         std::chrono::milliseconds(300)};
  ASSERT_LE(delays.size(), static_cast<size_t>(cards.size()));
  for (size_t i = 0; i < delays.size(); ++i) {
    const p2sp::gid gid = cards[static_cast<int>(i)]->gameId();
    SCOPED_TRACE(gid);
    const std::string path = catalogue_.IndexPath(gid);
    test::HttpResponse late = test::HttpResponse::Ok(test::ReadFile(www_ + path));
    late.delay_before_headers = delays[i];
    server_.SetRoute(path, late);
    const size_t fetched_before = IndexRequests(gid);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(app()->DownloadGame(gid));
    const auto stall = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);

    EXPECT_TRUE(QTest::qWaitFor([&] { return IndexRequests(gid) == fetched_before + 1; },
                                kWaitMs));
    EXPECT_TRUE(WaitForAddOf(gid));
    const std::string name = "stall_ms_index_delay_" + std::to_string(delays[i].count());
    RecordProperty(name, static_cast<int>(stall.count()));
    std::printf("%s %lld\n", name.c_str(), static_cast<long long>(stall.count()));
  }
}

// With the catalogue server hung (it accepts the index request and never
// answers), a download click returns at once and the GUI thread's event loop
// keeps turning (a timer keeps firing) while the index is fetched; the game
// shows a download meanwhile, and once the fetch gives up the add goes on
// with the stored game to its usual end.
TEST_F(DownloadClickStallTest, AHungCatalogueServerNeverHoldsTheGuiThread) {
  const p2sp::gid gid = pane_->coverFlow()->cards()[0]->gameId();
  test::HttpResponse hung;
  hung.never_answer = true;
  server_.SetRoute(catalogue_.IndexPath(gid), hung);
  const size_t fetched_before = IndexRequests(gid);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  Clock::time_point last_tick = start;
  Clock::duration longest_gap{0};
  QTimer timer;
  timer.setInterval(10);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    const Clock::time_point now = Clock::now();
    longest_gap = std::max(longest_gap, now - last_tick);
    last_tick = now;
  });
  timer.start();

  EXPECT_TRUE(app()->DownloadGame(gid));
  const Clock::duration click = Clock::now() - start;
  EXPECT_TRUE(app()->getRootInterface()->game_has_download(gid));
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return IndexRequests(gid) == fetched_before + 1; }, kWaitMs));
  ASSERT_TRUE(QTest::qWaitFor([this] { return Adds() > 0; }, kWaitMs));
  timer.stop();
  const Clock::duration span = Clock::now() - start;
  // The add came after the fetch held on for its 2 s: a GUI thread held by
  // the click or by the fetch would show one gap between ticks (or one click)
  // as long as most of that span. On a busy machine the ticks come late and
  // few, but spread over the span.
  EXPECT_LT(click, span / 2);
  EXPECT_LT(longest_gap, span / 2);
  EXPECT_TRUE(WaitForAddOf(gid));
  const QString name = pane_->coverFlow()->cards()[0]->name();
  EXPECT_TRUE(WaitForBalloon(
      QString::fromUtf8("成功添加游戏《%1》的下载任务，即将为您下载...").arg(name)));
}

}  // namespace
