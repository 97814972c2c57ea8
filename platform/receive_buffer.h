// A socket's receive buffer of a set size instead of the kernel's automatic
// sizing, where the system allows that size. Any thread.
#ifndef PLATFORM_RECEIVE_BUFFER_H_
#define PLATFORM_RECEIVE_BUFFER_H_

#include <boost/asio/ip/tcp.hpp>

namespace platform {

// The largest receive buffer a program may ask for (net.core.rmem_max), read
// once; 0 when the system does not say.
int MaxReceiveBuffer();

// Gives |socket| (open, not yet connected, so that the connection's window
// scale covers it) a receive buffer for |bytes| of data, which ends the
// kernel's automatic sizing of it, when the system allows a buffer that
// large; otherwise leaves the automatic sizing alone, rather than fixing the
// buffer at some smaller size. Returns whether the buffer was set.
bool RequestReceiveBuffer(boost::asio::ip::tcp::socket& socket, int bytes);

// The receive buffer the kernel gives a new TCP socket (the middle value of
// net.ipv4.tcp_rmem, bookkeeping included), read once; 0 when the system
// does not say.
int DefaultReceiveBuffer();

// Gives |socket| (open, connected or not) the receive buffer a new socket
// starts with again, kept at that size from then on, for a connection that
// no longer reads as fast as it can. What the buffer holds already stays,
// and the window already offered to the sender is not taken back: the
// buffer shrinks as it is read. False when the system does not tell the
// default or refuses the size.
bool RequestDefaultReceiveBuffer(boost::asio::ip::tcp::socket& socket);

}  // namespace platform

#endif  // PLATFORM_RECEIVE_BUFFER_H_
