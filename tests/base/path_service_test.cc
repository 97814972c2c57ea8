/*
 * Checks PathService lookups by comparing most answers with the same path obtained another way,
 * such as the /proc/self/exe link, realpath or the XDG variables. The fixture supplies an at-exit
 * manager per test, so cached paths, overrides and registered providers do not leak from one test
 * into the next. The lifetime test builds its managers itself, because it has to see what happens
 * when one ends. Several tests change state of the whole process, namely the working directory and
 * the environment, and put it back as their last step.
 */
#include "base/path_service.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/at_exit.h"
#include "base/base_paths.h"
#include "base/file_util.h"
#include "base/logging.h"
#include "base/utf_string_conversions.h"
#include "gtest/gtest.h"
#include "platform/folders.h"
#include "tests/support/test_support.h"

namespace base {
namespace {

FilePath Path(const std::string& utf8) {
  return FilePath(UTF8ToWide(utf8));
}

// The link target is the reference value for FILE_EXE. readlink adds no terminating zero, so the
// string is built from the returned count, and a failed call gives an empty string.
std::string RealProgramPath() {
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer));
  return n > 0 ? std::string(buffer, n) : std::string();
}

bool DiscardLogLine(int severity,
                    const char* file,
                    int line,
                    size_t message_start,
                    const std::string& text) {
  return true;
}

// Each test runs with its own at-exit manager, which also discards the path
// service's cache when the test ends. Log lines are not written to the log file.
class PathServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { logging::SetLogLineHandler(&DiscardLogLine); }
  void TearDown() override { logging::SetLogLineHandler(nullptr); }

  AtExitManager exit_manager_;
};

TEST_F(PathServiceTest, ProgramAndModule) {
  FilePath exe;
  ASSERT_TRUE(PathService::Get(FILE_EXE, &exe));
  EXPECT_EQ(Path(RealProgramPath()), exe);

  FilePath exe_dir;
  ASSERT_TRUE(PathService::Get(DIR_EXE, &exe_dir));
  EXPECT_EQ(exe.DirName(), exe_dir);
  EXPECT_NE(u'/', exe_dir.value().back()) << "no trailing separator";

  // The support library is linked into the test program itself.
  FilePath module;
  ASSERT_TRUE(PathService::Get(FILE_MODULE, &module));
  EXPECT_EQ(exe, module);
  FilePath module_dir;
  ASSERT_TRUE(PathService::Get(DIR_MODULE, &module_dir));
  EXPECT_EQ(exe_dir, module_dir);
}

TEST_F(PathServiceTest, UnknownKeysFail) {
  // The path is preset for each key, so the test also shows that a failed lookup does not touch
  // its output.
  const int keys[] = {0, 8, 100, DIR_WINDOWS, DIR_SYSTEM, 113, 5000};
  for (int key : keys) {
    FilePath path(u"/unchanged");
    EXPECT_FALSE(PathService::Get(key, &path)) << key;
    EXPECT_EQ(u"/unchanged", path.value());
  }
}

TEST_F(PathServiceTest, CurrentDirectoryIsReadEveryTime) {
  test::ScopedTempFolder temp;
  FilePath original;
  ASSERT_TRUE(PathService::Get(DIR_CURRENT, &original));
  ASSERT_EQ(0, chdir(temp.path().c_str()));
  FilePath now;
  EXPECT_TRUE(PathService::Get(DIR_CURRENT, &now));
  char real[PATH_MAX];
  // The system reports the working directory with symbolic links resolved, while the temporary
  // path may run through one, so the expected value is resolved too.
  ASSERT_NE(nullptr, realpath(temp.path().c_str(), real));
  EXPECT_EQ(Path(real), now);
  // The working directory belongs to the process, so later tests would otherwise start in the
  // temporary folder.
  ASSERT_EQ(0, chdir(WideToUTF8(original.value()).c_str()));
}

TEST_F(PathServiceTest, TempDirectory) {
  FilePath temp;
  ASSERT_TRUE(PathService::Get(DIR_TEMP, &temp));
  FilePath expected;
  ASSERT_TRUE(file_util::GetTempDir(&expected));
  EXPECT_EQ(expected, temp);
}

TEST_F(PathServiceTest, SourceRoot) {
  FilePath root;
  ASSERT_TRUE(PathService::Get(DIR_SOURCE_ROOT, &root));
  FilePath exe_dir;
  ASSERT_TRUE(PathService::Get(DIR_EXE, &exe_dir));
  // With an exe folder of /w/out/bin the root is /w if base/base_paths.cc is found below it, and
  // /w/out if not.
  if (file_util::PathExists(root.AppendASCII("base").AppendASCII("base_paths.cc")))
    EXPECT_EQ(exe_dir.DirName().DirName(), root);
  else
    EXPECT_EQ(exe_dir.DirName(), root);
}

TEST_F(PathServiceTest, UserFolders) {
  test::ScopedTempFolder temp;
  const std::string data = temp.Child("data");
  const std::string config = temp.Child("config");
  const std::string cache = temp.Child("cache");
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  // Only this variable gets a trailing slash. The expected value has none, so the lookup has to
  // strip it.
  setenv("XDG_CACHE_HOME", (cache + "/").c_str(), 1);

  struct Case {
    int key;
    std::string expected;
  } const cases[] = {
      {DIR_COMMON_APPDATA, data},
      {DIR_LOCAL_APPDATA, data},
      {DIR_LOCAL_APPDATA_LOW, data},
      {DIR_APPDATA, config},
      {DIR_INTERNET_CACHE, cache},
      {DIR_PROGRAMS, data + "/applications"},
      {DIR_COMMON_PROGRAMS, "/usr/share/applications"},
      {DIR_PROGRAM_FILES, "/opt"},
      {DIR_PROGRAM_FILESX86, "/opt"},
      {DIR_PROFILE, platform::HomeFolder()},
  };
  for (const Case& c : cases) {
    FilePath path;
    EXPECT_TRUE(PathService::Get(c.key, &path)) << c.key;
    EXPECT_EQ(Path(c.expected), path) << c.key;
  }
  EXPECT_FALSE(file_util::PathExists(Path(data))) << "folders are not created";

  // setenv acts on the whole process, so the variables are removed before other tests run.
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_CACHE_HOME");
}

int g_provider_calls = 0;

// Declines keys other than 1000 without counting them, so the counter tells how often that path
// was really computed rather than taken from the cache.
bool CountingProvider(int key, FilePath* result) {
  if (key != 1000)
    return false;
  ++g_provider_calls;
  *result = FilePath(u"/provided/1000");
  return true;
}

// Uses plain TEST because the fixture would keep one manager alive for the whole test, and the
// state is discarded only when its manager ends.
TEST(PathServiceLifetimeTest, ProvidedPathsAreCachedUntilTheAtExitManagerEnds) {
  g_provider_calls = 0;
  FilePath path;
  {
    AtExitManager exit_manager;
    PathService::RegisterProvider(&CountingProvider, 1000, 1001);
    ASSERT_TRUE(PathService::Get(1000, &path));
    EXPECT_EQ(u"/provided/1000", path.value());
    ASSERT_TRUE(PathService::Get(1000, &path));
    EXPECT_EQ(1, g_provider_calls) << "the second call is answered from the cache";
    EXPECT_TRUE(PathService::Get(DIR_EXE, &path)) << "built-in keys still resolve";
  }
  {
    AtExitManager exit_manager;
    EXPECT_FALSE(PathService::Get(1000, &path)) << "the provider went with the state";
    PathService::RegisterProvider(&CountingProvider, 1000, 1001);
    ASSERT_TRUE(PathService::Get(1000, &path));
    EXPECT_EQ(2, g_provider_calls) << "the cache was discarded";
  }
}

TEST_F(PathServiceTest, Override) {
  test::ScopedTempFolder temp;
  const std::string target = temp.Child("over/ride");
  // Neither "over" nor "ride" exists yet, so this needs the parent folder to be created as well.
  ASSERT_TRUE(PathService::Override(1100, Path(target)));
  EXPECT_TRUE(file_util::DirectoryExists(Path(target))) << "the folder is created";
  FilePath path;
  ASSERT_TRUE(PathService::Get(1100, &path));
  EXPECT_EQ(Path(target), path);

  FilePath exe;
  ASSERT_TRUE(PathService::Get(FILE_EXE, &exe));
  // The "." and ".." parts have to collapse to temp/over, a folder that the first override already
  // created.
  ASSERT_TRUE(PathService::Override(DIR_EXE, Path(temp.path() + "/./over/../over")));
  ASSERT_TRUE(PathService::Get(DIR_EXE, &path));
  EXPECT_EQ(Path(temp.Child("over")), path) << "stored as an absolute path";

  const std::string file = temp.Child("file");
  ASSERT_TRUE(test::WriteFile(file, "x"));
  // A folder cannot be created below a regular file, so the override fails and must leave no entry
  // for key 1101.
  EXPECT_FALSE(PathService::Override(1101, Path(file + "/below")));
  EXPECT_FALSE(PathService::Get(1101, &path));
}

TEST_F(PathServiceTest, ConcurrentLookupsAgree) {
  // Sized before the threads start, so the elements never move and each thread writes only its
  // own. The at-exit manager is new, so the threads themselves make this test's first lookups.
  std::vector<FilePath> results(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back(
        [&results, i] { EXPECT_TRUE(PathService::Get(DIR_MODULE, &results[i])); });
  }
  for (std::thread& thread : threads)
    thread.join();
  FilePath expected;
  ASSERT_TRUE(PathService::Get(DIR_MODULE, &expected));
  for (const FilePath& result : results)
    EXPECT_EQ(expected, result);
}

}  // namespace
}  // namespace base
