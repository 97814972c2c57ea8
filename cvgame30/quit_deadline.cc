#include "cvgame30/quit_deadline.h"

#include <unistd.h>

#include <string>
#include <thread>

void EndProcessAfter(std::chrono::milliseconds limit, int exit_code) {
  // Made here, not by the thread: the thread touches nothing that the
  // process's exit handlers destroy.
  const std::string said = "the quit did not end the program within " +
                           std::to_string(limit.count()) + " ms: it ends now\n";
  std::thread([limit, exit_code, said] {
    std::this_thread::sleep_for(limit);
    (void)!write(STDERR_FILENO, said.data(), said.size());
    _exit(exit_code);
  }).detach();
}
