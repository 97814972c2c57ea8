// The analytics reporter behind log_service::log: formats each event's
// beacon query on the caller's thread, queues it, and sends the queue from
// its one worker thread, newest first within each batch taken. Events may
// come from any thread; stop() (or destruction) from the owner's thread.
#ifndef LOG_SERVICE_LOG_SERVICE_IMPL_H_
#define LOG_SERVICE_LOG_SERVICE_IMPL_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/threading/thread_checker.h"
#include "log_service/log.h"

namespace log_service {

// The beacon query formats, one per event.
extern const char kLoginFormat[];
extern const char kLogoutFormat[];
extern const char kClientStartFormat[];
extern const char kClientEndFormat[];
extern const char kStartGameFormat[];
extern const char kUserFormat[];
extern const char kTaskFormat[];
extern const char kDownloadFormat[];
extern const char kSpeedFormat[];
extern const char kUpnpFormat[];
extern const char kTestFormat[];

// The event kinds and their formats, ended by kind -1.
struct LogKind {
  int kind;
  const char* format;
};
extern const LogKind kLogKinds[];

// The adapter address events carry when the machine's cannot be read.
extern const char kUnknownMac[];

// Time-out of one beacon's GET: the longest stall.
extern const int kBeaconTimeoutMs;
// The longest a beacon's GET may take in all, and so the longest a stop
// waits for the beacon under way before it cancels it.
extern const int kBeaconDeadlineMs;

class log_service_impl : public log {
 public:
  // Sends one beacon to the whole URL; blocks the worker while it runs, and
  // ends soon once |cancel| is raised.
  typedef std::function<void(const std::string& url, const std::atomic<bool>& cancel)>
      Sender;
  // base::Time's internal value: microseconds since 1601-01-01 UTC.
  typedef std::function<int64()> Clock;

  // Beacons go to |url| by GET; time from base::Time::Now.
  explicit log_service_impl(const std::string& url);
  // For tests: beacons go to |sender|, time from |clock|.
  log_service_impl(const std::string& url, Sender sender, Clock clock);
  // Stops first when stop() was not called.
  ~log_service_impl() override;

  void login(const std::string& uid, const std::string& info) override;
  void logout(const std::string& info) override;
  void client_start(const std::string& info) override;
  void client_end(const std::string& info) override;
  void start_game(int gid, const std::string& info) override;
  void user(const std::string& uid,
            const std::string& os,
            const std::string& ver,
            const std::string& net,
            const std::string& gid,
            const std::string& sid) override;
  void task_start(uint64 task_id) override;
  void task_complete(uint64 task_id) override;
  void task_delete(uint64 task_id) override;
  void download(uint64 task_id, int64 h1, int64 h2, int64 p1, int64 p2) override;
  void speed(unsigned h, unsigned p) override;
  void upnp(const std::string& support,
            const std::string& equip,
            const std::string& success,
            const std::string& err,
            const std::string& info) override;
  void test(const std::string& uid,
            const std::string& s1,
            const std::string& p1,
            const std::string& s2,
            const std::string& p2,
            const std::string& sid) override;

  // Wakes the worker and asks it to end, then joins it: the beacon being
  // sent is finished, or the newest of the batch the worker takes on waking
  // is sent; the rest is dropped. Later events are queued but never sent.
  // Returns within about kBeaconDeadlineMs (set_stop_deadline) whatever the
  // server does: a beacon still under way then is cancelled.
  void stop();
  bool stopped() const;
  // True while the worker waits for events (for tests that need it idle).
  bool waiting() const;

  const std::string& url() const { return url_; }
  const std::string& mac() const { return mac_; }
  const std::string& os() const { return os_; }
  const std::string& version() const { return version_; }

  // The GET of one beacon URL, as the default sender does it: at most
  // kBeaconDeadlineMs in all (set_beacon_deadline).
  static void SendBeacon(const std::string& url, const std::atomic<bool>& cancel);

 private:
  void init();
  void post(const std::string& query);
  void run();
  void send(const std::string& query);
  // logout's work; |state_mutex_| held.
  void logout_locked(const std::string& info);
  void post_task(uint64 task_id, int oid);

  const std::string url_;
  const Sender sender_;
  const Clock clock_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;  // guarded by mutex_
  bool queue_event_ = false;       // guarded by mutex_; auto-reset
  bool waiting_ = false;           // guarded by mutex_
  bool ended_ = false;             // guarded by mutex_: the worker returned
  std::condition_variable end_;    // signals ended_
  std::atomic<bool> stop_event_{false};
  std::atomic<bool> cancel_{false};  // ends the beacon under way

  std::string mac_;
  std::string os_;
  std::string version_;

  std::mutex state_mutex_;
  int64 login_time_ = 0;  // guarded by state_mutex_
  std::string uid_;       // guarded by state_mutex_
  int64 start_time_ = 0;  // guarded by state_mutex_

  std::thread worker_;
  // The owner's thread: the one that made the reporter.
  base::ThreadChecker owner_checker_;
};

}  // namespace log_service

#endif  // LOG_SERVICE_LOG_SERVICE_IMPL_H_
