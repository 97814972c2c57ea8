// How the shell functions start a file: a Windows program ("MZ") through the
// deployment's runner, an executable directly, anything else as a document
// through QDesktopServices or not at all. A start that fails says why, and
// every caller (the launcher, the install worker, the updater hand-over)
// reads that one answer. GUI thread for documents.
#ifndef CVGAME30_PROGRAM_STARTER_H_
#define CVGAME30_PROGRAM_STARTER_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.h"

class QObject;
struct PathLookAnswer;

enum class StartTarget { kProgramOrDocument, kProgramOnly };

// Why a file did not start.
enum class StartFailure {
  kNone,            // it started
  kFileMissing,     // no file at the path
  kNoRunner,        // a Windows program, and no runner is set
  kRunnerUnusable,  // the runner set is no program this user can run
  kNotPermitted,    // the system does not let this user run the file
  kNotAProgram,     // no program this system can run (nor a document to open)
  kNoResources,     // the system had no memory or process left
  kSystemError,     // any other refusal of the system
  // The program's own look program, which makes every start
  // (platform/look_program.h), is missing or damaged (ELIBACC).
  kLookProgramFailed,
};

// The answer of a start: whether the file started and, when not, why.
struct StartResult {
  StartFailure failure = StartFailure::kNone;
  // The errno of a start the system refused; 0 when nothing was tried.
  int system_error = 0;
  // The runner that was needed or tried, for a Windows program.
  std::string runner;
  // With StartWait::kUntilEnded: how the program ended (its waitpid()
  // status) when the wait saw it end; none when the wait was stopped.
  std::optional<int> wait_status;

  bool started() const { return failure == StartFailure::kNone; }
  explicit operator bool() const { return started(); }
};

// Why |path| did not start when |runner| is the deployment's runner and the
// system's start left |start_errno| (0: the start was not tried).
StartFailure StartFailureOf(const std::string& path,
                            const std::string& runner,
                            int start_errno);
enum class StartWait { kDetached, kUntilEnded };

// The argument vector that starts |path| with |arguments|, or nothing when
// the file is no program or a Windows program has no |runner|.
std::optional<std::vector<std::string>> ProgramArgv(
    const std::string& path,
    const std::vector<std::string>& arguments,
    const std::string& runner);

struct StartRequest {
  std::string path;
  std::vector<std::string> arguments;
  std::string folder;
  StartTarget target = StartTarget::kProgramOrDocument;
  StartWait wait = StartWait::kDetached;
  // With kUntilEnded: stops the wait early, leaving the program running,
  // or gives up a start whose exec did not come yet (ECANCELED; its program
  // never runs).
  std::function<bool()> stop;
};

// Starts the request; started when the program started or the document was
// handed to the desktop, else the cause.
[[nodiscard]] StartResult StartFile(const StartRequest& request);
// StartFile of a file that is |kind| as a look at it made in a child process
// found it (PathLook with classify; FileKindOf): this process reads nothing
// of the file's folder. Any thread.
[[nodiscard]] StartResult StartFileOfKind(const StartRequest& request,
                                          platform::FileKind kind);

// How a program run by RunProgram ended its wait.
enum class RunOutcome { kNotStarted, kStartedLate, kEnded, kTimedOut, kStopped };
struct RunResult {
  RunOutcome outcome = RunOutcome::kNotStarted;
  // With kNotStarted: why.
  StartResult start;
  // With kEnded: how it ended (the waitpid() status).
  int wait_status = 0;
};

// Starts |request| as a program only (never a document; request.wait and
// request.target are not read) and waits for it to end: a start whose exec
// did not come within |start_limit| (its folder does not answer) is given
// up as kStartedLate, and one still waiting at request.stop as kStopped:
// its program never runs (platform::Start); else the wait lasts at most
// |finish_limit| or until request.stop returns true. A program not waited
// for to its end keeps running and is reaped later. Any thread.
RunResult RunProgram(const StartRequest& request,
                     std::chrono::milliseconds start_limit,
                     std::chrono::milliseconds finish_limit);
// RunProgram of a file that is |kind| as a look at it made in a child
// process found it (PathLook with classify; FileKindOf): this process reads
// nothing of the file's folder.
RunResult RunLookedAtProgram(const StartRequest& request,
                             platform::FileKind kind,
                             std::chrono::milliseconds start_limit,
                             std::chrono::milliseconds finish_limit);

// What the file a look with |classify| answered for is to the starter.
platform::FileKind FileKindOf(const PathLookAnswer& look);

// Starts |request| without waiting (request.wait is not read), as StartFile
// does, the file being |kind| as a look at it made in a child process found
// it (PathLook with classify; FileKindOf): this process reads nothing of the
// file or its folder, which may sit on a share that does not answer. A
// document is handed to the desktop and a file that cannot be started is
// answered at once; a program's start, whose child enters the program's
// folder before its exec, is waited for on a thread of its own, and |done|
// hears it on |context|'s thread (never while the folder does not answer,
// nor once |context| is gone). GUI thread.
void StartLookedAtFile(QObject* context,
                       const StartRequest& request,
                       platform::FileKind kind,
                       std::function<void(const StartResult&)> done);

// The desktop's opener of URLs.
extern const char kXdgOpen[];

// Sends http, https and file URLs to |opener| (a program started detached
// with the URL as its argument). Call after the application object exists;
// a second call replaces the opener.
void InstallDesktopUrlHandlers(const std::string& opener = kXdgOpen);

#endif  // CVGAME30_PROGRAM_STARTER_H_
