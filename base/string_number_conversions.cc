/*
 * Converts integers, doubles and raw bytes to text and back, independently of the process locale.
 * Integer formatters share one template that fills a stack buffer. Integer parsers pass a range
 * and a traits type to IteratorRangeToNumber, which deals with white space and sign before
 * ParsePositive or ParseNegative reads the digits. Parsers may write their output even when they
 * return false, so callers must check the result before using the value.
 */
#include "base/string_number_conversions.h"

#include <errno.h>
#include <limits.h>
#include <locale.h>
#include <stdlib.h>

#include <array>
#include <charconv>
#include <limits>
#include <type_traits>

#include "base/logging.h"

namespace base {

namespace {

// Decimal formatting -----------------------------------------------------------------

template <typename Char, typename Int>
std::basic_string<Char> IntToStringT(Int value) {
  typedef typename std::make_unsigned<Int>::type Unsigned;
  // Three characters per byte of the value plus one for the sign.
  const size_t kOutputBufSize = 3 * sizeof(Int) + 1;
  std::array<Char, kOutputBufSize> outbuf;

  // Constant false for unsigned types. For the lowest int, 0 - 2147483648 wraps in 32 bits to
  // 2147483648, which int cannot hold.
  const bool is_negative = value < 0;
  // Negating in the unsigned type also covers the most negative value.
  Unsigned magnitude = is_negative
                           ? static_cast<Unsigned>(0 - static_cast<Unsigned>(value))
                           : static_cast<Unsigned>(value);

  auto it = outbuf.end();
  // Digits come out lowest first, so the buffer fills backwards: 305 stores 5, 0, 3. Testing after
  // the body lets 0 still produce one digit.
  do {
    --it;
    // The first slot is a spare that even the longest text leaves free: an int has 13 slots and
    // needs at most 11, an int64 has 25 and needs 20.
    DCHECK(it != outbuf.begin());
    *it = static_cast<Char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (is_negative) {
    --it;
    DCHECK(it != outbuf.begin());
    *it = static_cast<Char>('-');
  }
  return std::basic_string<Char>(it, outbuf.end());
}

// Integer parsing --------------------------------------------------------------------

// White space skipped (but not accepted) before a number: the "C" classification of
// isspace for bytes; for UTF-16 units, the characters with the Unicode White_Space
// property, independent of the process locale.
bool IsLeadingWhitespace(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return (u >= 0x09 && u <= 0x0D) || u == 0x20;
}

bool IsLeadingWhitespace(char16 c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Leaves |digit| untouched on failure. Only ASCII characters match, and letters only in base 16:
// 'c' gives 12 there and fails in base 10.
template <int kBase, typename Char>
bool CharToDigit(Char c, unsigned* digit) {
  if (c >= '0' && c <= '9') {
    *digit = static_cast<unsigned>(c - '0');
    return true;
  }
  if (kBase == 16) {
    if (c >= 'a' && c <= 'f') {
      *digit = static_cast<unsigned>(c - 'a' + 10);
      return true;
    }
    if (c >= 'A' && c <= 'F') {
      *digit = static_cast<unsigned>(c - 'A' + 10);
      return true;
    }
  }
  return false;
}

// Describes one parser: the output type, the type the positive value is accumulated
// in, the base and the two limits.
template <typename OutputType, typename PositiveType, int kNumberBase>
struct ParserTraits {
  typedef OutputType Output;
  typedef PositiveType Positive;
  static const int kBase = kNumberBase;
  static Positive Max() { return std::numeric_limits<Positive>::max(); }
  static Output Min() { return std::numeric_limits<Output>::min(); }
};

typedef ParserTraits<int, int, 10> IntTraits;
typedef ParserTraits<int64, int64, 10> Int64Traits;
typedef ParserTraits<int, uint32, 16> HexIntTraits;

// Skips the "0x" or "0X" that may start a hexadecimal number.
template <typename Traits, typename Iter>
Iter SkipHexPrefix(Iter begin, Iter end) {
  // The sign is consumed before this runs, so "-0x1F" reads as -31. In base 10 nothing is skipped,
  // and "0x1F" stops at the 'x'.
  if (Traits::kBase == 16 && end - begin >= 2 && begin[0] == '0' &&
      (begin[1] == 'x' || begin[1] == 'X')) {
    return begin + 2;
  }
  return begin;
}

// Expects the sign to be gone already. A bad character stops it with the value so far: "12a"
// stores 12 and returns false.
template <typename Traits, typename Iter>
bool ParsePositive(Iter begin, Iter end, typename Traits::Output* output) {
  typedef typename Traits::Output Output;
  typedef typename Traits::Positive Positive;
  const Positive kBase = static_cast<Positive>(Traits::kBase);
  const Positive kMax = Traits::Max();

  *output = 0;
  if (begin == end)
    return false;
  begin = SkipHexPrefix<Traits>(begin, end);

  Positive value = 0;
  for (Iter current = begin; current != end; ++current) {
    unsigned digit = 0;
    if (!CharToDigit<Traits::kBase>(*current, &digit)) {
      *output = static_cast<Output>(value);
      return false;
    }
    // Tests before multiplying, since signed overflow is undefined. For int, kMax / 10 is
    // 214748364 and kMax % 10 is 7, so after those nine digits a 7 still fits, while an 8 stores
    // 2147483647 and fails. A first digit fits in any case.
    if (current != begin &&
        (value > kMax / kBase ||
         (value == kMax / kBase && static_cast<Positive>(digit) > kMax % kBase))) {
      *output = static_cast<Output>(kMax);
      return false;
    }
    value = value * kBase + static_cast<Positive>(digit);
  }
  *output = static_cast<Output>(value);
  return true;
}

// Counts downward from zero because the lowest value has no positive counterpart: 2147483648 does
// not fit in an int.
template <typename Traits, typename Iter>
bool ParseNegative(Iter begin, Iter end, typename Traits::Output* output) {
  typedef typename Traits::Output Output;
  const Output kBase = static_cast<Output>(Traits::kBase);
  const Output kMin = Traits::Min();

  *output = 0;
  if (begin == end)
    return false;
  begin = SkipHexPrefix<Traits>(begin, end);

  Output value = 0;
  for (Iter current = begin; current != end; ++current) {
    unsigned digit = 0;
    if (!CharToDigit<Traits::kBase>(*current, &digit)) {
      *output = value;
      return false;
    }
    // Mirrors the check in ParsePositive. Division truncates toward zero, so kMin / 10 is
    // -214748364 and kMin % 10 is -8, negated to compare with the digit. "-2147483648" passes;
    // "-2147483649" stores kMin and fails.
    if (current != begin &&
        (value < kMin / kBase ||
         (value == kMin / kBase && static_cast<Output>(digit) > -(kMin % kBase)))) {
      *output = kMin;
      return false;
    }
    value = value * kBase - static_cast<Output>(digit);
  }
  *output = value;
  return true;
}

// Takes at most one sign, so "+-5" stores 0 and fails, '-' being no digit. White space makes the
// result false but parsing goes on: " 42" still stores 42.
template <typename Traits, typename Iter>
bool IteratorRangeToNumber(Iter begin, Iter end, typename Traits::Output* output) {
  bool valid = true;
  while (begin != end && IsLeadingWhitespace(*begin)) {
    valid = false;
    ++begin;
  }
  if (begin != end && *begin == '-') {
    if (!ParseNegative<Traits>(begin + 1, end, output))
      valid = false;
    return valid;
  }
  if (begin != end && *begin == '+')
    ++begin;
  if (!ParsePositive<Traits>(begin, end, output))
    valid = false;
  return valid;
}

// Floating point ---------------------------------------------------------------------

// The "C" locale object every floating-point conversion uses, so that the process
// locale (set from the environment by Qt) never changes the decimal point.
locale_t ClassicLocale() {
  // Created once, on the first call, even when threads race, and then shared by later calls
  // without being freed.
  static const locale_t classic = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  CHECK(classic);
  return classic;
}

// Hexadecimal bytes ------------------------------------------------------------------

const char kHexChars[] = "0123456789ABCDEF";

}  // namespace

std::string IntToString(int value) {
  return IntToStringT<char>(value);
}

string16 IntToWString(int value) {
  return IntToStringT<char16>(value);
}

std::string UintToString(unsigned int value) {
  return IntToStringT<char>(value);
}

string16 UintToWString(unsigned int value) {
  return IntToStringT<char16>(value);
}

std::string Int64ToString(int64 value) {
  return IntToStringT<char>(value);
}

string16 Int64ToWString(int64 value) {
  return IntToStringT<char16>(value);
}

std::string Uint64ToString(uint64 value) {
  return IntToStringT<char>(value);
}

string16 Uint64ToWString(uint64 value) {
  return IntToStringT<char16>(value);
}

std::string DoubleToString(double value) {
  // Large enough for the longest fixed-point text of a double: a sign, 309 integer
  // digits, the point and six decimals.
  char buffer[2 + std::numeric_limits<double>::max_exponent10 + 1 + 1 + 6 + 16];
  // to_chars adds no terminating NUL, so result.ptr must mark the end of the text. Values are
  // rounded to six decimals: 1.5 gives "1.500000" and 0.0000001 gives "0.000000".
  const std::to_chars_result result =
      std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 6);
  CHECK(result.ec == std::errc());
  return std::string(buffer, result.ptr);
}

// Writes the high four bits first, so the bytes 0x0A 0xFF become "0AFF". A zero |size| gives an
// empty string without reading |bytes|.
std::string HexEncode(const void* bytes, size_t size) {
  const unsigned char* data = static_cast<const unsigned char*>(bytes);
  std::string result(size * 2, '\0');
  for (size_t i = 0; i < size; ++i) {
    result[i * 2] = kHexChars[data[i] >> 4];
    result[i * 2 + 1] = kHexChars[data[i] & 0x0F];
  }
  return result;
}

bool StringToInt(const std::string& input, int* output) {
  return IteratorRangeToNumber<IntTraits>(input.begin(), input.end(), output);
}

bool StringToInt(std::string::const_iterator begin,
                 std::string::const_iterator end,
                 int* output) {
  return IteratorRangeToNumber<IntTraits>(begin, end, output);
}

bool StringToInt(const char* begin, const char* end, int* output) {
  return IteratorRangeToNumber<IntTraits>(begin, end, output);
}

bool StringToInt(const string16& input, int* output) {
  return IteratorRangeToNumber<IntTraits>(input.begin(), input.end(), output);
}

bool StringToInt(string16::const_iterator begin,
                 string16::const_iterator end,
                 int* output) {
  return IteratorRangeToNumber<IntTraits>(begin, end, output);
}

bool StringToInt(const char16* begin, const char16* end, int* output) {
  return IteratorRangeToNumber<IntTraits>(begin, end, output);
}

bool StringToInt64(const std::string& input, int64* output) {
  return IteratorRangeToNumber<Int64Traits>(input.begin(), input.end(), output);
}

bool StringToInt64(std::string::const_iterator begin,
                   std::string::const_iterator end,
                   int64* output) {
  return IteratorRangeToNumber<Int64Traits>(begin, end, output);
}

bool StringToInt64(const char* begin, const char* end, int64* output) {
  return IteratorRangeToNumber<Int64Traits>(begin, end, output);
}

bool StringToInt64(const string16& input, int64* output) {
  return IteratorRangeToNumber<Int64Traits>(input.begin(), input.end(), output);
}

bool StringToInt64(string16::const_iterator begin,
                   string16::const_iterator end,
                   int64* output) {
  return IteratorRangeToNumber<Int64Traits>(begin, end, output);
}

bool StringToInt64(const char16* begin, const char16* end, int64* output) {
  return IteratorRangeToNumber<Int64Traits>(begin, end, output);
}

// Digits accumulate in uint32, so "0xFFFFFFFF" is accepted and becomes -1. After a minus sign the
// int range applies: "-80000000" is the lowest value accepted.
bool HexStringToInt(const std::string& input, int* output) {
  return IteratorRangeToNumber<HexIntTraits>(input.begin(), input.end(), output);
}

bool HexStringToInt(std::string::const_iterator begin,
                    std::string::const_iterator end,
                    int* output) {
  return IteratorRangeToNumber<HexIntTraits>(begin, end, output);
}

bool HexStringToInt(const char* begin, const char* end, int* output) {
  return IteratorRangeToNumber<HexIntTraits>(begin, end, output);
}

bool StringToDouble(const std::string& input, double* output) {
  // strtod_l does not clear errno on success, so an ERANGE left by an earlier call would make a
  // good number fail.
  errno = 0;
  char* endptr = NULL;
  *output = strtod_l(input.c_str(), &endptr, ClassicLocale());
  // strtod_l skips leading white space and stops at the first character it cannot use, so both are
  // checked here. Comparing with the full length refuses "1.5x" and text with an embedded NUL. The
  // empty test must precede input[0].
  return errno != ERANGE && !input.empty() && input.c_str() + input.length() == endptr &&
         !IsLeadingWhitespace(input[0]);
}

// Appends to |output|, which must start empty. No prefix is skipped, so "0x41" fails at the 'x'.
bool HexStringToBytes(const std::string& input, std::vector<uint8>* output) {
  DCHECK_EQ(output->size(), 0u);
  const size_t count = input.size();
  if (count == 0 || (count % 2) != 0)
    return false;
  for (size_t i = 0; i < count / 2; ++i) {
    unsigned high = 0;
    unsigned low = 0;
    // A bad pair ends the call but earlier bytes remain: "0Azz" returns false with 0x0A in
    // |output|.
    if (!CharToDigit<16>(input[i * 2], &high) || !CharToDigit<16>(input[i * 2 + 1], &low))
      return false;
    output->push_back(static_cast<uint8>((high << 4) | low));
  }
  return true;
}

}  // namespace base
