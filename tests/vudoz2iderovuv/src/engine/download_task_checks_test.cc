// CDownloadTask with its pieces checked off the I/O thread, as in the engine:
// the results match those of checks on the I/O thread, pieces held in place
// or read back, the re-checks of a resumed file, and checks that come back
// after a stop, a file failure or the task's end.
#include "tests/vudoz2iderovuv/src/engine/download_task_fixture.h"

namespace download_task_test {
namespace {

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

}  // namespace
}  // namespace download_task_test
