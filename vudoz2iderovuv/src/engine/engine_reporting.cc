// CP2SPEngine: the byte counters it keeps per task and for the whole engine,
// the session report, and the callbacks that pass task and connection events
// on to the host. Everything here runs on the engine's I/O thread.

#include <math.h>

#include "base/logging.h"
#include "base/string_number_conversions.h"
#include "base/time.h"
#include "engine/download_task.h"
#include "engine/http_connection.h"
#include "engine/p2sp_engine.h"
#include "engineStatistics.h"

namespace {

// The key of the engine-wide counters.
const uint64 kEngineWideKey = 0;

// The methods below that use the counters test this pointer first and do nothing when it is null.
Engine::Statistics* Statistics() {
  return Engine::Statistics::getSingletonPtr();
}

// The task id a statistics key names: its whole text is a decimal number
// that fits 64 bits unsigned.
bool KeyToTaskId(const std::string& key, uint64* task_id) {
  // An empty key would otherwise come out as 0, which is the engine-wide key. The largest 64-bit
  // value has 20 digits, so a longer text is refused even if it is only padded with zeros.
  if (key.empty() || key.size() > 20)
    return false;
  uint64 value = 0;
  for (const char c : key) {
    if (c < '0' || c > '9')
      return false;
    const uint64 digit = static_cast<uint64>(c - '0');
    // Tested before the multiplication, so that value * 10 + digit cannot wrap. With value at
    // 1844674407370955161 a digit of 5 passes and gives the largest uint64; with a digit of 6 the
    // limit drops to 1844674407370955160 and the key is refused.
    if (value > (~static_cast<uint64>(0) - digit) / 10)
      return false;
    value = value * 10 + digit;
  }
  *task_id = value;
  return true;
}

}  // namespace

// static
unsigned int CP2SPEngine::SessionRate(uint64 bytes, double seconds) {
  // Written as a negation so that a NaN is turned away along with zero and negative times.
  if (!(seconds > 0))
    return 0;
  const double rate = trunc(static_cast<double>(bytes) / seconds);
  // The rate is taken modulo 2^32, not capped: 10000000000 bytes in 2 seconds make 5000000000,
  // returned as 705032704. The fmod also keeps the value in a range where the conversion from
  // double is defined.
  return static_cast<unsigned int>(static_cast<uint64>(fmod(rate, 4294967296.0)));
}

// Counters
// --------------------------------------------------------------------------------

void CP2SPEngine::AddHttpBytes(const std::string& key, unsigned bytes) {
  CDownloadTask* task = FindTask(key);
  DCHECK(task);
  if (!task || !Statistics())
    return;
  const uint64 task_id = task->GetTaskId();
  Statistics()->addRecvBytes(task_id, 2, bytes);  // counters 0, 3, 7, 11, 14
  // ReportTaskStatistics reads this total, which RemoveSpeedCounters leaves in place.
  Statistics()->add(task_id, Engine::STATID_HTTP_RECV_TOTAL, bytes);
}

void CP2SPEngine::add_download_bytes(uint64 task_id, unsigned bytes) {
  // Bytes for an id that no task has are dropped, without the DCHECK that AddHttpBytes makes.
  if (!FindTaskById(task_id) || !Statistics())
    return;
  Statistics()->addRecvBytes(task_id, 4, bytes);  // counters 1, 3, 7, 12, 14
  Statistics()->add(task_id, Engine::STATID_P2P_RECV_TOTAL, bytes);
}

void CP2SPEngine::add_upload_bytes(uint64 task_id, unsigned bytes) {
  if (!FindTaskById(task_id) || !Statistics())
    return;
  // The same bytes go to three counters: this one is what ResetUploadSpeeds resets and
  // RemoveSpeedCounters removes, while the task's total and the engine-wide sum are left alone by
  // both.
  Statistics()->add(task_id, Engine::STATID_UPLOAD, bytes);
  Statistics()->add(task_id, Engine::STATID_UPLOAD_TOTAL, bytes);
  Statistics()->add(kEngineWideKey, Engine::STATID_ALL_UPLOAD, bytes);
}

// The task is used without a lookup or a null test, so the caller must pass a live one.
void CP2SPEngine::AddHttpVerifiedBytes(CDownloadTask* task, unsigned bytes) {
  if (!Statistics())
    return;
  Statistics()->add(task->GetTaskId(), Engine::STATID_HTTP_VERIFIED, bytes);
  Statistics()->add(kEngineWideKey, Engine::STATID_ALL_HTTP_VERIFIED, bytes);
}

void CP2SPEngine::AddP2PVerifiedBytes(CDownloadTask* task, unsigned bytes) {
  if (!Statistics())
    return;
  Statistics()->add(task->GetTaskId(), Engine::STATID_P2P_VERIFIED, bytes);
  Statistics()->add(kEngineWideKey, Engine::STATID_ALL_P2P_VERIFIED, bytes);
}

void CP2SPEngine::RemoveSpeedCounters(CDownloadTask* task) {
  if (!Statistics())
    return;
  const uint64 task_id = task->GetTaskId();
  // Only these four counters go; the received totals and verified bytes stay readable for a later
  // ReportTaskStatistics.
  Statistics()->remove(task_id, Engine::STATID_P2P_RECV);
  Statistics()->remove(task_id, Engine::STATID_HTTP_RECV);
  Statistics()->remove(task_id, Engine::STATID_RECV);
  Statistics()->remove(task_id, Engine::STATID_UPLOAD);
}

void CP2SPEngine::ResetUploadSpeeds() {
  if (!Statistics())
    return;
  for (CDownloadTask* task : tasks_)
    Statistics()->reset(task->GetTaskId(), Engine::STATID_UPLOAD, false);
}

// Reports
// ----------------------------------------------------------------------------------

void CP2SPEngine::ReportTaskStatistics(uint64 task_id) {
  if (!callback_ || !Statistics())
    return;
  const std::string id = base::Uint64ToString(task_id);
  Engine::Statistics* statistics = Statistics();
  // The id's text is a local string, so the host may use the pointer only until the callback
  // returns.
  callback_->OnTaskStatistics(
      this, id.c_str(), static_cast<int>(id.size()),
      statistics->getTotal(task_id, Engine::STATID_HTTP_RECV_TOTAL),
      statistics->getTotal(task_id, Engine::STATID_HTTP_VERIFIED),
      statistics->getTotal(task_id, Engine::STATID_P2P_RECV_TOTAL),
      statistics->getTotal(task_id, Engine::STATID_P2P_VERIFIED));
}

void CP2SPEngine::ReportSession() {
  Engine::Statistics* statistics = Statistics();
  if (!statistics)
    return;
  // Read ahead of markSessionStart below, since the session's speeds are measured from it.
  const int64 session_start = statistics->session_start();
  for (const std::string& key : statistics->getKeys()) {
    uint64 task_id = 0;
    if (!KeyToTaskId(key, &task_id))
      continue;
    if (task_id != kEngineWideKey) {
      ReportTaskStatistics(task_id);
      continue;
    }
    // With a start of 0 there is no span to divide by, so no session speed is reported, though the
    // tasks' statistics still are.
    if (session_start == 0 || !callback_)
      continue;
    const double elapsed =
        (base::TimeTicks::Now() - base::TimeTicks::FromInternalValue(session_start))
            .InSecondsF();
    callback_->OnSessionSpeed(
        this,
        SessionRate(statistics->getTotal(kEngineWideKey, Engine::STATID_ALL_HTTP_RECV),
                    elapsed),
        SessionRate(statistics->getTotal(kEngineWideKey, Engine::STATID_ALL_P2P_RECV),
                    elapsed));
  }
  statistics->markSessionStart(false);
  // Cleared only after the loop, whose reports read the totals.
  statistics->clear();
}

void CP2SPEngine::ReportBlockState(CDownloadTask* task, int block, int state) {
  if (callback_)
    callback_->OnTaskBlockState(this, task, block, state);
}

void CP2SPEngine::ReportTaskProgress(CDownloadTask* task) {
  if (callback_)
    callback_->OnTaskProgress(this, task);
}

void CP2SPEngine::ReportHttpClientEvent(HttpConnection* connection,
                                        int event,
                                        const char* text) {
  // The text is handed on untested, so the host gets a null pointer if the caller passed one.
  if (callback_)
    callback_->OnHttpClientEvent(this, connection, event, text);
}
