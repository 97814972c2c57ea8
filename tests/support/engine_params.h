// The engine's start record for tests: every text empty (never null), every
// number 0 and no server lists, so that a test sets only what it is about.
//
//   EngineParams params = test::EngineParamsFor(save_path.c_str());
//   params.task_http_connections = 0;
#ifndef TESTS_SUPPORT_ENGINE_PARAMS_H_
#define TESTS_SUPPORT_ENGINE_PARAMS_H_

#include "vudoz2iderovuv/src/engineInterface.h"

namespace test {

// |save_path_utf8| must outlive the record's use.
inline EngineParams EngineParamsFor(const char* save_path_utf8 = "") {
  EngineParams params = {};
  params.seed_url_prefix = "";
  params.save_path_utf8 = save_path_utf8;
  params.log_file_url = "";
  params.log_file_part_name = "";
  params.minidump_file_url = "";
  params.minidump_file_part_name = "";
  return params;
}

}  // namespace test

#endif  // TESTS_SUPPORT_ENGINE_PARAMS_H_
