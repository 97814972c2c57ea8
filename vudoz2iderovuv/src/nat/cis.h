// ql::nat::cis: the client side of the rendezvous protocol. Each request
// (login, ping, peer list) opens a connection of its own to a rendezvous
// server, writes one frame, waits for the answer with a time-out and closes.
// The root's instance logs this client in and pings; each download's instance
// asks for its task's peers. Requests made while a connection is busy wait in
// a queue that the root's step drains, one per step; a login is never queued
// behind another login.
//
// Engine I/O thread only. Answers go to the cis_delegate (the root), which
// must outlive every pending completion of the instance.
#ifndef NAT_CIS_H_
#define NAT_CIS_H_

#include <deque>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "base/threading/thread_checker.h"
#include "nat/connection.h"
#include "nat/local_peer.h"

class P2SPMsg;

namespace ql {
namespace nat {

// What the rendezvous client needs of its owner.
class cis_delegate {
 public:
  // A rendezvous answer of frame |type| (3 login, 5 peer list), or a failed
  // request of that kind with a null |pdu|. The PDU is released afterwards.
  virtual void on_message(unsigned type, P2SPMsg* pdu) = 0;
  // Every task id of the peer network, in ascending order.
  virtual void get_download_list(std::vector<uint64>& out) = 0;

 protected:
  virtual ~cis_delegate() {}
};

class cis : public connection {
 public:
  enum request_kind { kLogin = 0, kPing = 1, kPeerList = 2 };

  struct request_entry {
    int kind;
    uint64 task_id;
  };

  cis(boost::asio::io_service& io_service,
      const connection_env& env,
      local_peer* peer,
      cis_delegate* delegate,
      const durations& timing);
  ~cis() override;

  void login() { request(kLogin, 0); }
  void request(int kind, const uint64& task_id);
  // One root step while logged in: the oldest waiting request, then a ping
  // every ping_ticks steps when this client has a public address.
  void tick(const boost::system::error_code& error);

  bool dispatch(const Packet& packet) override;
  void close() override;

  bool logged_in() const { return logged_in_; }
  void set_logged_in(bool logged_in) { logged_in_ = logged_in; }
  // A request is connecting or waiting for its answer.
  bool busy() const { return connecting_ || connected_; }
  const std::deque<request_entry>& requests() const { return requests_; }
  const P2SPServerParam& current_server() const { return current_server_; }

 private:
  void handle_connect(const boost::system::error_code& error,
                      int kind,
                      uint64 task_id,
                      uint64 sequence);
  void handle_timeout(const boost::system::error_code& error,
                      int kind,
                      uint64 task_id,
                      uint64 sequence);
  void send_request(int kind, uint64 task_id);
  void arm_reply_timeout(int kind, uint64 task_id);
  // Back to idle: the connection closed unless a frame still waits to be
  // written.
  void finish_request();
  bool login_pending() const;

  local_peer* peer_;
  cis_delegate* delegate_;
  const durations timing_;
  bool closed_;
  boost::asio::steady_timer timer_;
  bool connecting_;
  bool connected_;
  bool logged_in_;
  int server_index_;
  P2SPServerParam current_server_;
  uint32 ping_ticks_;
  std::deque<request_entry> requests_;
  // The kind of the request in flight, and a number that tells a time-out of
  // an earlier request from the current one.
  int in_flight_kind_;
  uint64 sequence_;
  base::ThreadChecker thread_checker_;
};

}  // namespace nat
}  // namespace ql

#endif  // NAT_CIS_H_
