/*
 * Drives P2SPFactory through both frame protocols: a creator registers itself under a type id,
 * Create looks that id up, and the creator found there turns the packet into a PDU or gives null.
 * Peer creators take a connection and a packet, account creators a packet alone, and the two must
 * not be mixed. A creator touches the factory again when it is destroyed, so the tests declare the
 * factory first and the creators after it. A PDU that Create returns belongs to the caller, who
 * normally ends it with release(), which also runs the handler.
 */
#include "p2p/protocol/factory.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "p2p/protocol/account_pdu.h"
#include "p2p/protocol/p2sp_msg.h"
#include "p2p/protocol/peer_messages.h"

// The account protocol's own messages belong to the account client. Here two
// peer messages stand in for them: one without fields (a heartbeat) and one
// with required fields (a reply).
class TestHeartbeatPDU;
// Declared ahead of their definitions because the traits below name them as PDU, while the classes
// themselves derive from a template that is instantiated with the same messages.
class TestReplyPDU;
class TestRequestPDU;

namespace account {

// The specialisations must stand before the first use that would instantiate them. Ids are
// separate for each protocol: this message is 1 here but 7 in a peer frame.
template <>
struct MessageTraits<LoginTunnelResponseMessage> {
  static constexpr unsigned int kTypeId = 1;
  typedef TestHeartbeatPDU PDU;
};

template <>
struct MessageTraits<PingMessage> {
  static constexpr unsigned int kTypeId = 2;
  typedef TestRequestPDU PDU;
};

// This message has required fields, task_id and index, so frames of type 3 can also fail for an
// incomplete body. In the peer protocol its id is 14.
template <>
struct MessageTraits<DataRequetstMessage> {
  static constexpr unsigned int kTypeId = 3;
  typedef TestReplyPDU PDU;
};

}  // namespace account

// Has no required field, so a frame without a body parses. The count is static because it has to
// be read after release() has ended the PDU.
class TestHeartbeatPDU : public account::P2SPPDU<LoginTunnelResponseMessage> {
 public:
  explicit TestHeartbeatPDU(const account::Packet* packet) : P2SPPDU(packet) {}
  void handler() override { ++handled; }
  static int handled;
};
// Shared by all tests in the process, so a test that checks it sets it to 0 first.
int TestHeartbeatPDU::handled = 0;

class TestRequestPDU : public account::P2SPPDU<PingMessage> {
 public:
  explicit TestRequestPDU(const account::Packet* packet) : P2SPPDU(packet) {}
  void handler() override {}
};

class TestReplyPDU : public account::P2SPPDU<DataRequetstMessage> {
 public:
  explicit TestReplyPDU(const account::Packet* packet) : P2SPPDU(packet) {}
  void handler() override {}
};

namespace {

// Turns spaced hex into bytes by dropping the spaces and reading two digits at a time, so "0a 00"
// gives 10 and 0. The i + 1 bound makes empty input give no bytes and leaves out an odd last
// digit.
std::vector<uint8> Bytes(const std::string& hex) {
  std::vector<uint8> bytes;
  std::string digits;
  for (char c : hex) {
    if (c != ' ')
      digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    bytes.push_back(static_cast<uint8>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Puts the bytes in as they are, without any check, so that a test can build broken frames as
// easily as good ones.
template <class PacketType>
PacketType MakePacket(const std::string& hex) {
  PacketType packet;
  packet.bytes() = Bytes(hex);
  return packet;
}

// A ping PDU whose handler counts its calls.
class CountingPingPDU : public CMessageHandler<PingMessage> {
 public:
  CountingPingPDU(boost::shared_ptr<ql::nat::connection> connection, const Packet* packet)
      : CMessageHandler<PingMessage>(connection, packet) {}
  void handler() override { ++handled; }
  static int handled;
};
int CountingPingPDU::handled = 0;

// A second creator for the ping's id.
class CountingPingCreator
    : public P2SPFactory::Creator2<boost::shared_ptr<ql::nat::connection>,
                                   const Packet*> {
 public:
  // The base registers this object under id 1 and keeps the creator it displaced, which previous()
  // returns.
  explicit CountingPingCreator(P2SPFactory* factory) : Creator2(factory, 1) {}
  P2SPMsg* operator()(boost::shared_ptr<ql::nat::connection> connection,
                      const Packet* packet) override {
    // The PDU parses the packet while it is constructed, so ok() already gives the verdict here.
    P2SPMsg* pdu = new CountingPingPDU(connection, packet);
    if (pdu->ok())
      return pdu;
    // Plain delete instead of release(), because release() would run the handler for a frame that
    // was refused.
    delete pdu;
    return nullptr;
  }
};

// A PDU that carries no message.
class BarePDU : public P2SPMsg {
 public:
  // Id 99 and a null packet: there is nothing to parse. As release() deletes the object, it has to
  // come from new.
  BarePDU() : P2SPMsg(99, nullptr) {}
  void release() override { delete this; }
};

// A shared pointer to a connection whose use count is that of |owner|; the
// framework only copies and drops it.
boost::shared_ptr<ql::nat::connection> ConnectionOf(const boost::shared_ptr<int>& owner) {
  // The aliasing constructor shares the count of the owner but stores a null pointer. References
  // can thus be counted without a real connection, as long as nobody dereferences the result.
  return boost::shared_ptr<ql::nat::connection>(
      owner, static_cast<ql::nat::connection*>(nullptr));
}

// Length 0x0a is 10: the 6 header bytes plus 4 of body. Then come version 1 and type 1; the body
// sets field 2 (client_id) to 5 and field 4 (reply) to 0.
const char kPingFrame[] = "0a 00 00 00 01 01  10 05 20 00";

// Walks one slot through empty, first, second and empty again. Each Register hands back the entry
// that was there before, and registering null clears the slot, so the last call finds nothing to
// displace.
TEST(P2SPFactoryTest, RegisterReturnsWhatItDisplaces) {
  P2SPFactory factory;
  Functor<P2SPMsg*> first;
  Functor<P2SPMsg*> second;
  EXPECT_EQ(nullptr, factory.Find(3));
  EXPECT_EQ(nullptr, factory.Register(3, &first));
  EXPECT_EQ(&first, factory.Find(3));
  EXPECT_EQ(&first, factory.Register(3, &second));
  EXPECT_EQ(&second, factory.Find(3));
  EXPECT_EQ(&second, factory.Register(3, nullptr));
  EXPECT_EQ(nullptr, factory.Find(3));
  EXPECT_EQ(nullptr, factory.Register(3, &first));
}

// An id that was never registered and one registered as null must look the same to the caller:
// false and the same line on stderr.
TEST(P2SPFactoryTest, LookupReportsMissingAndNullEntries) {
  P2SPFactory factory;
  P2SPFactory::PeerCreator* creator = nullptr;
  // Reading the captured text also ends the capture, so each call under test needs a capture of
  // its own.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(factory.Lookup(7, 2, &creator));
  EXPECT_EQ("can't find object: 7\n", testing::internal::GetCapturedStderr());
  EXPECT_EQ(nullptr, creator);

  factory.Register(7, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(factory.Lookup(7, 2, &creator));
  EXPECT_EQ("can't find object: 7\n", testing::internal::GetCapturedStderr());
}

// Both frames here are well formed; what makes Create refuse is that the creator found under id 1
// takes another number of arguments than the call gives.
TEST(P2SPFactoryTest, LookupReportsACreatorOfAnotherArity) {
  P2SPFactory factory;
  std::unique_ptr<PeerMessageCreators> creators = RegisterPeerMessages(&factory);
  account::Packet packet = MakePacket<account::Packet>("00 00 00 00 01 01");
  testing::internal::CaptureStderr();
  EXPECT_EQ(nullptr, factory.Create(1, &packet));
  EXPECT_EQ("can't create 1 with 1 parameter(s)\n",
            testing::internal::GetCapturedStderr());

  // The same mismatch the other way round: an account creator takes the packet alone, but the call
  // also passes a connection.
  P2SPFactory account_factory;
  account::P2SPPDU<LoginTunnelResponseMessage>::Creator heartbeat(&account_factory);
  Packet peer_packet = MakePacket<Packet>("06 00 00 00 01 01");
  testing::internal::CaptureStderr();
  EXPECT_EQ(nullptr, account_factory.Create(1, nullptr, &peer_packet));
  EXPECT_EQ("can't create 1 with 2 parameter(s)\n",
            testing::internal::GetCapturedStderr());
}

// Registration must not go through state shared between factories. The peer ids run from 1 to
// kPeerMessageCount, so 0 and 18 are the neighbours just outside the range.
TEST(P2SPFactoryTest, RegistrationFillsOnlyTheGivenFactory) {
  P2SPFactory engine;
  P2SPFactory other;
  std::unique_ptr<PeerMessageCreators> creators = RegisterPeerMessages(&engine);
  for (unsigned int type = 1; type <= kPeerMessageCount; ++type) {
    EXPECT_NE(nullptr, engine.Find(type)) << type;
    EXPECT_EQ(nullptr, other.Find(type)) << type;
  }
  EXPECT_EQ(nullptr, engine.Find(0));
  EXPECT_EQ(nullptr, engine.Find(18));
}

TEST(P2SPFactoryTest, DestroyingTheCreatorsLeavesNullEntries) {
  P2SPFactory factory;
  std::unique_ptr<PeerMessageCreators> creators = RegisterPeerMessages(&factory);
  // Each creator puts back what it displaced, and that was null for every id. The factory is then
  // left without pointers to creators that are gone.
  creators.reset();
  for (unsigned int type = 1; type <= kPeerMessageCount; ++type)
    EXPECT_EQ(nullptr, factory.Find(type)) << type;
  Packet packet = MakePacket<Packet>(kPingFrame);
  testing::internal::CaptureStderr();
  EXPECT_EQ(nullptr, factory.Create(1, nullptr, &packet));
  EXPECT_EQ("can't find object: 1\n", testing::internal::GetCapturedStderr());
}

// Creators for one id nest like a stack: the newer one serves the id while it lives, and its
// destructor at the end of the inner block restores the older one.
TEST(P2SPFactoryTest, ASecondCreatorWinsAndPutsTheFirstBack) {
  P2SPFactory factory;
  std::unique_ptr<PeerMessageCreators> creators = RegisterPeerMessages(&factory);
  Functor<P2SPMsg*>* original = factory.Find(1);
  Packet packet = MakePacket<Packet>(kPingFrame);
  {
    CountingPingCreator counting(&factory);
    EXPECT_EQ(original, counting.previous());
    EXPECT_EQ(1u, counting.type());
    CountingPingPDU::handled = 0;
    P2SPMsg* pdu = factory.Create(1, nullptr, &packet);
    ASSERT_NE(nullptr, pdu);
    EXPECT_NE(nullptr, dynamic_cast<CountingPingPDU*>(pdu));
    // The handler runs inside release(), which is why the count is checked after this and not
    // after Create.
    pdu->release();
    EXPECT_EQ(1, CountingPingPDU::handled);
  }
  EXPECT_EQ(original, factory.Find(1));
  // The class of the new PDU shows that the restored entry still works, not merely that the
  // pointer is the old one.
  P2SPMsg* pdu = factory.Create(1, nullptr, &packet);
  ASSERT_NE(nullptr, pdu);
  EXPECT_NE(nullptr, dynamic_cast<PingPDU*>(pdu));
  pdu->release();
}

TEST(P2SPFactoryTest, PDUHoldsTheConnectionUntilReleased) {
  P2SPFactory factory;
  std::unique_ptr<PeerMessageCreators> creators = RegisterPeerMessages(&factory);
  boost::shared_ptr<int> owner(new int(0));
  boost::shared_ptr<ql::nat::connection> connection = ConnectionOf(owner);
  // Two references exist at this point, owner and connection; the PDU adds a third for as long as
  // it lives.
  const long before = owner.use_count();

  Packet packet = MakePacket<Packet>(kPingFrame);
  P2SPMsg* pdu = factory.Create(1, connection, &packet);
  ASSERT_NE(nullptr, pdu);
  EXPECT_EQ(before + 1, owner.use_count());
  EXPECT_EQ(connection, static_cast<PingPDU*>(pdu)->connection());
  pdu->release();
  EXPECT_EQ(before, owner.use_count());

  // A refused frame keeps no reference either.
  Packet bad = MakePacket<Packet>("0a 00 00 00 02 01  10 05 20 00");
  // The version byte is 2 here, so the creator is found but its PDU fails and is dropped together
  // with its copy of the connection.
  EXPECT_EQ(nullptr, factory.Create(1, connection, &bad));
  EXPECT_EQ(before, owner.use_count());
}

TEST(P2SPFactoryTest, ThePacketMayBeReusedOnceThePDUExists) {
  P2SPFactory factory;
  std::unique_ptr<PeerMessageCreators> creators = RegisterPeerMessages(&factory);
  Packet packet = MakePacket<Packet>("0f 00 00 00 01 0f  08 01 10 02 1a 03 61 62 63");
  P2SPMsg* pdu = factory.Create(15, nullptr, &packet);
  ASSERT_NE(nullptr, pdu);
  // Overwrites the whole frame in place. The message still reads "abc" afterwards, so it holds its
  // own copy of the data and the receive buffer can be used again.
  packet.bytes().assign(packet.size(), 0xEE);
  EXPECT_EQ("abc", static_cast<DataResponsePDU*>(pdu)->message()->data());
  pdu->release();
}

TEST(P2SPMsgTest, TypeNames) {
  P2SPFactory factory;
  std::unique_ptr<PeerMessageCreators> creators = RegisterPeerMessages(&factory);
  Packet packet = MakePacket<Packet>(kPingFrame);
  P2SPMsg* pdu = factory.Create(1, nullptr, &packet);
  ASSERT_NE(nullptr, pdu);
  EXPECT_EQ("PingMessage", pdu->GetTypeName());
  EXPECT_TRUE(pdu->ok());
  pdu->release();

  // Without a message there is a fixed text for the name, and ok() is true because no parse has
  // failed.
  P2SPMsg* bare = new BarePDU;
  EXPECT_EQ("No Message", bare->GetTypeName());
  EXPECT_TRUE(bare->ok());
  EXPECT_EQ(99u, bare->type());
  bare->release();
}

// Registers three account creators in one factory. Member order matters: factory_ is constructed
// before the creators that register in it and destroyed after them.
class AccountFrameTest : public testing::Test {
 protected:
  AccountFrameTest() : heartbeat_(&factory_), request_(&factory_), reply_(&factory_) {}

  // Takes the type from byte 5 of the frame. A frame too short to have one is sent to id 1, so
  // that it reaches a registered creator and is refused for its shape, not as an unknown type.
  P2SPMsg* Create(const std::string& hex) {
    packet_ = MakePacket<account::Packet>(hex);
    return factory_.Create(packet_.size() > 5 ? packet_.bytes()[5] : 1, &packet_);
  }

  P2SPFactory factory_;
  account::P2SPPDU<LoginTunnelResponseMessage>::Creator heartbeat_;
  account::P2SPPDU<PingMessage>::Creator request_;
  account::P2SPPDU<DataRequetstMessage>::Creator reply_;
  account::Packet packet_;
};

// The account length leaves out the 6 header bytes, so an empty message has length 0 where a peer
// frame would say 6.
TEST_F(AccountFrameTest, EncodesWithABodyOnlyLength) {
  LoginTunnelResponseMessage heartbeat;
  EXPECT_EQ(Bytes("00 00 00 00 01 01"), account::Packet::Encode(&heartbeat).bytes());

  // Four fields of 2 bytes, the timestamp with 3 (300 is ac 02 as a varint) and three list entries
  // of 2 make 17, or 0x11. The list is written unpacked, with its key 30 before each entry.
  PingMessage request;  // 17 body bytes
  request.set_session_id(1);
  request.set_client_id(2);
  request.set_server_id(3);
  request.set_reply(true);
  request.set_timestamp(300);
  request.add_task_list(6);
  request.add_task_list(7);
  request.add_task_list(8);
  EXPECT_EQ(
      Bytes("11 00 00 00 01 02  08 01 10 02 18 03 20 01 28 ac 02 30 06 30 07 30 08"),
      account::Packet::Encode(&request).bytes());

  DataRequetstMessage reply;
  reply.set_task_id(1);
  reply.set_index(2);
  EXPECT_EQ(Bytes("04 00 00 00 01 03  08 01 10 02"),
            account::Packet::Encode(&reply).bytes());

  // With required fields unset there is no frame at all, not even a header, so empty bytes are the
  // sign of failure.
  DataRequetstMessage incomplete;
  EXPECT_TRUE(account::Packet::Encode(&incomplete).bytes().empty());
}

TEST_F(AccountFrameTest, ParsesWellFormedFrames) {
  TestHeartbeatPDU::handled = 0;
  P2SPMsg* heartbeat = Create("00 00 00 00 01 01");
  ASSERT_NE(nullptr, heartbeat);
  EXPECT_EQ(1u, heartbeat->type());
  EXPECT_NE(nullptr, static_cast<TestHeartbeatPDU*>(heartbeat)->message());
  heartbeat->release();
  EXPECT_EQ(1, TestHeartbeatPDU::handled);

  P2SPMsg* reply = Create("04 00 00 00 01 03  08 01 10 02");
  ASSERT_NE(nullptr, reply);
  EXPECT_EQ(3u, reply->type());
  EXPECT_EQ("DataRequetstMessage", reply->GetTypeName());
  EXPECT_EQ(2u, static_cast<TestReplyPDU*>(reply)->message()->index());
  // The account client may also destroy a PDU without release().
  delete reply;
}

// Covers the header (size, length, version) and the body (cut short, incomplete, or with a key of
// wire type 7, as in 0f).
TEST_F(AccountFrameTest, RefusedFrames) {
  struct {
    const char* name;
    const char* hex;
  } const cases[] = {
      {"short header", "00 00 00 00 01"},
      {"length 1 without body", "01 00 00 00 01 01"},
      {"length counts the header", "06 00 00 00 01 01"},
      {"peer-style length", "0a 00 00 00 01 03  08 01 10 02"},
      {"marker 2", "04 00 00 00 02 03  08 01 10 02"},
      {"required field missing", "02 00 00 00 01 03  08 01"},
      {"truncated body", "03 00 00 00 01 03  08 01 10"},
      {"malformed body", "02 00 00 00 01 03  0f 01"},
  };
  // Null alone could also mean an unregistered type, so the captured text is searched to show that
  // the creator was found and the frame itself was refused.
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, Create(c.hex)) << c.name;
    EXPECT_EQ(std::string::npos,
              testing::internal::GetCapturedStderr().find("can't find object"))
        << c.name;
  }
}

// The length field agrees with the bytes present, but the body is one byte over the bound. A
// reader gets -1 from FrameBodySizeToRead for the same length, before it has read any body.
TEST_F(AccountFrameTest, OversizeBodyIsRefused) {
  std::vector<uint8> frame(kFrameHeaderSize + kMaxAccountFrameBodySize + 1, 0);
  WriteFrameHeader(kMaxAccountFrameBodySize + 1, 1, frame.data());
  packet_.bytes() = frame;
  EXPECT_EQ(nullptr, factory_.Create(1, &packet_));
  EXPECT_EQ(-1,
            FrameBodySizeToRead(FrameLength::kBodyOnly, kMaxAccountFrameBodySize + 1));
}

// The lookup goes by the type argument; the type byte in the frame stays 0 for both ids, yet the
// message names 10 for the second.
TEST_F(AccountFrameTest, UnknownTypes) {
  for (unsigned int type : {0u, 10u}) {
    account::Packet packet = MakePacket<account::Packet>("00 00 00 00 01 00");
    testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, factory_.Create(type, &packet));
    EXPECT_EQ("can't find object: " + std::to_string(type) + "\n",
              testing::internal::GetCapturedStderr());
  }
}

}  // namespace
