// Whole downloads through the engine library as a host runs them:
// libzarnith3.so loaded with dlopen, a sample file and its seed written to
// disk, the file served on 127.0.0.1 by a real nginx and by the scriptable
// HTTP server, the task added and started through the exports, and the
// finished file checked against the task key (its MD5).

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
  // When that limit was set; the clock's epoch until then.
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

TEST_F(DownloadTest, FromNginx) {
  if (!test::NginxServer::IsAvailable())
    GTEST_SKIP() << "no nginx on this machine";
  test::NginxServer nginx(served_);
  ASSERT_TRUE(nginx.Start()) << nginx.error();
  Download({nginx.Url("/sample.bin")}, 3);
  ExpectComplete();
  EXPECT_GT(callback_.events(), 0);
  library_.StopEngine();
  // Every connection asked for a range and got 206.
  const std::string log = nginx.AccessLog();
  EXPECT_NE(std::string::npos, log.find("GET /sample.bin HTTP/1.1\" 206"));
  EXPECT_EQ(std::string::npos, log.find("\" 200 "));
}

// The names of this process's threads (/proc/self/task/*/comm).
std::multiset<std::string> ThreadNames() {
  std::multiset<std::string> names;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::string name = test::ReadFile(entry.path().string() + "/comm");
    while (!name.empty() && name.back() == '\n')
      name.pop_back();
    names.insert(name);
  }
  return names;
}

// The engine's threads carry names of their own, whatever the thread that
// started the engine was called (a host's pool thread names every thread it
// starts after itself): a host's view of its threads tells the engine's work
// from its own.
TEST_F(DownloadTest, TheEnginesThreadsCarryItsNames) {
  if (!test::NginxServer::IsAvailable())
    GTEST_SKIP() << "no nginx on this machine";
  test::NginxServer nginx(served_);
  ASSERT_TRUE(nginx.Start()) << nginx.error();
  std::multiset<std::string> names;
  std::thread starter([&] {
    pthread_setname_np(pthread_self(), "host pool");
    Download({nginx.Url("/sample.bin")}, 3);
  });
  starter.join();
  ExpectComplete();
  names = ThreadNames();
  // The engine's I/O thread (and the threads it starts itself), its file
  // writer and its piece checkers; every thread but the test's own is the
  // engine's.
  EXPECT_GE(names.count("zarnith3 io"), 1u) << testing::PrintToString(names);
  EXPECT_EQ(1u, names.count("zarnith3 write")) << testing::PrintToString(names);
  EXPECT_GE(names.count("zarnith3 check"), 1u) << testing::PrintToString(names);
  const std::string own = test::ReadFile("/proc/self/comm");
  for (const std::string& name : names) {
    if (name + "\n" != own) {
      EXPECT_EQ(0u, name.rfind("zarnith3 ", 0)) << name;
    }
  }
}

// The body bytes nginx logged for "GET /sample.bin" and the requests.
int64 BytesSent(const std::string& log, int* requests) {
  const std::regex line("\"GET /sample\\.bin HTTP/1\\.1\" (\\d{3}) (\\d+) ");
  int64 bytes = 0;
  *requests = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    bytes += std::stoll((*it)[2]);
    ++*requests;
  }
  return bytes;
}

// A file of several pieces per connection from nginx with five connections,
// at a download limit.
struct ByteCountCase {
  const char* name;
  int64 size;
  uint32_t limit;  // bytes per second; 0 for none
};

class ServerBytesTest : public DownloadTest,
                        public testing::WithParamInterface<ByteCountCase> {};

TEST_P(ServerBytesTest, NginxSendsEachByteAboutOnce) {
  if (!test::NginxServer::IsAvailable())
    GTEST_SKIP() << "no nginx on this machine";
  const ByteCountCase& c = GetParam();
  ASSERT_TRUE(test::WriteSampleFile(served_ + "/sample.bin", c.size, 17, &file_));
  test::NginxServer nginx(served_);
  ASSERT_TRUE(nginx.Start()) << nginx.error();
  params_.max_download_speed = c.limit;
  Download({nginx.Url("/sample.bin")}, 5);
  ASSERT_TRUE(callback_.WaitFor(
      "complete " + file_.md5 + " sample.bin " + std::to_string(c.size) + " 1",
      std::chrono::seconds(60)))
      << testing::PrintToString(callback_.Lines());
  EXPECT_EQ(file_.md5, base::MD5HexDigest(test::ReadFile(save_path_ + "sample.bin")));
  library_.StopEngine();
  nginx.Stop();

  int requests = 0;
  const int64 sent = BytesSent(nginx.AccessLog(), &requests);
  EXPECT_GE(requests, 5);
  EXPECT_GE(sent, c.size);
  EXPECT_LE(static_cast<double>(sent), 1.10 * static_cast<double>(c.size))
      << "nginx sent " << sent << " bytes in " << requests << " requests for a file of "
      << c.size;
}

INSTANTIATE_TEST_SUITE_P(Limits,
                         ServerBytesTest,
                         testing::Values(ByteCountCase{"NoLimit", 24 << 20, 0},
                                         ByteCountCase{"FourMBps", 8 << 20, 4000000},
                                         ByteCountCase{"Slow", 1 << 20, 256000}),
                         [](const testing::TestParamInfo<ByteCountCase>& info) {
                           return info.param.name;
                         });

// A download limit holds from a task's first second, also on an engine that
// ran a while before the task starts (its budget of the second went unused):
// what the engine read by any moment is at most the limit's worth for the
// time since the start was asked for, and a little (a connection's first read
// takes what came with the answer's head).
TEST_F(DownloadTest, ALimitHoldsFromTheFirstSecondOfATaskStartedLater) {
  if (!test::NginxServer::IsAvailable())
    GTEST_SKIP() << "no nginx on this machine";
  constexpr double kLimit = 409600;
  ASSERT_TRUE(test::WriteSampleFile(served_ + "/sample.bin", 12 << 20, 41, &file_));
  test::NginxServer nginx(served_);
  ASSERT_TRUE(nginx.Start()) << nginx.error();
  params_.max_download_speed = static_cast<uint32_t>(kLimit);
  params_.task_http_connections = 9;
  ASSERT_TRUE(library_.StartEngine(&params_, &callback_));
  test::SeedOptions options;
  options.task_id = 9002;
  options.urls = {nginx.Url("/sample.bin")};
  const std::string seed = test::SeedDocument(file_, options);
  ASSERT_TRUE(library_.AddTaskEx(file_.md5.c_str(), save_path_.c_str(), nullptr, 0,
                                 seed.data(), static_cast<int>(seed.size())));
  ASSERT_TRUE(callback_.WaitFor("add " + file_.md5 + " 0", std::chrono::seconds(10)));
  // Two budgets refilled (the tick reports the speeds before it refills).
  ASSERT_TRUE(
      test::WaitFor([&] { return callback_.ticks() >= 3; }, std::chrono::seconds(30)));

  test::ReceivedFromPort sockets(static_cast<uint16_t>(nginx.port()));
  const test::ReceivedFromPort::Bytes before = sockets.Sample();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(library_.StartTask(file_.md5.c_str()));
  const test::ReadAgainstLimit watch = test::WatchReadAgainstLimit(
      &sockets, before, asked, kLimit, 64 << 10, std::chrono::seconds(6));
  EXPECT_EQ("", watch.over) << watch.timeline;
  // The download goes on.
  EXPECT_TRUE(
      test::WaitFor([&] { return callback_.http_blocks() * kBlock >= 2 * kLimit; },
                    std::chrono::seconds(30)))
      << watch.timeline;
}

// A download limit holds on the wire from a task's first byte, and again
// after a pause: a server sends whatever range it is asked for at once, so
// the engine asks for no more at once than the limit allows. What the
// server handed to its sockets (not what the engine read of it) is at most
// half a second's worth in the first 100 ms and 1.10 times the limit over
// any 6 s.
TEST_F(DownloadTest, ALimitHoldsOnTheWireFromTheFirstByteAndAfterAPause) {
  constexpr double kLimit = 409600;
  ASSERT_TRUE(test::WriteSampleFile(served_ + "/wire.bin", 12 << 20, 43, &file_));
  const std::string wire = test::ReadFile(served_ + "/wire.bin");
  test::HttpTestServer server;
  server.SetHandler("/wire.bin", [&wire](const test::HttpRequest& request) {
    return test::HttpResponse::PartOf(wire, request);
  });
  params_.max_download_speed = static_cast<uint32_t>(kLimit);
  params_.task_http_connections = 9;
  ASSERT_TRUE(library_.StartEngine(&params_, &callback_));
  test::SeedOptions options;
  options.task_id = 9003;
  options.urls = {server.Url("/wire.bin")};
  const std::string seed = test::SeedDocument(file_, options);
  ASSERT_TRUE(library_.AddTaskEx(file_.md5.c_str(), save_path_.c_str(), nullptr, 0,
                                 seed.data(), static_cast<int>(seed.size())));
  ASSERT_TRUE(callback_.WaitFor("add " + file_.md5 + " 0", std::chrono::seconds(10)));

  const struct Phase {
    const char* name;
    const char* property;  // the rate sent, in the test's record
  } phases[] = {
      {"the start", "sent_per_second_at_the_start"},
      {"a start after a pause", "sent_per_second_after_a_pause"},
  };
  for (const Phase& phase : phases) {
    SCOPED_TRACE(phase.name);
    const auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(library_.StartTask(file_.md5.c_str()));
    // Seven seconds of sending from the first byte on.
    ExpectSentHoldsLimit(server, since, kLimit, 0, phase.property);
    ASSERT_TRUE(library_.StopTask(file_.md5.c_str()));
    ASSERT_TRUE(callback_.WaitFor("stop " + file_.md5 + " 0"));
    callback_.Take();
  }
}

// The bytes the server sent more than once: its sends laid over the file,
// beyond the bytes they cover.
uint64 BytesSentTwice(const std::vector<test::HttpTestServer::BodyWrite>& writes) {
  std::vector<std::pair<uint64, uint64>> spans;  // [first, end)
  uint64 total = 0;
  for (const test::HttpTestServer::BodyWrite& write : writes) {
    EXPECT_GE(write.file_offset, 0);
    const uint64 first = static_cast<uint64>(std::max<int64_t>(write.file_offset, 0));
    spans.emplace_back(first, first + write.bytes);
    total += write.bytes;
  }
  std::sort(spans.begin(), spans.end());
  uint64 covered = 0;
  uint64 reached = 0;
  for (const auto& span : spans) {
    const uint64 from = std::max(span.first, reached);
    if (span.second > from)
      covered += span.second - from;
    reached = std::max(reached, span.second);
  }
  return total - covered;
}

// A limit set while a download runs without one holds on the wire from that
// moment on: what the engine had asked for sized for its unlimited speed (tens
// of megabytes a connection) is not left for the server to send on into the
// sockets' buffers, and what it asks for next is sized for the limit. The
// server sends in pieces at a pace of its own, so that the unlimited part
// takes a while.
TEST_F(DownloadTest, ALimitSetDuringAnUnlimitedDownloadHoldsOnTheWire) {
  constexpr double kLimit = 409600;
  constexpr unsigned kConnections = 3;
  constexpr size_t kPiece = 65536;
  ASSERT_TRUE(test::WriteSampleFile(served_ + "/wire.bin", 64 << 20, 47, &file_));
  const std::string wire = test::ReadFile(served_ + "/wire.bin");
  // The bytes asked for (the ranges' sizes) by the time each request came.
  std::mutex asked_mutex;
  std::vector<std::pair<std::chrono::steady_clock::time_point, uint64>> asked;
  test::HttpTestServer server;
  server.SetHandler("/wire.bin", [&](const test::HttpRequest& request) {
    test::HttpResponse response = test::HttpResponse::PartOf(wire, request);
    response.chunk_size = kPiece;
    response.delay_between_chunks = std::chrono::milliseconds(4);
    std::lock_guard<std::mutex> hold(asked_mutex);
    asked.emplace_back(std::chrono::steady_clock::now(), response.body.size());
    return response;
  });
  // What the server was asked for and had not sent by |at|.
  auto asked_and_not_sent = [&](std::chrono::steady_clock::time_point at) {
    uint64 asked_before = 0;
    {
      std::lock_guard<std::mutex> hold(asked_mutex);
      for (const auto& request : asked) {
        if (request.first < at)
          asked_before += request.second;
      }
    }
    uint64 sent_before = 0;
    for (const test::HttpTestServer::BodyWrite& write : server.body_writes()) {
      if (write.at < at)
        sent_before += write.bytes;
    }
    return asked_before > sent_before ? asked_before - sent_before : 0;
  };
  Download({server.Url("/wire.bin")}, kConnections);
  // Running without a limit: the connections know their speed and have
  // asked for seconds of it at once (their first requests are of a
  // megabyte).
  ASSERT_TRUE(test::WaitFor(
      [&] { return asked_and_not_sent(std::chrono::steady_clock::now()) >= 8 << 20; },
      std::chrono::seconds(30)))
      << testing::PrintToString(callback_.Lines());

  // The user sets a limit: the host calls the engine on its thread.
  std::atomic<int64> changed_ns(0);
  callback_.set_user_action_hook([&](IP2SPEngine* engine, int, int, int) {
    engine->MaxDownloadSpeed(static_cast<int>(kLimit));
    changed_ns = std::chrono::steady_clock::now().time_since_epoch().count();
  });
  ASSERT_TRUE(library_.UserAction(1, 0, 0));
  ASSERT_TRUE(callback_.WaitFor("user 1 0 0"));
  const int blocks_at_the_change = callback_.http_blocks();
  const std::chrono::steady_clock::time_point changed{
      std::chrono::steady_clock::duration(changed_ns.load())};

  // What the server had been asked for and had not sent yet at the change
  // may still come at once, as far as the sends under way then carry it: a
  // piece on each connection at most. The engine ends the rest, or else it
  // shows in the first windows.
  const uint64 in_flight = asked_and_not_sent(changed);
  RecordProperty("asked_and_not_sent_at_the_change",
                 static_cast<int>(std::min<uint64>(in_flight, INT32_MAX)));
  ExpectSentHoldsLimit(server, changed, kLimit,
                       std::min<uint64>(in_flight, kConnections * kPiece),
                       "sent_per_second_after_the_change");
  // The engine took what came: the blocks went to the file.
  EXPECT_GE((callback_.http_blocks() - blocks_at_the_change) * kBlock, 2 * kLimit);
  ASSERT_TRUE(library_.StopTask(file_.md5.c_str()));
  ASSERT_TRUE(callback_.WaitFor("stop " + file_.md5 + " 0"));
}

// A limit lowered while a download runs under a higher one holds on the wire
// from the change: every range the engine asks for from then on (in the
// order of its own thread, as its connections report their requests) is
// sized for the new limit (no more than half a second of it), and what the
// server sends from
// the change on is at most 1.10 times the new limit's worth over any 6 s,
// beyond what the sends under way at the change carry, and the server sends
// each byte once (beyond those sends). The limit is lowered
// as the program does (a user action answered on the engine's thread), and
// between a connection's connect and its request: the engine's thread may
// be busy with the host's answer while a connect completes, and that
// connection found its room under the old limit.
TEST_F(DownloadTest, ALimitLoweredDuringADownloadHoldsOnTheWireFromTheChange) {
  constexpr double kHigh = 2048000;
  constexpr double kLow = 200000;
  constexpr unsigned kConnections = 5;
  constexpr size_t kPiece = 65536;
  const struct Case {
    const char* name;
    bool at_a_connect;  // else through a user action
  } cases[] = {
      {"through a user action", false},
      {"between a connect and its request", true},
  };
  ASSERT_TRUE(test::WriteSampleFile(served_ + "/wire.bin", 48 << 20, 53, &file_));
  // When the engine's thread answered the user action (outlives the hook).
  std::atomic<int64> changed_ns(0);
  const std::string wire = test::ReadFile(served_ + "/wire.bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::HttpTestServer server;
    server.SetHandler("/wire.bin", [&](const test::HttpRequest& request) {
      test::HttpResponse response = test::HttpResponse::PartOf(wire, request);
      response.chunk_size = kPiece;
      return response;
    });
    // A piece at most waits in the server's kernel for each connection, as
    // the bound of the bytes sent twice below counts (the kernel's own
    // sizing lets it hold several when the engine reads slowly, on a busy
    // machine, and a cut loses them).
    server.LimitSendQueue(static_cast<int>(kPiece));
    callback_.ForgetRanges();
    params_.max_download_speed = static_cast<uint32_t>(kHigh);
    Download({server.Url("/wire.bin")}, kConnections);
    // Every connection has asked at the high limit's pace, a few times.
    ASSERT_TRUE(test::WaitFor([&] { return server.request_count() >= 3 * kConnections; },
                              std::chrono::seconds(30)))
        << testing::PrintToString(callback_.Lines());

    std::chrono::steady_clock::time_point changed;
    if (c.at_a_connect) {
      callback_.LimitOnTheNextConnect(static_cast<int>(kLow));
      ASSERT_TRUE(test::WaitFor(
          [&] { return callback_.limited_at().time_since_epoch().count() != 0; },
          std::chrono::seconds(30)));
      changed = callback_.limited_at();
    } else {
      // From the moment the engine's thread answers the user action.
      callback_.set_user_action_hook([&](IP2SPEngine* engine, int, int, int) {
        changed_ns = std::chrono::steady_clock::now().time_since_epoch().count();
        callback_.MarkTheChange();
        engine->MaxDownloadSpeed(static_cast<int>(kLow));
      });
      ASSERT_TRUE(library_.UserAction(1, 0, 0));
      ASSERT_TRUE(callback_.WaitFor("user 1 0 0"));
      changed = std::chrono::steady_clock::time_point(
          std::chrono::steady_clock::duration(changed_ns.load()));
    }
    // What the engine had asked for by the change (in its own order, however
    // late the server read it) and the server had not sent by then may
    // still come at once, as far as the sends under way carry it.
    const size_t asked_at_the_change = callback_.ranges_at_the_change();
    const std::vector<uint64> ranges_then = callback_.ranges();
    ASSERT_LE(asked_at_the_change, ranges_then.size());
    uint64 asked_before = 0;
    for (size_t i = 0; i < asked_at_the_change; ++i)
      asked_before += ranges_then[i];
    uint64 sent_before = 0;
    for (const test::HttpTestServer::BodyWrite& write : server.body_writes()) {
      if (write.at < changed)
        sent_before += write.bytes;
    }
    const uint64 in_flight = asked_before > sent_before ? asked_before - sent_before : 0;
    ExpectSentHoldsLimit(server, changed, kLow,
                         std::min<uint64>(in_flight, kConnections * kPiece),
                         "sent_per_second_after_the_change");
    // Each byte is sent once: what the socket already holds at the change
    // is taken, and only what had not arrived is asked again. What the
    // server's kernel held for a connection when it was cut (a piece at
    // most) never arrives.
    const uint64 twice = BytesSentTwice(server.body_writes("/wire.bin"));
    RecordProperty("bytes_sent_twice", static_cast<int>(twice));
    EXPECT_LE(twice, kConnections * kPiece) << "bytes the server sent twice";
    // Every range the engine asked for after the change is sized for the
    // new limit.
    const std::vector<uint64> ranges = callback_.ranges();
    EXPECT_GT(ranges.size(), asked_at_the_change) << "nothing asked after the change";
    for (size_t i = asked_at_the_change; i < ranges.size(); ++i) {
      EXPECT_LE(static_cast<double>(ranges[i]), kLow / 2)
          << "range " << i - asked_at_the_change + 1 << " asked after the change";
    }
    // The next case downloads the file anew.
    library_.StopEngine();
    callback_.Take();
    test::RemoveTree(folder_.Child("games"));
  }
}

// Under any download limit every started download moves: the connections
// that wait for room for a request are served in turn by download, and
// within a download in turn, so that a connection that has just read its
// request does not ask again ahead of the others, and a download with many
// connections does not go before one with fewer. Two downloads, both
// started: each task receives a share near half of what came, its
// connections take turns, and the server's sends hold the limit over any
// 6 s also at the lowest limit the settings allow (where one block is more
// than the limit's second), with two connections a download and with the
// root's nine.
TEST_F(DownloadTest, EveryStartedDownloadMovesUnderALowLimit) {
  constexpr int kBlock = 32768;
  const struct Case {
    const char* name;
    uint32_t limit;
    int connections;  // per task
    int blocks;       // received by both tasks together
  } cases[] = {
      {"64 KiB/s", 65536, 2, 16},
      {"10 KB/s", 10000, 2, 6},
      {"10 KB/s, nine connections each", 10000, 9, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The engine lets what is asked for and not read reach 300 ms of the
    // limit, at least a block: with the tasks taking turns, a task is
    // behind its half by at most that many blocks.
    const int ahead =
        std::max(1, static_cast<int>((c.limit * 3 / 10 + kBlock - 1) / kBlock));
    const int least_per_task = c.blocks / 2 - ahead;
    ASSERT_GE(least_per_task, 1);
    std::vector<test::SeedFileInfo> files(2);
    // Outlives the server, whose threads read it.
    std::vector<std::string> contents(2);
    test::HttpTestServer server;
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string name = "/task" + std::to_string(i) + ".bin";
      ASSERT_TRUE(test::WriteSampleFile(served_ + name, 2 << 20, 61 + i, &files[i]));
      contents[i] = test::ReadFile(served_ + name);
      const std::string* content = &contents[i];
      server.SetHandler(name, [content](const test::HttpRequest& request) {
        return test::HttpResponse::PartOf(*content, request);
      });
    }
    Callback callback;
    EngineParams params = test::EngineParamsFor(save_path_.c_str());
    params.task_http_connections = c.connections;
    params.max_download_speed = c.limit;
    ASSERT_TRUE(library_.StartEngine(&params, &callback));
    for (size_t i = 0; i < files.size(); ++i) {
      test::SeedOptions options;
      options.task_id = 9100 + static_cast<int>(i);
      options.urls = {server.Url("/task" + std::to_string(i) + ".bin")};
      const std::string seed = test::SeedDocument(files[i], options);
      ASSERT_TRUE(library_.AddTaskEx(files[i].md5.c_str(), save_path_.c_str(), nullptr, 0,
                                     seed.data(), static_cast<int>(seed.size())));
      ASSERT_TRUE(callback.WaitFor("add " + files[i].md5 + " 0"));
    }
    const auto since = std::chrono::steady_clock::now();
    for (const test::SeedFileInfo& file : files)
      ASSERT_TRUE(library_.StartTask(file.md5.c_str()));
    auto asking = [&](const test::SeedFileInfo& file) {
      int count = 0;
      for (int index = 0; index < c.connections; ++index)
        count += callback.requests(file.md5, index) > 0;
      return count;
    };
    auto shares = [&] {
      std::string text;
      for (const test::SeedFileInfo& file : files) {
        text += file.md5 + ": " + std::to_string(callback.task_blocks(file.md5)) +
                " blocks, requests";
        for (int index = 0; index < c.connections; ++index)
          text += " " + std::to_string(callback.requests(file.md5, index));
        text += "\n";
      }
      return text;
    };
    ASSERT_TRUE(test::WaitFor([&] { return callback.http_blocks() >= c.blocks; },
                              std::chrono::seconds(90)))
        << shares();
    RecordProperty(std::string("shares at ") + c.name, shares());
    for (const test::SeedFileInfo& file : files) {
      EXPECT_GE(callback.task_blocks(file.md5), least_per_task) << shares();
      // Each asked for a block at a time, in turn.
      EXPECT_GE(asking(file), std::min(c.connections, least_per_task)) << shares();
    }
    const test::SentAgainstLimit sent = test::CheckSentAgainstLimit(
        server.body_writes(), since, c.limit, 0, test::FirstMoments::kNotChecked);
    EXPECT_EQ("", sent.over) << sent.timeline;
    library_.StopEngine();
    test::RemoveTree(folder_.Child("games"));
  }
}

// Under a low limit, a download whose only mirror accepts its connections
// and never answers holds up no other download: a request whose server has
// sent nothing for a moment keeps no room for requests under the limit (its
// bytes do not come at once), and it is ended as stalled after a few
// seconds, not 30. The other download receives at least a quarter of the
// limit meanwhile; it received one block in 30 s while the silent requests
// kept their room.
TEST_F(DownloadTest, ADownloadWhoseServerNeverAnswersHoldsUpNoOtherUnderALimit) {
  constexpr uint32_t kLimit = 100000;
  // What the other download receives while it is watched: several seconds
  // at the limit.
  constexpr int kWatchedBlocks = 24;
  test::SeedFileInfo held;
  ASSERT_TRUE(test::WriteSampleFile(served_ + "/held.bin", 2 << 20, 73, &held));
  ASSERT_TRUE(test::WriteSampleFile(served_ + "/moving.bin", 4 << 20, 71, &file_));
  const std::string moving = test::ReadFile(served_ + "/moving.bin");
  test::HttpTestServer server;
  server.SetHandler("/moving.bin", [&moving](const test::HttpRequest& request) {
    return test::HttpResponse::PartOf(moving, request);
  });
  test::HttpTestServer silent;
  silent.SetSilent(true);
  params_.task_http_connections = 2;
  params_.max_download_speed = kLimit;
  ASSERT_TRUE(library_.StartEngine(&params_, &callback_));
  const struct {
    const test::SeedFileInfo* file;
    std::string url;
    int task_id;
  } tasks[] = {{&held, silent.Url("/held.bin"), 9201},
               {&file_, server.Url("/moving.bin"), 9202}};
  for (const auto& task : tasks) {
    test::SeedOptions options;
    options.task_id = task.task_id;
    options.urls = {task.url};
    const std::string seed = test::SeedDocument(*task.file, options);
    ASSERT_TRUE(library_.AddTaskEx(task.file->md5.c_str(), save_path_.c_str(), nullptr, 0,
                                   seed.data(), static_cast<int>(seed.size())));
    ASSERT_TRUE(callback_.WaitFor("add " + task.file->md5 + " 0"));
  }
  // The silent mirror holds both connections of its download first.
  ASSERT_TRUE(library_.StartTask(held.md5.c_str()));
  ASSERT_TRUE(test::WaitFor([&] { return silent.accepted_connections() >= 2; },
                            std::chrono::minutes(1)));
  const auto silent_since = std::chrono::steady_clock::now();
  ASSERT_TRUE(library_.StartTask(file_.md5.c_str()));
  const auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(
      test::WaitFor([&] { return callback_.task_blocks(file_.md5) >= kWatchedBlocks; },
                    std::chrono::minutes(3)))
      << callback_.task_blocks(file_.md5) << " blocks; "
      << testing::PrintToString(callback_.Lines());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  const double rate = kWatchedBlocks * static_cast<double>(kBlock) / seconds;
  RecordProperty("other_download_bytes_per_second", static_cast<int>(rate));
  EXPECT_GE(rate, kLimit / 4.0) << seconds << " s for " << kWatchedBlocks << " blocks";

  // The silent requests were ended as stalled, long before 30 s.
  const std::string ended = "http error " + held.md5 + " ";
  ASSERT_TRUE(test::WaitFor(
      [&] {
        for (const std::string& line : callback_.Lines()) {
          if (line.rfind(ended, 0) == 0)
            return true;
        }
        return false;
      },
      std::chrono::minutes(1)));
  EXPECT_LT(std::chrono::steady_clock::now() - silent_since, std::chrono::seconds(30))
      << testing::PrintToString(callback_.Lines());
  EXPECT_EQ(0, callback_.task_blocks(held.md5));
}

TEST_F(DownloadTest, FromTheTestServerThroughARedirectAndABrokenStream) {
  test::HttpTestServer server;
  server.SetRoute("/mirror", test::HttpResponse::Redirect("/files/sample.bin"));
  std::atomic<int> answers(0);
  server.SetHandler("/files/sample.bin", [&](const test::HttpRequest&) {
    test::HttpResponse response = test::HttpResponse::Ok(sample_);
    response.chunk_size = 65536;
    if (answers++ == 0)
      response.drop_after_body_bytes = 100000;
    return response;
  });
  Download({server.Url("/mirror")}, 2);
  ExpectComplete();
  for (const std::string& line : callback_.Lines())
    EXPECT_NE(0u, line.find("http error")) << line;
}

TEST_F(DownloadTest, FromNginxAndTheTestServerTogether) {
  if (!test::NginxServer::IsAvailable())
    GTEST_SKIP() << "no nginx on this machine";
  test::NginxServer nginx(served_);
  ASSERT_TRUE(nginx.Start()) << nginx.error();
  test::HttpTestServer server;
  test::HttpResponse response = test::HttpResponse::Ok(sample_);
  response.chunk_size = 32768;
  response.delay_between_chunks = std::chrono::milliseconds(2);
  server.SetRoute("/sample.bin", response);
  Download({nginx.Url("/sample.bin"), server.Url("/sample.bin")}, 4);
  // The connections take the two sources in turn; which source serves which
  // blocks depends on timing (on a busy machine the first connections may take
  // the whole file before the others have connected), the file is whole.
  ExpectComplete();
}

// The first byte and the byte after the last of a request's "bytes=a-b"
// range; false when it has no such range.
bool RequestedRange(const test::HttpRequest& request, int64* first, int64* end) {
  long long a = 0;
  long long b = 0;
  if (sscanf(request.Header("Range").c_str(), "bytes=%lld-%lld", &a, &b) != 2)
    return false;
  *first = a;
  *end = b + 1;
  return true;
}

// Under a download limit the server has written a connection's whole answer
// long before the engine reads it. A stop of the task, or of the engine,
// keeps what had arrived: the start that follows asks for the file from
// where that answer ended, so no byte is sent twice.
TEST_F(DownloadTest, AStopKeepsWhatTheServerHadSentAlready) {
  const struct Case {
    const char* name;
    bool engine_stops;  // else the task is stopped and started again
  } cases[] = {
      {"the task is stopped", false},
      {"the engine is stopped", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::HttpTestServer server;
    server.SetRoute("/sample.bin", test::HttpResponse::Ok(sample_));
    const std::string save = folder_.Child(c.engine_stops ? "engine" : "task") + "/";
    EngineParams params = test::EngineParamsFor(save.c_str());
    params.task_http_connections = 1;
    // Two seconds for the first answer (a block: under this limit no more
    // is asked for at once).
    params.max_download_speed = 16384;
    test::SeedOptions options;
    options.task_id = 9005;
    options.urls = {server.Url("/sample.bin")};
    const std::string seed = test::SeedDocument(file_, options);
    auto add_and_start = [&](const std::string& bbm) {
      ASSERT_TRUE(library_.StartEngine(&params, &callback_));
      ASSERT_TRUE(library_.AddTaskEx(file_.md5.c_str(), save.c_str(), bbm.data(),
                                     static_cast<int>(bbm.size()), seed.data(),
                                     static_cast<int>(seed.size())));
      ASSERT_TRUE(callback_.WaitFor("add " + file_.md5 + " 0"));
      ASSERT_TRUE(library_.StartTask(file_.md5.c_str()));
    };
    ASSERT_NO_FATAL_FAILURE(add_and_start(""));
    // The whole first answer is in the sockets, and the connection reads its
    // body.
    ASSERT_TRUE(server.WaitForAnswersWritten(1, std::chrono::seconds(20)));
    ASSERT_TRUE(callback_.WaitFor("http event 0 6 (null)"));
    ASSERT_EQ(1u, server.request_count());
    if (c.engine_stops) {
      library_.StopEngine();
      callback_.Take();
      const std::string bbm = test::ReadFile(save + file_.md5 + ".bbm");
      ASSERT_FALSE(bbm.empty());
      ASSERT_NO_FATAL_FAILURE(add_and_start(bbm));
    } else {
      ASSERT_TRUE(library_.StopTask(file_.md5.c_str()));
      ASSERT_TRUE(callback_.WaitFor("stop " + file_.md5 + " 0"));
      callback_.Take();
      ASSERT_TRUE(library_.StartTask(file_.md5.c_str()));
    }
    ASSERT_TRUE(server.WaitForRequests(2, std::chrono::seconds(20)));
    library_.StopEngine();
    callback_.Take();

    const std::vector<test::HttpRequest> requests = server.requests();
    int64 first = 0, end = 0, next = 0, next_end = 0;
    ASSERT_TRUE(RequestedRange(requests[0], &first, &end)) << requests[0].Header("Range");
    ASSERT_TRUE(RequestedRange(requests[1], &next, &next_end))
        << requests[1].Header("Range");
    EXPECT_EQ(0, first);
    EXPECT_EQ(kBlock, end);
    EXPECT_EQ(end, next) << "asked again from " << next << " after a stop";
  }
}

// The receive buffer of the socket |fd| as the kernel reports it.
int ReceiveBufferOf(int fd) {
  int bytes = 0;
  socklen_t length = sizeof(bytes);
  return getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, &length) == 0 ? bytes : -1;
}

// A download limit set while the connections read from a fast server as
// fast as they can: their sockets get the kernel's default receive buffer
// again, and however much the sockets held when a stop took it, a start
// right after the stop receives again within two seconds.
TEST_F(DownloadTest, AStopUnderANewLimitHoldsTheNextStartBackForASecondAtMost) {
  ASSERT_TRUE(test::WriteSampleFile(served_ + "/sample.bin", 48 << 20, 37, &file_));
  const std::string data = test::ReadFile(served_ + "/sample.bin");
  test::HttpTestServer server;
  // Each answer made of the range asked for alone (not of a copy of the whole
  // file), at about 4 MB/s for each connection.
  server.SetHandler("/sample.bin", [&data](const test::HttpRequest& request) {
    int64 first = 0, end = 0;
    if (!RequestedRange(request, &first, &end) || first >= end ||
        end > static_cast<int64>(data.size())) {
      return test::HttpResponse::Status(416);
    }
    test::HttpResponse response = test::HttpResponse::Status(
        206, data.substr(static_cast<size_t>(first), static_cast<size_t>(end - first)));
    response.AddHeader("Content-Range", "bytes " + std::to_string(first) + "-" +
                                            std::to_string(end - 1) + "/" +
                                            std::to_string(data.size()));
    response.chunk_size = 16384;
    response.delay_between_chunks = std::chrono::milliseconds(4);
    return response;
  });
  int default_bytes = 0;
  {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    default_bytes = ReceiveBufferOf(fd);
    close(fd);
  }
  ASSERT_GT(default_bytes, 0);
  Download({server.Url("/sample.bin")}, 3);
  // Until a connection knows its speed and asks for seconds of it at once.
  ASSERT_TRUE(test::WaitFor(
      [&] {
        for (const test::HttpRequest& request : server.requests()) {
          int64 first = 0, end = 0;
          if (RequestedRange(request, &first, &end) && end - first >= 4 << 20)
            return true;
        }
        return false;
      },
      std::chrono::seconds(30)))
      << testing::PrintToString(callback_.Lines());
  int fastest_buffer = 0;
  for (int fd : test::OwnSocketsConnectedTo(server.port()))
    fastest_buffer = std::max(fastest_buffer, ReceiveBufferOf(fd));
  RecordProperty("largest_receive_buffer_without_a_limit", fastest_buffer);

  const int limit = 1000000;
  callback_.set_user_action_hook(
      [limit](IP2SPEngine* engine, int, int, int) { engine->MaxDownloadSpeed(limit); });
  ASSERT_TRUE(library_.UserAction(1, 0, 0));
  ASSERT_TRUE(callback_.WaitFor("user 1 0 0"));
  EXPECT_TRUE(test::WaitFor([&] {
    for (int fd : test::OwnSocketsConnectedTo(server.port())) {
      if (ReceiveBufferOf(fd) > default_bytes)
        return false;
    }
    return true;
  })) << "a connection keeps a receive buffer larger than the default ("
      << default_bytes << " bytes) under a limit";
  // A while under the limit: half a megabyte more.
  const int before = callback_.http_blocks();
  ASSERT_TRUE(test::WaitFor([&] { return callback_.http_blocks() >= before + 16; },
                            std::chrono::seconds(20)));

  ASSERT_TRUE(library_.StopTask(file_.md5.c_str()));
  ASSERT_TRUE(callback_.WaitFor("stop " + file_.md5 + " 0"));
  const int at_stop = callback_.http_blocks();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(library_.StartTask(file_.md5.c_str()));
  const std::chrono::seconds bound(test::kUnderSanitizer ? 3 : 2);
  const bool received = test::WaitFor([&] { return callback_.http_blocks() > at_stop; },
                                      std::chrono::seconds(30));
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  RecordProperty("first_block_after_the_start_ms", static_cast<int>(waited.count()));
  ASSERT_TRUE(received) << testing::PrintToString(callback_.Lines());
  EXPECT_LT(waited, bound) << "the first block came " << waited.count()
                           << " ms after the start";
}

// The time from the start of the task for |file| (served at |urls|) on the
// running engine to its completion, in seconds; negative when it does not
// complete within |patience|. The file under its final name is checked.
double TimeDownload(test::Zarnith3Library& library,
                    Callback& callback,
                    const std::string& save_path,
                    const test::SeedFileInfo& file,
                    const std::vector<std::string>& urls,
                    uint64 task_id,
                    std::chrono::seconds patience) {
  test::SeedOptions options;
  options.task_id = task_id;
  options.urls = urls;
  const std::string seed = test::SeedDocument(file, options);
  if (!library.AddTaskEx(file.md5.c_str(), save_path.c_str(), nullptr, 0, seed.data(),
                         static_cast<int>(seed.size())) ||
      !callback.WaitFor("add " + file.md5 + " 0", std::chrono::seconds(10))) {
    return -1;
  }
  const auto start = std::chrono::steady_clock::now();
  if (!library.StartTask(file.md5.c_str()) ||
      !callback.WaitFor("complete " + file.md5 + " " + file.name + " " +
                            std::to_string(file.size) + " 1",
                        patience)) {
    return -1;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(file.md5, base::MD5HexDigest(test::ReadFile(save_path + file.name)));
  return seconds;
}

// One connection's answer stops after 64 KiB without the connection being
// closed: once the others have nothing else left, one of them takes over
// blocks it asked for (from the first the engine does not hold), before the
// silent connection is given up as stalled (30 s of silence). A download
// held by the silent connection would have those blocks asked for again
// only after it was given up, with its error. The test checks that order of
// events, not how long they took. Only where the machine is so slow that the
// others still had work of their own when the 30 s ran out does the order
// show nothing: such a run is run again (a held download shows the give-up
// first every time).
TEST_F(DownloadTest, AConnectionWhoseServerFallsSilentDoesNotHoldTheDownload) {
  ASSERT_TRUE(test::WriteSampleFile(served_ + "/sample.bin", 2 << 20, 23, &file_));
  const std::string data = test::ReadFile(served_ + "/sample.bin");
  params_.task_http_connections = 5;
  const auto given_up = [this] {
    for (const std::string& line : callback_.Lines()) {
      if (line.find("http error") != std::string::npos)
        return true;
    }
    return false;
  };
  const int kTries = 3;
  for (int run = 0; run < kTries; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    test::HttpTestServer server;
    std::mutex mutex;
    std::string silent_range;  // guarded by mutex
    // The silent answer's bytes, [first, last]; guarded by mutex.
    unsigned long long silent_first = 0;
    unsigned long long silent_last = 0;
    // Whether another request asked for some of them, and whether the first
    // one came while the silent connection was still waited on.
    bool taken_over = false;        // guarded by mutex
    bool taken_over_first = false;  // guarded by mutex
    std::atomic<int> answers(0);
    server.SetHandler("/sample.bin", [&](const test::HttpRequest& request) {
      test::HttpResponse response = test::HttpResponse::Ok(data);
      const std::string range = request.Header("Range");
      unsigned long long first = 0;
      unsigned long long last = 0;
      const bool closed = sscanf(range.c_str(), "bytes=%llu-%llu", &first, &last) == 2;
      std::lock_guard<std::mutex> hold(mutex);
      if (answers++ == 0) {
        silent_range = range;
        silent_first = first;
        silent_last = closed ? last : data.size() - 1;
        response.chunk_size = 65536;
        response.delay_between_chunks = std::chrono::hours(1);
      } else if (!taken_over && first >= silent_first && first <= silent_last) {
        taken_over = true;
        taken_over_first = !given_up();
      }
      return response;
    });
    ASSERT_TRUE(library_.StartEngine(&params_, &callback_));
    // The patience only bounds a broken run.
    const double seconds =
        TimeDownload(library_, callback_, save_path_, file_, {server.Url("/sample.bin")},
                     9002, std::chrono::minutes(5));
    ASSERT_GE(seconds, 0) << testing::PrintToString(callback_.Lines());
    RecordProperty("download_ms", static_cast<int>(seconds * 1000));
    bool asked_before_give_up = false;
    std::string first_range;
    {
      std::lock_guard<std::mutex> hold(mutex);
      asked_before_give_up = taken_over_first;
      first_range = silent_range;
    }
    const bool was_given_up = given_up();
    const std::vector<std::string> lines = callback_.Lines();
    std::vector<std::string> ranges;
    for (const test::HttpRequest& request : server.requests())
      ranges.push_back(request.Header("Range"));
    library_.StopEngine();
    callback_.Take();
    remove((save_path_ + "sample.bin").c_str());
    if (!asked_before_give_up && was_given_up)
      continue;
    // Blocks the silent connection asked for were asked for by another while
    // it was still waited on, and no connection was given up.
    EXPECT_TRUE(asked_before_give_up)
        << "the silent connection asked for " << first_range
        << "; none asked for its blocks before it was given up: "
        << testing::PrintToString(ranges);
    for (const std::string& line : lines)
      EXPECT_EQ(std::string::npos, line.find("http error")) << line;
    return;
  }
  ADD_FAILURE() << "in each of " << kTries
                << " runs the silent connection was given up before another asked for "
                   "its blocks";
}

// Two mirrors, one sending 1 kB a second per connection: far below an
// eighth of what a connection reads from the other (400 kB/s) on any machine
// that runs the engine at all, so its connections count as much slower. The
// download does not wait for what the slow mirror was asked for: its ranges
// are taken over, and it sends less than an eighth of the file, less than
// any one of its connections asks for at first (1 MiB), also when a loaded
// machine takes minutes for the rest. Were it waited for, the download would
// take a quarter of an hour and its share would be larger.
TEST_F(DownloadTest, AMuchSlowerMirrorDoesNotSetTheEnd) {
  const int64 size = 8 << 20;
  test::SeedFileInfo file;
  ASSERT_TRUE(test::WriteSampleFile(served_ + "/both.bin", size, 31, &file));
  const std::string data = test::ReadFile(served_ + "/both.bin");
  auto paced = [&data](size_t chunk, int milliseconds) {
    test::HttpResponse response = test::HttpResponse::Ok(data);
    response.chunk_size = chunk;
    response.delay_between_chunks = std::chrono::milliseconds(milliseconds);
    return response;
  };
  test::HttpTestServer fast;
  test::HttpTestServer slow;
  fast.SetRoute("/both.bin", paced(16384, 40));
  slow.SetRoute("/both.bin", paced(512, 500));
  params_.task_http_connections = 5;
  ASSERT_TRUE(library_.StartEngine(&params_, &callback_));
  // The time only bounds a broken run, within the test run's time-out.
  const double seconds =
      TimeDownload(library_, callback_, save_path_, file,
                   {fast.Url("/both.bin"), slow.Url("/both.bin")}, 9004,
                   std::chrono::seconds(test::kUnderSanitizer ? 500 : 250));
  const std::string bytes =
      "fast mirror: " + std::to_string(fast.body_bytes_written()) + " bytes in " +
      std::to_string(fast.request_count()) +
      " requests, slow mirror: " + std::to_string(slow.body_bytes_written()) +
      " bytes in " + std::to_string(slow.request_count()) + " requests";
  ASSERT_GT(seconds, 0) << bytes << "\n" << testing::PrintToString(callback_.Lines());
  RecordProperty("download_ms", static_cast<int>(seconds * 1000));
  RecordProperty("slow_mirror_bytes", static_cast<int>(slow.body_bytes_written()));
  // The slow mirror had its connections.
  EXPECT_GT(slow.request_count(), 0u);
  EXPECT_LT(slow.body_bytes_written(), static_cast<uint64_t>(size / 8))
      << "the download took " << seconds << " s; " << bytes;
}

// The save folder goes away in the middle of a download (renamed aside, as a
// disk or share that is unmounted, or a folder the user moved) and comes
// back. The task stops with the folder's error (18), a start while the folder
// is away answers that error alone, and the start once the folder is back goes
// on from the partial file: over both runs the server sends the file once,
// plus what was in flight, also when the host was restarted in between and
// hands over the bitmap it saved. Other bytes put into pieces the bitmap holds
// as verified (another file of the same size in its place) are found by their
// digests: those pieces are fetched again and the file comes out right.
TEST_F(DownloadTest, ASaveFolderThatGoesAwayAndComesBackKeepsItsDownload) {
  if (!test::NginxServer::IsAvailable())
    GTEST_SKIP() << "no nginx on this machine";
  const int64 kSize = 12 << 20;
  const int64 kPiece = test::kSeedPieceSize;
  // Each response runs at 3 MiB/s, so the file takes about two seconds over
  // two connections; nginx is never more than a chunk ahead of a reader.
  const int64 kRate = 3 << 20;
  const int64 kChunk = 32768;
  test::SeedFileInfo file;
  ASSERT_TRUE(test::WriteSampleFile(served_ + "/away.bin", kSize, 29, &file));
  auto verified_bytes = [&](const std::string& bbm) {
    return static_cast<int64>(std::count(bbm.begin(), bbm.end(), '\x08')) * kBlock;
  };

  const struct Case {
    const char* name;
    bool host_restarts;
    int pieces_changed;
  } cases[] = {
      {"the folder comes back", false, 0},
      {"the folder comes back with other bytes in three pieces", false, 3},
      {"the host restarts while the folder is away", true, 0},
      {"the host restarts, other bytes in three pieces", true, 3},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string save = folder_.Child("away" + std::to_string(number));
    const std::string aside = save + ".aside";
    const std::string save_path = save + "/";
    const std::string partial = "/away.bin.ql";
    const std::string bitmap = "/" + file.md5 + ".bbm";
    ++number;
    test::NginxServerOptions server_options;
    server_options.rate_limit = kRate;
    server_options.send_chunk = kChunk;
    test::NginxServer nginx(served_, server_options);
    ASSERT_TRUE(nginx.Start()) << nginx.error();
    EngineParams params = test::EngineParamsFor(save_path.c_str());
    params.task_http_connections = 2;
    test::SeedOptions options;
    options.task_id = 9100 + number;
    options.urls = {nginx.Url("/away.bin")};
    const std::string seed = test::SeedDocument(file, options);
    auto add = [&](const std::string& bbm) {
      ASSERT_TRUE(library_.StartEngine(&params, &callback_));
      ASSERT_TRUE(library_.AddTaskEx(file.md5.c_str(), save_path.c_str(), bbm.data(),
                                     static_cast<int>(bbm.size()), seed.data(),
                                     static_cast<int>(seed.size())));
      ASSERT_TRUE(callback_.WaitFor("add " + file.md5 + " 0"));
    };
    auto start = [&](int answer) {
      callback_.Take();
      ASSERT_TRUE(library_.StartTask(file.md5.c_str()));
      ASSERT_TRUE(callback_.WaitFor("start " + file.md5 + " " + std::to_string(answer),
                                    std::chrono::seconds(20)))
          << testing::PrintToString(callback_.Lines());
    };
    ASSERT_NO_FATAL_FAILURE(add(""));
    ASSERT_NO_FATAL_FAILURE(start(0));

    // Half the file verified in the saved bitmap, then the folder goes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (verified_bytes(test::ReadFile(save + bitmap)) < kSize / 2) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no progress in time";
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(0, rename(save.c_str(), aside.c_str()));
    ASSERT_TRUE(callback_.WaitFor("start " + file.md5 + " 18", std::chrono::seconds(20)))
        << testing::PrintToString(callback_.Lines());
    const std::string saved = test::ReadFile(aside + bitmap);
    const int64 verified = verified_bytes(saved);
    ASSERT_GE(verified, kSize / 2);
    ASSERT_LT(verified, kSize);
    if (c.host_restarts) {
      library_.StopEngine();
    } else {
      // Nothing is made where the folder was.
      ASSERT_NO_FATAL_FAILURE(start(18));
      std::vector<std::string> answers = callback_.Lines();
      answers.erase(std::remove_if(answers.begin(), answers.end(),
                                   [](const std::string& line) {
                                     return line.compare(0, 6, "start ") != 0;
                                   }),
                    answers.end());
      EXPECT_EQ((std::vector<std::string>{"start " + file.md5 + " 18"}), answers);
      struct stat info;
      EXPECT_NE(0, stat(save.c_str(), &info));
    }
    if (c.pieces_changed != 0) {
      // Another file in the partial file's place: the same bytes but for one
      // in each of the first pieces the bitmap holds as verified.
      std::string bytes = test::ReadFile(aside + partial);
      ASSERT_EQ(static_cast<size_t>(kSize), bytes.size());
      int changed = 0;
      for (int64 piece = 0; piece < kSize / kPiece && changed < c.pieces_changed;
           ++piece) {
        if (saved.compare(piece * kPiece / kBlock, kPiece / kBlock,
                          std::string(kPiece / kBlock, '\x08')) == 0) {
          bytes[piece * kPiece + 1000] ^= 0x5a;
          ++changed;
        }
      }
      ASSERT_EQ(c.pieces_changed, changed);
      ASSERT_TRUE(test::WriteFile(aside + "/other.bin", bytes));
      ASSERT_EQ(0, rename((aside + "/other.bin").c_str(), (aside + partial).c_str()));
    }
    ASSERT_EQ(0, rename(aside.c_str(), save.c_str()));
    if (c.host_restarts) {
      ASSERT_NO_FATAL_FAILURE(add(test::ReadFile(save + bitmap)));
    }
    ASSERT_NO_FATAL_FAILURE(start(0));
    const std::string complete =
        "complete " + file.md5 + " away.bin " + std::to_string(kSize) + " ";
    const auto complete_deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!callback_.WaitFor(complete + "0", std::chrono::milliseconds(50)) &&
           callback_.Count(complete + "1") == 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), complete_deadline)
          << testing::PrintToString(callback_.Lines());
    }
    EXPECT_EQ(file.md5, base::MD5HexDigest(test::ReadFile(save + "/away.bin")));
    library_.StopEngine();
    callback_.Take();
    nginx.Stop();

    // The file once over both runs, and the pieces that were changed again.
    // Beyond that each request may have carried bytes the engine never kept:
    // the block it was receiving when the task stopped or another connection
    // finished it, and what nginx had sent ahead (a chunk, and a few more for
    // a reader slowed down by a busy machine).
    int requests = 0;
    const int64 sent = test::BodyBytesSent(nginx.AccessLog(), "/away.bin", &requests);
    const int64 allowance = requests * (kBlock + 5 * kChunk);
    EXPECT_LE(sent, kSize + c.pieces_changed * kPiece + allowance)
        << "verified before the folder went " << verified << ", requests " << requests;
    // A download started over would have sent what was verified once more.
    EXPECT_LT(c.pieces_changed * kPiece + allowance, verified)
        << "too many requests (" << requests << ") for the bound to mean anything";
  }
}

// The save folder is moved away and made again, empty: the download starts
// over in the new folder (a new engine's add, or a start after the task found
// the folder gone); the old folder, with its own partial file, is put back in
// its place before the end. The file then under the partial name is not the
// one the engine wrote: it never takes the final name, and the task is not
// reported complete but stops naming another file in its file's place (22;
// the folder is there), at the latest at the end, and writes nothing into
// that file or beside it. The next start
// goes on from the file that is there, checks it again and fetches what does
// not match: the final file is right.
TEST_F(DownloadTest, AFilePutInThePartialFilesPlaceIsNeverCompletedUnchecked) {
  const int64 kPiece = test::kSeedPieceSize;
  const int64 blocks = (kSampleSize + kBlock - 1) / kBlock;
  // Every answer waits until the old folder is back.
  Gate gate;
  test::HttpTestServer server;
  server.SetHandler("/sample.bin", [&](const test::HttpRequest&) {
    gate.Pass();
    return test::HttpResponse::Ok(sample_);
  });
  const struct Case {
    const char* name;
    bool start_finds_it_gone;
  } cases[] = {{"the folder is made again before the add", false},
               {"a start finds the folder gone, then it is made again", true}};
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gate.Close();
    const std::string save = folder_.Child("swap" + std::to_string(number));
    const std::string old = save + ".old";
    const std::string save_path = save + "/";
    ++number;
    // The old folder: its partial file holds the first piece, verified in
    // its bitmap; the rest never came.
    ASSERT_EQ(0, mkdir(old.c_str(), 0700));
    std::string older = sample_;
    std::fill(older.begin() + kPiece, older.end(), '\0');
    ASSERT_TRUE(test::WriteFile(old + "/sample.bin.ql", older));
    const std::string bbm =
        std::string(8, '\x08') + std::string(static_cast<size_t>(blocks - 8), '\x01');
    ASSERT_TRUE(test::WriteFile(old + "/" + file_.md5 + ".bbm", bbm));
    if (!c.start_finds_it_gone) {
      ASSERT_EQ(0, mkdir(save.c_str(), 0700));
    }

    params_.task_http_connections = 2;
    ASSERT_TRUE(library_.StartEngine(&params_, &callback_));
    test::SeedOptions options;
    options.task_id = 9200 + number;
    options.urls = {server.Url("/sample.bin")};
    const std::string seed = test::SeedDocument(file_, options);
    ASSERT_TRUE(library_.AddTaskEx(file_.md5.c_str(), save_path.c_str(), bbm.data(),
                                   static_cast<int>(bbm.size()), seed.data(),
                                   static_cast<int>(seed.size())));
    ASSERT_TRUE(callback_.WaitFor("add " + file_.md5 + " 0"));
    const std::string folder_missing =
        "start " + file_.md5 + " " + std::to_string(P2SPE_SAVE_FOLDER_MISSING);
    if (c.start_finds_it_gone) {
      ASSERT_TRUE(library_.StartTask(file_.md5.c_str()));
      ASSERT_TRUE(callback_.WaitFor(folder_missing))
          << testing::PrintToString(callback_.Lines());
      ASSERT_EQ(0, mkdir(save.c_str(), 0700));
      callback_.Take();
    }
    const size_t asked = server.request_count();
    ASSERT_TRUE(library_.StartTask(file_.md5.c_str()));
    ASSERT_TRUE(callback_.WaitFor("start " + file_.md5 + " 0"))
        << testing::PrintToString(callback_.Lines());
    // The download started over in the new folder; the server holds it.
    ASSERT_TRUE(server.WaitForRequests(asked + 1, std::chrono::seconds(20)));
    struct stat info;
    ASSERT_EQ(0, stat((save + "/sample.bin.ql").c_str(), &info));
    ASSERT_EQ(0, rename(save.c_str(), (save + ".new").c_str()));
    ASSERT_EQ(0, rename(old.c_str(), save.c_str()));
    gate.Open();

    const std::string complete =
        "complete " + file_.md5 + " sample.bin " + std::to_string(kSampleSize) + " ";
    auto completions = [&] {
      return callback_.Count(complete + "0") + callback_.Count(complete + "1");
    };
    const std::string file_replaced =
        "start " + file_.md5 + " " + std::to_string(P2SPE_SAVE_FILE_REPLACED);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!callback_.WaitFor(file_replaced, std::chrono::milliseconds(50)) &&
           completions() == 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << testing::PrintToString(callback_.Lines());
    }
    EXPECT_EQ(0u, completions()) << testing::PrintToString(callback_.Lines());
    EXPECT_NE(0, stat((save + "/sample.bin").c_str(), &info))
        << "MD5 " << base::MD5HexDigest(test::ReadFile(save + "/sample.bin"));
    EXPECT_TRUE(older == test::ReadFile(save + "/sample.bin.ql"));
    EXPECT_TRUE(bbm == test::ReadFile(save + "/" + file_.md5 + ".bbm"));

    callback_.Take();
    ASSERT_TRUE(library_.StartTask(file_.md5.c_str()));
    ASSERT_TRUE(callback_.WaitFor("start " + file_.md5 + " 0"))
        << testing::PrintToString(callback_.Lines());
    const auto complete_deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!callback_.WaitFor(complete + "1", std::chrono::milliseconds(50)) &&
           callback_.Count(complete + "0") == 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), complete_deadline)
          << testing::PrintToString(callback_.Lines());
    }
    EXPECT_EQ(file_.md5, base::MD5HexDigest(test::ReadFile(save + "/sample.bin")));
    // The next case downloads the file anew.
    library_.StopEngine();
    callback_.Take();
    test::RemoveTree(folder_.Child("games"));
  }
}

// A partial file of the task's size whose saved bitmap says every piece was
// verified, but that holds other bytes in two pieces (another program's
// file, or one changed since): the add does not take it as finished; its
// start checks every piece again and fetches the two before the file takes
// its final name.
TEST_F(DownloadTest, AStrangersFileWithACompleteBitmapIsCheckedBeforeItCompletes) {
  const int64 kPiece = test::kSeedPieceSize;
  const int64 blocks = (kSampleSize + kBlock - 1) / kBlock;
  test::HttpTestServer server;
  server.SetRoute("/sample.bin", test::HttpResponse::Ok(sample_));
  ASSERT_EQ(0, mkdir(save_path_.c_str(), 0700));
  std::string stranger = sample_;
  stranger[10] ^= 0x20;
  stranger[2 * kPiece + 10] ^= 0x20;
  ASSERT_TRUE(test::WriteFile(save_path_ + "sample.bin.ql", stranger));
  const std::string bbm(static_cast<size_t>(blocks), '\x08');

  params_.task_http_connections = 2;
  ASSERT_TRUE(library_.StartEngine(&params_, &callback_));
  test::SeedOptions options;
  options.task_id = 9300;
  options.urls = {server.Url("/sample.bin")};
  const std::string seed = test::SeedDocument(file_, options);
  ASSERT_TRUE(library_.AddTaskEx(file_.md5.c_str(), save_path_.c_str(), bbm.data(),
                                 static_cast<int>(bbm.size()), seed.data(),
                                 static_cast<int>(seed.size())));
  ASSERT_TRUE(callback_.WaitFor("add " + file_.md5 + " 0"));
  struct stat info;
  EXPECT_NE(0, stat((save_path_ + "sample.bin").c_str(), &info));

  ASSERT_TRUE(library_.StartTask(file_.md5.c_str()));
  ASSERT_TRUE(callback_.WaitFor("start " + file_.md5 + " 0"))
      << testing::PrintToString(callback_.Lines());
  const std::string complete =
      "complete " + file_.md5 + " sample.bin " + std::to_string(kSampleSize) + " 0";
  ASSERT_TRUE(callback_.WaitFor(complete, std::chrono::seconds(25)))
      << testing::PrintToString(callback_.Lines());
  EXPECT_EQ(file_.md5, base::MD5HexDigest(test::ReadFile(save_path_ + "sample.bin")));
  // The two pieces that did not match, not the whole file.
  EXPECT_GE(server.body_bytes_written(), static_cast<uint64_t>(2 * kPiece));
  EXPECT_LT(server.body_bytes_written(), static_cast<uint64_t>(3 * kPiece));
}

}  // namespace
