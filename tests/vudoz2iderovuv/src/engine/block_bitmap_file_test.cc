// The ".bbm" copies on their own: where they go, what a save writes (whole
// the first time, only changed pages in place afterwards, whole again after a
// reset), and deleting the engine-folder copy.

#include "engine/block_bitmap_file.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "base/utf_string_conversions.h"
#include "engine/file_path_utf8.h"
#include "gtest/gtest.h"
#include "tests/support/scoped_mount.h"
#include "tests/support/test_support.h"

namespace {

const char kKey[] = "0123456789abcdef0123456789abcdef";

ino_t InodeOf(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

bool FileExists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// The names in |folder|, but "." and "..".
std::vector<std::string> NamesIn(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (!dir)
    return names;
  while (const struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..")
      names.push_back(name);
  }
  closedir(dir);
  return names;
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

// The save folder is a disk of its own, taken away right after a save's
// look found the task's file there (the folder is then an empty one of the
// disk below): the save writes its copy on the disk it looked at, never into
// the folder below, whether it writes the copy whole (the first save) or
// only its changed pages (the copy was saved before).
TEST_F(BlockBitmapFileTest, ADiskTakenAwayRightAfterTheLookGetsNoCopyInTheFolderBelow) {
  for (const bool saved_before : {false, true}) {
    SCOPED_TRACE(saved_before ? "saved before" : "first save");
    BlockBitmapFile file;
    file.SetPaths(base::FilePath(base::UTF8ToWide(save_copy_)), base::FilePath());
    test::ScopedMount disk(folder_.Child("save"));
    std::string reason;
    if (!disk.Mount(&reason))
      GTEST_SKIP() << reason;
    bool take_away = false;
    file.set_save_folder_check([&]() -> BlockBitmapFile::FolderLook {
      return [&] {
        if (take_away) {
          EXPECT_TRUE(disk.Detach());
        }
        return 0;
      };
    });
    std::vector<unsigned char> states(10, 1);
    file.Reset(states.size());
    if (saved_before) {
      // Without an engine-folder copy a save says false.
      static_cast<void>(file.Save(states));
      ASSERT_EQ(Text(states), test::ReadFile(save_copy_));
      states[3] = 8;
      file.MarkChanged(3);
    }
    take_away = true;
    static_cast<void>(file.Save(states));
    EXPECT_FALSE(disk.mounted());
    EXPECT_EQ(0, file.save_folder_error());
    EXPECT_FALSE(FileExists(save_copy_));
    EXPECT_EQ(std::vector<std::string>(), NamesIn(folder_.Child("save")));
  }
}

TEST_F(BlockBitmapFileTest, WithoutPathsNothingIsWritten) {
  BlockBitmapFile file;
  const std::vector<unsigned char> states(10, 1);
  file.Reset(states.size());
  EXPECT_FALSE(file.Save(states));
  EXPECT_FALSE(file.engine_copy_open());
}

// With a runner, a save only hands its disk work over: nothing is written
// nor looked at until the runner runs it, a save that comes while another
// waits takes its place (the waiting one's job then does nothing, the new
// one writes the pages of both in its own turn), and what the folder's look
// answered is told once the job's |done| ran.
TEST_F(BlockBitmapFileTest,
       ASaveHandedToTheRunnerWaitsForItsTurnAndTheNewestReplacesTheWaiting) {
  struct Job {
    std::function<void()> work;
    std::function<void()> done;
  };
  std::vector<Job> jobs;
  file_.set_runner([&](std::function<void()> work, std::function<void()> done) {
    jobs.push_back(Job{std::move(work), std::move(done)});
  });
  int looks = 0;
  int answer = 0;
  file_.set_save_folder_check([&]() -> BlockBitmapFile::FolderLook {
    return [&] {
      ++looks;
      return answer;
    };
  });
  const size_t kBlocks = 2 * BlockBitmapFile::kPageBlocks;
  std::vector<unsigned char> states(kBlocks, 1);
  file_.Reset(kBlocks);
  ASSERT_TRUE(file_.Save(states));
  ASSERT_EQ(1u, jobs.size());
  EXPECT_EQ(0, looks);
  EXPECT_FALSE(FileExists(save_copy_));
  EXPECT_FALSE(FileExists(engine_copy_));

  // The first is made; then two saves come while none runs.
  jobs[0].work();
  jobs[0].done();
  EXPECT_EQ(Text(states), test::ReadFile(save_copy_));
  states[0] = 8;
  file_.MarkChanged(0);
  ASSERT_TRUE(file_.Save(states));
  states[kBlocks - 1] = 8;
  file_.MarkChanged(kBlocks - 1);
  ASSERT_TRUE(file_.Save(states));
  ASSERT_EQ(3u, jobs.size());
  // The waiting one's job does nothing; the newest writes both pages.
  jobs[1].work();
  EXPECT_EQ(1, looks);
  EXPECT_NE(Text(states), test::ReadFile(save_copy_));
  jobs[2].work();
  EXPECT_EQ(2, looks);
  EXPECT_EQ(Text(states), test::ReadFile(save_copy_));
  EXPECT_EQ(Text(states), test::ReadFile(engine_copy_));

  // A look that finds another file: the copy is not written, and the error
  // is told once |done| ran, not before.
  answer = ENOENT;
  states[1] = 8;
  file_.MarkChanged(1);
  ASSERT_TRUE(file_.Save(states));
  ASSERT_EQ(4u, jobs.size());
  jobs[3].work();
  EXPECT_NE(Text(states), test::ReadFile(save_copy_));
  EXPECT_EQ(Text(states), test::ReadFile(engine_copy_));
  EXPECT_EQ(0, file_.save_folder_error());
  jobs[3].done();
  EXPECT_EQ(ENOENT, file_.save_folder_error());

  // A save begun before the error was cleared tells nothing after it.
  ASSERT_TRUE(file_.Save(states));
  ASSERT_EQ(5u, jobs.size());
  file_.ClearSaveFolderError();
  jobs[4].work();
  jobs[4].done();
  EXPECT_EQ(0, file_.save_folder_error());

  // The engine-folder copy is deleted in its turn too.
  file_.DeleteEngineCopy();
  ASSERT_EQ(6u, jobs.size());
  EXPECT_TRUE(FileExists(engine_copy_));
  jobs[5].work();
  EXPECT_FALSE(FileExists(engine_copy_));
}

}  // namespace
