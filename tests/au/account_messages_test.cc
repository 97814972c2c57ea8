// The nine account messages and their frames, byte for byte: the generated
// classes against hex written out by hand and against the test double's own
// encoder, both ways, and the framing's checks of received frames.
#include "au/account_messages.h"

#include <functional>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "tests/support/account_wire.h"

namespace {

namespace wire = test::account_wire;
using wire::FromHex;
using wire::ToHex;

// Turns a frame into a string, so that it can be compared with the double's frames, cut with
// substr and printed by ToHex.
std::string Bytes(const std::vector<char>& frame) {
  return std::string(frame.begin(), frame.end());
}

// Copies the bytes in as they stand, without Packet::Encode, so that a test can hand the factory
// frames the encoder would never produce.
account::Packet MakePacket(const std::string& bytes) {
  account::Packet packet;
  packet.bytes().assign(bytes.begin(), bytes.end());
  return packet;
}

au::LoginReqMessage LoginReq(const std::string& username, const std::string& password) {
  au::LoginReqMessage m;
  m.set_username(username);
  m.set_password(password);
  return m;
}

// The values are picked for their encodings: 300 needs a two-byte varint (ac 02, as 300 = 2 * 128
// + 44 and 44 with the continuation bit is ac), and a negative |gameid| takes ten bytes.
au::TokenReqMessage TokenReq(int32_t gameid) {
  au::TokenReqMessage m;
  m.set_isagent(1);
  m.set_username("u");
  m.set_userid(300);
  m.set_agentname("ag");
  m.set_agentaccount("u");
  m.set_gameid(gameid);
  return m;
}

// One message: the generated encoding, the hand-written hex of its body, and
// the same body from the double's encoder.
struct BodyCase {
  const char* name;
  std::function<std::string()> generated;
  // Lower-case pairs separated by single spaces, just as ToHex prints them, since the two are
  // compared as text.
  const char* hex;
  std::string double_body;
};

// Both encoders are held against the same literal, so a mistake shared by the generated classes
// and the double cannot pass as agreement.
TEST(AccountMessagesTest, EveryMessageEncodesToTheHandWrittenBytes) {
  const BodyCase cases[] = {
      {"heartbeat", [] { return au::HeartbeatMessage().SerializeAsString(); }, "", ""},
      {"login request", [] { return LoginReq("ab", "cd").SerializeAsString(); },
       "0a 02 61 62 12 02 63 64", wire::LoginReqBody("ab", "cd")},
      {"login reply",
       [] {
         // A key byte is field number * 8 + wire type: 0a is field 1 as a string, 10 field 2 and
         // 18 field 3 as varints. The status is 0 but was set, so it is still written, as 18 00.
         au::LoginRepMessage m;
         m.set_username("abc");
         m.set_userid(7);
         m.set_status(0);
         return m.SerializeAsString();
       },
       "0a 03 61 62 63 10 07 18 00", wire::LoginRepBody("abc", 7, 0)},
      {"logout request",
       [] {
         au::LogoutReqMessage m;
         // Setting the empty string still makes the field present; it goes out as 0a 00, a key and
         // a zero length.
         m.set_username("");
         return m.SerializeAsString();
       },
       "0a 00", wire::LogoutReqBody("")},
      {"logout reply",
       [] {
         au::LogoutRepMessage m;
         m.set_username("x");
         m.set_status(3);
         return m.SerializeAsString();
       },
       "0a 01 78 10 03", wire::LogoutRepBody("x", 3)},
      {"token request", [] { return TokenReq(-5).SerializeAsString(); },
       "08 01 12 01 75 18 ac 02 22 02 61 67 2a 01 75 30 fb ff ff ff ff ff ff ff ff 01",
       wire::TokenReqBody(1, "u", 300, "ag", "u", -5)},
      {"token reply without token",
       [] {
         au::TokenRepMessage m;
         m.set_username("u");
         m.set_gameid(12);
         // A negative int32 is sign-extended to 64 bits before it is written, so -1 takes ten
         // bytes, nine ff and a 01. The token is left unset, and its key 22 is missing from the
         // hex.
         m.set_status(-1);
         return m.SerializeAsString();
       },
       "0a 01 75 10 0c 18 ff ff ff ff ff ff ff ff ff 01",
       wire::TokenRepBody("u", 12, -1, std::nullopt)},
      {"token reply",
       [] {
         au::TokenRepMessage m;
         m.set_username("u");
         m.set_gameid(12);
         m.set_status(6);
         m.set_token("t0");
         return m.SerializeAsString();
       },
       "0a 01 75 10 0c 18 06 22 02 74 30",
       wire::TokenRepBody("u", 12, 6, std::string("t0"))},
      {"bussiness token request",
       [] {
         au::BussinessTokenReqMessage m;
         m.set_isagent(0);
         m.set_username("u");
         m.set_userid(1);
         m.set_agentname("");
         m.set_agentaccount("u");
         m.set_gameid(2);
         m.set_nbussinessid(9);
         m.set_strreserved("r");
         return m.SerializeAsString();
       },
       "08 00 12 01 75 18 01 22 00 2a 01 75 30 02 38 09 42 01 72",
       wire::BussinessTokenReqBody(0, "u", 1, "", "u", 2, 9, "r")},
      {"bussiness token reply",
       [] {
         au::BussinessTokenRepMessage m;
         m.set_username("u");
         m.set_gameid(2);
         m.set_status(6);
         m.set_nbussinessid(9);
         m.set_strreserved("r");
         // Fields are written by number and not in the order they are set; the token is field 6
         // here (key 32), whereas in the plain token reply it is field 4 (key 22).
         m.set_token("t");
         return m.SerializeAsString();
       },
       "0a 01 75 10 02 18 06 20 09 2a 01 72 32 01 74",
       wire::BussinessTokenRepBody("u", 2, 6, 9, "r", std::string("t"))},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.hex, ToHex(c.generated()));
    EXPECT_EQ(c.hex, ToHex(c.double_body));
  }
}

// A frame is the body length in four bytes, lowest first, then the marker 01, the type and the
// body. The length leaves out the six header bytes, so a heartbeat, which has no body, carries 0.
TEST(AccountMessagesTest, RequestFramesCarryTheBodyLengthAndTheirType) {
  EXPECT_EQ("00 00 00 00 01 01",
            ToHex(Bytes(au::EncodeAccountFrame(au::HeartbeatMessage()))));
  // A 17-byte login request body: 23 bytes, beginning 11 00 00 00 01 02.
  const std::vector<char> login = au::EncodeAccountFrame(LoginReq("user1", "password"));
  // The two strings take 5 + 8 bytes and a key and length byte each, 17 or 0x11 in all; the header
  // adds 6. The size is asserted before substr is taken of the frame.
  ASSERT_EQ(23u, login.size());
  EXPECT_EQ("11 00 00 00 01 02", ToHex(Bytes(login).substr(0, 6)));
  EXPECT_EQ(wire::Frame(2, wire::LoginReqBody("user1", "password")), Bytes(login));

  au::LogoutReqMessage logout;
  logout.set_username("x");
  EXPECT_EQ(wire::Frame(4, wire::LogoutReqBody("x")),
            Bytes(au::EncodeAccountFrame(logout)));
  EXPECT_EQ(wire::Frame(6, wire::TokenReqBody(1, "u", 300, "ag", "u", -5)),
            Bytes(au::EncodeAccountFrame(TokenReq(-5))));
  // A message without its required fields gives an empty frame.
  EXPECT_TRUE(au::EncodeAccountFrame(au::LoginReqMessage()).empty());
}

// Holds a factory with the account creators registered. |factory_| must stay declared before
// |creators_|: the creators are registered in it on construction and withdrawn from it on
// destruction, so it has to be built first and destroyed last.
class AccountFactoryTest : public testing::Test {
 protected:
  AccountFactoryTest() : creators_(au::RegisterAccountMessages(&factory_)) {}

  // The PDU the factory makes of |frame| under its type byte, or null.
  std::unique_ptr<P2SPMsg> Create(const std::string& frame) {
    account::Packet packet = MakePacket(frame);
    // The type is the last header byte, at offset 5. It goes through uint8_t because a plain char
    // may be signed and would turn a byte such as ff into a huge number. A frame of five bytes or
    // fewer is asked for as type 0, which has no creator.
    const unsigned int type = frame.size() > 5 ? static_cast<uint8_t>(frame[5]) : 0;
    return std::unique_ptr<P2SPMsg>(factory_.Create(type, &packet));
  }

  P2SPFactory factory_;
  std::unique_ptr<au::AccountMessageCreators> creators_;
};

TEST_F(AccountFactoryTest, RepliesFromTheDoubleParseIntoTheirMessages) {
  std::unique_ptr<P2SPMsg> login =
      Create(wire::Frame(3, wire::LoginRepBody("abc", 7, 10)));
  // The assertion comes before the cast, as the calls below need a PDU; the static_cast itself
  // checks nothing, so the type in the frame must match the class named in it.
  ASSERT_TRUE(login);
  EXPECT_EQ(3u, login->type());
  const au::LoginRepMessage* l = static_cast<au::LoginRepPDU*>(login.get())->message();
  EXPECT_EQ("abc", l->username());
  EXPECT_EQ(7, l->userid());
  EXPECT_EQ(10u, l->status());

  std::unique_ptr<P2SPMsg> token =
      Create(wire::Frame(7, wire::TokenRepBody("u", -3, -1, std::nullopt)));
  ASSERT_TRUE(token);
  const au::TokenRepMessage* t = static_cast<au::TokenRepPDU*>(token.get())->message();
  EXPECT_EQ(-3, t->gameid());
  EXPECT_EQ(-1, t->status());
  // The absent token can be told from an empty one by has_token() alone, because the getter
  // returns the empty default for both.
  EXPECT_FALSE(t->has_token());
  EXPECT_EQ("", t->token());

  // An extra field the schema does not define is read as absent.
  std::unique_ptr<P2SPMsg> logout = Create(
      wire::Frame(5, wire::LogoutRepBody("u", 3) +
                         test::WireWriter().Varint(15, 1).String(16, "z").bytes()));
  ASSERT_TRUE(logout);
  EXPECT_EQ(3u, static_cast<au::LogoutRepPDU*>(logout.get())->message()->status());

  std::unique_ptr<P2SPMsg> bussiness = Create(
      wire::Frame(9, wire::BussinessTokenRepBody("u", 2, 6, 9, "r", std::string("tk"))));
  ASSERT_TRUE(bussiness);
  EXPECT_EQ("tk",
            static_cast<au::BussinessTokenRepPDU*>(bussiness.get())->message()->token());

  std::unique_ptr<P2SPMsg> heartbeat = Create(wire::Heartbeat());
  ASSERT_TRUE(heartbeat);
  EXPECT_EQ(1u, heartbeat->type());
}

// The client takes no request frames, but the factory does: requests and replies alike are
// registered with it.
TEST_F(AccountFactoryTest, RequestsSentByTheClientParseBackThroughTheFactory) {
  std::unique_ptr<P2SPMsg> login =
      Create(Bytes(au::EncodeAccountFrame(LoginReq("u", "p"))));
  ASSERT_TRUE(login);
  EXPECT_EQ("p", static_cast<au::LoginReqPDU*>(login.get())->message()->password());
  std::unique_ptr<P2SPMsg> token = Create(Bytes(au::EncodeAccountFrame(TokenReq(4))));
  ASSERT_TRUE(token);
  EXPECT_EQ(4, static_cast<au::TokenReqPDU*>(token.get())->message()->gameid());
}

TEST_F(AccountFactoryTest, FramesThatFailTheirChecksGiveNoPdu) {
  // This body is 9 bytes long. The case that counts the header therefore announces 15 bytes with 9
  // behind it, and the invalid encoding 0a 05 61 announces a string of five bytes and holds one.
  // With 0xFFFFFFFF, adding the header size in 32 bits would wrap round to 5.
  const std::string login_rep = wire::LoginRepBody("abc", 7, 0);
  struct Case {
    const char* name;
    std::string frame;
  } cases[] = {
      {"shorter than a header", FromHex("00 00 00 00 01")},
      {"heartbeat with length 1 and no body", FromHex("01 00 00 00 01 01")},
      {"length counting the header",
       wire::RawFrame(static_cast<uint32_t>(login_rep.size() + 6), 1, 3, login_rep)},
      {"marker 0x02",
       wire::RawFrame(static_cast<uint32_t>(login_rep.size()), 2, 3, login_rep)},
      {"reply without its status",
       wire::Frame(3, test::WireWriter().String(1, "abc").Int32(2, 7).bytes())},
      {"token reply without its game",
       wire::Frame(7, test::WireWriter().String(1, "u").bytes())},
      {"body not a valid encoding", wire::Frame(5, FromHex("0a 05 61"))},
      {"length 0xFFFFFFFF", wire::RawFrame(0xffffffffu, 1, 3, login_rep)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Create(c.frame));
  }
}

TEST_F(AccountFactoryTest, UnknownTypesAndWithdrawnCreatorsAreNotFound) {
  // The packet is a sound heartbeat each time, so |type| alone decides the outcome. The capture
  // must end before the next one starts, which reading it here ensures.
  auto expect_not_found = [this](unsigned int type) {
    SCOPED_TRACE(type);
    account::Packet packet = MakePacket(wire::Heartbeat());
    testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, factory_.Create(type, &packet));
    EXPECT_EQ("can't find object: " + std::to_string(type) + "\n",
              testing::internal::GetCapturedStderr());
  };
  // 0 and 10 lie just outside the registered types 1 to 9, and 255 is the largest value a type
  // byte can hold.
  for (unsigned int type : {0u, 10u, 255u})
    expect_not_found(type);
  // Destroying the creators object takes all nine registrations back, while the factory itself
  // lives on and can still be asked.
  creators_.reset();
  for (unsigned int type = 1; type <= 9; ++type)
    expect_not_found(type);
}

TEST_F(AccountFactoryTest, ASecondCreatorForATypeWinsAndItsWithdrawalRestoresTheFirst) {
  Functor<P2SPMsg*>* first = factory_.Find(3);
  ASSERT_NE(nullptr, first);
  {
    // The creator registers itself for type 3 on construction and withdraws at the end of this
    // block, which is what uncovers the first one again.
    account::P2SPPDU<au::LoginRepMessage>::Creator second(&factory_);
    EXPECT_EQ(&second, factory_.Find(3));
  }
  EXPECT_EQ(first, factory_.Find(3));
}

}  // namespace
