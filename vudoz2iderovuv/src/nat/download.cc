#include "nat/download.h"

#include <time.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "nat/client.h"
#include "nat/root.h"
#include "nat/tracert.h"

namespace ql {
namespace nat {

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

download::~download() {
  cis_.reset();
  owner_->remove_impl(tid_);
  if (tracert_)
    tracert_->shutdown(1);
}

void download::tick() {
  const uint32 t = ++seconds_;
  if (tracert_) {
    std::deque<PeerEntry> known;
    peer_list(known);
    tracert_->offer_peers(std::move(known));
  }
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
  if (me.outgoing_count >= me.session_limits[0] &&
      me.outgoing_count >= me.session_limits[0] + me.session_limits[1]) {
    return;
  }
  if (serving_only())
    return;
  PeerEntry candidate;
  if (!take_candidate(&candidate))
    return;
  if (candidate.client_id() == me.client_id || clients_.count(candidate.client_id()))
    return;
  if (!sweep_pending(candidate))
    return;
  using boost::asio::ip::address_v4;
  using boost::asio::ip::tcp;
  if (candidate.public_ip() == me.public_ip) {
    if (candidate.public_port() == me.public_port) {
      owner_->output_message(
          "[Nat]: Purpose of the same host and their address[%s:%d].\n",
          address_v4(me.public_ip).to_string().c_str(), me.public_port);
      return;
    }
    // Behind the same NAT: its own side of it.
    connect_to(candidate,
               tcp::endpoint(address_v4(candidate.nat_ip()),
                             static_cast<uint16>(candidate.nat_port())),
               false);
    return;
  }
  connect_to(candidate,
             tcp::endpoint(address_v4(candidate.public_ip()),
                           static_cast<uint16>(candidate.public_port())),
             true);
}

void download::tend_clients(uint32 t) {
  // Closing a session may reach remove_client: walk a copy.
  const std::map<uint64, peer_session*> clients = clients_;
  const int64 now = time(nullptr);
  for (const auto& entry : clients) {
    auto still = clients_.find(entry.first);
    if (still == clients_.end() || still->second != entry.second)
      continue;
    peer_session* session = entry.second;
    if (t % kBitmapRefreshTicks == 0)
      session->send_BBMRequest();
    if (now - session->last_recv() >= kIdleSeconds) {
      session->close();
      owner_->output_message(
          "[Nat]: close client[%lld], %d seconds does not receive data!\n",
          static_cast<long long>(tid_), static_cast<int>(kIdleSeconds));
    }
  }
}

bool download::take_candidate(PeerEntry* candidate) {
  boost::mutex::scoped_lock lock(lock_);
  if (peers_.empty())
    peers_ = all_peers_;
  if (peers_.empty())
    return false;
  *candidate = peers_.front();
  peers_.pop_front();
  return true;
}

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
      if (time(nullptr) - dialled->created() < kPendingSeconds)
        return false;
      dialled->close();
      pending_.erase(it);
      return true;
    }
    ++it;
  }
  return true;
}

// static
bool download::serving_only() {
  static const bool only = [] {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    return serving_only_command_line(std::string((std::istreambuf_iterator<char>(in)),
                                                 std::istreambuf_iterator<char>()));
  }();
  return only;
}

// static
bool download::serving_only_command_line(const std::string& command_line) {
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
}

void download::resume() {
  if (!paused_)
    return;
  paused_ = false;
  // The stopped client's late completions must not touch the new one's
  // requests.
  cis_.reset(new cis(owner_->io_service(), owner_->env(), &owner_->peer(), owner_,
                     owner_->timing()));
  cis_requests_ = 0;
}

bool download::released() const {
  return cis_.use_count() == 1 && connect_count_ == 0;
}

// static
void download::delete_when_released(download* item) {
  if (item->released()) {
    delete item;
    return;
  }
  item->owner_->io_service().post([item] { delete_when_released(item); });
}

void download::add_peer(const PeerEntry& entry) {
  boost::mutex::scoped_lock lock(lock_);
  if (peers_.size() > kEnoughCandidates)
    return;
  for (const PeerEntry& failed : failed_peers_) {
    if (failed.client_id() == entry.client_id() &&
        failed.public_ip() == entry.public_ip() &&
        failed.public_port() == entry.public_port() &&
        failed.nat_ip() == entry.nat_ip() && failed.nat_port() == entry.nat_port()) {
      return;
    }
  }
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
  if (peers.empty())
    return false;
  boost::mutex::scoped_lock lock(lock_);
  for (const PeerEntry& given : peers) {
    for (PeerEntry& known : all_peers_) {
      if (known.client_id() == given.client_id())
        known.set_ttl(given.ttl());
    }
  }
  return true;
}

void download::peer_list(std::deque<PeerEntry>& out) const {
  boost::mutex::scoped_lock lock(lock_);
  out = all_peers_;
}

size_t download::known_count() const {
  boost::mutex::scoped_lock lock(lock_);
  return all_peers_.size();
}

size_t download::candidate_count() const {
  boost::mutex::scoped_lock lock(lock_);
  return peers_.size();
}

void download::add_client(peer_session* session) {
  const uint64 key = session->remote_client_id();
  if (key == 0) {
    session->close();
    return;
  }
  auto it = clients_.find(key);
  if (it == clients_.end()) {
    clients_.emplace(key, session);
    return;
  }
  peer_session* registered = it->second;
  const uint64 own = owner_->peer().client_id;
  auto dialler = [own, key](const peer_session* item) {
    return item->dialled_here() ? own : key;
  };
  if (!registered->live()) {
    it->second = session;
    return;
  }
  if (dialler(session) < dialler(registered)) {
    it->second = session;
    registered->close();
    return;
  }
  session->close();
  owner_->output_message("[Nat]: client[%lld] already exists!\n",
                         static_cast<long long>(tid_));
}

void download::remove_client(peer_session* session) {
  auto it = clients_.find(session->remote_client_id());
  if (it == clients_.end()) {
    owner_->output_message("[Nat]: client[%lld] is not exists!\n",
                           static_cast<long long>(tid_));
    return;
  }
  // A duplicate refused at its registration leaves the first one's entry.
  if (it->second == session)
    clients_.erase(it);
}

peer_session* download::find_client(uint64 client_id) const {
  auto it = clients_.find(client_id);
  return it == clients_.end() ? nullptr : it->second;
}

void download::add_client_peer(uint64 reporter_id, const PeerEntry& entry) {
  client_peers_[reporter_id][entry.client_id()] = entry;
}

void download::dial(const boost::asio::ip::tcp::endpoint& endpoint) {
  connect_to(PeerEntry(), endpoint, false);
}

void download::connect_to(const PeerEntry& candidate,
                          const boost::asio::ip::tcp::endpoint& endpoint,
                          bool to_public) {
  if (paused_)
    return;
  // The count goes down when the last copy of the completion handler goes,
  // whether it ran or not, and at once when the attempt fails here.
  ++connect_count_;
  std::shared_ptr<void> in_flight(nullptr, [this](void*) { --connect_count_; });
  boost::shared_ptr<client> dialling;
  try {
    dialling.reset(new client(owner_, false, tid_));
    dialling->set_dial_peer(candidate);
    auto gone = [](const boost::weak_ptr<client>& entry) { return entry.expired(); };
    connecting_.erase(std::remove_if(connecting_.begin(), connecting_.end(), gone),
                      connecting_.end());
    pending_.erase(std::remove_if(pending_.begin(), pending_.end(), gone),
                   pending_.end());
    connecting_.push_back(dialling);
    pending_.push_back(dialling);
    dialling->async_connect(endpoint, owner_->timing().connect_timeout,
                            [this, dialling, candidate, to_public,
                             in_flight](const boost::system::error_code& error) {
                              on_connected(dialling, candidate, to_public, error);
                            });
  } catch (const std::exception& e) {
    owner_->output_message("[Nat]: connect peer exception[%s] ... \n", e.what());
    if (dialling)
      dialling->close();
  }
}

void download::on_connected(const boost::shared_ptr<client>& dialling,
                            const PeerEntry& candidate,
                            bool to_public,
                            const boost::system::error_code& error) {
  connecting_.erase(std::remove_if(connecting_.begin(), connecting_.end(),
                                   [&dialling](const boost::weak_ptr<client>& entry) {
                                     boost::shared_ptr<client> held = entry.lock();
                                     return !held || held == dialling;
                                   }),
                    connecting_.end());
  if (error) {
    dialling->close();
    if (to_public) {
      // Unreachable at this address: it comes back only with another one.
      boost::mutex::scoped_lock lock(lock_);
      all_peers_.erase(std::remove_if(all_peers_.begin(), all_peers_.end(),
                                      [&candidate](const PeerEntry& known) {
                                        return known.client_id() == candidate.client_id();
                                      }),
                       all_peers_.end());
      failed_peers_.push_back(candidate);
    }
    return;
  }
  if (paused_) {
    dialling->close();
    return;
  }
  dialling->start(true, &tid_);
}

void download::relay_nat_to_peer(const PeerEntry& target,
                                 uint16 local_port,
                                 uint16 public_port) {}

}  // namespace nat
}  // namespace ql
