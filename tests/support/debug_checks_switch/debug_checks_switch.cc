// Linked into every test program: with QUILLON_DEBUG_CHECKS=1 in the
// environment, debug checks are on for the whole run and every check that
// fails (on any thread) fails the test that is running, or ends the program
// outside a test. test::ScopedDebugChecks still collects failures in its
// scope instead.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/logging.h"
#include "gtest/gtest.h"

namespace {

bool FailTheRunningTest(int severity,
                        const char* file,
                        int line,
                        size_t message_start,
                        const std::string& text) {
  if (text.compare(message_start, 14, "Check failed: ") != 0)
    return false;
  fputs(text.c_str(), stderr);
  if (!testing::UnitTest::GetInstance()->current_test_info())
    abort();
  ADD_FAILURE_AT(file, line) << text.substr(message_start);
  return true;
}

const bool g_switched_on = [] {
  const char* value = getenv("QUILLON_DEBUG_CHECKS");
  if (!value || strcmp(value, "1") != 0)
    return false;
  logging::g_dcheck_state = logging::ENABLE_DCHECK;
  logging::SetLogLineHandler(&FailTheRunningTest);
  return true;
}();

}  // namespace
