// DestinationFolder: the folder an extraction writes into. It is opened once;
// every folder and file below it is then reached component by component from
// that descriptor without following a symbolic link (openat with O_NOFOLLOW),
// so nothing is written or deleted outside it, whatever the item names and
// whatever links already sit inside it. Every descriptor is close-on-exec.
// Used by one thread.
#ifndef CVGAME30_ARCHIVE_DESTINATION_FOLDER_H_
#define CVGAME30_ARCHIVE_DESTINATION_FOLDER_H_

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/scoped_handle.h"

class DestinationFolder {
 public:
  DestinationFolder() = default;

  // Creates the folder at |path| when it is missing (one level: its parent
  // must exist) and opens it.
  [[nodiscard]] bool Open(const std::string& path);

  // Opens the existing folder at |path| without creating it.
  [[nodiscard]] bool OpenExisting(const std::string& path);

  // Creates the folders |components| below the destination, each missing
  // one with 0755 less the umask. An empty list is the destination itself.
  [[nodiscard]] bool CreateFolders(const std::vector<std::string>& components);

  // Creates a new file for the item |components| (not empty) under a
  // temporary name in the item's folder (after its missing folders), for
  // writing, with |mode| less the umask; |temp_name| receives that name. The
  // item's own name is untouched until CommitFile, so a process that dies
  // while writing leaves no item under its final name with part of its bytes.
  [[nodiscard]] bool CreateFile(const std::vector<std::string>& components,
                                mode_t mode,
                                base::win::ScopedHandle* file,
                                std::string* temp_name);

  // Gives the whole file |temp_name| of CreateFile the item's name
  // |components|; whatever else than a folder has that name is replaced (a
  // read-only file, a link: the link itself). |replaced_bytes| receives
  // what the replaced file gave back (0 when none was there).
  [[nodiscard]] bool CommitFile(const std::vector<std::string>& components,
                                const std::string& temp_name,
                                uint64_t* replaced_bytes);

  // Removes the file |temp_name| that CreateFile made for |components|.
  void RemoveFile(const std::vector<std::string>& components,
                  const std::string& temp_name);

  // The bytes that replacing the file |components| would give back: its size
  // while it is a regular file of one link (no more than its blocks hold), 0
  // for anything else or nothing. Creates no folder and follows no link.
  uint64_t ReplaceableBytes(const std::vector<std::string>& components) const;

  // The temporary files that an extraction cut short by the death of its
  // process left for the item |components| in the item's folder (regular
  // files named as CreateFile names them for the item), and the bytes that
  // removing them gives back. Each folder is read once, when first asked
  // about; creates no folder and follows no link.
  uint64_t StaleTempBytes(const std::vector<std::string>& components);
  // Removes those files; answers the bytes given back.
  uint64_t RemoveStaleTempFiles(const std::vector<std::string>& components);

  // The open destination, or -1.
  int root() const { return root_.Get(); }

 private:
  // A temporary file left in a folder, with what removing it gives back.
  struct StaleTemp {
    std::string name;
    uint64_t bytes = 0;
  };
  // The stale temporary files of one folder, by the item name their names
  // carry.
  using StaleTemps = std::map<std::string, std::vector<StaleTemp>>;

  // The stale temporary files of the item |components|' folder (read on
  // first use), or null when the folder does not exist.
  StaleTemps* StaleTempsOfFolder(const std::vector<std::string>& components);

  // Opens the folder |components| below the destination, creating the
  // missing ones; the descriptor of the last folder opened is kept for the
  // next call (items of one folder usually follow each other).
  int OpenFolder(const std::vector<std::string>& components, size_t count);

  // A random suffix for a temporary file name.
  std::string NextTempSuffix();

  base::win::ScopedHandle root_;
  std::vector<std::string> cached_components_;
  base::win::ScopedHandle cached_folder_;
  std::mt19937_64 random_{std::random_device{}()};
  // By folder (the components below the destination).
  std::map<std::vector<std::string>, StaleTemps> stale_temps_;

  DestinationFolder(const DestinationFolder&) = delete;
  DestinationFolder& operator=(const DestinationFolder&) = delete;
};

#endif  // CVGAME30_ARCHIVE_DESTINATION_FOLDER_H_
