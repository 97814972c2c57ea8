// MD5SumMany: every tier this machine runs gives MD5Sum's digests, for the
// RFC 1321 suite, every length around the padding edges, lanes of mixed
// lengths and addresses, batches larger than the lanes, and seeded random
// batches; the choice of tier can be forced and is the widest supported.

#include "base/md5_lanes.h"

#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include "base/md5.h"
#include "gtest/gtest.h"
#include "tests/support/test_support.h"

namespace base {
namespace {

// The test loops walk this table and skip whatever the machine lacks, so a tier missing from it
// would go unchecked without any test failing.
const MD5LaneTier kTiers[] = {MD5LaneTier::kScalar, MD5LaneTier::kSSE2,
                              MD5LaneTier::kAVX2, MD5LaneTier::kAVX512};

const char* NameOf(MD5LaneTier tier) {
  switch (tier) {
    case MD5LaneTier::kScalar:
      return "scalar";
    case MD5LaneTier::kSSE2:
      return "SSE2";
    case MD5LaneTier::kAVX2:
      return "AVX2";
    case MD5LaneTier::kAVX512:
      return "AVX-512";
  }
  return "?";
}

// The reference value: one message through the single-message MD5Sum, so that the batch code is
// compared with a separate entry point and not with itself.
std::string ScalarHex(StringSlice message) {
  MD5Digest digest;
  MD5Sum(message.data(), message.size(), &digest);
  return MD5DigestToHex(digest);
}

// The digests of |messages| hashed together with |tier|, in hex.
std::vector<std::string> LaneHexes(MD5LaneTier tier,
                                   const std::vector<StringSlice>& messages) {
  // The batch call gets only a pointer for its results, so the vector must already hold one digest
  // per message. Result i belongs to message i, which the callers rely on when they compare by
  // index.
  std::vector<MD5Digest> digests(messages.size());
  MD5SumManyWithTier(tier, messages.data(), messages.size(), digests.data());
  std::vector<std::string> hexes;
  for (const MD5Digest& digest : digests)
    hexes.push_back(MD5DigestToHex(digest));
  return hexes;
}

// Hashes |messages| together with every supported tier and compares each
// digest with MD5Sum's.
void ExpectScalarDigests(const std::vector<StringSlice>& messages) {
  for (MD5LaneTier tier : kTiers) {
    // Running a tier the processor lacks could stop the whole test program with an illegal
    // instruction, so support is asked first.
    if (!MD5LaneTierSupported(tier))
      continue;
    SCOPED_TRACE(NameOf(tier));
    const std::vector<std::string> hexes = LaneHexes(tier, messages);
    // ASSERT guards the indexing of hexes below. It returns from this helper only, so a caller's
    // remaining batches still run.
    ASSERT_EQ(messages.size(), hexes.size());
    for (size_t i = 0; i < messages.size(); ++i)
      EXPECT_EQ(ScalarHex(messages[i]), hexes[i])
          << "message " << i << " of " << messages.size() << ", " << messages[i].size()
          << " bytes";
  }
}

// The expected values are literals here, not MD5Sum's output, so a mistake common to the scalar
// and the lane code would still show. The inputs run from 0 to 80 bytes: the 62 and 80 byte
// messages need two blocks once padded and the others one, so lanes in the same batch finish at
// different times.
TEST(MD5LanesTest, EveryTierGivesTheRfc1321Digests) {
  const struct {
    const char* input;
    const char* hex;
  } kVectors[] = {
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
  std::vector<StringSlice> messages;
  for (const auto& v : kVectors)
    messages.push_back(StringSlice(v.input));
  for (MD5LaneTier tier : kTiers) {
    if (!MD5LaneTierSupported(tier))
      continue;
    SCOPED_TRACE(NameOf(tier));
    const std::vector<std::string> hexes = LaneHexes(tier, messages);
    for (size_t i = 0; i < messages.size(); ++i)
      EXPECT_EQ(kVectors[i].hex, hexes[i]) << '"' << kVectors[i].input << '"';
  }
}

TEST(MD5LanesTest, EveryLengthUpToTwoHundredMatchesTheScalarDigest) {
  // Lengths 0..200 side by side, so that each lane meets the 55/56 and 64
  // byte edges while its neighbours are at other points of their messages.
  const std::string data = test::PatternBytes(200, 1);
  std::vector<StringSlice> messages;
  for (size_t length = 0; length <= 200; ++length)
    messages.push_back(StringSlice(data.data(), length));
  ExpectScalarDigests(messages);
}

TEST(MD5LanesTest, LanesOfMixedLengthsAndAddressesMatchTheScalarDigests) {
  // Each offset plus length in the table must stay within these 300000 bytes. The furthest is 4 +
  // 299000 = 299004.
  const std::string data = test::PatternBytes(300000, 2);
  const struct {
    const char* name;
    std::vector<std::pair<size_t, size_t>> offset_and_length;
  } kBatches[] = {
      {"one message", {{0, 262144}}},
      {"eight equal pieces",
       {{0, 32768},
        {32768, 32768},
        {65536, 32768},
        {98304, 32768},
        {131072, 32768},
        {163840, 32768},
        {196608, 32768},
        {229376, 32768}}},
      {"a short last piece",
       {{0, 65536}, {65536, 65536}, {131072, 65536}, {196608, 1000}}},
      {"every length class",
       {{1, 0},
        {3, 55},
        {5, 56},
        {7, 63},
        {9, 64},
        {11, 65},
        {13, 119},
        {15, 120},
        {17, 128},
        {19, 4096},
        {21, 262143}}},
      {"odd addresses, one long lane",
       {{1, 100},
        {2, 200},
        {3, 300},
        {4, 299000},
        {5, 500},
        {6, 600},
        {7, 700},
        {8, 800}}},
      {"the same bytes in every lane",
       {{0, 5000},
        {0, 5000},
        {0, 5000},
        {0, 5000},
        {0, 5000},
        {0, 5000},
        {0, 5000},
        {0, 5000},
        {0, 5000}}},
  };
  // Parts may overlap, as messages are only read. The long lane at offset 4 takes 4673 padded
  // blocks while its longest neighbour, 800 bytes, takes 13, so it runs on long after the others
  // are done.
  for (const auto& batch : kBatches) {
    SCOPED_TRACE(batch.name);
    std::vector<StringSlice> messages;
    for (const auto& part : batch.offset_and_length)
      messages.push_back(StringSlice(data.data() + part.first, part.second));
    ExpectScalarDigests(messages);
  }
}

TEST(MD5LanesTest, SeededRandomBatchesMatchTheScalarDigests) {
  const std::string data = test::PatternBytes(1 << 20, 3);
  // The fixed seed makes a failing round come up again on the next run with the same standard
  // library.
  std::mt19937 random(20261213);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Both bounds are inclusive, so a round can also draw an empty batch or a single message.
    const size_t count = std::uniform_int_distribution<size_t>(0, 20)(random);
    // Mostly short messages, some long ones.
    const size_t longest = round % 4 == 0 ? 300000 : 3000;
    std::vector<StringSlice> messages;
    for (size_t i = 0; i < count; ++i) {
      // The length is drawn before the offset because it limits it. With at most 300000 of 1048576
      // bytes taken, data.size() - length cannot wrap below zero, and the largest offset makes the
      // slice end exactly at the end of the data.
      const size_t length = std::uniform_int_distribution<size_t>(0, longest)(random);
      const size_t offset =
          std::uniform_int_distribution<size_t>(0, data.size() - length)(random);
      messages.push_back(StringSlice(data.data() + offset, length));
    }
    ExpectScalarDigests(messages);
  }
}

TEST(MD5LanesTest, TheChosenTierIsTheWidestSupportedUnlessForced) {
  // Read before anything is forced: this is the machine's own choice, which the loop at the end
  // expects to find again after each forced tier.
  const MD5LaneTier chosen = MD5ChosenLaneTier();
  EXPECT_TRUE(MD5LaneTierSupported(chosen));
  EXPECT_TRUE(MD5LaneTierSupported(MD5LaneTier::kScalar));
  for (MD5LaneTier tier : kTiers) {
    // Compares enumerator values, so the tiers must be declared from narrowest to widest. If the
    // chosen tier is supported and nothing above it is, it is the widest.
    if (static_cast<int>(tier) > static_cast<int>(chosen)) {
      EXPECT_FALSE(MD5LaneTierSupported(tier)) << NameOf(tier);
    }
  }
#if defined(__x86_64__)
  // SSE2 is part of the x86-64 baseline, so it must be reported there whatever the processor.
  EXPECT_TRUE(MD5LaneTierSupported(MD5LaneTier::kSSE2));
  // The builtin returns an int that is merely nonzero on success; the comparison turns it into a
  // bool that can be matched with the other side.
  EXPECT_EQ(__builtin_cpu_supports("avx2") != 0,
            MD5LaneTierSupported(MD5LaneTier::kAVX2));
#endif
  EXPECT_EQ(MD5LanesOf(chosen), MD5LaneCount());

  const std::string data = test::PatternBytes(10000, 4);
  for (MD5LaneTier tier : kTiers) {
    if (!MD5LaneTierSupported(tier))
      continue;
    SCOPED_TRACE(NameOf(tier));
    {
      // The inner block exists for this object's lifetime: the forced tier holds until the closing
      // brace, and the check after it sees the original choice restored.
      ScopedMD5LaneTierForTesting forced(tier);
      EXPECT_EQ(tier, MD5ChosenLaneTier());
      EXPECT_EQ(MD5LanesOf(tier), MD5LaneCount());
      std::vector<StringSlice> messages;
      // Ten overlapping messages, each starting 100 bytes after the last. The final one ends at
      // 900 + 9000 = 9900, inside the 10000 bytes.
      for (size_t i = 0; i < 10; ++i)
        messages.push_back(StringSlice(data.data() + i * 100, 9000));
      std::vector<MD5Digest> digests(messages.size());
      // MD5SumMany takes no tier argument, so this call goes through the forced choice, unlike the
      // LaneHexes tests, which name the tier directly.
      MD5SumMany(messages.data(), messages.size(), digests.data());
      for (size_t i = 0; i < messages.size(); ++i)
        EXPECT_EQ(ScalarHex(messages[i]), MD5DigestToHex(digests[i])) << i;
    }
    EXPECT_EQ(chosen, MD5ChosenLaneTier());
  }
}

TEST(MD5LanesTest, AnEmptyBatchWritesNothing) {
  for (MD5LaneTier tier : kTiers) {
    if (!MD5LaneTierSupported(tier))
      continue;
    // There is no result to compare. With a count of zero neither pointer may be followed, and
    // doing so with these nulls would crash the test.
    MD5SumManyWithTier(tier, nullptr, 0, nullptr);
  }
  MD5SumMany(nullptr, 0, nullptr);
}

}  // namespace
}  // namespace base
