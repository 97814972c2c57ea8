// Volumes as the desktop program sees them: free space of a folder's file
// system, the folders it may offer as download roots, and the file-system
// type of a path. Plain functions, callable from any thread.
#ifndef PLATFORM_VOLUMES_H_
#define PLATFORM_VOLUMES_H_

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace platform {

struct DiskSpace {
  uint64_t free_for_caller = 0;  // f_bavail * f_frsize
  uint64_t total = 0;            // f_blocks * f_frsize
  uint64_t total_free = 0;       // f_bfree * f_frsize
};
// The space of |folder|'s file system (statvfs); false when it cannot be read.
[[nodiscard]] bool QueryDiskSpace(const std::string& folder, DiskSpace* space);

// One line of /proc/self/mountinfo, the fields the root finder needs.
struct MountEntry {
  unsigned major = 0;
  unsigned minor = 0;
  std::string mount_point;
  std::string options;  // per-mount options ("rw,relatime")
  std::string source;   // "/dev/sda1"
};
// Parses mountinfo text; malformed lines are skipped. Octal escapes ("\040")
// in mount points are decoded.
std::vector<MountEntry> ParseMountInfo(const std::string& text);

// What the root finder asks of the system, replaceable in tests.
struct VolumeProbe {
  // The block device major:minor is removable (/sys/dev/block/M:m).
  std::function<bool(unsigned major, unsigned minor)> is_removable;
  // This user may create a folder in |path|.
  std::function<bool(const std::string& path)> may_create_folder;
  // The st_dev of |path|; false when it cannot be read.
  std::function<bool(const std::string& path, dev_t* device)> device_of;
};
VolumeProbe SystemVolumeProbe();

// Folders where a download folder may be made, each ending in '/': the mount
// points of local, writable, non-removable block devices where the user may
// create a folder, in mountinfo order, without the file system of |home|;
// then |home| itself, last (so it wins a tie of free space).
std::vector<std::string> CandidateDownloadRoots(const std::vector<MountEntry>& mounts,
                                                const std::string& home,
                                                const VolumeProbe& probe);
// The same for this system: /proc/self/mountinfo and HomeFolder().
std::vector<std::string> SystemDownloadRoots();

// The statfs type number of |path|'s file system; false when statfs fails.
[[nodiscard]] bool FileSystemTypeOf(const std::string& path, int64_t* type);

}  // namespace platform

#endif  // PLATFORM_VOLUMES_H_
