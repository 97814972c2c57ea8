// What an analytics event costs its caller: formatting the beacon query and
// queueing it, with one and four posting threads; and 10,000 events posted
// while the reporter's worker is stuck on a beacon server that never answers.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "log_service/log_service_impl.h"
#include "tests/support/http_test_server.h"

namespace {

using log_service::log_service_impl;

// One reporter for every thread of the run; its worker sends nowhere.
log_service_impl* SharedReporter() {
  static log_service_impl* reporter = new log_service_impl(
      "http://127.0.0.1/__qls.gif", [](const std::string&, const std::atomic<bool>&) {},
      [] { return int64{13000000000000000}; });
  return reporter;
}

void BM_EventCost(benchmark::State& state) {
  log_service_impl* reporter = SharedReporter();
  uint64 task = 0;
  for (auto _ : state)
    reporter->download(++task, 1 << 20, 1 << 19, 12345, -1);
}
// A fixed count keeps the queue, which the worker drains meanwhile, small.
BENCHMARK(BM_EventCost)->Threads(1)->Iterations(200000)->UseRealTime();
BENCHMARK(BM_EventCost)->Threads(4)->Iterations(50000)->UseRealTime();

void BM_TenThousandEventsAgainstASilentServer(benchmark::State& state) {
  for (auto _ : state) {
    auto server = std::make_unique<test::HttpTestServer>();
    server->SetSilent(true);
    auto reporter = std::make_unique<log_service_impl>(server->Url("/__qls.gif"));
    // The worker is held by the first beacon before the clock starts.
    while (server->accepted_connections() == 0)
      std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10000; ++i)
      reporter->task_start(i);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    // Stop first, then let the held beacon fail, so nothing else is sent.
    std::thread stopper([&reporter] { reporter->stop(); });
    while (!reporter->stopped())
      std::this_thread::yield();
    server.reset();
    stopper.join();
  }
}
BENCHMARK(BM_TenThousandEventsAgainstASilentServer)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
