// A tunnel server double on 127.0.0.1: it reads public-port probes
// (PublicPortRequestMessage) and answers each with the address and port it
// saw the connection come from, or stays silent, or answers with an error.
// Records (LineRecorder) "probe client=<id> version=<v> from=<ip>:<port>"
// per probe.
//
// Threads of its own (one per connection); every method may be called from
// any thread.
#ifndef TESTS_SUPPORT_TUNNEL_SERVER_H_
#define TESTS_SUPPORT_TUNNEL_SERVER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/basictypes.h"
#include "tests/support/line_recorder.h"
#include "vudoz2iderovuv/src/engineInterface.h"

namespace test {

class TunnelServer : public LineRecorder {
 public:
  enum class Mode { kAnswer, kSilent, kError };

  TunnelServer();
  ~TunnelServer();
  TunnelServer(const TunnelServer&) = delete;
  TunnelServer& operator=(const TunnelServer&) = delete;

  bool Start();
  void Stop();
  uint16 port() const { return port_; }
  P2SPServerParam Param(int32_t id = 1, int32_t isp = 0) const;
  void set_mode(Mode mode) { mode_ = mode; }

  // The port the last probe came from.
  uint16 last_seen_port() const { return last_seen_port_; }

 private:
  void AcceptLoop();
  void Serve(int fd, uint32 ip, uint16 port);

  int listen_fd_ = -1;
  uint16 port_ = 0;
  std::atomic<Mode> mode_{Mode::kAnswer};
  std::atomic<uint16> last_seen_port_{0};
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::vector<int> fds_;
};

}  // namespace test

#endif  // TESTS_SUPPORT_TUNNEL_SERVER_H_
