// The peer network root and its rendezvous client against the rendezvous
// server double on 127.0.0.1, with the durations shortened: login one step
// after start, the public address learnt, pings, a new login after a silent
// server, rotation over the servers, peer lists, bad answers, stop; the step
// going on after a step that failed, the public address reported once across
// logins, a resumed task asking for peers at once; and the root's task
// routing and request counts.

#include "nat/root.h"

#include <time.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "gtest/gtest.h"
#include "tests/support/debug_checks.h"
#include "tests/support/peer_wire.h"
#include "tests/support/rendezvous_server.h"
#include "tests/vudoz2iderovuv/src/nat/nat_test_util.h"

namespace {

using nat_test::RunUntil;
using test::RendezvousServer;

using nat_test::FastDurations;

class RootTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    exchange_.servers = {server_.Param()};
  }

  void TearDown() override {
    StopRoot();
    server_.Stop();
  }

  void StartRoot(const ql::nat::durations& timing = FastDurations()) {
    root_.reset(new ql::nat::root(
        io_, &exchange_,
        [this](const boost::asio::ip::address_v4& address, int port) {
          reported_.push_back(address.to_string() + ":" + std::to_string(port));
        },
        timing));
    root_->start();
  }

  void StopRoot() { nat_test::StopAndRelease(io_, root_); }

  bool LoggedIn() { return root_->rendezvous()->logged_in(); }
  ql::nat::local_peer& peer() { return ql::nat::the_local_peer(); }

  boost::asio::io_service io_;
  RendezvousServer server_;
  nat_test::FakeExchange exchange_;
  std::unique_ptr<ql::nat::root> root_;
  std::vector<std::string> reported_;
};

TEST_F(RootTest, LogsInOneStepAfterStartWithItsIdAndTasks) {
  StartRoot();
  root_->add_download(7);
  root_->add_download(3);
  EXPECT_FALSE(root_->rendezvous()->busy());
  EXPECT_EQ(1u, exchange_.Count("[Nat]: root id[55] start ...\n"));
  ASSERT_TRUE(RunUntil(io_, [&] { return LoggedIn(); }));
  const std::string nat = "127.0.0.1:" + std::to_string(peer().nat_port);
  EXPECT_EQ(1u, server_.Count("login client=55 version=1 nat=" + nat + " tasks=3,7"));
  // Seen from 127.0.0.1, which is the local address: not behind NAT.
  EXPECT_EQ(ql::nat::PT_SP, peer().peer_type);
  EXPECT_EQ(0x7F000001u, peer().public_ip);
  EXPECT_EQ(peer().nat_port, peer().public_port);
  EXPECT_EQ(std::vector<std::string>{nat}, reported_);
  EXPECT_EQ(1u, exchange_.Count("[Nat]: Login CIS OK: public ip[127.0.0.1]"));
}

TEST_F(RootTest, AnAnsweredAddressElsewhereMeansBehindNatAndNoPings) {
  server_.set_public_address(0x01020304, 999);
  StartRoot();
  root_->add_download(7);
  ASSERT_TRUE(RunUntil(io_, [&] { return LoggedIn(); }));
  EXPECT_EQ(ql::nat::PT_NP, peer().peer_type);
  EXPECT_EQ(0x01020304u, peer().public_ip);
  EXPECT_EQ(999, peer().public_port);
  EXPECT_EQ(std::vector<std::string>{"1.2.3.4:" + std::to_string(peer().nat_port)},
            reported_);
  // Three peer-list cycles take more than ten steps; a client behind NAT
  // pings in none of them.
  ASSERT_TRUE(
      RunUntil(io_, [&] { return server_.Count("peers client=55 task=7") >= 3; }));
  EXPECT_EQ(0u, server_.Count("ping"));
}

TEST_F(RootTest, PingsKeepTheLoginAlive) {
  StartRoot();
  root_->add_download(7);
  ASSERT_TRUE(RunUntil(io_, [&] { return LoggedIn(); }));
  const std::string ping =
      "ping client=55 session=" + std::to_string(peer().session_id) + " reply=1 tasks=7";
  ASSERT_TRUE(RunUntil(io_, [&] { return server_.Count(ping) >= 3; }));
  EXPECT_TRUE(LoggedIn());
  EXPECT_EQ(1u, server_.Count("login"));
}

TEST_F(RootTest, AServerPingIsAnsweredBeforeTheLoginAnswer) {
  server_.set_server_ping(true);
  StartRoot();
  ASSERT_TRUE(RunUntil(io_, [&] { return LoggedIn(); }));
  EXPECT_EQ(1u, server_.Count("ping client=55 session=0 reply=0"));
}

TEST_F(RootTest, ASilentServerIsLoggedInToAgainAfterTheReplyTimeOut) {
  StartRoot();
  ASSERT_TRUE(RunUntil(io_, [&] { return LoggedIn(); }));
  server_.set_mode(RendezvousServer::Mode::kSilent);
  // The unanswered ping logs out; the next step logs in again.
  ASSERT_TRUE(RunUntil(io_, [&] { return server_.Count("login") >= 2; }));
  EXPECT_GE(server_.Count("ping client=55"), 1u);
  EXPECT_FALSE(LoggedIn());
}

TEST_F(RootTest, RefusedLoginsGoToTheServersInTurn) {
  // Which server each login went to, in order; shared with the servers'
  // threads, which may log after this test's scope.
  struct Order {
    std::mutex mutex;
    std::vector<int> servers;
    size_t size() {
      std::lock_guard<std::mutex> lock(mutex);
      return servers.size();
    }
  };
  auto order = std::make_shared<Order>();
  RendezvousServer others[2];
  RendezvousServer* servers[] = {&server_, &others[0], &others[1]};
  exchange_.servers.clear();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      ASSERT_TRUE(servers[i]->Start());
    }
    servers[i]->set_mode(RendezvousServer::Mode::kRefuse);
    servers[i]->set_log_hook([order, i](const std::string& line) {
      if (line.compare(0, 5, "login") == 0) {
        std::lock_guard<std::mutex> lock(order->mutex);
        order->servers.push_back(i);
      }
    });
    exchange_.servers.push_back(servers[i]->Param(i + 1));
  }
  StartRoot();
  ASSERT_TRUE(RunUntil(io_, [&] { return order->size() >= 5; }));
  EXPECT_FALSE(LoggedIn());
  EXPECT_GE(exchange_.Count("[Nat]: Login CIS error:1, at [ql::nat::root::on_message]"),
            4u);
  std::vector<int> seen;
  {
    std::lock_guard<std::mutex> lock(order->mutex);
    seen = order->servers;
  }
  for (size_t i = 1; i < seen.size(); ++i)
    EXPECT_EQ((seen[i - 1] + 1) % 3, seen[i]) << "login " << i;
  StopRoot();
}

TEST_F(RootTest, APeerListAnswerReachesTheTasksDownload) {
  ASSERT_TRUE(test::LoginRawClient(server_.port(), 77, 7));
  StartRoot();
  root_->add_download(7);
  std::deque<PeerEntry> peers;
  ASSERT_TRUE(RunUntil(io_, [&] { return root_->get_peer_list(7, peers) == 1; }));
  EXPECT_EQ(77u, peers[0].client_id());
  EXPECT_EQ(0x7F000001u, peers[0].public_ip());
  EXPECT_EQ(0x0A000001u, peers[0].nat_ip());
  EXPECT_GE(server_.Count("peers client=55 task=7"), 1u);
  // The asking client now counts as a holder of the task.
  bool holds = false;
  for (const RendezvousServer::Client& client : server_.Clients())
    holds = holds || (client.client_id == 55 && client.tasks.count(7));
  EXPECT_TRUE(holds);
}

TEST_F(RootTest, AResumedTaskAsksForPeersAgain) {
  // The request in flight at the pause is never answered, and the next
  // request cycle is far off: the resumed task waits for neither.
  ql::nat::durations timing = FastDurations();
  timing.reply_timeout = std::chrono::hours(1);
  timing.peer_list_cycle_ticks = 100000;
  StartRoot(timing);
  root_->add_download(7);
  ASSERT_TRUE(RunUntil(io_, [&] { return LoggedIn(); }));
  server_.set_mode(RendezvousServer::Mode::kSilent);
  ASSERT_TRUE(
      RunUntil(io_, [&] { return server_.Count("peers client=55 task=7") >= 1; }));
  root_->pause_download(7);
  root_->resume_download(7);
  server_.set_mode(RendezvousServer::Mode::kAnswer);
  const size_t before = server_.Count("peers client=55 task=7");
  EXPECT_TRUE(RunUntil(
      io_, [&] { return server_.Count("peers client=55 task=7") > before; },
      std::chrono::seconds(5)));
}

TEST_F(RootTest, TheStepGoesOnAfterAStepThatFailed) {
  // The steps of a logged-in root read the clock when they tend a task's
  // sessions: a clock that fails makes every such step fail.
  bool failing = false;
  ql::nat::durations timing = FastDurations();
  timing.clock = [&failing]() -> int64 {
    if (failing)
      throw std::runtime_error("no clock");
    return time(nullptr);
  };
  StartRoot(timing);
  root_->add_download(7);
  ASSERT_TRUE(RunUntil(io_, [&] { return LoggedIn(); }));
  failing = true;
  ASSERT_TRUE(RunUntil(
      io_, [&] { return exchange_.Count("[Nat]: root step exception[no clock]") >= 3; }));
  failing = false;
  // The steps that follow still ping.
  const size_t pings = server_.Count("ping client=55");
  EXPECT_TRUE(RunUntil(io_, [&] { return server_.Count("ping client=55") > pings; }));
}

TEST_F(RootTest, ThePublicAddressIsReportedOnceAcrossLogins) {
  ql::nat::durations timing = FastDurations();
  timing.reply_timeout = std::chrono::milliseconds(300);
  StartRoot(timing);
  ASSERT_TRUE(RunUntil(io_, [&] { return LoggedIn(); }));
  // A silent server logs the root out; a later login succeeds again.
  server_.set_mode(RendezvousServer::Mode::kSilent);
  ASSERT_TRUE(RunUntil(io_, [&] { return !LoggedIn(); }));
  server_.set_mode(RendezvousServer::Mode::kAnswer);
  ASSERT_TRUE(RunUntil(
      io_, [&] { return exchange_.Count("[Nat]: Login CIS OK") == 2 && LoggedIn(); }));
  EXPECT_EQ(1u, reported_.size());
}

TEST_F(RootTest, BadAnswersCloseTheirConnectionAndTheRootGoesOn) {
  struct Case {
    const char* name;
    std::string answer;
  } cases[] = {
      {"only a header", test::PeerFrame(3, "")},
      {"above the bound", std::string("\x07\x00\x01\x00\x01\x03", 6)},
      {"no registered type", test::PeerFrame(99, std::string("\x08\x01", 2))},
      {"a body that does not parse", test::PeerFrame(3, std::string("\x18\x07", 2))},
      {"a message of the wrong kind", test::PeerFrame(12, std::string("\x08\x01", 2))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.AnswerNextWith(c.answer);
    const size_t closed = server_.Count("closed");
    StartRoot();
    // The bad answer ends that request only; a later step logs in.
    ASSERT_TRUE(RunUntil(io_, [&] { return LoggedIn(); }));
    EXPECT_GE(server_.Count("login"), 2u);
    // The server sees the bad answer's connection closed.
    EXPECT_TRUE(server_.WaitFor("closed", closed + 1));
    StopRoot();
  }
}

TEST_F(RootTest, StopIsPromptWithALoginUnanswered) {
  server_.set_mode(RendezvousServer::Mode::kSilent);
  ql::nat::durations timing = FastDurations();
  timing.reply_timeout = std::chrono::hours(1);
  StartRoot(timing);
  root_->add_download(7);
  ASSERT_TRUE(RunUntil(io_, [&] { return server_.Count("login") == 1; }));
  StopRoot();
  EXPECT_TRUE(server_.WaitFor("closed"));
}

TEST_F(RootTest, WithoutServersEveryStepSaysSo) {
  exchange_.servers.clear();
  StartRoot();
  root_->add_download(7);
  ASSERT_TRUE(
      RunUntil(io_, [&] { return exchange_.Count("CIS server count is 0!\n") >= 3; }));
  EXPECT_FALSE(LoggedIn());
}

TEST_F(RootTest, TasksAreRoutedByTheirId) {
  StartRoot();
  root_->add_download(7);
  root_->add_download(7);
  EXPECT_EQ(1u, exchange_.Count("[Nat]: task[7] has start!\n"));
  EXPECT_EQ(1u, root_->download_count());

  EXPECT_TRUE(root_->is_download_pasue(8));
  EXPECT_EQ(
      1u,
      exchange_.Count(
          "[Nat]: don't find tid[8], in function[ql::nat::root::is_download_pasue]!"));
  EXPECT_FALSE(root_->is_download_pasue(7));
  root_->pause_download(7);
  EXPECT_TRUE(root_->is_download_pasue(7));
  root_->resume_download(7);
  EXPECT_FALSE(root_->is_download_pasue(7));
  root_->pause_download(8);
  EXPECT_EQ(1u, exchange_.Count("[Nat]: don't find tid[8], do not pause!\n"));

  PeerEntry own;
  own.set_client_id(55);
  own.set_nat_ip(1);
  own.set_nat_port(2);
  PeerEntry other = own;
  other.set_client_id(66);
  EXPECT_TRUE(root_->add_peer(7, own));
  EXPECT_TRUE(root_->add_peer(7, other));
  EXPECT_FALSE(root_->add_peer(8, other));
  std::deque<PeerEntry> peers;
  EXPECT_EQ(1u, root_->get_peer_list(7, peers));
  EXPECT_EQ(66u, peers[0].client_id());
  EXPECT_EQ(0u, root_->get_peer_list(8, peers));

  std::vector<uint64> ids;
  root_->get_download_list(ids);
  EXPECT_EQ(std::vector<uint64>{7}, ids);

  root_->remove_download(7);
  root_->remove_download(7);
  EXPECT_EQ(1u, exchange_.Count("[Nat]: don't find tid[7], do not remove!\n"));
  EXPECT_EQ(0u, root_->download_count());
  ASSERT_TRUE(RunUntil(io_, [&] {
    return exchange_.Count("[Nat]: remove_impl download tid[7]!\n") == 1;
  }));
}

// An engine whose log output fails on every line.
class ThrowingLogExchange : public nat_test::FakeExchange {
 public:
  void output_message(const char* text) override { throw std::runtime_error("log full"); }
};

TEST_F(RootTest, AFailingLogOutputEndsNothing) {
  ThrowingLogExchange exchange;
  exchange.servers = {server_.Param()};
  server_.set_mode(RendezvousServer::Mode::kRefuse);
  ql::nat::root root(io_, &exchange, ql::nat::root::public_address_callback(),
                     FastDurations());
  root.start();
  // Refused logins log every step; the steps go on.
  EXPECT_TRUE(RunUntil(io_, [&] { return server_.Count("login") >= 3; }));
  root.stop();
  EXPECT_TRUE(RunUntil(io_, [&] { return root.downloads_deleted(); }));
  root.release();
}

class Requester : public IDownloadThrottleable, public IUploadThrottleable {
 public:
  void OnDownloadQuota(unsigned) override {}
  void OnUploadQuota(unsigned) override {}
};

TEST_F(RootTest, BandwidthRequestsAreCountedUntilForgotten) {
  StartRoot();
  Requester requester;
  root_->request_download_bytes(&requester, 100);
  root_->request_download_bytes(&requester, 100);
  root_->request_send_bytes(&requester, 100);
  EXPECT_EQ(3, exchange_.requests);
  root_->cancel_request_download_bytes(&requester);
  root_->cancel_request_send_bytes(&requester);
  root_->stop();
  // One download request is still counted.
  EXPECT_TRUE(RunUntil(io_, [&] { return root_->rendezvous().use_count() == 1; }));
  io_.restart();
  io_.poll();
  EXPECT_FALSE(root_->downloads_deleted());
  root_->forget_download_requests(&requester);
  EXPECT_TRUE(root_->downloads_deleted());
  EXPECT_EQ(3, exchange_.cancels);
}

// The rendezvous client alone, with a stand-in for the root.
class RecordingDelegate : public ql::nat::cis_delegate {
 public:
  void on_message(unsigned type, P2SPMsg* pdu) override { types.push_back(type); }
  void get_download_list(std::vector<uint64>& out) override {}
  std::vector<unsigned> types;
};

TEST_F(RootTest, NoLoginIsQueuedBehindALoginInFlight) {
  server_.set_mode(RendezvousServer::Mode::kSilent);
  P2SPFactory factory;
  ql::nat::connection_env env;
  env.factory = &factory;
  ql::nat::local_peer peer = {};
  peer.cis_list = {server_.Param()};
  RecordingDelegate delegate;
  auto client =
      boost::make_shared<ql::nat::cis>(io_, env, &peer, &delegate, FastDurations());
  client->login();
  ASSERT_TRUE(client->busy());
  for (int i = 0; i < 10; ++i)
    client->login();
  client->request(ql::nat::cis::kPeerList, 7);
  ASSERT_EQ(1u, client->requests().size());
  EXPECT_EQ(ql::nat::cis::kPeerList, client->requests().front().kind);
  // A refused connect is reported as a failed request of its kind.
  client->close();
  ASSERT_TRUE(RunUntil(io_, [&] { return client.use_count() == 1; }));
  peer.cis_list[0].port = 1;
  client->login();
  ASSERT_TRUE(RunUntil(io_, [&] { return !delegate.types.empty(); }));
  EXPECT_EQ(std::vector<unsigned>{3}, delegate.types);
}

TEST_F(RootTest, CallsFromAnotherThreadThanTheIoThreadFailADebugCheck) {
  test::ScopedDebugChecks checks;
  StartRoot();
  Requester requester;
  const struct {
    const char* name;
    std::function<void()> call;
  } kCases[] = {
      {"get_download_list",
       [&] {
         std::vector<uint64> ids;
         root_->get_download_list(ids);
       }},
      {"request_download_bytes", [&] { root_->request_download_bytes(&requester, 0); }},
      {"forget_download_requests", [&] { root_->forget_download_requests(&requester); }},
      {"add_upload_bytes", [&] { root_->add_upload_bytes(1, 10); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t before = checks.Failures().size();
    c.call();  // the I/O thread: the test runs the I/O service
    EXPECT_EQ(before, checks.Failures().size());
    std::thread(c.call).join();
    const std::vector<std::string> failures = checks.Failures();
    ASSERT_EQ(before + 1, failures.size());
    EXPECT_EQ(
        0u, failures.back().find("Check failed: thread_checker_.CalledOnValidThread()"));
  }
}

}  // namespace
