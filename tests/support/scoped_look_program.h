// test::ScopedLookProgram: sets the look program (platform/look_program.h)
// that every look and start of the process uses for its lifetime, and puts
// back the one before. One at a time.
#ifndef TESTS_SUPPORT_SCOPED_LOOK_PROGRAM_H_
#define TESTS_SUPPORT_SCOPED_LOOK_PROGRAM_H_

#include <string>

#include "platform/look_program.h"

namespace test {

class ScopedLookProgram {
 public:
  explicit ScopedLookProgram(const std::string& path)
      : before_(platform::LookProgramPath()) {
    platform::SetLookProgramPath(path);
  }
  ~ScopedLookProgram() { platform::SetLookProgramPath(before_); }
  ScopedLookProgram(const ScopedLookProgram&) = delete;
  ScopedLookProgram& operator=(const ScopedLookProgram&) = delete;

 private:
  const std::string before_;
};

}  // namespace test

#endif  // TESTS_SUPPORT_SCOPED_LOOK_PROGRAM_H_
