#include "tests/support/nginx_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

extern char** environ;

namespace test {

namespace {

using Clock = std::chrono::steady_clock;

// |path| taken from the working folder when it is relative.
std::string AbsolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/')
    return path;
  std::vector<char> buffer(4096);
  if (!getcwd(buffer.data(), buffer.size()))
    return path;
  return std::string(buffer.data()) + "/" + path;
}

const int kPortAttempts = 8;
// How long a fast stop may take after a graceful one timed out.
const int kTerminateTimeoutMs = 2000;

// The temporary folders of the http modules; each needs a directive unless
// the binary was built without its module.
const char* const kTempPathModules[][2] = {
    {"", "client_body_temp_path"},    {"proxy", "proxy_temp_path"},
    {"fastcgi", "fastcgi_temp_path"}, {"uwsgi", "uwsgi_temp_path"},
    {"scgi", "scgi_temp_path"},
};

void SleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A port on 127.0.0.1 that nobody listens on right now.
int PickFreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return 0;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

bool AcceptsConnections(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool connected =
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return connected;
}

// Text that nginx reads back unchanged as one quoted parameter; false for
// text it would expand ('$') or that cannot stand in a configuration.
bool QuoteForConfig(const std::string& text, std::string* quoted) {
  quoted->assign(1, '"');
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '$')
      return false;
    if (c == '"' || c == '\\')
      quoted->push_back('\\');
    quoted->push_back(c);
  }
  quoted->push_back('"');
  return true;
}

// The build options the binary reports ("nginx -V"); "" when it cannot run.
std::string BuildOptions(const std::string& binary, const std::string& scratch) {
  unlink(scratch.c_str());
  const pid_t pid = SpawnWithOutput({binary, "-V"}, scratch, true);
  if (pid <= 0)
    return std::string();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return ReadFile(scratch);
}

// The last lines of a log text, for error messages.
std::string Tail(const std::string& text) {
  const size_t kLimit = 2000;
  return text.size() <= kLimit ? text : text.substr(text.size() - kLimit);
}

}  // namespace

NginxServer::NginxServer(const std::string& root)
    : NginxServer(root, NginxServerOptions()) {}

NginxServer::NginxServer(const std::string& root, const NginxServerOptions& options)
    : root_(AbsolutePath(root)), options_(options) {}

NginxServer::~NginxServer() {
  Stop();
}

// static
bool NginxServer::IsAvailable() {
  return access(NginxServerOptions().binary.c_str(), X_OK) == 0;
}

bool NginxServer::Start() {
  if (running())
    return true;
  error_.clear();
  struct stat st;
  if (stat(root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error_ = "the folder to serve does not exist: " + root_;
    return false;
  }
  if (!prefix_) {
    prefix_.reset(new ScopedTempFolder());
    if (prefix_->path().empty()) {
      error_ = "cannot create a temporary folder";
      return false;
    }
  }
  if (build_options_.empty())
    build_options_ = BuildOptions(options_.binary, prefix_->Child("build-options.txt"));
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    const int port = PickFreePort();
    if (port == 0) {
      error_ = "no free port on 127.0.0.1";
      return false;
    }
    bool port_taken = false;
    if (StartOnce(port, &port_taken))
      return true;
    if (!port_taken)
      return false;
  }
  return false;
}

bool NginxServer::StartOnce(int port, bool* port_taken) {
  *port_taken = false;
  if (!WriteConfig(port))
    return false;
  const std::string folder = prefix_->path();
  const std::string pid_file = folder + "/nginx.pid";
  unlink(pid_file.c_str());
  pid_ = SpawnWithOutput({options_.binary, "-p", folder + "/", "-c",
                          folder + "/nginx.conf", "-e", folder + "/error.log"},
                         folder + "/output.log", true);
  if (pid_ <= 0) {
    pid_ = 0;
    error_ = "cannot start " + options_.binary;
    return false;
  }

  // nginx writes its pid file once its listening socket is open.
  const std::string own_pid = std::to_string(pid_);
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(options_.start_timeout_ms);
  while (Clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      const std::string log = ReadFile(folder + "/output.log") + ErrorLog();
      *port_taken = log.find("Address already in use") != std::string::npos;
      error_ =
          "nginx ended at start (status " + std::to_string(status) + "): " + Tail(log);
      return false;
    }
    std::string written = ReadFile(pid_file);
    while (!written.empty() && (written.back() == '\n' || written.back() == '\r'))
      written.pop_back();
    if (written == own_pid && AcceptsConnections(port)) {
      port_ = port;
      return true;
    }
    SleepMs(5);
  }
  EndProcess(0);
  error_ = "nginx did not accept connections in time: " +
           Tail(ReadFile(folder + "/output.log") + ErrorLog());
  return false;
}

bool NginxServer::WriteConfig(int port) {
  const std::string folder = prefix_->path();
  std::string root, prefix, access_log;
  if (!QuoteForConfig(root_, &root) || !QuoteForConfig(folder, &prefix) ||
      !QuoteForConfig(options_.access_log_file, &access_log)) {
    error_ = "a path nginx cannot take: " + root_ + ", " + folder + " or " +
             options_.access_log_file;
    return false;
  }
  // A path in the private folder, quoted ("folder" + "/name").
  auto in_prefix = [&prefix](const std::string& name) {
    return prefix.substr(0, prefix.size() - 1) + "/" + name + "\"";
  };

  const bool master = options_.worker_processes > 1;
  std::string config;
  config += "daemon off;\n";
  config += master ? "master_process on;\n" : "master_process off;\n";
  config += "worker_processes " + std::to_string(master ? options_.worker_processes : 1) +
            ";\n";
  if (master && geteuid() == 0) {
    // Workers would otherwise drop to an account that may not read our
    // private folders.
    const passwd* user = getpwuid(geteuid());
    const group* group = getgrgid(getegid());
    if (user && group)
      config += std::string("user ") + user->pw_name + " " + group->gr_name + ";\n";
  }
  config += "pid " + in_prefix("nginx.pid") + ";\n";
  config += "lock_file " + in_prefix("nginx.lock") + ";\n";
  config += "error_log " + in_prefix("error.log") + " warn;\n";
  config += "events {\n  worker_connections " +
            std::to_string(options_.worker_connections) + ";\n}\n";
  config += "http {\n";
  config += "  types { text/html html; }\n  default_type application/octet-stream;\n";
  if (!options_.access_log)
    config += "  access_log off;\n";
  else if (options_.access_log_file.empty())
    config += "  access_log " + in_prefix("access.log") + ";\n";
  else
    config += "  access_log " + access_log + ";\n";
  for (const auto& module : kTempPathModules) {
    const std::string name = module[0];
    if (!name.empty() &&
        build_options_.find("--without-http_" + name + "_module") != std::string::npos) {
      continue;
    }
    const std::string directive = module[1];
    config += "  " + directive + " " + in_prefix("temp-" + directive) + ";\n";
  }
  config += "  sendfile on;\n  tcp_nopush on;\n";
  if (options_.rate_limit > 0)
    config += "  limit_rate " + std::to_string(options_.rate_limit) + ";\n";
  if (options_.send_chunk > 0)
    config += "  sendfile_max_chunk " + std::to_string(options_.send_chunk) + ";\n";
  config += "  keepalive_timeout 60s;\n  keepalive_requests 100000;\n";
  config += "  server_tokens off;\n";
  config += "  server {\n";
  config += "    listen 127.0.0.1:" + std::to_string(port) + ";\n";
  config += "    server_name localhost;\n";
  config += "    root " + root + ";\n";
  config += "    location / { }\n";
  config += "  }\n}\n";
  if (!WriteFile(folder + "/nginx.conf", config)) {
    error_ = "cannot write the nginx configuration";
    return false;
  }
  return true;
}

void NginxServer::Stop() {
  if (!running())
    return;
  EndProcess(options_.stop_timeout_ms);
}

int NginxServer::EndProcess(int timeout_ms) {
  if (pid_ <= 0)
    return 0;
  // A graceful stop waits for running requests; a fast one ends the workers
  // at once, and the master still reaps them. Only when both fail is the
  // whole group killed.
  if (!SignalAndWait(SIGQUIT, timeout_ms))
    SignalAndWait(SIGTERM, kTerminateTimeoutMs);
  kill(-pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = 0;
  port_ = 0;
  return status;
}

bool NginxServer::SignalAndWait(int signal_number, int timeout_ms) {
  kill(pid_, signal_number);
  // Waits without reaping: while the process is a zombie its group id cannot
  // be taken by anyone else, so the group kill that follows reaches only
  // what is left of nginx.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    if (waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid == pid_) {
      return true;
    }
    if (Clock::now() >= deadline)
      return false;
    SleepMs(2);
  }
}

std::string NginxServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

const std::string& NginxServer::prefix() const {
  static const std::string kNone;
  return prefix_ ? prefix_->path() : kNone;
}

std::string NginxServer::ErrorLog() const {
  return prefix_ ? ReadFile(prefix_->Child("error.log")) : std::string();
}

std::string NginxServer::AccessLog() const {
  if (!options_.access_log_file.empty())
    return ReadFile(options_.access_log_file);
  return prefix_ ? ReadFile(prefix_->Child("access.log")) : std::string();
}

int64_t BodyBytesSent(const std::string& log, const std::string& path, int* requests) {
  // A request line in quotes, then the status and the body bytes:
  //   "GET /files/a.bin?x=1 HTTP/1.1" 206 32768 "-" ...
  const std::string start = "\"GET " + path;
  int64_t bytes = 0;
  *requests = 0;
  size_t line_start = 0;
  while (line_start < log.size()) {
    size_t line_end = log.find('\n', line_start);
    if (line_end == std::string::npos)
      line_end = log.size();
    const std::string line = log.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    const size_t at = line.find(start);
    if (at == std::string::npos)
      continue;
    const char after = line[at + start.size()];
    const size_t request_end = line.find("\" ", at + 1);
    if ((after != ' ' && after != '?') || request_end == std::string::npos)
      continue;
    // After the request: the status, then the body bytes.
    const size_t status_end = line.find(' ', request_end + 2);
    if (status_end == std::string::npos)
      continue;
    bytes += strtoll(line.c_str() + status_end + 1, nullptr, 10);
    ++*requests;
  }
  return bytes;
}

}  // namespace test
