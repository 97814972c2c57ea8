// Feeds arbitrary byte streams to the account client's read path as a server
// would send them: a real loopback connection, the input written and the
// sending side shut, and the client's I/O service run on this thread until
// the client stops reading. Every stream must end in exactly one read failure
// or unknown-message report, every callback must carry consistent values,
// and nothing may crash or hang.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <google/protobuf/stubs/logging.h>

#include "au/client_impl.h"
#include "au/io_service.h"

namespace {

void Check(bool condition) {
  if (!condition)
    __builtin_trap();
}

class CheckingDelegate : public au::client_delagete, public au::client_analytics {
 public:
  void on_logout(au::ErrorCode code, const std::string&, size_t status) override {
    Check(code == (status == 3 ? au::au_ok : au::au_refused));
  }
  void on_login(au::ErrorCode code,
                const std::string& username,
                int userid,
                size_t status,
                au::STRU_AULOGINUSERINFO* info) override {
    Check(code == (status == 0 ? au::au_ok : au::au_refused));
    if (code == au::au_ok)
      Check(info->username == username && info->userid == userid);
    else
      Check(info->username.empty() && info->userid == 0);
  }
  void on_token(au::ErrorCode code,
                const std::string&,
                int,
                const std::string&,
                size_t status) override {
    Check(code == (status == 6 ? au::au_ok : au::au_refused));
  }
  void on_bussiness_token(au::ErrorCode code,
                          const std::string&,
                          int,
                          const std::string&,
                          size_t status,
                          int,
                          const std::string&) override {
    Check(code == (status == 6 ? au::au_ok : au::au_refused));
  }
  void on_error(int pkgType, au::ErrorCode code, size_t errcode) override {
    Check(pkgType == -1 && errcode == 0);
    Check(code == au::au_read_header_failed || code == au::au_read_body_failed ||
          code == au::au_unknown_message);
    ++stops;
  }
  void login(const std::string&, const std::string&) override {}
  void logout(const std::string&) override {}

  int stops = 0;
};

struct Harness {
  Harness() {
    google::protobuf::SetLogHandler(nullptr);
    listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    Check(bind(listen_fd, reinterpret_cast<sockaddr*>(&address), size) == 0);
    Check(listen(listen_fd, 16) == 0);
    Check(getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &size) == 0);
    port = ntohs(address.sin_port);
    au::client_options options;
    options.analytics = &delegate;
    client.reset(new au::client_impl(&service, &delegate, options));
  }

  // Runs the I/O service on this thread until |done| or |limit| passes.
  template <class Done>
  bool RunUntil(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      service.service().restart();
      service.service().run_one_for(std::chrono::milliseconds(100));
    }
    return true;
  }

  au::io_service service;  // its thread is never started: this thread runs it
  CheckingDelegate delegate;
  std::unique_ptr<au::client_impl> client;
  int listen_fd = -1;
  uint16_t port = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* harness = new Harness;
  Harness& h = *harness;
  h.delegate.stops = 0;

  h.client->connect("127.0.0.1", h.port);
  int server_fd = -1;
  Check(h.RunUntil([&] {
    server_fd = accept4(h.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    return server_fd >= 0;
  }));
  size_t written = 0;
  bool shut = false;
  char drain[4096];
  // Writes the stream as the socket takes it (the client answers heartbeats,
  // which are drained), then shuts the sending side.
  Check(h.RunUntil([&] {
    while (read(server_fd, drain, sizeof(drain)) > 0) {
    }
    if (written < size) {
      const ssize_t n = send(server_fd, data + written, size - written, MSG_NOSIGNAL);
      if (n > 0)
        written += static_cast<size_t>(n);
    }
    if (written == size && !shut)
      shut = shutdown(server_fd, SHUT_WR) == 0 || true;
    return h.delegate.stops > 0;
  }));
  Check(h.delegate.stops == 1);

  linger reset = {1, 0};
  setsockopt(server_fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  close(server_fd);
  h.client->close(0);
  h.service.service().restart();
  h.service.service().poll();
  Check(h.delegate.stops == 1);
  return 0;
}
