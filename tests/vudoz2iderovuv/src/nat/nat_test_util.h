// Helpers of the peer network's tests: running the I/O service on the test
// thread until something holds, an engine stand-in behind ExchangeInterface
// that records log lines, and a raw rendezvous login of another client.
#ifndef TESTS_VUDOZ2IDEROVUV_SRC_NAT_NAT_TEST_UTIL_H_
#define TESTS_VUDOZ2IDEROVUV_SRC_NAT_NAT_TEST_UTIL_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>

#include "p2p/exchange_interface.h"
#include "tests/support/protobuf_wire.h"
#include "tests/support/rendezvous_server.h"

namespace nat_test {

// Runs |io| on this thread until |done| holds; false after |timeout|.
inline bool RunUntil(boost::asio::io_service& io,
                     const std::function<bool()>& done,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    if (io.run_one_for(std::chrono::milliseconds(20)) == 0 && io.stopped())
      io.restart();
  }
  return true;
}

// The engine as the peer network sees it: a configuration, a log and the
// bandwidth calls.
class FakeExchange : public ql::nat::ExchangeInterface {
 public:
  void get_task_list(std::vector<uint64>& ids) override {}
  void get_config(ql::nat::peer_config& config) override {
    config.client_id = client_id;
    config.cis_list = servers;
  }
  void get_bbm(ql::nat::bbm_record& record) override {}
  bool alloc_block(ql::nat::alloc_record& record) override { return false; }
  bool read_block(ql::nat::read_block_record& record) override { return false; }
  void write_block(ql::nat::write_block_record& record) override {}
  void request_download_bytes(IDownloadThrottleable*, unsigned) override { ++requests; }
  void cancel_request_download_bytes(IDownloadThrottleable*) override { ++cancels; }
  void request_send_bytes(IUploadThrottleable*, unsigned) override { ++requests; }
  void cancel_request_send_bytes(IUploadThrottleable*) override { ++cancels; }
  void add_download_bytes(uint64, unsigned) override {}
  void add_upload_bytes(uint64, unsigned) override {}
  void output_message(const char* text) override {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(text);
  }

  size_t Count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t count = 0;
    for (const std::string& line : lines)
      count += line.compare(0, prefix.size(), prefix) == 0;
    return count;
  }

  uint64 client_id = 55;
  std::vector<P2SPServerParam> servers;
  int requests = 0;
  int cancels = 0;
  std::mutex mutex;
  std::vector<std::string> lines;
};

// Logs client |client_id| holding |task| in to |server| over a socket of its
// own, as another engine would; true once the server has answered.
inline bool LoginOtherClient(test::RendezvousServer* server,
                             uint64 client_id,
                             uint64 task) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(server->port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return false;
  }
  test::WireWriter entry;
  entry.Varint(1, client_id);
  entry.Varint(3, 0x0A000001);
  entry.Varint(4, 4000);
  test::WireWriter login;
  login.Varint(1, 1);
  login.Bytes(2, entry.data());
  login.Varint(3, task);
  const std::string frame = test::PeerFrame(2, login.data());
  bool ok = send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(frame.size());
  char header[6];
  ok = ok && recv(fd, header, sizeof(header), MSG_WAITALL) == sizeof(header);
  close(fd);
  return ok;
}

}  // namespace nat_test

#endif  // TESTS_VUDOZ2IDEROVUV_SRC_NAT_NAT_TEST_UTIL_H_
