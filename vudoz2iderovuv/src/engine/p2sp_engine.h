// CP2SPEngine: the download engine behind the engine library's exports.
//
// It owns one I/O service and the one thread that runs it; everything the
// engine does after its start happens in handlers on that thread, and every
// IP2SPEngineCallback call is made from it. The host-side operations
// (Start, Stop and the task commands) run on the host's thread under the
// exports' lock: the commands copy their arguments, post a handler and
// return at once; the result comes later through the callback.
//
// Lifetime: construct (which starts the engine core's root object), Start,
// any number of commands, Stop, delete. At most one engine exists; the
// exports keep it in g_engine.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINE_P2SP_ENGINE_H_
#define VUDOZ2IDEROVUV_SRC_ENGINE_P2SP_ENGINE_H_

#include <string>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "base/basictypes.h"
#include "engineInterface.h"

// The pair value under which a host may store its own crash function for the
// engine's I/O thread.
extern const char kExternalSehExceptionFuncKey[];

class CP2SPEngine : public boost::noncopyable, public IP2SPEngine {
 public:
  // Starts the engine core (engineStart) with |params|; keeps |callback|,
  // which may be null: every callback call is then skipped. Does not start
  // the I/O thread.
  CP2SPEngine(const EngineParams* params, IP2SPEngineCallback* callback);
  // Stops the engine when Stop was not called, then stops the engine core
  // (engineStop).
  virtual ~CP2SPEngine();

  // Starts the I/O thread and returns once it runs. Always true.
  bool Start();
  // Stops the I/O thread, waits for it and frees every task, connection and
  // pending add. No callback comes after Stop returns.
  void Stop();

  // Task commands. The key is copied and lower-cased, strings and byte
  // blocks are copied, and the handler is posted; true then. False, with
  // nothing posted, for a null key or save path, a negative length, or a
  // null block with a length above 0 (a null block of length 0 is empty).
  bool AddTaskEx(const char* file_md5,
                 const char* task_save_path_utf8,
                 const void* task_bbm,
                 int task_bbm_len,
                 const void* task_seed,
                 int task_seed_len);
  bool StartTask(const char* file_md5);
  bool StopTask(const char* file_md5);
  bool DeleteTask(const char* file_md5);
  // Asks for OnUserAction(engine, action, a, b) on the I/O thread.
  bool UserAction(int action, int a, int b);

  // A log line of the peer network, handed unchanged to OnReserved8 on the
  // calling thread.
  void output_message(const char* text);
  // Would pass (task key, value) to OnReserved9; nothing calls it.
  void notify_task(uint64 task_id, int value);

  boost::asio::io_service& io_service() { return io_service_; }
  bool offline() const { return offline_; }

  // True for a task key: exactly 32 lower-case hexadecimal digits.
  static bool IsValidTaskKey(const std::string& key);

  // IP2SPEngine. Only on the I/O thread (from inside callbacks).
  int GetTaskCount() override;
  int GetDownloadingTaskCount() override;
  IP2SPTask* GetTask(const char* key) override;
  IP2SPTask* GetTask(unsigned index) override;
  int GetHttpClientCount(const char* key) override;
  uint64_t GetHttpReceivedSize(const char* key) override;
  uint64_t GetP2PReceivedSize(const char* key) override;
  uint64_t GetHttpVerifiedSize(const char* key) override;
  uint64_t GetP2PVerifiedSize(const char* key) override;
  int GetDownloadSpeed(const char* key) override;
  int GetHttpReceiveSpeed(const char* key) override;
  int GetP2PReceiveSpeed(const char* key) override;
  int GetUploadSpeed(const char* key) override;
  int MaxDownloadSpeed(int bytes_per_second) override;
  int MaxDownloadSpeed() override;
  int MaxUploadSpeed(int bytes_per_second) override;
  int MaxUploadSpeed() override;
  int MaxDownloadingTask(int count) override;
  int MaxDownloadingTask() override;
  const char* SavePathUtf8(const char* path) override;
  const char* SavePathUtf8() override;

 private:
  // The I/O thread: Run chooses the thread's guard and runs RunLoop, which
  // runs the I/O service until HandleStop stops it.
  void Run();
  void RunLoop();

  // Handlers on the I/O thread.
  void HandleInit();
  void HandleStop();
  void HandleTimer(const boost::system::error_code& error);
  void HandleAddTask(const std::string& key,
                     const std::string& save_path_utf8,
                     const std::string& bbm,
                     const std::string& seed);
  void HandleStartTask(const std::string& key);
  void HandleStopTask(const std::string& key);
  void HandleDeleteTask(const std::string& key);
  void ReportUserAction(int action, int a, int b);

  // The total or speed of a counter of the task with |key|; 0 when there is
  // no such task or counter.
  uint64_t TaskTotal(const char* key, int id);
  int TaskSpeed(const char* key, int id);

  // Arms the one-second tick.
  void ArmTimer();
  // The speed report of the tick: begin, each downloading task, end.
  void ReportSpeeds();

  // Callback reports; each is skipped without a callback object.
  void ReportAddTask(const std::string& key, int code);
  void ReportStartTask(const std::string& key, int code);
  void ReportStopTask(const std::string& key, int code);
  void ReportDeleteTask(const std::string& key, int code);

  // Seams for the parts of the engine that come with later work. Each stub
  // says what fills it.
  // The task list: the task with |key| (exact comparison), by position, by
  // task id, and the counts.
  IP2SPTask* FindTask(const std::string& key);
  IP2SPTask* TaskAt(unsigned index);
  IP2SPTask* FindTaskById(uint64 task_id);
  int TaskCount();
  // An add whose key is new: the seed intake that parses and verifies the
  // seed and then creates the task.
  void AddSeedIntake(const std::string& key,
                     const std::string& save_path_utf8,
                     const std::string& bbm,
                     const std::string& seed);
  // Start, stop and delete of a task that exists.
  void StartExistingTask(IP2SPTask* task);
  void StopExistingTask(IP2SPTask* task);
  void DeleteExistingTask(IP2SPTask* task);
  // Applies a new limit of downloading tasks to the task list.
  void ApplyTaskLimit();
  // Resets the upload-speed window of every task.
  void ResetUploadSpeeds();
  // The budget refill and connectivity check of the tick.
  void RefillQuotas();
  // The peer network root: create and start it, stop it, whether every peer
  // object has let go, and its release.
  void StartPeerNetwork();
  void StopPeerNetwork();
  bool PeerNetworkReleased();
  void ReleasePeerNetwork();
  // The statistics report at the engine's stop.
  void ReportSession();
  // Frees the pending adds, tasks, HTTP connections, bandwidth requests and
  // the peer network root once the I/O thread has ended.
  void FreeAll();

  boost::shared_ptr<boost::thread> thread_;
  bool running_;  // guarded by mutex_
  boost::asio::io_service io_service_;
  boost::mutex mutex_;
  boost::condition_variable cond_;
  boost::asio::deadline_timer timer_;
  IP2SPEngineCallback* callback_;
  bool offline_;
  std::string save_path_utf8_;
};

// The running engine, or null. Written only by the exports under their lock;
// the engine's own objects read it on the I/O thread.
extern CP2SPEngine* g_engine;

#endif  // VUDOZ2IDEROVUV_SRC_ENGINE_P2SP_ENGINE_H_
