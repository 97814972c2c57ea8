/*
 * Feeds small XML index texts to parse_game_index and checks what ends up in a game_map. Each test
 * puts the game into the map first, because the parser fills a game that is already there and adds
 * none. Packages are then looked up by digest in that game's tasks_. The tests cover how a
 * package's type follows from its versions and the server version, which bad values drop a single
 * package, and which failures leave the map as it was. Several tests put a good package next to
 * the bad one, to prove that the rest of the index is still read.
 */
#include "vudoz2iderovuvdelegate/p2sp_xmlgameindex.h"

#include <string>

#include "gtest/gtest.h"

namespace p2sp {
namespace {

// Both digests are written in lower case, the form that tasks_ uses for its keys, so they serve as
// lookup keys as well as input.
const char kMd5A[] = "0123456789abcdef0123456789abcdef";
const char kMd5B[] = "fedcba9876543210fedcba9876543210";

// Builds one complete package element. The name is derived from the digest, so two packages with
// different digests also differ in name, and |extra| is pasted in as further attributes of the
// task tag.
std::string Task(const std::string& md5,
                 const std::string& start,
                 const std::string& end,
                 const std::string& extra = "") {
  return "<task filemd5=\"" + md5 + "\" " + extra + "><name>" + md5 +
         ".7z</name><update_sequence_number start=\"" + start + "\" end=\"" + end +
         "\"/><file_size>1000</file_size></task>";
}

// The entry must exist before parsing: an index read for a gid that is not in the map is ignored.
game_map OneGame(gid id) {
  game_map games;
  games[id].gid_ = id;
  return games;
}

// Parses with the separators '-', '_' and '.', so that expected values are compared as versions
// and not as text.
version V(const char* text) {
  version v;
  v.parse(text, "-_.");
  return v;
}

TEST(GameIndexTest, ReadsServerVersionAndPackages) {
  // The first package sets every attribute and mixes upper and lower case in its digest; the
  // second leaves the optional attributes out to show their defaults. The last name element stands
  // outside any task and must not replace the name already read for the first package.
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
      "<root><index server_version=\"1.1\"/><tasks>"
      "<task filemd5=\"0123456789ABCDEF0123456789abcdef\" ishide=\"1\" upgrade=\"0\" "
      "pre=\"1\" tasktype=\"9\">"
      "<name>\xE5\xA4\xA9 full</name><update_sequence_number start=\"0\" end=\"1.1\"/>"
      "<file_size>12345678901</file_size><update_date>2013-01-02</update_date>"
      "<infomation>notes</infomation></task>" +
      Task(kMd5B, "1.0", "1.1") + "</tasks><name>outside</name></root>";
  XmlParser parser;
  game_map games = OneGame(5);
  ASSERT_TRUE(parse_game_index(parser, text, &games, 5));
  const game& g = games[5];
  EXPECT_EQ(V("1.1"), g.server_ver_);
  // Stops the test here if a package is missing, since at() below would throw for an absent key.
  ASSERT_EQ(2u, g.tasks_.size());
  // The lookup succeeds only because the digest is lowered on reading: the text has ABCDEF where
  // the key has abcdef.
  const game_task& full = g.tasks_.at(kMd5A);
  EXPECT_EQ(5, full.gid_);
  EXPECT_EQ(kMd5A, full.md5_);
  EXPECT_EQ(u"\u5929 full", full.name_);
  // The text says tasktype 9, but the versions decide: a start of 0 makes a full package, and its
  // end of 1.1 equals the server version.
  EXPECT_EQ(package_full, full.type_);
  // A start of "0" is stored as an empty version, which means that the package needs no earlier
  // one.
  EXPECT_TRUE(full.sver_.empty());
  EXPECT_EQ(V("1.1"), full.ever_);
  // This size is above 4294967295, so it would be cut if it passed through 32 bits.
  EXPECT_EQ(12345678901u, full.size_);
  EXPECT_TRUE(full.ishide_);
  EXPECT_FALSE(full.upgrade_);
  EXPECT_TRUE(full.pre_);
  EXPECT_EQ(u"2013-01-02", full.update_date_);
  EXPECT_EQ(u"notes", full.infomation_);
  const game_task& patch = g.tasks_.at(kMd5B);
  EXPECT_EQ(package_patch, patch.type_);
  // The second package has no upgrade attribute, and a missing one reads as true, while a missing
  // pre reads as false.
  EXPECT_TRUE(patch.upgrade_);
  EXPECT_FALSE(patch.pre_);
  EXPECT_EQ(1000u, patch.size_);
}

// The start picks the family: 0 gives a full package, anything else here a patch. The end is then
// compared with the server version. An end above it gives the pre type, as with 1.2 on 1.1. An end
// below it turns a patch into package_patch_older, as with 1.1 on 1.2, but leaves a full package
// as package_full.
TEST(GameIndexTest, TypesFollowTheVersions) {
  struct Case {
    const char* start;
    const char* end;
    const char* server;
    int type;
  } cases[] = {
      {"0", "1.1", "1.1", package_full},
      {"0", "1.2", "1.1", package_full_pre},
      {"0", "1.0", "1.1", package_full},
      {"1.0", "1.1", "1.1", package_patch},
      {"1.0", "1.1", "1.2", package_patch_older},
      {"1.0", "1.1", "1.0", package_patch_pre},
  };
  XmlParser parser;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.start) + "-" + c.end + " on " + c.server);
    game_map games = OneGame(1);
    ASSERT_TRUE(parse_game_index(parser,
                                 std::string("<i><index server_version=\"") + c.server +
                                     "\"/>" + Task(kMd5A, c.start, c.end) + "</i>",
                                 &games, 1));
    EXPECT_EQ(c.type, games[1].tasks_.at(kMd5A).type_);
  }
}

// Types are settled against the server version known when the package is read. The game starts
// with an empty version, so 1.0 and 1.1 both count as newer and get the pre types, although the
// index then sets the version to 1.1. Order in the text therefore matters.
TEST(GameIndexTest, IndexAfterItsPackagesTypesAgainstTheOldVersion) {
  XmlParser parser;
  game_map games = OneGame(1);
  ASSERT_TRUE(parse_game_index(parser,
                               "<i>" + Task(kMd5A, "0", "1.0") +
                                   Task(kMd5B, "1.0", "1.1") +
                                   "<index server_version=\"1.1\"/></i>",
                               &games, 1));
  EXPECT_EQ(package_full_pre, games[1].tasks_.at(kMd5A).type_);
  EXPECT_EQ(package_patch_pre, games[1].tasks_.at(kMd5B).type_);
  EXPECT_EQ(V("1.1"), games[1].server_ver_);
}

TEST(GameIndexTest, BadOrRepeatedDigestsDropOnlyTheirPackage) {
  // In order: empty, 31 digits, 33 digits, 32 characters ending in a 'g', and 32 characters that
  // form a path. The last two have the right length, so a length check alone would let them in.
  const char* digests[] = {
      "", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
      "0123456789abcdef0123456789abcdeg", "../../../../etc/passwd0123456789"};
  XmlParser parser;
  for (const char* digest : digests) {
    SCOPED_TRACE(digest);
    game_map games = OneGame(1);
    ASSERT_TRUE(parse_game_index(parser,
                                 std::string("<i><index server_version=\"1.1\"/>") +
                                     Task(digest, "0", "1.1") +
                                     Task(kMd5B, "1.0", "1.1") + "</i>",
                                 &games, 1));
    ASSERT_EQ(1u, games[1].tasks_.size());
    EXPECT_EQ(1u, games[1].tasks_.count(kMd5B));
  }
  // Within one index the first package with a digest wins. The second entry ends at 2 and is not
  // hidden, so the hidden flag and the end of 1 show which one was kept.
  game_map games = OneGame(1);
  ASSERT_TRUE(parse_game_index(parser,
                               std::string("<i><index server_version=\"2\"/>") +
                                   Task(kMd5A, "0", "1", "ishide=\"1\"") +
                                   Task(kMd5A, "0", "2") + "</i>",
                               &games, 1));
  ASSERT_EQ(1u, games[1].tasks_.size());
  EXPECT_TRUE(games[1].tasks_.at(kMd5A).ishide_);
  EXPECT_EQ(V("1"), games[1].tasks_.at(kMd5A).ever_);
}

// A package's name becomes a file in the download folder: anything but one
// plain file name drops the package, and only it.
TEST(GameIndexTest, NamesThatAreNotOnePlainFileNameDropTheirPackage) {
  // References such as &#x9; are in the list because the name has to be judged after decoding,
  // when it holds a real tab. The 256 letters are one more than the longest name accepted, and the
  // last entry passes its length so that the zero byte stays inside the string.
  const std::string kNames[] = {
      "",
      "../../x",
      "/abs",
      "a/b",
      "..",
      ".",
      "a\\b",
      "..\\..\\x",
      "a&#x9;b",
      "&#x7f;",
      "\xef\xbf\xbf",
      std::string(256, 'n'),
      std::string("x\0y", 3),
  };
  XmlParser parser;
  for (const std::string& name : kNames) {
    // PrintToString escapes control and zero bytes, which would garble the trace if printed raw.
    SCOPED_TRACE(testing::PrintToString(name));
    game_map games = OneGame(1);
    const std::string text = "<i><index server_version=\"1.1\"/><task filemd5=\"" +
                             std::string(kMd5A) + "\"><name>" + name +
                             "</name><update_sequence_number start=\"0\" end=\"1.1\"/>"
                             "</task>" +
                             Task(kMd5B, "1.0", "1.1") + "</i>";
    // A zero byte cuts the text short for the parser: then nothing is read.
    if (parse_game_index(parser, text, &games, 1)) {
      ASSERT_EQ(1u, games[1].tasks_.size());
      EXPECT_EQ(1u, games[1].tasks_.count(kMd5B));
    } else {
      // A failed read adds nothing at all, not even the good package that follows.
      EXPECT_TRUE(games[1].tasks_.empty());
    }
  }
  // The accepted side of the limit: 255 letters pass, and so do spaces, a colon, parentheses and a
  // letter outside ASCII.
  game_map games = OneGame(1);
  ASSERT_TRUE(parse_game_index(
      parser,
      std::string("<i><index server_version=\"1\"/><task filemd5=\"") + kMd5A +
          "\"><name>" + std::string(255, 'n') + "</name></task><task filemd5=\"" + kMd5B +
          "\"><name>caf\xc3\xa9 x:y (1).7z</name></task></i>",
      &games, 1));
  EXPECT_EQ(2u, games[1].tasks_.size());
  EXPECT_EQ(u"caf\u00e9 x:y (1).7z", games[1].tasks_.at(kMd5B).name_);
}

// The size becomes the length of a file and of its bitmap: above the
// engine's largest file (0x7fffffff blocks of 32 KiB) the package is dropped.
TEST(GameIndexTest, SizesAboveTheEnginesLargestFileDropTheirPackage) {
  const struct {
    std::string size;
    bool kept;
  } kCases[] = {
      {"0", true},
      {"70368744144896", true},  // 0x7fffffff * 32768
      {"70368744144897", false},
      {"18446744073709551615", false},
      {"18446744073709289472", false},  // 2^64 - 2^18: the piece count wraps
  };
  XmlParser parser;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    game_map games = OneGame(1);
    ASSERT_TRUE(
        parse_game_index(parser,
                         std::string("<i><index server_version=\"1\"/><task filemd5=\"") +
                             kMd5A + "\"><name>a.7z</name><file_size>" + c.size +
                             "</file_size></task>" + Task(kMd5B, "0", "1") + "</i>",
                         &games, 1));
    // The second package is always kept, so a refused size leaves one package and not zero.
    EXPECT_EQ(c.kept ? 2u : 1u, games[1].tasks_.size());
    if (c.kept) {
      EXPECT_EQ(std::stoull(c.size), games[1].tasks_.at(kMd5A).size_);
    }
  }
  // Ties the literal used in the cases to the constant, so that a change of the limit shows up
  // here.
  EXPECT_EQ(70368744144896u, piece_layout::k_max_file_size);
}

// With no update_sequence_number there is nothing to compare, so the type stays at the tasktype
// given, 3.
TEST(GameIndexTest, PackagesWithoutVersionsKeepTheirTaskType) {
  XmlParser parser;
  game_map games = OneGame(1);
  ASSERT_TRUE(parse_game_index(
      parser,
      std::string("<i><index server_version=\"2\"/><task filemd5=\"") + kMd5A +
          "\" tasktype=\"3\"><name>n</name><file_size>x</file_size></task>"
          "<file_size>9</file_size></i>",
      &games, 1));
  const game_task& task = games[1].tasks_.at(kMd5A);
  EXPECT_EQ(3, task.type_);
  EXPECT_TRUE(task.ever_.empty());
  // "x" is no number and reads as 0, and the 9 outside the task is not taken for the package's
  // size.
  EXPECT_EQ(0u, task.size_);
}

TEST(GameIndexTest, UnknownGamesAndBrokenTextChangeNothing) {
  XmlParser parser;
  game_map games = OneGame(1);
  // A gid that is not in the map is no error: the call returns true, adds no game 7 and does not
  // touch game 1.
  EXPECT_TRUE(parse_game_index(
      parser, "<i><index server_version=\"2\"/>" + Task(kMd5A, "0", "2") + "</i>", &games,
      7));
  EXPECT_EQ(1u, games.size());
  EXPECT_TRUE(games[1].tasks_.empty());
  // The root is never closed. The index element before the break is complete, yet its version is
  // not kept, so a read applies as a whole or not at all.
  EXPECT_FALSE(parse_game_index(parser, "<i><index server_version=\"2\"/>", &games, 1));
  EXPECT_TRUE(games[1].server_ver_.empty());
}

}  // namespace
}  // namespace p2sp

namespace p2sp {
namespace {

// The 32 hexadecimal digits of |n|.
std::string Md5Of(size_t n) {
  std::string hex = std::to_string(n);
  // Pads the decimal number on the left with 'a', so 7 becomes 31 letters and a 7. Decimal digits
  // never contain an 'a', so different numbers give different digests.
  return std::string(32 - hex.size(), 'a') + hex;
}

// A game keeps kMaxPackagesPerIndex packages: those beyond are dropped, in a
// first read as in a later one that adds packages; one it holds still reads.
TEST(GameIndexTest, AGameKeepsAtMostTheBoundOfPackages) {
  std::string tasks;
  for (size_t n = 0; n < kMaxPackagesPerIndex + 5; ++n)
    tasks += "<task filemd5=\"" + Md5Of(n) + "\"><name>p" + std::to_string(n) +
             "</name><update_sequence_number start=\"0\" end=\"1\"/></task>";
  XmlParser parser;
  game_map games;
  games[1].gid_ = 1;
  ASSERT_TRUE(parse_game_index(
      parser, "<i><index server_version=\"1\"/>" + tasks + "</i>", &games, 1));
  ASSERT_EQ(kMaxPackagesPerIndex, games[1].tasks_.size());
  // Packages are kept in the order of the text: number kMaxPackagesPerIndex - 1 is the last to fit
  // and the next one is the first dropped.
  EXPECT_EQ(1u, games[1].tasks_.count(Md5Of(kMaxPackagesPerIndex - 1)));
  EXPECT_EQ(0u, games[1].tasks_.count(Md5Of(kMaxPackagesPerIndex)));

  // The second index lists one new package and one already held. The game is full, so the new one
  // is dropped, and packages that this index does not list stay.
  ASSERT_TRUE(parse_game_index(parser,
                               "<i><index server_version=\"1\"/><task filemd5=\"" +
                                   Md5Of(kMaxPackagesPerIndex + 9) +
                                   "\"><name>new</name></task><task filemd5=\"" +
                                   Md5Of(0) + "\"><name>p0</name></task></i>",
                               &games, 1));
  EXPECT_EQ(kMaxPackagesPerIndex, games[1].tasks_.size());
  EXPECT_EQ(0u, games[1].tasks_.count(Md5Of(kMaxPackagesPerIndex + 9)));
}

}  // namespace
}  // namespace p2sp
