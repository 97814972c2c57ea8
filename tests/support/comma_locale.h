// Switches the process to a locale whose decimal point is a comma, as a desktop
// session in many countries has it, to show that formatting and parsing do not
// depend on it.
#ifndef TESTS_SUPPORT_COMMA_LOCALE_H_
#define TESTS_SUPPORT_COMMA_LOCALE_H_

#include <string>

#include "tests/support/test_support.h"

namespace test {

// Uses an installed locale when there is one, else compiles a minimal one
// with localedef into a private folder (LOCPATH). Puts the "C" locale and
// LOCPATH back when it goes away. active() is false when neither worked: the
// caller then skips.
class ScopedCommaDecimalLocale {
 public:
  ScopedCommaDecimalLocale();
  ~ScopedCommaDecimalLocale();
  ScopedCommaDecimalLocale(const ScopedCommaDecimalLocale&) = delete;
  ScopedCommaDecimalLocale& operator=(const ScopedCommaDecimalLocale&) = delete;

  bool active() const { return active_; }

  // True when the process's C library currently writes 1.5 as "1,5".
  static bool DecimalPointIsComma();

 private:
  bool UseLocale(const char* name);
  bool CompileLocale();

  ScopedTempFolder folder_;
  bool had_locpath_ = false;
  std::string old_locpath_;
  bool active_ = false;
};

}  // namespace test

#endif  // TESTS_SUPPORT_COMMA_LOCALE_H_
