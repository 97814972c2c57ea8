/*
 * Keeps at most one current reporter for the process behind a forwarding object that holds no
 * state of its own. instance() returns that front and, where its rules allow, first creates the
 * reporter; an event called on the front runs on whichever reporter is current at that moment.
 * shutdown() detaches the reporter under the exclusive lock and stops it after the lock is
 * released. Callers therefore hold a pointer that is independent of any single reporter's
 * lifetime.
 */
#include "log_service/log.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "log_service/log_service_impl.h"

namespace log_service {

const char kDefaultBeaconUrl[] = "http://stat.quillon.example/__qls.gif";

namespace {

// Guards g_reporter: events hold it shared for one call, creation and
// shutdown exclusively, so no event ever reaches a destroyed reporter.
std::shared_mutex g_mutex;
// A raw pointer, so no static destructor touches the reporter at process exit; shutdown() is what
// takes ownership and deletes it.
log_service_impl* g_reporter = nullptr;
// Set by the first shutdown: from then on only a call with a URL creates a
// reporter.
bool g_shut_down = false;

// What instance() hands out: forwards each event to the current reporter,
// or drops it when there is none.
class reporter_front : public log {
 public:
  void login(const std::string& uid, const std::string& info) override {
    Forward([&](log* r) { r->login(uid, info); });
  }
  void logout(const std::string& info) override {
    Forward([&](log* r) { r->logout(info); });
  }
  void client_start(const std::string& info) override {
    Forward([&](log* r) { r->client_start(info); });
  }
  void client_end(const std::string& info) override {
    Forward([&](log* r) { r->client_end(info); });
  }
  void start_game(int gid, const std::string& info) override {
    Forward([&](log* r) { r->start_game(gid, info); });
  }
  void user(const std::string& uid,
            const std::string& os,
            const std::string& ver,
            const std::string& net,
            const std::string& gid,
            const std::string& sid) override {
    Forward([&](log* r) { r->user(uid, os, ver, net, gid, sid); });
  }
  void task_start(uint64 task_id) override {
    Forward([&](log* r) { r->task_start(task_id); });
  }
  void task_complete(uint64 task_id) override {
    Forward([&](log* r) { r->task_complete(task_id); });
  }
  void task_delete(uint64 task_id) override {
    Forward([&](log* r) { r->task_delete(task_id); });
  }
  void download(uint64 task_id, int64 h1, int64 h2, int64 p1, int64 p2) override {
    Forward([&](log* r) { r->download(task_id, h1, h2, p1, p2); });
  }
  void speed(unsigned h, unsigned p) override {
    Forward([&](log* r) { r->speed(h, p); });
  }
  void upnp(const std::string& support,
            const std::string& equip,
            const std::string& success,
            const std::string& err,
            const std::string& info) override {
    Forward([&](log* r) { r->upnp(support, equip, success, err, info); });
  }
  void test(const std::string& uid,
            const std::string& s1,
            const std::string& p1,
            const std::string& s2,
            const std::string& p2,
            const std::string& sid) override {
    Forward([&](log* r) { r->test(uid, s1, p1, s2, p2, sid); });
  }

 private:
  // The lock stays held while the event runs, so shutdown() cannot detach the reporter in
  // mid-call, while events from several threads still run side by side. An event must not call
  // instance() or shutdown() itself, because the mutex is not recursive.
  template <typename Event>
  static void Forward(const Event& event) {
    std::shared_lock<std::shared_mutex> lock(g_mutex);
    if (g_reporter != nullptr)
      event(g_reporter);
  }
};

reporter_front* Front() {
  static reporter_front* front = new reporter_front;  // lives as long as the process
  return front;
}

}  // namespace

log* instance(const std::string& url) {
  {
    // The usual path takes only the shared lock. Its scope must close before the exclusive lock
    // below: a shared_mutex cannot be upgraded, and a thread asking for both would block itself.
    std::shared_lock<std::shared_mutex> lock(g_mutex);
    if (g_reporter != nullptr || (g_shut_down && url.empty()))
      return Front();
  }
  std::unique_lock<std::shared_mutex> lock(g_mutex);
  // Tested again because another thread may have created or shut down a reporter between the two
  // locks. If two first calls both get past the shared check, the second finds g_reporter set and
  // its URL goes unused.
  if (g_reporter == nullptr && !(g_shut_down && url.empty()))
    g_reporter = new log_service_impl(url.empty() ? kDefaultBeaconUrl : url);
  return Front();
}

// Must run on the thread whose instance() call created the reporter, as stop() checks in debug
// builds. Stopping can take until the deadline, so it happens outside the lock; events arriving
// meanwhile find a null g_reporter and return at once. A repeated call finds nothing to stop.
void shutdown(log* reporter) {
  std::unique_ptr<log_service_impl> stopping;
  {
    std::unique_lock<std::shared_mutex> lock(g_mutex);
    stopping.reset(g_reporter);
    g_reporter = nullptr;
    g_shut_down = true;
  }
  if (stopping)
    stopping->stop();
}

}  // namespace log_service
