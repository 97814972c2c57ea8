// The account protocol written out by hand for tests: the protocol-buffer wire
// form of the nine account messages and the account frame around them, built
// field by field without the generated classes, so that the client's code is
// checked against an independent encoding. Used by the account-server double
// and the message tables; plain functions, any thread.
#ifndef TESTS_SUPPORT_ACCOUNT_WIRE_H_
#define TESTS_SUPPORT_ACCOUNT_WIRE_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

namespace test {

// A message body written field by field, in the order of the calls.
class WireWriter {
 public:
  WireWriter& String(int field, const std::string& value);
  // int32 is written sign-extended to 64 bits (ten bytes when negative).
  WireWriter& Int32(int field, int32_t value);
  WireWriter& Uint32(int field, uint32_t value);
  // Any varint, for fields the schema does not define.
  WireWriter& Varint(int field, uint64_t value);
  const std::string& bytes() const { return bytes_; }

 private:
  void Tag(int field, int wire_type);
  void RawVarint(uint64_t value);

  std::string bytes_;
};

// One field read from a body.
struct WireField {
  int number = 0;
  int wire_type = 0;  // 0 varint, 2 length-delimited; others are refused
  uint64_t varint = 0;
  std::string bytes;
};

// Splits |body| into its fields; false when it is not a valid encoding of
// varint and length-delimited fields.
bool ParseWireFields(const std::string& body, std::vector<WireField>* fields);

namespace account_wire {

const size_t kHeaderSize = 6;

// A frame: |length| little-endian, |marker|, |type|, then |body|.
std::string RawFrame(uint32_t length,
                     uint8_t marker,
                     uint8_t type,
                     const std::string& body);
// A well-formed frame: the body's length, marker 0x01.
std::string Frame(uint8_t type, const std::string& body);

std::string Heartbeat();
std::string LoginReqBody(const std::string& username, const std::string& password);
std::string LogoutReqBody(const std::string& username);
std::string TokenReqBody(int32_t isagent,
                         const std::string& username,
                         int32_t userid,
                         const std::string& agentname,
                         const std::string& agentaccount,
                         int32_t gameid);
std::string BussinessTokenReqBody(int32_t isagent,
                                  const std::string& username,
                                  int32_t userid,
                                  const std::string& agentname,
                                  const std::string& agentaccount,
                                  int32_t gameid,
                                  int32_t business_id,
                                  const std::string& reserved);
std::string LoginRepBody(const std::string& username, int32_t userid, uint32_t status);
std::string LogoutRepBody(const std::string& username, uint32_t status);
std::string TokenRepBody(const std::string& username,
                         int32_t gameid,
                         int32_t status,
                         const std::optional<std::string>& token);
std::string BussinessTokenRepBody(const std::string& username,
                                  int32_t gameid,
                                  int32_t status,
                                  int32_t business_id,
                                  const std::string& reserved,
                                  const std::optional<std::string>& token);

// "0a 03 61" -> the bytes; spaces are ignored.
std::string FromHex(const std::string& hex);
// The bytes as "0a 03 61".
std::string ToHex(const std::string& bytes);

}  // namespace account_wire

}  // namespace test

#endif  // TESTS_SUPPORT_ACCOUNT_WIRE_H_
