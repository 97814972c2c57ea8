/*
 * Free-standing helpers that convert between text and numbers, split and edit strings, match
 * simple patterns, and encode bytes or paths. They keep no state between calls apart from one
 * cached locale object. Letter case is handled for ASCII alone, and floating-point parsing and
 * number formatting use the classic locale, so a process locale with a decimal comma does not
 * change them. Editing helpers work on the caller's string in place; the others return new text.
 */
#include "engineString.h"

#include <limits.h>
#include <locale.h>
#include <stdlib.h>

#include <locale>
#include <sstream>

namespace Engine {

namespace {

const char kHexDigits[] = "0123456789abcdef";

// The "C" locale, for the one conversion the process locale could change.
locale_t ClassicLocale() {
  // Made on the first call and kept for the life of the process, so callers must not free it.
  static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

// The range from tab to carriage return also takes in newline, vertical tab and form feed.
bool IsSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Bytes outside A to Z pass through, so multi-byte UTF-8 characters are not damaged.
char ToLowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

char ToUpperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// The parameter is unsigned so that both halves index within the 16 digits; a negative char would
// index before the table.
void AppendHexByte(unsigned char byte, std::string* out) {
  out->push_back(kHexDigits[byte >> 4]);
  out->push_back(kHexDigits[byte & 0x0F]);
}

std::string WithForwardSlashes(std::string path) {
  for (char& c : path) {
    if (c == '\\')
      c = '/';
  }
  return path;
}

// A negative |precision| leaves the stream's own.
template <typename T>
std::string StreamNumber(T value,
                         unsigned short width,
                         char fill,
                         int flags,
                         int precision = -1) {
  std::ostringstream stream;
  // Without the classic locale a changed global C++ locale could insert digit grouping or another
  // decimal sign.
  stream.imbue(std::locale::classic());
  if (precision >= 0)
    stream.precision(precision);
  // The width is a minimum: 7 with width 3 and fill '0' becomes "007", while 12345 is not cut.
  stream.width(width);
  stream.fill(fill);
  if (flags)
    stream.setf(static_cast<std::ios::fmtflags>(flags & 0xFFFF));
  stream << value;
  return stream.str();
}

}  // namespace

// Reads the leading number and ignores what follows, so "1.5x" gives 1.5; text without a number
// gives 0.
float stringToFloat(const std::string& text) {
  return static_cast<float>(strtod_l(text.c_str(), nullptr, ClassicLocale()));
}

// Out-of-range values are clamped instead of losing their upper bits: "3000000000" gives
// 2147483647. Text without digits gives 0.
int stringToInt(const std::string& text) {
  const long value = strtol(text.c_str(), nullptr, 10);
  if (value > INT_MAX)
    return INT_MAX;
  if (value < INT_MIN)
    return INT_MIN;
  return static_cast<int>(value);
}

unsigned int stringToUInt(const std::string& text) {
  // strtoul of a 32-bit unsigned long: out of range gives the largest value.
  const char* p = text.c_str();
  while (IsSpace(*p))
    ++p;
  bool negative = false;
  if (*p == '+' || *p == '-')
    negative = (*p++ == '-');
  uint64 magnitude = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    magnitude = magnitude * 10 + static_cast<uint64>(*p - '0');
    // Leaving at the first excess keeps the magnitude far below the 64-bit limit, however many
    // digits follow. The sign plays no part here, so "-4294967296" also gives the largest value.
    if (magnitude > UINT_MAX)
      return UINT_MAX;
  }
  const unsigned int value = static_cast<unsigned int>(magnitude);
  // A minus sign wraps modulo 2^32, as strtoul does: "-1" gives 4294967295.
  return negative ? 0u - value : value;
}

long stringToLong(const std::string& text) {
  return strtol(text.c_str(), nullptr, 10);
}

// Out-of-range text gives the largest value, and a minus sign wraps instead of being refused.
unsigned long stringToULong(const std::string& text) {
  return strtoul(text.c_str(), nullptr, 10);
}

uint64 stringToUInt64(const std::string& text) {
  return static_cast<uint64>(strtoull(text.c_str(), nullptr, 10));
}

std::string numberToText(float value,
                         unsigned short precision,
                         unsigned short width,
                         char fill,
                         int flags) {
  return StreamNumber(value, width, fill, flags, precision);
}

std::string numberToText(int value, unsigned short width, char fill, int flags) {
  return StreamNumber(value, width, fill, flags);
}

std::string numberToText(unsigned int value, unsigned short width, char fill, int flags) {
  return StreamNumber(value, width, fill, flags);
}

std::string numberToText(long value, unsigned short width, char fill, int flags) {
  return StreamNumber(value, width, fill, flags);
}

std::string numberToText(unsigned long value,
                         unsigned short width,
                         char fill,
                         int flags) {
  return StreamNumber(value, width, fill, flags);
}

std::string numberToText(unsigned long long value,
                         unsigned short width,
                         char fill,
                         int flags) {
  return StreamNumber(value, width, fill, flags);
}

std::string boolToText(bool value, bool yesNo) {
  if (yesNo)
    return value ? "yes" : "no";
  return value ? "true" : "false";
}

// Accepts both forms that boolToText writes, in any letter case. Just the start is compared, so
// "Yes, please" is true, while "1" and "on" are false.
bool textToBool(const std::string& text) {
  return startsWithText(text, "true", true) || startsWithText(text, "yes", true);
}

bool isFloatText(const std::string& text) {
  std::istringstream stream(text);
  stream.imbue(std::locale::classic());
  float value;
  stream >> value;
  // Reaching the end of the stream shows that the number used up the whole text. "1.5" and " 1.5"
  // pass; "1.5x", "1.5 " and empty text do not.
  return !stream.fail() && !stream.bad() && stream.eof();
}

void toLowerInPlace(std::string& text) {
  for (char& c : text)
    c = ToLowerAscii(c);
}

void toUpperInPlace(std::string& text) {
  for (char& c : text)
    c = ToUpperAscii(c);
}

// Newlines are not trimmed.
void trimSpaces(std::string& text, bool left, bool right) {
  static const char kSpaces[] = " \t\r";
  // For text made up of blanks the search returns npos, and npos + 1 wraps to 0, so the whole text
  // is erased.
  if (right)
    text.erase(text.find_last_not_of(kSpaces) + 1);
  if (left)
    text.erase(0, text.find_first_not_of(kSpaces));
}

// The limit counts splits, not pieces, and 0 means no limit: "a b c d" split at spaces with a
// limit of 2 gives "a", "b" and "c d". Empty text gives one empty piece, whereas text of
// delimiters alone gives none.
std::vector<std::string> splitString(const std::string& text,
                                     const std::string& delimiters,
                                     unsigned maxParts) {
  std::vector<std::string> pieces;
  pieces.reserve(maxParts ? maxParts + 1 : 10);
  unsigned splits = 0;
  size_t start = 0;
  size_t pos;
  do {
    pos = text.find_first_of(delimiters, start);
    if (pos == start) {
      // A delimiter at the start of a piece gives no empty piece.
    } else if (pos == std::string::npos || (maxParts && splits == maxParts)) {
      pieces.push_back(text.substr(start));
      break;
    } else {
      pieces.push_back(text.substr(start, pos - start));
    }
    if (pos == std::string::npos)
      break;
    // Skips a whole run of delimiters, so "a,,b" gives no empty piece between. After trailing
    // delimiters start becomes npos, the next search returns npos too, and the loop ends without
    // adding a piece. A leading run of delimiters also counts as one split.
    start = text.find_first_not_of(delimiters, pos + 1);
    ++splits;
  } while (true);
  return pieces;
}

// A carriage return is not a separator and stays part of its word.
std::vector<std::string> splitWords(const std::string& text) {
  return splitString(text, "\t\n ", 0);
}

std::string joinWithSpaces(const std::vector<std::string>& items) {
  std::string joined;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i)
      joined.push_back(' ');
    joined += items[i];
  }
  return joined;
}

// True means that the search text was usable, not that something was replaced. An empty search
// text is refused because it would match at every position and the loop would not end.
bool replaceAllText(std::string& text, const std::string& what, const std::string& with) {
  if (what.empty())
    return false;
  size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) {
    text.replace(pos, what.size(), with);
    // Continues behind the inserted text, so replacing "a" with "aa" does not find its own output
    // again.
    pos += with.size();
  }
  return true;
}

// Each listed character is replaced by itself, so with "-" and "_" the text "a--b" becomes "a__b".
bool replaceAnyChar(std::string& text,
                    const std::string& characters,
                    const std::string& with) {
  if (characters.empty())
    return false;
  size_t pos = 0;
  while ((pos = text.find_first_of(characters, pos)) != std::string::npos) {
    text.replace(pos, 1, with);
    pos += with.size();
  }
  return true;
}

// The markers are erased too, and a maxCount of 0 means no limit. With "<" and ">", "a<b>c<d>e"
// becomes "ace", or "ac<d>e" when maxCount is 1. A begin marker without an end marker stops the
// work and stays in the text.
bool eraseBetween(std::string& text,
                  const std::string& beginMarker,
                  const std::string& endMarker,
                  unsigned maxCount) {
  if (beginMarker.empty() || endMarker.empty())
    return false;
  unsigned count = 0;
  while (!maxCount || count < maxCount) {
    const size_t begin = text.find(beginMarker);
    if (begin == std::string::npos)
      break;
    const size_t end = text.find(endMarker, begin);
    if (end == std::string::npos)
      break;
    text.erase(begin, end + endMarker.size() - begin);
    ++count;
  }
  return true;
}

// Takes the first begin marker and the nearest end marker behind it, keeping both: "x[ab]y" gives
// "[ab]". A missing marker gives empty text.
std::string extractWithMarkers(const std::string& text,
                               const std::string& beginMarker,
                               const std::string& endMarker) {
  const size_t begin = text.find(beginMarker);
  if (begin == std::string::npos)
    return std::string();
  const size_t end = text.find(endMarker, begin + beginMarker.size());
  if (end == std::string::npos)
    return std::string();
  return text.substr(begin, end + endMarker.size() - begin);
}

// Leaves the markers out, so "x[ab]y" gives "ab". Empty text can mean a missing marker or nothing
// between the two.
std::string extractBetweenMarkers(const std::string& text,
                                  const std::string& beginMarker,
                                  const std::string& endMarker) {
  const size_t begin = text.find(beginMarker);
  if (begin == std::string::npos)
    return std::string();
  const size_t inner = begin + beginMarker.size();
  const size_t end = text.find(endMarker, inner);
  if (end == std::string::npos)
    return std::string();
  return text.substr(inner, end - inner);
}

// With lowerCase set just the text is lowered, so the prefix must be given in lower case. An empty
// prefix never matches.
bool startsWithText(const std::string& text, const std::string& prefix, bool lowerCase) {
  if (prefix.empty() || prefix.size() > text.size())
    return false;
  std::string start = text.substr(0, prefix.size());
  if (lowerCase)
    toLowerInPlace(start);
  return start == prefix;
}

bool endsWithText(const std::string& text, const std::string& suffix, bool lowerCase) {
  if (suffix.empty() || suffix.size() > text.size())
    return false;
  std::string end = text.substr(text.size() - suffix.size());
  if (lowerCase)
    toLowerInPlace(end);
  return end == suffix;
}

// Only '*' is special; '?' and the rest stand for themselves.
bool wildcardMatch(const std::string& text,
                   const std::string& pattern,
                   bool caseSensitive) {
  std::string t_text = text;
  std::string t_pattern = pattern;
  if (!caseSensitive) {
    toLowerInPlace(t_text);
    toLowerInPlace(t_pattern);
  }
  const size_t text_end = t_text.size();
  const size_t pattern_end = t_pattern.size();
  const size_t kNone = std::string::npos;
  size_t t = 0;
  size_t p = 0;
  size_t w = kNone;
  while (t != text_end && p != pattern_end) {
    if (t_pattern[p] == '*') {
      // Remembers the star so that a later mismatch can return to it, then moves the text on to
      // the next place where the character behind the star occurs.
      w = p;
      ++p;
      if (p == pattern_end) {
        t = text_end;
      } else {
        while (t != text_end && t_text[t] != t_pattern[p])
          ++t;
      }
    } else if (t_pattern[p] != t_text[t]) {
      if (w == kNone)
        return false;
      // Goes back to the star but keeps the text position. For "abac" and "*ac", the 'a' at 0
      // matches, 'b' is not 'c', the star is taken up again and finds the 'a' at 2, and "ac" then
      // fits.
      p = w;
      w = kNone;
    } else {
      ++t;
      ++p;
    }
  }
  return p == pattern_end && t == text_end;
}

std::string bytesToHex(const std::string& bytes) {
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (char c : bytes)
    AppendHexByte(static_cast<unsigned char>(c), &hex);
  return hex;
}

// Escapes spaces and non-ASCII bytes alone: "a b" becomes "a%20b". Characters such as '%', '&' and
// '?' pass unchanged, so a complete URL keeps its structure.
std::string urlEscapeText(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte == ' ' || byte >= 0x80) {
      escaped.push_back('%');
      AppendHexByte(byte, &escaped);
    } else {
      escaped.push_back(c);
    }
  }
  return escaped;
}

// The result ends in a slash, so a file name can be appended directly: "logs\old" becomes
// "logs/old/". Empty text becomes "/".
std::string toSlashFolder(const std::string& path) {
  std::string folder = WithForwardSlashes(path);
  if (folder.empty() || folder.back() != '/')
    folder.push_back('/');
  return folder;
}

// The folder keeps its final slash: "a\b\c.log" gives the name "c.log" and the folder "a/b/". A
// path that ends in a slash gives an empty name. Either output may be null when it is not wanted.
void splitFolderAndName(const std::string& path, std::string* name, std::string* folder) {
  const std::string slashed = WithForwardSlashes(path);
  const size_t last = slashed.rfind('/');
  if (last == std::string::npos) {
    if (name)
      *name = path;
    if (folder)
      folder->clear();
    return;
  }
  if (name)
    *name = slashed.substr(last + 1);
  if (folder)
    *folder = slashed.substr(0, last + 1);
}

}  // namespace Engine
