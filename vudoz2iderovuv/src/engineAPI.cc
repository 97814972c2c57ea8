/*
 * Keeps one root object for the process behind a lock: engineStart makes and starts it, engineStop
 * stops it before deleting it. engineGetPreferences takes the same lock, so two callers cannot
 * both find the settings missing and create them.
 */
#include "engineAPI.h"

#include "base/logging.h"
#include "base/synchronization/lock.h"
#include "enginePreferences.h"
#include "engineRoot.h"

namespace {

// The one root object; the lock is held for the whole of engineStart and
// engineStop.
struct Page {
  Engine::Root* root_ = nullptr;
  base::Lock lock;
};

Page page;

}  // namespace

bool engineStart(const EngineParams* params, IP2SPEngineCallback* callback) {
  base::AutoLock lock(page.lock);
  if (page.root_) {
    DCHECK(page.root_->isRunning());
    return true;
  }
  page.root_ = new Engine::Root();
  DCHECK(page.root_);
  return page.root_->start(params, callback);
}

void engineStop() {
  base::AutoLock lock(page.lock);
  if (page.root_) {
    DCHECK(page.root_->isRunning());
    page.root_->stop();
    delete page.root_;
    page.root_ = nullptr;
  }
  DCHECK(page.root_ == NULL);
}

Engine::Preferences* engineGetPreferences() {
  base::AutoLock lock(page.lock);
  Engine::Preferences* preferences = Engine::Preferences::getSingletonPtr();
  if (preferences)
    return preferences;
  // The new pointer is not stored here; later calls look it up through getSingletonPtr.
  return new Engine::Preferences(Engine::Preferences::kCategory);
}
