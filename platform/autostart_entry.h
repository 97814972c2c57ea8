// The desktop's autostart entry of a program (XDG autostart): the file
// <config home>/autostart/<application name>.desktop whose Exec line starts
// the program with "/silent". It stands for the Windows Run value: the
// program starts with the session while the entry exists with that line.
#ifndef PLATFORM_AUTOSTART_ENTRY_H_
#define PLATFORM_AUTOSTART_ENTRY_H_

#include <string>

namespace platform {

// The Exec value for |program_path|: the path in double quotes, quoted and
// escaped by the Desktop Entry rules, then " /silent".
std::string AutostartExecValue(const std::string& program_path);

class AutostartEntry {
 public:
  // |config_home| is normally ConfigHome().
  AutostartEntry(const std::string& config_home, const std::string& application_name);

  const std::string& path() const { return path_; }
  // Writes the entry for |program_path| (atomically, creating the folder).
  [[nodiscard]] bool Write(const std::string& program_path) const;
  // The entry exists and its Exec line is the one Write gives |program_path|.
  bool IsCurrent(const std::string& program_path) const;
  // Removes the entry; true when none is left.
  bool Remove() const;

 private:
  std::string name_;
  std::string path_;
};

}  // namespace platform

#endif  // PLATFORM_AUTOSTART_ENTRY_H_
