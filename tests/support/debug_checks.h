// Debug checks switched on for one scope, their reports collected and nothing
// logged: for tests of rules that only debug checks verify. One at a time;
// reports from any thread are collected.
//
//   test::ScopedDebugChecks checks;
//   lock.AssertAcquired();
//   EXPECT_EQ(1u, checks.Failures().size());
#ifndef TESTS_SUPPORT_DEBUG_CHECKS_H_
#define TESTS_SUPPORT_DEBUG_CHECKS_H_

#include <string>
#include <vector>

#include "base/logging.h"

namespace test {

class ScopedDebugChecks {
 public:
  ScopedDebugChecks();
  ~ScopedDebugChecks();
  ScopedDebugChecks(const ScopedDebugChecks&) = delete;
  ScopedDebugChecks& operator=(const ScopedDebugChecks&) = delete;

  // The messages of the checks that failed so far ("Check failed: ...").
  std::vector<std::string> Failures() const;

 private:
  int saved_state_;
  logging::LogLineHandlerFunction saved_handler_;
};

}  // namespace test

#endif  // TESTS_SUPPORT_DEBUG_CHECKS_H_
