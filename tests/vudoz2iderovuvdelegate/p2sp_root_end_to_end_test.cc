// The delegate root through the real engine library against the catalogue
// on nginx: a game of two packages downloaded whole; stopped half-way,
// released and finished by a new root from the saved bitmaps; deleted with
// its files and list entry; downloaded over HTTP and from a seeding engine
// process that the catalogue's rendezvous server names; stopped with the
// folder's error when its download folder goes away or refuses writes, and
// finished by a start once the folder is back; a download folder on a share
// that stops answering as the root looks at it holds none of the windows'
// queries.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/md5.h"
#include "base/utf_string_conversions.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/wait_for.h"
#include "tests/support/engine_folders_environment.h"
#include "tests/support/host_process.h"
#include "tests/support/hung_share.h"
#include "tests/support/own_sockets.h"
#include "tests/support/process_holdings.h"
#include "tests/support/read_only_path.h"
#include "tests/support/rendezvous_server.h"
#include "tests/support/root_download_fixture.h"
#include "tests/support/scoped_look_program.h"
#include "tests/support/scoped_mount.h"
#include "tests/support/seed_writer.h"
#include "tests/support/test_support.h"
#include "vudoz2iderovuvdelegate/p2sp_engine_delegate.h"
#include "vudoz2iderovuvdelegate/p2sp_root.h"
#include "vudoz2iderovuvdelegate/p2sp_xml.h"

namespace p2sp {
namespace {

testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new test::EngineFoldersEnvironment());

using test::ReadFile;

// A download limit under which the full package takes about twelve
// seconds. Progress counts checked pieces only and comes once a second, so
// a report may lag what arrived by a second's worth or more; at this pace a
// stop at 30 % still finds a third of the package and more missing.
constexpr char kSlowLimit[] = "262144";

std::chrono::steady_clock::duration WaitForTheFolderWorkIn(
    test::HungShare* share,
    std::chrono::steady_clock::time_point asked);

class EndToEndTest : public test::RootDownloadTest {
 protected:
  EndToEndTest() {
    // A step that waits in a share that does not answer waits until the
    // test lets the share answer; a test of the deadline sets its own.
    adjust_options_ = [](root_options* options) {
      options->folder_look_wait_ms = kStepWaitsForTheShare;
    };
  }

  static constexpr int kStepWaitsForTheShare = 10 * 60 * 1000;

  // A block map drawn as text: '1' for each verified block (state 6, 7 or
  // 8), '0' for the others.
  static std::string DoneBlocks(const std::string& states) {
    std::string drawn;
    for (char state : states)
      drawn += state >= 6 && state <= 8 ? '1' : '0';
    return drawn;
  }

  // Game 3: a full package of 3 MiB and a patch of 200 KiB.
  bool Start(const char* download_limit) {
    test::Catalogue c = test::DownloadCatalogue("", 3 << 20, 200 << 10);
    if (!ServeOverNginx(ZARNITH3_LIBRARY, &c))
      return false;
    set_config_value(k_config_max_download_speed, download_limit);
    return StartRoot();
  }

  // Bytes of game 3's full package nginx sent since |log_mark| (a size of its
  // access log); |requests| set to the requests that asked for them.
  int64_t FullPackageBytesSentSince(size_t log_mark, int* requests) {
    return test::BodyBytesSent(nginx_->AccessLog().substr(log_mark),
                               SourcePath(3, 0).substr(folder_.Child("www").size()),
                               requests);
  }

  // Since |log_mark|, nginx sent about the part of game 3's full package
  // that was missing with |done| bytes of it kept: a resume, not a new
  // download.
  void ExpectOnlyTheMissingPartWasSent(size_t log_mark, uintx64 done) {
    int requests = 0;
    const int64_t sent = FullPackageBytesSentSince(log_mark, &requests);
    const int64_t missing = Package(3, 0).size - static_cast<int64_t>(done);
    const int64_t kSlack = 512 << 10;
    EXPECT_LE(sent, missing + kSlack) << requests << " requests";
    // The bound means something only below a whole download.
    EXPECT_LT(missing + kSlack, Package(3, 0).size);
  }

  // Adds game 3's full package and, once it is under way, has |read_only|
  // make the download folder refuse writes: the file is written in place to
  // the end under its partial name, and the download stops with the folder's
  // error. |id| is set to the download; the test is skipped where the folder
  // cannot be made read-only.
  void DownloadToTheEndInAReadOnlyFolder(test::ReadOnlyPath* read_only, did* id) {
    *id = Add(3);
    ASSERT_TRUE(delegate_.WaitForProgress(*id, 20));
    std::string reason;
    if (!read_only->Apply(&reason))
      GTEST_SKIP() << reason;
    ASSERT_TRUE(delegate_.WaitFor(Line("error", *id, p2sp_err_save_dir_not_writable)));
    ASSERT_TRUE(ReadFile(SourcePath(3, 0)) == ReadFile(PackagePath(3, 0) + ".ql"));
  }

  // Once |read_only| lets the folder take writes, a start of |id| completes
  // the download from its file: nginx sends none of the package after
  // |log_mark|.
  void ExpectAStartCompletesFromTheFile(test::ReadOnlyPath* read_only,
                                        did id,
                                        size_t log_mark) {
    read_only->Restore();
    root_->start_task(id);
    ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(id)));
    ExpectPackagesMatchTheSource();
    int requests = 0;
    EXPECT_EQ(0, FullPackageBytesSentSince(log_mark, &requests));
  }

  // Game 3 as Start makes it at 1.1, which also offers a pre-download of
  // 1.2 (MoveGame3OnWithAPatch).
  bool StartWithAPreDownload() {
    test::Catalogue c = test::DownloadCatalogue("", 3 << 20, 200 << 10);
    test::CataloguePackage pre;
    pre.start = "1.1";
    pre.end = "1.2";
    pre.size = 52000;
    pre.pre = true;
    c.games[0].packages.push_back(pre);
    EXPECT_EQ(3, c.games[0].gid);
    if (!ServeOverNginx(ZARNITH3_LIBRARY, &c))
      return false;
    set_config_value(k_config_max_download_speed, kSlowLimit);
    return StartRoot();
  }

  // The server moves game 3 on to 1.2, with a patch in place of the
  // pre-download, and the root learns of it: the user asks for the
  // pre-download, the game's index is read again, and there is nothing above
  // 1.2 to pre-download (12).
  void MoveGame3OnWithAPatch() {
    for (test::CatalogueGame& g : catalogue_.games) {
      if (g.gid != 3)
        continue;
      g.server_version = "1.2";
      g.packages.back().pre = false;
      g.packages.back().size = 100 << 10;
    }
    ASSERT_TRUE(test::WriteCatalogue(folder_.Child("www"), &catalogue_));
    p2sp_error err = p2sp_err_download_setup;
    const did pre_id = root_->add_task(3, true, &err);
    ASSERT_EQ(p2sp_err_ok, err);
    ASSERT_TRUE(delegate_.WaitFor(Line("added", pre_id, p2sp_err_no_pre_package)));
  }

  // Lets |id| download to |percent| % and stops it; the bytes it has then.
  uintx64 StopAt(did id, int percent) {
    uintx64 done = 0;
    EXPECT_TRUE(delegate_.WaitForProgress(id, percent));
    root_->stop_task(id);
    EXPECT_TRUE(delegate_.WaitFor(Line("stoped", id, 0)));
    EXPECT_TRUE(root_->get_download_done_size(id, &done));
    return done;
  }

  // Game 3 asked for again once its server moved on: |id| takes the new plan.
  void ReplaceThePlan(did id) {
    p2sp_error err = p2sp_err_download_setup;
    EXPECT_EQ(id, root_->add_task(3, false, &err));
    EXPECT_EQ(p2sp_err_ok, err);
  }

  // Every package of game 3 (the first |count|) matches its source.
  void ExpectPackagesMatchTheSource(size_t count = 2) {
    for (size_t i = 0; i < count; ++i) {
      SCOPED_TRACE(i);
      const std::string got = ReadFile(PackagePath(3, i));
      EXPECT_EQ(Package(3, i).size, static_cast<int64>(got.size()));
      EXPECT_TRUE(got == ReadFile(SourcePath(3, i)));
      EXPECT_EQ(Package(3, i).md5, base::MD5HexDigest(got));
    }
  }

  // Runs game 3's download until a fifth of it arrived, has |take_away|
  // take the download folder from it, and expects the download to stop with
  // |reported| and no completion; then |give_back| restores the folder and
  // a start finishes the download with the packages intact.
  void LoseTheFolderAndResume(const std::function<bool()>& take_away,
                              const std::function<void()>& give_back,
                              p2sp_error reported) {
    const did id = Add(3);
    ASSERT_TRUE(delegate_.WaitForProgress(id, 20));
    ASSERT_TRUE(take_away());
    ASSERT_TRUE(delegate_.WaitFor(Line("error", id, reported)));
    const std::string completed = "completed " + std::to_string(id);
    EXPECT_EQ(0u, delegate_.Count(completed));
    // The status changed before the report was posted.
    EXPECT_TRUE(root_->is_download_stopped(id));
    EXPECT_FALSE(test::FileExists(PackagePath(3, 0)));
    give_back();
    root_->start_task(id);
    ASSERT_TRUE(delegate_.WaitFor(completed));
    ExpectPackagesMatchTheSource();
  }

  // Start with game 3 of one package, its full one of 3 MiB (each package's
  // folder is the download folder of when its step comes).
  bool StartWithGame3OfOnePackage() {
    test::Catalogue c = test::DownloadCatalogue("", 3 << 20, 200 << 10);
    EXPECT_EQ(3, c.games[0].gid);
    c.games[0].packages.resize(1);
    c.games[0].server_version = c.games[0].packages[0].end;
    return ServeOverNginx(ZARNITH3_LIBRARY, &c) && StartRoot();
  }

  // Game 3 asked for into |share|, made to hang first: its id, once the
  // preparation of its package waits in the share.
  did AddGame3IntoTheHungShare(test::HungShare* share) {
    root_->set_default_save_path(base::UTF8ToUTF16(share->mount_point()));
    EXPECT_TRUE(share->Block());
    const did id = Add(3);
    WaitForTheFolderWorkIn(share, std::chrono::steady_clock::now());
    root_->set_default_save_path(base::UTF8ToUTF16(DownloadFolder()));
    return id;
  }

  // Game 3's package in |share| matches its source.
  void ExpectGame3InTheShareMatchesTheSource(const test::HungShare& share) {
    const std::string name = PackagePath(3, 0).substr(DownloadFolder().size());
    const std::string got = ReadFile(share.mount_point() + name);
    EXPECT_EQ(Package(3, 0).size, static_cast<int64>(got.size()));
    EXPECT_EQ(Package(3, 0).md5, base::MD5HexDigest(got));
  }
};

// Whether |share| holds requests and look programs made all of them: no
// thread of this process waits in it.
bool HeldOnlyByLookPrograms(test::HungShare* share) {
  const std::vector<pid_t> callers = share->held_callers();
  for (pid_t caller : callers) {
    const std::string program = test::ProgramOf(caller);
    if (access(("/proc/self/task/" + std::to_string(caller)).c_str(), F_OK) == 0 ||
        program.size() < 13 || program.substr(program.size() - 13) != "/quillon_look")
      return false;
  }
  return !callers.empty();
}

// How many threads of this process are named |name|.
int ThreadsNamed(const std::string& name) {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks)
    return -1;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.')
      continue;
    std::string comm =
        ReadFile(std::string("/proc/self/task/") + entry->d_name + "/comm");
    while (!comm.empty() && comm.back() == '\n')
      comm.pop_back();
    count += comm == name ? 1 : 0;
  }
  closedir(tasks);
  return count;
}

// Waits until the root's work in the downloads' folders waits in |share|,
// made there by a look program: the span since |asked|. No thread of this
// process (the root's worker, a folder's thread) is held there.
std::chrono::steady_clock::duration WaitForTheFolderWorkIn(
    test::HungShare* share,
    std::chrono::steady_clock::time_point asked) {
  const bool held = test::WaitFor([share] { return HeldOnlyByLookPrograms(share); },
                                  std::chrono::seconds(60));
  std::string callers;
  for (pid_t caller : share->held_callers())
    callers += " " + std::to_string(caller) + " " + test::ProgramOf(caller);
  if (!held) {
    for (pid_t child : test::ChildrenOf(getpid()))
      callers += "\nchild " + test::ThreadsReport(child);
  }
  EXPECT_TRUE(held) << "the root's folder work did not reach the share in a look program;"
                    << " held:" << callers;
  return std::chrono::steady_clock::now() - asked;
}

// The queries the windows make of the root at each refresh, about download
// |id| of game |g|: how long they took together.
std::chrono::steady_clock::duration AskAsTheWindowsDo(interface_root* r, did id, gid g) {
  const auto asked = std::chrono::steady_clock::now();
  download d;
  r->get_download(id, &d);
  r->is_download_downloading(id);
  r->is_download_stopped(id);
  did found = k_no_did;
  r->get_did(g, false, &found);
  float ratio = 0;
  r->get_download_progress(g, &ratio);
  int down = 0;
  int up = 0;
  r->get_total_speed(&down, &up);
  r->game_has_download(g);
  std::vector<did> dids;
  r->get_did_list(&dids);
  return std::chrono::steady_clock::now() - asked;
}

// The share holding the root's folder work: rounds of the windows' queries
// answer, their median in less than |reference| (how long the work took to
// reach the share, beside which a thread the machine holds back a moment
// counts little), and no query waits for the share (a watchdog lets go of
// one that does, failing the test).
void ExpectTheQueriesAnswerWhileTheShareHolds(
    test::HungShare* share,
    interface_root* r,
    did id,
    gid g,
    std::chrono::steady_clock::duration reference) {
  test::ShareWatchdog watchdog(share, std::chrono::seconds(30));
  std::vector<std::chrono::steady_clock::duration> rounds;
  for (int round = 0; round < 5; ++round)
    rounds.push_back(AskAsTheWindowsDo(r, id, g));
  EXPECT_FALSE(watchdog.fired()) << "a query waited for the share";
  EXPECT_TRUE(HeldOnlyByLookPrograms(share));
  std::sort(rounds.begin(), rounds.end());
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  const int64_t median_us =
      duration_cast<microseconds>(rounds[rounds.size() / 2]).count();
  const int64_t longest_us = duration_cast<microseconds>(rounds.back()).count();
  const int64_t reference_us = duration_cast<microseconds>(reference).count();
  EXPECT_LT(median_us, reference_us)
      << "queries took " << median_us << " us (up to " << longest_us
      << " us), the folder work " << reference_us << " us to reach the share";
  ::testing::Test::RecordProperty("query_round_median_us", std::to_string(median_us));
  ::testing::Test::RecordProperty("query_round_longest_us", std::to_string(longest_us));
  ::testing::Test::RecordProperty("reference_us", std::to_string(reference_us));
}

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
  const uintx64 before = StopAt(id, 20);
  ASSERT_FALSE(HasFailure());
  EXPECT_LT(before, static_cast<uintx64>(3 << 20));
  Release();
  const std::string saved = DoneBlocks(ReadFile(BitmapPath(3, 0)));
  ASSERT_EQ(96u, saved.size());  // 3 MiB in 32 KiB blocks
  ASSERT_NE(std::string::npos, saved.find('1'));
  ASSERT_NE(std::string::npos, saved.find('0'));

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
  // The engine started from the saved bitmap's bytes: its block states at
  // the start are the saved ones.
  download d;
  ASSERT_TRUE(root_->get_download(restored_id, &d));
  ASSERT_FALSE(d.packages_.empty());
  const std::vector<char>& states = d.packages_.begin()->second.block_states_;
  EXPECT_EQ(saved, DoneBlocks(std::string(states.begin(), states.end())));
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(restored_id)));
  ExpectPackagesMatchTheSource();
}

// The download folder is on a file system that numbers its files anew at
// each look (the test share in that mode, as file systems that make up their
// inode numbers on the client do once their cache let a file go): the
// engine's files there show another number at every save and at the rename,
// and the game still downloads to the end, its packages intact.
TEST_F(EndToEndTest, AFolderWhoseFileSystemNumbersFilesAnewCompletesTheDownload) {
  test::HungShare share(folder_.Child("dl-backing"), DownloadFolder(),
                        test::HungShare::Inodes::kFresh);
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  if (!Start("1048576"))
    GTEST_SKIP() << "nginx is not installed";
  const did id = Add(3);
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(id)))
      << testing::PrintToString(delegate_.Lines());
  for (const p2sp_error err : {p2sp_err_file_gone, p2sp_err_file_replaced})
    EXPECT_EQ(0u, delegate_.Count(Line("error", id, err)));
  ExpectPackagesMatchTheSource();
  Release();
  share.End();
}

// The download folder is on a share that stops answering as a new
// download takes its first step there (its file's preparation): the queries
// the windows make at each refresh answer while the share holds the
// preparation, and once it answers the download goes on to the end, its
// packages intact.
TEST_F(EndToEndTest, AFolderThatHangsAsADownloadBeginsHoldsNoQueryOfTheWindows) {
  test::HungShare share(folder_.Child("dl-backing"), DownloadFolder());
  if (!share.Mount())
    GTEST_SKIP() << "needs a FUSE share: " << share.why();
  if (!Start("0"))
    GTEST_SKIP() << "nginx is not installed";
  ASSERT_TRUE(share.Block());
  const auto asked = std::chrono::steady_clock::now();
  const did id = Add(3);
  const auto reference = WaitForTheFolderWorkIn(&share, asked);
  ASSERT_FALSE(HasFailure());
  ExpectTheQueriesAnswerWhileTheShareHolds(&share, root_.get(), id, 3, reference);
  download d;
  EXPECT_TRUE(root_->get_download(id, &d));
  EXPECT_EQ(download_adding, d.status_);
  ASSERT_TRUE(share.Release());
  ASSERT_TRUE(delegate_.WaitFor(Line("added", id, 0)));
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(id)));
  ExpectPackagesMatchTheSource();
  Release();
  share.End();
}

// A download stopped half-way and brought back by a new start is deleted
// while its folder's share does not answer: the root's delete of its files
// waits there (not on the root's worker), the windows' queries answer
// meanwhile, and once the share answers the files and the list entry are
// gone.
TEST_F(EndToEndTest, ADeleteWhoseFolderHangsHoldsNoQueryOfTheWindows) {
  test::HungShare share(folder_.Child("dl-backing"), DownloadFolder());
  if (!share.Mount())
    GTEST_SKIP() << "needs a FUSE share: " << share.why();
  if (!Start("1048576"))
    GTEST_SKIP() << "nginx is not installed";
  StopAt(Add(3), 20);
  ASSERT_FALSE(HasFailure());
  Release();
  const did id = RestartWithOneStoppedDownload();
  ASSERT_NE(k_no_did, id);
  ASSERT_TRUE(test::FileExists(PackagePath(3, 0) + ".ql"));
  ASSERT_TRUE(share.Block());
  const auto asked = std::chrono::steady_clock::now();
  root_->delete_task(id, p2sp_err_ok);
  const auto reference = WaitForTheFolderWorkIn(&share, asked);
  ASSERT_FALSE(HasFailure());
  ExpectTheQueriesAnswerWhileTheShareHolds(&share, root_.get(), id, 3, reference);
  ASSERT_TRUE(share.Release());
  ASSERT_TRUE(delegate_.WaitFor(Line("removed", id, 0)));
  EXPECT_TRUE(test::WaitFor(
      [this] {
        return !test::FileExists(PackagePath(3, 0) + ".ql") &&
               !test::FileExists(BitmapPath(3, 0));
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(std::string::npos, ReadFile(ListFile()).find("<download "));
  Release();
  share.End();
}

// Two downloads, the first into a share that stops answering as its first
// package's file is prepared there: the second starts, downloads and
// completes with the right bytes meanwhile, the first still being added;
// once the share answers, the first goes on to the end, added once and its
// package fetched once.
TEST_F(EndToEndTest, AFolderThatHangsHoldsOnlyTheDownloadThatWaitsInIt) {
  test::HungShare share(folder_.Child("share-backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << "needs a FUSE share: " << share.why();
  if (!StartWithGame3OfOnePackage())
    GTEST_SKIP() << "nginx is not installed";
  const did first = AddGame3IntoTheHungShare(&share);
  ASSERT_FALSE(HasFailure());
  test::ShareWatchdog watchdog(&share, std::chrono::seconds(120));

  const did second = Add(4);
  ASSERT_TRUE(delegate_.WaitFor(Line("added", second, 0)));
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(second)));
  const std::string got = ReadFile(PackagePath(4, 0));
  EXPECT_EQ(Package(4, 0).size, static_cast<int64>(got.size()));
  EXPECT_EQ(Package(4, 0).md5, base::MD5HexDigest(got));
  EXPECT_FALSE(watchdog.fired()) << "the second download waited for the share";
  EXPECT_TRUE(HeldOnlyByLookPrograms(&share));
  download d;
  ASSERT_TRUE(root_->get_download(first, &d));
  EXPECT_EQ(download_adding, d.status_);
  EXPECT_EQ(0u, delegate_.Count(Line("added", first, 0)));

  ASSERT_TRUE(share.Release());
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(first)));
  ExpectGame3InTheShareMatchesTheSource(share);
  EXPECT_EQ(1u, delegate_.Count(Line("added", first, 0)));
  int requests = 0;
  const int64_t kSlack = 512 << 10;
  EXPECT_LE(FullPackageBytesSentSince(0, &requests), Package(3, 0).size + kSlack)
      << requests << " requests";
  Release();
  share.End();
}

// The quit while a download's first step waits in a share that does not
// answer: the root's stop returns at once (within what a whole start and
// stop with nothing waiting, and the quit of the same download's list with
// nothing waiting, took here: each quit writes the list and waits for the
// disk to hold it, which a busy disk can make take a good part of a second)
// and lets the waiting thread go; once the share answers that thread ends,
// and the next start brings the download back, stopped, and finishes it.
TEST_F(EndToEndTest, AQuitWhileAStepWaitsInAHungFolderLetsItGo) {
  test::HungShare share(folder_.Child("share-backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << "needs a FUSE share: " << share.why();
  const auto began = std::chrono::steady_clock::now();
  if (!StartWithGame3OfOnePackage())
    GTEST_SKIP() << "nginx is not installed";
  Release();
  const auto reference = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(StartRoot());
  AddGame3IntoTheHungShare(&share);
  ASSERT_FALSE(HasFailure());
  std::chrono::steady_clock::duration quit_took{};
  {
    test::ShareWatchdog watchdog(&share, std::chrono::seconds(60));
    const auto quit = std::chrono::steady_clock::now();
    Release();
    const auto took = std::chrono::steady_clock::now() - quit;
    EXPECT_FALSE(watchdog.fired()) << "the quit waited for the share";
    quit_took = took;
    RecordProperty(
        "quit_ms",
        std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_TRUE(HeldOnlyByLookPrograms(&share));
  }
  ASSERT_TRUE(share.Release());
  EXPECT_TRUE(test::WaitFor([] { return ThreadsNamed(folder_work::kThreadName) == 0; },
                            std::chrono::seconds(60)));
  const did id = RestartWithOneStoppedDownload();
  ASSERT_NE(k_no_did, id);
  root_->start_task(id);
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(id)));
  ExpectGame3InTheShareMatchesTheSource(share);
  const auto plain_quit_began = std::chrono::steady_clock::now();
  Release();
  auto plain_quit = std::chrono::steady_clock::now() - plain_quit_began;
  // A busy machine's pace differs from one quit to the next: while the quit
  // that let the step go took longer, the quit with nothing waiting is
  // measured again (three times more at most), the longest counting. A quit
  // that waited for the share would have taken until the watchdog let it go.
  for (int again = 0; again < 3 && quit_took >= reference + plain_quit; ++again) {
    ASSERT_TRUE(StartRoot());
    const auto again_began = std::chrono::steady_clock::now();
    Release();
    plain_quit = std::max(plain_quit, std::chrono::steady_clock::now() - again_began);
  }
  auto ms = [](std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  EXPECT_LT(quit_took, reference + plain_quit)
      << ms(quit_took) << " ms, a start and stop " << ms(reference)
      << " ms, the quit with nothing waiting " << ms(plain_quit) << " ms";
  share.End();
}

// A new download deleted while its first step waits in a share that does
// not answer: its removal is reported at once and the list forgets it;
// once the share answers, the file the step made there goes, and nothing
// of the download comes back.
TEST_F(EndToEndTest, ADeleteWhileAStepWaitsInAHungFolderAnswersAtOnce) {
  test::HungShare share(folder_.Child("share-backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << "needs a FUSE share: " << share.why();
  if (!StartWithGame3OfOnePackage())
    GTEST_SKIP() << "nginx is not installed";
  const did id = AddGame3IntoTheHungShare(&share);
  ASSERT_FALSE(HasFailure());
  {
    test::ShareWatchdog watchdog(&share, std::chrono::seconds(60));
    root_->delete_task(id, p2sp_err_ok);
    ASSERT_TRUE(delegate_.WaitFor(Line("removed", id, 0)));
    EXPECT_FALSE(watchdog.fired()) << "the delete waited for the share";
    download d;
    EXPECT_FALSE(root_->get_download(id, &d));
    EXPECT_TRUE(HeldOnlyByLookPrograms(&share));
  }
  ASSERT_TRUE(share.Release());
  const std::string partial =
      share.backing() + PackagePath(3, 0).substr(DownloadFolder().size()) + ".ql";
  EXPECT_TRUE(test::WaitFor(
      [&] {
        return ThreadsNamed(folder_work::kThreadName) == 0 && !test::FileExists(partial);
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(0u, delegate_.Count(Line("added", id, 0)));
  Release();
  EXPECT_EQ(std::string::npos, ReadFile(ListFile()).find("<download "));
  share.End();
}

// The user pauses every download while a new one's first step waits in a
// share that does not answer: the pause is taken at once, and once the
// share answers the download ends its add stopped, fetching nothing; a
// start then finishes it.
TEST_F(EndToEndTest, APauseWhileAStepWaitsInAHungFolderHoldsOnceTheShareAnswers) {
  test::HungShare share(folder_.Child("share-backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << "needs a FUSE share: " << share.why();
  if (!StartWithGame3OfOnePackage())
    GTEST_SKIP() << "nginx is not installed";
  const did id = AddGame3IntoTheHungShare(&share);
  ASSERT_FALSE(HasFailure());
  {
    test::ShareWatchdog watchdog(&share, std::chrono::seconds(60));
    root_->stop_all_tasks();
    EXPECT_TRUE(test::WaitFor(
        [&] {
          download d;
          return root_->get_download(id, &d) && d.command_ == download_stoping;
        },
        std::chrono::seconds(60)));
    EXPECT_FALSE(watchdog.fired()) << "the pause waited for the share";
    EXPECT_TRUE(HeldOnlyByLookPrograms(&share));
  }
  const size_t log_mark = nginx_->AccessLog().size();
  ASSERT_TRUE(share.Release());
  ASSERT_TRUE(test::WaitFor([&] { return root_->is_download_stopped(id); },
                            std::chrono::seconds(60)));
  EXPECT_EQ(0u, delegate_.Count("completed " + std::to_string(id)));
  int requests = 0;
  EXPECT_EQ(0, FullPackageBytesSentSince(log_mark, &requests));
  root_->start_task(id);
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(id)));
  ExpectGame3InTheShareMatchesTheSource(share);
  Release();
  share.End();
}

// A new download's first step past its deadline in a share that does not
// answer: the download stops, kept, with its folder not answering, while
// the look program still waits there (nothing of this process does); a
// start while it waits says so again at once. Once the share answers, the
// look program ends, and after the next start a start finishes the
// download, its package fetched about once.
TEST_F(EndToEndTest, AStepPastItsDeadlineInAHungFolderSaysTheFolderDoesNotAnswer) {
  test::HungShare share(folder_.Child("share-backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << "needs a FUSE share: " << share.why();
  adjust_options_ = [](root_options* options) { options->folder_look_wait_ms = 1000; };
  if (!StartWithGame3OfOnePackage())
    GTEST_SKIP() << "nginx is not installed";
  test::ShareWatchdog watchdog(&share, std::chrono::seconds(120));
  const did id = AddGame3IntoTheHungShare(&share);
  ASSERT_FALSE(HasFailure());
  const std::string not_answering = Line("error", id, p2sp_err_save_dir_not_answering);
  ASSERT_TRUE(delegate_.WaitFor(not_answering))
      << testing::PrintToString(delegate_.Lines());
  EXPECT_TRUE(root_->is_download_stopped(id));
  download d;
  ASSERT_TRUE(root_->get_download(id, &d));
  EXPECT_EQ(p2sp_err_save_dir_not_answering, d.file_error_);
  EXPECT_TRUE(HeldOnlyByLookPrograms(&share));
  // The folder's line waits for that look program: a start answers at once.
  root_->start_task(id);
  EXPECT_TRUE(test::WaitFor([&] { return delegate_.Count(not_answering) == 2; },
                            std::chrono::seconds(60)));
  EXPECT_TRUE(root_->is_download_stopped(id));
  const std::vector<pid_t> callers = share.held_callers();
  EXPECT_EQ(1u, std::set<pid_t>(callers.begin(), callers.end()).size())
      << "a second look program waits in the share";
  EXPECT_FALSE(watchdog.fired()) << "the download waited for the share";

  ASSERT_TRUE(share.Release());
  EXPECT_TRUE(test::WaitFor([] { return ThreadsNamed(folder_work::kThreadName) == 0; },
                            std::chrono::seconds(60)));
  // The next start (whose steps may take as long as the machine makes them)
  // brings the download back, stopped, and a start finishes it.
  Release();
  adjust_options_ = [](root_options* options) {
    options->folder_look_wait_ms = kStepWaitsForTheShare;
  };
  const did restored = RestartWithOneStoppedDownload();
  ASSERT_NE(k_no_did, restored);
  root_->start_task(restored);
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(restored)));
  ExpectGame3InTheShareMatchesTheSource(share);
  int requests = 0;
  const int64_t kSlack = 512 << 10;
  EXPECT_LE(FullPackageBytesSentSince(0, &requests), Package(3, 0).size + kSlack)
      << requests << " requests";
  Release();
  share.End();
}

// A new download into a disk that is full: its file's preparation (made by
// the look program) fails, and the add answers the file's error (21), which
// the windows tell from the folder's state as a full disk; nothing of the
// package is fetched.
TEST_F(EndToEndTest, ANewDownloadIntoAFullDiskAnswersTheFilesError) {
  const std::string small = folder_.Child("small-disk");
  ASSERT_EQ(0, mkdir(small.c_str(), 0755));
  test::ScopedMount disk(small);
  std::string reason;
  if (!disk.Mount(&reason))
    GTEST_SKIP() << reason;
  if (!StartWithGame3OfOnePackage())
    GTEST_SKIP() << "nginx is not installed";
  // The disk filled to its last block.
  {
    FILE* filler = fopen((small + "/filler").c_str(), "w");
    ASSERT_NE(nullptr, filler);
    const std::string block(1 << 16, 'x');
    while (fwrite(block.data(), 1, block.size(), filler) == block.size()) {
    }
    fclose(filler);
  }
  root_->set_default_save_path(base::UTF8ToUTF16(small));
  const did id = Add(3);
  ASSERT_TRUE(delegate_.WaitFor(Line("added", id, p2sp_err_file_create)))
      << testing::PrintToString(delegate_.Lines());
  int requests = 0;
  EXPECT_EQ(0, FullPackageBytesSentSince(0, &requests));
  root_->set_default_save_path(base::UTF8ToUTF16(DownloadFolder()));
  Release();
}

// The look program that prepares a download's files is missing, then is
// killed while it works: each time the download stops at once (well before
// its deadline), kept, with the look program missing (never its folder not
// answering: the folder is not the cause), and nothing of the look program
// is left to reap; with the look program back, a start finishes the
// download.
TEST_F(EndToEndTest, AStepWhoseLookProgramIsAwaySaysSoAndNotTheFolder) {
  if (!StartWithGame3OfOnePackage())
    GTEST_SKIP() << "nginx is not installed";
  // Stands in for a look program that is killed as it works: it notes its
  // process number and words (a process keeps its number through the exec),
  // then waits until the test kills it.
  const std::string waiting = folder_.Child("waiting-look");
  const std::string started = folder_.Child("looks-started");
  ASSERT_TRUE(test::WriteFile(
      waiting, "#!/bin/sh\necho \"$$ $*\" >> '" + started + "'\nexec sleep 600\n"));
  ASSERT_EQ(0, chmod(waiting.c_str(), 0755));
  did id = k_no_did;
  {
    test::ScopedLookProgram away(folder_.Child("missing-look"));
    id = Add(3);
    ASSERT_TRUE(delegate_.WaitFor(Line("error", id, p2sp_err_look_program_missing)))
        << testing::PrintToString(delegate_.Lines());
    EXPECT_TRUE(root_->is_download_stopped(id));
    download d;
    ASSERT_TRUE(root_->get_download(id, &d));
    EXPECT_EQ(p2sp_err_look_program_missing, d.file_error_);
  }
  {
    test::ScopedLookProgram killed(waiting);
    root_->start_task(id);
    pid_t look = -1;
    ASSERT_TRUE(test::WaitFor(
        [&] {
          std::istringstream lines(ReadFile(started));
          std::string line;
          while (std::getline(lines, line)) {
            if (!lines.eof() && line.find(" prepare") != std::string::npos)
              look = std::stoi(line);
          }
          return look > 0;
        },
        std::chrono::seconds(60)));
    ASSERT_EQ(0, kill(look, SIGKILL));
    EXPECT_TRUE(test::WaitFor(
        [&] {
          return delegate_.Count(Line("error", id, p2sp_err_look_program_missing)) == 2;
        },
        std::chrono::seconds(60)))
        << testing::PrintToString(delegate_.Lines());
    EXPECT_TRUE(root_->is_download_stopped(id));
    EXPECT_TRUE(test::WaitUntilEnded(look, std::chrono::seconds(60)));
    EXPECT_EQ(-1, waitpid(look, nullptr, WNOHANG));
  }
  EXPECT_EQ(0u, delegate_.Count(Line("added", id, 0)));
  EXPECT_EQ(0u, delegate_.Count(Line("error", id, p2sp_err_save_dir_not_answering)));
  root_->start_task(id);
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(id)));
  ExpectPackagesMatchTheSource(1);
  Release();
}

// The first package's partial file removed midway, in a folder on a file
// system that numbers its files anew at each look: the download stops with
// the file gone, and a start fetches the package anew to the end, as on any
// other file system, blaming no disk.
TEST_F(EndToEndTest,
       OnAFolderThatNumbersFilesAnewAStartAfterThePartialFileWentStartsOver) {
  test::HungShare share(folder_.Child("dl-backing"), DownloadFolder(),
                        test::HungShare::Inodes::kFresh);
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  if (!Start("1048576"))
    GTEST_SKIP() << "nginx is not installed";
  const std::string partial = PackagePath(3, 0) + ".ql";
  LoseTheFolderAndResume([&] { return unlink(partial.c_str()) == 0; }, [] {},
                         p2sp_err_file_gone);
  // Only the file gone was told.
  std::vector<std::string> errors;
  for (const std::string& line : delegate_.Lines()) {
    if (line.rfind("error ", 0) == 0)
      errors.push_back(line.substr(line.rfind(' ') + 1));
  }
  EXPECT_EQ(std::vector<std::string>{std::to_string(p2sp_err_file_gone)}, errors)
      << testing::PrintToString(delegate_.Lines());
  Release();
  share.End();
}

TEST_F(EndToEndTest, AFolderRemovedMidwayStopsTheDownloadUntilItIsBack) {
  if (!Start("1048576"))
    GTEST_SKIP() << "nginx is not installed";
  const std::string folder = DownloadFolder();
  // The partial file goes with the folder: the download starts over.
  LoseTheFolderAndResume(
      [&] {
        test::RemoveTree(folder);
        return !test::FileExists(folder);
      },
      [&] { ASSERT_EQ(0, mkdir(folder.c_str(), 0755)); }, p2sp_err_save_dir_lost);
}

TEST_F(EndToEndTest, AFolderMadeReadOnlyMidwayStopsTheDownloadUntilItIsWritable) {
  if (!Start("1048576"))
    GTEST_SKIP() << "nginx is not installed";
  test::ReadOnlyPath read_only(DownloadFolder());
  std::string reason;
  bool applied = true;
  // The file is written in place to the end; its final name cannot be
  // made, and the data stays for the start that follows.
  LoseTheFolderAndResume(
      [&] {
        applied = read_only.Apply(&reason);
        return applied;
      },
      [&] {
        EXPECT_TRUE(test::FileExists(PackagePath(3, 0) + ".ql"));
        read_only.Restore();
      },
      p2sp_err_save_dir_not_writable);
  if (!applied)
    GTEST_SKIP() << reason;
}

// A download stopped by a folder that refuses writes (its bitmap cannot be
// saved) and resumed while the partial file cannot be written either ends
// with the folder's error again and keeps the file; once both are writable
// the download goes on from where it was: the server sends about the
// missing part only.
TEST_F(EndToEndTest, AResumeWhileTheFileIsReadOnlyKeepsItsDataForTheNextStart) {
  if (!Start(kSlowLimit))
    GTEST_SKIP() << "nginx is not installed";
  const did id = Add(3);
  ASSERT_TRUE(delegate_.WaitForProgress(id, 30));
  const std::string partial = PackagePath(3, 0) + ".ql";
  test::ReadOnlyPath bitmap(BitmapPath(3, 0));
  test::ReadOnlyPath folder(DownloadFolder());
  test::ReadOnlyPath file(partial);
  std::string reason;
  if (!bitmap.Apply(&reason) || !folder.Apply(&reason))
    GTEST_SKIP() << reason;
  const std::string refused = Line("error", id, p2sp_err_save_dir_not_writable);
  ASSERT_TRUE(delegate_.WaitFor(refused));
  EXPECT_EQ(0u, delegate_.Count("completed " + std::to_string(id)));
  ASSERT_TRUE(file.Apply(&reason)) << reason;
  const std::string kept = ReadFile(partial);
  ASSERT_EQ(static_cast<size_t>(Package(3, 0).size), kept.size());

  root_->start_task(id);
  ASSERT_TRUE(delegate_.WaitFor(refused, 2));
  EXPECT_TRUE(root_->is_download_stopped(id));
  EXPECT_TRUE(kept == ReadFile(partial));
  uintx64 done = 0;
  ASSERT_TRUE(root_->get_download_done_size(id, &done));
  ASSERT_GT(done, 0u);

  const size_t log_mark = nginx_->AccessLog().size();
  file.Restore();
  folder.Restore();
  bitmap.Restore();
  set_config_value(k_config_max_download_speed, "0");
  root_->start_task(id);
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(id)));
  ExpectPackagesMatchTheSource();
  ExpectOnlyTheMissingPartWasSent(log_mark, done);
}

// A download whose next package's file cannot be made once the first one
// is complete stops with the file's error (21) and keeps the finished
// package and its list entry; a start while the folder refuses writes ends
// with the folder's error (27), one while it is missing with 26 and makes
// nothing. Once the way is clear, a start finishes it.
TEST_F(EndToEndTest, ALaterPackageWhoseFileCannotBeMadeStopsTheDownloadAndKeepsIt) {
  if (!Start("0"))
    GTEST_SKIP() << "nginx is not installed";
  // A folder in the patch's partial file's place, which is not deleted.
  const std::string blocked = PackagePath(3, 1) + ".ql";
  ASSERT_TRUE(test::WriteFileMakingFolders(blocked + "/inside", "x"));
  const did id = Add(3);
  ASSERT_TRUE(delegate_.WaitFor(Line("error", id, p2sp_err_file_create)));
  EXPECT_TRUE(root_->is_download_stopped(id));
  EXPECT_EQ(0u, delegate_.Count(Line("added", id, p2sp_err_file_create)));
  EXPECT_EQ(0u, delegate_.Count(Line("removed", id, 0)));
  EXPECT_TRUE(ReadFile(PackagePath(3, 0)) == ReadFile(SourcePath(3, 0)));
  EXPECT_NE(std::string::npos, ReadFile(ListFile()).find("<download "));

  test::RemoveTree(blocked);
  const std::string folder = DownloadFolder();
  const std::string aside = folder_.Child("dl-unmounted");
  test::ReadOnlyPath read_only(folder);
  struct FolderFailure {
    const char* what;
    std::function<bool(std::string* reason)> take_away;
    std::function<void()> give_back;
    p2sp_error reported;
  } failures[] = {
      {"the folder refuses writes",
       [&](std::string* reason) { return read_only.Apply(reason); },
       [&] { read_only.Restore(); }, p2sp_err_save_dir_not_writable},
      {"the folder is missing",
       [&](std::string*) { return rename(folder.c_str(), aside.c_str()) == 0; },
       [&] { ASSERT_EQ(0, rename(aside.c_str(), folder.c_str())); },
       p2sp_err_save_dir_lost},
  };
  for (const FolderFailure& failure : failures) {
    SCOPED_TRACE(failure.what);
    std::string reason;
    if (!failure.take_away(&reason)) {
      ADD_FAILURE() << reason;
      continue;
    }
    root_->start_task(id);
    ASSERT_TRUE(delegate_.WaitFor(Line("error", id, failure.reported)));
    EXPECT_TRUE(root_->is_download_stopped(id));
    EXPECT_FALSE(test::FileExists(PackagePath(3, 1) + ".ql"));
    EXPECT_EQ(1u, delegate_.Count(Line("error", id, p2sp_err_file_create)));
    failure.give_back();
    EXPECT_TRUE(ReadFile(PackagePath(3, 0)) == ReadFile(SourcePath(3, 0)));
  }
  EXPECT_EQ(0u, delegate_.Count(Line("removed", id, 0)));

  const size_t log_mark = nginx_->AccessLog().size();
  root_->start_task(id);
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(id)));
  ExpectPackagesMatchTheSource();
  // The finished package is not fetched again.
  int requests = 0;
  EXPECT_EQ(0, FullPackageBytesSentSince(log_mark, &requests));
}

// A partial file that stops taking writes while its folder still does
// (its attributes changed) stops the download with the folder's error (27),
// not the server's; once it takes writes again, a start goes on from where
// it was: the server sends about the missing part only.
TEST_F(EndToEndTest, APartialFileThatRefusesWritesStopsTheDownloadWithTheFolderError) {
  // A file open for writing keeps taking writes when its mode changes; only
  // the immutable attribute, which root may set, refuses them at once.
  if (geteuid() != 0)
    GTEST_SKIP() << "only root can make the open partial file refuse writes";
  if (!Start(kSlowLimit))
    GTEST_SKIP() << "nginx is not installed";
  const did id = Add(3);
  ASSERT_TRUE(delegate_.WaitForProgress(id, 30));
  test::ReadOnlyPath file(PackagePath(3, 0) + ".ql");
  std::string reason;
  if (!file.Apply(&reason))
    GTEST_SKIP() << reason;
  ASSERT_TRUE(delegate_.WaitFor(Line("error", id, p2sp_err_save_dir_not_writable)));
  EXPECT_EQ(0u, delegate_.Count(Line("error", id, p2sp_err_http_download)));
  EXPECT_EQ(0u, delegate_.Count("completed " + std::to_string(id)));
  EXPECT_TRUE(root_->is_download_stopped(id));
  uintx64 done = 0;
  ASSERT_TRUE(root_->get_download_done_size(id, &done));
  ASSERT_GT(done, 0u);

  file.Restore();
  set_config_value(k_config_max_download_speed, "0");
  const size_t log_mark = nginx_->AccessLog().size();
  root_->start_task(id);
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(id)));
  ExpectPackagesMatchTheSource();
  ExpectOnlyTheMissingPartWasSent(log_mark, done);
}

// A resume tried while the download folder is missing ends with the
// folder's error (26) again and makes nothing: the folder may be a disk's or
// a share's mount point. Once the folder is back, a start finishes.
TEST_F(EndToEndTest, AResumeWhileTheFolderIsMissingMakesNothing) {
  if (!Start("1048576"))
    GTEST_SKIP() << "nginx is not installed";
  const std::string folder = DownloadFolder();
  const did id = Add(3);
  ASSERT_TRUE(delegate_.WaitForProgress(id, 20));
  test::RemoveTree(folder);
  ASSERT_FALSE(test::FileExists(folder));
  const std::string lost = Line("error", id, p2sp_err_save_dir_lost);
  ASSERT_TRUE(delegate_.WaitFor(lost));

  root_->start_task(id);
  ASSERT_TRUE(delegate_.WaitFor(lost, 2));
  EXPECT_TRUE(root_->is_download_stopped(id));
  EXPECT_FALSE(test::FileExists(folder));

  ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
  root_->start_task(id);
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(id)));
  ExpectPackagesMatchTheSource();
}

// A download whose file was complete but could not take its final name (the
// folder refuses writes) is not complete after a restart with the folder
// still read-only: the start answers once, with the folder's error (the
// download is not reported started first, nor is its file read to be
// checked), and nothing is fetched again. Once the folder takes writes, a
// start checks the file, renames it and the download completes.
TEST_F(EndToEndTest, ARestartWithAFinishedFileThatCannotTakeItsNameDoesNotComplete) {
  if (!Start("1048576"))
    GTEST_SKIP() << "nginx is not installed";
  test::ReadOnlyPath read_only(DownloadFolder());
  did id = k_no_did;
  ASSERT_NO_FATAL_FAILURE(DownloadToTheEndInAReadOnlyFolder(&read_only, &id));
  if (IsSkipped())
    return;
  ASSERT_FALSE(test::FileExists(PackagePath(3, 0)));
  Release();

  set_config_value(k_config_max_download_speed, "0");
  const did restored = RestartWithOneStoppedDownload();
  ASSERT_NE(k_no_did, restored);
  const size_t log_mark = nginx_->AccessLog().size();
  // The lines of the first root stay: the restored download may have its did.
  const std::string refused_again =
      Line("error", restored, p2sp_err_save_dir_not_writable);
  const size_t refusals = delegate_.Count(refused_again);
  const size_t started = delegate_.Count(Line("started", restored, 0));
  root_->start_task(restored);
  ASSERT_TRUE(delegate_.WaitFor(refused_again, refusals + 1));
  EXPECT_EQ(started, delegate_.Count(Line("started", restored, 0)));
  EXPECT_EQ(0u, delegate_.Count("completed " + std::to_string(restored)));
  EXPECT_TRUE(root_->is_download_stopped(restored));
  EXPECT_FALSE(test::FileExists(PackagePath(3, 0)));

  ExpectAStartCompletesFromTheFile(&read_only, restored, log_mark);
}

// A download whose folder refuses the final name at its end stops with the
// folder's error. A start while the folder still refuses it answers once,
// with that error (the download is not reported started first, nor is its
// file read again), and fetches nothing; once the folder takes writes, a
// start completes the download at once.
TEST_F(EndToEndTest, AStartOfAFinishedFileWhoseNameIsRefusedAnswersOnce) {
  if (!Start("1048576"))
    GTEST_SKIP() << "nginx is not installed";
  test::ReadOnlyPath read_only(DownloadFolder());
  did id = k_no_did;
  ASSERT_NO_FATAL_FAILURE(DownloadToTheEndInAReadOnlyFolder(&read_only, &id));
  if (IsSkipped())
    return;
  const std::string refused = Line("error", id, p2sp_err_save_dir_not_writable);
  const size_t log_mark = nginx_->AccessLog().size();

  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const size_t started = delegate_.Count(Line("started", id, 0));
    root_->start_task(id);
    ASSERT_TRUE(delegate_.WaitFor(refused, 1 + attempt));
    EXPECT_EQ(started, delegate_.Count(Line("started", id, 0)));
    EXPECT_TRUE(root_->is_download_stopped(id));
    EXPECT_FALSE(test::FileExists(PackagePath(3, 0)));
  }

  ExpectAStartCompletesFromTheFile(&read_only, id, log_mark);
}

// After a restart, a start of a stopped download whose folder is missing
// (a disk or a share not mounted) ends with the folder's error (26), makes
// nothing and keeps the list entry. Once the folder is back with the
// download's files, a start goes on from the saved bitmap: the server sends
// about the missing part only.
TEST_F(EndToEndTest, ARestartedDownloadWhoseFolderIsMissingStopsAndMakesNothing) {
  if (!Start(kSlowLimit))
    GTEST_SKIP() << "nginx is not installed";
  const did id = Add(3);
  ASSERT_TRUE(delegate_.WaitForProgress(id, 30));
  root_->stop_task(id);
  ASSERT_TRUE(delegate_.WaitFor(Line("stoped", id, 0)));
  Release();

  set_config_value(k_config_max_download_speed, "0");
  const did restored = RestartWithOneStoppedDownload();
  ASSERT_NE(k_no_did, restored);
  uintx64 done = 0;
  ASSERT_TRUE(root_->get_download_done_size(restored, &done));
  ASSERT_GT(done, 0u);
  const std::string folder = DownloadFolder();
  const std::string aside = folder_.Child("dl-unmounted");
  ASSERT_EQ(0, rename(folder.c_str(), aside.c_str()));
  // The lines of the first root stay: the restored download may have its did.
  const std::string lost = Line("error", restored, p2sp_err_save_dir_lost);
  const size_t losses = delegate_.Count(lost);
  root_->start_task(restored);
  ASSERT_TRUE(delegate_.WaitFor(lost, losses + 1));
  EXPECT_TRUE(root_->is_download_stopped(restored));
  EXPECT_FALSE(test::FileExists(folder));
  EXPECT_EQ(0u, delegate_.Count(Line("added", restored, p2sp_err_save_dir_lost)));
  EXPECT_EQ(0u, delegate_.Count(Line("removed", restored, 0)));
  EXPECT_NE(std::string::npos, ReadFile(ListFile()).find("<download "));

  ASSERT_EQ(0, rename(aside.c_str(), folder.c_str()));
  const size_t log_mark = nginx_->AccessLog().size();
  root_->start_task(restored);
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(restored)));
  ExpectPackagesMatchTheSource();
  ExpectOnlyTheMissingPartWasSent(log_mark, done);
}

// A download folder moved aside midway (a disk or share unmounted, or the
// user moving it) stops the download with the folder's error; once it is
// back a start goes on from the package's file: the server sends about the
// missing part only.
TEST_F(EndToEndTest, AFolderMovedAsideMidwayAndBackGoesOnFromItsFile) {
  if (!Start("1048576"))
    GTEST_SKIP() << "nginx is not installed";
  const did id = Add(3);
  ASSERT_TRUE(delegate_.WaitForProgress(id, 30));
  const std::string folder = DownloadFolder();
  const std::string aside = folder_.Child("dl-moved");
  ASSERT_EQ(0, rename(folder.c_str(), aside.c_str()));
  ASSERT_TRUE(delegate_.WaitFor(Line("error", id, p2sp_err_save_dir_lost)));
  EXPECT_TRUE(root_->is_download_stopped(id));
  EXPECT_FALSE(test::FileExists(folder));

  ASSERT_EQ(0, rename(aside.c_str(), folder.c_str()));
  uintx64 done = 0;
  ASSERT_TRUE(root_->get_download_done_size(id, &done));
  ASSERT_GT(done, 0u);
  const size_t log_mark = nginx_->AccessLog().size();
  root_->start_task(id);
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(id)));
  ExpectPackagesMatchTheSource();
  ExpectOnlyTheMissingPartWasSent(log_mark, done);
}

// When the server moves on and the new plan keeps the full package a
// stopped download was fetching (plus a patch), the package goes on from its
// file and bitmap: the server sends about its missing part only.
TEST_F(EndToEndTest, AnUpdateThatKeepsTheFullPackageResumesIt) {
  if (!StartWithAPreDownload())
    GTEST_SKIP() << "nginx is not installed";
  const did id = Add(3);
  const uintx64 done = StopAt(id, 30);
  ASSERT_FALSE(HasFailure());
  const int64_t full_size = Package(3, 0).size;
  ASSERT_LT(static_cast<int64_t>(done), full_size);

  set_config_value(k_config_max_download_speed, "0");
  const size_t log_mark = nginx_->AccessLog().size();
  MoveGame3OnWithAPatch();
  // The update: the stopped download's plan is replaced.
  ReplaceThePlan(id);
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(id)));
  ExpectPackagesMatchTheSource(3);
  ExpectOnlyTheMissingPartWasSent(log_mark, done);
}

// When the server moves on while the full package is being downloaded and
// the new plan keeps it (plus a patch), the running package is stopped and
// goes on from its file and bitmap: over the whole download the server
// sends that package about once.
TEST_F(EndToEndTest, AnUpdateWhileTheFullPackageDownloadsGoesOnWithIt) {
  if (!StartWithAPreDownload())
    GTEST_SKIP() << "nginx is not installed";
  const did id = Add(3);
  ASSERT_TRUE(delegate_.WaitForProgress(id, 60));
  ASSERT_TRUE(root_->is_download_downloading(id));
  MoveGame3OnWithAPatch();
  ReplaceThePlan(id);
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(id)));
  ExpectPackagesMatchTheSource(3);
  // Fetched again from its start, the package would cost 1.6 times its size
  // and more.
  int requests = 0;
  const int64_t kSlack = 512 << 10;
  EXPECT_LE(FullPackageBytesSentSince(0, &requests), Package(3, 0).size + kSlack)
      << requests << " requests";
  EXPECT_EQ(0u, delegate_.Count(Line("error", id, p2sp_err_http_download)));
}

// The engine binding of a root, but for the adds of one key, which reach
// the engine only once the test lets them (on the root's worker, as the
// root sends them): until then the root's add is in flight. Counts the
// deletes of that key.
class HeldAddEngine : public root_engine {
 public:
  HeldAddEngine(std::unique_ptr<root_engine> inner, std::string key)
      : inner_(std::move(inner)), key_(std::move(key)) {}

  void attach(root* owner) override {
    owner_ = owner;
    inner_->attach(owner);
  }
  p2sp_error load(const base::string16& path) override { return inner_->load(path); }
  void unload() override { inner_->unload(); }
  bool loaded() const override { return inner_->loaded(); }
  void user_action(int kind, int a, int b) override { inner_->user_action(kind, a, b); }
  bool add_task_ex(const std::string& md5,
                   const std::string& save_path_utf8,
                   const std::string& bbm,
                   const std::string& seed) override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (md5 == key_ && holding_) {
        if (!inner_->loaded())
          return false;
        held_.push_back([=] { inner_->add_task_ex(md5, save_path_utf8, bbm, seed); });
        changed_.notify_all();
        return true;
      }
    }
    return inner_->add_task_ex(md5, save_path_utf8, bbm, seed);
  }
  bool start_task(const std::string& key) override { return inner_->start_task(key); }
  bool stop_task(const std::string& key) override { return inner_->stop_task(key); }
  bool delete_task(const std::string& key) override {
    if (key == key_)
      ++deletes_;
    return inner_->delete_task(key);
  }

  // Waits (up to 60 s) until an add of the key is held.
  bool WaitForHeldAdd() {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(60),
                             [&] { return !held_.empty(); });
  }
  // Adds of the key go on from now; the held ones reach the engine.
  void Release() {
    std::vector<std::function<void()>> held;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      holding_ = false;
      held.swap(held_);
    }
    for (auto& add : held)
      owner_->_post_function(add);
  }
  int deletes() const { return deletes_; }

 private:
  std::unique_ptr<root_engine> inner_;
  const std::string key_;
  root* owner_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = true;
  std::vector<std::function<void()>> held_;
  std::atomic<int> deletes_{0};
};

// After a restart, a download stopped at a large part of its full package
// is started again, and the server moves on (a patch after the same
// package) while the engine still adds the package: the package keeps its
// engine task, its file and bitmap, and the new plan resumes it. The server
// sends about the missing part of it only.
TEST_F(EndToEndTest, AnUpdateWhileTheRestoredFullPackageIsAddedGoesOnWithIt) {
  if (!StartWithAPreDownload())
    GTEST_SKIP() << "nginx is not installed";
  const did first = Add(3);
  const uintx64 done = StopAt(first, 40);
  ASSERT_FALSE(HasFailure());
  Release();

  const std::string key = Package(3, 0).md5;
  HeldAddEngine* engine = nullptr;
  adjust_options_ = [&engine, key](root_options* options) {
    engine = new HeldAddEngine(std::move(options->engine), key);
    options->engine.reset(engine);
  };
  const did id = RestartWithOneStoppedDownload();
  ASSERT_NE(k_no_did, id);
  ASSERT_TRUE(engine);
  ASSERT_NO_FATAL_FAILURE(MoveGame3OnWithAPatch());
  set_config_value(k_config_max_download_speed, "0");
  const size_t log_mark = nginx_->AccessLog().size();
  root_->start_task(id);
  ASSERT_TRUE(engine->WaitForHeldAdd());

  ReplaceThePlan(id);
  // The new plan is in place; its package of the same key waits at its add
  // for the old add's answer.
  ASSERT_TRUE(test::WaitFor([&] {
    download d;
    return root_->get_download(id, &d) && d.packages_.size() == 3 &&
           d.packages_.begin()->second.md5_ == key &&
           d.packages_.begin()->second.status_ == packet_seed_ready;
  }));
  engine->Release();

  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(id)));
  ExpectPackagesMatchTheSource(3);
  ExpectOnlyTheMissingPartWasSent(log_mark, done);
  EXPECT_EQ(0, engine->deletes());
  EXPECT_EQ(0u, delegate_.Count(Line("error", id, p2sp_err_http_download)));
}

// An existing download given a new plan (the server moved on) whose folder
// is missing (a disk or a share not mounted) stops with the folder's error
// (26), makes nothing and keeps its list entry; once the folder is back, a
// start goes on from the kept file and bitmap.
TEST_F(EndToEndTest, AnUpdateOfADownloadWhoseFolderIsMissingStopsAndMakesNothing) {
  if (!StartWithAPreDownload())
    GTEST_SKIP() << "nginx is not installed";
  const did id = Add(3);
  const uintx64 done = StopAt(id, 30);
  ASSERT_FALSE(HasFailure());
  const std::string folder = DownloadFolder();
  const std::string aside = folder_.Child("dl-unmounted");
  ASSERT_EQ(0, rename(folder.c_str(), aside.c_str()));

  MoveGame3OnWithAPatch();
  ReplaceThePlan(id);
  ASSERT_TRUE(delegate_.WaitFor(Line("error", id, p2sp_err_save_dir_lost)));
  EXPECT_TRUE(root_->is_download_stopped(id));
  EXPECT_FALSE(test::FileExists(folder));
  EXPECT_EQ(0u, delegate_.Count(Line("added", id, p2sp_err_save_dir_lost)));
  EXPECT_EQ(0u, delegate_.Count(Line("removed", id, 0)));
  EXPECT_NE(std::string::npos, ReadFile(ListFile()).find("<download "));

  ASSERT_EQ(0, rename(aside.c_str(), folder.c_str()));
  set_config_value(k_config_max_download_speed, "0");
  const size_t log_mark = nginx_->AccessLog().size();
  root_->start_task(id);
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(id)));
  ExpectPackagesMatchTheSource(3);
  ExpectOnlyTheMissingPartWasSent(log_mark, done);
}

// A resolver for the rendezvous server's name that finds nothing until the
// test lets it answer 127.0.0.1; it counts its calls.
std::atomic<bool> g_rendezvous_known{false};
std::atomic<int> g_rendezvous_lookups{0};
uint32_t LateRendezvous(const char* name) {
  if (std::string(name) != "rendezvous.late.test")
    return 0;
  ++g_rendezvous_lookups;
  return g_rendezvous_known ? 0x7F000001u : 0u;
}

TEST_F(EndToEndTest, ARendezvousServerFoundAfterTheStartIsLoggedInTo) {
  test::ScopedEnvironment durations("QUILLON_NAT_DURATIONS", "tick_ms=50,reply_ms=2000");
  test::RendezvousServer rendezvous;
  ASSERT_TRUE(rendezvous.Start());
  test::Catalogue c = test::DownloadCatalogue("", 300000, 70000);
  c.rendezvous = {"rendezvous.late.test:" + std::to_string(rendezvous.port())};
  ASSERT_TRUE(Serve(ZARNITH3_LIBRARY, &c));
  g_rendezvous_known = false;
  g_rendezvous_lookups = 0;
  set_host_resolver(&LateRendezvous);
  server_lookup_retry_ms_ = 50;
  ASSERT_TRUE(StartRoot());
  // The engine runs without the server meanwhile (a server of address 0
  // would be 0.0.0.0, this machine, where the double listens), and its name
  // is looked up again.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (g_rendezvous_lookups < 4 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(g_rendezvous_lookups.load(), 4);
  EXPECT_EQ(0u, rendezvous.Count("login"));
  g_rendezvous_known = true;
  EXPECT_TRUE(rendezvous.WaitFor("login"));
  set_host_resolver(nullptr);
}

// A download limit set before the start holds from a download's first
// second, also for a download asked for once another one has ended (the
// engine's budget of that second was not used up): what the engine read of
// game 3's package by any moment is at most the limit's worth for the time
// since the game was asked for, and a little (a connection's first read
// takes what came with the answer's head). What came over the wire leads
// that by what waits in the sockets.
TEST_F(EndToEndTest, ALimitSetBeforeTheStartHoldsFromTheFirstSecond) {
  constexpr double kLimit = 409600;
  test::Catalogue c = test::DownloadCatalogue("", 12 << 20, 200 << 10);
  if (!ServeOverNginx(ZARNITH3_LIBRARY, &c))
    GTEST_SKIP() << "no nginx on this machine";
  set_config_value(k_config_max_download_speed, "409600");
  ASSERT_TRUE(StartRoot());
  // A small game first, within the engine's first grants.
  const did first = Add(4);
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(first)));

  test::ReceivedFromPort sockets(static_cast<uint16_t>(nginx_->port()));
  const test::ReceivedFromPort::Bytes before = sockets.Sample();
  const auto asked = std::chrono::steady_clock::now();
  const did id = Add(3);
  ASSERT_NE(k_no_did, id);
  const test::ReadAgainstLimit watch = test::WatchReadAgainstLimit(
      &sockets, before, asked, kLimit, 64 << 10, std::chrono::seconds(8));
  EXPECT_EQ("", watch.over) << watch.timeline;
  // The download goes on.
  uintx64 done = 0;
  EXPECT_TRUE(test::WaitFor(
      [&] { return root_->get_download_done_size(id, &done) && done >= 2 * kLimit; },
      std::chrono::seconds(30)))
      << done << " bytes done\n"
      << watch.timeline;
}

// A download limit set before the start holds on the wire from a
// download's first byte: the server sends each range it is asked for at
// once, so what it handed to its sockets of game 3's package is at most
// half a second of the limit's worth in the first 100 ms and 1.10 times the
// limit's worth over any 6 s, also for a download asked for once another
// one has ended.
TEST_F(EndToEndTest, ALimitSetBeforeTheStartHoldsOnTheWireFromTheFirstByte) {
  constexpr double kLimit = 409600;
  test::Catalogue c = test::DownloadCatalogue("", 12 << 20, 200 << 10);
  ASSERT_TRUE(ServeOverTestServer(ZARNITH3_LIBRARY, &c));
  set_config_value(k_config_max_download_speed, "409600");
  ASSERT_TRUE(StartRoot());
  const did first = Add(4);
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(first)));

  // The package's file, not the documents asked for before it.
  const std::string package = SourcePath(3, 0).substr(folder_.Child("www").size());
  const auto since = std::chrono::steady_clock::now();
  const did id = Add(3);
  ASSERT_NE(k_no_did, id);
  test::SentAgainstLimit sent;
  EXPECT_TRUE(test::WaitFor(
      [&] {
        sent = test::CheckSentAgainstLimit(http_server_->body_writes(package), since,
                                           kLimit);
        return sent.seconds >= 7;
      },
      std::chrono::seconds(60)))
      << sent.timeline;
  EXPECT_EQ("", sent.over) << sent.timeline;
  RecordProperty("sent_per_second",
                 static_cast<int>(static_cast<double>(sent.sent) / sent.seconds));
  // The download goes on at about the limit.
  EXPECT_GE(static_cast<double>(sent.sent), 0.5 * kLimit * sent.seconds) << sent.timeline;
}

// The root's engine binding as the program has it, which also records, on
// the engine's thread, the sizes of the ranges the engine asks for the task
// with |key| in the order it asks them, and how many it had asked when it
// took the settings' download limit (and when): what a server reads of a
// request, and when, tells nothing of that order.
class RangeRecordingEngine : public engine_delegate {
 public:
  explicit RangeRecordingEngine(std::string key) : key_(std::move(key)) {}

  void OnUserAction(IP2SPEngine* engine, int action, int a, int b) override {
    if (action == 1) {
      std::lock_guard<std::mutex> hold(mutex_);
      ++limits_taken_;
      ranges_at_the_limit_ = ranges_.size();
      limit_taken_at_ = std::chrono::steady_clock::now();
    }
    engine_delegate::OnUserAction(engine, action, a, b);
  }
  void OnHttpClientEvent(IP2SPEngine* engine,
                         IP2SPTaskHTTPClient* client,
                         int event,
                         const char* text) override {
    unsigned long long first = 0;
    unsigned long long last = 0;
    if (event == kRequestLine && text && key_ == client->GetTaskKey() &&
        sscanf(text, "Range: bytes=%llu-%llu", &first, &last) == 2 && last >= first) {
      std::lock_guard<std::mutex> hold(mutex_);
      ranges_.push_back(last - first + 1);
    }
    engine_delegate::OnHttpClientEvent(engine, client, event, text);
  }

  int limits_taken() {
    std::lock_guard<std::mutex> hold(mutex_);
    return limits_taken_;
  }
  // The ranges asked so far; how many of them came before the last limit
  // taken, and when it was taken.
  std::vector<uint64_t> ranges() {
    std::lock_guard<std::mutex> hold(mutex_);
    return ranges_;
  }
  size_t ranges_at_the_limit() {
    std::lock_guard<std::mutex> hold(mutex_);
    return ranges_at_the_limit_;
  }
  std::chrono::steady_clock::time_point limit_taken_at() {
    std::lock_guard<std::mutex> hold(mutex_);
    return limit_taken_at_;
  }

 private:
  static const int kRequestLine = 2;

  const std::string key_;
  std::mutex mutex_;
  std::vector<uint64_t> ranges_;
  int limits_taken_ = 0;
  size_t ranges_at_the_limit_ = 0;
  std::chrono::steady_clock::time_point limit_taken_at_;
};

// A limit lowered in the settings while a download runs under a higher one
// holds on the wire from the moment the engine takes it: every range the
// engine asks for from then on (in the order of its own thread) is sized for
// the new limit (at most half a second of it), and what the server sends of
// the package from the change on is at most 1.10 times the new limit's
// worth over any 6 s, beyond what the sends under way at the change carry;
// the download goes on at about the new limit.
TEST_F(EndToEndTest, ALimitLoweredDuringADownloadHoldsOnTheWireFromTheChange) {
  constexpr int kHigh = 2048 * 1024;  // 2048 KB/s in the settings
  constexpr int kLow = 200 * 1024;
  constexpr unsigned kConnections = 5;
  constexpr size_t kPiece = 65536;
  test::Catalogue c = test::DownloadCatalogue("", 48 << 20, 200 << 10);
  ASSERT_TRUE(ServeOverTestServer(ZARNITH3_LIBRARY, &c));
  const std::string package = SourcePath(3, 0).substr(folder_.Child("www").size());
  auto bytes = std::make_shared<const std::string>(ReadFile(SourcePath(3, 0)));
  http_server_->SetHandler(package, [bytes](const test::HttpRequest& request) {
    test::HttpResponse response = test::HttpResponse::PartOf(*bytes, request);
    response.chunk_size = kPiece;
    return response;
  });
  RangeRecordingEngine* engine = nullptr;
  const std::string key = Package(3, 0).md5;
  adjust_options_ = [&engine, key](root_options* options) {
    engine = new RangeRecordingEngine(key);
    options->engine.reset(engine);
  };
  set_config_value(k_config_task_http_connections, std::to_string(kConnections));
  set_config_value(k_config_max_download_speed, std::to_string(kHigh));
  ASSERT_TRUE(StartRoot());
  ASSERT_TRUE(engine);
  const did id = Add(3);
  ASSERT_NE(k_no_did, id);
  // Every connection has asked at the high limit's pace, a few times.
  ASSERT_TRUE(test::WaitFor([&] { return engine->ranges().size() >= 3 * kConnections; },
                            std::chrono::seconds(30)))
      << testing::PrintToString(delegate_.Lines());

  const int limits_before = engine->limits_taken();
  root_->set_max_download_speed(kLow);
  ASSERT_TRUE(test::WaitFor([&] { return engine->limits_taken() > limits_before; },
                            std::chrono::seconds(30)));
  const auto changed = engine->limit_taken_at();
  // What the engine had asked for by the change (however late the server
  // read it) and the server had not sent by then may still come at once, as
  // far as the sends under way carry it.
  const size_t asked_at_the_change = engine->ranges_at_the_limit();
  const std::vector<uint64_t> ranges_then = engine->ranges();
  ASSERT_LE(asked_at_the_change, ranges_then.size());
  uint64_t asked_before = 0;
  for (size_t i = 0; i < asked_at_the_change; ++i)
    asked_before += ranges_then[i];
  uint64_t sent_before = 0;
  for (const auto& write : http_server_->body_writes(package)) {
    if (write.at < changed)
      sent_before += write.bytes;
  }
  const uint64_t in_flight = asked_before > sent_before ? asked_before - sent_before : 0;
  test::SentAgainstLimit sent;
  EXPECT_TRUE(test::WaitFor(
      [&] {
        sent = test::CheckSentAgainstLimit(
            http_server_->body_writes(package), changed, kLow,
            std::min<uint64_t>(in_flight, kConnections * kPiece));
        return sent.seconds >= 7;
      },
      std::chrono::seconds(60)))
      << sent.timeline;
  EXPECT_EQ("", sent.over) << sent.timeline;
  RecordProperty("sent_per_second_after_the_change",
                 sent.seconds > 0 ? static_cast<int>(sent.sent / sent.seconds) : 0);
  EXPECT_GE(static_cast<double>(sent.sent), 0.5 * kLow * sent.seconds) << sent.timeline;
  const std::vector<uint64_t> ranges = engine->ranges();
  EXPECT_GT(ranges.size(), asked_at_the_change) << "nothing asked after the change";
  for (size_t i = asked_at_the_change; i < ranges.size(); ++i) {
    EXPECT_LE(static_cast<double>(ranges[i]), kLow / 2.0)
        << "range " << i - asked_at_the_change + 1 << " asked after the change";
  }
  Release();
}

// Under a low download limit every row that downloads moves: the engine
// serves the connections of both downloads that wait for room for a request
// in turn, so that each row grows by a share near half of what came, and
// neither waits for the other to end. So also at the lowest limit the
// settings allow (10 KB/s, where one block is more than three seconds of
// it); what the server sends of both packages holds the limit over any 6 s.
// At 10 KB/s each of a row's connections fills a piece of its own, a block
// every few seconds, so pieces are checked only minutes later: there the
// bytes the row shows received are counted, elsewhere its checked bytes.
// Requests are served in turn by download, so a row's share shows from the
// start also with the default connections: at 10 KB/s one block at a time
// is asked for, so each row is behind its half by at most one block.
TEST_F(EndToEndTest, TwoRowsBothMoveUnderALowLimit) {
  constexpr uintx64 kBlock = 32768;
  const struct Case {
    const char* name;
    int limit;
    const char* connections;  // per download; "" for the default
    bool checked;             // else received
    uintx64 blocks;           // in both rows together
    uintx64 least_per_row;    // of those, in each row
  } cases[] = {
      {"64 KiB/s", 65536, "", true, 16, 6},
      {"10 KB/s", 10240, "", false, 6, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Catalogue catalogue = test::DownloadCatalogue("", 4 << 20, 200 << 10);
    // Game 4's package as large as game 3's.
    ASSERT_EQ(4, catalogue.games[1].gid);
    catalogue.games[1].packages[0].size = 4 << 20;
    ASSERT_TRUE(ServeOverTestServer(ZARNITH3_LIBRARY, &catalogue));
    set_config_value(k_config_max_download_speed, std::to_string(c.limit));
    if (*c.connections)
      set_config_value(k_config_task_http_connections, c.connections);
    ASSERT_TRUE(StartRoot());
    const auto since = std::chrono::steady_clock::now();
    const did rows[] = {Add(3), Add(4)};
    uintx64 done[2] = {0, 0};
    auto read_done = [&] {
      for (int i = 0; i < 2; ++i) {
        download d;
        done[i] = 0;
        if (!root_->get_download(rows[i], &d))
          continue;
        const progress_status& p = d.progress_;
        done[i] = c.checked ? p.verified_
                            : p.verified_ + (p.http_received_ > p.http_verified_
                                                 ? p.http_received_ - p.http_verified_
                                                 : 0);
      }
      return done[0] + done[1];
    };
    // Eight seconds of 64 KiB/s, twenty of 10 KB/s.
    ASSERT_TRUE(test::WaitFor([&] { return read_done() >= c.blocks * kBlock; },
                              std::chrono::seconds(90)))
        << done[0] << " and " << done[1] << " bytes done";
    RecordProperty(std::string("done_of_each_row at ") + c.name,
                   std::to_string(done[0]) + " and " + std::to_string(done[1]));
    for (int i = 0; i < 2; ++i) {
      EXPECT_GE(done[i], c.least_per_row * kBlock)
          << done[0] << " and " << done[1] << " bytes done";
    }
    std::vector<test::HttpTestServer::BodyWrite> sent_of_both;
    for (int gid : {3, 4}) {
      for (const auto& write : http_server_->body_writes(
               SourcePath(gid, 0).substr(folder_.Child("www").size())))
        sent_of_both.push_back(write);
    }
    std::sort(sent_of_both.begin(), sent_of_both.end(),
              [](const auto& a, const auto& b) { return a.at < b.at; });
    const test::SentAgainstLimit sent = test::CheckSentAgainstLimit(
        sent_of_both, since, c.limit, 0, test::FirstMoments::kNotChecked);
    EXPECT_EQ("", sent.over) << sent.timeline;
    // The next case starts afresh.
    for (did row : rows) {
      root_->delete_task(row, p2sp_err_ok);
      ASSERT_TRUE(delegate_.WaitFor(Line("removed", row, 0)));
    }
    Release();
  }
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
  // The files go in their folder's line of work, off the root's worker.
  for (const std::string& file :
       {PackagePath(3, 0) + ".ql", PackagePath(3, 0), BitmapPath(3, 0)}) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(
        test::WaitFor([&] { return !test::FileExists(file); }, std::chrono::seconds(20)));
  }
  EXPECT_EQ(std::string::npos, ReadFile(ListFile()).find("<download "));
}

TEST_F(EndToEndTest, AGameArrivesOverHttpAndFromAPeer) {
  test::ScopedEnvironment durations(
      "QUILLON_NAT_DURATIONS",
      "tick_ms=50,reply_ms=2000,ping_ticks=2,cycle_ticks=4,check_ms=100");
  test::RendezvousServer rendezvous;
  ASSERT_TRUE(rendezvous.Start());
  // Five HTTP connections at 128 KiB/s each would need ten seconds for the
  // full package; the seeder sends at loopback speed once the peers have met.
  const int64 kFullSize = 6 << 20;
  nginx_options_.rate_limit = 128 << 10;
  nginx_options_.send_chunk = 32 << 10;
  test::Catalogue c = test::DownloadCatalogue("", kFullSize, 200 << 10);
  c.rendezvous = {"127.0.0.1:" + std::to_string(rendezvous.port())};
  if (!ServeOverNginx(ZARNITH3_LIBRARY, &c))
    GTEST_SKIP() << "nginx is not installed";
  // Peers for both packages; the server's p2sp.xml never sets this.
  set_config_value(k_config_min_use_p2p_size, "65536");

  // The seeder holds the full package but its first piece, which only
  // nginx can give.
  const test::CataloguePackage& full = Package(3, 0);
  const std::string seeder_save = folder_.Child("seeder");
  ASSERT_EQ(0, mkdir(seeder_save.c_str(), 0700));
  ASSERT_TRUE(test::WritePartialCopy(
      ReadFile(SourcePath(3, 0)), test::kSeedPieceSize, kFullSize,
      seeder_save + PackagePath(3, 0).substr(DownloadFolder().size()) + ".ql",
      folder_.Child("seeder.bbm")));
  test::HostProcess seeder;
  ASSERT_TRUE(seeder.Start({ZARNITH3_HOST,
                            "--seed",
                            folder_.Child("www/p2sp_n/0/" + full.md5 + ".xml"),
                            "--key",
                            full.md5,
                            "--save",
                            seeder_save,
                            "--bbm",
                            folder_.Child("seeder.bbm"),
                            "--state-dir",
                            folder_.Child("seeder_state"),
                            "--library",
                            ZARNITH3_LIBRARY,
                            "--client-id",
                            "740002",
                            "--connections",
                            "0",
                            "--rendezvous",
                            c.rendezvous[0],
                            "--peer-threshold",
                            "65536",
                            "--serve-seconds",
                            "240",
                            "--quiet"},
                           folder_.Child("seeder.out")));
  ASSERT_TRUE(rendezvous.WaitFor("login")) << seeder.Output();

  ASSERT_TRUE(StartRoot());
  const did id = Add(3);
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(id)));
  ExpectPackagesMatchTheSource();
  // Both sources show in the full package's progress, and together they
  // are the package.
  download d;
  ASSERT_TRUE(root_->get_download(id, &d));
  ASSERT_EQ(2u, d.packages_.size());
  const progress_status& p = d.packages_.begin()->second.progress_;
  EXPECT_GE(p.http_verified_, static_cast<uintx64>(test::kSeedPieceSize));
  EXPECT_GT(p.p2p_verified_, 0u);
  EXPECT_EQ(static_cast<uintx64>(kFullSize), p.http_verified_ + p.p2p_verified_);
  Release();

  seeder.Signal(SIGTERM);
  bool in_time = false;
  const int status = seeder.WaitForExit(std::chrono::seconds(60), &in_time);
  EXPECT_TRUE(in_time);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seeder.Output();
}

}  // namespace
}  // namespace p2sp
