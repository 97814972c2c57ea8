// The delegate root through the real engine library when a download's folder
// fails it: a folder on a share that stops answering holds none of the
// windows' queries nor any other download, and a quit, delete, pause or
// deadline lets a step waiting there go; a folder that goes away, is moved
// aside, refuses writes or fills up stops the download with the folder's
// error, keeps its data, and a start once the folder is back finishes it.

#include "tests/vudoz2iderovuvdelegate/end_to_end_test_fixture.h"

namespace p2sp {
namespace {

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

// A restart while a stopped download's share does not answer: the start's
// look at its folder outlives the start's wait, and a start of the download
// meanwhile waits in the folder's line behind that look (as long as a step
// waits in the folder itself) instead of saying at once that the folder
// does not answer; once the share answers the look ends and the download
// goes on from its file to its end.
TEST_F(EndToEndTest, AStartBehindTheStartsLookInAHungShareGoesOnOnceTheShareAnswers) {
  test::HungShare share(folder_.Child("dl-backing"), DownloadFolder());
  if (!share.Mount())
    GTEST_SKIP() << "needs a FUSE share: " << share.why();
  if (!Start("1048576"))
    GTEST_SKIP() << "nginx is not installed";
  const uintx64 done = StopAt(Add(3), 20);
  ASSERT_FALSE(HasFailure());
  Release();
  ASSERT_TRUE(share.Block());
  test::ShareWatchdog watchdog(&share, std::chrono::seconds(120));
  const did id = RestartWithOneStoppedDownload();
  ASSERT_NE(k_no_did, id);
  download d;
  ASSERT_TRUE(root_->get_download(id, &d));
  EXPECT_EQ(p2sp_err_save_dir_not_answering, d.file_error_);
  // The start's look still waits in the share: the folder's line holds it.
  EXPECT_EQ(1u, root_->_folder_jobs_pending());
  const size_t log_mark = nginx_->AccessLog().size();
  root_->start_task(id);
  EXPECT_TRUE(test::WaitFor([&] { return root_->_folder_jobs_pending() == 2; },
                            std::chrono::seconds(60)))
      << "the start did not wait behind the look in the share";
  EXPECT_EQ(0u, delegate_.Count(Line("error", id, p2sp_err_save_dir_not_answering)));
  EXPECT_FALSE(watchdog.fired()) << "the start waited for the share";
  ASSERT_TRUE(share.Release());
  ASSERT_TRUE(delegate_.WaitFor("completed " + std::to_string(id)))
      << testing::PrintToString(delegate_.Lines());
  EXPECT_EQ(0u, delegate_.Count(Line("error", id, p2sp_err_save_dir_not_answering)));
  ExpectGame3InTheShareMatchesTheSource(share);
  ExpectOnlyTheMissingPartWasSent(log_mark, done);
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

}  // namespace
}  // namespace p2sp
