// A task's peer manager inside a started root that has no rendezvous server
// (so the root ticks nothing and the test ticks by hand), with a clock of the
// test's own: merging peers within the candidate limit, hop counts, idle
// sessions and bitmap refreshes, returned blocks waking the sessions, one
// dial a tick on 127.0.0.1, the ways to a peer (LAN with its fall-back, WAN
// with its time-to-live, the tunnel probe of a traversal), unreachable peers kept out,
// the 120-second rule, a paused manager's completions, dialling without descriptors, the
// relay of a traversal request with its extra server, the bounds of the lists of
// unreachable peers, of the peers connected peers report and of the known
// list, the outgoing limit, and the request cycles with their skip while a
// request is in flight.

#include "nat/download.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/unicast.hpp>

#include "gtest/gtest.h"
#include "nat/client.h"
#include "nat/root.h"
#include "tests/support/closed_port.h"
#include "tests/support/descriptor_shortage.h"
#include "tests/support/peer_wire.h"
#include "tests/support/rendezvous_server.h"
#include "tests/support/sanitizer.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/tunnel_server.h"
#include "tests/vudoz2iderovuv/src/nat/fake_icmp.h"
#include "tests/vudoz2iderovuv/src/nat/nat_test_util.h"

namespace {

using boost::asio::ip::tcp;
using nat_test::FakeSession;
using nat_test::RunUntil;

const uint32 kLoopback = 0x7F000001;
// An address that is not this host's: the local peer "behind a NAT" shows it.
const uint32 kElsewhere = 0x0A000001;
const uint64 kTask = 9;

PeerEntry Peer(uint64 client_id, uint32 ip = kLoopback, uint32 port = 1) {
  PeerEntry entry;
  entry.set_client_id(client_id);
  entry.set_public_ip(ip);
  entry.set_public_port(port);
  entry.set_nat_ip(ip);
  entry.set_nat_port(port);
  return entry;
}

int TimeToLive(tcp::socket& socket) {
  boost::asio::ip::unicast::hops hops;
  socket.get_option(hops);
  return hops.value();
}

class PeerManagerTest : public testing::Test {
 protected:
  PeerManagerTest() {
    timing_ = nat_test::FastDurations();
    timing_.clock = [this] { return now_; };
  }
  void SetUp() override {
    root_.reset(new ql::nat::root(
        io_, &exchange_, [](const boost::asio::ip::address_v4&, int) {}, timing_));
    // No ICMP to the test peers' addresses.
    root_->set_trace_options(nat_test::SilentTraceOptions());
    root_->start();
    root_->add_download(kTask);
    item_ = root_->find(kTask);
    ASSERT_NE(nullptr, item_);
  }
  void TearDown() override { nat_test::StopAndRelease(io_, root_); }

  uint32 ListenPort() {
    acceptor_.reset(new tcp::acceptor(io_, tcp::endpoint(tcp::v4(), 0)));
    acceptor_->listen();
    return acceptor_->local_endpoint().port();
  }
  // A port nothing listens on.
  uint32 ClosedPort() {
    const uint16_t port = test::ClosedLoopbackPort();
    EXPECT_NE(0, port);
    return port;
  }
  void Accept() {
    accept_done_ = accepted_ok_ = false;
    accepted_.reset(new tcp::socket(io_));
    acceptor_->async_accept(*accepted_, [this](const boost::system::error_code& error) {
      accepted_ok_ = !error;
      accept_done_ = true;
    });
  }
  uint32 outgoing() { return ql::nat::the_local_peer().outgoing_count; }
  ql::nat::local_peer& me() { return ql::nat::the_local_peer(); }
  // The local peer shows another public address than its own.
  void BehindANat() {
    me().nat_ip = kLoopback;
    me().public_ip = kElsewhere;
  }
  bool Completed() {
    return RunUntil(io_, [&] { return item_->connect_count() == 0; });
  }
  // A tick's WAN connect to a peer with hop count |ttl| at a closed port:
  // its client, or null when the tick connected nothing.
  boost::shared_ptr<ql::nat::client> DialUnreachable(uint64 id, uint32 ttl) {
    PeerEntry peer = Peer(id, kLoopback, ClosedPort());
    peer.set_ttl(ttl);
    item_->add_peer(peer);
    item_->tick();
    if (item_->connect_count() != 1)
      return nullptr;
    return item_->pending_clients().back();
  }
  // The system's time-to-live of a new socket.
  int DefaultTimeToLive() {
    tcp::socket fresh(io_, tcp::v4());
    return TimeToLive(fresh);
  }

  ql::nat::durations timing_;
  int64 now_ = 1700000000;
  boost::asio::io_service io_;
  nat_test::FakeExchange exchange_;
  std::unique_ptr<ql::nat::root> root_;
  ql::nat::download* item_ = nullptr;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::unique_ptr<tcp::socket> accepted_;
  bool accept_done_ = false;
  bool accepted_ok_ = false;
};

TEST_F(PeerManagerTest, MergingKeepsTheCandidateLimitAndOverwritesInPlace) {
  for (uint64 id = 1; id <= 100; ++id)
    item_->add_peer(Peer(id));
  EXPECT_EQ(100u, item_->candidate_count());
  // With exactly 100 waiting a 101st still enters; beyond, nothing does.
  item_->add_peer(Peer(101));
  EXPECT_EQ(101u, item_->candidate_count());
  item_->add_peer(Peer(102));
  EXPECT_EQ(101u, item_->candidate_count());
  EXPECT_EQ(101u, item_->known_count());
}

TEST_F(PeerManagerTest, TheKnownListKeeps300PeersAndStillUpdatesThem) {
  // Candidates with this host's public address are taken and dropped, not
  // dialled: the known list keeps them.
  me().public_ip = kLoopback;
  me().public_port = 1;
  const size_t cap = ql::nat::download::kMaxKnownPeers;
  uint64 id = 1000;
  while (item_->known_count() < cap) {
    while (item_->candidate_count() <= ql::nat::download::kEnoughCandidates)
      item_->add_peer(Peer(++id));
    while (item_->candidate_count() > 0)
      item_->tick();
  }
  EXPECT_EQ(cap, item_->known_count());
  // A new client id still waits as a candidate but is not known; a known one
  // is updated in place.
  const uint64 known_id = 1001;
  item_->add_peer(Peer(++id));
  item_->add_peer(Peer(known_id, kLoopback, 4000));
  EXPECT_EQ(2u, item_->candidate_count());
  std::deque<PeerEntry> known;
  item_->peer_list(known);
  ASSERT_EQ(cap, known.size());
  EXPECT_EQ(known_id, known[0].client_id());
  EXPECT_EQ(4000u, known[0].public_port());
  for (const PeerEntry& entry : known)
    EXPECT_NE(id, entry.client_id());
}

TEST_F(PeerManagerTest, AKnownPeerIsOverwrittenAndHopCountsReachKnownPeersOnly) {
  item_->add_peer(Peer(1));
  item_->add_peer(Peer(2));
  item_->add_peer(Peer(1, kLoopback, 4000));
  EXPECT_EQ(2u, item_->candidate_count());
  std::deque<PeerEntry> known;
  item_->peer_list(known);
  ASSERT_EQ(2u, known.size());
  EXPECT_EQ(1u, known[0].client_id());
  EXPECT_EQ(4000u, known[0].public_port());

  EXPECT_FALSE(item_->set_peer_list(std::deque<PeerEntry>()));
  PeerEntry hops = Peer(2);
  hops.set_ttl(5);
  PeerEntry stranger = Peer(77);
  stranger.set_ttl(9);
  EXPECT_TRUE(item_->set_peer_list({hops, stranger}));
  item_->peer_list(known);
  ASSERT_EQ(2u, known.size());
  EXPECT_EQ(0u, known[0].ttl());
  EXPECT_EQ(5u, known[1].ttl());
}

TEST_F(PeerManagerTest, IdleSessionsAreClosedAndBitmapsAskedForEveryThirtyTicks) {
  FakeSession fresh(1, now_ - 2999);
  FakeSession idle(2, now_ - 3000);
  FakeSession ahead(3, now_ + 100);
  item_->add_client(&fresh);
  item_->add_client(&idle);
  item_->add_client(&ahead);
  for (int t = 1; t <= 30; ++t)
    item_->tick();
  EXPECT_EQ(0, fresh.closes);
  EXPECT_EQ(0, ahead.closes);
  EXPECT_EQ(30, idle.closes);
  EXPECT_EQ(30u, exchange_.Count(
                     "[Nat]: close client[9], 3000 seconds does not receive data!"));
  EXPECT_EQ(1, fresh.bitmap_requests);
  EXPECT_EQ(1, ahead.bitmap_requests);
  item_->remove_client(&fresh);
  item_->remove_client(&idle);
  item_->remove_client(&ahead);
}

TEST_F(PeerManagerTest, ReturnedBlocksWakeEverySessionUnlessPaused) {
  FakeSession first(1, now_), second(2, now_);
  item_->add_client(&first);
  item_->add_client(&second);
  item_->blocks_returned();
  EXPECT_EQ(1, first.asked_again);
  EXPECT_EQ(1, second.asked_again);
  item_->set_paused(true);
  item_->blocks_returned();
  EXPECT_EQ(1, first.asked_again);
  item_->set_paused(false);
  item_->remove_client(&first);
  item_->remove_client(&second);
}

TEST_F(PeerManagerTest, APeerGivenUpIsClosedAndNeitherRegisteredNorDialledAgain) {
  FakeSession bad(5, now_), good(6, now_);
  item_->add_client(&bad);
  item_->add_client(&good);
  item_->give_up_peer(5);
  EXPECT_EQ(1, bad.closes);
  EXPECT_EQ(0, good.closes);
  EXPECT_TRUE(item_->given_up(5));
  item_->remove_client(&bad);
  // A new session of the same peer is refused at its registration.
  FakeSession again(5, now_);
  item_->add_client(&again);
  EXPECT_EQ(1, again.closes);
  EXPECT_EQ(1u, item_->client_count());
  // And it is not dialled.
  item_->add_peer(Peer(5, kLoopback, ClosedPort()));
  item_->tick();
  EXPECT_EQ(0u, item_->connect_count());
  item_->remove_client(&good);
}

TEST_F(PeerManagerTest, AtTheOutgoingLimitNoTickDialsButSessionsAreTended) {
  // The default limits are 100 and 100.
  const struct Case {
    uint32 outgoing;
    bool dials;
  } cases[] = {{199, true}, {150, true}, {200, false}, {250, false}};
  const uint32 closed_port = ClosedPort();
  uint64 id = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outgoing);
    item_->add_peer(Peer(++id, kLoopback, closed_port));
    me().outgoing_count = c.outgoing;
    item_->tick();
    EXPECT_EQ(c.dials ? 1u : 0u, item_->connect_count());
    EXPECT_EQ(c.dials ? 0u : 1u, item_->candidate_count());
    ASSERT_TRUE(Completed());
    me().outgoing_count = 0;
    while (item_->candidate_count() > 0)
      item_->tick();
    ASSERT_TRUE(Completed());
  }
  // At the limit the sessions still get their bitmap requests and idle test.
  FakeSession fresh(1, now_), idle(2, now_ - ql::nat::download::kIdleSeconds);
  item_->add_client(&fresh);
  item_->add_client(&idle);
  item_->add_peer(Peer(++id, kLoopback, closed_port));
  me().outgoing_count = 200;
  for (uint32 t = 0; t < ql::nat::download::kBitmapRefreshTicks; ++t)
    item_->tick();
  EXPECT_EQ(0u, item_->connect_count());
  EXPECT_EQ(1, fresh.bitmap_requests);
  EXPECT_LE(1, idle.closes);
  EXPECT_EQ(0, fresh.closes);
  me().outgoing_count = 0;
  item_->remove_client(&fresh);
  item_->remove_client(&idle);
}

TEST_F(PeerManagerTest, OfTwoSessionsWithOnePeerTheOneDialledByTheLowerIdStays) {
  // The local client id is 55.
  const struct Case {
    const char* name;
    uint64 peer;
    bool first_dialled_here;
    bool second_dialled_here;
    bool first_live;
    bool second_stays;
  } cases[] = {
      {"peer above, ours second", 100, false, true, true, true},
      {"peer above, ours first", 100, true, false, true, false},
      {"peer below, theirs second", 1, true, false, true, true},
      {"peer below, theirs first", 1, false, true, true, false},
      {"both theirs", 1, false, false, true, false},
      {"both ours", 100, true, true, true, false},
      {"the first already closed", 100, true, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSession first(c.peer, time(nullptr), c.first_dialled_here, c.first_live);
    FakeSession second(c.peer, time(nullptr), c.second_dialled_here);
    item_->add_client(&first);
    item_->add_client(&second);
    EXPECT_EQ(c.second_stays ? &second : static_cast<ql::nat::peer_session*>(&first),
              item_->find_client(c.peer));
    EXPECT_EQ(c.second_stays ? 0 : 1, second.closes);
    EXPECT_EQ(c.second_stays && c.first_live ? 1 : 0, first.closes);
    item_->remove_client(&first);
    item_->remove_client(&second);
    EXPECT_EQ(nullptr, item_->find_client(c.peer));
  }
}

TEST(PeerManagerServingOnlyTest, OnlyTheSingleArgumentServerMakesAServingOnlyProcess) {
  const struct Case {
    std::string command_line;
    bool serving_only;
  } cases[] = {
      {std::string("host\0server\0", 12), true},
      {std::string("host\0server", 11), true},
      {std::string("host\0server\0x\0", 14), false},
      {std::string("host\0Server\0", 12), false},
      {std::string("host\0servers\0", 13), false},
      {std::string("host\0", 5), false},
      {std::string(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command_line.size());
    EXPECT_EQ(c.serving_only,
              ql::nat::download::serving_only_command_line(c.command_line));
  }
  // The test program is started with other arguments.
  EXPECT_FALSE(ql::nat::download::serving_only());
}

TEST_F(PeerManagerTest, OneDialATickAndAnUnreachablePeerIsKeptOut) {
  const uint32 open_port = ListenPort();
  const uint32 closed_port = ClosedPort();
  Accept();
  item_->add_peer(Peer(1, kLoopback, open_port));
  item_->add_peer(Peer(2, kLoopback, closed_port));
  item_->tick();
  EXPECT_EQ(1u, item_->connect_count());
  // Not deleted while the connect's completion handler is still to run.
  EXPECT_FALSE(item_->released());
  ASSERT_TRUE(RunUntil(io_, [&] { return accept_done_; }));
  EXPECT_TRUE(accepted_ok_);
  item_->tick();
  ASSERT_TRUE(RunUntil(io_, [&] { return item_->connect_count() == 0; }));
  // The refused peer left the known list and an identical entry stays out.
  EXPECT_EQ(1u, item_->known_count());
  item_->add_peer(Peer(2, kLoopback, closed_port));
  EXPECT_EQ(0u, item_->candidate_count());
  item_->add_peer(Peer(2, kLoopback, closed_port + 1));
  EXPECT_EQ(1u, item_->candidate_count());
  // The local peer is not behind a NAT: no traversal.
  EXPECT_EQ(0u, exchange_.Count("[Nat]: Connect CIS get publicIP and publicPort"));
}

TEST_F(PeerManagerTest, TheLocalPeerAndThisHostAreNotDialled) {
  ql::nat::local_peer& me = ql::nat::the_local_peer();
  me.public_ip = kLoopback;
  me.public_port = 4321;
  item_->add_peer(Peer(me.client_id, 0x0A000001, 80));
  item_->tick();
  item_->add_peer(Peer(3, kLoopback, 4321));
  item_->tick();
  EXPECT_EQ(0u, item_->connect_count());
  EXPECT_EQ(1u,
            exchange_.Count(
                "[Nat]: Purpose of the same host and their address[127.0.0.1:4321]."));
}

TEST_F(PeerManagerTest, APausedManagerClosesACompletedConnectAndStartsNothing) {
  const uint32 port = ListenPort();
  Accept();
  item_->add_peer(Peer(1, kLoopback, port));
  item_->add_peer(Peer(2, kLoopback, port));
  item_->tick();
  ASSERT_EQ(1u, item_->connect_count());
  item_->set_paused(true);
  ASSERT_TRUE(RunUntil(io_, [&] { return item_->connect_count() == 0 && accept_done_; }));
  // The engine closed its end: the accepted socket reads the end of stream.
  char byte;
  boost::system::error_code error;
  accepted_->read_some(boost::asio::buffer(&byte, 1), error);
  EXPECT_EQ(boost::asio::error::eof, error);
  EXPECT_EQ(0u, exchange_.Count("[Nat]: try connect wan peer[127.0.0.1:" +
                                std::to_string(port) + "] success."));
  item_->dial(tcp::endpoint(boost::asio::ip::address_v4(kLoopback), port));
  EXPECT_EQ(0u, item_->connect_count());
  EXPECT_TRUE(item_->released());
}

TEST_F(PeerManagerTest,
       AFailedConnectCompletedWhilePausedRecordsNothingAndProbesNothing) {
  BehindANat();
  PeerEntry lan = Peer(1, kLoopback, ClosedPort());
  lan.set_nat(false);
  lan.set_public_port(ClosedPort());
  PeerEntry wan = Peer(2, kLoopback, ClosedPort());
  wan.set_ttl(5);
  const struct Case {
    const char* name;
    PeerEntry peer;
    uint32 local_public_ip;
  } cases[] = {
      {"LAN, no fall-back", lan, kLoopback},
      {"WAN, no failed peer, no tunnel probe", wan, kElsewhere},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    me().public_ip = c.local_public_ip;
    item_->set_paused(false);
    item_->add_peer(c.peer);
    item_->tick();
    ASSERT_EQ(1u, item_->connect_count());
    item_->set_paused(true);
    ASSERT_TRUE(Completed());
    EXPECT_EQ(0u, item_->failed_count());
    EXPECT_EQ(1u, exchange_.Count("[Nat]: try connect ")) << "only the first attempt";
    EXPECT_EQ(0u, exchange_.Count("[Nat]: Connect CIS get publicIP and publicPort"));
    EXPECT_EQ(0u, exchange_.Count("[Nat]: tunnel address list count is 0!"));
    // The client goes once its connect deadline's wait has ended too.
    EXPECT_TRUE(RunUntil(io_, [&] { return item_->pending_clients().empty(); }));
    std::lock_guard<std::mutex> lock(exchange_.mutex);
    exchange_.lines.clear();
  }
}

TEST_F(PeerManagerTest, ADialWithoutDescriptorsUndoesItsCounts) {
  SKIP_UNDER_SANITIZER(
      "the sanitizers' own checks need descriptors; without any they report "
      "false errors");
  const uint32 port = ListenPort();
  PeerEntry wan = Peer(1, kLoopback, port);
  wan.set_ttl(7);
  item_->add_peer(wan);
  const struct Case {
    const char* name;
    std::function<void()> dial;
  } cases[] = {
      {"LAN (the test hook)",
       [&] { item_->dial(tcp::endpoint(boost::asio::ip::address_v4(kLoopback), port)); }},
      {"WAN", [&] { item_->tick(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32 before = outgoing();
    const size_t failures = exchange_.Count("[Nat]: connect peer exception[");
    // The next socket finds no descriptor left.
    test::ScopedDescriptorShortage shortage(
        test::ScopedDescriptorShortage::Reach::kEvery);
    ASSERT_TRUE(shortage.active());
    c.dial();
    ASSERT_TRUE(shortage.Restore());
    EXPECT_EQ(0u, item_->connect_count());
    EXPECT_EQ(before, outgoing());
    EXPECT_TRUE(item_->released());
    EXPECT_EQ(failures + 1, exchange_.Count("[Nat]: connect peer exception["));
  }
}

TEST_F(PeerManagerTest, ALanFailureGoesToThePublicAddressOnlyForAPeerNotBehindANat) {
  const uint32 open_port = ListenPort();
  // Same public address as the local peer, another port: the LAN way.
  me().public_ip = kLoopback;
  me().public_port = 1;
  const struct Case {
    const char* name;
    bool nat;
    bool public_tried;
  } cases[] = {
      {"not behind a NAT", false, true},
      {"behind a NAT", true, false},
  };
  uint64 id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Accept();
    const uint32 closed_port = ClosedPort();
    PeerEntry peer = Peer(++id, kLoopback, open_port);
    peer.set_nat_port(closed_port);
    peer.set_nat(c.nat);
    const std::string nat_side = "[127.0.0.1:" + std::to_string(closed_port) + "]";
    item_->add_peer(peer);
    item_->tick();
    EXPECT_EQ(1u,
              exchange_.Count("[Nat]: try connect same lan peer" + nat_side + " ..."));
    ASSERT_TRUE(Completed());
    EXPECT_EQ(1u, exchange_.Count("[Nat]: try connect peer" + nat_side + " failed."));
    if (c.public_tried) {
      ASSERT_TRUE(
          RunUntil(io_, [&] { return accept_done_ && item_->connect_count() == 0; }));
    }
    EXPECT_EQ(c.public_tried, accept_done_);
    // The success line names the NAT-side address.
    EXPECT_EQ(c.public_tried ? 1u : 0u,
              exchange_.Count("[Nat]: try connect wan peer" + nat_side + " success."));
    EXPECT_EQ(0u, item_->failed_count());
    acceptor_->cancel();
    RunUntil(io_, [&] { return accept_done_; });
  }
}

TEST_F(PeerManagerTest, AMeasuredHopCountIsTheTimeToLiveBeforeTheConnect) {
  const int system_default = DefaultTimeToLive();
  ASSERT_NE(7, system_default);
  const struct Case {
    uint32 ttl;
    int expected;
  } cases[] = {{0, system_default}, {1, system_default}, {7, 7}};
  uint64 id = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ttl);
    boost::shared_ptr<ql::nat::client> dialling = DialUnreachable(++id, c.ttl);
    ASSERT_TRUE(dialling);
    EXPECT_EQ(c.expected, TimeToLive(dialling->socket()));
    ASSERT_TRUE(Completed());
  }
}

TEST_F(PeerManagerTest, ASuccessfulWanConnectNamesBothAddressesWhenTheyDiffer) {
  const uint32 port = ListenPort();
  const std::string at = "127.0.0.1:" + std::to_string(port);
  PeerEntry direct = Peer(1, kLoopback, port);
  PeerEntry behind = Peer(2, kLoopback, port);
  behind.set_nat_ip(0x0A000007);
  behind.set_nat_port(5);
  const struct Case {
    PeerEntry peer;
    std::string line;
  } cases[] = {
      {direct, "[Nat]: try connect wan peer[" + at + "] success.\n"},
      {behind, "[Nat]: tunnel connect nat2peer NatIP:[10.0.0.7:5], PublicIP: [" + at +
                   "]success.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Accept();
    item_->add_peer(c.peer);
    item_->tick();
    ASSERT_TRUE(
        RunUntil(io_, [&] { return accept_done_ && item_->connect_count() == 0; }));
    EXPECT_EQ(1u, exchange_.Count(c.line));
    EXPECT_EQ(1u, exchange_.Count("[Nat]: try connect wan peer[" + at + "] ...\n"));
    std::lock_guard<std::mutex> lock(exchange_.mutex);
    exchange_.lines.clear();
  }
}

TEST_F(PeerManagerTest, AnUnreachablePeerIsRecordedOnceAndLeavesTheKnownList) {
  const uint32 closed_port = ClosedPort();
  item_->add_peer(Peer(1, kLoopback, closed_port));
  item_->tick();
  // The same addresses again while the first connect is still under way.
  item_->add_peer(Peer(1, kLoopback, closed_port));
  item_->tick();
  EXPECT_EQ(2u, item_->connect_count());
  ASSERT_TRUE(Completed());
  EXPECT_EQ(1u, item_->failed_count());
  EXPECT_EQ(0u, item_->known_count());
  // Another port is another entry.
  item_->add_peer(Peer(1, kLoopback, closed_port + 1));
  EXPECT_EQ(1u, item_->known_count());
  item_->tick();
  ASSERT_TRUE(Completed());
  EXPECT_EQ(2u, item_->failed_count());
  EXPECT_EQ(0u, item_->known_count());
}

TEST_F(PeerManagerTest, UnreachablePeersAreRememberedUpToTheBoundOldestForgottenFirst) {
  const uint32 closed_port = ClosedPort();
  const size_t bound = ql::nat::download::kMaxFailedPeers;
  // Client ids well above the local peer's.
  const uint64 first = 1000;
  const uint64 last = first + bound;
  // The first alone, then batches below the candidate limit, one dial a
  // tick (a batch's failures come in any order).
  item_->add_peer(Peer(first, kLoopback, closed_port));
  item_->tick();
  ASSERT_TRUE(Completed());
  uint64 id = first;
  while (id < last) {
    for (size_t i = 0; i < 100 && id < last; ++i)
      item_->add_peer(Peer(++id, kLoopback, closed_port));
    while (item_->candidate_count() > 0)
      item_->tick();
    ASSERT_TRUE(Completed());
  }
  EXPECT_EQ(bound, item_->failed_count());
  EXPECT_EQ(0u, item_->known_count());
  // The first one fell out and is taken again; the others are still kept out.
  for (uint64 kept = first + 1; kept <= last; ++kept)
    item_->add_peer(Peer(kept, kLoopback, closed_port));
  EXPECT_EQ(0u, item_->candidate_count());
  item_->add_peer(Peer(first, kLoopback, closed_port));
  EXPECT_EQ(1u, item_->candidate_count());
}

TEST_F(PeerManagerTest, PeersOfAConnectedPeerAreBoundedAndGoWithItsSession) {
  const size_t bound = ql::nat::download::kMaxPeersPerReporter;
  // A peer that is not connected is not recorded.
  item_->add_client_peer(500, Peer(1));
  EXPECT_EQ(0u, item_->client_peer_count());
  FakeSession reporter(500, now_);
  item_->add_client(&reporter);
  for (uint64 id = 1; id <= bound + 50; ++id)
    item_->add_client_peer(500, Peer(id));
  EXPECT_EQ(bound, item_->client_peer_count());
  // One already recorded is still updated: it can be relayed to.
  item_->add_client_peer(500, Peer(7, kLoopback, 4000));
  EXPECT_EQ(bound, item_->client_peer_count());
  EXPECT_TRUE(item_->relay_nat_to_peer(Peer(7), 0, 7000));
  EXPECT_FALSE(item_->relay_nat_to_peer(Peer(bound + 1), 0, 7000));
  item_->remove_client(&reporter);
  EXPECT_EQ(0u, item_->client_peer_count());
}

TEST_F(PeerManagerTest, AnOutgoingClientToACandidatesAddressGivesWayAt120Seconds) {
  const uint32 port = ListenPort();
  Accept();
  item_->add_peer(Peer(1, kLoopback, port));
  item_->tick();
  ASSERT_TRUE(RunUntil(io_, [&] { return accept_done_ && item_->connect_count() == 0; }));
  ASSERT_EQ(1u, item_->pending_clients().size());
  boost::shared_ptr<ql::nat::client> first = item_->pending_clients().front();
  EXPECT_EQ(now_, first->created());

  // The known peer comes back as a candidate with each refill.
  now_ += 119;
  item_->tick();
  EXPECT_EQ(0u, item_->connect_count());
  EXPECT_FALSE(first->closed());

  now_ += 1;
  // The first connection stays open on both ends.
  std::unique_ptr<tcp::socket> first_accepted = std::move(accepted_);
  Accept();
  item_->tick();
  EXPECT_EQ(1u, item_->connect_count());
  EXPECT_TRUE(first->closed());
  ASSERT_TRUE(RunUntil(io_, [&] { return accept_done_ && item_->connect_count() == 0; }));
  EXPECT_EQ(now_, item_->pending_clients().back()->created());
}

TEST_F(PeerManagerTest, AFailedWanConnectToANatPeerFromBehindANatIsRelayedThroughAPeer) {
  test::TunnelServer tunnel;
  ASSERT_TRUE(tunnel.Start());
  me().tunnel_list = {tunnel.Param(4)};
  BehindANat();
  test::ScriptedPeer::Options options;
  options.task_id = kTask;
  test::ScriptedPeer relay(options);
  ASSERT_TRUE(relay.Listen());
  item_->dial(tcp::endpoint(boost::asio::ip::address_v4(kLoopback), relay.port()));
  ASSERT_TRUE(RunUntil(io_, [&] { return root_->find_client(kTask, 7001) != nullptr; }));

  PeerEntry target = Peer(99, kLoopback, ClosedPort());
  target.set_nat(true);
  target.set_ttl(5);
  root_->add_client_peer(kTask, 7001, target);
  item_->add_peer(target);
  // The relay's own entry came first: it is connected, so dropped.
  item_->tick();
  EXPECT_EQ(0u, item_->connect_count());
  item_->tick();
  EXPECT_EQ(1u, item_->connect_count());
  ASSERT_TRUE(RunUntil(io_, [&] { return relay.CountPrefix("nat2peer") == 1; }));

  EXPECT_EQ(1u, tunnel.CountPrefix("probe client=55 version=1 from=127.0.0.1:"));
  const uint16 public_port = tunnel.last_seen_port();
  EXPECT_EQ(1u, relay.CountPrefix("nat2peer dst=99 task=9 src=55 public_port=" +
                                  std::to_string(public_port)));
  EXPECT_EQ(1u, exchange_.Count("[Nat]: Connect CIS get publicIP and publicPort"));
  EXPECT_EQ(1u, item_->failed_count());
  // The target is to connect to the probe's port: an extra server listens
  // there (the probe's local port is its public one on loopback).
  EXPECT_EQ(1u, item_->server_count());
  EXPECT_EQ(1u, exchange_.Count("[Nat]: server start accept"));
  const int fd = test::ConnectToLoopback(public_port);
  EXPECT_GE(fd, 0);
  if (fd >= 0)
    close(fd);
}

TEST_F(PeerManagerTest, ATraversalSocketGetsTimeToLive32WhenAHopCountWasMeasured) {
  test::TunnelServer tunnel;
  tunnel.set_mode(test::TunnelServer::Mode::kSilent);
  ASSERT_TRUE(tunnel.Start());
  me().tunnel_list = {tunnel.Param(4)};
  BehindANat();
  const int system_default = DefaultTimeToLive();
  const struct Case {
    uint32 ttl;
    int expected;
  } cases[] = {{0, system_default}, {5, ql::nat::download::kTraversalTtl}};
  uint64 id = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ttl);
    boost::shared_ptr<ql::nat::client> probe = DialUnreachable(++id, c.ttl);
    ASSERT_TRUE(probe);
    const size_t probes = tunnel.CountPrefix("probe");
    ASSERT_TRUE(RunUntil(io_, [&] { return tunnel.CountPrefix("probe") == probes + 1; }));
    EXPECT_EQ(c.expected, TimeToLive(probe->socket()));
    probe->close();
  }
}

TEST_F(PeerManagerTest, ATraversalIsRelayedByTheFirstConnectedPeerThatKnowsTheTarget) {
  me().nat_ip = kLoopback;
  me().nat_port = 4000;
  const PeerEntry target = Peer(99);
  FakeSession low(500, now_), high(600, now_);
  const uint16 free_port = static_cast<uint16>(ClosedPort());

  // Only a peer that is not connected knows the target.
  item_->add_client_peer(400, target);
  EXPECT_FALSE(item_->relay_nat_to_peer(target, free_port, 7000));

  item_->add_client(&high);
  item_->add_client(&low);
  item_->add_client_peer(600, target);
  item_->add_client_peer(500, target);
  EXPECT_TRUE(item_->relay_nat_to_peer(target, free_port, 7000));
  ASSERT_EQ(1u, low.traversals.size());
  EXPECT_EQ(std::make_pair(uint64{99}, uint16{7000}), low.traversals[0]);
  EXPECT_TRUE(high.traversals.empty());
  EXPECT_EQ(1u, item_->server_count());
  const int fd = test::ConnectToLoopback(free_port);
  EXPECT_GE(fd, 0);
  if (fd >= 0)
    close(fd);

  // Repeated within ten seconds: nothing, and no second server.
  now_ += 9;
  EXPECT_FALSE(item_->relay_nat_to_peer(target, free_port, 7000));
  EXPECT_EQ(1u, low.traversals.size());
  EXPECT_EQ(1u, item_->server_count());

  // The key has expired: the same target is relayed again. A port of 0 or
  // the NAT-side port opens no server.
  const struct Case {
    const char* name;
    uint16 local_port;
  } cases[] = {{"local port 0", 0}, {"local port is nat_port", 4000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now_ += 10;
    const size_t asked = low.traversals.size();
    EXPECT_TRUE(item_->relay_nat_to_peer(target, c.local_port, 7001));
    EXPECT_EQ(asked + 1, low.traversals.size());
    EXPECT_EQ(1u, item_->server_count());
  }
  EXPECT_EQ(1u, exchange_.Count("[Nat]: server start accept"));

  // A paused manager relays nothing.
  now_ += 10;
  item_->set_paused(true);
  EXPECT_FALSE(item_->relay_nat_to_peer(target, 0, 7000));
  item_->set_paused(false);
  item_->remove_client(&low);
  item_->remove_client(&high);
}

class ExtraServerTest : public PeerManagerTest {
 protected:
  ExtraServerTest() { timing_.server_idle = std::chrono::milliseconds(200); }
};

TEST_F(ExtraServerTest, AnExtraServerClosesItselfAfterItsIdleTimeAndIsPrunedLater) {
  me().nat_ip = kLoopback;
  FakeSession relay(500, now_);
  item_->add_client(&relay);
  item_->add_client_peer(500, Peer(98));
  item_->add_client_peer(500, Peer(99));
  const uint16 free_port = static_cast<uint16>(ClosedPort());
  ASSERT_TRUE(item_->relay_nat_to_peer(Peer(98), free_port, 7000));
  EXPECT_EQ(1u, item_->server_count());
  // Closing ends its pending accept.
  ASSERT_TRUE(RunUntil(io_, [&] {
    return exchange_.Count("[Nat]: sp server handle_accept failure") == 1;
  }));
  EXPECT_LT(test::ConnectToLoopback(free_port), 0);
  EXPECT_TRUE(item_->relay_nat_to_peer(Peer(99), 0, 7000));
  EXPECT_EQ(0u, item_->server_count());
  item_->remove_client(&relay);
}

TEST_F(PeerManagerTest, StopEndsConnectsInFlightAndExtraServersAndStartsNothing) {
  me().nat_ip = kLoopback;
  me().public_ip = kLoopback;
  me().public_port = 1;
  FakeSession relay(500, now_);
  item_->add_client(&relay);
  item_->add_client_peer(500, Peer(98));
  const uint16 free_port = static_cast<uint16>(ClosedPort());
  ASSERT_TRUE(item_->relay_nat_to_peer(Peer(98), free_port, 7000));
  // A LAN connect that would fall back to the public address.
  PeerEntry peer = Peer(1, kLoopback, ClosedPort());
  peer.set_nat_port(ClosedPort());
  peer.set_nat(false);
  item_->add_peer(peer);
  item_->tick();
  ASSERT_EQ(1u, item_->connect_count());
  item_->stop();
  EXPECT_TRUE(item_->paused());
  ASSERT_TRUE(Completed());
  EXPECT_EQ(0u, exchange_.Count("[Nat]: try connect wan peer["));
  EXPECT_EQ(0u, exchange_.Count("[Nat]: try connect peer["));
  ASSERT_TRUE(RunUntil(io_, [&] {
    return exchange_.Count("[Nat]: sp server handle_accept failure") == 1;
  }));
  item_->remove_client(&relay);
}

// A manager whose root never steps (the test ticks it), with request cycles
// of 30 ticks, and three rendezvous servers.
class RequestCycleTest : public PeerManagerTest {
 protected:
  RequestCycleTest() {
    timing_.tick = std::chrono::hours(1);
    timing_.peer_list_cycle_ticks = 30;
  }
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    PeerManagerTest::SetUp();
    me().cis_list = {server_.Param(1), server_.Param(2), server_.Param(3)};
  }
  size_t Requests() { return server_.Count("peers client=55 task=9"); }
  bool Answered() {
    return RunUntil(io_, [&] { return !item_->rendezvous()->busy(); });
  }

  test::RendezvousServer server_;
};

TEST_F(RequestCycleTest, OneRequestATickPerServerAndNoneWhileOneIsInFlight) {
  // Tick 2 comes while the request of tick 1 is in flight: it sends none,
  // and the cycle's three requests take ticks 1, 3 and 4.
  item_->tick();
  item_->tick();
  ASSERT_TRUE(Answered());
  EXPECT_EQ(1u, Requests());
  std::vector<uint32> asked = {1};
  for (uint32 t = 3; t <= 63; ++t) {
    const size_t before = Requests();
    item_->tick();
    ASSERT_TRUE(Answered());
    if (Requests() > before)
      asked.push_back(t);
  }
  EXPECT_EQ((std::vector<uint32>{1, 3, 4, 31, 32, 33, 61, 62, 63}), asked);
}

}  // namespace
