// Reading the log the fake program appends a line to at each start.
#ifndef TESTS_DESKTOP_SUPPORT_FAKE_PROGRAM_LOG_H_
#define TESTS_DESKTOP_SUPPORT_FAKE_PROGRAM_LOG_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace test {

// The pids of the starts logged in |log|, in order.
inline std::vector<pid_t> LoggedPids(const std::string& log) {
  std::vector<pid_t> pids;
  const std::string text = ReadFile(log);
  for (size_t at = text.find("pid="); at != std::string::npos;
       at = text.find("pid=", at + 1))
    pids.push_back(static_cast<pid_t>(std::stol(text.substr(at + 4))));
  return pids;
}

}  // namespace test

#endif  // TESTS_DESKTOP_SUPPORT_FAKE_PROGRAM_LOG_H_
