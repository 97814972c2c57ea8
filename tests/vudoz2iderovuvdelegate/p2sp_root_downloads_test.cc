// The download controller, the package pipeline and the result handlers of
// the root, driven through the fake engine library: the documents come from
// the catalogue folder in process, the engine's answers from the fake's own
// thread.

#include "tests/vudoz2iderovuvdelegate/downloads_test_fixture.h"

namespace p2sp {
namespace {

// A game of two packages goes package by package to completion; the list
// file holds the download while it runs, and marked done at completion.
TEST_F(DownloadsTest, AddsAGameOfTwoPackagesToCompletion) {
  ASSERT_TRUE(StartWith());
  const did id = Add(3);
  ASSERT_TRUE(delegate_.WaitFor(Line("added", id, 0)));
  ASSERT_TRUE(delegate_.WaitFor(Line("started", id, 0)));
  EXPECT_TRUE(root_->is_download_downloading(id));
  // The first package's partial file exists at full size before the add.
  EXPECT_EQ(300000u, ReadFile(PackagePath(3, 0) + ".ql").size());
  EXPECT_NE(std::string::npos, ReadFile(ListFile()).find(Key(3, 0)));
  uintx64 total = 0;
  ASSERT_TRUE(root_->get_download_total_size(id, &total));
  EXPECT_EQ(370000u, total);

  control_->Progress(Key(3, 0), 185000);
  ASSERT_TRUE(delegate_.WaitFor("progress " + std::to_string(id) + " 50"));
  control_->Speed(Key(3, 0), 4096);
  control_->Complete(Key(3, 0), "");
  ASSERT_TRUE(control_->WaitForCall("start " + Key(3, 1)));
  control_->Complete(Key(3, 1), "");
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(id)));
  EXPECT_EQ(1u, delegate_.Count(Line("added", id, 0)));
  EXPECT_EQ(1u, delegate_.Count(Line("started", id, 0)));
  EXPECT_EQ(1, delegate_.speeds());
  EXPECT_TRUE(test::FileExists(PackagePath(3, 0)));
  EXPECT_TRUE(test::FileExists(PackagePath(3, 1)));
  EXPECT_NE(std::string::npos, ReadFile(ListFile()).find("<download done=\"1\""));
  std::vector<did> live;
  root_->get_did_list(&live);
  EXPECT_TRUE(live.empty());
  EXPECT_EQ(0u, Call("add " + Key(3, 0)).find("add " + Key(3, 0) + " 10 "));  // 10 blocks
  EXPECT_EQ(0u, Call("add " + Key(3, 1)).find("add " + Key(3, 1) + " 3 "));
}

// Stop, start again (reported once per run), and a stop the engine never
// answers ends by its time-out.
TEST_F(DownloadsTest, StopsAndStartsAgain) {
  ASSERT_TRUE(StartWith(200));
  const did id = Add(4);
  ASSERT_TRUE(delegate_.WaitFor(Line("started", id, 0)));
  root_->stop_task(id);
  ASSERT_TRUE(delegate_.WaitFor(Line("stoped", id, 0)));
  EXPECT_TRUE(root_->is_download_stopped(id));
  root_->start_task(id);
  // Reported once per run.
  ASSERT_TRUE(delegate_.WaitFor(Line("started", id, 0), 2));
  control_->SetAnswer("stop", -1);
  root_->stop_task(id);
  // The engine never answers: the time-out stops it.
  ASSERT_TRUE(delegate_.WaitFor(Line("stoped", id, 0), 2));
  EXPECT_TRUE(root_->is_download_stopped(id));
}

// The voluntary context switches of this process's threads named |name|
// (their sleeps), or -1 when there is none.
int64_t SleepsOfThreadsNamed(const std::string& name) {
  int64_t sleeps = -1;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks)
    return -1;
  while (const dirent* entry = readdir(tasks)) {
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    if (entry->d_name[0] == '.' || ReadFile(task + "/comm") != name + "\n")
      continue;
    const std::string status = ReadFile(task + "/status");
    const char kField[] = "\nvoluntary_ctxt_switches:";
    const size_t at = status.find(kField);
    if (at == std::string::npos)
      continue;
    sleeps =
        std::max<int64_t>(sleeps, 0) + atoll(status.c_str() + at + sizeof(kField) - 1);
  }
  closedir(tasks);
  return sleeps;
}

// The windows' refresh reads a running download as get_download has it,
// without what only the engine and the list read.
TEST_F(DownloadsTest, TheShownDownloadIsTheRecordWithoutTheEnginesParts) {
  ASSERT_TRUE(StartWith());
  const did id = Add(3);
  ASSERT_TRUE(delegate_.WaitFor(Line("started", id, 0)));
  control_->Progress(Key(3, 0), 1000);
  ASSERT_TRUE(delegate_.WaitForProgress(id, 0));
  download full, shown;
  ASSERT_TRUE(root_->get_download(id, &full));
  ASSERT_TRUE(root_->get_shown_download(id, &shown));
  EXPECT_EQ(full.gid_, shown.gid_);
  EXPECT_EQ(full.status_, shown.status_);
  EXPECT_EQ(full.size_, shown.size_);
  EXPECT_EQ(full.progress_.verified_, shown.progress_.verified_);
  ASSERT_EQ(full.packages_.size(), shown.packages_.size());
  ASSERT_FALSE(shown.packages_.empty());
  const task_downloading& package = shown.packages_.begin()->second;
  const task_downloading& whole = full.packages_.begin()->second;
  EXPECT_FALSE(whole.pieces_md5_.empty() && whole.block_states_.empty() &&
               whole.bbm_.empty() && whole.seed_.empty());
  EXPECT_EQ(whole.md5_, package.md5_);
  EXPECT_EQ(whole.save_path_, package.save_path_);
  EXPECT_EQ(whole.filename_, package.filename_);
  EXPECT_EQ(whole.status_, package.status_);
  EXPECT_TRUE(package.seed_.empty() && package.pieces_md5_.empty() &&
              package.bbm_.empty() && package.block_states_.empty());
  download none;
  EXPECT_FALSE(root_->get_shown_download(id + 100, &none));
}

// The engine reports a task's progress once a verified piece, thousands of
// times a second in a fast download: the root takes every report, in order,
// and its worker wakes for them a few times a second, not once a report.
TEST_F(DownloadsTest, ProgressReportsAreTakenInOrderWithoutAWakeEach) {
  ASSERT_TRUE(StartWith());
  const did id = Add(3);
  ASSERT_TRUE(delegate_.WaitFor(Line("started", id, 0)));
  const int64_t before = SleepsOfThreadsNamed(root::kWorkerThreadName);
  ASSERT_GE(before, 0) << "no thread named " << root::kWorkerThreadName;
  // One report at a time, each made before the next is asked: the worker
  // would sleep between any two if each woke it.
  constexpr int kReports = 200;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 1; i <= kReports; ++i) {
    control_->Progress(Key(3, 0), 1000 * i);
    control_->Sync();
  }
  // 200,000 of the game's 370,000 bytes.
  ASSERT_TRUE(delegate_.WaitForProgress(id, 54));
  download d;
  ASSERT_TRUE(root_->get_download(id, &d));
  EXPECT_EQ(1000u * kReports, d.progress_.verified_);
  const int64_t sleeps = SleepsOfThreadsNamed(root::kWorkerThreadName) - before;
  // A wake at most every so often while the reports came, and a few others.
  const int64_t elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - started)
                                 .count();
  EXPECT_LT(sleeps, kReports / 4 + elapsed_ms / root::kUnhurriedWakeMs)
      << elapsed_ms << " ms";
}

// Every cycle adds a download (an index refresh and a seed fetch thread),
// stops it (a time-out the answer cancels) and deletes it: threads, pending
// delays and memory stay as they were after the first cycles.
TEST_F(DownloadsTest, AddStopCyclesLeaveNoThreadsOrDelaysBehind) {
  ASSERT_TRUE(StartWith());
  size_t threads_after_warm_up = 0;
  int64_t resident_after_warm_up = 0;
  // Each add has a look program read the game's folder and another prepare
  // the download's files, and each delete one remove them. Under a
  // sanitizer that program starts instrumented, in a few tenths of a second
  // on a busy machine, so that a thousand cycles outlast a test run's time;
  // the resident check, which needs many cycles to see a small leak, is off
  // there anyway, and a thread or delay left behind by each cycle, or by
  // every few, shows after fewer.
  const int kCycles = test::kUnderSanitizer ? 200 : 1000;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    const did id = Add(4);
    ASSERT_TRUE(delegate_.WaitFor(Line("started", id, 0)));
    root_->stop_task(id);
    ASSERT_TRUE(delegate_.WaitFor(Line("stoped", id, 0)));
    root_->delete_task(id, p2sp_err_ok);
    ASSERT_TRUE(delegate_.WaitFor(Line("removed", id, 0)));
    if (cycle == 9) {
      threads_after_warm_up = test::ThreadsOfThisProcess();
      resident_after_warm_up = test::ResidentBytes();
    }
  }
  EXPECT_LE(test::ThreadsOfThisProcess(), threads_after_warm_up + 1);
  // A sanitizer's shadow memory and quarantine grow whatever the code does.
  if (!test::kUnderSanitizer) {
    const int64_t grown = test::ResidentBytes() - resident_after_warm_up;
    EXPECT_LT(grown, int64_t{4} << 20) << grown << " bytes more";
  }
  // At most the last cycle's two fetch threads (its index refresh and its
  // seed) are still held: a thread is joined when the next one starts.
  EXPECT_LE(root_->_fetch_thread_count(), 2u);
  EXPECT_EQ(0u, root_->_delayed_post_count());
}

// A completion that arrives while the download is stopping answers the stop.
TEST_F(DownloadsTest, CompletionWhileStoppingIsTheStopsAnswer) {
  ASSERT_TRUE(StartWith());
  const did id = Add(4);
  ASSERT_TRUE(delegate_.WaitFor(Line("started", id, 0)));
  control_->SetAnswer("stop", -1);
  root_->stop_task(id);
  ASSERT_TRUE(control_->WaitForCall("stop " + Key(4, 0)));
  control_->Complete(Key(4, 0), "");
  ASSERT_TRUE(delegate_.WaitFor(Line("stoped", id, 0)));
  EXPECT_TRUE(root_->is_download_stopped(id));
  root_->start_task(id);
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(id)));
}

// Delete sends a delete for every package; the answers remove the files
// (also the engine's probe of the folder that a crash left beside the
// partial file), the download and its entry in the list.
TEST_F(DownloadsTest, DeleteRemovesFilesAndListEntry) {
  ASSERT_TRUE(StartWith());
  const did id = Add(3);
  ASSERT_TRUE(delegate_.WaitFor(Line("started", id, 0)));
  control_->Progress(Key(3, 0), 65536);
  control_->Sync();
  ASSERT_TRUE(test::FileExists(BitmapPath(3, 0)));
  // The engine's probe of the folder, left there by a program that crashed.
  ASSERT_TRUE(test::WriteFile(PackagePath(3, 0) + ".ql.probe", ""));
  root_->delete_task(id, p2sp_err_ok);
  ASSERT_TRUE(delegate_.WaitFor(Line("removed", id, 0)));
  // The files go in their folder's line of work, off the worker.
  for (const std::string& file :
       {BitmapPath(3, 0), PackagePath(3, 0) + ".ql", PackagePath(3, 0) + ".ql.probe"}) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(
        test::WaitFor([&] { return !test::FileExists(file); }, std::chrono::seconds(20)));
  }
  EXPECT_EQ(std::string::npos, ReadFile(ListFile()).find("<download "));
  download d;
  EXPECT_FALSE(root_->get_download(id, &d));
}

// The program killed while the user's delete is in flight: before the
// engine hears of it the list no longer holds the download, so the next
// start does not bring back the download the user deleted (the real engine
// deletes its files at once: it would come back with nothing done). Files
// the engine had not deleted yet are what the next download of the game
// resumes from.
TEST_F(DownloadsTest, ADeleteInFlightIsNotUndoneByTheNextStart) {
  did id = k_no_did;
  ASSERT_NO_FATAL_FAILURE(StartGame3HalfWay(&id));
  ASSERT_NE(std::string::npos, ReadFile(ListFile()).find("<download "));
  const std::string bitmap = ReadFile(BitmapPath(3, 0));

  // The engine's answer does not come.
  control_->SetAnswer("delete", -1);
  root_->delete_task(id, p2sp_err_ok);
  ASSERT_TRUE(control_->WaitForCall("delete " + Key(3, 0)));
  WaitForWorker();
  // What a kill now leaves on disk.
  const std::string killed_list = ReadFile(ListFile());
  EXPECT_EQ(std::string::npos, killed_list.find("<download ")) << killed_list;
  Release();
  control_->Reset();
  ASSERT_TRUE(test::WriteFileMakingFolders(ListFile(), killed_list));

  StartRoot();
  std::vector<did> dids;
  root_->get_did_list(&dids);
  EXPECT_TRUE(dids.empty());
  EXPECT_FALSE(root_->game_has_download(3));

  ASSERT_TRUE(test::FileExists(PackagePath(3, 0) + ".ql"));
  const did again = Add(3);
  ASSERT_TRUE(delegate_.WaitFor(Line("started", again, 0)));
  EXPECT_EQ(bitmap, control_->AddedBitmap(Key(3, 0)));
}

// The engine's failures are carried: an unreadable seed ends the download
// like an unparsable one; a file that cannot be created stops it with
// error 21 and a later start goes on.
TEST_F(DownloadsTest, EngineFailuresEndOrStopTheDownload) {
  ASSERT_TRUE(StartWith());
  control_->SetAnswer("add", 4);
  const did refused = Add(6);
  ASSERT_TRUE(delegate_.WaitFor(Line("added", refused, p2sp_err_seed_parse)));
  ASSERT_TRUE(delegate_.WaitFor(Line("removed", refused, 0)));

  control_->SetAnswer("add", 0);
  control_->SetAnswer("start", 6);
  const did id = Add(4);
  ASSERT_TRUE(delegate_.WaitFor(Line("error", id, p2sp_err_file_create)));
  EXPECT_TRUE(root_->is_download_stopped(id));
  EXPECT_EQ(0u, delegate_.Count(Line("started", id, 0)));
  control_->SetAnswer("start", 0);
  root_->start_task(id);
  ASSERT_TRUE(delegate_.WaitFor(Line("started", id, 0)));
}

// With a limit of 2 (which counts the download being started) the second
// download waits (25) and starts when the
// first stops; two adds in a row get two dids.
TEST_F(DownloadsTest, LimitQueuesTheSecondDownload) {
  ASSERT_TRUE(StartWith());
  set_config_value(k_config_max_active_downloads, "2");
  const did first = Add(4);
  ASSERT_TRUE(delegate_.WaitFor(Line("started", first, 0)));
  const did second = Add(6);
  EXPECT_NE(first, second);
  ASSERT_TRUE(delegate_.WaitFor(Line("started", second, p2sp_err_queued)));
  EXPECT_TRUE(root_->game_has_waiting_download(6));
  root_->stop_task(first);
  ASSERT_TRUE(delegate_.WaitFor(Line("stoped", first, 0)));
  ASSERT_TRUE(delegate_.WaitFor(Line("started", second, 0)));
}

// Stopped half-way and released: a new root restores the download stopped
// and hands the engine the saved bitmap at its next start.
TEST_F(DownloadsTest, RestartsFromTheSavedList) {
  did id = k_no_did;
  ASSERT_NO_FATAL_FAILURE(StartGame3HalfWay(&id));
  Release();
  control_->Reset();

  const did restored_id = RestartWithOneStoppedDownload();
  ASSERT_NE(k_no_did, restored_id);
  uintx64 done = 0;
  ASSERT_TRUE(root_->get_download_done_size(restored_id, &done));
  EXPECT_EQ(163840u, done);
  root_->start_task(restored_id);
  ASSERT_TRUE(delegate_.WaitFor(Line("started", restored_id, 0)));
  const std::string add = Call("add " + Key(3, 0));
  ASSERT_EQ(0u, add.find("add " + Key(3, 0) + " 10 "));
  // The saved bitmap, five verified blocks and five missing, is what the
  // engine was handed.
  const std::string saved = std::string(5, '\x08') + std::string(5, '\0');
  EXPECT_EQ(saved, ReadFile(BitmapPath(3, 0)));
  EXPECT_EQ(saved, control_->AddedBitmap(Key(3, 0)));
}

// A list folder that refuses writing: the first failed save says so (29,
// with the running download, which goes on), the next failures say nothing
// more, and a restart indeed finds no download. Once the folder takes
// writes the list keeps the downloads, and a new failure is said again.
TEST_F(DownloadsTest, AListThatCannotBeSavedIsReportedOncePerFailure) {
  ASSERT_TRUE(Serve(FAKE_ZARNITH3_LIBRARY));
  const std::string list_folder = folder_.Child("config");
  ASSERT_EQ(0, mkdir(list_folder.c_str(), 0700));
  const std::string list = list_folder + "/m0.xml";
  set_config_value(k_config_download_list_file, list);
  test::ReadOnlyPath read_only(list_folder);
  std::string reason;
  if (!read_only.Apply(&reason))
    GTEST_SKIP() << reason;
  const auto not_saved_reports = [this] {
    size_t count = 0;
    for (const std::string& line : delegate_.Lines()) {
      const std::string tail = " " + std::to_string(p2sp_err_download_list_not_saved);
      count += line.compare(0, 6, "error ") == 0 && line.size() > tail.size() &&
               line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
    }
    return count;
  };
  ASSERT_TRUE(StartRoot());
  const did id = Add(3);
  ASSERT_TRUE(delegate_.WaitFor(Line("started", id, 0)));
  ASSERT_TRUE(delegate_.WaitFor(Line("error", id, p2sp_err_download_list_not_saved)));
  // The download goes on: its first package completes and the second is
  // added, which saves again, in vain, without a second report.
  control_->Complete(Key(3, 0), "");
  ASSERT_TRUE(control_->WaitForCall("start " + Key(3, 1)));
  WaitForWorker();
  EXPECT_EQ(1u, not_saved_reports());
  EXPECT_FALSE(test::FileExists(list));
  Release();
  control_->Reset();

  StartRoot();
  std::vector<did> dids;
  root_->get_did_list(&dids);
  EXPECT_TRUE(dids.empty()) << "the download the report said would be missing";

  read_only.Restore();
  const did again = Add(3);
  ASSERT_TRUE(delegate_.WaitFor(Line("started", again, 0)));
  WaitForWorker();
  EXPECT_NE(std::string::npos, ReadFile(list).find("<download "));
  EXPECT_EQ(1u, not_saved_reports());

  ASSERT_TRUE(read_only.Apply(&reason)) << reason;
  const did other = Add(4);
  ASSERT_TRUE(delegate_.WaitFor(Line("started", other, 0)));
  ASSERT_TRUE(delegate_.WaitFor(Line("error", again, p2sp_err_download_list_not_saved)));
  EXPECT_EQ(2u, not_saved_reports());
}

// add_task's own answers: an unknown game (14), the same game again while
// its download covers the range (18, with that download's did), a
// pre-download with no package above the server version (12).
TEST_F(DownloadsTest, AddAnswersItsErrorsAtOnce) {
  ASSERT_TRUE(StartWith());
  const did first = Add(4);
  struct Case {
    gid id;
    bool pre;
    p2sp_error expected;
    did result;
  } cases[] = {
      {99, false, p2sp_err_no_game, k_no_did},
      {4, false, p2sp_err_download_exists, first},
      {6, true, p2sp_err_no_pre_package, k_no_did},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    p2sp_error err = p2sp_err_ok;
    EXPECT_EQ(c.result, root_->add_task(c.id, c.pre, &err));
    EXPECT_EQ(c.expected, err);
  }
  ASSERT_TRUE(delegate_.WaitFor(Line("started", first, 0)));
  std::vector<did> dids;
  ASSERT_TRUE(root_->get_did_list(&dids));
  EXPECT_EQ(std::vector<did>{first}, dids);
}

// A seed that arrives after its download was deleted changes nothing (the
// delete is queued before the seed fetch can answer); a statistics report
// for no download on the way is harmless.
TEST_F(DownloadsTest, LateSeedOfADeletedDownloadIsDropped) {
  ASSERT_TRUE(StartWith());
  const did id = Add(6);
  root_->delete_task(id, p2sp_err_seed_download);  // forced, during the seed fetch
  ASSERT_TRUE(delegate_.WaitFor(Line("removed", id, 0)));
  control_->Statistics("12345", 100);
  control_->Sync();
  const did next = Add(4);
  ASSERT_TRUE(delegate_.WaitFor(Line("started", next, 0)));
  EXPECT_EQ("", Call("add " + Key(6, 0)));
  EXPECT_EQ(0u, delegate_.Count(Line("added", id, 0)));
}

// A start the engine queued (7) still runs the download; an engine that
// already holds the whole file completes it without a start. Of the HTTP
// codes only what the server answered is news: a connection that cannot
// reach it (15) reports nothing, and once every connection gave up on its
// data (16) the download runs on while a peer sends, and stops with error
// 24 when none does.
TEST_F(DownloadsTest, EngineAnswersThatGoOn) {
  ASSERT_TRUE(StartWith());
  control_->SetAnswer("start", 7);
  const did queued = Add(4);
  ASSERT_TRUE(delegate_.WaitFor(Line("started", queued, 0)));
  EXPECT_TRUE(root_->is_download_downloading(queued));
  control_->HttpError(Key(4, 0), 15);
  control_->HttpError(Key(4, 0), 16);
  control_->Sync();
  WaitForWorker();
  download d;
  ASSERT_TRUE(root_->get_download(queued, &d));
  EXPECT_TRUE(d.server_answer_.bad_data_);
  EXPECT_EQ(0, d.server_answer_.http_code_);
  EXPECT_TRUE(root_->is_download_downloading(queued));
  control_->Speed(Key(4, 0), 0);
  ASSERT_TRUE(delegate_.WaitFor(Line("error", queued, p2sp_err_http_download)));
  EXPECT_TRUE(control_->WaitForCall("stop " + Key(4, 0)));
  EXPECT_TRUE(test::WaitFor([&] { return root_->is_download_stopped(queued); }));
  // Code 15 reported nothing, and the stop was reported as the failure.
  size_t errors = 0;
  for (const std::string& line : delegate_.Lines())
    errors += line.compare(0, 6, "error ") == 0;
  EXPECT_EQ(1u, errors);
  EXPECT_EQ(0u, delegate_.Count(Line("stoped", queued, 0)));
  ASSERT_TRUE(root_->get_download(queued, &d));
  EXPECT_TRUE(d.server_answer_.bad_data_);
  // A start tries the server again: the new run has nothing to say.
  root_->start_task(queued);
  ASSERT_TRUE(delegate_.WaitFor(Line("started", queued, 0), 2));
  ASSERT_TRUE(root_->get_download(queued, &d));
  EXPECT_FALSE(d.server_answer_.bad_data_);

  control_->SetAddState(5);
  const did whole = Add(6);
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(whole)));
  EXPECT_EQ("", Call("start " + Key(6, 0)));
}

// The stop lets the engine's last reports through to the delegate (the
// worker ends after the engine), and nothing reaches the engine after it
// stopped.
TEST_F(DownloadsTest, StopHandsOnTheEnginesLastReports) {
  ASSERT_TRUE(StartWith());
  const did id = Add(4);
  ASSERT_TRUE(delegate_.WaitFor(Line("started", id, 0)));
  // Made on the engine's thread while it stops.
  control_->ReportWhileStopping(Key(4, 0), 50006);
  root_->stop_all_tasks();
  Release();
  EXPECT_EQ(1u, delegate_.Count("progress " + std::to_string(id) + " 100"));
  const std::vector<std::string> calls = control_->Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ("stop_engine", calls.back());
}

// The game's completed download answers a new add of the game (18, its
// did): the desktop program then hands it to the installer.
TEST_F(DownloadsTest, AddOfAGameWithACompletedDownloadAnswersThatDownload) {
  ASSERT_TRUE(StartWith());
  const did id = Add(4);
  ASSERT_TRUE(delegate_.WaitFor(Line("started", id, 0)));
  control_->Complete(Key(4, 0), "");
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(id)));
  p2sp_error err = p2sp_err_ok;
  EXPECT_EQ(id, root_->add_task(4, false, &err));
  EXPECT_EQ(p2sp_err_download_exists, err);
}

// A download being deleted is not the game's download: a new add makes a
// new one, and the old delete answers touch neither its packages nor its
// files.
TEST_F(DownloadsTest, ADownloadBeingDeletedMakesWayForANewOne) {
  ASSERT_TRUE(StartWith());
  const did old_id = Add(4);
  ASSERT_TRUE(delegate_.WaitFor(Line("started", old_id, 0)));
  control_->SetAnswer("delete", -1);
  root_->delete_task(old_id, p2sp_err_ok);
  ASSERT_TRUE(control_->WaitForCall("delete " + Key(4, 0)));

  const did new_id = Add(4);
  EXPECT_NE(old_id, new_id);
  ASSERT_TRUE(delegate_.WaitFor(Line("started", new_id, 0)));
  control_->ReleaseHeld();
  ASSERT_TRUE(delegate_.WaitFor(Line("removed", old_id, 0)));
  EXPECT_TRUE(root_->is_download_downloading(new_id));
  EXPECT_TRUE(test::FileExists(PackagePath(4, 0) + ".ql"));
  control_->Complete(Key(4, 0), "");
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(new_id)));
  EXPECT_TRUE(test::FileExists(PackagePath(4, 0)));
}

// A new download whose package file cannot be made because the folder's
// disk fails (an I/O error, a share whose server went away) stops with the
// disk's error (30) and keeps its entry, as one whose folder went away does,
// instead of failing its add as a full disk; once the disk works a start
// makes the file and goes on.
TEST_F(DownloadsTest, ANewDownloadWhoseDiskFailsStopsWithTheDisksError) {
  // The disk's faults are made in this process only: the files are prepared
  // here, not by the look program (whose preparation names a failure with
  // the same code, and whose answer the root takes the same way).
  adjust_options_ = [](root_options* options) {
    options->folder_work_in_look_program = false;
  };
  ASSERT_TRUE(StartWith());
  ASSERT_EQ(0, mkdir(DownloadFolder().c_str(), 0755));
  test::WriteFaults disk(DownloadFolder());
  disk.FailOpens(ESTALE, false);
  const did id = Add(4);
  ASSERT_TRUE(delegate_.WaitFor(Line("error", id, p2sp_err_save_dir_io_error)));
  EXPECT_TRUE(root_->is_download_stopped(id));
  download d;
  ASSERT_TRUE(root_->get_download(id, &d));
  EXPECT_EQ(p2sp_err_save_dir_io_error, d.file_error_);
  EXPECT_EQ(0u, delegate_.Count(Line("added", id, p2sp_err_file_create)));
  EXPECT_EQ(0u, delegate_.Count(Line("removed", id, 0)));
  EXPECT_FALSE(test::FileExists(PackagePath(4, 0) + ".ql"));

  disk.Lift();
  root_->start_task(id);
  ASSERT_TRUE(delegate_.WaitFor(Line("started", id, 0)));
  EXPECT_TRUE(test::FileExists(PackagePath(4, 0) + ".ql"));
}

// A start the engine queued (7) and that fails when the engine launches it
// stops the download as a failed start does, with error 21 for a file that
// cannot be made (6) and 31 for one another program holds (17); the next
// start is reported again.
TEST_F(DownloadsTest, AQueuedStartThatFailsLaterIsAnError) {
  ASSERT_TRUE(StartWith());
  const struct {
    int code;
    p2sp_error error;
  } kCases[] = {{6, p2sp_err_file_create}, {17, p2sp_err_file_in_use}};
  for (const auto& c : kCases) {
    const int code = c.code;
    SCOPED_TRACE(code);
    control_->SetAnswer("start", 7);
    const did id = Add(code == 6 ? 4 : 6);
    const std::string key = Key(code == 6 ? 4 : 6, 0);
    ASSERT_TRUE(delegate_.WaitFor(Line("started", id, 0)));
    control_->StartAnswer(key, code);
    ASSERT_TRUE(delegate_.WaitFor(Line("error", id, c.error)));
    EXPECT_TRUE(root_->is_download_stopped(id));
    control_->SetAnswer("start", 0);
    root_->start_task(id);
    ASSERT_TRUE(delegate_.WaitFor(Line("started", id, 0), 2));
  }
}

// A running download whose engine task stops for its file or folder (a
// later start answer: 6 a full disk, 18 the folder gone, 19 the folder
// refusing writes, 20 its disk failing, 17 its file held by another
// program, 21 its file gone from the folder, 22 another file in its place,
// 23 to 26 a limit its file met: too large for its disk, no descriptor or
// memory left, links that loop on its path) stops with the matching error,
// which its record keeps for the windows until it starts again.
TEST_F(DownloadsTest, ADownloadStoppedByItsDiskKeepsTheCause) {
  ASSERT_TRUE(StartWith());
  const struct {
    int code;
    p2sp_error error;
  } kCases[] = {{6, p2sp_err_file_create},
                {18, p2sp_err_save_dir_lost},
                {19, p2sp_err_save_dir_not_writable},
                {20, p2sp_err_save_dir_io_error},
                {17, p2sp_err_file_in_use},
                {21, p2sp_err_file_gone},
                {22, p2sp_err_file_replaced},
                {23, p2sp_err_file_too_large},
                {24, p2sp_err_too_many_open_files},
                {25, p2sp_err_out_of_memory},
                {26, p2sp_err_path_link_loop}};
  const did id = Add(4);
  const std::string key = Key(4, 0);
  ASSERT_TRUE(delegate_.WaitFor(Line("started", id, 0)));
  size_t starts = 1;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    control_->StartAnswer(key, c.code);
    ASSERT_TRUE(delegate_.WaitFor(Line("error", id, c.error)));
    EXPECT_TRUE(root_->is_download_stopped(id));
    download d;
    ASSERT_TRUE(root_->get_download(id, &d));
    EXPECT_EQ(c.error, d.file_error_);
    root_->start_task(id);
    ASSERT_TRUE(delegate_.WaitFor(Line("started", id, 0), ++starts));
    ASSERT_TRUE(root_->get_download(id, &d));
    EXPECT_EQ(p2sp_err_ok, d.file_error_);
  }
}

// The total speed sums the downloading downloads only: one being deleted
// no longer counts.
TEST_F(DownloadsTest, TotalSpeedCountsDownloadingDownloadsOnly) {
  ASSERT_TRUE(StartWith());
  const did deleted = Add(4);
  const did running = Add(6);
  ASSERT_TRUE(delegate_.WaitFor(Line("started", deleted, 0)));
  ASSERT_TRUE(delegate_.WaitFor(Line("started", running, 0)));
  control_->Speed(Key(4, 0), 4096);
  control_->Speed(Key(6, 0), 1000);
  control_->Progress(Key(6, 0), 32768);
  ASSERT_TRUE(delegate_.WaitForProgress(running, 1));
  int download = 0, upload = 0;
  root_->get_total_speed(&download, &upload);
  EXPECT_EQ(5096, download);

  control_->SetAnswer("delete", -1);
  root_->delete_task(deleted, p2sp_err_ok);
  ASSERT_TRUE(control_->WaitForCall("delete " + Key(4, 0)));
  control_->Speed(Key(6, 0), 2000);
  control_->Progress(Key(6, 0), 50006);
  ASSERT_TRUE(delegate_.WaitForProgress(running, 100));
  root_->get_total_speed(&download, &upload);
  EXPECT_EQ(2000, download);
}

// An engine that tells no speed any more (its thread held by a disk or a
// share that does not answer) has nothing arriving: the speed read falls to
// 0 a few seconds after its last word, the total with it, and comes back
// with its next word.
TEST_F(DownloadsTest, ASpeedTheEngineNoLongerTellsFallsToNothing) {
  ASSERT_TRUE(StartWith());
  const did id = Add(4);
  ASSERT_TRUE(delegate_.WaitFor(Line("started", id, 0)));
  auto speeds = [&] {
    download d;
    int speed = -1, total = -1, upload = -1;
    EXPECT_TRUE(root_->get_download(id, &d));
    EXPECT_TRUE(root_->get_download_speed(id, &speed));
    root_->get_total_speed(&total, &upload);
    return std::vector<int>{d.speed_.download_speed_, speed, total};
  };
  // The engine's word, handled by the root's worker.
  auto tell = [&](int speed) {
    const auto at = std::chrono::steady_clock::now();
    control_->Speed(Key(4, 0), speed);
    control_->Sync();
    WaitForWorker();
    return at;
  };
  // Read before it could have gone stale (a slow machine may not).
  auto expect_fresh = [&](std::chrono::steady_clock::time_point told, int speed) {
    const std::vector<int> read = speeds();
    if (std::chrono::steady_clock::now() - told < std::chrono::seconds(2)) {
      EXPECT_EQ((std::vector<int>{speed, speed, speed}), read);
    }
  };
  const auto told = tell(4096);
  expect_fresh(told, 4096);
  const auto deadline = told + std::chrono::seconds(30);
  while (speeds() != std::vector<int>{0, 0, 0} &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ((std::vector<int>{0, 0, 0}), speeds());
  EXPECT_GE(std::chrono::steady_clock::now() - told, std::chrono::seconds(2));
  EXPECT_TRUE(root_->is_download_downloading(id));

  expect_fresh(tell(2000), 2000);
}

// A seed server that cannot be reached is asked twice; then the download
// ends with error 16 and is deleted.
TEST_F(DownloadsTest, AnUnreachableSeedEndsTheDownloadWith16) {
  ASSERT_TRUE(StartWith());
  test::HttpTestServer seeds;
  test::HttpResponse cut = test::HttpResponse::Ok(std::string(4096, 'x'));
  cut.drop_after_body_bytes = 0;
  cut.reset_on_drop = true;
  seeds.SetDefaultRoute(cut);
  set_config_value(k_config_base_seed_url, seeds.base_url());
  const did id = Add(4);
  ASSERT_TRUE(delegate_.WaitFor(Line("added", id, p2sp_err_seed_download)));
  ASSERT_TRUE(delegate_.WaitFor(Line("removed", id, 0)));
  EXPECT_EQ(2u, seeds.request_count());
  EXPECT_EQ("/0/" + Key(4, 0) + ".xml", seeds.requests()[0].path);
  EXPECT_EQ("", Call("add " + Key(4, 0)));
}

// stop_all_tasks while a package is being added: the add answer stops the
// download, with nothing reported and no start sent.
TEST_F(DownloadsTest, StopAllDuringAnAddStopsAtTheAddAnswer) {
  ASSERT_TRUE(StartWith());
  control_->SetAnswer("add", -1);
  const did id = Add(4);
  ASSERT_TRUE(control_->WaitForCallStarting("add " + Key(4, 0)));
  root_->stop_all_tasks();
  // Handled before the next download exists, which it would mark too.
  WaitForWorker();
  control_->ReleaseHeld();
  control_->Sync();
  control_->SetAnswer("add", 0);
  // The worker runs in order: once the next download is added, the held
  // answer was handled.
  const did next = Add(6);
  ASSERT_TRUE(delegate_.WaitFor(Line("added", next, 0)));
  EXPECT_TRUE(root_->is_download_stopped(id));
  EXPECT_EQ(0u, delegate_.Count(Line("added", id, 0)));
  EXPECT_EQ(0u, delegate_.Count(Line("started", id, 0)));
  EXPECT_EQ("", Call("start " + Key(4, 0)));
}

// start_all_tasks while a stop is in flight: the stop answer starts the
// download again at once and no stop is reported.
TEST_F(DownloadsTest, StartAllDuringAStopRestartsAtTheStopAnswer) {
  ASSERT_TRUE(StartWith());
  const did id = Add(4);
  ASSERT_TRUE(delegate_.WaitFor(Line("started", id, 0)));
  control_->SetAnswer("stop", -1);
  root_->stop_task(id);
  ASSERT_TRUE(control_->WaitForCall("stop " + Key(4, 0)));
  root_->start_all_tasks();
  control_->ReleaseHeld();
  ASSERT_TRUE(delegate_.WaitFor(Line("started", id, 0), 2));
  EXPECT_TRUE(root_->is_download_downloading(id));
  EXPECT_EQ(0u, delegate_.Count(Line("stoped", id, 0)));
}

// A restored package whose file took its final name after the list's last
// save (its complete block map still beside it) is done without the
// network: the start brings the download back completed, with no seed fetch
// (the seed server is unreachable), no engine add and no start, waiting for
// its install, which takes the file under its final name, not the partial
// one the list named.
TEST_F(DownloadsTest, ARestoredCompleteFileCompletesWithoutTheNetwork) {
  ASSERT_TRUE(StartWith());
  const did id = Add(4);
  ASSERT_TRUE(delegate_.WaitFor(Line("started", id, 0)));
  control_->Progress(Key(4, 0), Package(4, 0).size);
  control_->Sync();
  root_->stop_task(id);
  ASSERT_TRUE(delegate_.WaitFor(Line("stoped", id, 0)));
  Release();
  // The final file, as the engine leaves it.
  ASSERT_EQ(0, rename((PackagePath(4, 0) + ".ql").c_str(), PackagePath(4, 0).c_str()));
  ASSERT_EQ(0, access(BitmapPath(4, 0).c_str(), F_OK));
  control_->Reset();
  set_config_value(k_config_base_seed_url, "http://127.0.0.1:9");

  StartRoot();
  download d;
  ASSERT_NO_FATAL_FAILURE(ExpectBackCompleted(4, &d));
  EXPECT_EQ(0u, delegate_.Count(Line("added", d.did_, p2sp_err_seed_download)));
  ASSERT_EQ(1u, d.packages_.size());
  EXPECT_EQ(d.packages_.begin()->second.file_name_,
            d.packages_.begin()->second.filename_);
}

// An add of a game whose download completed answers that download at once,
// without looking at its package (the installer does, off the window's
// thread): a package on a folder whose stat does not return (a network
// folder whose server hangs) holds no add. The user's delete then makes way
// for a new download.
TEST_F(DownloadsTest, AnAddOfACompletedDownloadDoesNotWaitOnItsFolder) {
  ASSERT_TRUE(StartWith());
  const did id = Add(4);
  ASSERT_TRUE(delegate_.WaitFor(Line("started", id, 0)));
  control_->Complete(Key(4, 0), "");
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(id)));
  ASSERT_EQ(0, remove(PackagePath(4, 0).c_str()));

  did answered = k_no_did;
  p2sp_error err = p2sp_err_ok;
  // Joined after the folder lets go, whatever the add did.
  std::future<int> probe;
  std::future<void> add;
  {
    test::HungStats hung(PackagePath(4, 0));
    // The folder does hang: a stat of the package waits.
    probe = std::async(std::launch::async, [&] {
      struct stat st;
      return stat(PackagePath(4, 0).c_str(), &st);
    });
    ASSERT_TRUE(test::WaitFor([&] { return hung.calls() == 1; }));
    add = std::async(std::launch::async,
                     [&] { answered = root_->add_task(4, false, &err); });
    ASSERT_EQ(std::future_status::ready, add.wait_for(std::chrono::seconds(10)))
        << "the add waited on the package's folder";
    EXPECT_EQ(1, hung.calls());
  }
  EXPECT_NE(0, probe.get());  // let go: the package is gone
  EXPECT_EQ(id, answered);
  EXPECT_EQ(p2sp_err_download_exists, err);

  root_->delete_task(id, p2sp_err_ok);
  ASSERT_TRUE(delegate_.WaitFor(Line("removed", id, 0)));
  const did new_id = Add(4);
  EXPECT_NE(id, new_id);
  ASSERT_TRUE(delegate_.WaitFor(Line("started", new_id, 0)));
  EXPECT_TRUE(root_->is_download_downloading(new_id));
}

// A completed download of a game that is not installed (its install failed
// or was stopped) is listed for its row, and the user's delete removes it
// with its package.
TEST_F(DownloadsTest, TheUsersDeleteRemovesACompletedDownloadWithItsPackage) {
  ASSERT_TRUE(StartWith());
  const did id = Add(4);
  ASSERT_TRUE(delegate_.WaitFor(Line("started", id, 0)));
  control_->Complete(Key(4, 0), "");
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(id)));
  std::vector<gid> completed;
  EXPECT_TRUE(root_->get_completed_gid_list(&completed));
  EXPECT_EQ(std::vector<gid>{4}, completed);
  std::vector<did> live;
  EXPECT_FALSE(root_->get_did_list(&live));
  ASSERT_EQ(static_cast<size_t>(Package(4, 0).size), ReadFile(PackagePath(4, 0)).size());

  root_->delete_task(id, p2sp_err_ok);
  EXPECT_TRUE(control_->WaitForCall("delete " + Key(4, 0)));
  ASSERT_TRUE(delegate_.WaitFor(Line("removed", id, 0)));
  download gone;
  EXPECT_FALSE(root_->get_download(id, &gone));
  // The file goes in its folder's line of work, off the worker.
  EXPECT_TRUE(test::WaitFor([this] { return !test::FileExists(PackagePath(4, 0)); },
                            std::chrono::seconds(20)));
  completed.clear();
  EXPECT_FALSE(root_->get_completed_gid_list(&completed));
}

// A completed download in the saved list (the program was killed before the
// game was installed from it): after a restart it comes back completed,
// without a word to the engine, and waits for its install.
TEST_F(DownloadsTest, AfterAKillACompletedDownloadComesBackCompleted) {
  ASSERT_TRUE(StartWith());
  const did id = Add(4);
  ASSERT_TRUE(delegate_.WaitFor(Line("started", id, 0)));
  control_->Complete(Key(4, 0), "");
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(id)));
  // The list the completion wrote is the one a kill leaves.
  const std::string list = ReadFile(ListFile());
  ASSERT_NE(std::string::npos, list.find("<download done=\"1\""));
  Release();
  // The program's own end keeps it too, until it is installed.
  EXPECT_NE(std::string::npos, ReadFile(ListFile()).find("<download done=\"1\""));
  ASSERT_TRUE(test::WriteFile(ListFile(), list));
  control_->Reset();

  StartRoot();
  download d;
  ASSERT_NO_FATAL_FAILURE(ExpectBackCompleted(4, &d));
}

// The program killed between the engine's completion of a file (renamed,
// its block map dropped) and the list's next save: the list still names the
// partial file, and the file under its final name is whole. After
// a restart the download comes back completed, waiting for its install, as
// if the list had said so; nothing is fetched again.
TEST_F(DownloadsTest, AfterAKillAtTheRenameTheDownloadComesBackCompleted) {
  ASSERT_TRUE(StartWith());
  const did id = Add(4);
  ASSERT_TRUE(delegate_.WaitFor(Line("started", id, 0)));
  // The list as the download's run left it.
  const std::string list = ReadFile(ListFile());
  ASSERT_NE(std::string::npos, list.find("<download "));
  ASSERT_EQ(std::string::npos, list.find("done=\"1\""));
  control_->Complete(Key(4, 0), "");
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(id)));
  Release();
  ASSERT_TRUE(test::WriteFile(ListFile(), list));
  // The engine drops the block map once the file took its final name.
  remove(BitmapPath(4, 0).c_str());
  control_->Reset();

  StartRoot();
  download d;
  ASSERT_NO_FATAL_FAILURE(ExpectBackCompleted(4, &d));
  // The package names its file by its final name.
  ASSERT_EQ(1u, d.packages_.size());
  EXPECT_EQ(d.packages_.begin()->second.file_name_,
            d.packages_.begin()->second.filename_);
}

// A completed download the program's end kept whose package is gone from
// its folder by the next start (removed by hand) is dropped: a new add of
// the game downloads the package again.
TEST_F(DownloadsTest, ACompletedDownloadWhosePackageIsGoneAtTheStartIsDropped) {
  ASSERT_TRUE(StartWith());
  const did id = Add(4);
  ASSERT_TRUE(delegate_.WaitFor(Line("started", id, 0)));
  control_->Complete(Key(4, 0), "");
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(id)));
  Release();
  ASSERT_NE(std::string::npos, ReadFile(ListFile()).find("<download done=\"1\""));
  ASSERT_EQ(0, remove(PackagePath(4, 0).c_str()));
  control_->Reset();

  StartRoot();
  EXPECT_FALSE(root_->game_has_download(4));
  const did again = Add(4);
  ASSERT_TRUE(delegate_.WaitFor(Line("started", again, 0)));
  EXPECT_NE("", Call("add " + Key(4, 0)));
}

// A list that lost a completed download (or was left by an earlier
// version, whose end left completed downloads out): after a restart a new
// add of the game hands the engine the kept package with its complete
// bitmap, and the engine's answer (it holds the whole file) completes the
// download without a start.
TEST_F(DownloadsTest, AfterARestartAnAddFindsTheKeptPackage) {
  ASSERT_TRUE(StartWith());
  const did id = Add(4);
  ASSERT_TRUE(delegate_.WaitFor(Line("started", id, 0)));
  control_->Complete(Key(4, 0), "");
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(id)));
  Release();
  ASSERT_EQ(0, remove(ListFile().c_str()));
  control_->Reset();

  control_->SetAddState(5);
  StartRoot();
  std::vector<did> restored;
  EXPECT_FALSE(root_->get_did_list(&restored));
  const did again = Add(4);
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(again)));
  EXPECT_EQ(std::string((Package(4, 0).size + 32767) / 32768, '\x08'),
            control_->AddedBitmap(Key(4, 0)));
  EXPECT_EQ("", Call("start "));
}

// A download whose index the server holds is still being added: the
// user's delete cancels it at once, and the add's later end reports no
// failure of a download the user removed.
TEST_F(DownloadsTest, TheUsersDeleteCancelsADownloadWhoseIndexIsHeld) {
  did id = k_no_did;
  ASSERT_NO_FATAL_FAILURE(AddWithHeldIndex(4, &id));
  download adding;
  ASSERT_TRUE(root_->get_download(id, &adding));
  EXPECT_EQ(download_adding, adding.status_);

  root_->delete_task(id, p2sp_err_ok);
  ASSERT_TRUE(delegate_.WaitFor(Line("removed", id, 0)));
  EXPECT_FALSE(root_->game_has_download(4));
  held_->Release();
  ASSERT_TRUE(held_->WaitForReleasedFetch());
  // Another game's download runs its whole add after the held one's end.
  const did other = Add(6);
  ASSERT_TRUE(delegate_.WaitFor(Line("started", other, 0)));
  for (const std::string& line : delegate_.Lines()) {
    SCOPED_TRACE(line);
    EXPECT_NE(0u, line.rfind("added " + std::to_string(id) + " ", 0));
  }
  EXPECT_EQ("", Call("add " + Key(4, 0)));
}

}  // namespace
}  // namespace p2sp
