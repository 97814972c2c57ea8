// A fake of the engine library for tests of its host: the nine exports the
// host binds, answers scripted through FakeEngineControl and made on a
// thread of its own, fake task objects over files in the task's folder, and
// the task's .bbm file. Built as libfake_zarnith3.so (and, without
// P2SP_UserAction, as libfake_zarnith3_partial.so).
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_engine/fake_engine_control.h"
#include "vudoz2iderovuv/src/engineInterface.h"

namespace {

// Bytes per entry of a task's block states; the last block may be shorter. A task of 70000 bytes
// has (70000 + 32767) / 32768 = 3 blocks.
const uint64_t kBlock = 32768;
// The answer code that holds an answer back (FakeEngineControl::SetAnswer).
const int kHeld = -1;

// Finds the first such element by plain text search and returns the attribute's value, or "" when
// either is absent. Entities stay as written, and the value must stand in double quotes.
std::string Attribute(const std::string& xml,
                      const std::string& element,
                      const std::string& name) {
  // The trailing space keeps a search for "file" from stopping at a "files" element.
  const size_t at = xml.find("<" + element + " ");
  if (at == std::string::npos)
    return std::string();
  const size_t end = xml.find('>', at);
  const std::string tag = xml.substr(at, end - at);
  const size_t a = tag.find(" " + name + "=\"");
  if (a == std::string::npos)
    return std::string();
  const size_t from = a + name.size() + 3;
  return tag.substr(from, tag.find('"', from) - from);
}

bool WriteFile(const std::string& path, const std::string& data) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f)
    return false;
  const bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  return fclose(f) == 0 && ok;
}

// A task as the host sees it, held in |tasks_|. Its states as the code uses them: 1 added, 2
// running, 3 waiting for a slot, 4 stopped, 5 complete.
class FakeTask : public IP2SPTask {
 public:
  uint64_t GetTaskId() override { return id; }
  int GetState() override { return state; }
  const char* GetKey() override { return key.c_str(); }
  const char* GetFileName() override {
    // Kept in a member because the caller gets a bare pointer; the next call overwrites it. The
    // ".ql" name is that of the partial file, which Complete replaces.
    shown_name = state == 5 ? name : name + ".ql";
    return shown_name.c_str();
  }
  uint64_t GetFileSize() override { return size; }
  uint64_t GetVerifiedSize() override { return verified; }
  int GetBlockCount() override { return static_cast<int>(blocks.size()); }
  int GetBlockStates(char* dst, unsigned count) override {
    for (unsigned i = 0; i < count && i < blocks.size(); ++i)
      dst[i] = blocks[i];
    return static_cast<int>(count);
  }
  int GetBlockBitmap(char* dst, unsigned count) override {
    // States from 6 up count as verified, the threshold AddTaskEx also applies to a saved bitmap.
    for (unsigned i = 0; i < count && i < blocks.size(); ++i)
      dst[i] = blocks[i] >= 6 ? 1 : 0;
    return static_cast<int>(count);
  }
  const char* GetSavePath() override { return folder.c_str(); }

  // Caps the verified size at the file size, rebuilds the block states from it and writes them as
  // the .bbm file. Blocks fill from the front; earlier states are not kept.
  void MarkVerified(uint64_t bytes) {
    verified = bytes > size ? size : bytes;
    // Only whole blocks count, except that a short last one does once everything is verified. Of
    // 70000 bytes, 40000 verified give 1 finished block and 70000 give 2 + 1 = 3.
    const uint64_t done = verified / kBlock + (verified == size && size % kBlock ? 1 : 0);
    for (uint64_t i = 0; i < blocks.size(); ++i)
      blocks[i] = i < done ? 8 : 0;
    // One byte per block, the form in which AddTaskEx takes a saved bitmap back.
    WriteFile(folder + key + ".bbm", std::string(blocks.begin(), blocks.end()));
  }

  uint64_t id = 0;
  int state = 1;
  std::string key, name, folder, shown_name;
  uint64_t size = 0, verified = 0;
  int speed = 0;
  std::vector<char> blocks;
};

class FakeClient : public IP2SPTaskHTTPClient {
 public:
  explicit FakeClient(const std::string& k) : key(k) {}
  int GetIndex() override { return 0; }
  const char* GetTaskKey() override { return key.c_str(); }
  std::string key;
};

// One object plays both sides: the engine that the host's callback gets, and the control that a
// test scripts. Exports and control calls put their work into |work_|; Run takes it out in order
// on the fake's thread, where |tasks_| is used without a lock and the callbacks are made.
class FakeEngine : public IP2SPEngine, public test::FakeEngineControl {
 public:
  // --- IP2SPEngine (fake thread) ---
  int GetTaskCount() override { return static_cast<int>(tasks_.size()); }
  int GetDownloadingTaskCount() override { return 0; }
  // Null for an unknown key. The pointer is good until the task is deleted, added again under the
  // same key, or the engine stops.
  IP2SPTask* GetTask(const char* key) override {
    auto it = tasks_.find(key);
    return it == tasks_.end() ? nullptr : it->second.get();
  }
  IP2SPTask* GetTask(unsigned) override { return nullptr; }
  int GetHttpClientCount(const char*) override { return 0; }
  uint64_t GetHttpReceivedSize(const char* key) override { return Verified(key); }
  uint64_t GetP2PReceivedSize(const char*) override { return 0; }
  uint64_t GetHttpVerifiedSize(const char* key) override { return Verified(key); }
  uint64_t GetP2PVerifiedSize(const char*) override { return 0; }
  int GetDownloadSpeed(const char* key) override { return Speed(key); }
  int GetHttpReceiveSpeed(const char* key) override { return Speed(key); }
  int GetP2PReceiveSpeed(const char*) override { return 0; }
  int GetUploadSpeed(const char*) override { return 0; }
  int MaxDownloadSpeed(int value) override {
    max_download_ = value;
    return value;
  }
  // Also the query a test makes through the control, from its own thread; hence the atomic behind
  // it.
  int MaxDownloadSpeed() override { return max_download_; }
  int MaxUploadSpeed(int value) override { return value; }
  int MaxUploadSpeed() override { return 0; }
  int MaxDownloadingTask(int count) override { return count; }
  int MaxDownloadingTask() override { return 0; }
  const char* SavePathUtf8(const char* path) override {
    save_path_ = path ? path : "";
    return save_path_.c_str();
  }
  const char* SavePathUtf8() override { return save_path_.c_str(); }
  void SetServerLists(const P2SPServerParam*, int, const P2SPServerParam*, int) override {
  }

  // --- Exports ---
  bool Start(const EngineParams* params, IP2SPEngineCallback* callback) {
    // Recorded before the checks, so a refused start shows in Calls() too.
    Record("start_engine " + std::string(params->save_path_utf8) + " " +
           std::to_string(params->max_download_speed) + " " +
           std::to_string(params->start_p2p_throttler) + " " +
           std::to_string(params->cis_count));
    std::lock_guard<std::mutex> hold(mutex_);
    // A joinable |thread_| marks the engine as running: a second start is refused until Stop has
    // joined it.
    if (!start_result_ || thread_.joinable())
      return false;
    callback_ = callback;
    save_path_ = params->save_path_utf8;
    max_download_ = static_cast<int>(params->max_download_speed);
    // Still true after an earlier Stop, and Run would then end at once.
    quit_ = false;
    thread_ = std::thread(&FakeEngine::Run, this);
    return true;
  }
  // Lets the thread run everything queued so far, joins it, then forgets the callback. Must not be
  // called on the fake's thread, which cannot join itself.
  void Stop() {
    Record("stop_engine");
    std::string key;
    uint64_t verified = 0;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (!thread_.joinable())
        return;
      key.swap(stop_report_key_);  // once
      verified = stop_report_verified_;
    }
    // The last report is made while the engine stops, on its thread.
    if (!key.empty())
      Progress(key, verified);
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // Set after the last report is queued, because Queue refuses work once |quit_| is true.
      quit_ = true;
    }
    changed_.notify_all();
    // Joined without |mutex_|, which Run needs to finish. The callback is cleared only after the
    // join, since queued work still uses it.
    thread_.join();
    std::lock_guard<std::mutex> hold(mutex_);
    callback_ = nullptr;
  }
  bool AddTaskEx(const char* md5,
                 const char* folder,
                 const void* bbm,
                 int bbm_len,
                 const void* seed,
                 int seed_len) {
    // Copied on the caller's thread: the queued work runs later, when the caller's buffers may be
    // gone.
    const std::string key = md5;
    std::string dir = folder;
    if (!dir.empty() && dir.back() != '/')
      dir += '/';
    const std::string bitmap(static_cast<const char*>(bbm), bbm_len > 0 ? bbm_len : 0);
    const std::string xml(static_cast<const char*>(seed), seed_len > 0 ? seed_len : 0);
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // Kept even when the answer code refuses the task or no engine runs: it tells what the host
      // sent.
      added_bitmaps_[key] = bitmap;
    }
    // Read when the command is made, so a later SetAnswer does not change an add already queued.
    const int code = Answer("add");
    const int state = add_state_;
    // Recorded once queued: a test that saw the call orders after its work.
    const bool queued = Queue([=] {
      if (code == 0 || code == 1 || code == kHeld) {
        std::unique_ptr<FakeTask> task(new FakeTask);
        task->key = key;
        task->folder = dir;
        task->name = Attribute(xml, "file", "name");
        // The "0" in front turns a missing attribute into 0, where stoull would throw on an empty
        // text, and does not change a decimal number.
        task->size = std::stoull("0" + Attribute(xml, "file", "size"));
        task->id = std::stoull("0" + Attribute(xml, "task", "id"));
        task->blocks.assign((task->size + kBlock - 1) / kBlock, 0);
        // A bitmap whose length is not the block count is ignored, and the task starts with
        // nothing verified.
        if (bitmap.size() == task->blocks.size()) {
          task->blocks.assign(bitmap.begin(), bitmap.end());
          for (char b : task->blocks)
            task->verified += b >= 6 ? kBlock : 0;
          // Each verified block was counted as a full one, so a short last block overshoots: 3
          // blocks give 98304 for a file of 70000 bytes, cut to 70000 here.
          if (task->verified > task->size)
            task->verified = task->size;
        }
        task->state = state;
        if (state == 5)
          task->MarkVerified(task->size);
        tasks_[key] = std::move(task);
      }
      // A held answer reports 0 later, since -1 is only the mark for holding it.
      Answer(
          code, [=] { callback_->OnAddTask(this, key.c_str(), 0); },
          [=] { callback_->OnAddTask(this, key.c_str(), code); });
    });
    Record("add " + key + " " + std::to_string(bitmap.size()) + " " +
           std::to_string(xml.size()) + " " + dir);
    return queued;
  }
  // Starts, stops or deletes a task; a command that is neither "start" nor "stop" deletes. The
  // task is looked up when the work runs, not now, so a start made right after an add finds it.
  // False when no engine runs.
  bool Command(const std::string& command, const char* md5) {
    const std::string key = md5;
    const int code = Answer(command);
    const bool queued = Queue([=] {
      FakeTask* task = static_cast<FakeTask*>(GetTask(key.c_str()));
      if (command == "start") {
        // As the engine: a task that runs, waits for a slot or is complete
        // is left as it is, without an answer.
        if (task && task->state != 1 && task->state != 4)
          return;
        // An unknown task is answered with 5, whatever code is set. Code 0 makes the task run (2),
        // 7 makes it wait (3); other codes leave its state alone.
        const int result = task ? code : 5;
        if (task && (result == 0 || result == 7))
          task->state = result == 0 ? 2 : 3;
        callback_->OnStartTask(this, key.c_str(), result);
      } else if (command == "stop") {
        // Only a running or waiting task stops and answers; a complete
        // task's completion was its answer.
        if (task && task->state != 2 && task->state != 3)
          return;
        // The task stops even when the answer is held or carries an error code.
        if (task)
          task->state = 4;
        const int result = task ? code : 5;
        Answer(
            code, [=] { callback_->OnStopTask(this, key.c_str(), 0); },
            [=] { callback_->OnStopTask(this, key.c_str(), result); });
      } else {
        // The host's callback reads nothing of the task after a delete.
        tasks_.erase(key);
        // After the erase |task| only tells whether there was one; it must not be followed.
        const int result = task ? code : 5;
        Answer(
            code, [=] { callback_->OnDeleteTask(this, key.c_str(), 0); },
            [=] { callback_->OnDeleteTask(this, key.c_str(), result); });
      }
    });
    Record(command + " " + key);
    return queued;
  }
  bool UserAction(int kind, int a, int b) {
    Record("user " + std::to_string(kind) + " " + std::to_string(a) + " " +
           std::to_string(b));
    return Queue([=] { callback_->OnUserAction(this, kind, a, b); });
  }

  // --- FakeEngineControl ---
  void Reset() override {
    std::lock_guard<std::mutex> hold(mutex_);
    calls_.clear();
    answers_.clear();
    held_.clear();
    added_bitmaps_.clear();
    stop_report_key_.clear();
    add_state_ = 1;
    start_result_ = true;
  }
  void SetAnswer(const std::string& command, int code) override {
    std::lock_guard<std::mutex> hold(mutex_);
    // Stays in force for later commands until it is set again or Reset; a command without an entry
    // gets 0.
    answers_[command] = code;
  }
  void SetAddState(int state) override {
    std::lock_guard<std::mutex> hold(mutex_);
    add_state_ = state;
  }
  void SetStartResult(bool result) override {
    std::lock_guard<std::mutex> hold(mutex_);
    start_result_ = result;
  }
  void ReleaseHeld() override {
    // On the fake's thread: after the commands queued before.
    Queue([this] {
      std::vector<std::function<void()>> held;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        // Swapped out under the lock and run after it: the answers call the host, and a command it
        // makes from there takes |mutex_| again.
        held.swap(held_);
      }
      for (auto& answer : held)
        answer();
    });
  }
  std::string AddedBitmap(const std::string& key) override {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = added_bitmaps_.find(key);
    return it == added_bitmaps_.end() ? std::string() : it->second;
  }
  // Unlike a start through Command, this answers whatever state the task is in. Code 7 changes no
  // state.
  void StartAnswer(const std::string& key, int code) override {
    Queue([=] {
      FakeTask* task = static_cast<FakeTask*>(GetTask(key.c_str()));
      // A queued task launched runs; a task whose launch or file failed
      // stops (a complete one stays complete).
      if (task && code == 0 && task->state == 3)
        task->state = 2;
      else if (task && code != 0 && code != 7 && task->state != 5)
        task->state = 4;
      callback_->OnStartTask(this, key.c_str(), task ? code : 5);
    });
  }
  void ReportWhileStopping(const std::string& key, uint64_t verified) override {
    std::lock_guard<std::mutex> hold(mutex_);
    stop_report_key_ = key;
    stop_report_verified_ = verified;
  }
  std::vector<std::string> Calls() override {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }
  bool WaitForCall(const std::string& call) override {
    return WaitForCallWhere([&](const std::string& c) { return c == call; });
  }
  bool WaitForCallStarting(const std::string& prefix) override {
    return WaitForCallWhere(
        [&](const std::string& c) { return c.compare(0, prefix.size(), prefix) == 0; });
  }
  void Progress(const std::string& key, uint64_t verified) override {
    Queue([=] {
      FakeTask* task = static_cast<FakeTask*>(GetTask(key.c_str()));
      if (!task)
        return;
      // Sizes and .bbm file are brought up to date first, so that the host finds them so inside
      // the callback.
      task->MarkVerified(verified);
      callback_->OnTaskProgress(this, task);
    });
  }
  void Complete(const std::string& key, const std::string& content) override {
    Queue([=] {
      FakeTask* task = static_cast<FakeTask*>(GetTask(key.c_str()));
      if (!task)
        return;
      const std::string partial = task->folder + task->name + ".ql";
      const std::string final_path = task->folder + task->name;
      if (!content.empty()) {
        WriteFile(final_path, content);
        remove(partial.c_str());
      } else {
        rename(partial.c_str(), final_path.c_str());
      }
      task->MarkVerified(task->size);
      // Set before the callback: in state 5 GetFileName gives the final name.
      task->state = 5;
      callback_->OnTaskComplete(this, task);
    });
  }
  void Speed(const std::string& key, int bytes_per_second) override {
    Queue([=] {
      FakeTask* task = static_cast<FakeTask*>(GetTask(key.c_str()));
      // Begin and end are sent even for an unknown key, which makes an empty report.
      callback_->OnSpeedReportBegin(this);
      if (task) {
        task->speed = bytes_per_second;
        callback_->OnTaskSpeed(this, task);
      }
      callback_->OnSpeedReportEnd(this);
    });
  }
  void HttpError(const std::string& key, int code) override {
    Queue([=] {
      FakeClient client(key);
      callback_->OnHttpDownloadError(this, &client, code);
    });
  }
  void Statistics(const std::string& task_id, uint64_t http_received) override {
    Queue([=] {
      callback_->OnTaskStatistics(this, task_id.c_str(), static_cast<int>(task_id.size()),
                                  http_received, http_received, 0, 0);
    });
  }
  void SessionSpeed(unsigned http_rate, unsigned p2p_rate) override {
    Queue([=] { callback_->OnSessionSpeed(this, http_rate, p2p_rate); });
  }
  void Flood(const std::string& key, int blocks, int progress) override {
    Queue([=] {
      FakeTask* task = static_cast<FakeTask*>(GetTask(key.c_str()));
      if (!task)
        return;
      // Spreads the progress calls over the blocks: 10 blocks and 3 calls give one after the 3rd,
      // 6th and 9th block. With fewer blocks than calls the share is 0, and the last loop makes
      // them all.
      const int per_progress = progress > 0 ? blocks / progress : blocks;
      int made = 0;
      for (int i = 0; i < blocks; ++i) {
        callback_->OnTaskBlockState(this, task, i % (task->blocks.size() + 1), 8);
        if (per_progress > 0 && (i + 1) % per_progress == 0 && made < progress) {
          callback_->OnTaskProgress(this, task);
          ++made;
        }
      }
      for (; made < progress; ++made)
        callback_->OnTaskProgress(this, task);
    });
    Sync();
  }
  // Queues a marker and waits until it has run; work runs in order, so everything before it is
  // done too. Returns at once when no engine runs. Called on the fake's own thread it would wait
  // for itself forever, and so would Flood.
  void Sync() override {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    if (!Queue([&] {
          std::lock_guard<std::mutex> hold(m);
          done = true;
          // Notified with the lock held, so that Sync cannot return and destroy |cv| before this
          // call is over.
          cv.notify_all();
        }))
      return;
    std::unique_lock<std::mutex> hold(m);
    cv.wait(hold, [&] { return done; });
  }

 private:
  uint64_t Verified(const char* key) {
    IP2SPTask* task = GetTask(key);
    return task ? task->GetVerifiedSize() : 0;
  }
  int Speed(const char* key) {
    auto it = tasks_.find(key);
    return it == tasks_.end() ? 0 : it->second->speed;
  }
  void Record(const std::string& call) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      calls_.push_back(call);
    }
    changed_.notify_all();
  }
  // Looks at every call since the last Reset, so one made before the wait counts. |test| runs with
  // |mutex_| held and must not call the control.
  bool WaitForCallWhere(const std::function<bool(const std::string&)>& test) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(20), [&] {
      for (const std::string& c : calls_) {
        if (test(c))
          return true;
      }
      return false;
    });
  }
  // Makes the answer now, or holds |held| for ReleaseHeld when |code| says
  // so. Fake thread.
  void Answer(int code, std::function<void()> held, std::function<void()> now) {
    if (code != kHeld) {
      now();
      return;
    }
    std::lock_guard<std::mutex> hold(mutex_);
    held_.push_back(std::move(held));
  }
  int Answer(const std::string& command) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = answers_.find(command);
    return it == answers_.end() ? 0 : it->second;
  }
  // Hands work to the fake's thread; false, with the work dropped, when no engine runs or it is
  // ending. Accepted work does run, since Run empties the queue before it quits.
  bool Queue(std::function<void()> work) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (!thread_.joinable() || quit_)
        return false;
      work_.push_back(std::move(work));
    }
    changed_.notify_all();
    return true;
  }
  void Run() {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock<std::mutex> hold(mutex_);
        changed_.wait(hold, [this] { return quit_ || !work_.empty(); });
        if (work_.empty())
          break;  // quit with nothing left to do
        work = std::move(work_.front());
        work_.pop_front();
      }
      // Run without the lock, so that a callback may make commands, which queue behind this work.
      work();
    }
    tasks_.clear();
  }

  // Not recursive, so it is never held while the host's callback runs.
  std::mutex mutex_;
  // Shared by the fake's thread, waiting for work or the quit, and by tests waiting for a call;
  // hence notify_all.
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::map<std::string, int> answers_;
  std::vector<std::function<void()>> held_;
  std::map<std::string, std::string> added_bitmaps_;
  std::string stop_report_key_;
  uint64_t stop_report_verified_ = 0;
  int add_state_ = 1;
  bool start_result_ = true;
  bool quit_ = false;
  std::deque<std::function<void()>> work_;
  std::thread thread_;
  IP2SPEngineCallback* callback_ = nullptr;
  // Fake thread only.
  std::map<std::string, std::unique_ptr<FakeTask>> tasks_;
  std::string save_path_;
  std::atomic<int> max_download_{0};
};

FakeEngine& Fake() {
  // Never deleted: a static object would be destroyed at exit, and destroying a thread that is
  // still joinable ends the program.
  static FakeEngine* engine = new FakeEngine;
  return *engine;
}

}  // namespace

// C linkage gives the function a plain symbol name to look up in the loaded library, and the
// visibility attribute exports it.
extern "C" __attribute__((visibility("default"))) test::FakeEngineControl*
FakeEngine_Control() {
  return &Fake();
}

P2SP_EXPORT bool P2SP_StartEngine(const EngineParams* params,
                                  IP2SPEngineCallback* callback) {
  return Fake().Start(params, callback);
}
P2SP_EXPORT void P2SP_StopEngine() {
  Fake().Stop();
}
P2SP_EXPORT bool P2SP_AddTaskEx(const char* md5,
                                const char* folder,
                                const void* bbm,
                                int bbm_len,
                                const void* seed,
                                int seed_len) {
  return Fake().AddTaskEx(md5, folder, bbm, bbm_len, seed, seed_len);
}
P2SP_EXPORT bool P2SP_StartTask(const char* md5) {
  return Fake().Command("start", md5);
}
P2SP_EXPORT bool P2SP_StopTask(const char* md5) {
  return Fake().Command("stop", md5);
}
P2SP_EXPORT bool P2SP_DeleteTask(const char* md5) {
  return Fake().Command("delete", md5);
}
#ifndef FAKE_ENGINE_WITHOUT_USER_ACTION
P2SP_EXPORT bool P2SP_UserAction(int kind, int a, int b) {
  return Fake().UserAction(kind, a, b);
}
#endif
// Present so that the host finds the name; it refuses and records nothing, as does
// P2SP_ResumeAllTasks.
P2SP_EXPORT bool P2SP_AddTask(int, int) {
  return false;
}
P2SP_EXPORT bool P2SP_ResumeAllTasks() {
  return false;
}
