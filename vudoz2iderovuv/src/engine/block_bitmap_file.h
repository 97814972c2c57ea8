// BlockBitmapFile: writes a task's block bitmap (BlockBitmap) to its two
// ".bbm" copies, from which a download resumes. BlockBitmap owns one and tells
// it which blocks changed; it never reads a copy back (the host hands the
// save-folder copy's bytes to the engine on resume). Engine I/O thread only.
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
// temporary file, copy name + ".tmp", renamed over it, so that a crash never
// leaves it empty or zero-filled) and afterwards only the pages of
// kPageBlocks states that changed, in place; every byte of a copy then holds
// either its previous or its new state, both of which load soundly. A
// save-folder copy that someone else replaced, shortened or touched since is
// written whole again; a save never makes the save folder again. Nothing is
// synced to the disk.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINE_BLOCK_BITMAP_FILE_H_
#define VUDOZ2IDEROVUV_SRC_ENGINE_BLOCK_BITMAP_FILE_H_

#include <functional>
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
  // its mount point, the file gone or replaced). Without one every save
  // writes the copy.
  typedef std::function<int()> SaveFolderCheck;
  void set_save_folder_check(const SaveFolderCheck& check) { save_folder_check_ = check; }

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
  // (opening and locking it the first time). Returns whether the
  // engine-folder copy was written; a copy that fails is written whole at
  // the next save.
  [[nodiscard]] bool Save(const std::vector<unsigned char>& states);

  // The errno value of the last save-folder copy that could not be written
  // (its folder gone, read-only or full), 0 after one that was written.
  int save_folder_error() const { return save_folder_error_; }
  void ClearSaveFolderError() { save_folder_error_ = 0; }

  // Closes the engine-folder copy and deletes it. The save-folder copy stays.
  void DeleteEngineCopy();
  bool engine_copy_open() const { return engine_fd_ >= 0; }

 private:
  // On failure |*error| gets the errno value of the step that failed.
  [[nodiscard]] bool SaveFolderCopy(const std::vector<unsigned char>& states, int* error);
  [[nodiscard]] bool SaveEngineCopy(const std::vector<unsigned char>& states);
  // Writes every changed page of |states| to |fd| at its offset.
  [[nodiscard]] bool WriteChangedPages(int fd,
                                       const std::vector<unsigned char>& states) const;
  void ClearChanged();

  base::FilePath save_folder_copy_;
  base::FilePath engine_copy_;
  SaveFolderCheck save_folder_check_;

  // The save-folder copy is known to hold the bitmap as of the last save
  // while |save_copy_synced_|, identified by device, inode and modification
  // time; the engine-folder copy while |engine_copy_synced_|.
  bool save_copy_synced_;
  uint64 save_copy_device_;
  uint64 save_copy_inode_;
  int64 save_copy_mtime_sec_;
  int64 save_copy_mtime_nsec_;
  int save_folder_error_ = 0;
  int engine_fd_;
  bool engine_copy_synced_;

  // Pages changed since the last save.
  std::vector<bool> page_dirty_;
  std::vector<uint32> dirty_pages_;

  DISALLOW_COPY_AND_ASSIGN(BlockBitmapFile);
};

#endif  // VUDOZ2IDEROVUV_SRC_ENGINE_BLOCK_BITMAP_FILE_H_
