// The cost of verbose statements that write nothing: with no verbose-level
// record, and with a record whose patterns must be matched.
#include <benchmark/benchmark.h>

#include "base/logging.h"
#include "base/vlog.h"

namespace {

void BM_VlogOffWithoutRecord(benchmark::State& state) {
  logging::SetMinLogLevel(0);
  for (auto _ : state) {
    VLOG(1) << "never written " << state.iterations();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_VlogOffWithoutRecord);

void BM_VerboseLevelWithPatterns(benchmark::State& state) {
  int min_log_level = 0;
  logging::VerboseLevels levels("0", "net=2,*/engine/*=3,http_*=1,b?m*=2",
                                &min_log_level);
  for (auto _ : state)
    benchmark::DoNotOptimize(levels.GetLevelForFile("base/vlog_benchmark.cc"));
}
BENCHMARK(BM_VerboseLevelWithPatterns);

void BM_MatchVerbosePattern(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(logging::MatchVerbosePattern(
        "vudoz2iderovuv/src/engine/engineRoot.cc", "*/engine/*Root*"));
  }
}
BENCHMARK(BM_MatchVerbosePattern);

}  // namespace

BENCHMARK_MAIN();
