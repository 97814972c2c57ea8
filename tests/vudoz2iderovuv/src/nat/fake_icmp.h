// A scripted network for trace-route tests: ICMP probe transports whose
// probes are recorded and answered as a script says, without a socket.
// Transports are used on a trace-route worker's thread; the test thread
// reads the record and waits for probes.
#ifndef TESTS_VUDOZ2IDEROVUV_SRC_NAT_FAKE_ICMP_H_
#define TESTS_VUDOZ2IDEROVUV_SRC_NAT_FAKE_ICMP_H_

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "nat/tracert.h"
#include "platform/icmp.h"

namespace nat_test {

// What happens to one probe.
enum class Hop {
  kEchoReply,     // the traced host answers
  kTimeExceeded,  // a router on the way answers
  kUnreachable,   // a router says the host cannot be reached
  kSilence,       // nothing comes back
  kSendTimeout,   // the send times out
  kSendError,     // the send fails
};

// One probe as sent.
struct Probe {
  uint32_t destination;  // network byte order
  int ttl;
  uint16_t identifier;
  uint16_t sequence;
  std::vector<uint8_t> bytes;
};

class FakeIcmpNetwork : public std::enable_shared_from_this<FakeIcmpNetwork> {
 public:
  // What happens to a probe with |ttl| to |destination| (network order).
  std::function<Hop(uint32_t destination, int ttl)> script = [](uint32_t, int) {
    return Hop::kEchoReply;
  };
  // Answers that arrive before the genuine one, made from it (|genuine| is
  // what the answer to the probe looks like).
  std::function<std::vector<platform::IcmpProbeAnswer>(
      const platform::IcmpProbeAnswer& genuine)>
      noise;
  // The transport is a datagram socket's: the system owns the identifier and
  // answers carry the one it chose (kSystemIdentifier).
  bool system_identifier = false;
  static const uint16_t kSystemIdentifier = 0xBEEF;
  // No socket may be opened.
  bool open_fails = false;

  // Trace options that open transports on this network.
  ql::nat::tracert_options Options(
      std::chrono::milliseconds probe_pause = std::chrono::milliseconds(0),
      unsigned interval_ms = 1) {
    ql::nat::tracert_options options;
    options.probe_pause = probe_pause;
    options.interval_ms = interval_ms;
    std::shared_ptr<FakeIcmpNetwork> self = shared_from_this();
    options.open_transport = [self](int) { return self->Open(); };
    return options;
  }

  std::unique_ptr<platform::IcmpProbeTransport> Open();

  std::vector<Probe> probes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return probes_;
  }
  // Waits until |count| probes were sent; false after 20 s.
  bool WaitForProbes(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return probes_.size() >= count; });
  }
  void Record(const Probe& probe) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      probes_.push_back(probe);
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Probe> probes_;
};

class FakeIcmpTransport : public platform::IcmpProbeTransport {
 public:
  explicit FakeIcmpTransport(std::shared_ptr<FakeIcmpNetwork> network)
      : network_(std::move(network)) {}

  bool ChecksIdentifier() const override { return network_->system_identifier; }
  bool SetTtl(int ttl) override {
    ttl_ = ttl;
    return true;
  }
  platform::IcmpSendResult Send(uint32_t destination,
                                const void* packet,
                                size_t size) override {
    Probe probe;
    probe.destination = destination;
    probe.ttl = ttl_;
    probe.bytes.assign(static_cast<const uint8_t*>(packet),
                       static_cast<const uint8_t*>(packet) + size);
    memcpy(&probe.identifier, probe.bytes.data() + 4, 2);
    memcpy(&probe.sequence, probe.bytes.data() + 6, 2);
    if (network_->system_identifier)
      probe.identifier = FakeIcmpNetwork::kSystemIdentifier;
    network_->Record(probe);

    const Hop hop = network_->script(destination, ttl_);
    if (hop == Hop::kSendTimeout)
      return platform::IcmpSendResult::kTimedOut;
    if (hop == Hop::kSendError) {
      errno = ENETUNREACH;
      return platform::IcmpSendResult::kFailed;
    }
    platform::IcmpProbeAnswer genuine;
    genuine.target = destination;
    genuine.identifier = probe.identifier;
    genuine.sequence = probe.sequence;
    // Routers on the way are 10.0.0.<ttl>.
    genuine.from = htonl(0x0A000000u | static_cast<uint32_t>(ttl_));
    switch (hop) {
      case Hop::kEchoReply:
        genuine.type = platform::kIcmpTypeEchoReply;
        genuine.from = destination;
        break;
      case Hop::kTimeExceeded:
        genuine.type = platform::kIcmpTypeTimeExceeded;
        break;
      case Hop::kUnreachable:
        genuine.type = platform::kIcmpTypeDestinationUnreachable;
        genuine.code = 1;
        break;
      default:
        break;
    }
    if (network_->noise) {
      for (const platform::IcmpProbeAnswer& answer : network_->noise(genuine))
        pending_.push_back(answer);
    }
    if (hop != Hop::kSilence)
      pending_.push_back(genuine);
    return platform::IcmpSendResult::kSent;
  }
  platform::IcmpReceiveResult Receive(int timeout_ms,
                                      platform::IcmpProbeAnswer* answer) override {
    if (pending_.empty())
      return platform::IcmpReceiveResult::kTimedOut;
    *answer = pending_.front();
    pending_.pop_front();
    return platform::IcmpReceiveResult::kAnswer;
  }

 private:
  std::shared_ptr<FakeIcmpNetwork> network_;
  int ttl_ = 64;
  std::deque<platform::IcmpProbeAnswer> pending_;
};

inline std::unique_ptr<platform::IcmpProbeTransport> FakeIcmpNetwork::Open() {
  if (open_fails) {
    errno = EPERM;
    return nullptr;
  }
  return std::unique_ptr<platform::IcmpProbeTransport>(
      new FakeIcmpTransport(shared_from_this()));
}

// Trace options whose probes never get an answer: peer-manager tests that
// are not about hop counts send no ICMP.
inline ql::nat::tracert_options SilentTraceOptions() {
  std::shared_ptr<FakeIcmpNetwork> network = std::make_shared<FakeIcmpNetwork>();
  network->script = [](uint32_t, int) { return Hop::kSilence; };
  return network->Options();
}

}  // namespace nat_test

#endif  // TESTS_VUDOZ2IDEROVUV_SRC_NAT_FAKE_ICMP_H_
