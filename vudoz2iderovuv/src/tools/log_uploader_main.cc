// engine_log_uploader: sends the engine's beacon record files to the log
// server (engineRundll32EntryPoint.h).
//
//   engine_log_uploader [--config-url=URL] ["sid:VALUE;"]
//
// The optional first argument replaces the configuration document's built-in
// URL; the other is the entry's command line.
#include <string.h>

#include <string>

#include "base/at_exit.h"
#include "engineRundll32EntryPoint.h"

int main(int argc, char** argv) {
  base::AtExitManager at_exit_manager;
  static const char kConfigUrlSwitch[] = "--config-url=";
  int next = 1;
  if (next < argc &&
      strncmp(argv[next], kConfigUrlSwitch, strlen(kConfigUrlSwitch)) == 0) {
    Engine::LogUploader::setConfigurationUrl(argv[next] + strlen(kConfigUrlSwitch));
    ++next;
  }
  engineRundll32EntryPoint(nullptr, nullptr, next < argc ? argv[next] : nullptr, 0);
  return 0;
}
