/*
 * Pins down how a path maps to an archive format and which formats are reported as having CP936
 * names; the paths are only strings, as no file is created.
 */
#include "cvgame30/archive/archive_format.h"

#include "gtest/gtest.h"

namespace {

TEST(ArchiveFormatTest, ByTheExtensionAfterTheLastDotIgnoringCase) {
  struct Case {
    const char* path;
    ArchiveFormat format;
  };
  // The whole last extension must match, so "x.rar5" is unknown and "x.tar.zip" is a zip. A dot in
  // a directory name or a trailing slash gives no extension, yet a bare ".zip" counts.
  const Case cases[] = {
      {"/g/game.7z", ArchiveFormat::kSevenZip},
      {"/g/game.rar", ArchiveFormat::kRar},
      {"/g/game.zip", ArchiveFormat::kZip},
      {"/g/game.tar", ArchiveFormat::kTar},
      {"/g/X.ZIP", ArchiveFormat::kZip},
      {"/g/x.Rar", ArchiveFormat::kRar},
      {"/g/x.7Z", ArchiveFormat::kSevenZip},
      {"/g/x.tar.zip", ArchiveFormat::kZip},
      {"/g/x.zip.exe", ArchiveFormat::kUnknown},
      {"/g/x.exe", ArchiveFormat::kUnknown},
      {"/g/x.tgz", ArchiveFormat::kUnknown},
      {"/g/x.tar.gz", ArchiveFormat::kUnknown},
      {"/g/x.rar5", ArchiveFormat::kUnknown},
      {"/g/x.zip/", ArchiveFormat::kUnknown},
      {"/g.zip/x", ArchiveFormat::kUnknown},
      {"/g/zip", ArchiveFormat::kUnknown},
      {".zip", ArchiveFormat::kZip},
      {"", ArchiveFormat::kUnknown},
  };
  for (const Case& c : cases) {
    // Names the failing path, since all rows share one expectation.
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.format, ArchiveFormatForPath(c.path));
  }
}

TEST(ArchiveFormatTest, Cp936NamesInZipTarAndRarOnly) {
  EXPECT_TRUE(ArchiveFormatHasCp936Names(ArchiveFormat::kZip));
  EXPECT_TRUE(ArchiveFormatHasCp936Names(ArchiveFormat::kTar));
  // 7z stores its names as UTF-16, so no code page applies.
  EXPECT_FALSE(ArchiveFormatHasCp936Names(ArchiveFormat::kSevenZip));
  EXPECT_TRUE(ArchiveFormatHasCp936Names(ArchiveFormat::kRar));
}

}  // namespace
