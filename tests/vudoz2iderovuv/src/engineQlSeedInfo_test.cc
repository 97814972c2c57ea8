/*
 * Builds small XML seed documents and checks what QlSeedInfo reads from them, both from a string
 * of document text and from a wide path to a file on disk. Seed() assembles a document from three
 * pieces, so a test swaps just the piece it cares about and keeps the valid defaults for the
 * others. The cases separate two outcomes: an odd value in a part that is present still gives a
 * valid record, while an absent part makes the whole record invalid and empty. ExpectEmpty()
 * states that second outcome for both kinds of input.
 */
#include "engineQlSeedInfo.h"

#include <string>
#include <vector>

#include "base/utf_string_conversions.h"
#include "gtest/gtest.h"
#include "tests/support/test_support.h"

namespace Engine {
namespace {

const char kMd5[] = "0123456789abcdef0123456789abcdef";

// A seed document with the given root attributes, "httpurl" content and
// "file" element.
std::string Seed(const std::string& root_attributes,
                 const std::string& urls,
                 const std::string& file) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<task " + root_attributes +
         "><httpurl>" + urls + "</httpurl>" + file + "</task>";
}

// The id is 2^64 - 1, the largest uint64, so reading it through a signed or narrower type would
// change the value and fail the test.
const char kRoot[] = "id=\"18446744073709551615\" gameid=\"7\" version=\"1.0.0.2\"";
const char kUrls[] = "<url>http://a/x.ql</url><url>http://b/x.ql</url>";
const std::string kFile =
    std::string("<file name=\"game.7z\" size=\"1048576\" filemd5=\"") + kMd5 +
    "\"><piecesmd5>" + kMd5 + "</piecesmd5></file>";

// A failed read must leave no partial data behind: fields that were parsed before the missing part
// was noticed have to be cleared as well. The four version parts are checked together through
// their sum.
void ExpectEmpty(const QlSeedInfo& seed) {
  EXPECT_TRUE(seed.invalid);
  EXPECT_EQ(0u, seed.id);
  EXPECT_EQ(0, seed.gameid);
  EXPECT_EQ(0, seed.version.first + seed.version.second + seed.version.third +
                   seed.version.fourth);
  EXPECT_TRUE(seed.urls.empty());
  EXPECT_TRUE(seed.name.empty());
  EXPECT_EQ(0u, seed.size);
  EXPECT_TRUE(seed.filemd5.empty());
  EXPECT_TRUE(seed.piecesmd5.empty());
}

TEST(QlSeedInfoTest, ReadsEveryField) {
  const QlSeedInfo seed(Seed(kRoot, kUrls, kFile));
  ASSERT_FALSE(seed.invalid);
  EXPECT_EQ(18446744073709551615ull, seed.id);
  EXPECT_EQ(7, seed.gameid);
  EXPECT_EQ(1, seed.version.first);
  EXPECT_EQ(0, seed.version.second);
  EXPECT_EQ(0, seed.version.third);
  EXPECT_EQ(2, seed.version.fourth);
  EXPECT_EQ((std::vector<std::string>{"http://a/x.ql", "http://b/x.ql"}), seed.urls);
  EXPECT_EQ("game.7z", seed.name);
  EXPECT_EQ(1048576u, seed.size);
  EXPECT_EQ(kMd5, seed.filemd5);
  EXPECT_EQ(kMd5, seed.piecesmd5);

  // The copy must carry the valid flag and the url list along with the plain values.
  const QlSeedInfo copy(seed);
  EXPECT_FALSE(copy.invalid);
  EXPECT_EQ(seed.urls, copy.urls);
  EXPECT_EQ(seed.piecesmd5, copy.piecesmd5);
  EXPECT_EQ(seed.id, copy.id);
}

TEST(QlSeedInfoTest, LenientValues) {
  struct Case {
    const char* name;
    std::string document;
    // Digits are read up to the first other character, so "12x" gives 12. An id too large for 64
    // bits stops at 18446744073709551615 instead of wrapping around.
    uint64 id;
    // An attribute that is present but has no leading digit, such as "x", reads as 0 and does not
    // invalidate the record.
    int gameid;
    // Expected parts in the order first to fourth. Short versions are aligned to the right: "2"
    // gives 0, 0, 0, 2, and "3-4_5" gives 0, 3, 4, 5, which also shows that separators need not be
    // dots.
    int version[4];
    uint64 size;
    size_t urls;
    // An empty piecesmd5 element is accepted and yields an empty string; only a missing element is
    // an error.
    const char* pieces;
  } cases[] = {
      {"other root name",
       "<seed id=\"5\" gameid=\"1\" version=\"2\"><httpurl><url>u</url></httpurl>"
       "<file name=\"n\" size=\"3\" filemd5=\"m\"><piecesmd5>p</piecesmd5></file></seed>",
       5,
       1,
       {0, 0, 0, 2},
       3,
       1,
       "p"},
      {"numbers read up to the first non-digit",
       Seed("id=\"12x\" gameid=\"x\" version=\"3-4_5\"", kUrls,
            "<file name=\"n\" size=\"12abc\" filemd5=\"m\"><piecesmd5/></file>"),
       12,
       0,
       {0, 3, 4, 5},
       12,
       2,
       ""},
      {"overflowing id keeps the largest value",
       Seed("id=\"99999999999999999999999\" gameid=\"1\" version=\"1.2.3.4\"",
            "<url>a</url><other/><url>c</url><url/>",
            "<file name=\"n\" size=\"1\" filemd5=\"m\"><piecesmd5>p</piecesmd5></file>"),
       18446744073709551615ull,
       1,
       {1, 2, 3, 4},
       1,
       3,
       "p"},
  };
  for (const Case& c : cases) {
    const QlSeedInfo seed(c.document);
    // A failure here leaves the test at once, so the cases after it do not run.
    ASSERT_FALSE(seed.invalid) << c.name;
    EXPECT_EQ(c.id, seed.id) << c.name;
    EXPECT_EQ(c.gameid, seed.gameid) << c.name;
    EXPECT_EQ(c.version[0], seed.version.first) << c.name;
    EXPECT_EQ(c.version[1], seed.version.second) << c.name;
    EXPECT_EQ(c.version[2], seed.version.third) << c.name;
    EXPECT_EQ(c.version[3], seed.version.fourth) << c.name;
    EXPECT_EQ(c.size, seed.size) << c.name;
    EXPECT_EQ(c.urls, seed.urls.size()) << c.name;
    EXPECT_EQ(c.pieces, seed.piecesmd5) << c.name;
  }
}

// Elements with another name between the urls are skipped without ending the list, and an empty
// url element still adds an empty string, so the result has three entries.
TEST(QlSeedInfoTest, UrlsFollowSiblingsOfTheSameName) {
  const QlSeedInfo seed(
      Seed(kRoot, "<url>a</url><mirror>x</mirror><url>c</url><url/>", kFile));
  ASSERT_FALSE(seed.invalid);
  EXPECT_EQ((std::vector<std::string>{"a", "c", ""}), seed.urls);
}

TEST(QlSeedInfoTest, MissingPartsFailAndEmptyTheRecord) {
  const std::string file_without_md5 =
      "<file name=\"n\" size=\"1\"><piecesmd5>p</piecesmd5></file>";
  // Each document lacks one required part or cannot be parsed at all. An httpurl element without
  // any url inside fails just like a missing httpurl.
  struct Case {
    const char* name;
    std::string document;
  } cases[] = {
      {"not XML", "<task"},
      {"empty", ""},
      {"no gameid", Seed("id=\"1\" version=\"2\"", kUrls, kFile)},
      {"no id", Seed("gameid=\"1\" version=\"2\"", kUrls, kFile)},
      {"no version", Seed("id=\"1\" gameid=\"1\"", kUrls, kFile)},
      {"no url", Seed(kRoot, "", kFile)},
      {"no httpurl", "<task " + std::string(kRoot) + ">" + kFile + "</task>"},
      {"no file", Seed(kRoot, kUrls, "")},
      {"no name", Seed(kRoot, kUrls,
                       "<file size=\"1\" filemd5=\"m\"><piecesmd5>p</piecesmd5></file>")},
      {"no size", Seed(kRoot, kUrls,
                       "<file name=\"n\" filemd5=\"m\"><piecesmd5>p</piecesmd5></file>")},
      {"no filemd5", Seed(kRoot, kUrls, file_without_md5)},
      {"no piecesmd5", Seed(kRoot, kUrls, "<file name=\"n\" size=\"1\" filemd5=\"m\"/>")},
  };
  for (const Case& c : cases) {
    // The checks sit inside ExpectEmpty, where a failure would show only the helper's lines; the
    // trace adds the name of the case.
    SCOPED_TRACE(c.name);
    ExpectEmpty(QlSeedInfo(c.document));
  }
}

TEST(QlSeedInfoTest, ReadsFile) {
  test::ScopedTempFolder temp;
  const std::string path = temp.Child("seed.xml");
  ASSERT_TRUE(test::WriteFile(path, Seed(kRoot, kUrls, kFile)));
  // A wide string is taken as a path, whereas the narrow strings in the other tests are the
  // document itself.
  const QlSeedInfo seed(base::UTF8ToWide(path));
  EXPECT_FALSE(seed.invalid);
  EXPECT_EQ("game.7z", seed.name);
  EXPECT_EQ(2u, seed.urls.size());

  // A file that cannot be found ends in the same empty record as a malformed document.
  ExpectEmpty(QlSeedInfo(base::UTF8ToWide(temp.Child("missing.xml"))));
}

}  // namespace
}  // namespace Engine
