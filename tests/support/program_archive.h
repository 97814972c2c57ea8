// Writes a tar archive of files, as a game's package holds its programs:
// every entry a regular file with the mode given, written with libarchive
// (POSIX pax format), its bytes read and written a bounded chunk at a time
// (any size, a few GiB of game data included). Used by the demo catalogue;
// the caller's thread.
#ifndef TESTS_SUPPORT_PROGRAM_ARCHIVE_H_
#define TESTS_SUPPORT_PROGRAM_ARCHIVE_H_

#include <stddef.h>

#include <string>
#include <vector>

namespace test {

struct ArchiveEntry {
  std::string name;    // relative, '/' separated, e.g. "Game/bin/game"
  std::string source;  // the file whose bytes the entry holds
  int mode = 0644;
};

// The most bytes of a source held and handed to libarchive at once.
constexpr size_t kArchiveChunkBytes = 1 << 20;

// Writes |entries| in order into the tar file |path| (replaced), reading
// each source |chunk_bytes| at a time (a seam for tests). False with |error|
// set, in words, when a source cannot be read or the archive cannot be
// written; a partly written archive is removed then.
bool WriteTarArchive(const std::string& path,
                     const std::vector<ArchiveEntry>& entries,
                     std::string* error,
                     size_t chunk_bytes = kArchiveChunkBytes);

}  // namespace test

#endif  // TESTS_SUPPORT_PROGRAM_ARCHIVE_H_
