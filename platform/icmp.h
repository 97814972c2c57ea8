// ICMP echo (ping) over IPv4: what stands for the system's IcmpCreateFile,
// IcmpSendEcho and IcmpCloseHandle.
//
// A handle is an ICMP datagram ("ping") socket where the system allows one
// (net.ipv4.ping_group_range), else a raw ICMP socket; without either,
// IcmpCreateFile fails. Results and failures are reported the way the
// system's callers expect: a reply count, and the IP status or error code as
// the thread's last error. A handle is used by one thread at a time.
#ifndef PLATFORM_ICMP_H_
#define PLATFORM_ICMP_H_

#include <stdint.h>

#include "platform/error_codes.h"

namespace platform {

// IP status codes left as the last error by IcmpSendEcho.
enum : ErrorCode {
  kIpSuccess = 0,
  kIpBufferTooSmall = 11001,
  kIpDestinationNetUnreachable = 11002,
  kIpDestinationHostUnreachable = 11003,
  kIpPacketTooBig = 11009,
  kIpRequestTimedOut = 11010,
  kIpGeneralFailure = 11050,
};

// One echo reply, at the start of the reply buffer; its data follows it.
struct IcmpEchoReply {
  uint32_t address;          // the replying host, network byte order
  uint32_t status;           // kIpSuccess
  uint32_t round_trip_time;  // milliseconds
  uint16_t data_size;
  uint16_t reserved;
  void* data;  // the echoed data, inside the reply buffer
};

struct IcmpFile;
typedef IcmpFile* IcmpHandle;
constexpr IcmpHandle kInvalidIcmpHandle = nullptr;

// Opens a handle, or returns kInvalidIcmpHandle with the last error set.
IcmpHandle IcmpCreateFile();

// Closes |handle|. False (last error kErrorInvalidHandle) for an invalid one.
bool IcmpCloseHandle(IcmpHandle handle);

// Sends one echo request with |request_size| bytes of |request| to
// |destination| (IPv4, network byte order) and waits at most |timeout_ms| for
// its reply. Returns 1 with the reply in |reply_buffer|, which must hold an
// IcmpEchoReply and the request's data; else 0 with the last error set
// (kIpRequestTimedOut, kIpPacketTooBig, kIpBufferTooSmall, ...).
uint32_t IcmpSendEcho(IcmpHandle handle,
                      uint32_t destination,
                      const void* request,
                      uint16_t request_size,
                      void* reply_buffer,
                      uint32_t reply_size,
                      uint32_t timeout_ms);

}  // namespace platform

#endif  // PLATFORM_ICMP_H_
