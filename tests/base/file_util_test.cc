/*
 * Runs the file_util functions against real files in a fresh temporary folder and checks the
 * outcome mostly with direct POSIX calls, so that a mistake in the tested code cannot hide itself.
 * FileUtilTest supplies that folder, captures log lines through g_messages, and can build a small
 * tree with links leading out of it; TempFileTest also points TMPDIR at the folder. Many tests
 * check the platform's last error as well as the result, so the error has to be read before
 * another call can change it. Tests that alter process-wide state, such as the descriptor limit or
 * current folder, save the old value first.
 */
#include "base/file_util.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "base/scoped_handle.h"
#include "base/utf_string_conversions.h"
#include "gtest/gtest.h"
#include "platform/error_codes.h"
#include "platform/file_lock.h"
#include "platform/folders.h"
#include "tests/support/test_support.h"

namespace base {
namespace file_util {
namespace {

// The helpers hold paths as UTF-8 strings for the POSIX calls; this and Native convert at the
// border to the code under test.
FilePath Path(const std::string& utf8) {
  return FilePath(UTF8ToWide(utf8));
}

std::string Native(const FilePath& path) {
  return WideToUTF8(path.value());
}

// Uses lstat, so a link to a folder is not a folder here. DirectoryExists, by contrast, follows
// links.
bool IsDir(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsLink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// True for a dangling link too, because lstat looks at the link itself. That lets tests tell a
// removed link from one whose target is missing.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// readlink does not end its result with a NUL, so the string is built from the returned length. A
// failure gives an empty string.
std::string LinkTarget(const std::string& path) {
  char buffer[4096];
  const ssize_t n = readlink(path.c_str(), buffer, sizeof(buffer));
  return n < 0 ? std::string() : std::string(buffer, n);
}

// The mask 07777 drops the file type and keeps the permission bits along with setuid, setgid and
// sticky. A missing path gives 0.
unsigned Mode(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Messages logged by the code under test, kept here instead of the log file.
std::vector<std::string>* g_messages = nullptr;

bool CaptureLogLine(int severity,
                    const char* file,
                    int line,
                    size_t message_start,
                    const std::string& text) {
  // Lines that arrive while no test is collecting are dropped instead of reaching a null pointer.
  if (g_messages)
    g_messages->push_back(text.substr(message_start));
  return true;
}

// Looks for text anywhere in a captured message, so callers need not know what surrounds it. It
// needs g_messages to be set and therefore works only inside the fixture.
bool Logged(const std::string& text) {
  for (const std::string& message : *g_messages) {
    if (message.find(text) != std::string::npos)
      return true;
  }
  return false;
}

// GoogleTest builds a new fixture object for each test, so the folder and the list of messages
// start out empty each time.
class FileUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test works with paths built
    // on an empty root.
    ASSERT_FALSE(temp_.path().empty());
    root_ = temp_.path();
    g_messages = &messages_;
    logging::SetLogLineHandler(&CaptureLogLine);
  }
  // messages_ dies with the fixture, so the handler is detached and the pointer cleared while the
  // vector still exists.
  void TearDown() override {
    logging::SetLogLineHandler(nullptr);
    g_messages = nullptr;
  }

  std::string Child(const std::string& name) const { return root_ + "/" + name; }

  // A tree with a file, a subfolder with a file, and links to a file and a
  // folder outside the tree:
  //   tree/a.txt ("aaa"), tree/sub/b.bin ("bbbbb"),
  //   tree/file_link -> outside/big.dat, tree/dir_link -> outside.
  std::string MakeTree() {
    const std::string tree = Child("tree");
    const std::string outside = Child("outside");
    // EXPECT is used because an ASSERT macro returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_EQ(0, mkdir(tree.c_str(), 0755));
    EXPECT_EQ(0, mkdir((tree + "/sub").c_str(), 0755));
    EXPECT_EQ(0, mkdir(outside.c_str(), 0755));
    EXPECT_TRUE(test::WriteFile(tree + "/a.txt", "aaa"));
    EXPECT_TRUE(test::WriteFile(tree + "/sub/b.bin", "bbbbb"));
    // 100 bytes are far more than the 8 inside the tree, so a size that wrongly followed the link
    // stands out.
    EXPECT_TRUE(test::WriteFile(outside + "/big.dat", std::string(100, 'x')));
    // Both link targets are absolute, so the links still resolve after the tree has been moved or
    // copied elsewhere.
    EXPECT_EQ(0, symlink((outside + "/big.dat").c_str(), (tree + "/file_link").c_str()));
    EXPECT_EQ(0, symlink(outside.c_str(), (tree + "/dir_link").c_str()));
    return tree;
  }

  test::ScopedTempFolder temp_;
  std::string root_;
  std::vector<std::string> messages_;
};

TEST_F(FileUtilTest, PathExistsAndDirectoryExists) {
  const std::string file = Child("f");
  ASSERT_TRUE(test::WriteFile(file, "x"));
  ASSERT_EQ(0, symlink(root_.c_str(), Child("dir_link").c_str()));
  // A link whose target does not exist. PathExists follows links and reports false below, although
  // the link itself is there.
  ASSERT_EQ(0, symlink(Child("missing").c_str(), Child("dangling").c_str()));

  EXPECT_TRUE(PathExists(Path(file)));
  EXPECT_FALSE(DirectoryExists(Path(file)));
  EXPECT_TRUE(PathExists(Path(root_)));
  EXPECT_TRUE(DirectoryExists(Path(root_)));
  EXPECT_TRUE(DirectoryExists(Path(Child("dir_link"))));
  EXPECT_FALSE(PathExists(Path(Child("dangling"))));

  // Cleared first, so that the code read afterwards must come from this call and not from an
  // earlier failure.
  platform::SetLastError(0);
  EXPECT_FALSE(PathExists(Path(Child("missing"))));
  EXPECT_EQ(platform::kErrorFileNotFound, platform::GetLastError());
  EXPECT_FALSE(DirectoryExists(Path(Child("missing"))));
}

TEST_F(FileUtilTest, PathsWithEmbeddedNulAreRefused) {
  const std::string file = Child("f");
  ASSERT_TRUE(test::WriteFile(file, "x"));
  // Cut off at the NUL, as a C string would be, this text names the existing file. PathExists
  // would then report true and Delete would remove the file, which is why the whole path is
  // refused.
  const FilePath with_nul(UTF8ToWide(file) + string16(1, u'\0') + u"/../other");
  EXPECT_FALSE(PathExists(with_nul));
  EXPECT_FALSE(Delete(with_nul, true));
  EXPECT_EQ(platform::kErrorInvalidName, platform::GetLastError());
  EXPECT_TRUE(Exists(file));

  // A surrogate without its partner has no valid UTF-8 form. A converter that substitutes U+FFFD
  // would create a file with the bytes EF BF BD as its name, and the last check rules that out.
  const FilePath lone_surrogate(UTF8ToWide(root_) + u"/\xD800");
  EXPECT_EQ(-1, WriteFile(lone_surrogate, "x", 1));
  EXPECT_EQ(platform::kErrorInvalidName, platform::GetLastError());
  EXPECT_FALSE(Exists(root_ + "/\xEF\xBF\xBD")) << "no file named U+FFFD";
}

TEST_F(FileUtilTest, GetFileInfo) {
  const std::string file = Child("five");
  ASSERT_TRUE(test::WriteFile(file, "12345"));
  const time_t now = time(nullptr);

  // The default values matter because callers may read the structure before it is filled.
  PlatformFileInfo info;
  EXPECT_EQ(0, info.size);
  EXPECT_FALSE(info.is_directory);
  EXPECT_TRUE(info.last_modified.is_null());

  ASSERT_TRUE(GetFileInfo(Path(file), &info));
  EXPECT_EQ(5, info.size);
  EXPECT_FALSE(info.is_directory);
  EXPECT_FALSE(info.is_symbolic_link);
  // One minute of slack absorbs the difference between the clock read here and the time stamps of
  // the file system.
  EXPECT_LE(std::abs(info.last_modified.ToTimeT() - now), 60);
  EXPECT_LE(std::abs(info.creation_time.ToTimeT() - now), 60);
  EXPECT_FALSE(info.last_accessed.is_null());

  // Reuses the structure that was just filled for a file, so is_directory has to be overwritten.
  ASSERT_TRUE(GetFileInfo(Path(root_), &info));
  EXPECT_TRUE(info.is_directory);

  EXPECT_FALSE(GetFileInfo(Path(Child("missing")), &info));
}

// An existing folder counts as success, so callers need not check first. A file in the way is a
// failure, whether it is the last component or one above it.
TEST_F(FileUtilTest, CreateDirectory) {
  const std::string nested = Child("a/b/c");
  EXPECT_TRUE(CreateDirectory(Path(nested)));
  EXPECT_TRUE(IsDir(nested));
  EXPECT_TRUE(CreateDirectory(Path(nested))) << "an existing folder";
  EXPECT_TRUE(CreateDirectory(Path(nested + "/")));

  const std::string file = Child("file");
  ASSERT_TRUE(test::WriteFile(file, "x"));
  EXPECT_FALSE(CreateDirectory(Path(file)));
  EXPECT_EQ(platform::kErrorAlreadyExists, platform::GetLastError());
  EXPECT_TRUE(Logged("CreateDirectory(" + file + "), conflicts with existing file."));
  EXPECT_FALSE(CreateDirectory(Path(file + "/below")));
  EXPECT_FALSE(IsDir(file + "/below"));
}

TEST_F(FileUtilTest, CreateDirectoryRecursive) {
  // This function returns the error code itself, and 0 means success, unlike the bool returned by
  // CreateDirectory.
  EXPECT_EQ(0u, CreateDirectoryRecursive(UTF8ToWide(root_).c_str()));

  platform::SetLastError(0);
  // Only absolute paths are accepted. Relative, empty and null paths all give the same code, which
  // is also stored as the last error.
  EXPECT_EQ(platform::kErrorBadPathName, CreateDirectoryRecursive(u"relative/folder"));
  EXPECT_EQ(platform::kErrorBadPathName, platform::GetLastError());
  EXPECT_EQ(platform::kErrorBadPathName, CreateDirectoryRecursive(u""));
  EXPECT_EQ(platform::kErrorBadPathName, CreateDirectoryRecursive(nullptr));

  const std::string nested = Child("x/y/z");
  DirectoryAttributes attributes = {0700};
  EXPECT_EQ(0u, CreateDirectoryRecursive(UTF8ToWide(nested).c_str(), &attributes));
  EXPECT_TRUE(IsDir(nested));
  // The process mask can only be read by setting it, so it is set to 0 and put back at once. With
  // a mask of 022 the parents are expected to have 0755 and the last folder 0700.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(0700u & ~mask, Mode(nested)) << "attributes apply to the last folder";
  EXPECT_EQ(0777u & ~mask, Mode(Child("x")));
  EXPECT_EQ(0777u & ~mask, Mode(Child("x/y")));
  EXPECT_EQ(0u, CreateDirectoryRecursive(UTF8ToWide(nested).c_str()));

  // Doubled and trailing separators do not create extra levels.
  EXPECT_EQ(0u, CreateDirectoryRecursive(UTF8ToWide(Child("p//q/")).c_str()));
  EXPECT_TRUE(IsDir(Child("p/q")));

  const std::string file = Child("file");
  ASSERT_TRUE(test::WriteFile(file, "x"));
  EXPECT_EQ(platform::kErrorAlreadyExists,
            CreateDirectoryRecursive(UTF8ToWide(file).c_str()));
  // Only failure is required here, not a particular code; the next check shows that nothing was
  // created on the way.
  EXPECT_NE(0u, CreateDirectoryRecursive(UTF8ToWide(file + "/under/it").c_str()));
  EXPECT_FALSE(Exists(file + "/under"));
}

// Everything before the last separator is the parent. For "m/n/file.bbm" that is "m/n", and the
// file itself is not created.
TEST_F(FileUtilTest, CreateParentDirectory) {
  const std::string file = Child("m/n/file.bbm");
  EXPECT_EQ(0u, CreateParentDirectory(UTF8ToWide(file).c_str()));
  EXPECT_TRUE(IsDir(Child("m/n")));
  EXPECT_FALSE(Exists(file));
  EXPECT_EQ(0u, CreateParentDirectory(UTF8ToWide(file).c_str()));

  // With a trailing separator the last name belongs to the parent, so "m/o" itself is created.
  EXPECT_EQ(0u, CreateParentDirectory(UTF8ToWide(Child("m/o/")).c_str()));
  EXPECT_TRUE(IsDir(Child("m/o")));

  // The parent is the root, which already exists, so this succeeds. The path "/" alone has no name
  // below a parent and is refused.
  EXPECT_EQ(0u, CreateParentDirectory(u"/file-in-root"));
  EXPECT_EQ(platform::kErrorBadPathName, CreateParentDirectory(u"name-only.txt"));
  EXPECT_EQ(platform::kErrorBadPathName, platform::GetLastError());
  EXPECT_EQ(platform::kErrorBadPathName, CreateParentDirectory(u"/"));
  EXPECT_EQ(platform::kErrorBadPathName, CreateParentDirectory(u"relative/name.txt"));
  EXPECT_EQ(platform::kErrorBadPathName, CreateParentDirectory(nullptr));
}

TEST_F(FileUtilTest, DeleteFilesAndFolders) {
  // Something that is already gone counts as deleted, even when its parent folder is missing too.
  EXPECT_TRUE(Delete(Path(Child("missing")), false));
  EXPECT_TRUE(Delete(Path(Child("missing/below")), true));

  const std::string file = Child("file");
  ASSERT_TRUE(test::WriteFile(file, "x"));
  EXPECT_TRUE(Delete(Path(file), false));
  EXPECT_FALSE(Exists(file));

  const std::string empty = Child("empty");
  ASSERT_EQ(0, mkdir(empty.c_str(), 0755));
  EXPECT_TRUE(Delete(Path(empty), false));
  EXPECT_FALSE(Exists(empty));

  const std::string full = Child("full");
  ASSERT_EQ(0, mkdir(full.c_str(), 0755));
  ASSERT_TRUE(test::WriteFile(full + "/f", "x"));
  // Without the recursive flag only an empty folder may go. The refusal must leave the contents in
  // place, which the check on "f" confirms.
  EXPECT_FALSE(Delete(Path(full), false));
  EXPECT_EQ(platform::kErrorDirNotEmpty, platform::GetLastError());
  EXPECT_TRUE(Exists(full + "/f"));
  EXPECT_TRUE(Delete(Path(full), true));
  EXPECT_FALSE(Exists(full));
}

// The tree holds a link to a folder outside it. A walk that entered the link would delete big.dat,
// so its survival is the point of the test.
TEST_F(FileUtilTest, RecursiveDeleteDoesNotFollowLinks) {
  const std::string tree = MakeTree();
  EXPECT_TRUE(Delete(Path(tree), true));
  EXPECT_FALSE(Exists(tree));
  EXPECT_TRUE(Exists(Child("outside/big.dat")));
  EXPECT_TRUE(IsDir(Child("outside")));
}

// Each link is deleted with a different recursive flag, and neither call may reach through to the
// target.
TEST_F(FileUtilTest, DeleteOfALinkRemovesTheLinkOnly) {
  const std::string tree = MakeTree();
  EXPECT_TRUE(Delete(Path(tree + "/dir_link"), false));
  EXPECT_FALSE(Exists(tree + "/dir_link"));
  EXPECT_TRUE(Delete(Path(tree + "/file_link"), true));
  EXPECT_FALSE(Exists(tree + "/file_link"));
  EXPECT_TRUE(Exists(Child("outside/big.dat")));
}

// An existing target file is replaced by a move. A folder moves with its links still being links.
TEST_F(FileUtilTest, MoveFilesAndFolders) {
  const std::string from = Child("from.txt");
  const std::string to = Child("to.txt");
  ASSERT_TRUE(test::WriteFile(from, "new"));
  ASSERT_TRUE(test::WriteFile(to, "old contents"));
  EXPECT_TRUE(Move(Path(from), Path(to)));
  EXPECT_FALSE(Exists(from));
  EXPECT_EQ("new", test::ReadFile(to));

  const std::string tree = MakeTree();
  EXPECT_TRUE(Move(Path(tree), Path(Child("moved"))));
  EXPECT_FALSE(Exists(tree));
  EXPECT_EQ("aaa", test::ReadFile(Child("moved/a.txt")));
  EXPECT_TRUE(IsLink(Child("moved/dir_link")));

  platform::SetLastError(0);
  EXPECT_FALSE(Move(Path(Child("missing")), Path(Child("elsewhere"))));
  EXPECT_EQ(platform::kErrorFileNotFound, platform::GetLastError());
}

// rename(2) cannot replace a folder that has entries, so this case needs other handling: the
// source ends up under its own name inside the target, as "to/from/a", and the target's own file
// stays.
TEST_F(FileUtilTest, MoveOfAFolderOntoAFullFolderPutsItInside) {
  const std::string from = Child("from");
  const std::string to = Child("to");
  ASSERT_EQ(0, mkdir(from.c_str(), 0755));
  ASSERT_EQ(0, mkdir(to.c_str(), 0755));
  ASSERT_TRUE(test::WriteFile(from + "/a", "1"));
  ASSERT_TRUE(test::WriteFile(to + "/b", "2"));
  EXPECT_TRUE(Move(Path(from), Path(to)));
  EXPECT_FALSE(Exists(from));
  EXPECT_EQ("1", test::ReadFile(to + "/from/a"));
  EXPECT_EQ("2", test::ReadFile(to + "/b"));
}

// Renaming a folder onto a file fails with ENOTDIR. That is the code the caller must see, and both
// source and target must be left as they were.
TEST_F(FileUtilTest, MoveKeepsTheFirstErrorWhenTheCopyFails) {
  const std::string from = Child("from");
  const std::string file = Child("file");
  ASSERT_EQ(0, mkdir(from.c_str(), 0755));
  ASSERT_TRUE(test::WriteFile(file, "x"));
  EXPECT_FALSE(Move(Path(from), Path(file)));
  EXPECT_EQ(platform::ErrorFromErrno(ENOTDIR), platform::GetLastError());
  EXPECT_TRUE(IsDir(from));
  EXPECT_EQ("x", test::ReadFile(file));
}

TEST_F(FileUtilTest, ReplaceFile) {
  const std::string from = Child("from");
  const std::string to = Child("to");
  ASSERT_TRUE(test::WriteFile(from, "replacement"));
  EXPECT_TRUE(ReplaceFile(Path(from), Path(to))) << "a missing target is created";
  EXPECT_EQ("replacement", test::ReadFile(to));
  EXPECT_FALSE(Exists(from));
  // The first call moved the source away, so the same call now has nothing to move and fails.
  EXPECT_FALSE(ReplaceFile(Path(from), Path(to)));
}

// The target does not exist yet, so it becomes the copy of the tree itself: a.txt lands at
// "copy/a.txt", not at "copy/tree/a.txt". Compare the next test, where the target exists.
TEST_F(FileUtilTest, RecursiveCopyCopiesLinksAsLinks) {
  const std::string tree = MakeTree();
  const std::string copy = Child("copy");
  EXPECT_TRUE(CopyDirectory(Path(tree), Path(copy), true));

  EXPECT_EQ("aaa", test::ReadFile(copy + "/a.txt"));
  EXPECT_EQ("bbbbb", test::ReadFile(copy + "/sub/b.bin"));
  EXPECT_TRUE(IsLink(copy + "/file_link"));
  EXPECT_EQ(Child("outside/big.dat"), LinkTarget(copy + "/file_link"));
  EXPECT_TRUE(IsLink(copy + "/dir_link"));
  EXPECT_EQ(Child("outside"), LinkTarget(copy + "/dir_link"));
  EXPECT_TRUE(Exists(tree + "/a.txt")) << "the source stays";
}

// With an existing target the tree goes below it under its own name, and files already there are
// left alone.
TEST_F(FileUtilTest, RecursiveCopyIntoAnExistingFolder) {
  const std::string tree = MakeTree();
  const std::string target = Child("target");
  ASSERT_EQ(0, mkdir(target.c_str(), 0755));
  ASSERT_TRUE(test::WriteFile(target + "/keep", "k"));
  EXPECT_TRUE(CopyDirectory(Path(tree), Path(target), true));
  EXPECT_EQ("aaa", test::ReadFile(target + "/tree/a.txt"));
  EXPECT_EQ("k", test::ReadFile(target + "/keep"));

  // A second copy merges and overwrites.
  ASSERT_TRUE(test::WriteFile(tree + "/a.txt", "changed"));
  EXPECT_TRUE(CopyDirectory(Path(tree), Path(target), true));
  EXPECT_EQ("changed", test::ReadFile(target + "/tree/a.txt"));
}

// A walk that copies into the tree it is reading could meet its own output. Both forms are refused
// before anything is created: a new folder below the source, and an existing one in which
// "sub/tree" would have appeared.
TEST_F(FileUtilTest, RecursiveCopyIntoItselfFails) {
  const std::string tree = MakeTree();
  EXPECT_FALSE(CopyDirectory(Path(tree), Path(tree + "/sub/inner"), true));
  EXPECT_FALSE(Exists(tree + "/sub/inner"));
  EXPECT_FALSE(CopyDirectory(Path(tree), Path(tree + "/sub"), true));
  EXPECT_FALSE(Exists(tree + "/sub/tree"));
}

// Only real folders are skipped. dir_link is copied although it leads to a folder, because the
// link itself is what gets copied.
TEST_F(FileUtilTest, NonRecursiveCopyCopiesFilesOnly) {
  const std::string tree = MakeTree();
  const std::string copy = Child("flat");
  EXPECT_TRUE(CopyDirectory(Path(tree), Path(copy), false));
  EXPECT_EQ("aaa", test::ReadFile(copy + "/a.txt"));
  EXPECT_TRUE(IsLink(copy + "/file_link"));
  EXPECT_FALSE(Exists(copy + "/sub"));
  EXPECT_TRUE(IsLink(copy + "/dir_link")) << "a link is copied as a link";
}

// An existing folder as target receives the file under its old name, while a name that does not
// exist yet becomes the name of the copy.
TEST_F(FileUtilTest, CopyOfASingleFile) {
  const std::string file = Child("one.txt");
  ASSERT_TRUE(test::WriteFile(file, "1"));
  ASSERT_EQ(0, mkdir(Child("dest").c_str(), 0755));
  EXPECT_TRUE(CopyDirectory(Path(file), Path(Child("dest")), true));
  EXPECT_EQ("1", test::ReadFile(Child("dest/one.txt")));
  EXPECT_TRUE(CopyDirectory(Path(file), Path(Child("two.txt")), true));
  EXPECT_EQ("1", test::ReadFile(Child("two.txt")));
  EXPECT_FALSE(CopyDirectory(Path(Child("missing")), Path(Child("x")), true));
}

TEST_F(FileUtilTest, CopyAndDeleteDirectory) {
  const std::string tree = MakeTree();
  EXPECT_TRUE(CopyAndDeleteDirectory(Path(tree), Path(Child("moved"))));
  EXPECT_FALSE(Exists(tree));
  EXPECT_EQ("bbbbb", test::ReadFile(Child("moved/sub/b.bin")));
  EXPECT_TRUE(Exists(Child("outside/big.dat")));
}

// Opening the target for writing would truncate the very file that is being read. The paths need
// not look alike for that: a hard link has a different name for the same file, and copying into
// the file's own folder leads back to the same path.
TEST_F(FileUtilTest, CopyOntoItselfIsRefusedAndKeepsTheFile) {
  const std::string file = Child("same.txt");
  ASSERT_TRUE(test::WriteFile(file, "keep"));
  ASSERT_EQ(0, link(file.c_str(), Child("hard_link").c_str()));
  ASSERT_EQ(0, mkdir(Child("folder").c_str(), 0755));
  ASSERT_TRUE(test::WriteFile(Child("folder/inside.txt"), "inner"));
  struct Case {
    const char* name;
    std::string from;
    std::string to;
    bool recursive;
  };
  const Case cases[] = {
      {"same path", file, file, true},
      {"hard link", file, Child("hard_link"), true},
      {"its own folder", file, root_, true},
      {"folder onto itself, not recursive", Child("folder"), Child("folder"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::SetLastError(0);
    EXPECT_FALSE(CopyDirectory(Path(c.from), Path(c.to), c.recursive));
    EXPECT_EQ(platform::kErrorInvalidParameter, platform::GetLastError());
    EXPECT_EQ("keep", test::ReadFile(file));
    EXPECT_EQ("inner", test::ReadFile(Child("folder/inside.txt")));
  }
  // The delete step must not run after a refused copy, or the only copy of the data would be lost.
  EXPECT_FALSE(CopyAndDeleteDirectory(Path(file), Path(file)));
  EXPECT_EQ("keep", test::ReadFile(file));
}

// A chain of |depth| folders named "d" below |root| with a file "f" holding
// "end" at the bottom, made one level at a time.
void MakeDeepTree(const std::string& root, int depth) {
  ASSERT_EQ(0, mkdir(root.c_str(), 0755));
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    // Each level is made relative to the descriptor of the one above. The previous descriptor is
    // closed right away, so at most two are open at a time and depth is no limit here.
    ASSERT_EQ(0, mkdirat(fd, "d", 0755));
    const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
    ASSERT_GE(fd, 0);
  }
  const int file = openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(3, write(file, "end", 3));
  close(file);
  close(fd);
}

// The depth of the "d" chain below |root| and the text of its bottom file.
std::pair<int, std::string> DeepTreeShape(const std::string& root) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int depth = 0;
  // The loop ends when no further "d" can be opened, which leaves fd at the bottom folder, where
  // "f" is read. If the root cannot be opened, the body never runs and the result is depth 0 with
  // empty text.
  for (int next;
       fd >= 0 && (next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) >= 0;
       ++depth) {
    close(fd);
    fd = next;
  }
  char text[8] = {};
  const int file = fd < 0 ? -1 : openat(fd, "f", O_RDONLY | O_CLOEXEC);
  const ssize_t n = file < 0 ? 0 : read(file, text, sizeof(text));
  if (file >= 0)
    close(file);
  if (fd >= 0)
    close(fd);
  return {depth, std::string(text, n > 0 ? n : 0)};
}

// Deeper than the descriptors a process may hold at once: the walks keep one
// descriptor per tree, not one per level.
TEST_F(FileUtilTest, TreesDeeperThanTheDescriptorLimitAreWalked) {
  // More than the 1024 descriptors allowed below, so a walk that held one for each level would run
  // out before reaching the bottom.
  const int kDepth = 1500;
  const std::string tree = Child("deep");
  const std::string copy = Child("deep_copy");
  MakeDeepTree(tree, kDepth);
  // The usual limit of 1024 descriptors, or less, whatever this machine allows.
  struct rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  struct rlimit limited = saved;
  // Only the soft limit is lowered and never above its current value, so the saved one can be put
  // back without special rights.
  limited.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 1024);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limited));

  // Three bytes are the text "end"; the 1500 folders add nothing to the size.
  EXPECT_EQ(3, ComputeDirectorySize(Path(tree)));
  EXPECT_TRUE(CopyDirectory(Path(tree), Path(copy), true));
  EXPECT_EQ(std::make_pair(kDepth, std::string("end")), DeepTreeShape(copy));
  // Deleting the source here also prepares the next step: with "deep" missing, the copy moved back
  // takes that name instead of landing inside it.
  EXPECT_TRUE(Delete(Path(tree), true));
  EXPECT_FALSE(Exists(tree));
  EXPECT_TRUE(CopyAndDeleteDirectory(Path(copy), Path(tree)));
  EXPECT_FALSE(Exists(copy));
  EXPECT_EQ(std::make_pair(kDepth, std::string("end")), DeepTreeShape(tree));
  EXPECT_TRUE(Delete(Path(tree), true));
  EXPECT_FALSE(Exists(tree));
  // The checks since the limit was lowered use EXPECT, which carries on after a failure, so this
  // line is still reached and later tests get the full limit back.
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
}

TEST_F(FileUtilTest, WriteFileAndReadFile) {
  const FilePath file = Path(Child("data"));
  EXPECT_EQ(5, WriteFile(file, "hello", 5));
  char buffer[16] = {};
  EXPECT_EQ(5, ReadFile(file, buffer, 5));
  EXPECT_EQ("hello", std::string(buffer, 5));
  EXPECT_EQ(3, ReadFile(file, buffer, 3));
  // A read must deliver the full number of bytes asked for. The file holds 5, so asking for 10 is
  // a failure and not a short read.
  EXPECT_EQ(-1, ReadFile(file, buffer, 10)) << "the file is shorter";
  EXPECT_EQ(0, ReadFile(file, buffer, 0));
  EXPECT_EQ(-1, ReadFile(Path(Child("missing")), buffer, 1));
  EXPECT_EQ(-1, ReadFile(Path(root_), buffer, 1)) << "a folder cannot be read";

  EXPECT_EQ(2, WriteFile(file, "ab", 2));
  EXPECT_EQ("ab", test::ReadFile(Child("data"))) << "an existing file is truncated";
  // Writing nothing is a success that returns 0 and still empties the file.
  EXPECT_EQ(0, WriteFile(file, "", 0));
  EXPECT_EQ("", test::ReadFile(Child("data")));

  // Missing folders are not created on the way. The log must name both the path and the translated
  // error code.
  EXPECT_EQ(-1, WriteFile(Path(Child("no/such/folder/file")), "x", 1));
  EXPECT_TRUE(Logged("CreateFile failed for path " + Child("no/such/folder/file") +
                     " error code=" + std::to_string(platform::ErrorFromErrno(ENOENT))));
}

TEST_F(FileUtilTest, WriteFileFailsWhileAnotherHolderLocksTheFile) {
  const std::string file = Child("locked");
  ASSERT_TRUE(test::WriteFile(file, "original"));
  // A separate open of the same file plays the part of another holder. It stays open until Close
  // below.
  win::ScopedHandle holder(open(file.c_str(), O_RDWR));
  ASSERT_TRUE(holder.IsValid());
  ASSERT_TRUE(platform::TryLockFile(holder.Get()));

  EXPECT_EQ(-1, WriteFile(Path(file), "new", 3));
  EXPECT_EQ(platform::kErrorSharingViolation, platform::GetLastError());
  // The lock has to be tested before the file is truncated; opening with truncation would have
  // wiped the text before the conflict was noticed.
  EXPECT_EQ("original", test::ReadFile(file)) << "nothing was truncated";

  holder.Close();
  EXPECT_EQ(3, WriteFile(Path(file), "new", 3));
  EXPECT_EQ("new", test::ReadFile(file));
}

TEST_F(FileUtilTest, ReadFileToString) {
  const std::string file = Child("text");
  // The pattern runs through all 256 byte values, NUL included, because 7 shares no factor with
  // 256: index 36 gives 252, and index 37 gives 259, which wraps to 3. Content cut at a NUL would
  // fail the comparison.
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(test::WriteFile(file, big));

  std::string contents = "prefix:";
  EXPECT_TRUE(ReadFileToString(Path(file), &contents));
  EXPECT_EQ("prefix:" + big, contents) << "the content is appended";
  // A null output is allowed and only tells whether the file can be read.
  EXPECT_TRUE(ReadFileToString(Path(file), nullptr));

  contents = "unchanged";
  EXPECT_FALSE(ReadFileToString(Path(Child("missing")), &contents));
  EXPECT_EQ("unchanged", contents);
}

TEST_F(FileUtilTest, ReadFileToStringReportsReadErrors) {
  std::string contents = "unchanged";
  // On Linux a folder can be opened for reading, and only the read itself fails, with EISDIR. This
  // covers an error after a successful open, in which case the output must also stay unchanged.
  EXPECT_FALSE(ReadFileToString(Path(root_), &contents)) << "reading a folder fails";
  EXPECT_EQ("unchanged", contents);
  EXPECT_EQ(platform::ErrorFromErrno(EISDIR), platform::GetLastError());
}

TEST_F(FileUtilTest, OpenFileAndCloseFile) {
  // Closing a null file counts as success, so a caller can pass on the result of a failed
  // OpenFile.
  EXPECT_TRUE(CloseFile(nullptr));
  EXPECT_EQ(nullptr, OpenFile(Path(Child("missing")), "rb"));

  FILE* file = OpenFile(Path(Child("new")), "wb");
  ASSERT_NE(nullptr, file);
  // The close-on-exec flag keeps the descriptor from leaking into programs that this process
  // starts.
  EXPECT_TRUE(fcntl(fileno(file), F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(3u, fwrite("abc", 1, 3, file));
  EXPECT_TRUE(CloseFile(file));
  EXPECT_EQ("abc", test::ReadFile(Child("new")));
}

// Points TMPDIR at the test's own folder, so that temporary files land where they are removed
// along with it.
class TempFileTest : public FileUtilTest {
 protected:
  void SetUp() override {
    // Has to come first, because root_ is empty until the base class has set it.
    FileUtilTest::SetUp();
    const char* old = getenv("TMPDIR");
    had_tmpdir_ = old != nullptr;
    if (old)
      old_tmpdir_ = old;
    setenv("TMPDIR", root_.c_str(), 1);
  }
  void TearDown() override {
    if (had_tmpdir_)
      setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

  // Kept apart from the text, since a variable that was not set must be removed again and not set
  // to an empty value.
  bool had_tmpdir_ = false;
  std::string old_tmpdir_;
};

TEST_F(TempFileTest, GetTempDirIsThePrivateFolder) {
  FilePath temp;
  ASSERT_TRUE(GetTempDir(&temp));
  EXPECT_EQ(platform::PrivateTempFolder(), Native(temp));
  // The temporary folder has to be usable as a parent path and lie below TMPDIR, not be TMPDIR
  // itself.
  EXPECT_TRUE(temp.IsParent(temp.Append(u"x")));
  EXPECT_TRUE(Path(root_).IsParent(temp));
  // Access for the owner alone keeps other users out of the files inside.
  EXPECT_EQ(0700u, Mode(Native(temp)));
  EXPECT_NE(u'/', temp.value().back());
}

TEST_F(TempFileTest, CreateTemporaryFileInDir) {
  FilePath first;
  FilePath second;
  ASSERT_TRUE(CreateTemporaryFileInDir(Path(root_), &first));
  ASSERT_TRUE(CreateTemporaryFileInDir(Path(root_), &second));
  // Both files exist at the same time, so the second call must pick another name.
  EXPECT_NE(first, second);
  EXPECT_EQ(Path(root_), first.DirName());
  EXPECT_EQ(u".tmp", first.Extension());
  EXPECT_EQ("", test::ReadFile(Native(first)));
  EXPECT_TRUE(Exists(Native(first)));
  EXPECT_EQ(0600u, Mode(Native(first)));

  // A failed call must leave the caller's path as it was.
  FilePath unchanged(u"/unchanged");
  EXPECT_FALSE(CreateTemporaryFileInDir(Path(Child("missing")), &unchanged));
  EXPECT_EQ(u"/unchanged", unchanged.value());
  EXPECT_TRUE(Logged("Failed to get temporary file name in " + Child("missing")));
}

TEST_F(TempFileTest, CreateTemporaryFileAndOpen) {
  FilePath temp_dir;
  ASSERT_TRUE(GetTempDir(&temp_dir));

  FilePath path;
  ASSERT_TRUE(CreateTemporaryFile(&path));
  EXPECT_EQ(temp_dir, path.DirName());
  EXPECT_TRUE(Exists(Native(path)));

  FilePath opened;
  FILE* file = CreateAndOpenTemporaryFile(&opened);
  ASSERT_NE(nullptr, file);
  EXPECT_EQ(temp_dir, opened.DirName());
  EXPECT_EQ(2u, fwrite("hi", 1, 2, file));
  EXPECT_TRUE(CloseFile(file));
  // Reading the text back by name proves that the returned path and the open stream refer to the
  // same file.
  EXPECT_EQ("hi", test::ReadFile(Native(opened)));

  file = CreateAndOpenTemporaryFileInDir(Path(root_), &opened);
  ASSERT_NE(nullptr, file);
  EXPECT_EQ(Path(root_), opened.DirName());
  EXPECT_TRUE(CloseFile(file));
  EXPECT_EQ(nullptr, CreateAndOpenTemporaryFileInDir(Path(Child("missing")), &opened));
}

TEST_F(TempFileTest, CreateTemporaryDirInDir) {
  // Collects the paths so that a name handed out twice shows up as a set smaller than five.
  std::set<FilePath> made;
  for (int i = 0; i < 5; ++i) {
    FilePath dir;
    ASSERT_TRUE(CreateTemporaryDirInDir(Path(root_), u"pre", &dir));
    EXPECT_EQ(Path(root_), dir.DirName());
    const std::string name = Native(dir.BaseName());
    ASSERT_EQ(0u, name.find("pre"));
    // Skips the three letters of "pre"; the rest must be a plain decimal number below 32767.
    const std::string number = name.substr(3);
    ASSERT_FALSE(number.empty());
    EXPECT_EQ(std::string::npos, number.find_first_not_of("0123456789"));
    EXPECT_LT(std::stoi(number), 32767);
    EXPECT_TRUE(IsDir(Native(dir)));
    EXPECT_EQ(0700u, Mode(Native(dir)));
    made.insert(dir);
  }
  EXPECT_EQ(5u, made.size());

  FilePath dir;
  EXPECT_FALSE(CreateTemporaryDirInDir(Path(Child("missing")), u"p", &dir));

  FilePath temp_dir;
  ASSERT_TRUE(GetTempDir(&temp_dir));
  // Without a folder argument the new one goes into the folder that GetTempDir reports.
  ASSERT_TRUE(CreateNewTempDirectory(u"new", &dir));
  EXPECT_EQ(temp_dir, dir.DirName());
}

TEST_F(FileUtilTest, CurrentDirectory) {
  FilePath original;
  ASSERT_TRUE(GetCurrentDirectory(&original));
  EXPECT_TRUE(original.IsAbsolute());

  char real[PATH_MAX];
  // The system reports the current folder with links resolved, so the expected path is resolved
  // too, in case the temporary folder lies behind a link.
  ASSERT_NE(nullptr, realpath(root_.c_str(), real));
  ASSERT_TRUE(SetCurrentDirectory(Path(root_)));
  FilePath current;
  EXPECT_TRUE(GetCurrentDirectory(&current));
  EXPECT_EQ(Path(real), current);

  EXPECT_FALSE(SetCurrentDirectory(Path(Child("missing"))));
  // The current folder belongs to the whole process, and this one is removed after the test, so
  // the old one is put back.
  ASSERT_TRUE(SetCurrentDirectory(original));
}

// The result comes from the text alone; these folders need not exist. "/a/./b/../c//d/" drops ".",
// lets ".." cancel "b", and loses the extra separators, giving "/a/c/d". A ".." at the root has no
// effect, and the double root becomes a single one.
TEST_F(FileUtilTest, AbsolutePath) {
  struct Case {
    const char16* input;
    const char16* expected;
  } const cases[] = {
      {u"/a/./b/../c//d/", u"/a/c/d"},       {u"/..", u"/"},           {u"/", u"/"},
      {u"//server/share", u"/server/share"}, {u"/a/b/../../..", u"/"},
  };
  for (const Case& c : cases) {
    FilePath path(c.input);
    EXPECT_TRUE(AbsolutePath(&path));
    EXPECT_EQ(c.expected, path.value());
  }

  FilePath current;
  ASSERT_TRUE(GetCurrentDirectory(&current));
  // A relative path is placed below the current folder after "x/.." has cancelled out, though no
  // folder named x was made.
  FilePath relative(u"x/../y/z");
  EXPECT_TRUE(AbsolutePath(&relative));
  EXPECT_EQ(current.Append(u"y/z"), relative);

  FilePath empty;
  EXPECT_FALSE(AbsolutePath(&empty));
}

TEST_F(FileUtilTest, CountFilesCreatedAfter) {
  ASSERT_TRUE(test::WriteFile(Child("one"), "1"));
  ASSERT_EQ(0, mkdir(Child("two").c_str(), 0755));
  // Folders count as well as files, hence 2. A null time lies before everything.
  EXPECT_EQ(2, CountFilesCreatedAfter(Path(root_), Time()));
  // One hour on either side keeps the result independent of small clock differences.
  EXPECT_EQ(2,
            CountFilesCreatedAfter(Path(root_), Time::Now() - TimeDelta::FromHours(1)));
  EXPECT_EQ(0,
            CountFilesCreatedAfter(Path(root_), Time::Now() + TimeDelta::FromHours(1)));
  EXPECT_EQ(0, CountFilesCreatedAfter(Path(Child("missing")), Time()));
}

TEST_F(FileUtilTest, ComputeSizes) {
  const std::string tree = MakeTree();
  EXPECT_EQ(8, ComputeDirectorySize(Path(tree))) << "3 + 5 bytes; links not followed";
  EXPECT_EQ(0, ComputeDirectorySize(Path(Child("missing"))));

  // The upper-case extension must match "*.txt", so the sum is 3 bytes of a.txt plus 4 of this
  // file, 7 in all. The 5 bytes of b.bin lie in a subfolder and are not counted.
  ASSERT_TRUE(test::WriteFile(tree + "/c.TXT", "cccc"));
  EXPECT_EQ(7, ComputeFilesSize(Path(tree), u"*.txt"));
  EXPECT_EQ(7, ComputeFilesSize(Path(tree), u"*.*")) << "folders and links count 0";
  EXPECT_EQ(7, ComputeFilesSize(Path(tree), u"*"));
  EXPECT_EQ(3, ComputeFilesSize(Path(tree), u"a.*"));
  EXPECT_EQ(0, ComputeFilesSize(Path(tree), u"*.bin")) << "not recursive";
}

// Some patterns mean more than their characters say: "*.*" matches names without a dot, "abc.*"
// also matches plain "abc", and "*." matches only names that have no extension. An empty pattern
// matches everything, while '?' stands for exactly one character, so "a?c" does not match "ac".
TEST(FilePatternTest, WindowsMeaning) {
  struct Case {
    const char16* name;
    const char16* pattern;
    bool expected;
  } const cases[] = {
      {u"a.txt", u"*.*", true},      {u"noext", u"*.*", true},
      {u".hidden", u"*.*", true},    {u"a.txt", u"*", true},
      {u"a.txt", u"", true},         {u"a.txt", u"*.txt", true},
      {u"A.TXT", u"*.txt", true},    {u"a.txt.bak", u"*.txt", false},
      {u"a.dmp", u"*.dmp", true},    {u"abc", u"a?c", true},
      {u"ac", u"a?c", false},        {u"abc", u"abc.*", true},
      {u"abc.d", u"abc.*", true},    {u"abd", u"abc.*", false},
      {u"noext", u"*.", true},       {u"a.b", u"*.", false},
      {u"x12.log", u"x*.log", true}, {u"\u00E9T\u00C9.log", u"\u00C9t\u00E9*", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, MatchesFilePattern(c.name, c.pattern))
        << FilePath(c.name) << " / " << FilePath(c.pattern);
  }
}

// Deleting after a reboot is refused with its own error code, so callers can tell it from a failed
// delete. Mapping a device path hands an absolute path back unchanged and rejects a relative one.
TEST(FileUtilLinuxTest, WindowsOnlyOperations) {
  EXPECT_FALSE(DeleteAfterReboot(FilePath(u"/tmp/x")));
  EXPECT_EQ(platform::kErrorNotSupported, platform::GetLastError());

  FilePath mapped;
  EXPECT_TRUE(DevicePathToDriveLetterPath(FilePath(u"/dev/x/y"), &mapped));
  EXPECT_EQ(u"/dev/x/y", mapped.value());
  EXPECT_FALSE(DevicePathToDriveLetterPath(FilePath(u"x/y"), &mapped));
}

}  // namespace
}  // namespace file_util
}  // namespace base
