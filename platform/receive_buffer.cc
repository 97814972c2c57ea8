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

}  // namespace platform
