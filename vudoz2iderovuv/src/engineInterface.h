// The interface shared by the engine library (libzarnith3.so) and its host
// program: the start record, the server entry, and (further down) the
// callback and engine interfaces that cross the library boundary.
//
// Both sides compile this one header, so field order, types and slot order
// here are the contract: change nothing without changing both sides. The
// records are plain C structs with the natural x86-64 layout (no packing
// pragmas). The host owns what the pointers of a record point to; the engine
// copies everything it needs before P2SP_StartEngine returns.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINEINTERFACE_H_
#define VUDOZ2IDEROVUV_SRC_ENGINEINTERFACE_H_

#include <stddef.h>
#include <stdint.h>

// One server entry of the start record's server lists.
struct P2SPServerParam {
  int32_t id;     // server identifier
  uint32_t ip;    // IPv4 address in host byte order (first number most significant)
  uint16_t port;  // TCP port
  int32_t isp;    // network of the server: 0 other, 1 telecom, 2 netcom
};

// The start record handed to P2SP_StartEngine. No string pointer may be null
// (an empty text is ""); a list pointer is read only when its count is above
// 0. Every field is copied into the engine's preferences at start.
struct EngineParams {
  int32_t reserved;                     // 0; not read
  const char* seed_url_prefix;          // base URL of task seed documents
  uint16_t listen_port;                 // TCP port for incoming peer connections
  const char* save_path_utf8;           // folder that downloads are saved in (UTF-8)
  uint32_t max_download_speed;          // bytes per second; 0 = unlimited
  uint32_t max_upload_speed;            // bytes per second; 0 = unlimited
  uint32_t start_p2p_throttler;         // peers only for files larger than this
  uint32_t max_downloading_task;        // tasks downloading at the same time
  uint32_t task_http_connections;       // HTTP range connections per task
  const char* log_file_url;             // upload URL for log files
  const char* log_file_part_name;       // form part name of a log-file upload
  const char* minidump_file_url;        // upload URL for crash dumps
  const char* minidump_file_part_name;  // form part name of a crash-dump upload
  const P2SPServerParam* cis_list;      // rendezvous servers
  int32_t cis_count;                    // records at cis_list; 0 = none
  const P2SPServerParam* tunnel_list;   // tunnel (relay) servers
  int32_t tunnel_count;                 // records at tunnel_list; 0 = none
};

#if defined(__cplusplus) && defined(__x86_64__)
static_assert(sizeof(P2SPServerParam) == 16, "P2SPServerParam layout changed");
static_assert(offsetof(P2SPServerParam, isp) == 12, "P2SPServerParam layout changed");
static_assert(offsetof(EngineParams, seed_url_prefix) == 8,
              "EngineParams layout changed");
static_assert(offsetof(EngineParams, listen_port) == 16, "EngineParams layout changed");
static_assert(offsetof(EngineParams, save_path_utf8) == 24,
              "EngineParams layout changed");
static_assert(offsetof(EngineParams, task_http_connections) == 48,
              "EngineParams layout changed");
static_assert(offsetof(EngineParams, log_file_url) == 56, "EngineParams layout changed");
static_assert(offsetof(EngineParams, cis_list) == 88, "EngineParams layout changed");
static_assert(offsetof(EngineParams, tunnel_count) == 112, "EngineParams layout changed");
static_assert(sizeof(EngineParams) == 120, "EngineParams layout changed");
#endif

#ifdef __cplusplus

// The P2SP_UserAction kind by which the host says that its server lists
// changed (a server's name found an address after the start): the host
// answers OnUserAction of this kind with IP2SPEngine::SetServerLists.
const int kServerListsChanged = 5;

// Engine result codes: the |code| argument of the callback operations. The
// texts of P2SP_GetErrorMessage cover 0 to 15.
enum P2SPErrorCode {
  P2SPE_OK = 0,
  P2SPE_TASK_EXISTS = 1,
  P2SPE_SEED_DOWNLOAD_FAILED = 2,  // never reported
  P2SPE_SEED_PARSE_FAILED = 3,
  P2SPE_SEED_VERIFY_FAILED = 4,
  P2SPE_TASK_NOT_FOUND = 5,
  P2SPE_CREATE_FILE_FAILED = 6,
  P2SPE_TASK_QUEUED = 7,
  P2SPE_HTTPDOWNLOAD_URL_FAILED = 8,
  P2SPE_HTTPDOWNLOAD_RESOLVE_FAILED = 9,
  P2SPE_HTTPDOWNLOAD_CONNECT_FAILED = 10,
  P2SPE_HTTPDOWNLOAD_SEND_FAILED = 11,
  P2SPE_HTTPDOWNLOAD_RESPONSE_FAILED = 12,
  P2SPE_HTTPDOWNLOAD_RANGE_UNSUPPORTED = 13,
  P2SPE_HTTPDOWNLOAD_HEADER_FAILED = 14,
  P2SPE_HTTPDOWNLOAD_READ_FAILED = 15,
  P2SPE_HTTPDOWNLOAD_TRY_TIMES_OVERRUN = 16,
  P2SPE_FILE_IN_USE = 17,
  // A started task whose file or block bitmap could not be kept in its save
  // folder (OnStartTask): the task is stopped with what the folder still
  // holds, and a later start resumes it.
  P2SPE_SAVE_FOLDER_MISSING = 18,       // the folder is gone (or is no folder)
  P2SPE_SAVE_FOLDER_NOT_WRITABLE = 19,  // the folder refuses writes
  P2SPE_SAVE_FOLDER_IO_ERROR = 20,      // its disk or share failed a read or write
  // A full disk is told by P2SPE_CREATE_FILE_FAILED, with the folder there
  // and writable.
  // The folder is there but no longer holds the file the task wrote: nothing
  // is at its name (a disk unmounted from under the folder it was mounted
  // at, the file deleted or moved away), or another file is. A start then
  // goes on from a file of the task's size at that name (checked again), or
  // starts the download over.
  P2SPE_SAVE_FILE_GONE = 21,
  P2SPE_SAVE_FILE_REPLACED = 22,
  // The file could not be made, opened or written for a limit, not for its
  // folder: it is larger than its disk's file system holds (EFBIG: a FAT32
  // disk and a file over 4 GiB), the process or the system has no descriptor
  // left (EMFILE, ENFILE) or no memory (ENOMEM), or the symbolic links of
  // its path loop (ELOOP). A start tries again.
  P2SPE_SAVE_FILE_TOO_LARGE = 23,
  P2SPE_TOO_MANY_OPEN_FILES = 24,
  P2SPE_OUT_OF_MEMORY = 25,
  P2SPE_SAVE_PATH_LINK_LOOP = 26,
};

// The interfaces below are tables of virtual operations in a fixed order;
// with GCC an operation's slot is its position in the declaration, so the
// order of the declarations is the contract. None of them has a virtual
// destructor: nobody deletes an object through them.

// One download task as the host sees it. Valid during the callback call
// that passes it; only on the engine's I/O thread.
class IP2SPTask {
 public:
  virtual uint64_t GetTaskId() = 0;        // 0: the task id of the seed
  virtual int GetState() = 0;              // 1: 1 created, 2 downloading, 3 queued,
                                           //    4 stopped, 5 completed, 6 starting
  virtual const char* GetKey() = 0;        // 2: the file MD5, 32 lower-case hex digits
  virtual const char* GetFileName() = 0;   // 3: the file name (+ ".ql" until completed)
  virtual uint64_t GetFileSize() = 0;      // 4
  virtual uint64_t GetVerifiedSize() = 0;  // 5: bytes of verified blocks
  virtual int GetBlockCount() = 0;         // 6
  // 7: copies the first |count| block states raw; returns |count|.
  virtual int GetBlockStates(char* dst, unsigned count) = 0;
  // 8: copies the first |count| blocks as 1 (received) or 0; returns |count|.
  virtual int GetBlockBitmap(char* dst, unsigned count) = 0;
  virtual const char* GetSavePath() = 0;  // 9: the save folder, UTF-8

 protected:
  ~IP2SPTask() {}
};

// One HTTP range connection of a task. Valid during the callback call.
class IP2SPTaskHTTPClient {
 public:
  virtual int GetIndex() = 0;            // 0: the connection's index in its task
  virtual const char* GetTaskKey() = 0;  // 1: the key of its task

 protected:
  ~IP2SPTaskHTTPClient() {}
};

// The engine as its callbacks hand it to the host. Call it only from inside
// a callback, on the calling thread: it takes no lock of its own. Keys are
// compared exactly (lower case).
class IP2SPEngine {
 public:
  virtual int GetTaskCount() = 0;                             // 0
  virtual int GetDownloadingTaskCount() = 0;                  // 1: tasks in state 2
  virtual IP2SPTask* GetTask(const char* key) = 0;            // 2: null when none
  virtual IP2SPTask* GetTask(unsigned index) = 0;             // 3: null past the end
  virtual int GetHttpClientCount(const char* key) = 0;        // 4
  virtual uint64_t GetHttpReceivedSize(const char* key) = 0;  // 5
  virtual uint64_t GetP2PReceivedSize(const char* key) = 0;   // 6
  virtual uint64_t GetHttpVerifiedSize(const char* key) = 0;  // 7
  virtual uint64_t GetP2PVerifiedSize(const char* key) = 0;   // 8
  virtual int GetDownloadSpeed(const char* key) = 0;          // 9: bytes per second
  virtual int GetHttpReceiveSpeed(const char* key) = 0;       // 10
  virtual int GetP2PReceiveSpeed(const char* key) = 0;        // 11
  virtual int GetUploadSpeed(const char* key) = 0;            // 12
  // 13: stores a new download limit (bytes per second, 0 = unlimited);
  // returns the limit now in force.
  virtual int MaxDownloadSpeed(int bytes_per_second) = 0;
  virtual int MaxDownloadSpeed() = 0;  // 14
  // 15: stores a new upload limit; 1 to 3071 become 3072. Returns the limit.
  virtual int MaxUploadSpeed(int bytes_per_second) = 0;
  virtual int MaxUploadSpeed() = 0;  // 16
  // 17: stores the limit of tasks downloading at once and applies it.
  virtual int MaxDownloadingTask(int count) = 0;
  virtual int MaxDownloadingTask() = 0;  // 18
  // 19: stores the folder of tasks added later; returns slot 20's text.
  virtual const char* SavePathUtf8(const char* path) = 0;
  // 20: the save folder in an engine-owned buffer, valid until the next call
  // of slot 19 or 20.
  virtual const char* SavePathUtf8() = 0;
  // 21: replaces the rendezvous (cis) and tunnel server lists, copied; a
  // server whose address is 0 is left out. The next login attempt of the
  // peer network takes its server from the new list. The host calls it when
  // it answers the user action kServerListsChanged.
  virtual void SetServerLists(const P2SPServerParam* cis,
                              int cis_count,
                              const P2SPServerParam* tunnel,
                              int tunnel_count) = 0;

 protected:
  ~IP2SPEngine() {}
};

// Implemented by the host and handed to P2SP_StartEngine. Every call comes
// on the engine's I/O thread, one at a time, except OnReserved8, which other
// engine threads may make concurrently. A callback must return quickly and
// must not call any P2SP_ export (P2SP_StopEngine waits for this thread
// while holding the exports' lock). Pointers passed are valid only during
// the call.
class IP2SPEngineCallback {
 public:
  // 0: never called.
  virtual void OnEngineEvent(IP2SPEngine* engine, int a, int b) = 0;
  // 1: the result of P2SP_AddTaskEx: 0 added, 1 exists, 3 seed unreadable,
  // 4 seed (or key) failed its checks.
  virtual void OnAddTask(IP2SPEngine* engine, const char* key, int code) = 0;
  // 2: 0 started, 5 no such task, 6 file not created, 7 queued, 17 file in use.
  virtual void OnStartTask(IP2SPEngine* engine, const char* key, int code) = 0;
  // 3: 0 stopped, 5 no such task.
  virtual void OnStopTask(IP2SPEngine* engine, const char* key, int code) = 0;
  // 4: 0 deleted, 5 no such task.
  virtual void OnDeleteTask(IP2SPEngine* engine, const char* key, int code) = 0;
  // 5: on behalf of P2SP_UserAction, its three values unchanged. The host
  // reads the setting that the action names (0 save folder, 1 download
  // limit, 2 upload limit, 3 task limit, 4 download limit |b|, 5 server
  // lists: kServerListsChanged) and calls the engine's setter.
  virtual void OnUserAction(IP2SPEngine* engine, int action, int a, int b) = 0;
  // 6: a trace event (1 to 9) of an HTTP range connection; |text| may be null.
  virtual void OnHttpClientEvent(IP2SPEngine* engine,
                                 IP2SPTaskHTTPClient* client,
                                 int event,
                                 const char* text) = 0;
  // 7: an HTTP range connection of a downloading task failed (8 to 16).
  virtual void OnHttpDownloadError(IP2SPEngine* engine,
                                   IP2SPTaskHTTPClient* client,
                                   int code) = 0;
  // 8: a log line of the peer network; may come on other engine threads.
  virtual void OnReserved8(const char* text) = 0;
  // 9: never called.
  virtual void OnReserved9(const char* key, int value) = 0;
  // 10: a piece of the task passed its MD5 check.
  virtual void OnTaskProgress(IP2SPEngine* engine, IP2SPTask* task) = 0;
  // 11: a block of the task changed state.
  virtual void OnTaskBlockState(IP2SPEngine* engine,
                                IP2SPTask* task,
                                int block,
                                int state) = 0;
  // 12: never called.
  virtual void OnEngineEvent2(IP2SPEngine* engine, int a, int b) = 0;
  // 13: the whole file of the task is verified and finished.
  virtual void OnTaskComplete(IP2SPEngine* engine, IP2SPTask* task) = 0;
  // 14 to 16: the speed report, once a second: begin, one OnTaskSpeed per
  // downloading task, end.
  virtual void OnSpeedReportBegin(IP2SPEngine* engine) = 0;
  virtual void OnTaskSpeed(IP2SPEngine* engine, IP2SPTask* task) = 0;
  virtual void OnSpeedReportEnd(IP2SPEngine* engine) = 0;
  // 17: the task's state changed after a block completed.
  virtual void OnTaskStateChanged(IP2SPEngine* engine, IP2SPTask* task) = 0;
  // 18: the statistics report of one task: its id as decimal text
  // (|id_length| bytes, NUL-terminated) and its byte totals.
  virtual void OnTaskStatistics(IP2SPEngine* engine,
                                const char* id,
                                int id_length,
                                uint64_t http_received,
                                uint64_t http_verified,
                                uint64_t p2p_received,
                                uint64_t p2p_verified) = 0;
  // 19: the session's mean rates in bytes per second.
  virtual void OnSessionSpeed(IP2SPEngine* engine,
                              unsigned http_rate,
                              unsigned p2p_rate) = 0;

 protected:
  ~IP2SPEngineCallback() {}
};

namespace boost {
class any;
}

// The engine library's exports. A host that loads the library at run time
// binds them by name with the pointer types below. They exist only in the
// library itself: engine code uses the functions they forward to (the
// pair values are in engineDictionary.h).
#define P2SP_EXPORT extern "C" __attribute__((visibility("default")))

P2SP_EXPORT bool P2SP_StartEngine(const EngineParams* params,
                                  IP2SPEngineCallback* callback);
P2SP_EXPORT void P2SP_StopEngine();
P2SP_EXPORT bool P2SP_AddTaskEx(const char* file_md5,
                                const char* task_save_path_utf8,
                                const void* task_bbm,
                                int task_bbm_len,
                                const void* task_seed,
                                int task_seed_len);
P2SP_EXPORT bool P2SP_StartTask(const char* file_md5);
P2SP_EXPORT bool P2SP_StopTask(const char* file_md5);
P2SP_EXPORT bool P2SP_DeleteTask(const char* file_md5);
P2SP_EXPORT bool P2SP_UserAction(int action, int a, int b);
P2SP_EXPORT const char16_t* P2SP_GetErrorMessage(int code);
P2SP_EXPORT bool P2SP_AddTask(int reserved1, int reserved2);
P2SP_EXPORT bool P2SP_ResumeAllTasks();

P2SP_EXPORT void engineSetPairValuePtr(const char* key, void* value);
P2SP_EXPORT bool engineGetPairValuePtr(const char* key, void** out);
P2SP_EXPORT void engineSetPairValueInt(const char* key, int value);
P2SP_EXPORT bool engineGetPairValueInt(const char* key, int* out);
P2SP_EXPORT void engineSetPairValueChar(const char* key, const char* data, int length);
P2SP_EXPORT bool engineGetPairValueChar(const char* key, void* buffer, unsigned* length);
P2SP_EXPORT void engineSetPairValueBoostAnyPtr(const char* key, const boost::any* value);
P2SP_EXPORT bool engineGetPairValueBoostAnyPtr(const char* key, boost::any* out);

typedef bool (*P2SP_StartEngineFunc)(const EngineParams*, IP2SPEngineCallback*);
typedef void (*P2SP_StopEngineFunc)();
typedef bool (
    *P2SP_AddTaskExFunc)(const char*, const char*, const void*, int, const void*, int);
typedef bool (*P2SP_StartTaskFunc)(const char*);
typedef bool (*P2SP_StopTaskFunc)(const char*);
typedef bool (*P2SP_DeleteTaskFunc)(const char*);
typedef bool (*P2SP_UserActionFunc)(int, int, int);
typedef const char16_t* (*P2SP_GetErrorMessageFunc)(int);
typedef bool (*P2SP_AddTaskFunc)(int, int);
typedef bool (*P2SP_ResumeAllTasksFunc)();

typedef void (*engineSetPairValuePtrFunc)(const char*, void*);
typedef bool (*engineGetPairValuePtrFunc)(const char*, void**);
typedef void (*engineSetPairValueIntFunc)(const char*, int);
typedef bool (*engineGetPairValueIntFunc)(const char*, int*);
typedef void (*engineSetPairValueCharFunc)(const char*, const char*, int);
typedef bool (*engineGetPairValueCharFunc)(const char*, void*, unsigned*);
typedef void (*engineSetPairValueBoostAnyPtrFunc)(const char*, const boost::any*);
typedef bool (*engineGetPairValueBoostAnyPtrFunc)(const char*, boost::any*);

#endif  // __cplusplus

// ---------------------------------------------------------------------------
// The host's crash function: stored by the host with engineSetPairValuePtr
// under "__EXTERNAL_SEH_EXCEPTION_FUNC" before P2SP_StartEngine. When the
// engine's I/O thread faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT), the
// engine calls it from its signal handler on that thread, with the signal's
// number, information and context, code 0 and the UTF-8 message "Sorry,
// error occurred", ignores the result and then ends the process. It runs in
// a signal handler, so it must be async-signal-safe.
// ---------------------------------------------------------------------------
#ifndef ENGINE_EXTERNAL_CRASH_FUNC_DECLARED
#define ENGINE_EXTERNAL_CRASH_FUNC_DECLARED
#include <signal.h>
typedef int (*ExternalCrashFunc)(int signal,
                                 siginfo_t* info,
                                 void* ucontext,
                                 int code,
                                 const char* message);
#endif  // ENGINE_EXTERNAL_CRASH_FUNC_DECLARED

#endif  // VUDOZ2IDEROVUV_SRC_ENGINEINTERFACE_H_
