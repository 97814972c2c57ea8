// nginx_serve: serves a folder with nginx on 127.0.0.1 until SIGINT or SIGTERM,
// for benchmarks and manual end-to-end runs (test::NginxServer as a program).
//
//   nginx_serve --root DIR [--port-file FILE] [--workers N]
//               [--no-access-log | --access-log FILE] [--rate-limit BYTES_PER_S]
//
// --access-log logs every request to FILE (nginx's "combined" format: the
// status and the body bytes sent follow the request line), appending.
// --rate-limit sends each response at that rate at most (nginx's limit_rate,
// 32 KiB at a time).
//
// Prints the server's base URL once it accepts connections, and writes the
// port number to FILE then (written whole, by rename). Exit status 0 after a
// clean stop, 1 on bad arguments, 2 when nginx cannot be started.

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "tests/support/nginx_server.h"
#include "tests/support/test_support.h"

namespace {

const char kUsage[] =
    "usage: nginx_serve --root DIR [--port-file FILE] [--workers N]\n"
    "                   [--no-access-log | --access-log FILE] [--rate-limit "
    "BYTES_PER_S]\n";

}  // namespace

int main(int argc, char** argv) {
  std::string root, port_file;
  test::NginxServerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--root" && i + 1 < argc) {
      root = argv[++i];
    } else if (arg == "--port-file" && i + 1 < argc) {
      port_file = argv[++i];
    } else if (arg == "--workers" && i + 1 < argc) {
      options.worker_processes = atoi(argv[++i]);
    } else if (arg == "--rate-limit" && i + 1 < argc) {
      options.rate_limit = atoll(argv[++i]);
      options.send_chunk = 32768;
    } else if (arg == "--no-access-log") {
      options.access_log = false;
    } else if (arg == "--access-log" && i + 1 < argc) {
      options.access_log_file = argv[++i];
      // nginx would take a relative path below its own private folder.
      if (options.access_log_file[0] != '/') {
        char* here = getcwd(nullptr, 0);
        options.access_log_file =
            std::string(here ? here : ".") + "/" + options.access_log_file;
        free(here);
      }
    } else {
      fputs(kUsage, stderr);
      return 1;
    }
  }
  if (root.empty() || options.worker_processes < 1) {
    fputs(kUsage, stderr);
    return 1;
  }
  options.worker_connections = 4096;

  // The signals are taken by sigwait below, also while nginx starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &signals, nullptr);

  test::NginxServer server(root, options);
  if (!server.Start()) {
    fprintf(stderr, "nginx_serve: %s\n", server.error().c_str());
    return 2;
  }
  // The port file is written before the port is printed, so that whoever
  // waits for the printed line finds it.
  if (!port_file.empty()) {
    if (!test::WriteFileWhole(port_file, std::to_string(server.port()) + "\n")) {
      fprintf(stderr, "nginx_serve: cannot write %s\n", port_file.c_str());
      return 2;
    }
  }
  printf("%s\n", server.Url("").c_str());
  fflush(stdout);
  int signal_number = 0;
  sigwait(&signals, &signal_number);
  server.Stop();
  return 0;
}
