/*
 * Checks MD5 against known digests and checks that the way input is delivered does not change the
 * result. HexOf hashes in one call, while HexOfPieces and HexOfFile go through MD5Init, repeated
 * MD5Update and MD5Final; the tests compare these paths with each other and with fixed hex
 * strings. Splits, piece sizes and lengths are picked around the 64 byte block, where buffered
 * input and padding change course. The remaining tests cover hex formatting, unaligned input,
 * context reuse and the carry in the bit count.
 */
#include "base/md5.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/test_support.h"

namespace base {
namespace {

std::string HexOf(const std::string& data) {
  MD5Digest digest;
  MD5Sum(data.data(), data.size(), &digest);
  return MD5DigestToHex(digest);
}

// The piece size must not be zero, or the loop would never advance. The last piece is cut to what
// remains: 10000 bytes in pieces of 4096 go in as 4096, 4096 and 1808. Empty data makes no update
// at all, leaving MD5Final to work straight after MD5Init.
std::string HexOfPieces(const std::string& data, size_t piece) {
  MD5Context context;
  MD5Init(&context);
  for (size_t pos = 0; pos < data.size(); pos += piece)
    MD5Update(&context,
              StringSlice(data.data() + pos, std::min(piece, data.size() - pos)));
  MD5Digest digest;
  MD5Final(&digest, &context);
  return MD5DigestToHex(digest);
}

// Bytes that differ from position to position, so that a misplaced byte shows.
std::string PatternBytes(size_t length) {
  std::string data(length, '\0');
  // As 131 is odd, any 256 consecutive bytes are all different, after which the sequence repeats.
  // It starts 7, 138, 13, the third being 269 reduced to its low eight bits.
  for (size_t i = 0; i < length; ++i)
    data[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return data;
}

struct Vector {
  std::string input;
  const char* hex;
};

TEST(MD5Test, MatchesTheRfc1321TestSuite) {
  const Vector kVectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890"
       "1234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Vector& v : kVectors) {
    EXPECT_EQ(v.hex, HexOf(v.input)) << '"' << v.input << '"';
    // MD5HexDigest is a separate entry point and is held to the same vectors.
    EXPECT_EQ(v.hex, MD5HexDigest(v.input)) << '"' << v.input << '"';
  }
}

TEST(MD5Test, PaddingEdgesMatchKnownDigests) {
  // Lengths around the point where the length field no longer fits the last
  // block, and around whole blocks.
  const struct {
    size_t length;
    const char* hex;
  } kCases[] = {
      {55, "ef1772b6dff9a122358552954ad0df65"},
      {56, "3b0c8ac703f828b04c6c197006d17218"},
      {57, "652b906d60af96844ebd21b674f35e93"},
      {63, "b06521f39153d618550606be297466d5"},
      {64, "014842d480b571495a4a0363793f7367"},
      {65, "c743a45e0d2e6a95cb859adae0248435"},
      {119, "8a7bd0732ed6a28ce75f6dabc90e1613"},
      {120, "5f61c0ccad4cac44c75ff505e1f1e537"},
      {128, "e510683b3f5ffe4093d021808bc6ff70"},
  };
  // Padding adds one marker byte and an eight byte length. So 55 bytes fill one block exactly (55
  // + 9 = 64) and 56 spill into a second; likewise 119 fill two blocks and 120 need a third.
  for (const auto& c : kCases) {
    const std::string input(c.length, 'a');
    EXPECT_EQ(c.hex, HexOf(input)) << c.length;
    // Feeding single bytes makes the context collect every block piecemeal, where the one-call
    // form can be given whole blocks.
    EXPECT_EQ(c.hex, HexOfPieces(input, 1)) << c.length;
  }
}

TEST(MD5Test, HexIsThirtyTwoLowerCaseDigits) {
  // The first byte shows that a leading zero is kept and that the high digit comes first: 0x01
  // must print as 01, not 1 or 10.
  const MD5Digest digest = {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc,
                             0xba, 0x98, 0x76, 0x54, 0x32, 0x10}};
  EXPECT_EQ("0123456789abcdeffedcba9876543210", MD5DigestToHex(digest));

  MD5Digest all_ones;
  // Bytes with the top bit set would print as more than two digits if they were sign-extended on
  // the way to hex.
  memset(all_ones.a, 0xff, sizeof(all_ones.a));
  EXPECT_EQ(std::string(32, 'f'), MD5DigestToHex(all_ones));
}

TEST(MD5Test, TwoUpdatesSplitAtEveryOffsetGiveTheOneCallDigest) {
  const std::string data = PatternBytes(200);
  const std::string whole = HexOf(data);
  // Both ends are included, so at split 0 the first update is empty and at split 200 the second
  // one is.
  for (size_t split = 0; split <= data.size(); ++split) {
    MD5Context context;
    MD5Init(&context);
    MD5Update(&context, StringSlice(data.data(), split));
    MD5Update(&context, StringSlice(data.data() + split, data.size() - split));
    MD5Digest digest;
    MD5Final(&digest, &context);
    EXPECT_EQ(whole, MD5DigestToHex(digest)) << "split at " << split;
  }
}

TEST(MD5Test, ThreeUpdatesAroundBlockBoundariesGiveTheOneCallDigest) {
  const std::string data = PatternBytes(260);
  const std::string whole = HexOf(data);
  // Neither part exceeds 130, so the remainder of the 260 bytes never goes below zero and is empty
  // at 130 + 130. With 60 and 10, the second update completes a block with 4 bytes and leaves 6
  // for the third to continue from.
  for (size_t first = 0; first <= 130; ++first) {
    for (size_t second = 0; second <= 130; ++second) {
      MD5Context context;
      MD5Init(&context);
      MD5Update(&context, StringSlice(data.data(), first));
      MD5Update(&context, StringSlice(data.data() + first, second));
      MD5Update(&context,
                StringSlice(data.data() + first + second, data.size() - first - second));
      MD5Digest digest;
      MD5Final(&digest, &context);
      // ASSERT ends the test at the first mismatch; a broken update could otherwise report
      // thousands of pairs.
      ASSERT_EQ(whole, MD5DigestToHex(digest)) << first << " + " << second;
    }
  }
}

TEST(MD5Test, PiecesOfAnySizeGiveTheOneCallDigest) {
  const std::string data = PatternBytes(10000);
  const std::string whole = HexOf(data);
  // Pins the one-call result to a literal, so the comparisons below cannot pass merely because
  // both ways are wrong alike.
  EXPECT_EQ("8408d29b8c264dd8b279cd0105f93ec9", whole);
  for (size_t piece : {1, 3, 63, 64, 65, 127, 1024, 4096})
    EXPECT_EQ(whole, HexOfPieces(data, piece)) << "pieces of " << piece;
}

TEST(MD5Test, EmptyUpdatesChangeNothing) {
  MD5Context context;
  MD5Init(&context);
  // Three forms of empty input: a default slice, a null pointer with length zero and an empty
  // literal. They surround "ab" and "c", so they also arrive while a block is partly filled, and
  // the digest must still be that of "abc".
  MD5Update(&context, StringSlice());
  MD5Update(&context, StringSlice("ab", 2));
  MD5Update(&context, StringSlice(static_cast<const char*>(nullptr), 0));
  MD5Update(&context, StringSlice("c", 1));
  MD5Update(&context, StringSlice(""));
  MD5Digest digest;
  MD5Final(&digest, &context);
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", MD5DigestToHex(digest));
}

TEST(MD5Test, UnalignedInputGivesTheSameDigest) {
  const std::string data = PatternBytes(1000);
  const std::string whole = HexOf(data);
  // The 16 spare bytes leave room for the largest offset, 15. The data is copied anew for each
  // offset, since the previous copy lies one byte lower.
  std::vector<char> shifted(data.size() + 16);
  for (size_t offset = 1; offset < 16; ++offset) {
    memcpy(&shifted[offset], data.data(), data.size());
    MD5Digest digest;
    MD5Sum(&shifted[offset], data.size(), &digest);
    EXPECT_EQ(whole, MD5DigestToHex(digest)) << "offset " << offset;
  }
}

TEST(MD5Test, ContextCanBeReusedAfterInit) {
  MD5Context context;
  MD5Init(&context);
  MD5Update(&context, StringSlice("something else"));
  MD5Digest digest;
  MD5Final(&digest, &context);

  // A second MD5Init must clear the state, the byte count and any buffered input; a remnant of the
  // first message would change the digest of "abc".
  MD5Init(&context);
  MD5Update(&context, StringSlice("abc"));
  MD5Final(&digest, &context);
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", MD5DigestToHex(digest));
}

TEST(MD5Test, MillionAs) {
  const std::string data(1000000, 'a');
  EXPECT_EQ("7707d6ae4e027c70eea2a935c2296f21", HexOf(data));
  // The million bytes are 244 pieces of 4096 and a last one of 576.
  EXPECT_EQ("7707d6ae4e027c70eea2a935c2296f21", HexOfPieces(data, 4096));
}

// More than 2^32 bits: the bit count carries into its high word.
TEST(MD5Test, LengthBeyondFourGigabitsCarriesIntoTheHighWord) {
  const std::string zeros(1 << 20, '\0');
  MD5Context context;
  MD5Init(&context);
  // 512 updates of 2^20 bytes make 2^29 bytes, or exactly 2^32 bits, which leaves the low word at
  // zero and the high word at one. The extra byte then adds 8 to the low word. Reusing one buffer
  // avoids holding half a gigabyte.
  for (int i = 0; i < 512; ++i)
    MD5Update(&context, zeros);
  MD5Update(&context, StringSlice(zeros.data(), 1));
  // The counters are read before MD5Final, while they still describe only the input.
  EXPECT_EQ(1u, context.bits[1]);
  EXPECT_EQ(8u, context.bits[0]);
  MD5Digest digest;
  MD5Final(&digest, &context);
  EXPECT_EQ("ea3b62c6b93cb3625a1fd76777985f5a", MD5DigestToHex(digest));
}

// A file hashed the way callers do it: read in fixed pieces, each fed to the
// digest, until a short read.
std::string HexOfFile(const std::string& path, size_t piece) {
  // A file that cannot be opened gives an empty string, which equals no 32 digit digest, so the
  // caller's comparison fails.
  FILE* file = fopen(path.c_str(), "rb");
  if (!file)
    return std::string();
  MD5Context context;
  MD5Init(&context);
  std::vector<char> buffer(piece);
  for (;;) {
    const size_t got = fread(buffer.data(), 1, piece, file);
    MD5Update(&context, StringSlice(buffer.data(), got));
    // The piece size must be nonzero, or this would never be true. A file that is an exact
    // multiple of it takes one more round, which reads nothing and feeds an empty update: 1024
    // bytes in pieces of 1024 read 1024, then 0.
    if (got < piece)
      break;
  }
  fclose(file);
  MD5Digest digest;
  MD5Final(&digest, &context);
  return MD5DigestToHex(digest);
}

TEST(MD5Test, FileReadInPiecesMatchesItsContent) {
  test::ScopedTempFolder folder;
  const std::string path = folder.Child("piece.bin");
  ASSERT_TRUE(test::WriteFile(path, PatternBytes(10000)));
  // The same literal as for the in-memory pattern of 10000 bytes, so reading from disk must
  // neither drop nor add a byte. Both piece sizes end on a partial read, of 784 and 1808 bytes.
  EXPECT_EQ("8408d29b8c264dd8b279cd0105f93ec9", HexOfFile(path, 1024));
  EXPECT_EQ("8408d29b8c264dd8b279cd0105f93ec9", HexOfFile(path, 4096));

  const std::string exact = folder.Child("exact.bin");
  ASSERT_TRUE(test::WriteFile(exact, std::string(1024, 'a')));
  EXPECT_EQ(HexOf(std::string(1024, 'a')), HexOfFile(exact, 1024));

  const std::string empty = folder.Child("empty.bin");
  ASSERT_TRUE(test::WriteFile(empty, std::string()));
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", HexOfFile(empty, 1024));
}

}  // namespace
}  // namespace base
