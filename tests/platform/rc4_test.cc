/*
 * Checks the cipher against known key streams and ciphertexts, then across several calls and at
 * the limits of the key length. FromHex and Bytes turn strings into bytes, and the Crypt helper
 * runs them through a new cipher, so each of its calls starts at the beginning of the key stream.
 * The test of continued calls keeps one Rc4 object instead, because the position in the stream
 * lives there.
 */
#include "platform/rc4.h"

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  // Two digits make one byte: "b239" gives 0xb2, 0x39. A last digit without a partner is dropped.
  for (size_t n = 0; n + 1 < hex.size(); n += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(n, 2), nullptr, 16)));
  return bytes;
}

std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> Crypt(const std::vector<uint8_t>& key, std::vector<uint8_t> data) {
  Rc4 rc4(key.data(), key.size());
  rc4.Crypt(data.data(), data.size());
  return data;
}

TEST(Rc4Test, KeyStreamOfRfc6229) {
  // Key stream bytes at an offset (a plaintext of zero bytes).
  const struct {
    const char* key;
    size_t offset;
    const char* stream;
  } kCases[] = {
      {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
      {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
      {"0102030405", 4096, "ff25b58995996707e51fbdf08b34d875"},
      {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
      {"0102030405060708090a0b0c0d0e0f10", 16, "5248c4959014126a6e8a84f11d1a9e1c"},
      {"0102030405060708090a0b0c0d0e0f10", 4096, "a36a4c301ae8ac13610ccbc12256cacc"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.key) + " at " + std::to_string(c.offset));
    const std::vector<uint8_t> expected = FromHex(c.stream);
    // Zero bytes XORed with the key stream are the key stream itself. For offset 4096, 4112 zero
    // bytes go in and the last 16 are compared.
    const std::vector<uint8_t> stream =
        Crypt(FromHex(c.key), std::vector<uint8_t>(c.offset + expected.size()));
    EXPECT_EQ(expected, std::vector<uint8_t>(stream.begin() + c.offset, stream.end()));
  }
}

TEST(Rc4Test, EnciphersTextWithTextKeys) {
  const struct {
    const char* key;
    const char* plain;
    const char* cipher;
  } kCases[] = {
      {"Key", "Plaintext", "bbf316e8d940af0ad3"},
      {"Wiki", "pedia", "1021bf0420"},
      {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(FromHex(c.cipher), Crypt(Bytes(c.key), Bytes(c.plain)));
    EXPECT_EQ(Bytes(c.plain), Crypt(Bytes(c.key), FromHex(c.cipher)));
  }
}

TEST(Rc4Test, CallsContinueOneKeyStream) {
  const std::vector<uint8_t> key = Bytes("Secret");
  const std::vector<uint8_t> whole = Crypt(key, Bytes("Attack at dawn"));
  std::vector<uint8_t> pieces = Bytes("Attack at dawn");
  Rc4 rc4(key.data(), key.size());
  // An empty call must not move the stream on; the next two then cover bytes 0 to 4 and 5 to 13.
  rc4.Crypt(pieces.data(), 0);
  rc4.Crypt(pieces.data(), 5);
  rc4.Crypt(pieces.data() + 5, pieces.size() - 5);
  EXPECT_EQ(whole, pieces);
}

TEST(Rc4Test, KeyOfTheLargestLength) {
  std::vector<uint8_t> key(Rc4::kMaxKeyLength);
  for (size_t n = 0; n < key.size(); ++n)
    key[n] = static_cast<uint8_t>(n);
  const std::vector<uint8_t> plain = Bytes("round trip");
  const std::vector<uint8_t> cipher = Crypt(key, plain);
  // The round trip alone would also pass if Crypt changed nothing.
  EXPECT_NE(plain, cipher);
  EXPECT_EQ(plain, Crypt(key, cipher));
}

TEST(Rc4DeathTest, RefusesKeysOfNoOrTooManyBytes) {
  // One byte over the limit; the empty key uses the same buffer, so its pointer is valid and only
  // the length is refused.
  const std::vector<uint8_t> key(Rc4::kMaxKeyLength + 1);
  EXPECT_DEATH(Rc4(key.data(), 0), "");
  EXPECT_DEATH(Rc4(key.data(), key.size()), "");
}

}  // namespace
}  // namespace platform
