// Whole downloads through the engine library (libzarnith3.so loaded with
// dlopen) under a download limit: the servers send each byte about once, the
// limit holds on the wire from a task's first byte, after a pause and from a
// change made during the download, every started download moves under it,
// and a stop keeps what the server had sent already.

#include "tests/zarnith3/download_test_fixture.h"

namespace {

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

// A limit set while a download runs without one holds on the wire from the
// moment the engine's thread has handled it: what the engine had asked for
// sized for its unlimited speed (tens of megabytes a connection) is not left
// for the server to send on into the sockets' buffers, and what it asks for
// next is sized for the limit. The server sends in pieces at a pace of its
// own, so that the unlimited part takes a while.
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

  // The user sets a limit: the host calls the engine on its thread. The
  // engine acts on it in its thread's next turn; a second action, asked
  // once the first was answered, comes after that turn and marks the change.
  // (On a busy machine the thread may wait for that turn, and the sockets
  // take what the server sends meanwhile: the engine cannot act before.)
  std::atomic<int64> changed_ns(0);
  callback_.set_user_action_hook([&](IP2SPEngine* engine, int, int marker, int) {
    if (marker == 0)
      engine->MaxDownloadSpeed(static_cast<int>(kLimit));
    else
      changed_ns = std::chrono::steady_clock::now().time_since_epoch().count();
  });
  ASSERT_TRUE(library_.UserAction(1, 0, 0));
  ASSERT_TRUE(callback_.WaitFor("user 1 0 0"));
  ASSERT_TRUE(library_.UserAction(1, 1, 0));
  ASSERT_TRUE(callback_.WaitFor("user 1 1 0"));
  const int blocks_at_the_change = callback_.http_blocks();
  const std::chrono::steady_clock::time_point changed{
      std::chrono::steady_clock::duration(changed_ns.load())};

  // What the server had been asked for and had not sent yet at the change
  // may still come at once, as far as the sends under way then carry it: a
  // piece on each connection at most. The engine has ended the rest, or
  // else it shows in the first windows.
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
// connection found its room under the old limit. The third case asks for
// the user action while a connect completes (the engine's thread is in its
// "connected" event): the change is the moment the ask returned, and the
// request of that connection, sized before the answer, is not sent before
// it.
TEST_F(DownloadTest, ALimitLoweredDuringADownloadHoldsOnTheWireFromTheChange) {
  constexpr double kHigh = 2048000;
  constexpr double kLow = 200000;
  constexpr unsigned kConnections = 5;
  constexpr size_t kPiece = 65536;
  enum class How { kUserAction, kAtAConnect, kUserActionAskedAtAConnect };
  const struct Case {
    const char* name;
    How how;
  } cases[] = {
      {"through a user action", How::kUserAction},
      {"between a connect and its request", How::kAtAConnect},
      {"through a user action asked as a connect completes",
       How::kUserActionAskedAtAConnect},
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
    if (c.how == How::kAtAConnect) {
      callback_.LimitOnTheNextConnect(static_cast<int>(kLow));
      ASSERT_TRUE(test::WaitFor(
          [&] { return callback_.limited_at().time_since_epoch().count() != 0; },
          std::chrono::seconds(30)));
      changed = callback_.limited_at();
    } else if (c.how == How::kUserActionAskedAtAConnect) {
      // The answer sets the limit; the change was marked as the ask
      // returned.
      callback_.set_user_action_hook([&](IP2SPEngine* engine, int, int, int) {
        engine->MaxDownloadSpeed(static_cast<int>(kLow));
      });
      callback_.AskOnTheNextConnect([&] {
        EXPECT_TRUE(library_.UserAction(1, 0, 0));
        changed_ns = std::chrono::steady_clock::now().time_since_epoch().count();
      });
      ASSERT_TRUE(callback_.WaitFor("user 1 0 0"));
      changed = std::chrono::steady_clock::time_point(
          std::chrono::steady_clock::duration(changed_ns.load()));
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
    // limit (a part of a block at 10 KB/s, and a task's connection puts its
    // block together before the task starts another): with the tasks taking
    // turns, a task is behind its half by at most that many blocks, one at
    // least.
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
      // Each asked for its blocks, in turn.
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
    // A quarter of a second for the first answer (a block: under this
    // limit no more is asked for at once). Under a limit whose 0.3 s is
    // less than a block a request asks for a part of a block, and a stop
    // drops the part a connection holds (the bitmap keeps whole blocks).
    params.max_download_speed = 131072;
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

}  // namespace
