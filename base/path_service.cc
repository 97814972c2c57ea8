/*
 * Resolves integer path keys by trying the cache, then the overrides, then a linked chain of
 * provider functions, and remembers what a provider finds. All state sits in one heap object,
 * built by whichever thread first needs it and torn down by an at-exit callback. The object's lock
 * covers the maps and the chain head, but is released while providers run.
 */
#include "base/path_service.h"

#include <sched.h>

#include <atomic>
#include <unordered_map>

#include "base/at_exit.h"
#include "base/base_paths.h"
#include "base/file_util.h"
#include "base/logging.h"
#include "base/synchronization/lock.h"

namespace base {

namespace {

typedef std::unordered_map<int, FilePath> PathMap;

struct Provider {
  PathService::ProviderFunc func;
  Provider* next;
  bool is_static;
};

struct PathData {
  // Builds the chain linux_provider, base_provider, null. Both nodes are members of this object,
  // so they are marked static and must not be deleted on their own.
  PathData() : providers(&linux_provider) {
    linux_provider = {PathProviderLinux, &base_provider, true};
    base_provider = {PathProvider, nullptr, true};
  }

  Lock lock;
  PathMap cache;
  PathMap overrides;
  Provider* providers;  // The head of the chain; guarded by |lock|.
  Provider linux_provider;
  Provider base_provider;
};

// The creation word of the state: 0 not created, 1 being created, 2 created.
enum { kStateNone = 0, kStateCreating = 1, kStateCreated = 2 };
std::atomic<int> g_state(kStateNone);
PathData* g_path_data = nullptr;

void DestroyPathData(void*) {
  PathData* data = g_path_data;
  g_path_data = nullptr;
  if (data) {
    Provider* provider = data->providers;
    while (provider) {
      Provider* next = provider->next;
      if (!provider->is_static)
        delete provider;
      provider = next;
    }
    delete data;
  }
  // Back at "not created", a later call would build fresh state without the earlier overrides and
  // registered providers.
  g_state.store(kStateNone, std::memory_order_release);
}

PathData* GetPathData() {
  for (;;) {
    int state = g_state.load(std::memory_order_acquire);
    if (state == kStateCreated)
      return g_path_data;
    // One thread wins this exchange and builds the object; the others yield and look again until
    // the state reads created.
    if (state == kStateNone && g_state.compare_exchange_strong(
                                   state, kStateCreating, std::memory_order_acq_rel)) {
      g_path_data = new PathData;
      // The release store follows the pointer write, so a thread whose acquire load sees
      // kStateCreated also sees g_path_data set.
      g_state.store(kStateCreated, std::memory_order_release);
      AtExitManager::RegisterCallback(&DestroyPathData, nullptr);
      return g_path_data;
    }
    sched_yield();
  }
}

}  // namespace

// static
bool PathService::Get(int key, FilePath* result) {
  PathData* path_data = GetPathData();
  DCHECK(path_data);
  DCHECK(result);
  DCHECK_GE(key, base::DIR_CURRENT);
  if (!result)
    return false;

  if (key == DIR_CURRENT)
    return file_util::GetCurrentDirectory(result);

  Provider* provider;
  {
    AutoLock scoped_lock(path_data->lock);
    PathMap::const_iterator it = path_data->cache.find(key);
    if (it != path_data->cache.end()) {
      *result = it->second;
      return true;
    }
    it = path_data->overrides.find(key);
    if (it != path_data->overrides.end()) {
      *result = it->second;
      return true;
    }
    // RegisterProvider only prepends, so the nodes reachable from this head keep their links while
    // the loop below walks them unlocked.
    provider = path_data->providers;
  }

  // Providers may ask the service for other keys: the lock is not held.
  FilePath path;
  for (; provider; provider = provider->next) {
    if (provider->func(key, &path))
      break;
    DCHECK(path.empty()) << "provider should not have modified path";
  }
  // Reached with an empty path when no provider knew the key. The failure is not cached, so the
  // next call asks the chain again.
  if (path.empty())
    return false;

  {
    AutoLock scoped_lock(path_data->lock);
    path_data->cache[key] = path;
  }
  *result = path;
  return true;
}

// static
bool PathService::Override(int key, const FilePath& path) {
  PathData* path_data = GetPathData();
  DCHECK(path_data);
  DCHECK_GT(key, base::DIR_CURRENT) << "invalid path key";

  FilePath file_path = path;
  if (!file_util::PathExists(file_path) && !file_util::CreateDirectory(file_path))
    return false;
  if (!file_util::AbsolutePath(&file_path))
    return false;

  AutoLock scoped_lock(path_data->lock);
  // Other cached paths may have been derived from the old value of this key, so all of them are
  // dropped. Overrides live in their own map and survive the clearing.
  path_data->cache.clear();
  path_data->cache[key] = file_path;
  path_data->overrides[key] = file_path;
  return true;
}

// static
void PathService::RegisterProvider(ProviderFunc func, int key_start, int key_end) {
  PathData* path_data = GetPathData();
  DCHECK(path_data);
  DCHECK_GT(key_end, key_start);

  AutoLock scoped_lock(path_data->lock);
  // The newest provider is asked first. The key range is not stored, so the function is called for
  // keys outside it too and must return false for those.
  path_data->providers = new Provider{func, path_data->providers, false};
}

}  // namespace base
