// The delegate root over fakes of the engine, the download list store and the
// host: its start against the catalogue served over HTTP, each failure that
// ends the start, its end during each step, the threads and descriptors it
// takes, a download's add and start, and how documents, analytics, the
// worker's closures, queries and settings pass through it.

#include "tests/vudoz2iderovuvdelegate/root_test_fixture.h"

namespace p2sp {
namespace {

// The start sequence against the catalogue served by nginx: catalogue,
// classes, indexes, local states, plans and the progress reports.
TEST_F(RootTest, InitializeLoadsTheCatalogueServedByNginx) {
  if (!test::NginxServer::IsAvailable())
    GTEST_SKIP() << "nginx is not installed";
  const std::string www = folder_.Child("www");
  ASSERT_TRUE(test::WriteFileMakingFolders(www + "/.keep", ""));
  test::NginxServer nginx(www);
  ASSERT_TRUE(nginx.Start()) << nginx.error();
  test::Catalogue catalogue = test::SampleCatalogue(nginx.Url(""));
  ASSERT_TRUE(test::WriteCatalogue(www, &catalogue));
  set_config_value(k_config_p2sp_xml_url, catalogue.ConfigUrl());
  InstallGames();
  Make();

  ASSERT_TRUE(root_->initialize());
  EXPECT_EQ((std::vector<gid>{1, 2, 8, 10, 26, 68}), root_->get_game_list());
  EXPECT_EQ((std::map<int, base::string16>{{0, u"Role-playing"}, {1, u"Casual"}}),
            root_->get_class_list());
  EXPECT_EQ((std::map<int, std::vector<gid>>{{1, {8, 10, 26}}}),
            root_->get_class_game_list(1));
  EXPECT_EQ((std::vector<gid>{1, 8, 10}), root_->get_local_game_list());

  struct Expected {
    gid id;
    int state;
    const char* local;
  } expected[] = {
      {1, local_need_upgrade, "1.0"},      {2, local_not_installed, ""},
      {8, local_predownload_patch, "3.0"}, {10, local_playable, "1.5"},
      {26, local_playable, "1.2.772"},     {68, local_not_installed, ""},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.id);
    game g;
    ASSERT_TRUE(root_->get_game(e.id, &g));
    EXPECT_EQ(e.state, g.local_state_);
    EXPECT_EQ(V(e.local), g.local_ver_);
  }
  EXPECT_TRUE(root_->game_need_upgrade(1));
  EXPECT_TRUE(root_->game_not_installed(2));
  EXPECT_TRUE(root_->game_playable(10));
  EXPECT_FALSE(root_->game_playable(8));

  game g1;
  ASSERT_TRUE(root_->get_game(1, &g1));
  EXPECT_EQ(V("1.1"), g1.server_ver_);
  ASSERT_EQ(2u, g1.tasks_.size());
  plan chain;
  ASSERT_TRUE(has_update_path(g1, &chain));
  EXPECT_EQ((plan{{0, PackageOf(catalogue, 1, 1).md5}}), chain);
  EXPECT_TRUE(root_->match_game_task(1, PackageOf(catalogue, 1, 1).md5));

  // The server's settings reached the store.
  std::string value;
  ASSERT_TRUE(get_config_value(k_config_game_task_list_url, &value));
  EXPECT_EQ(catalogue.TaskListUrl(), value);

  ASSERT_EQ(1u, engine_.loads.size());
  EXPECT_EQ(u"/opt/quillon/libzarnith3.so", engine_.loads[0]);
  EXPECT_EQ(1, store_.restores);

  EXPECT_TRUE(root_->uninitialize());
  EXPECT_EQ(1, engine_.unloads);
  EXPECT_EQ(1, store_.saves);
  std::vector<report> expected_reports = {report(0, 1, 100), report(0, 2, 9)};
  for (unsigned step = 3; step <= 8; ++step)
    expected_reports.emplace_back(0, step, 9);
  expected_reports.emplace_back(0, 1, 1);
  EXPECT_EQ(expected_reports, delegate_.reports());
}

// Each document in turn fails: its error, the reports up to it, empty maps
// and no engine.
TEST_F(RootTest, EachFailingDocumentEndsTheStartWithItsError) {
  struct Case {
    const char* name;
    std::string path;
    test::HttpResponse answer;
    p2sp_error err;
    std::vector<report> reports;
  } cases[] = {
      {"p2sp.xml missing",
       "/p2sp_n/p2sp.xml",
       test::HttpResponse::Status(404),
       p2sp_err_config_xml,
       {report(3, 1, 1)}},
      {"p2sp.xml not XML",
       "/p2sp_n/p2sp.xml",
       test::HttpResponse::Ok("<p2sp"),
       p2sp_err_config_xml,
       {report(3, 1, 1)}},
      {"game list missing",
       "/p2sp_n/p2sp_game_list.xml",
       test::HttpResponse::Status(500),
       p2sp_err_http_get,
       {report(0, 1, 100), report(4, 1, 1)}},
      {"game list not XML",
       "/p2sp_n/p2sp_game_list.xml",
       test::HttpResponse::Ok("<games>"),
       p2sp_err_xml_parse,
       {report(0, 1, 100), report(5, 1, 1)}},
      {"an index missing",
       "/p2sp_n/8/index.xml",
       test::HttpResponse::Status(404),
       p2sp_err_http_get,
       {}},
      {"an index empty",
       "/p2sp_n/8/index.xml",
       test::HttpResponse::Ok(""),
       p2sp_err_http_get,
       {}},
      {"an index not XML",
       "/p2sp_n/8/index.xml",
       test::HttpResponse::Ok("<root><x>"),
       p2sp_err_xml_parse,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delegate_.clear();
    engine_ = engine_record();
    store_ = store_record();
    test::HttpTestServer server;
    test::Catalogue catalogue;
    ServeCatalogue(&server, &catalogue);
    server.SetRoute(c.path, c.answer);
    Make();
    EXPECT_FALSE(root_->initialize());
    EXPECT_FALSE(root_->uninitialize());
    EXPECT_TRUE(root_->get_game_list().empty());
    EXPECT_TRUE(root_->get_class_list().empty());
    EXPECT_TRUE(engine_.loads.empty());
    EXPECT_EQ(0, store_.restores);
    EXPECT_EQ(0, store_.saves);
    const std::vector<report> reports = delegate_.reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(report(c.err, 1, 1), reports.back());
    if (!c.reports.empty()) {
      EXPECT_EQ(c.reports, reports);
    } else {
      // Every index was fetched and reported (the failed fetch with 17).
      ASSERT_EQ(2u + 6u + 1u, reports.size());
      int failed = 0;
      for (size_t i = 2; i < 8; ++i) {
        EXPECT_EQ(i + 1, std::get<1>(reports[i]));
        failed += std::get<0>(reports[i]) == p2sp_err_index_download;
      }
      EXPECT_EQ(c.err == p2sp_err_http_get && c.answer.status == 404 ? 1 : 0, failed);
    }
    release_root(root_.release());
  }
}

// A start whose program has no descriptor left when it fetches p2sp.xml,
// the game list or the indexes ends with the error of too many open files,
// not with one that blames the network or the server; each index fetch
// reports it too. With descriptors back the same catalogue starts.
//
// The server runs in the test's process and cannot accept during the
// shortage: no descriptor is left even when another thread closes one after
// the shortage began (a fetch would connect with it to a server that cannot
// accept, and rightly report a server that does not answer).
TEST_F(RootTest, AStartOutOfDescriptorsEndsWithTooManyOpenFilesNotTheNetwork) {
  SKIP_UNDER_SANITIZER(
      "the sanitizers' own checks need descriptors; without any they report "
      "false errors");
  const int kTooMany = p2sp_err_too_many_open_files;
  const struct {
    const char* name;
    // The start's report after which the descriptors run out; (0, 0, 0):
    // before the start.
    report after;
    std::vector<report> reports;
  } kCases[] = {
      {"p2sp.xml", report(0, 0, 0), {report(kTooMany, 1, 1)}},
      {"the game list", report(0, 1, 100), {report(0, 1, 100), report(kTooMany, 1, 1)}},
      {"the indexes",
       report(0, 2, 9),
       {report(0, 1, 100), report(0, 2, 9), report(kTooMany, 3, 9),
        report(kTooMany, 4, 9), report(kTooMany, 5, 9), report(kTooMany, 6, 9),
        report(kTooMany, 7, 9), report(kTooMany, 8, 9), report(kTooMany, 1, 1)}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    delegate_.clear();
    engine_ = engine_record();
    test::HttpTestServer server;
    test::Catalogue catalogue;
    ServeCatalogue(&server, &catalogue);
    ASSERT_EQ(6u, catalogue.games.size());
    Make();
    std::unique_ptr<test::ScopedDescriptorShortage> shortage;
    std::mutex shortage_mutex;
    auto run_out = [&] {
      std::lock_guard<std::mutex> hold(shortage_mutex);
      shortage.reset(new test::ScopedDescriptorShortage(
          test::ScopedDescriptorShortage::Reach::kEvery));
    };
    delegate_.set_report_hook([&](const report& r) {
      if (r == c.after)
        run_out();
    });
    if (c.after == report(0, 0, 0))
      run_out();
    const bool started = root_->initialize();
    bool lowered = false;
    {
      std::lock_guard<std::mutex> hold(shortage_mutex);
      lowered = shortage && shortage->active();
      ASSERT_TRUE(!shortage || shortage->Restore());
    }
    delegate_.set_report_hook(nullptr);
    EXPECT_TRUE(lowered);
    EXPECT_FALSE(started);
    root_->uninitialize();
    EXPECT_TRUE(root_->get_game_list().empty());
    EXPECT_TRUE(engine_.loads.empty());
    std::vector<report> reports = delegate_.reports();
    // The index fetches report in the order they end.
    std::sort(reports.begin(), reports.end(), [](const report& a, const report& b) {
      return std::get<2>(a) > std::get<2>(b) ||
             (std::get<2>(a) == std::get<2>(b) && std::get<1>(a) < std::get<1>(b));
    });
    EXPECT_EQ(c.reports, reports);
    release_root(root_.release());

    // Descriptors back: the same catalogue, the same program, a start.
    delegate_.clear();
    Make();
    EXPECT_TRUE(root_->initialize());
    EXPECT_EQ(6u, root_->get_game_list().size());
    root_->uninitialize();
    EXPECT_EQ(report(0, 1, 1), delegate_.reports().back());
    release_root(root_.release());
  }
}

// Adding a game that is installed at the server's version answers 19 and
// stores nothing.
TEST_F(RootTest, AddOfAPlayableGameAnswers19) {
  test::HttpTestServer server;
  test::Catalogue catalogue;
  ServeCatalogue(&server, &catalogue);
  InstallGames();
  Make();
  ASSERT_TRUE(root_->initialize());
  ASSERT_TRUE(root_->game_playable(10));
  p2sp_error err = p2sp_err_ok;
  EXPECT_EQ(k_no_did, root_->add_task(10, false, &err));
  EXPECT_EQ(p2sp_err_up_to_date, err);
  std::vector<did> dids;
  root_->get_did_list(&dids);
  EXPECT_TRUE(dids.empty());
  EXPECT_FALSE(root_->game_has_download(10));
}

TEST_F(RootTest, ATaskListBaseEndingInASlashDoublesIt) {
  test::HttpTestServer server;
  test::Catalogue catalogue;
  ServeCatalogue(&server, &catalogue);
  std::string config = test::P2spXmlDocument(catalogue);
  const std::string base = "<game_task_list_url>" + catalogue.TaskListUrl();
  config.replace(config.find(base), base.size(), base + "/");
  server.SetRoute("/p2sp_n/p2sp.xml", test::HttpResponse::Ok(config));
  for (const test::CatalogueGame& g : catalogue.games) {
    server.SetRoute("/p2sp_n//" + std::to_string(g.gid) + "/index.xml",
                    test::HttpResponse::Ok(test::IndexDocument(g)));
  }
  Make();
  EXPECT_TRUE(root_->initialize());
  EXPECT_TRUE(root_->uninitialize());
  size_t doubled = 0;
  for (const test::HttpRequest& request : server.requests())
    doubled += request.path.find("/p2sp_n//") == 0;
  EXPECT_EQ(catalogue.games.size(), doubled);
}

TEST_F(RootTest, EngineErrorsEndTheStart) {
  for (p2sp_error err :
       {p2sp_err_engine_missing, p2sp_err_engine_load, p2sp_err_engine_export}) {
    SCOPED_TRACE(err);
    delegate_.clear();
    engine_ = engine_record();
    engine_.result = err;
    test::HttpTestServer server;
    test::Catalogue catalogue;
    ServeCatalogue(&server, &catalogue);
    Make();
    EXPECT_FALSE(root_->initialize());
    // The server data stays: only the engine failed.
    EXPECT_EQ(6u, root_->get_game_list().size());
    EXPECT_FALSE(root_->uninitialize());
    EXPECT_EQ(report(err, 1, 1), delegate_.reports().back());
    release_root(root_.release());
  }
}

// uninitialize while initialize is at each step: it waits for initialize,
// which gives up at its next step; nothing is loaded or started after it.
TEST_F(RootTest, UninitializeDuringEachStep) {
  enum class step { p2sp_xml, game_list, index, downloads, engine };
  struct Case {
    const char* name;
    step at;
    bool result;
    p2sp_error err;
    int restores, saves;
    size_t engine_loads;
  } cases[] = {
      {"fetching p2sp.xml", step::p2sp_xml, false, p2sp_err_cancelled, 0, 0, 0},
      {"fetching the game list", step::game_list, false, p2sp_err_cancelled, 0, 0, 0},
      {"fetching the indexes", step::index, false, p2sp_err_cancelled, 0, 0, 0},
      {"restoring the downloads", step::downloads, false, p2sp_err_cancelled, 1, 1, 0},
      {"loading the engine", step::engine, true, p2sp_err_ok, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delegate_.clear();
    engine_ = engine_record();
    store_ = store_record();
    gate blocked;
    test::HttpTestServer server;
    test::Catalogue catalogue;
    ServeCatalogue(&server, &catalogue);
    const std::string www = folder_.Child("www");
    auto block_route = [&](const std::string& path) {
      const std::string body = test::ReadFile(www + path);
      server.SetHandler(path, [&blocked, body](const test::HttpRequest&) {
        blocked.enter();
        return test::HttpResponse::Ok(body);
      });
    };
    if (c.at == step::p2sp_xml)
      block_route("/p2sp_n/p2sp.xml");
    else if (c.at == step::game_list)
      block_route("/p2sp_n/p2sp_game_list.xml");
    else if (c.at == step::index)
      block_route("/p2sp_n/10/index.xml");
    else if (c.at == step::downloads)
      store_.blocks = &blocked;
    else
      engine_.blocks = &blocked;
    Make();

    bool result = !c.result;
    std::thread starter([&] { result = root_->initialize(); });
    blocked.wait_entered();
    std::thread stopper([&] { root_->uninitialize(); });
    while (!root_->_stop_requested())
      std::this_thread::yield();
    blocked.open();
    starter.join();
    stopper.join();

    EXPECT_EQ(c.result, result);
    EXPECT_EQ(report(c.err, 1, 1), delegate_.reports().back());
    EXPECT_EQ(c.restores, store_.restores);
    EXPECT_EQ(c.saves, store_.saves);
    EXPECT_EQ(c.engine_loads, engine_.loads.size());
    EXPECT_FALSE(engine_.loaded);
    EXPECT_TRUE(root_->_is_terminating());
    // A second stop and a late start do nothing.
    EXPECT_EQ(c.result, root_->uninitialize());
    EXPECT_FALSE(root_->initialize());
    release_root(root_.release());
  }
}

// The window thread releases the root the moment the start's last step
// returns: the start's end must not touch the root once the release may go
// on (the sanitizer builds see a use after free).
TEST_F(RootTest, ReleaseRightAsInitializeEnds) {
  test::HttpTestServer server;
  test::Catalogue catalogue;
  ServeCatalogue(&server, &catalogue);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    engine_ = engine_record();
    gate blocked;
    engine_.blocks = &blocked;
    Make();
    root* started = root_.get();
    std::thread starter([started] { started->initialize(); });
    blocked.wait_entered();
    blocked.open();
    release_root(root_.release());
    starter.join();
  }
}

// The threads a starting root adds to the process (worker, delayed posts,
// analytics, the start's local checks), with room for one more.
const size_t kRootThreads = 5;

// A listening socket on 127.0.0.1 that never accepts.
class deaf_listener {
 public:
  deaf_listener() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    EXPECT_EQ(0, listen(fd_, 0));
    EXPECT_EQ(0, getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length));
    port_ = ntohs(address.sin_port);
  }
  ~deaf_listener() { close(fd_); }
  // Waits until a connection is queued, not accepted.
  bool wait_for_connection() {
    pollfd ready = {fd_, POLLIN, 0};
    return poll(&ready, 1, 10000) == 1;
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  int fd_;
  int port_ = 0;
};

// Whatever the server does with a start's fetch (never accepts, accepts and
// stays silent, trickles a byte a second), the stop returns within the
// fetch deadline and a second.
TEST_F(RootTest, UninitializeIsBoundedByTheFetchDeadline) {
  enum class server_kind { deaf, silent, trickling_config, trickling_index };
  const struct {
    const char* name;
    server_kind kind;
  } kCases[] = {
      {"never accepting", server_kind::deaf},
      {"silent", server_kind::silent},
      {"trickling p2sp.xml", server_kind::trickling_config},
      {"trickling indexes", server_kind::trickling_index},
  };
  fetch_deadline_ms_ = 2000;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    delegate_.clear();
    test::HttpTestServer server;
    test::Catalogue catalogue;
    ServeCatalogue(&server, &catalogue);
    deaf_listener deaf;
    test::HttpResponse trickle = test::HttpResponse::Ok(std::string(600, ' '));
    trickle.chunk_size = 1;
    trickle.delay_between_chunks = std::chrono::milliseconds(1000);
    if (c.kind == server_kind::deaf)
      set_config_value(k_config_p2sp_xml_url, deaf.url("/p2sp_n/p2sp.xml"));
    else if (c.kind == server_kind::silent)
      server.SetSilent(true);
    else if (c.kind == server_kind::trickling_config)
      server.SetRoute("/p2sp_n/p2sp.xml", trickle);
    else
      server.SetRoute(catalogue.IndexPath(catalogue.games[0].gid), trickle);
    Make();
    root* started = root_.get();
    std::thread starter([started] { started->initialize(); });
    if (c.kind == server_kind::deaf)
      ASSERT_TRUE(deaf.wait_for_connection());
    else if (c.kind == server_kind::silent)
      while (server.accepted_connections() < 1)
        std::this_thread::yield();
    else
      ASSERT_TRUE(server.WaitForRequests(c.kind == server_kind::trickling_index ? 3 : 1,
                                         std::chrono::seconds(10)));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(root_->uninitialize());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
    starter.join();
    release_root(root_.release());
  }
}

// A long game list is fetched a bounded number at a time on the start
// thread: the start succeeds and the process holds no thread beyond the
// root's own. (10,000 games start the same way; 1,500 keep the test's
// folders quick to remove.)
TEST_F(RootTest, ALongGameListStartsWithAFixedPool) {
  const int kGames = 1500;
  if (!test::NginxServer::IsAvailable())
    GTEST_SKIP() << "nginx is not installed";
  const std::string www = folder_.Child("www");
  ASSERT_TRUE(test::WriteFileMakingFolders(www + "/.keep", ""));
  test::NginxServer nginx(www);
  ASSERT_TRUE(nginx.Start()) << nginx.error();
  // Only the documents of the start: no package files or seeds.
  test::Catalogue catalogue = test::ManyGamesCatalogue(nginx.Url(""), kGames);
  for (test::CatalogueGame& g : catalogue.games) {
    g.packages[0].md5 =
        std::string(32 - std::to_string(g.gid).size(), 'a') + std::to_string(g.gid);
    ASSERT_TRUE(test::WriteFileMakingFolders(www + catalogue.IndexPath(g.gid),
                                             test::IndexDocument(g)));
  }
  ASSERT_TRUE(test::WriteFileMakingFolders(www + "/p2sp_n/p2sp.xml",
                                           test::P2spXmlDocument(catalogue)));
  ASSERT_TRUE(test::WriteFileMakingFolders(www + "/p2sp_n/p2sp_game_list.xml",
                                           test::GameListDocument(catalogue)));
  set_config_value(k_config_p2sp_xml_url, catalogue.ConfigUrl());
  const size_t threads_before = test::ThreadsOfThisProcess();
  std::atomic<size_t> most_threads{0};
  std::atomic<bool> running{true};
  std::thread watcher([&] {
    while (running) {
      most_threads = std::max(most_threads.load(), test::ThreadsOfThisProcess());
      std::this_thread::yield();
    }
  });
  Make();
  const bool started = root_->initialize();
  running = false;
  watcher.join();
  ASSERT_TRUE(started);
  EXPECT_EQ(static_cast<size_t>(kGames), root_->get_game_list().size());
  EXPECT_LE(most_threads.load(), threads_before + kRootThreads);
}

// 200 games whose server answers every document after a delay d start in
// about one d per kIndexFetchesInFlight games: the server holds that many
// index requests at once, and the process then holds no thread beyond the
// server's and the root's.
TEST_F(RootTest, ManyIndexesAreFetchedAtOnceWithoutAThreadEach) {
  const int kGames = 200;
  const std::chrono::milliseconds kDelay(100);
  test::HttpTestServer server;
  test::Catalogue catalogue = test::ManyGamesCatalogue(server.base_url(), kGames);
  const std::string www = folder_.Child("www");
  ASSERT_TRUE(test::WriteCatalogue(www, &catalogue));
  auto delayed = [&](const std::string& path) {
    test::HttpResponse answer = test::HttpResponse::Ok(test::ReadFile(www + path));
    answer.delay_before_headers = kDelay;
    return answer;
  };
  server.SetRoute("/p2sp_n/p2sp.xml", delayed("/p2sp_n/p2sp.xml"));
  server.SetRoute("/p2sp_n/p2sp_game_list.xml", delayed("/p2sp_n/p2sp_game_list.xml"));
  test::ConcurrentRequests probe(kIndexFetchesInFlight, std::chrono::seconds(10));
  std::atomic<size_t> threads_at_once{0};
  for (const test::CatalogueGame& g : catalogue.games) {
    const test::HttpResponse answer = delayed(catalogue.IndexPath(g.gid));
    server.SetHandler(catalogue.IndexPath(g.gid), [&, answer](const test::HttpRequest&) {
      if (probe.Hold())
        threads_at_once = test::ThreadsOfThisProcess();
      return answer;
    });
  }
  set_config_value(k_config_p2sp_xml_url, catalogue.ConfigUrl());
  const size_t threads_before = test::ThreadsOfThisProcess();
  Make();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(root_->initialize());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(static_cast<size_t>(kGames), root_->get_game_list().size());
  EXPECT_EQ(kIndexFetchesInFlight, probe.most());
  // One server thread for each request held, and a few whose connection
  // just ended.
  EXPECT_LE(threads_at_once.load(),
            threads_before + kIndexFetchesInFlight + kRootThreads + 4);
  // Far below one delay per game; a sanitizer slows each of the 200 fetches
  // down, so the figure says something only without one.
  if (!test::kUnderSanitizer) {
    const int rounds = (kGames + static_cast<int>(kIndexFetchesInFlight) - 1) /
                       static_cast<int>(kIndexFetchesInFlight);
    EXPECT_LT(elapsed, 2 * rounds * kDelay + 2 * kDelay);
    EXPECT_LT(elapsed, kGames * kDelay / 3);
  }
}

// With no engine running, the engine takes neither the add of a new
// download nor the start of a stopped one: the download stops with error 8,
// its files kept, instead of staying active for ever.
TEST_F(RootTest, AnAddOrStartNoEngineTakesStopsTheDownload) {
  test::HttpTestServer server;
  test::Catalogue catalogue;
  ServeCatalogueAndSeeds(&server, &catalogue);
  set_config_value(k_config_default_save_path, folder_.Child("dl"));
  Make();  // the fake engine takes no task command
  ASSERT_TRUE(root_->initialize());
  p2sp_error err = p2sp_err_download_setup;
  const did id = root_->add_task(2, false, &err);
  ASSERT_EQ(p2sp_err_ok, err);
  const std::string stopped = "error " + std::to_string(id) + " 8";
  ASSERT_TRUE(delegate_.wait_for_call(stopped, 1));
  EXPECT_TRUE(root_->is_download_stopped(id));
  struct stat partial;
  EXPECT_EQ(0, stat((folder_.Child("dl") + "/" +
                     test::PackageName(catalogue.games[1], 0) + ".ql")
                        .c_str(),
                    &partial));
  // A start tries again and stops the same way.
  root_->start_task(id);
  ASSERT_TRUE(delegate_.wait_for_call(stopped, 2));
  EXPECT_TRUE(root_->is_download_stopped(id));
}

// A download whose game's information (its index again, then its package's
// seed) is fetched while the program has no descriptor left is not added,
// with the error of too many open files, not the seed server's 16; with
// descriptors back the same download fetches its seed and goes on to the
// engine. The descriptors run out while the root caps the engine for its
// fetches, as the user's other downloads would have taken them.
TEST_F(RootTest, ASeedFetchOutOfDescriptorsFailsTheAddWithTooManyOpenFiles) {
  SKIP_UNDER_SANITIZER(
      "the sanitizers' own checks need descriptors; without any they report "
      "false errors");
  test::HttpTestServer server;
  test::Catalogue catalogue;
  ServeCatalogueAndSeeds(&server, &catalogue);
  set_config_value(k_config_default_save_path, folder_.Child("dl"));
  Make();  // the fake engine takes no task command: a fetched seed ends in 8
  ASSERT_TRUE(root_->initialize());
  const std::string seed_path = "/p2sp_n/0/" + PackageOf(catalogue, 2, 0).md5 + ".xml";

  std::mutex mutex;
  std::unique_ptr<test::ScopedDescriptorShortage> shortage;
  bool short_of_descriptors = true;
  int shortages = 0;
  engine_.on_action = [&](int kind, int, int) {
    std::lock_guard<std::mutex> hold(mutex);
    if (kind == 4 && short_of_descriptors) {
      shortage.reset(new test::ScopedDescriptorShortage(
          test::ScopedDescriptorShortage::Reach::kEvery));
      shortages += shortage->active();
    } else if (kind == 1 && shortage) {
      EXPECT_TRUE(shortage->Restore());
      shortage.reset();
    }
  };
  p2sp_error err = p2sp_err_download_setup;
  did id = root_->add_task(2, false, &err);
  ASSERT_EQ(p2sp_err_ok, err);
  ASSERT_TRUE(delegate_.wait_for_call(
      "added " + std::to_string(id) + " " + std::to_string(p2sp_err_too_many_open_files),
      1));
  root_->delete_task(id, p2sp_err_too_many_open_files);
  ASSERT_TRUE(delegate_.wait_for_call("removed " + std::to_string(id) + " 0", 1));
  {
    std::lock_guard<std::mutex> hold(mutex);
    EXPECT_EQ(2, shortages);  // the index, then the seed
    EXPECT_EQ(nullptr, shortage);
    short_of_descriptors = false;
  }
  // No call ends with the seed's error (the download's id may hold " 16").
  const std::string seed_error = " " + std::to_string(p2sp_err_seed_download);
  for (const std::string& call : delegate_.calls()) {
    EXPECT_FALSE(
        call.size() >= seed_error.size() &&
        call.compare(call.size() - seed_error.size(), seed_error.size(), seed_error) == 0)
        << call;
  }
  size_t seed_requests = 0;
  for (const test::HttpRequest& request : server.requests())
    seed_requests += request.path == seed_path;
  EXPECT_EQ(0u, seed_requests);

  id = root_->add_task(2, false, &err);
  ASSERT_EQ(p2sp_err_ok, err);
  ASSERT_TRUE(delegate_.wait_for_call("error " + std::to_string(id) + " 8", 1));
  seed_requests = 0;
  for (const test::HttpRequest& request : server.requests())
    seed_requests += request.path == seed_path;
  EXPECT_EQ(1u, seed_requests);
  engine_.on_action = nullptr;
}

// add_task answers from the stored game at once, however long the game's
// index takes: the add goes on once the fetch gives up (with the stored
// game), and what a fresh index finds wrong comes through on_download_added.
TEST_F(RootTest, AddTaskAnswersAtOnceAndRefreshesTheIndexOffTheCallingThread) {
  test::HttpTestServer server;
  test::Catalogue catalogue;
  ServeCatalogueAndSeeds(&server, &catalogue);
  set_config_value(k_config_default_save_path, folder_.Child("dl"));
  fetch_deadline_ms_ = 1500;
  Make();  // the fake engine takes no task command: the add ends in error 8
  ASSERT_TRUE(root_->initialize());

  // The index server accepts and never answers.
  test::HttpResponse hung;
  hung.never_answer = true;
  server.SetRoute(catalogue.IndexPath(2), hung);
  p2sp_error err = p2sp_err_download_setup;
  const auto start = std::chrono::steady_clock::now();
  const did id = root_->add_task(2, false, &err);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  ASSERT_EQ(p2sp_err_ok, err);
  EXPECT_TRUE(root_->game_has_download(2));
  ASSERT_TRUE(delegate_.wait_for_call("error " + std::to_string(id) + " 8", 1));
  EXPECT_TRUE(root_->is_download_stopped(id));

  // A fresh index whose server version no package reaches: planning fails
  // on the worker and the add reports it, then the download goes.
  test::Catalogue moved = catalogue;
  for (test::CatalogueGame& g : moved.games) {
    if (g.gid == 1)
      g.server_version = "9.9";
  }
  ASSERT_TRUE(test::WriteCatalogue(folder_.Child("moved"), &moved));
  server.SetRoute(catalogue.IndexPath(1),
                  test::HttpResponse::Ok(
                      test::ReadFile(folder_.Child("moved") + catalogue.IndexPath(1))));
  err = p2sp_err_download_setup;
  const did moved_id = root_->add_task(1, false, &err);
  ASSERT_EQ(p2sp_err_ok, err);
  ASSERT_NE(k_no_did, moved_id);
  EXPECT_TRUE(delegate_.wait_for_call("added " + std::to_string(moved_id) + " 11", 1));
  EXPECT_TRUE(delegate_.wait_for_call("removed " + std::to_string(moved_id) + " 0", 1));
  EXPECT_FALSE(root_->game_has_download(1));
}

// Documents from memory, by URL; every request noted with its limits.
class memory_documents : public document_fetcher {
 public:
  bool get(const std::string& url,
           std::string* body,
           const WininetHelper::FetchLimits& limits,
           WininetHelper::FetchFailure*) override {
    std::lock_guard<std::mutex> hold(mutex_);
    requests_.push_back(url);
    limits_ = limits;
    auto document = documents_.find(url);
    if (document == documents_.end())
      return false;
    *body = document->second;
    return true;
  }

  std::map<std::string, std::string> documents_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  WininetHelper::FetchLimits limits_;
};

// The root's documents come through the fetcher it was made with: no server
// is needed for a start, and every fetch carries the root's limits.
TEST_F(RootTest, DocumentsComeThroughTheGivenFetcher) {
  test::Catalogue catalogue = test::SampleCatalogue("http://127.0.0.1:9");
  const std::string www = folder_.Child("www");
  ASSERT_TRUE(test::WriteCatalogue(www, &catalogue));
  auto documents = std::make_shared<memory_documents>();
  documents->documents_[catalogue.ConfigUrl()] = test::ReadFile(www + "/p2sp_n/p2sp.xml");
  documents->documents_[catalogue.GameListUrl()] =
      test::ReadFile(www + "/p2sp_n/p2sp_game_list.xml");
  for (const test::CatalogueGame& g : catalogue.games) {
    documents->documents_[catalogue.base_url + catalogue.IndexPath(g.gid)] =
        test::ReadFile(www + catalogue.IndexPath(g.gid));
  }
  set_config_value(k_config_p2sp_xml_url, catalogue.ConfigUrl());
  documents_ = documents;
  fetch_deadline_ms_ = 45000;
  Make();
  ASSERT_TRUE(root_->initialize());
  EXPECT_EQ((std::vector<gid>{1, 2, 8, 10, 26, 68}), root_->get_game_list());
  EXPECT_EQ(catalogue.games.size() + 2, documents->requests_.size());
  EXPECT_EQ(10000, documents->limits_.timeout_ms);
  EXPECT_EQ(45000, documents->limits_.deadline_ms);
  ASSERT_NE(nullptr, documents->limits_.cancel);
  EXPECT_FALSE(documents->limits_.cancel->load());
  EXPECT_TRUE(root_->uninitialize());
  EXPECT_TRUE(documents->limits_.cancel->load());
}

// The events a root reports, by name.
class recording_analytics : public log_service::log {
 public:
  void login(const std::string&, const std::string&) override { add("login"); }
  void logout(const std::string&) override { add("logout"); }
  void client_start(const std::string&) override { add("client_start"); }
  void client_end(const std::string&) override { add("client_end"); }
  void start_game(int, const std::string&) override { add("start_game"); }
  void user(const std::string&,
            const std::string&,
            const std::string&,
            const std::string&,
            const std::string&,
            const std::string&) override {
    add("user");
  }
  void task_start(uint64) override { add("task_start"); }
  void task_complete(uint64) override { add("task_complete"); }
  void task_delete(uint64) override { add("task_delete"); }
  void download(uint64, int64, int64, int64, int64) override { add("download"); }
  void speed(unsigned, unsigned) override { add("speed"); }
  void upnp(const std::string&,
            const std::string&,
            const std::string&,
            const std::string&,
            const std::string&) override {
    add("upnp");
  }
  void test(const std::string&,
            const std::string&,
            const std::string&,
            const std::string&,
            const std::string&,
            const std::string&) override {
    add("test");
  }

  std::vector<std::string> events() {
    std::lock_guard<std::mutex> hold(mutex_);
    return events_;
  }

 private:
  void add(const char* event) {
    std::lock_guard<std::mutex> hold(mutex_);
    events_.push_back(event);
  }

  std::mutex mutex_;
  std::vector<std::string> events_;
};

// A root given a reporter reports to it alone, from its start to its end.
TEST_F(RootTest, AnalyticsGoToTheGivenReporter) {
  recording_analytics analytics;
  root_options options;
  options.analytics = &analytics;
  release_root(create_root(&delegate_, std::move(options)));
  EXPECT_EQ((std::vector<std::string>{"client_start", "client_end"}), analytics.events());
}

TEST_F(RootTest, WorkerCallsElsewhereAndLockedHelpersWithoutTheLockFailADebugCheck) {
  test::ScopedDebugChecks checks;
  set_config_value(k_config_p2sp_xml_url, "http://127.0.0.1:9/p2sp.xml");
  Make();
  EXPECT_FALSE(root_->initialize());
  // The worker has run a closure: its calls belong to it from then on.
  std::promise<void> ran;
  root_->_post_function([&] { ran.set_value(); });
  ran.get_future().wait();
  task_downloading* td = nullptr;
  download* d = nullptr;
  const struct {
    const char* name;
    std::function<void()> call;
    const char* failure;
  } kCases[] = {
      {"a notification off the worker", [&] { root_->_notify_total_speed(0, 0); },
       "Check failed: worker_checker_.CalledOnValidThread()"},
      {"a result handler off the worker",
       [&] { root_->_on_http_download_error(std::string(32, 'a'), 10, 0, false); },
       "Check failed: worker_checker_.CalledOnValidThread()"},
      {"a package lookup without the maps lock",
       [&] {
         root_->_find_package(std::string(32, 'a'), root::package_lookup::live, &td, &d);
       },
       "Check failed: pthread_equal("},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t before = checks.Failures().size();
    c.call();
    const std::vector<std::string> failures = checks.Failures();
    ASSERT_EQ(before + 1, failures.size());
    EXPECT_EQ(0u, failures.back().find(c.failure));
  }
}

TEST_F(RootTest, WorkerRunsPostedClosuresInOrder) {
  set_config_value(k_config_p2sp_xml_url, "http://127.0.0.1:9/p2sp.xml");
  Make();
  EXPECT_FALSE(root_->initialize());

  std::mutex mutex;
  std::condition_variable done;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  struct recorder {
    static void Record(std::mutex* mutex,
                       std::condition_variable* done,
                       std::vector<int>* order,
                       std::vector<std::thread::id>* threads,
                       int value) {
      std::lock_guard<std::mutex> hold(*mutex);
      order->push_back(value);
      threads->push_back(std::this_thread::get_id());
      done->notify_all();
    }
  };
  auto post = [&](int value, bool wake) {
    root_->_post(base::Bind(&recorder::Record, &mutex, &done, &order, &threads, value),
                 wake);
  };
  post(1, false);
  post(2, false);
  post(3, true);
  {
    std::unique_lock<std::mutex> hold(mutex);
    done.wait(hold, [&] { return order.size() == 3; });
  }
  EXPECT_EQ((std::vector<int>{1, 2, 3}), order);
  for (const std::thread::id& id : threads)
    EXPECT_NE(std::this_thread::get_id(), id);

  // Notifications reach the delegate on the worker, after the queue so far.
  root_->_post(base::Bind(&root::_notify_download_added, base::Unretained(root_.get()),
                          7u, p2sp_err_no_update_path),
               false);
  root_->_post(base::Bind(&root::_notify_download_progress, base::Unretained(root_.get()),
                          7u, 0.5f),
               false);
  root_->_post(
      base::Bind(&root::_notify_total_speed, base::Unretained(root_.get()), 3u, 4u),
      true);
  EXPECT_FALSE(root_->uninitialize());
  EXPECT_EQ((std::vector<std::string>{"added 7 11", "progress 7 50", "total 0 7"}),
            delegate_.calls());
  EXPECT_NE(std::this_thread::get_id(), delegate_.last_thread());
  // Posted after the worker left: never run.
  post(4, true);
  EXPECT_EQ(3u, order.size());
}

download Download(did id, gid game_id, int status, uintx64 size, uintx64 verified) {
  download d;
  d.did_ = id;
  d.gid_ = game_id;
  d.status_ = status;
  d.size_ = size;
  d.progress_.verified_ = verified;
  d.speed_.download_speed_ = static_cast<int>(id) * 10;
  return d;
}

TEST_F(RootTest, QueriesCopyTheMapsUnderTheLock) {
  test::HttpTestServer server;
  test::Catalogue catalogue;
  ServeCatalogue(&server, &catalogue);
  InstallGames();
  download patch = Download(5, 1, download_stopped, 4096, 1024);
  task_downloading package;
  package.sver_ = V("1.0");
  package.ever_ = V("1.1");
  patch.packages_[0] = package;
  download full = Download(9, 2, download_waiting, 0, 0);
  task_downloading full_package;
  full_package.ever_ = V("2.0");
  full.packages_[0] = full_package;
  store_.to_restore = {Download(3, 2, download_completed, 10, 10), patch, full,
                       Download(12, 2, download_downloading, 100, 25)};
  Make();
  ASSERT_TRUE(root_->initialize());

  std::string value;
  EXPECT_TRUE(root_->query_value(0, &value));
  EXPECT_EQ("3", value);
  EXPECT_FALSE(root_->query_value(1, &value));
  std::vector<did> dids = {77};
  EXPECT_TRUE(root_->get_did_list(&dids));
  EXPECT_EQ((std::vector<did>{77, 5, 9, 12}), dids);
  std::vector<gid> gids;
  EXPECT_FALSE(root_->get_downloading_gid_list(&gids));
  EXPECT_EQ((std::vector<gid>{2, 2}), gids);  // game 1 is installed

  did id = 0;
  EXPECT_TRUE(root_->get_did(2, false, &id));
  EXPECT_EQ(3u, id);
  EXPECT_FALSE(root_->get_did(2, true, &id));
  EXPECT_TRUE(root_->game_has_download(2));
  EXPECT_TRUE(root_->game_has_waiting_download(2));
  EXPECT_FALSE(root_->game_has_waiting_download(1));
  EXPECT_FALSE(root_->game_has_download(68));
  EXPECT_FALSE(root_->game_has_download(4711));

  struct Status {
    did id;
    bool stopped, downloading, started;
  } statuses[] = {{3, false, false, true},
                  {5, true, false, true},
                  {9, false, false, true},
                  {12, false, true, true},
                  {99, false, false, false}};
  for (const Status& s : statuses) {
    SCOPED_TRACE(s.id);
    EXPECT_EQ(s.stopped, root_->is_download_stopped(s.id));
    EXPECT_EQ(s.downloading, root_->is_download_downloading(s.id));
    EXPECT_EQ(s.started, root_->is_download_started(s.id));
  }

  float ratio = -1;
  EXPECT_TRUE(root_->get_download_progress(1, &ratio));
  EXPECT_FLOAT_EQ(0.25f, ratio);
  EXPECT_TRUE(root_->get_download_progress(2, &ratio));  // the completed one comes first
  EXPECT_FLOAT_EQ(1.0f, ratio);
  ratio = -1;
  EXPECT_FALSE(root_->get_download_progress(68, &ratio));
  EXPECT_EQ(-1, ratio);
  uintx64 bytes = 0;
  EXPECT_TRUE(root_->get_download_total_size(12, &bytes));
  EXPECT_EQ(100u, bytes);
  EXPECT_TRUE(root_->get_download_done_size(12, &bytes));
  EXPECT_EQ(25u, bytes);
  int speed = 0;
  EXPECT_TRUE(root_->get_download_speed(12, &speed));
  EXPECT_EQ(120, speed);
  int down = -1, up = -1;
  root_->get_total_speed(&down, &up);
  EXPECT_EQ(0, down);
  EXPECT_EQ(0, up);

  download copy;
  EXPECT_TRUE(root_->get_download(5, &copy));
  EXPECT_EQ(1u, copy.packages_.size());
  EXPECT_FALSE(root_->get_download(6, &copy));

  int index = 7;
  EXPECT_FALSE(root_->get_install_index(5, &index));  // a patch
  EXPECT_EQ(0, index);
  EXPECT_TRUE(root_->get_install_index(9, &index));  // a full package
  EXPECT_EQ(0, index);
  EXPECT_FALSE(root_->get_install_index(3, &index));  // no package
  EXPECT_EQ(-1, index);

  // The end version equal to the local one still matches; unknown keys not.
  game g1;
  ASSERT_TRUE(root_->get_game(1, &g1));
  EXPECT_TRUE(root_->match_game_task(1, PackageOf(catalogue, 1, 0).md5));
  EXPECT_FALSE(root_->match_game_task(1, "0123"));
  EXPECT_FALSE(root_->match_game_task(4711, PackageOf(catalogue, 1, 0).md5));

  EXPECT_TRUE(root_->uninitialize());
  EXPECT_EQ(4u, store_.saved_count);
}

TEST_F(RootTest, SettingsAreStoredAndReachTheLoadedEngine) {
  Make();
  root_->set_max_download_speed(-1);
  root_->set_max_upload_speed(3072);
  root_->set_default_save_path(u"/home/u/\u6E38\u620F");
  std::string value;
  ASSERT_TRUE(get_config_value(k_config_max_download_speed, &value));
  EXPECT_EQ("4294967295", value);
  ASSERT_TRUE(get_config_value(k_config_max_upload_speed, &value));
  EXPECT_EQ("3072", value);
  ASSERT_TRUE(get_config_value(k_config_default_save_path, &value));
  EXPECT_EQ("/home/u/\xE6\xB8\xB8\xE6\x88\x8F", value);
  EXPECT_TRUE(engine_.actions.empty());  // no engine yet: stored only

  engine_.loaded = true;
  root_->set_default_save_path(u"/x");
  root_->set_max_download_speed(10);
  root_->set_max_upload_speed(20);
  EXPECT_EQ((std::vector<std::tuple<int, int, int>>{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}),
            engine_.actions);
  engine_.loaded = false;
}

TEST_F(RootTest, EmptyRootAnswersFromEmptyMaps) {
  Make();
  game g;
  did id = 1;
  EXPECT_FALSE(root_->get_game(1, &g));
  EXPECT_FALSE(root_->get_did(1, false, &id));
  EXPECT_TRUE(root_->get_game_list().empty());
  EXPECT_EQ((std::map<int, std::vector<gid>>{{3, {}}}), root_->get_class_game_list(3));
  std::vector<did> dids;
  EXPECT_FALSE(root_->get_did_list(&dids));
  EXPECT_FALSE(root_->game_not_installed(1));
  p2sp_error err = p2sp_err_ok;
  EXPECT_EQ(k_no_did, root_->add_task(1, false, &err));
  EXPECT_NE(p2sp_err_ok, err);
  // Released without a start or a stop.
  release_root(root_.release());
  release_root(nullptr);
}

}  // namespace
}  // namespace p2sp
