// CDownloadTask on its own: set-up from a seed and a saved bitmap, the target
// file, block storage with piece checks, giving up a source, completion and
// the files left behind. The delegate records what the task reports and does
// the completion steps as the engine does.
#include "tests/vudoz2iderovuv/src/engine/download_task_fixture.h"

namespace download_task_test {
namespace {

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
}  // namespace download_task_test
