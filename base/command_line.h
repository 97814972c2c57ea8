// base::CommandLine: a program's command line as the program, its switches
// and its loose arguments.
//
// A switch is an argument that starts with one of the prefixes "--", "-" or
// "/" (so an absolute path given as a loose argument must come after "--");
// its name is lower-cased and its value follows the first "=". Switches are
// kept ahead of the loose arguments. An argument that is exactly "--" ends
// switch parsing: it and everything after it are loose arguments.
//
//   base::CommandLine::Init(argc, argv);
//   const base::CommandLine* command_line =
//       base::CommandLine::ForCurrentProcess();
//   if (command_line->HasSwitch("silent")) ...
//
// ToString() builds one command-line text quoted by the Windows rules, which
// FromString() and ParseFromString() read back. Instances are plain values;
// the process-wide instance is meant to be made once, before other threads
// read it.
#ifndef BASE_COMMAND_LINE_H_
#define BASE_COMMAND_LINE_H_

#include <stddef.h>

#include <map>
#include <string>
#include <vector>

#include "base/file_path.h"
#include "base/string16.h"

namespace base {

class CommandLine {
 public:
  typedef std::vector<string16> StringVector;
  typedef std::map<std::string, string16> SwitchMap;

  // No program, no switches, no arguments.
  CommandLine();
  explicit CommandLine(const FilePath& program);
  // |argv| holds the program first; see the parsing rules above. White space
  // around each later entry is dropped.
  CommandLine(int argc, const char16* const* argv);
  explicit CommandLine(const StringVector& argv);
  // The same for a UTF-8 argument vector, such as main()'s.
  CommandLine(int argc, const char* const* argv);

  // Parses one whole command-line text (see ParseFromString).
  static CommandLine FromString(const string16& command_line);
  // Parses the argument vector the process was started with, read from the
  // system.
  static CommandLine FromProcessArguments();

  // Makes the process-wide instance from the process's own argument vector
  // (main()'s argc and argv, UTF-8). Does nothing when it exists already.
  static void Init(int argc, const char* const* argv);
  // The same with FromProcessArguments().
  static void Init();
  // Deletes the process-wide instance; Init() may then make a new one.
  static void Reset();
  // The process-wide instance; null before Init().
  static CommandLine* ForCurrentProcess();
  static bool InitializedForCurrentProcess();

  // Splits |command_line| by the Windows rules (the program is the first
  // token) and parses the pieces, replacing the contents. A text that is empty
  // or only white space leaves the object unchanged.
  void ParseFromString(const string16& command_line);

  FilePath GetProgram() const;
  // Stores |program| without the white space around it.
  void SetProgram(const FilePath& program);

  // |name| is compared without its case and without a prefix ("silent").
  bool HasSwitch(const std::string& name) const;
  // The switch's value; empty when the switch is missing or has none.
  string16 GetSwitchValue(const std::string& name) const;
  // The value when it is all ASCII; otherwise a warning and "".
  std::string GetSwitchValueAscii(const std::string& name) const;
  FilePath GetSwitchValuePath(const std::string& name) const;

  // Adds a switch ahead of the loose arguments; |name| may carry a prefix
  // ("--" is used when it has none). A later switch of the same name replaces
  // the value that queries return.
  void AppendSwitch(const std::string& name);
  void AppendSwitchWithValue(const std::string& name, const string16& value);
  // |value| is ASCII, widened byte by byte.
  void AppendSwitchAscii(const std::string& name, const std::string& value);

  // Adds a loose argument at the end.
  void AppendArgument(const string16& value);
  // |value| must be UTF-8.
  void AppendArgumentUtf8(const std::string& value);

  // Parses |other|'s switches and arguments into this one; with
  // |include_program| its program replaces this one's.
  void AppendArguments(const CommandLine& other, bool include_program);

  // Copies the switches of |names| that |source| has, with their values.
  void CopySwitches(const CommandLine& source, const char* const names[], size_t count);

  // The loose arguments, without the first "--".
  StringVector GetArguments() const;

  // Puts the space-separated words of |launcher| in front of the command line;
  // its first word becomes the program.
  void PrependLauncher(const string16& launcher);

  // The program, the switches and the arguments in order, each quoted where
  // needed, separated by single spaces.
  string16 ToString() const;

  const StringVector& argv() const { return argv_; }
  const SwitchMap& GetSwitches() const { return switches_; }

 private:
  // Parses |argv| (program first) into this, after the existing contents.
  void AppendSwitchesAndArguments(const StringVector& argv);

  // The program, then every switch as given ("--name=value"), then the loose
  // arguments.
  StringVector argv_;
  SwitchMap switches_;
  // Index in argv_ of the first loose argument: 1 + the number of switches.
  size_t begin_args_;

  static CommandLine* current_process_commandline_;
};

}  // namespace base

#endif  // BASE_COMMAND_LINE_H_
