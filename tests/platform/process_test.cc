/*
 * Compares the process calls with the system's own answers, then starts programs from temporary
 * folders to see what a detached start does. A started script reports back through a file, since
 * the test has no child to wait for. Failed starts are judged by the returned false and by errno,
 * and both outcomes must leave waitpid nothing to collect.
 */
#include "platform/process.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "tests/support/test_support.h"

namespace platform {
namespace {

TEST(ProcessTest, IdentityAndUptime) {
  EXPECT_EQ(static_cast<uint32_t>(getpid()), GetCurrentProcessId());
  EXPECT_NE(0u, GetCurrentThreadId());
  const uint64_t first = GetTickCount64();
  EXPECT_LE(first, GetTickCount64());
  EXPECT_GT(first, 0u);
}

// Waits until |path| exists; false after about ten seconds.
bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    if (access(path.c_str(), F_OK) == 0)
      return true;
    usleep(10000);
  }
  return false;
}

TEST(StartDetachedProcessTest, RunsInTheFolderAndLeavesNoChild) {
  test::ScopedTempFolder folder;
  const std::string script = folder.Child("program");
  // The rename makes out appear with its full text, so WaitForFile need only test that it exists.
  ASSERT_TRUE(test::WriteFile(
      script,
      "#!/bin/sh\nprintf '%s %s' \"$1\" \"$(pwd)\" > out.tmp && mv out.tmp out\n"));
  ASSERT_EQ(0, chmod(script.c_str(), 0755));
  std::string program = script;
  std::string argument = "one argument";
  char* argv[] = {&program[0], &argument[0], nullptr};

  ASSERT_TRUE(StartDetachedProcess(argv, folder.path()));
  errno = 0;
  // With WNOHANG a child still running would give 0, so -1 with ECHILD rules out running children
  // as well as unreaped ones.
  EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG)) << "nothing to reap";
  EXPECT_EQ(ECHILD, errno);
  ASSERT_TRUE(WaitForFile(folder.Child("out")));
  char real[4096];
  // The script's pwd can print the folder with symbolic links resolved, so the expected path is
  // resolved too.
  ASSERT_NE(nullptr, realpath(folder.path().c_str(), real));
  EXPECT_EQ("one argument " + std::string(real), test::ReadFile(folder.Child("out")));
}

TEST(StartDetachedProcessTest, ReportsAProgramThatCannotStart) {
  test::ScopedTempFolder folder;
  const struct {
    const char* name;
    std::string program;
    std::string folder;
    int error;
  } cases[] = {
      {"missing program", folder.Child("missing"), folder.path(), ENOENT},
      {"missing folder", "/bin/true", folder.Child("missing"), ENOENT},
      {"not executable", folder.Child("plain"), folder.path(), EACCES},
  };
  ASSERT_TRUE(test::WriteFile(folder.Child("plain"), "#!/bin/sh\n"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string program = c.program;
    char* argv[] = {&program[0], nullptr};
    errno = 0;
    EXPECT_FALSE(StartDetachedProcess(argv, c.folder));
    // errno is checked before waitpid, which sets it again.
    EXPECT_EQ(c.error, errno);
    EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
  }
}

}  // namespace
}  // namespace platform
