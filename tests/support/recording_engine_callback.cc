/*
 * Formats engine callbacks as lines and passes them to Record(), which appends the line, the
 * calling thread and the engine pointer under one mutex and wakes waiting tests. OnReserved8 is
 * the exception: its texts go to lists of their own, under the same mutex and condition variable.
 * Tests read copies through the getters or block in WaitFor() and WaitForMessage(). The hooks and
 * the block switch are read without the mutex, so they must be set before the engine starts
 * calling.
 */
#include "tests/support/recording_engine_callback.h"

namespace test {

namespace {

// Takes no lock itself, so callers hold mutex_ while passing lines_. A line is dropped when its
// first five characters are "speed": "speed task ab12" goes, "state ab12 3" stays.
std::vector<std::string> WithoutSpeedReports(const std::vector<std::string>& lines) {
  std::vector<std::string> result;
  for (const std::string& line : lines) {
    if (line.compare(0, 5, "speed") != 0)
      result.push_back(line);
  }
  return result;
}

}  // namespace

RecordingEngineCallback::RecordingEngineCallback(Keys keys)
    : keys_(keys), host_thread_(std::this_thread::get_id()) {}

RecordingEngineCallback::~RecordingEngineCallback() = default;

void RecordingEngineCallback::set_user_action_hook(UserActionHook hook) {
  user_hook_ = hook;
}

void RecordingEngineCallback::set_complete_hook(TaskHook hook) {
  complete_hook_ = hook;
}

void RecordingEngineCallback::set_record_blocks(bool record) {
  record_blocks_ = record;
}

void RecordingEngineCallback::OnEngineEvent(IP2SPEngine* engine, int, int) {
  Record(engine, "event");
}

void RecordingEngineCallback::OnAddTask(IP2SPEngine* engine, const char* key, int code) {
  Record(engine, "add " + Key(key) + " " + std::to_string(code));
}

void RecordingEngineCallback::OnStartTask(IP2SPEngine* engine,
                                          const char* key,
                                          int code) {
  Record(engine, "start " + Key(key) + " " + std::to_string(code));
}

void RecordingEngineCallback::OnStopTask(IP2SPEngine* engine, const char* key, int code) {
  Record(engine, "stop " + Key(key) + " " + std::to_string(code));
}

void RecordingEngineCallback::OnDeleteTask(IP2SPEngine* engine,
                                           const char* key,
                                           int code) {
  Record(engine, "delete " + Key(key) + " " + std::to_string(code));
}

void RecordingEngineCallback::OnUserAction(IP2SPEngine* engine,
                                           int action,
                                           int a,
                                           int b) {
  // The hook runs with mutex_ free, so it may call Lines() or Count(). Lines recorded while it
  // runs land before this "user" line, and a test that has waited for the line knows the hook has
  // returned.
  RunUserActionHook(engine, action, a, b);
  Record(engine, "user " + std::to_string(action) + " " + std::to_string(a) + " " +
                     std::to_string(b));
}

void RecordingEngineCallback::OnHttpClientEvent(IP2SPEngine* engine,
                                                IP2SPTaskHTTPClient* client,
                                                int event,
                                                const char* text) {
  // A null text must be replaced, because appending a null char pointer to a std::string is
  // undefined.
  Record(engine, "http event " + std::to_string(client->GetIndex()) + " " +
                     std::to_string(event) + " " + (text ? text : "(null)"));
}

void RecordingEngineCallback::OnHttpDownloadError(IP2SPEngine* engine,
                                                  IP2SPTaskHTTPClient* client,
                                                  int code) {
  Record(engine, "http error " + Key(client->GetTaskKey()) + " " +
                     std::to_string(client->GetIndex()) + " " + std::to_string(code));
}

void RecordingEngineCallback::OnReserved8(const char* text) {
  {
    // The lock covers both appends, so a text and its thread keep the same index in the two lists.
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(text ? text : "");
    message_threads_.push_back(std::this_thread::get_id());
  }
  changed_.notify_all();
}

bool RecordingEngineCallback::WaitForMessage(const std::string& part,
                                             size_t count,
                                             std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate runs before the first wait, so texts that arrived earlier count. A text counts
  // once however often |part| occurs in it, and a |count| of 0 succeeds at once.
  return changed_.wait_for(lock, timeout, [&] {
    size_t seen = 0;
    for (const std::string& message : messages_)
      seen += message.find(part) != std::string::npos;
    return seen >= count;
  });
}

void RecordingEngineCallback::OnReserved9(const char*, int) {
  Record("reserved9");
}

void RecordingEngineCallback::OnTaskProgress(IP2SPEngine* engine, IP2SPTask* task) {
  Record(engine, "progress " + Key(task->GetKey()));
}

void RecordingEngineCallback::OnTaskBlockState(IP2SPEngine* engine,
                                               IP2SPTask* task,
                                               int block,
                                               int state) {
  // Without the switch Record() is skipped altogether, so block calls leave no trace in Threads(),
  // Engines() or AllOnOtherThreads() either.
  if (record_blocks_) {
    Record(engine, "block " + Key(task->GetKey()) + " " + std::to_string(block) + " " +
                       std::to_string(state));
  }
}

void RecordingEngineCallback::OnEngineEvent2(IP2SPEngine* engine, int, int) {
  Record(engine, "event2");
}

void RecordingEngineCallback::OnTaskComplete(IP2SPEngine* engine, IP2SPTask* task) {
  if (complete_hook_)
    complete_hook_(engine, task);
  // GetState() is read after the hook has returned, so the line shows any state change the hook
  // brought about.
  Record(engine,
         "complete " + Key(task->GetKey()) + " " + std::to_string(task->GetState()));
}

void RecordingEngineCallback::OnSpeedReportBegin(IP2SPEngine* engine) {
  Record(engine, "speed begin");
}

void RecordingEngineCallback::OnTaskSpeed(IP2SPEngine* engine, IP2SPTask* task) {
  Record(engine, "speed task " + Key(task->GetKey()));
}

void RecordingEngineCallback::OnSpeedReportEnd(IP2SPEngine* engine) {
  Record(engine, "speed end");
}

void RecordingEngineCallback::OnTaskStateChanged(IP2SPEngine* engine, IP2SPTask* task) {
  Record(engine, "state " + Key(task->GetKey()) + " " + std::to_string(task->GetState()));
}

void RecordingEngineCallback::OnTaskStatistics(IP2SPEngine* engine,
                                               const char* id,
                                               int id_length,
                                               uint64_t http_received,
                                               uint64_t http_verified,
                                               uint64_t p2p_received,
                                               uint64_t p2p_verified) {
  // The id is built from its length, so it needs no terminating zero.
  Record(engine, "statistics " + std::string(id, id_length) + " " +
                     std::to_string(http_received) + " " + std::to_string(http_verified) +
                     " " + std::to_string(p2p_received) + " " +
                     std::to_string(p2p_verified));
}

void RecordingEngineCallback::OnSessionSpeed(IP2SPEngine* engine, unsigned, unsigned) {
  Record(engine, "session");
}

std::vector<std::string> RecordingEngineCallback::Lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return WithoutSpeedReports(lines_);
}

std::vector<std::string> RecordingEngineCallback::AllLines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<std::string> RecordingEngineCallback::Take() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Copying and clearing under one lock keeps a line recorded by another thread from being lost in
  // between. Speed lines are cleared too, though they are not returned.
  std::vector<std::string> result = WithoutSpeedReports(lines_);
  lines_.clear();
  return result;
}

size_t RecordingEngineCallback::Count(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t count = 0;
  // Whole lines are compared, and speed lines count here although Lines() hides them.
  for (const std::string& recorded : lines_)
    count += recorded == line;
  return count;
}

bool RecordingEngineCallback::WaitFor(const std::string& line,
                                      std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Lines recorded before the call satisfy the wait, but those already removed by Take() do not.
  return changed_.wait_for(lock, timeout, [&] {
    for (const std::string& recorded : lines_) {
      if (recorded == line)
        return true;
    }
    return false;
  });
}

std::vector<std::thread::id> RecordingEngineCallback::Threads() {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_;
}

std::vector<IP2SPEngine*> RecordingEngineCallback::Engines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return engines_;
}

std::vector<std::string> RecordingEngineCallback::Messages() {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

std::vector<std::thread::id> RecordingEngineCallback::MessageThreads() {
  std::lock_guard<std::mutex> lock(mutex_);
  return message_threads_;
}

bool RecordingEngineCallback::AllOnOtherThreads() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Still true before anything is recorded; texts of OnReserved8 do not affect it.
  return all_on_other_threads_;
}

// static
std::string RecordingEngineCallback::ShortKey(const std::string& key) {
  // substr() stops at the end of the string: "0123456789" becomes "0123", and "ab" stays "ab".
  return key.substr(0, 4);
}

std::string RecordingEngineCallback::Key(const std::string& key) const {
  return keys_ == Keys::kShort ? ShortKey(key) : key;
}

void RecordingEngineCallback::Record(const std::string& line) {
  Record(nullptr, line);
}

// The mutex is not recursive, so no caller may hold it. Lines stand in the order in which their
// threads got the lock.
void RecordingEngineCallback::Record(IP2SPEngine* engine, const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(line);
  threads_.push_back(std::this_thread::get_id());
  engines_.push_back(engine);
  // One line on the constructing thread clears the flag for good; Take() does not set it back.
  if (std::this_thread::get_id() == host_thread_)
    all_on_other_threads_ = false;
  // Tests may be waiting for different lines or messages on this one condition variable, so all
  // are woken and each checks its own predicate.
  changed_.notify_all();
}

void RecordingEngineCallback::RunUserActionHook(IP2SPEngine* engine,
                                                int action,
                                                int a,
                                                int b) {
  // Calling an empty std::function would throw std::bad_function_call.
  if (user_hook_)
    user_hook_(engine, action, a, b);
}

// Replaces the base version, so the complete hook is not run here. The line carries the whole key,
// and its engine entry is null.
void CompletionRecordingCallback::OnTaskComplete(IP2SPEngine* engine, IP2SPTask* task) {
  // Stored before the line is recorded, so a test that has waited for the "complete" line reads
  // the value taken at completion.
  http_received_ = engine->GetHttpReceivedSize(task->GetKey());
  Record("complete " + std::string(task->GetKey()));
}

}  // namespace test
