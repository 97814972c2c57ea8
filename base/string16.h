// The system's wide string: 16-bit UTF-16 code units on every platform.
#ifndef BASE_STRING16_H_
#define BASE_STRING16_H_

#include <string>

namespace base {

typedef char16_t char16;
typedef std::u16string string16;

}  // namespace base

#endif  // BASE_STRING16_H_
