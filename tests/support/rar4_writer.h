// Rar4Archive: a RAR 4 archive (the block format of RAR 2.9 to 4.x) whose
// items are stored without compression, for tests of archive readers. Blocks:
// the marker, the main header (its solid flag as asked), one file header and
// the data per item, the end block; every header carries its CRC (the low 16
// bits of the CRC-32 of the header from its type byte on) and every file its
// CRC-32. Items are made on Windows (host 2): names are given in UTF-8 and
// stored as they are, flagged as Unicode when not ASCII, or converted into
// CP936 without the flag, as Chinese Windows writes them; "\" separates
// folders.
#ifndef TESTS_SUPPORT_RAR4_WRITER_H_
#define TESTS_SUPPORT_RAR4_WRITER_H_

#include <cstdint>
#include <string>
#include <vector>

namespace test {

struct Rar4Item {
  std::string name;
  std::string data;
  bool folder = false;
  bool read_only = false;
};

enum class Rar4Solid { kNo, kYes };
enum class Rar4Names { kUnicode, kCp936 };

// With kCp936, an item whose name has no CP936 form is left out.
std::string Rar4Archive(const std::vector<Rar4Item>& items,
                        Rar4Solid solid = Rar4Solid::kNo,
                        Rar4Names names = Rar4Names::kUnicode);

// The CRC-32 (IEEE 802.3, as zip and RAR use it) of |data|.
uint32_t Crc32(const std::string& data);

}  // namespace test

#endif  // TESTS_SUPPORT_RAR4_WRITER_H_
