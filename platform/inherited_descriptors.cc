#include "platform/inherited_descriptors.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace platform {

namespace {

// Closes [first, last]; close_range where the kernel has it (5.9), else one
// close per descriptor up to the descriptor limit (at least 65536: a limit
// lowered after opening leaves descriptors above it).
void CloseRange(unsigned first, unsigned last) {
  if (first > last)
    return;
#if defined(SYS_close_range)
  if (syscall(SYS_close_range, first, last, 0) == 0)
    return;
#endif
  rlimit limit;
  const unsigned kAtLeast = 1u << 16;
  const unsigned kAtMost = 1u << 20;
  unsigned end = kAtLeast;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur > end)
    end = limit.rlim_cur < kAtMost ? static_cast<unsigned>(limit.rlim_cur) : kAtMost;
  for (unsigned fd = first; fd <= last && fd < end; ++fd)
    close(static_cast<int>(fd));
}

}  // namespace

void CloseInheritedDescriptors(int keep) {
  const unsigned first = STDERR_FILENO + 1;
  if (keep < static_cast<int>(first)) {
    CloseRange(first, UINT_MAX);
    return;
  }
  CloseRange(first, static_cast<unsigned>(keep) - 1);
  CloseRange(static_cast<unsigned>(keep) + 1, UINT_MAX);
}

void MarkInheritedDescriptorsCloseOnExec() {
#if defined(SYS_close_range)
  if (syscall(SYS_close_range, STDERR_FILENO + 1, ~0u, CLOSE_RANGE_CLOEXEC) == 0)
    return;
#endif
  rlimit limit;
  unsigned end = 1u << 16;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur > end)
    end = limit.rlim_cur < (1u << 20) ? static_cast<unsigned>(limit.rlim_cur) : 1u << 20;
  for (unsigned fd = STDERR_FILENO + 1; fd < end; ++fd)
    fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

}  // namespace platform
