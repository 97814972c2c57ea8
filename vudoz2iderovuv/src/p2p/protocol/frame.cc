/*
 * Packs and unpacks the 6-byte frame header byte by byte, so the result does not depend on the
 * host's byte order or alignment. FrameBodySizeToRead turns a length field into a bounded body
 * size, and IsValidFrame builds on it to check a complete frame.
 */
#include "p2p/protocol/frame.h"

uint32 MaxFrameBodySize(FrameLength rule) {
  return rule == FrameLength::kWholeFrame ? kMaxPeerFrameBodySize
                                          : kMaxAccountFrameBodySize;
}

FrameHeader ReadFrameHeader(const uint8* bytes) {
  FrameHeader header;
  header.length = static_cast<uint32>(bytes[0]) | static_cast<uint32>(bytes[1]) << 8 |
                  static_cast<uint32>(bytes[2]) << 16 |
                  static_cast<uint32>(bytes[3]) << 24;
  header.version = bytes[4];
  header.type = bytes[5];
  return header;
}

void WriteFrameHeader(uint32 length, uint8 type, uint8* bytes) {
  bytes[0] = static_cast<uint8>(length);
  bytes[1] = static_cast<uint8>(length >> 8);
  bytes[2] = static_cast<uint8>(length >> 16);
  bytes[3] = static_cast<uint8>(length >> 24);
  bytes[4] = kFrameVersion;
  bytes[5] = type;
}

int64 FrameBodySizeToRead(FrameLength rule, uint32 length) {
  uint32 body_size = length;
  if (rule == FrameLength::kWholeFrame) {
    // Unsigned subtraction would turn a length of 5 into 4294967295; a length of 6 gives an empty
    // body.
    if (length < kFrameHeaderSize)
      return -1;
    body_size = length - kFrameHeaderSize;
  }
  if (body_size > MaxFrameBodySize(rule))
    return -1;
  return body_size;
}

bool IsValidFrame(FrameLength rule, const uint8* bytes, size_t size) {
  if (size < kFrameHeaderSize)
    return false;
  const FrameHeader header = ReadFrameHeader(bytes);
  const int64 body_size = FrameBodySizeToRead(rule, header.length);
  // A 106-byte frame must announce 106 under kWholeFrame but 100 under kBodyOnly.
  if (body_size < 0 || static_cast<uint64>(body_size) + kFrameHeaderSize != size)
    return false;
  return header.version == kFrameVersion;
}
