/*
 * Turns usage events into query strings on the calling thread and sends them, appended to the
 * beacon URL, from one worker thread. Event methods format their text and hand it to post(), which
 * queues it and wakes run(); run() takes the whole queue and passes each entry through send() to
 * sender_. The login session and start time have their own lock, state_mutex_, which is taken
 * before mutex_ and never after it. stop() raises a flag, waits a limited time for the worker to
 * end, then cancels and joins it.
 */
#include "log_service/log_service_impl.h"

#include <inttypes.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <utility>

#include "base/logging.h"
#include "base/stringprintf.h"
#include "base/time.h"
#include "base/utf_string_conversions.h"
#include "base/win/file_version_info.h"
#include "log_service/machine_identity.h"
#include "log_service/wininet_helper.h"
#include "platform/http_client.h"

namespace log_service {

// Every placeholder in these formats is %s, so numbers are turned into text first, and the
// arguments in each event method must match the format's fields in number and order. The leading
// '?' lets send() append the query straight to url_.
const char kLoginFormat[] = "?type=login&uid=%s&stime=%s&ip=%s&info=%s";
const char kLogoutFormat[] = "?type=logout&uid=%s&times=%s&etime=%s&ip=%s&info=%s";
const char kClientStartFormat[] = "?type=cstart&mac=%s&time=%s&ver=%s&op=%s&info=%s";
const char kClientEndFormat[] = "?type=cend&mac=%s&time=%s&times=%s&ver=%s&op=%s&info=%s";
const char kStartGameFormat[] = "?type=start_game&gid=%s&time=%s&mac=%s";
const char kUserFormat[] = "?type=user&uid=%s&os=%s&ver=%s&net=%s&gid=%s&sid=%s";
const char kTaskFormat[] = "?type=task&uid=%s&tid=%s&oid=%s&sid=%s";
const char kDownloadFormat[] =
    "?type=download&uid=%s&tid=%s&h1=%s&h2=%s&p1=%s&p2=%s&sid=%s";
const char kSpeedFormat[] = "?type=speed&uid=%s&h=%s&p=%s&sid=%s";
const char kUpnpFormat[] =
    "?type=upnp&uid=%s&support=%s&equip=%s&success=%s&err=%s&info=%s&sid=%s";
const char kTestFormat[] = "?type=test&uid=%s&s1=%s&p1=%s&s2=%s&p2=%s&sid=%s";

// Start, complete and delete of a task share the one kTaskFormat row; their beacons differ in oid.
const LogKind kLogKinds[] = {
    {1, kUserFormat},       {2, kTaskFormat},       {3, kDownloadFormat},
    {4, kSpeedFormat},      {5, kUpnpFormat},       {6, kTestFormat},
    {7, kLoginFormat},      {8, kLogoutFormat},     {9, kClientStartFormat},
    {10, kClientEndFormat}, {11, kStartGameFormat}, {-1, nullptr},
};

const char kUnknownMac[] = "000000000000";
const int kBeaconTimeoutMs = 30000;
const int kBeaconDeadlineMs = 2000;

namespace {

std::atomic<int64_t> g_stop_deadline_ms{kBeaconDeadlineMs};
// 0: kBeaconDeadlineMs.
std::atomic<int> g_beacon_deadline_ms{0};

// What a task event's oid says happened to the task.
enum TaskOperation { kTaskStarted = 0, kTaskDeleted = 1, kTaskCompleted = 2 };

std::string Decimal(int64 value) {
  return base::StringPrintf("%" PRId64, value);
}

// Task ids are unsigned: through Decimal, an id of 2^63 or more would print as a negative number.
std::string UnsignedDecimal(uint64 value) {
  return base::StringPrintf("%" PRIu64, value);
}

// Empty when the module has no version information; the beacon then carries a ver field with no
// value.
std::string ProgramVersion() {
  std::unique_ptr<base::win::FileVersionInfo> info(
      base::win::FileVersionInfo::CreateFileVersionInfoForCurrentModule());
  return info ? base::WideToUTF8(info->file_version()) : std::string();
}

int64 Now() {
  return base::Time::Now().ToInternalValue();
}

}  // namespace

log_service_impl::log_service_impl(const std::string& url)
    : log_service_impl(url, &log_service_impl::SendBeacon, &Now) {}

log_service_impl::log_service_impl(const std::string& url, Sender sender, Clock clock)
    : url_(url), sender_(std::move(sender)), clock_(std::move(clock)) {
  init();
}

log_service_impl::~log_service_impl() {
  stop();
}

// The worker may start before the identity is read because run() uses none of mac_, os_ and
// version_. These are written only here, before the constructor returns, so event methods read
// them without a lock.
void log_service_impl::init() {
  worker_ = std::thread(&log_service_impl::run, this);
  // A failed lookup leaves mac_ as it was, so the fallback has to be assigned here for the beacons
  // to carry an address.
  if (get_mac_address(&mac_) != kAdapterOk)
    mac_ = kUnknownMac;
  version_ = ProgramVersion();
  os_ = get_os_name();
  // Each new reporter queues this beacon first, with the adapter address as both uid and sid.
  user(mac_, os_, version_, "0", "0", mac_);
}

// A login during an open session closes that session first, under the same lock, so no other
// thread's login or logout can fall between the two.
void log_service_impl::login(const std::string& uid, const std::string& info) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  logout_locked(std::string());
  uid_ = uid;
  login_time_ = clock_();
  post(base::StringPrintf(kLoginFormat, uid.c_str(), Decimal(login_time_).c_str(), "",
                          info.c_str()));
}

void log_service_impl::logout(const std::string& info) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  logout_locked(info);
}

// A session is open only while login_time_ is non-zero and uid_ is not empty, so a second logout
// posts nothing. Separate from logout() because login() and client_end() already hold
// state_mutex_, which is not recursive. For a login at 10000000 and a logout at 70000000
// microseconds, times is 60000000 and etime 70000000.
void log_service_impl::logout_locked(const std::string& info) {
  if (login_time_ == 0 || uid_.empty())
    return;
  const int64 now = clock_();
  post(base::StringPrintf(kLogoutFormat, uid_.c_str(), Decimal(now - login_time_).c_str(),
                          Decimal(now).c_str(), "", info.c_str()));
  uid_.clear();
  login_time_ = 0;
}

void log_service_impl::client_start(const std::string& info) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  start_time_ = clock_();
  post(base::StringPrintf(kClientStartFormat, mac_.c_str(), Decimal(start_time_).c_str(),
                          version_.c_str(), "0", info.c_str()));
}

void log_service_impl::client_end(const std::string& info) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  // The open session's logout is queued before the client_end beacon. That leaves client_end the
  // newest entry, the one the worker sends first if a stop follows.
  logout_locked(std::string());
  const int64 now = clock_();
  post(base::StringPrintf(kClientEndFormat, mac_.c_str(), Decimal(now).c_str(),
                          Decimal(now - start_time_).c_str(), version_.c_str(), "0",
                          info.c_str()));
}

// Runs without state_mutex_, since mac_ is fixed after init(). The clock can therefore be called
// from several threads at once, which an injected clock must allow.
void log_service_impl::start_game(int gid, const std::string& info) {
  post(base::StringPrintf(kStartGameFormat, base::StringPrintf("%d", gid).c_str(),
                          Decimal(clock_()).c_str(), mac_.c_str()));
}

void log_service_impl::user(const std::string& uid,
                            const std::string& os,
                            const std::string& ver,
                            const std::string& net,
                            const std::string& gid,
                            const std::string& sid) {
  post(base::StringPrintf(kUserFormat, uid.c_str(), os.c_str(), ver.c_str(), net.c_str(),
                          gid.c_str(), sid.c_str()));
}

// The adapter address fills both uid and sid. With mac_ at 000000000000, task_complete(42) queues
// ?type=task&uid=000000000000&tid=42&oid=2&sid=000000000000.
void log_service_impl::post_task(uint64 task_id, int oid) {
  post(base::StringPrintf(kTaskFormat, mac_.c_str(), UnsignedDecimal(task_id).c_str(),
                          base::StringPrintf("%d", oid).c_str(), mac_.c_str()));
}

void log_service_impl::task_start(uint64 task_id) {
  post_task(task_id, kTaskStarted);
}

void log_service_impl::task_complete(uint64 task_id) {
  post_task(task_id, kTaskCompleted);
}

void log_service_impl::task_delete(uint64 task_id) {
  post_task(task_id, kTaskDeleted);
}

void log_service_impl::download(uint64 task_id, int64 h1, int64 h2, int64 p1, int64 p2) {
  post(base::StringPrintf(kDownloadFormat, mac_.c_str(), UnsignedDecimal(task_id).c_str(),
                          Decimal(h1).c_str(), Decimal(h2).c_str(), Decimal(p1).c_str(),
                          Decimal(p2).c_str(), mac_.c_str()));
}

void log_service_impl::speed(unsigned h, unsigned p) {
  post(base::StringPrintf(kSpeedFormat, mac_.c_str(), base::StringPrintf("%u", h).c_str(),
                          base::StringPrintf("%u", p).c_str(), mac_.c_str()));
}

void log_service_impl::upnp(const std::string&,
                            const std::string&,
                            const std::string&,
                            const std::string&,
                            const std::string&) {
  DCHECK(false);
}

void log_service_impl::test(const std::string&,
                            const std::string&,
                            const std::string&,
                            const std::string&,
                            const std::string&,
                            const std::string&) {
  DCHECK(false);
}

// Some callers hold state_mutex_ here, so code holding mutex_ must never take state_mutex_.
// Notifying after the unlock spares the woken worker from blocking on mutex_ again.
void log_service_impl::post(const std::string& query) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(query);
    queue_event_ = true;
  }
  wake_.notify_one();
}

// Takes all that is queued in one swap and sends it from the back. With A, B and C queued, C goes
// first, then B, then A; a D posted while C is being sent waits for the next batch. A stop noticed
// after C drops B and A.
void log_service_impl::run() {
  for (;;) {
    std::deque<std::string> batch;
    {
      // Waiting for either event closes the window in which a stop that
      // follows the last wake-up would go unseen.
      std::unique_lock<std::mutex> lock(mutex_);
      waiting_ = true;
      wake_.wait(lock, [this] { return queue_event_ || stop_event_.load(); });
      waiting_ = false;
      // Cleared under the same lock as the swap: an event posted later sets it again, so the next
      // wait returns at once instead of leaving that event in the queue.
      queue_event_ = false;
      batch.swap(queue_);
    }
    // No lock is held while sending, so a slow server never delays a thread that posts an event.
    while (!batch.empty()) {
      const std::string query = batch.back();
      send(query);
      batch.pop_back();
      if (stop_event_.load())
        break;
    }
    if (stop_event_.load())
      break;
  }
  {
    // Set under mutex_, so that stop() cannot test ended_, find it false and then miss the
    // notification.
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
  }
  end_.notify_all();
}

void log_service_impl::send(const std::string& query) {
  // The query's values are not escaped, but nothing in them may split the
  // request line: control bytes, spaces, '#' and non-ASCII bytes go as %XX.
  sender_(url_ + platform::EscapeRequestTargetText(query), cancel_);
}

void log_service_impl::SendBeacon(const std::string& url,
                                  const std::atomic<bool>& cancel) {
  VLOG(1) << url;
  std::string response;
  // Unset, the stall limit is max(30000, 2000) = 30000 ms and the total 2000 ms; set to 60000,
  // both become 60000. The outcome of the GET is not looked at, so a failed beacon is not sent
  // again.
  const int set = g_beacon_deadline_ms.load();
  const int deadline = set > 0 ? set : kBeaconDeadlineMs;
  WininetHelper::httpGet(url, &response, nullptr, nullptr,
                         std::max(kBeaconTimeoutMs, deadline), deadline, &cancel);
  VLOG(1) << response;
}

void log_service_impl::stop() {
  DCHECK(owner_checker_.CalledOnValidThread());
  {
    // The flags change under mutex_ so that the worker cannot check its wait condition, miss them
    // and go to sleep after the notification has passed.
    std::lock_guard<std::mutex> lock(mutex_);
    queue_event_ = true;
    stop_event_.store(true);
  }
  wake_.notify_one();
  // True on a second call, such as the destructor's after an explicit stop(), because the thread
  // has been joined already.
  if (!worker_.joinable())
    return;
  {
    // The beacon under way (the client_end of a quit, mostly) gets until its
    // deadline; whatever still runs then is cancelled.
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns as soon as ended_ is set, so an idle worker costs almost no waiting.
    end_.wait_for(lock, std::chrono::milliseconds(g_stop_deadline_ms.load()),
                  [this] { return ended_; });
  }
  // Must come before join(), which has no time limit of its own: a sender still running returns
  // early only by heeding this flag.
  cancel_.store(true);
  worker_.join();
}

// After a post, waiting_ stays true until the worker really wakes; testing queue_event_ as well
// keeps that moment from counting as idle.
bool log_service_impl::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_ && !queue_event_;
}

// A negative deadline counts as 0.
void set_stop_deadline(std::chrono::milliseconds deadline) {
  g_stop_deadline_ms.store(std::max<int64_t>(0, deadline.count()));
}

// Clamped because the GET's time limits are ints: 3000000000 ms is stored as 2147483647, and a
// negative value as 0, which selects the default.
void set_beacon_deadline(std::chrono::milliseconds deadline) {
  g_beacon_deadline_ms.store(static_cast<int>(std::min<int64_t>(
      std::max<int64_t>(0, deadline.count()), std::numeric_limits<int>::max())));
}

bool log_service_impl::stopped() const {
  return stop_event_.load();
}

}  // namespace log_service
