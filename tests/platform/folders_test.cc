#include "platform/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace platform {
namespace {

TEST(FoldersTest, ProgramPathIsThisTestProgram) {
  std::string path = ProgramPath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ('/', path[0]);
  EXPECT_NE(std::string::npos, path.find("platform_folders_test"));
  EXPECT_EQ(DirName(path), ProgramFolder());
  // Statically linked: the module is the program itself.
  EXPECT_EQ(path, CurrentModulePath());
}

TEST(FoldersTest, XdgFoldersFollowTheEnvironment) {
  test::ScopedEnvironment home("HOME", "/home/someone");
  {
    test::ScopedEnvironment data("XDG_DATA_HOME", nullptr);
    test::ScopedEnvironment config("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ("/home/someone/.local/share", DataHome());
    EXPECT_EQ("/home/someone/.config", ConfigHome());
  }
  {
    test::ScopedEnvironment data("XDG_DATA_HOME", "/data/");
    test::ScopedEnvironment config("XDG_CONFIG_HOME", "relative/is/ignored");
    EXPECT_EQ("/data", DataHome());
    EXPECT_EQ("/home/someone/.config", ConfigHome());
  }
}

TEST(FoldersTest, PrivateFoldersAreCreatedOwnerOnly) {
  test::ScopedTempFolder root;
  test::ScopedEnvironment tmp("TMPDIR", root.path().c_str());
  test::ScopedEnvironment runtime("XDG_RUNTIME_DIR", nullptr);
  for (const std::string& folder : {PrivateTempFolder(), RuntimeFolder()}) {
    ASSERT_FALSE(folder.empty());
    struct stat st;
    ASSERT_EQ(0, stat(folder.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0700u, st.st_mode & 0777);
  }
}

TEST(FoldersTest, DirName) {
  struct {
    const char* path;
    const char* expected;
  } cases[] = {{"/a/b/c", "/a/b"}, {"/a", "/"}, {"name", "."}, {"a/b", "a"}};
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, DirName(c.path)) << c.path;
}

}  // namespace
}  // namespace platform
