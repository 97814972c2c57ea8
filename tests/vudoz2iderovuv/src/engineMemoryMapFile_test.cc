/*
 * Exercises MemoryMapFile on real files in a temporary folder: creating, opening, reading,
 * writing, appending and closing, with results compared against the file as seen from outside the
 * object. Offsets and sizes are chosen around 64 KiB boundaries and the 4 GiB mark, and the
 * contents depend on the offset, so data copied to the wrong place is noticed. Limits, mounts and
 * locks that would disturb the test process are set up in forked children, which report the
 * failing step through their exit code. Failures are checked in two parts, the return value and
 * the error code left behind.
 */
#include "engineMemoryMapFile.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "base/platform_file.h"
#include "base/utf_string_conversions.h"
#include "gtest/gtest.h"
#include "platform/error_codes.h"
#include "platform/file_lock.h"
#include "tests/support/test_support.h"
#include "tests/support/write_faults.h"

namespace Engine {
namespace {

// Tests place their offsets just before, on and across multiples of this size.
const uint32 kChunk = 65536;
const uint64 kGiB = 1024ull * 1024 * 1024;

// Exit code of a child that cannot set up what it needs (not a failure).
const int kChildSkipped = 77;

// Bytes whose value depends on their file offset, so a misplaced copy shows.
std::string Pattern(uint64 offset, size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    const uint64 at = offset + i;
    // The second term tells chunks apart. Without it the bytes would repeat every 256 and offsets
    // 0 and 65536 would both hold 1; with it offset 65536 holds 13 + 1 = 14.
    bytes[i] = static_cast<char>((at * 7 + (at >> 16) * 13 + 1) & 0xFF);
  }
  return bytes;
}

// Runs |body| in a forked child and returns its exit code (128 + the signal
// number when it was killed).
int RunInChild(const std::function<int()>& body) {
  // Resource limits, signal settings and mounts made by the body end with the child and leave the
  // test process as it was. A test assertion inside the child would not reach the parent's report,
  // so bodies return a number for the step that failed.
  const pid_t pid = fork();
  // _exit skips the exit handlers and buffered output inherited from the parent, which would
  // otherwise run or be printed twice.
  if (pid == 0)
    _exit(body());
  int status = 0;
  // A failed fork or wait gives -1, which no caller takes for success or for a skip.
  if (pid < 0 || waitpid(pid, &status, 0) != pid)
    return -1;
  // A child killed by signal 9 gives 137, so a crash cannot look like the exit code 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Keeps two spellings of a name: the UTF-8 path for system calls and test helpers, and the UTF-16
// path that MemoryMapFile takes.
class MemoryMapFileTest : public testing::Test {
 protected:
  std::string Native(const std::string& name) const { return folder_.Child(name); }
  base::string16 Path(const std::string& name) const {
    return base::UTF8ToUTF16(Native(name));
  }
  // Writes a file of |size| pattern bytes and returns its wide path.
  base::string16 MakeFile(const std::string& name, size_t size) {
    EXPECT_TRUE(test::WriteFile(Native(name), Pattern(0, size)));
    return Path(name);
  }

  test::ScopedTempFolder folder_;
};

TEST_F(MemoryMapFileTest, NewObjectIsClosed) {
  MemoryMapFile file;
  char byte = 'x';
  EXPECT_FALSE(file.IsValid());
  EXPECT_EQ(0u, file.Read(0, &byte, 1));
  EXPECT_EQ(0u, file.Write(0, &byte, 1));
  EXPECT_EQ(0u, file.Write(MemoryMapFile::kAppend, &byte, 1));
  // Closing an object that was not open answers 0; the tests below get 1 when there was a file to
  // close.
  EXPECT_EQ(0, file.Close());
}

TEST_F(MemoryMapFileTest, CreateGivesZeroedFileWithReservedSpace) {
  // The odd 123 bytes make the last chunk a partial one.
  const uint64 size = 3 * kChunk + 123;
  MemoryMapFile file;
  ASSERT_TRUE(file.Create(Path("new.bin").c_str(), size));
  EXPECT_TRUE(file.IsValid());
  EXPECT_EQ(size, file.GetLength());

  struct stat st;
  ASSERT_EQ(0, stat(Native("new.bin").c_str(), &st));
  EXPECT_EQ(static_cast<off_t>(size), st.st_size);
  // st_blocks counts units of 512 bytes. A file with holes would show less than its length here,
  // so this proves that the space is really reserved.
  EXPECT_GE(static_cast<uint64>(st.st_blocks) * 512, size);

  // Filled with 'x' so that the zeros found afterwards can only have come from the read.
  std::string bytes(size, 'x');
  EXPECT_EQ(size, file.Read(0, &bytes[0], size));
  EXPECT_EQ(std::string(size, '\0'), bytes);
  EXPECT_EQ(1, file.Close());
  EXPECT_FALSE(file.IsValid());
}

TEST_F(MemoryMapFileTest, OpenForWritingReservesTheHolesOfTheFile) {
  const uint64 size = 4 * kChunk;
  struct Case {
    const char* name;
    bool read_only;
    bool reserved;
  } const cases[] = {
      {"read-only", true, false},
      {"for writing", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string(c.name) + ".bin";
    const int fd = open(Native(name).c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    // Lengthening an empty file this way gives it a size but no blocks: the whole file is one
    // hole.
    ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(size)));
    close(fd);
    MemoryMapFile file;
    ASSERT_TRUE(file.Open(Path(name).c_str(), c.read_only));
    EXPECT_EQ(size, file.GetLength());
    struct stat st;
    ASSERT_EQ(0, stat(Native(name).c_str(), &st));
    EXPECT_EQ(static_cast<off_t>(size), st.st_size);
    // A read-only open has to leave the hole alone, while an open for writing fills it without
    // changing the length.
    EXPECT_EQ(c.reserved, static_cast<uint64>(st.st_blocks) * 512 >= size);
  }
}

TEST_F(MemoryMapFileTest, CreateReplacesAnExistingFile) {
  const base::string16 path = MakeFile("old.bin", 1000);
  MemoryMapFile file;
  // The new size is smaller than the old one and the old bytes are not zero, so both leftover
  // length and leftover content would show.
  ASSERT_TRUE(file.Create(path.c_str(), 5));
  file.Close();
  EXPECT_EQ(std::string(5, '\0'), test::ReadFile(Native("old.bin")));
}

TEST_F(MemoryMapFileTest, CreateMakesMissingFolders) {
  MemoryMapFile file;
  ASSERT_TRUE(file.Create(Path("a/b/c/file.bin").c_str(), 10));
  EXPECT_EQ(std::string(10, '\0'), test::ReadFile(Native("a/b/c/file.bin")));
}

// There is nothing to map in an empty file, yet it must count as open: positioned reads and writes
// give 0 while an append still works and makes the length 1.
TEST_F(MemoryMapFileTest, CreateOfSizeZeroIsOpenWithoutWindow) {
  MemoryMapFile file;
  ASSERT_TRUE(file.Create(Path("empty.bin").c_str(), 0));
  char byte = 'x';
  EXPECT_EQ(0u, file.Read(0, &byte, 1));
  EXPECT_EQ(0u, file.Write(0, &byte, 1));
  EXPECT_EQ(1u, file.Write(MemoryMapFile::kAppend, &byte, 1));
  EXPECT_EQ(1u, file.GetLength());
  file.Close();
  EXPECT_EQ("x", test::ReadFile(Native("empty.bin")));
}

TEST_F(MemoryMapFileTest, OpenReportsWhyItFails) {
  struct Case {
    const char* name;
    platform::ErrorCode error;
  } cases[] = {
      {"missing.bin", platform::kErrorFileNotFound},
      {"no/such/folder/file.bin", platform::kErrorPathNotFound},
      {"", platform::kErrorAccessDenied},  // the folder itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryMapFile file;
    // Cleared before each case so that the code left by the previous one cannot pass for this
    // one's.
    platform::SetLastError(0);
    EXPECT_FALSE(file.Open(Path(c.name).c_str(), false));
    EXPECT_FALSE(file.IsValid());
    EXPECT_EQ(c.error, platform::GetLastError());
  }
  MemoryMapFile file;
  // A path that does not start at the root is refused with its own code, apart from the file
  // errors above.
  EXPECT_FALSE(file.Create(u"relative/file.bin", 10));
  EXPECT_EQ(platform::kErrorBadPathName, platform::GetLastError());
}

TEST_F(MemoryMapFileTest, AnOpenObjectCannotBeOpenedAgain) {
  const base::string16 first = MakeFile("first.bin", 100);
  const base::string16 second = MakeFile("second.bin", 200);
  MemoryMapFile file;
  ASSERT_TRUE(file.Open(first.c_str(), true));
  // A refused call must leave the object bound to its first file; the length and path checked
  // below still belong to that one.
  EXPECT_FALSE(file.Open(second.c_str(), true));
  EXPECT_FALSE(file.Create(second.c_str(), 10));
  EXPECT_EQ(100u, file.GetLength());
  EXPECT_EQ(first, file.path());
  // Still 200 bytes, so the refused Create did not empty its target before it noticed that the
  // object was in use.
  EXPECT_EQ(200u, test::ReadFile(Native("second.bin")).size());
}

TEST_F(MemoryMapFileTest, ReadsAreCutAtTheEndOfTheFile) {
  const uint64 length = 3 * kChunk + 500;
  const base::string16 path = MakeFile("data.bin", length);
  MemoryMapFile file;
  ASSERT_TRUE(file.Open(path.c_str(), true));

  struct Case {
    uint64 offset;
    uint32 size;
    uint32 expected;
  } cases[] = {
      {65500, 100, 100},             // 36 bytes from one chunk, 64 from the next
      {0, kChunk, kChunk},           // exactly the first chunk
      {kChunk - 1, 2, 2},            // one byte on each side of a boundary
      {10, 3 * kChunk, 3 * kChunk},  // across four chunks
      {length - 4, 10, 4},           // cut at the end
      {length - 1, 1, 1},
      {length, 1, 0},           // at the end
      {length + kChunk, 1, 0},  // past it
      {100, 0, 0},              // nothing asked
      {0, 0xFFFFFFFFu, static_cast<uint32>(length)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.size);
    // The buffer is sized by the file and not by the request. In the last case the request is
    // 0xFFFFFFFF bytes, so the test counts on Read stopping at the end of the file. The extra byte
    // keeps bytes[0] usable when the size is 0.
    std::string bytes(std::min<uint64>(c.size, length) + 1, '\0');
    // A request for nothing is made with a null buffer, which must be accepted and give 0.
    const uint32 read = file.Read(c.offset, c.size ? &bytes[0] : nullptr, c.size);
    ASSERT_EQ(c.expected, read);
    EXPECT_EQ(Pattern(c.offset, read), bytes.substr(0, read));
  }
  // Backwards after forwards.
  std::string bytes(10, '\0');
  // The loop may leave the object positioned anywhere, so these two reads force a jump to the end
  // of the file and then back to its first chunk.
  ASSERT_EQ(10u, file.Read(length - 10, &bytes[0], 10));
  ASSERT_EQ(10u, file.Read(5, &bytes[0], 10));
  EXPECT_EQ(Pattern(5, 10), bytes);
}

// A piece written at once reaches the file whole, in system calls of at most
// 64 KiB each (the page cache takes folios as large as a write); a disk that
// fails a part fails the write.
TEST_F(MemoryMapFileTest, LargeWritesGoToTheFileInCallsOf64KiBAtMost) {
  const uint64 length = 8 * kChunk;
  MemoryMapFile file;
  ASSERT_TRUE(file.Create(Path("out.bin").c_str(), length));
  test::WriteFaults disk(folder_.path());
  // The allowance of 8 chunks is more than the write below needs, so no fault occurs in this part;
  // the object is there to record the size of the calls.
  disk.FailAfter(length, ENOSPC);
  // Starting in the middle of a chunk means that call sizes cannot be right just because the data
  // happens to be aligned.
  const uint64 offset = kChunk / 2;
  const std::string data = Pattern(offset, 4 * kChunk + 100);
  // 4 * 65536 + 100 = 262244 bytes are handed over in one call and must be reported as written in
  // full.
  ASSERT_EQ(data.size(), file.Write(offset, data.data(), data.size()));
  EXPECT_EQ(static_cast<uint64_t>(kChunk), disk.largest_write());
  EXPECT_EQ(0u, disk.failed_writes());
  std::string seen(data.size(), '\0');
  ASSERT_EQ(data.size(), file.Read(offset, &seen[0], seen.size()));
  EXPECT_EQ(data, seen);

  // The allowance now covers one chunk of a write that needs more than two, so a later call fails
  // after an earlier one has gone through.
  disk.FailAfter(kChunk, EIO);
  // The result is 0 and not the part that succeeded: a caller cannot learn from it how much of the
  // range has changed on disk.
  EXPECT_EQ(0u, file.Write(0, data.data(), 2 * kChunk + 1));
  EXPECT_EQ(1u, disk.failed_writes());
  EXPECT_EQ(EIO, errno);
}

TEST_F(MemoryMapFileTest, WritesSpanningWindowsReachTheFile) {
  const uint64 length = 4 * kChunk + 100;
  MemoryMapFile file;
  ASSERT_TRUE(file.Create(Path("out.bin").c_str(), length));

  // A second object on the same file sees the writes at once.
  MemoryMapFile reader;
  ASSERT_TRUE(reader.Open(Path("out.bin").c_str(), true));

  // The range runs from 64536 to 197608, so it starts 1000 bytes before the first boundary, covers
  // two whole chunks and ends 1000 bytes into the fourth.
  const uint64 offset = kChunk - 1000;
  const std::string data = Pattern(offset, 2 * kChunk + 2000);
  ASSERT_EQ(data.size(), file.Write(offset, data.data(), data.size()));
  std::string seen(data.size(), '\0');
  ASSERT_EQ(data.size(), reader.Read(offset, &seen[0], seen.size()));
  EXPECT_EQ(data, seen);

  // Cut at the end; nothing at or past it.
  EXPECT_EQ(4u, file.Write(length - 4, "abcdefghij", 10));
  // Unlike an append, a positioned write at or past the end does not lengthen the file while its
  // size is what the object opened it with.
  EXPECT_EQ(0u, file.Write(length, "abc", 3));
  EXPECT_EQ(0u, file.Write(length + kChunk, "abc", 3));
  EXPECT_EQ(0u, file.Write(0, nullptr, 3));
  EXPECT_EQ(0u, file.Write(0, "abc", 0));
  reader.Close();
  file.Close();

  // Builds the expected file independently: zeros from the creation, then the large write, then
  // the four bytes that fitted at the end.
  std::string expected(length, '\0');
  expected.replace(offset, data.size(), data);
  expected.replace(length - 4, 4, "abcd");
  EXPECT_EQ(expected, test::ReadFile(Native("out.bin")));
}

TEST_F(MemoryMapFileTest, AppendLengthensTheFile) {
  const base::string16 path = MakeFile("log.bin", 100);
  MemoryMapFile file;
  ASSERT_TRUE(file.Open(path.c_str(), false));
  EXPECT_EQ(10u, file.Write(MemoryMapFile::kAppend, "0123456789", 10));
  EXPECT_EQ(110u, file.GetLength());
  // An append that crosses into a new chunk.
  const std::string big = Pattern(110, kChunk);
  // The append starts at 110 and ends at 65646, past the boundary at 65536, so the object has to
  // reach into a chunk that did not exist when the file was opened.
  EXPECT_EQ(big.size(), file.Write(MemoryMapFile::kAppend, big.data(), big.size()));
  EXPECT_EQ(110u + kChunk, file.GetLength());
  std::string back(10, '\0');
  // Reads back the first append after the second one, to show that growing the file did not
  // disturb it.
  EXPECT_EQ(10u, file.Read(100, &back[0], 10));
  EXPECT_EQ("0123456789", back);
  file.Close();
  EXPECT_EQ(Pattern(0, 100) + "0123456789" + big, test::ReadFile(Native("log.bin")));
}

TEST_F(MemoryMapFileTest, ReadOnlyObjectRefusesWrites) {
  const base::string16 path = MakeFile("ro.bin", 100);
  MemoryMapFile file;
  ASSERT_TRUE(file.Open(path.c_str(), true));
  EXPECT_EQ(0u, file.Write(0, "abc", 3));
  // A refused write sets an error code, which tells it apart from a write of 0 bytes at the end of
  // the file.
  EXPECT_EQ(platform::kErrorAccessDenied, platform::GetLastError());
  EXPECT_EQ(0u, file.Write(MemoryMapFile::kAppend, "abc", 3));
  EXPECT_EQ(100u, file.GetLength());
  file.Close();
  EXPECT_EQ(Pattern(0, 100), test::ReadFile(Native("ro.bin")));
}

TEST_F(MemoryMapFileTest, ReopenAndResume) {
  const uint64 length = 5 * kChunk + 7;
  // 327687 / 2 = 163843, which lies inside the third chunk, so the second part has to continue in
  // the middle of a chunk whose beginning was written before the file was closed.
  const uint64 half = length / 2;
  const std::string data = Pattern(0, length);
  MemoryMapFile file;
  ASSERT_TRUE(file.Create(Path("resume.bin").c_str(), length));
  ASSERT_EQ(half, file.Write(0, data.data(), half));
  EXPECT_EQ(1, file.Close());
  // The path outlives Close; only the next Open or Create is expected to set it anew.
  EXPECT_EQ(Path("resume.bin"), file.path());

  ASSERT_TRUE(file.Open(Path("resume.bin").c_str(), false));
  EXPECT_EQ(length, file.GetLength());
  std::string first(half, '\0');
  // Read before the rest is written, so that a reopen which cleared the file would be caught here.
  ASSERT_EQ(half, file.Read(0, &first[0], half));
  EXPECT_EQ(data.substr(0, half), first);
  ASSERT_EQ(length - half, file.Write(half, data.data() + half, length - half));
  file.Close();
  EXPECT_EQ(data, test::ReadFile(Native("resume.bin")));
}

TEST_F(MemoryMapFileTest, FileShortenedByAnotherOpenerReadsShort) {
  const uint64 length = 3 * kChunk;
  MemoryMapFile file;
  ASSERT_TRUE(file.Create(Path("cut.bin").c_str(), length));
  const std::string data = Pattern(0, length);
  ASSERT_EQ(length, file.Write(0, data.data(), length));
  // Cuts the file behind the object's back. Touching a mapped page beyond the end of its file
  // raises SIGBUS on Linux, so the reads below must notice the new end and return a short count.
  ASSERT_EQ(0, truncate(Native("cut.bin").c_str(), kChunk));

  std::string out(length, '\0');
  EXPECT_EQ(kChunk, file.Read(0, &out[0], length));
  EXPECT_EQ(data.substr(0, kChunk), out.substr(0, kChunk));
  // The offset was valid when the file was created but now lies a whole chunk past the end.
  EXPECT_EQ(0u, file.Read(2 * kChunk, &out[0], kChunk));
  // A write past the new end lengthens the file again.
  EXPECT_EQ(10u, file.Write(2 * kChunk, data.data(), 10));
  // 2 * 65536 + 10 = 131082: the file grows just far enough for the write and not back to its
  // former three chunks.
  EXPECT_EQ(2 * kChunk + 10, test::ReadFile(Native("cut.bin")).size());
}

TEST_F(MemoryMapFileTest, FilesLargerThanFourGiB) {
  const uint64 length = 5 * kGiB + 12345;
  {
    const int fd = open(Native("big.bin").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    // Sets the length without writing 5 GiB of data, so this step takes neither the time nor the
    // disk space.
    ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(length)));
    close(fd);
  }
  MemoryMapFile file;
  ASSERT_TRUE(file.Open(Path("big.bin").c_str(), false));
  EXPECT_EQ(length, file.GetLength());

  // 100 bytes fall on each side of 4 GiB. An offset cut to 32 bits would wrap to the start of the
  // file for the second half.
  const uint64 across = 4 * kGiB - 100;  // across the 32-bit boundary
  const std::string data = Pattern(across, 200);
  EXPECT_EQ(200u, file.Write(across, data.data(), 200));
  // 100 bytes are offered 50 before the end, so the cut is also checked with an offset that needs
  // more than 32 bits.
  EXPECT_EQ(50u, file.Write(length - 50, data.data(), 100));
  std::string back(200, '\0');
  EXPECT_EQ(200u, file.Read(across, &back[0], 200));
  EXPECT_EQ(data, back);
  EXPECT_EQ(50u, file.Read(length - 50, &back[0], 200));
  EXPECT_EQ(data.substr(0, 50), back.substr(0, 50));
  EXPECT_EQ(10u, file.Read(kGiB, &back[0], 10));  // a hole reads as zeros
  EXPECT_EQ(std::string(10, '\0'), back.substr(0, 10));
  file.Close();

  const int fd = open(Native("big.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string on_disk(200, '\0');
  // Reads through a plain descriptor, because an offset error made alike in Write and Read would
  // cancel out when the object checks itself.
  EXPECT_EQ(200, pread(fd, &on_disk[0], 200, static_cast<off_t>(across)));
  EXPECT_EQ(data, on_disk);
  struct stat st;
  ASSERT_EQ(0, fstat(fd, &st));
  close(fd);
  // The open reserves the whole file, or, on a disk without room for it,
  // each write the range it covers.
  const uint64 reserved = static_cast<uint64>(st.st_blocks) * 512;
  EXPECT_TRUE(reserved >= length || reserved < 64ull * 1024 * 1024) << reserved;
}

// A child process holds the file the way an opener without sharing does.
class ExclusiveHolder {
 public:
  // The constructor returns once the child has reported whether it got the file, so a test can
  // rely on held() at once. Two pipes carry the exchange: ready_ from child to parent, done_ from
  // parent to child.
  explicit ExclusiveHolder(const std::string& path) {
    // A failed pipe leaves held_ false and pid_ at -1, and the destructor then has only
    // descriptors to close.
    if (pipe(ready_) != 0 || pipe(done_) != 0)
      return;
    pid_ = fork();
    if (pid_ == 0) {
      base::PlatformFileError error;
      const int fd = base::CreatePlatformFile(
          base::FilePath(base::UTF8ToUTF16(path)),
          base::PLATFORM_FILE_OPEN | base::PLATFORM_FILE_READ |
              base::PLATFORM_FILE_EXCLUSIVE_READ | base::PLATFORM_FILE_EXCLUSIVE_WRITE,
          nullptr, &error);
      const char state = fd >= 0 ? 'y' : 'n';
      (void)!write(ready_[1], &state, 1);
      // Blocks until the destructor sends a byte; the file stays held for that time. Closing the
      // parent's end would not be enough, since the child has its own copy of the writing end and
      // would see no end of input.
      char byte;
      (void)!read(done_[0], &byte, 1);
      // The end of the process closes the descriptor and with it gives up the file.
      _exit(0);
    }
    char state = 0;
    // A child that dies before reporting, or one that was refused the file, leaves held_ false.
    held_ = read(ready_[0], &state, 1) == 1 && state == 'y';
  }
  ~ExclusiveHolder() {
    if (pid_ > 0) {
      (void)!write(done_[1], "x", 1);
      // Waiting for the exit guarantees that the file is free again when the destructor returns,
      // which the reopening test depends on.
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {ready_[0], ready_[1], done_[0], done_[1]})
      if (fd >= 0)
        close(fd);
  }
  bool held() const { return held_; }

 private:
  // -1 marks an end that was not opened, so the destructor skips it.
  int ready_[2] = {-1, -1};
  int done_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool held_ = false;
};

TEST_F(MemoryMapFileTest, FileHeldWithoutSharingByAnotherProcessIsInUse) {
  const base::string16 path = MakeFile("held.bin", 1000);
  {
    // The inner block bounds the holder's life: its destructor runs at the closing brace, and the
    // open after the block shows that the refusal ends with the holder.
    ExclusiveHolder holder(Native("held.bin"));
    ASSERT_TRUE(holder.held());
    MemoryMapFile file;
    EXPECT_FALSE(file.Open(path.c_str(), true));
    EXPECT_EQ(platform::kErrorSharingViolation, platform::GetLastError());
    EXPECT_FALSE(file.Create(path.c_str(), 10));
    EXPECT_EQ(platform::kErrorSharingViolation, platform::GetLastError());
    EXPECT_FALSE(file.IsValid());
    // The refused Create must not have shortened the file: the error has to come before any change
    // to the contents.
    EXPECT_EQ(Pattern(0, 1000), test::ReadFile(Native("held.bin")));
  }
  MemoryMapFile file;
  EXPECT_TRUE(file.Open(path.c_str(), false));
}

TEST_F(MemoryMapFileTest, OpenObjectsShareTheFileButRefuseExclusiveUse) {
  const base::string16 path = MakeFile("shared.bin", 1000);
  MemoryMapFile file;
  ASSERT_TRUE(file.Open(path.c_str(), false));
  const std::string native = Native("shared.bin");
  // The exit code names the failed step: 1 for a shared open, 2 for a write through it, 3 for an
  // exclusive open that was let through or gave another error, 4 for the same with Create.
  const int child = RunInChild([&]() {
    MemoryMapFile other;
    if (!other.Open(path.c_str(), false))
      return 1;
    if (other.Write(0, "abc", 3) != 3)
      return 2;
    // Closed first, so that the refusals below can only come from the parent's object.
    other.Close();
    const int fd =
        base::CreatePlatformFile(base::FilePath(path),
                                 base::PLATFORM_FILE_OPEN | base::PLATFORM_FILE_READ |
                                     base::PLATFORM_FILE_EXCLUSIVE_WRITE,
                                 nullptr, nullptr);
    if (fd >= 0 || platform::GetLastError() != platform::kErrorSharingViolation)
      return 3;
    // Emptying a file that another object maps would pull it from under it.
    if (other.Create(path.c_str(), 10) ||
        platform::GetLastError() != platform::kErrorSharingViolation)
      return 4;
    return 0;
  });
  EXPECT_EQ(0, child);
  char back[3];
  // The parent's object was open during the child's write and sees it without being reopened.
  EXPECT_EQ(3u, file.Read(0, back, 3));
  EXPECT_EQ("abc", std::string(back, 3));
  // Still 1000, so the child's refused Create(10) did not cut the file.
  EXPECT_EQ(1000u, file.GetLength());

  // The same holds between two objects of one process.
  MemoryMapFile second;
  // A lock owned by the process as a whole would let this through; the refusal has to hold for
  // each open object separately.
  EXPECT_FALSE(second.Create(path.c_str(), 10));
  EXPECT_EQ(platform::kErrorSharingViolation, platform::GetLastError());
  file.Close();
  EXPECT_TRUE(second.Create(path.c_str(), 10));
}

TEST_F(MemoryMapFileTest, AFileOverTheSizeLimitIsTooLargeNotADiskFull) {
  const base::string16 path = Path("limited.bin");
  const int child = RunInChild([&]() {
    // Exceeding the size limit sends SIGXFSZ, which kills the process by default. Once it is
    // ignored, the system call fails with an error that the object can translate.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {1024 * 1024, 1024 * 1024};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
      return kChildSkipped;
    MemoryMapFile file;
    // 4 MiB against a limit of 1 MiB, so the reservation itself must fail and leave the object
    // closed.
    if (file.Create(path.c_str(), 4 * 1024 * 1024) ||
        platform::GetLastError() != platform::kErrorFileTooLarge || file.IsValid())
      return 1;
    // Reuses the same object, which shows that a failed Create leaves nothing behind that blocks
    // the next one.
    if (!file.Create(path.c_str(), 512 * 1024))
      return 2;
    const std::string block(1024 * 1024, 'b');
    // 512 KiB plus 1 MiB goes past the limit. Half of the block would have fitted, but the append
    // must report 0.
    if (file.Write(MemoryMapFile::kAppend, block.data(), block.size()) != 0 ||
        platform::GetLastError() != platform::kErrorFileTooLarge)
      return 3;
    // The length is what it was before the failed append, and the object can still write inside
    // it.
    if (file.GetLength() != 512 * 1024 || file.Write(1000, "abc", 3) != 3)
      return 4;
    return 0;
  });
  EXPECT_EQ(0, child);
}

TEST_F(MemoryMapFileTest, FullDiskIsAnErrorNotACrash) {
  const std::string mount_point = Native("small");
  ASSERT_EQ(0, mkdir(mount_point.c_str(), 0700));
  const base::string16 full = Path("small/full.bin");
  const base::string16 sparse = Path("small/sparse.bin");
  const int child = RunInChild([&]() {
    // A mount namespace of its own, with propagation turned off, keeps the small disk invisible to
    // the rest of the system. These calls need privileges, so a refusal leads to a skip and not to
    // a failure.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=1m") != 0) {
      return kChildSkipped;
    }
    MemoryMapFile file;
    // Create reserves its space up front, so the shortage shows here and not in a later write.
    if (file.Create(full.c_str(), 4 * 1024 * 1024) ||
        platform::GetLastError() != platform::kErrorDiskFull)
      return 1;
    // A sparse file larger than the disk: writing its holes runs out.
    const int fd = open(base::UTF16ToUTF8(sparse).c_str(), O_CREAT | O_RDWR, 0600);
    // The length alone needs no blocks, so a 4 MiB file can exist on a 1 MiB disk.
    if (fd < 0 || ftruncate(fd, 4 * 1024 * 1024) != 0)
      return 2;
    close(fd);
    // The open succeeds even though the holes cannot be reserved; the shortage is left for the
    // writes to report.
    if (!file.Open(sparse.c_str(), false))
      return 3;
    const std::string block(kChunk, 'w');
    uint64 offset = 0;
    while (offset < 4 * 1024 * 1024 && file.Write(offset, block.data(), kChunk) == kChunk)
      offset += kChunk;
    // An offset of 0 would mean that no write worked at all, and 4 MiB that the disk did not run
    // out. The full disk has to show as a short write somewhere in between.
    if (offset == 0 || offset >= 4 * 1024 * 1024 ||
        platform::GetLastError() != platform::kErrorDiskFull)
      return 4;
    return 0;
  });
  if (child == kChildSkipped)
    GTEST_SKIP() << "cannot mount a small file system here";
  EXPECT_EQ(0, child);
}

}  // namespace
}  // namespace Engine
