// The fixture shared by the tests of the root's downloads through the fake
// engine library (p2sp_root_downloads_test.cc, p2sp_root_updates_test.cc): the
// root over the catalogue folder's documents, an index fetch the test can
// hold, and the fake engine's control.
#ifndef TESTS_VUDOZ2IDEROVUVDELEGATE_DOWNLOADS_TEST_FIXTURE_H_
#define TESTS_VUDOZ2IDEROVUVDELEGATE_DOWNLOADS_TEST_FIXTURE_H_

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "tests/desktop_support/wait_for.h"
#include "tests/support/fake_engine/fake_engine_control.h"
#include "tests/support/http_test_server.h"
#include "tests/support/hung_stats.h"
#include "tests/support/process_usage.h"
#include "tests/support/read_only_path.h"
#include "tests/support/root_download_fixture.h"
#include "tests/support/sanitizer.h"
#include "tests/support/write_faults.h"

namespace p2sp {
namespace {

using test::ReadFile;

// The catalogue folder's documents, but a fetch of an index that is being
// held waits until it is let go (at most a minute, or until the root's stop
// cancels the fetch): a download's index fetch stands still while the test
// commands the download.
class HeldIndexDocuments : public p2sp::document_fetcher {
 public:
  explicit HeldIndexDocuments(std::shared_ptr<p2sp::document_fetcher> inner)
      : inner_(std::move(inner)) {}

  bool get(const std::string& url,
           std::string* body,
           const WininetHelper::FetchLimits& limits,
           WininetHelper::FetchFailure* failure) override {
    std::unique_lock<std::mutex> hold(mutex_);
    if (IsHeld(url)) {
      ++waiting_;
      changed_.notify_all();
      changed_.wait_for(hold, std::chrono::seconds(60), [&] {
        return !IsHeld(url) || (limits.cancel && limits.cancel->load());
      });
      --waiting_;
      ++released_;
      changed_.notify_all();
    }
    hold.unlock();
    return inner_->get(url, body, limits, failure);
  }

  // Holds every fetch of game |id|'s index from now on.
  void Hold(int id) {
    std::lock_guard<std::mutex> hold(mutex_);
    held_ = "/" + std::to_string(id) + "/index.xml";
  }
  // Waits (up to 20 s) until a held fetch waits.
  bool WaitForHeldFetch() {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(20),
                             [this] { return waiting_ > 0; });
  }
  // Waits (up to 20 s) until a held fetch went on to the catalogue folder.
  bool WaitForReleasedFetch() {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(20),
                             [this] { return released_ > 0; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      held_.clear();
    }
    changed_.notify_all();
  }

 private:
  bool IsHeld(const std::string& url) const {
    return !held_.empty() && url.size() >= held_.size() &&
           url.compare(url.size() - held_.size(), held_.size(), held_) == 0;
  }

  const std::shared_ptr<p2sp::document_fetcher> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string held_;
  int waiting_ = 0;
  int released_ = 0;
};

class DownloadsTest : public test::RootDownloadTest {
 protected:
  DownloadsTest() : control_(test::FakeEngineControlOf(FAKE_ZARNITH3_LIBRARY)) {
    control_->Reset();
  }

  // Serves the catalogue and starts a root.
  bool StartWith(int stop_timeout_ms = 30000) {
    return Serve(FAKE_ZARNITH3_LIBRARY) && StartRoot(stop_timeout_ms);
  }

  // The first call of the fake engine that starts with |prefix|.
  std::string Call(const std::string& prefix) {
    for (const std::string& call : control_->Calls()) {
      if (call.compare(0, prefix.size(), prefix) == 0)
        return call;
    }
    return std::string();
  }

  std::string Key(int gid, size_t index) const { return Package(gid, index).md5; }

  // Waits until the worker ran everything posted before.
  void WaitForWorker() {
    std::promise<void> ran;
    root_->_post_function([&ran] { ran.set_value(); });
    ran.get_future().wait();
  }

  // Serves the catalogue through held_ and starts a root, then adds |game|
  // while its index is held: *|id| is the download, whose index fetch waits
  // until held_ releases it.
  void AddWithHeldIndex(gid game, did* id) {
    ASSERT_TRUE(Serve(FAKE_ZARNITH3_LIBRARY));
    held_ = std::make_shared<HeldIndexDocuments>(documents_);
    documents_ = held_;
    ASSERT_TRUE(StartRoot());
    held_->Hold(game);
    *id = Add(game);
    ASSERT_TRUE(held_->WaitForHeldFetch());
  }

  // Starts a root, adds game 3 and lets the engine report its first
  // package half done (5 of 10 blocks): *|id| is the download.
  void StartGame3HalfWay(did* id) {
    ASSERT_TRUE(StartWith());
    *id = Add(3);
    ASSERT_TRUE(delegate_.WaitFor(Line("started", *id, 0)));
    control_->Progress(Key(3, 0), 163840);
    control_->Sync();
  }

  // After a restart: game |game|'s download is back completed, verified
  // whole, and nothing is added or started again; it is not told as
  // completed (its install waits for the user: a report posted by the start
  // comes before the reports of a download added after it). Its record into
  // |*d|.
  void ExpectBackCompleted(gid game, download* d) {
    std::vector<gid> completed;
    EXPECT_TRUE(root_->get_completed_gid_list(&completed));
    EXPECT_EQ(std::vector<gid>{game}, completed);
    did again = k_no_did;
    ASSERT_TRUE(root_->get_did(game, false, &again));
    ASSERT_TRUE(root_->get_download(again, d));
    EXPECT_EQ(download_completed, d->status_);
    EXPECT_EQ(d->size_, d->progress_.verified_);
    EXPECT_EQ("", Call("add "));
    EXPECT_EQ("", Call("start "));
    const did other = Add(game == 3 ? 4 : 3);
    ASSERT_TRUE(delegate_.WaitFor(Line("started", other, 0)));
    EXPECT_EQ(0u, delegate_.Count("completed " + std::to_string(again)));
  }

  test::FakeEngineControl* const control_;
  std::shared_ptr<HeldIndexDocuments> held_;
};

}  // namespace
}  // namespace p2sp

#endif  // TESTS_VUDOZ2IDEROVUVDELEGATE_DOWNLOADS_TEST_FIXTURE_H_
