// p2sp::root, the one object behind p2sp::interface_root: the game, class and
// download maps under the maps lock, the worker thread that runs posted
// closures in order, the blocking start sequence (configuration, game list,
// every game's index in parallel, local checks, saved downloads, engine) with
// its progress reports, the queries and settings, and the stop sequence.
//
// The application shell makes it with create_root, runs initialize on a
// thread of its own, and calls the queries, uninitialize and release_root
// from its window thread. Every delegate call but the two direct start
// reports happens on the worker. Lock order: maps lock, then queue lock.
#ifndef VUDOZ2IDEROVUVDELEGATE_P2SP_ROOT_H_
#define VUDOZ2IDEROVUVDELEGATE_P2SP_ROOT_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/callback.h"
#include "base/synchronization/lock.h"
#include "base/threading/thread_checker.h"
#include "log_service/log.h"
#include "platform/error_codes.h"
#include "vudoz2iderovuvdelegate/p2sp_check_games.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"
#include "vudoz2iderovuvdelegate/p2sp_delay_thread.h"
#include "vudoz2iderovuvdelegate/p2sp_folder_work.h"
#include "vudoz2iderovuvdelegate/p2sp_interface.h"
#include "vudoz2iderovuvdelegate/p2sp_local_checks.h"
#include "vudoz2iderovuvdelegate/p2sp_local_reader.h"
#include "vudoz2iderovuvdelegate/p2sp_transitions.h"
#include "vudoz2iderovuvdelegate/p2sp_wininet_api.h"
#include "vudoz2iderovuvdelegate/p2sp_xml.h"
#include "vudoz2iderovuvdelegate/p2sp_xmldownload.h"

namespace p2sp {

class root;

// The engine library as the root drives it (the engine binding).
class root_engine {
 public:
  virtual ~root_engine() {}
  // The root whose worker the engine's answers are posted to; called once by
  // the root's constructor.
  virtual void attach(root* owner) {}
  // Loads the library at |path| and starts the engine: 0, or the engine
  // errors 8 (missing), 9 (not loadable), 10 (an export missing).
  virtual p2sp_error load(const base::string16& path) = 0;
  // Stops the engine and frees the library; nothing when not loaded.
  virtual void unload() = 0;
  virtual bool loaded() const = 0;
  // Asks the running engine to act on a setting (kind 0 save folder, 1
  // download limit, 2 upload limit).
  virtual void user_action(int kind, int a, int b) = 0;
  // The task commands; false (nothing sent) when no engine runs. The
  // answers come back later through the root's result handlers.
  virtual bool add_task_ex(const std::string& md5,
                           const std::string& save_path_utf8,
                           const std::string& bbm,
                           const std::string& seed) {
    return false;
  }
  virtual bool start_task(const std::string& key) { return false; }
  virtual bool stop_task(const std::string& key) { return false; }
  virtual bool delete_task(const std::string& key) { return false; }
};

// The saved download list as the start and stop sequences use it.
class download_list_store {
 public:
  virtual ~download_list_store() {}
  // The saved downloads reconciled against |games| (a copy the caller owns):
  // the kept ones, stopped, into |downloads|. Runs on the start thread.
  virtual void restore(const game_map& games, download_records* downloads) = 0;
  // restore that waits on the downloads' folders for |wait| at most; one
  // whose folder has not answered by then comes back as with its folder
  // away, and the look at that folder, which may still remove or make the
  // package's files there once the folder answers, goes to |under_way|. The
  // start uses this one.
  virtual void restore_within(const game_map& games,
                              download_records* downloads,
                              std::chrono::milliseconds wait,
                              std::vector<folder_work_under_way>* under_way) {
    restore(games, downloads);
  }
  // Writes |downloads|; called under the root's maps lock. False when the
  // list could not be written (the previous file stays).
  virtual bool save(const download_records& downloads) = 0;
};

// The network as the root reaches it for its server documents
// (configuration, game list, indexes, seeds). Called from the start thread
// and the fetch threads.
class document_fetcher {
 public:
  virtual ~document_fetcher() {}
  // A GET of |url| within |limits|, the one retry included: true with the
  // body of a whole 200 answer in |body|. |failure| comes in as kNoAnswer;
  // a fetcher that knows better says why the GET failed (kNone on success).
  virtual bool get(const std::string& url,
                   std::string* body,
                   const WininetHelper::FetchLimits& limits,
                   WininetHelper::FetchFailure* failure) = 0;
  // get of every one of |urls|, each within |limits|, on the calling thread;
  // |done| runs there as each ends. Once |limits.cancel| is set, no fetch
  // starts. This one fetches them in turn; the HTTP fetcher runs up to
  // kIndexFetchesInFlight at once.
  virtual void get_many(const std::vector<std::string>& urls,
                        const WininetHelper::FetchLimits& limits,
                        const WininetHelper::FetchDone& done);
};

// What a failed fetch of a server document reports: |network_error| when
// the network or the server did not answer, p2sp_err_too_many_open_files
// when the program (or the system) had no descriptor left to connect.
p2sp_error fetch_error(WininetHelper::FetchFailure failure, p2sp_error network_error);

// The longest index document taken, at start and when a download fetches
// its game's index again: a longer one is refused (its fetch fails). One
// limit, so that an index a download takes never fails a start.
constexpr size_t kMaxIndexBytes = WininetHelper::kMaxDocumentBytes;
// The index text the start may hold at once, however long the game list:
// as many fetches run at once as their longest answers fit in it. Each
// index is parsed as it arrives and its text dropped.
constexpr size_t kIndexBytesInFlight = 128 * 1024 * 1024;
constexpr size_t kIndexFetchesInFlight = kIndexBytesInFlight / kMaxIndexBytes;
static_assert(kIndexFetchesInFlight >= 1, "an index must fit the budget");
// What the games keep of the server's documents, all games together (their
// records, texts and packages, held_bytes): a game whose index would take
// the catalogue over it is left out, with error p2sp_err_catalogue_full
// logged (its progress report says 0: the start goes on without it). A
// catalogue of a few hundred games of some hundred packages keeps a few MiB.
constexpr size_t kMaxCatalogueBytes = 128 * 1024 * 1024;

struct root_options {
  root_options();
  root_options(root_options&& other);
  ~root_options();

  // Null: no engine binding; the start then loads nothing.
  std::unique_ptr<root_engine> engine;
  // Null: nothing is restored at start and nothing saved at stop.
  std::unique_ptr<download_list_store> downloads;
  // Null: the user's registry store and the file system.
  std::shared_ptr<const local_game_reader> local_reader;
  // Whether the local checks read in the look program (p2sp_local_checks.h)
  // when the reader is a registry store's, so that no thread of this
  // process waits on a game's folder; else threads of this process read.
  bool local_checks_in_look_program = false;
  // Null: the HTTP helper (p2sp_wininet_api.h).
  std::shared_ptr<document_fetcher> documents;
  // The analytics reporter, not owned, outliving the root. Null: the
  // process-wide reporter, made with the beacon URL of the store and shut
  // down with the root.
  log_service::log* analytics = nullptr;
  // The program file the engine library is looked up beside; empty: this
  // program.
  base::string16 program_path;
  // Each attempt of a server document fetch: its connect and stall limit.
  int fetch_timeout_ms = 30000;
  // A whole fetch: connection, transfer and the one retry together. The
  // stop waits for no fetch longer than this (a stop also cancels them).
  int fetch_deadline_ms = 60000;
  // How long a package stop may go unanswered by the engine before the
  // download counts as stopped.
  int stop_timeout_ms = 30000;
  // While a server of p2sp.xml has no address, its name is looked up again
  // this often, and a server found is handed to the running engine.
  int server_lookup_retry_ms = 60000;
  // How long the start waits for the local checks of the installed games,
  // which read their folders; a game whose folder has not answered by then
  // is left unchecked (get_unchecked_game_list) and the start goes on.
  int start_check_wait_ms = 3000;
  // Whether a download's file preparation and the delete of its files are
  // made by the look program (p2sp_folder_looks.h), so that no thread of
  // this process waits in a download's folder; else threads of this
  // process make them.
  bool folder_work_in_look_program = false;
  // How long a preparation in the look program may go unanswered before its
  // download stops with its folder not answering
  // (p2sp_err_save_dir_not_answering).
  int folder_look_wait_ms = 60000;
};

interface_root* create_root(interface_root_delegate* delegate, root_options options);

// The program's own: the engine library beside the program and the download
// list file.
root_options default_root_options();

// The file preparation of a package in |folder| (ending in "/"): the folder
// made, an old final or partial file of the wrong size removed, the partial
// file created at full size, a saved bitmap taken. True when the final file
// and its bitmap are already complete; false with |err| 20 or the file's or
// folder's error (package_file_failure) on failure. Without |make_folder| a
// missing folder is not made: false with |err| 26 (the folder of a download
// that holds data is gone). |bitmap_taken|, when given, tells whether a
// saved bitmap was taken into |td| (its bbm_, and its verified bytes unless
// complete).
bool prepare_packet_files(const base::string16& folder,
                          task_downloading* td,
                          p2sp_error* err,
                          bool make_folder,
                          bool* bitmap_taken = nullptr);

// Deletes the files of package |key| named |name| in |folder| (ending in
// "/"): its bitmap, its final and partial files and the engine's probe left
// beside the partial file. A file that stays is only logged.
void delete_package_files(const base::string16& folder,
                          const std::string& key,
                          const base::string16& name);

// Why a package file could not be made or removed: |folder_errno| is 0 when
// its folder is there (else the errno value of the look at it: a folder
// missing, a share whose server went away, a path whose links loop, ...),
// |file_code| the platform's error of the step on the file (another program
// holds it, a file over the largest the file system holds, no descriptor or
// memory left, ...). p2sp_err_file_create when only the folder's state tells
// a full disk from a folder that refuses writes.
p2sp_error package_file_failure(int folder_errno, platform::ErrorCode file_code);

// Counts package |td| of |d| verified whole (its file was found complete on
// disk, by the file preparation or by the engine's add), and |d|'s verified
// bytes as the sum of its packages'.
void count_package_whole(download* d, task_downloading* td);

// What a package's event carries besides its guard: the error the step met,
// the seed text its fetch brought.
struct package_event {
  p2sp_error err = p2sp_err_ok;
  std::string seed;
};

// How a package's move ended for the step that asked for it.
enum class package_outcome {
  no_row,        // nothing changed
  applied,       // the row was taken
  next_package,  // the step goes on with the next package
  work_started,  // the step ends: a seed fetch or an engine command runs
  step_ended,    // the step ends with nothing started (an error reported)
};

class RootRowsTest;

class root : public interface_root {
 public:
  root(interface_root_delegate* delegate, root_options options);
  ~root() override;
  root(const root&) = delete;
  root& operator=(const root&) = delete;

  // Start and stop.
  bool initialize() override;
  bool uninitialize() override;

  // Queries (the maps lock held while they copy).
  std::map<int, base::string16> get_class_list() override;
  std::map<int, std::vector<gid>> get_class_game_list(int class_id) override;
  std::vector<gid> get_game_list() override;
  std::vector<gid> get_local_game_list() override;
  bool get_game(gid id, game* lp_game) override;
  bool get_download(did id, download* lp_download) override;
  bool get_shown_download(did id, download* lp_download) override;
  bool get_did(gid id, bool pre, did* lp_did) override;
  bool get_did_list(std::vector<did>* lp_did_vector) override;
  bool get_downloading_gid_list(std::vector<gid>* lp_gid_vector) override;
  bool query_value(int key, std::string* value) override;
  bool game_not_installed(gid id) override;
  bool game_playable(gid id) override;
  bool game_need_upgrade(gid id) override;
  bool game_has_download(gid id) override;
  bool game_has_waiting_download(gid id) override;
  void set_default_save_path(const base::string16& path) override;
  void set_max_download_speed(int bytes_per_second) override;
  void set_max_upload_speed(int bytes_per_second) override;
  bool is_download_stopped(did id) override;
  bool is_download_downloading(did id) override;
  bool is_download_started(did id) override;
  bool get_download_progress(gid id, float* ratio) override;
  bool get_download_total_size(did id, uintx64* bytes) override;
  bool get_download_done_size(did id, uintx64* bytes) override;
  bool get_download_speed(did id, int* bytes_per_second) override;
  void get_total_speed(int* download, int* upload) override;

  // Download commands (p2sp_root_downloads.cc): add_task decides on the
  // stored game and returns at once (the game's index is fetched again on a
  // fetch thread, the plan made on the worker); the others post their work
  // to the worker.
  did add_task(gid id, bool pre, p2sp_error* err) override;
  void start_task(did id) override;
  void stop_task(did id) override;
  void delete_task(did id, p2sp_error err) override;
  void stop_all_tasks() override;
  void start_all_tasks() override;

  bool refresh_game(gid id) override;
  bool refresh_all_games() override;
  std::shared_ptr<game_refresh> begin_refresh_game(gid id) override;
  std::shared_ptr<game_refresh> begin_refresh_all_games() override;
  bool end_refresh(game_refresh* refresh) override;
  std::shared_ptr<game_refresh> begin_refresh_games(const std::vector<gid>& ids) override;
  void end_refresh_answered(game_refresh* refresh, std::vector<gid>* applied) override;
  std::vector<gid> get_unchecked_game_list() override;
  std::vector<gid> get_check_failed_game_list() override;
  bool match_game_task(gid id, const std::string& md5) override;
  bool get_install_index(did id, int* index) override;
  bool get_completed_gid_list(std::vector<gid>* lp_gid_vector) override;

  // --- For the layer's other parts ------------------------------------------

  // Posts |function| to the worker's queue, waking it.
  void _post_function(std::function<void()> function);
  // Appends |closure| to the worker's queue (any thread); with |wake| the
  // worker runs the queue, this closure and all before it, in order.
  // Closures posted after the worker left are destroyed with the root.
  void _post(const base::Closure& closure, bool wake);
  // Appends |function| to the worker's queue without waking it for it: the
  // worker runs it in order with everything posted, at its next wake and at
  // the latest kUnhurriedWakeMs later. For reports that come thousands of
  // times a second and that nothing waits on one by one (a task's progress):
  // the worker then wakes a few times a second, not once a report.
  void _post_unhurried(std::function<void()> function);
  static constexpr int kUnhurriedWakeMs = 100;
  // The name of the worker's thread.
  static constexpr char kWorkerThreadName[] = "p2sp worker";
  // Whether the stop sequence has set the terminator.
  bool _is_terminating() const;
  // Whether uninitialize has begun (a running start then gives up at its
  // next step).
  bool _stop_requested() const { return stopping_.load(); }
  // Starts |body| on a thread of the fetch thread group; a thread is joined
  // by the next start after it ended, or by the stop sequence. A body waits
  // on no disk of the user's: what reads a game's folder runs on a thread
  // the stop leaves to itself (the program's quit joins the group).
  void _start_fetch_thread(std::function<void()> body);
  // Threads of the fetch thread group not joined yet.
  size_t _fetch_thread_count();
  // Delayed posts not run yet.
  size_t _delayed_post_count() const { return delays_.pending(); }
  // Work in the downloads' folders given and not ended yet.
  size_t _folder_jobs_pending() const { return folder_work_.pending(); }

  // Notification wrappers: run on the worker, they call the delegate.
  void _notify_init_progress(p2sp_error err, unsigned step, unsigned total);
  void _notify_download_added(did id, p2sp_error err);
  void _notify_download_started(did id, p2sp_error err);
  void _notify_download_stoped(did id, p2sp_error err);
  void _notify_download_removed(did id, p2sp_error err);
  void _notify_download_completed(did id);
  void _notify_download_error(did id, p2sp_error err);
  void _notify_download_progress(did id, float ratio);
  void _notify_download_speed(did id, unsigned download, unsigned upload);
  void _notify_total_speed(unsigned download, unsigned upload);

  // Saves the download list under the maps lock (only once the saved list
  // was restored, so a stop during start-up never empties it). On the
  // worker, the first failure after a success is reported with error
  // p2sp_err_download_list_not_saved for the first download the list would
  // keep; a failure at the stop is only logged.
  void _save_downloads();

  // The sequential index fetch (a download's refresh of its game): every
  // game of |games| in gid order, |texts| used where they hold one. False
  // with |err| 4, 5 or 2 at the first failure.
  bool _fetch_game_indexes(const std::string& base_url,
                           game_map* games,
                           p2sp_error* err,
                           const std::map<gid, std::string>* texts);

  base::Lock& maps_lock() { return maps_lock_; }

  // --- Engine result handlers (worker; p2sp_root_results.cc) ----------------
  void _on_task_added(const task_status& ts);
  void _on_task_started(const task_status& ts);
  void _on_task_stopped(const task_status& ts);
  void _on_task_deleted(const std::string& key);
  void _on_task_progress(const std::string& key, const progress_status& ps);
  void _on_task_completed(const std::string& key, const progress_status& ps);
  void _on_task_speed(const std::string& key, const speed_status& ss);
  // The task's counters as of its speed report: the bytes received since the
  // last verified piece show before that piece is verified. Nothing is
  // reported on.
  void _on_task_received(const std::string& key, const progress_status& ps);
  // An HTTP connection of |key|'s task failed with engine code |code|;
  // |http_status| is the status the server answered in place of the file
  // (0: none), |http_given_up| that every connection of the task has given
  // up on data that failed its checks.
  void _on_http_download_error(const std::string& key,
                               int code,
                               int http_status,
                               bool http_given_up);
  void _report_task_statistics(uint64_t task_id,
                               uint64_t http_received,
                               uint64_t http_verified,
                               uint64_t p2p_received,
                               uint64_t p2p_verified);
  void _report_session_speed(unsigned http_rate, unsigned p2p_rate);

  // --- The package pipeline (p2sp_root_pipeline.cc) --------------------------
  // One step of download |id|: starts work on its first package that needs
  // it, or completes the download; a seed or file error is reported (then
  // the download deleted), as is a download that is gone (15). A package's
  // files are prepared in its folder by folder_work_, off the worker (the
  // folder may hang on a share): the step ends there and runs again with
  // what the preparation found (_on_files_prepared). While a download's
  // preparation is out its step does nothing. Takes the maps lock: called
  // without it held.
  void _advance_download(did id);
  // The engine took no add or start of package |td| of |d| (none runs): the
  // package goes back and |d| stops with error 8. Maps lock held.
  void _stop_refused_download(download* d, task_downloading* td);
  // The package whose md5_ is |key|, or null; maps lock held.
  task_downloading* _pre_lock_task_downloading(const std::string& key);
  // Which package of a key an engine answer is for: a delete answer is for
  // the package being deleted, every other answer for one that is not (a
  // new download of the same game may hold the key meanwhile).
  enum class package_lookup { live, being_deleted };
  // The first package of |key| that |lookup| asks for, and its download;
  // false when either is missing. Maps lock held.
  bool _find_package(const std::string& key,
                     package_lookup lookup,
                     task_downloading** td,
                     download** d);
  // The package of a replaced plan kept for the engine's answers about
  // |key|, or null; maps lock held.
  task_downloading* _retired_package(const std::string& key);
  // A retired package of |key| whose task is being stopped (the new plan
  // keeps its file) waits for the stop's answer, or its time-out; maps lock
  // held.
  void _await_retired_stop(const std::string& key);
  void _on_retired_stop_timed_out(const std::string& key, uint64_t serial);
  // The engine answered for the retired package of |key| being stopped (its
  // stop, a completion, a failed start): it is forgotten and the new plan
  // goes on. False when no such package waits; maps lock held.
  bool _end_retired_stop(const std::string& key);
  // Retired package |td| is gone (the engine answered its delete): its
  // download's step, when it waits for the key, runs again. Maps lock held.
  void _forget_retired(task_downloading* td);
  // Whether a package other than |except| that is not being deleted uses
  // the files of key |key| in |folder|. Maps lock held.
  bool _files_in_use(const std::string& key,
                     const base::string16& folder,
                     const task_downloading* except);
  // Deletes the files of the package of |key| whose file is |name| in
  // |folder| (ending in "/"), unless a package uses them by now: decided on
  // the worker, the files deleted by folder_work_ after the work given
  // before in that folder.
  void _delete_package_files(const base::string16& folder,
                             const std::string& key,
                             const base::string16& name);
  // Whether the plan of |d| has a package of the key of |td| in its folder,
  // which then takes over the engine's task and files. Maps lock held.
  bool _plan_keeps_package(const download& d, const task_downloading& td);
  // What a package's file preparation in its folder found, for the step of
  // the download that asked for it.
  struct prepared_files {
    uint64_t serial = 0;  // of the step that asked (steps_out_)
    int index = 0;        // the package's
    int status = 0;       // the download's when it was asked
    bool make_folder = false;
    // The package as it was given, then with what the preparation found.
    task_downloading package;
    bool complete = false;
    p2sp_error err = p2sp_err_ok;
  };
  // Gives package |index| of |d| (|td|, its save path set) to folder_work_
  // for its file preparation; the download's step is out until its answer.
  // Maps lock held.
  void _prepare_in_folder(download* d,
                          int index,
                          const task_downloading& td,
                          bool make_folder);
  // The answer of a file preparation: the step of its download runs again
  // and takes it when the download and the package are as they were asked;
  // else the step runs anew. Worker.
  void _on_files_prepared(did id, std::shared_ptr<prepared_files> prepared);
  // _advance_download, |ready| (may be null) the answer of its package's
  // preparation.
  void _step(did id, const prepared_files* ready);
  // A GET while the engine's download rate is capped; false also for an
  // empty body. |failure| (when given) receives why it failed.
  bool _http_get_throttled(const std::string& url,
                           std::string* body,
                           WininetHelper::FetchFailure* failure = nullptr);
  // The analytics reporter the root reports to.
  log_service::log* _analytics();
  // A GET of a server document within the fetch limits; cancelled when the
  // stop begins. |failure| (when given) receives why it failed.
  bool _fetch_document(const std::string& url,
                       std::string* body,
                       WininetHelper::FetchFailure* failure = nullptr);
  // The limits of every server document fetch.
  WininetHelper::FetchLimits _fetch_limits() const;

 private:
  // The test of the tables' rows applies each one to records of its own.
  friend class RootRowsTest;

  enum class start_phase { created, starting, started, stopped };

  // Worker.
  void _run();
  void _run_loop();

  // Start-up loading.
  void _load_games(p2sp_error* err);
  bool _fetch_server_documents(settings* record,
                               game_map* games,
                               class_map* classes,
                               size_t* held,
                               p2sp_error* err);
  bool _fetch_p2sp_xml(settings* record, p2sp_error* err);
  bool _fetch_game_list(const settings& record,
                        game_map* games,
                        class_map* classes,
                        p2sp_error* err);
  bool _fetch_game_indexes_parallel(const std::string& base_url,
                                    game_map* games,
                                    size_t* held,
                                    p2sp_error* err);
  // Reports the end of one index fetch to the delegate (through the worker):
  // 0, or 17 when it was not fetched.
  void _report_index_fetch(p2sp_error err);
  // The limits of an index fetch, at start and at a refresh.
  WininetHelper::FetchLimits _index_fetch_limits() const;
  // The local checks of |games| (a start's own map), read by local_checks_
  // for start_check_wait_ms_ at most: the games checked by then are
  // updated, and the ids of the others are answered; those of them whose
  // check could not be made (p2sp_local_checks.h: answered null) also into
  // |failed|.
  std::set<gid> _check_local_games(game_map* games, std::set<gid>* failed);
  void _load_downloads();
  bool _start_engine(p2sp_error* err);
  // While servers of p2sp.xml have no address: a later _retry_server_lookups.
  void _schedule_server_lookups();
  // Hands the servers found since to the engine (stored lists, then the
  // engine's user action kServerListsChanged) and looks the others up
  // again. Worker.
  void _retry_server_lookups();
  // Whether a start step must give up: the stop has begun.
  bool _start_cancelled() const;

  // Download controller (p2sp_root_downloads.cc).
  // Plans |record| over |g| (with |refreshed|, a fresh copy of the game's
  // index, whose range is taken again) and takes the first step; an error
  // is reported through on_download_added.
  void _on_add_task(std::shared_ptr<download> record,
                    std::shared_ptr<game> g,
                    bool refreshed);
  // The versions a download of |g| covers into |record| (by its pre flag):
  // 0, or 19 (playable) or 12 (no pre-download target).
  p2sp_error _take_range(const game& g, download* record);
  void _start_task(did id);
  void _stop_task(did id);
  // The stop of |d|'s downloading package: true when its row was taken.
  // Maps lock held.
  bool _begin_stop(download* d);
  // Forgets what the servers answered in |id|'s run (a new run, a new plan,
  // the download gone). Maps lock held.
  void _forget_server_answer(did id);
  void _delete_task(did id, p2sp_error err);
  void _stop_all_tasks();
  // A stop or start of |d| that took its row, noted for the new plan of |d|
  // being made (a stop that ended its run holds for that plan, a start
  // undoes it). Maps lock held.
  enum class replan_command { stop, start };
  void _note_command_for_replan(const download* d, replan_command command);
  // Carries out the delete held on |d| (asked while it was being added):
  // true when |d| had one and is now being deleted (or gone). Maps lock
  // held.
  bool _delete_if_held(download* d);
  void _start_all_tasks();
  void _start_next_waiting();
  bool _get_game(gid id, game* out);
  // The game's index fetched again and its folder checked by reads begun
  // at |asked| or later; false when either failed (then |out| is untouched).
  bool _refresh_game_index(gid id,
                           std::chrono::steady_clock::time_point asked,
                           game* out);
  bool _find_download_of_game(gid id, bool pre, did* out, version* sver, version* ever);
  // Stores |record| under a did that names no other download and never
  // k_no_did; returns that did.
  did _insert_new_download(std::unique_ptr<download> record);
  // The plan of |record| takes the place of download |id|'s through its
  // replaced row, which stops the engine tasks it runs; nothing changes
  // when it is gone or being deleted.
  // With |stop_held| (a stop took the download out of its run while the
  // plan was made) it stays stopped.
  void _replace_download(did id, const download& record, bool stop_held);
  download* _find_download(did id);
  bool _build_packets(const game& g, download* d, const plan& chain);
  // Whether another download may become active, counting |starting| (the
  // download being started) as active; maps lock held.
  bool _can_start_download(const download* starting);
  // What happened to download |d|, under the maps lock: the row of |trigger|
  // for its status under |guard| is taken (take_move writes the status) and
  // its effects run in order; |err| is what notify_added_error reports.
  // False (nothing done) when no row matched; |d| is gone after a removal.
  bool _apply(download* d,
              download_trigger trigger,
              const download_guard& guard,
              p2sp_error err = p2sp_err_ok);
  // As the download's _apply, for package |td| of |d|: every package effect
  // runs here, the step's (seed fetch, engine add and start) among them.
  // |td| is gone after an erase.
  package_outcome _apply(download* d,
                         task_downloading* td,
                         package_trigger trigger,
                         const package_guard& guard,
                         const package_event& event = package_event());
  // The error of planning (11, 13) for download |id|: reported, then the
  // download deleted. Takes the maps lock.
  void _report_add_error(did id, p2sp_error err);
  void _remove_download(did id);
  void _update_total_speed();
  // The end of a package stop (its answer, a completion while stopping, or
  // the time-out): the download stopped; maps lock held.
  void _finish_stop(download* d, task_downloading* td);
  void _on_stop_timed_out(did id, std::string key, uint64_t serial);
  // Forgets the unanswered stop of |id| and its time-out; maps lock held.
  void _forget_stop(did id);
  // Posts |function| to the worker after |ms| unless |key| is cancelled or
  // the root stops first.
  void _post_delayed(uint64_t key, std::function<void()> function, int ms);

  // Pipeline.
  void _fetch_seed(const std::string& url, did id, int index, const std::string& key);
  // The answer of the seed fetch of package |index| of |id|, for the package
  // of |key| (a package of a later plan in its place takes nothing); an
  // empty |text| failed with |failure|.
  void _on_seed_fetched(std::string text,
                        WininetHelper::FetchFailure failure,
                        did id,
                        int index,
                        const std::string& key);

  // The first download of |id| matching |test|, or null; maps lock held.
  const download* find_download(gid id, const std::function<bool(const download&)>& test);
  const game* find_game(gid id) const;
  const download* find_download_by_did(did id) const;
  // Run |read| on the record under the maps lock; false when there is none.
  bool read_game(gid id, const std::function<void(const game&)>& read);
  bool read_download(did id, const std::function<void(const download&)>& read);
  bool game_state_is(gid id, int state);
  bool download_status_is(did id, std::initializer_list<int> statuses);
  // Notes that the check of game |id| answered: |read| false when it could
  // not be made (an unchecked game's is then noted as failed), true when it
  // was read and is applied. Maps lock held.
  void note_check_answer(gid id, bool read);
  void run_local_checks(game* g);
  void run_local_checks(game* g, const local_game_reader& reader);
  // The copies of the games |ids| (every game when null) for a refresh;
  // null when it knows none of them.
  std::shared_ptr<game_refresh> begin_refresh(const std::vector<gid>* ids);

  interface_root_delegate* const delegate_;

  base::Lock maps_lock_;
  game_map games_;                        // guarded by maps_lock_
  class_map classes_;                     // guarded by maps_lock_
  download_records downloads_;            // guarded by maps_lock_
  p2sp_error start_error_ = p2sp_err_ok;  // guarded by maps_lock_
  // What games_ holds (held_bytes), kept within kMaxCatalogueBytes.
  size_t catalogue_bytes_ = 0;       // guarded by maps_lock_
  bool downloads_restored_ = false;  // guarded by maps_lock_
  // The games the start's checks left unchecked and no refresh has applied
  // since (guarded by maps_lock_).
  std::set<gid> unchecked_games_;
  // Those of unchecked_games_ whose last check could not be made (guarded
  // by maps_lock_).
  std::set<gid> check_failed_games_;

  std::unique_ptr<root_engine> engine_;
  std::unique_ptr<download_list_store> download_store_;
  std::shared_ptr<const local_game_reader> local_reader_;
  // Where the checks' reads are made (p2sp_local_checks.h).
  std::shared_ptr<local_check_runner> local_checks_;
  const std::shared_ptr<document_fetcher> documents_;
  // Null: the process-wide reporter.
  log_service::log* const analytics_;
  const base::string16 program_path_;
  const int fetch_timeout_ms_;
  const int fetch_deadline_ms_;
  const int stop_timeout_ms_;
  const int server_lookup_retry_ms_;
  const int start_check_wait_ms_;
  const bool folder_work_in_look_program_;
  const int folder_look_wait_ms_;
  // The next did to try (guarded by maps_lock_) and the serial of package
  // stops (worker only).
  did next_did_ = 0;
  uint64_t stop_serial_ = 0;
  // The serial of the unanswered package stop of each stopping download
  // (guarded by maps_lock_).
  std::map<did, uint64_t> pending_stops_;
  // The downloads whose new plan add_task asked for and _on_add_task has not
  // made yet: how many plans are on the way, and whether a stop took the
  // download out of its run meanwhile (guarded by maps_lock_).
  struct replan {
    int pending = 0;
    bool stopped = false;
  };
  std::map<did, replan> replans_;
  // The downloads whose package's HTTP connections all gave up in this run
  // on data that failed its checks, and whether the root stopped it for
  // that (no peer sent any); and those whose server's error status was
  // reported in this run (guarded by maps_lock_).
  std::map<did, bool> http_given_up_;
  std::set<did> server_status_reported_;
  // The packages of replaced plans that the engine still holds or is still
  // adding, until its answers about them came (guarded by maps_lock_). While
  // one is here every engine answer about its key is its own, and a new
  // package of that key is not handed to the engine.
  std::list<task_downloading> retired_;
  // The delayed time-out (its serial) of each retired package whose task is
  // being stopped (guarded by maps_lock_).
  std::map<std::string, uint64_t> retired_stops_;
  // Every delayed post waits here (keyed by stop serial); stopped with the
  // root.
  delay_thread delays_;
  // The downloads whose step waits for a file preparation, with the serial
  // of that step (guarded by maps_lock_), and the last serial given.
  std::map<did, uint64_t> steps_out_;
  uint64_t step_serial_ = 0;  // guarded by maps_lock_
  // The work in the downloads' folders; stopped with the root (its answers
  // are posted to the worker until then).
  folder_work folder_work_;

  // The closure queue and its event (auto-reset).
  base::Lock queue_lock_;
  std::deque<base::Closure> queue_;  // guarded by queue_lock_
  std::mutex event_mutex_;
  std::condition_variable event_cv_;
  bool queue_signaled_ = false;  // guarded by event_mutex_
  // Whether a delayed wake for unhurried posts is due.
  std::atomic<bool> unhurried_wake_due_{false};

  std::thread worker_;
  // The worker's own calls; made on the creating thread, it belongs to the
  // worker from the worker's first call.
  base::ThreadChecker worker_checker_;
  struct fetch_thread {
    std::thread thread;
    std::atomic<bool> ended{false};
  };
  std::mutex fetch_mutex_;
  std::list<fetch_thread> fetch_threads_;  // guarded by fetch_mutex_

  // The terminator (set once, never reset) and the earlier stop request
  // that makes a running start give up.
  std::atomic<bool> terminating_{false};
  std::atomic<bool> stopping_{false};
  // A failed save of the download list was reported; cleared by a save that
  // succeeds. Under the maps lock.
  bool list_unsaved_reported_ = false;
  // Set after the engine stopped: the worker leaves once its queue is run.
  std::atomic<bool> worker_exit_{false};

  // Start and stop hand-shake: uninitialize waits while a start runs.
  std::mutex phase_mutex_;
  std::condition_variable phase_cv_;
  start_phase phase_ = start_phase::created;  // guarded by phase_mutex_

  // Start progress: the start thread writes them before the first index
  // fetch ends, the worker afterwards.
  unsigned step_counter_ = 0;
  unsigned total_counter_ = 0;

  int total_download_speed_ = 0;  // guarded by maps_lock_
  int total_upload_speed_ = 0;    // guarded by maps_lock_
  // When the engine last told a download's speed; guarded by maps_lock_.
  std::chrono::steady_clock::time_point speed_told_;
};

}  // namespace p2sp

#endif  // VUDOZ2IDEROVUVDELEGATE_P2SP_ROOT_H_
