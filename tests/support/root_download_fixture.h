// What the delegate root's download tests share: a catalogue of a few games
// served from its folder in process (or by nginx on loopback, where the real
// engine fetches the packages), the configuration that points the root at it
// (engine library, download folder, list file, limits), a root delegate that
// records every report as a line and lets the test wait for one, and the
// root made the way the program makes it, with an analytics reporter of its
// own. Header only: only the delegate layer's test programs include it. Test
// thread; the reports come on the root's worker.
#ifndef TESTS_SUPPORT_ROOT_DOWNLOAD_FIXTURE_H_
#define TESTS_SUPPORT_ROOT_DOWNLOAD_FIXTURE_H_

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/utf_string_conversions.h"
#include "gtest/gtest.h"
#include "log_service/log_service_impl.h"
#include "tests/support/catalogue_fixture.h"
#include "tests/support/http_test_server.h"
#include "tests/support/local_games_fixture.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_support.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"
#include "vudoz2iderovuvdelegate/p2sp_local_reader.h"
#include "vudoz2iderovuvdelegate/p2sp_root.h"
#include "vudoz2iderovuvdelegate/p2sp_wininet_api.h"

namespace test {

inline bool FileExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// The beacon address the roots under test are configured with: the discard
// port on loopback.
constexpr char kTestBeaconUrl[] = "http://127.0.0.1:9/__qls.gif";

// An analytics reporter for a root under test that sends nothing, with a
// clock standing at 0.
inline std::unique_ptr<log_service::log> MakeSilentReporter() {
  return std::make_unique<log_service::log_service_impl>(
      kTestBeaconUrl, [](const std::string&, const std::atomic<bool>&) {},
      [] { return int64{0}; });
}

// The server documents of a catalogue folder, in process: a URL below
// |base| (followed by "/") is answered with the file at the same path below
// |folder|, read at each request; any other URL (a test's own HTTP double)
// goes to the HTTP helper. Any thread.
class FolderDocuments : public p2sp::document_fetcher {
 public:
  FolderDocuments(const std::string& base, const std::string& folder)
      : prefix_(base + "/"), folder_(folder) {}

  bool get(const std::string& url,
           std::string* body,
           const p2sp::WininetHelper::FetchLimits& limits,
           p2sp::WininetHelper::FetchFailure* failure) override {
    if (url.compare(0, prefix_.size(), prefix_) != 0) {
      return p2sp::WininetHelper::httpGetWithRetry(url, body, nullptr, nullptr, limits,
                                                   failure);
    }
    std::string text = ReadFile(folder_ + "/" + url.substr(prefix_.size()));
    if (text.empty())
      return false;
    body->swap(text);
    return true;
  }

 private:
  const std::string prefix_;
  const std::string folder_;
};

// Lines: "added <did> <err>", "started", "stoped", "removed", "error"
// likewise, "completed <did>", "progress <did> <percent>"; speed reports
// are counted, not recorded.
class WaitingRootDelegate : public p2sp::interface_root_delegate {
 public:
  void on_initialize_progress(p2sp::p2sp_error err, unsigned, unsigned) override {
    if (err)
      Record("init error " + std::to_string(err));
  }
  void on_download_added(p2sp::did id, p2sp::p2sp_error err) override {
    Record("added", id, err);
  }
  void on_download_started(p2sp::did id, p2sp::p2sp_error err) override {
    Record("started", id, err);
  }
  void on_download_stoped(p2sp::did id, p2sp::p2sp_error err) override {
    Record("stoped", id, err);
  }
  void on_download_removed(p2sp::did id, p2sp::p2sp_error err) override {
    Record("removed", id, err);
  }
  void on_download_completed(p2sp::did id) override {
    Record("completed " + std::to_string(id));
  }
  void on_download_error(p2sp::did id, p2sp::p2sp_error err) override {
    Record("error", id, err);
  }
  void on_download_progress(p2sp::did id, float ratio) override {
    Record("progress " + std::to_string(id) + " " +
           std::to_string(static_cast<int>(ratio * 100)));
  }
  void on_download_speed(p2sp::did, unsigned, unsigned) override {
    std::lock_guard<std::mutex> hold(mutex_);
    ++speeds_;
  }
  void on_total_speed(unsigned, unsigned) override {}

  // Waits up to 60 s for |line| to have come |times| times; false (with the lines so far
  // logged) when it does not come.
  bool WaitFor(const std::string& line, size_t times = 1) {
    std::unique_lock<std::mutex> hold(mutex_);
    const bool seen = changed_.wait_for(hold, std::chrono::seconds(60), [&] {
      return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line)) >= times;
    });
    if (!seen) {
      for (const std::string& l : lines_)
        ADD_FAILURE() << "seen: " << l;
    }
    return seen;
  }
  // Waits up to 120 s until download |id| reported at least |percent|.
  bool WaitForProgress(p2sp::did id, int percent) {
    const std::string prefix = "progress " + std::to_string(id) + " ";
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(120), [&] {
      for (const std::string& l : lines_) {
        if (l.compare(0, prefix.size(), prefix) == 0 &&
            std::stoi(l.substr(prefix.size())) >= percent)
          return true;
      }
      return false;
    });
  }
  size_t Count(const std::string& line) {
    std::lock_guard<std::mutex> hold(mutex_);
    return std::count(lines_.begin(), lines_.end(), line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }
  int speeds() {
    std::lock_guard<std::mutex> hold(mutex_);
    return speeds_;
  }

 private:
  void Record(const char* what, p2sp::did id, int err) {
    Record(std::string(what) + " " + std::to_string(id) + " " + std::to_string(err));
  }
  void Record(const std::string& line) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      lines_.push_back(line);
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  int speeds_ = 0;
};

class RootDownloadTest : public ::testing::Test {
 protected:
  RootDownloadTest() = default;

  ~RootDownloadTest() override { Release(); }

  // Serves |catalogue| (DownloadCatalogue of 300000 and 70000 bytes when
  // null) from its folder in process and points the configuration at it and
  // at |engine_library|; false when the catalogue cannot be written.
  bool Serve(const std::string& engine_library, Catalogue* catalogue = nullptr) {
    documents_ = std::make_shared<FolderDocuments>(kDocumentsBase, folder_.Child("www"));
    return WriteAndConfigure(kDocumentsBase, engine_library, catalogue);
  }

  // Serves |catalogue| as Serve does, but with nginx_options_ (for the real
  // engine, which fetches the packages over HTTP). False when nginx is
  // missing (the test then skips).
  bool ServeOverNginx(const std::string& engine_library, Catalogue* catalogue = nullptr) {
    if (!NginxServer::IsAvailable())
      return false;
    const std::string www = folder_.Child("www");
    EXPECT_TRUE(WriteFileMakingFolders(www + "/.keep", ""));
    nginx_.reset(new NginxServer(www, nginx_options_));
    EXPECT_TRUE(nginx_->Start()) << nginx_->error();
    return WriteAndConfigure(nginx_->Url(""), engine_library, catalogue);
  }

  // Serves |catalogue| as ServeOverNginx does, by the scriptable HTTP
  // server (http_server_), which logs the body bytes it sends: every file
  // below the served folder, a range when one is asked for.
  bool ServeOverTestServer(const std::string& engine_library,
                           Catalogue* catalogue = nullptr) {
    const std::string www = folder_.Child("www");
    http_server_.reset(new HttpTestServer);
    http_server_->SetDefaultHandler(FolderHandler(www));
    return WriteAndConfigure(http_server_->base_url(), engine_library, catalogue);
  }

  void Make(int stop_timeout_ms = 30000) {
    Release();
    p2sp::root_options options = p2sp::default_root_options();
    options.local_reader.reset(
        p2sp::make_registry_local_game_reader(folder_.Child("registry")).release());
    options.fetch_timeout_ms = 10000;
    options.stop_timeout_ms = stop_timeout_ms;
    options.server_lookup_retry_ms = server_lookup_retry_ms_;
    options.documents = documents_;
    // Each root its own reporter.
    analytics_ = MakeSilentReporter();
    options.analytics = analytics_.get();
    if (adjust_options_)
      adjust_options_(&options);
    root_.reset(new p2sp::root(&delegate_, std::move(options)));
  }

  // Make and initialize; true (a failed start is a test failure).
  bool StartRoot(int stop_timeout_ms = 30000) {
    Make(stop_timeout_ms);
    EXPECT_TRUE(root_->initialize());
    return true;
  }

  // Adds game |id|, expecting no error.
  p2sp::did Add(p2sp::gid id) {
    p2sp::p2sp_error err = p2sp::p2sp_err_download_setup;
    const p2sp::did d = root_->add_task(id, false, &err);
    EXPECT_EQ(p2sp::p2sp_err_ok, err);
    EXPECT_NE(p2sp::k_no_did, d);
    return d;
  }

  // A new root after Release: started, it holds one restored download,
  // stopped; its did (k_no_did after a failure).
  p2sp::did RestartWithOneStoppedDownload() {
    StartRoot();
    std::vector<p2sp::did> dids;
    root_->get_did_list(&dids);
    EXPECT_EQ(1u, dids.size());
    if (dids.size() != 1)
      return p2sp::k_no_did;
    EXPECT_TRUE(root_->is_download_stopped(dids[0]));
    return dids[0];
  }

  // A report line of WaitingRootDelegate.
  static std::string Line(const char* what, p2sp::did id, int err) {
    return std::string(what) + " " + std::to_string(id) + " " + std::to_string(err);
  }

  void Release() {
    if (root_)
      p2sp::release_root(root_.release());
    analytics_.reset();
  }

  std::string DownloadFolder() const { return folder_.Child("dl"); }
  std::string ListFile() const { return folder_.Child("m0.xml"); }
  const CataloguePackage& Package(int gid, size_t index) const {
    for (const CatalogueGame& g : catalogue_.games) {
      if (g.gid == gid)
        return g.packages[index];
    }
    static CataloguePackage none;
    return none;
  }
  std::string PackagePath(int gid, size_t index) const {
    for (const CatalogueGame& g : catalogue_.games) {
      if (g.gid == gid)
        return DownloadFolder() + "/" + PackageName(g, index);
    }
    return std::string();
  }
  std::string SourcePath(int gid, size_t index) const {
    return folder_.Child("www") + "/files/" + std::to_string(gid) +
           PackagePath(gid, index).substr(DownloadFolder().size());
  }
  std::string BitmapPath(int gid, size_t index) const {
    return DownloadFolder() + "/" + Package(gid, index).md5 + ".bbm";
  }

  // Where the in-process documents are served (never contacted).
  static constexpr char kDocumentsBase[] = "http://127.0.0.1:1";

  ScopedTempFolder folder_;
  // How often the roots made look up again the server names without an
  // address.
  int server_lookup_retry_ms_ = 60000;
  std::shared_ptr<p2sp::document_fetcher> documents_;
  NginxServerOptions nginx_options_;
  // Given each root's options last, before the root is made (for example to
  // wrap its engine binding).
  std::function<void(p2sp::root_options*)> adjust_options_;
  std::unique_ptr<NginxServer> nginx_;
  std::unique_ptr<HttpTestServer> http_server_;
  Catalogue catalogue_;
  WaitingRootDelegate delegate_;
  std::unique_ptr<log_service::log> analytics_;
  std::unique_ptr<p2sp::root> root_;

 private:
  // Writes |catalogue| (or the default) below the served folder with
  // |base_url| and points the configuration at it.
  bool WriteAndConfigure(const std::string& base_url,
                         const std::string& engine_library,
                         Catalogue* catalogue) {
    catalogue_ = catalogue ? *catalogue : DownloadCatalogue(std::string(), 300000, 70000);
    catalogue_.base_url = base_url;
    const bool written = WriteCatalogue(folder_.Child("www"), &catalogue_);
    EXPECT_TRUE(written);
    p2sp::set_config_value(p2sp::k_config_beacon_url, kTestBeaconUrl);
    p2sp::set_config_value(p2sp::k_config_p2sp_xml_url, catalogue_.ConfigUrl());
    p2sp::set_config_value(p2sp::k_config_engine_dll, engine_library);
    p2sp::set_config_value(p2sp::k_config_default_save_path, DownloadFolder());
    p2sp::set_config_value(p2sp::k_config_download_list_file, ListFile());
    p2sp::set_config_value(p2sp::k_config_max_download_speed, "0");
    p2sp::set_config_value(p2sp::k_config_min_use_p2p_size, "2147483647");
    p2sp::set_config_value(p2sp::k_config_max_active_downloads, "3");
    return written;
  }
};

}  // namespace test

#endif  // TESTS_SUPPORT_ROOT_DOWNLOAD_FIXTURE_H_
