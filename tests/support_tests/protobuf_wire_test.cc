// The test doubles' own protocol-buffer wire codec: what it writes and what it
// reads back, packed repeated fields and malformed input.

#include "tests/support/protobuf_wire.h"

#include "gtest/gtest.h"

namespace {

// A key byte is the field number times 8 plus the wire type, so field 3 as a varint starts with
// 0x18. Varints carry seven bits a byte, lowest first.
TEST(ProtobufWireTest, WritesVarintsAndMessages) {
  test::WireWriter entry;
  entry.Varint(1, 1);
  entry.Varint(3, 0xC0A8010A);
  entry.Varint(4, 80);
  EXPECT_EQ(std::string("\x08\x01\x18\x8a\x82\xa0\x85\x0c\x20\x50", 10), entry.data());
  test::WireWriter outer;
  outer.Bytes(2, "ab");
  EXPECT_EQ(std::string("\x12\x02"
                        "ab",
                        4),
            outer.data());
  EXPECT_EQ(std::string("\x08\x00\x00\x00\x01\x0c\x08\x01", 8),
            test::PeerFrame(12, std::string("\x08\x01", 2)));
}

TEST(ProtobufWireTest, ReadsWhatItWritesAndPackedFields) {
  test::WireWriter writer;
  writer.Varint(1, 300);
  writer.Varint(6, 7);
  writer.Varint(6, 9);
  // Field 6 again, now packed: the two bytes are read as the varints 11 and 12 and follow 7 and 9
  // in order.
  writer.Bytes(6, std::string("\x0b\x0c", 2));
  std::vector<test::WireField> fields;
  ASSERT_TRUE(test::ReadWireFields(writer.data(), &fields));
  EXPECT_EQ(300u, test::WireVarint(fields, 1));
  EXPECT_EQ(5u, test::WireVarint(fields, 2, 5));
  EXPECT_EQ((std::vector<uint64>{7, 9, 11, 12}), test::WireVarints(fields, 6));
}

TEST(ProtobufWireTest, RefusesMalformedInput) {
  // In turn: a key without its value, a length of 5 with two bytes left, a group start (wire type
  // 3), and a varint whose tenth byte still announces another.
  const char* cases[] = {"\x08",
                         "\x12\x05"
                         "ab",
                         "\x0b", "\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"};
  for (const char* bytes : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(bytes)));
    std::vector<test::WireField> fields;
    EXPECT_FALSE(test::ReadWireFields(bytes, &fields));
  }
}

}  // namespace
