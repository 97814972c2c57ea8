// The download controller of the root: the six download commands, their
// work on the worker, the limit on active downloads with its waiting queue,
// and the internal operations on the download map. add_task runs on the
// caller's (window) thread; everything else on the worker.
#include <memory>
#include <utility>

#include "base/logging.h"
#include "base/string_number_conversions.h"
#include "base/time.h"
#include "vudoz2iderovuvdelegate/p2sp_check_games.h"
#include "vudoz2iderovuvdelegate/p2sp_engine_delegate.h"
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
  record->status_ = download_adding;
  p2sp_error result = p2sp_err_ok;
  std::shared_ptr<game> g(new game);
  if (!_refresh_game_index(id, g.get()) && !_get_game(id, g.get())) {
    result = p2sp_err_no_game;
  } else if (game_playable(id)) {
    result = p2sp_err_up_to_date;
  } else if (!pre) {
    record->sver_ = g->local_ver_;
    record->ever_ = g->server_ver_;
  } else {
    record->sver_ = g->server_ver_;
    if (!find_predownload_target(*g, g->server_ver_, &record->ever_))
      result = p2sp_err_no_pre_package;
  }
  did existing = k_no_did;
  version from, to;
  if (result == p2sp_err_ok && _find_download_of_game(id, pre, &existing, &from, &to)) {
    if (from <= record->sver_ && to >= record->ever_) {
      if (err)
        *err = p2sp_err_download_exists;
      return existing;
    }
    // The new plan replaces the existing download under its did.
    record->did_ = existing;
  } else if (result == p2sp_err_ok) {
    std::unique_ptr<download> stored(new download(*record));
    record->did_ = _insert_new_download(std::move(stored));
  }
  if (err)
    *err = result;
  if (result != p2sp_err_ok)
    return k_no_did;
  const did new_id = record->did_;
  _post_function([this, record, g] { _on_add_task(record, g); });
  return new_id;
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

void root::_on_add_task(std::shared_ptr<download> record, std::shared_ptr<game> g) {
  const did id = record->did_;
  p2sp_error err = p2sp_err_ok;
  plan chain;
  if (!plan_update(*g, record->sver_, record->ever_, &chain, true)) {
    err = p2sp_err_no_update_path;
  } else if (!_build_packets(*g, record.get(), chain)) {
    err = p2sp_err_download_setup;
  } else {
    record->status_ = download_adding;
    _replace_download(id, *record);
    _advance_download(id, &err);
  }
  if (err != p2sp_err_ok)
    _post_function([this, id, err] { _notify_download_added(id, err); });
}

bool root::_build_packets(const game& g, download* d, const plan& chain) {
  std::map<int, task_downloading> packages;
  uintx64 size = 0;
  for (const auto& step : chain) {
    auto task = g.tasks_.find(step.second);
    // The key also names the package's bitmap file: one plain name only.
    if (task == g.tasks_.end() || step.second.empty() || !is_plain_file_name(step.second))
      return false;
    task_downloading td(task->second);
    td.did_ = d->did_;
    td.status_ = packet_none;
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
  if (d->status_ == download_stopped)
    d->status_ = download_starting;
  else if (d->status_ != download_starting)
    return;
  if (_can_start_download()) {
    _post_function([this, id] { _advance_download_posted(id); });
  } else {
    d->status_ = download_waiting;
    _post_function([this, id] { _notify_download_started(id, p2sp_err_queued); });
  }
}

void root::_stop_task(did id) {
  base::AutoLock hold(maps_lock_);
  download* d = _find_download(id);
  if (!d || d->status_ != download_downloading)
    return;
  for (auto& entry : d->packages_) {
    task_downloading& td = entry.second;
    if (td.status_ == packet_completed)
      continue;
    if (td.status_ != packet_downloading)
      break;
    td.status_ = packet_stoping;
    d->status_ = download_stoping;
    const uint64_t serial = ++stop_serial_;
    _forget_stop(id);
    pending_stops_[id] = serial;
    engine_->stop_task(td.md5_);
    // An engine that never answers this stop does not keep the download
    // stopping for ever.
    const std::string key = td.md5_;
    _post_delayed(
        serial, [this, id, key, serial] { _on_stop_timed_out(id, key, serial); },
        stop_timeout_ms_);
    break;
  }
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
  auto pending = pending_stops_.find(id);
  if (pending == pending_stops_.end())
    return;
  delays_.cancel(pending->second);
  pending_stops_.erase(pending);
}

void root::_finish_stop(download* d, task_downloading* td) {
  const did id = d->did_;
  _forget_stop(id);
  if (td->status_ != packet_completed)
    td->status_ = packet_stopped;
  td->speed_ = speed_status();
  d->status_ = download_stopped;
  d->speed_ = speed_status();
  d->report_started_ = true;
  if (d->command_ == download_starting) {
    d->command_ = 0;
    start_task(id);
    return;
  }
  d->command_ = 0;
  _post_function([this, id] { _notify_download_stoped(id, p2sp_err_ok); });
  _post_function([this] { _start_next_waiting(); });
  _update_total_speed();
}

void root::_delete_task(did id, p2sp_error err) {
  base::AutoLock hold(maps_lock_);
  download* d = _find_download(id);
  if (!d)
    return;
  if (err == p2sp_err_ok && d->status_ != download_downloading &&
      d->status_ != download_stopped && d->status_ != download_waiting) {
    DCHECK(false) << "delete_task: download " << id << " is in status " << d->status_;
    return;
  }
  d->status_ = download_deleteing;
  _forget_stop(id);
  if (d->packages_.empty()) {
    _remove_download(id);
    _post_function([this, id] { _notify_download_removed(id, p2sp_err_ok); });
    _post_function([this] { _start_next_waiting(); });
    _update_total_speed();
    return;
  }
  std::vector<std::string> keys;
  for (auto& entry : d->packages_) {
    entry.second.status_ = packet_deleteing;
    keys.push_back(entry.second.md5_);
  }
  for (const std::string& key : keys) {
    // Without a running engine nobody answers: the package is deleted here.
    if (!engine_->delete_task(key))
      _post_function([this, key] { _on_task_deleted(key); });
  }
}

void root::_stop_all_tasks() {
  base::AutoLock hold(maps_lock_);
  for (auto& entry : downloads_) {
    if (entry.second->status_ == download_waiting)
      entry.second->status_ = download_stopped;
  }
  for (auto& entry : downloads_) {
    download* d = entry.second.get();
    switch (d->status_) {
      case download_downloading:
        stop_task(d->did_);
        break;
      case download_adding:
      case download_starting:
      case download_deleteing:
      case download_stoping:
        d->command_ = download_stoping;
        break;
      default:
        break;
    }
  }
}

void root::_start_all_tasks() {
  base::AutoLock hold(maps_lock_);
  for (auto& entry : downloads_) {
    if (entry.second->status_ == download_stopped)
      start_task(entry.second->did_);
  }
  for (auto& entry : downloads_) {
    if (entry.second->status_ == download_stoping)
      entry.second->command_ = download_starting;
  }
}

void root::_start_next_waiting() {
  base::AutoLock hold(maps_lock_);
  for (auto& entry : downloads_) {
    download* d = entry.second.get();
    if (d->status_ == download_waiting) {
      d->status_ = download_starting;
      start_task(d->did_);
      return;
    }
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

bool root::_refresh_game_index(gid id, game* out) {
  game_map fresh;
  if (!_get_game(id, &fresh[id]))
    return false;
  start_params params;
  load_start_params(&params);
  p2sp_error err = p2sp_err_ok;
  {
    engine_throttle_guard guard(engine_.get());
    if (!_fetch_game_indexes(params.game_task_list_url_, &fresh, &err, nullptr))
      return false;
  }
  game& g = fresh[id];
  run_local_checks(&g);
  *out = g;
  base::AutoLock hold(maps_lock_);
  auto it = games_.find(id);
  if (it == games_.end())
    return false;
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
  const download* d = find_download(id, [pre](const download& x) {
    return x.pre_ == pre && x.status_ != download_completed;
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

void root::_replace_download(did id, const download& record) {
  base::AutoLock hold(maps_lock_);
  download* d = _find_download(id);
  if (d)
    *d = record;
}

download* root::_find_download(did id) {
  auto it = downloads_.find(id);
  return it == downloads_.end() ? nullptr : it->second.get();
}

bool root::_can_start_download() {
  unsigned active = 0;
  for (const auto& entry : downloads_) {
    if (IsActive(entry.second->status_))
      ++active;
  }
  return active < ActiveDownloadLimit();
}

void root::_remove_download(did id) {
  downloads_.erase(id);
  _forget_stop(id);
}

void root::_update_total_speed() {
  int download_total = 0;
  int upload_total = 0;
  for (const auto& entry : downloads_) {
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
