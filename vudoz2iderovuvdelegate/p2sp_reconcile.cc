#include "vudoz2iderovuvdelegate/p2sp_reconcile.h"

#include <algorithm>

#include "base/file_path.h"
#include "base/file_util.h"
#include "base/utf_string_conversions.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"
#include "vudoz2iderovuvdelegate/p2sp_root.h"

namespace p2sp {

namespace {

bool Exists(const base::string16& folder, const base::string16& name) {
  base::string16 path = folder;
  if (!path.empty() && path.back() != u'/')
    path += u'/';
  return base::file_util::PathExists(base::FilePath(path + name));
}

// Whether a package of |d| was prepared in a folder that does not exist.
bool FolderOfFilesMissing(const download& d) {
  for (const auto& entry : d.packages_) {
    const base::string16& folder = entry.second.save_path_;
    if (!folder.empty() && !base::file_util::DirectoryExists(base::FilePath(folder)))
      return true;
  }
  return false;
}

// Whether a package of |d| whose file the engine had made (its name is in
// the list) finds neither that file nor its block map in a folder that is
// there: the downloaded part went away with them (a disk unmounted from under
// the folder it was mounted at, the files deleted), and a start would
// download it over.
bool FilesOfPackageGone(const download& d, const base::string16& bbm_extension) {
  for (const auto& entry : d.packages_) {
    const task_downloading& td = entry.second;
    if (td.save_path_.empty() || td.filename_.empty() ||
        !base::file_util::DirectoryExists(base::FilePath(td.save_path_))) {
      continue;
    }
    if (!Exists(td.save_path_, td.filename_) &&
        !Exists(td.save_path_, base::UTF8ToWide(td.md5_) + bbm_extension)) {
      return true;
    }
  }
  return false;
}

// Whether the package's file is at its final name in its folder with the
// package's size: the engine gives a file that name only once every piece of
// it was verified.
bool FinalFileWhole(const task_downloading& td) {
  const base::string16& name = td.filename_.empty() ? td.file_name_ : td.filename_;
  if (td.save_path_.empty() || name.empty() || td.size_ == 0)
    return false;
  base::string16 path = td.save_path_;
  if (path.back() != u'/')
    path += u'/';
  base::PlatformFileInfo info;
  return base::file_util::GetFileInfo(base::FilePath(path + name), &info) &&
         !info.is_directory && static_cast<uintx64>(info.size) == td.size_;
}

// Takes the index's values into the packages of |d|; false when one of
// them is no longer in the index (the packages are then cleared).
bool ReconcilePackages(const game& g,
                       download* d,
                       const base::string16& bbm_extension,
                       const prepare_restored_package& prepare) {
  for (auto& entry : d->packages_) {
    task_downloading& td = entry.second;
    auto it = g.tasks_.find(td.md5_);
    if (it == g.tasks_.end()) {
      d->packages_.clear();
      return false;
    }
    const game_task& t = it->second;
    td.size_ = t.size_;
    td.sver_ = t.sver_;
    td.ever_ = t.ever_;
    td.type_ = t.type_;
    td.name_ = t.name_;
    td.upgrade_ = t.upgrade_;
    td.update_date_ = t.update_date_;
    td.infomation_ = t.infomation_;
    td.file_name_ = t.name_;
    if (!td.save_path_.empty() && !td.filename_.empty() &&
        Exists(td.save_path_, td.filename_) &&
        Exists(td.save_path_, base::UTF8ToWide(td.md5_) + bbm_extension) && prepare &&
        prepare(&td)) {
      package_guard complete;
      complete.files_complete = true;
      take_move(&td, package_trigger::restored, complete);
      // A complete file is verified whole, whatever its block map counted.
      td.progress_.verified_ = td.size_;
    } else if (d->saved_completed_ && FinalFileWhole(td)) {
      // Saved completed: the engine may have dropped the block map with the
      // task; the file under its final name is the verified one.
      package_guard complete;
      complete.files_complete = true;
      take_move(&td, package_trigger::restored, complete);
      td.progress_.verified_ = td.size_;
    }
    if (d->sver_.empty())
      d->sver_ = td.sver_;
    d->ever_ = td.ever_;
    d->size_ += td.size_;
    d->progress_.verified_ += td.progress_.verified_;
  }
  return true;
}

class file_download_list_store : public download_list_store {
 public:
  explicit file_download_list_store(prepare_restored_package prepare)
      : prepare_(std::move(prepare)) {}

  void restore(const game_map& games, download_records* downloads) override {
    XmlParser parser;
    writable_ = read_download_list(parser, downloads) != download_list_state::stuck;
    reconcile_downloads(games, downloads, prepare_);
  }

  bool save(const download_records& downloads) override {
    // An unreadable list that could not be moved aside is not overwritten.
    if (!writable_)
      return false;
    XmlParser parser;
    // A failed write is logged and keeps the old list.
    return save_download_list(parser, downloads);
  }

 private:
  const prepare_restored_package prepare_;
  bool writable_ = true;
};

}  // namespace

std::unique_ptr<download_list_store> make_file_download_list_store(
    prepare_restored_package prepare) {
  return std::unique_ptr<download_list_store>(
      new file_download_list_store(std::move(prepare)));
}

void reconcile_downloads(const game_map& games,
                         download_records* downloads,
                         const prepare_restored_package& prepare) {
  std::string bbm_extension;
  get_config_value(k_config_bbm_extension, &bbm_extension);
  const base::string16 extension = base::UTF8ToWide(bbm_extension);
  for (auto it = downloads->begin(); it != downloads->end();) {
    download* d = it->second.get();
    auto g = games.find(d->gid_);
    download_guard guard;
    guard.valid = g != games.end() &&
                  ReconcilePackages(g->second, d, extension, prepare) &&
                  !d->packages_.empty() && d->ever_ == g->second.server_ver_;
    if (guard.valid && d->saved_completed_) {
      // Once the game is installed from it, it has done its work; until
      // then it comes back completed when every file is there, else as an
      // unfinished download.
      if (g->second.local_ver_ == d->ever_)
        guard.valid = false;
      guard.completed = std::all_of(
          d->packages_.begin(), d->packages_.end(),
          [](const auto& entry) { return entry.second.status_ == packet_completed; });
      d->saved_completed_ = guard.completed;
    }
    if (take_move(d, download_trigger::restored, guard).to == k_download_removed) {
      it = downloads->erase(it);
      continue;
    }
    // A folder its files were made in that is missing now (most likely a disk
    // or a share that is away) is what stops the download, as when it went
    // away in a run: the windows say so until a start.
    if (FolderOfFilesMissing(*d))
      d->file_error_ = p2sp_err_save_dir_lost;
    else if (FilesOfPackageGone(*d, extension))
      d->file_error_ = p2sp_err_file_gone;
    ++it;
  }
}

}  // namespace p2sp
