// Engine::CrashReporter writes the report of one crash and has the dump file
// uploaded, on behalf of the crash guard (engineCrashGuard.h).
//
// In the faulting thread's signal handler, handleException writes, into the
// private temporary folder (platform::PrivateTempFolder()), an exception text
// file and a full text report (names "CVT" + 8 hexadecimal digits + ".tmp")
// and a dump file ("CVD..."): signal, faulting address, registers, backtrace
// and the loaded modules of /proc/self/maps. Every file is new, mode 0600,
// and stays after the process ends. The dump is then handed to the uploader
// helper, a small program (engine_crash_uploader) started before any fault,
// which copies it to "<part name>-<MD5 of the dump>.dmp" beside it, posts the
// copy to the configured upload URL and deletes the copy; the handler waits
// for it at most the upload time-out plus one second. Last, one line goes to
// stderr. Everything the handler needs is prepared beforehand: it allocates
// nothing and takes no lock.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINECRASHREPORTER_H_
#define VUDOZ2IDEROVUV_SRC_ENGINECRASHREPORTER_H_

#include <stdint.h>

#include <string>

#include "base/basictypes.h"
#include "engineCrashGuard.h"
#include "engineSignalSafeWriter.h"

namespace Engine {

class CrashReporter {
 public:
  // The line written to stderr when the dump is written, before its path.
  static const char kMessageBoxTitle[];
  // Name prefixes of the text reports and of the dump.
  static const char kTextFilePrefix[];
  static const char kDumpFilePrefix[];
  // The uploader helper's program name, looked up beside the engine's module.
  static const char kUploaderProgramName[];
  static constexpr int kMaxCallStackFrames = 20;
  static constexpr unsigned kDefaultUploadTimeoutMs = 20000;

  // --- Outside any signal handler -------------------------------------------

  // Reads the upload URL (preference minidump_file_url) and the part name
  // (minidump_file_part_name, followed by "_" and client_id when that can be
  // read) from the engine's preferences, when they exist, for a later report.
  static void prepare();
  // The same with the values given.
  static void setUploadParameters(const std::string& url, const std::string& part_name);

  // The helper program to start (default: kUploaderProgramName in the folder
  // of the module holding the engine's code), and the time allowed to the
  // upload. Take effect at the next initialize().
  static void setUploaderProgram(const std::string& path);
  static std::string uploaderProgram();
  static void setUploadTimeoutMs(unsigned timeout_ms);

  // Prepares the handler's state (folder, program path, version, time zone,
  // backtrace) and starts the uploader helper when its program exists. Called
  // by CrashGuard::install.
  static void initialize();
  // Stops the helper (it ends when its request channel closes).
  static void shutdown();
  // The helper's process id, or 0 when none runs.
  static int uploaderProcessId();

  // --- In the signal handler --------------------------------------------------

  // Writes the report of |pointers| and has the dump uploaded; |last_error|
  // is the thread's errno when the fault happened. Returns 0. One at a time.
  static int handleException(const ExceptionPointers* pointers, int last_error);

  // --- In the uploader helper ---------------------------------------------------

  // The path of the upload copy of |dump_path|: its folder, then |part_name|,
  // "-", |digest| and ".dmp". Empty when the part name cannot name a file part
  // (not a valid form-field key, or holding '/').
  static std::string uploadCopyPath(const std::string& dump_path,
                                    const std::string& part_name,
                                    const std::string& digest);
  // Copies the dump (named with its MD5, or the MD5 of its path when it cannot
  // be read), posts the copy as the form part |part_name| to |url| with the
  // given send and receive time-out, and deletes the copy. True when the
  // server answered 200.
  static bool uploadMiniDump(const std::string& dump_path,
                             const std::string& url,
                             const std::string& part_name,
                             unsigned timeout_ms);
  // The helper program's work: reads one request from |in_fd| (dump path,
  // URL, part name and time-out in milliseconds, each ending in a zero byte),
  // uploads, and answers one byte on |out_fd| ('1' uploaded, '0' not). An
  // end of input before a whole request means the engine ended without a
  // crash. Returns the exit code.
  static int runUploaderHelper(int in_fd, int out_fd);

 private:
  CrashReporter(const ExceptionPointers* pointers, int last_error);

  int report();
  // The module whose mapping holds |address|: its path and load address.
  bool findModule(uint64_t address, const char** path, uint64_t* base);
  void writeHeader(SignalSafeWriter* out);
  void writeExceptionInfo(SignalSafeWriter* out);
  void writeCallStack(SignalSafeWriter* out);
  void writeReport(SignalSafeWriter* out);
  [[nodiscard]] bool writeExceptionFile(char* path);
  [[nodiscard]] bool writeReportFile(char* path);
  [[nodiscard]] bool writeMiniDump(char* path);
  void writeLocation(SignalSafeWriter* out);
  void upload(const char* dump_path);

  const ExceptionPointers* pointers_;
  int last_error_;
  uint64_t exception_address_;

  DISALLOW_COPY_AND_ASSIGN(CrashReporter);
};

}  // namespace Engine

#endif  // VUDOZ2IDEROVUV_SRC_ENGINECRASHREPORTER_H_
