/*
 * Wraps one pthread key per slot: the constructor creates it, Get and Set reach the calling
 * thread's value, and the destructor deletes it without touching what stored values point to.
 */
#include "base/threading/thread_local.h"

#include "base/logging.h"

namespace base {

ThreadLocalSlot::ThreadLocalSlot() {
  int error = pthread_key_create(&slot_, NULL);
  CHECK_EQ(0, error);
}

ThreadLocalSlot::~ThreadLocalSlot() {
  if (pthread_key_delete(slot_) != 0) {
    NOTREACHED() << "Failed to deallocate tls slot with TlsFree().";
  }
}

void* ThreadLocalSlot::Get() const {
  return pthread_getspecific(slot_);
}

void ThreadLocalSlot::Set(void* value) {
  if (pthread_setspecific(slot_, value) != 0) {
    LOG(FATAL) << "Failed to TlsSetValue().";
  }
}

}  // namespace base
