// PieceSet: a set of the pieces of one file, one bit per piece (a
// HierarchicalBitSet and a count), walked and taken from in piece order.
// A task keeps the pieces of a resumed file that wait to be checked again in
// two of them: about two bits per 256 KiB piece (100 KB for a file of
// 100 GiB), where a tree of piece numbers takes some fifty bytes a piece.
//
// Not thread-safe.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINE_PIECE_SET_H_
#define VUDOZ2IDEROVUV_SRC_ENGINE_PIECE_SET_H_

#include <stddef.h>

#include <iterator>

#include "base/basictypes.h"
#include "engine/hierarchical_bit_set.h"

class PieceSet {
 public:
  // Walks the pieces in the set, in order.
  class const_iterator {
   public:
    typedef std::forward_iterator_tag iterator_category;
    typedef int value_type;
    typedef ptrdiff_t difference_type;
    typedef const int* pointer;
    typedef int reference;

    const_iterator(const HierarchicalBitSet* bits, size_t at) : bits_(bits), at_(at) {}
    int operator*() const { return static_cast<int>(at_); }
    const_iterator& operator++() {
      at_ = bits_->FindNextSet(at_ + 1);
      return *this;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }
    bool operator!=(const const_iterator& other) const { return at_ != other.at_; }

   private:
    const HierarchicalBitSet* bits_;
    size_t at_;
  };

  PieceSet();
  ~PieceSet();

  // Empty, for the pieces 0 to |pieces| - 1.
  void Reset(size_t pieces);
  // Empty, for as many pieces as before.
  void clear();

  // How many pieces it holds, and whether none.
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  // Adds |piece|, which must lie within the pieces given to Reset; whether
  // it was not there yet.
  bool insert(int piece);
  // Removes |piece| (any number); how many were removed (0 or 1).
  size_t erase(int piece);
  // 1 when |piece| (any number) is in the set, else 0.
  size_t count(int piece) const {
    return piece >= 0 && static_cast<size_t>(piece) < bits_.size() &&
                   bits_.Test(static_cast<size_t>(piece))
               ? 1
               : 0;
  }

  // As a queue in piece order: the lowest piece (the set must not be
  // empty), and the same taken out.
  int front() const;
  void pop_front() { erase(front()); }

  const_iterator begin() const { return const_iterator(&bits_, bits_.FindNextSet(0)); }
  const_iterator end() const { return const_iterator(&bits_, bits_.size()); }

 private:
  HierarchicalBitSet bits_;
  size_t count_ = 0;

  DISALLOW_COPY_AND_ASSIGN(PieceSet);
};

#endif  // VUDOZ2IDEROVUV_SRC_ENGINE_PIECE_SET_H_
