// The files of a package in its folder as the download pipeline prepares
// them (prepare_packet_files) and deletes them (delete_package_files), and
// the error a failed step on them names.
// Also linked by the look program, which prepares restored packages at the
// start.
#include <errno.h>
#include <sys/stat.h>

#include "base/file_path.h"
#include "base/file_util.h"
#include "base/logging.h"
#include "base/utf_string_conversions.h"
#include "platform/error_codes.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"
#include "vudoz2iderovuvdelegate/p2sp_memorymapfile.h"
#include "vudoz2iderovuvdelegate/p2sp_package_paths.h"
#include "vudoz2iderovuvdelegate/p2sp_root.h"

namespace p2sp {

namespace {

// 0 when |dir| is a folder; else the errno value of the look at it (ENOTDIR
// for a file in its place).
int FolderErrno(const base::FilePath& dir) {
  struct stat info;
  if (stat(base::UTF16ToUTF8(dir.value()).c_str(), &info) != 0)
    return errno;
  return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

// The error of a package file in |dir| that could not be made or removed,
// read from the platform's last error and the folder's state
// (package_file_failure).
p2sp_error FileFailure(const base::FilePath& dir) {
  const platform::ErrorCode code = platform::GetLastError();
  return package_file_failure(FolderErrno(dir), code);
}

// Deletes the file at |path| (a missing one counts as deleted); a file that
// stays is only logged: what goes with it goes all the same.
void DeleteLogged(const base::FilePath& path) {
  if (!base::file_util::Delete(path, false))
    LOG(WARNING) << "could not delete " << base::UTF16ToUTF8(path.value());
}

}  // namespace

p2sp_error package_file_failure(int folder_errno, platform::ErrorCode file_code) {
  // The folder's own failure comes first: its files fail with it.
  const platform::ErrorCode code =
      folder_errno != 0 ? platform::ErrorFromErrno(folder_errno) : file_code;
  switch (code) {
    case platform::kErrorFileNotFound:
    case platform::kErrorPathNotFound:
      if (folder_errno != 0)
        return p2sp_err_save_dir_lost;
      break;
    case platform::kErrorAccessDenied:
    case platform::kErrorWriteProtect:
      return p2sp_err_save_dir_not_writable;
    case platform::kErrorSharingViolation:
    case platform::kErrorLockViolation:
      return p2sp_err_file_in_use;
    case platform::kErrorFileTooLarge:
      return p2sp_err_file_too_large;
    case platform::kErrorTooManyOpenFiles:
      return p2sp_err_too_many_open_files;
    case platform::kErrorNotEnoughMemory:
    case platform::kErrorOutOfMemory:
      return p2sp_err_out_of_memory;
    case platform::kErrorCantResolveFilename:
      return p2sp_err_path_link_loop;
    default:
      break;
  }
  if (platform::IsDeviceFailure(code))
    return p2sp_err_save_dir_io_error;
  // A folder that cannot be looked at for a reason nobody names fails like a
  // disk that does.
  if (folder_errno != 0)
    return p2sp_err_save_dir_io_error;
  return p2sp_err_file_create;
}

bool prepare_packet_files(const base::string16& folder,
                          task_downloading* td,
                          p2sp_error* err,
                          bool make_folder,
                          bool* bitmap_taken) {
  *err = p2sp_err_ok;
  if (bitmap_taken)
    *bitmap_taken = false;
  DCHECK(!folder.empty() && folder.back() == u'/');
  const piece_layout layout(td->size_, std::string());
  const size_t blocks = static_cast<size_t>(layout.block_num_);
  // The bitmap is sized once the seed was read, whose checksums cover the
  // size; before, nothing is allocated from the index's word alone.
  if (!td->seed_.empty())
    td->bbm_.resize(blocks, '\0');
  if (td->file_name_.empty())
    return false;
  const base::string16 partial =
      td->filename_.empty() ? td->file_name_ + config_wide(k_config_partial_extension)
                            : td->filename_;
  const base::FilePath dir(folder);
  const int folder_errno = FolderErrno(dir);
  if (folder_errno != 0 && folder_errno != ENOENT && folder_errno != ENOTDIR) {
    // There, but not to be reached (a share whose server went away, links
    // that loop): nothing is made in its place.
    *err = package_file_failure(folder_errno, platform::kErrorSuccess);
    return false;
  }
  if (folder_errno != 0) {
    if (!make_folder) {
      *err = p2sp_err_save_dir_lost;
      return false;
    }
    if (!base::file_util::CreateDirectory(dir) ||
        !base::file_util::DirectoryExists(dir)) {
      *err = p2sp_err_save_dir_missing;
      return false;
    }
  }
  std::string bitmap;
  bool complete = false;
  uintx64 done = 0;
  uintx64 checked = 0;
  if (!base::file_util::ReadFileToString(
          path_of(folder,
                  base::UTF8ToWide(td->md5_) + config_wide(k_config_bbm_extension)),
          &bitmap) ||
      bitmap.size() != blocks) {
    bitmap.clear();
  } else {
    const piece_layout layout(td->size_, bitmap);
    done = layout.done_size_;
    checked = layout.checked_size_;
    complete = done == td->size_;
  }
  base::PlatformFileInfo info;
  const base::FilePath final_path = path_of(folder, td->file_name_);
  if (base::file_util::PathExists(final_path)) {
    if (base::file_util::GetFileInfo(final_path, &info) && !info.is_directory &&
        static_cast<uintx64>(info.size) == td->size_ && complete) {
      // The package's file is the final one (the list may still name the
      // partial file the engine renamed).
      td->filename_ = td->file_name_;
      td->bbm_ = bitmap;
      if (bitmap_taken)
        *bitmap_taken = true;
      return true;
    }
    if (!base::file_util::Delete(final_path, false)) {
      *err = FileFailure(dir);
      return false;
    }
  }
  const base::FilePath partial_path = path_of(folder, partial);
  bool kept = false;
  if (base::file_util::PathExists(partial_path)) {
    kept = base::file_util::GetFileInfo(partial_path, &info) && !info.is_directory &&
           static_cast<uintx64>(info.size) == td->size_;
    if (!kept && !base::file_util::Delete(partial_path, false)) {
      *err = FileFailure(dir);
      return false;
    }
  }
  if (!kept) {
    memorymapfile file;
    const base::string16 path = folder + partial;
    if (!file.create(path.c_str(), td->size_)) {
      *err = FileFailure(dir);
      return false;
    }
    file.close();
    return false;
  }
  // A complete bitmap beside a kept partial file (the rename did not happen)
  // is taken too: the engine renames the file, or ends the start with the
  // folder's error while it cannot.
  if (!bitmap.empty()) {
    DCHECK(td->bbm_.empty() || td->bbm_.size() == bitmap.size())
        << "Check failed: td->bbm_.size() == bbm_value.size(). ";
    td->bbm_ = bitmap;
    // Blocks saved ahead of their piece's check may still fail it.
    td->progress_.verified_ = checked;
    if (bitmap_taken)
      *bitmap_taken = true;
  }
  return false;
}

void delete_package_files(const base::string16& folder,
                          const std::string& key,
                          const base::string16& name) {
  DeleteLogged(
      path_of(folder, base::UTF8ToWide(key) + config_wide(k_config_bbm_extension)));
  if (name.empty())
    return;
  DeleteLogged(path_of(folder, name));
  const base::string16 partial = name + config_wide(k_config_partial_extension);
  DeleteLogged(path_of(folder, partial));
  // The engine's probe of the folder beside the partial file, left there by
  // a program that ended before it removed it: only a file of that name.
  const base::FilePath probe = path_of(folder, partial + u".probe");
  struct stat info;
  if (lstat(base::UTF16ToUTF8(probe.value()).c_str(), &info) == 0 &&
      S_ISREG(info.st_mode))
    DeleteLogged(probe);
}

}  // namespace p2sp
