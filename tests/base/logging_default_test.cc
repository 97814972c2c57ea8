// Logging with the defaults that every deliverable runs with: nothing in this
// program calls the initialiser or a setter, and lines go to the real
// "debug.log" beside the test program (only lines carrying this run's marker
// are read back).
#include "base/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf_string_conversions.h"
#include "platform/folders.h"
#include "tests/support/test_support.h"

namespace {

// The log file outlives a run, so the process id and a random number keep this run's lines apart
// from older ones.
std::string UniqueMarker(const char* what) {
  std::random_device random;
  return std::string(what) + "-" + std::to_string(getpid()) + "-" +
         std::to_string(random());
}

std::vector<std::string> LinesWith(const std::string& text, const std::string& marker) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    // A last line without a line feed still counts: end becomes the text size, and start then
    // moves past it and ends the loop.
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.find(marker) != std::string::npos)
      lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Points descriptor 2 at a temporary file while the statement runs. The parameter is a plain
// function pointer, so callers pass lambdas without captures and hand the marker over as an
// argument.
std::string StderrOf(void (*statement)(const std::string&), const std::string& marker) {
  test::ScopedTempFolder folder;
  std::string path = folder.Child("stderr");
  fflush(stderr);
  int saved = dup(STDERR_FILENO);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dup2(fd, STDERR_FILENO);
  close(fd);
  statement(marker);
  // Buffered output must be flushed before descriptor 2 is restored, or it would land in the real
  // standard error.
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  return test::ReadFile(path);
}

std::string DefaultLog() {
  return test::ReadFile(platform::ProgramFolder() + "/debug.log");
}

TEST(LoggingDefaultsTest, DefaultsAreInPlace) {
  EXPECT_EQ(0, logging::GetMinLogLevel());
  EXPECT_EQ(0, logging::g_dcheck_state.load());
  EXPECT_FALSE(logging::GetLogLineHandler());
  EXPECT_FALSE(logging::GetVerboseLevels());
  EXPECT_EQ(base::UTF8ToUTF16(platform::ProgramFolder() + "/debug.log"),
            logging::GetDefaultLogFilePath());
}

TEST(LoggingDefaultsTest, WarningAppendsOneLineBesideTheExecutable) {
  std::string marker = UniqueMarker("warning");
  std::string err = StderrOf([](const std::string& m) { LOG(WARNING) << m; }, marker);
  EXPECT_EQ("", err);

  std::vector<std::string> lines = LinesWith(DefaultLog(), marker);
  ASSERT_EQ(1u, lines.size());
  // __LINE__ - 6 is the line of the LOG statement above, so adding or removing lines in between
  // changes the number needed here.
  std::string expected_tail = ":WARNING:" + std::string(__FILE__) + "(" +
                              std::to_string(__LINE__ - 6) + ")] " + marker;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[\d{4}/\d{6}:.*)"))) << lines[0];
  // The cut part is "[MMDD/hhmmss": 1 + 4 + 1 + 6 = 12 characters.
  EXPECT_EQ(expected_tail, lines[0].substr(12)) << lines[0];
}

TEST(LoggingDefaultsTest, ErrorAlsoGoesToStandardError) {
  std::string marker = UniqueMarker("error");
  std::string err = StderrOf([](const std::string& m) { LOG(ERROR) << m; }, marker);
  std::vector<std::string> lines = LinesWith(DefaultLog(), marker);
  ASSERT_EQ(1u, lines.size());
  // LinesWith strips the line feed, so it is added back to compare the whole output, which must be
  // the same line as in the file.
  EXPECT_EQ(lines[0] + "\n", err);
}

TEST(LoggingDefaultsTest, DebugChecksAreOff) {
  int evaluations = 0;
  std::string marker = UniqueMarker("dcheck");
  // Each increment would change the counter if its condition were evaluated, so a final 0 shows
  // that the operands were skipped, not just that the output was dropped.
  DCHECK(++evaluations == 0) << marker;
  DCHECK_EQ(++evaluations, 0) << marker;
  NOTREACHED() << marker;
  EXPECT_EQ(0, evaluations);
  EXPECT_TRUE(LinesWith(DefaultLog(), marker).empty());
}

}  // namespace
