// The download controller of the root: the six download commands, their
// work on the worker, the limit on active downloads with its waiting queue,
// and the internal operations on the download map. add_task decides on the
// caller's (window) thread from the stored game; its index refresh runs on a
// fetch thread, everything else on the worker.
#include <chrono>
#include <memory>
#include <set>
#include <utility>

#include "base/file_path.h"
#include "base/file_util.h"
#include "base/logging.h"
#include "base/plain_file_name.h"
#include "base/string_number_conversions.h"
#include "base/time.h"
#include "vudoz2iderovuvdelegate/p2sp_check_games.h"
#include "vudoz2iderovuvdelegate/p2sp_engine_delegate.h"
#include "vudoz2iderovuvdelegate/p2sp_local_reader.h"
#include "vudoz2iderovuvdelegate/p2sp_root.h"
#include "vudoz2iderovuvdelegate/p2sp_xmlgameindex.h"
#include "vudoz2iderovuvdelegate/p2sp_xmlseed.h"

namespace p2sp {

namespace {

bool IsActive(int status) {
  return status >= download_adding && status <= download_stoping;
}

unsigned ActiveDownloadLimit() {
  std::string text;
  int limit = 0;
  if (!get_config_value(k_config_max_active_downloads, &text) ||
      !base::StringToInt(text, &limit))
    return 3;
  return static_cast<unsigned>(limit);
}

}  // namespace

did root::add_task(gid id, bool pre, p2sp_error* err) {
  std::shared_ptr<download> record(new download);
  record->gid_ = id;
  record->pre_ = pre;
  record->times_.start_ = base::Time::Now().ToInternalValue();
  // The game's folder is checked by reads begun from now on (those of a
  // refresh the caller starts next will do).
  const auto asked = std::chrono::steady_clock::now();
  take_move(record.get(), download_trigger::add_task, download_guard());
  // The stored game decides at once; its index is fetched again off this
  // thread, and what that finds is reported through on_download_added.
  std::shared_ptr<game> g(new game);
  const p2sp_error result =
      _get_game(id, g.get()) ? _take_range(*g, record.get()) : p2sp_err_no_game;
  did existing = k_no_did;
  version from, to;
  // Nothing here looks at the disk (a hung network folder would hold the
  // caller's window): the installer finds out whether a completed download's
  // package is still there.
  const bool found =
      result == p2sp_err_ok && _find_download_of_game(id, pre, &existing, &from, &to);
  if (found) {
    if (from <= record->sver_ && to >= record->ever_) {
      if (err)
        *err = p2sp_err_download_exists;
      return existing;
    }
    // The new plan replaces the existing download under its did; a stop
    // given until then holds for it.
    record->did_ = existing;
    record->replanned_ = true;
    base::AutoLock hold(maps_lock_);
    ++replans_[existing].pending;
  } else if (result == p2sp_err_ok) {
    std::unique_ptr<download> stored(new download(*record));
    record->did_ = _insert_new_download(std::move(stored));
  }
  if (err)
    *err = result;
  if (result != p2sp_err_ok)
    return k_no_did;
  const did new_id = record->did_;
  _start_fetch_thread([this, record, g, asked] {
    // A failed refresh plans with the stored game.
    game refreshed;
    const bool fresh = _refresh_game_index(record->gid_, asked, &refreshed);
    // The root is going: no plan is made, nor any file of it.
    if (_stop_requested())
      return;
    if (fresh)
      *g = refreshed;
    _post_function([this, record, g, fresh] { _on_add_task(record, g, fresh); });
  });
  return new_id;
}

p2sp_error root::_take_range(const game& g, download* record) {
  if (g.local_state_ == local_playable)
    return p2sp_err_up_to_date;
  if (!record->pre_) {
    record->sver_ = g.local_ver_;
    record->ever_ = g.server_ver_;
    return p2sp_err_ok;
  }
  record->sver_ = g.server_ver_;
  if (!find_predownload_target(g, g.server_ver_, &record->ever_))
    return p2sp_err_no_pre_package;
  return p2sp_err_ok;
}

void root::start_task(did id) {
  _post_function([this, id] { _start_task(id); });
}

void root::stop_task(did id) {
  _post_function([this, id] { _stop_task(id); });
}

void root::delete_task(did id, p2sp_error err) {
  _post_function([this, id, err] { _delete_task(id, err); });
}

void root::stop_all_tasks() {
  _post_function([this] { _stop_all_tasks(); });
}

void root::start_all_tasks() {
  _post_function([this] { _start_all_tasks(); });
}

void root::_on_add_task(std::shared_ptr<download> record,
                        std::shared_ptr<game> g,
                        bool refreshed) {
  const did id = record->did_;
  bool stop_held = false;
  {
    base::AutoLock hold(maps_lock_);
    auto replan = replans_.find(id);
    if (replan != replans_.end()) {
      stop_held = replan->second.stopped;
      if (--replan->second.pending == 0)
        replans_.erase(replan);
    }
    // Deleted by the user while the index was fetched: nothing to report.
    if (!_find_download(id))
      return;
  }
  // The refreshed index may have moved the game on: the range is taken
  // again from it.
  const p2sp_error range = refreshed ? _take_range(*g, record.get()) : p2sp_err_ok;
  plan chain;
  if (range != p2sp_err_ok) {
    _report_add_error(id, range);
  } else if (!plan_update(*g, record->sver_, record->ever_, &chain, true)) {
    _report_add_error(id, p2sp_err_no_update_path);
  } else if (!_build_packets(*g, record.get(), chain)) {
    _report_add_error(id, p2sp_err_download_setup);
  } else {
    // A download being deleted meanwhile stays so; one that is gone is
    // reported by the step (15).
    _replace_download(id, *record, stop_held);
    _advance_download(id);
  }
}

void root::_report_add_error(did id, p2sp_error err) {
  base::AutoLock hold(maps_lock_);
  download* d = _find_download(id);
  if (d) {
    _apply(d, download_trigger::add_failed, download_guard(), err);
    return;
  }
  // Deleted meanwhile: still reported.
  _post_function([this, id, err] { _notify_download_added(id, err); });
}

bool root::_apply(download* d,
                  download_trigger trigger,
                  const download_guard& guard,
                  p2sp_error err) {
  maps_lock_.AssertAcquired();
  const download_move move = take_move(d, trigger, guard);
  if (!move.matched)
    return false;
  const did id = d->did_;
  for (download_effect effect : move.effects) {
    switch (effect) {
      case download_effect::post_on_add_task:
        break;  // add_task posts it with the planned record
      case download_effect::notify_added_error:
        _post_function([this, id, err] { _notify_download_added(id, err); });
        break;
      case download_effect::notify_added:
        d->report_added_ = false;
        _post_function([this, id] { _notify_download_added(id, p2sp_err_ok); });
        break;
      case download_effect::notify_started_queued:
        _post_function([this, id] { _notify_download_started(id, p2sp_err_queued); });
        break;
      case download_effect::notify_started:
        d->report_started_ = false;
        _post_function([this, id] { _notify_download_started(id, p2sp_err_ok); });
        break;
      case download_effect::notify_stopped:
        _post_function([this, id] { _notify_download_stoped(id, p2sp_err_ok); });
        break;
      case download_effect::notify_removed:
        _post_function([this, id] { _notify_download_removed(id, p2sp_err_ok); });
        break;
      case download_effect::notify_completed:
        _post_function([this, id] { _notify_download_completed(id); });
        break;
      case download_effect::notify_file_error: {
        const p2sp_error reported = is_file_error_code(err) ? err : p2sp_err_file_create;
        d->file_error_ = reported;
        _post_function([this, id, reported] { _notify_download_error(id, reported); });
        break;
      }
      case download_effect::notify_engine_missing:
        _post_function(
            [this, id] { _notify_download_error(id, p2sp_err_engine_missing); });
        break;
      case download_effect::notify_http_error:
        _post_function(
            [this, id] { _notify_download_error(id, p2sp_err_http_download); });
        break;
      case download_effect::save_downloads:
        _post_function([this] { _save_downloads(); });
        break;
      case download_effect::save_downloads_now:
        _save_downloads();
        break;
      case download_effect::start_next_waiting:
        _post_function([this] { _start_next_waiting(); });
        break;
      case download_effect::update_total_speed:
        _update_total_speed();
        break;
      case download_effect::start_task:
        start_task(id);
        break;
      case download_effect::stop_task:
        stop_task(id);
        break;
      case download_effect::advance:
        _post_function([this, id] { _advance_download(id); });
        break;
      case download_effect::clear_command:
        d->command_ = 0;
        break;
      case download_effect::mark_stop:
        d->command_ = download_stoping;
        break;
      case download_effect::mark_start:
        d->command_ = download_starting;
        break;
      case download_effect::mark_delete:
        d->command_ = download_deleteing;
        break;
      case download_effect::delete_held:
        _post_function([this, id] {
          base::AutoLock hold(maps_lock_);
          download* held = _find_download(id);
          if (held)
            _delete_if_held(held);
        });
        break;
      case download_effect::rearm_started_report:
        d->report_started_ = true;
        break;
      case download_effect::zero_speed:
        d->speed_ = speed_status();
        break;
      case download_effect::send_stop_task:
        // The first package that is not complete: downloading, by the guard.
        for (auto& entry : d->packages_) {
          if (entry.second.status_ != packet_completed) {
            _apply(d, &entry.second, package_trigger::stop_task, package_guard());
            break;
          }
        }
        break;
      case download_effect::delete_packages:
        for (auto& entry : d->packages_)
          _apply(d, &entry.second, package_trigger::delete_task, package_guard());
        break;
      case download_effect::remove:
        _remove_download(id);
        d = nullptr;
        break;
    }
  }
  return true;
}

bool root::_build_packets(const game& g, download* d, const plan& chain) {
  std::map<int, task_downloading> packages;
  uintx64 size = 0;
  for (const auto& step : chain) {
    auto task = g.tasks_.find(step.second);
    // The key also names the package's bitmap file: one plain name only.
    if (task == g.tasks_.end() || !base::IsPlainFileName(step.second))
      return false;
    task_downloading td(task->second);
    td.did_ = d->did_;
    take_move(&td, package_trigger::built, package_guard());
    size += td.size_;
    const int index = static_cast<int>(packages.size());
    packages[index] = td;
  }
  d->packages_.swap(packages);
  d->size_ = size;
  return true;
}

void root::_start_task(did id) {
  base::AutoLock hold(maps_lock_);
  download* d = _find_download(id);
  if (!d)
    return;
  download_guard guard;
  guard.below_limit = _can_start_download(d);
  if (_apply(d, download_trigger::start_task, guard))
    _note_command_for_replan(d, replan_command::start);
}

void root::_stop_task(did id) {
  base::AutoLock hold(maps_lock_);
  download* d = _find_download(id);
  if (d && _begin_stop(d))
    _note_command_for_replan(d, replan_command::stop);
}

bool root::_begin_stop(download* d) {
  maps_lock_.AssertAcquired();
  const did id = d->did_;
  // The walk passes complete packages and ends at the first other one.
  task_downloading* td = nullptr;
  for (auto& entry : d->packages_) {
    if (entry.second.status_ != packet_completed) {
      td = &entry.second;
      break;
    }
  }
  download_guard guard;
  guard.package_downloading = td && td->status_ == packet_downloading;
  const uint64_t serial = stop_serial_ + 1;
  if (!_apply(d, download_trigger::stop_task, guard))
    return false;
  stop_serial_ = serial;
  _forget_stop(id);
  pending_stops_[id] = serial;
  // An engine that never answers this stop does not keep the download
  // stopping for ever.
  const std::string key = td->md5_;
  _post_delayed(
      serial, [this, id, key, serial] { _on_stop_timed_out(id, key, serial); },
      stop_timeout_ms_);
  return true;
}

void root::_on_stop_timed_out(did id, std::string key, uint64_t serial) {
  base::AutoLock hold(maps_lock_);
  auto pending = pending_stops_.find(id);
  if (pending == pending_stops_.end() || pending->second != serial)
    return;
  download* d = _find_download(id);
  task_downloading* td = _pre_lock_task_downloading(key);
  if (!d || !td || td->did_ != id || d->status_ != download_stoping ||
      td->status_ != packet_stoping)
    return;
  LOG(WARNING) << "the engine did not answer the stop of " << key;
  _finish_stop(d, td);
}

void root::_forget_stop(did id) {
  maps_lock_.AssertAcquired();
  auto pending = pending_stops_.find(id);
  if (pending == pending_stops_.end())
    return;
  delays_.cancel(pending->second);
  pending_stops_.erase(pending);
}

void root::_finish_stop(download* d, task_downloading* td) {
  maps_lock_.AssertAcquired();
  _forget_stop(d->did_);
  // A package that completed meanwhile stays complete.
  _apply(d, td, package_trigger::stop_result, package_guard());
  download_guard guard;
  guard.command = d->command_;
  auto given_up = http_given_up_.find(d->did_);
  guard.server_failed = given_up != http_given_up_.end() && given_up->second;
  _apply(d, download_trigger::stop_result, guard);
}

void root::_delete_task(did id, p2sp_error err) {
  base::AutoLock hold(maps_lock_);
  download* d = _find_download(id);
  if (!d)
    return;
  download_guard guard;
  guard.forced = err != p2sp_err_ok;
  guard.has_packages = !d->packages_.empty();
  const int from = d->status_;
  if (!_apply(d, download_trigger::delete_task, guard)) {
    DCHECK(false) << "delete_task: download " << id << " is in status " << from;
    return;
  }
  // A stop in flight no longer times out into a stopped download.
  _forget_stop(id);
  // A delete held for the next step goes now when the step waits for its
  // files' preparation, which may wait long in their folder: the package
  // being prepared is not the engine's yet.
  download* held = steps_out_.count(id) ? _find_download(id) : nullptr;
  if (held)
    _delete_if_held(held);
}

// Each download's row depends on its own status only, so one pass does
// what the two passes (waiting ones first) do.
void root::_stop_all_tasks() {
  base::AutoLock hold(maps_lock_);
  for (auto& entry : downloads_) {
    download* d = entry.second.get();
    download_guard guard;
    guard.command = d->command_;
    if (_apply(d, download_trigger::stop_all_tasks, guard))
      _note_command_for_replan(d, replan_command::stop);
  }
}

void root::_note_command_for_replan(const download* d, replan_command command) {
  maps_lock_.AssertAcquired();
  auto replan = replans_.find(d->did_);
  if (replan == replans_.end())
    return;
  // A download still being added carries a stop in its command instead.
  replan->second.stopped =
      command == replan_command::stop &&
      (d->status_ == download_downloading || d->status_ == download_stoping ||
       d->status_ == download_stopped);
}

bool root::_delete_if_held(download* d) {
  maps_lock_.AssertAcquired();
  if (d->command_ != download_deleteing ||
      (d->status_ != download_adding && d->status_ != download_starting))
    return false;
  download_guard guard;
  guard.forced = true;
  guard.has_packages = !d->packages_.empty();
  _apply(d, download_trigger::delete_task, guard);
  return true;
}

void root::_start_all_tasks() {
  base::AutoLock hold(maps_lock_);
  for (auto& entry : downloads_) {
    download* d = entry.second.get();
    if (_apply(d, download_trigger::start_all_tasks, download_guard()))
      _note_command_for_replan(d, replan_command::start);
  }
}

void root::_start_next_waiting() {
  base::AutoLock hold(maps_lock_);
  for (auto& entry : downloads_) {
    download* d = entry.second.get();
    if (_apply(d, download_trigger::start_next_waiting, download_guard()))
      return;
  }
}

bool root::_get_game(gid id, game* out) {
  base::AutoLock hold(maps_lock_);
  auto it = games_.find(id);
  if (it == games_.end())
    return false;
  *out = it->second;
  return true;
}

bool root::_refresh_game_index(gid id,
                               std::chrono::steady_clock::time_point asked,
                               game* out) {
  game_map fresh;
  if (!_get_game(id, &fresh[id]))
    return false;
  // The index read again lists the game's packages: one the server no
  // longer offers is gone.
  fresh[id].tasks_.clear();
  start_params params;
  load_start_params(&params);
  p2sp_error err = p2sp_err_ok;
  {
    engine_throttle_guard guard(engine_.get());
    if (!_fetch_game_indexes(params.game_task_list_url_, &fresh, &err, nullptr))
      return false;
  }
  game& g = fresh[id];
  // The game's folder is read by local_checks_ (or what reads of it began
  // since |asked| read), waited for as long as the start waits for it: a
  // folder that does not answer by then leaves the download planned with
  // the stored game.
  {
    game_map copies;
    copies[id] = g;
    copies[id].tasks_.clear();
    auto checks = std::make_shared<local_check_batch>(std::set<gid>{id});
    local_checks_->start_or_join(copies, checks, asked);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(start_check_wait_ms_);
    checks->wait_until(deadline, [this] { return _start_cancelled(); });
    std::shared_ptr<const remembered_local_reader> reads;
    if (!checks->answered(id, &reads) || !reads) {
      LOG(WARNING) << "game " << id << ": its folder did not answer the download's check";
      return false;
    }
    run_local_checks(&g, *reads);
  }
  base::AutoLock hold(maps_lock_);
  auto it = games_.find(id);
  if (it == games_.end())
    return false;
  // The catalogue stays within its bound: an index that would take it over
  // is not taken (the download plans with the stored game).
  const size_t stored = held_bytes(it->second);
  const size_t refreshed = held_bytes(g);
  const size_t others = catalogue_bytes_ > stored ? catalogue_bytes_ - stored : 0;
  if (others + refreshed > kMaxCatalogueBytes) {
    LOG(ERROR) << "game[" << id
               << "]'s new index not taken (p2sp_err_catalogue_full): the catalogue "
                  "would keep more than "
               << kMaxCatalogueBytes << " bytes";
    return false;
  }
  catalogue_bytes_ = others + refreshed;
  *out = g;
  it->second = g;
  return true;
}

bool root::_find_download_of_game(gid id,
                                  bool pre,
                                  did* out,
                                  version* sver,
                                  version* ever) {
  base::AutoLock hold(maps_lock_);
  if (!find_game(id))
    return false;
  // A completed download is still the game's (the installer takes it); one
  // being deleted no longer is.
  const download* d = find_download(id, [pre](const download& x) {
    return x.pre_ == pre && x.status_ != download_deleteing;
  });
  if (!d)
    return false;
  *out = d->did_;
  *sver = d->sver_;
  *ever = d->ever_;
  return true;
}

did root::_insert_new_download(std::unique_ptr<download> record) {
  base::AutoLock hold(maps_lock_);
  did id = next_did_;
  while (id == k_no_did || downloads_.count(id))
    ++id;
  next_did_ = id + 1;
  record->did_ = id;
  downloads_[id] = std::move(record);
  return id;
}

void root::_replace_download(did id, const download& record, bool stop_held) {
  base::AutoLock hold(maps_lock_);
  download* d = _find_download(id);
  if (!d)
    return;
  download_guard guard;
  guard.command = d->command_;
  guard.stop_held = stop_held;
  if (!next_move(d->status_, download_trigger::replaced, guard).matched)
    return;
  // The new plan is in place before the old packages go, so that the files
  // both plans use stay.
  std::map<int, task_downloading> old;
  old.swap(d->packages_);
  d->packages_ = record.packages_;
  _forget_stop(id);
  _apply(d, download_trigger::replaced, guard);
  for (auto& entry : old) {
    package_guard package;
    package.kept_by_new_plan = _plan_keeps_package(*d, entry.second);
    _apply(d, &entry.second, package_trigger::replaced, package);
  }
  // The new plan, reported as a new add; the status is the row's.
  d->gid_ = record.gid_;
  d->pre_ = record.pre_;
  d->sver_ = record.sver_;
  d->ever_ = record.ever_;
  d->progress_ = record.progress_;
  d->size_ = record.size_;
  d->times_ = record.times_;
  d->replanned_ = d->replanned_ || record.replanned_;
  _forget_server_answer(id);
  d->report_added_ = true;
  d->report_started_ = true;
}

download* root::_find_download(did id) {
  auto it = downloads_.find(id);
  return it == downloads_.end() ? nullptr : it->second.get();
}

bool root::_can_start_download(const download* starting) {
  maps_lock_.AssertAcquired();
  unsigned active = 0;
  for (const auto& entry : downloads_) {
    if (entry.second.get() == starting || IsActive(entry.second->status_))
      ++active;
  }
  return active < ActiveDownloadLimit();
}

void root::_remove_download(did id) {
  downloads_.erase(id);
  // A preparation still out for it is dropped when it answers.
  steps_out_.erase(id);
  _forget_stop(id);
  _forget_server_answer(id);
}

void root::_forget_server_answer(did id) {
  maps_lock_.AssertAcquired();
  http_given_up_.erase(id);
  server_status_reported_.erase(id);
  if (download* d = _find_download(id))
    d->server_answer_ = server_answer();
}

void root::_update_total_speed() {
  int download_total = 0;
  int upload_total = 0;
  for (const auto& entry : downloads_) {
    if (entry.second->status_ != download_downloading)
      continue;
    download_total += entry.second->speed_.download_speed_;
    upload_total += entry.second->speed_.upload_speed_;
  }
  if (download_total == total_download_speed_ && upload_total == total_upload_speed_)
    return;
  total_download_speed_ = download_total;
  total_upload_speed_ = upload_total;
  _post_function([this, download_total, upload_total] {
    _notify_total_speed(static_cast<unsigned>(download_total),
                        static_cast<unsigned>(upload_total));
  });
}

}  // namespace p2sp
