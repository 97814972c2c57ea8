// A download through the engine library (libzarnith3.so loaded with dlopen)
// that resumes from a partial file and its saved block bitmap, when the file
// is not what the bitmap says: its disk fails the reads of the pieces
// checked again (test::WriteFaults), or bytes of pieces saved in part were
// changed. The file is at fault, not the server: a disk that fails reads
// stops the task with its I/O error and keeps every saved piece, and changed
// bytes never count as failed tries of the server. The pieces are checked by
// several workers at once, and a stop or a quit ends the checks: only those
// already taken are read (the disk holds reads, test::WriteFaults). A file
// whose every piece is held, in a folder that takes no new name, is not read
// at all: its start answers the folder's error alone.

#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/md5.h"
#include "gtest/gtest.h"
#include "tests/support/engine_folders_environment.h"
#include "tests/support/engine_params.h"
#include "tests/support/http_test_server.h"
#include "tests/support/read_only_path.h"
#include "tests/support/recording_engine_callback.h"
#include "tests/support/seed_writer.h"
#include "tests/support/test_support.h"
#include "tests/support/write_faults.h"
#include "tests/support/zarnith3_library.h"
#include "vudoz2iderovuv/src/engineBlockLayout.h"
#include "vudoz2iderovuv/src/engineInterface.h"

namespace {

const char kLibraryPath[] = ZARNITH3_LIBRARY;
const int64 kPiece = test::kSeedPieceSize;
const int kPieces = 16;
const unsigned kConnections = 2;
const char kVerified = 8;
const char kHttpSaved = 7;
const char kHttpIdle = 1;

testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new test::EngineFoldersEnvironment("4346"));

typedef test::CompletionRecordingCallback Callback;

// The processors this process may run on.
int Processors() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
}

bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// Whether the thread |*tid| (once set) sleeps in a wait for a lock or a
// condition (the futex system call) within |timeout|.
bool WaitUntilInAWait(const std::atomic<long>* tid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (const long id = tid->load()) {
      const std::string call =
          test::ReadFile("/proc/self/task/" + std::to_string(id) + "/syscall");
      if (call.compare(0, 4, std::to_string(SYS_futex) + " ") == 0)
        return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// What the engine holds of its task now.
struct TaskFigures {
  int state = -1;
  uint64_t http_received = 0;
  std::string states;  // one digit per block
};

class RecheckTest : public testing::Test {
 protected:
  RecheckTest()
      : served_(folder_.Child("www")),
        save_path_(folder_.Child("save") + "/"),
        partial_(save_path_ + "sample.bin.ql") {
    params_ = test::EngineParamsFor(save_path_.c_str());
    params_.task_http_connections = kConnections;
  }

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(library_.Load(kLibraryPath, &error)) << error;
    ASSERT_TRUE(test::WriteFaults::Installed())
        << "the test program does not export its read and write functions";
    ASSERT_EQ(0, mkdir(served_.c_str(), 0700));
    ASSERT_EQ(0, mkdir(save_path_.c_str(), 0700));
    ASSERT_TRUE(
        test::WriteSampleFile(served_ + "/sample.bin", pieces_ * kPiece, 29, &file_));
    sample_ = test::ReadFile(served_ + "/sample.bin");
    server_.SetRoute("/sample.bin", test::HttpResponse::Ok(sample_));
  }
  void TearDown() override {
    if (library_.loaded())
      library_.StopEngine();
  }

  // Starts the engine and adds the sample's task with the saved bitmap
  // |bbm| (the partial file is in place).
  void AddResumed(const std::string& bbm) {
    ASSERT_TRUE(library_.StartEngine(&params_, &callback_));
    test::SeedOptions options;
    options.task_id = 9021;
    options.urls = {server_.Url("/sample.bin")};
    const std::string seed = test::SeedDocument(file_, options);
    ASSERT_TRUE(library_.AddTaskEx(file_.md5.c_str(), save_path_.c_str(), bbm.data(),
                                   static_cast<int>(bbm.size()), seed.data(),
                                   static_cast<int>(seed.size())));
    ASSERT_TRUE(callback_.WaitFor("add " + file_.md5 + " 0"));
  }

  // AddResumed, then starts the task.
  void StartResume(const std::string& bbm) {
    ASSERT_NO_FATAL_FAILURE(AddResumed(bbm));
    ASSERT_TRUE(library_.StartTask(file_.md5.c_str()));
    ASSERT_TRUE(callback_.WaitFor("start " + file_.md5 + " 0"));
  }

  // The task's figures, read on the engine's thread.
  void ReadTask(TaskFigures* figures) {
    const int marker = ++marker_;
    callback_.set_user_action_hook([&](IP2SPEngine* engine, int, int a, int) {
      if (a != marker)
        return;
      if (IP2SPTask* task = engine->GetTask(file_.md5.c_str())) {
        figures->state = task->GetState();
        std::string states(static_cast<size_t>(task->GetBlockCount()), '\0');
        task->GetBlockStates(&states[0], static_cast<unsigned>(states.size()));
        for (char& c : states)
          c = static_cast<char>('0' + c);
        figures->states = states;
      }
      figures->http_received = engine->GetHttpReceivedSize(file_.md5.c_str());
    });
    ASSERT_TRUE(library_.UserAction(1, marker, 0));
    ASSERT_TRUE(callback_.WaitFor("user 1 " + std::to_string(marker) + " 0"));
    callback_.set_user_action_hook(nullptr);
  }

  std::vector<std::string> HttpErrors() {
    std::vector<std::string> errors;
    for (const std::string& line : callback_.Lines()) {
      if (line.rfind("http error ", 0) == 0)
        errors.push_back(line);
    }
    return errors;
  }

  // The download completes, and no connection was given up. A connection
  // given up reports its error, and with both given up the download could not
  // complete: either event is waited for, however slowly the machine moves
  // the bytes (the bound only ends a broken run).
  void ExpectCompleteFile() {
    const std::string complete = "complete " + file_.md5;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      for (const std::string& line : callback_.Lines())
        ended = ended || line == complete || line.rfind("http error ", 0) == 0;
      if (!ended)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(std::vector<std::string>(), HttpErrors());
    ASSERT_TRUE(callback_.WaitFor(complete, std::chrono::milliseconds(0)))
        << testing::PrintToString(callback_.Lines());
    EXPECT_EQ(file_.md5, base::MD5HexDigest(test::ReadFile(save_path_ + "sample.bin")));
  }

  // A partial file holding every piece but the last, and a bitmap that holds
  // them as verified.
  void WriteFileHeldButTheLastPiece(std::string* bbm) {
    std::string partial = sample_;
    std::fill(partial.end() - kPiece, partial.end(), '\0');
    ASSERT_TRUE(test::WriteFile(partial_, partial));
    *bbm = std::string(static_cast<size_t>(pieces_ - 1) * 8, kVerified) +
           std::string(8, kHttpIdle);
  }

  // The pieces of the sample.
  int pieces_ = kPieces;
  test::ScopedTempFolder folder_;
  const std::string served_;
  const std::string save_path_;
  const std::string partial_;
  test::SeedFileInfo file_;
  std::string sample_;
  test::HttpTestServer server_;
  test::Zarnith3Library library_;
  EngineParams params_ = {};
  Callback callback_;
  int marker_ = 0;
};

// The disk fails the reads of the pieces the resume checks again: the task
// stops with the disk's I/O error (20), the pieces stay saved and nothing
// of them is fetched again; once the disk reads again, a start checks them
// and fetches only the piece that was never there.
TEST_F(RecheckTest, ADiskThatFailsTheReChecksStopsTheTaskWithItsIoError) {
  std::string partial = sample_;
  std::fill(partial.end() - kPiece, partial.end(), '\0');
  ASSERT_TRUE(test::WriteFile(partial_, partial));
  const std::string bbm =
      std::string((kPieces - 1) * 8, kVerified) + std::string(8, kHttpIdle);
  {
    test::WriteFaults disk(save_path_);
    disk.FailReads(EIO);
    StartResume(bbm);
    ASSERT_TRUE(callback_.WaitFor(
        "start " + file_.md5 + " " + std::to_string(P2SPE_SAVE_FOLDER_IO_ERROR),
        std::chrono::seconds(20)))
        << testing::PrintToString(callback_.Lines());
    EXPECT_GT(disk.failed_reads(), 0u);
  }
  TaskFigures stopped;
  ReadTask(&stopped);
  EXPECT_EQ(4, stopped.state);
  EXPECT_EQ(std::string((kPieces - 1) * 8, '8'),
            stopped.states.substr(0, (kPieces - 1) * 8));
  EXPECT_LE(stopped.http_received, static_cast<uint64_t>(kPiece));
  EXPECT_EQ(std::vector<std::string>(), HttpErrors());

  ASSERT_TRUE(library_.StartTask(file_.md5.c_str()));
  ExpectCompleteFile();
  EXPECT_LE(callback_.http_received(), static_cast<uint64_t>(kConnections * kPiece));
}

// After a restart, the file whose every piece the saved bitmap holds lies
// in a save folder that takes no new name (read-only): its start answers
// once, with the folder's error (19), and nothing of the file is read; the
// file and its bitmap stay. Once the folder takes names again, a start checks
// the file and it takes its final name, nothing fetched. A probe of the
// folder that a program left there when it ended is removed on the way.
TEST_F(RecheckTest, AFinishedFileInAFolderThatTakesNoNewNameAnswersItsStartOnce) {
  const std::string probe = partial_ + ".probe";
  const std::string refused =
      "start " + file_.md5 + " " + std::to_string(P2SPE_SAVE_FOLDER_NOT_WRITABLE);
  const struct Case {
    const char* name;
    bool old_probe;
  } cases[] = {{"a clean folder", false}, {"a probe left by an ended program", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(test::WriteFile(partial_, sample_));
    if (c.old_probe) {
      ASSERT_TRUE(test::WriteFile(probe, ""));
    }
    const std::string bbm(static_cast<size_t>(kPieces) * 8, kVerified);
    test::ReadOnlyPath read_only(save_path_);
    std::string reason;
    if (!read_only.Apply(&reason))
      GTEST_SKIP() << reason;
    test::WriteFaults disk(save_path_);
    disk.HoldReads();
    disk.ReleaseReads();

    ASSERT_NO_FATAL_FAILURE(AddResumed(bbm));
    callback_.Take();
    ASSERT_TRUE(library_.StartTask(file_.md5.c_str()));
    ASSERT_TRUE(callback_.WaitFor(refused, std::chrono::seconds(30)))
        << testing::PrintToString(callback_.Lines());
    // Read on the engine's thread after the answer: nothing else came.
    TaskFigures figures;
    ReadTask(&figures);
    std::vector<std::string> answers;
    for (const std::string& line : callback_.Lines()) {
      if (line.compare(0, 6, "start ") == 0 || line.compare(0, 9, "complete ") == 0)
        answers.push_back(line);
    }
    EXPECT_EQ((std::vector<std::string>{refused}), answers);
    EXPECT_EQ(0u, disk.reads());
    EXPECT_EQ(1, figures.state);
    EXPECT_EQ(std::string(static_cast<size_t>(kPieces) * 8, '8'), figures.states);
    EXPECT_TRUE(sample_ == test::ReadFile(partial_));
    EXPECT_FALSE(Exists(save_path_ + "sample.bin"));

    read_only.Restore();
    callback_.Take();
    ASSERT_TRUE(library_.StartTask(file_.md5.c_str()));
    ASSERT_TRUE(callback_.WaitFor("start " + file_.md5 + " 0"))
        << testing::PrintToString(callback_.Lines());
    ExpectCompleteFile();
    EXPECT_GE(disk.reads(), static_cast<uint64_t>(kPieces));
    EXPECT_EQ(0u, callback_.http_received());
    EXPECT_FALSE(Exists(partial_));
    EXPECT_FALSE(Exists(probe));
    library_.StopEngine();
    callback_.Take();
    ASSERT_EQ(0, unlink((save_path_ + "sample.bin").c_str()));
  }
}

// A folder of someone else's at the name of the folder's probe tells
// nothing of the folder: it is left as it is, and the start of the finished
// file goes on as in any folder that takes new names.
TEST_F(RecheckTest, AStrangersFolderAtTheProbesNameIsLeftAlone) {
  const std::string probe = partial_ + ".probe";
  ASSERT_TRUE(test::WriteFile(partial_, sample_));
  ASSERT_EQ(0, mkdir(probe.c_str(), 0700));
  ASSERT_TRUE(test::WriteFile(probe + "/kept.txt", "kept"));
  StartResume(std::string(static_cast<size_t>(kPieces) * 8, kVerified));
  ExpectCompleteFile();
  EXPECT_EQ(0u, callback_.http_received());
  EXPECT_EQ("kept", test::ReadFile(probe + "/kept.txt"));
}

// Every piece was saved in part before the resume, and the saved bytes of
// most of them were changed in the file since: each such piece fails its
// check once the rest arrives, more often than the server's failed tries are
// allowed (10), yet no connection gives up and the download completes.
TEST_F(RecheckTest, ChangedBytesOfPiecesSavedInPartNeverGiveTheServerUp) {
  std::string partial = sample_;
  std::string bbm;
  for (int piece = 0; piece < kPieces; ++piece) {
    const size_t at = static_cast<size_t>(piece) * kPiece;
    if (piece < 14)
      partial[at + 100] ^= 0x5a;
    std::fill(partial.begin() + at + 4 * kBlockSize, partial.begin() + at + kPiece, '\0');
    bbm += std::string(4, kHttpSaved) + std::string(4, kHttpIdle);
  }
  ASSERT_TRUE(test::WriteFile(partial_, partial));
  StartResume(bbm);
  ExpectCompleteFile();
  // Every piece's missing half, then the changed pieces whole.
  EXPECT_LE(
      callback_.http_received(),
      static_cast<uint64_t>(kPieces * kPiece / 2 + 14 * kPiece + kConnections * kPiece));
}

// The pieces of a resumed file are checked again by several of the engine's
// workers at once (the reads of several pieces wait together on a disk slow
// to answer), and the download completes with the right file, fetching only
// the piece that was never there.
TEST_F(RecheckTest, SeveralPiecesOfAResumedFileAreReadAtOnce) {
  if (Processors() < 3)
    GTEST_SKIP() << "needs 3 processors: the engine checks on one fewer than the process "
                    "may run on, and two are to read at once";
  std::string bbm;
  WriteFileHeldButTheLastPiece(&bbm);
  test::WriteFaults disk(save_path_);
  disk.HoldReads();
  StartResume(bbm);
  EXPECT_TRUE(disk.WaitForHeldReads(2, std::chrono::seconds(30)));
  disk.ReleaseReads();
  ExpectCompleteFile();
  EXPECT_GE(disk.reads(), static_cast<uint64_t>(kPieces - 1));
  EXPECT_LE(callback_.http_received(), static_cast<uint64_t>(kConnections * kPiece));
}

// A resume of a file of many pieces, to be stopped while its pieces are
// checked again: more pieces than the engine's checker ever takes at once.
class RecheckStopTest : public RecheckTest {
 protected:
  // Two passes of 8 lanes for each of at most 8 workers
  // (PieceChecker::checks_at_once), and the fetched piece read back.
  static const uint64_t kMostReadsTaken = 2 * 8 * 8 + 1;

  RecheckStopTest() { pieces_ = 200; }

  // Resumes on a disk that holds every read, and returns once a worker
  // waits on one.
  void ResumeOnAHeldDisk(test::WriteFaults* disk) {
    std::string bbm;
    WriteFileHeldButTheLastPiece(&bbm);
    disk->HoldReads();
    StartResume(bbm);
    ASSERT_TRUE(disk->WaitForHeldReads(1, std::chrono::seconds(30)));
  }
};

const uint64_t RecheckStopTest::kMostReadsTaken;

// The task's stop is answered while the disk still holds the reads of its
// checks; once they go on, only the pieces the workers had taken are read:
// the others wait for the next start.
TEST_F(RecheckStopTest, AStopOfTheTaskEndsItsReChecks) {
  test::WriteFaults disk(save_path_);
  ResumeOnAHeldDisk(&disk);
  ASSERT_TRUE(library_.StopTask(file_.md5.c_str()));
  EXPECT_TRUE(callback_.WaitFor("stop " + file_.md5 + " 0", std::chrono::seconds(30)))
      << testing::PrintToString(callback_.Lines());
  disk.ReleaseReads();
  // The quit waits for the checks taken.
  library_.StopEngine();
  EXPECT_LE(disk.reads(), kMostReadsTaken);
  EXPECT_EQ(0u, callback_.Count("complete " + file_.md5));
}

// The piece the resume fetches is checked, from the bytes that arrived, while
// the disk still holds the reads of the pieces checked again and more of them
// wait their turn: it is verified before any of them, and the file completes
// once the disk reads again.
TEST_F(RecheckStopTest, APieceFetchedDuringTheReChecksIsCheckedWhileTheyWait) {
  // One connection fetches the piece whole, in order.
  params_.task_http_connections = 1;
  test::WriteFaults disk(save_path_);
  ResumeOnAHeldDisk(&disk);
  const std::string verified(static_cast<size_t>(kBlocksPerPiece), '0' + kVerified);
  TaskFigures figures;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    ASSERT_NO_FATAL_FAILURE(ReadTask(&figures));
    if (figures.states.size() >= verified.size() &&
        figures.states.compare(figures.states.size() - verified.size(), verified.size(),
                               verified) == 0) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(static_cast<size_t>(pieces_) * kBlocksPerPiece, figures.states.size());
  EXPECT_EQ(verified, figures.states.substr(figures.states.size() - verified.size()));
  // The pieces checked again still wait for the disk.
  EXPECT_TRUE(disk.WaitForHeldReads(1, std::chrono::milliseconds(1)));
  EXPECT_LE(disk.reads(), kMostReadsTaken);
  EXPECT_EQ(0u, callback_.Count("complete " + file_.md5));
  disk.ReleaseReads();
  ExpectCompleteFile();
  EXPECT_LE(callback_.http_received(), static_cast<uint64_t>(kPiece));
}

// The engine's quit while the pieces are checked again waits only for the
// pieces the workers had taken, not for the rest of the file.
TEST_F(RecheckStopTest, AQuitEndsTheReChecks) {
  test::WriteFaults disk(save_path_);
  ResumeOnAHeldDisk(&disk);
  std::atomic<long> quitting{0};
  std::thread quit([&] {
    quitting = syscall(SYS_gettid);
    library_.StopEngine();
  });
  // The quit is asked for once its thread waits for the engine.
  EXPECT_TRUE(WaitUntilInAWait(&quitting, std::chrono::seconds(30)));
  const auto released = std::chrono::steady_clock::now();
  disk.ReleaseReads();
  quit.join();
  EXPECT_LT(std::chrono::steady_clock::now() - released, std::chrono::seconds(20));
  EXPECT_LE(disk.reads(), kMostReadsTaken);
  EXPECT_EQ(0u, callback_.Count("complete " + file_.md5));
}

}  // namespace
