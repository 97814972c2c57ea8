// engine_crash_uploader: the crash guard's helper process. The engine starts
// it before any fault, with one end of a socket pair as its standard input
// and output; after a crash it uploads the dump named on its input. See
// Engine::CrashReporter::runUploaderHelper.
#include <unistd.h>

#include "base/at_exit.h"
#include "engineCrashReporter.h"

int main() {
  base::AtExitManager at_exit_manager;
  return Engine::CrashReporter::runUploaderHelper(STDIN_FILENO, STDOUT_FILENO);
}
