// The download and package state machines, row by row in the order of
// their tables. A move is written "<to>: <effects>" ("removed" and
// "erased" for a record that goes, "no row" when nothing changes); a guard
// names the facts that hold ("command 7", "below_limit", ...).
#include "vudoz2iderovuvdelegate/p2sp_transitions.h"

#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace p2sp {
namespace {

// One name per download_effect, in its order.
// clang-format off
const char* const kDownloadEffects[] = {
    "post_on_add_task",
    "notify_added_error",
    "notify_added",
    "notify_started_queued",
    "notify_started",
    "notify_stopped",
    "notify_removed",
    "notify_completed",
    "notify_file_error",
    "notify_engine_missing",
    "notify_http_error",
    "save_downloads",
    "save_downloads_now",
    "start_next_waiting",
    "update_total_speed",
    "start_task",
    "stop_task",
    "advance",
    "clear_command",
    "mark_stop",
    "mark_start",
    "mark_delete",
    "delete_held",
    "rearm_started_report",
    "zero_speed",
    "send_stop_task",
    "delete_packages",
    "remove",
};
// clang-format on

const char* const kPackageEffects[] = {
    "next_package",      "fetch_seed",     "report_error",     "keep_error",
    "step_ends_quietly", "keep_seed",      "next_step",        "send_add_task_ex",
    "send_start_task",   "send_stop_task", "send_delete_task", "mark_run",
    "mark_end",          "zero_speed",     "delete_files",     "retire",
    "wait_for_replaced",
};

template <typename Move>
std::string Describe(const Move& move,
                     int gone,
                     const char* gone_name,
                     const char* const* names) {
  if (!move.matched)
    return "no row";
  std::ostringstream text;
  if (move.to == gone)
    text << gone_name;
  else
    text << move.to;
  text << ":";
  for (auto effect : move.effects)
    text << " " << names[static_cast<int>(effect)];
  return text.str();
}

bool Has(const std::string& words, const std::string& word) {
  std::istringstream in(words);
  std::string w;
  while (in >> w) {
    if (w == word)
      return true;
  }
  return false;
}

download_guard DownloadGuard(const std::string& facts) {
  download_guard g;
  if (Has(facts, "7"))
    g.command = download_stoping;
  if (Has(facts, "4"))
    g.command = download_starting;
  if (Has(facts, "6"))
    g.command = download_deleteing;
  g.below_limit = Has(facts, "below_limit");
  g.forced = Has(facts, "forced");
  g.has_packages = Has(facts, "has_packages");
  g.package_downloading = Has(facts, "package_downloading");
  g.first_report = Has(facts, "first_report");
  g.valid = Has(facts, "valid");
  g.stop_held = Has(facts, "stop_held");
  g.server_failed = Has(facts, "server_failed");
  g.file_failed = Has(facts, "file_failed");
  return g;
}

package_guard PackageGuard(const std::string& facts) {
  package_guard g;
  g.files_complete = Has(facts, "files_complete");
  g.prepare_error = Has(facts, "prepare_error");
  g.seed_empty = Has(facts, "seed_empty");
  g.seed_parsed = Has(facts, "seed_parsed");
  g.download_held = Has(facts, "download_held");
  g.engine_holds_file = Has(facts, "engine_holds_file");
  g.stop_pending = Has(facts, "stop_pending");
  g.start_failed = Has(facts, "start_failed");
  g.download_downloading = Has(facts, "download_downloading");
  g.replaced_plan = Has(facts, "replaced_plan");
  g.key_retiring = Has(facts, "key_retiring");
  g.kept_by_new_plan = Has(facts, "kept_by_new_plan");
  return g;
}

TEST(TransitionsTest, Downloads) {
  typedef download_trigger t;
  const struct Row {
    std::vector<int> from;  // 0: no record yet
    download_trigger trigger;
    const char* guard;
    const char* move;
  } rows[] = {
      {{0}, t::add_task, "", "2: post_on_add_task"},
      // Planning or building failed: reported, then force-deleted.
      {{2}, t::add_failed, "", "2: notify_added_error"},
      {{2, 4}, t::step_adds_package, "", "2:"},
      {{2, 4},
       t::step_completes,
       "",
       "10: update_total_speed save_downloads notify_completed start_next_waiting"},
      {{2}, t::add_result, "command 7", "8: clear_command"},
      {{2}, t::add_result, "first_report", "4: start_task notify_added save_downloads"},
      {{2}, t::add_result, "", "4: start_task save_downloads"},
      {{8, 4}, t::start_task, "below_limit", "4: advance"},
      {{8, 4}, t::start_task, "", "9: notify_started_queued"},
      {{4}, t::start_result, "command 7", "5: clear_command stop_task"},
      {{4}, t::start_result, "first_report", "5: notify_started"},
      {{4}, t::start_result, "", "5:"},
      {{5}, t::stop_task, "package_downloading", "7: send_stop_task"},
      {{7},
       t::stop_result,
       "command 4",
       "8: zero_speed rearm_started_report clear_command start_task"},
      {{7},
       t::stop_result,
       "",
       "8: zero_speed rearm_started_report clear_command notify_stopped "
       "start_next_waiting update_total_speed"},
      // Also the user's cancel of a download being added or started, and
      // the delete of a completed one that was not installed.
      {{4, 5, 8, 9, 10},
       t::delete_task,
       "has_packages",
       "6: save_downloads_now delete_packages"},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       t::delete_task,
       "forced has_packages",
       "6: delete_packages"},
      {{2, 4, 5, 8, 9, 10},
       t::delete_task,
       "",
       "removed: remove notify_removed start_next_waiting update_total_speed"},
      {{6},
       t::last_package_deleted,
       "",
       "removed: remove save_downloads notify_removed start_next_waiting "
       "update_total_speed"},
      {{1, 2, 3, 4, 5, 8, 9, 10}, t::package_completed, "", "2: zero_speed advance"},
      {{9}, t::stop_all_tasks, "", "8:"},
      {{5}, t::stop_all_tasks, "", "5: stop_task"},
      {{2}, t::stop_all_tasks, "", "2: mark_stop"},
      {{4}, t::stop_all_tasks, "", "4: mark_stop"},
      {{6}, t::stop_all_tasks, "", "6: mark_stop"},
      {{7}, t::stop_all_tasks, "", "7: mark_stop"},
      {{8}, t::start_all_tasks, "", "8: start_task"},
      {{7}, t::start_all_tasks, "", "7: mark_start"},
      {{9}, t::start_next_waiting, "", "4: start_task"},
      {{2}, t::step_failed, "", "2: notify_added_error"},
      {{4}, t::step_failed, "", "4: notify_added_error"},
      // A later package's file cannot be made: stopped, kept for a start.
      {{2, 4},
       t::step_failed,
       "file_failed",
       "8: zero_speed clear_command rearm_started_report notify_file_error "
       "start_next_waiting update_total_speed"},
      {{0}, t::restored, "", "1:"},
      {{1}, t::restored, "valid", "8:"},
      {{1}, t::restored, "", "removed: remove"},
      // Rows of our own: an add answer for a seed the engine cannot use, a
      // start that cannot make its file (also once a queued start is
      // launched), and the commands that meet a status without a row.
      {{2}, t::add_refused, "", "2: notify_added_error"},
      {{2, 4},
       t::engine_refused,
       "",
       "8: clear_command notify_engine_missing start_next_waiting"},
      {{1, 3, 5, 6, 7, 8, 9, 10}, t::engine_refused, "", "no row"},
      {{4, 5},
       t::start_failed,
       "",
       "8: zero_speed clear_command rearm_started_report notify_file_error "
       "start_next_waiting update_total_speed"},
      {{1, 2, 3, 5, 6, 7, 9, 10}, t::start_task, "below_limit", "no row"},
      {{1, 2, 3, 4, 6, 7, 8, 9, 10}, t::stop_task, "package_downloading", "no row"},
      {{5}, t::stop_task, "", "no row"},
      {{1, 3, 6, 7}, t::delete_task, "has_packages", "no row"},
      // A delete asked while a new download's packages are fetched or added
      // holds until that work answers; a stop does not undo it.
      {{2}, t::delete_task, "has_packages", "2: mark_delete"},
      {{2}, t::add_result, "command 6", "2: delete_held"},
      {{2, 4, 6, 7}, t::stop_all_tasks, "command 6", "no row"},
      {{6, 7}, t::package_completed, "", "no row"},
      {{1, 3, 8, 10}, t::stop_all_tasks, "", "no row"},
      // A new plan of the game takes the download's place (its old
      // packages then take their own rows).
      {{1, 2, 3, 4, 5, 7, 8, 9, 10}, t::replaced, "", "2: zero_speed update_total_speed"},
      {{6}, t::replaced, "", "no row"},
      {{2}, t::replaced, "command 6", "no row"},
      // A stop that took the download out of its run while the new plan was
      // made holds: it stays stopped, its stop reported once.
      {{5, 7},
       t::replaced,
       "stop_held",
       "8: zero_speed clear_command notify_stopped start_next_waiting "
       "update_total_speed"},
      {{8}, t::replaced, "stop_held", "8: zero_speed clear_command update_total_speed"},
      {{1, 2, 3, 4, 9, 10}, t::replaced, "stop_held", "2: zero_speed update_total_speed"},
      {{6}, t::replaced, "stop_held", "no row"},
      // The root's own stop of a download whose server gave no good data and
      // no peer sends any: its answer reports the failure.
      {{7},
       t::stop_result,
       "server_failed",
       "8: zero_speed rearm_started_report clear_command notify_http_error "
       "start_next_waiting update_total_speed"},
      {{7},
       t::stop_result,
       "command 4 server_failed",
       "8: zero_speed rearm_started_report clear_command start_task"},
  };
  for (const Row& row : rows) {
    for (int from : row.from) {
      SCOPED_TRACE(std::to_string(from) + " " +
                   std::to_string(static_cast<int>(row.trigger)) + " [" + row.guard +
                   "]");
      EXPECT_EQ(row.move, Describe(next_move(from, row.trigger, DownloadGuard(row.guard)),
                                   k_download_removed, "removed", kDownloadEffects));
    }
  }
}

TEST(TransitionsTest, Packages) {
  typedef package_trigger t;
  const struct Row {
    std::vector<int> from;  // -1: no record yet
    package_trigger trigger;
    const char* guard;
    const char* move;
  } rows[] = {
      {{-1}, t::built, "", "0:"},
      {{0}, t::restored, "", "2:"},
      {{2}, t::restored, "files_complete", "9:"},
      {{2}, t::restored, "", "no row"},
      {{3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, t::restored, "files_complete", "no row"},
      {{0, 2}, t::step, "files_complete", "9: next_package"},
      {{0}, t::step, "prepare_error", "0: keep_error report_error"},
      {{2}, t::step, "prepare_error", "2: keep_error report_error"},
      {{0, 2}, t::step, "", "3: fetch_seed"},
      {{3}, t::seed_answer, "seed_empty", "0: report_error"},
      {{3}, t::seed_answer, "seed_empty download_held", "3:"},
      {{3}, t::seed_answer, "", "3: report_error"},
      {{3}, t::seed_answer, "seed_parsed", "4: keep_seed next_step"},
      {{3}, t::seed_answer, "seed_parsed download_held", "4: keep_seed"},
      {{4}, t::step, "prepare_error", "4: report_error"},
      {{4}, t::step, "", "5: send_add_task_ex"},
      {{5}, t::add_result, "engine_holds_file", "9:"},
      {{5}, t::add_result, "", "6:"},
      {{5}, t::add_result, "engine_holds_file stop_pending", "9:"},
      {{5}, t::add_result, "stop_pending", "11:"},
      {{6, 11}, t::step, "", "7: send_start_task"},
      {{7}, t::start_result, "", "8: mark_run"},
      {{8}, t::stop_task, "", "10: send_stop_task"},
      {{10}, t::stop_result, "", "11: zero_speed"},
      {{0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       t::delete_task,
       "",
       "12: send_delete_task"},
      {{12}, t::delete_result, "", "erased: zero_speed delete_files"},
      {{0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, t::completion, "", "9: mark_end zero_speed"},
      {{1}, t::step, "", "1: step_ends_quietly"},
      {{3}, t::step, "", "3: step_ends_quietly"},
      {{5}, t::step, "", "5: step_ends_quietly"},
      {{7}, t::step, "", "7: step_ends_quietly"},
      {{8}, t::step, "", "8: step_ends_quietly"},
      {{10}, t::step, "", "10: step_ends_quietly"},
      {{12}, t::step, "", "12: step_ends_quietly"},
      // Rows of our own: a complete package is passed over by the step; a
      // start that cannot make its file, also once a queued start is
      // launched; a package being deleted waits for its delete answer only;
      // answers that meet another status change nothing.
      {{9}, t::step, "", "9: next_package"},
      {{7}, t::start_result, "start_failed", "6: zero_speed"},
      {{8}, t::start_result, "start_failed download_downloading", "6: zero_speed"},
      {{8}, t::start_result, "start_failed", "no row"},
      {{8}, t::start_result, "", "no row"},
      {{12}, t::completion, "", "no row"},
      {{0, 2, 4, 5, 6, 7, 9, 10, 11, 12}, t::seed_answer, "seed_parsed", "no row"},
      {{0, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12}, t::stop_task, "", "no row"},
      {{0, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12}, t::stop_result, "", "no row"},
      {{0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, t::delete_result, "", "no row"},
      // No engine took the add or the start: the add goes again with the
      // next start, the start leaves the package stopped.
      {{5}, t::engine_refused, "", "4:"},
      {{7}, t::engine_refused, "", "11:"},
      {{0, 2, 3, 4, 6, 8, 9, 10, 11, 12}, t::engine_refused, "", "no row"},
      // The download's plan is replaced: nothing of the old package stays
      // behind but a complete file. What the engine holds is deleted, once
      // an add in flight was answered; until then the package is kept aside
      // and a new package of its key waits before its add.
      {{0, 2, 3, 4}, t::replaced, "", "erased: delete_files"},
      {{5}, t::replaced, "", "5: retire"},
      {{6, 7, 8, 10, 11}, t::replaced, "", "12: send_delete_task retire"},
      {{9}, t::replaced, "", "erased:"},
      {{12}, t::replaced, "", "no row"},
      // A task the engine holds for a file the new plan keeps stays there,
      // with its file and bitmap, for the new package's add: an idle one at
      // once, a running one stopped and kept aside until its stop answered.
      {{6, 11}, t::replaced, "kept_by_new_plan", "erased:"},
      {{0, 2, 3, 4}, t::replaced, "kept_by_new_plan", "erased: delete_files"},
      {{5}, t::replaced, "kept_by_new_plan", "5: retire"},
      {{7, 8}, t::replaced, "kept_by_new_plan", "10: send_stop_task retire"},
      {{10}, t::replaced, "kept_by_new_plan", "10: retire"},
      {{5}, t::add_result, "replaced_plan", "12: send_delete_task"},
      // One being added whose task and files the new plan keeps is let go
      // at its add answer, whatever the answer, with nothing deleted.
      {{5}, t::add_result, "replaced_plan kept_by_new_plan", "erased:"},
      {{5}, t::add_result, "replaced_plan kept_by_new_plan stop_pending", "erased:"},
      {{0, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12},
       t::add_result,
       "replaced_plan kept_by_new_plan",
       "no row"},
      {{0, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12}, t::add_result, "", "no row"},
      {{4}, t::step, "key_retiring", "4: wait_for_replaced"},
  };
  for (const Row& row : rows) {
    for (int from : row.from) {
      SCOPED_TRACE(std::to_string(from) + " " +
                   std::to_string(static_cast<int>(row.trigger)) + " [" + row.guard +
                   "]");
      EXPECT_EQ(row.move, Describe(next_move(from, row.trigger, PackageGuard(row.guard)),
                                   k_package_erased, "erased", kPackageEffects));
    }
  }
}

}  // namespace
}  // namespace p2sp
