// The update planner's hard cases: 20 versions each reached by 3 packages of
// one size (3^20 chains of one total), with and without a chain to the
// start, and an index of many packages without a chain.

#include <string>

#include "benchmark/benchmark.h"
#include "vudoz2iderovuvdelegate/p2sp_check_games.h"

namespace {

p2sp::version V(const std::string& text) {
  p2sp::version v;
  v.parse(text, "-_.");
  return v;
}

p2sp::game EqualChains(bool reaches_start) {
  p2sp::game g;
  for (int step = reaches_start ? 1 : 2; step <= 20; ++step) {
    for (char alt : {'a', 'b', 'c'}) {
      p2sp::game_task t;
      t.md5_ = std::string(1, alt) + std::to_string(100 + step);
      t.sver_ = V("1." + std::to_string(step - 1));
      t.ever_ = V("1." + std::to_string(step));
      t.size_ = 1000;
      g.tasks_[t.md5_] = t;
    }
  }
  return g;
}

void BM_PlanSearchEqualChains(benchmark::State& state) {
  const bool reaches_start = state.range(0) != 0;
  const p2sp::game g = EqualChains(reaches_start);
  for (auto _ : state) {
    p2sp::plan out;
    benchmark::DoNotOptimize(p2sp::search_update_chain(g, V("1.0"), V("1.20"), &out));
  }
  state.SetLabel(reaches_start ? "chain found" : "no chain");
}

// The whole planner as a new download asks it (steps find the chain first).
void BM_PlanUpdateWithSearch(benchmark::State& state) {
  const p2sp::game g = EqualChains(false);
  for (auto _ : state) {
    p2sp::plan out;
    benchmark::DoNotOptimize(p2sp::plan_update(g, V("1.0"), V("1.20"), &out, true));
  }
}

// An index of n packages in a line of versions that never reaches back to
// the installed one: no chain, and every package ends where another starts.
p2sp::game LineWithoutStart(int n) {
  p2sp::game g;
  for (int i = 1; i <= n; ++i) {
    p2sp::game_task t;
    t.md5_ = "p" + std::to_string(1000000 + i);
    t.sver_ = V("1." + std::to_string(i));
    t.ever_ = V("1." + std::to_string(i + 1));
    t.size_ = 1000;
    g.tasks_[t.md5_] = t;
  }
  return g;
}

void BM_PlanUpdateNoPath(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const p2sp::game g = LineWithoutStart(n);
  const p2sp::version to = V("1." + std::to_string(n + 1));
  for (auto _ : state) {
    p2sp::plan out;
    benchmark::DoNotOptimize(p2sp::plan_update(g, V("1.0"), to, &out, true));
  }
}

}  // namespace

BENCHMARK(BM_PlanUpdateNoPath)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanSearchEqualChains)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanUpdateWithSearch)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
