// A small disk of its own mounted at a folder for the test's lifetime (a
// tmpfs: the test needs root, or CAP_SYS_ADMIN, and skips without), and
// taken away under whatever holds files open on it as an unplugged or
// lazily unmounted disk goes: Detach leaves the mount point an empty folder
// of the disk below, while files open on the old disk go on taking writes.
//
//   test::ScopedMount disk(folder);
//   std::string reason;
//   if (!disk.Mount(&reason)) GTEST_SKIP() << reason;
//   ...
//   ASSERT_TRUE(disk.Detach());
//
// Detached when the object goes.
#ifndef TESTS_SUPPORT_SCOPED_MOUNT_H_
#define TESTS_SUPPORT_SCOPED_MOUNT_H_

#include <string>

namespace test {

class ScopedMount {
 public:
  // |folder| must exist.
  explicit ScopedMount(std::string folder);
  ~ScopedMount();
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;

  // False, with |reason|, when no disk can be mounted here.
  bool Mount(std::string* reason);
  // Takes the disk away at once, open files or not (umount2 MNT_DETACH).
  bool Detach();
  bool mounted() const { return mounted_; }

 private:
  const std::string folder_;
  bool mounted_ = false;
};

}  // namespace test

#endif  // TESTS_SUPPORT_SCOPED_MOUNT_H_
