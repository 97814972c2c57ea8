/*
 * Checks that a fault in code run under the crash dump guard writes one dump file, calls the
 * registered callback and still ends the process with the expected signal. The crash happens in a
 * child process started by EXPECT_EXIT, whose stderr carries the callback's line, and the parent
 * then looks for the dump in the folder both share. After a change of TMPDIR the tests call
 * reread_crash_dump_folder(), so that the dump code follows the new setting.
 */
#include "crash_dump/crash_dump.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/folders.h"
#include "tests/support/crash_test_support.h"
#include "tests/support/debug_checks.h"
#include "tests/support/test_support.h"

namespace {
using test::KilledBy;
using test::NoCoreDumps;
using test::Recurse;
using test::WriteToAddressZero;
using test::WriteToStderr;

// The callback a test registers: says where the dump went, on stderr.
void RecordingCallback(const char* path) {
  WriteToStderr("callback: ");
  WriteToStderr(path);
  WriteToStderr("\n");
}

// Values 0 to 3 pick a scripted crash and any other is raised as a signal, which works because
// SIGBUS, SIGILL and SIGFPE lie outside that range. The abort() and throw cases need no break,
// since neither returns.
int Crash(int how, void*) {
  switch (how) {
    case 0:
      WriteToAddressZero();
      break;
    case 1:
      abort();
    case 2:
      throw std::runtime_error("nobody catches this");
    case 3:
      return Recurse(0);
    default:
      raise(how);
  }
  return 0;
}

// The result depends on both arguments, 7 for 3 with a non-null pointer and 6 with null, to show
// that they and the return value pass through the guard.
int Twice(int a, void* b) {
  return 2 * a + (b != nullptr ? 1 : 0);
}

class CrashDumpTest : public testing::Test {
 protected:
  void SetUp() override {
    // The fast style forks without starting the program anew, so the child keeps the TMPDIR and
    // folder set up here.
    GTEST_FLAG_SET(death_test_style, "fast");
    folder_ = platform::PrivateTempFolder();
    ASSERT_FALSE(folder_.empty());
    reread_crash_dump_folder();
  }

  std::vector<std::string> Dumps() const {
    std::vector<std::string> names;
    // A folder that cannot be opened counts as holding no dumps.
    if (DIR* dir = opendir(folder_.c_str())) {
      while (dirent* entry = readdir(dir)) {
        if (strncmp(entry->d_name, "dmp", 3) == 0)
          names.push_back(folder_ + "/" + entry->d_name);
      }
      closedir(dir);
    }
    return names;
  }

  // Declared before tmpdir_, whose initialiser needs its path. Both are ready before SetUp() asks
  // for the private folder.
  test::ScopedTempFolder temp_;
  test::ScopedEnvironment tmpdir_{"TMPDIR", temp_.path()};
  std::string folder_;
};

TEST_F(CrashDumpTest, AGuardedFunctionThatReturnsTouchesNoFile) {
  EXPECT_EQ(7, run_with_crash_dump(Twice, 3, this));
  EXPECT_EQ(6, run_with_crash_dump(Twice, 3, nullptr));
  EXPECT_EQ(42, run_guarded([] { return 42; }));
  EXPECT_TRUE(crash_dump_guard_installed());
  EXPECT_TRUE(Dumps().empty());
}

TEST_F(CrashDumpTest, EveryFaultLeavesOneDumpRunsTheCallbackAndKillsTheProcess) {
  // An uncaught exception ends in std::terminate(), which aborts, so that row expects SIGABRT just
  // as the abort row does.
  const struct {
    const char* name;
    int how;
    int signal;
  } kCases[] = {
      {"null write", 0, SIGSEGV},         {"abort", 1, SIGABRT},
      {"uncaught exception", 2, SIGABRT}, {"stack overflow", 3, SIGSEGV},
      {"bus error", SIGBUS, SIGBUS},      {"illegal instruction", SIGILL, SIGILL},
      {"arithmetic", SIGFPE, SIGFPE},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Dumps of the previous row are removed, as the count below expects just the one file of this
    // row.
    for (const std::string& dump : Dumps())
      unlink(dump.c_str());
    EXPECT_EXIT(
        {
          NoCoreDumps();
          set_crash_dump_callback(RecordingCallback);
          run_with_crash_dump(Crash, c.how, nullptr);
        },
        [&c](int status) { return KilledBy(c.signal, status); },
        "callback: .*/dmp[0-9A-F]{8}\\.tmp");
    const std::vector<std::string> dumps = Dumps();
    ASSERT_EQ(1u, dumps.size());
    struct stat status;
    // lstat() looks at the entry itself, so a symbolic link would not pass on the mode of its
    // target.
    ASSERT_EQ(0, lstat(dumps[0].c_str(), &status));
    EXPECT_EQ(0600u, status.st_mode & 0777);
    ASSERT_EQ(0, stat(folder_.c_str(), &status));
    EXPECT_EQ(0700u, status.st_mode & 0777);
    const std::string dump = test::ReadFile(dumps[0]);
    EXPECT_EQ(0u, dump.find("Quillon crash dump 1\nSignal: " + std::to_string(c.signal)));
    EXPECT_NE(std::string::npos, dump.find("\nBacktrace:\n#0 0x"));
    EXPECT_NE(std::string::npos, dump.find("\nModules:\n"));
  }
}

TEST_F(CrashDumpTest, WithoutACallbackTheDumpIsStillWritten) {
  EXPECT_EXIT(
      {
        NoCoreDumps();
        set_crash_dump_callback(nullptr);
        run_with_crash_dump(Crash, 0, nullptr);
      },
      [](int status) { return KilledBy(SIGSEGV, status); }, "");
  EXPECT_EQ(1u, Dumps().size());
}

TEST_F(CrashDumpTest, NoDumpNoCallbackWhenTheFolderCannotBeMade) {
  // A file where the private folder should be, and below it the cache that
  // would stand in for it.
  test::ScopedTempFolder other;
  test::ScopedEnvironment tmpdir("TMPDIR", other.path());
  const std::string file = other.path() + "/quillon-" + std::to_string(getuid());
  test::ScopedEnvironment cache("XDG_CACHE_HOME", file + "/cache");
  ASSERT_TRUE(test::WriteFile(file, "x"));
  reread_crash_dump_folder();
  // The pattern demands an empty stderr, which shows that the callback did not run, while the
  // process must still die of SIGSEGV.
  EXPECT_EXIT(
      {
        NoCoreDumps();
        set_crash_dump_callback(RecordingCallback);
        run_with_crash_dump(Crash, 0, nullptr);
      },
      [](int status) { return KilledBy(SIGSEGV, status); }, "^$");
}

TEST_F(CrashDumpTest, AGuardedThreadsFaultIsReportedAndOthersKeepTheirHandlers) {
  EXPECT_EXIT(
      {
        NoCoreDumps();
        set_crash_dump_callback(RecordingCallback);
        std::thread([] {
          crash_dump_scope guard;
          WriteToAddressZero();
        }).join();
      },
      [](int status) { return KilledBy(SIGSEGV, status); }, "callback: ");
  EXPECT_EQ(1u, Dumps().size());

  // Outside every guarded region the handler the process had runs.
  EXPECT_EXIT(
      {
        NoCoreDumps();
        signal(SIGSEGV, [](int) {
          WriteToStderr("host handler\n");
          _exit(42);
        });
        set_crash_dump_callback(RecordingCallback);
        run_guarded([] { return 0; });  // installs the guard
        WriteToAddressZero();
      },
      testing::ExitedWithCode(42), "host handler");
  // Still the one dump of the first child. In the second the host handler was set before
  // run_guarded() installed the guard, and no scope was active at the fault, so that handler ran
  // and exited with 42.
  EXPECT_EQ(1u, Dumps().size());
}

TEST_F(CrashDumpTest, TwoThreadsCrashingAtOnceLeaveOneDump) {
  EXPECT_EXIT(
      {
        NoCoreDumps();
        set_crash_dump_callback(RecordingCallback);
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
          threads.emplace_back([] {
            // All four threads mark themselves as guarded, so several faults can reach the dump
            // code together, yet one file must result.
            crash_dump_scope guard;
            WriteToAddressZero();
          });
        }
        for (std::thread& thread : threads)
          thread.join();
      },
      [](int status) { return KilledBy(SIGSEGV, status); }, "callback: ");
  EXPECT_EQ(1u, Dumps().size());
}

TEST_F(CrashDumpTest, TheCallbackSlotHoldsTheLastCallback) {
  set_crash_dump_callback(RecordingCallback);
  EXPECT_EQ(&RecordingCallback, *crash_dump_callback_slot());
  set_crash_dump_callback(nullptr);
  EXPECT_EQ(nullptr, *crash_dump_callback_slot());
}

// Each thread makes one scope and ends the other's: both ends fail the check,
// and each thread's own marking is balanced again afterwards.
TEST(CrashDumpScopeTest, AScopeEndedOnAnotherThreadFailsADebugCheck) {
  test::ScopedDebugChecks checks;
  auto here = std::make_unique<crash_dump_scope>();
  std::unique_ptr<crash_dump_scope> there;
  std::thread([&] {
    there = std::make_unique<crash_dump_scope>();
    here.reset();
  }).join();
  EXPECT_EQ(1u, checks.Failures().size());
  there.reset();
  // Failures() keeps earlier entries, so the count goes from 1 after the join to 2 after
  // there.reset().
  const std::vector<std::string> failures = checks.Failures();
  ASSERT_EQ(2u, failures.size());
  for (const std::string& failure : failures)
    EXPECT_EQ(0u, failure.find("Check failed: thread_checker_.CalledOnValidThread()"));
}

}  // namespace
