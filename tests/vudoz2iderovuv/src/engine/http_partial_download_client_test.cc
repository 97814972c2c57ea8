// The HTTP range connections of a task, driven by a real engine against the
// scriptable HTTP server on 127.0.0.1: the request they send, how they take
// 206 and 200 answers, redirects, broken and short answers, errors and their
// restarts, and what happens when the engine lets go of a connection while
// one of its operations is still pending.

#include "engine/http_partial_download_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "engine/http_spans.h"
#include "engine/p2sp_engine.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/wait_for.h"
#include "tests/support/engine_params.h"
#include "tests/support/http_test_server.h"
#include "tests/support/own_sockets.h"
#include "tests/support/test_support.h"
#include "tests/vudoz2iderovuv/src/engine/task_test_util.h"

namespace {

using task_test::kBlock;
using task_test::KeyOf;
using task_test::MakeData;
using task_test::RecordingCallback;

testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new test::EngineFoldersEnvironment());

const uint64 kTaskId = 7;
// Ten whole blocks and a short one: two pieces.
const size_t kFileSize = 10 * kBlock + 5000;

// The recording callback, with a hook into the connection events.
class Callback : public RecordingCallback {
 public:
  typedef std::function<void(IP2SPEngine*, int event, const char* text)> EventHook;

  typedef std::function<void(int code)> ErrorHook;

  void set_event_hook(EventHook hook) { hook_ = hook; }
  // Runs on the I/O thread inside the error report, before the engine acts
  // on the error.
  void set_error_hook(ErrorHook hook) { error_hook_ = hook; }

  void OnHttpDownloadError(IP2SPEngine* engine,
                           IP2SPTaskHTTPClient* client,
                           int code) override {
    RecordingCallback::OnHttpDownloadError(engine, client, code);
    if (error_hook_)
      error_hook_(code);
  }

  void OnHttpClientEvent(IP2SPEngine* engine,
                         IP2SPTaskHTTPClient* client,
                         int event,
                         const char* text) override {
    RecordingCallback::OnHttpClientEvent(engine, client, event, text);
    if (hook_)
      hook_(engine, event, text);
  }

  int Count(const std::string& prefix) {
    int count = 0;
    for (const std::string& line : Lines()) {
      if (line.compare(0, prefix.size(), prefix) == 0)
        ++count;
    }
    return count;
  }

 private:
  EventHook hook_;
  ErrorHook error_hook_;
};

// A port on 127.0.0.1 that nobody listens on.
int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

class HttpClientTest : public testing::Test {
 public:
  // ReleaseTest's case of a connection waiting for a silent server's answer.
  static const int kSilent = 100;

 protected:
  HttpClientTest() : HttpClientTest(kFileSize) {}
  explicit HttpClientTest(size_t file_size)
      : data_(MakeData(file_size, 3)), key_(KeyOf(data_)) {
    save_path_ = folder_.path() + "/save/";
    params_ = test::EngineParamsFor(save_path_.c_str());
    params_.task_http_connections = 1;
  }
  ~HttpClientTest() override { StopEngine(); }

  void StartEngine(int connections = 1) {
    params_.task_http_connections = connections;
    engine_.reset(new CP2SPEngine(&params_, &callback_));
    factory_.reset(new CHttpPartialDownloadClientFactory(engine_.get()));
    factory_->set_restart_delay_for_testing(restart_delay_);
    factory_->set_stall_timeout_for_testing(stall_timeout_);
    engine_->set_http_connection_factory(factory_.get());
    if (tick_clock_)
      engine_->set_tick_clock_for_testing(tick_clock_);
    ASSERT_TRUE(engine_->Start());
  }
  void StopEngine() {
    if (!engine_)
      return;
    engine_->Stop();
    engine_.reset();
  }

  // Adds the task for |data_| with |urls| and starts it.
  void AddAndStart(const std::vector<std::string>& urls) {
    task_test::SeedText seed = task_test::SeedFor(data_, kTaskId, "file.bin");
    seed.urls = urls;
    const std::string text = seed.Text();
    ASSERT_TRUE(engine_->AddTaskEx(key_.c_str(), save_path_.c_str(), nullptr, 0,
                                   text.data(), static_cast<int>(text.size())));
    ASSERT_TRUE(callback_.WaitFor("add " + Short() + " 0"));
    ASSERT_TRUE(engine_->StartTask(key_.c_str()));
  }
  void Download(const std::vector<std::string>& urls, int connections = 1) {
    StartEngine(connections);
    AddAndStart(urls);
  }

  bool WaitForComplete(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return callback_.WaitFor("complete " + Short() + " 5", timeout);
  }
  bool WaitForError(int index,
                    int code,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return callback_.WaitFor("http error " + Short() + " " + std::to_string(index) + " " +
                                 std::to_string(code),
                             timeout);
  }
  std::string FinalFile() { return test::ReadFile(save_path_ + "file.bin"); }
  // The statistics the engine reports for the task when it is deleted:
  // "<http received> <http verified> <peer received> <peer verified>".
  std::string TotalsAtDelete() {
    EXPECT_TRUE(engine_->DeleteTask(key_.c_str()));
    EXPECT_TRUE(callback_.WaitFor("delete " + Short() + " 0"));
    const std::string prefix = "statistics " + std::to_string(kTaskId) + " ";
    for (const std::string& line : callback_.Lines()) {
      if (line.compare(0, prefix.size(), prefix) == 0)
        return line.substr(prefix.size());
    }
    return std::string();
  }
  std::string Short() const { return RecordingCallback::Short(key_); }
  std::string Whole() const {
    const std::string size = std::to_string(data_.size());
    return size + " " + size + " 0 0";
  }

  std::vector<std::string> RequestedPaths() {
    std::vector<std::string> paths;
    for (const test::HttpRequest& request : server_.requests())
      paths.push_back(request.path);
    return paths;
  }
  std::vector<std::string> RequestedRanges() {
    std::vector<std::string> ranges;
    for (const test::HttpRequest& request : server_.requests())
      ranges.push_back(request.Header("Range"));
    return ranges;
  }
  // Nothing more is asked for a while: errors wait for the delayed restart.
  void ExpectNoImmediateRetry() {
    const size_t before = server_.request_count();
    const int accepted = server_.accepted_connections();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(before, server_.request_count());
    EXPECT_EQ(accepted, server_.accepted_connections());
  }

  std::chrono::steady_clock::duration restart_delay_ =
      std::chrono::microseconds(CHttpPartialDownloadClient::kRestartDelayMicroseconds);
  // The clock the engine's throttle reads; none: the real one.
  CP2SPEngine::TickClock tick_clock_ = nullptr;
  std::chrono::steady_clock::duration stall_timeout_ =
      std::chrono::seconds(CHttpPartialDownloadClient::kStallTimeoutSeconds);
  test::ScopedTempFolder folder_;
  std::string save_path_;
  const std::string data_;
  const std::string key_;
  // After the data its handlers answer with, so that it stops first.
  test::HttpTestServer server_;
  EngineParams params_ = {};
  Callback callback_;
  std::unique_ptr<CHttpPartialDownloadClientFactory> factory_;
  std::unique_ptr<CP2SPEngine> engine_;
};

// Why the closed ranges "bytes=a-b" of |ranges| do not cover [0, |size|)
// exactly once; empty when they do.
std::string RangesTileTheFile(std::vector<std::string> ranges, uint64 size) {
  std::vector<std::pair<uint64, uint64>> spans;
  for (const std::string& range : ranges) {
    unsigned long long first = 0;
    unsigned long long last = 0;
    if (sscanf(range.c_str(), "bytes=%llu-%llu", &first, &last) != 2 || last < first)
      return "not a closed range: " + range;
    spans.emplace_back(first, last + 1);
  }
  std::sort(spans.begin(), spans.end());
  uint64 covered = 0;
  for (const auto& span : spans) {
    if (span.first != covered)
      return "gap or overlap at " + std::to_string(covered) + ": " +
             testing::PrintToString(ranges);
    covered = span.second;
  }
  return covered == size ? "" : "ends at " + std::to_string(covered);
}

// Pure helpers ----------------------------------------------------------------------

TEST(HttpClientReadSizeTest, LimitedReadsEndOnKibBoundariesWithinTheBlock) {
  EXPECT_EQ(120u, CHttpPartialDownloadClient::NextReadSize(5000, kBlock, true));
  EXPECT_EQ(1024u, CHttpPartialDownloadClient::NextReadSize(5120, kBlock, true));
  EXPECT_EQ(1024u, CHttpPartialDownloadClient::NextReadSize(0, kBlock, true));
  EXPECT_EQ(476u, CHttpPartialDownloadClient::NextReadSize(1024, 1500, true));
  EXPECT_EQ(0u, CHttpPartialDownloadClient::NextReadSize(1500, 1500, true));
}

TEST(HttpClientReadSizeTest, UnlimitedReadsTakeTheRestOfTheBlockAndTheRoomAfterIt) {
  EXPECT_EQ(static_cast<unsigned>(kBlock - 5000),
            CHttpPartialDownloadClient::NextReadSize(5000, kBlock, false));
  EXPECT_EQ(static_cast<unsigned>(kBlock - 5000 + 3 * kBlock),
            CHttpPartialDownloadClient::NextReadSize(5000, kBlock, false, 3 * kBlock));
  EXPECT_EQ(476u, CHttpPartialDownloadClient::NextReadSize(1024, 1500, false));
  EXPECT_EQ(0u, CHttpPartialDownloadClient::NextReadSize(kBlock, kBlock, false));
  EXPECT_EQ(0u, CHttpPartialDownloadClient::NextReadSize(kBlock, kBlock, false, kBlock));
  // A limit keeps every read within its block.
  EXPECT_EQ(120u,
            CHttpPartialDownloadClient::NextReadSize(5000, kBlock, true, 7 * kBlock));
}

// Downloads ---------------------------------------------------------------------------

TEST_F(HttpClientTest, DownloadsOver206AndSendsTheDesignedRequest) {
  server_.SetRoute("/file.bin", test::HttpResponse::Ok(data_));
  Download({server_.Url("/file.bin")});
  ASSERT_TRUE(WaitForComplete());
  EXPECT_EQ(data_, FinalFile());

  const std::vector<test::HttpRequest> requests = server_.requests();
  ASSERT_EQ(1u, requests.size());
  const test::HttpRequest& request = requests[0];
  EXPECT_EQ("GET", request.method);
  EXPECT_EQ("/file.bin", request.target);
  EXPECT_EQ("HTTP/1.1", request.version);
  EXPECT_EQ("127.0.0.1", request.Header("Host"));
  EXPECT_EQ("*/*", request.Header("Accept"));
  EXPECT_EQ("close", request.Header("Connection"));
  EXPECT_EQ(0u, request.Header("User-Agent").find("Mozilla/5.0 (Windows NT 6.1; WOW64)"));
  // One connection: its span is the whole file, asked for as a closed range.
  EXPECT_EQ("bytes=0-" + std::to_string(kFileSize - 1), request.Header("Range"));

  // The steps as the host sees them, up to the first body data.
  const std::vector<std::string> lines = callback_.Lines();
  std::vector<std::string> events;
  for (const std::string& line : lines) {
    if (line.compare(0, 13, "http event 0 ") == 0)
      events.push_back(line.substr(13));
  }
  ASSERT_GE(events.size(), 12u);
  EXPECT_EQ("0 127.0.0.1", events[0]);
  EXPECT_EQ("1 127.0.0.1", events[1]);
  EXPECT_EQ("5 (null)", events[2]);
  EXPECT_EQ("2 GET /file.bin HTTP/1.1\r\n", events[3]);
  EXPECT_EQ("2 Host: 127.0.0.1\r\n", events[4]);
  EXPECT_EQ("2 Range: bytes=0-" + std::to_string(kFileSize - 1) + "\r\n\r\n", events[8]);
  EXPECT_EQ("3 HTTP/1.1 206 Partial Content", events[9]);
  EXPECT_EQ(1, callback_.Count("http event 0 6 "));
  EXPECT_EQ(0, callback_.Count("http error"));
  EXPECT_EQ(Whole(), TotalsAtDelete());
}

TEST_F(HttpClientTest, ReadsOfSeveralBlocksHandEachBlockOverOnceInOrder) {
  // The whole answer is there at once: reads take several blocks each.
  server_.SetRoute("/file.bin", test::HttpResponse::Ok(data_));
  callback_.set_record_blocks(true);
  Download({server_.Url("/file.bin")});
  ASSERT_TRUE(WaitForComplete());
  EXPECT_EQ(data_, FinalFile());
  EXPECT_EQ(1u, server_.request_count()) << testing::PrintToString(RequestedRanges());

  std::vector<std::string> received;
  int blocks_taken = 0;
  const std::string prefix = "block " + Short() + " ";
  for (const std::string& line : callback_.Lines()) {
    if (line.compare(0, prefix.size(), prefix) == 0)
      received.push_back(line.substr(prefix.size()));
    blocks_taken += line.compare(0, 15, "http event 0 9 ") == 0;
  }
  std::vector<std::string> expected;
  for (size_t block = 0; block * kBlock < kFileSize; ++block)
    expected.push_back(std::to_string(block) + " 5");
  EXPECT_EQ(expected, received);
  EXPECT_EQ(0, blocks_taken);
  EXPECT_EQ(Whole(), TotalsAtDelete());
}

// Counts the engine's log lines of one connection taking over what another,
// much slower one, asked for (its request is ended and the bytes are asked
// again), passing every line on to the handler it replaced.
class TakeOverCount {
 public:
  TakeOverCount() : saved_(logging::GetLogLineHandler()) {
    g_saved = saved_;
    g_count = 0;
    logging::SetLogLineHandler(&Handle);
  }
  ~TakeOverCount() { logging::SetLogLineHandler(saved_); }
  int count() const { return g_count.load(); }

 private:
  static bool Handle(int severity,
                     const char* file,
                     int line,
                     size_t message_start,
                     const std::string& text) {
    if (text.find(" takes over from block ", message_start) != std::string::npos)
      ++g_count;
    return g_saved && g_saved(severity, file, line, message_start, text);
  }

  static std::atomic<int> g_count;
  static logging::LogLineHandlerFunction g_saved;
  const logging::LogLineHandlerFunction saved_;
};

std::atomic<int> TakeOverCount::g_count{0};
logging::LogLineHandlerFunction TakeOverCount::g_saved = nullptr;

TEST_F(HttpClientTest, TwoConnectionsAskFromTheirOwnBlocks) {
  // Slow answers: neither connection can take the whole file before the other
  // has asked for its first range.
  test::HttpResponse response = test::HttpResponse::Ok(data_);
  response.chunk_size = kBlock;
  response.delay_between_chunks = std::chrono::milliseconds(20);
  // Eleven blocks split between the two: the first connection's span is 0
  // to 5, the second's 6 to 10. Each asks for its own span and nothing else
  // (on a busy machine one may finish first and take over what the other has
  // not asked for yet), so no byte is asked for twice. Only where the
  // machine's pace made one connection read as much slower than the other
  // (a server thread held back for a second or more) does the other take
  // over what it asked for and did not receive: a byte asked twice by
  // design. Such a run shows nothing of the split and is run again.
  const int kTries = 5;
  for (int run = 0; run < kTries; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    test::HttpTestServer server;
    server.SetRoute("/file.bin", response);
    TakeOverCount takeovers;
    Download({server.Url("/file.bin")}, 2);
    if (!WaitForComplete(std::chrono::minutes(5))) {
      // The engine's threads log no more once the count lets go.
      StopEngine();
      FAIL() << "the download did not complete";
    }
    EXPECT_EQ(data_, FinalFile());
    EXPECT_EQ(0, callback_.Count("http error"));
    EXPECT_EQ(Whole(), TotalsAtDelete());
    StopEngine();
    callback_.Take();
    test::RemoveTree(save_path_);
    std::vector<std::string> ranges;
    for (const test::HttpRequest& request : server.requests())
      ranges.push_back(request.Header("Range"));
    if (takeovers.count() > 0)
      continue;
    ASSERT_GE(ranges.size(), 2u);
    EXPECT_THAT(ranges, testing::Contains("bytes=0-" + std::to_string(6 * kBlock - 1)));
    EXPECT_EQ("", RangesTileTheFile(ranges, kFileSize));
    return;
  }
  ADD_FAILURE() << "each of " << kTries << " runs had a connection taken over";
}

// The second connection's server sends 80 KB over more than a second and
// falls silent: once the first connection has its own span, it takes over
// the second's blocks from block 8. Its new request is then answered only
// after six seconds, as is every request for those blocks. The connection
// taken over keeps the speed that made it much slower (none): it does not
// take the blocks back as soon as the new request has read nothing for a
// second, nor the first back again in turn, which made the two end each
// other's requests every second for as long as the server kept silent.
// At most one take-back (a connection taken over while it still read a
// little) ends the exchange; the download completes.
TEST_F(HttpClientTest, ConnectionsDoNotTakeBlocksBackAndForth) {
  struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
  };
  auto hold = std::make_shared<Hold>();
  auto answers = std::make_shared<std::atomic<int>>(0);
  const std::string data = data_;
  test::HttpTestServer server;
  // Lets the silent answer go at the end, before the server stops.
  struct Release {
    std::shared_ptr<Hold> hold;
    ~Release() {
      std::lock_guard<std::mutex> lock(hold->mutex);
      hold->released = true;
      hold->changed.notify_all();
    }
  } release{hold};
  server.SetHandler("/file.bin", [hold, answers, data](const test::HttpRequest& request) {
    test::HttpResponse response = test::HttpResponse::PartOf(data, request);
    if ((*answers)++ >= 2) {
      // What is taken over.
      response.delay_before_headers = std::chrono::seconds(6);
    } else if (request.Header("Range").compare(0, 8, "bytes=0-") == 0) {
      response.chunk_size = kBlock;
      response.delay_between_chunks = std::chrono::milliseconds(300);
    } else {
      response.chunk_size = 16384;
      response.delay_between_chunks = std::chrono::milliseconds(300);
      response.before_piece = [hold](uint64_t written) {
        if (written < 5 * 16384)
          return;
        std::unique_lock<std::mutex> lock(hold->mutex);
        // The bound only ends a broken run.
        hold->changed.wait_for(lock, std::chrono::minutes(2),
                               [&] { return hold->released; });
      };
    }
    return response;
  });
  TakeOverCount takeovers;
  Download({server.Url("/file.bin")}, 2);
  if (!WaitForComplete(std::chrono::minutes(2))) {
    // The engine's threads log no more once the count lets go.
    StopEngine();
    FAIL() << "the download did not complete";
  }
  EXPECT_EQ(data_, FinalFile());
  EXPECT_EQ(0, callback_.Count("http error"));
  EXPECT_LE(1, takeovers.count());
  EXPECT_GE(2, takeovers.count());
  // Each take-over asked once.
  EXPECT_EQ(static_cast<size_t>(2 + takeovers.count()), server.request_count());
  StopEngine();
}

TEST_F(HttpClientTest, TakesA200AnswerForARangeFromTheStart) {
  test::HttpResponse response = test::HttpResponse::Ok(data_);
  response.honor_range = false;
  server_.SetRoute("/file.bin", response);
  Download({server_.Url("/file.bin")});
  ASSERT_TRUE(WaitForComplete());
  EXPECT_EQ(data_, FinalFile());
  EXPECT_EQ(0, callback_.Count("http error"));
  EXPECT_EQ(Whole(), TotalsAtDelete());
}

TEST_F(HttpClientTest, ConnectionsAreCloseOnExec) {
  std::vector<int> open_connections;
  bool all_close_on_exec = true;
  // The server answers while the connection is open.
  server_.SetHandler("/file.bin", [&](const test::HttpRequest&) {
    open_connections = test::OwnSocketsConnectedTo(server_.port());
    for (int fd : open_connections)
      all_close_on_exec = all_close_on_exec && test::IsCloseOnExec(fd);
    return test::HttpResponse::Ok(data_);
  });
  Download({server_.Url("/file.bin")});
  ASSERT_TRUE(WaitForComplete());
  EXPECT_EQ(1u, open_connections.size());
  EXPECT_TRUE(all_close_on_exec);
}

TEST_F(HttpClientTest, RefusesA200AnswerForARangeFromTheMiddle) {
  // The answer from byte 0 waits for the second connection's request and
  // then comes in slow pieces, so the first connection is still streaming
  // when the second one's answer arrives, however late the second connects.
  server_.SetHandler("/file.bin", [&](const test::HttpRequest& request) {
    test::HttpResponse response = test::HttpResponse::Ok(data_);
    response.honor_range = false;
    if (request.Header("Range").empty() ||
        request.Header("Range").compare(0, 8, "bytes=0-") == 0) {
      EXPECT_TRUE(server_.WaitForRequests(2, std::chrono::seconds(30)));
      response.chunk_size = kBlock;
      response.delay_between_chunks = std::chrono::milliseconds(20);
    }
    return response;
  });
  Download({server_.Url("/file.bin")}, 2);
  // The second connection asks from block 6 and gets the file from byte 0:
  // range download not supported, nothing of it stored.
  ASSERT_TRUE(WaitForError(1, 13));
  // The first connection's answer is the whole file: it streams on through
  // the blocks of the second.
  ASSERT_TRUE(WaitForComplete());
  EXPECT_EQ(data_, FinalFile());
}

TEST_F(HttpClientTest, ReadsInQuantaUnderADownloadLimit) {
  StartEngine(1);
  std::promise<void> limited;
  engine_->io_service().post([&] {
    engine_->MaxDownloadSpeed(static_cast<int>(kFileSize + 100000));
    limited.set_value();
  });
  limited.get_future().wait();
  test::HttpResponse response = test::HttpResponse::Ok(data_);
  server_.SetRoute("/file.bin", response);
  AddAndStart({server_.Url("/file.bin")});
  ASSERT_TRUE(WaitForComplete());
  EXPECT_EQ(data_, FinalFile());
  EXPECT_EQ(Whole(), TotalsAtDelete());
}

TEST_F(HttpClientTest, ResumesAtOnceFromTheRightOffsetAfterTheStreamBreaksOff) {
  // Block 7 with 7232 bytes received when the first answer ends. The rest
  // from that block's start is less than the least a connection asks for at
  // once, so the resume asks for all of it in one range, whatever speed the
  // first answer showed.
  const int drop_at = 7 * kBlock + 7232;
  static_assert(kFileSize - 7 * kBlock <= HttpSpans::kMinRequestBytes,
                "the rest fits in one request");
  std::atomic<int> answers(0);
  server_.SetHandler("/file.bin", [&](const test::HttpRequest&) {
    test::HttpResponse response = test::HttpResponse::Ok(data_);
    if (answers++ == 0)
      response.drop_after_body_bytes = drop_at;
    return response;
  });
  Download({server_.Url("/file.bin")});
  ASSERT_TRUE(WaitForComplete());
  EXPECT_EQ(data_, FinalFile());
  const std::string last = std::to_string(kFileSize - 1);
  EXPECT_EQ(std::vector<std::string>(
                {"bytes=0-" + last, "bytes=" + std::to_string(drop_at) + "-" + last}),
            RequestedRanges());
  EXPECT_EQ(0, callback_.Count("http error"));
  EXPECT_EQ(Whole(), TotalsAtDelete());
}

TEST_F(HttpClientTest, RestartsAfterAResetAndResumesWhereItWas) {
  std::atomic<int> answers(0);
  server_.SetHandler("/file.bin", [&](const test::HttpRequest&) {
    test::HttpResponse response = test::HttpResponse::Ok(data_);
    if (answers++ == 0) {
      response.drop_after_body_bytes = 3 * kBlock;
      response.reset_on_drop = true;
    }
    return response;
  });
  Download({server_.Url("/file.bin")});
  ASSERT_TRUE(WaitForError(0, 15));
  ExpectNoImmediateRetry();
  ASSERT_TRUE(WaitForComplete());
  EXPECT_EQ(data_, FinalFile());
  const std::vector<std::string> ranges = RequestedRanges();
  ASSERT_EQ(2u, ranges.size());
  // Whatever arrived before the reset is kept.
  const long long offset = std::stoll(ranges[1].substr(6));
  EXPECT_LE(offset, 3 * kBlock);
}

// The first answer falls silent (before its status line, or after 64 KiB of
// its body) without the connection being closed: the connection is given up
// after the stall time, reports the error of where it was, its blocks go
// back, and after the restart the rest of the file is fetched.
//
// The stall time is short for the test, yet longer than any silence of an
// answer that keeps sending: longer than a whole download from such a
// server takes on this machine now, timed first (at least 300 ms).
TEST_F(HttpClientTest, AConnectionThatReceivesNothingForTooLongIsClosedAndRestarts) {
  std::chrono::steady_clock::duration reference{};
  {
    SCOPED_TRACE("reference download");
    test::HttpTestServer steady;
    steady.SetRoute("/file.bin", test::HttpResponse::Ok(data_));
    const auto start = std::chrono::steady_clock::now();
    Download({steady.Url("/file.bin")});
    // The bound only ends a broken run.
    ASSERT_TRUE(WaitForComplete(std::chrono::minutes(5)));
    reference = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(0, callback_.Count("http error"));
    StopEngine();
    callback_.Take();
    test::RemoveTree(save_path_);
  }
  RecordProperty(
      "reference_download_ms",
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(reference).count()));
  const std::chrono::milliseconds stall =
      std::max(std::chrono::milliseconds(300),
               3 * std::chrono::duration_cast<std::chrono::milliseconds>(reference));
  // Only ends a broken run.
  const std::chrono::milliseconds patience = std::chrono::minutes(5) + 2 * stall;
  struct Case {
    const char* name;
    bool before_status;
    int code;
    const char* second_range;
  };
  const Case cases[] = {
      {"BeforeTheStatusLine", true, P2SPE_HTTPDOWNLOAD_RESPONSE_FAILED, "bytes=0-"},
      {"InTheBody", false, P2SPE_HTTPDOWNLOAD_READ_FAILED, "bytes=65536-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stall_timeout_ = stall;
    restart_delay_ = std::chrono::milliseconds(50);
    test::HttpTestServer server;
    std::atomic<int> answers(0);
    server.SetHandler("/file.bin", [&](const test::HttpRequest&) {
      test::HttpResponse response = test::HttpResponse::Ok(data_);
      if (answers++ == 0) {
        response.never_answer = c.before_status;
        response.chunk_size = 65536;
        response.delay_between_chunks = std::chrono::hours(1);
      }
      return response;
    });
    Download({server.Url("/file.bin")});
    ASSERT_TRUE(WaitForError(0, c.code, patience));
    ASSERT_TRUE(WaitForComplete(patience));
    EXPECT_EQ(data_, FinalFile());
    EXPECT_EQ(1, callback_.Count("http error"));
    std::vector<std::string> ranges;
    for (const test::HttpRequest& request : server.requests())
      ranges.push_back(request.Header("Range"));
    ASSERT_EQ(2u, ranges.size());
    EXPECT_EQ(0u, ranges[1].find(c.second_range)) << ranges[1];
    StopEngine();
    callback_.Take();
    test::RemoveTree(save_path_);
  }
}

// The step of ClockOfThreeSecondSteps.
constexpr std::chrono::seconds kClockStep(3);

// The engine's clock as its throttle reads it when it moves only every
// three seconds: the ticks between give no budget, so that a connection
// that used its grant waits about three seconds for the next one.
base::TimeTicks ClockOfThreeSecondSteps() {
  const int64 kStepUs = kClockStep.count() * base::Time::kMicrosecondsPerSecond;
  const int64 now = base::TimeTicks::Now().ToInternalValue();
  return base::TimeTicks::FromInternalValue(now - now % kStepUs);
}

// Waiting for download budget is not receiving nothing: a connection that
// waits longer than the stall time between grants (about three seconds) goes
// on. The stall time leaves a busy machine a second and a half for each of
// the server's answers and writes. A grant lasts until the next refill
// (a tenth of a second): a slow machine fetches fewer blocks a step, so the
// download is waited for as long as every few steps bring bytes.
TEST_F(HttpClientTest, WaitingForDownloadBudgetIsNotAStall) {
  stall_timeout_ = std::chrono::milliseconds(1500);
  tick_clock_ = &ClockOfThreeSecondSteps;
  StartEngine(1);
  std::promise<void> limited;
  engine_->io_service().post([&] {
    // Two grants of two seconds' budget each (the most one refill gives),
    // each used up at once.
    engine_->MaxDownloadSpeed(static_cast<int>(kFileSize / 4 + kBlock / 2));
    limited.set_value();
  });
  limited.get_future().wait();
  server_.SetRoute("/file.bin", test::HttpResponse::Ok(data_));
  AddAndStart({server_.Url("/file.bin")});
  uint64_t sent = 0;
  auto moved = std::chrono::steady_clock::now();
  while (
      !callback_.WaitFor("complete " + Short() + " 5", std::chrono::milliseconds(200))) {
    if (server_.body_bytes_written() != sent) {
      sent = server_.body_bytes_written();
      moved = std::chrono::steady_clock::now();
    }
    ASSERT_LT(std::chrono::steady_clock::now() - moved, 3 * kClockStep)
        << "three steps of the clock brought no byte, after " << sent
        << testing::PrintToString(RequestedRanges());
  }
  EXPECT_EQ(data_, FinalFile());
  EXPECT_EQ(0, callback_.Count("http error"));
  // Each range (the limit sizes them) follows the last: nothing was asked
  // again after a connection given up.
  uint64 next = 0;
  for (const std::string& range : RequestedRanges()) {
    EXPECT_EQ(0u, range.find("bytes=" + std::to_string(next) + "-"))
        << testing::PrintToString(RequestedRanges());
    next = std::stoull(range.substr(range.find('-') + 1)) + 1;
  }
  EXPECT_EQ(kFileSize, next);
}

// A file for several seconds at the limits below.
class HttpClientLowLimitTest : public HttpClientTest {
 protected:
  HttpClientLowLimitTest() : HttpClientTest(1 << 20) {}
};

// Under a download limit so low that 0.3 s of it is less than a block (from
// just above the settings' lowest, 10 KiB/s, to about 100 KiB/s), the
// server's sockets still hold a whole block however slowly the engine
// reads: a connection asks for a part of a block, and for the rest once
// that part is in, so that what the server sends over any 6 s after the
// first stays within 1.10 times the limit's worth. Each range follows the
// last (the block's parts are put together, nothing is asked twice), and
// the download moves at about the limit. The windows checked start over a
// block's time at the limit, the period at which whole blocks would be
// sent.
TEST_F(HttpClientLowLimitTest, TheServerSendsNoMoreThanTheLimitBelowABlockAhead) {
  const int kLimits[] = {11 * 1024, 17 * 1024, 32 * 1024, 53 * 1024};
  const std::chrono::seconds kFirstWindow(6);
  for (const int limit : kLimits) {
    SCOPED_TRACE(std::to_string(limit) + " bytes a second");
    const auto observed =
        2 * kFirstWindow + std::chrono::milliseconds(500 + 1000 * kBlock / limit);
    test::HttpTestServer server;
    server.SetHandler("/file.bin", [this](const test::HttpRequest& request) {
      return test::HttpResponse::PartOf(data_, request);
    });
    StartEngine(1);
    std::promise<void> limited;
    engine_->io_service().post([&] {
      engine_->MaxDownloadSpeed(limit);
      limited.set_value();
    });
    limited.get_future().wait();
    AddAndStart({server.Url("/file.bin")});
    std::vector<test::HttpTestServer::BodyWrite> writes;
    ASSERT_TRUE(test::WaitFor(
        [&] {
          writes = server.body_writes("/file.bin");
          return !writes.empty() &&
                 std::chrono::steady_clock::now() - writes.front().at >= observed;
        },
        std::chrono::minutes(2)));
    const auto first = writes.front().at;
    const test::SentAgainstLimit sent = test::CheckSentAgainstLimit(
        writes, first + kFirstWindow, limit, 0, test::FirstMoments::kNotChecked);
    EXPECT_EQ("", sent.over) << sent.timeline;
    const double seconds =
        std::chrono::duration<double>(writes.back().at - first).count();
    uint64 total = 0;
    for (const test::HttpTestServer::BodyWrite& write : writes)
      total += write.bytes;
    EXPECT_GE(static_cast<double>(total), 0.5 * limit * seconds) << sent.timeline;
    uint64 next = 0;
    for (const test::HttpRequest& request : server.requests()) {
      const std::string range = request.Header("Range");
      ASSERT_EQ(0u, range.find("bytes=" + std::to_string(next) + "-")) << range;
      next = std::stoull(range.substr(range.find('-') + 1)) + 1;
    }
    EXPECT_EQ(0, callback_.Count("http error"));
    StopEngine();
    callback_.Take();
    test::RemoveTree(save_path_);
  }
}

TEST_F(HttpClientTest, SlowBodiesArriveWhole) {
  test::HttpResponse response = test::HttpResponse::Ok(data_);
  response.chunk_size = 16384;
  response.delay_between_chunks = std::chrono::milliseconds(10);
  server_.SetRoute("/file.bin", response);
  Download({server_.Url("/file.bin")});
  ASSERT_TRUE(WaitForComplete());
  EXPECT_EQ(data_, FinalFile());
  EXPECT_EQ(Whole(), TotalsAtDelete());
}

TEST_F(HttpClientTest, SendsThePathEscaped) {
  server_.SetRoute("/dir/a%20b.bin", test::HttpResponse::Ok(data_));
  Download({server_.Url("/dir/a b.bin")});
  ASSERT_TRUE(WaitForComplete());
  ASSERT_EQ(1u, server_.requests().size());
  EXPECT_EQ("/dir/a%20b.bin", server_.requests()[0].target);
}

TEST_F(HttpClientTest, APieceThatFailsItsCheckAfterTheLastBlockIsFetchedAgain) {
  // The first answer corrupts the last piece. The one connection streams to
  // the end and has nothing left to claim while that piece is checked; the
  // failed check hands the piece's blocks back and wakes it.
  std::atomic<int> answers(0);
  server_.SetHandler("/file.bin", [&](const test::HttpRequest&) {
    std::string body = data_;
    if (answers++ == 0)
      body[body.size() - 100] ^= 0x55;
    return test::HttpResponse::Ok(body);
  });
  Download({server_.Url("/file.bin")});
  ASSERT_TRUE(WaitForComplete());
  EXPECT_EQ(data_, FinalFile());
  // Only the failed piece is asked for again.
  const std::vector<std::string> ranges = RequestedRanges();
  ASSERT_GE(ranges.size(), 2u);
  EXPECT_EQ("bytes=0-" + std::to_string(kFileSize - 1), ranges[0]);
  for (size_t i = 1; i < ranges.size(); ++i)
    EXPECT_GE(std::stoll(ranges[i].substr(6)), 8 * kBlock) << ranges[i];
  EXPECT_EQ(0, callback_.Count("http error"));
}

// Redirects ---------------------------------------------------------------------------

TEST_F(HttpClientTest, FollowsRedirectsUpToTheLimit) {
  // r0 -> r1 -> r2 -> r3 -> r4 -> file.bin: five redirects.
  for (int i = 0; i < 5; ++i) {
    const std::string next =
        i < 4 ? "/r" + std::to_string(i + 1) : std::string("/file.bin");
    server_.SetRoute("/r" + std::to_string(i), test::HttpResponse::Redirect(next));
  }
  server_.SetRoute("/file.bin", test::HttpResponse::Ok(data_));
  Download({server_.Url("/r0")});
  ASSERT_TRUE(WaitForComplete());
  EXPECT_EQ(data_, FinalFile());
  EXPECT_EQ(std::vector<std::string>({"/r0", "/r1", "/r2", "/r3", "/r4", "/file.bin"}),
            RequestedPaths());
}

TEST_F(HttpClientTest, ResolvesTheHostOfARedirect) {
  server_.SetRoute(
      "/a", test::HttpResponse::Redirect(
                "http://localhost:" + std::to_string(server_.port()) + "/file.bin"));
  server_.SetRoute("/file.bin", test::HttpResponse::Ok(data_));
  Download({server_.Url("/a")});
  ASSERT_TRUE(WaitForComplete());
  EXPECT_EQ(data_, FinalFile());
  EXPECT_EQ(1, callback_.Count("http event 0 0 localhost"));
  ASSERT_EQ(2u, server_.requests().size());
  EXPECT_EQ("localhost", server_.requests()[1].Header("Host"));
}

TEST_F(HttpClientTest, GoesBackToTheUrlBeforeAFailedRedirect) {
  std::atomic<int> answers(0);
  server_.SetHandler("/a", [&](const test::HttpRequest&) {
    return test::HttpResponse::Redirect(answers++ == 0 ? "/b" : "/c");
  });
  server_.SetRoute("/b", test::HttpResponse::Status(404));
  server_.SetRoute("/c", test::HttpResponse::Ok(data_));
  Download({server_.Url("/a")});
  ASSERT_TRUE(WaitForComplete());
  EXPECT_EQ(data_, FinalFile());
  EXPECT_EQ(std::vector<std::string>({"/a", "/b", "/a", "/c"}), RequestedPaths());
  EXPECT_EQ(0, callback_.Count("http error"));
}

// Errors ------------------------------------------------------------------------------

struct ErrorCase {
  const char* name;
  // Sets the server up; returns the URL to download from.
  std::function<std::string(test::HttpTestServer&, const std::string& data)> setup;
  int code;
  // The requests the server sees before the error.
  size_t requests;
};

class HttpClientErrorTest : public HttpClientTest,
                            public testing::WithParamInterface<ErrorCase> {};

TEST_P(HttpClientErrorTest, ReportsTheErrorAndWaitsForTheRestart) {
  const std::string url = GetParam().setup(server_, data_);
  Download({url});
  ASSERT_TRUE(WaitForError(0, GetParam().code));
  ExpectNoImmediateRetry();
  EXPECT_EQ(GetParam().requests, server_.request_count());
  EXPECT_EQ(1, callback_.Count("http error"));
}

std::string Route(test::HttpTestServer& server,
                  const std::string& path,
                  const test::HttpResponse& response) {
  server.SetRoute(path, response);
  return server.Url(path);
}

const ErrorCase kErrorCases[] = {
    {"BadUrl",
     [](test::HttpTestServer&, const std::string&) {
       return std::string("https://127.0.0.1/file.bin");
     },
     P2SPE_HTTPDOWNLOAD_URL_FAILED, 0},
    {"ConnectionRefused",
     [](test::HttpTestServer&, const std::string&) {
       return "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/file.bin";
     },
     P2SPE_HTTPDOWNLOAD_CONNECT_FAILED, 0},
    {"NotFound",
     [](test::HttpTestServer& server, const std::string&) {
       return server.Url("/missing");
     },
     P2SPE_HTTPDOWNLOAD_RANGE_UNSUPPORTED, 1},
    {"RangeNotSatisfiable",
     [](test::HttpTestServer& server, const std::string&) {
       return Route(server, "/f", test::HttpResponse::Status(416));
     },
     P2SPE_HTTPDOWNLOAD_RANGE_UNSUPPORTED, 1},
    {"EndlessHeaders",
     [](test::HttpTestServer& server, const std::string& data) {
       test::HttpResponse response = test::HttpResponse::Ok(data);
       response.endless_headers = true;
       return Route(server, "/f", response);
     },
     P2SPE_HTTPDOWNLOAD_HEADER_FAILED, 1},
    {"RedirectWithoutLocation",
     [](test::HttpTestServer& server, const std::string&) {
       return Route(server, "/f", test::HttpResponse::Status(302));
     },
     P2SPE_HTTPDOWNLOAD_HEADER_FAILED, 1},
    {"RedirectLoop",
     [](test::HttpTestServer& server, const std::string&) {
       server.SetRoute("/b", test::HttpResponse::Redirect(server.Url("/a")));
       return Route(server, "/a", test::HttpResponse::Redirect("/b"));
     },
     P2SPE_HTTPDOWNLOAD_HEADER_FAILED, 2},
    {"TooManyRedirects",
     [](test::HttpTestServer& server, const std::string& data) {
       for (int i = 0; i < 6; ++i) {
         server.SetRoute("/r" + std::to_string(i),
                         test::HttpResponse::Redirect("/r" + std::to_string(i + 1)));
       }
       server.SetRoute("/r6", test::HttpResponse::Ok(data));
       return server.Url("/r0");
     },
     P2SPE_HTTPDOWNLOAD_HEADER_FAILED, 6},
    {"RedirectToAnotherScheme",
     [](test::HttpTestServer& server, const std::string&) {
       return Route(server, "/f", test::HttpResponse::Redirect("https://127.0.0.1/f"));
     },
     P2SPE_HTTPDOWNLOAD_HEADER_FAILED, 1},
    {"ShortServerCopy",
     [](test::HttpTestServer& server, const std::string& data) {
       return Route(server, "/f",
                    test::HttpResponse::Ok(data.substr(0, data.size() - 9000)));
     },
     P2SPE_HTTPDOWNLOAD_READ_FAILED, 1},
    {"AnswerWithoutBody",
     [](test::HttpTestServer& server, const std::string& data) {
       test::HttpResponse response = test::HttpResponse::Ok(data);
       response.drop_after_body_bytes = 0;
       return Route(server, "/f", response);
     },
     P2SPE_HTTPDOWNLOAD_READ_FAILED, 1},
};

INSTANTIATE_TEST_SUITE_P(Answers,
                         HttpClientErrorTest,
                         testing::ValuesIn(kErrorCases),
                         [](const testing::TestParamInfo<ErrorCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(HttpClientTest, AShortServerCopyKeepsWhatItHad) {
  server_.SetRoute("/f", test::HttpResponse::Ok(data_.substr(0, 3 * kBlock + 100)));
  Download({server_.Url("/f")});
  ASSERT_TRUE(WaitForError(0, P2SPE_HTTPDOWNLOAD_READ_FAILED));
  // The three whole blocks were handed to the task.
  int states = 0;
  std::promise<void> read;
  engine_->io_service().post([&] {
    IP2SPTask* task = static_cast<IP2SPEngine*>(engine_.get())->GetTask(key_.c_str());
    std::vector<char> bitmap(static_cast<size_t>(task->GetBlockCount()));
    task->GetBlockBitmap(bitmap.data(), static_cast<unsigned>(bitmap.size()));
    for (char received : bitmap)
      states += received;
    read.set_value();
  });
  read.get_future().wait();
  EXPECT_EQ(3, states);
}

// Letting go ---------------------------------------------------------------------------

// Deletes the task (and so releases its connection) from inside the event
// |event| of the connection: the operation that follows the event is then
// pending when the connection goes.
class ReleaseTest : public HttpClientTest, public testing::WithParamInterface<int> {};

TEST_P(ReleaseTest, ReleaseWhileAnOperationIsPending) {
  server_.SetSilent(GetParam() == HttpClientTest::kSilent);
  server_.SetRoute("/file.bin", test::HttpResponse::Ok(data_));
  const int event = GetParam();
  std::atomic<bool> deleted(false);
  if (GetParam() != HttpClientTest::kSilent) {
    callback_.set_event_hook([&](IP2SPEngine*, int reported, const char*) {
      if (reported == event && !deleted.exchange(true)) {
        EXPECT_TRUE(engine_->DeleteTask(key_.c_str()));
      }
    });
  }
  Download({server_.Url("/file.bin")});
  if (GetParam() == HttpClientTest::kSilent) {
    // The request is out; the status line read waits.
    ASSERT_TRUE(callback_.WaitFor("http event 0 2 Range: bytes=0-" +
                                  std::to_string(kFileSize - 1) + "\r\n\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(engine_->DeleteTask(key_.c_str()));
  }
  ASSERT_TRUE(callback_.WaitFor("delete " + Short() + " 0"));
  // The completions of the released connection arrive and find nothing to do.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int connections = -1;
  std::promise<void> counted;
  engine_->io_service().post([&] {
    connections =
        static_cast<IP2SPEngine*>(engine_.get())->GetHttpClientCount(key_.c_str());
    counted.set_value();
  });
  counted.get_future().wait();
  EXPECT_EQ(0, connections);
  EXPECT_EQ(0, callback_.Count("http error"));
  EXPECT_EQ(0, callback_.Count("http event 0 3 "));
  callback_.set_event_hook(nullptr);
  StopEngine();
}

INSTANTIATE_TEST_SUITE_P(Operations,
                         ReleaseTest,
                         testing::Values(CHttpPartialDownloadClient::EVENT_RESOLVING,
                                         CHttpPartialDownloadClient::EVENT_CONNECTING,
                                         HttpClientTest::kSilent),
                         [](const testing::TestParamInfo<int>& info) {
                           switch (info.param) {
                             case CHttpPartialDownloadClient::EVENT_RESOLVING:
                               return std::string("Resolve");
                             case CHttpPartialDownloadClient::EVENT_CONNECTING:
                               return std::string("Connect");
                             default:
                               return std::string("Read");
                           }
                         });

TEST_F(HttpClientTest, AStoppedConnectionResumesWhenTheTaskStartsAgain) {
  // The first connection's request stays unanswered. Told apart by its
  // connection, not by the order of answers: the server may answer a later
  // connection's request before it has answered the first.
  server_.SetHandler("/file.bin", [&](const test::HttpRequest& request) {
    test::HttpResponse response = test::HttpResponse::Ok(data_);
    response.never_answer = request.connection == 1;
    return response;
  });
  Download({server_.Url("/file.bin")});
  ASSERT_TRUE(server_.WaitForRequests(1, std::chrono::seconds(10)));
  ASSERT_TRUE(engine_->StopTask(key_.c_str()));
  ASSERT_TRUE(callback_.WaitFor("stop " + Short() + " 0"));
  ASSERT_TRUE(engine_->StartTask(key_.c_str()));
  ASSERT_TRUE(WaitForComplete()) << testing::PrintToString(callback_.Lines());
  EXPECT_EQ(data_, FinalFile());
  EXPECT_EQ(0, callback_.Count("http error"));
}

TEST_F(HttpClientTest, AStoppedConnectionIgnoresARestartAlreadyDue) {
  // Restarts come at once, so that the restart after the first error is
  // already due (its handler queued) when the stop is handled.
  restart_delay_ = std::chrono::microseconds(0);
  std::atomic<bool> stopping(false);
  callback_.set_error_hook([&](int) {
    if (!stopping.exchange(true)) {
      EXPECT_TRUE(engine_->StopTask(key_.c_str()));
    }
  });
  Download({"http://127.0.0.1:" + std::to_string(ClosedPort()) + "/file.bin"});
  ASSERT_TRUE(callback_.WaitFor("stop " + Short() + " 0"));
  // Whatever was queued behind the stop has run.
  for (int i = 0; i < 3; ++i) {
    std::promise<void> ran;
    engine_->io_service().post([&] { ran.set_value(); });
    ran.get_future().wait();
  }
  EXPECT_EQ(1, callback_.Count("http error"));
  EXPECT_EQ(1, callback_.Count("http event 0 0 127.0.0.1"));
  callback_.set_error_hook(nullptr);
  StopEngine();
}

}  // namespace
