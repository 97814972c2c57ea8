// Two engine processes (zarnith3_host) that find each other through the
// rendezvous server double on 127.0.0.1 and complete one file from each other
// alone, each getting exactly what it lacked: each holds half of it (partial
// file and saved block bitmap) and has no HTTP connections. An engine left
// incomplete serves until it is told to stop.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/rendezvous_server.h"
#include "tests/support/seed_writer.h"
#include "tests/support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kHostPath[] = ZARNITH3_HOST;
const char kLibraryPath[] = ZARNITH3_LIBRARY;
const int64 kBlockSize = 32768;
const char kVerifiedBlock = 8;
// Sixteen pieces of 256 KiB.
const int64 kFileSize = 16 * test::kSeedPieceSize;
const char kDurations[] =
    "tick_ms=50,reply_ms=2000,ping_ticks=2,cycle_ticks=4,check_ms=100,"
    "server_idle_ms=600000";

// One engine process and the half of the file it starts with.
struct Engine {
  std::string name;
  std::string client_id;
  int64 held_from;  // the first held byte; a multiple of the piece size
  int64 held_to;
  std::string save;
  std::string output;
  pid_t pid = -1;
  int status = -1;
  bool exited = false;
};

class TwoEnginePeerTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, access(kLibraryPath, R_OK)) << kLibraryPath;
    ASSERT_TRUE(rendezvous_.Start());
    ASSERT_TRUE(
        test::WriteSampleFile(folder_.Child("sample.bin"), kFileSize, 31, &file_));
    data_ = test::ReadFile(folder_.Child("sample.bin"));
    ASSERT_EQ(static_cast<size_t>(kFileSize), data_.size());
    test::SeedOptions options;
    options.task_id = 7311;
    // Nothing listens there, and no HTTP connection is opened anyway.
    options.urls = {"http://127.0.0.1:9/sample.bin"};
    options.file_md5_attribute = true;
    ASSERT_TRUE(
        test::WriteFile(folder_.Child("seed.xml"), test::SeedDocument(file_, options)));
  }

  void TearDown() override {
    for (Engine& engine : engines_) {
      if (engine.pid > 0 && !engine.exited) {
        kill(engine.pid, SIGKILL);
        test::WaitForExit(engine.pid);
      }
    }
  }

  // Writes the engine's partial file and bitmap and starts its process.
  void Start(Engine* engine) {
    engine->save = folder_.Child("save_" + engine->name);
    engine->output = folder_.Child(engine->name + ".out");
    ASSERT_EQ(0, mkdir(engine->save.c_str(), 0700));
    std::string partial(data_.size(), '\0');
    std::copy(data_.begin() + engine->held_from, data_.begin() + engine->held_to,
              partial.begin() + engine->held_from);
    ASSERT_TRUE(test::WriteFile(engine->save + "/" + file_.name + ".ql", partial));
    std::string bbm(static_cast<size_t>(kFileSize / kBlockSize), '\0');
    for (int64 block = engine->held_from / kBlockSize;
         block < engine->held_to / kBlockSize; ++block) {
      bbm[static_cast<size_t>(block)] = kVerifiedBlock;
    }
    const std::string bbm_path = folder_.Child(engine->name + ".bbm");
    ASSERT_TRUE(test::WriteFile(bbm_path, bbm));
    const std::vector<std::string> argv = {
        kHostPath,
        "--seed",
        folder_.Child("seed.xml"),
        "--save",
        engine->save,
        "--bbm",
        bbm_path,
        "--state-dir",
        folder_.Child("state_" + engine->name),
        "--library",
        kLibraryPath,
        "--client-id",
        engine->client_id,
        "--rendezvous",
        "127.0.0.1:" + std::to_string(rendezvous_.port()),
        "--peer-threshold",
        std::to_string(kFileSize / 2),
        "--connections",
        "0",
        "--timeout",
        "120",
        "--serve-seconds",
        "240",
        "--quiet",
        "--verify"};
    engine->pid = test::SpawnWithOutput(argv, engine->output);
    ASSERT_GT(engine->pid, 0);
  }

  // Waits until every engine has printed |line| or one of them has ended.
  bool WaitForAll(const std::string& line) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(150);
    for (;;) {
      bool all = true;
      for (Engine& engine : engines_) {
        if (test::ReadFile(engine.output).find(line) != std::string::npos)
          continue;
        all = false;
        int status = 0;
        if (waitpid(engine.pid, &status, WNOHANG) == engine.pid) {
          engine.exited = true;
          engine.status = status;
          return false;
        }
      }
      if (all)
        return true;
      if (Clock::now() >= deadline)
        return false;
      // Polls the children's output; the engines' own pace sets the time.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  test::ScopedTempFolder folder_;
  test::RendezvousServer rendezvous_;
  test::SeedFileInfo file_;
  std::string data_;
  std::vector<Engine> engines_;
};

TEST_F(TwoEnginePeerTest, TwoEnginesCompleteOneFileFromEachOther) {
  test::ScopedEnvironment durations("QUILLON_NAT_DURATIONS", kDurations);
  engines_ = {{"b", "710002", 0, kFileSize / 2},
              {"a", "710001", kFileSize / 2, kFileSize}};
  for (Engine& engine : engines_)
    ASSERT_NO_FATAL_FAILURE(Start(&engine));

  const bool verified = WaitForAll("verified " + file_.md5);
  for (Engine& engine : engines_) {
    SCOPED_TRACE(engine.name + ": " + test::ReadFile(engine.output));
    EXPECT_TRUE(verified);
    if (!engine.exited) {
      kill(engine.pid, SIGTERM);
      engine.status = test::WaitForExit(engine.pid);
      engine.exited = true;
    }
    ASSERT_TRUE(WIFEXITED(engine.status));
    EXPECT_EQ(0, WEXITSTATUS(engine.status));
    // Every byte the engine lacked came from the other one.
    EXPECT_NE(std::string::npos,
              test::ReadFile(engine.output)
                  .find(", 0 HTTP errors, " + std::to_string(kFileSize / 2) +
                        " bytes verified from peers\n"));
    test::SeedFileInfo finished;
    ASSERT_TRUE(test::DescribeFile(engine.save + "/" + file_.name, &finished));
    EXPECT_EQ(file_.md5, finished.md5);
  }
  // Both logged in to the rendezvous server for the task.
  EXPECT_GE(rendezvous_.Count("login"), 2u);
}

}  // namespace

TEST_F(TwoEnginePeerTest, AnIncompleteEngineServesUntilTold) {
  test::ScopedEnvironment durations("QUILLON_NAT_DURATIONS", kDurations);
  engines_ = {{"b", "710002", 0, kFileSize / 2}};
  ASSERT_NO_FATAL_FAILURE(Start(&engines_[0]));
  // It asks for peers, finds none and goes on serving.
  ASSERT_TRUE(rendezvous_.WaitFor("login"));
  Engine& engine = engines_[0];
  kill(engine.pid, SIGTERM);
  engine.status = test::WaitForExit(engine.pid);
  engine.exited = true;
  const std::string output = test::ReadFile(engine.output);
  SCOPED_TRACE(output);
  ASSERT_TRUE(WIFEXITED(engine.status));
  EXPECT_EQ(0, WEXITSTATUS(engine.status));
  EXPECT_NE(std::string::npos,
            output.find("/" + std::to_string(kFileSize) + " bytes verified, http 0,"));
}
