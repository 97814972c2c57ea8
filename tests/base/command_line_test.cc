/*
 * Feeds texts and argument vectors into CommandLine and checks what comes out as program,
 * switches, arguments, argv() and ToString() text. The class works in UTF-16, so the small helpers
 * narrow its results to UTF-8 for the table and the list comparisons. One table of texts serves
 * two tests: first for what parsing yields, later for a round trip through ToString(). The fixture
 * near the end covers the process-wide instance, which must not exist when one of its tests starts
 * and is reset afterwards.
 */
#include "base/command_line.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_path.h"
#include "base/logging.h"
#include "base/utf_string_conversions.h"

namespace {

using base::CommandLine;
using base::FilePath;
using base::string16;

string16 W(const std::string& utf8) {
  return base::UTF8ToUTF16(utf8);
}

std::string N(const string16& wide) {
  return base::UTF16ToUTF8(wide);
}

// The call inside the loop picks the string16 overload, so that one has to be declared first.
std::vector<std::string> N(const CommandLine::StringVector& wide) {
  std::vector<std::string> narrow;
  for (const string16& text : wide)
    narrow.push_back(N(text));
  return narrow;
}

// Only the values are converted, since the names already serve as std::string keys. The ordered
// map makes a comparison independent of the order in which GetSwitches() yields its entries.
std::map<std::string, std::string> Switches(const CommandLine& command_line) {
  std::map<std::string, std::string> switches;
  for (const auto& entry : command_line.GetSwitches())
    switches[entry.first] = N(entry.second);
  return switches;
}

// A text and what it must parse to. Switch names are expected without their prefix and with ASCII
// letters in lower case; a switch given without a value maps to an empty string. Arguments leave
// out the first "--", which ends the switches, but keep a later one.
struct ParseCase {
  const char* text;
  const char* program;
  std::map<std::string, std::string> switches;
  std::vector<std::string> arguments;
};

// A lone "-" or "/" is a switch with an empty name, while "--" only ends the switches. One prefix
// is removed, so "---a" gives "-a", and the first "=" splits, so "--k=v=w" gives k the value
// "v=w". Backslashes are literal unless a quote follows: the two before the closing quote of the
// path give one, the two at the end of the c argument stay two. Blanks at the ends are trimmed
// even inside quotes. The non-ASCII name in the last row keeps its bytes, as only ASCII letters
// are lower-cased.
const ParseCase kParseCases[] = {
    {"program.exe --Foo=Bar /x -- --y z",
     "program.exe",
     {{"foo", "Bar"}, {"x", ""}},
     {"--y", "z"}},
    {"quillon /silent", "quillon", {{"silent", ""}}, {}},
    {"p --a=b -x", "p", {{"a", "b"}, {"x", ""}}, {}},
    {"p -", "p", {{"", ""}}, {}},
    {"p /", "p", {{"", ""}}, {}},
    {"p --", "p", {}, {}},
    {"p ---a", "p", {{"-a", ""}}, {}},
    {"p --=x", "p", {{"", "x"}}, {}},
    {"p --k=v=w", "p", {{"k", "v=w"}}, {}},
    {"p --a=1 --A=2", "p", {{"a", "2"}}, {}},
    {"p a --b c", "p", {{"b", ""}}, {"a", "c"}},
    {"p -- -- x", "p", {}, {"--", "x"}},
    {"p x -- /y", "p", {}, {"x", "/y"}},
    {"p \"--path=/a b\" file", "p", {{"path", "/a b"}}, {"file"}},
    {"p --path=\"D:\\Program Files\\x\\\\\" next",
     "p",
     {{"path", "D:\\Program Files\\x\\"}},
     {"next"}},
    {"p \"\" x", "p", {}, {"", "x"}},
    {"p \"  spaced  \"", "p", {}, {"spaced"}},
    {"p say\\\"hi\\\"", "p", {}, {"say\"hi\""}},
    {"p a\\b c\\\\", "p", {}, {"a\\b", "c\\\\"}},
    {"\"/opt/my dir/prog\" /silent", "/opt/my dir/prog", {{"silent", ""}}, {}},
    {"  p   /Silent  ", "p", {{"silent", ""}}, {}},
    {"p --\xC3\x9C=\xC3\xB6 \xE6\xB8\xB8\xE6\x88\x8F",
     "p",
     {{"\xC3\x9C", "\xC3\xB6"}},
     {"\xE6\xB8\xB8\xE6\x88\x8F"}},
};

TEST(CommandLineTest, ParsesCommandLineTexts) {
  for (const ParseCase& c : kParseCases) {
    // The rows share the same assertions, so the input text has to be attached to tell which row
    // failed.
    SCOPED_TRACE(c.text);
    CommandLine command_line = CommandLine::FromString(W(c.text));
    EXPECT_EQ(c.program, N(command_line.GetProgram().value()));
    EXPECT_EQ(c.switches, Switches(command_line));
    EXPECT_EQ(c.arguments, N(command_line.GetArguments()));
  }
}

TEST(CommandLineTest, SwitchesArgumentsAndTerminator) {
  CommandLine command_line =
      CommandLine::FromString(u"program.exe --Foo=Bar /x -- --y z");
  EXPECT_TRUE(command_line.HasSwitch("FOO"));
  EXPECT_TRUE(command_line.HasSwitch("foo"));
  EXPECT_TRUE(command_line.HasSwitch("x"));
  // "--y" stands after the terminator, which makes it an argument.
  EXPECT_FALSE(command_line.HasSwitch("y"));
  EXPECT_EQ(u"Bar", command_line.GetSwitchValue("Foo"));
  EXPECT_EQ("Bar", command_line.GetSwitchValueAscii("foo"));
  // A switch without a value and a missing switch both read as empty; HasSwitch() is what tells
  // them apart.
  EXPECT_EQ(u"", command_line.GetSwitchValue("x"));
  EXPECT_EQ(u"", command_line.GetSwitchValue("missing"));
  // Switches are kept as given, lower-cased, ahead of the arguments.
  EXPECT_EQ(
      (std::vector<std::string>{"program.exe", "--foo=Bar", "/x", "--", "--y", "z"}),
      N(command_line.argv()));
}

// The switch map holds one value per name, so the later 3 replaces 1, while argv() keeps an entry
// for each occurrence with the prefix it was written with.
TEST(CommandLineTest, RepeatedSwitchKeepsBothEntriesAndTheLastValue) {
  CommandLine command_line = CommandLine::FromString(u"p --v=1 /V=3");
  EXPECT_EQ("3", command_line.GetSwitchValueAscii("v"));
  EXPECT_EQ((std::vector<std::string>{"p", "--v=1", "/v=3"}), N(command_line.argv()));
}

// Blank text is ignored instead of being parsed as an empty command line, so the program, switch
// and argument of the first parse survive both calls.
TEST(CommandLineTest, BlankTextLeavesTheObjectUnchanged) {
  CommandLine command_line = CommandLine::FromString(u"p /silent a");
  command_line.ParseFromString(u"   \t ");
  command_line.ParseFromString(u"");
  EXPECT_EQ(u"p", command_line.GetProgram().value());
  EXPECT_TRUE(command_line.HasSwitch("silent"));
  EXPECT_EQ((std::vector<std::string>{"a"}), N(command_line.GetArguments()));
}

// In contrast to blank text, a text with content clears what was there: neither the old switch nor
// the argument "a" remains.
TEST(CommandLineTest, ParseFromStringReplacesTheContents) {
  CommandLine command_line = CommandLine::FromString(u"p /silent a");
  command_line.ParseFromString(u"q --b c");
  EXPECT_EQ(u"q", command_line.GetProgram().value());
  EXPECT_FALSE(command_line.HasSwitch("silent"));
  EXPECT_TRUE(command_line.HasSwitch("b"));
  EXPECT_EQ((std::vector<std::string>{"q", "--b", "c"}), N(command_line.argv()));
}

// An empty command line still has one argv() entry, the slot that holds the program, so code may
// read the first entry without checking the size.
TEST(CommandLineTest, NewCommandLineIsEmpty) {
  CommandLine command_line;
  EXPECT_EQ(u"", command_line.GetProgram().value());
  EXPECT_EQ(1u, command_line.argv().size());
  EXPECT_TRUE(command_line.GetSwitches().empty());
  EXPECT_TRUE(command_line.GetArguments().empty());
}

// The entries arrive already split, but each is trimmed and then sorted by the same prefix and
// terminator rules as parsed text. " --V=2 " becomes the switch v with value 2, and "/tmp/x"
// remains an argument because it follows "--".
TEST(CommandLineTest, ArgumentVectorConstructors) {
  const char* const narrow[] = {" /usr/bin/quillon ", "/silent", " --V=2 ",
                                "file.txt",           "--",      "/tmp/x",
                                "\xE4\xB8\x8B"};
  // The count must match the array: seven entries, with the program as the first.
  CommandLine from_utf8(7, narrow);
  EXPECT_EQ(u"/usr/bin/quillon", from_utf8.GetProgram().value());
  EXPECT_TRUE(from_utf8.HasSwitch("silent"));
  EXPECT_EQ("2", from_utf8.GetSwitchValueAscii("v"));
  EXPECT_FALSE(from_utf8.HasSwitch("tmp/x"));
  EXPECT_EQ((std::vector<std::string>{"file.txt", "/tmp/x", "\xE4\xB8\x8B"}),
            N(from_utf8.GetArguments()));

  const base::char16* const wide[] = {u"prog", u"-A", u"arg"};
  CommandLine from_utf16(3, wide);
  EXPECT_EQ(u"prog", from_utf16.GetProgram().value());
  EXPECT_TRUE(from_utf16.HasSwitch("a"));
  EXPECT_EQ((std::vector<std::string>{"arg"}), N(from_utf16.GetArguments()));

  // The switch comes last in the input but moves ahead of "arg" in argv(), since switches are
  // stored before the arguments.
  CommandLine from_vector(CommandLine::StringVector{u"prog", u"arg", u"/S=1"});
  EXPECT_EQ(u"1", from_vector.GetSwitchValue("s"));
  EXPECT_EQ((std::vector<std::string>{"prog", "/s=1", "arg"}), N(from_vector.argv()));

  // Without even a program entry, the slot for the program is still created.
  CommandLine from_nothing(CommandLine::StringVector{});
  EXPECT_EQ(u"", from_nothing.GetProgram().value());
  EXPECT_EQ(1u, from_nothing.argv().size());
}

// The constructor and SetProgram() both strip blanks and tabs around the path.
TEST(CommandLineTest, ProgramIsTrimmed) {
  CommandLine command_line(FilePath(u"  /opt/q/quillon\t"));
  EXPECT_EQ(u"/opt/q/quillon", command_line.GetProgram().value());
  command_line.SetProgram(FilePath(u" /bin/true "));
  EXPECT_EQ(u"/bin/true", command_line.GetProgram().value());
}

// A name gets "--" only when it brings no prefix of its own, so "/silent" and "-v" stay as written
// while "Plain" becomes "--plain". Each switch goes in behind the earlier switches and before the
// first argument, which is why "a", appended first, ends up last. An empty value leaves no "="
// behind.
TEST(CommandLineTest, AppendSwitchForms) {
  CommandLine command_line(FilePath(u"p"));
  command_line.AppendArgument(u"a");
  command_line.AppendSwitch("Plain");
  command_line.AppendSwitch("/silent");
  command_line.AppendSwitchAscii("-v", "2");
  command_line.AppendSwitchWithValue("dir", u"/a b");
  command_line.AppendSwitchWithValue("empty", u"");
  EXPECT_EQ((std::vector<std::string>{"p", "--plain", "/silent", "-v=2", "--dir=/a b",
                                      "--empty", "a"}),
            N(command_line.argv()));
  EXPECT_TRUE(command_line.HasSwitch("PLAIN"));
  EXPECT_TRUE(command_line.HasSwitch("silent"));
  EXPECT_EQ("2", command_line.GetSwitchValueAscii("v"));
  EXPECT_EQ(u"/a b", command_line.GetSwitchValuePath("dir").value());
  EXPECT_EQ((std::vector<std::string>{"a"}), N(command_line.GetArguments()));
}

// Each byte becomes one UTF-16 unit, so 0xE9 turns into U+00E9. Decoding as UTF-8 would fail here,
// because that byte alone is an incomplete sequence.
TEST(CommandLineTest, AppendSwitchAsciiWidensByteByByte) {
  CommandLine command_line;
  command_line.AppendSwitchAscii("k", "a\xE9");
  EXPECT_EQ((string16{u'a', 0xE9}), command_line.GetSwitchValue("k"));
}

// This form does decode UTF-8: the three bytes become the single unit U+6E38. Appended arguments
// are not examined for a prefix, so "/not-a-switch" stays out of the switches.
TEST(CommandLineTest, AppendArgumentUtf8) {
  CommandLine command_line;
  command_line.AppendArgumentUtf8("\xE6\xB8\xB8 x");
  command_line.AppendArgument(u"/not-a-switch");
  EXPECT_EQ((CommandLine::StringVector{u"\u6e38 x", u"/not-a-switch"}),
            command_line.GetArguments());
  EXPECT_TRUE(command_line.GetSwitches().empty());
}

// Receives the text from CaptureLine, which is a plain function and gets no context of its own. It
// points to a local vector of the test, so it must be cleared before that vector goes away.
std::vector<std::string>* g_captured = nullptr;

// |start| is where the message begins within the formatted line; cutting there keeps the file name
// and line number out of the comparison.
bool CaptureLine(int severity,
                 const char* file,
                 int line,
                 size_t start,
                 const std::string& text) {
  if (g_captured)
    g_captured->push_back(text.substr(start));
  return true;
}

// Asked for as ASCII, such a value comes back empty and one line is logged, naming the switch as
// the caller spelled it and not in its stored lower-case form. The value itself remains available
// through GetSwitchValue().
TEST(CommandLineTest, NonAsciiValueAskedForAsAscii) {
  std::vector<std::string> lines;
  g_captured = &lines;
  logging::SetLogLineHandler(&CaptureLine);
  CommandLine command_line = CommandLine::FromString(u"p --Name=\u00e9t\u00e9");
  EXPECT_EQ("", command_line.GetSwitchValueAscii("NAME"));
  EXPECT_EQ(u"\u00e9t\u00e9", command_line.GetSwitchValue("name"));
  // The handler goes first, then the pointer, so no line logged later can reach |lines| after the
  // test returns.
  logging::SetLogLineHandler(nullptr);
  g_captured = nullptr;
  EXPECT_EQ((std::vector<std::string>{"Value of --NAME must be ASCII.\n"}), lines);
}

// The other object's switches go behind the existing ones and its arguments to the very end. Its
// terminator comes along, so "--b" remains an argument here too. The flag decides whether its
// program is taken over as well.
TEST(CommandLineTest, AppendArguments) {
  CommandLine other = CommandLine::FromString(u"other --a=1 x -- --b y");
  CommandLine command_line = CommandLine::FromString(u"p --c z");
  command_line.AppendArguments(other, false);
  EXPECT_EQ(u"p", command_line.GetProgram().value());
  EXPECT_EQ((std::vector<std::string>{"p", "--c", "--a=1", "z", "x", "--", "--b", "y"}),
            N(command_line.argv()));
  EXPECT_FALSE(command_line.HasSwitch("b"));
  EXPECT_EQ((std::vector<std::string>{"z", "x", "--b", "y"}),
            N(command_line.GetArguments()));

  command_line.AppendArguments(other, true);
  EXPECT_EQ(u"other", command_line.GetProgram().value());

  // Source and target are the same object, so an append that walked the list it is growing would
  // not stop at one extra copy of each entry.
  CommandLine self = CommandLine::FromString(u"p --a b");
  self.AppendArguments(self, false);
  EXPECT_EQ((std::vector<std::string>{"p", "--a", "--a", "b", "b"}), N(self.argv()));
}

// Each name found in the source is appended as a new switch: "/B" arrives as "--b", so the
// original prefix is not carried over. "c" is skipped because the source lacks it, and the
// argument "x" is not copied.
TEST(CommandLineTest, CopySwitches) {
  CommandLine source = CommandLine::FromString(u"s --a=1 /B x");
  CommandLine command_line(FilePath(u"p"));
  const char* const kNames[] = {"a", "c", "b"};
  command_line.CopySwitches(source, kNames, 3);
  EXPECT_EQ((std::vector<std::string>{"p", "--a=1", "--b"}), N(command_line.argv()));
  EXPECT_EQ(u"1", command_line.GetSwitchValue("a"));
}

// The launcher text is split into entries that go in front of the old program, and its first word
// becomes the new program. An empty launcher changes nothing.
TEST(CommandLineTest, PrependLauncher) {
  CommandLine command_line = CommandLine::FromString(u"p --a x");
  command_line.PrependLauncher(u"");
  EXPECT_EQ((std::vector<std::string>{"p", "--a", "x"}), N(command_line.argv()));
  command_line.PrependLauncher(u"gdb --args");
  EXPECT_EQ((std::vector<std::string>{"gdb", "--args", "p", "--a", "x"}),
            N(command_line.argv()));
  EXPECT_EQ(u"gdb", command_line.GetProgram().value());
  // The old program and the launcher's own entries are not counted as arguments.
  EXPECT_EQ((std::vector<std::string>{"x"}), N(command_line.GetArguments()));
  // The place where switches are inserted has to move along with the two new entries in front;
  // otherwise "--b" would land among them and not directly before "x".
  command_line.AppendSwitch("b");
  EXPECT_EQ(u"gdb --args p --a --b x", command_line.ToString());
}

// Appending to the copy must touch neither the switch map nor the entries of the original.
TEST(CommandLineTest, CopiesAreIndependent) {
  CommandLine original = CommandLine::FromString(u"p --a x");
  CommandLine copy(original);
  copy.AppendSwitch("b");
  copy.AppendArgument(u"y");
  EXPECT_FALSE(original.HasSwitch("b"));
  EXPECT_EQ(u"p --a x", original.ToString());
  EXPECT_EQ(u"p --a --b x y", copy.ToString());
}

// Raw arguments to append after the program, and the exact text expected from ToString().
struct BuildCase {
  std::vector<string16> arguments;
  const char16_t* expected;
};

TEST(CommandLineTest, ToStringQuotesWhereNeeded) {
  const BuildCase kCases[] = {
      {{}, u"program"},
      {{u"a", u"b"}, u"program a b"},
      {{u"a b"}, u"program \"a b\""},
      {{u"say \"hi\""}, u"program \"say \\\"hi\\\"\""},
      {{u"a\\b"}, u"program \"a\\b\""},
      {{u"tail\\"}, u"program \"tail\\\\\""},
      {{u"a\\\\\"b"}, u"program \"a\\\\\\\\\\\"b\""},
      {{u""}, u"program \"\""},
      {{u"a\tb"}, u"program \"a\tb\""},
      {{u"--", u"--x y", u"/silent"}, u"program -- \"--x y\" /silent"},
  };
  for (size_t i = 0; i < sizeof(kCases) / sizeof(kCases[0]); ++i) {
    CommandLine command_line(FilePath(u"program"));
    for (const string16& argument : kCases[i].arguments)
      command_line.AppendArgument(argument);
    EXPECT_EQ(kCases[i].expected, command_line.ToString()) << "case " << i;
  }
}

TEST(CommandLineTest, ToStringOfSwitches) {
  CommandLine command_line(FilePath(u"program"));
  command_line.AppendArgument(u"a");
  command_line.AppendSwitchAscii("v", "2");
  EXPECT_EQ(u"program --v=2 a", command_line.ToString());

  // Quotes go around the value alone, after the "=", and not around the whole entry. The value
  // ending in a backslash gets it doubled so that it does not escape the closing quote.
  command_line.AppendSwitchWithValue("dir", u"D:\\Program Files\\x");
  command_line.AppendSwitchWithValue("out", u"C:\\a b\\");
  command_line.AppendSwitch("/silent");
  EXPECT_EQ(
      u"program --v=2 --dir=\"D:\\Program Files\\x\" --out=\"C:\\a b\\\\\" /silent a",
      command_line.ToString());

  CommandLine spaced(FilePath(u"/opt/my dir/quillon"));
  spaced.AppendSwitch("silent");
  EXPECT_EQ(u"\"/opt/my dir/quillon\" --silent", spaced.ToString());
}

// Whatever ToString() writes has to parse back into the same object. The switch maps are compared
// too, because equal argv() lists alone do not show that the entries were sorted into switches and
// arguments alike.
TEST(CommandLineTest, ToStringReadsBackTheSame) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.text);
    CommandLine command_line = CommandLine::FromString(W(c.text));
    CommandLine again = CommandLine::FromString(command_line.ToString());
    EXPECT_EQ(command_line.argv(), again.argv());
    EXPECT_EQ(command_line.GetSwitches(), again.GetSwitches());
  }

  CommandLine built(FilePath(u"p"));
  built.AppendSwitchWithValue("q", u"x \"y\" \\z\\");
  built.AppendArgument(u"");
  built.AppendArgument(u"a\tb\\\"");
  // The terminator is needed for the round trip: without it the next argument would be read back
  // as a switch named k and the maps would differ.
  built.AppendArgument(u"--");
  built.AppendArgument(u"-k=\"v w\"");
  CommandLine again = CommandLine::FromString(built.ToString());
  EXPECT_EQ(built.argv(), again.argv());
  EXPECT_EQ(built.GetSwitches(), again.GetSwitches());
}

// The empty program is written as a pair of quotes to hold its place. Without them the parser
// would take "--a" for the program.
TEST(CommandLineTest, ToStringOfEmptyProgram) {
  CommandLine command_line;
  command_line.AppendSwitch("a");
  EXPECT_EQ(u"\"\" --a", command_line.ToString());
  CommandLine again = CommandLine::FromString(command_line.ToString());
  EXPECT_EQ(u"", again.GetProgram().value());
  EXPECT_TRUE(again.HasSwitch("a"));
}

// Init() keeps an instance that already exists, so one left by an earlier test would silently
// replace the arguments under test; SetUp() stops on that. TearDown() also runs after a failed
// ASSERT, which keeps the failure from spreading.
class CurrentProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(CommandLine::InitializedForCurrentProcess()); }
  void TearDown() override {
    if (CommandLine::InitializedForCurrentProcess())
      CommandLine::Reset();
  }
};

TEST_F(CurrentProcessTest, InitFromArgv) {
  EXPECT_EQ(nullptr, CommandLine::ForCurrentProcess());
  const char* const argv[] = {"/usr/bin/quillon", "/silent", "--V=2", "file.txt"};
  CommandLine::Init(4, argv);
  ASSERT_TRUE(CommandLine::InitializedForCurrentProcess());
  const CommandLine* command_line = CommandLine::ForCurrentProcess();
  ASSERT_NE(nullptr, command_line);
  EXPECT_EQ(u"/usr/bin/quillon", command_line->GetProgram().value());
  EXPECT_TRUE(command_line->HasSwitch("silent"));
  EXPECT_EQ("2", command_line->GetSwitchValueAscii("v"));
  EXPECT_EQ((std::vector<std::string>{"file.txt"}), N(command_line->GetArguments()));

  // A second Init keeps the first instance.
  const char* const other[] = {"/bin/other", "--x"};
  CommandLine::Init(2, other);
  // The same address together with the missing "x" shows that the instance was neither replaced
  // nor parsed again.
  EXPECT_EQ(command_line, CommandLine::ForCurrentProcess());
  EXPECT_FALSE(CommandLine::ForCurrentProcess()->HasSwitch("x"));
  CommandLine::Init();
  EXPECT_EQ(command_line, CommandLine::ForCurrentProcess());

  // Only after Reset() does Init() accept new arguments. The instance is then fetched again, since
  // |command_line| refers to the one from before the reset.
  CommandLine::Reset();
  EXPECT_FALSE(CommandLine::InitializedForCurrentProcess());
  CommandLine::Init(2, other);
  EXPECT_TRUE(CommandLine::ForCurrentProcess()->HasSwitch("x"));
}

// Without arguments, Init() finds the command line of the running process by itself. The search is
// for part of the path, so the folder does not matter, but renaming the test binary requires a
// change here.
TEST_F(CurrentProcessTest, InitFromTheProcessArguments) {
  CommandLine::Init();
  const CommandLine* command_line = CommandLine::ForCurrentProcess();
  ASSERT_NE(nullptr, command_line);
  EXPECT_NE(string16::npos,
            command_line->GetProgram().value().find(u"base_command_line_test"));
}

}  // namespace
