/*
 * Changes the bits and their count together, and only when a piece really enters or leaves, so the
 * size needs no scan.
 */
#include "engine/piece_set.h"

#include "base/logging.h"

PieceSet::PieceSet() {}

PieceSet::~PieceSet() {}

void PieceSet::Reset(size_t pieces) {
  bits_.Reset(pieces);
  count_ = 0;
}

void PieceSet::clear() {
  // A zero count means no bit is set.
  if (count_ != 0)
    Reset(bits_.size());
}

bool PieceSet::insert(int piece) {
  DCHECK_GE(piece, 0);
  DCHECK_LT(static_cast<size_t>(piece), bits_.size());
  // Tested again because release builds drop the DCHECKs; a duplicate must not raise the count.
  if (piece < 0 || static_cast<size_t>(piece) >= bits_.size() || count(piece) != 0)
    return false;
  bits_.Set(static_cast<size_t>(piece));
  ++count_;
  return true;
}

size_t PieceSet::erase(int piece) {
  if (count(piece) == 0)
    return 0;
  bits_.Clear(static_cast<size_t>(piece));
  --count_;
  return 1;
}

int PieceSet::front() const {
  DCHECK(!empty());
  return static_cast<int>(bits_.FindNextSet(0));
}
