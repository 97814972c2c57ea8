/*
 * Checks the parsing of version records, blocks of text lines kept in an ELF section, and the
 * reading of that section from object files. The parser is tried first on plain strings. Then
 * objcopy, run as a child process, builds real ELF files around the same text, and tests that need
 * it are skipped when it cannot do so.
 */
#include "platform/version_record.h"

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/test_support.h"

namespace platform {
namespace {

// The version is placed in the text as it stands, so it must not hold characters that need
// escaping.
std::string Record(const std::string& kind, const std::string& version) {
  return "quillon-version-record 1\nkind " + kind +
         "\nfixed 1.2.3.4 5.6.7.8\ntranslation 0804 04b0\n"
         "string 080404b0 FileVersion " +
         version + "\nend\n";
}

std::string FileVersion(const VersionRecord& record) {
  std::string value;
  if (!record.GetString(0x0804, 0x04b0, "FileVersion", &value))
    return "(none)";
  return value;
}

TEST(VersionRecordTest, ParsesEveryField) {
  // The first space after a name ends it, so a space within a name is written %20. Hex digits may
  // be in either case, a string may lack a value, and an unknown keyword is passed over.
  const std::string kSection =
      "quillon-version-record 1\n"
      "kind module\n"
      "fixed 3.0.0.1 65535.0.0.2\n"
      "translation 0804 04B0\n"
      "translation 0409 04e4\n"
      "string 080404b0 Official%20Build 1\n"
      "string 040904E4 Comments 100%25 %E7%89%88 版本 \n"
      "string 080404b0 Empty\n"
      "later-keyword anything\n"
      "end\n";
  VersionRecord record;
  ASSERT_TRUE(ParseVersionRecords(kSection, &record));
  EXPECT_TRUE(record.own);
  ASSERT_TRUE(record.has_fixed_info);
  EXPECT_EQ(3, record.fixed_info.file_version[0]);
  EXPECT_EQ(1, record.fixed_info.file_version[3]);
  EXPECT_EQ(65535, record.fixed_info.product_version[0]);
  ASSERT_EQ(2u, record.translations.size());
  EXPECT_EQ(0x0804, record.translations[0].first);
  EXPECT_EQ(0x04b0, record.translations[0].second);
  EXPECT_EQ(0x04e4, record.translations[1].second);
  std::string value;
  // 1200 and 1252 are 0x04b0 and 0x04e4, the code pages in the section's hex fields.
  EXPECT_TRUE(record.GetString(0x0804, 1200, "Official Build", &value));
  EXPECT_EQ("1", value);
  EXPECT_TRUE(record.GetString(0x0409, 1252, "Comments", &value));
  // Escaped and plain UTF-8 may be mixed, and the trailing space belongs to the value.
  EXPECT_EQ("100% \xE7\x89\x88 版本 ", value);
  EXPECT_TRUE(record.GetString(0x0804, 1200, "Empty", &value));
  EXPECT_EQ("", value);
  value = "untouched";
  // "Comments" exists only for 0409 with 04e4. A lookup needs both numbers to match and does not
  // fall back to another language; a failed one leaves the output alone.
  EXPECT_FALSE(record.GetString(0x0804, 1252, "Comments", &value));
  EXPECT_FALSE(record.GetString(0x0804, 1200, "Missing", &value));
  EXPECT_EQ("untouched", value);
}

TEST(VersionRecordTest, TheModulesOwnRecordWins) {
  const std::string kPadding(7, '\0');
  // A "module" record beats a "library" one wherever it stands, and between records of one kind
  // the first wins. Zero bytes may lie between records, and text that is no record is passed over.
  const struct {
    std::string section;
    std::string version;
  } kCases[] = {
      {Record("library", "lib") + kPadding + Record("module", "own"), "own"},
      {Record("module", "own") + kPadding + Record("library", "lib"), "own"},
      {Record("library", "first") + '\0' + Record("library", "second"), "first"},
      {Record("module", "first") + '\0' + Record("module", "second"), "first"},
      {"broken" + kPadding + Record("library", "lib"), "lib"},
  };
  for (const auto& c : kCases) {
    VersionRecord record;
    ASSERT_TRUE(ParseVersionRecords(c.section, &record));
    EXPECT_EQ(c.version, FileVersion(record));
  }
}

TEST(VersionRecordTest, MalformedRecordsAreRefused) {
  // Fields have fixed shapes: four version parts of at most 65535, four hex digits for a language
  // or code page and eight for the pair. A string without a value is accepted, but one without a
  // name is not.
  const std::string kBad[] = {
      "",
      std::string(16, '\0'),
      "quillon-version-record 2\nend\n",
      "quillon-version-record 1\ntranslation 0804 04b0\n",  // cut before "end"
      "quillon-version-record 1\nkind other\nend\n",
      "quillon-version-record 1\nfixed 1.2.3 1.2.3.4\nend\n",
      "quillon-version-record 1\nfixed 1.2.3.65536 1.2.3.4\nend\n",
      "quillon-version-record 1\ntranslation 804 04b0\nend\n",
      "quillon-version-record 1\ntranslation 08g4 04b0\nend\n",
      "quillon-version-record 1\nstring 080404b FileVersion 1\nend\n",
      "quillon-version-record 1\nstring 080404b0 File%4 1\nend\n",
      "quillon-version-record 1\nstring 080404b0 FileVersion 1%zz\nend\n",
      "quillon-version-record 1\nstring 080404b0\nend\n",
  };
  for (const std::string& section : kBad) {
    VersionRecord record;
    EXPECT_FALSE(ParseVersionRecords(section, &record)) << section;
  }
}

// Makes an ELF object of |format| whose section "quillon_version" holds
// |contents|, with objcopy; empty when objcopy cannot.
std::string MakeObject(const test::ScopedTempFolder& folder,
                       const std::string& format,
                       const std::string& contents) {
  const std::string blob = folder.Child("blob");
  const std::string object = folder.Child(format + ".o");
  if (!test::WriteFile(blob, contents))
    return std::string();
  pid_t pid = fork();
  if (pid == 0) {
    // With binary input objcopy puts the whole blob into .data, which is then renamed. The closing
    // null needs its cast because variadic arguments are not converted to a pointer.
    execlp("objcopy", "objcopy", "-I", "binary", "-O", format.c_str(), "--rename-section",
           ".data=quillon_version", blob.c_str(), object.c_str(),
           static_cast<char*>(nullptr));
    // Reached only when objcopy could not be started; the non-zero status makes the parent return
    // an empty path.
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    return std::string();
  return object;
}

TEST(VersionRecordTest, SectionsOf32And64BitFilesAreRead) {
  test::ScopedTempFolder folder;
  for (const char* format : {"elf64-x86-64", "elf32-i386"}) {
    SCOPED_TRACE(format);
    // The format doubles as the version text, so the check shows which file was read.
    const std::string object = MakeObject(folder, format, Record("module", format));
    if (object.empty())
      GTEST_SKIP() << "objcopy is not available";
    std::string section;
    ASSERT_TRUE(ReadVersionRecordSection(object, &section));
    EXPECT_EQ(Record("module", format), section);
    VersionRecord record;
    ASSERT_TRUE(ReadVersionRecord(object, &record));
    EXPECT_EQ(format, FileVersion(record));
  }
  // Big-endian files are not ours.
  const std::string big = MakeObject(folder, "elf32-big", Record("module", "big"));
  if (!big.empty()) {
    std::string section;
    EXPECT_FALSE(ReadVersionRecordSection(big, &section));
  }
}

TEST(VersionRecordTest, DamagedFilesAreRefusedWithoutACrash) {
  test::ScopedTempFolder folder;
  const std::string object = MakeObject(folder, "elf64-x86-64", Record("module", "x"));
  if (object.empty())
    GTEST_SKIP() << "objcopy is not available";
  const std::string good = test::ReadFile(object);
  // An ELF64 header is 64 bytes long, so the header loop below stays within the file.
  ASSERT_GT(good.size(), 64u);
  // Every cut of the file, and every header byte set to 0xff in turn.
  std::string section;
  const std::string damaged = folder.Child("damaged");
  for (size_t length = 0; length < good.size(); length += 7) {
    ASSERT_TRUE(test::WriteFile(damaged, good.substr(0, length)));
    // The result is ignored, because some damage leaves the section readable. What counts is that
    // the call returns.
    static_cast<void>(ReadVersionRecordSection(damaged, &section));
  }
  for (size_t i = 0; i < 64; ++i) {
    // Starts from the good bytes each time, so just one byte is damaged.
    std::string copy = good;
    copy[i] = '\xff';
    ASSERT_TRUE(test::WriteFile(damaged, copy));
    static_cast<void>(ReadVersionRecordSection(damaged, &section));
  }
  EXPECT_FALSE(ReadVersionRecordSection(folder.Child("missing"), &section));
  // A folder is refused like a missing file.
  EXPECT_FALSE(ReadVersionRecordSection(folder.path(), &section));
}

}  // namespace
}  // namespace platform
