// base::PathService: well-known paths (the program, the module, the temporary
// folder, the user's folders, ...) by integer key.
//
// Keys are listed in base/base_paths.h and base/base_paths_linux.h. A path is
// computed once by the chain of provider functions and cached for the rest of
// the process (until the at-exit manager ends); only DIR_CURRENT is read anew
// on every call. Safe to call from any thread.
#ifndef BASE_PATH_SERVICE_H_
#define BASE_PATH_SERVICE_H_

#include "base/basictypes.h"
#include "base/file_path.h"

namespace base {

class PathService {
 public:
  // Computes the path of |key| into |*result|; returns false when it does not
  // know the key. A provider that returns false must leave |*result| empty.
  typedef bool (*ProviderFunc)(int key, FilePath* result);

  // True and |*result| set when the key can be resolved; false, |*result|
  // unchanged, otherwise.
  [[nodiscard]] static bool Get(int key, FilePath* result);

  // Makes |key| resolve to |path| (made absolute; the folder is created when
  // nothing exists there) from now on. Clears the cache. False when the path
  // can neither be found nor created.
  [[nodiscard]] static bool Override(int key, const FilePath& path);

  // Puts |provider| at the head of the chain, so it is asked before the
  // built-in providers. The key range documents what it serves.
  static void RegisterProvider(ProviderFunc provider, int key_start, int key_end);

 private:
  DISALLOW_IMPLICIT_CONSTRUCTORS(PathService);
};

}  // namespace base

#endif  // BASE_PATH_SERVICE_H_
