#include "engine/block_bitmap_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "base/file_util.h"
#include "base/string_number_conversions.h"
#include "base/utf_string_conversions.h"
#include "engine/file_path_utf8.h"
#include "platform/file_lock.h"

const char BlockBitmapFile::kExtension[] = ".bbm";
const uint32 BlockBitmapFile::kPageBlocks;

namespace {

// A whole save-folder copy is written under a name of its own beside it:
// copy name + "." + process id + "-" + a number of the process + ".tmp".
// Earlier versions wrote it under copy name + ".tmp".
const char kTemporarySuffix[] = ".tmp";

std::atomic<uint64> g_temporaries{0};

std::string TemporaryName(const std::string& path) {
  return path + "." + base::Int64ToString(getpid()) + "-" +
         base::Uint64ToString(++g_temporaries) + kTemporarySuffix;
}

// Where a save-folder copy is written: |name| in the folder |folder| holds
// open (the folder as it was when the save looked at the task's file), or,
// with AT_FDCWD, the copy's whole path.
struct CopyPlace {
  int folder = AT_FDCWD;
  std::string name;
};

// The save-folder copy at |path|, in its folder as it is now: |*folder_fd|
// holds that folder open (-1 when it could not be opened: the copy is
// then written by its path).
CopyPlace PlaceOfCopy(const std::string& path, int* folder_fd) {
  CopyPlace place;
  place.name = path;
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return place;
  *folder_fd = open(path.substr(0, slash + 1).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (*folder_fd >= 0) {
    place.folder = *folder_fd;
    place.name = path.substr(slash + 1);
  }
  return place;
}

// Removes what whole saves of the copy at |place| left under a temporary
// name: the old name, and the names of processes that ended (a save under
// way in a process that still runs keeps its file).
void RemoveLeftTemporaries(const CopyPlace& place) {
  unlinkat(place.folder, (place.name + kTemporarySuffix).c_str(), 0);
  const size_t slash = place.name.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : place.name.substr(0, slash + 1);
  const std::string prefix =
      (slash == std::string::npos ? place.name : place.name.substr(slash + 1)) + ".";
  const int listed = openat(place.folder, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0)
    return;
  DIR* dir = fdopendir(listed);
  if (!dir) {
    close(listed);
    return;
  }
  const size_t suffix = sizeof(kTemporarySuffix) - 1;
  while (const struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() <= prefix.size() + suffix ||
        name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix, suffix, kTemporarySuffix) != 0) {
      continue;
    }
    const std::string middle =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix);
    const size_t dash = middle.find('-');
    if (dash == std::string::npos || dash == 0 ||
        middle.find_first_not_of("0123456789-") != std::string::npos) {
      continue;
    }
    const long pid = strtol(middle.substr(0, dash).c_str(), nullptr, 10);
    if (pid <= 0 || pid == getpid() || kill(static_cast<pid_t>(pid), 0) == 0 ||
        errno != ESRCH) {
      continue;
    }
    unlinkat(dirfd(dir), name.c_str(), 0);
  }
  closedir(dir);
}

bool WriteAllAt(int fd, const unsigned char* data, size_t size, uint64 offset) {
  while (size > 0) {
    const ssize_t written = pwrite(fd, data, size, static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    if (written == 0) {
      errno = ENOSPC;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
    offset += static_cast<uint64>(written);
  }
  return true;
}

}  // namespace

// static
base::FilePath BlockBitmapFile::SaveFolderCopyPath(const std::string& save_path_utf8,
                                                   const std::string& key) {
  if (save_path_utf8.empty())
    return base::FilePath();
  return base::FilePath(base::UTF8ToWide(save_path_utf8 + key + kExtension));
}

// static
base::FilePath BlockBitmapFile::EngineCopyPath(const base::FilePath& engine_folder,
                                               uint64 task_id) {
  if (engine_folder.empty())
    return base::FilePath();
  return engine_folder.Append(
      base::UTF8ToWide(base::Uint64ToString(task_id) + kExtension));
}

// What the saves' disk work keeps between saves. Touched by one save at a
// time: at once, or on the runner's thread, where the saves run in turn.
struct BlockBitmapFile::Disk {
  ~Disk() {
    if (engine_fd >= 0)
      close(engine_fd);
  }

  // On failure |*error| gets the errno value of the step that failed.
  [[nodiscard]] bool SaveFolderCopy(const Request& request,
                                    const CopyPlace& place,
                                    int* error);
  [[nodiscard]] bool SaveEngineCopy(const Request& request);
  void DeleteEngineCopy(const base::FilePath& engine_copy,
                        const std::shared_ptr<Holder>& holder,
                        uint64 holding);

  uint64 paths_round = 0;
  // The save-folder copy is known to hold the bitmap as of the last save
  // while |save_copy_synced|, identified by device, inode and modification
  // time; the engine-folder copy while |engine_copy_synced|.
  bool save_copy_synced = false;
  uint64 save_copy_device = 0;
  uint64 save_copy_inode = 0;
  int64 save_copy_mtime_sec = 0;
  int64 save_copy_mtime_nsec = 0;
  int engine_fd = -1;
  bool engine_copy_synced = false;
};

// Who holds a save-folder copy's path in this process: the number of the
// BlockBitmapFile that took it last. A save compares and writes under
// |saving|; a file takes the path without it, on the I/O thread.
struct BlockBitmapFile::Holder {
  std::mutex saving;
  std::atomic<uint64> holding{0};
};

namespace {
std::mutex g_holders_mutex;
std::atomic<uint64> g_holdings{0};
}  // namespace

// static
std::shared_ptr<BlockBitmapFile::Holder> BlockBitmapFile::HolderOf(
    const std::string& path) {
  // One for each path, for the process's life.
  static std::map<std::string, std::shared_ptr<Holder>>* holders =
      new std::map<std::string, std::shared_ptr<Holder>>;
  std::lock_guard<std::mutex> lock(g_holders_mutex);
  std::shared_ptr<Holder>& holder = (*holders)[path];
  if (!holder)
    holder = std::make_shared<Holder>();
  return holder;
}

// static
bool BlockBitmapFile::Taken(const Request& request) {
  return Taken(request.holder.get(), request.holding);
}

// static
bool BlockBitmapFile::Taken(const Holder* holder, uint64 holding) {
  return holder && holder->holding.load() != holding;
}

// The save handed to the runner last, until it begins. A save that comes
// while one waits takes the waiting one's pages and its place in the
// count; the runner's job of the waiting one then does nothing, and the new
// save is made by its own job, after what was handed to the runner since.
struct BlockBitmapFile::Pending {
  std::mutex mutex;
  bool waiting = false;  // guarded by |mutex|
  uint64 last = 0;       // guarded by |mutex|: the job of the last save
  Request request;       // guarded by |mutex|
};

namespace {

// Writes every page of |pages| (in no order) of |states| to |fd| at its
// offset.
bool WriteChangedPages(int fd,
                       const std::vector<unsigned char>& states,
                       std::vector<uint32> pages) {
  const size_t kPageBlocks = BlockBitmapFile::kPageBlocks;
  std::sort(pages.begin(), pages.end());
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  for (size_t i = 0; i < pages.size();) {
    size_t j = i + 1;
    while (j < pages.size() && pages[j] == pages[j - 1] + 1)
      ++j;
    const size_t begin = static_cast<size_t>(pages[i]) * kPageBlocks;
    const size_t end = std::min<size_t>(
        static_cast<size_t>(pages[j - 1] + 1) * kPageBlocks, states.size());
    if (begin < end && !WriteAllAt(fd, states.data() + begin, end - begin, begin))
      return false;
    i = j;
  }
  return true;
}

}  // namespace

BlockBitmapFile::BlockBitmapFile()
    : disk_(std::make_shared<Disk>()), pending_(std::make_shared<Pending>()) {}

BlockBitmapFile::~BlockBitmapFile() = default;

void BlockBitmapFile::SetPaths(const base::FilePath& save_folder_copy,
                               const base::FilePath& engine_copy) {
  // The newest file given a copy's path holds it: an older one's saves
  // write nothing from now on.
  if (save_folder_copy.empty()) {
    holder_.reset();
    holding_ = 0;
  } else if (!holder_ || save_folder_copy != save_folder_copy_ ||
             holder_->holding.load() != holding_) {
    holder_ = HolderOf(PathToUTF8(save_folder_copy));
    holding_ = ++g_holdings;
    holder_->holding = holding_;
  }
  save_folder_copy_ = save_folder_copy;
  engine_copy_ = engine_copy;
  ++paths_round_;
}

void BlockBitmapFile::Reset(size_t block_count) {
  reset_ = true;
  const size_t pages = (block_count + kPageBlocks - 1) / kPageBlocks;
  page_dirty_.assign(pages, true);
  dirty_pages_.clear();
  for (size_t page = 0; page < pages; ++page)
    dirty_pages_.push_back(static_cast<uint32>(page));
}

bool BlockBitmapFile::Save(const std::vector<unsigned char>& states) {
  Request request;
  request.pages = dirty_pages_;
  request.reset = reset_;
  request.save_folder_copy = save_folder_copy_;
  request.engine_copy = engine_copy_;
  request.paths_round = paths_round_;
  request.holder = holder_;
  request.holding = holding_;
  // The save-folder copy is the host's to read back: the check's first
  // step runs here, its look into the folder with the save's disk work.
  if (!save_folder_copy_.empty() && save_folder_check_)
    request.look = save_folder_check_();
  request.error_round = error_round_;
  request.states = states;
  ClearChanged();
  reset_ = false;

  if (!runner_) {
    const Outcome outcome = SaveOn(disk_.get(), request);
    if (outcome.save_folder_tried)
      save_folder_error_ = outcome.save_folder_error;
    return outcome.engine_copy_written;
  }

  uint64 job = 0;
  {
    std::lock_guard<std::mutex> lock(pending_->mutex);
    if (pending_->waiting) {
      // The save not yet begun gives way to this one; the pages it would
      // have written are written with this one's.
      const Request& waiting = pending_->request;
      request.pages.insert(request.pages.end(), waiting.pages.begin(),
                           waiting.pages.end());
      request.reset = request.reset || waiting.reset;
    }
    pending_->request = std::move(request);
    pending_->waiting = true;
    job = ++pending_->last;
  }
  std::shared_ptr<Disk> disk = disk_;
  std::shared_ptr<Pending> pending = pending_;
  std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();
  std::shared_ptr<uint64> error_round = std::make_shared<uint64>(0);
  runner_(
      [disk, pending, outcome, error_round, job] {
        Request taken;
        {
          std::lock_guard<std::mutex> lock(pending->mutex);
          // A later save took this one's place.
          if (pending->last != job || !pending->waiting)
            return;
          taken = std::move(pending->request);
          pending->request = Request();
          pending->waiting = false;
        }
        *error_round = taken.error_round;
        *outcome = SaveOn(disk.get(), taken);
      },
      // Runs on this side only while the file lives (the runner's promise).
      [this, outcome, error_round] {
        if (outcome->save_folder_tried && *error_round == error_round_)
          save_folder_error_ = outcome->save_folder_error;
      });
  return true;
}

// static
BlockBitmapFile::Outcome BlockBitmapFile::SaveOn(Disk* disk, const Request& request) {
  Outcome outcome;
  if (request.reset) {
    disk->save_copy_synced = false;
    disk->engine_copy_synced = false;
  }
  if (request.paths_round != disk->paths_round) {
    disk->paths_round = request.paths_round;
    disk->save_copy_synced = false;
  }
  // A newer start of the download has the copies: what this save holds is
  // older than what it saves, and may describe a file it made anew.
  if (Taken(request)) {
    disk->save_copy_synced = false;
    return outcome;
  }
  // The save-folder copy's failure makes the next save write it whole, and
  // is kept for the task to act on.
  if (!request.save_folder_copy.empty()) {
    // The folder is held open before the look at the task's file, and the
    // copy written there: a disk taken from under the folder after the look
    // takes the copy with it, and one taken before fails the look.
    int folder_fd = -1;
    const CopyPlace place = PlaceOfCopy(PathToUTF8(request.save_folder_copy), &folder_fd);
    int error = request.look ? request.look() : 0;
    bool saved = false;
    if (error != 0) {
      // Whatever the folder holds now is written whole at a later save.
      disk->save_copy_synced = false;
    } else {
      saved = disk->SaveFolderCopy(request, place, &error);
    }
    if (folder_fd >= 0)
      close(folder_fd);
    if (!saved && error == 0) {
      // Taken meanwhile.
      return outcome;
    }
    outcome.save_folder_tried = true;
    if (!saved)
      outcome.save_folder_error = error;
  }
  if (Taken(request))
    return outcome;
  outcome.engine_copy_written = disk->SaveEngineCopy(request);
  return outcome;
}

bool BlockBitmapFile::Disk::SaveFolderCopy(const Request& request,
                                           const CopyPlace& place,
                                           int* error) {
  const std::vector<unsigned char>& states = request.states;
  const char* const name = place.name.c_str();
  // The saves of one copy write it one at a time; each checks, right before
  // it changes the copy, that no newer start took the copy meanwhile (false
  // with |*error| 0).
  std::unique_lock<std::mutex> saving;
  if (request.holder)
    saving = std::unique_lock<std::mutex>(request.holder->saving);
  *error = 0;
  if (Taken(request)) {
    save_copy_synced = false;
    return false;
  }

  if (save_copy_synced) {
    save_copy_synced = false;
    const int fd = openat(place.folder, name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      struct stat info;
      bool written = false;
      if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
          static_cast<uint64>(info.st_dev) == save_copy_device &&
          static_cast<uint64>(info.st_ino) == save_copy_inode &&
          info.st_mtim.tv_sec == save_copy_mtime_sec &&
          info.st_mtim.tv_nsec == save_copy_mtime_nsec &&
          static_cast<uint64>(info.st_size) == states.size() && !Taken(request) &&
          WriteChangedPages(fd, states, request.pages) && fstat(fd, &info) == 0) {
        save_copy_mtime_sec = info.st_mtim.tv_sec;
        save_copy_mtime_nsec = info.st_mtim.tv_nsec;
        written = true;
      }
      close(fd);
      if (written) {
        save_copy_synced = true;
        return true;
      }
      if (Taken(request))
        return false;
    }
  }

  // The whole bitmap under a temporary name, then renamed over the copy. The
  // folder is not made again: one that went away took the task's file with
  // it, and a copy there would describe data that no longer exists.
  RemoveLeftTemporaries(place);
  const std::string temporary = TemporaryName(place.name);
  const int fd = openat(place.folder, temporary.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    *error = errno;
    return false;
  }
  struct stat info;
  bool written = WriteAllAt(fd, states.data(), states.size(), 0) && fstat(fd, &info) == 0;
  if (!written)
    *error = errno;
  if (close(fd) != 0 && written) {
    *error = errno;
    written = false;
  }
  if (written && Taken(request)) {
    // A newer start has the copy: its bitmap stays.
    unlinkat(place.folder, temporary.c_str(), 0);
    *error = 0;
    return false;
  }
  if (written && renameat(place.folder, temporary.c_str(), place.folder, name) != 0) {
    *error = errno;
    written = false;
  }
  if (!written) {
    if (*error == 0)
      *error = EIO;
    unlinkat(place.folder, temporary.c_str(), 0);
    return false;
  }
  save_copy_device = static_cast<uint64>(info.st_dev);
  save_copy_inode = static_cast<uint64>(info.st_ino);
  save_copy_mtime_sec = info.st_mtim.tv_sec;
  save_copy_mtime_nsec = info.st_mtim.tv_nsec;
  save_copy_synced = true;
  return true;
}

bool BlockBitmapFile::Disk::SaveEngineCopy(const Request& request) {
  const std::vector<unsigned char>& states = request.states;
  if (engine_fd < 0) {
    if (request.engine_copy.empty())
      return false;
    // Made while no older file of the path removes the copy (DeleteEngineCopy).
    std::unique_lock<std::mutex> saving;
    if (request.holder)
      saving = std::unique_lock<std::mutex>(request.holder->saving);
    if (Taken(request))
      return false;
    // A folder that cannot be made fails the open below.
    (void)base::file_util::CreateParentDirectory(request.engine_copy.value().c_str());
    const int fd = open(PathToUTF8(request.engine_copy).c_str(),
                        O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
      return false;
    // Opened without sharing: a second opener sees the file in use.
    if (!platform::TryLockFile(fd)) {
      close(fd);
      return false;
    }
    engine_fd = fd;
    engine_copy_synced = false;
  }
  if (engine_copy_synced) {
    engine_copy_synced = WriteChangedPages(engine_fd, states, request.pages);
  } else {
    engine_copy_synced = WriteAllAt(engine_fd, states.data(), states.size(), 0) &&
                         ftruncate(engine_fd, static_cast<off_t>(states.size())) == 0;
  }
  return engine_copy_synced;
}

void BlockBitmapFile::Disk::DeleteEngineCopy(const base::FilePath& engine_copy,
                                             const std::shared_ptr<Holder>& holder,
                                             uint64 holding) {
  // Made while no newer file of the path makes its copy (SaveEngineCopy).
  std::unique_lock<std::mutex> saving;
  if (holder)
    saving = std::unique_lock<std::mutex>(holder->saving);
  struct stat held;
  const bool holds = engine_fd >= 0 && fstat(engine_fd, &held) == 0;
  if (engine_fd >= 0) {
    close(engine_fd);
    engine_fd = -1;
  }
  engine_copy_synced = false;
  if (engine_copy.empty())
    return;
  const std::string path = PathToUTF8(engine_copy);
  // A newer start of the download has the copies (this removal waited behind
  // a save in a folder that did not answer): the copy there is its own,
  // unless it is still the one this file held, which the newer one could not
  // take and makes again at its next save.
  if (Taken(holder.get(), holding)) {
    struct stat there;
    if (!holds || lstat(path.c_str(), &there) != 0 || there.st_dev != held.st_dev ||
        there.st_ino != held.st_ino) {
      return;
    }
  }
  unlink(path.c_str());
}

void BlockBitmapFile::DeleteEngineCopy() {
  if (!runner_) {
    disk_->DeleteEngineCopy(engine_copy_, holder_, holding_);
    return;
  }
  std::shared_ptr<Disk> disk = disk_;
  const base::FilePath engine_copy = engine_copy_;
  std::shared_ptr<Holder> holder = holder_;
  const uint64 holding = holding_;
  runner_([disk, engine_copy, holder,
           holding] { disk->DeleteEngineCopy(engine_copy, holder, holding); },
          [] {});
}

bool BlockBitmapFile::engine_copy_open() const {
  return disk_->engine_fd >= 0;
}

void BlockBitmapFile::ClearChanged() {
  for (uint32 page : dirty_pages_)
    page_dirty_[page] = false;
  dirty_pages_.clear();
}
