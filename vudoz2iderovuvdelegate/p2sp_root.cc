#include "vudoz2iderovuvdelegate/p2sp_root.h"

#include <stdlib.h>
#include <time.h>

#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "base/threading/platform_thread.h"
#include "crash_dump/crash_dump.h"
#include "crash_dump/p2sp_crash_dump.h"
#include "log_service/log.h"
#include "platform/process.h"
#include "vudoz2iderovuvdelegate/p2sp_engine_delegate.h"
#include "vudoz2iderovuvdelegate/p2sp_reconcile.h"
#include "vudoz2iderovuvdelegate/p2sp_xml.h"

namespace p2sp {

namespace {

std::string ConfigText(int id) {
  std::string value;
  get_config_value(id, &value);
  return value;
}

// Hands the crash-dump hand-off its values from the store.
void SetUpCrashDumpHandoff() {
  crash_dump_settings settings;
  settings.bugreport_tool_name = ConfigText(k_config_bugreport_exe);
  settings.bugreport_upload_url = ConfigText(k_config_bugreport_upload_url);
  std::string folder;
  if (get_config_value(k_config_minidump_dir, &folder))
    settings.dump_folder = folder;
  setup_crash_dump(settings);
}

void WireCrashDumpHandoff() {
  static std::once_flag once;
  std::call_once(once, [] {
    set_crash_dump_folder_hook(&set_crash_dump_folder);
    set_crash_dump_setup(&SetUpCrashDumpHandoff);
  });
}

// The documents over HTTP.
class http_documents : public document_fetcher {
 public:
  bool get(const std::string& url,
           std::string* body,
           const WininetHelper::FetchLimits& limits,
           WininetHelper::FetchFailure* failure) override {
    return WininetHelper::httpGetWithRetry(url, body, nullptr, nullptr, limits, failure);
  }
  void get_many(const std::vector<std::string>& urls,
                const WininetHelper::FetchLimits& limits,
                const WininetHelper::FetchDone& done) override {
    WininetHelper::httpGetManyWithRetry(urls, limits, kIndexFetchesInFlight, done);
  }
};

// The engine stand-in while no binding is given: nothing is loaded.
class no_engine : public root_engine {
 public:
  p2sp_error load(const base::string16&) override { return p2sp_err_ok; }
  void unload() override {}
  bool loaded() const override { return false; }
  void user_action(int, int, int) override {}
};

}  // namespace

void document_fetcher::get_many(const std::vector<std::string>& urls,
                                const WininetHelper::FetchLimits& limits,
                                const WininetHelper::FetchDone& done) {
  for (size_t i = 0; i < urls.size(); ++i) {
    std::string body;
    WininetHelper::FetchFailure failure = WininetHelper::FetchFailure::kNoAnswer;
    const bool fetched = !(limits.cancel && limits.cancel->load()) &&
                         get(urls[i], &body, limits, &failure);
    if (fetched)
      failure = WininetHelper::FetchFailure::kNone;
    done(i, failure, fetched ? &body : nullptr);
  }
}

p2sp_error fetch_error(WininetHelper::FetchFailure failure, p2sp_error network_error) {
  return failure == WininetHelper::FetchFailure::kNoDescriptors
             ? p2sp_err_too_many_open_files
             : network_error;
}

namespace {

std::shared_ptr<local_check_runner> make_check_runner(const root_options& options) {
  const local_game_reader& reader =
      options.local_reader ? *options.local_reader : default_local_game_reader();
  std::string store;
  if (options.local_checks_in_look_program && reader.registry_store(&store))
    return make_sharing_check_runner(make_look_program_check_runner(store));
  return make_thread_check_runner(options.local_reader);
}

}  // namespace

root_options::root_options() {}
root_options::root_options(root_options&& other) = default;
root_options::~root_options() {}

root_options default_root_options() {
  root_options options;
  options.local_checks_in_look_program = true;
  options.engine.reset(new engine_delegate);
  // The restored downloads' folders are looked at, and their packages
  // prepared, by the look program.
  options.downloads = make_look_program_download_list_store();
  // So are a download's files prepared and deleted.
  options.folder_work_in_look_program = true;
  return options;
}

interface_root* create_root(interface_root_delegate* delegate) {
  return new root(delegate, default_root_options());
}

interface_root* create_root(interface_root_delegate* delegate, root_options options) {
  return new root(delegate, std::move(options));
}

void release_root(interface_root* r) {
  delete r;
}

root::root(interface_root_delegate* delegate, root_options options)
    : delegate_(delegate),
      engine_(options.engine ? std::move(options.engine)
                             : std::unique_ptr<root_engine>(new no_engine)),
      download_store_(std::move(options.downloads)),
      local_reader_(options.local_reader),
      local_checks_(make_check_runner(options)),
      documents_(options.documents ? options.documents
                                   : std::make_shared<http_documents>()),
      analytics_(options.analytics),
      program_path_(options.program_path),
      fetch_timeout_ms_(options.fetch_timeout_ms),
      fetch_deadline_ms_(options.fetch_deadline_ms),
      stop_timeout_ms_(options.stop_timeout_ms),
      server_lookup_retry_ms_(options.server_lookup_retry_ms),
      start_check_wait_ms_(options.start_check_wait_ms),
      folder_work_in_look_program_(options.folder_work_in_look_program),
      folder_look_wait_ms_(options.folder_look_wait_ms),
      next_did_(static_cast<did>(platform::GetTickCount())),
      folder_work_(
          [this](std::function<void()> answer) { _post_function(std::move(answer)); }) {
  DCHECK(delegate_) << "Check failed: delegate_.";
  worker_checker_.DetachFromThread();
  engine_->attach(this);
  srand(static_cast<unsigned>(time(nullptr)));
  WireCrashDumpHandoff();
  if (!analytics_)
    log_service::instance(ConfigText(k_config_beacon_url));
  _analytics()->client_start(std::string());
}

root::~root() {
  // A root released without its stop is stopped here, so no thread outlives
  // it and no start runs on after it.
  uninitialize();
  _analytics()->client_end(std::string());
  {
    base::AutoLock hold(maps_lock_);
    downloads_.clear();
    games_.clear();
    classes_.clear();
  }
  engine_.reset();
  if (!analytics_)
    log_service::shutdown(nullptr);
}

log_service::log* root::_analytics() {
  return analytics_ ? analytics_ : log_service::instance(std::string());
}

bool root::initialize() {
  {
    std::lock_guard<std::mutex> hold(phase_mutex_);
    if (phase_ != start_phase::created)
      return false;
    phase_ = start_phase::starting;
  }
  p2sp_error err = p2sp_err_ok;
  worker_ = std::thread(&root::_run, this);
  _load_games(&err);
  if (err == p2sp_err_ok && _start_cancelled())
    err = p2sp_err_cancelled;
  if (err == p2sp_err_ok)
    _load_downloads();
  if (err == p2sp_err_ok && _start_cancelled())
    err = p2sp_err_cancelled;
  if (err == p2sp_err_ok && _start_engine(&err))
    _schedule_server_lookups();
  {
    base::AutoLock hold(maps_lock_);
    start_error_ = err;
  }
  _post(base::Bind(&root::_notify_init_progress, base::Unretained(this), err, 1u, 1u),
        true);
  // A download that came back completed is not told as completed: its row
  // offers its install, which waits for the user's click (an install the
  // user cancelled does not ask again by itself at the next start).
  // Signalled under the lock: a release waiting for this start may free the
  // root as soon as the lock is let go.
  std::lock_guard<std::mutex> hold(phase_mutex_);
  phase_ = start_phase::started;
  phase_cv_.notify_all();
  return err == p2sp_err_ok;
}

bool root::uninitialize() {
  stopping_ = true;
  // A start-up waiting for p2sp.xml's server lookups goes on without them.
  cancel_host_lookups();
  {
    std::unique_lock<std::mutex> hold(phase_mutex_);
    phase_cv_.wait(hold, [this] { return phase_ != start_phase::starting; });
    if (phase_ == start_phase::stopped) {
      base::AutoLock maps(maps_lock_);
      return start_error_ == p2sp_err_ok;
    }
    phase_ = start_phase::stopped;
  }
  // The list first (with the completed downloads not installed yet: the
  // next start brings them back for their installs); then no new fetch
  // starts and the running ones end (a fetch thread waits on the network,
  // cancelled now, but on no folder); the work in the downloads' folders is
  // let go; then the engine stops (its last answers
  // are posted) and the worker runs what was posted before it leaves.
  // Forwarders answer false from then on.
  _save_downloads();
  terminating_ = true;
  delays_.stop();
  std::list<fetch_thread> fetch_threads;
  {
    std::lock_guard<std::mutex> hold(fetch_mutex_);
    fetch_threads.swap(fetch_threads_);
  }
  for (fetch_thread& fetch : fetch_threads)
    fetch.thread.join();
  // The work in the downloads' folders is let go, not waited for (a folder
  // may not answer): what it finds from now on is dropped.
  folder_work_.stop();
  engine_->unload();
  worker_exit_ = true;
  {
    std::lock_guard<std::mutex> hold(event_mutex_);
    queue_signaled_ = true;
  }
  event_cv_.notify_one();
  if (worker_.joinable())
    worker_.join();
  base::AutoLock hold(maps_lock_);
  return start_error_ == p2sp_err_ok;
}

void root::_post(const base::Closure& closure, bool wake) {
  {
    base::AutoLock hold(queue_lock_);
    queue_.push_back(closure);
  }
  if (!wake)
    return;
  {
    std::lock_guard<std::mutex> hold(event_mutex_);
    queue_signaled_ = true;
  }
  event_cv_.notify_one();
}

bool root::_is_terminating() const {
  return terminating_.load();
}

bool root::_start_cancelled() const {
  return stopping_.load() || terminating_.load();
}

void root::_start_fetch_thread(std::function<void()> body) {
  std::lock_guard<std::mutex> hold(fetch_mutex_);
  if (terminating_)
    return;  // the group was joined already
  for (auto it = fetch_threads_.begin(); it != fetch_threads_.end();) {
    if (it->ended) {
      it->thread.join();
      it = fetch_threads_.erase(it);
    } else {
      ++it;
    }
  }
  fetch_threads_.emplace_back();
  std::atomic<bool>* ended = &fetch_threads_.back().ended;
  fetch_threads_.back().thread = std::thread([body, ended] {
    // Not the worker's name, which a thread it starts would take.
    base::PlatformThread::SetName("p2sp fetch");
    body();
    *ended = true;
  });
}

size_t root::_fetch_thread_count() {
  std::lock_guard<std::mutex> hold(fetch_mutex_);
  return fetch_threads_.size();
}

void root::_run() {
  base::PlatformThread::SetName(kWorkerThreadName);
  run_guarded([this] {
    _run_loop();
    return 0;
  });
}

void root::_run_loop() {
  DCHECK(worker_checker_.CalledOnValidThread());
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(event_mutex_);
      event_cv_.wait(hold, [this] { return queue_signaled_; });
      queue_signaled_ = false;
    }
    // Once the engine stopped, the worker runs what its last answers posted
    // and what those posted in turn, then leaves.
    const bool last = worker_exit_;
    for (;;) {
      std::deque<base::Closure> batch;
      {
        base::AutoLock hold(queue_lock_);
        batch.swap(queue_);
      }
      if (batch.empty())
        break;
      while (!batch.empty()) {
        batch.front().Run();
        batch.pop_front();
      }
      if (!last)
        break;
    }
    if (last)
      break;
  }
}

namespace {

void RunFunction(const std::function<void()>& function) {
  function();
}

// The delayed wake of unhurried posts (stops use their serials, counted up
// from 1, and the server lookups ~0).
constexpr uint64_t kUnhurriedWakeDelayKey = ~uint64_t{0} - 1;

}  // namespace

void root::_post_function(std::function<void()> function) {
  _post(base::Bind(&RunFunction, std::move(function)), true);
}

void root::_post_unhurried(std::function<void()> function) {
  _post(base::Bind(&RunFunction, std::move(function)), false);
  if (unhurried_wake_due_.exchange(true))
    return;
  // The flag is down before the wake: what is posted after the wake's run
  // of the queue has a wake of its own to come.
  delays_.post(kUnhurriedWakeDelayKey, std::chrono::milliseconds(kUnhurriedWakeMs),
               [this] {
                 unhurried_wake_due_ = false;
                 {
                   std::lock_guard<std::mutex> hold(event_mutex_);
                   queue_signaled_ = true;
                 }
                 event_cv_.notify_one();
               });
}

void root::_post_delayed(uint64_t key, std::function<void()> function, int ms) {
  delays_.post(key, std::chrono::milliseconds(ms),
               [this, function] { _post_function(function); });
}

void root::_save_downloads() {
  did unsaved = k_no_did;
  {
    base::AutoLock hold(maps_lock_);
    if (!download_store_ || !downloads_restored_)
      return;
    if (download_store_->save(downloads_)) {
      list_unsaved_reported_ = false;
      return;
    }
    if (list_unsaved_reported_ || stopping_)
      return;
    for (const auto& entry : downloads_) {
      if (entry.second->status_ != download_completed &&
          !entry.second->packages_.empty()) {
        unsaved = entry.first;
        break;
      }
    }
    list_unsaved_reported_ = unsaved != k_no_did;
  }
  // Posted: a save can run inside a move, under the maps lock.
  if (unsaved != k_no_did) {
    _post_function([this, unsaved] {
      _notify_download_error(unsaved, p2sp_err_download_list_not_saved);
    });
  }
}

void root::_notify_init_progress(p2sp_error err, unsigned step, unsigned total) {
  if (step == 0)
    ++step_counter_;
  else
    step_counter_ = step;
  if (total != 0)
    total_counter_ = total;
  DCHECK(delegate_) << "Check failed: delegate_.";
  if (!delegate_)
    return;
  delegate_->on_initialize_progress(err, step_counter_, total_counter_);
}

void root::_notify_download_added(did id, p2sp_error err) {
  DCHECK(worker_checker_.CalledOnValidThread());
  delegate_->on_download_added(id, err);
  if (err != p2sp_err_ok && err != p2sp_err_reserved_23 && err != p2sp_err_queued)
    delete_task(id, err);
}

void root::_notify_download_started(did id, p2sp_error err) {
  DCHECK(worker_checker_.CalledOnValidThread());
  delegate_->on_download_started(id, err);
}

void root::_notify_download_stoped(did id, p2sp_error err) {
  DCHECK(worker_checker_.CalledOnValidThread());
  delegate_->on_download_stoped(id, err);
}

void root::_notify_download_removed(did id, p2sp_error err) {
  DCHECK(worker_checker_.CalledOnValidThread());
  delegate_->on_download_removed(id, err);
}

void root::_notify_download_completed(did id) {
  DCHECK(worker_checker_.CalledOnValidThread());
  delegate_->on_download_completed(id);
}

void root::_notify_download_error(did id, p2sp_error err) {
  DCHECK(worker_checker_.CalledOnValidThread());
  delegate_->on_download_error(id, err);
}

void root::_notify_download_progress(did id, float ratio) {
  DCHECK(worker_checker_.CalledOnValidThread());
  delegate_->on_download_progress(id, ratio);
}

void root::_notify_download_speed(did id, unsigned download, unsigned upload) {
  DCHECK(worker_checker_.CalledOnValidThread());
  delegate_->on_download_speed(id, download, upload);
}

void root::_notify_total_speed(unsigned download, unsigned upload) {
  DCHECK(worker_checker_.CalledOnValidThread());
  delegate_->on_total_speed(download, upload);
}

}  // namespace p2sp
