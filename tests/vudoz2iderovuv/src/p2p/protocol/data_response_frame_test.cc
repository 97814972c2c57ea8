#include "p2p/protocol/data_response_frame.h"

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "p2p/protocol/packet.h"

namespace {

const uint32 kMaxBlock = 32768;

// The block data of a case: |size| bytes that differ from one to the next.
std::string BlockData(uint32 size, uint32 index) {
  std::string data(size, '\0');
  for (uint32 i = 0; i < size; ++i)
    data[i] = static_cast<char>((i * 7 + index) & 0xFF);
  return data;
}

std::vector<uint8> EncodedByProtobuf(uint64 task_id,
                                     uint32 index,
                                     const std::string& data) {
  DataResponseMessage message;
  message.set_task_id(task_id);
  message.set_index(index);
  message.set_data(data);
  return Packet::Encode(&message).bytes();
}

// Encodes into |frame| with a reader that gives |data| (nothing when it is
// empty).
bool Encode(uint64 task_id,
            uint32 index,
            const std::string& data,
            std::vector<uint8>* frame) {
  return EncodeDataResponseFrame(
      task_id, index, kMaxBlock,
      [&data](unsigned char* at, uint32 room) -> uint32 {
        if (data.size() > room) {
          ADD_FAILURE() << "room " << room << " for " << data.size();
          return 0;
        }
        memcpy(at, data.data(), data.size());
        return static_cast<uint32>(data.size());
      },
      frame);
}

TEST(DataResponseFrameTest, IsByteForByteWhatTheMessageEncodesTo) {
  const struct Case {
    uint64 task_id;
    uint32 index;
    uint32 size;
  } cases[] = {
      {7, 0, kMaxBlock},
      {0, 0, 1},
      {127, 127, 127},
      {128, 128, 128},
      {16383, 16383, 16383},
      {16384, 16384, 16384},
      {0x123456789ABCull, 2047, 7232},
      {~0ull, ~0u, kMaxBlock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.task_id << " " << c.index << " " << c.size);
    const std::string data = BlockData(c.size, c.index);
    std::vector<uint8> frame;
    ASSERT_TRUE(Encode(c.task_id, c.index, data, &frame));
    EXPECT_EQ(EncodedByProtobuf(c.task_id, c.index, data), frame);
  }
}

TEST(DataResponseFrameTest, StorageOfAnEarlierFrameIsReusedWithoutGrowing) {
  // Whatever the earlier frame held, the next one overwrites it in place.
  std::vector<uint8> frame;
  ASSERT_TRUE(Encode(1, 1, BlockData(kMaxBlock, 1), &frame));
  const uint8* storage = frame.data();
  const size_t capacity = frame.capacity();
  const struct Case {
    uint64 task_id;
    uint32 index;
    uint32 size;
  } cases[] = {{~0ull, ~0u, kMaxBlock}, {3, 4, 100}, {5, 300, kMaxBlock}, {1, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.task_id << " " << c.index << " " << c.size);
    const std::string data = BlockData(c.size, c.index);
    ASSERT_TRUE(Encode(c.task_id, c.index, data, &frame));
    EXPECT_EQ(EncodedByProtobuf(c.task_id, c.index, data), frame);
    EXPECT_EQ(storage, frame.data());
    EXPECT_EQ(capacity, frame.capacity());
  }
}

TEST(DataResponseFrameTest, NothingOrTooMuchReadLeavesNoFrame) {
  const struct Case {
    const char* name;
    uint32 given;
  } cases[] = {{"nothing", 0}, {"one byte too many", kMaxBlock + 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8> frame(100, 0xEE);
    EXPECT_FALSE(EncodeDataResponseFrame(
        9, 9, kMaxBlock, [&c](unsigned char*, uint32) { return c.given; }, &frame));
    EXPECT_TRUE(frame.empty());
  }
}

// Body bytes by hand: a key and a varint, fixed or length-delimited value.
std::string Varint(uint64 value) {
  std::string bytes;
  while (value >= 0x80) {
    bytes += static_cast<char>(value | 0x80);
    value >>= 7;
  }
  bytes += static_cast<char>(value);
  return bytes;
}
std::string Key(int field, int wire_type) {
  return Varint(static_cast<uint64>(field) << 3 | static_cast<uint64>(wire_type));
}
std::string VarintField(int field, uint64 value) {
  return Key(field, 0) + Varint(value);
}
std::string BytesField(int field, const std::string& value) {
  return Key(field, 2) + Varint(value.size()) + value;
}

// |depth| groups of field 13, each inside the one before.
std::string Nested(int depth) {
  std::string groups;
  for (int i = 0; i < depth; ++i)
    groups += Key(13, 3);
  for (int i = 0; i < depth; ++i)
    groups += Key(13, 4);
  return groups;
}

// Decodes |body| both ways and expects the same verdict and fields.
void ExpectDecodedAsProtobufParses(const std::string& body) {
  DataResponseMessage message;
  const bool parsed = message.ParseFromArray(body.data(), static_cast<int>(body.size()));
  DataResponseView view;
  const uint8* bytes = reinterpret_cast<const uint8*>(body.data());
  ASSERT_EQ(parsed, DecodeDataResponseBody(bytes, body.size(), &view));
  if (!parsed)
    return;
  EXPECT_EQ(message.task_id(), view.task_id);
  EXPECT_EQ(message.index(), view.index);
  ASSERT_EQ(message.data().size(), view.size);
  EXPECT_EQ(message.data(),
            std::string(reinterpret_cast<const char*>(view.data), view.size));
  // The data is left where it lies in the body.
  if (view.size != 0) {
    EXPECT_GE(view.data, bytes);
    EXPECT_LE(view.data + view.size, bytes + body.size());
  }
}

TEST(DataResponseFrameTest, ABodyIsDecodedInPlaceAsTheMessageParsesIt) {
  const std::string data = BlockData(300, 5);
  const std::string task = VarintField(1, 7);
  const std::string index = VarintField(2, 9);
  const std::string block = BytesField(3, data);
  const std::string bodies[] = {
      task + index + block,
      block + index + task,
      // The last of a field counts.
      task + index + block + VarintField(1, 8) + BytesField(3, "xyz"),
      // Fields it does not know, of every wire type, are skipped.
      VarintField(9, 1) + task + Key(10, 1) + "12345678" + index + BytesField(11, "ab") +
          Key(12, 5) + "1234" + Key(13, 3) + VarintField(1, 3) + Key(13, 4) + block,
      // A known number with another wire type is a field it does not know.
      task + index + block + Key(1, 5) + "1234" + Key(3, 0) + Varint(4),
      // An index beyond 32 bits keeps its low bits; the largest task id.
      VarintField(1, ~0ull) + VarintField(2, 0x1234567890ull) + block,
      task + index + BytesField(3, ""),
      // A required field missing.
      index + block,
      task + block,
      task + index,
      // Broken: a group left open, an end without a start, a zero key, a
      // varint of 11 bytes, a field number 0.
      task + index + block + Key(13, 3),
      task + index + block + Key(13, 4),
      task + index + std::string(1, '\0') + block,
      task + index + block + Key(9, 0) + std::string(10, '\x80') + "\x01",
      task + index + block + Key(0, 0) + "\x01",
      "",
      // Found by fuzzing: after the fields, a key of 10 bytes.
      std::string("\x08\x01\x10\x16\x08\x02\x1a\x04\x10\x01\x48\x81\x80\x80\xff\xff"
                  "\xff\xff\xff\xff\xff\x05\x08\x30\xa0\x1f\x38\x06\x20\x09\x28\x04",
                  32),
      // Keys of 5 bytes (bits beyond 32 dropped) and of 6.
      task + index + block + "\x80\x80\x80\x80\x70" + Varint(1),
      task + index + block + "\xc8\x80\x80\x80\x00" + Varint(1),
      task + index + block + "\xc8\x80\x80\x80\x80\x00" + Varint(1),
      std::string("\x88\x80\x80\x80\x00", 5) + Varint(7) + index + block,
      // Varints of 10 bytes (bits beyond 64 dropped), an index of 10.
      task + index + block + Key(9, 0) + std::string(9, '\xff') + "\x7f",
      Key(1, 0) + std::string(9, '\xff') + "\x7f" + index + block,
      task + Key(2, 0) + std::string(9, '\xff') + "\x01" + block,
      // Lengths of 5 bytes and of 6, of the data and of a field it skips.
      task + index + Key(3, 2) + std::string("\x83\x80\x80\x80\x00", 5) + "abc",
      task + index + Key(3, 2) + std::string("\x83\x80\x80\x80\x80\x00", 6) + "abc",
      task + index + block + Key(11, 2) + std::string("\x82\x80\x80\x80\x00", 5) + "ab",
      task + index + block + Key(11, 2) + std::string("\x82\x80\x80\x80\x80\x00", 6) +
          "ab",
      // Field number 0 with a value; wire types 6 and 7.
      task + index + block + Key(0, 2) + BytesField(0, "ab").substr(1),
      task + index + block + Key(0, 5) + "1234",
      task + index + block + Key(9, 6) + "1234",
      task + index + block + Key(9, 7) + "1234",
      // A group closed by another number's end, groups nested 100 and 101
      // deep, a zero key inside a group.
      task + index + block + Key(13, 3) + Key(14, 4),
      task + index + block + Nested(100),
      task + index + block + Nested(101),
      task + index + block + Key(13, 3) + std::string(1, '\0') + Key(13, 4),
      // Repeated fields, one of them with another wire type.
      task + index + block + index + task + BytesField(3, "last") + Key(2, 2) + Varint(0),
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(testing::PrintToString(body.substr(0, 40)));
    ExpectDecodedAsProtobufParses(body);
  }
  // Cut short anywhere.
  const std::string whole = task + index + block + BytesField(11, "tail");
  for (size_t size = 0; size < whole.size(); ++size) {
    SCOPED_TRACE(size);
    ExpectDecodedAsProtobufParses(whole.substr(0, size));
  }
}

TEST(DataResponseFrameTest, DamagedBodiesAreRefusedOrTakenAsTheMessageParsesThem) {
  std::mt19937 random(36);
  const std::string wholes[] = {
      VarintField(1, 0x1234) + VarintField(2, 300) + BytesField(3, BlockData(200, 1)) +
          BytesField(12, "xy"),
      // Long varints and keys, groups and fixed fields to damage.
      Key(13, 3) + VarintField(1, ~0ull) + Key(14, 1) + "12345678" + Key(13, 4) +
          VarintField(2, 0x1234567890ull) + BytesField(3, BlockData(40, 2)) + Nested(3) +
          Key(0x1FFFFFFF, 5) + "1234" + VarintField(1, 1u << 31),
  };
  for (int round = 0; round < 6000; ++round) {
    std::string body = wholes[round % 2];
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int change = 0; change < changes; ++change) {
      const size_t at = random() % (body.size() + 1);
      switch (random() % 3) {
        case 0:
          if (at < body.size())
            body[at] = static_cast<char>(random());
          break;
        case 1:
          body.insert(at, 1, static_cast<char>(random()));
          break;
        default:
          body.erase(at, 1 + random() % 8);
          break;
      }
    }
    SCOPED_TRACE(round);
    ExpectDecodedAsProtobufParses(body);
  }
}

}  // namespace
