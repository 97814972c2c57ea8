/*
 * Checks FilePath's text handling, mostly through tables of inputs and expected results that a
 * loop feeds to one method, so covering a new case usually means adding a row. Paths are plain
 * text here and nothing is looked up on disk. A failing row prints its input through Describe,
 * which relies on the same stream operator that StreamsUTF8 checks. The debug-check test alone
 * touches process-wide state: it routes log lines into its own vector through g_messages and puts
 * the logging settings back before it looks at the results.
 */
#include "base/file_path.h"

#include "base/pickle.h"

#include <sstream>
#include <vector>

#include "base/logging.h"
#include "gtest/gtest.h"

namespace base {
namespace {

typedef FilePath::StringType StringType;

struct UnaryCase {
  const char16* input;
  const char16* expected;
};

struct BinaryCase {
  const char16* first;
  const char16* second;
  const char16* expected;
};

struct BooleanCase {
  const char16* input;
  bool expected;
};

// Goes through FilePath because a char16 pointer sent straight to a narrow stream would not come
// out as readable text. The quotes keep an empty input visible in a failure message.
std::string Describe(const char16* text) {
  std::ostringstream out;
  out << '"' << FilePath(text) << '"';
  return out.str();
}

TEST(FilePathTest, EmptyAndValue) {
  FilePath empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(u"", empty.value());
  FilePath path(u"/a//b/");
  EXPECT_FALSE(path.empty());
  EXPECT_EQ(u"/a//b/", path.value()) << "the text is kept as given";
  // The copy is reassigned below and path is read once more, which proves that the two do not
  // share their text.
  FilePath copy(path);
  EXPECT_EQ(path, copy);
  copy = FilePath(u"x");
  EXPECT_EQ(u"x", copy.value());
  EXPECT_EQ(u"/a//b/", path.value());
}

// Trailing separators go first, then the last component, then the separators before it: "aa//bb//"
// becomes "aa//bb", then "aa//", then "aa". Without a folder part the result is ".", not an empty
// text. Two leading separators count as a root of their own, so "//server" gives "//", while "///"
// shrinks to "/". Backslashes and drive letters are ordinary characters.
TEST(FilePathTest, DirName) {
  const UnaryCase cases[] = {
      {u"", u"."},
      {u"aa", u"."},
      {u"/aa/bb", u"/aa"},
      {u"/aa/bb/", u"/aa"},
      {u"/aa/bb//", u"/aa"},
      {u"/aa/bb/ccc", u"/aa/bb"},
      {u"/aa", u"/"},
      {u"/aa/", u"/"},
      {u"/", u"/"},
      {u"//", u"//"},
      {u"///", u"/"},
      {u"///a", u"//"},
      {u"aa/", u"."},
      {u"aa/bb", u"aa"},
      {u"aa/bb/", u"aa"},
      {u"aa//bb//", u"aa"},
      {u"aa//bb", u"aa"},
      {u"//server", u"//"},
      {u"//server/share", u"//server"},
      {u"//aa/", u"//"},
      {u"/g/", u"/"},
      {u"c:", u"."},
      {u"c:/a", u"c:"},
      {u"a\\b", u"."},
      {u".", u"."},
      {u"..", u"."},
      {u"../a", u".."},
  };
  for (const UnaryCase& c : cases)
    EXPECT_EQ(c.expected, FilePath(c.input).DirName().value()) << Describe(c.input);
}

// A path made only of separators has no last component, so the root itself comes back: "/" gives
// "/" and "///" gives "/". Otherwise the result holds no separator, as with "/aa/bb//", which
// gives "bb".
TEST(FilePathTest, BaseName) {
  const UnaryCase cases[] = {
      {u"", u""},          {u"aa", u"aa"},       {u"/aa/bb", u"bb"},
      {u"/aa/bb/", u"bb"}, {u"/aa/bb//", u"bb"}, {u"/aa/bb/ccc", u"ccc"},
      {u"/aa", u"aa"},     {u"/", u"/"},         {u"//", u"//"},
      {u"///", u"/"},      {u"aa/", u"aa"},      {u"aa//bb//", u"bb"},
      {u"//aa/bb", u"bb"}, {u"//aa/", u"aa"},    {u"//aa", u"aa"},
      {u"c:", u"c:"},      {u"a\\b", u"a\\b"},   {u"..", u".."},
  };
  for (const UnaryCase& c : cases)
    EXPECT_EQ(c.expected, FilePath(c.input).BaseName().value()) << Describe(c.input);
}

// A root must survive the stripping: "/" and "//" stay as they are, and three or more separators
// alone become "/". Doubled separators inside the path are kept, so "/a//b//" ends as "/a//b".
TEST(FilePathTest, StripTrailingSeparators) {
  const UnaryCase cases[] = {
      {u"", u""},       {u"/", u"/"},           {u"//", u"//"},  {u"///", u"/"},
      {u"////", u"/"},  {u"//a/", u"//a"},      {u"a///", u"a"}, {u"/a/b/", u"/a/b"},
      {u"a/b", u"a/b"}, {u"/a//b//", u"/a//b"}, {u"a", u"a"},
  };
  for (const UnaryCase& c : cases) {
    EXPECT_EQ(c.expected, FilePath(c.input).StripTrailingSeparators().value())
        << Describe(c.input);
  }
}

// Trailing separators of the first part are stripped before one is added, so "aa/bb//" plus "cc"
// gives "aa/bb/cc". This also happens when the second part is empty: "/aa/" becomes "/aa". A first
// part of "." vanishes, and an appended ".." is joined as text without being resolved.
TEST(FilePathTest, Append) {
  const BinaryCase cases[] = {
      {u"", u"cc", u"cc"},
      {u".", u"ff", u"ff"},
      {u".", u"", u""},
      {u"/", u"cc", u"/cc"},
      {u"/aa", u"", u"/aa"},
      {u"/aa/", u"", u"/aa"},
      {u"//aa", u"", u"//aa"},
      {u"//aa/", u"", u"//aa"},
      {u"//", u"aa", u"//aa"},
      {u"aa/bb/", u"cc", u"aa/bb/cc"},
      {u"aa/bb//", u"cc", u"aa/bb/cc"},
      {u"/aa/bb", u"cc/dd", u"/aa/bb/cc/dd"},
      {u"dir//", u"", u"dir"},
      {u"c:", u"a", u"c:/a"},
      {u"a", u"..", u"a/.."},
  };
  for (const BinaryCase& c : cases) {
    EXPECT_EQ(c.expected, FilePath(c.first).Append(c.second).value())
        << Describe(c.first) << " + " << Describe(c.second);
    // The overload that takes a FilePath must agree with the one that takes text on each row.
    EXPECT_EQ(c.expected, FilePath(c.first).Append(FilePath(c.second)).value());
  }
  EXPECT_EQ(u"/a/b.txt", FilePath(u"/a").AppendASCII("b.txt").value());
}

// Only a leading '/' makes a path absolute. Drive letters and leading backslashes do not, so "c:/"
// is relative here.
TEST(FilePathTest, IsAbsolute) {
  const BooleanCase cases[] = {
      {u"", false},    {u"a", false},   {u"c:", false},   {u"c:a", false},
      {u"c:/", false}, {u"./a", false}, {u"../a", false}, {u"\\\\a", false},
      {u"/", true},    {u"//", true},   {u"/a", true},    {u"//server/share", true},
  };
  for (const BooleanCase& c : cases)
    EXPECT_EQ(c.expected, FilePath(c.input).IsAbsolute()) << Describe(c.input);
}

// Two parts count as one extension when the last is a compression suffix such as gz, BZ2 or Z and
// the part before it has one to four characters: "foo.abcd.gz" gives ".abcd.gz", but
// "foo.abcde.gz" only ".gz", and "foo..gz" also ".gz" because its middle part is empty. Dots in
// folder names are ignored, and "." and ".." have no extension.
TEST(FilePathTest, Extension) {
  const UnaryCase cases[] = {
      {u"", u""},
      {u"foo.tar.gz", u".tar.gz"},
      {u"foo.TAR.BZ2", u".TAR.BZ2"},
      {u"foo.tar.Z", u".tar.Z"},
      {u"a.verylong.gz", u".gz"},
      {u"foo..gz", u".gz"},
      {u"a.b.c", u".c"},
      {u"x.tar.gzip", u".gzip"},
      {u"file.", u"."},
      {u".profile", u".profile"},
      {u"/dir/.profile", u".profile"},
      {u"/a.b/c", u""},
      {u"/a.b/c.d", u".d"},
      {u"dir.x/file.gz", u".gz"},
      {u"/foo/bar.txt/", u".txt"},
      {u"/g/", u""},
      {u".", u""},
      {u"..", u""},
      {u"/a/..", u""},
      {u"foo.a.gz", u".a.gz"},
      {u"foo.abcd.gz", u".abcd.gz"},
      {u"foo.abcde.gz", u".gz"},
  };
  for (const UnaryCase& c : cases)
    EXPECT_EQ(c.expected, FilePath(c.input).Extension()) << Describe(c.input);
}

// Cuts exactly what Extension reports, so "foo.tar.gz" loses both parts and "/dir/.profile" is
// left as "/dir/". A trailing separator is dropped on the way: "/g/x.txt/" gives "/g/x".
TEST(FilePathTest, RemoveExtension) {
  const UnaryCase cases[] = {
      {u"", u""},
      {u"foo.tar.gz", u"foo"},
      {u".profile", u""},
      {u"/dir/.profile", u"/dir/"},
      {u"foo", u"foo"},
      {u"/a.b/c", u"/a.b/c"},
      {u"/a.b/c.d", u"/a.b/c"},
      {u"file.", u"file"},
      {u"foo..gz", u"foo."},
      {u".", u"."},
      {u"..", u".."},
      {u"/g/x.txt/", u"/g/x"},
  };
  for (const UnaryCase& c : cases)
    EXPECT_EQ(c.expected, FilePath(c.input).RemoveExtension().value())
        << Describe(c.input);
}

// Paths whose last component is empty, "." or ".." have no name to extend and give an empty path.
// The inserted text is used as it stands, with no dot added: "/foo.dll" with "txt" becomes
// "/footxt.dll".
TEST(FilePathTest, InsertBeforeExtension) {
  const BinaryCase cases[] = {
      {u"", u"", u""},
      {u"", u"txt", u""},
      {u".", u"txt", u""},
      {u"..", u"txt", u""},
      {u"/foo/.", u"txt", u""},
      {u"/foo/..", u"txt", u""},
      {u"foo.dll", u"", u"foo.dll"},
      {u"foo", u"_1", u"foo_1"},
      {u"foo.tar.gz", u"_1", u"foo_1.tar.gz"},
      {u"foo.dll", u".txt", u"foo.txt.dll"},
      {u"/foo.dll", u"txt", u"/footxt.dll"},
      {u"/g/foo.dll/", u"_2", u"/g/foo_2.dll"},
  };
  for (const BinaryCase& c : cases) {
    EXPECT_EQ(c.expected, FilePath(c.first).InsertBeforeExtension(c.second).value())
        << Describe(c.first) << " + " << Describe(c.second);
  }
  EXPECT_EQ(u"foo_1.tar.gz",
            FilePath(u"foo.tar.gz").InsertBeforeExtensionASCII("_1").value());
}

// Unlike InsertBeforeExtension, a missing dot is supplied here, so "zip" and ".zip" give the same
// result. An empty extension or a lone "." removes the old one, and a double extension is replaced
// as a whole: "foo.tar.gz" with "zip" gives "foo.zip".
TEST(FilePathTest, ReplaceExtension) {
  const BinaryCase cases[] = {
      {u"", u"", u""},
      {u"", u"txt", u""},
      {u".", u"txt", u""},
      {u"..", u"txt", u""},
      {u".", u"", u""},
      {u"/foo/.", u"txt", u""},
      {u"foo.txt", u"zip", u"foo.zip"},
      {u"foo.txt", u".zip", u"foo.zip"},
      {u"foo", u"txt", u"foo.txt"},
      {u"foo.tar.gz", u"zip", u"foo.zip"},
      {u"foo.dll", u"", u"foo"},
      {u"foo.dll", u".", u"foo"},
      {u"/g/foo.dll", u"txt", u"/g/foo.txt"},
      {u"/g/record.log", u".bak.log", u"/g/record.bak.log"},
  };
  for (const BinaryCase& c : cases) {
    EXPECT_EQ(c.expected, FilePath(c.first).ReplaceExtension(c.second).value())
        << Describe(c.first) << " + " << Describe(c.second);
  }
}

// The whole extension has to match, so ".gz" does not match "foo.tar.gz". An empty extension
// matches only a path that has none. Case is ignored beyond ASCII as well, as the accented row
// shows.
TEST(FilePathTest, MatchesExtension) {
  struct Case {
    const char16* path;
    const char16* extension;
    bool expected;
  } const cases[] = {
      {u"a.TXT", u".txt", true},
      {u"a.txt", u".TXT", true},
      {u"foo", u"", true},
      {u"foo", u".txt", false},
      {u"foo.tar.gz", u".tar.gz", true},
      {u"foo.tar.gz", u".gz", false},
      {u"foo.TAR.gz", u".tar.GZ", true},
      {u"/foo.bar/baz", u"", true},
      {u"/foo.bar/baz", u".bar", false},
      {u"a.\u00C9t\u00C9", u".\u00E9t\u00E9", true},
      {u"a.txt", u".txu", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, FilePath(c.path).MatchesExtension(c.extension))
        << Describe(c.path) << " " << Describe(c.extension);
  }
}

// The results are exactly -1, 0 or 1, not just a sign. A text that is the start of another orders
// before it. Letters are compared by code value: U+00E9 becomes U+00C9, which lies above 'F'
// (0x46), hence the 1 in the last row.
TEST(FilePathTest, CompareIgnoreCase) {
  struct Case {
    const char16* a;
    const char16* b;
    int expected;
  } const cases[] = {
      {u"", u"", 0},
      {u"a", u"A", 0},
      {u"Foo.Txt", u"fOO.tXT", 0},
      {u"a", u"b", -1},
      {u"B", u"a", 1},
      {u"ab", u"a", 1},
      {u"a", u"ab", -1},
      {u"", u"a", -1},
      // Upper-case forms are compared: 'A' (0x41) orders before '_' (0x5F).
      {u"a", u"_", -1},
      {u"\u00E9", u"\u00C9", 0},
      {u"\u0430\u0431", u"\u0410\u0411", 0},
      {u"\u00E9", u"f", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, FilePath::CompareIgnoreCase(c.a, c.b))
        << Describe(c.a) << " " << Describe(c.b);
    // Swapping the arguments must flip the sign, which also covers the opposite order of each row
    // without listing it.
    EXPECT_EQ(-c.expected, FilePath::CompareIgnoreCase(c.b, c.a));
    EXPECT_EQ(c.expected == 0, FilePath::CompareEqualIgnoreCase(c.a, c.b));
  }
}

// The root is a component of its own and keeps its form, "/" or "//". Empty components and "." are
// left out, while ".." is kept because nothing is resolved.
TEST(FilePathTest, GetComponents) {
  struct Case {
    const char16* path;
    std::vector<StringType> expected;
  } const cases[] = {
      {u"", {}},
      {u".", {}},
      {u"..", {u".."}},
      {u"/", {u"/"}},
      {u"/foo", {u"/", u"foo"}},
      {u"/foo/bar/", {u"/", u"foo", u"bar"}},
      {u"//server/share", {u"//", u"server", u"share"}},
      {u"a/b", {u"a", u"b"}},
      {u"a//b/", {u"a", u"b"}},
      {u"a/../b", {u"a", u"..", u"b"}},
      {u"./a", {u"a"}},
  };
  for (const Case& c : cases) {
    // The stale entry proves that the vector is cleared first; if results were merely added, each
    // row would fail.
    std::vector<StringType> components{u"stale"};
    FilePath(c.path).GetComponents(&components);
    EXPECT_EQ(c.expected, components) << Describe(c.path);
  }
  // A null vector is accepted; the call only has to return.
  FilePath(u"/a").GetComponents(nullptr);
}

// Both methods compare whole components, so "/foo/bar" is no parent of "/foo/bar2/baz". They also
// agree that a path is not its own parent, that case matters, and that an empty parent contains
// nothing.
TEST(FilePathTest, IsParentAndAppendRelativePath) {
  struct Case {
    const char16* parent;
    const char16* child;
    bool expected;
    const char16* relative;
  } const cases[] = {
      {u"/", u"/foo/bar/baz", true, u"foo/bar/baz"},
      {u"/foo/bar", u"/foo/bar/baz", true, u"baz"},
      {u"/foo/bar/", u"/foo/bar/baz", true, u"baz"},
      {u"//foo/bar/", u"//foo/bar/baz", true, u"baz"},
      {u"/g", u"/g/a/b/c", true, u"a/b/c"},
      {u"foo", u"foo/bar", true, u"bar"},
      {u"foo/bar", u"foo/bar/baz", true, u"baz"},
      {u"/foo/bar", u"/foo2/bar/baz", false, nullptr},
      {u"/foo/bar.txt", u"/foo/bar/baz", false, nullptr},
      {u"/foo/bar", u"/foo/bar2/baz", false, nullptr},
      {u"/foo/bar", u"/foo/bar", false, nullptr},
      {u"/foo/bar/baz", u"/foo/bar", false, nullptr},
      {u"foo/bar", u"foo2/bar/baz", false, nullptr},
      {u"/Foo", u"/foo/bar", false, nullptr},
      {u"", u"foo", false, nullptr},
      {u"/foo", u"foo/bar", false, nullptr},
  };
  for (const Case& c : cases) {
    const FilePath parent(c.parent);
    const FilePath child(c.child);
    EXPECT_EQ(c.expected, parent.IsParent(child))
        << Describe(c.parent) << " " << Describe(c.child);
    // Starts empty, so the check below also shows that a failed call leaves the output untouched.
    FilePath relative;
    EXPECT_EQ(c.expected, parent.AppendRelativePath(child, &relative));
    EXPECT_EQ(c.expected ? c.relative : u"", relative.value());
    if (c.expected) {
      // The remainder is appended to what the output already holds rather than replacing it: for
      // "/g" and "/g/a/b/c", "/base" becomes "/base/a/b/c".
      FilePath based(u"/base");
      EXPECT_TRUE(parent.AppendRelativePath(child, &based));
      EXPECT_EQ(FilePath(u"/base").Append(c.relative), based);
    }
  }
}

// Only a component that is exactly ".." counts. Dots that are part of a longer name, as in "a..b"
// or "...", do not.
TEST(FilePathTest, ReferencesParent) {
  const BooleanCase cases[] = {
      {u"..", true},     {u"a/..", true},  {u"../a", true},    {u"a/../b", true},
      {u"/a/../", true}, {u"a..b", false}, {u"...", false},    {u"a/b", false},
      {u"", false},      {u".", false},    {u"/a/..b", false}, {u"/a/b../", false},
  };
  for (const BooleanCase& c : cases)
    EXPECT_EQ(c.expected, FilePath(c.input).ReferencesParent()) << Describe(c.input);
}

// Equality compares the raw text, without folding case or trimming separators, so "foo" and "foo/"
// differ even though both have the base name "foo".
TEST(FilePathTest, EqualityIsExact) {
  EXPECT_TRUE(FilePath(u"/foo") == FilePath(u"/foo"));
  EXPECT_FALSE(FilePath(u"/foo") != FilePath(u"/foo"));
  EXPECT_NE(FilePath(u"/foo"), FilePath(u"/Foo"));
  EXPECT_NE(FilePath(u"c:/x"), FilePath(u"C:/x"));
  EXPECT_NE(FilePath(u"foo"), FilePath(u"foo/"));
  EXPECT_TRUE(FilePath(u"a") < FilePath(u"b"));
}

// With '/' as the sole separator there is nothing to convert, and the backslash stays part of the
// name.
TEST(FilePathTest, NormalizeWindowsPathSeparatorsKeepsText) {
  EXPECT_EQ(u"a\\b/c", FilePath(u"a\\b/c").NormalizeWindowsPathSeparators().value());
}

// Text that cannot be shown as ASCII gives an empty string, the same result as an empty path, so a
// caller cannot tell the two apart from the return value.
TEST(FilePathTest, MaybeAsASCII) {
  EXPECT_EQ("/tmp/a.txt", FilePath(u"/tmp/a.txt").MaybeAsASCII());
  EXPECT_EQ("", FilePath(u"/tmp/\u00E9").MaybeAsASCII());
  EXPECT_EQ("", FilePath().MaybeAsASCII());
}

// U+00E9 takes two bytes in UTF-8 and U+4E2D three, which are the five escaped bytes expected
// here.
TEST(FilePathTest, StreamsUTF8) {
  std::ostringstream out;
  out << FilePath(u"/g/\u00E9\u4E2D");
  EXPECT_EQ("/g/\xC3\xA9\xE4\xB8\xAD", out.str());
}

TEST(FilePathTest, IsSeparator) {
  EXPECT_TRUE(FilePath::IsSeparator(u'/'));
  EXPECT_FALSE(FilePath::IsSeparator(u'\\'));
  EXPECT_FALSE(FilePath::IsSeparator(u'a'));
}

// The log handler is a plain function and can carry no state, so it finds the current test's
// vector through this pointer.
std::vector<std::string>* g_messages = nullptr;

// Dereferences g_messages without a check, so the pointer must be set for as long as the handler
// is installed. The text before message_start is cut off, which lets the test compare messages
// without file names or line numbers.
bool CaptureLogLine(int severity,
                    const char* file,
                    int line,
                    size_t message_start,
                    const std::string& text) {
  g_messages->push_back(text.substr(message_start));
  return true;
}

// With debug checks on, a misuse is reported and the operation goes on with
// its normal rule.
TEST(FilePathTest, DebugChecksReportAndContinue) {
  std::vector<std::string> messages;
  g_messages = &messages;
  logging::SetLogLineHandler(&CaptureLogLine);
  logging::g_dcheck_state = logging::ENABLE_DCHECK;

  // The three misuses run in a fixed order because their messages are looked up by index further
  // down.
  EXPECT_EQ(u"a//abs", FilePath(u"a").Append(u"/abs").value());
  EXPECT_FALSE(FilePath(u"a.txt").MatchesExtension(u"txt"));
  // Where char is signed, the byte 0xC3 is negative and widens to 0xFFC3, not to 0x00C3.
  EXPECT_EQ(string16(u"a/") + static_cast<char16>(0xFFC3),
            FilePath(u"a").AppendASCII("\xC3").value());

  // Restored before the first ASSERT, since a failing ASSERT leaves the function at once and would
  // leave later tests with the handler and a pointer to a dead vector.
  logging::g_dcheck_state = logging::DISABLE_DCHECK;
  logging::SetLogLineHandler(nullptr);
  g_messages = nullptr;

  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ("Check failed: !IsPathAbsolute(component). \n", messages[0]);
  EXPECT_EQ("Check failed: extension.empty() || extension[0]==kExtensionSeparator. \n",
            messages[1]);
  // Only the start of the third message is compared; whatever follows the failed condition is left
  // open.
  EXPECT_EQ(0u, messages[2].find("Check failed: IsStringASCII(component). "));
}

// Four paths are written and read back in the same order through one iterator. The empty path is
// included to show that it takes up an entry of its own.
TEST(FilePathTest, PickleRoundTrip) {
  const FilePath paths[] = {FilePath(), FilePath(u"/g/games/\u6e38\u620f.exe"),
                            FilePath(u"relative/dir/")};
  Pickle pickle;
  for (const FilePath& path : paths)
    path.WriteToPickle(&pickle);
  // The free functions must use the same format as the methods; this fourth entry is read back by
  // the free ReadFromPickle.
  WriteToPickle(&pickle, paths[1]);

  void* iter = nullptr;
  for (const FilePath& path : paths) {
    // Starts with text so that reading the empty path proves the old value is replaced.
    FilePath read(u"overwritten");
    ASSERT_TRUE(read.ReadFromPickle(pickle, &iter));
    EXPECT_EQ(path, read);
  }
  FilePath read;
  ASSERT_TRUE(ReadFromPickle(pickle, &iter, &read));
  EXPECT_EQ(paths[1], read);
  // Past the end the read fails.
  EXPECT_FALSE(ReadFromPickle(pickle, &iter, &read));
}

}  // namespace
}  // namespace base
