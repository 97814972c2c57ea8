#include "tests/support/peer_wire.h"

namespace test {

uint64 WireVarint(const std::vector<WireField>& fields, int number, uint64 fallback) {
  uint64 value = fallback;
  for (const WireField& field : fields) {
    if (field.number == number && field.wire_type == 0)
      value = field.varint;
  }
  return value;
}

std::vector<uint64> WireVarints(const std::vector<WireField>& fields, int number) {
  std::vector<uint64> values;
  for (const WireField& field : fields) {
    if (field.number == number && field.wire_type == 0)
      values.push_back(field.varint);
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
