// base::ThreadLocalSlot: one thread-local storage key whose value, a void*,
// is separate for every thread and starts out null in each.
//
// Running out of keys, or failing to store a value, ends the process. The
// slot does not own what its values point to and runs no destructor for them
// when a thread ends.
#ifndef BASE_THREADING_THREAD_LOCAL_H_
#define BASE_THREADING_THREAD_LOCAL_H_

#include <pthread.h>

#include "base/basictypes.h"

namespace base {

class ThreadLocalSlot {
 public:
  ThreadLocalSlot();
  ~ThreadLocalSlot();

  // The calling thread's value.
  void* Get() const;
  void Set(void* value);

 private:
  pthread_key_t slot_;

  DISALLOW_COPY_AND_ASSIGN(ThreadLocalSlot);
};

}  // namespace base

#endif  // BASE_THREADING_THREAD_LOCAL_H_
