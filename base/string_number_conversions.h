// Conversions between numbers and their texts: decimal formatting of integers,
// fixed-point formatting of doubles, whole-text decimal and hexadecimal parsing with
// overflow clamping, floating-point parsing, and hexadecimal encoding of bytes.
// Every conversion follows the "C" rules ("." as the decimal point, no grouping)
// whatever the process or thread locale is.
#ifndef BASE_STRING_NUMBER_CONVERSIONS_H_
#define BASE_STRING_NUMBER_CONVERSIONS_H_

#include <stddef.h>

#include <string>
#include <vector>

#include "base/basictypes.h"
#include "base/string16.h"

namespace base {

// Number to text ---------------------------------------------------------------------

// Decimal text, with "-" in front of negative values and no padding.
std::string IntToString(int value);
string16 IntToWString(int value);
std::string UintToString(unsigned int value);
string16 UintToWString(unsigned int value);
std::string Int64ToString(int64 value);
string16 Int64ToWString(int64 value);
std::string Uint64ToString(uint64 value);
string16 Uint64ToWString(uint64 value);

// Fixed-point text with exactly six digits after the ".", as printf's "%f" gives in the
// "C" locale (1.5 gives "1.500000"). Values of any magnitude are written in full;
// infinities give "inf" or "-inf", NaN "nan" or "-nan".
std::string DoubleToString(double value);

// Two upper-case hexadecimal digits per byte, high digit first; "" for no bytes.
std::string HexEncode(const void* bytes, size_t size);

// Text to number ---------------------------------------------------------------------
//
// The integer parsers return true only for a complete text of an optional sign and
// digits that fits the type. They always write |output|:
//  - 0 for an empty or sign-only text;
//  - the value of the digits read before the first character that is not a digit;
//  - the type's largest (or, for a "-" text, smallest) value on overflow;
//  - the value of the digits after leading white space, which makes the result false.

[[nodiscard]] bool StringToInt(const std::string& input, int* output);
[[nodiscard]] bool StringToInt(std::string::const_iterator begin,
                               std::string::const_iterator end,
                               int* output);
[[nodiscard]] bool StringToInt(const char* begin, const char* end, int* output);
[[nodiscard]] bool StringToInt(const string16& input, int* output);
[[nodiscard]] bool StringToInt(string16::const_iterator begin,
                               string16::const_iterator end,
                               int* output);
[[nodiscard]] bool StringToInt(const char16* begin, const char16* end, int* output);

[[nodiscard]] bool StringToInt64(const std::string& input, int64* output);
[[nodiscard]] bool StringToInt64(std::string::const_iterator begin,
                                 std::string::const_iterator end,
                                 int64* output);
[[nodiscard]] bool StringToInt64(const char* begin, const char* end, int64* output);
[[nodiscard]] bool StringToInt64(const string16& input, int64* output);
[[nodiscard]] bool StringToInt64(string16::const_iterator begin,
                                 string16::const_iterator end,
                                 int64* output);
[[nodiscard]] bool StringToInt64(const char16* begin, const char16* end, int64* output);

// Hexadecimal digits of either case, with an optional "0x" or "0X" after the sign.
// Magnitudes up to 0xFFFFFFFF are accepted and stored bit for bit, so "FFFFFFFF" gives
// -1; a positive overflow stores 0xFFFFFFFF (-1), a negative one -2147483648.
[[nodiscard]] bool HexStringToInt(const std::string& input, int* output);
[[nodiscard]] bool HexStringToInt(std::string::const_iterator begin,
                                  std::string::const_iterator end,
                                  int* output);
[[nodiscard]] bool HexStringToInt(const char* begin, const char* end, int* output);

// True only when the whole, non-empty text is a number that starts with no white space
// and whose value is in range (no overflow or underflow). |output| holds the
// conversion's value even when the result is false.
[[nodiscard]] bool StringToDouble(const std::string& input, double* output);

// Appends the bytes of a text of hexadecimal digit pairs to |output|, which should be
// empty. False for an empty text or one of odd length, and at the first pair that is
// not two hexadecimal digits (the bytes decoded before it stay in |output|).
[[nodiscard]] bool HexStringToBytes(const std::string& input, std::vector<uint8>* output);

}  // namespace base

#endif  // BASE_STRING_NUMBER_CONVERSIONS_H_
