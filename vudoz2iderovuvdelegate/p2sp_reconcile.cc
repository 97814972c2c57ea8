#include "vudoz2iderovuvdelegate/p2sp_reconcile.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "base/threading/platform_thread.h"
#include "base/utf_string_conversions.h"
#include "platform/error_codes.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"
#include "vudoz2iderovuvdelegate/p2sp_folder_looks.h"
#include "vudoz2iderovuvdelegate/p2sp_look_answers.h"
#include "vudoz2iderovuvdelegate/p2sp_package_paths.h"
#include "vudoz2iderovuvdelegate/p2sp_root.h"

namespace p2sp {

const char kLookRestoredMode[] = "restored";

namespace {

// The look program's threads at most for the looks at restored packages:
// as many folders may not answer before the others wait for them.
constexpr size_t kLookRestoredThreads = 16;
// The longest answer of one package (its block map, a byte a block).
constexpr uint32_t kMaxRestoredAnswerBytes = 64u << 20;
// Each package's fields in the look program's arguments: its folder, the
// file the list names, the final file's name, its key and its size.
constexpr size_t kRestoredArguments = 5;

// The download pipeline's preparation of a restored package: its folder,
// which may be a disk's or a share's mount point, is not made.
prepare_restored_package PrepareAsTheDownloadsDo() {
  return [](task_downloading* td) {
    base::string16 folder = td->save_path_;
    if (folder.empty() || folder.back() != u'/')
      folder.push_back(u'/');
    p2sp_error err = p2sp_err_ok;
    return prepare_packet_files(folder, td, &err, false);
  };
}

base::string16 PathIn(const base::string16& folder, const base::string16& name) {
  base::string16 path = folder;
  if (!path.empty() && path.back() != u'/')
    path += u'/';
  return path + name;
}

restored_file_look LookAtFile(const base::string16& folder, const base::string16& name) {
  restored_file_look look;
  struct stat info;
  if (name.empty() || stat(base::UTF16ToUTF8(PathIn(folder, name)).c_str(), &info) != 0)
    return look;
  look.exists = true;
  look.directory = S_ISDIR(info.st_mode);
  look.size = static_cast<uintx64>(info.st_size);
  return look;
}

// The look at |name| (the file the list named or the final one) after the
// preparation.
const restored_file_look& LookAfter(const task_downloading& td,
                                    const restored_package_look& look,
                                    const base::string16& name) {
  static const restored_file_look kNone;
  if (name.empty())
    return kNone;
  if (name == look.listed_name)
    return look.listed;
  if (name == td.file_name_)
    return look.final_file;
  return kNone;
}

// What a folder that a package of |d| was prepared in says now: missing
// (p2sp_err_save_dir_lost), there but not to be reached, named as the
// preparation of a download's files names it (package_file_failure: a
// share whose server ended answers ENOTCONN, ESTALE or EIO, its disk
// failing), or p2sp_err_ok while every such folder is there.
p2sp_error FolderOfFilesFailure(const download& d,
                                const std::map<int, restored_package_look>& looks) {
  for (const auto& entry : d.packages_) {
    if (entry.second.save_path_.empty())
      continue;
    const auto look = looks.find(entry.first);
    const int folder_errno = look == looks.end() ? ENOENT : look->second.folder_errno;
    if (folder_errno == 0)
      continue;
    if (folder_errno == ENOENT || folder_errno == ENOTDIR)
      return p2sp_err_save_dir_lost;
    return package_file_failure(folder_errno, platform::kErrorSuccess);
  }
  return p2sp_err_ok;
}

// Whether a package of |d| whose file the engine had made (its name is in
// the list) finds neither that file nor its block map in a folder that is
// there: the downloaded part went away with them (a disk unmounted from under
// the folder it was mounted at, the files deleted), and a start would
// download it over.
bool FilesOfPackageGone(const download& d,
                        const std::map<int, restored_package_look>& looks) {
  for (const auto& entry : d.packages_) {
    const task_downloading& td = entry.second;
    const auto look = looks.find(entry.first);
    if (td.save_path_.empty() || td.filename_.empty() || look == looks.end() ||
        look->second.folder_errno != 0) {
      continue;
    }
    if (!LookAfter(td, look->second, td.filename_).exists &&
        !look->second.bitmap_there_after) {
      return true;
    }
  }
  return false;
}

// Whether the package's file |file| has the package's size: the engine gives
// a file its final name only once every piece of it was verified.
bool FileWhole(const task_downloading& td, const restored_file_look& file) {
  return !td.save_path_.empty() && td.size_ != 0 && file.exists && !file.directory &&
         file.size == td.size_;
}

// Whether the engine completed the package's file after the list last
// named its partial file (a kill between the completion and the list's next
// save): the partial file is gone and the file under the final name has the
// package's size (the engine gives a file that name only once every piece
// of it was verified), whether or not the engine dropped the block map yet,
// whose last save may lag behind the rename.
bool CompletedAfterTheListWasSaved(const task_downloading& td,
                                   const restored_package_look& look) {
  return !td.filename_.empty() && td.filename_ != td.file_name_ &&
         !LookAfter(td, look, td.filename_).exists &&
         FileWhole(td, LookAfter(td, look, td.file_name_));
}

}  // namespace

restored_package_look look_at_restored_package(const task_downloading& package,
                                               const prepare_restored_package& prepare) {
  restored_package_look look;
  if (package.save_path_.empty())
    return look;
  task_downloading td = package;
  const base::string16 bitmap =
      base::UTF8ToWide(td.md5_) + config_wide(k_config_bbm_extension);
  look.listed_name = td.filename_;
  if (!td.filename_.empty() && LookAtFile(td.save_path_, td.filename_).exists &&
      LookAtFile(td.save_path_, bitmap).exists && prepare) {
    look.prepared = true;
    look.complete = prepare(&td);
    look.filename = td.filename_;
    look.bbm = td.bbm_;
    look.verified = td.progress_.verified_;
  }
  struct stat info;
  if (stat(base::UTF16ToUTF8(td.save_path_).c_str(), &info) != 0)
    look.folder_errno = errno;
  else if (!S_ISDIR(info.st_mode))
    look.folder_errno = ENOTDIR;
  look.listed = LookAtFile(td.save_path_, look.listed_name);
  look.final_file = LookAtFile(td.save_path_, td.file_name_);
  look.bitmap_there_after = LookAtFile(td.save_path_, bitmap).exists;
  return look;
}

namespace {

// The look at a restored package (with the index's values) whose key in
// its download is the first argument; null when the folders are not looked
// at.
typedef std::function<restored_package_look(int, const task_downloading&)> package_look;

// Takes the index's values into the packages of |d|, and with |look| what
// their folders hold (each package's look into |looks|); false when one of
// them is no longer in the index (the packages are then cleared).
bool ReconcilePackages(const game& g,
                       download* d,
                       const package_look& look,
                       std::map<int, restored_package_look>* looks) {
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
        look ? 0 : std::min<uintx64>(td.progress_.verified_, td.size_);
    if (look) {
      const restored_package_look& files =
          looks->emplace(entry.first, look(entry.first, td)).first->second;
      if (files.prepared) {
        // What the preparation took from the folder: the block map and the
        // bytes it counts as checked.
        td.filename_ = files.filename;
        td.bbm_ = files.bbm;
        td.progress_.verified_ = files.verified;
      }
      if (files.prepared && files.complete) {
        package_guard complete;
        complete.files_complete = true;
        take_move(&td, package_trigger::restored, complete);
        // A complete file is verified whole, whatever its block map counted.
        td.progress_.verified_ = td.size_;
      } else if ((d->saved_completed_ &&
                  FileWhole(td, LookAfter(td, files,
                                          td.filename_.empty() ? td.file_name_
                                                               : td.filename_))) ||
                 CompletedAfterTheListWasSaved(td, files)) {
        // Saved completed: the engine may have dropped the block map with the
        // task; the file under its final name is the verified one. Also when
        // the list was saved before the rename: the download is as complete
        // as if the list had said so.
        td.filename_ = td.file_name_;
        d->saved_completed_ = true;
        package_guard complete;
        complete.files_complete = true;
        take_move(&td, package_trigger::restored, complete);
        td.progress_.verified_ = td.size_;
      }
    }
    if (d->sver_.empty())
      d->sver_ = td.sver_;
    d->ever_ = td.ever_;
    d->size_ += td.size_;
    d->progress_.verified_ += td.progress_.verified_;
  }
  return true;
}

// Reconciles one download; false when it is dropped. With |look| null
// nothing is read from its folders: a kept download with a folder comes back
// stopped with |unlooked| (its folder not answering, or the look program
// that reads it missing), with the bytes the list counted.
bool ReconcileDownload(const game_map& games,
                       download* d,
                       const package_look& look,
                       p2sp_error unlooked = p2sp_err_save_dir_not_answering) {
  auto g = games.find(d->gid_);
  download_guard guard;
  std::map<int, restored_package_look> looks;
  guard.valid = g != games.end() && ReconcilePackages(g->second, d, look, &looks) &&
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
    if (!guard.completed && look && FolderOfFilesFailure(*d, looks) == p2sp_err_ok)
      guard.valid = false;
    d->saved_completed_ = guard.completed;
  }
  if (take_move(d, download_trigger::restored, guard).to == k_download_removed)
    return false;
  if (!look) {
    for (const auto& entry : d->packages_) {
      if (!entry.second.save_path_.empty()) {
        d->file_error_ = unlooked;
        break;
      }
    }
    return true;
  }
  // A folder its files were made in that is missing now (most likely a disk
  // or a share that is away), or whose share's server ended, is what stops
  // the download, as when it went away in a run: the windows say so until a
  // start.
  if (const p2sp_error folder_failure = FolderOfFilesFailure(*d, looks))
    d->file_error_ = folder_failure;
  else if (FilesOfPackageGone(*d, looks))
    d->file_error_ = p2sp_err_file_gone;
  return true;
}

// The packages of restored downloads to look at, in did order, with the
// index's values a look needs (their size and final file's name); each
// download's are numbered |range[did]|.
struct restored_requests {
  std::vector<task_downloading> packages;
  std::map<did, std::pair<size_t, size_t>> range;  // first, end
};

restored_requests RequestsOf(const game_map& games, const download_records& downloads) {
  restored_requests requests;
  for (const auto& entry : downloads) {
    const size_t first = requests.packages.size();
    const auto g = games.find(entry.second->gid_);
    // A download of a game, or with a package, that the catalogue no longer
    // has is dropped unlooked at.
    bool fits = g != games.end();
    for (const auto& package : entry.second->packages_) {
      const auto t = fits ? g->second.tasks_.find(package.second.md5_)
                          : std::map<std::string, game_task>::const_iterator();
      if (!fits || t == g->second.tasks_.end()) {
        fits = false;
        break;
      }
      task_downloading td = package.second;
      td.size_ = t->second.size_;
      td.file_name_ = t->second.name_;
      requests.packages.push_back(std::move(td));
    }
    if (!fits)
      requests.packages.resize(first);
    requests.range[entry.first] = {first, requests.packages.size()};
  }
  return requests;
}

// The looks at restored packages as they answer, numbered as requested.
class restored_look_batch {
 public:
  explicit restored_look_batch(size_t count) : count_(count) {}

  void answer(size_t number, restored_package_look look) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (number < count_ && answers_.emplace(number, std::move(look)).second)
      changed_.notify_all();
  }
  // No more answers come (the looks ended, or could not be made): a
  // package without its answer then has |unlooked| as its folder's error.
  void finish(p2sp_error unlooked = p2sp_err_save_dir_not_answering) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!finished_)
      unlooked_ = unlooked;
    finished_ = true;
    changed_.notify_all();
  }
  // The folder's error of a package without its answer: its folder did not
  // answer in time, unless no more answers come.
  p2sp_error unlooked() {
    std::lock_guard<std::mutex> hold(mutex_);
    return finished_ ? unlooked_ : p2sp_err_save_dir_not_answering;
  }
  // Waits until every package answered, no more answers come or |deadline|
  // passes; then the answers of numbers |first| to |end| when all of them
  // answered.
  void wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_until(hold, deadline,
                        [this] { return finished_ || answers_.size() == count_; });
  }
  // Waits until each of |numbers| answered or no more answers come, at
  // most until |deadline|: true once so.
  bool wait_for(const std::vector<size_t>& numbers,
                std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_until(hold, deadline, [this, &numbers] {
      return finished_ || std::all_of(numbers.begin(), numbers.end(), [this](size_t n) {
               return answers_.count(n) != 0;
             });
    });
  }
  // Whether |number| answered.
  bool has(size_t number) {
    std::lock_guard<std::mutex> hold(mutex_);
    return answers_.count(number) != 0;
  }
  bool answered(size_t first, size_t end, std::vector<restored_package_look>* looks) {
    std::lock_guard<std::mutex> hold(mutex_);
    looks->clear();
    for (size_t number = first; number < end; ++number) {
      const auto it = answers_.find(number);
      if (it == answers_.end())
        return false;
      looks->push_back(it->second);
    }
    return true;
  }

 private:
  const size_t count_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<size_t, restored_package_look> answers_;        // guarded by mutex_
  bool finished_ = false;                                  // guarded by mutex_
  p2sp_error unlooked_ = p2sp_err_save_dir_not_answering;  // guarded by mutex_
};

// Looks at |packages| on a thread of this process, one after the other,
// with |prepare|.
void StartThreadLooks(std::vector<task_downloading> packages,
                      prepare_restored_package prepare,
                      const std::shared_ptr<restored_look_batch>& batch) {
  try {
    std::thread([packages = std::move(packages), prepare = std::move(prepare), batch] {
      base::PlatformThread::SetName("restore-check");
      for (size_t i = 0; i < packages.size(); ++i)
        batch->answer(i, look_at_restored_package(packages[i], prepare));
      batch->finish();
    }).detach();
  } catch (const std::system_error& error) {
    LOG(ERROR) << "no thread for the restored downloads' checks: " << error.what();
    batch->finish();
  }
}

void PutFile(std::string* out, const restored_file_look& file) {
  put_answer_number(out, file.exists | (file.directory << 1));
  put_answer_number(out, file.size);
}

std::string SaveLook(const restored_package_look& look) {
  std::string out;
  put_answer_number(
      &out, look.prepared | (look.complete << 1) | (look.bitmap_there_after << 2));
  put_answer_text(&out, base::UTF16ToUTF8(look.listed_name));
  put_answer_text(&out, base::UTF16ToUTF8(look.filename));
  put_answer_text(&out, look.bbm);
  put_answer_number(&out, look.verified);
  put_answer_number(&out, static_cast<uint64_t>(static_cast<int64_t>(look.folder_errno)));
  PutFile(&out, look.listed);
  PutFile(&out, look.final_file);
  return out;
}

// An answer's fields, and a file's look among them.
class look_reader : public answer_fields {
 public:
  using answer_fields::answer_fields;
  bool file(restored_file_look* file) {
    uint64_t flags = 0;
    if (!number(&flags) || !number(&file->size))
      return false;
    file->exists = flags & 1;
    file->directory = flags & 2;
    return true;
  }
};

bool LoadLook(const std::string& bytes, restored_package_look* look) {
  look_reader in(bytes);
  uint64_t flags = 0;
  uint64_t folder_errno = 0;
  std::string listed_name;
  std::string filename;
  if (!in.number(&flags) || !in.text(&listed_name) || !in.text(&filename) ||
      !in.text(&look->bbm) || !in.number(&look->verified) || !in.number(&folder_errno) ||
      !in.file(&look->listed) || !in.file(&look->final_file) || !in.ended()) {
    return false;
  }
  look->prepared = flags & 1;
  look->complete = flags & 2;
  look->bitmap_there_after = flags & 4;
  look->listed_name = base::UTF8ToUTF16(listed_name);
  look->filename = base::UTF8ToUTF16(filename);
  look->folder_errno = static_cast<int>(static_cast<int64_t>(folder_errno));
  return true;
}

// Looks at |packages| in the look program, which prepares them as the
// download pipeline does (prepare_packet_files, no folder made); a thread of
// this process reads its answers (a pipe, never a folder) and reaps it.
void StartLookProgramLooks(const std::vector<task_downloading>& packages,
                           const std::shared_ptr<restored_look_batch>& batch) {
  std::vector<std::string> arguments = {kLookRestoredMode};
  for (const task_downloading& td : packages) {
    arguments.push_back(base::UTF16ToUTF8(td.save_path_));
    arguments.push_back(base::UTF16ToUTF8(td.filename_));
    arguments.push_back(base::UTF16ToUTF8(td.file_name_));
    arguments.push_back(td.md5_);
    arguments.push_back(std::to_string(td.size_));
  }
  look_answer_reader reader;
  reader.thread_name = "restore-checks";
  reader.max_bytes = kMaxRestoredAnswerBytes;
  reader.take = [batch](uint32_t key, const std::string& bytes) {
    restored_package_look look;
    if (!LoadLook(bytes, &look))
      return false;
    batch->answer(key, std::move(look));
    return true;
  };
  // A look program that ended without a package's answer is damaged; one
  // that could not be started is missing (or this program's descriptors ran
  // out): the folders are not the cause.
  reader.ended = [batch] {
    batch->finish(folder_look_failure(folder_look_call::outcome::failed, 0));
  };
  if (!start_look_program_answers(arguments, "the restored downloads", std::move(reader)))
    batch->finish(folder_look_failure(folder_look_call::outcome::failed, errno));
}

// The looks of |batch| at |folders| (by package number) that had not
// answered: each folder with a wait for its packages' looks.
std::vector<folder_work_under_way> LooksUnderWay(
    const std::vector<base::string16>& folders,
    const std::shared_ptr<restored_look_batch>& batch) {
  std::map<base::string16, std::vector<size_t>> unanswered;
  for (size_t number = 0; number < folders.size(); ++number) {
    if (!folders[number].empty() && !batch->has(number))
      unanswered[folders[number]].push_back(number);
  }
  std::vector<folder_work_under_way> under_way;
  for (auto& entry : unanswered) {
    under_way.push_back(
        {entry.first, [batch, numbers = std::move(entry.second)](
                          std::chrono::steady_clock::time_point deadline) {
           return batch->wait_for(numbers, deadline);
         }});
  }
  return under_way;
}

// Reconciles |downloads| with the looks at their folders that answer within
// |wait|, started by |start|; the others are reconciled without their
// folders, and their looks go to |under_way| (may be null).
void ReconcileWithLooksWithin(
    const game_map& games,
    download_records* downloads,
    std::chrono::milliseconds wait,
    const std::function<void(std::vector<task_downloading>,
                             const std::shared_ptr<restored_look_batch>&)>& start,
    std::vector<folder_work_under_way>* under_way) {
  if (downloads->empty())
    return;
  restored_requests requests = RequestsOf(games, *downloads);
  auto batch = std::make_shared<restored_look_batch>(requests.packages.size());
  std::vector<base::string16> folders;
  for (const task_downloading& td : requests.packages)
    folders.push_back(td.save_path_);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  start(std::move(requests.packages), batch);
  batch->wait_until(deadline);
  const p2sp_error unlooked = batch->unlooked();
  if (under_way)
    *under_way = LooksUnderWay(folders, batch);
  for (auto it = downloads->begin(); it != downloads->end();) {
    const std::pair<size_t, size_t> range = requests.range[it->first];
    std::vector<restored_package_look> answers;
    package_look look;
    if (batch->answered(range.first, range.second, &answers)) {
      // The packages in the order requested: the download's own order (none
      // for one dropped unlooked at).
      std::map<int, restored_package_look> by_key;
      size_t i = 0;
      for (const auto& package : it->second->packages_) {
        if (i < answers.size())
          by_key[package.first] = std::move(answers[i++]);
      }
      look = [by_key](int key, const task_downloading&) {
        const auto found = by_key.find(key);
        return found == by_key.end() ? restored_package_look() : found->second;
      };
    } else {
      LOG(WARNING) << "download " << it->first << ": its folder was not looked at"
                   << " (error " << unlooked << ")";
    }
    it = ReconcileDownload(games, it->second.get(), look, unlooked)
             ? std::next(it)
             : downloads->erase(it);
  }
}

class file_download_list_store : public download_list_store {
 public:
  file_download_list_store(prepare_restored_package prepare, bool look_program)
      : prepare_(std::move(prepare)), look_program_(look_program) {}

  void restore(const game_map& games, download_records* downloads) override {
    XmlParser parser;
    writable_ = read_download_list(parser, downloads) != download_list_state::stuck;
    reconcile_downloads(games, downloads, prepare_);
  }

  void restore_within(const game_map& games,
                      download_records* downloads,
                      std::chrono::milliseconds wait,
                      std::vector<folder_work_under_way>* under_way) override {
    XmlParser parser;
    writable_ = read_download_list(parser, downloads) != download_list_state::stuck;
    if (look_program_)
      reconcile_downloads_in_look_program_within(games, downloads, wait, under_way);
    else
      reconcile_downloads_within(games, downloads, prepare_, wait, under_way);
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
  const bool look_program_;
  bool writable_ = true;
};

}  // namespace

std::unique_ptr<download_list_store> make_file_download_list_store(
    prepare_restored_package prepare) {
  return std::unique_ptr<download_list_store>(
      new file_download_list_store(std::move(prepare), false));
}

std::unique_ptr<download_list_store> make_look_program_download_list_store() {
  return std::unique_ptr<download_list_store>(
      new file_download_list_store(nullptr, true));
}

void reconcile_downloads(const game_map& games,
                         download_records* downloads,
                         const prepare_restored_package& prepare) {
  const package_look look = [&prepare](int, const task_downloading& td) {
    return look_at_restored_package(td, prepare);
  };
  for (auto it = downloads->begin(); it != downloads->end();) {
    if (ReconcileDownload(games, it->second.get(), look))
      ++it;
    else
      it = downloads->erase(it);
  }
}

void reconcile_downloads_within(const game_map& games,
                                download_records* downloads,
                                const prepare_restored_package& prepare,
                                std::chrono::milliseconds wait,
                                std::vector<folder_work_under_way>* under_way) {
  ReconcileWithLooksWithin(
      games, downloads, wait,
      [&prepare](std::vector<task_downloading> packages,
                 const std::shared_ptr<restored_look_batch>& batch) {
        StartThreadLooks(std::move(packages), prepare, batch);
      },
      under_way);
}

void reconcile_downloads_in_look_program_within(
    const game_map& games,
    download_records* downloads,
    std::chrono::milliseconds wait,
    std::vector<folder_work_under_way>* under_way) {
  ReconcileWithLooksWithin(games, downloads, wait, StartLookProgramLooks, under_way);
}

int run_look_restored(const std::vector<std::string>& arguments) {
  if (arguments.empty() || arguments[0] != kLookRestoredMode ||
      (arguments.size() - 1) % kRestoredArguments) {
    return 2;
  }
  std::vector<task_downloading> packages;
  for (size_t at = 1; at < arguments.size(); at += kRestoredArguments) {
    task_downloading td;
    td.save_path_ = base::UTF8ToUTF16(arguments[at]);
    td.filename_ = base::UTF8ToUTF16(arguments[at + 1]);
    td.file_name_ = base::UTF8ToUTF16(arguments[at + 2]);
    td.md5_ = arguments[at + 3];
    char* end = nullptr;
    errno = 0;
    td.size_ = strtoull(arguments[at + 4].c_str(), &end, 10);
    if (arguments[at + 4].empty() || *end || errno)
      return 2;
    packages.push_back(std::move(td));
  }
  const prepare_restored_package prepare = PrepareAsTheDownloadsDo();
  return write_look_answers(
      packages.size(), kLookRestoredThreads, kMaxRestoredAnswerBytes, [&](size_t at) {
        return look_answer{static_cast<uint32_t>(at),
                           SaveLook(look_at_restored_package(packages[at], prepare))};
      });
}

}  // namespace p2sp
