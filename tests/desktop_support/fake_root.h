// test::FakeRoot: a P2SP root (p2sp::interface_root) that answers every query
// from a catalogue the test scripts, records every command as a line, and
// calls its delegate from a thread of its own when the test posts a call.
//
// Queries answer as the real root does from its maps: lists in id order,
// local games are those with local state != 0 and not hidden, query_value key
// 0 counts the downloads not completed, the game and download tests read the
// local state and the statuses, unknown ids answer false and leave the out
// values untouched. match_game_task, get_install_index, add_task and the
// refresh results are scripted answers; no command changes the catalogue (the
// test moves the records itself).
//
// Lines: "initialize", "initialize done", "uninitialize", "add_task <gid> <0|1>",
// "start_task <did>", "stop_task <did>", "delete_task <did> <err>",
// "stop_all_tasks", "start_all_tasks", "set_default_save_path <UTF-8 path>",
// "set_max_download_speed <n>", "set_max_upload_speed <n>",
// "refresh_game <gid>", "refresh_all_games" (a refresh in steps records
// the same line at its end_refresh; a started one "refresh_game <gid>" for
// each game end_refresh_answered applies).
//
// A refresh reads what the real one reads of a game's folder, as far as a
// test can see: the first byte of each refreshed game's program (exe_path_),
// on the thread that calls read() (refresh_game's caller for the refresh in
// one step), or on a thread for each game of a started refresh.
//
// Every operation may be called from any thread. The delegate (not owned)
// must outlive the fake; no posted call is delivered once the destructor has
// begun, and the destructor releases a blocked initialize() and waits for it.
#ifndef TESTS_DESKTOP_SUPPORT_FAKE_ROOT_H_
#define TESTS_DESKTOP_SUPPORT_FAKE_ROOT_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/desktop_support/callback_thread.h"
#include "tests/desktop_support/recorded_lines.h"
#include "vudoz2iderovuvdelegate/p2sp_interface.h"

struct AppServices;

namespace test {

class FakeRoot : public p2sp::interface_root {
 public:
  struct InitializeStep {
    p2sp::p2sp_error err;
    unsigned step;
    unsigned total;
  };

  // Records into |lines| (not owned) or, when null, into lines of its own.
  // A null |delegate| hears nothing: initialize() reports to no one and
  // posted calls must not be made.
  explicit FakeRoot(p2sp::interface_root_delegate* delegate,
                    RecordedLines* lines = nullptr);
  ~FakeRoot() override;

  RecordedLines& lines() { return *lines_; }

  // --- The catalogue (each under the fake's lock) ---
  void SetClasses(std::map<int, base::string16> classes);
  void SetGame(const p2sp::game& game);  // Replaces the record of game.gid_.
  void RemoveGame(p2sp::gid id);
  void SetDownload(const p2sp::download& download);  // Keyed by download.did_.
  void RemoveDownload(p2sp::did id);
  void SetTotalSpeed(int download, int upload);

  // --- Scripted answers ---
  // add_task(gid, ...) answers |did| with *err = |err|; a gid without an
  // answer gets k_no_did and p2sp_err_no_game.
  void SetAddTaskAnswer(p2sp::gid id, p2sp::did did, p2sp::p2sp_error err);
  // Default: refresh_game true for a known game, refresh_all_games true.
  void SetRefreshResults(bool game, bool all_games);
  // The games get_unchecked_game_list answers (as the start's checks left
  // them); a refresh that applies one takes it off.
  void SetUncheckedGames(std::vector<p2sp::gid> ids);
  // The games get_check_failed_game_list answers (unchecked games whose
  // check could not be made); a refresh that applies one takes it off.
  void SetCheckFailedGames(std::vector<p2sp::gid> ids);
  // Default false.
  void SetMatchGameTask(p2sp::gid id, const std::string& md5, bool match);
  // Default: *index -1 and false.
  void SetInstallIndex(p2sp::did id, int index, bool full_package);

  // --- initialize() ---
  // Reported through on_initialize_progress, in order, on the calling thread
  // before the final (final_err, 1, 1).
  void SetInitializeSteps(std::vector<InitializeStep> steps, p2sp::p2sp_error final_err);
  // The next initialize() waits after its steps until ReleaseInitialize() or
  // uninitialize().
  void BlockInitialize();
  void ReleaseInitialize();
  // Waits until an initialize() has reported its steps (and, when blocked,
  // waits at the latch); false on time-out.
  bool WaitUntilInitializing(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // --- Delegate calls, made from the fake's thread in posting order ---
  void PostInitializeProgress(p2sp::p2sp_error err, unsigned step, unsigned total);
  void PostDownloadAdded(p2sp::did id, p2sp::p2sp_error err);
  void PostDownloadStarted(p2sp::did id, p2sp::p2sp_error err);
  void PostDownloadStoped(p2sp::did id, p2sp::p2sp_error err);
  void PostDownloadRemoved(p2sp::did id, p2sp::p2sp_error err);
  void PostDownloadCompleted(p2sp::did id);
  void PostDownloadError(p2sp::did id, p2sp::p2sp_error err);
  void PostDownloadProgress(p2sp::did id, float ratio);
  void PostDownloadSpeed(p2sp::did id, unsigned download, unsigned upload);
  void PostTotalSpeed(unsigned download, unsigned upload);
  // Waits until every posted call was delivered; false on time-out.
  bool WaitIdle(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::thread::id callback_thread_id() const { return callbacks_.id(); }

  // --- p2sp::interface_root ---
  bool initialize() override;
  bool uninitialize() override;
  std::map<int, base::string16> get_class_list() override;
  std::map<int, std::vector<p2sp::gid>> get_class_game_list(int class_id) override;
  std::vector<p2sp::gid> get_game_list() override;
  std::vector<p2sp::gid> get_local_game_list() override;
  std::vector<p2sp::gid> get_unchecked_game_list() override;
  std::vector<p2sp::gid> get_check_failed_game_list() override;
  bool get_game(p2sp::gid id, p2sp::game* lp_game) override;
  bool get_download(p2sp::did id, p2sp::download* lp_download) override;
  bool get_shown_download(p2sp::did id, p2sp::download* lp_download) override;
  bool get_did(p2sp::gid id, bool pre, p2sp::did* lp_did) override;
  bool get_did_list(std::vector<p2sp::did>* lp_did_vector) override;
  bool get_downloading_gid_list(std::vector<p2sp::gid>* lp_gid_vector) override;
  bool query_value(int key, std::string* value) override;
  bool game_not_installed(p2sp::gid id) override;
  bool game_playable(p2sp::gid id) override;
  bool game_need_upgrade(p2sp::gid id) override;
  bool game_has_download(p2sp::gid id) override;
  bool game_has_waiting_download(p2sp::gid id) override;
  void set_default_save_path(const base::string16& path) override;
  void set_max_download_speed(int bytes_per_second) override;
  void set_max_upload_speed(int bytes_per_second) override;
  bool is_download_stopped(p2sp::did id) override;
  bool is_download_downloading(p2sp::did id) override;
  bool is_download_started(p2sp::did id) override;
  bool get_download_progress(p2sp::gid id, float* ratio) override;
  bool get_download_total_size(p2sp::did id, p2sp::uintx64* bytes) override;
  bool get_download_done_size(p2sp::did id, p2sp::uintx64* bytes) override;
  bool get_download_speed(p2sp::did id, int* bytes_per_second) override;
  void get_total_speed(int* download, int* upload) override;
  p2sp::did add_task(p2sp::gid id, bool pre, p2sp::p2sp_error* err) override;
  void start_task(p2sp::did id) override;
  void stop_task(p2sp::did id) override;
  void delete_task(p2sp::did id, p2sp::p2sp_error err) override;
  void stop_all_tasks() override;
  void start_all_tasks() override;
  bool refresh_game(p2sp::gid id) override;
  bool refresh_all_games() override;
  std::shared_ptr<p2sp::game_refresh> begin_refresh_game(p2sp::gid id) override;
  std::shared_ptr<p2sp::game_refresh> begin_refresh_all_games() override;
  bool end_refresh(p2sp::game_refresh* refresh) override;
  std::shared_ptr<p2sp::game_refresh> begin_refresh_games(
      const std::vector<p2sp::gid>& ids) override;
  void end_refresh_answered(p2sp::game_refresh* refresh,
                            std::vector<p2sp::gid>* applied) override;
  bool match_game_task(p2sp::gid id, const std::string& md5) override;
  bool get_install_index(p2sp::did id, int* index) override;
  bool get_completed_gid_list(std::vector<p2sp::gid>* lp_gid_vector) override;

 private:
  // The first download in did order that |match| accepts, or null. Under mutex_.
  const p2sp::download* FindDownload(
      const std::function<bool(const p2sp::download&)>& match);
  // The local state of a known game; false for an unknown one. Under mutex_.
  bool LocalState(p2sp::gid id, int* state);
  bool DownloadStatus(p2sp::did id, int* status);
  // A refresh of |ids| (every game when null) in steps.
  std::shared_ptr<p2sp::game_refresh> BeginRefresh(const std::vector<p2sp::gid>* ids);
  // Records the refresh of |id| and takes it off the unchecked and the
  // check-failed games; whether it was applied.
  bool ApplyRefresh(p2sp::gid id);

  p2sp::interface_root_delegate* const delegate_;
  std::unique_ptr<RecordedLines> own_lines_;
  RecordedLines* const lines_;

  std::mutex mutex_;
  std::condition_variable initialize_changed_;
  std::map<int, base::string16> classes_;
  std::map<p2sp::gid, p2sp::game> games_;
  std::map<p2sp::did, p2sp::download> downloads_;
  int total_download_ = 0;
  int total_upload_ = 0;
  std::map<p2sp::gid, std::pair<p2sp::did, p2sp::p2sp_error>> add_task_answers_;
  bool refresh_game_result_ = true;
  bool refresh_game_scripted_ = false;
  bool refresh_all_result_ = true;
  std::vector<p2sp::gid> unchecked_;
  std::vector<p2sp::gid> check_failed_;
  std::map<std::pair<p2sp::gid, std::string>, bool> game_task_matches_;
  std::map<p2sp::did, std::pair<int, bool>> install_indexes_;
  std::vector<InitializeStep> initialize_steps_;
  p2sp::p2sp_error initialize_result_ = p2sp::p2sp_err_ok;
  bool initialize_blocked_ = false;
  int initializing_ = 0;  // initialize() calls past their steps.
  int running_initializations_ = 0;

  // Last: stopped first, so that no call runs while the rest is destroyed.
  CallbackThread callbacks_;
};

// Makes FakeRoots for AppServices::create_root and releases them through
// AppServices::release_root, recording "create_root" and "release_root" into
// lines() shared with the roots it makes. Must outlive the services it filled;
// roots not released are destroyed with it.
// GUI thread (or any one thread).
class FakeRootFactory {
 public:
  FakeRootFactory() = default;
  ~FakeRootFactory();
  FakeRootFactory(const FakeRootFactory&) = delete;
  FakeRootFactory& operator=(const FakeRootFactory&) = delete;

  // Fills services->create_root and services->release_root.
  void Services(AppServices* services);
  // Run on each new root before create_root returns it (to script it).
  void SetUpEachRoot(std::function<void(FakeRoot*)> set_up) {
    set_up_ = std::move(set_up);
  }
  // The last root made, null once released.
  FakeRoot* root() const { return last_; }
  RecordedLines& lines() { return lines_; }

  p2sp::interface_root* Create(p2sp::interface_root_delegate* delegate);
  // Null does nothing; a root this factory did not make is a test failure.
  void Release(p2sp::interface_root* root);

 private:
  RecordedLines lines_;
  std::function<void(FakeRoot*)> set_up_;
  // Made and not yet released; destroyed with the factory.
  std::vector<std::unique_ptr<FakeRoot>> roots_;
  FakeRoot* last_ = nullptr;
};

// Records to script a root with: a game with its local state and name, a
// download of a game in a status.
inline p2sp::game GameRecord(p2sp::gid id, int local_state, const char16_t* name = u"") {
  p2sp::game game;
  game.gid_ = id;
  game.local_state_ = local_state;
  game.name_ = name;
  return game;
}

inline p2sp::download DownloadRecord(p2sp::did id, p2sp::gid game_id, int status) {
  p2sp::download download;
  download.did_ = id;
  download.gid_ = game_id;
  download.status_ = status;
  return download;
}

}  // namespace test

#endif  // TESTS_DESKTOP_SUPPORT_FAKE_ROOT_H_
