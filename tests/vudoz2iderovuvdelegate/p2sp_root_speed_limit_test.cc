// The delegate root through the real engine library under a download limit:
// a limit set before the start holds from the first second and on the wire
// from the first byte, one lowered during a download holds from the change,
// and two rows both move under a low limit.

#include "tests/vudoz2iderovuvdelegate/end_to_end_test_fixture.h"

namespace p2sp {
namespace {

// A download limit set before the start holds from a download's first
// second, also for a download asked for once another one has ended (the
// engine's budget of that second was not used up): what the engine read of
// game 3's package by any moment is at most the limit's worth for the time
// since the game was asked for, and a little (a connection's first read
// takes what came with the answer's head). What came over the wire leads
// that by what waits in the sockets.
TEST_F(EndToEndTest, ALimitSetBeforeTheStartHoldsFromTheFirstSecond) {
  constexpr double kLimit = 409600;
  test::Catalogue c = test::DownloadCatalogue("", 12 << 20, 200 << 10);
  if (!ServeOverNginx(ZARNITH3_LIBRARY, &c))
    GTEST_SKIP() << "no nginx on this machine";
  set_config_value(k_config_max_download_speed, "409600");
  ASSERT_TRUE(StartRoot());
  // A small game first, within the engine's first grants.
  const did first = Add(4);
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(first)));

  test::ReceivedFromPort sockets(static_cast<uint16_t>(nginx_->port()));
  const test::ReceivedFromPort::Bytes before = sockets.Sample();
  const auto asked = std::chrono::steady_clock::now();
  const did id = Add(3);
  ASSERT_NE(k_no_did, id);
  const test::ReadAgainstLimit watch = test::WatchReadAgainstLimit(
      &sockets, before, asked, kLimit, 64 << 10, std::chrono::seconds(8));
  EXPECT_EQ("", watch.over) << watch.timeline;
  // The download goes on.
  uintx64 done = 0;
  EXPECT_TRUE(test::WaitFor(
      [&] { return root_->get_download_done_size(id, &done) && done >= 2 * kLimit; },
      std::chrono::seconds(30)))
      << done << " bytes done\n"
      << watch.timeline;
}

// A download limit set before the start holds on the wire from a
// download's first byte: the server sends each range it is asked for at
// once, so what it handed to its sockets of game 3's package is at most
// half a second of the limit's worth in the first 100 ms and 1.10 times the
// limit's worth over any 6 s, also for a download asked for once another
// one has ended.
TEST_F(EndToEndTest, ALimitSetBeforeTheStartHoldsOnTheWireFromTheFirstByte) {
  constexpr double kLimit = 409600;
  test::Catalogue c = test::DownloadCatalogue("", 12 << 20, 200 << 10);
  ASSERT_TRUE(ServeOverTestServer(ZARNITH3_LIBRARY, &c));
  set_config_value(k_config_max_download_speed, "409600");
  ASSERT_TRUE(StartRoot());
  const did first = Add(4);
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(first)));

  // The package's file, not the documents asked for before it.
  const std::string package = SourcePath(3, 0).substr(folder_.Child("www").size());
  const auto since = std::chrono::steady_clock::now();
  const did id = Add(3);
  ASSERT_NE(k_no_did, id);
  test::SentAgainstLimit sent;
  EXPECT_TRUE(test::WaitFor(
      [&] {
        sent = test::CheckSentAgainstLimit(http_server_->body_writes(package), since,
                                           kLimit);
        return sent.seconds >= 7;
      },
      std::chrono::seconds(60)))
      << sent.timeline;
  EXPECT_EQ("", sent.over) << sent.timeline;
  RecordProperty("sent_per_second",
                 static_cast<int>(static_cast<double>(sent.sent) / sent.seconds));
  // The download goes on at about the limit.
  EXPECT_GE(static_cast<double>(sent.sent), 0.5 * kLimit * sent.seconds) << sent.timeline;
}

// The root's engine binding as the program has it, which also records, on
// the engine's thread, the sizes of the ranges the engine asks for the task
// with |key| in the order it asks them, and how many it had asked when it
// took the settings' download limit (and when): what a server reads of a
// request, and when, tells nothing of that order.
class RangeRecordingEngine : public engine_delegate {
 public:
  explicit RangeRecordingEngine(std::string key) : key_(std::move(key)) {}

  void OnUserAction(IP2SPEngine* engine, int action, int a, int b) override {
    if (action == 1) {
      std::lock_guard<std::mutex> hold(mutex_);
      ++limits_taken_;
      ranges_at_the_limit_ = ranges_.size();
      limit_taken_at_ = std::chrono::steady_clock::now();
    }
    engine_delegate::OnUserAction(engine, action, a, b);
  }
  void OnHttpClientEvent(IP2SPEngine* engine,
                         IP2SPTaskHTTPClient* client,
                         int event,
                         const char* text) override {
    unsigned long long first = 0;
    unsigned long long last = 0;
    if (event == kRequestLine && text && key_ == client->GetTaskKey() &&
        sscanf(text, "Range: bytes=%llu-%llu", &first, &last) == 2 && last >= first) {
      std::lock_guard<std::mutex> hold(mutex_);
      ranges_.push_back(last - first + 1);
    }
    engine_delegate::OnHttpClientEvent(engine, client, event, text);
  }

  int limits_taken() {
    std::lock_guard<std::mutex> hold(mutex_);
    return limits_taken_;
  }
  // The ranges asked so far; how many of them came before the last limit
  // taken, and when it was taken.
  std::vector<uint64_t> ranges() {
    std::lock_guard<std::mutex> hold(mutex_);
    return ranges_;
  }
  size_t ranges_at_the_limit() {
    std::lock_guard<std::mutex> hold(mutex_);
    return ranges_at_the_limit_;
  }
  std::chrono::steady_clock::time_point limit_taken_at() {
    std::lock_guard<std::mutex> hold(mutex_);
    return limit_taken_at_;
  }

 private:
  static const int kRequestLine = 2;

  const std::string key_;
  std::mutex mutex_;
  std::vector<uint64_t> ranges_;
  int limits_taken_ = 0;
  size_t ranges_at_the_limit_ = 0;
  std::chrono::steady_clock::time_point limit_taken_at_;
};

// A limit lowered in the settings while a download runs under a higher one
// holds on the wire from the moment the engine takes it: every range the
// engine asks for from then on (in the order of its own thread) is sized for
// the new limit (at most half a second of it), and what the server sends of
// the package from the change on is at most 1.10 times the new limit's
// worth over any 6 s, beyond what the sends under way at the change carry;
// the download goes on at about the new limit.
TEST_F(EndToEndTest, ALimitLoweredDuringADownloadHoldsOnTheWireFromTheChange) {
  constexpr int kHigh = 2048 * 1024;  // 2048 KB/s in the settings
  constexpr int kLow = 200 * 1024;
  constexpr unsigned kConnections = 5;
  constexpr size_t kPiece = 65536;
  test::Catalogue c = test::DownloadCatalogue("", 48 << 20, 200 << 10);
  ASSERT_TRUE(ServeOverTestServer(ZARNITH3_LIBRARY, &c));
  const std::string package = SourcePath(3, 0).substr(folder_.Child("www").size());
  auto bytes = std::make_shared<const std::string>(ReadFile(SourcePath(3, 0)));
  http_server_->SetHandler(package, [bytes](const test::HttpRequest& request) {
    test::HttpResponse response = test::HttpResponse::PartOf(*bytes, request);
    response.chunk_size = kPiece;
    return response;
  });
  RangeRecordingEngine* engine = nullptr;
  const std::string key = Package(3, 0).md5;
  adjust_options_ = [&engine, key](root_options* options) {
    engine = new RangeRecordingEngine(key);
    options->engine.reset(engine);
  };
  set_config_value(k_config_task_http_connections, std::to_string(kConnections));
  set_config_value(k_config_max_download_speed, std::to_string(kHigh));
  ASSERT_TRUE(StartRoot());
  ASSERT_TRUE(engine);
  const did id = Add(3);
  ASSERT_NE(k_no_did, id);
  // Every connection has asked at the high limit's pace, a few times.
  ASSERT_TRUE(test::WaitFor([&] { return engine->ranges().size() >= 3 * kConnections; },
                            std::chrono::seconds(30)))
      << testing::PrintToString(delegate_.Lines());

  const int limits_before = engine->limits_taken();
  root_->set_max_download_speed(kLow);
  ASSERT_TRUE(test::WaitFor([&] { return engine->limits_taken() > limits_before; },
                            std::chrono::seconds(30)));
  const auto changed = engine->limit_taken_at();
  // What the engine had asked for by the change (however late the server
  // read it) and the server had not sent by then may still come at once, as
  // far as the sends under way carry it.
  const size_t asked_at_the_change = engine->ranges_at_the_limit();
  const std::vector<uint64_t> ranges_then = engine->ranges();
  ASSERT_LE(asked_at_the_change, ranges_then.size());
  uint64_t asked_before = 0;
  for (size_t i = 0; i < asked_at_the_change; ++i)
    asked_before += ranges_then[i];
  uint64_t sent_before = 0;
  for (const auto& write : http_server_->body_writes(package)) {
    if (write.at < changed)
      sent_before += write.bytes;
  }
  const uint64_t in_flight = asked_before > sent_before ? asked_before - sent_before : 0;
  test::SentAgainstLimit sent;
  EXPECT_TRUE(test::WaitFor(
      [&] {
        sent = test::CheckSentAgainstLimit(
            http_server_->body_writes(package), changed, kLow,
            std::min<uint64_t>(in_flight, kConnections * kPiece));
        return sent.seconds >= 7;
      },
      std::chrono::seconds(60)))
      << sent.timeline;
  EXPECT_EQ("", sent.over) << sent.timeline;
  RecordProperty("sent_per_second_after_the_change",
                 sent.seconds > 0 ? static_cast<int>(sent.sent / sent.seconds) : 0);
  EXPECT_GE(static_cast<double>(sent.sent), 0.5 * kLow * sent.seconds) << sent.timeline;
  const std::vector<uint64_t> ranges = engine->ranges();
  EXPECT_GT(ranges.size(), asked_at_the_change) << "nothing asked after the change";
  for (size_t i = asked_at_the_change; i < ranges.size(); ++i) {
    EXPECT_LE(static_cast<double>(ranges[i]), kLow / 2.0)
        << "range " << i - asked_at_the_change + 1 << " asked after the change";
  }
  Release();
}

// Under a low download limit every row that downloads moves: the engine
// serves the connections of both downloads that wait for room for a request
// in turn, so that each row grows by a share near half of what came, and
// neither waits for the other to end. So also at the lowest limit the
// settings allow (10 KB/s, where one block is more than three seconds of
// it); what the server sends of both packages holds the limit over any 6 s.
// At 10 KB/s each of a row's connections fills a piece of its own, a block
// every few seconds, so pieces are checked only minutes later: there the
// bytes the row shows received are counted, elsewhere its checked bytes.
// Requests are served in turn by download, so a row's share shows from the
// start also with the default connections: at 10 KB/s a part of a block at
// a time is asked for, a connection's block put together before its row
// starts another, so each row is behind its half by at most one block.
TEST_F(EndToEndTest, TwoRowsBothMoveUnderALowLimit) {
  constexpr uintx64 kBlock = 32768;
  const struct Case {
    const char* name;
    int limit;
    const char* connections;  // per download; "" for the default
    bool checked;             // else received
    uintx64 blocks;           // in both rows together
    uintx64 least_per_row;    // of those, in each row
  } cases[] = {
      {"64 KiB/s", 65536, "", true, 16, 6},
      {"10 KB/s", 10240, "", false, 6, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Catalogue catalogue = test::DownloadCatalogue("", 4 << 20, 200 << 10);
    // Game 4's package as large as game 3's.
    ASSERT_EQ(4, catalogue.games[1].gid);
    catalogue.games[1].packages[0].size = 4 << 20;
    ASSERT_TRUE(ServeOverTestServer(ZARNITH3_LIBRARY, &catalogue));
    set_config_value(k_config_max_download_speed, std::to_string(c.limit));
    if (*c.connections)
      set_config_value(k_config_task_http_connections, c.connections);
    ASSERT_TRUE(StartRoot());
    const auto since = std::chrono::steady_clock::now();
    const did rows[] = {Add(3), Add(4)};
    uintx64 done[2] = {0, 0};
    auto read_done = [&] {
      for (int i = 0; i < 2; ++i) {
        download d;
        done[i] = 0;
        if (!root_->get_download(rows[i], &d))
          continue;
        const progress_status& p = d.progress_;
        done[i] = c.checked ? p.verified_
                            : p.verified_ + (p.http_received_ > p.http_verified_
                                                 ? p.http_received_ - p.http_verified_
                                                 : 0);
      }
      return done[0] + done[1];
    };
    // Eight seconds of 64 KiB/s, twenty of 10 KB/s.
    ASSERT_TRUE(test::WaitFor([&] { return read_done() >= c.blocks * kBlock; },
                              std::chrono::seconds(90)))
        << done[0] << " and " << done[1] << " bytes done";
    RecordProperty(std::string("done_of_each_row at ") + c.name,
                   std::to_string(done[0]) + " and " + std::to_string(done[1]));
    for (int i = 0; i < 2; ++i) {
      EXPECT_GE(done[i], c.least_per_row * kBlock)
          << done[0] << " and " << done[1] << " bytes done";
    }
    std::vector<test::HttpTestServer::BodyWrite> sent_of_both;
    for (int gid : {3, 4}) {
      for (const auto& write : http_server_->body_writes(
               SourcePath(gid, 0).substr(folder_.Child("www").size())))
        sent_of_both.push_back(write);
    }
    std::sort(sent_of_both.begin(), sent_of_both.end(),
              [](const auto& a, const auto& b) { return a.at < b.at; });
    const test::SentAgainstLimit sent = test::CheckSentAgainstLimit(
        sent_of_both, since, c.limit, 0, test::FirstMoments::kNotChecked);
    EXPECT_EQ("", sent.over) << sent.timeline;
    // The next case starts afresh.
    for (did row : rows) {
      root_->delete_task(row, p2sp_err_ok);
      ASSERT_TRUE(delegate_.WaitFor(Line("removed", row, 0)));
    }
    Release();
  }
}

}  // namespace
}  // namespace p2sp
