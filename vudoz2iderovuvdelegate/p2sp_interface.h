// The interface through which the desktop program's windows use the P2SP
// delegate layer (p2sp::interface_root) and the callbacks through which the
// layer reports back to the application shell (p2sp::interface_root_delegate).
//
// Queries run on the caller's thread under the root's maps lock and return
// copies; commands only post work to the root's worker thread. The delegate's
// operations are called on the root's worker thread (on_initialize_progress
// also on the thread that runs initialize); the shell moves them to its
// window thread itself.
#ifndef VUDOZ2IDEROVUVDELEGATE_P2SP_INTERFACE_H_
#define VUDOZ2IDEROVUVDELEGATE_P2SP_INTERFACE_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/string16.h"
#include "vudoz2iderovuvdelegate/p2sp_records.h"

namespace p2sp {

// Implemented by the application shell. The root relies on no result.
class interface_root_delegate {
 public:
  virtual ~interface_root_delegate() {}

  virtual void on_initialize_progress(p2sp_error err, unsigned step, unsigned total) = 0;
  virtual void on_download_added(did id, p2sp_error err) = 0;
  virtual void on_download_started(did id, p2sp_error err) = 0;
  virtual void on_download_stoped(did id, p2sp_error err) = 0;
  virtual void on_download_removed(did id, p2sp_error err) = 0;
  virtual void on_download_completed(did id) = 0;
  virtual void on_download_error(did id, p2sp_error err) = 0;
  virtual void on_download_progress(did id, float ratio) = 0;
  virtual void on_download_speed(did id,
                                 unsigned download_rate,
                                 unsigned upload_rate) = 0;
  virtual void on_total_speed(unsigned download_rate, unsigned upload_rate) = 0;
};

// The reads of one refresh of the local checks (interface_root's
// begin_refresh_game): copies of games and what checking them reads of the
// registration store and the games' folders.
class game_refresh {
 public:
  virtual ~game_refresh() {}
  // Reads for the copies, touching nothing of the root that made them. Once,
  // on any thread; it may wait as long as a share does not answer.
  virtual void read() = 0;
  // The same reads, started: returns at once and calls |answered|, on a
  // thread of the reads' with nothing of the root held, with the id of each
  // game as its reads end (or could not be made); a game whose folder does
  // not answer holds no other game's answer. Once, instead of read().
  virtual void start(std::function<void(gid)> answered) = 0;
};

// Implemented only by the delegate root. Out pointers must not be null; a
// query given an unknown game or download id answers false and leaves its
// out values untouched.
class interface_root {
 public:
  // Start (blocking; run it off the window thread) and stop.
  virtual bool initialize() = 0;
  virtual bool uninitialize() = 0;

  // Lists, in id order.
  virtual std::map<int, base::string16> get_class_list() = 0;
  virtual std::map<int, std::vector<gid>> get_class_game_list(int class_id) = 0;
  virtual std::vector<gid> get_game_list() = 0;
  virtual std::vector<gid> get_local_game_list() = 0;

  // Copies of records.
  virtual bool get_game(gid id, game* lp_game) = 0;
  virtual bool get_download(did id, download* lp_download) = 0;
  // get_download as the windows show it (shown_part_of): without each
  // package's seed document, digests and block states.
  virtual bool get_shown_download(did id, download* lp_download) = 0;
  virtual bool get_did(gid id, bool pre, did* lp_did) = 0;
  virtual bool get_did_list(std::vector<did>* lp_did_vector) = 0;
  virtual bool get_downloading_gid_list(std::vector<gid>* lp_gid_vector) = 0;
  // Key 0: the number of downloads not completed, as decimal text.
  virtual bool query_value(int key, std::string* value) = 0;

  // Game tests.
  virtual bool game_not_installed(gid id) = 0;
  virtual bool game_playable(gid id) = 0;
  virtual bool game_need_upgrade(gid id) = 0;
  virtual bool game_has_download(gid id) = 0;
  virtual bool game_has_waiting_download(gid id) = 0;

  // Settings: stored in the configuration store, then passed to the engine.
  virtual void set_default_save_path(const base::string16& path) = 0;
  virtual void set_max_download_speed(int bytes_per_second) = 0;
  virtual void set_max_upload_speed(int bytes_per_second) = 0;

  // Download tests and figures.
  virtual bool is_download_stopped(did id) = 0;
  virtual bool is_download_downloading(did id) = 0;
  virtual bool is_download_started(did id) = 0;
  virtual bool get_download_progress(gid id, float* ratio) = 0;
  virtual bool get_download_total_size(did id, uintx64* bytes) = 0;
  virtual bool get_download_done_size(did id, uintx64* bytes) = 0;
  virtual bool get_download_speed(did id, int* bytes_per_second) = 0;
  virtual void get_total_speed(int* download, int* upload) = 0;

  // Commands. add_task answers the new download's id at once (its work is
  // posted), or k_no_did with *err set when no download was made (no game,
  // no pre-download package, game already playable); with
  // p2sp_err_download_exists it answers the existing download's id.
  virtual did add_task(gid id, bool pre, p2sp_error* err) = 0;
  virtual void start_task(did id) = 0;
  virtual void stop_task(did id) = 0;
  virtual void delete_task(did id, p2sp_error err) = 0;
  virtual void stop_all_tasks() = 0;
  virtual void start_all_tasks() = 0;

  // Local checks again; true when the game exists (or always, for all).
  virtual bool refresh_game(gid id) = 0;
  virtual bool refresh_all_games() = 0;
  // The same refresh in three steps, for a caller that must not wait on a
  // game's folder (a share that stops answering) while it holds anything:
  // begin copies the game (null when it is unknown) or every game, the
  // copy's read() reads with nothing of the root held or touched, and
  // end_refresh applies what it read to the root's games without a file
  // read, answering as refresh_game / refresh_all_games do (false, nothing
  // applied, for a refresh whose read has not ended).
  virtual std::shared_ptr<game_refresh> begin_refresh_game(gid id) = 0;
  virtual std::shared_ptr<game_refresh> begin_refresh_all_games() = 0;
  virtual bool end_refresh(game_refresh* refresh) = 0;
  // A refresh of the games |ids| the root knows (null when it knows none).
  virtual std::shared_ptr<game_refresh> begin_refresh_games(
      const std::vector<gid>& ids) = 0;
  // Applies what a started refresh read of its games that answered since
  // the last call (never twice a game); their ids into |applied|, those
  // that could not be read or the root no longer knows left out.
  virtual void end_refresh_answered(game_refresh* refresh, std::vector<gid>* applied) = 0;
  // The games whose folders did not answer the start's local checks in
  // time (a share that stops answering): the start went on without their
  // local state, and they wait for a refresh. A refresh that applies a game
  // takes it off the list.
  virtual std::vector<gid> get_unchecked_game_list() = 0;
  // The unchecked games whose last check could not be made at all (the
  // look program that reads the games' folders could not be started or
  // gave no whole answer), as opposed to a folder that has not answered
  // yet: waiting does not check them, a refresh once the look program is
  // back does. A refresh that applies a game takes it off the list.
  virtual std::vector<gid> get_check_failed_game_list() = 0;

  // Install planning.
  virtual bool match_game_task(gid id, const std::string& md5) = 0;
  virtual bool get_install_index(did id, int* index) = 0;

  // Appends, in did order, the game of every completed ordinary (not
  // pre-download) download whose game is not installed: its install failed
  // or was stopped, and the download waits to be installed again. Answers
  // whether it appended any.
  virtual bool get_completed_gid_list(std::vector<gid>* lp_gid_vector) = 0;

  virtual ~interface_root() {}
};

// Makes the one root with the shell's |delegate|; free it only with
// release_root (null does nothing).
interface_root* create_root(interface_root_delegate* delegate);
void release_root(interface_root* root);

}  // namespace p2sp

#endif  // VUDOZ2IDEROVUVDELEGATE_P2SP_INTERFACE_H_
