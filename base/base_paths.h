// The path-service keys every platform serves, and their provider.
#ifndef BASE_BASE_PATHS_H_
#define BASE_BASE_PATHS_H_

#include "base/base_paths_linux.h"

namespace base {

class FilePath;

enum BasePathKey {
  PATH_START = 0,

  DIR_CURRENT = 1,      // The current directory, read anew on every call.
  DIR_EXE = 2,          // The folder of FILE_EXE.
  DIR_MODULE = 3,       // The folder of FILE_MODULE.
  DIR_TEMP = 4,         // The private temporary folder (file_util::GetTempDir).
  FILE_EXE = 5,         // The process's main executable.
  FILE_MODULE = 6,      // The executable or shared library that holds this code.
  DIR_SOURCE_ROOT = 7,  // The source tree, for tests run from a build folder.

  PATH_END
};

// Serves DIR_EXE, DIR_MODULE and DIR_TEMP; false for any other key.
bool PathProvider(int key, FilePath* result);

}  // namespace base

#endif  // BASE_BASE_PATHS_H_
