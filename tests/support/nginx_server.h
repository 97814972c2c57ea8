// A real web server for download tests and benchmarks: the system's nginx
// binary, started as a child process of this process, serving one folder on
// 127.0.0.1 at a free ephemeral port.
//
// Each server has a private prefix folder (its configuration, pid file, logs
// and temporary folders) below the temporary root, removed when the object
// goes away. nginx runs in the foreground as a process group of its own and as
// the current user; with more than one worker process its master keeps the
// current user too (also as root), so it can always read the private folders.
// Range requests (206, 416), keep-alive and sendfile are on. Nothing but
// 127.0.0.1 is ever listened on.
//
//   test::NginxServer server(folder.path());
//   ASSERT_TRUE(server.Start()) << server.error();
//   Fetch(server.Url("/file.bin"));
//
// Not thread-safe; Start and Stop belong to the thread that owns the object.
// The destructor stops the server: QUIT (graceful), TERM after the stop
// time-out, KILL of the whole group as the last resort; the process is always
// reaped.
#ifndef TESTS_SUPPORT_NGINX_SERVER_H_
#define TESTS_SUPPORT_NGINX_SERVER_H_

#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <string>

namespace test {

class ScopedTempFolder;

struct NginxServerOptions {
  // The nginx program.
  std::string binary = "/usr/sbin/nginx";
  // 1 runs nginx as one process (no master); more runs a master with that
  // many worker processes.
  int worker_processes = 1;
  int worker_connections = 1024;
  // Whether requests are logged to AccessLog() (nginx's "combined" format,
  // which includes the body bytes sent).
  bool access_log = true;
  // With access_log, the file the requests are logged to instead of the
  // server's private one (it must not contain '$' or control characters);
  // AccessLog() then reads it.
  std::string access_log_file;
  // Bytes per second each response is sent at most ("limit_rate"; nginx may
  // send one second's budget at once); 0 for no limit.
  int64_t rate_limit = 0;
  // The most a response sends in one go ("sendfile_max_chunk"); with
  // rate_limit, nginx then waits until the rate allows what it sent, so a
  // fast reader is never more than this far behind. 0 for nginx's default.
  int64_t send_chunk = 0;
  // How long Start waits for the server to accept connections, and Stop for
  // a graceful end before it ends nginx the fast way.
  int start_timeout_ms = 10000;
  int stop_timeout_ms = 5000;
};

class NginxServer {
 public:
  // |root| is the folder served at "/"; it must exist when Start is called
  // and may not contain '$' or control characters.
  explicit NginxServer(const std::string& root);
  NginxServer(const std::string& root, const NginxServerOptions& options);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // Whether the default nginx program exists and can be run.
  static bool IsAvailable();

  // Writes the configuration, starts nginx and waits until it accepts
  // connections. False with error() set when it cannot; a port taken by
  // someone else in the meantime is retried with another one. Calling it on
  // a running server does nothing and returns true.
  bool Start();

  // Ends nginx (see above). Harmless when it is not running; Start may be
  // called again afterwards and picks a new port.
  void Stop();

  bool running() const { return pid_ > 0; }
  // The port and process of the running server; 0 when not running.
  int port() const { return port_; }
  pid_t pid() const { return pid_ > 0 ? pid_ : 0; }
  // "http://127.0.0.1:<port>" + |path| (|path| should start with '/').
  std::string Url(const std::string& path) const;
  const std::string& root() const { return root_; }
  // Why the last Start failed.
  const std::string& error() const { return error_; }

  // The server's private folder and log texts ("" before the first Start).
  const std::string& prefix() const;
  std::string ErrorLog() const;
  std::string AccessLog() const;

 private:
  bool StartOnce(int port, bool* port_taken);
  bool WriteConfig(int port);
  // Ends the process started last: QUIT, after |timeout_ms| TERM, and KILL
  // of its group when that fails too. Always reaps it; returns its wait
  // status.
  int EndProcess(int timeout_ms);
  // Sends |signal_number| and waits up to |timeout_ms| for the process to end
  // (leaving it to be reaped); whether it ended.
  bool SignalAndWait(int signal_number, int timeout_ms);

  const std::string root_;
  const NginxServerOptions options_;
  std::unique_ptr<ScopedTempFolder> prefix_;
  pid_t pid_ = 0;
  int port_ = 0;
  // What "nginx -V" printed, read once.
  std::string build_options_;
  std::string error_;
};

// The response body bytes that the "combined" access log |log| records for
// the GET requests of |path| (with any query), and the number of those
// requests in |*requests|.
int64_t BodyBytesSent(const std::string& log, const std::string& path, int* requests);

}  // namespace test

#endif  // TESTS_SUPPORT_NGINX_SERVER_H_
