// How the shell functions start a file: a Windows program ("MZ") through the
// deployment's runner, an executable directly, anything else as a document
// through QDesktopServices or not at all. GUI thread for documents.
#ifndef CVGAME30_PROGRAM_STARTER_H_
#define CVGAME30_PROGRAM_STARTER_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

enum class StartTarget { kProgramOrDocument, kProgramOnly };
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
  // With kUntilEnded: stops the wait early, leaving the program running.
  std::function<bool()> stop;
};

// Starts the request; true when the program started or the document was
// handed to the desktop.
bool StartFile(const StartRequest& request);

// How a program run by RunProgram ended its wait.
enum class RunOutcome { kNotStarted, kStartedLate, kEnded, kTimedOut, kStopped };

// Starts |request| as a program only (never a document; request.wait and
// request.target are not read) and waits for it to end: a start that took
// longer than |start_limit| counts as kStartedLate and is not waited for;
// else the wait lasts at most |finish_limit| or until request.stop returns
// true. A program not waited for to its end keeps running and is reaped
// later. Any thread.
RunOutcome RunProgram(const StartRequest& request,
                      std::chrono::milliseconds start_limit,
                      std::chrono::milliseconds finish_limit);

// The desktop's opener of URLs.
extern const char kXdgOpen[];

// Sends http, https and file URLs to |opener| (a program started detached
// with the URL as its argument). Call after the application object exists;
// a second call replaces the opener.
void InstallDesktopUrlHandlers(const std::string& opener = kXdgOpen);

#endif  // CVGAME30_PROGRAM_STARTER_H_
