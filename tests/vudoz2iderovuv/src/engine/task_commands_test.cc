// The engine's task commands driven through CP2SPEngine: adds with their
// result codes, starts, the queue at the limit of downloading tasks, stops,
// deletes, HTTP connection errors and completion, with seeds, bitmaps and
// target files on disk. HTTP connections and the peer network are fakes that
// record what the engine asks of them; blocks are handed in through the
// engine's connection path or the task's peer path.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/file_lock.h"
#include "tests/support/read_only_path.h"
#include "tests/vudoz2iderovuv/src/engine/task_test_util.h"

namespace {

using task_test::FakeHttpConnection;
using task_test::FileExists;
using task_test::kBlock;
using task_test::kPiece;
using task_test::MakeData;
using task_test::RecordingCallback;
using task_test::SeedFor;
using task_test::SeedText;

testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new test::EngineFoldersEnvironment());

std::string S(const std::string& key) {
  return RecordingCallback::Short(key);
}

class TaskCommandsTest : public task_test::EngineTest {
 protected:
  void AddText(const std::string& key,
               const std::string& seed,
               const std::string& save_path) {
    EXPECT_TRUE(engine_->AddTaskEx(key.c_str(), save_path.c_str(), nullptr, 0,
                                   seed.data(), static_cast<int>(seed.size())));
  }
  // Sets the limit of downloading tasks from inside a callback, as a host
  // does.
  void SetLimit(int limit) {
    callback_.set_user_action_hook([limit](IP2SPEngine* engine, int action, int, int) {
      if (action == 17)
        engine->MaxDownloadingTask(limit);
    });
    EXPECT_TRUE(engine_->UserAction(17, 0, 0));
    Drain();
    callback_.set_user_action_hook(nullptr);
  }
  // On the I/O thread, |connection| asks the engine for room for a request
  // under the download limit (FakeHttpConnection::AskForRoom): the room.
  uint64_t Ask(FakeHttpConnection* connection) {
    uint64_t room = 0;
    RunOnIo([&] { room = connection->AskForRoom(engine_.get()); });
    return room;
  }
  // Holds the file like another process that denies sharing.
  int HoldFile(const std::string& path) {
    test::WriteFile(path, "held by someone else");
    const int fd = open(path.c_str(), O_RDWR);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(platform::TryLockFile(fd));
    return fd;
  }
};

TEST_F(TaskCommandsTest, AddAnswersEachResultCode) {
  StartEngine();
  const std::string data = MakeData(kPiece + 1);
  const std::string key = task_test::KeyOf(data);
  const SeedText good = SeedFor(data, 42, "file.bin");
  SeedText version_one = good;
  version_one.version = 1;
  SeedText short_digests = SeedFor(MakeData(100), 43, "one.bin");
  short_digests.digests.resize(31);
  SeedText escaping_name = SeedFor(data, 44, "../escape.bin");
  SeedText nested_name = SeedFor(data, 45, "sub/file.bin");
  const struct {
    std::string key;
    std::string seed;
    std::string save_path;
    int code;
  } kCases[] = {
      {key, good.Text(), save_path_, 0},
      {key, good.Text(), save_path_, 1},
      {std::string(32, 'a'), "this is not XML", save_path_, 3},
      {std::string(32, 'b'), std::string(), save_path_, 3},
      {std::string(32, 'c'), version_one.Text(), save_path_, 4},
      {std::string(32, 'd'), short_digests.Text(), save_path_, 4},
      {std::string(32, 'e'), escaping_name.Text(), save_path_, 4},
      {std::string(32, 'f'), nested_name.Text(), save_path_, 4},
      {std::string(31, '1') + "2", good.Text(), "", 4},
  };
  std::vector<std::string> expected;
  for (const auto& c : kCases) {
    AddText(c.key, c.seed, c.save_path);
    Drain();
    expected.push_back("add " + S(c.key) + " " + std::to_string(c.code));
  }
  EXPECT_EQ(expected, callback_.Lines());
  EXPECT_EQ(1, engine_->GetTaskCount());
  EXPECT_EQ(CDownloadTask::STATE_CREATED, State(key));
  // Nothing was made outside the save folder, nor inside it for a refused
  // seed.
  EXPECT_FALSE(FileExists(folder_.path() + "/escape.bin.ql"));
  EXPECT_FALSE(FileExists(folder_.path() + "/escape.bin"));
  EXPECT_FALSE(FileExists(save_path_));
}

TEST_F(TaskCommandsTest, ASecondAddBeforeTheSeedIsHandledIsDropped) {
  StartEngine();
  const std::string data = MakeData(1000);
  const std::string key = task_test::KeyOf(data);
  const std::string seed = SeedFor(data, 42, "file.bin").Text();
  RunOnIo([&] {
    // Both adds are queued behind this handler, so the second comes while
    // the first seed waits.
    AddText(key, seed, save_path_);
    AddText(key, seed, save_path_);
  });
  Drain();
  EXPECT_EQ((std::vector<std::string>{"add " + S(key) + " 0"}), callback_.Lines());
  AddText(key, seed, save_path_);
  Drain();
  EXPECT_EQ("add " + S(key) + " 1", callback_.Lines().back());
}

TEST_F(TaskCommandsTest, StartMakesTheFileAndTheHttpConnections) {
  params_.task_http_connections = 3;
  StartEngine();
  const std::string data = MakeData(20 * kBlock);
  const std::string key = AddTask(data, 42, "file.bin");
  Start(key);
  EXPECT_EQ("start " + S(key) + " 0", callback_.Lines().back());
  EXPECT_EQ(CDownloadTask::STATE_DOWNLOADING, State(key));
  EXPECT_TRUE(FileExists(save_path_ + "file.bin.ql"));
  // The blocks split evenly among the connections (7, 7 and 6), the seed's
  // URLs taken in turn.
  const std::string k = S(key);
  EXPECT_EQ((std::vector<std::string>{
                "create " + k + "#0 http://127.0.0.1:1/a 0 32768",
                "create " + k + "#1 http://127.0.0.1:1/b 7 32768",
                "create " + k + "#2 http://127.0.0.1:1/a 14 32768",
            }),
            log_.Take());
  EXPECT_EQ(3, engine_->GetHttpClientCount(key.c_str()));
  // Peers are not used for this file.
  for (const std::string& line : log_.Take())
    EXPECT_NE(0u, line.find("peer"));
}

TEST_F(TaskCommandsTest, AFileOfThreeBlocksGetsOneConnectionPerBlock) {
  params_.task_http_connections = 9;
  StartEngine();
  const std::string key = AddTask(MakeData(3 * kBlock), 42, "small.bin");
  Start(key);
  // No two connections fetch the same block.
  ASSERT_EQ(3u, Connections(key).size());
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(static_cast<int>(i), Connections(key)[i]->params().block) << i;
}

TEST_F(TaskCommandsTest, AConnectionThatCannotBeMadeIsSkipped) {
  params_.task_http_connections = 3;
  factory_.set_throw_at_index(1);
  StartEngine();
  const std::string data = MakeData(20 * kBlock);
  const std::string key = AddTask(data, 42, "file.bin");
  Start(key);
  EXPECT_EQ("start " + S(key) + " 0", callback_.Lines().back());
  ASSERT_EQ(2u, Connections(key).size());
  EXPECT_EQ(0, Connections(key)[0]->GetIndex());
  EXPECT_EQ(2, Connections(key)[1]->GetIndex());
  // The blocks the missing connection was to fetch go to the others: asking
  // for more, block by block, they fetch the whole file.
  for (int round = 0; round < 40 && State(key) != CDownloadTask::STATE_COMPLETED;
       ++round) {
    for (FakeHttpConnection* connection : Connections(key)) {
      int block = connection->current_block();
      int size = 0;
      bool found = false;
      RunOnIo([&] { found = engine_->AllocHttpRange(connection, &block, &size); });
      if (found)
        DeliverHttp(connection, data, block);
    }
  }
  EXPECT_EQ(CDownloadTask::STATE_COMPLETED, State(key));
}

// A task whose save folder went away is started again once the folder is
// back: the bitmap is made anew, and so are the connections' spans, so that
// no connection asks for blocks another has just taken.
TEST_F(TaskCommandsTest, AResumeAfterTheFolderWentAwayStartsTheSpansAnew) {
  params_.task_http_connections = 2;
  StartEngine();
  const std::string data = MakeData(4 * kPiece);
  const std::string key = AddTask(data, 42, "file.bin");
  Start(key);
  const std::vector<FakeHttpConnection*> connections = Connections(key);
  ASSERT_EQ(2u, connections.size());
  ASSERT_EQ(0, connections[0]->params().block);
  ASSERT_EQ(16, connections[1]->params().block);
  RunOnIo([&] {
    // Connection 0 asked for its whole span.
    EXPECT_EQ(16u * kBlock, Task(key)->HttpRequestEnd(0, 0, 16 * kBlock));
  });
  test::RemoveTree(save_path_);
  // The first piece's bitmap cannot be saved: the task stops.
  for (int block = 0; block < 8; ++block)
    DeliverHttp(connections[0], data, block);
  ASSERT_EQ(CDownloadTask::STATE_STOPPED, State(key));
  const std::vector<std::string> lines = callback_.Lines();
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(),
                                   "start " + S(key) + " " +
                                       std::to_string(P2SPE_SAVE_FOLDER_MISSING)))
      << testing::PrintToString(lines);

  ASSERT_EQ(0, mkdir(save_path_.c_str(), 0700));
  Start(key);
  ASSERT_EQ(CDownloadTask::STATE_DOWNLOADING, State(key));
  RunOnIo([&] {
    // Connection 1 asks first, from the start of the file.
    int first = 0;
    int size = 0;
    ASSERT_TRUE(engine_->AllocHttpRange(connections[1], &first, &size));
    const uint64 first_end = Task(key)->HttpRequestEnd(1, first, 64 * kBlock);
    ASSERT_GT(first_end, static_cast<uint64>(first) * kBlock);
    int second = 0;
    ASSERT_TRUE(engine_->AllocHttpRange(connections[0], &second, &size));
    const uint64 second_end = Task(key)->HttpRequestEnd(0, second, 64 * kBlock);
    ASSERT_GT(second_end, static_cast<uint64>(second) * kBlock);
    // The two requests do not overlap.
    EXPECT_TRUE(second_end <= static_cast<uint64>(first) * kBlock ||
                static_cast<uint64>(second) * kBlock >= first_end)
        << first << "-" << first_end / kBlock << " and " << second << "-"
        << second_end / kBlock;
  });
}

// The save folder is moved away while the task downloads and another
// folder, holding an older partial file of the task, is put in its place:
// at the end that file does not take the final name, nor is the task
// complete; it stops naming another file in its file's place (22, not a
// missing folder), and its next start resumes from the file in the folder
// now, checking it again and fetching what does not match.
TEST_F(TaskCommandsTest, OnlyTheFileTheTaskWroteTakesItsFinalName) {
  StartEngine();
  const std::string data = MakeData(2 * kPiece);
  const std::string folder = save_path_.substr(0, save_path_.size() - 1);
  const std::string other = folder_.Child("other");
  ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
  ASSERT_EQ(0, mkdir(other.c_str(), 0700));
  std::string older = data;
  std::fill(older.begin() + kPiece, older.end(), '\0');
  ASSERT_TRUE(test::WriteFile(other + "/file.bin.ql", older));
  const std::string key = AddTask(data, 42, "file.bin");
  Start(key);
  const std::vector<FakeHttpConnection*> connections = Connections(key);
  ASSERT_FALSE(connections.empty());
  for (int block = 0; block < 15; ++block)
    DeliverHttp(connections[0], data, block);
  ASSERT_EQ(0, rename(folder.c_str(), folder_.Child("moved").c_str()));
  ASSERT_EQ(0, rename(other.c_str(), folder.c_str()));
  callback_.Take();
  DeliverHttp(connections[0], data, 15);
  const std::string k = S(key);
  const std::vector<std::string> lines = callback_.Lines();
  EXPECT_NE(lines.end(),
            std::find(lines.begin(), lines.end(),
                      "start " + k + " " + std::to_string(P2SPE_SAVE_FILE_REPLACED)))
      << testing::PrintToString(lines);
  EXPECT_EQ(0, std::count_if(lines.begin(), lines.end(),
                             [](const std::string& line) {
                               return line.compare(0, 9, "complete ") == 0;
                             }))
      << testing::PrintToString(lines);
  EXPECT_EQ(CDownloadTask::STATE_STOPPED, State(key));
  EXPECT_FALSE(FileExists(save_path_ + "file.bin"));
  EXPECT_TRUE(older == test::ReadFile(save_path_ + "file.bin.ql"));

  Start(key);
  EXPECT_EQ(CDownloadTask::STATE_DOWNLOADING, State(key));
  for (int block = 8; block < 16; ++block)
    DeliverHttp(connections[0], data, block);
  EXPECT_EQ(CDownloadTask::STATE_COMPLETED, State(key));
  EXPECT_TRUE(data == test::ReadFile(save_path_ + "file.bin"));
  EXPECT_FALSE(FileExists(save_path_ + "file.bin.ql"));
}

// A download whose folder refuses its final name at the end stops with the
// folder's error (19). Each start after that answers once: with that error
// while the folder still refuses the name, without checking the file again,
// and once the folder takes it, with 0 and the completion at once.
TEST_F(TaskCommandsTest, AFinishedFileWhoseNameIsRefusedAnswersEachStartOnce) {
  // The start answers and completions among the callback's lines.
  auto answers = [this] {
    std::vector<std::string> kept;
    for (const std::string& line : callback_.Lines()) {
      if (line.compare(0, 6, "start ") == 0 || line.compare(0, 9, "complete ") == 0)
        kept.push_back(line);
    }
    return kept;
  };
  StartEngine();
  const std::string data = MakeData(2 * kPiece);
  ASSERT_EQ(0, mkdir(save_path_.c_str(), 0700));
  const std::string key = AddTask(data, 43, "named.bin");
  Start(key);
  const std::vector<FakeHttpConnection*> connections = Connections(key);
  ASSERT_FALSE(connections.empty());
  for (int block = 0; block < 15; ++block)
    DeliverHttp(connections[0], data, block);
  test::ReadOnlyPath read_only(save_path_);
  std::string reason;
  if (!read_only.Apply(&reason))
    GTEST_SKIP() << reason;
  callback_.Take();
  DeliverHttp(connections[0], data, 15);
  const std::string refused =
      "start " + S(key) + " " + std::to_string(P2SPE_SAVE_FOLDER_NOT_WRITABLE);
  EXPECT_EQ((std::vector<std::string>{refused}), answers());
  EXPECT_EQ(CDownloadTask::STATE_STOPPED, State(key));

  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    callback_.Take();
    Start(key);
    Drain();
    EXPECT_EQ((std::vector<std::string>{refused}), answers());
    size_t rechecks = 1;
    RunOnIo([&] {
      rechecks = Task(key)->pieces_to_recheck() + engine_->pending_piece_checks();
    });
    EXPECT_EQ(0u, rechecks);
    EXPECT_TRUE(data == test::ReadFile(save_path_ + "named.bin.ql"));
  }

  read_only.Restore();
  callback_.Take();
  Start(key);
  Drain();
  const std::vector<std::string> lines = answers();
  ASSERT_EQ(2u, lines.size()) << testing::PrintToString(lines);
  EXPECT_EQ("start " + S(key) + " 0", lines[0]);
  EXPECT_EQ(0u, lines[1].find("complete " + S(key)));
  EXPECT_EQ(CDownloadTask::STATE_COMPLETED, State(key));
  EXPECT_TRUE(data == test::ReadFile(save_path_ + "named.bin"));
  EXPECT_FALSE(FileExists(save_path_ + "named.bin.ql"));
}

TEST_F(TaskCommandsTest, StartFailuresLeaveTheTaskCreated) {
  StartEngine();
  const std::string data = MakeData(kBlock, 1);
  const std::string held_data = MakeData(kBlock, 2);
  // Task 1's folder cannot exist (a plain file is in the way); task 2's
  // file is held by someone else.
  const std::string blocked = folder_.path() + "/blocked";
  ASSERT_TRUE(test::WriteFile(blocked, "plain file"));
  const std::string key = task_test::KeyOf(data);
  AddText(key, SeedFor(data, 1, "a.bin").Text(), blocked + "/");
  const std::string held_key = AddTask(held_data, 2, "b.bin");
  mkdir(save_path_.c_str(), 0700);
  const int fd = HoldFile(save_path_ + "b.bin.ql");
  callback_.Take();

  Start(key);
  Start(held_key);
  Start(std::string(32, '0'));
  EXPECT_EQ((std::vector<std::string>{"start " + S(key) + " 6",
                                      "start " + S(held_key) + " 17", "start 0000 5"}),
            callback_.Lines());
  EXPECT_EQ(CDownloadTask::STATE_CREATED, State(key));
  EXPECT_EQ(CDownloadTask::STATE_CREATED, State(held_key));
  EXPECT_EQ("held by someone else", test::ReadFile(save_path_ + "b.bin.ql"));
  EXPECT_TRUE(log_.Take().empty());
  // Once the other holder lets go, the start succeeds.
  close(fd);
  Start(held_key);
  EXPECT_EQ("start " + S(held_key) + " 0", callback_.Lines().back());
  EXPECT_EQ(static_cast<size_t>(kBlock), test::ReadFile(save_path_ + "b.bin.ql").size());
}

TEST_F(TaskCommandsTest, QueueAtTheLimit) {
  params_.max_downloading_task = 1;
  StartEngine();
  const std::string a = AddTask(MakeData(kPiece, 1), 1, "a.bin");
  const std::string b = AddTask(MakeData(kPiece, 2), 2, "b.bin");
  callback_.Take();
  Start(a);
  Start(b);
  EXPECT_EQ(CDownloadTask::STATE_QUEUED, State(b));
  EXPECT_FALSE(FileExists(save_path_ + "b.bin.ql"));
  EXPECT_TRUE(Connections(b).empty());
  Stop(a);
  EXPECT_EQ((std::vector<std::string>{"start " + S(a) + " 0", "start " + S(b) + " 7",
                                      "stop " + S(a) + " 0", "start " + S(b) + " 0"}),
            callback_.Lines());
  EXPECT_EQ(CDownloadTask::STATE_STOPPED, State(a));
  EXPECT_EQ(CDownloadTask::STATE_DOWNLOADING, State(b));
  EXPECT_EQ(3u, Connections(b).size());
  // A stopped task started at the limit is queued too.
  Start(a);
  EXPECT_EQ("start " + S(a) + " 7", callback_.Lines().back());
  EXPECT_EQ(CDownloadTask::STATE_QUEUED, State(a));
}

TEST_F(TaskCommandsTest, AQueuedTaskStoppedBeforeItRanStartsForReal) {
  params_.max_downloading_task = 1;
  params_.start_p2p_throttler = 0;  // peers for every file
  StartEngine();
  const std::string a = AddTask(MakeData(kPiece, 1), 1, "a.bin");
  const std::string b = AddTask(MakeData(kPiece, 2), 2, "b.bin");
  Start(a);
  Start(b);  // queued
  Stop(b);   // stopped before it ever ran
  Stop(a);
  log_.Take();
  callback_.Take();

  Start(b);
  EXPECT_EQ((std::vector<std::string>{"start " + S(b) + " 0"}), callback_.Lines());
  EXPECT_EQ(CDownloadTask::STATE_DOWNLOADING, State(b));
  EXPECT_TRUE(FileExists(save_path_ + "b.bin.ql"));
  const std::vector<std::string> calls = log_.Take();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(0u, calls[0].find("create " + S(b) + "#0 "));
  EXPECT_EQ("peer add 2", calls[calls.size() - 2]);
  EXPECT_EQ("peer resume 2", calls.back());
}

TEST_F(TaskCommandsTest, StopAndStartAgainResumeTheSameConnectionsAndPeers) {
  params_.task_http_connections = 2;
  params_.start_p2p_throttler = 0;
  StartEngine();
  const std::string key = AddTask(MakeData(kPiece), 7, "file.bin");
  Start(key);
  const std::string k = S(key);
  // With peers the HTTP side is half the file, which half depends on a draw.
  std::vector<std::string> calls = log_.Take();
  ASSERT_EQ(4u, calls.size());
  EXPECT_EQ(0u, calls[0].find("create " + k + "#0 http://127.0.0.1:1/a "));
  EXPECT_EQ(0u, calls[1].find("create " + k + "#1 http://127.0.0.1:1/b "));
  EXPECT_EQ("peer add 7", calls[2]);
  EXPECT_EQ("peer resume 7", calls[3]);
  Stop(key);
  EXPECT_EQ(
      (std::vector<std::string>{"peer pause 7", "stop " + k + "#0", "stop " + k + "#1"}),
      log_.Take());
  EXPECT_EQ(CDownloadTask::STATE_STOPPED, State(key));
  // The stopped task keeps its connections.
  EXPECT_EQ(2, engine_->GetHttpClientCount(key.c_str()));
  Start(key);
  EXPECT_EQ((std::vector<std::string>{"restart " + k + "#0", "restart " + k + "#1",
                                      "peer resume 7"}),
            log_.Take());
  EXPECT_EQ((std::vector<std::string>{"add " + k + " 0", "start " + k + " 0",
                                      "stop " + k + " 0", "start " + k + " 0"}),
            callback_.Lines());
  // Starting a downloading task does nothing.
  Start(key);
  EXPECT_EQ(4u, callback_.Lines().size());
  EXPECT_TRUE(log_.Take().empty());
}

TEST_F(TaskCommandsTest, StopOfATaskThatIsNotRunningDoesNothing) {
  StartEngine();
  const std::string created = AddTask(MakeData(kBlock, 1), 1, "a.bin");
  const std::string stopped = AddTask(MakeData(kBlock, 2), 2, "b.bin");
  const std::string done_data = MakeData(kBlock, 3);
  mkdir(save_path_.c_str(), 0700);
  ASSERT_TRUE(test::WriteFile(save_path_ + "c.bin", done_data));
  const std::string done = AddTask(done_data, 3, "c.bin", std::string(1, '\x08'));
  Start(stopped);
  Stop(stopped);
  callback_.Take();
  log_.Take();
  Stop(created);
  Stop(stopped);
  Stop(done);
  EXPECT_TRUE(callback_.Lines().empty());
  EXPECT_TRUE(log_.Take().empty());
  EXPECT_EQ(CDownloadTask::STATE_COMPLETED, State(done));
}

TEST_F(TaskCommandsTest, StopRightAfterTheFirstDataIsHandledAsWhileDownloading) {
  StartEngine();
  const std::string data = MakeData(kPiece);
  const std::string key = AddTask(data, 42, "file.bin");
  Start(key);
  FakeHttpConnection* connection = Connections(key)[0];
  DeliverHttp(connection, data, 0);
  ASSERT_EQ(CDownloadTask::STATE_FILE_CREATED, State(key));
  // Its write is made: a bitmap saved before shows it as unsaved.
  uint64_t queued = 0;
  RunOnIo([&] { queued = engine_->WritesQueued(); });
  for (uint64_t made = 0; made < queued; std::this_thread::yield())
    RunOnIo([&] { made = engine_->WritesMade(); });
  callback_.Take();
  log_.Take();
  Stop(key);
  // The block received is saved at the stop, and the host told of it.
  EXPECT_EQ((std::vector<std::string>{"progress " + S(key), "stop " + S(key) + " 0"}),
            callback_.Lines());
  EXPECT_EQ(CDownloadTask::STATE_STOPPED, State(key));
  EXPECT_TRUE(connection->stopped());
  const std::string saved = test::ReadFile(save_path_ + key + ".bbm");
  ASSERT_FALSE(saved.empty());
  EXPECT_EQ(BBMFLAG_HTTP_SAVED, saved[0]);
}

TEST_F(TaskCommandsTest, HttpErrorsRestartTheConnectionWhileTheTaskDownloads) {
  StartEngine();
  const std::string data = MakeData(kPiece);
  const std::string key = AddTask(data, 42, "file.bin");
  const std::string k = S(key);
  Start(key);
  FakeHttpConnection* first = Connections(key)[0];
  FakeHttpConnection* second = Connections(key)[1];
  DeliverHttp(first, data, 0);
  ASSERT_EQ(CDownloadTask::STATE_FILE_CREATED, State(key));
  log_.Take();
  callback_.Take();

  RunOnIo([&] { engine_->HttpClientError(second, 10); });  // in state 6
  DeliverHttp(first, data, 1);
  ASSERT_EQ(CDownloadTask::STATE_DOWNLOADING, State(key));
  RunOnIo([&] { engine_->HttpClientError(second, 12); });
  RunOnIo([&] { engine_->HttpClientError(second, 16); });  // stays idle
  Drain();
  // The blocks of the connection given up go to the others, which are woken.
  EXPECT_EQ((std::vector<std::string>{"schedule " + k + "#1", "schedule " + k + "#1",
                                      "resume " + k + "#0", "resume " + k + "#1",
                                      "resume " + k + "#2"}),
            log_.Take());
  EXPECT_EQ((std::vector<std::string>{"http error " + k + " 1 10", "state " + k + " 2",
                                      "http error " + k + " 1 12",
                                      "http error " + k + " 1 16"}),
            callback_.Take());

  // A stopped task's connections report nothing and stay down.
  Stop(key);
  log_.Take();
  callback_.Take();
  RunOnIo([&] { engine_->HttpClientError(second, 10); });
  EXPECT_TRUE(callback_.Lines().empty());
  EXPECT_TRUE(log_.Take().empty());
}

TEST_F(TaskCommandsTest, HttpErrorOfAConnectionWhoseTaskIsGoneReleasesIt) {
  StartEngine();
  HttpConnection::Params params;
  params.task_key = std::string(32, '9');
  RunOnIo([&] {
    FakeHttpConnection* orphan =
        new FakeHttpConnection(engine_->io_service(), params, &log_);
    engine_->HttpClientError(orphan, 9);
  });
  Drain();
  EXPECT_EQ(
      (std::vector<std::string>{"create 9999#0  0 0", "release 9999#0", "delete 9999#0"}),
      log_.Take());
  EXPECT_TRUE(callback_.Lines().empty());
}

TEST_F(TaskCommandsTest, DeleteReleasesTheTasksConnections) {
  StartEngine();
  const std::string key = AddTask(MakeData(kPiece), 42, "file.bin");
  Start(key);
  log_.Take();
  Delete(key);
  const std::string k = S(key);
  EXPECT_EQ((std::vector<std::string>{
                "stop " + k + "#0", "stop " + k + "#1", "stop " + k + "#2",
                "release " + k + "#0", "release " + k + "#1", "release " + k + "#2",
                "delete " + k + "#0", "delete " + k + "#1", "delete " + k + "#2"}),
            log_.Take());
  EXPECT_EQ(0, engine_->GetHttpClientCount(key.c_str()));
}

TEST_F(TaskCommandsTest, LoweringTheLimitQueuesTheNewestAndRaisingItStartsThemInOrder) {
  params_.max_downloading_task = 3;
  StartEngine();
  const std::string a = AddTask(MakeData(kPiece, 1), 1, "a.bin");
  const std::string b = AddTask(MakeData(kPiece, 2), 2, "b.bin");
  const std::string c = AddTask(MakeData(kPiece, 3), 3, "c.bin");
  Start(a);
  Start(b);
  Start(c);
  callback_.Take();
  SetLimit(1);
  EXPECT_EQ((std::vector<std::string>{"user 17 0 0", "stop " + S(c) + " 0",
                                      "start " + S(c) + " 7", "stop " + S(b) + " 0",
                                      "start " + S(b) + " 7"}),
            callback_.Take());
  EXPECT_EQ(CDownloadTask::STATE_DOWNLOADING, State(a));
  EXPECT_EQ(CDownloadTask::STATE_QUEUED, State(b));
  EXPECT_EQ(CDownloadTask::STATE_QUEUED, State(c));
  log_.Take();
  // Each start answers once it looked whether the partial file it holds is
  // still at its name: the oldest queued task takes the first free slot.
  SetLimit(2);
  EXPECT_EQ((std::vector<std::string>{"user 17 0 0", "start " + S(b) + " 0"}),
            callback_.Take());
  EXPECT_EQ(CDownloadTask::STATE_QUEUED, State(c));
  SetLimit(3);
  EXPECT_EQ((std::vector<std::string>{"user 17 0 0", "start " + S(c) + " 0"}),
            callback_.Take());
  EXPECT_EQ(CDownloadTask::STATE_DOWNLOADING, State(b));
  EXPECT_EQ(CDownloadTask::STATE_DOWNLOADING, State(c));
  // Both had run before: their connections are resumed, not made anew.
  for (const std::string& line : log_.Take())
    EXPECT_EQ(0u, line.find("restart ")) << line;
}

// Under a download limit the connections that wait for room for a request
// are served in turn by task, and a task's in the order they began to wait:
// two tasks with one connection each beside one with nine have two turns in
// three. A stopped or deleted task's waiting connection leaves the turns,
// and once the limit is removed every waiting connection has room at once.
TEST_F(TaskCommandsTest, ConnectionsWaitingForRoomAreServedInTurnByTask) {
  params_.max_downloading_task = 3;
  params_.task_http_connections = 9;
  // One request fills what may be asked for and not read (0.3 s of the
  // limit, less than a block).
  params_.max_download_speed = 10000;
  StartEngine();
  const std::string nine = AddTask(MakeData(64 * kBlock, 1), 1, "nine.bin");
  const std::string one = AddTask(MakeData(kBlock, 2), 2, "one.bin");
  const std::string other = AddTask(MakeData(kBlock, 3), 3, "other.bin");
  Start(nine);
  Start(one);
  Start(other);
  std::vector<FakeHttpConnection*> connections = Connections(nine);
  ASSERT_EQ(9u, connections.size());
  for (const std::string& key : {one, other}) {
    ASSERT_EQ(1u, Connections(key).size());
    connections.push_back(Connections(key)[0]);
  }
  auto name = [](FakeHttpConnection* connection) {
    return S(connection->params().task_key) + "#" +
           std::to_string(connection->params().index);
  };
  log_.Take();
  // The nine's first has room; the others, and then the ones', wait.
  for (FakeHttpConnection* connection : connections)
    EXPECT_EQ(connection == connections[0], Ask(connection) > 0) << name(connection);
  FakeHttpConnection* holder = connections[0];
  // The one that has room reads its request and asks again: the next
  // task's turn has come, and its connection is told to look now.
  std::vector<std::string> served = {name(holder)};
  auto next_turn = [&] {
    RunOnIo([&] { holder->Read(); });
    ASSERT_EQ(0u, Ask(holder)) << name(holder);
    const std::vector<std::string> looks = log_.Take();
    ASSERT_EQ(1u, looks.size()) << testing::PrintToString(looks);
    for (FakeHttpConnection* connection : connections) {
      if (looks[0] == "look " + name(connection))
        holder = connection;
    }
    ASSERT_EQ("look " + name(holder), looks[0]);
    ASSERT_GT(Ask(holder), 0u) << name(holder);
    served.push_back(name(holder));
  };
  for (int turn = 0; turn < 9; ++turn)
    ASSERT_NO_FATAL_FAILURE(next_turn());
  const std::string a = S(one) + "#0";
  const std::string c = S(other) + "#0";
  const std::string b = S(nine) + "#";
  EXPECT_EQ(
      (std::vector<std::string>{b + "0", a, c, b + "1", a, c, b + "2", a, c, b + "3"}),
      served);
  // Both ones' connections wait; one task stops and the other goes: the
  // nine's next has room.
  connections.resize(9);
  Stop(other);
  Delete(one);
  log_.Take();
  ASSERT_NO_FATAL_FAILURE(next_turn());
  EXPECT_EQ(b + "4", served.back());
  // Without a limit every waiting connection is told to look, and each has
  // room at once.
  RunOnIo([&] { engine_->MaxDownloadSpeed(0); });
  // The engine serves them from a handler of its own.
  RunOnIo([] {});
  const std::vector<std::string> told = log_.Take();
  EXPECT_FALSE(told.empty());
  for (const std::string& line : told)
    EXPECT_EQ(0u, line.find("look " + b)) << line;
  for (FakeHttpConnection* connection : connections)
    EXPECT_GT(Ask(connection), 0u) << name(connection);
  EXPECT_EQ(std::vector<std::string>(), log_.Take());
}

// Under a download limit a connection that waits for room does not look
// again on its own: once what was asked for has been read, the engine tells
// the one whose turn it is to look (at its next refill of the budget), once
// until it asks.
TEST_F(TaskCommandsTest, AWaitingConnectionIsToldToLookOnceRoomFrees) {
  params_.max_downloading_task = 1;
  params_.task_http_connections = 2;
  // One request fills what may be asked for and not read (0.3 s of the
  // limit, less than a block).
  params_.max_download_speed = 10000;
  StartEngine();
  const std::string key = AddTask(MakeData(8 * kBlock, 1), 1, "a.bin");
  Start(key);
  std::vector<FakeHttpConnection*> connections = Connections(key);
  ASSERT_EQ(2u, connections.size());
  ASSERT_GT(Ask(connections[0]), 0u);
  ASSERT_EQ(0u, Ask(connections[1]));
  log_.Take();
  RunOnIo([&] { connections[0]->Read(); });
  const std::string look = "look " + S(key) + "#1";
  std::vector<std::string> lines;
  const auto began = std::chrono::steady_clock::now();
  while (std::find(lines.begin(), lines.end(), look) == lines.end() &&
         std::chrono::steady_clock::now() - began < std::chrono::minutes(1)) {
    RunOnIo([] {});
    for (const std::string& line : log_.Take())
      lines.push_back(line);
  }
  EXPECT_EQ(std::vector<std::string>{look}, lines);
  EXPECT_GT(Ask(connections[1]), 0u);
}

// Under a limit whose 0.3 s is less than a block each request is a part of
// a block: a connection that has read a part of its block asks for the rest
// (after the other tasks' turn, as any) before the others of its task,
// which waited longer, start a block; once its block is whole it waits
// behind them.
TEST_F(TaskCommandsTest, AConnectionWithAPartOfItsBlockGoesOnBeforeItsTaskStartsAnother) {
  params_.max_downloading_task = 2;
  params_.task_http_connections = 3;
  params_.max_download_speed = 10000;
  StartEngine();
  const std::string key = AddTask(MakeData(16 * kBlock, 1), 1, "a.bin");
  const std::string other = AddTask(MakeData(kBlock, 2), 2, "b.bin");
  Start(key);
  Start(other);
  const std::vector<FakeHttpConnection*> mine = Connections(key);
  ASSERT_EQ(3u, mine.size());
  ASSERT_EQ(1u, Connections(other).size());
  FakeHttpConnection* const theirs = Connections(other)[0];
  // Reads what it asked for, which leaves |received| bytes of its block.
  auto read = [&](FakeHttpConnection* connection, int received) {
    RunOnIo([&] {
      connection->set_received(received);
      connection->Read();
    });
  };
  auto look = [](const std::string& task, int index) {
    return std::vector<std::string>{"look " + S(task) + "#" + std::to_string(index)};
  };
  ASSERT_GT(Ask(mine[0]), 0u);
  for (FakeHttpConnection* connection : {mine[1], mine[2], theirs})
    ASSERT_EQ(0u, Ask(connection));
  log_.Take();
  read(mine[0], 3000);
  EXPECT_EQ(0u, Ask(mine[0]));
  EXPECT_EQ(look(other, 0), log_.Take());
  ASSERT_GT(Ask(theirs), 0u);
  read(theirs, 0);
  EXPECT_EQ(0u, Ask(theirs));
  EXPECT_EQ(look(key, 0), log_.Take());
  ASSERT_GT(Ask(mine[0]), 0u);
  read(mine[0], 0);
  EXPECT_EQ(0u, Ask(mine[0]));
  EXPECT_EQ(look(other, 0), log_.Take());
  ASSERT_GT(Ask(theirs), 0u);
  read(theirs, 0);
  EXPECT_EQ(0u, Ask(theirs));
  EXPECT_EQ(look(key, 1), log_.Take());
}

// Under a download limit a request whose server has sent nothing for a
// while keeps its room from the other downloads no more, but still from the
// connections of its own task, whose server would send both at once when it
// answers; a lowered limit asks it again like any other.
TEST_F(TaskCommandsTest, ASilentServersRequestKeepsItsRoomFromItsOwnTaskOnly) {
  params_.max_downloading_task = 2;
  params_.task_http_connections = 2;
  // 0.3 s of the limit is more than three blocks and less than four.
  params_.max_download_speed = 409600;
  StartEngine();
  const std::string key = AddTask(MakeData(64 * kBlock, 1), 1, "a.bin");
  const std::string other = AddTask(MakeData(64 * kBlock, 2), 2, "b.bin");
  Start(key);
  Start(other);
  const std::vector<FakeHttpConnection*> mine = Connections(key);
  ASSERT_EQ(2u, mine.size());
  ASSERT_FALSE(Connections(other).empty());
  FakeHttpConnection* const theirs = Connections(other)[0];
  ASSERT_GT(Ask(mine[0]), 3u * kBlock);
  EXPECT_EQ(0u, Ask(theirs));
  RunOnIo([&] { mine[0]->set_silent(true); });
  EXPECT_EQ(0u, Ask(mine[1]));
  EXPECT_GT(Ask(theirs), 3u * kBlock);
  // Both are asked again under a lower limit, the silent one too.
  log_.Take();
  RunOnIo([&] { engine_->MaxDownloadSpeed(102400); });
  // The engine fits the requests from a handler of its own.
  RunOnIo([] {});
  std::vector<std::string> again;
  for (const std::string& line : log_.Take()) {
    if (line.rfind("again ", 0) == 0)
      again.push_back(line);
  }
  std::sort(again.begin(), again.end());
  std::vector<std::string> expected = {"again " + S(key) + "#0", "again " + S(other) + "#0"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, again);
}

TEST_F(TaskCommandsTest, AFailedStartFromTheQueueKeepsTheTaskQueued) {
  params_.max_downloading_task = 1;
  StartEngine();
  const std::string a = AddTask(MakeData(kPiece, 1), 1, "a.bin");
  const std::string b = AddTask(MakeData(kPiece, 2), 2, "b.bin");
  Start(a);
  Start(b);
  const int fd = HoldFile(save_path_ + "b.bin.ql");
  callback_.Take();
  Stop(a);
  EXPECT_EQ((std::vector<std::string>{"stop " + S(a) + " 0", "start " + S(b) + " 17"}),
            callback_.Take());
  EXPECT_EQ(CDownloadTask::STATE_QUEUED, State(b));
  close(fd);
}

TEST_F(TaskCommandsTest, DeleteReportsStatisticsAndRemovesTheFilesButTheSavedBitmap) {
  params_.start_p2p_throttler = 0;
  StartEngine();
  const std::string data = MakeData(2 * kPiece);
  const std::string key = AddTask(data, 42, "file.bin");
  Start(key);
  for (int block = 0; block < 8; ++block)
    DeliverHttp(Connections(key)[0], data, block);
  const std::string engine_bitmap = EngineBitmapPath(42);
  const std::string saved_bitmap = save_path_ + key + ".bbm";
  ASSERT_TRUE(FileExists(engine_bitmap));
  ASSERT_TRUE(FileExists(saved_bitmap));
  Stop(key);
  callback_.Take();
  log_.Take();

  Delete(key);
  EXPECT_EQ(
      (std::vector<std::string>{"statistics 42 0 0 0 0", "delete " + S(key) + " 0"}),
      callback_.Lines());
  EXPECT_EQ(0, engine_->GetTaskCount());
  EXPECT_FALSE(FileExists(save_path_ + "file.bin.ql"));
  EXPECT_FALSE(FileExists(engine_bitmap));
  EXPECT_TRUE(FileExists(saved_bitmap));
  // The stopped task leaves the peer network too; its connections go.
  const std::vector<std::string> calls = log_.Take();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ("peer remove 42", calls[0]);
  EXPECT_EQ(0, engine_->GetHttpClientCount(key.c_str()));
  Delete(key);
  EXPECT_EQ("delete " + S(key) + " 5", callback_.Lines().back());
}

TEST_F(TaskCommandsTest, DeleteOfADownloadingTaskStartsTheNextQueuedOne) {
  params_.max_downloading_task = 1;
  StartEngine();
  const std::string a = AddTask(MakeData(kPiece, 1), 1, "a.bin");
  const std::string b = AddTask(MakeData(kPiece, 2), 2, "b.bin");
  Start(a);
  Start(b);
  callback_.Take();
  Delete(a);
  const std::vector<std::string> lines = callback_.Lines();
  EXPECT_EQ((std::vector<std::string>{"statistics 1 0 0 0 0", "delete " + S(a) + " 0",
                                      "start " + S(b) + " 0"}),
            lines);
}

TEST_F(TaskCommandsTest, CompletionOverHttpInCallbackOrder) {
  params_.max_downloading_task = 1;
  params_.task_http_connections = 2;
  StartEngine();
  const std::string data = MakeData(kPiece + kBlock + 5, 1);
  const std::string a = AddTask(data, 1, "a.bin");
  const std::string b = AddTask(MakeData(kPiece, 2), 2, "b.bin");
  Start(a);
  Start(b);
  FakeHttpConnection* connection = Connections(a)[0];
  std::string final_name_at_completion;
  callback_.set_complete_hook([&](IP2SPEngine* engine, IP2SPTask* task) {
    final_name_at_completion = task->GetFileName();
  });
  for (int block = 0; block < 10; ++block)
    DeliverHttp(connection, data, block);

  const std::string k = S(a);
  EXPECT_EQ((std::vector<std::string>{
                "add " + k + " 0", "add " + S(b) + " 0", "start " + k + " 0",
                "start " + S(b) + " 7", "state " + k + " 6", "state " + k + " 6",
                "state " + k + " 2", "progress " + k, "progress " + k,
                "complete " + k + " 5", "start " + S(b) + " 0"}),
            callback_.Lines());
  EXPECT_EQ("a.bin", final_name_at_completion);
  EXPECT_EQ(data, test::ReadFile(save_path_ + "a.bin"));
  EXPECT_FALSE(FileExists(save_path_ + "a.bin.ql"));
  EXPECT_FALSE(FileExists(EngineBitmapPath(1)));
  EXPECT_TRUE(connection->stopped());
  EXPECT_TRUE(Connections(a)[1]->stopped());
  EXPECT_EQ(CDownloadTask::STATE_COMPLETED, State(a));
  int downloading = 0;
  RunOnIo([&] { downloading = engine_->GetDownloadingTaskCount(); });
  EXPECT_EQ(1, downloading);
}

TEST_F(TaskCommandsTest, TooManyFailedHttpPiecesEndTheConnectionsWork) {
  StartEngine();
  const std::string data = MakeData(kBlock);
  std::string bad = data;
  bad[100] ^= 1;
  const std::string key = AddTask(data, 42, "file.bin");
  Start(key);
  FakeHttpConnection* connection = Connections(key)[0];
  for (int failure = 1; failure <= 10; ++failure)
    EXPECT_EQ(0, DeliverHttp(connection, bad, 0)) << failure;
  log_.Take();
  callback_.Take();
  // The piece is checked off the I/O thread: the connection streams on, and
  // the failed check that comes back stops it.
  EXPECT_EQ(0, DeliverHttp(connection, bad, 0));
  EXPECT_EQ((std::vector<std::string>{"http error " + S(key) + " 0 16"}),
            callback_.Lines());
  EXPECT_TRUE(connection->stopped());
  // Stopped, no restart; idle connections were only woken for the piece's
  // blocks, which went back to the peers' side.
  std::vector<std::string> calls = log_.Take();
  calls.erase(std::remove_if(calls.begin(), calls.end(),
                             [](const std::string& call) {
                               return call.compare(0, 7, "resume ") == 0;
                             }),
              calls.end());
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(0u, calls[0].find("stop ")) << calls[0];
  EXPECT_EQ(CDownloadTask::STATE_DOWNLOADING, State(key));
}

TEST_F(TaskCommandsTest, AnEmptyFileCompletesAndFreesItsSlot) {
  params_.max_downloading_task = 1;
  StartEngine();
  const std::string empty = AddTask(std::string(), 1, "empty.bin");
  const std::string other = AddTask(MakeData(kPiece), 2, "b.bin");
  callback_.Take();
  // Both starts are queued from one I/O-thread turn, so the empty task's
  // completion cannot run between them.
  RunOnIo([&] {
    EXPECT_TRUE(engine_->StartTask(empty.c_str()));
    EXPECT_TRUE(engine_->StartTask(other.c_str()));
  });
  Drain();
  EXPECT_EQ((std::vector<std::string>{
                "start " + S(empty) + " 0", "start " + S(other) + " 7",
                "complete " + S(empty) + " 5", "start " + S(other) + " 0"}),
            callback_.Lines());
  EXPECT_TRUE(FileExists(save_path_ + "empty.bin"));
  EXPECT_EQ("", test::ReadFile(save_path_ + "empty.bin"));
  EXPECT_FALSE(FileExists(save_path_ + "empty.bin.ql"));
  EXPECT_TRUE(Connections(empty).empty());
}

TEST_F(TaskCommandsTest, ResumesFromTheSavedBitmap) {
  StartEngine();
  const std::string data = MakeData(2 * kPiece);
  mkdir(save_path_.c_str(), 0700);
  std::string partial = data;
  std::fill(partial.begin() + kPiece, partial.end(), '\0');
  ASSERT_TRUE(test::WriteFile(save_path_ + "file.bin.ql", partial));
  const std::string saved = std::string(8, '\x08') + std::string(8, '\x01');
  const std::string key = AddTask(data, 42, "file.bin", saved);
  EXPECT_EQ("add " + S(key) + " 0", callback_.Lines().back());
  uint64_t verified = 0;
  RunOnIo([&] { verified = Task(key)->GetVerifiedSize(); });
  EXPECT_EQ(static_cast<uint64_t>(kPiece), verified);
  Start(key);
  // The range handed out starts after the verified piece.
  ASSERT_FALSE(Connections(key).empty());
  EXPECT_EQ(8, Connections(key)[0]->params().block);
  for (int block = 8; block < 16; ++block)
    DeliverHttp(Connections(key)[0], data, block);
  EXPECT_EQ(CDownloadTask::STATE_COMPLETED, State(key));
  EXPECT_EQ(data, test::ReadFile(save_path_ + "file.bin"));
}

// A complete bitmap with its partial file is a resume like any other: the
// add leaves the task created, and its start checks every piece again; the
// file takes its final name once all match, a piece of a stranger's file
// that does not is fetched again first, by connections that wait for it.
TEST_F(TaskCommandsTest,
       ACompleteBitmapWithThePartialFileCompletesAfterItsStartChecksIt) {
  StartEngine();
  const struct Case {
    const char* name;
    bool stranger;
  } cases[] = {{"the file written", false}, {"a stranger's file of that size", true}};
  uint64 id = 42;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = MakeData(kPiece + 3, static_cast<unsigned>(id));
    std::string partial = data;
    if (c.stranger)
      partial[100] ^= 0x01;
    const std::string save_path = save_path_ + std::to_string(id) + "/";
    mkdir(save_path_.c_str(), 0700);
    ASSERT_EQ(0, mkdir(save_path.c_str(), 0700));
    ASSERT_TRUE(test::WriteFile(save_path + "file.bin.ql", partial));
    ASSERT_TRUE(test::WriteFile(save_path + "file.bin", "old"));
    const std::string key = task_test::KeyOf(data);
    const std::string seed = SeedFor(data, id++, "file.bin").Text();
    const std::string bbm(9, '\x08');
    callback_.Take();
    ASSERT_TRUE(engine_->AddTaskEx(key.c_str(), save_path.c_str(), bbm.data(),
                                   static_cast<int>(bbm.size()), seed.data(),
                                   static_cast<int>(seed.size())));
    Drain();
    EXPECT_EQ((std::vector<std::string>{"add " + S(key) + " 0"}), callback_.Lines());
    EXPECT_EQ(CDownloadTask::STATE_CREATED, State(key));
    EXPECT_EQ("old", test::ReadFile(save_path + "file.bin"));

    callback_.Take();
    const size_t made = Connections(key).size();
    Start(key);
    const std::string k = S(key);
    if (c.stranger) {
      EXPECT_EQ(CDownloadTask::STATE_DOWNLOADING, State(key));
      EXPECT_EQ("old", test::ReadFile(save_path + "file.bin"));
      // The connections this start made, idle.
      const std::vector<FakeHttpConnection*> connections = Connections(key);
      ASSERT_GT(connections.size(), made);
      EXPECT_EQ(0, connections.back()->params().block_size);
      for (int block = 0; block < 8; ++block)
        DeliverHttp(connections.back(), data, block);
      // The start, the piece that failed its check again and the one
      // fetched again, the completion.
      EXPECT_EQ((std::vector<std::string>{"start " + k + " 0", "progress " + k,
                                          "progress " + k, "complete " + k + " 5"}),
                callback_.Lines());
    } else {
      EXPECT_EQ((std::vector<std::string>{"start " + k + " 0", "complete " + k + " 5"}),
                callback_.Lines());
    }
    EXPECT_EQ(CDownloadTask::STATE_COMPLETED, State(key));
    EXPECT_TRUE(data == test::ReadFile(save_path + "file.bin"));
    EXPECT_FALSE(FileExists(save_path + "file.bin.ql"));
  }
}

TEST_F(TaskCommandsTest, PeerBlocksReportTheStateChangeAndComplete) {
  params_.start_p2p_throttler = 0;
  StartEngine();
  const std::string data = MakeData(2 * kBlock);
  const std::string key = AddTask(data, 42, "file.bin");
  Start(key);
  callback_.Take();
  DeliverPeer(key, data, 0);
  DeliverPeer(key, data, 1);
  const std::string k = S(key);
  // The task downloads (2) while its only piece is checked off the I/O
  // thread.
  EXPECT_EQ((std::vector<std::string>{"state " + k + " 6", "state " + k + " 6",
                                      "state " + k + " 2", "progress " + k,
                                      "complete " + k + " 5"}),
            callback_.Lines());
}

}  // namespace
