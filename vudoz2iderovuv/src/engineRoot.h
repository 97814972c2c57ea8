// Engine::Root: the root object of the engine core. While the engine runs it
// owns the settings (Engine::Preferences), the byte counters
// (Engine::Statistics) and the library manager (Engine::DynLibManager), and it
// keeps one worker thread with an I/O service alive on a one-second timer.
//
// It also implements IP2SPEngine with stubs that answer 0 or null and change
// nothing. Made, started, stopped and deleted by engineStart/engineStop
// (engineAPI.h) on the host's thread; the worker runs only the root's own
// handlers.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINEROOT_H_
#define VUDOZ2IDEROVUV_SRC_ENGINEROOT_H_

#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "base/basictypes.h"
#include "base/synchronization/lock.h"
#include "engineInterface.h"
#include "engineSingleton.h"

namespace Engine {

class DynLibManager;
class Preferences;
class Statistics;

// The built-in defaults that the root's start stores as pair values when the
// host stored none: two ping host names separated by ';', and the base URL
// of log uploads.
extern const char kDefaultPingServers[];
extern const char kDefaultLogUploadBaseUrl[];

// Keys of the pair values the root's start fills in.
extern const char kPingServer1Key[];
extern const char kPingServer2Key[];
extern const char kLogUploadBaseUrlKey[];

class Root : public IP2SPEngine, public Singleton<Root> {
 public:
  // Takes over the settings object (engineGetPreferences) and makes the
  // statistics and the library manager. Starts nothing.
  Root();
  // Deletes the statistics, the library manager and the settings, with every
  // pair value. The worker must have been stopped.
  virtual ~Root();

  // Copies |params| into the settings, brings up the worker and waits until
  // it has armed its timer and filled the default pair values, then writes
  // the user beacon record. Always true.
  bool start(const EngineParams* params, IP2SPEngineCallback* callback);
  // Ends the worker and waits for it. Always true.
  bool stop();
  // True from the worker's start until its stop.
  bool isRunning();

  IP2SPEngineCallback* callback() const { return callback_; }
  // How often the keep-alive timer has fired. For tests.
  int keep_alive_count();

  // IP2SPEngine: every operation answers 0 or null.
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
  void SetServerLists(const P2SPServerParam* cis,
                      int cis_count,
                      const P2SPServerParam* tunnel,
                      int tunnel_count) override;

 private:
  // The worker thread's body and its handlers.
  void run();
  void handleStart();
  void handleKeepAliveTimer(const boost::system::error_code& error);
  void handleStop();
  // Arms the keep-alive timer one second ahead.
  void armKeepAliveTimer();

  DynLibManager* dynlib_manager_;
  Preferences* preferences_;
  Statistics* statistics_;
  boost::asio::io_service io_service_;
  boost::thread_group threads_;
  boost::mutex mutex_;
  bool running_;  // guarded by mutex_
  boost::condition_variable condition_;
  boost::thread* thread_;
  boost::asio::steady_timer timer_;
  base::Lock lock_;
  IP2SPEngineCallback* callback_;
  int keep_alive_count_;  // guarded by mutex_

  DISALLOW_COPY_AND_ASSIGN(Root);
};

// Stores the built-in ping hosts (when either ping pair value is missing)
// and log upload base URL (when missing) as pair values. Values the host
// stored are kept.
void setDefaultPairValues();

}  // namespace Engine

#endif  // VUDOZ2IDEROVUV_SRC_ENGINEROOT_H_
