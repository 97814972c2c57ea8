// Small helpers shared by the test programs.
#ifndef TESTS_SUPPORT_TEST_SUPPORT_H_
#define TESTS_SUPPORT_TEST_SUPPORT_H_

#include <string>

namespace test {

// A fresh private folder below the temporary root, removed with everything in
// it (links are removed, never followed) when the object goes away.
class ScopedTempFolder {
 public:
  ScopedTempFolder();
  ~ScopedTempFolder();
  ScopedTempFolder(const ScopedTempFolder&) = delete;
  ScopedTempFolder& operator=(const ScopedTempFolder&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string Child(const std::string& name) const;

 private:
  std::string path_;
};

// Whole-file helpers for assertions; ReadFile returns "" when it cannot read.
std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& contents);

// Removes |path| and, for a folder, everything below it, never following links.
void RemoveTree(const std::string& path);

}  // namespace test

#endif  // TESTS_SUPPORT_TEST_SUPPORT_H_
