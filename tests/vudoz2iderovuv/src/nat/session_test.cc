// Peer sessions, the task's session registry and the listening server inside
// one root on 127.0.0.1: the public-port probe against the tunnel server
// double (answered, silent, refused, no server), the registry refusing a
// second session of one peer without losing the first, the accept limit, a
// restart while an accept is pending, a peer that asks and never reads closed
// at the queue's bound, peer lists taken once per request, the listener in
// use and its sessions kept past the idle time across a new login and while
// a login is pending, and accepting again after a descriptor shortage.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "nat/client.h"
#include "nat/root.h"
#include "nat/server.h"
#include "tests/support/descriptor_shortage.h"
#include "tests/support/peer_wire.h"
#include "tests/support/rendezvous_server.h"
#include "tests/support/sanitizer.h"
#include "tests/support/tunnel_server.h"
#include "tests/vudoz2iderovuv/src/nat/nat_test_util.h"

namespace {

using nat_test::FakeSession;
using nat_test::RunUntil;

ql::nat::durations Timing() {
  ql::nat::durations timing = nat_test::FastDurations();
  timing.probe_timeout = std::chrono::milliseconds(300);
  // Accepted test connections say nothing: keep them until the test ends.
  timing.session_check = std::chrono::seconds(60);
  timing.server_idle = std::chrono::milliseconds(300);
  timing.accept_retry = std::chrono::milliseconds(50);
  return timing;
}

// An engine holding a task of 4 GiB: its bitmap has 131072 blocks.
class LargeTaskExchange : public nat_test::FakeExchange {
 public:
  void get_bbm(ql::nat::bbm_record& record) override { record.bbm.assign(bbm_blocks, 0); }
  size_t bbm_blocks = 131072;
};

class SessionTest : public testing::Test {
 protected:
  SessionTest() : exchange_(large_task_) {}
  void TearDown() override { nat_test::StopAndRelease(io_, root_); }

  void StartRoot() {
    root_.reset(new ql::nat::root(io_, &exchange_,
                                  ql::nat::root::public_address_callback(), Timing()));
    root_->start();
    root_->add_download(7);
  }
  ql::nat::local_peer& peer() { return ql::nat::the_local_peer(); }
  // Runs until the root listens after its login.
  void StartListening() {
    ASSERT_TRUE(rendezvous_.Start());
    exchange_.servers = {rendezvous_.Param()};
    StartRoot();
    ASSERT_TRUE(RunUntil(io_, [&] { return root_->listener() != nullptr; }));
  }

  // Runs until the root listens after its login to one of two servers
  // (rendezvous_ and second_rendezvous_) and a peer has connected to the
  // listener; |peer_fd| is that peer's end.
  void ListenWithTwoServersAndAPeer(int* peer_fd) {
    ASSERT_TRUE(rendezvous_.Start());
    ASSERT_TRUE(second_rendezvous_.Start());
    exchange_.servers = {rendezvous_.Param(1), second_rendezvous_.Param(2)};
    StartRoot();
    ASSERT_TRUE(RunUntil(io_, [&] { return root_->listener() != nullptr; }));
    boost::shared_ptr<ql::nat::server> listener = root_->listener();
    *peer_fd = test::ConnectToLoopback(listener->endpoint().port());
    ASSERT_GE(*peer_fd, 0);
    ASSERT_TRUE(RunUntil(io_, [&] { return listener->live_clients() == 1; }));
  }

  // A peer that dialled the listener and shook hands for task 7 as client
  // |client_id|; |receive_buffer| bytes of socket buffer when not 0.
  int DialIn(uint64 client_id, int receive_buffer = 0) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer != 0)
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(root_->listener()->endpoint().port());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        !test::SendAllBytes(fd, nat_test::HandshakeFrame(client_id, 7)) ||
        !RunUntil(io_, [&] { return root_->find_client(7, client_id) != nullptr; })) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // Runs until an extra server begun now has closed itself after its idle
  // time, so that any self-close wait armed before has ended too.
  void ExpectAnIdleTimeToPass() {
    boost::shared_ptr<ql::nat::server> witness(
        new ql::nat::server(root_.get(), ql::nat::server::role::kExtra, "127.0.0.1", 0));
    witness->start_accept();
    EXPECT_TRUE(RunUntil(io_, [&] { return !witness->listening(); }));
  }

  boost::asio::io_service io_;
  LargeTaskExchange large_task_;
  nat_test::FakeExchange& exchange_;
  test::RendezvousServer rendezvous_;
  test::RendezvousServer second_rendezvous_;
  std::unique_ptr<ql::nat::root> root_;
};

// The session on the other end of |fd| has not closed it.
bool StillOpen(int fd) {
  char byte;
  const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

PeerEntry Target() {
  PeerEntry target;
  target.set_client_id(99);
  target.set_nat_ip(0x0A000001);
  target.set_nat_port(5000);
  return target;
}

TEST_F(SessionTest, ThePublicPortProbeTakesTheTunnelServersAnswer) {
  const struct Case {
    const char* name;
    test::TunnelServer::Mode mode;
    bool learns;
  } cases[] = {
      {"answered", test::TunnelServer::Mode::kAnswer, true},
      {"silent until the probe times out", test::TunnelServer::Mode::kSilent, false},
      {"refused", test::TunnelServer::Mode::kError, false},
  };
  test::TunnelServer tunnel;
  ASSERT_TRUE(tunnel.Start());
  exchange_.tunnels = {tunnel.Param(4)};
  StartRoot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tunnel.set_mode(c.mode);
    const size_t probes = tunnel.CountPrefix("probe");
    boost::shared_ptr<ql::nat::client> probe(new ql::nat::client(root_.get(), false, 7));
    probe->connect_tunnel(Target());
    ASSERT_TRUE(RunUntil(io_, [&] { return probe->closed(); }));
    EXPECT_EQ(probes + 1,
              tunnel.CountPrefix("probe client=55 version=1 from=127.0.0.1:"));
    EXPECT_EQ(4u, peer().tunnel_id);
    if (c.learns) {
      EXPECT_EQ(0x7F000001u, probe->public_ip());
      EXPECT_EQ(tunnel.last_seen_port(), probe->public_port());
    } else {
      EXPECT_EQ(0u, probe->public_port());
    }
  }
}

TEST_F(SessionTest, WithoutTunnelServersTheProbeEndsAtOnce) {
  StartRoot();
  boost::shared_ptr<ql::nat::client> probe(new ql::nat::client(root_.get(), false, 7));
  probe->connect_tunnel(Target());
  EXPECT_EQ(1u, exchange_.Count("[Nat]: tunnel address list count is 0! \n"));
  EXPECT_FALSE(probe->socket().is_open());
}

TEST_F(SessionTest, TheRegistryRefusesASecondSessionOfOnePeerAndKeepsTheFirst) {
  StartRoot();
  FakeSession first(500), second(500), nameless(0);
  root_->add_client(7, &first);
  root_->add_client(7, &second);
  EXPECT_EQ(0, first.closes);
  EXPECT_EQ(1, second.closes);
  EXPECT_EQ(1u, exchange_.Count("[Nat]: client[7] already exists!\n"));
  // The refused one goes away: the first stays registered.
  root_->remove_client(7, &second);
  EXPECT_EQ(&first, root_->find_client(7, 500));
  root_->remove_client(7, &first);
  EXPECT_EQ(nullptr, root_->find_client(7, 500));
  root_->remove_client(7, &first);
  EXPECT_EQ(1u, exchange_.Count("[Nat]: client[7] is not exists!\n"));
  root_->add_client(7, &nameless);
  EXPECT_EQ(1, nameless.closes);
  EXPECT_EQ(nullptr, root_->find_client(7, 0));
}

TEST_F(SessionTest, TheListenerRetainsAcceptedSessionsUpToTheLimit) {
  StartListening();
  const uint16 port = root_->listener()->endpoint().port();
  EXPECT_EQ(peer().nat_port, port);
  // One session in all: the client a pending accept will fill counts too.
  peer().session_limits[0] = 1;
  peer().session_limits[1] = 1;
  const int first = test::ConnectToLoopback(port);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(RunUntil(io_, [&] { return root_->listener()->live_clients() == 1; }));
  const int second = test::ConnectToLoopback(port);
  ASSERT_GE(second, 0);
  // The second is accepted and closed at once.
  ASSERT_TRUE(RunUntil(io_, [&] {
    return exchange_.Count("[Nat]: server start accept") >= 3 &&
           exchange_.Count("[Nat]: Miss connection form client") >= 1;
  }));
  EXPECT_EQ(1u, root_->listener()->live_clients());
  char byte;
  EXPECT_LE(recv(second, &byte, 1, 0), 0);
  close(first);
  close(second);
}

TEST_F(SessionTest, ARestartWhileAnAcceptIsPendingLeavesOneAccept) {
  StartListening();
  boost::shared_ptr<ql::nat::server> listener = root_->listener();
  const uint16 port = listener->endpoint().port();
  const size_t accepts = exchange_.Count("[Nat]: server start accept");
  listener->restart("127.0.0.1", port);
  ASSERT_TRUE(RunUntil(io_, [&] {
    return exchange_.Count("[Nat]: sp server handle_accept failure") == 1;
  }));
  EXPECT_EQ(accepts + 1, exchange_.Count("[Nat]: server start accept"));
  EXPECT_EQ(1u, exchange_.Count("[Nat]: server restart listen port[" +
                                std::to_string(port) + "]"));
  const int fd = test::ConnectToLoopback(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(RunUntil(io_, [&] { return listener->live_clients() == 1; }));
  close(fd);
}

TEST_F(SessionTest, APeerThatAsksForBitmapsAndNeverReadsIsClosedAtTheQueueBound) {
  StartListening();
  const int fd = DialIn(800, 4096);
  ASSERT_GE(fd, 0);
  // Each answer is a 4 GiB file's bitmap (256 KiB); the peer reads none.
  const int kRequests = 200;
  std::string flood;
  for (int i = 0; i < kRequests; ++i)
    flood += nat_test::BitmapRequestFrame(7);
  ASSERT_TRUE(test::SendAllBytes(fd, flood));
  ASSERT_TRUE(RunUntil(io_, [&] {
    return exchange_.Count("[Nat]: client[7] does not take what it asks for, close!") ==
           1;
  }));
  EXPECT_EQ(nullptr, root_->find_client(7, 800));
  // The session and all it queued are gone.
  EXPECT_TRUE(RunUntil(io_, [&] { return root_->listener()->live_clients() == 0; }));
  // What the socket buffers took, and a queue's worth beyond.
  const size_t answered = exchange_.Count("[Nat]: send message[BBMResponseMessage]");
  EXPECT_LT(answered, static_cast<size_t>(kRequests));
  close(fd);
}

TEST_F(SessionTest, APeerListIsTakenOncePerRequestOnly) {
  StartListening();
  large_task_.bbm_blocks = 1;
  const int fd = DialIn(800);
  ASSERT_GE(fd, 0);
  // The dialler's own list after the handshake is taken; a second one is
  // not, and neither is anything it names.
  ASSERT_TRUE(test::SendAllBytes(fd, nat_test::PeerListFrame(7, {801}) +
                                         nat_test::PeerListFrame(7, {802}) +
                                         nat_test::BitmapRequestFrame(7)));
  ASSERT_TRUE(RunUntil(io_, [&] {
    return exchange_.Count("[Nat]: send message[BBMResponseMessage]") == 1;
  }));
  EXPECT_EQ(1u, exchange_.Count("[Nat]: client drops a peer list it did not ask for"));
  std::deque<PeerEntry> known;
  root_->get_peer_list(7, known);
  std::vector<uint64> ids;
  for (const PeerEntry& entry : known)
    ids.push_back(entry.client_id());
  EXPECT_EQ((std::vector<uint64>{800, 801}), ids);
  close(fd);
}

TEST_F(SessionTest, SessionsAcceptedBeforeAReLoginRunOnPastTheIdleTime) {
  int before = -1;
  ASSERT_NO_FATAL_FAILURE(ListenWithTwoServersAndAPeer(&before));
  boost::shared_ptr<ql::nat::server> listener = root_->listener();
  const uint16 old_port = listener->endpoint().port();

  // The server logged in to stops answering: its ping goes unanswered, and
  // the next login, from another port, moves the listener there.
  (rendezvous_.Count("login") > 0 ? rendezvous_ : second_rendezvous_)
      .set_mode(test::RendezvousServer::Mode::kSilent);
  ASSERT_TRUE(RunUntil(io_, [&] { return listener->endpoint().port() != old_port; }));
  const uint16 new_port = listener->endpoint().port();
  EXPECT_EQ(peer().nat_port, new_port);
  const int after = test::ConnectToLoopback(new_port);
  ASSERT_GE(after, 0);
  ASSERT_TRUE(RunUntil(io_, [&] { return listener->live_clients() == 2; }));

  // Past the idle time both sessions and the listener go on.
  ExpectAnIdleTimeToPass();
  EXPECT_TRUE(listener->listening());
  EXPECT_EQ(2u, listener->live_clients());
  EXPECT_TRUE(StillOpen(before));
  EXPECT_TRUE(StillOpen(after));
  close(before);
  close(after);
}

TEST_F(SessionTest, TheListenerInUseKeepsListeningWhileALoginIsPending) {
  int first = -1;
  ASSERT_NO_FATAL_FAILURE(ListenWithTwoServersAndAPeer(&first));
  boost::shared_ptr<ql::nat::server> listener = root_->listener();
  const uint16 port = listener->endpoint().port();

  // Neither server answers any more: the root connects again from another
  // port, which becomes the NAT-side port before any login answer.
  rendezvous_.set_mode(test::RendezvousServer::Mode::kSilent);
  second_rendezvous_.set_mode(test::RendezvousServer::Mode::kSilent);
  ASSERT_TRUE(RunUntil(io_, [&] { return peer().nat_port != port; }));
  // An accept begun now is one off the NAT-side port.
  const int second_peer = test::ConnectToLoopback(port);
  ASSERT_GE(second_peer, 0);
  ASSERT_TRUE(RunUntil(io_, [&] { return listener->live_clients() == 2; }));

  ExpectAnIdleTimeToPass();
  EXPECT_TRUE(listener->listening());
  EXPECT_EQ(2u, listener->live_clients());
  EXPECT_TRUE(StillOpen(first));
  const int third = test::ConnectToLoopback(port);
  ASSERT_GE(third, 0);
  ASSERT_TRUE(RunUntil(io_, [&] { return listener->live_clients() == 3; }));
  close(first);
  close(second_peer);
  close(third);
}

TEST_F(SessionTest, AListenerOutOfDescriptorsAcceptsAgainLater) {
  SKIP_UNDER_SANITIZER(
      "the sanitizers' own checks need descriptors; without any they report "
      "false errors");
  StartListening();
  boost::shared_ptr<ql::nat::server> listener = root_->listener();
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(listener->endpoint().port());
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // The accept finds no descriptor left.
  test::ScopedDescriptorShortage shortage(test::ScopedDescriptorShortage::Reach::kEvery);
  ASSERT_TRUE(shortage.active());
  const bool connected =
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  const bool failed = RunUntil(io_, [&] {
    return exchange_.Count("[Nat]: sp server handle_accept failure") == 1;
  });
  ASSERT_TRUE(shortage.Restore());
  ASSERT_TRUE(connected);
  ASSERT_TRUE(failed);
  // The waiting connection is taken once descriptors are there again.
  ASSERT_TRUE(RunUntil(io_, [&] { return listener->live_clients() == 1; }));
  EXPECT_EQ(1u, exchange_.Count("[Nat]: server accepts again in 50 ms"));
  close(fd);
}

}  // namespace
