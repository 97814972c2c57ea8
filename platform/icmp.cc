/*
 * Sends ICMP echo requests over IPv4 and picks out their answers, in two ways. With a handle from
 * IcmpCreateFile, IcmpSendEcho sends one request and blocks until its reply or the time-out. The
 * transport from OpenIcmpProbeTransport sends packets its caller built and reports ICMP errors as
 * well as echo replies, leaving the match with a request to the caller. Both prefer a datagram
 * ICMP socket and fall back to a raw one; the raw flag then decides whether received data starts
 * with an IP header and how errors and identifiers are handled.
 */
#include "platform/icmp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <vector>

// Owned by the caller from IcmpCreateFile until IcmpCloseHandle. It remembers just one sequence
// number and has no lock, so a handle serves one IcmpSendEcho at a time.
struct platform::IcmpFile {
  int fd;
  bool raw;           // a raw socket: we fill in and check the identifier
  uint16_t id;        // echo identifier (a datagram socket's kernel sets its own)
  uint16_t sequence;  // of the last request sent
};

namespace platform {

namespace {

const size_t kIcmpHeaderSize = kIcmpHeaderBytes;
const uint8_t kEchoReply = kIcmpTypeEchoReply;
const uint8_t kEchoRequest = kIcmpTypeEchoRequest;
// The largest IPv4 datagram and the largest IPv4 header.
const size_t kReceiveBufferSize = 65535 + 60;
const size_t kMinIpHeaderSize = 20;

// A datagram ICMP socket where the system allows one (|*raw| false), else a
// raw one; -1 with errno set when neither may be opened.
int OpenIcmpSocket(bool* raw) {
  *raw = false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd >= 0)
    return fd;
  *raw = true;
  return socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
}

// Uses the monotonic clock, so that setting the system time neither stretches a time-out nor
// spoils a round-trip time.
uint64_t NowMicroseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000 +
         static_cast<uint64_t>(now.tv_nsec) / 1000;
}

ErrorCode IpStatusFromErrno(int error) {
  switch (error) {
    case EMSGSIZE:
      return kIpPacketTooBig;
    case ENETUNREACH:
      return kIpDestinationNetUnreachable;
    case EHOSTUNREACH:
      return kIpDestinationHostUnreachable;
    default:
      return kIpGeneralFailure;
  }
}

// Returns 0, IcmpSendEcho's count of replies on failure, so that a check can set the error and
// leave in one statement.
uint32_t Fail(ErrorCode code) {
  SetLastError(code);
  return 0;
}

// The echo reply to our last request in |packet| (|size| bytes as received),
// or null.
const uint8_t* MatchReply(const IcmpFile& file,
                          uint32_t destination,
                          const sockaddr_in& from,
                          const uint8_t* packet,
                          size_t size) {
  size_t offset = 0;
  if (file.raw) {
    // A raw socket passes the IP header and every ICMP packet of the host.
    if (size < 20)
      return nullptr;
    // The low four bits of the first byte give the IP header length in 32-bit words: 0x45 gives 5
    // * 4 = 20 bytes, and 0x4F the largest, 60.
    offset = static_cast<size_t>(packet[0] & 0x0F) * 4;
    if (from.sin_addr.s_addr != destination)
      return nullptr;
  }
  // Checked again with the real offset, since IP options can push the ICMP header beyond the 20
  // bytes tested above.
  if (size < offset + kIcmpHeaderSize)
    return nullptr;
  const uint8_t* icmp = packet + offset;
  if (icmp[0] != kEchoReply || icmp[1] != 0)
    return nullptr;
  const uint16_t id = static_cast<uint16_t>(icmp[4] << 8 | icmp[5]);
  const uint16_t sequence = static_cast<uint16_t>(icmp[6] << 8 | icmp[7]);
  // The sequence rejects a late reply to an earlier request that had already timed out. The
  // identifier is compared on raw sockets only: on a datagram socket the kernel put in its own, so
  // file.id would not match.
  if (sequence != file.sequence || (file.raw && id != file.id))
    return nullptr;
  return icmp;
}

}  // namespace

// Adds the data as big-endian 16-bit words, folds the carries back in and inverts the sum. An echo
// request with identifier 0, sequence 1 and no data sums to 0x0800 + 0x0001 = 0x0801, which gives
// 0xF7FE. The checksum field itself must be zero while this runs.
uint16_t InternetChecksum(const void* data, size_t size) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < size; i += 2)
    sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  // An odd last byte counts as the high half of a word whose low half is zero.
  if (size & 1)
    sum += static_cast<uint32_t>(bytes[size - 1] << 8);
  // Repeated because adding the carry can itself carry: 0x1FFFF becomes 0x10000, then 0x0001.
  while (sum >> 16)
    sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

uint16_t NewIcmpEchoIdentifier() {
  static std::atomic<uint32_t> handed_out(0);
  // The process id sets different processes apart and the counter the handles within one: process
  // 1000 gets 31000, then 31001. The cast keeps the low 16 bits, so values repeat after 65536
  // calls.
  return static_cast<uint16_t>(static_cast<uint32_t>(getpid()) * 31 + handed_out++);
}

IcmpHandle IcmpCreateFile() {
  bool raw = false;
  const int fd = OpenIcmpSocket(&raw);
  if (fd < 0) {
    // Must directly follow the failed open, before another call can change errno.
    SetLastErrorFromErrno();
    return kInvalidIcmpHandle;
  }
  return new IcmpFile{fd, raw, NewIcmpEchoIdentifier(), 0};
}

bool IcmpCloseHandle(IcmpHandle handle) {
  if (handle == kInvalidIcmpHandle) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  // Frees the handle as well as the socket, so the handle must not be used again, not even to
  // close it a second time.
  close(handle->fd);
  delete handle;
  return true;
}

uint32_t IcmpSendEcho(IcmpHandle handle,
                      uint32_t destination,
                      const void* request,
                      uint16_t request_size,
                      void* reply_buffer,
                      uint32_t reply_size,
                      uint32_t timeout_ms) {
  if (handle == kInvalidIcmpHandle)
    return Fail(kErrorInvalidHandle);
  if (!reply_buffer || (request_size && !request))
    return Fail(kErrorInvalidParameter);
  // Requires room for the reply structure and an echo of the whole request. This also keeps the
  // subtraction that computes room below from wrapping around.
  if (reply_size < sizeof(IcmpEchoReply) + request_size)
    return Fail(kIpBufferTooSmall);

  // The vector starts zeroed, which leaves the code byte 0 and the checksum field 0 for
  // InternetChecksum to run over.
  std::vector<uint8_t> packet(kIcmpHeaderSize + request_size);
  // A new number for each request, even if the send fails; after 65535 it wraps to 0.
  ++handle->sequence;
  packet[0] = kEchoRequest;
  packet[4] = static_cast<uint8_t>(handle->id >> 8);
  packet[5] = static_cast<uint8_t>(handle->id);
  packet[6] = static_cast<uint8_t>(handle->sequence >> 8);
  packet[7] = static_cast<uint8_t>(handle->sequence);
  if (request_size)
    memcpy(&packet[kIcmpHeaderSize], request, request_size);
  const uint16_t checksum = InternetChecksum(packet.data(), packet.size());
  packet[2] = static_cast<uint8_t>(checksum >> 8);
  packet[3] = static_cast<uint8_t>(checksum);

  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = destination;
  // Taken before the send, so both the time-out and the round-trip time include it.
  const uint64_t start = NowMicroseconds();
  if (sendto(handle->fd, packet.data(), packet.size(), 0,
             reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0) {
    return Fail(IpStatusFromErrno(errno));
  }

  const uint64_t deadline = start + static_cast<uint64_t>(timeout_ms) * 1000;
  std::vector<uint8_t> received(kReceiveBufferSize);
  for (;;) {
    const uint64_t now = NowMicroseconds();
    // Leaving here at zero remaining matters: a zero SO_RCVTIMEO would mean waiting without limit.
    // With timeout_ms 0 the request is sent and the call times out without reading.
    if (now >= deadline)
      return Fail(kIpRequestTimedOut);
    const uint64_t remaining = deadline - now;
    timeval wait;
    wait.tv_sec = static_cast<time_t>(remaining / 1000000);
    wait.tv_usec = static_cast<suseconds_t>(remaining % 1000000);
    // Set anew on each pass to what is left, so that unrelated packets cannot extend the wait.
    // With a 1000 ms time-out and a stray packet after 300 ms, the next read gets 0 s and 700000
    // us.
    setsockopt(handle->fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));

    sockaddr_in from = {};
    socklen_t from_size = sizeof(from);
    const ssize_t size = recvfrom(handle->fd, received.data(), received.size(), 0,
                                  reinterpret_cast<sockaddr*>(&from), &from_size);
    if (size < 0) {
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return Fail(kIpRequestTimedOut);
      return Fail(IpStatusFromErrno(errno));
    }
    const uint8_t* icmp = MatchReply(*handle, destination, from, received.data(),
                                     static_cast<size_t>(size));
    if (!icmp)
      continue;

    const uint8_t* end = received.data() + size;
    // Cannot go below zero, because MatchReply accepts only packets that hold a full ICMP header.
    size_t data_size = static_cast<size_t>(end - icmp) - kIcmpHeaderSize;
    const size_t room = reply_size - sizeof(IcmpEchoReply);
    // A reply may carry more data than was sent; the excess is cut off to fit the caller's buffer.
    if (data_size > room)
      data_size = room;
    uint8_t* reply_data = static_cast<uint8_t*>(reply_buffer) + sizeof(IcmpEchoReply);
    memcpy(reply_data, icmp + kIcmpHeaderSize, data_size);

    IcmpEchoReply reply = {};
    reply.address = from.sin_addr.s_addr;
    reply.status = kIpSuccess;
    reply.round_trip_time = static_cast<uint32_t>((NowMicroseconds() - start) / 1000);
    reply.data_size = static_cast<uint16_t>(data_size);
    // Points into the caller's own buffer, just behind the structure, so it is valid only as long
    // as that buffer.
    reply.data = reply_data;
    // Built aside and copied in, so reply_buffer needs no particular alignment.
    memcpy(reply_buffer, &reply, sizeof(reply));
    SetLastError(kIpSuccess);
    return 1;
  }
}

// Trace-route probes -----------------------------------------------------------

namespace {

bool IsErrorQuotingItsDatagram(uint8_t type) {
  switch (type) {
    case kIcmpTypeDestinationUnreachable:
    case 4:  // source quench
    case 5:  // redirect
    case kIcmpTypeTimeExceeded:
    case 12:  // parameter problem
      return true;
    default:
      return false;
  }
}

// The identifier and sequence of the echo header at |icmp|.
void ReadEchoFields(const uint8_t* icmp, IcmpProbeAnswer* answer) {
  // Copied as raw bytes, so both fields stay in network byte order and must be compared with
  // values in that order.
  memcpy(&answer->identifier, icmp + 4, 2);
  memcpy(&answer->sequence, icmp + 6, 2);
}

// An echo reply without IP header, as a datagram ICMP socket reads it.
bool ParseEchoReply(const uint8_t* icmp,
                    size_t size,
                    uint32_t from,
                    IcmpProbeAnswer* answer) {
  if (size < kIcmpHeaderSize || icmp[0] != kEchoReply)
    return false;
  *answer = IcmpProbeAnswer();
  answer->type = icmp[0];
  answer->code = icmp[1];
  answer->from = from;
  // The host that replies is taken as the one probed, so target equals from.
  answer->target = from;
  ReadEchoFields(icmp, answer);
  return true;
}

using Clock = std::chrono::steady_clock;

// Milliseconds left until |deadline|, rounded up; 0 once it has passed.
int MillisecondsUntil(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero())
    return 0;
  // Rounding up keeps 0 for a deadline that has passed: with 0.4 ms left this gives 1, where
  // rounding down would make Receive give up early.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Owns the socket and closes it on destruction. Send passes packets on unchanged; Receive polls
// and hands each datagram or queued error to a parser, which fills the caller's answer. Both read
// paths share buffer_, so only one Receive may run at a time.
class SocketProbeTransport : public IcmpProbeTransport {
 public:
  SocketProbeTransport(int fd, bool raw) : fd_(fd), raw_(raw) {}
  ~SocketProbeTransport() override { close(fd_); }

  // True for a datagram socket, where the kernel matches identifiers; on a raw one the answers to
  // other programs' probes come through too, and the caller has to sort them out.
  bool ChecksIdentifier() const override { return !raw_; }

  bool SetTtl(int ttl) override {
    // Stays in force for every later Send until it is set again.
    return setsockopt(fd_, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl)) == 0;
  }

  IcmpSendResult Send(uint32_t destination, const void* packet, size_t size) override {
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = destination;
    for (;;) {
      if (sendto(fd_, packet, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) >= 0)
        return IcmpSendResult::kSent;
      if (errno == EINTR)
        continue;
      // The send limit set in OpenIcmpProbeTransport shows up as this error.
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return IcmpSendResult::kTimedOut;
      return IcmpSendResult::kFailed;
    }
  }

  IcmpReceiveResult Receive(int timeout_ms, IcmpProbeAnswer* answer) override {
    // Fixed once, so interrupted polls and unrelated packets use up the same allowance. A time-out
    // of 0 returns at once, without looking at waiting data.
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const int wait = MillisecondsUntil(deadline);
      if (wait == 0)
        return IcmpReceiveResult::kTimedOut;
      pollfd ready = {fd_, POLLIN, 0};
      const int count = poll(&ready, 1, wait);
      if (count < 0) {
        if (errno == EINTR)
          continue;
        return IcmpReceiveResult::kFailed;
      }
      if (count == 0)
        return IcmpReceiveResult::kTimedOut;
      // The error queue is read first; if it yields no answer, a datagram that is also waiting
      // still gets its turn below.
      if ((ready.revents & POLLERR) && ReadErrors(answer))
        return IcmpReceiveResult::kAnswer;
      if (ready.revents & POLLIN) {
        const ssize_t size = ReadDatagram(answer);
        if (size > 0)
          return IcmpReceiveResult::kAnswer;
        // A datagram socket reports an ICMP error through recvfrom too; its
        // details wait on the error queue.
        if (size < 0 && raw_ && errno != EAGAIN && errno != EWOULDBLOCK &&
            errno != EINTR) {
          return IcmpReceiveResult::kFailed;
        }
      }
    }
  }

 private:
  // >0 with |answer| filled; 0 for a datagram that answers no echo request;
  // <0 on a failed read.
  ssize_t ReadDatagram(IcmpProbeAnswer* answer) {
    sockaddr_in from = {};
    socklen_t from_size = sizeof(from);
    // Does not block even though poll reported data: the kernel may have dropped the datagram
    // since, and a blocking read could then outlast the deadline.
    const ssize_t size = recvfrom(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT,
                                  reinterpret_cast<sockaddr*>(&from), &from_size);
    if (size < 0)
      return size;
    const size_t length = static_cast<size_t>(size);
    const bool parsed =
        raw_ ? ParseIcmpFromIpDatagram(buffer_.data(), length, answer)
             : ParseEchoReply(buffer_.data(), length, from.sin_addr.s_addr, answer);
    return parsed ? size : 0;
  }

  // Reads the error queue until an entry answers an echo request; false when
  // the queue ran empty first. The socket's pending error is cleared too, so
  // that the next poll does not report it again.
  bool ReadErrors(IcmpProbeAnswer* answer) {
    for (;;) {
      // For an error-queue read the kernel fills this with the destination of the datagram that
      // failed, not with the sender of the error.
      sockaddr_in target = {};
      iovec data = {buffer_.data(), buffer_.size()};
      alignas(cmsghdr) char control[512];
      msghdr message = {};
      message.msg_name = &target;
      message.msg_namelen = sizeof(target);
      message.msg_iov = &data;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof(control);
      const ssize_t size = recvmsg(fd_, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
      if (size < 0) {
        if (errno == EINTR)
          continue;
        int pending = 0;
        socklen_t length = sizeof(pending);
        getsockopt(fd_, SOL_SOCKET, SO_ERROR, &pending, &length);
        return false;
      }
      for (cmsghdr* item = CMSG_FIRSTHDR(&message); item;
           item = CMSG_NXTHDR(&message, item)) {
        if (item->cmsg_level != SOL_IP || item->cmsg_type != IP_RECVERR)
          continue;
        const sock_extended_err* error =
            reinterpret_cast<const sock_extended_err*>(CMSG_DATA(item));
        // Errors raised by the local system come through the same queue but name no answering
        // host, so they are skipped.
        if (error->ee_origin != SO_EE_ORIGIN_ICMP)
          continue;
        const sockaddr_in* offender =
            reinterpret_cast<const sockaddr_in*>(SO_EE_OFFENDER(error));
        // The kernel leaves the family unset when it does not know the sender; 0 then stands for
        // unknown.
        const uint32_t from =
            offender->sin_family == AF_INET ? offender->sin_addr.s_addr : 0;
        if (ParseIcmpQueuedError(error->ee_type, error->ee_code, from,
                                 target.sin_addr.s_addr, buffer_.data(),
                                 static_cast<size_t>(size), answer)) {
          return true;
        }
      }
    }
  }

  const int fd_;
  const bool raw_;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kReceiveBufferSize);
};

}  // namespace

std::unique_ptr<IcmpProbeTransport> OpenIcmpProbeTransport(int send_timeout_ms) {
  bool raw = false;
  const int fd = OpenIcmpSocket(&raw);
  if (fd < 0)
    return nullptr;
  timeval limit;
  limit.tv_sec = send_timeout_ms / 1000;
  // 1500 ms becomes 1 s and 500000 us. A limit of 0 lets sends block for as long as they need.
  limit.tv_usec = (send_timeout_ms % 1000) * 1000;
  const int on = 1;
  // IP_RECVERR makes the kernel queue ICMP errors for a datagram socket. A raw socket needs no
  // such queue, as it receives those errors as ordinary packets.
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) != 0 ||
      (!raw && setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof(on)) != 0)) {
    // Saved because close may overwrite errno, which tells the caller why null was returned.
    const int error = errno;
    close(fd);
    errno = error;
    return nullptr;
  }
  return std::unique_ptr<IcmpProbeTransport>(new SocketProbeTransport(fd, raw));
}

// Handles a raw socket's input, in which an error nests the probe's headers inside its own. The
// smallest time-exceeded packet accepted has 56 bytes: 20 of IP header, 8 of ICMP header, 20 of
// quoted IP header and 8 of quoted echo header. On false the answer is unchanged.
bool ParseIcmpFromIpDatagram(const uint8_t* datagram,
                             size_t size,
                             IcmpProbeAnswer* answer) {
  if (size < kMinIpHeaderSize || (datagram[0] >> 4) != 4 || datagram[9] != IPPROTO_ICMP) {
    return false;
  }
  const size_t header = static_cast<size_t>(datagram[0] & 0x0F) * 4;
  if (header < kMinIpHeaderSize || size < header + kIcmpHeaderSize)
    return false;
  uint32_t from;
  memcpy(&from, datagram + 12, 4);
  const uint8_t* icmp = datagram + header;
  const size_t icmp_size = size - header;
  if (icmp[0] == kEchoReply)
    return ParseEchoReply(icmp, icmp_size, from, answer);
  // An error quotes the IP header and the first 8 bytes of the datagram it is
  // about.
  const uint8_t* quoted = icmp + kIcmpHeaderSize;
  const size_t quoted_size = icmp_size - kIcmpHeaderSize;
  if (quoted_size < kMinIpHeaderSize || (quoted[0] >> 4) != 4 ||
      quoted[9] != IPPROTO_ICMP) {
    return false;
  }
  const size_t quoted_header = static_cast<size_t>(quoted[0] & 0x0F) * 4;
  // Keeps the length passed on below from wrapping; whether a whole echo header remains is left to
  // ParseIcmpQueuedError.
  if (quoted_header < kMinIpHeaderSize || quoted_size < quoted_header)
    return false;
  uint32_t target;
  // The quoted header is that of the probe itself, so its destination address is the host being
  // probed, while from is the router or host that reported the error.
  memcpy(&target, quoted + 16, 4);
  return ParseIcmpQueuedError(icmp[0], icmp[1], from, target, quoted + quoted_header,
                              quoted_size - quoted_header, answer);
}

// Shared by both socket kinds: quoted must start at the ICMP header of the datagram the error is
// about. Requiring an echo request there drops errors about other ICMP traffic, and the answer is
// written only once all checks have passed.
bool ParseIcmpQueuedError(uint8_t type,
                          uint8_t code,
                          uint32_t offender,
                          uint32_t target,
                          const uint8_t* quoted,
                          size_t size,
                          IcmpProbeAnswer* answer) {
  if (!IsErrorQuotingItsDatagram(type) || size < kIcmpHeaderSize ||
      quoted[0] != kEchoRequest) {
    return false;
  }
  *answer = IcmpProbeAnswer();
  answer->type = type;
  answer->code = code;
  answer->from = offender;
  answer->target = target;
  ReadEchoFields(quoted, answer);
  return true;
}

}  // namespace platform
