// HierarchicalBitSet: a fixed-size set of bits that finds the next set bit
// after any position in time proportional to the number of levels, however
// many clear bits lie between. Each level above the bits holds one bit per
// 64-bit word of the level below, set while that word is not zero; the top
// level is a single word. Setting or clearing a bit is O(levels).
//
// The block bitmap keeps one per searchable block state, so that finding the
// next block in that state does not walk over the (mostly complete) rest of
// a large file's bitmap. Not thread-safe.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINE_HIERARCHICAL_BIT_SET_H_
#define VUDOZ2IDEROVUV_SRC_ENGINE_HIERARCHICAL_BIT_SET_H_

#include <stddef.h>

#include <vector>

#include "base/basictypes.h"

class HierarchicalBitSet {
 public:
  HierarchicalBitSet();
  ~HierarchicalBitSet();

  // Makes the set |size| bits long, every bit clear.
  void Reset(size_t size);

  size_t size() const { return size_; }

  bool Test(size_t index) const { return (levels_[0][index >> 6] >> (index & 63)) & 1; }
  // |index| must be below size().
  void Set(size_t index);
  void Clear(size_t index);

  // The first set bit at or after |from|; size() when there is none.
  size_t FindNextSet(size_t from) const;
  // The first clear bit at or after |from|; size() when there is none. Takes
  // time proportional to the distance / 64.
  size_t FindNextClear(size_t from) const;

 private:
  size_t size_;
  // levels_[0] holds the bits; bit w of levels_[k + 1] is set while word w of
  // levels_[k] is not zero.
  std::vector<std::vector<uint64>> levels_;

  DISALLOW_COPY_AND_ASSIGN(HierarchicalBitSet);
};

#endif  // VUDOZ2IDEROVUV_SRC_ENGINE_HIERARCHICAL_BIT_SET_H_
