/*
 * Checks how version records are found in ELF modules and turned into FileVersionInfo values.
 * Records are read in two ways: for the module that contains the calling code, and for a file
 * given by its path. To try records of its own, the fixture lets objcopy replace the
 * "quillon_version" section in a copy of the test module, and InfoFor then reads that copy. Tests
 * that need such a copy are skipped when objcopy fails.
 */
#include "base/win/file_version_info.h"

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/at_exit.h"
#include "base/file_path.h"
#include "base/utf_string_conversions.h"
#include "gtest/gtest.h"
#include "tests/support/test_support.h"

namespace base {
namespace win {
namespace {

const char kTestModule[] = VERSION_RECORD_TEST_MODULE;

// Takes a UTF-8 path and owns the result, which is null when the file gives no usable record.
std::unique_ptr<FileVersionInfo> InfoFor(const std::string& path) {
  return std::unique_ptr<FileVersionInfo>(
      FileVersionInfo::CreateFileVersionInfo(FilePath(UTF8ToUTF16(path))));
}

bool LooksLikeAVersion(const string16& text) {
  int dots = 0;
  bool digit_before = false;
  for (char16 c : text) {
    if (c == u'.') {
      if (!digit_before)
        return false;
      ++dots;
      digit_before = false;
    } else if (c >= u'0' && c <= u'9') {
      digit_before = true;
    } else {
      return false;
    }
  }
  return dots == 3 && digit_before;
}

// Runs objcopy with |arguments|; true when it succeeds.
bool RunObjcopy(const std::vector<std::string>& arguments) {
  pid_t pid = fork();
  if (pid < 0)
    return false;
  if (pid == 0) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("objcopy"));
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execvp("objcopy", argv.data());
    // Reached only when execvp fails. _exit leaves without running the exit handlers or flushing
    // the output buffers copied from the parent, and 127 makes the parent return false.
    _exit(127);
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class FileVersionInfoTest : public testing::Test {
 protected:
  // A copy of the test module whose record section holds |section| instead
  // (none when |section| is empty).
  std::string ModuleWithSection(const std::string& section) {
    // The counter gives each call a new file name, so copies made in one loop do not overwrite
    // each other; the section file uses the same number.
    const std::string out = folder_.Child("module" + std::to_string(++files_) + ".so");
    // The module already has a section of this name, so it is removed before another is added.
    std::vector<std::string> arguments = {"--remove-section", "quillon_version"};
    if (!section.empty()) {
      const std::string blob = folder_.Child("section" + std::to_string(files_));
      EXPECT_TRUE(test::WriteFile(blob, section));
      arguments.push_back("--add-section");
      arguments.push_back("quillon_version=" + blob);
    }
    arguments.push_back(kTestModule);
    arguments.push_back(out);
    // An empty path tells the caller that no copy was made, which the tests turn into a skip.
    if (!RunObjcopy(arguments))
      return std::string();
    return out;
  }

  AtExitManager at_exit_;
  test::ScopedTempFolder folder_;
  int files_ = 0;
};

TEST_F(FileVersionInfoTest, TheTestProgramCarriesTheSupportLibrarysRecord) {
  std::unique_ptr<FileVersionInfo> info(
      FileVersionInfo::CreateFileVersionInfoForCurrentModule());
  ASSERT_TRUE(info);
  EXPECT_TRUE(LooksLikeAVersion(info->file_version())) << info->file_version().size();
  EXPECT_EQ(info->file_version(), info->product_version());
  EXPECT_EQ(u"Quillon", info->product_name());
  EXPECT_EQ(u"CRVN", info->company_name());
  EXPECT_EQ(u"Quillon support library", info->file_description());
  // A string that the record does not have reads as empty text, not as an error.
  EXPECT_EQ(u"", info->internal_name());
  EXPECT_FALSE(info->is_official_build());
}

// The function called here lives in the loaded module and so has to find that module's record,
// while the same request from the test program still gives the support library's.
TEST_F(FileVersionInfoTest, ASecondModuleReadsItsOwnRecord) {
  void* module = dlopen(kTestModule, RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(module) << dlerror();
  typedef int (*ReadFunction)(char*, int);
  ReadFunction read =
      reinterpret_cast<ReadFunction>(dlsym(module, "ReadThisModulesVersionRecord"));
  ASSERT_TRUE(read);
  char buffer[512];
  ASSERT_GT(read(buffer, sizeof(buffer)), 0);
  std::unique_ptr<FileVersionInfo> own(
      FileVersionInfo::CreateFileVersionInfoForCurrentModule());
  ASSERT_TRUE(own);
  // The module writes internal name, file version and description, one per line. The version is
  // expected to equal the one in the support library's record.
  EXPECT_EQ("version_record_test_module\n" + UTF16ToUTF8(own->file_version()) +
                "\nVersion record test module",
            std::string(buffer));
  dlclose(module);
}

TEST_F(FileVersionInfoTest, AFileIsReadByItsPath) {
  std::unique_ptr<FileVersionInfo> info = InfoFor(kTestModule);
  ASSERT_TRUE(info);
  // The module's own record wins over the one the support library brought.
  EXPECT_EQ(u"version_record_test_module", info->internal_name());
  EXPECT_EQ(u"libversion_record_test_module.so", info->original_filename());
  EXPECT_EQ(u"Version record test module", info->file_description());
  EXPECT_TRUE(LooksLikeAVersion(info->file_version()));
  EXPECT_EQ(u"Copyright (C) CRVN", info->legal_copyright());
  EXPECT_EQ(u"", info->comments());
  EXPECT_EQ(u"", info->special_build());
}

TEST_F(FileVersionInfoTest, FilesWithoutARecordGiveNull) {
  const std::string module = test::ReadFile(kTestModule);
  // Makes sure that the 64-byte and 4096-byte pieces below are really cut short.
  ASSERT_GT(module.size(), 4096u);
  // The magic is written as two literals because a hex escape takes all hex digits that follow,
  // and the "E" of "ELF" is one.
  const struct {
    const char* name;
    std::string contents;
  } kFiles[] = {
      {"empty", ""},
      {"text", "FileVersion 3.0.0.1\n"},
      {"elf magic only",
       "\x7f"
       "ELF"},
      {"elf header", module.substr(0, 64)},
      {"cut elf", module.substr(0, 4096)},
      {"garbage after magic",
       "\x7f"
       "ELF\x02\x01\x01" +
           std::string(200, '\xff')},
  };
  for (const auto& file : kFiles) {
    const std::string path = folder_.Child(file.name);
    ASSERT_TRUE(test::WriteFile(path, file.contents));
    EXPECT_FALSE(InfoFor(path)) << file.name;
  }
  EXPECT_FALSE(InfoFor(folder_.Child("missing")));
  // A directory gives null too, just like a missing file.
  EXPECT_FALSE(InfoFor(folder_.path()));

  // This comes last so that the checks above still run without objcopy. The copy is a complete
  // module that lacks only the record.
  const std::string stripped = ModuleWithSection("");
  if (stripped.empty())
    GTEST_SKIP() << "objcopy is not available";
  EXPECT_FALSE(InfoFor(stripped));
}

TEST_F(FileVersionInfoTest, LookupTriesTheFourLanguageAndCodePagePairsInOrder) {
  // The record names 0804 (its language) and 04b0 (1200); the user's default
  // language is 0409; the fallback code page is 1252 (04e4).
  const struct {
    const char* table;
    bool found;
  } kCases[] = {
      {"080404b0", true}, {"040904b0", true},  {"080404e4", true},
      {"040904e4", true}, {"040704b0", false}, {"08040000", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.table);
    const std::string path = ModuleWithSection(
        std::string("quillon-version-record 1\nkind module\ntranslation 0804 04b0\n") +
        "string " + c.table + " FileVersion 1.2.3.4\nend\n");
    if (path.empty())
      GTEST_SKIP() << "objcopy is not available";
    std::unique_ptr<FileVersionInfo> info = InfoFor(path);
    ASSERT_TRUE(info);
    // The starting text shows that a failed GetValue leaves the output alone, whereas
    // file_version() returns an empty string in the same case.
    string16 value = u"untouched";
    EXPECT_EQ(c.found, info->GetValue(u"FileVersion", &value));
    EXPECT_EQ(c.found ? u"1.2.3.4" : u"untouched", value);
    EXPECT_EQ(c.found ? u"1.2.3.4" : u"", info->file_version());
  }
}

// The value must be the single character "1". It runs to the end of the line, so "1 " with a
// trailing space is a different value and does not count.
TEST_F(FileVersionInfoTest, OfficialBuildIsExactlyOne) {
  const struct {
    const char* line;
    bool official;
  } kCases[] = {
      {"string 080404b0 Official%20Build 1\n", true},
      {"string 080404b0 Official%20Build 1 \n", false},
      {"string 080404b0 Official%20Build true\n", false},
      {"string 080404b0 Official%20Build \n", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    // Spaces separate the fields, so the space in the name is written as %20. The last field may
    // hold plain spaces and UTF-8 text, and %25 in it becomes a percent sign. The "kind" line is
    // left out here, and the record is still read.
    const std::string path = ModuleWithSection(
        std::string("quillon-version-record 1\ntranslation 0804 04b0\n") + c.line +
        "string 080404b0 Comments 版本 %25 ok\nend\n");
    if (path.empty())
      GTEST_SKIP() << "objcopy is not available";
    std::unique_ptr<FileVersionInfo> info = InfoFor(path);
    ASSERT_TRUE(info);
    EXPECT_EQ(c.official, info->is_official_build());
    EXPECT_EQ(u"版本 % ok", info->comments());
  }
}

// The string names its table in full, but without a translation line the whole record is refused,
// instead of giving an object with empty values.
TEST_F(FileVersionInfoTest, ARecordWithoutTranslationGivesNull) {
  const std::string path = ModuleWithSection(
      "quillon-version-record 1\nstring 080404b0 FileVersion 1.2.3.4\nend\n");
  if (path.empty())
    GTEST_SKIP() << "objcopy is not available";
  EXPECT_FALSE(InfoFor(path));
}

}  // namespace
}  // namespace win
}  // namespace base
