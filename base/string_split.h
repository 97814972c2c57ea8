// Splitting of narrow and wide (UTF-16) texts into pieces: at a character, at a
// substring, at white space, into key/value pairs, and at any of a set of characters
// with a piece limit. Unless a function says otherwise, pieces are appended, in input
// order, to whatever the output vector already holds.
#ifndef BASE_STRING_SPLIT_H_
#define BASE_STRING_SPLIT_H_

#include <string>
#include <utility>
#include <vector>

#include "base/string16.h"

namespace base {

// Splits |str| at every |c|; a text with k separators gives k + 1 pieces, empty ones
// included (an empty text gives one empty piece). Each piece is trimmed of white space:
// the ASCII set for narrow text, the wide set for wide text. |c| must be ASCII.
void SplitString(const std::string& str, char c, std::vector<std::string>* r);
void SplitString(const string16& str, char16 c, std::vector<string16>* r);

// As SplitString, but the pieces keep their white space. Narrow text must be UTF-8 and
// |c| ASCII; a wide |c| must not be a surrogate.
void SplitStringKeepSpaces(const std::string& str, char c, std::vector<std::string>* r);
void SplitStringKeepSpaces(const string16& str, char16 c, std::vector<string16>* r);

// Splits |str| at every occurrence of |s|, trimming each piece of white space; a text
// that ends with |s| gives an empty last piece. An empty |s| gives the whole text,
// trimmed, as the one piece.
void SplitStringBySubstring(const std::string& str,
                            const std::string& s,
                            std::vector<std::string>* r);
void SplitStringBySubstring(const string16& str,
                            const string16& s,
                            std::vector<string16>* r);

// Appends the pieces between runs of white space (09 to 0D and 20); leading, trailing
// and repeated white space give no empty pieces, and an empty text gives none at all.
void SplitOnWhitespace(const std::string& str, std::vector<std::string>* r);
void SplitOnWhitespace(const string16& str, std::vector<string16>* r);

// Splits |line| at its first |key_value_delimiter|: |key| gets everything before it
// (untrimmed) and |values| one element, everything after the run of delimiters that
// follows. Both outputs are cleared first. False when there is no delimiter or nothing
// but delimiters follows the key (then |key| is set and |values| stays empty).
[[nodiscard]] bool SplitKeyValue(const std::string& line,
                                 char key_value_delimiter,
                                 std::string* key,
                                 std::vector<std::string>* values);

// Replaces |kv_pairs| with the pairs of |line|: pieces separated by
// |key_value_pair_delimiter| (trimmed, empty ones skipped), each split by SplitKeyValue.
// A piece without a proper key and value still gives a pair (with an empty value) and
// makes the result false.
[[nodiscard]] bool SplitKeyValuePairs(
    const std::string& line,
    char key_value_delimiter,
    char key_value_pair_delimiter,
    std::vector<std::pair<std::string, std::string> >* kv_pairs);

// Returns the pieces between runs of any of the characters of |delimiters|; delimiters
// at the ends give no empty pieces, an empty text gives one empty piece. With |max| not
// 0, the result has at most |max| + 1 pieces, the last holding the unsplit rest; a
// leading run of delimiters counts as one of the |max| rounds.
std::vector<std::string> SplitAnyLimited(const std::string& str,
                                         const std::string& delimiters,
                                         unsigned max);
std::vector<string16> SplitAnyLimited(const string16& str,
                                      const string16& delimiters,
                                      unsigned max);

}  // namespace base

#endif  // BASE_STRING_SPLIT_H_
