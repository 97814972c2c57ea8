/*
 * Converts numbers to text and back through string streams, and replaces, splits and resolves text
 * for narrow and 16-bit strings. The public replace_all and split pairs forward to one template
 * each, so both string types behave alike. resolve_path builds on them: it splits both paths into
 * parts, uses the part list as a stack and joins it with "/" at the end.
 */
#include "vudoz2iderovuvdelegate/p2sp_utils.h"

#include <locale>
#include <sstream>

#include "base/logging.h"

namespace string_conversions {

namespace {

template <typename T>
T Extract(const std::string& text, T fallback) {
  std::istringstream stream(text);
  // A new stream takes the global locale, which may group digits; under the classic one "1,000"
  // gives 1. Overflow also sets the fail state, so it ends in |fallback|.
  stream.imbue(std::locale::classic());
  T value{};
  stream >> value;
  return stream.fail() ? fallback : value;
}

}  // namespace

std::string toString(int value, int width, char fill, std::ios_base::fmtflags flags) {
  std::ostringstream stream;
  stream.imbue(std::locale::classic());
  // The width is a minimum: with fill '0', 7 at width 3 gives "007" and -5 at width 4 gives
  // "00-5"; longer numbers are not cut.
  stream.width(width);
  stream.fill(fill);
  if (flags)
    stream.setf(flags);
  stream << value;
  return stream.str();
}

int parseInt(const std::string& text, int fallback) {
  return Extract<int>(text, fallback);
}

uint64_t parseUnsignedLongLong(const std::string& text, uint64_t fallback) {
  return Extract<unsigned long long>(text, fallback);
}

}  // namespace string_conversions

namespace p2sp {

namespace {

template <typename String>
String ReplaceAll(const String& text, const String& from, const String& to) {
  String result = text;
  // find() matches an empty string at any position, so the loop below would not end.
  if (from.empty())
    return result;
  size_t position = 0;
  while ((position = result.find(from, position)) != String::npos) {
    result.replace(position, from.size(), to);
    // Skipping the inserted text keeps a change of "a" to "aa" from matching its own output
    // forever.
    position += to.size();
  }
  return result;
}

template <typename String>
std::vector<String> Split(const String& text, const String& delimiters, size_t limit) {
  std::vector<String> pieces;
  pieces.reserve(limit ? limit + 1 : 10);
  size_t position = 0;
  size_t count = 0;
  size_t delimiter;
  do {
    delimiter = text.find_first_of(delimiters, position);
    if (delimiter != position) {
      // For "a,b,c" with limit 1, "a" is pushed and count becomes 1, so the next round pushes
      // "b,c" whole. A leading run of delimiters counts too.
      if (delimiter == String::npos || (limit && count == limit)) {
        pieces.push_back(text.substr(position));
        break;
      }
      pieces.push_back(text.substr(position, delimiter - position));
    }
    position = text.find_first_not_of(delimiters, delimiter);
    ++count;
  } while (delimiter != String::npos && position != String::npos);
  return pieces;
}

bool IsSeparator(base::char16 c) {
  return c == u'/' || c == u'\\';
}

}  // namespace

std::string replace_all(const std::string& text,
                        const std::string& from,
                        const std::string& to) {
  return ReplaceAll(text, from, to);
}

base::string16 replace_all(const base::string16& text,
                           const base::string16& from,
                           const base::string16& to) {
  return ReplaceAll(text, from, to);
}

std::vector<std::string> split(const std::string& text,
                               const std::string& delimiters,
                               size_t limit) {
  return Split(text, delimiters, limit);
}

std::vector<base::string16> split(const base::string16& text,
                                  const base::string16& delimiters,
                                  size_t limit) {
  return Split(text, delimiters, limit);
}

bool resolve_path(const base::string16& base,
                  const base::string16& relative,
                  base::string16* out,
                  bool drop_last) {
  if (!out || base.empty())
    return false;
  const base::string16 separators = u"/\\";
  if (relative.empty()) {
    *out = replace_all(base, u"\\", u"/");
    return true;
  }

  bool rooted = IsSeparator(base[0]);
  std::vector<base::string16> parts;
  for (base::string16& part : split(base, separators, 0)) {
    if (!part.empty())
      parts.push_back(std::move(part));
  }
  // Reached before a leading separator of |relative| is considered, so a base of separators alone
  // fails even then.
  if (parts.empty())
    return false;

  if (IsSeparator(relative[0])) {
    // An absolute relative part stands on its own.
    rooted = true;
    parts.clear();
  } else if (drop_last) {
    DCHECK(parts.size() >= 2 || rooted);
    parts.pop_back();
  }

  // Base "/a/b.txt" with |drop_last| and "../c": the parts shrink from a, b.txt to a, then to
  // none, and the result is "/c".
  for (const base::string16& part : split(relative, separators, 0)) {
    if (part.empty() || part == u".")
      continue;
    if (part == u"..") {
      // Never above the root, nor above the first part of a relative base.
      if (parts.size() <= (rooted ? 0u : 1u))
        return false;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }

  base::string16 result = rooted ? u"/" : u"";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i)
      result += u'/';
    result += parts[i];
  }
  *out = result;
  return true;
}

}  // namespace p2sp
