// The one way the delegate layer reaches the download engine library: loads
// libzarnith3.so beside the program (never unloaded), starts the engine with
// its parameters from the value store, forwards the root's task commands and
// turns every engine callback into a closure of copied values posted to the
// root's worker.
//
// load and unload run on the root's start and stop threads, the commands on
// the worker (and user_action on the settings caller's thread); the
// callbacks come on the engine's I/O thread and only post.
#ifndef VUDOZ2IDEROVUVDELEGATE_P2SP_ENGINE_DELEGATE_H_
#define VUDOZ2IDEROVUVDELEGATE_P2SP_ENGINE_DELEGATE_H_

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "vudoz2iderovuv/src/engineInterface.h"
#include "vudoz2iderovuvdelegate/p2sp_records.h"
#include "vudoz2iderovuvdelegate/p2sp_root.h"

namespace p2sp {

// Fills |params| from |start| and |servers| (pointers into both records,
// which must outlive the engine's start).
void fill_engine_params(const start_params& start,
                        const settings& servers,
                        EngineParams* params);

class engine_delegate : public root_engine, public IP2SPEngineCallback {
 public:
  engine_delegate();
  virtual ~engine_delegate();
  engine_delegate(const engine_delegate&) = delete;
  engine_delegate& operator=(const engine_delegate&) = delete;

  // root_engine.
  void attach(root* owner) override;
  p2sp_error load(const base::string16& path) override;
  void unload() override;
  bool loaded() const override;
  void user_action(int kind, int a, int b) override;
  bool add_task_ex(const std::string& md5,
                   const std::string& save_path_utf8,
                   const std::string& bbm,
                   const std::string& seed) override;
  bool start_task(const std::string& key) override;
  bool stop_task(const std::string& key) override;
  bool delete_task(const std::string& key) override;

  // IP2SPEngineCallback (engine I/O thread).
  void OnEngineEvent(IP2SPEngine* engine, int a, int b) override;
  void OnAddTask(IP2SPEngine* engine, const char* key, int code) override;
  void OnStartTask(IP2SPEngine* engine, const char* key, int code) override;
  void OnStopTask(IP2SPEngine* engine, const char* key, int code) override;
  void OnDeleteTask(IP2SPEngine* engine, const char* key, int code) override;
  void OnUserAction(IP2SPEngine* engine, int action, int a, int b) override;
  void OnHttpClientEvent(IP2SPEngine* engine,
                         IP2SPTaskHTTPClient* client,
                         int event,
                         const char* text) override;
  void OnHttpDownloadError(IP2SPEngine* engine,
                           IP2SPTaskHTTPClient* client,
                           int code) override;
  void OnReserved8(const char* text) override;
  void OnReserved9(const char* key, int value) override;
  void OnTaskProgress(IP2SPEngine* engine, IP2SPTask* task) override;
  void OnTaskBlockState(IP2SPEngine* engine,
                        IP2SPTask* task,
                        int block,
                        int state) override;
  void OnEngineEvent2(IP2SPEngine* engine, int a, int b) override;
  void OnTaskComplete(IP2SPEngine* engine, IP2SPTask* task) override;
  void OnSpeedReportBegin(IP2SPEngine* engine) override;
  void OnTaskSpeed(IP2SPEngine* engine, IP2SPTask* task) override;
  void OnSpeedReportEnd(IP2SPEngine* engine) override;
  void OnTaskStateChanged(IP2SPEngine* engine, IP2SPTask* task) override;
  void OnTaskStatistics(IP2SPEngine* engine,
                        const char* id,
                        int id_length,
                        uint64_t http_received,
                        uint64_t http_verified,
                        uint64_t p2p_received,
                        uint64_t p2p_verified) override;
  void OnSessionSpeed(IP2SPEngine* engine,
                      unsigned http_rate,
                      unsigned p2p_rate) override;

  // The records the callbacks post (engine I/O thread, during a callback).
  static task_status make_task_status(IP2SPTask* task, int code, bool blocks);
  static progress_status make_progress(IP2SPEngine* engine, IP2SPTask* task);
  static speed_status make_speed(IP2SPEngine* engine, IP2SPTask* task);

 private:
  // A status for |key|: the task's when the engine holds one, else only the
  // key and |code|.
  static task_status status_for(IP2SPEngine* engine,
                                const char* key,
                                int code,
                                bool blocks);
  void clear_entry_points();
  // Hands |function| to the root's worker.
  void post(std::function<void()> function);

  root* root_ = nullptr;
  // Guards the handle and the entry points; the forwarders hold it during
  // their call so no command reaches an engine that unload stopped. No
  // callback takes it.
  mutable std::mutex entry_lock_;
  void* hmodule_ = nullptr;
  bool running_ = false;
  P2SP_StartEngineFunc start_engine_ = nullptr;
  P2SP_StopEngineFunc stop_engine_ = nullptr;
  P2SP_ResumeAllTasksFunc resume_all_tasks_ = nullptr;
  P2SP_AddTaskFunc add_task_ = nullptr;
  P2SP_AddTaskExFunc add_task_ex_ = nullptr;
  P2SP_StartTaskFunc start_task_ = nullptr;
  P2SP_StopTaskFunc stop_task_ = nullptr;
  P2SP_DeleteTaskFunc delete_task_ = nullptr;
  P2SP_UserActionFunc user_action_ = nullptr;

  // What the HTTP connections met, for the root (engine I/O thread only):
  // the last status line read and the connection that read it (an error 13
  // follows at once on the same connection), and per task the connections
  // that gave up on data failing its checks since the task last started
  // (at most its connections each).
  IP2SPTaskHTTPClient* status_client_ = nullptr;
  int status_code_ = 0;
  std::map<std::string, std::set<int>> given_up_;
};

// Caps the engine's download rate at 20480 bytes per second while it lives
// (the root's own seed and index fetches), then restores configuration 40.
// A lower configured limit holds meanwhile: the engine is never set faster
// than the user asked.
class engine_throttle_guard {
 public:
  explicit engine_throttle_guard(root_engine* engine);
  ~engine_throttle_guard();
  engine_throttle_guard(const engine_throttle_guard&) = delete;
  engine_throttle_guard& operator=(const engine_throttle_guard&) = delete;

 private:
  root_engine* const engine_;
};

}  // namespace p2sp

#endif  // VUDOZ2IDEROVUVDELEGATE_P2SP_ENGINE_DELEGATE_H_
