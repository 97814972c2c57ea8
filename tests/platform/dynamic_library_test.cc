// A library named by its path is looked at before the loader maps it: one cut
// short (an update that ran out of disk) or damaged is refused with ENOEXEC
// and a reason that names the file, where the loader would map it past its
// end and end the process at its first touch there (SIGBUS).
#include "platform/dynamic_library.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>

#include <string>

#include "gtest/gtest.h"
#include "tests/support/test_support.h"

namespace platform {
namespace {

// The bytes of the C library this process runs with: a real 64-bit ELF
// library with segments, sections and a section header table at its end.
std::string CLibraryBytes() {
  Dl_info info;
  if (!dladdr(reinterpret_cast<void*>(&fopen), &info) || !info.dli_fname)
    return std::string();
  return test::ReadFile(info.dli_fname);
}

TEST(DynamicLibraryTest, ALibraryCutShortOrDamagedIsRefusedBeforeItIsMapped) {
  const std::string whole = CLibraryBytes();
  ASSERT_GT(whole.size(), 200000u);
  std::string not_elf = whole;
  not_elf[1] = 'X';
  const struct {
    const char* name;
    std::string bytes;
    bool refused;
  } kCases[] = {
      {"whole", whole, false},
      {"empty", std::string(), true},
      {"shorter than its header", whole.substr(0, 40), true},
      {"its header only", whole.substr(0, 64), true},
      {"cut to 3,000 bytes", whole.substr(0, 3000), true},
      {"cut to 200,000 bytes", whole.substr(0, 200000), true},
      {"only its section header table's last byte missing",
       whole.substr(0, whole.size() - 1), true},
      {"no ELF file", not_elf, true},
  };
  test::ScopedTempFolder folder;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder.Child(std::string("lib") + c.name + ".so");
    ASSERT_TRUE(test::WriteFile(path, c.bytes));
    std::string why;
    errno = 0;
    EXPECT_EQ(!c.refused, IsWholeElfFile(path, &why)) << why;
    if (!c.refused)
      continue;
    EXPECT_EQ(ENOEXEC, errno);
    EXPECT_NE(std::string::npos, why.find(path)) << why;
    EXPECT_NE(std::string::npos, why.find("cut short or damaged")) << why;
    std::string error;
    errno = 0;
    EXPECT_EQ(nullptr, LoadDynamicLibrary(path, &error));
    EXPECT_EQ(ENOEXEC, errno);
    EXPECT_EQ(why, error);
  }
}

// A file that is not there is refused with the open's errno (the caller tells
// a missing library, or one this program had no descriptor left to open,
// from a damaged one).
TEST(DynamicLibraryTest, AMissingLibraryIsRefusedWithTheOpensError) {
  test::ScopedTempFolder folder;
  const std::string path = folder.Child("libmissing.so");
  std::string error;
  errno = 0;
  EXPECT_EQ(nullptr, LoadDynamicLibrary(path, &error));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_NE(std::string::npos, error.find(path)) << error;
}

}  // namespace
}  // namespace platform
