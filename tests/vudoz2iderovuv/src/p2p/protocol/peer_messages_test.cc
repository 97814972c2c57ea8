/*
 * Pins the peer protocol to its bytes: every registered message is filled, encoded and compared
 * with a literal frame, and that frame is then decoded through the factory and compared with the
 * message again. One table of cases serves both directions, so a new message needs a case there or
 * the count check fails. The remaining tests cover dispatch by type id, refused frames, and the
 * protobuf behaviour the protocol depends on, such as defaults, unknown values and repeated
 * fields.
 */
#include "p2p/protocol/peer_messages.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/message_differencer.h>

#include "gtest/gtest.h"

namespace {

using google::protobuf::util::MessageDifferencer;

// Spaces are for the reader and are dropped; the remaining digits are taken in pairs, so "2a"
// gives 42.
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

Packet MakePacket(const std::vector<uint8>& bytes) {
  Packet packet;
  packet.bytes() = bytes;
  return packet;
}

// Addresses are plain integers with the first octet in the highest byte: 192, 168, 1 and 10 are
// C0, A8, 01 and 0A.
const uint32 kIp192_168_1_10 = 0xC0A8010A;
const uint32 kIp10_0_0_1 = 0x0A000001;
const uint32 kIp1_2_3_4 = 0x01020304;

// One message of every registered type with the frame it must encode to.
struct FrameCase {
  unsigned int type;
  // Header and body as literal hex, so that the encoder is measured against fixed bytes and not
  // against itself.
  std::string expected_hex;
  // Builds a new message on each call, so a case can be encoded more than once with the same
  // result.
  std::function<std::vector<uint8>()> encode;
  // Parses |packet| through |factory| and compares the typed message of the
  // resulting PDU with the original; returns a failure description or "".
  std::function<std::string(const P2SPFactory&, const Packet&)> decode_and_compare;
};

// Makes both directions of a case from one fill function. The lambdas hold copies of it because
// they are called long after MakeCase has returned. The type comes from the traits, the hex from
// the caller, so a disagreement between them shows in the tests.
template <class Message>
FrameCase MakeCase(const std::string& hex, std::function<void(Message*)> fill) {
  FrameCase c;
  c.type = MessageTraits<Message>::kTypeId;
  c.expected_hex = hex;
  c.encode = [fill] {
    Message message;
    fill(&message);
    return Packet::Encode(&message).bytes();
  };
  c.decode_and_compare = [fill](const P2SPFactory& factory, const Packet& packet) {
    Message original;
    fill(&original);
    // The id is taken from byte 5 of the frame, as a receiver would do it. No connection is needed
    // to parse, hence the null.
    P2SPMsg* pdu = factory.Create(packet.bytes()[5], nullptr, &packet);
    if (!pdu)
      return std::string("no PDU");
    std::string failure;
    // The connection dispatches on the type id and reads the typed message
    // through the PDU class of that id.
    auto* typed = dynamic_cast<typename MessageTraits<Message>::PDU*>(pdu);
    // The checks are ordered: typed is null if the class is wrong, so that has to be ruled out
    // before the later branches read its message.
    if (pdu->type() != MessageTraits<Message>::kTypeId)
      failure = "wrong type id";
    else if (!typed)
      failure = "wrong PDU class";
    else if (!MessageDifferencer::Equals(original, *typed->message()))
      failure = "message differs: " + typed->message()->ShortDebugString();
    else if (pdu->GetTypeName() != original.GetTypeName())
      failure = "type name " + pdu->GetTypeName();
    // Comes after the failure text has been built, because typed and its message end with the PDU.
    pdu->release();
    return failure;
  };
  return c;
}

// With id 1 and tunnel 2 this gives the 22 bytes of kOwnEntryHex. The ttl and handshake fields
// stay unset and therefore take no room in the frame.
void FillOwnEntry(PeerEntry* entry, uint64 client_id, uint32 tunnel_id) {
  entry->set_client_id(client_id);
  entry->set_nat(true);
  entry->set_nat_ip(kIp192_168_1_10);
  entry->set_nat_port(80);
  entry->set_public_ip(kIp1_2_3_4);
  entry->set_public_port(4000);
  entry->set_tunnel_id(tunnel_id);
}

// 192.168.1.10 = 8a 82 a0 85 0c, 10.0.0.1 = 81 80 80 50, 1.2.3.4 = 84 86 88 08,
// 4000 = a0 1f, 8080 = 90 3f, 300 = ac 02 as varints.
const char kOwnEntryHex[] =
    "08 01 10 01 18 8a 82 a0 85 0c 20 50 28 84 86 88 08 30 a0 1f 38 02";

// One case for each id, from 1 to 17 in order. In each frame the first byte is the body size plus
// 6. A field that was set is written even when its value is 0, so error 0 appears as 08 00, while
// an unset field does not appear.
std::vector<FrameCase> AllCases() {
  std::vector<FrameCase> cases;
  // Each entry of the task list has its own key 30: 100 is 30 64 and 300 is 30 ac 02. The body is
  // 11 bytes, so the length is 17, or 0x11.
  cases.push_back(MakeCase<PingMessage>(
      "11 00 00 00 01 01  08 07 10 05 20 01 30 64 30 ac 02", [](PingMessage* m) {
        m->set_session_id(7);
        m->set_client_id(5);
        m->set_reply(true);
        m->add_task_list(100);
        m->add_task_list(300);
      }));
  // The entry is preceded by its size, 0x10, and its last two bytes, 40 00, are the ttl that was
  // set to 0. An outer body of 22 bytes gives the length 0x1c.
  cases.push_back(MakeCase<LoginCisRequestMessage>(
      "1c 00 00 00 01 02  08 03 12 10 08 01 10 01 18 8a 82 a0 85 0c 20 50 38 02 40 00 "
      "18 09",
      [](LoginCisRequestMessage* m) {
        m->set_version(3);
        PeerEntry* client = m->mutable_client();
        client->set_client_id(1);
        client->set_nat(true);
        client->set_nat_ip(kIp192_168_1_10);
        client->set_nat_port(80);
        client->set_tunnel_id(2);
        client->set_ttl(0);
        m->add_task_list(9);
      }));
  // The enum goes out as a varint: CNCISP is the 2 in 18 02.
  cases.push_back(MakeCase<LoginCisResponseMessage>(
      "14 00 00 00 01 03  08 00 10 4d 18 02 20 84 86 88 08 28 a0 1f",
      [](LoginCisResponseMessage* m) {
        m->set_error(0);
        m->set_session_id(77);
        m->set_isp(CNCISP);
        m->set_public_ip(kIp1_2_3_4);
        m->set_public_port(4000);
      }));
  cases.push_back(MakeCase<PeerListRequestMessage>("0c 00 00 00 01 04  08 01 10 01 18 02",
                                                   [](PeerListRequestMessage* m) {
                                                     m->set_client_id(1);
                                                     m->set_isp(TeleComISP);
                                                     m->set_task_id(2);
                                                   }));
  // Here nat is set to false explicitly and must be written as 10 00, because a reader takes true
  // when the field is absent.
  cases.push_back(MakeCase<PeerListResponseMessage>(
      "1c 00 00 00 01 05  08 00 10 02 1a 10 08 03 10 00 18 81 80 80 50 20 90 3f 40 05 "
      "48 01",
      [](PeerListResponseMessage* m) {
        m->set_error(0);
        m->set_task_id(2);
        PeerEntry* peer = m->add_peer_list();
        peer->set_client_id(3);
        peer->set_nat(false);
        peer->set_nat_ip(kIp10_0_0_1);
        peer->set_nat_port(8080);
        peer->set_ttl(5);
        peer->set_handshake(true);
      }));
  cases.push_back(MakeCase<LoginTunnelRequestMessage>("0b 00 00 00 01 06  08 03 10 ac 02",
                                                      [](LoginTunnelRequestMessage* m) {
                                                        m->set_version(3);
                                                        m->set_client_id(300);
                                                      }));
  cases.push_back(MakeCase<LoginTunnelResponseMessage>(
      "08 00 00 00 01 07  08 00",
      [](LoginTunnelResponseMessage* m) { m->set_error(0); }));
  // The entry takes 22 bytes, 0x16, and with its key and size and four outer fields of 2 bytes the
  // body is 32, which gives the length 0x26.
  cases.push_back(MakeCase<NatToPeerRequestMessage>(
      "26 00 00 00 01 08  08 01 10 02 1a 16 08 04 10 01 18 81 80 80 50 20 90 3f 28 84 86 "
      "88 08 30 a0 1f 38 06 20 09 28 04",
      [](NatToPeerRequestMessage* m) {
        m->set_seq_id(1);
        m->set_task_id(2);
        PeerEntry* src = m->mutable_src_client();
        src->set_client_id(4);
        src->set_nat(true);
        src->set_nat_ip(kIp10_0_0_1);
        src->set_nat_port(8080);
        src->set_public_ip(kIp1_2_3_4);
        src->set_public_port(4000);
        src->set_tunnel_id(6);
        m->set_dst_client_id(9);
        m->set_dst_tunnel_id(4);
      }));
  cases.push_back(MakeCase<NatToPeerResponseMessage>(
      "0c 00 00 00 01 09  08 00 10 01 18 09", [](NatToPeerResponseMessage* m) {
        m->set_error(0);
        m->set_seq_id(1);
        m->set_client_id(9);
      }));
  // The shared entry follows its key 0a and size 0x16. 2 + 22 + 2 body bytes and the header make
  // 32, or 0x20.
  cases.push_back(MakeCase<PeerConnectHandShakeRequestMessage>(
      std::string("20 00 00 00 01 0a  0a 16 ") + kOwnEntryHex + " 10 02",
      [](PeerConnectHandShakeRequestMessage* m) {
        FillOwnEntry(m->mutable_client(), 1, 2);
        m->set_task_id(2);
      }));
  cases.push_back(MakeCase<PeerConnectHandShakeResponseMessage>(
      std::string("20 00 00 00 01 0b  0a 16 ") + kOwnEntryHex + " 10 03",
      [](PeerConnectHandShakeResponseMessage* m) {
        FillOwnEntry(m->mutable_client(), 1, 2);
        m->set_task_id(3);
      }));
  cases.push_back(MakeCase<BBMRequestMessage>(
      "08 00 00 00 01 0c  08 01", [](BBMRequestMessage* m) { m->set_task_id(1); }));
  // Repeats the value 8 and ends with 0 to show that duplicates and zeros are kept, in order, each
  // with its own key 10.
  cases.push_back(MakeCase<BBMResponseMessage>(
      "0e 00 00 00 01 0d  08 01 10 08 10 08 10 00", [](BBMResponseMessage* m) {
        m->set_task_id(1);
        m->add_bbm(8);
        m->add_bbm(8);
        m->add_bbm(0);
      }));
  cases.push_back(MakeCase<DataRequetstMessage>("0a 00 00 00 01 0e  08 01 10 02",
                                                [](DataRequetstMessage* m) {
                                                  m->set_task_id(1);
                                                  m->set_index(2);
                                                }));
  cases.push_back(MakeCase<DataResponseMessage>(
      "0f 00 00 00 01 0f  08 01 10 02 1a 03 61 00 ff", [](DataResponseMessage* m) {
        // The data below contains a zero byte and 0xff, and its string is built with an explicit
        // length of 3, since without it the text would end at the zero.
        m->set_task_id(1);
        m->set_index(2);
        m->set_data(std::string("a\0\xff", 3));
      }));
  cases.push_back(MakeCase<PublicPortRequestMessage>("0a 00 00 00 01 10  08 03 10 05",
                                                     [](PublicPortRequestMessage* m) {
                                                       m->set_version(3);
                                                       m->set_client_id(5);
                                                     }));
  cases.push_back(MakeCase<PublicPortResponseMessage>(
      "10 00 00 00 01 11  08 00 10 84 86 88 08 18 a0 1f",
      [](PublicPortResponseMessage* m) {
        m->set_error(0);
        m->set_public_ip(kIp1_2_3_4);
        m->set_public_port(4000);
      }));
  return cases;
}

// The factory with all peer creators in it. factory_ has to be declared first: creators_ is
// initialised from its address, and the creators clear their entries in it when they are
// destroyed.
class PeerMessagesTest : public testing::Test {
 protected:
  PeerMessagesTest() : creators_(RegisterPeerMessages(&factory_)) {}

  // Creates the PDU of |hex| under its own type byte; null when refused.
  P2SPMsg* Create(const std::string& hex) {
    // Kept in a member, and the type read from its byte 5. A frame with no such byte goes to id 1,
    // so that a real creator refuses it.
    packet_ = MakePacket(Bytes(hex));
    return factory_.Create(packet_.size() > 5 ? packet_.bytes()[5] : 1, nullptr,
                           &packet_);
  }

  P2SPFactory factory_;
  std::unique_ptr<PeerMessageCreators> creators_;
  Packet packet_;
};

TEST_F(PeerMessagesTest, EveryTypeEncodesToItsFrame) {
  const std::vector<FrameCase> cases = AllCases();
  // Without this a message added to the table but not to AllCases would go untested.
  ASSERT_EQ(kPeerMessageCount, cases.size());
  for (const FrameCase& c : cases)
    EXPECT_EQ(Bytes(c.expected_hex), c.encode()) << "type " << c.type;
}

TEST_F(PeerMessagesTest, EveryFrameDecodesToItsMessageAndPDU) {
  for (const FrameCase& c : AllCases()) {
    Packet packet = MakePacket(Bytes(c.expected_hex));
    // Stops at a frame that fails the frame check, so that a wrong literal is not reported as a
    // decoding fault.
    ASSERT_TRUE(packet.valid()) << "type " << c.type;
    EXPECT_EQ(c.type, packet.bytes()[5]);
    EXPECT_EQ("", c.decode_and_compare(factory_, packet)) << "type " << c.type;
  }
}

// The macro expands to two checks for each row of the message table: the ids must rise by one from
// 1, and the traits must carry the number written in the row. After 17 rows the counter stands at
// 18.
TEST_F(PeerMessagesTest, TypeIdsFollowTheTable) {
  unsigned int expected = 1;
#define CHECK_TYPE_ID(type_id, name)                            \
  EXPECT_EQ(expected++, MessageTraits<name##Message>::kTypeId); \
  EXPECT_EQ(static_cast<unsigned int>(type_id), MessageTraits<name##Message>::kTypeId);
  PEER_PROTOCOL_MESSAGES(CHECK_TYPE_ID)
#undef CHECK_TYPE_ID
  EXPECT_EQ(18u, expected);
}

// What a receiving connection does: dispatch on the type id, read the typed
// message through its PDU class, release.
std::string Dispatch(P2SPMsg* pdu) {
  // Filled before release(), since the message cannot be read after that. The static_casts below
  // rely on each id having one PDU class, which the decoding test checks. The caller must not use
  // the pointer again.
  std::string seen;
  switch (pdu->type()) {
    case 1:
      seen = "ping from " +
             std::to_string(static_cast<PingPDU*>(pdu)->message()->client_id());
      break;
    case 12:
      seen = "bitmap request for " +
             std::to_string(static_cast<BBMRequestPDU*>(pdu)->message()->task_id());
      break;
    case 15:
      seen = "block " +
             std::to_string(static_cast<DataResponsePDU*>(pdu)->message()->index());
      break;
    default:
      seen = "other " + pdu->GetTypeName();
  }
  pdu->release();
  return seen;
}

// Three types with a branch of their own and one that falls to the default. The body 08 2a is
// task_id 42.
TEST_F(PeerMessagesTest, DispatchByType) {
  struct {
    const char* hex;
    const char* seen;
  } const cases[] = {
      {"0a 00 00 00 01 01  10 05 20 00", "ping from 5"},
      {"08 00 00 00 01 0c  08 2a", "bitmap request for 42"},
      {"0f 00 00 00 01 0f  08 01 10 02 1a 03 61 62 63", "block 2"},
      {"08 00 00 00 01 07  08 00", "other LoginTunnelResponseMessage"},
  };
  for (const auto& c : cases) {
    P2SPMsg* pdu = Create(c.hex);
    ASSERT_NE(nullptr, pdu) << c.hex;
    EXPECT_EQ(c.seen, Dispatch(pdu));
  }
}

// The first five frames break the header rules; the others have a correct length and fail in the
// body. For example, 0a 06 announces a 6-byte entry with 4 bytes left, and 0f is field 1 with wire
// type 7.
TEST_F(PeerMessagesTest, RefusedFrames) {
  struct {
    const char* name;
    const char* hex;
  } const cases[] = {
      {"short header", "06 00 00 00 01"},
      {"version byte 2", "0a 00 00 00 02 01  10 05 20 00"},
      {"length says less", "09 00 00 00 01 01  10 05 20 00"},
      {"length says more", "0b 00 00 00 01 01  10 05 20 00"},
      {"length below header", "02 00 00 00 01 01  10 05 20 00"},
      {"truncated varint", "07 00 00 00 01 0c  08"},
      {"truncated length-delimited field", "0c 00 00 00 01 0f  08 01 10 02 1a 03"},
      {"truncated embedded entry", "0c 00 00 00 01 0a  0a 06 08 01 18 01"},
      {"wire type 7", "08 00 00 00 01 0c  0f 01"},
      {"field number 0", "08 00 00 00 01 0c  00 01"},
      {"required index missing", "08 00 00 00 01 0e  08 01"},
      {"required entry field missing", "0e 00 00 00 01 0a  0a 04 08 01 18 01 10 02"},
      {"required seq_id missing", "0a 00 00 00 01 09  08 00 18 09"},
      {"isp out of range", "08 00 00 00 01 03  18 03"},
      {"empty body with required fields", "06 00 00 00 01 0c"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    P2SPMsg* pdu = Create(c.hex);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(nullptr, pdu) << c.name;
    // With both texts absent, the creator was found and called with the right arguments, so the
    // refusal came from the frame or its body.
    EXPECT_EQ(std::string::npos, err.find("can't find object")) << c.name;
    EXPECT_EQ(std::string::npos, err.find("can't create")) << c.name;
  }
}

TEST_F(PeerMessagesTest, UnknownTypesAreRefusedWithTheirNumber) {
  for (unsigned int type : {0u, 18u, 255u, 1000u}) {
    Packet packet = MakePacket(Bytes("08 00 00 00 01 00  08 01"));
    // 1000 does not fit in the byte and becomes 232 there. The factory is given the full number,
    // and that is the one it must report.
    packet.bytes()[5] = static_cast<uint8>(type);
    testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, factory_.Create(type, nullptr, &packet));
    EXPECT_EQ("can't find object: " + std::to_string(type) + "\n",
              testing::internal::GetCapturedStderr());
  }
}

// Type 1 has a creator, so the null packet gets past the lookup and has to be refused behind it.
TEST_F(PeerMessagesTest, NullPacketIsRefused) {
  EXPECT_EQ(nullptr, factory_.Create(1, nullptr, nullptr));
}

TEST_F(PeerMessagesTest, EmptyBodyParsesWhenNothingIsRequired) {
  // The frame layer accepts a header-only frame; connections close on it
  // before asking the factory, which is their own rule.
  P2SPMsg* pdu = Create("06 00 00 00 01 01");
  ASSERT_NE(nullptr, pdu);
  // An absent field is not an error for a ping, so a reader that needs the id has to ask whether
  // it is there.
  EXPECT_FALSE(static_cast<PingPDU*>(pdu)->message()->has_client_id());
  pdu->release();
}

// The wire forms the rest of the system relies on.
TEST(PeerMessageWireTest, SerialisedForms) {
  BBMRequestMessage bbm_request;
  bbm_request.set_task_id(1);
  EXPECT_EQ(std::string("\x08\x01", 2), bbm_request.SerializeAsString());

  // A reply of false still goes out as 20 00, because it was set. That is how an answer differs
  // from a ping that leaves the field out.
  PingMessage answer;
  answer.set_client_id(5);
  answer.set_reply(false);
  EXPECT_EQ(std::string("\x10\x05\x20\x00", 4), answer.SerializeAsString());

  ServerStatisticsMessage_Data data;
  data.set_name("n");
  // A value of -1 takes the single byte 01, so the field is zigzag coded; as a plain signed varint
  // it would take 10 bytes.
  data.set_value(-1);
  EXPECT_EQ(std::string("\x0a\x01n\x20\x01", 5), data.SerializeAsString());
}

// Field 2 arrives in packed form: key 12, a size of 3, then the values 8, 8 and 0. The parser
// accepts it, but writing the message again gives the unpacked form with a key for each value, so
// the bytes are not the ones received.
TEST(PeerMessageWireTest, PackedBitmapParsesLikeUnpacked) {
  BBMResponseMessage packed;
  const std::string bytes("\x08\x01\x12\x03\x08\x08\x00", 7);
  ASSERT_TRUE(packed.ParseFromString(bytes));
  ASSERT_EQ(3, packed.bbm_size());
  EXPECT_EQ(8u, packed.bbm(0));
  EXPECT_EQ(8u, packed.bbm(1));
  EXPECT_EQ(0u, packed.bbm(2));
  EXPECT_EQ(std::string("\x08\x01\x10\x08\x10\x08\x10\x00", 8),
            packed.SerializeAsString());
}

// Sets just the fields the entry requires. An absent nat reads as true, so code that must tell
// "unset" from "true" has to call has_nat().
TEST(PeerMessageWireTest, PeerEntryDefaults) {
  PeerEntry entry;
  ASSERT_TRUE(
      entry.ParseFromString(std::string("\x08\x01\x18\x8a\x82\xa0\x85\x0c\x20\x50", 10)));
  EXPECT_EQ(1u, entry.client_id());
  EXPECT_EQ(kIp192_168_1_10, entry.nat_ip());
  EXPECT_EQ(80u, entry.nat_port());
  EXPECT_FALSE(entry.has_nat());
  EXPECT_TRUE(entry.nat());
  EXPECT_EQ(0u, entry.ttl());
  EXPECT_FALSE(entry.handshake());
}

// A value the enum does not know is treated as an unknown field. In this message isp is required,
// so 3 leaves it missing and the parse fails, while 2 is enough on its own and the other fields
// read as 0.
TEST(PeerMessageWireTest, EnumValuesOutOfRange) {
  LoginCisResponseMessage response;
  EXPECT_FALSE(response.ParseFromString(std::string("\x18\x03", 2)));
  ASSERT_TRUE(response.ParseFromString(std::string("\x18\x02", 2)));
  EXPECT_EQ(0u, response.error());
  EXPECT_EQ(CNCISP, response.isp());
  EXPECT_EQ(0u, response.public_ip());

  // Here isp is optional, so the value 7 does not stop the parse; the field merely counts as
  // unset.
  PeerListRequestMessage request;
  ASSERT_TRUE(request.ParseFromString(std::string("\x08\x01\x10\x07\x18\x02", 6)));
  EXPECT_FALSE(request.has_isp());
  // The unknown value is kept and written out again.
  EXPECT_EQ(std::string("\x08\x01\x18\x02\x10\x07", 6), request.SerializeAsString());
}

// The bytes 50 07 are field 10 with the value 7, which the message does not define. Reading and
// writing the message again must not lose it.
TEST(PeerMessageWireTest, UnknownFieldsAreKept) {
  BBMRequestMessage request;
  ASSERT_TRUE(request.ParseFromString(std::string("\x08\x01\x50\x07", 4)));
  EXPECT_EQ(std::string("\x08\x01\x50\x07", 4), request.SerializeAsString());
}

// Guards the schema as a whole. The 19 top-level messages are the 17 registered ones, PeerEntry
// and ServerStatisticsMessage; its nested Data is not counted. The descriptor size changes with
// most edits to names or fields, so it has to be updated together with a deliberate change of the
// schema.
TEST(PeerMessageWireTest, SchemaNamesAndDescriptorSize) {
  EXPECT_EQ("PingMessage", PingMessage().GetTypeName());
  EXPECT_EQ("ServerStatisticsMessage.Data", ServerStatisticsMessage_Data().GetTypeName());
  google::protobuf::FileDescriptorProto file;
  PingMessage::descriptor()->file()->CopyTo(&file);
  EXPECT_EQ("msg.proto", file.name());
  EXPECT_EQ(19, file.message_type_size());
  EXPECT_EQ(1, file.enum_type_size());
  EXPECT_FALSE(file.has_package());
  EXPECT_EQ(1846u, file.ByteSizeLong());
}

}  // namespace
