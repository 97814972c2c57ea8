/*
 * Widens UTF-8 configuration values and builds file paths by plain concatenation.
 */
#include "vudoz2iderovuvdelegate/p2sp_package_paths.h"

#include <string>

#include "base/utf_string_conversions.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"

namespace p2sp {

base::string16 config_wide(int id) {
  std::string value;
  get_config_value(id, &value);
  return base::UTF8ToWide(value);
}

base::FilePath path_of(const base::string16& folder, const base::string16& name) {
  // No separator is added here: "/a" and "b" would give "/ab".
  return base::FilePath(folder + name);
}

}  // namespace p2sp
