/*
 * Checks crash handling end to end by crashing forked children on purpose and then inspecting,
 * from the surviving parent, how the child ended, what it printed to stderr and what it left on
 * disk. The fixture points TMPDIR at a temporary folder before the fork, so child and parent agree
 * on where reports and dumps appear. Settings made inside a death statement exist in the child
 * alone, whereas uploader settings made before it are inherited. A second, smaller fixture runs in
 * the test process itself and covers installing, uninstalling, the alternate signal stack and the
 * stored host function.
 */
#include "engineCrashGuard.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/md5.h"
#include "engineCrashReporter.h"
#include "engineDictionary.h"
#include "enginePreferences.h"
#include "gtest/gtest.h"
#include "platform/folders.h"
#include "tests/support/crash_test_support.h"
#include "tests/support/http_test_server.h"
#include "tests/support/multipart.h"
#include "tests/support/sanitizer.h"
#include "tests/support/test_support.h"

namespace Engine {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using test::NoCoreDumps;
using test::Recurse;
using test::WriteToAddressZero;
using test::WriteToStderr;

// EXPECT_EXIT takes this as a regular expression that must match somewhere in the child's stderr.
// It holds no characters with a special meaning there, so it matches literally.
const char kCrashLine[] = "Sorry, an exception occurs, the program will be shut down!";

// How a crashed process ended: killed by a signal or with a non-zero code,
// never reported as success.
bool Crashed(int status) {
  return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
}

// Stricter than Crashed: an exit code does not count, so a test using this sees that the fault
// signal itself ended the process.
bool KilledBySegv(int status) {
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV;
}

// Meant for the child, since it does not come back. The guard is a named local, so the region is
// still open when the write faults.
void FaultInRegion(CrashGuard::Kind kind) {
  NoCoreDumps();
  CrashGuard::Scope guard(kind);
  WriteToAddressZero();
}

// The handlers are in place but no Scope is open, so the fault belongs to the host and not to a
// guarded region.
void FaultOutsideRegion() {
  NoCoreDumps();
  CrashGuard::install();
  WriteToAddressZero();
}

// Stands in for the function a host stores under kExternalSehExceptionFuncKey. It prints its
// arguments so the parent can match them on stderr, and returns 7 so that a direct call can check
// that the result is passed back.
int RecordingHostFunction(int signal,
                          siginfo_t* info,
                          void* context,
                          int code,
                          const char* message) {
  char line[160];
  // The last word is "null" only if info is given and its address is zero; a missing info also
  // prints "other". A long message is cut to fit the 160 bytes.
  snprintf(line, sizeof(line), "host crash function: %d %d %s %s\n", signal, code,
           message, info && info->si_addr == nullptr ? "null" : "other");
  WriteToStderr(line);
  return 7;
}

void HostSignalHandler(int signal) {
  WriteToStderr("host handler\n");
  // _exit ends the process from inside the handler without running exit handlers or flushing
  // stdio. The code 42 is how the tests recognise that this handler ran.
  _exit(42);
}

// With sa_flags left at zero this is a plain one-argument handler without SA_SIGINFO or
// SA_ONSTACK, which lets the uninstall test tell it from the guard's own handler.
void InstallHostHandler() {
  struct sigaction action = {};
  action.sa_handler = HostSignalHandler;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, nullptr);
}

std::string ReadAll(const std::string& path) {
  return test::ReadFile(path);
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class CrashGuardDeathTest : public testing::Test {
 protected:
  void SetUp() override {
    // The forked child reaches the HTTP double that runs in this process.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The value is copied before setenv replaces it, because the pointer from getenv may not
    // survive that call. The flag keeps a variable that was unset apart from one that was empty,
    // so TearDown can restore either.
    const char* tmpdir = getenv("TMPDIR");
    had_tmpdir_ = tmpdir != nullptr;
    if (had_tmpdir_)
      old_tmpdir_ = tmpdir;
    setenv("TMPDIR", temp_.path().c_str(), 1);
    // A proxy taken from the environment could route the upload away from the local test server.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
      unsetenv(name);
    // Both settings are static and outlast a test. They are set again each time because some tests
    // below replace the program or shorten the time-out.
    CrashReporter::setUploaderProgram(ENGINE_CRASH_UPLOADER);
    CrashReporter::setUploadTimeoutMs(5000);
  }

  void TearDown() override {
    if (had_tmpdir_)
      setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

  // The reports are expected in one folder per user under TMPDIR, for example quillon-1000 for
  // user id 1000.
  std::string Folder() const {
    return temp_.path() + "/quillon-" + std::to_string(getuid());
  }

  // Paths of the files in the private folder whose names begin with |prefix|.
  std::vector<std::string> Files(const std::string& prefix) const {
    // A folder that cannot be opened counts as empty, so a test that expects no reports passes
    // whether or not the folder was created.
    std::vector<std::string> paths;
    DIR* dir = opendir(Folder().c_str());
    if (dir == nullptr)
      return paths;
    // readdir promises no order, so callers cannot rely on which report comes first; TextReports
    // tells them apart by content.
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.compare(0, prefix.size(), prefix) == 0 && name != "." && name != "..")
        paths.push_back(Folder() + "/" + name);
    }
    closedir(dir);
    return paths;
  }

  // The exception file (which starts with the exception block) and the full
  // report (which starts with the header) among the two "CVT" files.
  void TextReports(std::string* exception_text, std::string* report) const {
    // A failing ASSERT leaves this function only, not the calling test, and both strings then stay
    // as the caller passed them.
    const std::vector<std::string> texts = Files("CVT");
    ASSERT_EQ(2u, texts.size());
    for (const std::string& path : texts) {
      const std::string text = ReadAll(path);
      if (text.compare(0, 2, "\t\t") == 0)
        *exception_text = text;
      else
        *report = text;
    }
  }

  test::ScopedTempFolder temp_;
  bool had_tmpdir_ = false;
  std::string old_tmpdir_;
};

TEST_F(CrashGuardDeathTest, FaultInExportLeavesReportsAndDump) {
  // The predicate demands death by SIGSEGV, so writing the reports must not turn the crash into an
  // ordinary exit.
  EXPECT_EXIT(FaultInRegion(CrashGuard::kExport), KilledBySegv, kCrashLine);

  const std::vector<std::string> texts = Files("CVT");
  const std::vector<std::string> dumps = Files("CVD");
  ASSERT_EQ(2u, texts.size());
  ASSERT_EQ(1u, dumps.size());
  for (const std::string& path : {texts[0], texts[1], dumps[0]}) {
    struct stat status;
    ASSERT_EQ(0, stat(path.c_str(), &status)) << path;
    // Masking with 0777 drops the file type bits. 0600 here and 0700 for the folder leave access
    // to the owner alone.
    EXPECT_EQ(0600u, status.st_mode & 0777) << path;
    EXPECT_EQ(".tmp", path.substr(path.size() - 4));
  }
  struct stat folder;
  ASSERT_EQ(0, stat(Folder().c_str(), &folder));
  EXPECT_EQ(0700u, folder.st_mode & 0777);

  std::string exception_text;
  std::string report;
  TextReports(&exception_text, &report);
  const std::string program = platform::ProgramPath();
  EXPECT_EQ(0u,
            exception_text.find("\t\tAccess violation\n\n@:         " + program + "\n"))
      << exception_text;
  EXPECT_TRUE(Contains(exception_text, "\nOperate:   Write\nAddress:   0x00000000\n"))
      << exception_text;
  EXPECT_TRUE(Contains(exception_text, "\nLastError: 0x"));

  // A find result of 0 means that the report starts with this text. The system line is a fixed
  // string even on this POSIX build; the check stops at the time, which differs on each run.
  EXPECT_EQ(0u, report.find(std::string(78, '=') + "\nWindows: 6.1.7601, SP 1.0, "
                                                   "Product Type 1\n\nTime: "))
      << report;
  EXPECT_TRUE(Contains(report, std::string(78, '-') + "\nProcess:  " + program + "\n"));
  EXPECT_TRUE(Contains(report, "Module:   " + program + "\nDate Modified:  "));
  // The full report embeds the exception text unchanged, so both files describe the same crash.
  EXPECT_TRUE(Contains(report, exception_text)) << report;
  // The marker is 12 characters long including its line feed, which is the offset skipped below to
  // reach the first frame.
  const size_t stack = report.find("Call Stack:\n");
  ASSERT_NE(std::string::npos, stack);
  // The first frame is the faulting instruction in this program; the walk
  // then goes on through this program's frames.
  const std::string call_stack = report.substr(stack + 12);
  EXPECT_TRUE(Contains(call_stack, " " + program + "\n +")) << call_stack;
  EXPECT_TRUE(Contains(call_stack, "  Exception Offset\n")) << call_stack;
  int frames = 0;
  // Counts the " +" marks that stand before the offsets. Restarting one past the last hit keeps
  // the search from finding the same mark again.
  for (size_t at = call_stack.find(" +"); at != std::string::npos;
       at = call_stack.find(" +", at + 1)) {
    ++frames;
  }
  // Three or more frames show that the walk went beyond the faulting function; the upper limit
  // shows that it respects the cap.
  EXPECT_GE(frames, 3);
  EXPECT_LE(frames, CrashReporter::kMaxCallStackFrames);

  const std::string dump = ReadAll(dumps[0]);
  EXPECT_TRUE(Contains(dump, "\nSignal: 11 SIGSEGV\n")) << dump.substr(0, 400);
  // The dump writes the address with sixteen hex digits, the exception text above with eight.
  EXPECT_TRUE(Contains(dump, "\nAddress: 0x0000000000000000\n"));
  EXPECT_TRUE(Contains(dump, "\nRegisters:\n"));
  // RIP is the x86-64 instruction pointer, which ties this check to that architecture.
  EXPECT_TRUE(Contains(dump, "\nRIP: 0x"));
  EXPECT_TRUE(Contains(dump, "\nBacktrace:\n#0 0x"));
  EXPECT_TRUE(Contains(dump, "\n#1 0x"));
  const size_t modules = dump.find("\nModules:\n");
  ASSERT_NE(std::string::npos, modules);
  // Searching from the heading on keeps a mention in an earlier section from passing for an entry
  // in the module list.
  EXPECT_TRUE(Contains(dump.substr(modules), program + "\n"));
  EXPECT_TRUE(Contains(dump.substr(modules), "libc.so"));
}

TEST_F(CrashGuardDeathTest, CrashUploadsNamedCopyAndDeletesIt) {
  test::HttpTestServer server;
  server.SetRoute("/upload_file_minidump.php", test::HttpResponse::Ok("ok"));
  // The server lives in the parent, so its record of the request survives the child. The
  // preferences are created in the child and therefore do not reach later tests.
  auto crash = [&server] {
    Preferences preferences("settings");
    preferences.set_minidump_file_url(server.Url("/upload_file_minidump.php"));
    // The part name and the client id are joined with an underscore: "dump" and "5591107123"
    // arrive as "dump_5591107123".
    preferences.set_minidump_file_part_name("dump");
    preferences.set_client_id("5591107123");
    FaultInRegion(CrashGuard::kRootThread);
  };
  EXPECT_EXIT(crash(), KilledBySegv, kCrashLine);

  ASSERT_TRUE(server.WaitForRequests(1, milliseconds(5000)));
  const test::HttpRequest request = server.requests()[0];
  EXPECT_EQ("POST", request.method);
  EXPECT_EQ("/upload_file_minidump.php", request.path);
  std::vector<test::MultipartPart> parts;
  std::string error;
  ASSERT_TRUE(
      test::ParseMultipart(test::MultipartBoundary(request.Header("Content-Type")),
                           request.body, &parts, &error))
      << error;
  ASSERT_EQ(1u, parts.size());
  const std::vector<std::string> dumps = Files("CVD");
  ASSERT_EQ(1u, dumps.size());
  const std::string dump = ReadAll(dumps[0]);
  EXPECT_EQ("dump_5591107123", parts[0].name);
  // The digest is computed from the dump that is still on disk, so the name ties the uploaded copy
  // to exactly that file. The file name sent is the full path of the copy, not just its last part.
  EXPECT_EQ(Folder() + "/dump_5591107123-" + base::MD5HexDigest(dump) + ".dmp",
            parts[0].filename);
  EXPECT_EQ(dump, parts[0].content);
  // The copy is gone; the reports and the dump stay.
  EXPECT_TRUE(Files("dump_").empty());
  EXPECT_EQ(2u, Files("CVT").size());
}

TEST_F(CrashGuardDeathTest, SilentServerCannotHoldTheProcess) {
  test::HttpTestServer server;
  server.SetSilent(true);
  // Set before the fork, so the child inherits the shorter limit in place of the 5000 ms from
  // SetUp.
  CrashReporter::setUploadTimeoutMs(300);
  auto crash = [&server] {
    CrashReporter::setUploadParameters(server.Url("/upload"), "dump");
    FaultInRegion(CrashGuard::kExport);
  };
  const steady_clock::time_point start = steady_clock::now();
  EXPECT_EXIT(crash(), KilledBySegv, kCrashLine);
  // Bounded by the time-out plus one second; the margin only guards against
  // a hang, it measures nothing.
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(1u, Files("CVD").size());
}

TEST_F(CrashGuardDeathTest, HelperThatNeverAnswersIsEnded) {
  const std::string pid_file = temp_.Child("helper.pid");
  const std::string script = temp_.Child("hanging_helper.sh");
  // The shell writes its own process id and exec then replaces it with sleep under the same id, so
  // the file names the very process that must be gone at the end.
  ASSERT_TRUE(
      test::WriteFile(script, "#!/bin/sh\necho $$ > " + pid_file + "\nexec sleep 30\n"));
  // The script needs execute permission to be started as the uploader program.
  ASSERT_EQ(0, chmod(script.c_str(), 0700));
  CrashReporter::setUploaderProgram(script);
  CrashReporter::setUploadTimeoutMs(200);
  auto crash = [&pid_file] {
    // The script ignores its input, so nothing is ever sent to this address. It only gives the
    // child upload parameters to work with.
    CrashReporter::setUploadParameters("http://127.0.0.1:9/upload", "dump");
    // Installing starts the helper. The wait below lasts at most 500 times 10 ms, about 5 seconds,
    // and goes on to the fault even if the file never appears; the parent's check for an empty id
    // then fails.
    CrashGuard::install();
    // The helper is up (it has written its id) before the fault.
    for (int i = 0; i < 500 && access(pid_file.c_str(), F_OK) != 0; ++i)
      usleep(10 * 1000);
    FaultInRegion(CrashGuard::kExport);
  };
  const steady_clock::time_point start = steady_clock::now();
  EXPECT_EXIT(crash(), KilledBySegv, kCrashLine);
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(15));

  const std::string pid_text = ReadAll(pid_file);
  ASSERT_FALSE(pid_text.empty());
  const int pid = atoi(pid_text.c_str());
  // Killed: gone, or a zombie waiting for its new parent.
  bool ended = false;
  // The helper may end slightly later than the child that killed it, so its state is polled for up
  // to about 5 seconds.
  for (int i = 0; i < 500 && !ended; ++i) {
    const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
    // The state letter stands two characters after the bracket that closes the process name; the
    // last one is taken because the name may itself contain brackets. In "123 (sleep) Z 1" the
    // bracket is at index 10 and the letter at 12. An empty text is taken to mean that the process
    // is gone.
    const size_t paren = stat.rfind(')');
    ended =
        stat.empty() || (paren != std::string::npos && stat.substr(paren + 2, 1) == "Z");
    if (!ended)
      usleep(10 * 1000);
  }
  EXPECT_TRUE(ended);
}

TEST_F(CrashGuardDeathTest, HostFunctionOnIoThreadReplacesReport) {
  auto crash = [] {
    setPairValuePtr(kExternalSehExceptionFuncKey,
                    reinterpret_cast<void*>(&RecordingHostFunction));
    FaultInRegion(CrashGuard::kIoThread);
  };
  // The line shows signal 11, code 0, the message, and "null" because the write went to address
  // zero. The function's return value of 7 does not keep the process alive.
  EXPECT_EXIT(crash(), KilledBySegv,
              "host crash function: 11 0 Sorry, error occurred null");
  EXPECT_TRUE(Files("CVT").empty());
  EXPECT_TRUE(Files("CVD").empty());
}

TEST_F(CrashGuardDeathTest, StoredNullHostFunctionReportsNothing) {
  auto crash = [] {
    // Storing null is enough to silence the engine's own report for this kind of region.
    setPairValuePtr(kExternalSehExceptionFuncKey, nullptr);
    FaultInRegion(CrashGuard::kIoThread);
  };
  // An empty pattern matches whatever was printed, so the check for missing files below carries
  // the test.
  EXPECT_EXIT(crash(), KilledBySegv, "");
  EXPECT_TRUE(Files("CVT").empty());
  EXPECT_TRUE(Files("CVD").empty());
}

TEST_F(CrashGuardDeathTest, HostFunctionIsNotUsedOutsideIoThread) {
  auto crash = [] {
    setPairValuePtr(kExternalSehExceptionFuncKey,
                    reinterpret_cast<void*>(&RecordingHostFunction));
    // The same function is stored as in the I/O thread test, but the region is of another kind, so
    // the usual three files appear.
    FaultInRegion(CrashGuard::kExport);
  };
  EXPECT_EXIT(crash(), KilledBySegv, kCrashLine);
  EXPECT_EQ(2u, Files("CVT").size());
  EXPECT_EQ(1u, Files("CVD").size());
}

TEST_F(CrashGuardDeathTest, FaultOutsideRegionReachesHostHandler) {
  auto crash = [] {
    // The host handler has to come first, so that installing the guard finds it as the previous
    // handler and can pass the fault on to it.
    InstallHostHandler();
    FaultOutsideRegion();
  };
  EXPECT_EXIT(crash(), testing::ExitedWithCode(42), "host handler");
  EXPECT_TRUE(Files("CVT").empty());
  EXPECT_TRUE(Files("CVD").empty());
}

TEST_F(CrashGuardDeathTest, FaultOutsideRegionTakesDefaultAction) {
  SKIP_UNDER_SANITIZER(
      "the sanitizer's own fault handler stands in for the default action");
  // No host handler was set, so the default action is what remains: death by SIGSEGV with no dump
  // written.
  EXPECT_EXIT(FaultOutsideRegion(), KilledBySegv, "");
  EXPECT_TRUE(Files("CVD").empty());
}

TEST_F(CrashGuardDeathTest, FaultInRegionIsReportedInsteadOfHostHandler) {
  auto crash = [] {
    InstallHostHandler();
    FaultInRegion(CrashGuard::kExport);
  };
  // Had the host handler run, the child would have exited with 42 and failed this predicate.
  EXPECT_EXIT(crash(), KilledBySegv, kCrashLine);
  EXPECT_EQ(1u, Files("CVD").size());
}

TEST_F(CrashGuardDeathTest, RegionEndsWithItsScope) {
  auto crash = [] {
    NoCoreDumps();
    InstallHostHandler();
    {
      // Both nested regions close at the brace. If the end of the inner one left the outer one
      // counted as open, the fault below would be reported and would not reach the host handler.
      CrashGuard::Scope outer(CrashGuard::kExport);
      CrashGuard::Scope inner(CrashGuard::kExport);
    }
    WriteToAddressZero();
  };
  EXPECT_EXIT(crash(), testing::ExitedWithCode(42), "host handler");
  EXPECT_TRUE(Files("CVD").empty());
}

TEST_F(CrashGuardDeathTest, AbortIsReportedAsOtherException) {
  auto crash = [] {
    NoCoreDumps();
    CrashGuard::Scope guard(CrashGuard::kExport);
    abort();
  };
  EXPECT_EXIT(crash(), testing::KilledBySignal(SIGABRT), kCrashLine);
  std::string exception_text;
  std::string report;
  TextReports(&exception_text, &report);
  // SIGABRT has no title of its own in the exception text: it appears as OTHER, with the signal
  // number 6 as the code.
  EXPECT_EQ(0u, exception_text.find("\t\tOTHER\n\n@:         ")) << exception_text;
  EXPECT_TRUE(Contains(exception_text, "\nCode:      0x00000006\n")) << exception_text;
  EXPECT_TRUE(Contains(ReadAll(Files("CVD")[0]), "\nSignal: 6 SIGABRT\n"));
}

TEST_F(CrashGuardDeathTest, ArithmeticFaultIsReported) {
  auto crash = [] {
    NoCoreDumps();
    CrashGuard::Scope guard(CrashGuard::kExport);
    // raise sends the signal without a faulting instruction. Crashed accepts death by any signal
    // or a non-zero exit code, so the test leaves open which of them ends the child.
    raise(SIGFPE);
  };
  EXPECT_EXIT(crash(), Crashed, kCrashLine);
  EXPECT_TRUE(Contains(ReadAll(Files("CVD")[0]), "\nSignal: 8 SIGFPE\n"));
}

TEST_F(CrashGuardDeathTest, ExceptionLeavingGuardedBodyIsReported) {
  auto crash = [] {
    NoCoreDumps();
    // The int return type is spelled out because the body only throws and would otherwise be
    // deduced as returning void.
    runGuarded(CrashGuard::kExport, []() -> int { throw std::runtime_error("lost"); });
  };
  EXPECT_EXIT(crash(), testing::KilledBySignal(SIGABRT), kCrashLine);
  EXPECT_EQ(1u, Files("CVD").size());
}

TEST_F(CrashGuardDeathTest, ExceptionPassingThroughScopeIsReported) {
  auto crash = [] {
    NoCoreDumps();
    try {
      // The empty handler below would swallow the exception and let the child carry on. Death by
      // SIGABRT shows that the guard ends the process while the exception is still leaving the
      // scope.
      CrashGuard::Scope guard(CrashGuard::kExport);
      throw 1;
    } catch (...) {
    }
  };
  EXPECT_EXIT(crash(), testing::KilledBySignal(SIGABRT), kCrashLine);
  EXPECT_EQ(1u, Files("CVD").size());
}

TEST_F(CrashGuardDeathTest, StackOverflowOnGuardedThreadIsReported) {
  auto crash = [] {
    NoCoreDumps();
    std::thread worker([] {
      CrashGuard::Scope guard(CrashGuard::kRootThread);
      // The exhausted stack has no room for a signal handler, so this works only if the scope gave
      // the worker thread an alternate one.
      Recurse(0);
    });
    worker.join();
  };
  EXPECT_EXIT(crash(), KilledBySegv, kCrashLine);
  EXPECT_EQ(2u, Files("CVT").size());
  EXPECT_EQ(1u, Files("CVD").size());
}

// --- Without a fault --------------------------------------------------------

class CrashGuardTest : public testing::Test {
 protected:
  void SetUp() override { CrashReporter::setUploaderProgram(ENGINE_CRASH_UPLOADER); }
  // These tests change the test process itself, so the handlers are removed even after a failed
  // ASSERT. Some tests never install the guard or have already removed it, so uninstall has to
  // tolerate that.
  void TearDown() override { CrashGuard::uninstall(); }
};

TEST_F(CrashGuardTest, ScopeGivesAlternateStackAndTakesItBack) {
  SKIP_UNDER_SANITIZER(
      "the sanitizer gives every thread an alternate signal stack of its own, which the "
      "guard keeps");
  stack_t before;
  ASSERT_EQ(0, sigaltstack(nullptr, &before));
  // Without this starting state the checks below could not tell a stack given by the guard from
  // one that was there before.
  ASSERT_TRUE(before.ss_flags & SS_DISABLE);
  {
    CrashGuard::Scope outer(CrashGuard::kExport);
    // The nested scope checks that ending both regions still leaves the thread without an
    // alternate stack.
    CrashGuard::Scope inner(CrashGuard::kExport);
    stack_t during;
    ASSERT_EQ(0, sigaltstack(nullptr, &during));
    EXPECT_FALSE(during.ss_flags & SS_DISABLE);
    EXPECT_GE(during.ss_size, 64u * 1024);
  }
  stack_t after;
  ASSERT_EQ(0, sigaltstack(nullptr, &after));
  EXPECT_TRUE(after.ss_flags & SS_DISABLE);
}

TEST_F(CrashGuardTest, InstallKeepsPreviousHandlersAndUninstallRestoresThem) {
  InstallHostHandler();
  CrashGuard::install();
  EXPECT_TRUE(CrashGuard::installed());
  EXPECT_GT(CrashReporter::uploaderProcessId(), 0);
  struct sigaction current;
  ASSERT_EQ(0, sigaction(SIGSEGV, nullptr, &current));
  EXPECT_TRUE(current.sa_flags & SA_SIGINFO);
  EXPECT_TRUE(current.sa_flags & SA_ONSTACK);

  CrashGuard::uninstall();
  EXPECT_FALSE(CrashGuard::installed());
  EXPECT_EQ(0, CrashReporter::uploaderProcessId());
  ASSERT_EQ(0, sigaction(SIGSEGV, nullptr, &current));
  // With SA_SIGINFO clear, sa_handler is the member of the action that holds the function, so it
  // can be compared next.
  EXPECT_FALSE(current.sa_flags & SA_SIGINFO);
  EXPECT_EQ(&HostSignalHandler, current.sa_handler);
  // The host handler is back in force at this point and would otherwise stay installed for the
  // rest of the test process.
  signal(SIGSEGV, SIG_DFL);
}

TEST_F(CrashGuardTest, GuardedBodyReturnsItsResult) {
  EXPECT_EQ(5, runGuarded(CrashGuard::kExport, [] { return 5; }));
}

TEST_F(CrashGuardTest, CallExternalFunctionNeedsStoredFunction) {
  // Only the signal number is given. RecordingHostFunction tests info for null before it reads
  // from it.
  ExceptionPointers pointers = {SIGSEGV, nullptr, nullptr};
  setPairValuePtr(kExternalSehExceptionFuncKey, nullptr);
  // With null stored there is nothing to call, and the result is 0. The 7 further down is the host
  // function's own return value handed through.
  EXPECT_EQ(0, engineCallExternalSehExceptionFunc(&pointers, 0, "message"));
  setPairValuePtr(kExternalSehExceptionFuncKey,
                  reinterpret_cast<void*>(&RecordingHostFunction));
  EXPECT_EQ(7, engineCallExternalSehExceptionFunc(&pointers, 3, "message"));
  ExternalCrashFunc stored = nullptr;
  EXPECT_TRUE(CrashGuard::storedHostFunction(&stored));
  EXPECT_EQ(&RecordingHostFunction, stored);
  // The stored value belongs to the whole process, so it is replaced to keep later tests from
  // finding this function.
  setPairValuePtr(kExternalSehExceptionFuncKey, nullptr);
}

}  // namespace
}  // namespace Engine
