/*
 * Drives au::connection against a test server and an endpoint that leaves connects hanging,
 * covering connecting, timing out, reading, queued writes and closing. The fixture posts
 * operations to the thread of an au::io_service, and a delegate turns the reports that come back
 * into lines of text. A test waits for a number of lines, then compares them, often after a flush
 * so that an unwanted extra report would show. Where two operations must follow each other with no
 * completion between them, both go into one posted task.
 */
#include "au/connection.h"

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "au/io_service.h"
#include "au/trace.h"
#include "gtest/gtest.h"
#include "tests/support/account_server_double.h"
#include "tests/support/account_wire.h"
#include "tests/support/debug_checks.h"
#include "tests/support/line_recorder.h"

namespace {

using test::account_wire::ToHex;

// Connects run on the I/O thread and may trace there, while the test body reads g_traces on its
// own thread.
std::mutex g_traces_mutex;
std::vector<std::string> g_traces;

// Appends only, so a test that counts traces has to clear the list before each attempt.
void RecordTrace(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_traces_mutex);
  g_traces.push_back(text);
}

// Records every report as a line: "connect <ok> <error>", "read <kind>
// <bytes> <hex of the bytes read>", "write <value> <bytes> <hex of the frame>".
class RecordingDelegate : public test::LineRecorder, public au::connection_delegate {
 public:
  void on_connect(bool ok, int error) override {
    Record("connect " + std::to_string(ok) + " " + std::to_string(error));
  }
  // Only the first |bytes| of the buffer are printed. A read of 6 that ends after "xy" gives "read
  // -1 2 78 79".
  void on_read(std::vector<char>* buffer, size_t bytes, int kind) override {
    Record("read " + std::to_string(kind) + " " + std::to_string(bytes) + " " +
           ToHex(std::string(buffer->data(), bytes)));
  }
  // Prints the whole frame whatever |bytes| says, so a frame that was not sent still shows which
  // one it was: "write 7 0 01 02".
  void on_write(std::vector<char>* frame, size_t bytes, int value) override {
    Record("write " + std::to_string(value) + " " + std::to_string(bytes) + " " +
           ToHex(std::string(frame->begin(), frame->end())));
  }
};

class ConnectionTest : public testing::Test {
 protected:
  // The service must be running before the first OnIo, which blocks until the I/O thread has run
  // its task.
  ConnectionTest() {
    service_.start();
    connection_.reset(new au::connection(&service_, &delegate_));
  }
  // The order matters: close while the service can still run handlers, stop to join its thread,
  // and only then free the connection, when no handler can run on it.
  ~ConnectionTest() override {
    connection_->close();
    service_.stop();
    connection_.reset();
  }

  // Runs |task| on the I/O thread and returns what it returned.
  template <class Task>
  auto OnIo(Task task) -> decltype(task()) {
    // The posted lambda refers to |packaged| in this stack frame, so the function has to wait for
    // the result. Calling it on the I/O thread would therefore wait for itself. An exception from
    // the task is rethrown here by get().
    std::packaged_task<decltype(task())()> packaged(task);
    auto result = packaged.get_future();
    service_.post([&] { packaged(); });
    return result.get();
  }

  // Returns once the attempt has been started. Its outcome arrives later as a "connect" line.
  void Connect(const std::string& host, uint16_t port) {
    OnIo([&] {
      connection_->async_connect(host, port);
      return 0;
    });
  }
  // True means that the write started at once. False covers both a frame queued behind others and
  // one that cannot be sent, and either way a "write" line follows.
  bool Write(const std::string& bytes, int value) {
    return OnIo(
        [&] { return connection_->async_write(bytes.data(), bytes.size(), value); });
  }
  // False means that the read was refused, and then no line follows. |kind| comes back in the
  // "read" line.
  bool Read(size_t size, int kind) {
    return OnIo([&] { return connection_->async_read(size, kind); });
  }
  au::connection_state State() {
    return OnIo([&] { return connection_->state(); });
  }
  // Waits until everything posted before has run.
  void Flush() {
    OnIo([] { return 0; });
  }
  // Counts from the lines already there, so it also works after a failed attempt, whose line stays
  // in the list. A failed ASSERT here leaves only this helper, not the test that called it.
  void ConnectToServer() {
    const size_t before = delegate_.Lines().size();
    Connect(server_.host(), server_.port());
    ASSERT_TRUE(delegate_.WaitForLines(before + 1));
    ASSERT_EQ("connect 1 0", delegate_.Lines()[before]);
  }

  // The connection holds the addresses of the service and the delegate, so both are declared
  // before it and outlive it.
  test::AccountServerDouble server_;
  au::io_service service_;
  RecordingDelegate delegate_;
  std::unique_ptr<au::connection> connection_;
};

TEST_F(ConnectionTest, ConnectsOnceAndTheCancelledTimeOutReportsNothing) {
  ConnectToServer();
  EXPECT_EQ(au::connection_connected, State());
  ASSERT_TRUE(server_.WaitForConnections(1));
  // A cancelled Asio timer still completes, with an error. The flush gives such a completion time
  // to run before the lines are counted.
  Flush();
  EXPECT_EQ(1u, delegate_.Lines().size());
}

TEST_F(ConnectionTest, AHostNameIsNotLookedUpAndFailsTheConnect) {
  au::trace_handler previous = au::set_trace_handler(&RecordTrace);
  // None of these is a dotted IPv4 address: a name, three parts instead of four, and an IPv6
  // address are among them.
  for (const char* host : {"localhost", "127.0.0", "::1", ""}) {
    SCOPED_TRACE(host);
    g_traces.clear();
    const size_t before = delegate_.Lines().size();
    Connect(host, server_.port());
    ASSERT_TRUE(delegate_.WaitForLines(before + 1));
    // A find() result of 0 means that the line starts with the text. The error number is left
    // open, except that it may not be 0.
    EXPECT_EQ(0u, delegate_.Lines()[before].find("connect 0 "));
    EXPECT_NE("connect 0 0", delegate_.Lines()[before]);
    EXPECT_EQ(au::connection_failed, State());
    std::lock_guard<std::mutex> lock(g_traces_mutex);
    ASSERT_EQ(1u, g_traces.size());
    EXPECT_EQ(0u, g_traces[0].find("error: au::connection::async_connect, "));
  }
  au::set_trace_handler(previous);
  EXPECT_EQ(0, server_.connections());
}

TEST_F(ConnectionTest, AConnectThatHangsFailsWithTheTimeOut) {
  test::HangingAccountEndpoint hanging;
  ASSERT_TRUE(hanging.ready());
  // Set before the connect, so that the attempt to the hanging endpoint runs into the short limit.
  connection_->set_connect_timeout(std::chrono::milliseconds(50));
  Connect(hanging.host(), hanging.port());
  ASSERT_TRUE(delegate_.WaitForLines(1));
  EXPECT_EQ("connect 0 138", delegate_.Lines()[0]);
  EXPECT_EQ(au::connection_failed, State());
  // A new attempt after the failure connects.
  ConnectToServer();
}

TEST_F(ConnectionTest, ASecondConnectAbandonsTheAttemptInProgress) {
  test::HangingAccountEndpoint hanging;
  ASSERT_TRUE(hanging.ready());
  // One task holds both connects, so the first cannot finish or time out before the second
  // replaces it. The abandoned attempt reports its abort first, then the new one reports success.
  OnIo([&] {
    connection_->async_connect(hanging.host(), hanging.port());
    connection_->async_connect(server_.host(), server_.port());
    return 0;
  });
  ASSERT_TRUE(delegate_.WaitForLines(2));
  const std::vector<std::string> lines = delegate_.Lines();
  EXPECT_EQ("connect 0 " + std::to_string(boost::asio::error::operation_aborted),
            lines[0]);
  EXPECT_EQ("connect 1 0", lines[1]);
  EXPECT_EQ(au::connection_connected, State());
}

TEST_F(ConnectionTest, AConnectAfterOneToAHostNameKeepsTheValidAttempt) {
  au::trace_handler previous = au::set_trace_handler(&RecordTrace);
  // The failure of the first call must not touch the attempt started by the second. The connected
  // state and the accepted read at the end show that it did not.
  OnIo([&] {
    connection_->async_connect("localhost", server_.port());
    connection_->async_connect(server_.host(), server_.port());
    return 0;
  });
  ASSERT_TRUE(delegate_.WaitForLines(2));
  au::set_trace_handler(previous);
  const std::vector<std::string> lines = delegate_.Lines();
  EXPECT_EQ(0u, lines[0].find("connect 0 "));
  EXPECT_NE("connect 0 0", lines[0]);
  EXPECT_EQ("connect 1 0", lines[1]);
  EXPECT_EQ(au::connection_connected, State());
  EXPECT_TRUE(Read(6, -1));
}

TEST_F(ConnectionTest, WritesRightAfterConnectingAgainWaitForTheNewConnection) {
  ConnectToServer();
  const std::string frame = test::account_wire::Frame(4, "x");
  // The write returns false although a connection was open a moment before: the new connect has
  // already replaced it. The frame waits and reaches the server on connection 2.
  EXPECT_FALSE(OnIo([&] {
    connection_->async_connect(server_.host(), server_.port());
    return connection_->async_write(frame.data(), frame.size(), 0);
  }));
  ASSERT_TRUE(server_.WaitForRequests(1));
  EXPECT_EQ(2, server_.requests()[0].connection);
  EXPECT_EQ(frame, server_.requests()[0].frame);
  ASSERT_TRUE(delegate_.WaitForLines(3));
  EXPECT_EQ((std::vector<std::string>{"connect 1 0", "connect 1 0",
                                      "write 0 7 " + ToHex(frame)}),
            delegate_.Lines());
}

TEST_F(ConnectionTest, AFullQueueClosesTheConnectionAndFailsEveryFrameWaiting) {
  test::HangingAccountEndpoint hanging;
  ASSERT_TRUE(hanging.ready());
  const size_t bound = au::connection::kMaxPendingFrames;
  EXPECT_FALSE(OnIo([&] {
    connection_->async_connect(hanging.host(), hanging.port());
    bool started = false;
    // Runs to |bound| inclusive, one write more than the queue holds, and the last one closes the
    // connection. With a bound of 2, writes 0, 1 and 2 would give four lines: the failed connect
    // and three writes, the overflowing one included.
    for (size_t i = 0; i <= bound; ++i) {
      const char byte = static_cast<char>(i);
      started |= connection_->async_write(&byte, 1, static_cast<int>(i));
    }
    return started;
  }));
  EXPECT_EQ(au::connection_closed, State());
  ASSERT_TRUE(delegate_.WaitForLines(bound + 2));
  Flush();
  const std::vector<std::string> lines = delegate_.Lines();
  ASSERT_EQ(bound + 2, lines.size());
  EXPECT_EQ("connect 0 " + std::to_string(boost::asio::error::no_buffer_space), lines[0]);
  for (size_t i = 0; i <= bound; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ("write " + std::to_string(i) + " 0 " +
                  ToHex(std::string(1, static_cast<char>(i))),
              lines[i + 1]);
  }
}

TEST_F(ConnectionTest, ConnectingAgainWhileConnectedDropsTheOldSocketsRead) {
  ConnectToServer();
  // Leaves a read outstanding on the first socket. Its end must produce no line, so only the two
  // connects are expected.
  ASSERT_TRUE(Read(6, -1));
  Connect(server_.host(), server_.port());
  ASSERT_TRUE(delegate_.WaitForLines(2));
  ASSERT_TRUE(server_.WaitForConnections(2));
  Flush();
  EXPECT_EQ((std::vector<std::string>{"connect 1 0", "connect 1 0"}), delegate_.Lines());
}

TEST_F(ConnectionTest, ReadsAreRefusedWhenNotConnectedOrAlreadyOutstanding) {
  EXPECT_FALSE(Read(6, -1));
  ConnectToServer();
  EXPECT_TRUE(Read(6, -1));
  // Refused because the read above is still waiting for its 6 bytes.
  EXPECT_FALSE(Read(6, 0));
  Flush();
  EXPECT_EQ(1u, delegate_.Lines().size());
}

TEST_F(ConnectionTest, AReadTakesExactlyTheBytesAskedForHoweverTheyArrive) {
  ConnectToServer();
  ASSERT_TRUE(server_.WaitForConnections(1));
  ASSERT_TRUE(Read(10, 0));
  // Sends 13 bytes for a read of 10. The remaining "ABC" must stay available for the next read.
  ASSERT_TRUE(server_.SendInSegments("0123456789ABC", 1));
  ASSERT_TRUE(delegate_.WaitForLines(2));
  EXPECT_EQ("read 0 10 30 31 32 33 34 35 36 37 38 39", delegate_.Lines()[1]);
  ASSERT_TRUE(Read(3, 5));
  ASSERT_TRUE(delegate_.WaitForLines(3));
  EXPECT_EQ("read 5 3 41 42 43", delegate_.Lines()[2]);
  // End of stream: fewer bytes than asked.
  ASSERT_TRUE(Read(6, -1));
  ASSERT_TRUE(server_.Send("xy"));
  ASSERT_TRUE(server_.CloseConnection());
  ASSERT_TRUE(delegate_.WaitForLines(4));
  EXPECT_EQ("read -1 2 78 79", delegate_.Lines()[3]);
}

TEST_F(ConnectionTest, WritesWhileNotConnectedAreEachReportedWithTheirOwnFrame) {
  // Nothing is connected or connecting, so the frames do not wait for a later connect. Each is
  // reported with 0 bytes sent and its own value.
  EXPECT_FALSE(Write("\x01\x02", 7));
  EXPECT_FALSE(Write("\x03", 9));
  ASSERT_TRUE(delegate_.WaitForLines(2));
  EXPECT_EQ((std::vector<std::string>{"write 7 0 01 02", "write 9 0 03"}),
            delegate_.Lines());
}

TEST_F(ConnectionTest, WritesGoOutInOrderOneAtATime) {
  ConnectToServer();
  ASSERT_TRUE(server_.WaitForConnections(1));
  const std::string frames[] = {test::account_wire::Frame(4, "a"),
                                test::account_wire::Frame(4, "bb"),
                                test::account_wire::Frame(4, "ccc")};
  // The first write starts and the other two queue behind it. In a single task, the first cannot
  // complete before the others are added.
  EXPECT_EQ(
      (std::vector<bool>{true, false, false}), OnIo([&] {
        std::vector<bool> started;
        for (const std::string& frame : frames)
          started.push_back(connection_->async_write(frame.data(), frame.size(), 0));
        return started;
      }));
  ASSERT_TRUE(delegate_.WaitForLines(4));
  ASSERT_TRUE(server_.WaitForRequests(3));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i], server_.requests()[i].frame);
    EXPECT_EQ("write 0 " + std::to_string(frames[i].size()) + " " + ToHex(frames[i]),
              delegate_.Lines()[i + 1]);
  }
}

TEST_F(ConnectionTest, WritesWhileConnectingWaitForTheConnection) {
  const std::string frame = test::account_wire::Frame(4, "x");
  // The write is queued while the connect is in progress, so its line has to come after "connect 1
  // 0".
  OnIo([&] {
    connection_->async_connect(server_.host(), server_.port());
    return connection_->async_write(frame.data(), frame.size(), 0);
  });
  ASSERT_TRUE(server_.WaitForRequests(1));
  EXPECT_EQ(frame, server_.requests()[0].frame);
  ASSERT_TRUE(delegate_.WaitForLines(2));
  EXPECT_EQ("connect 1 0", delegate_.Lines()[0]);
  EXPECT_EQ("write 0 7 " + ToHex(frame), delegate_.Lines()[1]);
}

TEST_F(ConnectionTest, WritesWaitingForAConnectThatFailsAreEachReported) {
  test::HangingAccountEndpoint hanging;
  ASSERT_TRUE(hanging.ready());
  connection_->set_connect_timeout(std::chrono::milliseconds(50));
  OnIo([&] {
    connection_->async_connect(hanging.host(), hanging.port());
    connection_->async_write("\x01", 1, 3);
    connection_->async_write("\x02", 1, 4);
    return 0;
  });
  ASSERT_TRUE(delegate_.WaitForLines(3));
  // The failed connect is reported first, then the waiting frames in the order they were queued.
  EXPECT_EQ((std::vector<std::string>{"connect 0 138", "write 3 0 01", "write 4 0 02"}),
            delegate_.Lines());
}

TEST_F(ConnectionTest, CloseFromAnotherThreadDropsEverythingStartedBefore) {
  ConnectToServer();
  ASSERT_TRUE(server_.WaitForConnections(1));
  ASSERT_TRUE(Read(6, -1));
  // Called directly from the test thread, unlike reads and writes, which go through OnIo. The
  // outstanding read is dropped without a line.
  connection_->close();
  ASSERT_TRUE(server_.WaitForClientClose());
  EXPECT_EQ(au::connection_closed, State());
  EXPECT_FALSE(Read(6, -1));
  Flush();
  EXPECT_EQ(1u, delegate_.Lines().size());
  // The next connect starts from a closed socket.
  Connect(server_.host(), server_.port());
  ASSERT_TRUE(delegate_.WaitForLines(2));
  EXPECT_EQ("connect 1 0", delegate_.Lines()[1]);
}

TEST(ConnectionThreadTest, OperationsOffTheIoThreadFailADebugCheck) {
  test::ScopedDebugChecks checks;
  au::io_service service;
  service.start();
  RecordingDelegate delegate;
  {
    // Built without the fixture, because async_read has to be called off the I/O thread here.
    au::connection connection(&service, &delegate);
    EXPECT_FALSE(connection.async_read(6, -1));
    EXPECT_EQ(1u, checks.Failures().size());
    connection.close();
    // Stops the service while the connection still exists, so that no handler can run after it is
    // destroyed.
    service.stop();
  }
  // Still one failure, so close() and the destructor passed their checks off the I/O thread.
  ASSERT_EQ(1u, checks.Failures().size());
  EXPECT_EQ(0u, checks.Failures()[0].find(
                    "Check failed: io_service_->running_in_this_thread()"));
}

TEST_F(ConnectionTest, CloseOfANeverOpenedConnectionOnlySetsTheState) {
  connection_->close();
  EXPECT_EQ(au::connection_closed, State());
  Flush();
  EXPECT_TRUE(delegate_.Lines().empty());
}

}  // namespace
