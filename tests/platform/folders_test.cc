#include "platform/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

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

// Whether |folder| is a folder of this user that only this user can enter.
::testing::AssertionResult IsPrivateFolder(const std::string& folder) {
  struct stat st;
  if (folder.empty() || lstat(folder.c_str(), &st) != 0)
    return ::testing::AssertionFailure() << "no folder \"" << folder << "\"";
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 0777) != 0700)
    return ::testing::AssertionFailure() << folder << " mode " << std::oct << st.st_mode
                                         << " owner " << std::dec << st.st_uid;
  return ::testing::AssertionSuccess();
}

TEST(FoldersTest, PrivateFoldersAreCreatedOwnerOnly) {
  test::ScopedTempFolder root;
  test::ScopedEnvironment tmp("TMPDIR", root.path().c_str());
  test::ScopedEnvironment cache("XDG_CACHE_HOME", root.Child("cache"));
  test::ScopedEnvironment runtime("XDG_RUNTIME_DIR", nullptr);
  const std::string uid = std::to_string(getuid());
  EXPECT_EQ(root.Child("quillon-" + uid), PrivateTempFolder());
  EXPECT_EQ(root.Child("cache/quillon/runtime"), RuntimeFolder());
  for (const std::string& folder : {PrivateTempFolder(), RuntimeFolder()})
    EXPECT_TRUE(IsPrivateFolder(folder));
  {
    test::ScopedEnvironment set_runtime("XDG_RUNTIME_DIR", root.Child("run/"));
    EXPECT_EQ(root.Child("run/quillon"), RuntimeFolder());
  }
}

// Fixed names in the shared temporary folder that another user took first
// (a folder of theirs, or a link) move the private folders to the user's
// own cache; a folder of the user's own that others could enter is
// tightened.
TEST(FoldersTest, NamesTakenInTheTemporaryFolderMoveToTheUsersCache) {
  const uid_t kOtherUser = geteuid() + 4242;
  const std::string uid = std::to_string(getuid());
  for (const bool as_link : {false, true}) {
    SCOPED_TRACE(as_link ? "links" : "folders of another user");
    test::ScopedTempFolder root;
    test::ScopedTempFolder theirs;
    test::ScopedEnvironment tmp("TMPDIR", root.path().c_str());
    test::ScopedEnvironment home("HOME", root.Child("home"));
    test::ScopedEnvironment cache("XDG_CACHE_HOME", nullptr);
    test::ScopedEnvironment runtime("XDG_RUNTIME_DIR", nullptr);
    ASSERT_EQ(0, mkdir(root.Child("home").c_str(), 0700));
    for (const std::string& name : {"quillon-runtime-" + uid, "quillon-" + uid}) {
      if (as_link) {
        ASSERT_EQ(0, symlink(theirs.path().c_str(), root.Child(name).c_str()));
      } else {
        ASSERT_EQ(0, mkdir(root.Child(name).c_str(), 0777));
        if (geteuid() != 0)
          GTEST_SKIP() << "needs root to give a folder to another user";
        ASSERT_EQ(0, chown(root.Child(name).c_str(), kOtherUser, kOtherUser));
      }
    }
    EXPECT_EQ(root.Child("home/.cache/quillon/runtime"), RuntimeFolder());
    EXPECT_EQ(root.Child("home/.cache/quillon/tmp"), PrivateTempFolder());
    for (const std::string& folder : {PrivateTempFolder(), RuntimeFolder()})
      EXPECT_TRUE(IsPrivateFolder(folder));

    ASSERT_EQ(0, chmod(root.Child("home/.cache/quillon/runtime").c_str(), 0755));
    EXPECT_TRUE(IsPrivateFolder(RuntimeFolder()));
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
