/*
 * Runs MemoryMappedFile on real files in temporary folders and checks the mapped bytes, who closes
 * the descriptor, the state after a failure and lengths beyond 32 bits. Error messages are checked
 * by sending log lines through a handler into a vector owned by a scoped capture object. Failure
 * counts are read back by name from the histogram registry, which a global test environment keeps
 * alive for the whole run. Those counts build up from test to test, so one histogram test compares
 * with values taken beforehand, and the other checks its count in a forked child.
 */
#include "base/memory_mapped_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/metric/histogram.h"
#include "base/utf_string_conversions.h"
#include "gtest/gtest.h"
#include "platform/error_codes.h"
#include "tests/support/sanitizer.h"
#include "tests/support/test_support.h"

namespace base {
namespace file_util {
namespace {

// The first size that needs more than 32 bits: cut to 32 bits, kFourGiB + 5 would become 5.
const int64 kFourGiB = 4LL * 1024 * 1024 * 1024;

FilePath Path(const std::string& utf8) {
  return FilePath(UTF8ToWide(utf8));
}

// F_GETFD changes nothing on the descriptor. Only EBADF proves that the number is closed, so
// another error still counts as open.
bool IsOpenDescriptor(int fd) {
  return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// The log handler is a plain function and cannot carry state, so it finds the vector of the live
// capture here; null while there is none.
std::vector<std::string>* g_error_lines = nullptr;

// Cuts off the prefix before |message_start|, so tests compare the bare message. Returning true
// marks the line as handled, also for the severities that are dropped.
bool CaptureLine(int severity,
                 const char* file,
                 int line,
                 size_t message_start,
                 const std::string& text) {
  if (g_error_lines && severity == logging::LOG_ERROR)
    g_error_lines->push_back(text.substr(message_start));
  return true;
}

// Collects the ERROR messages written while it lives, and writes nothing.
class ScopedErrorCapture {
 public:
  ScopedErrorCapture() : previous_(logging::GetLogLineHandler()) {
    g_error_lines = &lines_;
    logging::SetLogLineHandler(&CaptureLine);
  }
  // The handler goes first, so no line can arrive for a vector about to be destroyed. Captures
  // must not nest: the end of an inner one would leave the outer one with a null pointer.
  ~ScopedErrorCapture() {
    logging::SetLogLineHandler(previous_);
    g_error_lines = nullptr;
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  logging::LogLineHandlerFunction previous_;
  std::vector<std::string> lines_;
};

// The empty state has kUnknownLength, not 0, as its length.
void ExpectEmpty(const MemoryMappedFile& mapped) {
  EXPECT_FALSE(mapped.IsValid());
  EXPECT_EQ(nullptr, mapped.data());
  EXPECT_EQ(MemoryMappedFile::kUnknownLength, mapped.length());
}

TEST(MemoryMappedFileTest, MapsAWholeFile) {
  test::ScopedTempFolder temp;
  ASSERT_TRUE(test::WriteFile(temp.Child("data"), "mapped bytes"));
  MemoryMappedFile mapped;
  ExpectEmpty(mapped);
  ASSERT_TRUE(mapped.Initialize(Path(temp.Child("data"))));
  EXPECT_TRUE(mapped.IsValid());
  ASSERT_EQ(12u, mapped.length());
  EXPECT_EQ("mapped bytes",
            std::string(reinterpret_cast<const char*>(mapped.data()), mapped.length()));

  // A valid object refuses a second file and does not take its descriptor.
  ASSERT_TRUE(test::WriteFile(temp.Child("other"), "other"));
  EXPECT_FALSE(mapped.Initialize(Path(temp.Child("other"))));
  const int fd = open(temp.Child("other").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The refusal leaves |fd| with the caller, which is why the test closes it itself. Compare
  // DescriptorThatCannotBeMappedIsClosed, where a failed mapping has already closed it.
  EXPECT_FALSE(mapped.Initialize(fd));
  EXPECT_TRUE(IsOpenDescriptor(fd));
  close(fd);
  EXPECT_EQ(12u, mapped.length());
}

TEST(MemoryMappedFileTest, TakesAnOpenDescriptor) {
  test::ScopedTempFolder temp;
  ASSERT_TRUE(test::WriteFile(temp.Child("data"), "abc"));
  const PlatformFile file =
      CreatePlatformFile(Path(temp.Child("data")),
                         PLATFORM_FILE_OPEN | PLATFORM_FILE_READ, nullptr, nullptr);
  ASSERT_NE(kInvalidPlatformFileValue, file);
  {
    // The scope destroys the object before the descriptor is tested, so the check holds whether
    // Initialize or the destructor closes it.
    MemoryMappedFile mapped;
    ASSERT_TRUE(mapped.Initialize(file));
    EXPECT_EQ(3u, mapped.length());
    EXPECT_EQ('c', mapped.data()[2]);
  }
  EXPECT_FALSE(IsOpenDescriptor(file));
}

TEST(MemoryMappedFileTest, MissingFileOrFolderIsLoggedAndLeavesTheObjectEmpty) {
  test::ScopedTempFolder temp;
  ScopedErrorCapture capture;
  MemoryMappedFile mapped;
  EXPECT_FALSE(mapped.Initialize(Path(temp.Child("missing"))));
  ExpectEmpty(mapped);
  // POSIX lets a folder be opened for reading, so this case can fail in another way than a missing
  // name, yet must log the same message.
  EXPECT_FALSE(mapped.Initialize(Path(temp.path())));
  ExpectEmpty(mapped);
  ASSERT_EQ(2u, capture.lines().size());
  EXPECT_EQ("Couldn't open " + temp.Child("missing") + "\n", capture.lines()[0]);
  EXPECT_EQ("Couldn't open " + temp.path() + "\n", capture.lines()[1]);

  // Comes after the log lines were counted, so the two expected messages belong to the path calls
  // alone.
  EXPECT_FALSE(mapped.Initialize(kInvalidPlatformFileValue));
  ExpectEmpty(mapped);
}

TEST(MemoryMappedFileTest, EmptyFileCannotBeMapped) {
  test::ScopedTempFolder temp;
  ASSERT_TRUE(test::WriteFile(temp.Child("empty"), ""));
  MemoryMappedFile mapped;
  // mmap has no mapping of length zero, so an empty file is a failure with its own error code, not
  // a valid object of length 0.
  EXPECT_FALSE(mapped.Initialize(Path(temp.Child("empty"))));
  EXPECT_EQ(platform::kErrorFileInvalid, platform::GetLastError());
  ExpectEmpty(mapped);
}

TEST(MemoryMappedFileTest, DescriptorThatCannotBeMappedIsClosed) {
  test::ScopedTempFolder temp;
  ASSERT_TRUE(test::WriteFile(temp.Child("data"), "abc"));
  // Open for writing only: a read-only view is refused.
  const int fd = open(temp.Child("data").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  MemoryMappedFile mapped;
  // mmap needs read access to the descriptor, whatever the protection asked for. Initialize
  // returns false here but has taken |fd|, so the test must not close it again.
  EXPECT_FALSE(mapped.Initialize(fd));
  EXPECT_EQ(platform::kErrorAccessDenied, platform::GetLastError());
  ExpectEmpty(mapped);
  EXPECT_FALSE(IsOpenDescriptor(fd));
}

TEST(MemoryMappedFileTest, FileOfFourGiBAndMoreHasItsRealLength) {
  test::ScopedTempFolder temp;
  const std::string name = temp.Child("sparse");
  const int fd = open(name.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Extends the file without writing data, so on file systems with holes the 4 GiB take almost no
  // disk space.
  ASSERT_EQ(0, ftruncate(fd, kFourGiB + 5));
  ASSERT_EQ(1, pwrite(fd, "z", 1, kFourGiB + 4));
  ASSERT_EQ(1, pwrite(fd, "a", 1, 0));
  close(fd);

  MemoryMappedFile mapped;
  ASSERT_TRUE(mapped.Initialize(Path(name)));
  EXPECT_EQ(static_cast<size_t>(kFourGiB + 5), mapped.length());
  EXPECT_EQ('a', mapped.data()[0]);
  // This offset lies in the hole and reads as 0. An offset cut to 32 bits would wrap to 0 and read
  // the 'a' instead.
  EXPECT_EQ(0, mapped.data()[kFourGiB]);
  EXPECT_EQ('z', mapped.data()[kFourGiB + 4]);
}

// The registry keeps the histograms made while it is active: it must exist
// before the first mapping failure of the program.
class RecorderEnvironment : public testing::Environment {
 public:
  void SetUp() override { recorder_ = new HistogramRecorder; }
  void TearDown() override {
    delete recorder_;
    recorder_ = nullptr;
  }

 private:
  HistogramRecorder* recorder_ = nullptr;
};

// Initialized before main runs, so the environment is known when the tests start. The test
// framework takes ownership; nothing here may delete it.
testing::Environment* const g_recorder_environment =
    testing::AddGlobalTestEnvironment(new RecorderEnvironment);

// The count recorded for the Windows error |code| (one bucket per code).
Histogram::Count CountOf(const char* histogram_name, platform::ErrorCode code) {
  Histogram* histogram = nullptr;
  if (!HistogramRecorder::FindHistogram(histogram_name, &histogram))
    return -1;
  Histogram::SampleSet samples;
  histogram->SnapshotSample(&samples);
  return samples.counts(code);
}

TEST(MemoryMappedFileHistogramTest, MappingFailuresAreCountedByErrorCode) {
  test::ScopedTempFolder temp;
  ASSERT_TRUE(test::WriteFile(temp.Child("empty"), ""));
  ASSERT_TRUE(test::WriteFile(temp.Child("data"), "abc"));
  // If no failure has been recorded yet, CountOf gives -1; raised to 0, the count expected after
  // one failure is 1 and not 0.
  const Histogram::Count empty_before = std::max(
      0, CountOf("MemoryMappedFile.CreateFileMapping", platform::kErrorFileInvalid));
  const Histogram::Count denied_before = std::max(
      0, CountOf("MemoryMappedFile.CreateFileMapping", platform::kErrorAccessDenied));
  {
    MemoryMappedFile mapped;
    EXPECT_FALSE(mapped.Initialize(Path(temp.Child("empty"))));
  }
  {
    MemoryMappedFile mapped;
    EXPECT_FALSE(
        mapped.Initialize(open(temp.Child("data").c_str(), O_WRONLY | O_CLOEXEC)));
  }
  EXPECT_EQ(empty_before + 1,
            CountOf("MemoryMappedFile.CreateFileMapping", platform::kErrorFileInvalid));
  EXPECT_EQ(denied_before + 1,
            CountOf("MemoryMappedFile.CreateFileMapping", platform::kErrorAccessDenied));

  Histogram* histogram = nullptr;
  ASSERT_TRUE(
      HistogramRecorder::FindHistogram("MemoryMappedFile.CreateFileMapping", &histogram));
  EXPECT_EQ(Histogram::LINEAR_HISTOGRAM, histogram->histogram_type());
  EXPECT_EQ(1, histogram->declared_min());
  EXPECT_EQ(16000, histogram->declared_max());
  // One bucket for values below 1 plus one for each value from 1 to 16000.
  EXPECT_EQ(16001u, histogram->bucket_count());
  EXPECT_EQ(1, histogram->flags());
}

TEST(MemoryMappedFileHistogramTest, NoRoomForTheViewIsCountedApart) {
  SKIP_UNDER_SANITIZER(
      "the sanitizer's shadow memory does not fit in the limited address space");
  test::ScopedTempFolder temp;
  const std::string name = temp.Child("large");
  const int fd = open(name.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ftruncate(fd, kFourGiB));
  close(fd);

  // A child whose address space cannot hold 4 GiB more.
  const pid_t pid = fork();
  if (pid == 0) {
    struct rlimit limit;
    // A lowered hard limit cannot be raised again without privileges, so it must be set in a
    // process that ends right after the test.
    limit.rlim_cur = limit.rlim_max = 2LL * 1024 * 1024 * 1024;
    if (setrlimit(RLIMIT_AS, &limit) != 0)
      _exit(10);
    // The child leaves through _exit, so it runs no destructors and does not delete the folder the
    // parent still uses. Each failed step has its own exit code, which the parent's last check
    // shows.
    MemoryMappedFile mapped;
    if (mapped.Initialize(Path(name)))
      _exit(11);
    if (platform::GetLastError() != platform::kErrorNotEnoughMemory)
      _exit(12);
    // The child inherits the counts of the parent, so exactly 1 also requires that no earlier test
    // failed in this way.
    if (CountOf("MemoryMappedFile.MapViewOfFile", platform::kErrorNotEnoughMemory) != 1)
      _exit(13);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
}  // namespace file_util
}  // namespace base
