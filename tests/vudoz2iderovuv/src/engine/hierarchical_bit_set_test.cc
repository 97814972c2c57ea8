#include "engine/hierarchical_bit_set.h"

#include <random>
#include <vector>

#include "gtest/gtest.h"

namespace {

size_t NextSet(const std::vector<bool>& bits, size_t from) {
  for (size_t i = from; i < bits.size(); ++i) {
    if (bits[i])
      return i;
  }
  return bits.size();
}

size_t NextClear(const std::vector<bool>& bits, size_t from) {
  for (size_t i = from; i < bits.size(); ++i) {
    if (!bits[i])
      return i;
  }
  return bits.size();
}

// Checks every query position (all of them for small sets, a sample else).
void ExpectSameAnswers(const HierarchicalBitSet& set,
                       const std::vector<bool>& bits,
                       std::mt19937* random) {
  ASSERT_EQ(bits.size(), set.size());
  const size_t n = bits.size();
  std::vector<size_t> positions;
  if (n <= 5000) {
    for (size_t i = 0; i <= n + 1; ++i)
      positions.push_back(i);
  } else {
    for (int i = 0; i < 3000; ++i)
      positions.push_back((*random)() % (n + 2));
    positions.push_back(0);
    positions.push_back(n - 1);
  }
  for (size_t from : positions) {
    EXPECT_EQ(NextSet(bits, from), set.FindNextSet(from))
        << "size " << n << " from " << from;
    EXPECT_EQ(NextClear(bits, from), set.FindNextClear(from))
        << "size " << n << " from " << from;
  }
}

TEST(HierarchicalBitSetTest, EmptySetFindsNothing) {
  HierarchicalBitSet set;
  set.Reset(0);
  EXPECT_EQ(0u, set.FindNextSet(0));
  EXPECT_EQ(0u, set.FindNextClear(0));
}

TEST(HierarchicalBitSetTest, FreshSetIsClear) {
  HierarchicalBitSet set;
  set.Reset(300000);
  EXPECT_EQ(300000u, set.FindNextSet(0));
  EXPECT_EQ(0u, set.FindNextClear(0));
  EXPECT_EQ(299999u, set.FindNextClear(299999));
}

TEST(HierarchicalBitSetTest, FindsALoneBitAcrossLevels) {
  HierarchicalBitSet set;
  set.Reset(1 << 20);
  set.Set(987654);
  EXPECT_EQ(987654u, set.FindNextSet(0));
  EXPECT_EQ(987654u, set.FindNextSet(987654));
  EXPECT_EQ(size_t{1} << 20, set.FindNextSet(987655));
  set.Clear(987654);
  EXPECT_EQ(size_t{1} << 20, set.FindNextSet(0));
}

TEST(HierarchicalBitSetTest, AgreesWithAPlainWalkUnderRandomChanges) {
  std::mt19937 random(20240611);
  for (size_t size : {1u, 63u, 64u, 65u, 127u, 4095u, 4096u, 4097u, 262145u, 300000u}) {
    HierarchicalBitSet set;
    set.Reset(size);
    std::vector<bool> bits(size, false);
    for (int round = 0; round < 6; ++round) {
      // Alternate dense, sparse and runs of changes.
      const int changes = static_cast<int>(size / (round % 2 ? 50 : 3)) + 1;
      for (int c = 0; c < changes; ++c) {
        const size_t index = random() % size;
        const size_t run = round % 3 == 2 ? random() % 200 : 1;
        const bool value = random() % (round % 2 ? 5 : 2) == 0;
        for (size_t i = index; i < index + run && i < size; ++i) {
          bits[i] = value;
          if (value)
            set.Set(i);
          else
            set.Clear(i);
        }
      }
      for (size_t i = 0; i < size; i += 1 + size / 1000)
        ASSERT_EQ(bits[i], set.Test(i));
      ExpectSameAnswers(set, bits, &random);
    }
  }
}

}  // namespace
