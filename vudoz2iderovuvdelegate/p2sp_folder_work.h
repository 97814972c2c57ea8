// p2sp::folder_work: the root's work in the downloads' folders (a package's
// file preparation, the delete of its files), off the root's worker, so that
// a folder on a share that stops answering holds only the work in that
// folder. Each folder's jobs run in the order they were given, on a thread
// of that folder's; other folders' jobs run meanwhile on threads of theirs.
// The program's root has the look program do each job
// (p2sp_folder_looks.h): the folder's thread then waits on a pipe, never in
// the folder.
//
// A job may leave something under way in its folder after its answer (a
// look program past its deadline, whose work there ends once the folder
// answers): the folder's line waits for it before the next job, and
// meanwhile the folder is held. A job that may answer without its folder
// (a step, which can say the folder does not answer) waits in a held
// folder as long as it would have waited in the folder itself, then
// answers so (folder_job::while_held); a folder that answers meanwhile
// runs it.
//
// The threads are let go, never joined: one may wait (in a folder, or on a
// look program that waits there) for a folder that does not answer for as
// long as the program runs. A job owns what it touches (copies, shared
// state of its own); what it answers is handed to the
// deliver function (the root's post to its worker) unless stop() came
// first, and then nothing of it reaches the owner. Every call, any thread.
#ifndef VUDOZ2IDEROVUVDELEGATE_P2SP_FOLDER_WORK_H_
#define VUDOZ2IDEROVUVDELEGATE_P2SP_FOLDER_WORK_H_

#include <stddef.h>

#include <chrono>
#include <functional>
#include <memory>

#include "base/string16.h"

namespace p2sp {

// Waits for work under way in a folder until a deadline: true once it
// ended.
using wait_by = std::function<bool(std::chrono::steady_clock::time_point)>;

// A job in a folder.
struct folder_job {
  // Runs on the folder's thread; answers what to deliver (empty: nothing).
  std::function<std::function<void()>()> work;
  // When no thread could be had for the folder, answers what to deliver in
  // place of |work|'s answer (empty: nothing); called on the giving thread.
  std::function<std::function<void()>()> not_run;
  // Called on the folder's thread once |work|'s answer was handed on:
  // answers what the folder's line waits for before its next job (empty:
  // nothing), such as the end of a look program that outlived its
  // deadline: a wait until a deadline that answers whether it ended. While
  // it waits, the folder is held.
  std::function<wait_by()> rest;
  // When set, the job waits its turn in a held folder at most |held_wait|
  // from when it was given: then it answers this in place of |work|'s
  // answer (a step that says the folder does not answer). Else it waits
  // for good (a delete: its files go after the work given before it).
  std::function<std::function<void()>()> while_held;
  std::chrono::milliseconds held_wait{0};
};

// Work in a folder that is still under way, given elsewhere (a start's look
// at a restored download's folder that outlived the start's wait): the
// folder, and the wait for its end there, which may be long (the folder does
// not answer). Given to the folder's line as a job (run_after) so that the
// work given after it in that folder runs after it.
struct folder_work_under_way {
  base::string16 folder;
  wait_by wait_end;
};

class folder_work {
 public:
  // |deliver| hands a job's answer on; called on a folder's thread, or on
  // the giving thread for a job that could not run, with folder_work's lock
  // held (it must only hand on), and never once stop() returned.
  explicit folder_work(std::function<void(std::function<void()>)> deliver);
  ~folder_work();  // stop()
  folder_work(const folder_work&) = delete;
  folder_work& operator=(const folder_work&) = delete;

  // Runs |job| in |folder|'s line, after the jobs given for it before.
  // Nothing once stopped.
  void run(const base::string16& folder, folder_job job);
  // Holds |work|'s folder until its end, as a job that left work under way
  // there does: the jobs given after it in that folder wait for it.
  void run_after(folder_work_under_way work);
  // From now on no job begins and no answer is delivered. Returns at once:
  // a job under way (in a folder that may not answer) is let go, and ends
  // touching only what it owns.
  void stop();
  // Jobs given and not ended (nor dropped by the stop).
  size_t pending() const;

  // The name of a folder's thread.
  static constexpr char kThreadName[] = "p2sp folder";

 private:
  struct lines;
  const std::shared_ptr<lines> lines_;
};

}  // namespace p2sp

#endif  // VUDOZ2IDEROVUVDELEGATE_P2SP_FOLDER_WORK_H_
