// CP2SPEngine as the peer network sees it, through ql::nat::ExchangeInterface:
// the task list, the configuration, bitmaps, block allocation against a
// peer's bitmap of a given length, reads and writes of blocks (writes only
// for tasks handed to peers and blocks inside their files), a failed piece
// sending the task's sessions asking again, traffic counters,
// log lines and notices, and the deletion of the engine through the
// interface.

#include "p2p/exchange_interface.h"

#include <algorithm>
#include <string>
#include <vector>

#include "engine/p2sp_engine.h"
#include "engineHelper.h"
#include "enginePreferences.h"
#include "engineStatistics.h"
#include "gtest/gtest.h"
#include "tests/vudoz2iderovuv/src/engine/task_test_util.h"

namespace {

using task_test::kBlock;
using task_test::MakeData;

// Initialising this constant registers the environment before main starts the tests, so its set-up
// comes ahead of the first test. GoogleTest takes ownership of the pointer, and nothing here may
// delete it.
testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new test::EngineFoldersEnvironment());

// Also records the peer network's log lines and task notices.
class PeerCallback : public task_test::RecordingCallback {
 public:
  void OnReserved8(const char* text) override { messages.push_back(text); }
  // Key and value are joined by one space, so a notice of 5 for a task is stored as its key
  // followed by " 5", the form LogLinesAndNotices compares with.
  void OnReserved9(const char* key, int value) override {
    notices.push_back(std::string(key) + " " + std::to_string(value));
  }

  // No lock guards these vectors. While the engine runs its own peer network may still add lines,
  // which is why LogLinesAndNotices copies messages on the I/O thread.
  std::vector<std::string> messages;
  std::vector<std::string> notices;
};

// A test sets params_ first, then calls StartPeerEngine, and from there reaches the engine through
// exchange_ inside RunOnIo. The helpers wrap the calls that need a filled record, so that a test
// can compare plain values.
class ExchangeInterfaceTest : public task_test::EngineTest {
 protected:
  // The engine calls peer_callback_ until it stops.
  ~ExchangeInterfaceTest() override { StopEngine(); }

  // params_ has to be complete before this call; the tests change limits, thresholds and server
  // lists only ahead of it. exchange_ is the same object that engine_ owns, seen through its
  // interface, so it must not be deleted or used after engine_ lets go.
  void StartPeerEngine() {
    StartEngine(&peer_callback_);
    exchange_ = engine_.get();
  }

  // The record starts with three bytes of 9, so a get_bbm that left the vector alone would return
  // those. An empty result for an unknown task therefore shows that the old content was cleared.
  std::vector<unsigned char> Bbm(uint64 task_id) {
    ql::nat::bbm_record record;
    record.task_id = task_id;
    record.bbm.assign(3, 9);
    RunOnIo([&] { exchange_->get_bbm(record); });
    return record.bbm;
  }
  // The interface reports no result for a write. A test learns whether the block was taken from
  // the bitmap afterwards, or by reading the block back.
  void WriteBlock(uint64 task_id, int index, const std::string& data) {
    ql::nat::write_block_record record;
    record.task_id = task_id;
    record.index = index;
    record.data = data;
    RunOnIo([&] { exchange_->write_block(record); });
  }
  // Block |block| of |data|.
  static std::string BlockOf(const std::string& data, int block) {
    // substr cuts the last block to what is left: of 40000 bytes, block 1 starts at 32768 and has
    // 7232. A block that starts past the end of the data would throw, so out-of-range cases pass
    // some other block's bytes.
    return data.substr(static_cast<size_t>(block) * kBlock, kBlock);
  }
  uint64 Total(uint64 key, int id) {
    return Engine::Statistics::getSingletonPtr()->getTotal(key, id);
  }

  // As a member of the derived fixture this is destroyed before the base fixture's members, among
  // them the engine. The destructor's body must stop the engine while the callback still exists.
  PeerCallback peer_callback_;
  ql::nat::ExchangeInterface* exchange_ = nullptr;
};

TEST_F(ExchangeInterfaceTest, TaskListHoldsEveryTaskInCreationOrder) {
  // With a single slot, a keeps it and b has to queue, which puts tasks in different states into
  // the list.
  params_.max_downloading_task = 1;
  StartPeerEngine();
  const std::string a = AddTask(MakeData(1000, 1), 11, "a.bin");
  const std::string b = AddTask(MakeData(1000, 2), 7, "b.bin");
  const std::string c = AddTask(MakeData(1000, 3), 30, "c.bin");
  const std::string d = AddTask(MakeData(1000, 4), 2, "d.bin");
  Start(a);  // downloading
  Start(b);  // queued
  Start(c);
  Stop(c);  // stopped; d stays created
  EXPECT_EQ(CDownloadTask::STATE_QUEUED, State(b));
  EXPECT_EQ(CDownloadTask::STATE_STOPPED, State(c));

  // The two stale ids must vanish, so the call replaces the vector's content and does not append.
  // The expected order 11, 7, 30, 2 is neither rising nor falling, so a list sorted by id would
  // fail.
  std::vector<uint64> ids = {99, 98};
  RunOnIo([&] { exchange_->get_task_list(ids); });
  EXPECT_EQ((std::vector<uint64>{11, 7, 30, 2}), ids);

  Delete(b);
  RunOnIo([&] { exchange_->get_task_list(ids); });
  EXPECT_EQ((std::vector<uint64>{11, 30, 2}), ids);
}

TEST_F(ExchangeInterfaceTest, ConfigCarriesTheClientIdAndServerLists) {
  const P2SPServerParam cis[] = {{1, 0x7f000001, 8000, 1}, {2, 0x0a000002, 8001, 2}};
  const P2SPServerParam tunnels[] = {{9, 0xc0a80001, 9000, 0}};
  params_.cis_list = cis;
  params_.cis_count = 2;
  params_.tunnel_list = tunnels;
  params_.tunnel_count = 1;
  StartPeerEngine();

  ql::nat::peer_config config;
  // get_config must leave the version as it finds it, but replace the lists: five entries go in
  // and two come out.
  config.version = 77;
  config.cis_list.resize(5);
  RunOnIo([&] { exchange_->get_config(config); });
  EXPECT_EQ(std::stoull(engineGetClientIdString()), config.client_id);
  EXPECT_EQ(77u, config.version);
  ASSERT_EQ(2u, config.cis_list.size());
  EXPECT_EQ(2, config.cis_list[1].id);
  EXPECT_EQ(0x0a000002u, config.cis_list[1].ip);
  EXPECT_EQ(8001, config.cis_list[1].port);
  EXPECT_EQ(2, config.cis_list[1].isp);
  EXPECT_EQ(8000, config.cis_list[0].port);
  ASSERT_EQ(1u, config.tunnel_list.size());
  EXPECT_EQ(0xc0a80001u, config.tunnel_list[0].ip);

  // A client id without digits gives 0.
  const struct {
    std::string text;
    uint64 id;
  } kIds[] = {{"123", 123}, {"", 0}, {"none", 0}, {"18446744073709551615", ~0ull}};
  // The same config is filled again for each id, with the preference changed in the same
  // I/O-thread call that reads it. The largest id has all 64 bits set, so it must be parsed as
  // unsigned.
  for (const auto& c : kIds) {
    RunOnIo([&] {
      Engine::Preferences::getSingletonPtr()->set_client_id(c.text);
      exchange_->get_config(config);
    });
    EXPECT_EQ(c.id, config.client_id) << c.text;
  }
}

TEST_F(ExchangeInterfaceTest, ConfigWithoutServersHasEmptyLists) {
  StartPeerEngine();
  ql::nat::peer_config config;
  config.cis_list.resize(2);
  config.tunnel_list.resize(3);
  RunOnIo([&] { exchange_->get_config(config); });
  EXPECT_TRUE(config.cis_list.empty());
  EXPECT_TRUE(config.tunnel_list.empty());
}

TEST_F(ExchangeInterfaceTest, BbmIsACopyOfTheTaskStates) {
  // The value is a file size above which a task uses peers. At 0, even the small files of these
  // tests qualify.
  params_.start_p2p_throttler = 0;
  StartPeerEngine();
  // Five whole blocks and ten bytes more make six bitmap entries, as the short tail counts as a
  // block of its own.
  const std::string key = AddTask(MakeData(5 * kBlock + 10), 42, "file.bin");
  std::vector<unsigned char> expected;
  RunOnIo([&] { Task(key)->CopyBlockStates(expected); });
  EXPECT_EQ(6u, expected.size());
  EXPECT_EQ(expected, Bbm(42));
  EXPECT_TRUE(Bbm(43).empty());
}

TEST_F(ExchangeInterfaceTest, AllocBlockOnlyChoosesBlocksInsideThePeersBitmap) {
  params_.start_p2p_throttler = 0;
  StartPeerEngine();
  const std::string key = AddTask(MakeData(10 * kBlock), 42, "file.bin");
  const std::vector<unsigned char> has_all(10, 8);
  const std::vector<unsigned char> has_none(10, 3);
  const std::vector<unsigned char> longer(25, 8);
  // This gives the zero-length case a valid pointer, apart from the case that passes null. Both
  // must find nothing.
  const unsigned char kNone = 0;
  const struct {
    const char* what;
    uint64 task_id;
    const unsigned char* peer_bbm;
    size_t length;
    int hint;
    bool found;
    int below;  // the chosen block is below this; -1: index is |hint| unchanged
  } kCases[] = {
      {"first three blocks", 42, has_all.data(), 3, 0, true, 3},
      {"first three again", 42, has_all.data(), 3, 2, true, 3},
      {"nothing sent", 42, nullptr, 0, 0, false, 0},
      {"a length of 0", 42, &kNone, 0, 0, false, 0},
      {"one block, not received", 42, has_none.data(), 1, 0, false, 0},
      {"nothing received", 42, has_none.data(), 10, 0, false, 0},
      {"negative hint", 42, has_all.data(), 10, -5, true, 10},
      {"more than the file", 42, longer.data(), 25, 20, true, 10},
      {"unknown task", 43, has_all.data(), 10, 7, false, -1},
  };
  // One task serves all cases, so a block chosen in one stays marked as downloading in the next.
  // The first two cases use up two of blocks 0 to 2; a fourth case limited to those three would
  // find none free.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ql::nat::alloc_record record;
    record.task_id = c.task_id;
    record.peer_bbm = c.peer_bbm;
    record.peer_bbm_length = c.length;
    record.index = c.hint;
    bool found = false;
    RunOnIo([&] { found = exchange_->alloc_block(record); });
    EXPECT_EQ(c.found, found);
    // There are three outcomes: an unknown task leaves index at the hint (7 stays 7), a known task
    // with nothing to offer sets it to -1, and a success gives a block within the bitmap and the
    // file.
    if (c.below == -1) {
      EXPECT_EQ(c.hint, record.index);
    } else if (!c.found) {
      EXPECT_EQ(-1, record.index);
    } else {
      EXPECT_GE(record.index, 0);
      EXPECT_LT(record.index, c.below);
      EXPECT_EQ(BBMFLAG_P2P_DOWNLOADING, Bbm(42)[record.index]);
    }
  }
}

TEST_F(ExchangeInterfaceTest, ReadAndWriteBlocksOfATaskHandedToPeers) {
  params_.start_p2p_throttler = 0;
  StartPeerEngine();
  const std::string data = MakeData(40000);
  const std::string key = AddTask(data, 42, "file.bin");
  Start(key);
  ASSERT_EQ(2u, Bbm(42).size());

  // A block the task does not hold yet is not served.
  ql::nat::read_block_record read;
  read.task_id = 42;
  read.index = 1;
  bool ok = true;
  RunOnIo([&] { ok = exchange_->read_block(read); });
  EXPECT_FALSE(ok);
  EXPECT_TRUE(read.data.empty());

  // Block 1 from a peer is written; read back, it is the file's last 7232
  // bytes.
  WriteBlock(42, 1, BlockOf(data, 1));
  // States from BBMFLAG_P2P_COMPLETE upwards count as held, so the check is a lower bound and not
  // an exact value.
  EXPECT_LE(BBMFLAG_P2P_COMPLETE, Bbm(42)[1]);
  RunOnIo([&] { ok = exchange_->read_block(read); });
  EXPECT_TRUE(ok);
  EXPECT_EQ(7232u, read.data.size());
  EXPECT_EQ(BlockOf(data, 1), read.data);

  // Block 0 completes the file.
  WriteBlock(42, 0, BlockOf(data, 0));
  // Completion is reported some time after the last write returns, so the file is compared only
  // once the notice has come. Blocks must still be readable from the finished task.
  EXPECT_TRUE(peer_callback_.WaitFor("complete " +
                                     task_test::RecordingCallback::Short(key) + " 5"));
  EXPECT_EQ(data, test::ReadFile(save_path_ + "file.bin"));
  read.index = 0;
  RunOnIo([&] { ok = exchange_->read_block(read); });
  EXPECT_TRUE(ok);
  EXPECT_EQ(BlockOf(data, 0), read.data);

  // Outside the file, and for an unknown task: false and no data.
  const struct {
    // As signed 32-bit numbers the two large indexes are negative, the last one -1, so a check
    // against the upper end alone would let them through after such a conversion.
    uint64 task_id;
    uint32 index;
  } kMisses[] = {{42, 2}, {42, 0x80000000u}, {42, 0xffffffffu}, {43, 0}};
  for (const auto& miss : kMisses) {
    read.task_id = miss.task_id;
    read.index = miss.index;
    // Each miss starts with old data in the record, which a failed read has to clear.
    read.data = "left over";
    RunOnIo([&] { ok = exchange_->read_block(read); });
    EXPECT_FALSE(ok) << miss.index;
    EXPECT_TRUE(read.data.empty());
  }
}

TEST_F(ExchangeInterfaceTest, ABlockIsReadIntoACallersBufferAsReadBlockGivesIt) {
  params_.start_p2p_throttler = 0;
  StartPeerEngine();
  const std::string data = MakeData(40000);
  const std::string key = AddTask(data, 42, "file.bin");
  Start(key);
  WriteBlock(42, 1, BlockOf(data, 1));
  std::vector<unsigned char> buffer(kBlock + 1, 0xEE);
  const struct Case {
    uint64 task_id;
    uint32 index;
    // Room is all or nothing: 7232 bytes take the last block, while 7231 give 0 and not a
    // shortened read.
    uint32 room;
    uint32 read;
  } cases[] = {
      {42, 1, kBlock, 7232},  // the short last block
      {42, 1, 7232, 7232},    // exactly room for it
      {42, 1, 7231, 0},       // no room for it
      {42, 0, kBlock, 0},     // not held yet
      {42, 2, kBlock, 0},     // outside the file
      {43, 1, kBlock, 0},     // an unknown task
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.task_id << " " << c.index << " " << c.room);
    uint32 read = 1;
    RunOnIo([&] {
      read = exchange_->read_block_into(c.task_id, c.index, buffer.data(), c.room);
    });
    EXPECT_EQ(c.read, read);
    if (read != 0) {
      EXPECT_EQ(BlockOf(data, static_cast<int>(c.index)),
                std::string(buffer.begin(), buffer.begin() + read));
    }
  }
}

TEST_F(ExchangeInterfaceTest, ARunOfHeldWholeBlocksIsReadInOneGo) {
  params_.start_p2p_throttler = 0;
  StartPeerEngine();
  const std::string data = MakeData(4 * kBlock + 100);
  const std::string key = AddTask(data, 42, "file.bin");
  Start(key);
  // Block 3 is left out on purpose, as a gap between the held whole blocks and the 100-byte tail
  // in block 4.
  for (int block : {0, 1, 2, 4})
    WriteBlock(42, block, BlockOf(data, block));
  // A run succeeds only if every block in it is held and has exactly the given size. For first
  // 0xffffffff and count 2, a 32-bit sum wraps round to 1, so a bounds check on that sum would
  // wrongly pass.
  const struct Case {
    uint64 task_id;
    uint32 first;
    uint32 count;
    uint32 size;
    bool read;
  } cases[] = {
      {42, 0, 3, kBlock, true},
      {42, 2, 1, kBlock, true},
      {42, 1, 3, kBlock, false},           // block 3 is not held
      {42, 4, 1, kBlock, false},           // the short last block
      {42, 0, 2, kBlock - 1, false},       // another size
      {42, 0, 0, kBlock, false},           // nothing
      {42, 0xffffffffu, 2, kBlock, false},  // past every index
      {43, 0, 1, kBlock, false},           // an unknown task
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.task_id << " " << c.first << " " << c.count);
    std::vector<std::vector<unsigned char>> buffers(4, std::vector<unsigned char>(kBlock, 0xEE));
    std::vector<unsigned char*> into;
    for (auto& buffer : buffers)
      into.push_back(buffer.data());
    // Starting from the opposite of the expected answer means that only the call itself can make
    // the check pass.
    bool read = !c.read;
    RunOnIo([&] {
      read = exchange_->read_blocks_into(c.task_id, c.first, c.count, c.size, into.data());
    });
    EXPECT_EQ(c.read, read);
    for (uint32 i = 0; read && i < c.count; ++i) {
      EXPECT_EQ(BlockOf(data, static_cast<int>(c.first + i)),
                std::string(buffers[i].begin(), buffers[i].end()));
    }
  }
}

TEST_F(ExchangeInterfaceTest, BlocksThatTheTaskDoesNotTakeAreDropped) {
  // Files above 50000 bytes use peers: only the larger task is handed to the
  // peer network.
  params_.start_p2p_throttler = 50000;
  StartPeerEngine();
  const std::string small = MakeData(40000, 1);
  const std::string large = MakeData(3 * kBlock - 100, 2);
  const std::string s = AddTask(small, 1, "small.bin");
  const std::string l = AddTask(large, 2, "large.bin");
  const std::string idle = AddTask(MakeData(3 * kBlock, 3), 3, "idle.bin");
  Start(s);
  Start(l);
  // The bitmaps are taken after the starts, so that later differences can come only from the
  // writes.
  const std::vector<unsigned char> small_before = Bbm(1);
  const std::vector<unsigned char> large_before = Bbm(2);
  const std::vector<unsigned char> idle_before = Bbm(3);

  // The large file has 98204 bytes, so its last block holds 32668. A full block of 32768 is
  // therefore too long at index 2, though it would fit at 0 or 1.
  const struct {
    const char* what;
    uint64 task_id;
    int index;
    std::string data;
  } kDropped[] = {
      {"task not handed to peers", 1, 0, BlockOf(small, 0)},
      {"task never started", 3, 0, std::string(kBlock, 'x')},
      {"negative index", 2, -1, BlockOf(large, 0)},
      {"index past the file", 2, 3, BlockOf(large, 0)},
      {"far past the file", 2, 0x7fffffff, BlockOf(large, 0)},
      {"short block", 2, 0, BlockOf(large, 0).substr(1)},
      {"long block", 2, 1, BlockOf(large, 1) + "x"},
      {"last block too long", 2, 2, BlockOf(large, 1)},
      {"more than a block", 2, 0, std::string(kBlock + 1, 'x')},
      {"empty", 2, 0, std::string()},
      {"unknown task", 9, 0, BlockOf(large, 0)},
  };
  // All three bitmaps are compared after each write, so a block that landed in the wrong task
  // would show too.
  for (const auto& c : kDropped) {
    SCOPED_TRACE(c.what);
    WriteBlock(c.task_id, c.index, c.data);
    EXPECT_EQ(small_before, Bbm(1));
    EXPECT_EQ(large_before, Bbm(2));
    EXPECT_EQ(idle_before, Bbm(3));
  }

  // The last block of the peer task, at its size, is taken.
  WriteBlock(2, 2, BlockOf(large, 2));
  EXPECT_LE(BBMFLAG_P2P_COMPLETE, Bbm(2)[2]);
}

TEST_F(ExchangeInterfaceTest, APieceThatFailsItsCheckSendsThePeerNetworkAskingAgain) {
  params_.start_p2p_throttler = 0;
  StartPeerEngine();
  const std::string data = MakeData(40000);
  const std::string key = AddTask(data, 42, "file.bin");
  Start(key);
  // Lines logged while the task was starting are thrown away, so the count below covers only the
  // failed piece.
  log_.Take();
  // A wrong byte in block 1 fails the one piece: both blocks are free again
  // and the task's sessions are told.
  std::string wrong = BlockOf(data, 1);
  wrong[0] = static_cast<char>(wrong[0] ^ 0x5A);
  WriteBlock(42, 0, BlockOf(data, 0));
  WriteBlock(42, 1, wrong);
  // The piece is checked after WriteBlock has returned, so the bitmap and the log are read only
  // once that work is through.
  Drain();
  EXPECT_EQ(std::vector<unsigned char>(2, BBMFLAG_P2P_IDLE), Bbm(42));
  const std::vector<std::string> calls = log_.Take();
  // One line is expected for the whole piece, not one for each of its two blocks.
  EXPECT_EQ(1, std::count(calls.begin(), calls.end(), "peer blocks returned 42"));
  // A piece that passes returns nothing.
  WriteBlock(42, 0, BlockOf(data, 0));
  WriteBlock(42, 1, BlockOf(data, 1));
  EXPECT_TRUE(peer_callback_.WaitFor("complete " +
                                     task_test::RecordingCallback::Short(key) + " 5"));
  Drain();
  for (const std::string& line : log_.Take())
    EXPECT_EQ(std::string::npos, line.find("blocks returned")) << line;
}

TEST_F(ExchangeInterfaceTest, TrafficCountersOfPeers) {
  StartPeerEngine();
  const std::string key = AddTask(MakeData(kBlock), 42, "file.bin");
  Start(key);
  // Bytes reported for the unknown task 43 must not reach the overall totals: those stay at 1000
  // and 700, not 6000 and 5700.
  RunOnIo([&] {
    exchange_->add_download_bytes(42, 1000);
    exchange_->add_download_bytes(43, 5000);  // no such task
    exchange_->add_upload_bytes(42, 700);
    exchange_->add_upload_bytes(43, 5000);
  });
  uint64_t p2p_received = 0;
  uint64_t http_received = 0;
  int p2p_speed = 0;
  int upload_speed = 0;
  RunOnIo([&] {
    p2p_received = engine_->GetP2PReceivedSize(key.c_str());
    http_received = engine_->GetHttpReceivedSize(key.c_str());
    p2p_speed = engine_->GetP2PReceiveSpeed(key.c_str());
    upload_speed = engine_->GetUploadSpeed(key.c_str());
  });
  EXPECT_EQ(1000u, p2p_received);
  EXPECT_EQ(0u, http_received);
  // Key 0 holds the sums over all tasks, other keys are task ids. Peer bytes count as received in
  // general as well as from peers, but not as HTTP traffic.
  const struct {
    uint64 key;
    int id;
    uint64 total;
  } kTotals[] = {
      {42, Engine::STATID_P2P_RECV, 1000},       {42, Engine::STATID_RECV, 1000},
      {42, Engine::STATID_P2P_RECV_TOTAL, 1000}, {42, Engine::STATID_RECV_TOTAL, 1000},
      {42, Engine::STATID_UPLOAD, 700},          {42, Engine::STATID_UPLOAD_TOTAL, 700},
      {0, Engine::STATID_ALL_P2P_RECV, 1000},    {0, Engine::STATID_ALL_RECV, 1000},
      {0, Engine::STATID_ALL_UPLOAD, 700},       {0, Engine::STATID_ALL_HTTP_RECV, 0},
      {43, Engine::STATID_P2P_RECV_TOTAL, 0},
  };
  for (const auto& t : kTotals)
    EXPECT_EQ(t.total, Total(t.key, t.id)) << t.key << " " << t.id;
  // A speed depends on timing, so only its being above zero is checked.
  EXPECT_LT(0, p2p_speed);
  EXPECT_LT(0, upload_speed);
}

TEST_F(ExchangeInterfaceTest, LogLinesAndNotices) {
  StartPeerEngine();
  RunOnIo([&] {
    exchange_->output_message("[Nat]: before any task\n");
    exchange_->notify_task(42, 3);  // no such task: nothing
  });
  const std::string key = AddTask(MakeData(kBlock), 42, "file.bin");
  RunOnIo([&] {
    // The interface names the task by its number, while the callback gets the task's key string.
    exchange_->notify_task(42, 5);
    exchange_->on_nat_to_peer(1, 42, true, 2);  // ends in the interface
  });
  // The engine's own peer network logs through the same door.
  std::vector<std::string> messages;
  RunOnIo([&] { messages = peer_callback_.messages; });
  EXPECT_EQ(1, std::count(messages.begin(), messages.end(), "[Nat]: before any task\n"));
  // Exactly one notice may be there: the one sent before task 42 existed was dropped, and
  // on_nat_to_peer adds none.
  EXPECT_EQ((std::vector<std::string>{key + " 5"}), peer_callback_.notices);
}

TEST_F(ExchangeInterfaceTest, BandwidthRequestsThroughTheInterface) {
  StartPeerEngine();
  // The quotas are summed, so a grant in several parts would still have to add up to the amount
  // asked for.
  struct Peer : public IDownloadThrottleable, public IUploadThrottleable {
    void OnDownloadQuota(unsigned bytes) override { down += bytes; }
    void OnUploadQuota(unsigned bytes) override { up += bytes; }
    unsigned down = 0;
    unsigned up = 0;
  } peer;
  RunOnIo([&] {
    // No limits: granted at once.
    exchange_->request_download_bytes(&peer, 32816);
    exchange_->request_send_bytes(&peer, 32774);
    exchange_->cancel_request_download_bytes(&peer);
    exchange_->cancel_request_send_bytes(&peer);
  });
  EXPECT_EQ(32816u, peer.down);
  EXPECT_EQ(32774u, peer.up);
}

TEST_F(ExchangeInterfaceTest, TheEngineIsDeletedThroughTheInterface) {
  // This engine is made with new and kept out of engine_, because the test deletes it itself and
  // the fixture must not do so again.
  CP2SPEngine* engine = new CP2SPEngine(&params_, &peer_callback_);
  ASSERT_TRUE(engine->Start());
  EXPECT_NE(nullptr, Engine::Preferences::getSingletonPtr());
  engine->Stop();
  ql::nat::ExchangeInterface* exchange = engine;
  // Deleting through the base pointer reaches the engine's own destructor only because the
  // interface's destructor is virtual. Stop comes first, so the engine is no longer running when
  // it goes.
  delete exchange;
  // The whole engine went, the engine core with it.
  EXPECT_EQ(nullptr, Engine::Preferences::getSingletonPtr());
}

}  // namespace
