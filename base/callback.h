// base::Closure: a copyable handle to a call made by base::Bind, run later,
// possibly on another thread and possibly more than once.
//
// Copies share one reference-counted storage, so copying or destroying a
// closure never copies the bound values; the storage is deleted with the last
// closure that refers to it, on whatever thread that is. The bound values are
// not guarded: only the thread that runs the closure should read them.
//
//   void Greet(const std::string& name);
//   base::Closure greet = base::Bind(&Greet, std::string("world"));
//   greet.Run();
#ifndef BASE_CALLBACK_H_
#define BASE_CALLBACK_H_

#include <stddef.h>

#include <utility>

#include "base/callback_internal.h"

namespace base {

class Closure {
 public:
  typedef void (*InvokeFuncStorage)(internal::InvokerStorageBase*);

  // An empty closure: is_null() is true and it must not be run.
  Closure() : polymorphic_invoke_(NULL) {}

  // Takes over the reference of a base::Bind result, leaving |holder| empty.
  template <typename StorageType>
  Closure(const internal::InvokerStorageHolder<StorageType>& holder)
      : polymorphic_invoke_(&StorageType::Invoke) {
    invoker_storage_.swap(holder.invoker_storage_);
  }

  Closure(const Closure& other) = default;
  Closure& operator=(const Closure& other) = default;

  Closure(Closure&& other)
      : invoker_storage_(std::move(other.invoker_storage_)),
        polymorphic_invoke_(other.polymorphic_invoke_) {
    other.polymorphic_invoke_ = NULL;
  }

  Closure& operator=(Closure&& other) {
    invoker_storage_ = std::move(other.invoker_storage_);
    polymorphic_invoke_ = other.polymorphic_invoke_;
    other.polymorphic_invoke_ = NULL;
    return *this;
  }

  ~Closure() {}

  // Makes the bound call. The closure keeps its storage and may run again.
  void Run() const { polymorphic_invoke_(invoker_storage_.get()); }

  bool is_null() const { return invoker_storage_.get() == NULL; }

  // True when both closures share one storage (copies of one bound call).
  bool Equals(const Closure& other) const {
    return invoker_storage_.get() == other.invoker_storage_.get() &&
           polymorphic_invoke_ == other.polymorphic_invoke_;
  }

  // Drops this closure's reference and leaves it empty.
  void Reset() {
    invoker_storage_ = NULL;
    polymorphic_invoke_ = NULL;
  }

 private:
  scoped_refptr<internal::InvokerStorageBase> invoker_storage_;
  InvokeFuncStorage polymorphic_invoke_;
};

}  // namespace base

#endif  // BASE_CALLBACK_H_
