// The peer frame of a DataResponseMessage built around block data that is
// read straight into the frame: a seeder sends each block with one read from
// the file and no copy through a message object. The bytes are exactly those
// Packet::Encode makes of the same message (fields in number order: task_id
// and index as varints, data length-delimited). A received one is decoded
// where it lies, its data left in the frame.
#ifndef P2P_PROTOCOL_DATA_RESPONSE_FRAME_H_
#define P2P_PROTOCOL_DATA_RESPONSE_FRAME_H_

#include <limits.h>
#include <string.h>

#include <vector>

#include "base/basictypes.h"
#include "p2p/protocol/frame.h"
#include "p2p/protocol/peer_messages.h"

namespace data_response_frame {

// Wire keys of the message's fields: field number << 3 | wire type.
const uint8 kTaskIdKey = 1 << 3 | 0;  // varint
const uint8 kIndexKey = 2 << 3 | 0;   // varint
const uint8 kDataKey = 3 << 3 | 2;    // length-delimited

// Bytes of |value| as a protocol-buffer varint.
inline size_t VarintSize(uint64 value) {
  size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

// Writes |value| as a varint at |at|; returns the byte after it.
inline uint8* WriteVarint(uint64 value, uint8* at) {
  while (value >= 0x80) {
    *at++ = static_cast<uint8>(value | 0x80);
    value >>= 7;
  }
  *at++ = static_cast<uint8>(value);
  return at;
}

}  // namespace data_response_frame

// Where the data goes in the frame of DataResponseMessage {task_id, index,
// data} with at most |max_data| bytes of data: |*frame| is made large enough
// (its storage reused: the bytes it holds are overwritten, never cleared
// first) and the data's first byte returned. FinishDataResponseFrame then
// completes the frame around the data written there.
inline uint8* DataResponseFrameData(uint64 task_id,
                                    uint32 index,
                                    uint32 max_data,
                                    std::vector<uint8>* frame) {
  using namespace data_response_frame;
  // Sized for the longest varints, so that the storage never grows again
  // whatever the next frame's ids.
  const size_t largest = kFrameHeaderSize + 1 + 10 + 1 + 5 + 1 + 5 + max_data;
  if (frame->size() < largest)
    frame->resize(largest);
  const size_t fields = 1 + VarintSize(task_id) + 1 + VarintSize(index) + 1;
  // The data is placed as if it took |max_data| bytes and moved down when
  // its length takes fewer bytes (only the short last block of a file).
  return frame->data() + kFrameHeaderSize + fields + VarintSize(max_data);
}

// Completes the frame whose |size| bytes of data were written where
// DataResponseFrameData (given the same ids and |max_data|) said. False,
// with |*frame| empty, for no data or more than |max_data|.
inline bool FinishDataResponseFrame(uint64 task_id,
                                    uint32 index,
                                    uint32 max_data,
                                    uint32 size,
                                    std::vector<uint8>* frame) {
  using namespace data_response_frame;
  if (size == 0 || size > max_data) {
    frame->clear();
    return false;
  }
  const size_t fields = 1 + VarintSize(task_id) + 1 + VarintSize(index) + 1;
  uint8* const data = frame->data() + kFrameHeaderSize + fields + VarintSize(max_data);
  uint8* at = frame->data() + kFrameHeaderSize;
  *at++ = kTaskIdKey;
  at = WriteVarint(task_id, at);
  *at++ = kIndexKey;
  at = WriteVarint(index, at);
  *at++ = kDataKey;
  at = WriteVarint(size, at);
  if (at != data)
    memmove(at, data, size);
  const size_t length = static_cast<size_t>(at - frame->data()) + size;
  frame->resize(length);
  WriteFrameHeader(static_cast<uint32>(length),
                   static_cast<uint8>(MessageTraits<DataResponseMessage>::kTypeId),
                   frame->data());
  return true;
}

// Makes |*frame| the frame of DataResponseMessage {task_id, index, data},
// where |read|(at, room) writes the data (at most |max_data| bytes, room for
// that many at |at|) and returns its size, 0 when there is none. |*frame|'s
// storage is reused: the bytes it holds are overwritten, never cleared
// first, so a vector that held such a frame before takes the next one
// without allocating. False, with |*frame| empty, when |read| gives nothing
// or more than |max_data|.
template <typename Read>
bool EncodeDataResponseFrame(uint64 task_id,
                             uint32 index,
                             uint32 max_data,
                             Read&& read,
                             std::vector<uint8>* frame) {
  uint8* const data = DataResponseFrameData(task_id, index, max_data, frame);
  const uint32 size = read(data, max_data);
  return FinishDataResponseFrame(task_id, index, max_data, size, frame);
}

// A DataResponseMessage as it lies in a received frame: |data| points into
// the frame's body.
struct DataResponseView {
  uint64 task_id = 0;
  uint32 index = 0;
  const uint8* data = nullptr;
  uint32 size = 0;
};

namespace data_response_frame {

// Reads a message body by the rules of the protocol-buffer parser the peers
// build with, so that it refuses exactly what that parser refuses: a key of
// at most 5 bytes, a varint of at most 10 and a length of at most 5 (below
// 2^31 - 16), field number 0 only in the zero key, wire types 0 to 5 only,
// groups nested at most 100 deep and closed by their own end key, nothing
// cut short.
class BodyReader {
 public:
  BodyReader(const uint8* at, size_t size) : at_(at), end_(at + size) {}

  bool at_end() const { return at_ == end_; }
  const uint8* position() const { return at_; }

  // A varint of at most |max_bytes| bytes; bits beyond 64 are dropped.
  bool Varint(int max_bytes, uint64* value) {
    uint64 result = 0;
    for (int i = 0; i < max_bytes && at_ != end_; ++i) {
      const uint8 byte = *at_++;
      result |= static_cast<uint64>(byte & 0x7F) << (7 * i);
      if (byte < 0x80) {
        *value = result;
        return true;
      }
    }
    return false;
  }
  bool Varint(uint64* value) { return Varint(kMaxVarintBytes, value); }
  // A key; bits beyond 32 are dropped.
  bool Key(uint32* key) {
    uint64 value;
    if (!Varint(kMaxKeyBytes, &value))
      return false;
    *key = static_cast<uint32>(value);
    return true;
  }
  // The length of a length-delimited field, whose bytes are all there.
  bool Length(uint32* length) {
    uint64 value;
    if (!Varint(kMaxKeyBytes, &value) || value > kMaxLength ||
        value > static_cast<uint64>(end_ - at_))
      return false;
    *length = static_cast<uint32>(value);
    return true;
  }
  bool Skip(uint64 bytes) {
    if (bytes > static_cast<uint64>(end_ - at_))
      return false;
    at_ += bytes;
    return true;
  }
  // Skips the value of a field the message does not have, read with |key|
  // (neither the zero key nor an end-group one); |depth| groups may still
  // open.
  bool SkipField(uint32 key, int depth = kMaxGroupDepth) {
    if (key >> 3 == 0)
      return false;
    uint64 value;
    uint32 length;
    switch (key & 7) {
      case 0:
        return Varint(&value);
      case 1:
        return Skip(8);
      case 2:
        return Length(&length) && Skip(length);
      case 3:
        return depth > 0 && SkipGroup(key, depth - 1);
      case 5:
        return Skip(4);
      default:
        return false;
    }
  }

 private:
  static constexpr int kMaxVarintBytes = 10;
  static constexpr int kMaxKeyBytes = 5;
  static constexpr uint64 kMaxLength = INT_MAX - 16;
  static constexpr int kMaxGroupDepth = 100;

  bool SkipGroup(uint32 start_key, int depth) {
    while (!at_end()) {
      uint32 key;
      if (!Key(&key))
        return false;
      if (key == 0 || (key & 7) == 4)
        return key == start_key + 1;
      if (!SkipField(key, depth))
        return false;
    }
    return false;
  }

  const uint8* at_;
  const uint8* const end_;
};

}  // namespace data_response_frame

// Decodes the |size| bytes of a frame body at |body| as
// DataResponseMessage::ParseFromArray would, without copying the data: the
// same fields taken (the last of each number with its own wire type; any
// other field skipped), the same bodies refused (see BodyReader; a required
// field missing). True with |*view| filled when it parses.
inline bool DecodeDataResponseBody(const uint8* body,
                                   size_t size,
                                   DataResponseView* view) {
  using namespace data_response_frame;
  if (size > static_cast<size_t>(INT32_MAX))
    return false;
  BodyReader reader(body, size);
  bool has_task = false, has_index = false, has_data = false;
  DataResponseView decoded;
  while (!reader.at_end()) {
    uint32 key;
    if (!reader.Key(&key))
      return false;
    uint64 value;
    if (key == kTaskIdKey) {
      if (!reader.Varint(&value))
        return false;
      decoded.task_id = value;
      has_task = true;
    } else if (key == kIndexKey) {
      if (!reader.Varint(&value))
        return false;
      decoded.index = static_cast<uint32>(value);
      has_index = true;
    } else if (key == kDataKey) {
      uint32 length;
      if (!reader.Length(&length))
        return false;
      decoded.data = reader.position();
      decoded.size = length;
      reader.Skip(length);
      has_data = true;
    } else if (key == 0 || (key & 7) == 4 || !reader.SkipField(key)) {
      return false;
    }
  }
  if (!has_task || !has_index || !has_data)
    return false;
  *view = decoded;
  return true;
}

#endif  // P2P_PROTOCOL_DATA_RESPONSE_FRAME_H_
