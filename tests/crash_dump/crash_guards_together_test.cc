// The desktop program's crash guard and the engine's in one process: the
// program's guard is installed first and the engine's chains to it.
#include <dirent.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "crash_dump/crash_dump.h"
#include "engineCrashGuard.h"
#include "engineCrashReporter.h"
#include "platform/folders.h"
#include "tests/support/crash_test_support.h"
#include "tests/support/test_support.h"

namespace {
using test::NoCoreDumps;
using test::Recurse;
using test::WriteToAddressZero;
using test::WriteToStderr;

// Runs while the process is crashing, so it uses plain write(), which POSIX allows in signal
// handlers, and leaves out the terminating zero of kLine.
void ProgramCallback(const char* path) {
  const char kLine[] = "program dump written\n";
  ssize_t ignored = write(STDERR_FILENO, kLine, sizeof(kLine) - 1);
  (void)ignored;
}

// Both guards in place, the program's first.
void InstallBoth() {
  // A zero limit keeps the deliberate crashes from leaving core files.
  struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
  set_crash_dump_callback(ProgramCallback);
  install_crash_dump_guard();
  Engine::CrashGuard::install();
}

class CrashGuardsTogetherTest : public testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "fast");
    Engine::CrashReporter::setUploaderProgram("");
    reread_crash_dump_folder();
  }

  int CountFiles(const char* prefix) const {
    // Matches the start of the names only: dmp files come from the program's guard and CVD files
    // from the engine's. A folder that cannot be opened gives 0.
    int count = 0;
    const std::string folder = platform::PrivateTempFolder();
    if (DIR* dir = opendir(folder.c_str())) {
      while (dirent* entry = readdir(dir))
        count += strncmp(entry->d_name, prefix, strlen(prefix)) == 0;
      closedir(dir);
    }
    return count;
  }

  test::ScopedTempFolder temp_;
  test::ScopedEnvironment tmpdir_{"TMPDIR", temp_.path()};
};

TEST_F(CrashGuardsTogetherTest, AFaultOnAProgramThreadReachesTheProgramsGuard) {
  // InstallBoth() runs inside the child process, so the guards and the core limit do not reach the
  // test program itself.
  EXPECT_EXIT(
      {
        InstallBoth();
        std::thread([] {
          // Only the program's scope covers this thread, so the engine's guard, though installed
          // last, has to pass the fault on.
          crash_dump_scope guard;
          WriteToAddressZero();
        }).join();
      },
      testing::KilledBySignal(SIGSEGV), "program dump written");
  EXPECT_EQ(1, CountFiles("dmp"));
  EXPECT_EQ(0, CountFiles("CVD"));
}

TEST_F(CrashGuardsTogetherTest, AFaultInTheEngineIsTheEnginesReport) {
  EXPECT_EXIT(
      {
        InstallBoth();
        crash_dump_scope program_guard;  // the engine's region is innermost
        Engine::CrashGuard::Scope engine_guard(Engine::CrashGuard::kExport);
        WriteToAddressZero();
      },
      testing::KilledBySignal(SIGSEGV), Engine::CrashReporter::kMessageBoxTitle);
  // Both scopes were active on the faulting thread and the inner one decides: the engine writes
  // its file and the program's guard writes none.
  EXPECT_EQ(0, CountFiles("dmp"));
  EXPECT_EQ(1, CountFiles("CVD"));
}

}  // namespace
