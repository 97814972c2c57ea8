/*
 * Checks how a mount table becomes an ordered list of download folders, and how disk space and
 * file system type are read for a path. The list tests use a fixed table and a fake probe, so they
 * don't depend on the machine; the last two tests ask the real system. The table goes through
 * ParseMountInfo first, and its result, the home folder and the probe then go to
 * CandidateDownloadRoots.
 */
#include "platform/volumes.h"

#include <map>

#include "gtest/gtest.h"
#include "tests/support/test_support.h"

namespace platform {
namespace {

// Mounts of a machine with a second disk, a USB stick, a read-only disk, a
// network share and the home folder's own partition.
const char kMountInfo[] =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "23 22 0:21 / /proc rw,nosuid - proc proc rw\n"
    "24 22 8:17 / /mnt/data rw,relatime shared:2 - ext4 /dev/sdb1 rw\n"
    "25 22 8:33 / /media/stick rw,nosuid - vfat /dev/sdc1 rw\n"
    "26 22 8:49 / /mnt/ro ro,relatime - ext4 /dev/sdd1 ro\n"
    "27 22 0:50 / /mnt/share rw - nfs4 server:/export rw\n"
    "28 22 8:2 / /home rw,relatime - ext4 /dev/sda2 rw\n"
    "29 22 8:65 / /mnt/locked rw - xfs /dev/sde1 rw\n"
    "30 22 8:81 / /mnt/with\\040space rw - ext4 /dev/sdf1 rw\n"
    "malformed line\n";

VolumeProbe FixtureProbe() {
  // /home and /home/user share device 5, as a folder does with the mount it lies on.
  static const std::map<std::string, dev_t> kDevices = {
      {"/", 1},     {"/mnt/data", 2},  {"/media/stick", 3}, {"/mnt/ro", 4},
      {"/home", 5}, {"/home/user", 5}, {"/mnt/locked", 6},  {"/mnt/with space", 7},
      {"/proc", 8}, {"/mnt/share", 9}};
  VolumeProbe probe;
  probe.is_removable = [](unsigned major, unsigned minor) { return minor == 33; };
  // /mnt/locked is mounted rw in the table, so its refusal has to come from here.
  probe.may_create_folder = [](const std::string& path) {
    return path != "/" && path != "/mnt/locked";
  };
  probe.device_of = [](const std::string& path, dev_t* device) {
    auto found = kDevices.find(path);
    if (found == kDevices.end())
      return false;
    *device = found->second;
    return true;
  };
  return probe;
}

TEST(VolumesTest, CandidateRootsAreLocalWritableFixedDisksThenHome) {
  const auto mounts = ParseMountInfo(kMountInfo);
  // Ten lines go in and the malformed one yields no entry. The others keep their order, so index 2
  // is 8:17 and index 8 is the path whose \040 became a space.
  ASSERT_EQ(9u, mounts.size());
  EXPECT_EQ("/mnt/with space", mounts[8].mount_point);
  EXPECT_EQ(8u, mounts[2].major);
  EXPECT_EQ(17u, mounts[2].minor);
  EXPECT_EQ((std::vector<std::string>{"/mnt/data/", "/mnt/with space/", "/home/user/"}),
            CandidateDownloadRoots(mounts, "/home/user", FixtureProbe()));
}

TEST(VolumesTest, WithoutAnyDiskTheHomeFolderIsTheOnlyRoot) {
  // Home comes with its slash here and without it above; either way the root ends in exactly one.
  EXPECT_EQ((std::vector<std::string>{"/home/user/"}),
            CandidateDownloadRoots({}, "/home/user/", FixtureProbe()));
  EXPECT_TRUE(CandidateDownloadRoots({}, "", FixtureProbe()).empty());
}

TEST(VolumesTest, TheSystemsRootsEndWithTheHomeFolder) {
  test::ScopedTempFolder home;
  test::ScopedEnvironment env("HOME", home.path());
  const auto roots = SystemDownloadRoots();
  ASSERT_FALSE(roots.empty());
  EXPECT_EQ(home.path() + "/", roots.back());
}

TEST(VolumesTest, DiskSpaceOfAFolderAndOfNothing) {
  DiskSpace space;
  ASSERT_TRUE(QueryDiskSpace("/", &space));
  EXPECT_GT(space.total, 0u);
  // A file system may reserve blocks for the superuser, so the caller's share can be below the
  // total free.
  EXPECT_LE(space.free_for_caller, space.total_free);
  EXPECT_LE(space.total_free, space.total);
  EXPECT_FALSE(QueryDiskSpace("/no/such/folder", &space));
  EXPECT_FALSE(QueryDiskSpace("", &space));
  int64_t type = 0;
  EXPECT_TRUE(FileSystemTypeOf("/", &type));
  EXPECT_FALSE(FileSystemTypeOf("/no/such/folder", &type));
}

}  // namespace
}  // namespace platform
