/*
 * Mounts a tmpfs over the folder and lazily unmounts it again, with one flag deciding whether
 * either call has work to do, so a repeated call succeeds without a system call.
 */
#include "tests/support/scoped_mount.h"

#include <errno.h>
#include <string.h>
#include <sys/mount.h>

#include <utility>

namespace test {

ScopedMount::ScopedMount(std::string folder) : folder_(std::move(folder)) {}

ScopedMount::~ScopedMount() {
  Detach();
}

bool ScopedMount::Mount(std::string* reason) {
  if (mounted_)
    return true;
  if (mount("quillon-test", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
            "size=64m,mode=0700") != 0) {
    if (reason) {
      *reason = "a disk cannot be mounted at " + folder_ + " here (" + strerror(errno) +
                "; the test needs root or CAP_SYS_ADMIN)";
    }
    return false;
  }
  mounted_ = true;
  return true;
}

bool ScopedMount::Detach() {
  if (!mounted_)
    return true;
  // After a failure the flag stays set, so a later Detach, the destructor's included, tries again.
  if (umount2(folder_.c_str(), MNT_DETACH) != 0)
    return false;
  mounted_ = false;
  return true;
}

}  // namespace test
