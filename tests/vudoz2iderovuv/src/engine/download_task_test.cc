// CDownloadTask on its own: set-up from a seed and a saved bitmap, the target
// file, block storage with piece checks, giving up a source, completion and
// the files left behind. The delegate records what the task reports and does
// the completion steps as the engine does.

#include "engine/download_task.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

#include <boost/asio/io_service.hpp>

#include "base/utf_string_conversions.h"
#include "engine/bandwidth_throttle.h"
#include "engine/file_writer.h"
#include "engine/piece_checker.h"
#include "gtest/gtest.h"
#include "platform/error_codes.h"
#include "platform/file_lock.h"
#include "tests/support/debug_checks.h"
#include "tests/support/read_only_path.h"
#include "tests/support/sanitizer.h"
#include "tests/support/scoped_mount.h"
#include "tests/support/test_support.h"
#include "tests/support/write_faults.h"
#include "tests/vudoz2iderovuv/src/engine/task_test_util.h"

namespace {

using task_test::FileExists;
using task_test::kBlock;
using task_test::kPiece;
using task_test::MakeData;
using task_test::SeedInfoFor;
using task_test::States;

// Records what the task reports, and makes its file steps on a FileWriter
// of its own, as the engine does; the test's thread plays the I/O thread and
// runs the answers (Settle).
class RecordingDelegate : public CDownloadTask::Delegate {
 public:
  RecordingDelegate() {
    std::lock_guard<std::mutex> lock(AllMutex());
    All().push_back(this);
  }
  ~RecordingDelegate() override {
    std::lock_guard<std::mutex> lock(AllMutex());
    All().erase(std::find(All().begin(), All().end(), this));
  }

  FileWriter* GetFileWriter() override { return &writer_; }
  // Waits for the work queued in the writer and runs what it sets off on
  // this thread, until nothing more is queued.
  void Settle() {
    for (;;) {
      const uint64 queued = writer_.queued();
      writer_.WaitFor(queued);
      writer_io_.restart();
      if (writer_io_.poll() == 0 && writer_.queued() == queued)
        return;
    }
  }
  // Settle for every delegate of this thread's tasks.
  static void SettleAll() {
    std::vector<RecordingDelegate*> all;
    {
      std::lock_guard<std::mutex> lock(AllMutex());
      all = All();
    }
    for (RecordingDelegate* delegate : all)
      delegate->Settle();
  }
  // Runs what the writer answered so far, waiting for nothing.
  size_t PollWriter() {
    writer_io_.restart();
    return writer_io_.poll();
  }

  void ReportBlockState(CDownloadTask* task, int block, int state) override {
    lines.push_back("block " + std::to_string(block) + " " + std::to_string(state));
  }
  void ReportTaskProgress(CDownloadTask* task) override { lines.push_back("progress"); }
  void AddHttpVerifiedBytes(CDownloadTask* task, unsigned bytes) override {
    http_verified += bytes;
  }
  void AddP2PVerifiedBytes(CDownloadTask* task, unsigned bytes) override {
    p2p_verified += bytes;
  }
  // As the engine's.
  void TaskCompleted(CDownloadTask* task) override {
    task->CloseFile();
    move_error = task->MoveToFinalName();
    if (move_error != 0)
      task->StopForFileFailure(move_error);
    lines.push_back("completed " + std::to_string(task->GetState()));
  }
  void PeerGivenUp(CDownloadTask* task, uint64 peer) override {
    given_up.push_back(peer);
  }
  void BlocksReturned(CDownloadTask* task) override { ++returns; }

  // The lines without block states.
  std::vector<std::string> Events() const {
    std::vector<std::string> result;
    for (const std::string& line : lines) {
      if (line.compare(0, 6, "block ") != 0)
        result.push_back(line);
    }
    return result;
  }

  std::vector<std::string> lines;
  uint64 http_verified = 0;
  uint64 p2p_verified = 0;
  // Peers given up, in order.
  std::vector<uint64> given_up;
  int returns = 0;
  // What the completion's move to the final name answered.
  int move_error = -1;

 private:
  static std::vector<RecordingDelegate*>& All() {
    static std::vector<RecordingDelegate*> all;
    return all;
  }
  static std::mutex& AllMutex() {
    static std::mutex mutex;
    return mutex;
  }

  boost::asio::io_service writer_io_;
  FileWriter writer_{writer_io_};
};

// While it lives, every write of this process at or past |limit| bytes into
// a file fails (EFBIG; the signal that would come with it is ignored).
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t limit) {
    getrlimit(RLIMIT_FSIZE, &saved_limit_);
    saved_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_limit_;
    lowered.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~ScopedFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_limit_);
    signal(SIGXFSZ, saved_handler_);
  }

 private:
  rlimit saved_limit_;
  sighandler_t saved_handler_;
};

class DownloadTaskTest : public testing::Test {
 protected:
  DownloadTaskTest() : save_path_(folder_.path() + "/save/") {
    mkdir(save_path_.c_str(), 0700);
    // Whole files over HTTP unless a test hands blocks in as a peer.
    settings_.bitmap.start_p2p_threshold = 0xffffffffu;
    settings_.bitmap.engine_bitmap_folder =
        base::FilePath(base::UTF8ToWide(BitmapFolder()));
    settings_.max_piece_retrys = 10;
  }

  std::unique_ptr<CDownloadTask> MakeTask(const std::string& data,
                                          const std::string& bbm = std::string(),
                                          const std::string& name = "file.bin") {
    std::unique_ptr<CDownloadTask> task(
        new CDownloadTask(&delegate_, settings_, task_test::KeyOf(data), save_path_,
                          CDownloadTask::STATE_CREATED));
    Init(task.get(), SeedInfoFor(data, 42, name), bbm);
    return task;
  }

  // Sets |task| up as the engine does (BeginInitFromSeed), its folder's
  // looks answered.
  static void Init(CDownloadTask* task,
                   const TaskSeedInfo& seed,
                   const std::string& bbm) {
    bool done = false;
    task->BeginInitFromSeed(seed, bbm, [&done] { done = true; });
    RecordingDelegate::SettleAll();
    EXPECT_TRUE(done);
  }
  // Starts |task| as the engine does (BeginStart), its folder's looks
  // answered: whether it started, and its error when it did not.
  static bool Start(CDownloadTask* task, int* error) {
    bool done = false;
    bool started = false;
    task->BeginStart([&](bool ok, int code) {
      done = true;
      started = ok;
      if (error)
        *error = code;
    });
    RecordingDelegate::SettleAll();
    EXPECT_TRUE(done);
    return started;
  }

  int Http(CDownloadTask* task, const std::string& data, int block) {
    const size_t at = static_cast<size_t>(block) * kBlock;
    const size_t length = std::min<size_t>(kBlock, data.size() - at);
    const int next = task->HttpCompleteBlock(
        block, reinterpret_cast<const unsigned char*>(data.data() + at),
        static_cast<int>(length));
    RecordingDelegate::SettleAll();
    return next;
  }
  // Blocks |first| to the last of a two-piece |data| over HTTP complete
  // |task|, whose file then holds |data| under its final name.
  void ExpectHttpCompletes(CDownloadTask* task, const std::string& data, int first) {
    for (int i = first; i < 16; ++i)
      Http(task, data, i);
    EXPECT_EQ(CDownloadTask::STATE_COMPLETED, task->GetState());
    EXPECT_TRUE(data == test::ReadFile(Final()));
  }
  CDownloadTask::PeerBlock Peer(CDownloadTask* task,
                                const std::string& data,
                                int block,
                                uint64 peer = 0) {
    const size_t at = static_cast<size_t>(block) * kBlock;
    const size_t length = std::min<size_t>(kBlock, data.size() - at);
    const CDownloadTask::PeerBlock taken = task->P2PCompleteBlock(
        block, reinterpret_cast<const unsigned char*>(data.data() + at),
        static_cast<int>(length), peer);
    RecordingDelegate::SettleAll();
    return taken;
  }

  std::string Final(const std::string& name = "file.bin") { return save_path_ + name; }
  std::string Partial(const std::string& name = "file.bin") {
    return save_path_ + name + ".ql";
  }

  // The engine-folder bitmap copy of task 42.
  std::string BitmapFolder() const { return folder_.Child("bbm"); }
  std::string EngineBitmap() const { return BitmapFolder() + "/42.bbm"; }

  test::ScopedTempFolder folder_;
  const std::string save_path_;
  CDownloadTask::Settings settings_;
  RecordingDelegate delegate_;
};

TEST_F(DownloadTaskTest, NewTaskStartsFromAFreshBitmapWithoutAFile) {
  const std::string data = MakeData(3 * kBlock + 100);
  std::unique_ptr<CDownloadTask> task = MakeTask(data);
  EXPECT_EQ(CDownloadTask::STATE_CREATED, task->GetState());
  EXPECT_EQ(42u, task->GetTaskId());
  EXPECT_EQ(data.size(), task->GetFileSize());
  EXPECT_EQ(4, task->GetBlockCount());
  EXPECT_EQ(0u, task->GetVerifiedSize());
  EXPECT_STREQ("file.bin.ql", task->GetFileName());
  EXPECT_EQ(save_path_, task->GetSavePath());
  EXPECT_EQ(task_test::KeyOf(data), task->GetKey());
  EXPECT_FALSE(task->target_open());
  EXPECT_FALSE(FileExists(Partial()));
  // Without peers the whole file is fetched over HTTP.
  std::vector<unsigned char> states;
  task->CopyBlockStates(states);
  EXPECT_EQ("1111", States(states));
  EXPECT_TRUE(delegate_.lines.empty());
}

TEST_F(DownloadTaskTest, StartCreatesThePartialFileAtFullSize) {
  const std::string data = MakeData(3 * kBlock + 100);
  std::unique_ptr<CDownloadTask> task = MakeTask(data);
  int error = -1;
  ASSERT_TRUE(Start(task.get(), &error));
  EXPECT_EQ(CDownloadTask::STATE_DOWNLOADING, task->GetState());
  EXPECT_TRUE(task->started());
  struct stat info;
  ASSERT_EQ(0, stat(Partial().c_str(), &info));
  EXPECT_EQ(static_cast<off_t>(data.size()), info.st_size);

  // First data after the creation: 6, then back to 2 at the next data.
  EXPECT_TRUE(task->TakeFileCreated());
  EXPECT_EQ(CDownloadTask::STATE_FILE_CREATED, task->GetState());
  EXPECT_FALSE(task->TakeFileCreated());
  EXPECT_EQ(CDownloadTask::STATE_DOWNLOADING, task->GetState());
  EXPECT_FALSE(task->TakeFileCreated());
  EXPECT_EQ(CDownloadTask::STATE_DOWNLOADING, task->GetState());
}

TEST_F(DownloadTaskTest, HttpBlocksCompleteTheFileUnderItsFinalName) {
  // Two pieces: 8 blocks and 2 blocks, the last one short.
  const std::string data = MakeData(kPiece + kBlock + 1000);
  std::unique_ptr<CDownloadTask> task = MakeTask(data);
  ASSERT_TRUE(Start(task.get(), nullptr));
  int block = 0, size = 0;
  ASSERT_TRUE(task->AllocHttpRangeInfo(&block, &size));
  EXPECT_EQ(0, block);
  EXPECT_EQ(kBlock, size);

  // Each block but the last asks the connection to stream on.
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(kBlock, Http(task.get(), data, i)) << i;
  EXPECT_EQ(static_cast<uint64>(kPiece), task->GetVerifiedSize());
  EXPECT_EQ(static_cast<uint64>(kPiece), delegate_.http_verified);
  EXPECT_EQ(1000, Http(task.get(), data, 8));
  EXPECT_EQ(0, Http(task.get(), data, 9));

  EXPECT_EQ(CDownloadTask::STATE_COMPLETED, task->GetState());
  EXPECT_STREQ("file.bin", task->GetFileName());
  EXPECT_EQ(data.size(), task->GetVerifiedSize());
  EXPECT_EQ(static_cast<uint64>(data.size()), delegate_.http_verified);
  EXPECT_EQ(0u, delegate_.p2p_verified);
  EXPECT_EQ(0, delegate_.move_error);
  EXPECT_EQ(data, test::ReadFile(Final()));
  EXPECT_FALSE(FileExists(Partial()));
  EXPECT_EQ((std::vector<std::string>{"progress", "progress", "completed 5"}),
            delegate_.Events());
  // The engine-folder copy is gone; the save-folder copy is kept, all
  // verified.
  EXPECT_FALSE(FileExists(EngineBitmap()));
  EXPECT_EQ(std::string(10, '\x08'),
            test::ReadFile(save_path_ + task->GetKey() + ".bbm"));
  char bitmap[10];
  EXPECT_EQ(10, task->GetBlockBitmap(bitmap, 10));
  EXPECT_EQ(std::string(10, '\x01'), std::string(bitmap, 10));
}

// Blocks one read of a connection brought together go to the file in one
// write, and handing them over then writes nothing more, but only for that
// connection and while the file is the one they went to.
TEST_F(DownloadTaskTest, BlocksWrittenTogetherAreNotWrittenAgainWhenHandedOver) {
  const std::string data = MakeData(2 * kPiece);
  const int source = 0;
  const int other_source = 0;
  const struct {
    const char* name;
    const void* handed_over_by;
    bool written;
    bool reopened;
    bool kept;
  } cases[] = {
      {"the same connection", &source, true, false, true},
      {"another connection", &other_source, true, false, false},
      {"not said to be written", &source, false, false, false},
      {"the file reopened since", &source, true, true, false},
  };
  int file = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CDownloadTask> task =
        MakeTask(data, std::string(), "file" + std::to_string(++file) + ".bin");
    ASSERT_TRUE(Start(task.get(), nullptr));
    // Three whole blocks and the start of a fourth.
    std::string run = data.substr(0, 3 * kBlock + 100);
    EXPECT_EQ(3,
              task->WriteHttpBlocks(0, reinterpret_cast<const unsigned char*>(run.data()),
                                    static_cast<uint32>(run.size()), &source));
    if (c.reopened) {
      task->CloseFile();
      ASSERT_TRUE(Start(task.get(), nullptr));
    }
    // What the buffer holds now goes to the file only when it is written
    // again.
    run[kBlock + 5] ^= 0x5a;
    for (int block = 0; block < 3; ++block) {
      EXPECT_EQ(
          kBlock,
          task->HttpCompleteBlock(
              block, reinterpret_cast<const unsigned char*>(run.data()) + block * kBlock,
              kBlock, c.handed_over_by, nullptr, c.written));
    }
    EXPECT_EQ("555", States(task->bitmap().states()).substr(0, 3));
    RecordingDelegate::SettleAll();
    const std::string stored =
        test::ReadFile(Partial("file" + std::to_string(file) + ".bin"));
    ASSERT_GE(stored.size(), 3u * kBlock);
    EXPECT_EQ(c.kept ? data[kBlock + 5] : run[kBlock + 5], stored[kBlock + 5]);
    EXPECT_EQ(data.substr(2 * kBlock, kBlock), stored.substr(2 * kBlock, kBlock));
  }

  // Only whole blocks the task would take, up to the first it would not.
  std::unique_ptr<CDownloadTask> task = MakeTask(data, std::string(), "rest.bin");
  ASSERT_TRUE(Start(task.get(), nullptr));
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data.data());
  EXPECT_EQ(0, task->WriteHttpBlocks(0, bytes, kBlock - 1, &source));
  EXPECT_EQ(kBlock, Http(task.get(), data, 2));
  EXPECT_EQ(2, task->WriteHttpBlocks(0, bytes, 4 * kBlock, &source));
  EXPECT_EQ(0, task->WriteHttpBlocks(2, bytes + 2 * kBlock, 2 * kBlock, &source));
}

TEST_F(DownloadTaskTest, BlocksOfTheWrongLengthOrAlreadyReceivedAreDropped) {
  const std::string data = MakeData(2 * kBlock);
  std::unique_ptr<CDownloadTask> task = MakeTask(data);
  ASSERT_TRUE(Start(task.get(), nullptr));
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data.data());
  EXPECT_EQ(0, task->HttpCompleteBlock(0, bytes, kBlock - 1));
  EXPECT_EQ(0, task->HttpCompleteBlock(5, bytes, kBlock));
  EXPECT_EQ(0, task->HttpCompleteBlock(-1, bytes, kBlock));
  EXPECT_EQ(BBMFLAG_HTTP_IDLE, task->block_state(0));
  EXPECT_EQ(kBlock, task->HttpCompleteBlock(0, bytes, kBlock));
  EXPECT_EQ(BBMFLAG_HTTP_COMPLETE, task->block_state(0));
  // Again: dropped, no second report.
  delegate_.lines.clear();
  EXPECT_EQ(0, task->HttpCompleteBlock(0, bytes, kBlock));
  task->P2PCompleteBlock(0, bytes, kBlock);
  EXPECT_TRUE(delegate_.lines.empty());
}

TEST_F(DownloadTaskTest, SixteenPendingBlocksAreSavedAndReported) {
  // Blocks 0-6 of each of three pieces: no piece completes.
  const std::string data = MakeData(3 * kPiece);
  std::unique_ptr<CDownloadTask> task = MakeTask(data);
  ASSERT_TRUE(Start(task.get(), nullptr));
  std::vector<int> blocks;
  for (int piece = 0; piece < 3; ++piece) {
    for (int i = 0; i < 7; ++i)
      blocks.push_back(piece * 8 + i);
  }
  for (size_t i = 0; i < 15; ++i)
    Http(task.get(), data, blocks[i]);
  EXPECT_EQ(0u, task->GetVerifiedSize());
  EXPECT_TRUE(delegate_.Events().empty());
  Http(task.get(), data, blocks[15]);
  EXPECT_EQ(16u * kBlock, task->bitmap().verified_size());
  // Saved, but no piece was checked: nothing is reported as verified.
  EXPECT_EQ(0u, task->GetVerifiedSize());
  EXPECT_EQ((std::vector<std::string>{"progress"}), delegate_.Events());
  EXPECT_EQ(BBMFLAG_HTTP_SAVED, task->block_state(blocks[0]));
  // Each saved block was reported with 7.
  size_t sevens = 0;
  for (const std::string& line : delegate_.lines)
    sevens += line.size() > 2 && line.substr(line.size() - 2) == " 7";
  EXPECT_EQ(16u, sevens);
}

// A save of the bitmap made while writes of its blocks still wait in the
// task's queue lands after them, and shows those blocks as not on the file
// all the same: when the task ends with them waiting (the engine's stop lets
// a writer that waits for its disk go) and the disk then fails them, the
// copies claim none of the blocks the file lacks, for a resume to fetch them
// again.
TEST_F(DownloadTaskTest, ASaveWhileBlocksWritesWaitClaimsNoneOfThem) {
  const std::string data = MakeData(3 * kPiece);
  std::unique_ptr<CDownloadTask> task = MakeTask(data);
  ASSERT_TRUE(Start(task.get(), nullptr));
  const std::string save_folder_copy = save_path_ + task->GetKey() + ".bbm";
  test::WriteFaults disk(save_path_);
  disk.HoldWrites("file.bin.ql");
  // Blocks 0-6 of piece 0 and 1 and two of piece 2: the sixteenth saves
  // them, no piece complete.
  std::vector<int> blocks;
  for (int piece = 0; piece < 2; ++piece) {
    for (int i = 0; i < 7; ++i)
      blocks.push_back(piece * 8 + i);
  }
  blocks.push_back(16);
  blocks.push_back(17);
  for (int block : blocks) {
    EXPECT_EQ(kBlock, task->HttpCompleteBlock(
                          block,
                          reinterpret_cast<const unsigned char*>(data.data()) +
                              static_cast<size_t>(block) * kBlock,
                          kBlock));
  }
  EXPECT_EQ(BBMFLAG_HTTP_SAVED, task->block_state(0));
  ASSERT_TRUE(disk.WaitForHeldWrites(1, std::chrono::seconds(20)));
  task.reset();
  disk.FailAfter(0, EIO, "file.bin.ql");
  disk.ReleaseWrites();
  RecordingDelegate::SettleAll();
  for (const std::string& copy : {save_folder_copy, EngineBitmap()}) {
    SCOPED_TRACE(copy);
    const std::string saved = test::ReadFile(copy);
    ASSERT_EQ(24u, saved.size());
    for (int block : blocks)
      EXPECT_LT(static_cast<unsigned char>(saved[block]), BBMFLAG_P2P_SAVED) << block;
  }
}

TEST_F(DownloadTaskTest, FailedPieceTakesSavedBytesBack) {
  const std::string data = MakeData(3 * kPiece);
  std::string bad = data;
  bad[kPiece + 5] ^= 0x55;  // block 8 of piece 1 is wrong
  std::unique_ptr<CDownloadTask> task = MakeTask(data);
  ASSERT_TRUE(Start(task.get(), nullptr));
  // 16 blocks: 7 of piece 0, all 8 but the last of piece 1 ... and one of 2.
  for (int i = 0; i < 7; ++i)
    Http(task.get(), data, i);
  for (int i = 8; i < 15; ++i)
    Http(task.get(), bad, i);
  Http(task.get(), data, 16);
  Http(task.get(), data, 17);  // 16 pending: saved as 7
  ASSERT_EQ(16u * kBlock, task->bitmap().verified_size());
  ASSERT_EQ(0u, task->GetVerifiedSize());
  ASSERT_EQ(BBMFLAG_HTTP_SAVED, task->block_state(8));
  delegate_.lines.clear();

  // Piece 1 completes and fails: its 7 saved blocks are taken back.
  EXPECT_EQ(0, Http(task.get(), bad, 15));
  EXPECT_EQ(9u * kBlock, task->bitmap().verified_size());
  EXPECT_EQ(0u, task->GetVerifiedSize());
  for (int i = 8; i < 16; ++i)
    EXPECT_EQ(BBMFLAG_P2P_IDLE, task->block_state(i)) << i;
  EXPECT_EQ(BBMFLAG_HTTP_SAVED, task->block_state(0));
  EXPECT_EQ(1u, task->bitmap().http_retrys());
  // Reported: the block's arrival (5) and the reset of each block (0).
  EXPECT_EQ("block 15 5", delegate_.lines.front());
  EXPECT_EQ(9u, delegate_.lines.size());
  const std::string saved = test::ReadFile(save_path_ + task->GetKey() + ".bbm");
  ASSERT_EQ(24u, saved.size());
  EXPECT_EQ(std::string(8, '\0'), saved.substr(8, 8));
}

TEST_F(DownloadTaskTest, TheEleventhFailedHttpPieceGivesHttpUp) {
  const std::string data = MakeData(kBlock);
  std::string bad = data;
  bad[0] ^= 1;
  std::unique_ptr<CDownloadTask> task = MakeTask(data);
  ASSERT_TRUE(Start(task.get(), nullptr));
  for (int failure = 1; failure <= 10; ++failure)
    EXPECT_EQ(0, Http(task.get(), bad, 0)) << failure;
  EXPECT_EQ(CDownloadTask::kHttpGivenUp, Http(task.get(), bad, 0));
  // A new start counts again from 0.
  task->SetStopped();
  ASSERT_TRUE(Start(task.get(), nullptr));
  EXPECT_EQ(0, Http(task.get(), bad, 0));
  // The right bytes still complete the task.
  EXPECT_EQ(0, Http(task.get(), data, 0));
  EXPECT_EQ(CDownloadTask::STATE_COMPLETED, task->GetState());
}

// A disk that takes no block past its file size limit (the write fails with
// EFBIG, as on a FAT32 disk past 4 GiB) fails every source alike: the task
// stops with that error, not a full disk's, and blames neither the peer nor
// the server; blocks that come after are dropped and never give HTTP up.
// Once the limit is lifted, a start goes on from the file.
TEST_F(DownloadTaskTest, ABlockTheDiskHasNoRoomForStopsTheTaskBlamingNoSource) {
  const std::string data = MakeData(2 * kPiece);
  std::unique_ptr<CDownloadTask> task = MakeTask(data);
  ASSERT_TRUE(Start(task.get(), nullptr));
  EXPECT_TRUE(task->TakeFileCreated());
  int block = 0, size = 0;
  ASSERT_TRUE(task->AllocHttpRangeInfo(&block, &size));
  std::vector<unsigned char> states;
  task->CopyBlockStates(states);
  ASSERT_EQ("3333333331111111", States(states));
  CDownloadTask::PeerBlock peer_result = CDownloadTask::PeerBlock::kTaken;
  std::vector<int> http_results;
  {
    // The first piece fits below the limit, nothing after it.
    ScopedFileSizeLimit limit(kPiece);
    for (int i = 0; i < 8; ++i)
      Http(task.get(), data, i);
    ASSERT_EQ(static_cast<uint64>(kPiece), task->GetVerifiedSize());
    peer_result = Peer(task.get(), data, 8, 77);
    for (int attempt = 1; attempt <= 11; ++attempt)
      http_results.push_back(Http(task.get(), data, 9));
  }
  // Taken and queued: its write failed on the writer's thread, which
  // stopped the task.
  EXPECT_EQ(CDownloadTask::PeerBlock::kTaken, peer_result);
  EXPECT_EQ(std::vector<int>(11, 0), http_results);
  EXPECT_TRUE(task->file_failed());
  EXPECT_EQ(EFBIG, task->file_error());
  EXPECT_EQ(CDownloadTask::STATE_STOPPED, task->GetState());
  EXPECT_EQ(0u, task->bitmap().http_retrys());
  EXPECT_EQ(0, task->bitmap().piece_p2p_retrys(1));
  EXPECT_TRUE(delegate_.given_up.empty());
  EXPECT_TRUE(task->bitmap().use_p2p());

  ASSERT_TRUE(Start(task.get(), nullptr));
  EXPECT_FALSE(task->TakeFileCreated());  // the file was kept
  EXPECT_EQ(static_cast<uint64>(kPiece), task->GetVerifiedSize());
  ExpectHttpCompletes(task.get(), data, 8);
}

// Whatever error a write of the target fails with, the disk failed it (its
// length was checked before): the first failed write, from the server or a
// peer, stops the task and counts against no source. The task keeps its file
// and stops with the disk's errno value: ENOSPC for a full disk, EFBIG for a
// file past its file system's largest, ENOMEM for a system out of memory,
// EACCES for one that refuses writes, EIO for an I/O error, a share whose
// server went away or an error nobody names; a start once the disk works
// goes on from what the file holds.
TEST_F(DownloadTaskTest, EveryFailedWriteStopsTheTaskWithTheDisksError) {
  struct Case {
    int error;
    int stopped_with;
  };
  std::vector<Case> cases = {{ENOSPC, ENOSPC}, {EDQUOT, ENOSPC}, {EFBIG, EFBIG},
                             {ENOMEM, ENOMEM}, {EIO, EIO},       {12345, EIO},
                             {EACCES, EACCES}, {EROFS, EACCES}};
  for (int error : test::kShareGoneErrors)
    cases.push_back({error, EIO});
  const std::string data = MakeData(2 * kPiece);
  for (const Case& c : cases) {
    for (const bool from_peer : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << "errno " << c.error << (from_peer ? ", a peer's block" : ""));
      std::unique_ptr<CDownloadTask> task = MakeTask(data);
      ASSERT_TRUE(Start(task.get(), nullptr));
      EXPECT_TRUE(task->TakeFileCreated());
      for (int i = 0; i < 8; ++i)
        Http(task.get(), data, i);
      ASSERT_EQ(static_cast<uint64>(kPiece), task->GetVerifiedSize());
      {
        test::WriteFaults disk(save_path_);
        disk.FailAfter(0, c.error);
        // The first block is taken and queued: its write fails on the
        // writer's thread, which stops the task.
        if (from_peer) {
          EXPECT_EQ(CDownloadTask::PeerBlock::kTaken, Peer(task.get(), data, 8, 77));
          EXPECT_EQ(CDownloadTask::PeerBlock::kDropped, Peer(task.get(), data, 9, 77));
        } else {
          EXPECT_EQ(kBlock, Http(task.get(), data, 8));
        }
        // What comes after the stop is dropped unwritten and never gives
        // HTTP up.
        for (int attempt = 1; attempt <= 11; ++attempt)
          EXPECT_EQ(0, Http(task.get(), data, 8 + attempt % 2));
        EXPECT_EQ(1u, disk.failed_writes());
      }
      EXPECT_TRUE(task->file_failed());
      EXPECT_EQ(c.stopped_with, task->file_error());
      EXPECT_EQ(CDownloadTask::STATE_STOPPED, task->GetState());
      EXPECT_EQ(0u, task->bitmap().http_retrys());
      EXPECT_EQ(0, task->bitmap().piece_p2p_retrys(1));
      EXPECT_TRUE(delegate_.given_up.empty());
      EXPECT_TRUE(task->bitmap().use_p2p());

      ASSERT_TRUE(Start(task.get(), nullptr));
      EXPECT_FALSE(task->TakeFileCreated());  // the file was kept
      EXPECT_EQ(static_cast<uint64>(kPiece), task->GetVerifiedSize());
      ExpectHttpCompletes(task.get(), data, 8);
      task->DeleteFiles();
      RecordingDelegate::SettleAll();
    }
  }
}

TEST_F(DownloadTaskTest, TenFailedPeerPiecesTurnPeersOff) {
  const std::string data = MakeData(2 * kBlock);
  std::string bad = data;
  bad[3] ^= 1;
  std::unique_ptr<CDownloadTask> task = MakeTask(data);
  ASSERT_TRUE(Start(task.get(), nullptr));
  Peer(task.get(), data, 1);
  ASSERT_EQ(BBMFLAG_P2P_COMPLETE, task->block_state(1));
  for (int failure = 1; failure <= 10; ++failure) {
    ASSERT_TRUE(task->bitmap().use_p2p()) << failure;
    Peer(task.get(), data, 1);
    Peer(task.get(), bad, 0);
  }
  EXPECT_FALSE(task->bitmap().use_p2p());
  EXPECT_EQ(10, task->bitmap().piece_p2p_retrys(0));
  // Peer blocks are dropped from now on and none is handed out.
  Peer(task.get(), data, 0);
  EXPECT_EQ(BBMFLAG_P2P_IDLE, task->block_state(0));
  const unsigned char peer[2] = {8, 8};
  unsigned block = 0;
  EXPECT_FALSE(task->AllocP2PBlockInfo(&block, peer));
  // HTTP still gets the file.
  EXPECT_EQ(kBlock, Http(task.get(), data, 0));
  EXPECT_EQ(0, Http(task.get(), data, 1));
  EXPECT_EQ(CDownloadTask::STATE_COMPLETED, task->GetState());
}

TEST_F(DownloadTaskTest, AFailedPieceIsChargedToTheSourcesOfItsBlocks) {
  // A piece of two blocks, block 0 wrong; each case sends block 1 and then
  // block 0, which completes the piece.
  const uint64 kGood = 7;
  const uint64 kBad = 8;
  const struct Case {
    const char* name;
    // Peer of block 1 and of block 0 (0: over HTTP).
    uint64 first;
    uint64 second;
    uint32 http_retrys;
    int p2p_retrys;
    // The peer given up (0: none), and the piece kept for one peer.
    uint64 given_up;
    bool kept_for_one_peer;
  } cases[] = {
      {"all over HTTP", 0, 0, 1, 0, 0, false},
      {"all from one peer", kBad, kBad, 0, 1, kBad, true},
      {"HTTP and a peer, HTTP completing", kBad, 0, 0, 1, 0, true},
      {"a peer and HTTP, the peer completing", 0, kBad, 0, 1, 0, true},
      {"two peers", kGood, kBad, 0, 1, 0, true},
  };
  settings_.bitmap.start_p2p_threshold = 0;
  int file = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delegate_.given_up.clear();
    const std::string data = MakeData(2 * kBlock, ++file);
    std::string bad = data;
    bad[3] ^= 1;
    std::unique_ptr<CDownloadTask> task =
        MakeTask(data, std::string(), "file" + std::to_string(file) + ".bin");
    ASSERT_TRUE(Start(task.get(), nullptr));
    auto send = [&](const std::string& bytes, int block, uint64 peer) {
      if (peer == 0)
        EXPECT_EQ(0, Http(task.get(), bytes, block));
      else
        EXPECT_EQ(CDownloadTask::PeerBlock::kTaken, Peer(task.get(), bytes, block, peer));
    };
    send(data, 1, c.first);
    send(bad, 0, c.second);
    EXPECT_EQ("00", States([&] {
                std::vector<unsigned char> states;
                task->CopyBlockStates(states);
                return states;
              }()));
    EXPECT_EQ(c.http_retrys, task->bitmap().http_retrys());
    EXPECT_EQ(c.p2p_retrys, task->bitmap().piece_p2p_retrys(0));
    EXPECT_EQ(c.given_up ? std::vector<uint64>{c.given_up} : std::vector<uint64>(),
              delegate_.given_up);
    EXPECT_EQ(c.kept_for_one_peer, task->bitmap().single_source_pieces().count(0) == 1);
    const unsigned char holds[2] = {8, 8};
    unsigned block = 0;
    if (c.given_up) {
      // Nothing more is asked of or taken from the peer given up.
      EXPECT_FALSE(task->AllocP2PBlockInfo(&block, holds, c.given_up));
      EXPECT_EQ(CDownloadTask::PeerBlock::kDropped,
                Peer(task.get(), data, 0, c.given_up));
    }
    if (c.kept_for_one_peer) {
      // The first peer to get a block of the piece fetches all of it.
      ASSERT_TRUE(task->AllocP2PBlockInfo(&block, holds, kGood));
      EXPECT_EQ(0u, block);
      EXPECT_FALSE(task->AllocP2PBlockInfo(&block, holds, 9));
      ASSERT_TRUE(task->AllocP2PBlockInfo(&block, holds, kGood));
      EXPECT_EQ(1u, block);
      Peer(task.get(), data, 0, kGood);
      Peer(task.get(), data, 1, kGood);
    } else {
      Http(task.get(), data, 0);
      Http(task.get(), data, 1);
    }
    EXPECT_EQ(CDownloadTask::STATE_COMPLETED, task->GetState());
    EXPECT_TRUE(task->bitmap().single_source_pieces().empty());
  }
}

// A piece sent wrong over HTTP whose writes the disk has not made yet when
// a peer sends the piece right: the old writes are made first, the peer's
// bytes land over them, the piece passes its check and the peer is kept;
// the file then takes its final name, answered from the writer's thread.
TEST_F(DownloadTaskTest, AnOlderQueuedWriteOfABlockNeverLandsOverAPeersBlock) {
  RecordingDelegate delegate;
  const uint64 kGood = 7;
  settings_.bitmap.start_p2p_threshold = 0;
  const std::string data = MakeData(2 * kBlock, 3);
  std::string bad = data;
  bad[3] ^= 1;
  std::unique_ptr<CDownloadTask> task(
      new CDownloadTask(&delegate, settings_, task_test::KeyOf(data), save_path_,
                        CDownloadTask::STATE_CREATED));
  Init(task.get(), SeedInfoFor(data, 42, "file.bin"), std::string());
  ASSERT_TRUE(Start(task.get(), nullptr));
  test::WriteFaults disk(save_path_);
  // The writer's writes wait.
  disk.HoldWrites("file.bin.ql");
  for (int block = 0; block < 2; ++block) {
    static_cast<void>(task->HttpCompleteBlock(
        block, reinterpret_cast<const unsigned char*>(bad.data()) + block * kBlock,
        kBlock));
  }
  ASSERT_TRUE(disk.WaitForHeldWrites(1, std::chrono::seconds(20)));
  // Checked from memory: the piece failed and its blocks are free again.
  EXPECT_EQ(1u, task->bitmap().http_retrys());
  // The writes go on once this thread waits for them.
  std::atomic<pid_t> task_thread{static_cast<pid_t>(syscall(SYS_gettid))};
  std::thread release([&] {
    if (test::WaitUntilInFutexWait(&task_thread))
      disk.ReleaseWrites();
  });
  for (int block = 0; block < 2; ++block) {
    EXPECT_EQ(
        CDownloadTask::PeerBlock::kTaken,
        task->P2PCompleteBlock(
            block, reinterpret_cast<const unsigned char*>(data.data()) + block * kBlock,
            kBlock, kGood));
  }
  disk.ReleaseWrites();
  release.join();
  EXPECT_EQ(std::vector<uint64>(), delegate.given_up);
  EXPECT_EQ(0, task->bitmap().piece_p2p_retrys(0));
  // The move to the final name comes back through the I/O service.
  const auto began = std::chrono::steady_clock::now();
  while (task->GetState() != CDownloadTask::STATE_COMPLETED &&
         std::chrono::steady_clock::now() - began < std::chrono::minutes(2)) {
    if (delegate.PollWriter() == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(CDownloadTask::STATE_COMPLETED, task->GetState());
  EXPECT_TRUE(data == test::ReadFile(Final()));
}

TEST_F(DownloadTaskTest, PiecesThatAPeerSpoiledNeverGiveHttpUp) {
  // Eleven times a piece fails with a peer's wrong block in it, HTTP
  // completing it: HTTP is not charged, and at the tenth peers are given up.
  settings_.bitmap.start_p2p_threshold = 0;
  const std::string data = MakeData(2 * kBlock);
  std::string bad = data;
  bad[3] ^= 1;
  std::unique_ptr<CDownloadTask> task = MakeTask(data);
  ASSERT_TRUE(Start(task.get(), nullptr));
  for (int failure = 1; failure <= 11; ++failure) {
    SCOPED_TRACE(failure);
    Peer(task.get(), bad, 0, 8);
    EXPECT_EQ(0, Http(task.get(), data, 1));
  }
  EXPECT_EQ(0u, task->bitmap().http_retrys());
  EXPECT_FALSE(task->bitmap().use_p2p());
  EXPECT_EQ(0, Http(task.get(), data, 0));
  EXPECT_EQ(CDownloadTask::STATE_COMPLETED, task->GetState());
}

TEST_F(DownloadTaskTest, ClaimsOfAPeerThatCannotDeliverComeBack) {
  settings_.bitmap.start_p2p_threshold = 0;
  const std::string data = MakeData(4 * kBlock);
  std::unique_ptr<CDownloadTask> task = MakeTask(data);
  ASSERT_TRUE(Start(task.get(), nullptr));
  const unsigned char holds[4] = {8, 8, 8, 8};
  auto states = [&] {
    std::vector<unsigned char> out;
    task->CopyBlockStates(out);
    for (unsigned char& state : out)
      state = state == BBMFLAG_HTTP_IDLE ? static_cast<unsigned char>(BBMFLAG_P2P_IDLE)
                                         : state;
    return States(out);
  };
  unsigned block = 0;
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(task->AllocP2PBlockInfo(&block, holds, 7));
  ASSERT_EQ("2222", states());
  // A block of the wrong size gives its claim back.
  const int returns = delegate_.returns;
  EXPECT_EQ(CDownloadTask::PeerBlock::kWrongSize,
            task->P2PCompleteBlock(1, reinterpret_cast<const unsigned char*>(data.data()),
                                   1, 7));
  EXPECT_EQ("2022", states());
  EXPECT_EQ(returns + 1, delegate_.returns);
  // The session ended: its blocks come back; a received one stays.
  Peer(task.get(), data, 2, 7);
  task->ReturnPeerClaims(7, {0, 1, 2, 3}, true);
  EXPECT_EQ("0040", states());
  EXPECT_EQ(returns + 2, delegate_.returns);
  // A start frees whatever is left claimed.
  ASSERT_TRUE(task->AllocP2PBlockInfo(&block, holds, 7));
  task->SetStopped();
  ASSERT_TRUE(Start(task.get(), nullptr));
  EXPECT_EQ("0040", states());
}

TEST_F(DownloadTaskTest, PeerAndHttpBytesOfAPieceAreCountedApart) {
  const std::string data = MakeData(kPiece);
  std::unique_ptr<CDownloadTask> task = MakeTask(data);
  ASSERT_TRUE(Start(task.get(), nullptr));
  for (int i = 0; i < 3; ++i)
    Peer(task.get(), data, i);
  for (int i = 3; i < 8; ++i)
    Http(task.get(), data, i);
  EXPECT_EQ(5u * kBlock, delegate_.http_verified);
  EXPECT_EQ(3u * kBlock, delegate_.p2p_verified);
  EXPECT_EQ(CDownloadTask::STATE_COMPLETED, task->GetState());
}

// Pieces saved in part before a resume whose saved bytes changed in the file
// since (another program wrote there, a disk returned other data) fail
// their check once the rest arrives: the file is at fault, not the source
// of the rest. No source is charged, however many such pieces there are,
// and the piece is then fetched whole; a failure after that is charged
// again.
TEST_F(DownloadTaskTest, ChangedBytesOfPiecesSavedInPartChargeNoSource) {
  const int kPieces = 13;
  const struct Case {
    const char* name;
    char saved_state;  // the saved half's state in the bitmap
    uint64 peer;       // the rest from this peer, or over HTTP (0)
  } cases[] = {
      {"saved over HTTP, the rest over HTTP", '\x07', 0},
      {"saved from peers, the rest over HTTP", '\x06', 0},
      {"saved over HTTP, the rest from a peer", '\x07', 5},
  };
  settings_.bitmap.start_p2p_threshold = 0;
  int file = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "half" + std::to_string(++file) + ".bin";
    const std::string data = MakeData(kPieces * kPiece, 40 + file);
    // Every piece has its first four blocks saved, whose bytes in the file
    // are no longer those that were saved.
    std::string partial = data;
    std::string saved;
    for (int piece = 0; piece < kPieces; ++piece) {
      partial[static_cast<size_t>(piece) * kPiece + 5] ^= 0x10;
      std::fill(partial.begin() + piece * kPiece + 4 * kBlock,
                partial.begin() + (piece + 1) * kPiece, '\0');
      saved += std::string(4, c.saved_state) + std::string(4, '\x01');
    }
    ASSERT_TRUE(test::WriteFile(Partial(name), partial));
    std::unique_ptr<CDownloadTask> task = MakeTask(data, saved, name);
    EXPECT_EQ(0u, task->pieces_to_recheck());
    ASSERT_TRUE(Start(task.get(), nullptr));
    for (int piece = 0; piece < kPieces; ++piece) {
      SCOPED_TRACE(piece);
      for (int block = piece * 8 + 4; block < piece * 8 + 8; ++block) {
        if (c.peer)
          EXPECT_EQ(CDownloadTask::PeerBlock::kTaken,
                    Peer(task.get(), data, block, c.peer));
        else
          EXPECT_EQ(block % 8 == 7 ? 0 : kBlock, Http(task.get(), data, block));
      }
      EXPECT_EQ(0u, task->bitmap().http_retrys());
      EXPECT_EQ(0, task->bitmap().piece_p2p_retrys(piece));
      EXPECT_EQ(0u, task->bitmap().piece_blocks(piece));
    }
    EXPECT_TRUE(task->bitmap().single_source_pieces().empty());
    EXPECT_TRUE(task->bitmap().use_p2p());
    EXPECT_TRUE(delegate_.given_up.empty());
    EXPECT_EQ(0u, task->GetVerifiedSize());

    // Fetched whole now: a wrong byte from the server counts against it.
    std::string bad = data;
    bad[3] ^= 1;
    for (int block = 0; block < 8; ++block)
      Http(task.get(), bad, block);
    EXPECT_EQ(1u, task->bitmap().http_retrys());
    for (int block = 0; block < kPieces * 8; ++block)
      Http(task.get(), data, block);
    EXPECT_EQ(CDownloadTask::STATE_COMPLETED, task->GetState());
    EXPECT_TRUE(data == test::ReadFile(Final(name)));
  }
}

TEST_F(DownloadTaskTest, ResumesFromThePartialFileAndTheSavedBitmap) {
  const std::string data = MakeData(2 * kPiece);
  std::string partial = data;
  std::fill(partial.begin() + kPiece, partial.end(), '\0');
  ASSERT_TRUE(test::WriteFile(Partial(), partial));
  // Piece 0 verified; piece 1: two blocks claimed, two received unsaved.
  std::string saved(8, '\x08');
  saved += std::string("\x03\x02\x05\x04\x00\x01\x01\x01", 8);
  std::unique_ptr<CDownloadTask> task = MakeTask(data, saved);
  EXPECT_EQ(CDownloadTask::STATE_CREATED, task->GetState());
  EXPECT_TRUE(task->target_open());
  EXPECT_EQ(static_cast<uint64>(kPiece), task->GetVerifiedSize());
  std::vector<unsigned char> states;
  task->bitmap().CopyBlockStates(states);
  EXPECT_EQ("8888888810100111", States(states));
  // Peers see piece 0 only once the start has checked it against its digest
  // again.
  EXPECT_EQ(1u, task->pieces_to_recheck());
  task->CopyBlockStates(states);
  EXPECT_EQ("0000000010100111", States(states));

  ASSERT_TRUE(Start(task.get(), nullptr));
  EXPECT_FALSE(task->TakeFileCreated());  // the file was there
  EXPECT_EQ(0u, task->pieces_to_recheck());
  task->CopyBlockStates(states);
  EXPECT_EQ("88888888", States(states).substr(0, 8));
  for (int i = 8; i < 16; ++i)
    Http(task.get(), data, i);
  EXPECT_EQ(CDownloadTask::STATE_COMPLETED, task->GetState());
  EXPECT_EQ(data, test::ReadFile(Final()));
}

TEST_F(DownloadTaskTest, ASavedBitmapWithoutItsFileIsNotUsed) {
  const std::string data = MakeData(kPiece);
  std::unique_ptr<CDownloadTask> task = MakeTask(data, std::string(8, '\x08'));
  EXPECT_EQ(CDownloadTask::STATE_CREATED, task->GetState());
  EXPECT_EQ(0u, task->GetVerifiedSize());
  EXPECT_FALSE(task->target_open());
}

TEST_F(DownloadTaskTest, APartialFileOfTheWrongSizeIsCreatedAfresh) {
  const std::string data = MakeData(kPiece);
  ASSERT_TRUE(test::WriteFile(Partial(), std::string(100, 'x')));
  std::unique_ptr<CDownloadTask> task = MakeTask(data, std::string(8, '\x07'));
  EXPECT_EQ(0u, task->GetVerifiedSize());
  EXPECT_FALSE(task->target_open());
  ASSERT_TRUE(Start(task.get(), nullptr));
  EXPECT_EQ(static_cast<size_t>(kPiece), test::ReadFile(Partial()).size());
  for (int i = 0; i < 8; ++i)
    Http(task.get(), data, i);
  EXPECT_EQ(data, test::ReadFile(Final()));
}

// A partial file of the right size with a complete bitmap (a crash came
// between the last save and the rename, or another file was put there) is
// resumed as any other: nothing takes the final name, where an older file
// is in the way, before the start has checked every piece again; a piece
// that does not match is fetched again.
TEST_F(DownloadTaskTest, CompleteBitmapWithThePartialFileCompletesOnceItIsCheckedAgain) {
  const std::string data = MakeData(kPiece + 10);
  std::string stranger = data;
  stranger[kPiece + 5] ^= 0x10;
  const struct Case {
    const char* name;
    const std::string& partial;
  } cases[] = {{"the file written", data}, {"a stranger's file of that size", stranger}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(test::WriteFile(Partial(), c.partial));
    ASSERT_TRUE(test::WriteFile(Final(), "an older file"));
    std::unique_ptr<CDownloadTask> task = MakeTask(data, std::string(9, '\x08'));
    EXPECT_EQ(CDownloadTask::STATE_CREATED, task->GetState());
    EXPECT_STREQ("file.bin.ql", task->GetFileName());
    EXPECT_EQ(2u, task->pieces_to_recheck());
    EXPECT_FALSE(task->IsComplete());
    EXPECT_EQ("an older file", test::ReadFile(Final()));

    ASSERT_TRUE(Start(task.get(), nullptr));
    EXPECT_EQ(0u, task->pieces_to_recheck());
    if (c.partial != data) {
      EXPECT_FALSE(task->CompleteIfNothingToFetch());
      EXPECT_EQ(BBMFLAG_P2P_IDLE, task->block_state(8));
      EXPECT_EQ("an older file", test::ReadFile(Final()));
      Http(task.get(), data, 8);
    } else {
      EXPECT_TRUE(task->CompleteIfNothingToFetch());
      RecordingDelegate::SettleAll();
    }
    EXPECT_EQ(CDownloadTask::STATE_COMPLETED, task->GetState());
    EXPECT_STREQ("file.bin", task->GetFileName());
    EXPECT_FALSE(FileExists(Partial()));
    EXPECT_TRUE(data == test::ReadFile(Final()));
    EXPECT_TRUE(task->target_open());
    std::string block;
    ASSERT_TRUE(task->ReadBlock(8, block));
    EXPECT_EQ(data.substr(8 * kBlock), block);
  }
}

TEST_F(DownloadTaskTest, CompleteBitmapWithTheFinalFileIsCompleted) {
  const std::string data = MakeData(kPiece);
  ASSERT_TRUE(test::WriteFile(Final(), data));
  std::unique_ptr<CDownloadTask> task = MakeTask(data, std::string(8, '\x08'));
  EXPECT_EQ(CDownloadTask::STATE_COMPLETED, task->GetState());
  EXPECT_TRUE(task->target_open());
  EXPECT_EQ(static_cast<uint64>(kPiece), task->GetVerifiedSize());
}

TEST_F(DownloadTaskTest, CompleteBitmapWithoutAnyFileStaysClosed) {
  const std::string data = MakeData(kPiece);
  std::unique_ptr<CDownloadTask> task = MakeTask(data, std::string(8, '\x08'));
  EXPECT_EQ(CDownloadTask::STATE_CREATED, task->GetState());
  EXPECT_FALSE(task->target_open());
}

TEST_F(DownloadTaskTest, AnOlderFinalFileIsReplacedOnlyAtCompletion) {
  const std::string data = MakeData(kPiece);
  ASSERT_TRUE(test::WriteFile(Final(), "an older file"));
  std::unique_ptr<CDownloadTask> task = MakeTask(data);
  EXPECT_EQ(CDownloadTask::STATE_CREATED, task->GetState());
  ASSERT_TRUE(Start(task.get(), nullptr));
  EXPECT_TRUE(FileExists(Partial()));
  for (int i = 0; i < 7; ++i)
    Http(task.get(), data, i);
  EXPECT_EQ("an older file", test::ReadFile(Final()));
  Http(task.get(), data, 7);
  EXPECT_EQ(data, test::ReadFile(Final()));
  EXPECT_FALSE(FileExists(Partial()));
}

// After the save folder failed the task, a start that cannot open the
// partial file yet keeps the file and the bitmap and fails with the folder's
// error; the start after the file is writable again goes on from it.
TEST_F(DownloadTaskTest, AResumeWhileThePartialFileIsReadOnlyKeepsItsData) {
  const std::string data = MakeData(2 * kPiece);
  std::unique_ptr<CDownloadTask> task = MakeTask(data);
  ASSERT_TRUE(Start(task.get(), nullptr));
  EXPECT_TRUE(task->TakeFileCreated());
  for (int i = 0; i < 8; ++i)
    Http(task.get(), data, i);
  ASSERT_EQ(static_cast<uint64>(kPiece), task->GetVerifiedSize());
  task->StopForFileFailure(EACCES);
  test::ReadOnlyPath read_only(Partial());
  std::string reason;
  if (!read_only.Apply(&reason))
    GTEST_SKIP() << reason;
  const std::string kept = test::ReadFile(Partial());
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    int error = 0;
    EXPECT_FALSE(Start(task.get(), &error));
    EXPECT_NE(platform::kErrorSharingViolation, static_cast<platform::ErrorCode>(error));
    EXPECT_TRUE(task->file_failed());
    EXPECT_EQ(EACCES, task->file_error());
    EXPECT_EQ(CDownloadTask::STATE_STOPPED, task->GetState());
    EXPECT_EQ(static_cast<uint64>(kPiece), task->GetVerifiedSize());
    EXPECT_TRUE(kept == test::ReadFile(Partial()));
  }

  read_only.Restore();
  ASSERT_TRUE(Start(task.get(), nullptr));
  EXPECT_FALSE(task->file_failed());
  EXPECT_FALSE(task->TakeFileCreated());  // the file was there
  EXPECT_EQ(static_cast<uint64>(kPiece), task->GetVerifiedSize());
  ExpectHttpCompletes(task.get(), data, 8);
}

// A partial file that refuses writes while the task runs (its attributes
// changed, its disk went read-only) stops the task with the folder's error
// instead of counting against the block's source; the file and what was
// verified stay, and a start once it takes writes again goes on from there.
TEST_F(DownloadTaskTest, APartialFileThatRefusesWritesStopsTheTask) {
  // A file open for writing keeps taking writes when its mode changes; only
  // the immutable attribute, which root may set, refuses them at once.
  if (geteuid() != 0)
    GTEST_SKIP() << "only root can make the open partial file refuse writes";
  const std::string data = MakeData(2 * kPiece);
  std::unique_ptr<CDownloadTask> task = MakeTask(data);
  ASSERT_TRUE(Start(task.get(), nullptr));
  for (int i = 0; i < 8; ++i)
    Http(task.get(), data, i);
  ASSERT_EQ(static_cast<uint64>(kPiece), task->GetVerifiedSize());
  test::ReadOnlyPath read_only(Partial());
  std::string reason;
  if (!read_only.Apply(&reason))
    GTEST_SKIP() << reason;
  // Taken and queued: its write fails on the writer's thread, which stops
  // the task.
  EXPECT_EQ(kBlock, Http(task.get(), data, 8));
  EXPECT_TRUE(task->file_failed());
  EXPECT_EQ(EACCES, task->file_error());
  EXPECT_EQ(CDownloadTask::STATE_STOPPED, task->GetState());
  EXPECT_EQ(static_cast<uint64>(kPiece), task->GetVerifiedSize());
  // Nothing more is taken while it is stopped.
  EXPECT_EQ(0, Http(task.get(), data, 9));

  read_only.Restore();
  ASSERT_TRUE(Start(task.get(), nullptr));
  EXPECT_EQ(static_cast<uint64>(kPiece), task->GetVerifiedSize());
  ExpectHttpCompletes(task.get(), data, 8);
}

// A start after the save folder went away does not make it again (it may
// be a disk's or a share's mount point): it fails with ENOENT until the
// folder is back, and then starts over, the file having gone with it.
TEST_F(DownloadTaskTest, AResumeNeverMakesAMissingSaveFolderAgain) {
  const std::string data = MakeData(2 * kPiece);
  std::unique_ptr<CDownloadTask> task = MakeTask(data);
  ASSERT_TRUE(Start(task.get(), nullptr));
  for (int i = 0; i < 8; ++i)
    Http(task.get(), data, i);
  test::RemoveTree(save_path_);
  task->StopForFileFailure(ENOENT);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    int error = 0;
    EXPECT_FALSE(Start(task.get(), &error));
    EXPECT_TRUE(task->file_failed());
    EXPECT_EQ(ENOENT, task->file_error());
    EXPECT_FALSE(FileExists(save_path_));
  }

  ASSERT_EQ(0, mkdir(save_path_.c_str(), 0700));
  ASSERT_TRUE(Start(task.get(), nullptr));
  EXPECT_FALSE(task->file_failed());
  EXPECT_EQ(0u, task->GetVerifiedSize());
  ExpectHttpCompletes(task.get(), data, 0);
}

// The partial file's name no longer names the file the task writes: the
// disk mounted at the save folder was taken away (the folder is then an
// empty one of the disk below, while the open file still takes writes), the
// file was moved away, or another file was put in its place. The next save of
// the bitmap finds it out: nothing is written into the folder, and the task
// stops with ENOENT saying what became of the file. A start then starts over
// in the folder as it is, or goes on from the other file once it was checked.
TEST_F(DownloadTaskTest, AFileNoLongerAtItsNameStopsTheTaskAtTheNextSave) {
  const std::string data = MakeData(3 * kPiece);
  enum class Change { kUnmounted, kMovedAway, kReplaced };
  const struct Case {
    const char* name;
    Change change;
    CDownloadTask::FileLoss loss;
  } cases[] = {
      {"the disk unmounted from under the folder", Change::kUnmounted,
       CDownloadTask::FileLoss::kGone},
      {"the file moved away", Change::kMovedAway, CDownloadTask::FileLoss::kGone},
      {"another file in its place", Change::kReplaced,
       CDownloadTask::FileLoss::kReplaced},
  };
  uint64 id = 90;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string save_path = save_path_ + std::to_string(id) + "/";
    ASSERT_EQ(0, mkdir(save_path.c_str(), 0700));
    test::ScopedMount disk(save_path);
    if (c.change == Change::kUnmounted) {
      std::string reason;
      if (!disk.Mount(&reason)) {
        std::cout << "[  SKIPPED ] " << c.name << ": " << reason << "\n";
        ++id;
        continue;
      }
    }
    RecordingDelegate delegate;
    CDownloadTask task(&delegate, settings_, task_test::KeyOf(data), save_path,
                       CDownloadTask::STATE_CREATED);
    Init(&task, SeedInfoFor(data, id++, "file.bin"), std::string());
    ASSERT_TRUE(Start(&task, nullptr));
    ASSERT_TRUE(task.TakeFileCreated());
    for (int i = 0; i < 8; ++i)
      Http(&task, data, i);
    const std::string bitmap = save_path + task.GetKey() + ".bbm";
    ASSERT_TRUE(FileExists(bitmap));
    const std::string partial = save_path + "file.bin.ql";
    const std::string stranger = MakeData(3 * kPiece, 77);
    switch (c.change) {
      case Change::kUnmounted:
        ASSERT_TRUE(disk.Detach());
        break;
      case Change::kMovedAway:
        ASSERT_EQ(0, rename(partial.c_str(), (save_path + "elsewhere").c_str()));
        break;
      case Change::kReplaced:
        ASSERT_EQ(0, unlink(partial.c_str()));
        ASSERT_TRUE(test::WriteFile(partial, stranger));
        break;
    }
    const std::string bitmap_before = test::ReadFile(bitmap);
    for (int i = 8; i < 16; ++i)
      Http(&task, data, i);
    EXPECT_EQ(CDownloadTask::STATE_STOPPED, task.GetState());
    EXPECT_TRUE(task.file_failed());
    EXPECT_EQ(ENOENT, task.file_error());
    EXPECT_EQ(c.loss, task.file_loss());
    EXPECT_EQ(bitmap_before, test::ReadFile(bitmap)) << "the bitmap was saved";
    if (c.change == Change::kUnmounted) {
      EXPECT_FALSE(FileExists(bitmap)) << "the bitmap was saved under the mount point";
    }
    if (c.change == Change::kReplaced)
      EXPECT_TRUE(stranger == test::ReadFile(partial));
    else
      EXPECT_FALSE(FileExists(partial));

    ASSERT_TRUE(Start(&task, nullptr));
    EXPECT_EQ(CDownloadTask::FileLoss::kNone, task.file_loss());
    EXPECT_EQ(c.change != Change::kReplaced, task.TakeFileCreated());
    EXPECT_EQ(0u, task.GetVerifiedSize());
    for (int i = 0; i < 24; ++i)
      Http(&task, data, i);
    EXPECT_EQ(CDownloadTask::STATE_COMPLETED, task.GetState());
    EXPECT_TRUE(data == test::ReadFile(save_path + "file.bin"));
  }
}

// A piece that completes after its task stopped while the save folder is
// away (a disk unplugged once the download was stopped) cannot have its
// bitmap saved: the stopped task keeps its file and bitmap all the same, and
// a start once the folder is back goes on from them.
TEST_F(DownloadTaskTest, ALateSaveOfAStoppedTaskWhoseFolderIsAwayKeepsItsData) {
  const std::string data = MakeData(2 * kPiece);
  std::unique_ptr<CDownloadTask> task = MakeTask(data);
  ASSERT_TRUE(Start(task.get(), nullptr));
  for (int i = 0; i < 7; ++i)
    Http(task.get(), data, i);
  task->SetStopped();
  const std::string folder = save_path_.substr(0, save_path_.size() - 1);
  const std::string aside = folder_.Child("unplugged");
  ASSERT_EQ(0, rename(folder.c_str(), aside.c_str()));
  Http(task.get(), data, 7);
  EXPECT_FALSE(task->file_failed());
  EXPECT_EQ(CDownloadTask::STATE_STOPPED, task->GetState());
  EXPECT_EQ(static_cast<uint64>(kPiece), task->GetVerifiedSize());

  ASSERT_EQ(0, rename(aside.c_str(), folder.c_str()));
  ASSERT_TRUE(Start(task.get(), nullptr));
  EXPECT_EQ(static_cast<uint64>(kPiece), task->GetVerifiedSize());
  ExpectHttpCompletes(task.get(), data, 8);
}

// A probe of the save folder that a program ending before it removed it
// left beside the partial file goes when the task's files are deleted; a
// folder of someone else's at that name stays.
TEST_F(DownloadTaskTest, DeletingTheFilesRemovesAProbeLeftBesideThePartialFile) {
  const std::string data = MakeData(2 * kBlock);
  const std::string probe = Partial() + ".probe";
  for (const bool strangers_folder : {false, true}) {
    SCOPED_TRACE(strangers_folder ? "a stranger's folder" : "a probe file");
    std::unique_ptr<CDownloadTask> task = MakeTask(data);
    ASSERT_TRUE(Start(task.get(), nullptr));
    if (strangers_folder) {
      ASSERT_EQ(0, mkdir(probe.c_str(), 0700));
      ASSERT_TRUE(test::WriteFile(probe + "/kept.txt", "kept"));
    } else {
      ASSERT_TRUE(test::WriteFile(probe, ""));
    }
    task->DeleteFiles();
    RecordingDelegate::SettleAll();
    EXPECT_FALSE(FileExists(Partial()));
    EXPECT_EQ(strangers_folder, FileExists(probe));
    if (strangers_folder) {
      EXPECT_EQ("kept", test::ReadFile(probe + "/kept.txt"));
    }
  }
}

TEST_F(DownloadTaskTest, StartFailureRemovesTheFileItCouldNotMake) {
  // The save folder is a plain file: nothing can be made below it.
  ASSERT_EQ(0, rmdir(save_path_.c_str()));
  ASSERT_TRUE(test::WriteFile(folder_.path() + "/save", "not a folder"));
  const std::string data = MakeData(kBlock);
  std::unique_ptr<CDownloadTask> task = MakeTask(data);
  int error = 0;
  EXPECT_FALSE(Start(task.get(), &error));
  EXPECT_NE(0, error);
  EXPECT_NE(platform::kErrorSharingViolation, error);
  EXPECT_EQ(CDownloadTask::STATE_CREATED, task->GetState());
  EXPECT_FALSE(task->started());
  EXPECT_EQ("not a folder", test::ReadFile(folder_.path() + "/save"));
}

TEST_F(DownloadTaskTest, AFileHeldByAnotherProcessIsLeftAlone) {
  const std::string data = MakeData(kBlock);
  ASSERT_TRUE(test::WriteFile(Partial(), "another program's data"));
  // Another open of the file that denies sharing, as another process holds it.
  const int fd = open(Partial().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(platform::TryLockFile(fd));

  std::unique_ptr<CDownloadTask> task = MakeTask(data);
  EXPECT_FALSE(task->target_open());
  int error = 0;
  EXPECT_FALSE(Start(task.get(), &error));
  EXPECT_EQ(platform::kErrorSharingViolation, error);
  EXPECT_EQ(CDownloadTask::STATE_CREATED, task->GetState());
  EXPECT_EQ("another program's data", test::ReadFile(Partial()));
  // Deleting the task later does not remove it either.
  task->DeleteFiles();
  RecordingDelegate::SettleAll();
  EXPECT_EQ("another program's data", test::ReadFile(Partial()));
  close(fd);
}

TEST_F(DownloadTaskTest, AnEmptyFileCompletesAtOnce) {
  const std::string data;
  std::unique_ptr<CDownloadTask> task = MakeTask(data);
  EXPECT_EQ(CDownloadTask::STATE_CREATED, task->GetState());
  EXPECT_EQ(0, task->GetBlockCount());
  int block = 0, size = 0;
  EXPECT_FALSE(task->AllocHttpRangeInfo(&block, &size));
  EXPECT_FALSE(task->CompleteIfNothingToFetch());  // not started
  ASSERT_TRUE(Start(task.get(), nullptr));
  EXPECT_TRUE(task->CompleteIfNothingToFetch());
  RecordingDelegate::SettleAll();
  EXPECT_EQ(CDownloadTask::STATE_COMPLETED, task->GetState());
  EXPECT_TRUE(FileExists(Final()));
  EXPECT_EQ("", test::ReadFile(Final()));
  EXPECT_FALSE(FileExists(Partial()));
  EXPECT_EQ((std::vector<std::string>{"completed 5"}), delegate_.Events());
  EXPECT_FALSE(task->CompleteIfNothingToFetch());

  // Added again later, the empty final file is the finished task.
  std::unique_ptr<CDownloadTask> again = MakeTask(data);
  EXPECT_EQ(CDownloadTask::STATE_COMPLETED, again->GetState());
}

TEST_F(DownloadTaskTest, ReadBlockReturnsTheShortLastBlock) {
  const std::string data = MakeData(40000);
  std::unique_ptr<CDownloadTask> task = MakeTask(data);
  std::string out;
  EXPECT_FALSE(task->ReadBlock(0, out));  // no file yet
  ASSERT_TRUE(Start(task.get(), nullptr));
  Http(task.get(), data, 1);
  ASSERT_TRUE(task->ReadBlock(1, out));
  EXPECT_EQ(7232u, out.size());
  EXPECT_EQ(data.substr(kBlock), out);
  EXPECT_FALSE(task->ReadBlock(2, out));
}

TEST_F(DownloadTaskTest, ReadBlockIntoABufferGivesOnlyAWholeBlock) {
  const std::string data = MakeData(40000);
  std::unique_ptr<CDownloadTask> task = MakeTask(data);
  std::vector<unsigned char> buffer(kBlock);
  EXPECT_EQ(0u, task->ReadBlock(0, buffer.data(), kBlock));  // no file yet
  ASSERT_TRUE(Start(task.get(), nullptr));
  Http(task.get(), data, 1);
  EXPECT_EQ(7232u, task->ReadBlock(1, buffer.data(), kBlock));
  EXPECT_EQ(data.substr(kBlock), std::string(buffer.begin(), buffer.begin() + 7232));
  EXPECT_EQ(0u, task->ReadBlock(1, buffer.data(), 7231));
  EXPECT_EQ(0u, task->ReadBlock(2, buffer.data(), kBlock));
  // A file shortened behind the task's back reads short: no block.
  ASSERT_EQ(0, truncate(Partial().c_str(), 35000));
  EXPECT_EQ(0u, task->ReadBlock(1, buffer.data(), kBlock));
}

TEST_F(DownloadTaskTest, DeleteFilesRemovesTheTargetButNotTheSavedBitmap) {
  const std::string data = MakeData(3 * kPiece);
  std::unique_ptr<CDownloadTask> task = MakeTask(data);
  ASSERT_TRUE(Start(task.get(), nullptr));
  for (int i = 0; i < 8; ++i)
    Http(task.get(), data, i);
  const std::string bitmap = save_path_ + task->GetKey() + ".bbm";
  ASSERT_TRUE(FileExists(bitmap));
  ASSERT_TRUE(FileExists(EngineBitmap()));
  task->DeleteFiles();
  RecordingDelegate::SettleAll();
  EXPECT_FALSE(FileExists(Partial()));
  EXPECT_FALSE(FileExists(EngineBitmap()));
  EXPECT_TRUE(FileExists(bitmap));
  EXPECT_FALSE(task->target_open());
}

TEST_F(DownloadTaskTest, SavePathWithoutTrailingSeparatorStaysInsideTheFolder) {
  const std::string data = MakeData(kBlock);
  CDownloadTask task(&delegate_, settings_, task_test::KeyOf(data),
                     folder_.path() + "/plain", CDownloadTask::STATE_CREATED);
  Init(&task, SeedInfoFor(data, 7, "x.bin"), std::string());
  ASSERT_TRUE(Start(&task, nullptr));
  EXPECT_TRUE(FileExists(folder_.path() + "/plain/x.bin.ql"));
  EXPECT_FALSE(FileExists(folder_.path() + "/plainx.bin.ql"));
  EXPECT_EQ(folder_.path() + "/plain", task.GetSavePath());
}

TEST_F(DownloadTaskTest, PieceDigestsInUpperCaseVerify) {
  const std::string data = MakeData(kBlock);
  TaskSeedInfo seed = SeedInfoFor(data, 42, "file.bin");
  for (char& c : seed.pieces_md5)
    c = static_cast<char>(toupper(c));
  CDownloadTask task(&delegate_, settings_, task_test::KeyOf(data), save_path_,
                     CDownloadTask::STATE_CREATED);
  Init(&task, seed, std::string());
  ASSERT_TRUE(Start(&task, nullptr));
  EXPECT_EQ(0, Http(&task, data, 0));
  EXPECT_EQ(CDownloadTask::STATE_COMPLETED, task.GetState());
}

// Pieces checked off the I/O thread ------------------------------------------

// Has the task's pieces checked on worker threads, as the engine does; the
// test's thread plays the I/O thread.
class CheckingDelegate : public RecordingDelegate {
 public:
  CheckingDelegate() : work_(io_service_), checker_(io_service_, 2) {}

  PieceChecker* GetPieceChecker() override { return &checker_; }
  void HttpChecksGivenUp(CDownloadTask* task, const void* source) override {
    given_up.push_back(source);
  }

  // Hands back every result asked for so far, and what they set off.
  void RunChecks() {
    for (;;) {
      RecordingDelegate::SettleAll();
      if (checker_.pending() == 0)
        return;
      io_service_.run_one();
    }
  }
  size_t pending() const { return checker_.pending(); }
  size_t checks_at_once() const { return checker_.checks_at_once(); }

  std::vector<const void*> given_up;

 protected:
  boost::asio::io_service io_service_;

 private:
  boost::asio::io_service::work work_;
  PieceChecker checker_;
};

class OffThreadCheckTest : public DownloadTaskTest {
 protected:
  struct Step {
    bool peer;
    int block;
    bool bad;            // one byte of the block is wrong
    int connection = 0;  // which HTTP connection hands the block in
  };
  // What a run leaves behind.
  struct Outcome {
    std::vector<std::string> lines;
    uint64 http_verified;
    uint64 p2p_verified;
    int state;
    uint64 verified;
    std::string states;
    std::string file;
    std::string saved_bitmap;
    uint64 checked_as_received;
  };

  // Runs |steps| on a task of its own (in |folder|, with task id |id|);
  // with |checking|, the results of the checks come back after each step.
  Outcome Run(const std::string& data,
              const std::vector<Step>& steps,
              const std::string& folder,
              uint64 id,
              CheckingDelegate* checking) {
    RecordingDelegate inline_delegate;
    RecordingDelegate* delegate = checking ? checking : &inline_delegate;
    const std::string save_path = save_path_ + folder + "/";
    mkdir(save_path.c_str(), 0700);
    CDownloadTask task(delegate, settings_, task_test::KeyOf(data), save_path,
                       CDownloadTask::STATE_CREATED);
    Init(&task, SeedInfoFor(data, id, "file.bin"), std::string());
    EXPECT_TRUE(Start(&task, nullptr));
    for (const Step& step : steps) {
      std::string bytes = data;
      if (step.bad)
        bytes[static_cast<size_t>(step.block) * kBlock + 3] ^= 0x21;
      if (step.peer) {
        Peer(&task, bytes, step.block);
      } else {
        const size_t at = static_cast<size_t>(step.block) * kBlock;
        static_cast<void>(task.HttpCompleteBlock(
            step.block, reinterpret_cast<const unsigned char*>(bytes.data() + at),
            static_cast<int>(std::min<size_t>(kBlock, bytes.size() - at)),
            &kConnections[step.connection]));
      }
      if (checking)
        checking->RunChecks();
      else
        delegate->Settle();
    }
    Outcome outcome;
    outcome.lines = delegate->lines;
    outcome.http_verified = delegate->http_verified;
    outcome.p2p_verified = delegate->p2p_verified;
    outcome.state = task.GetState();
    outcome.verified = task.GetVerifiedSize();
    std::vector<unsigned char> states;
    task.CopyBlockStates(states);
    outcome.states = States(states);
    outcome.file = test::ReadFile(save_path + "file.bin");
    outcome.saved_bitmap = test::ReadFile(save_path + task.GetKey() + ".bbm");
    outcome.checked_as_received = task.pieces_checked_as_received();
    return outcome;
  }

  static std::vector<Step> Http(int first, int end, bool bad = false) {
    std::vector<Step> steps;
    for (int block = first; block < end; ++block)
      steps.push_back(Step{false, block, bad});
    return steps;
  }
  static std::vector<Step> Peer(int first, int end, bool bad = false) {
    std::vector<Step> steps = Http(first, end, bad);
    for (Step& step : steps)
      step.peer = true;
    return steps;
  }
  // |steps| handed in by HTTP connection |connection| (0 or 1).
  static std::vector<Step> On(int connection, std::vector<Step> steps) {
    for (Step& step : steps)
      step.connection = connection;
    return steps;
  }
  static std::vector<Step> Join(std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> steps;
    for (const std::vector<Step>& part : parts)
      steps.insert(steps.end(), part.begin(), part.end());
    return steps;
  }
  using DownloadTaskTest::Http;
  using DownloadTaskTest::Peer;

  // What the HTTP blocks name as their source.
  static const char kConnections[2];
};

const char OffThreadCheckTest::kConnections[2] = {};

TEST_F(OffThreadCheckTest, ResultsMatchThoseOfChecksOnTheIoThread) {
  const struct {
    const char* name;
    size_t size;
    std::vector<Step> steps;
    // Pieces checked from their bytes as they arrived rather than read back:
    // those whose blocks came in order from one connection.
    uint64 checked_as_received;
  } kCases[] = {
      {"in order", kPiece + kBlock + 1000, Http(0, 10), 2},
      {"a failed piece takes its saved blocks back", 3 * kPiece,
       Join({Http(0, 7), Http(8, 9, true), Http(9, 15), Http(16, 18), Http(15, 16),
             Http(8, 16), Http(7, 8), Http(18, 24)}),
       4},
      {"out of order", 2 * kPiece, Join({Http(1, 8), Http(0, 1), Http(8, 16)}), 1},
      {"two connections in one piece", 2 * kPiece,
       Join({Http(0, 4), On(1, Http(4, 8)), On(1, Http(8, 16))}), 1},
      {"a corrupted block in order, then the piece again", kPiece + 5,
       Join({Http(0, 3), Http(3, 4, true), Http(4, 9), Http(0, 8)}), 3},
      {"peers and HTTP, a failed peer piece", 2 * kPiece,
       Join({Peer(0, 3), Http(3, 8), Peer(8, 9, true), Peer(9, 16), Http(8, 16)}), 1},
      {"a peer block inside an HTTP piece", 2 * kPiece,
       Join({Http(0, 3), Peer(3, 4), Http(4, 16)}), 1},
      {"peers given up", 2 * kBlock,
       Join({Peer(1, 2), Peer(0, 1, true), Peer(1, 2), Peer(0, 1, true),
             Peer(1, 2), Peer(0, 1, true), Peer(1, 2), Peer(0, 1, true),
             Peer(1, 2), Peer(0, 1, true), Peer(1, 2), Peer(0, 1, true),
             Peer(1, 2), Peer(0, 1, true), Peer(1, 2), Peer(0, 1, true),
             Peer(1, 2), Peer(0, 1, true), Peer(1, 2), Peer(0, 1, true),
             Peer(0, 2), Http(0, 2)}),
       1},
  };
  uint64 id = 100;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string data = MakeData(c.size, static_cast<int>(id));
    const Outcome expected =
        Run(data, c.steps, "inline" + std::to_string(id), id, nullptr);
    CheckingDelegate checking;
    const Outcome outcome =
        Run(data, c.steps, "checked" + std::to_string(id), id + 1, &checking);
    id += 2;
    EXPECT_EQ(CDownloadTask::STATE_COMPLETED, expected.state);
    EXPECT_EQ(data, expected.file);
    EXPECT_EQ(expected.lines, outcome.lines);
    EXPECT_EQ(expected.http_verified, outcome.http_verified);
    EXPECT_EQ(expected.p2p_verified, outcome.p2p_verified);
    EXPECT_EQ(expected.state, outcome.state);
    EXPECT_EQ(expected.verified, outcome.verified);
    EXPECT_EQ(expected.states, outcome.states);
    EXPECT_EQ(expected.file, outcome.file);
    EXPECT_EQ(expected.saved_bitmap, outcome.saved_bitmap);
    EXPECT_EQ(c.checked_as_received, expected.checked_as_received);
    EXPECT_EQ(c.checked_as_received, outcome.checked_as_received);
  }
}

// A source that keeps a piece's blocks in its own buffer, as an HTTP
// connection does: it holds |piece| (or nothing, when |holds| is false).
class InPlaceSource : public PieceBuffer {
 public:
  InPlaceSource(const std::string& piece, bool holds)
      : buffer_(std::make_shared<Bytes>(kPiece)), holds_(holds) {
    std::copy(piece.begin(), piece.end(), buffer_->begin());
  }

  bool SwapPiece(int piece, uint32 size, std::shared_ptr<Bytes>* spare) override {
    asked.push_back(std::to_string(piece) + " " + std::to_string(size));
    if (!holds_)
      return false;
    buffer_.swap(*spare);
    holds_ = false;
    return true;
  }
  // The buffer the source fills next.
  const Bytes& buffer() const { return *buffer_; }

  std::vector<std::string> asked;

 private:
  std::shared_ptr<Bytes> buffer_;
  bool holds_;
};

TEST_F(OffThreadCheckTest, APieceHeldInPlaceIsCheckedFromTheSourcesBuffer) {
  const std::string data = MakeData(kPiece + 5000, 71);
  const struct {
    const char* name;
    bool holds;      // the source's buffer holds the first piece
    bool corrupted;  // ... with one wrong byte (the file gets the right ones)
    uint64 checked_as_received;
    uint64 verified;
  } kCases[] = {
      {"held", true, false, 1, kPiece + 5000},
      {"not held: read back", false, false, 0, kPiece + 5000},
      {"held, but not what was written", true, true, 1, 5000},
  };
  uint64 id = 300;
  for (const auto& c : kCases) {
    for (const bool off_thread : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (off_thread ? ", off the I/O thread" : ""));
      std::string held = data.substr(0, kPiece);
      if (c.corrupted)
        held[kBlock + 7] ^= 0x40;
      InPlaceSource source(held, c.holds);
      RecordingDelegate inline_delegate;
      CheckingDelegate checking;
      RecordingDelegate* delegate =
          off_thread ? static_cast<RecordingDelegate*>(&checking) : &inline_delegate;
      const std::string save_path = save_path_ + "in_place" + std::to_string(id) + "/";
      mkdir(save_path.c_str(), 0700);
      CDownloadTask task(delegate, settings_, task_test::KeyOf(data), save_path,
                         CDownloadTask::STATE_CREATED);
      Init(&task, SeedInfoFor(data, id++, "file.bin"), std::string());
      ASSERT_TRUE(Start(&task, nullptr));
      for (int block = 0; block < 9; ++block) {
        const size_t at = static_cast<size_t>(block) * kBlock;
        static_cast<void>(task.HttpCompleteBlock(
            block, reinterpret_cast<const unsigned char*>(data.data() + at),
            static_cast<int>(std::min<size_t>(kBlock, data.size() - at)), &source,
            &source));
        checking.RunChecks();
      }
      // Asked once for each piece its block completed.
      EXPECT_EQ(std::vector<std::string>({"0 262144", "1 5000"}), source.asked);
      EXPECT_EQ(c.checked_as_received, task.pieces_checked_as_received());
      EXPECT_EQ(c.verified, task.GetVerifiedSize());
      // A source that handed its buffer over got one of a piece's size.
      EXPECT_EQ(static_cast<size_t>(kPiece), source.buffer().size());
    }
  }
}

// A source that holds every piece it is asked for: the file's bytes.
class WholeFileSource : public PieceBuffer {
 public:
  explicit WholeFileSource(const std::string& data) : data_(data) {}

  bool SwapPiece(int piece, uint32 size, std::shared_ptr<Bytes>* spare) override {
    ++asked;
    const size_t at = static_cast<size_t>(piece) * kPiece;
    std::copy(data_.begin() + at, data_.begin() + at + size, (*spare)->begin());
    return true;
  }

  int asked = 0;

 private:
  const std::string data_;
};

TEST_F(OffThreadCheckTest, ChecksFallingBehindReadPiecesBackInsteadOfHoldingThem) {
  const size_t kPieces = CDownloadTask::kMostPiecesHeldForChecks + 8;
  const std::string data = MakeData(kPieces * kPiece, 72);
  WholeFileSource source(data);
  CheckingDelegate checking;
  CDownloadTask task(&checking, settings_, task_test::KeyOf(data), save_path_,
                     CDownloadTask::STATE_CREATED);
  Init(&task, SeedInfoFor(data, 400, "file.bin"), std::string());
  ASSERT_TRUE(Start(&task, nullptr));
  // No check comes back until every block is in; each block's write is
  // made before the next comes.
  for (size_t block = 0; block < kPieces * kBlocksPerPiece; ++block) {
    static_cast<void>(task.HttpCompleteBlock(
        static_cast<int>(block),
        reinterpret_cast<const unsigned char*>(data.data() + block * kBlock), kBlock,
        &source, &source));
    checking.Settle();
  }
  EXPECT_EQ(kPieces, checking.pending());
  EXPECT_EQ(static_cast<int>(CDownloadTask::kMostPiecesHeldForChecks), source.asked);
  checking.RunChecks();
  EXPECT_EQ(CDownloadTask::STATE_COMPLETED, task.GetState());
  EXPECT_EQ(CDownloadTask::kMostPiecesHeldForChecks, task.pieces_checked_as_received());
}

// Checks falling behind have pieces read back from the file once their
// writes are made: while those writes wait for a disk that does not answer,
// the piece is handed on from the task's write queue, so that handing in
// blocks never waits on the engine's thread; once the disk answers every
// piece is checked and the file is whole.
TEST_F(OffThreadCheckTest, APieceReadBackWhileItsWritesWaitHoldsUpNoHandIn) {
  class WritingDelegate : public CheckingDelegate {
   public:
    // Runs the engine's handlers until |done| holds.
    void RunUntil(const std::function<bool()>& done) {
      while (!done()) {
        if (PollWriter() == 0)
          io_service_.run_one_for(std::chrono::milliseconds(10));
      }
    }
  };
  // Pieces whose writes wait are held up to twice the usual number; the
  // rest are read back.
  const size_t kPieces = 2 * CDownloadTask::kMostPiecesHeldForChecks + 4;
  const std::string data = MakeData(kPieces * kPiece, 73);
  // Hands every block in, on a thread playing the engine's, with the task's
  // writes held while |held|; then lets them go and runs the checks.
  struct Run {
    std::mutex mutex;
    std::condition_variable changed;
    bool handed_in = false;
    bool go_on = false;
    std::chrono::steady_clock::duration took{};
    int state = 0;
    uint64 checked_as_received = 0;
  };
  auto run = [&](const std::string& save_path, test::WriteFaults* held, Run* out) {
    WholeFileSource source(data);
    WritingDelegate delegate;
    CDownloadTask task(&delegate, settings_, task_test::KeyOf(data), save_path,
                       CDownloadTask::STATE_CREATED);
    Init(&task, SeedInfoFor(data, 401, "file.bin"), std::string());
    EXPECT_TRUE(Start(&task, nullptr));
    if (held)
      held->HoldWrites("file.bin.ql");
    const auto began = std::chrono::steady_clock::now();
    for (size_t block = 0; block < kPieces * kBlocksPerPiece; ++block) {
      static_cast<void>(task.HttpCompleteBlock(
          static_cast<int>(block),
          reinterpret_cast<const unsigned char*>(data.data() + block * kBlock), kBlock,
          &source, &source));
    }
    {
      std::unique_lock<std::mutex> lock(out->mutex);
      out->took = std::chrono::steady_clock::now() - began;
      out->handed_in = true;
      out->changed.notify_all();
      out->changed.wait(lock, [out] { return out->go_on; });
    }
    delegate.RunUntil([&] { return task.GetState() == CDownloadTask::STATE_COMPLETED; });
    out->state = task.GetState();
    out->checked_as_received = task.pieces_checked_as_received();
  };
  auto go_on = [](Run* out) {
    std::lock_guard<std::mutex> lock(out->mutex);
    out->go_on = true;
    out->changed.notify_all();
  };

  // A reference run on a disk that answers.
  const std::string reference_path = save_path_ + "reference/";
  ASSERT_EQ(0, mkdir(reference_path.c_str(), 0700));
  Run reference;
  go_on(&reference);
  run(reference_path, nullptr, &reference);
  ASSERT_EQ(CDownloadTask::STATE_COMPLETED, reference.state);

  test::WriteFaults disk(save_path_);
  Run held;
  std::thread engine([&] { run(save_path_, &disk, &held); });
  bool handed_in;
  {
    std::unique_lock<std::mutex> lock(held.mutex);
    handed_in = held.changed.wait_for(lock,
                                      std::max<std::chrono::steady_clock::duration>(
                                          std::chrono::seconds(20), 50 * reference.took),
                                      [&] { return held.handed_in; });
  }
  // Every block handed in while the writes wait (a hand-in that waited for
  // them is let go here).
  EXPECT_TRUE(handed_in) << "a piece's read-back waited for its writes";
  EXPECT_TRUE(disk.WaitForHeldWrites(1, std::chrono::seconds(20)));
  disk.ReleaseWrites();
  go_on(&held);
  engine.join();
  EXPECT_EQ(CDownloadTask::STATE_COMPLETED, held.state);
  EXPECT_EQ(2 * CDownloadTask::kMostPiecesHeldForChecks, held.checked_as_received);
  EXPECT_TRUE(data == test::ReadFile(Final()));
}

TEST_F(OffThreadCheckTest, APieceUnderCheckIsNeverSavedWhole) {
  const std::string data = MakeData(4 * kPiece);
  CheckingDelegate checking;
  CDownloadTask task(&checking, settings_, task_test::KeyOf(data), save_path_,
                     CDownloadTask::STATE_CREATED);
  Init(&task, SeedInfoFor(data, 42, "file.bin"), std::string());
  ASSERT_TRUE(Start(&task, nullptr));
  // Piece 0 complete and under check; then 16 blocks of pieces 1 to 3, none
  // complete, which saves the pending blocks.
  for (int block = 0; block < 8; ++block)
    EXPECT_EQ(kBlock, Http(&task, data, block));
  ASSERT_EQ(1u, checking.pending());
  for (int block : {8, 9, 10, 11, 12, 13, 14, 16, 17, 18, 19, 20, 21, 22, 24, 25})
    Http(&task, data, block);
  const std::string bitmap = save_path_ + task.GetKey() + ".bbm";
  std::string saved = test::ReadFile(bitmap);
  ASSERT_EQ(32u, saved.size());
  // A crash now would fetch piece 0 again rather than trust it unchecked.
  EXPECT_EQ(std::string(8, BBMFLAG_HTTP_COMPLETE), saved.substr(0, 8));
  EXPECT_EQ(std::string(7, BBMFLAG_HTTP_SAVED), saved.substr(8, 7));
  EXPECT_EQ(16u * kBlock, task.bitmap().verified_size());
  EXPECT_EQ(0u, task.GetVerifiedSize());

  checking.RunChecks();
  saved = test::ReadFile(bitmap);
  EXPECT_EQ(std::string(8, BBMFLAG_VERIFIED), saved.substr(0, 8));
  EXPECT_EQ(24u * kBlock, task.bitmap().verified_size());
  // Only the checked piece counts as verified.
  EXPECT_EQ(static_cast<uint64>(kPiece), task.GetVerifiedSize());
  EXPECT_EQ(static_cast<uint64>(kPiece), checking.http_verified);
}

TEST_F(OffThreadCheckTest, AFailedCheckThatGivesHttpUpNamesTheConnection) {
  const std::string data = MakeData(kBlock);
  std::string bad = data;
  bad[0] ^= 1;
  CheckingDelegate checking;
  CDownloadTask task(&checking, settings_, task_test::KeyOf(data), save_path_,
                     CDownloadTask::STATE_CREATED);
  Init(&task, SeedInfoFor(data, 42, "file.bin"), std::string());
  ASSERT_TRUE(Start(&task, nullptr));
  const int connection = 0;
  for (int failure = 1; failure <= 11; ++failure) {
    EXPECT_EQ(
        0, task.HttpCompleteBlock(0, reinterpret_cast<const unsigned char*>(bad.data()),
                                  kBlock, &connection));
    EXPECT_TRUE(checking.given_up.empty());
    checking.RunChecks();
  }
  EXPECT_EQ((std::vector<const void*>{&connection}), checking.given_up);
  EXPECT_EQ(11u, task.bitmap().http_retrys());
}

// A file resumed from has the pieces its bitmap holds as verified checked
// again by the checker, a few at a time, while the rest is fetched: a piece
// that no longer matches is fetched again, and peers neither see nor get the
// pieces before their check.
TEST_F(OffThreadCheckTest, AResumedFileHasItsSavedPiecesCheckedAgain) {
  const int kPieces = 12;
  const std::string data = MakeData(kPieces * kPiece);
  // Pieces 0 to 9 saved as verified, but piece 3 holds other bytes; 10 and
  // 11 were never fetched.
  std::string partial = data;
  partial[3 * kPiece + 77] ^= 0x40;
  std::fill(partial.begin() + 10 * kPiece, partial.end(), '\0');
  ASSERT_TRUE(test::WriteFile(Partial(), partial));
  const std::string saved = std::string(10 * 8, '\x08') + std::string(2 * 8, '\x01');
  CheckingDelegate checking;
  CDownloadTask task(&checking, settings_, task_test::KeyOf(data), save_path_,
                     CDownloadTask::STATE_CREATED);
  Init(&task, SeedInfoFor(data, 42, "file.bin"), saved);
  EXPECT_EQ(10u, task.pieces_to_recheck());
  EXPECT_EQ(0u, checking.pending());
  std::vector<unsigned char> states;
  task.CopyBlockStates(states);
  EXPECT_EQ(std::string(kPieces * 8, '0').replace(80, 16, std::string(16, '1')),
            States(states));
  std::string block;
  EXPECT_FALSE(task.ReadBlock(0, block));

  ASSERT_TRUE(Start(&task, nullptr));
  EXPECT_EQ(std::min<size_t>(10, checking.checks_at_once()), checking.pending());
  EXPECT_FALSE(task.IsComplete());
  checking.RunChecks();
  EXPECT_EQ(0u, task.pieces_to_recheck());
  EXPECT_EQ(CDownloadTask::STATE_DOWNLOADING, task.GetState());
  task.CopyBlockStates(states);
  EXPECT_EQ(std::string(24, '8') + std::string(8, '0') + std::string(48, '8') +
                std::string(16, '1'),
            States(states));
  EXPECT_EQ(static_cast<uint64>(9 * kPiece), task.GetVerifiedSize());
  EXPECT_TRUE(task.ReadBlock(0, block));
  // The rechecks charge no source.
  EXPECT_EQ(0u, task.bitmap().http_retrys());

  for (int piece : {3, 10, 11}) {
    for (int i = piece * 8; i < piece * 8 + 8; ++i)
      static_cast<void>(Http(&task, data, i));
    checking.RunChecks();
  }
  EXPECT_EQ(CDownloadTask::STATE_COMPLETED, task.GetState());
  EXPECT_TRUE(data == test::ReadFile(Final()));
}

// Re-checks are handed out only while the task downloads and the engine
// runs: after a stop of the task or of the engine those under way finish and
// the others wait for the next start.
TEST_F(OffThreadCheckTest, ReChecksWaitWhileTheTaskOrTheEngineIsStopped) {
  // More pieces than the checker takes at once.
  const size_t at_once = CheckingDelegate().checks_at_once();
  const int kPieces = static_cast<int>(at_once) + 4;
  const std::string data = MakeData(kPieces * kPiece);
  const struct Case {
    const char* name;
    bool engine_stops;
  } cases[] = {{"the task stops", false}, {"the engine stops", true}};
  int id = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string save_path = save_path_ + std::to_string(id) + "/";
    mkdir(save_path.c_str(), 0700);
    ASSERT_TRUE(test::WriteFile(save_path + "file.bin.ql", data));
    CheckingDelegate checking;
    CDownloadTask task(&checking, settings_, task_test::KeyOf(data), save_path,
                       CDownloadTask::STATE_CREATED);
    const size_t held = static_cast<size_t>(kPieces - 1);
    Init(&task, SeedInfoFor(data, id++, "file.bin"),
         std::string(held * 8, '\x08') + std::string(8, '\x01'));
    ASSERT_TRUE(Start(&task, nullptr));
    EXPECT_EQ(at_once, checking.pending());
    if (c.engine_stops)
      task.StopRechecks();
    else
      task.SetStopped();
    checking.RunChecks();
    EXPECT_EQ(held - at_once, task.pieces_to_recheck());
    EXPECT_FALSE(task.IsComplete());

    task.SetStopped();
    ASSERT_TRUE(Start(&task, nullptr));
    checking.RunChecks();
    EXPECT_EQ(0u, task.pieces_to_recheck());
    EXPECT_EQ(static_cast<uint64>(held * kPiece), task.GetVerifiedSize());
  }
}

// A task stopped while the last of its resumed pieces is checked again
// completes when that check passes, as after the check of the piece that
// completes a file: no later start finds it complete.
TEST_F(OffThreadCheckTest, ATaskStoppedWhileItsLastPieceIsCheckedAgainCompletes) {
  // Stops the task at its first progress: the check of the piece fetched.
  class StoppingDelegate : public CheckingDelegate {
   public:
    void ReportTaskProgress(CDownloadTask* task) override {
      CheckingDelegate::ReportTaskProgress(task);
      if (task->GetState() == CDownloadTask::STATE_DOWNLOADING)
        task->SetStopped();
    }
  };
  const int kPieces = 10;
  const std::string data = MakeData(kPieces * kPiece);
  ASSERT_TRUE(test::WriteFile(Partial(), data));
  StoppingDelegate checking;
  CDownloadTask task(&checking, settings_, task_test::KeyOf(data), save_path_,
                     CDownloadTask::STATE_CREATED);
  Init(&task, SeedInfoFor(data, 42, "file.bin"),
       std::string(9 * 8, '\x08') + std::string(8, '\x01'));
  ASSERT_TRUE(Start(&task, nullptr));
  // Eight re-checks go to the checker, then the check of piece 9; the ninth
  // re-check follows the first eight results, and its result comes last.
  for (int i = 72; i < 80; ++i)
    static_cast<void>(Http(&task, data, i));
  checking.RunChecks();
  EXPECT_EQ(0u, task.pieces_to_recheck());
  EXPECT_EQ(CDownloadTask::STATE_COMPLETED, task.GetState());
  EXPECT_TRUE(data == test::ReadFile(Final()));
  EXPECT_EQ(1, std::count(checking.lines.begin(), checking.lines.end(), "completed 5"));
}

// The checks of pieces written whole before a full disk stopped the task
// still count when they come back: a piece that matches is verified (the
// host sees it), one that does not is left to the next start, charged to no
// source, as the disk may have spoiled it. The start goes on from there.
TEST_F(OffThreadCheckTest, ChecksOfPiecesWrittenBeforeAFullDiskStillCount) {
  const std::string data = MakeData(2 * kPiece);
  const struct Case {
    const char* name;
    bool bad;
  } cases[] = {{"the piece matches", false}, {"the piece does not match", true}};
  uint64 id = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string save_path = save_path_ + std::to_string(id) + "/";
    mkdir(save_path.c_str(), 0700);
    CheckingDelegate checking;
    CDownloadTask task(&checking, settings_, task_test::KeyOf(data), save_path,
                       CDownloadTask::STATE_CREATED);
    Init(&task, SeedInfoFor(data, id++, "file.bin"), std::string());
    ASSERT_TRUE(Start(&task, nullptr));
    std::string bytes = data;
    if (c.bad)
      bytes[5 * kBlock + 9] ^= 0x08;
    for (int block = 0; block < 8; ++block)
      Http(&task, bytes, block);
    ASSERT_EQ(1u, checking.pending());
    {
      // Taken and queued: its write fails on the writer's thread, which
      // stops the task.
      ScopedFileSizeLimit limit(kPiece);
      EXPECT_EQ(kBlock, Http(&task, data, 8));
    }
    ASSERT_TRUE(task.file_failed());
    ASSERT_EQ(CDownloadTask::STATE_STOPPED, task.GetState());
    checking.lines.clear();

    checking.RunChecks();
    EXPECT_EQ(CDownloadTask::STATE_STOPPED, task.GetState());
    EXPECT_EQ(0u, task.bitmap().http_retrys());
    if (c.bad) {
      EXPECT_EQ(0u, task.GetVerifiedSize());
      EXPECT_EQ(std::vector<std::string>(), checking.Events());
    } else {
      EXPECT_EQ(static_cast<uint64>(kPiece), task.GetVerifiedSize());
      EXPECT_EQ(static_cast<uint64>(kPiece), checking.http_verified);
      EXPECT_EQ(std::vector<std::string>{"progress"}, checking.Events());
      EXPECT_EQ(BBMFLAG_VERIFIED, task.block_state(0));
    }

    ASSERT_TRUE(Start(&task, nullptr));
    checking.RunChecks();
    EXPECT_EQ(c.bad ? 0u : static_cast<uint64>(kPiece), task.GetVerifiedSize());
    for (int block = c.bad ? 0 : 8; block < 16; ++block)
      Http(&task, data, block);
    checking.RunChecks();
    EXPECT_EQ(CDownloadTask::STATE_COMPLETED, task.GetState());
    EXPECT_TRUE(data == test::ReadFile(save_path + "file.bin"));
    EXPECT_EQ(0u, task.bitmap().http_retrys());
  }
}

// Has pieces checked off the I/O thread only while |use_checker| is set; at
// other times they are checked on the I/O thread.
class SwitchedCheckingDelegate : public CheckingDelegate {
 public:
  PieceChecker* GetPieceChecker() override {
    return use_checker ? CheckingDelegate::GetPieceChecker() : nullptr;
  }
  bool use_checker = true;
};

// A file failure while pieces of a resumed file are checked again, its
// bitmap complete but for them: their checks no longer count, and the next
// start checks the file again from the start and completes it.
TEST_F(OffThreadCheckTest, AFileFailureWhileRechecksAreOutLeavesThemToTheNextStart) {
  const int kPieces = 11;
  const std::string data = MakeData(kPieces * kPiece);
  ASSERT_TRUE(test::WriteFile(Partial(), data));
  SwitchedCheckingDelegate checking;
  CDownloadTask task(&checking, settings_, task_test::KeyOf(data), save_path_,
                     CDownloadTask::STATE_CREATED);
  Init(&task, SeedInfoFor(data, 42, "file.bin"),
       std::string(10 * 8, '\x08') + std::string(8, '\x01'));
  ASSERT_TRUE(Start(&task, nullptr));
  ASSERT_EQ(std::min<size_t>(10, checking.checks_at_once()), checking.pending());
  // The last piece, checked at once, completes the bitmap; its save finds
  // the save folder away (a disk unplugged) and stops the task.
  checking.use_checker = false;
  for (int block = 80; block < 87; ++block)
    Http(&task, data, block);
  const std::string folder = save_path_.substr(0, save_path_.size() - 1);
  const std::string aside = folder_.Child("unplugged");
  ASSERT_EQ(0, rename(folder.c_str(), aside.c_str()));
  Http(&task, data, 87);
  ASSERT_TRUE(task.file_failed());
  ASSERT_EQ(CDownloadTask::STATE_STOPPED, task.GetState());
  ASSERT_TRUE(task.bitmap().IsComplete());
  ASSERT_EQ(0, rename(aside.c_str(), folder.c_str()));
  checking.use_checker = true;
  checking.RunChecks();
  EXPECT_FALSE(task.IsComplete());
  EXPECT_FALSE(FileExists(Final()));

  ASSERT_TRUE(Start(&task, nullptr));
  EXPECT_EQ(static_cast<size_t>(kPieces), task.pieces_to_recheck());
  EXPECT_FALSE(FileExists(Final()));
  checking.RunChecks();
  EXPECT_EQ(0u, task.pieces_to_recheck());
  EXPECT_EQ(CDownloadTask::STATE_COMPLETED, task.GetState());
  EXPECT_TRUE(data == test::ReadFile(Final()));
}

// A re-check the file does not let the checker read (an I/O error of its
// disk) says nothing of the piece: the piece is not fetched again, no source
// is charged, and a downloading task stops with the disk's I/O error (a
// task stopped meanwhile just waits); the next start once the disk reads
// again checks the pieces and goes on from the file.
TEST_F(OffThreadCheckTest, AReCheckTheFileCannotReadStopsTheTaskWithTheDisksError) {
  const int kPieces = 10;
  const std::string data = MakeData(kPieces * kPiece);
  const struct Case {
    const char* name;
    bool stopped;  // the task is stopped while the checks are out
  } cases[] = {{"downloading", false}, {"stopped", true}};
  int id = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string save_path = save_path_ + std::to_string(id) + "/";
    mkdir(save_path.c_str(), 0700);
    std::string partial = data;
    std::fill(partial.begin() + 9 * kPiece, partial.end(), '\0');
    ASSERT_TRUE(test::WriteFile(save_path + "file.bin.ql", partial));
    CheckingDelegate checking;
    CDownloadTask task(&checking, settings_, task_test::KeyOf(data), save_path,
                       CDownloadTask::STATE_CREATED);
    Init(&task, SeedInfoFor(data, id++, "file.bin"),
         std::string(9 * 8, '\x08') + std::string(8, '\x01'));
    ASSERT_EQ(9u, task.pieces_to_recheck());
    {
      test::WriteFaults disk(save_path);
      disk.FailReads(EIO);
      ASSERT_TRUE(Start(&task, nullptr));
      if (c.stopped)
        task.SetStopped();
      checking.RunChecks();
      EXPECT_GT(disk.failed_reads(), 0u);
    }
    EXPECT_EQ(9u, task.pieces_to_recheck());
    EXPECT_EQ(static_cast<uint64>(9 * kPiece), task.bitmap().verified_size());
    EXPECT_EQ(std::string(72, '8') + std::string(8, '1'), States(task.bitmap().states()));
    EXPECT_EQ(0u, task.bitmap().http_retrys());
    EXPECT_EQ(CDownloadTask::STATE_STOPPED, task.GetState());
    EXPECT_EQ(!c.stopped, task.file_failed());
    EXPECT_EQ(c.stopped ? 0 : EIO, task.file_error());
    EXPECT_TRUE(FileExists(save_path + "file.bin.ql"));

    ASSERT_TRUE(Start(&task, nullptr));
    EXPECT_FALSE(task.TakeFileCreated());
    checking.RunChecks();
    EXPECT_EQ(0u, task.pieces_to_recheck());
    EXPECT_EQ(static_cast<uint64>(9 * kPiece), task.GetVerifiedSize());
    for (int i = 72; i < 80; ++i)
      static_cast<void>(Http(&task, data, i));
    checking.RunChecks();
    EXPECT_EQ(CDownloadTask::STATE_COMPLETED, task.GetState());
    EXPECT_TRUE(data == test::ReadFile(save_path + "file.bin"));
  }
}

// A piece read back for its check (its blocks did not arrive in order from
// one source) that the disk will not read is not a piece with wrong bytes: a
// downloading task stops with the disk's I/O error, neither the peer nor the
// server is charged, and a start once the disk reads again fetches the
// piece's blocks anew and completes. So also after an earlier failure of the
// disk that the task went on from (a disk that took no more, here for its
// file size limit, and the task resumed once it did).
TEST_F(OffThreadCheckTest, APieceTheDiskWillNotReadBackStopsTheTaskBlamingNoSource) {
  const struct Case {
    const char* name;
    uint64 peer;  // every block from this peer, or over HTTP last block first
    bool after_full_disk;
  } cases[] = {{"from one peer", 8, false},
               {"over HTTP, out of order", 0, false},
               {"from one peer, after a full disk", 8, true},
               {"over HTTP, out of order, after a full disk", 0, true}};
  settings_.bitmap.start_p2p_threshold = 0;
  int id = 80;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = MakeData(2 * kPiece, static_cast<unsigned>(id));
    const std::string save_path = save_path_ + std::to_string(id) + "/";
    mkdir(save_path.c_str(), 0700);
    CheckingDelegate checking;
    CDownloadTask task(&checking, settings_, task_test::KeyOf(data), save_path,
                       CDownloadTask::STATE_CREATED);
    Init(&task, SeedInfoFor(data, id++, "file.bin"), std::string());
    ASSERT_TRUE(Start(&task, nullptr));
    if (c.after_full_disk) {
      {
        // Taken and queued: its write fails on the writer's thread.
        ScopedFileSizeLimit limit(kPiece);
        EXPECT_EQ(kBlock, Http(&task, data, 8));
      }
      ASSERT_TRUE(task.file_failed());
      ASSERT_EQ(EFBIG, task.file_error());
      ASSERT_TRUE(Start(&task, nullptr));
    }
    {
      test::WriteFaults disk(save_path);
      disk.FailReads(EIO);
      for (int i = 7; i >= 0; --i) {
        if (c.peer)
          Peer(&task, data, i, c.peer);
        else
          static_cast<void>(Http(&task, data, i));
      }
      checking.RunChecks();
      EXPECT_GT(disk.failed_reads(), 0u);
    }
    EXPECT_TRUE(task.file_failed());
    EXPECT_EQ(EIO, task.file_error());
    EXPECT_EQ(CDownloadTask::STATE_STOPPED, task.GetState());
    EXPECT_EQ(0u, task.bitmap().http_retrys());
    EXPECT_EQ(0, task.bitmap().piece_p2p_retrys(0));
    EXPECT_TRUE(checking.given_up.empty());                     // connections
    EXPECT_TRUE(checking.RecordingDelegate::given_up.empty());  // peers
    EXPECT_TRUE(task.bitmap().single_source_pieces().empty());
    EXPECT_FALSE(task.PeerIsGivenUp(8));

    ASSERT_TRUE(Start(&task, nullptr));
    for (int i = 0; i < 16; ++i)
      static_cast<void>(Http(&task, data, i));
    checking.RunChecks();
    EXPECT_EQ(CDownloadTask::STATE_COMPLETED, task.GetState());
    EXPECT_TRUE(data == test::ReadFile(save_path + "file.bin"));
  }
}

// The user pauses the task while a piece read back for its check is under
// way, and the disk will not read it: the failed read is the disk's, not the
// source's. Neither the peer nor the server is charged, the task stays
// paused (no file failure), and the piece's blocks are fetched again at the
// next start, which completes the download.
TEST_F(OffThreadCheckTest, APieceTheDiskWillNotReadBackWhilePausedBlamesNoSource) {
  const struct Case {
    const char* name;
    uint64 peer;  // every block from this peer, or over HTTP last block first
  } cases[] = {{"from one peer", 8}, {"over HTTP, out of order", 0}};
  settings_.bitmap.start_p2p_threshold = 0;
  int id = 90;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = MakeData(2 * kPiece, static_cast<unsigned>(id));
    const std::string save_path = save_path_ + std::to_string(id) + "/";
    mkdir(save_path.c_str(), 0700);
    CheckingDelegate checking;
    CDownloadTask task(&checking, settings_, task_test::KeyOf(data), save_path,
                       CDownloadTask::STATE_CREATED);
    Init(&task, SeedInfoFor(data, id++, "file.bin"), std::string());
    ASSERT_TRUE(Start(&task, nullptr));
    {
      test::WriteFaults disk(save_path);
      disk.FailReads(EIO);
      for (int i = 7; i >= 0; --i) {
        if (c.peer)
          Peer(&task, data, i, c.peer);
        else
          static_cast<void>(Http(&task, data, i));
      }
      ASSERT_GT(checking.pending(), 0u);
      task.SetStopped();
      checking.RunChecks();
      EXPECT_GT(disk.failed_reads(), 0u);
    }
    EXPECT_FALSE(task.file_failed());
    EXPECT_EQ(CDownloadTask::STATE_STOPPED, task.GetState());
    EXPECT_EQ(0u, task.bitmap().http_retrys());
    EXPECT_EQ(0, task.bitmap().piece_p2p_retrys(0));
    EXPECT_TRUE(checking.given_up.empty());                     // connections
    EXPECT_TRUE(checking.RecordingDelegate::given_up.empty());  // peers
    EXPECT_FALSE(task.PeerIsGivenUp(8));
    EXPECT_EQ(0u, task.GetVerifiedSize());

    ASSERT_TRUE(Start(&task, nullptr));
    for (int i = 0; i < 16; ++i)
      static_cast<void>(Http(&task, data, i));
    checking.RunChecks();
    EXPECT_EQ(CDownloadTask::STATE_COMPLETED, task.GetState());
    EXPECT_TRUE(data == test::ReadFile(save_path + "file.bin"));
  }
}

// What the pieces of a resumed file that wait for their check cost: a few
// bits each, not a tree node each (some fifty bytes, 20 MB for a file of
// 100 GiB). Measured as the heap the task holds set up from a bitmap with
// every piece but the last saved, against one with nothing saved.
TEST_F(DownloadTaskTest, PiecesOfAResumedFileWaitingForTheirCheckTakeBitsEach) {
  if (test::kUnderSanitizer)
    GTEST_SKIP() << "a sanitizer's allocator keeps its own figures";
  // 4 GiB: 16384 pieces. The file is sparse, and the disk refuses to reserve
  // its space, as a file system that cannot does.
  const int64 kSize = int64{4} << 30;
  const uint32 kPieces = static_cast<uint32>(kSize / kPiece);
  const uint32 kBlocks = kPieces * 8;
  const std::string partial = Partial();
  const int fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ftruncate(fd, kSize));
  close(fd);
  test::WriteFaults disk(save_path_);
  disk.FailAfter(~uint64_t{0}, ENOSPC);
  TaskSeedInfo seed = SeedInfoFor(std::string(), 42, "file.bin");
  seed.file_size = kSize;
  seed.pieces_md5 = std::string(kPieces * 32, '0');
  auto held_with = [&](const std::string& saved, size_t* doubted) -> size_t {
    const size_t before = mallinfo2().uordblks + mallinfo2().hblkhd;
    CDownloadTask task(&delegate_, settings_, "0123456789abcdef0123456789abcdef",
                       save_path_, CDownloadTask::STATE_CREATED);
    Init(&task, seed, saved);
    const size_t after = mallinfo2().uordblks + mallinfo2().hblkhd;
    *doubted = task.pieces_to_recheck();
    return after > before ? after - before : 0;
  };
  size_t doubted = 0;
  const size_t fresh = held_with(std::string(kBlocks, '\x01'), &doubted);
  ASSERT_EQ(0u, doubted);
  const size_t resumed =
      held_with(std::string(kBlocks - 8, '\x08') + std::string(8, '\x01'), &doubted);
  ASSERT_EQ(kPieces - 1, doubted);
  // One byte a piece at most: the bits themselves take a quarter of that.
  EXPECT_LT(resumed, fresh + kPieces) << "fresh " << fresh << ", resumed " << resumed;
}

// A task set up while its save folder is away (a disk not mounted), with
// progress in the saved bitmap, makes nothing there: its start fails with the
// folder's error until the folder is back, and then goes on from the file.
TEST_F(DownloadTaskTest, ASaveFolderAwayAtTheSetUpIsNotMadeAgain) {
  const std::string data = MakeData(2 * kPiece);
  const std::string folder = save_path_ + "away";
  const std::string aside = save_path_ + "aside";
  ASSERT_EQ(0, mkdir(aside.c_str(), 0700));
  std::string partial = data;
  std::fill(partial.begin() + kPiece, partial.end(), '\0');
  ASSERT_TRUE(test::WriteFile(aside + "/file.bin.ql", partial));
  CDownloadTask task(&delegate_, settings_, task_test::KeyOf(data), folder + "/",
                     CDownloadTask::STATE_CREATED);
  Init(&task, SeedInfoFor(data, 42, "file.bin"),
       std::string(8, '\x08') + std::string(8, '\x01'));
  EXPECT_EQ(CDownloadTask::STATE_CREATED, task.GetState());
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    int error = 0;
    EXPECT_FALSE(Start(&task, &error));
    EXPECT_TRUE(task.file_failed());
    EXPECT_EQ(ENOENT, task.file_error());
    EXPECT_FALSE(FileExists(folder));
  }

  ASSERT_EQ(0, rename(aside.c_str(), folder.c_str()));
  ASSERT_TRUE(Start(&task, nullptr));
  EXPECT_EQ(static_cast<uint64>(kPiece), task.GetVerifiedSize());
  for (int i = 8; i < 16; ++i)
    static_cast<void>(Http(&task, data, i));
  EXPECT_EQ(CDownloadTask::STATE_COMPLETED, task.GetState());
  EXPECT_TRUE(data == test::ReadFile(folder + "/file.bin"));
}

TEST_F(OffThreadCheckTest, AResultForAClosedOrDeletedTaskIsDropped) {
  const std::string data = MakeData(kBlock);
  CheckingDelegate checking;
  std::unique_ptr<CDownloadTask> task(
      new CDownloadTask(&checking, settings_, task_test::KeyOf(data), save_path_,
                        CDownloadTask::STATE_CREATED));
  Init(task.get(), SeedInfoFor(data, 42, "file.bin"), std::string());
  ASSERT_TRUE(Start(task.get(), nullptr));
  Http(task.get(), data, 0);
  task->CloseFile();
  checking.RunChecks();
  EXPECT_EQ(CDownloadTask::STATE_DOWNLOADING, task->GetState());
  EXPECT_EQ(BBMFLAG_HTTP_COMPLETE, task->block_state(0));
  EXPECT_EQ(0u, task->GetVerifiedSize());

  std::unique_ptr<CDownloadTask> other =
      MakeTask(MakeData(kBlock, 7), std::string(), "other.bin");
  other.reset(new CDownloadTask(&checking, settings_,
                                task_test::KeyOf(MakeData(kBlock, 7)), save_path_,
                                CDownloadTask::STATE_CREATED));
  Init(other.get(), SeedInfoFor(MakeData(kBlock, 7), 43, "other.bin"), std::string());
  ASSERT_TRUE(Start(other.get(), nullptr));
  Http(other.get(), MakeData(kBlock, 7), 0);
  const size_t lines = checking.lines.size();
  other.reset();
  checking.RunChecks();
  EXPECT_EQ(lines, checking.lines.size());
}

class NoLimits : public BandwidthThrottle::Limits {
 public:
  unsigned DownloadLimit() override { return 0; }
  unsigned UploadLimit() override { return 0; }
};

TEST_F(DownloadTaskTest, IoThreadObjectsUsedFromAnotherThreadFailADebugCheck) {
  test::ScopedDebugChecks checks;
  const std::string data = MakeData(kBlock);
  std::unique_ptr<CDownloadTask> task = MakeTask(data);
  NoLimits limits;
  BandwidthThrottle throttle(&limits);
  boost::asio::io_service io_service;
  PieceChecker checker(io_service, 1);
  auto bytes = std::make_shared<const PieceChecker::Bytes>(data.begin(), data.end());
  const struct {
    const char* name;
    std::function<void()> call;
  } kCases[] = {
      {"CDownloadTask::GetState", [&] { task->GetState(); }},
      {"CDownloadTask::AllocHttpRangeInfo",
       [&] {
         int block = 0, size = 0;
         task->AllocHttpRangeInfo(&block, &size);
       }},
      {"BandwidthThrottle::Clear", [&] { throttle.Clear(); }},
      {"PieceChecker::Check",
       [&] { checker.Check(bytes, kBlock, std::string(32, '0'), [](bool) {}); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t before = checks.Failures().size();
    c.call();  // the thread the object belongs to
    EXPECT_EQ(before, checks.Failures().size());
    std::thread(c.call).join();
    const std::vector<std::string> failures = checks.Failures();
    ASSERT_EQ(before + 1, failures.size());
    EXPECT_EQ(
        0u, failures.back().find("Check failed: thread_checker_.CalledOnValidThread()"));
  }
}

}  // namespace
