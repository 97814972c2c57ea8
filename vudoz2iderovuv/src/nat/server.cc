/*
 * Listens on one address and turns incoming connections into client objects, with one accept
 * pending at a time: start_accept creates the client whose socket the accept fills, and
 * handle_accept starts it and calls start_accept again. Pending handlers hold a shared pointer to
 * the server, so it lives until they have run or been destroyed. Retained clients are kept as weak
 * pointers, enough to close them without keeping them alive. The constructor only listens;
 * start_accept has to follow, and restart moves the same object to a new address.
 */
#include "nat/server.h"

#include <errno.h>
#include <stdio.h>

#include <algorithm>

#include <boost/system/system_error.hpp>

#include "base/logging.h"
#include "nat/client.h"
#include "nat/root.h"
#include "platform/close_on_exec_socket.h"

namespace ql {
namespace nat {

namespace {

void throw_on(const boost::system::error_code& error, const char* what) {
  if (error)
    throw boost::system::system_error(error, what);
}

// Failures of one accept that end no listener: the system is short of
// descriptors or memory for a while, or the connection went away first.
bool passing_accept_failure(const boost::system::error_code& error) {
  // The errno values below have their meaning only in the system category. An accept aborted by
  // closing the acceptor falls to the default and is not retried.
  if (error.category() != boost::system::system_category())
    return false;
  switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Throws when the address text does not parse, but not when listening fails. Accepting is a
// separate call because shared_from_this needs a shared_ptr that already owns the server.
server::server(root* owner, role kind, const char* ip, unsigned short port)
    : connection(owner->io_service(), kTagServer, owner->env()),
      owner_(owner),
      kind_(kind),
      endpoint_(boost::asio::ip::address::from_string(ip), port),
      acceptor_(owner->io_service()),
      close_timer_(owner->io_service()),
      retry_timer_(owner->io_service()) {
  start_listen();
}

server::~server() {
  // Nothing is logged here: a pending accept destroyed with the I/O service
  // can end the server after the root and its log are gone.
  boost::system::error_code ignored;
  close_timer_.cancel(ignored);
  retry_timer_.cancel(ignored);
}

// On failure it closes what was opened, so no half-prepared acceptor remains, and returns false.
// close may throw as well, hence the second catch.
bool server::start_listen() {
  DCHECK(thread_checker_.CalledOnValidThread());
  try {
    boost::system::error_code error;
    platform::OpenSocket(acceptor_, endpoint_.protocol(), error);
    throw_on(error, "open");
    acceptor_.set_option(boost::asio::socket_base::reuse_address(true), error);
    throw_on(error, "set_option");
    acceptor_.bind(endpoint_, error);
    throw_on(error, "bind");
    acceptor_.listen(boost::asio::socket_base::max_connections, error);
    throw_on(error, "listen");
    return true;
  } catch (const std::exception& e) {
    output_message("[Nat]: server listen on port[%d] failed[%s]\n", endpoint_.port(),
                   e.what());
  }
  try {
    close();
  } catch (...) {
  }
  return false;
}

void server::start_accept() {
  DCHECK(thread_checker_.CalledOnValidThread());
  boost::shared_ptr<client> accepted(new client(owner_, true, 0));
  // The completion holds the server alive until it has run.
  boost::shared_ptr<server> self = boost::static_pointer_cast<server>(shared_from_this());
  platform::AsyncAccept(acceptor_, accepted->socket(),
                        [self, accepted](const boost::system::error_code& error) {
                          self->guarded("ql::nat::server::handle_accept",
                                        [&] { self->handle_accept(error, accepted); });
                        });
  output_message("[Nat]: server start accept ...\n");
  // Runs again after each accepted connection. Arming cancels the previous wait, so the idle
  // period of an extra server counts from the latest accept.
  if (kind_ == role::kExtra)
    start_timer(owner_->timing().server_idle);
}

void server::handle_accept(const boost::system::error_code& error,
                           boost::shared_ptr<client> accepted) {
  if (error) {
    output_message("[Nat]: sp server handle_accept failure[%s], function[%s], line[%d]\n",
                   error.message().c_str(), "ql::nat::server::handle_accept", 79);
    // Other errors end the accepting until restart is called.
    if (passing_accept_failure(error) && acceptor_.is_open())
      retry_accept_later();
    return;
  }
  const local_peer& peer = the_local_peer();
  // With both limits at 100, a connection is retained at an accepted_count of 199 but not at 200.
  const bool retain =
      peer.accepted_count < peer.session_limits[0] + peer.session_limits[1];
  if (retain) {
    // Entries of clients that are gone are dropped here, or the list would grow with each retained
    // connection.
    accepted_clients_.erase(
        std::remove_if(
            accepted_clients_.begin(), accepted_clients_.end(),
            [](const boost::weak_ptr<client>& entry) { return entry.expired(); }),
        accepted_clients_.end());
    accepted_clients_.push_back(accepted);
  }
  accepted->start(retain, nullptr);
  start_accept();
}

// Accepting again at once while descriptors are short would fail in a tight loop. The acceptor is
// tested again when the wait ends because close may have run meanwhile.
void server::retry_accept_later() {
  output_message("[Nat]: server accepts again in %ld ms\n",
                 static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       owner_->timing().accept_retry)
                                       .count()));
  boost::system::error_code error;
  retry_timer_.expires_from_now(owner_->timing().accept_retry, error);
  throw_on(error, "expires_from_now");
  boost::shared_ptr<server> self = boost::static_pointer_cast<server>(shared_from_this());
  retry_timer_.async_wait([self](const boost::system::error_code& error) {
    self->guarded("ql::nat::server::retry_accept_later", [&] {
      if (!error && self->acceptor_.is_open())
        self->start_accept();
    });
  });
}

void server::restart(const char* ip, unsigned short port) {
  DCHECK(thread_checker_.CalledOnValidThread());
  boost::system::error_code error;
  // Cancelling the retry and closing the acceptor end the old accept chain, so the start_accept
  // below does not run beside it. Unlike start_listen, a failure here is thrown to the caller.
  retry_timer_.cancel(error);
  if (acceptor_.is_open())
    acceptor_.close(error);
  platform::OpenSocket(acceptor_, endpoint_.protocol(), error);
  throw_on(error, "open");
  acceptor_.set_option(boost::asio::socket_base::reuse_address(true), error);
  throw_on(error, "set_option");
  const boost::asio::ip::address address =
      boost::asio::ip::address::from_string(ip, error);
  throw_on(error, "from_string");
  endpoint_ = boost::asio::ip::tcp::endpoint(address, port);
  acceptor_.bind(endpoint_, error);
  throw_on(error, "bind");
  acceptor_.listen(boost::asio::socket_base::max_connections, error);
  throw_on(error, "listen");
  output_message("[Nat]: server restart listen port[%d].\n", port);
  start_accept();
}

void server::close() {
  DCHECK(thread_checker_.CalledOnValidThread());
  boost::system::error_code error;
  close_timer_.cancel(error);
  retry_timer_.cancel(error);
  connection::close();
  // The test lets close be called again on a server that is already closed.
  if (acceptor_.is_open()) {
    acceptor_.close(error);
    throw_on(error, "close");
  }
  for (const boost::weak_ptr<client>& entry : accepted_clients_) {
    if (boost::shared_ptr<client> accepted = entry.lock())
      accepted->close();
  }
}

void server::close_task_clients(const uint64& task_id) {
  DCHECK(thread_checker_.CalledOnValidThread());
  for (const boost::weak_ptr<client>& entry : accepted_clients_) {
    boost::shared_ptr<client> accepted = entry.lock();
    if (accepted && accepted->task_id() == task_id)
      accepted->close();
  }
}

// The handler's shared pointer keeps the server alive until the wait completes, so close has to
// cancel the timer before the last reference can go.
void server::start_timer(std::chrono::steady_clock::duration duration) {
  DCHECK(thread_checker_.CalledOnValidThread());
  boost::system::error_code error;
  close_timer_.expires_from_now(duration, error);
  throw_on(error, "expires_from_now");
  boost::shared_ptr<server> self = boost::static_pointer_cast<server>(shared_from_this());
  close_timer_.async_wait([self](const boost::system::error_code& error) {
    self->guarded("ql::nat::server::handle_timeout",
                  [&] { self->handle_timeout(error); });
  });
}

void server::handle_timeout(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted)
    return;
  close();
}

// Counts retained clients whose objects still exist, whether or not they are connected.
size_t server::live_clients() const {
  size_t count = 0;
  for (const boost::weak_ptr<client>& entry : accepted_clients_)
    count += !entry.expired();
  return count;
}

}  // namespace nat
}  // namespace ql
