/*
 * Derives the program and module folders by cutting the last component off the file paths that
 * PathService supplies; when such a lookup fails, |*result| is left unwritten.
 */
#include "base/base_paths.h"

#include "base/file_path.h"
#include "base/file_util.h"
#include "base/path_service.h"

namespace base {

bool PathProvider(int key, FilePath* result) {
  FilePath path;
  switch (key) {
    case DIR_EXE:
      if (!PathService::Get(FILE_EXE, &path))
        return false;
      *result = path.DirName();
      return true;
    case DIR_MODULE:
      if (!PathService::Get(FILE_MODULE, &path))
        return false;
      *result = path.DirName();
      return true;
    case DIR_TEMP:
      return file_util::GetTempDir(result);
    default:
      return false;
  }
}

}  // namespace base
