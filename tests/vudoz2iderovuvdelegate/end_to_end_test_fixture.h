// The fixture shared by the tests of the delegate root through the real engine
// library (p2sp_root_end_to_end_test.cc, p2sp_root_folder_faults_test.cc,
// p2sp_root_speed_limit_test.cc): the catalogue served on nginx or the test
// server, the root started over it, and the waits on a download folder on a
// share that stops answering.
#ifndef TESTS_VUDOZ2IDEROVUVDELEGATE_END_TO_END_TEST_FIXTURE_H_
#define TESTS_VUDOZ2IDEROVUVDELEGATE_END_TO_END_TEST_FIXTURE_H_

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

inline std::chrono::steady_clock::duration WaitForTheFolderWorkIn(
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
inline bool HeldOnlyByLookPrograms(test::HungShare* share) {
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
inline int ThreadsNamed(const std::string& name) {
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
inline std::chrono::steady_clock::duration WaitForTheFolderWorkIn(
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
inline std::chrono::steady_clock::duration AskAsTheWindowsDo(interface_root* r,
                                                             did id,
                                                             gid g) {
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
inline void ExpectTheQueriesAnswerWhileTheShareHolds(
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

}  // namespace
}  // namespace p2sp

#endif  // TESTS_VUDOZ2IDEROVUVDELEGATE_END_TO_END_TEST_FIXTURE_H_
