// Operations on narrow (std::string, normally UTF-8) and wide (string16,
// UTF-16) strings: white space and trimming, ASCII case folding and
// comparisons, wildcard matching, search and replace, placeholder
// substitution, byte-size formatting, URL escaping, tokenising, joining,
// bounded copies, encoding tests and narrowing. The printf family lives in
// base/stringprintf.h, which this header includes.
//
// Everything here is locale-independent: case folding only ever maps "A" to
// "Z" onto "a" to "z", whatever the process locale is.
#ifndef BASE_STRING_UTIL_H_
#define BASE_STRING_UTIL_H_

#include <stddef.h>

#include <string>
#include <vector>

#include "base/basictypes.h"
#include "base/string16.h"
#include "base/string_slice.h"
#include "base/stringprintf.h"

namespace base {

// The 27 wide white-space characters, NUL-terminated.
extern const char16 kWideWhitespaceChars[];
// "\t\n\v\f\r ".
extern const char kAsciiWhitespaceChars[];

// The sides of a trim, both as a request and as a result.
enum TrimSides {
  kTrimNone = 0,
  kTrimLeading = 1 << 0,
  kTrimTrailing = 1 << 1,
  kTrimBoth = kTrimLeading | kTrimTrailing,
};

// True for the wide white-space characters and for U+0000.
bool IsWhitespaceChar(char16 c);
// True for tab, line feed, carriage return and space only.
bool IsAsciiWhitespaceChar(char c);

// Removes the characters of the NUL-terminated |trim_chars| from the requested
// sides of |input| into |output| (which may be |input|). Returns the sides
// where something was removed; when every character is in the set the output
// is empty and |sides| is returned, for an empty input kTrimNone.
TrimSides TrimCharsAt(const std::string& input,
                      const char* trim_chars,
                      TrimSides sides,
                      std::string* output);
TrimSides TrimCharsAt(const string16& input,
                      const char16* trim_chars,
                      TrimSides sides,
                      string16* output);
// TrimCharsAt on both sides; true when anything was trimmed.
bool TrimChars(const std::string& input, const char* trim_chars, std::string* output);
bool TrimChars(const string16& input, const char16* trim_chars, string16* output);
TrimSides TrimWhitespace(const string16& input, TrimSides sides, string16* output);
TrimSides TrimAsciiWhitespace(const std::string& input,
                              TrimSides sides,
                              std::string* output);

// Drops leading and trailing white space and turns every inner run into one
// space. With |trim_runs_with_line_breaks| a run holding "\n" or "\r" is
// dropped entirely. A narrow text counts only the bytes 09 to 0D, 20 and 00 as
// white space.
std::string CollapseWhitespaceRuns(const std::string& text,
                                   bool trim_runs_with_line_breaks);
string16 CollapseWhitespaceRuns(const string16& text, bool trim_runs_with_line_breaks);

bool ContainsOnlyWhitespace(const string16& str);
bool ContainsOnlyAsciiWhitespace(const std::string& str);

inline char ToLowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}
inline char16 ToLowerAscii(char16 c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char16>(c + ('a' - 'A')) : c;
}

// True when [begin, end) lowered with ToLowerAscii equals the NUL-terminated
// |b|, which is expected in lower case. Works on narrow and wide ranges.
template <typename Iter>
bool EqualsLowerAscii(Iter begin, Iter end, const char* b) {
  for (Iter it = begin; it != end; ++it, ++b) {
    if (!*b || static_cast<int>(ToLowerAscii(*it)) != static_cast<int>(*b))
      return false;
  }
  return *b == '\0';
}
bool EqualsLowerAscii(const std::string& a, const char* b);
bool EqualsLowerAscii(const string16& a, const char* b);

// Unit-by-unit equality with the bytes of |b|; bytes 80 to FF never match.
bool EqualsAscii(const string16& a, StringSlice b);

bool StartsWith(const string16& str, const string16& search, bool case_sensitive);
bool StartsWithAscii(const std::string& str,
                     const std::string& search,
                     bool case_sensitive);
bool EndsWith(const std::string& str, const std::string& search, bool case_sensitive);
bool EndsWith(const string16& str, const string16& search, bool case_sensitive);

// Compares at most |n| bytes of two NUL-terminated texts with ASCII letters
// folded to lower case: negative, 0 or positive.
int CompareAsciiNoCase(const char* a, const char* b, size_t n);

// True when every character of |input| occurs in |characters|.
bool ContainsOnlyChars(const std::string& input, const std::string& characters);
bool ContainsOnlyChars(const string16& input, const string16& characters);

// "*" matches any run of characters, "?" one character or none, "\\" makes the
// next pattern character literal. Characters are whole code points; an invalid
// UTF-8 sequence never matches.
bool MatchWildcard(StringSlice eval, StringSlice pattern);
bool MatchWildcard(const string16& eval, const string16& pattern);

// Replaces every (or the first) occurrence of |find_this| at or after
// |start_offset|; inserted text is not searched again. An empty |find_this|
// is a caller error and changes nothing.
void ReplaceSubstringsAfter(std::string* str,
                            size_t start_offset,
                            const std::string& find_this,
                            const std::string& replace_with);
void ReplaceSubstringsAfter(string16* str,
                            size_t start_offset,
                            const string16& find_this,
                            const string16& replace_with);
void ReplaceFirstSubstringAfter(std::string* str,
                                size_t start_offset,
                                const std::string& find_this,
                                const std::string& replace_with);
void ReplaceFirstSubstringAfter(string16* str,
                                size_t start_offset,
                                const string16& find_this,
                                const string16& replace_with);

// Replaces every occurrence of |find|; false (nothing done) when it is empty.
bool ReplaceAllInPlace(std::string* str,
                       const std::string& find,
                       const std::string& replace);
bool ReplaceAllInPlace(string16* str, const string16& find, const string16& replace);
// Replaces each character of |str| that occurs in |chars| with |replace|;
// false when |chars| is empty.
bool ReplaceAnyCharInPlace(std::string* str,
                           const std::string& chars,
                           const std::string& replace);
bool ReplaceAnyCharInPlace(string16* str, const string16& chars, const string16& replace);

// |input| without the characters of the NUL-terminated |chars|; true when any
// was removed. |output| may be |input|.
bool EraseChars(const std::string& input, const char* chars, std::string* output);
bool EraseChars(const string16& input, const char16* chars, string16* output);

// The text from the |n|-th occurrence of |open| (0 or 1: the first;
// occurrences may overlap) through the next |close| after it; empty when
// either is missing.
std::string ExtractBetween(const std::string& src,
                           const std::string& open,
                           const std::string& close,
                           unsigned n);
string16 ExtractBetween(const string16& src,
                        const string16& open,
                        const string16& close,
                        unsigned n);

// Replaces "$1" to "$9" in |format| with the strings of |subst| (a missing one
// gives nothing); a run of k "$" gives k - 1 "$"; a final "$" is dropped. When
// |offsets| is not null, the positions in the result where placeholders were
// replaced are appended to it, ordered by placeholder index.
std::string SubstitutePlaceholders(const std::string& format,
                                   const std::vector<std::string>& subst,
                                   std::vector<size_t>* offsets);
string16 SubstitutePlaceholders(const string16& format,
                                const std::vector<string16>& subst,
                                std::vector<size_t>* offsets);
// One substitution; |offset|, when not null, receives the position of the
// first placeholder, or string16::npos when the format holds none.
string16 SubstitutePlaceholders(const string16& format,
                                const string16& a,
                                size_t* offset);

// "0 B", "1023 B", "1.5 kB", "100 kB", ... up to PB.
string16 FormatByteSize(int64 bytes);

// Escapes space, control characters (below 0x20 and 0x7F) and everything above
// 0x7F as "%" and two lower-case hex digits; a wide unit is escaped by its low
// 8 bits. Everything else, "%", "?", "&", "#" and "+" included, is copied.
std::string EscapeForURL(const std::string& text);
string16 EscapeForURL(const string16& text);

// Splits |str| at runs of the characters of |delimiters|; never gives empty
// tokens. Clears |tokens| and returns their number. The slice form returns
// views into |str|.
size_t SplitIntoTokens(const std::string& str,
                       const std::string& delimiters,
                       std::vector<std::string>* tokens);
size_t SplitIntoTokens(const string16& str,
                       const string16& delimiters,
                       std::vector<string16>* tokens);
size_t SplitIntoTokens(StringSlice str,
                       StringSlice delimiters,
                       std::vector<StringSlice>* tokens);

// The parts in order with |sep| between neighbours.
std::string JoinWithSeparator(const std::vector<std::string>& parts, char sep);
string16 JoinWithSeparator(const std::vector<string16>& parts, char16 sep);

// Copies at most |dst_size| - 1 characters of |src| and a NUL (nothing when
// |dst_size| is 0). Returns the length of |src|: a result of |dst_size| or more
// means the copy was cut.
size_t CopyBounded(char* dst, const char* src, size_t dst_size);
size_t CopyBounded(char16* dst, const char16* src, size_t dst_size);

// Shared empty strings, for functions that return a reference.
const std::string& EmptyNarrowString();
const string16& EmptyWideString();

// Every byte below 0x80 / every unit at most 0x7F; true for an empty text.
bool IsStringASCII(StringSlice str);
bool IsStringASCII(const string16& str);
// Well-formed UTF-8 holding only characters (no surrogates, nothing above
// U+10FFFF, no noncharacters); true for an empty text and for NUL bytes.
bool IsStringUTF8(const std::string& str);

// One byte per unit, its low 8 bits. Text beyond ASCII is a caller error.
std::string WideToASCII(const string16& wide);
std::string UTF16ToASCII(const string16& utf16);
// One byte per unit; false, with |latin1| empty, when a unit is above 0xFF.
[[nodiscard]] bool WideToLatin1(const string16& wide, std::string* latin1);

// The longest prefix of |input| of at most |byte_size| bytes that ends after a
// complete character. |output| may be |input|.
void TruncateUTF8(const std::string& input, size_t byte_size, std::string* output);

}  // namespace base

#endif  // BASE_STRING_UTIL_H_
