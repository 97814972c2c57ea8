// The ".bbm" copies on their own: where they go, what a save writes (whole
// the first time, only changed pages in place afterwards, whole again after a
// reset), and deleting the engine-folder copy.

#include "engine/block_bitmap_file.h"

#include <errno.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/utf_string_conversions.h"
#include "engine/file_path_utf8.h"
#include "gtest/gtest.h"
#include "tests/support/test_support.h"

namespace {

const char kKey[] = "0123456789abcdef0123456789abcdef";

ino_t InodeOf(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

std::string Text(const std::vector<unsigned char>& states) {
  return std::string(states.begin(), states.end());
}

TEST(BlockBitmapFilePathsTest, NameBothCopies) {
  EXPECT_EQ(std::string("/g/") + kKey + ".bbm",
            PathToUTF8(BlockBitmapFile::SaveFolderCopyPath("/g/", kKey)));
  EXPECT_EQ("/e/bbm/18446744073709551615.bbm",
            PathToUTF8(BlockBitmapFile::EngineCopyPath(
                base::FilePath(base::UTF8ToWide("/e/bbm")), 18446744073709551615ull)));
  EXPECT_TRUE(BlockBitmapFile::EngineCopyPath(base::FilePath(), 1).empty());
}

class BlockBitmapFileTest : public testing::Test {
 protected:
  BlockBitmapFileTest()
      : save_copy_(folder_.Child("save/") + kKey + ".bbm"),
        engine_copy_(folder_.Child("bbm/7.bbm")) {
    // The task's file made the save folder; a save never makes it.
    mkdir(folder_.Child("save").c_str(), 0700);
    file_.SetPaths(base::FilePath(base::UTF8ToWide(save_copy_)),
                   base::FilePath(base::UTF8ToWide(engine_copy_)));
  }

  test::ScopedTempFolder folder_;
  const std::string save_copy_;
  const std::string engine_copy_;
  BlockBitmapFile file_;
};

TEST_F(BlockBitmapFileTest, WritesWholeFirstThenChangedPagesInPlace) {
  const size_t kBlocks = 3 * BlockBitmapFile::kPageBlocks + 5;
  std::vector<unsigned char> states(kBlocks, 1);
  file_.Reset(kBlocks);
  ASSERT_TRUE(file_.Save(states));
  EXPECT_TRUE(file_.engine_copy_open());
  EXPECT_EQ(Text(states), test::ReadFile(save_copy_));
  EXPECT_EQ(Text(states), test::ReadFile(engine_copy_));
  const ino_t inode = InodeOf(save_copy_);

  // In place: the same file, every byte as in memory.
  for (size_t block :
       {size_t{0}, kBlocks - 1, size_t{2} * BlockBitmapFile::kPageBlocks}) {
    states[block] = 8;
    file_.MarkChanged(block);
  }
  ASSERT_TRUE(file_.Save(states));
  EXPECT_EQ(inode, InodeOf(save_copy_));
  EXPECT_EQ(Text(states), test::ReadFile(save_copy_));
  EXPECT_EQ(Text(states), test::ReadFile(engine_copy_));

  // A bitmap built afresh is written whole, through a new file.
  states.assign(kBlocks - 2, 3);
  file_.Reset(states.size());
  ASSERT_TRUE(file_.Save(states));
  EXPECT_NE(inode, InodeOf(save_copy_));
  EXPECT_EQ(Text(states), test::ReadFile(save_copy_));
  EXPECT_EQ(Text(states), test::ReadFile(engine_copy_));
}

TEST_F(BlockBitmapFileTest, DeletingTheEngineCopyKeepsTheSaveFolderCopy) {
  const std::vector<unsigned char> states(10, 7);
  file_.Reset(states.size());
  ASSERT_TRUE(file_.Save(states));
  file_.DeleteEngineCopy();
  EXPECT_FALSE(file_.engine_copy_open());
  EXPECT_EQ(0u, InodeOf(engine_copy_));
  EXPECT_EQ(Text(states), test::ReadFile(save_copy_));
  file_.DeleteEngineCopy();  // nothing there: silent
}

// A save folder that went away (with the task's file in it) is not made
// again by a save: the copy is not written and the save keeps the reason,
// until a save finds the folder back.
TEST_F(BlockBitmapFileTest, ASaveFolderThatWentAwayIsNotMadeAgain) {
  const std::vector<unsigned char> states(10, 7);
  file_.Reset(states.size());
  ASSERT_TRUE(file_.Save(states));
  EXPECT_EQ(0, file_.save_folder_error());
  test::RemoveTree(folder_.Child("save"));
  EXPECT_TRUE(file_.Save(states));  // the engine copy still is
  EXPECT_EQ(ENOENT, file_.save_folder_error());
  struct stat info;
  EXPECT_NE(0, stat(folder_.Child("save").c_str(), &info));
  ASSERT_EQ(0, mkdir(folder_.Child("save").c_str(), 0700));
  EXPECT_TRUE(file_.Save(states));
  EXPECT_EQ(0, file_.save_folder_error());
  EXPECT_EQ(Text(states), test::ReadFile(save_copy_));
}

TEST_F(BlockBitmapFileTest, WithoutPathsNothingIsWritten) {
  BlockBitmapFile file;
  const std::vector<unsigned char> states(10, 1);
  file.Reset(states.size());
  EXPECT_FALSE(file.Save(states));
  EXPECT_FALSE(file.engine_copy_open());
}

}  // namespace
