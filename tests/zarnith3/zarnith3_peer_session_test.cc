// Peer sessions of the engine library against the scripted peer double on
// 127.0.0.1: the engine dialling the peer (through the test dial variable)
// and the peer dialling the engine's listener on the port of its rendezvous
// login, and the engine finding the peer in a rendezvous server's peer list
// and dialling it by itself; blocks flowing both ways until both hold the whole file;
// every misbehaviour of the peer leaving the engine running and the file correct; the
// bandwidth limits as upper bounds; peers that ask for a 4 GiB file's bitmap and never
// read, or flood peer lists, leaving the engine's memory flat while a download from
// nginx completes. The engine holds the file's first three pieces and lacks the last;
// the peer lacks the first piece.
// The end of a larger download, each within a bound that the periodic bitmap
// refresh cannot meet: a piece that a peer sent wrong, completed by a good
// peer that came after; the last blocks from one peer, and past a silent one,
// each block asked of the good peer once; a peer whose one request was lost
// asking for the blocks a leaving peer gave back. Hostile peers beside good
// sources: one that sends wrong bytes and stays never stops a download nor
// gives HTTP up; the blocks of one that answers a byte, or takes requests and
// leaves, go to the good peer at its pace. A completed file on a share that
// stops answering while a peer asks for its blocks holds the download's
// writer only: another download completes, the engine answers and stops.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/md5.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/wait_for.h"
#include "tests/support/engine_folders_environment.h"
#include "tests/support/engine_params.h"
#include "tests/support/engine_threads.h"
#include "tests/support/http_test_server.h"
#include "tests/support/hung_share.h"
#include "tests/support/nginx_server.h"
#include "tests/support/process_usage.h"
#include "tests/support/recording_engine_callback.h"
#include "tests/support/rendezvous_server.h"
#include "tests/support/sanitizer.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/seed_writer.h"
#include "tests/support/test_support.h"
#include "tests/support/zarnith3_library.h"
#include "vudoz2iderovuv/src/engineInterface.h"

namespace {

using test::EngineThreads;
using test::EngineThreadsEnd;
using test::ThreadName;

const char kLibraryPath[] = ZARNITH3_LIBRARY;
const uint64 kEngineClientId = 55911074242ull;
const uint64 kTaskId = 9002;
const char kDurations[] =
    "tick_ms=50,reply_ms=2000,ping_ticks=2,cycle_ticks=4,check_ms=100,"
    "server_idle_ms=600000";
const uint32 kBlock = test::ScriptedPeer::kBlockSize;
// Logged once by each listener (and again after each connection it took).
const char kAccepting[] = "[Nat]: server start accept";
const uint32 kPiece = 8 * kBlock;

testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new test::EngineFoldersEnvironment("4242"));

using test::ScriptedPeer;
using Fault = test::ScriptedPeer::Fault;

// 24 whole blocks and a short 25th: four pieces, the last of one block.
const size_t kFileBytes = 24 * kBlock + 5000;

std::string MakeFile(size_t bytes) {
  std::string data(bytes, '\0');
  uint32 x = 12345;
  for (char& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return data;
}

std::string SeedOf(const std::string& data,
                   const std::string& url = "http://127.0.0.1:9/f",
                   uint64 task_id = kTaskId,
                   const std::string& name = "f.bin") {
  std::string pieces;
  for (size_t offset = 0; offset < data.size(); offset += kPiece)
    pieces += base::MD5HexDigest(data.substr(offset, kPiece));
  return "<task id=\"" + std::to_string(task_id) +
         "\" gameid=\"3\" version=\"2\"><httpurl><url>" + url +
         "</url></httpurl><file name=\"" + name + "\" size=\"" +
         std::to_string(data.size()) + "\"><piecesmd5>" + pieces +
         "</piecesmd5></file></task>";
}

// Blocks as the peer double holds them: "0" missing, "1" held.
std::string Held(size_t missing_first, size_t blocks) {
  return std::string(missing_first, '0') + std::string(blocks - missing_first, '1');
}

class PeerSessionTest : public testing::Test {
 protected:
  PeerSessionTest() : PeerSessionTest(kFileBytes, kDurations) {}
  PeerSessionTest(size_t file_bytes, const char* durations)
      : durations_(durations),
        save_path_(folder_.path() + "/games/"),
        params_(test::EngineParamsFor(save_path_.c_str())),
        data_(MakeFile(file_bytes)),
        key_(base::MD5HexDigest(data_)),
        seed_(SeedOf(data_)),
        blocks_((data_.size() + kBlock - 1) / kBlock) {
    params_.start_p2p_throttler = 0;
    params_.task_http_connections = 0;
  }

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(library_.Load(kLibraryPath, &error)) << error;
    ASSERT_TRUE(rendezvous_.Start());
    servers_.push_back(rendezvous_.Param());
    setenv("QUILLON_NAT_DURATIONS", durations_, 1);
    mkdir(save_path_.c_str(), 0700);
  }
  void TearDown() override {
    library_.StopEngine();
    unsetenv("QUILLON_NAT_DURATIONS");
    unsetenv("QUILLON_NAT_TEST_DIAL");
  }

  ScriptedPeer::Options PeerOptions(Fault fault = Fault::kNone, uint64 client_id = 7001) {
    ScriptedPeer::Options options;
    options.client_id = client_id;
    options.task_id = kTaskId;
    options.file = data_;
    options.held = Held(8, blocks_);
    options.fault = fault;
    return options;
  }

  void StartEngine() {
    logins_before_ = rendezvous_.Count("login");
    accepts_before_ = 0;
    for (const std::string& message : callback_.Messages())
      accepts_before_ += message.find(kAccepting) != std::string::npos;
    params_.cis_list = servers_.data();
    params_.cis_count = static_cast<int32_t>(servers_.size());
    ASSERT_TRUE(library_.StartEngine(&params_, &callback_));
  }
  // The engine holds every block but those from |missing_from| on: the
  // partial file is written with zeros there and its saved bitmap marks the
  // rest verified. |seed| replaces the fixture's (which names no server).
  void StartTask(size_t missing_from, const std::string* seed = nullptr) {
    const std::string& task_seed = seed ? *seed : seed_;
    std::string partial = data_;
    std::fill(partial.begin() + static_cast<long>(missing_from * kBlock), partial.end(),
              '\0');
    ASSERT_TRUE(test::WriteFile(save_path_ + "f.bin.ql", partial));
    std::string bbm(missing_from, '\x08');
    bbm.resize(blocks_, '\0');
    ASSERT_TRUE(library_.AddTaskEx(key_.c_str(), save_path_.c_str(), bbm.data(),
                                   static_cast<int>(bbm.size()), task_seed.data(),
                                   static_cast<int>(task_seed.size())));
    ASSERT_TRUE(callback_.WaitFor("add " + key_ + " 0"));
    ASSERT_TRUE(library_.StartTask(key_.c_str()));
    ASSERT_TRUE(callback_.WaitFor("start " + key_ + " 0"));
  }
  // The port the engine started last listens on: the local port of its
  // login.
  uint16 ListenPort() {
    EXPECT_TRUE(rendezvous_.WaitFor("login", logins_before_ + 1));
    EXPECT_TRUE(callback_.WaitForMessage(kAccepting, accepts_before_ + 1));
    for (const auto& client : rendezvous_.Clients()) {
      if (client.client_id == kEngineClientId)
        return static_cast<uint16>(client.nat_port);
    }
    ADD_FAILURE() << "the engine did not log in";
    return 0;
  }
  void ExpectCompleteAndCorrect() {
    ASSERT_TRUE(callback_.WaitFor("complete " + key_ + " 5", std::chrono::seconds(30)));
    EXPECT_TRUE(test::ReadFile(save_path_ + "f.bin") == data_);
  }
  // The engine dialled |peer|, completed the file from it, and the peer
  // fetched the first piece from the engine, every block intact.
  void ExpectADialledPeerAndTheEngineCompleteEachOther(ScriptedPeer& peer) {
    EXPECT_TRUE(peer.WaitForPrefix("handshake task=9002"));
    ExpectCompleteAndCorrect();
    EXPECT_TRUE(peer.WaitForPrefix("received", 8));
    EXPECT_TRUE(peer.HoldsWholeFile());
    ExpectAnswering(1);
  }
  void ExpectAnswering(int marker) {
    ASSERT_TRUE(library_.UserAction(-1, marker, 0));
    EXPECT_TRUE(callback_.WaitFor("user -1 " + std::to_string(marker) + " 0"));
  }

  const char* const durations_;
  test::ScopedTempFolder folder_;
  const std::string save_path_;
  test::Zarnith3Library library_;
  test::RendezvousServer rendezvous_;
  std::vector<P2SPServerParam> servers_;
  EngineParams params_;
  test::RecordingEngineCallback callback_;
  const std::string data_;
  const std::string key_;
  const std::string seed_;
  const size_t blocks_;
  size_t logins_before_ = 0;
  size_t accepts_before_ = 0;
};

TEST_F(PeerSessionTest, TheEngineDialsAPeerAndBlocksFlowBothWays) {
  ScriptedPeer peer(PeerOptions());
  ASSERT_TRUE(peer.Listen());
  setenv("QUILLON_NAT_TEST_DIAL", ("127.0.0.1:" + std::to_string(peer.port())).c_str(),
         1);
  StartEngine();
  StartTask(24);
  ExpectADialledPeerAndTheEngineCompleteEachOther(peer);
}

TEST_F(PeerSessionTest, TheEngineFindsAPeerThroughTheRendezvousServerAndDialsIt) {
  // The server names a holder of the task that only listens; the engine
  // dials it on its own: on its side of the NAT when both share a public
  // address, else at its public address. The other address leads nowhere.
  const uint32 kLoopback = 0x7F000001;
  const uint16 kNowhere = 9;
  const struct Case {
    const char* name;
    // The public address the server tells the engine (0: the one it sees).
    uint32 engine_public_ip;
    bool at_public_address;
  } cases[] = {
      {"same public address", 0, false},
      {"another public address", 0x0A090909, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rendezvous_.set_public_address(c.engine_public_ip, c.engine_public_ip ? 4000 : 0);
    ScriptedPeer peer(PeerOptions());
    ASSERT_TRUE(peer.Listen());
    test::RendezvousServer::Client holder;
    holder.client_id = 7001;
    holder.nat_ip = holder.public_ip = kLoopback;
    holder.public_port = c.at_public_address ? peer.port() : kNowhere;
    holder.nat_port = c.at_public_address ? kNowhere : peer.port();
    holder.tasks.insert(kTaskId);
    rendezvous_.AddClient(holder);
    StartEngine();
    StartTask(24);
    ExpectADialledPeerAndTheEngineCompleteEachOther(peer);
    library_.StopEngine();
    callback_.Take();
    ASSERT_EQ(0, remove((save_path_ + "f.bin").c_str()));
  }
}

TEST_F(PeerSessionTest, APeerDialsInAndBlocksFlowBothWays) {
  StartEngine();
  StartTask(24);
  ScriptedPeer peer(PeerOptions());
  ASSERT_TRUE(peer.Dial(ListenPort()));
  EXPECT_TRUE(peer.WaitForPrefix("bitmap n=" + std::to_string(blocks_)));
  ExpectCompleteAndCorrect();
  EXPECT_TRUE(peer.WaitForPrefix("received", 8));
  EXPECT_TRUE(peer.HoldsWholeFile());
  ExpectAnswering(1);
}

TEST_F(PeerSessionTest, AMisbehavingPeerLeavesTheEngineRunningAndTheFileCorrect) {
  const struct Case {
    const char* name;
    Fault fault;
    // The engine ends the connection for it.
    bool closes;
  } cases[] = {
      {"short bitmap", Fault::kShortBitmap, false},
      {"empty bitmap", Fault::kEmptyBitmap, false},
      {"index at or beyond the block count", Fault::kBadIndex, false},
      {"data for another task", Fault::kForeignTask, false},
      // A block of the wrong size ends the session; its blocks go to others.
      {"data of the wrong size", Fault::kWrongSize, true},
      {"oversized frame", Fault::kOversizedFrame, true},
      {"unknown type byte", Fault::kUnknownType, true},
      {"no handshake", Fault::kNoHandshake, true},
      {"a flood of requests", Fault::kRequestFlood, false},
      {"corrupted block bytes", Fault::kCorruptBlocks, false},
  };
  int marker = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    callback_.set_record_blocks(c.fault == Fault::kCorruptBlocks);
    StartEngine();
    StartTask(24);
    const uint16 port = ListenPort();
    {
      ScriptedPeer faulty(PeerOptions(c.fault, 7100 + static_cast<uint64>(marker)));
      ASSERT_TRUE(faulty.Dial(port));
      if (c.closes) {
        EXPECT_TRUE(faulty.WaitForPrefix("closed"));
      } else {
        // The bitmap asked for behind the fault came back.
        EXPECT_TRUE(faulty.WaitForPrefix("fault done"));
        EXPECT_TRUE(faulty.WaitForPrefix("bitmap", 2));
      }
      EXPECT_EQ(0u, faulty.CountPrefix("received 0 bad"));
      if (c.fault == Fault::kBadIndex) {
        // Blocks outside the file are never answered.
        EXPECT_EQ(0u, faulty.CountPrefix("dropped"));
      }
      if (c.fault == Fault::kShortBitmap || c.fault == Fault::kEmptyBitmap) {
        // The missing block lies beyond what the bitmap advertises.
        EXPECT_EQ(0u, faulty.CountPrefix("served"));
      }
      if (c.fault == Fault::kCorruptBlocks) {
        // The piece failed its check and its block was given back (a peer
        // that arrived while the check ran would not be asked for it).
        EXPECT_TRUE(callback_.WaitFor("block " + key_ + " 24 0"));
      }
      ExpectAnswering(++marker);
    }
    // A good peer completes the file.
    if (callback_.Count("complete " + key_ + " 5") == 0) {
      ScriptedPeer good(PeerOptions(Fault::kNone, 7200 + static_cast<uint64>(marker)));
      ASSERT_TRUE(good.Dial(port));
      ExpectCompleteAndCorrect();
    } else {
      EXPECT_TRUE(test::ReadFile(save_path_ + "f.bin") == data_);
    }
    ExpectAnswering(++marker);
    library_.StopEngine();
    callback_.Take();
    ASSERT_EQ(0, remove((save_path_ + "f.bin").c_str()));
  }
}

TEST_F(PeerSessionTest, ASecondConnectionOfOnePeerIsClosed) {
  StartEngine();
  StartTask(24);
  const uint16 port = ListenPort();
  ScriptedPeer first(PeerOptions(Fault::kEmptyBitmap, 7300));
  ASSERT_TRUE(first.Dial(port));
  ASSERT_TRUE(first.WaitForPrefix("bitmap"));
  ScriptedPeer second(PeerOptions(Fault::kNone, 7300));
  ASSERT_TRUE(second.Dial(port));
  EXPECT_TRUE(second.WaitForPrefix("closed"));
  EXPECT_EQ(0u, first.CountPrefix("closed"));
  // The first one's registration survived the refusal: it is still served.
  ExpectAnswering(1);
}

TEST_F(PeerSessionTest, StoppingTheTaskClosesItsSessions) {
  StartEngine();
  StartTask(24);
  ScriptedPeer peer(PeerOptions(Fault::kEmptyBitmap));
  ASSERT_TRUE(peer.Dial(ListenPort()));
  ASSERT_TRUE(peer.WaitForPrefix("bitmap"));
  ASSERT_TRUE(library_.StopTask(key_.c_str()));
  EXPECT_TRUE(peer.WaitForPrefix("closed"));
  // A new session of the stopped task is taken at the handshake and closed
  // at its first check.
  ScriptedPeer late(PeerOptions(Fault::kNone, 7400));
  ASSERT_TRUE(late.Dial(ListenPort()));
  EXPECT_TRUE(late.WaitForPrefix("handshake"));
  EXPECT_TRUE(late.WaitForPrefix("closed"));
  ExpectAnswering(1);
}

TEST_F(PeerSessionTest, AFloodOfRequestsGetsNoMoreThanTheQueuedAnswers) {
  // Answers leave slowly: requests pile up faster than they are answered.
  params_.max_upload_speed = 64 * 1024;
  StartEngine();
  StartTask(24);
  ScriptedPeer flood(PeerOptions(Fault::kRequestFlood));
  ASSERT_TRUE(flood.Dial(ListenPort()));
  ASSERT_TRUE(flood.WaitForPrefix("fault done"));
  // Every request was read before this answer went out.
  ASSERT_TRUE(flood.WaitForPrefix("bitmap", 2));
  // Beyond the queue's 32 answers (and one the peer asked for itself), each
  // request was turned down.
  EXPECT_TRUE(callback_.WaitForMessage("send_DataResponse send failed", 1000 - 32));
  library_.StopEngine();
  flood.Stop();
  // Of 1000 requests for one block, at most a queue's worth were answered.
  EXPECT_GE(32u, flood.CountPrefix("dropped"));
}

TEST_F(PeerSessionTest, BandwidthLimitsHoldAsUpperBounds) {
  const struct Case {
    const char* name;
    bool upload;
  } cases[] = {{"download", false}, {"upload", true}};
  const uint32 kLimit = 256 * 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    params_.max_download_speed = c.upload ? 0 : kLimit;
    params_.max_upload_speed = c.upload ? kLimit : 0;
    StartEngine();
    // Downloading, the engine lacks everything; uploading, the peer does.
    StartTask(c.upload ? 24 : 0);
    ScriptedPeer::Options options = PeerOptions();
    options.held = c.upload ? Held(24, blocks_) : Held(0, blocks_);
    options.window = 4;
    ScriptedPeer peer(options);
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(peer.Dial(ListenPort()));
    uint64 bytes = 0;
    if (c.upload) {
      ASSERT_TRUE(peer.WaitForPrefix("received", 24, std::chrono::seconds(60)));
      bytes = peer.bytes_received();
    } else {
      ASSERT_TRUE(callback_.WaitFor("complete " + key_ + " 5", std::chrono::seconds(60)));
      bytes = data_.size();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // A budget is granted once a second, from the second refill on.
    EXPECT_LE(static_cast<double>(bytes), kLimit * (seconds + 1.0) + kBlock)
        << bytes << " bytes in " << seconds << " s";
    library_.StopEngine();
    callback_.Take();
    remove((save_path_ + "f.bin").c_str());
  }
}

TEST_F(PeerSessionTest, PeersThatFloodLeaveMemoryFlatWhileAnotherDownloadCompletes) {
  if (!test::NginxServer::IsAvailable())
    GTEST_SKIP() << "no nginx on this machine";
  // A file of 4 GiB that nobody holds: each bitmap answer is 256 KiB.
  const uint64 kLargeTask = 9003;
  const int64 kLargeSize = int64{4} << 30;
  test::SeedFileInfo large;
  large.name = "large.bin";
  large.size = kLargeSize;
  large.md5 = "0123456789abcdef0123456789abcdef";
  large.piece_md5.assign(static_cast<size_t>(test::SeedPieceCount(kLargeSize)),
                         "fedcba9876543210fedcba9876543210");
  test::SeedOptions large_options;
  large_options.task_id = kLargeTask;
  large_options.urls = {"http://127.0.0.1:9/large.bin"};
  const std::string large_seed = test::SeedDocument(large, large_options);
  // And a small one that nginx serves.
  const std::string www = folder_.path() + "/www";
  ASSERT_EQ(0, mkdir(www.c_str(), 0700));
  test::SeedFileInfo small;
  ASSERT_TRUE(test::WriteSampleFile(www + "/small.bin", 8 << 20, 5, &small));
  test::NginxServerOptions nginx_options;
  nginx_options.rate_limit = 4 << 20;
  test::NginxServer nginx(www, nginx_options);
  ASSERT_TRUE(nginx.Start()) << nginx.error();
  test::SeedOptions small_options;
  small_options.task_id = 9004;
  small_options.urls = {nginx.Url("/small.bin")};
  const std::string small_seed = test::SeedDocument(small, small_options);

  params_.task_http_connections = 2;
  StartEngine();
  ASSERT_TRUE(library_.AddTaskEx(large.md5.c_str(), save_path_.c_str(), nullptr, 0,
                                 large_seed.data(), static_cast<int>(large_seed.size())));
  ASSERT_TRUE(callback_.WaitFor("add " + large.md5 + " 0"));
  ASSERT_TRUE(library_.StartTask(large.md5.c_str()));
  ASSERT_TRUE(callback_.WaitFor("start " + large.md5 + " 0"));
  const uint16 port = ListenPort();
  // The downloaded file is mapped: its pages are not what the floods hold.
  const int64 before = test::AnonymousResidentBytes();

  ScriptedPeer::Options options = PeerOptions(Fault::kBitmapFlood, 7500);
  options.task_id = kLargeTask;
  options.file.clear();
  options.held.clear();
  ScriptedPeer asker(options);
  options.fault = Fault::kPeerListFlood;
  options.client_id = 7501;
  ScriptedPeer lister(options);
  ASSERT_TRUE(asker.Dial(port));
  ASSERT_TRUE(lister.Dial(port));
  ASSERT_TRUE(library_.AddTaskEx(small.md5.c_str(), save_path_.c_str(), nullptr, 0,
                                 small_seed.data(), static_cast<int>(small_seed.size())));
  ASSERT_TRUE(callback_.WaitFor("add " + small.md5 + " 0"));
  ASSERT_TRUE(library_.StartTask(small.md5.c_str()));

  // The peer that reads nothing is closed; every list of the other was read
  // (the bitmap asked for behind them came back) and dropped. A sanitizer
  // slows the 200,000 peers of the lists down many times.
  const std::chrono::seconds wait(test::kUnderSanitizer ? 150 : 30);
  EXPECT_TRUE(callback_.WaitForMessage(
      "[Nat]: client[9003] does not take what it asks for", 1, wait));
  EXPECT_TRUE(lister.WaitForPrefix("fault done", 1, wait));
  EXPECT_TRUE(lister.WaitForPrefix("peers", 1, wait));
  EXPECT_TRUE(callback_.WaitFor("complete " + small.md5 + " 5", wait));
  EXPECT_TRUE(test::ReadFile(save_path_ + "small.bin") ==
              test::ReadFile(www + "/small.bin"));
  // A sanitizer's shadow memory grows with whatever the process touches, so
  // the resident size says something only without one.
  const int64 grown = test::AnonymousResidentBytes() - before;
  if (!test::kUnderSanitizer) {
    EXPECT_LT(grown, int64{8} << 20) << grown << " bytes more";
  }
  ExpectAnswering(1);
  asker.Stop();
  lister.Stop();
  library_.StopEngine();
  remove((save_path_ + "large.bin.ql").c_str());
}

// A completed file on a share that stops answering while peers ask for its
// blocks: the reads wait on the download's write thread, never the engine's
// I/O thread (before, it read each block itself), so another download
// completes meanwhile, the engine answers, and its stop returns; once the
// share answers, the peer gets every block it asked for.
TEST_F(PeerSessionTest, BlocksServedFromAShareThatHangsNeverHoldTheEnginesThread) {
  test::HungShare share(folder_.path() + "/backing", folder_.path() + "/share");
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  const std::string seeding = share.mount_point() + "/games/";
  ASSERT_EQ(0, mkdir(seeding.c_str(), 0700));
  // The other download, from the HTTP server double into a folder elsewhere.
  const std::string other = MakeFile(40 * kBlock + 77);
  const std::string other_key = base::MD5HexDigest(other);
  test::HttpTestServer server;
  server.SetHandler("/other.bin", [&other](const test::HttpRequest& request) {
    return test::HttpResponse::PartOf(other, request);
  });
  const std::string other_seed =
      SeedOf(other, server.Url("/other.bin"), 9005, "other.bin");
  params_.task_http_connections = 2;

  // The engine holds the whole file on the share: checked again at the
  // start, it completes there.
  StartEngine();
  ASSERT_TRUE(test::WriteFile(seeding + "f.bin.ql", data_));
  const std::string bbm(blocks_, '\x08');
  ASSERT_TRUE(library_.AddTaskEx(key_.c_str(), seeding.c_str(), bbm.data(),
                                 static_cast<int>(bbm.size()), seed_.data(),
                                 static_cast<int>(seed_.size())));
  ASSERT_TRUE(callback_.WaitFor("add " + key_ + " 0"));
  ASSERT_TRUE(library_.StartTask(key_.c_str()));
  ASSERT_TRUE(callback_.WaitFor("complete " + key_ + " 5", std::chrono::seconds(60)))
      << testing::PrintToString(callback_.Lines());
  const uint16 port = ListenPort();
  ASSERT_NE(0, port);

  ScriptedPeer::Options options = PeerOptions(Fault::kNone, 7600);
  options.held = std::string(blocks_, '0');
  options.window = 4;
  ScriptedPeer peer(options);
  ASSERT_TRUE(share.Block());
  {
    test::ShareWatchdog watchdog(&share, std::chrono::seconds(60));
    ASSERT_TRUE(peer.Dial(port));
    // A read of a block asked for waits in the share.
    ASSERT_TRUE(share.WaitForHeld(1)) << testing::PrintToString(peer.Lines());
    // The engine goes on: the other download completes, a look is answered.
    ASSERT_TRUE(library_.AddTaskEx(other_key.c_str(), save_path_.c_str(), nullptr, 0,
                                   other_seed.data(),
                                   static_cast<int>(other_seed.size())));
    ASSERT_TRUE(callback_.WaitFor("add " + other_key + " 0"));
    ASSERT_TRUE(library_.StartTask(other_key.c_str()));
    EXPECT_TRUE(
        callback_.WaitFor("complete " + other_key + " 5", std::chrono::seconds(60)))
        << testing::PrintToString(callback_.Lines());
    EXPECT_EQ(other_key, base::MD5HexDigest(test::ReadFile(save_path_ + "other.bin")));
    ExpectAnswering(1);
    const std::vector<pid_t> held = share.held_callers_in(getpid());
    EXPECT_FALSE(held.empty());
    for (pid_t caller : held)
      EXPECT_EQ("zarnith3 write", ThreadName(caller)) << caller;
    EXPECT_EQ(0u, peer.CountPrefix("received"));
    EXPECT_FALSE(watchdog.fired()) << "the engine's thread waited in the share";
  }

  // The share answers: the peer gets every block, each intact.
  ASSERT_TRUE(share.Release());
  EXPECT_TRUE(peer.WaitForPrefix("received", blocks_, std::chrono::seconds(60)))
      << testing::PrintToString(peer.Lines());
  EXPECT_TRUE(peer.HoldsWholeFile());
  peer.Stop();

  // Hung again under another peer's reads, the engine's stop returns.
  options.client_id = 7601;
  ScriptedPeer late(options);
  ASSERT_TRUE(share.Block());
  {
    test::ShareWatchdog watchdog(&share, std::chrono::seconds(60));
    ASSERT_TRUE(late.Dial(port));
    ASSERT_TRUE(share.WaitForHeld(1)) << testing::PrintToString(late.Lines());
    library_.StopEngine();
    EXPECT_FALSE(watchdog.fired()) << "the stop waited for the share";
    for (pid_t caller : share.held_callers_in(getpid()))
      EXPECT_EQ("zarnith3 write", ThreadName(caller)) << caller;
  }
  // The share answers: the writer's thread ends on its own.
  ASSERT_TRUE(share.Release());
  ASSERT_TRUE(EngineThreadsEnd(std::chrono::seconds(60)))
      << testing::PrintToString(EngineThreads());
  late.Stop();
  share.End();
}

// The last blocks of a download: 64 whole blocks and a 65th of one byte, nine
// pieces; the engine holds the first four. The peer network steps once a
// second as designed, and asks each peer for its blocks again every 30 steps
// (counted from the engine's start): that refresh would restart a session
// that stopped asking. A download completes only by its answers when it
// completes before any such refresh reached its good peer; a run that a
// refresh reached first (a slow machine, or a start near the 30th step)
// shows nothing and is run again.
const char kDesignedDurations[] =
    "tick_ms=1000,reply_ms=2000,ping_ticks=2,cycle_ticks=4,check_ms=100,"
    "server_idle_ms=600000";
// Only ends a broken run.
const std::chrono::minutes kEndgamePatience(3);
const size_t kEngineHolds = 32;
// A bitmap request the good peer received from the engine.
const char kRefreshed[] = "engine asks for the bitmap";

// A download from a peer that holds the whole file into a share that stops
// answering: the engine asks the peer for no more blocks once the task's
// writes hold what its disk may be behind by, as its HTTP connections stop
// reading, so that the process does not fill its memory with the rest of the
// file; once the share answers, the peer is asked again and the download
// completes.
class PeerWritesTest : public PeerSessionTest {
 protected:
  PeerWritesTest() : PeerSessionTest(64 << 20, kDurations) {}
};

TEST_F(PeerWritesTest, APeerIntoAShareThatHangsFillsNoMemoryWithTheFile) {
  test::HungShare share(folder_.path() + "/backing", save_path_);
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  StartEngine();
  ASSERT_NO_FATAL_FAILURE(StartTask(8));
  const uint16 port = ListenPort();
  ASSERT_TRUE(share.Block());
  // The peer's copy of the file is made before: it is not the engine's.
  ScriptedPeer::Options options = PeerOptions();
  options.held.clear();
  options.quiet = true;
  ScriptedPeer seeder(options);
  const int64 before = test::AnonymousResidentBytes();
  ASSERT_TRUE(seeder.Dial(port));
  ASSERT_TRUE(seeder.WaitForPrefix("handshake task=9002"));
  ASSERT_TRUE(share.WaitForHeld(1));
  // Three of the engine's seconds after its writes began to wait: time
  // enough for it to take tens of megabytes from a peer on this machine.
  auto ticks = [this] { return callback_.Count("speed begin"); };
  const size_t ticks_at_the_hang = ticks();
  ASSERT_TRUE(test::WaitFor([&] { return ticks() >= ticks_at_the_hang + 3; },
                            std::chrono::minutes(2)));
  const uint64 served = seeder.CountPrefix("served ") * uint64{kBlock};
  // What the writes hold before they say they are full, and what the peer
  // had been asked for then (its window).
  EXPECT_LE(served, uint64{6} << 20);
  const int64 grown = test::AnonymousResidentBytes() - before;
  if (!test::kUnderSanitizer) {
    EXPECT_LT(grown, int64{24} << 20) << grown << " bytes more";
  }
  RecordProperty("served_while_the_share_hung", std::to_string(served));

  ASSERT_TRUE(share.Release());
  ExpectCompleteAndCorrect();
  seeder.Stop();
  library_.StopEngine();
  share.End();
}

class PeerEndgameTest : public PeerSessionTest {
 protected:
  PeerEndgameTest() : PeerSessionTest(64 * kBlock + 1, kDesignedDurations) {}

  // What a peer does before the good one dials in.
  struct First {
    ScriptedPeer::Options options;
    // Its line, and the callback's line (none when empty), that end its part.
    std::string peer_line;
    std::string callback_line;
    // It leaves before the good peer comes.
    bool leaves = false;
  };

  // The engine starts with pieces 0 to 3; |first| (when given) plays its part;
  // then a good peer holding every block dials in and the download completes
  // by its answers, before a bitmap refresh reached the good peer, its file
  // correct. |each_block_once|: the good peer was asked for every missing
  // block once, none of them twice. A run that a refresh reached first is
  // run again, a few times.
  void RunEndgame(const First* first, bool each_block_once) {
    const int kTries = 3;
    for (int run = 0; run < kTries; ++run) {
      bool refreshed = false;
      RunEndgameOnce(first, each_block_once, &refreshed);
      if (HasFatalFailure() || !refreshed)
        return;
    }
    ADD_FAILURE() << "a bitmap refresh reached the good peer before the download "
                     "completed, in each of "
                  << kTries << " runs";
  }

  void RunEndgameOnce(const First* first, bool each_block_once, bool* refreshed) {
    callback_.set_record_blocks(true);
    StartEngine();
    StartTask(kEngineHolds);
    const uint16 port = ListenPort();
    std::unique_ptr<ScriptedPeer> before;
    if (first) {
      before.reset(new ScriptedPeer(first->options));
      ASSERT_TRUE(before->Dial(port));
      ASSERT_TRUE(before->WaitForPrefix(first->peer_line, 1, kEndgamePatience));
      if (!first->callback_line.empty()) {
        ASSERT_TRUE(callback_.WaitFor(first->callback_line, kEndgamePatience));
      }
      if (first->leaves)
        before->Stop();
    }
    ScriptedPeer good(PeerOptions(Fault::kNone, 7900));
    ASSERT_TRUE(good.Dial(port));
    const bool complete = callback_.WaitFor("complete " + key_ + " 5", kEndgamePatience);
    *refreshed = good.CountPrefix(kRefreshed) > 0;
    if (!*refreshed) {
      EXPECT_TRUE(complete) << "the download stopped short of its end";
      EXPECT_TRUE(test::ReadFile(save_path_ + "f.bin") == data_);
      if (each_block_once) {
        const std::vector<std::string> lines = good.Lines();
        for (size_t block = kEngineHolds; block < blocks_; ++block) {
          EXPECT_EQ(1, std::count(lines.begin(), lines.end(),
                                  "served " + std::to_string(block)))
              << block;
        }
      }
    }
    library_.StopEngine();
    callback_.Take();
    remove((save_path_ + "f.bin").c_str());
  }
};

TEST_F(PeerEndgameTest, AGoodPeerCompletesAPieceThatAnotherPeerSentWrong) {
  // The first peer answers with a wrong byte for what it holds of the last
  // whole piece (blocks 56 to 63) and leaves, its last requests perhaps
  // unanswered: with one wrong block once it is stored, with the whole piece
  // once the piece failed its check and was taken back. The good peer's
  // blocks then complete the piece, which fails and is fetched again.
  const struct Case {
    const char* name;
    std::string held;
    int done_block;
    int done_state;
  } cases[] = {
      {"one wrong block", std::string(56, '0') + "1" + std::string(8, '0'), 56, 4},
      {"the whole piece wrong", Held(56, blocks_), 63, 0},
  };
  const int kRuns = 8;
  for (const Case& c : cases) {
    for (int run = 0; run < kRuns; ++run) {
      SCOPED_TRACE(std::string(c.name) + ", run " + std::to_string(run));
      First bad;
      bad.options = PeerOptions(Fault::kWrongBytes, 7800);
      bad.options.held = c.held;
      bad.peer_line = "served";
      bad.callback_line = "block " + key_ + " " + std::to_string(c.done_block) + " " +
                          std::to_string(c.done_state);
      bad.leaves = true;
      RunEndgame(&bad, false);
      if (HasFailure())
        return;
    }
  }
}

TEST_F(PeerEndgameTest, TheLastBlocksComeFromOnePeerAlsoPastASilentOne) {
  // A silent peer takes requests for every block and answers none, and stays:
  // the blocks it was asked for are asked of the good peer too.
  First silent;
  silent.options = PeerOptions(Fault::kSilent, 7700);
  silent.peer_line = "unanswered";
  const struct Case {
    const char* name;
    const First* first;
  } cases[] = {{"one peer", nullptr}, {"a silent peer first", &silent}};
  const int kRuns = 3;
  for (const Case& c : cases) {
    for (int run = 0; run < kRuns; ++run) {
      SCOPED_TRACE(std::string(c.name) + ", run " + std::to_string(run));
      RunEndgame(c.first, true);
      if (HasFailure())
        return;
    }
  }
}

TEST_F(PeerEndgameTest, ASessionWithALostRequestAsksForBlocksThatCameBack) {
  // A silent peer is asked for blocks and leaves; the good peer lost the one
  // request it had and asked nothing more. The silent peer's blocks come
  // back when it leaves, and the good peer, woken with its request still
  // out, asks for them at once; its answers show that the first request was
  // lost, and that block is asked again: all before a bitmap refresh reached
  // the good peer (a run that one reached first is run again).
  const int kTries = 3;
  for (int run = 0; run < kTries; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    StartEngine();
    StartTask(kEngineHolds);
    const uint16 port = ListenPort();
    ScriptedPeer silent(PeerOptions(Fault::kSilent, 7700));
    ASSERT_TRUE(silent.Dial(port));
    ASSERT_TRUE(silent.WaitForPrefix("unanswered", 1, kEndgamePatience));
    ScriptedPeer losing(PeerOptions(Fault::kLosesFirstRequest, 7900));
    ASSERT_TRUE(losing.Dial(port));
    ASSERT_TRUE(losing.WaitForPrefix("unanswered", 1, kEndgamePatience));
    std::string lost;
    for (const std::string& line : losing.Lines()) {
      if (line.compare(0, 11, "unanswered ") == 0)
        lost = line.substr(11);
    }
    silent.Stop();
    const bool complete = callback_.WaitFor("complete " + key_ + " 5", kEndgamePatience);
    if (losing.CountPrefix(kRefreshed) > 0) {
      library_.StopEngine();
      callback_.Take();
      remove((save_path_ + "f.bin").c_str());
      continue;
    }
    EXPECT_TRUE(complete) << "the download waited for a bitmap refresh";
    EXPECT_TRUE(test::ReadFile(save_path_ + "f.bin") == data_);
    // The lost block was asked again and answered once.
    const std::vector<std::string> lines = losing.Lines();
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(), "served " + lost)) << lost;
    return;
  }
  ADD_FAILURE() << "a bitmap refresh reached the good peer before the download "
                   "completed, in each of "
                << kTries << " runs";
}

// A larger file that the engine lacks whole: 128 blocks and one more (17
// pieces), fetched from peers only unless a test adds HTTP.
class HostilePeerTest : public PeerSessionTest {
 protected:
  HostilePeerTest() : PeerSessionTest(128 * kBlock + 1, kDurations) {}

  // A peer that holds the whole file.
  ScriptedPeer::Options Holder(Fault fault, uint64 client_id) {
    ScriptedPeer::Options options = PeerOptions(fault, client_id);
    options.held.clear();
    return options;
  }
  // Ends the engine's run and removes the finished file.
  void EndRun() {
    library_.StopEngine();
    callback_.Take();
    remove((save_path_ + "f.bin").c_str());
  }
};

TEST_F(HostilePeerTest, APeerThatSendsWrongBytesAndStaysDoesNotStopTheDownload) {
  // Every block the bad peer sends is wrong; it stays. A piece it sent whole
  // fails and the peer is dropped; a piece it shares with the good peer
  // fails and is fetched again from one peer. The good peer is never
  // dropped and completes the file, every run.
  //
  // How long the good peer alone takes on this machine, now: a run beside
  // the bad peer fetches at most the file twice over from the good peer, so
  // that one taking many times as long (and a second more for the periodic
  // steps it may wait for) has stopped. The reference's own bound only ends
  // a broken run.
  std::chrono::steady_clock::duration alone{};
  {
    SCOPED_TRACE("the good peer alone");
    StartEngine();
    StartTask(0);
    const uint16 port = ListenPort();
    ScriptedPeer good(Holder(Fault::kNone, 7601));
    const auto dialled = std::chrono::steady_clock::now();
    ASSERT_TRUE(good.Dial(port));
    ASSERT_TRUE(callback_.WaitFor("complete " + key_ + " 5", std::chrono::minutes(10)));
    alone = std::chrono::steady_clock::now() - dialled;
    EndRun();
  }
  const auto patience =
      std::chrono::duration_cast<std::chrono::milliseconds>(20 * alone) +
      std::chrono::seconds(1);
  RecordProperty(
      "good_peer_alone_ms",
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(alone).count()));
  const int kRuns = 20;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    StartEngine();
    StartTask(0);
    const uint16 port = ListenPort();
    ScriptedPeer bad(Holder(Fault::kWrongBytes, 7600));
    ScriptedPeer good(Holder(Fault::kNone, 7601));
    // Either dials first.
    ScriptedPeer& first = run % 2 == 0 ? bad : good;
    ScriptedPeer& second = run % 2 == 0 ? good : bad;
    ASSERT_TRUE(first.Dial(port));
    ASSERT_TRUE(second.Dial(port));
    EXPECT_TRUE(callback_.WaitFor("complete " + key_ + " 5", patience))
        << "the download stopped: not complete after " << patience.count()
        << " ms, twenty times as long as the good peer alone took";
    EXPECT_TRUE(test::ReadFile(save_path_ + "f.bin") == data_);
    EXPECT_EQ(0u, good.CountPrefix("closed"));
    EndRun();
    if (HasFailure())
      return;
  }
}

TEST_F(HostilePeerTest, APeerThatSendsWrongBytesAndStaysBesideHttpLeavesHttpAtWork) {
  // HTTP and the bad peer share pieces: a failed piece is charged to the
  // sources of its blocks, so HTTP is never given up for the peer's bytes.
  test::HttpTestServer server;
  // HTTP answers once the peer's first block has landed, so that the peer's
  // blocks land among HTTP's however slow the machine. The bounds of the
  // waits here only end a broken run.
  const std::chrono::minutes patience(5);
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool gate_open = false;  // guarded by gate_mutex
  server.SetHandler("/f", [&](const test::HttpRequest&) {
    std::unique_lock<std::mutex> hold(gate_mutex);
    gate_changed.wait_for(hold, patience, [&] { return gate_open; });
    return test::HttpResponse::Ok(data_);
  });
  auto set_gate = [&](bool open) {
    std::lock_guard<std::mutex> hold(gate_mutex);
    gate_open = open;
    gate_changed.notify_all();
  };
  auto peer_block_landed = [&] {
    for (const std::string& line : callback_.Lines()) {
      if (line.compare(0, 6 + key_.size(), "block " + key_) == 0 &&
          line.compare(line.size() - 2, 2, " 4") == 0)
        return true;
    }
    return false;
  };
  const std::string seed = SeedOf(data_, server.Url("/f"));
  params_.task_http_connections = 2;
  // Slow enough for the peer's blocks to land among HTTP's.
  params_.max_download_speed = 1 << 20;
  callback_.set_record_blocks(true);
  const int kRuns = 2;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    set_gate(false);
    StartEngine();
    ScriptedPeer bad(Holder(Fault::kWrongBytes, 7610));
    StartTask(0, &seed);
    ASSERT_TRUE(bad.Dial(ListenPort()));
    const auto gate_deadline = std::chrono::steady_clock::now() + patience;
    while (!peer_block_landed() && std::chrono::steady_clock::now() < gate_deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    set_gate(true);
    // HTTP given up (its error reported) would leave the download to the bad
    // peer alone: it would never complete. Either is waited for, however
    // slowly the machine moves the bytes.
    const auto complete_or_http_error = [&] {
      for (const std::string& line : callback_.Lines()) {
        if (line == "complete " + key_ + " 5" ||
            line.find("http error") != std::string::npos)
          return true;
      }
      return false;
    };
    const auto download_deadline = std::chrono::steady_clock::now() + patience;
    while (!complete_or_http_error() &&
           std::chrono::steady_clock::now() < download_deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(1u, callback_.Count("complete " + key_ + " 5")) << "the download stopped";
    EXPECT_TRUE(test::ReadFile(save_path_ + "f.bin") == data_);
    size_t from_the_peer = 0;
    size_t reset = 0;
    for (const std::string& line : callback_.Lines()) {
      EXPECT_EQ(std::string::npos, line.find("http error")) << line;
      const bool block = line.compare(0, 6 + key_.size(), "block " + key_) == 0;
      from_the_peer += block && line.compare(line.size() - 2, 2, " 4") == 0;
      reset += block && line.compare(line.size() - 2, 2, " 0") == 0;
    }
    // The peer's wrong blocks reached the file and were taken back.
    EXPECT_LT(0u, from_the_peer);
    EXPECT_LT(0u, reset);
    EndRun();
    if (HasFailure())
      return;
  }
}

TEST_F(HostilePeerTest, BlocksThatAPeerCannotDeliverGoToTheOthersAtTheirPace) {
  // A peer that answers every request with one byte, and one that takes 32
  // requests and leaves, each before a good peer: the blocks they were asked
  // for come back, and the good peer's download takes at most twice as long
  // as without them (a generous bound: without the claims coming back the
  // good peer gets them one per round trip).
  auto timed_run = [&](const ScriptedPeer::Options* hostile,
                       const char* hostile_line) -> std::chrono::duration<double> {
    StartEngine();
    StartTask(0);
    const uint16 port = ListenPort();
    std::unique_ptr<ScriptedPeer> before;
    if (hostile) {
      before.reset(new ScriptedPeer(*hostile));
      EXPECT_TRUE(before->Dial(port));
      EXPECT_TRUE(before->WaitForPrefix(hostile_line));
    }
    ScriptedPeer good(Holder(Fault::kNone, 7621));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(good.Dial(port));
    EXPECT_TRUE(callback_.WaitFor("complete " + key_ + " 5", std::chrono::seconds(60)));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
    EXPECT_TRUE(test::ReadFile(save_path_ + "f.bin") == data_);
    EndRun();
    return took;
  };
  const struct Case {
    const char* name;
    Fault fault;
    // Its line once its part is played.
    const char* line;
  } cases[] = {
      {"one-byte answers", Fault::kOneByteAnswers, "closed"},
      {"32 requests taken, then gone", Fault::kLeaves, "left"},
  };
  // Runs with and without the hostile peer take turns, so that a machine's
  // load weighs on both alike; each side's fastest run is compared (a busy
  // machine only ever makes a run slower).
  const int kTurns = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double reference = std::numeric_limits<double>::infinity();
    double took = std::numeric_limits<double>::infinity();
    std::string runs;
    for (int turn = 0; turn < kTurns; ++turn) {
      const double plain = timed_run(nullptr, nullptr).count();
      ScriptedPeer::Options hostile = Holder(c.fault, 7620);
      const double with_hostile = timed_run(&hostile, c.line).count();
      if (HasFailure())
        return;
      reference = std::min(reference, plain);
      took = std::min(took, with_hostile);
      runs += " " + std::to_string(plain) + "/" + std::to_string(with_hostile);
    }
    // Below half a second the reference is mostly start-up noise.
    const double bound = 2 * std::max(reference, 0.5);
    EXPECT_LE(took, bound) << "reference " << reference
                           << " s; runs without/with:" << runs;
    if (HasFailure())
      return;
  }
}

}  // namespace
