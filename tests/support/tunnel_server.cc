/*
 * Accepts connections on one thread and serves each on its own thread, which reads framed probes
 * until a read or a send fails. mutex_ guards the descriptor and thread lists that AcceptLoop
 * fills and Stop drains. Stop first shuts the sockets down to wake blocked threads, then joins
 * them, and only then closes the descriptors.
 */
#include "tests/support/tunnel_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/account_wire.h"
#include "tests/support/peer_wire.h"
#include "tests/support/rendezvous_server.h"

namespace test {

namespace {

const int kPublicPortRequest = 16;
const int kPublicPortResponse = 17;

}  // namespace

TunnelServer::TunnelServer() = default;

TunnelServer::~TunnelServer() {
  Stop();
}

bool TunnelServer::Start() {
  listen_fd_ = ListenOnLoopback(0, &port_);
  if (listen_fd_ < 0)
    return false;
  accept_thread_ = std::thread(&TunnelServer::AcceptLoop, this);
  return true;
}

void TunnelServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    if (listen_fd_ >= 0)
      shutdown(listen_fd_, SHUT_RDWR);
    for (int fd : fds_)
      shutdown(fd, SHUT_RDWR);
  }
  if (accept_thread_.joinable())
    accept_thread_.join();
  // Joining happens outside the lock; the accept thread has ended by now, so no thread is added
  // after the swap.
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    threads.swap(threads_);
  }
  for (std::thread& thread : threads)
    thread.join();
  // With the serving threads joined, no descriptor number can be reused while one still reads from
  // it.
  for (int fd : fds_)
    close(fd);
  fds_.clear();
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    listen_fd_ = -1;
  }
}

P2SPServerParam TunnelServer::Param(int32_t id, int32_t isp) const {
  return LoopbackServerParam(id, port_, isp);
}

void TunnelServer::AcceptLoop() {
  AcceptEach(listen_fd_, [this](int fd, uint32 ip, uint16 port) {
    // Checking stopping_ under the lock Stop holds means a connection is either listed before Stop
    // shuts the list down or refused here.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_)
      return false;
    fds_.push_back(fd);
    threads_.emplace_back(&TunnelServer::Serve, this, fd, ip, port);
    return true;
  });
}

void TunnelServer::Serve(int fd, uint32 ip, uint16 port) {
  int type = 0;
  std::string body;
  bool bad = false;
  while (ReadPeerFrame(fd, 64 * 1024, &type, &body, &bad)) {
    std::vector<WireField> fields;
    if (type != kPublicPortRequest || !ParseWireFields(body, &fields)) {
      Record("message type=" + std::to_string(type));
      continue;
    }
    last_seen_port_ = port;
    // The address is in host order: 0x7F000001 is recorded as 127.0.0.1. Recording comes before
    // the mode check, so unanswered probes are seen too.
    Record("probe client=" + std::to_string(WireVarint(fields, 2)) +
           " version=" + std::to_string(WireVarint(fields, 1)) +
           " from=" + std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xFF) +
           "." + std::to_string((ip >> 8) & 0xFF) + "." + std::to_string(ip & 0xFF) +
           ":" + std::to_string(port));
    const Mode mode = mode_;
    if (mode == Mode::kSilent)
      continue;
    WireWriter response;
    // Field 1 is 1 in kError mode and 0 otherwise; the address and port are sent either way.
    response.Varint(1, mode == Mode::kError ? 1 : 0).Varint(2, ip).Varint(3, port);
    if (!SendAllBytes(fd, PeerFrame(kPublicPortResponse, response.bytes())))
      break;
  }
  Record("closed");
}

}  // namespace test
