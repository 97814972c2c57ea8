// quillon_look: the look program (platform/look_program.h). Started by the
// desktop program and its engine library, never by a user: "look ..." looks
// at a path and writes the answer (cvgame30/path_look_program.h); "start
// ..." and "detach ..." start a program in its folder
// (platform::RunLookProgramStart); "checks ..." makes the reads of the
// games' local checks (vudoz2iderovuvdelegate/p2sp_local_checks.h);
// "restored ..." looks at the folders of the downloads restored at the
// start (vudoz2iderovuvdelegate/p2sp_reconcile.h); "folder ..." prepares a
// download's files or deletes them (vudoz2iderovuvdelegate/p2sp_folder_looks.h).
// Everything that may wait on a user's folder happens here, after this
// program's exec. Started once by the program with "serve-starts", it is the
// program's process starter (platform/process_starter.h).
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cvgame30/path_look_program.h"
#include "platform/descriptor_io.h"
#include "platform/look_program.h"
#include "platform/process_starter.h"
#include "vudoz2iderovuvdelegate/p2sp_folder_looks.h"
#include "vudoz2iderovuvdelegate/p2sp_local_checks.h"
#include "vudoz2iderovuvdelegate/p2sp_reconcile.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!arguments.empty() && arguments.size() <= 2 &&
      arguments[0] == platform::kProcessStarterMode) {
    int socket = platform::kStarterSocketDescriptor;
    if (arguments.size() == 2) {
      char* end = nullptr;
      const long named = strtol(arguments[1].c_str(), &end, 10);
      if (arguments[1].empty() || *end != '\0' || named <= STDERR_FILENO ||
          named > 1 << 20)
        return 2;
      socket = static_cast<int>(named);
    }
    return platform::RunProcessStarter(socket);
  }
  if (!arguments.empty() && arguments[0] == kPathLookMode) {
    const std::optional<PathLookRequest> request = ParsePathLookArguments(arguments);
    if (!request)
      return 2;
    const std::string answer = FormatPathLookAnswer(LookAtPath(*request));
    return platform::WriteAll(platform::kLookAnswerDescriptor, answer.data(),
                              answer.size())
               ? 0
               : 1;
  }
  if (!arguments.empty() && arguments[0] == p2sp::kLookChecksMode)
    return p2sp::run_look_checks(arguments);
  if (!arguments.empty() && arguments[0] == p2sp::kLookRestoredMode)
    return p2sp::run_look_restored(arguments);
  if (!arguments.empty() && arguments[0] == p2sp::kLookFolderMode)
    return p2sp::run_look_folder(arguments);
  return platform::RunLookProgramStart(arguments);
}
