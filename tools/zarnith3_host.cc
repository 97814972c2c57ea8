// zarnith3_host: downloads one task with the engine library the way a host
// program does (dlopen, exports bound by name, callbacks), for end-to-end
// runs and benchmarks.
//
//   zarnith3_host --seed FILE --save DIR [options]
//
// Loads libzarnith3.so, starts the engine, adds the task of the seed document
// FILE (its key is --key or the seed's filemd5 attribute), starts it and
// prints a progress line every second (bytes verified, received over HTTP and
// from peers) until the task completes, the engine refuses it, gives up on
// it, the time-out passes or --stop-after ends the run; then stops the engine
// and prints the bytes by source ("sources: http received N verified N,
// peers received N verified N"). With --serve-seconds the engine goes on serving
// peers after the task completes (or while it stays incomplete) until that
// time passes or SIGINT/SIGTERM arrives. --samples writes the task's exact byte counts
// with monotonic timestamps, for measurements finer than the progress lines. --record
// makes it a host that records every callback: each is formatted as a line on the
// engine's thread and queued for a writer thread (test::CallbackRecorder). Exit status:
// 0 completed (and verified with --verify), stopped by
// --stop-after, or serving ended by time or signal, 1 bad arguments,
// 2 the library or engine could not be started, 3 the task was refused,
// 4 time-out, 5 HTTP given up, 6 the downloaded file's MD5 is not the key,
// 130 interrupted.

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "base/utf_string_conversions.h"
#include "platform/dynamic_library.h"
#include "tests/support/callback_recorder.h"
#include "tests/support/seed_writer.h"
#include "tests/support/test_support.h"
#include "vudoz2iderovuv/src/engineInterface.h"

namespace {

using Clock = std::chrono::steady_clock;

// The clock is the steady one, so spans keep their length when the system's time is changed. 1500
// ms come out as 1.5.
double Seconds(Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

// These numbers are what scripts see, so they must keep their values. kExitUsage also stands for a
// seed, bitmap, save folder, samples or record file that cannot be used. 130 follows the shell's
// 128 + signal number for SIGINT (2), and SIGTERM gives it too.
enum ExitCode {
  kExitCompleted = 0,
  kExitUsage = 1,
  kExitNoEngine = 2,
  kExitRefused = 3,
  kExitTimeout = 4,
  kExitHttpGivenUp = 5,
  kExitVerifyFailed = 6,
  kExitInterrupted = 130,
};

// Goes to stdout for --help and to stderr after a bad command line. The defaults named in the text
// are set in Options and DefaultLibrary(), so a change of either must be made in both places.
const char kUsage[] =
    "usage: zarnith3_host --seed FILE --save DIR [options]\n"
    "  --key MD5              task key (default: the seed's filemd5 attribute)\n"
    "  --bbm FILE             saved block bitmap to resume from\n"
    "  --download-limit N     download limit in bytes per second (0: none)\n"
    "  --upload-limit N       upload limit in bytes per second (0: none)\n"
    "  --connections N        HTTP range connections per task (default 5, 0: none)\n"
    "  --rendezvous LIST      rendezvous servers, IPV4:PORT[,IPV4:PORT...]; the\n"
    "                         option may repeat (default: none, so no peers)\n"
    "  --peer-threshold N     use peers only for files larger than N bytes\n"
    "                         (default 4294967295: never)\n"
    "  --serve-seconds S      once the task completes, or while it stays\n"
    "                         incomplete, keep serving peers until S seconds\n"
    "                         after the start or SIGINT/SIGTERM (0: never)\n"
    "  --timeout SECONDS      give up after this long (default 600, 0: never)\n"
    "  --stop-after SECONDS   stop the engine and end with status 0 this long\n"
    "                         after the start, complete or not (0: never)\n"
    "  --samples FILE         write \"SECONDS KIND HTTP_BYTES VERIFIED_BYTES\" to\n"
    "                         FILE whenever the engine reports the task: KIND\n"
    "                         \"tick\" at each one-second speed report (before\n"
    "                         the tick's new download budget), \"progress\" at\n"
    "                         each block, \"state\" at state changes; SECONDS on\n"
    "                         the monotonic clock since the start, as in the\n"
    "                         progress lines\n"
    "  --record FILE          record every callback as a line (time, name,\n"
    "                         arguments) queued on the engine's thread and\n"
    "                         written to FILE by a thread of the host\n"
    "  --library PATH         the engine library (default: the build's, or\n"
    "                         libzarnith3.so beside this program)\n"
    "  --state-dir DIR        the engine's data and settings folders (default:\n"
    "                         a temporary folder removed at the end)\n"
    "  --client-id N          the engine's client number\n"
    "  --verify               check the MD5 of the finished file against the key\n"
    "  --quiet                no progress lines\n"
    "  --verbose              also print HTTP events and engine log lines\n";

// The initial values are the defaults, as ParseOptions writes only the fields whose options it
// meets. The engine's parameters point into |rendezvous|, so the object must outlive the engine;
// main() holds it for the whole of Run().
struct Options {
  std::string seed;
  std::string save;
  std::string key;
  std::string bbm;
  uint32_t download_limit = 0;
  uint32_t upload_limit = 0;
  uint32_t connections = 5;
  std::vector<P2SPServerParam> rendezvous;
  uint32_t peer_threshold = 0xFFFFFFFFu;
  double serve_seconds = 0;
  double timeout = 600;
  double stop_after = 0;
  std::string samples;
  std::string record;
  std::string library;
  std::string state_dir;
  std::string client_id;
  bool verify = false;
  bool quiet = false;
  bool verbose = false;
};

// Reads with strtod, so fractions and exponents are taken: "1e3" is 1000. Callers that need a
// whole number cast the result, which cuts "5.9" to 5. |value| is written only on success.
bool ParseNumber(const std::string& text, double max, double* value) {
  // strtod would read "" as 0 with nothing left over, so "--timeout=" would pass for a time-out of
  // 0.
  if (text.empty())
    return false;
  char* end = nullptr;
  errno = 0;
  const double number = strtod(text.c_str(), &end);
  // errno catches numbers out of a double's range, and the end pointer catches trailing text such
  // as the "K" of "10K", since suffixes are not taken here.
  if (errno != 0 || *end != '\0' || number < 0 || number > max)
    return false;
  *value = number;
  return true;
}

// Appends the servers of "IPV4:PORT[,IPV4:PORT...]" to |servers|, numbered
// on from its size; false when an entry is malformed.
bool ParseServers(const std::string& text, std::vector<P2SPServerParam>* servers) {
  // Each round takes one entry up to the next comma. Entries before a malformed one are already in
  // |servers| when this returns false; ParseOptions then fails as a whole, so the partial list is
  // not used.
  size_t begin = 0;
  for (;;) {
    const size_t comma = text.find(',', begin);
    // For the last entry |comma| is npos, and the huge length then takes the rest of the text. A
    // comma at the very end leaves an empty entry, which has no colon and is refused.
    const std::string entry = text.substr(begin, comma - begin);
    const size_t colon = entry.rfind(':');
    double port = 0;
    in_addr address = {};
    if (colon == std::string::npos ||
        inet_pton(AF_INET, entry.substr(0, colon).c_str(), &address) != 1 ||
        !ParseNumber(entry.substr(colon + 1), 65535, &port) || port < 1 ||
        port != static_cast<uint16_t>(port)) {
      return false;
    }
    P2SPServerParam server = {};
    // Ids start at 1 and run on over repeated --rendezvous options: after a first option with two
    // servers, the next server gets id 3.
    server.id = static_cast<int32_t>(servers->size()) + 1;
    server.ip = ntohl(address.s_addr);
    server.port = static_cast<uint16_t>(port);
    server.isp = 0;
    servers->push_back(server);
    if (comma == std::string::npos)
      return true;
    begin = comma + 1;
  }
}

// Takes both "--name value" and "--name=value". The order of the tests matters: the options
// without a value come first, then take() fetches the value, and the branches after it rely on
// |value| being filled. An option given twice keeps its last value, except --rendezvous, which
// adds to the list.
bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    std::string value;
    // Only the first '=' splits, so a value may hold more of them: "--save=/tmp/a=b" gives
    // "/tmp/a=b".
    const size_t equals = name.find('=');
    if (equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    // Supplies the value of the current option. With the "=" form it is there already; otherwise
    // the next argument is used up and |i| moves past it, so this may run only once per option.
    auto take = [&]() -> bool {
      if (equals != std::string::npos)
        return true;
      if (i + 1 >= argc)
        return false;
      value = argv[++i];
      return true;
    };
    double number = 0;
    if (name == "--verify") {
      options->verify = true;
    } else if (name == "--quiet") {
      options->quiet = true;
    } else if (name == "--verbose") {
      options->verbose = true;
    } else if (!take()) {
      // Unknown names get here too when they are the last argument, because the value is fetched
      // before the name is matched.
      fprintf(stderr, "zarnith3_host: %s needs a value\n", name.c_str());
      return false;
    } else if (name == "--seed") {
      options->seed = value;
    } else if (name == "--save") {
      options->save = value;
    } else if (name == "--key") {
      options->key = value;
    } else if (name == "--bbm") {
      options->bbm = value;
    } else if (name == "--library") {
      options->library = value;
    } else if (name == "--state-dir") {
      options->state_dir = value;
    } else if (name == "--client-id") {
      options->client_id = value;
    } else if (name == "--download-limit" && ParseNumber(value, 4294967295.0, &number)) {
      options->download_limit = static_cast<uint32_t>(number);
    } else if (name == "--upload-limit" && ParseNumber(value, 4294967295.0, &number)) {
      options->upload_limit = static_cast<uint32_t>(number);
    } else if (name == "--peer-threshold" && ParseNumber(value, 4294967295.0, &number)) {
      options->peer_threshold = static_cast<uint32_t>(number);
    } else if (name == "--rendezvous" && ParseServers(value, &options->rendezvous)) {
    } else if (name == "--serve-seconds" && ParseNumber(value, 1e9, &number)) {
      options->serve_seconds = number;
    } else if (name == "--connections" && ParseNumber(value, 1000, &number)) {
      options->connections = static_cast<uint32_t>(number);
    } else if (name == "--timeout" && ParseNumber(value, 1e9, &number)) {
      options->timeout = number;
    } else if (name == "--stop-after" && ParseNumber(value, 1e9, &number)) {
      options->stop_after = number;
    } else if (name == "--samples" && !value.empty()) {
      options->samples = value;
    } else if (name == "--record" && !value.empty()) {
      options->record = value;
    } else {
      // A known option with a bad value also ends here: its branch tests name and value together,
      // so "--timeout abc" fails that test and matches none of the later ones.
      fprintf(stderr, "zarnith3_host: bad option %s %s\n", name.c_str(), value.c_str());
      return false;
    }
  }
  // Run() calls back() on the save folder's text, which needs it not to be empty.
  if (options->seed.empty() || options->save.empty()) {
    fprintf(stderr, "zarnith3_host: --seed and --save are needed\n");
    return false;
  }
  return true;
}

// 32 hexadecimal digits, lower-cased; "" for anything else.
std::string NormalizedKey(const std::string& text) {
  // The key must come out in one spelling, since it is later compared byte for byte with the keys
  // in the callbacks and with the MD5 of the finished file.
  if (text.size() != 32)
    return std::string();
  std::string key;
  for (const char c : text) {
    // The cast matters: isxdigit and tolower are undefined for the negative values a plain char
    // can have.
    if (!isxdigit(static_cast<unsigned char>(c)))
      return std::string();
    key += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  return key;
}

// Makes every folder on the way to |path|, with "/a/b" first "/a", then "/a/b". The search starts
// at index 1 to step over the root's slash. EEXIST is no failure, as the upper folders mostly
// exist. An empty path, which is what Run() passes for "--save /", makes nothing and succeeds.
bool MakeFolders(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (!part.empty() && mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
      return false;
    if (slash == std::string::npos)
      return true;
  }
}

// Tries three places in turn: the path fixed at build time if that file is readable now, the
// folder of the running program, and the bare file name when the program's own path cannot be
// read.
std::string DefaultLibrary() {
#ifdef ZARNITH3_LIBRARY
  if (access(ZARNITH3_LIBRARY, R_OK) == 0)
    return ZARNITH3_LIBRARY;
#endif
  char self[PATH_MAX];
  // readlink adds no terminating zero, so the string below is built from the returned length.
  const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length <= 0)
    return "libzarnith3.so";
  std::string folder(self, static_cast<size_t>(length));
  // Cuts after the last slash and keeps it: "/opt/bin/zarnith3_host" becomes "/opt/bin/".
  folder.resize(folder.rfind('/') + 1);
  return folder + "libzarnith3.so";
}

// The library's exports that a download needs.
struct Library {
  // False with the reason in |error|.
  bool Load(const std::string& path, std::string* error) {
    handle = platform::LoadDynamicLibrary(path, error);
    if (!handle)
      return false;
    *error = "missing exports";
    // The binds stop at the first export that is missing. The error text was set beforehand to
    // cover whichever one fails, so it is also there after success; callers must go by the return
    // value, not by |error|.
    return Bind(&StartEngine, "P2SP_StartEngine") &&
           Bind(&StopEngine, "P2SP_StopEngine") && Bind(&AddTaskEx, "P2SP_AddTaskEx") &&
           Bind(&StartTask, "P2SP_StartTask") &&
           Bind(&GetErrorMessage, "P2SP_GetErrorMessage");
  }

  // Takes the function type from the field it fills. The cast is not checked against the library,
  // so the field's type and the exported name must be kept matching by hand.
  template <typename Function>
  bool Bind(Function* function, const char* name) {
    *function =
        reinterpret_cast<Function>(platform::GetDynamicLibrarySymbol(handle, name));
    return *function != nullptr;
  }

  // The engine's text for a result code, turned from UTF-16 into UTF-8 for stderr. Gives "" when
  // the engine has no text for the code or the export is not bound, so it can be printed as it is.
  std::string Message(int code) {
    const char16_t* text = GetErrorMessage ? GetErrorMessage(code) : nullptr;
    return text ? base::UTF16ToUTF8(base::string16(text)) : std::string();
  }

  void* handle = nullptr;
  P2SP_StartEngineFunc StartEngine = nullptr;
  P2SP_StopEngineFunc StopEngine = nullptr;
  P2SP_AddTaskExFunc AddTaskEx = nullptr;
  P2SP_StartTaskFunc StartTask = nullptr;
  P2SP_GetErrorMessageFunc GetErrorMessage = nullptr;
};

// What the callbacks told about the task, guarded by one lock.
struct TaskStatus {
  // Below zero means that the engine has not answered yet; Run() waits for a value of 0 or more.
  // |start_code| works the same way.
  int add_code = -1;
  int add_state = 0;
  int start_code = -1;
  bool complete = false;
  bool http_given_up = false;
  std::string file_name;
  uint64_t size = 0;
  uint64_t verified = 0;
  uint64_t http_received = 0;
  uint64_t http_verified = 0;
  uint64_t peer_received = 0;
  uint64_t peer_verified = 0;
  // Zero until Read() has run once for the task. The statistics callback names tasks by this
  // number and not by the key, so it can match nothing before then.
  uint64_t task_id = 0;
  // The last statistics callback for the task (the engine reports them
  // when its last running task ends and when it stops).
  bool has_statistics = false;
  uint64_t statistics[4] = {};  // HTTP received, verified; peers received, verified
  int speed = 0;
  int state = 0;
  int http_errors = 0;
  int last_http_error = 0;
};

// The link between the two sides of the program. The engine calls the On... methods, which record
// the call if wanted and put what concerns the task |key| into |status_| under |mutex_|. The main
// thread sees that state only through WaitUntil() and the copies from Status(). The object must
// stay alive until the engine has stopped.
class HostCallback : public IP2SPEngineCallback {
 public:
  // |samples|, when not null, is written as --samples describes and closed
  // by CloseSamples() or the destructor.
  // |recorder|, when not null, gets a line for every callback.
  HostCallback(const std::string& key,
               bool verbose,
               FILE* samples,
               test::CallbackRecorder* recorder)
      : key_(key),
        verbose_(verbose),
        samples_(samples),
        recorder_(recorder),
        made_(Clock::now()),
        origin_(made_) {}
  ~HostCallback() { CloseSamples(); }

  // The time the sample timestamps count from.
  void SetOrigin(Clock::time_point origin) {
    // The engine may already be calling when the start time is known, as it is taken after
    // StartEngine returns. Until then samples count from the object's creation.
    std::lock_guard<std::mutex> lock(mutex_);
    origin_ = origin;
  }

  // Call once the engine has stopped; returns false when writing failed.
  bool CloseSamples() {
    // The pointer is cleared after the first call, so later calls, the destructor's included, do
    // nothing and return true. A write failure is therefore reported once, to the first caller.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!samples_)
      return true;
    // Both results are taken before they are combined, so the file is closed even after a failed
    // write. ferror tells of earlier failures, fclose of data that could not be flushed at the
    // end.
    const bool written = !ferror(samples_);
    const bool closed = fclose(samples_) == 0;
    samples_ = nullptr;
    return written && closed;
  }

  // Waits until |done| holds for the status, |deadline| passes or |stop| is
  // set; returns whether |done| held.
  template <typename Predicate>
  bool WaitUntil(Predicate done,
                 Clock::time_point deadline,
                 const std::atomic<bool>& stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before the stop flag and the deadline, so something that has already
    // happened counts even when time is up.
    while (!done(status_)) {
      if (stop || Clock::now() >= deadline)
        return false;
      // The wait is cut into 50 ms steps because the signal handler only sets a flag and cannot
      // notify, and because Store() does not notify either. An interrupt is thus noticed within
      // about 50 ms.
      changed_.wait_for(lock, std::chrono::milliseconds(50));
    }
    return true;
  }

  // Returns a copy, so the caller can read several fields that belong together without holding the
  // lock. It does not change afterwards; Run() asks again when it needs newer numbers.
  TaskStatus Status() {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
  }

  void OnEngineEvent(IP2SPEngine*, int a, int b) override {
    Note("OnEngineEvent %d %d", a, b);
  }
  void OnAddTask(IP2SPEngine* engine, const char* key, int code) override {
    Note("OnAddTask %s %d", key, code);
    if (key_ != key)
      return;
    // Only a successful add is followed by a look at the task. Its state is stored in the same
    // Update() as the code, so when the main thread wakes on |add_code| it can rely on |add_state|
    // too.
    IP2SPTask* task = code == P2SPE_OK ? engine->GetTask(key) : nullptr;
    Update([&](TaskStatus* status) {
      status->add_code = code;
      if (task) {
        status->add_state = task->GetState();
        Read(engine, task, status);
      }
    });
  }
  // May come more than once for one start: first with 7 while the task is queued, then with the
  // final code. The latest one replaces the one before.
  void OnStartTask(IP2SPEngine*, const char* key, int code) override {
    Note("OnStartTask %s %d", key, code);
    if (key_ == key)
      Update([&](TaskStatus* status) { status->start_code = code; });
  }
  void OnStopTask(IP2SPEngine*, const char* key, int code) override {
    Note("OnStopTask %s %d", key, code);
  }
  void OnDeleteTask(IP2SPEngine*, const char* key, int code) override {
    Note("OnDeleteTask %s %d", key, code);
  }
  void OnUserAction(IP2SPEngine*, int action, int a, int b) override {
    Note("OnUserAction %d %d %d", action, a, b);
  }
  void OnHttpClientEvent(IP2SPEngine*,
                         IP2SPTaskHTTPClient* client,
                         int event,
                         const char* text) override {
    // Without a client the index is shown as -1, here and in the error callback.
    Note("OnHttpClientEvent %d %d %s", client ? client->GetIndex() : -1, event,
         text ? text : "");
    if (!verbose_)
      return;
    std::string line = text ? text : "";
    // The text may end in its own line break; the line printed below adds one.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
      line.pop_back();
    fprintf(stderr, "http[%d] event %d %s\n", client ? client->GetIndex() : -1, event,
            line.c_str());
  }
  void OnHttpDownloadError(IP2SPEngine*, IP2SPTaskHTTPClient* client, int code) override {
    Note("OnHttpDownloadError %d %d", client ? client->GetIndex() : -1, code);
    // Printed with --quiet as well, which silences only the progress lines. Single errors are just
    // counted; only the code for too many tries sets |http_given_up|, which ends the main thread's
    // wait.
    fprintf(stderr, "http[%d] error %d\n", client ? client->GetIndex() : -1, code);
    Update([&](TaskStatus* status) {
      ++status->http_errors;
      status->last_http_error = code;
      if (code == P2SPE_HTTPDOWNLOAD_TRY_TIMES_OVERRUN)
        status->http_given_up = true;
    });
  }
  void OnReserved8(const char* text) override {
    Note("OnReserved8 %s", text ? text : "");
    if (verbose_ && text)
      fprintf(stderr, "engine: %s\n", text);
  }
  void OnReserved9(const char* key, int value) override {
    Note("OnReserved9 %s %d", key ? key : "", value);
  }
  void OnTaskProgress(IP2SPEngine* engine, IP2SPTask* task) override {
    Note("OnTaskProgress %s %llu", task->GetKey(),
         static_cast<unsigned long long>(task->GetVerifiedSize()));
    Report(engine, task, "progress");
  }
  void OnTaskBlockState(IP2SPEngine*, IP2SPTask* task, int block, int state) override {
    Note("OnTaskBlockState %s %d %d", task->GetKey(), block, state);
  }
  void OnEngineEvent2(IP2SPEngine*, int a, int b) override {
    Note("OnEngineEvent2 %d %d", a, b);
  }
  void OnTaskComplete(IP2SPEngine* engine, IP2SPTask* task) override {
    Note("OnTaskComplete %s", task->GetKey());
    if (key_ != task->GetKey())
      return;
    // The last counts and the file name are stored together with |complete|, so the woken main
    // thread finds them up to date. It has to be Update() and not Store(), because the main loop
    // waits for this flag.
    Update([&](TaskStatus* status) {
      Read(engine, task, status);
      status->complete = true;
    });
  }
  void OnSpeedReportBegin(IP2SPEngine*) override { Note("OnSpeedReportBegin"); }
  void OnTaskSpeed(IP2SPEngine* engine, IP2SPTask* task) override {
    Note("OnTaskSpeed %s %d", task->GetKey(), engine->GetDownloadSpeed(task->GetKey()));
    Report(engine, task, "tick");
  }
  void OnSpeedReportEnd(IP2SPEngine*) override { Note("OnSpeedReportEnd"); }
  void OnTaskStateChanged(IP2SPEngine* engine, IP2SPTask* task) override {
    Note("OnTaskStateChanged %s %d", task->GetKey(), task->GetState());
    Report(engine, task, "state");
  }
  void OnTaskStatistics(IP2SPEngine*,
                        const char* id,
                        int id_length,
                        uint64_t http_received,
                        uint64_t http_verified,
                        uint64_t peer_received,
                        uint64_t peer_verified) override {
    // The id comes with a length, so it is not read as a zero-terminated string. A null id or a
    // length of zero or less gives "", which matches no task.
    const std::string task_id(id ? id : "", id && id_length > 0 ? id_length : 0);
    Note("OnTaskStatistics %s %llu %llu %llu %llu", task_id.c_str(),
         static_cast<unsigned long long>(http_received),
         static_cast<unsigned long long>(http_verified),
         static_cast<unsigned long long>(peer_received),
         static_cast<unsigned long long>(peer_verified));
    Update([&](TaskStatus* status) {
      // The id is the task's number in decimal digits. Statistics of other tasks, or from before
      // the number is known, leave the status as it is.
      if (status->task_id == 0 || task_id != std::to_string(status->task_id))
        return;
      status->has_statistics = true;
      status->statistics[0] = http_received;
      status->statistics[1] = http_verified;
      status->statistics[2] = peer_received;
      status->statistics[3] = peer_verified;
    });
  }
  void OnSessionSpeed(IP2SPEngine*, unsigned http, unsigned peers) override {
    Note("OnSessionSpeed %u %u", http, peers);
  }

 private:
  // One recorded line: the seconds since the host was made, then the text
  // (cut at 1023 bytes).
  void Note(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    // Leaves before any formatting, so runs without --record pay next to nothing for each
    // callback.
    if (!recorder_)
      return;
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // The finished text is passed as an argument and not as the format, so a '%' in a URL or log
    // line is printed as it stands. The time counts from |made_|, unlike the samples, which count
    // from |origin_|.
    recorder_->Record("%.6f %s", Seconds(Clock::now() - made_), text);
  }

  // Changes the status and wakes the main thread. |change| runs with the lock held, and the mutex
  // is not recursive, so it must not call Status(), SetOrigin() or anything else here that locks.
  template <typename Change>
  void Update(Change change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(&status_);
    changed_.notify_all();
  }

  // Progress the main thread only reads (it waits for nothing of it): no
  // wake-up of it for every block.
  template <typename Change>
  void Store(Change change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(&status_);
  }

  void Report(IP2SPEngine* engine, IP2SPTask* task, const char* kind) {
    // Other tasks are left out of both the status and the samples file.
    if (key_ != task->GetKey())
      return;
    Store([&](TaskStatus* status) {
      Read(engine, task, status);
      // The counters change only on this (the engine's) thread, so they
      // still hold now.
      if (samples_) {
        // Written inside the lock, so CloseSamples() cannot close the file in the middle of a line
        // and the numbers are those just read.
        fprintf(samples_, "%.6f %s %llu %llu\n", Seconds(Clock::now() - origin_), kind,
                static_cast<unsigned long long>(status->http_received),
                static_cast<unsigned long long>(status->verified));
      }
    });
  }

  // Copies everything the engine can tell about the task into |status|. Its callers run inside
  // Update() or Store(), which hold the lock. The sizes by source and the speed are asked from the
  // engine by key, the rest from the task.
  void Read(IP2SPEngine* engine, IP2SPTask* task, TaskStatus* status) {
    status->task_id = task->GetTaskId();
    status->file_name = task->GetFileName();
    status->size = task->GetFileSize();
    status->verified = task->GetVerifiedSize();
    status->state = task->GetState();
    status->speed = engine->GetDownloadSpeed(key_.c_str());
    status->http_received = engine->GetHttpReceivedSize(key_.c_str());
    status->http_verified = engine->GetHttpVerifiedSize(key_.c_str());
    status->peer_received = engine->GetP2PReceivedSize(key_.c_str());
    status->peer_verified = engine->GetP2PVerifiedSize(key_.c_str());
  }

  const std::string key_;
  const bool verbose_;
  // Owned, and guarded by |mutex_|; null when no samples are wanted or the file has been closed.
  FILE* samples_;
  // Borrowed. Run() creates the recorder before this object, so it is destroyed after it.
  test::CallbackRecorder* const recorder_;
  const Clock::time_point made_;
  Clock::time_point origin_;
  std::mutex mutex_;
  std::condition_variable changed_;
  TaskStatus status_;
};

// Set by a signal and not cleared again, so every later wait that does not find its condition met
// ends at once.
std::atomic<bool> g_interrupted(false);

// Does nothing but set the flag, since very little else is allowed inside a signal handler.
// Stopping the engine and printing are left to the main thread.
void OnSignal(int) {
  g_interrupted = true;
}

void PrintProgress(const TaskStatus& status, double elapsed) {
  // An empty file has no size to divide by, so it shows 0 % until it is complete and 100 % after.
  // Otherwise 524288 of 2097152 bytes show as 25.0 %.
  const double percent = status.size == 0 ? (status.complete ? 100.0 : 0.0)
                                          : 100.0 * static_cast<double>(status.verified) /
                                                static_cast<double>(status.size);
  printf(
      "[%7.1fs] %5.1f%%  %llu/%llu bytes  http %llu  %.2f MiB/s  state %d  peers %llu\n",
      elapsed, percent, static_cast<unsigned long long>(status.verified),
      static_cast<unsigned long long>(status.size),
      static_cast<unsigned long long>(status.http_received), status.speed / 1048576.0,
      status.state, static_cast<unsigned long long>(status.peer_received));
  // Into a pipe or file stdout is buffered in blocks; without this a reader would get the progress
  // lines late and many at once.
  fflush(stdout);
}

// The byte counts of the task by source, as the engine's queries give them,
// and as its last statistics callback gave them.
void PrintSources(const TaskStatus& status) {
  printf("sources: http received %llu verified %llu, peers received %llu verified %llu\n",
         static_cast<unsigned long long>(status.http_received),
         static_cast<unsigned long long>(status.http_verified),
         static_cast<unsigned long long>(status.peer_received),
         static_cast<unsigned long long>(status.peer_verified));
  if (status.has_statistics) {
    printf(
        "statistics: http received %llu verified %llu, peers received %llu verified "
        "%llu\n",
        static_cast<unsigned long long>(status.statistics[0]),
        static_cast<unsigned long long>(status.statistics[1]),
        static_cast<unsigned long long>(status.statistics[2]),
        static_cast<unsigned long long>(status.statistics[3]));
  }
}

// The MD5 of the finished file as 32 lower-case hex digits; "" when unreadable.
std::string FileMd5(const std::string& path) {
  test::SeedFileInfo info;
  return test::DescribeFile(path, &info) ? info.md5 : std::string();
}

// Checks all input files first, then loads and starts the engine, adds the task, waits for the
// answers and ends with the reports. Once StartEngine has succeeded, every way out must stop the
// engine first, because |callback| and the strings behind |params| live in this function.
int Run(const Options& options) {
  const std::string seed = test::ReadFile(options.seed);
  if (seed.empty()) {
    fprintf(stderr, "zarnith3_host: cannot read the seed %s\n", options.seed.c_str());
    return kExitUsage;
  }
  std::string key = options.key;
  // --key goes before the seed. A --key that is not 32 hex digits ends the run below; the seed's
  // attribute is not tried in its place.
  if (key.empty()) {
    std::smatch match;
    if (std::regex_search(seed, match, std::regex("filemd5=\"([0-9A-Fa-f]{32})\"")))
      key = match[1];
  }
  key = NormalizedKey(key);
  if (key.empty()) {
    fprintf(stderr, "zarnith3_host: no task key (--key, or filemd5 in the seed)\n");
    return kExitUsage;
  }
  std::string bbm;
  // An empty bitmap file is treated like an unreadable one. Without --bbm the string stays empty,
  // and the engine gets a bitmap of length 0.
  if (!options.bbm.empty() && (bbm = test::ReadFile(options.bbm)).empty()) {
    fprintf(stderr, "zarnith3_host: cannot read the bitmap %s\n", options.bbm.c_str());
    return kExitUsage;
  }
  std::string save = options.save;
  // The folder needs its slash because the file's path is later made by simply adding the file
  // name.
  if (save.back() != '/')
    save += '/';
  if (!MakeFolders(save.substr(0, save.size() - 1))) {
    fprintf(stderr, "zarnith3_host: cannot create %s\n", save.c_str());
    return kExitUsage;
  }

  // The engine reads its folders and client number when it is loaded.
  std::unique_ptr<test::ScopedTempFolder> private_state;
  std::string state_dir = options.state_dir;
  if (state_dir.empty()) {
    // Declared before the library and the callback, so it is destroyed after them, when the engine
    // has long been stopped.
    private_state.reset(new test::ScopedTempFolder());
    state_dir = private_state->path();
  }
  // Must come before Load(), and replaces values from the caller's environment so that the run
  // keeps to |state_dir|.
  setenv("XDG_DATA_HOME", (state_dir + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (state_dir + "/config").c_str(), 1);
  if (!options.client_id.empty())
    setenv("QUILLON_ENGINE_CLIENT_ID", options.client_id.c_str(), 1);

  const std::string library_path =
      options.library.empty() ? DefaultLibrary() : options.library;
  Library library;
  std::string error;
  if (!library.Load(library_path, &error)) {
    fprintf(stderr, "zarnith3_host: cannot load %s: %s\n", library_path.c_str(),
            error.c_str());
    return kExitNoEngine;
  }

  EngineParams params = {};
  params.seed_url_prefix = "";
  params.listen_port = 0;
  params.save_path_utf8 = save.c_str();
  params.max_download_speed = options.download_limit;
  params.max_upload_speed = options.upload_limit;
  // Without rendezvous servers there are no peers; by default the threshold
  // keeps the peer network out of the way as well.
  params.start_p2p_throttler = options.peer_threshold;
  params.max_downloading_task = 1;
  params.task_http_connections = options.connections;
  params.log_file_url = "";
  params.log_file_part_name = "";
  params.minidump_file_url = "";
  params.minidump_file_part_name = "";
  // data() of an empty vector need not be null, so null is passed explicitly when there are no
  // servers.
  params.cis_list = options.rendezvous.empty() ? nullptr : options.rendezvous.data();
  params.cis_count = static_cast<int32_t>(options.rendezvous.size());

  FILE* samples = nullptr;
  if (!options.samples.empty()) {
    // "e": close-on-exec, like every descriptor the engine's programs hold.
    samples = fopen(options.samples.c_str(), "we");
    if (!samples) {
      // Both output files are opened before the engine starts, so a bad path can end the run with
      // a plain return.
      fprintf(stderr, "zarnith3_host: cannot write %s: %s\n", options.samples.c_str(),
              strerror(errno));
      return kExitUsage;
    }
    fputs("# seconds kind http_bytes verified_bytes\n", samples);
  }
  std::unique_ptr<test::CallbackRecorder> recorder;
  if (!options.record.empty()) {
    FILE* record = fopen(options.record.c_str(), "we");
    if (!record) {
      fprintf(stderr, "zarnith3_host: cannot write %s: %s\n", options.record.c_str(),
              strerror(errno));
      return kExitUsage;
    }
    recorder.reset(new test::CallbackRecorder(record));
  }
  HostCallback callback(key, options.verbose, samples, recorder.get());
  if (!library.StartEngine(&params, &callback)) {
    fprintf(stderr, "zarnith3_host: the engine did not start\n");
    return kExitNoEngine;
  }

  // Taken after StartEngine has returned: loading and starting the engine count neither in the
  // elapsed time nor against the time-out.
  const Clock::time_point start = Clock::now();
  callback.SetOrigin(start);
  const Clock::time_point deadline =
      options.timeout > 0 ? start + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(options.timeout))
                          : Clock::time_point::max();
  // A moment counted from the start, or the far end of the clock for 0, which means never.
  // ParseOptions allows at most 1e9 seconds; that is 1e18 ns and still fits a 64-bit count of
  // nanoseconds, whose limit is about 9.2e18.
  auto after = [&](double seconds) {
    return seconds > 0 ? start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(seconds))
                       : Clock::time_point::max();
  };
  // Serving while incomplete ends like --stop-after.
  const bool serve = options.serve_seconds > 0;
  const Clock::time_point serve_until = after(options.serve_seconds);
  // The earlier of the two wins: with --stop-after 30 and --serve-seconds 10 an incomplete task
  // ends after 10 seconds.
  const Clock::time_point stop_at = std::min(after(options.stop_after), serve_until);
  // Way out for runs that already have an exit code to report. A samples file that could not be
  // written does not replace that code, so the result of CloseSamples() is dropped.
  auto finish = [&](int code) {
    library.StopEngine();
    callback.CloseSamples();
    return code;
  };
  // After StopEngine: reports a samples file that could not be written.
  auto samples_written = [&]() {
    if (callback.CloseSamples())
      return true;
    fprintf(stderr, "zarnith3_host: cannot write %s\n", options.samples.c_str());
    return false;
  };
  // Called when a wait ended without its condition. WaitUntil() does not say why, so the flag
  // decides: a signal gives 130 even if the deadline has passed too.
  auto not_in_time = [&]() {
    if (g_interrupted) {
      fprintf(stderr, "zarnith3_host: interrupted\n");
      return finish(kExitInterrupted);
    }
    fprintf(stderr, "zarnith3_host: time-out after %.1f s\n",
            Seconds(Clock::now() - start));
    return finish(kExitTimeout);
  };

  // False is a refusal on the spot. True only means that the request was taken; the result comes
  // later through OnAddTask, so the code waits for |add_code|.
  if (!library.AddTaskEx(key.c_str(), save.c_str(), bbm.data(),
                         static_cast<int>(bbm.size()), seed.data(),
                         static_cast<int>(seed.size()))) {
    fprintf(stderr, "zarnith3_host: the engine refused the task\n");
    return finish(kExitRefused);
  }
  if (!callback.WaitUntil([](const TaskStatus& s) { return s.add_code >= 0; }, deadline,
                          g_interrupted)) {
    return not_in_time();
  }
  TaskStatus status = callback.Status();
  if (status.add_code != P2SPE_OK) {
    fprintf(stderr, "zarnith3_host: add failed: %d %s\n", status.add_code,
            library.Message(status.add_code).c_str());
    return finish(kExitRefused);
  }

  // A saved bitmap may already say that everything is there.
  if (status.add_state != 5) {
    // The outcome arrives through OnStartTask and is read from |start_code|.
    library.StartTask(key.c_str());
    // 7 (queued) is answered again with 0 once the task runs.
    if (!callback.WaitUntil(
            [](const TaskStatus& s) { return s.start_code >= 0 && s.start_code != 7; },
            deadline, g_interrupted)) {
      return not_in_time();
    }
    status = callback.Status();
    if (status.start_code != P2SPE_OK) {
      fprintf(stderr, "zarnith3_host: start failed: %d %s\n", status.start_code,
              library.Message(status.start_code).c_str());
      return finish(kExitRefused);
    }
    for (;;) {
      // Wakes after a second for the next progress line, or sooner if the deadline or the stop
      // time comes first, so neither is overrun by up to a second.
      const Clock::time_point next =
          std::min({Clock::now() + std::chrono::seconds(1), deadline, stop_at});
      const bool ended = callback.WaitUntil(
          [](const TaskStatus& s) { return s.complete || s.http_given_up; }, next,
          g_interrupted);
      status = callback.Status();
      const Clock::time_point now = Clock::now();
      if (!options.quiet)
        PrintProgress(status, Seconds(now - start));
      // Tested before the time limits, so a task that completes in the same round as the deadline
      // still counts as completed.
      if (ended)
        break;
      // A serving engine that is told to stop has done what was asked.
      if ((serve && g_interrupted) ||
          (!g_interrupted && now >= stop_at && stop_at <= deadline)) {
        // Reached by a signal while serving, or by the stop time if that is not later than the
        // deadline. With --timeout 10 and --stop-after 20 the deadline comes first and the run
        // ends below as a time-out; if both are equal, the stop wins and the status is 0.
        library.StopEngine();
        // Read again because the engine may report its statistics while it stops, and
        // PrintSources() shows them.
        status = callback.Status();
        if (!samples_written())
          return kExitUsage;
        printf(
            "stopped after %.3f s: %llu/%llu bytes verified, http %llu, %d HTTP errors\n",
            Seconds(now - start), static_cast<unsigned long long>(status.verified),
            static_cast<unsigned long long>(status.size),
            static_cast<unsigned long long>(status.http_received), status.http_errors);
        PrintSources(status);
        fflush(stdout);
        return kExitCompleted;
      }
      if (g_interrupted || now >= deadline)
        return not_in_time();
    }
    if (status.http_given_up) {
      fprintf(stderr, "zarnith3_host: the engine gave up HTTP for the task\n");
      return finish(kExitHttpGivenUp);
    }
  } else {
    status.complete = true;
  }

  // Taken before the engine is stopped, so the time it needs for that does not lower the printed
  // rate.
  const double elapsed = Seconds(Clock::now() - start);
  // A serving engine goes on until the check and the serving time are over.
  if (!serve) {
    library.StopEngine();
    // With the statistics the engine reported as it stopped.
    status = callback.Status();
    if (!samples_written())
      return kExitUsage;
  }
  // The rate is the whole file's size over the elapsed time: 104857600 bytes in 4 s give 25.00
  // MiB/s. When the run resumed from a bitmap, the bytes held before are part of that size.
  printf(
      "complete %s: %llu bytes in %.3f s (%.2f MiB/s), %d HTTP errors, %llu bytes "
      "verified from peers\n",
      status.file_name.c_str(), static_cast<unsigned long long>(status.size), elapsed,
      elapsed > 0 ? status.size / elapsed / 1048576.0 : 0.0, status.http_errors,
      static_cast<unsigned long long>(status.peer_verified));
  PrintSources(status);
  fflush(stdout);
  if (options.verify) {
    const std::string actual = FileMd5(save + status.file_name);
    // An unreadable file gives "" as its MD5, which cannot equal the 32 digits of |key|, so it
    // fails the check as well.
    if (actual != key) {
      fprintf(stderr, "zarnith3_host: %s has MD5 %s, not %s\n",
              (save + status.file_name).c_str(), actual.c_str(), key.c_str());
      // While serving the engine still runs and finish() must stop it; otherwise it was stopped
      // above.
      return serve ? finish(kExitVerifyFailed) : kExitVerifyFailed;
    }
    printf("verified %s\n", key.c_str());
  }
  if (serve) {
    printf("serving\n");
    fflush(stdout);
    // The condition cannot hold, so this only waits for the time or a signal, and either is a
    // normal end with status 0. The time counts from the start: with --serve-seconds 60 and a
    // download of 20 s, about 40 s of serving remain.
    callback.WaitUntil([](const TaskStatus&) { return false; }, serve_until,
                       g_interrupted);
    library.StopEngine();
    if (!samples_written())
      return kExitUsage;
    printf("served until %.3f s\n", Seconds(Clock::now() - start));
    // A fresh copy, so that it includes what the engine reported while serving and stopping.
    PrintSources(callback.Status());
  }
  fflush(stdout);
  return kExitCompleted;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  // Help is given only when it is the sole argument. Next to others, --help goes to ParseOptions
  // and is refused there.
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(kUsage, stdout);
    return kExitCompleted;
  }
  if (!ParseOptions(argc, argv, &options)) {
    fputs(kUsage, stderr);
    return kExitUsage;
  }
  // Installed before Run(), so a signal during the set-up does not kill the process but is
  // remembered, and the first wait for the engine sees it.
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  return Run(options);
}
