// Writes a tar archive of files, as a game's package holds its programs:
// every entry a regular file with the mode given, written with libarchive
// (POSIX pax format). Used by the demo catalogue; the caller's thread.
#ifndef TESTS_SUPPORT_PROGRAM_ARCHIVE_H_
#define TESTS_SUPPORT_PROGRAM_ARCHIVE_H_

#include <string>
#include <vector>

namespace test {

struct ArchiveEntry {
  std::string name;    // relative, '/' separated, e.g. "Game/bin/game"
  std::string source;  // the file whose bytes the entry holds
  int mode = 0644;
};

// Writes |entries| in order into the tar file |path| (replaced). False with
// |error| set when a source cannot be read or the archive cannot be written.
bool WriteTarArchive(const std::string& path,
                     const std::vector<ArchiveEntry>& entries,
                     std::string* error);

}  // namespace test

#endif  // TESTS_SUPPORT_PROGRAM_ARCHIVE_H_
