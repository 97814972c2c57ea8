/*
 * Swaps the process's log line handler and debug check state for one scope. The handler is a plain
 * function with no object to reach, so the messages of failed checks go into a global list under a
 * mutex.
 */
#include "tests/support/debug_checks.h"

#include <mutex>

namespace test {

namespace {

std::mutex g_mutex;
std::vector<std::string> g_failures;

bool CollectFailure(int severity,
                    const char* file,
                    int line,
                    size_t message_start,
                    const std::string& text) {
  const std::string message = text.substr(message_start);
  // 14 is the length of "Check failed: "; other log lines are dropped.
  if (message.compare(0, 14, "Check failed: ") == 0) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_failures.push_back(message);
  }
  return true;
}

}  // namespace

ScopedDebugChecks::ScopedDebugChecks()
    : saved_state_(logging::g_dcheck_state),
      saved_handler_(logging::GetLogLineHandler()) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_failures.clear();
  }
  // Hooked up before the checks are enabled, so that none reports to the old handler.
  logging::SetLogLineHandler(&CollectFailure);
  logging::g_dcheck_state = logging::ENABLE_DCHECK;
}

ScopedDebugChecks::~ScopedDebugChecks() {
  logging::g_dcheck_state = saved_state_;
  logging::SetLogLineHandler(saved_handler_);
}

std::vector<std::string> ScopedDebugChecks::Failures() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_failures;
}

}  // namespace test
