// Wrappers that change how base::Bind keeps a bound value.
//
// base::Unretained(p) binds the receiver of a member function as a plain
// pointer: no reference is taken, so the object must outlive every closure
// that holds it (for example by joining the thread that runs them before the
// object is destroyed).
#ifndef BASE_BIND_HELPERS_H_
#define BASE_BIND_HELPERS_H_

#include "base/ref_counted.h"

namespace base {
namespace internal {

template <typename T>
class UnretainedWrapper {
 public:
  explicit UnretainedWrapper(T* o) : obj_(o) {}
  T* get() const { return obj_; }

 private:
  T* obj_;
};

// How a stored value is handed to the target when the call runs: as a const
// reference to the stored copy, except for wrapped and counted receivers,
// which are handed over as their raw pointer.
template <typename T>
struct UnwrapTraits {
  static const T& Unwrap(const T& o) { return o; }
};

template <typename T>
struct UnwrapTraits<UnretainedWrapper<T> > {
  static T* Unwrap(const UnretainedWrapper<T>& unretained) { return unretained.get(); }
};

template <typename T>
struct UnwrapTraits<scoped_refptr<T> > {
  static T* Unwrap(const scoped_refptr<T>& o) { return o.get(); }
};

}  // namespace internal

template <typename T>
inline internal::UnretainedWrapper<T> Unretained(T* o) {
  return internal::UnretainedWrapper<T>(o);
}

}  // namespace base

#endif  // BASE_BIND_HELPERS_H_
