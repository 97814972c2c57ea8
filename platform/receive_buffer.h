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

}  // namespace platform

#endif  // PLATFORM_RECEIVE_BUFFER_H_
