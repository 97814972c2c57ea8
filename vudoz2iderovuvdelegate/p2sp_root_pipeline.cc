// The package pipeline of the root: the step that moves a download to its
// next package (seed fetch, file preparation, engine add and start, the
// download's completion), the seed fetch on a thread of its own and its
// answer, the package files on disk, and the lookup by engine key. Runs on
// the worker under the maps lock, except the seed GET (a fetch thread) and
// every look at a download's folder (the file preparation, the files'
// delete: made by the look program, which folder_work_'s threads wait for
// on a pipe until a deadline), which may hang on a share: the windows'
// queries and the other downloads' steps go on meanwhile, and no thread of
// the program waits in the folder.
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/file_path.h"
#include "base/file_util.h"
#include "base/logging.h"
#include "base/string_util.h"
#include "base/time.h"
#include "base/utf_string_conversions.h"
#include "log_service/log.h"
#include "vudoz2iderovuvdelegate/p2sp_engine_delegate.h"
#include "vudoz2iderovuvdelegate/p2sp_folder_looks.h"
#include "vudoz2iderovuvdelegate/p2sp_package_paths.h"
#include "vudoz2iderovuvdelegate/p2sp_root.h"
#include "vudoz2iderovuvdelegate/p2sp_wininet_api.h"
#include "vudoz2iderovuvdelegate/p2sp_xmlseed.h"

namespace p2sp {

namespace {

void EndWithSeparator(base::string16* folder) {
  if (folder->empty() || folder->back() != u'/')
    folder->push_back(u'/');
}

}  // namespace

void root::_advance_download(did id) {
  _step(id, nullptr);
}

void root::_step(did id, const prepared_files* ready) {
  base::AutoLock hold(maps_lock_);
  download* d = _find_download(id);
  if (!d) {
    _post_function([this, id] { _notify_download_added(id, p2sp_err_no_download); });
    return;
  }
  // Its files are being prepared: their answer runs the step again.
  if (steps_out_.count(id))
    return;
  if (d->status_ != download_adding && d->status_ != download_starting)
    return;
  // A delete asked while the download was being fetched goes now, before
  // anything new starts.
  if (_delete_if_held(d))
    return;
  std::string default_folder;
  if (!get_config_value(k_config_default_save_path, &default_folder))
    DCHECK(false) << "no default save folder";
  // The folder of a download that holds data (added in this run, read from
  // the download list, or given a new plan) is not made again when it is
  // missing: it may be a disk's or a share's mount point. Only a new
  // download makes its folder.
  const bool make_folder = d->report_added_ && !d->restored_ && !d->replanned_;
  std::vector<int> indexes;
  for (const auto& entry : d->packages_)
    indexes.push_back(entry.first);
  for (const int index : indexes) {
    auto it = d->packages_.find(index);
    if (it == d->packages_.end())
      continue;
    task_downloading* td = &it->second;
    package_guard guard;
    package_event event;
    // A replaced plan's task of the same key may still write the files:
    // they are prepared once the engine answered for it.
    const bool retiring = _retired_package(td->md5_) != nullptr;
    guard.key_retiring = td->status_ == packet_seed_ready && retiring;
    if (retiring) {
      // Waits at its add; nothing is prepared meanwhile.
    } else if (td->status_ == packet_none || td->status_ == packet_loaded ||
               td->status_ == packet_seed_ready) {
      if (td->save_path_.empty())
        td->save_path_ = base::UTF8ToWide(default_folder);
      EndWithSeparator(&td->save_path_);
      // The preparation is taken only for the package it was made for, in
      // the download as it was then; else the files are prepared anew.
      const task_downloading* asked = ready ? &ready->package : nullptr;
      if (!asked || ready->index != index || ready->status != d->status_ ||
          ready->make_folder != make_folder || asked->md5_ != td->md5_ ||
          asked->status_ != td->status_ || asked->save_path_ != td->save_path_ ||
          asked->file_name_ != td->file_name_) {
        _prepare_in_folder(d, index, *td, make_folder);
        return;
      }
      // What the preparation takes from the folder.
      td->bbm_ = asked->bbm_;
      td->filename_ = asked->filename_;
      td->progress_.verified_ = asked->progress_.verified_;
      event.err = ready->err;
      guard.files_complete = ready->complete;
      ready = nullptr;
      guard.prepare_error = event.err != p2sp_err_ok;
      if (guard.files_complete)
        count_package_whole(d, td);
    } else if (td->status_ == packet_added || td->status_ == packet_stopped) {
      DCHECK(d->status_ == download_starting)
          << "Check failed: d->status_ == download_starting. ";
    }
    switch (_apply(d, td, package_trigger::step, guard, event)) {
      case package_outcome::work_started:
      case package_outcome::step_ended:
        return;
      default:
        break;  // the next package
    }
  }
  _apply(d, download_trigger::step_completes, download_guard());
}

void root::_prepare_in_folder(download* d,
                              int index,
                              const task_downloading& td,
                              bool make_folder) {
  maps_lock_.AssertAcquired();
  const did id = d->did_;
  auto prepared = std::make_shared<prepared_files>();
  prepared->serial = ++step_serial_;
  prepared->index = index;
  prepared->status = d->status_;
  prepared->make_folder = make_folder;
  prepared->package = td;
  steps_out_[id] = prepared->serial;
  folder_job job;
  const auto answer = [this, id, prepared]() -> std::function<void()> {
    return [this, id, prepared] { _on_files_prepared(id, prepared); };
  };
  if (folder_work_in_look_program_) {
    // The look program prepares the files; this thread waits on its pipe
    // until the deadline, then says the folder does not answer.
    auto call = std::make_shared<folder_look_call>();
    const std::chrono::milliseconds wait(folder_look_wait_ms_);
    job.work = [prepared, call, wait, answer]() -> std::function<void()> {
      task_downloading* package = &prepared->package;
      std::string bytes;
      const folder_look_call::outcome outcome =
          call->make(prepare_in_folder_arguments(package->save_path_, *package,
                                                 prepared->make_folder),
                     std::chrono::steady_clock::now() + wait,
                     folder_look_call::kMaxPreparationBytes, &bytes);
      if (outcome != folder_look_call::outcome::answered ||
          !take_folder_preparation(bytes, package, &prepared->complete, &prepared->err)) {
        prepared->complete = false;
        prepared->err = folder_look_failure(outcome, call->start_error());
      }
      return answer();
    };
    job.rest = [call]() -> wait_by {
      if (!call->running())
        return nullptr;
      return [call](std::chrono::steady_clock::time_point deadline) {
        return call->finish_by(deadline);
      };
    };
    // Behind work that waits for its folder as long as in the folder
    // itself, the folder does not answer.
    job.while_held = [prepared, answer]() -> std::function<void()> {
      prepared->err = p2sp_err_save_dir_not_answering;
      return answer();
    };
    job.held_wait = wait;
    job.not_run = job.while_held;
    folder_work_.run(td.save_path_, std::move(job));
    return;
  }
  // The preparation works on its own copy: a thread left in a folder that
  // does not answer touches nothing of the root's.
  job.work = [prepared, answer]() -> std::function<void()> {
    task_downloading* package = &prepared->package;
    prepared->complete = prepare_packet_files(package->save_path_, package,
                                              &prepared->err, prepared->make_folder);
    return answer();
  };
  job.not_run = [prepared, answer]() -> std::function<void()> {
    prepared->err = p2sp_err_file_create;
    return answer();
  };
  folder_work_.run(td.save_path_, std::move(job));
}

void root::_on_files_prepared(did id, std::shared_ptr<prepared_files> prepared) {
  {
    base::AutoLock hold(maps_lock_);
    auto out = steps_out_.find(id);
    // The download went (and its did may name another by now).
    if (out == steps_out_.end() || out->second != prepared->serial)
      return;
    steps_out_.erase(out);
  }
  _step(id, prepared.get());
}

void root::_stop_refused_download(download* d, task_downloading* td) {
  maps_lock_.AssertAcquired();
  _apply(d, td, package_trigger::engine_refused, package_guard());
  _apply(d, download_trigger::engine_refused, download_guard());
}

void root::_fetch_seed(const std::string& url,
                       did id,
                       int index,
                       const std::string& key) {
  std::string text;
  WininetHelper::FetchFailure failure = WininetHelper::FetchFailure::kNone;
  if (!_http_get_throttled(url, &text, &failure))
    text.clear();
  // The document (megabytes for a large package) is moved, not copied, on
  // its way to the package's record.
  _post_function([this, text = std::move(text), failure, id, index, key]() mutable {
    _on_seed_fetched(std::move(text), failure, id, index, key);
  });
}

void root::_on_seed_fetched(std::string text,
                            WininetHelper::FetchFailure failure,
                            did id,
                            int index,
                            const std::string& key) {
  base::AutoLock hold(maps_lock_);
  download* d = _find_download(id);
  if (!d)
    return;  // deleted meanwhile
  auto it = d->packages_.find(index);
  // The package may have been erased meanwhile, or a new plan's package of
  // another file taken its place: drop. (A new package of the same file
  // would fetch the same seed document.)
  if (it == d->packages_.end() || it->second.status_ != packet_download_seed ||
      it->second.md5_ != key)
    return;
  task_downloading& td = it->second;
  package_guard guard;
  guard.download_held = d->status_ == download_deleteing ||
                        d->status_ == download_stoping || d->status_ == download_stopped;
  guard.seed_empty = text.empty();
  if (!guard.seed_empty) {
    XmlParser parser;
    guard.seed_parsed = parse_seed(parser, text, &td);
  }
  package_event event;
  event.err = guard.seed_empty ? fetch_error(failure, p2sp_err_seed_download)
                               : p2sp_err_seed_parse;
  event.seed = std::move(text);
  _apply(d, &td, package_trigger::seed_answer, guard, event);
}

package_outcome root::_apply(download* d,
                             task_downloading* td,
                             package_trigger trigger,
                             const package_guard& guard,
                             const package_event& event) {
  maps_lock_.AssertAcquired();
  const package_move move = take_move(td, trigger, guard);
  if (!move.matched)
    return package_outcome::no_row;
  const did id = d->did_;
  package_outcome outcome = package_outcome::applied;
  for (package_effect effect : move.effects) {
    switch (effect) {
      case package_effect::next_package:
        outcome = package_outcome::next_package;
        break;
      case package_effect::fetch_seed: {
        start_params params;
        load_start_params(&params);
        std::string url = params.base_seed_url_;
        if (url.empty() || url.back() != '/')
          url += '/';
        url += "0/" + td->md5_ + ".xml";
        int index = 0;
        for (const auto& entry : d->packages_) {
          if (&entry.second == td)
            index = entry.first;
        }
        const std::string key = td->md5_;
        _start_fetch_thread(
            [this, url, id, index, key] { _fetch_seed(url, id, index, key); });
        return package_outcome::work_started;
      }
      case package_effect::wait_for_replaced:
        return package_outcome::work_started;
      case package_effect::retire:
        retired_.push_back(*td);
        if (td->status_ == packet_stoping)
          _await_retired_stop(td->md5_);
        break;
      case package_effect::report_error: {
        // A download the windows already list (reported added, read from
        // the list, or given a new plan) keeps its entry and what it holds
        // when a file cannot be made: it stops with the file's or the
        // folder's error. A new one's add fails with the file's error, which
        // the windows explain from the folder; one whose folder went away,
        // whose disk failed or whose look program is missing stops as a
        // listed one does, to go on once the folder, disk or look program is
        // back.
        const bool listed = !d->report_added_ || d->restored_ || d->replanned_;
        const bool folder_away = event.err == p2sp_err_save_dir_lost ||
                                 event.err == p2sp_err_save_dir_io_error ||
                                 event.err == p2sp_err_save_dir_not_answering ||
                                 event.err == p2sp_err_look_program_missing;
        const bool file_error = is_file_error_code(event.err) && !folder_away;
        download_guard failed;
        failed.file_failed = (listed && file_error) || folder_away;
        // 21 and 27 of a new download: the windows tell them apart from the
        // folder's state.
        const bool folder_decides = event.err == p2sp_err_file_create ||
                                    event.err == p2sp_err_save_dir_not_writable;
        const p2sp_error reported =
            !listed && folder_decides ? p2sp_err_file_create : event.err;
        _apply(d, download_trigger::step_failed, failed, reported);
        return package_outcome::step_ended;
      }
      case package_effect::keep_error:
        td->error_ = event.err;
        break;
      case package_effect::step_ends_quietly:
        DCHECK(false) << "Check failed: false. ";
        return package_outcome::step_ended;
      case package_effect::keep_seed:
        td->seed_ = event.seed;
        break;
      case package_effect::next_step:
        _post_function([this, id] { _advance_download(id); });
        break;
      case package_effect::send_add_task_ex:
        _apply(d, download_trigger::step_adds_package, download_guard());
        if (!engine_->add_task_ex(td->md5_, base::WideToUTF8(td->save_path_), td->bbm_,
                                  td->seed_)) {
          _stop_refused_download(d, td);
          return package_outcome::step_ended;
        }
        return package_outcome::work_started;
      case package_effect::send_start_task:
        if (!engine_->start_task(td->md5_)) {
          _stop_refused_download(d, td);
          return package_outcome::step_ended;
        }
        return package_outcome::work_started;
      case package_effect::send_stop_task:
        engine_->stop_task(td->md5_);
        break;
      case package_effect::send_delete_task: {
        // Without a running engine nobody answers: the package is deleted
        // here.
        const std::string key = td->md5_;
        if (!engine_->delete_task(key))
          _post_function([this, key] { _on_task_deleted(key); });
        break;
      }
      case package_effect::mark_run:
        td->times_.run_ = base::Time::Now().ToInternalValue();
        _analytics()->task_start(td->task_id_);
        break;
      case package_effect::mark_end:
        td->times_.end_ = base::Time::Now().ToInternalValue();
        _analytics()->task_complete(td->task_id_);
        break;
      case package_effect::zero_speed:
        td->speed_ = speed_status();
        break;
      case package_effect::delete_files: {
        _analytics()->task_delete(td->task_id_);
        base::string16 folder = td->save_path_;
        if (folder.empty())
          folder = config_wide(k_config_default_save_path);
        if (!folder.empty())
          EndWithSeparator(&folder);
        // A new download of the same package writes these files now.
        // They go once this step let go of the lock (their folder may hang).
        if (!_files_in_use(td->md5_, folder, td)) {
          const std::string key = td->md5_;
          const base::string16 name = td->file_name_;
          _post_function(
              [this, folder, key, name] { _delete_package_files(folder, key, name); });
        }
        break;
      }
    }
  }
  // A package of a replaced plan is no longer among its download's.
  bool in_download = false;
  for (const auto& entry : d->packages_)
    in_download = in_download || &entry.second == td;
  if (move.to == k_package_erased && in_download) {
    // Every package of the download with this key goes.
    const std::string key = td->md5_;
    for (auto it = d->packages_.begin(); it != d->packages_.end();) {
      if (it->second.md5_ == key)
        it = d->packages_.erase(it);
      else
        ++it;
    }
  }
  return outcome;
}

void count_package_whole(download* d, task_downloading* td) {
  td->progress_.verified_ = td->size_;
  uintx64 verified = 0;
  for (const auto& entry : d->packages_)
    verified += entry.second.progress_.verified_;
  d->progress_.verified_ = verified;
}

task_downloading* root::_pre_lock_task_downloading(const std::string& key) {
  maps_lock_.AssertAcquired();
  for (auto& entry : downloads_) {
    for (auto& package : entry.second->packages_) {
      if (package.second.md5_ == key)
        return &package.second;
    }
  }
  VLOG(1) << "p2sp::root::_pre_lock_task_downloading:" << key
          << "................................";
  return nullptr;
}

bool root::_find_package(const std::string& key,
                         package_lookup lookup,
                         task_downloading** td,
                         download** d) {
  maps_lock_.AssertAcquired();
  // A result for a key no such package holds, or whose download is gone, is
  // dropped.
  *td = nullptr;
  *d = nullptr;
  const bool deleting = lookup == package_lookup::being_deleted;
  // Answers about a key a replaced plan's package still holds are its own
  // (but for delete answers, which it takes first when it asked for one).
  for (const task_downloading& retired : retired_) {
    if (retired.md5_ == key && !deleting)
      return false;
  }
  for (auto& entry : downloads_) {
    for (auto& package : entry.second->packages_) {
      if (package.second.md5_ == key &&
          (package.second.status_ == packet_deleteing) == deleting) {
        *td = &package.second;
        *d = _find_download(package.second.did_);
        return *d != nullptr;
      }
    }
  }
  VLOG(1) << "p2sp::root::_find_package:" << key << "................................";
  return false;
}

task_downloading* root::_retired_package(const std::string& key) {
  maps_lock_.AssertAcquired();
  for (task_downloading& td : retired_) {
    if (td.md5_ == key)
      return &td;
  }
  return nullptr;
}

void root::_forget_retired(task_downloading* td) {
  maps_lock_.AssertAcquired();
  const std::string key = td->md5_;
  const did id = td->did_;
  retired_.remove_if([td](const task_downloading& x) { return &x == td; });
  if (_retired_package(key))
    return;
  // The download's step waits for this key with a package whose seed is
  // ready.
  download* d = _find_download(id);
  if (!d || (d->status_ != download_adding && d->status_ != download_starting))
    return;
  for (const auto& entry : d->packages_) {
    if (entry.second.md5_ == key && entry.second.status_ == packet_seed_ready) {
      _post_function([this, id] { _advance_download(id); });
      return;
    }
  }
}

void root::_await_retired_stop(const std::string& key) {
  maps_lock_.AssertAcquired();
  const uint64_t serial = ++stop_serial_;
  auto pending = retired_stops_.find(key);
  if (pending != retired_stops_.end())
    delays_.cancel(pending->second);
  retired_stops_[key] = serial;
  // An engine that never answers the stop does not hold the new plan.
  _post_delayed(
      serial, [this, key, serial] { _on_retired_stop_timed_out(key, serial); },
      stop_timeout_ms_);
}

void root::_on_retired_stop_timed_out(const std::string& key, uint64_t serial) {
  base::AutoLock hold(maps_lock_);
  auto pending = retired_stops_.find(key);
  if (pending == retired_stops_.end() || pending->second != serial)
    return;
  LOG(WARNING) << "the engine did not answer the stop of " << key;
  _end_retired_stop(key);
}

bool root::_end_retired_stop(const std::string& key) {
  maps_lock_.AssertAcquired();
  auto stopping =
      std::find_if(retired_.begin(), retired_.end(), [&key](const task_downloading& td) {
        return td.md5_ == key && td.status_ == packet_stoping;
      });
  if (stopping == retired_.end())
    return false;
  auto pending = retired_stops_.find(key);
  if (pending != retired_stops_.end()) {
    delays_.cancel(pending->second);
    retired_stops_.erase(pending);
  }
  _forget_retired(&*stopping);
  return true;
}

bool root::_files_in_use(const std::string& key,
                         const base::string16& folder,
                         const task_downloading* except) {
  maps_lock_.AssertAcquired();
  const base::string16 default_folder = config_wide(k_config_default_save_path);
  for (const auto& entry : downloads_) {
    for (const auto& package : entry.second->packages_) {
      const task_downloading& other = package.second;
      if (&other == except || other.md5_ != key || other.status_ == packet_deleteing)
        continue;
      // A package not prepared yet goes to the default folder.
      base::string16 other_folder =
          other.save_path_.empty() ? default_folder : other.save_path_;
      EndWithSeparator(&other_folder);
      if (other_folder == folder)
        return true;
    }
  }
  return false;
}

void root::_delete_package_files(const base::string16& folder,
                                 const std::string& key,
                                 const base::string16& name) {
  base::AutoLock hold(maps_lock_);
  // A package of the key prepared in the folder since takes the files.
  if (_files_in_use(key, folder, nullptr))
    return;
  // A preparation of them given later runs after the delete.
  folder_job job;
  if (folder_work_in_look_program_) {
    // The look program deletes them; the folder's line waits for its end,
    // held past the deadline.
    auto call = std::make_shared<folder_look_call>();
    const std::chrono::milliseconds wait(folder_look_wait_ms_);
    job.work = [folder, key, name, call, wait]() -> std::function<void()> {
      std::string answer;
      if (call->make(delete_in_folder_arguments(folder, key, name),
                     std::chrono::steady_clock::now() + wait, 1,
                     &answer) == folder_look_call::outcome::failed) {
        LOG(WARNING) << "the files of " << key << " in " << base::UTF16ToUTF8(folder)
                     << " were not deleted";
      }
      return nullptr;
    };
    job.rest = [call]() -> wait_by {
      if (!call->running())
        return nullptr;
      return [call](std::chrono::steady_clock::time_point deadline) {
        return call->finish_by(deadline);
      };
    };
  } else {
    job.work = [folder, key, name]() -> std::function<void()> {
      delete_package_files(folder, key, name);
      return nullptr;
    };
  }
  folder_work_.run(folder, std::move(job));
}

bool root::_plan_keeps_package(const download& d, const task_downloading& td) {
  maps_lock_.AssertAcquired();
  const base::string16 default_folder = config_wide(k_config_default_save_path);
  base::string16 folder = td.save_path_.empty() ? default_folder : td.save_path_;
  EndWithSeparator(&folder);
  for (const auto& entry : d.packages_) {
    const task_downloading& kept = entry.second;
    base::string16 kept_folder =
        kept.save_path_.empty() ? default_folder : kept.save_path_;
    EndWithSeparator(&kept_folder);
    if (kept.md5_ == td.md5_ && kept_folder == folder)
      return true;
  }
  return false;
}

bool root::_http_get_throttled(const std::string& url,
                               std::string* body,
                               WininetHelper::FetchFailure* failure) {
  engine_throttle_guard guard(engine_.get());
  return _fetch_document(base::EscapeForURL(url), body, failure) && !body->empty();
}

WininetHelper::FetchLimits root::_fetch_limits() const {
  WininetHelper::FetchLimits limits;
  limits.timeout_ms = fetch_timeout_ms_;
  limits.deadline_ms = fetch_deadline_ms_;
  limits.cancel = &stopping_;
  return limits;
}

bool root::_fetch_document(const std::string& url,
                           std::string* body,
                           WininetHelper::FetchFailure* failure) {
  WininetHelper::FetchFailure why = WininetHelper::FetchFailure::kNoAnswer;
  const bool fetched = documents_->get(url, body, _fetch_limits(), &why);
  if (failure)
    *failure = fetched ? WininetHelper::FetchFailure::kNone : why;
  return fetched;
}

}  // namespace p2sp
