// Makes the process run out of descriptors for a while: the soft limit of
// RLIMIT_NOFILE becomes the lowest free descriptor, so the next socket,
// accept or open fails with EMFILE. A descriptor closed meanwhile below that
// limit can be taken again. With Reach::kEvery the limit is that of the
// standard streams (3), and none can, however many other threads close
// meanwhile. The limit comes back at Restore() or destruction. Tests that use it skip
// themselves under the sanitizers, whose own checks need descriptors.
#ifndef TESTS_SUPPORT_DESCRIPTOR_SHORTAGE_H_
#define TESTS_SUPPORT_DESCRIPTOR_SHORTAGE_H_

#include <sys/resource.h>

namespace test {

class ScopedDescriptorShortage {
 public:
  enum class Reach { kFromLowestFree, kEvery };
  explicit ScopedDescriptorShortage(Reach reach = Reach::kFromLowestFree);
  ~ScopedDescriptorShortage();
  ScopedDescriptorShortage(const ScopedDescriptorShortage&) = delete;
  ScopedDescriptorShortage& operator=(const ScopedDescriptorShortage&) = delete;

  // Whether the limit was lowered.
  bool active() const { return active_; }
  // Puts the saved limit back; true when it is back (or was never lowered).
  bool Restore();

 private:
  rlimit saved_ = {};
  bool active_ = false;
};

}  // namespace test

#endif  // TESTS_SUPPORT_DESCRIPTOR_SHORTAGE_H_
