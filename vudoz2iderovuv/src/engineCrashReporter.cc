/*
 * Writes the crash reports from inside a signal handler and has a helper process upload the dump.
 * Ordinary code runs first: initialize, prepare and the setters fill fixed buffers and atomics and
 * start the helper on a socket. In the handler, report gathers the crash state, writes two text
 * files and the dump, and sends the helper four fields: dump path, URL, part name and time-out. In
 * the helper process, runUploaderHelper reads those fields, posts a copy of the dump and answers
 * with one byte. The path and request buffers are shared globals, so one report at a time may use
 * them.
 */
#include "engineCrashReporter.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "base/file_path.h"
#include "base/file_util.h"
#include "base/md5.h"
#include "base/utf_string_conversions.h"
#include "base/win/windows_version.h"
#include "engineHelper.h"
#include "enginePreferences.h"
#include "engineSignalSafeWriter.h"
#include "engineWinSockHelper.h"
#include "platform/crash_dump.h"
#include "platform/folders.h"
#include "platform/process_starter.h"

namespace Engine {

const char CrashReporter::kMessageBoxTitle[] =
    "Sorry, an exception occurs, the program will be shut down!";
const char CrashReporter::kTextFilePrefix[] = "CVT";
const char CrashReporter::kDumpFilePrefix[] = "CVD";
const char CrashReporter::kUploaderProgramName[] = "engine_crash_uploader";

namespace {

const size_t kPathCapacity = 4096;
const size_t kUrlCapacity = 4096;
const size_t kPartNameCapacity = 512;
// Holds the four fields of a request, the last 64 bytes being ample for the time-out text.
// ReadFields in the helper applies the same limit.
const size_t kMaxRequestBytes = kPathCapacity + kUrlCapacity + kPartNameCapacity + 64;
const int kUploaderStopWaitMs = 500;

// --- Prepared before any fault ---------------------------------------------

// What the upload needs from the settings. Written by prepare() into the
// record that is not in use and then published, so that a handler never
// reads a record half-written (unless two changes race within its report).
struct UploadParameters {
  char url[kUrlCapacity];
  char part_name[kPartNameCapacity];
};
UploadParameters g_upload[2];
// Index of the published record; setUploadParameters writes to the other one.
std::atomic<int> g_upload_current(0);
std::mutex g_prepare_mutex;

std::mutex g_config_mutex;
// Null until a path is set; uploaderProgram then falls back to the folder of the engine's module.
std::string* g_uploader_program = nullptr;  // guarded by g_config_mutex
std::atomic<unsigned> g_upload_timeout_ms(CrashReporter::kDefaultUploadTimeoutMs);

char g_folder[kPathCapacity];  // the private temporary folder
int g_version[6];              // major, minor, build, SP major, SP minor, type
// Seconds to add to UTC for local time. It is read once in initialize, so a later daylight-saving
// change does not show in the reports.
long g_utc_offset_seconds = 0;
std::atomic<int> g_uploader_pid(0);
// The engine's end of the socket pair. Without a helper this is -1 and the process id is 0.
std::atomic<int> g_uploader_fd(-1);

// --- Used by the one report under way ----------------------------------------

char g_text_path[kPathCapacity];
// Static storage keeps these large buffers off the signal stack, which can be small.
char g_report_path[kPathCapacity];
char g_dump_path[kPathCapacity];
char g_request[kMaxRequestBytes];

bool IsAccessViolation(int signal) {
  return signal == SIGSEGV || signal == SIGBUS;
}

// Splits seconds since 1970 into the civil date and time (proleptic
// Gregorian calendar).
struct CivilTime {
  int year, month, day, hour, minute, second;
};

// Plain arithmetic, because localtime and gmtime are not async-signal-safe and this runs in the
// handler.
CivilTime ToCivil(int64_t seconds) {
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  // Division truncates toward zero, so times before 1970 need a correction: -1 second gives day 0
  // and rest -1, which becomes day -1 at 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  CivilTime civil;
  civil.hour = static_cast<int>(rest / 3600);
  civil.minute = static_cast<int>(rest / 60 % 60);
  civil.second = static_cast<int>(rest % 60);
  // Moves day zero from 1 January 1970 to 1 March of year 0. With years that start in March, the
  // leap day is the last day of its year and does not shift the other months.
  days += 719468;
  // An era is 400 years, or 146097 days, after which the calendar repeats. The adjustment for
  // negative days makes the division round down.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t day_of_era = days - era * 146097;
  // Takes out the leap days gathered so far in the era, so that dividing by 365 gives a year from
  // 0 to 399.
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Months count from March as 0. For 29 February 2000 |day_of_year| is 365, so |mp| is 11, the
  // day is 365 - 337 + 1 = 29 and the month is 2.
  const int64_t mp = (5 * day_of_year + 2) / 153;
  civil.day = static_cast<int>(day_of_year - (153 * mp + 2) / 5 + 1);
  civil.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year that began before them: year 399 of era 4
  // is 1999, and the added one makes it 2000.
  civil.year = static_cast<int>(year_of_era + era * 400 + (civil.month <= 2 ? 1 : 0));
  return civil;
}

CivilTime LocalCivil(int64_t utc_seconds) {
  return ToCivil(utc_seconds + g_utc_offset_seconds);
}

const char* Separator() {
  return "------------------------------------------------------------------------------"
         "\n";
}

platform::CrashInfo crashInfo(const ExceptionPointers* pointers) {
  platform::CrashInfo crash;
  if (pointers != nullptr) {
    crash.signal = pointers->signal;
    crash.info = pointers->info;
    crash.context = pointers->context;
  }
  return crash;
}

// Creates a new file "<folder>/<prefix><8 hex digits>.tmp" in the private
// temporary folder, mode 0600; -1 when nothing can be created.
int CreateTemporaryFile(const char* prefix, char* path) {
  return platform::CreateCrashFile(g_folder, prefix, path, kPathCapacity);
}

// Writes MM/DD/YY or, without |date|, HH:MM:SS; 29 February 2000 comes out as 02/29/00.
void WriteTime(SignalSafeWriter* out, const CivilTime& civil, bool date) {
  if (date) {
    out->paddedDecimal(civil.month, 2).character('/').paddedDecimal(civil.day, 2);
    out->character('/').paddedDecimal(civil.year % 100, 2);
  } else {
    out->paddedDecimal(civil.hour, 2).character(':').paddedDecimal(civil.minute, 2);
    out->character(':').paddedDecimal(civil.second, 2);
  }
}

bool SendAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    // MSG_NOSIGNAL turns a vanished helper into an error return instead of a SIGPIPE in the middle
    // of the report. A stream socket may also take just part of the data, hence the loop.
    const ssize_t sent = send(fd, data, length, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    data += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

// The monotonic clock keeps the deadlines right when somebody sets the system time.
int64_t MonotonicMs() {
  struct timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Appends |text| and its terminating zero to the request.
bool AppendField(size_t* used, const char* text) {
  const size_t length = signalSafeLength(text);
  // Counts the terminating zero too, and fails before anything is written, so |*used| still marks
  // the end of the last whole field.
  if (*used + length + 1 > kMaxRequestBytes)
    return false;
  for (size_t i = 0; i < length; ++i)
    g_request[(*used)++] = text[i];
  g_request[(*used)++] = '\0';
  return true;
}

// The folder that holds the engine's code.
std::string EngineModuleFolder() {
  // The address of an object in this code identifies the module that contains it, which need not
  // be the host's program.
  static const int kAnchor = 0;
  const std::string module = platform::ModulePathOf(&kAnchor);
  return module.empty() ? std::string() : platform::DirName(module);
}

// Runs ahead of any fault, so the handler has no process to start. A failure is silent: the
// process id stays 0 and upload then does nothing.
void StartUploader() {
  const std::string program = CrashReporter::uploaderProgram();
  if (program.empty() || access(program.c_str(), X_OK) != 0)
    return;
  int fds[2];
  // Close-on-exec keeps both ends out of other programs the process starts. A stray copy of the
  // engine's end would keep the helper from seeing the end of its input.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return;
  std::string argument0 = program;
  char* argv[] = {&argument0[0], nullptr};
  // Started by the host's process starter when it has one
  // (platform/process_starter.h): it inherits nothing of the host's but
  // its socket and standard error.
  const pid_t pid = platform::SpawnChild(
      program, argv, {{fds[1], STDIN_FILENO}, {fds[1], STDOUT_FILENO}},
      platform::ChildStreams::kInherited);
  const int result = pid > 0 ? 0 : -1;
  // The child has its own copy. With this one left open, the engine could not notice that the
  // helper's end has closed.
  close(fds[1]);
  if (result != 0) {
    close(fds[0]);
    return;
  }
  g_uploader_fd.store(fds[0]);
  g_uploader_pid.store(pid);
}

// Reads up to |count| fields that each end in a zero byte.
bool ReadFields(int fd, int count, std::string* fields) {
  std::string data;
  int complete = 0;
  char buffer[1024];
  // A read can end inside a field or span several, so the zero bytes are counted, not the reads.
  while (complete < count) {
    const ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR)
      continue;
    // End of input before the last field means that the engine closed the socket without sending a
    // request.
    if (got <= 0)
      return false;
    for (ssize_t i = 0; i < got && complete < count; ++i) {
      if (buffer[i] == '\0')
        ++complete;
      else
        fields[complete].push_back(buffer[i]);
    }
    data.append(buffer, static_cast<size_t>(got));
    if (data.size() > kMaxRequestBytes)
      return false;
  }
  return true;
}

}  // namespace

// --- Outside any signal handler -----------------------------------------------

void CrashReporter::prepare() {
  Preferences* preferences = Preferences::getSingletonPtr();
  // Without a settings object the parameters published earlier stay in force.
  if (preferences == nullptr)
    return;
  std::string url;
  std::string part_name;
  std::string client_id;
  preferences->minidump_file_url(&url);
  preferences->minidump_file_part_name(&part_name);
  // With a client id the two are joined by an underscore: part name "dump" and id "7" give
  // "dump_7".
  if (preferences->client_id(&client_id))
    part_name += "_" + client_id;
  setUploadParameters(url, part_name);
}

void CrashReporter::setUploadParameters(const std::string& url,
                                        const std::string& part_name) {
  std::lock_guard<std::mutex> lock(g_prepare_mutex);
  // A value that does not fit is not cut (that would upload elsewhere or
  // under another name): it turns the upload off.
  const bool fits = url.size() < kUrlCapacity && part_name.size() < kPartNameCapacity &&
                    url.find('\0') == std::string::npos &&
                    part_name.find('\0') == std::string::npos;
  const std::string stored_url = fits ? url : std::string();
  const std::string stored_part = fits ? part_name : std::string();
  const int current = g_upload_current.load();
  // Unchanged values publish nothing, so repeated calls do not overwrite a record that a handler
  // may be reading.
  if (stored_url == g_upload[current].url && stored_part == g_upload[current].part_name)
    return;
  UploadParameters& next = g_upload[1 - current];
  signalSafeCopy(next.url, kUrlCapacity, stored_url.c_str());
  signalSafeCopy(next.part_name, kPartNameCapacity, stored_part.c_str());
  // Pairs with the acquire load in upload: a handler that sees the new index also sees both
  // finished strings.
  g_upload_current.store(1 - current, std::memory_order_release);
}

void CrashReporter::setUploaderProgram(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_config_mutex);
  if (g_uploader_program == nullptr)
    g_uploader_program = new std::string;  // lives as long as the process
  *g_uploader_program = path;
}

std::string CrashReporter::uploaderProgram() {
  {
    std::lock_guard<std::mutex> lock(g_config_mutex);
    // Once set, even an empty path replaces the default, and an empty one makes StartUploader do
    // nothing.
    if (g_uploader_program != nullptr)
      return *g_uploader_program;
  }
  const std::string folder = EngineModuleFolder();
  return folder.empty() ? std::string() : folder + "/" + kUploaderProgramName;
}

void CrashReporter::setUploadTimeoutMs(unsigned timeout_ms) {
  g_upload_timeout_ms.store(timeout_ms);
}

void CrashReporter::initialize() {
  signalSafeCopy(g_folder, kPathCapacity, platform::PrivateTempFolder().c_str());

  const base::win::WindowsInfo* windows = base::win::WindowsInfo::GetInstance();
  g_version[0] = windows->version_number().major;
  g_version[1] = windows->version_number().minor;
  g_version[2] = windows->version_number().build;
  g_version[3] = windows->service_pack().major;
  g_version[4] = windows->service_pack().minor;
  g_version[5] = 1;  // a workstation

  // Asked for here because localtime_r may load time zone data, which is no work for a signal
  // handler.
  time_t now = time(nullptr);
  struct tm local = {};
  if (localtime_r(&now, &local) != nullptr)
    g_utc_offset_seconds = local.tm_gmtoff;

  // The first backtrace() loads the unwinder; a handler must not be first.
  platform::PrepareCrashDumps();

  // A helper that is already running is kept, so a repeated call does not start a second one.
  if (g_uploader_pid.load() == 0)
    StartUploader();
}

void CrashReporter::shutdown() {
  // Taking the values out with an exchange makes a second call do nothing and lets a later
  // initialize start a new helper.
  const int fd = g_uploader_fd.exchange(-1);
  const int pid = g_uploader_pid.exchange(0);
  if (fd >= 0)
    close(fd);  // the helper reads the end of its input and leaves
  if (pid <= 0)
    return;
  const int64_t deadline = MonotonicMs() + kUploaderStopWaitMs;
  // Zero means the child still runs. Any other result ends the wait, including -1 when there is no
  // such child to collect.
  while (waitpid(pid, nullptr, WNOHANG) == 0) {
    if (MonotonicMs() >= deadline) {
      kill(pid, SIGKILL);
      // The killed child must still be collected, or it would stay as a zombie for the life of the
      // process.
      waitpid(pid, nullptr, 0);
      return;
    }
    struct timespec pause = {0, 5 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

int CrashReporter::uploaderProcessId() {
  return g_uploader_pid.load();
}

// --- In the signal handler ------------------------------------------------------

CrashReporter::CrashReporter(const ExceptionPointers* pointers, int last_error)
    : pointers_(pointers),
      last_error_(last_error),
      exception_address_(pointers ? platform::CrashInstructionPointer(crashInfo(pointers))
                                  : 0) {}

int CrashReporter::handleException(const ExceptionPointers* pointers, int last_error) {
  // The reporter lives on the handler's stack, so making one needs no heap.
  CrashReporter reporter(pointers, last_error);
  return reporter.report();
}

int CrashReporter::report() {
  if (pointers_ == nullptr)
    return 0;
  // Comes before the writers, which ask the platform layer for the frames and modules of the
  // crash.
  platform::GatherCrashState(exception_address_);
  // Each file stands alone: the dump is written whatever became of these.
  static_cast<void>(writeExceptionFile(g_text_path));
  static_cast<void>(writeReportFile(g_report_path));
  // Without a dump there is nothing to upload and no path to print, so the report ends with the
  // text files.
  if (!writeMiniDump(g_dump_path))
    return 0;
  // Can block for the time-out plus one second; the line on standard error comes after that.
  upload(g_dump_path);
  SignalSafeWriter out(STDERR_FILENO);
  out.text(kMessageBoxTitle).character(' ').text(g_dump_path).character('\n');
  return 0;
}

bool CrashReporter::findModule(uint64_t address, const char** path, uint64_t* base) {
  return platform::FindCrashModule(address, path, base);
}

void CrashReporter::writeHeader(SignalSafeWriter* out) {
  struct timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  const CivilTime civil = LocalCivil(now.tv_sec);
  out->repeat('=', 78).character('\n');
  out->text("Windows: ").decimal(g_version[0]).character('.').decimal(g_version[1]);
  out->character('.').decimal(g_version[2]).text(", SP ").decimal(g_version[3]);
  out->character('.').decimal(g_version[4]).text(", Product Type ").decimal(g_version[5]);
  out->text("\n\nTime: ");
  WriteTime(out, civil, true);
  out->character(' ');
  WriteTime(out, civil, false);
  out->character('\n');
}

void CrashReporter::writeLocation(SignalSafeWriter* out) {
  const char* path = nullptr;
  uint64_t base = 0;
  // Names the module that contains the faulting instruction or, when none is found, gives the bare
  // address.
  if (findModule(exception_address_, &path, &base))
    out->text(path);
  else
    out->hex(exception_address_, 8);
}

void CrashReporter::writeExceptionInfo(SignalSafeWriter* out) {
  if (pointers_ == nullptr)
    return;
  const int signal = pointers_->signal;
  if (IsAccessViolation(signal)) {
    bool write = false;
#if defined(__x86_64__)
    // Bit 1 of the page-fault error code: the access was a write.
    if (pointers_->context != nullptr)
      write = (pointers_->context->uc_mcontext.gregs[REG_ERR] & 2) != 0;
#endif
    const uint64_t address =
        pointers_->info ? reinterpret_cast<uint64_t>(pointers_->info->si_addr) : 0;
    out->text("\t\tAccess violation\n\n@:         ");
    writeLocation(out);
    // Off x86-64, or without a context, |write| keeps its initial value and the line says "Read".
    out->text("\nOperate:   ").text(write ? "Write" : "Read");
    out->text("\nAddress:   0x").hex(address, 8);
  } else {
    out->text("\t\tOTHER\n\n@:         ");
    writeLocation(out);
    out->text("\nCode:      0x").hex(static_cast<unsigned>(signal), 8);
  }
  // This is the errno value that the signal handler saved on entry, before the report's own calls
  // could change it.
  out->text("\nLastError: 0x").hex(static_cast<unsigned>(last_error_), 8).character('\n');
}

void CrashReporter::writeCallStack(SignalSafeWriter* out) {
  uint64_t last_base = 0;
  bool printed_module = false;
  // The first frame is the faulting instruction; the backtrace, which starts
  // there when the unwinder found it, gives the rest.
  const int frame_count = platform::CrashFrameCount();
  // Skips the first backtrace entry when it is the faulting address, which would otherwise be
  // printed twice.
  int next = frame_count > 0 && platform::CrashFrame(0) == exception_address_ ? 1 : 0;
  for (int frame = 0; frame < kMaxCallStackFrames; ++frame) {
    uint64_t address;
    if (frame == 0) {
      address = exception_address_;
    } else {
      // Tested from the second frame on, so the faulting address is printed even when the
      // backtrace is empty.
      if (next >= frame_count)
        break;
      address = platform::CrashFrame(next++);
    }
    const char* path = nullptr;
    uint64_t base = 0;
    if (findModule(address, &path, &base)) {
      // A module line appears when the module changes: frames in A, A, B give A, two offsets, B,
      // one offset. |printed_module| covers a first module whose base is 0, equal to the initial
      // |last_base|.
      if (!printed_module || base != last_base) {
        out->hex(base, 8).character(' ').text(path).character('\n');
        last_base = base;
        printed_module = true;
      }
      // Offsets from the load base stay comparable between runs that load the module elsewhere:
      // 0x7f0000001234 with base 0x7f0000000000 gives 1234.
      out->text(" +").hex(address - base, 8);
      out->text(frame == 0 ? "  Exception Offset\n" : "\n");
    } else {
      out->hex(address, 8).character('\n');
    }
  }
}

void CrashReporter::writeReport(SignalSafeWriter* out) {
  writeHeader(out);
  out->text(Separator());
  out->text("Process:  ").text(platform::CrashProgramPath()).character('\n');
  if (pointers_ != nullptr) {
    const char* path = nullptr;
    uint64_t base = 0;
    if (findModule(exception_address_, &path, &base)) {
      out->text("Module:   ").text(path).character('\n');
      struct stat status;
      // A failed stat leaves out the date line and the report goes on.
      if (stat(path, &status) == 0) {
        const CivilTime civil = LocalCivil(status.st_mtime);
        out->text("Date Modified:  ").paddedDecimal(civil.month, 2).character('/');
        out->paddedDecimal(civil.day, 2)
            .character('/')
            .decimal(civil.year)
            .character('\n');
      }
    } else {
      out->text("Exception Addr:  ").hex(exception_address_, 8).character('\n');
    }
    out->text(Separator());
    writeExceptionInfo(out);
  }
  out->text(Separator());
  out->text("Call Stack:\n");
  writeCallStack(out);
}

bool CrashReporter::writeExceptionFile(char* path) {
  const int fd = CreateTemporaryFile(kTextFilePrefix, path);
  if (fd < 0)
    return false;
  {
    // The inner block ends the writer's life before its descriptor is closed; the other two file
    // writers do the same.
    SignalSafeWriter out(fd);
    writeExceptionInfo(&out);
  }
  close(fd);
  return path[0] != '\0';
}

bool CrashReporter::writeReportFile(char* path) {
  // Cleared first, so that a return without pointers does not leave an old path in the shared
  // buffer.
  path[0] = '\0';
  if (pointers_ == nullptr)
    return false;
  const int fd = CreateTemporaryFile(kTextFilePrefix, path);
  if (fd < 0)
    return false;
  {
    SignalSafeWriter out(fd);
    writeReport(&out);
  }
  close(fd);
  return path[0] != '\0';
}

bool CrashReporter::writeMiniDump(char* path) {
  const int fd = CreateTemporaryFile(kDumpFilePrefix, path);
  if (fd < 0)
    return false;
  {
    SignalSafeWriter out(fd);
    platform::WriteCrashDump(&out, "Engine crash dump 1", crashInfo(pointers_));
  }
  close(fd);
  return path[0] != '\0';
}

void CrashReporter::upload(const char* dump_path) {
  const int fd = g_uploader_fd.load();
  const int pid = g_uploader_pid.load();
  const UploadParameters& parameters =
      g_upload[g_upload_current.load(std::memory_order_acquire)];
  // An empty URL is how setUploadParameters switches the upload off.
  if (fd < 0 || pid <= 0 || parameters.url[0] == '\0')
    return;
  const unsigned timeout_ms = g_upload_timeout_ms.load();
  char timeout_text[24];
  timeout_text[0] = '\0';
  // The time-out travels as hexadecimal text: 30000 is sent as "7530", which runUploaderHelper
  // turns back into a number.
  signalSafeAppendHex(timeout_text, sizeof(timeout_text), timeout_ms, 1);
  size_t used = 0;
  if (!AppendField(&used, dump_path) || !AppendField(&used, parameters.url) ||
      !AppendField(&used, parameters.part_name) || !AppendField(&used, timeout_text) ||
      !SendAll(fd, g_request, used)) {
    return;
  }
  // Bounded: the helper gets the time-out and one more second, then is ended.
  const int64_t deadline = MonotonicMs() + timeout_ms + 1000;
  for (;;) {
    // Worked out anew in each round, so signals that interrupt poll do not extend the total wait.
    const int64_t left = deadline - MonotonicMs();
    if (left <= 0)
      break;
    struct pollfd wait = {fd, POLLIN, 0};
    const int ready = poll(&wait, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready > 0) {
      char answer;
      // One byte of any value ends the wait, as the helper is then done. End of input or a read
      // error falls through to the kill.
      if (read(fd, &answer, 1) == 1)
        return;
    }
    break;
  }
  kill(pid, SIGKILL);
}

// --- In the uploader helper ---------------------------------------------------------

std::string CrashReporter::uploadCopyPath(const std::string& dump_path,
                                          const std::string& part_name,
                                          const std::string& digest) {
  // The part name becomes part of a file name, so a slash could move the copy to another folder.
  // It must also be valid as a form field name.
  if (part_name.find('/') != std::string::npos ||
      !WinSockHelper::isValidFormFieldKey(base::UTF8ToWide(part_name))) {
    return std::string();
  }
  // The copy lies beside the dump: for /tmp/a/x.tmp, part name "p" and digest "d" it is
  // /tmp/a/p-d.dmp.
  return platform::DirName(dump_path) + "/" + part_name + "-" + digest + ".dmp";
}

bool CrashReporter::uploadMiniDump(const std::string& dump_path,
                                   const std::string& url,
                                   const std::string& part_name,
                                   unsigned timeout_ms) {
  const base::string16 wide_dump_path = base::UTF8ToWide(dump_path);
  std::string digest = engineGetFileMd5String(wide_dump_path.c_str());
  // When the file gives no digest, one made from the path text still fills the name.
  if (digest.empty())
    digest = base::MD5HexDigest(dump_path);
  const std::string copy_path = uploadCopyPath(dump_path, part_name, digest);
  if (copy_path.empty())
    return false;

  std::string bytes;
  if (!base::file_util::ReadFileToString(base::FilePath(wide_dump_path), &bytes))
    return false;
  // A leftover copy of the same name is overwritten, but a symbolic link at that place makes the
  // open fail. Mode 0600 keeps a new copy private to the user.
  const int fd = open(copy_path.c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return false;
  const bool copied = signalSafeWriteAll(fd, bytes.data(), bytes.size());
  close(fd);
  if (!copied) {
    // Removes the incomplete copy, for instance after a full disk.
    unlink(copy_path.c_str());
    return false;
  }

  const DWORD timeout = timeout_ms;
  std::string response;
  int status = 0;
  const bool sent = WinSockHelper::httpPostFile(
      base::UTF8ToWide(url), WinSockHelper::FormFields(), base::UTF8ToWide(copy_path),
      base::UTF8ToWide(part_name), &timeout, &response, &status);
  // The copy goes whether or not it was sent; the dump itself stays, as its path is printed for
  // the user.
  unlink(copy_path.c_str());
  return sent;
}

int CrashReporter::runUploaderHelper(int in_fd, int out_fd) {
  std::string fields[4];
  if (!ReadFields(in_fd, 4, fields))
    return 0;  // the engine ended without a crash
  unsigned timeout_ms = 0;
  for (char c : fields[3]) {
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    // The limit is tested before the multiplication: 0x0FFFFFFF times 16 plus a digit still fits
    // 32 bits. For "7530" the value runs through 7, 117, 1875 and 30000.
    if (digit < 0 || timeout_ms > 0x0FFFFFFFu)
      return 2;
    timeout_ms = timeout_ms * 16 + static_cast<unsigned>(digit);
  }
  // The engine ends this process after the time-out and one second anyway;
  // should that fail, the helper still ends.
  alarm(timeout_ms / 1000 + 2);
  const bool uploaded = uploadMiniDump(fields[0], fields[1], fields[2], timeout_ms);
  const char answer = uploaded ? '1' : '0';
  // Written after a failed upload too, since upload in the engine waits for this byte and would
  // otherwise sit out its deadline.
  signalSafeWriteAll(out_fd, &answer, 1);
  return 0;
}

}  // namespace Engine
