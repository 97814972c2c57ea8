// A download through the engine library (libzarnith3.so loaded with dlopen)
// whose save folder's disk fills up, fails, refuses writes or goes away with
// its share's server part-way: the disk is test::WriteFaults, a disk that
// cannot reserve space and takes only so many more bytes. The task stops
// with the disk's own error instead of blaming the server, keeps its file,
// and a start once the disk works again goes on from what the file holds.

#include "tests/zarnith3/disk_test_fixture.h"

namespace {

// The start answer that names each error a write or an open under the save
// folder may fail with: a full disk as the file that cannot be made (6), a
// refusal as the folder that refuses writes (19), an I/O error, a share
// whose server went away or an error nobody names as the folder's disk
// failing (20), a file past its file system's largest (23) and a system out
// of memory (25) as such.
struct DiskCase {
  int error;
  int answer;
};

std::vector<DiskCase> DiskCases() {
  std::vector<DiskCase> cases = {
      {ENOSPC, P2SPE_CREATE_FILE_FAILED},       {EDQUOT, P2SPE_CREATE_FILE_FAILED},
      {EIO, P2SPE_SAVE_FOLDER_IO_ERROR},        {12345, P2SPE_SAVE_FOLDER_IO_ERROR},
      {EACCES, P2SPE_SAVE_FOLDER_NOT_WRITABLE}, {EROFS, P2SPE_SAVE_FOLDER_NOT_WRITABLE},
      {EFBIG, P2SPE_SAVE_FILE_TOO_LARGE},       {ENOMEM, P2SPE_OUT_OF_MEMORY}};
  for (int error : test::kShareGoneErrors)
    cases.push_back({error, P2SPE_SAVE_FOLDER_IO_ERROR});
  return cases;
}

// The disk fills up, fails, refuses writes or goes away with its share's
// server part-way through the download: the first failed write stops the
// task, the start answer names the disk, no server try is counted and the
// file stays; started again once the disk works, the download goes on from
// the file and completes.
TEST_F(DiskTest, AFailedWriteStopsTheTaskWithTheDisksErrorAndKeepsTheFile) {
  for (const DiskCase& c : DiskCases()) {
    SCOPED_TRACE(c.error);
    save_path_ = folder_.Child("save" + std::to_string(c.error)) + "/";
    ASSERT_EQ(0, mkdir(save_path_.c_str(), 0700));
    test::WriteFaults disk(save_path_);
    // The disk fills (or fails) where the file's blocks go: the first failed
    // write is the file's, whenever the bitmap beside it is saved.
    disk.FailAfter(kRoom, c.error, "sample.bin.ql");
    StartDownload();
    ASSERT_TRUE(callback_.WaitFor("start " + file_.md5 + " " + std::to_string(c.answer),
                                  std::chrono::seconds(20)))
        << testing::PrintToString(callback_.Lines());
    // Nothing of the file was written after its first failure.
    EXPECT_EQ(1u, disk.failed_writes("sample.bin.ql"));
    EXPECT_EQ(1u, disk.failed_writes());
    // The checks of the pieces written whole before the stop come back (on a
    // busy machine, well after it) and count.
    ASSERT_TRUE(WaitWhileDownloading("", [](const TaskFigures& now) {
      return now.pieces_under_check == 0;
    })) << "pieces written whole were never checked";
    TaskFigures stopped;
    ReadTask(&stopped);
    EXPECT_EQ(4, stopped.state);
    EXPECT_GT(stopped.verified, 0u);
    EXPECT_LE(stopped.verified, kRoom);
    EXPECT_EQ(std::vector<std::string>(), HttpErrors());
    struct stat partial;
    ASSERT_EQ(0, stat((save_path_ + "sample.bin.ql").c_str(), &partial));
    EXPECT_EQ(kSampleSize, partial.st_size);

    // The disk works again: what was verified is not fetched again.
    disk.Lift();
    TaskFigures before;
    ReadTask(&before);
    ASSERT_TRUE(library_.StartTask(file_.md5.c_str()));
    ASSERT_TRUE(WaitWhileDownloading("complete " + file_.md5))
        << testing::PrintToString(callback_.Lines());
    EXPECT_EQ(std::vector<std::string>(), HttpErrors());
    const std::string downloaded = test::ReadFile(save_path_ + "sample.bin");
    EXPECT_EQ(file_.md5, base::MD5HexDigest(downloaded));
    // The rest of the file, and at most a piece per connection that was on
    // its way but not verified.
    EXPECT_LE(callback_.http_received() - before.http_received,
              kSampleSize - stopped.verified + kConnections * kPiece);

    library_.StopEngine();
    callback_.Take();
  }
}

// A task stopped by its disk is started again while the disk or share still
// fails: its file cannot be opened, or not even looked up (a share whose
// server is gone). Each start is answered with the disk's error as a write
// would be; once the disk works, a start goes on from the file.
TEST_F(DiskTest, AStartWhileTheDiskStillFailsIsAnsweredWithItsError) {
  ASSERT_TRUE(test::WriteFaults::OpensInstalled())
      << "the test program does not export its open functions";
  save_path_ = folder_.Child("save") + "/";
  ASSERT_EQ(0, mkdir(save_path_.c_str(), 0700));
  test::WriteFaults disk(save_path_);
  disk.FailAfter(kRoom, ENOSPC);
  StartDownload();
  ASSERT_TRUE(WaitWhileDownloading("start " + file_.md5 + " 6"));
  callback_.Take();
  for (const DiskCase& c : DiskCases()) {
    for (const bool lookups : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << "errno " << c.error << (lookups ? ", lookups too" : ", opens"));
      disk.FailOpens(c.error, lookups);
      ASSERT_TRUE(library_.StartTask(file_.md5.c_str()));
      const std::string answer = "start " + file_.md5 + " " + std::to_string(c.answer);
      EXPECT_TRUE(WaitWhileDownloading(answer));
      // One answer; the progress of checks of pieces written before the
      // disk filled up may come in beside it.
      std::vector<std::string> answers;
      for (const std::string& line : callback_.Take()) {
        if (line.rfind("start ", 0) == 0)
          answers.push_back(line);
      }
      EXPECT_EQ(std::vector<std::string>{answer}, answers);
      TaskFigures figures;
      ReadTask(&figures);
      EXPECT_EQ(4, figures.state);
      callback_.Take();
    }
  }

  disk.Lift();
  ASSERT_TRUE(library_.StartTask(file_.md5.c_str()));
  ASSERT_TRUE(WaitWhileDownloading("complete " + file_.md5));
  EXPECT_EQ(file_.md5, base::MD5HexDigest(test::ReadFile(save_path_ + "sample.bin")));
}

// A share slow to take the file's writes: they all wait while the download
// goes on, its pieces checked from memory as they come. The bitmap saved
// beside the file, which a program killed then would resume from, claims no
// block that is not on the file; once the writes are made it claims them
// without another block coming in, and the download completes.
TEST_F(DiskTest, ASavedBitmapClaimsOnlyBlocksWhoseWritesWereMade) {
  save_path_ = folder_.Child("slow") + "/";
  ASSERT_EQ(0, mkdir(save_path_.c_str(), 0700));
  // A piece is checked from memory when its blocks came in order from one
  // connection and one range; any other is read back from the file once its
  // writes are made, the engine's thread waiting for them, as it would for
  // a write. So one connection fetches the pieces before the last in its
  // first range (a connection's first asks for four pieces), however a
  // busy machine paces the connections and sizes their later ranges.
  params_.task_http_connections = 1;
  const int64 size = 5 * kPiece;
  ASSERT_TRUE(test::WriteSampleFile(served_ + "/sample.bin", size, 19, &file_));
  sample_ = test::ReadFile(served_ + "/sample.bin");
  // The last piece is sent once the test lets it go, so that the task does
  // not complete (and wait for its writes) meanwhile; a request that runs
  // into it ends where it starts.
  const int64 tail = size - kPiece;
  std::mutex mutex;
  std::condition_variable tail_changed;
  bool tail_free = false;
  server_.SetHandler("/sample.bin", [&](const test::HttpRequest& request) {
    int64 first = 0;
    const std::string range = request.Header("Range");
    if (range.rfind("bytes=", 0) == 0)
      first = std::stoll(range.substr(6));
    test::HttpResponse response = test::HttpResponse::PartOf(sample_, request);
    std::unique_lock<std::mutex> lock(mutex);
    if (first < tail) {
      if (!tail_free)
        response.drop_after_body_bytes = tail - first;
    } else {
      tail_changed.wait(lock, [&] { return tail_free; });
    }
    return response;
  });
  auto free_tail = [&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      tail_free = true;
    }
    tail_changed.notify_all();
  };
  struct Guard {
    std::function<void()> end;
    ~Guard() { end(); }
  } tail_guard{free_tail};
  test::WriteFaults disk(save_path_);
  const std::string partial = save_path_ + "sample.bin.ql";
  const std::string bbm = save_path_ + file_.md5 + ".bbm";
  disk.HoldWrites("sample.bin.ql");
  StartDownload();
  ASSERT_TRUE(disk.WaitForHeldWrites(1, std::chrono::seconds(20)));

  // Every piece but the last is received and checked, none written.
  TaskFigures figures;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (ReadTask(&figures);
       figures.verified < static_cast<uint64_t>(tail) || figures.pieces_under_check != 0;
       ReadTask(&figures)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << figures.verified << " " << figures.pieces_under_check;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(0, BlocksClaimedButNotOnTheFile(test::ReadFile(bbm), test::ReadFile(partial),
                                            sample_));

  // The writes are made: a later save claims what they wrote, and never
  // more than the file holds.
  disk.ReleaseWrites();
  const auto written = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const std::string saved = test::ReadFile(bbm);
    ASSERT_EQ(0, BlocksClaimedButNotOnTheFile(saved, test::ReadFile(partial), sample_));
    if (ClaimedBytes(saved, size) >= tail)
      break;
    ASSERT_LT(std::chrono::steady_clock::now(), written) << ClaimedBytes(saved, size);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  free_tail();
  ASSERT_TRUE(WaitWhileDownloading("complete " + file_.md5))
      << testing::PrintToString(callback_.Lines());
  EXPECT_EQ(file_.md5, base::MD5HexDigest(test::ReadFile(save_path_ + "sample.bin")));
}

// The save folder is the mount point of a disk of its own, and the disk is
// taken away while the download runs (the folder is then an empty one of the
// disk below, while the file the engine holds open still takes writes): at
// its next save the task finds its file no longer at its name, stops with
// answer 21 and writes nothing into the folder. The start after that is the
// user's choice to download the file over, in the folder as it is.
TEST_F(DiskTest, ADiskTakenFromUnderTheSaveFolderStopsTheTaskAndWritesNothingThere) {
  save_path_ = folder_.Child("mounted") + "/";
  ASSERT_EQ(0, mkdir(save_path_.c_str(), 0700));
  test::ScopedMount disk(save_path_);
  std::string reason;
  if (!disk.Mount(&reason))
    GTEST_SKIP() << reason;
  test::HttpResponse slow = test::HttpResponse::Ok(sample_);
  slow.chunk_size = 16 << 10;
  slow.delay_between_chunks = std::chrono::milliseconds(50);
  server_.SetRoute("/sample.bin", slow);
  StartDownload();
  ASSERT_TRUE(WaitWhileDownloading("", [](const TaskFigures& now) {
    return now.verified >= static_cast<uint64_t>(2 * kPiece);
  }));
  TaskFigures figures;
  ReadTask(&figures);
  ASSERT_LT(figures.verified, static_cast<uint64_t>(kSampleSize));
  ASSERT_TRUE(disk.Detach());
  ASSERT_TRUE(WaitWhileDownloading("start " + file_.md5 + " " +
                                   std::to_string(P2SPE_SAVE_FILE_GONE)))
      << testing::PrintToString(callback_.Lines());
  ReadTask(&figures);
  EXPECT_EQ(4, figures.state);
  struct stat info;
  EXPECT_NE(0, stat((save_path_ + "sample.bin.ql").c_str(), &info));
  EXPECT_NE(0, stat((save_path_ + file_.md5 + ".bbm").c_str(), &info));
  EXPECT_EQ(std::vector<std::string>(), HttpErrors());

  server_.SetRoute("/sample.bin", test::HttpResponse::Ok(sample_));
  ASSERT_TRUE(library_.StartTask(file_.md5.c_str()));
  ASSERT_TRUE(WaitWhileDownloading("complete " + file_.md5))
      << testing::PrintToString(callback_.Lines());
  EXPECT_EQ(file_.md5, base::MD5HexDigest(test::ReadFile(save_path_ + "sample.bin")));
}

// A save folder on a file system that numbers its files anew at each look
// (as those that make up inode numbers on the client do once their cache let
// a file go): the task's file shows another number at every save of its
// bitmap and at its rename, and is still the task's own.
class FreshInodesTest : public DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    if (HasFatalFailure())
      return;
    if (!share_.Mount())
      GTEST_SKIP() << share_.why();
    save_path_ = share_.mount_point() + "/games/";
    ASSERT_EQ(0, mkdir(save_path_.c_str(), 0700));
    struct stat first, second;
    ASSERT_EQ(0, lstat(save_path_.c_str(), &first));
    ASSERT_EQ(0, lstat(save_path_.c_str(), &second));
    ASSERT_NE(first.st_ino, second.st_ino) << "the share keeps its numbers";
  }
  void TearDown() override {
    DiskTest::TearDown();
    share_.End();
  }

  // Serves the sample slowly, so that the bitmap is saved many times.
  void ServeSlowly() {
    test::HttpResponse slow = test::HttpResponse::Ok(sample_);
    slow.chunk_size = 16 << 10;
    slow.delay_between_chunks = std::chrono::milliseconds(20);
    server_.SetRoute("/sample.bin", slow);
  }

  // Waits until at least |pieces| pieces are verified, with no start answer
  // on the way.
  void WaitForVerified(int pieces) {
    ASSERT_TRUE(WaitWhileDownloading("", [&](const TaskFigures& now) {
      return now.verified >= static_cast<uint64_t>(pieces * kPiece) ||
             !StartAnswers().empty();
    }));
    ASSERT_EQ(std::vector<std::string>(), StartAnswers());
  }

  // What the engine said but its HTTP events.
  std::vector<std::string> EngineLines() {
    std::vector<std::string> lines;
    for (const std::string& line : callback_.Lines()) {
      if (line.rfind("http event ", 0) != 0)
        lines.push_back(line);
    }
    return lines;
  }

  // The engine's start answers after the first.
  std::vector<std::string> StartAnswers() {
    std::vector<std::string> answers;
    for (const std::string& line : callback_.Lines()) {
      if (line.rfind("start ", 0) == 0 && line != "start " + file_.md5 + " 0")
        answers.push_back(line);
    }
    return answers;
  }

  test::HungShare share_{folder_.Child("backing"), folder_.Child("share"),
                         test::HungShare::Inodes::kFresh};
};

TEST_F(FreshInodesTest, TheDownloadCompletesWithTheRightBytes) {
  ServeSlowly();
  StartDownload();
  ASSERT_TRUE(WaitWhileDownloading("complete " + file_.md5))
      << testing::PrintToString(EngineLines());
  EXPECT_EQ(std::vector<std::string>(), StartAnswers());
  EXPECT_EQ(file_.md5, base::MD5HexDigest(test::ReadFile(save_path_ + "sample.bin")));
  struct stat info;
  EXPECT_NE(0, lstat((save_path_ + "sample.bin.ql").c_str(), &info));
}

// Another file of the same size put at the partial name on that share (a
// copy of another download's) is not the task's: the task stops at its next
// save with answer 22 and writes nothing more into the folder; the start
// after that checks the file at the name and completes the download.
TEST_F(FreshInodesTest, AnotherFileAtThePartialNameIsStillTold) {
  ServeSlowly();
  StartDownload();
  WaitForVerified(2);
  const std::string partial = save_path_ + "sample.bin.ql";
  const std::string other = save_path_ + "other.tmp";
  {
    const std::string bytes(static_cast<size_t>(kSampleSize), '\x5a');
    const int fd = open(other.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(fd, bytes.data(), bytes.size()));
    ASSERT_EQ(0, close(fd));
  }
  ASSERT_EQ(0, rename(other.c_str(), partial.c_str()));
  ASSERT_TRUE(WaitWhileDownloading("start " + file_.md5 + " " +
                                   std::to_string(P2SPE_SAVE_FILE_REPLACED)))
      << testing::PrintToString(callback_.Lines());
  TaskFigures figures;
  ReadTask(&figures);
  EXPECT_EQ(4, figures.state);
  EXPECT_EQ(std::string(static_cast<size_t>(kSampleSize), '\x5a'),
            test::ReadFile(partial));
  EXPECT_EQ(std::vector<std::string>(), HttpErrors());

  server_.SetRoute("/sample.bin", test::HttpResponse::Ok(sample_));
  ASSERT_TRUE(library_.StartTask(file_.md5.c_str()));
  ASSERT_TRUE(WaitWhileDownloading("complete " + file_.md5))
      << testing::PrintToString(callback_.Lines());
  EXPECT_EQ(file_.md5, base::MD5HexDigest(test::ReadFile(save_path_ + "sample.bin")));
}

// The partial file removed from that share part-way: the task stops at its
// next save with answer 21, and the start after that fetches the file anew
// into a new partial file without blaming the disk, as on any other disk.
TEST_F(FreshInodesTest, AStartAfterThePartialFileWasRemovedStartsOver) {
  ServeSlowly();
  StartDownload();
  WaitForVerified(2);
  ASSERT_EQ(0, unlink((save_path_ + "sample.bin.ql").c_str()));
  ASSERT_TRUE(WaitWhileDownloading("start " + file_.md5 + " " +
                                   std::to_string(P2SPE_SAVE_FILE_GONE)))
      << testing::PrintToString(EngineLines());
  callback_.Take();

  ASSERT_TRUE(library_.StartTask(file_.md5.c_str()));
  ASSERT_TRUE(WaitWhileDownloading("complete " + file_.md5))
      << testing::PrintToString(EngineLines());
  EXPECT_EQ(std::vector<std::string>{"start " + file_.md5 + " 0"}, [&] {
    std::vector<std::string> answers;
    for (const std::string& line : callback_.Lines()) {
      if (line.rfind("start ", 0) == 0)
        answers.push_back(line);
    }
    return answers;
  }());
  EXPECT_EQ(std::vector<std::string>(), HttpErrors());
  EXPECT_EQ(file_.md5, base::MD5HexDigest(test::ReadFile(save_path_ + "sample.bin")));
}

// Where a save folder is: a local disk, a share that keeps its files'
// inode numbers, a share that numbers them anew at each look.
enum class SaveDisk { kLocal, kShareKeepingNumbers, kShareNumberingAnew };

std::string PrintSaveDisk(const testing::TestParamInfo<SaveDisk>& info) {
  switch (info.param) {
    case SaveDisk::kLocal:
      return "Local";
    case SaveDisk::kShareKeepingNumbers:
      return "ShareKeepingNumbers";
    case SaveDisk::kShareNumberingAnew:
      return "ShareNumberingAnew";
  }
  return "";
}

class PausedDownloadTest : public DiskTest, public testing::WithParamInterface<SaveDisk> {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    if (HasFatalFailure())
      return;
    if (GetParam() == SaveDisk::kLocal) {
      save_path_ = folder_.Child("local") + "/";
    } else {
      share_ = std::make_unique<test::HungShare>(
          folder_.Child("backing"), folder_.Child("share"),
          GetParam() == SaveDisk::kShareKeepingNumbers ? test::HungShare::Inodes::kKept
                                                       : test::HungShare::Inodes::kFresh);
      if (!share_->Mount())
        GTEST_SKIP() << "needs a FUSE share: " << share_->why();
      save_path_ = share_->mount_point() + "/games/";
    }
    ASSERT_EQ(0, mkdir(save_path_.c_str(), 0700));
    // Served slowly: the download is paused part-way.
    test::HttpResponse slow = test::HttpResponse::Ok(sample_);
    slow.chunk_size = 16 << 10;
    slow.delay_between_chunks = std::chrono::milliseconds(20);
    server_.SetRoute("/sample.bin", slow);
  }
  void TearDown() override {
    DiskTest::TearDown();
    if (share_)
      share_->End();
  }

  // The descriptors of this process (the engine's) that name a file in the
  // save folder that was removed (the kernel says so, and a FUSE share
  // keeps such a file under a hidden name until it is closed).
  std::vector<std::string> RemovedFilesHeld() {
    std::vector<std::string> held;
    for (const auto& [fd, what] : test::OpenDescriptors(getpid())) {
      if (what.rfind(save_path_, 0) == 0 &&
          (what.find(" (deleted)") != std::string::npos ||
           what.find(".fuse_hidden") != std::string::npos))
        held.push_back(what);
    }
    return held;
  }

  std::vector<std::string> StartAnswers() {
    std::vector<std::string> answers;
    for (const std::string& line : callback_.Lines()) {
      if (line.rfind("start ", 0) == 0)
        answers.push_back(line);
    }
    return answers;
  }

  std::unique_ptr<test::HungShare> share_;
};

// A download paused part-way whose partial file is removed while it is
// paused: its start fetches the file over from the first byte into a new
// partial file, answered as a plain start (the file gone is no failure of
// the run the user starts, nor of the disk), and completes with the right
// bytes; the engine then holds no descriptor of the removed file. The same
// on a local disk and on a share, whether it keeps its files' numbers or
// numbers them anew.
TEST_P(PausedDownloadTest, AStartAfterThePartialFileWasRemovedWhilePausedStartsOver) {
  StartDownload();
  ASSERT_TRUE(WaitWhileDownloading("", [](const TaskFigures& now) {
    return now.verified >= static_cast<uint64_t>(2 * kPiece);
  }));
  ASSERT_TRUE(library_.StopTask(file_.md5.c_str()));
  ASSERT_TRUE(callback_.WaitFor("stop " + file_.md5 + " 0", std::chrono::minutes(5)));
  TaskFigures paused;
  ReadTask(&paused);
  ASSERT_EQ(4, paused.state);
  ASSERT_LT(paused.verified, static_cast<uint64_t>(kSampleSize));
  ASSERT_EQ(0, unlink((save_path_ + "sample.bin.ql").c_str()));
  callback_.Take();

  ASSERT_TRUE(library_.StartTask(file_.md5.c_str()));
  ASSERT_TRUE(WaitWhileDownloading("complete " + file_.md5))
      << testing::PrintToString(callback_.Lines());
  EXPECT_EQ(std::vector<std::string>{"start " + file_.md5 + " 0"}, StartAnswers());
  EXPECT_EQ(std::vector<std::string>(), HttpErrors());
  // Every byte fetched again: nothing of the removed file counted.
  EXPECT_GE(callback_.http_received() - paused.http_received,
            static_cast<uint64_t>(kSampleSize));
  EXPECT_EQ(file_.md5, base::MD5HexDigest(test::ReadFile(save_path_ + "sample.bin")));
  // The descriptors of the removed file were closed at the start, where
  // the engine's writes are (after those writes, not waited for here).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!RemovedFilesHeld().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(std::vector<std::string>(), RemovedFilesHeld());
}

INSTANTIATE_TEST_SUITE_P(SaveDisks,
                         PausedDownloadTest,
                         testing::Values(SaveDisk::kLocal,
                                         SaveDisk::kShareKeepingNumbers,
                                         SaveDisk::kShareNumberingAnew),
                         PrintSaveDisk);

}  // namespace
