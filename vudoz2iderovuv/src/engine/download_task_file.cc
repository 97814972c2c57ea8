// CDownloadTask's file on the disk: the folder steps of an add and a start
// (FolderOpen: the partial file opened, created or looked up, the folder's
// probe, the resume after a file failure), which file is the task's
// (TargetLook, LookAtTarget: its device and inode, or its bytes on a share
// that numbers files anew), the move to the final name (FinalMove,
// MoveToFinalName), the stop for a folder's failure, and the deletion of the
// task's files. Every step that looks into the save folder runs on the
// task's write queue's thread (FileWriter::Run), after the task's writes
// queued before it, so that the I/O thread never waits on a folder that
// does not answer; its answer comes back to the I/O thread, where the task
// takes it. The rest runs on the engine's I/O thread.
#include "engine/download_task.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>

#include "base/logging.h"
#include "base/utf_string_conversions.h"
#include "engine/file_path_utf8.h"
#include "platform/error_codes.h"

namespace {

bool IsRegularFile(const base::string16& path) {
  struct stat info;
  return lstat(PathToUTF8(path).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The errno value behind the platform's error |code|, as far as a save
// folder's failure is told by it: gone, full, held by another process,
// refusing writes, or failing (an I/O error of its disk, a share whose
// server went away, or an error nobody names).
int ErrnoOfError(platform::ErrorCode code) {
  switch (code) {
    case platform::kErrorFileNotFound:
    case platform::kErrorPathNotFound:
      return ENOENT;
    case platform::kErrorDiskFull:
    case platform::kErrorHandleDiskFull:
      return ENOSPC;
    case platform::kErrorSharingViolation:
      return EBUSY;
    // Limits the file met, named as such (SaveFolderFailureCode).
    case platform::kErrorFileTooLarge:
      return EFBIG;
    case platform::kErrorTooManyOpenFiles:
      return EMFILE;
    case platform::kErrorNotEnoughMemory:
    case platform::kErrorOutOfMemory:
      return ENOMEM;
    case platform::kErrorCantResolveFilename:
      return ELOOP;
    default:
      return platform::IsDeviceFailure(code) ? EIO : EACCES;
  }
}

int ErrnoOfLastError() {
  return ErrnoOfError(platform::GetLastError());
}

// Added to the partial file's name for the probe of its folder
// (ProbeFolder): a name of the partial file's own, which a probe
// left behind by a program that ended before removing it shows as such.
const char kFolderProbeSuffix[] = ".probe";

// Whether |error| (an errno value) is the save folder's refusal of a new name
// or of a removal, as the rename of the finished file would meet it: the
// folder refuses writes, or the disk or its share fails. A full disk is not:
// a rename within the folder mostly needs no room where a new file does.
bool IsFolderRefusal(int error) {
  switch (error) {
    case 0:
      return false;
    case EROFS:
    case EACCES:
    case EPERM:
      return true;
    default:
      return platform::IsDeviceFailure(platform::ErrorFromErrno(error));
  }
}

// Whether |saved| can only describe a finished file: one state per block,
// every block saved or verified.
bool LooksComplete(const std::string& saved, uint32 block_count) {
  return saved.size() == block_count &&
         std::all_of(saved.begin(), saved.end(), [](char c) {
           const unsigned char state = static_cast<unsigned char>(c);
           return state >= BBMFLAG_P2P_SAVED && state <= BBMFLAG_VERIFIED;
         });
}

}  // namespace

// The finished file's move to its final name, on the write queue's thread
// after the file's writes (CDownloadTask::Complete): the partial file, when
// it is still the task's (LookAtTarget), renamed to the final name and
// reopened read-only, each of which may wait on the save folder's disk.
struct CDownloadTask::FinalMove {
  // What the move works with.
  std::string key;
  std::shared_ptr<FileWriter::File> written;
  std::shared_ptr<TargetLook> partial;
  // A look at the final name, which may hold the task's file already.
  std::shared_ptr<TargetLook> final_name;
  std::string folder;
  std::string partial_path;
  std::string final_path;
  base::string16 final_path16;
  // What it met: the failure of a write of the file (then nothing moved),
  // the errno value of the rename's step that failed, what a failure with
  // ENOENT found in the folder (LossAt), whether the file has its
  // final name, and the reopened file or why not (it then went back to the
  // partial name).
  platform::ErrorCode write_error = platform::kErrorSuccess;
  int error = 0;
  FileLoss loss = FileLoss::kNone;
  bool at_final = false;
  int reopen_error = 0;
  Engine::MemoryMapFile reopened;
  FileIdentity identity;

  void Make() {
    if (written) {
      write_error = FileWriter::error(*written);
      if (write_error != platform::kErrorSuccess)
        return;
    }
    struct stat info;
    if (lstat(partial->path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      const int missing = errno != 0 ? errno : ENOENT;
      // Moved to its final name already.
      if (final_name && LookAtTarget(final_name.get()) == 0)
        at_final = true;
      else
        error = missing;
    } else if (LookAtTarget(partial.get()) != 0) {
      LOG(WARNING) << "CDownloadTask, task " << key
                   << ": the partial file is not the file the task wrote";
      error = ENOENT;
    } else if (rename(partial_path.c_str(), final_path.c_str()) != 0) {
      error = errno != 0 ? errno : EIO;
    } else {
      at_final = true;
    }
    if (error == ENOENT) {
      loss = LossAt();
      struct stat folder_info;
      if (loss == FileLoss::kNone && stat(folder.c_str(), &folder_info) == 0 &&
          S_ISDIR(folder_info.st_mode)) {
        // The folder is there and the file in it, under its partial name:
        // the share failed the rename, as a disk does with an I/O error.
        LOG(WARNING) << "CDownloadTask, task " << key
                     << ": the rename failed with ENOENT, though the folder and the "
                        "partial file are there";
        error = EIO;
      }
    }
    if (!at_final)
      return;
    errno = 0;
    if (!reopened.Open(final_path16.c_str(), true)) {
      reopen_error = errno != 0 ? errno : EIO;
      // Not complete: the file goes back to the partial name, and the next
      // start reopens it.
      if (rename(final_path.c_str(), partial_path.c_str()) == 0)
        at_final = false;
      return;
    }
    const int fd = reopened.DuplicateHandle();
    if (fd >= 0) {
      if (fstat(fd, &info) == 0) {
        identity.device = static_cast<uint64>(info.st_dev);
        identity.inode = static_cast<uint64>(info.st_ino);
        identity.known = true;
      }
      close(fd);
    }
  }

  FileLoss LossAt() { return CDownloadTask::LossAt(folder, partial.get()); }
};

CDownloadTask::FileLoss CDownloadTask::LossAt(const std::string& folder,
                                              TargetLook* partial) {
  struct stat info;
  if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return FileLoss::kNone;
  if (lstat(partial->path.c_str(), &info) != 0)
    return errno == ENOENT ? FileLoss::kGone : FileLoss::kNone;
  return LookAtTarget(partial) == 0 ? FileLoss::kNone : FileLoss::kReplaced;
}

namespace {

// The device and inode of the file |file| holds open.
bool IdentityOf(const Engine::MemoryMapFile& file, uint64* device, uint64* inode) {
  const int fd = file.DuplicateHandle();
  if (fd < 0)
    return false;
  struct stat info;
  const bool known = fstat(fd, &info) == 0;
  if (known) {
    *device = static_cast<uint64>(info.st_dev);
    *inode = static_cast<uint64>(info.st_ino);
  }
  close(fd);
  return known;
}

}  // namespace

// The looks into the save folder that an add (BeginInitFromSeed) or a start
// makes, made in the order the task takes their answers in, with what it
// takes from the task: on the write queue's thread after the task's writes
// (Make), each of which may wait on the folder's disk. The task then
// decides on the I/O thread from what they found (ApplyInit, ApplyStart).
struct CDownloadTask::FolderOpen {
  std::string key;
  std::string folder;
  base::string16 partial_path16;
  std::string partial_path;
  base::string16 final_path16;
  uint64 size = 0;

  // An add's looks: the partial file opened for writing, else whether a
  // regular file is there; a file of the task's size of 0 bytes moved to its
  // final name (|move|), or the folder's probe when the saved bitmap may
  // hold every piece (|probe_if_held|); else the final name's file opened
  // read-only, and whether the folder is there.
  bool add = false;
  bool probe_if_held = false;
  // A start's after a file failure (|resume|): the partial name looked up;
  // for a file of the task's size, the file whose final name was refused
  // moved there when it is still the task's (|refused_move| with its look,
  // when the task asks for it), else the folder's probe when every piece is
  // held, then the file opened for writing. Whether the folder is there when
  // the partial name holds nothing.
  bool resume = false;
  std::shared_ptr<FinalMove> refused_move;
  // A start's creation of its file at |create_path16| when none was opened
  // (and the file's look did not end the start).
  bool create = false;
  base::string16 create_path16;
  // A start of a task that holds its partial file open (|target_look|, at
  // the task's target |generation|): whether the partial name still names
  // that file. When it names another file or none (ENOENT, what a stop
  // would then find of it in |target_loss|), the steps of |resume| follow.
  std::shared_ptr<TargetLook> target_look;
  uint64 generation = 0;
  int target_look_error = 0;
  FileLoss target_loss = FileLoss::kNone;

  // What they found.
  Engine::MemoryMapFile file;  // opened or created
  FileIdentity identity;
  bool opened = false;
  bool created = false;
  // The errno value and the platform error of the open or creation that
  // failed.
  int open_error = 0;
  platform::ErrorCode create_code = platform::kErrorSuccess;
  bool partial_regular = false;
  uint64 partial_length = 0;
  int lstat_error = 0;
  bool of_size = false;
  bool is_refused_file = false;
  int probe_error = 0;
  bool folder_exists = true;
  std::shared_ptr<FinalMove> move;  // an add's file of 0 bytes
  Engine::MemoryMapFile final_file;
  FileIdentity final_identity;
  bool final_opened = false;
  // What a ENOENT kept would find of the file (LossAt).
  FileLoss loss = FileLoss::kNone;

  void Remember(Engine::MemoryMapFile* from, FileIdentity* into) {
    into->known = IdentityOf(*from, &into->device, &into->inode);
  }

  void Make() {
    if (add)
      MakeAdd();
    else
      MakeStart();
  }

  void MakeAdd() {
    opened = file.Open(partial_path16.c_str(), false);
    if (!opened) {
      partial_regular = IsRegularFile(partial_path16);
      open_error = ErrnoOfLastError();
    } else {
      Remember(&file, &identity);
      partial_length = file.GetLength();
      if (partial_length == size) {
        if (size == 0) {
          // Complete as it is: it takes its final name.
          static_cast<void>(file.Close());
          move = std::make_shared<FinalMove>();
          move->key = key;
          move->partial = std::make_shared<TargetLook>();
          move->partial->path16 = partial_path16;
          move->partial->path = partial_path;
          move->partial->identity = identity;
          move->partial->sample.known = true;
          move->folder = folder;
          move->partial_path = partial_path;
          move->final_path16 = final_path16;
          move->final_path = PathToUTF8(final_path16);
          move->Make();
        } else if (probe_if_held) {
          probe_error = ProbeFolder(partial_path, key);
        }
        return;
      }
      static_cast<void>(file.Close());
      opened = false;
    }
    final_opened = final_file.Open(final_path16.c_str(), true);
    if (final_opened)
      Remember(&final_file, &final_identity);
    struct stat info;
    folder_exists = stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    if (partial_regular && open_error == ENOENT) {
      TargetLook none;
      none.path16 = partial_path16;
      none.path = partial_path;
      loss = LossAt(folder, &none);
    }
  }

  void MakeStart() {
    bool look_up = resume;
    if (target_look) {
      target_look_error = LookAtTarget(target_look.get());
      // Still the task's file, or a look that tells nothing of it: the start
      // goes on with the file it holds.
      if (target_look_error != ENOENT)
        return;
      target_loss = LossAt(folder, target_look.get());
      look_up = true;
    }
    if (look_up) {
      struct stat info;
      if (lstat(partial_path.c_str(), &info) != 0) {
        lstat_error = errno;
        if (lstat_error != ENOENT)
          return;
        folder_exists = stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        if (!folder_exists)
          return;
      } else if (S_ISREG(info.st_mode) && static_cast<uint64>(info.st_size) == size) {
        of_size = true;
        if (refused_move) {
          is_refused_file = LookAtTarget(refused_move->partial.get()) == 0;
          if (is_refused_file) {
            refused_move->Make();
            return;
          }
        }
        if (probe_if_held) {
          probe_error = ProbeFolder(partial_path, key);
          if (IsFolderRefusal(probe_error))
            return;
        }
        opened = file.Open(partial_path16.c_str(), false);
        if (opened)
          Remember(&file, &identity);
        else
          open_error = ErrnoOfLastError();
        return;
      }
    }
    if (!create)
      return;
    const std::string path = PathToUTF8(create_path16);
    created = file.Create(create_path16.c_str(), size);
    if (!created) {
      create_code = platform::GetLastError();
      open_error = ErrnoOfLastError();
      // A file another process holds is not this task's to remove.
      if (create_code != platform::kErrorSharingViolation)
        unlink(path.c_str());
      return;
    }
    Remember(&file, &identity);
  }

  // The files a start's answer not taken holds, closed where the task's
  // writes are: a file moved to its final name goes back to the partial
  // name, as the task knows it.
  // |dropped|: the answer was not taken at all.
  void Undo(bool dropped) {
    // Its copy of the task's descriptor too.
    target_look.reset();
    static_cast<void>(file.Close());
    static_cast<void>(final_file.Close());
    if (move)
      static_cast<void>(move->reopened.Close());
    if (dropped && refused_move && refused_move->at_final) {
      static_cast<void>(refused_move->reopened.Close());
      if (rename(refused_move->final_path.c_str(), partial_path.c_str()) == 0)
        refused_move->at_final = false;
    }
  }
};

void CDownloadTask::BeginInitFromSeed(const TaskSeedInfo& seed,
                                      const std::string& saved_bbm,
                                      std::function<void()> done) {
  DCHECK(thread_checker_.CalledOnValidThread());
  std::shared_ptr<FolderOpen> open = PrepareInit(seed, saved_bbm);
  const std::shared_ptr<FileWriter::Queue> queue = WriteQueue();
  std::weak_ptr<CDownloadTask*> alive = alive_;
  FileWriter::Run(
      queue, [open] { open->Make(); },
      [alive, queue, open, saved_bbm, done = std::move(done)] {
        if (std::shared_ptr<CDownloadTask*> task = alive.lock())
          (*task)->ApplyInit(open.get(), saved_bbm);
        // The files not taken (all when the task went meanwhile) are closed
        // where its writes are.
        FileWriter::Run(
            queue, [open] { open->Undo(false); }, nullptr);
        if (!alive.expired())
          done();
      });
}

std::shared_ptr<CDownloadTask::FolderOpen> CDownloadTask::NewFolderOpen() const {
  auto open = std::make_shared<FolderOpen>();
  open->key = key_;
  open->folder = folder_utf8_;
  open->partial_path16 = partial_path();
  open->partial_path = PathToUTF8(open->partial_path16);
  open->final_path16 = final_path();
  open->size = static_cast<uint64>(bitmap_.file_size());
  return open;
}

std::shared_ptr<CDownloadTask::FolderOpen> CDownloadTask::PrepareInit(
    const TaskSeedInfo& seed,
    const std::string& saved_bbm) {
  seed_ = seed;
  state_ = STATE_CREATED;
  bitmap_.ComputeSizes(seed_.file_size);
  bitmap_.SetFileNames(folder_utf8_, key_, seed_.task_id);
  auto open = NewFolderOpen();
  open->add = true;
  // The bitmap, once loaded, may hold every piece: the folder is probed then.
  open->probe_if_held = LooksComplete(saved_bbm, bitmap_.block_count());
  return open;
}

void CDownloadTask::ApplyInit(FolderOpen* open, const std::string& saved_bbm) {
  DCHECK(thread_checker_.CalledOnValidThread());
  const uint64 size = static_cast<uint64>(bitmap_.file_size());
  // The partial file: resumed from when it has the file's size.
  const bool partial_opened = open->opened;
  // There, but not to be written now (a file or folder made read-only).
  const bool partial_unopened = !partial_opened && open->partial_regular;
  const int partial_error = partial_unopened ? open->open_error : 0;
  if (partial_opened) {
    // A bitmap that does not fit leaves a fresh one: everything is fetched.
    static_cast<void>(bitmap_.LoadBlockBitmap(saved_bbm));
    // The file may have been replaced or changed since the bitmap was
    // saved: what it holds is checked again once the task runs, also when
    // the bitmap says every piece was verified (a stranger's file of the
    // right size is no finished download). The check of the last piece
    // completes the task.
    DoubtSavedPieces();
    if (IsComplete() && open->move) {
      // Nothing to check (a file of 0 bytes): it took its final name.
      owned_target_path_ = partial_path();
      target_identity_ = open->identity;
      target_sample_ = made_sample_ = TargetSample();
      state_ = STATE_COMPLETED;
      final_move_ = open->move;
      if (const int error = MoveToFinalName()) {
        // Not complete for the host while the file has not its name: the
        // start ends as a completion in a failing folder does, with the
        // folder's error, and a start once the folder is back finishes.
        state_ = STATE_CREATED;
        KeepFailedFile(error);
      }
      final_move_.reset();
      return;
    }
    target_.TakeOver(&open->file);
    owned_target_path_ = partial_path();
    target_identity_ = open->identity;
    target_sample_ = made_sample_ = TargetSample();
    if (bitmap_.IsComplete()) {
      // Every piece held, the final name still to come: a folder that
      // takes no new name now leaves the task as one that refused it, so
      // that a start answers with the folder's error before reading the
      // file.
      if (const int error = open->probe_error)
        KeepFailedFile(error);
    }
    return;
  }

  // A file under the final name is this task's finished file only when the
  // saved bitmap says every piece was verified.
  if (open->final_opened) {
    bool complete = false;
    if (open->final_file.GetLength() == size) {
      if (bitmap_.block_count() == 0) {
        bitmap_.InitBlockBitmap();
        complete = true;
      } else if (LooksComplete(saved_bbm, bitmap_.block_count())) {
        complete = bitmap_.LoadBlockBitmap(saved_bbm) && IsComplete();
      }
    }
    if (complete) {
      target_.TakeOver(&open->final_file);
      owned_target_path_ = final_path();
      target_identity_ = open->final_identity;
      target_sample_ = made_sample_ = TargetSample();
      state_ = STATE_COMPLETED;
      return;
    }
  }
  if (partial_unopened) {
    // Its data and the saved bitmap stay: a start ends with the folder's
    // error until the file can be opened.
    static_cast<void>(bitmap_.LoadBlockBitmap(saved_bbm));
    KeepFailedFile(partial_error, &open->loss);
    return;
  }
  if (!open->folder_exists && bitmap_.LoadBlockBitmap(saved_bbm) &&
      bitmap_.verified_size() != 0) {
    // The save folder is away (a disk or share not mounted) with the file
    // and the progress in it: it is not made again, and a start once it is
    // back goes on from the file.
    const FileLoss none = FileLoss::kNone;
    KeepFailedFile(ENOENT, &none);
    return;
  }
  bitmap_.InitBlockBitmap();
}

void CDownloadTask::BeginStart(std::function<void(bool started, int error)> done) {
  DCHECK(thread_checker_.CalledOnValidThread());
  if (starting_)
    return;
  if (!opens_out_.empty()) {
    // A start stopped meanwhile still waits for its folder: this one looks
    // after that one's files were closed (and a file it moved went back).
    starting_ = std::make_shared<FolderOpen>();
    deferred_start_ = std::move(done);
    return;
  }
  std::shared_ptr<FolderOpen> open = PrepareStart();
  if (!open) {
    // The task holds its file: no look into the folder.
    int error = 0;
    const bool started = ApplyStart(nullptr, &error);
    done(started, error);
    return;
  }
  starting_ = open;
  opens_out_.push_back(open);
  const std::shared_ptr<FileWriter::Queue> queue = WriteQueue();
  std::weak_ptr<CDownloadTask*> alive = alive_;
  FileWriter::Run(
      queue, [open] { open->Make(); },
      [alive, queue, open, done = std::move(done)] {
        std::shared_ptr<CDownloadTask*> task = alive.lock();
        if (!task) {
          // The task went meanwhile: its files are closed where its writes
          // are.
          FileWriter::Run(
              queue, [open] { open->Undo(true); }, nullptr);
          return;
        }
        CDownloadTask* self = *task;
        self->opens_out_.erase(
            std::remove(self->opens_out_.begin(), self->opens_out_.end(), open),
            self->opens_out_.end());
        if (self->starting_ != open) {
          self->DropStart(open);
          return;
        }
        self->starting_.reset();
        if (open->target_look &&
            (self->file_failed_ || open->generation != self->target_generation_)) {
          // The file the look was about failed or changed meanwhile: the start
          // looks again at what the task holds now.
          FileWriter::Run(
              queue, [open] { open->Undo(true); }, nullptr);
          self->BeginStart(done);
          return;
        }
        int error = 0;
        const bool started = self->ApplyStart(open.get(), &error);
        FileWriter::Run(
            queue, [open] { open->Undo(false); }, nullptr);
        done(started, error);
      });
}

void CDownloadTask::DropStart(const std::shared_ptr<FolderOpen>& open) {
  // A file the start created is the task's, for a delete to remove.
  if (open->created && owned_target_path_.empty())
    owned_target_path_ = open->create_path16;
  if (writes_)
    FileWriter::Run(
        writes_, [open] { open->Undo(true); }, nullptr);
  // A start that waited for this one looks now.
  if (opens_out_.empty() && deferred_start_) {
    std::function<void(bool, int)> done = std::move(deferred_start_);
    deferred_start_ = nullptr;
    starting_.reset();
    BeginStart(std::move(done));
  }
}

std::shared_ptr<CDownloadTask::FolderOpen> CDownloadTask::PrepareStart() {
  // The partial file the task holds open (stopped, or added with it) may
  // have left its name meanwhile. Not while a move to the final name may
  // still be out: that one renames it.
  const bool look_at_target = !file_failed_ && target_.IsValid() &&
                              state_ != STATE_COMPLETED && target_identity_.known &&
                              owned_target_path_ == partial_path() &&
                              moves_unanswered_ == 0;
  if (!file_failed_ && target_.IsValid() && !look_at_target)
    return nullptr;
  auto open = NewFolderOpen();
  open->resume = file_failed_;
  if (look_at_target) {
    open->target_look = NewTargetLook(open->partial_path16);
    open->generation = target_generation_;
    open->probe_if_held = bitmap_.IsComplete();
  } else if (file_failed_) {
    if (final_name_refused_ && bitmap_.IsComplete() && target_identity_.known) {
      // The file whose final name was refused, when it is still the one
      // the task held, takes the name.
      auto move = std::make_shared<FinalMove>();
      move->key = key_;
      move->partial = NewTargetLook(open->partial_path16);
      move->folder = folder_utf8_;
      move->partial_path = open->partial_path;
      move->final_path16 = final_path();
      move->final_path = PathToUTF8(move->final_path16);
      open->refused_move = move;
    }
    open->probe_if_held = bitmap_.IsComplete();
  }
  // A file is created when none is opened: the path the start would create.
  open->create = true;
  open->create_path16 = GetTargetPath();
  return open;
}

bool CDownloadTask::ApplyStart(FolderOpen* open, int* error) {
  DCHECK(thread_checker_.CalledOnValidThread());
  if (open && open->target_look && open->target_look_error == ENOENT && !file_failed_) {
    // The partial file the task held is no longer at its name (removed, or
    // another file put there, while the task was stopped): it goes, as when
    // a save finds that while the task runs (StopForFileFailure), and the
    // start takes the steps of a start after that.
    LOG(INFO) << "CDownloadTask, task " << key_
              << ": the partial file the task held is no longer at its name";
    KeepFailedFile(ENOENT, &open->target_loss);
    DoubtSavedPieces();
  }
  if (file_failed_ && !ResumeAfterFileFailure(open)) {
    if (error)
      *error = file_error_ == EBUSY ? platform::kErrorSharingViolation
                                    : platform::kErrorAccessDenied;
    return false;
  }
  if (!target_.IsValid()) {
    const base::string16 path = GetTargetPath();
    if (!open || !open->created || open->create_path16 != path) {
      const int code = open && open->create_code != platform::kErrorSuccess
                           ? open->create_code
                           : platform::kErrorAccessDenied;
      if (error)
        *error = code;
      if (file_failed_)
        file_error_ = open && open->open_error != 0 ? open->open_error : EACCES;
      CloseTarget();
      // A file another process holds is not this task's to remove (the
      // look removed any other).
      if (code != platform::kErrorSharingViolation && owned_target_path_ == path)
        owned_target_path_.clear();
      return false;
    }
    target_.TakeOver(&open->file);
    owned_target_path_ = path;
    target_identity_ = open->identity;
    target_sample_ = made_sample_ = TargetSample();
    file_created_ = true;
  }
  file_failed_ = false;
  file_loss_ = FileLoss::kNone;
  bitmap_.ResetHttpRetrys();
  // No session fetches anything for a task that starts: claims left over
  // from before are free again, and so are the connections' spans (nothing
  // asked of the server before is on its way; a span from before would ask
  // for blocks the bitmap, rebuilt after a file failure, gives to another).
  bitmap_.ReturnAllClaims();
  http_spans_.Clear(&bitmap_);
  // A save that failed before the file was there says nothing about it.
  bitmap_.ClearSaveFolderError();
  state_ = STATE_DOWNLOADING;
  started_ = true;
  // A completion still out belongs to the run before.
  ++runs_;
  completing_.reset();
  rechecks_stopped_ = false;
  IssueRechecks();
  return true;
}

bool CDownloadTask::ResumeAfterFileFailure(FolderOpen* open) {
  file_loss_ = FileLoss::kNone;
  if (open->lstat_error != 0) {
    if (open->lstat_error != ENOENT) {
      file_error_ = open->lstat_error;
      return false;
    }
    if (!open->folder_exists) {
      // The save folder is gone (a disk or share that is not mounted): it is
      // not made again here, and the file may come back with it.
      LOG(INFO) << "CDownloadTask, task " << key_ << ": the save folder is missing";
      file_error_ = ENOENT;
      return false;
    }
    // The data went with the file: everything is fetched again.
    LOG(INFO) << "CDownloadTask, task " << key_
              << ": the partial file is gone, starting over";
  } else if (open->of_size) {
    const bool name_refused = final_name_refused_;
    final_name_refused_ = false;
    if (name_refused && bitmap_.IsComplete() && open->is_refused_file)
      return MoveCheckedFileToFinalName(open->refused_move);
    // A file whose every piece is held is read whole for its checks only to
    // take its final name: not while the folder takes no new name.
    if (bitmap_.IsComplete()) {
      if (const int error = open->probe_error) {
        file_error_ = error;
        return false;
      }
    }
    // The task's file, also when it went away with its folder and came back
    // (another inode, another device): what it holds is checked below.
    if (!open->opened) {
      // Still not writable: the file and its bitmap stay for a later start.
      file_error_ = open->open_error;
      LOG(INFO) << "CDownloadTask, task " << key_
                << ": the partial file cannot be opened yet, error " << file_error_;
      return false;
    }
    CloseTarget();
    target_.TakeOver(&open->file);
    owned_target_path_ = partial_path();
    target_identity_ = open->identity;
    target_sample_ = made_sample_ = TargetSample();
    // Claims and blocks not saved yet go back, as in a resume from a saved
    // bitmap. Every piece saved is checked again, also when all were
    // verified: the check of the last one completes the task, and a file
    // that is not the one written takes the final name only once it matches.
    std::vector<unsigned char> states;
    bitmap_.CopyBlockStates(states);
    static_cast<void>(bitmap_.LoadBlockBitmap(std::string(states.begin(), states.end())));
    DoubtSavedPieces();
    return true;
  } else {
    LOG(INFO) << "CDownloadTask, task " << key_
              << ": the partial file's place holds no file of the task's size, "
                 "starting over";
  }
  // Checks of the file that went count no more.
  CloseTarget();
  owned_target_path_.clear();
  bitmap_.InitBlockBitmap();
  DoubtSavedPieces();
  return true;
}

bool CDownloadTask::MoveCheckedFileToFinalName(const std::shared_ptr<FinalMove>& move) {
  // The file every piece of which was verified, still the one the task
  // held: its checks stand. It took its final name before the start
  // answers, so that a folder that still refuses it ends the start with its
  // error alone; the start then completes the task at once.
  CloseTarget();
  doubted_pieces_.Reset(bitmap_.piece_count());
  recheck_queue_.Reset(bitmap_.piece_count());
  rechecks_in_flight_ = 0;
  ++recheck_round_;
  const int state = state_;
  state_ = STATE_COMPLETED;
  final_move_ = move;
  const int error = MoveToFinalName();
  state_ = state;
  if (error != 0) {
    KeepFailedFile(error);
    final_move_.reset();
    return false;
  }
  final_move_.reset();
  return true;
}

void CDownloadTask::KeepFailedFile(int error, const FileLoss* loss) {
  // A file renamed to its final name but not reopened goes back to the
  // partial name: the task is not complete, and the next start reopens it.
  if (owned_target_path_ == final_path())
    RenameBackToPartialName();
  file_failed_ = true;
  file_error_ = error;
  file_loss_ = error != ENOENT ? FileLoss::kNone
               : final_move_   ? final_move_->loss
               : loss          ? *loss
                               : FileLoss::kNone;
  // The file stays for the next start: the checks of pieces written into it
  // before still count.
  CloseTarget(/*checks_go_on=*/true);
}

// A file at its final name going back to its partial name (KeepFailedFile),
// on the write queue's thread: whether it did.
struct CDownloadTask::RenameBack {
  std::string from;
  std::string to;
  // Written on the write queue's thread, read there or after the answer.
  bool renamed = false;
};

void CDownloadTask::RenameBackToPartialName() {
  auto back = std::make_shared<RenameBack>();
  back->from = PathToUTF8(final_path());
  back->to = PathToUTF8(partial_path());
  // On the write queue's thread, after the file's writes and before its
  // close and the looks of a next start, which find the file where the
  // rename left it: a folder that does not answer holds up that thread,
  // never the I/O thread. The answer counts only for the run that kept the
  // file; a later start finds the file itself. One under way moves it
  // already.
  if (renaming_back_)
    return;
  renaming_back_ = back;
  std::weak_ptr<CDownloadTask*> alive = alive_;
  const uint64 run = runs_;
  FileWriter::Run(
      WriteQueue(),
      [back] { back->renamed = rename(back->from.c_str(), back->to.c_str()) == 0; },
      [alive, back, run] {
        std::shared_ptr<CDownloadTask*> task = alive.lock();
        if (!task)
          return;
        CDownloadTask* self = *task;
        if (self->renaming_back_ == back)
          self->renaming_back_.reset();
        if (back->renamed && run == self->runs_ &&
            self->owned_target_path_ == self->final_path()) {
          self->owned_target_path_ = self->partial_path();
        }
      });
}

int CDownloadTask::ProbeFolder(const std::string& partial, const std::string& key) {
  const std::string probe = partial + kFolderProbeSuffix;
  // The probe of a program that ended before it removed it goes first: a
  // folder that keeps it refuses removals, as it would the partial name's.
  int error = unlink(probe.c_str()) == 0 || errno == ENOENT ? 0 : errno;
  if (!IsFolderRefusal(error)) {
    const int fd =
        open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    error = fd < 0 ? errno : 0;
    if (fd >= 0) {
      close(fd);
      if (unlink(probe.c_str()) != 0)
        error = errno;
    }
  }
  // Anything else (a name too long for the folder, a stranger's entry of
  // that name) tells nothing of the folder: the start goes on.
  if (!IsFolderRefusal(error))
    return 0;
  LOG(INFO) << "CDownloadTask, task " << key
            << ": the save folder takes no new name, error " << error;
  return error;
}

BlockBitmapFile::FolderLook CDownloadTask::SaveFolderCheck() {
  // A file not the task's is at the partial name, or none is: a bitmap saved
  // beside it would describe data the folder does not hold.
  if (file_failed_ && file_loss_ != FileLoss::kNone)
    return [] { return ENOENT; };
  if (!target_.IsValid() || state_ == STATE_COMPLETED || !target_identity_.known ||
      owned_target_path_ != partial_path()) {
    return nullptr;
  }
  // The look runs on another thread, after the folder steps queued so far
  // (ahead of the writes waiting): it takes what it compares with. A file
  // that went is looked at there too, for what the stop tells (file_loss()).
  std::shared_ptr<TargetLook> look = NewTargetLook(partial_path());
  if (look->sample.known && writes_) {
    // The save goes ahead of the writes waiting: the bytes last written may
    // not be on the file when it looks. It compares with the last bytes
    // known to be on it; with none, the copy is written without a look.
    const uint64 made = FileWriter::made(*writes_);
    if (look->sample.write <= made)
      made_sample_ = look->sample;
    else if (made_sample_.known && made_sample_.write <= made)
      look->sample = made_sample_;
    else
      return nullptr;
  }
  std::shared_ptr<std::atomic<int>> loss = save_loss_;
  const std::string folder = folder_utf8_;
  return [look, loss, folder]() -> int {
    const int error = LookAtTarget(look.get());
    if (error == ENOENT)
      loss->store(static_cast<int>(LossAt(folder, look.get())));
    return error;
  };
}

CDownloadTask::TargetLook::~TargetLook() {
  if (target_fd >= 0)
    close(target_fd);
}

std::shared_ptr<CDownloadTask::TargetLook> CDownloadTask::NewTargetLook(
    const base::string16& path) {
  auto look = std::make_shared<TargetLook>();
  look->path16 = path;
  look->path = PathToUTF8(look->path16);
  look->identity = target_identity_;
  look->file_size = static_cast<uint64>(bitmap_.file_size());
  look->sample = target_sample_;
  if (!target_sample_.known) {
    look->target_fd = target_.DuplicateHandle();
    if (look->target_fd < 0)
      look->target_fd_error = errno != 0 ? errno : EMFILE;
  }
  return look;
}

int CDownloadTask::LookAtTarget(TargetLook* look) {
  struct stat info;
  if (lstat(look->path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      return ENOENT;
    return ErrnoOfError(platform::ErrorFromErrno(errno));
  }
  // Another number on the same device: another file, or, on a network or
  // FUSE file system that makes up its inode numbers on the client (a file
  // gets another one each time the cache let it go), maybe the same one. The
  // file itself tells there; a local disk's numbers stay.
  if (!look->identity.known || !S_ISREG(info.st_mode) ||
      static_cast<uint64>(info.st_dev) != look->identity.device)
    return ENOENT;
  if (static_cast<uint64>(info.st_ino) == look->identity.inode)
    return 0;
  if (!MayNumberFilesAnew(look->path16))
    return ENOENT;
  const int named =
      open(look->path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (named < 0)
    return ENOENT;
  struct stat named_info;
  bool same = fstat(named, &named_info) == 0 && S_ISREG(named_info.st_mode) &&
              named_info.st_dev == info.st_dev &&
              static_cast<uint64>(named_info.st_size) == look->file_size;
  TargetSample& sample = look->sample;
  const bool from_target = same && !sample.known;
  // Against the file the task holds open, a write made between the two
  // reads may change its first bytes: they are read again once.
  for (int read = 0; read < (from_target ? 2 : 1) && same; ++read) {
    if (from_target) {
      if (look->target_fd < 0) {
        close(named);
        return ErrnoOfError(platform::ErrorFromErrno(look->target_fd_error));
      }
      std::vector<unsigned char> bytes(
          static_cast<size_t>(std::min<uint64>(look->file_size, kTargetSampleSize)));
      sample.known = false;
      if (bytes.empty() || pread(look->target_fd, bytes.data(), bytes.size(), 0) ==
                               static_cast<ssize_t>(bytes.size())) {
        sample.offset = 0;
        sample.bytes = std::move(bytes);
        sample.known = true;
      }
    }
    if (!sample.known) {
      same = false;
      break;
    }
    std::vector<unsigned char> theirs(sample.bytes.size());
    const bool equal = theirs.empty() || (pread(named, theirs.data(), theirs.size(),
                                                static_cast<off_t>(sample.offset)) ==
                                              static_cast<ssize_t>(theirs.size()) &&
                                          theirs == sample.bytes);
    if (equal)
      break;
    if (!from_target || read == 1)
      same = false;
  }
  close(named);
  return same ? 0 : ENOENT;
}

void CDownloadTask::OnBitmapSaved() {
  DCHECK(thread_checker_.CalledOnValidThread());
  static_cast<void>(StopIfSaveFailed());
}

void CDownloadTask::StopForFileFailure(int error, const FileLoss* loss) {
  DCHECK(thread_checker_.CalledOnValidThread());
  LOG(WARNING) << "CDownloadTask, task " << key_
               << ": the file cannot be kept in the save folder, error " << error;
  // Pieces whose writes the disk failed are not on the file.
  DropUnwrittenPieces();
  KeepFailedFile(error, loss);
  // The next start checks every saved piece again (ResumeAfterFileFailure):
  // the re-checks under way no longer count, and all wait for that start.
  DoubtSavedPieces();
  state_ = STATE_STOPPED;
  if (delegate_)
    delegate_->TaskFileFailed(this, error);
}

bool CDownloadTask::SaveReceivedBlocks() {
  DCHECK(thread_checker_.CalledOnValidThread());
  if (file_failed_)
    return false;
  return bitmap_.SaveAllPendingBlocks();
}

bool CDownloadTask::StopIfSaveFailed() {
  const int error = bitmap_.save_folder_error();
  // A task already stopped (a piece checked after its stop) keeps its file
  // and the bitmap in memory: its next start clears the error, and the next
  // save writes the bitmap whole.
  if (error == 0 || file_failed_ ||
      (state_ != STATE_DOWNLOADING && state_ != STATE_FILE_CREATED))
    return false;
  // The save's look found what became of a file that went.
  const FileLoss loss = static_cast<FileLoss>(save_loss_->load());
  StopForFileFailure(error, &loss);
  return true;
}

void CDownloadTask::Complete() {
  // Once every byte is on the file, the file takes its final name, on the
  // write queue's thread after the writes: the I/O thread never waits on
  // the save folder. The answer counts only for the same run of the task
  // with the same target; a stop or a file failure meanwhile leaves the
  // task to complete at its next start. A file whose device and inode are
  // not known (they could not be read when it was opened) is not known to
  // be the task's there either: the move ends with ENOENT.
  if (completing_)
    return;
  auto move = std::make_shared<FinalMove>();
  completing_ = move;
  move->key = key_;
  move->written = target_writes_;
  move->partial = NewTargetLook(partial_path());
  // The task's file may have its final name already: a move of an earlier
  // run whose answer has not come back yet (or came after its stop).
  if (owned_target_path_ == final_path() || moves_unanswered_ != 0)
    move->final_name = NewTargetLook(final_path());
  ++moves_unanswered_;
  move->folder = folder_utf8_;
  move->partial_path = PathToUTF8(partial_path());
  move->final_path16 = final_path();
  move->final_path = PathToUTF8(move->final_path16);
  const std::shared_ptr<FileWriter::Queue> queue = WriteQueue();
  std::weak_ptr<CDownloadTask*> alive = alive_;
  const uint64 run = runs_;
  const uint64 generation = target_generation_;
  const int state = state_;
  FileWriter::Run(
      queue, [move] { move->Make(); },
      [alive, queue, run, generation, state, move] {
        if (std::shared_ptr<CDownloadTask*> task = alive.lock()) {
          (*task)->OnFinalMoveMade(run, generation, state, move);
          return;
        }
        // The task went meanwhile: its reopened file is closed where the
        // writes are made.
        FileWriter::Run(
            queue, [move] { static_cast<void>(move->reopened.Close()); }, nullptr);
      });
}

void CDownloadTask::OnFinalMoveMade(uint64 run,
                                    uint64 generation,
                                    int state,
                                    const std::shared_ptr<FinalMove>& move) {
  DCHECK(thread_checker_.CalledOnValidThread());
  --moves_unanswered_;
  // A download whose file was made (6) is still downloading (2).
  auto running = [](int state) {
    return state == STATE_FILE_CREATED ? STATE_DOWNLOADING : state;
  };
  if (run != runs_ || generation != target_generation_ ||
      running(state) != running(state_) || file_failed_ || state_ == STATE_COMPLETED) {
    // Stopped, failed or started again meanwhile: where the file is now is
    // all that counts (a later completion finds it at its final name), and
    // the reopened file is closed where the writes are made.
    if (run == runs_)
      completing_.reset();
    if (move->at_final && owned_target_path_ == partial_path())
      owned_target_path_ = final_path();
    if (writes_) {
      FileWriter::Run(
          writes_, [move] { static_cast<void>(move->reopened.Close()); }, nullptr);
    }
    return;
  }
  completing_.reset();
  if (move->write_error != platform::kErrorSuccess) {
    LOG(ERROR) << "CDownloadTask, task " << key_ << ": a write of the file failed, error "
               << move->write_error;
    StopForFileFailure(ErrnoOfWriteFailure(move->write_error));
    return;
  }
  // The last pieces were saved while their writes were under way; every
  // write was made before the move. A file that took its final name is
  // saved for once the task has it: a look at the partial name now would
  // find the file gone, and refuse the save.
  if (bitmap_.saved_unwritten() && !move->at_final)
    static_cast<void>(bitmap_.SaveBlockBitmap());
  state_ = STATE_COMPLETED;
  final_move_ = move;
  if (delegate_)
    delegate_->TaskCompleted(this);
  final_move_.reset();
  if (state_ == STATE_COMPLETED && bitmap_.saved_unwritten())
    static_cast<void>(bitmap_.SaveBlockBitmap());
  // A reopened file not taken (the task stopped for its folder's error
  // instead) is closed where the writes are made.
  if (move->reopened.IsValid() && writes_) {
    FileWriter::Run(
        writes_, [move] { static_cast<void>(move->reopened.Close()); }, nullptr);
  }
  // A file that could not be moved to its final name stopped the task
  // instead; its bitmap is what a later start resumes from.
  if (state_ == STATE_COMPLETED)
    bitmap_.DeleteEngineBitmap();
}

bool CDownloadTask::TakeFileCreated() {
  DCHECK(thread_checker_.CalledOnValidThread());
  const bool created = file_created_;
  file_created_ = false;
  if (created && state_ == STATE_DOWNLOADING)
    state_ = STATE_FILE_CREATED;
  else if (!created && state_ == STATE_FILE_CREATED)
    state_ = STATE_DOWNLOADING;
  return created;
}

void CDownloadTask::CloseFile() {
  DCHECK(thread_checker_.CalledOnValidThread());
  CloseTarget();
}

int CDownloadTask::MoveToFinalName() {
  DCHECK(thread_checker_.CalledOnValidThread());
  // Only the task's own file takes the final name (FinalMove::Make), once
  // every piece was verified: a refusal leaves that file so.
  final_name_refused_ = bitmap_.IsComplete();
  // The move was made on the write queue's thread (Complete, or an add's or
  // a start's look), and TaskCompleted takes its answer here.
  if (!final_move_) {
    NOTREACHED();
    return EIO;
  }
  FinalMove& move = *final_move_;
  if (owned_target_path_ == partial_path() || owned_target_path_ == final_path())
    owned_target_path_ = move.at_final ? final_path() : partial_path();
  if (move.error != 0) {
    LOG(WARNING) << "CDownloadTask, task " << key_ << ": the file was not renamed, error "
                 << move.error;
    return move.error;
  }
  if (move.reopen_error != 0) {
    LOG(WARNING) << "CDownloadTask, task " << key_
                 << ": the file was not reopened, error " << move.reopen_error;
    return move.reopen_error;
  }
  CloseTarget();
  target_.TakeOver(&move.reopened);
  owned_target_path_ = final_path();
  target_identity_ = move.identity;
  target_sample_ = made_sample_ = TargetSample();
  final_name_refused_ = false;
  return 0;
}

void CDownloadTask::DeleteFiles() {
  DCHECK(thread_checker_.CalledOnValidThread());
  // A probe of the folder (ProbeFolder) that a program ending
  // before it removed it left beside the partial file goes with the task's
  // files; anything else of that name is not the task's.
  const std::string probe = PathToUTF8(partial_path()) + kFolderProbeSuffix;
  // The files go on the task's write queue's thread, after its writes and
  // a completion still out (whose file, moved to its final name, goes
  // too): a folder that does not answer holds up that thread, never the
  // I/O thread.
  const std::shared_ptr<FileWriter::Queue> queue = WriteQueue();
  CloseTarget();
  const std::string owned =
      owned_target_path_.empty() ? std::string() : PathToUTF8(owned_target_path_);
  owned_target_path_.clear();
  std::shared_ptr<FinalMove> move = std::move(completing_);
  // A file going back to its partial name goes from there.
  std::shared_ptr<RenameBack> back = std::move(renaming_back_);
  // Starts whose answers are still out: what they made goes too.
  std::vector<std::shared_ptr<FolderOpen>> opens = std::move(opens_out_);
  opens_out_.clear();
  starting_.reset();
  deferred_start_ = nullptr;
  FileWriter::Run(
      queue,
      [owned, probe, move, back, opens] {
        for (const std::shared_ptr<FolderOpen>& open : opens) {
          open->Undo(true);
          if (open->created || open->opened)
            unlink(PathToUTF8(open->created ? open->create_path16 : open->partial_path16)
                       .c_str());
        }
        if (move) {
          static_cast<void>(move->reopened.Close());
          if (move->at_final && move->final_path != owned)
            unlink(move->final_path.c_str());
        }
        if (!owned.empty())
          unlink(owned.c_str());
        if (back && back->renamed)
          unlink(back->to.c_str());
        struct stat info;
        if (lstat(probe.c_str(), &info) == 0 && S_ISREG(info.st_mode))
          unlink(probe.c_str());
      },
      nullptr);
  bitmap_.DeleteEngineBitmap();
}

void CDownloadTask::CloseTarget(bool checks_go_on) {
  if (writes_ && (target_.IsValid() || target_writes_ || checked_file_)) {
    // The file's descriptors are closed on the task's write queue's thread,
    // after the writes queued: a close waits for a disk that does not
    // answer (the file's last one flushes it to a share's server), which
    // then holds up that thread, never the I/O thread.
    const int fd = target_.TakeHandle();
    std::shared_ptr<const PieceChecker::File> checked = std::move(checked_file_);
    std::shared_ptr<FileWriter::File> written = std::move(target_writes_);
    FileWriter::Run(
        writes_,
        [fd, checked, written]() mutable {
          if (fd >= 0)
            close(fd);
          checked.reset();
          written.reset();
        },
        nullptr);
  } else {
    target_.Close();
    // Writes still queued are made through the writer's own descriptor.
    target_writes_.reset();
    checked_file_.reset();
  }
  streams_.clear();
  ++target_generation_;
  if (!checks_go_on)
    ++checked_generation_;
}

bool CDownloadTask::MayNumberFilesAnew(const base::string16& path) {
  struct statfs info;
  if (statfs(PathToUTF8(path).c_str(), &info) != 0)
    return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case FUSE_SUPER_MAGIC:
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
    case V9FS_MAGIC:
    case CEPH_SUPER_MAGIC:
    case AFS_SUPER_MAGIC:
    case AFS_FS_MAGIC:
    case CODA_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

void CDownloadTask::NoteWritten(uint64 offset, const unsigned char* data, uint32 size) {
  if (target_sample_.known && writes_ &&
      target_sample_.write <= FileWriter::made(*writes_)) {
    made_sample_ = target_sample_;
  }
  const uint32 kept = std::min<uint32>(size, kTargetSampleSize);
  target_sample_.offset = offset;
  target_sample_.bytes.assign(data, data + kept);
  target_sample_.known = true;
  target_sample_.write = queued_writes_.empty() ? 0 : queued_writes_.back().number;
}

base::string16 CDownloadTask::GetTargetPath() const {
  return state_ == STATE_COMPLETED ? final_path() : partial_path();
}

base::string16 CDownloadTask::final_path() const {
  return base::UTF8ToWide(folder_utf8_ + seed_.file_name);
}

base::string16 CDownloadTask::partial_path() const {
  return base::UTF8ToWide(folder_utf8_ + seed_.partial_name);
}
