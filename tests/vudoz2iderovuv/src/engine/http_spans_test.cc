// How a task's HTTP connections share its blocks: the spans they are given,
// the closed ranges they ask for, what is taken over from another connection
// and what never is.

#include "engine/http_spans.h"

#include <stdlib.h>

#include <limits>
#include <string>
#include <vector>

#include "engine/block_bitmap.h"
#include "gtest/gtest.h"

namespace {

const uint64 kNoLimit = std::numeric_limits<uint64>::max();

// A bitmap of |blocks| whole blocks (|short_by| bytes less for the last),
// every block left to HTTP.
void HttpOnly(BlockBitmap* bitmap, size_t blocks, int short_by = 0) {
  bitmap->ComputeSizes(static_cast<int64>(blocks) * kBlockSize - short_by);
  bitmap->InitBlockBitmapWithDraw(false, 0);
}

// The states as digits, e.g. "3333311111".
std::string Drawn(const BlockBitmap& bitmap) {
  std::string drawn;
  for (unsigned char state : bitmap.states())
    drawn += static_cast<char>('0' + state);
  return drawn;
}

// "begin-end/asked_end" of |owner|'s span, "none" without one.
std::string SpanOf(const HttpSpans& spans, int owner) {
  const HttpSpans::Span* span = spans.Find(owner);
  if (!span)
    return "none";
  return std::to_string(span->begin) + "-" + std::to_string(span->end) + "/" +
         std::to_string(span->asked_end);
}

// The block |owner| gets next from |hint| on, -1 when none.
int Next(HttpSpans* spans, BlockBitmap* bitmap, int owner, size_t connections, int hint) {
  int block = hint;
  int size = 0;
  if (!spans->Alloc(bitmap, owner, connections, &block, &size))
    return -1;
  EXPECT_EQ(static_cast<int>(bitmap->GetBlockSize(block)), size);
  return block;
}

void Receive(BlockBitmap* bitmap, size_t first, size_t end) {
  for (size_t block = first; block < end; ++block)
    bitmap->ReceiveBlock(static_cast<int>(block), BlockSource::kHttp);
}

TEST(HttpSpansTest, TheFreeBlocksAreSplitEvenlyAmongTheConnections) {
  struct Case {
    size_t blocks;
    size_t connections;
    std::vector<int> firsts;  // each connection's first block, -1 for none
    std::vector<std::string> spans;
  };
  const Case cases[] = {
      {20, 3, {0, 7, 14}, {"0-7/0", "7-14/7", "14-20/14"}},
      {2048,
       5,
       {0, 410, 820, 1230, 1639},
       {"0-410/0", "410-820/410", "820-1230/820", "1230-1639/1230", "1639-2048/1639"}},
      // A share of a free run is at least four blocks; connections started
      // when none is left take halves of spans not asked for yet.
      {10, 5, {0, 4, 8, 2, 6}, {"0-2/0", "4-6/4", "8-10/8", "2-4/2", "6-8/6"}},
      // Fewer blocks than connections: one block each, none twice.
      {3, 5, {0, 1, 2, -1, -1}, {"0-1/0", "1-2/1", "2-3/2", "none", "none"}},
      {1, 1, {0}, {"0-1/0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.blocks) + " blocks, " + std::to_string(c.connections));
    BlockBitmap bitmap;
    HttpOnly(&bitmap, c.blocks);
    HttpSpans spans;
    for (size_t owner = 0; owner < c.connections; ++owner) {
      EXPECT_EQ(c.firsts[owner],
                Next(&spans, &bitmap, static_cast<int>(owner), c.connections, 0));
    }
    for (size_t owner = 0; owner < c.connections; ++owner)
      EXPECT_EQ(c.spans[owner], SpanOf(spans, static_cast<int>(owner)));
    // Every block is claimed once.
    EXPECT_EQ(std::string(c.blocks, '3'), Drawn(bitmap));
  }
}

// A connection whose span is done while the others still fetch theirs takes
// its share of what is left, so that each of the others finds one too: no
// connection is left with the rest of the file on its own.
TEST(HttpSpansTest, AConnectionDoneFirstTakesItsShareOfWhatIsLeft) {
  BlockBitmap bitmap;
  // Blocks 0 to 39 are HTTP's, 40 to 79 the peers'.
  bitmap.ComputeSizes(80 * kBlockSize);
  bitmap.InitBlockBitmapWithDraw(true, 0);
  HttpSpans spans;
  // The five start together: HTTP's blocks are split evenly.
  for (int owner = 0; owner < 5; ++owner)
    ASSERT_EQ(owner * 8, Next(&spans, &bitmap, owner, 5, 0));
  for (int owner = 0; owner < 5; ++owner) {
    ASSERT_EQ((owner + 1) * 8u * kBlockSize,
              spans.RequestEnd(bitmap, owner, owner * 8, kNoLimit));
  }
  // Each, done in turn, takes a fifth of the peers' blocks still free (at
  // least four blocks), not all of them.
  const char* const expected[] = {"40-48/40", "48-55/48", "55-60/55", "60-64/60",
                                  "64-68/64"};
  for (int owner = 0; owner < 5; ++owner) {
    SCOPED_TRACE(owner);
    Receive(&bitmap, owner * 8, owner * 8 + 8);
    ASSERT_EQ(atoi(expected[owner]), Next(&spans, &bitmap, owner, 5, owner * 8 + 8));
    EXPECT_EQ(expected[owner], SpanOf(spans, owner));
    spans.RequestEnd(bitmap, owner, atoi(expected[owner]), kNoLimit);
  }
}

TEST(HttpSpansTest, ARequestStaysWithinItsSpanAndItsSize) {
  BlockBitmap bitmap;
  // The last block is 1000 bytes short.
  HttpOnly(&bitmap, 20, 1000);
  HttpSpans spans;
  ASSERT_EQ(0, Next(&spans, &bitmap, 0, 2, 0));
  ASSERT_EQ(10, Next(&spans, &bitmap, 1, 2, 0));
  struct Case {
    int owner;
    int block;
    uint64 max_bytes;
    uint64 end;
  };
  const Case cases[] = {
      {0, 0, kNoLimit, 10 * kBlockSize},
      {0, 0, 3 * kBlockSize + 5, 3 * kBlockSize},
      // At least the block itself.
      {0, 4, 100, 5 * kBlockSize},
      // Cut short by its size past a piece's start: up to that piece.
      {0, 0, 9 * kBlockSize, 8 * kBlockSize},
      {0, 4, 5 * kBlockSize, 8 * kBlockSize},
      {0, 4, 4 * kBlockSize, 8 * kBlockSize},
      // Within one piece (the next starts with the block after it), or up
      // to its span's end: as asked.
      {0, 4, 3 * kBlockSize, 7 * kBlockSize},
      {1, 10, 5 * kBlockSize, 15 * kBlockSize},
      {1, 12, 7 * kBlockSize, 16 * kBlockSize},
      {1, 17, 2 * kBlockSize, 19 * kBlockSize},
      {0, 9, kNoLimit, 10 * kBlockSize},
      // The last span ends with the file.
      {1, 10, kNoLimit, 20 * kBlockSize - 1000},
      // Blocks of another span are never asked for.
      {0, 10, kNoLimit, 0},
      {1, 9, kNoLimit, 0},
      {2, 0, kNoLimit, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.owner) + " from " + std::to_string(c.block));
    EXPECT_EQ(c.end, spans.RequestEnd(bitmap, c.owner, c.block, c.max_bytes));
  }
  EXPECT_EQ("0-10/10", SpanOf(spans, 0));
  EXPECT_EQ("10-20/20", SpanOf(spans, 1));
}

TEST(HttpSpansTest, AConnectionDoneTakesTheBackHalfOfWhatAnotherHasNotAskedFor) {
  BlockBitmap bitmap;
  HttpOnly(&bitmap, 20);
  HttpSpans spans;
  ASSERT_EQ(0, Next(&spans, &bitmap, 0, 2, 0));
  ASSERT_EQ(10, Next(&spans, &bitmap, 1, 2, 0));
  // Connection 0 asked for blocks 0 to 4; connection 1 fetched its span.
  ASSERT_EQ(5u * kBlockSize, spans.RequestEnd(bitmap, 0, 0, 5 * kBlockSize));
  ASSERT_EQ(20u * kBlockSize, spans.RequestEnd(bitmap, 1, 10, kNoLimit));
  Receive(&bitmap, 10, 20);
  // Of 5 to 9, connection 1 takes 7 to 9.
  EXPECT_EQ(7, Next(&spans, &bitmap, 1, 2, 20));
  EXPECT_EQ("0-7/5", SpanOf(spans, 0));
  EXPECT_EQ("7-10/7", SpanOf(spans, 1));
  EXPECT_EQ(7u * kBlockSize, spans.RequestEnd(bitmap, 0, 5, kNoLimit));
  EXPECT_EQ(10u * kBlockSize, spans.RequestEnd(bitmap, 1, 7, kNoLimit));
  // Everything is asked for now: a connection done finds nothing to take.
  Receive(&bitmap, 7, 10);
  EXPECT_EQ(-1, Next(&spans, &bitmap, 1, 2, 10));
  EXPECT_EQ("none", SpanOf(spans, 1));
  EXPECT_EQ("33333335555555555555", Drawn(bitmap));
}

TEST(HttpSpansTest, TheLastBlockOfAWorkingConnectionStaysItsUntilItsRequestFails) {
  BlockBitmap bitmap;
  HttpOnly(&bitmap, 2);
  HttpSpans spans;
  ASSERT_EQ(0, Next(&spans, &bitmap, 0, 2, 0));
  ASSERT_EQ(1, Next(&spans, &bitmap, 1, 2, 0));
  Receive(&bitmap, 1, 2);
  EXPECT_EQ(-1, Next(&spans, &bitmap, 1, 2, 2));
  // Connection 0 asked for its block and the request failed: nothing is on
  // the way, so the block goes to connection 1, and connection 0 may no
  // longer ask for it.
  ASSERT_EQ(1u * kBlockSize, spans.RequestEnd(bitmap, 0, 0, kNoLimit));
  spans.RequestFailed(0, 0);
  EXPECT_EQ(0, Next(&spans, &bitmap, 1, 2, 2));
  EXPECT_EQ(0u, spans.RequestEnd(bitmap, 0, 0, kNoLimit));
  EXPECT_EQ(1u * kBlockSize, spans.RequestEnd(bitmap, 1, 0, kNoLimit));
  EXPECT_EQ(-1, Next(&spans, &bitmap, 0, 2, 0));
}

TEST(HttpSpansTest, ARequestStopsBeforeTheBlocksPeersTookFromTheSpansEnd) {
  BlockBitmap bitmap;
  HttpOnly(&bitmap, 16);
  HttpSpans spans;
  ASSERT_EQ(0, Next(&spans, &bitmap, 0, 1, 0));
  // A peer that has everything takes the last block of the HTTP run.
  const std::string peer(16, BBMFLAG_VERIFIED);
  unsigned block = 0;
  ASSERT_TRUE(bitmap.AllocP2PBlockInfo(
      &block, reinterpret_cast<const unsigned char*>(peer.data())));
  EXPECT_EQ(15u, block);
  EXPECT_EQ(15u * kBlockSize, spans.RequestEnd(bitmap, 0, 0, kNoLimit));
}

TEST(HttpSpansTest, AConnectionLookingAgainNeverTakesABlockAPeerIsFetching) {
  BlockBitmap bitmap;
  HttpOnly(&bitmap, 2);
  HttpSpans spans;
  ASSERT_EQ(0, Next(&spans, &bitmap, 0, 1, 0));
  Receive(&bitmap, 0, 1);
  // A peer fetches the last block.
  const std::string peer(2, BBMFLAG_VERIFIED);
  unsigned taken = 0;
  ASSERT_TRUE(bitmap.AllocP2PBlockInfo(
      &taken, reinterpret_cast<const unsigned char*>(peer.data())));
  ASSERT_EQ(1u, taken);
  int block = 0;
  int size = 0;
  EXPECT_FALSE(spans.Alloc(&bitmap, 0, 1, &block, &size, nullptr, nullptr, false));
  EXPECT_EQ("none", SpanOf(spans, 0));
  // At the end of its span a connection still fetches it too.
  EXPECT_EQ(1, Next(&spans, &bitmap, 0, 1, 0));
}

// The bitmap told what the spans hold, as the task tells it.
void TellHolds(BlockBitmap* bitmap, const HttpSpans* spans) {
  bitmap->set_http_holds([spans](size_t block, size_t* asked_from) {
    if (spans->Asked(block, asked_from))
      return BlockBitmap::HttpHold::kAsked;
    return spans->Covered(block) ? BlockBitmap::HttpHold::kSpan
                                 : BlockBitmap::HttpHold::kNone;
  });
}

// The block a peer that has everything gets, -1 when none.
int PeerGets(BlockBitmap* bitmap) {
  const std::string peer(bitmap->block_count(), BBMFLAG_VERIFIED);
  unsigned block = 0;
  if (!bitmap->AllocP2PBlockInfo(&block,
                                 reinterpret_cast<const unsigned char*>(peer.data())))
    return -1;
  return static_cast<int>(block);
}

// 16 blocks over HTTP, |spans| telling |bitmap| what is asked for: two
// connections took a span each, and the second asked for its whole span.
void TwoSpansTheSecondAskedWhole(BlockBitmap* bitmap, HttpSpans* spans) {
  HttpOnly(bitmap, 16);
  TellHolds(bitmap, spans);
  ASSERT_EQ(0, Next(spans, bitmap, 0, 2, 0));
  ASSERT_EQ(8, Next(spans, bitmap, 1, 2, 0));
  ASSERT_EQ(16u * kBlockSize, spans->RequestEnd(*bitmap, 1, 8, kNoLimit));
}

TEST(HttpSpansTest, PeersNeverTakeWhatAConnectionHasAskedTheServerFor) {
  BlockBitmap bitmap;
  HttpSpans spans;
  ASSERT_NO_FATAL_FAILURE(TwoSpansTheSecondAskedWhole(&bitmap, &spans));
  // The first asks for four blocks.
  ASSERT_EQ(4u * kBlockSize, spans.RequestEnd(bitmap, 0, 0, 4 * kBlockSize));
  EXPECT_TRUE(spans.Asked(3));
  EXPECT_FALSE(spans.Asked(4));
  EXPECT_TRUE(spans.Asked(15));
  // The run's last blocks are on their way: a peer takes the last of those
  // not asked for, from the back.
  for (int expected : {7, 6, 5, 4})
    EXPECT_EQ(expected, PeerGets(&bitmap));
  EXPECT_EQ("3333222233333333", Drawn(bitmap));
  // A claim the peer hands back inside a span is its connection's again;
  // outside every span it is free.
  EXPECT_EQ(1u, bitmap.ReturnClaims({5}));
  EXPECT_EQ("3333232233333333", Drawn(bitmap));
  EXPECT_EQ(5, Next(&spans, &bitmap, 0, 2, 4));
  spans.Release(&bitmap, 0);
  EXPECT_EQ(1u, bitmap.ReturnClaims({6}));
  EXPECT_EQ("3333210233333333", Drawn(bitmap));
  EXPECT_EQ(6, PeerGets(&bitmap));
}

TEST(HttpSpansTest, BlocksOfAFailedPieceOnTheirWayAreNotAskedForTwice) {
  BlockBitmap bitmap;
  HttpSpans spans;
  ASSERT_NO_FATAL_FAILURE(TwoSpansTheSecondAskedWhole(&bitmap, &spans));
  Receive(&bitmap, 0, 8);
  // The second piece fails while its bytes are on their way (a peer's
  // block in it was wrong): its blocks go back to 0, still asked for.
  bitmap.ResetPiece(1);
  EXPECT_EQ("5555555500000000", Drawn(bitmap));
  // The connection done takes none of them, nor does a peer.
  EXPECT_EQ(-1, Next(&spans, &bitmap, 0, 2, 8));
  EXPECT_EQ(-1, PeerGets(&bitmap));
  // Once that request failed they are free.
  spans.RequestFailed(1, 8);
  EXPECT_EQ(8, Next(&spans, &bitmap, 0, 2, 8));
}

TEST(HttpSpansTest, NothingAskedBeforeAStopIsOnItsWayAfterIt) {
  BlockBitmap bitmap;
  HttpOnly(&bitmap, 16);
  HttpSpans spans;
  TellHolds(&bitmap, &spans);
  ASSERT_EQ(0, Next(&spans, &bitmap, 0, 1, 0));
  ASSERT_EQ(16u * kBlockSize, spans.RequestEnd(bitmap, 0, 0, kNoLimit));
  EXPECT_EQ(-1, PeerGets(&bitmap));
  spans.Clear(&bitmap);
  EXPECT_FALSE(spans.Asked(0));
  EXPECT_NE(-1, PeerGets(&bitmap));
  EXPECT_EQ("none", SpanOf(spans, 0));
}

TEST(HttpSpansTest, AReleasedSpanGoesBackToHttp) {
  BlockBitmap bitmap;
  HttpOnly(&bitmap, 10);
  HttpSpans spans;
  ASSERT_EQ(0, Next(&spans, &bitmap, 0, 2, 0));
  ASSERT_EQ(5, Next(&spans, &bitmap, 1, 2, 0));
  Receive(&bitmap, 0, 2);
  spans.Release(&bitmap, 0);
  EXPECT_EQ("5511133333", Drawn(bitmap));
  EXPECT_EQ("none", SpanOf(spans, 0));
  // The one connection left takes them.
  EXPECT_EQ(2, Next(&spans, &bitmap, 0, 1, 0));
  EXPECT_EQ("2-5/2", SpanOf(spans, 0));
}

TEST(HttpSpansTest, RequestsAskForAFewSecondsAtTheirShareOrInWholePiecesAtTheirSpeed) {
  struct Case {
    uint64 limit;
    size_t connections;
    int64 speed;  // the connection's, negative: not known yet
    uint64 bytes;
  };
  const Case cases[] = {
      // A download limit: a few seconds at the connection's share of it.
      {8000000, 5, -1, 3200000},
      {2000000, 5, 900000000, 800000},
      {1000000, 0, -1, 2000000},
      {100000, 5, -1, HttpSpans::kMinRequestBytes},
      // None: a few seconds at the connection's own speed, within bounds,
      // in whole pieces.
      {0, 5, -1, HttpSpans::kFirstRequestBytes},
      {0, 5, 1000000, 16 * kPieceSize},
      {0, 5, 1048576, 16 * kPieceSize},
      {0, 5, 0, kPieceSize},
      {0, 5, 10000, kPieceSize},
      {0, 5, 900000000, HttpSpans::kMaxRequestBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " " + std::to_string(c.connections) + " " +
                 std::to_string(c.speed));
    EXPECT_EQ(c.bytes, HttpSpans::RequestBytes(c.limit, c.connections, c.speed));
  }
}

// Under a limit, what all connections have asked for and not read stays
// within 0.3 s of the limit, also when that is less than a block; a request
// waits rather than ask for a sliver.
TEST(HttpSpansTest, UnderALimitRequestsTogetherStayWithinAFractionOfASecond) {
  struct Case {
    uint64 limit;
    uint64 ahead;  // asked for by the others, not read
    uint64 wanted;
    uint64 room;
  };
  const uint64 kBlock = kBlockSize;
  const Case cases[] = {
      // 409600 bytes a second: 122880 may be ahead.
      {409600, 0, 131072, 122880},
      {409600, 98304, 131072, 0},
      {409600, 32768, 131072, 90112},
      {409600, 122880, 131072, 0},
      {409600, 1 << 30, 131072, 0},
      // Not a block, or less than half of what may be ahead and less than
      // wanted: wait.
      {409600, 70000, 131072, 0},
      {8000000, 2000000, 3200000, 0},
      {8000000, 1300000, 3200000, 0},
      {8000000, 1000000, 3200000, 1400000},
      {8000000, 1000000, 200000, 200000},
      // 0.3 s of the limit is less than a block: a part of a block, at least
      // half of what may be ahead.
      {10000, 0, HttpSpans::kMinRequestBytes, 3000},
      {10000, 1500, HttpSpans::kMinRequestBytes, 1500},
      {10000, 1501, HttpSpans::kMinRequestBytes, 0},
      {10000, 3000, HttpSpans::kMinRequestBytes, 0},
      {100000, 0, HttpSpans::kMinRequestBytes, 30000},
      {1, 0, HttpSpans::kMinRequestBytes, 1},
      // From 0.3 s of a block on, a block at least.
      {120000, 0, HttpSpans::kMinRequestBytes, 36000},
      {120000, 10000, HttpSpans::kMinRequestBytes, 0},
      // No limit: what the connection wants, whatever is ahead.
      {0, 1 << 30, 4000000, 4000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " " + std::to_string(c.ahead) + " " +
                 std::to_string(c.wanted));
    EXPECT_EQ(c.room, HttpSpans::RequestRoom(c.limit, c.ahead, c.wanted));
  }
}

// Two connections of 10 blocks each; connection 0 asked for its whole span
// and received two blocks, connection 1 has fetched its span and looks for
// more at |fast| bytes a second while connection 0 reads |slow|; a third
// connection without a span reads |other| (absent when below -1).
TEST(HttpSpansTest, AnIdleConnectionTakesOverWhatAMuchSlowerOneHasNotReceived) {
  struct Case {
    const char* name;
    int64 fast;
    int64 slow;
    int64 other;
    bool taken;
  };
  const Case cases[] = {
      {"TwentyTimesSlower", 2000000, 100000, -2, true},
      {"Stalled", 2000000, 0, -2, true},
      {"FourTimesSlower", 2000000, 500000, -2, false},
      {"SlowButDoneWithinASecond", 80000000, 300000, -2, false},
      {"SlowNotMeasuredYet", 2000000, -1, -2, false},
      {"TakerNotMeasuredYet", -1, 0, -2, false},
      // A fast connection that reads as stalled for a moment (it reconnects,
      // its server pauses) is not taken over by a much slower one: the slow
      // one would hold the end of the download.
      {"TakerMuchSlowerThanAnother", 1000, 0, 2000000, false},
      {"TakerAsFastAsAnother", 2000000, 0, 2000000, true},
      {"AnotherNotMeasuredYet", 2000000, 0, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockBitmap bitmap;
    HttpOnly(&bitmap, 20);
    HttpSpans spans;
    ASSERT_EQ(0, Next(&spans, &bitmap, 0, 2, 0));
    ASSERT_EQ(10, Next(&spans, &bitmap, 1, 2, 0));
    ASSERT_EQ(10u * kBlockSize, spans.RequestEnd(bitmap, 0, 0, kNoLimit));
    ASSERT_EQ(20u * kBlockSize, spans.RequestEnd(bitmap, 1, 10, kNoLimit));
    Receive(&bitmap, 0, 2);
    Receive(&bitmap, 10, 20);
    HttpSpans::Speeds speeds;
    speeds[0] = c.slow;
    speeds[1] = c.fast;
    if (c.other >= -1)
      speeds[2] = c.other;
    int block = 20;
    int size = 0;
    int taken_from = 7;
    const bool found = spans.Alloc(&bitmap, 1, 2, &block, &size, &speeds, &taken_from);
    EXPECT_EQ(c.taken, found);
    if (c.taken) {
      // Everything connection 0 has not received, from its current block.
      EXPECT_EQ(0, taken_from);
      EXPECT_EQ(2, block);
      EXPECT_EQ("2-10/2", SpanOf(spans, 1));
      EXPECT_EQ(10u * kBlockSize, spans.RequestEnd(bitmap, 1, 2, kNoLimit));
      // Connection 0 may ask for nothing of it any more.
      EXPECT_EQ(0u, spans.RequestEnd(bitmap, 0, 2, kNoLimit));
      EXPECT_EQ(-1, Next(&spans, &bitmap, 0, 2, 2));
    } else {
      EXPECT_EQ(-1, taken_from);
      EXPECT_EQ("0-10/10", SpanOf(spans, 0));
    }
    EXPECT_EQ("55333333335555555555", Drawn(bitmap));
  }
}

TEST(HttpSpansTest, ClearingTheSpansReturnsTheirClaims) {
  BlockBitmap bitmap;
  HttpOnly(&bitmap, 10);
  HttpSpans spans;
  ASSERT_EQ(0, Next(&spans, &bitmap, 0, 2, 0));
  ASSERT_EQ(5, Next(&spans, &bitmap, 1, 2, 0));
  Receive(&bitmap, 0, 2);
  spans.Clear(&bitmap);
  EXPECT_EQ(0u, spans.size());
  EXPECT_EQ("5511111111", Drawn(bitmap));
  // The first connection to ask shares the free blocks anew.
  EXPECT_EQ(2, Next(&spans, &bitmap, 1, 2, 0));
  EXPECT_EQ("2-6/2", SpanOf(spans, 1));
}

// Connections that ask, receive, fail and are taken over in a random order:
// no block is ever asked for by two of them, and the file is fetched whole.
TEST(HttpSpansTest, NoBlockIsAskedForTwiceWhateverTheOrder) {
  for (unsigned seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(seed);
    srand(seed);
    const size_t blocks = 1 + rand() % 70;
    const int connections = 1 + rand() % 6;
    BlockBitmap bitmap;
    HttpOnly(&bitmap, blocks);
    HttpSpans spans;
    // Per connection: its current block and the end of its request (blocks).
    std::vector<int> at(connections, -1);
    std::vector<size_t> asked(connections, 0);
    std::vector<int> asked_by(blocks, -1);
    // Some connections are much slower than others, some not measured.
    HttpSpans::Speeds speeds;
    for (int owner = 0; owner < connections; ++owner)
      speeds[owner] = rand() % 4 == 0 ? -1 : (rand() % 3 == 0 ? 1000 : 10000000);
    size_t received = 0;
    for (int step = 0; step < 20000 && received < blocks; ++step) {
      const int owner = rand() % connections;
      if (at[owner] < 0) {
        int block = 0;
        int size = 0;
        int taken_from = -1;
        if (!spans.Alloc(&bitmap, owner, connections, &block, &size, &speeds,
                         &taken_from)) {
          continue;
        }
        if (taken_from >= 0) {
          // The slower connection's request ends.
          ASSERT_NE(owner, taken_from);
          for (size_t b = 0; b < blocks; ++b) {
            if (asked_by[b] == taken_from)
              asked_by[b] = -1;
          }
          at[taken_from] = -1;
        }
        at[owner] = block;
        const uint64 end =
            spans.RequestEnd(bitmap, owner, block, (1 + rand() % 8) * kBlockSize);
        ASSERT_GT(end, static_cast<uint64>(block) * kBlockSize);
        asked[owner] = static_cast<size_t>((end + kBlockSize - 1) / kBlockSize);
        for (size_t b = block; b < asked[owner]; ++b) {
          ASSERT_TRUE(asked_by[b] < 0 || asked_by[b] == owner)
              << "block " << b << " asked by " << asked_by[b] << " and " << owner;
          asked_by[b] = owner;
        }
        continue;
      }
      if (rand() % 10 == 0) {
        // The request fails: nothing of it is on the way any more.
        spans.RequestFailed(owner, at[owner]);
        for (size_t b = at[owner]; b < asked[owner]; ++b)
          asked_by[b] = -1;
        at[owner] = -1;
        continue;
      }
      // The next block of the request arrives.
      const size_t block = static_cast<size_t>(at[owner]);
      ASSERT_EQ(BBMFLAG_HTTP_DOWNLOADING, bitmap.state(block)) << block;
      Receive(&bitmap, block, block + 1);
      ++received;
      asked_by[block] = -1;
      at[owner] = block + 1 < asked[owner] ? static_cast<int>(block) + 1 : -1;
    }
    EXPECT_EQ(std::string(blocks, '5'), Drawn(bitmap));
  }
}

}  // namespace
