// base::Bind: stores a function or member function with copies of its
// arguments in one heap-allocated, reference-counted storage, to be run later
// through a base::Closure.
//
// Every argument is stored by value as given and converted to the parameter's
// type when the call runs: a `const char*` bound for a `const std::string&`
// parameter makes the string only then, so the text must live until every run.
// The receiver of a member function comes first, as base::Unretained(pointer).
//
//   base::Closure task = base::Bind(&Worker::Add, base::Unretained(worker), 1, 2);
#ifndef BASE_BIND_H_
#define BASE_BIND_H_

#include <type_traits>
#include <utility>

#include "base/bind_helpers.h"
#include "base/bind_internal.h"
#include "base/callback.h"
#include "base/callback_internal.h"

namespace base {

template <typename Target, typename... Args>
internal::InvokerStorageHolder<internal::InvokerStorage<Target, std::decay_t<Args>...> >
Bind(Target target, Args&&... args) {
  static_assert(sizeof(internal::BindChecks<Target, std::decay_t<Args>...>) > 0, "");
  typedef internal::InvokerStorage<Target, std::decay_t<Args>...> StorageType;
  return internal::MakeInvokerStorageHolder(
      new StorageType(target, std::forward<Args>(args)...));
}

}  // namespace base

#endif  // BASE_BIND_H_
