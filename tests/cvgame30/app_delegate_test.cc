// The application object with the fakes: the scripted root, the account
// client and the recording tray, in a private program folder with private
// download roots.
#include "cvgame30/app_delegate.h"

#include <errno.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMetaType>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>

#include "cvgame30/about_widget.h"
#include "cvgame30/deployment_values.h"
#include "cvgame30/error_texts.h"
#include "cvgame30/extraction_dialog.h"
#include "cvgame30/main_window.h"
#include "cvgame30/message_boxes.h"
#include "cvgame30/password_cipher.h"
#include "cvgame30/program_folder.h"
#include "cvgame30/program_starter.h"
#include "cvgame30/settings_file.h"
#include "cvgame30/systray_menu.h"
#include "cvgame30/user_manager.h"
#include "gtest/gtest.h"
#include "platform/folders.h"
#include "platform/named_event.h"
#include "tests/desktop_support/app_with_fakes.h"
#include "tests/desktop_support/debug_output.h"
#include "tests/desktop_support/desktop_services_recorder.h"
#include "tests/desktop_support/fake_account_client.h"
#include "tests/desktop_support/fake_root.h"
#include "tests/desktop_support/modal_driver.h"
#include "tests/desktop_support/notice_answerer.h"
#include "tests/desktop_support/program_folder_copy.h"
#include "tests/desktop_support/qt_wait.h"
#include "tests/desktop_support/recording_tray.h"
#include "tests/support/hung_share.h"
#include "tests/support/read_only_path.h"
#include "tests/support/test_support.h"
#include "updater/launch_identifier.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"

namespace {

const char kMinimisedToTray[] = "Corvina下载器已经最小化到托盘，关闭请右击托盘图标";

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The last of |lines| that begins with |prefix|, or "".
std::string LastWithPrefix(const std::vector<std::string>& lines,
                           const std::string& prefix) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->compare(0, prefix.size(), prefix) == 0)
      return *it;
  }
  return std::string();
}

// The index of |line| in |lines|, or -1.
int IndexOf(const std::vector<std::string>& lines, const std::string& line) {
  const auto it = std::find(lines.begin(), lines.end(), line);
  return it == lines.end() ? -1 : static_cast<int>(it - lines.begin());
}

class AppDelegateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fakes_.ok());
    QCoreApplication::setApplicationVersion("3.0.0.1");
  }

  // The application object with the fakes; |initialised| is what init()
  // must return.
  void Init(bool initialised = true) {
    EXPECT_EQ(initialised, fakes_.Init());
    app_ = fakes_.app();
  }

  void SetPath(const std::string& folder) {
    ASSERT_TRUE(SettingsFile(SettingsFilePath())
                    .WriteText(SettingsKey::kPath, QString::fromStdString(folder)));
  }

  std::vector<std::string> RootLines() { return roots_.lines().Lines(); }
  std::vector<std::string> TrayLines() { return trays_.lines().Lines(); }

  test::AppWithFakes fakes_;
  test::ScopedTempFolder& folder_ = fakes_.folder();
  const std::string& download_root_ = fakes_.download_root();
  test::FakeRootFactory& roots_ = fakes_.roots();
  test::FakeAccountClientFactory& clients_ = fakes_.clients();
  test::TrayMaker& trays_ = fakes_.trays();
  AppServices& services_ = fakes_.services();
  cvgameAppDelegate* app_ = nullptr;
};

TEST_F(AppDelegateTest, RegistersTheSignalsArgumentTypes) {
  Init();
  for (const char* name :
       {"au::STRU_AULOGINUSERINFO", "au::ErrorCode", "size_t", "QVariant", "p2sp::did",
        "p2sp::gid", "p2sp::p2sp_error", "QSystemTrayIcon::MessageIcon"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(QMetaType::UnknownType, QMetaType::type(name));
  }
}

// No "settings/path": the default folder on the download root is written,
// made, and handed to the root; the limits go over in bytes.
TEST_F(AppDelegateTest, StartsWithTheDefaultFolderAndTheSettingsLimits) {
  SettingsFile settings(SettingsFilePath());
  ASSERT_TRUE(settings.WriteInt(SettingsKey::kMaxDownload, 100));
  ASSERT_TRUE(settings.WriteInt(SettingsKey::kMaxUpload, 7));
  Init();
  const std::string folder = download_root_ + "CRVN/";
  EXPECT_EQ(QString::fromStdString(folder), settings.ReadText(SettingsKey::kPath));
  EXPECT_TRUE(QDir(QString::fromStdString(folder)).exists());
  std::string value;
  ASSERT_TRUE(p2sp::get_config_value(p2sp::k_config_default_save_path, &value));
  EXPECT_EQ(folder, value);
  const std::vector<std::string> lines = RootLines();
  EXPECT_TRUE(Contains(lines, "set_max_download_speed 102400"));
  EXPECT_TRUE(Contains(lines, "set_max_upload_speed 7168"));
  EXPECT_TRUE(Contains(lines, "set_default_save_path " + folder));
  EXPECT_LT(IndexOf(lines, "initialize done"),
            IndexOf(lines, "set_max_download_speed 102400"));
  EXPECT_TRUE(app_->isInitialised());
}

// A settings folder and a settings store that refuse writing do not stop the
// start: the stored limits and the default folder (made) reach the root.
TEST_F(AppDelegateTest, ReadOnlySettingsFoldersStillStartWithTheStoredLimits) {
  ASSERT_TRUE(SettingsFile(SettingsFilePath()).WriteInt(SettingsKey::kMaxDownload, 100));
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(platform::ConfigHome() + "/quillon")));
  test::ReadOnlyPath settings_folder(QFileInfo(SettingsFilePath()).path().toStdString());
  test::ReadOnlyPath config_home(platform::ConfigHome() + "/quillon");
  std::string reason;
  if (!settings_folder.Apply(&reason) || !config_home.Apply(&reason))
    GTEST_SKIP() << reason;
  Init();
  EXPECT_TRUE(app_->isInitialised());
  const std::string folder = download_root_ + "CRVN/";
  EXPECT_TRUE(QDir(QString::fromStdString(folder)).exists());
  const std::vector<std::string> lines = RootLines();
  EXPECT_TRUE(Contains(lines, "set_max_download_speed 102400"));
  EXPECT_TRUE(Contains(lines, "set_default_save_path " + folder));
}

// The stored limits are unsigned KiB per second: a negative or unreadable
// one is no limit, and a product beyond int is the largest limit.
TEST_F(AppDelegateTest, StoredLimitsOutOfRangeGiveNoLimitOrTheLargest) {
  const struct {
    const char* stored;
    const char* bytes;
  } kCases[] = {
      {"-5", "0"},
      {"fast", "0"},
      {"2048", "2097152"},
      {"2097152", "2147483647"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stored);
    {
      auto settings = SettingsFile(SettingsFilePath()).Open();
      settings->setValue("settings/max_download", c.stored);
      settings->setValue("settings/max_upload", c.stored);
      settings->sync();
    }
    Init();
    EXPECT_EQ(std::string("set_max_download_speed ") + c.bytes,
              LastWithPrefix(RootLines(), "set_max_download_speed "));
    EXPECT_EQ(std::string("set_max_upload_speed ") + c.bytes,
              LastWithPrefix(RootLines(), "set_max_upload_speed "));
    fakes_.Delete();
  }
}

TEST_F(AppDelegateTest, ConnectsTheAccountClientAndReadsTheLocalGameList) {
  Init();
  ASSERT_NE(nullptr, clients_.client());
  const std::vector<std::string> lines = clients_.lines().Lines();
  EXPECT_EQ(IndexOf(lines, "create_client") + 1,
            IndexOf(lines, "connect 127.0.0.1 " + std::to_string(AccountServerPort())));
  std::string value;
  ASSERT_TRUE(p2sp::get_game_value(1000, 29, &value));
  EXPECT_EQ("游戏一千", value);
  ASSERT_TRUE(p2sp::get_game_value(1000, 28, &value));
  EXPECT_EQ("1000/index.xml", value);
  ASSERT_TRUE(p2sp::get_game_value(3, 31, &value));
  EXPECT_EQ("本机目录中的示例游戏。", value);
}

using test::NoticeAnswerer;

// Without its resource file nothing starts: the user hears why (the file it
// names) and the remedy, a new install.
TEST_F(AppDelegateTest, WithoutTheResourceFileNothingStarts) {
  ASSERT_TRUE(QFile::remove(ResourceFilePath()));
  NoticeAnswerer answerer;
  Init(false);
  EXPECT_FALSE(Contains(RootLines(), "create_root"));
  EXPECT_EQ(-1, app_->run());
  ASSERT_EQ(1, answerer.notices().size());
  EXPECT_EQ(QString("Corvina下载器|") + ResourceFileMissingText(),
            answerer.notices().front());
  EXPECT_TRUE(ResourceFileMissingText().contains("resource.rcc"));
  EXPECT_TRUE(ResourceFileMissingText().contains("请重新安装客户端"));
}

// A root that fails before the dialog shows still closes it; the program
// body's cleanup() then releases the root and the client.
TEST_F(AppDelegateTest, AFailedInitialisationClosesTheDialogAndReleases) {
  roots_.SetUpEachRoot([](test::FakeRoot* root) {
    root->SetInitializeSteps({}, static_cast<p2sp::p2sp_error>(3));
  });
  NoticeAnswerer answerer;
  Init(false);
  EXPECT_EQ(1, answerer.notices().size());
  EXPECT_EQ(nullptr, QApplication::activeModalWidget());
  EXPECT_FALSE(Contains(RootLines(), "release_root"));
  app_->cleanup();
  const std::vector<std::string> lines = RootLines();
  EXPECT_LT(IndexOf(lines, "uninitialize"), IndexOf(lines, "release_root"));
  EXPECT_TRUE(Contains(clients_.lines().Lines(), "destroy_client"));
  EXPECT_EQ(nullptr, app_->getRootInterface());
  EXPECT_EQ(nullptr, app_->getAccountClient());
}

// The my-games pane is made before the root starts: a start that fails
// leaves the user's order of games as it was.
TEST_F(AppDelegateTest, AFailedStartKeepsTheSavedOrderOfMyGames) {
  SettingsFile settings(SettingsFilePath());
  ASSERT_TRUE(settings.WriteText(SettingsKey::kGamesMyGame, "5,2"));
  roots_.SetUpEachRoot([](test::FakeRoot* root) {
    root->SetInitializeSteps({}, static_cast<p2sp::p2sp_error>(3));
  });
  NoticeAnswerer answerer;
  Init(false);
  fakes_.Delete();
  app_ = nullptr;
  EXPECT_EQ("5,2", settings.ReadText(SettingsKey::kGamesMyGame));
}

// A start whose initialisation failed ends, after a notice that says why
// and what to do: the catalogue's documents that did not come are the
// network's or the server's (never a configuration file of the user's),
// a missing engine the install's. The user's Escape and the quit's stop
// end it without one.
TEST_F(AppDelegateTest, AFailedInitialisationTellsWhyBeforeTheStartEnds) {
  const QString kServerAway =
      "无法连接游戏服务器，客户端无法启动。\n请检查网络连接后重新启动客户端。\n"
      "网络正常时请稍后再试。";
  const struct {
    p2sp::p2sp_error error;
    QString notice;  // empty: none
  } kCases[] = {
      {p2sp::p2sp_err_config_xml, kServerAway},
      {p2sp::p2sp_err_http_get, kServerAway},
      {p2sp::p2sp_err_xml_parse, kServerAway},
      {p2sp::p2sp_err_index_download, kServerAway},
      // No descriptor left to connect or to start the engine: the program's
      // limit, not the network nor the install.
      {p2sp::p2sp_err_too_many_open_files,
       "客户端打开的文件数已达上限，"
       "客户端无法启动（这不是网络问题）。\n"
       "请重新启动客户端；仍出现时请提高每个程序可打开的文件数上限"
       "（ulimit -n）或关闭一些程序。"},
      {p2sp::p2sp_err_engine_missing, "客户端无法启动：下载组件缺失，请重新安装客户端。"},
      {p2sp::p2sp_err_engine_load,
       "客户端无法启动：下载组件无法加载，请重新安装客户端。"},
      {p2sp::p2sp_err_cancelled, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.error));
    roots_.SetUpEachRoot([&c](test::FakeRoot* root) {
      root->SetInitializeSteps({{p2sp::p2sp_err_ok, 1, 100}}, c.error);
    });
    NoticeAnswerer answerer;
    Init(false);
    EXPECT_EQ(
        c.notice.isEmpty() ? QStringList() : QStringList{"Corvina下载器|" + c.notice},
        answerer.notices());
    EXPECT_EQ(nullptr, QApplication::activeModalWidget());
    EXPECT_EQ(-1, app_->run());
    fakes_.Delete();
  }
}

// Progress keeps the dialog open; Escape rejects it while the root still
// initialises, and the release waits for that initialisation.
TEST_F(AppDelegateTest, EscapeEndsStartUpAndTheReleaseWaitsForTheInitialisation) {
  roots_.SetUpEachRoot([](test::FakeRoot* root) {
    root->SetInitializeSteps({{p2sp::p2sp_err_ok, 3, 7}}, p2sp::p2sp_err_ok);
    root->BlockInitialize();
  });
  test::ModalDriver driver;
  bool initialising = false;
  driver.RunWhenModal([&](QWidget* dialog) {
    initialising = roots_.root() && roots_.root()->WaitUntilInitializing();
    QTest::keyClick(dialog, Qt::Key_Escape);
  });
  // Given up while the indexes were awaited: the notice of the server.
  test::ShownBox shown;
  test::ReadNextBox(&driver, &shown);
  Init(false);
  EXPECT_TRUE(initialising);
  EXPECT_NE(std::string::npos, shown.text.find("无法连接游戏服务器")) << shown.text;
  app_->cleanup();
  const std::vector<std::string> lines = RootLines();
  EXPECT_LT(IndexOf(lines, "uninitialize"), IndexOf(lines, "release_root"));
  EXPECT_LT(IndexOf(lines, "initialize done"), IndexOf(lines, "release_root"));
}

TEST_F(AppDelegateTest, RunShowsTheTrayAndTheWindowAndQuitReleasesInOrder) {
  Init();
  // A login reply arrives while the root is being released.
  auto release_root = services_.release_root;
  bool root_released_before_client = false;
  AppServices services = services_;
  services.release_root = [&](p2sp::interface_root* root) {
    clients_.client()->PostLogin(au::au_ok, "alice", 7, 0, au::STRU_AULOGINUSERINFO());
    clients_.client()->WaitIdle();
    release_root(root);
  };
  auto destroy_client = services_.destroy_client;
  services.destroy_client = [&](au::client* client) {
    root_released_before_client = roots_.root() == nullptr;
    destroy_client(client);
  };
  app_->setServices(services);

  bool window_shown = false;
  QTimer::singleShot(0, app_, [&] {
    window_shown = app_->getMainWindow() && app_->getMainWindow()->isVisible();
    app_->QuitApp();
  });
  EXPECT_EQ(0, app_->run());
  EXPECT_TRUE(window_shown);
  EXPECT_TRUE(root_released_before_client);
  EXPECT_EQ(nullptr, app_->getRootInterface());
  EXPECT_FALSE(app_->isInitialised());
  const std::vector<std::string> tray = TrayLines();
  EXPECT_TRUE(Contains(tray, "tooltip Corvina下载器 v3.0.0.1"));
  EXPECT_TRUE(Contains(tray, "menu"));
  EXPECT_TRUE(Contains(tray, "show"));
}

// Another process's quit request ends the loop without the release; the
// program body's cleanup() releases before the object goes away, and the
// updater's event is set after the loop.
TEST_F(AppDelegateTest, AQuitRequestEndsTheLoopAndCleanupReleases) {
  Init();
  platform::NamedEvent updater_event;
  ASSERT_TRUE(updater_event.CreateOrOpen(updater::kLaunchIdentifier));
  QTimer::singleShot(20, [] {
    platform::NamedEvent quit;
    ASSERT_TRUE(quit.OpenExisting(kQuitRequestEventName));
    ASSERT_TRUE(quit.Set());
  });
  EXPECT_EQ(0, app_->run());
  EXPECT_TRUE(updater_event.IsSet());
  EXPECT_NE(nullptr, app_->getRootInterface());
  EXPECT_FALSE(Contains(RootLines(), "uninitialize"));
  app_->cleanup();
  const std::vector<std::string> lines = RootLines();
  EXPECT_LT(IndexOf(lines, "uninitialize"), IndexOf(lines, "release_root"));
  EXPECT_TRUE(Contains(clients_.lines().Lines(), "destroy_client"));
  // The next run's watcher starts from an unset event.
  platform::NamedEvent quit;
  EXPECT_FALSE(quit.OpenExisting(kQuitRequestEventName));
}

// A failed poll does not end the watch: a quit request set after it (by the
// updater or another copy) still ends the loop, within the watcher's
// once-a-second test.
std::atomic<int> g_failed_polls{0};
int FailingPoll(struct pollfd*, nfds_t, int) {
  ++g_failed_polls;
  errno = EINVAL;
  return -1;
}

TEST_F(AppDelegateTest, AfterAFailedPollAQuitRequestStillEndsTheLoop) {
  Init();
  g_failed_polls = 0;
  platform::NamedEvent::SetPollForTesting(&FailingPoll);
  QTimer ask;
  ask.setInterval(10);
  QObject::connect(&ask, &QTimer::timeout, [&] {
    if (g_failed_polls == 0)
      return;
    ask.stop();
    platform::NamedEvent quit;
    ASSERT_TRUE(quit.OpenExisting(kQuitRequestEventName));
    ASSERT_TRUE(quit.Set());
  });
  ask.start();
  // Bounds a broken run only.
  QTimer::singleShot(30000, app_, [] { QCoreApplication::exit(1); });
  EXPECT_EQ(0, app_->run());
  platform::NamedEvent::SetPollForTesting(nullptr);
  EXPECT_GT(g_failed_polls, 0);
}

// With a tray host the tray's quit works while an application-modal window
// is up: a press on the tray icon's window opens the menu over the
// extraction dialog, and its quit stops the extraction (as closing the dialog
// does) and ends the program with the release of the root.
TEST_F(AppDelegateTest, TheTraysQuitWorksDuringAnExtractionAndStopsIt) {
  trays_.SetIconWindow(true);
  Init();
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};
  ExtractFunction extract = [&](const base::char16*, const base::char16*,
                                IExtractNotifer*, const std::atomic<bool>& stop) {
    started = true;
    // Looks at the flag between blocks, as the archive layer does.
    while (!stop)
      std::this_thread::yield();
    stopped = true;
    return ExtractResult::kStopped;
  };
  bool extracted = true;
  bool menu_opened = false;
  test::ModalDeadline deadline;
  QTimer::singleShot(0, app_, [&] {
    zipCompressWidget dialog(nullptr, {}, extract);
    test::WhenModal([&](QWidget* modal) {
      ASSERT_EQ(&dialog, modal);
      ASSERT_TRUE(QTest::qWaitFor([&] { return started.load(); }, test::kWaitMs));
      QWidget* icon = trays_.tray()->iconWindow();
      ASSERT_NE(nullptr, icon);
      QTest::mouseClick(icon->windowHandle(), Qt::LeftButton, {}, QPoint(5, 5));
      QMenu* menu = app_->getTrayIcon()->contextMenu();
      menu_opened = menu->isVisible();
      ASSERT_TRUE(menu_opened);
      QAction* quit = menu->actions().last();
      ASSERT_EQ(QString("退出"), quit->text());
      QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(quit).center());
    });
    extracted = dialog.UnZipFile("/d/a.zip", "/g");
  });
  EXPECT_EQ(0, app_->run());
  EXPECT_TRUE(menu_opened);
  EXPECT_TRUE(Contains(TrayLines(), "icon pressed"));
  EXPECT_FALSE(extracted);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(nullptr, app_->getRootInterface());
  EXPECT_TRUE(Contains(RootLines(), "uninitialize"));
}

// A copy of the program under another file name holds the same quit-request
// event: this one's quit ends only its own watcher and leaves the event unset
// for the other.
TEST_F(AppDelegateTest, QuittingLeavesTheQuitRequestOfAnotherCopyUnset) {
  Init();
  platform::NamedEvent other_copy;
  ASSERT_TRUE(other_copy.CreateOrOpen(kQuitRequestEventName));
  QTimer::singleShot(0, app_, [this] { app_->QuitApp(); });
  EXPECT_EQ(0, app_->run());
  EXPECT_FALSE(other_copy.IsSet());
}

// However the program ends, the resource file stays registered until the
// windows that draw from it are gone: none of them misses a picture on its
// way out, and the file is unregistered at the end.
class AppDelegateEndTest : public AppDelegateTest {
 protected:
  enum class End { kTrayQuit, kQuitRequest };
  static constexpr char kTrayBanner[] = ":/img/Resources/img/systrayicon_title.png";

  // Runs the program with its tray menu shown once (which builds the
  // banner), ends it by |end| and then as the program body does; the
  // debug output of the whole run.
  std::vector<std::string> RunAndEnd(End end) {
    test::DebugOutput output;
    QTimer::singleShot(0, app_, [this, end] {
      app_->getTrayIcon()->contextMenu()->popup(QPoint(0, 0));
      if (end == End::kTrayQuit) {
        app_->QuitApp();
        return;
      }
      platform::NamedEvent quit;
      ASSERT_TRUE(quit.OpenExisting(kQuitRequestEventName));
      ASSERT_TRUE(quit.Set());
    });
    EXPECT_EQ(0, app_->run());
    EXPECT_TRUE(QFile::exists(kTrayBanner));
    app_->cleanup();
    // Still there while a window is.
    EXPECT_EQ(app_->getMainWindow() != nullptr, QFile::exists(kTrayBanner));
    fakes_.Delete();
    app_ = nullptr;
    EXPECT_FALSE(QFile::exists(kTrayBanner));
    return output.Lines();
  }
};

TEST_F(AppDelegateEndTest, TheTrayQuitUnregistersTheResourceFileAfterTheWindows) {
  Init();
  for (const std::string& line : RunAndEnd(End::kTrayQuit))
    EXPECT_EQ(std::string::npos, line.find("Could not create pixmap")) << line;
}

TEST_F(AppDelegateEndTest, AQuitRequestUnregistersTheResourceFileAfterTheWindows) {
  Init();
  for (const std::string& line : RunAndEnd(End::kQuitRequest))
    EXPECT_EQ(std::string::npos, line.find("Could not create pixmap")) << line;
}

// The two ways a user closes the main window.
const struct {
  const char* name;
  void (*close)(cvgameAppDelegate*);
} kCloseWays[] = {
    {"close button", [](cvgameAppDelegate* app) { app->clickCloseButton(); }},
    {"close event", [](cvgameAppDelegate* app) { app->getMainWindow()->close(); }},
};

// The close button and a close event (Alt+F4) hide the window to the tray.
TEST_F(AppDelegateTest, ClosingHidesTheWindowToTheTray) {
  Init();
  for (const auto& c : kCloseWays) {
    SCOPED_TRACE(c.name);
    app_->showMainWidget();
    ASSERT_TRUE(app_->getMainWindow()->isVisible());
    const size_t balloons = trays_.lines().CountPrefix("balloon ");
    c.close(app_);
    EXPECT_FALSE(app_->getMainWindow()->isVisible());
    EXPECT_EQ(balloons + 1, trays_.lines().CountPrefix("balloon "));
    EXPECT_EQ("balloon Corvina下载器|" + std::string(kMinimisedToTray) + "|0|20000",
              TrayLines().back());
  }
}

// Without a tray host nothing could show a hidden window again nor reach the
// tray's quit: each way of closing the window quits the program as the
// tray's quit does (the root and the client released), with no balloon.
TEST(AppDelegateNoTrayTest, ClosingTheWindowQuits) {
  for (const auto& c : kCloseWays) {
    SCOPED_TRACE(c.name);
    test::AppWithFakes fakes;
    ASSERT_TRUE(fakes.ok());
    fakes.trays().SetAvailable(false);
    ASSERT_TRUE(fakes.Init());
    cvgameAppDelegate* app = fakes.app();
    bool tool_tip_says_quit = false;
    QTimer::singleShot(0, app, [&] {
      ASSERT_TRUE(app->getMainWindow()->isVisible());
      tool_tip_says_quit =
          app->getMainWindow()->findChild<QWidget*>("pushButton_Close")->toolTip() ==
          QString("退出");
      c.close(app);
    });
    EXPECT_EQ(0, app->run());
    EXPECT_TRUE(tool_tip_says_quit);
    EXPECT_EQ(nullptr, app->getRootInterface());
    EXPECT_EQ(nullptr, app->getAccountClient());
    EXPECT_TRUE(Contains(fakes.roots().lines().Lines(), "uninitialize"));
    EXPECT_EQ(0u, fakes.trays().lines().CountPrefix("balloon "));
  }
}

// One route for the deployment values: what the application object was
// given reaches every reader (the main window's and the login pane's
// register page, the about box's links, the runner of Windows programs, the
// password cipher), and the registry's values come back once it is gone.
TEST(DeploymentRouteTest, TheApplicationsValuesReachEveryReader) {
  test::AppWithFakes fakes;
  ASSERT_TRUE(fakes.ok());
  DeploymentValues given = DefaultDeploymentValues();
  given.register_page = "http://127.0.0.1:7001/register";
  given.about_site = "http://127.0.0.1:7002/about";
  given.toolkit_site = "http://127.0.0.1:7003/toolkit";
  given.license_page = "http://127.0.0.1:7004/licence";
  given.runner = "/bin/true";
  given.passphrase = "another passphrase";
  fakes.services().deployment_values = [given] { return given; };
  ASSERT_TRUE(fakes.Init());
  cvgameAppDelegate* app = fakes.app();
  EXPECT_EQ(given.register_page, CurrentDeploymentValues().register_page);

  test::DesktopServicesRecorder recorder;
  app->getMainWindow()->findChild<QPushButton*>("pushButton_Reg")->click();
  app->getMainWindow()->findChild<QPushButton*>("pushButton_createaccount")->click();
  EXPECT_EQ((std::vector<std::string>{"open " + given.register_page,
                                      "open " + given.register_page}),
            recorder.Lines());

  AboutWidget about(nullptr, {});
  for (const auto& [label, address] :
       {std::pair{"label_2", given.about_site}, std::pair{"label_3", given.toolkit_site},
        std::pair{"label_5", given.license_page}}) {
    SCOPED_TRACE(label);
    EXPECT_TRUE(about.findChild<QLabel*>(label)->text().contains(
        QString::fromStdString(address)));
  }

  // A Windows program starts through the given runner (/bin/true ends at once).
  const std::string program = fakes.folder().Child("game.exe");
  ASSERT_TRUE(test::WriteFile(program, std::string("MZ\x90\0", 4)));
  StartRequest request;
  request.path = program;
  request.folder = fakes.folder().path();
  EXPECT_EQ(
      RunOutcome::kEnded,
      RunProgram(request, std::chrono::seconds(10), std::chrono::seconds(10)).outcome);

  std::string enciphered;
  ASSERT_TRUE(app->getPasswordCipher()->Encrypt("abc", &enciphered));
  std::string expected;
  ASSERT_TRUE(PasswordCipher(given.passphrase).Encrypt("abc", &expected));
  EXPECT_EQ(expected, enciphered);

  fakes.Delete();
  EXPECT_EQ(ReadDeploymentValues().register_page,
            CurrentDeploymentValues().register_page);
  EXPECT_NE(given.register_page, CurrentDeploymentValues().register_page);
}

// Each entry of the tray menu but quit (the end tests trigger that one).
TEST_F(AppDelegateTest, TrayEntriesDoTheirJobs) {
  Init();
  cvSystrayMenu menu(app_->getMainWindow());
  auto entry = [&](const char* text) -> QAction* {
    for (QAction* action : menu.actions()) {
      if (action->text() == QString::fromUtf8(text))
        return action;
    }
    ADD_FAILURE() << "no entry " << text;
    return nullptr;
  };
  test::ModalDeadline deadline;
  test::ModalDriver driver;
  QString modal;
  const struct {
    const char* text;
    std::function<void()> before;
    std::function<void()> check;
  } kCases[] = {
      {"显示主窗口", [&] { app_->getMainWindow()->hide(); },
       [&] {
         EXPECT_TRUE(app_->getMainWindow()->isVisible());
         EXPECT_FALSE(app_->getMainWindow()->isMinimized());
       }},
      {"开始全部任务", [] {}, [&] { EXPECT_EQ("start_all_tasks", RootLines().back()); }},
      {"暂停全部任务", [] {}, [&] { EXPECT_EQ("stop_all_tasks", RootLines().back()); }},
      {"关于",
       [&] {
         app_->getMainWindow()->hide();
         driver.RunWhenModal([&](QWidget* window) {
           modal = window->objectName();
           window->close();
         });
       },
       [&] {
         EXPECT_EQ("AboutWidget", modal);
         EXPECT_TRUE(app_->getMainWindow()->isVisible()) << "shown under the box";
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    c.before();
    QAction* action = entry(c.text);
    ASSERT_NE(nullptr, action);
    action->trigger();
    c.check();
  }
  EXPECT_EQ(0u, driver.pending());
  EXPECT_TRUE(app_->isInitialised());
}

TEST_F(AppDelegateTest, TrayActivationShowsTheWindowForClicksOnly) {
  Init();
  const struct {
    QSystemTrayIcon::ActivationReason reason;
    bool shows;
  } kCases[] = {
      {QSystemTrayIcon::Unknown, false},    {QSystemTrayIcon::Context, false},
      {QSystemTrayIcon::DoubleClick, true}, {QSystemTrayIcon::Trigger, true},
      {QSystemTrayIcon::MiddleClick, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.reason);
    app_->getMainWindow()->hide();
    emit app_->getTrayIcon()->activated(c.reason);
    EXPECT_EQ(c.shows, app_->getMainWindow()->isVisible());
  }
}

TEST_F(AppDelegateTest, AMessageOfALaterStartShowsTheWindow) {
  Init();
  app_->getMainWindow()->showMinimized();
  app_->getMainWindow()->hide();
  app_->SigletonAppMessage("message from other instance.");
  EXPECT_TRUE(app_->getMainWindow()->isVisible());
  EXPECT_FALSE(app_->getMainWindow()->isMinimized());
}

// The main window first comes up in the middle of the screen, not in its
// corner; hidden to the tray and brought up by a later start, it is where
// the user left it.
TEST_F(AppDelegateTest, ALaterStartBringsTheWindowUpWhereItWas) {
  Init();
  cvgame30* window = app_->getMainWindow();
  app_->showMainWidget();
  ASSERT_TRUE(window->isVisible());
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_LE((window->frameGeometry().center() - screen.center()).manhattanLength(), 2);
  const QPoint left_at = window->pos() + QPoint(37, 23);
  window->move(left_at);
  app_->clickCloseButton();
  ASSERT_FALSE(window->isVisible());
  app_->SigletonAppMessage("message from other instance.");
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(left_at, window->pos());
}

TEST_F(AppDelegateTest, TheSettingsWindowRunsOnlyWithoutAnotherDialog) {
  Init();
  app_->setDialogShowing(true);
  app_->clickConfigButton();  // Returns at once: no modal run.
  EXPECT_TRUE(app_->isDialogShowing());
  app_->setDialogShowing(false);

  test::ModalDriver driver;
  bool flag_during_run = false;
  QString name;
  driver.RunWhenModal([&](QWidget* window) {
    flag_during_run = app_->isDialogShowing();
    name = window->objectName();
    window->close();
  });
  app_->clickConfigButton();
  EXPECT_TRUE(flag_during_run);
  EXPECT_EQ("cvConfigWindow", name);
  EXPECT_FALSE(app_->isDialogShowing());
}

// A download folder that cannot be made: the notice with its cause, then
// the settings window; the folder read again is used.
TEST_F(AppDelegateTest, AnUnusableFolderAsksForAnother) {
  const std::string folder = folder_.Child("missing/parent") + "/";
  SetPath(folder);
  test::ModalDriver driver;
  test::ShownBox box;
  test::ReadNextBox(&driver, &box);
  QStringList modal;
  driver.RunWhenModal([&](QWidget* window) {
    modal << window->objectName();
    window->close();
  });
  Init();
  EXPECT_EQ("提示", box.title);
  EXPECT_EQ("您的文件下载目录不可用，请重新选择保存路径\n无法创建下载目录 " + folder +
                "：它的上级目录不存在。",
            box.text);
  EXPECT_EQ(1, modal.size());
  if (modal.size() == 1) {
    EXPECT_EQ("cvConfigWindow", modal[0]);
  }
  std::string value;
  ASSERT_TRUE(p2sp::get_config_value(p2sp::k_config_default_save_path, &value));
  EXPECT_EQ(folder, value);
}

// A file where the download folder should be is named as the cause.
TEST_F(AppDelegateTest, AFileInTheFoldersPlaceIsTheCauseTheNoticeGives) {
  const std::string file = folder_.Child("downloads.txt");
  ASSERT_TRUE(test::WriteFile(file, "not a folder"));
  SetPath(file);
  test::ModalDriver driver;
  test::ShownBox box;
  test::ReadNextBox(&driver, &box);
  driver.RunWhenModal([](QWidget* window) { window->close(); });
  Init();
  EXPECT_EQ("您的文件下载目录不可用，请重新选择保存路径\n无法创建下载目录 " + file +
                "：路径上已有同名的文件。",
            box.text);
}

// A download folder on a share that does not answer holds the start only a
// while: the program starts without a notice and hands the folder on; the
// folder is made once the share answers.
TEST_F(AppDelegateTest, ADownloadFolderOnAShareThatHangsHoldsTheStartOnlyAWhile) {
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  const std::string folder = share.mount_point() + "/downloads";
  SetPath(folder);
  ASSERT_TRUE(share.Block());
  test::ShareWatchdog watchdog(&share, std::chrono::seconds(30));
  // No notice: one would stay open until the deadline fails the test.
  test::ModalDeadline deadline(20);
  const auto started = std::chrono::steady_clock::now();
  Init();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  EXPECT_FALSE(watchdog.fired()) << "the share had to be let go";
  std::string value;
  ASSERT_TRUE(p2sp::get_config_value(p2sp::k_config_default_save_path, &value));
  EXPECT_EQ(folder, value);
  EXPECT_TRUE(Contains(RootLines(), "set_default_save_path " + folder));
  ASSERT_TRUE(share.Release());
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        return QDir(QString::fromStdString(share.backing() + "/downloads")).exists();
      },
      test::kWaitMs));
}

// The games whose folders the root's start could not check in time are
// checked again once the start is over (off the GUI thread); the list is
// told when they answer, and the games the start checked are left alone.
TEST_F(AppDelegateTest, GamesTheStartCouldNotCheckAreCheckedAgainAfterIt) {
  roots_.SetUpEachRoot([](test::FakeRoot* root) {
    root->SetGame(test::GameRecord(1, p2sp::local_not_installed));
    root->SetGame(test::GameRecord(2, p2sp::local_playable));
    root->SetGame(test::GameRecord(3, p2sp::local_not_installed));
    root->SetUncheckedGames({1, 3});
  });
  Init();
  QSignalSpy refreshed(app_, &cvgameAppDelegate::sigRefreshGameList);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        return roots_.lines().CountPrefix("refresh_game 1") == 1 &&
               roots_.lines().CountPrefix("refresh_game 3") == 1 && refreshed.count() > 0;
      },
      test::kWaitMs));
  EXPECT_EQ(0u, roots_.lines().CountPrefix("refresh_game 2"));
  EXPECT_EQ(0u, roots_.lines().CountPrefix("refresh_all_games"));
  EXPECT_TRUE(roots_.root()->get_unchecked_game_list().empty());
}

TEST_F(AppDelegateTest, TrayCommandsAndTheTimerReachTheRoot) {
  Init();
  app_->StartAllTask();
  app_->StopAllTask();
  const std::vector<std::string> lines = RootLines();
  EXPECT_TRUE(Contains(lines, "start_all_tasks"));
  EXPECT_TRUE(Contains(lines, "stop_all_tasks"));
  QSignalSpy updated(app_, &cvgameAppDelegate::P2SPInfoUpdated);
  app_->rooTimerOut();
  EXPECT_EQ(1, updated.count());
}

TEST_F(AppDelegateTest, TheAboutBoxComesOverTheShownWindow) {
  Init();
  app_->getMainWindow()->hide();
  test::ModalDriver driver;
  bool window_visible = false;
  driver.RunWhenModal([&](QWidget* box) {
    window_visible = app_->getMainWindow()->isVisible();
    box->close();
  });
  app_->AboutQLDownloader();
  EXPECT_TRUE(window_visible);
}

// Progress reported from another thread reaches the GUI thread's receivers.
TEST_F(AppDelegateTest, InitialisationProgressCrossesToTheGuiThread) {
  Init();
  std::vector<std::string> received;
  QObject receiver;  // On the GUI thread.
  QObject::connect(app_, &cvgameAppDelegate::RootInterfaceInitProgress, &receiver,
                   [&](p2sp::p2sp_error err, size_t cur, size_t total) {
                     received.push_back(
                         std::to_string(err) + " " + std::to_string(cur) + " " +
                         std::to_string(total) + " " +
                         (QThread::currentThread() == qApp->thread() ? "gui" : "other"));
                   });
  roots_.root()->PostInitializeProgress(static_cast<p2sp::p2sp_error>(5), 2, 9);
  ASSERT_TRUE(roots_.root()->WaitIdle());
  QDeadlineTimer deadline(5000);
  while (received.empty() && !deadline.hasExpired())
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  ASSERT_EQ(1u, received.size());
  EXPECT_EQ("5 2 9 gui", received[0]);
}

TEST_F(AppDelegateTest, DeletingTheObjectClearsTheInstance) {
  Init();
  fakes_.Delete();
  cvgameAppDelegate* fresh = cvgameAppDelegate::instance();
  EXPECT_EQ(nullptr, fresh->getRootInterface());
  EXPECT_FALSE(fresh->isInitialised());
  EXPECT_EQ(nullptr, fresh->getMainWindow());
  delete fresh;
}

// A second box over the first brings the main window up, and its end clears
// the dialog flag although the first box still runs.
TEST_F(AppDelegateTest, ASecondBoxBringsTheMainWindowUp) {
  Init();
  app_->getMainWindow()->hide();
  bool visible_under_second = false;
  bool flag_after_second = true;
  test::ModalDriver driver;
  driver.RunWhenModal([&](QWidget* first) {
    cvMessagebox second(nullptr, {});
    test::WhenModal([&](QWidget* inner) {
      visible_under_second = app_->getMainWindow()->isVisible();
      test::PressKey(inner, Qt::Key_Escape);
    });
    EXPECT_EQ(0, second.ShowMessage("second", "提示"));
    flag_after_second = app_->isDialogShowing();
    test::PressKey(first, Qt::Key_Escape);
  });
  cvgameMessageBoxYesNo first(nullptr, {});
  EXPECT_EQ(0, first.ShowMessage("first", "提示"));
  EXPECT_TRUE(visible_under_second);
  EXPECT_FALSE(flag_after_second);
  EXPECT_FALSE(app_->isDialogShowing());
}

// The tray banner counts the root's unfinished downloads on each update.
TEST_F(AppDelegateTest, TheTrayBannerFollowsTheRoot) {
  roots_.SetUpEachRoot([](test::FakeRoot* root) {
    for (p2sp::did id : {1u, 2u}) {
      p2sp::download download;
      download.did_ = id;
      download.gid_ = static_cast<p2sp::gid>(id);
      download.status_ = id == 1 ? p2sp::download_downloading : p2sp::download_completed;
      root->SetDownload(download);
    }
  });
  Init();
  TrayTittleWidget banner(nullptr);
  QLabel* count = banner.findChild<QLabel*>("label_task_count");
  ASSERT_NE(nullptr, count);
  app_->rooTimerOut();
  EXPECT_EQ("1", count->text().toStdString());
}

// Run with "/silent" among the program's arguments (its own CTest entry).
TEST_F(AppDelegateTest, SilentStartStaysInTheTray) {
  if (!QCoreApplication::arguments().contains("/silent"))
    GTEST_SKIP() << "needs /silent among the arguments";
  Init();
  bool window_visible = true;
  QTimer::singleShot(0, app_, [&] {
    window_visible = app_->getMainWindow()->isVisible();
    app_->QuitApp();
  });
  EXPECT_EQ(0, app_->run());
  EXPECT_FALSE(window_visible);
  EXPECT_TRUE(
      Contains(TrayLines(), "balloon |" + std::string(kMinimisedToTray) + "|0|20000"));
}

// Without a tray host "/silent" starts minimised (its own CTest entry too).
TEST_F(AppDelegateTest, SilentStartWithoutATrayHostIsMinimised) {
  if (!QCoreApplication::arguments().contains("/silent"))
    GTEST_SKIP() << "needs /silent among the arguments";
  trays_.SetAvailable(false);
  Init();
  bool window_visible = false;
  bool window_minimised = false;
  QTimer::singleShot(0, app_, [&] {
    window_visible = app_->getMainWindow()->isVisible();
    window_minimised = app_->getMainWindow()->isMinimized();
    app_->QuitApp();
  });
  EXPECT_EQ(0, app_->run());
  EXPECT_TRUE(window_visible);
  EXPECT_TRUE(window_minimised);
  EXPECT_EQ(0u, trays_.lines().CountPrefix("balloon "));
}

}  // namespace
