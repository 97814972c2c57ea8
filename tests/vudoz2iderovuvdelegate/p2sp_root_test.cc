#include "vudoz2iderovuvdelegate/p2sp_root.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/bind.h"
#include "base/utf_string_conversions.h"
#include "gtest/gtest.h"
#include "log_service/log.h"
#include "tests/desktop_support/wait_for.h"
#include "tests/support/catalogue_fixture.h"
#include "tests/support/debug_checks.h"
#include "tests/support/descriptor_shortage.h"
#include "tests/support/http_test_server.h"
#include "tests/support/hung_share.h"
#include "tests/support/local_games_fixture.h"
#include "tests/support/nginx_server.h"
#include "tests/support/process_usage.h"
#include "tests/support/sanitizer.h"
#include "tests/support/scoped_look_program.h"
#include "tests/support/test_support.h"
#include "vudoz2iderovuvdelegate/p2sp_check_games.h"
#include "vudoz2iderovuvdelegate/p2sp_reconcile.h"

namespace p2sp {
namespace {

typedef std::tuple<int, unsigned, unsigned> report;

// Blocks the thread that enters it until the test opens it.
class gate {
 public:
  void enter() {
    std::unique_lock<std::mutex> hold(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(hold, [this] { return open_; });
  }
  void wait_entered() {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [this] { return entered_; });
  }
  void open() {
    std::lock_guard<std::mutex> hold(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

class recording_delegate : public interface_root_delegate {
 public:
  void on_initialize_progress(p2sp_error err, unsigned step, unsigned total) override {
    std::function<void(const report&)> hook;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      reports_.emplace_back(err, step, total);
      hook = on_report_;
    }
    if (hook)
      hook(report(err, step, total));
  }
  // Runs |hook| on the reporting thread after each start progress report.
  void set_report_hook(std::function<void(const report&)> hook) {
    std::lock_guard<std::mutex> hold(mutex_);
    on_report_ = std::move(hook);
  }
  void on_download_added(did id, p2sp_error err) override { record("added", id, err); }
  void on_download_started(did id, p2sp_error err) override {
    record("started", id, err);
  }
  void on_download_stoped(did id, p2sp_error err) override { record("stoped", id, err); }
  void on_download_removed(did id, p2sp_error err) override {
    record("removed", id, err);
  }
  void on_download_completed(did id) override { record("completed", id, 0); }
  void on_download_error(did id, p2sp_error err) override { record("error", id, err); }
  void on_download_progress(did id, float ratio) override {
    record("progress", id, static_cast<int>(ratio * 100));
  }
  void on_download_speed(did id, unsigned download, unsigned upload) override {
    record("speed", id, static_cast<int>(download + upload));
  }
  void on_total_speed(unsigned download, unsigned upload) override {
    record("total", 0, static_cast<int>(download + upload));
  }

  std::vector<report> reports() {
    std::lock_guard<std::mutex> hold(mutex_);
    return reports_;
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    reports_.clear();
    calls_.clear();
  }
  // Waits (up to 20 s) until |line| was called |times| times.
  bool wait_for_call(const std::string& line, size_t times) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(20), [&] {
      return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), line)) >= times;
    });
  }
  std::thread::id last_thread() {
    std::lock_guard<std::mutex> hold(mutex_);
    return thread_;
  }

 private:
  void record(const char* what, did id, int value) {
    std::lock_guard<std::mutex> hold(mutex_);
    calls_.push_back(std::string(what) + " " + std::to_string(id) + " " +
                     std::to_string(value));
    thread_ = std::this_thread::get_id();
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<report> reports_;
  std::function<void(const report&)> on_report_;
  std::vector<std::string> calls_;
  std::thread::id thread_;
};

struct engine_record {
  std::vector<base::string16> loads;
  int unloads = 0;
  std::vector<std::tuple<int, int, int>> actions;
  bool loaded = false;
  p2sp_error result = p2sp_err_ok;
  gate* blocks = nullptr;
  // Runs on the calling thread at each user action (kind, values).
  std::function<void(int, int, int)> on_action;
};

class fake_engine : public root_engine {
 public:
  explicit fake_engine(engine_record* record) : record_(record) {}
  p2sp_error load(const base::string16& path) override {
    if (record_->blocks)
      record_->blocks->enter();
    record_->loads.push_back(path);
    record_->loaded = record_->result == p2sp_err_ok;
    return record_->result;
  }
  void unload() override {
    ++record_->unloads;
    record_->loaded = false;
  }
  bool loaded() const override { return record_->loaded; }
  void user_action(int kind, int a, int b) override {
    record_->actions.emplace_back(kind, a, b);
    if (record_->on_action)
      record_->on_action(kind, a, b);
  }

 private:
  engine_record* record_;
};

struct store_record {
  int restores = 0;
  int saves = 0;
  size_t saved_count = 0;
  std::vector<download> to_restore;
  gate* blocks = nullptr;
};

class fake_store : public download_list_store {
 public:
  explicit fake_store(store_record* record) : record_(record) {}
  void restore(const game_map& games, download_records* downloads) override {
    if (record_->blocks)
      record_->blocks->enter();
    ++record_->restores;
    for (const download& d : record_->to_restore)
      (*downloads)[d.did_].reset(new download(d));
  }
  bool save(const download_records& downloads) override {
    ++record_->saves;
    record_->saved_count = downloads.size();
    return true;
  }

 private:
  store_record* record_;
};

version V(const std::string& text) {
  version v;
  v.parse(text, "-_.");
  return v;
}

const char kProgram[] = "/opt/quillon/Quillon";

class RootTest : public ::testing::Test {
 protected:
  RootTest() : store_path_(folder_.Child("registry")) {
    // The analytics beacons go nowhere (a refused port).
    set_config_value(k_config_beacon_url, "http://127.0.0.1:9/__qls.gif");
  }

  ~RootTest() override {
    if (root_)
      release_root(root_.release());
  }

  void Make() {
    root_options options;
    options.engine.reset(new fake_engine(&engine_));
    if (file_store_ && look_program_)
      options.downloads = make_look_program_download_list_store();
    else if (file_store_)
      options.downloads = make_file_download_list_store([](task_downloading* td) {
        p2sp_error err = p2sp_err_ok;
        return prepare_packet_files(td->save_path_, td, &err, false);
      });
    else
      options.downloads.reset(new fake_store(&store_));
    options.local_reader.reset(make_registry_local_game_reader(store_path_).release());
    local_reader_ = options.local_reader;
    options.program_path = base::UTF8ToUTF16(kProgram);
    options.fetch_timeout_ms = 10000;
    options.fetch_deadline_ms = fetch_deadline_ms_;
    options.documents = documents_;
    options.start_check_wait_ms = start_check_wait_ms_;
    options.local_checks_in_look_program = look_program_;
    root_.reset(new root(&delegate_, std::move(options)));
  }

  // Writes the sample catalogue and serves it from the HTTP double; the
  // configuration then points at it.
  void ServeCatalogue(test::HttpTestServer* server, test::Catalogue* catalogue) {
    *catalogue = test::SampleCatalogue(server->base_url());
    ASSERT_TRUE(test::WriteCatalogue(folder_.Child("www"), catalogue));
    const std::string www = folder_.Child("www");
    server->SetRoute("/p2sp_n/p2sp.xml",
                     test::HttpResponse::Ok(test::ReadFile(www + "/p2sp_n/p2sp.xml")));
    server->SetRoute(
        "/p2sp_n/p2sp_game_list.xml",
        test::HttpResponse::Ok(test::ReadFile(www + "/p2sp_n/p2sp_game_list.xml")));
    for (const test::CatalogueGame& g : catalogue->games) {
      const std::string path = catalogue->IndexPath(g.gid);
      server->SetRoute(path, test::HttpResponse::Ok(test::ReadFile(www + path)));
    }
    set_config_value(k_config_p2sp_xml_url, catalogue->ConfigUrl());
  }

  // ServeCatalogue, and each package's seed file too.
  void ServeCatalogueAndSeeds(test::HttpTestServer* server, test::Catalogue* catalogue) {
    ServeCatalogue(server, catalogue);
    const std::string www = folder_.Child("www");
    for (const test::CatalogueGame& g : catalogue->games) {
      for (const test::CataloguePackage& p : g.packages) {
        const std::string seed = "/p2sp_n/0/" + p.md5 + ".xml";
        server->SetRoute(seed, test::HttpResponse::Ok(test::ReadFile(www + seed)));
      }
    }
  }

  // Makes a start with the games' folders answering, for reference, and
  // has the next roots wait for the checks at the start three times as long
  // as this whole start took (a second at the least): however busy the
  // machine, the games whose folders answer are checked within that wait.
  void WaitForChecksThriceAReferenceStart() {
    start_check_wait_ms_ = 60000;
    Make();
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(root_->initialize());
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(root_->get_unchecked_game_list().empty());
    EXPECT_TRUE(root_->uninitialize());
    root_.reset();
    start_check_wait_ms_ = static_cast<int>(std::max<int64_t>(
        1000, 3 * std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }

  // Installs game 1 at 1.0 (an update exists) in the folder |where|.
  void InstallGame1At(const std::string& where) {
    ASSERT_TRUE(
        test::SetFileAssociation(store_path_, u".cvg1", u"Cvg1", where + "/bin/g1"));
    ASSERT_TRUE(test::WriteFileMakingFolders(where + "/bin/g1", "x"));
    ASSERT_TRUE(
        test::WriteFileMakingFolders(where + "/config/element/version.sw", "1.0\r\n"));
  }

  // Installs games 1 (1.0, an update exists), 8 (3.0 with a pre-download
  // patch), 10 (1.5, up to date) and the hidden 26.
  void InstallGames() {
    const std::string root = folder_.Child("games");
    ASSERT_NO_FATAL_FAILURE(InstallGame1At(root + "/g1"));
    ASSERT_TRUE(test::SetRegistryText(store_path_, platform::RegistryRoot::kCurrentUser,
                                      u"Software\\CRVN\\skyward\\Launcher", u"",
                                      base::UTF8ToUTF16(root + "/g8/launch")));
    ASSERT_TRUE(test::WriteFileMakingFolders(root + "/g8/launch", "x"));
    ASSERT_TRUE(test::WriteFileMakingFolders(
        root + "/g8/LauncherCfg/NewUpdateCfg.xml",
        "<Root><Version><CurVersion>3.0</CurVersion></Version></Root>"));
    ASSERT_TRUE(test::SetRegistryText(store_path_, platform::RegistryRoot::kCurrentUser,
                                      u"Software\\CRVN\\tidebound", u"launcher",
                                      base::UTF8ToUTF16(root + "/g10/run")));
    ASSERT_TRUE(test::WriteFileMakingFolders(root + "/g10/run", "x"));
    ASSERT_TRUE(test::WriteFileMakingFolders(root + "/g10/update.ini",
                                             "[DownLoad]\ncurversion=1.5\n"));
    ASSERT_TRUE(
        test::SetFileAssociation(store_path_, u".cvg26", u"Cvg26", root + "/g26/g26"));
    ASSERT_TRUE(test::WriteFileMakingFolders(root + "/g26/g26", "x"));
    ASSERT_TRUE(test::WriteFileMakingFolders(
        root + "/g26/.version.meta",
        test::Utf16Le(u"<data version=\"16909060\" versionstring=\"1.2.772\"/>")));
  }

  test::ScopedTempFolder folder_;
  std::string store_path_;
  int fetch_deadline_ms_ = 60000;
  int start_check_wait_ms_ = 3000;
  // Make gives the root the download list file as its store.
  bool file_store_ = false;
  // The reader of the last root made: it lives while anything reads through
  // it.
  std::weak_ptr<const local_game_reader> local_reader_;
  // Whether the checks read in the look program.
  bool look_program_ = false;
  std::shared_ptr<document_fetcher> documents_;
  recording_delegate delegate_;
  engine_record engine_;
  store_record store_;
  std::unique_ptr<root> root_;
};

const test::CataloguePackage& PackageOf(const test::Catalogue& c, int gid, size_t i) {
  for (const test::CatalogueGame& g : c.games) {
    if (g.gid == gid)
      return g.packages[i];
  }
  static test::CataloguePackage none;
  return none;
}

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

TEST_F(RootTest, RefreshRunsTheLocalChecksAgain) {
  test::HttpTestServer server;
  test::Catalogue catalogue;
  ServeCatalogue(&server, &catalogue);
  Make();
  ASSERT_TRUE(root_->initialize());
  EXPECT_TRUE(root_->game_not_installed(1));
  InstallGames();
  EXPECT_TRUE(root_->refresh_game(1));
  EXPECT_TRUE(root_->game_need_upgrade(1));
  EXPECT_TRUE(root_->game_not_installed(10));
  EXPECT_FALSE(root_->refresh_game(4711));
  EXPECT_TRUE(root_->refresh_all_games());
  EXPECT_TRUE(root_->game_playable(10));
  // The program gone: not installed any more.
  ASSERT_EQ(0, std::remove(folder_.Child("games/g10/run").c_str()));
  EXPECT_TRUE(root_->refresh_all_games());
  EXPECT_TRUE(root_->game_not_installed(10));
  EXPECT_TRUE(root_->uninitialize());
}

// A refresh whose game lives on a share that stops answering waits for the
// share on its own thread only: the root's queries answer meanwhile, and the
// checks apply once the share answers.
TEST_F(RootTest, ARefreshWaitingOnAShareHoldsNoQuery) {
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  test::HttpTestServer server;
  test::Catalogue catalogue;
  ServeCatalogue(&server, &catalogue);
  Make();
  ASSERT_TRUE(root_->initialize());
  const std::string where = share.mount_point() + "/g1";
  ASSERT_NO_FATAL_FAILURE(InstallGame1At(where));
  ASSERT_TRUE(root_->game_not_installed(1));

  for (const bool all : {false, true}) {
    SCOPED_TRACE(all ? "every game" : "one game");
    ASSERT_TRUE(share.Block());
    test::ShareWatchdog watchdog(&share, std::chrono::seconds(20));
    std::thread refresh(
        [&] { EXPECT_TRUE(all ? root_->refresh_all_games() : root_->refresh_game(1)); });
    EXPECT_TRUE(share.WaitForHeld(1));
    // Neither the game on the share nor any other waits for it.
    const auto asked = std::chrono::steady_clock::now();
    game g;
    EXPECT_TRUE(root_->get_game(1, &g));
    EXPECT_TRUE(root_->game_not_installed(10));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    EXPECT_GE(share.held(), 1);
    ASSERT_TRUE(share.Release());
    refresh.join();
    EXPECT_FALSE(watchdog.fired()) << "the share had to be let go";
    EXPECT_TRUE(root_->game_need_upgrade(1));
    // Gone again before the next round.
    ASSERT_EQ(0, std::remove((where + "/bin/g1").c_str()));
    EXPECT_TRUE(root_->refresh_game(1));
    EXPECT_TRUE(root_->game_not_installed(1));
    ASSERT_TRUE(test::WriteFileMakingFolders(where + "/bin/g1", "x"));
  }
  EXPECT_TRUE(root_->uninitialize());
}

// A start whose installed game lives on a share that holds its reads waits
// for the start's checks a bounded time, not for the share: the game and
// those the checks had not reached yet are left unchecked (the root says
// which), the others are checked, and a refresh once the share answers
// checks them and takes them off the list. A stop meanwhile leaves the
// checks left in the share to themselves.
TEST_F(RootTest, AStartWhoseGamesFolderHoldsItsReadsWaitsOnlyAWhile) {
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  test::HttpTestServer server;
  test::Catalogue catalogue;
  ServeCatalogue(&server, &catalogue);
  ASSERT_NO_FATAL_FAILURE(InstallGames());
  // Game 1 (the first checked) on the share, the others on the local disk.
  ASSERT_NO_FATAL_FAILURE(InstallGame1At(share.mount_point() + "/g1"));
  for (const bool stop_while_held : {false, true}) {
    SCOPED_TRACE(stop_while_held ? "stopped while held" : "the share answers");
    start_check_wait_ms_ = 500;
    Make();
    ASSERT_TRUE(share.BlockReads());
    test::ShareWatchdog watchdog(&share, std::chrono::seconds(30));
    ASSERT_TRUE(root_->initialize());
    EXPECT_FALSE(watchdog.fired()) << "the share had to be let go";
    ASSERT_GE(share.held(), 1);
    std::vector<gid> unchecked = root_->get_unchecked_game_list();
    EXPECT_EQ(1, std::count(unchecked.begin(), unchecked.end(), 1));
    EXPECT_TRUE(root_->game_not_installed(1));
    if (stop_while_held) {
      EXPECT_TRUE(root_->uninitialize());
      root_.reset();
      ASSERT_TRUE(share.Release());
      continue;
    }
    ASSERT_TRUE(share.Release());
    for (const gid id : unchecked)
      EXPECT_TRUE(root_->refresh_game(id));
    EXPECT_TRUE(root_->get_unchecked_game_list().empty());
    EXPECT_TRUE(root_->game_need_upgrade(1));
    EXPECT_FALSE(root_->game_not_installed(8));
    EXPECT_FALSE(root_->game_not_installed(10));
    EXPECT_TRUE(root_->uninitialize());
    root_.reset();
  }

  // Nothing held: every game is checked by the start itself.
  start_check_wait_ms_ = 3000;
  Make();
  ASSERT_TRUE(root_->initialize());
  EXPECT_TRUE(root_->get_unchecked_game_list().empty());
  EXPECT_TRUE(root_->game_need_upgrade(1));
  EXPECT_FALSE(root_->game_not_installed(8));
  EXPECT_FALSE(root_->game_not_installed(10));
  EXPECT_TRUE(root_->uninitialize());
}

// A start whose restored download's folder is on a share that does not
// answer waits for the download's checks a bounded time: the download comes
// back stopped, saying that its folder does not answer, with the bytes the
// list counted as verified, its record kept, and the list the stop writes
// still holds it. The checks left in the share touch nothing of
// the root, which is gone before the share answers; made by the look
// program, they hold no thread of this process there.
TEST_F(RootTest, AStartWhoseDownloadsFolderHangsWaitsOnlyAWhileAndKeepsTheDownload) {
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  test::HttpTestServer server;
  test::Catalogue catalogue;
  ServeCatalogue(&server, &catalogue);
  const test::CatalogueGame& g = catalogue.games[0];
  ASSERT_FALSE(g.packages.empty());
  ASSERT_TRUE(test::WriteFileMakingFolders(share.mount_point() + "/dl/part", "x"));
  std::string saved_setting;
  get_config_value(k_config_download_list_file, &saved_setting);
  set_config_value(k_config_download_list_file, folder_.Child("m0.xml"));
  const uintx64 kKept = 700;
  ASSERT_GT(static_cast<uintx64>(g.packages[0].size), kKept);
  // The looks at the folder on a thread of this process, then in the look
  // program, which holds none of this process's threads in the share.
  for (const bool in_look_program : {false, true}) {
    SCOPED_TRACE(in_look_program ? "in the look program" : "on a thread");
    {
      download_records list;
      std::unique_ptr<download> d(new download);
      d->did_ = 1;
      d->gid_ = g.gid;
      d->status_ = download_loaded;
      d->ever_ = V(g.server_version);
      task_downloading td;
      td.md5_ = g.packages[0].md5;
      td.status_ = packet_loaded;
      td.save_path_ = base::UTF8ToUTF16(share.mount_point() + "/dl/");
      td.filename_ = u"package.ql";
      td.progress_.verified_ = kKept;
      d->packages_[0] = td;
      list[1] = std::move(d);
      XmlParser parser;
      ASSERT_TRUE(save_download_list(parser, list));
    }
    const std::string saved_list = test::ReadFile(folder_.Child("m0.xml"));

    file_store_ = true;
    look_program_ = in_look_program;
    start_check_wait_ms_ = 500;
    Make();
    ASSERT_TRUE(share.Block());
    test::ShareWatchdog watchdog(&share, std::chrono::seconds(30));
    ASSERT_TRUE(root_->initialize());
    EXPECT_FALSE(watchdog.fired()) << "the share had to be let go";
    ASSERT_TRUE(share.WaitForHeld(1));
    if (in_look_program) {
      EXPECT_EQ(std::vector<pid_t>(), share.held_callers_in(getpid()));
    }
    did id = 0;
    ASSERT_TRUE(root_->get_did(g.gid, false, &id)) << saved_list;
    download d;
    ASSERT_TRUE(root_->get_download(id, &d));
    EXPECT_EQ(download_stopped, d.status_);
    EXPECT_EQ(p2sp_err_save_dir_not_answering, d.file_error_);
    EXPECT_EQ(kKept, d.progress_.verified_);
    ASSERT_EQ(1u, d.packages_.size());
    EXPECT_EQ(base::UTF8ToUTF16(share.mount_point() + "/dl/"), d.packages_[0].save_path_);
    // The folder's later work waits for the look left in it.
    EXPECT_EQ(1u, root_->_folder_jobs_pending());
    EXPECT_TRUE(root_->uninitialize());
    root_.reset();
    const std::vector<pid_t> left = share.held_callers_in(getpid());
    ASSERT_TRUE(share.Release());
    // The checks left in the share end once it answers, before the next
    // round holds it again.
    EXPECT_TRUE(test::WaitFor(
        [&left] {
          for (pid_t thread : left) {
            if (access(("/proc/self/task/" + std::to_string(thread)).c_str(), F_OK) == 0)
              return false;
          }
          return true;
        },
        std::chrono::seconds(20)))
        << "a check left in the share did not end once it answered";

    // The list still holds the download as it was.
    download_records read;
    XmlParser parser;
    read_download_list(parser, &read);
    ASSERT_EQ(1u, read.size()) << test::ReadFile(folder_.Child("m0.xml")) << "\nwas\n"
                               << saved_list;
    const download& kept = *read.begin()->second;
    EXPECT_EQ(g.gid, kept.gid_);
    ASSERT_EQ(1u, kept.packages_.size());
    EXPECT_EQ(g.packages[0].md5, kept.packages_.begin()->second.md5_);
    EXPECT_EQ(base::UTF8ToUTF16(share.mount_point() + "/dl/"),
              kept.packages_.begin()->second.save_path_);
    EXPECT_EQ(kKept, kept.packages_.begin()->second.progress_.verified_);
  }
  set_config_value(k_config_download_list_file, saved_setting);
}

// The refresh in steps: its reads touch nothing of the root, which may go
// while they wait on a share (the program's quit); a refresh whose reads
// have not ended applies nothing, and one that read applies what it read.
TEST_F(RootTest, ARefreshInStepsReadsWithoutTheRootAndAppliesOnlyWhatItRead) {
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  test::HttpTestServer server;
  test::Catalogue catalogue;
  ServeCatalogue(&server, &catalogue);
  Make();
  ASSERT_TRUE(root_->initialize());
  ASSERT_NO_FATAL_FAILURE(InstallGame1At(share.mount_point() + "/g1"));
  EXPECT_EQ(nullptr, root_->begin_refresh_game(4711));

  std::shared_ptr<game_refresh> unread = root_->begin_refresh_game(1);
  ASSERT_NE(nullptr, unread);
  EXPECT_FALSE(root_->end_refresh(unread.get()));
  EXPECT_TRUE(root_->game_not_installed(1));
  std::shared_ptr<game_refresh> refresh = root_->begin_refresh_all_games();
  refresh->read();
  EXPECT_TRUE(root_->end_refresh(refresh.get()));
  EXPECT_TRUE(root_->game_need_upgrade(1));

  // Read while the share holds reads; the root goes meanwhile.
  refresh = root_->begin_refresh_game(1);
  ASSERT_TRUE(share.BlockReads());
  test::ShareWatchdog watchdog(&share, std::chrono::seconds(20));
  std::thread read([refresh] { refresh->read(); });
  ASSERT_TRUE(share.WaitForHeld(1));
  EXPECT_TRUE(root_->uninitialize());
  root_.reset();
  ASSERT_TRUE(share.Release());
  read.join();
  EXPECT_FALSE(watchdog.fired()) << "the share had to be let go";
}

// A download's add fetches its game's index again and checks the game's
// folder, which sits on a share that holds its reads: the stop waits for the
// check no longer than a moment, and the check, left in the share, touches
// nothing of the root's when the share answers after the root went.
TEST_F(RootTest, TheStopLeavesAnAddsCheckInAShareToItself) {
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  test::HttpTestServer server;
  test::Catalogue catalogue;
  ServeCatalogue(&server, &catalogue);
  ASSERT_NO_FATAL_FAILURE(InstallGame1At(share.mount_point() + "/g1"));
  Make();
  ASSERT_TRUE(root_->initialize());
  ASSERT_TRUE(root_->game_need_upgrade(1));

  ASSERT_TRUE(share.BlockReads());
  // A stop that waits for the share is let go after it, and fails.
  constexpr auto kShareLetGo = std::chrono::seconds(20);
  test::ShareWatchdog watchdog(&share, kShareLetGo);
  p2sp_error err = p2sp_err_ok;
  EXPECT_NE(k_no_did, root_->add_task(1, false, &err));
  EXPECT_EQ(p2sp_err_ok, err);
  ASSERT_TRUE(share.WaitForHeld(1));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(root_->uninitialize());
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_FALSE(watchdog.fired()) << "the share had to be let go";
  EXPECT_LT(took, kShareLetGo / 4);
  root_.reset();

  // The check still waits in the share, holding what it reads through.
  EXPECT_FALSE(local_reader_.expired());
  ASSERT_TRUE(share.Release());
  EXPECT_TRUE(
      test::WaitFor([this] { return local_reader_.expired(); }, std::chrono::seconds(20)))
      << "the check did not end once the share answered";
}

// With the checks in the look program, a game whose folder sits on a share
// that holds its reads holds no thread of this process, at the start, at a
// refresh and at a download's check, and no other game: the others are
// checked and applied meanwhile, and it once the share answers.
TEST_F(RootTest, TheLookProgramReadsTheGamesFoldersAndEachGameAnswersOnItsOwn) {
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  test::HttpTestServer server;
  test::Catalogue catalogue;
  ServeCatalogueAndSeeds(&server, &catalogue);
  set_config_value(k_config_default_save_path, folder_.Child("dl"));
  ASSERT_NO_FATAL_FAILURE(InstallGames());
  ASSERT_NO_FATAL_FAILURE(InstallGame1At(share.mount_point() + "/g1"));
  look_program_ = true;
  // The games on the local disk answer within the start's wait below.
  ASSERT_NO_FATAL_FAILURE(WaitForChecksThriceAReferenceStart());
  Make();
  ASSERT_TRUE(share.BlockReads());
  test::ShareWatchdog watchdog(&share, std::chrono::seconds(60));

  // The start: game 1 alone is left unchecked.
  ASSERT_TRUE(root_->initialize());
  ASSERT_TRUE(share.WaitForHeld(1));
  EXPECT_EQ(std::vector<pid_t>(), share.held_callers_in(getpid()));
  EXPECT_EQ(std::vector<gid>{1}, root_->get_unchecked_game_list());
  // Its check has not answered yet; it did not fail.
  EXPECT_TRUE(root_->get_check_failed_game_list().empty());
  EXPECT_TRUE(root_->game_not_installed(1));
  EXPECT_FALSE(root_->game_not_installed(8));
  EXPECT_FALSE(root_->game_not_installed(10));

  // A refresh of the installed games and two others: all but game 1
  // answer and are applied.
  const std::vector<gid> refreshed = {1, 2, 8, 10, 68};
  std::shared_ptr<game_refresh> refresh = root_->begin_refresh_games(refreshed);
  ASSERT_NE(nullptr, refresh);
  std::mutex mutex;
  std::condition_variable changed;
  std::set<gid> answered;
  refresh->start([&](gid id) {
    std::lock_guard<std::mutex> hold(mutex);
    answered.insert(id);
    changed.notify_all();
  });
  const size_t games = refreshed.size();
  {
    std::unique_lock<std::mutex> hold(mutex);
    EXPECT_TRUE(changed.wait_for(hold, std::chrono::seconds(30),
                                 [&] { return answered.size() == games - 1; }));
    EXPECT_EQ(0u, answered.count(1));
  }
  ASSERT_TRUE(share.WaitForHeld(2));
  EXPECT_EQ(std::vector<pid_t>(), share.held_callers_in(getpid()));
  std::vector<gid> applied;
  root_->end_refresh_answered(refresh.get(), &applied);
  EXPECT_EQ(games - 1, applied.size());
  EXPECT_EQ(0, std::count(applied.begin(), applied.end(), 1));
  applied.clear();
  root_->end_refresh_answered(refresh.get(), &applied);
  EXPECT_TRUE(applied.empty()) << "applied twice";

  // A download's check of game 1: the download is made with the stored game.
  const int held_before = share.held();
  p2sp_error err = p2sp_err_download_setup;
  const did id = root_->add_task(1, false, &err);
  ASSERT_EQ(p2sp_err_ok, err);
  ASSERT_TRUE(share.WaitForHeld(held_before + 1));
  EXPECT_EQ(std::vector<pid_t>(), share.held_callers_in(getpid()));
  ASSERT_TRUE(delegate_.wait_for_call("error " + std::to_string(id) + " 8", 1));

  // Once the share answers, game 1's answer comes and is applied.
  ASSERT_TRUE(share.Release());
  {
    std::unique_lock<std::mutex> hold(mutex);
    EXPECT_TRUE(changed.wait_for(hold, std::chrono::seconds(30),
                                 [&] { return answered.count(1) != 0; }));
  }
  root_->end_refresh_answered(refresh.get(), &applied);
  EXPECT_EQ(std::vector<gid>{1}, applied);
  EXPECT_TRUE(root_->get_unchecked_game_list().empty());
  EXPECT_TRUE(root_->game_need_upgrade(1));
  EXPECT_FALSE(watchdog.fired()) << "the share had to be let go";
  EXPECT_TRUE(root_->uninitialize());
}

// Documents from the files of a catalogue folder, by URL; a GET of
// |held_url| waits until Open (the test orders what the fetch thread does
// after it).
class held_documents : public document_fetcher {
 public:
  held_documents(const std::string& folder, const std::string& base_url) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) {
        documents_[base_url + entry.path().string().substr(folder.size())] =
            test::ReadFile(entry.path().string());
      }
    }
  }

  bool get(const std::string& url,
           std::string* body,
           const WininetHelper::FetchLimits&,
           WininetHelper::FetchFailure*) override {
    std::unique_lock<std::mutex> hold(mutex_);
    if (url == held_url_) {
      ++held_;
      changed_.notify_all();
      changed_.wait(hold, [this] { return open_; });
    }
    const auto document = documents_.find(url);
    if (document == documents_.end())
      return false;
    *body = document->second;
    return true;
  }

  void Hold(const std::string& url) {
    std::lock_guard<std::mutex> hold(mutex_);
    held_url_ = url;
    held_ = 0;
    open_ = false;
  }
  bool WaitForHeld() {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(20),
                             [this] { return held_ > 0; });
  }
  void Open() {
    std::lock_guard<std::mutex> hold(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::map<std::string, std::string> documents_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string held_url_;  // guarded by mutex_
  int held_ = 0;          // guarded by mutex_
  bool open_ = true;      // guarded by mutex_
};

// The look program, started through a script that notes each start's mode
// in |log| first.
class counted_look_program {
 public:
  counted_look_program(const std::string& folder)
      : script_(folder + "/counted_look"), log_(folder + "/looks") {
    EXPECT_TRUE(test::WriteFile(script_, "#!/bin/sh\necho \"$1\" >> '" + log_ +
                                             "'\nexec '" + platform::LookProgramPath() +
                                             "' \"$@\"\n"));
    EXPECT_EQ(0, chmod(script_.c_str(), 0700));
    look_.reset(new test::ScopedLookProgram(script_));
  }
  // The starts in |mode| so far.
  int Count(const std::string& mode) const {
    const std::string text = test::ReadFile(log_);
    int count = 0;
    for (size_t at = 0; (at = text.find(mode + "\n", at)) != std::string::npos;
         at += mode.size()) {
      if (at == 0 || text[at - 1] == '\n')
        ++count;
    }
    return count;
  }

 private:
  const std::string script_;
  const std::string log_;
  std::unique_ptr<test::ScopedLookProgram> look_;
};

// A download's check of its game's folder (made once the game's index came
// again) takes the reads of a recheck of the games begun after the add, as
// the library's download click asks for both: one look program reads for
// the two. A recheck begun before the add is older than the add and is not
// taken: the check starts its own.
TEST_F(RootTest, ADownloadsCheckTakesTheReadsOfARecheckBegunAfterItsAdd) {
  test::Catalogue catalogue = test::SampleCatalogue("http://127.0.0.1:9");
  const std::string www = folder_.Child("www");
  ASSERT_TRUE(test::WriteCatalogue(www, &catalogue));
  auto documents = std::make_shared<held_documents>(www, catalogue.base_url);
  set_config_value(k_config_p2sp_xml_url, catalogue.ConfigUrl());
  set_config_value(k_config_default_save_path, folder_.Child("dl"));
  documents_ = documents;
  ASSERT_NO_FATAL_FAILURE(InstallGames());
  look_program_ = true;
  counted_look_program looks(folder_.path());
  Make();  // the fake engine takes no task command: each add ends in error 8
  ASSERT_TRUE(root_->initialize());
  ASSERT_EQ(1, looks.Count(kLookChecksMode));
  const struct {
    const char* name;
    gid game;
    bool recheck_first;
    int looks;
  } kCases[] = {
      {"a recheck begun after the add", 1, false, 1},
      {"a recheck begun before the add", 2, true, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const int before = looks.Count(kLookChecksMode);
    std::shared_ptr<game_refresh> recheck;
    auto begin_recheck = [&] {
      recheck = root_->begin_refresh_all_games();
      ASSERT_NE(nullptr, recheck);
      recheck->start({});
    };
    if (c.recheck_first) {
      ASSERT_NO_FATAL_FAILURE(begin_recheck());
    }
    documents->Hold(catalogue.base_url + catalogue.IndexPath(c.game));
    p2sp_error err = p2sp_err_download_setup;
    const did id = root_->add_task(c.game, false, &err);
    ASSERT_EQ(p2sp_err_ok, err);
    ASSERT_TRUE(documents->WaitForHeld());
    if (!c.recheck_first) {
      ASSERT_NO_FATAL_FAILURE(begin_recheck());
    }
    documents->Open();
    ASSERT_TRUE(delegate_.wait_for_call("error " + std::to_string(id) + " 8", 1));
    recheck->read();
    EXPECT_EQ(before + c.looks, looks.Count(kLookChecksMode));
    std::vector<gid> applied;
    root_->end_refresh_answered(recheck.get(), &applied);
    EXPECT_EQ(root_->get_game_list(), applied);
    EXPECT_TRUE(root_->game_need_upgrade(1));
  }
  EXPECT_TRUE(root_->uninitialize());
}

// With the game's folder on a share that holds its reads, the download's
// check that took a recheck's reads waits for them only its bounded while,
// as its own would: the download goes on with the stored game, and the
// recheck's other games answer meanwhile.
TEST_F(RootTest, ADownloadsCheckTakingARechecksReadsOnAHungShareWaitsOnlyAWhile) {
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  test::Catalogue catalogue = test::SampleCatalogue("http://127.0.0.1:9");
  const std::string www = folder_.Child("www");
  ASSERT_TRUE(test::WriteCatalogue(www, &catalogue));
  auto documents = std::make_shared<held_documents>(www, catalogue.base_url);
  set_config_value(k_config_p2sp_xml_url, catalogue.ConfigUrl());
  set_config_value(k_config_default_save_path, folder_.Child("dl"));
  documents_ = documents;
  ASSERT_NO_FATAL_FAILURE(InstallGame1At(share.mount_point() + "/g1"));
  look_program_ = true;
  counted_look_program looks(folder_.path());
  // Game 1 answers at the start while its share does.
  ASSERT_NO_FATAL_FAILURE(WaitForChecksThriceAReferenceStart());
  Make();
  ASSERT_TRUE(root_->initialize());
  ASSERT_TRUE(root_->game_need_upgrade(1));
  const int before = looks.Count(kLookChecksMode);

  ASSERT_TRUE(share.BlockReads());
  test::ShareWatchdog watchdog(&share, std::chrono::seconds(60));
  documents->Hold(catalogue.base_url + catalogue.IndexPath(1));
  p2sp_error err = p2sp_err_download_setup;
  const did id = root_->add_task(1, false, &err);
  ASSERT_EQ(p2sp_err_ok, err);
  ASSERT_TRUE(documents->WaitForHeld());
  std::shared_ptr<game_refresh> recheck = root_->begin_refresh_all_games();
  ASSERT_NE(nullptr, recheck);
  std::mutex mutex;
  std::condition_variable changed;
  std::set<gid> answered;
  recheck->start([&](gid game_id) {
    std::lock_guard<std::mutex> hold(mutex);
    answered.insert(game_id);
    changed.notify_all();
  });
  documents->Open();
  ASSERT_TRUE(delegate_.wait_for_call("error " + std::to_string(id) + " 8", 1));
  {
    std::unique_lock<std::mutex> hold(mutex);
    const size_t games = root_->get_game_list().size();
    EXPECT_TRUE(changed.wait_for(hold, std::chrono::seconds(30),
                                 [&] { return answered.size() == games - 1; }));
    EXPECT_EQ(0u, answered.count(1));
  }
  EXPECT_EQ(before + 1, looks.Count(kLookChecksMode));
  EXPECT_EQ(1, share.held()) << "one read waits in the share, for both";
  EXPECT_EQ(std::vector<pid_t>(), share.held_callers_in(getpid()));

  // Once the share answers, the recheck's game 1 answers too.
  ASSERT_TRUE(share.Release());
  {
    std::unique_lock<std::mutex> hold(mutex);
    EXPECT_TRUE(changed.wait_for(hold, std::chrono::seconds(30),
                                 [&] { return answered.count(1) != 0; }));
  }
  EXPECT_FALSE(watchdog.fired()) << "the share had to be let go";
  EXPECT_TRUE(root_->uninitialize());
}

// A runner that keeps the batches it is given for the test to answer.
class kept_check_runner : public local_check_runner {
 public:
  void start(const game_map&, std::shared_ptr<local_check_batch> batch) override {
    std::lock_guard<std::mutex> hold(mutex_);
    batches_.push_back(std::move(batch));
  }
  std::vector<std::shared_ptr<local_check_batch>> batches() {
    std::lock_guard<std::mutex> hold(mutex_);
    return batches_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<local_check_batch>> batches_;
};

// A start_or_join takes the reads of a start begun at its |since| or later
// that reads each of its games with the same fields and had each on a thread
// of its own, before or after they answered; what they answer it answers
// (null too), and a game they never answer it does not either.
TEST(SharingCheckRunnerTest, AJoinTakesTheReadsOfAStartSinceOfTheSameGames) {
  auto games_up_to = [](gid last) {
    game_map games;
    for (gid id = 1; id <= last; ++id) {
      games[id].gid_ = id;
      games[id].registrykey_ = ".cvg" + std::to_string(id);
      games[id].exe_path_ = u"/games/g" + base::UTF8ToUTF16(std::to_string(id));
    }
    return games;
  };
  auto ids_up_to = [](gid last) {
    std::set<gid> ids;
    for (gid id = 1; id <= last; ++id)
      ids.insert(id);
    return ids;
  };
  game_map moved = games_up_to(3);
  moved[2].exe_path_ = u"/elsewhere/g2";
  const std::shared_ptr<const remembered_local_reader> reads =
      std::make_shared<remembered_local_reader>(default_local_game_reader());
  enum class Answer { kBeforeTheJoin, kAfterTheJoin, kNull, kNever };
  const struct {
    const char* name;
    gid started_games;
    bool since_after_start;
    const game_map* joining;  // null: the started games
    Answer answer;
    size_t starts;  // of the inner runner
  } kCases[] = {
      {"answered before the join", 3, false, nullptr, Answer::kBeforeTheJoin, 1},
      {"answered after the join", 3, false, nullptr, Answer::kAfterTheJoin, 1},
      {"its look failed", 3, false, nullptr, Answer::kNull, 1},
      {"its folder never answers", 3, false, nullptr, Answer::kNever, 1},
      {"begun before |since|", 3, true, nullptr, Answer::kAfterTheJoin, 2},
      {"another program path", 3, false, &moved, Answer::kAfterTheJoin, 2},
      {"more games than threads", static_cast<gid>(kLookCheckThreads + 1), false, nullptr,
       Answer::kAfterTheJoin, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto inner = std::make_shared<kept_check_runner>();
    std::shared_ptr<local_check_runner> runner = make_sharing_check_runner(inner);
    const game_map started = games_up_to(c.started_games);
    auto first = std::make_shared<local_check_batch>(ids_up_to(c.started_games));
    std::vector<gid> heard;
    first->set_listener([&heard](gid id) { heard.push_back(id); });
    auto since = std::chrono::steady_clock::now();
    runner->start(started, first);
    ASSERT_EQ(1u, inner->batches().size());
    std::shared_ptr<local_check_batch> inner_reads = inner->batches()[0];
    if (c.answer == Answer::kBeforeTheJoin)
      inner_reads->answer(2, reads);
    if (c.since_after_start)
      since = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    auto joining = std::make_shared<local_check_batch>(std::set<gid>{2});
    runner->start_or_join(c.joining ? *c.joining : started, joining, since);
    ASSERT_EQ(c.starts, inner->batches().size());
    if (c.answer == Answer::kAfterTheJoin)
      inner_reads->answer(2, reads);
    if (c.answer == Answer::kNull)
      inner_reads->fail_unanswered();
    std::shared_ptr<const remembered_local_reader> got;
    if (c.starts == 2) {
      EXPECT_FALSE(joining->answered(2, &got)) << "answered by another game's start";
      inner->batches()[1]->answer(2, nullptr);
      EXPECT_TRUE(joining->answered(2, &got));
      continue;
    }
    if (c.answer == Answer::kNever) {
      EXPECT_FALSE(joining->wait_until(std::chrono::steady_clock::now(), {}));
      EXPECT_FALSE(joining->answered(2, &got));
      continue;
    }
    ASSERT_TRUE(joining->answered(2, &got));
    EXPECT_EQ(c.answer == Answer::kNull ? nullptr : reads, got);
    ASSERT_TRUE(first->answered(2, &got));
    EXPECT_EQ(c.answer == Answer::kNull ? nullptr : reads, got);
    EXPECT_EQ(1, std::count(heard.begin(), heard.end(), 2));
  }
}

// With the look program missing, no program, or ending before it answers,
// the start's checks and a refresh's could not be made: every game is left
// unchecked and reported as failed (not as a folder that has not answered
// yet), and stays so at a refresh; once the look program is back, a refresh
// checks them and takes them off both lists, and a later failed refresh
// leaves the checked games as they were.
TEST_F(RootTest, ChecksTheLookProgramCouldNotMakeAreReportedAsFailed) {
  test::HttpTestServer server;
  test::Catalogue catalogue;
  ServeCatalogue(&server, &catalogue);
  ASSERT_NO_FATAL_FAILURE(InstallGames());
  const std::string broken = folder_.Child("broken_look");
  const struct {
    const char* name;
    const char* text;  // null: no file
  } kBrokenLookPrograms[] = {
      {"missing", nullptr},
      {"no program",
       "\x7f"
       "ELF\2\1\1"},
      {"ending at once", "#!/bin/sh\nexit 127\n"},
  };
  look_program_ = true;
  for (const auto& c : kBrokenLookPrograms) {
    SCOPED_TRACE(std::string("the look program ") + c.name);
    unlink(broken.c_str());
    if (c.text) {
      ASSERT_TRUE(test::WriteFile(broken, c.text));
      ASSERT_EQ(0, chmod(broken.c_str(), 0700));
    }
    std::vector<gid> games;
    {
      test::ScopedLookProgram look(broken);
      Make();
      ASSERT_TRUE(root_->initialize());
      games = root_->get_game_list();
      ASSERT_EQ(1, std::count(games.begin(), games.end(), 1));
      EXPECT_EQ(games, root_->get_unchecked_game_list());
      EXPECT_EQ(games, root_->get_check_failed_game_list());
      EXPECT_TRUE(root_->game_not_installed(1));

      std::shared_ptr<game_refresh> refresh = root_->begin_refresh_games({1, 8});
      ASSERT_NE(nullptr, refresh);
      refresh->read();
      std::vector<gid> applied;
      root_->end_refresh_answered(refresh.get(), &applied);
      EXPECT_TRUE(applied.empty());
      EXPECT_FALSE(root_->refresh_game(10));
      EXPECT_EQ(games, root_->get_unchecked_game_list());
      EXPECT_EQ(games, root_->get_check_failed_game_list());
    }

    // The look program is back.
    std::shared_ptr<game_refresh> refresh = root_->begin_refresh_games({1, 8});
    ASSERT_NE(nullptr, refresh);
    refresh->read();
    std::vector<gid> applied;
    root_->end_refresh_answered(refresh.get(), &applied);
    EXPECT_EQ((std::vector<gid>{1, 8}), applied);
    std::vector<gid> others;
    for (gid id : games) {
      if (id != 1 && id != 8)
        others.push_back(id);
    }
    EXPECT_EQ(others, root_->get_check_failed_game_list());
    EXPECT_EQ(others, root_->get_unchecked_game_list());
    EXPECT_TRUE(root_->game_need_upgrade(1));
    EXPECT_TRUE(root_->refresh_all_games());
    EXPECT_TRUE(root_->get_check_failed_game_list().empty());
    EXPECT_TRUE(root_->get_unchecked_game_list().empty());
    EXPECT_FALSE(root_->game_not_installed(10));

    // Broken again: a refresh that fails leaves the checked games checked.
    {
      test::ScopedLookProgram look(broken);
      EXPECT_FALSE(root_->refresh_game(1));
      EXPECT_TRUE(root_->get_check_failed_game_list().empty());
      EXPECT_TRUE(root_->get_unchecked_game_list().empty());
      EXPECT_TRUE(root_->game_need_upgrade(1));
    }
    EXPECT_TRUE(root_->uninitialize());
    root_.reset();
  }
}

// What a check read comes back whole from its save, and a damaged save is
// refused.
TEST(RememberedLocalReaderTest, ASaveLoadsBackWholeAndADamagedOneIsRefused) {
  test::ScopedTempFolder folder;
  ASSERT_TRUE(test::WriteFile(folder.Child("version"), std::string("1.2\0\xff", 5)));
  const std::string store = folder.Child("registry");
  ASSERT_TRUE(test::SetFileAssociation(store, u".cvg1", u"Cvg1", folder.Child("g1")));
  ASSERT_TRUE(test::SetRegistryText(store, platform::RegistryRoot::kCurrentUser,
                                    u"Software\\CRVN\\x", u"launcher", u"\u6E38"));
  std::unique_ptr<local_game_reader> live = make_registry_local_game_reader(store);
  remembered_local_reader reads(*live);
  const base::string16 version = base::UTF8ToUTF16(folder.Child("version"));
  const base::string16 missing = base::UTF8ToUTF16(folder.Child("missing"));
  std::string bytes;
  base::string16 text;
  EXPECT_TRUE(reads.read_file(version, &bytes));
  EXPECT_FALSE(reads.read_file(missing, &bytes));
  EXPECT_TRUE(reads.path_exists(version));
  EXPECT_FALSE(reads.path_exists(missing));
  EXPECT_EQ(base::UTF8ToUTF16(folder.Child("g1")), reads.associated_program(u".cvg1"));
  EXPECT_TRUE(reads.read_user_value(u"Software\\CRVN\\x", u"launcher", &text));
  EXPECT_FALSE(reads.read_user_value(u"Software\\CRVN\\y", u"", &text));
  reads.replay();
  const std::string save = reads.save();
  const std::unique_ptr<remembered_local_reader> loaded =
      remembered_local_reader::load(save);
  ASSERT_NE(nullptr, loaded);
  EXPECT_TRUE(loaded->read_file(version, &bytes));
  EXPECT_EQ(std::string("1.2\0\xff", 5), bytes);
  EXPECT_FALSE(loaded->read_file(missing, &bytes));
  EXPECT_TRUE(loaded->path_exists(version));
  EXPECT_FALSE(loaded->path_exists(missing));
  EXPECT_EQ(base::UTF8ToUTF16(folder.Child("g1")), loaded->associated_program(u".cvg1"));
  EXPECT_TRUE(loaded->read_user_value(u"Software\\CRVN\\x", u"launcher", &text));
  EXPECT_EQ(u"\u6E38", text);
  EXPECT_FALSE(loaded->read_user_value(u"Software\\CRVN\\y", u"", &text));
  // Never asked: missing, not read live.
  EXPECT_FALSE(loaded->path_exists(base::UTF8ToUTF16(folder.path())));
  EXPECT_EQ(loaded->save(), save);
  for (size_t cut : {size_t{0}, size_t{3}, save.size() / 2, save.size() - 1})
    EXPECT_EQ(nullptr, remembered_local_reader::load(save.substr(0, cut))) << cut;
  EXPECT_EQ(nullptr, remembered_local_reader::load(save + "x"));
  EXPECT_EQ(nullptr, remembered_local_reader::load(std::string(4, '\xff')));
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
