// The one rule for a file name that comes from outside (a server document, a
// seed, a peer) and is to name a file directly inside a folder of ours.
// Pure function: any thread.
#ifndef BASE_PLAIN_FILE_NAME_H_
#define BASE_PLAIN_FILE_NAME_H_

#include <stddef.h>

#include <string>

namespace base {

// Longest name, in bytes, that a folder entry can have (NAME_MAX).
const size_t kMaxPlainFileNameBytes = 255;

// Whether |name| (UTF-8) is one plain path component: not empty, not "." or
// "..", at most kMaxPlainFileNameBytes bytes, valid UTF-8 (IsStringUTF8), and
// free of '/', '\\', zero bytes and control characters (below 0x20, and
// 0x7f). Any other name is refused, never cleaned up.
bool IsPlainFileName(const std::string& name);

}  // namespace base

#endif  // BASE_PLAIN_FILE_NAME_H_
