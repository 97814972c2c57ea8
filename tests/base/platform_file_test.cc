/*
 * Exercises the platform file calls on real files: opening under the different disposition and
 * sharing flags, positioned reads and writes, resizing, timestamps and deletion on close. Each
 * test builds its own temporary folder, so no test depends on files left by another. Opens are
 * judged by the returned handle together with the error output or the last error value, and often
 * by what the file holds afterwards. Where a lock or a permission depends on the process, a forked
 * child does part of the work and reports back through its exit status or a pipe.
 */
#include "base/platform_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/file_util.h"
#include "base/utf_string_conversions.h"
#include "gtest/gtest.h"
#include "platform/error_codes.h"
#include "tests/support/test_support.h"

namespace base {
namespace {

// The LL suffix makes the product 64 bits wide; 2^32 does not fit a 32-bit int.
const int64 kFourGiB = 4LL * 1024 * 1024 * 1024;

// Lets the tests keep names as UTF-8, which the POSIX calls and test helpers take, and widen them
// only where a FilePath is needed.
FilePath Path(const std::string& utf8) {
  return FilePath(UTF8ToWide(utf8));
}

// lstat does not follow links, so a symbolic link counts as existing even when its target is gone.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Closes the descriptor when the test ends, also after a failed assertion.
class ScopedPlatformFile {
 public:
  explicit ScopedPlatformFile(PlatformFile file) : file_(file) {}
  ~ScopedPlatformFile() {
    // An open that was refused can be wrapped too; there is then nothing to close.
    if (file_ != kInvalidPlatformFileValue) {
      // EXPECT rather than ASSERT, because an ASSERT returns from its function and cannot be used
      // in a destructor.
      EXPECT_TRUE(ClosePlatformFile(file_));
    }
  }
  // A copy would close the same descriptor a second time, by when its number may belong to another
  // file.
  ScopedPlatformFile(const ScopedPlatformFile&) = delete;
  ScopedPlatformFile& operator=(const ScopedPlatformFile&) = delete;

  PlatformFile get() const { return file_; }
  bool is_valid() const { return file_ != kInvalidPlatformFileValue; }
  bool Close() {
    const PlatformFile file = file_;
    // Cleared before closing, so the destructor does not close the descriptor again even if this
    // close fails.
    file_ = kInvalidPlatformFileValue;
    return ClosePlatformFile(file);
  }

 private:
  PlatformFile file_;
};

// One open and its complete expected outcome. The name doubles as the test name suffix, so it must
// be unique and hold only letters, digits or underscores.
struct OpenCase {
  const char* name;
  bool file_exists;
  int flags;
  PlatformFileError error;
  // True when the open made a new file or replaced the old contents through CREATE_ALWAYS;
  // TRUNCATE empties a file but leaves this false.
  bool created;
  // Not always kErrorSuccess when the open succeeds: OPEN_ALWAYS and CREATE_ALWAYS report
  // kErrorAlreadyExists if they found the file there.
  platform::ErrorCode last_error;
  // The file's contents afterwards ("x" marks a missing file); the existing
  // file holds "old".
  const char* contents_after;
};

// Covers each disposition with and without an existing file. The refused rows for an existing file
// also check that "old" survives, so a bad flag combination must be rejected before anything is
// truncated.
const OpenCase kOpenCases[] = {
    {"OpenMissing", false, PLATFORM_FILE_OPEN | PLATFORM_FILE_READ,
     PLATFORM_FILE_ERROR_NOT_FOUND, false, platform::kErrorFileNotFound, "x"},
    {"OpenExisting", true, PLATFORM_FILE_OPEN | PLATFORM_FILE_READ, PLATFORM_FILE_OK,
     false, platform::kErrorSuccess, "old"},
    {"CreateMissing", false, PLATFORM_FILE_CREATE | PLATFORM_FILE_WRITE, PLATFORM_FILE_OK,
     true, platform::kErrorSuccess, ""},
    {"CreateExisting", true, PLATFORM_FILE_CREATE | PLATFORM_FILE_WRITE,
     PLATFORM_FILE_ERROR_EXISTS, false, platform::kErrorFileExists, "old"},
    {"OpenAlwaysMissing", false, PLATFORM_FILE_OPEN_ALWAYS | PLATFORM_FILE_WRITE,
     PLATFORM_FILE_OK, true, platform::kErrorSuccess, ""},
    {"OpenAlwaysExisting", true, PLATFORM_FILE_OPEN_ALWAYS | PLATFORM_FILE_WRITE,
     PLATFORM_FILE_OK, false, platform::kErrorAlreadyExists, "old"},
    {"CreateAlwaysMissing", false, PLATFORM_FILE_CREATE_ALWAYS | PLATFORM_FILE_WRITE,
     PLATFORM_FILE_OK, true, platform::kErrorSuccess, ""},
    {"CreateAlwaysExisting", true, PLATFORM_FILE_CREATE_ALWAYS | PLATFORM_FILE_WRITE,
     PLATFORM_FILE_OK, true, platform::kErrorAlreadyExists, ""},
    {"CreateAlwaysReadOnlyAccess", true, PLATFORM_FILE_CREATE_ALWAYS | PLATFORM_FILE_READ,
     PLATFORM_FILE_OK, true, platform::kErrorAlreadyExists, ""},
    {"TruncateExisting", true, PLATFORM_FILE_TRUNCATE | PLATFORM_FILE_WRITE,
     PLATFORM_FILE_OK, false, platform::kErrorSuccess, ""},
    {"TruncateMissing", false, PLATFORM_FILE_TRUNCATE | PLATFORM_FILE_WRITE,
     PLATFORM_FILE_ERROR_NOT_FOUND, false, platform::kErrorFileNotFound, "x"},
    {"TruncateWithoutWrite", true, PLATFORM_FILE_TRUNCATE | PLATFORM_FILE_READ,
     PLATFORM_FILE_ERROR_FAILED, false, platform::kErrorInvalidParameter, "old"},
    {"NoDisposition", true, PLATFORM_FILE_READ | PLATFORM_FILE_WRITE,
     PLATFORM_FILE_ERROR_FAILED, false, platform::kErrorInvalidParameter, "old"},
    // Later disposition flags replace earlier ones.
    {"OpenAndCreateAlways", true,
     PLATFORM_FILE_OPEN | PLATFORM_FILE_CREATE_ALWAYS | PLATFORM_FILE_WRITE,
     PLATFORM_FILE_OK, true, platform::kErrorAlreadyExists, ""},
    {"HintsIgnored", false,
     PLATFORM_FILE_CREATE | PLATFORM_FILE_WRITE | PLATFORM_FILE_ASYNC |
         PLATFORM_FILE_TEMPORARY | PLATFORM_FILE_HIDDEN | PLATFORM_FILE_WRITE_ATTRIBUTES |
         PLATFORM_FILE_SHARE_DELETE,
     PLATFORM_FILE_OK, true, platform::kErrorSuccess, ""},
};

// googletest finds this by argument-dependent lookup and prints the row's name in place of the raw
// bytes of the struct.
void PrintTo(const OpenCase& c, std::ostream* out) {
  *out << c.name;
}

class PlatformFileOpenTest : public testing::TestWithParam<OpenCase> {};

TEST_P(PlatformFileOpenTest, ResultCreatedFlagAndContents) {
  const OpenCase& c = GetParam();
  test::ScopedTempFolder temp;
  const std::string file = temp.Child("file");
  if (c.file_exists) {
    ASSERT_TRUE(test::WriteFile(file, "old"));
  }

  // Starts as the opposite of the expected value, so a call that leaves the output unset fails the
  // test.
  bool created = !c.created;
  // No row expects this error, so it too shows up if it is left in place.
  PlatformFileError error = PLATFORM_FILE_ERROR_IN_USE;
  // A stale value that the call must overwrite even on success: OpenExisting, for one, expects
  // kErrorSuccess afterwards.
  platform::SetLastError(12345);
  ScopedPlatformFile opened(CreatePlatformFile(Path(file), c.flags, &created, &error));
  EXPECT_EQ(c.error, error);
  EXPECT_EQ(c.error == PLATFORM_FILE_OK, opened.is_valid());
  EXPECT_EQ(c.created, created);
  EXPECT_EQ(c.last_error, platform::GetLastError());
  // Converted to std::string to compare the text; two char pointers would compare addresses.
  if (std::string(c.contents_after) == "x")
    EXPECT_FALSE(Exists(file));
  else
    EXPECT_EQ(c.contents_after, test::ReadFile(file));
}

INSTANTIATE_TEST_SUITE_P(Flags,
                         PlatformFileOpenTest,
                         testing::ValuesIn(kOpenCases),
                         [](const testing::TestParamInfo<OpenCase>& info) {
                           // Gives names such as
                           // Flags/PlatformFileOpenTest.ResultCreatedFlagAndContents/OpenMissing,
                           // which a test filter can select.
                           return std::string(info.param.name);
                         });

// Passes null for both outputs on a successful open and on a failing one, since each path has its
// own results to store.
TEST(PlatformFileTest, OptionalOutputsMayBeNull) {
  test::ScopedTempFolder temp;
  ScopedPlatformFile file(CreatePlatformFile(Path(temp.Child("f")),
                                             PLATFORM_FILE_CREATE | PLATFORM_FILE_WRITE,
                                             nullptr, nullptr));
  EXPECT_TRUE(file.is_valid());
  // The file now exists, so the same CREATE must fail, this time with nowhere to put the error.
  EXPECT_EQ(
      kInvalidPlatformFileValue,
      CreatePlatformFile(Path(temp.Child("f")),
                         PLATFORM_FILE_CREATE | PLATFORM_FILE_WRITE, nullptr, nullptr));
}

// A missing parent differs from a missing file: "no/such" gives the general FAILED with
// kErrorPathNotFound, while OpenMissing above gives NOT_FOUND. A directory is refused with access
// denied, except under CREATE, where the name being taken comes first.
TEST(PlatformFileTest, PathErrors) {
  test::ScopedTempFolder temp;
  ASSERT_EQ(0, mkdir(temp.Child("dir").c_str(), 0700));
  // A regular file that "plain/child" uses as if it were a directory; this must look the same as a
  // missing parent.
  ASSERT_TRUE(test::WriteFile(temp.Child("plain"), "x"));
  struct Case {
    std::string path;
    int flags;
    PlatformFileError error;
    platform::ErrorCode last_error;
  } cases[] = {
      {temp.Child("no/such"), PLATFORM_FILE_OPEN | PLATFORM_FILE_READ,
       PLATFORM_FILE_ERROR_FAILED, platform::kErrorPathNotFound},
      {temp.Child("no/such"), PLATFORM_FILE_CREATE | PLATFORM_FILE_WRITE,
       PLATFORM_FILE_ERROR_FAILED, platform::kErrorPathNotFound},
      {temp.Child("plain/child"), PLATFORM_FILE_OPEN | PLATFORM_FILE_READ,
       PLATFORM_FILE_ERROR_FAILED, platform::kErrorPathNotFound},
      {temp.Child("dir"), PLATFORM_FILE_OPEN | PLATFORM_FILE_READ,
       PLATFORM_FILE_ERROR_ACCESS_DENIED, platform::kErrorAccessDenied},
      {temp.Child("dir"), PLATFORM_FILE_OPEN_ALWAYS | PLATFORM_FILE_WRITE,
       PLATFORM_FILE_ERROR_ACCESS_DENIED, platform::kErrorAccessDenied},
      {temp.Child("dir"), PLATFORM_FILE_CREATE | PLATFORM_FILE_WRITE,
       PLATFORM_FILE_ERROR_EXISTS, platform::kErrorFileExists},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Reset for each case, so an error left over from the previous one cannot satisfy the check.
    PlatformFileError error = PLATFORM_FILE_OK;
    EXPECT_EQ(kInvalidPlatformFileValue,
              CreatePlatformFile(Path(c.path), c.flags, nullptr, &error));
    EXPECT_EQ(c.error, error);
    EXPECT_EQ(c.last_error, platform::GetLastError());
  }

  // A lone surrogate has no UTF-8 form: refused rather than opening the file
  // whose name holds U+FFFD instead.
  string16 bad = UTF8ToWide(temp.path()) + u"/x";
  // 0xD800 is the first half of a surrogate pair, and here no second half follows.
  bad.push_back(0xD800);
  // This is the file a replacing conversion would reach. Without it such a conversion would merely
  // report a missing file; with it the open would succeed and fail the test.
  ASSERT_TRUE(test::WriteFile(temp.Child("x\xEF\xBF\xBD"), "other"));
  PlatformFileError error = PLATFORM_FILE_OK;
  EXPECT_EQ(kInvalidPlatformFileValue,
            CreatePlatformFile(FilePath(bad), PLATFORM_FILE_OPEN | PLATFORM_FILE_READ,
                               nullptr, &error));
  EXPECT_EQ(PLATFORM_FILE_ERROR_FAILED, error);
  EXPECT_EQ(platform::kErrorInvalidName, platform::GetLastError());
}

// Opens that the permissions forbid, as a bit set of the checks that failed
// (0 when all held).
int PermissionCheckFailures(const test::ScopedTempFolder& temp) {
  // Bit 1 stands for the read-only file and bit 2 for the locked folder, so 3 means both checks
  // failed. The value must stay small enough for an exit status, as the root branch of the caller
  // passes it through _exit.
  int failures = 0;
  PlatformFileError error = PLATFORM_FILE_OK;
  // Both conditions matter: the open has to fail, and for lack of permission rather than for
  // another reason.
  if (CreatePlatformFile(Path(temp.Child("readonly")),
                         PLATFORM_FILE_OPEN | PLATFORM_FILE_WRITE, nullptr,
                         &error) != kInvalidPlatformFileValue ||
      error != PLATFORM_FILE_ERROR_ACCESS_DENIED) {
    failures |= 1;
  }
  // Creating a file needs write permission on its folder, which mode 0555 withholds. The last
  // error is checked here as well, to tell this from a missing parent.
  if (CreatePlatformFile(Path(temp.Child("locked/new")),
                         PLATFORM_FILE_CREATE | PLATFORM_FILE_WRITE, nullptr,
                         &error) != kInvalidPlatformFileValue ||
      error != PLATFORM_FILE_ERROR_ACCESS_DENIED ||
      platform::GetLastError() != platform::kErrorAccessDenied) {
    failures |= 2;
  }
  return failures;
}

// Runs the checks directly for an ordinary user. Under root they run in a child that has given up
// its privileges.
TEST(PlatformFileTest, PermissionErrorsAreAccessDenied) {
  test::ScopedTempFolder temp;
  ASSERT_TRUE(test::WriteFile(temp.Child("readonly"), "x"));
  ASSERT_EQ(0, chmod(temp.Child("readonly").c_str(), 0444));
  ASSERT_EQ(0, mkdir(temp.Child("locked").c_str(), 0555));
  if (geteuid() != 0) {
    EXPECT_EQ(0, PermissionCheckFailures(temp));
    return;
  }
  // Permissions do not bind root: check as an unprivileged user.
  ASSERT_EQ(0, chmod(temp.path().c_str(), 0755));
  // The identity change cannot be undone, so it is confined to a child. The 0755 set just before
  // lets that child search the temp folder; otherwise the folder itself would deny access and the
  // checks would pass for the wrong reason.
  const pid_t pid = fork();
  if (pid == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    // Exit status 100 keeps a failed switch apart from the check results 0 to 3.
    if (setgid(65534) != 0 || setuid(65534) != 0)
      _exit(100);
    // _exit ends the child without running the destructor of temp or the remaining tests, both of
    // which belong to the parent.
    _exit(PermissionCheckFailures(temp));
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  // The exit status has a meaning only after a normal exit; a child killed by a signal fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// OPEN_ALWAYS lets the same flags serve the first open, which creates the file, and later ones,
// which find it. Both exclusive flags together shut out other exclusive readers and writers.
const int kExclusive = PLATFORM_FILE_OPEN_ALWAYS | PLATFORM_FILE_READ |
                       PLATFORM_FILE_WRITE | PLATFORM_FILE_EXCLUSIVE_READ |
                       PLATFORM_FILE_EXCLUSIVE_WRITE;

// Two opens in one process must conflict as well. POSIX record locks taken with fcntl belong to
// the process and would not conflict here, so they are not enough on their own.
TEST(PlatformFileSharingTest, SecondExclusiveOpenInProcessIsInUse) {
  test::ScopedTempFolder temp;
  const FilePath path = Path(temp.Child("shared"));
  // Asking for exclusive reading alone or exclusive writing alone must also collide with a holder
  // that has both.
  const int second_flags[] = {
      kExclusive,
      PLATFORM_FILE_OPEN | PLATFORM_FILE_READ | PLATFORM_FILE_EXCLUSIVE_READ,
      PLATFORM_FILE_OPEN | PLATFORM_FILE_WRITE | PLATFORM_FILE_EXCLUSIVE_WRITE,
  };
  ScopedPlatformFile first(CreatePlatformFile(path, kExclusive, nullptr, nullptr));
  ASSERT_TRUE(first.is_valid());
  for (int flags : second_flags) {
    PlatformFileError error = PLATFORM_FILE_OK;
    EXPECT_EQ(kInvalidPlatformFileValue,
              CreatePlatformFile(path, flags, nullptr, &error));
    EXPECT_EQ(PLATFORM_FILE_ERROR_IN_USE, error);
    EXPECT_EQ(platform::kErrorSharingViolation, platform::GetLastError());
  }

  // An open that shares everything takes no lock.
  ScopedPlatformFile sharing(CreatePlatformFile(
      path, PLATFORM_FILE_OPEN | PLATFORM_FILE_READ, nullptr, nullptr));
  EXPECT_TRUE(sharing.is_valid());

  // The sharing descriptor is still open at this point, so the next exclusive open also shows that
  // a plain open does not stand in its way.
  ASSERT_TRUE(first.Close());
  ScopedPlatformFile again(CreatePlatformFile(path, kExclusive, nullptr, nullptr));
  EXPECT_TRUE(again.is_valid());
}

// A refused open must leave the contents alone, so the sharing check has to come before the
// truncation. Passing O_TRUNC to open() would empty the file before a lock could be tried.
TEST(PlatformFileSharingTest, CreateAlwaysDoesNotEmptyAFileInUse) {
  test::ScopedTempFolder temp;
  const FilePath path = Path(temp.Child("busy"));
  ASSERT_TRUE(test::WriteFile(temp.Child("busy"), "keep me"));
  ScopedPlatformFile holder(CreatePlatformFile(path, kExclusive, nullptr, nullptr));
  ASSERT_TRUE(holder.is_valid());

  // The second entry is used again by index below, so keep its place when adding flags.
  const int flags[] = {
      PLATFORM_FILE_CREATE_ALWAYS | PLATFORM_FILE_WRITE | PLATFORM_FILE_EXCLUSIVE_WRITE,
      PLATFORM_FILE_CREATE_ALWAYS | PLATFORM_FILE_READ | PLATFORM_FILE_EXCLUSIVE_READ,
      PLATFORM_FILE_TRUNCATE | PLATFORM_FILE_WRITE | PLATFORM_FILE_EXCLUSIVE_WRITE};
  for (int f : flags) {
    SCOPED_TRACE(f);
    PlatformFileError error = PLATFORM_FILE_OK;
    EXPECT_EQ(kInvalidPlatformFileValue, CreatePlatformFile(path, f, nullptr, &error));
    EXPECT_EQ(PLATFORM_FILE_ERROR_IN_USE, error);
    // Checked after every attempt, so the trace names the flags that damaged the file.
    EXPECT_EQ("keep me", test::ReadFile(temp.Child("busy")));
  }
  // Once the holder is gone the same open empties the file.
  ASSERT_TRUE(holder.Close());
  // This is the CREATE_ALWAYS entry with read access only: it must still empty the file, although
  // the caller did not ask to write.
  ScopedPlatformFile reader(CreatePlatformFile(path, flags[1], nullptr, nullptr));
  EXPECT_TRUE(reader.is_valid());
  EXPECT_EQ("", test::ReadFile(temp.Child("busy")));
}

// The error a freshly forked child sees when it opens |path| exclusively.
int ChildOpenError(const FilePath& path) {
  // The child leaves only through _exit, so it never returns into the test. Its status is 0 if the
  // open and close worked, 99 if the close failed, 32 for a sharing violation, and otherwise 100
  // minus the error value.
  const pid_t pid = fork();
  if (pid == 0) {
    PlatformFileError error = PLATFORM_FILE_OK;
    PlatformFile file = CreatePlatformFile(path, kExclusive, nullptr, &error);
    if (file != kInvalidPlatformFileValue && !ClosePlatformFile(file))
      _exit(99);
    _exit(error == PLATFORM_FILE_OK
              ? 0
              : (platform::GetLastError() == platform::kErrorSharingViolation
                     ? 32
                     : 100 - error));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Exit statuses run from 0 to 255, so -1 can only mean that the child did not exit normally.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PlatformFileSharingTest, ExclusiveOpenIsInUseForAnotherProcess) {
  test::ScopedTempFolder temp;
  const FilePath path = Path(temp.Child("shared"));
  {
    // The inner block closes the holder before the second child is started.
    ScopedPlatformFile holder(CreatePlatformFile(path, kExclusive, nullptr, nullptr));
    ASSERT_TRUE(holder.is_valid());
    // The child inherits a copy of the holder's descriptor through fork, yet its own new open must
    // still be refused.
    EXPECT_EQ(32, ChildOpenError(path));
  }
  EXPECT_EQ(0, ChildOpenError(path));
}

// The reverse of the test above, with the child holding the file. Two pipes fix the order: the
// child reports on ready once it has tried the open, then keeps the file until the parent writes
// to release.
TEST(PlatformFileSharingTest, ParentSeesFileHeldByChildAsInUse) {
  test::ScopedTempFolder temp;
  const FilePath path = Path(temp.Child("shared"));
  int ready[2];
  int release[2];
  ASSERT_EQ(0, pipe(ready));
  ASSERT_EQ(0, pipe(release));
  const pid_t pid = fork();
  if (pid == 0) {
    PlatformFile file = CreatePlatformFile(path, kExclusive, nullptr, nullptr);
    // Sends the result of the open, so the parent can tell a held file from a failed setup.
    const char byte = file != kInvalidPlatformFileValue ? 'y' : 'n';
    (void)!write(ready[1], &byte, 1);
    // The read blocks and so keeps the descriptor open while the parent makes its attempt.
    char ignored;
    (void)!read(release[0], &ignored, 1);
    // The file is not closed explicitly; the end of the process has to give up the lock.
    _exit(0);
  }
  char byte = 0;
  // Waits until the child has tried its open; without this the parent might open the file first.
  ASSERT_EQ(1, read(ready[0], &byte, 1));
  ASSERT_EQ('y', byte);

  PlatformFileError error = PLATFORM_FILE_OK;
  EXPECT_EQ(kInvalidPlatformFileValue,
            CreatePlatformFile(path, kExclusive, nullptr, &error));
  EXPECT_EQ(PLATFORM_FILE_ERROR_IN_USE, error);
  EXPECT_EQ(platform::kErrorSharingViolation, platform::GetLastError());

  // Comes only after the checks above, since the child lets go of the file as soon as it reads
  // this byte.
  ASSERT_EQ(1, write(release[1], "x", 1));
  int status = 0;
  // Waiting for the child to end matters: an open tried earlier could still meet its lock.
  waitpid(pid, &status, 0);
  // The lock went away with the child.
  ScopedPlatformFile after(CreatePlatformFile(path, kExclusive, nullptr, &error));
  EXPECT_TRUE(after.is_valid());
  // The parent kept both ends of both pipes after the fork, so it closes all four.
  for (int fd : {ready[0], ready[1], release[0], release[1]})
    close(fd);
}

TEST(PlatformFileTest, ReadAndWriteAtOffsets) {
  test::ScopedTempFolder temp;
  ScopedPlatformFile file(CreatePlatformFile(
      Path(temp.Child("rw")),
      PLATFORM_FILE_CREATE | PLATFORM_FILE_READ | PLATFORM_FILE_WRITE, nullptr, nullptr));
  ASSERT_TRUE(file.is_valid());
  EXPECT_EQ(5, WritePlatformFile(file.get(), 0, "hello", 5));
  // Leaves a gap at offsets 5 to 9, which must read back as zeros, and makes the file 10 + 3 = 13
  // bytes long.
  EXPECT_EQ(3, WritePlatformFile(file.get(), 10, "end", 3));
  // A write of no bytes succeeds with 0; the read below shows that it changed nothing.
  EXPECT_EQ(0, WritePlatformFile(file.get(), 2, "", 0));

  char buffer[32] = {};
  // Asks for 32 bytes and gets the 13 there are: a short count at the end of the file is not an
  // error.
  EXPECT_EQ(13, ReadPlatformFile(file.get(), 0, buffer, sizeof(buffer)));
  EXPECT_EQ(std::string("hello\0\0\0\0\0end", 13), std::string(buffer, 13));
  EXPECT_EQ(3, ReadPlatformFile(file.get(), 1, buffer, 3));
  EXPECT_EQ("ell", std::string(buffer, 3));
  // At and past the end.
  EXPECT_EQ(0, ReadPlatformFile(file.get(), 13, buffer, 4));
  EXPECT_EQ(0, ReadPlatformFile(file.get(), 1000, buffer, 4));
  // Only offsets 11 and 12 are left, so 2 of the 8 bytes asked for are returned.
  EXPECT_EQ(2, ReadPlatformFileNoBestEffort(file.get(), 11, buffer, 8));
  EXPECT_EQ("nd", std::string(buffer, 2));
  EXPECT_EQ(0, ReadPlatformFileNoBestEffort(file.get(), 13, buffer, 8));
  // Positioned calls leave the file position alone.
  EXPECT_EQ(0, lseek(file.get(), 0, SEEK_CUR));
}

// Failed reads and writes return -1, which keeps them apart from the 0 that means end of file. The
// cases are an invalid handle, the wrong access mode, and negative offsets or sizes.
TEST(PlatformFileTest, ReadAndWriteErrors) {
  test::ScopedTempFolder temp;
  char buffer[4];
  EXPECT_EQ(-1, ReadPlatformFile(kInvalidPlatformFileValue, 0, buffer, 4));
  EXPECT_EQ(platform::kErrorInvalidHandle, platform::GetLastError());
  EXPECT_EQ(-1, ReadPlatformFileNoBestEffort(kInvalidPlatformFileValue, 0, buffer, 4));
  EXPECT_EQ(-1, WritePlatformFile(kInvalidPlatformFileValue, 0, "x", 1));

  ASSERT_TRUE(test::WriteFile(temp.Child("f"), "data"));
  ScopedPlatformFile read_only(CreatePlatformFile(
      Path(temp.Child("f")), PLATFORM_FILE_OPEN | PLATFORM_FILE_READ, nullptr, nullptr));
  ASSERT_TRUE(read_only.is_valid());
  EXPECT_EQ(-1, WritePlatformFile(read_only.get(), 0, "x", 1));
  // Negative arguments are refused with kErrorInvalidParameter, although the descriptor itself is
  // good for reading.
  EXPECT_EQ(-1, ReadPlatformFile(read_only.get(), -1, buffer, 4));
  EXPECT_EQ(platform::kErrorInvalidParameter, platform::GetLastError());
  EXPECT_EQ(-1, ReadPlatformFile(read_only.get(), 0, buffer, -4));
  EXPECT_EQ(-1, WritePlatformFile(read_only.get(), -5, "x", 1));

  ScopedPlatformFile write_only(CreatePlatformFile(
      Path(temp.Child("f")), PLATFORM_FILE_OPEN | PLATFORM_FILE_WRITE, nullptr, nullptr));
  ASSERT_TRUE(write_only.is_valid());
  EXPECT_EQ(-1, ReadPlatformFile(write_only.get(), 0, buffer, 4));
  // Shows that the refused writes stored nothing, and that OPEN with WRITE does not truncate.
  EXPECT_EQ("data", test::ReadFile(temp.Child("f")));
}

TEST(PlatformFileTest, SparseFileBeyondFourGiB) {
  test::ScopedTempFolder temp;
  ScopedPlatformFile file(CreatePlatformFile(
      Path(temp.Child("sparse")),
      PLATFORM_FILE_CREATE | PLATFORM_FILE_READ | PLATFORM_FILE_WRITE, nullptr, nullptr));
  ASSERT_TRUE(file.is_valid());
  const int64 length = kFourGiB + 16;
  // Extends the empty file without writing data, so file systems with sparse files need almost no
  // disk space for it.
  ASSERT_TRUE(TruncatePlatformFile(file.get(), length));

  PlatformFileInfo info;
  ASSERT_TRUE(GetPlatformFileInfo(file.get(), &info));
  EXPECT_EQ(length, info.size);
  EXPECT_FALSE(info.is_directory);

  // Cut to 32 bits this offset would be 4, and "abcd" would be missing from the read at kFourGiB -
  // 1 below.
  EXPECT_EQ(4, WritePlatformFile(file.get(), kFourGiB + 4, "abcd", 4));
  // Just below the 4 GiB mark: a truncated 32-bit offset would land at 0.
  EXPECT_EQ(2, WritePlatformFile(file.get(), kFourGiB - 1, "yz", 2));
  char buffer[16] = {};
  // The read starts one byte below the mark: "y" and "z" at -1 and 0 relative to it, zeros at 1 to
  // 3, "abcd" at 4 to 7, then seven zeros up to 14.
  EXPECT_EQ(16, ReadPlatformFile(file.get(), kFourGiB - 1, buffer, 16));
  EXPECT_EQ(std::string("yz\0\0\0abcd\0\0\0\0\0\0\0", 16), std::string(buffer, 16));
  // Only 4 bytes remain before the end, so the 16 asked for are cut to 4.
  EXPECT_EQ(4, ReadPlatformFile(file.get(), length - 4, buffer, 16));
  EXPECT_EQ(0, ReadPlatformFile(file.get(), length, buffer, 16));
  EXPECT_EQ(4, ReadPlatformFile(file.get(), 0, buffer, 4));
  EXPECT_EQ(std::string(4, '\0'), std::string(buffer, 4));

  // Writing past the end extends the file.
  EXPECT_EQ(2, WritePlatformFile(file.get(), length + 2, "!!", 2));
  ASSERT_TRUE(GetPlatformFileInfo(file.get(), &info));
  // The write began at length + 2 and stored 2 bytes, so the size is length + 4.
  EXPECT_EQ(length + 4, info.size);
}

TEST(PlatformFileTest, TruncateKeepsPositionAndExtendsWithZeros) {
  test::ScopedTempFolder temp;
  ASSERT_TRUE(test::WriteFile(temp.Child("t"), "0123456789abc"));
  ScopedPlatformFile file(CreatePlatformFile(
      Path(temp.Child("t")), PLATFORM_FILE_OPEN | PLATFORM_FILE_WRITE, nullptr, nullptr));
  ASSERT_TRUE(file.is_valid());
  // Position 10 lies inside the 13 bytes now but past the end after the cut to 3, so resizing must
  // neither use the position nor pull it back.
  ASSERT_EQ(10, lseek(file.get(), 10, SEEK_SET));
  EXPECT_TRUE(TruncatePlatformFile(file.get(), 3));
  EXPECT_EQ(10, lseek(file.get(), 0, SEEK_CUR));
  EXPECT_EQ("012", test::ReadFile(temp.Child("t")));
  EXPECT_TRUE(TruncatePlatformFile(file.get(), 5));
  // Growing from 3 to 5 must add zeros, not bring back the old "34".
  EXPECT_EQ(std::string("012\0\0", 5), test::ReadFile(temp.Child("t")));
  EXPECT_FALSE(TruncatePlatformFile(file.get(), -1));
  EXPECT_FALSE(TruncatePlatformFile(kInvalidPlatformFileValue, 0));
}

TEST(PlatformFileTest, FlushTouchAndInfo) {
  test::ScopedTempFolder temp;
  ScopedPlatformFile file(CreatePlatformFile(
      Path(temp.Child("i")),
      PLATFORM_FILE_CREATE | PLATFORM_FILE_WRITE | PLATFORM_FILE_WRITE_ATTRIBUTES,
      nullptr, nullptr));
  ASSERT_TRUE(file.is_valid());
  ASSERT_EQ(3, WritePlatformFile(file.get(), 0, "abc", 3));
  EXPECT_TRUE(FlushPlatformFile(file.get()));

  // The two times differ, so swapped arguments would be noticed, and their microsecond parts show
  // whether anything below a second is lost.
  const Time accessed = Time::FromTimeT(1000000000) + TimeDelta::FromMicroseconds(123456);
  const Time modified = Time::FromTimeT(1200000000) + TimeDelta::FromMicroseconds(654321);
  // Comes after the write, because a later write would set the modification time anew.
  EXPECT_TRUE(TouchPlatformFile(file.get(), accessed, modified));

  PlatformFileInfo info;
  ASSERT_TRUE(GetPlatformFileInfo(file.get(), &info));
  EXPECT_EQ(3, info.size);
  EXPECT_FALSE(info.is_directory);
  EXPECT_FALSE(info.is_symbolic_link);
  EXPECT_EQ(accessed, info.last_accessed);
  EXPECT_EQ(modified, info.last_modified);
  // Touching sets no creation time, so there is no exact value to expect.
  EXPECT_FALSE(info.creation_time.is_null());

  PlatformFileInfo by_path;
  // Asking by path must agree with asking by descriptor, so the two results can be compared with
  // each other.
  ASSERT_TRUE(file_util::GetFileInfo(Path(temp.Child("i")), &by_path));
  EXPECT_EQ(by_path.size, info.size);
  EXPECT_EQ(by_path.last_modified, info.last_modified);
  EXPECT_EQ(by_path.creation_time, info.creation_time);

  // A null output and an invalid handle both make the calls return false. The good descriptor here
  // shows that the null pointer alone is enough.
  EXPECT_FALSE(GetPlatformFileInfo(file.get(), nullptr));
  EXPECT_FALSE(GetPlatformFileInfo(kInvalidPlatformFileValue, &info));
  EXPECT_FALSE(FlushPlatformFile(kInvalidPlatformFileValue));
  EXPECT_FALSE(TouchPlatformFile(kInvalidPlatformFileValue, accessed, modified));
  EXPECT_FALSE(ClosePlatformFile(kInvalidPlatformFileValue));
}

// Writes to and reads from a file opened with DELETE_ON_CLOSE, then looks for its name after the
// close. It does not check when the name vanishes, so removal at open and removal at close would
// both pass.
TEST(PlatformFileTest, DeleteOnClose) {
  test::ScopedTempFolder temp;
  const std::string name = temp.Child("doomed");
  PlatformFile file =
      CreatePlatformFile(Path(name),
                         PLATFORM_FILE_CREATE | PLATFORM_FILE_READ | PLATFORM_FILE_WRITE |
                             PLATFORM_FILE_DELETE_ON_CLOSE,
                         nullptr, nullptr);
  ASSERT_NE(kInvalidPlatformFileValue, file);
  // The data stays reachable through the descriptor while it is open.
  EXPECT_EQ(4, WritePlatformFile(file, 0, "temp", 4));
  char buffer[4];
  EXPECT_EQ(4, ReadPlatformFile(file, 0, buffer, 4));
  EXPECT_TRUE(ClosePlatformFile(file));
  EXPECT_FALSE(Exists(name));
}

}  // namespace
}  // namespace base
