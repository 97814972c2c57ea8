/*
 * Checks the 6-byte frame header and the two packet variants built on it: length in little-endian
 * order, a version byte, a type byte, then the body. The variants differ in what the length
 * counts, the whole frame for Packet and the body alone for account::Packet, so the same bytes are
 * mostly run through both. Encoding is tested from message to bytes, with an empty packet as the
 * sign of failure, and SendPacket on top of it.
 */
#include "p2p/protocol/frame.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "p2p/protocol/packet.h"
#include "p2p/protocol/peer_messages.h"
#include "p2p/protocol/send_packet.h"

namespace {

// Reads pairs of hex digits and ignores spaces. An empty string gives an empty vector, which the
// frame checks below use as a case.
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

// The packet type is a parameter because it decides the length rule by which the same bytes are
// judged.
template <class PacketType>
PacketType MakePacket(const std::vector<uint8>& bytes) {
  PacketType packet;
  packet.bytes() = bytes;
  return packet;
}

TEST(FrameHeaderTest, WritesAndReadsLittleEndianLength) {
  uint8 header[kFrameHeaderSize];
  // The caller gives no version; the function writes 1 itself. The length 0x12345678 has four
  // different bytes, so a wrong byte order would show.
  WriteFrameHeader(0x12345678, 0xAB, header);
  EXPECT_EQ(Bytes("78 56 34 12 01 ab"), std::vector<uint8>(header, header + 6));
  const FrameHeader read = ReadFrameHeader(header);
  EXPECT_EQ(0x12345678u, read.length);
  EXPECT_EQ(0x01, read.version);
  EXPECT_EQ(0xAB, read.type);
}

// A length as read from a header, and the body size a reader should go on to read. The result is
// signed so that -1 can mean refusal, while 0 is a valid empty body.
struct BodySizeCase {
  FrameLength rule;
  uint32 length;
  int64 expected;
};

// Under the whole-frame rule 6 is subtracted, so 5 must give -1 and not wrap round to a huge size.
// The upper bounds are inclusive: 20971526 leaves 20971520, and one more is refused.
TEST(FrameHeaderTest, BodySizeToReadIsBoundedBeforeAnyAllocation) {
  const BodySizeCase cases[] = {
      {FrameLength::kWholeFrame, 0, -1},
      {FrameLength::kWholeFrame, 5, -1},
      {FrameLength::kWholeFrame, 6, 0},
      {FrameLength::kWholeFrame, 16, 10},
      {FrameLength::kWholeFrame, 20971526, 20971520},
      {FrameLength::kWholeFrame, 20971527, -1},
      {FrameLength::kWholeFrame, 0xFFFFFFFF, -1},
      {FrameLength::kBodyOnly, 0, 0},
      {FrameLength::kBodyOnly, 10, 10},
      {FrameLength::kBodyOnly, 1048576, 1048576},
      {FrameLength::kBodyOnly, 1048577, -1},
      {FrameLength::kBodyOnly, 0xFFFFFFFF, -1},
  };
  for (const BodySizeCase& c : cases) {
    EXPECT_EQ(c.expected, FrameBodySizeToRead(c.rule, c.length))
        << "rule " << static_cast<int>(c.rule) << " length " << c.length;
  }
}

// One frame with the verdict expected from each variant. The name goes into the failure message.
struct ValidityCase {
  const char* name;
  const char* hex;
  bool peer_valid;
  bool account_valid;
};

// The length must match the bytes exactly. For 16 bytes a peer frame says 0x10 and an account
// frame 0x0a, so no frame in the table passes as both. The length 0xFFFFFFFA plus 6 is 0 in 32
// bits and must not slip through. The type byte is not judged here; ids without a creator are left
// to the factory.
TEST(PacketTest, FrameCheckOfBothVariants) {
  const ValidityCase cases[] = {
      {"empty", "", false, false},
      {"five bytes", "06 00 00 00 01", false, false},
      {"peer header only", "06 00 00 00 01 03", true, false},
      {"account header only", "00 00 00 00 01 01", false, true},
      {"peer 16 bytes", "10 00 00 00 01 02 00 01 02 03 04 05 06 07 08 09", true, false},
      {"peer length 15", "0f 00 00 00 01 02 00 01 02 03 04 05 06 07 08 09", false, false},
      {"peer length 17", "11 00 00 00 01 02 00 01 02 03 04 05 06 07 08 09", false, false},
      {"account 16 bytes", "0a 00 00 00 01 02 00 01 02 03 04 05 06 07 08 09", false,
       true},
      {"account length 11", "0b 00 00 00 01 02 00 01 02 03 04 05 06 07 08 09", false,
       false},
      {"version 2", "08 00 00 00 02 0c 08 01", false, false},
      {"account version 2", "02 00 00 00 02 0c 08 01", false, false},
      {"version 0", "08 00 00 00 00 0c 08 01", false, false},
      {"unknown type passes", "08 00 00 00 01 ff 08 01", true, false},
      {"length wraps to header", "fa ff ff ff 01 01", false, false},
      {"truncated body", "10 00 00 00 01 02 00 01", false, false},
  };
  for (const ValidityCase& c : cases) {
    EXPECT_EQ(c.peer_valid, MakePacket<Packet>(Bytes(c.hex)).valid()) << c.name;
    EXPECT_EQ(c.account_valid, MakePacket<account::Packet>(Bytes(c.hex)).valid())
        << c.name;
  }
}

// Tries one byte over each bound and then the bound itself. The header is rewritten after
// pop_back, since otherwise the length would no longer match and the frame would fail for that
// reason.
TEST(PacketTest, FrameCheckRefusesBodiesOverTheBound) {
  std::vector<uint8> frame(kFrameHeaderSize + kMaxAccountFrameBodySize + 1);
  WriteFrameHeader(kMaxAccountFrameBodySize + 1, 1, frame.data());
  EXPECT_FALSE(MakePacket<account::Packet>(frame).valid());
  frame.pop_back();
  WriteFrameHeader(kMaxAccountFrameBodySize, 1, frame.data());
  EXPECT_TRUE(MakePacket<account::Packet>(frame).valid());

  // Here the header size is part of the length as well as of the vector, unlike in the account
  // half above.
  frame.assign(kFrameHeaderSize + kMaxPeerFrameBodySize + 1, 0);
  WriteFrameHeader(kFrameHeaderSize + kMaxPeerFrameBodySize + 1, 1, frame.data());
  EXPECT_FALSE(MakePacket<Packet>(frame).valid());
  frame.pop_back();
  WriteFrameHeader(kFrameHeaderSize + kMaxPeerFrameBodySize, 1, frame.data());
  EXPECT_TRUE(MakePacket<Packet>(frame).valid());
}

TEST(PacketTest, Accessors) {
  Packet empty;
  EXPECT_EQ(nullptr, empty.data());
  EXPECT_EQ(nullptr, empty.body());
  EXPECT_EQ(0u, empty.body_size());

  // With no body the pointer is null, not the address just after the header, so callers can test
  // it.
  Packet header_only = MakePacket<Packet>(Bytes("06 00 00 00 01 01"));
  EXPECT_EQ(header_only.bytes().data(), header_only.data());
  EXPECT_EQ(nullptr, header_only.body());
  EXPECT_EQ(0u, header_only.body_size());

  Packet peer = MakePacket<Packet>(Bytes("08 00 00 00 01 0c 08 01"));
  EXPECT_EQ(peer.data() + 6, peer.body());
  EXPECT_EQ(2u, peer.body_size());

  account::Packet account = MakePacket<account::Packet>(Bytes("02 00 00 00 01 0c 08 01"));
  EXPECT_EQ(account.data() + 6, account.body());
  EXPECT_EQ(2u, account.body_size());

  // A header whose length says more than the bytes hold never yields a body
  // pointer past the end.
  Packet truncated = MakePacket<Packet>(Bytes("40 00 00 00 01 0c"));
  // The length 0x40 announces 58 body bytes, but nothing follows the header.
  EXPECT_EQ(nullptr, truncated.body());
}

// No field is set and none is required, so the length is the header's own 6 bytes.
TEST(PacketTest, EncodesEmptyMessageAsHeaderOnly) {
  PingMessage ping;
  EXPECT_EQ(Bytes("06 00 00 00 01 01"), Packet::Encode(&ping).bytes());
  LoginTunnelResponseMessage tunnel;
  EXPECT_EQ(Bytes("06 00 00 00 01 07"), Packet::Encode(&tunnel).bytes());
}

TEST(PacketTest, WorkedExampleOfBothVariants) {
  // A type-2 message with a 10-byte body.
  LoginCisRequestMessage login;
  login.set_version(1);
  login.mutable_client()->set_client_id(1);
  login.mutable_client()->set_nat_ip(2);
  login.mutable_client()->set_nat_port(3);
  // Stops here if the body is not 10 bytes: 2 for the version, 2 for the key and length of the
  // entry, and 6 inside it. With the header that makes 16, the 0x10 of the expected frame.
  ASSERT_EQ(10u, login.ByteSizeLong());
  const std::vector<uint8> body = Bytes("08 01 12 06 08 01 18 02 20 03");

  std::vector<uint8> expected = Bytes("10 00 00 00 01 02");
  expected.insert(expected.end(), body.begin(), body.end());
  EXPECT_EQ(expected, Packet::Encode(&login).bytes());
}

// A null message is answered with an empty packet, not with a header that has no body, which would
// be a valid ping.
TEST(PacketTest, NullMessageEncodesToEmptyPacket) {
  const PingMessage* none = nullptr;
  EXPECT_TRUE(Packet::Encode(none).bytes().empty());
}

TEST(PacketTest, MessageMissingARequiredFieldEncodesToEmptyPacket) {
  DataRequetstMessage request;
  request.set_task_id(1);
  EXPECT_TRUE(Packet::Encode(&request).bytes().empty());

  // Required fields inside an embedded message count as well: the outer fields are all set here
  // and the frame is still refused.
  PeerConnectHandShakeRequestMessage handshake;
  handshake.set_task_id(1);
  handshake.mutable_client()->set_client_id(1);  // nat_ip and nat_port missing
  EXPECT_TRUE(Packet::Encode(&handshake).bytes().empty());
}

// The data alone fills the bound, so the keys, the length and the other two fields push the body
// over it.
TEST(PacketTest, BodyOverThePeerBoundEncodesToEmptyPacket) {
  DataResponseMessage data;
  data.set_task_id(1);
  data.set_index(0);
  data.mutable_data()->assign(kMaxPeerFrameBodySize, 'x');
  EXPECT_TRUE(Packet::Encode(&data).bytes().empty());
  data.mutable_data()->assign(32768, 'x');
  Packet packet = Packet::Encode(&data);
  EXPECT_TRUE(packet.valid());
  // In order: header, task_id, index, the data key, the data length and the data. 32768 lies
  // between 2^14 and 2^21, so its varint takes 3 bytes.
  EXPECT_EQ(6u + 2 + 2 + 1 + 3 + 32768, packet.size());
}

// The type member is whatever the caller passes and is independent of the type byte in the frame:
// here it is 0 while the frame says 0x0c.
TEST(SendPacketTest, KeepsTheGivenTypeAndStartsUnsent) {
  BBMRequestMessage request;
  request.set_task_id(1);
  SendPacket send(&request, 0);
  EXPECT_EQ(Bytes("08 00 00 00 01 0c 08 01"), send.packet.bytes());
  EXPECT_EQ(0u, send.type);
  EXPECT_EQ(0u, send.sent);

  SendPacket own_type(&request, MessageTraits<BBMRequestMessage>::kTypeId);
  EXPECT_EQ(12u, own_type.type);
}

// The constructor does not report the failure; a caller sees it by the empty packet, since the
// type is stored all the same.
TEST(SendPacketTest, UnencodableMessageGivesEmptyPacket) {
  DataResponseMessage incomplete;
  SendPacket send(&incomplete, 15);
  EXPECT_TRUE(send.packet.bytes().empty());
  EXPECT_EQ(15u, send.type);
}

}  // namespace
