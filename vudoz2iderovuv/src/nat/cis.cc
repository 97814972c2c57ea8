#include "nat/cis.h"

#include <stdlib.h>

#include <memory>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/system/system_error.hpp>

#include "base/logging.h"
#include "p2p/protocol/peer_messages.h"

namespace ql {
namespace nat {

namespace {

struct release_pdu {
  void operator()(P2SPMsg* pdu) const { pdu->release(); }
};

}  // namespace

cis::cis(boost::asio::io_service& io_service,
         const connection_env& env,
         local_peer* peer,
         cis_delegate* delegate,
         const durations& timing)
    : connection(io_service, kTagRendezvous, env),
      peer_(peer),
      delegate_(delegate),
      timing_(timing),
      closed_(false),
      timer_(io_service),
      connecting_(false),
      connected_(false),
      logged_in_(false),
      server_index_(-1),
      current_server_(),
      ping_ticks_(0),
      in_flight_kind_(-1),
      sequence_(0) {}

cis::~cis() {
  requests_.clear();
  boost::system::error_code ignored;
  timer_.cancel(ignored);
}

bool cis::login_pending() const {
  if (busy() && in_flight_kind_ == kLogin)
    return true;
  for (const request_entry& entry : requests_) {
    if (entry.kind == kLogin)
      return true;
  }
  return false;
}

void cis::request(int kind, const uint64& task_id) {
  DCHECK(thread_checker_.CalledOnValidThread());
  if (connected_ || connecting_) {
    // One login at a time: a server that accepts and never answers must not
    // grow the queue by a login every step.
    if (kind == kLogin && login_pending())
      return;
    requests_.push_back({kind, task_id});
    return;
  }
  const std::vector<P2SPServerParam>& servers = peer_->cis_list;
  if (servers.empty()) {
    output_message("CIS server count is 0!\n");
    return;
  }
  uint32 ip = 0;
  uint16 port = 0;
  if (kind == kPing) {
    if (!logged_in_)
      return;
    ip = current_server_.ip;
    port = current_server_.port;
  } else if (kind == kLogin || kind == kPeerList) {
    if (kind == kLogin && logged_in_)
      return;
    const int count = static_cast<int>(servers.size());
    if (server_index_ < 0)
      server_index_ = rand() % count;
    if (server_index_ >= count)
      server_index_ = 0;
    const P2SPServerParam& server = servers[static_cast<size_t>(server_index_)];
    ++server_index_;
    if (!logged_in_)
      current_server_ = server;
    ip = server.ip;
    port = server.port;
  }

  try {
    connecting_ = true;
    in_flight_kind_ = kind;
    closed_ = false;
    const uint64 sequence = ++sequence_;
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4(ip), port);
    async_connect(
        endpoint, timing_.connect_timeout,
        [this, kind, task_id, sequence](const boost::system::error_code& error) {
          handle_connect(error, kind, task_id, sequence);
        });
    output_message("[Nat]: connect cis server[%s:%d] ... \n",
                   endpoint.address().to_string().c_str(), endpoint.port());
  } catch (const boost::system::system_error& e) {
    connecting_ = false;
    output_message("[Nat]: connect cis server exception[%s:%d] ... \n", e.what(),
                   e.code().value());
  } catch (...) {
    connecting_ = false;
    output_message("[Nat]: connect cis server exception[--] ... \n");
  }
}

void cis::handle_connect(const boost::system::error_code& error,
                         int kind,
                         uint64 task_id,
                         uint64 sequence) {
  connecting_ = false;
  if (error) {
    if (m_write_queue.empty()) {
      connected_ = false;
      connection::close();
    }
    output_message("[Nat]: cis %s -- error[%s].\n", "ql::nat::cis::handle_connect",
                   error.message().c_str());
    delegate_->on_message(kind == kLogin ? 3 : kind == kPeerList ? 5 : 1, nullptr);
    return;
  }
  if (!m_socket.is_open()) {
    output_message("[Nat]: handle_connect is failed socket[-1]\n");
    close();
    request(kind, task_id);
    return;
  }
  boost::system::error_code ignored;
  m_socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  if (kind == kLogin) {
    boost::system::error_code endpoint_error;
    const boost::asio::ip::tcp::endpoint local = m_socket.local_endpoint(endpoint_error);
    if (endpoint_error || !local.address().is_v4())
      return;
    const uint32 address = local.address().to_v4().to_ulong();
    peer_->nat_ip = peer_->public_ip = address;
    peer_->nat_port = peer_->public_port = local.port();
  }
  send_request(kind, task_id);
  connected_ = true;
  start_read();
}

void cis::send_request(int kind, uint64 task_id) {
  std::vector<uint64> tasks;
  switch (kind) {
    case kLogin: {
      LoginCisRequestMessage message;
      message.set_version(kProtocolVersion);
      PeerEntry* client = message.mutable_client();
      client->set_client_id(peer_->client_id);
      client->set_nat(true);
      client->set_nat_ip(peer_->nat_ip);
      client->set_nat_port(peer_->nat_port);
      client->set_tunnel_id(static_cast<uint32>(peer_->tunnel_id));
      client->set_ttl(0);
      delegate_->get_download_list(tasks);
      for (uint64 id : tasks)
        message.add_task_list(id);
      output_message("pip:%u,pport:%u\n", client->public_ip(), client->public_port());
      output_message("pip:%u,pport:%u\n", client->public_ip(), client->public_port());
      output_message("pip:%u,pport:%u", client->public_ip(), client->public_port());
      async_write(message, MessageTraits<LoginCisRequestMessage>::kTypeId);
      break;
    }
    case kPing: {
      PingMessage message;
      message.set_session_id(peer_->session_id);
      message.set_client_id(peer_->client_id);
      message.set_reply(true);
      delegate_->get_download_list(tasks);
      for (uint64 id : tasks)
        message.add_task_list(id);
      async_write(message, MessageTraits<PingMessage>::kTypeId);
      break;
    }
    case kPeerList: {
      PeerListRequestMessage message;
      message.set_client_id(peer_->client_id);
      if (ISP_IsValid(static_cast<int>(peer_->isp)))
        message.set_isp(static_cast<ISP>(peer_->isp));
      message.set_task_id(task_id);
      async_write(message, MessageTraits<PeerListRequestMessage>::kTypeId);
      break;
    }
    default:
      break;
  }
  arm_reply_timeout(kind, task_id);
}

void cis::arm_reply_timeout(int kind, uint64 task_id) {
  timer_.expires_from_now(timing_.reply_timeout);
  const uint64 sequence = sequence_;
  boost::shared_ptr<cis> self = boost::static_pointer_cast<cis>(shared_from_this());
  timer_.async_wait(
      [self, kind, task_id, sequence](const boost::system::error_code& error) {
        self->guarded("ql::nat::cis::handle_timeout",
                      [&] { self->handle_timeout(error, kind, task_id, sequence); });
      });
}

bool cis::dispatch(const Packet& packet) {
  DCHECK(thread_checker_.CalledOnValidThread());
  const unsigned type = packet.bytes()[5];
  std::unique_ptr<P2SPMsg, release_pdu> pdu(
      m_env.factory ? m_env.factory->Create(type, shared_from_this(), &packet) : nullptr);
  if (!pdu) {
    if (m_write_queue.empty()) {
      connecting_ = connected_ = false;
      connection::close();
    }
    return false;
  }
  output_message("[Nat]: cis recv[%s]\n%s\n", pdu->GetTypeName().c_str(),
                 pdu->DebugString().c_str());
  boost::system::error_code ignored;
  timer_.cancel(ignored);

  bool result = false;
  switch (type) {
    case MessageTraits<PingMessage>::kTypeId:
      if (static_cast<PingPDU*>(pdu.get())->message()->reply()) {
        PingMessage answer;
        answer.set_client_id(peer_->client_id);
        answer.set_reply(false);
        async_write(answer, MessageTraits<PingMessage>::kTypeId);
        // The request's own answer is still to come: wait for it again.
        arm_reply_timeout(in_flight_kind_, 0);
        result = true;
      }
      break;
    case MessageTraits<LoginCisResponseMessage>::kTypeId:
    case MessageTraits<PeerListResponseMessage>::kTypeId:
      delegate_->on_message(type, pdu.get());
      break;
    default:
      output_message("[Nat]: cis recv error msg[%d], type[%s]\n%s\n", type,
                     pdu->GetTypeName().c_str(), pdu->DebugString().c_str());
      break;
  }
  pdu.reset();
  if (!result)
    finish_request();
  return result;
}

void cis::finish_request() {
  if (!m_write_queue.empty())
    return;
  connecting_ = connected_ = false;
  connection::close();
}

void cis::tick(const boost::system::error_code& error) {
  DCHECK(thread_checker_.CalledOnValidThread());
  if (!connecting_ && !requests_.empty()) {
    const request_entry next = requests_.front();
    requests_.pop_front();
    request(next.kind, next.task_id);
  }
  if (peer_->peer_type != PT_SP)
    return;
  ++ping_ticks_;
  if (timing_.ping_ticks != 0 && ping_ticks_ % timing_.ping_ticks == 0)
    request(kPing, 0);
}

void cis::handle_timeout(const boost::system::error_code& error,
                         int kind,
                         uint64 task_id,
                         uint64 sequence) {
  if (error == boost::asio::error::operation_aborted || closed_ || sequence != sequence_)
    return;
  if (kind == kPing)
    logged_in_ = false;
  // The server did not answer: the request ends here even when its frame is
  // still unwritten, so that the next request is not held up.
  connecting_ = connected_ = false;
  connection::close();
}

void cis::close() {
  DCHECK(thread_checker_.CalledOnValidThread());
  boost::system::error_code ignored;
  timer_.cancel(ignored);
  closed_ = true;
  connection::close();
  connected_ = false;
  connecting_ = false;
  logged_in_ = false;
}

}  // namespace nat
}  // namespace ql
