// CP2SPEngine: the task list, the task commands (add, start, stop, delete),
// the limit of downloading tasks with its queue, the tasks' HTTP range
// connections and the completion of a task. Everything here runs on the
// engine's I/O thread, but FreeAll, which runs after it has ended.

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/bind/bind.hpp>

#include "base/logging.h"
#include "engine/download_task.h"
#include "engine/http_connection.h"
#include "engine/http_spans.h"
#include "engine/p2sp_engine.h"
#include "engine/peer_task_operations.h"
#include "engine/task_failure_codes.h"
#include "engine/task_seed.h"
#include "engine/task_seed_download_client.h"
#include "enginePreferences.h"
#include "engineStatistics.h"
#include "nat/root.h"
#include "platform/error_codes.h"

namespace {

// |a| + |b|, or the largest number where that does not fit.
uint64 AddCapped(uint64 a, uint64 b) {
  return b > ~a ? ~static_cast<uint64>(0) : a + b;
}

bool IsActiveState(int state) {
  return state == CDownloadTask::STATE_DOWNLOADING ||
         state == CDownloadTask::STATE_FILE_CREATED;
}

// The start answer for a task that its save folder or file failed: the
// folder's (SaveFolderFailureCode) or what became of its file.
int TaskFileFailureCode(CDownloadTask* task) {
  return FileFailureCode(task->file_error(), task->file_loss());
}

}  // namespace

// The task list ------------------------------------------------------------------

CDownloadTask* CP2SPEngine::FindTask(const std::string& key) {
  for (CDownloadTask* task : tasks_) {
    if (key == task->GetKey())
      return task;
  }
  return nullptr;
}

CDownloadTask* CP2SPEngine::TaskAt(unsigned index) {
  return index < tasks_.size() ? tasks_[index] : nullptr;
}

CDownloadTask* CP2SPEngine::FindTaskById(uint64 task_id) {
  for (CDownloadTask* task : tasks_) {
    if (task->GetTaskId() == task_id)
      return task;
  }
  return nullptr;
}

int CP2SPEngine::TaskCount() {
  return static_cast<int>(tasks_.size());
}

// Add ------------------------------------------------------------------------------

void CP2SPEngine::AddSeedIntake(const std::string& key,
                                const std::string& save_path_utf8,
                                const std::string& bbm,
                                const std::string& seed) {
  // A second add of a key whose seed is still waiting is dropped unanswered.
  if (seed_clients_.count(key))
    return;
  seed_clients_[key] = new TaskSeedDownloadClient(
      io_service_, key, save_path_utf8, bbm, seed,
      boost::bind(&CP2SPEngine::HandleSeedReady, this, boost::placeholders::_1));
}

void CP2SPEngine::HandleSeedReady(TaskSeedDownloadClient* intake) {
  const std::string key = intake->key();
  TaskSeedInfo seed;
  int code = intake->ParseSeed(GameId(), seed);
  // The save folder names every file of the task: without one the files
  // would land wherever the process runs.
  if (code == TASK_SEED_OK && intake->save_path_utf8().empty())
    code = TASK_SEED_INVALID;
  if (code == TASK_SEED_OK && (FindTask(key) || adding_tasks_.count(key)))
    code = P2SPE_TASK_EXISTS;
  const std::string save_path_utf8 = intake->save_path_utf8();
  const std::string bbm = intake->bbm();
  seed_clients_.erase(key);
  delete intake;
  if (code == TASK_SEED_OK) {
    // Answered once the task's looks into its folder came back; after the
    // commands of that folder given before.
    std::string folder = save_path_utf8;
    if (folder.back() != '/')
      folder += '/';
    auto create = [this, key, save_path_utf8, seed, bbm] {
      if (FindTask(key) || adding_tasks_.count(key)) {
        ReportAddTask(key, P2SPE_TASK_EXISTS);
        return;
      }
      CreateTask(key, save_path_utf8, seed, bbm);
    };
    if (!HoldCommandIn(folder, create))
      create();
    return;
  }
  ReportAddTask(key, code);
}

void CP2SPEngine::CreateTask(const std::string& key,
                             const std::string& save_path_utf8,
                             const TaskSeedInfo& seed,
                             const std::string& bbm) {
  ReleaseHttpClients(key);
  CDownloadTask* task = new CDownloadTask(this, TaskSettings(), key, save_path_utf8,
                                          CDownloadTask::STATE_CREATED);
  adding_tasks_[key] = task;
  task->BeginInitFromSeed(seed, bbm, [this, key] { AddedTask(key); });
}

void CP2SPEngine::AddedTask(const std::string& key) {
  auto adding = adding_tasks_.find(key);
  if (adding == adding_tasks_.end())
    return;
  tasks_.push_back(adding->second);
  adding_tasks_.erase(adding);
  ReportAddTask(key, TASK_SEED_OK);
  PostHeldCommands();
}

// Start ------------------------------------------------------------------------------

void CP2SPEngine::StartExistingTask(CDownloadTask* task) {
  const int state = task->GetState();
  if (state != CDownloadTask::STATE_CREATED && state != CDownloadTask::STATE_STOPPED)
    return;
  if (task->starting())
    return;
  if (TasksInSlots() >= static_cast<unsigned>(MaxDownloadingTask())) {
    task->SetQueued();
    ReportStartTask(task->GetKey(), P2SPE_TASK_QUEUED);
    return;
  }
  LaunchTask(task);
}

unsigned CP2SPEngine::TasksInSlots() {
  unsigned count = static_cast<unsigned>(GetDownloadingTaskCount());
  for (CDownloadTask* task : tasks_) {
    if (task->starting() && task->GetState() != CDownloadTask::STATE_DOWNLOADING)
      ++count;
  }
  return count;
}

void CP2SPEngine::LaunchTask(CDownloadTask* task) {
  // A task stopped before it ever ran (queued, then stopped) has neither
  // connections nor a peer manager yet: it starts like a new one.
  const bool resumed = task->started();
  task->BeginStart([this, task, resumed](bool started, int error) {
    LaunchedTask(task, resumed, started, error);
    PostHeldCommands();
  });
}

void CP2SPEngine::LaunchedTask(CDownloadTask* task,
                               bool resumed,
                               bool started,
                               int error) {
  const std::string key = task->GetKey();
  const uint64 task_id = task->GetTaskId();
  if (!started) {
    // A start after the save folder failed the task that still cannot use
    // the folder ends with the folder's error again.
    ReportStartTask(key, error == platform::kErrorSharingViolation ? P2SPE_FILE_IN_USE
                         : task->file_failed() ? TaskFileFailureCode(task)
                                               : CreateFailureCode(error));
    return;
  }
  // The first task to download after a spell without: the budget held
  // meanwhile does not let its first second through at once.
  const bool first_downloading =
      std::none_of(tasks_.begin(), tasks_.end(), [task](CDownloadTask* other) {
        return other != task && IsActiveState(other->GetState());
      });
  if (first_downloading)
    throttle_.RestartDownloadBudget(tick_clock_());
  PeerTaskOperations* peers = PeerTasks();
  if (resumed) {
    RestartHttpClients(task);
    if (peers && task->in_peer_network())
      peers->resume_download(task_id);
  } else {
    CreateHttpClients(task);
    if (peers && task->UseP2P()) {
      peers->add_download(task_id);
      task->set_in_peer_network(true);
      peers->resume_download(task_id);
    }
  }
  ReportStartTask(key, P2SPE_OK);
  if (task->IsComplete()) {
    io_service_.post(boost::bind(&CP2SPEngine::FinishStartedTask, this, key));
  }
}

void CP2SPEngine::FinishStartedTask(const std::string& key) {
  if (CDownloadTask* task = FindTask(key))
    task->CompleteIfNothingToFetch();
}

void CP2SPEngine::StartQueuedTasks() {
  const unsigned running = TasksInSlots();
  const unsigned limit = static_cast<unsigned>(MaxDownloadingTask());
  if (limit < running)
    return;
  unsigned free_slots = limit - running;
  for (size_t i = 0; i < tasks_.size() && free_slots > 0; ++i) {
    if (tasks_[i]->GetState() != CDownloadTask::STATE_QUEUED || tasks_[i]->starting())
      continue;
    // A start that fails leaves the task queued; its slot counts as used.
    LaunchTask(tasks_[i]);
    --free_slots;
  }
}

void CP2SPEngine::ApplyTaskLimit() {
  const unsigned limit = static_cast<unsigned>(MaxDownloadingTask());
  const unsigned running = static_cast<unsigned>(GetDownloadingTaskCount());
  if (limit >= running) {
    StartQueuedTasks();
    return;
  }
  // The newest downloading tasks are stopped and queued again, behind the
  // handlers already waiting.
  unsigned excess = running - limit;
  for (size_t i = tasks_.size(); i-- > 0 && excess > 0;) {
    if (tasks_[i]->GetState() != CDownloadTask::STATE_DOWNLOADING)
      continue;
    const std::string key = tasks_[i]->GetKey();
    io_service_.post(boost::bind(&CP2SPEngine::HandleStopTask, this, key));
    io_service_.post(boost::bind(&CP2SPEngine::HandleStartTask, this, key));
    --excess;
  }
}

// Stop and delete --------------------------------------------------------------------

void CP2SPEngine::StopExistingTask(CDownloadTask* task) {
  if (task->starting()) {
    // A start that waits for its folder is not taken when it answers.
    task->CancelStart();
    task->SetStopped();
    ReportStopTask(task->GetKey(), P2SPE_OK);
    CheckSession();
    StartQueuedTasks();
    PostHeldCommands();
    return;
  }
  const int state = task->GetState();
  if (!IsActiveState(state) && state != CDownloadTask::STATE_QUEUED)
    return;
  // What the server sent already may complete the download instead.
  if (IsActiveState(state) && !TakeArrivedHttpBytes(task))
    return;
  PeerTaskOperations* peers = PeerTasks();
  if (peers && task->in_peer_network())
    peers->pause_download(task->GetTaskId());
  StopHttpClients(task);
  task->SetStopped();
  SaveReceivedBlocks(task);
  RemoveSpeedCounters(task);
  ReportStopTask(task->GetKey(), P2SPE_OK);
  CheckSession();
  StartQueuedTasks();
}

void CP2SPEngine::DeleteExistingTask(CDownloadTask* task) {
  const std::string key = task->GetKey();
  // Any task that was handed to the peer network leaves it, stopped ones
  // too: a paused peer manager would otherwise outlive its task.
  PeerTaskOperations* peers = PeerTasks();
  if (peers && task->in_peer_network()) {
    peers->remove_download(task->GetTaskId());
    task->set_in_peer_network(false);
  }
  const int state = task->GetState();
  if (IsActiveState(state) || state == CDownloadTask::STATE_QUEUED ||
      state == CDownloadTask::STATE_COMPLETED) {
    StopHttpClients(task);
    task->SetStopped();
  }
  RemoveSpeedCounters(task);
  ReleaseHttpClients(key);
  RemoveTask(task);
  ReportDeleteTask(key, P2SPE_OK);
  CheckSession();
  StartQueuedTasks();
}

void CP2SPEngine::RemoveTask(CDownloadTask* task) {
  tasks_.erase(std::remove(tasks_.begin(), tasks_.end(), task), tasks_.end());
  const uint64 task_id = task->GetTaskId();
  ReportTaskStatistics(task_id);
  if (Engine::Statistics* statistics = Engine::Statistics::getSingletonPtr())
    statistics->removeTask(task_id);
  task->DeleteFiles();
  delete task;
}

void CP2SPEngine::CheckSession() {
  if (GetDownloadingTaskCount() != 0)
    return;
  ReportSession();
  if (Engine::Statistics* statistics = Engine::Statistics::getSingletonPtr())
    statistics->markSessionStart(false);
}

// Completion ---------------------------------------------------------------------------

void CP2SPEngine::TaskCompleted(CDownloadTask* task) {
  StopHttpClients(task);
  task->CloseFile();
  // A file that cannot take its final name is not complete for the host:
  // the task stops with the folder's error instead (TaskFileFailed).
  if (const int error = task->MoveToFinalName()) {
    task->StopForFileFailure(error);
    return;
  }
  if (callback_)
    callback_->OnTaskComplete(this, task);
  StartQueuedTasks();
}

void CP2SPEngine::TaskFileFailed(CDownloadTask* task, int error) {
  PeerTaskOperations* peers = PeerTasks();
  if (peers && task->in_peer_network())
    peers->pause_download(task->GetTaskId());
  StopHttpClients(task);
  RemoveSpeedCounters(task);
  ReportStartTask(task->GetKey(), FileFailureCode(error, task->file_loss()));
  CheckSession();
  StartQueuedTasks();
}

void CP2SPEngine::CheckTaskState(const char* key) {
  CDownloadTask* task = key ? FindTask(key) : nullptr;
  if (!task)
    return;
  const int before = task->GetState();
  if (task->TakeFileCreated() && callback_)
    callback_->OnTaskStateChanged(this, task);
  if (task->GetState() != before && callback_)
    callback_->OnTaskStateChanged(this, task);
}

// HTTP connections
// -----------------------------------------------------------------------

CDownloadTask::Settings CP2SPEngine::TaskSettings() {
  CDownloadTask::Settings settings;
  if (Engine::Preferences* preferences = Engine::Preferences::getSingletonPtr()) {
    preferences->start_p2p_throttler(&settings.bitmap.start_p2p_threshold);
    preferences->max_piece_retrys(&settings.max_piece_retrys);
    settings.bitmap.engine_bitmap_folder =
        preferences->getDirectory(Engine::Preferences::DIR_BBM);
  }
  return settings;
}

int CP2SPEngine::GameId() {
  int game_id = 0;
  if (Engine::Preferences* preferences = Engine::Preferences::getSingletonPtr())
    preferences->game_id(&game_id);
  return game_id;
}

unsigned int CP2SPEngine::GetTaskHttpConnections() {
  unsigned int count = 0;
  if (Engine::Preferences* preferences = Engine::Preferences::getSingletonPtr())
    preferences->task_http_connections(&count);
  return count;
}

void CP2SPEngine::CreateHttpClients(CDownloadTask* task) {
  const std::vector<std::string>& urls = task->seed().urls;
  if (!http_connection_factory_ || urls.empty())
    return;
  const unsigned int count = GetTaskHttpConnections();
  size_t url = 0;
  for (unsigned int i = 0; i < count; ++i) {
    HttpConnection::Params params;
    if (!task->AllocHttpSpan(static_cast<int>(i), count, &params.block,
                             &params.block_size)) {
      // Pieces of a resumed file that do not match when checked again are
      // fetched again: while any wait for their check, the connections are
      // made all the same and wait, idle, for blocks.
      if (task->pieces_to_recheck() == 0)
        break;
      params.block = 0;
      params.block_size = 0;
    }
    params.index = static_cast<int>(i);
    params.task_key = task->GetKey();
    params.url = urls[url];
    HttpConnection* connection = nullptr;
    try {
      connection = http_connection_factory_->Create(io_service_, params);
      if (connection)
        http_clients_.push_back(connection);
    } catch (...) {
      // This connection only is skipped.
      connection = nullptr;
    }
    // Its span goes to the others.
    if (!connection)
      task->ReleaseHttpSpan(static_cast<int>(i));
    url = (url + 1) % urls.size();
  }
}

size_t CP2SPEngine::CountHttpClients(const std::string& key) const {
  size_t count = 0;
  for (HttpConnection* connection : http_clients_)
    count += key == connection->GetTaskKey();
  return count;
}

size_t CP2SPEngine::CountActiveHttpClients() {
  size_t count = 0;
  for (HttpConnection* connection : http_clients_) {
    CDownloadTask* task = FindTask(connection->GetTaskKey());
    count += task && IsActiveState(task->GetState());
  }
  return count;
}

void CP2SPEngine::StopHttpClients(CDownloadTask* task) {
  const std::string key = task->GetKey();
  for (HttpConnection* connection : http_clients_) {
    if (key != connection->GetTaskKey())
      continue;
    cancel_request_download_bytes(connection->download_throttleable());
    connection->Stop();
  }
}

bool CP2SPEngine::TakeArrivedHttpBytes(CDownloadTask* task) {
  const std::string key = task->GetKey();
  // A connection may end the task's download, or be released, from inside.
  std::vector<HttpConnection*> connections;
  for (HttpConnection* connection : http_clients_) {
    if (key == connection->GetTaskKey())
      connections.push_back(connection);
  }
  for (HttpConnection* connection : connections) {
    if (!IsActiveState(task->GetState()))
      return false;
    if (IsHttpClientRegistered(connection))
      connection->TakeArrivedBytes();
  }
  return IsActiveState(task->GetState());
}

void CP2SPEngine::SaveReceivedBlocks(CDownloadTask* task) {
  if (task->SaveReceivedBlocks())
    ReportTaskProgress(task);
}

void CP2SPEngine::RestartHttpClients(CDownloadTask* task) {
  const std::string key = task->GetKey();
  for (HttpConnection* connection : http_clients_) {
    if (key == connection->GetTaskKey())
      connection->Restart(boost::system::error_code());
  }
}

void CP2SPEngine::BlocksReturned(CDownloadTask* task) {
  // After the block at hand: the connection or peer session that completed
  // it may be inside the task still.
  const std::string key = task->GetKey();
  io_service_.post([this, key] {
    const std::list<HttpConnection*> connections = http_clients_;
    for (HttpConnection* connection : connections) {
      if (key == connection->GetTaskKey() && IsHttpClientRegistered(connection))
        connection->ResumeIfIdle();
    }
    CDownloadTask* returned = FindTask(key);
    PeerTaskOperations* peers = PeerTasks();
    if (returned && returned->in_peer_network() && peers)
      peers->blocks_returned(returned->GetTaskId());
  });
}

void CP2SPEngine::PeerGivenUp(CDownloadTask* task, uint64 peer) {
  // After the block at hand, before the wake-up that follows the failure:
  // the session that sent the piece may be inside the task still.
  const std::string key = task->GetKey();
  io_service_.post([this, key, peer] {
    CDownloadTask* given_up = FindTask(key);
    PeerTaskOperations* peers = PeerTasks();
    if (given_up && given_up->in_peer_network() && peers)
      peers->peer_given_up(given_up->GetTaskId(), peer);
  });
}

void CP2SPEngine::ReleaseHttpClients(const std::string& key) {
  std::vector<HttpConnection*> released;
  for (std::list<HttpConnection*>::iterator it = http_clients_.begin();
       it != http_clients_.end();) {
    if (key == (*it)->GetTaskKey()) {
      released.push_back(*it);
      http_room_queue_.remove(*it);
      if (http_room_told_ == *it)
        http_room_told_ = nullptr;
      it = http_clients_.erase(it);
    } else {
      ++it;
    }
  }
  http_room_turns_.erase(key);
  for (HttpConnection* connection : released)
    connection->Release();
}

void CP2SPEngine::HttpClientError(HttpConnection* connection, int code) {
  CDownloadTask* task = FindTask(connection->GetTaskKey());
  if (!task) {
    http_clients_.remove(connection);
    connection->Release();
    return;
  }
  if (!IsActiveState(task->GetState()))
    return;
  // Nothing of its request is on the way any more.
  task->HttpRequestFailed(connection->GetIndex(), connection->current_block());
  if (callback_)
    callback_->OnHttpDownloadError(this, connection, code);
  if (code == P2SPE_HTTPDOWNLOAD_TRY_TIMES_OVERRUN) {
    // The connection's blocks go to the others.
    task->ReleaseHttpSpan(connection->GetIndex());
    BlocksReturned(task);
    LOG(INFO) << "CP2SPEngine::HttpClientError, error "
              << P2SPE_HTTPDOWNLOAD_TRY_TIMES_OVERRUN
              << ": http piece checks failed too often, the connection stays idle";
    return;
  }
  connection->ScheduleRestart();
}

void CP2SPEngine::HttpClientStalled(HttpConnection* connection) {
  CDownloadTask* task = FindTask(connection->GetTaskKey());
  if (!task || !IsActiveState(task->GetState()))
    return;
  LOG(INFO) << "CP2SPEngine::HttpClientStalled, connection " << connection->GetIndex()
            << " of task " << task->GetKey()
            << " received nothing for too long, its blocks go back";
  task->ReleaseHttpSpan(connection->GetIndex());
  BlocksReturned(task);
}

int CP2SPEngine::HttpBlockCompleted(HttpConnection* connection) {
  CDownloadTask* task = FindTask(connection->GetTaskKey());
  if (!task)
    return 0;
  const int result = task->HttpCompleteBlock(
      connection->current_block(), connection->block_buffer(), connection->received(),
      connection, connection->piece_buffer(), connection->block_written());
  if (result != CDownloadTask::kHttpGivenUp)
    return result;
  HttpClientError(connection, P2SPE_HTTPDOWNLOAD_TRY_TIMES_OVERRUN);
  return kHttpGivenUp;
}

int CP2SPEngine::WriteHttpBlocks(HttpConnection* connection, uint32_t size) {
  CDownloadTask* task = FindTask(connection->GetTaskKey());
  if (!task)
    return 0;
  return task->WriteHttpBlocks(connection->current_block(), connection->block_buffer(),
                               size, connection, connection->block_buffer_owner(),
                               connection->block_buffer_owner_size());
}

uint64_t CP2SPEngine::HttpWritesQueued(HttpConnection* connection) {
  CDownloadTask* task = FindTask(connection->GetTaskKey());
  return task ? task->WritesQueued() : 0;
}

uint64_t CP2SPEngine::HttpWritesMade(HttpConnection* connection) {
  CDownloadTask* task = FindTask(connection->GetTaskKey());
  return task ? task->WritesMade() : 0;
}

bool CP2SPEngine::HttpWritesFull(HttpConnection* connection) {
  CDownloadTask* task = FindTask(connection->GetTaskKey());
  return task && task->WritesFull();
}

void CP2SPEngine::WriteRoomCame(CDownloadTask* task) {
  const std::string key = task->GetKey();
  for (HttpConnection* connection : http_clients_) {
    if (key == connection->GetTaskKey())
      connection->WriteRoomCame();
  }
  // The peers, which were given no block meanwhile, ask again.
  PeerTaskOperations* peers = PeerTasks();
  if (task->in_peer_network() && peers)
    peers->blocks_returned(task->GetTaskId());
}

uint64_t CP2SPEngine::WritesQueued() {
  return file_writer_ ? file_writer_->queued() : 0;
}

uint64_t CP2SPEngine::WritesMade() {
  return file_writer_ ? file_writer_->made() : 0;
}

PieceChecker* CP2SPEngine::GetPieceChecker() {
  if (!piece_checker_)
    piece_checker_.reset(
        new PieceChecker(io_service_, PieceChecker::DefaultWorkerCount()));
  return piece_checker_.get();
}

FileWriter* CP2SPEngine::GetFileWriter() {
  if (!file_writer_)
    file_writer_.reset(new FileWriter(io_service_));
  return file_writer_.get();
}

std::shared_ptr<FileWriter::Queue> CP2SPEngine::TaskWriteQueue(
    CDownloadTask* task,
    std::function<void()> room) {
  for (auto it = write_queues_.begin(); it != write_queues_.end();)
    it = it->second.expired() ? write_queues_.erase(it) : std::next(it);
  const std::string key = task->GetKey();
  std::weak_ptr<FileWriter::Queue>& kept = write_queues_[key];
  if (std::shared_ptr<FileWriter::Queue> queue = kept.lock())
    return queue;
  std::shared_ptr<FileWriter::Queue> queue = GetFileWriter()->NewQueue([this, key] {
    if (CDownloadTask* owner = FindTask(key))
      WriteRoomCame(owner);
  });
  kept = queue;
  return queue;
}

void CP2SPEngine::HttpChecksGivenUp(CDownloadTask* task, const void* source) {
  for (HttpConnection* connection : http_clients_) {
    if (connection == source && strcmp(task->GetKey(), connection->GetTaskKey()) == 0) {
      HttpClientError(connection, P2SPE_HTTPDOWNLOAD_TRY_TIMES_OVERRUN);
      connection->Stop();
      return;
    }
  }
}

bool CP2SPEngine::AllocHttpRange(HttpConnection* connection, int* block, int* size) {
  return AllocHttpRangeFor(connection, block, size, true);
}

bool CP2SPEngine::PollHttpRange(HttpConnection* connection, int* block, int* size) {
  return AllocHttpRangeFor(connection, block, size, false);
}

bool CP2SPEngine::AllocHttpRangeFor(HttpConnection* connection,
                                    int* block,
                                    int* size,
                                    bool peer_blocks) {
  const std::string key = connection->GetTaskKey();
  CDownloadTask* task = FindTask(key);
  if (!task)
    return false;
  HttpSpans::Speeds speeds;
  for (HttpConnection* other : http_clients_) {
    if (key == other->GetTaskKey())
      speeds[other->GetIndex()] = other->BytesPerSecond(true);
  }
  int taken_from = -1;
  if (!task->AllocHttpSpan(connection->GetIndex(), CountHttpClients(key), block, size,
                           &speeds, &taken_from, peer_blocks)) {
    return false;
  }
  if (taken_from < 0)
    return true;
  // The much slower connection's request ends: the blocks are the taker's.
  for (HttpConnection* other : http_clients_) {
    if (other != connection && key == other->GetTaskKey() &&
        other->GetIndex() == taken_from) {
      LOG(INFO) << "CP2SPEngine::AllocHttpRange, connection " << connection->GetIndex()
                << " (" << speeds[connection->GetIndex()]
                << " B/s) takes over from block " << *block
                << " of the much slower connection " << taken_from << " ("
                << speeds[taken_from] << " B/s)";
      other->EndRequest();
      break;
    }
  }
  return true;
}

uint64 CP2SPEngine::RequestRoomUnderLimit(HttpConnection* connection,
                                          uint64 limit,
                                          uint64 wanted) {
  // Bytes taken beyond the budget (with an answer's head, at a stop) are
  // paid for before anything more is asked.
  if (throttle_.download_debt() != 0)
    return 0;
  // A request whose server has sent nothing for a while keeps its room
  // from the connections of its own task only: the other downloads read in
  // it meanwhile (a mirror that never answers holds up no one else), while
  // the task's own connections, mostly to the same server, would have it
  // send both requests at once when it answers. What a late server sends
  // beyond the limit is so bounded by one request of each silent task.
  const char* key = connection->GetTaskKey();
  uint64 ahead = 0;
  for (HttpConnection* other : http_clients_) {
    if (other == connection ||
        (other->WaitsOnSilentServer() && strcmp(key, other->GetTaskKey()) != 0))
      continue;
    ahead = AddCapped(ahead, other->BytesAskedAhead());
  }
  return HttpSpans::RequestRoom(limit, ahead, wanted);
}

uint64_t CP2SPEngine::HttpRequestRoom(HttpConnection* connection) {
  if (http_room_told_ == connection)
    http_room_told_ = nullptr;
  const uint64 limit = static_cast<uint64>(MaxDownloadSpeed());
  const uint64 wanted = HttpSpans::RequestBytes(limit, CountActiveHttpClients(),
                                                connection->BytesPerSecond(false));
  if (limit == 0) {
    // The others that wait have room too.
    http_room_queue_.remove(connection);
    ServeHttpRoomQueue();
    http_room_turns_.clear();
    return wanted;
  }
  // Those that wait no more (stopped, given up, gone) leave the queue.
  http_room_queue_.remove_if([this, connection](HttpConnection* waiting) {
    return waiting != connection &&
           (!IsHttpClientRegistered(waiting) || !waiting->WaitsForRequestRoom());
  });
  const uint64 room = RequestRoomUnderLimit(connection, limit, wanted);
  // Under a low limit one request fills what may be ahead: the connection
  // that has just read its own would always ask first, before those that
  // look again a little later, and a task with many connections would have
  // all of them served before another task's first. The one whose turn it
  // is: of the task served least recently, the one waiting longest (this
  // one, when not waiting yet, after those that do).
  HttpConnection* next = NextForRoom(connection);
  if (room > 0 && next == connection) {
    http_room_queue_.remove(connection);
    http_room_turns_[connection->GetTaskKey()] = ++http_room_turn_;
    return room;
  }
  if (std::find(http_room_queue_.begin(), http_room_queue_.end(), connection) ==
      http_room_queue_.end())
    http_room_queue_.push_back(connection);
  // There is room for the one whose turn it is: it looks now (a waiting
  // connection does not look on its own).
  if (room > 0 && next != http_room_told_) {
    http_room_told_ = next;
    next->LookForRequestRoomNow();
  }
  return 0;
}

HttpConnection* CP2SPEngine::NextForRoom(HttpConnection* asking) {
  auto turn_of = [this](HttpConnection* waiting) {
    auto it = http_room_turns_.find(waiting->GetTaskKey());
    return it == http_room_turns_.end() ? 0 : it->second;
  };
  // Whether |a| goes before |b|, which began to wait before it: its task was
  // served less recently or, of the same turn, it has a part of its block
  // and |b| has not. Under a limit whose 0.3 s is less than a block each
  // request is a part of a block: a task's connection puts its block
  // together before the others start theirs, so that its blocks come in as
  // its bytes do, and a stop finds few blocks in parts.
  auto before = [&turn_of](HttpConnection* a, HttpConnection* b) {
    const uint64 a_turn = turn_of(a);
    const uint64 b_turn = turn_of(b);
    return a_turn < b_turn ||
           (a_turn == b_turn && a->received() > 0 && b->received() == 0);
  };
  HttpConnection* next = nullptr;
  bool queued = false;
  for (HttpConnection* waiting : http_room_queue_) {
    if (!next || before(waiting, next))
      next = waiting;
    queued = queued || waiting == asking;
  }
  if (asking && !queued && (!next || before(asking, next)))
    next = asking;
  return next;
}

void CP2SPEngine::ServeHttpRoomQueue() {
  if (http_room_queue_.empty())
    return;
  http_room_queue_.remove_if([this](HttpConnection* waiting) {
    return !IsHttpClientRegistered(waiting) || !waiting->WaitsForRequestRoom();
  });
  const uint64 limit = static_cast<uint64>(MaxDownloadSpeed());
  if (limit == 0) {
    std::list<HttpConnection*> waiting;
    waiting.swap(http_room_queue_);
    http_room_told_ = nullptr;
    for (HttpConnection* connection : waiting)
      connection->LookForRequestRoomNow();
    return;
  }
  HttpConnection* next = NextForRoom(nullptr);
  if (!next || next == http_room_told_)
    return;
  const uint64 wanted = HttpSpans::RequestBytes(limit, CountActiveHttpClients(),
                                                next->BytesPerSecond(false));
  if (RequestRoomUnderLimit(next, limit, wanted) == 0)
    return;
  http_room_told_ = next;
  next->LookForRequestRoomNow();
}

void CP2SPEngine::FitHttpRequestsToTheLimit() {
  const uint64 limit = static_cast<uint64>(MaxDownloadSpeed());
  if (limit == 0)
    return;
  // The budget of this refill was granted at the old limit.
  throttle_.CutDownloadBudget(tick_clock_());
  std::vector<std::pair<uint64, HttpConnection*>> asked;
  uint64 ahead = 0;
  for (HttpConnection* connection : http_clients_) {
    const uint64 bytes = connection->BytesAskedAhead();
    if (bytes == 0)
      continue;
    asked.emplace_back(bytes, connection);
    ahead = AddCapped(ahead, bytes);
  }
  const uint64 most = HttpSpans::MostAhead(limit);
  std::sort(
      asked.begin(), asked.end(),
      [](const std::pair<uint64, HttpConnection*>& a,
         const std::pair<uint64, HttpConnection*>& b) { return a.first > b.first; });
  for (const auto& entry : asked) {
    if (ahead <= most)
      break;
    ahead -= std::min(ahead, entry.first);
    // A connection asking again reports to the host, which may stop tasks.
    if (IsHttpClientRegistered(entry.second))
      entry.second->AskAgainUnderTheLimit();
  }
}

uint64_t CP2SPEngine::HttpRequestEnd(HttpConnection* connection, uint64_t most) {
  CDownloadTask* task = FindTask(connection->GetTaskKey());
  if (!task)
    return 0;
  return task->HttpRequestEnd(connection->GetIndex(), connection->current_block(), most);
}

bool CP2SPEngine::IsHttpBlockDone(HttpConnection* connection) {
  CDownloadTask* task = FindTask(connection->GetTaskKey());
  return task &&
         task->block_state(connection->current_block()) > BBMFLAG_HTTP_DOWNLOADING;
}

bool CP2SPEngine::IsHttpClientRegistered(HttpConnection* connection) {
  return std::find(http_clients_.begin(), http_clients_.end(), connection) !=
         http_clients_.end();
}

// Teardown
// ----------------------------------------------------------------------------------

void CP2SPEngine::FreeAll() {
  for (auto& entry : seed_clients_)
    delete entry.second;
  seed_clients_.clear();
  for (auto& entry : adding_tasks_)
    delete entry.second;
  adding_tasks_.clear();
  for (CDownloadTask* task : tasks_)
    delete task;
  tasks_.clear();
  for (HttpConnection* connection : http_clients_)
    delete connection;
  http_clients_.clear();
  http_room_queue_.clear();
  http_room_turns_.clear();
  http_room_told_ = nullptr;
  throttle_.Clear();
  root_.reset();
}
