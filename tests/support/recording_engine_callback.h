// An engine callback that records every call as one line of text, for tests
// that drive an engine (directly or through the engine library) and check
// what it reported and in which order. Lines name tasks by their key, whole
// or by its first 4 characters. A test that needs other lines for some calls
// overrides those calls and records with Record().
//
// Lines: "event", "event2", "add|start|stop|delete <key> <code>",
// "user <action> <a> <b>", "http event <index> <event> <text>",
// "http error <key> <index> <code>", "reserved9", "progress <key>",
// "block <key> <block> <state>" (only when asked for), "complete <key>
// <state>", "speed begin", "speed task <key>", "speed end",
// "state <key> <state>", "statistics <id> <http received> <http verified>
// <p2p received> <p2p verified>", "session".
#ifndef TESTS_SUPPORT_RECORDING_ENGINE_CALLBACK_H_
#define TESTS_SUPPORT_RECORDING_ENGINE_CALLBACK_H_

#include <stddef.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/basictypes.h"
#include "vudoz2iderovuv/src/engineInterface.h"

namespace test {

class RecordingEngineCallback : public IP2SPEngineCallback {
 public:
  enum class Keys { kWhole, kShort };
  typedef std::function<void(IP2SPEngine*, int, int, int)> UserActionHook;
  typedef std::function<void(IP2SPEngine*, IP2SPTask*)> TaskHook;

  // Remembers the constructing thread as the host's.
  explicit RecordingEngineCallback(Keys keys = Keys::kWhole);
  virtual ~RecordingEngineCallback();

  // Runs inside OnUserAction before its line is recorded.
  void set_user_action_hook(UserActionHook hook);
  // Runs inside OnTaskComplete before its line is recorded.
  void set_complete_hook(TaskHook hook);
  // Block-state lines are left out unless asked for.
  void set_record_blocks(bool record);

  void OnEngineEvent(IP2SPEngine* engine, int a, int b) override;
  void OnAddTask(IP2SPEngine* engine, const char* key, int code) override;
  void OnStartTask(IP2SPEngine* engine, const char* key, int code) override;
  void OnStopTask(IP2SPEngine* engine, const char* key, int code) override;
  void OnDeleteTask(IP2SPEngine* engine, const char* key, int code) override;
  void OnUserAction(IP2SPEngine* engine, int action, int a, int b) override;
  void OnHttpClientEvent(IP2SPEngine* engine,
                         IP2SPTaskHTTPClient* client,
                         int event,
                         const char* text) override;
  void OnHttpDownloadError(IP2SPEngine* engine,
                           IP2SPTaskHTTPClient* client,
                           int code) override;
  void OnReserved8(const char* text) override;
  void OnReserved9(const char* key, int value) override;
  void OnTaskProgress(IP2SPEngine* engine, IP2SPTask* task) override;
  void OnTaskBlockState(IP2SPEngine* engine,
                        IP2SPTask* task,
                        int block,
                        int state) override;
  void OnEngineEvent2(IP2SPEngine* engine, int a, int b) override;
  void OnTaskComplete(IP2SPEngine* engine, IP2SPTask* task) override;
  void OnSpeedReportBegin(IP2SPEngine* engine) override;
  void OnTaskSpeed(IP2SPEngine* engine, IP2SPTask* task) override;
  void OnSpeedReportEnd(IP2SPEngine* engine) override;
  void OnTaskStateChanged(IP2SPEngine* engine, IP2SPTask* task) override;
  void OnTaskStatistics(IP2SPEngine* engine,
                        const char* id,
                        int id_length,
                        uint64_t http_received,
                        uint64_t http_verified,
                        uint64_t p2p_received,
                        uint64_t p2p_verified) override;
  void OnSessionSpeed(IP2SPEngine* engine,
                      unsigned http_rate,
                      unsigned p2p_rate) override;

  // The lines so far, speed reports left out.
  std::vector<std::string> Lines();
  std::vector<std::string> AllLines();
  // The lines so far without speed reports, then forgets all lines.
  std::vector<std::string> Take();
  // How many lines so far are |line|.
  size_t Count(const std::string& line);
  // Waits until |line| has been recorded; false after |timeout|.
  bool WaitFor(const std::string& line,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True while no line was recorded on the thread that made this object.
  bool AllOnOtherThreads();
  // For each line so far, the thread it was recorded on and the engine the
  // call named (null for calls that name none).
  std::vector<std::thread::id> Threads();
  std::vector<IP2SPEngine*> Engines();
  // The texts of OnReserved8 (not recorded as lines) and their threads.
  std::vector<std::string> Messages();
  std::vector<std::thread::id> MessageThreads();
  // Waits until |count| texts of OnReserved8 contain |part|.
  bool WaitForMessage(const std::string& part,
                      size_t count = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Keys are long: short lines name a task by its first 4 characters.
  static std::string ShortKey(const std::string& key);

 protected:
  // |key| as lines show it.
  std::string Key(const std::string& key) const;
  void Record(const std::string& line);
  void Record(IP2SPEngine* engine, const std::string& line);
  void RunUserActionHook(IP2SPEngine* engine, int action, int a, int b);

 private:
  const Keys keys_;
  const std::thread::id host_thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::vector<std::thread::id> threads_;
  std::vector<IP2SPEngine*> engines_;
  std::vector<std::string> messages_;
  std::vector<std::thread::id> message_threads_;
  bool all_on_other_threads_ = true;
  UserActionHook user_hook_;
  TaskHook complete_hook_;
  bool record_blocks_ = false;

  DISALLOW_COPY_AND_ASSIGN(RecordingEngineCallback);
};

// Records completions as "complete <key>" (without the state) and keeps what
// HTTP had brought the task by then.
class CompletionRecordingCallback : public RecordingEngineCallback {
 public:
  void OnTaskComplete(IP2SPEngine* engine, IP2SPTask* task) override;
  // The bytes HTTP brought the task in all, as of its completion.
  uint64_t http_received() const { return http_received_; }

 private:
  std::atomic<uint64_t> http_received_{0};
};

}  // namespace test

#endif  // TESTS_SUPPORT_RECORDING_ENGINE_CALLBACK_H_
