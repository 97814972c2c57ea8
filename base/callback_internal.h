// The reference-counted storage behind every bound call, and the value that
// base::Bind returns. Only base::Bind and base::Closure use these directly.
#ifndef BASE_CALLBACK_INTERNAL_H_
#define BASE_CALLBACK_INTERNAL_H_

#include "base/ref_counted.h"

namespace base {
namespace internal {

// Base of every storage that base::Bind allocates. The storage is deleted,
// through its virtual destructor, on the thread that drops the last reference.
class InvokerStorageBase : public RefCountedThreadSafe<
                               InvokerStorageBase,
                               DefaultRefCountedThreadSafeTraits<InvokerStorageBase> > {
 protected:
  friend class RefCountedThreadSafe<
      InvokerStorageBase,
      DefaultRefCountedThreadSafeTraits<InvokerStorageBase> >;
  InvokerStorageBase() {}
  virtual ~InvokerStorageBase() {}
};

// Holds the one reference to a new storage until a base::Closure takes it
// over; the holder is then left empty.
template <typename StorageType>
class InvokerStorageHolder {
 public:
  explicit InvokerStorageHolder(StorageType* storage) : invoker_storage_(storage) {}

  // The reference that the constructing base::Closure takes over.
  mutable scoped_refptr<InvokerStorageBase> invoker_storage_;
};

template <typename StorageType>
InvokerStorageHolder<StorageType> MakeInvokerStorageHolder(StorageType* storage) {
  return InvokerStorageHolder<StorageType>(storage);
}

}  // namespace internal
}  // namespace base

#endif  // BASE_CALLBACK_INTERNAL_H_
