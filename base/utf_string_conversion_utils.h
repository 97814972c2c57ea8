// Reading and writing single code points in UTF-8 and UTF-16, and the classes
// of code points that the conversions and validity tests use.
#ifndef BASE_UTF_STRING_CONVERSION_UTILS_H_
#define BASE_UTF_STRING_CONVERSION_UTILS_H_

#include <stddef.h>

#include <string>

#include "base/string16.h"

namespace base {

// Written in place of every invalid unit sequence (EF BF BD in UTF-8).
const unsigned int kReplacementCharacter = 0xFFFD;

// Below U+D800, or U+E000 to U+10FFFF.
inline bool IsValidCodePoint(unsigned int code_point) {
  return code_point < 0xD800u || (code_point >= 0xE000u && code_point <= 0x10FFFFu);
}

// A valid code point that is not a noncharacter (U+FDD0 to U+FDEF, and every
// code point whose low 16 bits are FFFE or FFFF).
inline bool IsCharacterCodePoint(unsigned int code_point) {
  return code_point < 0xD800u || (code_point >= 0xE000u && code_point < 0xFDD0u) ||
         (code_point > 0xFDEFu && code_point <= 0x10FFFFu &&
          (code_point & 0xFFFEu) != 0xFFFEu);
}

// Reads one character that starts at src[*index], never looking at src[length]
// or beyond. Leaves |*index| on the last unit consumed (the caller continues at
// *index + 1) and returns true when a valid code point was read. An invalid
// sequence of any length is consumed as one unit of failure, so a conversion
// writes one U+FFFD for it; |*code_point| is then U+FFFD.
[[nodiscard]] bool ReadCodePoint(const char* src,
                                 int length,
                                 int* index,
                                 unsigned int* code_point);
[[nodiscard]] bool ReadCodePoint(const char16* src,
                                 int length,
                                 int* index,
                                 unsigned int* code_point);
// The same with unsigned indices, for texts of any length.
[[nodiscard]] bool ReadCodePoint(const char* src,
                                 size_t length,
                                 size_t* index,
                                 unsigned int* code_point);
[[nodiscard]] bool ReadCodePoint(const char16* src,
                                 size_t length,
                                 size_t* index,
                                 unsigned int* code_point);

// Appends |code_point| (which should be valid) and returns the number of units
// written: 1 to 4 bytes, or 1 or 2 UTF-16 units.
size_t AppendCodePoint(unsigned int code_point, std::string* output);
size_t AppendCodePoint(unsigned int code_point, string16* output);

}  // namespace base

#endif  // BASE_UTF_STRING_CONVERSION_UTILS_H_
