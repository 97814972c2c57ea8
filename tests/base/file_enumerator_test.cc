/*
 * Builds small folder trees on disk and compares what FileEnumerator returns from Next() with the
 * names expected. Collect drains an enumerator into relative paths in order, and List turns that
 * into a set, so that tests of content do not depend on order. The shared fixture tree holds
 * links, a cycle and names that are not UTF-8, the cases in which a listing could run on, repeat
 * itself or return an unusable path. The remaining tests cover misuse, ordering, unusual roots and
 * the details GetFindInfo() gives between calls to Next().
 */
#include "base/file_enumerator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/utf_string_conversions.h"
#include "gtest/gtest.h"
#include "tests/support/test_support.h"

namespace base {
namespace file_util {
namespace {

FilePath Path(const std::string& utf8) {
  return FilePath(UTF8ToWide(utf8));
}

// Every path the enumerator returns, in order, relative to |root| ("" for
// paths outside it).
std::vector<std::string> Collect(FileEnumerator* enumerator, const std::string& root) {
  std::vector<std::string> found;
  for (FilePath path = enumerator->Next(); !path.empty(); path = enumerator->Next()) {
    const std::string utf8 = WideToUTF8(path.value());
    // The comparison includes the slash, so a path in a sibling such as "root_link" is not
    // mistaken for one inside "root".
    found.push_back(utf8.compare(0, root.size() + 1, root + "/") == 0
                        ? utf8.substr(root.size() + 1)
                        : utf8);
    if (found.size() > 1000)
      break;  // A listing that does not end.
  }
  return found;
}

std::set<std::string> List(const std::string& root,
                           bool recursive,
                           int file_type,
                           const string16& pattern = string16()) {
  FileEnumerator enumerator(Path(root), recursive, file_type, pattern);
  const std::vector<std::string> found = Collect(&enumerator, root);
  std::set<std::string> unique(found.begin(), found.end());
  // The set would hide repeated entries, so the sizes are compared before it is returned.
  EXPECT_EQ(found.size(), unique.size()) << "an entry was reported twice";
  return unique;
}

// root/
//   a.txt B.TXT c.dat noext
//   sub/d.txt sub/deeper/e.txt
//   sub.txt/f.dat                  (a folder whose name matches "*.txt")
//   link_to_root -> .              (a cycle)
//   link_file -> a.txt
//   dangling -> missing
//   "\xFF\xFE.txt", "\xC0\xAF/g.txt"  (names that are not UTF-8)
class FileEnumeratorTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.Child("root");
    ASSERT_EQ(0, mkdir(root_.c_str(), 0700));
    // mkdir creates one level at a time, so "sub" has to come before "sub/deeper".
    for (const char* dir : {"sub", "sub/deeper", "sub.txt", "\xC0\xAF"})
      ASSERT_EQ(0, mkdir(Child(dir).c_str(), 0700));
    // The three bytes written to each file are the size that the FindInfo test expects.
    for (const char* file : {"a.txt", "B.TXT", "c.dat", "noext", "sub/d.txt",
                             "sub/deeper/e.txt", "sub.txt/f.dat", "\xC0\xAF/g.txt"})
      ASSERT_TRUE(test::WriteFile(Child(file), "abc"));
    // A name made of raw bytes, as another program could create it.
    const int fd = open(Child("\xFF\xFE.txt").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    // Relative targets are resolved from the folder that holds the link, so "." is the root
    // itself. symlink does not check its target, which is what allows the dangling one.
    ASSERT_EQ(0, symlink(".", Child("link_to_root").c_str()));
    ASSERT_EQ(0, symlink("a.txt", Child("link_file").c_str()));
    ASSERT_EQ(0, symlink("missing", Child("dangling").c_str()));
  }

  std::string Child(const std::string& name) const { return root_ + "/" + name; }

  test::ScopedTempFolder temp_;
  std::string root_;
};

// A link is classed by its target: link_to_root counts as a folder, link_file as a file, and
// dangling, which has no target, also as a file. The two names that are not UTF-8 are left out of
// the results. With neither type asked for, nothing is reported.
TEST_F(FileEnumeratorTest, FilesDirectoriesAndBoth) {
  const std::set<std::string> files = {"a.txt", "B.TXT",     "c.dat",
                                       "noext", "link_file", "dangling"};
  const std::set<std::string> directories = {"sub", "sub.txt", "link_to_root"};
  std::set<std::string> both = files;
  both.insert(directories.begin(), directories.end());

  EXPECT_EQ(files, List(root_, false, FileEnumerator::FILES));
  EXPECT_EQ(directories, List(root_, false, FileEnumerator::DIRECTORIES));
  EXPECT_EQ(both,
            List(root_, false, FileEnumerator::FILES | FileEnumerator::DIRECTORIES));
  EXPECT_TRUE(List(root_, false, 0).empty());
}

// link_to_root shows up once as an entry, with nothing below it. "g.txt" is missing although its
// own name is plain, because the folder that holds it is left out.
TEST_F(FileEnumeratorTest, RecursiveListingDoesNotFollowLinks) {
  const std::set<std::string> expected = {
      "a.txt",        "B.TXT",     "c.dat",      "noext",
      "link_file",    "dangling",  "sub",        "sub.txt",
      "link_to_root", "sub/d.txt", "sub/deeper", "sub/deeper/e.txt",
      "sub.txt/f.dat"};
  EXPECT_EQ(expected,
            List(root_, true, FileEnumerator::FILES | FileEnumerator::DIRECTORIES));

  // Folders are still walked when only files are asked for; they are just not reported themselves.
  const std::set<std::string> files = {
      "a.txt",        "B.TXT",    "c.dat",     "noext",
      "link_file",    "dangling", "sub/d.txt", "sub/deeper/e.txt",
      "sub.txt/f.dat"};
  EXPECT_EQ(files, List(root_, true, FileEnumerator::FILES));
}

TEST(FileEnumeratorLinkTest, LinkedFoldersAreReportedButNotEntered) {
  test::ScopedTempFolder temp;
  for (const char* dir : {"root", "root/inner", "outside"})
    ASSERT_EQ(0, mkdir(temp.Child(dir).c_str(), 0700));
  ASSERT_TRUE(test::WriteFile(temp.Child("outside/secret"), "x"));
  ASSERT_TRUE(test::WriteFile(temp.Child("root/inner/own"), "x"));
  // One link leads out of the root and the other, from "inner", back up to it. Following the first
  // would list "out/secret", following the second would never end.
  ASSERT_EQ(0, symlink("../outside", temp.Child("root/out").c_str()));
  ASSERT_EQ(0, symlink("..", temp.Child("root/inner/up").c_str()));
  EXPECT_EQ((std::set<std::string>{"inner", "inner/own", "inner/up", "out"}),
            List(temp.Child("root"), true,
                 FileEnumerator::FILES | FileEnumerator::DIRECTORIES));
}

// A link given as the root is followed, unlike one met during the walk. The nine files are the
// same as in the recursive listing of the real path.
TEST_F(FileEnumeratorTest, RootReachedThroughALinkIsListed) {
  const std::string link = temp_.Child("root_link");
  ASSERT_EQ(0, symlink(root_.c_str(), link.c_str()));
  const std::set<std::string> found = List(link, true, FileEnumerator::FILES);
  EXPECT_EQ(1u, found.count("sub/deeper/e.txt"));
  EXPECT_EQ(9u, found.size());
}

// Matching ignores case, and "?" stands for exactly one character, so "?.txt" finds "a.txt" but
// not "sub.txt". A trailing ".*" also accepts a name without a dot: "*.*" matches as much as "*"
// does, and "noext.*" finds "noext". Folders and links are filtered in the same way as files.
TEST_F(FileEnumeratorTest, Patterns) {
  const struct {
    const char16* pattern;
    std::set<std::string> expected;
  } cases[] = {
      {u"*.*",
       {"a.txt", "B.TXT", "c.dat", "noext", "link_file", "dangling", "sub", "sub.txt",
        "link_to_root"}},
      {u"*",
       {"a.txt", "B.TXT", "c.dat", "noext", "link_file", "dangling", "sub", "sub.txt",
        "link_to_root"}},
      {u"*.txt", {"a.txt", "B.TXT", "sub.txt"}},
      {u"*.TxT", {"a.txt", "B.TXT", "sub.txt"}},
      {u"?.txt", {"a.txt", "B.TXT"}},
      {u"A.TXT", {"a.txt"}},
      {u"c.dat", {"c.dat"}},
      {u"*ink*", {"link_file", "link_to_root"}},
      {u"noext.*", {"noext"}},
      {u"s?b*", {"sub", "sub.txt"}},
      {u"zzz", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToUTF8(c.pattern));
    EXPECT_EQ(c.expected,
              List(root_, false, FileEnumerator::FILES | FileEnumerator::DIRECTORIES,
                   c.pattern));
  }
}

TEST_F(FileEnumeratorTest, PatternAppliesToTheRootOnly) {
  // "sub" does not match, so its files are not reached; "sub.txt" matches and
  // is listed with all its names.
  EXPECT_EQ((std::set<std::string>{"a.txt", "B.TXT", "sub.txt/f.dat"}),
            List(root_, true, FileEnumerator::FILES, u"*.txt"));
}

// The parent entry needs its flag as well as DIRECTORIES. With FILES the flag adds nothing, and
// the count stays at the six files of the plain listing.
TEST_F(FileEnumeratorTest, IncludeDotDot) {
  EXPECT_EQ(
      (std::set<std::string>{"..", "sub", "sub.txt", "link_to_root"}),
      List(root_, false, FileEnumerator::DIRECTORIES | FileEnumerator::INCLUDE_DOT_DOT));
  // ".." is a folder: not reported with FILES only.
  EXPECT_EQ(
      6u,
      List(root_, false, FileEnumerator::FILES | FileEnumerator::INCLUDE_DOT_DOT).size());
}

TEST_F(FileEnumeratorTest, RecursiveWithDotDotStillEnds) {
  // Debug checks are off, so the combination is not stopped; ".." must not be
  // listed recursively.
  const std::set<std::string> found =
      List(root_, true,
           FileEnumerator::FILES | FileEnumerator::DIRECTORIES |
               FileEnumerator::INCLUDE_DOT_DOT);
  // The deepest file and the ".." beside it must both be present, so a walk that merely gave up
  // early would not pass.
  EXPECT_EQ(1u, found.count("sub/deeper/e.txt"));
  EXPECT_EQ(1u, found.count("sub/deeper/.."));
  // ".." is only ever the last component: nothing was listed through it.
  for (const std::string& path : found)
    EXPECT_EQ(std::string::npos, path.find("../")) << path;
}

// Receives the text from CaptureCheck, which as a plain function has no context of its own; while
// it is null, lines are not recorded.
std::vector<std::string>* g_check_lines = nullptr;

bool CaptureCheck(int severity,
                  const char* file,
                  int line,
                  size_t message_start,
                  const std::string& text) {
  if (g_check_lines)
    g_check_lines->push_back(text.substr(message_start));
  return true;
}

// The check state and the log handler are global, so both are set back before the results are
// compared. The recursive test with ".." depends on the state being 0.
TEST(FileEnumeratorCheckTest, DebugChecksReportMisuseAndGoOn) {
  std::vector<std::string> lines;
  g_check_lines = &lines;
  const logging::LogLineHandlerFunction previous = logging::GetLogLineHandler();
  logging::SetLogLineHandler(&CaptureCheck);
  logging::g_dcheck_state = 1;
  {
    test::ScopedTempFolder temp;
    FileEnumerator enumerator(Path(temp.path()), true,
                              FileEnumerator::FILES | FileEnumerator::INCLUDE_DOT_DOT);
    // A null pointer is reported by the check and then tolerated, so the enumerator can still be
    // used afterwards.
    enumerator.GetFindInfo(nullptr);
    // The folder is empty and ".." is a directory, which leaves nothing for a listing of files.
    EXPECT_TRUE(enumerator.Next().empty());
  }
  logging::g_dcheck_state = 0;
  logging::SetLogLineHandler(previous);
  g_check_lines = nullptr;
  // The constructor reports first, GetFindInfo() second. The blank after the full stop is where a
  // check's own message would follow; these two have none.
  EXPECT_EQ((std::vector<std::string>{
                "Check failed: !(recursive && (INCLUDE_DOT_DOT&file_type_)). \n",
                "Check failed: info. \n"}),
            lines);
}

TEST(FileEnumeratorOrderTest, NameOrderAndSubfoldersAfterTheirFolder) {
  test::ScopedTempFolder temp;
  for (const char* dir : {"A", "c", "c/z"})
    ASSERT_EQ(0, mkdir(temp.Child(dir).c_str(), 0700));
  for (const char* file : {"b", "D", "A/x", "c/y", "c/z/w"})
    ASSERT_TRUE(test::WriteFile(temp.Child(file), ""));
  FileEnumerator enumerator(Path(temp.path()), true,
                            FileEnumerator::FILES | FileEnumerator::DIRECTORIES);
  // Names within a folder are sorted without regard to case, and all of them come before the
  // contents of any subfolder. Waiting subfolders are taken last in, first out: the root leaves A
  // and c waiting, c is listed first and adds c/z, which is listed next, and A comes last.
  EXPECT_EQ((std::vector<std::string>{"A", "b", "c", "D", "c/y", "c/z", "c/z/w", "A/x"}),
            Collect(&enumerator, temp.path()));
  // Exhausted for good.
  EXPECT_TRUE(enumerator.Next().empty());
  EXPECT_TRUE(enumerator.Next().empty());
}

// A missing root and a root that is a plain file look to the caller just like an empty folder, and
// stay so on a second call.
TEST(FileEnumeratorOrderTest, MissingOrUnlistableRootGivesNothing) {
  test::ScopedTempFolder temp;
  ASSERT_TRUE(test::WriteFile(temp.Child("file"), "x"));
  for (const char* name : {"missing", "file"}) {
    FileEnumerator enumerator(Path(temp.Child(name)), true, FileEnumerator::FILES);
    EXPECT_TRUE(enumerator.Next().empty()) << name;
    EXPECT_TRUE(enumerator.Next().empty()) << name;
  }
}

TEST(FileEnumeratorOrderTest, EmptyRootListsTheCurrentFolder) {
  test::ScopedTempFolder temp;
  ASSERT_TRUE(test::WriteFile(temp.Child("here"), "x"));
  char saved[4096];
  ASSERT_TRUE(getcwd(saved, sizeof(saved)));
  // The working folder belongs to the whole process, so it must be set back for the tests that
  // follow. The checks in between use EXPECT, so a mismatch does not skip that step.
  ASSERT_EQ(0, chdir(temp.path().c_str()));
  FileEnumerator enumerator(FilePath(), false, FileEnumerator::FILES);
  // With an empty root the name comes back bare, without "./" in front.
  EXPECT_EQ(u"here", enumerator.Next().value());
  EXPECT_TRUE(enumerator.Next().empty());
  ASSERT_EQ(0, chdir(saved));
}

TEST_F(FileEnumeratorTest, FindInfo) {
  // The second entry is the modification time. Its 500000000 nanoseconds are the 500 milliseconds
  // expected below, which shows that fractions of a second are kept.
  const struct timespec times[2] = {{1000000000, 0}, {1200000000, 500000000}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, Child("a.txt").c_str(), times, 0));

  FileEnumerator enumerator(Path(root_), false,
                            FileEnumerator::FILES | FileEnumerator::DIRECTORIES, u"*");
  FileEnumerator::FindInfo info;
  // A marker to show that GetFindInfo() leaves the caller's structure alone while there is no
  // current entry. That holds before the first Next(), and again after the last, as the end of the
  // test checks.
  info.filename = u"untouched";
  enumerator.GetFindInfo(&info);
  EXPECT_EQ(u"untouched", info.filename);

  std::set<string16> seen;
  for (FilePath path = enumerator.Next(); !path.empty(); path = enumerator.Next()) {
    enumerator.GetFindInfo(&info);
    const string16 name = FileEnumerator::GetFilename(info).value();
    EXPECT_EQ(path.BaseName().value(), name);
    seen.insert(name);
    if (name == u"a.txt") {
      EXPECT_EQ(3, FileEnumerator::GetFilesize(info));
      EXPECT_FALSE(FileEnumerator::IsDirectory(info));
      EXPECT_FALSE(info.is_symbolic_link);
      EXPECT_EQ(Time::FromTimeT(1200000000) + TimeDelta::FromMilliseconds(500),
                FileEnumerator::GetLastModifiedTime(info));
    } else if (name == u"sub") {
      EXPECT_TRUE(FileEnumerator::IsDirectory(info));
      // A folder's size is given as 0, whatever the file system records for it.
      EXPECT_EQ(0, FileEnumerator::GetFilesize(info));
    } else if (name == u"link_file") {
      // Type and size describe the target, here the three bytes of a.txt; is_symbolic_link is what
      // reveals the link.
      EXPECT_TRUE(info.is_symbolic_link);
      EXPECT_FALSE(FileEnumerator::IsDirectory(info));
      EXPECT_EQ(3, FileEnumerator::GetFilesize(info));
    } else if (name == u"link_to_root") {
      EXPECT_TRUE(info.is_symbolic_link);
      EXPECT_TRUE(FileEnumerator::IsDirectory(info));
    } else if (name == u"dangling") {
      // Without a target there is nothing to take a type from, so it is not a directory.
      EXPECT_TRUE(info.is_symbolic_link);
      EXPECT_FALSE(FileEnumerator::IsDirectory(info));
    }
  }
  // Six files and three folders, links included.
  EXPECT_EQ(9u, seen.size());

  info.filename = u"after";
  enumerator.GetFindInfo(&info);
  EXPECT_EQ(u"after", info.filename);
}

}  // namespace
}  // namespace file_util
}  // namespace base
