#include "vudoz2iderovuvdelegate/p2sp_engine_delegate.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/file_path.h"
#include "base/file_util.h"
#include "base/logging.h"
#include "base/string_number_conversions.h"
#include "base/utf_string_conversions.h"
#include "platform/dynamic_library.h"
#include "platform/error_codes.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"
#include "vudoz2iderovuvdelegate/p2sp_utils.h"
#include "vudoz2iderovuvdelegate/p2sp_xml.h"

namespace p2sp {

namespace {

std::string Text(const char* text) {
  return text ? std::string(text) : std::string();
}

int ConfigNumber(int id, int fallback) {
  std::string text;
  int value = 0;
  if (!get_config_value(id, &text) || !base::StringToInt(text, &value))
    return fallback;
  return value;
}

// The HTTP trace event of a status line read; its text is the protocol, the
// status code and the reason, separated by spaces.
const int kHttpEventStatusLine = 3;

// The status code of status line |text| ("HTTP/1.1 500 Internal Server
// Error"), or 0 when it holds none.
int HttpStatusOfLine(const std::string& text) {
  const size_t begin = text.find(' ');
  if (begin == std::string::npos)
    return 0;
  const size_t end = text.find(' ', begin + 1);
  int status = 0;
  const std::string number = text.substr(
      begin + 1, end == std::string::npos ? std::string::npos : end - begin - 1);
  if (number.size() != 3 || !base::StringToInt(number, &status) || status < 100)
    return 0;
  return status;
}

template <typename Function>
Function Bound(void* module, const char* name) {
  return reinterpret_cast<Function>(platform::GetDynamicLibrarySymbol(module, name));
}

// Whether a load or engine start that failed with |step_error| (errno as
// the failed step left it, cleared before the step) failed for want of a
// descriptor (the process's own limit, EMFILE, or the system's, ENFILE):
// what the step met, or, when it said nothing, whether none is left now. A
// step that met the limit may have closed what it had made meanwhile, so
// a free descriptor afterwards does not clear it.
bool RanOutOfDescriptors(int step_error) {
  if (platform::ErrorFromErrno(step_error) == platform::kErrorTooManyOpenFiles)
    return true;
  const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (probe >= 0) {
    close(probe);
    return false;
  }
  return platform::ErrorFromErrno(errno) == platform::kErrorTooManyOpenFiles;
}

}  // namespace

void fill_engine_params(const start_params& start,
                        const settings& servers,
                        EngineParams* params) {
  *params = EngineParams();
  params->reserved = 0;
  params->seed_url_prefix = start.base_seed_url_.c_str();
  params->listen_port = static_cast<uint16_t>(start.listen_port_);
  params->save_path_utf8 = start.default_save_path_.c_str();
  params->max_download_speed = static_cast<uint32_t>(start.max_download_speed_);
  params->max_upload_speed = static_cast<uint32_t>(start.max_upload_speed_);
  params->start_p2p_throttler = static_cast<uint32_t>(start.min_use_p2p_size_);
  params->max_downloading_task = static_cast<uint32_t>(start.max_download_task_num_);
  params->task_http_connections = static_cast<uint32_t>(start.task_http_connections_);
  params->log_file_url = start.upload_file_log_url_.c_str();
  params->log_file_part_name = start.log_file_part_name_.c_str();
  params->minidump_file_url = start.upload_file_minidump_.c_str();
  params->minidump_file_part_name = start.minidump_file_part_name_.c_str();
  params->cis_list = servers.cis_.empty() ? nullptr : servers.cis_.data();
  params->cis_count = static_cast<int32_t>(servers.cis_.size());
  params->tunnel_list = servers.tunnel_.empty() ? nullptr : servers.tunnel_.data();
  params->tunnel_count = static_cast<int32_t>(servers.tunnel_.size());
}

engine_delegate::engine_delegate() {}

engine_delegate::~engine_delegate() {
  DCHECK(!hmodule_) << "Check failed: hmodule_ == NULL. ";
}

void engine_delegate::attach(root* owner) {
  root_ = owner;
}

p2sp_error engine_delegate::load(const base::string16& path) {
  if (!base::file_util::PathExists(base::FilePath(path)))
    return p2sp_err_engine_missing;
  // Never closed: the engine registers its protobuf descriptors once per
  // process, and the library is linked to stay mapped.
  std::string error;
  errno = 0;
  void* module = platform::LoadDynamicLibrary(base::UTF16ToUTF8(path), &error);
  if (!module) {
    const int load_error = errno;
    LOG(WARNING) << "engine library: " << error;
    return RanOutOfDescriptors(load_error) ? p2sp_err_too_many_open_files
                                           : p2sp_err_engine_load;
  }
  std::lock_guard<std::mutex> hold(entry_lock_);
  hmodule_ = module;
  start_engine_ = Bound<P2SP_StartEngineFunc>(module, "P2SP_StartEngine");
  stop_engine_ = Bound<P2SP_StopEngineFunc>(module, "P2SP_StopEngine");
  resume_all_tasks_ = Bound<P2SP_ResumeAllTasksFunc>(module, "P2SP_ResumeAllTasks");
  add_task_ = Bound<P2SP_AddTaskFunc>(module, "P2SP_AddTask");
  add_task_ex_ = Bound<P2SP_AddTaskExFunc>(module, "P2SP_AddTaskEx");
  start_task_ = Bound<P2SP_StartTaskFunc>(module, "P2SP_StartTask");
  stop_task_ = Bound<P2SP_StopTaskFunc>(module, "P2SP_StopTask");
  delete_task_ = Bound<P2SP_DeleteTaskFunc>(module, "P2SP_DeleteTask");
  user_action_ = Bound<P2SP_UserActionFunc>(module, "P2SP_UserAction");
  if (!start_engine_ || !stop_engine_ || !resume_all_tasks_ || !add_task_ ||
      !add_task_ex_ || !start_task_ || !stop_task_ || !delete_task_ || !user_action_) {
    clear_entry_points();
    return p2sp_err_engine_export;
  }
  DCHECK(root_) << "Check failed: root_. ";
  start_params start;
  load_start_params(&start);
  settings servers;
  load_settings(&servers);
  // Names that found their address since p2sp.xml was read; those still
  // without one are left out until they do (_retry_server_lookups).
  if (take_found_servers(&servers.cis_, &servers.tunnel_)) {
    save_cis_list(servers.cis_);
    save_tunnel_list(servers.tunnel_);
  }
  drop_unaddressed_servers(&servers.cis_);
  drop_unaddressed_servers(&servers.tunnel_);
  EngineParams params;
  fill_engine_params(start, servers, &params);
  errno = 0;
  if (!start_engine_(&params, this)) {
    const int start_error = errno;
    // A failed start is a failed load: nothing may reach the engine. One
    // that had no descriptor to make what the engine runs on says so: a
    // reinstall would not help.
    clear_entry_points();
    return RanOutOfDescriptors(start_error) ? p2sp_err_too_many_open_files
                                            : p2sp_err_engine_load;
  }
  running_ = true;
  return p2sp_err_ok;
}

void engine_delegate::unload() {
  std::lock_guard<std::mutex> hold(entry_lock_);
  if (running_ && stop_engine_)
    stop_engine_();
  clear_entry_points();
}

void engine_delegate::clear_entry_points() {
  running_ = false;
  hmodule_ = nullptr;
  start_engine_ = nullptr;
  stop_engine_ = nullptr;
  resume_all_tasks_ = nullptr;
  add_task_ = nullptr;
  add_task_ex_ = nullptr;
  start_task_ = nullptr;
  stop_task_ = nullptr;
  delete_task_ = nullptr;
  user_action_ = nullptr;
}

bool engine_delegate::loaded() const {
  std::lock_guard<std::mutex> hold(entry_lock_);
  return running_;
}

void engine_delegate::user_action(int kind, int a, int b) {
  std::lock_guard<std::mutex> hold(entry_lock_);
  if (running_)
    user_action_(kind, a, b);
}

bool engine_delegate::add_task_ex(const std::string& md5,
                                  const std::string& save_path_utf8,
                                  const std::string& bbm,
                                  const std::string& seed) {
  std::lock_guard<std::mutex> hold(entry_lock_);
  return running_ && add_task_ex_(md5.c_str(), save_path_utf8.c_str(), bbm.data(),
                                  static_cast<int>(bbm.size()), seed.data(),
                                  static_cast<int>(seed.size()));
}

bool engine_delegate::start_task(const std::string& key) {
  std::lock_guard<std::mutex> hold(entry_lock_);
  return running_ && start_task_(key.c_str());
}

bool engine_delegate::stop_task(const std::string& key) {
  std::lock_guard<std::mutex> hold(entry_lock_);
  return running_ && stop_task_(key.c_str());
}

bool engine_delegate::delete_task(const std::string& key) {
  std::lock_guard<std::mutex> hold(entry_lock_);
  return running_ && delete_task_(key.c_str());
}

task_status engine_delegate::make_task_status(IP2SPTask* task, int code, bool blocks) {
  task_status ts;
  ts.code_ = code;
  ts.task_id_ = task->GetTaskId();
  ts.state_ = task->GetState();
  ts.key_ = Text(task->GetKey());
  ts.file_name_ = Text(task->GetFileName());
  ts.save_path_ = Text(task->GetSavePath());
  ts.file_size_ = task->GetFileSize();
  ts.verified_size_ = task->GetVerifiedSize();
  ts.block_count_ = task->GetBlockCount();
  if (blocks && ts.block_count_ > 0) {
    ts.blocks_.resize(static_cast<size_t>(ts.block_count_));
    task->GetBlockStates(ts.blocks_.data(), static_cast<unsigned>(ts.block_count_));
  }
  return ts;
}

task_status engine_delegate::status_for(IP2SPEngine* engine,
                                        const char* key,
                                        int code,
                                        bool blocks) {
  IP2SPTask* task = engine && key ? engine->GetTask(key) : nullptr;
  if (task)
    return make_task_status(task, code, blocks);
  task_status ts;
  ts.code_ = code;
  ts.key_ = Text(key);
  return ts;
}

progress_status engine_delegate::make_progress(IP2SPEngine* engine, IP2SPTask* task) {
  progress_status ps;
  const char* key = task->GetKey();
  ps.verified_ = task->GetVerifiedSize();
  ps.http_received_ = engine->GetHttpReceivedSize(key);
  ps.http_verified_ = engine->GetHttpVerifiedSize(key);
  ps.p2p_received_ = engine->GetP2PReceivedSize(key);
  ps.p2p_verified_ = engine->GetP2PVerifiedSize(key);
  return ps;
}

speed_status engine_delegate::make_speed(IP2SPEngine* engine, IP2SPTask* task) {
  speed_status ss;
  const char* key = task->GetKey();
  ss.http_speed_ = engine->GetHttpReceiveSpeed(key);
  ss.p2p_speed_ = engine->GetP2PReceiveSpeed(key);
  ss.download_speed_ = engine->GetDownloadSpeed(key);
  ss.upload_speed_ = engine->GetUploadSpeed(key);
  return ss;
}

void engine_delegate::OnEngineEvent(IP2SPEngine*, int, int) {
  DCHECK(false) << "Check failed: false. ";
}

void engine_delegate::OnAddTask(IP2SPEngine* engine, const char* key, int code) {
  const task_status ts = status_for(engine, key, code, false);
  root* r = root_;
  post([r, ts] { r->_on_task_added(ts); });
}

void engine_delegate::OnStartTask(IP2SPEngine* engine, const char* key, int code) {
  given_up_.erase(Text(key));
  const task_status ts = status_for(engine, key, code, true);
  root* r = root_;
  post([r, ts] { r->_on_task_started(ts); });
}

void engine_delegate::OnStopTask(IP2SPEngine* engine, const char* key, int code) {
  const task_status ts = status_for(engine, key, code, false);
  root* r = root_;
  post([r, ts] { r->_on_task_stopped(ts); });
  VLOG(1) << "p2sp::engine_delegate::OnStopTask:" << Text(key) << "....................";
}

void engine_delegate::OnDeleteTask(IP2SPEngine*, const char* key, int) {
  const std::string k = Text(key);
  given_up_.erase(k);
  root* r = root_;
  post([r, k] { r->_on_task_deleted(k); });
  VLOG(1) << "p2sp::engine_delegate::OnDeleteTask:" << k << "....................";
}

void engine_delegate::OnUserAction(IP2SPEngine* engine, int action, int, int b) {
  switch (action) {
    case 0: {
      std::string folder;
      get_config_value(k_config_default_save_path, &folder);
      engine->SavePathUtf8(folder.c_str());
      break;
    }
    case 1:
      engine->MaxDownloadSpeed(ConfigNumber(k_config_max_download_speed, 0));
      break;
    case 2:
      engine->MaxUploadSpeed(ConfigNumber(k_config_max_upload_speed, 0));
      break;
    case 3:
      engine->MaxDownloadingTask(ConfigNumber(k_config_max_download_task_num, 9));
      break;
    case 4: {
      // A cap: a lower limit of the user's holds (0 is none).
      const int configured = ConfigNumber(k_config_max_download_speed, 0);
      engine->MaxDownloadSpeed(configured > 0 && b > 0 ? std::min(configured, b) : b);
      break;
    }
    case kServerListsChanged: {
      server_list cis;
      server_list tunnel;
      load_cis_list(&cis);
      load_tunnel_list(&tunnel);
      drop_unaddressed_servers(&cis);
      drop_unaddressed_servers(&tunnel);
      engine->SetServerLists(cis.data(), static_cast<int>(cis.size()), tunnel.data(),
                             static_cast<int>(tunnel.size()));
      break;
    }
    default:
      break;
  }
}

void engine_delegate::OnHttpClientEvent(IP2SPEngine*,
                                        IP2SPTaskHTTPClient* client,
                                        int event,
                                        const char* text) {
  if (event != kHttpEventStatusLine)
    return;
  status_client_ = client;
  status_code_ = HttpStatusOfLine(Text(text));
}

void engine_delegate::OnHttpDownloadError(IP2SPEngine* engine,
                                          IP2SPTaskHTTPClient* client,
                                          int code) {
  const std::string key = Text(client ? client->GetTaskKey() : nullptr);
  // A refused answer names its status when it was not one the connection
  // takes (a 206 with the wrong range says nothing of the server's health).
  int status = 0;
  if (code == P2SPE_HTTPDOWNLOAD_RANGE_UNSUPPORTED && client &&
      client == status_client_ && status_code_ != 200 && status_code_ != 206)
    status = status_code_;
  status_client_ = nullptr;
  bool given_up = false;
  if (code == P2SPE_HTTPDOWNLOAD_TRY_TIMES_OVERRUN && client) {
    std::set<int>& connections = given_up_[key];
    connections.insert(client->GetIndex());
    given_up =
        static_cast<int>(connections.size()) >= engine->GetHttpClientCount(key.c_str());
  }
  root* r = root_;
  post([r, key, code, status, given_up] {
    r->_on_http_download_error(key, code, status, given_up);
  });
}

void engine_delegate::OnReserved8(const char*) {}
void engine_delegate::OnReserved9(const char*, int) {}

void engine_delegate::OnTaskProgress(IP2SPEngine* engine, IP2SPTask* task) {
  const std::string key = Text(task->GetKey());
  const progress_status ps = make_progress(engine, task);
  root* r = root_;
  // One report per verified piece, thousands a second: the root takes them
  // in order with the other answers, without a wake of its worker for each
  // (a completion or any other answer runs the ones before it first).
  if (r)
    r->_post_unhurried([r, key, ps] { r->_on_task_progress(key, ps); });
}

// Block states change tens of thousands of times a second in a fast
// download and the root has nothing to do with them: they are not posted.
void engine_delegate::OnTaskBlockState(IP2SPEngine*, IP2SPTask*, int, int) {}

void engine_delegate::OnEngineEvent2(IP2SPEngine*, int, int) {
  DCHECK(false) << "Check failed: false. ";
}

void engine_delegate::OnTaskComplete(IP2SPEngine* engine, IP2SPTask* task) {
  const std::string key = Text(task->GetKey());
  given_up_.erase(key);
  const progress_status ps = make_progress(engine, task);
  root* r = root_;
  post([r, key, ps] { r->_on_task_completed(key, ps); });
}

void engine_delegate::OnSpeedReportBegin(IP2SPEngine*) {}

void engine_delegate::OnTaskSpeed(IP2SPEngine* engine, IP2SPTask* task) {
  const std::string key = Text(task->GetKey());
  const speed_status ss = make_speed(engine, task);
  // The counters go with the speed, once a second: the bytes received show
  // before their piece is verified, which at a low speed takes long.
  const progress_status ps = make_progress(engine, task);
  root* r = root_;
  post([r, key, ss, ps] {
    r->_on_task_received(key, ps);
    r->_on_task_speed(key, ss);
  });
}

// The end of a speed report asks nothing of the root.
void engine_delegate::OnSpeedReportEnd(IP2SPEngine*) {}

void engine_delegate::OnTaskStateChanged(IP2SPEngine*, IP2SPTask*) {}

void engine_delegate::OnTaskStatistics(IP2SPEngine*,
                                       const char* id,
                                       int id_length,
                                       uint64_t http_received,
                                       uint64_t http_verified,
                                       uint64_t p2p_received,
                                       uint64_t p2p_verified) {
  uint64_t task_id = 0;
  if (id && id_length > 0) {
    task_id = string_conversions::parseUnsignedLongLong(
        std::string(id, static_cast<size_t>(id_length)), 0);
  }
  root* r = root_;
  post([=] {
    r->_report_task_statistics(task_id, http_received, http_verified, p2p_received,
                               p2p_verified);
  });
}

void engine_delegate::OnSessionSpeed(IP2SPEngine*,
                                     unsigned http_rate,
                                     unsigned p2p_rate) {
  root* r = root_;
  post([=] { r->_report_session_speed(http_rate, p2p_rate); });
}

void engine_delegate::post(std::function<void()> function) {
  // Without a root (a binding tested alone) the answers go nowhere.
  if (root_)
    root_->_post_function(std::move(function));
}

engine_throttle_guard::engine_throttle_guard(root_engine* engine) : engine_(engine) {
  if (engine_)
    engine_->user_action(4, 0, 20480);
}

engine_throttle_guard::~engine_throttle_guard() {
  if (engine_)
    engine_->user_action(1, 0, 0);
}

}  // namespace p2sp
