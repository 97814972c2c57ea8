// Atomic operations on 32-bit and pointer-sized integers.
//
// The compare-and-swap functions return the value found at |ptr|; the swap
// took place when that equals |old_value|. Load and Store are single aligned
// accesses that the compiler may not tear or reorder across each other; on
// x86-64 they compile to plain moves.
#ifndef BASE_ATOMICOPS_H_
#define BASE_ATOMICOPS_H_

#include <stdint.h>

#include "base/basictypes.h"

namespace base {
namespace subtle {

typedef int32 Atomic32;
typedef intptr_t AtomicWord;

template <typename T>
inline T NoBarrier_CompareAndSwapImpl(volatile T* ptr, T old_value, T new_value) {
  __atomic_compare_exchange_n(ptr, &old_value, new_value, false, __ATOMIC_RELAXED,
                              __ATOMIC_RELAXED);
  return old_value;
}

template <typename T>
inline T Acquire_CompareAndSwapImpl(volatile T* ptr, T old_value, T new_value) {
  __atomic_compare_exchange_n(ptr, &old_value, new_value, false, __ATOMIC_ACQ_REL,
                              __ATOMIC_ACQUIRE);
  return old_value;
}

inline Atomic32 NoBarrier_CompareAndSwap(volatile Atomic32* ptr,
                                         Atomic32 old_value,
                                         Atomic32 new_value) {
  return NoBarrier_CompareAndSwapImpl(ptr, old_value, new_value);
}

inline AtomicWord NoBarrier_CompareAndSwap(volatile AtomicWord* ptr,
                                           AtomicWord old_value,
                                           AtomicWord new_value) {
  return NoBarrier_CompareAndSwapImpl(ptr, old_value, new_value);
}

inline Atomic32 Acquire_CompareAndSwap(volatile Atomic32* ptr,
                                       Atomic32 old_value,
                                       Atomic32 new_value) {
  return Acquire_CompareAndSwapImpl(ptr, old_value, new_value);
}

inline AtomicWord Acquire_CompareAndSwap(volatile AtomicWord* ptr,
                                         AtomicWord old_value,
                                         AtomicWord new_value) {
  return Acquire_CompareAndSwapImpl(ptr, old_value, new_value);
}

// Adds |increment| and returns the new value.
inline Atomic32 NoBarrier_AtomicIncrement(volatile Atomic32* ptr, Atomic32 increment) {
  return __atomic_add_fetch(ptr, increment, __ATOMIC_RELAXED);
}

inline Atomic32 Barrier_AtomicIncrement(volatile Atomic32* ptr, Atomic32 increment) {
  return __atomic_add_fetch(ptr, increment, __ATOMIC_SEQ_CST);
}

// A store that publishes the writes before it to a thread that reads the
// value with NoBarrier_Load, as plain stores and loads do on x86.
inline void NoBarrier_Store(volatile Atomic32* ptr, Atomic32 value) {
  __atomic_store_n(ptr, value, __ATOMIC_RELEASE);
}

inline void NoBarrier_Store(volatile AtomicWord* ptr, AtomicWord value) {
  __atomic_store_n(ptr, value, __ATOMIC_RELEASE);
}

inline Atomic32 NoBarrier_Load(volatile const Atomic32* ptr) {
  return __atomic_load_n(ptr, __ATOMIC_ACQUIRE);
}

inline AtomicWord NoBarrier_Load(volatile const AtomicWord* ptr) {
  return __atomic_load_n(ptr, __ATOMIC_ACQUIRE);
}

}  // namespace subtle
}  // namespace base

#endif  // BASE_ATOMICOPS_H_
