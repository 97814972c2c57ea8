/*
 * Checks the memory-mapped file class against a real temporary folder. Each test opens or creates
 * a file through the class, then compares return values, the platform's last error and the bytes
 * that plain file helpers read back. The class keeps one file at a time and can be used again
 * after close or delete. Reads and writes report how many bytes they moved, so a short count or 0
 * marks the end of the file.
 */
#include "vudoz2iderovuvdelegate/p2sp_memorymapfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "base/utf_string_conversions.h"
#include "gtest/gtest.h"
#include "platform/error_codes.h"
#include "platform/file_lock.h"
#include "tests/support/test_support.h"

namespace p2sp {
namespace {

class MemoryMapFileTest : public ::testing::Test {
 protected:
  // The class takes UTF-16 paths, while the helpers and open() take the UTF-8 form from Native;
  // both name the same file.
  base::string16 Path(const std::string& name) {
    return base::UTF8ToUTF16(folder_.Child(name));
  }
  std::string Native(const std::string& name) { return folder_.Child(name); }

  test::ScopedTempFolder folder_;
};

// The i / 251 term keeps the bytes from repeating every 256. Positions 65536 apart differ too, by
// 5 or 6 modulo 256, so data taken from the wrong 64 KiB stretch shows up.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>(i * 131 + i / 251);
  return bytes;
}

TEST_F(MemoryMapFileTest, CreateMakesFoldersAndAZeroFileOfTheSize) {
  memorymapfile file;
  ASSERT_TRUE(file.create(Path("a/b/pkg.7z.ql").c_str(), 300000));
  EXPECT_TRUE(file.valid());
  EXPECT_EQ(300000u, file.size());
  EXPECT_EQ(Path("a/b/pkg.7z.ql"), file.path());
  EXPECT_EQ(1, file.close());
  // A second close has nothing left to close and returns 0, yet the path stays known.
  EXPECT_EQ(0, file.close());
  EXPECT_EQ(std::string(300000, '\0'), test::ReadFile(Native("a/b/pkg.7z.ql")));
  EXPECT_EQ(Path("a/b/pkg.7z.ql"), file.path());
}

TEST_F(MemoryMapFileTest, CreateDiscardsOldContent) {
  ASSERT_TRUE(test::WriteFile(Native("f"), "old content"));
  memorymapfile file;
  ASSERT_TRUE(file.create(Path("f").c_str(), 4));
  file.close();
  EXPECT_EQ(std::string(4, '\0'), test::ReadFile(Native("f")));
}

TEST_F(MemoryMapFileTest, EmptyFileReadsNothing) {
  memorymapfile file;
  ASSERT_TRUE(file.create(Path("empty").c_str(), 0));
  EXPECT_EQ(0u, file.size());
  char byte;
  EXPECT_EQ(0u, file.read(0, &byte, 1));
}

TEST_F(MemoryMapFileTest, OpenOfAMissingFileFails) {
  memorymapfile file;
  EXPECT_FALSE(file.open(Path("missing").c_str(), true));
  EXPECT_FALSE(file.valid());
  EXPECT_EQ(platform::kErrorFileNotFound, platform::GetLastError());
}

TEST_F(MemoryMapFileTest, ReadsAnyRangeAndStopsAtTheEnd) {
  const std::string bytes = Pattern(200000);
  ASSERT_TRUE(test::WriteFile(Native("data"), bytes));
  memorymapfile file;
  ASSERT_TRUE(file.open(Path("data").c_str(), true));
  EXPECT_EQ(200000u, file.size());
  struct Case {
    uint64_t offset;
    uint32_t count;
    // Clipped to the file: at 199990 only 10 of 100 bytes remain. The read at 65000 crosses the
    // 65536 boundary.
    uint32_t expected;
  } cases[] = {
      {0, 4096, 4096}, {65000, 2000, 2000}, {70000, 100, 100},   {199990, 100, 10},
      {200000, 10, 0}, {300000, 10, 0},     {0, 200000, 200000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    std::string buffer(c.count, '\0');
    ASSERT_EQ(c.expected, file.read(c.offset, &buffer[0], c.count));
    // substr throws when the offset lies past the end, as 300000 does here.
    if (c.expected) {
      EXPECT_EQ(bytes.substr(c.offset, c.expected), buffer.substr(0, c.expected));
    }
  }
  // The true passed to open makes the file read-only.
  EXPECT_EQ(0u, file.write(0, "x", 1));
  EXPECT_EQ(platform::kErrorAccessDenied, platform::GetLastError());
}

TEST_F(MemoryMapFileTest, WritesInPlaceAndAppends) {
  memorymapfile file;
  ASSERT_TRUE(file.create(Path("w").c_str(), 10));
  EXPECT_EQ(3u, file.write(2, "abc", 3));
  // Only "xy" fits in bytes 8 and 9; a write at an offset does not grow the file, k_append does.
  EXPECT_EQ(2u, file.write(8, "xyz", 3));
  EXPECT_EQ(0u, file.write(10, "q", 1));
  EXPECT_EQ(4u, file.write(memorymapfile::k_append, "tail", 4));
  EXPECT_EQ(14u, file.size());
  file.close();
  // The explicit length 14 is needed because the literal starts with a null byte.
  EXPECT_EQ(std::string("\0\0abc\0\0\0xytail", 14), test::ReadFile(Native("w")));
}

TEST_F(MemoryMapFileTest, ReopenAfterCloseAndDelete) {
  memorymapfile file;
  ASSERT_TRUE(file.create(Path("d").c_str(), 1));
  file.close();
  ASSERT_TRUE(file.open(Path("d").c_str(), false));
  EXPECT_TRUE(file.delete_file());
  EXPECT_FALSE(file.valid());
  EXPECT_EQ("", test::ReadFile(Native("d")));
  EXPECT_FALSE(file.open(Path("d").c_str(), true));
}

TEST_F(MemoryMapFileTest, AFileHeldWithoutSharingIsRefused) {
  ASSERT_TRUE(test::WriteFile(Native("held"), "x"));
  const int fd = ::open(Native("held").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(platform::TryLockFile(fd));
  memorymapfile file;
  EXPECT_FALSE(file.open(Path("held").c_str(), true));
  EXPECT_EQ(platform::kErrorSharingViolation, platform::GetLastError());
  EXPECT_FALSE(file.create(Path("held").c_str(), 10));
  EXPECT_EQ(platform::kErrorSharingViolation, platform::GetLastError());
  // Create normally discards old content, so the refusal must come before any truncation.
  EXPECT_EQ("x", test::ReadFile(Native("held")));
  ::close(fd);
}

TEST_F(MemoryMapFileTest, ReadWholeFile) {
  const std::string bytes = Pattern(65536 * 2 + 5);
  ASSERT_TRUE(test::WriteFile(Native("whole"), bytes));
  ASSERT_TRUE(test::WriteFile(Native("zero"), ""));
  std::string out = "old";
  EXPECT_TRUE(read_whole_file(Path("whole"), &out));
  EXPECT_EQ(bytes, out);
  // An empty file counts as failure, like a missing one, but still clears the old output.
  EXPECT_FALSE(read_whole_file(Path("zero"), &out));
  EXPECT_EQ("", out);
  EXPECT_FALSE(read_whole_file(Path("missing"), &out));
}

}  // namespace
}  // namespace p2sp
