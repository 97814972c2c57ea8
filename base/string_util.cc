/*
 * Provides trimming, white space folding, comparison, wildcard matching, replacing, placeholder
 * substitution, tokenizing, joining and narrowing for byte strings and UTF-16 strings. Most
 * operations are written once as a template in the unnamed namespace, and the public overloads
 * select the string type, character set or decoder. Replacing functions edit the string in place,
 * while the others build a new text. Character classes and case folding look at single units;
 * wildcard matching, the UTF-8 check and UTF-8 truncation go through ReadCodePoint to keep whole
 * characters together. The only shared state is a pair of empty strings created on first use.
 */
#include "base/string_util.h"

#include <string.h>

#include <algorithm>
#include <type_traits>
#include <utility>

#include "base/logging.h"
#include "base/utf_string_conversion_utils.h"
#include "base/utf_string_conversions.h"

namespace base {

// The closing 0 is needed twice: the trimming functions take the table as a C string, and
// IsWhitespaceChar scans until it meets it.
const char16 kWideWhitespaceChars[] = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x180E,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009,
    0x200A, 0x200C, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0};

const char kAsciiWhitespaceChars[] = "\t\n\v\f\r ";

namespace {

// A narrow character tested against the wide set: the byte is widened as a
// signed value, so only 09 to 0D, 20 and 00 can match.
bool IsNarrowWhitespaceChar(char c) {
  // The byte 0xA0 becomes 0xFFA0, which is not in the table. Widened without its sign it would be
  // 0x00A0, which is, and the inner bytes of UTF-8 characters would count as spaces.
  return IsWhitespaceChar(static_cast<char16>(static_cast<signed char>(c)));
}

// Finds the first and last characters to keep and copies what lies between them. The result is
// built before it is assigned, so output may be the same string as input. trim_chars ends at its
// first NUL, so NUL itself cannot be trimmed.
template <typename Str>
TrimSides TrimCharsAtT(const Str& input,
                       const typename Str::value_type* trim_chars,
                       TrimSides sides,
                       Str* output) {
  if (input.empty()) {
    output->clear();
    return kTrimNone;
  }
  // Reached only with a non-empty input, as the subtraction would wrap for length 0.
  const size_t last = input.length() - 1;
  const size_t first_good =
      (sides & kTrimLeading) ? input.find_first_not_of(trim_chars) : 0;
  const size_t last_good =
      (sides & kTrimTrailing) ? input.find_last_not_of(trim_chars) : last;
  // Everything belongs to the trim set. The answer is then the requested sides, since one cannot
  // say which side the characters were removed from.
  if (first_good == Str::npos || last_good == Str::npos) {
    output->clear();
    return sides;
  }
  // For "  ab " with both sides, first_good is 2, last_good 3 and last 4: both flags are set and
  // two characters are kept.
  const int trimmed = (first_good != 0 ? kTrimLeading : kTrimNone) |
                      (last_good != last ? kTrimTrailing : kTrimNone);
  *output = input.substr(first_good, last_good - first_good + 1);
  return static_cast<TrimSides>(trimmed);
}

template <typename Str, typename IsWhite>
Str CollapseWhitespaceRunsT(const Str& text,
                            bool trim_runs_with_line_breaks,
                            IsWhite is_white) {
  Str result;
  // Each input character adds at most one to the output, so the input's size is enough room; the
  // surplus is cut off at the end.
  result.resize(text.size());
  size_t written = 0;
  // Starting as if inside a run that has already been trimmed makes leading white space write
  // nothing.
  bool in_run = true;
  bool trimmed = true;
  for (typename Str::value_type c : text) {
    if (is_white(c)) {
      if (!in_run) {
        in_run = true;
        result[written++] = ' ';
      }
      // Takes back the one space written for this run, once per run. "a \n b" becomes "ab" with
      // the flag set and "a b" without it.
      if (trim_runs_with_line_breaks && !trimmed && (c == '\n' || c == '\r')) {
        trimmed = true;
        --written;
      }
    } else {
      result[written++] = c;
      in_run = false;
      trimmed = false;
    }
  }
  // Drops the space of a trailing run. If a line break has removed it already, or the text is all
  // white space, trimmed is true and written must not go down again.
  if (in_run && !trimmed)
    --written;
  result.resize(written);
  return result;
}

// The caller must make sure that a has at least b.size() characters from a_pos on, as no bound is
// checked here.
template <typename Str>
bool EqualsFolded(const Str& a, size_t a_pos, const Str& b) {
  for (size_t i = 0; i < b.size(); ++i) {
    if (ToLowerAscii(a[a_pos + i]) != ToLowerAscii(b[i]))
      return false;
  }
  return true;
}

template <typename Str>
bool EndsWithT(const Str& str, const Str& search, bool case_sensitive) {
  // Also keeps the subtraction below from wrapping.
  if (search.size() > str.size())
    return false;
  const size_t start = str.size() - search.size();
  if (case_sensitive)
    return str.compare(start, search.size(), search) == 0;
  return EqualsFolded(str, start, search);
}

// Wildcard matching over code points. |Next| reads the code point at *p,
// advances *p past it and returns it, or kNoMatch for an invalid sequence.
const int32 kNoMatch = -1;

template <typename Char>
bool IsWildcard(Char c) {
  return c == '*' || c == '?';
}

// Moves both pointers past the literal characters they have in common. It stops at an unescaped
// wildcard, at the end of either text or at the first difference, leaving the pointers there for
// MatchWildcardT to judge.
template <typename Char, typename Next>
void EatSameChars(const Char** pattern,
                  const Char* pattern_end,
                  const Char** eval,
                  const Char* eval_end,
                  Next next) {
  // Points at a backslash whose character is still to be compared, and is null otherwise. While it
  // is set, "*", "?" and a second backslash are plain characters.
  const Char* escape = nullptr;
  while (*pattern != pattern_end && *eval != eval_end) {
    if (!escape && IsWildcard(**pattern))
      return;
    if (!escape && **pattern == '\\') {
      escape = *pattern;
      next(pattern, pattern_end);
      continue;
    }
    const Char* pattern_next = *pattern;
    const Char* eval_next = *eval;
    const int32 pattern_char = next(&pattern_next, pattern_end);
    // An invalid sequence in the pattern matches nothing, not even the same bytes in the text; the
    // separate test is needed because both sides would return kNoMatch and look equal.
    if (pattern_char == kNoMatch || pattern_char != next(&eval_next, eval_end)) {
      // An escaped character that does not match can never match: leave the
      // escape in front so that the caller fails.
      if (escape)
        *pattern = escape;
      return;
    }
    *pattern = pattern_next;
    *eval = eval_next;
    escape = nullptr;
  }
}

// Used where the text has run out: both wildcards can stand for nothing, so what remains of the
// pattern matches if it is wildcards only.
template <typename Char, typename Next>
void EatWildcards(const Char** pattern, const Char* end, Next next) {
  while (*pattern != end && IsWildcard(**pattern))
    next(pattern, end);
}

// Matches the whole text, not a part of it. Literals are consumed first, then the wildcard that
// stopped them is tried in each way it can match, with a recursive call for the rest of the
// pattern.
template <typename Char, typename Next>
bool MatchWildcardT(const Char* eval,
                    const Char* eval_end,
                    const Char* pattern,
                    const Char* pattern_end,
                    int depth,
                    Next next) {
  const int kMaxDepth = 16;
  // Each level deals with one wildcard or run, so this bounds both the stack and the backtracking.
  // A match that would need a deeper level is reported as none.
  if (depth > kMaxDepth)
    return false;

  EatSameChars(&pattern, pattern_end, &eval, eval_end, next);

  if (eval == eval_end) {
    EatWildcards(&pattern, pattern_end, next);
    return pattern == pattern_end;
  }
  if (pattern == pattern_end)
    return false;

  const Char* next_pattern = pattern;
  next(&next_pattern, pattern_end);
  // "?" stands for zero or one character, with zero tried first: "a?b" matches "ab" and "axb" but
  // not "axxb".
  if (*pattern == '?') {
    if (MatchWildcardT(eval, eval_end, next_pattern, pattern_end, depth + 1, next))
      return true;
    const Char* next_eval = eval;
    next(&next_eval, eval_end);
    return MatchWildcardT(next_eval, eval_end, next_pattern, pattern_end, depth + 1,
                          next);
  }
  if (*pattern == '*') {
    // A run of wildcards after "*" adds nothing to what "*" can match, so it is folded into one
    // step and costs no extra depth.
    EatWildcards(&next_pattern, pattern_end, next);
    for (; eval != eval_end; ++eval) {
      if (MatchWildcardT(eval, eval_end, next_pattern, pattern_end, depth + 1, next))
        return true;
    }
    // The loop has tried only non-empty remainders. This covers "*" taking all the text: for "a*"
    // against "abc" the empty rest of the pattern fails at "bc" and "c", and the match is found
    // here.
    EatWildcards(&pattern, pattern_end, next);
    return pattern == pattern_end;
  }
  return false;
}

// ReadCodePoint leaves index on the last unit it read, so index + 1 units were used: a two-byte
// character leaves 1 and moves the pointer by 2. Must not be called at the end of the text.
struct NextUTF8 {
  int32 operator()(const char** p, const char* end) const {
    size_t index = 0;
    unsigned int code_point;
    bool valid = ReadCodePoint(*p, static_cast<size_t>(end - *p), &index, &code_point);
    *p += index + 1;
    return valid ? static_cast<int32>(code_point) : kNoMatch;
  }
};

struct NextUTF16 {
  int32 operator()(const char16** p, const char16* end) const {
    size_t index = 0;
    unsigned int code_point;
    bool valid = ReadCodePoint(*p, static_cast<size_t>(end - *p), &index, &code_point);
    *p += index + 1;
    return valid ? static_cast<int32>(code_point) : kNoMatch;
  }
};

template <typename Str>
void ReplaceSubstringsAfterT(Str* str,
                             size_t start_offset,
                             const Str& find_this,
                             const Str& replace_with,
                             bool replace_all) {
  // npos is tested on its own so that a failed search can be passed straight in as the offset; the
  // string is then left alone.
  if (start_offset == Str::npos || start_offset >= str->length())
    return;
  DCHECK(!find_this.empty());
  // An empty text is found at every offset, so the loop would keep inserting.
  if (find_this.empty())
    return;
  for (size_t offset = str->find(find_this, start_offset); offset != Str::npos;
       offset = str->find(find_this, offset)) {
    str->replace(offset, find_this.length(), replace_with);
    if (!replace_all)
      break;
    // Continues behind the inserted text, which is therefore not searched again; replacing "a" by
    // "aa" comes to an end.
    offset += replace_with.length();
  }
}

// The result tells whether the search text was usable, not whether anything changed: it is true
// even when find does not occur.
template <typename Str>
bool ReplaceAllInPlaceT(Str* str, const Str& find, const Str& replace) {
  if (find.empty())
    return false;
  for (size_t pos = str->find(find); pos != Str::npos; pos = str->find(find, pos)) {
    str->replace(pos, find.length(), replace);
    pos += replace.length();
  }
  return true;
}

template <typename Str>
bool ReplaceAnyCharInPlaceT(Str* str, const Str& chars, const Str& replace) {
  if (chars.empty())
    return false;
  for (size_t pos = str->find_first_of(chars); pos != Str::npos;
       pos = str->find_first_of(chars, pos)) {
    // Every matching character is replaced on its own: "a,b;c" with the set ",;" and "--" gives
    // "a--b--c". An empty replacement deletes them.
    str->replace(pos, 1, replace);
    pos += replace.length();
  }
  return true;
}

template <typename Str>
bool EraseCharsT(const Str& input, const typename Str::value_type* chars, Str* output) {
  const Str set(chars);
  Str result;
  result.reserve(input.size());
  for (typename Str::value_type c : input) {
    if (set.find(c) == Str::npos)
      result.push_back(c);
  }
  // Must be worked out before the swap, which leaves the old content of output in result.
  const bool removed = result.size() != input.size();
  // Building the result apart and swapping it in lets output be the same string as input.
  output->swap(result);
  return removed;
}

// Returns the text from the n-th opening marker through the next closing one, both included:
// "<a><b>" with "<", ">" and n 2 gives "<b>". Counting starts at 1, so n 0 acts like 1.
template <typename Str>
Str ExtractBetweenT(const Str& src, const Str& open, const Str& close, unsigned n) {
  unsigned count = 1;
  // Moves on by one character only, so overlapping occurrences of the opening marker are counted
  // too.
  for (size_t pos = src.find(open); pos != Str::npos; pos = src.find(open, pos + 1)) {
    if (count >= n) {
      // Looks behind the opening marker, so the two markers may be the same text without one
      // occurrence serving as both.
      const size_t close_pos = src.find(close, pos + open.length());
      if (close_pos == Str::npos)
        return Str();
      return src.substr(pos, close_pos + close.length() - pos);
    }
    ++count;
  }
  return Str();
}

// Copies format and puts subst[0] for "$1", subst[1] for "$2" and so on. A placeholder is one
// digit long, which is why fewer than ten substitutions are expected. Inserted text is not scanned
// for further placeholders.
template <typename Str>
Str SubstitutePlaceholdersT(const Str& format,
                            const std::vector<Str>& subst,
                            std::vector<size_t>* offsets) {
  const size_t substitutions = subst.size();
  DCHECK(substitutions < 10);

  // An estimate that assumes each text is used once; repeated placeholders merely make the result
  // grow.
  size_t reserve = format.length();
  for (const Str& s : subst)
    reserve += s.length();
  Str result;
  result.reserve(reserve);

  // (placeholder index, offset in the result), ordered by index; a later
  // placeholder of the same index goes before the earlier ones.
  std::vector<std::pair<size_t, size_t>> recorded;
  for (typename Str::const_iterator i = format.begin(); i != format.end(); ++i) {
    if (*i != '$') {
      result.push_back(*i);
      continue;
    }
    if (i + 1 == format.end())
      break;  // A final "$" is dropped.
    ++i;
    if (*i == '$') {
      // A run of k "$" gives k - 1 of them.
      while (i != format.end() && *i == '$') {
        result.push_back('$');
        ++i;
      }
      // The loop above stops one past the run, and the for statement advances again. Without this
      // step the character after the run would be lost.
      --i;
      continue;
    }
    // clang-format off
    DCHECK('$'==*i || '1'<=*i) << "Invalid placeholder: " << Str(1, *i);
    // clang-format on
    const size_t index = static_cast<size_t>(*i - '1');
    // The offset is taken before the text is appended, so it marks where that text starts. "$2 $1"
    // with "a" and "b" gives "b a" and the offsets 2 and 0, in placeholder order.
    if (offsets) {
      std::pair<size_t, size_t> entry(index, result.size());
      auto place = std::lower_bound(
          recorded.begin(), recorded.end(), entry,
          [](const std::pair<size_t, size_t>& a, const std::pair<size_t, size_t>& b) {
            return a.first < b.first;
          });
      recorded.insert(place, entry);
    }
    // A placeholder with no entry adds no text: "$3" with two entries vanishes, though its offset
    // has been recorded. A character below "1" wraps to a huge index and fails this test as well.
    if (index < subst.size())
      result.append(subst[index]);
  }
  if (offsets) {
    // Appended to whatever the caller's vector already holds.
    for (const auto& entry : recorded)
      offsets->push_back(entry.second);
  }
  return result;
}

const char kHexDigits[] = "0123456789abcdef";

template <typename Str>
Str EscapeForURLT(const Str& text) {
  Str result;
  result.reserve(text.size());
  for (typename Str::value_type c : text) {
    // Made unsigned first, as a negative char would pass for a value below 0x20 or widen to a huge
    // one.
    const unsigned int unit =
        static_cast<typename std::make_unsigned<decltype(c)>::type>(c);
    // Space, control characters and everything beyond ASCII.
    if (unit <= 0x20 || unit >= 0x7F) {
      const unsigned int byte = unit & 0xFF;
      // A space gives "%20" and the narrow byte 0xE9 gives "%e9", with lower-case digits.
      result.push_back('%');
      result.push_back(kHexDigits[byte >> 4]);
      result.push_back(kHexDigits[byte & 0xF]);
    } else {
      result.push_back(c);
    }
  }
  return result;
}

// Skips runs of delimiters, so no token is empty: ",,a,b" gives "a" and "b". With no delimiters at
// all, a non-empty text is one token.
template <typename Str>
size_t SplitIntoTokensT(const Str& str, const Str& delimiters, std::vector<Str>* tokens) {
  tokens->clear();
  // auto keeps the position in Str's own size type. For StringSlice that is 32 bits wide, and its
  // npos differs from that of std::string.
  auto start = str.find_first_not_of(delimiters);
  while (start != Str::npos) {
    const auto end = str.find_first_of(delimiters, start + 1);
    if (end == Str::npos) {
      tokens->push_back(str.substr(start));
      break;
    }
    tokens->push_back(str.substr(start, end - start));
    start = str.find_first_not_of(delimiters, end + 1);
  }
  return tokens->size();
}

// Separators go between parts only, and empty parts keep theirs: "a", "" and "b" joined by ","
// give "a,,b". No parts give an empty text.
template <typename Str>
Str JoinWithSeparatorT(const std::vector<Str>& parts, typename Str::value_type sep) {
  Str result;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i)
      result.push_back(sep);
    result.append(parts[i]);
  }
  return result;
}

// Copies as much as fits and returns the full length of src, so a result of dst_size or more means
// that the copy was cut. "hello" into 3 characters stores "he" and a NUL and returns 5. With
// dst_size 0 nothing is written and src is only measured.
template <typename Char>
size_t CopyBoundedT(Char* dst, const Char* src, size_t dst_size) {
  for (size_t i = 0; i < dst_size; ++i) {
    if ((dst[i] = src[i]) == 0)
      return i;
  }
  if (dst_size != 0)
    dst[dst_size - 1] = 0;
  // No NUL was met in the first dst_size characters, so counting can go on from there.
  size_t length = dst_size;
  while (src[length])
    ++length;
  return length;
}

struct EmptyStrings {
  const std::string narrow;
  const string16 wide;
};

// Built once, on first use, and never destroyed, so references handed out
// stay valid while the process exits.
const EmptyStrings& GetEmptyStrings() {
  static const EmptyStrings* const strings = new EmptyStrings();
  return *strings;
}

// Exact for ASCII input, which its callers check with DCHECK. Higher bits are dropped: 0x0141
// would come out as "A".
template <typename Str>
std::string NarrowLowBytes(const Str& wide) {
  std::string result;
  result.reserve(wide.size());
  for (char16 c : wide)
    result.push_back(static_cast<char>(c & 0xFF));
  return result;
}

}  // namespace

// Because NUL counts here, ContainsOnlyWhitespace and CollapseWhitespaceRuns take it as white
// space, whereas TrimWhitespace stops at it.
bool IsWhitespaceChar(char16 c) {
  // The terminating NUL counts as a member, as with a C string search.
  for (const char16* p = kWideWhitespaceChars;; ++p) {
    if (*p == c)
      return true;
    if (!*p)
      return false;
  }
}

// A smaller set than kAsciiWhitespaceChars: vertical tab and form feed are missing, so a text of
// those alone is trimmed to nothing by TrimAsciiWhitespace but fails ContainsOnlyAsciiWhitespace.
bool IsAsciiWhitespaceChar(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

TrimSides TrimCharsAt(const std::string& input,
                      const char* trim_chars,
                      TrimSides sides,
                      std::string* output) {
  return TrimCharsAtT(input, trim_chars, sides, output);
}

TrimSides TrimCharsAt(const string16& input,
                      const char16* trim_chars,
                      TrimSides sides,
                      string16* output) {
  return TrimCharsAtT(input, trim_chars, sides, output);
}

// True when at least one character was removed; an empty input gives false.
bool TrimChars(const std::string& input, const char* trim_chars, std::string* output) {
  return TrimCharsAt(input, trim_chars, kTrimBoth, output) != kTrimNone;
}

bool TrimChars(const string16& input, const char16* trim_chars, string16* output) {
  return TrimCharsAt(input, trim_chars, kTrimBoth, output) != kTrimNone;
}

TrimSides TrimWhitespace(const string16& input, TrimSides sides, string16* output) {
  return TrimCharsAt(input, kWideWhitespaceChars, sides, output);
}

TrimSides TrimAsciiWhitespace(const std::string& input,
                              TrimSides sides,
                              std::string* output) {
  return TrimCharsAt(input, kAsciiWhitespaceChars, sides, output);
}

std::string CollapseWhitespaceRuns(const std::string& text,
                                   bool trim_runs_with_line_breaks) {
  return CollapseWhitespaceRunsT(text, trim_runs_with_line_breaks,
                                 IsNarrowWhitespaceChar);
}

string16 CollapseWhitespaceRuns(const string16& text, bool trim_runs_with_line_breaks) {
  return CollapseWhitespaceRunsT(text, trim_runs_with_line_breaks, IsWhitespaceChar);
}

// An empty text gives true, as no character contradicts it; the same holds for the ASCII form.
bool ContainsOnlyWhitespace(const string16& str) {
  return std::all_of(str.begin(), str.end(), IsWhitespaceChar);
}

bool ContainsOnlyAsciiWhitespace(const std::string& str) {
  return std::all_of(str.begin(), str.end(), IsAsciiWhitespaceChar);
}

bool EqualsLowerAscii(const std::string& a, const char* b) {
  return EqualsLowerAscii(a.begin(), a.end(), b);
}

bool EqualsLowerAscii(const string16& a, const char* b) {
  return EqualsLowerAscii(a.begin(), a.end(), b);
}

bool EqualsAscii(const string16& a, StringSlice b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The sign extension makes bytes of 0x80 and above negative, so they equal no UTF-16 unit:
    // 0xE9 becomes -23, not 233. Non-ASCII text in b thus compares unequal.
    if (static_cast<int>(a[i]) != static_cast<int>(static_cast<signed char>(b[i])))
      return false;
  }
  return true;
}

bool StartsWith(const string16& str, const string16& search, bool case_sensitive) {
  // compare cuts the range to the length of str, so a shorter str is simply unequal. EqualsFolded
  // does no such cutting and needs the size test below.
  if (case_sensitive)
    return str.compare(0, search.length(), search) == 0;
  if (search.size() > str.size())
    return false;
  return EqualsFolded(str, 0, search);
}

bool StartsWithAscii(const std::string& str,
                     const std::string& search,
                     bool case_sensitive) {
  if (case_sensitive)
    return str.compare(0, search.length(), search) == 0;
  // Needs no size test: if str is shorter, its terminating NUL differs from the next character of
  // search and ends the comparison.
  return CompareAsciiNoCase(str.c_str(), search.c_str(), search.length()) == 0;
}

bool EndsWith(const std::string& str, const std::string& search, bool case_sensitive) {
  return EndsWithT(str, search, case_sensitive);
}

bool EndsWith(const string16& str, const string16& search, bool case_sensitive) {
  return EndsWithT(str, search, case_sensitive);
}

// Orders by the folded values as unsigned bytes and returns their difference, so only the sign
// matters to callers: "B" against "a" gives 1. Stops after n characters or at a NUL that both
// texts share.
int CompareAsciiNoCase(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const int ca = static_cast<unsigned char>(ToLowerAscii(a[i]));
    const int cb = static_cast<unsigned char>(ToLowerAscii(b[i]));
    if (ca != cb)
      return ca - cb;
    if (ca == 0)
      break;
  }
  return 0;
}

// True for an empty input, whatever the set holds.
bool ContainsOnlyChars(const std::string& input, const std::string& characters) {
  return input.find_first_not_of(characters) == std::string::npos;
}

bool ContainsOnlyChars(const string16& input, const string16& characters) {
  return input.find_first_not_of(characters) == string16::npos;
}

// The decoder passed here makes "?" cover one UTF-8 character rather than one byte.
bool MatchWildcard(StringSlice eval, StringSlice pattern) {
  return MatchWildcardT(eval.data(), eval.data() + eval.size(), pattern.data(),
                        pattern.data() + pattern.size(), 0, NextUTF8());
}

bool MatchWildcard(const string16& eval, const string16& pattern) {
  return MatchWildcardT(eval.data(), eval.data() + eval.size(), pattern.data(),
                        pattern.data() + pattern.size(), 0, NextUTF16());
}

void ReplaceSubstringsAfter(std::string* str,
                            size_t start_offset,
                            const std::string& find_this,
                            const std::string& replace_with) {
  ReplaceSubstringsAfterT(str, start_offset, find_this, replace_with, true);
}

void ReplaceSubstringsAfter(string16* str,
                            size_t start_offset,
                            const string16& find_this,
                            const string16& replace_with) {
  ReplaceSubstringsAfterT(str, start_offset, find_this, replace_with, true);
}

void ReplaceFirstSubstringAfter(std::string* str,
                                size_t start_offset,
                                const std::string& find_this,
                                const std::string& replace_with) {
  ReplaceSubstringsAfterT(str, start_offset, find_this, replace_with, false);
}

void ReplaceFirstSubstringAfter(string16* str,
                                size_t start_offset,
                                const string16& find_this,
                                const string16& replace_with) {
  ReplaceSubstringsAfterT(str, start_offset, find_this, replace_with, false);
}

bool ReplaceAllInPlace(std::string* str,
                       const std::string& find,
                       const std::string& replace) {
  return ReplaceAllInPlaceT(str, find, replace);
}

bool ReplaceAllInPlace(string16* str, const string16& find, const string16& replace) {
  return ReplaceAllInPlaceT(str, find, replace);
}

bool ReplaceAnyCharInPlace(std::string* str,
                           const std::string& chars,
                           const std::string& replace) {
  return ReplaceAnyCharInPlaceT(str, chars, replace);
}

bool ReplaceAnyCharInPlace(string16* str,
                           const string16& chars,
                           const string16& replace) {
  return ReplaceAnyCharInPlaceT(str, chars, replace);
}

bool EraseChars(const std::string& input, const char* chars, std::string* output) {
  return EraseCharsT(input, chars, output);
}

bool EraseChars(const string16& input, const char16* chars, string16* output) {
  return EraseCharsT(input, chars, output);
}

std::string ExtractBetween(const std::string& src,
                           const std::string& open,
                           const std::string& close,
                           unsigned n) {
  return ExtractBetweenT(src, open, close, n);
}

string16 ExtractBetween(const string16& src,
                        const string16& open,
                        const string16& close,
                        unsigned n) {
  return ExtractBetweenT(src, open, close, n);
}

std::string SubstitutePlaceholders(const std::string& format,
                                   const std::vector<std::string>& subst,
                                   std::vector<size_t>* offsets) {
  return SubstitutePlaceholdersT(format, subst, offsets);
}

string16 SubstitutePlaceholders(const string16& format,
                                const std::vector<string16>& subst,
                                std::vector<size_t>* offsets) {
  return SubstitutePlaceholdersT(format, subst, offsets);
}

string16 SubstitutePlaceholders(const string16& format,
                                const string16& a,
                                size_t* offset) {
  std::vector<size_t> offsets;
  // Offsets are collected even if the caller wants none, so that the check for exactly one
  // placeholder can run.
  string16 result =
      SubstitutePlaceholdersT(format, std::vector<string16>(1, a), &offsets);
  DCHECK(offsets.size() == 1);
  if (offset)
    *offset = offsets.empty() ? string16::npos : offsets[0];
  return result;
}

string16 FormatByteSize(int64 bytes) {
  static const char* const kUnits[] = {" B", " kB", " MB", " GB", " TB", " PB"};
  double amount = static_cast<double>(bytes);
  size_t unit = 0;
  // Stops at the last unit, so large amounts stay in PB. Negative amounts never enter the loop and
  // are written in bytes.
  while (amount >= 1024 && unit < arraysize(kUnits) - 1) {
    amount *= 1 / 1024.0;
    ++unit;
  }
  // One decimal is shown only for scaled amounts below 100: 1536 gives "1.5 kB", 153600 gives "150
  // kB" and 500 gives "500 B".
  const char* format = (bytes != 0 && unit > 0 && amount < 100) ? "%.1lf%s" : "%.0lf%s";
  char buffer[64];
  if (FormatToBuffer(buffer, sizeof(buffer), format, amount, kUnits[unit]) < 0)
    return string16();
  return ASCIIToUTF16(buffer);
}

std::string EscapeForURL(const std::string& text) {
  return EscapeForURLT(text);
}

string16 EscapeForURL(const string16& text) {
  return EscapeForURLT(text);
}

size_t SplitIntoTokens(const std::string& str,
                       const std::string& delimiters,
                       std::vector<std::string>* tokens) {
  return SplitIntoTokensT(str, delimiters, tokens);
}

size_t SplitIntoTokens(const string16& str,
                       const string16& delimiters,
                       std::vector<string16>* tokens) {
  return SplitIntoTokensT(str, delimiters, tokens);
}

// The tokens are views into the bytes of str, not copies, so those bytes must outlive the vector's
// content.
size_t SplitIntoTokens(StringSlice str,
                       StringSlice delimiters,
                       std::vector<StringSlice>* tokens) {
  return SplitIntoTokensT(str, delimiters, tokens);
}

std::string JoinWithSeparator(const std::vector<std::string>& parts, char sep) {
  return JoinWithSeparatorT(parts, sep);
}

string16 JoinWithSeparator(const std::vector<string16>& parts, char16 sep) {
  return JoinWithSeparatorT(parts, sep);
}

size_t CopyBounded(char* dst, const char* src, size_t dst_size) {
  return CopyBoundedT(dst, src, dst_size);
}

size_t CopyBounded(char16* dst, const char16* src, size_t dst_size) {
  return CopyBoundedT(dst, src, dst_size);
}

const std::string& EmptyNarrowString() {
  return GetEmptyStrings().narrow;
}

const string16& EmptyWideString() {
  return GetEmptyStrings().wide;
}

bool IsStringASCII(StringSlice str) {
  for (StringSlice::size_type i = 0; i < str.size(); ++i) {
    // Without the cast, bytes of 0x80 and above would be negative where char is signed and pass as
    // ASCII.
    if (static_cast<unsigned char>(str[i]) >= 0x80)
      return false;
  }
  return true;
}

bool IsStringASCII(const string16& str) {
  for (char16 c : str) {
    if (c > 0x7F)
      return false;
  }
  return true;
}

bool IsStringUTF8(const std::string& str) {
  const size_t length = str.length();
  for (size_t i = 0; i < length; ++i) {
    unsigned int code_point;
    // ReadCodePoint moves i to the last byte of the character, and the loop's increment then steps
    // to the next one. Decoding is not enough: the code point must also pass IsCharacterCodePoint.
    if (!ReadCodePoint(str.data(), length, &i, &code_point) ||
        !IsCharacterCodePoint(code_point)) {
      return false;
    }
  }
  return true;
}

std::string WideToASCII(const string16& wide) {
  DCHECK(IsStringASCII(wide)) << wide;
  return NarrowLowBytes(wide);
}

std::string UTF16ToASCII(const string16& utf16) {
  DCHECK(IsStringASCII(utf16)) << utf16;
  return NarrowLowBytes(utf16);
}

bool WideToLatin1(const string16& wide, std::string* latin1) {
  // Cleared at the start and filled only after every character has passed, so a failure leaves an
  // empty text and not a partial one.
  latin1->clear();
  std::string result;
  result.reserve(wide.size());
  for (char16 c : wide) {
    if (c > 0xFF)
      return false;
    result.push_back(static_cast<char>(c));
  }
  latin1->swap(result);
  return true;
}

// Walks back from the cut to the nearest byte that starts a complete character and keeps
// everything through that character. Only this last character is validated; the bytes before it
// are copied as they are.
void TruncateUTF8(const std::string& input, size_t byte_size, std::string* output) {
  DCHECK(output);
  if (!output)
    return;
  // The text is shorter than the limit and is copied whole, without a check of its encoding.
  if (byte_size > input.length()) {
    *output = input;
    return;
  }
  DCHECK_LE(byte_size, static_cast<uint32>(kint32max));
  // Find the last complete character that ends within |byte_size| bytes.
  for (size_t pos = byte_size; pos-- > 0;) {
    const unsigned char b = static_cast<unsigned char>(input[pos]);
    // Continuation bytes, 0x80 to 0xBF, cannot start a character, and 0xFE and 0xFF do not occur
    // in UTF-8.
    if ((b & 0xC0) == 0x80 || b >= 0xFE)
      continue;
    size_t end = pos;
    unsigned int code_point;
    // Passing byte_size as the end makes a character that crosses the cut read as incomplete. For
    // the bytes 61 C3 A9 and a limit of 2, C3 fails at position 1 and 61 succeeds at 0, which
    // leaves "a".
    if (ReadCodePoint(input.data(), byte_size, &end, &code_point) &&
        IsCharacterCodePoint(code_point)) {
      *output = input.substr(0, end + 1);
      return;
    }
  }
  // Reached when no complete character fits, and for a limit of 0 with any input, as the loop then
  // does not run.
  output->clear();
}

}  // namespace base
