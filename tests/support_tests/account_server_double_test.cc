#include "tests/support/account_server_double.h"

#include <errno.h>

#include <string>

#include "gtest/gtest.h"
#include "tests/support/account_wire.h"
#include "tests/support/loopback_client.h"

namespace {

namespace wire = test::account_wire;

// Reads whole account frames from a loopback client.
class RawClient : public test::LoopbackClient {
 public:
  explicit RawClient(uint16_t port) : LoopbackClient(port) {}

  // One frame; "" on end of stream or error (|error| gets errno, or 0).
  std::string ReadFrame(int* error = nullptr) {
    std::string header = ReadExactly(wire::kHeaderSize, error);
    if (header.size() != wire::kHeaderSize)
      return std::string();
    const uint8_t* h = reinterpret_cast<const uint8_t*>(header.data());
    const uint32_t length =
        h[0] | h[1] << 8 | h[2] << 16 | static_cast<uint32_t>(h[3]) << 24;
    return header + ReadExactly(length, error);
  }
};

TEST(AccountWireTest, WritesTheProtocolBufferWireForm) {
  EXPECT_EQ("0a 03 61 62 63 10 07 18 00", wire::ToHex(wire::LoginRepBody("abc", 7, 0)));
  EXPECT_EQ("30 fb ff ff ff ff ff ff ff ff 01",
            wire::ToHex(test::WireWriter().Int32(6, -5).bytes()));
  EXPECT_EQ("00 00 00 00 01 01", wire::ToHex(wire::Heartbeat()));
  EXPECT_EQ("02 00 00 00 02 07 08 01", wire::ToHex(wire::RawFrame(2, 2, 7, "\x08\x01")));
  std::vector<test::WireField> fields;
  ASSERT_TRUE(test::ParseWireFields(wire::LoginRepBody("abc", -1, 3), &fields));
  ASSERT_EQ(3u, fields.size());
  EXPECT_EQ("abc", fields[0].bytes);
  EXPECT_EQ(~0ull, fields[1].varint);
  EXPECT_FALSE(
      test::ParseWireFields("\x0a\x05"
                            "ab",
                            &fields));
  EXPECT_FALSE(test::ParseWireFields("\x0d", &fields));
}

TEST(AccountServerDoubleTest, AutoResponderAnswersFromItsCredentialTable) {
  test::AccountServerDouble server;
  server.SetAutoResponder({{"alice", {"secret", 7}}});
  RawClient client(server.port());
  ASSERT_TRUE(client.connected());
  struct Case {
    std::string request;
    std::string reply;
  } cases[] = {
      {wire::Frame(6, wire::TokenReqBody(0, "alice", 7, "", "alice", 12)),
       wire::Frame(7, wire::TokenRepBody("alice", 12, 5, std::nullopt))},
      {wire::Frame(2, wire::LoginReqBody("alice", "wrong")),
       wire::Frame(3, wire::LoginRepBody("alice", 0, 2))},
      {wire::Frame(2, wire::LoginReqBody("bob", "secret")),
       wire::Frame(3, wire::LoginRepBody("bob", 0, 2))},
      {wire::Frame(2, wire::LoginReqBody("alice", "secret")),
       wire::Frame(3, wire::LoginRepBody("alice", 7, 0))},
      {wire::Frame(6, wire::TokenReqBody(0, "alice", 7, "", "alice", 12)),
       wire::Frame(7, wire::TokenRepBody("alice", 12, 6, std::string("token-alice-12")))},
      {wire::Frame(8,
                   wire::BussinessTokenReqBody(0, "alice", 7, "", "alice", 12, 3, "r")),
       wire::Frame(9, wire::BussinessTokenRepBody("alice", 12, 6, 3, "r",
                                                  std::string("bussiness-alice-12-3")))},
      {wire::Frame(4, wire::LogoutReqBody("alice")),
       wire::Frame(5, wire::LogoutRepBody("alice", 3))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(wire::ToHex(c.request));
    ASSERT_TRUE(client.Send(c.request));
    EXPECT_EQ(wire::ToHex(c.reply), wire::ToHex(client.ReadFrame()));
  }
  const std::vector<test::AccountRequest> requests = server.requests();
  ASSERT_EQ(7u, requests.size());
  EXPECT_EQ(cases[3].request, requests[3].frame);
  EXPECT_TRUE(requests[3].decoded);
  EXPECT_EQ("secret", requests[3].Text("password"));
  EXPECT_EQ(12, requests[0].Number("gameid"));
  EXPECT_EQ(3, requests[5].Number("nBussinessID"));
  EXPECT_EQ(1, requests[5].connection);
}

TEST(AccountServerDoubleTest, RecordsFramesThatAreNotWellFormedRequests) {
  test::AccountServerDouble server;
  RawClient client(server.port());
  ASSERT_TRUE(client.Send(wire::Frame(2, wire::LogoutReqBody("alice"))));  // no password
  ASSERT_TRUE(client.Send(wire::Heartbeat()));
  ASSERT_TRUE(server.WaitForRequests(2));
  const std::vector<test::AccountRequest> requests = server.requests();
  EXPECT_FALSE(requests[0].decoded);
  EXPECT_EQ(1, requests[1].type);
  EXPECT_EQ(wire::Heartbeat(), requests[1].frame);
}

TEST(AccountServerDoubleTest, EndsConnectionsWithFinOrReset) {
  test::AccountServerDouble server;
  {
    RawClient client(server.port());
    ASSERT_TRUE(server.WaitForConnections(1));
    ASSERT_TRUE(server.SendHeartbeat());
    ASSERT_TRUE(server.CloseConnection());
    EXPECT_EQ(wire::Heartbeat(), client.ReadFrame());
    int error = -1;
    EXPECT_EQ("", client.ReadFrame(&error));
    EXPECT_EQ(0, error);
  }
  ASSERT_TRUE(server.WaitForClientClose());
  RawClient client(server.port());
  ASSERT_TRUE(server.WaitForConnections(2));
  ASSERT_TRUE(server.ResetConnection());
  int error = 0;
  EXPECT_EQ("", client.ReadFrame(&error));
  EXPECT_EQ(ECONNRESET, error);
}

}  // namespace
