/*
 * Checks the logging module from outside: statements are run, then the log file, captured standard
 * error or the exit status of a child process is compared with the expected text. The fixture puts
 * the module's process-wide settings back and starts an empty file before each of its tests, so a
 * test may change settings freely but must itself undo changes to the working directory, locale or
 * environment. Fatal paths run in child processes whose log file the parent reads afterwards. The
 * last part does without the fixture and has threads and forked processes append to one file, then
 * parses it line by line.
 */
#include "base/logging.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <locale>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/debug_util.h"
#include "base/utf_string_conversions.h"
#include "platform/error_codes.h"
#include "platform/folders.h"
#include "tests/support/test_support.h"

namespace {

// Sends standard error to a file until Finish() returns what was written.
class ScopedStderrCapture {
 public:
  // Keeps a duplicate of the real standard error in saved_ and points descriptor 2 at the file.
  // The copy made by dup2 does not carry the close-on-exec flag, so a program started meanwhile
  // writes to the file too.
  explicit ScopedStderrCapture(const std::string& path) : path_(path) {
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~ScopedStderrCapture() { Finish(); }

  // May be called more than once: the first call restores descriptor 2 and sets saved_ to -1,
  // later ones only read the file again. The destructor relies on this, and restores standard
  // error when a failed assertion leaves the test early.
  std::string Finish() {
    if (saved_ >= 0) {
      // Flushing comes first, so that buffered text goes to the file and not to the restored
      // descriptor.
      fflush(stderr);
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
    }
    return test::ReadFile(path_);
  }

 private:
  std::string path_;
  int saved_;
};

// Keeps empty lines but adds none for a final line feed: "a\n\n" gives "a" and "", while "a\n"
// gives only "a". A last line without a line feed is returned as well.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The expected "MMDD/hhmmss" of |when| in local time.
std::string LocalStamp(time_t when) {
  struct tm local;
  localtime_r(&when, &local);
  char buffer[32];
  strftime(buffer, sizeof(buffer), "%m%d/%H%M%S", &local);
  return buffer;
}

// Counts calls of the two helpers below, which shows whether a log or check statement evaluated
// its operands. SetUp sets it back to 0.
int g_evaluations = 0;

bool CountedFalse() {
  ++g_evaluations;
  return false;
}

int CountedValue(int value) {
  ++g_evaluations;
  return value;
}

// Every test writes to its own log file in a temporary folder, with the
// module's defaults restored.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_path_ = folder_.Child("test.log");
    logging::SetMinLogLevel(0);
    // Of the four prefix items only the third, the date and time, is switched on.
    logging::SetLogPrefixItems(false, false, true, false);
    logging::EnableErrorDialogs(false);
    logging::SetFatalHandler(nullptr);
    logging::SetErrorReportHandler(nullptr);
    logging::SetLogLineHandler(nullptr);
    base::SetDebugUiSuppressed(false);
    // Needs log_path_, which is set at the top of this method.
    Redirect(logging::LOG_ONLY_TO_FILE);
    g_evaluations = 0;
  }

  void TearDown() override {
    // Tests switch debug checks on by writing this variable directly, so it is switched off again
    // here for whatever runs next.
    logging::g_dcheck_state = logging::DISABLE_DCHECK;
    // The fixture's members are destroyed after TearDown, so the log is closed before folder_ goes
    // away.
    logging::CloseLog();
  }

  // Also deletes the current log file, so lines written before a change of destination are gone
  // afterwards.
  void Redirect(logging::LogDestination destination) {
    base::string16 path = base::UTF8ToUTF16(log_path_);
    logging::InitializeLogging(path.c_str(), destination, logging::LOCK_LOG_FILE,
                               logging::DELETE_OLD_LOG_FILE, logging::DISABLE_DCHECK);
  }

  std::string Log() const { return test::ReadFile(log_path_); }

  test::ScopedTempFolder folder_;
  std::string log_path_;
};

TEST_F(LoggingTest, WarningLineHasTheDesignedFormat) {
  // The clock may move on to the next second during the statement, so the stamp may match the time
  // before or after it.
  time_t before = time(nullptr);
  // Must stay directly above the LOG statement, whose line number it predicts.
  int line = __LINE__ + 1;
  LOG(WARNING) << "disk " << 42 << " is " << 1.5;
  time_t after = time(nullptr);

  std::string text = Log();
  std::smatch match;
  // The match covers the whole file, so it also proves that there is exactly one line and that it
  // ends in a line feed.
  ASSERT_TRUE(std::regex_match(text, match, std::regex(R"(\[(\d{4}/\d{6}):([^\n]*)\n)")))
      << text;
  std::string stamp = match[1];
  EXPECT_TRUE(stamp == LocalStamp(before) || stamp == LocalStamp(after)) << stamp;
  EXPECT_EQ(std::string("WARNING:") + __FILE__ + "(" + std::to_string(line) +
                ")] disk 42 is 1.5",
            match[2].str());
}

TEST_F(LoggingTest, EachSeverityPrintsItsName) {
  // Negative severities are verbose levels and print their absolute value, so -2 becomes VERBOSE2.
  struct {
    logging::LogSeverity severity;
    const char* name;
  } cases[] = {
      {logging::LOG_INFO, ":INFO:"},
      {logging::LOG_WARNING, ":WARNING:"},
      {logging::LOG_ERROR, ":ERROR:"},
      {logging::LOG_ERROR_REPORT, ":ERROR_REPORT:"},
      {-2, ":VERBOSE2:"},
      {-10, ":VERBOSE10:"},
  };
  ScopedStderrCapture capture(folder_.Child("stderr"));
  // Each temporary writes its line when it is destroyed at the end of the statement. Built
  // directly, a message is not held back by the minimum level: the verbose ones are expected in
  // the file although the minimum is 0. The file name is printed as given, backslash included.
  for (const auto& c : cases)
    logging::LogMessage("base\\vlog", 61, c.severity).stream() << "text";
  capture.Finish();

  std::vector<std::string> lines = SplitLines(Log());
  ASSERT_EQ(arraysize(cases), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::string expected = std::string(cases[i].name) + "base\\vlog(61)] text";
    // The time stamp comes before the expected part, so the line must be longer. This also keeps
    // the subtraction below from wrapping around.
    ASSERT_GT(lines[i].size(), expected.size());
    EXPECT_EQ(expected, lines[i].substr(lines[i].size() - expected.size()));
  }
}

TEST_F(LoggingTest, OnlyErrorsAndAboveGoToStandardError) {
  ScopedStderrCapture capture(folder_.Child("stderr"));
  LOG(INFO) << "info line";
  LOG(WARNING) << "warning line";
  LOG(ERROR) << "error line";
  std::string err = capture.Finish();

  EXPECT_EQ(3u, SplitLines(Log()).size());
  std::vector<std::string> err_lines = SplitLines(err);
  ASSERT_EQ(1u, err_lines.size()) << err;
  EXPECT_NE(std::string::npos, err_lines[0].find(":ERROR:"));
  EXPECT_NE(std::string::npos, err_lines[0].find(")] error line"));
  // Standard error gets the same line as the file, prefix included; index 2 is the third
  // statement.
  EXPECT_EQ(SplitLines(Log())[2], err_lines[0]);
}

TEST_F(LoggingTest, TextEndingWithLineFeedGivesAnEmptyLine) {
  LOG(INFO) << "first\n";
  LOG(INFO) << "second";
  std::string text = Log();
  // The message's own line feed does not replace the one that ends the line, so an empty line
  // stands before the next bracket.
  size_t end_of_first = text.find("first\n\n[");
  EXPECT_NE(std::string::npos, end_of_first) << text;
  EXPECT_EQ('\n', text.back());
  EXPECT_NE('\n', text[text.size() - 2]);
}

TEST_F(LoggingTest, DestinationsChooseFileAndStandardError) {
  ScopedStderrCapture capture(folder_.Child("stderr"));
  Redirect(logging::LOG_NONE);
  LOG(INFO) << "to nowhere";
  Redirect(logging::LOG_ONLY_TO_SYSTEM_DEBUG_LOG);
  LOG(INFO) << "to debug log";
  std::string err = capture.Finish();

  // Neither destination used so far writes to the file.
  EXPECT_EQ("", Log());
  EXPECT_EQ(std::string::npos, err.find("to nowhere"));
  EXPECT_NE(std::string::npos, err.find(":INFO:"));
  EXPECT_NE(std::string::npos, err.find("to debug log"));

  ScopedStderrCapture both_capture(folder_.Child("stderr2"));
  Redirect(logging::LOG_TO_BOTH_FILE_AND_SYSTEM_DEBUG_LOG);
  LOG(INFO) << "to both";
  err = both_capture.Finish();
  EXPECT_NE(std::string::npos, Log().find("to both"));
  EXPECT_NE(std::string::npos, err.find("to both"));
}

TEST_F(LoggingTest, InitializerDeletesOrKeepsTheOldFile) {
  LOG(INFO) << "old line";
  base::string16 path = base::UTF8ToUTF16(log_path_);
  // Append mode keeps "old line", giving two lines, whereas Redirect below passes the deleting
  // mode and leaves one.
  logging::InitializeLogging(path.c_str(), logging::LOG_ONLY_TO_FILE,
                             logging::LOCK_LOG_FILE, logging::APPEND_TO_OLD_LOG_FILE,
                             logging::DISABLE_DCHECK);
  LOG(INFO) << "new line";
  EXPECT_EQ(2u, SplitLines(Log()).size());

  Redirect(logging::LOG_ONLY_TO_FILE);
  LOG(INFO) << "only line";
  std::vector<std::string> lines = SplitLines(Log());
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("only line"));
}

TEST_F(LoggingTest, MinimumLevelIsCappedAtErrorReport) {
  // 7 is above LOG_ERROR_REPORT and is lowered to it, while negative values pass unchanged so that
  // verbose levels can be let through.
  logging::SetMinLogLevel(7);
  EXPECT_EQ(logging::LOG_ERROR_REPORT, logging::GetMinLogLevel());
  logging::SetMinLogLevel(-3);
  EXPECT_EQ(-3, logging::GetMinLogLevel());
}

TEST_F(LoggingTest, StatementBelowMinimumEvaluatesNothing) {
  logging::SetMinLogLevel(logging::LOG_ERROR);
  LOG(INFO) << CountedValue(1);
  LOG(WARNING) << CountedValue(2);
  // The level is tested before the condition, so even CountedFalse is not called.
  LOG_IF(INFO, CountedFalse()) << "x";
  EXPECT_EQ(0, g_evaluations);
  EXPECT_EQ("", Log());

  // The counter is still 0 here, so this condition holds and the next one does not.
  LOG_IF(ERROR, g_evaluations == 0) << "taken";
  LOG_IF(ERROR, g_evaluations != 0) << "skipped";
  std::string text = Log();
  EXPECT_NE(std::string::npos, text.find("taken"));
  EXPECT_EQ(std::string::npos, text.find("skipped"));
}

TEST_F(LoggingTest, FatalStillEndsTheProcessAtTheHighestMinimum) {
  // The statement runs in a child process, so the suppressed dialogs and the raised minimum do not
  // reach this one. The pattern is matched against the child's standard error.
  EXPECT_EXIT(
      {
        base::SetDebugUiSuppressed(true);
        logging::SetMinLogLevel(7);
        LOG(FATAL) << "still fatal";
      },
      ::testing::ExitedWithCode(1), "FATAL:.*still fatal");
  // The child wrote to the file this process reads, so its line can be checked from here.
  EXPECT_NE(std::string::npos, Log().find(":FATAL:"));
}

TEST_F(LoggingTest, DebugCheckOffEvaluatesAndWritesNothing) {
  // These three statements contain five counted calls, in conditions, comparison operands and
  // streamed values, and none of them may run.
  DCHECK(CountedFalse()) << CountedValue(1);
  DCHECK_EQ(CountedValue(1), CountedValue(2));
  NOTREACHED() << CountedValue(3);
  EXPECT_EQ(0, g_evaluations);
  EXPECT_EQ("", Log());
}

TEST_F(LoggingTest, DebugCheckOnWritesErrorReportAndContinues) {
  logging::g_dcheck_state = logging::ENABLE_DCHECK;
  bool continued = false;
  int line = __LINE__ + 1;
  DCHECK(CountedFalse()) << "more";
  DCHECK(true) << "never";
  NOTREACHED() << "Tried to RegisterCallback without an AtExitManager";
  size_t n = 0;
  DCHECK_GT(n, 0U);
  DCHECK_EQ(CountedValue(1), CountedValue(1));
  continued = true;

  EXPECT_TRUE(continued);
  // One call comes from the failing DCHECK and two from the DCHECK_EQ, so each operand was
  // evaluated once.
  EXPECT_EQ(3, g_evaluations);
  std::vector<std::string> lines = SplitLines(Log());
  // The lines come from DCHECK(CountedFalse()), NOTREACHED and DCHECK_GT; the two passing checks
  // write nothing.
  ASSERT_EQ(3u, lines.size());
  EXPECT_NE(std::string::npos,
            lines[0].find(":ERROR_REPORT:" + std::string(__FILE__) + "(" +
                          std::to_string(line) + ")] Check failed: CountedFalse(). more"))
      << lines[0];
  EXPECT_NE(std::string::npos,
            lines[1].find(")] Check failed: false. Tried to RegisterCallback without an "
                          "AtExitManager"));
  EXPECT_NE(std::string::npos, lines[2].find(":ERROR_REPORT:"));
  // The message quotes the source text of the comparison and then both values: n is 0 and 0U
  // prints as 0.
  EXPECT_NE(std::string::npos, lines[2].find(")] Check failed: n > 0U (0 vs. 0)"));
}

TEST_F(LoggingTest, ErrorReportGoesToItsHandler) {
  // A static can be used in the lambda without a capture. It is cleared first because it keeps its
  // value if the test runs again in the same process.
  static std::string reported;
  reported.clear();
  logging::SetErrorReportHandler([](const std::string& text) { reported = text; });
  logging::g_dcheck_state = logging::ENABLE_DCHECK;
  DCHECK(1 + 1 == 3);
  EXPECT_EQ(Log(), reported);
  // The condition is quoted as written, and ". " follows it even when nothing is streamed.
  EXPECT_NE(std::string::npos, reported.find("Check failed: 1 + 1 == 3. \n"));
}

TEST_F(LoggingTest, ComparisonCheckText) {
  // The helpers return null when the comparison holds and otherwise a new string that the caller
  // owns, hence the unique_ptr. The operands may have different types, here size_t and unsigned.
  std::unique_ptr<std::string> text(logging::CheckGTImpl(size_t{0}, 0U, "N > 0U"));
  ASSERT_TRUE(text);
  EXPECT_EQ("N > 0U (0 vs. 0)", *text);

  text.reset(logging::CheckEQImpl(std::string("abc"), std::string("abd"), "a == b"));
  ASSERT_TRUE(text);
  EXPECT_EQ("a == b (abc vs. abd)", *text);

  // -5 <= 3 holds, so there is no text.
  text.reset(logging::CheckLEImpl(-5, 3, "x <= y"));
  EXPECT_FALSE(text);
  text.reset(logging::CheckNEImpl(2, 2, "x != y"));
  ASSERT_TRUE(text);
  EXPECT_EQ("x != y (2 vs. 2)", *text);
}

TEST_F(LoggingTest, PassingChecksEvaluateOnceAndWriteNothing) {
  CHECK(!CountedFalse()) << "never";
  CHECK_EQ(CountedValue(4), CountedValue(4));
  CHECK_NE(1, 2);
  CHECK_LT(1, 2);
  CHECK_LE(2, 2);
  CHECK_GE(2, 2);
  CHECK_GT(3, 2);
  // One call from CountedFalse and two from CHECK_EQ: no operand is evaluated twice.
  EXPECT_EQ(3, g_evaluations);
  EXPECT_EQ("", Log());
}

TEST_F(LoggingTest, CheckOpNestsInIfElse) {
  bool taken = false;
  // The missing braces are the point: if the macro contained an open if, the else would bind to
  // that one, and a passing check could set taken.
  if (g_evaluations == 0)
    CHECK_EQ(1, 1);
  else
    taken = true;
  EXPECT_FALSE(taken);
}

using LoggingDeathTest = LoggingTest;

TEST_F(LoggingDeathTest, FailedCheckWritesItsLineAndEnds) {
  EXPECT_EXIT(
      {
        base::SetDebugUiSuppressed(true);
        bool resized = false;
        CHECK(resized) << "extra";
      },
      ::testing::ExitedWithCode(1), "Check failed: resized. extra");
  // The child has ended by now and its line is read from the shared file.
  std::vector<std::string> lines = SplitLines(Log());
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find(":FATAL:"));
  EXPECT_NE(std::string::npos, lines[0].find(")] Check failed: resized. extra"));
}

TEST_F(LoggingDeathTest, FailedCheckWithoutSuppressionAborts) {
  // g_evaluations is 0, so the check fails. With the debug dialogs not suppressed, the process
  // ends by SIGABRT and not with exit code 1.
  EXPECT_EXIT(CHECK(g_evaluations == 1), ::testing::KilledBySignal(SIGABRT),
              "Check failed: g_evaluations == 1. ");
}

TEST_F(LoggingDeathTest, FailedComparisonCheckEnds) {
  // Streamed text follows the closing parenthesis directly, giving "(1 vs. 2)after", whereas a
  // plain CHECK puts ". " in between.
  EXPECT_EXIT(
      {
        base::SetDebugUiSuppressed(true);
        int expected = 1;
        CHECK_EQ(expected, CountedValue(2)) << "after";
      },
      ::testing::ExitedWithCode(1),
      "Check failed: expected == CountedValue\\(2\\) \\(1 vs. 2\\)after");
  EXPECT_NE(std::string::npos, Log().find("(1 vs. 2)after\n"));
}

TEST_F(LoggingDeathTest, ProcessEndsEvenWhenTheFatalHandlerReturns) {
  EXPECT_EXIT(
      {
        logging::SetFatalHandler([](const std::string& text) {
          // Cuts the prefix by skipping the 3 characters of ")] ", which leaves "Check failed:
          // false. " and its line feed.
          fprintf(stderr, "handler saw [%s]", text.substr(text.find(")] ") + 3).c_str());
        });
        CHECK(false);
      },
      ::testing::KilledBySignal(SIGABRT), "handler saw \\[Check failed: false. \n\\]");
  // A handler may end the process with a code of its own. It prints nothing here, so the "bye" on
  // standard error was written before it was called.
  EXPECT_EXIT(
      {
        logging::SetFatalHandler([](const std::string&) { _exit(7); });
        LOG(FATAL) << "bye";
      },
      ::testing::ExitedWithCode(7), "bye");
}

TEST_F(LoggingDeathTest, FatalEndsEvenWhenTheLineHandlerTakesIt) {
  // Returning true keeps the line out of the file but does not stop the process from ending. The
  // empty pattern accepts whatever is on standard error.
  EXPECT_EXIT(
      {
        base::SetDebugUiSuppressed(true);
        logging::SetLogLineHandler(
            [](int, const char*, int, size_t, const std::string&) { return true; });
        LOG(FATAL) << "taken";
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ("", Log());
}

TEST_F(LoggingDeathTest, RawFatalEnds) {
  EXPECT_EXIT(
      {
        base::SetDebugUiSuppressed(true);
        logging::WriteRawLog(logging::LOG_FATAL, "raw fatal");
      },
      ::testing::ExitedWithCode(1), "raw fatal\n");
}

TEST_F(LoggingTest, RawLogWritesTextWithOneLineFeed) {
  ScopedStderrCapture capture(folder_.Child("stderr"));
  logging::WriteRawLog(logging::LOG_INFO, "no feed");
  logging::WriteRawLog(logging::LOG_INFO, "with feed\n");
  logging::WriteRawLog(logging::LOG_INFO, "");
  logging::SetMinLogLevel(logging::LOG_WARNING);
  logging::WriteRawLog(logging::LOG_INFO, "dropped");
  logging::WriteRawLog(logging::LOG_ERROR, "kept");
  // Raw text goes to standard error without a prefix and not to the file, although the destination
  // is the file only. A line feed is added only where it is missing, empty text writes nothing,
  // and the minimum level still drops lines.
  EXPECT_EQ("no feed\nwith feed\nkept\n", capture.Finish());
  EXPECT_EQ("", Log());
}

TEST_F(LoggingTest, LoggingKeepsLastErrorAndErrno) {
  // Both values are set to something recognizable, since the file and output calls made while
  // logging could otherwise overwrite them.
  platform::SetLastError(1234);
  errno = EDOM;
  LOG(ERROR) << "error";
  LOG_GETLASTERROR(WARNING) << "system error";
  logging::g_dcheck_state = logging::ENABLE_DCHECK;
  DCHECK(false);
  EXPECT_EQ(1234u, platform::GetLastError());
  EXPECT_EQ(EDOM, errno);

  // Also when the file cannot be opened at all.
  base::string16 missing = base::UTF8ToUTF16(folder_.Child("no/such/folder/x.log"));
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof(cwd)));
  ASSERT_EQ(0, chdir(folder_.Child("").c_str()));
  // The fallback file in the current folder is blocked by a folder of the same name, so the
  // message below has nowhere to go.
  ASSERT_EQ(0, mkdir("debug.log", 0700));  // "./debug.log" cannot be opened either
  logging::InitializeLogging(missing.c_str(), logging::LOG_ONLY_TO_FILE,
                             logging::LOCK_LOG_FILE, logging::APPEND_TO_OLD_LOG_FILE,
                             logging::DISABLE_DCHECK);
  // Set again because the calls in between may have changed errno or the last error.
  platform::SetLastError(1234);
  errno = EDOM;
  LOG(INFO) << "lost";
  EXPECT_EQ(1234u, platform::GetLastError());
  EXPECT_EQ(EDOM, errno);
  // The working directory belongs to the whole process and would otherwise stay inside the
  // temporary folder for later tests.
  ASSERT_EQ(0, chdir(cwd));
}

TEST_F(LoggingTest, SystemErrorStatementAppendsTheDescription) {
  // Must come before the statement, which takes the code from the last error and appends ": " and
  // its description.
  platform::SetLastError(platform::kErrorFileNotFound);
  LOG_GETLASTERROR(ERROR) << "Couldn't open x";
  // No description is found for 99999, so the line reports the failed lookup and the code instead.
  platform::SetLastError(99999);
  LOG_GETLASTERROR_MODULE(WARNING, "wininet.dll") << "request failed";
  logging::Win32ErrorLogMessage(__FILE__, __LINE__, logging::LOG_INFO,
                                platform::kErrorSharingViolation)
          .stream()
      << "explicit";
  // The last message got its code as an argument, which must leave the stored last error as it
  // was.
  EXPECT_EQ(99999u, platform::GetLastError());

  std::vector<std::string> lines = SplitLines(Log());
  ASSERT_EQ(3u, lines.size());
  EXPECT_NE(
      std::string::npos,
      lines[0].find(")] Couldn't open x: The system cannot find the file specified."));
  // The line ends with the full stop, so no space or line break trails the description.
  EXPECT_EQ('.', lines[0].back());
  EXPECT_NE(std::string::npos,
            lines[1].find(")] request failed: Error 317 while retrieving error 99999"));
  EXPECT_NE(std::string::npos,
            lines[2].find(")] explicit: The process cannot access the file because it is "
                          "being used by another process."));
}

TEST_F(LoggingTest, NotImplementedWritesAnError) {
  // The message has error severity and is therefore printed to standard error too; the capture
  // keeps it out of the test output.
  ScopedStderrCapture capture(folder_.Child("stderr"));
  NOTIMPLEMENTED();
  capture.Finish();
  std::vector<std::string> lines = SplitLines(Log());
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find(":ERROR:"));
  EXPECT_NE(std::string::npos, lines[0].find(")] NOT IMPLEMENTED"));
}

}  // namespace

// A namespace with its own operator<< hides the global ones from ordinary
// lookup; log statements written here must still print UTF-16 text.
namespace other {

// Exists only to give this namespace an operator<< of its own, which does the hiding.
struct Thing {};
std::ostream& operator<<(std::ostream& out, const Thing&) {
  return out << "thing";
}

void LogUTF16() {
  // A writable array, so that both the array and a non-const pointer to it are streamed, besides a
  // literal, a const pointer, a string object and a null pointer.
  base::char16 buffer[] = u"buf";
  const base::char16* pointer = u"\u00e9t\u00e9";
  base::char16* mutable_pointer = buffer;
  const base::char16* null_pointer = nullptr;
  LOG(INFO) << u"lit " << pointer << ' ' << base::string16(u"\u4e2d\u6587") << ' '
            << mutable_pointer << ' ' << buffer << ' ' << Thing() << null_pointer
            << std::endl;
}

}  // namespace other

namespace {

TEST_F(LoggingTest, UTF16TextIsWrittenAsUTF8) {
  other::LogUTF16();
  std::vector<std::string> lines = SplitLines(Log());
  // std::endl adds a line feed before the one that ends the message, hence the empty second line.
  ASSERT_EQ(2u, lines.size());
  // For example U+00E9 becomes the two bytes C3 A9, and U+4E2D the three bytes E4 B8 AD.
  EXPECT_NE(
      std::string::npos,
      lines[0].find(")] lit \xC3\xA9t\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 buf buf thing"))
      << lines[0];
  EXPECT_EQ("", lines[1]);

  std::ostringstream plain;
  plain << u"a\u00e9" << base::string16(u"b");
  // The literal is split because "\xA9b" would be read as a single, longer hex escape.
  EXPECT_EQ(
      "a\xC3\xA9"
      "b",
      plain.str());
}

struct GlobalThing {};
std::ostream& operator<<(std::ostream& out, const GlobalThing&) {
  return out << "global";
}

TEST_F(LoggingTest, ManipulatorsAndUserTypesStream) {
  std::string text("text");
  // A bit-field cannot bind to a non-const reference, so streaming one shows that the stream
  // accepts it by value or const reference. The value 5 fits in the 3 bits.
  struct Bits {
    unsigned value : 3;
  } bits = {5};
  LOG(INFO) << std::hex << 255 << std::dec << ' ' << std::setw(4) << 7 << ' ' << text
            << ' ' << GlobalThing() << ' ' << bits.value << ' ' << 'c' << ' '
            << std::string_view("sv");
  // 255 in hex is "ff". The space and the 7 padded to width 4 then give four spaces before the
  // digit, and the width does not carry over to later values.
  EXPECT_NE(std::string::npos, Log().find(")] ff    7 text global 5 c sv\n")) << Log();
}

TEST_F(LoggingTest, NumbersIgnoreTheGlobalLocale) {
  std::locale previous = std::locale::global(std::locale::classic());
  // With this facet in the global locale, a stream that followed it would print 1,234,567.
  struct Grouping : std::numpunct<char> {
    char do_thousands_sep() const override { return ','; }
    std::string do_grouping() const override { return "\3"; }
  };
  // The locale object takes ownership of the facet, so nothing here deletes it.
  std::locale::global(std::locale(std::locale::classic(), new Grouping));
  LOG(INFO) << 1234567;
  std::unique_ptr<std::string> text(logging::CheckEQImpl(1000000, 1, "a == b"));
  // Restored before the expectations, so that a failure cannot leave the grouping in place for
  // other tests.
  std::locale::global(previous);
  EXPECT_NE(std::string::npos, Log().find(")] 1234567\n"));
  EXPECT_EQ("a == b (1000000 vs. 1)", *text);
}

TEST_F(LoggingTest, PrefixItems) {
  // The arguments switch on process id, thread id, date and time, and a further number, in that
  // order. With the third off, three numbers stand before the severity.
  logging::SetLogPrefixItems(true, true, false, true);
  LOG(INFO) << "items";
  logging::SetLogPrefixItems(false, false, false, false);
  LOG(INFO) << "bare";
  std::vector<std::string> lines = SplitLines(Log());
  ASSERT_EQ(2u, lines.size());
  std::smatch match;
  ASSERT_TRUE(
      std::regex_search(lines[0], match, std::regex(R"(^\[(\d+):(\d+):(\d+):INFO:)")))
      << lines[0];
  EXPECT_EQ(std::to_string(getpid()), match[1].str());
  EXPECT_EQ(std::to_string(gettid()), match[2].str());
  // With every item off, the severity follows the bracket directly.
  EXPECT_EQ(0u, lines[1].find("[INFO:" + std::string(__FILE__) + "("));
}

TEST_F(LoggingTest, LineHandlerSeesTheMessageFirst) {
  static std::string seen;
  static size_t seen_start;
  static bool take;
  // The handler gets the complete line, and start is the offset of the message behind the prefix.
  // Its result decides the rest: true means the line is taken and not written, false lets it go on
  // to the file.
  logging::SetLogLineHandler([](int severity, const char* file, int line, size_t start,
                                const std::string& text) {
    seen = text;
    seen_start = start;
    return take;
  });
  EXPECT_TRUE(logging::GetLogLineHandler());
  take = true;
  LOG(WARNING) << "taken";
  EXPECT_EQ("", Log());
  EXPECT_EQ("taken\n", seen.substr(seen_start));
  take = false;
  LOG(WARNING) << "passed";
  // The file holds exactly the text the handler saw, prefix and line feed included.
  EXPECT_EQ(seen, Log());
  logging::SetLogLineHandler(nullptr);
  EXPECT_FALSE(logging::GetLogLineHandler());
}

TEST_F(LoggingTest, FallsBackToTheCurrentFolder) {
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof(cwd)));
  // The fallback is "debug.log" in the current folder, so the test moves to its own folder first.
  ASSERT_EQ(0, chdir(folder_.path().c_str()));

  std::vector<std::string> unwritable = {folder_.Child("missing/debug.log")};
  if (geteuid() != 0) {  // root writes into read-only folders
    // Mode 0500 lets the folder be entered and listed, but no file can be created in it.
    ASSERT_EQ(0, mkdir(folder_.Child("readonly").c_str(), 0500));
    unwritable.push_back(folder_.Child("readonly/debug.log"));
  }
  for (const std::string& path : unwritable) {
    SCOPED_TRACE(path);
    // Removes the fallback file of the previous round, so that each path has to produce its own.
    // In the first round there may be none, and the result is ignored.
    unlink(folder_.Child("debug.log").c_str());
    base::string16 wide = base::UTF8ToUTF16(path);
    logging::InitializeLogging(wide.c_str(), logging::LOG_ONLY_TO_FILE,
                               logging::LOCK_LOG_FILE, logging::APPEND_TO_OLD_LOG_FILE,
                               logging::DISABLE_DCHECK);
    LOG(WARNING) << "fell back";
    std::string text = test::ReadFile(folder_.Child("debug.log"));
    EXPECT_NE(std::string::npos, text.find(")] fell back\n")) << text;
  }
  logging::CloseLog();
  ASSERT_EQ(0, chdir(cwd));
}

TEST_F(LoggingTest, CloseLogReopensOnTheNextMessage) {
  LOG(INFO) << "one";
  logging::CloseLog();
  // A descriptor still open would go on writing to the nameless file. Having been closed, the log
  // is opened again by path and the file is created anew.
  ASSERT_EQ(0, unlink(log_path_.c_str()));
  LOG(INFO) << "two";
  std::vector<std::string> lines = SplitLines(Log());
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find(")] two"));
  struct stat st;
  ASSERT_EQ(0, stat(log_path_.c_str(), &st));
  // The mask drops the file type bits. The new file is readable and writable by its owner only.
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(LoggingTest, ErrorDialogStartsTheMessageProgram) {
  std::string program = platform::ProgramFolder() + "/debug_message.exe";
  std::string out = folder_.Child("dialog.txt");
  ASSERT_TRUE(
      test::WriteFile(program, "#!/bin/sh\nprintf '%s' \"$1\" > \"$DIALOG_OUT\"\n"));
  ASSERT_EQ(0, chmod(program.c_str(), 0700));
  setenv("DIALOG_OUT", out.c_str(), 1);

  logging::EnableErrorDialogs(true);
  logging::g_dcheck_state = logging::ENABLE_DCHECK;
  // Quotes, a variable, a semicolon and backquotes must arrive unchanged, which they would not if
  // the text were pasted into a shell command.
  DCHECK(false) << "quoted 'text' $HOME; `x`";
  unlink(program.c_str());
  // The output is read at once, so the statement must not return before the program has finished.
  EXPECT_EQ(Log(), test::ReadFile(out));

  ScopedStderrCapture capture(folder_.Child("stderr"));
  // The program has been removed, so the message appears on standard error instead.
  NOTREACHED() << "no program";
  EXPECT_NE(std::string::npos, capture.Finish().find("Fatal error: ["));
  unsetenv("DIALOG_OUT");
}

TEST_F(LoggingTest, ErrorDialogsOffShowNothing) {
  ScopedStderrCapture capture(folder_.Child("stderr"));
  logging::g_dcheck_state = logging::ENABLE_DCHECK;
  NOTREACHED();
  EXPECT_EQ(std::string::npos, capture.Finish().find("Fatal error"));
  EXPECT_NE(std::string::npos, Log().find("Check failed: false. \n"));
}

}  // namespace

// Whole lines under concurrent appends from several threads and processes.
namespace concurrency {
namespace {

// ParseLines asks for exactly this many x characters, so both must change together.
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
  // Built once and kept. The three fixed parts, severity, padding and "end", make a line with
  // missing or foreign bytes fail to match.
  static const std::regex kLine(
      R"(\[\d{4}/\d{6}:INFO:[^\n]*\(\d+\)\] (\w+) (\d+) x{120} end)");
  std::map<std::string, std::set<int>> seen;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    EXPECT_NE(std::string::npos, end) << "last line is cut";
    // Without this break, end + 1 would wrap from npos to 0 and the loop would never finish.
    if (end == std::string::npos)
      break;
    std::string line = text.substr(start, end - start);
    std::smatch match;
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
  // 8 threads with 2000 lines each must give 8 names, each with 2000 distinct numbers.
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
  for (int c = 0; c < 2; ++c) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A child that kept its own write end open would never see end of file on the pipe and would
      // wait forever.
      close(start_pipe[1]);
      char byte;
      while (read(start_pipe[0], &byte, 1) < 0) {
      }
      // Opening the file again gives the child its own flock owner, as descriptors inherited
      // through fork share one lock. The file must not be deleted here, because others may already
      // be writing.
      UseLogFile(path, logging::APPEND_TO_OLD_LOG_FILE);  // a descriptor of its own
      WriteLines("child" + std::to_string(c), kLines);
      _exit(0);
    }
    children.push_back(child);
  }
  close(start_pipe[0]);
  // Closing the parent's write end is the start signal; the parent then writes at the same time as
  // the children.
  close(start_pipe[1]);
  WriteLines("parent", kLines);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  logging::CloseLog();

  std::map<std::string, std::set<int>> seen = ParseLines(test::ReadFile(path));
  // The writers are parent, child0 and child1.
  ASSERT_EQ(3u, seen.size());
  for (const auto& writer : seen)
    EXPECT_EQ(static_cast<size_t>(kLines), writer.second.size()) << writer.first;
}

TEST(LoggingConcurrencyTest, WriterWaitsForTheFileLockOfAnotherProcess) {
  test::ScopedTempFolder folder;
  std::string path = folder.Child("locked.log");
  UseLogFile(path, logging::DELETE_OLD_LOG_FILE);
  // Closed before the fork so that the child's message opens the file for itself and competes for
  // the lock.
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
  // The poll must time out: a written byte, or the hang-up after an early death of the child,
  // would make it return 1.
  EXPECT_EQ(0, poll(&wait_for_child, 1, 200));
  // Built by hand to satisfy ParseLines, with writer "holder" and number 0.
  std::string held = "[0101/000000:INFO:holder(1)] holder 0 " + kPadding + " end\n";
  ASSERT_EQ(static_cast<ssize_t>(held.size()), write(holder, held.data(), held.size()));
  // Unlocking explicitly matters because the child inherited this descriptor, and the lock would
  // survive a mere close here.
  ASSERT_EQ(0, flock(holder, LOCK_UN));
  close(holder);

  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(done_pipe[0]);

  std::string text = test::ReadFile(path);
  // The held line stands first, so the child wrote only after the lock was released.
  EXPECT_EQ(0u, text.find(held)) << text;
  EXPECT_EQ(2u, ParseLines(text).size());
}

}  // namespace
}  // namespace concurrency
