#include "base/at_exit.h"

#include <utility>

#include "base/bind.h"
#include "base/logging.h"

namespace base {

namespace {

// The manager that registrations go to; set and cleared only by construction
// and destruction.
AtExitManager* g_top_manager = NULL;

}  // namespace

AtExitManager::AtExitManager() {
  DCHECK(!g_top_manager);
  g_top_manager = this;
}

AtExitManager::~AtExitManager() {
  if (!g_top_manager) {
    NOTREACHED() << "Tried to ~AtExitManager without an AtExitManager";
    return;
  }
  DCHECK(g_top_manager == this);

  ProcessCallbacksNow();
  g_top_manager = NULL;
}

// static
void AtExitManager::RegisterCallback(AtExitCallbackType func, void* param) {
  DCHECK(func);
  // A null function would crash the process when the callbacks run.
  if (!func)
    return;
  RegisterTask(Bind(func, param));
}

// static
void AtExitManager::RegisterTask(Closure task) {
  if (!g_top_manager) {
    NOTREACHED() << "Tried to RegisterCallback without an AtExitManager";
    return;
  }

  AutoLock lock(g_top_manager->lock_);
  g_top_manager->stack_.push(std::move(task));
}

// static
void AtExitManager::ProcessCallbacksNow() {
  if (!g_top_manager) {
    NOTREACHED() << "Tried to ProcessCallbacksNow without an AtExitManager";
    return;
  }

  // The lock is recursive, so a callback may register more work on this
  // thread. Each entry leaves the stack before it runs: work it registers
  // lands on top and runs next, and nothing runs twice.
  AutoLock lock(g_top_manager->lock_);
  while (!g_top_manager->stack_.empty()) {
    Closure task = std::move(g_top_manager->stack_.top());
    g_top_manager->stack_.pop();
    task.Run();
  }
}

}  // namespace base
