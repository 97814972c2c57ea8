/*
 * These tests drive log_service_impl through its three constructor inputs: beacon address, sender
 * and clock. Most use RecordingSender, whose gate can hold the reporter's worker in the middle of
 * a send, and TestClock, whose time moves by hand, so that exact queries, batches and stops can be
 * checked without real delays. Three use the real SendBeacon against a local HTTP server.
 * Constructing a reporter already produces a user beacon, so the counts below start at one. Sender
 * and clock are declared before the reporter, which calls into both and has to be destroyed first.
 */
#include "log_service/log_service_impl.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_service/machine_identity.h"
#include "tests/desktop_support/wait_for.h"
#include "tests/support/debug_checks.h"
#include "tests/support/http_test_server.h"

namespace log_service {
namespace {

const char kUrl[] = "http://beacon.test/__qls.gif";
// An upper bound for a broken run only: the waits return as soon as their condition holds.
const std::chrono::seconds kWait(60);

// Records every beacon URL; with the gate closed, each send blocks until the
// test lets it through.
class RecordingSender {
 public:
  // The function keeps a pointer to this object, so the recorder must outlive the reporter. The
  // cancel flag is ignored: a held send ends only through Open().
  log_service_impl::Sender sender() {
    return [this](const std::string& url, const std::atomic<bool>&) { Send(url); };
  }

  // Holds sends that have yet to pass the gate; one that is already through is not called back.
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    passes_ = 0;
  }
  // Lets |count| sends through (-1: all from now on).
  void Open(int count = -1) {
    std::lock_guard<std::mutex> lock(mutex_);
    passes_ = count;
    changed_.notify_all();
  }
  // Waits until |count| sends have begun.
  bool WaitForStarted(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return started_ >= count; });
  }
  // Counts finished sends, whereas WaitForStarted also counts one still held at the gate.
  bool WaitForSent(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return urls_.size() >= count; });
  }
  std::vector<std::string> urls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return urls_;
  }

 private:
  // Runs on the reporter's thread. The start is announced before the gate, so a test can learn
  // that the worker is held, and the wait releases the mutex, so the test can then call Open().
  // After Open(1) from a closed gate, the first send takes the count from 1 to 0 and the next one
  // blocks; -1 is not counted down and lets everything pass.
  void Send(const std::string& url) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++started_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return passes_ != 0; });
    if (passes_ > 0)
      --passes_;
    urls_.push_back(url);
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int passes_ = -1;
  size_t started_ = 0;
  std::vector<std::string> urls_;
};

// A clock that moves only when told to.
struct TestClock {
  // Atomic because the test may move the time while another thread reads it.
  std::atomic<int64> now{13000000000000000};
  log_service_impl::Clock clock() {
    return [this] { return now.load(); };
  }
};

// The identity the reporter is expected to find on this machine, including the fallback when no
// adapter address can be read.
std::string Mac() {
  std::string mac;
  return get_mac_address(&mac) == kAdapterOk ? mac : std::string(kUnknownMac);
}

std::string UserBeacon(const log_service_impl& reporter) {
  return std::string(kUrl) + "?type=user&uid=" + reporter.mac() +
         "&os=7&ver=" + reporter.version() + "&net=0&gid=0&sid=" + reporter.mac();
}

TEST(LogServiceImplTest, IdentifiesTheMachineAndSendsTheUserEventFirst) {
  RecordingSender sender;
  TestClock clock;
  log_service_impl reporter(kUrl, sender.sender(), clock.clock());
  EXPECT_EQ(Mac(), reporter.mac());
  EXPECT_EQ(12u, reporter.mac().size());
  EXPECT_EQ("7", reporter.os());
  EXPECT_EQ(kUrl, reporter.url());
  // No event has been called: the constructor alone causes this beacon.
  ASSERT_TRUE(sender.WaitForSent(1));
  EXPECT_EQ(UserBeacon(reporter), sender.urls()[0]);
}

TEST(LogServiceImplTest, EveryEventHasItsQuery) {
  RecordingSender sender;
  TestClock clock;
  log_service_impl reporter(kUrl, sender.sender(), clock.clock());
  ASSERT_TRUE(sender.WaitForSent(1));
  const std::string m = reporter.mac();
  const std::string v = reporter.version();
  const int64 t0 = clock.now;

  struct Case {
    const char* name;
    std::function<void()> event;
    std::vector<std::string> queries;
  };
  // The clock moves 100 before each case, so the nth case runs at t0 + 100n and the order of the
  // cases is part of the expected values. For example, alice logs in at 300 and bob at 400, which
  // first logs alice out with times=100. client_start ran at 100, so the client_end at 1650
  // reports times=1550, counted from that start and not from construction. An empty list means
  // that the event must send nothing. The extreme numbers show that unsigned values are not
  // printed as negative ones and that signed ones keep their sign.
  const std::vector<Case> cases = {
      {"client_start",
       [&] { reporter.client_start("x"); },
       {"?type=cstart&mac=" + m + "&time=13000000000000100&ver=" + v + "&op=0&info=x"}},
      {"logout while logged out", [&] { reporter.logout(""); }, {}},
      {"login",
       [&] { reporter.login("alice", ""); },
       {"?type=login&uid=alice&stime=13000000000000300&ip=&info="}},
      {"login again",
       [&] { reporter.login("bob", "i"); },
       {"?type=logout&uid=alice&times=100&etime=13000000000000400&ip=&info=",
        "?type=login&uid=bob&stime=13000000000000400&ip=&info=i"}},
      {"logout",
       [&] { reporter.logout("bye"); },
       {"?type=logout&uid=bob&times=100&etime=13000000000000500&ip=&info=bye"}},
      {"start_game",
       [&] { reporter.start_game(7, "logined:1,uid:5"); },
       {"?type=start_game&gid=7&time=13000000000000600&mac=" + m}},
      {"negative game",
       [&] { reporter.start_game(-3, ""); },
       {"?type=start_game&gid=-3&time=13000000000000700&mac=" + m}},
      {"user",
       [&] { reporter.user("u", "o", "v", "n", "g", "s"); },
       {"?type=user&uid=u&os=o&ver=v&net=n&gid=g&sid=s"}},
      {"task_start",
       [&] { reporter.task_start(18446744073709551615ull); },
       {"?type=task&uid=" + m + "&tid=18446744073709551615&oid=0&sid=" + m}},
      {"task_delete",
       [&] { reporter.task_delete(42); },
       {"?type=task&uid=" + m + "&tid=42&oid=1&sid=" + m}},
      {"task_complete",
       [&] { reporter.task_complete(0); },
       {"?type=task&uid=" + m + "&tid=0&oid=2&sid=" + m}},
      {"download",
       [&] { reporter.download(9, 1, -2, 9223372036854775807ll, 0); },
       {"?type=download&uid=" + m +
        "&tid=9&h1=1&h2=-2&p1=9223372036854775807&p2=0&sid=" + m}},
      {"speed",
       [&] { reporter.speed(0x80000000u, 5); },
       {"?type=speed&uid=" + m + "&h=2147483648&p=5&sid=" + m}},
      // Not implemented: a failed debug check each.
      {"upnp",
       [&] {
         test::ScopedDebugChecks checks;
         reporter.upnp("a", "b", "c", "d", "e");
         EXPECT_EQ(1u, checks.Failures().size());
       },
       {}},
      {"test",
       [&] {
         test::ScopedDebugChecks checks;
         reporter.test("a", "b", "c", "d", "e", "f");
         EXPECT_EQ(1u, checks.Failures().size());
       },
       {}},
      {"client_end while logged in",
       [&] {
         reporter.login("carol", "");
         // Separates the login from the end, so the logout that client_end sends for carol reports
         // times=50.
         clock.now += 50;
         reporter.client_end("");
       },
       {"?type=login&uid=carol&stime=13000000000001600&ip=&info=",
        "?type=logout&uid=carol&times=50&etime=13000000000001650&ip=&info=",
        "?type=cend&mac=" + m + "&time=13000000000001650&times=1550&ver=" + v +
            "&op=0&info="}},
      {"client_end logged out",
       [&] { reporter.client_end("z"); },
       {"?type=cend&mac=" + m + "&time=13000000000001750&times=1650&ver=" + v +
        "&op=0&info=z"}},
  };
  // The user beacon of the constructor has already been sent.
  size_t sent = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.now += 100;
    // One event at a time: each batch holds only this event's queries.
    sender.Close();
    c.event();
    sender.Open();
    sent += c.queries.size();
    // For a case without queries this is satisfied at once.
    ASSERT_TRUE(sender.WaitForSent(sent));
    const std::vector<std::string> urls = sender.urls();
    // The exact count also catches a surplus beacon that has already gone out, and it makes the
    // tail below belong to this case.
    ASSERT_EQ(sent, urls.size());
    // A batch goes out newest first, and the worker may take the queries of
    // one event in one batch or several: compare them as a set.
    std::vector<std::string> tail(urls.end() - c.queries.size(), urls.end());
    std::vector<std::string> expected;
    for (const std::string& query : c.queries)
      expected.push_back(kUrl + query);
    std::sort(tail.begin(), tail.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, tail);
  }
  // 17 cases of 100 each, plus the 50 added inside the carol case.
  EXPECT_EQ(t0 + 1750, clock.now);
}

TEST(LogServiceImplTest, ValuesThatWouldSplitTheRequestLineAreEscaped) {
  RecordingSender sender;
  TestClock clock;
  log_service_impl reporter(kUrl, sender.sender(), clock.clock());
  ASSERT_TRUE(sender.WaitForSent(1));
  // Space, '#', CR, LF and the non-ASCII bytes come out as percent escapes, while '&' and '=' pass
  // unchanged.
  reporter.login("a b&c=#d\r\n\xe4\xb8\xad", "");
  ASSERT_TRUE(sender.WaitForSent(2));
  EXPECT_EQ(
      std::string(kUrl) +
          "?type=login&uid=a%20b&c=%23d%0D%0A%E4%B8%AD&stime=13000000000000000&ip=&info=",
      sender.urls()[1]);
}

TEST(LogServiceImplTest, ABatchGoesOutNewestFirst) {
  RecordingSender sender;
  TestClock clock;
  // The gate must be closed before the reporter exists, since its first beacon may start right
  // away.
  sender.Close();
  log_service_impl reporter(kUrl, sender.sender(), clock.clock());
  ASSERT_TRUE(sender.WaitForStarted(1));  // the user beacon holds the worker
  reporter.task_start(1);
  reporter.task_start(2);
  reporter.task_start(3);
  // The three tasks piled up behind the held user beacon, so the worker finds them together:
  // urls[0] is the user beacon, then come tasks 3, 2 and 1.
  sender.Open();
  ASSERT_TRUE(sender.WaitForSent(4));
  const std::vector<std::string> urls = sender.urls();
  const std::string m = reporter.mac();
  EXPECT_EQ(kUrl + ("?type=task&uid=" + m + "&tid=3&oid=0&sid=" + m), urls[1]);
  EXPECT_EQ(kUrl + ("?type=task&uid=" + m + "&tid=2&oid=0&sid=" + m), urls[2]);
  EXPECT_EQ(kUrl + ("?type=task&uid=" + m + "&tid=1&oid=0&sid=" + m), urls[3]);
}

// Stops on another thread while the worker is held in a send, then lets
// the send finish.
// The owner's thread stops; the send under way ends once the stop began.
void StopWhileSending(log_service_impl* reporter, RecordingSender* sender) {
  // stop() waits for the send under way, so another thread has to open the gate. It does so only
  // once stopped() is true; opened earlier, the worker could go on to queued beacons before it saw
  // the stop.
  std::thread opener([reporter, sender] {
    while (!reporter->stopped())
      std::this_thread::yield();
    sender->Open();
  });
  // Called here and not on the helper thread, because a stop belongs to the thread that owns the
  // reporter.
  reporter->stop();
  opener.join();
}

TEST(LogServiceImplTest, AStopDuringASendFinishesItAndDropsTheQueue) {
  RecordingSender sender;
  TestClock clock;
  sender.Close();
  log_service_impl reporter(kUrl, sender.sender(), clock.clock());
  ASSERT_TRUE(sender.WaitForStarted(1));
  reporter.task_start(1);
  reporter.task_start(2);
  StopWhileSending(&reporter, &sender);
  ASSERT_EQ(1u, sender.urls().size());
  EXPECT_EQ(UserBeacon(reporter), sender.urls()[0]);
  reporter.task_start(3);  // queued, never sent
  // A repeated stop is allowed, and it does not send what was queued after the first one.
  reporter.stop();
  EXPECT_EQ(1u, sender.urls().size());
}

TEST(LogServiceImplTest, AStopInTheMiddleOfABatchEndsAfterTheBeaconUnderWay) {
  RecordingSender sender;
  TestClock clock;
  sender.Close();
  log_service_impl reporter(kUrl, sender.sender(), clock.clock());
  ASSERT_TRUE(sender.WaitForStarted(1));
  reporter.task_start(1);
  reporter.task_start(2);
  reporter.task_start(3);
  // The single pass is used up by the user beacon. The worker then takes the three tasks as a
  // batch and blocks on tid=3, which is the second start awaited below.
  sender.Open(1);  // the user beacon; then the batch's newest one is held
  ASSERT_TRUE(sender.WaitForStarted(2));
  StopWhileSending(&reporter, &sender);
  const std::vector<std::string> urls = sender.urls();
  // The user beacon and the held tid=3 are finished; tid=2 and tid=1 are dropped although their
  // batch had begun.
  ASSERT_EQ(2u, urls.size());
  EXPECT_NE(std::string::npos, urls[1].find("&tid=3&"));
}

TEST(LogServiceImplTest, TheClientEndQueuedJustBeforeTheStopOfAnIdleWorkerIsSent) {
  // Whether the worker wakes before or after the stop is a matter of timing, so the race is run
  // many times.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    RecordingSender sender;
    TestClock clock;
    log_service_impl reporter(kUrl, sender.sender(), clock.clock());
    ASSERT_TRUE(sender.WaitForSent(1));
    // A recorded send does not yet mean an idle worker: it still has to return to its wait.
    // Without this loop the stop could fall into the busy case, where the queue is dropped.
    while (!reporter.waiting())
      std::this_thread::yield();
    reporter.client_end("");
    reporter.stop();
    const std::vector<std::string> urls = sender.urls();
    ASSERT_EQ(2u, urls.size());
    EXPECT_NE(std::string::npos, urls[1].find("?type=cend&"));
  }
}

TEST(LogServiceImplTest, BeaconsReachTheServerAsTheirRequestLines) {
  test::HttpTestServer server;
  server.SetDefaultRoute(test::HttpResponse::Ok("GIF89a"));
  TestClock clock;
  log_service_impl reporter(server.Url("/__qls.gif"), &log_service_impl::SendBeacon,
                            clock.clock());
  const std::string m = reporter.mac();
  const std::string v = reporter.version();
  // Once the user beacon is in, the latest request at the server is that of the event just made.
  ASSERT_TRUE(server.WaitForRequests(1, kWait));
  // The clock stands still in this test, so the times equal its starting value. The targets are
  // compared as the server received them, escapes included.
  const struct {
    std::function<void()> event;
    std::string target;
  } kCases[] = {
      {[&] { reporter.client_start(""); },
       "?type=cstart&mac=" + m + "&time=13000000000000000&ver=" + v + "&op=0&info="},
      {[&] { reporter.login("we ird&name#1", "x y"); },
       "?type=login&uid=we%20ird&name%231&stime=13000000000000000&ip=&info=x%20y"},
      {[&] { reporter.start_game(7, "logined:0"); },
       "?type=start_game&gid=7&time=13000000000000000&mac=" + m},
      {[&] { reporter.task_complete(18446744073709551615ull); },
       "?type=task&uid=" + m + "&tid=18446744073709551615&oid=2&sid=" + m},
      {[&] { reporter.download(1, -1, 2, 3, 4); },
       "?type=download&uid=" + m + "&tid=1&h1=-1&h2=2&p1=3&p2=4&sid=" + m},
      {[&] { reporter.speed(4294967295u, 0); },
       "?type=speed&uid=" + m + "&h=4294967295&p=0&sid=" + m},
  };
  size_t count = 1;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    c.event();
    // Waiting after each event keeps the requests in the order of the cases, which back() relies
    // on.
    ASSERT_TRUE(server.WaitForRequests(++count, kWait));
    const test::HttpRequest request = server.requests().back();
    EXPECT_EQ("GET", request.method);
    EXPECT_EQ("HTTP/1.0", request.version);
    EXPECT_EQ("/__qls.gif" + c.target, request.target);
  }
}

// A quit's client_end to a beacon host that drops every request, or that
// trickles its answer a byte every 20 s: the stop returns within 3 s.
TEST(LogServiceImplTest, AStopReturnsSoonWhateverTheBeaconHostDoes) {
  const struct {
    const char* host;
    bool silent;
  } kCases[] = {{"drops", true}, {"trickles", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host);
    test::HttpTestServer server;
    test::HttpResponse trickle = test::HttpResponse::Ok("GIF89a");
    // The six bytes of the body, one at a time with 20 s between them, take at least 100 s, so a
    // stop that waited for the whole answer would far exceed the limit.
    trickle.chunk_size = 1;
    trickle.delay_between_chunks = std::chrono::seconds(20);
    server.SetDefaultRoute(trickle);
    server.SetSilent(c.silent);
    TestClock clock;
    log_service_impl reporter(server.Url("/__qls.gif"), &log_service_impl::SendBeacon,
                              clock.clock());
    // The user beacon is under way, held by the host.
    ASSERT_TRUE(test::WaitFor([&] { return server.accepted_connections() >= 1; }));
    // Queued behind the held user beacon, so the stop has to deal with both a transfer under way
    // and a waiting one.
    reporter.client_end("");
    const auto start = std::chrono::steady_clock::now();
    reporter.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
}

// A beacon's GET to a host that never answers ends at its deadline, the
// built-in one or the one set; a cancel ends it at once whatever the
// deadline.
TEST(LogServiceImplTest, ABeaconToASilentHostEndsAtItsDeadlineOrItsCancel) {
  test::HttpTestServer server;
  server.SetSilent(true);
  const std::string url = server.Url("/__qls.gif");
  // Setting 0 selects the built-in deadline, so the first case expects kBeaconDeadlineMs.
  const struct {
    std::chrono::milliseconds set;
    std::chrono::milliseconds deadline;
  } kCases[] = {
      {std::chrono::milliseconds(0), std::chrono::milliseconds(kBeaconDeadlineMs)},
      {std::chrono::milliseconds(3000), std::chrono::milliseconds(3000)}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.set.count());
    set_beacon_deadline(c.set);
    const std::atomic<bool> cancel(false);
    const auto start = std::chrono::steady_clock::now();
    log_service_impl::SendBeacon(url, cancel);
    // The transfer's clock counts whole milliseconds, rounding up: its end
    // may come up to one before the deadline to the microsecond.
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              c.deadline - std::chrono::milliseconds(1));
  }
  // With an hour to go, only the cancel can explain an early return.
  set_beacon_deadline(std::chrono::hours(1));
  std::atomic<bool> cancel(false);
  // Taken before the beacon starts, so that its connection can be told from those of the cases
  // above.
  const int accepted = server.accepted_connections();
  std::chrono::steady_clock::duration took{};
  std::thread beacon([&] {
    const auto start = std::chrono::steady_clock::now();
    log_service_impl::SendBeacon(url, cancel);
    took = std::chrono::steady_clock::now() - start;
  });
  // EXPECT and not ASSERT: returning from the test here would destroy a thread that is still
  // joinable, which ends the whole program.
  EXPECT_TRUE(test::WaitFor([&] { return server.accepted_connections() > accepted; }));
  cancel = true;
  // The join also makes it sound to read took without a lock.
  beacon.join();
  // The setting lives outside any reporter, so the built-in deadline is restored for later tests.
  set_beacon_deadline(std::chrono::milliseconds(0));
  // Only bounds a broken run, which would wait the hour.
  EXPECT_LT(took, std::chrono::minutes(1));
}

TEST(LogServiceImplTest, EventKindsTableEndsWithMinusOne) {
  const struct {
    int kind;
    const char* type;
  } kExpected[] = {{1, "user"},   {2, "task"},  {3, "download"},   {4, "speed"},
                   {5, "upnp"},   {6, "test"},  {7, "login"},      {8, "logout"},
                   {9, "cstart"}, {10, "cend"}, {11, "start_game"}};
  size_t i = 0;
  for (; kLogKinds[i].kind != -1; ++i) {
    // Ends the test before an overlong table, or one without its -1 entry, makes the loop read
    // past kExpected.
    ASSERT_LT(i, sizeof(kExpected) / sizeof(kExpected[0]));
    SCOPED_TRACE(kExpected[i].type);
    EXPECT_EQ(kExpected[i].kind, kLogKinds[i].kind);
    // Position 0 means that the format begins with this text; the closing '&' keeps a type from
    // matching a longer name.
    EXPECT_EQ(0, std::string(kLogKinds[i].format)
                     .find(std::string("?type=") + kExpected[i].type + "&"));
  }
  // Catches a table that ends too early, which the loop alone would accept.
  EXPECT_EQ(11u, i);
}

TEST(LogServiceImplTest, AStopOffTheOwnersThreadFailsADebugCheck) {
  // Declared first so that it is still in force while the reporter is destroyed.
  test::ScopedDebugChecks checks;
  RecordingSender sender;
  TestClock clock;
  log_service_impl reporter(kUrl, sender.sender(), clock.clock());
  std::thread([&] { reporter.stop(); }).join();
  const std::vector<std::string> failures = checks.Failures();
  ASSERT_EQ(1u, failures.size());
  EXPECT_EQ(0u, failures[0].find("Check failed: owner_checker_.CalledOnValidThread()"));
  // The count stays at one, so a stop on the right thread passes the check even after the
  // misplaced one.
  reporter.stop();  // the owner's thread
  EXPECT_EQ(1u, checks.Failures().size());
}

}  // namespace
}  // namespace log_service
