// The fixture shared by the tests of the delegate root over fakes of the
// engine, the download list store and the host (p2sp_root_test.cc,
// p2sp_root_local_checks_test.cc): the catalogue served over HTTP, the root
// started over it, and the delegate's, engine's and store's records.
#ifndef TESTS_VUDOZ2IDEROVUVDELEGATE_ROOT_TEST_FIXTURE_H_
#define TESTS_VUDOZ2IDEROVUVDELEGATE_ROOT_TEST_FIXTURE_H_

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

// Puts the delegate root under test over fakes that write what happens into plain records owned by
// the fixture. Make reads the fixture's fields to build the root's options, so a test sets those
// fields first, then calls Make, then initialize on the root. The catalogue is written below the
// temporary folder, served from memory by the HTTP double and reached through a configuration
// value; installed games are registry entries plus small files. The delegate's record is guarded
// by a mutex and can be waited on, while the engine's and store's records have no lock and rely on
// a gate or the test's own order.
typedef std::tuple<int, unsigned, unsigned> report;

// Blocks the thread that enters it until the test opens it.
class gate {
 public:
  // Marks the entry before it waits, so wait_entered returns while this thread is still held. The
  // wait gives up the mutex, which is what lets open take it. Once opened the gate stays open, and
  // later entries pass straight through.
  void enter() {
    std::unique_lock<std::mutex> hold(mutex_);
    entered_ = true;
    // One condition variable serves both kinds of waiter, so all are woken and each checks its own
    // flag.
    changed_.notify_all();
    changed_.wait(hold, [this] { return open_; });
  }
  // Returns at once if a thread has entered before, since the flag is not reset: it tells of the
  // first entry, not of a later one.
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

// Keeps start progress reports as tuples, and the other callbacks as lines of name, id and value:
// on_download_added(7, 0) becomes "added 7 0". Only the lines wake wait_for_call and update the
// thread that last_thread returns.
class recording_delegate : public interface_root_delegate {
 public:
  void on_initialize_progress(p2sp_error err, unsigned step, unsigned total) override {
    // The hook is copied under the lock and run after it is released, so it may call reports() or
    // set_report_hook() without deadlocking on the mutex. Its own report is already recorded by
    // then.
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
    // The cast cuts off the fraction: a ratio of 0.755 is recorded as 75.
    record("progress", id, static_cast<int>(ratio * 100));
  }
  void on_download_speed(did id, unsigned download, unsigned upload) override {
    // Both directions are added up, so 300 down and 20 up for download 5 read "speed 5 320"; the
    // split cannot be told from the line.
    record("speed", id, static_cast<int>(download + upload));
  }
  void on_total_speed(unsigned download, unsigned upload) override {
    // The total belongs to no single download, so its line carries 0 in place of an id: "total 0
    // 320".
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
  // Leaves the report hook and the last thread as they are. Counts in wait_for_call start again
  // from nothing.
  void clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    reports_.clear();
    calls_.clear();
  }
  // Waits (up to 20 s) until |line| was called |times| times.
  bool wait_for_call(const std::string& line, size_t times) {
    std::unique_lock<std::mutex> hold(mutex_);
    // The condition is checked before the first wait, so calls already recorded count. |times| is
    // therefore a total since the last clear, not a number of further calls, and |line| must match
    // a whole recorded line. The result is false when the time runs out.
    return changed_.wait_for(hold, std::chrono::seconds(20), [&] {
      return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), line)) >= times;
    });
  }
  // A default id, equal to no running thread's, until the first recorded line.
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

// Lives in the fixture rather than in the fake, because the root owns the fake: the test can set
// up the behaviour beforehand and still read the counts after the root is gone.
struct engine_record {
  std::vector<base::string16> loads;
  int unloads = 0;
  std::vector<std::tuple<int, int, int>> actions;
  bool loaded = false;
  p2sp_error result = p2sp_err_ok;
  // Not owned; when null, load does not block.
  gate* blocks = nullptr;
  // Runs on the calling thread at each user action (kind, values).
  std::function<void(int, int, int)> on_action;
};

class fake_engine : public root_engine {
 public:
  explicit fake_engine(engine_record* record) : record_(record) {}
  // Enters the gate before it records anything, so a load held there is not yet in |loads|. A load
  // set to fail still records its path but leaves |loaded| false.
  p2sp_error load(const base::string16& path) override {
    if (record_->blocks)
      record_->blocks->enter();
    record_->loads.push_back(path);
    record_->loaded = record_->result == p2sp_err_ok;
    return record_->result;
  }
  // Counts calls even when nothing is loaded, so a repeated unload shows up in the count.
  void unload() override {
    ++record_->unloads;
    record_->loaded = false;
  }
  bool loaded() const override { return record_->loaded; }
  void user_action(int kind, int a, int b) override {
    // Recorded before the hook runs, so the hook finds its own action in the list.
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
  // The size of the list at the latest save only; each save overwrites it.
  size_t saved_count = 0;
  std::vector<download> to_restore;
  gate* blocks = nullptr;
};

class fake_store : public download_list_store {
 public:
  explicit fake_store(store_record* record) : record_(record) {}
  // Hands out copies owned by the root's list, so |to_restore| stays intact and can feed a second
  // root. If two entries share an id, the later one replaces the earlier.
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

inline version V(const std::string& text) {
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

  // The root is given up by the smart pointer and passed to release_root, while the delegate and
  // records it points to are still alive. The check covers tests that made no root or reset it
  // themselves.
  ~RootTest() override {
    if (root_)
      release_root(root_.release());
  }

  void Make() {
    root_options options;
    options.engine.reset(new fake_engine(&engine_));
    // The look program's store is taken only when both flags are set; with |look_program_| alone
    // the fake store stays, though the local checks still move to that program.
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
    // Taken before |options| is moved into the root. Being weak, it does not keep the reader
    // alive, so a test can see when the last user let go.
    local_reader_ = options.local_reader;
    options.program_path = base::UTF8ToUTF16(kProgram);
    options.fetch_timeout_ms = 10000;
    options.fetch_deadline_ms = fetch_deadline_ms_;
    options.documents = documents_;
    options.start_check_wait_ms = start_check_wait_ms_;
    options.local_checks_in_look_program = look_program_;
    // The new root is constructed before a previous one is destroyed, so call root_.reset() first
    // when the two must not overlap.
    root_.reset(new root(&delegate_, std::move(options)));
  }

  // Writes the sample catalogue and serves it from the HTTP double; the
  // configuration then points at it.
  void ServeCatalogue(test::HttpTestServer* server, test::Catalogue* catalogue) {
    *catalogue = test::SampleCatalogue(server->base_url());
    ASSERT_TRUE(test::WriteCatalogue(folder_.Child("www"), catalogue));
    const std::string www = folder_.Child("www");
    // The routes hold the contents read here; changing the files afterwards does not change what
    // is served.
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
        // The same path serves as URL and as place below www: an md5 of "ab12" gives
        // "/p2sp_n/0/ab12.xml".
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
    // Taken before uninitialize, so the time of the shutdown is not counted.
    const auto took = std::chrono::steady_clock::now() - began;
    // A check still open would mean the measured start does not cover all the games, and the wait
    // derived from it would be too short.
    ASSERT_TRUE(root_->get_unchecked_game_list().empty());
    EXPECT_TRUE(root_->uninitialize());
    root_.reset();
    // A start of 200 ms gives 600, raised to 1000; one of 900 ms gives 2700.
    start_check_wait_ms_ = static_cast<int>(std::max<int64_t>(
        1000, 3 * std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }

  // Installs game 1 at 1.0 (an update exists) in the folder |where|.
  void InstallGame1At(const std::string& where) {
    // The association goes into the same registry store that Make gives the reader. |where| is
    // used as a prefix, so it takes no trailing slash, and it may lie outside the temporary
    // folder.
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
    // A fatal assertion only leaves the method it is in, so the wrapper is needed to stop here as
    // well.
    ASSERT_NO_FATAL_FAILURE(InstallGame1At(root + "/g1"));
    // The games differ on purpose in how they are found and read: 1 and 26 by file association, 8
    // and 10 by a registry text, with versions in a plain line, XML, an ini file and UTF-16 text.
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

  // Declared first because |store_path_| is built from it; it is also destroyed last, after the
  // root that uses its files.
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
  // Null unless a test sets it. It is shared, so roots made one after another get the same
  // fetcher.
  std::shared_ptr<document_fetcher> documents_;
  recording_delegate delegate_;
  engine_record engine_;
  store_record store_;
  std::unique_ptr<root> root_;
};

// The result points into |c|, which must outlive it, and |i| must be below that game's package
// count. An unknown |gid| gives a shared empty package instead of failing.
inline const test::CataloguePackage& PackageOf(const test::Catalogue& c,
                                               int gid,
                                               size_t i) {
  for (const test::CatalogueGame& g : c.games) {
    if (g.gid == gid)
      return g.packages[i];
  }
  static test::CataloguePackage none;
  return none;
}

}  // namespace
}  // namespace p2sp

#endif  // TESTS_VUDOZ2IDEROVUVDELEGATE_ROOT_TEST_FIXTURE_H_
