/*
 * Decodes and encodes one code point at a time in UTF-8 and UTF-16. The public readers are thin
 * overloads that pass int or size_t indices to two shared templates, so both index types follow
 * the same rules. Decoding is strict and advances the caller's index even over bad input, while
 * encoding trusts its argument and picks the length from its size alone. No state is kept between
 * calls.
 */
#include "base/utf_string_conversion_utils.h"

namespace base {

namespace {

inline bool IsContinuationByte(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// Requires *index < length, because the lead byte is read before any bounds check.
template <typename Index>
bool ReadUTF8(const char* src, Index length, Index* index, unsigned int* code_point) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(src);
  Index lead_at = *index;
  unsigned char lead = s[lead_at];
  if (lead < 0x80) {
    *code_point = lead;
    return true;
  }
  *code_point = kReplacementCharacter;
  if (lead < 0xC0 || lead >= 0xFE)
    return false;  // A stray continuation byte, FE or FF: only itself.

  const Index expected = lead < 0xE0   ? 1
                         : lead < 0xF0 ? 2
                         : lead < 0xF8 ? 3
                         : lead < 0xFC ? 4
                                       : 5;
  // With lead_at below length this subtraction cannot wrap for an unsigned Index, and it avoids
  // the overflow that lead_at + expected could cause.
  if (length - lead_at - 1 < expected) {
    // Cut short by the end of the input: swallow the continuation bytes there are.
    Index i = lead_at;
    while (i + 1 < length && IsContinuationByte(s[i + 1]))
      ++i;
    *index = i;
    return false;
  }

  // Five- and six-byte forms are never valid, but their length is still computed so that the whole
  // sequence is consumed as one failure.
  bool valid = expected <= 3;
  // Keeps the payload bits of the lead byte: 5, 4 or 3 bits for 1, 2 or 3 continuation bytes.
  unsigned int value = lead & ((1u << (6 - expected)) - 1);
  for (Index k = 1; valid && k <= expected; ++k) {
    unsigned char b = s[lead_at + k];
    if (!IsContinuationByte(b)) {
      valid = false;
      break;
    }
    value = (value << 6) | (b & 0x3F);
    // Two 6-bit groups are still to come, so 0x110 here means at least 0x110000. F4 90 gives (4 <<
    // 6) | 0x10 = 0x110 and is rejected.
    if (expected == 3 && k == 1 && value >= 0x110)
      valid = false;  // Beyond U+10FFFF.
  }
  if (valid) {
    // Smallest value that needs each length, indexed by continuation count; C0 80 decodes to 0,
    // below 0x80, and is rejected.
    static const unsigned int kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (value < kLeast[expected] || (value >= 0xD800 && value <= 0xDFFF))
      valid = false;  // Overlong form or encoded surrogate.
  }
  if (valid) {
    *index = lead_at + expected;
    *code_point = value;
    return true;
  }

  // Stops before the first byte that is not a continuation, so that byte is read afresh: E2 82 41
  // fails on E2 82 and 41 is still decoded as a letter. The length check above keeps these reads
  // in bounds.
  Index consumed = 0;
  while (consumed < expected && IsContinuationByte(s[lead_at + 1 + consumed]))
    ++consumed;
  *index = lead_at + consumed;
  return false;
}

// An unpaired surrogate consumes only itself, so the unit after it is decoded on its own.
template <typename Index>
bool ReadUTF16(const char16* src, Index length, Index* index, unsigned int* code_point) {
  Index i = *index;
  unsigned int unit = src[i];
  if (unit < 0xD800 || unit > 0xDFFF) {
    *code_point = unit;
    return true;
  }
  if (unit <= 0xDBFF && i + 1 < length) {
    unsigned int trail = src[i + 1];
    if (trail >= 0xDC00 && trail <= 0xDFFF) {
      *code_point = 0x10000 + ((unit - 0xD800) << 10) + (trail - 0xDC00);
      *index = i + 1;
      return true;
    }
  }
  *code_point = kReplacementCharacter;
  return false;
}

}  // namespace

bool ReadCodePoint(const char* src, int length, int* index, unsigned int* code_point) {
  return ReadUTF8(src, length, index, code_point);
}

bool ReadCodePoint(const char16* src, int length, int* index, unsigned int* code_point) {
  return ReadUTF16(src, length, index, code_point);
}

bool ReadCodePoint(const char* src,
                   size_t length,
                   size_t* index,
                   unsigned int* code_point) {
  return ReadUTF8(src, length, index, code_point);
}

bool ReadCodePoint(const char16* src,
                   size_t length,
                   size_t* index,
                   unsigned int* code_point) {
  return ReadUTF16(src, length, index, code_point);
}

size_t AppendCodePoint(unsigned int code_point, std::string* output) {
  if (code_point <= 0x7F) {
    output->push_back(static_cast<char>(code_point));
    return 1;
  }
  char bytes[4];
  size_t count;
  if (code_point <= 0x7FF) {
    bytes[0] = static_cast<char>(0xC0 | (code_point >> 6));
    count = 2;
  } else if (code_point <= 0xFFFF) {
    bytes[0] = static_cast<char>(0xE0 | (code_point >> 12));
    bytes[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    count = 3;
  } else {
    bytes[0] = static_cast<char>(0xF0 | ((code_point >> 18) & 0x07));
    bytes[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    count = 4;
  }
  // Every multi-byte form ends with the low six bits; U+20AC becomes E2 82 AC.
  bytes[count - 1] = static_cast<char>(0x80 | (code_point & 0x3F));
  output->append(bytes, count);
  return count;
}

size_t AppendCodePoint(unsigned int code_point, string16* output) {
  if (code_point <= 0xFFFF) {
    output->push_back(static_cast<char16>(code_point));
    return 1;
  }
  // 0xD7C0 is 0xD800 - (0x10000 >> 10), which folds in the 0x10000 offset: U+1F600 gives D7C0 + 7D
  // = D83D, then DE00.
  output->push_back(static_cast<char16>(0xD7C0 + (code_point >> 10)));
  output->push_back(static_cast<char16>(0xDC00 | (code_point & 0x3FF)));
  return 2;
}

}  // namespace base
