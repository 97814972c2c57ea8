// Conversions between UTF-8 narrow strings and UTF-16 wide strings.
//
// They never fail: every invalid UTF-8 sequence and every unpaired surrogate
// becomes one U+FFFD and the rest of the text is converted. The forms with an
// output pointer clear the output first and return false when at least one
// U+FFFD had to be written (a U+FFFD present in the input does not count).
// The Wide and UTF16 names are the same operation on the same type.
#ifndef BASE_UTF_STRING_CONVERSIONS_H_
#define BASE_UTF_STRING_CONVERSIONS_H_

#include <stddef.h>

#include <string>

#include "base/string16.h"
#include "base/string_slice.h"

namespace base {

std::string WideToUTF8(const string16& wide);
[[nodiscard]] bool WideToUTF8(const char16* src, size_t length, std::string* output);
std::string UTF16ToUTF8(const string16& utf16);
[[nodiscard]] bool UTF16ToUTF8(const char16* src, size_t length, std::string* output);

string16 UTF8ToWide(StringSlice utf8);
[[nodiscard]] bool UTF8ToWide(const char* src, size_t length, string16* output);
string16 UTF8ToUTF16(const std::string& utf8);
[[nodiscard]] bool UTF8ToUTF16(const char* src, size_t length, string16* output);

// Plain copies; the pointer forms always return true.
string16 WideToUTF16(const string16& wide);
[[nodiscard]] bool WideToUTF16(const char16* src, size_t length, string16* output);
string16 UTF16ToWide(const string16& utf16);
[[nodiscard]] bool UTF16ToWide(const char16* src, size_t length, string16* output);

// Widens ASCII text, one unit per byte. Bytes 80 to FF are a caller error
// (reported by a debug check); they become the units FF80 to FFFF.
string16 ASCIIToWide(StringSlice ascii);
string16 ASCIIToUTF16(StringSlice ascii);

}  // namespace base

#endif  // BASE_UTF_STRING_CONVERSIONS_H_
