#include "vudoz2iderovuvdelegate/p2sp_reconcile.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/file_path.h"
#include "base/file_util.h"
#include "base/logging.h"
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

// What a folder that a package of |d| was prepared in says now: missing
// (p2sp_err_save_dir_lost), there but not to be reached, named as the
// preparation of a download's files names it (package_file_failure: a
// share whose server ended answers ENOTCONN, ESTALE or EIO, its disk
// failing), or p2sp_err_ok while every such folder is there.
p2sp_error FolderOfFilesFailure(const download& d) {
  for (const auto& entry : d.packages_) {
    const base::string16& folder = entry.second.save_path_;
    if (folder.empty())
      continue;
    struct stat info;
    if (stat(base::UTF16ToUTF8(folder).c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode))
        continue;
      return p2sp_err_save_dir_lost;
    }
    if (errno == ENOENT || errno == ENOTDIR)
      return p2sp_err_save_dir_lost;
    return package_file_failure(errno, platform::kErrorSuccess);
  }
  return p2sp_err_ok;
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
bool FileWhole(const task_downloading& td, const base::string16& name) {
  if (td.save_path_.empty() || name.empty() || td.size_ == 0)
    return false;
  base::string16 path = td.save_path_;
  if (path.back() != u'/')
    path += u'/';
  base::PlatformFileInfo info;
  return base::file_util::GetFileInfo(base::FilePath(path + name), &info) &&
         !info.is_directory && static_cast<uintx64>(info.size) == td.size_;
}

bool FinalFileWhole(const task_downloading& td) {
  return FileWhole(td, td.filename_.empty() ? td.file_name_ : td.filename_);
}

// Whether the engine completed the package's file after the list last
// named its partial file (a kill between the completion and the list's next
// save): the partial file is gone and the file under the final name has the
// package's size (the engine gives a file that name only once every piece
// of it was verified), whether or not the engine dropped the block map yet,
// whose last save may lag behind the rename.
bool CompletedAfterTheListWasSaved(const task_downloading& td) {
  return !td.filename_.empty() && td.filename_ != td.file_name_ &&
         !Exists(td.save_path_, td.filename_) && FileWhole(td, td.file_name_);
}

// Takes the index's values into the packages of |d|; false when one of
// them is no longer in the index (the packages are then cleared).
bool ReconcilePackages(const game& g,
                       download* d,
                       const base::string16& bbm_extension,
                       const prepare_restored_package& prepare,
                       bool look_at_files) {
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
    // What the list counted as verified stands only while the folder is not
    // looked at; the block map read from the folder says it otherwise.
    td.progress_.verified_ =
        look_at_files ? 0 : std::min<uintx64>(td.progress_.verified_, td.size_);
    if (look_at_files && !td.save_path_.empty() && !td.filename_.empty() &&
        Exists(td.save_path_, td.filename_) &&
        Exists(td.save_path_, base::UTF8ToWide(td.md5_) + bbm_extension) && prepare &&
        prepare(&td)) {
      package_guard complete;
      complete.files_complete = true;
      take_move(&td, package_trigger::restored, complete);
      // A complete file is verified whole, whatever its block map counted.
      td.progress_.verified_ = td.size_;
    } else if (look_at_files && ((d->saved_completed_ && FinalFileWhole(td)) ||
                                 CompletedAfterTheListWasSaved(td))) {
      // Saved completed: the engine may have dropped the block map with the
      // task; the file under its final name is the verified one. Also when
      // the list was saved before the rename: the download is as complete as
      // if the list had said so.
      td.filename_ = td.file_name_;
      d->saved_completed_ = true;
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

  void restore_within(const game_map& games,
                      download_records* downloads,
                      std::chrono::milliseconds wait) override {
    XmlParser parser;
    writable_ = read_download_list(parser, downloads) != download_list_state::stuck;
    reconcile_downloads_within(games, downloads, prepare_, wait);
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

namespace {

// Reconciles one download; false when it is dropped. With |look_at_files|
// false nothing is read from its folders: a kept download with a folder
// comes back stopped as with a folder that does not answer, with the bytes
// the list counted.
bool ReconcileDownload(const game_map& games,
                       download* d,
                       const base::string16& extension,
                       const prepare_restored_package& prepare,
                       bool look_at_files) {
  auto g = games.find(d->gid_);
  download_guard guard;
  guard.valid = g != games.end() &&
                ReconcilePackages(g->second, d, extension, prepare, look_at_files) &&
                !d->packages_.empty() && d->ever_ == g->second.server_ver_;
  if (guard.valid && d->saved_completed_) {
    // Once the game is installed from it, it has done its work; until then
    // it comes back completed when every file is there. One whose files
    // are gone from a folder that answered is dropped (a new download makes
    // them again, as its install's failure tells); one whose folder was not
    // looked at comes back as an unfinished download.
    if (g->second.local_ver_ == d->ever_)
      guard.valid = false;
    guard.completed = std::all_of(
        d->packages_.begin(), d->packages_.end(),
        [](const auto& entry) { return entry.second.status_ == packet_completed; });
    if (!guard.completed && look_at_files && FolderOfFilesFailure(*d) == p2sp_err_ok)
      guard.valid = false;
    d->saved_completed_ = guard.completed;
  }
  if (take_move(d, download_trigger::restored, guard).to == k_download_removed)
    return false;
  if (!look_at_files) {
    for (const auto& entry : d->packages_) {
      if (!entry.second.save_path_.empty()) {
        d->file_error_ = p2sp_err_save_dir_not_answering;
        break;
      }
    }
    return true;
  }
  // A folder its files were made in that is missing now (most likely a disk
  // or a share that is away), or whose share's server ended, is what stops
  // the download, as when it went away in a run: the windows say so until a
  // start.
  if (const p2sp_error folder_failure = FolderOfFilesFailure(*d))
    d->file_error_ = folder_failure;
  else if (FilesOfPackageGone(*d, extension))
    d->file_error_ = p2sp_err_file_gone;
  return true;
}

base::string16 BbmExtension() {
  std::string bbm_extension;
  get_config_value(k_config_bbm_extension, &bbm_extension);
  return base::UTF8ToWide(bbm_extension);
}

// The checks of restored downloads on a thread of their own, over copies:
// a thread left in a folder that does not answer touches nothing of the
// caller's when it comes back, whenever that is.
class restore_checks {
 public:
  restore_checks(const game_map& games,
                 const download_records& downloads,
                 base::string16 extension,
                 prepare_restored_package prepare)
      : games_(games), extension_(std::move(extension)), prepare_(std::move(prepare)) {
    for (const auto& entry : downloads)
      copies_.push_back(std::make_unique<download>(*entry.second));
    kept_.resize(copies_.size());
  }

  // On the checks' thread.
  void run() {
    for (size_t i = 0; i < copies_.size(); ++i) {
      const bool kept =
          ReconcileDownload(games_, copies_[i].get(), extension_, prepare_, true);
      std::lock_guard<std::mutex> hold(mutex_);
      kept_[i] = kept;
      done_ = i + 1;
      changed_.notify_all();
    }
  }

  // Waits until every download was checked or |deadline| passes, then takes
  // the checks done by then into |downloads| (in did order, as copied); the
  // others are reconciled without their folders.
  void take(download_records* downloads, std::chrono::steady_clock::time_point deadline) {
    size_t done;
    {
      std::unique_lock<std::mutex> hold(mutex_);
      changed_.wait_until(hold, deadline, [this] { return done_ == copies_.size(); });
      done = done_;
    }
    size_t i = 0;
    for (auto it = downloads->begin(); it != downloads->end(); ++i) {
      bool kept;
      if (i < done) {
        // The thread is done with this copy.
        kept = kept_[i];
        it->second = std::move(copies_[i]);
      } else {
        LOG(WARNING) << "download " << it->first
                     << ": its folder did not answer the start";
        kept = ReconcileDownload(games_, it->second.get(), extension_, prepare_, false);
      }
      it = kept ? std::next(it) : downloads->erase(it);
    }
  }

 private:
  const game_map games_;
  const base::string16 extension_;
  const prepare_restored_package prepare_;
  // Written by the thread until taken: the caller takes only those below
  // done_.
  std::vector<std::unique_ptr<download>> copies_;
  std::vector<bool> kept_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t done_ = 0;
};

}  // namespace

void reconcile_downloads(const game_map& games,
                         download_records* downloads,
                         const prepare_restored_package& prepare) {
  const base::string16 extension = BbmExtension();
  for (auto it = downloads->begin(); it != downloads->end();) {
    if (ReconcileDownload(games, it->second.get(), extension, prepare, true))
      ++it;
    else
      it = downloads->erase(it);
  }
}

void reconcile_downloads_within(const game_map& games,
                                download_records* downloads,
                                const prepare_restored_package& prepare,
                                std::chrono::milliseconds wait) {
  if (downloads->empty())
    return;
  auto checks =
      std::make_shared<restore_checks>(games, *downloads, BbmExtension(), prepare);
  std::thread([checks] { checks->run(); }).detach();
  checks->take(downloads, std::chrono::steady_clock::now() + wait);
}

}  // namespace p2sp
