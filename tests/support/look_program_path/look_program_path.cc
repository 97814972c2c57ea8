// Linked into every test and benchmark program: the look program
// (platform/look_program.h) is the build's, in its program folder, since
// these programs lie elsewhere. A test may set another for its own scope.
#include "platform/look_program.h"

namespace {

const bool g_look_program_set = [] {
  platform::SetLookProgramPath(QUILLON_LOOK_PROGRAM);
  return true;
}();

}  // namespace
