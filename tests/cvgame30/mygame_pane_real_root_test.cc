// The my-games pane of the main window over the real delegate root: the
// catalogue on nginx, the fake engine library in place of libzarnith3.so. A
// download started by the application object shows as a row whose pause,
// start and delete buttons reach the engine; an installed game shows its
// play layout.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QUrl>

#include "base/md5.h"
#include "cvgame30/config_window.h"
#include "cvgame30/main_window.h"
#include "cvgame30/mygame_pane.h"
#include "cvgame30/mygame_row.h"
#include "cvgame30/mygame_row_state.h"
#include "gtest/gtest.h"
#include "platform/file_lock.h"
#include "platform/registry_store.h"
#include "tests/desktop_support/desktop_services_recorder.h"
#include "tests/desktop_support/modal_driver.h"
#include "tests/desktop_support/mygame_real_root_fixture.h"
#include "tests/desktop_support/qt_wait.h"
#include "tests/desktop_support/real_root_deployment.h"
#include "tests/desktop_support/real_root_fixture.h"
#include "tests/desktop_support/recording_tray.h"
#include "tests/desktop_support/screenshot.h"
#include "tests/support/catalogue_fixture.h"
#include "tests/support/fake_engine/fake_engine_control.h"
#include "tests/support/http_test_server.h"
#include "tests/support/hung_share.h"
#include "tests/support/local_games_fixture.h"
#include "tests/support/scoped_mount.h"
#include "tests/support/write_faults.h"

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

  // Starts the application object on the real root and engine library,
  // reading the catalogue the fixture serves, with |trays| (if any) as its
  // tray, and shows the my-games pane.
  MainMygameWidget* ShowPaneWithTheRealEngine(test::TrayMaker* trays = nullptr) {
    app_ = cvgameAppDelegate::instance();
    AppServices services = DefaultAppServices();
    services.deployment_values = test::RealRootDeployment(
        catalogue_.ConfigUrl(), ZARNITH3_LIBRARY, folder_.Child("list.xml"));
    services.create_client = nullptr;
    // The install that follows a completed download is cancelled at its
    // folder question.
    services.choose_install_folder = [](const QString&, const QString&) {
      return QString();
    };
    if (trays)
      trays->Services(&services);
    app_->setServices(services);
    if (!app_->init() || !app_->getRootInterface() || !app_->getMainWindow())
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

// The engine's progress and speed reports reach the row at the refresh
// after them, report after report: its bar and its speed follow them.
TEST_F(MygamePaneRealRootTest, ARowShowsEachReportedProgressAndSpeedAtTheNextRefresh) {
  MainMygameWidget* pane = ShowPane();
  ASSERT_NE(nullptr, pane);
  ASSERT_TRUE(app_->DownloadGame(kGame));
  ASSERT_TRUE(control_->WaitForCallStarting("start "));
  const std::string key = AddedKey();
  ASSERT_FALSE(key.empty());
  p2sp::interface_root* root = app_->getRootInterface();
  p2sp::did id = p2sp::k_no_did;
  ASSERT_TRUE(root->get_did(kGame, false, &id));
  p2sp::download download;
  ASSERT_TRUE(root->get_download(id, &download));
  ASSERT_FALSE(download.packages_.empty());
  const uint64_t package = download.packages_.begin()->second.size_;
  const uint64_t total = download.size_;
  ASSERT_GT(total, 0u);
  CustomListItem* row = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] {
    app_->rooTimerOut();
    row = RowOf(pane, kGame);
    return row != nullptr;
  }));
  auto* bar = row->findChild<QProgressBar*>("progressBar");
  auto* speed = row->findChild<QLabel*>("label_dlspeed");
  ASSERT_NE(nullptr, bar);
  ASSERT_NE(nullptr, speed);

  const struct {
    uint64_t verified;
    int bytes_per_second;
  } kReports[] = {{package / 4, 40960}, {package / 2, 81920}, {package * 3 / 4, 20480}};
  for (const auto& report : kReports) {
    SCOPED_TRACE(report.verified);
    control_->Progress(key, report.verified);
    control_->Speed(key, report.bytes_per_second);
    const int value = RowProgressValue(
        static_cast<float>(static_cast<double>(report.verified) / total));
    const QString text = RowSpeedText(report.bytes_per_second);
    EXPECT_TRUE(QTest::qWaitFor([&] {
      app_->rooTimerOut();
      return std::abs(bar->value() - value) <= 1 && speed->text() == text;
    })) << bar->value()
        << " for " << value << ", \"" << speed->text().toStdString() << "\" for \""
        << text.toStdString() << "\"";
  }
}

// Game 1 installed under the test's folder, as its check finds it; the
// game's file is returned.
std::string InstallGame1(const test::Catalogue& catalogue, const std::string& games) {
  const test::CatalogueGame* game = nullptr;
  for (const test::CatalogueGame& g : catalogue.games) {
    if (g.gid == kGame)
      game = &g;
  }
  EXPECT_NE(nullptr, game);
  if (!game ||
      !test::SetFileAssociation(platform::RegistryStore::DefaultPath(), u".cvg1", u"Cvg1",
                                games + "/g1/bin/g1") ||
      !test::WriteFileMakingFolders(games + "/g1/bin/g1", "x") ||
      !test::WriteFileMakingFolders(games + "/g1/config/element/version.sw",
                                    game->server_version + "\r\n"))
    return std::string();
  return games + "/g1/bin/g1";
}

TEST_F(MygamePaneRealRootTest, AnInstalledGameShowsThePlayLayout) {
  ASSERT_FALSE(InstallGame1(catalogue_, folder_.Child("games")).empty());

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

// Quick clicks on the folder button of an installed game's row, its
// folder on the local disk: the file manager is asked to open it once a
// second at most (not a window per click), and again after a second.
TEST_F(MygamePaneRealRootTest, AQuickRunOfClicksOnTheFolderButtonOpensOneWindow) {
  const std::string file = InstallGame1(catalogue_, folder_.Child("games"));
  ASSERT_FALSE(file.empty());
  test::DesktopServicesRecorder desktop;
  MainMygameWidget* pane = ShowPane();
  ASSERT_NE(nullptr, pane);
  ASSERT_TRUE(QTest::qWaitFor([&] { return RowOf(pane, kGame) != nullptr; }));
  CustomListItem* row = RowOf(pane, kGame);
  ASSERT_TRUE(RefreshAndSettle(row, "btn_play_game", QPoint(124, 116)));
  QPushButton* details = Button(row, "btn_game_details");
  ASSERT_TRUE(details->isVisible() && details->isEnabled());
  const std::string kOpened =
      "open " + QUrl::fromLocalFile(QString::fromStdString(folder_.Child("games/g1/bin")))
                    .toString()
                    .toStdString();

  // Clicks as quick as the event loop turns, for two and a half seconds.
  constexpr int kClickingMs = 2500;
  QElapsedTimer clicking;
  clicking.start();
  int clicks = 0;
  (void)QTest::qWaitFor(
      [&] {
        QTest::mouseClick(details, Qt::LeftButton);
        ++clicks;
        return clicking.hasExpired(kClickingMs);
      },
      test::kWaitMs);
  const qint64 clicked_ms = clicking.elapsed();
  // The folder opens once its look at the file answered; the clicks took
  // their turns while they came.
  ASSERT_TRUE(QTest::qWaitFor([&] { return desktop.Lines().size() >= 2; }, test::kWaitMs))
      << clicks << " clicks";
  const std::vector<std::string> opened = desktop.Lines();
  EXPECT_LE(static_cast<qint64>(opened.size()),
            clicked_ms / CustomListItem::kFolderOpenIntervalMs + 1)
      << clicks << " clicks in " << clicked_ms << " ms";
  for (const std::string& url : opened)
    EXPECT_EQ(kOpened, url);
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
  ASSERT_TRUE(
      QTest::qWaitFor([&window] { return !window.lookingAtFolder(); }, test::kWaitMs));
  EXPECT_EQ(QDialog::Accepted, window.result());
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
  // The row comes with the list's refresh, once the games' recheck answered.
  (void)QTest::qWaitFor([&] { return RowOf(pane, kGame) != nullptr; }, test::kWaitMs);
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

// A package server that stops sending in the middle of its answers (its
// process stopped: the connections stay open, nothing comes): the speed the
// row shows falls with what arrives, to "连接中...", and comes back once the
// server sends again.
TEST_F(MygamePaneStalledDownloadTest, AStalledServerTakesTheSpeedShownDown) {
  MainMygameWidget* pane = ShowPaneWithTheRealEngine();
  ASSERT_NE(nullptr, pane);
  ASSERT_TRUE(app_->DownloadGame(kGame));
  p2sp::interface_root* root = app_->getRootInterface();
  QLabel* speed = nullptr;
  auto flowing = [&] {
    app_->rooTimerOut();
    CustomListItem* row = RowOf(pane, kGame);
    speed = row ? row->findChild<QLabel*>("label_dlspeed") : nullptr;
    p2sp::did id = p2sp::k_no_did;
    p2sp::download d;
    return speed && root->get_did(kGame, false, &id) && root->get_download(id, &d) &&
           d.status_ == p2sp::download_downloading && d.speed_.download_speed_ > 0 &&
           speed->text().endsWith("/s") && speed->text() != QString("0 字节/s");
  };
  ASSERT_TRUE(QTest::qWaitFor(flowing, test::kWaitMs));

  const pid_t server = nginx_->pid();
  ASSERT_LT(0, server);
  ASSERT_EQ(0, kill(server, SIGSTOP));
  const bool fell = QTest::qWaitFor(
      [&] {
        app_->rooTimerOut();
        return speed->text() == QString("连接中...");
      },
      test::kWaitMs);
  const QString shown = speed->text();
  ASSERT_EQ(0, kill(server, SIGCONT));
  EXPECT_TRUE(fell) << shown.toStdString();
  p2sp::did id = p2sp::k_no_did;
  ASSERT_TRUE(root->get_did(kGame, false, &id));
  EXPECT_TRUE(root->is_download_downloading(id));
  EXPECT_TRUE(QTest::qWaitFor(flowing, test::kWaitMs)) << speed->text().toStdString();
}

// The download's folder is on a share that stops answering while the
// download runs: nothing more is written, so nothing more arrives, and the
// speed the row shows falls to it, to "连接中...", as long as the share
// hangs (the engine, held by the share, tells no speed meanwhile).
TEST_F(MygamePaneStalledDownloadTest, AFolderThatStopsAnsweringTakesTheSpeedShownDown) {
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << "needs a FUSE share: " << share.why();
  ASSERT_TRUE(test::WriteFileMakingFolders(share.mount_point() + "/dl/.keep", ""));
  ASSERT_EQ(0, symlink((share.mount_point() + "/dl").c_str(),
                       folder_.Child("downloads").c_str()));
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
               d.progress_.verified_ > 0 && speed->text().endsWith("/s") &&
               speed->text() != QString("0 字节/s");
      },
      test::kWaitMs));

  ASSERT_TRUE(share.Block());
  test::ShareWatchdog watchdog(&share, std::chrono::seconds(60));
  const bool fell = QTest::qWaitFor(
      [&] {
        app_->rooTimerOut();
        return speed->text() == QString("连接中...");
      },
      test::kWaitMs);
  const QString shown = speed->text();
  EXPECT_TRUE(fell) << shown.toStdString();
  EXPECT_FALSE(watchdog.fired()) << "the share had to be let go";
  ASSERT_TRUE(share.Release());
  app_->cleanup();
  delete app_;
  app_ = nullptr;
}

}  // namespace

namespace {

// The real engine library downloads game 1's package from the scriptable
// HTTP server, which serves the catalogue and answers for the package as the
// test says: an error status, wrong bytes, or the file at a pace that keeps
// the download running.
class MygamePaneServerAnswerTest : public MygamePaneRealRootTest {
 protected:
  static constexpr int64 kPackageSize = 4 << 20;

  test::Catalogue MakeCatalogue(const std::string&) override {
    test::Catalogue catalogue = test::SampleCatalogue(server_.base_url());
    catalogue.games[0].packages[0].size = kPackageSize;
    return catalogue;
  }

  void SetUp() override {
    MygamePaneRealRootTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    const std::filesystem::path www = folder_.Child("www");
    package_path_ = "/files/" + std::to_string(kGame) + "/" +
                    test::PackageName(catalogue_.games[0], 0);
    package_ = test::ReadFile(www.string() + package_path_);
    ASSERT_EQ(static_cast<size_t>(kPackageSize), package_.size());
    for (const auto& entry : std::filesystem::recursive_directory_iterator(www)) {
      if (entry.is_regular_file()) {
        server_.SetRoute("/" + entry.path().lexically_relative(www).generic_string(),
                         test::HttpResponse::Ok(test::ReadFile(entry.path().string())));
      }
    }
  }

  // The package served whole again, slowly enough that the download is
  // still running when the test looks.
  void FixThePackage() {
    test::HttpResponse slow = test::HttpResponse::Ok(package_);
    slow.chunk_size = 16 << 10;
    slow.delay_between_chunks = std::chrono::milliseconds(100);
    server_.SetRoute(package_path_, slow);
  }

  // Refreshes the rows until |done| holds (or the wait ends).
  bool RefreshUntil(const std::function<bool()>& done) {
    return QTest::qWaitFor(
        [&] {
          app_->rooTimerOut();
          return done();
        },
        test::kWaitMs);
  }

  // The download of the game as the root has it now.
  p2sp::download Download() {
    p2sp::interface_root* root = app_->getRootInterface();
    p2sp::did id = p2sp::k_no_did;
    p2sp::download d;
    if (!root->get_did(kGame, false, &id) || !root->get_download(id, &d))
      return p2sp::download();
    return d;
  }

  // The balloon lines that hold |text|.
  std::vector<std::string> Balloons(const std::string& text) {
    std::vector<std::string> found;
    for (const std::string& line : trays_.lines().Lines()) {
      if (line.rfind("balloon ", 0) == 0 && line.find(text) != std::string::npos)
        found.push_back(line);
    }
    return found;
  }

  test::HttpTestServer server_;
  test::TrayMaker trays_;
  std::string package_path_;
  std::string package_;
};

// A package served slowly (a few KB a second): the row's size counts the
// bytes as they come, long before the first piece of 256 KB is verified;
// its progress bar counts the same bytes.
TEST_F(MygamePaneServerAnswerTest, ASlowDownloadShowsItsBytesBeforeAPieceIsVerified) {
  test::HttpResponse slow = test::HttpResponse::Ok(package_);
  slow.chunk_size = 2 << 10;
  slow.delay_between_chunks = std::chrono::milliseconds(200);
  server_.SetRoute(package_path_, slow);
  MainMygameWidget* pane = ShowPaneWithTheRealEngine(&trays_);
  ASSERT_NE(nullptr, pane);
  ASSERT_TRUE(app_->DownloadGame(kGame));
  const QString nothing = RowSizeText(0, kPackageSize);
  QLabel* size = nullptr;
  QProgressBar* bar = nullptr;
  uint64_t verified = 0;
  EXPECT_TRUE(RefreshUntil([&] {
    CustomListItem* row = RowOf(pane, kGame);
    size = row ? row->findChild<QLabel*>("label_downsize") : nullptr;
    bar = row ? row->findChild<QProgressBar*>() : nullptr;
    verified = Download().progress_.verified_;
    const uint64_t received = RowReceivedBytes(Download().progress_, kPackageSize);
    return size && bar && verified == 0 && size->isVisible() && size->text() != nothing &&
           size->text() == RowSizeText(received, kPackageSize) &&
           bar->value() == RowProgressValue(static_cast<float>(
                               static_cast<double>(received) / kPackageSize));
  })) << (size ? size->text().toStdString() : std::string("no row"))
      << " verified " << verified;
}

// A package server that answers 500: the row says so while the connections
// retry, the balloon names the server and not the user's network, and the
// download goes on by itself once the server is fixed.
TEST_F(MygamePaneServerAnswerTest, AServerAnswering500IsNamedAndRetried) {
  server_.SetRoute(package_path_, test::HttpResponse::Status(500, "oops"));
  MainMygameWidget* pane = ShowPaneWithTheRealEngine(&trays_);
  ASSERT_NE(nullptr, pane);
  ASSERT_TRUE(app_->DownloadGame(kGame));
  QLabel* speed = nullptr;
  ASSERT_TRUE(RefreshUntil([&] {
    CustomListItem* row = RowOf(pane, kGame);
    speed = row ? row->findChild<QLabel*>("label_dlspeed") : nullptr;
    return speed && speed->text() == QString("服务器出错（500），正在重试…");
  })) << (speed ? speed->text().toStdString() : std::string("no row"));
  CustomListItem* row = RowOf(pane, kGame);
  EXPECT_FALSE(row->findChild<QLabel*>("label_downsize")->isVisibleTo(row));
  EXPECT_EQ(0, row->findChild<QProgressBar*>("progressBar")->value());
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return !Balloons("（500）").empty(); }, test::kWaitMs));
  const std::vector<std::string> balloons = Balloons("（500）");
  EXPECT_EQ(1u, balloons.size());
  EXPECT_NE(std::string::npos, balloons[0].find("游戏服务器出错（500），正在重试"));
  EXPECT_NE(std::string::npos, balloons[0].find("不是您的网络问题"));
  EXPECT_EQ(std::string::npos, balloons[0].find("检查网络连接"));
  EXPECT_TRUE(Download().status_ == p2sp::download_downloading);

  // Fixed: the connections' next try gets the file.
  FixThePackage();
  ASSERT_TRUE(RefreshUntil([&] {
    return Download().progress_.verified_ > 0 && speed->text().endsWith("/s");
  })) << speed->text().toStdString();
  EXPECT_TRUE(row->findChild<QLabel*>("label_downsize")->isVisibleTo(row));
  EXPECT_EQ(0, Download().server_answer_.http_code_);
  // Reported once for the run.
  EXPECT_EQ(1u, Balloons("（500）").size());
}

// A package server that sends wrong bytes: nothing counts as downloaded,
// and once the connections gave up on its data (no peer sends) the download
// stops with the server named as the cause; resumed after the server is
// fixed, it downloads.
TEST_F(MygamePaneServerAnswerTest, AServerSendingWrongBytesStopsTheDownloadSayingWhy) {
  std::string wrong = package_;
  for (char& c : wrong)
    c = static_cast<char>(c ^ 0x5a);
  server_.SetRoute(package_path_, test::HttpResponse::Ok(wrong));
  MainMygameWidget* pane = ShowPaneWithTheRealEngine(&trays_);
  ASSERT_NE(nullptr, pane);
  ASSERT_TRUE(app_->DownloadGame(kGame));
  p2sp::interface_root* root = app_->getRootInterface();
  QLabel* speed = nullptr;
  ASSERT_TRUE(RefreshUntil([&] {
    CustomListItem* row = RowOf(pane, kGame);
    speed = row ? row->findChild<QLabel*>("label_dlspeed") : nullptr;
    return speed && Download().status_ == p2sp::download_stopped &&
           speed->text() == QString("服务器上的文件已损坏…");
  })) << (speed ? speed->text().toStdString() : std::string("no row"));
  CustomListItem* row = RowOf(pane, kGame);
  EXPECT_TRUE(speed->toolTip().contains("服务器上的游戏文件已损坏"));
  // Only verified bytes count, and none were.
  EXPECT_EQ(0u, Download().progress_.verified_);
  EXPECT_EQ(0, row->findChild<QProgressBar*>("progressBar")->value());
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return !Balloons("已损坏").empty(); }, test::kWaitMs));
  const std::vector<std::string> balloons = Balloons("已损坏");
  EXPECT_EQ(1u, balloons.size());
  EXPECT_NE(std::string::npos,
            balloons[0].find("任务下载失败，原因：服务器上的游戏文件已损坏"));
  EXPECT_EQ(std::string::npos, balloons[0].find("检查网络连接"));
  EXPECT_TRUE(Balloons("从服务器下载游戏文件失败").empty());

  // Fixed and resumed with the row's start button.
  FixThePackage();
  QPushButton* start = row->findChild<QPushButton*>("btn_start");
  ASSERT_TRUE(RefreshUntil([&] { return start->isVisible() && start->isEnabled(); }));
  start->click();
  ASSERT_TRUE(RefreshUntil([&] {
    return Download().progress_.verified_ > 0 && speed->text().endsWith("/s");
  })) << speed->text().toStdString();
  EXPECT_FALSE(Download().server_answer_.bad_data_);
  p2sp::did id = p2sp::k_no_did;
  ASSERT_TRUE(root->get_did(kGame, false, &id));
  EXPECT_TRUE(root->is_download_downloading(id));
}

// The download folder's disk fills up part-way (a disk that cannot reserve
// space, so the package file has holes): the download stops, the row and
// the balloon name the full disk and not the server, and once there is
// space again the row's start goes on from what the file holds.
TEST_F(MygamePaneServerAnswerTest, AFullDiskStopsTheDownloadAndTheRowSaysSo) {
  FixThePackage();
  const std::string downloads = folder_.Child("downloads");
  ASSERT_EQ(0, mkdir(downloads.c_str(), 0700));
  test::WriteFaults disk(downloads);
  ASSERT_TRUE(test::WriteFaults::Installed())
      << "the test program does not export its write functions";
  disk.FailAfter(kPackageSize / 4, ENOSPC);
  MainMygameWidget* pane = ShowPaneWithTheRealEngine(&trays_);
  ASSERT_NE(nullptr, pane);
  ASSERT_TRUE(app_->DownloadGame(kGame));
  QLabel* speed = nullptr;
  ASSERT_TRUE(RefreshUntil([&] {
    CustomListItem* row = RowOf(pane, kGame);
    speed = row ? row->findChild<QLabel*>("label_dlspeed") : nullptr;
    return speed && Download().status_ == p2sp::download_stopped &&
           speed->text() == QString("磁盘空间不足…");
  })) << (speed ? speed->text().toStdString() : std::string("no row"));
  CustomListItem* row = RowOf(pane, kGame);
  EXPECT_TRUE(speed->toolTip().contains("下载目录所在磁盘空间不足"));
  EXPECT_FALSE(row->findChild<QLabel*>("label_downsize")->isVisibleTo(row));
  EXPECT_FALSE(Download().server_answer_.bad_data_);
  const uint64_t kept = Download().progress_.verified_;
  EXPECT_GT(kept, 0u);
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return !Balloons("空间不足").empty(); }, test::kWaitMs));
  const std::vector<std::string> balloons = Balloons("空间不足");
  EXPECT_EQ(1u, balloons.size());
  EXPECT_NE(std::string::npos,
            balloons[0].find("任务下载失败，原因：下载目录所在磁盘空间不足"));
  EXPECT_TRUE(Balloons("服务器").empty());

  // Space again: the start goes on from the file.
  disk.Lift();
  QPushButton* start = row->findChild<QPushButton*>("btn_start");
  ASSERT_TRUE(RefreshUntil([&] { return start->isVisible() && start->isEnabled(); }));
  start->click();
  ASSERT_TRUE(RefreshUntil([&] {
    return Download().progress_.verified_ > kept && speed->text().endsWith("/s");
  })) << speed->text().toStdString();
  EXPECT_EQ(p2sp::p2sp_err_ok, Download().file_error_);
  EXPECT_TRUE(row->findChild<QLabel*>("label_downsize")->isVisibleTo(row));
}

// Game 1's download folder goes away while the download runs (a disk or a
// share unmounted; here moved aside, as an unmount leaves its mount point
// without the folder): the row names the missing folder, its start says so
// again and nothing is fetched into a folder made in its place, and once
// the folder is back the start goes on from the package's file.
class MygamePaneFolderAwayTest : public MygamePaneServerAnswerTest {
 protected:
  std::string Downloads() const { return folder_.Child("downloads"); }
  std::string Aside() const { return folder_.Child("unmounted"); }
  static bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
  }

  // The requests for the package so far.
  size_t PackageRequests() const {
    size_t count = 0;
    for (const test::HttpRequest& request : server_.requests())
      count += request.path == package_path_;
    return count;
  }

  // Waits for the row of the download, stopped with |error|, to say |text|,
  // with |tip| in its tip.
  void ExpectTheStoppedRowSays(MainMygameWidget* pane,
                               const QString& text,
                               const QString& tip,
                               p2sp::p2sp_error error) {
    QLabel* speed = nullptr;
    ASSERT_TRUE(RefreshUntil([&] {
      CustomListItem* row = RowOf(pane, kGame);
      speed = row ? row->findChild<QLabel*>("label_dlspeed") : nullptr;
      return speed && Download().status_ == p2sp::download_stopped &&
             speed->text() == text;
    })) << (speed ? speed->text().toStdString() : std::string("no row"))
        << " status " << Download().status_;
    EXPECT_TRUE(speed->toolTip().contains(tip)) << speed->toolTip().toStdString();
    EXPECT_EQ(error, Download().file_error_);
  }

  // Waits for the row of the stopped download to name the missing folder,
  // with the whole sentence as its tip.
  void ExpectTheRowSaysTheFolderIsMissing(MainMygameWidget* pane) {
    ExpectTheStoppedRowSays(pane, "下载目录已不存在…", "下载目录已不存在，下载已暂停",
                            p2sp::p2sp_err_save_dir_lost);
  }

  // Clicks the row's start button once it takes clicks.
  void ClickStart(MainMygameWidget* pane) {
    QPushButton* start = nullptr;
    ASSERT_TRUE(RefreshUntil([&] {
      CustomListItem* row = RowOf(pane, kGame);
      start = row ? row->findChild<QPushButton*>("btn_start") : nullptr;
      return start && start->isVisible() && start->isEnabled();
    }));
    start->click();
  }

  // Clicks the row's start and waits for the download to complete with the
  // package's bytes in the download folder.
  void StartAndComplete(MainMygameWidget* pane) {
    ASSERT_NO_FATAL_FAILURE(ClickStart(pane));
    ASSERT_TRUE(RefreshUntil([&] {
      return Download().status_ == p2sp::download_completed;
    })) << Download().status_;
    const std::string got =
        test::ReadFile(Downloads() + "/" + test::PackageName(catalogue_.games[0], 0));
    EXPECT_EQ(catalogue_.games[0].packages[0].md5, base::MD5HexDigest(got));
  }

  // Starts the download, served slowly, and takes its folder away once a
  // quarter of the package is verified; the row says so. |done| is set to
  // the bytes verified then.
  void DownloadUntilTheFolderGoes(MainMygameWidget* pane, uint64_t* done) {
    FixThePackage();
    ASSERT_TRUE(app_->DownloadGame(kGame));
    ASSERT_TRUE(RefreshUntil([&] {
      return Download().progress_.verified_ >= static_cast<uint64_t>(kPackageSize / 4);
    })) << Download().progress_.verified_;
    *done = Download().progress_.verified_;
    ASSERT_LT(*done, static_cast<uint64_t>(kPackageSize));
    ASSERT_EQ(0, rename(Downloads().c_str(), Aside().c_str()));
    ASSERT_NO_FATAL_FAILURE(ExpectTheRowSaysTheFolderIsMissing(pane));
  }

  // The start while the folder is away stops again with the folder's
  // sentence in a balloon; no folder is made and the package is not asked
  // for.
  void StartWhileTheFolderIsAway(MainMygameWidget* pane) {
    const size_t balloons = Balloons("下载目录已不存在").size();
    const size_t asked = PackageRequests();
    ASSERT_NO_FATAL_FAILURE(ClickStart(pane));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Balloons("下载目录已不存在").size() > balloons; }, test::kWaitMs));
    ASSERT_NO_FATAL_FAILURE(ExpectTheRowSaysTheFolderIsMissing(pane));
    EXPECT_FALSE(Exists(Downloads()));
    EXPECT_EQ(asked, PackageRequests());
  }

  // The folder back: the start goes on from the file with |done| bytes
  // verified before and completes with the package's bytes; the server
  // sends about the missing part only.
  void StartOnceTheFolderIsBack(MainMygameWidget* pane, uint64_t done) {
    ASSERT_EQ(0, rename(Aside().c_str(), Downloads().c_str()));
    server_.SetRoute(package_path_, test::HttpResponse::Ok(package_));
    const uint64_t sent_before = server_.body_bytes_written();
    ASSERT_NO_FATAL_FAILURE(StartAndComplete(pane));
    const uint64_t sent = server_.body_bytes_written() - sent_before;
    const uint64_t kSlack = 512 << 10;
    EXPECT_LE(sent, kPackageSize - done + kSlack);
    // The bound means something only below a whole download.
    EXPECT_LT(kPackageSize - done + kSlack, static_cast<uint64_t>(kPackageSize));
  }

  // Ends the application object as the program's end does, and waits until
  // the server has read all that the run sent it: its requests are counted,
  // however late a busy server reads them.
  void StopApp() {
    app_->cleanup();
    delete app_;
    app_ = nullptr;
    ASSERT_TRUE(server_.WaitForClientsGone(std::chrono::milliseconds(test::kWaitMs)));
  }
};

// A restart while the folder is away: the folder is not made again, the
// row says it is missing as before the restart, and its start says so
// again; once the folder is back the start finishes the download from its
// file.
TEST_F(MygamePaneFolderAwayTest, ARestartWhileTheFolderIsAwayNamesItAndMakesNothing) {
  ASSERT_EQ(0, mkdir(Downloads().c_str(), 0700));
  MainMygameWidget* pane = ShowPaneWithTheRealEngine(&trays_);
  ASSERT_NE(nullptr, pane);
  uint64_t done = 0;
  ASSERT_NO_FATAL_FAILURE(DownloadUntilTheFolderGoes(pane, &done));
  ASSERT_NO_FATAL_FAILURE(StopApp());

  const size_t asked = PackageRequests();
  pane = ShowPaneWithTheRealEngine(&trays_);
  ASSERT_NE(nullptr, pane);
  ASSERT_FALSE(Exists(Downloads())) << "the start-up made the download folder again";
  ASSERT_NO_FATAL_FAILURE(ExpectTheRowSaysTheFolderIsMissing(pane));
  ASSERT_NO_FATAL_FAILURE(StartWhileTheFolderIsAway(pane));
  EXPECT_EQ(asked, PackageRequests());
  ASSERT_NO_FATAL_FAILURE(StartOnceTheFolderIsBack(pane, done));
}

// A download under way when the program ends comes back stopped at the next
// start; its start button resumes it to its end. The add was told in a
// balloon once, when the user asked for the download: the resume tells
// that it starts, not that a download task was added.
TEST_F(MygamePaneFolderAwayTest, AResumeAfterARestartIsNoNewAdd) {
  const std::string kAdded = "成功添加游戏《";
  const std::string kStarted = "开始游戏《";
  ASSERT_EQ(0, mkdir(Downloads().c_str(), 0700));
  MainMygameWidget* pane = ShowPaneWithTheRealEngine(&trays_);
  ASSERT_NE(nullptr, pane);
  FixThePackage();
  ASSERT_TRUE(app_->DownloadGame(kGame));
  ASSERT_TRUE(RefreshUntil([&] {
    return Download().progress_.verified_ >= static_cast<uint64_t>(kPackageSize / 4) &&
           Balloons(kAdded).size() == 1;
  })) << Download().progress_.verified_;
  ASSERT_LT(Download().progress_.verified_, static_cast<uint64_t>(kPackageSize));
  ASSERT_NO_FATAL_FAILURE(StopApp());

  const size_t started = Balloons(kStarted).size();
  server_.SetRoute(package_path_, test::HttpResponse::Ok(package_));
  pane = ShowPaneWithTheRealEngine(&trays_);
  ASSERT_NE(nullptr, pane);
  ASSERT_NO_FATAL_FAILURE(StartAndComplete(pane));
  EXPECT_TRUE(QTest::qWaitFor([&] { return Balloons(kStarted).size() > started; },
                              test::kWaitMs));
  EXPECT_EQ(1u, Balloons(kAdded).size());
}

// Game 1's download folder is on a share that stops answering before a
// restart: the start does not wait for it, and the row says that the folder
// does not answer, beside the bytes already downloaded (not that the folder
// is gone, nor 0 bytes). A click on the row's start while the start's look
// still waits in the share waits for it; once the share answers the
// download goes on from the package's file to its end.
TEST_F(MygamePaneFolderAwayTest,
       ARestartWhileTheFolderDoesNotAnswerSaysSoWithTheKeptSize) {
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << "needs a FUSE share: " << share.why();
  ASSERT_TRUE(test::WriteFileMakingFolders(share.mount_point() + "/dl/.keep", ""));
  ASSERT_EQ(0, symlink((share.mount_point() + "/dl").c_str(), Downloads().c_str()));
  MainMygameWidget* pane = ShowPaneWithTheRealEngine(&trays_);
  ASSERT_NE(nullptr, pane);
  FixThePackage();
  ASSERT_TRUE(app_->DownloadGame(kGame));
  ASSERT_TRUE(RefreshUntil([&] {
    return Download().progress_.verified_ >= static_cast<uint64_t>(kPackageSize / 4);
  })) << Download().progress_.verified_;
  StopApp();

  ASSERT_TRUE(share.Block());
  test::ShareWatchdog watchdog(&share, std::chrono::seconds(60));
  pane = ShowPaneWithTheRealEngine(&trays_);
  ASSERT_NE(nullptr, pane);
  const uint64_t kept = Download().progress_.verified_;
  EXPECT_GE(kept, static_cast<uint64_t>(kPackageSize / 4));
  EXPECT_LT(kept, static_cast<uint64_t>(kPackageSize));
  ASSERT_NO_FATAL_FAILURE(ExpectTheStoppedRowSays(
      pane, QString("目录无响应 ") + RowSizeText(kept, kPackageSize), "下载目录没有响应",
      p2sp::p2sp_err_save_dir_not_answering));
  CustomListItem* row = RowOf(pane, kGame);
  EXPECT_GT(row->findChild<QProgressBar*>()->value(), 0);
  EXPECT_FALSE(watchdog.fired()) << "the share had to be let go";
  // Under xvfb-run with QT_QPA_PLATFORM=xcb, the window for people to see.
  if (test::CanTakeScreenshots()) {
    QTest::mouseClick(app_->getMainWindow()->findChild<QPushButton*>("pushButton_Mygame"),
                      Qt::LeftButton);
    (void)QTest::qWaitFor([pane] { return pane->x() == 0; }, test::kWaitMs);
    app_->rooTimerOut();
    app_->rooTimerOut();
    (void)QTest::qWaitFor([&] { return !test::Animating(RowOf(pane, kGame)); },
                          test::kWaitMs);
    test::SaveScreenshot(app_->getMainWindow(), "mygame_row_folder_not_answering");
  }

  server_.SetRoute(package_path_, test::HttpResponse::Ok(package_));
  ASSERT_NO_FATAL_FAILURE(ClickStart(pane));
  ASSERT_TRUE(RefreshUntil([&] { return Download().status_ != p2sp::download_stopped; }))
      << Download().status_;
  if (test::CanTakeScreenshots()) {
    app_->rooTimerOut();
    (void)QTest::qWaitFor([&] { return !test::Animating(RowOf(pane, kGame)); },
                          test::kWaitMs);
    test::SaveScreenshot(app_->getMainWindow(), "mygame_row_start_waiting_on_the_share");
  }
  ASSERT_TRUE(share.Release());
  ASSERT_TRUE(RefreshUntil([&] {
    return Download().status_ == p2sp::download_completed;
  })) << Download().status_
      << " error " << Download().file_error_;
  const std::string got =
      test::ReadFile(Downloads() + "/" + test::PackageName(catalogue_.games[0], 0));
  EXPECT_EQ(catalogue_.games[0].packages[0].md5, base::MD5HexDigest(got));
  StopApp();
}

// Game 1's download folder is the mount point of a disk of its own (an
// external disk mounted at a fixed folder), and the disk is taken away while
// the download runs: the mount point stays, an empty folder of the system
// disk, while the package file the engine holds open still takes writes. At
// its next save the engine finds its file no longer at its name: the
// download stops, the row says the downloaded part is gone from the folder,
// and nothing is written into the mount point. After a restart with the disk
// still away the row says so again and nothing is fetched; its start is the
// user's choice to download the package over, in the folder as it is.
TEST_F(MygamePaneFolderAwayTest, ADiskTakenFromUnderTheFolderIsNamedAndWrittenNothing) {
  ASSERT_EQ(0, mkdir(Downloads().c_str(), 0700));
  test::ScopedMount disk(Downloads());
  std::string reason;
  if (!disk.Mount(&reason))
    GTEST_SKIP() << reason;
  MainMygameWidget* pane = ShowPaneWithTheRealEngine(&trays_);
  ASSERT_NE(nullptr, pane);
  FixThePackage();
  ASSERT_TRUE(app_->DownloadGame(kGame));
  ASSERT_TRUE(RefreshUntil([&] {
    return Download().progress_.verified_ >= static_cast<uint64_t>(kPackageSize / 4);
  })) << Download().progress_.verified_;
  ASSERT_TRUE(disk.Detach());
  const auto expect_the_row_says_the_file_is_gone = [&] {
    ASSERT_NO_FATAL_FAILURE(ExpectTheStoppedRowSays(pane, "已下载的部分不在目录中…",
                                                    "已下载的部分已不在下载目录中",
                                                    p2sp::p2sp_err_file_gone));
    EXPECT_TRUE(std::filesystem::is_empty(Downloads()))
        << "something was written into the mount point";
  };
  ASSERT_NO_FATAL_FAILURE(expect_the_row_says_the_file_is_gone());
  ASSERT_NO_FATAL_FAILURE(StopApp());

  const size_t asked = PackageRequests();
  pane = ShowPaneWithTheRealEngine(&trays_);
  ASSERT_NE(nullptr, pane);
  ASSERT_NO_FATAL_FAILURE(expect_the_row_says_the_file_is_gone());
  EXPECT_EQ(asked, PackageRequests());

  // The user's choice: the package is downloaded over.
  server_.SetRoute(package_path_, test::HttpResponse::Ok(package_));
  ASSERT_NO_FATAL_FAILURE(StartAndComplete(pane));
}

// The settings window's Apply while the folder is away does not make it
// again either.
TEST_F(MygamePaneFolderAwayTest, TheSettingsApplyWhileTheFolderIsAwayMakesNothing) {
  ASSERT_EQ(0, mkdir(Downloads().c_str(), 0700));
  MainMygameWidget* pane = ShowPaneWithTheRealEngine(&trays_);
  ASSERT_NE(nullptr, pane);
  uint64_t done = 0;
  ASSERT_NO_FATAL_FAILURE(DownloadUntilTheFolderGoes(pane, &done));
  {
    cvConfigWindow window(nullptr, {});
    window.show();
    // Apply is enabled by a change; the slot applies what the window shows.
    window.clickApplyButton();
    ASSERT_TRUE(
        QTest::qWaitFor([&window] { return !window.lookingAtFolder(); }, test::kWaitMs));
    EXPECT_EQ(QDialog::Accepted, window.result());
  }
  ASSERT_FALSE(Exists(Downloads())) << "the settings' apply made the download folder";
  ASSERT_NO_FATAL_FAILURE(StartWhileTheFolderIsAway(pane));
  ASSERT_NO_FATAL_FAILURE(StartOnceTheFolderIsBack(pane, done));
}

// A download stopped by its disk is started again while another program
// holds its package file (an exclusive lock, as an archive tool or a virus
// scanner takes): the row says so, with its own tip, and not that the disk
// is full; once the program let the file go, the row's start goes on from
// the file.
TEST_F(MygamePaneServerAnswerTest, AFileAnotherProgramHoldsIsNamedByTheRow) {
  FixThePackage();
  const std::string downloads = folder_.Child("downloads");
  ASSERT_EQ(0, mkdir(downloads.c_str(), 0700));
  test::WriteFaults disk(downloads);
  ASSERT_TRUE(test::WriteFaults::Installed())
      << "the test program does not export its write functions";
  disk.FailAfter(kPackageSize / 4, ENOSPC);
  MainMygameWidget* pane = ShowPaneWithTheRealEngine(&trays_);
  ASSERT_NE(nullptr, pane);
  ASSERT_TRUE(app_->DownloadGame(kGame));
  QLabel* speed = nullptr;
  ASSERT_TRUE(RefreshUntil([&] {
    CustomListItem* row = RowOf(pane, kGame);
    speed = row ? row->findChild<QLabel*>("label_dlspeed") : nullptr;
    return speed && Download().status_ == p2sp::download_stopped &&
           speed->text() == QString("磁盘空间不足…");
  })) << (speed ? speed->text().toStdString() : std::string("no row"));
  CustomListItem* row = RowOf(pane, kGame);
  const uint64_t kept = Download().progress_.verified_;
  disk.Lift();

  // Another program takes the file while the download is stopped.
  std::string partial;
  for (const auto& entry : std::filesystem::directory_iterator(downloads)) {
    if (entry.path().extension() == ".ql")
      partial = entry.path().string();
  }
  ASSERT_FALSE(partial.empty());
  const int held = open(partial.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_LE(0, held);
  ASSERT_TRUE(platform::TryLockFile(held));
  QPushButton* start = row->findChild<QPushButton*>("btn_start");
  ASSERT_TRUE(RefreshUntil([&] { return start->isVisible() && start->isEnabled(); }));
  start->click();
  ASSERT_TRUE(RefreshUntil([&] {
    return Download().file_error_ == p2sp::p2sp_err_file_in_use &&
           speed->text() == QString("文件被其他程序占用…");
  })) << speed->text().toStdString();
  EXPECT_TRUE(Download().status_ == p2sp::download_stopped);
  EXPECT_TRUE(speed->toolTip().contains("正被其他程序使用"))
      << speed->toolTip().toStdString();
  EXPECT_FALSE(speed->toolTip().contains("空间不足"));
  EXPECT_FALSE(row->findChild<QLabel*>("label_downsize")->isVisibleTo(row));

  // The program let the file go: the start goes on from the file.
  close(held);
  ASSERT_TRUE(RefreshUntil([&] { return start->isVisible() && start->isEnabled(); }));
  start->click();
  ASSERT_TRUE(RefreshUntil([&] {
    return Download().progress_.verified_ > kept && speed->text().endsWith("/s");
  })) << speed->text().toStdString();
  EXPECT_EQ(p2sp::p2sp_err_ok, Download().file_error_);
}

}  // namespace
