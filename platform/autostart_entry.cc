/*
 * Keeps one desktop entry file that starts a program with the session. Write and IsCurrent both
 * build the Exec value through AutostartExecValue, so the text written and the text compared
 * follow the same quoting. The object holds just the name and the path; each check reads the file
 * afresh, so a change made by another program is noticed.
 */
#include "platform/autostart_entry.h"

#include <errno.h>
#include <unistd.h>

#include <sstream>

#include "platform/folders.h"
#include "platform/read_whole_file.h"
#include "platform/replace_file_contents.h"

namespace platform {

namespace {

const char kExecKey[] = "Exec=";

// The Desktop Entry rules: inside a quoted argument '"', '`', '$' and '\'
// take a backslash; then the string-value rule doubles every backslash, and
// field codes need '%' doubled.
std::string QuoteArgument(const std::string& argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\')
      quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  // This pass runs over the finished quoted text, so the backslashes added above are doubled too:
  // a$b becomes "a\$b" and then "a\\$b", and one backslash in the path ends up as four.
  std::string value;
  for (char c : quoted) {
    if (c == '\\')
      value += "\\\\";
    else if (c == '%')
      value += "%%";
    else
      value.push_back(c);
  }
  return value;
}

std::string ExecLineOf(const std::string& path) {
  std::string text;
  ReadWholeFile(path, &text);
  std::istringstream in(text);
  std::string line;
  bool in_entry = false;
  // An Exec line in another group is passed over. With no match the result is empty, which never
  // equals a value that begins with a quote, so IsCurrent gives false.
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[')
      in_entry = line == "[Desktop Entry]";
    else if (in_entry && line.compare(0, sizeof(kExecKey) - 1, kExecKey) == 0)
      return line.substr(sizeof(kExecKey) - 1);
  }
  return std::string();
}

}  // namespace

std::string AutostartExecValue(const std::string& program_path) {
  return QuoteArgument(program_path) + " /silent";
}

AutostartEntry::AutostartEntry(const std::string& config_home,
                               const std::string& application_name)
    : name_(application_name),
      path_(config_home + "/autostart/" + application_name + ".desktop") {}

bool AutostartEntry::Write(const std::string& program_path) const {
  // A newline would end the Exec line and turn the rest of the path into lines of their own.
  if (program_path.find('\n') != std::string::npos || !EnsureFolder(DirName(path_), 0700))
    return false;
  std::ostringstream entry;
  entry << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=" << name_ << "\n"
        << kExecKey << AutostartExecValue(program_path) << "\n";
  return ReplaceFileContents(path_, entry.str(), 0644) == kErrorSuccess;
}

bool AutostartEntry::IsCurrent(const std::string& program_path) const {
  return ExecLineOf(path_) == AutostartExecValue(program_path);
}

bool AutostartEntry::Remove() const {
  return unlink(path_.c_str()) == 0 || errno == ENOENT;
}

}  // namespace platform
