/*
 * Drives a CP2SPEngine through its public interface and checks what reaches the host callback.
 * Commands are posted from the test thread and return at once with accepted or refused, while the
 * outcome arrives later as a callback on the engine's I/O thread, where the recorder turns it into
 * a line of text. Tests therefore synchronise before they compare: they wait for a known line,
 * post a marker command behind the others, or stop the engine. The fixture owns the parameters,
 * the recorder and the engine, and it stops the engine before the other two go away.
 */
#include "engine/p2sp_engine.h"

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engineDictionary.h"
#include "engineHelper.h"
#include "enginePreferences.h"
#include "engineRoot.h"
#include "gtest/gtest.h"
#include "tests/support/engine_folders_environment.h"
#include "tests/support/engine_params.h"
#include "tests/support/recording_engine_callback.h"
#include "tests/support/test_support.h"

namespace {

// 32 lower-case hex digits, the form in which the engine reports keys. The next constant is the
// same key with A to F in upper case, so both name one task.
const char kKey[] = "0123456789abcdef0123456789abcdef";
const char kUpperKey[] = "0123456789ABCDEF0123456789ABCDEF";

// Registered during static initialisation, so the environment is set up before the first test
// runs. GoogleTest takes ownership of the pointer; it must not be deleted here.
testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new test::EngineFoldersEnvironment());

// Records every callback as one line of text, with the thread it came on.
// An optional hook runs inside OnUserAction, as a host's settings code does.
class P2SPEngineTest : public testing::Test {
 protected:
  P2SPEngineTest() {
    params_ = test::EngineParamsFor("/downloads/");
    // Starting values that differ from what the limit tests set later (1000 against 20480, 5000
    // against 3072), so a setter that does nothing shows up as a failure.
    params_.max_download_speed = 1000;
    params_.max_upload_speed = 5000;
    params_.start_p2p_throttler = 0;
  }
  ~P2SPEngineTest() override { StopEngine(); }

  // A failed ASSERT leaves only this helper, not the calling test. The new engine is constructed
  // before reset deletes an old one, so call StopEngine before starting again in the same test.
  void StartEngine(IP2SPEngineCallback* callback) {
    engine_.reset(new CP2SPEngine(&params_, callback));
    ASSERT_TRUE(engine_->Start());
  }
  // Can be called repeatedly: after the first call engine_ is null, so a test may stop the engine
  // itself and the destructor's call then does nothing.
  void StopEngine() {
    if (!engine_)
      return;
    engine_->Stop();
    engine_.reset();
  }
  // Every command posted before this one has been handled when it returns.
  void Drain(int marker) {
    // Action -1 is one that no hook here reacts to. Recorded lines survive an engine restart, so
    // give each drain in a test its own marker; otherwise the awaited line is ambiguous.
    ASSERT_TRUE(engine_->UserAction(-1, marker, 0));
    ASSERT_TRUE(callback_.WaitFor("user -1 " + std::to_string(marker) + " 0"));
  }

  // The engine receives pointers to params_ and callback_. Declaring engine_ last means it is
  // destroyed first, so neither pointer outlives its target.
  EngineParams params_ = {};
  test::RecordingEngineCallback callback_;
  std::unique_ptr<CP2SPEngine> engine_;
};

TEST_F(P2SPEngineTest, StartRunsTheEngineCoreAndStopEndsIt) {
  StartEngine(&callback_);
  EXPECT_TRUE(Engine::Root::getSingletonPtr());
  EXPECT_TRUE(Engine::Root::getSingletonPtr()->isRunning());
  StopEngine();
  EXPECT_FALSE(Engine::Root::getSingletonPtr());
  EXPECT_FALSE(Engine::Preferences::getSingletonPtr());
}

TEST_F(P2SPEngineTest, ConstructedEngineStopsWithoutStart) {
  engine_.reset(new CP2SPEngine(&params_, &callback_));
  // No Start came first, so Stop has to cope with an engine whose core was not brought up.
  engine_->Stop();
  engine_.reset();
  EXPECT_FALSE(Engine::Root::getSingletonPtr());
  EXPECT_TRUE(callback_.Lines().empty());
}

TEST_F(P2SPEngineTest, DeletingARunningEngineStopsIt) {
  StartEngine(&callback_);
  // No Stop call here: the engine's destructor alone has to take the core down.
  engine_.reset();
  EXPECT_FALSE(Engine::Root::getSingletonPtr());
}

TEST_F(P2SPEngineTest, UserActionIsEchoedOnTheIoThread) {
  StartEngine(&callback_);
  EXPECT_TRUE(engine_->UserAction(4, 0, 20480));
  ASSERT_TRUE(callback_.WaitFor("user 4 0 20480"));
  // Guards the index on the next line; an empty list would otherwise be read out of bounds.
  ASSERT_FALSE(callback_.Threads().empty());
  EXPECT_NE(std::this_thread::get_id(), callback_.Threads()[0]);
  EXPECT_EQ(static_cast<IP2SPEngine*>(engine_.get()), callback_.Engines()[0]);
}

// A true return means only that the command was queued. The malformed "Not-A-Key" gets code 5 like
// an unknown key, because code 4 is checked for adds alone, and the lines come back in posting
// order.
TEST_F(P2SPEngineTest, CommandsOnUnknownTasksReportCodeFiveWithTheLowerCaseKey) {
  StartEngine(&callback_);
  EXPECT_TRUE(engine_->StartTask(kUpperKey));
  EXPECT_TRUE(engine_->StopTask(kKey));
  EXPECT_TRUE(engine_->DeleteTask("Not-A-Key"));
  Drain(1);
  EXPECT_EQ((std::vector<std::string>{"start " + std::string(kKey) + " 5",
                                      "stop " + std::string(kKey) + " 5",
                                      "delete not-a-key 5", "user -1 1 0"}),
            callback_.Lines());
}

TEST_F(P2SPEngineTest, AddWithAMalformedKeyIsRefusedWithCodeFour) {
  StartEngine(&callback_);
  // Covers the empty key, lengths 3, 31 and 33, and then three keys of the right length 32 that
  // fail on their characters: a 'g', path characters and a space.
  const struct {
    const char* key;
    const char* reported;
  } kCases[] = {
      {"", ""},
      {"ABC", "abc"},
      {"0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcde"},
      {"0123456789abcdef0123456789abcdef0", "0123456789abcdef0123456789abcdef0"},
      {"0123456789abcdef0123456789abcdeg", "0123456789abcdef0123456789abcdeg"},
      {"../../../../../../../../etc/pass", "../../../../../../../../etc/pass"},
      {"0123456789abcdef 123456789abcdef", "0123456789abcdef 123456789abcdef"},
  };
  // The other arguments are valid, with 4 matching the length of "<x/>", so the key alone causes
  // the refusal, which comes through the callback and not the return value.
  for (const auto& test_case : kCases)
    EXPECT_TRUE(engine_->AddTaskEx(test_case.key, "/downloads/", nullptr, 0, "<x/>", 4));
  Drain(1);

  std::vector<std::string> expected;
  for (const auto& test_case : kCases)
    expected.push_back("add " + std::string(test_case.reported) + " 4");
  expected.push_back("user -1 1 0");
  EXPECT_EQ(expected, callback_.Lines());
}

TEST_F(P2SPEngineTest, AddWithAWellFormedKeyIsAnsweredOnceItsSeedIsRead) {
  StartEngine(&callback_);
  // Both adds and the marker are posted from one I/O-thread turn, so they are
  // handled before the first add's seed is read, whatever the machine's load.
  std::promise<void> posted;
  // Capturing by reference is sound because the test blocks on the future until set_value, the
  // last statement of the lambda, has run.
  engine_->io_service().post([&] {
    EXPECT_TRUE(engine_->AddTaskEx(kUpperKey, "/downloads/", nullptr, 0, nullptr, 0));
    // The bitmap starts with a zero byte, so its size has to travel as an explicit length.
    const char kBitmap[] = {0, 1, 8};
    EXPECT_TRUE(engine_->AddTaskEx(kKey, "/downloads/", kBitmap, 3, "<seed/>", 7));
    EXPECT_TRUE(engine_->UserAction(-1, 1, 0));
    posted.set_value();
  });
  posted.get_future().wait();
  ASSERT_TRUE(callback_.WaitFor("user -1 1 0"));
  // Stopping also lets the waiting seed handler finish, which is why the add line can be expected
  // right after this call.
  StopEngine();
  // The seed is read in a handler of its own, after the drain; the second
  // add of the same key came while the first seed waited and is dropped.
  EXPECT_EQ((std::vector<std::string>{"user -1 1 0", "add " + std::string(kKey) + " 3"}),
            callback_.Lines());
}

TEST_F(P2SPEngineTest, AddRefusesInvalidArgumentsAtOnce) {
  StartEngine(&callback_);
  const char kBytes[] = "abc";
  // Each row breaks exactly one rule and keeps the rest valid. A null pointer is acceptable with
  // length 0, as the first two rows show for the bitmap.
  const struct {
    const char* key;
    const char* save_path;
    const void* bbm;
    int bbm_length;
    const void* seed;
    int seed_length;
  } kCases[] = {
      {nullptr, "/d/", nullptr, 0, kBytes, 3},  // no key
      {kKey, nullptr, nullptr, 0, kBytes, 3},   // no save path
      {kKey, "/d/", kBytes, -1, kBytes, 3},     // negative bitmap length
      {kKey, "/d/", kBytes, 3, kBytes, -5},     // negative seed length
      {kKey, "/d/", nullptr, 3, kBytes, 3},     // bitmap length without bytes
      {kKey, "/d/", kBytes, 3, nullptr, 1},     // seed length without bytes
  };
  for (const auto& c : kCases) {
    EXPECT_FALSE(engine_->AddTaskEx(c.key, c.save_path, c.bbm, c.bbm_length, c.seed,
                                    c.seed_length));
  }
  EXPECT_FALSE(engine_->StartTask(nullptr));
  EXPECT_FALSE(engine_->StopTask(nullptr));
  EXPECT_FALSE(engine_->DeleteTask(nullptr));
  // If a refused call had queued anything, its line would be recorded ahead of the marker.
  Drain(1);
  EXPECT_EQ((std::vector<std::string>{"user -1 1 0"}), callback_.Lines());
}

TEST_F(P2SPEngineTest, HostSetsLimitsFromInsideTheCallback) {
  // The initial values are ones the engine should not return (-1, a non-null pointer, 1 byte), so
  // a call that did not run cannot pass as a zero or null result. The fake pointers are only
  // compared.
  struct Results {
    int download = -1, download_getter = -1;
    int upload_small = -1, upload_zero = -1, upload_large = -1;
    int tasks = -1;
    std::string save_path_before, save_path_after;
    const char* first_buffer = nullptr;
    const char* second_buffer = nullptr;
    int task_count = -1, downloading = -1;
    IP2SPTask* task_by_index = reinterpret_cast<IP2SPTask*>(1);
    IP2SPTask* task_by_key = reinterpret_cast<IP2SPTask*>(1);
    uint64_t received = 1;
    int speed = -1;
  } results;
  // Installed before the engine starts, so it is in place before the I/O thread can call it. The
  // checks after WaitFor rely on the hook having finished by the time the line is seen.
  callback_.set_user_action_hook([&](IP2SPEngine* engine, int action, int a, int b) {
    if (action != 4)
      return;
    results.save_path_before = engine->SavePathUtf8();
    results.download = engine->MaxDownloadSpeed(b);
    results.download_getter = engine->MaxDownloadSpeed();
    // 100 is raised to 3072, 0 is kept as 0, and 40000 is above the floor and stays as it is.
    results.upload_small = engine->MaxUploadSpeed(100);
    results.upload_zero = engine->MaxUploadSpeed(0);
    results.upload_large = engine->MaxUploadSpeed(40000);
    results.tasks = engine->MaxDownloadingTask(5);
    results.first_buffer = engine->SavePathUtf8("/new folder/");
    // Copied into a string at once, because the engine hands out the same buffer on the next call.
    results.save_path_after = results.first_buffer;
    results.second_buffer = engine->SavePathUtf8();
    results.task_count = engine->GetTaskCount();
    results.downloading = engine->GetDownloadingTaskCount();
    results.task_by_index = engine->GetTask(0u);
    results.task_by_key = engine->GetTask(kKey);
    results.received = engine->GetHttpReceivedSize(kKey);
    results.speed = engine->GetDownloadSpeed(kKey);
  });
  StartEngine(&callback_);
  ASSERT_TRUE(engine_->UserAction(4, 0, 20480));
  ASSERT_TRUE(callback_.WaitFor("user 4 0 20480"));

  EXPECT_EQ("/downloads/", results.save_path_before);
  EXPECT_EQ(20480, results.download);
  EXPECT_EQ(20480, results.download_getter);
  EXPECT_EQ(3072, results.upload_small);
  EXPECT_EQ(0, results.upload_zero);
  EXPECT_EQ(40000, results.upload_large);
  EXPECT_EQ(5, results.tasks);
  EXPECT_EQ("/new folder/", results.save_path_after);
  // Both sides are const char*, so this compares addresses, not text.
  EXPECT_EQ(results.first_buffer, results.second_buffer);
  EXPECT_EQ(0, results.task_count);
  EXPECT_EQ(0, results.downloading);
  EXPECT_EQ(nullptr, results.task_by_index);
  EXPECT_EQ(nullptr, results.task_by_key);
  EXPECT_EQ(0u, results.received);
  EXPECT_EQ(0, results.speed);

  // The values set inside the hook must also have reached the preferences. Their singleton exists
  // only while the engine runs, so this has to come before the stop.
  unsigned int value = 0;
  ASSERT_TRUE(Engine::Preferences::getSingletonPtr()->max_download_speed(&value));
  EXPECT_EQ(20480u, value);
  ASSERT_TRUE(Engine::Preferences::getSingletonPtr()->max_downloading_task(&value));
  EXPECT_EQ(5u, value);
  std::string save_path;
  ASSERT_TRUE(Engine::Preferences::getSingletonPtr()->save_path_utf8(&save_path));
  EXPECT_EQ("/new folder/", save_path);
}

TEST_F(P2SPEngineTest, SmallUploadLimitsAreRaisedTo3072) {
  int first = -1, second = -1;
  callback_.set_user_action_hook([&](IP2SPEngine* engine, int action, int a, int b) {
    if (action != 2)
      return;
    first = engine->MaxUploadSpeed(3072);  // differs from 5000: stored
    second = engine->MaxUploadSpeed(1);    // differs from 3072: stored as 3072
  });
  StartEngine(&callback_);
  ASSERT_TRUE(engine_->UserAction(2, 0, 0));
  ASSERT_TRUE(callback_.WaitFor("user 2 0 0"));
  EXPECT_EQ(3072, first);
  EXPECT_EQ(3072, second);
}

TEST_F(P2SPEngineTest, SpeedReportComesEverySecond) {
  StartEngine(&callback_);
  // Waiting for the end line ensures that one whole report was recorded before task lines are
  // ruled out.
  ASSERT_TRUE(callback_.WaitFor("speed end"));
  EXPECT_TRUE(callback_.Count("speed begin") > 0u);
  // No task downloads: nothing between begin and end.
  EXPECT_FALSE(callback_.Count("speed task") > 0u);
}

TEST_F(P2SPEngineTest, WithoutACallbackCommandsAreAcceptedQuietly) {
  StartEngine(nullptr);
  // With a callback this malformed key would produce an "add bad 4" line.
  EXPECT_TRUE(engine_->AddTaskEx("bad", "/d/", nullptr, 0, nullptr, 0));
  EXPECT_TRUE(engine_->StartTask(kKey));
  EXPECT_TRUE(engine_->UserAction(1, 2, 3));
  engine_->output_message("[Nat]: nobody listens\n");
  StopEngine();
  EXPECT_TRUE(callback_.Lines().empty());
}

TEST_F(P2SPEngineTest, OutputMessageGoesToReserved8OnTheCallingThread) {
  StartEngine(&callback_);
  engine_->output_message("[Nat]: line one\n");
  std::thread other([this] { engine_->output_message("[Nat]: line two\n"); });
  // Read before join, since a joined thread object returns the empty id. The join then fixes the
  // order of the two messages.
  const std::thread::id other_id = other.get_id();
  other.join();
  // The engine's own peer network logs on the I/O thread too: keep only the
  // lines written here.
  const std::vector<std::string> all = callback_.Messages();
  // Copied after the messages: a line logged between the two copies can only make this list
  // longer, so all_threads[i] stays in range.
  const std::vector<std::thread::id> all_threads = callback_.MessageThreads();
  std::vector<std::string> messages;
  std::vector<std::thread::id> threads;
  for (size_t i = 0; i < all.size(); ++i) {
    // 11 is the length of "[Nat]: line".
    if (all[i].compare(0, 11, "[Nat]: line") == 0) {
      messages.push_back(all[i]);
      threads.push_back(all_threads[i]);
    }
  }
  EXPECT_EQ((std::vector<std::string>{"[Nat]: line one\n", "[Nat]: line two\n"}), messages);
  EXPECT_EQ((std::vector<std::thread::id>{std::this_thread::get_id(), other_id}), threads);
}

TEST_F(P2SPEngineTest, NoCallbackArrivesAfterStop) {
  StartEngine(&callback_);
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(engine_->UserAction(7, i, 0));
  // No drain comes first, so the stop itself has to work through the 50 queued commands.
  StopEngine();
  const size_t count = callback_.Lines().size();
  EXPECT_EQ(50u, count);  // every posted command ran before the stop
  // Gives a stray late callback time to show up before the count is compared again.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(count, callback_.Lines().size());
}

TEST_F(P2SPEngineTest, StartWaitsForTheIoThread) {
  // Start returns only once the I/O thread runs, so a command posted right
  // after it is handled without any further start-up.
  for (int round = 0; round < 5; ++round) {
    StartEngine(&callback_);
    Drain(round);
    StopEngine();
  }
  EXPECT_EQ(5u, callback_.Lines().size());
}

TEST(P2SPEngineKeyTest, IsValidTaskKey) {
  EXPECT_TRUE(CP2SPEngine::IsValidTaskKey(kKey));
  EXPECT_TRUE(CP2SPEngine::IsValidTaskKey("ffffffffffffffffffffffffffffffff"));
  // Upper case fails here although AddTaskEx accepts kUpperKey, so a key must be lowered before
  // this check.
  EXPECT_FALSE(CP2SPEngine::IsValidTaskKey(kUpperKey));
  EXPECT_FALSE(CP2SPEngine::IsValidTaskKey(""));
  EXPECT_FALSE(CP2SPEngine::IsValidTaskKey(std::string(kKey) + "0"));
  EXPECT_FALSE(CP2SPEngine::IsValidTaskKey(std::string(kKey, 31)));
  // Both strings have the full 32 characters, so only the character test can reject them. The NUL
  // counts towards a std::string's length, and '/' sits directly below '0' in ASCII, at the edge
  // of the digit range.
  EXPECT_FALSE(CP2SPEngine::IsValidTaskKey(std::string(kKey, 31) + '\0'));
  EXPECT_FALSE(CP2SPEngine::IsValidTaskKey(std::string(kKey, 31) + '/'));
}

}  // namespace
