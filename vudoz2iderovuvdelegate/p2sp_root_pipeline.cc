// The package pipeline of the root: the step that moves a download to its
// next package (seed fetch, file preparation, engine add and start, the
// download's completion), the seed fetch on a thread of its own and its
// answer, the package files on disk, and the lookup by engine key. Runs on
// the worker under the maps lock, except the seed GET.
#include "base/file_path.h"
#include "base/file_util.h"
#include "base/logging.h"
#include "base/string_util.h"
#include "base/utf_string_conversions.h"
#include "vudoz2iderovuvdelegate/p2sp_engine_delegate.h"
#include "vudoz2iderovuvdelegate/p2sp_memorymapfile.h"
#include "vudoz2iderovuvdelegate/p2sp_root.h"
#include "vudoz2iderovuvdelegate/p2sp_wininet_api.h"
#include "vudoz2iderovuvdelegate/p2sp_xmlseed.h"

namespace p2sp {

namespace {

base::string16 ConfigWide(int id) {
  std::string value;
  get_config_value(id, &value);
  return base::UTF8ToWide(value);
}

base::FilePath PathOf(const base::string16& folder, const base::string16& name) {
  return base::FilePath(folder + name);
}

void EndWithSeparator(base::string16* folder) {
  if (folder->empty() || folder->back() != u'/')
    folder->push_back(u'/');
}

}  // namespace

bool root::_advance_download(did id, p2sp_error* err) {
  base::AutoLock hold(maps_lock_);
  download* d = _find_download(id);
  if (!d) {
    *err = p2sp_err_no_download;
    return false;
  }
  if (d->status_ != download_adding && d->status_ != download_starting)
    return false;
  start_params params;
  load_start_params(&params);
  std::string seed_prefix = params.base_seed_url_;
  if (seed_prefix.empty() || seed_prefix.back() != '/')
    seed_prefix += '/';
  std::string default_folder;
  if (!get_config_value(k_config_default_save_path, &default_folder))
    DCHECK(false) << "no default save folder";
  for (auto& entry : d->packages_) {
    task_downloading& td = entry.second;
    switch (td.status_) {
      case packet_none:
      case packet_loaded: {
        if (td.save_path_.empty())
          td.save_path_ = base::UTF8ToWide(default_folder);
        EndWithSeparator(&td.save_path_);
        if (_prepare_packet_files(td.save_path_, &td, err)) {
          td.status_ = packet_completed;
          continue;
        }
        if (*err != p2sp_err_ok) {
          td.error_ = *err;
          return false;
        }
        td.status_ = packet_download_seed;
        const std::string url = seed_prefix + "0/" + td.md5_ + ".xml";
        const int index = entry.first;
        _start_fetch_thread([this, url, id, index] { _fetch_seed(url, id, index); });
        return true;
      }
      case packet_seed_ready: {
        EndWithSeparator(&td.save_path_);
        _prepare_packet_files(td.save_path_, &td, err);
        if (*err != p2sp_err_ok)
          return false;
        td.status_ = packet_adding;
        d->status_ = download_adding;
        engine_->add_task_ex(td.md5_, base::WideToUTF8(td.save_path_), td.bbm_, td.seed_);
        return true;
      }
      case packet_added:
      case packet_stopped:
        DCHECK(d->status_ == download_starting)
            << "Check failed: d->status_ == download_starting. ";
        td.status_ = packet_staring;
        engine_->start_task(td.md5_);
        return true;
      case packet_completed:
        continue;
      default:
        DCHECK(false) << "Check failed: false. ";
        return false;
    }
  }
  _update_total_speed();
  d->status_ = download_completed;
  // The list is written before the windows hear of the completion.
  _post_function([this] { _save_downloads(); });
  _post_function([this, id] { _notify_download_completed(id); });
  _post_function([this] { _start_next_waiting(); });
  return true;
}

void root::_advance_download_posted(did id) {
  p2sp_error err = p2sp_err_ok;
  _advance_download(id, &err);
  if (err != p2sp_err_ok)
    _post_function([this, id, err] { _notify_download_added(id, err); });
}

void root::_fetch_seed(const std::string& url, did id, int index) {
  std::string text;
  if (!_http_get_throttled(url, &text, fetch_timeout_ms_))
    text.clear();
  _post_function([this, text, id, index] { _on_seed_fetched(text, id, index); });
}

void root::_on_seed_fetched(const std::string& text, did id, int index) {
  p2sp_error err = p2sp_err_ok;
  {
    base::AutoLock hold(maps_lock_);
    download* d = _find_download(id);
    if (!d)
      return;  // deleted meanwhile
    auto it = d->packages_.find(index);
    // The package may have been erased (or replaced) meanwhile: drop.
    if (it == d->packages_.end() || it->second.status_ != packet_download_seed)
      return;
    task_downloading& td = it->second;
    const bool held = d->status_ == download_deleteing ||
                      d->status_ == download_stoping || d->status_ == download_stopped;
    if (text.empty()) {
      if (held)
        return;
      td.status_ = packet_none;
      err = p2sp_err_seed_download;
    } else {
      XmlParser parser;
      if (!parse_seed(parser, text, &td)) {
        err = p2sp_err_seed_parse;
      } else {
        td.seed_ = text;
        td.status_ = packet_seed_ready;
        if (held)
          return;
      }
    }
  }
  if (err != p2sp_err_ok)
    _post_function([this, id, err] { _notify_download_added(id, err); });
  else
    _post_function([this, id] { _advance_download_posted(id); });
}

bool root::_prepare_packet_files(const base::string16& folder,
                                 task_downloading* td,
                                 p2sp_error* err) {
  return prepare_packet_files(folder, td, err);
}

bool prepare_packet_files(const base::string16& folder,
                          task_downloading* td,
                          p2sp_error* err) {
  *err = p2sp_err_ok;
  DCHECK(!folder.empty() && folder.back() == u'/');
  const piece_layout layout(td->size_, std::string());
  const size_t blocks = static_cast<size_t>(layout.block_num_);
  td->bbm_.resize(blocks, '\0');
  if (td->file_name_.empty())
    return false;
  const base::string16 partial =
      td->filename_.empty() ? td->file_name_ + ConfigWide(k_config_partial_extension)
                            : td->filename_;
  const base::FilePath dir(folder);
  if (!base::file_util::DirectoryExists(dir)) {
    base::file_util::CreateDirectory(dir);
    if (!base::file_util::DirectoryExists(dir)) {
      *err = p2sp_err_save_dir_missing;
      return false;
    }
  }
  std::string bitmap;
  bool complete = false;
  uintx64 done = 0;
  if (!base::file_util::ReadFileToString(
          PathOf(folder, base::UTF8ToWide(td->md5_) + ConfigWide(k_config_bbm_extension)),
          &bitmap) ||
      bitmap.size() != blocks) {
    bitmap.clear();
  } else {
    done = piece_layout(td->size_, bitmap).done_size_;
    complete = done == td->size_;
  }
  base::PlatformFileInfo info;
  const base::FilePath final_path = PathOf(folder, td->file_name_);
  if (base::file_util::PathExists(final_path)) {
    if (base::file_util::GetFileInfo(final_path, &info) && !info.is_directory &&
        static_cast<uintx64>(info.size) == td->size_ && complete) {
      td->bbm_ = bitmap;
      return true;
    }
    if (!base::file_util::Delete(final_path, false)) {
      *err = p2sp_err_file_create;
      return false;
    }
  }
  const base::FilePath partial_path = PathOf(folder, partial);
  bool kept = false;
  if (base::file_util::PathExists(partial_path)) {
    kept = base::file_util::GetFileInfo(partial_path, &info) && !info.is_directory &&
           static_cast<uintx64>(info.size) == td->size_;
    if (!kept && !base::file_util::Delete(partial_path, false)) {
      *err = p2sp_err_file_create;
      return false;
    }
  }
  if (!kept) {
    memorymapfile file;
    const base::string16 path = folder + partial;
    if (!file.create(path.c_str(), td->size_)) {
      *err = p2sp_err_file_create;
      return false;
    }
    file.close();
    return false;
  }
  if (!bitmap.empty() && !complete) {
    DCHECK(td->bbm_.size() == bitmap.size())
        << "Check failed: td->bbm_.size() == bbm_value.size(). ";
    td->bbm_ = bitmap;
    td->progress_.verified_ = done;
  }
  return false;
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

bool root::_find_package(const std::string& key, task_downloading** td, download** d) {
  // A result for a key no package holds, or whose download is gone, is
  // dropped.
  *td = _pre_lock_task_downloading(key);
  *d = *td ? _find_download((*td)->did_) : nullptr;
  return *td && *d;
}

void root::_delete_bbm_file(const base::string16& folder, const base::string16& name) {
  base::file_util::Delete(PathOf(folder, name + ConfigWide(k_config_bbm_extension)),
                          false);
}

void root::_delete_packet_files(const base::string16& folder,
                                const base::string16& name) {
  if (name.empty())
    return;
  base::file_util::Delete(PathOf(folder, name), false);
  base::file_util::Delete(PathOf(folder, name + ConfigWide(k_config_partial_extension)),
                          false);
}

bool root::_http_get_throttled(const std::string& url,
                               std::string* body,
                               int timeout_ms) {
  engine_throttle_guard guard(engine_.get());
  return WininetHelper::httpGetWithRetry(base::EscapeForURL(url), body, nullptr, nullptr,
                                         timeout_ms) &&
         !body->empty();
}

}  // namespace p2sp
