// A small reader and writer of the protocol-buffer wire format (varints and
// length-delimited fields), for test doubles that speak the peer protocol
// without the engine's generated message classes: a process that loads the
// engine library must not register the engine's message descriptors a second
// time, and a double that encodes on its own also checks the engine's
// encoding independently.
#ifndef TESTS_SUPPORT_PROTOBUF_WIRE_H_
#define TESTS_SUPPORT_PROTOBUF_WIRE_H_

#include <stddef.h>

#include <string>
#include <vector>

#include "base/basictypes.h"

namespace test {

class WireWriter {
 public:
  void Varint(int field, uint64 value);
  void Bytes(int field, const std::string& bytes);
  const std::string& data() const { return data_; }

 private:
  void Raw(uint64 value);
  std::string data_;
};

// One field as read: its number, wire type and value (varint or bytes).
struct WireField {
  int number = 0;
  int wire_type = 0;
  uint64 varint = 0;
  std::string bytes;
};

// Splits |data| into fields; false for malformed input (a truncated field, a
// group or an unknown wire type).
bool ReadWireFields(const std::string& data, std::vector<WireField>* fields);

// The last varint of field |number|, or |fallback|; every varint of it.
uint64 WireVarint(const std::vector<WireField>& fields, int number, uint64 fallback = 0);
bool HasWireField(const std::vector<WireField>& fields, int number);
std::vector<uint64> WireVarints(const std::vector<WireField>& fields, int number);
std::vector<std::string> WireMessages(const std::vector<WireField>& fields, int number);

// A peer-protocol frame: length (whole frame, little-endian), 0x01, type,
// body. The second form writes |length| as given, right or wrong.
std::string PeerFrame(int type, const std::string& body);
std::string PeerFrame(uint32 length, int type, const std::string& body);

}  // namespace test

#endif  // TESTS_SUPPORT_PROTOBUF_WIRE_H_
