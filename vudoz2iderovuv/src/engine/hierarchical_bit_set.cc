/*
 * Keeps bits together with summary levels above them, so that a search for a set bit skips empty
 * stretches unread. Set and Clear start at the bits and climb only while a word changes between
 * empty and used; FindNextSet relies on those summaries being exact. Reset must size the levels
 * before a bit is touched.
 */
#include "engine/hierarchical_bit_set.h"

#include "base/logging.h"

namespace {

size_t WordsFor(size_t bits) {
  return (bits + 63) / 64;
}

int LowestBit(uint64 word) {
  return __builtin_ctzll(word);
}

}  // namespace

HierarchicalBitSet::HierarchicalBitSet() : size_(0), levels_(1) {}

HierarchicalBitSet::~HierarchicalBitSet() {}

void HierarchicalBitSet::Reset(size_t size) {
  size_ = size;
  levels_.clear();
  size_t bits = size;
  // 10000 bits take 157 words, then 3, then 1: three levels.
  do {
    levels_.emplace_back(WordsFor(bits), 0);
    bits = levels_.back().size();
  } while (bits > 1);
}

void HierarchicalBitSet::Set(size_t index) {
  DCHECK_LT(index, size_);
  for (std::vector<uint64>& level : levels_) {
    uint64& word = level[index >> 6];
    const bool was_empty = word == 0;
    word |= uint64{1} << (index & 63);
    // A word that already held a bit is marked in the levels above.
    if (!was_empty)
      return;
    index >>= 6;
  }
}

void HierarchicalBitSet::Clear(size_t index) {
  DCHECK_LT(index, size_);
  for (std::vector<uint64>& level : levels_) {
    uint64& word = level[index >> 6];
    word &= ~(uint64{1} << (index & 63));
    if (word != 0)
      return;
    index >>= 6;
  }
}

size_t HierarchicalBitSet::FindNextSet(size_t from) const {
  if (from >= size_)
    return size_;
  // Climb until a level has a set bit at or after the position, then follow
  // the lowest set bits down to the bit level.
  size_t level = 0;
  size_t position = from;
  for (;;) {
    const std::vector<uint64>& words = levels_[level];
    const size_t word_index = position >> 6;
    if (word_index >= words.size())
      return size_;
    const uint64 word = words[word_index] & (~uint64{0} << (position & 63));
    if (word != 0) {
      position = (word_index << 6) + LowestBit(word);
      break;
    }
    if (level + 1 == levels_.size())
      return size_;
    // Nothing is left in this word, so the level above is searched from the next word's bit on.
    position = word_index + 1;
    ++level;
  }
  // With only bit 5000 set and |from| 10, the climb stops at bit 1 of level 2; the way down gives
  // 78, then 5000.
  while (level > 0) {
    --level;
    position = (position << 6) + LowestBit(levels_[level][position]);
  }
  return position;
}

size_t HierarchicalBitSet::FindNextClear(size_t from) const {
  if (from >= size_)
    return size_;
  const std::vector<uint64>& words = levels_[0];
  size_t word_index = from >> 6;
  uint64 word = ~words[word_index] & (~uint64{0} << (from & 63));
  while (word == 0) {
    if (++word_index == words.size())
      return size_;
    word = ~words[word_index];
  }
  const size_t found = (word_index << 6) + LowestBit(word);
  return found < size_ ? found : size_;
}
