#include "vudoz2iderovuvdelegate/p2sp_reconcile.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/utf_string_conversions.h"
#include "gtest/gtest.h"
#include "tests/support/hung_share.h"
#include "tests/support/local_games_fixture.h"
#include "tests/support/scoped_look_program.h"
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

// The two ways the start reconciles with the folders: here, and through the
// look program (given all the time it needs).
struct Way {
  const char* name;
  void (*reconcile)(const game_map& games, download_records* downloads);
};

void ReconcileHere(const game_map& games, download_records* downloads) {
  reconcile_downloads(games, downloads, [](task_downloading* td) {
    p2sp_error err = p2sp_err_ok;
    return prepare_packet_files(td->save_path_, td, &err, false);
  });
}

void ReconcileInTheLookProgram(const game_map& games, download_records* downloads) {
  reconcile_downloads_in_look_program_within(games, downloads, std::chrono::minutes(2));
}

const Way kWays[] = {{"in this process", ReconcileHere},
                     {"in the look program", ReconcileInTheLookProgram}};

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
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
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
    downloads[3]->packages_[0].save_path_ =
        base::UTF8ToWide(folder.Child("mapped")) + u"/";
    downloads[3]->packages_[0].filename_ = u"full.pkg.ql";
    downloads[4] = Saved(4, 1, {kFull});
    downloads[4]->packages_[0].save_path_ = base::UTF8ToWide(folder.path()) + u"/";
    downloads[4]->packages_[0].filename_ = u"full.pkg.ql";
    way.reconcile(Games(), &downloads);
    ASSERT_EQ(5u, downloads.size());
    EXPECT_EQ(download_stopped, downloads[0]->status_);
    EXPECT_EQ(p2sp_err_save_dir_lost, downloads[0]->file_error_);
    EXPECT_EQ(p2sp_err_ok, downloads[1]->file_error_);
    EXPECT_EQ(p2sp_err_ok, downloads[2]->file_error_);
    EXPECT_EQ(p2sp_err_ok, downloads[3]->file_error_);
    EXPECT_EQ(download_stopped, downloads[4]->status_);
    EXPECT_EQ(p2sp_err_file_gone, downloads[4]->file_error_);
  }
}

// A restored package whose file and block map are in its folder is prepared
// as the downloads prepare it, the same here and in the look program: a
// complete file under its final name comes back completed, a complete
// partial file keeps its block map's count, and a partial file of the wrong
// size is made anew at the package's size, its block map left aside.
TEST(ReconcileTest, ARestoredPackageIsPreparedTheSameHereAndInTheLookProgram) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    test::ScopedTempFolder folder;
    const std::string whole(1000, 'x');
    const std::string bitmap = std::string(kFull) + ".bbm";
    download_records downloads;
    for (did id : {0, 1, 2}) {
      const std::string in = folder.Child(std::to_string(id)) + "/";
      downloads[id] = Saved(id, 1, {kFull});
      downloads[id]->ever_ = V("2.0");
      downloads[id]->packages_[0].save_path_ = base::UTF8ToWide(in);
      ASSERT_TRUE(test::WriteFileMakingFolders(in + bitmap, "\x08"));
    }
    ASSERT_TRUE(test::WriteFile(folder.Child("0/full.pkg"), whole));
    downloads[0]->packages_[0].filename_ = u"full.pkg";
    downloads[0]->saved_completed_ = true;
    ASSERT_TRUE(test::WriteFile(folder.Child("1/full.pkg.ql"), whole));
    downloads[1]->packages_[0].filename_ = u"full.pkg.ql";
    ASSERT_TRUE(test::WriteFile(folder.Child("2/full.pkg.ql"), "x"));
    downloads[2]->packages_[0].filename_ = u"full.pkg.ql";

    way.reconcile(Games(), &downloads);
    ASSERT_EQ(3u, downloads.size());
    const download& completed = *downloads[0];
    EXPECT_EQ(download_completed, completed.status_);
    EXPECT_EQ(packet_completed, completed.packages_.at(0).status_);
    EXPECT_EQ(1000u, completed.progress_.verified_);
    const download& counted = *downloads[1];
    EXPECT_EQ(download_stopped, counted.status_);
    EXPECT_EQ(std::string("\x08"), counted.packages_.at(0).bbm_);
    EXPECT_EQ(1000u, counted.progress_.verified_);
    const download& made_anew = *downloads[2];
    EXPECT_EQ(download_stopped, made_anew.status_);
    EXPECT_EQ(0u, made_anew.progress_.verified_);
    EXPECT_EQ(whole.size(), test::ReadFile(folder.Child("2/full.pkg.ql")).size());
    for (const auto& entry : downloads)
      EXPECT_EQ(p2sp_err_ok, entry.second->file_error_) << entry.first;
  }
}

// A kept download whose folder is on a share whose server ended (the FUSE
// share's program killed: every look there fails with ENOTCONN) comes back
// stopped by its share's failure, not by a missing folder.
TEST(ReconcileTest, ADownloadOnAShareWhoseServerEndedComesBackStoppedByTheShare) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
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
    way.reconcile(Games(), &downloads);
    ASSERT_EQ(1u, downloads.size());
    EXPECT_EQ(download_stopped, downloads[0]->status_);
    EXPECT_EQ(p2sp_err_save_dir_io_error, downloads[0]->file_error_);
    share.End();
  }
}

// With the looks in the look program, a restored download whose folder is on
// a share that does not answer holds no thread of this process and no other
// download: it comes back stopped, its folder not answering, with the bytes
// the list counted, and the download on the local disk after it is
// reconciled with its folder (its files gone) within the wait. The look
// left in the share is handed on as work under way in that folder only,
// whose wait ends once the look ended there.
TEST(ReconcileTest, ARestoredDownloadOnAHungShareHoldsNoThreadHereAndNoOtherDownload) {
  test::ScopedTempFolder folder;
  test::HungShare share(folder.Child("backing"), folder.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  const std::string on_share = share.mount_point() + "/dl/";
  ASSERT_TRUE(test::WriteFileMakingFolders(on_share + "full.pkg.ql", "x"));
  ASSERT_TRUE(test::WriteFileMakingFolders(folder.Child("local/.keep"), ""));
  auto downloads_of = [&] {
    download_records downloads;
    downloads[0] = Saved(0, 1, {kFull});
    downloads[0]->packages_[0].save_path_ = base::UTF8ToWide(on_share);
    downloads[0]->packages_[0].filename_ = u"full.pkg.ql";
    downloads[0]->packages_[0].progress_.verified_ = 700;
    downloads[1] = Saved(1, 1, {kFull});
    downloads[1]->packages_[0].save_path_ = base::UTF8ToWide(folder.Child("local/"));
    downloads[1]->packages_[0].filename_ = u"full.pkg.ql";
    return downloads;
  };
  // With the share answering, for reference: the wait below is three times
  // as long as this took (a second at the least), so that however busy the
  // machine, the local folder answers within it.
  std::chrono::milliseconds wait;
  {
    download_records downloads = downloads_of();
    const auto began = std::chrono::steady_clock::now();
    reconcile_downloads_in_look_program_within(Games(), &downloads,
                                               std::chrono::minutes(2));
    wait = std::max<std::chrono::milliseconds>(
        std::chrono::seconds(1),
        3 * std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - began));
    ASSERT_EQ(2u, downloads.size());
    EXPECT_EQ(p2sp_err_ok, downloads[0]->file_error_);
    EXPECT_EQ(p2sp_err_file_gone, downloads[1]->file_error_);
  }

  ASSERT_TRUE(share.Block());
  test::ShareWatchdog watchdog(&share, std::chrono::seconds(120));
  download_records downloads = downloads_of();
  std::vector<folder_work_under_way> under_way;
  reconcile_downloads_in_look_program_within(Games(), &downloads, wait, &under_way);
  ASSERT_TRUE(share.WaitForHeld(1));
  ASSERT_EQ(1u, under_way.size());
  EXPECT_EQ(base::UTF8ToWide(on_share), under_way[0].folder);
  std::atomic<bool> look_ended{false};
  std::thread waiter([&] {
    while (!under_way[0].wait_end(std::chrono::steady_clock::now() +
                                  std::chrono::seconds(1))) {
    }
    look_ended = true;
  });
  EXPECT_EQ(std::vector<pid_t>(), share.held_callers_in(getpid()));
  ASSERT_EQ(2u, downloads.size());
  EXPECT_EQ(download_stopped, downloads[0]->status_);
  EXPECT_EQ(p2sp_err_save_dir_not_answering, downloads[0]->file_error_);
  EXPECT_EQ(700u, downloads[0]->progress_.verified_);
  EXPECT_EQ(p2sp_err_file_gone, downloads[1]->file_error_);
  EXPECT_FALSE(look_ended) << "the look left in the share ended while it was held";
  EXPECT_TRUE(share.Release());
  waiter.join();
  EXPECT_TRUE(look_ended);
  EXPECT_FALSE(watchdog.fired()) << "the share had to be let go";
}

// The look program missing, or ending before it answers (as one whose
// libraries are gone ends in its loader): the restored downloads come back
// at once (not after the wait), stopped with the look program missing and
// the bytes the list counted, never with their folders not answering.
TEST(ReconcileTest, WithoutItsLookProgramARestoredDownloadSaysSoAtOnce) {
  test::ScopedTempFolder folder;
  ASSERT_TRUE(test::WriteFileMakingFolders(folder.Child("dl/full.pkg.ql"), "x"));
  const std::string ending = folder.Child("ending-look");
  ASSERT_TRUE(test::WriteFile(ending, "#!/bin/sh\nexit 127\n"));
  ASSERT_EQ(0, chmod(ending.c_str(), 0755));
  const struct {
    const char* name;
    std::string look_program;
  } kCases[] = {
      {"missing", folder.Child("missing-look")},
      {"ending before it answers", ending},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test::ScopedLookProgram broken(c.look_program);
    download_records downloads;
    downloads[0] = Saved(0, 1, {kFull});
    downloads[0]->packages_[0].save_path_ = base::UTF8ToWide(folder.Child("dl/"));
    downloads[0]->packages_[0].filename_ = u"full.pkg.ql";
    downloads[0]->packages_[0].progress_.verified_ = 700;
    const auto began = std::chrono::steady_clock::now();
    reconcile_downloads_in_look_program_within(Games(), &downloads,
                                               std::chrono::minutes(10));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::minutes(5));
    ASSERT_EQ(1u, downloads.size());
    EXPECT_EQ(download_stopped, downloads[0]->status_);
    EXPECT_EQ(p2sp_err_look_program_missing, downloads[0]->file_error_);
    EXPECT_EQ(700u, downloads[0]->progress_.verified_);
  }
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
