/*
 * Picks one path out of a list by its file name, in a single pass that keeps the best candidate so
 * far, so the order of the list does not matter.
 */
#include "cvgame30/archive/setup_program.h"

#include <algorithm>
#include <iterator>

namespace {

const char* const kSetupNames[] = {"setup", "setup.exe", "install.exe"};

std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool IsSetupName(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string name =
      LowerAscii(slash == std::string::npos ? path : path.substr(slash + 1));
  return std::find(std::begin(kSetupNames), std::end(kSetupNames), name) !=
         std::end(kSetupNames);
}

size_t DepthOf(const std::string& path) {
  return static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

}  // namespace

std::string SetupProgramOf(const std::vector<std::string>& paths) {
  std::string found;
  for (const std::string& path : paths) {
    if (!IsSetupName(path))
      continue;
    // Of "a/b/setup", "b/setup.exe" and "a/install.exe" the first loses by depth 2 against 1, and
    // "a/install.exe" wins the tie as the smaller string.
    if (found.empty() || DepthOf(path) < DepthOf(found) ||
        (DepthOf(path) == DepthOf(found) && path < found)) {
      found = path;
    }
  }
  return found;
}
