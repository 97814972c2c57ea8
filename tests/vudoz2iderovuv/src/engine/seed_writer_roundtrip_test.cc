// The seed documents that the test harness writes are the ones the engine's
// own seed reader accepts, field for field.
#include <string>
#include <vector>

#include "engine/block_bitmap.h"
#include "engine/task_seed.h"
#include "gtest/gtest.h"
#include "tests/support/seed_writer.h"
#include "tests/support/test_support.h"

namespace {

// The engine keeps a seed's piece digests as one string with no separators, while the writer holds
// a list, so the list is joined in piece order before the two are compared.
std::string Joined(const std::vector<std::string>& digests) {
  std::string text;
  for (const std::string& digest : digests)
    text += digest;
  return text;
}

TEST(SeedWriterRoundTripTest, EngineReadsWhatTheWriterWrites) {
  // Sizes around the piece boundary: empty, one byte, exactly one piece, one byte into a second
  // piece, and five full pieces with a short sixth.
  const int64 kSizes[] = {0, 1, test::kSeedPieceSize, test::kSeedPieceSize + 1,
                          5 * test::kSeedPieceSize + 12345};
  for (const int64 size : kSizes) {
    SCOPED_TRACE(size);
    // The space and ampersand in the name, like the ampersand in the first URL, must come back
    // from the document unchanged.
    const test::SeedFileInfo file = test::DescribeBytes(
        "sample & co.bin", test::SampleBytes(11, 0, static_cast<size_t>(size)));
    test::SeedOptions options;
    // Above 4294967295, so an id cut to 32 bits on the way would not compare equal.
    options.task_id = 9000000000ull + static_cast<uint64>(size);
    options.game_id = 7;
    options.urls = {"http://127.0.0.1:8080/sample%20%26%20co.bin?a=1&b=2",
                    "http://127.0.0.1:8081/mirror.bin"};

    TaskSeedInfo seed;
    // A failed read ends the whole test here, since the fields compared below would mean nothing.
    ASSERT_EQ(TASK_SEED_OK,
              ReadAndVerifyTaskSeed(test::SeedDocument(file, options), 0, seed));
    EXPECT_EQ(options.task_id, seed.task_id);
    EXPECT_EQ(7, seed.game_id);
    EXPECT_EQ(kTaskSeedVersion, seed.version);
    EXPECT_EQ(options.urls, seed.urls);
    EXPECT_EQ(file.name, seed.file_name);
    EXPECT_EQ(file.name + ".ql", seed.partial_name);
    EXPECT_EQ(size, seed.file_size);
    EXPECT_EQ(Joined(file.piece_md5), seed.pieces_md5);
    EXPECT_EQ(BlockBitmap::PieceCountOf(size), file.piece_md5.size());
  }
}

TEST(SeedWriterRoundTripTest, FileOfSeveralGigabytes) {
  // Only the description matters here: 5 GiB and 20480 digests.
  test::SeedFileInfo file;
  file.name = "big.bin";
  // The shift is done in 64 bits; 5 << 30 is 5368709120, too large for a 32-bit int.
  file.size = int64{5} << 30;
  file.md5 = "0123456789abcdef0123456789abcdef";
  file.piece_md5.assign(static_cast<size_t>(test::SeedPieceCount(file.size)),
                        "00112233445566778899aabbccddeeff");
  test::SeedOptions options;
  options.urls = {"http://127.0.0.1/big.bin"};
  TaskSeedInfo seed;
  ASSERT_EQ(TASK_SEED_OK, ReadAndVerifyTaskSeed(test::SeedDocument(file, options), 0, seed));
  EXPECT_EQ(file.size, seed.file_size);
  // 5368709120 bytes in pieces of 262144 make 20480 digests, each 32 hex characters: 655360 in
  // all.
  EXPECT_EQ(20480u * 32, seed.pieces_md5.size());
}

TEST(SeedWriterRoundTripTest, WrongVersionOrMissingDigestFailTheChecks) {
  const test::SeedFileInfo file =
      test::DescribeBytes("a.bin", test::SampleBytes(1, 0, test::kSeedPieceSize + 1));
  test::SeedOptions options;
  options.urls = {"http://127.0.0.1/a.bin"};
  options.version = 1;
  TaskSeedInfo seed;
  EXPECT_EQ(TASK_SEED_INVALID,
            ReadAndVerifyTaskSeed(test::SeedDocument(file, options), 0, seed));

  options.version = 2;
  // The file is one byte longer than a piece, so it needs two digests; this copy keeps one.
  test::SeedFileInfo short_of_one = file;
  short_of_one.piece_md5.pop_back();
  EXPECT_EQ(TASK_SEED_INVALID,
            ReadAndVerifyTaskSeed(test::SeedDocument(short_of_one, options), 0, seed));

  // With the intact file again, a seed without URLs is reported as unparsable, not as invalid.
  options.urls.clear();
  EXPECT_EQ(TASK_SEED_UNPARSABLE,
            ReadAndVerifyTaskSeed(test::SeedDocument(file, options), 0, seed));
}

}  // namespace
