#include "base/synchronization/lock.h"

#include <stdlib.h>

#include "base/logging.h"

namespace base {

// A recursive mutex: the owning thread may take it again, as the at-exit
// manager and its callers rely on. Waiting threads block in the kernel; glibc
// has no adaptive (spinning) form of a recursive mutex.
Lock::Lock() : owner_(0), depth_(0) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  if (pthread_mutex_init(&mutex_, &attributes) != 0)
    abort();
  pthread_mutexattr_destroy(&attributes);
}

Lock::~Lock() {
  pthread_mutex_destroy(&mutex_);
}

void Lock::Acquire() {
  pthread_mutex_lock(&mutex_);
  if (depth_++ == 0)
    owner_.store(pthread_self(), std::memory_order_relaxed);
}

void Lock::Release() {
  if (--depth_ == 0)
    owner_.store(0, std::memory_order_relaxed);
  pthread_mutex_unlock(&mutex_);
}

bool Lock::Try() {
  if (pthread_mutex_trylock(&mutex_) != 0)
    return false;
  if (depth_++ == 0)
    owner_.store(pthread_self(), std::memory_order_relaxed);
  return true;
}

void Lock::AssertAcquired() const {
  // Only the holder stores its own id, and it clears it before it lets go:
  // the calling thread finds its id here exactly when it holds the lock.
  DCHECK(pthread_equal(owner_.load(std::memory_order_relaxed), pthread_self()));
}

}  // namespace base
