/*
 * Runs one worker thread around a boost io_service and lets the host's thread wait for it to come
 * up and go down. start() creates the thread and blocks until handleStart, on the worker, sets
 * running_; stop() posts handleStop, blocks until running_ is false and joins. lock_ serialises
 * start, stop and isRunning, while mutex_ with condition_ carries running_ between the two
 * threads; where both are needed, lock_ is taken first. The timer that re-arms itself gives the
 * service pending work, without which its run() would return.
 */
#include "engineRoot.h"

#include <chrono>
#include <string>

#include <boost/asio/placeholders.hpp>
#include <boost/bind/bind.hpp>
#include <boost/system/system_error.hpp>

#include "base/logging.h"
#include "base/threading/platform_thread.h"
#include "engineAPI.h"
#include "engineCrashGuard.h"
#include "engineDictionary.h"
#include "engineDynLib.h"
#include "engineLog.h"
#include "enginePreferences.h"
#include "engineStatistics.h"

namespace Engine {

// Names under the reserved ".example" domain: nothing in the engine pings or
// uploads to them unless a host asks for the test record or a log upload.
const char kDefaultPingServers[] = "ping1.quillon.example;ping2.quillon.example";
const char kDefaultLogUploadBaseUrl[] = "http://stat.quillon.example/__qls.gif";

const char kPingServer1Key[] = "__PING_SERVER1";
const char kPingServer2Key[] = "__PING_SERVER2";
const char kLogUploadBaseUrlKey[] = "__LOG_UPLOAD_BASEURL";

namespace {

const long kKeepAliveMicroseconds = 1000000;

}  // namespace

Root::Root()
    : dynlib_manager_(nullptr),
      preferences_(nullptr),
      statistics_(nullptr),
      running_(false),
      thread_(nullptr),
      timer_(io_service_),
      callback_(nullptr),
      keep_alive_count_(0) {
  preferences_ = engineGetPreferences();
  dynlib_manager_ = new DynLibManager();
  statistics_ = new Statistics();
}

// The settings were obtained first and go last, after the two objects made later.
Root::~Root() {
  delete statistics_;
  statistics_ = nullptr;
  delete dynlib_manager_;
  dynlib_manager_ = nullptr;
  delete preferences_;
  preferences_ = nullptr;
}

bool Root::start(const EngineParams* params, IP2SPEngineCallback* callback) {
  base::AutoLock lock(lock_);
  callback_ = callback;
  preferences_->init(params);

  // The settings are filled before the worker exists, because handleStart goes on to use them
  // through setDefaultPairValues.
  thread_ = threads_.create_thread(boost::bind(&Root::run, this));
  DCHECK(thread_);
  {
    boost::unique_lock<boost::mutex> running_lock(mutex_);
    // The loop covers spurious wake-ups, and also a worker that set running_ before this thread
    // got the mutex: then there is no wait at all.
    while (!running_)
      condition_.wait(running_lock);
  }

  BeaconLog::start();
  return true;
}

bool Root::stop() {
  base::AutoLock lock(lock_);
  boost::unique_lock<boost::mutex> running_lock(mutex_);
  // Posted with mutex_ held: handleStop needs that mutex, so it cannot clear running_ and notify
  // until wait() has released it.
  io_service_.post(boost::bind(&Root::handleStop, this));
  while (running_)
    condition_.wait(running_lock);
  // running_ turns false while the worker is still inside handleStop, so it takes the join to know
  // that the thread has ended. The group owns the thread object; thread_ is only reset.
  threads_.join_all();
  thread_ = nullptr;
  return true;
}

bool Root::isRunning() {
  // A call made during start() or stop() waits here until that call is done.
  base::AutoLock lock(lock_);
  boost::unique_lock<boost::mutex> running_lock(mutex_);
  return running_;
}

int Root::keep_alive_count() {
  boost::unique_lock<boost::mutex> running_lock(mutex_);
  return keep_alive_count_;
}

void Root::run() {
  // The crash guard of the engine's threads (crash report, then the end of
  // the process) wraps this whole body.
  CrashGuard::Scope crash_guard(CrashGuard::kRootThread);
  base::PlatformThread::SetName("zarnith3 root");
  // Queued before the service runs, since run() returns at once when it has no work.
  io_service_.post(boost::bind(&Root::handleStart, this));
  boost::system::error_code ignored;
  io_service_.run(ignored);
}

void Root::handleStart() {
  boost::unique_lock<boost::mutex> running_lock(mutex_);
  armKeepAliveTimer();
  setDefaultPairValues();
  running_ = true;
  condition_.notify_all();
}

void Root::handleKeepAliveTimer(const boost::system::error_code& error) {
  // A cancelled wait ends the chain: no count, no new wait.
  if (error == boost::asio::error::operation_aborted)
    return;
  boost::unique_lock<boost::mutex> running_lock(mutex_);
  ++keep_alive_count_;
  armKeepAliveTimer();
}

void Root::armKeepAliveTimer() {
  boost::system::error_code error;
  // Counted from now, not from the last expiry, so any delay in the handler adds to the period.
  // Both callers hold mutex_.
  timer_.expires_from_now(std::chrono::microseconds(kKeepAliveMicroseconds), error);
  if (error)
    throw boost::system::system_error(error, "expires_from_now");
  timer_.async_wait(
      boost::bind(&Root::handleKeepAliveTimer, this, boost::asio::placeholders::error));
}

void Root::handleStop() {
  boost::unique_lock<boost::mutex> running_lock(mutex_);
  boost::system::error_code ignored;
  timer_.cancel(ignored);
  // Makes run() return once this handler is done, without starting handlers still queued.
  io_service_.stop();
  running_ = false;
  condition_.notify_all();
}

int Root::GetTaskCount() {
  return 0;
}

int Root::GetDownloadingTaskCount() {
  return 0;
}

IP2SPTask* Root::GetTask(const char* key) {
  return nullptr;
}

IP2SPTask* Root::GetTask(unsigned index) {
  return nullptr;
}

int Root::GetHttpClientCount(const char* key) {
  return 0;
}

uint64_t Root::GetHttpReceivedSize(const char* key) {
  return 0;
}

uint64_t Root::GetP2PReceivedSize(const char* key) {
  return 0;
}

uint64_t Root::GetHttpVerifiedSize(const char* key) {
  return 0;
}

uint64_t Root::GetP2PVerifiedSize(const char* key) {
  return 0;
}

int Root::GetDownloadSpeed(const char* key) {
  return 0;
}

int Root::GetHttpReceiveSpeed(const char* key) {
  return 0;
}

int Root::GetP2PReceiveSpeed(const char* key) {
  return 0;
}

int Root::GetUploadSpeed(const char* key) {
  return 0;
}

int Root::MaxDownloadSpeed(int bytes_per_second) {
  return 0;
}

int Root::MaxDownloadSpeed() {
  return 0;
}

int Root::MaxUploadSpeed(int bytes_per_second) {
  return 0;
}

int Root::MaxUploadSpeed() {
  return 0;
}

int Root::MaxDownloadingTask(int count) {
  return 0;
}

int Root::MaxDownloadingTask() {
  return 0;
}

const char* Root::SavePathUtf8(const char* path) {
  return nullptr;
}

const char* Root::SavePathUtf8() {
  return nullptr;
}

void Root::SetServerLists(const P2SPServerParam*, int, const P2SPServerParam*, int) {}

void setDefaultPairValues() {
  std::string value;
  // The two hosts count as a pair: if either key is missing, both are written.
  if (!_engineGetPairValueString(kPingServer1Key, &value) ||
      !_engineGetPairValueString(kPingServer2Key, &value)) {
    const std::string servers(kDefaultPingServers);
    // For the built-in text the separator is at 21, so the hosts are characters 0 to 20 and 22
    // onwards.
    const size_t separator = servers.find(';');
    if (separator != std::string::npos) {
      const std::string first = servers.substr(0, separator);
      const std::string second = servers.substr(separator + 1);
      setPairValueChar(kPingServer1Key, first.data(), static_cast<int>(first.size()));
      setPairValueChar(kPingServer2Key, second.data(), static_cast<int>(second.size()));
    }
  }

  if (!_engineGetPairValueString(kLogUploadBaseUrlKey, &value)) {
    const std::string url(kDefaultLogUploadBaseUrl);
    setPairValueChar(kLogUploadBaseUrlKey, url.data(), static_cast<int>(url.size()));
  }

  DCHECK(Preferences::getSingletonPtr() &&
         Preferences::getSingletonPtr()->save_path_utf8(&value));
}

}  // namespace Engine
