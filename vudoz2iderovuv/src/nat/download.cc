/*
 * Finds, dials and keeps the peers of one task. Entries arrive through add_peer; a tick asks the
 * rendezvous servers for more while few are queued, then takes one candidate and dials it at its
 * NAT-side or public address. Each connect ends in a completion that starts the client, tries
 * another way or records the failure. Sessions register in clients_, one per remote client id, and
 * those registered can later be asked to relay a traversal. stop() sets paused_, which late
 * completions check, and deletion has to wait until released() holds. State is unlocked because
 * the calls are expected on one thread.
 */
#include "nat/download.h"

#include <stdio.h>

#include <algorithm>
#include <memory>
#include <string>

#include <boost/asio/ip/unicast.hpp>
#include <boost/system/system_error.hpp>

#include "base/logging.h"
#include "nat/client.h"
#include "nat/root.h"
#include "nat/server.h"
#include "nat/tracert.h"
#include "platform/close_on_exec_socket.h"
#include "platform/command_line_args.h"

namespace ql {
namespace nat {

namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::tcp;

// The entries name one peer at the same addresses.
bool same_peer_addresses(const PeerEntry& a, const PeerEntry& b) {
  // Hop count and NAT flag are left out on purpose: a failed peer reported again with another ttl
  // is still the same one, while a changed port makes it a different entry worth a new try.
  return a.client_id() == b.client_id() && a.public_ip() == b.public_ip() &&
         a.public_port() == b.public_port() && a.nat_ip() == b.nat_ip() &&
         a.nat_port() == b.nat_port();
}

tcp::endpoint nat_side(const PeerEntry& peer) {
  return tcp::endpoint(address_v4(peer.nat_ip()), static_cast<uint16>(peer.nat_port()));
}

tcp::endpoint public_side(const PeerEntry& peer) {
  return tcp::endpoint(address_v4(peer.public_ip()),
                       static_cast<uint16>(peer.public_port()));
}

// Turns the error-code form of a socket call into an exception, so that a series of steps stops at
// the first failure and begin_connect or start_traversal handles it in one catch.
void throw_on(const boost::system::error_code& error, const char* what) {
  if (error)
    throw boost::system::system_error(error, what);
}

// Opens |socket| for IPv4 with address reuse and, unless |ttl| is 0, that
// IP time-to-live; throws the error of a failing step.
void open_for_dialling(tcp::socket& socket, int ttl) {
  // Options can only be set on an open socket, and the time-to-live has to be in place before the
  // connect for its first packet to carry it. Hence open, options, then connect.
  boost::system::error_code error;
  platform::OpenSocket(socket, tcp::v4(), error);
  throw_on(error, "open");
  socket.set_option(boost::asio::socket_base::reuse_address(true), error);
  throw_on(error, "set_option");
  if (ttl != 0) {
    socket.set_option(boost::asio::ip::unicast::hops(ttl), error);
    throw_on(error, "set_option");
  }
}

}  // namespace

// The owner is kept as a bare pointer and used up to the destructor, so it must outlive the
// download. tracert_ may be null, in which case the task runs without hop counts; its users test
// it first.
download::download(root* owner, const uint64& task_id)
    : owner_(owner),
      tid_(task_id),
      paused_(false),
      cis_(new cis(owner->io_service(),
                   owner->env(),
                   &owner->peer(),
                   owner,
                   owner->timing())),
      cis_requests_(0),
      seconds_(0),
      connect_count_(0),
      tracert_(tracert::start_for(owner, task_id)) {}

// Handlers of connects in flight hold a bare pointer to this object and count connect_count_ down
// when they go, so none may be left here. delete_when_released waits for that.
download::~download() {
  cis_.reset();
  owner_->remove_impl(tid_);
  if (tracert_)
    tracert_->shutdown(1);
  servers_.clear();
}

void download::tick() {
  DCHECK(thread_checker_.CalledOnValidThread());
  const uint32 t = ++seconds_;
  if (tracert_) {
    std::deque<PeerEntry> known;
    peer_list(known);
    tracert_->offer_peers(std::move(known));
  }
  // cis_requests_ counts the requests of the current cycle, one for each server. With 3 servers,
  // three ticks that find the client idle send one each; then nothing is asked until the tick
  // count is a multiple of peer_list_cycle_ticks, which resets the counter, and the tick after
  // that starts a new cycle. With no servers the two are equal at 0 and nothing is sent.
  const uint32 servers = static_cast<uint32>(owner_->peer().cis_list.size());
  if (candidate_count() < kEnoughCandidates) {
    if (cis_requests_ != servers) {
      // A request still in flight is not queued behind: the cycle goes on
      // with the next step.
      if (!cis_->busy()) {
        cis_->request(cis::kPeerList, tid_);
        ++cis_requests_;
      }
    } else if (t % owner_->timing().peer_list_cycle_ticks == 0) {
      cis_requests_ = 0;
    }
  }
  if (paused_)
    return;
  tend_clients(t);
  const local_peer& me = owner_->peer();
  // Both conditions have to hold before dialling stops: with limits of 5 and 3, a count of 5 still
  // dials and a count of 8 does not.
  if (me.outgoing_count >= me.session_limits[0] &&
      me.outgoing_count >= me.session_limits[0] + me.session_limits[1]) {
    return;
  }
  // A process started only to serve still asks for peers and tends its sessions above, but picks
  // no candidate to dial.
  if (serving_only())
    return;
  PeerEntry candidate;
  if (!take_candidate(&candidate))
    return;
  // The candidate has already left the queue, so one skipped here costs this tick its dial. It can
  // come round again when the queue runs empty and is refilled from all_peers_.
  if (candidate.client_id() == me.client_id || clients_.count(candidate.client_id()) ||
      given_up(candidate.client_id())) {
    return;
  }
  if (!sweep_pending(candidate))
    return;
  // An equal public address means that both sit behind one NAT, where the public side may not be
  // reachable from inside. If the port is equal too, the entry points back at this host and is
  // dropped.
  if (candidate.public_ip() == me.public_ip) {
    if (candidate.public_port() == me.public_port) {
      owner_->output_message(
          "[Nat]: Purpose of the same host and their address[%s:%d].\n",
          address_v4(me.public_ip).to_string().c_str(), me.public_port);
      return;
    }
    // Behind the same NAT: its own side of it.
    direct_connect_LAN(candidate);
    return;
  }
  direct_connect_WAN(candidate);
}

void download::tend_clients(uint32 t) {
  // Closing a session may reach remove_client: walk a copy.
  const std::map<uint64, peer_session*> clients = clients_;
  const int64 now = owner_->timing().now();
  for (const auto& entry : clients) {
    // A close earlier in this walk may have removed this session or put another under its id. The
    // copied pointer is used only if the registry still holds that very session, since it could
    // otherwise be dangling.
    auto still = clients_.find(entry.first);
    if (still == clients_.end() || still->second != entry.second)
      continue;
    peer_session* session = entry.second;
    if (t % kBitmapRefreshTicks == 0)
      session->send_BBMRequest();
    // Silence is measured from the last data received, not sent, so the bitmap requests above do
    // not keep a dead session alive by themselves; only an answer does.
    if (now - session->last_recv() >= kIdleSeconds) {
      session->close();
      owner_->output_message(
          "[Nat]: close client[%lld], %d seconds does not receive data!\n",
          static_cast<long long>(tid_), static_cast<int>(kIdleSeconds));
    }
  }
}

// Hands out the queue from the front and refills it from all_peers_ when empty, so known peers are
// tried in rounds. False means that no peer is known at all.
bool download::take_candidate(PeerEntry* candidate) {
  if (peers_.empty())
    peers_ = all_peers_;
  if (peers_.empty())
    return false;
  *candidate = peers_.front();
  peers_.pop_front();
  return true;
}

// Tells whether |candidate| may be dialled and cleans pending_ on the way. Entries whose client is
// gone, closed or without a remote endpoint are dropped from the list but not closed, so a connect
// still under way goes on. Only a connection to the candidate's public address that is younger
// than kPendingSeconds gives false; an older one is closed to make room for the new dial.
bool download::sweep_pending(const PeerEntry& candidate) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    boost::shared_ptr<client> dialled = it->lock();
    if (!dialled || !dialled->socket().is_open()) {
      it = pending_.erase(it);
      continue;
    }
    boost::system::error_code error;
    dialled->socket().remote_endpoint(error);
    if (error) {
      it = pending_.erase(it);
      continue;
    }
    boost::asio::ip::tcp::endpoint remote;
    try {
      // The socket was connected a moment ago, but the query can fail again if the connection has
      // dropped since. This form throws, so the client is closed and the sweep goes on with the
      // next entry.
      remote = dialled->socket().remote_endpoint();
    } catch (const boost::system::system_error& e) {
      owner_->output_message("[Nat]: get remote endpoint address exception[%s:%d] ... \n",
                             e.what(), e.code().value());
      dialled->close();
      it = pending_.erase(it);
      continue;
    } catch (...) {
      owner_->output_message("[Nat]: get remote endpoint address exception ... \n");
      dialled->close();
      it = pending_.erase(it);
      continue;
    }
    if (remote.address().is_v4() &&
        remote.address().to_v4().to_ulong() == candidate.public_ip() &&
        remote.port() == candidate.public_port()) {
      if (owner_->timing().now() - dialled->created() < kPendingSeconds)
        return false;
      dialled->close();
      // Only the list entry goes; |dialled| still holds the client. Returning at once leaves the
      // entries behind it to the next sweep.
      pending_.erase(it);
      return true;
    }
    ++it;
  }
  return true;
}

// static
bool download::serving_only() {
  // Worked out on the first call and kept for the life of the process. Each argument gets a
  // terminating zero byte, the form serving_only_command_line splits.
  static const bool only = [] {
    std::string command_line;
    for (const std::string& argument : platform::GetProcessArguments())
      command_line += argument + '\0';
    return serving_only_command_line(command_line);
  }();
  return only;
}

// static
bool download::serving_only_command_line(const std::string& command_line) {
  // Splits at zero bytes and wants exactly two arguments, the second being the word server.
  // "prog\0server\0" gives true; a third argument gives false, and so does an empty one between
  // the two, since it counts as an argument. A last argument without its zero byte is taken as
  // well.
  std::vector<std::string> args;
  std::string arg;
  for (char c : command_line) {
    if (c == '\0') {
      args.push_back(arg);
      arg.clear();
    } else {
      arg += c;
    }
  }
  if (!arg.empty())
    args.push_back(arg);
  return args.size() == 2 && args[1] == "server";
}

void download::stop() {
  // The connects closed below report later, through their handlers. connect_completed then finds
  // paused_ set and returns false, so no client is started and no fallback dialled; this is why
  // the flag is set before anything is closed.
  DCHECK(thread_checker_.CalledOnValidThread());
  // The completions of the connects closed here start nothing more.
  paused_ = true;
  cis_->close();
  // For good: a resumed task goes on without hop counts.
  if (tracert_)
    tracert_->shutdown(1);
  for (const boost::weak_ptr<client>& entry : connecting_) {
    if (boost::shared_ptr<client> dialling = entry.lock())
      dialling->close();
  }
  connecting_.clear();
  const std::map<uint64, peer_session*> clients = clients_;
  for (const auto& entry : clients)
    entry.second->close();
  // A stopped task takes no traversal's connection.
  for (const boost::shared_ptr<server>& extra : servers_) {
    // Caught for each server, so that one failing close does not keep the others open. Closed
    // servers stay in the list until relay_nat_to_peer sweeps it.
    try {
      extra->close();
    } catch (const std::exception& e) {
      owner_->output_message("[Nat]: server close exception[%s]\n", e.what());
    }
  }
}

void download::resume() {
  DCHECK(thread_checker_.CalledOnValidThread());
  if (!paused_)
    return;
  paused_ = false;
  // The stopped client's late completions must not touch the new one's
  // requests.
  cis_.reset(new cis(owner_->io_service(), owner_->env(), &owner_->peer(), owner_,
                     owner_->timing()));
  // The new client has asked nobody yet; counting from 0 lets the next ticks go through all the
  // servers again.
  cis_requests_ = 0;
}

bool download::released() const {
  // A use count of 1 means that no pending operation holds the rendezvous client any more, and a
  // connect count of 0 that no connect handler with a pointer to this object is left.
  return cis_.use_count() == 1 && connect_count_ == 0;
}

// static
void download::delete_when_released(download* item) {
  // Looks again on each pass of the I/O service by posting itself until the item is released. The
  // pending operations have to come to an end for that, so the task should be stopped first.
  if (item->released()) {
    delete item;
    return;
  }
  item->owner_->io_service().post([item] { delete_when_released(item); });
}

void download::add_peer(const PeerEntry& entry) {
  DCHECK(thread_checker_.CalledOnValidThread());
  // The test is for more than kEnoughCandidates, so the queue can hold one above that number. A
  // full queue also turns away updates of peers already known.
  if (peers_.size() > kEnoughCandidates)
    return;
  // A peer that failed is refused only at the very same addresses; once it is reported with a new
  // address or port it gets another chance.
  for (const PeerEntry& failed : failed_peers_) {
    if (same_peer_addresses(failed, entry))
      return;
  }
  // Both lists are matched by client id alone, so a peer that moved has its entry overwritten in
  // place and keeps its turn. The queue is used up by dialling while all_peers_ remains as the
  // source for refills, so each is updated on its own.
  auto same = [&entry](const PeerEntry& known) {
    return known.client_id() == entry.client_id();
  };
  auto queued = std::find_if(peers_.begin(), peers_.end(), same);
  if (queued != peers_.end())
    queued->CopyFrom(entry);
  else
    peers_.push_back(entry);
  auto known = std::find_if(all_peers_.begin(), all_peers_.end(), same);
  if (known != all_peers_.end())
    known->CopyFrom(entry);
  else if (all_peers_.size() < kMaxKnownPeers)
    all_peers_.push_back(entry);
}

bool download::set_peer_list(const std::deque<PeerEntry>& peers) {
  DCHECK(thread_checker_.CalledOnValidThread());
  if (peers.empty())
    return false;
  // Takes over nothing but the hop counts, and only for peers already known. Entries queued in
  // peers_ keep their old value; the new one reaches the dialling when the queue is refilled. True
  // says that the list was not empty, not that an entry matched.
  for (const PeerEntry& given : peers) {
    for (PeerEntry& known : all_peers_) {
      if (known.client_id() == given.client_id())
        known.set_ttl(given.ttl());
    }
  }
  return true;
}

void download::peer_list(std::deque<PeerEntry>& out) const {
  DCHECK(thread_checker_.CalledOnValidThread());
  out = all_peers_;
}

size_t download::known_count() const {
  return all_peers_.size();
}

size_t download::candidate_count() const {
  return peers_.size();
}

void download::add_client(peer_session* session) {
  DCHECK(thread_checker_.CalledOnValidThread());
  const uint64 key = session->remote_client_id();
  // An id of 0 names no peer. Registered under it, unrelated sessions would count as duplicates of
  // one another.
  if (key == 0) {
    session->close();
    return;
  }
  if (given_up(key)) {
    session->close();
    owner_->output_message("[Nat]: client[%lld] sent wrong bytes before, close!\n",
                           static_cast<long long>(tid_));
    return;
  }
  auto it = clients_.find(key);
  if (it == clients_.end()) {
    clients_.emplace(key, session);
    return;
  }
  peer_session* registered = it->second;
  const uint64 own = owner_->peer().client_id;
  // When two peers dial each other at once, both ends must keep the same connection, so the one
  // dialled by the smaller client id wins. With ids 5 and 9, the host with id 5 rates its own dial
  // 5 and the other 9; the host with id 9 rates the same two connections the same way, and both
  // keep the one dialled by 5.
  auto dialler = [own, key](const peer_session* item) {
    return item->dialled_here() ? own : key;
  };
  if (!registered->live()) {
    it->second = session;
    return;
  }
  if (dialler(session) < dialler(registered)) {
    // Replaced before the close: if closing reaches remove_client, that finds another session
    // under the id and leaves the new entry alone. In the opposite order the slot could be erased
    // and |it| left invalid.
    it->second = session;
    registered->close();
    return;
  }
  // Also reached when both sessions were dialled from the same side: the values are equal, and the
  // one registered first stays.
  session->close();
  owner_->output_message("[Nat]: client[%lld] already exists!\n",
                         static_cast<long long>(tid_));
}

void download::remove_client(peer_session* session) {
  DCHECK(thread_checker_.CalledOnValidThread());
  auto it = clients_.find(session->remote_client_id());
  if (it == clients_.end()) {
    owner_->output_message("[Nat]: client[%lld] is not exists!\n",
                           static_cast<long long>(tid_));
    return;
  }
  // A duplicate refused at its registration leaves the first one's entry.
  if (it->second != session)
    return;
  // clients_ holds bare pointers, so a session must be taken out before it is destroyed. What it
  // reported goes with it, because it can no longer relay to those peers.
  clients_.erase(it);
  client_peers_.erase(session->remote_client_id());
}

peer_session* download::find_client(uint64 client_id) const {
  DCHECK(thread_checker_.CalledOnValidThread());
  auto it = clients_.find(client_id);
  return it == clients_.end() ? nullptr : it->second;
}

void download::add_client_peer(uint64 reporter_id, const PeerEntry& entry) {
  DCHECK(thread_checker_.CalledOnValidThread());
  // Only a peer in the registry may be asked to relay: what others report
  // would never be used.
  if (!clients_.count(reporter_id))
    return;
  // The limit holds back new ids only; a peer reported before is updated even when the reporter's
  // list is full.
  std::map<uint64, PeerEntry>& reported = client_peers_[reporter_id];
  auto it = reported.find(entry.client_id());
  if (it != reported.end())
    it->second = entry;
  else if (reported.size() < kMaxPeersPerReporter)
    reported.emplace(entry.client_id(), entry);
}

void download::blocks_returned() {
  DCHECK(thread_checker_.CalledOnValidThread());
  if (paused_)
    return;
  // Asking may close a session, which reaches remove_client: walk a copy.
  const std::map<uint64, peer_session*> clients = clients_;
  for (const auto& entry : clients) {
    // The pointer is compared as well as the id, so a session replaced during the walk is not
    // touched through its stale pointer.
    auto still = clients_.find(entry.first);
    if (still != clients_.end() && still->second == entry.second)
      entry.second->ask_again();
  }
}

void download::give_up_peer(uint64 client_id) {
  DCHECK(thread_checker_.CalledOnValidThread());
  // Inserting comes before the close at the end, so a peer that connects again at once is already
  // refused by add_client. A second call for the same id stops here and leaves the order list
  // without duplicates.
  if (client_id == 0 || !given_up_.insert(client_id).second)
    return;
  given_up_order_.push_back(client_id);
  // The set answers lookups and the queue remembers the order; both hold the same ids. Past the
  // limit the oldest id is forgotten, and that peer may connect again.
  if (given_up_order_.size() > kMaxGivenUpPeers) {
    given_up_.erase(given_up_order_.front());
    given_up_order_.pop_front();
  }
  owner_->output_message("[Nat]: client[%lld] sent wrong bytes, close!\n",
                         static_cast<long long>(tid_));
  if (peer_session* session = find_client(client_id))
    session->close();
}

size_t download::client_peer_count() const {
  // Counts reports, not peers: one peer named by two reporters counts twice.
  size_t count = 0;
  for (const auto& reporter : client_peers_)
    count += reporter.second.size();
  return count;
}

size_t download::failed_count() const {
  return failed_peers_.size();
}

std::vector<boost::shared_ptr<client>> download::pending_clients() const {
  // Returns owning pointers, so the clients stay alive while the caller looks at them. Expired
  // entries are skipped here and left for the next sweep or connect to remove.
  std::vector<boost::shared_ptr<client>> live;
  for (const boost::weak_ptr<client>& entry : pending_) {
    if (boost::shared_ptr<client> dialled = entry.lock())
      live.push_back(dialled);
  }
  return live;
}

// Dialling ----------------------------------------------------------------------

void download::dial(const tcp::endpoint& endpoint) {
  DCHECK(thread_checker_.CalledOnValidThread());
  // A default entry says "behind a NAT": a failure goes nowhere else.
  PeerEntry peer;
  if (endpoint.address().is_v4()) {
    peer.set_nat_ip(endpoint.address().to_v4().to_ulong());
    peer.set_nat_port(endpoint.port());
  }
  connect_LAN_to(peer, endpoint);
}

void download::direct_connect_LAN(const PeerEntry& peer) {
  DCHECK(thread_checker_.CalledOnValidThread());
  connect_LAN_to(peer, nat_side(peer));
}

void download::connect_LAN_to(const PeerEntry& peer, const tcp::endpoint& endpoint) {
  if (!begin_connect(peer, endpoint, way::kLAN, &download::hand_direct_connect_LAN))
    return;
  owner_->output_message("[Nat]: try connect same lan peer[%s:%d] ...\n",
                         ip_to_string(peer.nat_ip()).c_str(), peer.nat_port());
}

void download::direct_connect_WAN(const PeerEntry& peer) {
  DCHECK(thread_checker_.CalledOnValidThread());
  if (!begin_connect(peer, public_side(peer), way::kWAN,
                     &download::hand_direct_connect_WAN))
    return;
  owner_->output_message("[Nat]: try connect wan peer[%s:%d] ...\n",
                         ip_to_string(peer.public_ip()).c_str(), peer.public_port());
}

bool download::begin_connect(const PeerEntry& peer,
                             const tcp::endpoint& endpoint,
                             way kind,
                             completion done) {
  // Common start of both kinds of dial. True says only that the connect is under way, its outcome
  // going to |done|; false says that the task is paused or the attempt failed here, and |done| is
  // not relied on.
  if (paused_)
    return false;
  // The count goes down when the last copy of the completion handler goes,
  // whether it ran or not, and at once when the attempt fails here.
  ++connect_count_;
  // A shared_ptr runs its deleter even for a null pointer, so this serves as a counter shared by
  // all copies of the handler. On an early failure the local copy is the last one and lowers the
  // count on return.
  std::shared_ptr<void> in_flight(nullptr, [this](void*) { --connect_count_; });
  boost::shared_ptr<client> dialling;
  try {
    // A LAN client takes its task id when it starts.
    dialling.reset(new client(owner_, false, kind == way::kWAN ? tid_ : 0));
    auto gone = [](const boost::weak_ptr<client>& entry) { return entry.expired(); };
    // Both lists hold weak pointers and own nothing; entries of clients that are gone are cleared
    // here so that the lists do not grow with every dial.
    connecting_.erase(std::remove_if(connecting_.begin(), connecting_.end(), gone),
                      connecting_.end());
    pending_.erase(std::remove_if(pending_.begin(), pending_.end(), gone),
                   pending_.end());
    connecting_.push_back(dialling);
    pending_.push_back(dialling);
    // Opened here rather than by async_connect, because a WAN dial needs its options first. A
    // measured hop count of 12, for instance, becomes a time-to-live of 12.
    if (kind == way::kWAN) {
      dialling->set_dial_peer(peer);
      // 0 and 1 mean no hop count was measured: the system's default stays.
      open_for_dialling(dialling->socket(),
                        peer.ttl() > 1 ? static_cast<int>(peer.ttl()) : 0);
    }
    // The handler owns the client, which nothing else here does, so it lives at least until its
    // completion has run. The download itself is held by a bare pointer, guarded by |in_flight|.
    dialling->async_connect(
        endpoint, owner_->timing().connect_timeout,
        [this, dialling, peer, done, in_flight](const boost::system::error_code& error) {
          (this->*done)(error, dialling, peer);
        });
    return true;
  } catch (const std::exception& e) {
    owner_->output_message("[Nat]: connect peer exception[%s] ... \n", e.what());
    if (dialling)
      dialling->close();
    return false;
  }
}

bool download::connect_completed(const boost::shared_ptr<client>& dialling) {
  // The client leaves connecting_, the list stop() closes, but stays in pending_ so that
  // sweep_pending can still see a recent connection to the same address.
  for (auto it = connecting_.begin(); it != connecting_.end(); ++it) {
    if (it->lock() == dialling) {
      connecting_.erase(it);
      break;
    }
  }
  if (!paused_)
    return true;
  dialling->close();
  return false;
}

void download::hand_direct_connect_LAN(const boost::system::error_code& error,
                                       const boost::shared_ptr<client>& dialling,
                                       const PeerEntry& peer) {
  if (!connect_completed(dialling))
    return;
  const std::string nat_ip = ip_to_string(peer.nat_ip());
  if (error) {
    owner_->output_message("[Nat]: try connect peer[%s:%d] failed.\n", nat_ip.c_str(),
                           peer.nat_port());
    // A failure here is not recorded in failed_peers_, since only the NAT side was tried. The
    // fallback raises connect_count_ while this completion still holds its own share, so the count
    // does not touch 0 in between.
    dialling->close();
    // Not behind a NAT: its own address is public, try it there.
    if (!peer.nat())
      direct_connect_WAN(peer);
    return;
  }
  // The client was made with a task id of 0 and learns the real one from this call.
  dialling->start(true, &tid_);
  owner_->output_message("[Nat]: try connect peer[%s:%d] success.\n", nat_ip.c_str(),
                         peer.nat_port());
}

void download::hand_direct_connect_WAN(const boost::system::error_code& error,
                                       const boost::shared_ptr<client>& dialling,
                                       const PeerEntry& peer) {
  if (!connect_completed(dialling))
    return;
  if (!error) {
    dialling->start(true, &tid_);
    if (peer.nat_ip() == peer.public_ip()) {
      owner_->output_message("[Nat]: try connect wan peer[%s:%d] success.\n",
                             ip_to_string(peer.nat_ip()).c_str(), peer.nat_port());
    } else {
      owner_->output_message(
          "[Nat]: tunnel connect nat2peer NatIP:[%s:%d], PublicIP: [%s:%d]success.\n",
          ip_to_string(peer.nat_ip()).c_str(), peer.nat_port(),
          ip_to_string(peer.public_ip()).c_str(), peer.public_port());
    }
    return;
  }
  // Recorded even when a traversal follows: the plain dial is not to be repeated at these
  // addresses, whatever becomes of the traversal.
  record_failed(peer);
  const local_peer& me = owner_->peer();
  // Traversal is for the case where both ends are behind a NAT. Here that shows in the local
  // address differing from the public one, for the peer in its flag.
  if (peer.nat() && me.nat_ip != me.public_ip) {
    start_traversal(dialling, peer);
    return;
  }
  dialling->close();
}

void download::record_failed(const PeerEntry& peer) {
  if (std::none_of(failed_peers_.begin(), failed_peers_.end(),
                   [&peer](const PeerEntry& failed) {
                     return same_peer_addresses(failed, peer);
                   })) {
    // Room is made by dropping the oldest failure, after which add_peer accepts that peer again.
    if (failed_peers_.size() >= kMaxFailedPeers)
      failed_peers_.pop_front();
    failed_peers_.push_back(peer);
  }
  auto known = std::find_if(
      all_peers_.begin(), all_peers_.end(),
      [&peer](const PeerEntry& entry) { return entry.client_id() == peer.client_id(); });
  if (known != all_peers_.end())
    all_peers_.erase(known);
}

void download::start_traversal(const boost::shared_ptr<client>& dialling,
                               const PeerEntry& peer) {
  // Linux does not connect a socket again after its connect failed (nor one
  // that the connect deadline closed), and the failed connect gave its local
  // port back: the probe goes out on a fresh socket of the same client.
  try {
    boost::system::error_code ignored;
    dialling->socket().close(ignored);
    // The fixed kTraversalTtl is used only when a hop count was measured; otherwise the system's
    // default stays, as in begin_connect.
    open_for_dialling(dialling->socket(), peer.ttl() > 1 ? kTraversalTtl : 0);
  } catch (...) {
    owner_->output_message(
        "[Nat]: hand_direct_connect_WAN get client port exception[--] ... \n");
    dialling->close();
    return;
  }
  dialling->connect_tunnel(peer);
  owner_->output_message("[Nat]: Connect CIS get publicIP and publicPort");
}

// Traversal relay ---------------------------------------------------------------

bool download::relay_nat_to_peer(const PeerEntry& target,
                                 uint16 local_port,
                                 uint16 public_port) {
  DCHECK(thread_checker_.CalledOnValidThread());
  // Servers that closed themselves go.
  servers_.erase(std::remove_if(servers_.begin(), servers_.end(),
                                [](const boost::shared_ptr<server>& extra) {
                                  return !extra->listening();
                                }),
                 servers_.end());
  // A paused task starts nothing.
  if (paused_)
    return false;
  peer_session* relay = nullptr;
  // Looks for a registered session that reported |target| and takes the first in order of client
  // id. Without one there is nobody to ask, and the relay is refused.
  for (const auto& reporter : client_peers_) {
    auto connected = clients_.find(reporter.first);
    if (connected != clients_.end() && reporter.second.count(target.client_id())) {
      relay = connected->second;
      break;
    }
  }
  if (!relay)
    return false;
  // Two signed 64-bit numbers take at most 20 characters each, so 41 bytes with the terminating
  // zero fit into 48.
  char key[48];
  snprintf(key, sizeof(key), "%lld%lld", static_cast<long long>(target.client_id()),
           static_cast<long long>(tid_));
  const int64 now = owner_->timing().now();
  // A key lasts its ten seconds: later the same target may be relayed again.
  for (auto it = nat2peer_keys_.begin(); it != nat2peer_keys_.end();) {
    // Expired keys go before the lookup. One set at 100 to last 10 stands until 109 and is gone at
    // 110.
    if (it->second <= now)
      it = nat2peer_keys_.erase(it);
    else
      ++it;
  }
  if (nat2peer_keys_.count(key))
    return false;
  nat2peer_keys_[key] = now + kRelayKeySeconds;
  // An extra server is needed only for a port the peer network does not already use on this host.
  // It is opened before the relay is asked, so that the port listens by then; if that fails, the
  // request goes out all the same.
  if (local_port != 0 && local_port != owner_->peer().nat_port)
    open_extra_server(local_port);
  relay->trans_nat2peer(target, public_port);
  return true;
}

bool download::open_extra_server(uint16 port) {
  const std::string ip = ip_to_string(owner_->peer().nat_ip);
  try {
    boost::shared_ptr<server> extra(
        new server(owner_, server::role::kExtra, ip.c_str(), port));
    // A failed listen is logged by the server, which then stays closed.
    if (!extra->listening())
      return false;
    // Put in the list before accepting starts, so that stop() can reach the server as soon as it
    // takes connections.
    servers_.push_back(extra);
    extra->start_accept();
    return true;
  } catch (const std::exception& e) {
    owner_->output_message("[Nat]: listen on [%s:%d] failed[%s]\n", ip.c_str(), port,
                           e.what());
    return false;
  }
}

}  // namespace nat
}  // namespace ql
