// The debugger side of the fatal path, with the parent process as the tracer.
#include "base/debug_util.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/logging.h"
#include "tests/support/test_support.h"

namespace {

// Runs |body| in a child traced by this process. Returns the child's exit
// code, or -1 when it did not exit normally; |trap_stops| counts its SIGTRAP
// stops, each resumed without the signal.
int RunTraced(void (*body)(), int* trap_stops) {
  *trap_stops = 0;
  pid_t child = fork();
  if (child == 0) {
    // Where tracing is refused, the child reports it as 99 and the tests skip themselves, so a
    // body must not use that code for a result.
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
      _exit(99);
    body();
    _exit(0);
  }
  int status = 0;
  while (waitpid(child, &status, 0) == child) {
    if (WIFEXITED(status))
      return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
      return -1;
    if (WIFSTOPPED(status)) {
      int signal = WSTOPSIG(status);
      // SIGTRAP is swallowed, as delivering it would by default kill the child. Other signals are
      // passed on, so a fatal one still ends the child and gives -1.
      if (signal == SIGTRAP) {
        ++*trap_stops;
        signal = 0;
      }
      ptrace(PTRACE_CONT, child, nullptr,
             reinterpret_cast<void*>(static_cast<long>(signal)));
    }
  }
  return -1;
}

// Fails when the test program itself is run under a debugger.
TEST(DebuggerTest, NotAttachedWhenRunAlone) {
  EXPECT_FALSE(base::DebuggerAttached());
  EXPECT_FALSE(base::WaitForDebuggerAttach(0, true));
  EXPECT_FALSE(base::LaunchSystemDebugger(getpid()));
}

TEST(DebuggerTest, SeesATracer) {
  int traps = 0;
  int code = RunTraced(
      [] {
        // The child has its own memory after the fork, so its findings can only come back in the
        // exit code.
        bool attached = base::DebuggerAttached();
        bool waited = base::WaitForDebuggerAttach(1, true);
        _exit(attached && waited ? 0 : 1);
      },
      &traps);
  if (code == 99)
    GTEST_SKIP() << "tracing is not allowed here";
  EXPECT_EQ(0, code);
  EXPECT_EQ(0, traps);
}

TEST(DebuggerTest, BreakStopsInTheDebuggerAndEndsAfterResume) {
  int traps = 0;
  int code = RunTraced([] { base::BreakIntoDebugger(); }, &traps);
  if (code == 99)
    GTEST_SKIP() << "tracing is not allowed here";
  // A body that returns gives 0, so 1 shows that the break itself ended the process once resumed.
  EXPECT_EQ(1, code);
  EXPECT_EQ(1, traps);
}

TEST(DebuggerTest, FailedCheckStopsInTheDebuggerAndNeverContinues) {
  test::ScopedTempFolder folder;
  // Static, because a lambda used as a plain function pointer cannot capture locals. It is set
  // before the fork so that the child inherits it.
  static std::string log_path;
  log_path = folder.Child("fatal.log");
  int traps = 0;
  int code = RunTraced(
      [] {
        base::string16 path(log_path.begin(), log_path.end());
        logging::InitializeLogging(path.c_str(), logging::LOG_ONLY_TO_FILE,
                                   logging::LOCK_LOG_FILE, logging::DELETE_OLD_LOG_FILE,
                                   logging::DISABLE_DCHECK);
        logging::SetFatalHandler([](const std::string&) { _exit(5); });
        fclose(stderr);
        CHECK(false) << "under the debugger";
        _exit(0);
      },
      &traps);
  if (code == 99)
    GTEST_SKIP() << "tracing is not allowed here";
  // Neither the handler's 5 nor the 0 after the check: the process ended at the break, with the
  // message already in the log file.
  EXPECT_EQ(1, code);
  EXPECT_EQ(1, traps);
  EXPECT_NE(std::string::npos, test::ReadFile(log_path).find(
                                   ")] Check failed: false. under the debugger\n"));
}

TEST(DebuggerTest, SuppressedBreakExitsWithoutStopping) {
  int traps = 0;
  int code = RunTraced(
      [] {
        // Set in the child, so the test process keeps its own setting.
        base::SetDebugUiSuppressed(true);
        base::BreakIntoDebugger();
      },
      &traps);
  if (code == 99)
    GTEST_SKIP() << "tracing is not allowed here";
  EXPECT_EQ(1, code);
  EXPECT_EQ(0, traps);
}

}  // namespace
