// CDownloadTask on its own: set-up from a seed and a saved bitmap, the target
// file, block storage with piece checks, giving up a source, completion and
// the files left behind. The delegate records what the task reports and does
// the completion steps as the engine does.

#include "engine/download_task.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/at_exit.h"
#include "enginePreferences.h"
#include "gtest/gtest.h"
#include "platform/error_codes.h"
#include "platform/file_lock.h"
#include "tests/support/test_support.h"
#include "tests/vudoz2iderovuv/src/engine/task_test_util.h"

namespace {

using task_test::FileExists;
using task_test::kBlock;
using task_test::kPiece;
using task_test::MakeData;
using task_test::SeedInfoFor;
using task_test::States;

class RecordingDelegate : public CDownloadTask::Delegate {
 public:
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
  void TaskCompleted(CDownloadTask* task) override {
    task->CloseFile();
    renamed = task->RenameToFinal();
    reopened = task->ReopenReadOnly();
    lines.push_back("completed " + std::to_string(task->GetState()));
  }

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
  bool renamed = false;
  bool reopened = false;
};

class DownloadTaskTest : public testing::Test {
 protected:
  DownloadTaskTest() : save_path_(folder_.path() + "/save/") {
    mkdir(save_path_.c_str(), 0700);
    setenv("XDG_DATA_HOME", folder_.Child("data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", folder_.Child("config").c_str(), 1);
    preferences_.reset(new Engine::Preferences(Engine::Preferences::kCategory));
    preferences_->setCategoryString(
        std::string(), Engine::Preferences::kCacheDirectoryKey, folder_.Child("cache"));
    // Whole files over HTTP unless a test hands blocks in as a peer.
    preferences_->set_start_p2p_throttler(0xffffffffu);
    preferences_->set_max_piece_retrys(10);
  }

  std::unique_ptr<CDownloadTask> MakeTask(const std::string& data,
                                          const std::string& bbm = std::string(),
                                          const std::string& name = "file.bin") {
    std::unique_ptr<CDownloadTask> task(new CDownloadTask(
        &delegate_, task_test::KeyOf(data), save_path_, CDownloadTask::STATE_CREATED));
    task->InitFromSeed(SeedInfoFor(data, 42, name), bbm);
    return task;
  }

  int Http(CDownloadTask* task, const std::string& data, int block) {
    const size_t at = static_cast<size_t>(block) * kBlock;
    const size_t length = std::min<size_t>(kBlock, data.size() - at);
    return task->HttpCompleteBlock(
        block, reinterpret_cast<const unsigned char*>(data.data() + at),
        static_cast<int>(length));
  }
  void Peer(CDownloadTask* task, const std::string& data, int block) {
    const size_t at = static_cast<size_t>(block) * kBlock;
    const size_t length = std::min<size_t>(kBlock, data.size() - at);
    task->P2PCompleteBlock(block,
                           reinterpret_cast<const unsigned char*>(data.data() + at),
                           static_cast<int>(length));
  }

  std::string Final(const std::string& name = "file.bin") { return save_path_ + name; }
  std::string Partial(const std::string& name = "file.bin") {
    return save_path_ + name + ".ql";
  }

  // The engine-folder bitmap copy of task 42.
  std::string EngineBitmap() const { return folder_.Child("cache/0/bbm/42.bbm"); }

  test::ScopedTempFolder folder_;
  const std::string save_path_;
  base::AtExitManager at_exit_;
  std::unique_ptr<Engine::Preferences> preferences_;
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
  ASSERT_TRUE(task->Start(&error));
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
  ASSERT_TRUE(task->Start(nullptr));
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
  EXPECT_TRUE(delegate_.renamed);
  EXPECT_TRUE(delegate_.reopened);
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

TEST_F(DownloadTaskTest, BlocksOfTheWrongLengthOrAlreadyReceivedAreDropped) {
  const std::string data = MakeData(2 * kBlock);
  std::unique_ptr<CDownloadTask> task = MakeTask(data);
  ASSERT_TRUE(task->Start(nullptr));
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
  ASSERT_TRUE(task->Start(nullptr));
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
  EXPECT_EQ(16u * kBlock, task->GetVerifiedSize());
  EXPECT_EQ((std::vector<std::string>{"progress"}), delegate_.Events());
  EXPECT_EQ(BBMFLAG_HTTP_SAVED, task->block_state(blocks[0]));
  // Each saved block was reported with 7.
  size_t sevens = 0;
  for (const std::string& line : delegate_.lines)
    sevens += line.size() > 2 && line.substr(line.size() - 2) == " 7";
  EXPECT_EQ(16u, sevens);
}

TEST_F(DownloadTaskTest, FailedPieceTakesSavedBytesBack) {
  const std::string data = MakeData(3 * kPiece);
  std::string bad = data;
  bad[kPiece + 5] ^= 0x55;  // block 8 of piece 1 is wrong
  std::unique_ptr<CDownloadTask> task = MakeTask(data);
  ASSERT_TRUE(task->Start(nullptr));
  // 16 blocks: 7 of piece 0, all 8 but the last of piece 1 ... and one of 2.
  for (int i = 0; i < 7; ++i)
    Http(task.get(), data, i);
  for (int i = 8; i < 15; ++i)
    Http(task.get(), bad, i);
  Http(task.get(), data, 16);
  Http(task.get(), data, 17);  // 16 pending: saved as 7
  ASSERT_EQ(16u * kBlock, task->GetVerifiedSize());
  ASSERT_EQ(BBMFLAG_HTTP_SAVED, task->block_state(8));
  delegate_.lines.clear();

  // Piece 1 completes and fails: its 7 saved blocks are taken back.
  EXPECT_EQ(0, Http(task.get(), bad, 15));
  EXPECT_EQ(9u * kBlock, task->GetVerifiedSize());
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
  ASSERT_TRUE(task->Start(nullptr));
  for (int failure = 1; failure <= 10; ++failure)
    EXPECT_EQ(0, Http(task.get(), bad, 0)) << failure;
  EXPECT_EQ(CDownloadTask::kHttpGivenUp, Http(task.get(), bad, 0));
  // A new start counts again from 0.
  task->SetStopped();
  ASSERT_TRUE(task->Start(nullptr));
  EXPECT_EQ(0, Http(task.get(), bad, 0));
  // The right bytes still complete the task.
  EXPECT_EQ(0, Http(task.get(), data, 0));
  EXPECT_EQ(CDownloadTask::STATE_COMPLETED, task->GetState());
}

TEST_F(DownloadTaskTest, TenFailedPeerPiecesTurnPeersOff) {
  const std::string data = MakeData(2 * kBlock);
  std::string bad = data;
  bad[3] ^= 1;
  std::unique_ptr<CDownloadTask> task = MakeTask(data);
  ASSERT_TRUE(task->Start(nullptr));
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

TEST_F(DownloadTaskTest, PeerAndHttpBytesOfAPieceAreCountedApart) {
  const std::string data = MakeData(kPiece);
  std::unique_ptr<CDownloadTask> task = MakeTask(data);
  ASSERT_TRUE(task->Start(nullptr));
  for (int i = 0; i < 3; ++i)
    Peer(task.get(), data, i);
  for (int i = 3; i < 8; ++i)
    Http(task.get(), data, i);
  EXPECT_EQ(5u * kBlock, delegate_.http_verified);
  EXPECT_EQ(3u * kBlock, delegate_.p2p_verified);
  EXPECT_EQ(CDownloadTask::STATE_COMPLETED, task->GetState());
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
  task->CopyBlockStates(states);
  EXPECT_EQ("8888888810100111", States(states));

  ASSERT_TRUE(task->Start(nullptr));
  EXPECT_FALSE(task->TakeFileCreated());  // the file was there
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
  ASSERT_TRUE(task->Start(nullptr));
  EXPECT_EQ(static_cast<size_t>(kPiece), test::ReadFile(Partial()).size());
  for (int i = 0; i < 8; ++i)
    Http(task.get(), data, i);
  EXPECT_EQ(data, test::ReadFile(Final()));
}

TEST_F(DownloadTaskTest, CompleteBitmapWithTheDataStillInThePartialFileIsRenamed) {
  // A crash came between the last save and the rename; an older file of
  // the same name is in the way.
  const std::string data = MakeData(kPiece + 10);
  ASSERT_TRUE(test::WriteFile(Partial(), data));
  ASSERT_TRUE(test::WriteFile(Final(), "an older file"));
  std::unique_ptr<CDownloadTask> task = MakeTask(data, std::string(9, '\x08'));
  EXPECT_EQ(CDownloadTask::STATE_COMPLETED, task->GetState());
  EXPECT_STREQ("file.bin", task->GetFileName());
  EXPECT_FALSE(FileExists(Partial()));
  EXPECT_EQ(data, test::ReadFile(Final()));
  EXPECT_TRUE(task->target_open());
  std::string block;
  ASSERT_TRUE(task->ReadBlock(8, block));
  EXPECT_EQ(data.substr(8 * kBlock), block);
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
  ASSERT_TRUE(task->Start(nullptr));
  EXPECT_TRUE(FileExists(Partial()));
  for (int i = 0; i < 7; ++i)
    Http(task.get(), data, i);
  EXPECT_EQ("an older file", test::ReadFile(Final()));
  Http(task.get(), data, 7);
  EXPECT_EQ(data, test::ReadFile(Final()));
  EXPECT_FALSE(FileExists(Partial()));
}

TEST_F(DownloadTaskTest, StartFailureRemovesTheFileItCouldNotMake) {
  // The save folder is a plain file: nothing can be made below it.
  ASSERT_EQ(0, rmdir(save_path_.c_str()));
  ASSERT_TRUE(test::WriteFile(folder_.path() + "/save", "not a folder"));
  const std::string data = MakeData(kBlock);
  std::unique_ptr<CDownloadTask> task = MakeTask(data);
  int error = 0;
  EXPECT_FALSE(task->Start(&error));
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
  EXPECT_FALSE(task->Start(&error));
  EXPECT_EQ(platform::kErrorSharingViolation, error);
  EXPECT_EQ(CDownloadTask::STATE_CREATED, task->GetState());
  EXPECT_EQ("another program's data", test::ReadFile(Partial()));
  // Deleting the task later does not remove it either.
  task->DeleteFiles();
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
  ASSERT_TRUE(task->Start(nullptr));
  EXPECT_TRUE(task->CompleteIfNothingToFetch());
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
  ASSERT_TRUE(task->Start(nullptr));
  Http(task.get(), data, 1);
  ASSERT_TRUE(task->ReadBlock(1, out));
  EXPECT_EQ(7232u, out.size());
  EXPECT_EQ(data.substr(kBlock), out);
  EXPECT_FALSE(task->ReadBlock(2, out));
}

TEST_F(DownloadTaskTest, DeleteFilesRemovesTheTargetButNotTheSavedBitmap) {
  const std::string data = MakeData(3 * kPiece);
  std::unique_ptr<CDownloadTask> task = MakeTask(data);
  ASSERT_TRUE(task->Start(nullptr));
  for (int i = 0; i < 8; ++i)
    Http(task.get(), data, i);
  const std::string bitmap = save_path_ + task->GetKey() + ".bbm";
  ASSERT_TRUE(FileExists(bitmap));
  ASSERT_TRUE(FileExists(EngineBitmap()));
  task->DeleteFiles();
  EXPECT_FALSE(FileExists(Partial()));
  EXPECT_FALSE(FileExists(EngineBitmap()));
  EXPECT_TRUE(FileExists(bitmap));
  EXPECT_FALSE(task->target_open());
}

TEST_F(DownloadTaskTest, SavePathWithoutTrailingSeparatorStaysInsideTheFolder) {
  const std::string data = MakeData(kBlock);
  CDownloadTask task(&delegate_, task_test::KeyOf(data), folder_.path() + "/plain",
                     CDownloadTask::STATE_CREATED);
  task.InitFromSeed(SeedInfoFor(data, 7, "x.bin"), std::string());
  ASSERT_TRUE(task.Start(nullptr));
  EXPECT_TRUE(FileExists(folder_.path() + "/plain/x.bin.ql"));
  EXPECT_FALSE(FileExists(folder_.path() + "/plainx.bin.ql"));
  EXPECT_EQ(folder_.path() + "/plain", task.GetSavePath());
}

TEST_F(DownloadTaskTest, PieceDigestsInUpperCaseVerify) {
  const std::string data = MakeData(kBlock);
  TaskSeedInfo seed = SeedInfoFor(data, 42, "file.bin");
  for (char& c : seed.pieces_md5)
    c = static_cast<char>(toupper(c));
  CDownloadTask task(&delegate_, task_test::KeyOf(data), save_path_,
                     CDownloadTask::STATE_CREATED);
  task.InitFromSeed(seed, std::string());
  ASSERT_TRUE(task.Start(nullptr));
  EXPECT_EQ(0, Http(&task, data, 0));
  EXPECT_EQ(CDownloadTask::STATE_COMPLETED, task.GetState());
}

}  // namespace
