// The file preparation of a package before the engine gets it: what is
// kept, deleted or created in the save folder, which saved bitmap is taken,
// and the errors 20, 21, 26, 27 and 30 to 35. No network: only the folder on disk.
#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/utf_string_conversions.h"
#include "gtest/gtest.h"
#include "tests/support/local_games_fixture.h"
#include "tests/support/read_only_path.h"
#include "tests/support/test_support.h"
#include "tests/support/write_faults.h"
#include "vudoz2iderovuvdelegate/p2sp_root.h"

namespace p2sp {
namespace {

const uintx64 kBlock = 32768;
// Five blocks, the last one short.
const uintx64 kSize = 5 * kBlock - 100;
const char kKey[] = "0123456789abcdef0123456789abcdef";

// The package the tests prepare: key kKey, kSize bytes, saved as |file_name|.
task_downloading Package(const base::string16& file_name = u"game.7z") {
  task_downloading td;
  td.md5_ = kKey;
  td.size_ = kSize;
  td.file_name_ = file_name;
  return td;
}

// A bitmap drawn as one digit per block ("88800"), and back.
std::string Bitmap(const std::string& drawn) {
  std::string bytes;
  for (char c : drawn)
    bytes += static_cast<char>(c - '0');
  return bytes;
}

std::string Drawn(const std::string& bytes) {
  std::string drawn;
  for (char b : bytes)
    drawn += static_cast<char>('0' + b);
  return drawn;
}

// -1 when there is no regular file at |path|.
int64_t FileSize(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return -1;
  return info.st_size;
}

TEST(PreparePacketFilesTest, KeepsDeletesOrCreatesTheFilesOfAPackage) {
  const std::string name = "game.7z";
  const std::string long_name(254, 'n');  // its partial name is too long
  struct Row {
    const char* what;
    std::string file_name;
    // Lays out the folder (which exists) before the call.
    std::function<void(const std::string& folder)> lay_out;
    bool complete;
    p2sp_error err;
    const char* bbm;  // drawn
    uintx64 verified;
    int64_t final_size;    // -1: no final file afterwards
    int64_t partial_size;  // -1: no partial file afterwards
    // Whether the package's seed was read (its bitmap is sized only then).
    bool seed = true;
  } rows[] = {
      {"no seed yet: nothing to prepare", "", [](const std::string&) {}, false,
       p2sp_err_ok, "", 0, -1, -1, false},
      {"a restored package before its seed: no bitmap sized", name,
       [](const std::string&) {}, false, p2sp_err_ok, "", 0, -1,
       static_cast<int64_t>(kSize), false},
      {"a restored partial file before its seed: its saved bitmap taken", name,
       [&](const std::string& f) {
         ASSERT_TRUE(test::WriteFile(f + name + ".ql", std::string(kSize, 'x')));
         ASSERT_TRUE(test::WriteFile(f + kKey + ".bbm", Bitmap("88060")));
       },
       false, p2sp_err_ok, "88060", 2 * kBlock, -1, static_cast<int64_t>(kSize), false},
      {"a new package: the partial file made at full size", name,
       [](const std::string&) {}, false, p2sp_err_ok, "00000", 0, -1,
       static_cast<int64_t>(kSize)},
      {"a complete final file with its bitmap: done without the engine", name,
       [&](const std::string& f) {
         ASSERT_TRUE(test::WriteFile(f + name, std::string(kSize, 'x')));
         ASSERT_TRUE(test::WriteFile(f + kKey + ".bbm", Bitmap("88888")));
       },
       true, p2sp_err_ok, "88888", 0, static_cast<int64_t>(kSize), -1},
      {"a final file whose bitmap is not complete: deleted, started again", name,
       [&](const std::string& f) {
         ASSERT_TRUE(test::WriteFile(f + name, std::string(kSize, 'x')));
         ASSERT_TRUE(test::WriteFile(f + kKey + ".bbm", Bitmap("88800")));
       },
       false, p2sp_err_ok, "00000", 0, -1, static_cast<int64_t>(kSize)},
      // Shown as downloaded: the checked blocks (8), not the saved one (6).
      {"a partial file with half its bitmap: kept, resumed", name,
       [&](const std::string& f) {
         ASSERT_TRUE(test::WriteFile(f + name + ".ql", std::string(kSize, 'x')));
         ASSERT_TRUE(test::WriteFile(f + kKey + ".bbm", Bitmap("88060")));
       },
       false, p2sp_err_ok, "88060", 2 * kBlock, -1, static_cast<int64_t>(kSize)},
      {"a partial file with a complete bitmap (not renamed yet): kept, its bitmap taken",
       name,
       [&](const std::string& f) {
         ASSERT_TRUE(test::WriteFile(f + name + ".ql", std::string(kSize, 'x')));
         ASSERT_TRUE(test::WriteFile(f + kKey + ".bbm", Bitmap("88888")));
       },
       false, p2sp_err_ok, "88888", kSize, -1, static_cast<int64_t>(kSize)},
      {"a partial file of the wrong size: deleted and made again", name,
       [&](const std::string& f) {
         ASSERT_TRUE(test::WriteFile(f + name + ".ql", std::string(1000, 'x')));
         ASSERT_TRUE(test::WriteFile(f + kKey + ".bbm", Bitmap("88000")));
       },
       false, p2sp_err_ok, "00000", 0, -1, static_cast<int64_t>(kSize)},
      {"a bitmap of the wrong length: ignored", name,
       [&](const std::string& f) {
         ASSERT_TRUE(test::WriteFile(f + name + ".ql", std::string(kSize, 'x')));
         ASSERT_TRUE(test::WriteFile(f + kKey + ".bbm", Bitmap("888888")));
       },
       false, p2sp_err_ok, "00000", 0, -1, static_cast<int64_t>(kSize)},
      {"a final file that cannot be deleted: 21", name,
       [&](const std::string& f) {
         ASSERT_TRUE(test::WriteFileMakingFolders(f + name + "/inside", "x"));
       },
       false, p2sp_err_file_create, "00000", 0, -1, -1},
      {"a partial file that cannot be deleted: 21", name,
       [&](const std::string& f) {
         ASSERT_TRUE(test::WriteFileMakingFolders(f + name + ".ql/inside", "x"));
       },
       false, p2sp_err_file_create, "00000", 0, -1, -1},
      {"a partial file that cannot be created: 21", long_name, [](const std::string&) {},
       false, p2sp_err_file_create, "00000", 0, -1, -1},
  };
  test::ScopedTempFolder temp;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string folder = temp.Child(std::to_string(n++)) + "/";
    ASSERT_TRUE(test::WriteFileMakingFolders(folder + ".keep", ""));
    row.lay_out(folder);
    task_downloading td = Package(base::UTF8ToUTF16(row.file_name));
    if (row.seed)
      td.seed_ = "<task/>";
    p2sp_error err = p2sp_err_download_setup;
    EXPECT_EQ(row.complete,
              prepare_packet_files(base::UTF8ToUTF16(folder), &td, &err, true));
    EXPECT_EQ(row.err, err);
    EXPECT_EQ(row.bbm, Drawn(td.bbm_));
    EXPECT_EQ(row.verified, td.progress_.verified_);
    if (!row.file_name.empty()) {
      EXPECT_EQ(row.final_size, FileSize(folder + row.file_name));
      EXPECT_EQ(row.partial_size, FileSize(folder + row.file_name + ".ql"));
    }
  }
}

TEST(PreparePacketFilesTest, AFolderThatCannotBeMadeGives20) {
  test::ScopedTempFolder temp;
  ASSERT_TRUE(test::WriteFile(temp.Child("file"), "x"));
  task_downloading td = Package();
  p2sp_error err = p2sp_err_ok;
  EXPECT_FALSE(prepare_packet_files(base::UTF8ToUTF16(temp.Child("file") + "/sub/"), &td,
                                    &err, true));
  EXPECT_EQ(p2sp_err_save_dir_missing, err);
}

// The folder of a download that holds data is gone: nothing is made.
TEST(PreparePacketFilesTest, AMissingFolderNotToBeMadeGives26AndStaysMissing) {
  test::ScopedTempFolder temp;
  const std::string folder = temp.Child("dl") + "/";
  task_downloading td = Package();
  p2sp_error err = p2sp_err_ok;
  EXPECT_FALSE(prepare_packet_files(base::UTF8ToUTF16(folder), &td, &err, false));
  EXPECT_EQ(p2sp_err_save_dir_lost, err);
  struct stat info;
  EXPECT_NE(0, stat(folder.c_str(), &info));
}

// A folder that refuses writes gives the folder's error (27), whether the
// partial file is to be made or a wrong one removed; what is there stays.
TEST(PreparePacketFilesTest, AFolderThatRefusesWritesGives27) {
  struct Row {
    const char* what;
    std::string partial;  // the partial file's content; none when empty
  } rows[] = {
      {"a partial file to be made", ""},
      {"a partial file of the wrong size to be removed", std::string(1000, 'x')},
  };
  test::ScopedTempFolder temp;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string folder = temp.Child(std::to_string(n++)) + "/";
    ASSERT_TRUE(test::WriteFileMakingFolders(folder + ".keep", ""));
    if (!row.partial.empty()) {
      ASSERT_TRUE(test::WriteFile(folder + "game.7z.ql", row.partial));
    }
    test::ReadOnlyPath read_only(folder);
    std::string reason;
    if (!read_only.Apply(&reason))
      GTEST_SKIP() << reason;
    task_downloading td = Package();
    td.seed_ = "<task/>";
    p2sp_error err = p2sp_err_ok;
    EXPECT_FALSE(prepare_packet_files(base::UTF8ToUTF16(folder), &td, &err, true));
    EXPECT_EQ(p2sp_err_save_dir_not_writable, err);
    EXPECT_EQ(row.partial.empty() ? -1 : static_cast<int64_t>(row.partial.size()),
              FileSize(folder + "game.7z.ql"));
  }
}

// A partial file that cannot be made in a folder that is there: a folder
// that refuses writes gives the folder's error (27); a disk that fails (an
// I/O error, a share whose server went away, an error nobody names) the
// disk's (30); a file another program holds, one over the largest file its
// file system holds, a system out of descriptors or memory, and links that
// loop each their own (31 to 35); a full disk the file's (21: the windows
// tell it from the folder's state).
TEST(PreparePacketFilesTest, AFileThatCannotBeMadeGivesItsCause) {
  struct Row {
    int error;
    p2sp_error err;
  };
  std::vector<Row> rows = {
      {ENOSPC, p2sp_err_file_create},           {EDQUOT, p2sp_err_file_create},
      {EACCES, p2sp_err_save_dir_not_writable}, {EROFS, p2sp_err_save_dir_not_writable},
      {EIO, p2sp_err_save_dir_io_error},        {12345, p2sp_err_save_dir_io_error},
      {EWOULDBLOCK, p2sp_err_file_in_use},      {EFBIG, p2sp_err_file_too_large},
      {EMFILE, p2sp_err_too_many_open_files},   {ENFILE, p2sp_err_too_many_open_files},
      {ENOMEM, p2sp_err_out_of_memory},         {ELOOP, p2sp_err_path_link_loop}};
  for (int error : test::kShareGoneErrors)
    rows.push_back({error, p2sp_err_save_dir_io_error});
  test::ScopedTempFolder temp;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    const std::string folder = temp.Child(std::to_string(row.error)) + "/";
    ASSERT_TRUE(test::WriteFileMakingFolders(folder + ".keep", ""));
    test::WriteFaults disk(folder);
    disk.FailOpens(row.error, false);
    task_downloading td = Package();
    td.seed_ = "<task/>";
    p2sp_error err = p2sp_err_ok;
    EXPECT_FALSE(prepare_packet_files(base::UTF8ToUTF16(folder), &td, &err, true));
    EXPECT_EQ(row.err, err);
    disk.Lift();
    EXPECT_EQ(-1, FileSize(folder + "game.7z.ql"));
  }
}

// The cause of a package file that could not be made or removed: the
// folder's failure first (gone, a share whose server went away, links that
// loop, a refusal), then the file's.
TEST(PreparePacketFilesTest, AFailureIsNamedByTheFolderFirstThenByTheFile) {
  const struct Row {
    const char* what;
    int folder_errno;
    platform::ErrorCode file_code;
    p2sp_error err;
  } rows[] = {
      {"the folder is gone", ENOENT, platform::kErrorSuccess, p2sp_err_save_dir_lost},
      {"a file in the folder's place", ENOTDIR, platform::kErrorSuccess,
       p2sp_err_save_dir_lost},
      {"a share whose server went away (ENOTCONN)", ENOTCONN, platform::kErrorSuccess,
       p2sp_err_save_dir_io_error},
      {"a share whose server went away (ESTALE)", ESTALE, platform::kErrorFileNotFound,
       p2sp_err_save_dir_io_error},
      {"a disk that fails", EIO, platform::kErrorSuccess, p2sp_err_save_dir_io_error},
      {"links that loop to the folder", ELOOP, platform::kErrorSuccess,
       p2sp_err_path_link_loop},
      {"a folder that cannot be looked into", EACCES, platform::kErrorSuccess,
       p2sp_err_save_dir_not_writable},
      {"a full disk", 0, platform::kErrorDiskFull, p2sp_err_file_create},
      {"a file another program locks", 0, platform::kErrorSharingViolation,
       p2sp_err_file_in_use},
      {"a file over the file system's largest", 0, platform::kErrorFileTooLarge,
       p2sp_err_file_too_large},
      {"no descriptor left", 0, platform::kErrorTooManyOpenFiles,
       p2sp_err_too_many_open_files},
      {"no memory left", 0, platform::kErrorNotEnoughMemory, p2sp_err_out_of_memory},
      {"links that loop to the file", 0, platform::kErrorCantResolveFilename,
       p2sp_err_path_link_loop},
      {"a folder that refuses writes", 0, platform::kErrorAccessDenied,
       p2sp_err_save_dir_not_writable},
      {"a share whose server went away under the file", 0, platform::kErrorDevNotExist,
       p2sp_err_save_dir_io_error},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.err, package_file_failure(row.folder_errno, row.file_code));
  }
}

// Real disks: a folder reached through links that loop is named so whether
// it is to be made or not, and nothing is made; a package larger than the
// largest file the disk takes (here a file size limit: EFBIG, as on a FAT32
// disk for a file over 4 GiB) is named so, not as a full disk.
TEST(PreparePacketFilesTest, LinksThatLoopAndAFileTooLargeForTheDiskAreNamed) {
  test::ScopedTempFolder temp;
  const std::string loop = temp.Child("loop");
  ASSERT_EQ(0, symlink(loop.c_str(), loop.c_str()));
  for (bool make_folder : {true, false}) {
    SCOPED_TRACE(make_folder);
    task_downloading td = Package();
    td.seed_ = "<task/>";
    p2sp_error err = p2sp_err_ok;
    EXPECT_FALSE(
        prepare_packet_files(base::UTF8ToUTF16(loop + "/"), &td, &err, make_folder));
    EXPECT_EQ(p2sp_err_path_link_loop, err);
  }

  const std::string folder = temp.Child("fat32") + "/";
  ASSERT_TRUE(test::WriteFileMakingFolders(folder + ".keep", ""));
  task_downloading td = Package();
  td.seed_ = "<task/>";
  p2sp_error err = p2sp_err_ok;
  {
    rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
    const sighandler_t handler = signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved;
    lowered.rlim_cur = kSize / 2;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &lowered));
    EXPECT_FALSE(prepare_packet_files(base::UTF8ToUTF16(folder), &td, &err, true));
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, handler);
  }
  EXPECT_EQ(p2sp_err_file_too_large, err);
}

}  // namespace
}  // namespace p2sp
