/*
 * Accepts a name only when its length, reserved names, forbidden bytes and UTF-8 validity all
 * pass, checked in that order.
 */
#include "base/plain_file_name.h"

#include "base/string_util.h"

namespace base {

bool IsPlainFileName(const std::string& name) {
  if (name.empty() || name.size() > kMaxPlainFileNameBytes || name == "." || name == "..")
    return false;
  for (const char c : name) {
    // Where char is signed, UTF-8 bytes from 0x80 up would otherwise be negative and fail the 0x20
    // test.
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte == '/' || byte == '\\' || byte < 0x20 || byte == 0x7f)
      return false;
  }
  return IsStringUTF8(name);
}

}  // namespace base
