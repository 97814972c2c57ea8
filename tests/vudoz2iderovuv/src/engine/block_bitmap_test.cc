/*
 * Drives BlockBitmap through the life of a download: sizes worked out from the file size, states
 * set afresh or loaded, blocks received, pieces committed or rejected, states saved to two files,
 * and blocks handed to HTTP connections and peers. A block starts at 0 (peer side) or 1 (HTTP
 * side), is claimed as 2 or 3, received as 4 or 5, saved as 6 or 7, and is 8 once its piece is
 * verified. File names and the reporter are set before the sizes, and the sizes before any states.
 * Tests of files work in a temporary folder, while the allocation tests name no files and stay in
 * memory.
 */
#include "engine/block_bitmap.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/utf_string_conversions.h"
#include "engine/file_path_utf8.h"
#include "gtest/gtest.h"
#include "tests/support/test_support.h"
#include "tests/vudoz2iderovuv/src/engine/block_allocation_reference.h"

namespace {

const int64 kBlock = kBlockSize;
// A piece is 8 blocks, so block b belongs to piece b / 8; many expected values below rest on this.
const int64 kPiece = kPieceSize;
const char kKey[] = "0123456789abcdef0123456789abcdef";

// Builds a string from state values. Bytes are pushed one by one, so a 0 is kept where a C string
// would end, and 255 can be given to test a value out of range.
std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int value : values)
    bytes.push_back(static_cast<char>(value));
  return bytes;
}

// Turns the states into a string, which compares directly both with Bytes() and with the content
// read back from a saved copy.
std::string StatesOf(const BlockBitmap& bitmap) {
  return std::string(bitmap.states().begin(), bitmap.states().end());
}

// Tells a write in place from a replacement: an unchanged inode means the same file, a new one
// means another file took the name. A missing file gives 0, and lstat looks at a link itself, not
// at its target.
ino_t InodeOf(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Uses lstat, so a link counts as existing even when its target is gone.
bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// The block states told to the host.
class Reports {
 public:
  // The callback keeps a pointer to this object, so a Reports has to outlive the bitmap it is
  // given to and must not be moved meanwhile.
  BlockBitmap::StateReporter Reporter() {
    return
        [this](int block, int state) { list_.push_back(std::make_pair(block, state)); };
  }
  // Not const, so that a test can clear the reports of its preparation and check only those of the
  // step it is about.
  std::vector<std::pair<int, int>>& list() { return list_; }

 private:
  std::vector<std::pair<int, int>> list_;
};

// Sizes ---------------------------------------------------------------------------

TEST(BlockBitmapSizesTest, FollowTheFileSize) {
  // The counts round up and the last piece and block take the remainder. For 10 GiB + 100000 bytes
  // the remainder is a piece of its own: three whole blocks hold 98304 bytes, so it has 4 blocks,
  // the last of 1696 bytes. At kMaxFileSize the block count is 2147483647, the largest 32-bit
  // signed index.
  const struct {
    int64 size;
    uint32 pieces, blocks, last_piece_blocks, last_piece_size, last_block_size;
  } kCases[] = {
      {0, 0, 0, 0, 0, 0},
      {1, 1, 1, 1, 1, 1},
      {32767, 1, 1, 1, 32767, 32767},
      {32768, 1, 1, 1, 32768, 32768},
      {32769, 1, 2, 2, 32769, 1},
      {262144, 1, 8, 8, 262144, 32768},
      {262145, 2, 9, 1, 1, 1},
      {32768 * 8 * 3 + 1, 4, 25, 1, 1, 1},
      {10 * (int64{1} << 30), 40960, 327680, 8, 262144, 32768},
      {10 * (int64{1} << 30) + 100000, 40961, 327684, 4, 100000, 1696},
      {BlockBitmap::kMaxFileSize, 268435456, 2147483647, 7, 229376, 32768},
  };
  for (const auto& c : kCases) {
    BlockBitmap bitmap;
    bitmap.ComputeSizes(c.size);
    EXPECT_EQ(c.size, bitmap.file_size());
    EXPECT_EQ(c.pieces, bitmap.piece_count()) << c.size;
    EXPECT_EQ(c.blocks, bitmap.block_count()) << c.size;
    EXPECT_EQ(c.last_piece_blocks, bitmap.last_piece_blocks()) << c.size;
    EXPECT_EQ(c.last_piece_size, bitmap.last_piece_size()) << c.size;
    EXPECT_EQ(c.last_block_size, bitmap.last_block_size()) << c.size;
    // An empty file has no last block or piece, and c.blocks - 1 would wrap around in uint32.
    if (c.blocks > 0) {
      EXPECT_EQ(c.last_block_size, bitmap.GetBlockSize(c.blocks - 1));
      EXPECT_EQ(c.last_piece_size, bitmap.GetPieceSize(c.pieces - 1));
      EXPECT_EQ(c.last_piece_blocks, bitmap.GetPieceBlockCount(c.pieces - 1));
    }
    if (c.blocks > 1) {
      EXPECT_EQ(32768u, bitmap.GetBlockSize(0));
    }
    // An index just past the end or below 0 gives size 0, which lets a caller use the size to
    // recognise a block that does not exist.
    EXPECT_EQ(0u, bitmap.GetBlockSize(c.blocks));
    EXPECT_EQ(0u, bitmap.GetBlockSize(-1));
  }
}

// The largest int64 is not a multiple of either size, so the expected count is the quotient plus
// 1. Rounding up by adding size - 1 before dividing would overflow here.
TEST(BlockBitmapSizesTest, CountsDoNotOverflowForAnySize) {
  const int64 max = std::numeric_limits<int64>::max();
  EXPECT_EQ(static_cast<uint64>(max) / 262144 + 1, BlockBitmap::PieceCountOf(max));
  EXPECT_EQ(static_cast<uint64>(max) / 32768 + 1, BlockBitmap::BlockCountOf(max));
  // A negative size counts as no pieces instead of wrapping into a huge unsigned number.
  EXPECT_EQ(0u, BlockBitmap::PieceCountOf(-5));
  // Block 2^31 times 2^15 bytes is 2^46, so the offset has to be worked out in 64 bits.
  EXPECT_EQ(uint64{1} << 46, BlockBitmap::BlockOffset(int64{1} << 31));
  EXPECT_EQ(3 * 262144u, BlockBitmap::PieceOffset(3));
}

// Peers are used only when the size is strictly above the threshold, compared over all 64 bits. A
// size of 2^32 has a low half of 0 and would fail against 0xffffffff if it were cut to 32 bits.
TEST(BlockBitmapSizesTest, UsesPeersOnlyAboveTheThreshold) {
  const struct {
    bool use_p2p;
    int64 size;
    uint32 threshold;
    bool result;
  } kCases[] = {
      {true, 101, 100, true},
      {true, 100, 100, false},
      {true, 0, 0, false},
      {true, 1, 0, true},
      {true, int64{1} << 32, 0xffffffff, true},  // high half above 0
      {true, (int64{1} << 32) + 5, 0xffffffff, true},
      {true, 0xffffffff, 0xffffffff, false},
      {false, int64{1} << 40, 0, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.result, BlockBitmap::UseP2PFor(c.use_p2p, c.size, c.threshold))
        << c.size << " " << c.threshold;
  }
}

// Fresh bitmaps -----------------------------------------------------------------------

TEST(BlockBitmapInitTest, SplitsBetweenHttpAndPeersByTheDraw) {
  // An even draw gives the first half to HTTP (1), an odd one gives it to peers (0). The half
  // rounds down, so of 7 blocks the first side has 3 and the other 4. With a single block the
  // first half is empty, and the block goes to the other side: 0 for draw 2, 1 for draw 3. Without
  // peers the draw does not matter.
  const struct {
    int64 size;
    bool use_p2p;
    int draw;
    std::string states;
  } kCases[] = {
      {7 * kBlock, true, 4, Bytes({1, 1, 1, 0, 0, 0, 0})},
      {7 * kBlock, true, 7, Bytes({0, 0, 0, 1, 1, 1, 1})},
      {8 * kBlock, true, 0, Bytes({1, 1, 1, 1, 0, 0, 0, 0})},
      {kBlock, true, 2, Bytes({0})},
      {kBlock, true, 3, Bytes({1})},
      {5 * kBlock - 1, false, 3, Bytes({1, 1, 1, 1, 1})},
      {0, true, 1, ""},
  };
  for (const auto& c : kCases) {
    BlockBitmap bitmap;
    bitmap.ComputeSizes(c.size);
    bitmap.InitBlockBitmapWithDraw(c.use_p2p, c.draw);
    EXPECT_EQ(c.states, StatesOf(bitmap)) << c.size << " " << c.draw;
    EXPECT_EQ(0u, bitmap.verified_size());
    EXPECT_TRUE(bitmap.pending_blocks().empty());
  }
}

TEST(BlockBitmapInitTest, DrawsFromRandOnlyWhenPeersAreUsed) {
  BlockBitmap bitmap;
  bitmap.ComputeSizes(100 * kBlock);
  // Notes the first two numbers of this seed, then seeds again so that the bitmap meets the same
  // sequence.
  srand(7);
  const int first = rand();
  const int second = rand();
  srand(7);
  bitmap.InitBlockBitmap();  // default settings: the threshold is 0
  const std::string expected = first % 2 == 0 ? std::string(50, 1) + std::string(50, 0)
                                              : std::string(50, 0) + std::string(50, 1);
  EXPECT_EQ(expected, StatesOf(bitmap));
  // If the next number is the second of the sequence, the bitmap took exactly one.
  EXPECT_EQ(second, rand());  // one draw

  // With peers off there is nothing to split: every block is 1, and the sequence is still at its
  // first number afterwards.
  bitmap.DisableP2P();
  srand(7);
  bitmap.InitBlockBitmap();
  EXPECT_EQ(std::string(100, 1), StatesOf(bitmap));
  EXPECT_EQ(first, rand());  // nothing drawn
}

// Loading ------------------------------------------------------------------------

TEST(BlockBitmapLoadTest, RefusesBitmapsThatDoNotFit) {
  // The size below makes 25 blocks. The first three strings have the wrong length; the last two
  // have 25 bytes but hold a value above 8. The 255 is -1 in a signed char, so it is caught only
  // when the bytes are compared as unsigned.
  const std::string kRefused[] = {
      "",
      std::string(24, 8),
      std::string(26, 8),
      std::string(24, 8) + Bytes({9}),
      Bytes({8, 8, 8, 8, 8, 8, 8, 8, 255}) + std::string(16, 1),
  };
  for (const std::string& saved : kRefused) {
    BlockBitmap bitmap;
    bitmap.ComputeSizes(32768 * 8 * 3 + 1);
    EXPECT_FALSE(bitmap.LoadBlockBitmap(saved)) << saved.size();
    // A refused bitmap leaves a fresh one behind, not a half-loaded one: all 25 states are 0 or 1,
    // and the 8s that stood before the bad byte count for nothing.
    EXPECT_EQ(25u, bitmap.states().size());
    EXPECT_EQ(0u, bitmap.verified_size());
    for (unsigned char state : bitmap.states())
      EXPECT_LE(state, 1);
  }
}

// Claims (2, 3) and blocks received but not saved (4, 5) go back to the side they came from, 0 for
// peers and 1 for HTTP, as nothing vouches for their bytes after a restart. Saved and verified
// blocks stay.
TEST(BlockBitmapLoadTest, TakesClaimsAndUnsavedBlocksBack) {
  Reports reports;
  BlockBitmap bitmap;
  bitmap.set_state_reporter(reports.Reporter());
  bitmap.ComputeSizes(9 * kBlock);
  ASSERT_TRUE(bitmap.LoadBlockBitmap(Bytes({2, 3, 4, 5, 0, 1, 6, 7, 8})));
  EXPECT_EQ(Bytes({0, 1, 0, 1, 0, 1, 6, 7, 8}), StatesOf(bitmap));
  EXPECT_EQ(uint64(3 * kBlock), bitmap.verified_size());
  // Piece 0 counts its 6 and its 7; the block in state 8 is alone in piece 1, which it fills, so
  // that piece is not reset.
  EXPECT_EQ(2, bitmap.piece_blocks(0));
  EXPECT_EQ(1, bitmap.piece_blocks(1));
  // Taking claims back is not told to the host.
  EXPECT_TRUE(reports.list().empty());
}

// Verification covers a whole piece, so an 8 beside another state in one piece is a contradiction.
// Piece 1 has seven 8s and a 6 and is fetched again from scratch; piece 2 has no 8 at all and is
// kept as it is.
TEST(BlockBitmapLoadTest, ResetsPiecesThatAreOnlyPartlyVerified) {
  Reports reports;
  BlockBitmap bitmap;
  bitmap.set_state_reporter(reports.Reporter());
  bitmap.ComputeSizes(3 * kPiece);
  const std::string saved = std::string(8, 8) + Bytes({8, 8, 8, 8, 8, 8, 8, 6}) +
                            Bytes({6, 7, 0, 1, 6, 6, 7, 7});
  ASSERT_TRUE(bitmap.LoadBlockBitmap(saved));
  EXPECT_EQ(std::string(8, 8) + std::string(8, 0) + Bytes({6, 7, 0, 1, 6, 6, 7, 7}),
            StatesOf(bitmap));
  // Eight blocks of piece 0 and the six saved ones of piece 2; the eight of piece 1 no longer
  // count.
  EXPECT_EQ(uint64(kPiece + 6 * kBlock), bitmap.verified_size());
  EXPECT_EQ(8, bitmap.piece_blocks(0));
  EXPECT_EQ(0, bitmap.piece_blocks(1));
  EXPECT_EQ(6, bitmap.piece_blocks(2));
  // Unlike claims taken back, a piece reset on loading is told to the host, block by block in
  // rising order.
  std::vector<std::pair<int, int>> expected;
  for (int block = 8; block < 16; ++block)
    expected.push_back(std::make_pair(block, 0));
  EXPECT_EQ(expected, reports.list());
}

// The last block holds a single byte, so 25 blocks add up to 786433 bytes and not to 25 * 32768 =
// 819200. Counting it as whole would put the verified size above the file size.
TEST(BlockBitmapLoadTest, CountsTheShortLastPieceBySize) {
  BlockBitmap bitmap;
  bitmap.ComputeSizes(32768 * 8 * 3 + 1);
  ASSERT_TRUE(bitmap.LoadBlockBitmap(std::string(25, 8)));
  EXPECT_EQ(uint64(32768 * 8 * 3 + 1), bitmap.verified_size());
  EXPECT_TRUE(bitmap.IsComplete());
  int block = 0, size = 0;
  EXPECT_FALSE(bitmap.AllocHttpRangeInfo(&block, &size));
}

// The empty string has the right length for no blocks and is still refused, yet the file is
// complete either way. Both allocations say false, and the peer's bitmap given here has no block
// bytes to look at.
TEST(BlockBitmapLoadTest, AnEmptyFileIsCompleteAtOnce) {
  BlockBitmap bitmap;
  bitmap.ComputeSizes(0);
  EXPECT_FALSE(bitmap.LoadBlockBitmap(""));
  EXPECT_TRUE(bitmap.IsComplete());
  int block = 0, size = 0;
  EXPECT_FALSE(bitmap.AllocHttpRangeInfo(&block, &size));
  unsigned peer_block = 0;
  EXPECT_FALSE(
      bitmap.AllocP2PBlockInfo(&peer_block, reinterpret_cast<const unsigned char*>("")));
}

// States for the host -------------------------------------------------------------

TEST(BlockBitmapStatesTest, CopiesForTheHostNeverReadPastTheEnd) {
  BlockBitmap bitmap;
  bitmap.ComputeSizes(6 * kBlock);
  ASSERT_TRUE(bitmap.LoadBlockBitmap(Bytes({0, 1, 6, 7, 7, 1})));
  char raw[10] = {};
  // The buffer is shorter than the bitmap, so four states are copied and the zeros behind them
  // stay.
  EXPECT_EQ(4, bitmap.GetBlockStates(raw, 4));
  EXPECT_EQ(Bytes({0, 1, 6, 7, 0, 0}), std::string(raw, 6));
  // Prefilled with 9 to show where writing stops. Here 6 and 7 become 1 while 0 and 1 become 0,
  // and the seventh byte is untouched because there are only six blocks.
  char received[10];
  memset(received, 9, sizeof(received));
  EXPECT_EQ(6, bitmap.GetBlockBitmap(received, 10));
  EXPECT_EQ(Bytes({0, 0, 1, 1, 1, 0, 9}), std::string(received, 7));
  // The vector starts with the wrong length and wrong values, so the copy has to resize it as well
  // as fill it.
  std::vector<unsigned char> copy(3, 5);
  bitmap.CopyBlockStates(copy);
  EXPECT_EQ(bitmap.states(), copy);
}

// State changes of received blocks ------------------------------------------------

class BlockBitmapFilesTest : public testing::Test {
 protected:
  // The engine folder is only named here, not made; a test that puts a file into it beforehand
  // makes it itself. The save folder ends in a slash because file names are appended to it
  // directly.
  BlockBitmapFilesTest() {
    settings_.engine_bitmap_folder = base::FilePath(base::UTF8ToWide(EngineFolder()));
    save_folder_ = folder_.Child("save") + "/";
  }

  // A bitmap of |blocks| whole blocks named for task 77 in the save folder.
  std::unique_ptr<BlockBitmap> MakeBitmap(int64 size, const std::string& saved) {
    // The task's file made the save folder; a save never makes it.
    mkdir(folder_.Child("save").c_str(), 0700);
    // The settings are handed over here, so a test that changes settings_ does so before
    // MakeBitmap. The reporter is set before the states, so pieces reset by loading are reported
    // too.
    std::unique_ptr<BlockBitmap> bitmap(new BlockBitmap(settings_));
    bitmap->set_state_reporter(reports_.Reporter());
    bitmap->SetFileNames(save_folder_, kKey, 77);
    bitmap->ComputeSizes(size);
    // An empty |saved| means a fresh bitmap with all blocks at 1, as peers are off. The load is
    // checked with EXPECT because ASSERT cannot be used in a function that returns a value.
    if (saved.empty())
      bitmap->InitBlockBitmapWithDraw(false, 0);
    else
      EXPECT_TRUE(bitmap->LoadBlockBitmap(saved));
    return bitmap;
  }

  std::string SaveCopy() const { return save_folder_ + kKey + ".bbm"; }
  std::string EngineFolder() const { return folder_.Child("bbm"); }
  std::string EngineCopy() const { return EngineFolder() + "/77.bbm"; }

  // Declared first and so destroyed last, when the other members are already gone.
  test::ScopedTempFolder folder_;
  BlockBitmap::Settings settings_;
  std::string save_folder_;
  Reports reports_;
};

// A block is accepted only if it exists, has exactly its expected size and was not received
// before. ReceiveBlock says true just when the block fills its piece.
TEST_F(BlockBitmapFilesTest, ReceivedBlocksReportTheirStateAndCountForThePiece) {
  auto bitmap = MakeBitmap(2 * kPiece, "");
  EXPECT_TRUE(bitmap->CanReceiveBlock(3, kBlock));
  EXPECT_FALSE(bitmap->CanReceiveBlock(3, kBlock - 1));
  EXPECT_FALSE(bitmap->CanReceiveBlock(16, kBlock));
  EXPECT_FALSE(bitmap->CanReceiveBlock(-1, kBlock));
  EXPECT_FALSE(bitmap->ReceiveBlock(3, BlockSource::kPeer));
  EXPECT_FALSE(bitmap->ReceiveBlock(9, BlockSource::kHttp));
  EXPECT_FALSE(bitmap->CanReceiveBlock(3, kBlock));
  EXPECT_EQ(BBMFLAG_P2P_COMPLETE, bitmap->state(3));
  EXPECT_EQ(BBMFLAG_HTTP_COMPLETE, bitmap->state(9));
  // A peer's block is reported as 4 and an HTTP one as 5, in the order they came.
  EXPECT_EQ((std::vector<std::pair<int, int>>{{3, 4}, {9, 5}}), reports_.list());
  EXPECT_EQ((std::vector<int>{3, 9}), bitmap->pending_blocks());
  EXPECT_EQ(1, bitmap->piece_blocks(0));
  // Two pending blocks are too few for a save; they stay pending.
  EXPECT_FALSE(bitmap->SavePendingBlocks());
  // Receives the other seven blocks of piece 0. Block 3 is already there, so the piece is full at
  // block 7 and not before.
  for (int block = 0; block < 8; ++block) {
    if (block != 3) {
      EXPECT_EQ(block == 7, bitmap->ReceiveBlock(block, BlockSource::kHttp));
    }
  }
  // Received bytes count only once they are saved or verified, and nothing was saved here.
  EXPECT_EQ(0u, bitmap->verified_size());
}

TEST_F(BlockBitmapFilesTest, SixteenPendingBlocksAreSavedTogether) {
  // 40 blocks, the last one short: 4 full pieces and one of 8 blocks.
  auto bitmap = MakeBitmap(39 * kBlock + 100, "");
  // Sixteen blocks spread so that no piece is filled, which keeps commits out of this test. Block
  // 39 is the short one of 100 bytes.
  const int kBlocks[] = {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 39};
  for (int block : kBlocks)
    EXPECT_FALSE(bitmap->ReceiveBlock(
        block, block % 4 == 0 ? BlockSource::kPeer : BlockSource::kHttp));
  // Drops the reports of 4 and 5 made on receipt, so that only those of the save are compared.
  reports_.list().clear();
  ASSERT_TRUE(bitmap->SavePendingBlocks());
  EXPECT_TRUE(bitmap->pending_blocks().empty());
  // Fifteen whole blocks and the short one by its real size.
  EXPECT_EQ(uint64(15 * kBlock + 100), bitmap->verified_size());
  std::vector<std::pair<int, int>> expected;
  for (int block : kBlocks) {
    // Saving keeps the source apart: a peer's 4 becomes 6 and an HTTP 5 becomes 7. Blocks
    // divisible by 4 came from peers.
    const int state = block % 4 == 0 ? 6 : 7;
    EXPECT_EQ(state, bitmap->state(block));
    expected.push_back(std::make_pair(block, state));
  }
  EXPECT_EQ(expected, reports_.list());
  // The files hold the new states 6 and 7, so the states change before they are written.
  EXPECT_EQ(StatesOf(*bitmap), test::ReadFile(SaveCopy()));
  EXPECT_EQ(StatesOf(*bitmap), test::ReadFile(EngineCopy()));
}

TEST_F(BlockBitmapFilesTest, AVerifiedPieceEndsAllEight) {
  auto bitmap = MakeBitmap(2 * kPiece, "");
  // Piece 0 half saved earlier (as 6 and 7), then completed; block 9 of
  // piece 1 is pending meanwhile.
  ASSERT_TRUE(
      bitmap->LoadBlockBitmap(Bytes({6, 7, 6, 7, 1, 1, 1, 1}) + std::string(8, 1)));
  // This block belongs to the other piece and is pending when piece 0 is committed, to show what a
  // commit does with blocks outside its piece.
  EXPECT_FALSE(bitmap->ReceiveBlock(9, BlockSource::kPeer));
  EXPECT_FALSE(bitmap->ReceiveBlock(4, BlockSource::kPeer));
  EXPECT_FALSE(bitmap->ReceiveBlock(5, BlockSource::kHttp));
  EXPECT_FALSE(bitmap->ReceiveBlock(6, BlockSource::kHttp));
  EXPECT_TRUE(bitmap->ReceiveBlock(7, BlockSource::kHttp));
  reports_.list().clear();
  uint64 http = 0, p2p = 0;
  // Splits the piece's bytes by source from the states before they all turn into 8. Blocks 0 and 2
  // (6) and 4 (received as 4) came from peers, which makes 3; blocks 1 and 3 (7) and 5 to 7 (5)
  // came over HTTP, which makes 5.
  bitmap->CommitPiece(0, &http, &p2p);
  // The commit also saves the pending block 9, now 6. That is why the verified size is 9 blocks
  // and no block is left pending.
  EXPECT_EQ(std::string(8, 8) + Bytes({1, 6}) + std::string(6, 1), StatesOf(*bitmap));
  EXPECT_EQ(uint64(3 * kBlock), p2p);
  EXPECT_EQ(uint64(5 * kBlock), http);
  EXPECT_EQ(uint64(9 * kBlock), bitmap->verified_size());
  EXPECT_TRUE(bitmap->pending_blocks().empty());
  // Neither the 8s nor the 6 of block 9 are told to the host by a commit.
  EXPECT_TRUE(reports_.list().empty());
  EXPECT_EQ(StatesOf(*bitmap), test::ReadFile(SaveCopy()));
}

TEST_F(BlockBitmapFilesTest, AFailedPieceTakesItsSavedBytesBack) {
  auto bitmap = MakeBitmap(2 * kPiece, "");
  ASSERT_TRUE(
      bitmap->LoadBlockBitmap(Bytes({7, 7, 7, 1, 1, 1, 1, 1}) + std::string(8, 1)));
  // Pending in piece 1, to show that rejecting piece 0 leaves other pieces alone.
  EXPECT_FALSE(bitmap->ReceiveBlock(12, BlockSource::kHttp));
  for (int block = 3; block < 8; ++block)
    bitmap->ReceiveBlock(block, BlockSource::kHttp);
  reports_.list().clear();
  PieceBlame blame;
  // Blocks 0 to 2 were already counted as saved, so the result differs from that of a plain
  // failure, and their three blocks come off the verified size, down to 0.
  EXPECT_EQ(BlockCompletion::kPieceFailedSavedTakenBack, bitmap->RejectPiece(0, &blame));
  EXPECT_EQ(0u, bitmap->verified_size());
  // The whole piece goes to 0, the peer side, although its blocks came as 1 or 7.
  EXPECT_EQ(std::string(8, 0) + Bytes({1, 1, 1, 1, 5, 1, 1, 1}), StatesOf(*bitmap));
  // Blocks 3 to 7 leave the pending list with their piece; otherwise a later save would mark
  // rejected blocks as saved.
  EXPECT_EQ((std::vector<int>{12}), bitmap->pending_blocks());
  EXPECT_EQ(0, bitmap->piece_blocks(0));
  // The saved bytes were the file's as loaded: no source is charged.
  EXPECT_EQ(PieceBlame::Source::kFile, blame.source);
  EXPECT_EQ(0u, bitmap->http_retrys());
  EXPECT_EQ(0, bitmap->piece_p2p_retrys(0));
  std::vector<std::pair<int, int>> expected;
  for (int block = 0; block < 8; ++block)
    expected.push_back(std::make_pair(block, 0));
  EXPECT_EQ(expected, reports_.list());
  // Written at once, because the copy on disk would otherwise still claim saved blocks whose bytes
  // failed.
  EXPECT_EQ(StatesOf(*bitmap), test::ReadFile(SaveCopy()));

  // Without saved bytes: result 2 and no save.
  for (int block = 8; block < 16; ++block) {
    if (block != 12)
      bitmap->ReceiveBlock(block, BlockSource::kPeer);
  }
  // Kept to show that this rejection does not write. No block of piece 1 was saved, so the file
  // has nothing to take back.
  const std::string before = test::ReadFile(SaveCopy());
  EXPECT_EQ(BlockCompletion::kPieceFailed, bitmap->RejectPiece(1));
  EXPECT_EQ(before, test::ReadFile(SaveCopy()));
  // One HTTP block among seven from peers: the mixed piece is charged to the peers and the HTTP
  // count stays at 0.
  EXPECT_EQ(1, bitmap->piece_p2p_retrys(1));
  EXPECT_EQ(0u, bitmap->http_retrys());
  EXPECT_TRUE(bitmap->pending_blocks().empty());

  // Piece 0 fetched whole over HTTP and failing again is charged to HTTP.
  for (int block = 0; block < 8; ++block)
    bitmap->ReceiveBlock(block, BlockSource::kHttp);
  EXPECT_EQ(BlockCompletion::kPieceFailed, bitmap->RejectPiece(0, &blame));
  EXPECT_EQ(PieceBlame::Source::kHttp, blame.source);
  EXPECT_EQ(1u, bitmap->http_retrys());
  bitmap->ResetHttpRetrys();
  EXPECT_EQ(0u, bitmap->http_retrys());
}

// Saving ---------------------------------------------------------------------------

TEST_F(BlockBitmapFilesTest, SavesBothCopiesByteExact) {
  // 25 blocks with each state from 0 to 8 present. The 2, 3, 4 and 5 are taken back on loading, so
  // what is saved differs from the string given here.
  auto bitmap = MakeBitmap(
      32768 * 8 * 3 + 1,
      Bytes({8, 8, 8, 8, 8, 8, 8, 8, 6, 7, 0, 1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  // Setting names and loading states writes nothing; the first file appears with the save.
  EXPECT_FALSE(Exists(SaveCopy()));
  EXPECT_TRUE(bitmap->SaveBlockBitmap());
  EXPECT_TRUE(bitmap->engine_bitmap_open());
  const std::string states = StatesOf(*bitmap);
  EXPECT_EQ(25u, states.size());
  EXPECT_EQ(states, test::ReadFile(SaveCopy()));
  EXPECT_EQ(states, test::ReadFile(EngineCopy()));
  // The temporary file of a whole save became the copy by a rename and leaves nothing behind.
  EXPECT_FALSE(Exists(SaveCopy() + ".tmp"));
  EXPECT_EQ(PathToUTF8(bitmap->EngineBitmapPath()), EngineCopy());
  EXPECT_EQ(PathToUTF8(bitmap->save_folder_path()), SaveCopy());

  // What the host hands back loads to the same states.
  auto resumed = MakeBitmap(32768 * 8 * 3 + 1, test::ReadFile(SaveCopy()));
  // A saved bitmap comes back unchanged because no claim or unsaved block was in it; loading had
  // nothing left to take back.
  EXPECT_EQ(states, StatesOf(*resumed));
  EXPECT_EQ(bitmap->verified_size(), resumed->verified_size());
}

// Mixes receipts, resets and claims at random between saves. A change that failed to mark its part
// of the bitmap for writing would leave old bytes in a file and show up in the comparison.
TEST_F(BlockBitmapFilesTest, EverySaveLeavesExactlyTheStatesInBothCopies) {
  // 20000 blocks: five pages of changes tracking.
  auto bitmap = MakeBitmap(20000 * kBlock, "");
  std::mt19937 random(99);
  ino_t save_inode = 0;
  for (int round = 0; round < 60; ++round) {
    const int operations = static_cast<int>(random() % 40);
    for (int k = 0; k < operations; ++k) {
      const int block = static_cast<int>(random() % 20000);
      // A block that cannot be received again has its piece reset in one case of three, so states
      // also go backwards between saves.
      if (bitmap->CanReceiveBlock(block, kBlock))
        bitmap->ReceiveBlock(block,
                             random() % 2 == 0 ? BlockSource::kPeer : BlockSource::kHttp);
      else if (random() % 3 == 0)
        bitmap->ResetPiece(block / 8);
      int hint = static_cast<int>(random() % 20000), size = 0;
      if (random() % 4 == 0)
        bitmap->AllocHttpRangeInfo(&hint, &size);
    }
    ASSERT_TRUE(bitmap->SaveBlockBitmap());
    // Read after the save, because saving itself may change states.
    const std::string states = StatesOf(*bitmap);
    ASSERT_EQ(states, test::ReadFile(SaveCopy())) << round;
    ASSERT_EQ(states, test::ReadFile(EngineCopy())) << round;
    // Written in place after the first save.
    if (round == 0)
      save_inode = InodeOf(SaveCopy());
    // The same inode in every round shows that later saves go into the existing file and do not
    // replace it.
    EXPECT_EQ(save_inode, InodeOf(SaveCopy()));
  }
}

// A save in place writes only what changed and relies on the rest of the file being as this bitmap
// left it. Whenever the copy was replaced, rewritten, cut or deleted by someone else, the save has
// to write it whole. One block is received before each save, so the other bytes come out right
// only after a whole write.
TEST_F(BlockBitmapFilesTest, RewritesACopySomeoneElseChanged) {
  auto bitmap = MakeBitmap(10000 * kBlock, "");
  ASSERT_TRUE(bitmap->SaveBlockBitmap());

  // Replaced by another file.
  ASSERT_TRUE(test::WriteFile(SaveCopy() + ".other", std::string(10000, 8)));
  // The rename puts another inode of the same length under the name.
  ASSERT_EQ(0, rename((SaveCopy() + ".other").c_str(), SaveCopy().c_str()));
  bitmap->ReceiveBlock(5, BlockSource::kHttp);
  EXPECT_TRUE(bitmap->SaveBlockBitmap());
  EXPECT_EQ(StatesOf(*bitmap), test::ReadFile(SaveCopy()));

  // Rewritten in place, later.
  ASSERT_TRUE(test::WriteFile(SaveCopy(), std::string(10000, 8)));
  // This time inode and length are as before, so the file's times have to give the change away.
  // They are moved 10 seconds on, since a write straight after the save might fall into the same
  // clock tick.
  struct timespec later[2];
  clock_gettime(CLOCK_REALTIME, &later[0]);
  later[0].tv_sec += 10;
  later[1] = later[0];
  ASSERT_EQ(0, utimensat(AT_FDCWD, SaveCopy().c_str(), later, 0));
  bitmap->ReceiveBlock(9000, BlockSource::kHttp);
  EXPECT_TRUE(bitmap->SaveBlockBitmap());
  EXPECT_EQ(StatesOf(*bitmap), test::ReadFile(SaveCopy()));

  // Shortened.
  ASSERT_EQ(0, truncate(SaveCopy().c_str(), 100));
  bitmap->ReceiveBlock(6, BlockSource::kHttp);
  EXPECT_TRUE(bitmap->SaveBlockBitmap());
  EXPECT_EQ(StatesOf(*bitmap), test::ReadFile(SaveCopy()));

  // Deleted.
  ASSERT_EQ(0, unlink(SaveCopy().c_str()));
  bitmap->ReceiveBlock(7, BlockSource::kHttp);
  EXPECT_TRUE(bitmap->SaveBlockBitmap());
  EXPECT_EQ(StatesOf(*bitmap), test::ReadFile(SaveCopy()));
}

// A download started again in the same process while a save of its earlier
// start is still to come: once the newer bitmap took the copy, the older
// one's saves write nothing, whether in place or whole.
TEST_F(BlockBitmapFilesTest, AnOlderStartsSaveWritesNothingOnceANewerStartTookTheCopy) {
  auto older = MakeBitmap(2 * kPiece, "");
  older->ReceiveBlock(0, BlockSource::kHttp);
  EXPECT_TRUE(older->SaveBlockBitmap());
  const std::string saved = test::ReadFile(SaveCopy());
  EXPECT_EQ(StatesOf(*older), saved);

  // Making the newer bitmap is enough to take the copy over; it has not saved anything yet when
  // the older one tries.
  auto newer = MakeBitmap(2 * kPiece, "");
  older->ReceiveBlock(1, BlockSource::kHttp);
  // The result is ignored, as this test is only about what the save-folder copy holds.
  static_cast<void>(older->SaveBlockBitmap());
  EXPECT_EQ(saved, test::ReadFile(SaveCopy()));
  newer->ReceiveBlock(5, BlockSource::kHttp);
  static_cast<void>(newer->SaveBlockBitmap());
  const std::string newest = test::ReadFile(SaveCopy());
  EXPECT_EQ(StatesOf(*newer), newest);
  // Whole, after the copy was replaced.
  older->ReceiveBlock(2, BlockSource::kHttp);
  static_cast<void>(older->SaveBlockBitmap());
  EXPECT_EQ(newest, test::ReadFile(SaveCopy()));
}

// A download whose first save and the removal of its engine-folder copy
// (it completed, or was deleted) wait behind a folder that does not answer,
// then is started again in the same process: the newer start's engine-folder
// copy, made meanwhile, stays when the older one's work comes at last, and
// the newer start's saves go on writing that same file.
TEST_F(BlockBitmapFilesTest, AnOlderStartsRemovalLeavesTheEngineCopyOfANewerStart) {
  auto older = MakeBitmap(2 * kPiece, "");
  std::vector<std::function<void()>> waiting;
  // Collects the jobs in place of running them, which stands for a disk that does not answer. Each
  // entry runs |work| and then |done|, the order a real runner keeps.
  older->set_save_runner([&](std::function<void()> work, std::function<void()> done) {
    waiting.push_back([work, done] {
      work();
      done();
    });
  });
  older->ReceiveBlock(0, BlockSource::kHttp);
  // With a runner, true says that the work was handed over; no file exists yet.
  EXPECT_TRUE(older->SaveBlockBitmap());
  older->DeleteEngineBitmap();
  // The save and the removal are two jobs, and they wait in the order they were asked for.
  ASSERT_EQ(2u, waiting.size());
  EXPECT_FALSE(Exists(EngineCopy()));

  auto newer = MakeBitmap(2 * kPiece, "");
  newer->ReceiveBlock(5, BlockSource::kHttp);
  // The newer bitmap has no runner and writes at once. It can open the engine-folder copy because
  // the older one's save has not run.
  ASSERT_TRUE(newer->SaveBlockBitmap());
  const ino_t made = InodeOf(EngineCopy());
  ASSERT_NE(0u, made);
  // Now the older start's save and removal run, late. Neither may write to or delete a file that
  // belongs to the newer start.
  for (const std::function<void()>& work : waiting)
    work();
  EXPECT_EQ(made, InodeOf(EngineCopy()));
  EXPECT_EQ(StatesOf(*newer), test::ReadFile(EngineCopy()));
  EXPECT_EQ(StatesOf(*newer), test::ReadFile(SaveCopy()));

  newer->ReceiveBlock(6, BlockSource::kHttp);
  ASSERT_TRUE(newer->SaveBlockBitmap());
  // Had the removal deleted the name, the newer bitmap could go on writing to an open file that no
  // path leads to. The same inode under the same name rules that out.
  EXPECT_EQ(made, InodeOf(EngineCopy()));
  EXPECT_EQ(StatesOf(*newer), test::ReadFile(EngineCopy()));
}

// Each whole save writes a temporary file of its own beside the copy; it
// removes those that ended processes (and earlier versions) left, never one
// of a process that still runs.
TEST_F(BlockBitmapFilesTest, AWholeSaveRemovesOnlyTheTemporariesOfEndedProcesses) {
  ASSERT_EQ(0, mkdir(folder_.Child("save").c_str(), 0700));
  // A child that ends at once and is waited for gives a process number that was real and no longer
  // runs.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0)
    _exit(0);
  ASSERT_EQ(child, waitpid(child, nullptr, 0));
  const std::string ended = SaveCopy() + "." + std::to_string(child) + "-1.tmp";
  // The parent of the test process is still running, so a temporary with its number may be in use
  // and has to stay.
  const std::string running = SaveCopy() + "." + std::to_string(getppid()) + "-1.tmp";
  // A plain ".tmp" carries no process number, so no running process can be told from it; it is
  // removed.
  const std::string earlier = SaveCopy() + ".tmp";
  for (const std::string& path : {ended, running, earlier})
    ASSERT_TRUE(test::WriteFile(path, "left"));
  auto bitmap = MakeBitmap(2 * kPiece, "");
  EXPECT_TRUE(bitmap->SaveBlockBitmap());
  EXPECT_EQ(StatesOf(*bitmap), test::ReadFile(SaveCopy()));
  EXPECT_FALSE(Exists(ended));
  EXPECT_FALSE(Exists(earlier));
  EXPECT_TRUE(Exists(running));
}

// Both the copy's name and a temporary name are links to a file outside. Opening either for
// writing would follow the link and overwrite that file; a rename onto the copy's name replaces
// the link itself.
TEST_F(BlockBitmapFilesTest, ReplacesLinksInsteadOfWritingThroughThem) {
  const std::string outside = folder_.Child("outside");
  ASSERT_TRUE(test::WriteFile(outside, "keep"));
  ASSERT_EQ(0, mkdir(folder_.Child("save").c_str(), 0700));
  ASSERT_EQ(0, symlink(outside.c_str(), SaveCopy().c_str()));
  ASSERT_EQ(0, symlink(outside.c_str(), (SaveCopy() + ".tmp").c_str()));
  auto bitmap = MakeBitmap(100 * kBlock, "");
  EXPECT_TRUE(bitmap->SaveBlockBitmap());
  EXPECT_EQ("keep", test::ReadFile(outside));
  EXPECT_EQ(StatesOf(*bitmap), test::ReadFile(SaveCopy()));
  struct stat info;
  // lstat shows what the name itself is now; stat would also report a regular file for a link that
  // was still there.
  ASSERT_EQ(0, lstat(SaveCopy().c_str(), &info));
  EXPECT_TRUE(S_ISREG(info.st_mode));
}

// The key becomes a file name, so one that is empty, has a slash or is ".." gets no path in the
// save folder. The save still says true, as the engine-folder copy is named by the task number and
// does not depend on the key.
TEST_F(BlockBitmapFilesTest, AKeyThatIsNoPlainNameGetsNoSaveFolderCopy) {
  for (const char* key : {"../escape", "", "a/b", ".."}) {
    // Made directly and not with MakeBitmap, which would make the save folder that must not exist
    // at the end.
    BlockBitmap bitmap(settings_);
    bitmap.SetFileNames(save_folder_, key, 78);
    bitmap.ComputeSizes(10 * kBlock);
    bitmap.InitBlockBitmapWithDraw(false, 0);
    EXPECT_TRUE(bitmap.save_folder_path().empty());
    EXPECT_TRUE(bitmap.SaveBlockBitmap());  // the engine-folder copy
    bitmap.DeleteEngineBitmap();
  }
  // Where "../escape" would have led from the save folder.
  EXPECT_FALSE(Exists(folder_.Child("escape.bbm")));
  EXPECT_FALSE(Exists(folder_.Child("save")));
}

// Two bitmaps of one task cannot both hold the engine-folder copy. The second save says false
// because of that copy alone; the save-folder copy is written all the same.
TEST_F(BlockBitmapFilesTest, TheEngineCopyIsHeldWithoutSharing) {
  auto first = MakeBitmap(10 * kBlock, "");
  ASSERT_TRUE(first->SaveBlockBitmap());
  auto second = MakeBitmap(10 * kBlock, std::string(10, 8));
  EXPECT_FALSE(second->SaveBlockBitmap());
  EXPECT_FALSE(second->engine_bitmap_open());
  EXPECT_EQ(std::string(10, 8), test::ReadFile(SaveCopy()));  // written anyway

  // Deleting closes the file too, which frees the name for the second bitmap.
  first->DeleteEngineBitmap();
  EXPECT_FALSE(first->engine_bitmap_open());
  EXPECT_FALSE(Exists(EngineCopy()));
  EXPECT_TRUE(Exists(SaveCopy()));
  // The failed open is not remembered for good: as long as the copy is not open, a save tries
  // again.
  EXPECT_TRUE(second->SaveBlockBitmap());  // retried while not open
  EXPECT_EQ(std::string(10, 8), test::ReadFile(EngineCopy()));
  second->DeleteEngineBitmap();
  second->DeleteEngineBitmap();  // nothing open, nothing there: silent
  EXPECT_FALSE(Exists(EngineCopy()));
}

TEST_F(BlockBitmapFilesTest, TheEngineCopyReplacesALongerFile) {
  // The fixture only names this folder, so it has to be made before a file can be put into it.
  ASSERT_EQ(0, mkdir(EngineFolder().c_str(), 0700));
  ASSERT_TRUE(test::WriteFile(EngineCopy(), std::string(500, 7)));
  auto bitmap = MakeBitmap(10 * kBlock, "");
  ASSERT_TRUE(bitmap->SaveBlockBitmap());
  // Ten bytes and not 500: the old file's tail would otherwise remain, and a copy of the wrong
  // length is refused on loading.
  EXPECT_EQ(std::string(10, 1), test::ReadFile(EngineCopy()));
}

TEST_F(BlockBitmapFilesTest, WithoutAnEngineFolderOnlyTheSaveFolderCopyIsWritten) {
  // Emptied before MakeBitmap, which passes the settings on to the bitmap.
  settings_.engine_bitmap_folder = base::FilePath();
  auto bitmap = MakeBitmap(10 * kBlock, "");
  // The result speaks for the engine-folder copy, so it is false here even though the other copy
  // is written.
  EXPECT_FALSE(bitmap->SaveBlockBitmap());
  EXPECT_EQ(std::string(10, 1), test::ReadFile(SaveCopy()));
  EXPECT_TRUE(bitmap->EngineBitmapPath().empty());
}

// A process killed at any moment of a save leaves the save-folder copy whole:
// exactly the block count long and made only of states it has held. The
// child's states are only ever 1 and 3, so a zero byte or a short file
// would show a torn save.
TEST_F(BlockBitmapFilesTest, AKilledSaveNeverLeavesATornCopy) {
  const int kBlocks = 50000;
  ASSERT_EQ(0, mkdir(folder_.Child("save").c_str(), 0700));
  // A child may be killed before its first save is through, so a whole copy is there from the
  // start.
  ASSERT_TRUE(test::WriteFile(SaveCopy(), std::string(kBlocks, 1)));
  std::mt19937 random(4242);
  for (int round = 0; round < 25; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child never leaves its loop; it ends by the signal alone and so never returns into the
    // test framework. It works on its own copy of |random|, taken at the fork.
    if (child == 0) {
      BlockBitmap bitmap;
      bitmap.SetFileNames(save_folder_, kKey, 90);
      bitmap.ComputeSizes(int64{kBlocks} * kBlock);
      const std::string fresh(kBlocks, 1);
      for (;;) {
        // Loading builds the bitmap afresh, which makes the next save a whole one. Each turn of
        // the loop thus has a rename and then several writes in place for the signal to hit.
        EXPECT_TRUE(bitmap.LoadBlockBitmap(fresh));
        static_cast<void>(bitmap.SaveBlockBitmap());  // whole: temporary file and rename
        int block = static_cast<int>(random() % kBlocks), size = 0;
        // Claims turn 1s into 3s, so each save in place has changes to write. From block 0 the
        // first claim alone takes 50000 / 2 + 1 = 25001 blocks.
        for (int k = 0; k < 12; ++k) {
          if (bitmap.AllocHttpRangeInfo(&block, &size))
            static_cast<void>(bitmap.SaveBlockBitmap());  // in place
        }
      }
    }
    // Up to 15 milliseconds, drawn anew each round, so that the kill falls at different points of
    // the child's work.
    struct timespec pause = {0, static_cast<long>(random() % 15000000)};
    nanosleep(&pause, nullptr);
    // SIGKILL cannot be caught, so the child has no chance to finish or tidy up.
    kill(child, SIGKILL);
    int status = 0;
    // Waiting makes sure that the child has ended and writes nothing more before the copy is read.
    ASSERT_EQ(child, waitpid(child, &status, 0));
    const std::string content = test::ReadFile(SaveCopy());
    ASSERT_EQ(static_cast<size_t>(kBlocks), content.size()) << round;
    for (char c : content)
      ASSERT_TRUE(c == 1 || c == 3) << round << " " << static_cast<int>(c);
  }
}

// Allocation to HTTP range connections and to peers: the rules' worked
// cases, and agreement with a plain one-block-at-a-time walk --------------------

// A bitmap of |blocks| blocks loaded from |saved| (7 where nothing is said).
void Load(BlockBitmap* bitmap, size_t blocks, const std::string& saved) {
  // The count of states a load accepts follows from the size, so it is set first. The size is a
  // whole number of blocks, so the last block is a full one.
  bitmap->ComputeSizes(static_cast<int64>(blocks) * kBlock);
  ASSERT_TRUE(bitmap->LoadBlockBitmap(saved));
}

// |value| in [first, end) and |fill| elsewhere, for example Filled(5, 7, 1, 3, 0) gives 7, 0, 0,
// 7, 7. The range has to lie within |blocks|.
std::string Filled(size_t blocks, char fill, size_t first, size_t end, char value) {
  std::string states(blocks, fill);
  for (size_t i = first; i < end; ++i)
    states[i] = value;
  return states;
}

// The peer has [first, end) and nothing else: 8 is above the limit of 4 from which a block counts
// as there.
std::vector<unsigned char> PeerWith(size_t blocks, size_t first, size_t end) {
  std::vector<unsigned char> peer(blocks, 0);
  for (size_t i = first; i < end; ++i)
    peer[i] = 8;
  return peer;
}

// Halving leaves work for further connections. 100 blocks give 100 / 2 + 1 = 51, and the 49 left
// give 25, so the second call starts at 51 although its hint is 0 and leaves 24.
TEST(BlockAllocationTest, HttpHalvesLongRunsOfItsOwnBlocks) {
  BlockBitmap bitmap;
  bitmap.ComputeSizes(100 * kBlock);
  bitmap.InitBlockBitmapWithDraw(false, 0);
  int block = 0, size = 0;
  ASSERT_TRUE(bitmap.AllocHttpRangeInfo(&block, &size));
  EXPECT_EQ(0, block);
  EXPECT_EQ(32768, size);
  EXPECT_EQ(std::string(51, 3) + std::string(49, 1), StatesOf(bitmap));
  block = 0;
  ASSERT_TRUE(bitmap.AllocHttpRangeInfo(&block, &size));
  EXPECT_EQ(51, block);
  EXPECT_EQ(std::string(76, 3) + std::string(24, 1), StatesOf(bitmap));
}

// When no 1s are left, a run of more than 4 claimed blocks is entered past its middle: ten blocks
// from 40 give 40 + 11 / 2 = 45. The first connection keeps its claim, so the states stay the
// same.
TEST(BlockAllocationTest, HttpTakesOverTheSecondHalfOfALongClaim) {
  BlockBitmap bitmap;
  Load(&bitmap, 100, Filled(100, 7, 40, 50, 1));
  int block = 40, size = 0;
  ASSERT_TRUE(bitmap.AllocHttpRangeInfo(&block, &size));  // 40..45
  block = 46;
  ASSERT_TRUE(bitmap.AllocHttpRangeInfo(&block, &size));  // 46..49
  const std::string claimed = Filled(100, 7, 40, 50, 3);
  ASSERT_EQ(claimed, StatesOf(bitmap));
  block = 0;
  ASSERT_TRUE(bitmap.AllocHttpRangeInfo(&block, &size));
  EXPECT_EQ(45, block);
  EXPECT_EQ(claimed, StatesOf(bitmap));
}

// A run of 0s goes to HTTP whole, here 60..99, whereas 40 blocks in state 1 would have been cut to
// 21.
TEST(BlockAllocationTest, HttpClaimsAWholeRunOfPeerBlocks) {
  BlockBitmap bitmap;
  Load(&bitmap, 100, Filled(100, 7, 60, 100, 0));
  int block = 0, size = 0;
  ASSERT_TRUE(bitmap.AllocHttpRangeInfo(&block, &size));
  EXPECT_EQ(60, block);
  EXPECT_EQ(Filled(100, 7, 60, 100, 3), StatesOf(bitmap));
}

TEST(BlockAllocationTest, HttpShareShortClaimsThenPeerClaims) {
  // A short claim of 3 blocks: its middle block once nothing else is left.
  BlockBitmap bitmap;
  // Blocks 10..12 are claimed in one go. The run of 3 is too short to be split at once, so its
  // middle, 11, is kept back while 0s are looked for, and used as there are none.
  Load(&bitmap, 20, Filled(20, 7, 10, 13, 1));
  int block = 0, size = 0;
  ASSERT_TRUE(bitmap.AllocHttpRangeInfo(&block, &size));
  block = 0;
  ASSERT_TRUE(bitmap.AllocHttpRangeInfo(&block, &size));
  EXPECT_EQ(11, block);

  // Only a block claimed for a peer is left: shared, unchanged.
  BlockBitmap shared;
  Load(&shared, 20, Filled(20, 7, 4, 5, 0));
  std::vector<unsigned char> peer = PeerWith(20, 0, 20);
  unsigned peer_block = 0;
  ASSERT_TRUE(shared.AllocP2PBlockInfo(&peer_block, peer.data()));
  EXPECT_EQ(4u, peer_block);
  block = 0;
  // No 1, 3 or 0 is left, so HTTP gets the peer's block as well. The state stays 2, and the peer's
  // claim with it.
  ASSERT_TRUE(shared.AllocHttpRangeInfo(&block, &size));
  EXPECT_EQ(4, block);
  EXPECT_EQ(BBMFLAG_P2P_DOWNLOADING, shared.state(4));
}

TEST(BlockAllocationTest, HttpReturnsTheLastBlocksSize) {
  BlockBitmap bitmap;
  // Four blocks, the last of 10 bytes; the size handed back must be the real one, or a request
  // would run past the end of the file.
  bitmap.ComputeSizes(3 * kBlock + 10);
  ASSERT_TRUE(bitmap.LoadBlockBitmap(std::string("\x07\x07\x07\x01", 4)));
  int block = 0, size = 0;
  ASSERT_TRUE(bitmap.AllocHttpRangeInfo(&block, &size));
  EXPECT_EQ(3, block);
  EXPECT_EQ(10, size);
}

TEST(BlockAllocationTest, APeerGetsTheBlockTheHttpRunReachesLast) {
  const std::string run_of_ten = Filled(100, 7, 0, 10, 1);
  auto claim_run = [&run_of_ten](BlockBitmap* bitmap) {
    Load(bitmap, 100, run_of_ten);
    int block = 0, size = 0;
    // Takes 10 / 2 + 1 = 6 blocks, 0..5; the second call takes the remaining four. Runs are judged
    // by state alone, so both claims read as one run of ten.
    ASSERT_TRUE(bitmap->AllocHttpRangeInfo(&block, &size));
    block = 6;
    ASSERT_TRUE(bitmap->AllocHttpRangeInfo(&block, &size));
    ASSERT_EQ(Filled(100, 7, 0, 10, 3), StatesOf(*bitmap));
  };
  BlockBitmap bitmap;
  claim_run(&bitmap);
  std::vector<unsigned char> peer = PeerWith(100, 5, 10);
  unsigned block = 0;
  ASSERT_TRUE(bitmap.AllocP2PBlockInfo(&block, peer.data()));
  EXPECT_EQ(9u, block);
  EXPECT_EQ(BBMFLAG_P2P_DOWNLOADING, bitmap.state(9));

  BlockBitmap other;
  claim_run(&other);
  // Without block 9 the peer has nothing to offer for this run, even though it has the other nine
  // blocks.
  peer = PeerWith(100, 0, 9);
  block = 0;
  EXPECT_FALSE(other.AllocP2PBlockInfo(&block, peer.data()));
  EXPECT_EQ(Filled(100, 7, 0, 10, 3), StatesOf(other));
}

TEST(BlockAllocationTest, APeerSearchesFromTheHintRoundToIt) {
  BlockBitmap bitmap;
  std::string saved = Filled(30, 7, 2, 3, 0);
  saved[20] = 0;
  saved[25] = 1;
  // Two 0s at 2 and 20 and a single 1 at 25; the 7s around them are never handed out.
  Load(&bitmap, 30, saved);
  std::vector<unsigned char> peer = PeerWith(30, 0, 30);
  unsigned block = 10;
  ASSERT_TRUE(bitmap.AllocP2PBlockInfo(&block, peer.data()));
  EXPECT_EQ(20u, block);
  block = 21;
  ASSERT_TRUE(bitmap.AllocP2PBlockInfo(&block, peer.data()));
  EXPECT_EQ(2u, block);  // 0s before 1s, from the start up to the hint
  block = 21;
  ASSERT_TRUE(bitmap.AllocP2PBlockInfo(&block, peer.data()));
  EXPECT_EQ(25u, block);
  block = 26;
  ASSERT_TRUE(bitmap.AllocP2PBlockInfo(&block, peer.data()));
  EXPECT_EQ(2u, block);  // a block already with a peer, shared
}

TEST(BlockAllocationTest, NothingForPeersOnceTheyAreGivenUp) {
  BlockBitmap bitmap;
  Load(&bitmap, 10, Filled(10, 7, 5, 10, 0));
  EXPECT_TRUE(bitmap.UseP2P());
  // Turns peers off for this bitmap without touching its states: blocks 5..9 are still 0, and HTTP
  // claims them as a run of 0s.
  bitmap.DisableP2P();
  EXPECT_FALSE(bitmap.UseP2P());
  std::vector<unsigned char> peer = PeerWith(10, 0, 10);
  unsigned block = 0;
  EXPECT_FALSE(bitmap.AllocP2PBlockInfo(&block, peer.data()));
  // HTTP then fetches the peer side.
  int http_block = 0, size = 0;
  ASSERT_TRUE(bitmap.AllocHttpRangeInfo(&http_block, &size));
  EXPECT_EQ(5, http_block);
  EXPECT_EQ(Filled(10, 7, 5, 10, 3), StatesOf(bitmap));
}

// Random bitmaps and random operations, mirrored on the plain walk: every
// result and every state must agree.
class AllocationAgreementTest : public testing::TestWithParam<int> {};

TEST_P(AllocationAgreementTest, MatchesAPlainWalk) {
  // One fixed seed per parameter, so a failure can be run again exactly.
  std::mt19937 random(static_cast<unsigned>(GetParam()) * 7919 + 1);
  const size_t kSizes[] = {1, 2, 7, 8, 9, 63, 64, 65, 100, 1000, 4097, 70000};
  const size_t blocks = kSizes[random() % (sizeof(kSizes) / sizeof(kSizes[0]))];
  // How the saved states are drawn: anything, mostly received, or runs.
  const int mode = static_cast<int>(random() % 3);
  std::string saved(blocks, 0);
  for (size_t i = 0; i < blocks;) {
    const size_t run = mode == 2 ? 1 + random() % 40 : 1;
    unsigned char value;
    if (mode == 1)
      value = random() % 100 < 97 ? 6 + random() % 3 : random() % 6;
    else
      value = random() % 9;
    for (size_t j = i; j < i + run && j < blocks; ++j)
      saved[j] = static_cast<char>(value);
    i += run;
  }
  BlockBitmap bitmap;
  // Up to 99 bytes fewer make the last block short and leave the number of blocks alone.
  bitmap.ComputeSizes(static_cast<int64>(blocks) * kBlock -
                      static_cast<int64>(random() % 100));
  ASSERT_TRUE(bitmap.LoadBlockBitmap(saved));
  // Copied after loading, because the states may differ from |saved| by then; what loading does is
  // checked in tests of its own.
  reference::States states(bitmap.states());

  std::vector<std::vector<unsigned char>> peers;
  for (int p = 0; p < 4; ++p) {
    std::vector<unsigned char> peer(blocks);
    const unsigned density = random() % 101;
    for (unsigned char& value : peer)
      value = random() % 100 < density ? 4 + random() % 5 : random() % 4;
    peers.push_back(peer);
  }

  const int operations = blocks > 10000 ? 300 : 600;
  for (int op = 0; op < operations; ++op) {
    const bool complete = bitmap.IsComplete();
    const long hint_range = static_cast<long>(blocks) + 4;
    switch (random() % 6) {
      case 0:
      case 1: {
        // Goes from -2 to blocks + 1, to include hints below the first and beyond the last block.
        int block = static_cast<int>(random() % hint_range) - 2;
        int expected_block = block;
        int size = -1;
        const bool expected = reference::AllocHttp(states, complete, &expected_block);
        ASSERT_EQ(expected, bitmap.AllocHttpRangeInfo(&block, &size)) << op;
        if (expected) {
          ASSERT_EQ(expected_block, block) << op;
          ASSERT_EQ(static_cast<int>(bitmap.GetBlockSize(block)), size);
        }
        break;
      }
      case 2:
      case 3: {
        const std::vector<unsigned char>& peer = peers[random() % peers.size()];
        unsigned block = static_cast<unsigned>(random() % hint_range);
        unsigned expected_block = block;
        // Whether peers are in use is asked of the bitmap, so the walk also says false once
        // DisableP2P was called.
        const bool expected = reference::AllocP2P(states, bitmap.use_p2p(), complete,
                                                  &expected_block, peer.data());
        ASSERT_EQ(expected, bitmap.AllocP2PBlockInfo(&block, peer.data())) << op;
        if (expected) {
          ASSERT_EQ(expected_block, block) << op;
        }
        break;
      }
      case 4: {
        const int block = static_cast<int>(random() % blocks);
        if (bitmap.CanReceiveBlock(block, bitmap.GetBlockSize(block))) {
          const bool from_peer = random() % 2 == 0;
          bitmap.ReceiveBlock(block, from_peer ? BlockSource::kPeer : BlockSource::kHttp);
          // Received blocks stay at 4 or 5, since no operation here saves or commits.
          states[block] = from_peer ? 4 : 5;
        }
        break;
      }
      case 5: {
        if (random() % 8 == 0) {
          const int piece = static_cast<int>(random() % bitmap.piece_count());
          bitmap.ResetPiece(piece);
          // Stops at |blocks| for a last piece with fewer than 8 blocks.
          for (size_t i = piece * 8u; i < piece * 8u + 8 && i < blocks; ++i)
            states[i] = 0;
        } else if (random() % 50 == 0) {
          bitmap.DisableP2P();
        }
        break;
      }
    }
    if (blocks <= 10000 || op % 25 == 0) {
      ASSERT_TRUE(states == bitmap.states()) << "operation " << op;
    }
  }
  // For the large bitmaps this catches what happened after the last comparison, made at operation
  // 275 of 300.
  ASSERT_TRUE(states == bitmap.states());
}

INSTANTIATE_TEST_SUITE_P(RandomBitmaps, AllocationAgreementTest, testing::Range(0, 120));

}  // namespace
