// The root's start-up loading: p2sp.xml, the game list and every game's
// index (many at once, on the start thread), the local checks (bounded), the
// saved downloads and the engine. Runs on the thread that called initialize;
// each step fills local maps and moves them into the root under the maps
// lock at its end.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/logging.h"
#include "base/utf_string_conversions.h"
#include "platform/folders.h"
#include "vudoz2iderovuvdelegate/p2sp_check_games.h"
#include "vudoz2iderovuvdelegate/p2sp_local_reader.h"
#include "vudoz2iderovuvdelegate/p2sp_root.h"
#include "vudoz2iderovuvdelegate/p2sp_utils.h"
#include "vudoz2iderovuvdelegate/p2sp_wininet_api.h"
#include "vudoz2iderovuvdelegate/p2sp_xml.h"
#include "vudoz2iderovuvdelegate/p2sp_xmlgameindex.h"

namespace p2sp {

namespace {

// base + "/" + gid + "/index.xml" (a base ending in "/" gives "//").
std::string IndexUrl(const std::string& base, gid id) {
  return base + "/" + std::to_string(id) + "/index.xml";
}

}  // namespace

void root::_load_games(p2sp_error* err) {
  settings record;
  game_map games;
  class_map classes;
  size_t held = 0;
  if (!_fetch_server_documents(&record, &games, &classes, &held, err))
    return;
  std::set<gid> failed;
  std::set<gid> unchecked = _check_local_games(&games, &failed);
  base::AutoLock hold(maps_lock_);
  save_settings(record);
  games_.swap(games);
  unchecked_games_.swap(unchecked);
  check_failed_games_.swap(failed);
  classes_.swap(classes);
  catalogue_bytes_ = held;
}

bool root::_fetch_server_documents(settings* record,
                                   game_map* games,
                                   class_map* classes,
                                   size_t* held,
                                   p2sp_error* err) {
  if (_start_cancelled()) {
    *err = p2sp_err_cancelled;
    return false;
  }
  if (!_fetch_p2sp_xml(record, err))
    return false;
  _notify_init_progress(p2sp_err_ok, 1, 100);
  if (_start_cancelled()) {
    *err = p2sp_err_cancelled;
    return false;
  }
  if (!_fetch_game_list(*record, games, classes, err))
    return false;
  _notify_init_progress(p2sp_err_ok, 0, static_cast<unsigned>(games->size() + 3));
  if (_start_cancelled()) {
    *err = p2sp_err_cancelled;
    return false;
  }
  return _fetch_game_indexes_parallel(record->game_task_list_url_, games, held, err);
}

bool root::_fetch_p2sp_xml(settings* record, p2sp_error* err) {
  std::string url, text;
  get_config_value(k_config_p2sp_xml_url, &url);
  XmlParser parser;
  WininetHelper::FetchFailure failure = WininetHelper::FetchFailure::kNone;
  if (!_fetch_document(url, &text, &failure) || !parse_p2sp_xml(parser, text, record)) {
    // A fetch the stop cut short is the stop's.
    *err = _start_cancelled() ? p2sp_err_cancelled
                              : fetch_error(failure, p2sp_err_config_xml);
    return false;
  }
  return true;
}

bool root::_fetch_game_list(const settings& record,
                            game_map* games,
                            class_map* classes,
                            p2sp_error* err) {
  std::string text;
  WininetHelper::FetchFailure failure = WininetHelper::FetchFailure::kNone;
  if (!_fetch_document(record.game_list_, &text, &failure)) {
    *err =
        _start_cancelled() ? p2sp_err_cancelled : fetch_error(failure, p2sp_err_http_get);
    return false;
  }
  XmlParser parser;
  if (!parse_game_list(parser, text, games, classes)) {
    *err = p2sp_err_xml_parse;
    return false;
  }
  return true;
}

bool root::_fetch_game_indexes_parallel(const std::string& base_url,
                                        game_map* games,
                                        size_t* held,
                                        p2sp_error* err) {
  std::vector<gid> ids;
  std::vector<std::string> urls;
  size_t catalogue = 0;
  for (const auto& entry : *games) {
    ids.push_back(entry.first);
    urls.push_back(IndexUrl(base_url, entry.first));
    catalogue += held_bytes(entry.second);
  }
  // Up to kIndexFetchesInFlight at once, all on this thread: a long list
  // costs time, not threads or connections. Once the stop begins no new
  // fetch starts. Each index is parsed as it arrives and its text dropped;
  // a game whose index would take the catalogue over kMaxCatalogueBytes is
  // left out. The outcome is that of a walk in gid order that ends at the
  // first failure: the failure of the first game that failed, and the
  // indexes of the games after it are not parsed.
  XmlParser parser;
  size_t first_failed = urls.size();
  p2sp_error failure = p2sp_err_ok;
  documents_->get_many(
      urls, _index_fetch_limits(),
      [&](size_t i, WininetHelper::FetchFailure why, std::string* body) {
        const bool fetched = why == WininetHelper::FetchFailure::kNone;
        p2sp_error result = p2sp_err_ok;
        if (i > first_failed) {
          // Not parsed: the start fails at an earlier game.
        } else if (!fetched || body->empty()) {
          result = _start_cancelled() ? p2sp_err_cancelled
                                      : fetch_error(why, p2sp_err_http_get);
        } else if (_start_cancelled()) {
          result = p2sp_err_cancelled;
        } else {
          auto g = games->find(ids[i]);
          const size_t before = held_bytes(g->second);
          if (!parse_game_index(parser, *body, games, ids[i])) {
            result = p2sp_err_xml_parse;
          } else {
            const size_t after = held_bytes(g->second);
            if (catalogue - before + after > kMaxCatalogueBytes) {
              // Logged only: an error in a progress report ends the start.
              LOG(ERROR) << "game[" << ids[i] << "] left out, error "
                         << p2sp_err_catalogue_full
                         << " (p2sp_err_catalogue_full): with its index the catalogue "
                            "would keep more than "
                         << kMaxCatalogueBytes << " bytes";
              games->erase(g);
              catalogue -= before;
            } else {
              catalogue += after - before;
            }
          }
        }
        // A fetch the stop cut short or never began is the stop's.
        if (fetched || !_start_cancelled())
          _report_index_fetch(fetched ? p2sp_err_ok
                                      : fetch_error(why, p2sp_err_index_download));
        if (result != p2sp_err_ok) {
          first_failed = i;
          failure = result;
        }
      });
  if (failure != p2sp_err_ok) {
    *err = failure;
    return false;
  }
  *held = catalogue;
  return true;
}

void root::_report_index_fetch(p2sp_error err) {
  _post(base::Bind(&root::_notify_init_progress, base::Unretained(this), err, 0u, 0u),
        true);
}

WininetHelper::FetchLimits root::_index_fetch_limits() const {
  WininetHelper::FetchLimits limits = _fetch_limits();
  limits.max_bytes = kMaxIndexBytes;
  return limits;
}

bool root::_fetch_game_indexes(const std::string& base_url,
                               game_map* games,
                               p2sp_error* err,
                               const std::map<gid, std::string>* texts) {
  XmlParser parser;
  for (const auto& entry : *games) {
    std::string text;
    if (texts) {
      auto given = texts->find(entry.first);
      if (given != texts->end())
        text = given->second;
    }
    WininetHelper::FetchFailure failure = WininetHelper::FetchFailure::kNoAnswer;
    if (text.empty() && !documents_->get(IndexUrl(base_url, entry.first), &text,
                                         _index_fetch_limits(), &failure)) {
      *err = fetch_error(failure, p2sp_err_http_get);
      return false;
    }
    if (_is_terminating()) {
      *err = p2sp_err_cancelled;
      return false;
    }
    if (!parse_game_index(parser, text, games, entry.first)) {
      *err = p2sp_err_xml_parse;
      return false;
    }
  }
  return true;
}

std::set<gid> root::_check_local_games(game_map* games, std::set<gid>* failed) {
  // The start's local checks, read for copies of the games without their
  // packages, each game on its own, while the start waits for them a
  // bounded time: an installed game whose folder sits on a share that does
  // not answer holds neither the start nor the other games past the wait.
  // What each check read is replayed on the start's own record (as a
  // refresh does), so the record is never touched off the start.
  game_map copies;
  std::set<gid> ids;
  for (auto& entry : *games) {
    fill_game_info(&entry.second);
    game& copy = copies[entry.first];
    std::map<std::string, game_task> packages;
    packages.swap(entry.second.tasks_);
    copy = entry.second;
    packages.swap(entry.second.tasks_);
    ids.insert(entry.first);
  }
  auto checks = std::make_shared<local_check_batch>(std::move(ids));
  local_checks_->start(copies, checks);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(start_check_wait_ms_);
  checks->wait_until(deadline, [this] { return _start_cancelled(); });
  std::set<gid> unchecked;
  for (auto& entry : *games) {
    std::shared_ptr<const remembered_local_reader> reads;
    if (!checks->answered(entry.first, &reads)) {
      unchecked.insert(entry.first);
      LOG(WARNING) << "game " << entry.first << ": its folder did not answer the start";
      continue;
    }
    if (!reads) {
      unchecked.insert(entry.first);
      failed->insert(entry.first);
      LOG(WARNING) << "game " << entry.first << ": its check could not be made";
      continue;
    }
    check_game(&entry.second, *reads);
    evaluate_local_state(&entry.second, *reads);
    VLOG(1) << entry.first << ":" << base::WideToUTF8(entry.second.exe_path_);
  }
  return unchecked;
}

void root::_load_downloads() {
  if (!download_store_)
    return;
  game_map games;
  {
    base::AutoLock hold(maps_lock_);
    games = games_;
  }
  download_records restored;
  std::vector<folder_work_under_way> under_way;
  download_store_->restore_within(
      games, &restored, std::chrono::milliseconds(start_check_wait_ms_), &under_way);
  // A look at a restored download's folder that did not answer in time ends
  // its work there before the folder's later work (a resume's preparation
  // meanwhile waits for it as for its folder, then says that the folder
  // does not answer).
  for (folder_work_under_way& look : under_way)
    folder_work_.run_after(std::move(look));
  // A download of the list was added in an earlier run: its resume is no
  // new add to report (a new plan for it, should the server have moved on,
  // is reported as one).
  for (auto& entry : restored) {
    entry.second->restored_ = true;
    entry.second->report_added_ = false;
  }
  base::AutoLock hold(maps_lock_);
  downloads_.swap(restored);
  downloads_restored_ = true;
}

namespace {

// The delayed post of the server lookups (package stops use their serials,
// which never come near it).
constexpr uint64_t kServerLookupDelayKey = ~uint64_t{0};

}  // namespace

void root::_schedule_server_lookups() {
  if (!unresolved_servers_left())
    return;
  _post_delayed(
      kServerLookupDelayKey, [this] { _retry_server_lookups(); },
      server_lookup_retry_ms_);
}

void root::_retry_server_lookups() {
  DCHECK(worker_checker_.CalledOnValidThread());
  if (stopping_)
    return;
  server_list cis;
  server_list tunnel;
  load_cis_list(&cis);
  load_tunnel_list(&tunnel);
  if (take_found_servers(&cis, &tunnel)) {
    save_cis_list(cis);
    save_tunnel_list(tunnel);
    engine_->user_action(kServerListsChanged, 0, 0);
  }
  look_up_unresolved_servers();
  _schedule_server_lookups();
}

bool root::_start_engine(p2sp_error* err) {
  std::string library;
  get_config_value(k_config_engine_dll, &library);
  const base::string16 program =
      program_path_.empty() ? base::UTF8ToWide(platform::ProgramPath()) : program_path_;
  base::string16 path;
  resolve_path(program, base::UTF8ToWide(library), &path, true);
  const p2sp_error result = engine_->load(path);
  if (result != p2sp_err_ok) {
    *err = result;
    return false;
  }
  return true;
}

}  // namespace p2sp
