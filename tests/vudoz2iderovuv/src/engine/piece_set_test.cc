// PieceSet: pieces held as bits, counted, walked and taken in piece order,
// numbers outside the set's pieces neither found nor removed.

#include "engine/piece_set.h"

#include <vector>

#include "gtest/gtest.h"

namespace {

std::vector<int> Members(const PieceSet& set) {
  return std::vector<int>(set.begin(), set.end());
}

TEST(PieceSetTest, HoldsCountsAndWalksPiecesInOrder) {
  PieceSet set;
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(0u, set.count(0));
  EXPECT_EQ(std::vector<int>(), Members(set));

  // Far apart, so that the walk skips whole words and levels.
  const int kPieces = 409600;  // a file of 100 GiB
  set.Reset(kPieces);
  for (int piece : {kPieces - 1, 70000, 3, 64, 63, 0})
    EXPECT_TRUE(set.insert(piece));
  EXPECT_FALSE(set.insert(64));
  EXPECT_EQ(6u, set.size());
  EXPECT_EQ((std::vector<int>{0, 3, 63, 64, 70000, kPieces - 1}), Members(set));
  EXPECT_EQ(1u, set.count(70000));
  for (int outside : {-1, kPieces, kPieces + 64})
    EXPECT_EQ(0u, set.count(outside)) << outside;

  EXPECT_EQ(1u, set.erase(3));
  EXPECT_EQ(0u, set.erase(3));
  EXPECT_EQ(0u, set.erase(-5));
  EXPECT_EQ(0u, set.erase(kPieces));
  // As a queue: the lowest piece first.
  std::vector<int> taken;
  while (!set.empty()) {
    taken.push_back(set.front());
    set.pop_front();
  }
  EXPECT_EQ((std::vector<int>{0, 63, 64, 70000, kPieces - 1}), taken);
  EXPECT_EQ(0u, set.size());

  set.insert(5);
  set.clear();
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(0u, set.count(5));
  EXPECT_TRUE(set.insert(5));  // as many pieces as before
}

}  // namespace
