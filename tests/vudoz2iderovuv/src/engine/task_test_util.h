// Shared pieces of the download-task tests: file contents and their seed
// documents, a callback object that records every call as a line of text, a
// fake maker of HTTP range connections and fake peer-network operations that
// record what the engine asks of them, and a fixture that runs a CP2SPEngine
// with all of these.
#ifndef TESTS_VUDOZ2IDEROVUV_SRC_ENGINE_TASK_TEST_UTIL_H_
#define TESTS_VUDOZ2IDEROVUV_SRC_ENGINE_TASK_TEST_UTIL_H_

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/utf_string_conversions.h"
#include "engine/download_task.h"
#include "engine/file_path_utf8.h"
#include "engine/http_connection.h"
#include "engine/p2sp_engine.h"
#include "engine/peer_task_operations.h"
#include "engineBlockLayout.h"
#include "engineHelper.h"
#include "enginePreferences.h"
#include "gtest/gtest.h"
#include "tests/support/engine_folders_environment.h"
#include "tests/support/engine_params.h"
#include "tests/support/recording_engine_callback.h"
#include "tests/support/test_support.h"

namespace task_test {

// The engine's sizes as ints, for test arithmetic.
const int kBlock = kBlockSize;
const int kPiece = kPieceSize;

// |size| bytes that differ from file to file by |salt|.
inline std::string MakeData(size_t size, unsigned salt = 1) {
  std::string data(size, '\0');
  unsigned value = salt * 2654435761u + 12345u;
  for (size_t i = 0; i < size; ++i) {
    value = value * 1103515245u + 12345u;
    data[i] = static_cast<char>(value >> 16);
  }
  return data;
}

inline std::string PieceDigests(const std::string& data) {
  std::string digests;
  for (size_t at = 0; at < data.size(); at += kPiece) {
    const size_t length = std::min<size_t>(kPiece, data.size() - at);
    digests += engineGetMd5String(data.data() + at, length);
  }
  return digests;
}

inline std::string KeyOf(const std::string& data) {
  return engineGetMd5String(data.data(), data.size());
}

struct SeedText {
  uint64 id = 42;
  int version = 2;
  std::string name = "file.bin";
  long long size = 0;
  std::string digests;
  std::vector<std::string> urls = {"http://127.0.0.1:1/a", "http://127.0.0.1:1/b"};

  std::string Text() const {
    std::string text = "<task id=\"" + std::to_string(id) + "\" gameid=\"0\" version=\"" +
                       std::to_string(version) + "\"><httpurl>";
    for (const std::string& url : urls)
      text += "<url>" + url + "</url>";
    text += "</httpurl><file name=\"" + name + "\" size=\"" + std::to_string(size) +
            "\"><piecesmd5>" + digests + "</piecesmd5></file></task>";
    return text;
  }
};

inline SeedText SeedFor(const std::string& data, uint64 id, const std::string& name) {
  SeedText seed;
  seed.id = id;
  seed.name = name;
  seed.size = static_cast<long long>(data.size());
  seed.digests = PieceDigests(data);
  return seed;
}

inline TaskSeedInfo SeedInfoFor(const std::string& data,
                                uint64 id,
                                const std::string& name) {
  TaskSeedInfo info;
  info.task_id = id;
  info.game_id = 0;
  info.version = 2;
  info.urls.push_back("http://127.0.0.1:1/a");
  info.file_name = name;
  info.partial_name = name + ".ql";
  info.file_size = static_cast<int64>(data.size());
  info.pieces_md5 = PieceDigests(data);
  return info;
}

inline bool FileExists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

inline std::string States(const std::vector<unsigned char>& states) {
  std::string text;
  for (unsigned char state : states)
    text += static_cast<char>('0' + state);
  return text;
}

// Records each callback as one line, tasks named by their first 4 digits.
class RecordingCallback : public test::RecordingEngineCallback {
 public:
  RecordingCallback() : RecordingEngineCallback(Keys::kShort) {}

  static std::string Short(const std::string& key) { return ShortKey(key); }
};

// What the fake connections and peer operations were asked to do, in order.
class CallLog {
 public:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> result;
    result.swap(lines_);
    return result;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A connection that only records the engine's calls. Release deletes it
// from a posted handler, as a real one does.
class FakeHttpConnection : public HttpConnection {
 public:
  FakeHttpConnection(boost::asio::io_service& io_service,
                     const Params& params,
                     CallLog* log)
      : io_service_(io_service), params_(params), log_(log), buffer_(kBlock) {
    log_->Add("create " + Name() + " " + params.url + " " + std::to_string(params.block) +
              " " + std::to_string(params.block_size));
  }
  ~FakeHttpConnection() override { log_->Add("delete " + Name()); }

  int GetIndex() override { return params_.index; }
  const char* GetTaskKey() override { return params_.task_key.c_str(); }
  int current_block() override { return params_.block; }
  int received() override { return received_; }
  const unsigned char* block_buffer() override { return buffer_.data(); }
  void Stop() override {
    stopped_ = true;
    asked_ahead_ = 0;
    log_->Add("stop " + Name());
  }
  void Restart(const boost::system::error_code& error) override {
    stopped_ = false;
    log_->Add("restart " + Name());
  }
  void ScheduleRestart() override { log_->Add("schedule " + Name()); }
  void ResumeIfIdle() override { log_->Add("resume " + Name()); }
  void Release() override {
    log_->Add("release " + Name());
    io_service_.post([this] { delete this; });
  }
  IDownloadThrottleable* download_throttleable() override { return nullptr; }
  uint64_t BytesAskedAhead() override { return asked_ahead_; }
  bool WaitsOnSilentServer() const override { return silent_; }
  void AskAgainUnderTheLimit() override { log_->Add("again " + Name()); }
  bool WaitsForRequestRoom() override { return waits_for_room_ && !stopped_; }
  void LookForRequestRoomNow() override { log_->Add("look " + Name()); }

  // On the I/O thread, as a connection about to make a request: asks the
  // engine for room; with some, has asked for it (until Read), else waits
  // for room. Returns the room.
  uint64_t AskForRoom(HttpConnectionHost* host) {
    waits_for_room_ = false;
    const uint64_t room = host->HttpRequestRoom(this);
    waits_for_room_ = room == 0;
    asked_ahead_ = room;
    return room;
  }
  // What it asked for has been read.
  void Read() { asked_ahead_ = 0; }
  // Its server has sent nothing for a while (or sends again).
  void set_silent(bool silent) { silent_ = silent; }

  // Fills the buffer with one whole block.
  void Fill(int block, const std::string& bytes) {
    params_.block = block;
    std::copy(bytes.begin(), bytes.end(), buffer_.begin());
    received_ = static_cast<int>(bytes.size());
  }
  // Has |bytes| of its block in (a part of it, or none).
  void set_received(int bytes) { received_ = bytes; }
  const Params& params() const { return params_; }
  bool stopped() const { return stopped_; }

 private:
  std::string Name() const {
    return RecordingCallback::Short(params_.task_key) + "#" +
           std::to_string(params_.index);
  }

  boost::asio::io_service& io_service_;
  Params params_;
  CallLog* log_;
  std::vector<unsigned char> buffer_;
  int received_ = 0;
  bool stopped_ = false;
  uint64_t asked_ahead_ = 0;
  bool waits_for_room_ = false;
  bool silent_ = false;
};

class FakeHttpConnectionFactory : public HttpConnectionFactory {
 public:
  explicit FakeHttpConnectionFactory(CallLog* log) : log_(log) {}

  HttpConnection* Create(boost::asio::io_service& io_service,
                         const HttpConnection::Params& params) override {
    if (throw_at_index_ == params.index)
      throw std::runtime_error("no connection");
    FakeHttpConnection* connection = new FakeHttpConnection(io_service, params, log_);
    std::lock_guard<std::mutex> lock(mutex_);
    made_.push_back(connection);
    return connection;
  }

  void set_throw_at_index(int index) { throw_at_index_ = index; }
  // Every connection made so far (some may be deleted by now).
  std::vector<FakeHttpConnection*> made() {
    std::lock_guard<std::mutex> lock(mutex_);
    return made_;
  }

 private:
  CallLog* log_;
  std::mutex mutex_;
  std::vector<FakeHttpConnection*> made_;
  int throw_at_index_ = -1;
};

class FakePeerTasks : public PeerTaskOperations {
 public:
  explicit FakePeerTasks(CallLog* log) : log_(log) {}

  void add_download(uint64 task_id) override {
    log_->Add("peer add " + std::to_string(task_id));
  }
  void resume_download(uint64 task_id) override {
    log_->Add("peer resume " + std::to_string(task_id));
  }
  void pause_download(uint64 task_id) override {
    log_->Add("peer pause " + std::to_string(task_id));
  }
  void remove_download(uint64 task_id) override {
    log_->Add("peer remove " + std::to_string(task_id));
  }
  void blocks_returned(uint64 task_id) override {
    log_->Add("peer blocks returned " + std::to_string(task_id));
  }
  void peer_given_up(uint64 task_id, uint64 client_id) override {
    log_->Add("peer given up " + std::to_string(task_id) + " " +
              std::to_string(client_id));
  }

 private:
  CallLog* log_;
};

// Runs a CP2SPEngine with the recording callback, the fake connection maker
// and the fake peer operations; files go to a private save folder.
class EngineTest : public testing::Test {
 protected:
  EngineTest() : factory_(&log_), peers_(&log_) {
    save_path_ = folder_.path() + "/save/";
    // No peers unless a test says so.
    params_ = test::EngineParamsFor(save_path_.c_str());
  }
  ~EngineTest() override { StopEngine(); }

  void StartEngine(IP2SPEngineCallback* callback = nullptr) {
    engine_.reset(new CP2SPEngine(&params_, callback ? callback : &callback_));
    engine_->set_http_connection_factory(&factory_);
    engine_->set_peer_task_operations(&peers_);
    ASSERT_TRUE(engine_->Start());
  }
  void StopEngine() {
    if (!engine_)
      return;
    engine_->Stop();
    engine_.reset();
  }

  // Runs |work| on the engine's I/O thread and waits for it.
  void RunOnIo(std::function<void()> work) {
    std::promise<void> done;
    engine_->io_service().post([&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }
  // Every handler posted so far, and those they post in turn, has run,
  // every piece check has come back (with what it set off), and every write
  // and bitmap save handed to the writer was made (with what it reported),
  // until none of them sets off more (a check read back once its writes
  // were made, a completion's move made after the writes).
  void Drain() {
    for (uint64_t queued = ~static_cast<uint64_t>(0);;) {
      for (int i = 0; i < 3; ++i)
        RunOnIo([] {});
      WaitForPieceChecks();
      WaitForWriter();
      uint64_t now = 0;
      size_t checks = 0;
      RunOnIo([&] {
        now = engine_->WritesQueued();
        checks = engine_->pending_piece_checks();
      });
      if (now == queued && checks == 0)
        return;
      queued = now;
    }
  }
  void WaitForWriter() {
    uint64_t queued = 0;
    RunOnIo([&] { queued = engine_->WritesQueued(); });
    for (uint64_t made = 0; made < queued; std::this_thread::yield())
      RunOnIo([&] { made = engine_->WritesMade(); });
    for (int i = 0; i < 3; ++i)
      RunOnIo([] {});
  }
  // Every piece check has come back, with what its result set off.
  void WaitForPieceChecks() {
    for (;;) {
      size_t checks = 0;
      RunOnIo([&] { checks = engine_->pending_piece_checks(); });
      if (checks == 0)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int i = 0; i < 3; ++i)
      RunOnIo([] {});
  }

  // Adds a task for |data| and waits for its answer; returns its key.
  std::string AddTask(const std::string& data,
                      uint64 id,
                      const std::string& name,
                      const std::string& bbm = std::string()) {
    const std::string key = KeyOf(data);
    const std::string seed = SeedFor(data, id, name).Text();
    EXPECT_TRUE(engine_->AddTaskEx(key.c_str(), save_path_.c_str(), bbm.data(),
                                   static_cast<int>(bbm.size()), seed.data(),
                                   static_cast<int>(seed.size())));
    Drain();
    return key;
  }
  void Start(const std::string& key) {
    EXPECT_TRUE(engine_->StartTask(key.c_str()));
    Drain();
  }
  void Stop(const std::string& key) {
    EXPECT_TRUE(engine_->StopTask(key.c_str()));
    Drain();
  }
  void Delete(const std::string& key) {
    EXPECT_TRUE(engine_->DeleteTask(key.c_str()));
    Drain();
  }

  // The task, for use on the I/O thread.
  CDownloadTask* Task(const std::string& key) {
    return static_cast<CDownloadTask*>(
        static_cast<IP2SPEngine*>(engine_.get())->GetTask(key.c_str()));
  }
  int State(const std::string& key) {
    int state = -1;
    RunOnIo([&] {
      if (CDownloadTask* task = Task(key))
        state = task->GetState();
    });
    return state;
  }

  // Delivers block |block| of |data| through |connection| as a full HTTP
  // block, then the state check an HTTP read makes; returns the engine's
  // answer, once what it set off (piece checks, writes, bitmap saves) came
  // back.
  int DeliverHttp(FakeHttpConnection* connection, const std::string& data, int block) {
    int result = 0;
    RunOnIo([&] {
      const size_t at = static_cast<size_t>(block) * kBlock;
      connection->Fill(block,
                       data.substr(at, std::min<size_t>(kBlock, data.size() - at)));
      engine_->CheckTaskState(connection->GetTaskKey());
      result = engine_->HttpBlockCompleted(connection);
    });
    Drain();
    return result;
  }
  // Hands blocks straight to the task, as a peer's write does.
  void DeliverPeer(const std::string& key, const std::string& data, int block) {
    RunOnIo([&] {
      const size_t at = static_cast<size_t>(block) * kBlock;
      const size_t length = std::min<size_t>(kBlock, data.size() - at);
      Task(key)->P2PCompleteBlock(
          block, reinterpret_cast<const unsigned char*>(data.data() + at),
          static_cast<int>(length));
      engine_->CheckTaskState(key.c_str());
    });
    Drain();
  }

  // The connections of |key| made so far, by index.
  std::vector<FakeHttpConnection*> Connections(const std::string& key) {
    std::vector<FakeHttpConnection*> result;
    for (FakeHttpConnection* connection : factory_.made()) {
      if (connection->params().task_key == key)
        result.push_back(connection);
    }
    return result;
  }

  std::string EngineBitmapPath(uint64 id) {
    return PathToUTF8(Engine::Preferences::getSingletonPtr()->getFilePath(
        Engine::Preferences::DIR_BBM, std::to_string(id)));
  }

  test::ScopedTempFolder folder_;
  std::string save_path_;
  EngineParams params_ = {};
  RecordingCallback callback_;
  CallLog log_;
  FakeHttpConnectionFactory factory_;
  FakePeerTasks peers_;
  std::unique_ptr<CP2SPEngine> engine_;
};

}  // namespace task_test

#endif  // TESTS_VUDOZ2IDEROVUV_SRC_ENGINE_TASK_TEST_UTIL_H_
