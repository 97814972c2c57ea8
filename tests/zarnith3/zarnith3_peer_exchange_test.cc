// Engine processes (zarnith3_host) that find each other through the
// rendezvous server double on 127.0.0.1 and exchange one file's blocks:
// - two engines, each holding half of the file (partial file and saved block
//   bitmap) and no HTTP connections, complete it from each other, each
//   getting exactly what it lacked; an engine left incomplete serves until
//   it is told to stop;
// - one engine downloads from nginx and from a seeding engine at once;
// - an engine stopped while blocks come from a peer leaves a bitmap it
//   resumes from without fetching verified pieces again;
// - a download from nginx and a seeding engine, with and without a download
//   limit and across a stop and a start again, receives each byte about once
//   from each source;
// - blocks from a peer into a save folder whose share stops answering wait
//   on the engine's write thread, never its I/O thread.

#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <list>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/host_process.h"
#include "tests/support/hung_share.h"
#include "tests/support/nginx_server.h"
#include "tests/support/rendezvous_server.h"
#include "tests/support/sanitizer.h"
#include "tests/support/seed_writer.h"
#include "tests/support/test_support.h"

namespace {

const char kHostPath[] = ZARNITH3_HOST;
const char kLibraryPath[] = ZARNITH3_LIBRARY;
const int64 kBlockSize = 32768;
// Sixteen pieces of 256 KiB.
const int64 kFileSize = 16 * test::kSeedPieceSize;
const char kDurations[] =
    "tick_ms=50,reply_ms=2000,ping_ticks=2,cycle_ticks=4,check_ms=100,"
    "server_idle_ms=600000";
// Only bounds a broken run; an engine's stop takes far less.
const std::chrono::seconds kStopGuard(60);

// One engine process, its folders and the part of the file it starts with.
struct Engine {
  std::string name;
  std::string client_id;
  std::string save;
  std::string state;
  std::string bbm;  // the saved bitmap it starts from; "" for none
  test::HostProcess process;
};

// The byte counts of the host's "sources:" line (the engine's queries) or
// "statistics:" line (its last statistics callback).
struct Sources {
  unsigned long long http_received = 0;
  unsigned long long http_verified = 0;
  unsigned long long peers_received = 0;
  unsigned long long peers_verified = 0;
};

bool ReadSources(const std::string& output, const std::string& kind, Sources* sources) {
  const size_t line = output.rfind(kind + ": ");
  return line != std::string::npos &&
         sscanf(output.c_str() + line + kind.size() + 2,
                "http received %llu verified %llu, peers received %llu verified %llu",
                &sources->http_received, &sources->http_verified,
                &sources->peers_received, &sources->peers_verified) == 4;
}

// Whether a progress line of |output| shows an incomplete task that has
// received bytes from peers.
bool ShowsPeerTrafficUnderWay(const std::string& output) {
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    unsigned long long verified = 0, size = 0, http = 0, peers = 0;
    int state = 0;
    if (sscanf(line.c_str(),
               "[%*fs] %*f%% %llu/%llu bytes http %llu %*f MiB/s state %d peers %llu",
               &verified, &size, &http, &state, &peers) == 5 &&
        verified < size && peers > 0) {
      return true;
    }
  }
  return false;
}

// The body bytes nginx logged for "GET /sample.bin".
int64 NginxBytesSent(const std::string& log) {
  const std::regex line("\"GET /sample\\.bin HTTP/1\\.1\" (\\d{3}) (\\d+) ");
  int64 bytes = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
    bytes += std::stoll((*it)[2]);
  return bytes;
}

class PeerExchangeTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, access(kLibraryPath, R_OK)) << kLibraryPath;
    ASSERT_TRUE(rendezvous_.Start());
    ASSERT_EQ(0, mkdir(folder_.Child("www").c_str(), 0700));
    ASSERT_TRUE(
        test::WriteSampleFile(folder_.Child("www/sample.bin"), kFileSize, 31, &file_));
    data_ = test::ReadFile(folder_.Child("www/sample.bin"));
    ASSERT_EQ(static_cast<size_t>(kFileSize), data_.size());
    // Nothing listens there; engines without HTTP connections never try.
    WriteSeed("http://127.0.0.1:9/sample.bin");
  }

  void WriteSeed(const std::string& url) {
    test::SeedOptions options;
    options.task_id = 7311;
    options.urls = {url};
    options.file_md5_attribute = true;
    ASSERT_TRUE(
        test::WriteFile(folder_.Child("seed.xml"), test::SeedDocument(file_, options)));
  }

  // Starts nginx serving the sample at |rate_limit| bytes per second per
  // response (0: no limit) and names it in the seed.
  void StartNginx(int64 rate_limit) {
    if (!test::NginxServer::IsAvailable())
      GTEST_SKIP() << "no nginx on this machine";
    test::NginxServerOptions options;
    options.rate_limit = rate_limit;
    options.send_chunk = rate_limit ? kBlockSize : 0;
    nginx_.reset(new test::NginxServer(folder_.Child("www"), options));
    ASSERT_TRUE(nginx_->Start()) << nginx_->error();
    WriteSeed(nginx_->Url("/sample.bin"));
  }

  Engine* AddEngine(const std::string& name, const std::string& client_id) {
    engines_.emplace_back();
    Engine* engine = &engines_.back();
    engine->name = name;
    engine->client_id = client_id;
    engine->save = folder_.Child("save_" + name);
    engine->state = folder_.Child("state_" + name);
    EXPECT_EQ(0, mkdir(engine->save.c_str(), 0700));
    return engine;
  }

  // Gives |engine| the bytes [from, to) of the file and their bitmap.
  void Hold(Engine* engine, int64 from, int64 to) {
    engine->bbm = folder_.Child(engine->name + ".bbm");
    ASSERT_TRUE(test::WritePartialCopy(
        data_, from, to, engine->save + "/" + file_.name + ".ql", engine->bbm));
  }

  // Starts the host for |engine| with |options| after the common ones.
  void Start(Engine* engine, const std::vector<std::string>& options) {
    std::vector<std::string> argv = {
        kHostPath,     "--seed",          folder_.Child("seed.xml"),
        "--save",      engine->save,      "--state-dir",
        engine->state, "--library",       kLibraryPath,
        "--client-id", engine->client_id, "--timeout",
        "120"};
    if (!engine->bbm.empty())
      argv.insert(argv.end(), {"--bbm", engine->bbm});
    argv.insert(argv.end(), options.begin(), options.end());
    ASSERT_TRUE(engine->process.Start(argv, folder_.Child(engine->name + ".out")));
  }

  // The options that make an engine use the rendezvous double and peers.
  std::vector<std::string> PeerOptions() const {
    return {"--rendezvous", "127.0.0.1:" + std::to_string(rendezvous_.port()),
            "--peer-threshold", std::to_string(kFileSize / 2)};
  }

  // Asks a serving engine to stop and expects it to end well.
  void StopServing(Engine* engine) {
    engine->process.Signal(SIGTERM);
    bool in_time = false;
    const int status = engine->process.WaitForExit(kStopGuard, &in_time);
    EXPECT_TRUE(in_time) << "the engine did not stop";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  std::string FinishedMd5(const Engine& engine) const {
    test::SeedFileInfo finished;
    return test::DescribeFile(engine.save + "/" + file_.name, &finished) ? finished.md5
                                                                         : "";
  }

  test::ScopedEnvironment durations_{"QUILLON_NAT_DURATIONS", kDurations};
  test::ScopedTempFolder folder_;
  test::RendezvousServer rendezvous_;
  std::unique_ptr<test::NginxServer> nginx_;
  test::SeedFileInfo file_;
  std::string data_;
  // Destroyed (their processes killed if still running) before the servers.
  std::list<Engine> engines_;
};

TEST_F(PeerExchangeTest, TwoEnginesCompleteOneFileFromEachOther) {
  Engine* b = AddEngine("b", "710002");
  Engine* a = AddEngine("a", "710001");
  ASSERT_NO_FATAL_FAILURE(Hold(b, 0, kFileSize / 2));
  ASSERT_NO_FATAL_FAILURE(Hold(a, kFileSize / 2, kFileSize));
  std::vector<std::string> options = PeerOptions();
  options.insert(options.end(),
                 {"--connections", "0", "--serve-seconds", "240", "--quiet", "--verify"});
  for (Engine* engine : {b, a})
    ASSERT_NO_FATAL_FAILURE(Start(engine, options));

  const bool verified =
      test::WaitForAllOutputs({&b->process, &a->process}, "verified " + file_.md5);
  for (Engine* engine : {b, a}) {
    SCOPED_TRACE(engine->name + ": " + engine->process.Output());
    EXPECT_TRUE(verified);
    StopServing(engine);
    // Every byte the engine lacked came from the other one.
    EXPECT_TRUE(engine->process.HasOutput(", 0 HTTP errors, " +
                                          std::to_string(kFileSize / 2) +
                                          " bytes verified from peers\n"));
    EXPECT_EQ(file_.md5, FinishedMd5(*engine));
  }
  // Both logged in to the rendezvous server for the task.
  EXPECT_GE(rendezvous_.Count("login"), 2u);
}

TEST_F(PeerExchangeTest, AnIncompleteEngineServesUntilTold) {
  Engine* b = AddEngine("b", "710002");
  ASSERT_NO_FATAL_FAILURE(Hold(b, 0, kFileSize / 2));
  std::vector<std::string> options = PeerOptions();
  options.insert(options.end(),
                 {"--connections", "0", "--serve-seconds", "240", "--verify"});
  ASSERT_NO_FATAL_FAILURE(Start(b, options));
  // It asks for peers, finds none and goes on serving: its task runs (a
  // progress line; before, a stop is an interruption).
  ASSERT_TRUE(rendezvous_.WaitFor("login"));
  ASSERT_TRUE(b->process.WaitForOutput("  state ")) << b->process.Output();
  StopServing(b);
  const std::string output = b->process.Output();
  SCOPED_TRACE(output);
  EXPECT_NE(std::string::npos,
            output.find("/" + std::to_string(kFileSize) + " bytes verified, http 0,"));
}

TEST_F(PeerExchangeTest, DownloadsFromNginxAndAPeerAtOnce) {
  // Two HTTP connections at 128 KiB/s each would need 16 s for the whole
  // file; the seeder sends at loopback speed once the peers have met.
  ASSERT_NO_FATAL_FAILURE(StartNginx(128 * 1024));
  // The seeder lacks the first piece, which only nginx can give.
  Engine* seeder = AddEngine("seeder", "720002");
  ASSERT_NO_FATAL_FAILURE(Hold(seeder, test::kSeedPieceSize, kFileSize));
  std::vector<std::string> seeder_options = PeerOptions();
  seeder_options.insert(seeder_options.end(),
                        {"--connections", "0", "--serve-seconds", "240", "--quiet"});
  ASSERT_NO_FATAL_FAILURE(Start(seeder, seeder_options));
  ASSERT_TRUE(rendezvous_.WaitFor("login"));

  Engine* downloader = AddEngine("downloader", "720001");
  std::vector<std::string> options = PeerOptions();
  options.insert(options.end(), {"--connections", "2", "--quiet", "--verify"});
  ASSERT_NO_FATAL_FAILURE(Start(downloader, options));
  bool in_time = false;
  const int status = downloader->process.WaitForExit(std::chrono::seconds(150), &in_time);
  const std::string output = downloader->process.Output();
  SCOPED_TRACE(output);
  ASSERT_TRUE(in_time);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(downloader->process.HasOutput("verified " + file_.md5));
  EXPECT_EQ(file_.md5, FinishedMd5(*downloader));

  // Both sources show in the engine's counts and in its statistics
  // callback, and together they are the file.
  for (const char* kind : {"sources", "statistics"}) {
    SCOPED_TRACE(kind);
    Sources sources;
    ASSERT_TRUE(ReadSources(output, kind, &sources));
    EXPECT_GE(sources.http_verified,
              static_cast<unsigned long long>(test::kSeedPieceSize));
    EXPECT_GT(sources.peers_verified, 0u);
    EXPECT_EQ(static_cast<unsigned long long>(kFileSize),
              sources.http_verified + sources.peers_verified);
    EXPECT_GE(sources.http_received, sources.http_verified);
    EXPECT_GE(sources.peers_received, sources.peers_verified);
  }
  EXPECT_NE(std::string::npos, nginx_->AccessLog().find("GET /sample.bin"));
  StopServing(seeder);
}

TEST_F(PeerExchangeTest, StopDuringPeerTrafficLeavesAResumableBitmap) {
  ASSERT_NO_FATAL_FAILURE(StartNginx(0));
  // The seeder sends 256 KiB a second, so the transfer is surely under way
  // when the downloader is stopped; it lacks the first piece.
  Engine* seeder = AddEngine("seeder", "730002");
  ASSERT_NO_FATAL_FAILURE(Hold(seeder, test::kSeedPieceSize, kFileSize));
  std::vector<std::string> seeder_options = PeerOptions();
  seeder_options.insert(seeder_options.end(),
                        {"--connections", "0", "--upload-limit", "262144",
                         "--serve-seconds", "240", "--quiet"});
  ASSERT_NO_FATAL_FAILURE(Start(seeder, seeder_options));

  // First run: peers only (it can never complete: nobody has the first
  // piece), stopped (P2SP_StopEngine) once the saved bitmap holds a verified
  // piece and blocks keep coming.
  Engine* first = AddEngine("first", "730001");
  const std::string bbm_path = first->save + "/" + file_.md5 + ".bbm";
  std::vector<std::string> options = PeerOptions();
  options.insert(options.end(), {"--connections", "0", "--serve-seconds", "240"});
  ASSERT_NO_FATAL_FAILURE(Start(first, options));
  ASSERT_TRUE(first->process.WaitForOutputMatching([&](const std::string& output) {
    return ShowsPeerTrafficUnderWay(output) &&
           test::CountBlocks(test::ReadFile(bbm_path), test::kSavedBlockVerified) > 0;
  })) << first->process.Output();
  first->process.Signal(SIGTERM);
  bool in_time = false;
  const int status = first->process.WaitForExit(kStopGuard, &in_time);
  const std::string output = first->process.Output();
  ASSERT_TRUE(in_time) << "P2SP_StopEngine did not return: " << output;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << output;
  ASSERT_TRUE(first->process.HasOutput("stopped after ")) << output;
  Sources stopped;
  ASSERT_TRUE(ReadSources(output, "statistics", &stopped)) << output;
  EXPECT_GT(stopped.peers_verified, 0u);
  EXPECT_EQ(0u, stopped.http_received);

  // The saved bitmap names verified blocks, and their bytes are right.
  const std::string bbm = test::ReadFile(bbm_path);
  ASSERT_EQ(static_cast<size_t>(kFileSize / kBlockSize), bbm.size());
  const size_t verified_blocks = test::CountBlocks(bbm, test::kSavedBlockVerified);
  ASSERT_GT(verified_blocks, 0u) << output;
  ASSERT_LT(verified_blocks, bbm.size()) << output;
  const std::string partial = test::ReadFile(first->save + "/" + file_.name + ".ql");
  ASSERT_EQ(data_.size(), partial.size());
  for (size_t block = 0; block < bbm.size(); ++block) {
    if (bbm[block] == test::kSavedBlockVerified) {
      ASSERT_EQ(0, partial.compare(block * kBlockSize, kBlockSize, data_,
                                   block * kBlockSize, kBlockSize))
          << "block " << block;
    }
  }

  // Second run: the same folders and the saved bitmap, over one HTTP
  // connection (so no block arrives twice). It fetches what was not
  // verified, never a verified piece again.
  Engine* second = AddEngine("second", "730001");
  second->save = first->save;
  second->state = first->state;
  second->bbm = bbm_path;
  ASSERT_NO_FATAL_FAILURE(Start(second, {"--connections", "1", "--quiet", "--verify"}));
  const int second_status = second->process.WaitForExit(std::chrono::seconds(150));
  const std::string second_output = second->process.Output();
  SCOPED_TRACE(second_output);
  ASSERT_TRUE(WIFEXITED(second_status) && WEXITSTATUS(second_status) == 0)
      << second_status;
  EXPECT_EQ(file_.md5, FinishedMd5(*second));
  Sources sources;
  ASSERT_TRUE(ReadSources(second_output, "sources", &sources));
  EXPECT_GT(sources.http_received, 0u);
  EXPECT_LE(sources.http_received,
            static_cast<unsigned long long>(kFileSize) - verified_blocks * kBlockSize);
  EXPECT_EQ(0u, sources.peers_received);
  StopServing(seeder);
}

// The name the kernel gives thread |tid|.
std::string ThreadName(pid_t tid) {
  std::string name = test::ReadFile("/proc/" + std::to_string(tid) + "/comm");
  while (!name.empty() && name.back() == '\n')
    name.pop_back();
  return name;
}

// A download from a seeding engine into a save folder on a share that stops
// answering while blocks come: the blocks are queued on the download's write
// thread, and their pieces read back for their checks once written, so the
// engine's I/O thread never waits in the share (before, it wrote each peer
// block itself); once the share answers, the download completes with the
// right bytes.
TEST_F(PeerExchangeTest, PeerBlocksIntoAShareThatHangsNeverHoldTheEnginesThread) {
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  Engine* seeder = AddEngine("seeder", "750002");
  ASSERT_NO_FATAL_FAILURE(Hold(seeder, 0, kFileSize));
  std::vector<std::string> seeder_options = PeerOptions();
  seeder_options.insert(seeder_options.end(),
                        {"--connections", "0", "--upload-limit", "262144",
                         "--serve-seconds", "240", "--quiet"});
  ASSERT_NO_FATAL_FAILURE(Start(seeder, seeder_options));

  Engine* downloader = AddEngine("downloader", "750001");
  downloader->save = share.mount_point() + "/games";
  ASSERT_EQ(0, mkdir(downloader->save.c_str(), 0700));
  std::vector<std::string> options = PeerOptions();
  options.insert(options.end(), {"--connections", "0", "--verify"});
  ASSERT_NO_FATAL_FAILURE(Start(downloader, options));
  ASSERT_TRUE(downloader->process.WaitForOutputMatching(ShowsPeerTrafficUnderWay))
      << downloader->process.Output();

  ASSERT_TRUE(share.Block());
  {
    test::ShareWatchdog watchdog(&share, std::chrono::seconds(60));
    ASSERT_TRUE(share.WaitForHeld(1)) << downloader->process.Output();
    // More blocks come meanwhile: two more of the host's one-second lines.
    const std::string held_at = downloader->process.Output();
    const auto reports = [](const std::string& output) {
      size_t count = 0;
      for (size_t at = output.find("\n["); at != std::string::npos;
           at = output.find("\n[", at + 1))
        ++count;
      return count;
    };
    const size_t before = reports(held_at);
    EXPECT_TRUE(downloader->process.WaitForOutputMatching(
        [&](const std::string& output) { return reports(output) >= before + 2; },
        std::chrono::seconds(60)))
        << downloader->process.Output();
    const std::vector<pid_t> held = share.held_callers_in(downloader->process.pid());
    EXPECT_FALSE(held.empty());
    for (pid_t caller : held)
      EXPECT_NE("zarnith3 io", ThreadName(caller)) << caller;
    EXPECT_FALSE(watchdog.fired()) << "the engine's thread waited for the share";
  }

  ASSERT_TRUE(share.Release());
  bool in_time = false;
  const int status = downloader->process.WaitForExit(std::chrono::seconds(150), &in_time);
  SCOPED_TRACE(downloader->process.Output());
  ASSERT_TRUE(in_time);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(downloader->process.HasOutput("verified " + file_.md5));
  EXPECT_EQ(file_.md5, FinishedMd5(*downloader));
  StopServing(seeder);
  share.End();
}

// A download from nginx and a seeding engine that holds all but the first
// piece: each source sends each byte about once, with a download limit that
// makes peer answers wait for the budget and without, in one run or stopped
// midway and started again from the saved bitmap. Peer bytes are the block
// bytes the engine read from peers; a stop loses at most the blocks received
// since the last save (BlockBitmap::kPendingSaveCount) and those on the way.
TEST_F(PeerExchangeTest, EachSourceSendsEachByteAboutOnce) {
  const struct Case {
    const char* name;
    uint32_t limit;     // bytes per second; 0 for none
    double stop_after;  // seconds of the first run; 0 for one run to the end
  } cases[] = {
      {"no limit", 0, 0},
      {"200 KB/s", 200000, 0},
      {"200 KB/s, stopped and started again", 200000, 8},
  };
  ASSERT_NO_FATAL_FAILURE(StartNginx(64 * 1024));
  Engine* seeder = AddEngine("seeder", "740002");
  ASSERT_NO_FATAL_FAILURE(Hold(seeder, test::kSeedPieceSize, kFileSize));
  std::vector<std::string> seeder_options = PeerOptions();
  seeder_options.insert(seeder_options.end(),
                        {"--connections", "0", "--serve-seconds", "600", "--quiet"});
  ASSERT_NO_FATAL_FAILURE(Start(seeder, seeder_options));
  ASSERT_TRUE(rendezvous_.WaitFor("login"));

  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64 sent_before = NginxBytesSent(nginx_->AccessLog());
    const std::string name = "downloader" + std::to_string(run++);
    Engine* downloader = AddEngine(name, "740001");
    std::vector<std::string> options = PeerOptions();
    options.insert(options.end(), {"--connections", "5", "--quiet", "--verify",
                                   "--download-limit", std::to_string(c.limit)});
    Sources total;
    std::vector<std::string> outputs;
    for (double stop_after : {c.stop_after, 0.0}) {
      std::vector<std::string> run_options = options;
      if (stop_after > 0)
        run_options.insert(run_options.end(),
                           {"--stop-after", std::to_string(stop_after)});
      Engine* engine = downloader;
      if (!outputs.empty()) {
        // Started again with the folders and the bitmap the first run saved.
        engine = AddEngine(name + "again", "740001");
        engine->save = downloader->save;
        engine->state = downloader->state;
        engine->bbm = downloader->save + "/" + file_.md5 + ".bbm";
      }
      ASSERT_NO_FATAL_FAILURE(Start(engine, run_options));
      bool in_time = false;
      const int status = engine->process.WaitForExit(std::chrono::seconds(150), &in_time);
      outputs.push_back(engine->process.Output());
      SCOPED_TRACE(outputs.back());
      ASSERT_TRUE(in_time);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      Sources sources;
      ASSERT_TRUE(ReadSources(outputs.back(), "sources", &sources));
      total.http_received += sources.http_received;
      total.http_verified += sources.http_verified;
      total.peers_received += sources.peers_received;
      total.peers_verified += sources.peers_verified;
      if (stop_after == 0)
        break;
      ASSERT_TRUE(engine->process.HasOutput("stopped after "));
    }
    SCOPED_TRACE(testing::PrintToString(outputs));
    EXPECT_EQ(file_.md5, FinishedMd5(*downloader));
    const int64 sent = NginxBytesSent(nginx_->AccessLog()) - sent_before;
    // A stop keeps the blocks received: each source sends each byte about
    // once across it as well. Lost is the block each connection was reading:
    // at most a block of each connection's.
    const double held_at_stop = c.stop_after > 0 ? 5 * kBlockSize : 0;
    // Under a limit the engine reads its sockets only as its budget allows,
    // and what nginx had handed them that the engine had not read yet is
    // lost when a stop or the completion ends their connections. How much
    // that is depends on how far the engine's reads lag behind nginx's
    // writes (on a busy machine, too), up to the sockets' buffers: under a
    // limit the engine's own count of the HTTP bytes it read stands for
    // nginx's. Without one the engine reads as bytes come, and nginx's count
    // is checked.
    const double from_http = c.limit > 0 ? static_cast<double>(total.http_received)
                                         : static_cast<double>(sent);
    // At the very end a connection with nothing left may ask for a block a
    // peer is fetching (one of the few a session asks for under a limit).
    // Under a sanitizer the engine reads so slowly that what nginx already
    // sent for the requests the completion ends (a few blocks of each
    // connection's) also counts.
    const double raced_at_end = (test::kUnderSanitizer ? 5 * 4 : 2) * kBlockSize;
    printf(
        "%s: server %lld bytes, http received %llu verified %llu; peers received %llu "
        "verified %llu\n",
        c.name, static_cast<long long>(sent), total.http_received, total.http_verified,
        total.peers_received, total.peers_verified);
    EXPECT_GT(total.peers_verified, 0u);
    EXPECT_EQ(static_cast<unsigned long long>(kFileSize),
              total.http_verified + total.peers_verified);
    EXPECT_LE(static_cast<double>(total.peers_received),
              1.10 * static_cast<double>(total.peers_verified));
    EXPECT_LE(from_http, 1.10 * static_cast<double>(total.http_verified) + held_at_stop +
                             raced_at_end);
  }
  StopServing(seeder);
}

}  // namespace
