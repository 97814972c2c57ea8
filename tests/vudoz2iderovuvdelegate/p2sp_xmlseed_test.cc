/*
 * Checks how parse_seed fills a task_downloading from a seed's XML. The package may already carry
 * a size from elsewhere, and the seed has to agree with it: same size, and one 32-digit checksum
 * for each piece. The file name must be one plain path component. A refused seed returns false and
 * leaves the package as it was, which the tests verify through fields set beforehand or still
 * empty.
 */
#include "vudoz2iderovuvdelegate/p2sp_xmlseed.h"

#include <string>

#include "base/plain_file_name.h"
#include "gtest/gtest.h"

namespace p2sp {
namespace {

// The checksum of one piece.
const char kDigest[] = "00112233445566778899aabbccddeeff";

// Wraps the given file attributes in an otherwise valid seed. By default it carries one checksum,
// enough for a package of at most one piece, so that tests of names and sizes are not refused for
// their checksums.
std::string Seed(const std::string& file_attributes,
                 const std::string& pieces = kDigest) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
         "<task id=\"12345678901234\" gameid=\"5\" version=\"2\">"
         "<httpurl><url>http://127.0.0.1/a</url></httpurl>"
         "<file " +
         file_attributes + "><piecesmd5>" + pieces + "</piecesmd5></file></task>";
}

TEST(SeedTest, ReadsIdNameAndPieces) {
  XmlParser parser;
  task_downloading package;
  package.md5_ = "0123456789abcdef0123456789abcdef";
  package.size_ = 100;
  ASSERT_TRUE(parse_seed(parser,
                         Seed("name=\"\xE5\xA4\xA9.7z\" size=\"100\" "
                              "filemd5=\"0123456789abcdef0123456789abcdef\""),
                         &package));
  // The id needs more than 32 bits.
  EXPECT_EQ(12345678901234u, package.task_id_);
  EXPECT_EQ(u"\u5929.7z", package.file_name_);
  EXPECT_EQ(kDigest, package.pieces_md5_);
  EXPECT_EQ(100u, package.size_);
}

// An id that is no number overwrites the old 9 with 0, while an absent checksum list leaves the
// old one in place. A missing name is accepted and stays empty, unlike a name that is present but
// not plain.
TEST(SeedTest, MissingPartsKeepOrDefault) {
  XmlParser parser;
  task_downloading package;
  package.pieces_md5_ = "kept";
  package.task_id_ = 9;
  ASSERT_TRUE(parse_seed(parser, "<task id=\"abc\"><file/></task>", &package));
  EXPECT_EQ(0u, package.task_id_);
  EXPECT_EQ("kept", package.pieces_md5_);
  EXPECT_TRUE(package.file_name_.empty());
}

TEST(SeedTest, FileNamesMustBeOnePlainComponent) {
  // The length limit counts 255 as accepted and 256 as refused. A colon is fine, but a backslash
  // is refused just as a slash is.
  struct Case {
    std::string name;
    bool accepted;
  } cases[] = {
      {"game_1.0.7z", true},
      {"a b.exe", true},
      {"../evil.exe", false},
      {"..", false},
      {".", false},
      {"dir/file", false},
      {"dir\\file", false},
      {"/etc/passwd", false},
      // ':' separates nothing in a POSIX path.
      {"c:evil", true},
      {"a\tb", false},
      {"\x7f", false},
      {"\xff\xfe", false},
      {"caf\xc3\xa9", true},
      {std::string(255, 'n'), true},
      {std::string(256, 'n'), false},
      {"..\\..\\x", false},
  };
  // One parser serves all the cases, so a refused seed must not spoil the read that follows it.
  XmlParser parser;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same verdict is expected from the bare check and from the whole parse, so the two cannot
    // drift apart.
    EXPECT_EQ(c.accepted, base::IsPlainFileName(c.name));
    task_downloading package;
    package.task_id_ = 1;
    EXPECT_EQ(c.accepted, parse_seed(parser, Seed("name=\"" + c.name + "\""), &package));
    if (!c.accepted) {
      // The seed carries an id of its own, so the 1 set above survives only if nothing is stored
      // before the name is accepted.
      EXPECT_EQ(1u, package.task_id_);
      EXPECT_TRUE(package.file_name_.empty());
    }
  }
  EXPECT_FALSE(base::IsPlainFileName(std::string("a\0b", 3)));
  task_downloading package;
  // &#x2F; is a slash once decoded. The raw text looks harmless, so the check has to see the
  // decoded name.
  EXPECT_FALSE(parse_seed(parser, Seed("name=\"a&#x2F;b\""), &package));
}

TEST(SeedTest, UnparsableSeedsChangeNothing) {
  XmlParser parser;
  task_downloading package;
  package.pieces_md5_ = "kept";
  // Both an empty text and one with unclosed elements fail before any field is written.
  EXPECT_FALSE(parse_seed(parser, "", &package));
  EXPECT_FALSE(parse_seed(parser, "<task><file>", &package));
  EXPECT_EQ("kept", package.pieces_md5_);
}

}  // namespace
}  // namespace p2sp

namespace p2sp {
namespace {

// A seed whose file size differs from the index's is refused; a package
// without a size takes any.
TEST(SeedTest, SizeMustMatchThePackage) {
  // All sizes here fit in one piece, so the default single checksum suffices and only the
  // comparison of sizes decides. A seed size of 0 does not count as unknown when the package has a
  // size: 100 against 0 is refused.
  struct Case {
    uintx64 package_size;
    const char* seed_size;
    bool accepted;
  } cases[] = {
      {100, "100", true},
      {100, "101", false},
      {100, "0", false},
      {0, "5", true},
  };
  XmlParser parser;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed_size);
    task_downloading package;
    package.size_ = c.package_size;
    EXPECT_EQ(c.accepted,
              parse_seed(parser,
                         Seed(std::string("name=\"a.7z\" size=\"") + c.seed_size + "\""),
                         &package));
    // The name starts empty, so it is filled exactly when the seed was taken.
    EXPECT_EQ(c.accepted, !package.file_name_.empty());
  }
}

}  // namespace
}  // namespace p2sp

namespace p2sp {
namespace {

// The checksums must be one per piece of the package's size, which the
// package's bitmap is sized from: a seed that names a huge file with a few
// checksums is refused before anything is sized from it.
TEST(SeedTest, ChecksumsMustCoverThePackage) {
  const uintx64 kPiece = piece_layout::k_piece_size;
  const std::string two = std::string(kDigest) + kDigest;
  // The number of pieces is the size divided by the piece size, rounded up. 100 bytes and exactly
  // kPiece bytes each need one checksum of 32 digits; kPiece + 1 bytes need two, 64 digits. Too
  // many are refused like too few, and so is a list one digit short.
  struct Case {
    uintx64 size;
    std::string pieces;
    bool accepted;
  } cases[] = {
      {100, kDigest, true},    {100, "", false},
      {100, two, false},       {100, std::string(kDigest).substr(1), false},
      {kPiece, kDigest, true}, {kPiece + 1, kDigest, false},
      {kPiece + 1, two, true}, {piece_layout::k_max_file_size, two, false},
  };
  XmlParser parser;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " " + c.pieces);
    task_downloading package;
    package.size_ = c.size;
    // The seed repeats the package's own size, so a refusal can only come from the checksums.
    EXPECT_EQ(c.accepted,
              parse_seed(
                  parser,
                  Seed("name=\"a.7z\" size=\"" + std::to_string(c.size) + "\"", c.pieces),
                  &package));
    EXPECT_EQ(c.accepted, !package.file_name_.empty());
  }
}

}  // namespace
}  // namespace p2sp
