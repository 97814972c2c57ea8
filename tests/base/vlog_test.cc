/*
 * Tests verbose logging from the pattern matcher up to a whole process. Some tests call
 * logging::MatchVerbosePattern or build logging::VerboseLevels objects around a local minimum
 * level; others run the logging initialiser and check which VLOG statements get through. VlogTest
 * routes log lines through CaptureLine into lines_, so that warnings and statements can be
 * compared as text. The handler, the minimum log level and the verbose-level record outlive a
 * single test, so the fixtures reset them in TearDown. The last test starts this program again to
 * get a process in which no command line was set.
 */
#include "base/vlog.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/command_line.h"
#include "base/logging.h"
#include "platform/folders.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace {

struct CapturedLine {
  int severity;
  std::string prefix;
  std::string message;
};

// Points at lines_ of the running fixture and is null between tests. The handler is a plain
// function without a fixture pointer, so it finds its target here.
std::vector<CapturedLine>* g_lines = nullptr;

// Splits a line at |start|: the text before it is the prefix, the rest is the message, including
// the final newline that the tests expect. Returns true even when there is no target.
bool CaptureLine(int severity,
                 const char* file,
                 int line,
                 size_t start,
                 const std::string& text) {
  if (g_lines)
    g_lines->push_back({severity, text.substr(0, start), text.substr(start)});
  return true;
}

// Captures every log line instead of writing it.
class VlogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The target is set before the handler is installed; TearDown goes the other way round, so the
    // handler is gone before the pointer is cleared.
    g_lines = &lines_;
    logging::SetLogLineHandler(&CaptureLine);
    logging::SetMinLogLevel(0);
  }
  void TearDown() override {
    logging::SetLogLineHandler(nullptr);
    g_lines = nullptr;
    logging::SetMinLogLevel(0);
  }

  // Drops severity and prefix, so that a test can compare all captured texts, in order, with one
  // expected list.
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (const CapturedLine& line : lines_)
      messages.push_back(line.message);
    return messages;
  }

  std::vector<CapturedLine> lines_;
};

struct MatchCase {
  const char* text;
  const char* pattern;
  bool expected;
};

// Covers the whole-text match: "*" takes any run of characters, also an empty one, and "?" exactly
// one. "fo" fails against "f?o*" because "?" uses up the "o" and none is left for the next letter.
// "abcbcd" against "a*bcd" needs the star to retry: the first "bc" is followed by "b", so the
// match has to move on to the later "bcd". Slash and backslash match each other on either side.
TEST(MatchVerbosePatternTest, Table) {
  const MatchCase kCases[] = {
      {"", "", true},
      {"a", "", false},
      {"", "a", false},
      {"", "*", true},
      {"", "**", true},
      {"anything.cc", "*", true},
      {"anything.cc", "**", true},
      {"foo", "foo", true},
      {"Foo", "foo", false},
      {"foo", "fo", false},
      {"fo", "foo", false},
      {"foo", "f?o*", true},
      {"fxobar", "f?o*", true},
      {"fo", "f?o*", false},
      {"a", "?", true},
      {"", "?", false},
      {"a/b", "a\\b", true},
      {"a\\b", "a/b", true},
      {"a.b", "a/b", false},
      {"a/b", "a?b", true},
      {"src/net/socket.cc", "*/net/*", true},
      {"src\\net\\socket.cc", "*/net/*", true},
      {"src\\net/socket.cc", "*\\net\\*", true},
      {"net/socket.cc", "*/net/*", false},
      {"src/network/socket.cc", "*/net/*", false},
      {"abcbcd", "a*bcd", true},
      {"abcbce", "a*bcd", false},
      {"abc", "a*c*", true},
      {"abc", "*b", false},
      {"abcb", "*b", true},
      {"aXbYc", "a*b*c", true},
      {"aXbYc", "a***b**c", true},
      {"ab", "a*b*c", false},
  };
  for (const MatchCase& c : kCases) {
    EXPECT_EQ(c.expected, logging::MatchVerbosePattern(c.text, c.pattern))
        << "text \"" << c.text << "\" pattern \"" << c.pattern << "\"";
  }
}

// A verbose level is stored as its negative in the minimum severity, so "2" writes -2 through the
// pointer and GetMaxLevel reads it back as 2. Without module patterns each file gets that level,
// even an empty file name.
TEST_F(VlogTest, VSwitchSetsTheMaximumLevel) {
  int min_log_level = 0;
  logging::VerboseLevels levels("2", "", &min_log_level);
  EXPECT_EQ(-2, min_log_level);
  EXPECT_EQ(2, levels.GetMaxLevel());
  EXPECT_EQ(2, levels.GetLevelForFile("base/anything.cc"));
  EXPECT_EQ(2, levels.GetLevelForFile(""));
  EXPECT_TRUE(lines_.empty());
}

TEST_F(VlogTest, UnparsableVSwitchKeepsTheMinimumSeverity) {
  int min_log_level = 1;
  logging::VerboseLevels levels("x", "", &min_log_level);
  EXPECT_EQ(1, min_log_level);
  // The maximum is the negated minimum severity, so an untouched 1 reads as -1.
  EXPECT_EQ(-1, levels.GetMaxLevel());
  ASSERT_EQ(1u, lines_.size());
  EXPECT_EQ(logging::LOG_WARNING, lines_[0].severity);
  EXPECT_EQ("Could not parse v switch \"x\"\n", lines_[0].message);
}

TEST_F(VlogTest, SetMaxLevelNeverFiltersFatal) {
  int min_log_level = 0;
  logging::VerboseLevels levels("", "", &min_log_level);
  levels.SetMaxLevel(5);
  EXPECT_EQ(-5, min_log_level);
  levels.SetMaxLevel(-1);
  EXPECT_EQ(1, min_log_level);
  // Negating -7 would give a minimum of 7, which is cut down to LOG_ERROR_REPORT. The next read
  // therefore gives -3, not -7.
  levels.SetMaxLevel(-7);
  EXPECT_EQ(logging::LOG_ERROR_REPORT, min_log_level);
  EXPECT_EQ(-3, levels.GetMaxLevel());
}

// A pattern without a slash is compared with the module name: directories go first, then the part
// from the last dot, then a closing "-inl". So "bxrbaz-inl.h" becomes "bxrbaz" and matches "b?r*",
// while "foo-inline.h" keeps its full "foo-inline". "dir/br.cc" fails because "?" takes the "r".
// Files that match nothing get the 1 from the v switch.
TEST_F(VlogTest, ModulePatterns) {
  int min_log_level = 0;
  logging::VerboseLevels levels("1", "foo=3,b?r*=2", &min_log_level);
  EXPECT_TRUE(lines_.empty());
  struct {
    const char* file;
    int level;
  } const kCases[] = {
      {"base\\foo-inl.x", 3},  {"dir/foo.y", 3}, {"foo", 3},          {"foo-inl", 3},
      {"dir.d/foo.tar.gz", 1},  // module "foo.tar"
      {"a\\b/foo.cc", 3},      {"foobar.y", 1},  {"foo-inline.h", 1}, {"dir/bar.cc", 2},
      {"bxrbaz-inl.h", 2},     {"dir/br.cc", 1}, {"foo/other.cc", 1},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(c.level, levels.GetLevelForFile(c.file)) << c.file;
}

TEST_F(VlogTest, PatternsWithSlashesMatchTheWholeFileText) {
  int min_log_level = 0;
  logging::VerboseLevels levels("", "*/net/*=1", &min_log_level);
  EXPECT_EQ(1, levels.GetLevelForFile("src/net/socket.cc"));
  EXPECT_EQ(1, levels.GetLevelForFile("src\\net\\socket.cc"));
  // No pattern matches here, so the level comes from the minimum severity, which is still 0.
  EXPECT_EQ(0, levels.GetLevelForFile("net.cc"));
  EXPECT_EQ(0, levels.GetLevelForFile("src/dns/socket.cc"));
}

TEST_F(VlogTest, FirstMatchingPatternWins) {
  int min_log_level = 0;
  logging::VerboseLevels levels("", "a*=1,ab*=2", &min_log_level);
  // Module "abc" fits both patterns; the earlier one gives 1 although the later one is longer and
  // has a higher level.
  EXPECT_EQ(1, levels.GetLevelForFile("dir/abc.cc"));
  EXPECT_EQ(0, levels.GetLevelForFile("dir/bc.cc"));
}

// A bad level is reported but the entry stays with whatever number was read: none in "x" gives 0,
// and "3x" gives 3.
TEST_F(VlogTest, UnparsableLevelKeepsThePattern) {
  int min_log_level = 0;
  logging::VerboseLevels levels("", "foo=x,bar=3x", &min_log_level);
  EXPECT_EQ((std::vector<std::string>{"Parsed vlog level for \"foo=x\" as 0\n",
                                      "Parsed vlog level for \"bar=3x\" as 3\n"}),
            Messages());
  // The object keeps using the pointer it was given, so a later change moves the level of
  // unmatched files to 5. Matched files keep their own level, even when it is lower, as with the 0
  // for "foo".
  min_log_level = -5;
  EXPECT_EQ(0, levels.GetLevelForFile("foo.cc"));
  EXPECT_EQ(3, levels.GetLevelForFile("bar.cc"));
  EXPECT_EQ(5, levels.GetLevelForFile("baz.cc"));
}

TEST_F(VlogTest, IncompleteModuleListKeepsWhatWasSplit) {
  int min_log_level = 0;
  // "bar" has no "=": it gives a pattern with an empty text, which matches
  // only an empty module name.
  logging::VerboseLevels levels("", "foo=1,bar,baz=", &min_log_level);
  EXPECT_EQ(
      (std::vector<std::string>{
          "Could not fully parse vmodule switch \"foo=1,bar,baz=\"\n",
          "Parsed vlog level for \"=\" as 0\n", "Parsed vlog level for \"baz=\" as 0\n"}),
      Messages());
  min_log_level = -4;
  EXPECT_EQ(1, levels.GetLevelForFile("foo.cc"));
  EXPECT_EQ(4, levels.GetLevelForFile("bar.cc"));
  // The module name of "dir/.cc" is empty, so the empty pattern applies and gives 0 instead of the
  // general 4.
  EXPECT_EQ(0, levels.GetLevelForFile("dir/.cc"));
  EXPECT_EQ(0, levels.GetLevelForFile("baz.cc"));
}

// Runs first in a fresh process, before any record exists.
TEST_F(VlogTest, DefaultLevelsWithoutARecord) {
  // Once the initialiser has made a record, these defaults can no longer be seen, so the test is
  // skipped then.
  if (logging::GetVerboseLevels())
    GTEST_SKIP() << "a verbose-level record exists already";
  EXPECT_EQ(0, logging::GetDefaultVerboseLevel());
  // The size counts the closing zero byte, as sizeof does for a literal: "x.cc" is passed with 5.
  EXPECT_EQ(0, logging::GetVerboseLevelForFile(__FILE__, sizeof(__FILE__)));
  EXPECT_FALSE(VLOG_IS_ON(1));
  logging::SetMinLogLevel(3);
  // Without a record a minimum of 3 gives -1, not -3 as VerboseLevels would return.
  EXPECT_EQ(-1, logging::GetDefaultVerboseLevel());
  EXPECT_EQ(-1, logging::GetVerboseLevelForFile("x.cc", 5));
  logging::SetMinLogLevel(-2);
  EXPECT_EQ(2, logging::GetDefaultVerboseLevel());
  EXPECT_TRUE(VLOG_IS_ON(2));
  EXPECT_FALSE(VLOG_IS_ON(3));
}

// Counts calls of Counted(), to show that the operands of a disabled statement are not evaluated.
int g_evaluations = 0;

int Counted() {
  ++g_evaluations;
  return 0;
}

// Sets the process-wide command line and runs the logging initialiser, which
// reads the verbose switches from it.
class VlogInitialiserTest : public VlogTest {
 protected:
  void TearDown() override {
    // Back to a record that lets no verbose statement through.
    InitializeWith({"prog", "--v=0"});
    VlogTest::TearDown();
  }

  void InitializeWith(std::vector<const char*> argv) {
    if (base::CommandLine::InitializedForCurrentProcess())
      base::CommandLine::Reset();
    base::CommandLine::Init(static_cast<int>(argv.size()), argv.data());
    logging::InitializeLogging(nullptr, logging::LOG_NONE, logging::DONT_LOCK_LOG_FILE,
                               logging::APPEND_TO_OLD_LOG_FILE, logging::DISABLE_DCHECK);
    // The command line is dropped again before the tests look at the levels, so what they check
    // has to come from the record.
    base::CommandLine::Reset();
  }
};

TEST_F(VlogInitialiserTest, VerboseStatementsFollowTheSwitches) {
  // The general level is 1, but the pattern for this file raises it to 3. VLOG(3) thus passes
  // although the minimum severity is only -1.
  InitializeWith({"prog", "--v=1", "--vmodule=other=0,vlog_test=3"});
  ASSERT_NE(nullptr, logging::GetVerboseLevels());
  EXPECT_EQ(-1, logging::GetMinLogLevel());
  EXPECT_TRUE(VLOG_IS_ON(3));
  EXPECT_FALSE(VLOG_IS_ON(4));

  g_evaluations = 0;
  VLOG(1) << "one";
  VLOG(3) << "three";
  VLOG(4) << "four " << Counted();
  // Level 2 is on here, so it is the false condition alone that stops the statement and its
  // operand.
  VLOG_IF(2, false) << "never " << Counted();
  EXPECT_EQ(0, g_evaluations);
  LOG(INFO) << "info";

  ASSERT_EQ(3u, lines_.size());
  // A verbose statement has its negated level as severity: VLOG(1) gives -1 and VLOG(3) gives -3.
  EXPECT_EQ(-1, lines_[0].severity);
  EXPECT_EQ("one\n", lines_[0].message);
  EXPECT_NE(std::string::npos, lines_[0].prefix.find(":VERBOSE1:"));
  EXPECT_EQ(-3, lines_[1].severity);
  EXPECT_EQ("three\n", lines_[1].message);
  EXPECT_NE(std::string::npos,
            lines_[1].prefix.find(std::string(":VERBOSE3:") + __FILE__ + "("));
  EXPECT_EQ("info\n", lines_[2].message);
}

TEST_F(VlogInitialiserTest, FilePatternAgainstTheStatementsFile) {
  // The pattern needs a directory before "base", as in "tests/base/vlog_test.cc", because its
  // first slash must match too. With no v switch the minimum stays 0.
  InitializeWith({"prog", "--vmodule=*/base/*=2"});
  EXPECT_EQ(0, logging::GetMinLogLevel());
  EXPECT_TRUE(VLOG_IS_ON(2));
  EXPECT_FALSE(VLOG_IS_ON(3));
  EXPECT_EQ(0, logging::GetVerboseLevelForFile("other/x.cc", sizeof("other/x.cc")));
}

TEST_F(VlogInitialiserTest, UnparsableVIsReportedAndIgnored) {
  // The switch name is recognised in capitals as well, while the message writes it in lower case.
  InitializeWith({"prog", "--V=x"});
  EXPECT_EQ(0, logging::GetMinLogLevel());
  EXPECT_EQ((std::vector<std::string>{"Could not parse v switch \"x\"\n"}), Messages());
  EXPECT_FALSE(VLOG_IS_ON(1));
}

TEST_F(VlogInitialiserTest, RecordIsReplacedOrKept) {
  InitializeWith({"prog", "--v=2"});
  EXPECT_TRUE(VLOG_IS_ON(2));
  // Without the switches the record stays as it is.
  InitializeWith({"prog", "/silent"});
  EXPECT_NE(nullptr, logging::GetVerboseLevels());
  EXPECT_TRUE(VLOG_IS_ON(2));
  // With them it is made anew.
  InitializeWith({"prog", "--vmodule=vlog_test=1"});
  EXPECT_TRUE(VLOG_IS_ON(1));
  EXPECT_FALSE(VLOG_IS_ON(2));
}

// Started by the test below as a separate process with verbose switches on its
// own command line; skipped otherwise.
TEST_F(VlogTest, ChildReadsItsOwnArguments) {
  if (!getenv("VLOG_TEST_CHILD"))
    GTEST_SKIP() << "runs only as the child of OwnArgumentsWithoutProcessCommandLine";
  // With no process command line set, the initialiser has to take the switches from the arguments
  // the process was started with.
  ASSERT_FALSE(base::CommandLine::InitializedForCurrentProcess());
  logging::InitializeLogging(nullptr, logging::LOG_NONE, logging::DONT_LOCK_LOG_FILE,
                             logging::APPEND_TO_OLD_LOG_FILE, logging::DISABLE_DCHECK);
  // Level 2 comes from the vmodule switch, which goes above the general level 1 for this file.
  EXPECT_TRUE(VLOG_IS_ON(2));
  EXPECT_FALSE(VLOG_IS_ON(3));
  VLOG(2) << "child";
  EXPECT_EQ((std::vector<std::string>{"child\n"}), Messages());
}

TEST(VlogProcessTest, OwnArgumentsWithoutProcessCommandLine) {
  std::string program = platform::ProgramPath();
  ASSERT_FALSE(program.empty());
  std::vector<std::string> arguments = {
      program, "--gtest_filter=VlogTest.ChildReadsItsOwnArguments", "--v=1",
      "--vmodule=vlog_test=2"};
  // These pointers refer to the strings in |arguments|, which must stay unchanged until the spawn.
  // The list ends with a null pointer.
  std::vector<char*> argv;
  for (std::string& argument : arguments)
    argv.push_back(&argument[0]);
  argv.push_back(nullptr);

  // posix_spawn gives the child just the environment passed to it, so the current entries are
  // copied next to the marker that enables the child test.
  std::vector<std::string> environment = {"VLOG_TEST_CHILD=1"};
  for (char** entry = environ; *entry; ++entry)
    environment.push_back(*entry);
  std::vector<char*> envp;
  for (std::string& entry : environment)
    envp.push_back(&entry[0]);
  envp.push_back(nullptr);

  test::ScopedTempFolder folder;
  std::string output = folder.Child("child.txt");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t child;
  ASSERT_EQ(0, posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(),
                           envp.data()));
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  std::string report = test::ReadFile(output);
  // The exit status is also 0 when the test was skipped, so the report must show one pass and no
  // skip.
  EXPECT_NE(std::string::npos, report.find("[  PASSED  ] 1 test")) << report;
  EXPECT_EQ(std::string::npos, report.find("SKIPPED")) << report;
}

}  // namespace
