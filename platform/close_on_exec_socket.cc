/*
 * Creates TCP descriptors with SOCK_CLOEXEC in the creating system call itself and then hands them
 * to asio objects. Opening goes through NewSocket and Adopt; accepting waits for readiness through
 * asio, calls accept4 directly and adopts the result into the peer. A descriptor belongs to this
 * code until assign succeeds, so each failure before that closes it.
 */
#include "platform/close_on_exec_socket.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include <boost/asio/post.hpp>

namespace platform {

namespace {

using boost::asio::ip::tcp;

int NewSocket(const tcp& protocol, boost::system::error_code& error) {
  const int fd =
      OpenSocketDescriptor(protocol.family(), protocol.type(), protocol.protocol());
  if (fd < 0)
    error.assign(errno, boost::system::system_category());
  return fd;
}

template <class Socket>
void Adopt(Socket& socket,
           const tcp& protocol,
           int fd,
           boost::system::error_code& error) {
  // A failed assign, for instance on a socket that is already open, does not take the descriptor
  // over; without the close it would leak.
  socket.assign(protocol, fd, error);
  if (error)
    ::close(fd);
}

// A connection that ended between readiness and the accept, or a readiness
// that another accept took: wait for the next one.
bool WaitAgain(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR ||
         error == ECONNABORTED || error == EPROTO;
}

// State of one pending accept. The wait's lambda holds a shared_ptr to it, so it lives from one
// wait to the next and is freed once the handler has run and no wait is left.
struct Accept {
  tcp::acceptor& acceptor;
  tcp::socket& peer;
  std::function<void(const boost::system::error_code&)> handler;

  void Wait(std::shared_ptr<Accept> self) {
    acceptor.async_wait(
        tcp::acceptor::wait_read,
        [self](const boost::system::error_code& error) { self->Ready(self, error); });
  }

  void Ready(const std::shared_ptr<Accept>& self, boost::system::error_code error) {
    // A successful readiness may already be queued when the acceptor is closed; the handler then
    // still gets operation_aborted and accept4 is not called on a closed acceptor.
    if (!error && !acceptor.is_open())
      error = boost::asio::error::operation_aborted;
    if (error) {
      handler(error);
      return;
    }
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Saved at once, since later calls may overwrite errno.
      const int accept_error = errno;
      if (WaitAgain(accept_error)) {
        Wait(self);
        return;
      }
      handler(boost::system::error_code(accept_error, boost::system::system_category()));
      return;
    }
    // assign needs the protocol, IPv4 or IPv6, and an accepted connection shares that of its
    // listener.
    const tcp::endpoint local = acceptor.local_endpoint(error);
    if (error)
      ::close(fd);
    else
      Adopt(peer, local.protocol(), fd, error);
    handler(error);
  }
};

}  // namespace

int OpenSocketDescriptor(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

void OpenSocket(tcp::socket& socket,
                const tcp& protocol,
                boost::system::error_code& error) {
  // NewSocket sets the error only on failure, so an old value would otherwise survive a success.
  error.clear();
  const int fd = NewSocket(protocol, error);
  if (fd >= 0)
    Adopt(socket, protocol, fd, error);
}

void OpenSocket(tcp::acceptor& acceptor,
                const tcp& protocol,
                boost::system::error_code& error) {
  error.clear();
  const int fd = NewSocket(protocol, error);
  if (fd >= 0)
    Adopt(acceptor, protocol, fd, error);
}

void AsyncAccept(tcp::acceptor& acceptor,
                 tcp::socket& peer,
                 std::function<void(const boost::system::error_code&)> handler) {
  boost::system::error_code error;
  // The readiness of a listening socket can be taken by another accept: the
  // accept itself must not block.
  acceptor.native_non_blocking(true, error);
  auto accept = std::make_shared<Accept>(Accept{acceptor, peer, std::move(handler)});
  if (error) {
    // Posted rather than called, so the handler does not run before AsyncAccept returns.
    boost::asio::post(acceptor.get_executor(),
                      [accept, error] { accept->handler(error); });
    return;
  }
  accept->Wait(accept);
}

}  // namespace platform
