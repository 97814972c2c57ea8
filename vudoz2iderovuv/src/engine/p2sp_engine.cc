/*
 * Runs a download engine on one I/O thread and lets a host steer it. A task command is copied,
 * posted to the I/O service and handled there: it runs at once, or waits in a queue while its save
 * folder is busy, and its result goes to the callback. Two timers drive the rest: a one-second
 * tick reports speeds, saves bitmaps and watches the connection, and a faster one refills the
 * bandwidth budgets. Start and Stop meet the thread through running_, guarded by a mutex and a
 * condition variable; Stop must finish before the engine core is stopped.
 */
#include "engine/p2sp_engine.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>

#include <boost/asio/placeholders.hpp>
#include <boost/bind/bind.hpp>
#include <boost/system/system_error.hpp>

#include "base/logging.h"
#include "base/string_util.h"
#include "base/threading/platform_thread.h"
#include "engine/http_connection.h"
#include "engineAPI.h"
#include "engineCrashGuard.h"
#include "enginePreferences.h"
#include "engineStatistics.h"
#include "engineString.h"
#include "engineWinSockHelper.h"
#include "nat/root.h"

const char kExternalSehExceptionFuncKey[] = "__EXTERNAL_SEH_EXCEPTION_FUNC";

CP2SPEngine* g_engine = nullptr;

namespace {

const long kTickMicroseconds = 1000000;
// The budgets are refilled ten times a second: a second's budget handed out
// at once would be read, and asked of the servers, in one burst, so that any
// few seconds of the line could carry a second's worth more than the limit.
const long kRefillMicroseconds = 100000;
const size_t kTaskKeyLength = 32;
// Upload limits below this (but above 0) are raised to it.
const unsigned int kMinimumUploadSpeed = 3072;

// Null data or a length of 0 or less gives an empty string. The length is passed on explicitly, so
// zero bytes inside a bitmap or seed are kept.
std::string CopyBytes(const void* data, int length) {
  if (!data || length <= 0)
    return std::string();
  return std::string(static_cast<const char*>(data), static_cast<size_t>(length));
}

Engine::Preferences* Preferences() {
  return Engine::Preferences::getSingletonPtr();
}

Engine::Statistics* Statistics() {
  return Engine::Statistics::getSingletonPtr();
}

// The flags are asked for because the call takes them, and are then dropped: the yes or no alone
// counts.
bool IsInternetConnected() {
  DWORD flags = 0;
  return Engine::WinSockHelper::isInternetConnected(&flags);
}

}  // namespace

// The timers are built on io_service_, so it must stay declared before them in the class: members
// are initialised in the order of their declaration, not of this list. throttle_limits_ merely
// keeps the pointer to the unfinished engine here.
CP2SPEngine::CP2SPEngine(const EngineParams* params, IP2SPEngineCallback* callback)
    : running_(false),
      timer_(io_service_),
      refill_timer_(io_service_),
      callback_(callback),
      http_connection_factory_(nullptr),
      peer_tasks_(nullptr),
      throttle_limits_(this),
      throttle_(&throttle_limits_),
      tick_clock_(&base::TimeTicks::Now),
      connectivity_check_(&IsInternetConnected),
      offline_(false) {
  if (!engineStart(params, callback))
    LOG(ERROR) << "CP2SPEngine: the engine core did not start";
  // A machine that is offline from the beginning is remembered as such, so WatchConnectivity acts
  // at the first tick that finds a connection.
  offline_ = !connectivity_check_();
}

// After an earlier Stop, running_ is false and thread_ is empty, so the second call skips the wait
// and the join.
CP2SPEngine::~CP2SPEngine() {
  Stop();
  engineStop();
}

// Blocks the caller until HandleInit, the first handler on the new thread, has set running_. The
// flag is tested in a loop, so neither a thread that is faster than this call nor a spurious
// wake-up does harm.
bool CP2SPEngine::Start() {
  thread_.reset(new boost::thread(boost::bind(&CP2SPEngine::Run, this)));
  boost::unique_lock<boost::mutex> lock(mutex_);
  while (!running_)
    cond_.wait(lock);
  return true;
}

void CP2SPEngine::Stop() {
  boost::unique_lock<boost::mutex> lock(mutex_);
  // HandleStop needs mutex_, which this thread holds; the wait gives it up and takes it back
  // before running_ is looked at again. When running_ is false from the outset, nothing is posted.
  while (running_) {
    io_service_.post(boost::bind(&CP2SPEngine::HandleStop, this));
    cond_.wait(lock);
  }
  // The handler that cleared running_ has given up mutex_ by now, so joining with the lock held
  // does not block it.
  if (thread_) {
    thread_->join();
    thread_.reset();
  }
  // The I/O thread has ended; from here on the throttle is used from the caller's thread, when
  // FreeAll drops the waiting requests.
  throttle_.DetachFromThread();
  piece_checker_.reset();
  // There is no writer when nothing was ever written, and then there are no late writes to wait
  // for or to record.
  if (file_writer_) {
    // The writes are made while their disks answer; the bitmaps claim only
    // what is on the files (a task whose writes wait for a disk that does
    // not answer saves nothing more).
    file_writer_->Drain(FileWriter::kStopWait);
    for (CDownloadTask* task : tasks_)
      task->SaveWrittenBlocks();
  }
  // The tasks hand their files' descriptors to their write queues.
  FreeAll();
  // Lets a writer thread that waits for its disk go: it ends on its own.
  file_writer_.reset();
  // The map holds weak pointers, so clearing it ends no queue that something else still holds.
  write_queues_.clear();
}

bool CP2SPEngine::AddTaskEx(const char* file_md5,
                            const char* task_save_path_utf8,
                            const void* task_bbm,
                            int task_bbm_len,
                            const void* task_seed,
                            int task_seed_len) {
  if (!file_md5 || !task_save_path_utf8)
    return false;
  // Refused here because CopyBytes would quietly turn a negative length into an empty block.
  if (task_bbm_len < 0 || task_seed_len < 0)
    return false;
  if ((!task_bbm && task_bbm_len > 0) || (!task_seed && task_seed_len > 0))
    return false;

  // Tasks are found by exact comparison of their keys, so lower-casing a copy lets a host write
  // the digits in either case.
  std::string key(file_md5);
  Engine::toLowerInPlace(key);
  // The seed (megabytes for a large file) is copied once, on the caller's
  // thread, and moved from there to the I/O thread.
  io_service_.post([this, key = std::move(key), path = std::string(task_save_path_utf8),
                    bbm = CopyBytes(task_bbm, task_bbm_len),
                    seed = CopyBytes(task_seed, task_seed_len)] {
    // The form of the key is checked there and not before the post: a malformed key still gives
    // the host true, and the refusal comes through OnAddTask.
    HandleAddTask(key, path, bbm, seed);
  });
  return true;
}

bool CP2SPEngine::StartTask(const char* file_md5) {
  if (!file_md5)
    return false;
  std::string key(file_md5);
  Engine::toLowerInPlace(key);
  // The bind stores its own copy of the key, since this local one is gone by the time the handler
  // runs.
  io_service_.post(boost::bind(&CP2SPEngine::HandleStartTask, this, key));
  return true;
}

bool CP2SPEngine::StopTask(const char* file_md5) {
  if (!file_md5)
    return false;
  std::string key(file_md5);
  Engine::toLowerInPlace(key);
  io_service_.post(boost::bind(&CP2SPEngine::HandleStopTask, this, key));
  return true;
}

bool CP2SPEngine::DeleteTask(const char* file_md5) {
  if (!file_md5)
    return false;
  std::string key(file_md5);
  Engine::toLowerInPlace(key);
  io_service_.post(boost::bind(&CP2SPEngine::HandleDeleteTask, this, key));
  return true;
}

bool CP2SPEngine::UserAction(int action, int a, int b) {
  // Raised before the post. The other way round, the handler could lower the count first and leave
  // it at -1 for a moment, which UserActionWaits also reads as waiting.
  ++user_actions_waiting_;
  io_service_.post(boost::bind(&CP2SPEngine::ReportUserAction, this, action, a, b));
  return true;
}

// static
bool CP2SPEngine::IsValidTaskKey(const std::string& key) {
  return key.size() == kTaskKeyLength && base::ContainsOnlyChars(key, "0123456789abcdef");
}

// IP2SPEngine ---------------------------------------------------------------

int CP2SPEngine::GetTaskCount() {
  return TaskCount();
}

int CP2SPEngine::GetDownloadingTaskCount() {
  int count = 0;
  const int total = TaskCount();
  for (int i = 0; i < total; ++i) {
    if (TaskAt(static_cast<unsigned>(i))->GetState() == 2)
      ++count;
  }
  return count;
}

// The key is compared as given, not lower-cased as in the task commands: a key in capitals finds
// no task here.
IP2SPTask* CP2SPEngine::GetTask(const char* key) {
  return key ? FindTask(key) : nullptr;
}

// An index at or past the end gives null, so a host can walk the tasks until it gets null.
IP2SPTask* CP2SPEngine::GetTask(unsigned index) {
  return index < static_cast<unsigned>(TaskCount()) ? TaskAt(index) : nullptr;
}

int CP2SPEngine::GetHttpClientCount(const char* key) {
  if (!key)
    return 0;
  int count = 0;
  for (HttpConnection* connection : http_clients_) {
    if (strcmp(connection->GetTaskKey(), key) == 0)
      ++count;
  }
  return count;
}

uint64_t CP2SPEngine::GetHttpReceivedSize(const char* key) {
  return TaskTotal(key, Engine::STATID_HTTP_RECV_TOTAL);
}

uint64_t CP2SPEngine::GetP2PReceivedSize(const char* key) {
  return TaskTotal(key, Engine::STATID_P2P_RECV_TOTAL);
}

uint64_t CP2SPEngine::GetHttpVerifiedSize(const char* key) {
  return TaskTotal(key, Engine::STATID_HTTP_VERIFIED);
}

uint64_t CP2SPEngine::GetP2PVerifiedSize(const char* key) {
  return TaskTotal(key, Engine::STATID_P2P_VERIFIED);
}

int CP2SPEngine::GetDownloadSpeed(const char* key) {
  return TaskSpeed(key, Engine::STATID_RECV);
}

int CP2SPEngine::GetHttpReceiveSpeed(const char* key) {
  return TaskSpeed(key, Engine::STATID_HTTP_RECV);
}

int CP2SPEngine::GetP2PReceiveSpeed(const char* key) {
  return TaskSpeed(key, Engine::STATID_P2P_RECV);
}

int CP2SPEngine::GetUploadSpeed(const char* key) {
  return TaskSpeed(key, Engine::STATID_UPLOAD);
}

uint64_t CP2SPEngine::TaskTotal(const char* key, int id) {
  IP2SPTask* task = key ? FindTask(key) : nullptr;
  if (!task || !Statistics())
    return 0;
  // The counters are kept by task id, not by key, hence the look-up of the task first.
  return Statistics()->getTotal(task->GetTaskId(), id);
}

int CP2SPEngine::TaskSpeed(const char* key, int id) {
  IP2SPTask* task = key ? FindTask(key) : nullptr;
  if (!task || !Statistics())
    return 0;
  // The interface speaks int: a speed beyond its range is reported as the
  // largest int, never as a negative number.
  const unsigned int speed = Statistics()->getSpeed(task->GetTaskId(), id);
  // For example, 3,000,000,000 bytes per second is reported as 2,147,483,647; a plain cast would
  // make it negative.
  return static_cast<int>(std::min<unsigned int>(speed, std::numeric_limits<int>::max()));
}

int CP2SPEngine::MaxDownloadSpeed(int bytes_per_second) {
  const unsigned int value = static_cast<unsigned int>(bytes_per_second);
  const unsigned int before = static_cast<unsigned int>(MaxDownloadSpeed());
  // A limit of 0 means none, so it counts as the highest. Going from 0 to 1000 or from 2000 to
  // 1000 tightens the limit and the requests are fitted to it; going from 1000 to 2000 or from
  // 1000 to 0 loosens it and the waiting connections are served. An unchanged value does nothing.
  if (Preferences() && value != before) {
    Preferences()->set_max_download_speed(value);
    if (Statistics())
      Statistics()->resetAll(false);
    // What was asked for at the old pace would come at it: asked again
    // under the new limit, from a handler of its own (the caller may be
    // inside a connection's call).
    if (value != 0 && (before == 0 || value < before))
      io_service_.post(boost::bind(&CP2SPEngine::FitHttpRequestsToTheLimit, this));
    // A limit raised or removed leaves room for those that wait for it.
    else
      io_service_.post(boost::bind(&CP2SPEngine::ServeHttpRoomQueue, this));
  }
  // Read back from the preferences, so the host sees what is in force: 0 when there are no
  // preferences.
  return MaxDownloadSpeed();
}

int CP2SPEngine::MaxDownloadSpeed() {
  unsigned int value = 0;
  if (Preferences())
    Preferences()->max_download_speed(&value);
  return static_cast<int>(value);
}

int CP2SPEngine::MaxUploadSpeed(int bytes_per_second) {
  const unsigned int value = static_cast<unsigned int>(bytes_per_second);
  // A limit of 1000 is stored as 3072 and 5000 stays as it is; 0 is left alone because it stands
  // for no limit. The return value shows the host the raised figure.
  unsigned int adjusted = value;
  if (adjusted > 0 && adjusted < kMinimumUploadSpeed)
    adjusted = kMinimumUploadSpeed;
  if (Preferences() && value != static_cast<unsigned int>(MaxUploadSpeed())) {
    Preferences()->set_max_upload_speed(adjusted);
    ResetUploadSpeeds();
  }
  return MaxUploadSpeed();
}

int CP2SPEngine::MaxUploadSpeed() {
  unsigned int value = 0;
  if (Preferences())
    Preferences()->max_upload_speed(&value);
  return static_cast<int>(value);
}

int CP2SPEngine::MaxDownloadingTask(int count) {
  if (Preferences()) {
    // Applied even when the count is the same as before, unlike the speed limits, which are
    // compared first.
    Preferences()->set_max_downloading_task(static_cast<unsigned int>(count));
    ApplyTaskLimit();
  }
  return MaxDownloadingTask();
}

int CP2SPEngine::MaxDownloadingTask() {
  unsigned int value = 0;
  if (Preferences())
    Preferences()->max_downloading_task(&value);
  return static_cast<int>(value);
}

const char* CP2SPEngine::SavePathUtf8(const char* path) {
  // A null path changes nothing and just reads the current one. The new path is stored before the
  // getter clears save_path_utf8_, so a pointer returned by an earlier call may be passed in.
  if (path && Preferences())
    Preferences()->set_save_path_utf8(path);
  return SavePathUtf8();
}

const char* CP2SPEngine::SavePathUtf8() {
  // The returned pointer points into this member and holds until the next call of either overload.
  // Clearing it first makes the answer an empty string when there are no preferences.
  save_path_utf8_.clear();
  if (Preferences())
    Preferences()->save_path_utf8(&save_path_utf8_);
  return save_path_utf8_.c_str();
}

void CP2SPEngine::SetServerLists(const P2SPServerParam* cis,
                                 int cis_count,
                                 const P2SPServerParam* tunnel,
                                 int tunnel_count) {
  const Engine::Preferences::ServerList cis_list =
      Engine::Preferences::AddressedServers(cis, cis_count);
  const Engine::Preferences::ServerList tunnel_list =
      Engine::Preferences::AddressedServers(tunnel, tunnel_count);
  if (Preferences()) {
    Preferences()->set_cis_list(cis_list);
    Preferences()->set_tunnel_list(tunnel_list);
  }
  // The root exists once HandleInit has run; an earlier call leaves the lists in the preferences
  // alone.
  if (root_)
    root_->set_server_lists(cis_list, tunnel_list);
}

// The I/O thread ------------------------------------------------------------

void CP2SPEngine::Run() {
  // The thread's crash guard is chosen here, once, and wraps RunLoop: the
  // host's function stored under kExternalSehExceptionFuncKey when there is
  // one, else the crash report; either ends the process.
  Engine::CrashGuard::Scope crash_guard(Engine::CrashGuard::kIoThread);
  // Named, so that a host's view of its threads (top, /proc) tells the
  // engine's from its own, which the engine's would otherwise be named after.
  base::PlatformThread::SetName("zarnith3 io");
  RunLoop();
}

void CP2SPEngine::RunLoop() {
  // Posted before run, which returns at once when it has no work. HandleInit then arms the timers,
  // whose pending waits keep run going.
  io_service_.post(boost::bind(&CP2SPEngine::HandleInit, this));
  boost::system::error_code error;
  io_service_.run(error);
  // Thrown so that the failure reaches the crash guard around this call instead of ending the
  // thread silently.
  if (error)
    throw boost::system::system_error(error);
}

void CP2SPEngine::HandleInit() {
  // Held to the end of the handler: although running_ is set midway, Start cannot see it before
  // the peer network has been started too.
  boost::unique_lock<boost::mutex> lock(mutex_);
  ArmTimer();
  ArmRefillTimer();
  running_ = true;
  srand(static_cast<unsigned int>(time(nullptr)));
  StartPeerNetwork();
  cond_.notify_one();
}

// One pass of the shutdown, repeated by posting itself until the peer objects have let go and no
// piece check is pending. Posting again, rather than waiting here, leaves the thread free to run
// the handlers that bring this about.
void CP2SPEngine::HandleStop() {
  boost::unique_lock<boost::mutex> lock(mutex_);
  // What the servers have sent already is kept, and nothing more is asked.
  for (size_t i = 0; i < tasks_.size(); ++i) {
    CDownloadTask* task = tasks_[i];
    // Pieces of resumed files not checked yet are checked at the next run.
    task->StopRechecks();
    if (task->GetState() == CDownloadTask::STATE_DOWNLOADING ||
        task->GetState() == CDownloadTask::STATE_FILE_CREATED) {
      // False means that taking the bytes ended the download, by completion or a file error, so
      // there is nothing left to stop for this task.
      if (TakeArrivedHttpBytes(task))
        StopHttpClients(task);
    }
  }
  StopPeerNetwork();
  // The pieces being checked come back first: their blocks are saved with
  // the others.
  const bool checks_done = !piece_checker_ || piece_checker_->pending() == 0;
  if (PeerNetworkReleased() && checks_done) {
    for (CDownloadTask* task : tasks_)
      SaveReceivedBlocks(task);
    ReleasePeerNetwork();
    // Makes run return after this handler, not in the middle of it, so the lines below still run.
    io_service_.stop();
    running_ = false;
    // Still inside the lock, so the host gets these last callbacks before Stop can wake up and
    // return.
    ReportSession();
    cond_.notify_one();
  } else {
    // Let the handlers already queued (closing connections) run first.
    io_service_.post(boost::bind(&CP2SPEngine::HandleStop, this));
  }
}

void CP2SPEngine::ArmTimer() {
  boost::system::error_code error;
  timer_.expires_from_now(std::chrono::microseconds(kTickMicroseconds), error);
  if (error)
    throw boost::system::system_error(error, "expires_from_now");
  timer_.async_wait(
      boost::bind(&CP2SPEngine::HandleTimer, this, boost::asio::placeholders::error));
}

void CP2SPEngine::HandleTimer(const boost::system::error_code& error) {
  // An aborted wait was cancelled, not elapsed. Returning without arming the timer again ends the
  // chain of ticks.
  if (error == boost::asio::error::operation_aborted)
    return;
  ReportSpeeds();
  for (CDownloadTask* task : tasks_)
    task->SaveWrittenBlocks();
  // The timer fires once per arming, so each tick must set the next. Counting from now means a
  // slow tick delays the next one rather than letting several pile up.
  ArmTimer();
  WatchConnectivity();
}

void CP2SPEngine::ArmRefillTimer() {
  boost::system::error_code error;
  refill_timer_.expires_from_now(std::chrono::microseconds(kRefillMicroseconds), error);
  if (error)
    throw boost::system::system_error(error, "expires_from_now");
  refill_timer_.async_wait(boost::bind(&CP2SPEngine::HandleRefillTimer, this,
                                       boost::asio::placeholders::error));
}

void CP2SPEngine::HandleRefillTimer(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted)
    return;
  // Armed before the grants, so that the time they take is not added to the interval.
  ArmRefillTimer();
  RefillQuotas();
}

void CP2SPEngine::ReportSpeeds() {
  if (!callback_)
    return;
  // Begin and end are sent even when no task is downloading, so the host gets a report at each
  // tick.
  callback_->OnSpeedReportBegin(this);
  const int total = TaskCount();
  for (int i = 0; i < total; ++i) {
    IP2SPTask* task = TaskAt(static_cast<unsigned>(i));
    if (task->GetState() == 2)
      callback_->OnTaskSpeed(this, task);
  }
  callback_->OnSpeedReportEnd(this);
}

void CP2SPEngine::HandleAddTask(const std::string& key,
                                const std::string& save_path_utf8,
                                const std::string& bbm,
                                const std::string& seed) {
  // The key names the task's files and bitmap: anything but 32 hexadecimal
  // digits is refused like a seed that fails its checks.
  if (!IsValidTaskKey(key)) {
    ReportAddTask(key, P2SPE_SEED_VERIFY_FAILED);
    return;
  }
  if (FindTask(key)) {
    ReportAddTask(key, P2SPE_TASK_EXISTS);
    return;
  }
  AddSeedIntake(key, save_path_utf8, bbm, seed);
}

// Looks for the folder among the listed tasks, then among those still being added. A key found in
// neither leaves the folder empty, so the command is not held and runs at once, to be answered as
// not found.
bool CP2SPEngine::HoldCommand(const std::string& key, std::function<void()> command) {
  std::string folder;
  if (CDownloadTask* task = FindTask(key))
    folder = task->folder();
  else if (adding_tasks_.count(key))
    folder = adding_tasks_[key]->folder();
  return HoldCommandIn(folder, std::move(command));
}

bool CP2SPEngine::HoldCommandIn(const std::string& folder,
                                std::function<void()> command) {
  if (folder.empty())
    return false;
  // A command must also wait behind earlier ones of its folder when the folder is free again. If a
  // stop is held and the folder's looks have just ended, a start arriving before RunHeldCommands
  // would otherwise overtake that stop.
  const bool held_before =
      std::any_of(held_commands_.begin(), held_commands_.end(),
                  [&folder](const HeldCommand& held) { return held.first == folder; });
  if (!held_before && !FolderBusy(folder))
    return false;
  held_commands_.emplace_back(folder, std::move(command));
  return true;
}

// A folder is busy for two reasons: a task in it is still being added, or a listed task in it is
// still starting.
bool CP2SPEngine::FolderBusy(const std::string& folder) {
  for (const auto& adding : adding_tasks_) {
    if (adding.second->folder() == folder)
      return true;
  }
  return std::any_of(tasks_.begin(), tasks_.end(), [&folder](CDownloadTask* task) {
    return task->starting() && task->folder() == folder;
  });
}

void CP2SPEngine::PostHeldCommands() {
  if (!held_commands_.empty())
    io_service_.post([this] { RunHeldCommands(); });
}

void CP2SPEngine::RunHeldCommands() {
  if (running_held_commands_)
    return;
  running_held_commands_ = true;
  // A folder found busy stays skipped for the whole pass. With A1, B1, A2 held and folder A busy,
  // B1 runs and A2 stays behind A1 even if A becomes free meanwhile.
  std::set<std::string> busy;
  for (size_t i = 0; i < held_commands_.size();) {
    // A copy, not a reference: the entry is erased below while the name may still be needed.
    const std::string folder = held_commands_[i].first;
    if (busy.count(folder) || FolderBusy(folder)) {
      busy.insert(folder);
      ++i;
      continue;
    }
    // Moved out and erased before it runs, because the command may itself add to the queue. The
    // index stays put, as the next entry slides into its place, and the size is read anew each
    // turn, so entries added meanwhile are seen.
    std::function<void()> command = std::move(held_commands_[i].second);
    held_commands_.erase(held_commands_.begin() + static_cast<std::ptrdiff_t>(i));
    command();
  }
  running_held_commands_ = false;
}

void CP2SPEngine::HandleStartTask(const std::string& key) {
  if (!HoldCommand(key, [this, key] { StartTaskNow(key); }))
    StartTaskNow(key);
}

void CP2SPEngine::HandleStopTask(const std::string& key) {
  if (!HoldCommand(key, [this, key] { StopTaskNow(key); }))
    StopTaskNow(key);
}

void CP2SPEngine::HandleDeleteTask(const std::string& key) {
  if (!HoldCommand(key, [this, key] { DeleteTaskNow(key); }))
    DeleteTaskNow(key);
}

void CP2SPEngine::StartTaskNow(const std::string& key) {
  // Looked up again here, since a held delete may have removed the task between the command and
  // its turn.
  CDownloadTask* task = FindTask(key);
  if (!task) {
    ReportStartTask(key, P2SPE_TASK_NOT_FOUND);
    return;
  }
  StartExistingTask(task);
}

void CP2SPEngine::StopTaskNow(const std::string& key) {
  CDownloadTask* task = FindTask(key);
  if (!task) {
    ReportStopTask(key, P2SPE_TASK_NOT_FOUND);
    CheckSession();
    return;
  }
  StopExistingTask(task);
}

void CP2SPEngine::DeleteTaskNow(const std::string& key) {
  CDownloadTask* task = FindTask(key);
  if (!task) {
    ReportDeleteTask(key, P2SPE_TASK_NOT_FOUND);
    CheckSession();
    return;
  }
  DeleteExistingTask(task);
}

void CP2SPEngine::ReportUserAction(int action, int a, int b) {
  if (callback_)
    callback_->OnUserAction(this, action, a, b);
  // Lowered after the callback returns, so a limit the host sets inside it is in force before
  // requests go out again. It is lowered without a callback too, or HTTP requests would wait
  // forever.
  --user_actions_waiting_;
}

void CP2SPEngine::ReportAddTask(const std::string& key, int code) {
  if (callback_)
    callback_->OnAddTask(this, key.c_str(), code);
}

void CP2SPEngine::ReportStartTask(const std::string& key, int code) {
  if (callback_)
    callback_->OnStartTask(this, key.c_str(), code);
  // Counts the downloading tasks of the whole engine, not just this one: a failed start reported
  // while another task downloads makes the call as well.
  if (GetDownloadingTaskCount() != 0 && Statistics())
    Statistics()->markSessionStart(true);
}

void CP2SPEngine::ReportStopTask(const std::string& key, int code) {
  if (callback_)
    callback_->OnStopTask(this, key.c_str(), code);
}

void CP2SPEngine::ReportDeleteTask(const std::string& key, int code) {
  if (callback_)
    callback_->OnDeleteTask(this, key.c_str(), code);
}

// Bandwidth -----------------------------------------------------------------

void CP2SPEngine::request_download_bytes(IDownloadThrottleable* requester,
                                         unsigned bytes) {
  throttle_.RequestDownloadBytes(requester, bytes);
}

void CP2SPEngine::cancel_request_download_bytes(IDownloadThrottleable* requester) {
  throttle_.CancelDownloadBytes(requester);
}

void CP2SPEngine::request_send_bytes(IUploadThrottleable* requester, unsigned bytes) {
  throttle_.RequestSendBytes(requester, bytes);
}

void CP2SPEngine::cancel_request_send_bytes(IUploadThrottleable* requester) {
  throttle_.CancelSendBytes(requester);
}

void CP2SPEngine::RequestDownloadQuota(IDownloadThrottleable* requester, unsigned bytes) {
  throttle_.RequestDownloadQuota(requester, bytes);
}

void CP2SPEngine::ChargeDownloadBytes(unsigned bytes) {
  throttle_.ChargeDownloadBytes(bytes);
}

void CP2SPEngine::RequestUploadQuota(IUploadThrottleable* requester, unsigned bytes) {
  throttle_.RequestUploadQuota(requester, bytes);
}

bool CP2SPEngine::IsDownloadRequestQueued(IDownloadThrottleable* requester) {
  return throttle_.IsDownloadRequestQueued(requester);
}

// Reads the preference at each call, so the throttle needs no notice of a changed limit; 0 stands
// for no limit.
unsigned CP2SPEngine::ThrottleLimits::DownloadLimit() {
  return static_cast<unsigned>(engine_->MaxDownloadSpeed());
}

unsigned CP2SPEngine::ThrottleLimits::UploadLimit() {
  return static_cast<unsigned>(engine_->MaxUploadSpeed());
}

void CP2SPEngine::RefillQuotas() {
  // The budgets are filled before anything is granted from them, and the waiting connections look
  // for room last, when the grants have been made.
  throttle_.Refill(tick_clock_());
  throttle_.GrantDownloadQuota();
  throttle_.GrantUploadQuota();
  // What the connections read since frees room for requests.
  ServeHttpRoomQueue();
}

void CP2SPEngine::WatchConnectivity() {
  int downloading = 0;
  int64 speed = 0;
  for (CDownloadTask* task : tasks_) {
    if (task->GetState() != CDownloadTask::STATE_DOWNLOADING)
      continue;
    ++downloading;
    // Summed in 64 bits, as two tasks at the largest int would already overflow one.
    speed += GetDownloadSpeed(task->GetKey());
  }
  // The system is asked here just when downloads are under way and nothing arrives, so a running
  // transfer costs no check.
  if (speed == 0 && downloading > 0 && !offline_)
    offline_ = !connectivity_check_();
  // Once set, offline_ stays until a check succeeds. If a tick finds no speed and no connection,
  // it ends here; when a later tick's check says yes, the flag is cleared and the connections are
  // restarted once.
  if (!offline_ || !connectivity_check_())
    return;
  offline_ = false;
  // A restart only closes the socket and arms the connection's timer; the
  // walk goes over copies all the same.
  const std::vector<CDownloadTask*> tasks = tasks_;
  const std::list<HttpConnection*> connections = http_clients_;
  for (CDownloadTask* task : tasks) {
    if (task->GetState() != CDownloadTask::STATE_DOWNLOADING)
      continue;
    for (HttpConnection* connection : connections) {
      if (strcmp(connection->GetTaskKey(), task->GetKey()) == 0)
        connection->ScheduleRestart();
    }
  }
}

// Peer network ----------------------------------------------------------------

void CP2SPEngine::StartPeerNetwork() {
  // The root learns its public address at login; the engine has no use for it.
  root_.reset(new ql::nat::root(io_service_, this,
                                ql::nat::root::public_address_callback(),
                                ql::nat::durations::from_environment()));
  root_->start();
}

void CP2SPEngine::StopPeerNetwork() {
  if (root_)
    root_->stop();
}

bool CP2SPEngine::PeerNetworkReleased() {
  // No root counts as released; otherwise HandleStop would post itself without end.
  return !root_ || root_->downloads_deleted();
}

void CP2SPEngine::ReleasePeerNetwork() {
  if (root_)
    root_->release();
}

PeerTaskOperations* CP2SPEngine::PeerTasks() {
  if (peer_tasks_)
    return peer_tasks_;
  return root_.get();
}
