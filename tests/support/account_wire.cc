/*
 * Encodes and decodes protocol-buffer bodies by hand and puts the six-byte account header in front
 * of them. The body builders chain WireWriter calls, which append a tag and then a value to one
 * growing string, so the order of calls is the order of the bytes. Frame wraps such a body for
 * sending, while ParseWireFields goes the other way and splits a body, without its header, into
 * numbered fields. The hex helpers turn bytes into readable text and back.
 */
#include "tests/support/account_wire.h"

#include <stdio.h>

namespace test {

void WireWriter::Tag(int field, int wire_type) {
  // The low three bits hold the wire type and the rest the field number: field 2 of type 2 gives 2
  // << 3 | 2 = 18, the byte 12 in hex. From field 16 on the tag needs a second byte, so it is
  // written as a varint too.
  RawVarint(static_cast<uint64_t>(field) << 3 | static_cast<uint64_t>(wire_type));
}

void WireWriter::RawVarint(uint64_t value) {
  // Seven bits go out at a time, lowest first, and the top bit marks that more follow: 300 becomes
  // ac 02. Zero skips the loop and is written as a single 00 byte.
  while (value >= 0x80) {
    bytes_ += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  bytes_ += static_cast<char>(value);
}

WireWriter& WireWriter::String(int field, const std::string& value) {
  Tag(field, 2);
  // The length counts bytes, not characters. An empty string still writes its tag and a zero
  // length, so the field is present.
  RawVarint(value.size());
  bytes_ += value;
  return *this;
}

WireWriter& WireWriter::Int32(int field, int32_t value) {
  // For example, -1 goes out as nine ff bytes and a final 01.
  return Varint(field, static_cast<uint64_t>(static_cast<int64_t>(value)));
}

WireWriter& WireWriter::Uint32(int field, uint32_t value) {
  return Varint(field, value);
}

WireWriter& WireWriter::Varint(int field, uint64_t value) {
  Tag(field, 0);
  RawVarint(value);
  return *this;
}

namespace {

// Moves *offset past the bytes it reads, also when it fails. False means that the body ended
// inside the varint or that ten bytes passed without a final one; *value is then only partly
// filled.
bool ReadVarint(const std::string& body, size_t* offset, uint64_t* value) {
  *value = 0;
  // Shifts 0 to 63 allow ten bytes, enough for 64 bits, and keep the shift below the width of the
  // type.
  for (int shift = 0; shift < 64; shift += 7) {
    if (*offset >= body.size())
      return false;
    const uint8_t byte = static_cast<uint8_t>(body[(*offset)++]);
    *value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if (!(byte & 0x80))
      return true;
  }
  return false;
}

}  // namespace

bool ParseWireFields(const std::string& body, std::vector<WireField>* fields) {
  // An empty body is valid and gives no fields. After a failure the fields read before the bad one
  // stay in the vector, so the return value has to be checked first.
  fields->clear();
  size_t offset = 0;
  while (offset < body.size()) {
    uint64_t tag = 0;
    // Protocol buffers have no field number 0, so a zero tag byte is refused.
    if (!ReadVarint(body, &offset, &tag) || (tag >> 3) == 0)
      return false;
    WireField field;
    field.number = static_cast<int>(tag >> 3);
    field.wire_type = static_cast<int>(tag & 7);
    if (field.wire_type == 0) {
      if (!ReadVarint(body, &offset, &field.varint))
        return false;
    } else if (field.wire_type == 2) {
      uint64_t size = 0;
      // offset never passes the end of the body, so the subtraction cannot wrap. Adding a huge
      // size to offset instead could overflow and pass the check.
      if (!ReadVarint(body, &offset, &size) || size > body.size() - offset)
        return false;
      field.bytes = body.substr(offset, static_cast<size_t>(size));
      offset += static_cast<size_t>(size);
    } else {
      return false;
    }
    fields->push_back(field);
  }
  return true;
}

namespace account_wire {

std::string RawFrame(uint32_t length,
                     uint8_t marker,
                     uint8_t type,
                     const std::string& body) {
  std::string frame;
  // Lowest byte first: a length of 300 gives 2c 01 00 00. The length is not compared with the
  // body, so a test can build a frame whose header disagrees with it.
  for (int i = 0; i < 4; ++i)
    frame += static_cast<char>((length >> (8 * i)) & 0xff);
  frame += static_cast<char>(marker);
  frame += static_cast<char>(type);
  return frame + body;
}

std::string Frame(uint8_t type, const std::string& body) {
  // The length covers the body alone, not the six header bytes.
  return RawFrame(static_cast<uint32_t>(body.size()), 0x01, type, body);
}

std::string Heartbeat() {
  // With no body the frame is just the header: 00 00 00 00 01 01.
  return Frame(1, std::string());
}

std::string LoginReqBody(const std::string& username, const std::string& password) {
  return WireWriter().String(1, username).String(2, password).bytes();
}

std::string LogoutReqBody(const std::string& username) {
  return WireWriter().String(1, username).bytes();
}

std::string TokenReqBody(int32_t isagent,
                         const std::string& username,
                         int32_t userid,
                         const std::string& agentname,
                         const std::string& agentaccount,
                         int32_t gameid) {
  return WireWriter()
      .Int32(1, isagent)
      .String(2, username)
      .Int32(3, userid)
      .String(4, agentname)
      .String(5, agentaccount)
      .Int32(6, gameid)
      .bytes();
}

std::string BussinessTokenReqBody(int32_t isagent,
                                  const std::string& username,
                                  int32_t userid,
                                  const std::string& agentname,
                                  const std::string& agentaccount,
                                  int32_t gameid,
                                  int32_t business_id,
                                  const std::string& reserved) {
  // Two encoded bodies joined together are again a valid body, because each field carries its own
  // tag. Fields 7 and 8 simply follow fields 1 to 6.
  return TokenReqBody(isagent, username, userid, agentname, agentaccount, gameid) +
         WireWriter().Int32(7, business_id).String(8, reserved).bytes();
}

std::string LoginRepBody(const std::string& username, int32_t userid, uint32_t status) {
  return WireWriter().String(1, username).Int32(2, userid).Uint32(3, status).bytes();
}

std::string LogoutRepBody(const std::string& username, uint32_t status) {
  return WireWriter().String(1, username).Uint32(2, status).bytes();
}

std::string TokenRepBody(const std::string& username,
                         int32_t gameid,
                         int32_t status,
                         const std::optional<std::string>& token) {
  WireWriter writer;
  writer.String(1, username).Int32(2, gameid).Int32(3, status);
  // No token leaves field 4 out altogether, while an empty token is written with length zero; a
  // reader can tell the two apart.
  if (token)
    writer.String(4, *token);
  return writer.bytes();
}

std::string BussinessTokenRepBody(const std::string& username,
                                  int32_t gameid,
                                  int32_t status,
                                  int32_t business_id,
                                  const std::string& reserved,
                                  const std::optional<std::string>& token) {
  WireWriter writer;
  writer.String(1, username)
      .Int32(2, gameid)
      .Int32(3, status)
      .Int32(4, business_id)
      .String(5, reserved);
  if (token)
    writer.String(6, *token);
  return writer.bytes();
}

std::string FromHex(const std::string& hex) {
  std::string digits;
  for (char c : hex) {
    if (c != ' ')
      digits += c;
  }
  std::string bytes;
  // Takes digits in pairs, so an odd last digit is left out: "0a 3" gives one byte. std::stoul
  // throws when a pair does not start with a number.
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    bytes += static_cast<char>(std::stoul(digits.substr(i, 2), nullptr, 16));
  return bytes;
}

std::string ToHex(const std::string& bytes) {
  std::string hex;
  char digits[4];
  // The unsigned type matters: a negative char such as 0x80 would be widened with its sign and
  // print as ffffff80.
  for (unsigned char c : bytes) {
    // The space goes before every byte but the first. The longest piece, a space and two digits,
    // fills the four chars with its terminator.
    snprintf(digits, sizeof(digits), hex.empty() ? "%02x" : " %02x", c);
    hex += digits;
  }
  return hex;
}

}  // namespace account_wire

}  // namespace test
