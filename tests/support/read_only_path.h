// Makes a folder or a file read-only for the test's lifetime, even for root:
// with the immutable attribute when running as root (nothing in a folder can
// then be made, renamed or removed; a file cannot be opened for writing), and
// with the permissions otherwise (0555 for a folder, 0444 for a file).
//
//   test::ReadOnlyPath read_only(folder);
//   std::string reason;
//   if (!read_only.Apply(&reason)) GTEST_SKIP() << reason;
//
// Restored by Restore or when the object goes.
#ifndef TESTS_SUPPORT_READ_ONLY_PATH_H_
#define TESTS_SUPPORT_READ_ONLY_PATH_H_

#include <string>

namespace test {

class ReadOnlyPath {
 public:
  explicit ReadOnlyPath(std::string path);
  ~ReadOnlyPath();
  ReadOnlyPath(const ReadOnlyPath&) = delete;
  ReadOnlyPath& operator=(const ReadOnlyPath&) = delete;

  // False, with |reason|, when the path cannot be made read-only here.
  bool Apply(std::string* reason);
  void Restore();

 private:
  const std::string path_;
  bool applied_ = false;
  // The permissions before Apply, without root.
  unsigned mode_ = 0;
};

}  // namespace test

#endif  // TESTS_SUPPORT_READ_ONLY_PATH_H_
