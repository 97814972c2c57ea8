// Helpers of the peer network's tests: running the I/O service on the test
// thread until something holds, an engine stand-in behind ExchangeInterface
// that records log lines, and peer frames written out by hand.
#ifndef TESTS_VUDOZ2IDEROVUV_SRC_NAT_NAT_TEST_UTIL_H_
#define TESTS_VUDOZ2IDEROVUV_SRC_NAT_NAT_TEST_UTIL_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_service.hpp>

#include "gtest/gtest.h"
#include "nat/download.h"
#include "nat/local_peer.h"
#include "nat/root.h"
#include "p2p/exchange_interface.h"
#include "tests/support/account_wire.h"
#include "tests/support/peer_wire.h"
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

// Stops |root| as an engine does, runs |io| until its downloads are gone,
// and lets it go; nothing when it is null.
inline void StopAndRelease(boost::asio::io_service& io,
                           std::unique_ptr<ql::nat::root>& root) {
  if (!root)
    return;
  root->stop();
  EXPECT_TRUE(RunUntil(io, [&] { return root->downloads_deleted(); }));
  root->release();
  root.reset();
}

// Short periods for tests: 20 ms steps, a ping every 2 steps, peer-list
// cycles of 5 steps.
inline ql::nat::durations FastDurations() {
  ql::nat::durations timing;
  timing.tick = std::chrono::milliseconds(20);
  timing.reply_timeout = std::chrono::seconds(2);
  timing.connect_timeout = std::chrono::seconds(5);
  timing.ping_ticks = 2;
  timing.peer_list_cycle_ticks = 5;
  return timing;
}

// The engine as the peer network sees it: a configuration, a log and the
// bandwidth calls.
class FakeExchange : public ql::nat::ExchangeInterface {
 public:
  void get_task_list(std::vector<uint64>& ids) override {}
  void get_config(ql::nat::peer_config& config) override {
    config.client_id = client_id;
    config.cis_list = servers;
    config.tunnel_list = tunnels;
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
  std::vector<P2SPServerParam> tunnels;
  int requests = 0;
  int cancels = 0;
  std::mutex mutex;
  std::vector<std::string> lines;
};

// A session as the registry sees it: it counts what the manager asks of it.
class FakeSession : public ql::nat::peer_session {
 public:
  explicit FakeSession(uint64 id,
                       int64 last_recv = 0,
                       bool dialled_here = false,
                       bool live = true)
      : id_(id), last_recv_(last_recv), dialled_here_(dialled_here), live_(live) {}
  uint64 remote_client_id() const override { return id_; }
  void close() override { ++closes; }
  int64 last_recv() const override { return last_recv_; }
  void send_BBMRequest() override { ++bitmap_requests; }
  void ask_again() override { ++asked_again; }
  bool relay_request(const NatToPeerRequestMessage& request) override { return true; }
  void trans_nat2peer(const PeerEntry& target, uint16 public_port) override {
    traversals.push_back(std::make_pair(target.client_id(), public_port));
  }
  bool dialled_here() const override { return dialled_here_; }
  bool live() const override { return live_; }

  int closes = 0;
  int bitmap_requests = 0;
  int asked_again = 0;
  // Target client id and public port of each traversal asked for.
  std::vector<std::pair<uint64, uint16>> traversals;

 private:
  uint64 id_;
  int64 last_recv_;
  bool dialled_here_;
  bool live_;
};

// A peer entry as the wire carries it.
inline std::string EntryBytes(uint64 client_id, bool handshake = false) {
  test::WireWriter entry;
  entry.Varint(1, client_id).Varint(3, 0x7F000001).Varint(4, 9).Varint(5, 0x7F000001);
  entry.Varint(6, 9);
  if (handshake)
    entry.Varint(9, 1);
  return entry.bytes();
}

inline std::string HandshakeFrame(uint64 client_id, uint64 task_id) {
  test::WireWriter request;
  request.String(1, EntryBytes(client_id)).Varint(2, task_id);
  return test::PeerFrame(10, request.bytes());
}

inline std::string PeerListFrame(uint64 task_id, const std::vector<uint64>& ids) {
  test::WireWriter response;
  response.Varint(1, 0).Varint(2, task_id);
  for (uint64 id : ids)
    response.String(3, EntryBytes(id, true));
  return test::PeerFrame(5, response.bytes());
}

inline std::string BitmapRequestFrame(uint64 task_id) {
  test::WireWriter request;
  request.Varint(1, task_id);
  return test::PeerFrame(12, request.bytes());
}

}  // namespace nat_test

#endif  // TESTS_VUDOZ2IDEROVUV_SRC_NAT_NAT_TEST_UTIL_H_
