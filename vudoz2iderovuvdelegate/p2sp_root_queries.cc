// The root's queries, settings, refreshes and install-planning queries: each
// holds the maps lock while it reads and copies.
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

#include "base/logging.h"
#include "base/utf_string_conversions.h"
#include "vudoz2iderovuvdelegate/p2sp_check_games.h"
#include "vudoz2iderovuvdelegate/p2sp_local_reader.h"
#include "vudoz2iderovuvdelegate/p2sp_root.h"

namespace p2sp {

namespace {

// Every status other than completed counts as live, so stopped and waiting downloads are included.
bool IsLive(const download& d) {
  return d.status_ != download_completed;
}

// |n| as unsigned 32-bit decimal text (a negative n as its unsigned value).
std::string UnsignedText(int n) {
  // The cast wraps modulo 2^32, so -1 comes out as "4294967295" and 1024 as "1024".
  return std::to_string(static_cast<uint32_t>(n));
}

}  // namespace

const game* root::find_game(gid id) const {
  auto it = games_.find(id);
  return it == games_.end() ? nullptr : &it->second;
}

const download* root::find_download_by_did(did id) const {
  auto it = downloads_.find(id);
  return it == downloads_.end() ? nullptr : it->second.get();
}

// The caller must hold the maps lock and keep it while using the result, which points into
// downloads_. When several downloads of the game pass the test, the first in the order of
// downloads_ is returned.
const download* root::find_download(gid id,
                                    const std::function<bool(const download&)>& test) {
  maps_lock_.AssertAcquired();
  for (const auto& entry : downloads_) {
    if (entry.second->gid_ == id && test(*entry.second))
      return entry.second.get();
  }
  return nullptr;
}

// The callback runs with the maps lock held, so it must not call any method that takes that lock,
// and it must copy out whatever is needed later. For an unknown did it is not run at all and the
// result is false.
bool root::read_download(did id, const std::function<void(const download&)>& read) {
  base::AutoLock hold(maps_lock_);
  const download* d = find_download_by_did(id);
  if (d)
    read(*d);
  return d != nullptr;
}

// An unknown did gives false, the same answer as a download in some other status.
bool root::download_status_is(did id, std::initializer_list<int> statuses) {
  bool found = false;
  read_download(id, [&](const download& d) {
    for (int status : statuses)
      found = found || d.status_ == status;
  });
  return found;
}

std::map<int, base::string16> root::get_class_list() {
  base::AutoLock hold(maps_lock_);
  return classes_;
}

std::map<int, std::vector<gid>> root::get_class_game_list(int class_id) {
  base::AutoLock hold(maps_lock_);
  std::map<int, std::vector<gid>> result;
  // Indexing creates the entry, so the result has exactly one key, and a class without games gives
  // an empty vector rather than an empty map.
  std::vector<gid>& ids = result[class_id];
  for (const auto& entry : games_) {
    if (entry.second.class_ == class_id)
      ids.push_back(entry.first);
  }
  return result;
}

std::vector<gid> root::get_game_list() {
  base::AutoLock hold(maps_lock_);
  std::vector<gid> ids;
  for (const auto& entry : games_)
    ids.push_back(entry.first);
  return ids;
}

std::vector<gid> root::get_local_game_list() {
  base::AutoLock hold(maps_lock_);
  std::vector<gid> ids;
  for (const auto& entry : games_) {
    // Hidden games are left out even when they are installed; get_game_list does include them.
    if (entry.second.local_state_ != local_not_installed && !entry.second.ishide_)
      ids.push_back(entry.first);
  }
  return ids;
}

// On false the caller's game is left as it was.
bool root::get_game(gid id, game* lp_game) {
  DCHECK(lp_game) << "Check failed: lp_game.";
  return read_game(id, [lp_game](const game& g) { *lp_game = g; });
}

namespace {

// The engine tells the speeds every second; one that told none for this
// long is held (its thread waiting on a disk or a share that does not
// answer, say), and nothing arrives meanwhile.
constexpr std::chrono::seconds kSpeedsUntold(3);

// |told|: when the engine last told the speed (none: never in this run).
bool SpeedUntold(std::chrono::steady_clock::time_point told) {
  // A default time point marks a speed never told and has to be ruled out first, since the age
  // computed from it would mean nothing. Otherwise a speed told 2 seconds ago still stands, and
  // one told 3 seconds ago is untold.
  return told != std::chrono::steady_clock::time_point() &&
         std::chrono::steady_clock::now() - told >= kSpeedsUntold;
}

// The speed falls to what arrives while the engine tells none.
void ClearUntoldSpeeds(download* d) {
  // Meant for a caller's copy: the download in downloads_ keeps its last told speeds, and only
  // what is handed out is reset, for the download and its packages alike.
  if (!SpeedUntold(d->speed_told_))
    return;
  d->speed_ = speed_status();
  for (auto& entry : d->packages_)
    entry.second.speed_ = speed_status();
}

}  // namespace

bool root::get_download(did id, download* lp_download) {
  DCHECK(lp_download) << "Check failed: lp_download.";
  return read_download(id, [lp_download](const download& d) {
    *lp_download = d;
    ClearUntoldSpeeds(lp_download);
  });
}

bool root::get_shown_download(did id, download* lp_download) {
  DCHECK(lp_download) << "Check failed: lp_download.";
  return read_download(id, [lp_download](const download& d) {
    *lp_download = shown_part_of(d);
    ClearUntoldSpeeds(lp_download);
  });
}

// The flag picks between the game's pre downloads and its other ones; if none matches, the output
// is not written.
bool root::get_did(gid id, bool pre, did* lp_did) {
  DCHECK(lp_did) << "Check failed: lp_did.";
  base::AutoLock hold(maps_lock_);
  const download* d =
      find_download(id, [pre](const download& d) { return d.pre_ == pre; });
  if (!d)
    return false;
  *lp_did = d->did_;
  return true;
}

// Ids are appended without clearing the vector, and the result tells whether it holds anything at
// the end, entries from before the call included.
bool root::get_did_list(std::vector<did>* lp_did_vector) {
  DCHECK(lp_did_vector) << "Check failed: lp_did_vector.";
  base::AutoLock hold(maps_lock_);
  for (const auto& entry : downloads_) {
    if (IsLive(*entry.second))
      lp_did_vector->push_back(entry.first);
  }
  return !lp_did_vector->empty();
}

bool root::get_downloading_gid_list(std::vector<gid>* lp_gid_vector) {
  DCHECK(lp_gid_vector) << "Check failed: lp_gid_vector.";
  base::AutoLock hold(maps_lock_);
  for (const auto& entry : downloads_) {
    if (!IsLive(*entry.second))
      continue;
    // A download whose game is not in games_ is skipped. A game with two live downloads is
    // appended twice.
    const game* g = find_game(entry.second->gid_);
    if (g && g->local_state_ == local_not_installed)
      lp_gid_vector->push_back(g->gid_);
  }
  return false;
}

bool root::get_completed_gid_list(std::vector<gid>* lp_gid_vector) {
  DCHECK(lp_gid_vector) << "Check failed: lp_gid_vector.";
  base::AutoLock hold(maps_lock_);
  bool appended = false;
  for (const auto& entry : downloads_) {
    const download& d = *entry.second;
    // Completed pre downloads do not count here.
    if (IsLive(d) || d.pre_)
      continue;
    const game* g = find_game(d.gid_);
    if (g && g->local_state_ == local_not_installed) {
      lp_gid_vector->push_back(g->gid_);
      appended = true;
    }
  }
  return appended;
}

bool root::query_value(int key, std::string* value) {
  if (key != 0)
    return false;
  base::AutoLock hold(maps_lock_);
  // Each comparison adds 0 or 1, so three downloads with one of them completed give "2".
  size_t live = 0;
  for (const auto& entry : downloads_)
    live += IsLive(*entry.second);
  *value = std::to_string(live);
  return true;
}

bool root::read_game(gid id, const std::function<void(const game&)>& read) {
  base::AutoLock hold(maps_lock_);
  const game* g = find_game(id);
  if (g)
    read(*g);
  return g != nullptr;
}

// An unknown game is in no state: game_not_installed is false for it, just as game_playable is.
bool root::game_state_is(gid id, int state) {
  bool is = false;
  read_game(id, [&](const game& g) { is = g.local_state_ == state; });
  return is;
}

bool root::game_not_installed(gid id) {
  return game_state_is(id, local_not_installed);
}

bool root::game_playable(gid id) {
  return game_state_is(id, local_playable);
}

bool root::game_need_upgrade(gid id) {
  return game_state_is(id, local_need_upgrade);
}

bool root::game_has_download(gid id) {
  base::AutoLock hold(maps_lock_);
  // Both lookups happen under one hold of the lock, so they see the same moment. A download left
  // without its game in games_ gives false.
  return find_game(id) && find_download(id, IsLive);
}

bool root::game_has_waiting_download(gid id) {
  base::AutoLock hold(maps_lock_);
  return find_game(id) && find_download(id, [](const download& d) {
           return d.status_ == download_waiting;
         });
}

void root::set_default_save_path(const base::string16& path) {
  // The setting is stored whether or not the engine is loaded, and before the engine is called, so
  // the new value is already in place during that call.
  set_config_value(k_config_default_save_path, base::WideToUTF8(path));
  if (engine_->loaded())
    engine_->user_action(0, 0, 0);
}

void root::set_max_download_speed(int bytes_per_second) {
  set_config_value(k_config_max_download_speed, UnsignedText(bytes_per_second));
  if (engine_->loaded())
    engine_->user_action(1, 0, 0);
}

void root::set_max_upload_speed(int bytes_per_second) {
  set_config_value(k_config_max_upload_speed, UnsignedText(bytes_per_second));
  if (engine_->loaded())
    engine_->user_action(2, 0, 0);
}

bool root::is_download_stopped(did id) {
  return download_status_is(id, {download_stopped});
}

bool root::is_download_downloading(did id) {
  return download_status_is(id, {download_downloading});
}

// Stopped and completed downloads count as started too; false means an unknown did or any status
// outside these four.
bool root::is_download_started(did id) {
  return download_status_is(
      id, {download_downloading, download_stopped, download_waiting, download_completed});
}

bool root::get_download_progress(gid id, float* ratio) {
  base::AutoLock hold(maps_lock_);
  // Any download of the game will do, completed ones included, so with several the first in
  // downloads_ decides the ratio.
  const download* d = find_download(id, [](const download&) { return true; });
  if (!d)
    return false;
  // A size of 0 is replaced by 1 to avoid dividing by zero. With 50 bytes verified of 200 the
  // ratio is 0.25.
  const double divisor = d->size_ ? static_cast<double>(d->size_) : 1.0;
  *ratio = static_cast<float>(static_cast<double>(d->progress_.verified_) / divisor);
  return true;
}

bool root::get_download_total_size(did id, uintx64* bytes) {
  return read_download(id, [bytes](const download& d) { *bytes = d.size_; });
}

bool root::get_download_done_size(did id, uintx64* bytes) {
  return read_download(id,
                       [bytes](const download& d) { *bytes = d.progress_.verified_; });
}

bool root::get_download_speed(did id, int* bytes_per_second) {
  return read_download(id, [bytes_per_second](const download& d) {
    *bytes_per_second = SpeedUntold(d.speed_told_) ? 0 : d.speed_.download_speed_;
  });
}

void root::get_total_speed(int* download, int* upload) {
  base::AutoLock hold(maps_lock_);
  // The totals go by the root's own time of the last told speed, not by that of any one download.
  const bool untold = SpeedUntold(speed_told_);
  *download = untold ? 0 : total_download_speed_;
  *upload = untold ? 0 : total_upload_speed_;
}

// Without a reader set on the root, the default one is used.
void root::run_local_checks(game* g) {
  run_local_checks(g, local_reader_ ? *local_reader_ : default_local_game_reader());
}

// The game is changed in place, so for one in games_ the caller holds the maps lock. With a
// remembered reader the checks replay answers already read and wait on no disk.
void root::run_local_checks(game* g, const local_game_reader& reader) {
  fill_game_info(g);
  check_game(g, reader);
  evaluate_local_state(g, reader);
}

namespace {

// The checks read the registry store and the games' folders, which may be on
// a share that does not answer: the root's local_checks_ read them for
// copies with nothing of the root held or touched, each game answering on
// its own, and they are replayed from what they read on the games under
// the maps lock, so the worker and every query go on meanwhile.
class root_game_refresh : public game_refresh {
 public:
  root_game_refresh(game_map copies, std::shared_ptr<local_check_runner> runner, bool all)
      : copies_(std::move(copies)),
        runner_(std::move(runner)),
        batch_(std::make_shared<local_check_batch>(ids_of(copies_))),
        all_(all) {}

  // Blocks until the batch is done, so it must not be called with the maps lock held, or every
  // query would wait on the disks as well. If start was called earlier, the call here does nothing
  // and the earlier listener stays.
  void read() override {
    start({});
    batch_->wait();
  }

  void start(std::function<void(gid)> answered) override {
    // The atomic exchange lets only the first call through; a later one neither starts the checks
    // again nor replaces the listener.
    if (started_.exchange(true))
      return;
    // The listener is set before the runner starts, so that no early answer can be missed.
    if (answered)
      batch_->set_listener(std::move(answered));
    runner_->start(copies_, batch_);
  }

  bool was_read() const { return batch_->complete(); }
  const game_map& copies() const { return copies_; }
  const local_check_batch& batch() const { return *batch_; }
  bool all() const { return all_; }
  // The games applied by end_refresh_answered (under the root's maps lock).
  std::set<gid>& applied() { return applied_; }

 private:
  static std::set<gid> ids_of(const game_map& games) {
    std::set<gid> ids;
    for (const auto& entry : games)
      ids.insert(entry.first);
    return ids;
  }

  // Must stay declared before batch_: members are initialized in declaration order, and ids_of
  // reads this member because the constructor's parameter has been moved from by then.
  game_map copies_;
  const std::shared_ptr<local_check_runner> runner_;
  const std::shared_ptr<local_check_batch> batch_;
  const bool all_;
  std::atomic<bool> started_{false};
  std::set<gid> applied_;
};

}  // namespace

// A null list means all games. Otherwise unknown ids are skipped, and an id given twice is copied
// once because the map ignores the second insert.
std::shared_ptr<game_refresh> root::begin_refresh(const std::vector<gid>* ids) {
  game_map copies;
  {
    base::AutoLock hold(maps_lock_);
    if (ids) {
      for (gid id : *ids) {
        const auto it = games_.find(id);
        if (it != games_.end())
          copies.insert(*it);
      }
      // Only a list can lead to null; a refresh of all games yields an object even when there are
      // no games, which refresh_all_games relies on.
      if (copies.empty())
        return nullptr;
    } else {
      copies = games_;
    }
  }
  // The checks read no package.
  for (auto& entry : copies)
    entry.second.tasks_.clear();
  return std::make_shared<root_game_refresh>(std::move(copies), local_checks_, !ids);
}

std::shared_ptr<game_refresh> root::begin_refresh_game(gid id) {
  const std::vector<gid> ids = {id};
  return begin_refresh(&ids);
}

std::shared_ptr<game_refresh> root::begin_refresh_all_games() {
  return begin_refresh(nullptr);
}

std::shared_ptr<game_refresh> root::begin_refresh_games(const std::vector<gid>& ids) {
  return begin_refresh(&ids);
}

// Applies the whole batch at once, and only when it is complete; a null or foreign refresh gives
// false.
bool root::end_refresh(game_refresh* refresh) {
  auto* reads = dynamic_cast<root_game_refresh*>(refresh);
  if (!reads || !reads->was_read())
    return false;
  base::AutoLock hold(maps_lock_);
  bool found = false;
  for (const auto& entry : reads->copies()) {
    // The game is looked up again because it may have gone since the copies were made. The results
    // go to the current game, not to the copy, so other changes made meanwhile are kept.
    const auto it = games_.find(entry.first);
    std::shared_ptr<const remembered_local_reader> read;
    if (it == games_.end() || !reads->batch().answered(entry.first, &read))
      continue;
    // A game can have answered with a null reader, which means its read failed: that is noted, and
    // the game keeps its present state.
    note_check_answer(entry.first, read != nullptr);
    if (!read)
      continue;
    run_local_checks(&it->second, *read);
    found = true;
  }
  // A refresh of all games succeeds even if no game could be applied, whereas a listed one needs
  // at least one.
  return found || reads->all();
}

// May be called repeatedly while answers come in. If game A has answered and B has not, the first
// call applies A, and a call after B's answer applies only B.
void root::end_refresh_answered(game_refresh* refresh, std::vector<gid>* applied) {
  auto* reads = dynamic_cast<root_game_refresh*>(refresh);
  if (!reads)
    return;
  base::AutoLock hold(maps_lock_);
  for (const auto& entry : reads->copies()) {
    std::shared_ptr<const remembered_local_reader> read;
    if (reads->applied().count(entry.first) ||
        !reads->batch().answered(entry.first, &read)) {
      continue;
    }
    // Marked before the lookup and the null test, so a removed game or a failed read is also dealt
    // with only once.
    reads->applied().insert(entry.first);
    const auto it = games_.find(entry.first);
    if (it == games_.end())
      continue;
    note_check_answer(entry.first, read != nullptr);
    if (!read)
      continue;
    run_local_checks(&it->second, *read);
    applied->push_back(entry.first);
  }
}

// The caller holds the maps lock. A successful read clears the game from both sets. A failed one
// is recorded only while the game is still unchecked, so a game that was read once is not listed
// as failed by a later failure.
void root::note_check_answer(gid id, bool read) {
  if (read) {
    unchecked_games_.erase(id);
    check_failed_games_.erase(id);
  } else if (unchecked_games_.count(id)) {
    check_failed_games_.insert(id);
  }
}

std::vector<gid> root::get_unchecked_game_list() {
  base::AutoLock hold(maps_lock_);
  return std::vector<gid>(unchecked_games_.begin(), unchecked_games_.end());
}

std::vector<gid> root::get_check_failed_game_list() {
  base::AutoLock hold(maps_lock_);
  return std::vector<gid>(check_failed_games_.begin(), check_failed_games_.end());
}

// The lock is taken in the begin and end steps but not during the read between them, so the caller
// must not hold it.
bool root::refresh_game(gid id) {
  const std::shared_ptr<game_refresh> refresh = begin_refresh_game(id);
  if (!refresh)
    return false;
  refresh->read();
  return end_refresh(refresh.get());
}

bool root::refresh_all_games() {
  const std::shared_ptr<game_refresh> refresh = begin_refresh_all_games();
  refresh->read();
  return end_refresh(refresh.get());
}

bool root::match_game_task(gid id, const std::string& md5) {
  base::AutoLock hold(maps_lock_);
  const game* g = find_game(id);
  if (!g)
    return false;
  auto it = g->tasks_.find(md5);
  // Both ends are included: with local version 3 and server version 5, a task of version 3, 4 or 5
  // matches, while 2 and 6 do not.
  return it != g->tasks_.end() && it->second.ever_ >= g->local_ver_ &&
         it->second.ever_ <= g->server_ver_;
}

// The index is set to -1 first and stays so if the download or its game is unknown or no package
// is newer than the local version.
bool root::get_install_index(did id, int* index) {
  *index = -1;
  base::AutoLock hold(maps_lock_);
  const download* d = find_download_by_did(id);
  const game* g = d ? find_game(d->gid_) : nullptr;
  if (!g)
    return false;
  for (const auto& entry : d->packages_) {
    // The first newer package ends the search: with local version 5 and packages 0 and 1 at
    // versions 4 and 6, the index is 1. The result is true only if that package's sver_ is empty,
    // so false can come with a valid index.
    if (entry.second.ever_ > g->local_ver_) {
      *index = entry.first;
      return entry.second.sver_.empty();
    }
  }
  return false;
}

}  // namespace p2sp
