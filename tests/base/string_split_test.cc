/*
 * Table-driven checks of how delimited text is cut up, for narrow strings and mostly also for
 * UTF-16 ones. The rows fix what happens to empty pieces, surrounding white space and repeated
 * delimiters, which differ from one splitter to the next. Most tests hand over an output vector
 * that already holds something, because SplitString and its relatives append, whereas the
 * key/value functions replace what was there. SplitAnyLimited returns its pieces by value instead.
 */
#include "base/string_split.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

typedef std::vector<std::string> Pieces;
typedef std::vector<string16> WidePieces;
typedef std::vector<std::pair<std::string, std::string> > Pairs;

// Empty pieces are kept here, so n separators give n + 1 pieces: "," gives two empty ones and ""
// gives one. A space also works as separator, since the cut is made before the pieces are trimmed.
TEST(StringSplitTest, SplitStringTrimsEveryPiece) {
  const struct {
    const char* input;
    char separator;
    Pieces trimmed;
    Pieces kept;
  } cases[] = {
      {" a ,b,,c ", ',', {"a", "b", "", "c"}, {" a ", "b", "", "c "}},
      {"", ',', {""}, {""}},
      {",", ',', {"", ""}, {"", ""}},
      {"abc", ',', {"abc"}, {"abc"}},
      {"a,", ',', {"a", ""}, {"a", ""}},
      {"\t\n\v\f\r a b \r\n|x", '|', {"a b", "x"}, {"\t\n\v\f\r a b \r\n", "x"}},
      {" \xC2\xA0"
       "a",
       '|',
       {"\xC2\xA0"
        "a"},
       {" \xC2\xA0"
        "a"}},
      {"a b", ' ', {"a", "b"}, {"a", "b"}},
  };
  for (const auto& c : cases) {
    Pieces pieces;
    SplitString(c.input, c.separator, &pieces);
    EXPECT_EQ(c.trimmed, pieces) << c.input;
    // Both splitters append, so without this the trimmed pieces would stay in front of the
    // untrimmed ones.
    pieces.clear();
    SplitStringKeepSpaces(c.input, c.separator, &pieces);
    EXPECT_EQ(c.kept, pieces) << c.input;
  }
}

TEST(StringSplitTest, SplitStringAppends) {
  Pieces pieces = {"old"};
  SplitString("x,y", ',', &pieces);
  EXPECT_EQ(Pieces({"old", "x", "y"}), pieces);
  SplitStringKeepSpaces("z", ',', &pieces);
  EXPECT_EQ(Pieces({"old", "x", "y", "z"}), pieces);
}

// The wide overload trims U+3000 and U+00A0 as well as the ASCII space, but leaves U+200B alone.
// The final comma still yields an empty last piece.
TEST(StringSplitTest, WideSplitStringTrimsTheWideSet) {
  WidePieces pieces;
  SplitString(string16(u"\u3000a\u00A0,\u200Bb, c ,"), u',', &pieces);
  EXPECT_EQ(WidePieces({u"a", u"\u200Bb", u"c", u""}), pieces);

  pieces.clear();
  SplitString(string16(), u',', &pieces);
  EXPECT_EQ(WidePieces({u""}), pieces);

  pieces.clear();
  SplitStringKeepSpaces(string16(u" a ,\u00A0b"), u',', &pieces);
  EXPECT_EQ(WidePieces({u" a ", u"\u00A0b"}), pieces);
}

// Matches are taken from the left without overlap: "a---b" is cut at its first two dashes, leaving
// "-b". An empty separator never cuts, so the whole input comes back as one trimmed piece.
TEST(StringSplitTest, SplitStringBySubstring) {
  const struct {
    const char* input;
    const char* separator;
    Pieces pieces;
  } cases[] = {
      {"a--b--", "--", {"a", "b", ""}}, {"--a", "--", {"", "a"}},
      {" a -- b ", "--", {"a", "b"}},   {"a---b", "--", {"a", "-b"}},
      {"abc", "--", {"abc"}},           {"", "--", {""}},
      {" abc ", "", {"abc"}},
  };
  for (const auto& c : cases) {
    Pieces pieces = {"old"};
    SplitStringBySubstring(c.input, c.separator, &pieces);
    Pieces expected = {"old"};
    expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
    EXPECT_EQ(expected, pieces) << c.input;
  }

  WidePieces wide;
  SplitStringBySubstring(string16(u"\u3000x::y::"), string16(u"::"), &wide);
  EXPECT_EQ(WidePieces({u"x", u"y", u""}), wide);
}

// Runs of white space count as one break and leave no empty pieces, so empty or blank input adds
// nothing, where SplitString would add an empty piece.
TEST(StringSplitTest, SplitOnWhitespace) {
  const struct {
    const char* input;
    Pieces pieces;
  } cases[] = {
      {"  a \tb ", {"a", "b"}},
      {"", {}},
      {" \t\n\v\f\r", {}},
      {"a", {"a"}},
      {"a\v\fb\r\nc", {"a", "b", "c"}},
      {"a\xC2\xA0"
       "b",
       {"a\xC2\xA0"
        "b"}},
  };
  for (const auto& c : cases) {
    Pieces pieces = {"old"};
    SplitOnWhitespace(c.input, &pieces);
    Pieces expected = {"old"};
    expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
    EXPECT_EQ(expected, pieces) << c.input;
  }

  WidePieces wide;
  // U+3000 does not separate words here, although the wide SplitString trims it.
  SplitOnWhitespace(string16(u"  a \t b\u3000c "), &wide);
  EXPECT_EQ(WidePieces({u"a", u"b\u3000c"}), wide);
}

// The key ends at the first separator and the whole run of separators is skipped: "k==v=w" gives
// "k" and "v=w". With nothing after the run the call fails but the key is still set; with no
// separator the key is emptied. Neither part is trimmed.
TEST(StringSplitTest, SplitKeyValue) {
  const struct {
    const char* line;
    bool success;
    const char* key;
    Pieces values;
  } cases[] = {
      {"k==v=w", true, "k", {"v=w"}},    {"k=", false, "k", {}}, {"k===", false, "k", {}},
      {"=v", true, "", {"v"}},           {"kv", false, "", {}},  {"", false, "", {}},
      {" k = v ", true, " k ", {" v "}},
  };
  for (const auto& c : cases) {
    std::string key = "stale";
    Pieces values = {"stale"};
    EXPECT_EQ(c.success, SplitKeyValue(c.line, '=', &key, &values)) << c.line;
    EXPECT_EQ(c.key, key) << c.line;
    EXPECT_EQ(c.values, values) << c.line;
  }
}

// The line is cut and trimmed first, and blank pieces are skipped without failing. In "a=1,,b" the
// middle piece vanishes, while "b" has no separator, so it adds an empty pair and makes the result
// false. Later pairs are still parsed after a failure would allow it, as the kept entries show.
TEST(StringSplitTest, SplitKeyValuePairs) {
  const struct {
    const char* line;
    bool success;
    Pairs pairs;
  } cases[] = {
      {"a=1,b=2", true, {{"a", "1"}, {"b", "2"}}},
      {"a=1,,b", false, {{"a", "1"}, {"", ""}}},
      {"k=", false, {{"k", ""}}},
      {"", true, {}},
      {" , ,", true, {}},
      {" a=1 , b = 2 ", true, {{"a", "1"}, {"b ", " 2"}}},
      {"x=y=z,=v", true, {{"x", "y=z"}, {"", "v"}}},
  };
  for (const auto& c : cases) {
    Pairs pairs = {{"stale", "stale"}};
    EXPECT_EQ(c.success, SplitKeyValuePairs(c.line, '=', ',', &pairs)) << c.line;
    EXPECT_EQ(c.pairs, pairs) << c.line;
  }
}

// A max of 0 means no limit; otherwise it counts cuts, not pieces. A leading delimiter uses up one
// cut though its empty piece is dropped: ",a,b,c" with max 2 gives "a" and "b,c". Empty input
// gives one empty piece, yet ",,," gives none.
TEST(StringSplitTest, SplitAnyLimited) {
  const struct {
    const char* input;
    const char* delimiters;
    unsigned max;
    Pieces pieces;
  } cases[] = {
      {"a,b,c", ",", 0, {"a", "b", "c"}},
      {"a,b,c", ",", 1, {"a", "b,c"}},
      {"a,b,c", ",", 2, {"a", "b", "c"}},
      {"a,b,c", ",", 9, {"a", "b", "c"}},
      {",a,b,c", ",", 2, {"a", "b,c"}},
      {",a,b,c", ",", 1, {"a,b,c"}},
      {"", ",", 0, {""}},
      {"", ",", 3, {""}},
      {",,,", ",", 0, {}},
      {",a,,b;;c;", ",;", 0, {"a", "b", "c"}},
      {"a,,b,,c", ",", 1, {"a", "b,,c"}},
      {"a,b", "", 0, {"a,b"}},
      {"abc", ",", 1, {"abc"}},
      // A limit far above the number of pieces costs nothing.
      {"a,b", ",", 0xFFFFFFFFu, {"a", "b"}},
      {"a,b", ",", 0x7FFFFFFFu, {"a", "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.pieces, SplitAnyLimited(c.input, c.delimiters, c.max))
        << c.input << " max " << c.max;
  }

  EXPECT_EQ(WidePieces({u"a", u"b;c"}),
            SplitAnyLimited(string16(u";a;b;c"), string16(u";"), 2));
}

}  // namespace
}  // namespace base
