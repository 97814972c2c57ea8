// The engine parameters tests start an engine (or the engine library) with:
// every text set, so that nothing reads a null pointer, and values that keep
// a test's engine to itself. Tests change the fields they are about.
// Plain data; any thread.
#ifndef TESTS_SUPPORT_ENGINE_PARAMS_H_
#define TESTS_SUPPORT_ENGINE_PARAMS_H_

#include "vudoz2iderovuv/src/engineInterface.h"

namespace test {

// Seeds under "http://127.0.0.1/seeds/", listen port 7000, downloads into
// |save_path_utf8| (which must outlive the engine's start), no speed limits,
// no peers (start_p2p_throttler at its largest), 2 downloading tasks, 3 HTTP
// connections per task, empty upload URLs and part names, no servers.
inline EngineParams EngineParamsFor(const char* save_path_utf8) {
  EngineParams params = {};
  params.seed_url_prefix = "http://127.0.0.1/seeds/";
  params.listen_port = 7000;
  params.save_path_utf8 = save_path_utf8;
  params.max_download_speed = 0;
  params.max_upload_speed = 0;
  params.start_p2p_throttler = 0xffffffffu;
  params.max_downloading_task = 2;
  params.task_http_connections = 3;
  params.log_file_url = "";
  params.log_file_part_name = "";
  params.minidump_file_url = "";
  params.minidump_file_part_name = "";
  return params;
}

}  // namespace test

#endif  // TESTS_SUPPORT_ENGINE_PARAMS_H_
