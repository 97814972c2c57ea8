// The fixture shared by the tests of a download through the engine library
// (libzarnith3.so loaded with dlopen) onto a disk that fails or a share that
// hangs (zarnith3_disk_test.cc, zarnith3_hung_share_test.cc): the sample
// served over HTTP, the engine and its recorded callbacks, the task's
// figures read on the engine's thread, and the reading of a saved bitmap.
#ifndef TESTS_ZARNITH3_DISK_TEST_FIXTURE_H_
#define TESTS_ZARNITH3_DISK_TEST_FIXTURE_H_

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/md5.h"
#include "gtest/gtest.h"
#include "tests/support/engine_folders_environment.h"
#include "tests/support/engine_params.h"
#include "tests/support/engine_threads.h"
#include "tests/support/http_test_server.h"
#include "tests/support/hung_share.h"
#include "tests/support/process_holdings.h"
#include "tests/support/recording_engine_callback.h"
#include "tests/support/scoped_mount.h"
#include "tests/support/seed_writer.h"
#include "tests/support/test_support.h"
#include "tests/support/write_faults.h"
#include "tests/support/zarnith3_library.h"
#include "vudoz2iderovuv/src/engineBlockLayout.h"
#include "vudoz2iderovuv/src/engineInterface.h"

namespace {

using test::EngineThreads;
using test::EngineThreadsEnd;
using test::ThreadName;

const char kLibraryPath[] = ZARNITH3_LIBRARY;
const int64 kPiece = test::kSeedPieceSize;
// Sixteen pieces; the disk has room for a bit more than six.
const int64 kSampleSize = 16 * kPiece;
const uint64_t kRoom = 6 * kPiece + 5 * kBlockSize;
const unsigned kConnections = 2;

testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new test::EngineFoldersEnvironment("4344"));

typedef test::CompletionRecordingCallback Callback;

// What the engine holds of its task now.
struct TaskFigures {
  int state = -1;
  uint64_t verified = 0;
  uint64_t http_received = 0;
  // Pieces with every block written whose check has not come back: a block
  // at least received (4) and one not verified (below 8).
  int pieces_under_check = 0;
};

class DiskTest : public testing::Test {
 protected:
  DiskTest()
      : served_(folder_.Child("www")), default_save_(folder_.Child("games") + "/") {
    params_ = test::EngineParamsFor(default_save_.c_str());
    params_.task_http_connections = kConnections;
  }

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(library_.Load(kLibraryPath, &error)) << error;
    ASSERT_TRUE(test::WriteFaults::Installed())
        << "the test program does not export its write functions";
    ASSERT_EQ(0, mkdir(served_.c_str(), 0700));
    ASSERT_TRUE(test::WriteSampleFile(served_ + "/sample.bin", kSampleSize, 17, &file_));
    sample_ = test::ReadFile(served_ + "/sample.bin");
    server_.SetRoute("/sample.bin", test::HttpResponse::Ok(sample_));
  }
  void TearDown() override {
    if (library_.loaded())
      library_.StopEngine();
  }

  // Starts the engine, adds the sample's task and starts it.
  void StartDownload() {
    ASSERT_TRUE(library_.StartEngine(&params_, &callback_));
    ASSERT_NO_FATAL_FAILURE(AddAndStart(file_, 9011, "/sample.bin", save_path_));
  }

  // Adds the task of |file|, served at |path|, saving into |folder|, and
  // starts it; however slowly a busy machine answers.
  void AddAndStart(const test::SeedFileInfo& file,
                   int task_id,
                   const std::string& path,
                   const std::string& folder) {
    test::SeedOptions options;
    options.task_id = task_id;
    options.urls = {server_.Url(path)};
    const std::string seed = test::SeedDocument(file, options);
    ASSERT_TRUE(library_.AddTaskEx(file.md5.c_str(), folder.c_str(), nullptr, 0,
                                   seed.data(), static_cast<int>(seed.size())));
    ASSERT_TRUE(callback_.WaitFor("add " + file.md5 + " 0", std::chrono::minutes(5)));
    ASSERT_TRUE(library_.StartTask(file.md5.c_str()));
    ASSERT_TRUE(callback_.WaitFor("start " + file.md5 + " 0", std::chrono::minutes(5)));
  }

  // The task's figures, read on the engine's thread.
  void ReadTask(TaskFigures* out) {
    const int marker = ++marker_;
    // The hook's own, should the engine answer only after the wait below
    // gave up (the test then ends).
    const auto figures = std::make_shared<TaskFigures>();
    callback_.set_user_action_hook(
        [this, marker, figures](IP2SPEngine* engine, int, int a, int) {
          if (a != marker)
            return;
          if (IP2SPTask* task = engine->GetTask(file_.md5.c_str())) {
            figures->state = task->GetState();
            figures->verified = task->GetVerifiedSize();
            std::vector<char> states(static_cast<size_t>(task->GetBlockCount()));
            const int count =
                task->GetBlockStates(states.data(), static_cast<unsigned>(states.size()));
            const int per_piece = static_cast<int>(kPiece / kBlockSize);
            figures->pieces_under_check = 0;
            for (int first = 0; first < count; first += per_piece) {
              const auto begin = states.begin() + first;
              const auto end = states.begin() + std::min(first + per_piece, count);
              figures->pieces_under_check +=
                  std::all_of(begin, end, [](char state) { return state >= 4; }) &&
                  std::any_of(begin, end, [](char state) { return state < 8; });
            }
          }
          figures->http_received = engine->GetHttpReceivedSize(file_.md5.c_str());
        });
    ASSERT_TRUE(library_.UserAction(1, marker, 0));
    // The engine's thread answers in turn, however late a busy machine lets it.
    ASSERT_TRUE(callback_.WaitFor("user 1 " + std::to_string(marker) + " 0",
                                  std::chrono::minutes(5)));
    callback_.set_user_action_hook(nullptr);
    *out = *figures;
  }

  // Waits until |done| holds, or |line| is recorded when |done| is null,
  // for as long as the task's download goes on: it fails only once the task
  // has neither received nor verified a byte, nor changed its state, for
  // kStall, so a busy machine may take as long as it needs while a download
  // that stopped is still told.
  testing::AssertionResult WaitWhileDownloading(
      const std::string& line,
      const std::function<bool(const TaskFigures&)>& done = nullptr) {
    const std::chrono::seconds kStall(60);
    TaskFigures last;
    ReadTask(&last);
    auto moved = std::chrono::steady_clock::now();
    for (;;) {
      if (done ? done(last) : callback_.WaitFor(line, std::chrono::milliseconds(100)))
        return testing::AssertionSuccess();
      if (done)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      TaskFigures now;
      ReadTask(&now);
      if (now.http_received != last.http_received || now.verified != last.verified ||
          now.state != last.state || now.pieces_under_check != last.pieces_under_check) {
        moved = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - moved > kStall) {
        return testing::AssertionFailure()
               << "the download stood still at " << now.verified << " bytes verified, "
               << now.http_received << " received, state " << now.state << " for "
               << kStall.count() << " s; " << testing::PrintToString(callback_.Lines());
      }
      last = now;
    }
  }

  std::vector<std::string> HttpErrors() {
    std::vector<std::string> errors;
    for (const std::string& line : callback_.Lines()) {
      if (line.rfind("http error ", 0) == 0)
        errors.push_back(line);
    }
    return errors;
  }

  test::ScopedTempFolder folder_;
  const std::string served_;
  const std::string default_save_;
  // The save folder of the download.
  std::string save_path_;
  test::SeedFileInfo file_;
  std::string sample_;
  test::HttpTestServer server_;
  test::Zarnith3Library library_;
  EngineParams params_ = {};
  Callback callback_;
  int marker_ = 0;
};

// The blocks of |bbm| (one state byte per block) saved or verified (6 to 8)
// whose bytes |file| does not hold as |sample| does.
inline int BlocksClaimedButNotOnTheFile(const std::string& bbm,
                                        const std::string& file,
                                        const std::string& sample) {
  int claimed_missing = 0;
  for (size_t block = 0; block < bbm.size(); ++block) {
    if (bbm[block] < 6)
      continue;
    const size_t at = block * kBlockSize;
    const size_t size = std::min<size_t>(kBlockSize, sample.size() - at);
    if (file.size() < at + size || file.compare(at, size, sample, at, size) != 0)
      ++claimed_missing;
  }
  return claimed_missing;
}

// The bytes of the blocks of |bbm| saved or verified.
inline int64 ClaimedBytes(const std::string& bbm, int64 file_size) {
  int64 bytes = 0;
  for (size_t block = 0; block < bbm.size(); ++block) {
    if (bbm[block] >= 6)
      bytes +=
          std::min<int64>(kBlockSize, file_size - static_cast<int64>(block) * kBlockSize);
  }
  return bytes;
}

}  // namespace

#endif  // TESTS_ZARNITH3_DISK_TEST_FIXTURE_H_
