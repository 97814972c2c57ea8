// ql::nat::download: the peer network's side of one task. It keeps the peers
// that rendezvous servers and other peers reported for the task, asks the
// rendezvous servers for more in cycles of one request per server, holds the
// task's registered peer sessions, and reaches peers: on the LAN at their
// NAT-side address, across the internet at their public address (with the
// measured hop count as time-to-live), and through a tunnel probe and a
// traversal request relayed by a connected peer. The root owns it, ticks it
// once a step while logged in, and deletes it once released.
//
// Engine I/O thread. The task's trace-route worker gets a copy of the known
// peers on each tick and hands its hop counts back through the root, posted.
#ifndef NAT_DOWNLOAD_H_
#define NAT_DOWNLOAD_H_

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "base/basictypes.h"
#include "base/threading/thread_checker.h"
#include "nat/cis.h"
#include "p2p/protocol/peer_messages.h"

namespace ql {
namespace nat {

class client;
class root;
class tracert;
class server;

// What the peer network's bookkeeping needs of a session with another peer.
class peer_session {
 public:
  // The client id of the peer at the other end.
  virtual uint64 remote_client_id() const = 0;
  virtual void close() = 0;
  // Seconds since 1970 of the last handshake or block received.
  virtual int64 last_recv() const = 0;
  // Asks the peer for a fresh block bitmap.
  virtual void send_BBMRequest() = 0;
  // Blocks of the task became claimable again (a piece failed its check):
  // asks the peer for blocks when the session had stopped asking.
  virtual void ask_again() = 0;
  // Passes a traversal request from another peer on to this one; false when
  // this session has no room for it.
  virtual bool relay_request(const NatToPeerRequestMessage& request) = 0;
  // Asks this peer to pass a traversal request on to |target|, which is to
  // connect back to the local peer at |public_port|.
  virtual void trans_nat2peer(const PeerEntry& target, uint16 public_port) = 0;
  // This side opened the connection.
  virtual bool dialled_here() const = 0;
  // Not closed yet.
  virtual bool live() const = 0;

 protected:
  virtual ~peer_session() {}
};

class download {
 public:
  // Candidates above this count stop peer-list requests.
  static const size_t kEnoughCandidates = 100;
  // Known peers kept at most.
  static const size_t kMaxKnownPeers = 300;
  // Unreachable peers remembered at most; the oldest goes first.
  static const size_t kMaxFailedPeers = 300;
  // Peers given up for sending wrong bytes, remembered at most; the oldest
  // goes first.
  static const size_t kMaxGivenUpPeers = 1024;
  // Peers kept for each connected peer that reported them at most.
  static const size_t kMaxPeersPerReporter = 300;
  // Ticks between two bitmap requests to each registered session.
  static const uint32 kBitmapRefreshTicks = 30;
  // Seconds without receipt after which a registered session is closed.
  static const int64 kIdleSeconds = 3000;
  // Seconds after which an outgoing client to a candidate's address is given
  // up for a new one.
  static const int64 kPendingSeconds = 120;
  // Seconds during which a relayed traversal to one target is not repeated.
  static const int64 kRelayKeySeconds = 10;
  // Time-to-live of a traversal socket to a peer with a measured hop count.
  static const int kTraversalTtl = 32;

  download(root* owner, const uint64& task_id);
  ~download();
  download(const download&) = delete;
  download& operator=(const download&) = delete;

  void tick();
  // Pauses the manager and closes its rendezvous client, its connects in
  // flight, its sessions and its extra servers.
  void stop();
  // After a pause: the ticks go on with a fresh rendezvous client (the old
  // one may still wait on a silent server).
  void resume();
  // No pending operation of the download's own rendezvous client remains.
  bool released() const;
  // Deletes |item| once released, trying again on each turn of the I/O
  // service until then.
  static void delete_when_released(download* item);

  // Merges a reported peer; an entry for a known client replaces it.
  void add_peer(const PeerEntry& entry);
  bool set_peer_list(const std::deque<PeerEntry>& peers);
  void peer_list(std::deque<PeerEntry>& out) const;
  // Registers a session under its peer's client id; a session with id 0 is
  // closed instead. Of two live sessions with one peer, the one dialled by
  // the lower client id stays (both ends choose the same one when two dials
  // crossed); between two dialled by the same side, the first stays.
  void add_client(peer_session* session);
  // Erases the registration only when it is |session|'s, and with it the
  // peers that session reported.
  void remove_client(peer_session* session);
  // The registered session of peer |client_id|, or null.
  peer_session* find_client(uint64 client_id) const;
  // Records that the connected peer |reporter_id| is connected to |entry|;
  // nothing for a reporter that is not registered, or for a new entry beyond
  // kMaxPeersPerReporter.
  void add_client_peer(uint64 reporter_id, const PeerEntry& entry);
  // Blocks of the task became claimable again: every registered session
  // with room for more requests asks again, unless the task is paused.
  void blocks_returned();
  // Peer |client_id| sent wrong bytes: its session is closed, and it is
  // neither dialled nor registered for the task again.
  void give_up_peer(uint64 client_id);
  bool given_up(uint64 client_id) const { return given_up_.count(client_id) != 0; }
  // Opens an outgoing session of the task to |endpoint| the way a LAN peer
  // is dialled, without a fall-back (tests dial a scripted peer through this).
  void dial(const boost::asio::ip::tcp::endpoint& endpoint);

  // The ways to a peer, each with its completion. LAN: its NAT-side address;
  // a failure goes on to its public address when the peer is not behind a
  // NAT. WAN: its public address with address reuse and its hop count as
  // time-to-live; a failure records the peer as unreachable and, when both
  // ends are behind a NAT, probes a tunnel server for the socket's public
  // port. A completion while paused closes its client and starts nothing.
  void direct_connect_LAN(const PeerEntry& peer);
  void hand_direct_connect_LAN(const boost::system::error_code& error,
                               const boost::shared_ptr<client>& dialling,
                               const PeerEntry& peer);
  void direct_connect_WAN(const PeerEntry& peer);
  void hand_direct_connect_WAN(const boost::system::error_code& error,
                               const boost::shared_ptr<client>& dialling,
                               const PeerEntry& peer);
  // A traversal client learnt that its socket's |local_port| shows as
  // |public_port|: asks the first connected peer (ascending id) that reported
  // |target| to pass a traversal request on, and listens on |local_port| for
  // the target's connection. False without such a peer, while paused, and for
  // a target relayed less than kRelayKeySeconds ago.
  bool relay_nat_to_peer(const PeerEntry& target, uint16 local_port, uint16 public_port);

  uint64 task_id() const { return tid_; }
  // The manager's own rendezvous client, for its peer-list requests.
  const boost::shared_ptr<cis>& rendezvous() const { return cis_; }
  bool paused() const { return paused_; }
  void set_paused(bool paused) { paused_ = paused; }
  size_t candidate_count() const;
  size_t known_count() const;
  uint32 connect_count() const { return connect_count_; }
  // The process was started with the single argument "server": its managers
  // dial nobody.
  static bool serving_only();
  // The same test on a command line as /proc/self/cmdline holds it (each
  // argument ended by a zero byte).
  static bool serving_only_command_line(const std::string& command_line);
  size_t client_count() const { return clients_.size(); }
  size_t failed_count() const;
  // Peers recorded for connected peers, all reporters together.
  size_t client_peer_count() const;
  // Extra servers opened for traversals, closed ones not pruned yet.
  size_t server_count() const { return servers_.size(); }
  // Live outgoing clients the 120-second rule still tests, oldest first.
  std::vector<boost::shared_ptr<client>> pending_clients() const;

 private:
  root* owner_;
  const uint64 tid_;
  bool paused_;
  boost::shared_ptr<cis> cis_;
  uint32 cis_requests_;
  uint32 seconds_;
  // Candidates to connect to, and every known peer.
  std::deque<PeerEntry> peers_;
  std::deque<PeerEntry> all_peers_;
  // Handshaken sessions by their peer's client id; not owned.
  std::map<uint64, peer_session*> clients_;
  // What each registered peer reported as connected to it.
  std::map<uint64, std::map<uint64, PeerEntry>> client_peers_;
  // Outgoing sessions whose connect has not completed.
  std::vector<boost::weak_ptr<client>> connecting_;
  // Outgoing sessions made by the ticks, tested against later candidates.
  std::vector<boost::weak_ptr<client>> pending_;
  // Peers whose public address could not be reached, oldest first; at most
  // kMaxFailedPeers.
  std::deque<PeerEntry> failed_peers_;
  // Connects in flight; the manager is not deleted before they completed.
  uint32 connect_count_;
  // Peers given up, and the order they were given up in.
  std::set<uint64> given_up_;
  std::deque<uint64> given_up_order_;
  // The task's trace-route worker; null when it could not be started.
  std::shared_ptr<tracert> tracert_;
  // Relayed traversals by "<target id><task id>", each with the second from
  // which it may be relayed again.
  std::map<std::string, int64> nat2peer_keys_;
  // Extra servers listening for peers that a traversal asked to connect.
  std::vector<boost::shared_ptr<server>> servers_;

  enum class way { kLAN, kWAN };
  typedef void (download::*completion)(const boost::system::error_code&,
                                       const boost::shared_ptr<client>&,
                                       const PeerEntry&);
  // Starts the connect of a new outgoing client to |endpoint|; every failure
  // to begin it is logged and undone (counts, client). False then.
  bool begin_connect(const PeerEntry& peer,
                     const boost::asio::ip::tcp::endpoint& endpoint,
                     way kind,
                     completion done);
  void connect_LAN_to(const PeerEntry& peer,
                      const boost::asio::ip::tcp::endpoint& endpoint);
  // The connect of |dialling| has completed: false, with the client closed,
  // while paused.
  bool connect_completed(const boost::shared_ptr<client>& dialling);
  // The peer's public address failed: kept out until its addresses change.
  void record_failed(const PeerEntry& peer);
  // Hands a client whose WAN connect failed to the tunnel probe.
  void start_traversal(const boost::shared_ptr<client>& dialling, const PeerEntry& peer);
  bool open_extra_server(uint16 port);
  // Steps of the tick.
  void tend_clients(uint32 t);
  // False when the candidate is dropped because a younger client to its
  // public address is still being set up.
  bool sweep_pending(const PeerEntry& candidate);
  bool take_candidate(PeerEntry* candidate);

  base::ThreadChecker thread_checker_;
};

}  // namespace nat
}  // namespace ql

#endif  // NAT_DOWNLOAD_H_
