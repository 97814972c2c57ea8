#include "cvgame30/pool_threads.h"

#include <dirent.h>
#include <errno.h>
#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <memory>

#include <QSemaphore>
#include <QThreadPool>

namespace {

// How many descriptors the process may still open under its limit; -1 when
// that cannot be read (then the limit is taken to spare every thread).
long DescriptorsLeft() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return -1;
  if (limit.rlim_cur == RLIM_INFINITY)
    return LONG_MAX;
  DIR* folder = opendir("/proc/self/fd");
  if (!folder)
    return errno == EMFILE ? 0 : -1;  // none left for the listing
  long open = -1;                     // the listing's own
  while (readdir(folder) != nullptr)
    ++open;
  closedir(folder);
  open -= 2;  // "." and ".."
  return static_cast<long>(limit.rlim_cur) - open;
}

}  // namespace

long DescriptorLimitTooLow() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur >= static_cast<rlim_t>(kLeastDescriptorLimit)) {
    return 0;
  }
  return static_cast<long>(limit.rlim_cur);
}

bool StartThePoolsThreads() {
  QThreadPool* pool = QThreadPool::globalInstance();
  int count = pool->maxThreadCount();
  // A thread's wakeup is one descriptor.
  const long left = DescriptorsLeft();
  if (left >= 0 && left < count + kDescriptorsTheStartNeeds) {
    // Under a low limit: what the rest of the start spares, and never fewer
    // than the start's own work beside an image's conversion needs.
    const long spared = std::max<long>(left - kDescriptorsTheStartNeeds,
                                       std::min(count, kFewestPoolThreads));
    if (spared > left)
      return false;
    count = static_cast<int>(spared);
    pool->setMaxThreadCount(count);
  }
  pool->setExpiryTimeout(-1);
  // Each task holds its thread until all have started: a thread that ended
  // its task early would take the next one, and fewer threads would start.
  // The tasks share the semaphores, which outlive the last of them.
  struct Gates {
    QSemaphore started;
    QSemaphore go;
  };
  auto gates = std::make_shared<Gates>();
  for (int i = 0; i < count; ++i) {
    pool->start([gates] {
      gates->started.release();
      gates->go.acquire();
    });
  }
  gates->started.acquire(count);
  gates->go.release(count);
  return true;
}
