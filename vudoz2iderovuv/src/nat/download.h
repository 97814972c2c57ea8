// ql::nat::download: the peer network's side of one task. It keeps the peers
// that rendezvous servers and other peers reported for the task, asks the
// rendezvous servers for more in cycles of one request per server, and holds
// the task's registered peer sessions. The root owns it, ticks it once a step
// while logged in, and deletes it once released.
//
// Engine I/O thread. The task's trace-route worker gets a copy of the known
// peers on each tick and hands its hop counts back through the root, posted.
#ifndef NAT_DOWNLOAD_H_
#define NAT_DOWNLOAD_H_

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "base/basictypes.h"
#include "nat/cis.h"
#include "p2p/protocol/peer_messages.h"

namespace ql {
namespace nat {

class client;
class root;
class tracert;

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
  // Passes a traversal request from another peer on to this one.
  virtual void relay_request(const NatToPeerRequestMessage& request) = 0;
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
  // Ticks between two bitmap requests to each registered session.
  static const uint32 kBitmapRefreshTicks = 30;
  // Seconds without receipt after which a registered session is closed.
  static const int64 kIdleSeconds = 3000;
  // Seconds after which an outgoing client to a candidate's address is given
  // up for a new one.
  static const int64 kPendingSeconds = 120;

  download(root* owner, const uint64& task_id);
  ~download();
  download(const download&) = delete;
  download& operator=(const download&) = delete;

  void tick();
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
  // Erases the registration only when it is |session|'s.
  void remove_client(peer_session* session);
  // The registered session of peer |client_id|, or null.
  peer_session* find_client(uint64 client_id) const;
  void add_client_peer(uint64 reporter_id, const PeerEntry& entry);
  // Opens an outgoing session of the task to |endpoint| (tests dial a
  // scripted peer through this).
  void dial(const boost::asio::ip::tcp::endpoint& endpoint);
  void relay_nat_to_peer(const PeerEntry& target, uint16 local_port, uint16 public_port);

  uint64 task_id() const { return tid_; }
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

 private:
  root* owner_;
  const uint64 tid_;
  bool paused_;
  boost::shared_ptr<cis> cis_;
  uint32 cis_requests_;
  uint32 seconds_;
  // Candidates to connect to, and every known peer; guarded by lock_.
  mutable boost::mutex lock_;
  std::deque<PeerEntry> peers_;
  std::deque<PeerEntry> all_peers_;
  // Handshaken sessions by their peer's client id; not owned.
  std::map<uint64, peer_session*> clients_;
  // What each connected peer reported as connected to it.
  std::map<uint64, std::map<uint64, PeerEntry>> client_peers_;
  // Outgoing sessions whose connect has not completed.
  std::vector<boost::weak_ptr<client>> connecting_;
  // Outgoing sessions made by the ticks, tested against later candidates.
  std::vector<boost::weak_ptr<client>> pending_;
  // Peers whose public address could not be reached; guarded by lock_.
  std::deque<PeerEntry> failed_peers_;
  // Connects in flight; the manager is not deleted before they completed.
  uint32 connect_count_;
  // The task's trace-route worker; null when it could not be started.
  std::shared_ptr<tracert> tracert_;

  // One candidate's connection attempt.
  void connect_to(const PeerEntry& candidate,
                  const boost::asio::ip::tcp::endpoint& endpoint,
                  bool to_public);
  void on_connected(const boost::shared_ptr<client>& dialling,
                    const PeerEntry& candidate,
                    bool to_public,
                    const boost::system::error_code& error);
  // Steps of the tick.
  void tend_clients(uint32 t);
  // False when the candidate is dropped because a younger client to its
  // public address is still being set up.
  bool sweep_pending(const PeerEntry& candidate);
  bool take_candidate(PeerEntry* candidate);
};

}  // namespace nat
}  // namespace ql

#endif  // NAT_DOWNLOAD_H_
