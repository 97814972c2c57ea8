/*
 * Opens and closes /dev/null to learn the lowest free descriptor, then lowers the soft limit to it
 * or to 3, keeping the old limit for Restore.
 */
#include "tests/support/descriptor_shortage.h"

#include <fcntl.h>
#include <unistd.h>

namespace test {

ScopedDescriptorShortage::ScopedDescriptorShortage(Reach reach) {
  const int free_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (free_fd < 0)
    return;
  close(free_fd);
  if (getrlimit(RLIMIT_NOFILE, &saved_) != 0)
    return;
  rlimit low = saved_;
  const int standard_streams = 3;
  low.rlim_cur = static_cast<rlim_t>(
      reach == Reach::kEvery && free_fd > standard_streams ? standard_streams : free_fd);
  active_ = setrlimit(RLIMIT_NOFILE, &low) == 0;
}

ScopedDescriptorShortage::~ScopedDescriptorShortage() {
  Restore();
}

bool ScopedDescriptorShortage::Restore() {
  if (!active_)
    return true;
  // After a failed restore the object stays active, and the destructor tries again.
  active_ = setrlimit(RLIMIT_NOFILE, &saved_) != 0;
  return !active_;
}

}  // namespace test
