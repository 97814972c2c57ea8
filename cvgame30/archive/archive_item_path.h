// Where an archive item goes below the destination folder: the item's name
// as the archive gives it (UTF-8) becomes the path components below the
// destination, or is refused. An item never leaves the destination. Pure
// functions: any thread.
#ifndef CVGAME30_ARCHIVE_ARCHIVE_ITEM_PATH_H_
#define CVGAME30_ARCHIVE_ARCHIVE_ITEM_PATH_H_

#include <string>
#include <vector>

// The name given to an item that has none (a format that stores one stream).
extern const char kUnnamedArchiveItem[];

// The components of |name| below the destination: "\" separates as "/"
// does, empty and "." components are dropped, an empty name is
// kUnnamedArchiveItem. No component left ("./") is the destination itself.
// Refused (false): an absolute name, a drive prefix ("C:"), a ".."
// component, or a component that is no plain file name
// (base::IsPlainFileName: invalid UTF-8, control characters, too long).
[[nodiscard]] bool ArchiveItemComponents(const std::string& name,
                                         std::vector<std::string>* components);

// |components| joined with "/".
std::string JoinArchiveItemComponents(const std::vector<std::string>& components);

#endif  // CVGAME30_ARCHIVE_ARCHIVE_ITEM_PATH_H_
