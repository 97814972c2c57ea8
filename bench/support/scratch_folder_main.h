// The body of a benchmark program's main for benchmarks that write files: a
// private scratch folder is made, the benchmarks run, and the folder goes.
// Called once, from main, before any benchmark runs.
#ifndef BENCH_SUPPORT_SCRATCH_FOLDER_MAIN_H_
#define BENCH_SUPPORT_SCRATCH_FOLDER_MAIN_H_

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "base/at_exit.h"
#include "base/file_path.h"
#include "base/file_util.h"
#include "base/utf_string_conversions.h"
#include "benchmark/benchmark.h"
#include "platform/folders.h"

namespace bench {

// Makes "<private temp>/<name>-XXXXXX", stores its path in |*folder| for the
// benchmarks, runs them and removes the folder. Returns main's status.
inline int RunInScratchFolder(int argc,
                              char** argv,
                              const char* name,
                              std::string* folder) {
  base::AtExitManager at_exit;
  std::string pattern = platform::PrivateTempFolder() + "/" + name + "-XXXXXX";
  if (!mkdtemp(&pattern[0]))
    return 1;
  *folder = pattern;
  int result = 0;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    result = 1;
  else
    benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!base::file_util::Delete(base::FilePath(base::UTF8ToWide(*folder)), true))
    fprintf(stderr, "could not remove %s\n", folder->c_str());
  return result;
}

}  // namespace bench

#endif  // BENCH_SUPPORT_SCRATCH_FOLDER_MAIN_H_
