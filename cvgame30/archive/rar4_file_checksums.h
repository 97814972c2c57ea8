// The checksums that a RAR 4 archive stores for its items, read from the
// block headers alone: libarchive does not check them for stored items, so
// the archive layer checks what it writes against them. Pure function over a
// descriptor (pread only): any thread.
#ifndef CVGAME30_ARCHIVE_RAR4_FILE_CHECKSUMS_H_
#define CVGAME30_ARCHIVE_RAR4_FILE_CHECKSUMS_H_

#include <cstdint>
#include <vector>

// One file header (a file or folder item, in the archive's order).
struct Rar4FileChecksum {
  uint64_t size;   // unpacked
  uint32_t crc32;  // of the unpacked data
};

// The file headers of the RAR 4 archive open at |fd| (the marker at offset
// 0), up to the end block or the end of the file, continuation parts of
// items split over volumes left out. Empty when |fd| holds no such archive
// or the first header cannot be read.
std::vector<Rar4FileChecksum> ReadRar4FileChecksums(int fd);

#endif  // CVGAME30_ARCHIVE_RAR4_FILE_CHECKSUMS_H_
