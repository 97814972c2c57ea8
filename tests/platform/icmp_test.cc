// Trace-route probes: the Internet checksum, what a raw socket's datagrams
// and a datagram socket's queued errors are read as (answers to an echo
// request or nothing), and one real echo to 127.0.0.1 over whichever ICMP
// socket the system allows.

#include "platform/icmp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

// Synthetic packets are built byte by byte and handed to the two parsers, so the parsing tests
// need no network or privileges. IpHeader and Icmp make the pieces, and Join lays them end to end
// as outer header, ICMP header and, for an error, the quoted datagram. The address constants are
// in host order, while the parsers take and give network order, hence the htonl calls around them.
// The last test puts the checksum, transport and reply parsing together by sending a real echo to
// the loopback address.
const uint32_t kLocal = 0xC0A80002;   // 192.168.0.2, the tracing host
const uint32_t kRouter = 0x0A000001;  // 10.0.0.1
const uint32_t kTarget = 0xC8010203;  // 200.1.2.3

// An IPv4 header of |header_words| 32-bit words from |from| to |to| (host
// order) for |protocol|.
std::vector<uint8_t> IpHeader(uint32_t from,
                              uint32_t to,
                              uint8_t protocol,
                              int header_words = 5) {
  std::vector<uint8_t> header(static_cast<size_t>(header_words) * 4, 0);
  // The high half of the byte is IP version 4 and the low half the header length in words: 5 gives
  // 0x45 for 20 bytes, 6 gives 0x46 for 24. Fewer than 5 words would leave no room for the
  // destination copied to bytes 16 to 19, and more than 15 would spill into the version.
  header[0] = static_cast<uint8_t>(0x40 | header_words);
  header[8] = 64;
  header[9] = protocol;
  const uint32_t source = htonl(from), destination = htonl(to);
  memcpy(&header[12], &source, 4);
  memcpy(&header[16], &destination, 4);
  return header;
}

// An ICMP header with identifier and sequence written in host order.
std::vector<uint8_t> Icmp(uint8_t type, uint16_t identifier, uint16_t sequence) {
  std::vector<uint8_t> icmp(8, 0);
  icmp[0] = type;
  // Copied without htons, so a parser must also read these two fields as they lie in memory for
  // 0x1234 to come back as 0x1234.
  memcpy(&icmp[4], &identifier, 2);
  memcpy(&icmp[6], &sequence, 2);
  return icmp;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const std::vector<uint8_t>& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(IcmpTest, InternetChecksumFollowsRfc1071) {
  // The 16-bit words add up to 0x2DDF0; folding the carry gives 0xDDF2, whose complement is
  // 0x220D.
  const uint8_t example[] = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
  EXPECT_EQ(0x220D, InternetChecksum(example, sizeof(example)));
  // An odd length pads with a zero byte.
  const uint8_t odd[] = {0x01, 0x02, 0x03};
  // The words are 0x0102 and 0x0300, the last byte being the high half of its word.
  EXPECT_EQ(static_cast<uint16_t>(~0x0402), InternetChecksum(odd, sizeof(odd)));
}

TEST(IcmpTest, RawDatagramsAreReadAsAnswersToAnEchoRequestOrNothing) {
  const std::vector<uint8_t> request = Icmp(kIcmpTypeEchoRequest, 0x1234, 7);
  // What a router sends back in an error: the request's own IP header and its first 8 bytes, 28
  // bytes here.
  const std::vector<uint8_t> quoted =
      Join({IpHeader(kLocal, kTarget, IPPROTO_ICMP), request});
  // Addresses are in host order, and the last three fields count only when an answer is expected.
  // For an echo reply both come from the outer source; for an error, the sender is the outer
  // source and the target is the quoted destination. Several refused cases differ from a good one
  // in a single respect: the short quote is filled with 8, the echo request type, so its length
  // must decide, and the non-ICMP case carries type 0, an echo reply, so the protocol must.
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    bool answer;
    uint8_t type;
    uint32_t from;
    uint32_t target;
  } cases[] = {
      {"echo reply",
       Join({IpHeader(kTarget, kLocal, IPPROTO_ICMP),
             Icmp(kIcmpTypeEchoReply, 0x1234, 7)}),
       true, kIcmpTypeEchoReply, kTarget, kTarget},
      {"echo reply after IP options",
       Join({IpHeader(kTarget, kLocal, IPPROTO_ICMP, 6),
             Icmp(kIcmpTypeEchoReply, 0x1234, 7)}),
       true, kIcmpTypeEchoReply, kTarget, kTarget},
      {"time exceeded quoting the request",
       Join({IpHeader(kRouter, kLocal, IPPROTO_ICMP), Icmp(kIcmpTypeTimeExceeded, 0, 0),
             quoted}),
       true, kIcmpTypeTimeExceeded, kRouter, kTarget},
      {"unreachable quoting the request",
       Join({IpHeader(kRouter, kLocal, IPPROTO_ICMP),
             Icmp(kIcmpTypeDestinationUnreachable, 0, 0), quoted}),
       true, kIcmpTypeDestinationUnreachable, kRouter, kTarget},
      {"our own echo request, looped back",
       Join({IpHeader(kLocal, kTarget, IPPROTO_ICMP), request}), false, 0, 0, 0},
      {"time exceeded about a UDP datagram",
       Join({IpHeader(kRouter, kLocal, IPPROTO_ICMP), Icmp(kIcmpTypeTimeExceeded, 0, 0),
             IpHeader(kLocal, kTarget, IPPROTO_UDP), std::vector<uint8_t>(8, 0)}),
       false, 0, 0, 0},
      {"time exceeded about an echo reply",
       Join({IpHeader(kRouter, kLocal, IPPROTO_ICMP), Icmp(kIcmpTypeTimeExceeded, 0, 0),
             IpHeader(kLocal, kTarget, IPPROTO_ICMP),
             Icmp(kIcmpTypeEchoReply, 0x1234, 7)}),
       false, 0, 0, 0},
      {"time exceeded with a short quote",
       Join({IpHeader(kRouter, kLocal, IPPROTO_ICMP), Icmp(kIcmpTypeTimeExceeded, 0, 0),
             IpHeader(kLocal, kTarget, IPPROTO_ICMP), std::vector<uint8_t>(4, 8)}),
       false, 0, 0, 0},
      {"a timestamp request",
       Join({IpHeader(kTarget, kLocal, IPPROTO_ICMP), Icmp(13, 1, 7)}), false, 0, 0, 0},
      {"not ICMP", Join({IpHeader(kTarget, kLocal, IPPROTO_UDP), Icmp(0, 0x1234, 7)}),
       false, 0, 0, 0},
      {"a truncated header", std::vector<uint8_t>(12, 0x45), false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so no field can pass on a value left by the one before.
    IcmpProbeAnswer answer;
    ASSERT_EQ(c.answer,
              ParseIcmpFromIpDatagram(c.datagram.data(), c.datagram.size(), &answer));
    if (!c.answer)
      continue;
    EXPECT_EQ(c.type, answer.type);
    EXPECT_EQ(htonl(c.from), answer.from);
    EXPECT_EQ(htonl(c.target), answer.target);
    EXPECT_EQ(0x1234, answer.identifier);
    EXPECT_EQ(7, answer.sequence);
  }
}

TEST(IcmpTest, QueuedErrorsCountOnlyWhenTheyQuoteAnEchoRequest) {
  const std::vector<uint8_t> request = Icmp(kIcmpTypeEchoRequest, 0x4321, 9);
  IcmpProbeAnswer answer;
  // The quoted bytes begin at the ICMP header here, with no IP header before them, so both
  // addresses are passed in separately.
  ASSERT_TRUE(ParseIcmpQueuedError(kIcmpTypeTimeExceeded, 0, htonl(kRouter),
                                   htonl(kTarget), request.data(), request.size(),
                                   &answer));
  EXPECT_EQ(kIcmpTypeTimeExceeded, answer.type);
  EXPECT_EQ(htonl(kRouter), answer.from);
  EXPECT_EQ(htonl(kTarget), answer.target);
  EXPECT_EQ(0x4321, answer.identifier);
  EXPECT_EQ(9, answer.sequence);

  EXPECT_FALSE(ParseIcmpQueuedError(kIcmpTypeEchoReply, 0, 0, 0, request.data(),
                                    request.size(), &answer));
  // Seven bytes are one short of an ICMP header, so the sequence number would be incomplete.
  EXPECT_FALSE(
      ParseIcmpQueuedError(kIcmpTypeTimeExceeded, 0, 0, 0, request.data(), 7, &answer));
  const std::vector<uint8_t> reply = Icmp(kIcmpTypeEchoReply, 0x4321, 9);
  EXPECT_FALSE(ParseIcmpQueuedError(kIcmpTypeDestinationUnreachable, 3, 0, 0,
                                    reply.data(), reply.size(), &answer));
}

TEST(IcmpTest, TheLoopbackHostAnswersAnEchoRequest) {
  std::unique_ptr<IcmpProbeTransport> probe = OpenIcmpProbeTransport(100);
  if (!probe) {
    GTEST_SKIP() << "no ICMP socket may be opened here (" << strerror(errno)
                 << "): neither net.ipv4.ping_group_range nor raw sockets allow one";
  }
  std::vector<uint8_t> request = Icmp(kIcmpTypeEchoRequest, 0x5A5A, 3);
  request.resize(44, 0x45);
  // Computed while bytes 2 and 3 are still zero, as the sum covers its own field; it is then
  // stored high byte first.
  const uint16_t checksum = InternetChecksum(request.data(), request.size());
  request[2] = static_cast<uint8_t>(checksum >> 8);
  request[3] = static_cast<uint8_t>(checksum);
  const uint32_t loopback = htonl(0x7F000001);
  EXPECT_TRUE(probe->SetTtl(2));
  ASSERT_EQ(IcmpSendResult::kSent, probe->Send(loopback, request.data(), request.size()));
  // A raw socket also reads what other processes' pings bring in.
  IcmpProbeAnswer answer;
  // A transport that checks the identifier itself ends the loop at its first answer; otherwise
  // answers to other probes are passed over until both numbers match. A receive that brings no
  // answer fails the test instead of looping on.
  do {
    ASSERT_EQ(IcmpReceiveResult::kAnswer, probe->Receive(5000, &answer));
  } while (!probe->ChecksIdentifier() &&
           (answer.identifier != 0x5A5A || answer.sequence != 3));
  EXPECT_EQ(kIcmpTypeEchoReply, answer.type);
  EXPECT_EQ(loopback, answer.from);
  EXPECT_EQ(loopback, answer.target);
  // The identifier is not compared here, since a Linux ping socket replaces the one in the request
  // with its own.
  EXPECT_EQ(3, answer.sequence);
}

}  // namespace
}  // namespace platform
