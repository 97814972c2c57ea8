// A private copy of the built program folder (Quillon, quillon_look,
// libzarnith3.so, quillon_crash_handoff, cvgame_update, resource.rcc) in a temporary
// folder, made the program folder (SetProgramFolder) for its lifetime, so that tests
// running in parallel never share settings or staged files.
#ifndef TESTS_DESKTOP_SUPPORT_PROGRAM_FOLDER_COPY_H_
#define TESTS_DESKTOP_SUPPORT_PROGRAM_FOLDER_COPY_H_

#include <string>

#include "tests/support/test_support.h"

namespace test {

class ProgramFolderCopy {
 public:
  ProgramFolderCopy();
  ~ProgramFolderCopy();
  ProgramFolderCopy(const ProgramFolderCopy&) = delete;
  ProgramFolderCopy& operator=(const ProgramFolderCopy&) = delete;

  // False when the build's program folder could not be copied.
  bool ok() const { return ok_; }
  std::string path() const { return folder_.Child("program"); }

 private:
  ScopedTempFolder folder_;
  bool ok_ = false;
};

}  // namespace test

#endif  // TESTS_DESKTOP_SUPPORT_PROGRAM_FOLDER_COPY_H_
