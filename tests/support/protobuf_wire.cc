/*
 * Encodes and splits protocol-buffer fields and puts the peer frame around a body. WireWriter
 * appends to one string, each field as a key followed by its value. ReadWireFields turns such a
 * string into a list in order of arrival, which the lookup functions scan by field number. An
 * embedded message comes out as plain bytes and has to be passed through ReadWireFields again.
 */
#include "tests/support/protobuf_wire.h"

namespace test {

// Writes seven bits a byte, lowest first, with the top bit set while more follow: 300 becomes 0xAC
// 0x02, and 0 is a single zero byte.
void WireWriter::Raw(uint64 value) {
  while (value >= 0x80) {
    data_.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  data_.push_back(static_cast<char>(value));
}

void WireWriter::Varint(int field, uint64 value) {
  Raw(static_cast<uint64>(field) << 3);
  Raw(value);
}

void WireWriter::Bytes(int field, const std::string& bytes) {
  // The key holds the wire type in its low three bits: field 2 gives 2 << 3 | 2, that is 0x12.
  // Varint leaves them 0, its own wire type.
  Raw(static_cast<uint64>(field) << 3 | 2);
  Raw(bytes.size());
  data_ += bytes;
}

namespace {

bool ReadRaw(const std::string& data, size_t* at, uint64* value) {
  *value = 0;
  // The shift runs from 0 to 63 in sevens, so a varint that has not ended after ten bytes is
  // refused.
  for (int shift = 0; shift < 64; shift += 7) {
    if (*at >= data.size())
      return false;
    const uint8 byte = static_cast<uint8>(data[(*at)++]);
    *value |= static_cast<uint64>(byte & 0x7F) << shift;
    if (!(byte & 0x80))
      return true;
  }
  return false;
}

}  // namespace

bool ReadWireFields(const std::string& data, std::vector<WireField>* fields) {
  size_t at = 0;
  while (at < data.size()) {
    uint64 key = 0;
    if (!ReadRaw(data, &at, &key))
      return false;
    WireField field;
    field.number = static_cast<int>(key >> 3);
    field.wire_type = static_cast<int>(key & 7);
    if (field.wire_type == 0) {
      if (!ReadRaw(data, &at, &field.varint))
        return false;
    } else if (field.wire_type == 2) {
      uint64 length = 0;
      // Comparing with the bytes left, not adding |length| to |at|, keeps a huge length from
      // overflowing the sum.
      if (!ReadRaw(data, &at, &length) || length > data.size() - at)
        return false;
      field.bytes = data.substr(at, static_cast<size_t>(length));
      at += static_cast<size_t>(length);
    } else if (field.wire_type == 1 || field.wire_type == 5) {
      const size_t size = field.wire_type == 1 ? 8 : 4;
      if (size > data.size() - at)
        return false;
      // The value of a fixed-width field is stepped over; the field is still listed, with its
      // number and wire type only.
      at += size;
    } else {
      return false;
    }
    // Fields are appended without clearing the list, and those read before a malformed one stay in
    // it.
    fields->push_back(field);
  }
  return true;
}

uint64 WireVarint(const std::vector<WireField>& fields, int number, uint64 fallback) {
  uint64 value = fallback;
  for (const WireField& field : fields) {
    if (field.number == number && field.wire_type == 0)
      value = field.varint;
  }
  return value;
}

bool HasWireField(const std::vector<WireField>& fields, int number) {
  for (const WireField& field : fields) {
    if (field.number == number)
      return true;
  }
  return false;
}

std::vector<uint64> WireVarints(const std::vector<WireField>& fields, int number) {
  std::vector<uint64> values;
  for (const WireField& field : fields) {
    if (field.number != number)
      continue;
    if (field.wire_type == 0) {
      values.push_back(field.varint);
    } else if (field.wire_type == 2) {
      // Packed.
      size_t at = 0;
      uint64 value = 0;
      // A truncated packed value ends the loop, and the values before it are kept.
      while (at < field.bytes.size() && ReadRaw(field.bytes, &at, &value))
        values.push_back(value);
    }
  }
  return values;
}

std::vector<std::string> WireMessages(const std::vector<WireField>& fields, int number) {
  std::vector<std::string> values;
  for (const WireField& field : fields) {
    if (field.number == number && field.wire_type == 2)
      values.push_back(field.bytes);
  }
  return values;
}

std::string PeerFrame(int type, const std::string& body) {
  // The 6 is the header: four bytes of length, the version byte and the type. A body of 10 bytes
  // gives a length of 16.
  return PeerFrame(static_cast<uint32>(body.size() + 6), type, body);
}

std::string PeerFrame(uint32 length, int type, const std::string& body) {
  std::string frame;
  for (int i = 0; i < 4; ++i)
    frame.push_back(static_cast<char>(length >> (8 * i)));
  frame.push_back(1);
  frame.push_back(static_cast<char>(type));
  return frame + body;
}

}  // namespace test
