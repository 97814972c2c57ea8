// The peer network's shared state and settings: what this client knows of
// itself (ql::nat::local_peer, one process-wide instance that the root fills
// and every object of the peer network reads, on the engine's I/O thread),
// the protocol version it announces, and the durations that pace it.
#ifndef NAT_LOCAL_PEER_H_
#define NAT_LOCAL_PEER_H_

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/basictypes.h"
#include "engineInterface.h"

namespace ql {
namespace nat {

// The protocol version sent in every login and public-port probe.
const uint32 kProtocolVersion = 1;

// Peer type learnt at login.
const uint32 PT_SP = 0;  // the local address is the public address
const uint32 PT_NP = 1;  // behind NAT

struct local_peer {
  uint32 session_limits[2];
  uint64 client_id;
  uint32 version;
  std::vector<P2SPServerParam> cis_list;
  std::vector<P2SPServerParam> tunnel_list;
  uint64 session_id;
  uint32 isp;
  // IPv4 addresses in host byte order.
  uint32 public_ip;
  uint16 public_port;
  uint32 nat_ip;
  uint16 nat_port;
  uint32 peer_type;
  uint64 tunnel_id;
  uint32 accepted_count;
  uint32 outgoing_count;
};

// The process-wide instance, all zero at load.
local_peer& the_local_peer();

// Periods and time-outs of the peer network, on the monotonic clock (a
// clock set back or forward changes none of them). The defaults are the
// designed values; tests shorten them.
struct durations {
  // The root's step (its timer period).
  std::chrono::steady_clock::duration tick = std::chrono::seconds(1);
  // How long a rendezvous request waits for its answer.
  std::chrono::steady_clock::duration reply_timeout = std::chrono::seconds(15);
  // How long any connect may take before it is given up.
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(10);
  // Root steps between two pings of a logged-in client with a public address.
  uint32 ping_ticks = 20;
  // Root steps of a download's peer-list request cycle.
  uint32 peer_list_cycle_ticks = 30;
  // A peer session's check period (task paused or gone, handshake missing).
  std::chrono::steady_clock::duration session_check = std::chrono::seconds(1);
  // How long a tunnel server may take to answer the public-port probe.
  std::chrono::steady_clock::duration probe_timeout = std::chrono::seconds(15);
  // How long an extra listening server accepts after its last accept began.
  std::chrono::steady_clock::duration server_idle = std::chrono::seconds(30);
  // How long a listening server waits before it accepts again after a
  // passing failure (no descriptor or memory left, a connection gone).
  std::chrono::steady_clock::duration accept_retry = std::chrono::seconds(1);
  // The clock in seconds that ages sessions, outgoing clients and relay
  // keys; empty: the monotonic clock (any origin). Tests set their own.
  std::function<int64()> clock;

  int64 now() const;

  // The defaults, with the values named in the environment variable
  // kDurationsVariable applied: "tick_ms=50,reply_ms=300,connect_ms=1000,
  // ping_ticks=3,cycle_ticks=5,check_ms=100,probe_ms=500,server_idle_ms=900,
  // accept_retry_ms=50" (any subset; unknown or malformed entries are
  // ignored).
  static durations from_environment();
  // The same from |text|.
  static durations parse(const std::string& text);
};

extern const char kDurationsVariable[];

// Tests only: "<ip>:<port>" in this variable makes every task handed to the
// peer network dial that address once, with a peer session of its own.
extern const char kTestDialVariable[];

// Dotted text of an IPv4 address in host byte order.
std::string ip_to_string(uint32 ip);

}  // namespace nat
}  // namespace ql

#endif  // NAT_LOCAL_PEER_H_
