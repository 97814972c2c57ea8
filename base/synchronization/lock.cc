#include "base/synchronization/lock.h"

#include <stdlib.h>

namespace base {

// A recursive mutex: the owning thread may take it again, as the at-exit
// manager and its callers rely on. Waiting threads block in the kernel; glibc
// has no adaptive (spinning) form of a recursive mutex.
Lock::Lock() {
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
}

void Lock::Release() {
  pthread_mutex_unlock(&mutex_);
}

bool Lock::Try() {
  return pthread_mutex_trylock(&mutex_) == 0;
}

}  // namespace base
