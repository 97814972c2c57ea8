/*
 * Checks that the size and CRC-32 of each item are read from the file headers of a RAR archive,
 * also when the archive is cut short. Archive bytes are built in memory, ChecksumsOf passes them
 * through a temporary file and a descriptor, and Described turns the result into text to compare.
 */
#include "cvgame30/archive/rar4_file_checksums.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/rar4_writer.h"
#include "tests/support/test_support.h"

namespace {

std::vector<Rar4FileChecksum> ChecksumsOf(const std::string& bytes) {
  test::ScopedTempFolder temp;
  const std::string path = temp.Child("x.rar");
  EXPECT_TRUE(test::WriteFile(path, bytes));
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<Rar4FileChecksum> checksums = ReadRar4FileChecksums(fd);
  close(fd);
  return checksums;
}

// Each entry becomes "size:crc" and a blank, so one comparison covers count, order and values, and
// an empty list gives "".
std::string Described(const std::vector<Rar4FileChecksum>& checksums) {
  std::string text;
  for (const Rar4FileChecksum& c : checksums)
    text += std::to_string(c.size) + ":" + std::to_string(c.crc32) + " ";
  return text;
}

TEST(Rar4FileChecksumsTest, EveryFileHeaderInOrder) {
  const std::string rar = test::Rar4Archive(
      {{"a.txt", "alpha"}, {"dir", "", true}, {"dir\\b.bin", std::string(70000, 'b')}});
  const std::string expected =
      "5:" + std::to_string(test::Crc32("alpha")) +
      " 0:0 70000:" + std::to_string(test::Crc32(std::string(70000, 'b'))) + " ";
  EXPECT_EQ(expected, Described(ChecksumsOf(rar)));
  // Cut inside the last item's data: its header was read whole.
  EXPECT_EQ(expected, Described(ChecksumsOf(rar.substr(0, rar.size() - 100))));
  // Cut inside the last item's header.
  const size_t last = rar.find("dir\\b.bin");
  // The name follows 32 bytes of fixed header fields, so cutting 20 bytes before it leaves 12
  // bytes of that header: the item is dropped and the two before it stay.
  EXPECT_EQ("5:" + std::to_string(test::Crc32("alpha")) + " 0:0 ",
            Described(ChecksumsOf(rar.substr(0, last - 20))));
}

TEST(Rar4FileChecksumsTest, NothingWithoutTheMarker) {
  EXPECT_EQ("", Described(ChecksumsOf("")));
  EXPECT_EQ("", Described(ChecksumsOf("PK\x03\x04 not a rar archive")));
  // The explicit length 8 keeps the final zero byte, at which a plain C string would end.
  EXPECT_EQ("", Described(ChecksumsOf(std::string("Rar!\x1a\x07\x01\x00", 8) +
                                      std::string(100, '\0'))));
  EXPECT_EQ("", Described(ChecksumsOf(test::Rar4Archive({}))));
}

}  // namespace
