/*
 * Keeps open descriptors in one process-wide list until they are closed together to free their
 * numbers. Each public function holds the same lock for its whole run, so a release cannot
 * interleave with a refill.
 */
#include "platform/descriptor_reserve.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace platform {
namespace {

std::mutex& ReserveLock() {
  static std::mutex lock;
  return lock;
}

// Never destroyed: a thread may release after main returned.
std::vector<int>& Reserve() {
  static auto* reserve = new std::vector<int>();
  return *reserve;
}

}  // namespace

void ReserveDescriptors(int count) {
  std::lock_guard<std::mutex> hold(ReserveLock());
  // |count| is a total, not an addition: with 3 held, a count of 8 opens 5.
  while (static_cast<int>(Reserve().size()) < count) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      break;
    Reserve().push_back(fd);
  }
}

void ReleaseReservedDescriptors() {
  std::lock_guard<std::mutex> hold(ReserveLock());
  for (int fd : Reserve())
    close(fd);
  Reserve().clear();
}

int ReservedDescriptorCount() {
  std::lock_guard<std::mutex> hold(ReserveLock());
  return static_cast<int>(Reserve().size());
}

}  // namespace platform
