// The storages that base::Bind allocates: the target (a function pointer or a
// member-function pointer) and a copy of each bound value, in the order given.
#ifndef BASE_BIND_INTERNAL_H_
#define BASE_BIND_INTERNAL_H_

#include <stddef.h>

#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/bind_helpers.h"
#include "base/callback_internal.h"

namespace base {
namespace internal {

template <typename T>
struct IsRawPointer : std::is_pointer<T> {};

// Checks made when a call is bound rather than when it runs.
template <typename Target, typename... Bound>
struct BindChecks {
  static constexpr bool kIsMethod = std::is_member_function_pointer<Target>::value;
  static constexpr bool kHasReceiver = sizeof...(Bound) > 0;

  static constexpr bool ReceiverIsRawPointer() {
    if constexpr (kIsMethod && kHasReceiver) {
      return IsRawPointer<std::tuple_element_t<0, std::tuple<Bound...> > >::value;
    } else {
      return false;
    }
  }

  static_assert(!kIsMethod || kHasReceiver,
                "a member function needs its receiver as the first bound value");
  static_assert(!ReceiverIsRawPointer(),
                "bind a member function's receiver with base::Unretained(pointer) "
                "or a scoped_refptr");
  static_assert(std::is_invocable<const Target&,
                                  decltype(UnwrapTraits<Bound>::Unwrap(
                                      std::declval<const Bound&>()))...>::value,
                "the bound values do not fit the target's parameters (bound values "
                "are passed as const references to the stored copies)");
};

template <typename Target, typename... Bound>
class InvokerStorage : public InvokerStorageBase {
 public:
  typedef InvokerStorage StorageType;

  template <typename... Args>
  explicit InvokerStorage(Target target, Args&&... bound)
      : target_(target), bound_(std::forward<Args>(bound)...) {}

  // Unpacks target and bound values from |base|, which must be a StorageType,
  // and makes the call. Any result of the target is discarded.
  static void Invoke(InvokerStorageBase* base) {
    static_cast<const StorageType*>(base)->InvokeWith(
        std::index_sequence_for<Bound...>());
  }

 private:
  ~InvokerStorage() override {}

  template <size_t... I>
  void InvokeWith(std::index_sequence<I...>) const {
    std::invoke(target_, UnwrapTraits<Bound>::Unwrap(std::get<I>(bound_))...);
  }

  Target target_;
  std::tuple<Bound...> bound_;
};

// The storages by number of bound values; for a member function the receiver
// counts as the first.
template <typename Target, typename P1>
using InvokerStorage1 = InvokerStorage<Target, P1>;
template <typename Target, typename P1, typename P2>
using InvokerStorage2 = InvokerStorage<Target, P1, P2>;
template <typename Target, typename P1, typename P2, typename P3>
using InvokerStorage3 = InvokerStorage<Target, P1, P2, P3>;
template <typename Target, typename P1, typename P2, typename P3, typename P4>
using InvokerStorage4 = InvokerStorage<Target, P1, P2, P3, P4>;
template <typename Target,
          typename P1,
          typename P2,
          typename P3,
          typename P4,
          typename P5>
using InvokerStorage5 = InvokerStorage<Target, P1, P2, P3, P4, P5>;
template <typename Target,
          typename P1,
          typename P2,
          typename P3,
          typename P4,
          typename P5,
          typename P6>
using InvokerStorage6 = InvokerStorage<Target, P1, P2, P3, P4, P5, P6>;

}  // namespace internal
}  // namespace base

#endif  // BASE_BIND_INTERNAL_H_
