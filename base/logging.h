// Log statements and assertions used by every module.
//
//   LOG(WARNING) << "Could not open " << path;
//   CHECK(resized) << "details";            // always evaluated; ends the process
//   CHECK_EQ(expected, actual);             // "Check failed: expected == actual (1 vs.
//   2)" DCHECK(IsValid(x));                     // only while debug checks are on; never
//   fatal NOTREACHED() << "why"; LOG_GETLASTERROR(ERROR) << "open failed";  // appends
//   the last error's description
//
// A statement below the minimum severity, and a debug check while debug checks
// are off, evaluates none of its operands. Every emitted message becomes one
// line, written with a single write() to "debug.log" beside the process's main
// executable (or "./debug.log" when that cannot be opened):
//
//   [MMDD/hhmmss:SEVERITY:file(line)] message
//
// ERROR and above also go to standard error. FATAL messages, failed CHECKs and
// failed comparison CHECKs end the process after their line is written. The
// program and a shared library each carry their own copy of this state, and
// any number of processes may append to one file: writes are serialised by an
// in-process mutex and an flock on the log file. Logging never changes errno
// or the thread's last-error code.
//
// Streaming a base::string16 or a base::char16 string writes its UTF-8 text.
#ifndef BASE_LOGGING_H_
#define BASE_LOGGING_H_

#include <stddef.h>

#include <atomic>
#include <sstream>
#include <string>
#include <type_traits>

#include "base/basictypes.h"
#include "base/string16.h"
#include "platform/error_codes.h"

namespace logging {

// Severities. A negative severity -n is verbose level n, printed "VERBOSEn".
typedef int LogSeverity;
const LogSeverity LOG_INFO = 0;
const LogSeverity LOG_WARNING = 1;
const LogSeverity LOG_ERROR = 2;
const LogSeverity LOG_ERROR_REPORT = 3;
const LogSeverity LOG_FATAL = 4;
const LogSeverity LOG_NUM_SEVERITIES = 5;

// Where messages go. The system debug log has no Linux counterpart: those
// destinations write to standard error.
enum LogDestination {
  LOG_NONE = 0,
  LOG_ONLY_TO_FILE = 1,
  LOG_ONLY_TO_SYSTEM_DEBUG_LOG = 2,
  LOG_TO_BOTH_FILE_AND_SYSTEM_DEBUG_LOG = 3,
};

// |lock_mode| of InitializeLogging: LOCK_LOG_FILE also serialises other
// processes and modules writing the same file; DONT_LOCK_LOG_FILE serialises
// only the threads of this module.
enum LogLockingState { LOCK_LOG_FILE = 0, DONT_LOCK_LOG_FILE = 1 };

// |old_file_mode| of InitializeLogging.
enum OldFileDeletionState { DELETE_OLD_LOG_FILE = 0, APPEND_TO_OLD_LOG_FILE = 1 };

// Values of g_dcheck_state.
enum DcheckState { DISABLE_DCHECK = 0, ENABLE_DCHECK = 1 };

// 1 switches debug checks (DCHECK, DCHECK_EQ, ..., NOTREACHED) on; 0 by default.
// Any thread may read it while another (a test) switches it.
extern std::atomic<int> g_dcheck_state;

// Sets up logging. Nothing calls it by default; without it messages of every
// severity go to the default log file. |log_file_path| (UTF-16; null means the
// default path) is used when |destination| includes the file. The lock mode
// only takes effect when no message has been written yet. When the process's
// command line (base::CommandLine) has "v" or "vmodule", the verbose levels
// are set from them (base/vlog.h); call it before other threads log.
void InitializeLogging(const base::char16* log_file_path,
                       LogDestination destination,
                       int lock_mode,
                       int old_file_mode,
                       int dcheck_state);

// Messages below |level| are dropped. Levels of 3 and above are stored as 3, so
// FATAL messages are never dropped. Negative levels let verbose levels through.
void SetMinLogLevel(int level);
int GetMinLogLevel();

// Chooses the optional items of the line prefix. By default only the local
// time is written.
void SetLogPrefixItems(bool process_id, bool thread_id, bool local_time, bool tick_count);

// With error dialogs on, an ERROR_REPORT message without a handler is shown by
// the program "debug_message.exe" beside the executable (or on standard error).
void EnableErrorDialogs(bool enable);

// Called with the whole text of a FATAL message after it was written. The
// process ends when the handler returns.
typedef void (*FatalHandlerFunction)(const std::string& text);
void SetFatalHandler(FatalHandlerFunction handler);

// Called with the whole text of an ERROR_REPORT message after it was written.
typedef void (*ErrorReportHandlerFunction)(const std::string& text);
void SetErrorReportHandler(ErrorReportHandlerFunction handler);

// Sees every message before it is written; returning true means the handler
// took care of it and nothing is written (a FATAL message still ends the
// process). |message_start| is the length of the prefix in |text|.
typedef bool (*LogLineHandlerFunction)(int severity,
                                       const char* file,
                                       int line,
                                       size_t message_start,
                                       const std::string& text);
void SetLogLineHandler(LogLineHandlerFunction handler);
LogLineHandlerFunction GetLogLineHandler();

// Closes the log file; the next message opens it again.
void CloseLog();

// Writes |text| to standard error without a prefix, adding a line feed when it
// lacks one, when |severity| passes the minimum. Severity FATAL then ends the
// process whatever the minimum.
void WriteRawLog(int severity, const char* text);

// The folder of the process's main executable followed by "debug.log".
base::string16 GetDefaultLogFilePath();

// The record of per-file verbose levels made from the "v" and "vmodule"
// switches (base/vlog.h); null unless the initialiser made one.
class VerboseLevels;
VerboseLevels* GetVerboseLevels();

// The highest verbose level written for statements in |file|, whose size is
// given with its terminating NUL (a string literal's sizeof). Without a record
// it is GetDefaultVerboseLevel().
int GetVerboseLevelForFile(const char* file, size_t size_with_terminator);
// max(-1, -GetMinLogLevel()): 0 by default, so no verbose statement is written.
int GetDefaultVerboseLevel();

typedef platform::ErrorCode SystemErrorCode;
SystemErrorCode GetLastSystemErrorCode();

// The stream of one message. It keeps its own type along a << chain so that the
// UTF-16 overloads below apply wherever a statement is written. Numbers are
// formatted with the classic "C" rules whatever the global locale.
class LogStream : public std::ostringstream {
 public:
  LogStream();
};

// Appends the UTF-8 form of |length| UTF-16 units.
void WriteUTF16(std::ostream& out, const base::char16* text, size_t length);

template <typename T>
inline LogStream& operator<<(LogStream& stream, const T& value) {
  std::ostream& out = stream;
  if constexpr (std::is_same<T, base::string16>::value) {
    WriteUTF16(out, value.data(), value.size());
  } else if constexpr (std::is_convertible<const T&, const base::char16*>::value) {
    const base::char16* text = value;
    WriteUTF16(out, text, text ? std::char_traits<base::char16>::length(text) : 0);
  } else {
    out << value;
  }
  return stream;
}

inline LogStream& operator<<(LogStream& stream,
                             std::ostream& (*manipulator)(std::ostream&)) {
  manipulator(stream);
  return stream;
}

// One message being built: the constructor writes the prefix, the statement
// streams the text, the destructor emits the line.
class LogMessage {
 public:
  LogMessage(const char* file, int line);
  LogMessage(const char* file, int line, LogSeverity severity);
  // |counter| is ignored.
  LogMessage(const char* file, int line, LogSeverity severity, int counter);
  // A failed comparison check at FATAL: writes "Check failed: " and *result,
  // and deletes |result|.
  LogMessage(const char* file, int line, std::string* result);
  // The same at |severity|.
  LogMessage(const char* file, int line, LogSeverity severity, std::string* result);
  ~LogMessage();

  LogStream& stream() { return stream_; }

 private:
  void Init(const char* file, int line);

  // Taken before anything else and given back as the last act of emission.
  platform::ErrorCode saved_last_error_;
  int saved_errno_;

  LogSeverity severity_;
  LogStream stream_;
  size_t message_start_;
  const char* file_;
  int line_;

  DISALLOW_COPY_AND_ASSIGN(LogMessage);
};

// A message followed by ": " and the description of a system error code.
// |module| names the module whose messages describe the code; it is accepted
// for compatibility and the common table is used.
class Win32ErrorLogMessage {
 public:
  Win32ErrorLogMessage(const char* file,
                       int line,
                       LogSeverity severity,
                       SystemErrorCode error,
                       const char* module);
  Win32ErrorLogMessage(const char* file,
                       int line,
                       LogSeverity severity,
                       SystemErrorCode error);
  ~Win32ErrorLogMessage();

  LogStream& stream() { return log_message_.stream(); }

 private:
  SystemErrorCode error_;
  const char* module_;
  LogMessage log_message_;

  DISALLOW_COPY_AND_ASSIGN(Win32ErrorLogMessage);
};

// Turns a statement's stream into a void expression.
class LogStreamSink {
 public:
  void operator&(std::ostream&) {}
};

// Comparison checks. Each returns null when the comparison holds, else a new
// string "names (v1 vs. v2)" for the message to own.
template <class T1, class T2>
std::string* MakeCheckOpString(const T1& v1, const T2& v2, const char* names) {
  LogStream text;
  text << names << " (" << v1 << " vs. " << v2 << ")";
  return new std::string(text.str());
}

#define LOGGING_DEFINE_CHECK_OP_IMPL(name, op)                                           \
  template <class T1, class T2>                                                          \
  inline std::string* Check##name##Impl(const T1& v1, const T2& v2, const char* names) { \
    if (v1 op v2)                                                                        \
      return nullptr;                                                                    \
    return MakeCheckOpString(v1, v2, names);                                             \
  }
LOGGING_DEFINE_CHECK_OP_IMPL(EQ, ==)
LOGGING_DEFINE_CHECK_OP_IMPL(NE, !=)
LOGGING_DEFINE_CHECK_OP_IMPL(LE, <=)
LOGGING_DEFINE_CHECK_OP_IMPL(LT, <)
LOGGING_DEFINE_CHECK_OP_IMPL(GE, >=)
LOGGING_DEFINE_CHECK_OP_IMPL(GT, >)
#undef LOGGING_DEFINE_CHECK_OP_IMPL

// Holds the result of a comparison check inside its statement; true when the
// comparison held.
class CheckOpResult {
 public:
  CheckOpResult(std::string* message) : message_(message) {}  // NOLINT
  explicit operator bool() const { return message_ == nullptr; }
  std::string* message() const { return message_; }

 private:
  std::string* message_;
};

}  // namespace logging

// Writing UTF-16 text into any narrow stream writes its UTF-8 form.
std::ostream& operator<<(std::ostream& out, const base::char16* text);
std::ostream& operator<<(std::ostream& out, const base::string16& text);

#define LOG_IS_ON(severity) ((::logging::LOG_##severity) >= ::logging::GetMinLogLevel())

#define LOG_STREAM(severity) \
  ::logging::LogMessage(__FILE__, __LINE__, ::logging::LOG_##severity).stream()

#define LAZY_STREAM(stream, condition) \
  !(condition) ? (void)0 : ::logging::LogStreamSink() & (stream)

#define LOG(severity) LAZY_STREAM(LOG_STREAM(severity), LOG_IS_ON(severity))
#define LOG_IF(severity, condition) \
  LAZY_STREAM(LOG_STREAM(severity), LOG_IS_ON(severity) && (condition))

// Verbose statements: VLOG(n) writes at severity -n ("VERBOSEn") when n is at
// most the verbose level of the statement's file; otherwise nothing of it is
// evaluated. n is positive.
#define VLOG_IS_ON(verbose_level) \
  ((verbose_level) <= ::logging::GetVerboseLevelForFile(__FILE__, sizeof(__FILE__)))
#define VLOG(verbose_level)                                                         \
  LAZY_STREAM(::logging::LogMessage(__FILE__, __LINE__, -(verbose_level)).stream(), \
              VLOG_IS_ON(verbose_level))
#define VLOG_IF(verbose_level, condition)                                           \
  LAZY_STREAM(::logging::LogMessage(__FILE__, __LINE__, -(verbose_level)).stream(), \
              VLOG_IS_ON(verbose_level) && (condition))

// System-error statements: the message is followed by the description of the
// calling thread's last error (or of |module|'s error).
#define LOG_GETLASTERROR(severity)                                                   \
  LAZY_STREAM(                                                                       \
      ::logging::Win32ErrorLogMessage(__FILE__, __LINE__, ::logging::LOG_##severity, \
                                      ::logging::GetLastSystemErrorCode())           \
          .stream(),                                                                 \
      LOG_IS_ON(severity))
#define LOG_GETLASTERROR_MODULE(severity, module)                                    \
  LAZY_STREAM(                                                                       \
      ::logging::Win32ErrorLogMessage(__FILE__, __LINE__, ::logging::LOG_##severity, \
                                      ::logging::GetLastSystemErrorCode(), module)   \
          .stream(),                                                                 \
      LOG_IS_ON(severity))

#define CHECK(condition) \
  LAZY_STREAM(LOG_STREAM(FATAL), !(condition)) << "Check failed: " #condition ". "

#define CHECK_OP(name, op, val1, val2)                                               \
  switch (0)                                                                         \
  case 0:                                                                            \
  default:                                                                           \
    if (::logging::CheckOpResult logging_check_op_result =                           \
            ::logging::Check##name##Impl((val1), (val2), #val1 " " #op " " #val2)) { \
    } else                                                                           \
      ::logging::LogMessage(__FILE__, __LINE__, logging_check_op_result.message())   \
          .stream()

#define CHECK_EQ(val1, val2) CHECK_OP(EQ, ==, val1, val2)
#define CHECK_NE(val1, val2) CHECK_OP(NE, !=, val1, val2)
#define CHECK_LE(val1, val2) CHECK_OP(LE, <=, val1, val2)
#define CHECK_LT(val1, val2) CHECK_OP(LT, <, val1, val2)
#define CHECK_GE(val1, val2) CHECK_OP(GE, >=, val1, val2)
#define CHECK_GT(val1, val2) CHECK_OP(GT, >, val1, val2)

// True while debug checks are on and ERROR_REPORT passes the minimum severity.
#define DCHECK_IS_ON() (::logging::g_dcheck_state == 1 && LOG_IS_ON(ERROR_REPORT))

#define DCHECK(condition)                                               \
  LAZY_STREAM(LOG_STREAM(ERROR_REPORT), DCHECK_IS_ON() && !(condition)) \
      << "Check failed: " #condition ". "

#define DCHECK_OP(name, op, val1, val2)                                      \
  switch (0)                                                                 \
  case 0:                                                                    \
  default:                                                                   \
    if (!DCHECK_IS_ON()) {                                                   \
    } else if (::logging::CheckOpResult logging_check_op_result =            \
                   ::logging::Check##name##Impl((val1), (val2),              \
                                                #val1 " " #op " " #val2)) {  \
    } else                                                                   \
      ::logging::LogMessage(__FILE__, __LINE__, ::logging::LOG_ERROR_REPORT, \
                            logging_check_op_result.message())               \
          .stream()

#define DCHECK_EQ(val1, val2) DCHECK_OP(EQ, ==, val1, val2)
#define DCHECK_NE(val1, val2) DCHECK_OP(NE, !=, val1, val2)
#define DCHECK_LE(val1, val2) DCHECK_OP(LE, <=, val1, val2)
#define DCHECK_LT(val1, val2) DCHECK_OP(LT, <, val1, val2)
#define DCHECK_GE(val1, val2) DCHECK_OP(GE, >=, val1, val2)
#define DCHECK_GT(val1, val2) DCHECK_OP(GT, >, val1, val2)

#define NOTREACHED() DCHECK(false)

#define NOTIMPLEMENTED() LOG(ERROR) << "NOT IMPLEMENTED"

#endif  // BASE_LOGGING_H_
