// The two state machines of the download controller as tables: the status
// of a download (download_status) and of one of its packages
// (packet_status). next_move answers, for a status, what happened and the
// facts that decide between rows, the next status and the effects in the
// order they are carried out. take_move is the one writer of either status:
// the root's commands, its package step and its engine result handlers
// reach it through the root's _apply (which then runs the effects, under the
// maps lock), the download-list reader and the reconciliation of the saved
// list through their restored rows. Thread-free; the caller holds whatever
// lock guards the record.
#ifndef VUDOZ2IDEROVUVDELEGATE_P2SP_TRANSITIONS_H_
#define VUDOZ2IDEROVUVDELEGATE_P2SP_TRANSITIONS_H_

#include <vector>

#include "vudoz2iderovuvdelegate/p2sp_records.h"

namespace p2sp {

// --- Downloads ---------------------------------------------------------------

enum class download_trigger {
  add_task,              // add_task accepted a new download of the game
  add_failed,            // _on_add_task: planning (11) or building (13) failed
  step_adds_package,     // the step hands a package to the engine
  step_completes,        // the step finds every package complete
  step_failed,           // a seed or file preparation error in a step
  add_result,            // the engine's add answer
  add_refused,           // an add answer for a seed the engine cannot use
  start_task,            // start_task (also as start_all_tasks' first pass)
  start_result,          // the engine's start answer
  start_failed,          // a start answer that the file cannot be made, also
                         // after the engine queued the start
  stop_task,             // stop_task (also as stop_all_tasks' second pass)
  stop_result,           // the stop's answer (or a completion while stopping,
                         // or the stop's time-out)
  delete_task,           // delete_task
  last_package_deleted,  // the delete answer that erased the last package
  package_completed,     // the engine completed a package
  stop_all_tasks,        // stop_all_tasks, once both passes are over
  start_all_tasks,       // start_all_tasks' second pass
  start_next_waiting,    // _start_next_waiting chose this download
  engine_refused,        // the step's add or start found no engine to take it
  replaced,              // a new plan of the same game takes the download's
                         // place (the old packages then go their own rows)
  restored,              // the list reader made it; then the start sequence's
                         // reconciliation of the saved one
};

// The facts a trigger's rows are chosen by; each trigger reads its own.
struct download_guard {
  int command = 0;                   // the pending command_ (0, 4, 6 or 7)
  bool below_limit = false;          // start_task: fewer active than the limit
  bool forced = false;               // delete_task: with an error code
  bool has_packages = false;         // delete_task
  bool package_downloading = false;  // stop_task: the first package not
                                     // complete is downloading
  bool first_report = false;         // report_added_ / report_started_
  bool valid = false;                // restored: the saved download still fits
  bool completed = false;            // restored: saved completed, and every
                                     // package's file is found whole
  bool stop_held = false;            // replaced: a stop took the download out of
                                     // its run while the new plan was made
  bool server_failed = false;        // stop_result: the root stopped it because
                                     // its server gave no good data and no peer
                                     // sends any
  bool file_failed = false;          // step_failed: a package's file could not be
                                     // made in a download already reported added
};

enum class download_effect {
  post_on_add_task,       // _on_add_task posted with the record
  notify_added_error,     // _notify_download_added(did, err): then deleted
  notify_added,           // _notify_download_added(did, 0); report_added_ off
  notify_started_queued,  // _notify_download_started(did, 25)
  notify_started,         // _notify_download_started(did, 0); report_started_ off
  notify_stopped,         // _notify_download_stoped(did, 0)
  notify_removed,         // _notify_download_removed(did, 0)
  notify_completed,       // _notify_download_completed(did)
  notify_file_error,      // _notify_download_error(did, err): 26, 27, 30, else 21
  notify_engine_missing,  // _notify_download_error(did, 8)
  notify_http_error,      // _notify_download_error(did, 24)
  save_downloads,         // _save_downloads posted
  save_downloads_now,     // _save_downloads at once
  start_next_waiting,     // _start_next_waiting posted
  update_total_speed,     // _update_total_speed, at once
  start_task,             // start_task(did) posted
  stop_task,              // stop_task(did) posted
  advance,                // _advance_download(did) posted
  clear_command,          // command_ = 0
  mark_stop,              // command_ = 7
  mark_start,             // command_ = 4
  mark_delete,            // command_ = 6: a delete held until the work in
                          // flight (index refresh, seed, engine add) ends
  delete_held,            // the held delete is carried out (posted)
  rearm_started_report,   // report_started_ = true
  zero_speed,             // speed_ zeroed
  send_stop_task,         // the downloading package stops (P2SP_StopTask)
  delete_packages,        // every package deleted (P2SP_DeleteTask each)
  remove,                 // _remove_download: the record is gone
};

// The "to" of rows whose download leaves the map.
const int k_download_removed = -1;

struct download_move {
  bool matched = false;  // false: no row, nothing changes
  int to = 0;            // the new status, or k_download_removed
  std::vector<download_effect> effects;
};

download_move next_move(int from, download_trigger trigger, const download_guard& guard);

// The row of |trigger| for the status of |d|: when one matched, its "to"
// is written (a removal leaves the record to its owner) and the move is
// returned for its effects. The only place a download's status is written.
download_move take_move(download* d,
                        download_trigger trigger,
                        const download_guard& guard);

// --- Packages ----------------------------------------------------------------

enum class package_trigger {
  built,           // _build_packets made the package from the index
  restored,        // the download-list reader made it; then the start
                   // sequence's reconciliation looked at its files
  step,            // _advance_download reached it
  engine_refused,  // the step's add or start found no engine to take it
  replaced,        // a new plan of its download's game took its place: it
                   // leaves the download, with nothing of it left behind
  seed_answer,     // its seed fetch answered
  add_result,      // the engine's add answer
  start_result,    // the engine's start answer
  stop_task,       // the download's stop reached it
  stop_result,     // the stop's answer (or its time-out)
  delete_task,     // the download is deleted
  delete_result,   // the engine's delete answer
  completion,      // the engine completed it
};

struct package_guard {
  bool files_complete = false;        // step, restored: final file and bitmap complete
  bool prepare_error = false;         // step: the file preparation failed
  bool seed_empty = false;            // seed answer: no text
  bool seed_parsed = false;           // seed answer: the text parsed
  bool download_held = false;         // seed answer: download in 6, 7 or 8
  bool engine_holds_file = false;     // add result: the engine's task is complete
  bool stop_pending = false;          // add result: command_ 7
  bool start_failed = false;          // start result: the file cannot be made
  bool download_downloading = false;  // start result: download in 5
  bool replaced_plan = false;         // add result: the package's plan was
                                      // replaced while it was being added
  bool key_retiring = false;          // step: a replaced plan's package of
                                      // the same key is still being deleted
  bool kept_by_new_plan = false;      // replaced, and add result of a replaced
                                      // plan's package: the new plan has a
                                      // package of the same key in the same
                                      // folder
};

enum class package_effect {
  next_package,       // the step goes on with the next package
  fetch_seed,         // the seed fetch thread starts; the step ends (true)
  report_error,       // the error is reported (then the download deleted);
                      // the step ends (false)
  keep_error,         // error_ = the code
  step_ends_quietly,  // the step ends (false) and reports nothing
  keep_seed,          // seed_ = the text
  next_step,          // _advance_download(did) posted
  send_add_task_ex,   // P2SP_AddTaskEx; the step ends (true)
  send_start_task,    // P2SP_StartTask; the step ends (true)
  send_stop_task,     // P2SP_StopTask
  send_delete_task,   // P2SP_DeleteTask
  mark_run,           // times_.run_ = now, analytics task_start
  mark_end,           // times_.end_ = now, analytics task_complete
  zero_speed,         // speed_ zeroed
  delete_files,       // analytics task_delete, the package's files deleted
                      // (unless a live package of the same key uses them)
  retire,             // kept aside, out of its download, until the engine
                      // answered for it (its delete, or the stop or the add
                      // of a task the new plan keeps): every answer for its
                      // key is its own
  wait_for_replaced,  // the step ends (true) with nothing started: it runs
                      // again once the replaced plan's task is deleted
};

// The "to" of a row that erases the package.
const int k_package_erased = -1;

struct package_move {
  bool matched = false;
  int to = 0;  // the new status, or k_package_erased
  std::vector<package_effect> effects;
};

package_move next_move(int from, package_trigger trigger, const package_guard& guard);

// As take_move of a download, for package |td|: the only place a package's
// status is written.
package_move take_move(task_downloading* td,
                       package_trigger trigger,
                       const package_guard& guard);

}  // namespace p2sp

#endif  // VUDOZ2IDEROVUVDELEGATE_P2SP_TRANSITIONS_H_
