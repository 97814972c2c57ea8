// The analytics reporter's interface: one operation per usage event. Callers
// fetch the process-wide reporter with log_service::instance for each event
// and never keep it; an event is formatted on the caller's thread, queued,
// and sent as a beacon by the reporter's own thread. Any thread may call.
#ifndef LOG_SERVICE_LOG_H_
#define LOG_SERVICE_LOG_H_

#include <chrono>
#include <string>

#include "base/basictypes.h"

namespace log_service {

class log {
 public:
  virtual void login(const std::string& uid, const std::string& info) = 0;
  virtual void logout(const std::string& info) = 0;
  virtual void client_start(const std::string& info) = 0;
  virtual void client_end(const std::string& info) = 0;
  virtual void start_game(int gid, const std::string& info) = 0;
  virtual void user(const std::string& uid,
                    const std::string& os,
                    const std::string& ver,
                    const std::string& net,
                    const std::string& gid,
                    const std::string& sid) = 0;
  virtual void task_start(uint64 task_id) = 0;
  virtual void task_complete(uint64 task_id) = 0;
  virtual void task_delete(uint64 task_id) = 0;
  virtual void download(uint64 task_id, int64 h1, int64 h2, int64 p1, int64 p2) = 0;
  virtual void speed(unsigned h, unsigned p) = 0;
  // Not implemented: a failed debug check, nothing queued.
  virtual void upnp(const std::string& support,
                    const std::string& equip,
                    const std::string& success,
                    const std::string& err,
                    const std::string& info) = 0;
  virtual void test(const std::string& uid,
                    const std::string& s1,
                    const std::string& p1,
                    const std::string& s2,
                    const std::string& p2,
                    const std::string& sid) = 0;
  virtual ~log() {}
};

// The beacon URL of a reporter created without one.
extern const char kDefaultBeaconUrl[];

// The process-wide reporter, created on the first call (with |url|, or
// kDefaultBeaconUrl when |url| is empty); later calls ignore |url|. After
// shutdown, a call with a URL creates a new reporter; a call without one gets
// a reporter that drops every event, so that a late event during quit never
// starts one with the built-in URL. The pointer stays valid for the life of
// the process: an event that arrives during or after shutdown is dropped.
log* instance(const std::string& url);

// Stops the process-wide reporter: the beacon being sent is finished (or,
// when the worker was waiting, the newest queued one is sent), the rest is
// dropped, and the worker is joined. |reporter| is ignored.
void shutdown(log* reporter);

// How long a stop waits for the beacon under way before it cancels it:
// kBeaconDeadlineMs until set. Tests set another (0: the beacon under way
// is cancelled at once, so a stop waits on no server at all).
void set_stop_deadline(std::chrono::milliseconds deadline);

// How long one beacon's GET may take in all, waiting for a stalled server
// as long when that is longer than its stall limit: kBeaconDeadlineMs until
// set (0 puts it back). Tests set a longer one, so that anything that waits
// for a beacon to a silent host shows.
void set_beacon_deadline(std::chrono::milliseconds deadline);

}  // namespace log_service

#endif  // LOG_SERVICE_LOG_H_
