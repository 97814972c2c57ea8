// Sockets that programs started by this process never inherit: every socket
// the engine, the account client and the reporter open or accept goes through
// here, so that it is close-on-exec from the moment it exists (asio opens and
// accepts without SOCK_CLOEXEC, and setting the flag afterwards leaves a gap
// in which another thread may start a program).
//
// Same contracts as the asio calls they stand for; use them on the thread
// that runs the socket's I/O service.
#ifndef PLATFORM_CLOSE_ON_EXEC_SOCKET_H_
#define PLATFORM_CLOSE_ON_EXEC_SOCKET_H_

#include <functional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace platform {

// socket(2) with close-on-exec set: a descriptor, or -1 with errno set. For
// openers that are handed the three numbers (libcurl's socket callback).
int OpenSocketDescriptor(int family, int type, int protocol);

// Opens |socket| (which must be closed) for |protocol|, as socket.open does.
void OpenSocket(boost::asio::ip::tcp::socket& socket,
                const boost::asio::ip::tcp& protocol,
                boost::system::error_code& error);
void OpenSocket(boost::asio::ip::tcp::acceptor& acceptor,
                const boost::asio::ip::tcp& protocol,
                boost::system::error_code& error);

// Accepts the next connection of |acceptor| into |peer| (closed), as
// acceptor.async_accept does: |handler| runs once, through the acceptor's
// executor, with the outcome. A connection that went away before it was taken
// is skipped; any other failure (descriptor shortage included) is handed on.
// |acceptor| and |peer| must outlive the operation; closing the acceptor ends
// it with operation_aborted.
void AsyncAccept(boost::asio::ip::tcp::acceptor& acceptor,
                 boost::asio::ip::tcp::socket& peer,
                 std::function<void(const boost::system::error_code&)> handler);

}  // namespace platform

#endif  // PLATFORM_CLOSE_ON_EXEC_SOCKET_H_
