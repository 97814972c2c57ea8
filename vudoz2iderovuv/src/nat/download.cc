#include "nat/download.h"

#include <algorithm>

#include "nat/client.h"
#include "nat/root.h"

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
      seconds_(0) {}

download::~download() {
  cis_.reset();
  owner_->remove_impl(tid_);
}

void download::tick() {
  const uint32 t = ++seconds_;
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
}

void download::stop() {
  cis_->close();
  for (const boost::weak_ptr<client>& entry : connecting_) {
    if (boost::shared_ptr<client> dialling = entry.lock())
      dialling->close();
  }
  connecting_.clear();
  const std::map<uint64, peer_session*> clients = clients_;
  for (const auto& entry : clients)
    entry.second->close();
}

bool download::released() const {
  return cis_.use_count() == 1;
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
  auto same = [&entry](const PeerEntry& known) {
    return known.client_id() == entry.client_id();
  };
  auto known = std::find_if(all_peers_.begin(), all_peers_.end(), same);
  if (known != all_peers_.end()) {
    known->CopyFrom(entry);
    return;
  }
  if (peers_.size() >= kEnoughCandidates)
    return;
  all_peers_.push_back(entry);
  peers_.push_back(entry);
}

bool download::set_peer_list(const std::deque<PeerEntry>& peers) {
  boost::mutex::scoped_lock lock(lock_);
  all_peers_ = peers;
  return true;
}

void download::peer_list(std::deque<PeerEntry>& out) const {
  boost::mutex::scoped_lock lock(lock_);
  out = all_peers_;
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
  if (!clients_.emplace(key, session).second) {
    session->close();
    owner_->output_message("[Nat]: client[%lld] already exists!\n",
                           static_cast<long long>(tid_));
  }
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
  if (paused_)
    return;
  boost::shared_ptr<client> dialling(new client(owner_, false, tid_));
  connecting_.erase(std::remove_if(connecting_.begin(), connecting_.end(),
                                   [](const boost::weak_ptr<client>& entry) {
                                     return entry.expired();
                                   }),
                    connecting_.end());
  connecting_.push_back(dialling);
  const uint64 task_id = tid_;
  dialling->async_connect(endpoint, owner_->timing().connect_timeout,
                          [dialling, task_id](const boost::system::error_code& error) {
                            if (error) {
                              dialling->close();
                              return;
                            }
                            dialling->start(true, &task_id);
                          });
}

void download::relay_nat_to_peer(const PeerEntry& target,
                                 uint16 local_port,
                                 uint16 public_port) {}

}  // namespace nat
}  // namespace ql
