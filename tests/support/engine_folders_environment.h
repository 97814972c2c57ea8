// A test environment that gives the whole test program private data,
// settings, home and runtime folders (XDG_DATA_HOME, XDG_CONFIG_HOME, HOME,
// XDG_RUNTIME_DIR) and a fixed engine client number. Set once for the process, before anything looks them up: the path
// service and the engine library keep what they found first.
//
//   testing::Environment* const g_environment =
//       testing::AddGlobalTestEnvironment(new test::EngineFoldersEnvironment());
#ifndef TESTS_SUPPORT_ENGINE_FOLDERS_ENVIRONMENT_H_
#define TESTS_SUPPORT_ENGINE_FOLDERS_ENVIRONMENT_H_

#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "tests/support/test_support.h"

namespace test {

class EngineFoldersEnvironment : public testing::Environment {
 public:
  explicit EngineFoldersEnvironment(const char* client_id = "4242")
      : client_id_(client_id) {}

  void SetUp() override {
    folder_.reset(new ScopedTempFolder());
    setenv("XDG_DATA_HOME", folder_->Child("data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", folder_->Child("config").c_str(), 1);
    setenv("HOME", folder_->Child("home").c_str(), 1);
    mkdir(folder_->Child("home").c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", folder_->Child("runtime").c_str(), 1);
    mkdir(folder_->Child("runtime").c_str(), 0700);
    // The engine's client number override.
    setenv("QUILLON_ENGINE_CLIENT_ID", client_id_.c_str(), 1);
  }
  void TearDown() override { folder_.reset(); }

  // Where the engine keeps its beacon records.
  static std::string LogFolder() {
    return std::string(getenv("XDG_DATA_HOME")) + "/quillon/cvd/log";
  }

 private:
  const std::string client_id_;
  std::unique_ptr<ScopedTempFolder> folder_;
};

}  // namespace test

#endif  // TESTS_SUPPORT_ENGINE_FOLDERS_ENVIRONMENT_H_
