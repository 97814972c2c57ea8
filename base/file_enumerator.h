// file_util::FileEnumerator lists the entries of a folder, optionally with
// everything below it, as full paths.
//
//   FileEnumerator e(dir, true, FileEnumerator::FILES);
//   for (FilePath path = e.Next(); !path.empty(); path = e.Next()) ...
//
// The optional name pattern has its Windows meaning (file_util::
// MatchesFilePattern): '*' any run of characters, '?' one character, letters
// compared without case, "*" and "*.*" every name. It applies to the root
// folder only: the subfolders of a recursive listing are the root's entries
// that matched, and are listed with all their names.
//
// Each folder is read whole when its turn comes, its entries in name order
// (letters without case). Subfolders are listed after the folder that holds
// them, the most recently found first. Names that are not valid UTF-8 cannot
// be held in a FilePath and are skipped. A link is reported as what it points
// to (a link to a folder counts as a folder), but a recursive listing never
// descends through a link, and never lists one folder twice, so it ends on any
// tree. Folders that cannot be read are skipped. Not thread-safe.
#ifndef BASE_FILE_ENUMERATOR_H_
#define BASE_FILE_ENUMERATOR_H_

#include <set>
#include <utility>
#include <vector>

#include "base/basictypes.h"
#include "base/file_path.h"
#include "base/string16.h"
#include "base/time.h"

namespace base {
namespace file_util {

class FileEnumerator {
 public:
  // What the listing found about one entry.
  struct FindInfo {
    FindInfo();

    // The entry's name, without its folder.
    string16 filename;
    // A folder or a link to one.
    bool is_directory;
    bool is_symbolic_link;
    // In bytes. For a link the size and times are those of its target, or of
    // the link itself when the target is missing.
    int64 size;
    Time last_modified;
    Time last_accessed;
    Time creation_time;
  };

  // Bits of |file_type|.
  enum FILE_TYPE {
    FILES = 1,
    DIRECTORIES = 2,
    // Also report the ".." entry of each folder; not allowed with |recursive|.
    INCLUDE_DOT_DOT = 4,
  };

  FileEnumerator(const FilePath& root_path, bool recursive, int file_type);
  // |pattern| filters the names of the root folder; empty means all.
  FileEnumerator(const FilePath& root_path,
                 bool recursive,
                 int file_type,
                 const string16& pattern);
  ~FileEnumerator();

  // The next matching entry as |root_path| joined with the entry's folders
  // and name, or the empty path once the listing is exhausted (and from then
  // on).
  FilePath Next();

  // Copies what is known about the entry Next() returned last; leaves |info|
  // unchanged when no folder is being listed (before the first Next() and
  // after the end).
  void GetFindInfo(FindInfo* info);

  static FilePath GetFilename(const FindInfo& find_info);
  static int64 GetFilesize(const FindInfo& find_info);
  static bool IsDirectory(const FindInfo& find_info);
  static Time GetLastModifiedTime(const FindInfo& find_info);

 private:
  // A folder waiting to be listed. Below the root, the folder must still be
  // the one that was found (same device and inode) when it is opened.
  struct PendingDirectory {
    FilePath path;
    bool is_root;
    uint64 device;
    uint64 inode;
  };

  struct Entry {
    FindInfo info;
    // A folder itself, not a link to one: the only kind listed recursively.
    bool is_real_directory;
    uint64 device;
    uint64 inode;
  };

  // Reads the folder into |entries_|; false when it cannot be listed.
  bool ReadDirectory(const PendingDirectory& directory);

  // A listing of one folder is under way: |find_data_| is the entry last
  // taken from |entries_|.
  bool has_find_data_;
  FindInfo find_data_;
  std::vector<Entry> entries_;
  size_t next_entry_;

  FilePath root_path_;
  bool recursive_;
  int file_type_;
  string16 pattern_;
  std::vector<PendingDirectory> pending_paths_;
  // (device, inode) of every folder listed so far.
  std::set<std::pair<uint64, uint64>> visited_;

  DISALLOW_COPY_AND_ASSIGN(FileEnumerator);
};

}  // namespace file_util
}  // namespace base

#endif  // BASE_FILE_ENUMERATOR_H_
