// Reference counts changed with atomic arithmetic, for objects shared between
// threads. The Dec functions report whether the count is still not zero.
#ifndef BASE_ATOMIC_REF_COUNT_H_
#define BASE_ATOMIC_REF_COUNT_H_

#include "base/atomicops.h"

namespace base {

typedef subtle::Atomic32 AtomicRefCount;

inline void AtomicRefCountIncN(volatile AtomicRefCount* ptr, AtomicRefCount increment) {
  subtle::NoBarrier_AtomicIncrement(ptr, increment);
}

// Returns false when the count reached zero. Full barrier, so that the thread
// that sees zero also sees every write made by the other owners.
inline bool AtomicRefCountDecN(volatile AtomicRefCount* ptr, AtomicRefCount decrement) {
  return subtle::Barrier_AtomicIncrement(ptr, -decrement) != 0;
}

inline void AtomicRefCountInc(volatile AtomicRefCount* ptr) {
  AtomicRefCountIncN(ptr, 1);
}

inline bool AtomicRefCountDec(volatile AtomicRefCount* ptr) {
  return AtomicRefCountDecN(ptr, 1);
}

inline bool AtomicRefCountIsOne(volatile const AtomicRefCount* ptr) {
  return subtle::NoBarrier_Load(ptr) == 1;
}

inline bool AtomicRefCountIsZero(volatile const AtomicRefCount* ptr) {
  return subtle::NoBarrier_Load(ptr) == 0;
}

}  // namespace base

#endif  // BASE_ATOMIC_REF_COUNT_H_
