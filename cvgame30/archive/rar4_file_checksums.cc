#include "cvgame30/archive/rar4_file_checksums.h"

#include <sys/types.h>
#include <unistd.h>

#include <cstring>

namespace {

// The block format of RAR 2.9 to 4.x: after the 7-byte marker, blocks whose
// header starts with its CRC (2 bytes), type (1), flags (2) and size (2);
// with kLongBlock (always for file headers) 4 bytes of data size follow, the
// data coming after the header.
const char kMarker[] = "Rar!\x1a\x07\x00";
const size_t kMarkerBytes = 7;
const size_t kBaseHeaderBytes = 7;

const uint8_t kFileHeader = 0x74;
const uint8_t kEndHeader = 0x7b;
const uint16_t kLongBlock = 0x8000;
const uint16_t kFileSplitBefore = 0x0001;
const uint16_t kFileLargeSizes = 0x0100;

// File header fields, from the start of the block.
const size_t kPackSizeOffset = 7;
const size_t kUnpackSizeOffset = 11;
const size_t kFileCrcOffset = 16;
const size_t kHighPackSizeOffset = 32;
const size_t kHighUnpackSizeOffset = 36;
const size_t kFileHeaderBytes = 40;  // with the large sizes

uint32_t Get32(const unsigned char* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

std::vector<Rar4FileChecksum> ReadRar4FileChecksums(int fd) {
  std::vector<Rar4FileChecksum> files;
  char marker[kMarkerBytes];
  if (pread(fd, marker, kMarkerBytes, 0) != static_cast<ssize_t>(kMarkerBytes) ||
      memcmp(marker, kMarker, kMarkerBytes) != 0) {
    return files;
  }
  uint64_t offset = kMarkerBytes;
  for (;;) {
    unsigned char header[kFileHeaderBytes] = {};
    const ssize_t got = pread(fd, header, sizeof(header), static_cast<off_t>(offset));
    if (got < static_cast<ssize_t>(kBaseHeaderBytes))
      return files;
    const uint8_t type = header[2];
    const uint16_t flags = static_cast<uint16_t>(header[3] | header[4] << 8);
    const uint16_t header_size = static_cast<uint16_t>(header[5] | header[6] << 8);
    if (type == kEndHeader || header_size < kBaseHeaderBytes)
      return files;
    uint64_t data_size = 0;
    if (flags & kLongBlock || type == kFileHeader) {
      if (got < static_cast<ssize_t>(kPackSizeOffset + 4))
        return files;
      data_size = Get32(header + kPackSizeOffset);
    }
    if (type == kFileHeader) {
      if (got < static_cast<ssize_t>(kHighPackSizeOffset) ||
          header_size < kHighPackSizeOffset)
        return files;
      uint64_t size = Get32(header + kUnpackSizeOffset);
      if (flags & kFileLargeSizes) {
        if (got < static_cast<ssize_t>(kFileHeaderBytes) ||
            header_size < kFileHeaderBytes)
          return files;
        data_size |= static_cast<uint64_t>(Get32(header + kHighPackSizeOffset)) << 32;
        size |= static_cast<uint64_t>(Get32(header + kHighUnpackSizeOffset)) << 32;
      }
      if (!(flags & kFileSplitBefore))
        files.push_back({size, Get32(header + kFileCrcOffset)});
    }
    if (data_size > UINT64_MAX - offset - header_size)
      return files;
    offset += header_size + data_size;
  }
}
