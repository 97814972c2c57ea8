#include "vudoz2iderovuvdelegate/p2sp_transitions.h"

namespace p2sp {

namespace {

typedef download_effect de;
typedef package_effect pe;

download_move DownloadMove(int to, std::vector<download_effect> effects = {}) {
  download_move move;
  move.matched = true;
  move.to = to;
  move.effects = std::move(effects);
  return move;
}

package_move PackageMove(int to, std::vector<package_effect> effects = {}) {
  package_move move;
  move.matched = true;
  move.to = to;
  move.effects = std::move(effects);
  return move;
}

bool In(int status, std::initializer_list<int> statuses) {
  for (int s : statuses) {
    if (s == status)
      return true;
  }
  return false;
}

// The effects of |effects| with |first| in front when |when| holds.
std::vector<download_effect> With(bool when,
                                  download_effect first,
                                  std::vector<download_effect> effects) {
  if (when)
    effects.insert(effects.begin(), first);
  return effects;
}

}  // namespace

download_move next_move(int from, download_trigger trigger, const download_guard& g) {
  switch (trigger) {
    case download_trigger::add_task:
      if (from == 0)  // no record yet
        return DownloadMove(download_adding, {de::post_on_add_task});
      break;
    case download_trigger::step_failed:
      // A later package whose file cannot be made (its folder may refuse
      // writes for a while) stops the download as a start that cannot make
      // its file does: what was fetched stays for the next start.
      if (g.file_failed) {
        return DownloadMove(
            download_stopped,
            {de::zero_speed, de::clear_command, de::rearm_started_report,
             de::notify_file_error, de::start_next_waiting, de::update_total_speed});
      }
      return DownloadMove(from, {de::notify_added_error});
    case download_trigger::add_failed:
    case download_trigger::add_refused:
      // Reported; the forced delete that follows moves the download.
      return DownloadMove(from, {de::notify_added_error});
    case download_trigger::step_adds_package:
      if (In(from, {download_adding, download_starting}))
        return DownloadMove(download_adding);
      break;
    case download_trigger::step_completes:
      if (In(from, {download_adding, download_starting})) {
        // The list is written before the windows hear of the completion.
        return DownloadMove(download_completed,
                            {de::update_total_speed, de::save_downloads,
                             de::notify_completed, de::start_next_waiting});
      }
      break;
    case download_trigger::add_result:
      // The package is added (so the engine has a task to delete) before
      // a delete asked while it was being added goes.
      if (g.command == download_deleteing && from == download_adding)
        return DownloadMove(from, {de::delete_held});
      if (g.command == download_stoping)
        return DownloadMove(download_stopped, {de::clear_command});
      if (from == download_adding) {
        // Through download_added, which no other thread sees.
        std::vector<download_effect> effects = {de::start_task};
        if (g.first_report)
          effects.push_back(de::notify_added);
        effects.push_back(de::save_downloads);
        return DownloadMove(download_starting, effects);
      }
      return DownloadMove(from,
                          With(g.first_report, de::notify_added, {de::save_downloads}));
    case download_trigger::start_task:
      if (In(from, {download_stopped, download_starting})) {
        if (g.below_limit)
          return DownloadMove(download_starting, {de::advance});
        return DownloadMove(download_waiting, {de::notify_started_queued});
      }
      break;
    case download_trigger::start_result:
      if (g.command == download_stoping)
        return DownloadMove(download_downloading, {de::clear_command, de::stop_task});
      return DownloadMove(download_downloading,
                          With(g.first_report, de::notify_started, {}));
    case download_trigger::start_failed:
      return DownloadMove(
          download_stopped,
          {de::zero_speed, de::clear_command, de::rearm_started_report,
           de::notify_file_error, de::start_next_waiting, de::update_total_speed});
    case download_trigger::engine_refused:
      // Without a running engine no answer comes: the download stops with
      // its files kept, and a later start tries again.
      if (from == download_adding || from == download_starting) {
        return DownloadMove(
            download_stopped,
            {de::clear_command, de::notify_engine_missing, de::start_next_waiting});
      }
      break;
    case download_trigger::stop_task:
      if (from == download_downloading && g.package_downloading)
        return DownloadMove(download_stoping, {de::send_stop_task});
      break;
    case download_trigger::stop_result:
      if (from != download_stoping)
        break;
      if (g.command == download_starting) {
        return DownloadMove(download_stopped, {de::zero_speed, de::rearm_started_report,
                                               de::clear_command, de::start_task});
      }
      // Stopped for its server's failure: the failure is the news.
      if (g.server_failed) {
        return DownloadMove(
            download_stopped,
            {de::zero_speed, de::rearm_started_report, de::clear_command,
             de::notify_http_error, de::start_next_waiting, de::update_total_speed});
      }
      return DownloadMove(
          download_stopped,
          {de::zero_speed, de::rearm_started_report, de::clear_command,
           de::notify_stopped, de::start_next_waiting, de::update_total_speed});
    case download_trigger::delete_task:
      // The user's delete also cancels a download still being added or
      // started, and drops a completed one whose install did not happen. A
      // new download whose packages are being fetched or added holds the
      // delete until that work answers; one still waiting for its index goes
      // at once (the index's answer then finds nothing).
      if (!g.forced && from == download_adding && g.has_packages)
        return DownloadMove(from, {de::mark_delete});
      if (!g.forced &&
          !In(from, {download_adding, download_starting, download_downloading,
                     download_stopped, download_waiting, download_completed}))
        break;
      // The list loses a download the user deletes before the engine
      // deletes its files: a program killed in between does not bring it
      // back at its next start, and the files the engine had not deleted
      // yet are what the next download of the game resumes from.
      if (g.has_packages && !g.forced)
        return DownloadMove(download_deleteing,
                            {de::save_downloads_now, de::delete_packages});
      if (g.has_packages)
        return DownloadMove(download_deleteing, {de::delete_packages});
      return DownloadMove(k_download_removed,
                          {de::remove, de::notify_removed, de::start_next_waiting,
                           de::update_total_speed});
    case download_trigger::last_package_deleted:
      if (from == download_deleteing) {
        // The list is written before the windows hear of the change.
        return DownloadMove(k_download_removed,
                            {de::remove, de::save_downloads, de::notify_removed,
                             de::start_next_waiting, de::update_total_speed});
      }
      break;
    case download_trigger::package_completed:
      if (!In(from, {download_deleteing, download_stoping}))
        return DownloadMove(download_adding, {de::zero_speed, de::advance});
      break;
    case download_trigger::stop_all_tasks:
      if (from == download_waiting)
        return DownloadMove(download_stopped);
      if (from == download_downloading)
        return DownloadMove(from, {de::stop_task});
      // A held delete is not turned into a stop.
      if (g.command == download_deleteing)
        break;
      if (In(from,
             {download_adding, download_starting, download_deleteing, download_stoping}))
        return DownloadMove(from, {de::mark_stop});
      break;
    case download_trigger::start_all_tasks:
      if (from == download_stopped)
        return DownloadMove(from, {de::start_task});
      if (from == download_stoping)
        return DownloadMove(from, {de::mark_start});
      break;
    case download_trigger::start_next_waiting:
      if (from == download_waiting)
        return DownloadMove(download_starting, {de::start_task});
      break;
    case download_trigger::replaced:
      // The new plan starts from the add; a package the engine runs stops
      // first. A download being deleted, or whose delete is held, is not
      // taken over. A stop asked meanwhile holds for the new plan: one still
      // being added ends stopped at its add answer (command 7); one that was
      // running stays stopped, its stop reported when it was not yet.
      if (from == download_deleteing || g.command == download_deleteing)
        break;
      if (g.stop_held && In(from, {download_downloading, download_stoping})) {
        return DownloadMove(download_stopped,
                            {de::zero_speed, de::clear_command, de::notify_stopped,
                             de::start_next_waiting, de::update_total_speed});
      }
      if (g.stop_held && from == download_stopped) {
        return DownloadMove(download_stopped,
                            {de::zero_speed, de::clear_command, de::update_total_speed});
      }
      return DownloadMove(download_adding, {de::zero_speed, de::update_total_speed});
    case download_trigger::restored:
      // The reader makes a saved download loaded (1); the reconciliation
      // keeps it stopped or removes it, and judges it the same way again.
      // A download saved completed whose files are all there comes back
      // completed, for its install.
      if (from == 0)
        return DownloadMove(download_loaded);
      if (!g.valid)
        return DownloadMove(k_download_removed, {de::remove});
      return DownloadMove(g.completed ? download_completed : download_stopped);
  }
  return download_move();
}

download_move take_move(download* d,
                        download_trigger trigger,
                        const download_guard& guard) {
  download_move move = next_move(d->status_, trigger, guard);
  if (move.matched && move.to != k_download_removed)
    d->status_ = move.to;
  return move;
}

package_move take_move(task_downloading* td,
                       package_trigger trigger,
                       const package_guard& guard) {
  package_move move = next_move(td->status_, trigger, guard);
  if (move.matched && move.to != k_package_erased)
    td->status_ = move.to;
  return move;
}

package_move next_move(int from, package_trigger trigger, const package_guard& g) {
  switch (trigger) {
    case package_trigger::built:
      return PackageMove(packet_none);
    case package_trigger::restored:
      // The reader makes a saved package loaded (2); the reconciliation
      // finds its files complete or leaves it.
      if (from == packet_none)
        return PackageMove(packet_loaded);
      if (from == packet_loaded && g.files_complete)
        return PackageMove(packet_completed);
      break;
    case package_trigger::step:
      if (In(from, {packet_none, packet_loaded})) {
        if (g.files_complete)
          return PackageMove(packet_completed, {pe::next_package});
        if (g.prepare_error)
          return PackageMove(from, {pe::keep_error, pe::report_error});
        return PackageMove(packet_download_seed, {pe::fetch_seed});
      }
      if (from == packet_seed_ready) {
        // The engine would take an add of a key it still holds (or is still
        // adding) for the replaced plan as that plan's.
        if (g.key_retiring)
          return PackageMove(from, {pe::wait_for_replaced});
        if (g.prepare_error)
          return PackageMove(from, {pe::report_error});
        return PackageMove(packet_adding, {pe::send_add_task_ex});
      }
      if (In(from, {packet_added, packet_stopped}))
        return PackageMove(packet_staring, {pe::send_start_task});
      if (from == packet_completed)
        return PackageMove(from, {pe::next_package});
      return PackageMove(from, {pe::step_ends_quietly});
    case package_trigger::engine_refused:
      // The add goes again with the next start; a start that was not taken
      // leaves the package stopped, as its download.
      if (from == packet_adding)
        return PackageMove(packet_seed_ready);
      if (from == packet_staring)
        return PackageMove(packet_stopped);
      break;
    case package_trigger::replaced:
      // Nothing in the engine: the files it may have made go. A package
      // being added is kept aside until its add answer came (an engine still
      // adding it would answer a delete "not found" and keep the task). One
      // the engine holds is deleted, its files with the answer. A complete
      // file stays. A task the engine holds for a file the new plan keeps
      // stays with its file and bitmap: the new package's add finds it there
      // and starts it. An idle one goes at once; a running one is stopped
      // first, and kept aside until the stop answered.
      if (g.kept_by_new_plan && In(from, {packet_added, packet_stopped}))
        return PackageMove(k_package_erased);
      if (g.kept_by_new_plan && In(from, {packet_staring, packet_downloading}))
        return PackageMove(packet_stoping, {pe::send_stop_task, pe::retire});
      if (g.kept_by_new_plan && from == packet_stoping)
        return PackageMove(from, {pe::retire});
      if (In(from, {packet_none, packet_loaded, packet_download_seed, packet_seed_ready}))
        return PackageMove(k_package_erased, {pe::delete_files});
      if (from == packet_adding)
        return PackageMove(from, {pe::retire});
      if (In(from, {packet_added, packet_staring, packet_downloading, packet_stoping,
                    packet_stopped}))
        return PackageMove(packet_deleteing, {pe::send_delete_task, pe::retire});
      if (from == packet_completed)
        return PackageMove(k_package_erased);
      break;
    case package_trigger::seed_answer:
      if (from != packet_download_seed)
        break;
      if (g.seed_empty) {
        if (g.download_held)
          return PackageMove(from);
        return PackageMove(packet_none, {pe::report_error});
      }
      if (!g.seed_parsed)
        return PackageMove(from, {pe::report_error});
      if (g.download_held)
        return PackageMove(packet_seed_ready, {pe::keep_seed});
      return PackageMove(packet_seed_ready, {pe::keep_seed, pe::next_step});
    case package_trigger::add_result:
      // Only the add in flight is answered; a package of a replaced plan
      // is deleted once its add was answered, unless the new plan keeps its
      // task and files: then nothing is deleted, whatever the answer, and
      // the new plan's add of the key goes.
      if (from != packet_adding)
        break;
      if (g.replaced_plan && g.kept_by_new_plan)
        return PackageMove(k_package_erased);
      if (g.replaced_plan)
        return PackageMove(packet_deleteing, {pe::send_delete_task});
      if (g.engine_holds_file)
        return PackageMove(packet_completed);
      return PackageMove(g.stop_pending ? packet_stopped : packet_added);
    case package_trigger::start_result:
      if (from == packet_staring && !g.start_failed)
        return PackageMove(packet_downloading, {pe::mark_run});
      // Also a start the engine queued first, once it fails to launch.
      if (g.start_failed && (from == packet_staring ||
                             (from == packet_downloading && g.download_downloading)))
        return PackageMove(packet_added, {pe::zero_speed});
      break;
    case package_trigger::stop_task:
      if (from == packet_downloading)
        return PackageMove(packet_stoping, {pe::send_stop_task});
      break;
    case package_trigger::stop_result:
      if (from == packet_stoping)
        return PackageMove(packet_stopped, {pe::zero_speed});
      break;
    case package_trigger::delete_task:
      return PackageMove(packet_deleteing, {pe::send_delete_task});
    case package_trigger::delete_result:
      if (from == packet_deleteing)
        return PackageMove(k_package_erased, {pe::zero_speed, pe::delete_files});
      break;
    case package_trigger::completion:
      if (from != packet_deleteing)
        return PackageMove(packet_completed, {pe::mark_end, pe::zero_speed});
      break;
  }
  return package_move();
}

}  // namespace p2sp
