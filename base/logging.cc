/*
 * Builds each log statement's text in a LogMessage and emits it when that object is destroyed.
 * Construction captures the error codes and writes the prefix; destruction offers the line to the
 * installed line handler, then writes it to standard error and the log file as the destination and
 * severity require, and finally acts on FATAL and ERROR_REPORT. Destination, prefix flags and
 * handlers are module globals read by that path, while the file name and descriptor sit behind
 * g_log_mutex. The file opens lazily, so InitializeLogging is optional, but the lock mode is
 * settled by whichever comes first, that call or an unhandled message.
 */
#include "base/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <locale>
#include <mutex>

#include "base/command_line.h"
#include "base/debug_util.h"
#include "base/utf_string_conversions.h"
#include "base/vlog.h"
#include "platform/error_text.h"
#include "platform/file_lock.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/process_starter.h"

namespace logging {

std::atomic<int> g_dcheck_state{DISABLE_DCHECK};

namespace {

// Indexed directly by severity, so the order must match LOG_INFO (0) to LOG_FATAL (4). Negative,
// verbose severities must not reach this table; LogMessage::Init tests the range first.
const char* const kSeverityNames[LOG_NUM_SEVERITIES] = {"INFO", "WARNING", "ERROR",
                                                        "ERROR_REPORT", "FATAL"};

const char kLogFileName[] = "debug.log";
const char kFallbackLogFile[] = "./debug.log";
const char kDebugMessageProgram[] = "debug_message.exe";

// The command-line switches of the verbose levels (base/vlog.h).
const char kVerboseSwitch[] = "v";
const char kVerboseModuleSwitch[] = "vmodule";

// Zero is LOG_INFO, so verbose statements, whose severities are negative, stay off until this goes
// below zero.
int g_min_log_level = 0;
LogDestination g_destination = LOG_ONLY_TO_FILE;

bool g_log_process_id = false;
bool g_log_thread_id = false;
bool g_log_timestamp = true;
bool g_log_tickcount = false;

bool g_show_error_dialogs = false;

FatalHandlerFunction g_fatal_handler = nullptr;
ErrorReportHandlerFunction g_error_report_handler = nullptr;
LogLineHandlerFunction g_log_line_handler = nullptr;

VerboseLevels* g_verbose_levels = nullptr;

// The log-file lock. The mutex serialises this module's threads; in
// LOCK_LOG_FILE mode an flock on the open file also serialises other modules
// and processes (an flock alone would not exclude threads sharing one file).
std::mutex g_log_mutex;
// Lets the first InitLogFileLock call choose g_lock_mode; later calls leave it unchanged.
std::once_flag g_lock_once;
int g_lock_mode = LOCK_LOG_FILE;

// Guarded by g_log_mutex.
std::string* g_log_file_name = nullptr;
// -1 means closed. OpenLogFileLocked opens it on demand, so closing it is enough to make the next
// file write reopen the log.
int g_log_file = -1;

// Keeps errno and the thread's last error across logging's own calls.
class ScopedErrorKeeper {
 public:
  ScopedErrorKeeper() : last_error_(platform::GetLastError()), errno_(errno) {}
  // errno is restored second, so whatever SetLastError may do to it does not remain.
  ~ScopedErrorKeeper() {
    platform::SetLastError(last_error_);
    errno = errno_;
  }

 private:
  platform::ErrorCode last_error_;
  int errno_;

  DISALLOW_COPY_AND_ASSIGN(ScopedErrorKeeper);
};

void InitLogFileLock(int lock_mode) {
  std::call_once(g_lock_once, [lock_mode] { g_lock_mode = lock_mode; });
}

// "/opt/app" gives "/opt/app/debug.log" and "/" gives "/debug.log" without a doubled slash. An
// empty folder gives the bare file name, which is relative to the current directory.
std::string DefaultLogFilePath() {
  std::string folder = platform::ProgramFolder();
  if (folder.empty())
    return kLogFileName;
  if (folder.back() != '/')
    folder += '/';
  return folder + kLogFileName;
}

bool DestinationIncludesFile(LogDestination destination) {
  return destination == LOG_ONLY_TO_FILE ||
         destination == LOG_TO_BOTH_FILE_AND_SYSTEM_DEBUG_LOG;
}

bool DestinationIncludesDebugLog(LogDestination destination) {
  return destination == LOG_ONLY_TO_SYSTEM_DEBUG_LOG ||
         destination == LOG_TO_BOTH_FILE_AND_SYSTEM_DEBUG_LOG;
}

// Mode 0600: the log holds the user's paths and activity.
int OpenForAppend(const std::string& path) {
  int fd;
  do {
    // O_APPEND moves each write to the current end of the file, so several processes can share it
    // without overwriting one another's lines. O_CLOEXEC keeps the descriptor out of programs
    // started with exec.
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Call with g_log_mutex held.
void CloseLogFileLocked() {
  if (g_log_file >= 0) {
    close(g_log_file);
    g_log_file = -1;
  }
}

// Call with g_log_mutex held. False when the file should be open but is not.
bool OpenLogFileLocked() {
  if (g_log_file >= 0)
    return true;
  // Stays set after the file is closed, so a reopen uses the same path.
  if (!g_log_file_name)
    g_log_file_name = new std::string(DefaultLogFilePath());
  if (!DestinationIncludesFile(g_destination))
    return true;
  int fd = OpenForAppend(*g_log_file_name);
  // The fallback does not replace g_log_file_name, so after a close the configured path is tried
  // first again.
  if (fd < 0)
    fd = OpenForAppend(kFallbackLogFile);
  if (fd < 0)
    return false;
  g_log_file = fd;
  return true;
}

// Nothing called while the mutex is held may log to the file, because the message would come back
// here and lock the same non-recursive mutex. When no file can be opened the text is dropped
// without a report, since reporting would itself mean logging.
void WriteToLogFile(const std::string& text) {
  std::lock_guard<std::mutex> guard(g_log_mutex);
  if (!OpenLogFileLocked() || g_log_file < 0)
    return;
  bool cross_process = g_lock_mode == LOCK_LOG_FILE;
  // The line is written even when the lock cannot be taken; the result is kept so that only a lock
  // really obtained is released.
  bool locked = cross_process && platform::LockFile(g_log_file);
  // A write that fails with EINTR has transferred nothing, so repeating it cannot duplicate the
  // line.
  while (write(g_log_file, text.data(), text.size()) < 0 && errno == EINTR) {
  }
  // An unlock fails only for a descriptor that is not open.
  if (locked)
    static_cast<void>(platform::UnlockFile(g_log_file));
}

void WriteToStderr(const std::string& text) {
  fwrite(text.data(), 1, text.size(), stderr);
  fflush(stderr);
}

// Starts "debug_message.exe" beside the executable with |text| as its one
// argument and waits for it; shows |text| on standard error when it cannot
// start. Only with error dialogs on.
void ShowDebugMessage(const std::string& text) {
  if (text.empty() || !g_show_error_dialogs)
    return;
  std::string folder = platform::ProgramFolder();
  std::string program =
      (folder.empty() ? std::string(".") : folder) + "/" + kDebugMessageProgram;

  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(text.c_str()),
                  nullptr};
  // Only the standard descriptors go to the program, started by the
  // process's starter when it has one (platform/process_starter.h).
  const pid_t child =
      platform::SpawnChild(program, argv, {}, platform::ChildStreams::kInherited);
  const int spawned = child > 0 ? 0 : -1;
  if (spawned == 0) {
    int status;
    // Blocks the logging thread until the program exits and reaps it, so no zombie is left. A
    // signal only restarts the wait.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return;
  }
  WriteToStderr("Fatal error: " + text);
}

// Replaces the verbose-level record when the process's command line has "v"
// or "vmodule". Without a process-wide command line the process's own
// argument vector is read.
void InitVerboseLevels() {
  base::CommandLine own_arguments;
  const base::CommandLine* command_line;
  if (base::CommandLine::InitializedForCurrentProcess()) {
    command_line = base::CommandLine::ForCurrentProcess();
  } else {
    // Held in a local of the whole function because command_line points at it until the switches
    // have been read.
    own_arguments = base::CommandLine::FromProcessArguments();
    command_line = &own_arguments;
  }
  if (!command_line->HasSwitch(kVerboseSwitch) &&
      !command_line->HasSwitch(kVerboseModuleSwitch)) {
    return;
  }
  delete g_verbose_levels;
  // Cleared before the new record is built, so a verbose-level lookup made during construction
  // falls back to the default level instead of reaching the deleted record.
  g_verbose_levels = nullptr;
  g_verbose_levels = new VerboseLevels(
      command_line->GetSwitchValueAscii(kVerboseSwitch),
      command_line->GetSwitchValueAscii(kVerboseModuleSwitch), &g_min_log_level);
}

}  // namespace

LogStream::LogStream() {
  // Without this a global locale with digit grouping could turn 1234 into "1,234" in a message.
  imbue(std::locale::classic());
}

void WriteUTF16(std::ostream& out, const base::char16* text, size_t length) {
  // Returns before touching the text, which lets callers pass a null pointer with length 0.
  if (!length)
    return;
  std::string utf8;
  // Unpaired surrogates come out as U+FFFD: the rest of the text is written.
  static_cast<void>(base::UTF16ToUTF8(text, length, &utf8));
  out.write(utf8.data(), static_cast<std::streamsize>(utf8.size()));
}

void InitializeLogging(const base::char16* log_file_path,
                       LogDestination destination,
                       int lock_mode,
                       int old_file_mode,
                       int dcheck_state) {
  // Declared before the mutex guard and so destroyed after it: the error codes are restored once
  // the mutex has been released.
  ScopedErrorKeeper keep_errors;
  g_dcheck_state = dcheck_state;
  InitVerboseLevels();

  InitLogFileLock(lock_mode);
  std::lock_guard<std::mutex> guard(g_log_mutex);
  // OpenLogFileLocked returns at once when a descriptor is open, so without this close, messages
  // would go on to the old file after the path changed.
  CloseLogFileLocked();
  g_destination = destination;
  if (!DestinationIncludesFile(destination))
    return;

  std::string path = log_file_path ? base::UTF16ToUTF8(base::string16(log_file_path))
                                   : DefaultLogFilePath();
  if (g_log_file_name)
    *g_log_file_name = path;
  else
    g_log_file_name = new std::string(path);
  // Runs after the old descriptor is closed and before the new open, which then creates an empty
  // file. Only the chosen path is removed, not the fallback file.
  if (old_file_mode == DELETE_OLD_LOG_FILE)
    unlink(path.c_str());
  // The result can be ignored: a failed open leaves g_log_file at -1, and each later file write
  // tries again.
  OpenLogFileLocked();
}

void SetMinLogLevel(int level) {
  // Capping at 3 keeps LOG_FATAL (4) above the minimum: SetMinLogLevel(10) stores 3, while -2 is
  // stored as it is.
  g_min_log_level = level < LOG_ERROR_REPORT ? level : LOG_ERROR_REPORT;
}

int GetMinLogLevel() {
  return g_min_log_level;
}

void SetLogPrefixItems(bool process_id,
                       bool thread_id,
                       bool local_time,
                       bool tick_count) {
  g_log_process_id = process_id;
  g_log_thread_id = thread_id;
  g_log_timestamp = local_time;
  g_log_tickcount = tick_count;
}

void EnableErrorDialogs(bool enable) {
  g_show_error_dialogs = enable;
}

void SetFatalHandler(FatalHandlerFunction handler) {
  g_fatal_handler = handler;
}

// Passing null brings back the default treatment, ShowDebugMessage, for ERROR_REPORT messages.
void SetErrorReportHandler(ErrorReportHandlerFunction handler) {
  g_error_report_handler = handler;
}

void SetLogLineHandler(LogLineHandlerFunction handler) {
  g_log_line_handler = handler;
}

LogLineHandlerFunction GetLogLineHandler() {
  return g_log_line_handler;
}

void CloseLog() {
  ScopedErrorKeeper keep_errors;
  std::lock_guard<std::mutex> guard(g_log_mutex);
  CloseLogFileLocked();
}

// Writes straight to the descriptor, using neither LogMessage, the log mutex nor the line handler,
// so it also works where those cannot be used.
void WriteRawLog(int severity, const char* text) {
  {
    ScopedErrorKeeper keep_errors;
    if (severity >= GetMinLogLevel() && text) {
      size_t length = strlen(text);
      size_t done = 0;
      // Continues after a short write from the first unwritten byte, retries on EINTR and gives up
      // on other errors.
      while (done < length) {
        ssize_t n = write(STDERR_FILENO, text + done, length - done);
        if (n < 0 && errno == EINTR)
          continue;
        if (n <= 0)
          break;
        done += static_cast<size_t>(n);
      }
      if (length > 0 && text[length - 1] != '\n') {
        ssize_t n;
        do {
          n = write(STDERR_FILENO, "\n", 1);
        } while (n == 0 || (n < 0 && errno == EINTR));
      }
    }
  }
  // Outside the block above, so the error codes are already restored when the break happens, and
  // outside the severity test, so a null text or a high minimum does not prevent it.
  if (severity == LOG_FATAL)
    base::BreakIntoDebugger();
}

// Computes the default afresh; a path given to InitializeLogging is not reflected here.
base::string16 GetDefaultLogFilePath() {
  ScopedErrorKeeper keep_errors;
  return base::UTF8ToUTF16(DefaultLogFilePath());
}

VerboseLevels* GetVerboseLevels() {
  return g_verbose_levels;
}

int GetVerboseLevelForFile(const char* file, size_t N) {
  DCHECK_GT(N, 0U);
  if (g_verbose_levels)
    return g_verbose_levels->GetLevelForFile(base::StringSlice(file, N > 0 ? N - 1 : 0));
  return GetDefaultVerboseLevel();
}

int GetDefaultVerboseLevel() {
  // Widened before negating because the negation of the smallest int does not fit an int. A
  // minimum of -3 gives level 3, a minimum of 2 gives -2 and is raised to -1, and the smallest int
  // is cut to kint32max.
  int64 level = -static_cast<int64>(g_min_log_level);
  if (level < -1)
    return -1;
  return level > kint32max ? kint32max : static_cast<int>(level);
}

SystemErrorCode GetLastSystemErrorCode() {
  return platform::GetLastError();
}

LogMessage::LogMessage(const char* file, int line)
    : saved_last_error_(platform::GetLastError()),
      saved_errno_(errno),
      severity_(LOG_INFO),
      message_start_(0),
      file_(file),
      line_(line) {
  Init(file, line);
}

// Members are initialised in declaration order, so both error codes are captured before the stream
// is constructed and before Init makes any system call.
LogMessage::LogMessage(const char* file, int line, LogSeverity severity)
    : saved_last_error_(platform::GetLastError()),
      saved_errno_(errno),
      severity_(severity),
      message_start_(0),
      file_(file),
      line_(line) {
  Init(file, line);
}

LogMessage::LogMessage(const char* file, int line, LogSeverity severity, int counter)
    : LogMessage(file, line, severity) {}

LogMessage::LogMessage(const char* file, int line, std::string* result)
    : LogMessage(file, line, LOG_FATAL, result) {}

// Takes ownership of the heap string made by MakeCheckOpString; it must not be null or used by the
// caller afterwards. The text is added after Init, so it counts as message and not as prefix.
LogMessage::LogMessage(const char* file,
                       int line,
                       LogSeverity severity,
                       std::string* result)
    : LogMessage(file, line, severity) {
  stream_ << "Check failed: " << *result;
  delete result;
}

void LogMessage::Init(const char* file, int line) {
  stream_ << '[';
  if (g_log_process_id)
    stream_ << static_cast<int>(platform::GetCurrentProcessId()) << ':';
  if (g_log_thread_id)
    stream_ << static_cast<int>(platform::GetCurrentThreadId()) << ':';
  if (g_log_timestamp) {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    std::ostream& out = stream_;
    // setw applies only to the next value and is repeated for each field, whereas setfill persists
    // and is set back to a space so that the caller's padded output is not filled with zeros.
    // tm_mon counts from 0, hence the 1 added.
    out << std::setfill('0') << std::setw(2) << 1 + local.tm_mon << std::setw(2)
        << local.tm_mday << '/' << std::setw(2) << local.tm_hour << std::setw(2)
        << local.tm_min << std::setw(2) << local.tm_sec << ':' << std::setfill(' ');
  }
  if (g_log_tickcount)
    stream_ << static_cast<uint64>(platform::GetTickCount()) << ':';
  if (severity_ >= 0 && severity_ < LOG_NUM_SEVERITIES)
    stream_ << kSeverityNames[severity_];
  else
    stream_ << "VERBOSE" << -static_cast<int64>(severity_);
  stream_ << ':' << (file ? file : "") << '(' << line << ")] ";
  // The byte offset where the caller's text starts; the line handler gets it so that it can
  // separate prefix and message.
  message_start_ = static_cast<size_t>(stream_.tellp());
}

// Runs at the end of the full logging expression, once all operands have been streamed. The line
// feed is added first so that the handlers and both outputs receive the same complete line.
LogMessage::~LogMessage() {
  stream_ << '\n';
  std::string text = stream_.str();

  // Called without g_log_mutex held. A true result skips standard error, the file and the
  // ERROR_REPORT step, but not the FATAL step.
  bool handled = g_log_line_handler &&
                 g_log_line_handler(severity_, file_, line_, message_start_, text);
  if (!handled) {
    if (DestinationIncludesDebugLog(g_destination) || severity_ >= LOG_ERROR)
      WriteToStderr(text);

    // Fixes the default lock mode if InitializeLogging has not chosen one. It must come before
    // WriteToLogFile, which reads g_lock_mode.
    InitLogFileLock(LOCK_LOG_FILE);
    if (DestinationIncludesFile(g_destination))
      WriteToLogFile(text);
  }

  if (severity_ == LOG_FATAL) {
    // The process never goes on after a fatal message: a fatal handler that
    // returns is followed by the break as well.
    if (!base::DebuggerAttached() && g_fatal_handler)
      g_fatal_handler(std::string(text));
    base::BreakIntoDebugger();
  }

  if (!handled && severity_ == LOG_ERROR_REPORT) {
    if (g_error_report_handler)
      g_error_report_handler(std::string(text));
    else
      ShowDebugMessage(text);
  }

  // The calls above may change both codes, so they are restored after the handlers and writes,
  // letting the caller still test errno after a log statement.
  platform::SetLastError(saved_last_error_);
  errno = saved_errno_;
}

Win32ErrorLogMessage::Win32ErrorLogMessage(const char* file,
                                           int line,
                                           LogSeverity severity,
                                           SystemErrorCode error,
                                           const char* module)
    : error_(error), module_(module), log_message_(file, line, severity) {}

Win32ErrorLogMessage::Win32ErrorLogMessage(const char* file,
                                           int line,
                                           LogSeverity severity,
                                           SystemErrorCode error)
    : Win32ErrorLogMessage(file, line, severity, error, nullptr) {}

// The body runs before the members are destroyed, so the description reaches the stream just
// before log_message_'s own destructor emits the line. Emission must stay in that destructor for
// the description to appear.
Win32ErrorLogMessage::~Win32ErrorLogMessage() {
  const char* description = platform::ErrorDescription(error_);
  if (description) {
    stream() << ": " << description;
  } else {
    stream() << ": Error " << platform::GetLastError() << " while retrieving error "
             << error_;
  }
}

}  // namespace logging

std::ostream& operator<<(std::ostream& out, const base::char16* text) {
  // A null pointer is given length 0 and writes nothing, because char_traits::length would
  // dereference it.
  logging::WriteUTF16(out, text, text ? std::char_traits<base::char16>::length(text) : 0);
  return out;
}

std::ostream& operator<<(std::ostream& out, const base::string16& text) {
  logging::WriteUTF16(out, text.data(), text.size());
  return out;
}
