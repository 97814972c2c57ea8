#include "vudoz2iderovuvdelegate/p2sp_xmldownload.h"

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/utf_string_conversions.h"
#include "gtest/gtest.h"
#include "tests/support/test_support.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"
#include "vudoz2iderovuvdelegate/p2sp_reconcile.h"
#include "vudoz2iderovuvdelegate/p2sp_root.h"

namespace p2sp {
namespace {

version V(const char* text) {
  version v;
  v.parse(text, "-_.");
  return v;
}

// Points the download list (configuration 48) at a private folder.
class DownloadListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    get_config_value(k_config_download_list_file, &saved_);
    store_config_value(k_config_download_list_file, list_path());
  }
  void TearDown() override { store_config_value(k_config_download_list_file, saved_); }

  std::string list_path() const { return folder_.Child("config/m0.xml"); }
  void MakeConfigFolder() { ASSERT_EQ(0, mkdir(folder_.Child("config").c_str(), 0700)); }

  test::ScopedTempFolder folder_;
  XmlParser parser_;

 private:
  std::string saved_;
};

std::unique_ptr<download> TwoPackageDownload(gid game) {
  std::unique_ptr<download> d(new download);
  d->gid_ = game;
  d->pre_ = false;
  d->sver_ = V("1.0");
  d->ever_ = V("1.2");
  d->times_.start_ = 13012345678901234;
  d->status_ = download_stopped;
  task_downloading& first = d->packages_[0];
  first.md5_ = "0123456789abcdef0123456789abcdef";
  first.save_path_ = u"/home/u/crvn/\u5929/";
  first.filename_ = u"patch 1.1.7z";
  first.times_.end_ = 13012345678909999;
  task_downloading& second = d->packages_[1];
  second.md5_ = "fedcba9876543210fedcba9876543210";
  second.filename_ = u"a&b\"<c>.7z.ql";
  return d;
}

const char kTwoPackageList[] =
    "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
    "<resume>\n"
    "    <download ever=\"0.0.1.2\" gid=\"5\" pre=\"0\" stime=\"13012345678901234\" "
    "sver=\"0.0.1.0\">\n"
    "        <downloading etime=\"13012345678909999\" filename=\"patch 1.1.7z\" "
    "index=\"0\" "
    "md5=\"0123456789abcdef0123456789abcdef\" save_path=\"/home/u/crvn/\xE5\xA4\xA9/\" "
    "stime=\"0\" />\n"
    "        <downloading etime=\"0\" filename='a&amp;b&quot;&lt;c&gt;.7z.ql' "
    "index=\"1\" "
    "md5=\"fedcba9876543210fedcba9876543210\" save_path=\"\" stime=\"0\" />\n"
    "    </download>\n"
    "    <download done=\"1\" ever=\"0.0.1.2\" gid=\"6\" pre=\"0\" "
    "stime=\"13012345678901234\" sver=\"0.0.1.0\">\n"
    "        <downloading etime=\"13012345678909999\" filename=\"patch 1.1.7z\" "
    "index=\"0\" "
    "md5=\"0123456789abcdef0123456789abcdef\" save_path=\"/home/u/crvn/\xE5\xA4\xA9/\" "
    "stime=\"0\" />\n"
    "        <downloading etime=\"0\" filename='a&amp;b&quot;&lt;c&gt;.7z.ql' "
    "index=\"1\" "
    "md5=\"fedcba9876543210fedcba9876543210\" save_path=\"\" stime=\"0\" />\n"
    "    </download>\n"
    "</resume>\n";

// A package's verified bytes are kept (for a start whose look at its
// folder does not answer); none are written for a package with none.
TEST_F(DownloadListTest, KeepsThePackagesVerifiedBytes) {
  MakeConfigFolder();
  download_records records;
  records[7] = TwoPackageDownload(5);
  records[7]->packages_[0].progress_.verified_ = 5000000000ull;
  ASSERT_TRUE(save_download_list(parser_, records));
  const std::string text = test::ReadFile(list_path());
  EXPECT_NE(std::string::npos, text.find(" verified=\"5000000000\"")) << text;
  EXPECT_EQ(text.find(" verified="), text.rfind(" verified=")) << text;

  download_records restored;
  read_download_list(parser_, &restored);
  ASSERT_EQ(1u, restored.size());
  const download& d = *restored.begin()->second;
  ASSERT_EQ(2u, d.packages_.size());
  EXPECT_EQ(5000000000ull, d.packages_.at(0).progress_.verified_);
  EXPECT_EQ(0u, d.packages_.at(1).progress_.verified_);
}

// A completed download is kept, marked done, until its game is installed
// from it (the start's reconciliation judges that).
TEST_F(DownloadListTest, WritesTheListByteExactlyAndReadsItBack) {
  MakeConfigFolder();
  download_records records;
  records[7] = TwoPackageDownload(5);
  std::unique_ptr<download> completed = TwoPackageDownload(6);
  completed->status_ = download_completed;
  records[8] = std::move(completed);
  std::unique_ptr<download> empty(new download);
  empty->ever_ = V("1");
  records[9] = std::move(empty);
  // One the user deleted: gone once the engine is told.
  std::unique_ptr<download> deleting = TwoPackageDownload(7);
  deleting->status_ = download_deleteing;
  records[10] = std::move(deleting);
  ASSERT_TRUE(save_download_list(parser_, records));
  EXPECT_EQ(kTwoPackageList, test::ReadFile(list_path()));

  download_records restored;
  read_download_list(parser_, &restored);
  ASSERT_EQ(2u, restored.size());
  const download& d = *restored.begin()->second;
  EXPECT_FALSE(d.saved_completed_);
  const download& done = *restored.rbegin()->second;
  EXPECT_EQ(6, done.gid_);
  EXPECT_TRUE(done.saved_completed_);
  EXPECT_EQ(download_loaded, done.status_);
  EXPECT_EQ(restored.begin()->first, d.did_);
  EXPECT_EQ(5, d.gid_);
  EXPECT_FALSE(d.pre_);
  EXPECT_EQ(V("1.0"), d.sver_);
  EXPECT_EQ(V("1.2"), d.ever_);
  EXPECT_EQ(13012345678901234, d.times_.start_);
  EXPECT_EQ(download_loaded, d.status_);
  ASSERT_EQ(2u, d.packages_.size());
  const task_downloading& first = d.packages_.at(0);
  EXPECT_EQ("0123456789abcdef0123456789abcdef", first.md5_);
  EXPECT_EQ(u"/home/u/crvn/\u5929/", first.save_path_);
  EXPECT_EQ(u"patch 1.1.7z", first.filename_);
  EXPECT_EQ(13012345678909999, first.times_.end_);
  EXPECT_EQ(packet_loaded, first.status_);
  EXPECT_EQ(d.did_, first.did_);
  EXPECT_EQ(5, first.gid_);
  EXPECT_TRUE(first.upgrade_);
  EXPECT_EQ(u"a&b\"<c>.7z.ql", d.packages_.at(1).filename_);

  // Written again from what was read (the done one completed again, as the
  // reconciliation makes it), the file is the same.
  restored.rbegin()->second->status_ = download_completed;
  ASSERT_TRUE(save_download_list(parser_, restored));
  EXPECT_EQ(kTwoPackageList, test::ReadFile(list_path()));
}

TEST_F(DownloadListTest, RestoredDownloadsAreNumberedInFileOrder) {
  const std::string text =
      "<resume>"
      "<download gid=\"1\" ever=\"2\" pre=\"2\"><downloading md5=\"a\" "
      "index=\"0\"/></download>"
      "<download gid=\"x\" ever=\"2\"><downloading md5=\"b\" index=\"0\"/></download>"
      "<download gid=\"2\"><downloading md5=\"c\" index=\"0\"/></download>"
      "<download gid=\"3\" ever=\"2\"><downloading index=\"0\"/>"
      "<downloading md5=\"d\" index=\"0\"/></download>"
      "<download gid=\"4\" ever=\"2\"><downloading md5=\"e\" index=\"3\"/>"
      "<downloading md5=\"f\"/><downloading md5=\"g\" index=\"3\"/></download>"
      "<downloading md5=\"h\" index=\"0\"/>"
      "<download gid=\"5\" ever=\"2\"/>"
      "</resume>";
  download_records restored;
  ASSERT_TRUE(parse_downloads(parser_, text, &restored));
  ASSERT_EQ(3u, restored.size());
  auto it = restored.begin();
  const did first = it->first;
  EXPECT_EQ(1, it->second->gid_);
  EXPECT_TRUE(it->second->pre_);
  ++it;
  // The download of game 3 was dropped but used up its number.
  EXPECT_EQ(first + 2, it->first);
  EXPECT_EQ(4, it->second->gid_);
  ASSERT_EQ(2u, it->second->packages_.size());
  EXPECT_EQ("g", it->second->packages_.at(3).md5_);
  EXPECT_EQ("f", it->second->packages_.at(-1).md5_);
  ++it;
  EXPECT_EQ(first + 3, it->first);
  EXPECT_EQ(5, it->second->gid_);
  EXPECT_TRUE(it->second->packages_.empty());
}

// The folders of a list's packages are read without restoring anything: no
// download number is used up and an unreadable list stays where it is.
TEST_F(DownloadListTest, TheSavedFoldersAreReadAndNothingElse) {
  MakeConfigFolder();
  EXPECT_TRUE(saved_download_folders().empty());
  download_records records;
  records[7] = TwoPackageDownload(5);
  records[8] = TwoPackageDownload(6);
  records[8]->packages_[1].save_path_ = u"/media/disk/CRVN/";
  ASSERT_TRUE(save_download_list(parser_, records));

  const std::string one =
      "<resume><download gid=\"1\" ever=\"2\"><downloading md5=\"a\" "
      "index=\"0\"/></download></resume>";
  download_records before;
  ASSERT_TRUE(parse_downloads(parser_, one, &before));
  ASSERT_EQ(1u, before.size());
  // Each folder once, in the list's order; a package not prepared names none.
  EXPECT_EQ((std::vector<base::string16>{u"/home/u/crvn/\u5929/", u"/media/disk/CRVN/"}),
            saved_download_folders());
  download_records after;
  ASSERT_TRUE(parse_downloads(parser_, one, &after));
  ASSERT_EQ(1u, after.size());
  EXPECT_EQ(before.begin()->first + 1, after.begin()->first);

  const std::string broken = "<resume><download gid=\"1\"";
  ASSERT_TRUE(test::WriteFile(list_path(), broken));
  EXPECT_TRUE(saved_download_folders().empty());
  EXPECT_EQ(broken, test::ReadFile(list_path()));
}

TEST_F(DownloadListTest, MissingEmptyOrBrokenFilesRestoreNothing) {
  download_records restored;
  read_download_list(parser_, &restored);
  EXPECT_TRUE(restored.empty());
  MakeConfigFolder();
  for (const char* text : {"", "<resume>", "\xEF\xBB\xBF", "garbage"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(test::WriteFile(list_path(), text));
    read_download_list(parser_, &restored);
    EXPECT_TRUE(restored.empty());
  }
}

TEST_F(DownloadListTest, AFailedSaveKeepsTheOldList) {
  download_records records;
  records[1] = TwoPackageDownload(5);
  // No config folder: nothing can be written.
  EXPECT_FALSE(save_download_list(parser_, records));
  MakeConfigFolder();
  ASSERT_TRUE(test::WriteFile(list_path(), "old list"));
  // A read-only folder refuses the new list (root ignores the mode).
  ASSERT_EQ(0, chmod(folder_.Child("config").c_str(), 0500));
  if (geteuid() != 0) {
    EXPECT_FALSE(save_download_list(parser_, records));
    EXPECT_EQ("old list", test::ReadFile(list_path()));
  }
  ASSERT_EQ(0, chmod(folder_.Child("config").c_str(), 0700));
}

TEST_F(DownloadListTest, ASaveKilledHalfWayLeavesAWholeList) {
  MakeConfigFolder();
  download_records small;
  small[1] = TwoPackageDownload(5);
  ASSERT_TRUE(save_download_list(parser_, small));
  const std::string old_list = test::ReadFile(list_path());

  download_records big;
  for (did id = 0; id < 3000; ++id)
    big[id] = TwoPackageDownload(static_cast<gid>(id));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (;;)
      save_download_list(parser_, big);
  }
  // Once the big list stands, the child is busy writing it again.
  struct stat status;
  while (stat(list_path().c_str(), &status) != 0 ||
         static_cast<size_t>(status.st_size) == old_list.size())
    sched_yield();
  kill(child, SIGKILL);
  int exit_status = 0;
  ASSERT_EQ(child, waitpid(child, &exit_status, 0));

  download_records restored;
  ASSERT_TRUE(parse_downloads(parser_, test::ReadFile(list_path()), &restored));
  EXPECT_EQ(3000u, restored.size());
}

// Whatever names and folders a download holds, the list written for it reads
// back, with the same texts: the writer and the reader keep one rule.
TEST_F(DownloadListTest, WhatTheWriterWritesTheReaderReads) {
  MakeConfigFolder();
  const base::string16 kTexts[] = {
      // Text that looks like references and markup, control characters,
      // noncharacters (whole UTF-8, which the reader must take).
      u"a&#xzz;b.7z.ql", u"&#x41;",    u"&#x",
      u"x&#x;",          u"&amp;&lt;", u"<>\"'&",
      u"a\u0001b",       u"tab\tcr\r", base::string16(u"x\0y", 3),
      u"\uFFFE",         u"x\uFDD0y",  u"\U0010FFFF",
      u"\u5929 (1).7z",
  };
  for (const base::string16& text : kTexts) {
    SCOPED_TRACE(base::UTF16ToUTF8(text));
    download_records records;
    records[1] = TwoPackageDownload(5);
    records[1]->packages_[0].filename_ = text;
    records[1]->packages_[1].save_path_ = text + u"/";
    ASSERT_TRUE(save_download_list(parser_, records));
    // The text's rule; which names may be used is the restore's (below).
    download_records restored;
    ASSERT_TRUE(parse_downloads(parser_, test::ReadFile(list_path()), &restored));
    ASSERT_EQ(1u, restored.size());
    const download& d = *restored.begin()->second;
    EXPECT_EQ(text, d.packages_.at(0).filename_);
    EXPECT_EQ(text + u"/", d.packages_.at(1).save_path_);
  }
  // Bytes that are not UTF-8 cannot be kept, but do not cost the list.
  download_records records;
  records[1] = TwoPackageDownload(5);
  records[1]->packages_[0].md5_ = "ab\xff";
  ASSERT_TRUE(save_download_list(parser_, records));
  download_records restored;
  ASSERT_EQ(download_list_state::read, read_download_list(parser_, &restored));
  EXPECT_EQ("ab\xEF\xBF\xBD", restored.begin()->second->packages_.at(0).md5_);
  EXPECT_TRUE(download_list_readable(parser_, test::ReadFile(list_path())));
  EXPECT_FALSE(download_list_readable(parser_, "<resume a=\"&#xzz;\"/>"));
}

// A list that cannot be read restores nothing and is kept beside under a new
// name before anything writes the list again; one that cannot be moved
// aside is never overwritten.
TEST_F(DownloadListTest, AnUnreadableListIsKeptBesideAndNeverOverwritten) {
  MakeConfigFolder();
  const std::string unreadable =
      "<resume><download ever=\"2\" gid=\"1\"><downloading md5=\"a&#xzz;\" "
      "index=\"0\"/></download></resume>";
  ASSERT_TRUE(test::WriteFile(list_path(), unreadable));
  download_records restored;
  EXPECT_EQ(download_list_state::kept_aside, read_download_list(parser_, &restored));
  EXPECT_TRUE(restored.empty());
  EXPECT_NE(0, access(list_path().c_str(), F_OK));
  EXPECT_EQ(unreadable, test::ReadFile(list_path() + ".unreadable-1"));

  // The next save writes a new list beside the kept one; a second unreadable
  // list takes the next free name.
  download_records records;
  records[1] = TwoPackageDownload(5);
  ASSERT_TRUE(save_download_list(parser_, records));
  ASSERT_TRUE(test::WriteFile(list_path(), "garbage"));
  EXPECT_EQ(download_list_state::kept_aside, read_download_list(parser_, &restored));
  EXPECT_EQ("garbage", test::ReadFile(list_path() + ".unreadable-2"));
  EXPECT_EQ(unreadable, test::ReadFile(list_path() + ".unreadable-1"));

  // Every new name taken: the list stays where it is, and the store that
  // read it does not write over it.
  for (int n = 3; n < 1000; ++n)
    ASSERT_TRUE(test::WriteFile(list_path() + ".unreadable-" + std::to_string(n), ""));
  ASSERT_TRUE(test::WriteFile(list_path(), "garbage"));
  EXPECT_EQ(download_list_state::stuck, read_download_list(parser_, &restored));
  std::unique_ptr<download_list_store> store = make_file_download_list_store(nullptr);
  store->restore(game_map(), &restored);
  store->save(records);
  EXPECT_EQ("garbage", test::ReadFile(list_path()));
  // An empty file holds nothing to lose: it is simply written over.
  ASSERT_TRUE(test::WriteFile(list_path(), ""));
  EXPECT_EQ(download_list_state::absent, read_download_list(parser_, &restored));
}

// A saved package names its files with one plain name in an absolute,
// normalised folder, or its download is set aside: logged, not restored (so
// nothing deletes or prepares what it names), and the list kept beside; the
// other downloads come back.
TEST_F(DownloadListTest, ADownloadNamingFilesElsewhereIsSetAside) {
  MakeConfigFolder();
  const std::string dl = folder_.Child("dl") + "/";
  const struct {
    const char* filename;
    std::string save_path;
    bool kept;
  } kCases[] = {
      {"full.pkg.ql", dl, true},
      {"", "", true},
      {"full.pkg.ql", "/", true},
      {"../x", dl, false},
      {"..", dl, false},
      {".", dl, false},
      {"a/b", dl, false},
      {"a\\b", dl, false},
      {"a\x01b", dl, false},
      {"full.pkg.ql", "dl/", false},
      {"full.pkg.ql", dl + "../", false},
      {"full.pkg.ql", dl + "../dl/", false},
      {"full.pkg.ql", dl + "./", false},
      {"full.pkg.ql", folder_.path() + "//dl/", false},
      {"full.pkg.ql", "..", false},
  };
  int kept_lists = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.filename) + " in " + c.save_path);
    download_records records;
    records[1] = TwoPackageDownload(5);
    records[2] = TwoPackageDownload(6);
    records[2]->packages_[1].filename_ = base::UTF8ToUTF16(c.filename);
    records[2]->packages_[1].save_path_ = base::UTF8ToUTF16(c.save_path);
    ASSERT_TRUE(save_download_list(parser_, records));
    const std::string text = test::ReadFile(list_path());
    download_records restored;
    if (c.kept) {
      EXPECT_EQ(download_list_state::read, read_download_list(parser_, &restored));
      EXPECT_EQ(2u, restored.size());
      continue;
    }
    EXPECT_EQ(download_list_state::kept_aside, read_download_list(parser_, &restored));
    ASSERT_EQ(1u, restored.size());
    EXPECT_EQ(5, restored.begin()->second->gid_);
    EXPECT_NE(0, access(list_path().c_str(), F_OK));
    EXPECT_EQ(text, test::ReadFile(list_path() + ".unreadable-" +
                                   std::to_string(++kept_lists)));
  }

  // Restored and reconciled beside a plain index name, a package named
  // "../x" whose size differs deletes nothing.
  const std::string outside = folder_.Child("x");
  ASSERT_TRUE(test::WriteFile(outside, "not the package"));
  ASSERT_EQ(0, mkdir(folder_.Child("dl").c_str(), 0700));
  ASSERT_TRUE(test::WriteFile(dl + "0123456789abcdef0123456789abcdef.bbm", "b"));
  download_records records;
  records[1] = TwoPackageDownload(5);
  records[1]->packages_.erase(1);
  records[1]->packages_[0].filename_ = u"../x";
  records[1]->packages_[0].save_path_ = base::UTF8ToUTF16(dl);
  ASSERT_TRUE(save_download_list(parser_, records));
  game g;
  g.gid_ = 5;
  g.server_ver_ = V("1.2");
  game_task task;
  task.md5_ = "0123456789abcdef0123456789abcdef";
  task.ever_ = V("1.2");
  task.size_ = 1000;
  task.name_ = u"full.pkg";
  g.tasks_[task.md5_] = task;
  std::unique_ptr<download_list_store> store =
      make_file_download_list_store([](task_downloading* td) {
        p2sp_error err = p2sp_err_ok;
        return prepare_packet_files(td->save_path_, td, &err, true);
      });
  download_records restored;
  store->restore(game_map{{5, g}}, &restored);
  EXPECT_TRUE(restored.empty());
  EXPECT_EQ("not the package", test::ReadFile(outside));
}

TEST_F(DownloadListTest, AnAbsoluteConfiguredPathStandsOnItsOwn) {
  EXPECT_EQ(base::UTF8ToUTF16(list_path()), download_list_path());
  store_config_value(k_config_download_list_file, "config\\m0.xml");
  const std::string path = base::UTF16ToUTF8(download_list_path());
  EXPECT_EQ('/', path[0]);
  EXPECT_EQ("/config/m0.xml", path.substr(path.size() - 14));
}

}  // namespace
}  // namespace p2sp
