// account_serve: the account server double on 127.0.0.1 until SIGINT or
// SIGTERM, for manual and end-to-end runs of the desktop program
// (test::AccountServerDouble with its auto-responder, as a program).
//
//   account_serve [--port-file FILE] [--account NAME DIGEST UID]...
//
// Each --account admits NAME whose login sends DIGEST (the desktop program
// sends the MD5 of the name followed by the password, in hexadecimal) and
// gives it the user id UID; every other login is refused. Token requests of a
// logged-in name succeed. Prints "port N" once it accepts connections, then
// one line per request it read (type, user name, game id; never a password),
// and writes the port number to FILE (written whole, by rename). A started
// Quillon finds it through QUILLON_ACCOUNT_PORT. Exit status 0 after a clean
// stop, 1 on bad arguments, 2 when it cannot listen or write FILE.

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "tests/support/account_server_double.h"
#include "tests/support/test_support.h"

namespace {

const char kUsage[] =
    "usage: account_serve [--port-file FILE] [--account NAME DIGEST UID]...\n";

const char* RequestName(uint8_t type) {
  switch (type) {
    case 2:
      return "login";
    case 4:
      return "logout";
    case 6:
      return "token";
    case 8:
      return "business-token";
    default:
      return "frame";
  }
}

void PrintRequest(const test::AccountRequest& request) {
  if (!request.decoded) {
    printf("connection %d: undecoded frame of type %u\n", request.connection,
           request.type);
  } else {
    printf("connection %d: %s user=%s gameid=%lld\n", request.connection,
           RequestName(request.type), request.Text("username").c_str(),
           static_cast<long long>(request.Number("gameid")));
  }
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string port_file;
  test::AccountServerDouble::CredentialTable accounts;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port-file" && i + 1 < argc) {
      port_file = argv[++i];
    } else if (arg == "--account" && i + 3 < argc) {
      test::AccountServerDouble::Account account;
      const std::string name = argv[++i];
      account.password = argv[++i];
      char* end = nullptr;
      const long uid = strtol(argv[++i], &end, 10);
      if (name.empty() || *end != '\0' || uid <= 0 || uid > INT32_MAX) {
        fputs(kUsage, stderr);
        return 1;
      }
      account.userid = static_cast<int32_t>(uid);
      accounts[name] = account;
    } else {
      fputs(kUsage, stderr);
      return 1;
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &signals, nullptr);

  test::AccountServerDouble server;
  if (server.port() == 0) {
    fputs("account_serve: cannot listen on 127.0.0.1\n", stderr);
    return 2;
  }
  server.SetAutoResponder(accounts);
  // The port file is written before the port is printed, so that whoever
  // waits for the printed line finds it.
  if (!port_file.empty()) {
    if (!test::WriteFileWhole(port_file, std::to_string(server.port()) + "\n")) {
      fprintf(stderr, "account_serve: cannot write %s\n", port_file.c_str());
      return 2;
    }
  }
  printf("port %u\n", server.port());
  fflush(stdout);
  // Prints the requests as they come, a fifth of a second apart at most,
  // until a signal ends the server.
  size_t printed = 0;
  const timespec step = {0, 200 * 1000 * 1000};
  for (;;) {
    const int got = sigtimedwait(&signals, nullptr, &step);
    const std::vector<test::AccountRequest> requests = server.requests();
    for (; printed < requests.size(); ++printed)
      PrintRequest(requests[printed]);
    if (got > 0)
      break;
    if (got < 0 && errno != EAGAIN && errno != EINTR)
      return 2;
  }
  return 0;
}
