// CP2SPEngine: the download engine behind the engine library's exports.
//
// It owns one I/O service and the one thread that runs it; everything the
// engine does after its start happens in handlers on that thread, and every
// IP2SPEngineCallback call is made from it. The host-side operations
// (Start, Stop and the task commands) run on the host's thread under the
// exports' lock: the commands copy their arguments, post a handler and
// return at once; the result comes later through the callback.
//
// Lifetime: construct (which starts the engine core's root object), Start,
// any number of commands, Stop, delete. At most one engine exists; the
// exports keep it in g_engine.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINE_P2SP_ENGINE_H_
#define VUDOZ2IDEROVUV_SRC_ENGINE_P2SP_ENGINE_H_

#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "base/basictypes.h"
#include "base/time.h"
#include "engine/bandwidth_throttle.h"
#include "engine/download_task.h"
#include "engine/http_connection.h"
#include "engineInterface.h"
#include "p2p/exchange_interface.h"

namespace ql {
namespace nat {
class root;
}  // namespace nat
}  // namespace ql

class PeerTaskOperations;
class TaskSeedDownloadClient;
struct TaskSeedInfo;

// The pair value under which a host may store its own crash function for the
// engine's I/O thread.
extern const char kExternalSehExceptionFuncKey[];

class CP2SPEngine : public boost::noncopyable,
                    public IP2SPEngine,
                    public ql::nat::ExchangeInterface,
                    public CDownloadTask::Delegate,
                    public HttpConnectionHost {
 public:
  // The clock of the bandwidth budget and the check of the Internet
  // connection; replaceable for tests.
  typedef base::TimeTicks (*TickClock)();
  typedef bool (*ConnectivityCheck)();

  // Starts the engine core (engineStart) with |params|; keeps |callback|,
  // which may be null: every callback call is then skipped. Does not start
  // the I/O thread.
  CP2SPEngine(const EngineParams* params, IP2SPEngineCallback* callback);
  // Stops the engine when Stop was not called, then stops the engine core
  // (engineStop). The exports delete the engine through this destructor.
  ~CP2SPEngine() override;

  // Starts the I/O thread and returns once it runs. Always true.
  [[nodiscard]] bool Start();
  // Stops the I/O thread, waits for it and frees every task, connection and
  // pending add. Before, the downloading tasks keep what the servers had
  // sent already, the piece checks under way come back and each task saves
  // the blocks it received since its last save. No callback comes after
  // Stop returns.
  void Stop();

  // Task commands. The key is copied and lower-cased, strings and byte
  // blocks are copied, and the handler is posted; true then. False, with
  // nothing posted, for a null key or save path, a negative length, or a
  // null block with a length above 0 (a null block of length 0 is empty).
  [[nodiscard]] bool AddTaskEx(const char* file_md5,
                               const char* task_save_path_utf8,
                               const void* task_bbm,
                               int task_bbm_len,
                               const void* task_seed,
                               int task_seed_len);
  [[nodiscard]] bool StartTask(const char* file_md5);
  [[nodiscard]] bool StopTask(const char* file_md5);
  [[nodiscard]] bool DeleteTask(const char* file_md5);
  // Asks for OnUserAction(engine, action, a, b) on the I/O thread. Until
  // the host has answered it, no HTTP request is sent
  // (HttpConnectionHost::UserActionWaits): the host may answer with a lower
  // download limit, and from this call on no range is asked for at the old
  // pace.
  bool UserAction(int action, int a, int b);

  boost::asio::io_service& io_service() { return io_service_; }
  bool offline() const { return offline_; }

  // True for a task key: exactly 32 lower-case hexadecimal digits.
  static bool IsValidTaskKey(const std::string& key);

  // A session's mean rate: |bytes| over |seconds| in bytes per second,
  // truncated, as its low 32 bits; 0 when no time (or negative time) has
  // passed.
  static unsigned int SessionRate(uint64 bytes, double seconds);

  // The maker of the tasks' HTTP range connections and, in place of the
  // engine's own peer network root, other peer task operations (tests).
  // Neither is owned; each must outlive the engine. Set them before Start.
  // Without a factory a started task gets no HTTP connection.
  void set_http_connection_factory(HttpConnectionFactory* factory) {
    http_connection_factory_ = factory;
  }
  void set_peer_task_operations(PeerTaskOperations* peers) { peer_tasks_ = peers; }

  // HttpConnectionHost: the HTTP range connections' calls; I/O thread only.
  // An error (8 to 16) of |connection|: reported to the host and, but for 16,
  // a restart 3 seconds later while the task downloads; a connection whose
  // task is gone is released.
  void HttpClientError(HttpConnection* connection, int code) override;
  void HttpClientStalled(HttpConnection* connection) override;
  // Hands the connection's full block to its task (HttpCompleteBlock); error
  // 16 is reported when the task gives HTTP up. 0 when the task is gone.
  [[nodiscard]] int HttpBlockCompleted(HttpConnection* connection) override;
  // The task's WriteHttpBlocks; 0 when the task is gone.
  int WriteHttpBlocks(HttpConnection* connection, uint32_t size) override;
  uint64_t HttpWritesQueued(HttpConnection* connection) override;
  uint64_t HttpWritesMade(HttpConnection* connection) override;
  bool HttpWritesFull(HttpConnection* connection) override;
  // The number of the last write queued for any task's file, and of the
  // last one made (every one before it was too), for a look from outside.
  uint64_t WritesQueued();
  uint64_t WritesMade();
  [[nodiscard]] bool AllocHttpRange(HttpConnection* connection,
                                    int* block,
                                    int* size) override;
  // The connection's next request: within its span, no more than it reads
  // in a few seconds at its share of the limit or, without one, at its
  // measured speed. Under a limit, the connections that wait for room are
  // served in turn by task: first those of the task served least recently
  // (http_room_turns_), and among a task's the one that began to wait first
  // (http_room_queue_). A connection that has just read its request waits
  // behind the others of its task, and its task behind the others, so that
  // each task has its share whatever its number of connections, and each
  // connection has its turn; but one that has read a part of its block
  // only asks for the rest before the task's others start a block.
  uint64_t HttpRequestRoom(HttpConnection* connection) override;
  // The waiting connection whose turn it is looks for room now when there is
  // room for it (LookForRequestRoomNow; once until it asks), and without a
  // limit every waiting one does: at every refill of the budget (what the
  // connections read since frees room), and when the limit is raised or
  // removed. A waiting connection does not look on its own.
  void ServeHttpRoomQueue();
  // The room under |limit| for a request of |wanted| bytes by |connection|
  // beside what the other connections asked ahead; none while the budget
  // has a debt.
  uint64 RequestRoomUnderLimit(HttpConnection* connection, uint64 limit, uint64 wanted);
  // The connection whose turn it is among those waiting for room, by task
  // (http_room_turns_), then one that has a part of its block before one
  // that has none, and then by the order they began to wait; with
  // |asking| among the candidates when it does not wait yet (after those
  // that do); null when none is.
  HttpConnection* NextForRoom(HttpConnection* asking);
  // After a download limit was set or lowered: while what the connections
  // have asked for and not read is more than the limit lets be ahead
  // (HttpSpans::MostAhead), the one that asked for the most asks again
  // under the limit (HttpConnection::AskAgainUnderTheLimit), so that the
  // servers do not go on sending ranges sized for the old pace; the budget
  // left of the old limit is cut to the new one's
  // (BandwidthThrottle::CutDownloadBudget).
  void FitHttpRequestsToTheLimit();
  uint64_t HttpRequestEnd(HttpConnection* connection, uint64_t most) override;
  bool PollHttpRange(HttpConnection* connection, int* block, int* size) override;
  // Whether the connection's current block has been received (state above 3).
  bool IsHttpBlockDone(HttpConnection* connection) override;
  bool IsHttpClientRegistered(HttpConnection* connection) override;
  // After data arrived for the task with |key|: reports a state change
  // (the first data after the target file was created, and the next).
  void CheckTaskState(const char* key) override;
  void ReportHttpClientEvent(HttpConnection* connection,
                             int event,
                             const char* text) override;
  // Bytes read over HTTP for the task with |key|.
  void AddHttpBytes(const std::string& key, unsigned bytes) override;
  bool IsDownloadLimited() override { return MaxDownloadSpeed() != 0; }
  uint64_t DownloadLimit() override { return static_cast<unsigned>(MaxDownloadSpeed()); }
  bool UserActionWaits() override { return user_actions_waiting_.load() != 0; }
  void CancelDownloadQuota(IDownloadThrottleable* requester) override {
    cancel_request_download_bytes(requester);
  }

  // Bandwidth for HTTP range connections, on the I/O thread (the peer
  // network asks through request_download_bytes below). Grants what this
  // second's budget allows at once, ahead of the waiting requests, and queues
  // the rest behind them; everything at once without a download limit. The
  // grants may come from inside the call.
  void RequestDownloadQuota(IDownloadThrottleable* requester, unsigned bytes) override;
  void ChargeDownloadBytes(unsigned bytes) override;
  // The upload twin of RequestDownloadQuota.
  void RequestUploadQuota(IUploadThrottleable* requester, unsigned bytes);
  // Whether |requester| has a download request waiting.
  bool IsDownloadRequestQueued(IDownloadThrottleable* requester) override;

  // ql::nat::ExchangeInterface. On the I/O thread, but output_message, which
  // hands the line unchanged to OnReserved8 on the calling thread.
  void get_task_list(std::vector<uint64>& ids) override;
  void get_config(ql::nat::peer_config& config) override;
  void get_bbm(ql::nat::bbm_record& record) override;
  // The peer has only the blocks inside the bitmap it sent.
  bool alloc_block(ql::nat::alloc_record& record) override;
  bool read_block(ql::nat::read_block_record& record) override;
  uint32 read_block_into(uint64 task_id,
                         uint32 index,
                         unsigned char* into,
                         uint32 room) override;
  bool read_blocks_into(uint64 task_id,
                        uint32 first,
                        uint32 count,
                        uint32 size,
                        unsigned char* const* into) override;
  // On the task's write queue's thread, after the writes queued for it
  // (CDownloadTask::ReadForPeer); a block is answered only when its task
  // still serves it once read.
  void read_blocks_later(const std::shared_ptr<ql::nat::block_reads>& reads,
                         std::function<void()> done) override;
  // Taken only by a task handed to the peer network, for a block inside its
  // file; anything else is dropped. A block of the wrong size gives its
  // claim back.
  void write_block(ql::nat::write_block_record& record) override;
  ql::nat::block_write write_block_bytes(uint64 task_id,
                                         uint32 index,
                                         const unsigned char* data,
                                         uint32 size,
                                         uint64 peer_id) override;
  // The task's blocks still claimed for the peer go back, and the pieces
  // kept for it are free; its other sources are woken.
  void return_claims(uint64 task_id,
                     uint64 peer_id,
                     const std::vector<uint32>& blocks,
                     bool session_ended) override;
  // Queue behind the waiting requests (granted at once without a limit).
  void request_download_bytes(IDownloadThrottleable* requester, unsigned bytes) override;
  // Drops every waiting download request of |requester|; nothing is granted.
  // Also used for the HTTP range connections.
  void cancel_request_download_bytes(IDownloadThrottleable* requester) override;
  void request_send_bytes(IUploadThrottleable* requester, unsigned bytes) override;
  void cancel_request_send_bytes(IUploadThrottleable* requester) override;
  bool download_limited() override { return IsDownloadLimited(); }
  // Peer traffic of a task, for the statistics; unknown ids are ignored.
  void add_download_bytes(uint64 task_id, unsigned bytes) override;
  void add_upload_bytes(uint64 task_id, unsigned bytes) override;
  void output_message(const char* text) override;
  // OnReserved9 (task key, value) for an existing task.
  void notify_task(uint64 task_id, int value) override;

  // Test seams. Set them on the I/O thread (or before Start).
  void set_tick_clock_for_testing(TickClock clock) { tick_clock_ = clock; }
  void set_connectivity_check_for_testing(ConnectivityCheck check) {
    connectivity_check_ = check;
  }
  // Runs the budget and connectivity part of the one-second tick now; I/O
  // thread only.
  void TickForTesting() {
    RefillQuotas();
    WatchConnectivity();
  }
  const BandwidthThrottle& throttle() const { return throttle_; }
  // Piece checks whose results have not come back; I/O thread only.
  size_t pending_piece_checks() const {
    return piece_checker_ ? piece_checker_->pending() : 0;
  }

  // CDownloadTask::Delegate.
  void ReportBlockState(CDownloadTask* task, int block, int state) override;
  void ReportTaskProgress(CDownloadTask* task) override;
  void AddHttpVerifiedBytes(CDownloadTask* task, unsigned bytes) override;
  void AddP2PVerifiedBytes(CDownloadTask* task, unsigned bytes) override;
  // Stops the task's connections, moves its file to the final name, tells
  // the host and starts queued tasks.
  void TaskCompleted(CDownloadTask* task) override;
  // Made at the first use; its workers end with the engine's Stop.
  PieceChecker* GetPieceChecker() override;
  FileWriter* GetFileWriter() override;
  // The queue of a task deleted under the same key while it still holds that
  // task's steps (the deletion of its files among them, on a share that
  // answers slowly), else a new one: the new task's steps come after the old
  // one's, so that the old task's deletion never removes the new task's
  // files. Its room goes to the task of its key then (the queue outlives its
  // task), whatever |room| says.
  std::shared_ptr<FileWriter::Queue> TaskWriteQueue(CDownloadTask* task,
                                                    std::function<void()> room) override;
  void WriteRoomCame(CDownloadTask* task) override;
  // Reports error 16 for the connection |source| and leaves it idle, as a
  // failed check before its block was taken would have.
  void HttpChecksGivenUp(CDownloadTask* task, const void* source) override;
  // Wakes the task's connections that went idle for want of a range, and
  // its peer sessions that found no block to ask for.
  void BlocksReturned(CDownloadTask* task) override;
  // Has the peer network close the peer's sessions of the task and refuse
  // it from now on (after the block at hand).
  void PeerGivenUp(CDownloadTask* task, uint64 peer) override;
  // Stops the task's sources and answers OnStartTask with the folder's
  // error (18, 19, or 6 for a full disk).
  void TaskFileFailed(CDownloadTask* task, int error) override;

  // IP2SPEngine. Only on the I/O thread (from inside callbacks).
  int GetTaskCount() override;
  int GetDownloadingTaskCount() override;
  IP2SPTask* GetTask(const char* key) override;
  IP2SPTask* GetTask(unsigned index) override;
  int GetHttpClientCount(const char* key) override;
  uint64_t GetHttpReceivedSize(const char* key) override;
  uint64_t GetP2PReceivedSize(const char* key) override;
  uint64_t GetHttpVerifiedSize(const char* key) override;
  uint64_t GetP2PVerifiedSize(const char* key) override;
  int GetDownloadSpeed(const char* key) override;
  int GetHttpReceiveSpeed(const char* key) override;
  int GetP2PReceiveSpeed(const char* key) override;
  int GetUploadSpeed(const char* key) override;
  int MaxDownloadSpeed(int bytes_per_second) override;
  int MaxDownloadSpeed() override;
  int MaxUploadSpeed(int bytes_per_second) override;
  int MaxUploadSpeed() override;
  int MaxDownloadingTask(int count) override;
  int MaxDownloadingTask() override;
  const char* SavePathUtf8(const char* path) override;
  const char* SavePathUtf8() override;
  void SetServerLists(const P2SPServerParam* cis,
                      int cis_count,
                      const P2SPServerParam* tunnel,
                      int tunnel_count) override;

 private:
  // The I/O thread: Run chooses the thread's guard and runs RunLoop, which
  // runs the I/O service until HandleStop stops it.
  void Run();
  void RunLoop();

  // Handlers on the I/O thread.
  void HandleInit();
  void HandleStop();
  void HandleTimer(const boost::system::error_code& error);
  void HandleRefillTimer(const boost::system::error_code& error);
  void HandleAddTask(const std::string& key,
                     const std::string& save_path_utf8,
                     const std::string& bbm,
                     const std::string& seed);
  // A task's commands wait, in the order given, while an add's or a start's
  // looks into its save folder are out (those of any task of that folder):
  // the answers come in the order of the commands, and a command meets its
  // task as the commands before left it, while tasks of other folders go on.
  void HandleStartTask(const std::string& key);
  void HandleStopTask(const std::string& key);
  void HandleDeleteTask(const std::string& key);
  void StartTaskNow(const std::string& key);
  void StopTaskNow(const std::string& key);
  void DeleteTaskNow(const std::string& key);
  // Holds |command| of |key|'s task (of a task of |folder|) while its folder
  // has looks out, or commands held; whether it did.
  bool HoldCommand(const std::string& key, std::function<void()> command);
  bool HoldCommandIn(const std::string& folder, std::function<void()> command);
  bool FolderBusy(const std::string& folder);
  // Runs the held commands whose folders have no looks out any more; posted
  // by the steps that end looks, so that a command never runs inside
  // another's handling.
  void PostHeldCommands();
  void RunHeldCommands();
  void ReportUserAction(int action, int a, int b);

  // The total or speed of a counter of the task with |key|; 0 when there is
  // no such task or counter.
  uint64_t TaskTotal(const char* key, int id);
  int TaskSpeed(const char* key, int id);

  // Arms the one-second tick (speed report, connectivity watch).
  void ArmTimer();
  // Arms the budgets' refill, ten times a second.
  void ArmRefillTimer();
  // The speed report of the tick: begin, each downloading task, end.
  void ReportSpeeds();

  // Callback reports; each is skipped without a callback object.
  void ReportAddTask(const std::string& key, int code);
  void ReportStartTask(const std::string& key, int code);
  void ReportStopTask(const std::string& key, int code);
  void ReportDeleteTask(const std::string& key, int code);

  // The task list: the task with |key| (exact comparison), by position, by
  // task id, and the counts.
  CDownloadTask* FindTask(const std::string& key);
  CDownloadTask* TaskAt(unsigned index);
  CDownloadTask* FindTaskById(uint64 task_id);
  // The task of |task_id| when it serves block |index| to peers, else null.
  CDownloadTask* ServedTask(uint64 task_id, uint32 index);
  int TaskCount();
  // An add whose key is new: the seed intake that parses and verifies the
  // seed and then creates the task.
  void AddSeedIntake(const std::string& key,
                     const std::string& save_path_utf8,
                     const std::string& bbm,
                     const std::string& seed);
  void HandleSeedReady(TaskSeedDownloadClient* intake);
  // Makes the task; its looks into the save folder are made on its write
  // queue's thread, and once they come back the task joins the list and the
  // add is answered (AddedTask). Meanwhile the key counts as added.
  void CreateTask(const std::string& key,
                  const std::string& save_path_utf8,
                  const TaskSeedInfo& seed,
                  const std::string& bbm);
  void AddedTask(const std::string& key);
  // Start, stop and delete of a task that exists.
  void StartExistingTask(CDownloadTask* task);
  void StopExistingTask(CDownloadTask* task);
  void DeleteExistingTask(CDownloadTask* task);
  // Starts |task| below the limit: Start (whose looks into the save folder
  // are made on the task's write queue's thread: the rest follows their
  // answer, unless a stop or delete came first), then its HTTP connections
  // and peer traffic (new ones on its first start, resumed ones later), then
  // OnStartTask; with the start error reported instead when the target file
  // cannot be made.
  void LaunchTask(CDownloadTask* task);
  void LaunchedTask(CDownloadTask* task, bool resumed, bool started, int error);
  // The tasks that take a slot of the limit: those downloading, and those
  // whose start waits for their folder.
  unsigned TasksInSlots();
  // Completes a started task that has nothing to fetch (a file of 0 bytes).
  void FinishStartedTask(const std::string& key);
  // Starts queued tasks while slots are free.
  void StartQueuedTasks();
  // After a stop or delete: the session report once no task downloads.
  void CheckSession();

  // The task's HTTP connections.
  void CreateHttpClients(CDownloadTask* task);
  // The connections of the task with |key|, and those of downloading tasks.
  size_t CountHttpClients(const std::string& key) const;
  // AllocHttpRange and PollHttpRange: |peer_blocks|, whether a block a peer
  // is fetching may be given.
  bool AllocHttpRangeFor(HttpConnection* connection,
                         int* block,
                         int* size,
                         bool peer_blocks);
  size_t CountActiveHttpClients();
  void StopHttpClients(CDownloadTask* task);
  // Before a stop of a downloading task: its connections keep the blocks
  // the server has already sent them (HttpConnection::TakeArrivedBytes).
  // False when that ended the task's download (it completed, or its file
  // failed).
  bool TakeArrivedHttpBytes(CDownloadTask* task);
  // At a stop: |task| saves the blocks received since its last save, and
  // the host hears of the progress.
  void SaveReceivedBlocks(CDownloadTask* task);
  void RestartHttpClients(CDownloadTask* task);
  // Takes every connection of |key| out of the list and releases it.
  void ReleaseHttpClients(const std::string& key);
  unsigned int GetTaskHttpConnections();
  // What a new task takes from the engine's preferences.
  CDownloadTask::Settings TaskSettings();
  // The game_id preference (0 without preferences).
  int GameId();

  // Statistics of one task.
  void RemoveSpeedCounters(CDownloadTask* task);
  void ReportTaskStatistics(uint64 task_id);
  // Erases |task| from the list, reports its statistics, forgets its
  // counters, deletes its files and destroys it.
  void RemoveTask(CDownloadTask* task);

  // Applies a new limit of downloading tasks to the task list.
  void ApplyTaskLimit();
  // Resets the upload-speed window of every task.
  void ResetUploadSpeeds();
  // The statistics report that ends a session (at the engine's stop, and
  // when a stop or delete leaves no task downloading): each task's totals
  // (OnTaskStatistics) and the session's rates (OnSessionSpeed); then every
  // counter and the session mark are cleared.
  void ReportSession();
  // Frees the pending adds, tasks, HTTP connections, bandwidth requests and
  // the peer network root once the I/O thread has ended.
  void FreeAll();
  // The peer network's task operations: those set from outside, else the
  // root's; null before the root exists.
  PeerTaskOperations* PeerTasks();

  // The budgets' refill and the grants of the waiting requests.
  void RefillQuotas();
  // Takes the machine to be offline when downloading tasks receive nothing
  // and the system says so; once the connection is back, restarts the
  // downloading tasks' HTTP connections.
  void WatchConnectivity();

  // The limits of the bandwidth budget: the engine's speed preferences.
  class ThrottleLimits : public BandwidthThrottle::Limits {
   public:
    explicit ThrottleLimits(CP2SPEngine* engine) : engine_(engine) {}
    unsigned DownloadLimit() override;
    unsigned UploadLimit() override;

   private:
    CP2SPEngine* engine_;
  };

  // The peer network root: create and start it, stop it, whether every peer
  // object has let go, and its release.
  void StartPeerNetwork();
  void StopPeerNetwork();
  bool PeerNetworkReleased();
  void ReleasePeerNetwork();

  boost::shared_ptr<boost::thread> thread_;
  bool running_;  // guarded by mutex_
  boost::asio::io_service io_service_;
  // The user actions asked for (UserAction) and not answered yet.
  std::atomic<int> user_actions_waiting_{0};
  boost::mutex mutex_;
  boost::condition_variable cond_;
  boost::asio::steady_timer timer_;
  boost::asio::steady_timer refill_timer_;
  IP2SPEngineCallback* callback_;
  // Adds whose seed is not handled yet, by key; owned.
  std::map<std::string, TaskSeedDownloadClient*> seed_clients_;
  // Tasks made whose looks into their save folders have not come back.
  std::map<std::string, CDownloadTask*> adding_tasks_;
  // Commands held (HoldCommand), oldest first, with their tasks' folders.
  typedef std::pair<std::string, std::function<void()>> HeldCommand;
  std::deque<HeldCommand> held_commands_;
  bool running_held_commands_ = false;
  // Every task in order of creation; owned.
  std::vector<CDownloadTask*> tasks_;
  // Every HTTP range connection of every task; owned.
  std::list<HttpConnection*> http_clients_;
  // The connections of http_clients_ waiting for room for a request under
  // the download limit, in the order they began to wait; at most one entry
  // each, so never longer than http_clients_.
  std::list<HttpConnection*> http_room_queue_;
  // When each task (by key) last had room for a request, as a count of the
  // requests given room: a task not in it has not had any yet. Kept from a
  // stop to the next start; dropped with the task's connections.
  std::map<std::string, uint64> http_room_turns_;
  // The waiting connection last told to look for room, until it asks.
  HttpConnection* http_room_told_ = nullptr;
  uint64 http_room_turn_ = 0;
  HttpConnectionFactory* http_connection_factory_;
  PeerTaskOperations* peer_tasks_;
  // The download and upload budgets and their waiting requests.
  ThrottleLimits throttle_limits_;
  BandwidthThrottle throttle_;
  TickClock tick_clock_;
  ConnectivityCheck connectivity_check_;
  bool offline_;
  std::string save_path_utf8_;
  std::unique_ptr<PieceChecker> piece_checker_;
  // Made at the first write; destroyed after the I/O thread ended, once
  // every write queued was made.
  std::unique_ptr<FileWriter> file_writer_;
  // The tasks' write queues by key, while a task or the steps it queued hold
  // them (TaskWriteQueue).
  std::map<std::string, std::weak_ptr<FileWriter::Queue>> write_queues_;
  // Made on the I/O thread by HandleInit; freed after the thread has ended.
  std::unique_ptr<ql::nat::root> root_;
};

// The running engine, or null. Written only by the exports under their lock;
// the engine's own objects read it on the I/O thread.
extern CP2SPEngine* g_engine;

#endif  // VUDOZ2IDEROVUV_SRC_ENGINE_P2SP_ENGINE_H_
