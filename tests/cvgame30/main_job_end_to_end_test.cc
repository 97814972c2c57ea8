// The main job end to end, in one offscreen process: the real application
// object, delegate root, engine library and account client against nginx
// with the demo catalogue, the account server double, the rendezvous server
// double and a seeding engine process, all on 127.0.0.1. The user logs in
// through the login pane and downloads game 2801 with its library tile's
// button; the package comes over HTTP and from the peer, whole; the quit
// releases everything.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <QGraphicsView>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "cvgame30/allgame_pane.h"
#include "cvgame30/app_delegate.h"
#include "cvgame30/game_library.h"
#include "cvgame30/login_values.h"
#include "cvgame30/main_window.h"
#include "cvgame30/program_folder.h"
#include "cvgame30/settings_file.h"
#include "cvgame30/user_manager.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/app_with_fakes.h"
#include "tests/desktop_support/real_root_deployment.h"
#include "tests/support/account_server_double.h"
#include "tests/support/catalogue_fixture.h"
#include "tests/support/host_process.h"
#include "tests/support/local_games_fixture.h"
#include "tests/support/nginx_server.h"
#include "tests/support/program_archive.h"
#include "tests/support/rendezvous_server.h"
#include "tests/support/seed_writer.h"
#include "tests/support/test_support.h"
#include "tools/demo_games.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"

namespace {

constexpr int kWaitMs = 60000;
const char kUser[] = "demo";
const char kPassword[] = "quillon";
constexpr int32_t kUserId = 28010;
// Game data beside the two programs in the package.
constexpr int64 kDataSize = 1 << 20;

class MainJobEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::NginxServer::IsAvailable())
      GTEST_SKIP() << "nginx is not installed";
    ASSERT_TRUE(app_.ok());
    ASSERT_TRUE(rendezvous_.Start());
    test::ScopedTempFolder& folder = app_.folder();
    www_ = folder.Child("www");
    ASSERT_TRUE(test::WriteFileMakingFolders(www_ + "/.keep", ""));
    // Five HTTP connections at 128 KiB/s each would need about ten seconds;
    // the seeder sends at loopback speed once the peers have met.
    test::NginxServerOptions options;
    options.rate_limit = 128 << 10;
    options.send_chunk = 32 << 10;
    nginx_.reset(new test::NginxServer(www_, options));
    ASSERT_TRUE(nginx_->Start()) << nginx_->error();

    test::SeedFileInfo data;
    ASSERT_TRUE(test::WriteSampleFile(folder.Child("world.dat"), kDataSize, 7, &data));
    std::string error;
    ASSERT_TRUE(test::WriteTarArchive(
        folder.Child("astrevon.tar"),
        {{demo::kAstrevonPatcher, DEMO_PATCHER, 0755},
         {demo::kAstrevonProgram, DEMO_GAME, 0755},
         {"AstrevonOL/data/world.dat", folder.Child("world.dat"), 0644}},
        &error))
        << error;
    catalogue_ = test::DemoCatalogue(nginx_->Url(""), folder.Child("astrevon.tar"), "");
    catalogue_.rendezvous = {"127.0.0.1:" + std::to_string(rendezvous_.port())};
    ASSERT_TRUE(test::WriteCatalogue(www_, &catalogue_));
    package_ = catalogue_.games[0].packages[0];
    package_name_ = test::PackageName(catalogue_.games[0], 0);
    ASSERT_NO_FATAL_FAILURE(StartSeeder());

    account_.SetAutoResponder(
        {{kUser, {LoginDigest(kUser, kPassword).toStdString(), kUserId}}});
    account_port_.reset(new test::ScopedEnvironment(
        "QUILLON_ACCOUNT_PORT", std::to_string(account_.port()).c_str()));
    ASSERT_TRUE(
        SettingsFile(SettingsFilePath())
            .WriteText(SettingsKey::kPath, QString::fromStdString(app_.download_root())));

    // The production root, engine and account client; the recording tray.
    AppServices& services = app_.services();
    const AppServices defaults = DefaultAppServices();
    services.create_root = defaults.create_root;
    services.release_root = defaults.release_root;
    services.create_client = defaults.create_client;
    services.destroy_client = defaults.destroy_client;
    const auto deployment = test::RealRootDeployment(
        catalogue_.ConfigUrl(), ZARNITH3_LIBRARY, folder.Child("list.xml"));
    services.deployment_values = [deployment] {
      DeploymentValues values = deployment();
      values.account_server = "127.0.0.1";
      // Packages of 64 KiB and more come from peers too.
      values.p2sp.push_back({0, p2sp::k_config_min_use_p2p_size, "65536"});
      return values;
    };
    ASSERT_TRUE(app_.Init());
    ASSERT_NE(nullptr, app()->getRootInterface());
    ASSERT_NE(nullptr, app()->getMainWindow());
    app()->showMainWidget();
  }

  void TearDown() override {
    app_.Delete();
    if (seeder_.Running()) {
      seeder_.Signal(SIGTERM);
      bool in_time = false;
      const int status = seeder_.WaitForExit(std::chrono::seconds(60), &in_time);
      EXPECT_TRUE(in_time);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seeder_.Output();
    }
  }

  // A seeding engine holding the package but its first piece, which only
  // nginx can give.
  void StartSeeder() {
    const std::string save = app_.folder().Child("seeder");
    ASSERT_EQ(0, mkdir(save.c_str(), 0700));
    ASSERT_TRUE(test::WritePartialCopy(
        test::ReadFile(www_ + "/files/2801/" + package_name_), test::kSeedPieceSize,
        package_.size, save + "/" + package_name_ + ".ql",
        app_.folder().Child("seeder.bbm")));
    ASSERT_TRUE(seeder_.Start({ZARNITH3_HOST,
                               "--seed",
                               www_ + "/p2sp_n/0/" + package_.md5 + ".xml",
                               "--key",
                               package_.md5,
                               "--save",
                               save,
                               "--bbm",
                               app_.folder().Child("seeder.bbm"),
                               "--state-dir",
                               app_.folder().Child("seeder_state"),
                               "--library",
                               ZARNITH3_LIBRARY,
                               "--client-id",
                               "740003",
                               "--connections",
                               "0",
                               "--rendezvous",
                               catalogue_.rendezvous[0],
                               "--peer-threshold",
                               "65536",
                               "--serve-seconds",
                               "240",
                               "--quiet"},
                              app_.folder().Child("seeder.out")));
    ASSERT_TRUE(rendezvous_.WaitFor("login")) << seeder_.Output();
  }

  cvgameAppDelegate* app() const { return app_.app(); }

  template <typename T>
  T* Find(const char* name) {
    T* found = app()->getMainWindow()->findChild<T*>(name);
    EXPECT_NE(nullptr, found) << name;
    return found;
  }

  // Clicks the middle of |button| in |view|.
  static void ClickItem(QGraphicsView* view, QGraphicsItem* button) {
    const QPoint at = view->mapFromScene(button->sceneBoundingRect().center());
    QTest::mouseMove(view->viewport(), at);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  }

  // The body bytes nginx sent for the package (its access log).
  int64 HttpBytes() {
    int64 bytes = 0;
    std::istringstream log(nginx_->AccessLog());
    std::string line;
    while (std::getline(log, line)) {
      if (line.find("/files/2801/" + package_name_ + " ") == std::string::npos)
        continue;
      // ... "GET /path HTTP/1.1" STATUS BYTES "referer" "agent"
      std::istringstream rest(line.substr(line.find("\" ") + 2));
      int status = 0;
      int64 sent = 0;
      rest >> status >> sent;
      bytes += sent;
    }
    return bytes;
  }

  test::AppWithFakes app_;
  test::RendezvousServer rendezvous_;
  test::ScopedEnvironment durations_{
      "QUILLON_NAT_DURATIONS",
      "tick_ms=50,reply_ms=2000,ping_ticks=2,cycle_ticks=4,check_ms=100"};
  test::AccountServerDouble account_;
  std::unique_ptr<test::ScopedEnvironment> account_port_;
  std::unique_ptr<test::NginxServer> nginx_;
  std::string www_;
  test::Catalogue catalogue_;
  test::CataloguePackage package_;
  std::string package_name_;
  test::HostProcess seeder_;
};

TEST_F(MainJobEndToEndTest, LogInAndDownloadAGameOverHttpAndFromAPeer) {
  // 1. Log in through the login pane.
  auto* name = Find<QLineEdit>("lineEdit_username");
  auto* password = Find<QLineEdit>("lineEdit_password");
  auto* login = Find<QPushButton>("pushButton_login");
  ASSERT_TRUE(name && password && login);
  name->setText(kUser);
  password->setText(kPassword);
  QTest::mouseClick(login, Qt::LeftButton);
  ASSERT_TRUE(
      QTest::qWaitFor([this] { return app()->getUserManager()->isLogined(); }, kWaitMs));
  const std::vector<test::AccountRequest> requests = account_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(kUser, requests[0].Text("username"));

  // 2. All games, the library view, game 2801's tile: its download button.
  app()->getMainWindow()->gotoAllgameView();
  auto* pane = app()->getMainWindow()->findChild<MainAllgameWidget*>();
  ASSERT_NE(nullptr, pane);
  pane->showLibrary();
  GameLibraryWidget* library = pane->library();
  ASSERT_TRUE(
      QTest::qWaitFor([library] { return !library->tiles().isEmpty(); }, kWaitMs));
  app()->rooTimerOut();  // The first refresh enables the download buttons.
  GameLibraryItem* tile = library->tiles().front();
  ASSERT_EQ(demo::kAstrevonGid, tile->gameId());
  ASSERT_TRUE(tile->downloadButton()->isEnabled());
  ClickItem(library, tile->downloadButton());

  // The package arrives whole; the peer gave part of it.
  p2sp::interface_root* root = app()->getRootInterface();
  p2sp::uintx64 from_peer = 0;
  const std::string saved = app_.download_root() + package_name_;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        p2sp::did id = 0;
        p2sp::download d;
        if (root->get_did(demo::kAstrevonGid, false, &id) && root->get_download(id, &d)) {
          for (const auto& entry : d.packages_)
            from_peer = std::max(from_peer, entry.second.progress_.p2p_verified_);
        }
        return test::ReadFile(saved).size() == static_cast<size_t>(package_.size) &&
               test::DescribeBytes(package_name_, test::ReadFile(saved)).md5 ==
                   package_.md5;
      },
      kWaitMs))
      << seeder_.Output();
  const int64 http = HttpBytes();
  EXPECT_GE(http, test::kSeedPieceSize);
  EXPECT_LT(http, package_.size);
  EXPECT_GT(from_peer, 0u);
  // Between them, the two sources sent the whole package.
  EXPECT_GE(static_cast<p2sp::uintx64>(http) + from_peer,
            static_cast<p2sp::uintx64>(package_.size));

  // Quit, as the tray menu's quit does: the event loop ends with the root
  // released and the account connection closed.
  QTimer::singleShot(0, app(), [this] { app()->QuitApp(); });
  EXPECT_EQ(0, app()->run());
  EXPECT_EQ(nullptr, app()->getRootInterface());
  EXPECT_TRUE(account_.WaitForClientClose());
}

}  // namespace
