// A mutual-exclusion lock and its scoped holder.
//
// base::Lock may be acquired again by the thread that already holds it; each
// Acquire (or successful Try) must be matched by one Release on that thread.
// base::AutoLock holds a lock for the lifetime of a scope and releases it on
// every exit path, including exception unwinding. Code that must run under a
// lock says so with AssertAcquired, which debug checks verify.
#ifndef BASE_SYNCHRONIZATION_LOCK_H_
#define BASE_SYNCHRONIZATION_LOCK_H_

#include <pthread.h>

#include <atomic>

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

  // With debug checks on, reports a failed check when the calling thread does
  // not hold the lock.
  void AssertAcquired() const;

 private:
  pthread_mutex_t mutex_;
  // The holding thread (0 when free) and how often it holds the lock; written
  // by the holder only, read by AssertAcquired.
  std::atomic<pthread_t> owner_;
  int depth_;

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
