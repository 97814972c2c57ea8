// au::client_impl: the account client behind au::client. Its operations copy
// their arguments and post the work to the I/O thread, where it builds and
// sends request frames, reads frames one at a time (header, then body) and
// dispatches each by its type to the au::client_delagete. Made and freed only
// by au::create_client / au::destroy_client.
#ifndef AU_CLIENT_IMPL_H_
#define AU_CLIENT_IMPL_H_

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "au/account_messages.h"
#include "au/client.h"
#include "au/connection.h"

namespace au {

class io_service;

// The arguments of request_token, copied to the I/O thread.
struct TokenRequest {
  int isagent;
  std::string username;
  int userid;
  std::string agentname;
  std::string agentaccount;
  int gameid;
};

// The arguments of request_bussiness_token, copied to the I/O thread.
struct BussinessTokenRequest {
  int isagent;
  std::string username;
  int userid;
  std::string agentname;
  std::string agentaccount;
  int gameid;
  int nBussinessID;
  std::string strReserved;
};

// The kinds of read the client asks its connection for.
enum read_kind { read_kind_header = -1, read_kind_body = 0 };

class client_impl : public client, public connection_delegate {
 public:
  client_impl(io_service* service,
              client_delagete* delegate,
              const client_options& options);
  ~client_impl() override;

  io_service* service() const { return io_service_; }
  // I/O thread: true while frames are read (a read is outstanding).
  bool reading() const { return connection_.reading(); }

  // client:
  void connect(const std::string& host, unsigned short port) override;
  void login(const std::string& username, const std::string& password) override;
  void logout(const std::string& username) override;
  void request_token(int isagent,
                     const std::string& username,
                     int userid,
                     const std::string& agentname,
                     const std::string& agentaccount,
                     int gameid) override;
  void request_bussiness_token(int isagent,
                               const std::string& username,
                               int userid,
                               const std::string& agentname,
                               const std::string& agentaccount,
                               int gameid,
                               int nBussinessID,
                               const std::string& strReserved) override;
  void close(int) override;
  void noop() override;

  // connection_delegate:
  void on_connect(bool ok, int error) override;
  void on_read(std::vector<char>* buffer, size_t bytes, int kind) override;
  void on_write(std::vector<char>* frame, size_t bytes, int value) override;

 private:
  void do_connect(const std::string& host, unsigned short port);
  void do_login(const std::string& username, const std::string& password);
  void do_logout(const std::string& username);
  void do_request_token(const TokenRequest& request);
  void do_request_bussiness_token(const BussinessTokenRequest& request);

  // |expects_reply|: the message is a request the server answers.
  template <class Message>
  void send(const Message& message, bool expects_reply);
  void read_header();
  // The reply deadline: one request more is waiting for its reply, one reply
  // arrived, or no reply is waited for any more (the connection ended). The
  // deadline runs while a reply is waited for and starts again with each
  // reply that arrives; bytes of a frame do not move it.
  void expect_reply();
  void reply_arrived();
  void forget_replies();
  void arm_reply_deadline();
  void on_reply_deadline(uint64_t generation);
  // Handles one received frame; false when reading must stop.
  bool OnPacket(const account::Packet& frame);
  void report_error(int type, ErrorCode code);

  io_service* io_service_;
  client_delagete* delegate_;
  connection connection_;
  std::string host_;
  unsigned short port_;
  std::vector<char> header_;
  // I/O thread: true while the body of a frame is being read.
  bool reading_body_;
  std::atomic<bool> closing_;
  client_analytics* analytics_;
  P2SPFactory factory_;
  std::unique_ptr<AccountMessageCreators> creators_;
  // I/O thread: the replies waited for and their deadline; a deadline whose
  // generation has moved on is stale.
  std::chrono::milliseconds reply_timeout_;
  boost::asio::steady_timer reply_timer_;
  size_t awaited_replies_;
  uint64_t reply_generation_;
};

}  // namespace au

#endif  // AU_CLIENT_IMPL_H_
