/*
 * Splits an item's name into components in one pass, checking each before it is kept, so that a
 * caller gets either a complete list or, on refusal, an empty one.
 */
#include "cvgame30/archive/archive_item_path.h"

#include "base/plain_file_name.h"

const char kUnnamedArchiveItem[] = "[Content]";

namespace {

bool IsSeparator(char c) {
  return c == '/' || c == '\\';
}

bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

bool ArchiveItemComponents(const std::string& name,
                           std::vector<std::string>* components) {
  components->clear();
  if (name.empty()) {
    components->push_back(kUnnamedArchiveItem);
    return true;
  }
  if (IsSeparator(name[0]) ||
      (name.size() >= 2 && IsAsciiLetter(name[0]) && name[1] == ':'))
    return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !IsSeparator(name[end]))
      ++end;
    const std::string component = name.substr(start, end - start);
    if (!component.empty() && component != ".") {
      if (!base::IsPlainFileName(component)) {
        components->clear();
        return false;
      }
      components->push_back(component);
    }
    // After the last component start lies one past the name's size, which ends the loop: "a\./b"
    // has 5 bytes, gives "a" and "b", and leaves start at 6.
    start = end + 1;
  }
  return true;
}

std::string JoinArchiveItemComponents(const std::vector<std::string>& components) {
  std::string joined;
  for (const std::string& component : components) {
    if (!joined.empty())
      joined += '/';
    joined += component;
  }
  return joined;
}
