// The block allocation rules of a download task written as plain walks over a
// vector of block states, one block at a time. Tests and benchmarks compare
// BlockBitmap's indexed allocation with these.
#ifndef TESTS_VUDOZ2IDEROVUV_SRC_ENGINE_BLOCK_ALLOCATION_REFERENCE_H_
#define TESTS_VUDOZ2IDEROVUV_SRC_ENGINE_BLOCK_ALLOCATION_REFERENCE_H_

#include <stddef.h>

#include <algorithm>
#include <vector>

namespace reference {

typedef std::vector<unsigned char> States;

inline bool PeerHas(const unsigned char* peer, size_t block) {
  return peer[block] >= 4;
}

// First block in |state| within [from, end); -1 when none.
inline long FindIn(const States& states, unsigned char state, size_t from, size_t end) {
  for (size_t i = from; i < end && i < states.size(); ++i) {
    if (states[i] == state)
      return static_cast<long>(i);
  }
  return -1;
}

// From |hint| to the end, else from 0 to the end.
inline long FindFromHint(const States& states, unsigned char state, size_t hint) {
  long found = FindIn(states, state, hint, states.size());
  if (found < 0)
    found = FindIn(states, state, 0, states.size());
  return found;
}

inline size_t RunLength(const States& states, size_t first) {
  size_t length = 0;
  while (first + length < states.size() && states[first + length] == states[first])
    ++length;
  return length;
}

// Claims a range for an HTTP connection; |*block| is the hint on entry.
inline bool AllocHttp(States& states, bool complete, int* block) {
  if (complete)
    return false;
  const size_t hint = *block > 0 ? static_cast<size_t>(*block) : 0;
  const long q = FindFromHint(states, 1, hint);
  if (q >= 0) {
    size_t count = RunLength(states, q);
    if (count > 8)
      count = count / 2 + 1;
    std::fill(states.begin() + q, states.begin() + q + count, 3);
    *block = static_cast<int>(q);
    return true;
  }
  long candidate = -1;
  const long p = FindFromHint(states, 3, hint);
  if (p >= 0) {
    const size_t length = RunLength(states, p);
    if (length > 4) {
      *block = static_cast<int>(p + (length + 1) / 2);
      return true;
    }
    candidate = static_cast<long>(p + length / 2);
  }
  const long r = FindFromHint(states, 0, hint);
  if (r >= 0) {
    const size_t length = RunLength(states, r);
    std::fill(states.begin() + r, states.begin() + r + length, 3);
    *block = static_cast<int>(r);
    return true;
  }
  if (candidate >= 0 && states[candidate] < 4) {
    *block = static_cast<int>(candidate);
    return true;
  }
  const long t = FindFromHint(states, 2, hint);
  if (t >= 0) {
    *block = static_cast<int>(t);
    return true;
  }
  return false;
}

// Picks a block for a peer; |*block| is the hint on entry.
inline bool AllocP2P(States& states,
                     bool use_p2p,
                     bool complete,
                     unsigned* block,
                     const unsigned char* peer) {
  if (!use_p2p || complete)
    return false;
  const size_t n = states.size();
  const size_t hint = *block;
  for (unsigned char state : {0, 1}) {
    for (size_t i = hint; i < n; ++i) {
      if (states[i] == state && PeerHas(peer, i)) {
        states[i] = 2;
        *block = static_cast<unsigned>(i);
        return true;
      }
    }
    for (size_t i = 0; i < hint && i < n; ++i) {
      if (states[i] == state && PeerHas(peer, i)) {
        states[i] = 2;
        *block = static_cast<unsigned>(i);
        return true;
      }
    }
  }
  for (size_t i = 0; i < n;) {
    if (states[i] != 3) {
      ++i;
      continue;
    }
    const size_t last = i + RunLength(states, i) - 1;
    if (PeerHas(peer, last)) {
      states[last] = 2;
      *block = static_cast<unsigned>(last);
      return true;
    }
    i = last + 1;
  }
  for (size_t i = hint; i < n; ++i) {
    if (states[i] == 2 && PeerHas(peer, i)) {
      *block = static_cast<unsigned>(i);
      return true;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (states[i] == 2 && PeerHas(peer, i)) {
      *block = static_cast<unsigned>(i);
      return true;
    }
  }
  return false;
}

}  // namespace reference

#endif  // TESTS_VUDOZ2IDEROVUV_SRC_ENGINE_BLOCK_ALLOCATION_REFERENCE_H_
