// ql::nat::tracert: a task's trace-route worker. Its peer manager offers it
// the task's known peers on each tick (I/O thread); about once a second the
// worker thread measures, for each peer behind a NAT whose hop count is still
// 0, the IP hops to the peer's public address with an ICMP trace-route, and
// hands the measured entries to a delivery that posts them to the I/O
// service (the root's set_peer_list). The worker never waits on the I/O
// thread; after shutdown() it delivers nothing more.
//
// Hold it by std::shared_ptr (controlled_module). offer_peers and shutdown
// run on the I/O thread; trace and measure_pass on the worker thread.
#ifndef NAT_TRACERT_H_
#define NAT_TRACERT_H_

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/basictypes.h"
#include "base/threading/thread_checker.h"
#include "nat/controlled_module.h"
#include "p2p/protocol/peer_messages.h"
#include "platform/icmp.h"

namespace ql {
namespace nat {

class root;

// How a trace-route worker probes and paces itself.
struct tracert_options {
  // The send and receive time-out of each probe.
  std::chrono::milliseconds probe_timeout{100};
  // The pause after a time-exceeded answer, before the next probe.
  std::chrono::milliseconds probe_pause{100};
  // The pause after each measuring pass.
  unsigned interval_ms = controlled_module::kDefaultInterval;
  // Opens the probe socket of one trace (its argument: the send time-out in
  // milliseconds); null when none may be opened.
  std::function<std::unique_ptr<platform::IcmpProbeTransport>(int)> open_transport =
      platform::OpenIcmpProbeTransport;
};

class tracert : public controlled_module {
 public:
  // The size of an echo request: the ICMP header, a time stamp and 32 bytes
  // of data.
  static const int kPacketSize = 44;
  // The highest TTL a trace probes with.
  static const int kMaxHops = 30;

  typedef tracert_options options;
  // Takes the measured entries of a pass, on the worker thread; posts, never
  // blocks.
  typedef std::function<void(const std::deque<PeerEntry>&)> delivery;

  tracert(uint64 task_id, delivery deliver, const options& settings = options());
  ~tracert() override;

  // A started worker for task |task_id| with |owner|'s trace options, whose
  // measured entries reach |owner|'s set_peer_list on its I/O service; null
  // when no thread could be started (the task then goes without hop counts).
  static std::shared_ptr<tracert> start_for(root* owner, uint64 task_id);

  // I/O thread: the task's known peers, for the next pass (a newer offer
  // replaces one not taken yet).
  void offer_peers(std::deque<PeerEntry> peers);
  // I/O thread: ends the worker for good. Nothing is delivered once this has
  // begun; waits up to |seconds| (0: no limit) for the loop to end and says
  // whether it has.
  bool shutdown(unsigned seconds);

  // Back to the state before a trace: no socket, ttl_ 1.
  void reset();
  // One trace-route to |host| (IPv4 text, also one-part as "3232235777", or
  // a host name), leaving the hop count in ttl().
  void trace(const std::string& host);
  // One pass over the peers offered last.
  void measure_pass();

  int ttl() const { return ttl_; }

 protected:
  bool on_start() override;
  bool work() override;

 private:
  // What a probe came to.
  enum class probe_result { kAnswered, kTimedOut, kFailed };

  // Waits for the answer to the probe with |sequence|, skipping what does not
  // match it.
  probe_result await_answer(uint16 sequence, platform::IcmpProbeAnswer* answer);
  bool matches(const platform::IcmpProbeAnswer& answer, uint16 sequence) const;
  void build_request();
  // The pass goes on: not shut down, no stop requested.
  bool keep_going() const { return running_ && !stop_requested(); }

  const options options_;
  // The probe socket of the current trace.
  std::unique_ptr<platform::IcmpProbeTransport> sock_;
  // The traced host and the sender of the last answer, network byte order.
  uint32 dest_;
  uint32 from_;
  int packet_size_;
  int max_hops_;
  int ttl_;
  std::array<uint8, 1024> send_buf_;
  // This worker's own: over a raw socket the replies to other workers'
  // probes arrive too, and carry theirs.
  const uint16 identifier_;
  uint32 seq_;
  int timeout_;
  bool done_;
  std::deque<PeerEntry> to_measure_;
  std::deque<PeerEntry> measured_;
  std::deque<PeerEntry> fetched_;
  const uint64 task_id_;
  // Hop counts measured so far by client id, with the address they were
  // measured to: an entry offered again with ttl 0 (its result not applied
  // yet, or reported anew) gets the same count without a new trace.
  std::map<uint64, std::pair<uint32, uint32>> hops_;

  // Guards what the I/O thread hands over and the delivery.
  std::mutex lock_;
  std::deque<PeerEntry> offered_;
  bool has_offer_;
  delivery deliver_;

  // The I/O thread's calls, and the worker's (the first thread that traces).
  base::ThreadChecker io_checker_;
  base::ThreadChecker worker_checker_;
};

}  // namespace nat
}  // namespace ql

#endif  // NAT_TRACERT_H_
