/*
 * Forwards the thread-safe count to atomic helpers; Release inverts the decrement's result, which
 * is false once no reference remains, so true means delete.
 */
#include "base/ref_counted.h"

namespace base {
namespace subtle {

RefCountedThreadSafeBase::RefCountedThreadSafeBase() : ref_count_(0) {}

RefCountedThreadSafeBase::~RefCountedThreadSafeBase() {}

bool RefCountedThreadSafeBase::HasOneRef() const {
  return AtomicRefCountIsOne(&ref_count_);
}

void RefCountedThreadSafeBase::AddRef() const {
  AtomicRefCountInc(&ref_count_);
}

bool RefCountedThreadSafeBase::Release() const {
  return !AtomicRefCountDec(&ref_count_);
}

}  // namespace subtle
}  // namespace base
