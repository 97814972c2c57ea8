// A mutual-exclusion lock and its scoped holder.
//
// base::Lock may be acquired again by the thread that already holds it; each
// Acquire (or successful Try) must be matched by one Release on that thread.
// base::AutoLock holds a lock for the lifetime of a scope and releases it on
// every exit path, including exception unwinding.
#ifndef BASE_SYNCHRONIZATION_LOCK_H_
#define BASE_SYNCHRONIZATION_LOCK_H_

#include <pthread.h>

#include "base/basictypes.h"

namespace base {

class Lock {
 public:
  Lock();
  ~Lock();

  void Acquire();
  void Release();

  // Acquires the lock when it is free or already held by the calling thread;
  // returns false without waiting otherwise.
  [[nodiscard]] bool Try();

  // Kept for callers that document their locking; it checks nothing.
  void AssertAcquired() const {}

 private:
  pthread_mutex_t mutex_;

  DISALLOW_COPY_AND_ASSIGN(Lock);
};

class AutoLock {
 public:
  explicit AutoLock(Lock& lock) : lock_(lock) { lock_.Acquire(); }
  ~AutoLock() { lock_.Release(); }

 private:
  Lock& lock_;

  DISALLOW_COPY_AND_ASSIGN(AutoLock);
};

}  // namespace base

#endif  // BASE_SYNCHRONIZATION_LOCK_H_
