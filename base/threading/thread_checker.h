// A check for classes that must be used on one thread only. The class keeps a
// ThreadChecker and states its rule with
//   DCHECK(thread_checker_.CalledOnValidThread());
// at its public entry points; debug checks then report a call from another
// thread. The checker belongs to the thread that made it, or, after
// DetachFromThread, to the next thread that asks. May be asked from any
// thread.
#ifndef BASE_THREADING_THREAD_CHECKER_H_
#define BASE_THREADING_THREAD_CHECKER_H_

#include "base/basictypes.h"
#include "base/synchronization/lock.h"
#include "base/threading/platform_thread.h"

namespace base {

class ThreadChecker {
 public:
  ThreadChecker();
  ~ThreadChecker();

  // True on the thread the checker belongs to; a detached checker comes to
  // belong to the calling thread.
  bool CalledOnValidThread() const;

  // Lets the next thread that asks take the checker over, for an object made
  // on one thread and then handed to the thread that uses it.
  void DetachFromThread();

 private:
  mutable Lock lock_;
  mutable PlatformThreadId valid_thread_;  // guarded by lock_; 0 when detached

  DISALLOW_COPY_AND_ASSIGN(ThreadChecker);
};

}  // namespace base

#endif  // BASE_THREADING_THREAD_CHECKER_H_
