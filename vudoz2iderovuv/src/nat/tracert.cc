#include "nat/tracert.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <system_error>

#include "base/logging.h"
#include "nat/root.h"

namespace ql {
namespace nat {

namespace {

// Echo request layout: type, code, checksum, identifier, sequence, time
// stamp, data. The identifier, sequence and time stamp are written in the
// machine's byte order; the checksum high byte first.
const size_t kTypeOffset = 0;
const size_t kChecksumOffset = 2;
const size_t kIdentifierOffset = 4;
const size_t kSequenceOffset = 6;
const size_t kStampOffset = 8;
const size_t kDataOffset = 12;
const uint8 kDataByte = 0x45;

// Hop counts remembered at most before the memory starts over.
const size_t kMaxRemembered = 1000;

uint32 MonotonicMilliseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint32>(static_cast<uint64>(now.tv_sec) * 1000 +
                             static_cast<uint64>(now.tv_nsec) / 1000000);
}

// |host| as an IPv4 address in network byte order: IPv4 text in any form the
// classic parser accepts, else the first address a lookup gives.
bool ResolveIPv4(const std::string& host, uint32* address) {
  in_addr parsed;
  if (inet_aton(host.c_str(), &parsed)) {
    *address = parsed.s_addr;
    return true;
  }
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
    return false;
  *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return true;
}

}  // namespace

tracert::tracert(uint64 task_id, delivery deliver, const options& settings)
    : options_(settings),
      dest_(0),
      from_(0),
      packet_size_(kPacketSize),
      max_hops_(kMaxHops),
      ttl_(1),
      send_buf_(),
      identifier_(platform::NewIcmpEchoIdentifier()),
      seq_(0),
      timeout_(static_cast<int>(settings.probe_timeout.count())),
      done_(false),
      task_id_(task_id),
      has_offer_(false),
      deliver_(std::move(deliver)) {
  interval_ = settings.interval_ms;
  worker_checker_.DetachFromThread();
}

tracert::~tracert() = default;

// static
std::shared_ptr<tracert> tracert::start_for(root* owner, uint64 task_id) {
  boost::asio::io_service& io_service = owner->io_service();
  delivery deliver = [&io_service, owner,
                      task_id](const std::deque<PeerEntry>& measured) {
    io_service.post([owner, task_id, measured] {
      // Queued handlers of a stopped engine are dropped, never run; this is
      // only a guard against a root that is gone.
      if (root::getSingletonPtr() == owner)
        owner->set_peer_list(task_id, measured);
    });
  };
  std::shared_ptr<tracert> worker =
      std::make_shared<tracert>(task_id, std::move(deliver), owner->trace_options());
  if (!worker->start()) {
    owner->output_message("[Nat]: trace-route worker of tid[%lld] not started!\n",
                          static_cast<long long>(task_id));
    return nullptr;
  }
  return worker;
}

void tracert::offer_peers(std::deque<PeerEntry> peers) {
  DCHECK(io_checker_.CalledOnValidThread());
  std::lock_guard<std::mutex> lock(lock_);
  offered_.swap(peers);
  has_offer_ = true;
}

bool tracert::shutdown(unsigned seconds) {
  DCHECK(io_checker_.CalledOnValidThread());
  {
    std::lock_guard<std::mutex> lock(lock_);
    deliver_ = nullptr;
  }
  running_ = false;
  return stop(seconds);
}

bool tracert::on_start() {
  reset();
  return true;
}

bool tracert::work() {
  measure_pass();
  pause(std::chrono::milliseconds(interval_));
  return true;
}

void tracert::reset() {
  sock_.reset();
  ttl_ = 1;
  max_hops_ = kMaxHops;
  dest_ = 0;
  timeout_ = static_cast<int>(options_.probe_timeout.count());
  done_ = false;
}

void tracert::measure_pass() {
  DCHECK(worker_checker_.CalledOnValidThread());
  measured_.clear();
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (!has_offer_)
      return;
    fetched_.clear();
    fetched_.swap(offered_);
    has_offer_ = false;
  }
  to_measure_ = fetched_;
  while (!to_measure_.empty() && keep_going()) {
    PeerEntry entry = to_measure_.front();
    to_measure_.pop_front();
    if (!entry.nat() || entry.ttl() != 0)
      continue;
    auto known = hops_.find(entry.client_id());
    if (known != hops_.end() && known->second.first == entry.public_ip()) {
      entry.set_ttl(known->second.second);
    } else {
      reset();
      trace(std::to_string(entry.public_ip()));
      if (!keep_going())
        break;
      entry.set_ttl(static_cast<uint32>(ttl_));
      if (hops_.size() >= kMaxRemembered)
        hops_.clear();
      hops_[entry.client_id()] = std::make_pair(entry.public_ip(), entry.ttl());
    }
    measured_.push_back(entry);
  }
  sock_.reset();
  if (measured_.empty() || !keep_going())
    return;
  std::lock_guard<std::mutex> lock(lock_);
  if (deliver_)
    deliver_(measured_);
}

void tracert::build_request() {
  send_buf_.fill(0);
  send_buf_[kTypeOffset] = platform::kIcmpTypeEchoRequest;
  memcpy(&send_buf_[kIdentifierOffset], &identifier_, sizeof(identifier_));
  memset(&send_buf_[kDataOffset], kDataByte, kPacketSize - kDataOffset);
}

void tracert::trace(const std::string& host) {
  DCHECK(worker_checker_.CalledOnValidThread());
  // A failure before the first probe leaves ttl_ at 1.
  if (!ResolveIPv4(host, &dest_))
    return;
  sock_ = options_.open_transport(timeout_);
  if (!sock_)
    return;
  packet_size_ = kPacketSize;
  build_request();
  while (ttl_ < max_hops_ && !done_ && !stop_requested()) {
    ++ttl_;
    // Without the option the probe goes with the system's TTL: the trace
    // still ends.
    sock_->SetTtl(ttl_);
    const uint16 sequence = static_cast<uint16>(seq_++);
    const uint32 stamp = MonotonicMilliseconds();
    send_buf_[kChecksumOffset] = send_buf_[kChecksumOffset + 1] = 0;
    memcpy(&send_buf_[kSequenceOffset], &sequence, sizeof(sequence));
    memcpy(&send_buf_[kStampOffset], &stamp, sizeof(stamp));
    const uint16 checksum = platform::InternetChecksum(send_buf_.data(), packet_size_);
    send_buf_[kChecksumOffset] = static_cast<uint8>(checksum >> 8);
    send_buf_[kChecksumOffset + 1] = static_cast<uint8>(checksum);

    switch (sock_->Send(dest_, send_buf_.data(), static_cast<size_t>(packet_size_))) {
      case platform::IcmpSendResult::kSent:
        break;
      case platform::IcmpSendResult::kTimedOut:
        continue;
      case platform::IcmpSendResult::kFailed:
        return;
    }
    platform::IcmpProbeAnswer answer;
    switch (await_answer(sequence, &answer)) {
      case probe_result::kAnswered:
        break;
      case probe_result::kTimedOut:
        // Nothing came back from this far: the last hop that answered.
        if (ttl_ > 1)
          --ttl_;
        return;
      case probe_result::kFailed:
        return;
    }
    from_ = answer.from;
    // An echo reply, an unreachable or any other answer ends the trace; a
    // router on the way says time exceeded.
    done_ = answer.type != platform::kIcmpTypeTimeExceeded;
    if (!done_)
      pause(options_.probe_pause);
  }
}

tracert::probe_result tracert::await_answer(uint16 sequence,
                                            platform::IcmpProbeAnswer* answer) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return probe_result::kTimedOut;
    switch (sock_->Receive(static_cast<int>(left.count()), answer)) {
      case platform::IcmpReceiveResult::kAnswer:
        if (matches(*answer, sequence))
          return probe_result::kAnswered;
        break;
      case platform::IcmpReceiveResult::kTimedOut:
        return probe_result::kTimedOut;
      case platform::IcmpReceiveResult::kFailed:
        return probe_result::kFailed;
    }
  }
}

bool tracert::matches(const platform::IcmpProbeAnswer& answer, uint16 sequence) const {
  if (answer.sequence != sequence || answer.target != dest_)
    return false;
  // A datagram socket's system put its own identifier in and routed the
  // answer to this socket by it.
  return sock_->ChecksIdentifier() || answer.identifier == identifier_;
}

}  // namespace nat
}  // namespace ql
