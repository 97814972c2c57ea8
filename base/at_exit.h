// base::AtExitManager runs exit work, most recently registered first, when it
// is destroyed (or when ProcessCallbacksNow is called).
//
// Make one on the stack at the start of main:
//
//   int main() {
//     base::AtExitManager exit_manager;
//     ...
//   }
//
// Registration goes to the current manager, the one made most recently. There
// is no chain of managers: destroying a manager leaves the process with none,
// so work registered afterwards is dropped and an older manager still alive
// runs nothing when it goes. A callback may register further work; that work
// runs in the same pass, right after the callback.
#ifndef BASE_AT_EXIT_H_
#define BASE_AT_EXIT_H_

#include <stack>

#include "base/basictypes.h"
#include "base/callback.h"
#include "base/synchronization/lock.h"

namespace base {

class AtExitManager {
 public:
  typedef void (*AtExitCallbackType)(void*);

  AtExitManager();

  // Runs the current manager's work and leaves the process without a manager.
  ~AtExitManager();

  // Registers func(param) with the current manager. Without one the callback
  // is dropped and never runs.
  static void RegisterCallback(AtExitCallbackType func, void* param);

  // As RegisterCallback, for any closure.
  static void RegisterTask(Closure task);

  // Runs, newest first, all work registered with the current manager so far,
  // and forgets it.
  static void ProcessCallbacksNow();

 private:
  Lock lock_;
  std::stack<Closure> stack_;

  DISALLOW_COPY_AND_ASSIGN(AtExitManager);
};

}  // namespace base

#endif  // BASE_AT_EXIT_H_
