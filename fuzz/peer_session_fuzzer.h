// The peer session fuzz targets' common part: arbitrary frames, in any order,
// fed to an accepted peer session after a valid handshake for a known task,
// the way another engine would send them: over a connected socket into
// ql::nat::client, whose read path bounds every frame, asks for download
// bytes for block data, and hands each message to its handlers (peer lists,
// relays, bitmaps, block requests and answers). Block requests are answered
// from an engine stand-in that serves only held blocks; answers must name the
// session's task and a block it asked for. The peer either drains what the
// session writes or reads none of it; either way the session's queue stays
// within its bound. At the end every completion must have let go of the
// session and its registration must be gone. Single-threaded, like the fuzz
// programs.
#ifndef FUZZ_PEER_SESSION_FUZZER_H_
#define FUZZ_PEER_SESSION_FUZZER_H_

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <google/protobuf/stubs/logging.h>
#include <boost/asio/io_service.hpp>

#include "nat/client.h"
#include "nat/root.h"
#include "p2p/protocol/peer_messages.h"

namespace peer_session_fuzz {

inline void Check(bool condition) {
  if (!condition)
    __builtin_trap();
}

const uint64 kTask = 1;
const uint64 kPeerId = 77;
const size_t kBlocks = 20;
const uint32 kLastBlock = 1000;

// The engine as the session sees it: one task of 20 blocks, the even ones
// held; no bandwidth limit.
class Engine : public ql::nat::ExchangeInterface {
 public:
  void get_task_list(std::vector<uint64>& ids) override { ids.push_back(kTask); }
  void get_config(ql::nat::peer_config& config) override { config.client_id = 5; }
  void get_bbm(ql::nat::bbm_record& record) override {
    record.bbm.clear();
    if (record.task_id == kTask) {
      for (size_t i = 0; i < kBlocks; ++i)
        record.bbm.push_back(i % 2 == 0 ? 8 : 0);
    }
  }
  bool alloc_block(ql::nat::alloc_record& record) override {
    if (record.task_id != kTask)
      return false;
    for (size_t i = 1; i < kBlocks && i < record.peer_bbm_length; i += 2) {
      if (record.peer_bbm[i] >= 4) {
        record.index = static_cast<int>(i);
        return true;
      }
    }
    record.index = -1;
    return false;
  }
  bool read_block(ql::nat::read_block_record& record) override {
    record.data.clear();
    if (record.task_id != kTask || record.index >= kBlocks || record.index % 2 != 0)
      return false;
    record.data.assign(record.index == kBlocks - 1 ? kLastBlock : 32768, 'd');
    return true;
  }
  void write_block(ql::nat::write_block_record& record) override {
    Check(record.task_id == kTask);
    Check(record.index >= 0 && static_cast<size_t>(record.index) < kBlocks);
    Check(!record.data.empty() && record.data.size() <= 32768);
  }
  void request_download_bytes(IDownloadThrottleable* requester, unsigned bytes) override {
    requester->OnDownloadQuota(bytes);
  }
  void cancel_request_download_bytes(IDownloadThrottleable*) override {}
  void request_send_bytes(IUploadThrottleable* requester, unsigned bytes) override {
    requester->OnUploadQuota(bytes);
  }
  void cancel_request_send_bytes(IUploadThrottleable*) override {}
  void add_download_bytes(uint64 task_id, unsigned bytes) override {
    Check(task_id == kTask && bytes <= 32816);
  }
  void add_upload_bytes(uint64 task_id, unsigned) override { Check(task_id == kTask); }
};

inline std::string HandshakeFrame() {
  PeerConnectHandShakeRequestMessage message;
  PeerEntry* entry = message.mutable_client();
  entry->set_client_id(kPeerId);
  entry->set_nat_ip(0x7F000001);
  entry->set_nat_port(1);
  message.set_task_id(kTask);
  const Packet packet = Packet::Encode(&message);
  return std::string(packet.bytes().begin(), packet.bytes().end());
}

struct Fixture {
  Fixture() : root(io, &engine, ql::nat::root::public_address_callback()) {
    google::protobuf::SetLogHandler(nullptr);
    root.start();
    root.add_download(kTask);
  }
  boost::asio::io_service io;
  Engine engine;
  ql::nat::root root;
  const std::string handshake = HandshakeFrame();
};

// How the fuzzed peer treats what the session writes to it.
enum class PeerReads {
  kAlways,  // drains it as it comes
  kNever,   // reads nothing: the session's answers pile up
};

// Nothing the session has queued goes beyond the queue's bound.
inline void CheckQueueBound(const ql::nat::client& session) {
  Check(session.queued_frames() <= ql::nat::client::kMaxQueuedFrames);
}

// Sends |bytes| while the session reads them and, unless |reads| is kNever,
// drains what it writes.
inline void Feed(Fixture* fixture,
                 int fd,
                 const std::string& bytes,
                 ql::nat::client* session,
                 PeerReads reads) {
  char sink[65536];
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0)
      sent += static_cast<size_t>(n);
    else if (n < 0 && errno != EAGAIN)
      break;
    while (reads == PeerReads::kAlways && recv(fd, sink, sizeof(sink), 0) > 0) {
    }
    fixture->io.poll();
    fixture->io.restart();
    CheckQueueBound(*session);
    if (!session->socket().is_open())
      break;
  }
}

// One fuzz input: a handshake, then |data| as the peer's bytes.
inline int RunPeerSession(const uint8_t* data, size_t size, PeerReads reads) {
  static Fixture* fixture = new Fixture;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return 0;
  boost::shared_ptr<ql::nat::client> session(
      new ql::nat::client(&fixture->root, true, 0));
  if (reads == PeerReads::kNever) {
    // Small socket buffers: the answers the peer leaves unread reach the
    // session's own queue soon.
    const int small = 4096;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  }
  session->socket().assign(boost::asio::ip::tcp::v4(), fds[0]);
  session->start_read();
  fcntl(fds[1], F_SETFL, O_NONBLOCK);

  Feed(fixture, fds[1], fixture->handshake, session.get(), reads);
  Check(session->registered());
  Feed(fixture, fds[1], std::string(reinterpret_cast<const char*>(data), size),
       session.get(), reads);

  shutdown(fds[1], SHUT_WR);
  char sink[65536];
  while (session->socket().is_open() && fixture->io.run_one() > 0) {
    CheckQueueBound(*session);
    while (reads == PeerReads::kAlways && recv(fds[1], sink, sizeof(sink), 0) > 0) {
    }
  }
  session->close();
  // The root's step timer stays armed: run what is ready only.
  for (int turn = 0; turn < 1000 && session.use_count() > 1; ++turn) {
    fixture->io.poll();
    fixture->io.restart();
  }
  close(fds[1]);

  Check(!session->registered());
  Check(session.use_count() == 1);
  session.reset();
  Check(fixture->root.find_client(kTask, kPeerId) == nullptr);
  return 0;
}

}  // namespace peer_session_fuzz

#endif  // FUZZ_PEER_SESSION_FUZZER_H_
