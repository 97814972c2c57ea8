// DestinationFolder: the folder an extraction writes into. It is opened once;
// every folder and file below it is then reached component by component from
// that descriptor without following a symbolic link (openat with O_NOFOLLOW),
// so nothing is written or deleted outside it, whatever the item names and
// whatever links already sit inside it. Every descriptor is close-on-exec.
// Used by one thread.
#ifndef CVGAME30_ARCHIVE_DESTINATION_FOLDER_H_
#define CVGAME30_ARCHIVE_DESTINATION_FOLDER_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/scoped_handle.h"

class DestinationFolder {
 public:
  DestinationFolder() = default;

  // Creates the folder at |path| when it is missing (one level: its parent
  // must exist) and opens it.
  [[nodiscard]] bool Open(const std::string& path);

  // Creates the folders |components| below the destination, each missing
  // one with 0755 less the umask. An empty list is the destination itself.
  [[nodiscard]] bool CreateFolders(const std::vector<std::string>& components);

  // Creates the file |components| (not empty) for writing, with |mode| less
  // the umask, after its missing folders; whatever else than a folder has
  // that name is replaced (a read-only file, a link: the link itself).
  [[nodiscard]] bool CreateFile(const std::vector<std::string>& components,
                                mode_t mode,
                                base::win::ScopedHandle* file);

  // Removes the file |components| (not empty) that CreateFile made.
  void RemoveFile(const std::vector<std::string>& components);

  // The open destination, or -1.
  int root() const { return root_.Get(); }

 private:
  // Opens the folder |components| below the destination, creating the
  // missing ones; the descriptor of the last folder opened is kept for the
  // next call (items of one folder usually follow each other).
  int OpenFolder(const std::vector<std::string>& components, size_t count);

  base::win::ScopedHandle root_;
  std::vector<std::string> cached_components_;
  base::win::ScopedHandle cached_folder_;

  DestinationFolder(const DestinationFolder&) = delete;
  DestinationFolder& operator=(const DestinationFolder&) = delete;
};

#endif  // CVGAME30_ARCHIVE_DESTINATION_FOLDER_H_
