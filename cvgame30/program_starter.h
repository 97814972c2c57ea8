// How the shell functions start a file: a Windows program ("MZ") through the
// deployment's runner, an executable directly, anything else as a document
// through QDesktopServices or not at all. GUI thread for documents.
#ifndef CVGAME30_PROGRAM_STARTER_H_
#define CVGAME30_PROGRAM_STARTER_H_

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

// Sends http, https and file URLs to xdg-open, started detached. Call once
// after the application object exists.
void InstallDesktopUrlHandlers();

#endif  // CVGAME30_PROGRAM_STARTER_H_
