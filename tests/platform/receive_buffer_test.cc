// A receive buffer is set only when the system allows the size asked for:
// a size within the maximum is set, a larger one leaves the kernel's
// automatic sizing (and its default buffer) alone. The default buffer can
// be asked for again, also on a connected socket with a larger one.

#include "platform/receive_buffer.h"

#include <algorithm>
#include <limits>

#include <boost/asio/io_context.hpp>

#include "gtest/gtest.h"
#include "platform/close_on_exec_socket.h"

namespace platform {
namespace {

using boost::asio::ip::tcp;

int ReceiveBufferOf(tcp::socket& socket) {
  boost::asio::socket_base::receive_buffer_size size;
  socket.get_option(size);
  return size.value();
}

TEST(ReceiveBufferTest, SetOnlyWithinTheSystemsMaximum) {
  const int max_bytes = MaxReceiveBuffer();
  if (max_bytes <= 0)
    GTEST_SKIP() << "the system does not tell its largest receive buffer";
  boost::asio::io_context io;
  tcp::socket untouched(io);
  boost::system::error_code error;
  OpenSocket(untouched, tcp::v4(), error);
  ASSERT_FALSE(error);
  const int automatic = ReceiveBufferOf(untouched);

  const struct {
    int bytes;
    bool set;
  } cases[] = {
      {std::min(max_bytes, 256 * 1024), true},
      {max_bytes, true},
      {max_bytes < std::numeric_limits<int>::max() ? max_bytes + 1 : 0, false},
      {0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bytes << " bytes of at most " << max_bytes);
    tcp::socket socket(io);
    OpenSocket(socket, tcp::v4(), error);
    ASSERT_FALSE(error);
    EXPECT_EQ(c.set, RequestReceiveBuffer(socket, c.bytes));
    // Linux keeps twice the size asked for (half of it for its bookkeeping).
    if (c.set)
      EXPECT_GE(ReceiveBufferOf(socket), c.bytes);
    else
      EXPECT_EQ(automatic, ReceiveBufferOf(socket));
  }
}

TEST(ReceiveBufferTest, TheDefaultBufferComesBack) {
  if (DefaultReceiveBuffer() <= 0)
    GTEST_SKIP() << "the system does not tell its default receive buffer";
  boost::asio::io_context io;
  boost::system::error_code error;
  tcp::socket untouched(io);
  OpenSocket(untouched, tcp::v4(), error);
  ASSERT_FALSE(error);
  const int default_bytes = ReceiveBufferOf(untouched);
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));

  const struct {
    const char* name;
    bool enlarged;
    bool connected;
  } cases[] = {
      {"new", false, false},
      {"enlarged", true, false},
      {"enlarged and connected", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::socket socket(io);
    OpenSocket(socket, tcp::v4(), error);
    ASSERT_FALSE(error);
    if (c.enlarged &&
        RequestReceiveBuffer(socket, std::min(MaxReceiveBuffer(), 4 << 20))) {
      EXPECT_GT(ReceiveBufferOf(socket), default_bytes);
    }
    tcp::socket accepted(io);
    if (c.connected) {
      socket.connect(acceptor.local_endpoint(), error);
      ASSERT_FALSE(error);
      acceptor.accept(accepted, error);
      ASSERT_FALSE(error);
    }
    EXPECT_TRUE(RequestDefaultReceiveBuffer(socket));
    EXPECT_EQ(default_bytes, ReceiveBufferOf(socket));
  }
}

}  // namespace
}  // namespace platform
