// The peer connection base on loopback: frames are read whole after their
// header passed its bounds, handed to dispatch in order (those that came
// together within one completion), written from a queue
// one after the other; bad lengths and failures inside a completion close
// only the connection concerned.

#include "nat/connection.h"

#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#include "gtest/gtest.h"
#include "p2p/protocol/peer_messages.h"
#include "tests/support/peer_wire.h"
#include "tests/vudoz2iderovuv/src/nat/nat_test_util.h"

namespace {

using boost::asio::ip::tcp;

// Keeps the log lines in memory so a test can search them. There is no lock: the lines are written
// and read on the one thread that runs io_.
class LineSink : public ql::nat::log_sink {
 public:
  void write_log(const char* text) override { lines.push_back(text); }
  // Counts lines, not occurrences: a line that holds the text twice adds one.
  size_t Count(const std::string& part) const {
    size_t count = 0;
    for (const std::string& line : lines)
      count += line.find(part) != std::string::npos;
    return count;
  }
  std::vector<std::string> lines;
};

// Stands in for a real client: it records each frame's body and then ends dispatch() the way
// on_frame asks, which lets a test drive the three outcomes the base must handle.
class TestConnection : public ql::nat::connection {
 public:
  enum class OnFrame { kContinue, kStop, kThrow };

  TestConnection(boost::asio::io_service& io, const ql::nat::connection_env& env)
      : connection(io, ql::nat::kTagPeerClient, env) {}

  bool dispatch(const Packet& packet) override {
    // The packet still carries its 6 header bytes, so the body starts at offset 6. It is recorded
    // before on_frame is looked at, so a frame that stops or throws is counted too.
    frames.push_back(std::string(packet.bytes().begin() + 6, packet.bytes().end()));
    if (on_frame == OnFrame::kThrow)
      throw std::runtime_error("dispatch failed");
    return on_frame == OnFrame::kContinue;
  }
  // Shows how much the read buffer has reserved, which tells whether a refused length was
  // allocated for.
  size_t buffer_capacity() const { return m_read_buffer.bytes().capacity(); }

  OnFrame on_frame = OnFrame::kContinue;
  std::vector<std::string> frames;
};

class ConnectionTest : public testing::Test {
 protected:
  // Port 0 lets the system pick a free port; Connect() asks the acceptor which one it got.
  ConnectionTest()
      : acceptor_(io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
        peer_(io_) {
    env_.log = &sink_;
    connection_ = boost::make_shared<TestConnection>(io_, env_);
  }

  // Connects the connection under test to a socket accepted here.
  void Connect() {
    bool accepted = false;
    bool connected = false;
    acceptor_.async_accept(
        peer_, [&](const boost::system::error_code& error) { accepted = !error; });
    connection_->async_connect(
        acceptor_.local_endpoint(), std::chrono::seconds(10),
        [&](const boost::system::error_code& error) { connected = !error; });
    // Both ends are waited for, because Send() needs peer_ to be the accepted socket and the
    // connect may complete before the accept does.
    ASSERT_TRUE(nat_test::RunUntil(io_, [&] { return accepted && connected; }));
  }

  // Writes synchronously while nothing runs io_, so the bytes wait in the socket buffers until the
  // test runs the service again.
  void Send(const std::string& bytes) {
    boost::asio::write(peer_, boost::asio::buffer(bytes));
  }

  // Looks at the engine's own socket, not at what the peer sees.
  bool Closed() { return !connection_->socket().is_open(); }

  // Declared first so that it is destroyed last: the acceptor and the sockets refer to it.
  boost::asio::io_service io_;
  tcp::acceptor acceptor_;
  tcp::socket peer_;
  LineSink sink_;
  ql::nat::connection_env env_;
  boost::shared_ptr<TestConnection> connection_;
};

TEST_F(ConnectionTest, FramesAreDispatchedWholeAndInOrder) {
  Connect();
  connection_->start_read();
  // The length field counts the header: 6 + 3 = 9 and 6 + 1 = 7. One write sends both frames.
  Send(test::PeerFrame(9, 1, "abc") + test::PeerFrame(7, 2, "d"));
  ASSERT_TRUE(nat_test::RunUntil(io_, [&] { return connection_->frames.size() == 2; }));
  EXPECT_EQ((std::vector<std::string>{"abc", "d"}), connection_->frames);
  EXPECT_FALSE(Closed());
}

TEST_F(ConnectionTest, FramesSplitAnywhereAreDispatchedWhole) {
  // A frame's end may come with all, part or none of the next header.
  const std::string stream = test::PeerFrame(1, "abc") + test::PeerFrame(2, "de") +
                             test::PeerFrame(3, std::string(300, 'f'));
  // The stream has 9 + 8 + 306 = 323 bytes, so the cut runs from 1 to 322. A cut at 9 falls
  // exactly between two frames, 12 brings three bytes of the second header, and 15 all of that
  // header but none of its body.
  for (size_t split = 1; split < stream.size(); ++split) {
    SCOPED_TRACE(split);
    connection_ = boost::make_shared<TestConnection>(io_, env_);
    // An accept needs a socket that is not open, so each round replaces the one accepted before.
    peer_ = tcp::socket(io_);
    Connect();
    connection_->start_read();
    Send(stream.substr(0, split));
    // Lets the connection take in the first part before the rest is sent; otherwise both parts
    // could be read as one and the cut would test nothing.
    io_.poll();
    Send(stream.substr(split));
    ASSERT_TRUE(nat_test::RunUntil(io_, [&] { return connection_->frames.size() == 3; }));
    EXPECT_EQ((std::vector<std::string>{"abc", "de", std::string(300, 'f')}),
              connection_->frames);
    EXPECT_FALSE(Closed());
  }
}

TEST_F(ConnectionTest, FramesThatCameTogetherAreDispatchedInOneCompletion) {
  Connect();
  connection_->start_read();
  std::string batch;
  std::vector<std::string> bodies;
  for (int i = 0; i < 40; ++i) {
    bodies.push_back(std::to_string(i));
    batch += test::PeerFrame(14, bodies.back());
  }
  // One-digit bodies make 10 frames of 7 bytes and two-digit ones 30 of 8, 310 bytes in all. A
  // batch larger than the read-ahead could not be expected to arrive in one completion.
  ASSERT_LT(batch.size(), ql::nat::kReadAhead);
  Send(batch);
  // The first completion that dispatches a frame takes them all.
  while (connection_->frames.empty())
    ASSERT_EQ(1u, io_.run_one());
  // run_one() runs a single handler, so nothing else has run since the list stopped being empty: a
  // shorter list here would mean the frames were spread over several completions.
  EXPECT_EQ(bodies, connection_->frames);
  // Beyond what is read ahead, a frame's end still comes with the next ones.
  const std::string large(3 * ql::nat::kReadAhead, 'x');
  Send(test::PeerFrame(3, large) + test::PeerFrame(4, "y") + test::PeerFrame(5, "z"));
  // The 40 small frames are still in the list, so the three new ones sit at 40 to 42.
  ASSERT_TRUE(nat_test::RunUntil(io_, [&] { return connection_->frames.size() == 43; }));
  EXPECT_EQ(large, connection_->frames[40]);
  EXPECT_EQ("y", connection_->frames[41]);
  EXPECT_EQ("z", connection_->frames[42]);
  EXPECT_FALSE(Closed());
}

TEST_F(ConnectionTest, DispatchReturningFalseStopsReading) {
  Connect();
  connection_->on_frame = TestConnection::OnFrame::kStop;
  connection_->start_read();
  Send(test::PeerFrame(9, 1, "abc") + test::PeerFrame(7, 2, "d"));
  ASSERT_TRUE(nat_test::RunUntil(io_, [&] { return connection_->frames.size() == 1; }));
  // The second frame came with the first, so any reading still going on would get its chance to
  // dispatch it here.
  io_.poll();
  EXPECT_EQ(1u, connection_->frames.size());
  EXPECT_FALSE(Closed());
}

TEST_F(ConnectionTest, BadLengthsCloseBeforeAnythingIsAllocated) {
  struct Case {
    const char* name;
    // The value put in the header, which counts the 6 header bytes themselves. A length of 6
    // therefore means an empty body: it closes the connection as well, but without a log line.
    uint32 length;
    bool logged;
  } cases[] = {
      {"only a header", 6, false},
      {"shorter than a header", 5, true},
      {"zero", 0, true},
      {"above the control bound", 6 + ql::nat::kMaxControlFrameBody + 1, true},
      {"above the peer limit", 6 + 20 * 1024 * 1024 + 1, true},
      {"largest length", 0xFFFFFFFFu, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connection_ = boost::make_shared<TestConnection>(io_, env_);
    peer_ = tcp::socket(io_);
    // Cleared for each case, so that the count below belongs to this connection alone.
    sink_.lines.clear();
    Connect();
    connection_->start_read();
    // No body follows the header, so the connection has to decide from the announced length.
    Send(test::PeerFrame(c.length, 1, ""));
    ASSERT_TRUE(nat_test::RunUntil(io_, [&] { return Closed(); }));
    EXPECT_TRUE(connection_->frames.empty());
    // The announced sizes go from 0 up to 0xFFFFFFFF, yet the buffer must stay small: memory is
    // not reserved on the peer's word.
    EXPECT_LT(connection_->buffer_capacity(), 1024u);
    EXPECT_EQ(c.logged ? 1u : 0u, sink_.Count("handle_read_header -- tag[4]"));
  }
}

TEST_F(ConnectionTest, ABodyAtTheBoundIsRead) {
  Connect();
  connection_->start_read();
  // The largest body still accepted for this tag; one byte more is the "above the control bound"
  // case of the test before.
  const std::string body(ql::nat::kMaxControlFrameBody, 'x');
  Send(test::PeerFrame(static_cast<uint32>(body.size() + 6), 1, body));
  ASSERT_TRUE(nat_test::RunUntil(io_, [&] { return connection_->frames.size() == 1; }));
  EXPECT_EQ(body, connection_->frames[0]);
}

TEST_F(ConnectionTest, AFailureInsideACompletionClosesThatConnectionOnly) {
  Connect();
  connection_->on_frame = TestConnection::OnFrame::kThrow;
  connection_->start_read();
  Send(test::PeerFrame(9, 1, "abc"));
  // Were the exception to leave the completion handler, it would come out of the call that runs
  // io_ and end the test here.
  ASSERT_TRUE(nat_test::RunUntil(io_, [&] { return Closed(); }));
  EXPECT_EQ(1u, sink_.Count("exception[dispatch failed]"));
  // The service goes on.
  bool posted = false;
  io_.post([&] { posted = true; });
  EXPECT_TRUE(nat_test::RunUntil(io_, [&] { return posted; }));
}

TEST_F(ConnectionTest, QueuedFramesAreWrittenInOrder) {
  Connect();
  PingMessage first;
  first.set_client_id(1);
  PingMessage second;
  second.set_client_id(2);
  connection_->async_write(first, 1);
  connection_->async_write(second, 1);
  // No completion has run yet, and a frame counts as queued until its write has completed, so the
  // one being written is included.
  EXPECT_EQ(2u, connection_->queued_frames());
  std::string received(2 * 8, '\0');
  // This read blocks while nothing runs io_, so the first frame must already have gone to the
  // socket when async_write() returned. The second leaves once completions run.
  boost::asio::read(peer_, boost::asio::buffer(&received[0], 8));
  ASSERT_TRUE(nat_test::RunUntil(io_, [&] { return connection_->queued_frames() == 0; }));
  boost::asio::read(peer_, boost::asio::buffer(&received[8], 8));
  // Each frame is 6 header bytes and a 2-byte body whose last byte is the client id, 8 bytes in
  // all.
  EXPECT_EQ(test::PeerFrame(1, std::string("\x10\x01", 2)) +
                test::PeerFrame(1, std::string("\x10\x02", 2)),
            received);
  EXPECT_EQ(2u, sink_.Count("[Nat]: send message[PingMessage]"));
}

TEST_F(ConnectionTest, FramesQueuedDuringAWriteGoOutTogetherInOrder) {
  Connect();
  std::string expected;
  for (uint64 id = 1; id <= 5; ++id) {
    PingMessage message;
    message.set_client_id(id);
    connection_->async_write(message, 1);
    expected += test::PeerFrame(1, std::string("\x10", 1) + static_cast<char>(id));
  }
  // The queue has to drain before the blocking read below: it wants all 40 bytes, and frames
  // queued behind the first write need io_ to run.
  ASSERT_TRUE(nat_test::RunUntil(io_, [&] { return connection_->queued_frames() == 0; }));
  std::string received(expected.size(), '\0');
  boost::asio::read(peer_, boost::asio::buffer(&received[0], received.size()));
  EXPECT_EQ(expected, received);
}

TEST_F(ConnectionTest, AFailedWriteKeepsTheFramesBehindIt) {
  // Never connected: the first write fails.
  PingMessage message;
  message.set_client_id(1);
  // Opened but not connected: the write fails at the socket, and Closed() can tell that the
  // failure closed it, which it could not if the socket had never been open.
  connection_->socket().open(tcp::v4());
  connection_->async_write(message, 1);
  connection_->async_write(message, 1);
  ASSERT_TRUE(nat_test::RunUntil(io_, [&] { return sink_.Count("handle_write") == 1; }));
  // The failed frame has left the queue, and the one behind it is neither sent nor dropped.
  EXPECT_EQ(1u, connection_->queued_frames());
  EXPECT_TRUE(Closed());
}

TEST_F(ConnectionTest, CloseOnAClosedSocketDoesNothing) {
  connection_->close();
  connection_->close();
  EXPECT_TRUE(Closed());
}

TEST_F(ConnectionTest, AConnectThatTakesTooLongIsGivenUp) {
  // A listener whose backlog is full never completes further connects.
  tcp::acceptor full(io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  // The constructor already listens with the default backlog; listening again with 0 shrinks it,
  // so a few connects fill it.
  full.listen(0);
  // Holds the connections so that those already made keep their places in the backlog.
  std::vector<boost::shared_ptr<TestConnection>> fillers;
  boost::system::error_code result;
  bool done = false;
  // Fill the backlog, then one more connect waits until its deadline.
  for (int i = 0; i < 8 && !done; ++i) {
    auto filler = boost::make_shared<TestConnection>(io_, env_);
    fillers.push_back(filler);
    filler->async_connect(full.local_endpoint(), std::chrono::milliseconds(300),
                          [&](const boost::system::error_code& error) {
                            // Connects that fit in the backlog succeed and are ignored; the first
                            // error ends the wait.
                            if (error) {
                              result = error;
                              done = true;
                            }
                          });
  }
  ASSERT_TRUE(nat_test::RunUntil(io_, [&] { return done; }));
  // The abort comes from the deadline ending the connect; a refusal by the system would carry
  // another code.
  EXPECT_EQ(boost::asio::error::operation_aborted, result);
}

}  // namespace
