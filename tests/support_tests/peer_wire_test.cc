// The peer protocol written out by hand for tests: frames around a body and
// the fields read back out of one.

#include "tests/support/peer_wire.h"

#include "gtest/gtest.h"

namespace {

TEST(PeerWireTest, FramesCountTheirHeader) {
  EXPECT_EQ(std::string("\x08\x00\x00\x00\x01\x0c\x08\x01", 8),
            test::PeerFrame(12, std::string("\x08\x01", 2)));
  EXPECT_EQ(std::string("\x05\x00\x00\x00\x01\x03", 6), test::PeerFrame(5, 3, ""));
}

TEST(PeerWireTest, ReadsVarintsAndEmbeddedMessages) {
  test::WireWriter entry;
  entry.Varint(1, 77).Varint(3, 0xC0A8010A);
  test::WireWriter message;
  message.Varint(1, 300).Varint(6, 7).Varint(6, 9).String(2, entry.bytes());
  std::vector<test::WireField> fields;
  ASSERT_TRUE(test::ParseWireFields(message.bytes(), &fields));
  EXPECT_EQ(300u, test::WireVarint(fields, 1));
  EXPECT_EQ(5u, test::WireVarint(fields, 4, 5));
  EXPECT_EQ((std::vector<uint64>{7, 9}), test::WireVarints(fields, 6));
  EXPECT_EQ(std::vector<std::string>{entry.bytes()}, test::WireMessages(fields, 2));
}

}  // namespace
