// Feeds arbitrary byte streams to the peer network's read path the way a
// server or peer would send them: over a connected socket into the
// rendezvous client (which answers pings, hands login and peer-list answers
// to its owner and closes on anything else) or into a bare connection that
// reads frame after frame and builds each one's message. No frame may be
// read beyond the connection's bound, the read buffer must stay within it,
// and every completion must have let go of its connection at the end.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include <google/protobuf/stubs/logging.h>
#include <boost/asio/io_service.hpp>
#include <boost/make_shared.hpp>

#include "nat/cis.h"
#include "nat/connection.h"
#include "p2p/protocol/peer_messages.h"

namespace {

void Check(bool condition) {
  if (!condition)
    __builtin_trap();
}

// The largest read buffer a connection may hold: a frame at the bound, with
// the vector's growth.
const size_t kMaxBuffer = 2 * (kFrameHeaderSize + ql::nat::kMaxControlFrameBody);

class Sink : public ql::nat::log_sink {
 public:
  void write_log(const char* text) override { Check(text != nullptr); }
};

// Reads what the rendezvous client hands its owner.
class Owner : public ql::nat::cis_delegate {
 public:
  void on_message(unsigned type, P2SPMsg* pdu) override {
    if (!pdu)
      return;
    Check(pdu->type() == type);
    if (type == 3) {
      const LoginCisResponseMessage& message =
          *static_cast<LoginCisResponsePDU*>(pdu)->message();
      Check(ISP_IsValid(message.isp()));
      sum += message.public_ip() + message.public_port() + message.session_id();
    } else if (type == 5) {
      const PeerListResponseMessage& message =
          *static_cast<PeerListResponsePDU*>(pdu)->message();
      for (const PeerEntry& entry : message.peer_list())
        sum += entry.client_id() + entry.nat_ip() + entry.nat_port();
    } else {
      Check(false);
    }
  }
  void get_download_list(std::vector<uint64>& out) override { out.push_back(1); }
  uint64 sum = 0;
};

// A connection that reads every frame and builds its message.
class Reader : public ql::nat::connection {
 public:
  Reader(boost::asio::io_service& io, const ql::nat::connection_env& env)
      : connection(io, ql::nat::kTagPeerClient, env) {}
  bool dispatch(const Packet& packet) override {
    Check(packet.size() > kFrameHeaderSize);
    Check(packet.size() <= kFrameHeaderSize + ql::nat::kMaxControlFrameBody);
    Check(packet.bytes().capacity() <= kMaxBuffer);
    P2SPMsg* pdu = m_env.factory->Create(packet.bytes()[5], shared_from_this(), &packet);
    if (pdu) {
      Check(packet.valid());
      Check(!pdu->GetTypeName().empty());
      pdu->release();
    }
    return true;
  }
};

struct Fixture {
  Fixture() : creators(RegisterPeerMessages(&factory)) {
    google::protobuf::SetLogHandler(nullptr);
    env.factory = &factory;
    env.log = &sink;
    peer.client_id = 5;
    timing.reply_timeout = std::chrono::milliseconds(1);
  }
  boost::asio::io_service io;
  P2SPFactory factory;
  std::unique_ptr<PeerMessageCreators> creators;
  Sink sink;
  Owner owner;
  ql::nat::connection_env env;
  ql::nat::local_peer peer = {};
  ql::nat::durations timing;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = new Fixture;
  if (size == 0)
    return 0;
  const bool rendezvous = data[0] & 1;
  ++data;
  --size;

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return 0;
  boost::shared_ptr<ql::nat::connection> connection;
  if (rendezvous) {
    connection = boost::make_shared<ql::nat::cis>(
        fixture->io, fixture->env, &fixture->peer, &fixture->owner, fixture->timing);
  } else {
    connection = boost::make_shared<Reader>(fixture->io, fixture->env);
  }
  connection->socket().assign(boost::asio::ip::tcp::v4(), fds[0]);
  connection->start_read();

  // Send the input while the connection reads it.
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = send(fds[1], data + sent, size - sent, MSG_NOSIGNAL);
    if (n > 0)
      sent += static_cast<size_t>(n);
    else if (n < 0 && errno != EAGAIN)
      break;
    fixture->io.poll();
    fixture->io.restart();
    if (!connection->socket().is_open())
      break;
  }
  shutdown(fds[1], SHUT_WR);
  fixture->io.run();
  fixture->io.restart();
  close(fds[1]);

  Check(connection.use_count() == 1);
  return 0;
}
