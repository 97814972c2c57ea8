/*
 * Checks that a file's contents are replaced as a whole or not at all. Each test works in a fresh
 * folder and counts its entries at the end, so a helper file left behind by either outcome would
 * show up.
 */
#include "platform/replace_file_contents.h"

#include <dirent.h>
#include <sys/stat.h>

#include <string>

#include "gtest/gtest.h"
#include "tests/support/test_support.h"

namespace {

size_t EntriesIn(const std::string& folder) {
  size_t count = 0;
  DIR* dir = opendir(folder.c_str());
  while (dirent* entry = readdir(dir)) {
    if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
      ++count;
  }
  closedir(dir);
  return count;
}

TEST(ReplaceFileContentsTest, WritesNewAndReplacesOldFilesWhole) {
  test::ScopedTempFolder folder;
  const std::string path = folder.Child("list.xml");
  ASSERT_EQ(platform::kErrorSuccess, platform::ReplaceFileContents(path, "first", 0644));
  EXPECT_EQ("first", test::ReadFile(path));
  struct stat status;
  ASSERT_EQ(0, stat(path.c_str(), &status));
  EXPECT_EQ(0644u, status.st_mode & 0777);
  // Goes from 5 bytes to 200000 and then to none, so neither an old tail nor an old file may
  // survive a change of length.
  ASSERT_EQ(platform::kErrorSuccess,
            platform::ReplaceFileContents(path, std::string(200000, 'x'), 0600));
  EXPECT_EQ(std::string(200000, 'x'), test::ReadFile(path));
  ASSERT_EQ(platform::kErrorSuccess, platform::ReplaceFileContents(path, "", 0600));
  EXPECT_EQ("", test::ReadFile(path));
  EXPECT_EQ(1u, EntriesIn(folder.path()));
}

TEST(ReplaceFileContentsTest, FailureLeavesTheOldFile) {
  test::ScopedTempFolder folder;
  EXPECT_NE(platform::kErrorSuccess,
            platform::ReplaceFileContents(folder.Child("missing/x"), "data", 0600));
  const std::string path = folder.Child("kept");
  ASSERT_TRUE(test::WriteFile(path, "old"));
  const std::string target_folder = folder.Child("sub");
  ASSERT_EQ(0, mkdir(target_folder.c_str(), 0700));
  // A folder in the target's place cannot be replaced by a file.
  EXPECT_NE(platform::kErrorSuccess,
            platform::ReplaceFileContents(target_folder, "data", 0600));
  EXPECT_EQ("old", test::ReadFile(path));
  // The two entries are "kept" and "sub"; neither failed call may add a third.
  EXPECT_EQ(2u, EntriesIn(folder.path()));
}

}  // namespace
