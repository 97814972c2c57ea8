/*
 * Answers questions about mounted file systems: how much space one has, what type it is, and which
 * folders could hold downloads. For the last, mountinfo text is parsed into MountEntry values, and
 * CandidateDownloadRoots filters these through the callbacks of a VolumeProbe before it adds the
 * home folder. Parsing and filtering work only on what they are passed, so both can run on made-up
 * input. No state is kept between calls.
 */
#include "platform/volumes.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <sstream>

#include "platform/folders.h"
#include "platform/read_whole_file.h"

namespace platform {

namespace {

// A backslash starts an escape only when three octal digits follow; otherwise it is copied as it
// stands. "a\040b" becomes "a b": octal 040 is 32, a space, and the index then skips the digits.
std::string DecodeOctalEscapes(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// Whole items are compared, so "rw" is found in "rw,relatime" but not as part of a longer option.
bool HasOption(const std::string& options, const std::string& option) {
  std::istringstream in(options);
  std::string item;
  while (std::getline(in, item, ','))
    if (item == option)
      return true;
  return false;
}

std::string WithSlash(const std::string& path) {
  return !path.empty() && path.back() == '/' ? path : path + "/";
}

std::string WholeFile(const std::string& path) {
  std::string text;
  ReadWholeFile(path, &text);
  return text;
}

}  // namespace

bool QueryDiskSpace(const std::string& folder, DiskSpace* space) {
  struct statvfs st;
  if (folder.empty() || statvfs(folder.c_str(), &st) != 0)
    return false;
  // Block counts are widened to 64 bits before the multiplication, so narrower system types cannot
  // overflow: 1000 blocks of 4096 bytes give 4096000.
  space->free_for_caller = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  space->total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  space->total_free = static_cast<uint64_t>(st.f_bfree) * st.f_frsize;
  return true;
}

std::vector<MountEntry> ParseMountInfo(const std::string& text) {
  std::vector<MountEntry> mounts;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // id parent major:minor root mount-point options [optional...] - type source super
    std::istringstream fields(line);
    std::vector<std::string> parts;
    std::string part;
    while (fields >> part)
      parts.push_back(part);
    size_t separator = 0;
    // Six fields come first, then a varying number of optional ones, so the "-" has to be searched
    // for. In "25 1 8:2 / / rw shared:1 - ext4 /dev/sda2 rw" it is field 7, which puts the source
    // at field 9.
    for (size_t i = 6; i < parts.size(); ++i) {
      if (parts[i] == "-") {
        separator = i;
        break;
      }
    }
    if (separator == 0 || separator + 2 >= parts.size())
      continue;
    MountEntry entry;
    if (sscanf(parts[2].c_str(), "%u:%u", &entry.major, &entry.minor) != 2)
      continue;
    entry.mount_point = DecodeOctalEscapes(parts[4]);
    entry.options = parts[5];
    entry.source = DecodeOctalEscapes(parts[separator + 2]);
    mounts.push_back(entry);
  }
  return mounts;
}

VolumeProbe SystemVolumeProbe() {
  VolumeProbe probe;
  probe.is_removable = [](unsigned major, unsigned minor) {
    const std::string device =
        "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
    // A partition carries no flag of its own; its disk does.
    for (const std::string& flag : {device + "/removable", device + "/../removable"}) {
      // The first flag file that yields text decides; if neither does, the device counts as not
      // removable.
      const std::string text = WholeFile(flag);
      if (!text.empty())
        return text[0] == '1';
    }
    return false;
  };
  probe.may_create_folder = [](const std::string& path) {
    return access(path.c_str(), W_OK | X_OK) == 0;
  };
  probe.device_of = [](const std::string& path, dev_t* device) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
      return false;
    *device = st.st_dev;
    return true;
  };
  return probe;
}

std::vector<std::string> CandidateDownloadRoots(const std::vector<MountEntry>& mounts,
                                                const std::string& home,
                                                const VolumeProbe& probe) {
  dev_t home_device = 0;
  const bool home_known = !home.empty() && probe.device_of(home, &home_device);
  std::vector<std::string> roots;
  for (const MountEntry& mount : mounts) {
    // Major number 0 marks file systems without a real block device behind them.
    if (mount.source.compare(0, 5, "/dev/") != 0 || mount.major == 0)
      continue;
    if (!HasOption(mount.options, "rw") || probe.is_removable(mount.major, mount.minor))
      continue;
    dev_t device = 0;
    if (!probe.device_of(mount.mount_point, &device))
      continue;
    // Home's file system is left out here because home itself is appended at the end.
    if (home_known && device == home_device)
      continue;
    if (!probe.may_create_folder(mount.mount_point))
      continue;
    const std::string root = WithSlash(mount.mount_point);
    // One folder can be listed more than once, when mounts are stacked on it.
    bool seen = false;
    for (const std::string& known : roots)
      seen = seen || known == root;
    if (!seen)
      roots.push_back(root);
  }
  if (!home.empty())
    roots.push_back(WithSlash(home));
  return roots;
}

std::vector<std::string> SystemDownloadRoots() {
  return CandidateDownloadRoots(ParseMountInfo(WholeFile("/proc/self/mountinfo")),
                                HomeFolder(), SystemVolumeProbe());
}

bool FileSystemTypeOf(const std::string& path, int64_t* type) {
  struct statfs st;
  if (path.empty() || statfs(path.c_str(), &st) != 0)
    return false;
  *type = static_cast<int64_t>(st.f_type);
  return true;
}

}  // namespace platform
