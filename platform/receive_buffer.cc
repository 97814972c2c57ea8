#include "platform/receive_buffer.h"

#include <stdlib.h>

#include <string>

#include "platform/read_whole_file.h"

namespace platform {

int MaxReceiveBuffer() {
  static const int max_bytes = [] {
    std::string text;
    if (!ReadWholeFile("/proc/sys/net/core/rmem_max", &text))
      return 0;
    char* end = nullptr;
    const long value = strtol(text.c_str(), &end, 10);
    return end != text.c_str() && value > 0 && value <= 0x7fffffff
               ? static_cast<int>(value)
               : 0;
  }();
  return max_bytes;
}

bool RequestReceiveBuffer(boost::asio::ip::tcp::socket& socket, int bytes) {
  // The kernel caps a larger request at the maximum without a word.
  if (bytes <= 0 || bytes > MaxReceiveBuffer())
    return false;
  boost::system::error_code error;
  socket.set_option(boost::asio::socket_base::receive_buffer_size(bytes), error);
  return !error;
}

int DefaultReceiveBuffer() {
  static const int default_bytes = [] {
    std::string text;
    if (!ReadWholeFile("/proc/sys/net/ipv4/tcp_rmem", &text))
      return 0;
    // "<least> <default> <most>".
    const char* cursor = text.c_str();
    long value = 0;
    for (int field = 0; field < 2; ++field) {
      char* end = nullptr;
      value = strtol(cursor, &end, 10);
      if (end == cursor)
        return 0;
      cursor = end;
    }
    return value > 0 && value <= 0x7fffffff ? static_cast<int>(value) : 0;
  }();
  return default_bytes;
}

bool RequestDefaultReceiveBuffer(boost::asio::ip::tcp::socket& socket) {
  // The kernel keeps twice the size asked for (half of it for its
  // bookkeeping); the default counts the bookkeeping in.
  const int bytes = DefaultReceiveBuffer() / 2;
  if (bytes <= 0)
    return false;
  boost::system::error_code error;
  socket.set_option(boost::asio::socket_base::receive_buffer_size(bytes), error);
  return !error;
}

}  // namespace platform
