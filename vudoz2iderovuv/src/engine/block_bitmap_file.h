// BlockBitmapFile: writes a task's block bitmap (BlockBitmap) to its two
// ".bbm" copies, from which a download resumes. BlockBitmap owns one and tells
// it which blocks changed; it never reads a copy back (the host hands the
// save-folder copy's bytes to the engine on resume). Called on the engine's
// I/O thread; with a runner (set_runner) the saves' disk work is handed to
// the runner's thread, so that the I/O thread never waits on a save folder
// whose disk or share does not answer.
//
// The ".bbm" format: exactly as many bytes as the file has blocks, no header,
// no checksum, no trailer; byte i is the state (BBMFLAG, 0 to 8) of block i as
// held in memory at the save, so claims (2, 3) and unsaved blocks (4, 5) may
// appear. Two copies with the same content:
//  - the save-folder copy: save path + task key + ".bbm";
//  - the engine-folder copy: the engine's "bbm" folder + the task id in
//    decimal + ".bbm", kept open and locked (no sharing) from its first save
//    until it is deleted.
//
// A save writes a copy whole the first time (the save-folder copy through a
// temporary file of its own, copy name + "." + process id + "-" + a number +
// ".tmp", renamed over it, so that a crash never leaves it empty or
// zero-filled; such a file left by a process that ended, or by name
// + ".tmp", is removed by the next whole save) and afterwards only the pages of
// kPageBlocks states that changed, in place; every byte of a copy then holds
// either its previous or its new state, both of which load soundly. A
// save-folder copy that someone else replaced, shortened or touched since is
// written whole again; a save never makes the save folder again, and writes
// the copy in the folder it held open from before its look at the task's
// file (SaveFolderCheck), so that a disk taken from under the folder after
// the look takes the copy with it. Nothing is synced to the disk.
//
// The newest BlockBitmapFile given a save-folder copy's path in this
// process holds that copy: a save of an older one of the same path (a
// download stopped while its saves waited in a share that did not answer,
// then started again) writes neither copy once the newer one has the path,
// checked right before it renames its temporary file over the copy or
// writes pages in place, and a removal of the older one's engine-folder
// copy (DeleteEngineCopy) leaves the newer one's. Those last steps of the
// saves and removals of one copy are made one at a time, on the runners'
// threads.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINE_BLOCK_BITMAP_FILE_H_
#define VUDOZ2IDEROVUV_SRC_ENGINE_BLOCK_BITMAP_FILE_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/basictypes.h"
#include "base/file_path.h"

class BlockBitmapFile {
 public:
  // The extension of both copies.
  static const char kExtension[];  // ".bbm"
  // States per page of a copy written in place.
  static const uint32 kPageBlocks = 4096;

  // The save-folder copy's path for the task with |key| (a plain file name)
  // in |save_path_utf8| (which ends with '/'); the engine-folder copy's path
  // for the task with |task_id| in |engine_folder|. Empty for an empty
  // folder.
  static base::FilePath SaveFolderCopyPath(const std::string& save_path_utf8,
                                           const std::string& key);
  static base::FilePath EngineCopyPath(const base::FilePath& engine_folder,
                                       uint64 task_id);

  BlockBitmapFile();
  // Closes the engine-folder copy.
  ~BlockBitmapFile();

  // Where the copies go; an empty path: that copy is not written.
  void SetPaths(const base::FilePath& save_folder_copy,
                const base::FilePath& engine_copy);
  const base::FilePath& save_folder_copy() const { return save_folder_copy_; }
  const base::FilePath& engine_copy() const { return engine_copy_; }

  // Asked before each save of the save-folder copy: 0 when the copy may be
  // written, else the errno value it fails with, unwritten (the folder no
  // longer holds the file the bitmap describes: a disk unmounted from under
  // its mount point, the file gone or replaced). The check is made in two
  // steps: SaveFolderCheck runs with the save's call and returns the look
  // into the folder (null: no look, the copy may be written), which runs
  // with the save's disk work, on the runner's thread. Without one every
  // save writes the copy.
  typedef std::function<int()> FolderLook;
  typedef std::function<FolderLook()> SaveFolderCheck;
  void set_save_folder_check(const SaveFolderCheck& check) { save_folder_check_ = check; }

  // Where the saves' disk work goes: Runner runs |work| on a thread that may
  // wait, in order after what it was handed before, then |done| on the
  // caller's thread (or drops |done|, when the caller is gone). At most one
  // save waits for its turn at a time: a newer save replaces the one not yet
  // begun, and is made in its own turn, after what was handed over since.
  // Without a runner a save is made at once.
  typedef std::function<void(std::function<void()> work, std::function<void()> done)>
      Runner;
  void set_runner(const Runner& runner) { runner_ = runner; }

  // The bitmap was built afresh with |block_count| states: the next save
  // writes both copies whole.
  void Reset(size_t block_count);
  // The state of |block| changed since the last save.
  void MarkChanged(size_t block) {
    const size_t page = block / kPageBlocks;
    if (!page_dirty_[page]) {
      page_dirty_[page] = true;
      dirty_pages_.push_back(static_cast<uint32>(page));
    }
  }

  // Writes |states| to the save-folder copy, then to the engine-folder copy
  // (opening and locking it the first time); a copy that fails is written
  // whole at the next save. Made at once, without a runner: returns whether
  // the engine-folder copy was written. Handed to the runner: returns true.
  [[nodiscard]] bool Save(const std::vector<unsigned char>& states);

  // The errno value of the last save-folder copy that could not be written
  // (its folder gone, read-only or full), 0 after one that was written; a
  // save handed to the runner tells it once its |done| ran. A save begun
  // before ClearSaveFolderError tells nothing after it.
  int save_folder_error() const { return save_folder_error_; }
  void ClearSaveFolderError() {
    save_folder_error_ = 0;
    ++error_round_;
  }

  // Closes the engine-folder copy and deletes it, after the saves before
  // (handed to the runner, when there is one). Once a newer file took the
  // save-folder copy's path, only the copy this one held open goes: one
  // the newer file made stays. The save-folder copy stays.
  void DeleteEngineCopy();
  // Without a runner only.
  bool engine_copy_open() const;

 private:
  struct Disk;
  struct Pending;
  // Who holds a save-folder copy's path (above).
  struct Holder;
  // One save's disk work.
  struct Request {
    std::vector<unsigned char> states;
    // The changed pages, in no order.
    std::vector<uint32> pages;
    // Every page of a copy written whole (Reset).
    bool reset = false;
    base::FilePath save_folder_copy;
    base::FilePath engine_copy;
    uint64 paths_round = 0;
    // The save-folder copy's holder, and this file's number with it: the
    // save writes nothing once the holder has another.
    std::shared_ptr<Holder> holder;
    uint64 holding = 0;
    // Made with the save-folder copy: null writes it unlooked.
    FolderLook look;
    uint64 error_round = 0;
  };
  // The outcome of a save's disk work.
  struct Outcome {
    bool save_folder_tried = false;
    int save_folder_error = 0;
    bool engine_copy_written = false;
  };

  // The holder of the save-folder copy at |path|; whether a newer file took
  // the path from the one that made |request|.
  static std::shared_ptr<Holder> HolderOf(const std::string& path);
  static bool Taken(const Request& request);
  static bool Taken(const Holder* holder, uint64 holding);
  // Makes |request| on |disk| (on the runner's thread, or at once).
  static Outcome SaveOn(Disk* disk, const Request& request);
  void ClearChanged();

  base::FilePath save_folder_copy_;
  base::FilePath engine_copy_;
  // Counts SetPaths: the save-folder copy is written whole after each.
  uint64 paths_round_ = 0;
  // The save-folder copy's holder since this file took its path.
  std::shared_ptr<Holder> holder_;
  uint64 holding_ = 0;
  SaveFolderCheck save_folder_check_;
  Runner runner_;
  int save_folder_error_ = 0;
  uint64 error_round_ = 0;
  // What the saves' disk work keeps between saves; the save waiting for
  // its turn on the runner's thread.
  std::shared_ptr<Disk> disk_;
  std::shared_ptr<Pending> pending_;

  // Pages changed since the last save.
  std::vector<bool> page_dirty_;
  std::vector<uint32> dirty_pages_;
  // The next save writes both copies whole (Reset since the last save).
  bool reset_ = true;

  DISALLOW_COPY_AND_ASSIGN(BlockBitmapFile);
};

#endif  // VUDOZ2IDEROVUV_SRC_ENGINE_BLOCK_BITMAP_FILE_H_
