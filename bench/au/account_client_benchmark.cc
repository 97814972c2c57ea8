// Round trips of the account client against the account-server double on
// loopback: from the call on the caller's thread to the delegate's callback,
// for a login and for both token requests. Each reports the median and the
// 99th percentile of its round trips. The floor is the same exchange from a
// plain blocking socket (one loopback round trip through the double); the
// client adds the hop to its I/O thread and the hand-back to the caller.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "au/client.h"
#include "benchmark/benchmark.h"
#include "tests/support/account_server_double.h"
#include "tests/support/account_wire.h"
#include "tests/support/loopback_client.h"

namespace {

namespace wire = test::account_wire;
typedef std::chrono::steady_clock Clock;

// Counts callbacks and lets the caller wait for the next one.
class WaitingDelegate : public au::client_delagete, public au::client_analytics {
 public:
  void on_logout(au::ErrorCode, const std::string&, size_t) override { Done(); }
  void on_login(au::ErrorCode,
                const std::string&,
                int,
                size_t,
                au::STRU_AULOGINUSERINFO*) override {
    Done();
  }
  void on_token(au::ErrorCode,
                const std::string&,
                int,
                const std::string&,
                size_t) override {
    Done();
  }
  void on_bussiness_token(au::ErrorCode,
                          const std::string&,
                          int,
                          const std::string&,
                          size_t,
                          int,
                          const std::string&) override {
    Done();
  }
  void on_error(int, au::ErrorCode, size_t) override { Done(); }
  void login(const std::string&, const std::string&) override {}
  void logout(const std::string&) override {}

  void WaitFor(uint64_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return done_ >= count; });
  }
  uint64_t done() {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
  }

 private:
  void Done() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++done_;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t done_ = 0;
};

void ReportPercentiles(benchmark::State& state, std::vector<double>* micros) {
  if (micros->empty())
    return;
  std::sort(micros->begin(), micros->end());
  state.counters["median_us"] = (*micros)[micros->size() / 2];
  state.counters["p99_us"] =
      (*micros)[std::min(micros->size() - 1, micros->size() * 99 / 100)];
}

enum class Request { kLogin, kToken, kBussinessToken };

void BM_ClientRoundTrip(benchmark::State& state, Request kind) {
  test::AccountServerDouble server;
  server.SetAutoResponder({{"alice", {"0123456789abcdef0123456789abcdefpw", 7}}});
  WaitingDelegate delegate;
  au::client_options options;
  options.analytics = &delegate;
  au::client* client = au::create_client(&delegate, options);
  client->connect(server.host(), server.port());
  client->login("alice", "0123456789abcdef0123456789abcdefpw");
  delegate.WaitFor(1);
  std::vector<double> micros;
  uint64_t expected = delegate.done();
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    switch (kind) {
      case Request::kLogin:
        client->login("alice", "0123456789abcdef0123456789abcdefpw");
        break;
      case Request::kToken:
        client->request_token(0, "alice", 7, "", "alice", 301);
        break;
      case Request::kBussinessToken:
        client->request_bussiness_token(0, "alice", 7, "", "alice", 301, 5, "r");
        break;
    }
    delegate.WaitFor(++expected);
    micros.push_back(
        std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  au::destroy_client(client);
  ReportPercentiles(state, &micros);
}
BENCHMARK_CAPTURE(BM_ClientRoundTrip, login, Request::kLogin)->UseRealTime();
BENCHMARK_CAPTURE(BM_ClientRoundTrip, token, Request::kToken)->UseRealTime();
BENCHMARK_CAPTURE(BM_ClientRoundTrip, bussiness_token, Request::kBussinessToken)
    ->UseRealTime();

// The floor: the same login exchange from a blocking socket on this thread.
void BM_LoopbackRoundTripFloor(benchmark::State& state) {
  test::AccountServerDouble server;
  server.SetAutoResponder({{"alice", {"pw", 7}}});
  test::LoopbackClient client(server.port());
  if (!client.connected()) {
    state.SkipWithError("connect failed");
    return;
  }
  client.SetNoDelay();
  const std::string request = wire::Frame(2, wire::LoginReqBody("alice", "pw"));
  const size_t reply_size = wire::Frame(3, wire::LoginRepBody("alice", 7, 0)).size();
  std::vector<double> micros;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    if (!client.Send(request) || client.ReadExactly(reply_size).size() != reply_size) {
      state.SkipWithError("exchange failed");
      break;
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ReportPercentiles(state, &micros);
}
BENCHMARK(BM_LoopbackRoundTripFloor)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
