/*
 * Checks how version text is split into four numbers and how the version record of a module is
 * read. Readers are made in three ways: from record text written in the test, from a file on disk,
 * and from the running test program itself. The last test joins both halves by parsing the
 * expected version with Version and comparing it with the record's fixed numbers.
 */
#include "engineVersion.h"

#include <algorithm>
#include <memory>
#include <string>

#include "base/file_path.h"
#include "base/utf_string_conversions.h"
#include "gtest/gtest.h"
#include "platform/version_record.h"
#include "tests/support/test_support.h"

namespace Engine {
namespace {

TEST(EngineVersionTest, ParsesFromTheRight) {
  const struct {
    const char* text;
    const char* delimiters;
    int expected[4];
  } kCases[] = {
      {"3.0.0.0", "-_.", {3, 0, 0, 0}},
      {"7", "-_.", {0, 0, 0, 7}},
      {"1-2_3", "-_.", {0, 1, 2, 3}},
      {"", "-_.", {0, 0, 0, 0}},
      {"2.3", "-_.", {0, 0, 2, 3}},
      {"1.2.3.4", "-_.", {1, 2, 3, 4}},
      {"..1..2..", "-_.", {0, 0, 1, 2}},
      {"a.2b.c", "-_.", {0, 0, 2, 0}},
      {"...", "-_.", {0, 0, 0, 0}},
      {"1.2.3.4", ",", {0, 0, 0, 1}},
      // More than four parts: only the last three count.
      {"9.1.2.3.4", "-_.", {0, 2, 3, 4}},
  };
  for (const auto& c : kCases) {
    const Version version(c.text, c.delimiters);
    EXPECT_EQ(c.expected[0], version.first) << c.text;
    EXPECT_EQ(c.expected[1], version.second) << c.text;
    EXPECT_EQ(c.expected[2], version.third) << c.text;
    EXPECT_EQ(c.expected[3], version.fourth) << c.text;
  }
  const Version none;
  EXPECT_EQ(0, none.first + none.second + none.third + none.fourth);
}

// Text that does not parse gives null, just like a record for which no reader can be made. The raw
// pointer is wrapped at once, so a failed ASSERT in a test cannot leak it.
std::unique_ptr<FileVersionInfo> InfoFromRecordText(const std::string& text) {
  platform::VersionRecord record;
  if (!platform::ParseVersionRecords(text, &record))
    return nullptr;
  return std::unique_ptr<FileVersionInfo>(
      FileVersionInfo::CreateFileVersionInfoFromRecord(record));
}

TEST(EngineFileVersionInfoTest, LooksUpTheFourTablesInOrder) {
  // First translation: language 0, code page 1200 (04b0). The user's default
  // language is 0x0409; the fallback code page is 1252 (04e4).
  std::unique_ptr<FileVersionInfo> info = InfoFromRecordText(
      "quillon-version-record 1\n"
      "kind module\n"
      "translation 0000 04b0\n"
      "translation 0804 04b0\n"
      "string 000004b0 A own\n"
      "string 040904b0 A user\n"
      "string 040904b0 B user\n"
      "string 000004e4 A fallback\n"
      "string 000004e4 B fallback\n"
      "string 000004e4 C fallback\n"
      "string 040904e4 A user-fallback\n"
      "string 040904e4 D user-fallback\n"
      "string 080404b0 E second-translation\n"
      "string 000004b0 Official%20Build 0\n"
      "end\n");
  ASSERT_TRUE(info);
  EXPECT_EQ(0, info->language());
  EXPECT_EQ(1200, info->code_page());
  // The record text has no fixed version entry, so the pointer is null and callers must test it
  // before indexing.
  EXPECT_EQ(nullptr, info->fixed_file_version());

  // A stands in all four tables and the first one wins. B is missing from the first, C from the
  // first two, and D is only in the last, so each lookup falls one table further.
  EXPECT_EQ(u"own", info->GetStringValue(u"A"));
  EXPECT_EQ(u"user", info->GetStringValue(u"B"));
  EXPECT_EQ(u"fallback", info->GetStringValue(u"C"));
  EXPECT_EQ(u"user-fallback", info->GetStringValue(u"D"));

  base::string16 value = u"untouched";
  EXPECT_FALSE(info->GetValue(u"E", &value));  // only the first translation counts
  EXPECT_EQ(u"untouched", value);
  // GetStringValue turns a missing name into an empty string; only GetValue can tell missing from
  // empty.
  EXPECT_EQ(u"", info->GetStringValue(u"Missing"));
  EXPECT_EQ(u"", info->company_name());
  // The entry is present but holds 0, so its mere presence does not make a build official.
  EXPECT_FALSE(info->is_official_build());
}

TEST(EngineFileVersionInfoTest, RecordsWithoutATranslationGiveNoReader) {
  // The string table is there, but without a translation line no language and code page say where
  // to look.
  EXPECT_FALSE(
      InfoFromRecordText("quillon-version-record 1\n"
                         "kind module\n"
                         "string 080404b0 FileVersion 1.2.3.4\n"
                         "end\n"));
}

TEST(EngineFileVersionInfoTest, FilesWithoutARecordGiveNoReader) {
  test::ScopedTempFolder folder;
  const std::string junk = folder.path() + "/junk.so";
  ASSERT_TRUE(test::WriteFile(junk, "not an ELF file"));
  // An existing file that is not ELF and a path that does not exist end the same way, with null.
  EXPECT_EQ(nullptr, FileVersionInfo::CreateFileVersionInfo(
                         base::FilePath(base::UTF8ToUTF16(junk))));
  EXPECT_EQ(nullptr, FileVersionInfo::CreateFileVersionInfo(
                         base::FilePath(base::UTF8ToUTF16(folder.path() + "/missing"))));
}

// This program carries a version record of its own (tests/CMakeLists.txt).
TEST(EngineFileVersionInfoTest, ReadsTheRecordOfTheCurrentModule) {
  std::unique_ptr<FileVersionInfo> info(
      FileVersionInfo::CreateFileVersionInfoForCurrentModule());
  ASSERT_TRUE(info);

  std::string expected = ENGINE_VERSION_TEST_PROJECT_VERSION;
  for (size_t dots = std::count(expected.begin(), expected.end(), '.'); dots < 3; ++dots)
    expected += ".0";
  EXPECT_EQ(base::UTF8ToUTF16(expected), info->file_version());
  EXPECT_EQ(base::UTF8ToUTF16(expected), info->product_version());
  EXPECT_EQ(u"vudoz2iderovuv_src_engineVersion_test", info->internal_name());
  EXPECT_EQ(u"vudoz2iderovuv_src_engineVersion_test", info->original_filename());
  EXPECT_EQ(u"Engine version test", info->file_description());
  EXPECT_EQ(u"4711", info->last_change());
  EXPECT_FALSE(info->company_name().empty());
  EXPECT_FALSE(info->product_name().empty());
  EXPECT_FALSE(info->legal_copyright().empty());
  EXPECT_TRUE(info->is_official_build());
  EXPECT_EQ(u"", info->special_build());

  const uint16* fixed = info->fixed_file_version();
  // ASSERT guards the four array reads below.
  ASSERT_NE(nullptr, fixed);
  const Version version(expected, ".");
  EXPECT_EQ(version.first, fixed[0]);
  EXPECT_EQ(version.second, fixed[1]);
  EXPECT_EQ(version.third, fixed[2]);
  EXPECT_EQ(version.fourth, fixed[3]);
}

}  // namespace
}  // namespace Engine
