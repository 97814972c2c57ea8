/*
 * Converts between bytes and Base64 text by way of 24-bit groups, three bytes on one side and four
 * characters on the other. Encoding cuts each group into 6-bit indexes into kAlphabet; decoding
 * ORs together entries from four tables, one per character position, built at compile time. Both
 * directions fill a local string and swap it into |*output| at the end, so a failed decode changes
 * nothing.
 */
#include "base/base64.h"

#include <array>

#include "base/basictypes.h"

namespace base {

namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Marks a character outside the alphabet; ORed with any valid group value it
// gives itself, since valid values stay below 2^24.
const uint32 kBadChar = 0x01FFFFFF;

typedef std::array<uint32, 256> DecodeTable;

// The value of each character, shifted to its place (0 to 3) in a 24-bit group.
constexpr DecodeTable MakeDecodeTable(int place) {
  DecodeTable table{};
  for (int c = 0; c < 256; ++c)
    table[c] = kBadChar;
  // Runs after the fill with kBadChar, so just the 64 alphabet entries become valid. "=" stays
  // bad, which rejects padding anywhere but at the end.
  for (int value = 0; value < 64; ++value)
    table[static_cast<unsigned char>(kAlphabet[value])] = static_cast<uint32>(value)
                                                          << (18 - 6 * place);
  return table;
}

constexpr DecodeTable kDecode0 = MakeDecodeTable(0);
constexpr DecodeTable kDecode1 = MakeDecodeTable(1);
constexpr DecodeTable kDecode2 = MakeDecodeTable(2);
constexpr DecodeTable kDecode3 = MakeDecodeTable(3);

// The cast keeps bytes above 0x7F from becoming negative indexes where char is signed.
inline uint32 Lookup(const DecodeTable& table, char c) {
  return table[static_cast<unsigned char>(c)];
}

}  // namespace

bool Base64Encode(StringSlice input, std::string* output) {
  const size_t n = input.size();
  std::string encoded((n + 2) / 3 * 4 + 1, '\0');
  const unsigned char* in = reinterpret_cast<const unsigned char*>(input.data());
  char* out = &encoded[0];
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // "Man" gives 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
    const uint32 group = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    *out++ = kAlphabet[group >> 18];
    *out++ = kAlphabet[(group >> 12) & 0x3F];
    *out++ = kAlphabet[(group >> 6) & 0x3F];
    *out++ = kAlphabet[group & 0x3F];
  }
  // A leftover of one or two bytes is filled up with zero bits: "M" becomes "TQ==" and "Ma"
  // becomes "TWE=".
  if (n - i == 1) {
    const uint32 group = in[i] << 16;
    *out++ = kAlphabet[group >> 18];
    *out++ = kAlphabet[(group >> 12) & 0x3F];
    *out++ = '=';
    *out++ = '=';
  } else if (n - i == 2) {
    const uint32 group = (in[i] << 16) | (in[i + 1] << 8);
    *out++ = kAlphabet[group >> 18];
    *out++ = kAlphabet[(group >> 12) & 0x3F];
    *out++ = kAlphabet[(group >> 6) & 0x3F];
    *out++ = '=';
  }
  encoded.resize(out - encoded.data());
  output->swap(encoded);
  return true;
}

bool Base64Decode(StringSlice input, std::string* output) {
  if (input.empty()) {
    output->clear();
    return true;
  }
  size_t length = input.size();
  if (length < 4 || length % 4 != 0)
    return false;
  const char* in = input.data();
  // With the length a multiple of 4 and at most two "=" removed, the loop below leaves 0, 2 or 3
  // characters, never 1. A third "=", as in "A===", stays in and fails the lookup.
  if (in[length - 1] == '=') {
    --length;
    if (in[length - 1] == '=')
      --length;
  }

  std::string decoded(input.size() / 4 * 3 + 2, '\0');
  char* out = &decoded[0];
  size_t i = 0;
  for (; i + 4 <= length; i += 4) {
    const uint32 group = Lookup(kDecode0, in[i]) | Lookup(kDecode1, in[i + 1]) |
                         Lookup(kDecode2, in[i + 2]) | Lookup(kDecode3, in[i + 3]);
    if (group == kBadChar)
      return false;
    *out++ = static_cast<char>(group >> 16);
    *out++ = static_cast<char>(group >> 8);
    *out++ = static_cast<char>(group);
  }
  if (length - i == 3) {
    const uint32 group = Lookup(kDecode0, in[i]) | Lookup(kDecode1, in[i + 1]) |
                         Lookup(kDecode2, in[i + 2]);
    if (group == kBadChar)
      return false;
    *out++ = static_cast<char>(group >> 16);
    *out++ = static_cast<char>(group >> 8);
  } else if (length - i == 2) {
    const uint32 group = Lookup(kDecode0, in[i]) | Lookup(kDecode1, in[i + 1]);
    if (group == kBadChar)
      return false;
    *out++ = static_cast<char>(group >> 16);
  }
  decoded.resize(out - decoded.data());
  output->swap(decoded);
  return true;
}

}  // namespace base
