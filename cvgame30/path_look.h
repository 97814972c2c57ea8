// PathLook: one look at a path of the user's (a game's folder, a download
// folder, a folder chosen for an extraction) that may sit on a share that
// stops answering, where a stat does not return and a thread that waits for
// it cannot even be ended with the process. The look (stat, a write probe,
// the free space, an archive's listing and extraction plan) is made by the
// look program (platform/look_program.h, path_look_program.h), which a thread of its own
// starts with posix_spawn: the program touches the path only after its exec and holds
// nothing of this process's but its answer pipe; the thread reads the answer (an
// interruptible wait) and reaps the program. Nobody who asks waits for the
// share: the GUI thread is called back with the answer (WhenAnswered), a
// worker waits until the answer or its own stop (Wait/Cancel). A look that
// never answers leaves its thread, which ends with the process, and its
// child, which ends once the share answers. A look program that is missing
// or damaged answers every look with |answered| false and
// |look_program_failed| true.
#ifndef CVGAME30_PATH_LOOK_H_
#define CVGAME30_PATH_LOOK_H_

#include <stdint.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QObject;

struct PathLookRequest {
  std::string path;
  // Also whether files can be made where |path| is: in it when it exists,
  // else in its nearest existing ancestor (where it would be made), with a
  // file made and removed at once.
  bool probe_write = false;
  // Also the free bytes for the caller on |path|'s volume.
  bool query_space = false;
  // First makes |path| when it is missing (one level, as mkdir does; the
  // rest of the look sees what that left).
  bool make_folder = false;
  // Also the statfs type number of |path|'s file system.
  bool query_file_system = false;
  // Also, for a regular file, what it is to the program starter: whether it
  // begins with "MZ" (a Windows program) and whether this user may execute
  // it.
  bool classify = false;
  // Looks at the patcher of a game extracted into |path| (PatcherPath in
  // path_look_program.h) in place of |path|: |found_path| names it.
  bool find_patcher = false;
  // First makes |path| executable (mode 0755): a downloaded installer or
  // patch comes without the bit.
  bool make_executable = false;
  // Also reads |path| as an archive: the setup program among its items.
  bool list_setup = false;
  // When not empty: also reads |path| as an archive and plans its
  // extraction into this folder (what its files there give back, the space
  // the extraction needs).
  std::string plan_extraction_into;
  // When not empty: the item (relative to the folder |path|, '/'
  // separated) that an extraction into |path| was writing when it was let
  // go. First, once the folder answers and the extraction's thread
  // |extraction_thread| of the process |extraction_process| has ended, the
  // temporary files left for that item are removed
  // (DestinationFolder::RemoveStaleTempFiles): the process may have ended
  // before its thread could remove its own.
  std::string remove_parts_of;
  pid_t extraction_process = 0;
  pid_t extraction_thread = 0;
};

struct PathLookAnswer {
  // False when no look could be made (no process, no thread, no look
  // program); the rest is then false.
  bool answered = false;
  // With |answered| false: the look program is missing or damaged (it could
  // not be started, or gave no whole answer), which no other folder or
  // later look mends; false when only a process or a thread was lacking.
  bool look_program_failed = false;
  bool exists = false;
  bool is_directory = false;
  bool is_file = false;
  bool writable = false;
  // Whether |free_for_caller| was read.
  bool space_known = false;
  uint64_t free_for_caller = 0;
  // Whether this look made |path| (make_folder), else errno of the make
  // that failed (0: none was tried).
  bool made = false;
  int make_errno = 0;
  // Whether |file_system_type| was read.
  bool file_system_known = false;
  int64_t file_system_type = 0;
  // With |classify|, for a regular file: it begins with "MZ"; this user may
  // execute it.
  bool windows_program = false;
  bool executable = false;
  // With |find_patcher|: the patcher's path, which the rest describes.
  std::string found_path;
  // With |list_setup|: whether the archive's items could be listed, and the
  // setup program among them (SetupProgramOf; empty when there is none).
  bool listed = false;
  std::string setup;
  // With |plan_extraction_into|: the bytes its files there give back
  // (ArchiveReplaceableBytes), and the free space the extraction needs
  // (ArchiveExtractionSpace) when the archive's headers give it.
  uint64_t replaceable_bytes = 0;
  bool extraction_space_known = false;
  uint64_t extraction_space = 0;
};

// What a look with |probe_write| found of a folder, for the sentence of a
// file that could not be made there.
enum class FolderLook {
  kWritable,       // files can be made there: the disk is full
  kNotWritable,    // it refuses them (or no process or thread was left)
  kNoLookProgram,  // no look could be made: the look program failed
};
FolderLook FolderLookOf(const PathLookAnswer& answer);

class PathLook : public std::enable_shared_from_this<PathLook> {
 public:
  // Starts a look; returns at once. Any thread.
  static std::shared_ptr<PathLook> Start(PathLookRequest request);

  PathLook(const PathLook&) = delete;
  PathLook& operator=(const PathLook&) = delete;

  // Waits until the answer comes or Cancel is called (then none).
  std::optional<PathLookAnswer> Wait();
  // Waits at most |limit| for the answer (none when it has not come or
  // Cancel was called).
  std::optional<PathLookAnswer> WaitFor(std::chrono::milliseconds limit);
  // Ends every wait, now and later, without an answer. Any thread.
  void Cancel();
  // The answer when it has come.
  std::optional<PathLookAnswer> Answer();

  // Calls |done| with the answer on |context|'s thread (queued, also when
  // the answer is already there), unless |context| is gone by then. Watches
  // |context|'s end only until the answer came.
  void WhenAnswered(QObject* context, std::function<void(const PathLookAnswer&)> done);

 private:
  PathLook() = default;
  void Finish(const PathLookAnswer& answer);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<PathLookAnswer> answer_;  // guarded by mutex_
  bool cancelled_ = false;                // guarded by mutex_
  // Called once with the answer, on the look's thread.
  std::vector<std::function<void(const PathLookAnswer&)>> waiting_;  // mutex_
};

// Runs |work| on a detached thread of its own, then |done| on |context|'s
// thread (queued) unless |context| is gone by then; when no thread can be
// had, both run at once on the calling thread. For work on a file that the
// GUI thread must not wait for (a record file written with its syncs).
// Watches |context|'s end only until |work| is done.
void RunOffThread(QObject* context,
                  std::function<void()> work,
                  std::function<void()> done);

#endif  // CVGAME30_PATH_LOOK_H_
