// ql::nat::server: accepts the TCP connections that other peers open to this
// engine and starts an accepted peer session (ql::nat::client) on each. The
// root keeps the main server on the local address of its rendezvous login
// connection and moves it there after every login; the main server never
// closes itself, and the sessions it accepted run to their own end wherever
// it listens next. A task's peer manager may open extra servers on other
// ports, which close themselves (with their sessions) when they have not
// begun an accept for the idle time. A passing accept failure (no descriptor
// or memory left) only pauses accepting.
//
// Owned by boost::shared_ptr; a pending accept and the self-close wait each
// hold one. Engine I/O thread only.
#ifndef NAT_SERVER_H_
#define NAT_SERVER_H_

#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "base/threading/thread_checker.h"
#include "nat/connection.h"

namespace ql {
namespace nat {

class client;
class root;

class server : public connection {
 public:
  // The root's listener, or one a peer manager opens for a relayed connect.
  enum class role { kMain, kExtra };

  // Listens on |ip|:|port| (a failure is logged and leaves the server
  // closed); throws the address parser's error for a text that is no
  // address. Accepting begins with start_accept.
  server(root* owner, role kind, const char* ip, unsigned short port);
  ~server() override;

  bool start_listen();
  void start_accept();
  void handle_accept(const boost::system::error_code& error,
                     boost::shared_ptr<client> accepted);
  // Moves the listener to |ip|:|port| and accepts there; throws the error of
  // a failing step. Sessions accepted before go on.
  void restart(const char* ip, unsigned short port);
  void close() override;
  void close_task_clients(const uint64& task_id);
  void start_timer(std::chrono::steady_clock::duration duration);
  void handle_timeout(const boost::system::error_code& error);
  bool dispatch(const Packet& packet) override { return true; }

  const boost::asio::ip::tcp::endpoint& endpoint() const { return endpoint_; }
  // The acceptor is open: not closed by a failed listen, close or its idle
  // time.
  bool listening() const { return acceptor_.is_open(); }
  // Retained clients that are still alive.
  size_t live_clients() const;

 private:
  void retry_accept_later();

  root* owner_;
  const role kind_;
  std::vector<boost::weak_ptr<client>> accepted_clients_;
  boost::asio::ip::tcp::endpoint endpoint_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer close_timer_;
  boost::asio::steady_timer retry_timer_;
  base::ThreadChecker thread_checker_;
};

}  // namespace nat
}  // namespace ql

#endif  // NAT_SERVER_H_
