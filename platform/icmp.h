// ICMP over IPv4: what stands for the system's IcmpCreateFile, IcmpSendEcho
// and IcmpCloseHandle (echo), and the probe socket of a trace-route.
//
// A handle is an ICMP datagram ("ping") socket where the system allows one
// (net.ipv4.ping_group_range), else a raw ICMP socket; without either,
// IcmpCreateFile fails. Results and failures are reported the way the
// system's callers expect: a reply count, and the IP status or error code as
// the thread's last error. A handle is used by one thread at a time.
#ifndef PLATFORM_ICMP_H_
#define PLATFORM_ICMP_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>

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

// --- Trace-route probes -------------------------------------------------------
//
// A probe transport sends echo requests with a chosen IP time-to-live and
// reports the ICMP messages that answer an echo request: echo replies, and
// errors (time exceeded, unreachable, ...) that quote one. On a datagram
// ("ping") socket the system fills in the identifier, delivers only the
// replies to this socket's requests, and queues the errors on the socket's
// error queue (IP_RECVERR) with the offender's address; on a raw socket every
// ICMP message of the host arrives and the caller matches what it reads.
// SO_DONTROUTE is never set: it would make every off-link host unreachable.
// One thread uses a transport at a time.

enum : uint8_t {
  kIcmpTypeEchoReply = 0,
  kIcmpTypeDestinationUnreachable = 3,
  kIcmpTypeEchoRequest = 8,
  kIcmpTypeTimeExceeded = 11,
};

// The ICMP header's size; an error quotes at least this much of the datagram
// it is about.
constexpr size_t kIcmpHeaderBytes = 8;

// The Internet checksum (RFC 1071) of |size| bytes, as a big-endian value:
// its high byte goes first into the checksum field.
uint16_t InternetChecksum(const void* data, size_t size);

// An echo identifier that no other ICMP handle or trace-route of this process
// has been given (until 65536 have been handed out): over raw sockets, where
// every echo reply of the host reaches every socket, the identifier is how
// each one tells its own replies.
uint16_t NewIcmpEchoIdentifier();

// An ICMP message that answers an echo request.
struct IcmpProbeAnswer {
  uint8_t type = 0;
  uint8_t code = 0;
  // The host that sent the message, network byte order.
  uint32_t from = 0;
  // The destination of the echo request answered or quoted, network order.
  uint32_t target = 0;
  // The identifier and sequence fields of that echo request (bytes 4-5 and
  // 6-7 of its header), each read as a 16-bit value in host byte order.
  uint16_t identifier = 0;
  uint16_t sequence = 0;
};

enum class IcmpSendResult { kSent, kTimedOut, kFailed };
enum class IcmpReceiveResult { kAnswer, kTimedOut, kFailed };

class IcmpProbeTransport {
 public:
  virtual ~IcmpProbeTransport() = default;

  // The system chose the identifier and routes only this socket's answers to
  // it (datagram socket): the identifier of an answer is not ours to check.
  virtual bool ChecksIdentifier() const = 0;
  // The IP time-to-live of the next requests.
  virtual bool SetTtl(int ttl) = 0;
  // Sends one ICMP message of |size| bytes (header first) to |destination|
  // (network byte order). kFailed leaves errno set.
  virtual IcmpSendResult Send(uint32_t destination, const void* packet, size_t size) = 0;
  // Waits at most |timeout_ms| for the next answer to an echo request;
  // anything else that arrives meanwhile is skipped. kFailed leaves errno set.
  virtual IcmpReceiveResult Receive(int timeout_ms, IcmpProbeAnswer* answer) = 0;
};

// A transport on a datagram ICMP socket where the system allows one, else on
// a raw one, with sends that give up after |send_timeout_ms|; null, with
// errno set, when neither may be opened.
std::unique_ptr<IcmpProbeTransport> OpenIcmpProbeTransport(int send_timeout_ms);

// What a raw socket reads: an IPv4 datagram, header first. True, with
// |answer| filled, when it carries an answer to an echo request.
bool ParseIcmpFromIpDatagram(const uint8_t* datagram,
                             size_t size,
                             IcmpProbeAnswer* answer);

// What a datagram ICMP socket reads from its error queue: the quoted echo
// request (header first) of an ICMP error of |type| and |code| that
// |offender| sent about a datagram to |target| (both network byte order).
bool ParseIcmpQueuedError(uint8_t type,
                          uint8_t code,
                          uint32_t offender,
                          uint32_t target,
                          const uint8_t* quoted,
                          size_t size,
                          IcmpProbeAnswer* answer);

}  // namespace platform

#endif  // PLATFORM_ICMP_H_
