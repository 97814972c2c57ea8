// The application object over the real delegate root: the catalogue on nginx,
// the fake engine library in place of libzarnith3.so. Start-up runs the
// root's initialisation behind the dialog; the tray menu's quit stops the
// engine before the event loop ends, and returns soon whatever the servers
// do.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <QApplication>
#include <QTimer>

#include "au/client.h"
#include "cvgame30/app_delegate.h"
#include "cvgame30/error_texts.h"
#include "cvgame30/pool_threads.h"
#include "cvgame30/program_folder.h"
#include "cvgame30/settings_file.h"
#include "gtest/gtest.h"
#include "log_service/log.h"
#include "log_service/log_service_impl.h"
#include "tests/desktop_support/notice_answerer.h"
#include "tests/desktop_support/program_folder_copy.h"
#include "tests/desktop_support/real_root_deployment.h"
#include "tests/desktop_support/wait_for.h"
#include "tests/support/account_server_double.h"
#include "tests/support/catalogue_fixture.h"
#include "tests/support/descriptor_shortage.h"
#include "tests/support/fake_engine/fake_engine_control.h"
#include "tests/support/http_test_server.h"
#include "tests/support/local_games_fixture.h"
#include "tests/support/nginx_server.h"
#include "tests/support/sanitizer.h"
#include "tests/support/test_support.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"
#include "vudoz2iderovuvdelegate/p2sp_root.h"
#include "vudoz2iderovuvdelegate/p2sp_xml.h"

namespace {

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class AppDelegateRealRootTest : public ::testing::Test {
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

  // The production services with the deployment's overrides pointing the
  // root at the catalogue, the fake engine and private files; no account
  // client.
  AppServices Services() {
    AppServices services = DefaultAppServices();
    services.deployment_values = test::RealRootDeployment(
        catalogue_.ConfigUrl(), FAKE_ZARNITH3_LIBRARY, folder_.Child("list.xml"));
    services.create_client = nullptr;
    return services;
  }

  test::ScopedTempFolder folder_;
  test::ProgramFolderCopy copy_;
  std::unique_ptr<test::NginxServer> nginx_;
  test::Catalogue catalogue_;
  test::FakeEngineControl* control_ = nullptr;
};

TEST_F(AppDelegateRealRootTest, QuitStopsTheEngineBeforeTheLoopEnds) {
  cvgameAppDelegate* app = cvgameAppDelegate::instance();
  app->setServices(Services());
  ASSERT_TRUE(app->init());
  ASSERT_NE(nullptr, app->getRootInterface());
  EXPECT_TRUE(control_->WaitForCallStarting("start_engine "));

  std::vector<std::string> calls_at_quit;
  QObject::connect(app, &cvgameAppDelegate::AppWillQuit, app,
                   [&] { calls_at_quit = control_->Calls(); });
  QTimer::singleShot(0, app, &cvgameAppDelegate::QuitApp);
  EXPECT_EQ(0, app->run());
  EXPECT_TRUE(Contains(calls_at_quit, "stop_engine"));
  EXPECT_EQ(nullptr, app->getRootInterface());
  app->cleanup();
  delete app;
}

TEST_F(AppDelegateRealRootTest, StartsTwiceInOneProcess) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    control_->Reset();
    cvgameAppDelegate* app = cvgameAppDelegate::instance();
    app->setServices(Services());
    ASSERT_TRUE(app->init());
    app->cleanup();
    EXPECT_TRUE(control_->WaitForCall("stop_engine"));
    delete app;
  }
}

// A program that has no descriptor left when its start fetches the game list
// (its own limit reached) ends the start with a notice that names that
// limit and what raises it, not the network; with descriptors back the
// next start loads the catalogue.
TEST_F(AppDelegateRealRootTest,
       AStartOutOfDescriptorsNamesTheProgramsLimitNotTheNetwork) {
  SKIP_UNDER_SANITIZER(
      "the sanitizers' own checks need descriptors; without any they report "
      "false errors");
  // As the program's main does before its first window: with the pool's
  // threads made now, an image the start's windows convert while the
  // descriptors are out starts no thread (GLib would end the process).
  ASSERT_TRUE(StartThePoolsThreads());
  cvgameAppDelegate* app = cvgameAppDelegate::instance();
  app->setServices(Services());
  // The descriptors run out once p2sp.xml came (its report is made on the
  // start thread, before the game list is asked for), and come back with the
  // report of the start's end, before the window thread hears of it.
  std::mutex mutex;
  std::unique_ptr<test::ScopedDescriptorShortage> shortage;
  bool lowered = false;
  QObject context;
  QObject::connect(
      app, &cvgameAppDelegate::RootInterfaceInitProgress, &context,
      [&](p2sp::p2sp_error err, unsigned step, unsigned total) {
        std::lock_guard<std::mutex> hold(mutex);
        if (err == p2sp::p2sp_err_ok && step == 1 && total == 100 && !lowered) {
          shortage.reset(new test::ScopedDescriptorShortage(
              test::ScopedDescriptorShortage::Reach::kEvery));
          lowered = shortage->active();
        } else if (err != p2sp::p2sp_err_ok && shortage) {
          EXPECT_TRUE(shortage->Restore());
          shortage.reset();
        }
      },
      Qt::DirectConnection);
  {
    test::NoticeAnswerer answerer;
    EXPECT_FALSE(app->init());
    {
      std::lock_guard<std::mutex> hold(mutex);
      EXPECT_TRUE(lowered);
      EXPECT_EQ(nullptr, shortage);
      shortage.reset();
    }
    EXPECT_EQ(QStringList{QString("Corvina下载器|") +
                          InitializeFailureText(p2sp::p2sp_err_too_many_open_files)},
              answerer.notices());
  }
  EXPECT_EQ(-1, app->run());  // the program ends
  app->cleanup();
  delete app;
  QObject::disconnect(&context, nullptr, nullptr, nullptr);

  control_->Reset();
  app = cvgameAppDelegate::instance();
  app->setServices(Services());
  ASSERT_TRUE(app->init());
  ASSERT_NE(nullptr, app->getRootInterface());
  EXPECT_EQ(catalogue_.games.size(), app->getRootInterface()->get_game_list().size());
  app->cleanup();
  delete app;
}

// A name resolver that never answers while it is in use: its scope lets
// its lookups go at its end, so that no lookup thread stays blocked to the
// test program's end. One at a time.
class SilentResolver {
 public:
  SilentResolver() {
    State& state = Shared();
    {
      std::lock_guard<std::mutex> hold(state.mutex);
      ++state.round;
      state.calls = 0;
    }
    p2sp::set_host_resolver(&NeverAnswers);
    // The start gives up on the names after two seconds, not the default.
    p2sp::set_host_lookup_deadline(std::chrono::seconds(2));
  }
  ~SilentResolver() {
    p2sp::set_host_resolver(nullptr);
    p2sp::set_host_lookup_deadline(std::chrono::milliseconds(0));
    State& state = Shared();
    std::lock_guard<std::mutex> hold(state.mutex);
    state.released_round = state.round;
    state.released.notify_all();
  }
  int calls() const {
    State& state = Shared();
    std::lock_guard<std::mutex> hold(state.mutex);
    return state.calls;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable released;
    unsigned round = 0;
    unsigned released_round = 0;
    int calls = 0;
  };
  static State& Shared() {
    static State* state = new State;
    return *state;
  }
  static uint32_t NeverAnswers(const char*) {
    State& state = Shared();
    std::unique_lock<std::mutex> hold(state.mutex);
    ++state.calls;
    const unsigned round = state.round;
    state.released.wait(hold, [&] { return state.released_round >= round; });
    return 0;
  }
};

// The whole program under hostile servers: p2sp.xml lists 400 rendezvous
// servers whose names never resolve, the beacon host accepts every request
// and never answers, and a connect to the account server hangs. The quit (the
// tray menu's, through the event loop's end, cleanup and the object's
// deletion) waits on none of them. The program's own waits are set through
// their seams: the reporter's wait for the beacon under way to none, and
// every time-out a hung party could run into (the lookups once the start
// has given up on them, a beacon's GET, the account client's connect and
// reply, the root's fetches and stops) to kHungWait. The quit is bounded far
// below that, and far above what a loaded machine needs to quit: a quit that
// waits for any of those parties fails.
TEST_F(AppDelegateRealRootTest, QuitWaitsOnNoHungServerOrResolver) {
  constexpr std::chrono::seconds kHungWait(150);
  constexpr std::chrono::seconds kQuitBound(60);
  static_assert(kQuitBound * 2 <= kHungWait, "a wait on a hung party exceeds the bound");
  for (int i = 0; i < 400; ++i)
    catalogue_.rendezvous.push_back("host" + std::to_string(i) + ".example:8000");
  ASSERT_TRUE(test::WriteCatalogue(folder_.Child("www"), &catalogue_));
  test::HttpTestServer beacon_host;
  beacon_host.SetSilent(true);
  test::HangingAccountEndpoint account_server;
  ASSERT_TRUE(account_server.ready());
  SilentResolver resolver;
  struct ProgramWaits {
    explicit ProgramWaits(std::chrono::milliseconds hung) {
      log_service::set_stop_deadline(std::chrono::milliseconds(0));
      log_service::set_beacon_deadline(hung);
    }
    ~ProgramWaits() {
      log_service::set_stop_deadline(
          std::chrono::milliseconds(log_service::kBeaconDeadlineMs));
      log_service::set_beacon_deadline(std::chrono::milliseconds(0));
    }
  } program_waits(kHungWait);

  AppServices services = Services();
  const auto deployment = services.deployment_values;
  const std::string beacon_url = beacon_host.Url("/__qls.gif");
  services.deployment_values = [deployment, beacon_url, &account_server] {
    DeploymentValues values = deployment();
    values.account_server = account_server.host();
    for (P2spOverride& value : values.p2sp) {
      if (value.id == p2sp::k_config_beacon_url)
        value.value = beacon_url;
    }
    return values;
  };
  const int hung_ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kHungWait).count());
  services.create_root = [hung_ms](p2sp::interface_root_delegate* delegate) {
    p2sp::root_options options = p2sp::default_root_options();
    options.fetch_timeout_ms = hung_ms;
    options.fetch_deadline_ms = hung_ms;
    options.stop_timeout_ms = hung_ms;
    return p2sp::create_root(delegate, std::move(options));
  };
  services.create_client = [kHungWait](au::client_delagete* delegate) {
    au::client_options options;
    options.connect_timeout = kHungWait;
    options.reply_timeout = kHungWait;
    return au::create_client(delegate, options);
  };
  services.destroy_client = [](au::client* client) { au::destroy_client(client); };
  services.account_port = account_server.port();
  cvgameAppDelegate* app = cvgameAppDelegate::instance();
  app->setServices(services);
  ASSERT_TRUE(app->init());
  EXPECT_EQ(static_cast<int>(p2sp::kMaxCisServers), resolver.calls());
  // The start has given up on the names; from now on no lookup is given up
  // before kHungWait.
  p2sp::set_host_lookup_deadline(kHungWait);
  // The start's beacon is held by the host.
  EXPECT_TRUE(test::WaitFor([&] { return beacon_host.accepted_connections() >= 1; }));

  std::chrono::steady_clock::time_point quit;
  QTimer::singleShot(0, app, [&] {
    quit = std::chrono::steady_clock::now();
    app->QuitApp();
  });
  EXPECT_EQ(0, app->run());
  app->cleanup();
  delete app;
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - quit).count();
  RecordProperty("quit_ms", static_cast<int>(took * 1000));
  EXPECT_LT(took, static_cast<double>(kQuitBound.count())) << "seconds the quit took";
}

}  // namespace
