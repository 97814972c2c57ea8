// Small text helpers shared by the whole delegate layer: numbers to text and
// back, replace-all, split, and resolving a path relative to another path.
//
// All functions are re-entrant and keep no state; any thread may call them.
// Number formatting and parsing follow the "C" rules whatever the locale.
#ifndef VUDOZ2IDEROVUVDELEGATE_P2SP_UTILS_H_
#define VUDOZ2IDEROVUVDELEGATE_P2SP_UTILS_H_

#include <stdint.h>

#include <ios>
#include <string>
#include <vector>

#include "base/string16.h"

namespace string_conversions {

// |value| as an output string stream writes it with field |width|, |fill| and,
// when not 0, the stream format |flags| set. toString(v) is the
// plain decimal form.
std::string toString(int value,
                     int width = 0,
                     char fill = ' ',
                     std::ios_base::fmtflags flags = std::ios_base::fmtflags());

// The int a string stream extracts from |text| (leading white space skipped,
// optional sign, the longest run of digits, the rest ignored); |fallback|
// for empty text, text without leading digits, or a value outside int.
int parseInt(const std::string& text, int fallback);

// As parseInt for unsigned 64-bit values.
uint64_t parseUnsignedLongLong(const std::string& text, uint64_t fallback = 0);

}  // namespace string_conversions

namespace p2sp {

// A copy of |text| with every occurrence of |from| replaced by |to|, searching
// on after each inserted |to|. An empty |from| gives |text| unchanged.
std::string replace_all(const std::string& text,
                        const std::string& from,
                        const std::string& to);
base::string16 replace_all(const base::string16& text,
                           const base::string16& from,
                           const base::string16& to);

// The pieces of |text| between runs of any of the |delimiters| characters, in
// order, without empty pieces; an empty text gives one empty piece. With a
// |limit| above 0 the piece after |limit| delimiters holds the rest.
std::vector<std::string> split(const std::string& text,
                               const std::string& delimiters,
                               size_t limit);
std::vector<base::string16> split(const base::string16& text,
                                  const base::string16& delimiters,
                                  size_t limit);

// Resolves |relative| against |base| into |out|. Both may use "/" or "\" as
// separators; |out| uses "/". A leading separator of |base| is kept as the
// root; a |relative| that starts with a separator replaces the base. With
// |drop_last| the base names a file and its folder is meant. "." parts are
// skipped and ".." removes a part. False (|out| untouched) for a null |out|,
// an empty base, a base without parts, or a ".." with nothing left to remove.
bool resolve_path(const base::string16& base,
                  const base::string16& relative,
                  base::string16* out,
                  bool drop_last);

}  // namespace p2sp

#endif  // VUDOZ2IDEROVUVDELEGATE_P2SP_UTILS_H_
