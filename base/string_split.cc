/*
 * Cuts narrow and UTF-16 texts into vectors of copied pieces. Each splitting rule that serves both
 * kinds of text is one template, and the public overloads check their separator where needed and
 * forward to it. Key/value parsing is layered on top: SplitKeyValuePairs gets trimmed pieces from
 * SplitString and passes each to SplitKeyValue.
 */
#include "base/string_split.h"

#include "base/logging.h"
#include "base/string_util.h"

#ifndef CBU16_IS_SINGLE
// True when the UTF-16 unit |c| is not half of a surrogate pair.
#define CBU16_IS_SINGLE(c) (((c)&0xFFFFF800) != 0xD800)
#endif

namespace base {

namespace {

// The two TrimPiece overloads let the templates trim without knowing their string type: overload
// resolution picks the ASCII set here and the wide set below.
void TrimPiece(const std::string& piece, std::string* output) {
  TrimAsciiWhitespace(piece, kTrimBoth, output);
}

void TrimPiece(const string16& piece, string16* output) {
  TrimWhitespace(piece, kTrimBoth, output);
}

template <typename Str>
void SplitStringT(const Str& str,
                  typename Str::value_type c,
                  bool trim_whitespace,
                  std::vector<Str>* r) {
  const size_t size = str.size();
  size_t last = 0;
  // The index runs up to size itself, so the end of the text closes the last piece like a
  // separator. "a,b," is cut at 1, 3 and 4 and gives "a", "b" and "".
  for (size_t i = 0; i <= size; ++i) {
    if (i == size || str[i] == c) {
      Str piece(str, last, i - last);
      if (trim_whitespace) {
        Str trimmed;
        TrimPiece(piece, &trimmed);
        r->push_back(trimmed);
      } else {
        r->push_back(piece);
      }
      last = i + 1;
    }
  }
}

// Matches are taken from left to right and do not overlap: "aaa" split by "aa" gives "" and "a".
template <typename Str>
void SplitStringBySubstringT(const Str& str, const Str& s, std::vector<Str>* r) {
  // Reused for every piece, since trimming replaces the whole content.
  Str trimmed;
  if (s.empty()) {
    // An empty separator would never advance the search: the text is one piece.
    TrimPiece(str, &trimmed);
    r->push_back(trimmed);
    return;
  }
  typename Str::size_type begin = 0;
  for (;;) {
    const typename Str::size_type end = str.find(s, begin);
    if (end == Str::npos) {
      TrimPiece(str.substr(begin), &trimmed);
      r->push_back(trimmed);
      return;
    }
    TrimPiece(str.substr(begin, end - begin), &trimmed);
    r->push_back(trimmed);
    begin = end + s.size();
  }
}

template <typename Char>
bool IsSplitWhitespace(Char c) {
  // Bytes of 0x80 and above match neither test, whether char is signed or not, so multi-byte UTF-8
  // characters stay whole.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20;
}

template <typename Str>
void SplitOnWhitespaceT(const Str& str, std::vector<Str>* r) {
  const size_t length = str.length();
  size_t start = 0;
  bool after_space = false;
  for (size_t i = 0; i < length; ++i) {
    if (IsSplitWhitespace(str[i])) {
      // The index test keeps white space at position 0 from producing an empty piece, as
      // after_space is still false there.
      if (!after_space && i > 0)
        r->push_back(str.substr(start, i - start));
      after_space = true;
    } else {
      if (after_space)
        start = i;
      after_space = false;
    }
  }
  // True only when the text ends inside a piece, which no white space has closed yet.
  if (!after_space && length > 0)
    r->push_back(str.substr(start));
}

template <typename Str>
std::vector<Str> SplitAnyLimitedT(const Str& str, const Str& delimiters, unsigned max) {
  std::vector<Str> result;
  unsigned i = 0;
  typename Str::size_type start = 0;
  for (;;) {
    // When only delimiters are left, start is npos. Then q is npos too, no piece is added and the
    // loop ends.
    const typename Str::size_type q =
        start == Str::npos ? Str::npos : str.find_first_of(delimiters, start);
    if (start != q) {
      // With max 1, "a,b,c" gives "a" in round 0 and the rest, "b,c", in round 1. For ",a,b" the
      // leading comma uses up round 0, so "a,b" stays in one piece.
      if (q == Str::npos || (max != 0 && i == max)) {
        result.push_back(str.substr(start));
        return result;
      }
      result.push_back(str.substr(start, q - start));
    }
    if (q == Str::npos)
      return result;
    start = str.find_first_not_of(delimiters, q + 1);
    ++i;
  }
}

}  // namespace

// An ASCII separator cannot equal a byte inside a multi-byte UTF-8 character, as those are all
// 0x80 or above.
void SplitString(const std::string& str, char c, std::vector<std::string>* r) {
  // clang-format off
  DCHECK(c>=0 && c<0x7F);
  // clang-format on
  SplitStringT(str, c, true, r);
}

void SplitString(const string16& str, char16 c, std::vector<string16>* r) {
  SplitStringT(str, c, true, r);
}

void SplitStringKeepSpaces(const std::string& str, char c, std::vector<std::string>* r) {
  DCHECK(IsStringUTF8(str));
  // clang-format off
  DCHECK(c>=0 && c<0x7F);
  // clang-format on
  SplitStringT(str, c, false, r);
}

void SplitStringKeepSpaces(const string16& str, char16 c, std::vector<string16>* r) {
  // Half of a surrogate pair as the separator would cut characters in two.
  DCHECK(CBU16_IS_SINGLE(c));
  SplitStringT(str, c, false, r);
}

void SplitStringBySubstring(const std::string& str,
                            const std::string& s,
                            std::vector<std::string>* r) {
  SplitStringBySubstringT(str, s, r);
}

void SplitStringBySubstring(const string16& str,
                            const string16& s,
                            std::vector<string16>* r) {
  SplitStringBySubstringT(str, s, r);
}

void SplitOnWhitespace(const std::string& str, std::vector<std::string>* r) {
  SplitOnWhitespaceT(str, r);
}

void SplitOnWhitespace(const string16& str, std::vector<string16>* r) {
  SplitOnWhitespaceT(str, r);
}

bool SplitKeyValue(const std::string& line,
                   char key_value_delimiter,
                   std::string* key,
                   std::vector<std::string>* values) {
  // The outputs are cleared before line is read, so line must not be the string that key points
  // to.
  key->clear();
  values->clear();

  const size_t end_key_pos = line.find(key_value_delimiter);
  if (end_key_pos == std::string::npos)
    return false;
  key->assign(line, 0, end_key_pos);

  // The search starts on the delimiter itself, so a run of them is skipped: "a==b" gives "b".
  // Later delimiters stay in the value: "a=b=c" gives "b=c".
  const size_t begin_values_pos =
      line.find_first_not_of(key_value_delimiter, end_key_pos);
  if (begin_values_pos == std::string::npos)
    return false;
  values->push_back(line.substr(begin_values_pos));
  return true;
}

bool SplitKeyValuePairs(const std::string& line,
                        char key_value_delimiter,
                        char key_value_pair_delimiter,
                        std::vector<std::pair<std::string, std::string> >* kv_pairs) {
  kv_pairs->clear();

  std::vector<std::string> pairs;
  SplitString(line, key_value_pair_delimiter, &pairs);

  bool success = true;
  for (const std::string& pair : pairs) {
    // Doubled or trailing pair delimiters leave empty pieces, which are not errors.
    if (pair.empty())
      continue;
    std::string key;
    std::vector<std::string> value;
    // A bad piece is remembered but does not stop the loop, so the pairs after it are still
    // delivered.
    if (!SplitKeyValue(pair, key_value_delimiter, &key, &value))
      success = false;
    DCHECK_LE(value.size(), 1U);
    // "x=" gives the pair ("x", ""), while "x" without a delimiter gives two empty texts because
    // its key was cleared.
    kv_pairs->push_back(std::make_pair(key, value.empty() ? std::string() : value[0]));
  }
  return success;
}

std::vector<std::string> SplitAnyLimited(const std::string& str,
                                         const std::string& delimiters,
                                         unsigned max) {
  return SplitAnyLimitedT(str, delimiters, max);
}

std::vector<string16> SplitAnyLimited(const string16& str,
                                      const string16& delimiters,
                                      unsigned max) {
  return SplitAnyLimitedT(str, delimiters, max);
}

}  // namespace base
