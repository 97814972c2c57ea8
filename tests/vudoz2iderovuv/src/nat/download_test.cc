// A task's peer manager on its own, with a started root that has no
// rendezvous server (so the root ticks nothing and the test ticks by hand):
// merging peers within the candidate limit, hop counts, idle sessions and
// bitmap refreshes, one dial a tick to 127.0.0.1, unreachable peers kept out,
// a paused manager's connects, and dialling without descriptors.

#include "nat/download.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "gtest/gtest.h"
#include "nat/root.h"
#include "tests/vudoz2iderovuv/src/nat/fake_icmp.h"
#include "tests/vudoz2iderovuv/src/nat/nat_test_util.h"

namespace {

using boost::asio::ip::tcp;
using nat_test::FakeSession;
using nat_test::RunUntil;

const uint32 kLoopback = 0x7F000001;

PeerEntry Peer(uint64 client_id, uint32 ip = kLoopback, uint32 port = 1) {
  PeerEntry entry;
  entry.set_client_id(client_id);
  entry.set_public_ip(ip);
  entry.set_public_port(port);
  entry.set_nat_ip(ip);
  entry.set_nat_port(port);
  return entry;
}

class PeerManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    root_.reset(new ql::nat::root(
        io_, &exchange_, [](const boost::asio::ip::address_v4&, int) {},
        nat_test::FastDurations()));
    // No ICMP to the test peers' addresses.
    root_->set_trace_options(nat_test::SilentTraceOptions());
    root_->start();
    item_.reset(new ql::nat::download(root_.get(), 9));
  }
  void TearDown() override {
    item_->stop();
    EXPECT_TRUE(RunUntil(io_, [&] { return item_->released(); }));
    item_.reset();
    root_->stop();
    EXPECT_TRUE(RunUntil(io_, [&] { return root_->downloads_deleted(); }));
    root_->release();
    root_.reset();
  }

  uint32 ListenPort() {
    acceptor_.reset(new tcp::acceptor(io_, tcp::endpoint(tcp::v4(), 0)));
    acceptor_->listen();
    return acceptor_->local_endpoint().port();
  }
  // A port nothing listens on.
  uint32 ClosedPort() {
    tcp::acceptor probe(io_, tcp::endpoint(tcp::v4(), 0));
    return probe.local_endpoint().port();
  }
  void Accept() {
    accepted_.reset(new tcp::socket(io_));
    acceptor_->async_accept(*accepted_, [this](const boost::system::error_code& error) {
      accepted_ok_ = !error;
      accept_done_ = true;
    });
  }
  uint32 outgoing() { return ql::nat::the_local_peer().outgoing_count; }

  boost::asio::io_service io_;
  nat_test::FakeExchange exchange_;
  std::unique_ptr<ql::nat::root> root_;
  std::unique_ptr<ql::nat::download> item_;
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
  const int64 now = time(nullptr);
  // 2999 seconds leave a margin for the clock turning during the test.
  FakeSession fresh(1, now - 2990);
  FakeSession idle(2, now - 3000);
  FakeSession ahead(3, now + 100);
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
  item_->dial(tcp::endpoint(boost::asio::ip::address_v4(kLoopback), port));
  EXPECT_EQ(0u, item_->connect_count());
  EXPECT_TRUE(item_->released());
}

TEST_F(PeerManagerTest, ADialWithoutDescriptorsUndoesItsCounts) {
  const uint32 port = ListenPort();
  const uint32 before = outgoing();
  // The lowest free descriptor becomes the limit: the next socket fails.
  const int free_fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(free_fd, 0);
  close(free_fd);
  rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(free_fd);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
  item_->dial(tcp::endpoint(boost::asio::ip::address_v4(kLoopback), port));
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
  EXPECT_EQ(0u, item_->connect_count());
  EXPECT_EQ(before, outgoing());
  EXPECT_TRUE(item_->released());
  EXPECT_EQ(1u, exchange_.Count("[Nat]: connect peer exception["));
}

}  // namespace
