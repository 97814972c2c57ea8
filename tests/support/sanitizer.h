// Whether the test program runs under a sanitizer, for tests that cannot: a
// test calls SKIP_UNDER_SANITIZER("reason") first thing and is then reported
// as skipped with that reason. Known at compile time from the compiler's own
// macros (GCC and clang both define them with -fsanitize=address / thread).
#ifndef TESTS_SUPPORT_SANITIZER_H_
#define TESTS_SUPPORT_SANITIZER_H_

#include "gtest/gtest.h"

#if defined(__SANITIZE_ADDRESS__)
#define QUILLON_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLON_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define QUILLON_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUILLON_THREAD_SANITIZER 1
#endif
#endif

namespace test {

#if defined(QUILLON_ADDRESS_SANITIZER)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#if defined(QUILLON_THREAD_SANITIZER)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
constexpr bool kUnderSanitizer = kAddressSanitizer || kThreadSanitizer;

}  // namespace test

// Skips the running test under any sanitizer, giving |reason|.
#define SKIP_UNDER_SANITIZER(reason)                         \
  do {                                                       \
    if (test::kUnderSanitizer)                               \
      GTEST_SKIP() << "not under a sanitizer: " << (reason); \
  } while (false)

#endif  // TESTS_SUPPORT_SANITIZER_H_
