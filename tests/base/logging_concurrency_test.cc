// Whole lines under concurrent appends from several threads and processes.
#include "base/logging.h"

#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf_string_conversions.h"
#include "tests/support/test_support.h"

namespace {

// The length must agree with x{120} in ParseLines, so a line that lost or gained padding bytes
// does not match.
const std::string kPadding(120, 'x');

void UseLogFile(const std::string& path, int old_file_mode) {
  base::string16 wide = base::UTF8ToUTF16(path);
  logging::InitializeLogging(wide.c_str(), logging::LOG_ONLY_TO_FILE,
                             logging::LOCK_LOG_FILE, old_file_mode,
                             logging::DISABLE_DCHECK);
}

void WriteLines(const std::string& writer, int count) {
  for (int i = 0; i < count; ++i)
    LOG(INFO) << writer << " " << i << " " << kPadding << " end";
}

// Checks that every line of |text| is one whole message and returns, per
// writer, the numbers it wrote.
std::map<std::string, std::set<int>> ParseLines(const std::string& text) {
  static const std::regex kLine(
      R"(\[\d{4}/\d{6}:INFO:[^\n]*\(\d+\)\] (\w+) (\d+) x{120} end)");
  std::map<std::string, std::set<int>> seen;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A text that does not end in a line feed fails here and leaves the loop. Going on would
    // compute npos + 1, which wraps to 0 and starts the scan again.
    EXPECT_NE(std::string::npos, end) << "last line is cut";
    if (end == std::string::npos)
      break;
    std::string line = text.substr(start, end - start);
    std::smatch match;
    // regex_match has to cover the whole line, so two messages run together or a fragment before
    // the bracket count as broken.
    if (std::regex_match(line, match, kLine))
      seen[match[1]].insert(std::stoi(match[2]));
    else
      ADD_FAILURE() << "broken line: " << line;
    start = end + 1;
  }
  return seen;
}

TEST(LoggingConcurrencyTest, ThreadsWriteWholeLines) {
  test::ScopedTempFolder folder;
  std::string path = folder.Child("threads.log");
  UseLogFile(path, logging::DELETE_OLD_LOG_FILE);

  const int kThreads = 8;
  const int kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back(WriteLines, "thread" + std::to_string(t), kLines);
  for (std::thread& thread : threads)
    thread.join();
  logging::CloseLog();

  std::map<std::string, std::set<int>> seen = ParseLines(test::ReadFile(path));
  ASSERT_EQ(static_cast<size_t>(kThreads), seen.size());
  for (const auto& writer : seen)
    EXPECT_EQ(static_cast<size_t>(kLines), writer.second.size()) << writer.first;
}

TEST(LoggingConcurrencyTest, ProcessesWriteWholeLines) {
  test::ScopedTempFolder folder;
  std::string path = folder.Child("processes.log");
  UseLogFile(path, logging::DELETE_OLD_LOG_FILE);

  const int kLines = 4000;
  int start_pipe[2];
  ASSERT_EQ(0, pipe(start_pipe));
  std::vector<pid_t> children;
  // The children block on the pipe until its last write end is closed, so that they start writing
  // at about the same time as the parent.
  for (int c = 0; c < 2; ++c) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(start_pipe[1]);
      char byte;
      // Nobody writes a byte: read returns 0 at end of file, and only an error such as an
      // interrupted call repeats the loop.
      while (read(start_pipe[0], &byte, 1) < 0) {
      }
      // flock locks belong to the open file description, which fork shares, so a child using the
      // inherited one would not be kept out by the parent's lock. Append mode keeps what other
      // writers have already written.
      UseLogFile(path, logging::APPEND_TO_OLD_LOG_FILE);  // a descriptor of its own
      WriteLines("child" + std::to_string(c), kLines);
      // _exit skips destructors and exit handlers, leaving the folder object and the gtest state
      // copied by fork to the parent.
      _exit(0);
    }
    children.push_back(child);
  }
  close(start_pipe[0]);
  // This closes the last write end and releases both children.
  close(start_pipe[1]);
  WriteLines("parent", kLines);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  logging::CloseLog();

  std::map<std::string, std::set<int>> seen = ParseLines(test::ReadFile(path));
  ASSERT_EQ(3u, seen.size());
  for (const auto& writer : seen)
    EXPECT_EQ(static_cast<size_t>(kLines), writer.second.size()) << writer.first;
}

TEST(LoggingConcurrencyTest, WriterWaitsForTheFileLockOfAnotherProcess) {
  test::ScopedTempFolder folder;
  std::string path = folder.Child("locked.log");
  UseLogFile(path, logging::DELETE_OLD_LOG_FILE);
  // Initializing has created the file, which the open below needs because it passes no O_CREAT.
  // After closing, the child opens the file itself instead of inheriting a descriptor.
  logging::CloseLog();

  int holder = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(0, flock(holder, LOCK_EX));

  int done_pipe[2];
  ASSERT_EQ(0, pipe(done_pipe));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(done_pipe[0]);
    LOG(INFO) << "child 0 " << kPadding << " end";
    ssize_t ignored = write(done_pipe[1], "x", 1);
    (void)ignored;
    _exit(0);
  }
  close(done_pipe[1]);

  // The child cannot finish its line while the lock is held.
  struct pollfd wait_for_child = {done_pipe[0], POLLIN, 0};
  // A result of 0 means 200 ms passed without an event. A child that had died would close the pipe
  // and make poll return 1.
  EXPECT_EQ(0, poll(&wait_for_child, 1, 200));
  std::string held = "[0101/000000:INFO:holder(1)] holder 0 " + kPadding + " end\n";
  ASSERT_EQ(static_cast<ssize_t>(held.size()), write(holder, held.data(), held.size()));
  // The child holds a forked copy of this descriptor, so close alone would not release the lock;
  // the explicit unlock does.
  ASSERT_EQ(0, flock(holder, LOCK_UN));
  close(holder);

  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(done_pipe[0]);

  std::string text = test::ReadFile(path);
  // Offset 0 shows that the child's line came after the one written under the lock.
  EXPECT_EQ(0u, text.find(held)) << text;
  EXPECT_EQ(2u, ParseLines(text).size());
}

}  // namespace
