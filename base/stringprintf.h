// printf-style formatting into std::string and string16.
//
// Formatting is locale-independent: numbers always use the "C" rules (a "."
// as decimal point, no grouping), whatever locale the process has set.
// Nothing is ever cut: the output grows to the formatted length. A formatting
// error, or a text that would need more than kMaxFormattedLength characters,
// leaves the destination as it was (StringPrintf then gives an empty string).
//
// Narrow formats are those of the C library's printf; a "%s" argument is a
// NUL-terminated narrow text. Wide formats (char16) take the same conversions
// with these string rules: "%ls", "%S" take a NUL-terminated const char16*,
// "%s" a NUL-terminated UTF-8 const char*, "%c", "%lc" and "%C" one character
// unit (passed as int). Portable wide formats use only "%ls" and "%lc" for
// strings and characters (see IsWprintfFormatPortable). Wide formats do not
// support "%n" or positional arguments ("%1$d"); they are formatting errors.
#ifndef BASE_STRINGPRINTF_H_
#define BASE_STRINGPRINTF_H_

#include <stdarg.h>
#include <stddef.h>

#include <string>

#include "base/string16.h"

#define BASE_PRINTF_FORMAT(format_param, dots_param) \
  __attribute__((format(printf, format_param, dots_param)))

namespace base {

// The longest text, in characters, that the functions below produce.
const size_t kMaxFormattedLength = 0x2000000 - 1;

std::string StringPrintf(const char* format, ...) BASE_PRINTF_FORMAT(1, 2);
string16 StringPrintf(const char16* format, ...);
std::string StringPrintV(const char* format, va_list ap) BASE_PRINTF_FORMAT(1, 0);

// Clears |dst|, appends the formatted text and returns |*dst|.
const std::string& StringAssignF(std::string* dst, const char* format, ...)
    BASE_PRINTF_FORMAT(2, 3);
const string16& StringAssignF(string16* dst, const char16* format, ...);

void StringAppendF(std::string* dst, const char* format, ...) BASE_PRINTF_FORMAT(2, 3);
void StringAppendF(string16* dst, const char16* format, ...);
void StringAppendV(std::string* dst, const char* format, va_list ap)
    BASE_PRINTF_FORMAT(2, 0);
void StringAppendV(string16* dst, const char16* format, va_list ap);

// Formats into |buffer|, writing at most |size| - 1 characters and a NUL (when
// |size| > 0). Returns the length of the complete text, also when it was cut,
// or a negative value on a formatting error.
int FormatToBuffer(char* buffer, size_t size, const char* format, va_list ap)
    BASE_PRINTF_FORMAT(3, 0);
int FormatToBuffer(char* buffer, size_t size, const char* format, ...)
    BASE_PRINTF_FORMAT(3, 4);
int FormatToBufferW(char16* buffer, size_t size, const char16* format, va_list ap);
int FormatToBufferW(char16* buffer, size_t size, const char16* format, ...);

// False when |format| uses a conversion whose meaning differs between the wide
// printf families of different platforms: "%s" or "%c" without "l", or any of
// "%S", "%C", "%F", "%D", "%O", "%U".
bool IsWprintfFormatPortable(const char16* format);

}  // namespace base

#endif  // BASE_STRINGPRINTF_H_
