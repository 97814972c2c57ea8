/*
 * Keeps the owning thread's id under a lock, so that when two threads query a detached checker at
 * once, only one claims it and gets true.
 */
#include "base/threading/thread_checker.h"

namespace base {

ThreadChecker::ThreadChecker() : valid_thread_(PlatformThread::CurrentId()) {}

ThreadChecker::~ThreadChecker() {}

bool ThreadChecker::CalledOnValidThread() const {
  AutoLock auto_lock(lock_);
  if (valid_thread_ == 0)
    valid_thread_ = PlatformThread::CurrentId();
  return valid_thread_ == PlatformThread::CurrentId();
}

void ThreadChecker::DetachFromThread() {
  AutoLock auto_lock(lock_);
  valid_thread_ = 0;
}

}  // namespace base
