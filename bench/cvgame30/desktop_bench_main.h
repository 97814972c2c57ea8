// The frame of a desktop benchmark program's main: the offscreen platform,
// no session bus and private folders for the whole process, then the
// benchmarks the command line names.
#ifndef BENCH_CVGAME30_DESKTOP_BENCH_MAIN_H_
#define BENCH_CVGAME30_DESKTOP_BENCH_MAIN_H_

#include <stdlib.h>

#include "benchmark/benchmark.h"
#include "tests/support/engine_folders_environment.h"

namespace bench {

// Lives for main's whole body; made before the QApplication.
class DesktopBenchProcess {
 public:
  DesktopBenchProcess() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillon-bench-bus", 1);
    folders_.SetUp();
  }
  ~DesktopBenchProcess() { folders_.TearDown(); }

 private:
  test::EngineFoldersEnvironment folders_;
};

// Runs the benchmarks; main's status.
inline int RunSpecifiedBenchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  int result = 0;
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    result = 1;
  else
    benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return result;
}

}  // namespace bench

#endif  // BENCH_CVGAME30_DESKTOP_BENCH_MAIN_H_
