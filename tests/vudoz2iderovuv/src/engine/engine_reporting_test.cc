// What the host reads through IP2SPEngine and IP2SPTask from inside its
// callbacks, the byte counters behind the size and speed queries, the speed
// report of the tick and the statistics reports of a session.

#include <math.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engineStatistics.h"
#include "gtest/gtest.h"
#include "tests/vudoz2iderovuv/src/engine/task_test_util.h"

namespace {

using task_test::kBlock;
using task_test::kPiece;
using task_test::MakeData;
using task_test::RecordingCallback;

// These tests give a started engine tasks and bytes, then read the outcome through the host's
// query interface, the Engine::Statistics singleton and the lines callback_ records. Bytes arrive
// either as bare counts (AddHttpBytes, add_download_bytes, add_upload_bytes), which move the
// counters without any file data, or as real blocks through DeliverPeer and DeliverHttp, which can
// complete a task. Settings in params_ are made before StartEngine, and a task is added before it
// is started. Tests that compare recorded lines call callback_.Take() just before the step they
// check, to drop the earlier ones.
testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new test::EngineFoldersEnvironment());

// Recorded lines carry the key as RecordingCallback shortens it, so an expected line has to
// shorten it the same way.
std::string S(const std::string& key) {
  return RecordingCallback::Short(key);
}

class EngineQueriesTest : public task_test::EngineTest {
 protected:
  // Runs |query| with the engine as the host sees it, on the I/O thread.
  void Query(std::function<void(IP2SPEngine*)> query) {
    // The lambda holds |query| by reference, so this relies on RunOnIo returning only after the
    // lambda has run.
    RunOnIo([&] { query(engine_.get()); });
  }
};

// With one download slot, the three tasks stand in three different states at once: a downloads, b
// waits for the slot and c was never started.
TEST_F(EngineQueriesTest, TaskListAndTaskQueries) {
  params_.max_downloading_task = 1;
  StartEngine();
  // Three full blocks and 7 bytes over: the short tail counts as a block of its own, hence the 4
  // blocks below.
  const std::string data = MakeData(3 * kBlock + 7);
  const std::string a = AddTask(data, 1, "a.bin");
  const std::string b = AddTask(MakeData(kPiece, 2), 2, "b.bin");
  const std::string c = AddTask(MakeData(kPiece, 3), 3, "c.bin");
  Start(a);
  Start(b);  // queued

  Query([&](IP2SPEngine* engine) {
    EXPECT_EQ(3, engine->GetTaskCount());
    EXPECT_EQ(1, engine->GetDownloadingTaskCount());
    // The suffix picks the index overload exactly; a bare 0 would also convert to a null key
    // pointer.
    IP2SPTask* first = engine->GetTask(0u);
    // A failed ASSERT here leaves only the lambda, not the test body around it.
    ASSERT_TRUE(first);
    EXPECT_EQ(a, first->GetKey());
    EXPECT_EQ(first, engine->GetTask(a.c_str()));
    EXPECT_EQ(c, engine->GetTask(2u)->GetKey());
    // The tasks sit at 0 to 2, so 3 is the first index past the end.
    EXPECT_EQ(nullptr, engine->GetTask(3u));
    // Lookup by key is case-sensitive. This proves something only while the key contains a
    // lower-case letter.
    std::string upper = a;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_EQ(nullptr, engine->GetTask(upper.c_str()));
    EXPECT_EQ(nullptr, engine->GetTask(std::string(32, '0').c_str()));

    EXPECT_EQ(1u, first->GetTaskId());
    // 2 is downloading, 3 queued and 1 added but not started.
    EXPECT_EQ(2, first->GetState());
    EXPECT_EQ(3, engine->GetTask(b.c_str())->GetState());
    EXPECT_EQ(1, engine->GetTask(c.c_str())->GetState());
    // An unfinished task reports its name with ".ql" added; the plain name comes back once it is
    // complete.
    EXPECT_STREQ("a.bin.ql", first->GetFileName());
    EXPECT_EQ(data.size(), first->GetFileSize());
    EXPECT_EQ(0u, first->GetVerifiedSize());
    EXPECT_EQ(4, first->GetBlockCount());
    EXPECT_EQ(save_path_, first->GetSavePath());
    // Filled with 9, a value in neither expected result, so an entry the call left unwritten would
    // show.
    char states[4] = {9, 9, 9, 9};
    EXPECT_EQ(4, first->GetBlockStates(states, 4));
    // One connection claimed every block (a run of 4).
    EXPECT_EQ(std::string(4, '\x03'), std::string(states, 4));
    char bitmap[4] = {9, 9, 9, 9};
    EXPECT_EQ(4, first->GetBlockBitmap(bitmap, 4));
    EXPECT_EQ(std::string(4, '\0'), std::string(bitmap, 4));

    EXPECT_EQ(3, engine->GetHttpClientCount(a.c_str()));
    EXPECT_EQ(0, engine->GetHttpClientCount(b.c_str()));
    EXPECT_EQ(0, engine->GetHttpClientCount("unknown"));
  });
}

TEST_F(EngineQueriesTest, QueriesOfAMissingTaskAnswerZero) {
  StartEngine();
  const std::string key(32, '7');
  Query([&](IP2SPEngine* engine) {
    EXPECT_EQ(0u, engine->GetHttpReceivedSize(key.c_str()));
    EXPECT_EQ(0u, engine->GetP2PReceivedSize(key.c_str()));
    EXPECT_EQ(0u, engine->GetHttpVerifiedSize(key.c_str()));
    EXPECT_EQ(0u, engine->GetP2PVerifiedSize(key.c_str()));
    EXPECT_EQ(0, engine->GetDownloadSpeed(key.c_str()));
    EXPECT_EQ(0, engine->GetHttpReceiveSpeed(key.c_str()));
    EXPECT_EQ(0, engine->GetP2PReceiveSpeed(key.c_str()));
    EXPECT_EQ(0, engine->GetUploadSpeed(key.c_str()));
  });
}

TEST_F(EngineQueriesTest, ReceivedBytesFeedTheTotalsAndSpeeds) {
  StartEngine();
  const std::string a = AddTask(MakeData(kPiece, 1), 1, "a.bin");
  const std::string b = AddTask(MakeData(kPiece, 2), 2, "b.bin");
  Start(a);
  Start(b);
  RunOnIo([&] {
    // HTTP bytes are booked by task key, peer and upload bytes by the task id given to AddTask,
    // here 1 for a. The amounts all differ, so a mix-up of counters would show.
    engine_->AddHttpBytes(a, 100000);
    engine_->add_download_bytes(1, 50000);
    engine_->add_upload_bytes(1, 4000);
    engine_->add_download_bytes(999, 1);  // no such task: ignored
  });
  Query([&](IP2SPEngine* engine) {
    EXPECT_EQ(100000u, engine->GetHttpReceivedSize(a.c_str()));
    EXPECT_EQ(50000u, engine->GetP2PReceivedSize(a.c_str()));
    // Speeds depend on timing, so only their sign is checked, while the totals are exact.
    EXPECT_GT(engine->GetDownloadSpeed(a.c_str()), 0);
    EXPECT_GT(engine->GetHttpReceiveSpeed(a.c_str()), 0);
    EXPECT_GT(engine->GetP2PReceiveSpeed(a.c_str()), 0);
    EXPECT_GT(engine->GetUploadSpeed(a.c_str()), 0);
    EXPECT_EQ(0u, engine->GetHttpReceivedSize(b.c_str()));
  });
  Engine::Statistics* statistics = Engine::Statistics::getSingletonPtr();
  // Key "0" holds the sums over all tasks and "1" those of task id 1. Both receive totals are
  // 100000 + 50000 = 150000, not 150001: the byte for id 999 entered neither.
  EXPECT_EQ(100000u, statistics->getTotal("0", Engine::STATID_ALL_HTTP_RECV));
  EXPECT_EQ(50000u, statistics->getTotal("0", Engine::STATID_ALL_P2P_RECV));
  EXPECT_EQ(150000u, statistics->getTotal("0", Engine::STATID_ALL_RECV));
  EXPECT_EQ(4000u, statistics->getTotal("0", Engine::STATID_ALL_UPLOAD));
  EXPECT_EQ(150000u, statistics->getTotal("1", Engine::STATID_RECV_TOTAL));
  EXPECT_EQ(4000u, statistics->getTotal("1", Engine::STATID_UPLOAD_TOTAL));

  // Stopped while another task downloads: speeds gone, totals kept.
  Stop(a);
  Query([&](IP2SPEngine* engine) {
    EXPECT_EQ(0, engine->GetDownloadSpeed(a.c_str()));
    EXPECT_EQ(0, engine->GetUploadSpeed(a.c_str()));
    EXPECT_EQ(100000u, engine->GetHttpReceivedSize(a.c_str()));
    EXPECT_EQ(50000u, engine->GetP2PReceivedSize(a.c_str()));
  });
}

TEST_F(EngineQueriesTest, DeleteReportsTheTotalsThenEndsTheSession) {
  StartEngine();
  const std::string a = AddTask(MakeData(kPiece, 1), 1, "a.bin");
  Start(a);
  RunOnIo([&] {
    engine_->AddHttpBytes(a, 100000);
    engine_->add_download_bytes(1, 50000);
  });
  callback_.Take();
  Delete(a);
  // The order matters: the task's totals are reported before the session's end clears the counters
  // they come from.
  EXPECT_EQ((std::vector<std::string>{"statistics 1 100000 0 50000 0",
                                      "delete " + S(a) + " 0", "session"}),
            callback_.Lines());
  // The session cleared every counter.
  EXPECT_TRUE(Engine::Statistics::getSingletonPtr()->getKeys().empty());
  EXPECT_EQ(0, Engine::Statistics::getSingletonPtr()->session_start());
}

TEST_F(EngineQueriesTest, VerifiedBytesAreCountedBySource) {
  StartEngine();
  const std::string data = MakeData(kPiece);
  const std::string key = AddTask(data, 5, "file.bin");
  Start(key);
  // Peers bring blocks 0 to 2 and HTTP blocks 3 to 7. The uneven split of 3 and 5 would expose
  // swapped sources, and together they make up the whole file.
  for (int block = 0; block < 3; ++block)
    DeliverPeer(key, data, block);
  for (int block = 3; block < 8; ++block)
    DeliverHttp(Connections(key)[0], data, block);
  Query([&](IP2SPEngine* engine) {
    EXPECT_EQ(5u * kBlock, engine->GetHttpVerifiedSize(key.c_str()));
    EXPECT_EQ(3u * kBlock, engine->GetP2PVerifiedSize(key.c_str()));
    IP2SPTask* task = engine->GetTask(key.c_str());
    // 5 is the state of a completed task.
    EXPECT_EQ(5, task->GetState());
    EXPECT_EQ(static_cast<uint64_t>(kPiece), task->GetVerifiedSize());
    EXPECT_STREQ("file.bin", task->GetFileName());
  });
  Engine::Statistics* statistics = Engine::Statistics::getSingletonPtr();
  EXPECT_EQ(5u * kBlock, statistics->getTotal("0", Engine::STATID_ALL_HTTP_VERIFIED));
  EXPECT_EQ(3u * kBlock, statistics->getTotal("0", Engine::STATID_ALL_P2P_VERIFIED));
}

TEST_F(EngineQueriesTest, TheStopOfTheEngineReportsTheSession) {
  StartEngine();
  const std::string a = AddTask(MakeData(kPiece, 1), 1, "a.bin");
  Start(a);
  RunOnIo([&] { engine_->AddHttpBytes(a, 1234); });
  callback_.Take();
  StopEngine();
  // Here the session line comes before the task's statistics, the reverse of the order on
  // deletion.
  EXPECT_EQ((std::vector<std::string>{"session", "statistics 1 1234 0 0 0"}),
            callback_.Lines());
}

TEST_F(EngineQueriesTest, SpeedReportNamesEachDownloadingTask) {
  params_.max_downloading_task = 1;
  StartEngine();
  const std::string a = AddTask(MakeData(kPiece, 1), 1, "a.bin");
  const std::string b = AddTask(MakeData(kPiece, 2), 2, "b.bin");
  Start(a);
  Start(b);  // queued: not in the report
  callback_.Take();
  // Nothing here asks for a report; the tick makes it. Waiting for its last line means the whole
  // report has been recorded.
  ASSERT_TRUE(callback_.WaitFor("speed end"));
  std::vector<std::string> lines = callback_.AllLines();
  const auto begin = std::find(lines.begin(), lines.end(), "speed begin");
  ASSERT_NE(lines.end(), begin);
  // Guards the two reads past |begin| below. As the end line directly follows a's line, the queued
  // b cannot have been named.
  ASSERT_GE(lines.end() - begin, 3);
  EXPECT_EQ("speed task " + S(a), *(begin + 1));
  EXPECT_EQ("speed end", *(begin + 2));
}

TEST(SessionRateTest, RatesOverTheSessionTime) {
  // The rate is bytes over seconds with the fraction dropped, 10 / 3.0 giving 3, and then cut to
  // its low 32 bits: 2^32 + 5 gives 5 and 2^40 gives 0. A time that is zero, negative or NAN gives
  // 0; NAN fails every ordered comparison, so a check for seconds <= 0 alone would let it through.
  const struct {
    uint64 bytes;
    double seconds;
    unsigned int rate;
  } kCases[] = {
      {1000, 2.0, 500},     {10, 3.0, 3},
      {0, 5.0, 0},          {1000, 0.0, 0},              // no time has passed
      {1000, -1.5, 0},                                   // the clock went back
      {1000, NAN, 0},       {(1ull << 32) + 5, 1.0, 5},  // the low 32 bits
      {1ull << 40, 1.0, 0},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(c.rate, CP2SPEngine::SessionRate(c.bytes, c.seconds))
        << c.bytes << " " << c.seconds;
}

}  // namespace
