// Sockets opened and accepted close-on-exec: both openers, an accept that
// hands over a connected close-on-exec socket, an accept ended by closing its
// acceptor, and an accept that meets a descriptor shortage and works again
// afterwards.

#include "platform/close_on_exec_socket.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "gtest/gtest.h"
#include "tests/support/descriptor_shortage.h"
#include "tests/support/sanitizer.h"

namespace platform {
namespace {

using boost::asio::ip::tcp;

bool CloseOnExec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

class CloseOnExecSocketTest : public testing::Test {
 protected:
  void SetUp() override {
    boost::system::error_code error;
    OpenSocket(acceptor_, tcp::v4(), error);
    ASSERT_FALSE(error);
    acceptor_.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
  }
  // Starts an accept whose outcome lands in |accepted_error_|.
  void Accept() {
    done_ = false;
    AsyncAccept(acceptor_, peer_, [this](const boost::system::error_code& error) {
      accepted_error_ = error;
      done_ = true;
    });
  }
  bool RunUntilDone() {
    for (int i = 0; i < 1000 && !done_; ++i) {
      io_.run_one_for(std::chrono::milliseconds(20));
      if (io_.stopped())
        io_.restart();
    }
    return done_;
  }
  // A connection to the acceptor from a socket of the test's own.
  void Connect(tcp::socket& client) {
    boost::system::error_code error;
    OpenSocket(client, tcp::v4(), error);
    ASSERT_FALSE(error);
    client.connect(acceptor_.local_endpoint());
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  tcp::socket peer_{io_};
  boost::system::error_code accepted_error_;
  bool done_ = false;
};

TEST_F(CloseOnExecSocketTest, OpenedSocketsAreCloseOnExec) {
  tcp::socket socket(io_);
  boost::system::error_code error;
  OpenSocket(socket, tcp::v4(), error);
  ASSERT_FALSE(error);
  EXPECT_TRUE(CloseOnExec(socket.native_handle()));
  EXPECT_TRUE(CloseOnExec(acceptor_.native_handle()));
  const int fd = OpenSocketDescriptor(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(CloseOnExec(fd));
  close(fd);
}

TEST_F(CloseOnExecSocketTest, AnAcceptedSocketIsConnectedAndCloseOnExec) {
  Accept();
  tcp::socket client(io_);
  Connect(client);
  ASSERT_TRUE(RunUntilDone());
  ASSERT_FALSE(accepted_error_) << accepted_error_.message();
  EXPECT_TRUE(CloseOnExec(peer_.native_handle()));
  EXPECT_EQ(client.local_endpoint(), peer_.remote_endpoint());
  // The accepted socket carries data like any other.
  boost::asio::write(client, boost::asio::buffer("x", 1));
  char byte = 0;
  boost::asio::read(peer_, boost::asio::buffer(&byte, 1));
  EXPECT_EQ('x', byte);
}

TEST_F(CloseOnExecSocketTest, ClosingTheAcceptorEndsTheAccept) {
  Accept();
  boost::asio::post(io_, [this] { acceptor_.close(); });
  ASSERT_TRUE(RunUntilDone());
  EXPECT_EQ(boost::asio::error::operation_aborted, accepted_error_);
  EXPECT_FALSE(peer_.is_open());
}

TEST_F(CloseOnExecSocketTest, AShortageOfDescriptorsFailsOneAcceptOnly) {
  SKIP_UNDER_SANITIZER(
      "the sanitizers' own checks need descriptors; without any they report "
      "false errors");
  tcp::socket client(io_);
  boost::system::error_code error;
  OpenSocket(client, tcp::v4(), error);
  ASSERT_FALSE(error);
  // The accept finds no descriptor left.
  test::ScopedDescriptorShortage shortage(test::ScopedDescriptorShortage::Reach::kEvery);
  ASSERT_TRUE(shortage.active());
  client.connect(acceptor_.local_endpoint(), error);
  Accept();
  const bool done = RunUntilDone();
  ASSERT_TRUE(shortage.Restore());
  ASSERT_FALSE(error);
  ASSERT_TRUE(done);
  EXPECT_EQ(boost::asio::error::no_descriptors, accepted_error_);
  // The connection waits for the next accept.
  Accept();
  ASSERT_TRUE(RunUntilDone());
  EXPECT_FALSE(accepted_error_);
  EXPECT_EQ(client.local_endpoint(), peer_.remote_endpoint());
}

}  // namespace
}  // namespace platform
