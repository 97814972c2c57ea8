/*
 * Stands in for a P2SP root in tests: queries read scripted maps under mutex_, while the start,
 * stop and delete commands only write a line to lines_. Posted delegate calls run on the thread of
 * callbacks_, those of initialize() on its caller's thread, and both without mutex_ held, so a
 * delegate may query the fake from inside a call. A refresh goes in steps: BeginRefresh() copies
 * the program paths into a FakeRefresh, read() or start() touches the files, and end_refresh() or
 * end_refresh_answered() hands the game ids to ApplyRefresh(). initialize() and the teardown meet
 * on initialize_changed_ through a latch and a count of running calls. FakeRootFactory owns the
 * roots it makes and gives them one shared log.
 */
#include "tests/desktop_support/fake_root.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "base/utf_string_conversions.h"
#include "cvgame30/app_services.h"
#include "cvgame30/refresh_read.h"
#include "gtest/gtest.h"

namespace test {
namespace {

using p2sp::did;
using p2sp::download;
using p2sp::gid;
using p2sp::p2sp_error;

// How long uninitialize() waits for a released initialize() to return.
constexpr std::chrono::seconds kInitializeEndTimeout(20);

// Waiting and stopped downloads are live too; completion is the one status that ends it.
bool IsLive(const download& d) {
  return d.status_ != p2sp::download_completed;
}

}  // namespace

// own_lines_ is declared before lines_ in the class, so it is already built when lines_ takes its
// pointer. Swapping the two members would break this.
FakeRoot::FakeRoot(p2sp::interface_root_delegate* delegate, RecordedLines* lines)
    : delegate_(delegate),
      own_lines_(lines ? nullptr : new RecordedLines),
      lines_(lines ? lines : own_lines_.get()) {}

FakeRoot::~FakeRoot() {
  // Stopped before mutex_ is taken, since a delegate call still running may query the fake and
  // need that lock.
  callbacks_.Stop();
  std::unique_lock<std::mutex> lock(mutex_);
  initialize_blocked_ = false;
  initialize_changed_.notify_all();
  // Waiting releases mutex_, which initialize() needs to pass the latch and to lower the count.
  // The limit turns a stuck initialize() into a test failure instead of a hang.
  if (!initialize_changed_.wait_for(lock, kInitializeEndTimeout,
                                    [this] { return running_initializations_ == 0; })) {
    ADD_FAILURE() << "initialize() still runs while its root is destroyed";
  }
}

// Replaces the whole table. Games refer to a class only by their class_ number, and nothing checks
// that the number is present here.
void FakeRoot::SetClasses(std::map<int, base::string16> classes) {
  std::lock_guard<std::mutex> lock(mutex_);
  classes_ = std::move(classes);
}

void FakeRoot::SetGame(const p2sp::game& game) {
  std::lock_guard<std::mutex> lock(mutex_);
  games_[game.gid_] = game;
}

// Downloads of the game stay in downloads_, but the queries that go through LocalState() stop
// counting them, because the game is now unknown.
void FakeRoot::RemoveGame(gid id) {
  std::lock_guard<std::mutex> lock(mutex_);
  games_.erase(id);
}

void FakeRoot::SetDownload(const download& d) {
  std::lock_guard<std::mutex> lock(mutex_);
  downloads_[d.did_] = d;
}

void FakeRoot::RemoveDownload(did id) {
  std::lock_guard<std::mutex> lock(mutex_);
  downloads_.erase(id);
}

void FakeRoot::SetTotalSpeed(int download, int upload) {
  std::lock_guard<std::mutex> lock(mutex_);
  total_download_ = download;
  total_upload_ = upload;
}

// Keyed by the game alone, so add_task() gives the same answer whether or not it is asked for a
// pre download.
void FakeRoot::SetAddTaskAnswer(gid id, did answer, p2sp_error err) {
  std::lock_guard<std::mutex> lock(mutex_);
  add_task_answers_[id] = {answer, err};
}

// The scripted flag is what makes |game| win over the default test for a known game. Nothing
// clears it, so the script holds for the rest of the fake's life.
void FakeRoot::SetRefreshResults(bool game, bool all_games) {
  std::lock_guard<std::mutex> lock(mutex_);
  refresh_game_result_ = game;
  refresh_game_scripted_ = true;
  refresh_all_result_ = all_games;
}

void FakeRoot::SetMatchGameTask(gid id, const std::string& md5, bool match) {
  std::lock_guard<std::mutex> lock(mutex_);
  game_task_matches_[{id, md5}] = match;
}

// |full_package| is what get_install_index() returns, not an extra out value.
void FakeRoot::SetInstallIndex(did id, int index, bool full_package) {
  std::lock_guard<std::mutex> lock(mutex_);
  install_indexes_[id] = {index, full_package};
}

// initialize() copies the script when it starts, so a change made during a run counts from the
// next run on.
void FakeRoot::SetInitializeSteps(std::vector<InitializeStep> steps,
                                  p2sp_error final_err) {
  std::lock_guard<std::mutex> lock(mutex_);
  initialize_steps_ = std::move(steps);
  initialize_result_ = final_err;
}

// The latch is read only after the steps are reported, so blocking an initialize() that is still
// reporting them holds it as well.
void FakeRoot::BlockInitialize() {
  std::lock_guard<std::mutex> lock(mutex_);
  initialize_blocked_ = true;
}

void FakeRoot::ReleaseInitialize() {
  std::lock_guard<std::mutex> lock(mutex_);
  initialize_blocked_ = false;
  initialize_changed_.notify_all();
}

// initializing_ is a count that is never lowered, so the wait also succeeds when initialize() got
// past the latch before this was called.
bool FakeRoot::WaitUntilInitializing(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return initialize_changed_.wait_for(lock, timeout,
                                      [this] { return initializing_ > 0; });
}

// The lambda copies the arguments but reaches delegate_ through this, so the fake must be alive
// when it runs. The same holds for the other Post methods, and is why the destructor stops
// callbacks_ first.
void FakeRoot::PostInitializeProgress(p2sp_error err, unsigned step, unsigned total) {
  callbacks_.Post([=] { delegate_->on_initialize_progress(err, step, total); });
}

void FakeRoot::PostDownloadAdded(did id, p2sp_error err) {
  callbacks_.Post([=] { delegate_->on_download_added(id, err); });
}

void FakeRoot::PostDownloadStarted(did id, p2sp_error err) {
  callbacks_.Post([=] { delegate_->on_download_started(id, err); });
}

void FakeRoot::PostDownloadStoped(did id, p2sp_error err) {
  callbacks_.Post([=] { delegate_->on_download_stoped(id, err); });
}

void FakeRoot::PostDownloadRemoved(did id, p2sp_error err) {
  callbacks_.Post([=] { delegate_->on_download_removed(id, err); });
}

// Only notifies: status_ in downloads_ keeps its value, so a test that wants the queries to agree
// calls SetDownload() first.
void FakeRoot::PostDownloadCompleted(did id) {
  callbacks_.Post([=] { delegate_->on_download_completed(id); });
}

void FakeRoot::PostDownloadError(did id, p2sp_error err) {
  callbacks_.Post([=] { delegate_->on_download_error(id, err); });
}

void FakeRoot::PostDownloadProgress(did id, float ratio) {
  callbacks_.Post([=] { delegate_->on_download_progress(id, ratio); });
}

// The speeds reach the delegate only; get_download_speed() goes on answering from the scripted
// record.
void FakeRoot::PostDownloadSpeed(did id, unsigned download, unsigned upload) {
  callbacks_.Post([=] { delegate_->on_download_speed(id, download, upload); });
}

void FakeRoot::PostTotalSpeed(unsigned download, unsigned upload) {
  callbacks_.Post([=] { delegate_->on_total_speed(download, upload); });
}

bool FakeRoot::WaitIdle(std::chrono::milliseconds timeout) {
  return callbacks_.WaitIdle(timeout);
}

// Runs in four stages: copy the script, report the steps, wait at the latch, report the final
// result. mutex_ is held only for the first and third stages and for the closing count, never
// across a delegate call.
bool FakeRoot::initialize() {
  lines_->Record("initialize");
  std::vector<InitializeStep> steps;
  p2sp_error result;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    steps = initialize_steps_;
    result = initialize_result_;
    // Raised before the first report, so that uninitialize() and the destructor also wait for a
    // call that is still busy with its steps.
    ++running_initializations_;
  }
  for (const InitializeStep& s : steps) {
    if (delegate_)
      delegate_->on_initialize_progress(s.err, s.step, s.total);
  }
  {
    // Counting and waiting happen under one lock, so a test woken by WaitUntilInitializing() finds
    // this call either held at the latch or free to pass it. With the latch open the wait returns
    // at once.
    std::unique_lock<std::mutex> lock(mutex_);
    ++initializing_;
    initialize_changed_.notify_all();
    initialize_changed_.wait(lock, [this] { return !initialize_blocked_; });
  }
  if (delegate_)
    delegate_->on_initialize_progress(result, 1, 1);
  // Recorded before the count drops: at zero the destructor may go on and destroy the lines this
  // writes to.
  lines_->Record("initialize done");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --running_initializations_;
    // Notified with mutex_ still held, so a waiting destructor cannot wake and destroy the
    // condition variable in the middle of the call.
    initialize_changed_.notify_all();
  }
  // Only the final error decides; an error in one of the steps is reported to the delegate but
  // does not change the result.
  return result == p2sp::p2sp_err_ok;
}

// Opens the latch itself, so a test need not call ReleaseInitialize() first. Calling this from a
// delegate call made by initialize() would wait out the full time-out, as that initialize() cannot
// return meanwhile.
bool FakeRoot::uninitialize() {
  lines_->Record("uninitialize");
  std::unique_lock<std::mutex> lock(mutex_);
  initialize_blocked_ = false;
  initialize_changed_.notify_all();
  if (!initialize_changed_.wait_for(lock, kInitializeEndTimeout,
                                    [this] { return running_initializations_ == 0; })) {
    ADD_FAILURE() << "initialize() did not return after uninitialize() released it";
  }
  return true;
}

std::map<int, base::string16> FakeRoot::get_class_list() {
  std::lock_guard<std::mutex> lock(mutex_);
  return classes_;
}

std::map<int, std::vector<gid>> FakeRoot::get_class_game_list(int class_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The asked class is put in up front, so it has an entry even without games. With games 3 and 7
  // in class 2, asking for 2 gives {2: [3, 7]}, and asking for an empty class 5 gives {5: []}.
  std::map<int, std::vector<gid>> result{{class_id, {}}};
  for (const auto& entry : games_) {
    if (entry.second.class_ == class_id)
      result[class_id].push_back(entry.first);
  }
  return result;
}

std::vector<gid> FakeRoot::get_game_list() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<gid> ids;
  for (const auto& entry : games_)
    ids.push_back(entry.first);
  return ids;
}

// Kept as given: neither sorted nor checked against games_.
void FakeRoot::SetUncheckedGames(std::vector<gid> ids) {
  std::lock_guard<std::mutex> lock(mutex_);
  unchecked_ = std::move(ids);
}

std::vector<gid> FakeRoot::get_unchecked_game_list() {
  std::lock_guard<std::mutex> lock(mutex_);
  return unchecked_;
}

void FakeRoot::SetCheckFailedGames(std::vector<gid> ids) {
  std::lock_guard<std::mutex> lock(mutex_);
  check_failed_ = std::move(ids);
}

std::vector<gid> FakeRoot::get_check_failed_game_list() {
  std::lock_guard<std::mutex> lock(mutex_);
  return check_failed_;
}

std::vector<gid> FakeRoot::get_local_game_list() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<gid> ids;
  for (const auto& entry : games_) {
    if (entry.second.local_state_ != p2sp::local_not_installed && !entry.second.ishide_)
      ids.push_back(entry.first);
  }
  return ids;
}

bool FakeRoot::get_game(gid id, p2sp::game* lp_game) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = games_.find(id);
  if (it == games_.end())
    return false;
  *lp_game = it->second;
  return true;
}

bool FakeRoot::get_download(did id, download* lp_download) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = downloads_.find(id);
  if (it == downloads_.end())
    return false;
  *lp_download = it->second;
  return true;
}

bool FakeRoot::get_shown_download(did id, download* lp_download) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = downloads_.find(id);
  if (it == downloads_.end())
    return false;
  *lp_download = p2sp::shown_part_of(it->second);
  return true;
}

// Status is not looked at, so a completed download is found too. If downloads 4 and 9 both match,
// the answer is 4, the lower did.
bool FakeRoot::get_did(gid id, bool pre, did* lp_did) {
  std::lock_guard<std::mutex> lock(mutex_);
  const download* d =
      FindDownload([&](const download& d) { return d.gid_ == id && d.pre_ == pre; });
  if (!d)
    return false;
  *lp_did = d->did_;
  return true;
}

// Appends without clearing, and the result tells whether the vector ends up non-empty. Pass an
// empty one if true is to mean that a live download was found.
bool FakeRoot::get_did_list(std::vector<did>* lp_did_vector) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : downloads_) {
    if (IsLive(entry.second))
      lp_did_vector->push_back(entry.first);
  }
  return !lp_did_vector->empty();
}

// Walks the downloads rather than the games, so ids come in did order and a game with two live
// downloads is listed twice.
bool FakeRoot::get_downloading_gid_list(std::vector<gid>* lp_gid_vector) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : downloads_) {
    int state;
    // state is set only when LocalState() returns true, so that call has to stay ahead of the
    // comparison.
    if (IsLive(entry.second) && LocalState(entry.second.gid_, &state) &&
        state == p2sp::local_not_installed) {
      lp_gid_vector->push_back(entry.second.gid_);
    }
  }
  return false;
}

// The count is given as decimal text: three downloads of which one is completed give "2", and no
// downloads give "0".
bool FakeRoot::query_value(int key, std::string* value) {
  if (key != 0)
    return false;
  std::lock_guard<std::mutex> lock(mutex_);
  *value = std::to_string(
      std::count_if(downloads_.begin(), downloads_.end(),
                    [](const auto& entry) { return IsLive(entry.second); }));
  return true;
}

// An unknown game answers false here as well as in game_playable() and game_need_upgrade(), so
// false does not mean that the game is installed.
bool FakeRoot::game_not_installed(gid id) {
  std::lock_guard<std::mutex> lock(mutex_);
  int state;
  return LocalState(id, &state) && state == p2sp::local_not_installed;
}

bool FakeRoot::game_playable(gid id) {
  std::lock_guard<std::mutex> lock(mutex_);
  int state;
  return LocalState(id, &state) && state == p2sp::local_playable;
}

bool FakeRoot::game_need_upgrade(gid id) {
  std::lock_guard<std::mutex> lock(mutex_);
  int state;
  return LocalState(id, &state) && state == p2sp::local_need_upgrade;
}

bool FakeRoot::game_has_download(gid id) {
  std::lock_guard<std::mutex> lock(mutex_);
  int state;
  // LocalState() serves only as the test for a known game; the state it reads is not used. A live
  // download of an unknown game therefore does not count.
  return LocalState(id, &state) &&
         FindDownload([&](const download& d) { return d.gid_ == id && IsLive(d); });
}

bool FakeRoot::game_has_waiting_download(gid id) {
  std::lock_guard<std::mutex> lock(mutex_);
  int state;
  return LocalState(id, &state) && FindDownload([&](const download& d) {
           return d.gid_ == id && d.status_ == p2sp::download_waiting;
         });
}

// Touches no scripted state, so mutex_ is not needed; the path is converted because the log holds
// UTF-8.
void FakeRoot::set_default_save_path(const base::string16& path) {
  lines_->Record("set_default_save_path " + base::UTF16ToUTF8(path));
}

void FakeRoot::set_max_download_speed(int bytes_per_second) {
  lines_->Record("set_max_download_speed " + std::to_string(bytes_per_second));
}

void FakeRoot::set_max_upload_speed(int bytes_per_second) {
  lines_->Record("set_max_upload_speed " + std::to_string(bytes_per_second));
}

bool FakeRoot::is_download_stopped(did id) {
  std::lock_guard<std::mutex> lock(mutex_);
  int status;
  return DownloadStatus(id, &status) && status == p2sp::download_stopped;
}

bool FakeRoot::is_download_downloading(did id) {
  std::lock_guard<std::mutex> lock(mutex_);
  int status;
  return DownloadStatus(id, &status) && status == p2sp::download_downloading;
}

// Started means that the download has got going at some time, so a stopped one answers true both
// here and in is_download_stopped().
bool FakeRoot::is_download_started(did id) {
  std::lock_guard<std::mutex> lock(mutex_);
  int status;
  return DownloadStatus(id, &status) &&
         (status == p2sp::download_downloading || status == p2sp::download_stopped ||
          status == p2sp::download_waiting || status == p2sp::download_completed);
}

// Takes a game id, unlike the size and speed queries, and uses the game's first download in did
// order, pre or not.
bool FakeRoot::get_download_progress(gid id, float* ratio) {
  std::lock_guard<std::mutex> lock(mutex_);
  const download* d = FindDownload([&](const download& d) { return d.gid_ == id; });
  if (!d)
    return false;
  // A size of 0 is divided as 1, which avoids a division by zero: 0 verified bytes then give 0.0.
  // Normally 50 verified of 200 give 0.25.
  const double size = d->size_ ? static_cast<double>(d->size_) : 1.0;
  *ratio = static_cast<float>(static_cast<double>(d->progress_.verified_) / size);
  return true;
}

bool FakeRoot::get_download_total_size(did id, p2sp::uintx64* bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = downloads_.find(id);
  if (it == downloads_.end())
    return false;
  *bytes = it->second.size_;
  return true;
}

// Done means verified bytes, the same figure get_download_progress() divides.
bool FakeRoot::get_download_done_size(did id, p2sp::uintx64* bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = downloads_.find(id);
  if (it == downloads_.end())
    return false;
  *bytes = it->second.progress_.verified_;
  return true;
}

bool FakeRoot::get_download_speed(did id, int* bytes_per_second) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = downloads_.find(id);
  if (it == downloads_.end())
    return false;
  *bytes_per_second = it->second.speed_.download_speed_;
  return true;
}

// Scripted apart from the downloads; the sum of their own speeds plays no part.
void FakeRoot::get_total_speed(int* download, int* upload) {
  std::lock_guard<std::mutex> lock(mutex_);
  *download = total_download_;
  *upload = total_upload_;
}

did FakeRoot::add_task(gid id, bool pre, p2sp_error* err) {
  // Recorded before the lookup, so a request without a scripted answer shows in the log too. A pre
  // request for game 7 reads "add_task 7 1".
  lines_->Record("add_task " + std::to_string(id) + (pre ? " 1" : " 0"));
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = add_task_answers_.find(id);
  if (it == add_task_answers_.end()) {
    *err = p2sp::p2sp_err_no_game;
    return p2sp::k_no_did;
  }
  *err = it->second.second;
  return it->second.first;
}

// No status changes and no delegate call follows; the test posts on_download_started itself when
// it wants one.
void FakeRoot::start_task(did id) {
  lines_->Record("start_task " + std::to_string(id));
}

void FakeRoot::stop_task(did id) {
  lines_->Record("stop_task " + std::to_string(id));
}

void FakeRoot::delete_task(did id, p2sp_error err) {
  lines_->Record("delete_task " + std::to_string(id) + " " + std::to_string(err));
}

void FakeRoot::stop_all_tasks() {
  lines_->Record("stop_all_tasks");
}

void FakeRoot::start_all_tasks() {
  lines_->Record("start_all_tasks");
}

namespace {

// The programs of the games a refresh reads, and whether it has read them.
class FakeRefresh : public p2sp::game_refresh {
 public:
  // |programs|: each game's program ("" for none).
  FakeRefresh(std::map<p2sp::gid, std::string> programs, bool all)
      : programs_(std::move(programs)), all_(all) {}

  // Reads the files one after another without the lock, then marks all games answered together, so
  // was_read() cannot turn true halfway through.
  void read() override {
    for (const auto& entry : programs_)
      ReadProgram(entry.second);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : programs_)
      answered_.insert(entry.first);
  }

  // A thread for each game, as a refresh's reads of the program's own once
  // were (named so).
  void start(std::function<void(p2sp::gid)> answered) override {
    // The loop's values are copied because the detached threads outlive it.
    for (const auto& entry : programs_) {
      const p2sp::gid id = entry.first;
      const std::string program = entry.second;
      // self keeps this object alive until the thread ends, even if the caller has dropped the
      // refresh by then. It is set only if SetSelf() was called before start().
      std::thread([this, self = Self(), id, program, answered] {
        NameRefreshThread();
        ReadProgram(program);
        {
          // The game is marked before the callback runs and the lock is released first, so the
          // callback can go straight to end_refresh_answered(), whose Take() needs both.
          std::lock_guard<std::mutex> lock(mutex_);
          answered_.insert(id);
        }
        if (answered)
          answered(id);
      }).detach();
    }
  }

  bool was_read() {
    std::lock_guard<std::mutex> lock(mutex_);
    // answered_ only ever receives keys of programs_, so equal sizes mean equal sets. A refresh
    // without games counts as read from the start.
    return answered_.size() == programs_.size();
  }
  // The games answered and not taken yet.
  std::vector<p2sp::gid> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<p2sp::gid> taken;
    for (p2sp::gid id : answered_) {
      // insert() reports true only the first time, so each game is handed out once. If 3 and 5 are
      // answered, Take() gives both; once 8 is answered too, the next call gives just 8.
      if (taken_.insert(id).second)
        taken.push_back(id);
    }
    return taken;
  }
  // Needs no lock, as programs_ is const after construction.
  std::vector<p2sp::gid> ids() const {
    std::vector<p2sp::gid> ids;
    for (const auto& entry : programs_)
      ids.push_back(entry.first);
    return ids;
  }
  bool all() const { return all_; }
  void SetSelf(const std::shared_ptr<FakeRefresh>& self) { self_ = self; }

 private:
  static void ReadProgram(const std::string& program) {
    if (program.empty())
      return;
    char byte = 0;
    // Read for its effect alone. A missing or unreadable program is no error: the callers mark the
    // game answered either way. O_CLOEXEC keeps the descriptor out of programs started meanwhile
    // from other threads.
    const int fd = open(program.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)!::read(fd, &byte, 1);
      close(fd);
    }
  }
  std::shared_ptr<FakeRefresh> Self() const { return self_.lock(); }

  const std::map<p2sp::gid, std::string> programs_;
  // Chooses the branch in end_refresh(): one line and one scripted result, or an ApplyRefresh()
  // for each game.
  const bool all_;
  // Weak, because a shared pointer to itself would keep the refresh from ever being freed.
  std::weak_ptr<FakeRefresh> self_;
  std::mutex mutex_;
  std::set<p2sp::gid> answered_;  // guarded by mutex_
  std::set<p2sp::gid> taken_;     // guarded by mutex_
};

}  // namespace

// Copies the paths under the lock, so a later SetGame() does not affect a refresh already begun.
// Repeated ids fall together in the map. An empty list differs from null: it refreshes nothing,
// and end_refresh() then gives false.
std::shared_ptr<p2sp::game_refresh> FakeRoot::BeginRefresh(const std::vector<gid>* ids) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::map<gid, std::string> programs;
  if (ids) {
    // A single game's refresh is made also for a game the fake does not
    // know (its scripted answer says whether it was applied).
    for (gid id : *ids) {
      const auto it = games_.find(id);
      programs[id] =
          it == games_.end() ? std::string() : base::UTF16ToUTF8(it->second.exe_path_);
    }
  } else {
    for (const auto& entry : games_)
      programs[entry.first] = base::UTF16ToUTF8(entry.second.exe_path_);
  }
  auto refresh = std::make_shared<FakeRefresh>(std::move(programs), !ids);
  refresh->SetSelf(refresh);
  return refresh;
}

std::shared_ptr<p2sp::game_refresh> FakeRoot::begin_refresh_game(gid id) {
  const std::vector<gid> ids = {id};
  return BeginRefresh(&ids);
}

std::shared_ptr<p2sp::game_refresh> FakeRoot::begin_refresh_all_games() {
  return BeginRefresh(nullptr);
}

std::shared_ptr<p2sp::game_refresh> FakeRoot::begin_refresh_games(
    const std::vector<gid>& ids) {
  return BeginRefresh(&ids);
}

// A refresh of another type, a null one or one not yet fully answered gives false and records
// nothing. mutex_ is not held around ApplyRefresh(), which locks it itself.
bool FakeRoot::end_refresh(p2sp::game_refresh* refresh) {
  auto* reads = dynamic_cast<FakeRefresh*>(refresh);
  if (!reads || !reads->was_read())
    return false;
  if (reads->all()) {
    lines_->Record("refresh_all_games");
    std::lock_guard<std::mutex> lock(mutex_);
    return refresh_all_result_;
  }
  // ApplyRefresh() stands on the left of the || so that it runs for every game; the other way
  // round, the first success would skip the games after it.
  bool applied = false;
  for (gid id : reads->ids())
    applied = ApplyRefresh(id) || applied;
  return applied;
}

// Does not wait for the whole refresh: it applies the games answered since the last call and
// leaves the others for a later one.
void FakeRoot::end_refresh_answered(p2sp::game_refresh* refresh,
                                    std::vector<gid>* applied) {
  auto* reads = dynamic_cast<FakeRefresh*>(refresh);
  if (!reads)
    return;
  for (gid id : reads->Take()) {
    if (ApplyRefresh(id))
      applied->push_back(id);
  }
}

// The game leaves both lists before the result is chosen, so a scripted false takes it off as
// well.
bool FakeRoot::ApplyRefresh(gid id) {
  lines_->Record("refresh_game " + std::to_string(id));
  std::lock_guard<std::mutex> lock(mutex_);
  unchecked_.erase(std::remove(unchecked_.begin(), unchecked_.end(), id),
                   unchecked_.end());
  check_failed_.erase(std::remove(check_failed_.begin(), check_failed_.end(), id),
                      check_failed_.end());
  // Unscripted, game 7 is applied if it is in games_. After SetRefreshResults(true, true) even an
  // unknown game is, and after SetRefreshResults(false, true) no single game is.
  return refresh_game_scripted_ ? refresh_game_result_ : games_.count(id) != 0;
}

// The steps in one go on the caller's thread; read() marks every game answered, so end_refresh()
// finds the refresh complete.
bool FakeRoot::refresh_game(gid id) {
  const std::shared_ptr<p2sp::game_refresh> refresh = begin_refresh_game(id);
  refresh->read();
  return end_refresh(refresh.get());
}

bool FakeRoot::refresh_all_games() {
  const std::shared_ptr<p2sp::game_refresh> refresh = begin_refresh_all_games();
  refresh->read();
  return end_refresh(refresh.get());
}

// The md5 must equal the scripted text exactly, letter case included.
bool FakeRoot::match_game_task(gid id, const std::string& md5) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = game_task_matches_.find({id, md5});
  return it != game_task_matches_.end() && it->second;
}

// Unlike the other queries, this writes the out value even when it returns false. False may also
// come with a real index: after SetInstallIndex(5, 2, false), asking for 5 gives index 2 and
// false.
bool FakeRoot::get_install_index(did id, int* index) {
  *index = -1;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = install_indexes_.find(id);
  if (it == install_indexes_.end())
    return false;
  *index = it->second.first;
  return it->second.second;
}

// Returns true only if this call added something, whatever the vector held before. Pre downloads
// and games that are unknown or already installed are passed over.
bool FakeRoot::get_completed_gid_list(std::vector<gid>* lp_gid_vector) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool appended = false;
  for (const auto& entry : downloads_) {
    int state;
    if (!IsLive(entry.second) && !entry.second.pre_ &&
        LocalState(entry.second.gid_, &state) && state == p2sp::local_not_installed) {
      lp_gid_vector->push_back(entry.second.gid_);
      appended = true;
    }
  }
  return appended;
}

// The pointer leads into downloads_, so it may be used only while the caller still holds mutex_.
const download* FakeRoot::FindDownload(
    const std::function<bool(const download&)>& match) {
  for (const auto& entry : downloads_) {
    if (match(entry.second))
      return &entry.second;
  }
  return nullptr;
}

bool FakeRoot::LocalState(gid id, int* state) {
  auto it = games_.find(id);
  if (it == games_.end())
    return false;
  *state = it->second.local_state_;
  return true;
}

// Like LocalState(), expects mutex_ to be held and leaves the out value unset for an unknown id.
bool FakeRoot::DownloadStatus(did id, int* status) {
  auto it = downloads_.find(id);
  if (it == downloads_.end())
    return false;
  *status = it->second.status_;
  return true;
}

FakeRootFactory::~FakeRootFactory() = default;

void FakeRootFactory::Services(AppServices* services) {
  services->create_root = [this](p2sp::interface_root_delegate* delegate) {
    return Create(delegate);
  };
  services->release_root = [this](p2sp::interface_root* root) { Release(root); };
}

p2sp::interface_root* FakeRootFactory::Create(p2sp::interface_root_delegate* delegate) {
  lines_.Record("create_root");
  roots_.push_back(std::make_unique<FakeRoot>(delegate, &lines_));
  // Set before the set-up runs, so the set-up may already use root().
  last_ = roots_.back().get();
  if (set_up_)
    set_up_(last_);
  return last_;
}

void FakeRootFactory::Release(p2sp::interface_root* root) {
  if (!root)
    return;
  auto it = std::find_if(
      roots_.begin(), roots_.end(),
      [root](const std::unique_ptr<FakeRoot>& r) { return r.get() == root; });
  if (it == roots_.end()) {
    ADD_FAILURE() << "release_root was given a root this factory did not make";
    return;
  }
  // Recorded before the root is destroyed, so it precedes an "initialize done" from a call that
  // the destructor releases.
  lines_.Record("release_root");
  // root() does not fall back to an earlier root that is still alive.
  if (last_ == root)
    last_ = nullptr;
  // Destroys the root here, which can block for up to kInitializeEndTimeout if an initialize() is
  // still running.
  roots_.erase(it);
}

}  // namespace test
