// The paths of a package's files in its folder as the download pipeline
// names them: the configuration's extensions (the partial file's, the block
// map's) as wide text, and a name's path in a folder. Any thread.
#ifndef VUDOZ2IDEROVUVDELEGATE_P2SP_PACKAGE_PATHS_H_
#define VUDOZ2IDEROVUVDELEGATE_P2SP_PACKAGE_PATHS_H_

#include "base/file_path.h"
#include "base/string16.h"

namespace p2sp {

// The configuration value |id| (a config_id) as wide text; empty when unset.
base::string16 config_wide(int id);

// The path of |name| in |folder|, which ends with its separator.
base::FilePath path_of(const base::string16& folder, const base::string16& name);

}  // namespace p2sp

#endif  // VUDOZ2IDEROVUVDELEGATE_P2SP_PACKAGE_PATHS_H_
