/*
 * Converts text between UTF-8 and UTF-16 through one template loop, which copies ASCII units
 * directly and sends everything else through ReadCodePoint and AppendCodePoint. The public
 * functions are thin wrappers: the string-returning forms drop the loop's verdict, while the
 * pointer forms pass it on. Conversions between Wide and UTF16 are plain copies, as both sides are
 * string16.
 */
#include "base/utf_string_conversions.h"

#include <type_traits>

#include "base/logging.h"
#include "base/string_util.h"
#include "base/utf_string_conversion_utils.h"

namespace base {

namespace {

// Converts |length| units of |src| into |output| (cleared first), writing one
// U+FFFD for every invalid sequence. Returns false when it wrote any.
template <typename SrcChar, typename DestString>
bool ConvertUnicode(const SrcChar* src, size_t length, DestString* output) {
  output->clear();
  if (length == 0)
    return true;

  // A guess at the output size from the first unit; the output grows as needed.
  const unsigned int first =
      static_cast<typename std::make_unsigned<SrcChar>::type>(src[0]);
  // Three bytes per UTF-16 unit is the ceiling: a single unit needs at most 3 and a surrogate pair
  // of 2 units needs 4. So 10 units that begin with a non-ASCII one reserve 30 bytes.
  if (sizeof(SrcChar) == 1)  // UTF-8 to UTF-16.
    output->reserve(first < 0x80 ? length : length / 2);
  else  // UTF-16 to UTF-8.
    output->reserve(first < 0x80 ? length : length * 3);

  bool success = true;
  for (size_t i = 0; i < length; ++i) {
    // A negative char turns into a huge unsigned value here, so bytes 80 to FF fail the test even
    // where char is signed.
    if (static_cast<unsigned int>(src[i]) < 0x80) {  // ASCII: one unit either way.
      output->push_back(static_cast<typename DestString::value_type>(src[i]));
      continue;
    }
    unsigned int code_point;
    // ReadCodePoint moves |i| over a multi-unit sequence and has to leave it on the last unit
    // consumed, as the loop still adds one.
    if (ReadCodePoint(src, length, &i, &code_point)) {
      AppendCodePoint(code_point, output);
    } else {
      AppendCodePoint(kReplacementCharacter, output);
      success = false;
    }
  }
  return success;
}

string16 WidenASCII(StringSlice ascii) {
  string16 result;
  result.reserve(ascii.size());
  // The step through signed char gives the same result whether plain char is signed or not: byte
  // E9 becomes -23 and then the unit FFE9.
  for (StringSlice::size_type i = 0; i < ascii.size(); ++i)
    result.push_back(static_cast<char16>(static_cast<signed char>(ascii[i])));
  return result;
}

}  // namespace

std::string WideToUTF8(const string16& wide) {
  std::string result;
  ConvertUnicode(wide.data(), wide.size(), &result);
  return result;
}

bool WideToUTF8(const char16* src, size_t length, std::string* output) {
  return ConvertUnicode(src, length, output);
}

std::string UTF16ToUTF8(const string16& utf16) {
  return WideToUTF8(utf16);
}

bool UTF16ToUTF8(const char16* src, size_t length, std::string* output) {
  return ConvertUnicode(src, length, output);
}

string16 UTF8ToWide(StringSlice utf8) {
  string16 result;
  ConvertUnicode(utf8.data(), utf8.size(), &result);
  return result;
}

bool UTF8ToWide(const char* src, size_t length, string16* output) {
  return ConvertUnicode(src, length, output);
}

string16 UTF8ToUTF16(const std::string& utf8) {
  return UTF8ToWide(utf8);
}

bool UTF8ToUTF16(const char* src, size_t length, string16* output) {
  return ConvertUnicode(src, length, output);
}

string16 WideToUTF16(const string16& wide) {
  return wide;
}

bool WideToUTF16(const char16* src, size_t length, string16* output) {
  output->assign(src, length);
  return true;
}

string16 UTF16ToWide(const string16& utf16) {
  return utf16;
}

bool UTF16ToWide(const char16* src, size_t length, string16* output) {
  output->assign(src, length);
  return true;
}

string16 ASCIIToWide(StringSlice ascii) {
  DCHECK(IsStringASCII(ascii)) << ascii;
  return WidenASCII(ascii);
}

string16 ASCIIToUTF16(StringSlice ascii) {
  DCHECK(IsStringASCII(ascii)) << ascii;
  return WidenASCII(ascii);
}

}  // namespace base
