// The engine's peer network as a host runs it: libzarnith3.so loaded once for
// the whole program, against rendezvous server doubles on 127.0.0.1. Login
// about a second after start with the client id and task list, the public
// address learnt, pings, a new login after a silent server, rotation over the
// servers, a task's peer list, bad answers, and a prompt stop with
// connections open. The peer network's durations are shortened through its
// environment variable, but for the first login's one second.

#include <stdlib.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/md5.h"
#include "gtest/gtest.h"
#include "tests/support/engine_folders_environment.h"
#include "tests/support/engine_params.h"
#include "tests/support/recording_engine_callback.h"
#include "tests/support/rendezvous_server.h"
#include "tests/support/test_support.h"
#include "tests/support/zarnith3_library.h"
#include "vudoz2iderovuv/src/engineInterface.h"

namespace {

const char kLibraryPath[] = ZARNITH3_LIBRARY;
// The engine's client id: its fixed prefix and the number the environment
// below gives it.
const char kClientId[] = "55911074242";
const unsigned long long kTaskId = 9001;
const char kFastDurations[] = "tick_ms=50,reply_ms=2000,ping_ticks=2,cycle_ticks=4";

testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new test::EngineFoldersEnvironment("4242"));

using test::RendezvousServer;

// Keeps the peer network's log lines apart from the other calls.
class NatCallback : public test::RecordingEngineCallback {
 public:
  void OnReserved8(const char* text) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      nat_lines_.push_back(text);
    }
    changed_.notify_all();
  }
  // Waits until |count| log lines of the peer network contain |part|.
  bool WaitForNat(const std::string& part, size_t count = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return CountLocked(part) >= count; });
  }
  size_t CountNat(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(part);
  }

 private:
  size_t CountLocked(const std::string& part) {
    size_t count = 0;
    for (const std::string& line : nat_lines_)
      count += line.find(part) != std::string::npos;
    return count;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> nat_lines_;
};

// A one-piece file, its seed and key.
struct SmallTask {
  SmallTask() : data(100000, 'q') {
    key = base::MD5HexDigest(data);
    seed = "<task id=\"" + std::to_string(kTaskId) +
           "\" gameid=\"3\" version=\"2\"><httpurl><url>http://127.0.0.1:9/f</url>"
           "</httpurl><file name=\"f.bin\" size=\"" +
           std::to_string(data.size()) + "\"><piecesmd5>" + base::MD5HexDigest(data) +
           "</piecesmd5></file></task>";
  }
  std::string data;
  std::string key;
  std::string seed;
};

class PeerNetworkTest : public testing::Test {
 protected:
  PeerNetworkTest()
      : save_path_(folder_.path() + "/games/"),
        params_(test::EngineParamsFor(save_path_.c_str())) {
    // Every file goes to peers; no HTTP connection is made.
    params_.start_p2p_throttler = 0;
    params_.max_downloading_task = 2;
    params_.task_http_connections = 0;
  }

  void SetUp() override {
    // One load for the whole program: the library stays loaded.
    std::string error;
    ASSERT_TRUE(library_.Load(kLibraryPath, &error)) << error;
    ASSERT_TRUE(server_.Start());
    servers_.push_back(server_.Param());
    setenv("QUILLON_NAT_DURATIONS", kFastDurations, 1);
  }
  void TearDown() override {
    library_.StopEngine();
    unsetenv("QUILLON_NAT_DURATIONS");
  }

  void StartEngine() {
    params_.cis_list = servers_.data();
    params_.cis_count = static_cast<int32_t>(servers_.size());
    ASSERT_TRUE(library_.StartEngine(&params_, &callback_));
  }
  // Adds the task and starts it, which hands it to the peer network.
  void StartTask() {
    ASSERT_TRUE(library_.AddTaskEx(task_.key.c_str(), save_path_.c_str(), nullptr, 0,
                                   task_.seed.data(),
                                   static_cast<int>(task_.seed.size())));
    ASSERT_TRUE(callback_.WaitFor("add " + task_.key + " 0"));
    ASSERT_TRUE(library_.StartTask(task_.key.c_str()));
    ASSERT_TRUE(callback_.WaitFor("start " + task_.key + " 0"));
  }
  // The engine still answers commands.
  void ExpectAnswering(int marker) {
    ASSERT_TRUE(library_.UserAction(-1, marker, 0));
    EXPECT_TRUE(callback_.WaitFor("user -1 " + std::to_string(marker) + " 0"));
  }

  test::ScopedTempFolder folder_;
  const std::string save_path_;
  test::Zarnith3Library library_;
  RendezvousServer server_;
  std::vector<P2SPServerParam> servers_;
  EngineParams params_;
  NatCallback callback_;
  SmallTask task_;
};

TEST_F(PeerNetworkTest, LogsInAboutASecondAfterStartWithItsIdAndTasks) {
  unsetenv("QUILLON_NAT_DURATIONS");
  StartEngine();
  StartTask();
  ASSERT_TRUE(server_.WaitFor("login"));
  const std::vector<std::string> log = server_.Log();
  std::string login;
  for (const std::string& line : log) {
    if (line.compare(0, 5, "login") == 0)
      login = line;
  }
  EXPECT_EQ(0u, login.find("login client=" + std::string(kClientId) +
                           " version=1 nat=127.0.0.1:"))
      << login;
  EXPECT_NE(std::string::npos, login.find(" tasks=" + std::to_string(kTaskId))) << login;
  // Seen from the address it connects from: a public address.
  EXPECT_TRUE(callback_.WaitForNat("[Nat]: Login CIS OK: public ip[127.0.0.1]"));
  EXPECT_TRUE(callback_.WaitForNat("peer type[PT_SP]"));
  EXPECT_TRUE(callback_.AllOnOtherThreads());
}

TEST_F(PeerNetworkTest, LearnsThePublicAddressTheServerSees) {
  server_.set_public_address(0x01020304, 999);
  StartEngine();
  EXPECT_TRUE(callback_.WaitForNat(
      "[Nat]: Login CIS OK: public ip[1.2.3.4], public port[999],peer type[PT_NP]"));
}

TEST_F(PeerNetworkTest, PingsAndLogsInAgainWhenTheServerFallsSilent) {
  StartEngine();
  StartTask();
  const std::string ping = "ping client=" + std::string(kClientId);
  ASSERT_TRUE(server_.WaitFor(ping, 2));
  EXPECT_EQ(1u, server_.Count("login"));
  // Every ping names the login's session and the task.
  for (const std::string& line : server_.Log()) {
    if (line.compare(0, ping.size(), ping) == 0) {
      EXPECT_EQ(ping + " session=1001 reply=1 tasks=9001", line);
    }
  }
  server_.set_mode(RendezvousServer::Mode::kSilent);
  // The unanswered ping logs the engine out; it logs in again.
  EXPECT_TRUE(server_.WaitFor("login", 2));
  ExpectAnswering(1);
}

TEST_F(PeerNetworkTest, RefusedLoginsGoToTheServersInTurn) {
  RendezvousServer second;
  ASSERT_TRUE(second.Start());
  servers_.push_back(second.Param(2));
  server_.set_mode(RendezvousServer::Mode::kRefuse);
  second.set_mode(RendezvousServer::Mode::kRefuse);
  StartEngine();
  ASSERT_TRUE(server_.WaitFor("login", 2));
  ASSERT_TRUE(second.WaitFor("login", 2));
  EXPECT_TRUE(callback_.WaitForNat("[Nat]: Login CIS error:1"));
  // In turn: neither server is ever two logins ahead of the other.
  library_.StopEngine();
  const long long first = static_cast<long long>(server_.Count("login"));
  const long long other = static_cast<long long>(second.Count("login"));
  EXPECT_LE(std::llabs(first - other), 1);
}

TEST_F(PeerNetworkTest, AsksForATasksPeersAndTakesTheAnswer) {
  ASSERT_TRUE(test::LoginRawClient(server_.port(), 77, kTaskId));
  StartEngine();
  StartTask();
  EXPECT_TRUE(server_.WaitFor("peers client=" + std::string(kClientId) + " task=9001"));
  EXPECT_TRUE(callback_.WaitForNat("[Nat]: cis recv[PeerListResponseMessage]"));
  EXPECT_TRUE(callback_.WaitForNat("client_id: 77"));
}

TEST_F(PeerNetworkTest, ABadAnswerClosesItsConnectionOnly) {
  struct Case {
    const char* name;
    std::string answer;
  } cases[] = {
      {"only a header", std::string("\x06\x00\x00\x00\x01\x03", 6)},
      {"far too long", std::string("\xff\xff\xff\x7f\x01\x03", 6)},
      {"no such type", std::string("\x08\x00\x00\x00\x01\x63\x08\x01", 8)},
  };
  int marker = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.AnswerNextWith(c.answer);
    const size_t logins = server_.Count("login");
    const size_t closed = server_.Count("closed");
    const size_t accepted = callback_.CountNat("[Nat]: Login CIS OK");
    StartEngine();
    // The bad answer ends its connection; the next login is answered.
    ASSERT_TRUE(server_.WaitFor("login", logins + 2));
    EXPECT_TRUE(server_.WaitFor("closed", closed + 1));
    EXPECT_TRUE(callback_.WaitForNat("[Nat]: Login CIS OK", accepted + 1));
    ExpectAnswering(++marker);
    library_.StopEngine();
  }
}

TEST_F(PeerNetworkTest, StopsPromptlyWithARequestUnanswered) {
  // The server never answers and the engine would wait an hour for it.
  setenv("QUILLON_NAT_DURATIONS", "tick_ms=50,reply_ms=3600000", 1);
  server_.set_mode(RendezvousServer::Mode::kSilent);
  StartEngine();
  StartTask();
  ASSERT_TRUE(server_.WaitFor("login"));
  EXPECT_EQ(1, server_.open_connections());
  library_.StopEngine();
  EXPECT_TRUE(server_.WaitFor("closed"));
}

TEST_F(PeerNetworkTest, StopsPromptlyWhenLoggedInWithTasks) {
  StartEngine();
  StartTask();
  ASSERT_TRUE(callback_.WaitForNat("[Nat]: Login CIS OK"));
  ASSERT_TRUE(server_.WaitFor("peers"));
  library_.StopEngine();
  EXPECT_TRUE(callback_.WaitForNat("[NatStop]: delete downloads return true!"));
}

}  // namespace
