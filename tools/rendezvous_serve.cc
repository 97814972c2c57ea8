// rendezvous_serve: a rendezvous server double on 127.0.0.1 until SIGINT or
// SIGTERM, for manual and end-to-end runs of engines that find each other
// (test::RendezvousServer as a program).
//
//   rendezvous_serve [--port N] [--port-file FILE] [--quiet]
//
// Prints "port N" once it accepts connections, then every decoded message as
// one line (unless --quiet), and writes the port number to FILE (written
// whole, by rename). Exit status 0 after a clean stop, 1 on bad arguments, 2
// when it cannot listen.

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "tests/support/rendezvous_server.h"
#include "tests/support/test_support.h"

namespace {

const char kUsage[] = "usage: rendezvous_serve [--port N] [--port-file FILE] [--quiet]\n";

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  bool quiet = false;
  std::string port_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = atoi(argv[++i]);
    } else if (arg == "--port-file" && i + 1 < argc) {
      port_file = argv[++i];
    } else if (arg == "--quiet") {
      quiet = true;
    } else {
      fputs(kUsage, stderr);
      return 1;
    }
  }
  if (port < 0 || port > 65535) {
    fputs(kUsage, stderr);
    return 1;
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &signals, nullptr);

  test::RendezvousServer server;
  if (!quiet) {
    server.set_log_hook([](const std::string& line) {
      printf("%s\n", line.c_str());
      fflush(stdout);
    });
  }
  std::string error;
  if (!server.Start(static_cast<uint16>(port), &error)) {
    fprintf(stderr, "rendezvous_serve: %s\n", error.c_str());
    return 2;
  }
  // The port file is written before the port is printed, so that whoever
  // waits for the printed line finds it.
  if (!port_file.empty()) {
    if (!test::WriteFileWhole(port_file, std::to_string(server.port()) + "\n")) {
      fprintf(stderr, "rendezvous_serve: cannot write %s\n", port_file.c_str());
      return 2;
    }
  }
  printf("port %u\n", server.port());
  fflush(stdout);
  int signal_number = 0;
  sigwait(&signals, &signal_number);
  server.Stop();
  return 0;
}
