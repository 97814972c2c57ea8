// Download tasks driven the way a host drives them: libzarnith3.so loaded
// with dlopen, its exports bound by name, seeds, saved bitmaps and target
// files on disk, and every callback recorded in order. The library has no way
// to fetch data here (no server is contacted), so these tests cover what the
// commands do with tasks and files; blocks are delivered in the engine's own
// tests.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/md5.h"
#include "gtest/gtest.h"
#include "tests/support/engine_folders_environment.h"
#include "tests/support/engine_params.h"
#include "tests/support/read_only_path.h"
#include "tests/support/recording_engine_callback.h"
#include "tests/support/test_support.h"
#include "tests/support/zarnith3_library.h"
#include "vudoz2iderovuv/src/engineBlockLayout.h"
#include "vudoz2iderovuv/src/engineInterface.h"

namespace {

const char kLibraryPath[] = ZARNITH3_LIBRARY;
const int kBlock = kBlockSize;
const int kPiece = kPieceSize;

testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new test::EngineFoldersEnvironment());

// Keys are long: lines name a task by its first 4 hexadecimal digits.
std::string S(const std::string& key) {
  return key.substr(0, 4);
}

// Records the command answers and task events as lines, tasks by their first
// 4 digits, user actions by their first value; the user action hook runs
// inside OnUserAction, where the host may read the engine.
class TaskCallback : public test::RecordingEngineCallback {
 public:
  TaskCallback() : RecordingEngineCallback(Keys::kShort) { set_record_blocks(true); }

  void OnUserAction(IP2SPEngine* engine, int action, int a, int b) override {
    RunUserActionHook(engine, action, a, b);
    Record("user " + std::to_string(a));
  }
  void OnHttpClientEvent(IP2SPEngine*, IP2SPTaskHTTPClient*, int, const char*) override {
    Record("http event");
  }
  void OnHttpDownloadError(IP2SPEngine*, IP2SPTaskHTTPClient*, int) override {
    Record("http error");
  }
  void OnReserved9(const char*, int) override {}
  void OnTaskComplete(IP2SPEngine*, IP2SPTask* task) override {
    Record("complete " + S(task->GetKey()) + " " + task->GetFileName());
  }
  void OnTaskStateChanged(IP2SPEngine*, IP2SPTask* task) override {
    Record("state " + S(task->GetKey()));
  }
  void OnTaskStatistics(IP2SPEngine*,
                        const char* id,
                        int id_length,
                        uint64_t,
                        uint64_t,
                        uint64_t,
                        uint64_t) override {
    Record("statistics " + std::string(id, id_length));
  }
};

std::string MakeData(size_t size, unsigned salt) {
  std::string data(size, '\0');
  unsigned value = salt * 2654435761u + 7u;
  for (size_t i = 0; i < size; ++i) {
    value = value * 1103515245u + 12345u;
    data[i] = static_cast<char>(value >> 16);
  }
  return data;
}

// The seed document of |data|.
std::string SeedOf(const std::string& data,
                   unsigned long long id,
                   const std::string& name,
                   int version = 2) {
  std::string digests;
  for (size_t at = 0; at < data.size(); at += kPiece)
    digests += base::MD5HexDigest(data.substr(at, kPiece));
  return "<task id=\"" + std::to_string(id) + "\" gameid=\"3\" version=\"" +
         std::to_string(version) +
         "\"><httpurl><url>http://127.0.0.1:9/f</url></httpurl><file name=\"" + name +
         "\" size=\"" + std::to_string(data.size()) + "\"><piecesmd5>" + digests +
         "</piecesmd5></file></task>";
}

bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

off_t SizeOf(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

class TasksTest : public testing::Test {
 protected:
  TasksTest() : save_path_(folder_.path() + "/games/") {
    params_ = test::EngineParamsFor(save_path_.c_str());
    // These tests are about the task commands: with no HTTP connections no
    // server is contacted and the callback lists stay exact.
    params_.task_http_connections = 0;
  }

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(library_.Load(kLibraryPath, &error)) << error;
    ASSERT_TRUE(library_.StartEngine(&params_, &callback_));
  }
  void TearDown() override {
    if (library_.loaded())
      library_.StopEngine();
  }

  // Every command given before has been handled, and what those handlers
  // posted in turn, when it returns.
  void Drain() {
    for (int round = 0; round < 3; ++round) {
      ++marker_;
      ASSERT_TRUE(library_.UserAction(1, marker_, 0));
      ASSERT_TRUE(callback_.WaitFor("user " + std::to_string(marker_)));
    }
  }
  // Drains until |holds|: what the engine's write threads do for a task
  // (its move to the final name, the removal of its files) comes after the
  // answers on the engine's thread.
  testing::AssertionResult DrainUntil(const std::function<bool()>& holds) {
    const auto began = std::chrono::steady_clock::now();
    while (!holds()) {
      if (std::chrono::steady_clock::now() - began > std::chrono::minutes(5))
        return testing::AssertionFailure() << "not within 5 minutes";
      Drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return testing::AssertionSuccess();
  }
  // Drains once every one of |lines| was recorded (as often as it is
  // there): an add's or a start's looks into the task's folder are made on
  // its write thread, so their answers come after the engine's thread
  // handled the command.
  void DrainFor(const std::vector<std::string>& lines) {
    EXPECT_TRUE(DrainUntil([&] {
      for (const std::string& line : lines) {
        if (callback_.Count(line) <
            static_cast<size_t>(std::count(lines.begin(), lines.end(), line)))
          return false;
      }
      return true;
    })) << testing::PrintToString(lines);
  }
  // Drains once the add of |key| was answered, whatever its code.
  void DrainForAdd(const std::string& key) {
    const std::string prefix = "add " + S(key) + " ";
    EXPECT_TRUE(DrainUntil([&] {
      for (const std::string& line : callback_.Lines()) {
        if (line.compare(0, prefix.size(), prefix) == 0)
          return true;
      }
      return false;
    }));
  }
  // The recorded lines without the drain markers.
  std::vector<std::string> Lines() {
    std::vector<std::string> result;
    for (const std::string& line : callback_.Take()) {
      if (line.compare(0, 5, "user ") != 0)
        result.push_back(line);
    }
    return result;
  }
  // Runs |query| on the engine's thread, inside a callback.
  void Query(std::function<void(IP2SPEngine*)> query) {
    callback_.set_user_action_hook(
        [query](IP2SPEngine* engine, int, int, int) { query(engine); });
    Drain();
    callback_.set_user_action_hook(nullptr);
  }

  std::string Add(const std::string& data,
                  const std::string& seed,
                  const std::string& bbm = std::string()) {
    const std::string key = base::MD5HexDigest(data);
    EXPECT_TRUE(library_.AddTaskEx(key.c_str(), save_path_.c_str(), bbm.data(),
                                   static_cast<int>(bbm.size()), seed.data(),
                                   static_cast<int>(seed.size())));
    DrainForAdd(key);
    return key;
  }

  test::ScopedTempFolder folder_;
  const std::string save_path_;
  test::Zarnith3Library library_;
  EngineParams params_ = {};
  TaskCallback callback_;
  int marker_ = 0;
};

TEST_F(TasksTest, AddStartStopAndDeleteATask) {
  const std::string data = MakeData(3 * kPiece + 10, 1);
  const std::string key = Add(data, SeedOf(data, 1001, "game.pak"));
  EXPECT_EQ((std::vector<std::string>{"add " + S(key) + " 0"}), Lines());
  Add(data, SeedOf(data, 1001, "game.pak"));
  EXPECT_EQ((std::vector<std::string>{"add " + S(key) + " 1"}), Lines());
  EXPECT_FALSE(Exists(save_path_ + "game.pak.ql"));

  EXPECT_TRUE(library_.StartTask(key.c_str()));
  DrainFor({"start " + S(key) + " 0"});
  EXPECT_EQ((std::vector<std::string>{"start " + S(key) + " 0"}), Lines());
  EXPECT_EQ(static_cast<off_t>(data.size()), SizeOf(save_path_ + "game.pak.ql"));
  Query([&](IP2SPEngine* engine) {
    IP2SPTask* task = engine->GetTask(key.c_str());
    ASSERT_TRUE(task);
    EXPECT_EQ(2, task->GetState());
    EXPECT_EQ(1001u, task->GetTaskId());
    EXPECT_STREQ("game.pak.ql", task->GetFileName());
    EXPECT_EQ(1, engine->GetDownloadingTaskCount());
  });

  EXPECT_TRUE(library_.StopTask(key.c_str()));
  EXPECT_TRUE(library_.StopTask(key.c_str()));  // stopped already: no answer
  EXPECT_TRUE(library_.StartTask(key.c_str()));
  EXPECT_TRUE(library_.DeleteTask(key.c_str()));
  EXPECT_TRUE(library_.DeleteTask(key.c_str()));
  EXPECT_TRUE(library_.StartTask(key.c_str()));
  // The start answers once it looked at the partial file it holds (on the
  // task's write thread); the commands after it wait for that answer.
  const std::vector<std::string> answers = {
      "stop " + S(key) + " 0",   "start " + S(key) + " 0",  "statistics 1001",
      "delete " + S(key) + " 0", "delete " + S(key) + " 5", "start " + S(key) + " 5"};
  DrainFor(answers);
  EXPECT_EQ(answers, Lines());
  EXPECT_TRUE(DrainUntil([&] { return !Exists(save_path_ + "game.pak.ql"); }));
  Query([&](IP2SPEngine* engine) { EXPECT_EQ(0, engine->GetTaskCount()); });
}

TEST_F(TasksTest, AddResultCodes) {
  const std::string data = MakeData(kPiece, 2);
  const std::string key = base::MD5HexDigest(data);
  const struct {
    std::string key;
    std::string seed;
    const char* save_path;
    std::string line;
  } kCases[] = {
      {key, "not a seed", save_path_.c_str(), "add " + S(key) + " 3"},
      {key, SeedOf(data, 5, "a.bin", 1), save_path_.c_str(), "add " + S(key) + " 4"},
      {key, SeedOf(data, 5, "../a.bin"), save_path_.c_str(), "add " + S(key) + " 4"},
      {key, SeedOf(data, 5, "/etc/a.bin"), save_path_.c_str(), "add " + S(key) + " 4"},
      {key, SeedOf(data, 5, "a.bin"), "", "add " + S(key) + " 4"},
      {"../../etc/" + key.substr(10), SeedOf(data, 5, "a.bin"), save_path_.c_str(),
       "add ../. 4"},
      {key, SeedOf(data, 5, "a.bin"), save_path_.c_str(), "add " + S(key) + " 0"},
  };
  for (const auto& c : kCases) {
    EXPECT_TRUE(library_.AddTaskEx(c.key.c_str(), c.save_path, nullptr, 0, c.seed.data(),
                                   static_cast<int>(c.seed.size())));
    DrainFor({c.line});
    EXPECT_EQ((std::vector<std::string>{c.line}), Lines()) << c.seed;
  }
}

TEST_F(TasksTest, StartErrorsLeaveOtherFilesAlone) {
  const std::string held_data = MakeData(kPiece, 3);
  const std::string held = Add(held_data, SeedOf(held_data, 7, "held.bin"));
  mkdir(save_path_.c_str(), 0700);
  ASSERT_TRUE(test::WriteFile(save_path_ + "held.bin.ql", "someone else's"));
  const int fd = open((save_path_ + "held.bin.ql").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, flock(fd, LOCK_EX | LOCK_NB));

  // A save folder that cannot be made: a plain file is in its place.
  const std::string blocked = folder_.path() + "/blocked";
  ASSERT_TRUE(test::WriteFile(blocked, "plain"));
  const std::string data = MakeData(kPiece, 4);
  const std::string key = base::MD5HexDigest(data);
  const std::string seed = SeedOf(data, 8, "x.bin");
  ASSERT_TRUE(library_.AddTaskEx(key.c_str(), (blocked + "/").c_str(), nullptr, 0,
                                 seed.data(), static_cast<int>(seed.size())));
  DrainForAdd(key);
  Lines();

  EXPECT_TRUE(library_.StartTask(held.c_str()));
  EXPECT_TRUE(library_.StartTask(key.c_str()));
  const std::vector<std::string> answers = {"start " + S(held) + " 17",
                                            "start " + S(key) + " 6"};
  DrainFor(answers);
  // Each in its own folder: the two starts' answers come as their folders
  // answer.
  std::vector<std::string> lines = Lines();
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> expected = answers;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, lines);
  EXPECT_EQ("someone else's", test::ReadFile(save_path_ + "held.bin.ql"));
  EXPECT_EQ("plain", test::ReadFile(blocked));

  EXPECT_TRUE(library_.DeleteTask(held.c_str()));
  Drain();
  EXPECT_EQ("someone else's", test::ReadFile(save_path_ + "held.bin.ql"));
  close(fd);
}

TEST_F(TasksTest, QueueAtTheLimitAndAStopBeforeTheFirstRun) {
  params_.max_downloading_task = 1;
  library_.StopEngine();
  ASSERT_TRUE(library_.StartEngine(&params_, &callback_));
  const std::string a_data = MakeData(kPiece, 5);
  const std::string b_data = MakeData(kPiece, 6);
  const std::string a = Add(a_data, SeedOf(a_data, 11, "a.bin"));
  const std::string b = Add(b_data, SeedOf(b_data, 12, "b.bin"));
  Lines();

  library_.StartTask(a.c_str());
  library_.StartTask(b.c_str());
  library_.StopTask(b.c_str());  // queued, stopped before it ran
  library_.StopTask(a.c_str());
  DrainFor({"stop " + S(a) + " 0"});
  EXPECT_EQ((std::vector<std::string>{"start " + S(a) + " 0", "start " + S(b) + " 7",
                                      "stop " + S(b) + " 0", "stop " + S(a) + " 0"}),
            Lines());
  EXPECT_FALSE(Exists(save_path_ + "b.bin.ql"));

  // Started again, it really starts: its file is made.
  library_.StartTask(b.c_str());
  library_.StartTask(a.c_str());
  DrainFor({"start " + S(b) + " 0", "start " + S(a) + " 7"});
  EXPECT_EQ((std::vector<std::string>{"start " + S(b) + " 0", "start " + S(a) + " 7"}),
            Lines());
  EXPECT_EQ(static_cast<off_t>(kPiece), SizeOf(save_path_ + "b.bin.ql"));

  library_.StopTask(b.c_str());
  DrainFor({"stop " + S(b) + " 0", "start " + S(a) + " 0"});
  EXPECT_EQ((std::vector<std::string>{"stop " + S(b) + " 0", "start " + S(a) + " 0"}),
            Lines());
}

TEST_F(TasksTest, ResumeFromTheSavedBitmap) {
  const std::string data = MakeData(2 * kPiece, 7);
  mkdir(save_path_.c_str(), 0700);
  std::string partial = data;
  std::fill(partial.begin() + kPiece, partial.end(), '\0');
  ASSERT_TRUE(test::WriteFile(save_path_ + "r.bin.ql", partial));
  // Piece 0 verified, one block of piece 1 received but not saved.
  const std::string bbm = std::string(8, '\x08') + '\x05' + std::string(7, '\x01');
  const std::string key = Add(data, SeedOf(data, 21, "r.bin"), bbm);
  EXPECT_EQ((std::vector<std::string>{"add " + S(key) + " 0"}), Lines());
  Query([&](IP2SPEngine* engine) {
    IP2SPTask* task = engine->GetTask(key.c_str());
    ASSERT_TRUE(task);
    EXPECT_EQ(1, task->GetState());
    EXPECT_EQ(static_cast<uint64_t>(kPiece), task->GetVerifiedSize());
    char states[16];
    ASSERT_EQ(16, task->GetBlockStates(states, 16));
    EXPECT_EQ(std::string(8, '\x08') + std::string(8, '\x01'), std::string(states, 16));
  });
  library_.StartTask(key.c_str());
  DrainFor({"start " + S(key) + " 0"});
  EXPECT_EQ((std::vector<std::string>{"start " + S(key) + " 0"}), Lines());
  // The data already there is kept.
  EXPECT_EQ(partial, test::ReadFile(save_path_ + "r.bin.ql"));
}

// Of |lines|, the command answers and completions only.
std::vector<std::string> Answers(const std::vector<std::string>& lines) {
  std::vector<std::string> answers;
  for (const std::string& line : lines) {
    if (line.compare(0, 6, "start ") == 0 || line.compare(0, 9, "complete ") == 0)
      answers.push_back(line);
  }
  return answers;
}

// A finished download left under the partial name (a crash came between
// the last save and the rename) is resumed as any other: the add leaves it
// created, and its start checks the file again before it takes its final
// name over the older file there.
TEST_F(TasksTest, AFinishedDownloadLeftUnderThePartialNameIsCheckedThenRenamed) {
  const std::string data = MakeData(kPiece + 99, 8);
  mkdir(save_path_.c_str(), 0700);
  ASSERT_TRUE(test::WriteFile(save_path_ + "done.bin.ql", data));
  ASSERT_TRUE(test::WriteFile(save_path_ + "done.bin", "an old version"));
  const std::string key = Add(data, SeedOf(data, 31, "done.bin"), std::string(9, '\x08'));
  EXPECT_EQ((std::vector<std::string>{"add " + S(key) + " 0"}), Lines());
  EXPECT_EQ("an old version", test::ReadFile(save_path_ + "done.bin"));
  Query([&](IP2SPEngine* engine) {
    IP2SPTask* task = engine->GetTask(key.c_str());
    ASSERT_TRUE(task);
    EXPECT_EQ(1, task->GetState());
    EXPECT_STREQ("done.bin.ql", task->GetFileName());
  });
  Lines();

  library_.StartTask(key.c_str());
  ASSERT_TRUE(callback_.WaitFor("complete " + S(key) + " done.bin"));
  Drain();
  EXPECT_EQ((std::vector<std::string>{"start " + S(key) + " 0",
                                      "complete " + S(key) + " done.bin"}),
            Answers(Lines()));
  EXPECT_TRUE(data == test::ReadFile(save_path_ + "done.bin"));
  EXPECT_FALSE(Exists(save_path_ + "done.bin.ql"));
  Query([&](IP2SPEngine* engine) {
    IP2SPTask* task = engine->GetTask(key.c_str());
    ASSERT_TRUE(task);
    EXPECT_EQ(5, task->GetState());
    EXPECT_EQ(data.size(), task->GetVerifiedSize());
  });
  Lines();
  // A completed task neither starts nor stops.
  library_.StartTask(key.c_str());
  library_.StopTask(key.c_str());
  Drain();
  EXPECT_TRUE(Lines().empty());
}

// A finished file whose folder refuses its final name (the rename did not
// happen before a restart) is not complete: each start answers once, with
// the folder's error (19), without reading the file; and once the folder
// takes writes again a start checks it and completes it.
TEST_F(TasksTest, AFinishedDownloadThatCannotTakeItsNameIsNotComplete) {
  const std::string data = MakeData(kPiece + 99, 9);
  mkdir(save_path_.c_str(), 0700);
  ASSERT_TRUE(test::WriteFile(save_path_ + "held.bin.ql", data));
  test::ReadOnlyPath read_only(save_path_);
  std::string reason;
  if (!read_only.Apply(&reason))
    GTEST_SKIP() << reason;
  const std::string key = Add(data, SeedOf(data, 32, "held.bin"), std::string(9, '\x08'));
  EXPECT_EQ((std::vector<std::string>{"add " + S(key) + " 0"}), Lines());
  Query([&](IP2SPEngine* engine) {
    IP2SPTask* task = engine->GetTask(key.c_str());
    ASSERT_TRUE(task);
    EXPECT_EQ(1, task->GetState());
    EXPECT_STREQ("held.bin.ql", task->GetFileName());
  });
  Lines();
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    library_.StartTask(key.c_str());
    ASSERT_TRUE(callback_.WaitFor("start " + S(key) + " 19"));
    Drain();
    EXPECT_EQ((std::vector<std::string>{"start " + S(key) + " 19"}), Answers(Lines()));
    EXPECT_TRUE(data == test::ReadFile(save_path_ + "held.bin.ql"));
    EXPECT_FALSE(Exists(save_path_ + "held.bin"));
  }

  read_only.Restore();
  library_.StartTask(key.c_str());
  ASSERT_TRUE(callback_.WaitFor("complete " + S(key) + " held.bin"));
  Drain();
  EXPECT_EQ((std::vector<std::string>{"start " + S(key) + " 0",
                                      "complete " + S(key) + " held.bin"}),
            Answers(Lines()));
  EXPECT_TRUE(data == test::ReadFile(save_path_ + "held.bin"));
  EXPECT_FALSE(Exists(save_path_ + "held.bin.ql"));
}

// A partial file that cannot be opened for writing (made read-only) keeps
// its data and the saved bitmap: each start ends with the folder's error
// (19), and the start after it is writable again goes on from the file.
TEST_F(TasksTest, APartialFileThatCannotBeWrittenKeepsItsDataUntilItCan) {
  const std::string data = MakeData(2 * kPiece, 10);
  mkdir(save_path_.c_str(), 0700);
  std::string partial = data;
  std::fill(partial.begin() + kPiece, partial.end(), '\0');
  const std::string partial_path = save_path_ + "kept.bin.ql";
  ASSERT_TRUE(test::WriteFile(partial_path, partial));
  test::ReadOnlyPath read_only(partial_path);
  std::string reason;
  if (!read_only.Apply(&reason))
    GTEST_SKIP() << reason;
  const std::string bbm = std::string(8, '\x08') + std::string(8, '\x01');
  const std::string key = Add(data, SeedOf(data, 33, "kept.bin"), bbm);
  EXPECT_EQ((std::vector<std::string>{"add " + S(key) + " 0"}), Lines());
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    library_.StartTask(key.c_str());
    DrainFor({"start " + S(key) + " 19"});
    EXPECT_EQ((std::vector<std::string>{"start " + S(key) + " 19"}), Lines());
    EXPECT_TRUE(partial == test::ReadFile(partial_path));
  }

  read_only.Restore();
  library_.StartTask(key.c_str());
  DrainFor({"start " + S(key) + " 0"});
  EXPECT_EQ((std::vector<std::string>{"start " + S(key) + " 0"}), Lines());
  EXPECT_TRUE(partial == test::ReadFile(partial_path));
  Query([&](IP2SPEngine* engine) {
    IP2SPTask* task = engine->GetTask(key.c_str());
    ASSERT_TRUE(task);
    EXPECT_EQ(2, task->GetState());
    EXPECT_EQ(static_cast<uint64_t>(kPiece), task->GetVerifiedSize());
  });
}

TEST_F(TasksTest, AnEmptyFileCompletesWhenStarted) {
  const std::string key = Add(std::string(), SeedOf(std::string(), 41, "empty.cfg"));
  EXPECT_EQ((std::vector<std::string>{"add " + S(key) + " 0"}), Lines());
  library_.StartTask(key.c_str());
  EXPECT_TRUE(
      callback_.WaitFor("complete " + S(key) + " empty.cfg", std::chrono::minutes(5)));
  Drain();
  EXPECT_EQ((std::vector<std::string>{"start " + S(key) + " 0",
                                      "complete " + S(key) + " empty.cfg"}),
            Lines());
  EXPECT_TRUE(Exists(save_path_ + "empty.cfg"));
  EXPECT_EQ(0, SizeOf(save_path_ + "empty.cfg"));
  EXPECT_FALSE(Exists(save_path_ + "empty.cfg.ql"));
  Query([&](IP2SPEngine* engine) { EXPECT_EQ(0, engine->GetDownloadingTaskCount()); });
}

TEST_F(TasksTest, LoweringTheLimitFromInsideACallbackQueuesTheNewest) {
  std::vector<std::string> keys;
  for (unsigned salt = 0; salt < 2; ++salt) {
    const std::string data = MakeData(kPiece, 50 + salt);
    keys.push_back(Add(data, SeedOf(data, 60 + salt, "f" + std::to_string(salt))));
    library_.StartTask(keys.back().c_str());
  }
  DrainFor({"start " + S(keys[0]) + " 0", "start " + S(keys[1]) + " 0"});
  Lines();
  Query([](IP2SPEngine* engine) { EXPECT_EQ(1, engine->MaxDownloadingTask(1)); });
  EXPECT_EQ((std::vector<std::string>{"stop " + S(keys[1]) + " 0",
                                      "start " + S(keys[1]) + " 7"}),
            Lines());
  Query([](IP2SPEngine* engine) { EXPECT_EQ(2, engine->MaxDownloadingTask(2)); });
  // The queued task held its partial file: its start is answered once the
  // file was looked at on its writer.
  DrainFor({"start " + S(keys[1]) + " 0"});
  EXPECT_EQ((std::vector<std::string>{"start " + S(keys[1]) + " 0"}), Lines());
}

}  // namespace
