// The fixture shared by the tests of whole downloads through the engine
// library (zarnith3_download_test.cc, zarnith3_speed_limit_test.cc):
// libzarnith3.so loaded with dlopen, the sample file and its seed, the
// servers that send it, and the recording of what the engine tells.
#ifndef TESTS_ZARNITH3_DOWNLOAD_TEST_FIXTURE_H_
#define TESTS_ZARNITH3_DOWNLOAD_TEST_FIXTURE_H_

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/md5.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/wait_for.h"
#include "tests/support/engine_folders_environment.h"
#include "tests/support/engine_params.h"
#include "tests/support/http_test_server.h"
#include "tests/support/nginx_server.h"
#include "tests/support/own_sockets.h"
#include "tests/support/recording_engine_callback.h"
#include "tests/support/sanitizer.h"
#include "tests/support/seed_writer.h"
#include "tests/support/test_support.h"
#include "tests/support/zarnith3_library.h"
#include "vudoz2iderovuv/src/engineBlockLayout.h"
#include "vudoz2iderovuv/src/engineInterface.h"

namespace {

const char kLibraryPath[] = ZARNITH3_LIBRARY;
const int kBlock = kBlockSize;
// Three pieces and a bit: the last piece and the last block are short.
const int64 kSampleSize = 3 * test::kSeedPieceSize + 5 * kBlock + 1234;

testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new test::EngineFoldersEnvironment("4343"));

// Records command answers, completions and connection errors as lines, a
// completion with its file name, verified size and whether HTTP brought the
// whole file; counts the connection events and the blocks received over
// HTTP.
class Callback : public test::RecordingEngineCallback {
 public:
  // The block state of a block received over HTTP and written.
  static const int kHttpComplete = 5;

  void OnTaskBlockState(IP2SPEngine* engine,
                        IP2SPTask* task,
                        int block,
                        int state) override {
    if (state == kHttpComplete) {
      ++http_blocks_;
      std::lock_guard<std::mutex> hold(mutex_);
      ++task_blocks_[task->GetKey()];
    }
    RecordingEngineCallback::OnTaskBlockState(engine, task, block, state);
  }
  void OnHttpClientEvent(IP2SPEngine* engine,
                         IP2SPTaskHTTPClient* client,
                         int event,
                         const char* text) override {
    ++events_;
    if (event == kRequestLine && text && strncmp(text, "Range:", 6) == 0) {
      std::lock_guard<std::mutex> hold(mutex_);
      ++requests_[std::string(client->GetTaskKey()) + " " +
                  std::to_string(client->GetIndex())];
      unsigned long long first = 0, last = 0;
      if (sscanf(text, "Range: bytes=%llu-%llu", &first, &last) == 2 && last >= first)
        ranges_.push_back(last - first + 1);
    }
    if (event == kConnected && lower_to_ > 0) {
      const int limit = lower_to_.exchange(0);
      if (limit > 0) {
        lowered_ns_ = std::chrono::steady_clock::now().time_since_epoch().count();
        MarkTheChange();
        engine->MaxDownloadSpeed(limit);
      }
    }
    if (event == kConnected && ask_pending_) {
      std::function<void()> ask;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        ask.swap(ask_at_connect_);
        ask_pending_ = false;
      }
      if (ask) {
        // No export is called on the engine's thread: a thread of its own
        // asks while this one waits.
        std::thread asking(ask);
        asking.join();
        lowered_ns_ = std::chrono::steady_clock::now().time_since_epoch().count();
        MarkTheChange();
      }
    }
    RecordingEngineCallback::OnHttpClientEvent(engine, client, event, text);
  }
  void OnTaskComplete(IP2SPEngine* engine, IP2SPTask* task) override {
    Record("complete " + std::string(task->GetKey()) + " " + task->GetFileName() + " " +
           std::to_string(task->GetVerifiedSize()) + " " +
           std::to_string(engine->GetHttpReceivedSize(task->GetKey()) >=
                          task->GetFileSize()));
  }
  void OnSpeedReportBegin(IP2SPEngine* engine) override {
    ++ticks_;
    RecordingEngineCallback::OnSpeedReportBegin(engine);
  }
  // Sets the download limit to |limit| at the next "connected" event of a
  // connection, which sends its request right after.
  void LimitOnTheNextConnect(int limit) { lower_to_ = limit; }
  // Runs |ask| (which calls exports) on a thread of its own at the next
  // "connected" event of a connection, while the engine's thread waits in
  // that event, before the connection sends its request; the change is
  // marked once |ask| returned.
  void AskOnTheNextConnect(std::function<void()> ask) {
    std::lock_guard<std::mutex> hold(mutex_);
    ask_at_connect_ = std::move(ask);
    ask_pending_ = true;
  }
  // When that limit was set, or that ask returned; the clock's epoch until
  // then.
  std::chrono::steady_clock::time_point limited_at() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(lowered_ns_.load()));
  }
  int events() const { return events_; }
  // The blocks received over HTTP for the task with |key|.
  int task_blocks(const std::string& key) const {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = task_blocks_.find(key);
    return it == task_blocks_.end() ? 0 : it->second;
  }
  // The requests made by connection |index| of the task with |key|.
  int requests(const std::string& key, int index) const {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = requests_.find(key + " " + std::to_string(index));
    return it == requests_.end() ? 0 : it->second;
  }
  int http_blocks() const { return http_blocks_; }
  // The sizes of the ranges the engine asked for, in the order it asked on
  // its thread; and how many of them it had asked when a limit was changed
  // (MarkTheChange, called on the engine's thread where the change is made):
  // what a server reads of a request, and when, tells nothing of that order.
  std::vector<uint64> ranges() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return ranges_;
  }
  void MarkTheChange() {
    std::lock_guard<std::mutex> hold(mutex_);
    ranges_at_the_change_ = ranges_.size();
  }
  size_t ranges_at_the_change() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return ranges_at_the_change_;
  }
  // Forgets the ranges and the change (for a download made anew).
  void ForgetRanges() {
    std::lock_guard<std::mutex> hold(mutex_);
    ranges_.clear();
    ranges_at_the_change_ = 0;
  }
  // The engine's one-second ticks so far.
  int ticks() const { return ticks_; }

 private:
  static const int kRequestLine = 2;
  static const int kConnected = 5;

  mutable std::mutex mutex_;
  std::map<std::string, int> task_blocks_;
  std::map<std::string, int> requests_;
  std::vector<uint64> ranges_;
  size_t ranges_at_the_change_ = 0;

  std::atomic<int> ticks_{0};
  std::atomic<int> events_{0};
  std::atomic<int> lower_to_{0};
  std::function<void()> ask_at_connect_;
  std::atomic<bool> ask_pending_{false};
  std::atomic<int64> lowered_ns_{0};
  std::atomic<int> http_blocks_{0};
};

// Holds the answers of a server's handler until the test lets them go.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> hold(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void Close() {
    std::lock_guard<std::mutex> hold(mutex_);
    open_ = false;
  }
  // Waits until the gate is open; a minute at most, so that a test that
  // fails before it opens the gate still ends.
  void Pass() {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_for(hold, std::chrono::minutes(1), [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

class DownloadTest : public testing::Test {
 protected:
  DownloadTest()
      : served_(folder_.Child("www")), save_path_(folder_.Child("games") + "/") {
    params_ = test::EngineParamsFor(save_path_.c_str());
  }

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(library_.Load(kLibraryPath, &error)) << error;
    ASSERT_EQ(0, mkdir(served_.c_str(), 0700));
    ASSERT_TRUE(test::WriteSampleFile(served_ + "/sample.bin", kSampleSize, 11, &file_));
    sample_ = test::ReadFile(served_ + "/sample.bin");
    ASSERT_EQ(static_cast<size_t>(kSampleSize), sample_.size());
  }
  void TearDown() override {
    if (library_.loaded())
      library_.StopEngine();
  }

  // Starts the engine with |connections| per task, adds the sample's task
  // with |urls| and starts it.
  void Download(const std::vector<std::string>& urls, unsigned connections) {
    params_.task_http_connections = connections;
    ASSERT_TRUE(library_.StartEngine(&params_, &callback_));
    test::SeedOptions options;
    options.task_id = 9001;
    options.urls = urls;
    const std::string seed = test::SeedDocument(file_, options);
    ASSERT_TRUE(library_.AddTaskEx(file_.md5.c_str(), save_path_.c_str(), nullptr, 0,
                                   seed.data(), static_cast<int>(seed.size())));
    ASSERT_TRUE(callback_.WaitFor("add " + file_.md5 + " 0", std::chrono::seconds(10)));
    ASSERT_TRUE(library_.StartTask(file_.md5.c_str()));
  }

  // Waits for the completion and checks the file under its final name.
  void ExpectComplete() {
    ASSERT_TRUE(callback_.WaitFor(
        "complete " + file_.md5 + " sample.bin " + std::to_string(kSampleSize) + " 1",
        std::chrono::seconds(25)))
        << testing::PrintToString(callback_.Lines());
    const std::string downloaded = test::ReadFile(save_path_ + "sample.bin");
    EXPECT_EQ(file_.md5, base::MD5HexDigest(downloaded));
    EXPECT_TRUE(downloaded == sample_);
  }

  // Waits for seven seconds of what |server| sent from its first send at or
  // after |since| on and expects it to hold |limit| on the wire (within
  // |allowance| bytes more, see test::CheckSentAgainstLimit), and the
  // download to have gone on at about the limit; the rate sent is recorded
  // as |property|.
  void ExpectSentHoldsLimit(const test::HttpTestServer& server,
                            std::chrono::steady_clock::time_point since,
                            double limit,
                            uint64 allowance,
                            const char* property) {
    test::SentAgainstLimit sent;
    EXPECT_TRUE(test::WaitFor(
        [&] {
          sent =
              test::CheckSentAgainstLimit(server.body_writes(), since, limit, allowance);
          return sent.seconds >= 7;
        },
        std::chrono::seconds(60)))
        << sent.timeline;
    EXPECT_EQ("", sent.over) << sent.timeline;
    RecordProperty(property,
                   sent.seconds > 0
                       ? static_cast<int>(static_cast<double>(sent.sent) / sent.seconds)
                       : 0);
    EXPECT_GE(static_cast<double>(sent.sent), 0.5 * limit * sent.seconds)
        << sent.timeline;
  }

  test::ScopedTempFolder folder_;
  const std::string served_;
  const std::string save_path_;
  test::SeedFileInfo file_;
  std::string sample_;
  test::Zarnith3Library library_;
  EngineParams params_ = {};
  Callback callback_;
};

}  // namespace

#endif  // TESTS_ZARNITH3_DOWNLOAD_TEST_FIXTURE_H_
