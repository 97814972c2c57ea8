// The main job end to end, in one offscreen process: the real application
// object, delegate root, engine library and account client against nginx
// with the demo catalogue, the account server double, the rendezvous server
// double and a seeding engine process, all on 127.0.0.1. The user logs in
// through the login pane and downloads game 2801 with its library tile's
// button; the package comes over HTTP and from the peer, whole. The installer
// asks for a folder (answered through its chooser), extracts the package
// behind its dialog and runs the patcher, which registers the game; its
// my-games row switches to play, and play starts the demo game. Game 4,
// installed before the start, is played with a single-sign-on token. The
// tray menu's quit releases everything.
#include <ctype.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <QApplication>
#include <QGraphicsView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "cvgame30/allgame_pane.h"
#include "cvgame30/app_delegate.h"
#include "cvgame30/extraction_dialog.h"
#include "cvgame30/game_library.h"
#include "cvgame30/installer_window.h"
#include "cvgame30/login_values.h"
#include "cvgame30/main_window.h"
#include "cvgame30/mygame_row.h"
#include "cvgame30/program_folder.h"
#include "cvgame30/settings_file.h"
#include "cvgame30/user_manager.h"
#include "gtest/gtest.h"
#include "platform/registry_store.h"
#include "tests/desktop_support/app_with_fakes.h"
#include "tests/desktop_support/desktop_services_recorder.h"
#include "tests/desktop_support/qt_wait.h"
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
#include "tools/game_registration.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"

namespace {

constexpr int kWaitMs = 60000;
const char kUser[] = "demo";
const char kPassword[] = "quillon";
constexpr int32_t kUserId = 28010;
// Game data beside the two programs in the package.
constexpr int64 kDataSize = 1 << 20;
// The token the account server double issues for game 4's application id.
const char kTaldruneToken[] = "token-demo-11";
// The account protocol's token request.
constexpr uint8_t kTokenRequest = 6;

// The lines of |path| that contain |text|.
std::vector<std::string> LinesWith(const std::string& path, const std::string& text) {
  std::vector<std::string> found;
  std::istringstream lines(test::ReadFile(path));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(text) != std::string::npos)
      found.push_back(line);
  }
  return found;
}

mode_t FileMode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Counts the activations of a window.
class ActivationCounter : public QObject {
 public:
  explicit ActivationCounter(QWidget* window) : window_(window) {
    window_->installEventFilter(this);
  }
  ~ActivationCounter() override { window_->removeEventFilter(this); }
  int count() const { return count_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == window_ && event->type() == QEvent::WindowActivate)
      ++count_;
    return false;
  }

 private:
  QWidget* const window_;
  int count_ = 0;
};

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
    ASSERT_TRUE(test::AddDemoGamePackages(&catalogue_, folder.path(), DEMO_GAME,
                                          DEMO_PATCHER, &error))
        << error;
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
    ASSERT_NO_FATAL_FAILURE(InstallTaldrune());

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
    // The installer's folder question, answered as the user would.
    install_folder_ = folder.Child("games/Astrevon");
    ASSERT_TRUE(test::WriteFileMakingFolders(install_folder_ + "/.keep", ""));
    services.choose_install_folder = [this](const QString& caption, const QString&) {
      folder_questions_.push_back(caption.toStdString());
      return QString::fromStdString(install_folder_);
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

  // Game 4 installed at its server version, found through its registry key;
  // its program records the arguments it is started with.
  void InstallTaldrune() {
    taldrune_ = app_.folder().Child("games/Taldrune/bin/taldrune");
    ASSERT_TRUE(test::WriteFileMakingFolders(taldrune_, test::ReadFile(FAKE_PROGRAM)));
    ASSERT_EQ(0, chmod(taldrune_.c_str(), 0755));
    platform::RegistryStore store;
    std::string failure;
    ASSERT_TRUE(RegisterInstalledGame(&store, demo::kTaldruneGid, demo::kTaldruneKey,
                                      "Taldrune.Game", taldrune_, demo::kTaldruneVersion,
                                      &failure))
        << failure;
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

  // The my-games row of |game_id|; null when the pane has none.
  CustomListItem* Row(p2sp::gid game_id) {
    for (CustomListItem* row : app()->getMainWindow()->findChildren<CustomListItem*>()) {
      if (row->gameid() == game_id)
        return row;
    }
    return nullptr;
  }

  // The row's play button once it shows and takes clicks; null until then.
  QPushButton* PlayButton(p2sp::gid game_id) {
    CustomListItem* row = Row(game_id);
    auto* play = row ? row->findChild<QPushButton*>("btn_play_game") : nullptr;
    // A layout without it moves it out of the row.
    return play && play->isVisibleTo(row) && play->isEnabled() &&
                   row->rect().contains(
                       QRect(play->mapTo(row, QPoint(0, 0)), play->size()))
               ? play
               : nullptr;
  }

  // The start button of a row that waits for its game's own setup (the
  // waiting layout, its text saying so), once it shows and takes clicks;
  // null until then.
  QPushButton* AwaitingInstallerButton(p2sp::gid game_id) {
    CustomListItem* row = Row(game_id);
    auto* waiting = row ? row->findChild<QLabel*>("label_waiting") : nullptr;
    auto* start = row ? row->findChild<QPushButton*>("btn_start") : nullptr;
    return waiting && start && waiting->text() == QString("等待安装程序") &&
                   row->rect().contains(waiting->geometry()) &&
                   row->rect().contains(start->geometry()) && start->isEnabled()
               ? start
               : nullptr;
  }

  // The installer window's or an extraction dialog's confirm button, once
  // the window shows and the button is enabled; null until then.
  template <typename Window>
  static QPushButton* EnabledConfirm() {
    for (QWidget* top : QApplication::topLevelWidgets()) {
      auto* window = qobject_cast<Window*>(top);
      auto* confirm = window && window->isVisible()
                          ? window->template findChild<QPushButton*>("pushButton_confirm")
                          : nullptr;
      if (confirm && confirm->isEnabled())
        return confirm;
    }
    return nullptr;
  }

  // Clicks the extraction dialog's confirm button whenever it is enabled,
  // until the installer window's is: false when that does not come within
  // kWaitMs, else |finished| is the installer window's button.
  bool ConfirmExtractionUntilInstalled(QPushButton** finished) {
    QTimer confirm_extraction;
    QObject::connect(&confirm_extraction, &QTimer::timeout, [] {
      if (QPushButton* confirm = EnabledConfirm<zipCompressWidget>())
        QTest::mouseClick(confirm, Qt::LeftButton);
    });
    confirm_extraction.start(20);
    return QTest::qWaitFor(
        [&] { return (*finished = EnabledConfirm<GameInstallerWidget>()) != nullptr; },
        kWaitMs);
  }

  template <typename T>
  T* Find(const char* name) {
    T* found = app()->getMainWindow()->findChild<T*>(name);
    EXPECT_NE(nullptr, found) << name;
    return found;
  }

  // Logs in as the demo user through the login pane.
  void LogIn() {
    auto* name = Find<QLineEdit>("lineEdit_username");
    auto* password = Find<QLineEdit>("lineEdit_password");
    auto* login = Find<QPushButton>("pushButton_login");
    ASSERT_TRUE(name && password && login);
    name->setText(kUser);
    password->setText(kPassword);
    QTest::mouseClick(login, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([this] { return app()->getUserManager()->isLogined(); },
                                kWaitMs));
  }

  // Clicks the middle of |button| in |view|.
  static void ClickItem(QGraphicsView* view, QGraphicsItem* button) {
    const QPoint at = view->mapFromScene(button->sceneBoundingRect().center());
    QTest::mouseMove(view->viewport(), at);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  }

  // What nginx sent for |path| (its access log): the body bytes of every
  // answer and of the largest one.
  struct Served {
    int64 bytes = 0;
    int64 largest = 0;
  };
  Served ServedFor(const std::string& path) {
    Served served;
    std::istringstream log(nginx_->AccessLog());
    std::string line;
    while (std::getline(log, line)) {
      if (line.find(" " + path + " ") == std::string::npos)
        continue;
      // ... "GET /path HTTP/1.1" STATUS BYTES "referer" "agent"
      std::istringstream rest(line.substr(line.find("\" ") + 2));
      int status = 0;
      int64 sent = 0;
      rest >> status >> sent;
      served.bytes += sent;
      served.largest = std::max(served.largest, sent);
    }
    return served;
  }
  // The body bytes nginx sent for the package.
  int64 HttpBytes() { return ServedFor("/files/2801/" + package_name_).bytes; }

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
  std::string install_folder_;
  std::vector<std::string> folder_questions_;
  std::string taldrune_;
  const std::string games_log_ = app_.folder().Child("games.log");
  const std::string taldrune_log_ = app_.folder().Child("taldrune.log");
  test::ScopedEnvironment demo_game_log_{"QUILLON_DEMO_GAME_LOG", games_log_};
  test::ScopedEnvironment demo_game_seconds_{"QUILLON_DEMO_GAME_SECONDS", "0"};
  test::ScopedEnvironment fake_program_log_{"FAKE_PROGRAM_LOG", taldrune_log_};
};

TEST_F(MainJobEndToEndTest, LogInDownloadInstallAndPlay) {
  // 1. Log in through the login pane.
  ASSERT_NO_FATAL_FAILURE(LogIn());
  const std::vector<test::AccountRequest> requests = account_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(kUser, requests[0].Text("username"));

  // 2. All games, the library view, game 2801's tile: its download button.
  app()->getMainWindow()->gotoAllgameView();
  auto* pane = app()->getMainWindow()->findChild<MainAllgameWidget*>();
  ASSERT_NE(nullptr, pane);
  pane->showLibrary();
  GameLibraryWidget* library = pane->library();
  // The user clicks a still library: the first page turns into place as the
  // view shows (its scene moves under the tiles), and the pane slides in.
  ASSERT_TRUE(QTest::qWaitFor(
      [this, library] {
        return !library->tiles().isEmpty() && !library->isTurningPage() &&
               !library->navigator()->isMoving() &&
               !test::Animating(app()->getMainWindow());
      },
      kWaitMs));
  app()->rooTimerOut();  // The first refresh enables the download buttons.
  GameLibraryItem* tile = library->tiles().front();
  ASSERT_EQ(demo::kAstrevonGid, tile->gameId());
  ASSERT_TRUE(tile->downloadButton()->isEnabled());
  ClickItem(library, tile->downloadButton());

  // The package arrives whole; the peer gave part of it.
  p2sp::interface_root* root = app()->getRootInterface();
  p2sp::uintx64 from_peer = 0;
  const auto read_from_peer = [&] {
    p2sp::did id = 0;
    p2sp::download d;
    if (root->get_did(demo::kAstrevonGid, false, &id) && root->get_download(id, &d)) {
      for (const auto& entry : d.packages_)
        from_peer = std::max(from_peer, entry.second.progress_.p2p_verified_);
    }
  };
  const std::string saved = app_.download_root() + package_name_;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        read_from_peer();
        return test::ReadFile(saved).size() == static_cast<size_t>(package_.size) &&
               test::DescribeBytes(package_name_, test::ReadFile(saved)).md5 ==
                   package_.md5;
      },
      kWaitMs))
      << seeder_.Output();
  // The peer's last checked pieces may reach the record a progress report
  // after the file is whole.
  int64 http = 0;
  (void)QTest::qWaitFor(
      [&] {
        read_from_peer();
        http = HttpBytes();
        return static_cast<p2sp::uintx64>(http) + from_peer >=
               static_cast<p2sp::uintx64>(package_.size);
      },
      kWaitMs);
  EXPECT_GE(http, test::kSeedPieceSize);
  EXPECT_LT(http, package_.size);
  EXPECT_GT(from_peer, 0u);
  // Between them, the two sources sent the whole package.
  EXPECT_GE(static_cast<p2sp::uintx64>(http) + from_peer,
            static_cast<p2sp::uintx64>(package_.size));

  // 3. The installer asks for a folder once the download is complete; the
  // package is extracted behind the extraction dialog, whose confirm button
  // the user clicks when it is done.
  // 4. The patcher registers the game; the installer window says so.
  QPushButton* finished = nullptr;
  ASSERT_TRUE(ConfirmExtractionUntilInstalled(&finished));
  // The folder question names the game.
  EXPECT_EQ(
      std::vector<std::string>{"请选择解压缩路径：《" + catalogue_.games[0].name + "》"},
      folder_questions_);
  auto* installer = qobject_cast<GameInstallerWidget*>(finished->window());
  ASSERT_NE(nullptr, installer);
  auto* content = installer->findChild<QLabel*>("label_content");
  ASSERT_NE(nullptr, content);
  EXPECT_EQ(QString("游戏安装成功！"), content->text());
  QTest::mouseClick(finished, Qt::LeftButton);
  EXPECT_FALSE(installer->isVisible());

  const std::string astrevon = install_folder_ + "/" + demo::kAstrevonProgram;
  EXPECT_EQ(0755u, FileMode(astrevon));
  EXPECT_EQ(0755u, FileMode(install_folder_ + "/" + demo::kAstrevonPatcher));
  EXPECT_EQ(test::ReadFile(DEMO_GAME), test::ReadFile(astrevon));
  EXPECT_EQ(std::string(demo::kAstrevonVersion) + "\r\n",
            test::ReadFile(install_folder_ + "/AstrevonOL/config/game_ver.sw"));

  // 5. My games: the row switches to play, and play starts the demo game.
  app()->getMainWindow()->clickMygameButton();
  QPushButton* play = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return (play = PlayButton(demo::kAstrevonGid)) != nullptr; }, kWaitMs));
  QTest::mouseClick(play, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return !LinesWith(games_log_, "Astrevon started").empty(); }, kWaitMs));
  const std::vector<std::string> astrevon_starts =
      LinesWith(games_log_, "Astrevon started");
  ASSERT_EQ(1u, astrevon_starts.size());
  EXPECT_NE(std::string::npos, astrevon_starts[0].find("Astrevon started (normal mode)"))
      << astrevon_starts[0];
  EXPECT_NE(std::string::npos,
            astrevon_starts[0].find(" folder " + install_folder_ + "/AstrevonOL:"))
      << astrevon_starts[0];

  // Game 4 asks the account server for a token and starts with the three
  // token arguments.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return (play = PlayButton(demo::kTaldruneGid)) != nullptr; }, kWaitMs));
  QTest::mouseClick(play, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !LinesWith(taldrune_log_, "argv=").empty(); },
                              kWaitMs));
  const std::vector<std::string> taldrune_starts = LinesWith(taldrune_log_, "argv=");
  ASSERT_EQ(1u, taldrune_starts.size());
  const std::string agent = app()->getUserManager()->agentName().toStdString();
  const std::string argv = taldrune_starts[0].substr(taldrune_starts[0].find("argv="));
  EXPECT_EQ("argv=" + taldrune_ + "|user:" + kUser + "@sso|pwd:" + kTaldruneToken +
                "|agent:" + agent,
            argv);
  // One token request, for application id 11.
  std::vector<int64_t> token_games;
  for (const test::AccountRequest& request : account_.requests()) {
    if (request.decoded && request.type == kTokenRequest)
      token_games.push_back(request.Number("gameid"));
  }
  EXPECT_EQ(std::vector<int64_t>{11}, token_games);

  // Quit through the tray menu's quit: the event loop ends with the root
  // released and the account connection closed.
  QTimer::singleShot(0, app(), [this] {
    QMenu* menu = app_.trays().tray() ? app_.trays().tray()->contextMenu() : nullptr;
    ASSERT_NE(nullptr, menu);
    QAction* quit = nullptr;
    for (QAction* action : menu->actions()) {
      if (action->text() == QString("退出"))
        quit = action;
    }
    ASSERT_NE(nullptr, quit);
    quit->trigger();
  });
  EXPECT_EQ(0, app()->run());
  EXPECT_EQ(nullptr, app()->getRootInterface());
  EXPECT_TRUE(account_.WaitForClientClose());
}

// Every other game of the demo catalogue (from nginx alone: no peer holds
// it) downloads, asks for a folder and is extracted into it; the installer
// says to install it by hand, names the folder and the setup, and shows the
// folder. The game's row in my games waits for that setup and opens the
// folder. The user runs the setup there and does not come back to the
// window: the row turns to play by itself (the games waiting for their setup
// are re-checked off the window's thread), and plays the game (with a token
// for the games of an account application id).
TEST_F(MainJobEndToEndTest, EveryOtherDemoGameInstallsByHandAndPlays) {
  test::DesktopServicesRecorder desktop;
  ASSERT_NO_FATAL_FAILURE(LogIn());

  size_t shown = 0;
  for (const demo::HandInstalledGame& hand : demo::kHandInstalledGames) {
    SCOPED_TRACE(hand.name);
    folder_questions_.clear();
    ASSERT_TRUE(app()->DownloadGame(hand.gid));
    QPushButton* finished = nullptr;
    ASSERT_TRUE(ConfirmExtractionUntilInstalled(&finished));
    const auto entry = std::find_if(
        catalogue_.games.begin(), catalogue_.games.end(),
        [&](const test::CatalogueGame& game) { return game.gid == hand.gid; });
    ASSERT_NE(catalogue_.games.end(), entry);
    EXPECT_EQ(std::vector<std::string>{"请选择解压缩路径：《" + entry->name + "》"},
              folder_questions_);
    auto* content = finished->window()->findChild<QLabel*>("label_content");
    ASSERT_NE(nullptr, content);
    const std::string setup_in_folder =
        std::string(hand.name) + "/" + demo::kSetupProgram;
    EXPECT_EQ(QString::fromStdString("游戏解压完成，请手动安装游戏！\n游戏已解压到：" +
                                     install_folder_ + "\n请运行其中的安装程序：" +
                                     setup_in_folder),
              content->text());
    // nginx sent each byte of the package once, and the download's
    // connections shared it: none was left to fetch most of it alone.
    const Served served = ServedFor("/files/" + std::to_string(hand.gid) + "/" +
                                    test::PackageName(*entry, 0));
    const int64 size = entry->packages[0].size;
    EXPECT_GE(served.bytes, size);
    EXPECT_LE(static_cast<double>(served.bytes), 1.10 * static_cast<double>(size));
    EXPECT_LT(served.largest, size / 3);
    QTest::mouseClick(finished, Qt::LeftButton);
    // Without a file manager on a session bus, the folder that holds it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return desktop.Lines().size() > shown; }, kWaitMs));
    shown = desktop.Lines().size();
    EXPECT_EQ("open file://" + install_folder_.substr(0, install_folder_.rfind('/')),
              desktop.Lines().back());

    const std::string program = install_folder_ + "/" + hand.program;
    EXPECT_EQ(0755u, FileMode(program));
    EXPECT_EQ(test::ReadFile(DEMO_GAME), test::ReadFile(program));
    const std::string setup = install_folder_ + "/" + setup_in_folder;
    EXPECT_EQ(0755u, FileMode(setup));
    EXPECT_EQ(nullptr, PlayButton(hand.gid));

    // The game's row waits for the game's own setup; its button opens the
    // folder with the setup selected, and asks for no folder again.
    app()->getMainWindow()->clickMygameButton();
    QPushButton* open_folder = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (open_folder = AwaitingInstallerButton(hand.gid)) != nullptr; },
        kWaitMs));
    QTest::mouseClick(open_folder, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return desktop.Lines().size() > shown; }, kWaitMs));
    shown = desktop.Lines().size();
    EXPECT_EQ("open file://" + install_folder_ + "/" + hand.name, desktop.Lines().back());
    EXPECT_EQ(1u, folder_questions_.size());

    // The user runs the setup and does not come back to the window: the row
    // turns to play by itself.
    ActivationCounter activations(app()->getMainWindow());
    const pid_t pid = test::SpawnWithOutput({setup}, app_.folder().Child("setup.out"));
    ASSERT_LT(0, pid);
    const int status = test::WaitForExit(pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << test::ReadFile(app_.folder().Child("setup.out"));
    QPushButton* play = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (play = PlayButton(hand.gid)) != nullptr; },
                                kWaitMs));
    EXPECT_EQ(0, activations.count());
    QTest::mouseClick(play, Qt::LeftButton);
    const std::string started = std::string(hand.name) + " started";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !LinesWith(games_log_, started).empty(); },
                                kWaitMs));
    const std::vector<std::string> starts = LinesWith(games_log_, started);
    ASSERT_EQ(1u, starts.size());
    const std::string folder = program.substr(0, program.rfind('/'));
    EXPECT_NE(std::string::npos, starts[0].find(" folder " + folder + ":")) << starts[0];
  }
}

}  // namespace
