/*
 * Runs the engine through engineStart and engineStop and checks what exists between the two calls:
 * the Root with its worker, and the Preferences, Statistics and DynLibManager singletons. Settings
 * reach the engine in two ways, through the EngineParams record and through key/value pairs that
 * may be stored before the start. The tests share process-wide state, so each one has to leave the
 * engine stopped; the RootTest fixture does this in its destructor. The last test stands outside
 * the fixture because it needs settings without a running engine.
 */
#include "engineRoot.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "engineAPI.h"
#include "engineDictionary.h"
#include "engineDynLib.h"
#include "engineHelper.h"
#include "enginePreferences.h"
#include "engineStatistics.h"
#include "gtest/gtest.h"
#include "tests/support/engine_folders_environment.h"
#include "tests/support/engine_params.h"
#include "tests/support/test_support.h"

namespace Engine {
namespace {

// Registered during static initialization, since googletest must know an environment before the
// tests run. Googletest owns the object and deletes it, so it must not be deleted here.
testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new test::EngineFoldersEnvironment());

// Counts the direct entries of the folder without descending into subfolders. The error_code
// overloads keep file system errors from throwing: a folder that cannot be opened counts as 0, and
// an error on the way ends the loop with the count so far.
int CountFiles(const std::string& folder) {
  std::error_code error;
  int count = 0;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return count;
}

// The marker text keeps a missing key apart from a key stored with an empty value.
std::string PairString(const char* key) {
  std::string value;
  if (!getPairValueString(key, &value))
    return "<absent>";
  return value;
}

void SetPairString(const char* key, const std::string& value) {
  setPairValueChar(key, value.data(), static_cast<int>(value.size()));
}

class RootTest : public testing::Test {
 protected:
  RootTest() {
    params_ = test::EngineParamsFor("/downloads/");
    params_.max_download_speed = 1000;
    params_.max_upload_speed = 2000;
    params_.start_p2p_throttler = 0;
  }
  // Runs even when an ASSERT has left the test early, so no Root leaks into the next test. Tests
  // that stop the engine themselves rely on a second engineStop doing nothing.
  ~RootTest() override { engineStop(); }

  // Value-initialized, so a field that the constructor leaves alone is zero and not random.
  EngineParams params_ = {};
};

TEST_F(RootTest, StartCopiesTheRecordAndRunsTheWorker) {
  ASSERT_TRUE(engineStart(&params_, nullptr));
  Root* root = Root::getSingletonPtr();
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->isRunning());
  ASSERT_TRUE(Preferences::getSingletonPtr());
  ASSERT_TRUE(Statistics::getSingletonPtr());
  ASSERT_TRUE(DynLibManager::getSingletonPtr());

  std::string save_path;
  EXPECT_TRUE(Preferences::getSingletonPtr()->save_path_utf8(&save_path));
  EXPECT_EQ("/downloads/", save_path);
  // Starts at 0 so that a getter that writes nothing cannot pass for the expected 2000.
  unsigned int limit = 0;
  EXPECT_TRUE(Preferences::getSingletonPtr()->max_upload_speed(&limit));
  EXPECT_EQ(2000u, limit);

  engineStop();
  EXPECT_FALSE(Root::getSingletonPtr());
  EXPECT_FALSE(Preferences::getSingletonPtr());
  EXPECT_FALSE(Statistics::getSingletonPtr());
  EXPECT_FALSE(DynLibManager::getSingletonPtr());
}

// A second start reports success but ignores its record: the Root stays the same object and the
// save path remains "/downloads/", not "/elsewhere/".
TEST_F(RootTest, SecondStartKeepsTheRunningRoot) {
  ASSERT_TRUE(engineStart(&params_, nullptr));
  Root* root = Root::getSingletonPtr();

  EngineParams other = params_;
  other.save_path_utf8 = "/elsewhere/";
  EXPECT_TRUE(engineStart(&other, nullptr));
  EXPECT_EQ(root, Root::getSingletonPtr());
  std::string save_path;
  Preferences::getSingletonPtr()->save_path_utf8(&save_path);
  EXPECT_EQ("/downloads/", save_path);
}

TEST_F(RootTest, StopWithoutRootDoesNothing) {
  engineStop();
  engineStop();
  EXPECT_FALSE(Root::getSingletonPtr());
}

TEST_F(RootTest, RestartMakesFreshSettingsAndANewBeaconRecord) {
  // The log folder is shared by the tests of this process, so the counts are compared with this
  // starting value and not with fixed numbers.
  const int before = CountFiles(test::EngineFoldersEnvironment::LogFolder());

  ASSERT_TRUE(engineStart(&params_, nullptr));
  setPairValueInt("host/value", 7);
  engineStop();
  EXPECT_EQ(before + 1, CountFiles(test::EngineFoldersEnvironment::LogFolder()));

  EngineParams second = params_;
  second.save_path_utf8 = "/second/";
  ASSERT_TRUE(engineStart(&second, nullptr));
  int value = 0;
  // The pair stored during the first run is gone. Since pairs stored before a start are seen by
  // it, as the next test shows, it is the stop that drops them.
  EXPECT_FALSE(getPairValueInt("host/value", &value));
  std::string save_path;
  Preferences::getSingletonPtr()->save_path_utf8(&save_path);
  EXPECT_EQ("/second/", save_path);
  // The second file is already there while the engine is still running, so it does not depend on
  // the stop.
  EXPECT_EQ(before + 2, CountFiles(test::EngineFoldersEnvironment::LogFolder()));
}

TEST_F(RootTest, PairValuesStoredBeforeTheStartAreSeen) {
  // Must come before engineStart, because the test is about values that a host sets ahead of the
  // engine.
  setPairValueInt("setting/gameid", 5);
  ASSERT_TRUE(engineStart(&params_, nullptr));
  int game_id = 0;
  EXPECT_TRUE(Preferences::getSingletonPtr()->game_id(&game_id));
  EXPECT_EQ(5, game_id);
}

TEST_F(RootTest, StartFillsMissingDefaultPairValues) {
  ASSERT_TRUE(engineStart(&params_, nullptr));
  const std::string servers(kDefaultPingServers);
  // The default holds both servers in one string, split at the first semicolon: the text before it
  // belongs to the first key and the rest to the second.
  const size_t separator = servers.find(';');
  ASSERT_NE(std::string::npos, separator);
  EXPECT_EQ(servers.substr(0, separator), PairString(kPingServer1Key));
  EXPECT_EQ(servers.substr(separator + 1), PairString(kPingServer2Key));
  EXPECT_EQ(kDefaultLogUploadBaseUrl, PairString(kLogUploadBaseUrlKey));
  EXPECT_EQ(0u, std::string(kDefaultLogUploadBaseUrl).find("http:"));
  EXPECT_NE(std::string::npos, std::string(kDefaultLogUploadBaseUrl).find("/__qls.gif"));
}

// The two servers are treated as a pair. With only the first one stored, "mine.local" is
// overwritten and both keys get the defaults.
TEST_F(RootTest, OneMissingPingServerReplacesBoth) {
  SetPairString(kPingServer1Key, "mine.local");
  ASSERT_TRUE(engineStart(&params_, nullptr));
  const std::string servers(kDefaultPingServers);
  EXPECT_EQ(servers.substr(0, servers.find(';')), PairString(kPingServer1Key));
  EXPECT_EQ(servers.substr(servers.find(';') + 1), PairString(kPingServer2Key));
}

TEST_F(RootTest, StoredDefaultsAreKept) {
  SetPairString(kPingServer1Key, "one.local");
  SetPairString(kPingServer2Key, "two.local");
  SetPairString(kLogUploadBaseUrlKey, "http://127.0.0.1/x.gif");
  ASSERT_TRUE(engineStart(&params_, nullptr));
  EXPECT_EQ("one.local", PairString(kPingServer1Key));
  EXPECT_EQ("two.local", PairString(kPingServer2Key));
  EXPECT_EQ("http://127.0.0.1/x.gif", PairString(kLogUploadBaseUrlKey));
}

TEST_F(RootTest, KeepsItsWorkerAliveEverySecond) {
  ASSERT_TRUE(engineStart(&params_, nullptr));
  Root* root = Root::getSingletonPtr();
  // Polls every 50 ms for at most 100 rounds, about 5 seconds, and leaves as soon as the worker
  // has counted once. This avoids a fixed sleep.
  for (int i = 0; i < 100 && root->keep_alive_count() == 0; ++i)
    usleep(50 * 1000);
  EXPECT_GE(root->keep_alive_count(), 1);
  EXPECT_TRUE(root->isRunning());
}

TEST_F(RootTest, StopRightAfterStartEndsTheWorker) {
  ASSERT_TRUE(engineStart(&params_, nullptr));
  Root* root = Root::getSingletonPtr();
  // Stopping the Root directly ends the worker but does not destroy the object, so root may still
  // be read until engineStop removes it.
  EXPECT_TRUE(root->stop());
  EXPECT_FALSE(root->isRunning());
  // engineStop finds the root stopped already: stopping again is harmless.
  engineStop();
  EXPECT_FALSE(Root::getSingletonPtr());
}

TEST_F(RootTest, EngineStubsAnswerNothing) {
  ASSERT_TRUE(engineStart(&params_, nullptr));
  IP2SPEngine* engine = Root::getSingletonPtr();
  const char kKey[] = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(0, engine->GetTaskCount());
  EXPECT_EQ(0, engine->GetDownloadingTaskCount());
  EXPECT_EQ(nullptr, engine->GetTask(kKey));
  // Passes a number where the call above passes a string key, so both overloads are covered.
  EXPECT_EQ(nullptr, engine->GetTask(0u));
  EXPECT_EQ(0, engine->GetHttpClientCount(kKey));
  EXPECT_EQ(0u, engine->GetHttpReceivedSize(kKey));
  EXPECT_EQ(0u, engine->GetP2PReceivedSize(kKey));
  EXPECT_EQ(0u, engine->GetHttpVerifiedSize(kKey));
  EXPECT_EQ(0u, engine->GetP2PVerifiedSize(kKey));
  EXPECT_EQ(0, engine->GetDownloadSpeed(kKey));
  EXPECT_EQ(0, engine->GetHttpReceiveSpeed(kKey));
  EXPECT_EQ(0, engine->GetP2PReceiveSpeed(kKey));
  EXPECT_EQ(0, engine->GetUploadSpeed(kKey));
  // The setter form answers 0 rather than the new or old limit; the check at the end of the test
  // shows that the stored 1000 has not become 5000.
  EXPECT_EQ(0, engine->MaxDownloadSpeed(5000));
  EXPECT_EQ(0, engine->MaxDownloadSpeed());
  EXPECT_EQ(0, engine->MaxUploadSpeed(5000));
  EXPECT_EQ(0, engine->MaxUploadSpeed());
  EXPECT_EQ(0, engine->MaxDownloadingTask(9));
  EXPECT_EQ(0, engine->MaxDownloadingTask());
  EXPECT_EQ(nullptr, engine->SavePathUtf8("/changed/"));
  EXPECT_EQ(nullptr, engine->SavePathUtf8());

  // The settings are untouched by the stubs.
  unsigned int limit = 0;
  Preferences::getSingletonPtr()->max_download_speed(&limit);
  EXPECT_EQ(1000u, limit);
  std::string save_path;
  Preferences::getSingletonPtr()->save_path_utf8(&save_path);
  EXPECT_EQ("/downloads/", save_path);
}

TEST_F(RootTest, KeepsTheCallback) {
  // An arbitrary address with no object behind it. The test compares the pointer only, and it
  // works as long as the engine stores the callback without calling it.
  IP2SPEngineCallback* callback = reinterpret_cast<IP2SPEngineCallback*>(0x1000);
  ASSERT_TRUE(engineStart(&params_, callback));
  EXPECT_EQ(callback, Root::getSingletonPtr()->callback());
}

TEST(EngineGetPreferencesTest, MakesOneSettingsObjectOnDemand) {
  // Needs every earlier engine to be stopped, otherwise the object would not be created by the
  // call below.
  ASSERT_FALSE(Preferences::getSingletonPtr());
  Preferences* first = engineGetPreferences();
  ASSERT_TRUE(first);
  EXPECT_EQ(first, engineGetPreferences());
  EXPECT_EQ(std::string(Preferences::kCategory), first->category());
  // No engineStop follows here, so the test deletes the object itself; its destruction must also
  // clear the singleton pointer.
  delete first;
  EXPECT_FALSE(Preferences::getSingletonPtr());
}

}  // namespace
}  // namespace Engine
