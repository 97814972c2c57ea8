/*
 * Turns a command line into two views that must agree: argv_, the ordered words, and switches_, a
 * map from lower-cased name to value. Parsed input has its program stored by SetProgram(), then
 * passes through AppendSwitchesAndArguments(), which sends each later word to
 * AppendSwitchWithValue() or AppendArgument(). begin_args_ marks where switches end and loose
 * arguments begin in argv_, so any change in front of that point must move it too. ToString()
 * rebuilds text from argv_ alone, while the switch queries read only switches_.
 */
#include "base/command_line.h"

#include <algorithm>

#include "base/logging.h"
#include "base/string_split.h"
#include "base/string_util.h"
#include "base/utf_string_conversions.h"
#include "platform/command_line_args.h"

namespace base {

namespace {

// Tried in this order, so that "--" wins over "-".
const char16* const kSwitchPrefixes[] = {u"--", u"-", u"/"};
const char16 kSwitchTerminator[] = u"--";
const char16 kSwitchValueSeparator = u'=';

size_t GetSwitchPrefixLength(const string16& text) {
  for (const char16* prefix : kSwitchPrefixes) {
    string16 prefix_text(prefix);
    // compare() stops at the end of the text, so an empty or shorter text just does not match.
    if (text.compare(0, prefix_text.size(), prefix_text) == 0)
      return prefix_text.size();
  }
  return 0;
}

// True when |argument| is a switch; it is then split into the switch text
// (prefix included) and the value after the first "=".
bool IsSwitch(const string16& argument, string16* switch_text, string16* value) {
  if (GetSwitchPrefixLength(argument) == 0)
    return false;
  // Only the first "=" splits: "--a=b=c" gives "--a" and "b=c". Without one, substr() takes the
  // whole argument.
  size_t separator = argument.find(kSwitchValueSeparator);
  *switch_text = argument.substr(0, separator);
  value->clear();
  if (separator != string16::npos)
    *value = argument.substr(separator + 1);
  return true;
}

std::string LowerAscii(const std::string& text) {
  std::string lower(text);
  for (char& c : lower)
    c = ToLowerAscii(c);
  return lower;
}

bool NeedsQuoting(const string16& text) {
  // Empty texts and tabs are quoted too, so that the text reads back as the
  // same arguments.
  return text.empty() || text.find_first_of(u" \t\\\"") != string16::npos;
}

// Quotes |text| so that the Windows rules read it back unchanged.
string16 QuoteForCommandLine(const string16& text) {
  if (!NeedsQuoting(text))
    return text;
  string16 quoted(1, u'"');
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'\\') {
      size_t end = text.find_first_not_of(u'\\', i);
      size_t run = (end == string16::npos ? text.size() : end) - i;
      bool before_quote = end == string16::npos || text[end] == u'"';
      quoted.append(before_quote ? 2 * run : run, u'\\');
      // Leaves i on the last backslash of the run; the loop's ++i then steps past it.
      i += run - 1;
    } else if (text[i] == u'"') {
      quoted += u"\\\"";
    } else {
      quoted += text[i];
    }
  }
  quoted += u'"';
  return quoted;
}

// A null entry becomes an empty argument, so the entries after it keep their positions.
CommandLine::StringVector WidenArguments(int argc, const char* const* argv) {
  CommandLine::StringVector wide;
  for (int i = 0; i < argc; ++i)
    wide.push_back(UTF8ToWide(argv[i] ? argv[i] : ""));
  return wide;
}

CommandLine::StringVector WidenArguments(const std::vector<std::string>& argv) {
  CommandLine::StringVector wide;
  for (const std::string& argument : argv)
    wide.push_back(UTF8ToWide(argument));
  return wide;
}

}  // namespace

// A plain owning pointer without a lock: Init() sets it, and Reset() deletes the object, after
// which pointers obtained from ForCurrentProcess() must not be used.
CommandLine* CommandLine::current_process_commandline_ = nullptr;

// argv_ starts with one empty element, the program's slot, so argv_[0] exists even when no program
// is set. Loose arguments can therefore start at index 1 at the earliest.
CommandLine::CommandLine() : argv_(1), begin_args_(1) {}

CommandLine::CommandLine(const FilePath& program) : argv_(1), begin_args_(1) {
  SetProgram(program);
}

CommandLine::CommandLine(int argc, const char16* const* argv) : argv_(1), begin_args_(1) {
  StringVector arguments;
  for (int i = 0; i < argc; ++i)
    arguments.push_back(argv[i] ? string16(argv[i]) : string16());
  if (!arguments.empty())
    SetProgram(FilePath(arguments[0]));
  AppendSwitchesAndArguments(arguments);
}

CommandLine::CommandLine(const StringVector& argv) : argv_(1), begin_args_(1) {
  if (!argv.empty())
    SetProgram(FilePath(argv[0]));
  AppendSwitchesAndArguments(argv);
}

CommandLine::CommandLine(int argc, const char* const* argv)
    : CommandLine(WidenArguments(argc, argv)) {}

// static
CommandLine CommandLine::FromString(const string16& command_line) {
  CommandLine result;
  result.ParseFromString(command_line);
  return result;
}

// static
CommandLine CommandLine::FromProcessArguments() {
  return CommandLine(WidenArguments(platform::GetProcessArguments()));
}

// static
void CommandLine::Init(int argc, const char* const* argv) {
  // The first call wins; a later one ignores its arguments and keeps the existing instance.
  if (current_process_commandline_)
    return;
  current_process_commandline_ = new CommandLine(argc, argv);
}

// static
void CommandLine::Init() {
  if (current_process_commandline_)
    return;
  current_process_commandline_ = new CommandLine(FromProcessArguments());
}

// static
void CommandLine::Reset() {
  DCHECK(current_process_commandline_ != NULL);
  delete current_process_commandline_;
  current_process_commandline_ = nullptr;
}

// static
CommandLine* CommandLine::ForCurrentProcess() {
  DCHECK(current_process_commandline_);
  return current_process_commandline_;
}

// static
bool CommandLine::InitializedForCurrentProcess() {
  return current_process_commandline_ != nullptr;
}

void CommandLine::ParseFromString(const string16& command_line) {
  string16 trimmed;
  TrimWhitespace(command_line, kTrimBoth, &trimmed);
  if (trimmed.empty())
    return;
  // Splitting cannot fail, unlike the Windows call it stands for.
  StringVector arguments = platform::CommandLineToArgv(trimmed);
  // Back to the state of a new object. Without this, the switches and arguments of an earlier
  // parse would mix with the new ones.
  argv_.assign(1, string16());
  switches_.clear();
  begin_args_ = 1;
  if (!arguments.empty())
    SetProgram(FilePath(arguments[0]));
  AppendSwitchesAndArguments(arguments);
}

FilePath CommandLine::GetProgram() const {
  return FilePath(argv_[0]);
}

void CommandLine::SetProgram(const FilePath& program) {
  TrimWhitespace(program.value(), kTrimBoth, &argv_[0]);
}

// The name is lower-cased to match the stored keys, but a prefix is not removed: keys are stored
// without one, so pass "silent" rather than "--silent".
bool CommandLine::HasSwitch(const std::string& name) const {
  return switches_.find(LowerAscii(name)) != switches_.end();
}

string16 CommandLine::GetSwitchValue(const std::string& name) const {
  SwitchMap::const_iterator found = switches_.find(LowerAscii(name));
  return found == switches_.end() ? string16() : found->second;
}

std::string CommandLine::GetSwitchValueAscii(const std::string& name) const {
  string16 value = GetSwitchValue(name);
  if (!IsStringASCII(value)) {
    LOG(WARNING) << "Value of --" << name << " must be ASCII.";
    return std::string();
  }
  return WideToASCII(value);
}

FilePath CommandLine::GetSwitchValuePath(const std::string& name) const {
  return FilePath(GetSwitchValue(name));
}

void CommandLine::AppendSwitch(const std::string& name) {
  AppendSwitchWithValue(name, string16());
}

// Records the switch in both views. For "--Name" with value "X", the key is "--name" and the
// prefix length 2, so switches_["name"] becomes "X" and argv_ gains "--name=X". The name loses its
// case, the value does not. A repeated switch overwrites its map entry, but the earlier word stays
// in argv_.
void CommandLine::AppendSwitchWithValue(const std::string& name, const string16& value) {
  std::string key = LowerAscii(name);
  string16 text = UTF8ToWide(key);
  size_t prefix_length = GetSwitchPrefixLength(text);
  // The length was measured on the wide text but also fits the UTF-8 key, because the prefixes are
  // ASCII, one byte per character.
  switches_[key.substr(prefix_length)] = value;
  if (prefix_length == 0)
    text.insert(0, kSwitchPrefixes[0]);
  if (!value.empty())
    text += kSwitchValueSeparator + value;
  // Inserting at begin_args_ puts the switch after the earlier switches and before the loose
  // arguments; the increment keeps the index on the first loose argument.
  argv_.insert(argv_.begin() + begin_args_, text);
  ++begin_args_;
}

void CommandLine::AppendSwitchAscii(const std::string& name, const std::string& value) {
  string16 wide;
  for (char c : value)
    wide += static_cast<char16>(static_cast<unsigned char>(c));
  AppendSwitchWithValue(name, wide);
}

void CommandLine::AppendArgument(const string16& value) {
  argv_.push_back(value);
}

void CommandLine::AppendArgumentUtf8(const std::string& value) {
  DCHECK(IsStringUTF8(value));
  AppendArgument(UTF8ToWide(value));
}

void CommandLine::AppendArguments(const CommandLine& other, bool include_program) {
  // A copy, in case |other| is this command line.
  StringVector other_argv(other.argv_);
  if (include_program)
    SetProgram(FilePath(other_argv[0]));
  AppendSwitchesAndArguments(other_argv);
}

void CommandLine::CopySwitches(const CommandLine& source,
                               const char* const names[],
                               size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (source.HasSwitch(names[i]))
      AppendSwitchWithValue(names[i], source.GetSwitchValue(names[i]));
  }
}

// Only the first "--" is dropped, since it is the one that ended switch parsing; a later one is an
// ordinary argument and stays.
CommandLine::StringVector CommandLine::GetArguments() const {
  StringVector arguments(argv_.begin() + begin_args_, argv_.end());
  StringVector::iterator terminator =
      std::find(arguments.begin(), arguments.end(), kSwitchTerminator);
  if (terminator != arguments.end())
    arguments.erase(terminator);
  return arguments;
}

void CommandLine::PrependLauncher(const string16& launcher) {
  if (launcher.empty())
    return;
  StringVector words;
  SplitString(launcher, u' ', &words);
  // The old program moves behind the launcher's words, so begin_args_ grows by their number. With
  // two words, a begin_args_ of 2 becomes 4. switches_ is unaffected.
  argv_.insert(argv_.begin(), words.begin(), words.end());
  begin_args_ += words.size();
}

string16 CommandLine::ToString() const {
  string16 text = QuoteForCommandLine(argv_[0]);
  bool parse_switches = true;
  for (size_t i = 1; i < argv_.size(); ++i) {
    const string16& argument = argv_[i];
    text += u' ';
    parse_switches = parse_switches && argument != kSwitchTerminator;
    string16 switch_text, value;
    // Only a switch's value is quoted, giving --dir="a b". From "--" on, each word is quoted as a
    // whole, matching how it is parsed.
    if (parse_switches && IsSwitch(argument, &switch_text, &value)) {
      text += switch_text;
      if (!value.empty())
        text += kSwitchValueSeparator + QuoteForCommandLine(value);
    } else {
      text += QuoteForCommandLine(argument);
    }
  }
  return text;
}

// Starts at 1 because callers deal with the program themselves. |argv| must not be this object's
// own argv_, which grows during the loop.
void CommandLine::AppendSwitchesAndArguments(const StringVector& argv) {
  bool parse_switches = true;
  for (size_t i = 1; i < argv.size(); ++i) {
    string16 argument;
    TrimWhitespace(argv[i], kTrimBoth, &argument);
    // Tested before IsSwitch(), which would take "--" for a switch with an empty name. The "--"
    // itself is kept as a loose argument, so that the text from ToString() parses the same way
    // again.
    parse_switches = parse_switches && argument != kSwitchTerminator;
    string16 switch_text, value;
    if (parse_switches && IsSwitch(argument, &switch_text, &value))
      AppendSwitchWithValue(WideToUTF8(switch_text), value);
    else
      AppendArgument(argument);
  }
}

}  // namespace base
