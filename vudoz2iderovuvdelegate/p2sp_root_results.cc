// The root's handlers of the engine's answers and reports, posted by the
// engine binding from the engine's thread and run on the worker: they move
// package and download statuses, report to the delegate, send the analytics
// events and queue the follow-up commands.
#include "base/logging.h"
#include "base/time.h"
#include "base/utf_string_conversions.h"
#include "log_service/log.h"
#include "vudoz2iderovuv/src/engineInterface.h"
#include "vudoz2iderovuvdelegate/p2sp_root.h"

namespace p2sp {

namespace {

void AddProgress(progress_status* sum, const progress_status& p) {
  sum->verified_ += p.verified_;
  sum->http_received_ += p.http_received_;
  sum->http_verified_ += p.http_verified_;
  sum->p2p_received_ += p.p2p_received_;
  sum->p2p_verified_ += p.p2p_verified_;
}

// The engine's start answers that mean the task did not start or no longer
// runs: its file could not be created (or its disk is full), another
// program holds it, its save folder went away, refused writes or failed
// them with an I/O error while it ran, or the folder no longer holds the
// task's file (gone, or another file in its place), or the file met a limit
// (too large for its file system, no descriptor or memory left, a loop of
// symbolic links on its path).
bool StartFailed(int code) {
  return code == 6 || (code >= 17 && code <= 26);
}

// What the download's error report says for a failed start answer.
p2sp_error StartFailure(int code) {
  switch (code) {
    case 18:
      return p2sp_err_save_dir_lost;
    case 19:
      return p2sp_err_save_dir_not_writable;
    case 20:
      return p2sp_err_save_dir_io_error;
    case 17:
      return p2sp_err_file_in_use;
    case 21:
      return p2sp_err_file_gone;
    case 22:
      return p2sp_err_file_replaced;
    case 23:
      return p2sp_err_file_too_large;
    case 24:
      return p2sp_err_too_many_open_files;
    case 25:
      return p2sp_err_out_of_memory;
    case 26:
      return p2sp_err_path_link_loop;
    default:
      return p2sp_err_file_create;
  }
}

// The add answers of a seed the engine could not read or verify.
bool AddFailed(int code) {
  return code == 3 || code == 4;
}

}  // namespace

void root::_on_task_added(const task_status& ts) {
  DCHECK(worker_checker_.CalledOnValidThread());
  base::AutoLock hold(maps_lock_);
  task_downloading* td = _retired_package(ts.key_);
  download* d = nullptr;
  if (td) {
    // The add of a replaced plan's package: now the engine holds the task,
    // and it is deleted, unless the download's plan keeps it (its file may
    // hold much of the package): then the new plan's add of the key goes,
    // and finds the task there.
    d = _find_download(td->did_);
    package_guard retired;
    retired.replaced_plan = true;
    retired.kept_by_new_plan = d && _plan_keeps_package(*d, *td);
    if (retired.kept_by_new_plan) {
      if (_apply(d, td, package_trigger::add_result, retired) != package_outcome::no_row)
        _forget_retired(td);
      return;
    }
    if (d &&
        _apply(d, td, package_trigger::add_result, retired) != package_outcome::no_row)
      return;
    // Its download went meanwhile: the task goes all the same.
    if (!d && take_move(td, package_trigger::add_result, retired).matched) {
      const std::string key = td->md5_;
      if (!engine_->delete_task(key))
        _post_function([this, key] { _on_task_deleted(key); });
    }
    return;
  }
  if (!_find_package(ts.key_, package_lookup::live, &td, &d))
    return;
  if (AddFailed(ts.code_)) {
    // Ends like a seed that does not parse: reported, then deleted.
    _apply(d, download_trigger::add_refused, download_guard(), p2sp_err_seed_parse);
    return;
  }
  DCHECK(td->status_ == packet_adding) << "Check failed: td->status_ == packet_adding. ";
  package_guard package;
  package.engine_holds_file = ts.state_ == 5;
  package.stop_pending = d->command_ == download_stoping;
  // Only the package whose add is in flight takes the answer.
  if (_apply(d, td, package_trigger::add_result, package) == package_outcome::no_row)
    return;
  td->filename_ = base::UTF8ToWide(ts.file_name_);
  td->save_path_ = base::UTF8ToWide(ts.save_path_);
  if (!td->save_path_.empty() && td->save_path_.back() != u'/')
    td->save_path_.push_back(u'/');
  td->block_states_ = ts.blocks_;
  // The engine found the file whole: no progress comes for it.
  if (package.engine_holds_file)
    count_package_whole(d, td);
  download_guard guard;
  guard.command = d->command_;
  guard.first_report = d->report_added_;
  _apply(d, download_trigger::add_result, guard);
}

void root::_on_task_started(const task_status& ts) {
  DCHECK(worker_checker_.CalledOnValidThread());
  base::AutoLock hold(maps_lock_);
  // A task stopped for a new plan that failed meanwhile gets no stop answer.
  if (StartFailed(ts.code_) && _end_retired_stop(ts.key_))
    return;
  task_downloading* td = nullptr;
  download* d = nullptr;
  if (!_find_package(ts.key_, package_lookup::live, &td, &d))
    return;
  // A start the engine answered "queued" runs here already; its launch may
  // still fail, and that answer comes later. Any other late answer (the
  // package moved on meanwhile) has no row.
  package_guard package;
  package.start_failed = StartFailed(ts.code_);
  package.download_downloading = d->status_ == download_downloading;
  DCHECK(td->status_ == packet_staring || package.start_failed)
      << "Check failed: td && td->status_ == packet_staring. ";
  if (ts.task_id_ != 0)
    td->task_id_ = ts.task_id_;
  if (_apply(d, td, package_trigger::start_result, package) == package_outcome::no_row)
    return;
  if (package.start_failed) {
    _apply(d, download_trigger::start_failed, download_guard(), StartFailure(ts.code_));
    return;
  }
  // A new run: its servers have not answered yet, and its file has not
  // failed.
  _forget_server_answer(d->did_);
  d->file_error_ = p2sp_err_ok;
  td->block_states_ = ts.blocks_;
  download_guard guard;
  guard.command = d->command_;
  guard.first_report = d->report_started_;
  _apply(d, download_trigger::start_result, guard);
}

void root::_on_task_stopped(const task_status& ts) {
  DCHECK(worker_checker_.CalledOnValidThread());
  base::AutoLock hold(maps_lock_);
  if (_end_retired_stop(ts.key_))
    return;
  task_downloading* td = nullptr;
  download* d = nullptr;
  if (!_find_package(ts.key_, package_lookup::live, &td, &d))
    return;
  DCHECK(td->status_ == packet_stoping)
      << "Check failed: td && td->status_ == packet_stoping. ";
  DCHECK(d->status_ == download_stoping)
      << "Check failed: d && d->status_ == download_stoping. ";
  // A stop answered after its time-out, or after a completion took its
  // place, changes nothing.
  if (td->status_ != packet_stoping || d->status_ != download_stoping)
    return;
  _finish_stop(d, td);
}

void root::_on_task_deleted(const std::string& key) {
  DCHECK(worker_checker_.CalledOnValidThread());
  base::AutoLock hold(maps_lock_);
  task_downloading* td = _retired_package(key);
  download* d = nullptr;
  if (td) {
    if (td->status_ != packet_deleteing)
      return;  // still being added: this answer is not its delete's
    d = _find_download(td->did_);
    if (d)
      _apply(d, td, package_trigger::delete_result, package_guard());
    _forget_retired(td);
    return;
  }
  if (!_find_package(key, package_lookup::being_deleted, &td, &d))
    return;
  DCHECK(td->status_ == packet_deleteing)
      << "Check failed: td && td->status_ == packet_deleteing. ";
  DCHECK(d->status_ == download_deleteing)
      << "Check failed: d && d->status_ == download_deleteing. ";
  _apply(d, td, package_trigger::delete_result, package_guard());
  if (d->packages_.empty()) {
    _apply(d, download_trigger::last_package_deleted, download_guard());
  }
}

void root::_on_task_progress(const std::string& key, const progress_status& ps) {
  DCHECK(worker_checker_.CalledOnValidThread());
  base::AutoLock hold(maps_lock_);
  task_downloading* td = nullptr;
  download* d = nullptr;
  if (!_find_package(key, package_lookup::live, &td, &d))
    return;
  // Data from the server passed its checks: its error status is over.
  if (ps.http_verified_ > td->progress_.http_verified_)
    d->server_answer_.http_code_ = 0;
  td->progress_ = ps;
  progress_status sum;
  for (const auto& entry : d->packages_)
    AddProgress(&sum, entry.second.progress_);
  d->progress_ = sum;
  const float ratio =
      d->progress_.verified_ == d->size_
          ? 1.0f
          : static_cast<float>(static_cast<double>(d->progress_.verified_) /
                               static_cast<double>(d->size_));
  const did id = d->did_;
  _post_function([this, id, ratio] { _notify_download_progress(id, ratio); });
}

void root::_on_task_completed(const std::string& key, const progress_status& ps) {
  DCHECK(worker_checker_.CalledOnValidThread());
  _on_task_progress(key, ps);
  base::AutoLock hold(maps_lock_);
  // The engine answers no stop for a task that completed: the new plan's
  // add finds the file complete.
  if (_end_retired_stop(key))
    return;
  task_downloading* td = nullptr;
  download* d = nullptr;
  if (!_find_package(key, package_lookup::live, &td, &d))
    return;
  const bool was_stopping = td->status_ == packet_stoping;
  td->filename_ = td->file_name_;
  _apply(d, td, package_trigger::completion, package_guard());
  // The engine answers no stop for a task that completed: the completion is
  // the stop's answer.
  if (d->status_ == download_stoping && was_stopping) {
    _finish_stop(d, td);
    return;
  }
  _apply(d, download_trigger::package_completed, download_guard());
}

void root::_on_task_received(const std::string& key, const progress_status& ps) {
  DCHECK(worker_checker_.CalledOnValidThread());
  base::AutoLock hold(maps_lock_);
  task_downloading* td = nullptr;
  download* d = nullptr;
  if (!_find_package(key, package_lookup::live, &td, &d) ||
      td->status_ != packet_downloading)
    return;
  td->progress_ = ps;
  progress_status sum;
  for (const auto& entry : d->packages_)
    AddProgress(&sum, entry.second.progress_);
  d->progress_ = sum;
}

void root::_on_task_speed(const std::string& key, const speed_status& ss) {
  DCHECK(worker_checker_.CalledOnValidThread());
  base::AutoLock hold(maps_lock_);
  task_downloading* td = nullptr;
  download* d = nullptr;
  if (!_find_package(key, package_lookup::live, &td, &d))
    return;
  if (d->status_ == download_downloading && td->status_ == packet_downloading) {
    td->speed_ = ss;
    d->speed_ = ss;
    d->speed_told_ = speed_told_ = std::chrono::steady_clock::now();
  } else {
    td->speed_ = speed_status();
    d->speed_ = speed_status();
  }
  const did id = d->did_;
  _post_function([this, id, ss] {
    _notify_download_speed(id, static_cast<unsigned>(ss.download_speed_),
                           static_cast<unsigned>(ss.upload_speed_));
  });
  _update_total_speed();
  // The server gave up and no peer sends anything: the download stops, and
  // its stop's answer reports why. A start tries the server again.
  auto given_up = http_given_up_.find(id);
  if (given_up != http_given_up_.end() && !given_up->second && ss.p2p_speed_ <= 0 &&
      d->status_ == download_downloading && td->status_ == packet_downloading) {
    LOG(WARNING) << "the server of " << key
                 << " sends data that fails its checks and no peer sends any: stopped";
    given_up->second = _begin_stop(d);
  }
}

void root::_on_http_download_error(const std::string& key,
                                   int code,
                                   int http_status,
                                   bool http_given_up) {
  DCHECK(worker_checker_.CalledOnValidThread());
  // A server that cannot be reached is the row's "connecting": only what a
  // server answered is news.
  if (code != P2SPE_HTTPDOWNLOAD_RANGE_UNSUPPORTED &&
      code != P2SPE_HTTPDOWNLOAD_TRY_TIMES_OVERRUN)
    return;
  base::AutoLock hold(maps_lock_);
  task_downloading* td = nullptr;
  download* d = nullptr;
  if (!_find_package(key, package_lookup::live, &td, &d) ||
      d->status_ != download_downloading || td->status_ != packet_downloading)
    return;
  const did id = d->did_;
  if (code == P2SPE_HTTPDOWNLOAD_RANGE_UNSUPPORTED) {
    if (http_status == 0)
      return;
    // The connections retry as they did; the windows hear of it once a run.
    d->server_answer_.http_code_ = http_status;
    if (server_status_reported_.insert(id).second) {
      _post_function([this, id] { _notify_download_error(id, p2sp_err_http_download); });
    }
    return;
  }
  // Reported when the download stops for it (peers may still complete it).
  d->server_answer_.bad_data_ = true;
  if (http_given_up)
    http_given_up_.emplace(id, false);
}

void root::_report_task_statistics(uint64_t task_id,
                                   uint64_t http_received,
                                   uint64_t http_verified,
                                   uint64_t p2p_received,
                                   uint64_t p2p_verified) {
  DCHECK(worker_checker_.CalledOnValidThread());
  _analytics()->download(
      task_id, static_cast<int64>(http_received), static_cast<int64>(http_verified),
      static_cast<int64>(p2p_received), static_cast<int64>(p2p_verified));
}

void root::_report_session_speed(unsigned http_rate, unsigned p2p_rate) {
  DCHECK(worker_checker_.CalledOnValidThread());
  _analytics()->speed(http_rate, p2p_rate);
}

}  // namespace p2sp
