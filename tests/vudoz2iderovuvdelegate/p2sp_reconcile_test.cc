#include "vudoz2iderovuvdelegate/p2sp_reconcile.h"

#include <errno.h>
#include <sys/stat.h>

#include <string>

#include "base/utf_string_conversions.h"
#include "gtest/gtest.h"
#include "tests/support/hung_share.h"
#include "tests/support/local_games_fixture.h"
#include "tests/support/test_support.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"
#include "vudoz2iderovuvdelegate/p2sp_root.h"

namespace p2sp {
namespace {

version V(const std::string& text) {
  version v;
  v.parse(text, "-_.");
  return v;
}

const char kFull[] = "0123456789abcdef0123456789abcdef";
const char kPatch[] = "fedcba9876543210fedcba9876543210";

game_map Games() {
  game g;
  g.gid_ = 1;
  g.server_ver_ = V("2.0");
  game_task full;
  full.md5_ = kFull;
  full.ever_ = V("2.0");
  full.size_ = 1000;
  full.name_ = u"full.pkg";
  game_task patch;
  patch.md5_ = kPatch;
  patch.sver_ = V("1.0");
  patch.ever_ = V("2.0");
  patch.size_ = 300;
  patch.name_ = u"patch.pkg";
  g.tasks_[kFull] = full;
  g.tasks_[kPatch] = patch;
  return game_map{{1, g}};
}

std::unique_ptr<download> Saved(did id,
                                gid game_id,
                                const std::vector<std::string>& md5s) {
  std::unique_ptr<download> d(new download);
  d->did_ = id;
  d->gid_ = game_id;
  d->status_ = download_loaded;
  int index = 0;
  for (const std::string& md5 : md5s) {
    task_downloading td;
    td.md5_ = md5;
    td.status_ = packet_loaded;
    d->packages_[index++] = td;
  }
  return d;
}

TEST(ReconcileTest, KeepsOnlyWhatStillFitsTheCatalogue) {
  download_records downloads;
  downloads[0] = Saved(0, 1, {kFull});
  downloads[1] = Saved(1, 9, {kFull});           // game gone
  downloads[2] = Saved(2, 1, {kPatch, "0000"});  // package gone
  downloads[3] = Saved(3, 1, {});                // nothing left to download
  downloads[4] = Saved(4, 1, {kPatch});
  game_map games = Games();
  reconcile_downloads(games, &downloads, nullptr);
  ASSERT_EQ(2u, downloads.size());
  const download& full = *downloads[0];
  EXPECT_EQ(download_stopped, full.status_);
  EXPECT_EQ(1000u, full.size_);
  EXPECT_EQ(V("2.0"), full.ever_);
  EXPECT_EQ(u"full.pkg", full.packages_.at(0).file_name_);
  EXPECT_EQ(V("1.0"), downloads[4]->sver_);

  // An end version that is not the server's any more drops the download.
  games[1].server_ver_ = V("3.0");
  reconcile_downloads(games, &downloads, nullptr);
  EXPECT_TRUE(downloads.empty());
}

TEST(ReconcileTest, ACompleteRestoredPackageCountsItsWholeSize) {
  test::ScopedTempFolder folder;
  ASSERT_TRUE(test::WriteFileMakingFolders(folder.Child("full.pkg"), "x"));
  ASSERT_TRUE(
      test::WriteFileMakingFolders(folder.Child(std::string(kFull) + ".bbm"), "\x08"));
  download_records downloads;
  downloads[0] = Saved(0, 1, {kFull, kPatch});
  task_downloading& full = downloads[0]->packages_[0];
  full.save_path_ = base::UTF8ToWide(folder.path()) + u"/";
  full.filename_ = u"full.pkg";
  // The patch's files do not exist: it is not prepared.
  task_downloading& patch = downloads[0]->packages_[1];
  patch.save_path_ = full.save_path_;
  patch.filename_ = u"patch.pkg";

  int prepared = 0;
  reconcile_downloads(Games(), &downloads, [&](task_downloading* td) {
    ++prepared;
    td->progress_.verified_ = 640;  // what the block map counted
    return true;
  });
  EXPECT_EQ(1, prepared);
  ASSERT_EQ(1u, downloads.size());
  const download& d = *downloads[0];
  EXPECT_EQ(packet_completed, d.packages_.at(0).status_);
  EXPECT_EQ(1000u, d.packages_.at(0).progress_.verified_);
  EXPECT_EQ(packet_loaded, d.packages_.at(1).status_);
  EXPECT_EQ(1300u, d.size_);
  EXPECT_EQ(1000u, d.progress_.verified_);
}

// A kept download with a package prepared in a folder that is missing now
// (a disk or a share away) comes back stopped by the folder's loss; one
// whose folder is there without the package's file and its block map (the
// disk mounted there is away) by the loss of its files; one whose folder
// holds its file or its block map, or that made no file yet, by nothing.
TEST(ReconcileTest, ADownloadWhoseFolderIsMissingComesBackStoppedByIt) {
  test::ScopedTempFolder folder;
  ASSERT_TRUE(test::WriteFile(folder.Child("patch.pkg.ql"), "x"));
  ASSERT_TRUE(test::WriteFileMakingFolders(
      folder.Child("mapped/") + std::string(kFull) + ".bbm", "\x08"));
  download_records downloads;
  downloads[0] = Saved(0, 1, {kFull, kPatch});
  downloads[0]->packages_[0].save_path_ = base::UTF8ToWide(folder.path()) + u"/";
  downloads[0]->packages_[0].filename_ = u"full.pkg";
  downloads[0]->packages_[1].save_path_ = base::UTF8ToWide(folder.Child("away")) + u"/";
  downloads[0]->packages_[1].filename_ = u"patch.pkg.ql";
  downloads[1] = Saved(1, 1, {kPatch});
  downloads[1]->packages_[0].save_path_ = base::UTF8ToWide(folder.path()) + u"/";
  downloads[1]->packages_[0].filename_ = u"patch.pkg.ql";
  downloads[2] = Saved(2, 1, {kFull});
  downloads[3] = Saved(3, 1, {kFull});
  downloads[3]->packages_[0].save_path_ = base::UTF8ToWide(folder.Child("mapped")) + u"/";
  downloads[3]->packages_[0].filename_ = u"full.pkg.ql";
  downloads[4] = Saved(4, 1, {kFull});
  downloads[4]->packages_[0].save_path_ = base::UTF8ToWide(folder.path()) + u"/";
  downloads[4]->packages_[0].filename_ = u"full.pkg.ql";
  reconcile_downloads(Games(), &downloads, nullptr);
  ASSERT_EQ(5u, downloads.size());
  EXPECT_EQ(download_stopped, downloads[0]->status_);
  EXPECT_EQ(p2sp_err_save_dir_lost, downloads[0]->file_error_);
  EXPECT_EQ(p2sp_err_ok, downloads[1]->file_error_);
  EXPECT_EQ(p2sp_err_ok, downloads[2]->file_error_);
  EXPECT_EQ(p2sp_err_ok, downloads[3]->file_error_);
  EXPECT_EQ(download_stopped, downloads[4]->status_);
  EXPECT_EQ(p2sp_err_file_gone, downloads[4]->file_error_);
}

// A kept download whose folder is on a share whose server ended (the FUSE
// share's program killed: every look there fails with ENOTCONN) comes back
// stopped by its share's failure, not by a missing folder.
TEST(ReconcileTest, ADownloadOnAShareWhoseServerEndedComesBackStoppedByTheShare) {
  test::ScopedTempFolder folder;
  test::HungShare share(folder.Child("backing"), folder.Child("share"),
                        test::HungShare::Inodes::kKept,
                        test::HungShare::ServerEnd::kLeavesMount);
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  const std::string games = share.mount_point() + "/games/";
  ASSERT_TRUE(test::WriteFileMakingFolders(games + "full.pkg.ql", "x"));
  download_records downloads;
  downloads[0] = Saved(0, 1, {kFull});
  downloads[0]->packages_[0].save_path_ = base::UTF8ToWide(games);
  downloads[0]->packages_[0].filename_ = u"full.pkg.ql";
  ASSERT_TRUE(share.KillServer());
  struct stat info;
  ASSERT_NE(0, stat(games.c_str(), &info));
  ASSERT_EQ(ENOTCONN, errno);
  reconcile_downloads(Games(), &downloads, nullptr);
  ASSERT_EQ(1u, downloads.size());
  EXPECT_EQ(download_stopped, downloads[0]->status_);
  EXPECT_EQ(p2sp_err_save_dir_io_error, downloads[0]->file_error_);
  share.End();
}

TEST(ReconcileTest, TheFileStoreSavesAndRestoresTheList) {
  test::ScopedTempFolder folder;
  std::string saved_setting;
  get_config_value(k_config_download_list_file, &saved_setting);
  set_config_value(k_config_download_list_file, folder.Child("m0.xml"));
  std::unique_ptr<download_list_store> store = make_file_download_list_store(nullptr);
  download_records downloads;
  downloads[42] = Saved(42, 1, {kPatch});
  downloads[42]->ever_ = V("2.0");
  downloads[43] = Saved(43, 7, {kFull});
  downloads[43]->ever_ = V("2.0");
  store->save(downloads);

  download_records restored;
  store->restore(Games(), &restored);
  set_config_value(k_config_download_list_file, saved_setting);
  ASSERT_EQ(1u, restored.size());  // game 7 is not in the catalogue
  const download& d = *restored.begin()->second;
  EXPECT_EQ(1, d.gid_);
  EXPECT_EQ(download_stopped, d.status_);
  EXPECT_EQ(300u, d.size_);
}

}  // namespace
}  // namespace p2sp
