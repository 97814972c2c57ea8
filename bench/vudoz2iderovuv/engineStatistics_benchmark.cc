// Cost of the byte counters on the download path: every block that arrives
// adds to a few per-task and engine-wide counters, and the once-a-second tick
// reads their speeds. Compares adding by task id with adding by key text, and
// with formatting the key text for every add.
#include <string>

#include "base/string_number_conversions.h"
#include "benchmark/benchmark.h"
#include "engineStatistics.h"

namespace {

const int kTasks = 8;

// One shared instance, so that the threaded runs contend for it.
Engine::Statistics& SharedStatistics() {
  static Engine::Statistics* statistics = new Engine::Statistics;
  return *statistics;
}

void BM_AddByTaskId(benchmark::State& state) {
  Engine::Statistics& statistics = SharedStatistics();
  uint64 task = static_cast<uint64>(state.thread_index());
  for (auto _ : state) {
    statistics.add(1000 + task % kTasks, Engine::STATID_RECV, 16384);
    ++task;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddByTaskId)->Threads(1)->Threads(4);

void BM_AddByKeyText(benchmark::State& state) {
  Engine::Statistics& statistics = SharedStatistics();
  std::string keys[kTasks];
  for (int i = 0; i < kTasks; ++i)
    keys[i] = base::Uint64ToString(2000 + i);
  int task = state.thread_index();
  for (auto _ : state) {
    statistics.add(keys[task % kTasks], Engine::STATID_RECV, 16384);
    ++task;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddByKeyText)->Threads(1)->Threads(4);

void BM_AddFormattingTheKey(benchmark::State& state) {
  Engine::Statistics& statistics = SharedStatistics();
  uint64 task = static_cast<uint64>(state.thread_index());
  for (auto _ : state) {
    statistics.add(base::Uint64ToString(3000 + task % kTasks), Engine::STATID_RECV,
                   16384);
    ++task;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddFormattingTheKey)->Threads(1);

// What one arriving HTTP block costs: counters 0, 3, 4, 7 of the task and
// 11, 14 of the engine.
void BM_HttpBlockArrives(benchmark::State& state) {
  Engine::Statistics& statistics = SharedStatistics();
  uint64 task = 4000;
  for (auto _ : state) {
    statistics.add(task, Engine::STATID_HTTP_RECV, 16384);
    statistics.add(task, Engine::STATID_RECV, 16384);
    statistics.add(task, Engine::STATID_HTTP_RECV_TOTAL, 16384);
    statistics.add(task, Engine::STATID_RECV_TOTAL, 16384);
    statistics.add(uint64(0), Engine::STATID_ALL_HTTP_RECV, 16384);
    statistics.add(uint64(0), Engine::STATID_ALL_RECV, 16384);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HttpBlockArrives);

void BM_GetSpeed(benchmark::State& state) {
  Engine::Statistics& statistics = SharedStatistics();
  for (int i = 0; i < 512; ++i)
    statistics.add(uint64(5000), Engine::STATID_RECV, 1000);
  for (auto _ : state)
    benchmark::DoNotOptimize(statistics.getSpeed(uint64(5000), Engine::STATID_RECV));
}
BENCHMARK(BM_GetSpeed);

}  // namespace

BENCHMARK_MAIN();
