// A download through the engine library (libzarnith3.so loaded with dlopen)
// whose save folder's disk fills up, fails, refuses writes or goes away with
// its share's server part-way: the disk is test::WriteFaults, a disk that
// cannot reserve space and takes only so many more bytes. The task stops
// with the disk's own error instead of blaming the server, keeps its file,
// and a start once the disk works again goes on from what the file holds.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/md5.h"
#include "gtest/gtest.h"
#include "tests/support/engine_folders_environment.h"
#include "tests/support/engine_params.h"
#include "tests/support/engine_threads.h"
#include "tests/support/http_test_server.h"
#include "tests/support/hung_share.h"
#include "tests/support/process_holdings.h"
#include "tests/support/recording_engine_callback.h"
#include "tests/support/scoped_mount.h"
#include "tests/support/seed_writer.h"
#include "tests/support/test_support.h"
#include "tests/support/write_faults.h"
#include "tests/support/zarnith3_library.h"
#include "vudoz2iderovuv/src/engineBlockLayout.h"
#include "vudoz2iderovuv/src/engineInterface.h"

namespace {

using test::EngineThreads;
using test::EngineThreadsEnd;
using test::ThreadName;

const char kLibraryPath[] = ZARNITH3_LIBRARY;
const int64 kPiece = test::kSeedPieceSize;
// Sixteen pieces; the disk has room for a bit more than six.
const int64 kSampleSize = 16 * kPiece;
const uint64_t kRoom = 6 * kPiece + 5 * kBlockSize;
const unsigned kConnections = 2;

testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new test::EngineFoldersEnvironment("4344"));

typedef test::CompletionRecordingCallback Callback;

// What the engine holds of its task now.
struct TaskFigures {
  int state = -1;
  uint64_t verified = 0;
  uint64_t http_received = 0;
  // Pieces with every block written whose check has not come back: a block
  // at least received (4) and one not verified (below 8).
  int pieces_under_check = 0;
};

class DiskTest : public testing::Test {
 protected:
  DiskTest()
      : served_(folder_.Child("www")), default_save_(folder_.Child("games") + "/") {
    params_ = test::EngineParamsFor(default_save_.c_str());
    params_.task_http_connections = kConnections;
  }

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(library_.Load(kLibraryPath, &error)) << error;
    ASSERT_TRUE(test::WriteFaults::Installed())
        << "the test program does not export its write functions";
    ASSERT_EQ(0, mkdir(served_.c_str(), 0700));
    ASSERT_TRUE(test::WriteSampleFile(served_ + "/sample.bin", kSampleSize, 17, &file_));
    sample_ = test::ReadFile(served_ + "/sample.bin");
    server_.SetRoute("/sample.bin", test::HttpResponse::Ok(sample_));
  }
  void TearDown() override {
    if (library_.loaded())
      library_.StopEngine();
  }

  // Starts the engine, adds the sample's task and starts it.
  void StartDownload() {
    ASSERT_TRUE(library_.StartEngine(&params_, &callback_));
    ASSERT_NO_FATAL_FAILURE(AddAndStart(file_, 9011, "/sample.bin", save_path_));
  }

  // Adds the task of |file|, served at |path|, saving into |folder|, and
  // starts it; however slowly a busy machine answers.
  void AddAndStart(const test::SeedFileInfo& file,
                   int task_id,
                   const std::string& path,
                   const std::string& folder) {
    test::SeedOptions options;
    options.task_id = task_id;
    options.urls = {server_.Url(path)};
    const std::string seed = test::SeedDocument(file, options);
    ASSERT_TRUE(library_.AddTaskEx(file.md5.c_str(), folder.c_str(), nullptr, 0,
                                   seed.data(), static_cast<int>(seed.size())));
    ASSERT_TRUE(callback_.WaitFor("add " + file.md5 + " 0", std::chrono::minutes(5)));
    ASSERT_TRUE(library_.StartTask(file.md5.c_str()));
    ASSERT_TRUE(callback_.WaitFor("start " + file.md5 + " 0", std::chrono::minutes(5)));
  }

  // The task's figures, read on the engine's thread.
  void ReadTask(TaskFigures* out) {
    const int marker = ++marker_;
    // The hook's own, should the engine answer only after the wait below
    // gave up (the test then ends).
    const auto figures = std::make_shared<TaskFigures>();
    callback_.set_user_action_hook(
        [this, marker, figures](IP2SPEngine* engine, int, int a, int) {
          if (a != marker)
            return;
          if (IP2SPTask* task = engine->GetTask(file_.md5.c_str())) {
            figures->state = task->GetState();
            figures->verified = task->GetVerifiedSize();
            std::vector<char> states(static_cast<size_t>(task->GetBlockCount()));
            const int count =
                task->GetBlockStates(states.data(), static_cast<unsigned>(states.size()));
            const int per_piece = static_cast<int>(kPiece / kBlockSize);
            figures->pieces_under_check = 0;
            for (int first = 0; first < count; first += per_piece) {
              const auto begin = states.begin() + first;
              const auto end = states.begin() + std::min(first + per_piece, count);
              figures->pieces_under_check +=
                  std::all_of(begin, end, [](char state) { return state >= 4; }) &&
                  std::any_of(begin, end, [](char state) { return state < 8; });
            }
          }
          figures->http_received = engine->GetHttpReceivedSize(file_.md5.c_str());
        });
    ASSERT_TRUE(library_.UserAction(1, marker, 0));
    // The engine's thread answers in turn, however late a busy machine lets it.
    ASSERT_TRUE(callback_.WaitFor("user 1 " + std::to_string(marker) + " 0",
                                  std::chrono::minutes(5)));
    callback_.set_user_action_hook(nullptr);
    *out = *figures;
  }

  // Waits until |done| holds, or |line| is recorded when |done| is null,
  // for as long as the task's download goes on: it fails only once the task
  // has neither received nor verified a byte, nor changed its state, for
  // kStall, so a busy machine may take as long as it needs while a download
  // that stopped is still told.
  testing::AssertionResult WaitWhileDownloading(
      const std::string& line,
      const std::function<bool(const TaskFigures&)>& done = nullptr) {
    const std::chrono::seconds kStall(60);
    TaskFigures last;
    ReadTask(&last);
    auto moved = std::chrono::steady_clock::now();
    for (;;) {
      if (done ? done(last) : callback_.WaitFor(line, std::chrono::milliseconds(100)))
        return testing::AssertionSuccess();
      if (done)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      TaskFigures now;
      ReadTask(&now);
      if (now.http_received != last.http_received || now.verified != last.verified ||
          now.state != last.state || now.pieces_under_check != last.pieces_under_check) {
        moved = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - moved > kStall) {
        return testing::AssertionFailure()
               << "the download stood still at " << now.verified << " bytes verified, "
               << now.http_received << " received, state " << now.state << " for "
               << kStall.count() << " s; " << testing::PrintToString(callback_.Lines());
      }
      last = now;
    }
  }

  std::vector<std::string> HttpErrors() {
    std::vector<std::string> errors;
    for (const std::string& line : callback_.Lines()) {
      if (line.rfind("http error ", 0) == 0)
        errors.push_back(line);
    }
    return errors;
  }

  test::ScopedTempFolder folder_;
  const std::string served_;
  const std::string default_save_;
  // The save folder of the download.
  std::string save_path_;
  test::SeedFileInfo file_;
  std::string sample_;
  test::HttpTestServer server_;
  test::Zarnith3Library library_;
  EngineParams params_ = {};
  Callback callback_;
  int marker_ = 0;
};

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

// The blocks of |bbm| (one state byte per block) saved or verified (6 to 8)
// whose bytes |file| does not hold as |sample| does.
int BlocksClaimedButNotOnTheFile(const std::string& bbm,
                                 const std::string& file,
                                 const std::string& sample) {
  int claimed_missing = 0;
  for (size_t block = 0; block < bbm.size(); ++block) {
    if (bbm[block] < 6)
      continue;
    const size_t at = block * kBlockSize;
    const size_t size = std::min<size_t>(kBlockSize, sample.size() - at);
    if (file.size() < at + size || file.compare(at, size, sample, at, size) != 0)
      ++claimed_missing;
  }
  return claimed_missing;
}

// The bytes of the blocks of |bbm| saved or verified.
int64 ClaimedBytes(const std::string& bbm, int64 file_size) {
  int64 bytes = 0;
  for (size_t block = 0; block < bbm.size(); ++block) {
    if (bbm[block] >= 6)
      bytes +=
          std::min<int64>(kBlockSize, file_size - static_cast<int64>(block) * kBlockSize);
  }
  return bytes;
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

// One download's save folder is on a share whose server stops answering
// while the download runs; another download's folder is a healthy one.
// The engine's own thread never waits in the share: the bitmap of the
// download there is saved (its folder looked at, its copy written) on the
// writer's thread, after the file's writes. So the engine goes on receiving
// that download, answers its host and stops the other download while the
// share hangs; once the share answers again, both complete with the right
// bytes.
TEST_F(DiskTest, TheEnginesThreadNeverWaitsInASaveFolderThatDoesNotAnswer) {
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  save_path_ = share.mount_point() + "/games/";
  ASSERT_EQ(0, mkdir(save_path_.c_str(), 0700));
  const std::string healthy_path = folder_.Child("healthy") + "/";
  ASSERT_EQ(0, mkdir(healthy_path.c_str(), 0700));
  // One connection, in order: each piece is checked from the memory it
  // arrived in, not read back from the file.
  params_.task_http_connections = 1;

  // The share's download is served in three parts, each once the test lets
  // it go: the first two pieces, then all but the last, then the last. They
  // come at a slow server's pace: the connection asks for what it reads in
  // a few seconds at its speed, each request a part of the rest.
  const int64 first_part = 2 * kPiece;
  const int64 tail = kSampleSize - kPiece;
  // What the server's handlers wait on, theirs as much as the test's: a
  // handler still answering once the test ended (after a failed assertion)
  // touches nothing of the test's own.
  struct Parts {
    std::mutex mutex;
    std::condition_variable changed;
    bool second_free = false;
    bool tail_free = false;
    bool other_free = false;
    std::string sample;
    std::string other;
  };
  const auto parts = std::make_shared<Parts>();
  parts->sample = sample_;
  server_.SetHandler(
      "/sample.bin", [parts, first_part, tail](const test::HttpRequest& request) {
        int64 first = 0;
        const std::string range = request.Header("Range");
        if (range.rfind("bytes=", 0) == 0)
          first = std::stoll(range.substr(6));
        test::HttpResponse response = test::HttpResponse::PartOf(parts->sample, request);
        response.chunk_size = 16 * 1024;
        response.delay_between_chunks = std::chrono::milliseconds(25);
        std::unique_lock<std::mutex> lock(parts->mutex);
        if (first < first_part) {
          if (!parts->second_free)
            response.drop_after_body_bytes = first_part - first;
        } else if (first < tail) {
          parts->changed.wait(lock, [&] { return parts->second_free; });
          if (!parts->tail_free)
            response.drop_after_body_bytes = tail - first;
        } else {
          parts->changed.wait(lock, [&] { return parts->tail_free; });
        }
        return response;
      });
  // The healthy folder's download is served once the test lets it go.
  test::SeedFileInfo other;
  ASSERT_TRUE(test::WriteSampleFile(served_ + "/other.bin", kSampleSize, 23, &other));
  parts->other = test::ReadFile(served_ + "/other.bin");
  server_.SetHandler("/other.bin", [parts](const test::HttpRequest& request) {
    std::unique_lock<std::mutex> lock(parts->mutex);
    parts->changed.wait(lock, [&] { return parts->other_free; });
    return test::HttpResponse::PartOf(parts->other, request);
  });
  auto free_all = [parts] {
    {
      std::lock_guard<std::mutex> lock(parts->mutex);
      parts->second_free = parts->tail_free = parts->other_free = true;
    }
    parts->changed.notify_all();
  };
  // Whatever ends the test, no handler waits on: the engine's requests are
  // all answered, before the engine stops.
  struct Guard {
    std::function<void()> end;
    ~Guard() { end(); }
  } server_guard{free_all};

  const auto began = std::chrono::steady_clock::now();
  StartDownload();
  ASSERT_NO_FATAL_FAILURE(AddAndStart(other, 9012, "/other.bin", healthy_path));
  // The first part checked and on the file: the disk wrote at its pace
  // before it hung (the engine reads a few seconds of that pace ahead of
  // it, and only a little before it wrote anything).
  const std::string backing_file = share.backing() + "/games/sample.bin.ql";
  ASSERT_TRUE(WaitWhileDownloading("", [&](const TaskFigures& now) {
    const std::string on_file = test::ReadFile(backing_file);
    return now.verified >= static_cast<uint64_t>(first_part) &&
           on_file.size() >= static_cast<size_t>(first_part) &&
           on_file.compare(0, static_cast<size_t>(first_part), sample_, 0,
                           static_cast<size_t>(first_part)) == 0;
  }));
  // What the first part took here: the rest is a few times as much.
  const auto first_took = std::chrono::steady_clock::now() - began;

  // The share stops answering; the rest but the last piece is sent. The
  // writer rightly waits in the share all along. The share is let go (and
  // the test fails) as soon as the engine's thread waits there, or once
  // nothing the test looks at moved for the test's usual spell of a
  // download that stands still, or twenty times what the first part took
  // on a busy machine.
  ASSERT_TRUE(share.Block());
  {
    test::ShareWatchdog watchdog(
        &share,
        std::max<std::chrono::milliseconds>(
            std::chrono::seconds(60),
            20 * std::chrono::duration_cast<std::chrono::milliseconds>(first_took)),
        "zarnith3 io");
    TaskFigures seen;
    auto moved = [&](const TaskFigures& now) {
      if (now.http_received != seen.http_received || now.verified != seen.verified ||
          now.state != seen.state || now.pieces_under_check != seen.pieces_under_check)
        watchdog.Moved();
      seen = now;
    };
    {
      std::lock_guard<std::mutex> lock(parts->mutex);
      parts->second_free = true;
    }
    parts->changed.notify_all();
    // The engine receives and checks it all, its bitmap saved every few
    // blocks, and answers each look at its task meanwhile.
    ASSERT_TRUE(WaitWhileDownloading("", [&](const TaskFigures& now) {
      moved(now);
      return now.http_received >= static_cast<uint64_t>(tail) &&
             now.verified >= static_cast<uint64_t>(tail);
    }));
    // The other download's stop is answered.
    ASSERT_TRUE(library_.StopTask(other.md5.c_str()));
    ASSERT_TRUE(callback_.WaitFor("stop " + other.md5 + " 0", std::chrono::minutes(5)));
    watchdog.Moved();
    // What waits in the share is the writer, never the engine's thread.
    ASSERT_TRUE(share.WaitForHeld(1));
    for (pid_t caller : share.held_callers())
      EXPECT_NE("zarnith3 io", ThreadName(caller)) << caller;
    EXPECT_FALSE(watchdog.fired()) << watchdog.why();
  }

  // The share answers again: both downloads complete with the right bytes.
  ASSERT_TRUE(share.Release());
  free_all();
  ASSERT_TRUE(library_.StartTask(other.md5.c_str()));
  ASSERT_TRUE(WaitWhileDownloading("complete " + file_.md5))
      << testing::PrintToString(callback_.Lines());
  ASSERT_TRUE(callback_.WaitFor("complete " + other.md5, std::chrono::minutes(5)))
      << testing::PrintToString(callback_.Lines());
  EXPECT_EQ(file_.md5, base::MD5HexDigest(test::ReadFile(save_path_ + "sample.bin")));
  EXPECT_EQ(other.md5, base::MD5HexDigest(test::ReadFile(healthy_path + "other.bin")));
  library_.StopEngine();
  share.End();
}

// The sample's download in two parts: the first |first_part| bytes at once,
// the rest once Free() lets it go.
class GatedSample {
 public:
  GatedSample(test::HttpTestServer* server, const std::string& bytes, int64 first_part)
      : bytes_(bytes), first_part_(first_part) {
    server->SetHandler("/sample.bin", [this](const test::HttpRequest& request) {
      int64 first = 0;
      const std::string range = request.Header("Range");
      if (range.rfind("bytes=", 0) == 0)
        first = std::stoll(range.substr(6));
      test::HttpResponse response = test::HttpResponse::PartOf(bytes_, request);
      std::unique_lock<std::mutex> lock(mutex_);
      if (first < first_part_) {
        if (!free_)
          response.drop_after_body_bytes = first_part_ - first;
      } else {
        freed_.wait(lock, [this] { return free_; });
      }
      return response;
    });
  }
  ~GatedSample() { Free(); }

  void Free() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      free_ = true;
    }
    freed_.notify_all();
  }

 private:
  const std::string& bytes_;
  const int64 first_part_;
  std::mutex mutex_;
  std::condition_variable freed_;
  bool free_ = false;
};

// Two downloads, one into a share whose server stops answering: each
// download's writes have a queue and a thread of their own, so the other
// one completes with the right bytes while the share hangs, and the engine
// answers about both. The hung one, its writes waiting, stops reading
// (it has not received its file) instead of holding up the engine's
// thread; once the share answers it completes too. Under a download limit
// the hung one's connections, which stop reading, end their requests too:
// a request left unread would keep the room for requests under the limit,
// and the other download would receive nothing from then on.
TEST_F(DiskTest, ADownloadIntoAShareThatHangsHoldsUpNoOtherDownload) {
  const struct Case {
    const char* name;
    uint32_t limit;  // bytes a second, 0: none
  } cases[] = {{"no limit", 0}, {"a limit", 2000000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = folder_.Child(std::string("case ") + c.name);
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    test::HungShare share(folder + "/backing", folder + "/share");
    if (!share.Mount())
      GTEST_SKIP() << share.why();
    save_path_ = share.mount_point() + "/games/";
    ASSERT_EQ(0, mkdir(save_path_.c_str(), 0700));
    const std::string healthy_path = folder + "/healthy/";
    ASSERT_EQ(0, mkdir(healthy_path.c_str(), 0700));
    // One connection, in order: each piece is checked from the memory it
    // arrived in, not read back from the file.
    params_.task_http_connections = 1;
    params_.max_download_speed = c.limit;
    // More than twice what a download's writes may hold queued.
    const int64 kLarge = 160 * kPiece;
    ASSERT_TRUE(test::WriteSampleFile(served_ + "/sample.bin", kLarge, 29, &file_));
    sample_ = test::ReadFile(served_ + "/sample.bin");
    GatedSample gate(&server_, sample_, 2 * kPiece);
    test::SeedFileInfo other;
    ASSERT_TRUE(test::WriteSampleFile(served_ + "/other.bin", kSampleSize, 23, &other));
    server_.SetRoute("/other.bin",
                     test::HttpResponse::Ok(test::ReadFile(served_ + "/other.bin")));

    const auto began = std::chrono::steady_clock::now();
    StartDownload();
    ASSERT_TRUE(WaitWhileDownloading("", [&](const TaskFigures& now) {
      return now.verified >= static_cast<uint64_t>(2 * kPiece);
    }));
    const auto first_took = std::chrono::steady_clock::now() - began;

    ASSERT_TRUE(share.Block());
    {
      // A test that waits for the share fails instead of hanging.
      test::ShareWatchdog watchdog(
          &share,
          std::max<std::chrono::milliseconds>(
              std::chrono::seconds(60),
              20 * std::chrono::duration_cast<std::chrono::milliseconds>(first_took)));
      gate.Free();
      ASSERT_TRUE(share.WaitForHeld(1));
      // The other download, into a healthy folder, completes meanwhile.
      ASSERT_NO_FATAL_FAILURE(AddAndStart(other, 9012, "/other.bin", healthy_path));
      ASSERT_TRUE(callback_.WaitFor("complete " + other.md5, std::chrono::minutes(5)))
          << testing::PrintToString(callback_.Lines());
      EXPECT_EQ(other.md5,
                base::MD5HexDigest(test::ReadFile(healthy_path + "other.bin")));
      // The engine answers about the hung download: it goes on, its reading
      // held while its writes wait.
      TaskFigures hung;
      ReadTask(&hung);
      EXPECT_EQ(2, hung.state);  // downloading
      EXPECT_LT(hung.http_received, static_cast<uint64_t>(kLarge));
      // What waits in the share is the writer, never the engine's thread.
      for (pid_t caller : share.held_callers())
        EXPECT_EQ("zarnith3 write", ThreadName(caller)) << caller;
      EXPECT_FALSE(watchdog.fired()) << "a download waited for the share";
    }

    // The share answers: the hung download completes with the right bytes.
    ASSERT_TRUE(share.Release());
    ASSERT_TRUE(WaitWhileDownloading("complete " + file_.md5))
        << testing::PrintToString(callback_.Lines());
    EXPECT_EQ(file_.md5, base::MD5HexDigest(test::ReadFile(save_path_ + "sample.bin")));
    library_.StopEngine();
    share.End();
    callback_.Take();
  }
}

// A share that fails the finished file's rename with ENOENT, though the
// save folder and the partial file are both there: the download stops with
// the share's failure (20), not as a folder that went away (18), its file
// kept under its partial name; the next start completes it.
TEST_F(DiskTest, AFinalRenameTheShareFailsWithNoSuchFileNamesTheShare) {
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  save_path_ = share.mount_point() + "/games/";
  ASSERT_EQ(0, mkdir(save_path_.c_str(), 0700));
  ASSERT_TRUE(share.RefuseRename("/sample.bin.ql"));
  StartDownload();
  const std::string answer =
      "start " + file_.md5 + " " + std::to_string(P2SPE_SAVE_FOLDER_IO_ERROR);
  ASSERT_TRUE(WaitWhileDownloading(answer)) << testing::PrintToString(callback_.Lines());
  EXPECT_EQ(0u, callback_.Count("start " + file_.md5 + " " +
                                std::to_string(P2SPE_SAVE_FOLDER_MISSING)));
  EXPECT_EQ(0u, callback_.Count("complete " + file_.md5));
  TaskFigures figures;
  ReadTask(&figures);
  EXPECT_EQ(4, figures.state);
  EXPECT_EQ(sample_, test::ReadFile(save_path_ + "sample.bin.ql"));

  ASSERT_TRUE(library_.StartTask(file_.md5.c_str()));
  ASSERT_TRUE(WaitWhileDownloading("complete " + file_.md5))
      << testing::PrintToString(callback_.Lines());
  EXPECT_EQ(file_.md5, base::MD5HexDigest(test::ReadFile(save_path_ + "sample.bin")));
  library_.StopEngine();
  share.End();
}

// The steps of a download that look into its save folder besides the
// writes, each reached while the folder's share hangs: they are made on the
// download's own write thread, after the writes they depend on, and their
// answers come back to the engine's thread. So another download completes
// with the right bytes and the engine answers about the hung one while a
// step waits in the share; once the share answers, the hung download
// completes (or its files go, for a delete). The add and the start of a
// download whose share hangs first wait there too; the engine's stop
// returns meanwhile, and the next start completes the download.
struct HungStep {
  const char* step;
  // Where the first part of the download's data ends: what the engine holds
  // before the share hangs.
  int64 first_part;
  enum class Then {
    kComplete,    // the rest is received, the download then completes
    kDelete,      // the download is deleted while the share hangs
    kStopEngine,  // the engine stops while the share hangs; once it
                  // answers, the next start completes the download
  } then;
  // What shows that the step was reached and waits in the share.
  std::function<bool(const TaskFigures&)> reached;
  enum class Hangs {
    kWhileDownloading,  // the download runs when the share hangs
    kBeforeTheAdd,      // the share hangs, then the download is added
    kBeforeTheStart,    // the download is added, the share hangs, then it
                        // is started
    kBeforeTheRestore,  // the download's first part was made by an engine
                        // that stopped; the share hangs, then the next
                        // engine adds it with its saved bitmap and starts it
    kAtTheFinalName,    // the share loses the finished file once it took its
                        // final name (it cannot be reopened, nor renamed
                        // back), then stops answering for that name
  } hangs = Hangs::kWhileDownloading;
};

TEST_F(DiskTest, AStepThatWaitsInAShareThatHangsHoldsUpNoOtherDownload) {
  const HungStep steps[] = {
      // A piece's first half before the share hangs, its second one from
      // another request: it is read back from the file for its check, once
      // its writes were made.
      {"a piece read back for its check", 2 * kPiece + kPiece / 2,
       HungStep::Then::kComplete,
       [](const TaskFigures& now) { return now.pieces_under_check >= 1; }},
      // Every piece checked from memory: the file takes its final name once
      // its writes were made.
      {"the move of the finished file to its final name", kSampleSize - kPiece,
       HungStep::Then::kComplete,
       [](const TaskFigures& now) {
         return now.state == 2 && now.verified == static_cast<uint64_t>(kSampleSize);
       }},
      // The file's descriptors are closed and its files removed after its
      // writes.
      {"a delete of the download", 2 * kPiece, HungStep::Then::kDelete,
       [](const TaskFigures&) { return true; }},
      // The add looks up the partial file.
      {"an add whose partial file's open waits", 0, HungStep::Then::kStopEngine,
       [](const TaskFigures&) { return true; }, HungStep::Hangs::kBeforeTheAdd},
      // The start creates the partial file.
      {"a start whose partial file's creation waits", 0, HungStep::Then::kStopEngine,
       [](const TaskFigures&) { return true; }, HungStep::Hangs::kBeforeTheStart},
      // The add of the stopped download opens its partial file, the start
      // goes on from it.
      {"a restore whose partial file's open waits", 2 * kPiece,
       HungStep::Then::kStopEngine, [](const TaskFigures&) { return true; },
       HungStep::Hangs::kBeforeTheRestore},
      // The finished file took its final name but cannot be reopened, and its
      // rename back failed: the download stops with the share's error, its
      // file going back to the partial name where the next start finds it.
      {"a finished file's rename back to its partial name", kSampleSize - kPiece,
       HungStep::Then::kStopEngine, [](const TaskFigures&) { return true; },
       HungStep::Hangs::kAtTheFinalName},
      // Deleted meanwhile: the file goes from where the rename left it.
      {"a delete while a finished file's rename back waits", kSampleSize - kPiece,
       HungStep::Then::kDelete, [](const TaskFigures&) { return true; },
       HungStep::Hangs::kAtTheFinalName},
  };
  for (const HungStep& step : steps) {
    SCOPED_TRACE(step.step);
    test::ScopedTempFolder folder;
    test::HungShare share(folder.Child("backing"), folder.Child("share"));
    if (!share.Mount())
      GTEST_SKIP() << share.why();
    save_path_ = share.mount_point() + "/games/";
    ASSERT_EQ(0, mkdir(save_path_.c_str(), 0700));
    const std::string healthy_path = folder.Child("healthy") + "/";
    ASSERT_EQ(0, mkdir(healthy_path.c_str(), 0700));
    // One connection, in order: a piece is read back only when its data
    // came in two requests.
    params_.task_http_connections = 1;
    GatedSample gate(&server_, sample_, step.first_part);
    test::SeedFileInfo other;
    ASSERT_TRUE(test::WriteSampleFile(served_ + "/other.bin", kSampleSize, 23, &other));
    server_.SetRoute("/other.bin",
                     test::HttpResponse::Ok(test::ReadFile(served_ + "/other.bin")));

    callback_.Take();
    const auto began = std::chrono::steady_clock::now();
    std::string bbm;
    test::SeedOptions options;
    options.task_id = 9011;
    options.urls = {server_.Url("/sample.bin")};
    const std::string seed = test::SeedDocument(file_, options);
    auto add = [&] {
      return library_.AddTaskEx(file_.md5.c_str(), save_path_.c_str(), bbm.data(),
                                static_cast<int>(bbm.size()), seed.data(),
                                static_cast<int>(seed.size()));
    };
    if (step.hangs == HungStep::Hangs::kBeforeTheAdd ||
        step.hangs == HungStep::Hangs::kBeforeTheStart) {
      ASSERT_TRUE(library_.StartEngine(&params_, &callback_));
      if (step.hangs == HungStep::Hangs::kBeforeTheStart) {
        ASSERT_TRUE(add());
        ASSERT_TRUE(
            callback_.WaitFor("add " + file_.md5 + " 0", std::chrono::minutes(5)));
      }
    } else {
      StartDownload();
      ASSERT_TRUE(WaitWhileDownloading("", [&](const TaskFigures& now) {
        return now.verified >= static_cast<uint64_t>(step.first_part / kPiece * kPiece);
      }));
    }
    if (step.hangs == HungStep::Hangs::kBeforeTheRestore) {
      // The engine stops; the next one has the bitmap it saved beside the
      // file.
      library_.StopEngine();
      bbm = test::ReadFile(share.backing() + "/games/" + file_.md5 + ".bbm");
      ASSERT_FALSE(bbm.empty());
      callback_.Take();
      ASSERT_TRUE(library_.StartEngine(&params_, &callback_));
    }
    const auto first_took = std::chrono::steady_clock::now() - began;

    if (step.hangs == HungStep::Hangs::kAtTheFinalName) {
      ASSERT_TRUE(share.FailName("/sample.bin"));
    } else {
      ASSERT_TRUE(share.Block());
    }
    {
      // A test that waits for the share fails instead of hanging.
      test::ShareWatchdog watchdog(
          &share,
          std::max<std::chrono::milliseconds>(
              std::chrono::seconds(60),
              20 * std::chrono::duration_cast<std::chrono::milliseconds>(first_took)));
      gate.Free();
      if (step.hangs == HungStep::Hangs::kBeforeTheStart) {
        ASSERT_TRUE(library_.StartTask(file_.md5.c_str()));
      } else if (step.hangs == HungStep::Hangs::kBeforeTheAdd ||
                 step.hangs == HungStep::Hangs::kBeforeTheRestore) {
        ASSERT_TRUE(add());
      }
      ASSERT_TRUE(share.WaitForHeld(1));
      if (step.hangs == HungStep::Hangs::kWhileDownloading) {
        ASSERT_TRUE(WaitWhileDownloading("", step.reached));
      }
      if (step.then == HungStep::Then::kDelete) {
        ASSERT_TRUE(library_.DeleteTask(file_.md5.c_str()));
        ASSERT_TRUE(
            callback_.WaitFor("delete " + file_.md5 + " 0", std::chrono::minutes(5)))
            << testing::PrintToString(callback_.Lines());
      }
      // The other download, into a healthy folder, completes meanwhile.
      ASSERT_NO_FATAL_FAILURE(AddAndStart(other, 9012, "/other.bin", healthy_path));
      ASSERT_TRUE(callback_.WaitFor("complete " + other.md5, std::chrono::minutes(5)))
          << testing::PrintToString(callback_.Lines());
      EXPECT_EQ(other.md5,
                base::MD5HexDigest(test::ReadFile(healthy_path + "other.bin")));
      // The engine answers about the hung download: not completed yet (not
      // added yet while its add waits, created while its start waits,
      // stopped for the share's error once its file was lost).
      TaskFigures hung;
      ReadTask(&hung);
      EXPECT_EQ(step.then == HungStep::Then::kComplete           ? 2
                : step.then == HungStep::Then::kDelete           ? -1
                : step.hangs == HungStep::Hangs::kBeforeTheStart ? 1
                : step.hangs == HungStep::Hangs::kAtTheFinalName ? 4
                                                                 : -1,
                hung.state);
      EXPECT_EQ(0u, callback_.Count("complete " + file_.md5));
      // What waits in the share is the download's write thread, never the
      // engine's.
      for (pid_t caller : share.held_callers_in(getpid()))
        EXPECT_EQ("zarnith3 write", ThreadName(caller)) << caller;
      if (step.then == HungStep::Then::kStopEngine) {
        // The engine's stop returns while the share hangs, its writer let go.
        library_.StopEngine();
        for (pid_t caller : share.held_callers_in(getpid()))
          EXPECT_EQ("zarnith3 write", ThreadName(caller)) << caller;
      }
      EXPECT_FALSE(watchdog.fired()) << "the engine waited for the share";
    }

    // The share answers.
    ASSERT_TRUE(share.Release());
    if (step.then == HungStep::Then::kStopEngine) {
      // The writer let go ends on its own; the next start completes the
      // download from what its file holds.
      ASSERT_TRUE(EngineThreadsEnd(std::chrono::seconds(60)))
          << testing::PrintToString(EngineThreads());
      callback_.Take();
      ASSERT_TRUE(library_.StartEngine(&params_, &callback_));
      ASSERT_TRUE(add());
      ASSERT_TRUE(callback_.WaitFor("add " + file_.md5 + " 0", std::chrono::minutes(5)));
      ASSERT_TRUE(library_.StartTask(file_.md5.c_str()));
    }
    const std::string backing = share.backing() + "/games/";
    auto there = [](const std::string& path) { return access(path.c_str(), F_OK) == 0; };
    if (step.then != HungStep::Then::kDelete) {
      ASSERT_TRUE(WaitWhileDownloading("complete " + file_.md5))
          << testing::PrintToString(callback_.Lines());
      EXPECT_EQ(file_.md5, base::MD5HexDigest(test::ReadFile(save_path_ + "sample.bin")));
      EXPECT_FALSE(there(backing + "sample.bin.ql"));
    } else {
      // The download's files go once the share answers.
      const auto released = std::chrono::steady_clock::now();
      while (there(backing + "sample.bin.ql") || there(backing + "sample.bin")) {
        ASSERT_LT(std::chrono::steady_clock::now() - released, std::chrono::seconds(60));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    library_.StopEngine();
    share.End();
  }
}

// The engine's stop with a download into a share that stops answering: it
// waits for that download's writes only while they progress, then lets the
// writer's thread go and returns while the share still hangs. That thread
// is the only one of the engine left, and the only one in the share; once
// the share answers it makes its writes and ends on its own, and the next
// start completes the download with the right bytes.
TEST_F(DiskTest, TheStopLetsAWriterThatWaitsInAShareThatHangsGo) {
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  save_path_ = share.mount_point() + "/games/";
  ASSERT_EQ(0, mkdir(save_path_.c_str(), 0700));
  params_.task_http_connections = 1;
  ASSERT_EQ(std::vector<std::string>(), EngineThreads());
  GatedSample gate(&server_, sample_, 2 * kPiece);

  const auto began = std::chrono::steady_clock::now();
  StartDownload();
  ASSERT_TRUE(WaitWhileDownloading("", [&](const TaskFigures& now) {
    return now.verified >= static_cast<uint64_t>(2 * kPiece);
  }));
  const auto first_took = std::chrono::steady_clock::now() - began;

  ASSERT_TRUE(share.Block());
  std::chrono::steady_clock::duration stop_took{};
  {
    test::ShareWatchdog watchdog(
        &share,
        std::max<std::chrono::milliseconds>(
            std::chrono::seconds(60),
            20 * std::chrono::duration_cast<std::chrono::milliseconds>(first_took)));
    gate.Free();
    // A write waits in the share.
    ASSERT_TRUE(share.WaitForHeld(1));
    const auto stop_began = std::chrono::steady_clock::now();
    library_.StopEngine();
    stop_took = std::chrono::steady_clock::now() - stop_began;
    EXPECT_FALSE(watchdog.fired()) << "the stop waited for the share";
    // Only the writer is left, and only it waits in the share.
    EXPECT_EQ(std::vector<std::string>{"zarnith3 write"}, EngineThreads());
    const std::vector<pid_t> held = share.held_callers_in(getpid());
    EXPECT_FALSE(held.empty());
    for (pid_t caller : held)
      EXPECT_EQ("zarnith3 write", ThreadName(caller)) << caller;
  }
  std::cout << "The stop took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(stop_took).count()
            << " ms while the share hung\n";

  // The share answers: the writer makes its writes and ends on its own.
  ASSERT_TRUE(share.Release());
  ASSERT_TRUE(EngineThreadsEnd(std::chrono::seconds(60)))
      << testing::PrintToString(EngineThreads());
  // The next start completes the download from what the file holds.
  callback_.Take();
  StartDownload();
  ASSERT_TRUE(WaitWhileDownloading("complete " + file_.md5))
      << testing::PrintToString(callback_.Lines());
  EXPECT_EQ(file_.md5, base::MD5HexDigest(test::ReadFile(save_path_ + "sample.bin")));
  library_.StopEngine();
  share.End();
}

// The names in |folder| that begin with |prefix| and end with ".tmp".
std::vector<std::string> TemporariesIn(const std::string& folder,
                                       const std::string& prefix) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (!dir)
    return names;
  while (struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind(prefix, 0) == 0 && name.size() >= prefix.size() + 4 &&
        name.compare(name.size() - 4, 4, ".tmp") == 0) {
      names.push_back(name);
    }
  }
  closedir(dir);
  return names;
}

// A download stopped while a save of its bitmap waits in a share that does
// not answer for the bitmap's file (the engine's stop lets the writer go
// with the save under way), then started again by a new engine: the partial
// file was removed meanwhile, so the new start makes it anew and fetches its
// first piece, which is written; that engine stops too, so that its bitmap
// stands still. Once the share answers, the let-go save writes nothing: the
// bitmap beside the file is the new start's (claiming its first piece) and
// claims only blocks the file holds, no temporary file of a save is left,
// and the next start completes the download with the right bytes.
TEST_F(DiskTest, ABitmapSaveLetGoAtTheStopLeavesTheNextStartsBitmap) {
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  save_path_ = share.mount_point() + "/games/";
  ASSERT_EQ(0, mkdir(save_path_.c_str(), 0700));
  const std::string backing = share.backing() + "/games/";
  const std::string bbm = backing + file_.md5 + ".bbm";
  const std::string partial = backing + "sample.bin.ql";
  params_.task_http_connections = 1;
  GatedSample first_run(&server_, sample_, 2 * kPiece);

  const auto began = std::chrono::steady_clock::now();
  StartDownload();
  // Two pieces verified and saved: from now on a save writes the bitmap in
  // place, opening it.
  ASSERT_TRUE(WaitWhileDownloading("", [&](const TaskFigures& now) {
    return now.verified >= static_cast<uint64_t>(2 * kPiece) &&
           ClaimedBytes(test::ReadFile(bbm), kSampleSize) >= 2 * kPiece;
  }));
  const auto first_took = std::chrono::steady_clock::now() - began;

  // The next start's server, from the first start's stop on.
  std::unique_ptr<GatedSample> second_run;
  {
    test::ShareWatchdog watchdog(
        &share,
        std::max<std::chrono::milliseconds>(
            std::chrono::seconds(60),
            20 * std::chrono::duration_cast<std::chrono::milliseconds>(first_took)));
    ASSERT_TRUE(share.BlockName("/" + file_.md5 + ".bbm"));
    first_run.Free();
    // The next save waits in its look at the bitmap; the engine's stop lets
    // its writer go.
    ASSERT_TRUE(share.WaitForHeld(1));
    const std::vector<pid_t> held = share.held_callers_in(getpid());
    ASSERT_EQ(1u, held.size());
    ASSERT_EQ("zarnith3 write", ThreadName(held[0]));
    library_.StopEngine();
    EXPECT_EQ(std::vector<std::string>{"zarnith3 write"}, EngineThreads());

    // The file goes; the next start makes it anew and writes its first
    // piece.
    ASSERT_EQ(0, unlink((save_path_ + "sample.bin.ql").c_str()));
    second_run = std::make_unique<GatedSample>(&server_, sample_, kPiece);
    callback_.Take();
    ASSERT_NO_FATAL_FAILURE(StartDownload());
    ASSERT_TRUE(WaitWhileDownloading("", [&](const TaskFigures& now) {
      const std::string file = test::ReadFile(partial);
      return now.verified >= static_cast<uint64_t>(kPiece) &&
             file.size() >= static_cast<size_t>(kPiece) &&
             file.compare(0, kPiece, sample_, 0, kPiece) == 0;
    }));
    library_.StopEngine();
    EXPECT_FALSE(watchdog.fired()) << "the new start waited for the share";

    // The share answers: the let-go save ends, and so does every writer.
    ASSERT_TRUE(share.Release());
    ASSERT_TRUE(EngineThreadsEnd(std::chrono::seconds(60)))
        << testing::PrintToString(EngineThreads());
  }
  const std::string saved = test::ReadFile(bbm);
  EXPECT_EQ(0, BlocksClaimedButNotOnTheFile(saved, test::ReadFile(partial), sample_));
  EXPECT_EQ(kPiece, ClaimedBytes(saved, kSampleSize));
  EXPECT_EQ(std::vector<std::string>(), TemporariesIn(backing, file_.md5 + ".bbm"));

  second_run->Free();
  callback_.Take();
  StartDownload();
  ASSERT_TRUE(WaitWhileDownloading("complete " + file_.md5))
      << testing::PrintToString(callback_.Lines());
  EXPECT_EQ(file_.md5, base::MD5HexDigest(test::ReadFile(backing + "sample.bin")));
  library_.StopEngine();
  EXPECT_EQ(std::vector<std::string>(), TemporariesIn(backing, file_.md5 + ".bbm"));
  share.End();
}

// A download into a share that answers slowly is deleted while its steps
// still wait in the share (here a save of its bitmap, held), and the same
// game is at once added and started again: the old task's deletion, queued
// behind those steps, removes only the old task's files. The new task's
// steps come after it, so the new download makes its file anew once the
// share answers and completes, its file kept (a deletion that removed the
// new download's file would stop it with code 21).
TEST_F(DiskTest, ADeleteWhoseStepsWaitInTheShareLeavesTheNextDownloadOfTheGame) {
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  save_path_ = share.mount_point() + "/games/";
  ASSERT_EQ(0, mkdir(save_path_.c_str(), 0700));
  const std::string partial = share.backing() + "/games/sample.bin.ql";
  params_.task_http_connections = 1;
  auto gate = std::make_unique<GatedSample>(&server_, sample_, 2 * kPiece);

  const auto began = std::chrono::steady_clock::now();
  StartDownload();
  ASSERT_TRUE(WaitWhileDownloading("", [&](const TaskFigures& now) {
    return now.verified >= static_cast<uint64_t>(2 * kPiece);
  }));
  const auto first_took = std::chrono::steady_clock::now() - began;
  // Another name keeps the old task's file, so that its number is not
  // given to another file while the test looks.
  const std::string kept = share.backing() + "/games/kept";
  ASSERT_EQ(0, link(partial.c_str(), kept.c_str()));
  struct stat old_file;
  ASSERT_EQ(0, stat(kept.c_str(), &old_file));

  test::ShareWatchdog watchdog(
      &share,
      std::max<std::chrono::milliseconds>(
          std::chrono::seconds(60),
          20 * std::chrono::duration_cast<std::chrono::milliseconds>(first_took)));
  // The next save of the bitmap waits in the share, and the task's steps
  // after it with it.
  ASSERT_TRUE(share.BlockName("/" + file_.md5 + ".bbm"));
  gate->Free();
  ASSERT_TRUE(share.WaitForHeld(1));
  ASSERT_TRUE(library_.DeleteTask(file_.md5.c_str()));
  ASSERT_TRUE(callback_.WaitFor("delete " + file_.md5 + " 0", std::chrono::minutes(5)))
      << testing::PrintToString(callback_.Lines());

  // Added and started again at once; the new download has its first piece
  // only until the old task's file left its name.
  callback_.Take();
  gate = std::make_unique<GatedSample>(&server_, sample_, kPiece);
  test::SeedOptions options;
  options.task_id = 9011;
  options.urls = {server_.Url("/sample.bin")};
  const std::string seed = test::SeedDocument(file_, options);
  ASSERT_TRUE(library_.AddTaskEx(file_.md5.c_str(), save_path_.c_str(), nullptr, 0,
                                 seed.data(), static_cast<int>(seed.size())));
  // The engine's thread took the add and the seed it handed on, then the
  // start (its answers come in turn).
  TaskFigures handled;
  ReadTask(&handled);
  ReadTask(&handled);
  ASSERT_TRUE(library_.StartTask(file_.md5.c_str()));
  ReadTask(&handled);
  ASSERT_TRUE(share.Release());
  const auto released = std::chrono::steady_clock::now();
  struct stat now_file;
  while (stat(partial.c_str(), &now_file) == 0 && now_file.st_ino == old_file.st_ino) {
    ASSERT_LT(std::chrono::steady_clock::now() - released, std::chrono::minutes(5))
        << "the old task's file was never deleted";
    std::this_thread::yield();
  }
  gate->Free();
  ASSERT_TRUE(callback_.WaitFor("add " + file_.md5 + " 0", std::chrono::minutes(5)))
      << testing::PrintToString(callback_.Lines());
  // Until it completes, or a start answer other than 0 (the file lost: 21).
  const std::string stopped = "start " + file_.md5 + " ";
  ASSERT_TRUE(WaitWhileDownloading("", [&](const TaskFigures&) {
    for (const std::string& line : callback_.Lines()) {
      if (line == "complete " + file_.md5 ||
          (line.rfind(stopped, 0) == 0 && line != stopped + "0"))
        return true;
    }
    return false;
  }));
  EXPECT_FALSE(watchdog.fired());
  const std::vector<std::string> lines = callback_.Lines();
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "complete " + file_.md5))
      << testing::PrintToString(lines);
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), stopped + "0"))
      << testing::PrintToString(lines);
  EXPECT_EQ(file_.md5, base::MD5HexDigest(test::ReadFile(save_path_ + "sample.bin")));
  library_.StopEngine();
  share.End();
}

}  // namespace
