// The download-task tests' fixtures: a delegate that records what a task
// reports and makes its file steps on a FileWriter of its own, as the engine
// does (the test's thread playing the engine's I/O thread), one that also has
// pieces checked on worker threads, and the fixtures that make tasks with
// them.
#ifndef TESTS_VUDOZ2IDEROVUV_SRC_ENGINE_DOWNLOAD_TASK_FIXTURE_H_
#define TESTS_VUDOZ2IDEROVUV_SRC_ENGINE_DOWNLOAD_TASK_FIXTURE_H_
#include "engine/download_task.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

#include <boost/asio/io_service.hpp>

#include "base/utf_string_conversions.h"
#include "engine/bandwidth_throttle.h"
#include "engine/file_writer.h"
#include "engine/piece_checker.h"
#include "gtest/gtest.h"
#include "platform/error_codes.h"
#include "platform/file_lock.h"
#include "tests/support/debug_checks.h"
#include "tests/support/read_only_path.h"
#include "tests/support/sanitizer.h"
#include "tests/support/scoped_mount.h"
#include "tests/support/test_support.h"
#include "tests/support/write_faults.h"
#include "tests/vudoz2iderovuv/src/engine/task_test_util.h"

namespace download_task_test {

using task_test::FileExists;
using task_test::kBlock;
using task_test::kPiece;
using task_test::MakeData;
using task_test::SeedInfoFor;
using task_test::States;

// Records what the task reports, and makes its file steps on a FileWriter
// of its own, as the engine does; the test's thread plays the I/O thread and
// runs the answers (Settle).
class RecordingDelegate : public CDownloadTask::Delegate {
 public:
  RecordingDelegate() {
    std::lock_guard<std::mutex> lock(AllMutex());
    All().push_back(this);
  }
  ~RecordingDelegate() override {
    std::lock_guard<std::mutex> lock(AllMutex());
    All().erase(std::find(All().begin(), All().end(), this));
  }

  FileWriter* GetFileWriter() override { return &writer_; }
  // Waits for the work queued in the writer and runs what it sets off on
  // this thread, until nothing more is queued.
  void Settle() {
    for (;;) {
      const uint64 queued = writer_.queued();
      writer_.WaitFor(queued);
      writer_io_.restart();
      if (writer_io_.poll() == 0 && writer_.queued() == queued)
        return;
    }
  }
  // Settle for every delegate of this thread's tasks.
  static void SettleAll() {
    std::vector<RecordingDelegate*> all;
    {
      std::lock_guard<std::mutex> lock(AllMutex());
      all = All();
    }
    for (RecordingDelegate* delegate : all)
      delegate->Settle();
  }
  // Runs what the writer answered so far, waiting for nothing.
  size_t PollWriter() {
    writer_io_.restart();
    return writer_io_.poll();
  }

  void ReportBlockState(CDownloadTask* task, int block, int state) override {
    lines.push_back("block " + std::to_string(block) + " " + std::to_string(state));
  }
  void ReportTaskProgress(CDownloadTask* task) override { lines.push_back("progress"); }
  void AddHttpVerifiedBytes(CDownloadTask* task, unsigned bytes) override {
    http_verified += bytes;
  }
  void AddP2PVerifiedBytes(CDownloadTask* task, unsigned bytes) override {
    p2p_verified += bytes;
  }
  // As the engine's.
  void TaskCompleted(CDownloadTask* task) override {
    task->CloseFile();
    move_error = task->MoveToFinalName();
    if (move_error != 0)
      task->StopForFileFailure(move_error);
    lines.push_back("completed " + std::to_string(task->GetState()));
  }
  void PeerGivenUp(CDownloadTask* task, uint64 peer) override {
    given_up.push_back(peer);
  }
  void BlocksReturned(CDownloadTask* task) override { ++returns; }

  // The lines without block states.
  std::vector<std::string> Events() const {
    std::vector<std::string> result;
    for (const std::string& line : lines) {
      if (line.compare(0, 6, "block ") != 0)
        result.push_back(line);
    }
    return result;
  }

  std::vector<std::string> lines;
  uint64 http_verified = 0;
  uint64 p2p_verified = 0;
  // Peers given up, in order.
  std::vector<uint64> given_up;
  int returns = 0;
  // What the completion's move to the final name answered.
  int move_error = -1;

 private:
  static std::vector<RecordingDelegate*>& All() {
    static std::vector<RecordingDelegate*> all;
    return all;
  }
  static std::mutex& AllMutex() {
    static std::mutex mutex;
    return mutex;
  }

  boost::asio::io_service writer_io_;
  FileWriter writer_{writer_io_};
};

// While it lives, every write of this process at or past |limit| bytes into
// a file fails (EFBIG; the signal that would come with it is ignored).
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t limit) {
    getrlimit(RLIMIT_FSIZE, &saved_limit_);
    saved_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_limit_;
    lowered.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~ScopedFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_limit_);
    signal(SIGXFSZ, saved_handler_);
  }

 private:
  rlimit saved_limit_;
  sighandler_t saved_handler_;
};

class DownloadTaskTest : public testing::Test {
 protected:
  DownloadTaskTest() : save_path_(folder_.path() + "/save/") {
    mkdir(save_path_.c_str(), 0700);
    // Whole files over HTTP unless a test hands blocks in as a peer.
    settings_.bitmap.start_p2p_threshold = 0xffffffffu;
    settings_.bitmap.engine_bitmap_folder =
        base::FilePath(base::UTF8ToWide(BitmapFolder()));
    settings_.max_piece_retrys = 10;
  }

  std::unique_ptr<CDownloadTask> MakeTask(const std::string& data,
                                          const std::string& bbm = std::string(),
                                          const std::string& name = "file.bin") {
    std::unique_ptr<CDownloadTask> task(
        new CDownloadTask(&delegate_, settings_, task_test::KeyOf(data), save_path_,
                          CDownloadTask::STATE_CREATED));
    Init(task.get(), SeedInfoFor(data, 42, name), bbm);
    return task;
  }

  // Sets |task| up as the engine does (BeginInitFromSeed), its folder's
  // looks answered.
  static void Init(CDownloadTask* task,
                   const TaskSeedInfo& seed,
                   const std::string& bbm) {
    bool done = false;
    task->BeginInitFromSeed(seed, bbm, [&done] { done = true; });
    RecordingDelegate::SettleAll();
    EXPECT_TRUE(done);
  }
  // Starts |task| as the engine does (BeginStart), its folder's looks
  // answered: whether it started, and its error when it did not.
  static bool Start(CDownloadTask* task, int* error) {
    bool done = false;
    bool started = false;
    task->BeginStart([&](bool ok, int code) {
      done = true;
      started = ok;
      if (error)
        *error = code;
    });
    RecordingDelegate::SettleAll();
    EXPECT_TRUE(done);
    return started;
  }

  int Http(CDownloadTask* task, const std::string& data, int block) {
    const size_t at = static_cast<size_t>(block) * kBlock;
    const size_t length = std::min<size_t>(kBlock, data.size() - at);
    const int next = task->HttpCompleteBlock(
        block, reinterpret_cast<const unsigned char*>(data.data() + at),
        static_cast<int>(length));
    RecordingDelegate::SettleAll();
    return next;
  }
  // Blocks |first| to the last of a two-piece |data| over HTTP complete
  // |task|, whose file then holds |data| under its final name.
  void ExpectHttpCompletes(CDownloadTask* task, const std::string& data, int first) {
    for (int i = first; i < 16; ++i)
      Http(task, data, i);
    EXPECT_EQ(CDownloadTask::STATE_COMPLETED, task->GetState());
    EXPECT_TRUE(data == test::ReadFile(Final()));
  }
  CDownloadTask::PeerBlock Peer(CDownloadTask* task,
                                const std::string& data,
                                int block,
                                uint64 peer = 0) {
    const size_t at = static_cast<size_t>(block) * kBlock;
    const size_t length = std::min<size_t>(kBlock, data.size() - at);
    const CDownloadTask::PeerBlock taken = task->P2PCompleteBlock(
        block, reinterpret_cast<const unsigned char*>(data.data() + at),
        static_cast<int>(length), peer);
    RecordingDelegate::SettleAll();
    return taken;
  }

  std::string Final(const std::string& name = "file.bin") { return save_path_ + name; }
  std::string Partial(const std::string& name = "file.bin") {
    return save_path_ + name + ".ql";
  }

  // The engine-folder bitmap copy of task 42.
  std::string BitmapFolder() const { return folder_.Child("bbm"); }
  std::string EngineBitmap() const { return BitmapFolder() + "/42.bbm"; }

  test::ScopedTempFolder folder_;
  const std::string save_path_;
  CDownloadTask::Settings settings_;
  RecordingDelegate delegate_;
};

// Pieces checked off the I/O thread ------------------------------------------

// Has the task's pieces checked on worker threads, as the engine does; the
// test's thread plays the I/O thread.
class CheckingDelegate : public RecordingDelegate {
 public:
  CheckingDelegate() : work_(io_service_), checker_(io_service_, 2) {}

  PieceChecker* GetPieceChecker() override { return &checker_; }
  void HttpChecksGivenUp(CDownloadTask* task, const void* source) override {
    given_up.push_back(source);
  }

  // Hands back every result asked for so far, and what they set off.
  void RunChecks() {
    for (;;) {
      RecordingDelegate::SettleAll();
      if (checker_.pending() == 0)
        return;
      io_service_.run_one();
    }
  }
  size_t pending() const { return checker_.pending(); }
  size_t checks_at_once() const { return checker_.checks_at_once(); }

  std::vector<const void*> given_up;

 protected:
  boost::asio::io_service io_service_;

 private:
  boost::asio::io_service::work work_;
  PieceChecker checker_;
};

class OffThreadCheckTest : public DownloadTaskTest {
 protected:
  struct Step {
    bool peer;
    int block;
    bool bad;            // one byte of the block is wrong
    int connection = 0;  // which HTTP connection hands the block in
  };
  // What a run leaves behind.
  struct Outcome {
    std::vector<std::string> lines;
    uint64 http_verified;
    uint64 p2p_verified;
    int state;
    uint64 verified;
    std::string states;
    std::string file;
    std::string saved_bitmap;
    uint64 checked_as_received;
  };

  // Runs |steps| on a task of its own (in |folder|, with task id |id|);
  // with |checking|, the results of the checks come back after each step.
  Outcome Run(const std::string& data,
              const std::vector<Step>& steps,
              const std::string& folder,
              uint64 id,
              CheckingDelegate* checking) {
    RecordingDelegate inline_delegate;
    RecordingDelegate* delegate = checking ? checking : &inline_delegate;
    const std::string save_path = save_path_ + folder + "/";
    mkdir(save_path.c_str(), 0700);
    CDownloadTask task(delegate, settings_, task_test::KeyOf(data), save_path,
                       CDownloadTask::STATE_CREATED);
    Init(&task, SeedInfoFor(data, id, "file.bin"), std::string());
    EXPECT_TRUE(Start(&task, nullptr));
    for (const Step& step : steps) {
      std::string bytes = data;
      if (step.bad)
        bytes[static_cast<size_t>(step.block) * kBlock + 3] ^= 0x21;
      if (step.peer) {
        Peer(&task, bytes, step.block);
      } else {
        const size_t at = static_cast<size_t>(step.block) * kBlock;
        static_cast<void>(task.HttpCompleteBlock(
            step.block, reinterpret_cast<const unsigned char*>(bytes.data() + at),
            static_cast<int>(std::min<size_t>(kBlock, bytes.size() - at)),
            &kConnections[step.connection]));
      }
      if (checking)
        checking->RunChecks();
      else
        delegate->Settle();
    }
    Outcome outcome;
    outcome.lines = delegate->lines;
    outcome.http_verified = delegate->http_verified;
    outcome.p2p_verified = delegate->p2p_verified;
    outcome.state = task.GetState();
    outcome.verified = task.GetVerifiedSize();
    std::vector<unsigned char> states;
    task.CopyBlockStates(states);
    outcome.states = States(states);
    outcome.file = test::ReadFile(save_path + "file.bin");
    outcome.saved_bitmap = test::ReadFile(save_path + task.GetKey() + ".bbm");
    outcome.checked_as_received = task.pieces_checked_as_received();
    return outcome;
  }

  static std::vector<Step> Http(int first, int end, bool bad = false) {
    std::vector<Step> steps;
    for (int block = first; block < end; ++block)
      steps.push_back(Step{false, block, bad});
    return steps;
  }
  static std::vector<Step> Peer(int first, int end, bool bad = false) {
    std::vector<Step> steps = Http(first, end, bad);
    for (Step& step : steps)
      step.peer = true;
    return steps;
  }
  // |steps| handed in by HTTP connection |connection| (0 or 1).
  static std::vector<Step> On(int connection, std::vector<Step> steps) {
    for (Step& step : steps)
      step.connection = connection;
    return steps;
  }
  static std::vector<Step> Join(std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> steps;
    for (const std::vector<Step>& part : parts)
      steps.insert(steps.end(), part.begin(), part.end());
    return steps;
  }
  using DownloadTaskTest::Http;
  using DownloadTaskTest::Peer;

  // What the HTTP blocks name as their source.
  static constexpr char kConnections[2] = {};
};

}  // namespace download_task_test

#endif  // TESTS_VUDOZ2IDEROVUV_SRC_ENGINE_DOWNLOAD_TASK_FIXTURE_H_
