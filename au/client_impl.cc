/*
 * Turns calls from other threads into request frames, and the frames that come back into delegate
 * callbacks. The public operations post their work, so the do_ methods, the reads and the reply
 * deadline run on the I/O thread and share their fields without a lock. A successful connect
 * starts a cycle of header read, body read, OnPacket and next header read; beside it, send writes
 * requests and starts the deadline. Failures of connect, read, write and deadline meet in
 * report_error, which ends the wait for replies and stays silent while closing_ is set.
 */
#include "au/client_impl.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "au/io_service.h"
#include "au/trace.h"
#include "base/logging.h"
#include "log_service/log.h"
#include "p2p/protocol/frame.h"

namespace au {

namespace {

// The status of each reply that means success.
const uint32_t kLoginSucceeded = 0;
// Success differs by reply: status 0 accepts a login, but in a logout reply it is reported as
// au_refused.
const uint32_t kLogoutSucceeded = 3;
const int32_t kTokenGranted = 6;

// Logins and logouts go to the process-wide analytics reporter.
class process_reporter : public client_analytics {
 public:
  void login(const std::string& uid, const std::string& info) override {
    log_service::instance(std::string())->login(uid, info);
  }
  void logout(const std::string& info) override {
    log_service::instance(std::string())->logout(info);
  }
};

// Created on first use and never freed, so the reporter stays valid while static objects are
// destroyed at exit.
client_analytics* ProcessReporter() {
  static process_reporter* reporter = new process_reporter;
  return reporter;
}

// The six fields both token requests share, in their field order.
template <class Request, class Message>
void SetTokenFields(const Request& request, Message* message) {
  message->set_isagent(request.isagent);
  message->set_username(request.username);
  message->set_userid(request.userid);
  message->set_agentname(request.agentname);
  message->set_agentaccount(request.agentaccount);
  message->set_gameid(request.gameid);
}

// The frame must already hold a whole header; callers make sure of that first.
uint32_t BodyLength(const std::vector<char>& frame) {
  return ReadFrameHeader(reinterpret_cast<const uint8*>(frame.data())).length;
}

}  // namespace

STRU_AULOGINUSERINFO::STRU_AULOGINUSERINFO() : userid(0), isagent(0), level(0) {}

STRU_AULOGINUSERINFO::~STRU_AULOGINUSERINFO() {}

// creators_ is declared after factory_, so it is built once the factory exists and destroyed while
// the factory is still there to withdraw from.
client_impl::client_impl(io_service* service,
                         client_delagete* delegate,
                         const client_options& options)
    : io_service_(service),
      delegate_(delegate),
      connection_(service, this),
      port_(0),
      reading_body_(false),
      closing_(false),
      analytics_(options.analytics ? options.analytics : ProcessReporter()),
      creators_(RegisterAccountMessages(&factory_)),
      reply_timeout_(options.reply_timeout),
      reply_timer_(service->service()),
      awaited_replies_(0),
      reply_generation_(0) {
  connection_.set_connect_timeout(options.connect_timeout);
}

client_impl::~client_impl() {}

void client_impl::connect(const std::string& host, unsigned short port) {
  // Cleared on the calling thread, before the post, so failures are reportable from the call
  // itself and not only once do_connect runs.
  closing_ = false;
  io_service_->post([this, host, port] { do_connect(host, port); });
}

void client_impl::login(const std::string& username, const std::string& password) {
  if (username.empty() || password.empty())
    return;
  // A login asks for the connection again, as a connect does.
  closing_ = false;
  io_service_->post([this, username, password] { do_login(username, password); });
}

void client_impl::logout(const std::string& username) {
  io_service_->post([this, username] { do_logout(username); });
}

void client_impl::request_token(int isagent,
                                const std::string& username,
                                int userid,
                                const std::string& agentname,
                                const std::string& agentaccount,
                                int gameid) {
  TokenRequest request{isagent, username, userid, agentname, agentaccount, gameid};
  io_service_->post([this, request] { do_request_token(request); });
}

void client_impl::request_bussiness_token(int isagent,
                                          const std::string& username,
                                          int userid,
                                          const std::string& agentname,
                                          const std::string& agentaccount,
                                          int gameid,
                                          int nBussinessID,
                                          const std::string& strReserved) {
  BussinessTokenRequest request{isagent,      username, userid,       agentname,
                                agentaccount, gameid,   nBussinessID, strReserved};
  io_service_->post([this, request] { do_request_bussiness_token(request); });
}

void client_impl::close(int) {
  // The exchange makes a repeated close return here until a connect or login clears the flag.
  // connection_.close() then outdates the old connection's handlers at once, while the reply count
  // and timer belong to the I/O thread and are reset by a posted call.
  if (closing_.exchange(true))
    return;
  connection_.close();
  // Nothing sent before the close is answered any more.
  io_service_->post([this] { forget_replies(); });
}

void client_impl::noop() {}

void client_impl::do_connect(const std::string& host, unsigned short port) {
  // Requests written on a live connection die with it; those still waiting
  // for an attempt in progress wait for the new one.
  if (connection_.state() != connection_connecting)
    forget_replies();
  // Kept so that do_login can connect to the same address again.
  host_ = host;
  port_ = port;
  connection_.async_connect(host_, port_);
}

void client_impl::do_login(const std::string& username, const std::string& password) {
  // A connection that failed or was closed is made again, and the request
  // waits for it.
  const connection_state state = connection_.state();
  // An empty host_ means no connect has run, so there is no address to return to. The frame then
  // fails in async_write, comes back through on_write with 0 bytes and ends as on_error(2,
  // au_send_failed, 0).
  if (!host_.empty() && state != connection_connected && state != connection_connecting)
    connection_.async_connect(host_, port_);
  // Neither the name nor the password (a digest) is kept after sending.
  LoginReqMessage message;
  message.set_username(username);
  message.set_password(password);
  send(message, true);
}

// Unlike a login, a logout does not bring the connection back: on a closed or failed one its frame
// fails and, unless closing_ is set, is reported with type 4.
void client_impl::do_logout(const std::string& username) {
  LogoutReqMessage message;
  message.set_username(username);
  send(message, true);
}

void client_impl::do_request_token(const TokenRequest& request) {
  TokenReqMessage message;
  SetTokenFields(request, &message);
  send(message, true);
}

void client_impl::do_request_bussiness_token(const BussinessTokenRequest& request) {
  BussinessTokenReqMessage message;
  SetTokenFields(request, &message);
  message.set_nbussinessid(request.nBussinessID);
  message.set_strreserved(request.strReserved);
  send(message, true);
}

template <class Message>
void client_impl::send(const Message& message, bool expects_reply) {
  // A message that cannot be encoded gives an empty frame. It is passed on all the same, so that
  // on_write reports it like other failed sends, with type -1.
  std::vector<char> frame = EncodeAccountFrame(message);
  // async_write takes its own copy of the bytes, so this one can be wiped straight after. It may
  // also close the connection when too many frames wait, which is why the state is read only
  // afterwards.
  connection_.async_write(frame.data(), frame.size(), 0);
  std::fill(frame.begin(), frame.end(), 0);
  // A frame that is written or waits for the connection is answered in
  // time, or the connection is given up; one that failed is reported as
  // such.
  const connection_state state = connection_.state();
  if (expects_reply && (state == connection_connected || state == connection_connecting))
    expect_reply();
}

// The wait for replies ends even while closing, so no deadline is left running; closing_ holds
// back the callback alone.
void client_impl::report_error(int type, ErrorCode code) {
  // Every failure ends what was asked on the connection.
  forget_replies();
  if (!closing_)
    delegate_->on_error(type, code, 0);
}

// Called after a successful connect and after each handled frame. If a callback has closed the
// connection meanwhile, async_read declines and the cycle ends here.
void client_impl::read_header() {
  reading_body_ = false;
  connection_.async_read(kFrameHeaderSize, read_kind_header);
}

void client_impl::expect_reply() {
  // Only the first waiting request starts the deadline; later ones do not extend it. With a 30 s
  // timeout, a login at 0 s and a token request at 20 s share the deadline at 30 s; a login reply
  // at 25 s moves it to 55 s for the token.
  if (awaited_replies_++ == 0)
    arm_reply_deadline();
}

void client_impl::reply_arrived() {
  // A reply nobody waits for must not take the unsigned count below zero.
  if (awaited_replies_ == 0)
    return;
  if (--awaited_replies_ > 0)
    arm_reply_deadline();
  else
    forget_replies();
}

// Cancelling cannot recall an expiry that is already queued to run, so the generation moves on as
// well and on_reply_deadline drops it.
void client_impl::forget_replies() {
  awaited_replies_ = 0;
  ++reply_generation_;
  reply_timer_.cancel();
}

void client_impl::arm_reply_deadline() {
  const uint64_t generation = ++reply_generation_;
  // Setting a new expiry cancels the wait in progress; its handler then gets an error and does
  // nothing.
  reply_timer_.expires_after(reply_timeout_);
  reply_timer_.async_wait([this, generation](const boost::system::error_code& error) {
    if (!error)
      on_reply_deadline(generation);
  });
}

void client_impl::on_reply_deadline(uint64_t generation) {
  DCHECK(io_service_->running_in_this_thread());
  if (generation != reply_generation_ || awaited_replies_ == 0)
    return;
  // Both values are taken before close() resets the state to connection_closed; otherwise a
  // stalled read would be reported as a failed connect.
  const connection_state state = connection_.state();
  const bool in_frame = reading_body_;
  trace_error("error: %s, %s, %d\n", "au::client", "no reply in time",
              static_cast<int>(awaited_replies_));
  // The stalled connection is closed here; nothing started on it is
  // reported after this one failure.
  connection_.close();
  if (state == connection_connected)
    report_error(-1, in_frame ? au_read_body_failed : au_read_header_failed);
  else
    report_error(0, au_connect_failed);
}

// Reading starts before the connection writes the frames that waited for it, since handle_connect
// sends them only after this call returns.
void client_impl::on_connect(bool ok, int error) {
  DCHECK(io_service_->running_in_this_thread());
  if (ok)
    read_header();
  else
    report_error(0, au_connect_failed);
}

void client_impl::on_read(std::vector<char>* buffer, size_t bytes, int kind) {
  DCHECK(io_service_->running_in_this_thread());
  // The byte count is the only sign of a failed read, because the connection does not pass its
  // error on.
  if (kind == read_kind_header) {
    if (bytes != kFrameHeaderSize) {
      report_error(-1, au_read_header_failed);
      return;
    }
    // The header has to outlast the body read, which reuses the connection's buffer. The swap
    // saves a copy, and the next async_read resizes whatever the buffer got in exchange.
    header_.swap(*buffer);
    if (static_cast<uint8>(header_[5]) == kHeartbeatType) {
      // The frame is the header alone, whatever its length field says.
      account::Packet frame;
      frame.bytes().assign(header_.begin(), header_.end());
      OnPacket(frame);
      if (!closing_)
        read_header();
      return;
    }
    if (closing_)
      return;
    const int64 body_size =
        FrameBodySizeToRead(FrameLength::kBodyOnly, BodyLength(header_));
    if (body_size < 0) {
      // Longer than any account frame: refused before anything is allocated.
      report_error(-1, au_read_body_failed);
      return;
    }
    // From here until the next read_header, a missed deadline counts as an unfinished body.
    reading_body_ = true;
    connection_.async_read(static_cast<size_t>(body_size), read_kind_body);
  } else if (kind == read_kind_body) {
    // If the header announces 20 bytes and the peer closes after 12, 12 differs from 20 and the
    // frame is given up.
    if (header_.size() != kFrameHeaderSize || bytes != BodyLength(header_)) {
      report_error(-1, au_read_body_failed);
      return;
    }
    // Header and body are joined again because OnPacket and the creators take one whole frame,
    // with the type at byte 5.
    account::Packet frame;
    frame.bytes().reserve(kFrameHeaderSize + bytes);
    frame.bytes().assign(header_.begin(), header_.end());
    frame.bytes().insert(frame.bytes().end(), buffer->begin(), buffer->begin() + bytes);
    if (OnPacket(frame))
      read_header();
  }
}

void client_impl::on_write(std::vector<char>* frame, size_t bytes, int value) {
  DCHECK(io_service_->running_in_this_thread());
  if (frame->size() < kFrameHeaderSize) {
    // A message that could not be encoded: there is no header to read.
    report_error(-1, au_send_failed);
    return;
  }
  // A frame with a 14-byte body is complete at kFrameHeaderSize + 14. One that never left the
  // queue arrives with 0 bytes, and its own header still tells which request failed. A complete
  // write is not reported.
  if (bytes != BodyLength(*frame) + kFrameHeaderSize)
    report_error(static_cast<uint8>((*frame)[5]), au_send_failed);
}

bool client_impl::OnPacket(const account::Packet& frame) {
  const unsigned int type = frame.bytes()[5];
  if (type == kHeartbeatType) {
    send(HeartbeatMessage(), false);
    return true;
  }
  // This test has to come before the lookup: the request types 2, 4, 6 and 8 have creators in the
  // factory too, but are not taken from the server.
  if (type != kLoginRepType && type != kLogoutRepType && type != kTokenRepType &&
      type != kBussinessTokenRepType) {
    report_error(-1, au_unknown_message);
    return false;
  }
  P2SPFactory::AccountCreator* creator = nullptr;
  if (!factory_.Lookup(type, 1, &creator)) {
    report_error(-1, au_unknown_message);
    return false;
  }
  std::unique_ptr<P2SPMsg> pdu((*creator)(&frame));
  if (!pdu) {
    // A reply whose body does not parse is taken as a message the client
    // does not know.
    report_error(-1, au_unknown_message);
    return false;
  }
  // Counted before the delegate hears of it and whatever the status, as a refusal is an answer
  // too. Replies are not matched to their requests; one of the four types counts for one request.
  reply_arrived();
  // Each cast relies on the type id being registered for exactly that PDU class, so a new reply
  // type needs its table entry, the test above and a case here. The references point into pdu,
  // which is why strings are valid during the callback only.
  switch (type) {
    case kLoginRepType: {
      const LoginRepMessage& reply = *static_cast<LoginRepPDU*>(pdu.get())->message();
      const ErrorCode code = reply.status() == kLoginSucceeded ? au_ok : au_refused;
      STRU_AULOGINUSERINFO info;
      // On a refusal the record keeps its zeros and empty names, and analytics hears nothing.
      if (code == au_ok) {
        info.userid = reply.userid();
        info.username = reply.username();
        analytics_->login(reply.username(), std::string());
      }
      delegate_->on_login(code, reply.username(), reply.userid(), reply.status(), &info);
      break;
    }
    case kLogoutRepType: {
      const LogoutRepMessage& reply = *static_cast<LogoutRepPDU*>(pdu.get())->message();
      const ErrorCode code = reply.status() == kLogoutSucceeded ? au_ok : au_refused;
      delegate_->on_logout(code, reply.username(), reply.status());
      // Unlike a login, this is reported for refused logouts as well.
      analytics_->logout(std::string());
      break;
    }
    case kTokenRepType: {
      const TokenRepMessage& reply = *static_cast<TokenRepPDU*>(pdu.get())->message();
      const ErrorCode code = reply.status() == kTokenGranted ? au_ok : au_refused;
      delegate_->on_token(code, reply.username(), reply.gameid(), reply.token(),
                          static_cast<size_t>(reply.status()));
      break;
    }
    case kBussinessTokenRepType: {
      const BussinessTokenRepMessage& reply =
          *static_cast<BussinessTokenRepPDU*>(pdu.get())->message();
      const ErrorCode code = reply.status() == kTokenGranted ? au_ok : au_refused;
      delegate_->on_bussiness_token(code, reply.username(), reply.gameid(), reply.token(),
                                    static_cast<size_t>(reply.status()),
                                    reply.nbussinessid(), reply.strreserved());
      break;
    }
  }
  return true;
}

client* create_client(client_delagete* delegate) {
  return create_client(delegate, client_options());
}

client* create_client(client_delagete* delegate, const client_options& options) {
  std::unique_ptr<io_service> service;
  try {
    service.reset(new io_service());
    service->start();
    std::unique_ptr<client_impl> made(new client_impl(service.get(), delegate, options));
    // From here the client holds the only pointer to the service, until destroy_client takes it
    // back through service().
    service.release();
    return made.release();
  } catch (const std::exception&) {
    // service is null if its own constructor threw. Otherwise its thread may be running and has to
    // end before the object is freed.
    if (service)
      service->stop();
    return nullptr;
  }
}

void destroy_client(client* client) {
  if (!client)
    return;
  client_impl* impl = static_cast<client_impl*>(client);
  // The order matters. The service is stopped before the client is deleted, because queued
  // handlers hold a plain pointer to the client. The service itself is freed last, on return,
  // because the client's socket and timers are bound to it.
  std::unique_ptr<io_service> service(impl->service());
  client->close(0);
  service->stop();
  delete client;
}

}  // namespace au
