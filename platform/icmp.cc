#include "platform/icmp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <vector>

struct platform::IcmpFile {
  int fd;
  bool raw;           // a raw socket: we fill in and check the identifier
  uint16_t id;        // echo identifier (a datagram socket's kernel sets its own)
  uint16_t sequence;  // of the last request sent
};

namespace platform {

namespace {

const size_t kIcmpHeaderSize = 8;
const uint8_t kEchoReply = 0;
const uint8_t kEchoRequest = 8;
// The largest IPv4 datagram and the largest IPv4 header.
const size_t kReceiveBufferSize = 65535 + 60;

uint16_t Checksum(const uint8_t* data, size_t size) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < size; i += 2)
    sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (size & 1)
    sum += static_cast<uint32_t>(data[size - 1] << 8);
  while (sum >> 16)
    sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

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
    offset = static_cast<size_t>(packet[0] & 0x0F) * 4;
    if (from.sin_addr.s_addr != destination)
      return nullptr;
  }
  if (size < offset + kIcmpHeaderSize)
    return nullptr;
  const uint8_t* icmp = packet + offset;
  if (icmp[0] != kEchoReply || icmp[1] != 0)
    return nullptr;
  const uint16_t id = static_cast<uint16_t>(icmp[4] << 8 | icmp[5]);
  const uint16_t sequence = static_cast<uint16_t>(icmp[6] << 8 | icmp[7]);
  if (sequence != file.sequence || (file.raw && id != file.id))
    return nullptr;
  return icmp;
}

}  // namespace

IcmpHandle IcmpCreateFile() {
  bool raw = false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    raw = true;
  }
  if (fd < 0) {
    SetLastErrorFromErrno();
    return kInvalidIcmpHandle;
  }
  static std::atomic<uint32_t> handles(0);
  const uint16_t id =
      static_cast<uint16_t>(static_cast<uint32_t>(getpid()) * 31 + handles++);
  return new IcmpFile{fd, raw, id, 0};
}

bool IcmpCloseHandle(IcmpHandle handle) {
  if (handle == kInvalidIcmpHandle) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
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
  if (reply_size < sizeof(IcmpEchoReply) + request_size)
    return Fail(kIpBufferTooSmall);

  std::vector<uint8_t> packet(kIcmpHeaderSize + request_size);
  ++handle->sequence;
  packet[0] = kEchoRequest;
  packet[4] = static_cast<uint8_t>(handle->id >> 8);
  packet[5] = static_cast<uint8_t>(handle->id);
  packet[6] = static_cast<uint8_t>(handle->sequence >> 8);
  packet[7] = static_cast<uint8_t>(handle->sequence);
  if (request_size)
    memcpy(&packet[kIcmpHeaderSize], request, request_size);
  const uint16_t checksum = Checksum(packet.data(), packet.size());
  packet[2] = static_cast<uint8_t>(checksum >> 8);
  packet[3] = static_cast<uint8_t>(checksum);

  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = destination;
  const uint64_t start = NowMicroseconds();
  if (sendto(handle->fd, packet.data(), packet.size(), 0,
             reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0) {
    return Fail(IpStatusFromErrno(errno));
  }

  const uint64_t deadline = start + static_cast<uint64_t>(timeout_ms) * 1000;
  std::vector<uint8_t> received(kReceiveBufferSize);
  for (;;) {
    const uint64_t now = NowMicroseconds();
    if (now >= deadline)
      return Fail(kIpRequestTimedOut);
    const uint64_t remaining = deadline - now;
    timeval wait;
    wait.tv_sec = static_cast<time_t>(remaining / 1000000);
    wait.tv_usec = static_cast<suseconds_t>(remaining % 1000000);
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
    size_t data_size = static_cast<size_t>(end - icmp) - kIcmpHeaderSize;
    const size_t room = reply_size - sizeof(IcmpEchoReply);
    if (data_size > room)
      data_size = room;
    uint8_t* reply_data = static_cast<uint8_t*>(reply_buffer) + sizeof(IcmpEchoReply);
    memcpy(reply_data, icmp + kIcmpHeaderSize, data_size);

    IcmpEchoReply reply = {};
    reply.address = from.sin_addr.s_addr;
    reply.status = kIpSuccess;
    reply.round_trip_time = static_cast<uint32_t>((NowMicroseconds() - start) / 1000);
    reply.data_size = static_cast<uint16_t>(data_size);
    reply.data = reply_data;
    memcpy(reply_buffer, &reply, sizeof(reply));
    SetLastError(kIpSuccess);
    return 1;
  }
}

}  // namespace platform
