// The delegate root through the real engine library against the catalogue
// on nginx: a game of two packages downloaded whole; stopped half-way,
// released and finished by a new root from the saved bitmaps; deleted with
// its files and list entry.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/engine_folders_environment.h"
#include "tests/support/root_download_fixture.h"

namespace p2sp {
namespace {

testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new test::EngineFoldersEnvironment());

using test::ReadFile;

class EndToEndTest : public test::RootDownloadTest {
 protected:
  // Game 3: a full package of 3 MiB and a patch of 200 KiB.
  bool Start(const char* download_limit) {
    test::Catalogue c = test::DownloadCatalogue("", 3 << 20, 200 << 10);
    if (!Serve(ZARNITH3_LIBRARY, &c))
      return false;
    set_config_value(k_config_max_download_speed, download_limit);
    return StartRoot();
  }

  void ExpectPackagesMatchTheSource() {
    for (size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      const std::string got = ReadFile(PackagePath(3, i));
      EXPECT_EQ(Package(3, i).size, static_cast<int64>(got.size()));
      EXPECT_TRUE(got == ReadFile(SourcePath(3, i)));
    }
  }
};

TEST_F(EndToEndTest, DownloadsAGameOfTwoPackages) {
  if (!Start("0"))
    GTEST_SKIP() << "nginx is not installed";
  const did id = Add(3);
  ASSERT_TRUE(delegate_.WaitFor(Line("added", id, 0)));
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(id)));
  ASSERT_TRUE(delegate_.WaitForProgress(id, 100));
  ExpectPackagesMatchTheSource();
  uintx64 done = 0;
  ASSERT_TRUE(root_->get_download_done_size(id, &done));
  EXPECT_EQ(static_cast<uintx64>((3 << 20) + (200 << 10)), done);
}

TEST_F(EndToEndTest, FinishesAfterARestartFromTheSavedBitmaps) {
  if (!Start("1048576"))  // about three seconds for the first package
    GTEST_SKIP() << "nginx is not installed";
  const did id = Add(3);
  ASSERT_TRUE(delegate_.WaitForProgress(id, 20));
  root_->stop_task(id);
  ASSERT_TRUE(delegate_.WaitFor(Line("stoped", id, 0)));
  uintx64 before = 0;
  ASSERT_TRUE(root_->get_download_done_size(id, &before));
  EXPECT_LT(before, static_cast<uintx64>(3 << 20));
  Release();

  set_config_value(k_config_max_download_speed, "0");
  const did restored_id = RestartWithOneStoppedDownload();
  ASSERT_NE(k_no_did, restored_id);
  uintx64 restored = 0;
  ASSERT_TRUE(root_->get_download_done_size(restored_id, &restored));
  EXPECT_GT(restored, 0u);
  // The bitmap may hold pieces verified after the last progress report.
  EXPECT_LT(restored, static_cast<uintx64>(3 << 20));
  root_->start_task(restored_id);
  ASSERT_TRUE(delegate_.WaitFor(Line("started", restored_id, 0)));
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(restored_id)));
  ExpectPackagesMatchTheSource();
}

TEST_F(EndToEndTest, DeleteRemovesTheFilesAndTheListEntry) {
  if (!Start("1048576"))
    GTEST_SKIP() << "nginx is not installed";
  const did id = Add(3);
  ASSERT_TRUE(delegate_.WaitFor(Line("started", id, 0)));
  ASSERT_NE(std::string::npos, ReadFile(ListFile()).find("<download "));
  ASSERT_TRUE(test::FileExists(PackagePath(3, 0) + ".ql"));
  root_->delete_task(id, p2sp_err_ok);
  ASSERT_TRUE(delegate_.WaitFor(Line("removed", id, 0)));
  EXPECT_FALSE(test::FileExists(PackagePath(3, 0) + ".ql"));
  EXPECT_FALSE(test::FileExists(PackagePath(3, 0)));
  EXPECT_FALSE(test::FileExists(BitmapPath(3, 0)));
  EXPECT_EQ(std::string::npos, ReadFile(ListFile()).find("<download "));
}

}  // namespace
}  // namespace p2sp
