// The account client end to end against the account-server double on
// loopback: requests byte for byte, every reply and status, heartbeats, every
// transport failure and fault the server can produce, close and reconnect,
// and destruction.
#include "au/client.h"

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "au/client_impl.h"
#include "au/io_service.h"

#include "gtest/gtest.h"
#include "tests/support/account_server_double.h"
#include "tests/support/account_wire.h"
#include "tests/support/closed_port.h"
#include "tests/support/line_recorder.h"

namespace {

namespace wire = test::account_wire;

// A reply's status of -1 reaches the callbacks converted to size_t. Converting here gives the same
// number whatever the width of size_t.
const size_t kMinusOne = static_cast<size_t>(-1);

// Records every callback and analytics call as one line, in order.
class Recorder : public test::LineRecorder,
                 public au::client_delagete,
                 public au::client_analytics {
 public:
  void on_logout(au::ErrorCode code,
                 const std::string& username,
                 size_t status) override {
    Record("logout " + std::to_string(code) + " " + username + " " +
           std::to_string(status));
  }
  void on_login(au::ErrorCode code,
                const std::string& username,
                int userid,
                size_t status,
                au::STRU_AULOGINUSERINFO* info) override {
    // The brackets hold |info|, with the fields after the username run together: "[7 abc 00]" is
    // user 7, "abc", isagent 0, level 0 and three empty strings. An |info| left unfilled shows as
    // "[0  00]".
    Record("login " + std::to_string(code) + " " + username + " " +
           std::to_string(userid) + " " + std::to_string(status) + " [" +
           std::to_string(info->userid) + " " + info->username + " " +
           std::to_string(info->isagent) + std::to_string(info->level) + info->nickname +
           info->agentname + info->email + "]");
  }
  void on_token(au::ErrorCode code,
                const std::string& username,
                int gameid,
                const std::string& token,
                size_t status) override {
    Record("token " + std::to_string(code) + " " + username + " " +
           std::to_string(gameid) + " " + token + " " + std::to_string(status));
  }
  void on_bussiness_token(au::ErrorCode code,
                          const std::string& username,
                          int gameid,
                          const std::string& token,
                          size_t status,
                          int nBussinessID,
                          const std::string& strReserved) override {
    Record("bussiness " + std::to_string(code) + " " + username + " " +
           std::to_string(gameid) + " " + token + " " + std::to_string(status) + " " +
           std::to_string(nBussinessID) + " " + strReserved);
  }
  // The line reads type, code, errcode. A request that was not sent carries its own type, as in
  // "error 2 2 0" for a login; a failed connect has type 0 and a failed read -1.
  void on_error(int pkgType, au::ErrorCode code, size_t errcode) override {
    Record("error " + std::to_string(pkgType) + " " + std::to_string(code) + " " +
           std::to_string(errcode));
  }
  // The analytics calls go into the same list as the callbacks, so the tests can check their order
  // relative to each other.
  void login(const std::string& uid, const std::string& info) override {
    Record("analytics login " + uid + " [" + info + "]");
  }
  void logout(const std::string& info) override {
    Record("analytics logout [" + info + "]");
  }
};

// Runs a client against a server double, with one recorder as both its delegate and its analytics.
// The client holds a pointer to the recorder, so it must be destroyed before the recorder is.
class ClientTest : public testing::Test {
 protected:
  ClientTest() : ClientTest(test::AccountServerDouble::Options()) {}
  explicit ClientTest(const test::AccountServerDouble::Options& server_options)
      : server_(server_options) {}
  // The client goes first: once it is destroyed nothing calls the recorder any more, so the thread
  // check covers every line. A test that destroys the client itself must set |client_| to null.
  ~ClientTest() override {
    au::destroy_client(client_);
    EXPECT_TRUE(recorder_.AllOnOtherThreads());
  }

  void SetUp() override { MakeClient(au::kDefaultConnectTimeout); }

  // Replaces the client that SetUp made, for tests that need shorter timeouts. Call it before
  // connecting, as the old client's connection goes with it.
  void MakeClient(std::chrono::milliseconds timeout,
                  std::chrono::milliseconds reply_timeout = au::kDefaultReplyTimeout) {
    // On the call from SetUp |client_| is still null, so destroy_client has to accept null.
    au::destroy_client(client_);
    au::client_options options;
    options.connect_timeout = timeout;
    options.reply_timeout = reply_timeout;
    options.analytics = &recorder_;
    client_ = au::create_client(&recorder_, options);
    ASSERT_NE(nullptr, client_);
  }

  void Connect() {
    // Taken before the connect, since the server may count the new connection at once. The wait
    // below shows that the server has accepted it, not that the client has noticed yet.
    const int before = server_.connections();
    client_->connect(server_.host(), server_.port());
    ASSERT_TRUE(server_.WaitForConnections(before + 1));
  }

  // Waits for |count| more lines than |before| and returns the new ones.
  std::vector<std::string> NewLines(size_t before, size_t count) {
    // The wait is an EXPECT because ASSERT cannot be used in a function that returns a value. All
    // lines from |before| on are returned, not just |count|, so a surplus line already recorded
    // makes the comparison fail.
    EXPECT_TRUE(recorder_.WaitForLines(before + count));
    std::vector<std::string> lines = recorder_.Lines();
    return std::vector<std::string>(lines.begin() + before, lines.end());
  }
  std::vector<std::string> SendAndWait(const std::string& bytes, size_t count) {
    // Counted before sending, or a quick reply could be recorded first and taken for an old line.
    const size_t before = recorder_.Lines().size();
    EXPECT_TRUE(server_.Send(bytes));
    return NewLines(before, count);
  }

  // Proves that the client still reads: a heartbeat is answered.
  void ExpectHeartbeatAnswered() {
    // The server logs the client's answer as one more request, so the answer is the entry at index
    // |before|. Tests that count requests must count these answers too.
    const size_t before = server_.requests().size();
    ASSERT_TRUE(server_.SendHeartbeat());
    ASSERT_TRUE(server_.WaitForRequests(before + 1));
    EXPECT_EQ(wire::Heartbeat(), server_.requests()[before].frame);
  }
  // Asks the I/O thread, after everything posted before, whether the client
  // has a read outstanding.
  bool Reading() {
    // The flag is read on the I/O thread, behind the work already queued there. Waiting for the
    // future keeps |impl| and |reading| alive until the posted function, which refers to them, has
    // run.
    au::client_impl* impl = static_cast<au::client_impl*>(client_);
    std::promise<bool> reading;
    impl->service()->post([&] { reading.set_value(impl->reading()); });
    return reading.get_future().get();
  }
  // Proves that the client reads no more: no read is outstanding, so a login
  // reply sent now is never reported, while a request still goes out.
  void ExpectReadingStopped() {
    const size_t lines = recorder_.Lines().size();
    const size_t requests = server_.requests().size();
    // If the client did read this valid reply, it would add an analytics line and a login line to
    // the recorder.
    ASSERT_TRUE(server_.Send(wire::Frame(3, wire::LoginRepBody("late", 1, 0))));
    EXPECT_FALSE(Reading());
    client_->logout("x");
    // The logout's arrival gives the client a full round of work after the late reply was sent,
    // and shows that writing still goes on. Only then is the line count compared.
    ASSERT_TRUE(server_.WaitForRequests(requests + 1));
    EXPECT_FALSE(Reading());
    EXPECT_EQ(lines, recorder_.Lines().size());
  }

  test::AccountServerDouble server_;
  Recorder recorder_;
  au::client* client_ = nullptr;
};

// The server sends no replies here, so the recorder must stay empty: sending a request reports
// nothing by itself.
TEST_F(ClientTest, RequestsGoOutByteForByte) {
  Connect();
  client_->login("alice", "0123456789abcdef0123456789abcdefsecret");
  client_->logout("");
  client_->request_token(1, "alice", 7, "agent", "alice", -5);
  client_->request_bussiness_token(0, "alice", 7, "", "alice", 12, 3, "reserved");
  ASSERT_TRUE(server_.WaitForRequests(4));
  const std::vector<test::AccountRequest> requests = server_.requests();
  EXPECT_EQ(wire::Frame(
                2, wire::LoginReqBody("alice", "0123456789abcdef0123456789abcdefsecret")),
            requests[0].frame);
  // A length of 2, the marker, type 4, and the empty name as 0a 00. An empty name is allowed in a
  // logout, unlike in a login.
  EXPECT_EQ(wire::FromHex("02 00 00 00 01 04 0a 00"), requests[1].frame);
  EXPECT_EQ(wire::Frame(6, wire::TokenReqBody(1, "alice", 7, "agent", "alice", -5)),
            requests[2].frame);
  EXPECT_EQ(wire::Frame(8, wire::BussinessTokenReqBody(0, "alice", 7, "", "alice", 12, 3,
                                                       "reserved")),
            requests[3].frame);
  for (const test::AccountRequest& request : requests)
    EXPECT_TRUE(request.decoded);
  EXPECT_TRUE(recorder_.Lines().empty());
}

// The third login serves as the marker: requests go out in order, so if it is the first to arrive,
// the two before it sent nothing.
TEST_F(ClientTest, ALoginWithAnEmptyNameOrPasswordSendsAndReportsNothing) {
  Connect();
  client_->login("", "secret");
  client_->login("alice", "");
  client_->login("a", "b");
  ASSERT_TRUE(server_.WaitForRequests(1));
  ExpectHeartbeatAnswered();
  EXPECT_EQ(wire::Frame(2, wire::LoginReqBody("a", "b")), server_.requests()[0].frame);
  EXPECT_TRUE(recorder_.Lines().empty());
}

// Success (code 0) is status 0 for a login, 3 for a logout and 6 for both kinds of token; the
// other statuses tried here give code 10 with the status passed on. Analytics hears of a login
// only when it succeeds and before the delegate does, but of a logout whatever its status and
// after the delegate.
TEST_F(ClientTest, RepliesAreReportedWithTheirStatusMapped) {
  Connect();
  struct Case {
    std::string reply;
    std::vector<std::string> lines;
  } cases[] = {
      {wire::Frame(3, wire::LoginRepBody("abc", 7, 0)),
       {"analytics login abc []", "login 0 abc 7 0 [7 abc 00]"}},
      {wire::Frame(3, wire::LoginRepBody("", 8, 0)),
       {"analytics login  []", "login 0  8 0 [8  00]"}},
      {wire::Frame(3, wire::LoginRepBody("abc", 7, 10)), {"login 10 abc 7 10 [0  00]"}},
      {wire::Frame(3, wire::LoginRepBody("abc", 7, 3)), {"login 10 abc 7 3 [0  00]"}},
      {wire::Frame(3, wire::LoginRepBody("abc", 7, 6)), {"login 10 abc 7 6 [0  00]"}},
      {wire::Frame(5, wire::LogoutRepBody("abc", 3)),
       {"logout 0 abc 3", "analytics logout []"}},
      {wire::Frame(5, wire::LogoutRepBody("abc", 0)),
       {"logout 10 abc 0", "analytics logout []"}},
      {wire::Frame(7, wire::TokenRepBody("abc", 12, 6, std::string("tok"))),
       {"token 0 abc 12 tok 6"}},
      {wire::Frame(7, wire::TokenRepBody("abc", 12, 6, std::nullopt)),
       {"token 0 abc 12  6"}},
      {wire::Frame(7, wire::TokenRepBody("abc", 12, 0, std::nullopt)),
       {"token 10 abc 12  0"}},
      {wire::Frame(7, wire::TokenRepBody("abc", 12, -1, std::string("t"))),
       {"token 10 abc 12 t " + std::to_string(kMinusOne)}},
      {wire::Frame(9,
                   wire::BussinessTokenRepBody("abc", 12, 6, 3, "r", std::string("bt"))),
       {"bussiness 0 abc 12 bt 6 3 r"}},
      {wire::Frame(9, wire::BussinessTokenRepBody("abc", 12, 5, 3, "r", std::nullopt)),
       {"bussiness 10 abc 12  5 3 r"}},
      {wire::Frame(7, wire::TokenRepBody("abc", 12, 6, std::string("t")) +
                          test::WireWriter().Varint(9, 1).bytes()),
       {"token 0 abc 12 t 6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(wire::ToHex(c.reply));
    // All replies go over one connection, so each case also shows that the one before it, refused
    // or not, left the client reading.
    EXPECT_EQ(c.lines, SendAndWait(c.reply, c.lines.size()));
  }
  ExpectHeartbeatAnswered();
}

// Seven lines for five requests: the refused login, the token and the bussiness token give one
// each, while the good login and the logout each add an analytics line. The double refuses a wrong
// password with status 2.
TEST_F(ClientTest, TheAutoResponderLogsInAndHandsOutTokens) {
  server_.SetAutoResponder({{"alice", {"digestsecret", 42}}});
  Connect();
  client_->login("alice", "wrong");
  client_->login("alice", "digestsecret");
  client_->request_token(0, "alice", 42, "", "alice", 301);
  client_->request_bussiness_token(0, "alice", 42, "", "alice", 301, 5, "x");
  client_->logout("alice");
  EXPECT_EQ((std::vector<std::string>{
                "login 10 alice 0 2 [0  00]", "analytics login alice []",
                "login 0 alice 42 0 [42 alice 00]", "token 0 alice 301 token-alice-301 6",
                "bussiness 0 alice 301 bussiness-alice-301-5 6 5 x", "logout 0 alice 3",
                "analytics logout []"}),
            NewLines(0, 7));
}

// The middle heartbeat claims five body bytes and has none. A client that waited for them would
// swallow the start of the login reply's header and lose its place in the stream.
TEST_F(ClientTest, HeartbeatsAreAnsweredOneForOneWhateverTheirLength) {
  Connect();
  ExpectHeartbeatAnswered();
  // The length field of a heartbeat is not looked at: the next six bytes are
  // the next header.
  EXPECT_EQ(
      (std::vector<std::string>{"analytics login abc []", "login 0 abc 7 0 [7 abc 00]"}),
      SendAndWait(
          wire::RawFrame(5, 1, 1, "") + wire::Frame(3, wire::LoginRepBody("abc", 7, 0)),
          2));
  ASSERT_TRUE(server_.WaitForRequests(2));
  ExpectHeartbeatAnswered();
  // One answer for each of the three heartbeats sent, and no other request.
  EXPECT_EQ(3u, server_.requests().size());
  EXPECT_EQ(2u, recorder_.Lines().size());
}

// One-byte segments make both the header read and the body read gather many pieces. The second
// send puts two frames together, so bytes that arrive beyond the first frame must be kept for the
// next read.
TEST_F(ClientTest, FramesArriveWholeFromOneByteSegmentsAndTwoFramesInOneSegment) {
  Connect();
  const std::string reply =
      wire::Frame(7, wire::TokenRepBody("abc", 1, 6, std::string("t")));
  ASSERT_TRUE(server_.SendInSegments(reply, 1));
  EXPECT_EQ(std::vector<std::string>{"token 0 abc 1 t 6"}, NewLines(0, 1));
  EXPECT_EQ((std::vector<std::string>{"token 0 abc 1 t 6", "logout 0 abc 3",
                                      "analytics logout []"}),
            SendAndWait(reply + wire::Frame(5, wire::LogoutRepBody("abc", 3)), 3));
}

// The request types have creators in the factory and parse well, yet the client refuses them as it
// does unknown types. The last body, 0a 09 61, announces nine bytes and holds one. Every refusal
// is reported as code 9.
TEST_F(ClientTest, FramesTheClientDoesNotTakeStopReading) {
  const std::string login = wire::LoginRepBody("abc", 7, 0);
  struct Case {
    const char* name;
    std::string frame;
  } cases[] = {
      {"unknown type", wire::Frame(10, "")},
      {"type 0", wire::Frame(0, "")},
      {"login request", wire::Frame(2, wire::LoginReqBody("a", "b"))},
      {"logout request", wire::Frame(4, wire::LogoutReqBody("a"))},
      {"token request", wire::Frame(6, wire::TokenReqBody(0, "a", 1, "", "a", 1))},
      {"bussiness request",
       wire::Frame(8, wire::BussinessTokenReqBody(0, "a", 1, "", "a", 1, 1, ""))},
      {"wrong marker", wire::RawFrame(static_cast<uint32_t>(login.size()), 2, 3, login)},
      {"missing status",
       wire::Frame(3, test::WireWriter().String(1, "abc").Int32(2, 7).bytes())},
      {"token reply without game",
       wire::Frame(7, test::WireWriter().String(1, "abc").Int32(3, 6).bytes())},
      {"body not a valid encoding", wire::Frame(5, wire::FromHex("0a 09 61"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own connection, because a refused frame ends reading for good on the one
    // it came over.
    Connect();
    EXPECT_EQ(std::vector<std::string>{"error -1 9 0"}, SendAndWait(c.frame, 1));
    ExpectReadingStopped();
    client_->close(0);
  }
}

// 1024 * 1024 + 1 is the smallest length over the bound. No body follows and the connection stays
// open, so the failure has to come from the length alone and not from a read that ran short.
TEST_F(ClientTest, ALengthBeyondTheAccountBoundFailsTheBodyReadAtOnce) {
  for (uint32_t length : {0xffffffffu, 1024u * 1024u + 1u}) {
    SCOPED_TRACE(length);
    Connect();
    EXPECT_EQ(std::vector<std::string>{"error -1 7 0"},
              SendAndWait(wire::RawFrame(length, 1, 3, ""), 1));
    ExpectReadingStopped();
    client_->close(0);
  }
}

// Code 6 is a failure while reading a header, code 7 while reading a body. Between frames the
// client is already waiting for the next header, so an ending there is code 6 as well.
TEST_F(ClientTest, TruncatedFramesAndEndsOfTheConnectionAreReadFailures) {
  // The body is 9 bytes behind a 6-byte header. Cutting the frame at 3 leaves half a header, and
  // at 9 a whole header with 3 body bytes. The length that counts the header asks for 15 bytes and
  // gets 9 before the connection ends.
  const std::string login = wire::LoginRepBody("abc", 7, 0);
  struct Case {
    const char* name;
    std::string bytes;
    bool reset;
    const char* line;
  } cases[] = {
      {"FIN between frames", "", false, "error -1 6 0"},
      {"reset between frames", "", true, "error -1 6 0"},
      {"header cut short", wire::Frame(3, login).substr(0, 3), false, "error -1 6 0"},
      {"body cut short", wire::Frame(3, login).substr(0, 9), false, "error -1 7 0"},
      {"length counting the header",
       wire::RawFrame(static_cast<uint32_t>(login.size() + 6), 1, 3, login), false,
       "error -1 7 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connect();
    const size_t before = recorder_.Lines().size();
    if (!c.bytes.empty()) {
      ASSERT_TRUE(server_.Send(c.bytes));
    }
    ASSERT_TRUE(c.reset ? server_.ResetConnection() : server_.CloseConnection());
    EXPECT_EQ(std::vector<std::string>{c.line}, NewLines(before, 1));
    client_->close(0);
  }
}

// The third number, 2, is the code for a request that was not written. No connect was ever asked
// for, so the login fails with its own line alone; after a failed connect it would try to connect
// again first.
TEST_F(ClientTest, RequestsWhileDisconnectedAreEachReportedWithTheirOwnType) {
  client_->request_token(0, "a", 1, "", "a", 1);
  client_->login("a", "b");
  client_->logout("a");
  client_->request_bussiness_token(0, "a", 1, "", "a", 1, 1, "");
  EXPECT_EQ((std::vector<std::string>{"error 6 2 0", "error 2 2 0", "error 4 2 0",
                                      "error 8 2 0"}),
            NewLines(0, 4));
}

// The login is issued without waiting for the server to accept, so it must be held until the
// connect completes and then sent.
TEST_F(ClientTest, ALoginRightAfterConnectWaitsForTheConnection) {
  server_.SetAutoResponder({{"alice", {"pw", 1}}});
  client_->connect(server_.host(), server_.port());
  client_->login("alice", "pw");
  EXPECT_EQ((std::vector<std::string>{"analytics login alice []",
                                      "login 0 alice 1 0 [1 alice 00]"}),
            NewLines(0, 2));
}

// Replacing an established connection reports nothing, while replacing an attempt still under way
// reports that attempt as failed. In both cases the login must go out on the new connection.
TEST_F(ClientTest, ARequestRightAfterConnectingAgainWaitsForTheNewConnection) {
  server_.SetAutoResponder({{"alice", {"pw", 1}}});
  test::HangingAccountEndpoint hanging;
  ASSERT_TRUE(hanging.ready());
  struct Case {
    const char* name;
    bool connected_first;
    std::vector<std::string> lines;
  } cases[] = {
      {"while connected",
       true,
       {"analytics login alice []", "login 0 alice 1 0 [1 alice 00]"}},
      {"while connecting",
       false,
       {"error 0 1 0", "analytics login alice []", "login 0 alice 1 0 [1 alice 00]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t lines = recorder_.Lines().size();
    const int connections = server_.connections();
    if (c.connected_first) {
      Connect();
      // The client has taken the connection once it answers on it.
      ExpectHeartbeatAnswered();
    } else {
      client_->connect(hanging.host(), hanging.port());
    }
    client_->connect(server_.host(), server_.port());
    client_->login("alice", "pw");
    EXPECT_EQ(c.lines, NewLines(lines, c.lines.size()));
    // The hanging endpoint is not this server, so only the case that connected here first adds two
    // connections.
    ASSERT_TRUE(server_.WaitForConnections(connections + (c.connected_first ? 2 : 1)));
    // Connections are numbered from 1, so the newest one's number equals the count, and the login
    // must have arrived on it.
    EXPECT_EQ(server_.connections(), server_.requests().back().connection);
    client_->close(0);
  }
}

// The first connect fails because host names are not looked up; that failure must not disturb the
// second connect, which may already be under way when it is reported.
TEST_F(ClientTest, AConnectAfterOneToAHostNameConnectsAndReads) {
  client_->connect("localhost", server_.port());
  client_->connect(server_.host(), server_.port());
  EXPECT_EQ(std::vector<std::string>{"error 0 1 0"}, NewLines(0, 1));
  ASSERT_TRUE(server_.WaitForConnections(1));
  ExpectHeartbeatAnswered();
  EXPECT_EQ(1u, recorder_.Lines().size());
}

// The connect's own failure is reported first, followed by the login that was waiting for it,
// under its type 2.
TEST_F(ClientTest, AConnectThatHangsTimesOutAndFailsTheRequestsWaitingForIt) {
  MakeClient(std::chrono::milliseconds(50));
  test::HangingAccountEndpoint hanging;
  ASSERT_TRUE(hanging.ready());
  client_->connect(hanging.host(), hanging.port());
  client_->login("alice", "pw");
  EXPECT_EQ((std::vector<std::string>{"error 0 1 0", "error 2 2 0"}), NewLines(0, 2));
}

TEST_F(ClientTest, AHostNameFailsTheConnectWithoutALookup) {
  client_->connect("localhost", server_.port());
  EXPECT_EQ(std::vector<std::string>{"error 0 1 0"}, NewLines(0, 1));
  // The server listens on this very port, so a lookup of "localhost" would most likely have led to
  // it; no connection shows that none was tried.
  EXPECT_EQ(0, server_.connections());
}

TEST_F(ClientTest, ASecondConnectReportsTheAbandonedAttemptOnceAndThenConnects) {
  test::HangingAccountEndpoint hanging;
  ASSERT_TRUE(hanging.ready());
  client_->connect(hanging.host(), hanging.port());
  client_->connect(server_.host(), server_.port());
  EXPECT_EQ(std::vector<std::string>{"error 0 1 0"}, NewLines(0, 1));
  ASSERT_TRUE(server_.WaitForConnections(1));
  ExpectHeartbeatAnswered();
  // Checked again after a heartbeat round trip, so that a second report of the abandoned attempt
  // would have had time to appear.
  EXPECT_EQ(1u, recorder_.Lines().size());
}

TEST_F(ClientTest, AfterCloseNothingFailsUntilTheNextConnect) {
  Connect();
  client_->close(0);
  // A second close must do nothing, and report nothing either.
  client_->close(0);
  ASSERT_TRUE(server_.WaitForClientClose());
  // The server's end of the old connection goes away after the client has closed its own. The
  // result is not checked, as the connection may be gone already.
  server_.CloseConnection();
  Connect();
  ASSERT_EQ(2, server_.connections());
  ExpectHeartbeatAnswered();
  EXPECT_TRUE(recorder_.Lines().empty());
  // The same ending that was silent after close() is a read failure on a live connection, which
  // shows that close() did not mute reports for good.
  ASSERT_TRUE(server_.CloseConnection());
  EXPECT_EQ(std::vector<std::string>{"error -1 6 0"}, NewLines(0, 1));
}

TEST_F(ClientTest, CloseAndReconnectRepeatedlyReportsNothingOfOldConnections) {
  server_.SetAutoResponder({{"alice", {"pw", 1}}});
  // Nothing waits between connect and close, so a close may meet the attempt at any stage.
  // Whatever stage that is, the old attempts must leave no line before those of the login.
  for (int round = 0; round < 20; ++round) {
    client_->connect(server_.host(), server_.port());
    client_->close(0);
  }
  client_->connect(server_.host(), server_.port());
  client_->login("alice", "pw");
  EXPECT_EQ((std::vector<std::string>{"analytics login alice []",
                                      "login 0 alice 1 0 [1 alice 00]"}),
            NewLines(0, 2));
}

TEST_F(ClientTest, DestroyEndsEverythingAndNothingIsCalledAfterwards) {
  Connect();
  ExpectHeartbeatAnswered();
  // A login waits for its reply (the server does not answer) as it goes.
  client_->login("a", "b");
  ASSERT_TRUE(server_.WaitForRequests(2));
  au::destroy_client(client_);
  // Keeps the fixture's destructor from destroying the same client twice.
  client_ = nullptr;
  ASSERT_TRUE(server_.WaitForClientClose());
  // The client has closed its end, so this send may well fail; what counts is that no callback
  // follows it.
  server_.Send(wire::Frame(3, wire::LoginRepBody("abc", 7, 0)));
  EXPECT_TRUE(recorder_.Lines().empty());
  // Destroying a client whose connect hangs returns too.
  test::HangingAccountEndpoint hanging;
  au::client* client = au::create_client(&recorder_);
  client->connect(hanging.host(), hanging.port());
  // This login is waiting for a connect that will not finish. Destroying the client drops it
  // without the "error 2 2 0" that a timeout would bring.
  client->login("a", "b");
  au::destroy_client(client);
  EXPECT_TRUE(recorder_.Lines().empty());
}

class StalledServerClientTest : public ClientTest {
 protected:
  // Static because it is called to build the argument for the base class, before any part of the
  // fixture exists.
  static test::AccountServerDouble::Options Stalled() {
    test::AccountServerDouble::Options options;
    options.read_requests = false;
    // A small receive buffer fills soon, so the client's writes begin to wait after far less data.
    options.receive_buffer = 4096;
    return options;
  }
  StalledServerClientTest() : ClientTest(Stalled()) {}
};

// 512 requests of a little over 16 KiB make more than 8 MiB that the server does not read. The
// token reply must still be reported, which it could not be if a waiting write held up the I/O
// thread.
TEST_F(StalledServerClientTest, AServerThatStopsReadingHoldsWritesBackWithoutFailures) {
  Connect();
  const std::string big(16 * 1024, 'x');
  for (int i = 0; i < 512; ++i)
    client_->request_token(0, "alice", 1, big, "alice", i);
  // Writes wait, nothing fails, and reading goes on.
  EXPECT_EQ(
      std::vector<std::string>{"token 0 abc 1 t 6"},
      SendAndWait(wire::Frame(7, wire::TokenRepBody("abc", 1, 6, std::string("t"))), 1));
}

TEST_F(StalledServerClientTest, HeartbeatAnswersPilingUpCloseTheConnectionAtTheBound) {
  Connect();
  // Heartbeats until the client gives up; every one is answered, and the
  // answers pile up once the socket's buffers are full.
  std::string heartbeats;
  // Each round sends 4096 * 6 = 24576 bytes, to keep the number of sends low.
  for (int i = 0; i < 4096; ++i)
    heartbeats += wire::Heartbeat();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Ends with the first line recorded, with a send that fails because the client has closed, or at
  // the deadline, so that a client without a bound cannot keep the test running for ever.
  while (recorder_.Lines().empty() && std::chrono::steady_clock::now() < deadline &&
         server_.Send(heartbeats)) {
  }
  ASSERT_TRUE(server_.WaitForClientClose());
  // The answer being written, every answer waiting and the one that found the
  // queue full are each reported as not written, and nothing else is.
  const size_t unsent = au::connection::kMaxPendingFrames + 2;
  ASSERT_TRUE(recorder_.WaitForLines(unsent));
  EXPECT_FALSE(Reading());
  // Type 1 is the heartbeat and code 2 a frame not written. The whole list is compared, so a read
  // failure reported on top, when the client closes the connection itself, would show up.
  EXPECT_EQ(std::vector<std::string>(unsent, "error 1 2 0"), recorder_.Lines());
}

// A login on a connection that failed or was closed connects again first:
// while the server is down it fails as the connect and as the request do;
// once the server is up at that port it logs in, on a new connection after
// each close.
TEST_F(ClientTest, ALoginConnectsAgainAfterAFailedConnectOrAClose) {
  // Nothing listens on this port at first; the second server double takes it over below, so that
  // the address the client was given comes alive without another connect call.
  const uint16_t port = test::ClosedLoopbackPort();
  ASSERT_NE(0, port);
  client_->connect("127.0.0.1", port);
  EXPECT_EQ(std::vector<std::string>{"error 0 1 0"}, NewLines(0, 1));
  // The login first repeats the failed connect, reported as type 0, and then fails itself as type
  // 2.
  const std::vector<std::string> kDown = {"error 0 1 0", "error 2 2 0"};
  client_->login("alice", "pw");
  EXPECT_EQ(kDown, NewLines(1, 2));
  client_->close(0);
  client_->login("alice", "pw");
  // The offsets add up through the test: one line from the connect, then two from each login, so
  // the later ones start at 1, 3, 5 and 7.
  EXPECT_EQ(kDown, NewLines(3, 2));

  test::AccountServerDouble::Options options;
  options.port = port;
  test::AccountServerDouble late(options);
  ASSERT_EQ(port, late.port());
  late.SetAutoResponder({{"alice", {"pw", 1}}});
  const std::vector<std::string> kLoggedIn = {"analytics login alice []",
                                              "login 0 alice 1 0 [1 alice 00]"};
  client_->login("alice", "pw");
  EXPECT_EQ(kLoggedIn, NewLines(5, 2));
  client_->close(0);
  // Waiting for the close to arrive keeps the two logins on clearly separate connections, which
  // the numbers 1 and 2 below confirm.
  ASSERT_TRUE(late.WaitForClientClose());
  // No connect call comes before this: the client goes back to the address it was last given, even
  // after a close.
  client_->login("alice", "pw");
  EXPECT_EQ(kLoggedIn, NewLines(7, 2));
  ASSERT_EQ(2, late.connections());
  const std::vector<test::AccountRequest> requests = late.requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ(1, requests[0].connection);
  EXPECT_EQ(2, requests[1].connection);
  client_->close(0);
}

// A server that takes a request and then stalls - says nothing, sends part
// of the reply and stops, or trickles it a byte at a time - is given up on
// once the reply deadline has passed since the request, however many bytes
// trickle in: the connection is closed and the failure reported once, as a
// read that did not end. A new connection then logs in as usual.
TEST_F(ClientTest, ARequestWhoseReplyStallsOrTricklesFailsAtTheReplyDeadline) {
  const std::chrono::milliseconds kReplyTimeout(500);
  MakeClient(au::kDefaultConnectTimeout, kReplyTimeout);
  // Long enough that the trickle cannot end before the deadline.
  const std::string reply =
      wire::Frame(3, wire::LoginRepBody(std::string(200, 'a'), 7, 0));
  // The rest of the reply a byte at a time, or heartbeats without end.
  std::vector<std::string> trickle;
  // Starts at 7 because the trickle case sends the 6-byte header and one body byte at once, which
  // puts the client in the body read. The reply is 213 bytes, so 206 pieces at 20 ms each take
  // over 4 s against a deadline of 500 ms.
  for (size_t i = 7; i < reply.size(); ++i)
    trickle.push_back(reply.substr(i, 1));
  // At 20 ms apiece these would last 20 s. They are complete frames that the client answers, yet
  // they must not push back the deadline of the login; the client is between frames when it
  // passes, hence code 6.
  const std::vector<std::string> heartbeats(1000, wire::Heartbeat());
  struct Case {
    const char* name;
    std::string at_once;            // sent when the request has arrived
    std::vector<std::string> drip;  // then sent piece by piece
    const char* line;
  } cases[] = {
      {"silent", "", {}, "error -1 6 0"},
      {"half a header", reply.substr(0, 3), {}, "error -1 6 0"},
      {"half a body", reply.substr(0, reply.size() / 2), {}, "error -1 7 0"},
      {"trickle", reply.substr(0, 7), trickle, "error -1 7 0"},
      {"heartbeats only", "", heartbeats, "error -1 6 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connect();
    const size_t lines = recorder_.Lines().size();
    const size_t requests = server_.requests().size();
    client_->login("alice", "pw");
    ASSERT_TRUE(server_.WaitForRequests(requests + 1));
    if (!c.at_once.empty()) {
      ASSERT_TRUE(server_.Send(c.at_once));
    }
    // Stops dripping as soon as the failure is reported, or when a send fails because the client
    // has closed the connection.
    for (size_t i = 0; i < c.drip.size() && recorder_.Lines().size() == lines &&
                       server_.Send(c.drip[i]);
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A deadline that passes is reported like a broken read: code 6 if no whole header had come,
    // code 7 if the body was still incomplete.
    EXPECT_EQ(std::vector<std::string>{c.line}, NewLines(lines, 1));
    EXPECT_TRUE(server_.WaitForClientClose());
    // Unlike after a refused frame, the connection itself is closed here, and no read may be left
    // over on it.
    EXPECT_FALSE(Reading());
    client_->close(0);
  }
  // After the failure the client connects again and is answered.
  server_.SetAutoResponder({{"alice", {"pw", 9}}});
  Connect();
  const size_t lines = recorder_.Lines().size();
  client_->login("alice", "pw");
  EXPECT_EQ((std::vector<std::string>{"analytics login alice []",
                                      "login 0 alice 9 0 [9 alice 00]"}),
            NewLines(lines, 2));
}

// The deadline runs only while a reply is waited for: an answered request,
// heartbeats and a quiet connection are no stall.
TEST_F(ClientTest, AnAnsweredRequestAndAQuietConnectionAreNoStall) {
  // Long enough for a loopback answer on a busy machine under a sanitizer:
  // the replies must come within it.
  const std::chrono::milliseconds kReplyTimeout(1500);
  MakeClient(au::kDefaultConnectTimeout, kReplyTimeout);
  server_.SetAutoResponder({{"alice", {"pw", 9}}});
  Connect();
  client_->login("alice", "pw");
  // Two requests are outstanding at once. Both are answered, so neither may leave a deadline
  // running into the quiet spell below.
  client_->request_token(0, "alice", 9, "", "alice", 301);
  EXPECT_EQ((std::vector<std::string>{"analytics login alice []",
                                      "login 0 alice 9 0 [9 alice 00]",
                                      "token 0 alice 301 token-alice-301 6"}),
            NewLines(0, 3));
  ExpectHeartbeatAnswered();
  // Quiet for longer than the deadline: nothing fails, the client reads on.
  std::this_thread::sleep_for(kReplyTimeout * 3);
  // The quiet spell lasts 4.5 s, three times the deadline. An answer now proves that the
  // connection outlived it, and the count of three lines that nothing was reported meanwhile.
  ExpectHeartbeatAnswered();
  EXPECT_EQ(3u, recorder_.Lines().size());
  EXPECT_TRUE(Reading());
}

}  // namespace
