// Base64 of RFC 4648 section 4 ("A" to "Z", "a" to "z", "0" to "9", "+",
// "/", "=" padding, no line breaks).
#ifndef BASE_BASE64_H_
#define BASE_BASE64_H_

#include <string>

#include "base/string_slice.h"

namespace base {

// Replaces |*output| with the Base64 text of |input|. Always returns true.
[[nodiscard]] bool Base64Encode(StringSlice input, std::string* output);

// Replaces |*output| with the bytes that |input| encodes. An empty input gives
// an empty output. Returns false, leaving |*output| as it was, when the length
// is not a multiple of 4 or a character lies outside the alphabet (white
// space and line breaks included); up to two final "=" are accepted, and bits
// of the last character that do not reach a whole byte are ignored.
[[nodiscard]] bool Base64Decode(StringSlice input, std::string* output);

}  // namespace base

#endif  // BASE_BASE64_H_
