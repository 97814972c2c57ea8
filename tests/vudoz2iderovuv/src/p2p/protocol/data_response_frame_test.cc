#include "p2p/protocol/data_response_frame.h"

#include <string.h>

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

}  // namespace
