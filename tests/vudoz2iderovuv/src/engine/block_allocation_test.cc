// Allocation of blocks to HTTP range connections and to peers: the rules'
// worked cases, and agreement with a plain one-block-at-a-time walk.
#include <random>
#include <string>
#include <vector>

#include "engine/block_bitmap.h"
#include "gtest/gtest.h"
#include "tests/vudoz2iderovuv/src/engine/block_allocation_reference.h"

namespace {

// An int64 constant, so a size such as 100 * kBlock is worked out in 64 bits.
const int64 kBlock = kBlockSize;

// Copies the state bytes into a string so that a whole bitmap compares in one EXPECT_EQ with
// strings built from repeated state values.
std::string StatesOf(const BlockBitmap& bitmap) {
  return std::string(bitmap.states().begin(), bitmap.states().end());
}

// A bitmap of |blocks| blocks loaded from |saved| (7 where nothing is said).
void Load(BlockBitmap* bitmap, size_t blocks, const std::string& saved) {
  // The size comes first because it fixes how many states a saved bitmap must have. A failed
  // ASSERT here only leaves this helper; the calling test runs on.
  bitmap->ComputeSizes(static_cast<int64>(blocks) * kBlock);
  ASSERT_TRUE(bitmap->LoadBlockBitmap(saved));
}

// Gives |value| to the half-open range [first, end) and |fill| to the rest. Nothing checks |end|,
// so callers keep it within |blocks|.
std::string Filled(size_t blocks, char fill, size_t first, size_t end, char value) {
  std::string states(blocks, fill);
  for (size_t i = first; i < end; ++i)
    states[i] = value;
  return states;
}

// A peer bitmap that has the blocks of [first, end). A peer counts as having a block from value 4
// up, so 8 says yes and 0 says no.
std::vector<unsigned char> PeerWith(size_t blocks, size_t first, size_t end) {
  std::vector<unsigned char> peer(blocks, 0);
  for (size_t i = first; i < end; ++i)
    peer[i] = 8;
  return peer;
}

// A run of more than 8 blocks in state 1 is claimed only up to count / 2 + 1. Of 100 blocks the
// first call takes 51 (0..50); of the 49 left the second takes 49 / 2 + 1 = 25 (51..75), which
// makes 76 in state 3.
TEST(BlockAllocationTest, HttpHalvesLongRunsOfItsOwnBlocks) {
  BlockBitmap bitmap;
  bitmap.ComputeSizes(100 * kBlock);
  bitmap.InitBlockBitmapWithDraw(false, 0);
  int block = 0, size = 0;
  ASSERT_TRUE(bitmap.AllocHttpRangeInfo(&block, &size));
  EXPECT_EQ(0, block);
  // The size handed back is that of the one block returned, not of the 51 blocks claimed.
  EXPECT_EQ(32768, size);
  EXPECT_EQ(std::string(51, 3) + std::string(49, 1), StatesOf(bitmap));
  block = 0;
  ASSERT_TRUE(bitmap.AllocHttpRangeInfo(&block, &size));
  EXPECT_EQ(51, block);
  EXPECT_EQ(std::string(76, 3) + std::string(24, 1), StatesOf(bitmap));
}

// The run of 10 gives 10 / 2 + 1 = 6 blocks, then the 4 left, which are too few to halve. Both
// claims now form one run of ten 3s, and with no 1s left the next connection starts at 40 + (10 +
// 1) / 2 = 45. It shares blocks already claimed, so no state changes.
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

// Unlike a run of 1s, a run of 0s is not halved: all 40 blocks go to one connection. It is reached
// here because there are no 1s and no 3s to try first.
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
  // Three blocks are not halved, so the first call claims 10..12. The second finds that run too
  // short to split (not above 4) and falls back on its middle, 10 + 3 / 2 = 11, as there is no 0
  // to take instead.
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
  // The peer turns block 4 from 0 into 2, which leaves HTTP nothing but its last choice, a block
  // in state 2.
  ASSERT_TRUE(shared.AllocP2PBlockInfo(&peer_block, peer.data()));
  EXPECT_EQ(4u, peer_block);
  block = 0;
  ASSERT_TRUE(shared.AllocHttpRangeInfo(&block, &size));
  EXPECT_EQ(4, block);
  EXPECT_EQ(BBMFLAG_P2P_DOWNLOADING, shared.state(4));
}

TEST(BlockAllocationTest, HttpReturnsTheLastBlocksSize) {
  BlockBitmap bitmap;
  // Ten bytes beyond three whole blocks make a fourth block of 10 bytes, the only one still to
  // fetch.
  bitmap.ComputeSizes(3 * kBlock + 10);
  ASSERT_TRUE(bitmap.LoadBlockBitmap(std::string("\x07\x07\x07\x01", 4)));
  int block = 0, size = 0;
  ASSERT_TRUE(bitmap.AllocHttpRangeInfo(&block, &size));
  EXPECT_EQ(3, block);
  EXPECT_EQ(10, size);
}

// From a run of claimed HTTP blocks a peer is offered only the last one, which a connection
// working upwards comes to last. Two claims, 0..5 and 6..9, join into one run here, so the block
// on offer is 9 and not 5.
TEST(BlockAllocationTest, APeerGetsTheBlockTheHttpRunReachesLast) {
  const std::string run_of_ten = Filled(100, 7, 0, 10, 1);
  auto claim_run = [&run_of_ten](BlockBitmap* bitmap) {
    Load(bitmap, 100, run_of_ten);
    int block = 0, size = 0;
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
  // This peer has blocks 0..8 of the run but not its last, 9, so it gets nothing and the claim
  // stays as it was.
  peer = PeerWith(100, 0, 9);
  block = 0;
  EXPECT_FALSE(other.AllocP2PBlockInfo(&block, peer.data()));
  EXPECT_EQ(Filled(100, 7, 0, 10, 3), StatesOf(other));
}

// The order is all 0s from the hint to the end and then from the start, next the 1s in the same
// way, and blocks in state 2 at the very end. Each successful call turns its block into 2, so the
// four calls depend on one another.
TEST(BlockAllocationTest, APeerSearchesFromTheHintRoundToIt) {
  BlockBitmap bitmap;
  std::string saved = Filled(30, 7, 2, 3, 0);
  saved[20] = 0;
  saved[25] = 1;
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

// Giving up peers leaves the 0s as they are. They are not lost: HTTP claims a run of 0s once it
// has no 1s and finds no long claim to split.
TEST(BlockAllocationTest, NothingForPeersOnceTheyAreGivenUp) {
  BlockBitmap bitmap;
  Load(&bitmap, 10, Filled(10, 7, 5, 10, 0));
  EXPECT_TRUE(bitmap.UseP2P());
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
  // The seed depends on the parameter alone, so a failing case replays with the same bitmap, peers
  // and operations.
  std::mt19937 random(static_cast<unsigned>(GetParam()) * 7919 + 1);
  // Sizes just below, at and above 8 blocks cover a short last piece, a full one and a second
  // piece of one block.
  const size_t kSizes[] = {1, 2, 7, 8, 9, 63, 64, 65, 100, 1000, 4097, 70000};
  const size_t blocks = kSizes[random() % (sizeof(kSizes) / sizeof(kSizes[0]))];
  // How the saved states are drawn: anything, mostly received, or runs.
  const int mode = static_cast<int>(random() % 3);
  std::string saved(blocks, 0);
  for (size_t i = 0; i < blocks;) {
    // Mode 2 repeats a value for 1 to 40 blocks, which gives runs long enough to be halved or
    // split; the other modes draw block by block.
    const size_t run = mode == 2 ? 1 + random() % 40 : 1;
    unsigned char value;
    // Mode 1 makes about 97 of 100 blocks 6, 7 or 8, so that open blocks are rare and searches go
    // far.
    if (mode == 1)
      value = random() % 100 < 97 ? 6 + random() % 3 : random() % 6;
    else
      value = random() % 9;
    for (size_t j = i; j < i + run && j < blocks; ++j)
      saved[j] = static_cast<char>(value);
    i += run;
  }
  BlockBitmap bitmap;
  // Taking off up to 99 bytes shortens the last block but keeps the count, since a block has 32768
  // bytes.
  bitmap.ComputeSizes(static_cast<int64>(blocks) * kBlock -
                      static_cast<int64>(random() % 100));
  ASSERT_TRUE(bitmap.LoadBlockBitmap(saved));
  // The walk starts from the states after loading, not from |saved|, because loading takes claims
  // back and resets partly verified pieces.
  reference::States states(bitmap.states());

  std::vector<std::vector<unsigned char>> peers;
  for (int p = 0; p < 4; ++p) {
    std::vector<unsigned char> peer(blocks);
    // Each peer has its own share of blocks, from none at 0 to all at 100.
    const unsigned density = random() % 101;
    for (unsigned char& value : peer)
      value = random() % 100 < density ? 4 + random() % 5 : random() % 4;
    peers.push_back(peer);
  }

  const int operations = blocks > 10000 ? 300 : 600;
  for (int op = 0; op < operations; ++op) {
    // Read before the operation, as the walk has to judge by the same moment as the bitmap.
    const bool complete = bitmap.IsComplete();
    const long hint_range = static_cast<long>(blocks) + 4;
    switch (random() % 6) {
      case 0:
      case 1: {
        // Hints run from -2 to blocks + 1, so both ends are overstepped. A negative one counts as
        // 0, and one past the end finds nothing before the search starts again at 0.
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
        // The walk changes |states| itself, so a wrong claim also shows in the comparison after
        // the switch.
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
          // Nothing is saved in this test, so a received block stays at 4 or 5 and the mirror
          // needs no 6 or 7.
          states[block] = from_peer ? 4 : 5;
        }
        break;
      }
      case 5: {
        if (random() % 8 == 0) {
          const int piece = static_cast<int>(random() % bitmap.piece_count());
          bitmap.ResetPiece(piece);
          // The last piece may have fewer than 8 blocks, hence the second bound.
          for (size_t i = piece * 8u; i < piece * 8u + 8 && i < blocks; ++i)
            states[i] = 0;
        } else if (random() % 50 == 0) {
          bitmap.DisableP2P();
        }
        break;
      }
    }
    // Comparing 70000 states after every operation would be slow, so large bitmaps are compared at
    // every 25th. The check after the loop covers the operations since the last comparison.
    if (blocks <= 10000 || op % 25 == 0) {
      ASSERT_TRUE(states == bitmap.states()) << "operation " << op;
    }
  }
  ASSERT_TRUE(states == bitmap.states());
}

INSTANTIATE_TEST_SUITE_P(RandomBitmaps, AllocationAgreementTest, testing::Range(0, 120));

}  // namespace
