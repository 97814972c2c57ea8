#include "engine/download_task.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>

#include "base/logging.h"
#include "base/utf_string_conversions.h"
#include "engine/file_path_utf8.h"
#include "engine/piece_checker.h"
#include "platform/error_codes.h"

const int CDownloadTask::kHttpGivenUp;
const size_t CDownloadTask::kMostPiecesHeldForChecks;
const int CDownloadTask::kDefaultMaxPieceRetrys;
const size_t CDownloadTask::kMostPeersGivenUp;

namespace {

bool IsPieceFailure(BlockCompletion result) {
  return result == BlockCompletion::kPieceFailed ||
         result == BlockCompletion::kPieceFailedSavedTakenBack;
}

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

// The errno value a write into the target that failed with |code| stops the
// task with. Its length was checked before, so the write failed for the
// disk's sake whatever the data's source: for want of space, for a file over
// the largest its file system holds, for want of memory, for a refusal
// (permissions, attributes, a read-only disk), or else as an I/O error of
// the disk or its share.
int ErrnoOfWriteFailure(platform::ErrorCode code) {
  switch (code) {
    case platform::kErrorDiskFull:
    case platform::kErrorHandleDiskFull:
      return ENOSPC;
    case platform::kErrorFileTooLarge:
      return EFBIG;
    case platform::kErrorNotEnoughMemory:
    case platform::kErrorOutOfMemory:
      return ENOMEM;
    case platform::kErrorAccessDenied:
    case platform::kErrorWriteProtect:
      return EACCES;
    default:
      return EIO;
  }
}

// Added to the partial file's name for the probe of its folder
// (ProbeFinalNameFolder): a name of the partial file's own, which a probe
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
// after the file's writes (CDownloadTask::Complete): the steps of
// RenameToFinal and ReopenReadOnly, each of which may wait on the save
// folder's disk.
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
  // ENOENT found in the folder (as LossInFolder), whether the file has its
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
    if (error == ENOENT)
      loss = LossAt();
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

// The looks into the save folder that an add (InitFromSeed) or a start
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

CDownloadTask::CDownloadTask(Delegate* delegate,
                             const Settings& settings,
                             const std::string& key,
                             const std::string& save_path_utf8,
                             int state)
    : delegate_(delegate),
      max_piece_retrys_(settings.max_piece_retrys),
      key_(key),
      save_path_utf8_(save_path_utf8),
      folder_utf8_(save_path_utf8),
      bitmap_(settings.bitmap),
      state_(state),
      started_(false),
      file_created_(false),
      in_peer_network_(false),
      target_generation_(0),
      alive_(std::make_shared<CDownloadTask*>(this)) {
  if (!folder_utf8_.empty() && folder_utf8_.back() != '/')
    folder_utf8_ += '/';
  bitmap_.set_state_reporter([this](int block, int block_state) {
    if (delegate_)
      delegate_->ReportBlockState(this, block, block_state);
  });
  bitmap_.set_http_holds([this](size_t block, size_t* asked_from) {
    if (http_spans_.Asked(block, asked_from))
      return BlockBitmap::HttpHold::kAsked;
    return http_spans_.Covered(block) ? BlockBitmap::HttpHold::kSpan
                                      : BlockBitmap::HttpHold::kNone;
  });
  bitmap_.set_save_folder_check([this] { return SaveFolderCheck(); });
  // The bitmap's saves look into the save folder and write there: after the
  // file's writes queued before them, on the writer's thread, so that the
  // I/O thread never waits on a folder that does not answer. What a save
  // met comes back here, as a write's failure does.
  bitmap_.set_save_runner([this](std::function<void()> work, std::function<void()> done) {
    FileWriter* writer = delegate_ ? delegate_->GetFileWriter() : nullptr;
    if (!writer) {
      work();
      done();
      return;
    }
    std::weak_ptr<CDownloadTask*> alive = alive_;
    writer->Run(WriteQueue(writer), std::move(work), [alive, done] {
      if (std::shared_ptr<CDownloadTask*> task = alive.lock()) {
        done();
        (*task)->OnBitmapSaved();
      }
    });
  });
  // A saved bitmap claims only blocks whose writes were made: a resume goes
  // on from it also without checking the file again.
  bitmap_.set_unwritten_blocks([this](std::vector<std::pair<int, int>>* ranges) {
    PruneQueuedWrites();
    oldest_unwritten_saved_ = queued_writes_.empty() ? 0 : queued_writes_.front().number;
    for (const QueuedWrite& write : queued_writes_)
      ranges->emplace_back(write.first, write.end);
  });
}

CDownloadTask::~CDownloadTask() {
  // The file's descriptors are closed on the task's write queue's thread,
  // after its writes, never in the engine's stop.
  CloseTarget();
}

void CDownloadTask::InitFromSeed(const TaskSeedInfo& seed, const std::string& saved_bbm) {
  DCHECK(thread_checker_.CalledOnValidThread());
  std::shared_ptr<FolderOpen> open = PrepareInit(seed, saved_bbm);
  open->Make();
  ApplyInit(open.get(), saved_bbm);
  open->Undo(false);
}

void CDownloadTask::BeginInitFromSeed(const TaskSeedInfo& seed,
                                      const std::string& saved_bbm,
                                      std::function<void()> done) {
  DCHECK(thread_checker_.CalledOnValidThread());
  FileWriter* writer = delegate_ ? delegate_->GetFileWriter() : nullptr;
  if (!writer) {
    InitFromSeed(seed, saved_bbm);
    done();
    return;
  }
  std::shared_ptr<FolderOpen> open = PrepareInit(seed, saved_bbm);
  const std::shared_ptr<FileWriter::Queue> queue = WriteQueue(writer);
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
      target_sample_ = TargetSample();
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
    target_sample_ = TargetSample();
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
      target_sample_ = TargetSample();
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

bool CDownloadTask::Start(int* error) {
  DCHECK(thread_checker_.CalledOnValidThread());
  std::shared_ptr<FolderOpen> open = PrepareStart();
  if (open)
    open->Make();
  const bool started = ApplyStart(open.get(), error);
  if (open) {
    // The file a refused name's move took is not given back here.
    open->Undo(false);
  }
  return started;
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
  FileWriter* writer = delegate_ ? delegate_->GetFileWriter() : nullptr;
  std::shared_ptr<FolderOpen> open = writer ? PrepareStart() : nullptr;
  if (!open) {
    int error = 0;
    const bool started = Start(&error);
    done(started, error);
    return;
  }
  starting_ = open;
  opens_out_.push_back(open);
  const std::shared_ptr<FileWriter::Queue> queue = WriteQueue(writer);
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
    target_sample_ = TargetSample();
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
    target_sample_ = TargetSample();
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
                               : LossInFolder();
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
  FileWriter* writer = delegate_ ? delegate_->GetFileWriter() : nullptr;
  if (!writer) {
    if (rename(back->from.c_str(), back->to.c_str()) == 0)
      owned_target_path_ = partial_path();
    return;
  }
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
      WriteQueue(writer),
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

int CDownloadTask::ProbeFinalNameFolder() const {
  return ProbeFolder(PathToUTF8(partial_path()), key_);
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

bool CDownloadTask::SaveFolderExists() const {
  struct stat folder;
  return stat(folder_utf8_.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode);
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
  // The look runs on another thread, after the file's writes queued so far
  // were made: it takes what it compares with. A file that went is looked
  // at there too, for what the stop tells (file_loss()).
  std::shared_ptr<TargetLook> look = NewTargetLook(partial_path());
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
  // As IsTargetFile and HoldsTargetData.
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
  if (same && !sample.known) {
    if (look->target_fd < 0) {
      close(named);
      return ErrnoOfError(platform::ErrorFromErrno(look->target_fd_error));
    }
    std::vector<unsigned char> bytes(
        static_cast<size_t>(std::min<uint64>(look->file_size, kTargetSampleSize)));
    if (bytes.empty() || pread(look->target_fd, bytes.data(), bytes.size(), 0) ==
                             static_cast<ssize_t>(bytes.size())) {
      sample.offset = 0;
      sample.bytes = std::move(bytes);
      sample.known = true;
    }
  }
  if (same && sample.known) {
    std::vector<unsigned char> theirs(sample.bytes.size());
    same = theirs.empty() || (pread(named, theirs.data(), theirs.size(),
                                    static_cast<off_t>(sample.offset)) ==
                                  static_cast<ssize_t>(theirs.size()) &&
                              theirs == sample.bytes);
  } else {
    same = false;
  }
  close(named);
  return same ? 0 : ENOENT;
}

void CDownloadTask::OnBitmapSaved() {
  DCHECK(thread_checker_.CalledOnValidThread());
  static_cast<void>(StopIfSaveFailed());
}

CDownloadTask::FileLoss CDownloadTask::LossInFolder() {
  if (!SaveFolderExists())
    return FileLoss::kNone;
  struct stat info;
  if (lstat(PathToUTF8(partial_path()).c_str(), &info) != 0)
    return errno == ENOENT ? FileLoss::kGone : FileLoss::kNone;
  return IsTargetFile(partial_path()) ? FileLoss::kNone : FileLoss::kReplaced;
}

void CDownloadTask::DoubtSavedPieces() {
  doubted_pieces_.Reset(bitmap_.piece_count());
  recheck_queue_.Reset(bitmap_.piece_count());
  rechecks_in_flight_ = 0;
  ++recheck_round_;
  for (uint32 piece = 0; piece < bitmap_.piece_count(); ++piece) {
    const uint32 first = piece * kBlocksPerPiece;
    const uint32 blocks = bitmap_.GetPieceBlockCount(piece);
    bool saved = blocks != 0;
    for (uint32 block = first; saved && block < first + blocks; ++block)
      saved = bitmap_.state(block) >= BBMFLAG_P2P_SAVED;
    // A piece saved only in part is checked whole when it is complete.
    if (!saved)
      continue;
    doubted_pieces_.insert(static_cast<int>(piece));
    recheck_queue_.insert(static_cast<int>(piece));
  }
}

void CDownloadTask::IssueRechecks() {
  if (recheck_queue_.empty() || rechecks_stopped_ || !target_.IsValid() ||
      (state_ != STATE_DOWNLOADING && state_ != STATE_FILE_CREATED)) {
    return;
  }
  PieceChecker* checker = delegate_ ? delegate_->GetPieceChecker() : nullptr;
  if (checker && !checked_file_) {
    const int fd = target_.DuplicateHandle();
    if (fd >= 0)
      checked_file_ = std::make_shared<const PieceChecker::File>(fd);
  }
  if (!checker || !checked_file_) {
    // Checked here, one after another (a task without the engine's checker).
    while (!recheck_queue_.empty()) {
      const int piece = recheck_queue_.front();
      recheck_queue_.pop_front();
      ApplyRecheck(piece, CheckFilePiece(piece));
    }
    return;
  }
  std::weak_ptr<CDownloadTask*> alive = alive_;
  const uint64 round = recheck_round_;
  const uint64 generation = target_generation_;
  // Enough to keep every worker busy, and no more: the others wait their
  // turn. The download's own pieces are checked ahead of them.
  while (rechecks_in_flight_ < checker->checks_at_once() && !recheck_queue_.empty()) {
    const int piece = recheck_queue_.front();
    recheck_queue_.pop_front();
    const uint32 size = bitmap_.GetPieceSize(piece);
    const char* digest = PieceDigest(piece);
    if (size == 0 || !digest) {
      ApplyRecheck(piece, false);
      continue;
    }
    ++rechecks_in_flight_;
    checker->Recheck(checked_file_, BlockBitmap::PieceOffset(piece), size,
                     std::string(digest, PieceChecker::kDigestLength),
                     [alive, round, generation, piece](PieceChecker::Outcome outcome) {
                       if (std::shared_ptr<CDownloadTask*> task = alive.lock())
                         (*task)->OnPieceRechecked(round, generation, piece, outcome);
                     });
  }
}

void CDownloadTask::OnPieceRechecked(uint64 round,
                                     uint64 generation,
                                     int piece,
                                     PieceChecker::Outcome outcome) {
  DCHECK(thread_checker_.CalledOnValidThread());
  // A target closed since, or a resume since, makes its own checks.
  if (round != recheck_round_ || generation != target_generation_)
    return;
  if (rechecks_in_flight_ > 0)
    --rechecks_in_flight_;
  if (outcome == PieceChecker::Outcome::kUnreadable) {
    RecheckUnreadable(piece);
    return;
  }
  ApplyRecheck(piece, outcome == PieceChecker::Outcome::kMatched);
  if (StopIfSaveFailed())
    return;
  IssueRechecks();
  // As after the check of a piece that completes the file: also a task
  // stopped meanwhile completes, and no start finds it complete.
  if (IsComplete() && state_ != STATE_COMPLETED && !file_failed_)
    Complete();
}

void CDownloadTask::ApplyRecheck(int piece, bool matched) {
  doubted_pieces_.erase(piece);
  if (matched)
    return;
  LOG(INFO) << "CDownloadTask, task " << key_ << ": piece " << piece
            << " of the resumed file does not match its digest, fetched again";
  bitmap_.DiscardPiece(piece);
  if (delegate_) {
    delegate_->ReportTaskProgress(this);
    delegate_->BlocksReturned(this);
  }
}

void CDownloadTask::RecheckUnreadable(int piece) {
  // Nothing is known of the piece's bytes: it is checked again at the next
  // start, and is not fetched anew.
  recheck_queue_.insert(piece);
  LOG(WARNING) << "CDownloadTask, task " << key_ << ": piece " << piece
               << " of the resumed file cannot be read";
  // A disk that fails reads fails the task's other reads and writes alike:
  // the task stops with the disk's error and keeps its file and bitmap.
  if (!file_failed_ && (state_ == STATE_DOWNLOADING || state_ == STATE_FILE_CREATED))
    StopForFileFailure(EIO);
}

void CDownloadTask::CopyBlockStates(std::vector<unsigned char>& out) const {
  bitmap_.CopyBlockStates(out);
  for (int piece : doubted_pieces_) {
    const size_t first = static_cast<size_t>(piece) * kBlocksPerPiece;
    for (size_t block = first;
         block < first + bitmap_.GetPieceBlockCount(piece) && block < out.size();
         ++block) {
      out[block] = BBMFLAG_P2P_IDLE;
    }
  }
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
  // With a writer, the save's look found what became of a file that went.
  FileWriter* writer = delegate_ ? delegate_->GetFileWriter() : nullptr;
  const FileLoss loss = static_cast<FileLoss>(save_loss_->load());
  StopForFileFailure(error, writer ? &loss : nullptr);
  return true;
}

bool CDownloadTask::CompleteIfNothingToFetch() {
  DCHECK(thread_checker_.CalledOnValidThread());
  if ((state_ != STATE_DOWNLOADING && state_ != STATE_FILE_CREATED) || !IsComplete())
    return false;
  Complete();
  return true;
}

bool CDownloadTask::AllocHttpRangeInfo(int* block, int* size) {
  DCHECK(thread_checker_.CalledOnValidThread());
  return bitmap_.AllocHttpRangeInfo(block, size);
}

bool CDownloadTask::AllocHttpSpan(int owner,
                                  size_t connections,
                                  int* block,
                                  int* size,
                                  const HttpSpans::Speeds* speeds,
                                  int* taken_from,
                                  bool peer_blocks) {
  DCHECK(thread_checker_.CalledOnValidThread());
  return http_spans_.Alloc(&bitmap_, owner, connections, block, size, speeds, taken_from,
                           peer_blocks);
}

uint64 CDownloadTask::HttpRequestEnd(int owner, int block, uint64 max_bytes) {
  DCHECK(thread_checker_.CalledOnValidThread());
  return http_spans_.RequestEnd(bitmap_, owner, block, max_bytes);
}

void CDownloadTask::HttpRequestFailed(int owner, int block) {
  DCHECK(thread_checker_.CalledOnValidThread());
  http_spans_.RequestFailed(owner, block);
}

void CDownloadTask::ReleaseHttpSpan(int owner) {
  DCHECK(thread_checker_.CalledOnValidThread());
  http_spans_.Release(&bitmap_, owner);
}

bool CDownloadTask::AllocP2PBlockInfo(unsigned* block,
                                      const unsigned char* peer_bitmap,
                                      uint64 peer) {
  DCHECK(thread_checker_.CalledOnValidThread());
  if (peer != 0 && PeerIsGivenUp(peer))
    return false;
  return bitmap_.AllocP2PBlockInfo(block, peer_bitmap, peer);
}

void CDownloadTask::ReturnPeerClaims(uint64 peer,
                                     const std::vector<uint32>& blocks,
                                     bool peer_leaves) {
  DCHECK(thread_checker_.CalledOnValidThread());
  if (peer_leaves)
    bitmap_.ReleasePeer(peer);
  if (bitmap_.ReturnClaims(blocks) != 0 && delegate_)
    delegate_->BlocksReturned(this);
}

void CDownloadTask::GiveUpPeer(uint64 peer) {
  if (peer == 0 || !given_up_peers_.insert(peer).second)
    return;
  given_up_order_.push_back(peer);
  if (given_up_order_.size() > kMostPeersGivenUp) {
    given_up_peers_.erase(given_up_order_.front());
    given_up_order_.pop_front();
  }
  bitmap_.ReleasePeer(peer);
  LOG(INFO) << "CDownloadTask, task " << key_ << ": peer " << peer
            << " sent a piece that failed its check, not asked again";
  if (delegate_)
    delegate_->PeerGivenUp(this, peer);
}

int CDownloadTask::HttpCompleteBlock(int block,
                                     const unsigned char* data,
                                     int length,
                                     const void* source,
                                     PieceBuffer* in_place,
                                     bool written) {
  DCHECK(thread_checker_.CalledOnValidThread());
  if (file_failed_ || !data || !bitmap_.CanReceiveBlock(block, length))
    return 0;
  written = written && written_run_.source == source &&
            written_run_.generation == target_generation_ &&
            block >= written_run_.first && block < written_run_.end;
  // A block that could not be written stopped the task for its disk.
  if (!written && !WriteBlock(block, data, length, BlockSource::kHttp))
    return 0;
  // A source that keeps the piece in place needs no copy; it ends any other
  // source's stream of the piece all the same.
  if (in_place)
    StreamBlock(block, nullptr, 0, nullptr);
  else
    StreamBlock(block, data, length, source);
  return FinishHttpBlock(block,
                         CompleteBlock(block, BlockSource::kHttp, source, in_place));
}

int CDownloadTask::WriteHttpBlocks(int block,
                                   const unsigned char* data,
                                   uint32 size,
                                   const void* source,
                                   std::shared_ptr<const void> owner,
                                   size_t owner_bytes) {
  DCHECK(thread_checker_.CalledOnValidThread());
  written_run_ = WrittenRun();
  if (file_failed_ || !data)
    return 0;
  int end = block;
  uint32 bytes = 0;
  while (bitmap_.IsValidBlock(end)) {
    const uint32 block_size = bitmap_.GetBlockSize(end);
    if (block_size > size - bytes || !bitmap_.CanReceiveBlock(end, block_size))
      break;
    bytes += block_size;
    ++end;
  }
  if (end == block)
    return 0;
  if (!WriteTarget(block, end, data, bytes, std::move(owner), owner_bytes)) {
    // As for one block (WriteBlock): the disk failed the write, and the task
    // stops with its error; the blocks stay unreceived.
    const platform::ErrorCode code = platform::GetLastError();
    LOG(ERROR) << "CDownloadTask::WriteHttpBlocks, blocks " << block << " to " << end - 1
               << " of task " << key_ << " could not be written, error " << code;
    StopForFileFailure(ErrnoOfWriteFailure(code));
    return 0;
  }
  NoteWritten(BlockBitmap::BlockOffset(block), data, bytes);
  written_run_ = WrittenRun{source, block, end, target_generation_};
  return end - block;
}

int CDownloadTask::FinishHttpBlock(int block, BlockCompletion result) {
  if (StopIfSaveFailed())
    return 0;
  if (IsPieceFailure(result)) {
    if (bitmap_.http_retrys() > static_cast<uint32>(max_piece_retrys_)) {
      LOG(INFO) << "CDownloadTask::HttpCompleteBlock, http check md5 failed, return -1\n";
      return kHttpGivenUp;
    }
    LOG(INFO) << "CDownloadTask::HttpCompleteBlock, http check md5 failed, return 0\n";
    return 0;
  }
  if (result == BlockCompletion::kProgress && delegate_)
    delegate_->ReportTaskProgress(this);
  // A task its folder failed completes from its next start, which checks
  // the file again.
  if (IsComplete() && !file_failed_) {
    Complete();
    return 0;
  }
  const int next = block + 1;
  if (bitmap_.IsValidBlock(next) && !BlockBitmap::IsReceivedState(bitmap_.state(next)))
    return static_cast<int>(bitmap_.GetBlockSize(next));
  return 0;
}

CDownloadTask::PeerBlock CDownloadTask::P2PCompleteBlock(int block,
                                                         const unsigned char* data,
                                                         int length,
                                                         uint64 peer) {
  DCHECK(thread_checker_.CalledOnValidThread());
  if (bitmap_.IsValidBlock(block) &&
      length != static_cast<int>(bitmap_.GetBlockSize(block))) {
    // The peer cannot deliver this block: someone else may fetch it.
    ReturnPeerClaims(peer, std::vector<uint32>{static_cast<uint32>(block)}, false);
    return PeerBlock::kWrongSize;
  }
  if (file_failed_ || !bitmap_.use_p2p() || !data ||
      !bitmap_.CanReceiveBlock(block, length) || (peer != 0 && PeerIsGivenUp(peer))) {
    return PeerBlock::kDropped;
  }
  // A block that could not be written stopped the task for its disk.
  if (!WriteBlock(block, data, length, BlockSource::kPeer))
    return PeerBlock::kDropped;
  StreamBlock(block, nullptr, 0, nullptr);
  FinishP2PBlock(block, CompleteBlock(block, BlockSource::kPeer, nullptr, nullptr, peer));
  return PeerBlock::kTaken;
}

bool CDownloadTask::WriteBlock(int block,
                               const unsigned char* data,
                               int length,
                               BlockSource from) {
  const uint32 size = static_cast<uint32>(length);
  // A peer's block is queued as any other, after a write of the same block
  // still queued (bytes of a piece that failed its check), so that it never
  // lands under it; its piece, whose blocks come from anywhere in any order,
  // is read back for its check once its writes were made (CheckPieceLater).
  if (WriteTarget(block, block + 1, data, size)) {
    NoteWritten(BlockBitmap::BlockOffset(block), data, size);
    return true;
  }
  const platform::ErrorCode code = platform::GetLastError();
  LOG(ERROR) << "CDownloadTask::WriteBlock, block " << block << " of task " << key_
             << " could not be written, error " << code;
  // What the file holds of the block is unknown now.
  StreamBlock(block, nullptr, 0, nullptr);
  // A disk that is full, refuses writes (permissions or attributes changed,
  // or it went read-only) or fails them (an I/O error of the disk, a share
  // whose server went away) fails every source alike: no source is blamed,
  // and the task stops with the disk's own error and keeps its file for the
  // next start.
  bitmap_.ReturnUnwrittenBlock(block, from, /*failed_try=*/false);
  StopForFileFailure(ErrnoOfWriteFailure(code));
  return false;
}

bool CDownloadTask::WriteTarget(int block,
                                int end,
                                const unsigned char* data,
                                uint32 size,
                                std::shared_ptr<const void> owner,
                                size_t owner_bytes) {
  const uint64 offset = BlockBitmap::BlockOffset(block);
  FileWriter* writer = delegate_ ? delegate_->GetFileWriter() : nullptr;
  bool reserve = false;
  if (!writer || target_.PrepareWrite(offset, size, &reserve) != size)
    return target_.Write(offset, data, size) == size;
  if (!target_writes_) {
    const int fd = target_.DuplicateHandle();
    if (fd < 0)
      return target_.Write(offset, data, size) == size;
    std::weak_ptr<CDownloadTask*> alive = alive_;
    const uint64 generation = target_generation_;
    target_writes_ = writer->Open(
        WriteQueue(writer), fd, [alive, generation](platform::ErrorCode code) {
          if (std::shared_ptr<CDownloadTask*> task = alive.lock())
            (*task)->OnWriteFailed(generation, code);
        });
  }
  const uint64 number = writer->Write(target_writes_, offset, data, size, reserve,
                                      std::move(owner), owner_bytes);
  if (number == 0) {
    // The disk failed an earlier write of the file already (the task stops
    // for it: StopForFileFailure).
    platform::SetLastError(FileWriter::error(*target_writes_));
    return false;
  }
  PruneQueuedWrites();
  queued_writes_.push_back(QueuedWrite{number, block, end});
  return true;
}

void CDownloadTask::OnWriteFailed(uint64 generation, platform::ErrorCode code) {
  DCHECK(thread_checker_.CalledOnValidThread());
  // The target closed since: a completion waited for its writes, and a file
  // failure stopped the task already.
  if (generation != target_generation_ || file_failed_)
    return;
  const int error = ErrnoOfWriteFailure(code);
  LOG(ERROR) << "CDownloadTask, task " << key_ << ": a write of the file failed, error "
             << code;
  // What was received after the failed write is not on the file either: the
  // next start checks every saved piece again (ResumeAfterFileFailure) and
  // fetches what is missing, charging no source.
  if (state_ == STATE_DOWNLOADING || state_ == STATE_FILE_CREATED) {
    StopForFileFailure(error);
    return;
  }
  // Stopped meanwhile: the next start checks the file again, and answers
  // with the disk's error while it still fails.
  DropUnwrittenPieces();
  KeepFailedFile(error);
  DoubtSavedPieces();
}

void CDownloadTask::PruneQueuedWrites() {
  if (queued_writes_.empty())
    return;
  uint64 made = writes_ ? FileWriter::made(*writes_) : ~static_cast<uint64>(0);
  // The writes from a failed one on stay, for DropUnwrittenPieces.
  if (const uint64 failed =
          target_writes_ ? FileWriter::failed_write(*target_writes_) : 0)
    made = std::min(made, failed - 1);
  while (!queued_writes_.empty() && queued_writes_.front().number <= made)
    queued_writes_.pop_front();
}

uint64 CDownloadTask::LastQueuedWrite(int first, int end) {
  PruneQueuedWrites();
  uint64 last = 0;
  for (const QueuedWrite& write : queued_writes_) {
    if (write.first < end && first < write.end)
      last = write.number;
  }
  return last;
}

void CDownloadTask::WaitForWrites(int first, int end) {
  const uint64 last = LastQueuedWrite(first, end);
  if (last == 0)
    return;
  FileWriter::WaitFor(*writes_, last);
  PruneQueuedWrites();
}

void CDownloadTask::DropUnwrittenPieces() {
  const uint64 failed = target_writes_ ? FileWriter::failed_write(*target_writes_) : 0;
  if (failed == 0)
    return;
  // The writes of the file are made in order: none from the failed one on
  // reached it. Their pieces are fetched again, charging no source.
  std::set<int> pieces;
  for (const QueuedWrite& write : queued_writes_) {
    if (write.number < failed)
      continue;
    const int per_piece = static_cast<int>(kBlocksPerPiece);
    for (int piece = write.first / per_piece; piece <= (write.end - 1) / per_piece;
         ++piece)
      pieces.insert(piece);
  }
  queued_writes_.clear();
  for (int piece : pieces)
    bitmap_.DropHeldPiece(piece);
  if (!pieces.empty() && delegate_) {
    delegate_->ReportTaskProgress(this);
    delegate_->BlocksReturned(this);
  }
}

void CDownloadTask::SaveWrittenBlocks() {
  // Only once a write the last save waited for was made: a disk that does
  // not answer is not asked again meanwhile. A completed task saved its
  // bitmap once its writes were made (Complete).
  if (!bitmap_.saved_unwritten() || oldest_unwritten_saved_ == 0 ||
      state_ == STATE_COMPLETED) {
    return;
  }
  if (writes_ && FileWriter::made(*writes_) < oldest_unwritten_saved_)
    return;
  static_cast<void>(bitmap_.SaveBlockBitmap());
}

void CDownloadTask::WaitForWrites() {
  PruneQueuedWrites();
  if (queued_writes_.empty())
    return;
  FileWriter::WaitFor(*writes_, queued_writes_.back().number);
  PruneQueuedWrites();
}

const std::shared_ptr<FileWriter::Queue>& CDownloadTask::WriteQueue(FileWriter* writer) {
  if (!writes_) {
    std::weak_ptr<CDownloadTask*> alive = alive_;
    writes_ = writer->NewQueue([alive] {
      std::shared_ptr<CDownloadTask*> task = alive.lock();
      if (task && (*task)->delegate_)
        (*task)->delegate_->WriteRoomCame(*task);
    });
  }
  return writes_;
}

bool CDownloadTask::WritesFull() {
  return writes_ && FileWriter::Full(writes_.get());
}

uint64 CDownloadTask::WritesQueued() const {
  return writes_ ? FileWriter::queued(*writes_) : 0;
}

uint64 CDownloadTask::WritesMade() const {
  return writes_ ? FileWriter::made(*writes_) : 0;
}

bool CDownloadTask::GiveUpPeersAfterFailure(int block) {
  if (bitmap_.piece_p2p_retrys(block / kBlocksPerPiece) < max_piece_retrys_)
    return false;
  bitmap_.DisableP2P();
  LOG(INFO) << "p2p piece download is retry max, do not use p2p ... ";
  return true;
}

void CDownloadTask::FinishP2PBlock(int block, BlockCompletion result) {
  if (StopIfSaveFailed())
    return;
  // The failure itself gave peers up (ApplyPieceCheck).
  if (IsPieceFailure(result) && !bitmap_.use_p2p())
    return;
  if ((result == BlockCompletion::kPieceFailedSavedTakenBack ||
       result == BlockCompletion::kProgress) &&
      delegate_)
    delegate_->ReportTaskProgress(this);
  if (IsComplete() && !file_failed_)
    Complete();
}

BlockCompletion CDownloadTask::CompleteBlock(int block,
                                             BlockSource from,
                                             const void* source,
                                             PieceBuffer* in_place,
                                             uint64 peer) {
  if (!bitmap_.ReceiveBlock(block, from, peer)) {
    return bitmap_.SavePendingBlocks() ? BlockCompletion::kProgress
                                       : BlockCompletion::kStored;
  }
  const int piece = block / static_cast<int>(kBlocksPerPiece);
  std::shared_ptr<PieceChecker::Bytes> bytes = TakeStreamedPiece(piece);
  if (!bytes && in_place && !ChecksBacklogged(piece))
    bytes = TakeInPlacePiece(piece, in_place);
  // Checked elsewhere: the block is stored, the result comes later.
  if (CheckPieceLater(piece, block, from, source, bytes))
    return BlockCompletion::kStored;
  bool matched;
  if (bytes) {
    matched = CheckPieceBytes(piece, *bytes);
    RecycleBuffer(std::move(bytes));
  } else {
    matched = CheckFilePiece(piece);
  }
  return ApplyPieceCheck(piece, matched);
}

void CDownloadTask::StreamBlock(int block,
                                const unsigned char* data,
                                int length,
                                const void* source) {
  const int piece = block / static_cast<int>(kBlocksPerPiece);
  auto it = streams_.find(piece);
  if (data && block % static_cast<int>(kBlocksPerPiece) == 0) {
    if (it == streams_.end()) {
      it =
          streams_.emplace(piece, PieceStream{source, block, 0, TakeSpareBuffer()}).first;
    } else {
      it->second.source = source;
      it->second.next_block = block;
      it->second.filled = 0;
    }
  }
  if (it == streams_.end())
    return;
  PieceStream& stream = it->second;
  const uint32 size = static_cast<uint32>(length);
  if (!data || block != stream.next_block || source != stream.source ||
      size > kPieceSize - stream.filled) {
    RecycleBuffer(std::move(stream.bytes));
    streams_.erase(it);
    return;
  }
  memcpy(stream.bytes->data() + stream.filled, data, size);
  stream.filled += size;
  ++stream.next_block;
}

std::shared_ptr<PieceChecker::Bytes> CDownloadTask::TakeStreamedPiece(int piece) {
  auto it = streams_.find(piece);
  if (it == streams_.end())
    return nullptr;
  std::shared_ptr<PieceChecker::Bytes> bytes = std::move(it->second.bytes);
  const bool whole = it->second.filled == bitmap_.GetPieceSize(piece);
  streams_.erase(it);
  if (whole)
    return bytes;
  RecycleBuffer(std::move(bytes));
  return nullptr;
}

bool CDownloadTask::ChecksBacklogged(int piece) {
  PieceChecker* checker = delegate_ ? delegate_->GetPieceChecker() : nullptr;
  if (!checker)
    return false;
  // Re-checks of a resumed file hold no piece in memory, and do not hold up
  // the pieces that do.
  const size_t held = checker->pending() - checker->rechecks_pending();
  if (held < kMostPiecesHeldForChecks)
    return false;
  // A piece whose writes still wait in the task's queue could be read back
  // only once the disk made them (never, while it does not answer): it is
  // held too, up to twice as many in all.
  const int per_piece = static_cast<int>(kBlocksPerPiece);
  return held >= 2 * kMostPiecesHeldForChecks ||
         LastQueuedWrite(piece * per_piece, (piece + 1) * per_piece) == 0;
}

std::shared_ptr<PieceChecker::Bytes> CDownloadTask::TakeInPlacePiece(
    int piece,
    PieceBuffer* in_place) {
  std::shared_ptr<PieceChecker::Bytes> bytes = TakeSpareBuffer();
  if (in_place->SwapPiece(piece, bitmap_.GetPieceSize(piece), &bytes))
    return bytes;
  RecycleBuffer(std::move(bytes));
  return nullptr;
}

std::shared_ptr<PieceChecker::Bytes> CDownloadTask::TakeSpareBuffer() {
  const uint64 made = writes_ ? FileWriter::made(*writes_) : ~static_cast<uint64>(0);
  // The newest one no write reads any more.
  for (size_t i = spare_buffers_.size(); i-- > 0;) {
    if (spare_buffers_[i].written_by > made)
      continue;
    std::shared_ptr<PieceChecker::Bytes> bytes = std::move(spare_buffers_[i].bytes);
    spare_buffers_.erase(spare_buffers_.begin() + static_cast<std::ptrdiff_t>(i));
    return bytes;
  }
  return std::make_shared<PieceChecker::Bytes>(kPieceSize);
}

void CDownloadTask::RecycleBuffer(std::shared_ptr<PieceChecker::Bytes> bytes) {
  // Spare buffers serve the task's connections and checks: enough for the
  // connections' pieces and two passes of the checker (8 pieces each).
  const size_t kMostSpareBuffers = 32;
  if (!bytes || spare_buffers_.size() >= kMostSpareBuffers)
    return;
  // A connection's buffer taken for a check may still be read by a write.
  spare_buffers_.push_back(
      SpareBuffer{std::move(bytes), writes_ ? FileWriter::queued(*writes_) : 0});
}

bool CDownloadTask::CheckPieceBytes(int piece, const PieceChecker::Bytes& bytes) {
  const uint32 size = bitmap_.GetPieceSize(piece);
  const char* digest = PieceDigest(piece);
  if (size == 0 || !digest || bytes.size() < size)
    return false;
  ++pieces_checked_as_received_;
  return PieceChecker::DigestMatches(bytes.data(), size, digest);
}

BlockCompletion CDownloadTask::ApplyPieceCheck(int piece, bool matched) {
  if (!matched) {
    PieceBlame blame;
    const BlockCompletion result = bitmap_.RejectPiece(piece, &blame);
    // The peer that sent the whole piece wrong is dropped before the others
    // are woken for its blocks.
    if (blame.source == PieceBlame::Source::kPeer)
      GiveUpPeer(blame.peer);
    if (blame.source != PieceBlame::Source::kHttp &&
        blame.source != PieceBlame::Source::kFile && bitmap_.use_p2p())
      GiveUpPeersAfterFailure(piece * static_cast<int>(kBlocksPerPiece));
    if (delegate_)
      delegate_->BlocksReturned(this);
    return result;
  }
  uint64 http_bytes = 0;
  uint64 p2p_bytes = 0;
  bitmap_.CommitPiece(piece, &http_bytes, &p2p_bytes);
  if (delegate_) {
    delegate_->AddHttpVerifiedBytes(this, static_cast<unsigned>(http_bytes));
    delegate_->AddP2PVerifiedBytes(this, static_cast<unsigned>(p2p_bytes));
  }
  return BlockCompletion::kProgress;
}

bool CDownloadTask::CheckPieceLater(int piece,
                                    int block,
                                    BlockSource from,
                                    const void* source,
                                    std::shared_ptr<PieceChecker::Bytes> bytes) {
  PieceChecker* checker = delegate_ ? delegate_->GetPieceChecker() : nullptr;
  if (!checker)
    return false;
  const uint32 size = bitmap_.GetPieceSize(piece);
  const char* digest = PieceDigest(piece);
  if (size == 0 || !digest)
    return false;
  if (!bytes && !checked_file_) {
    const int fd = target_.DuplicateHandle();
    if (fd < 0)
      return false;
    checked_file_ = std::make_shared<const PieceChecker::File>(fd);
  }
  bitmap_.HoldPiece(piece);
  std::weak_ptr<CDownloadTask*> alive = alive_;
  const uint64 generation = checked_generation_;
  const std::string expected(digest, PieceChecker::kDigestLength);
  if (!bytes) {
    // Read back once its blocks are on the file.
    std::shared_ptr<const PieceChecker::File> file = checked_file_;
    const uint64 offset = BlockBitmap::PieceOffset(piece);
    auto check = [checker, file, offset, size, expected, alive, generation, piece, block,
                  from, source] {
      checker->CheckFile(
          file, offset, size, expected,
          [alive, generation, piece, block, from, source](PieceChecker::Outcome outcome) {
            std::shared_ptr<CDownloadTask*> task = alive.lock();
            if (!task)
              return;
            if (outcome == PieceChecker::Outcome::kUnreadable &&
                (*task)->StopForUnreadablePiece(generation, piece)) {
              return;
            }
            (*task)->OnPieceChecked(generation, piece, block, from, source,
                                    outcome == PieceChecker::Outcome::kMatched);
          });
    };
    if (LastQueuedWrite(piece * static_cast<int>(kBlocksPerPiece),
                        (piece + 1) * static_cast<int>(kBlocksPerPiece)) == 0) {
      check();
      return true;
    }
    // Its writes are still queued: the read goes out once the write queue's
    // thread made them (it may wait on a disk that does not answer, never
    // the I/O thread). A task whose target closed since (another file, or
    // none) or that went away asks for nothing; the held piece is then
    // dropped or checked again as a check coming back late would be.
    FileWriter::Run(
        writes_, [] {},
        [alive, generation, check] {
          std::shared_ptr<CDownloadTask*> task = alive.lock();
          if (task && generation == (*task)->checked_generation_)
            check();
        });
    return true;
  }
  ++pieces_checked_as_received_;
  // The checker lets the bytes go before the result comes back: the buffer
  // is then the task's again.
  checker->Check(bytes, size, expected,
                 [alive, generation, piece, block, from, source, bytes](bool matched) {
                   if (std::shared_ptr<CDownloadTask*> task = alive.lock()) {
                     (*task)->RecycleBuffer(bytes);
                     (*task)->OnPieceChecked(generation, piece, block, from, source,
                                             matched);
                   }
                 });
  return true;
}

void CDownloadTask::OnPieceChecked(uint64 generation,
                                   int piece,
                                   int block,
                                   BlockSource from,
                                   const void* source,
                                   bool matched) {
  // A target closed since holds other data, or none (but for a file
  // failure's close: the file stays, with the piece's bytes); a bitmap loaded
  // since no longer holds the piece.
  if (generation != checked_generation_)
    return;
  // After a file failure a piece that does not match is left held, to be
  // fetched again from the next start: the failing disk may have spoiled
  // it, and no source is charged.
  if (file_failed_ && !matched)
    return;
  if (!bitmap_.ReleaseHeldPiece(piece))
    return;
  const BlockCompletion result = ApplyPieceCheck(piece, matched);
  if (from == BlockSource::kPeer) {
    FinishP2PBlock(block, result);
  } else if (FinishHttpBlock(block, result) == kHttpGivenUp && delegate_) {
    delegate_->HttpChecksGivenUp(this, source);
  }
}

bool CDownloadTask::StopForUnreadablePiece(uint64 generation, int piece) {
  // |generation| counts as the checks' generation does: a file failure
  // since, whose file the task went on with, leaves it as it was.
  if (file_failed_ || generation != checked_generation_)
    return false;
  if (state_ != STATE_DOWNLOADING && state_ != STATE_FILE_CREATED) {
    // Paused meanwhile: the disk failed the read, not the piece's sources.
    // Nothing is known of its bytes; they are fetched again from the next
    // start.
    if (bitmap_.piece_held(piece)) {
      LOG(WARNING) << "CDownloadTask, task " << key_ << ": piece " << piece
                   << " cannot be read back for its check while stopped";
      bitmap_.DropHeldPiece(piece);
      if (delegate_)
        delegate_->ReportTaskProgress(this);
    }
    return true;
  }
  if (!bitmap_.ReleaseHeldPiece(piece))
    return false;
  LOG(WARNING) << "CDownloadTask, task " << key_ << ": piece " << piece
               << " cannot be read back for its check";
  // Its blocks are not saved: the next start fetches them again, charging no
  // source for them.
  StopForFileFailure(EIO);
  return true;
}

void CDownloadTask::Complete() {
  FileWriter* writer = delegate_ ? delegate_->GetFileWriter() : nullptr;
  if (writer) {
    // Once every byte is on the file, the file takes its final name, on the
    // write queue's thread after the writes: the I/O thread never waits on
    // the save folder. The answer counts only for the same run of the task
    // with the same target; a stop or a file failure meanwhile leaves the
    // task to complete at its next start. A file whose device and inode are
    // not known (they could not be read when it was opened) is not known to
    // be the task's there either: the move ends with ENOENT, as
    // RenameToFinal's look does.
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
    const std::shared_ptr<FileWriter::Queue> queue = WriteQueue(writer);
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
    return;
  }
  // Every byte is on the file before it takes its final name.
  WaitForWrites();
  if (target_writes_) {
    const platform::ErrorCode code = FileWriter::error(*target_writes_);
    if (code != platform::kErrorSuccess) {
      LOG(ERROR) << "CDownloadTask, task " << key_
                 << ": a write of the file failed, error " << code;
      StopForFileFailure(ErrnoOfWriteFailure(code));
      return;
    }
  }
  // The last pieces were saved while their writes were under way.
  if (bitmap_.saved_unwritten())
    static_cast<void>(bitmap_.SaveBlockBitmap());
  state_ = STATE_COMPLETED;
  if (delegate_)
    delegate_->TaskCompleted(this);
  // A file that could not be moved to its final name stopped the task
  // instead; its bitmap is what a later start resumes from.
  if (state_ == STATE_COMPLETED)
    bitmap_.DeleteEngineBitmap();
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
  // The last pieces were saved while their writes were under way.
  if (bitmap_.saved_unwritten())
    static_cast<void>(bitmap_.SaveBlockBitmap());
  state_ = STATE_COMPLETED;
  final_move_ = move;
  if (delegate_)
    delegate_->TaskCompleted(this);
  final_move_.reset();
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

bool CDownloadTask::CheckFilePiece(int piece) {
  DCHECK(thread_checker_.CalledOnValidThread());
  const uint32 size = bitmap_.GetPieceSize(piece);
  const char* digest = PieceDigest(piece);
  if (size == 0 || !digest)
    return false;
  WaitForWrites(piece * static_cast<int>(kBlocksPerPiece),
                (piece + 1) * static_cast<int>(kBlocksPerPiece));
  if (piece_buffer_.size() < kPieceSize)
    piece_buffer_.resize(kPieceSize);
  const uint32 read =
      target_.Read(BlockBitmap::PieceOffset(piece), piece_buffer_.data(), size);
  return PieceChecker::DigestMatches(piece_buffer_.data(), read, digest);
}

const char* CDownloadTask::PieceDigest(int piece) const {
  const size_t at = static_cast<size_t>(piece) * PieceChecker::kDigestLength;
  if (piece < 0 || seed_.pieces_md5.size() < at + PieceChecker::kDigestLength)
    return nullptr;
  return seed_.pieces_md5.data() + at;
}

bool CDownloadTask::ReadBlock(int block, std::string& out) {
  DCHECK(thread_checker_.CalledOnValidThread());
  const uint32 size = bitmap_.GetBlockSize(block);
  if (!target_.IsValid() || size == 0 || IsDoubtedBlock(block))
    return false;
  WaitForWrites(block, block + 1);
  out.resize(size);
  return target_.Read(BlockBitmap::BlockOffset(block), &out[0], size) != 0;
}

uint32 CDownloadTask::ReadBlock(int block, unsigned char* into, uint32 room) {
  DCHECK(thread_checker_.CalledOnValidThread());
  const uint32 size = bitmap_.GetBlockSize(block);
  if (!target_.IsValid() || size == 0 || size > room || IsDoubtedBlock(block))
    return 0;
  WaitForWrites(block, block + 1);
  return target_.Read(BlockBitmap::BlockOffset(block), into, size) == size ? size : 0;
}

bool CDownloadTask::ReadBlocks(int first, int count, unsigned char* const* into) {
  DCHECK(thread_checker_.CalledOnValidThread());
  if (!target_.IsValid() || count <= 0 || !bitmap_.IsValidBlock(first) ||
      !bitmap_.IsValidBlock(static_cast<int64>(first) + count - 1)) {
    return false;
  }
  for (int block = first; block < first + count; ++block) {
    if (bitmap_.GetBlockSize(block) != kBlockSize || IsDoubtedBlock(block))
      return false;
  }
  WaitForWrites(first, first + count);
  return target_.ReadInto(BlockBitmap::BlockOffset(first), into,
                          static_cast<uint32>(count), kBlockSize);
}

uint32 CDownloadTask::PeerReadSize(int block) const {
  DCHECK(thread_checker_.CalledOnValidThread());
  if (!target_.IsValid() || IsDoubtedBlock(block))
    return 0;
  return bitmap_.GetBlockSize(block);
}

bool CDownloadTask::ReadForPeer(std::function<void(int fd)> read,
                                std::function<void(CDownloadTask* task)> done) {
  DCHECK(thread_checker_.CalledOnValidThread());
  if (!target_.IsValid())
    return false;
  if (!checked_file_) {
    const int fd = target_.DuplicateHandle();
    if (fd < 0)
      return false;
    checked_file_ = std::make_shared<const PieceChecker::File>(fd);
  }
  std::shared_ptr<const PieceChecker::File> file = checked_file_;
  FileWriter* writer = delegate_ ? delegate_->GetFileWriter() : nullptr;
  if (!writer) {
    // Writes are made at once here: the file holds every block taken.
    read(file->fd());
    done(this);
    return true;
  }
  // The descriptor stays open with the read, whatever becomes of the target
  // meanwhile.
  std::weak_ptr<CDownloadTask*> alive = alive_;
  FileWriter::Run(
      WriteQueue(writer), [file, read = std::move(read)] { read(file->fd()); },
      [alive, done = std::move(done)] {
        std::shared_ptr<CDownloadTask*> task = alive.lock();
        done(task ? *task : nullptr);
      });
  return true;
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
  // Only the task's own file takes the final name (RenameToFinal), once
  // every piece was verified: a refusal leaves that file so.
  final_name_refused_ = bitmap_.IsComplete();
  if (final_move_) {
    // Made on the write queue's thread (Complete).
    FinalMove& move = *final_move_;
    if (owned_target_path_ == partial_path() || owned_target_path_ == final_path())
      owned_target_path_ = move.at_final ? final_path() : partial_path();
    if (move.error != 0) {
      LOG(WARNING) << "CDownloadTask, task " << key_
                   << ": the file was not renamed, error " << move.error;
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
    target_sample_ = TargetSample();
    final_name_refused_ = false;
    return 0;
  }
  // Without a writer only: the folder's steps are made here.
  errno = 0;
  if (!RenameToFinal()) {
    const int error = errno != 0 ? errno : EIO;
    LOG(WARNING) << "CDownloadTask, task " << key_ << ": the file was not renamed, error "
                 << error;
    return error;
  }
  errno = 0;
  if (!ReopenReadOnly()) {
    const int error = errno != 0 ? errno : EIO;
    LOG(WARNING) << "CDownloadTask, task " << key_
                 << ": the file was not reopened, error " << error;
    return error;
  }
  final_name_refused_ = false;
  return 0;
}

bool CDownloadTask::RenameToFinal() {
  const base::string16 partial = partial_path();
  if (!IsRegularFile(partial)) {
    // Moved to its final name already.
    if (owned_target_path_ == final_path() && IsTargetFile(final_path()))
      return true;
    if (errno == 0)
      errno = ENOENT;
    return false;
  }
  // Only the file the task wrote and checked takes the final name. Another
  // file in its place (its folder moved away and another one, or an older
  // one, put where it was) is not this download: the file the task wrote is
  // not in the save folder any more (ENOENT).
  if (!IsTargetFile(partial)) {
    LOG(WARNING) << "CDownloadTask, task " << key_
                 << ": the partial file is not the file the task wrote";
    errno = ENOENT;
    return false;
  }
  // rename(2) replaces a file under the final name in one step: the final
  // name never shows an older file once the new one is complete.
  if (rename(PathToUTF8(partial).c_str(), PathToUTF8(final_path()).c_str()) != 0)
    return false;
  if (owned_target_path_ == partial)
    owned_target_path_ = final_path();
  return true;
}

bool CDownloadTask::ReopenReadOnly() {
  return OpenTarget(GetTargetPath(), true);
}

void CDownloadTask::DeleteFiles() {
  DCHECK(thread_checker_.CalledOnValidThread());
  // A probe of the folder (ProbeFinalNameFolder) that a program ending
  // before it removed it left beside the partial file goes with the task's
  // files; anything else of that name is not the task's.
  const std::string probe = PathToUTF8(partial_path()) + kFolderProbeSuffix;
  FileWriter* writer = delegate_ ? delegate_->GetFileWriter() : nullptr;
  if (writer) {
    // The files go on the task's write queue's thread, after its writes and
    // a completion still out (whose file, moved to its final name, goes
    // too): a folder that does not answer holds up that thread, never the
    // I/O thread.
    const std::shared_ptr<FileWriter::Queue> queue = WriteQueue(writer);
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
              unlink(
                  PathToUTF8(open->created ? open->create_path16 : open->partial_path16)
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
    return;
  }
  CloseTarget();
  if (!owned_target_path_.empty()) {
    unlink(PathToUTF8(owned_target_path_).c_str());
    owned_target_path_.clear();
  }
  struct stat info;
  if (lstat(probe.c_str(), &info) == 0 && S_ISREG(info.st_mode))
    unlink(probe.c_str());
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

bool CDownloadTask::OpenTarget(const base::string16& path, bool read_only) {
  CloseTarget();
  if (!target_.Open(path.c_str(), read_only))
    return false;
  owned_target_path_ = path;
  RememberTargetIdentity();
  return true;
}

void CDownloadTask::RememberTargetIdentity() {
  target_identity_ = FileIdentity();
  const int fd = target_.DuplicateHandle();
  if (fd < 0)
    return;
  struct stat info;
  if (fstat(fd, &info) == 0) {
    target_identity_.device = static_cast<uint64>(info.st_dev);
    target_identity_.inode = static_cast<uint64>(info.st_ino);
    target_identity_.known = true;
  }
  close(fd);
  // Another file: nothing is known of its bytes yet.
  target_sample_ = TargetSample();
}

bool CDownloadTask::IsTargetFile(const base::string16& path) {
  struct stat info;
  if (!target_identity_.known || lstat(PathToUTF8(path).c_str(), &info) != 0 ||
      !S_ISREG(info.st_mode) ||
      static_cast<uint64>(info.st_dev) != target_identity_.device) {
    return false;
  }
  if (static_cast<uint64>(info.st_ino) == target_identity_.inode)
    return true;
  // Another number on the same device: another file, or, on a network or
  // FUSE file system that makes up its inode numbers on the client (a file
  // gets another one each time the cache let it go), maybe the same one. The
  // file itself tells there; a local disk's numbers stay.
  return MayNumberFilesAnew(path) && HoldsTargetData(path, info);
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

bool CDownloadTask::HoldsTargetData(const base::string16& path, const struct stat& info) {
  // O_NONBLOCK: whatever took the name since the look, an open does not
  // wait on it.
  const int named =
      open(PathToUTF8(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (named < 0)
    return false;
  // The bytes noted last are on the file.
  WaitForWrites();
  struct stat named_info;
  bool same =
      fstat(named, &named_info) == 0 && S_ISREG(named_info.st_mode) &&
      named_info.st_dev == info.st_dev &&
      static_cast<uint64>(named_info.st_size) == static_cast<uint64>(bitmap_.file_size());
  // Nothing written since the file was opened: the open file's first bytes
  // stand for them.
  if (same && !target_sample_.known && target_.IsValid()) {
    std::vector<unsigned char> bytes(
        static_cast<size_t>(std::min<uint64>(bitmap_.file_size(), kTargetSampleSize)));
    if (bytes.empty() ||
        target_.Read(0, bytes.data(), static_cast<uint32>(bytes.size())) ==
            bytes.size()) {
      target_sample_.offset = 0;
      target_sample_.bytes = std::move(bytes);
      target_sample_.known = true;
    }
  }
  if (same && target_sample_.known) {
    std::vector<unsigned char> theirs(target_sample_.bytes.size());
    same = theirs.empty() || (pread(named, theirs.data(), theirs.size(),
                                    static_cast<off_t>(target_sample_.offset)) ==
                                  static_cast<ssize_t>(theirs.size()) &&
                              theirs == target_sample_.bytes);
  } else if (same) {
    // The file closed before anything was known of its bytes: a piece it
    // holds checked must pass its check at the name.
    same = false;
    for (uint32 piece = 0; piece < bitmap_.piece_count(); ++piece) {
      if (bitmap_.state(static_cast<int64>(piece) * kBlocksPerPiece) != BBMFLAG_VERIFIED)
        continue;
      const uint32 size = bitmap_.GetPieceSize(piece);
      const char* digest = PieceDigest(static_cast<int>(piece));
      std::vector<unsigned char> bytes(size);
      same = digest && size != 0 &&
             pread(named, bytes.data(), size,
                   static_cast<off_t>(BlockBitmap::PieceOffset(piece))) ==
                 static_cast<ssize_t>(size) &&
             PieceChecker::DigestMatches(bytes.data(), size, digest);
      break;
    }
  }
  close(named);
  return same;
}

void CDownloadTask::NoteWritten(uint64 offset, const unsigned char* data, uint32 size) {
  const uint32 kept = std::min<uint32>(size, kTargetSampleSize);
  target_sample_.offset = offset;
  target_sample_.bytes.assign(data, data + kept);
  target_sample_.known = true;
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

// IP2SPTask ---------------------------------------------------------------------

uint64_t CDownloadTask::GetTaskId() {
  DCHECK(thread_checker_.CalledOnValidThread());
  return seed_.task_id;
}

int CDownloadTask::GetState() {
  DCHECK(thread_checker_.CalledOnValidThread());
  return state_;
}

const char* CDownloadTask::GetKey() {
  DCHECK(thread_checker_.CalledOnValidThread());
  return key_.c_str();
}

const char* CDownloadTask::GetFileName() {
  DCHECK(thread_checker_.CalledOnValidThread());
  return state_ == STATE_COMPLETED ? seed_.file_name.c_str() : seed_.partial_name.c_str();
}

uint64_t CDownloadTask::GetFileSize() {
  DCHECK(thread_checker_.CalledOnValidThread());
  return static_cast<uint64_t>(bitmap_.file_size());
}

uint64_t CDownloadTask::GetVerifiedSize() {
  DCHECK(thread_checker_.CalledOnValidThread());
  // Blocks saved ahead of their piece's check are not counted: their data
  // may still fail it.
  if (state_ == STATE_COMPLETED)
    return static_cast<uint64_t>(bitmap_.file_size());
  return bitmap_.checked_size();
}

int CDownloadTask::GetBlockCount() {
  DCHECK(thread_checker_.CalledOnValidThread());
  return static_cast<int>(bitmap_.block_count());
}

int CDownloadTask::GetBlockStates(char* dst, unsigned count) {
  DCHECK(thread_checker_.CalledOnValidThread());
  return dst ? bitmap_.GetBlockStates(dst, count) : 0;
}

int CDownloadTask::GetBlockBitmap(char* dst, unsigned count) {
  DCHECK(thread_checker_.CalledOnValidThread());
  return dst ? bitmap_.GetBlockBitmap(dst, count) : 0;
}

const char* CDownloadTask::GetSavePath() {
  DCHECK(thread_checker_.CalledOnValidThread());
  return save_path_utf8_.c_str();
}
