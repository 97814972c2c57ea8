/*
 * Pings the loopback address, both through Pinger and through the echo functions below it, and
 * checks the result codes, the measured time and the returned data. The tests on the fixture need
 * a socket that the system may refuse, so its setup tries one first and skips when there is none.
 * The time argument carries the time-out in and the measured time out, so it is set again before a
 * further call.
 */
#include "enginePinger.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "platform/icmp.h"

namespace Engine {
namespace {

const uint32 kLoopback = 0x7F000001;  // 127.0.0.1, host byte order

// Whether this process may open an ICMP socket of either kind.
bool IcmpAllowed() {
  // Opens a handle and closes it again; a trial is the direct way to learn about permissions that
  // differ between systems.
  platform::IcmpHandle handle = platform::IcmpCreateFile();
  if (handle == platform::kInvalidIcmpHandle)
    return false;
  platform::IcmpCloseHandle(handle);
  return true;
}

bool DiscardLines(int, const char*, int, size_t, const std::string&) {
  return true;
}

class EnginePingerTest : public testing::Test {
 protected:
  void SetUp() override {
    // Saved before the skip is decided, because TearDown also runs for a skipped test and puts
    // this handler back.
    previous_ = logging::GetLogLineHandler();
    logging::SetLogLineHandler(&DiscardLines);
    if (!IcmpAllowed())
      GTEST_SKIP() << "neither ICMP datagram nor raw sockets are allowed here";
  }
  void TearDown() override { logging::SetLogLineHandler(previous_); }

  logging::LogLineHandlerFunction previous_ = nullptr;
};

TEST_F(EnginePingerTest, LoopbackReplies) {
  Pinger pinger;
  for (unsigned short size : {0, 8, 32, 1400}) {
    int time = 2000;
    EXPECT_EQ(Pinger::kPingReplied, pinger.ping(kLoopback, size, &time)) << size;
    // Zero is allowed: a loopback reply can arrive within one unit of the clock.
    EXPECT_GE(time, 0);
    EXPECT_LT(time, 2000);
  }
  // A caller that does not need the time may pass null.
  EXPECT_EQ(Pinger::kPingReplied, pinger.ping(kLoopback, 16, nullptr));
}

TEST_F(EnginePingerTest, ReplyCarriesTheRequestData) {
  platform::IcmpHandle handle = platform::IcmpCreateFile();
  ASSERT_NE(platform::kInvalidIcmpHandle, handle);
  const char request[] = "zzzzzzzzzzzzzzzz";
  unsigned char reply[sizeof(platform::IcmpEchoReply) + 16];
  ASSERT_EQ(1u, platform::IcmpSendEcho(handle, htonl(kLoopback), request, 16, reply,
                                       sizeof(reply), 2000));
  platform::IcmpEchoReply header;
  // Copied out because a plain byte array need not have the alignment of the structure.
  memcpy(&header, reply, sizeof(header));
  EXPECT_EQ(htonl(kLoopback), header.address);
  EXPECT_EQ(platform::kIpSuccess, header.status);
  EXPECT_EQ(16, header.data_size);
  EXPECT_EQ(0, memcmp(request, reply + sizeof(header), 16));

  // A reply area without room for the data is refused before sending.
  EXPECT_EQ(0u, platform::IcmpSendEcho(handle, htonl(kLoopback), request, 16, reply,
                                       sizeof(header) + 15, 2000));
  // The area offered was one byte too small for the 16 bytes of data after the header.
  EXPECT_EQ(platform::kIpBufferTooSmall, platform::GetLastError());
  EXPECT_TRUE(platform::IcmpCloseHandle(handle));
}

TEST_F(EnginePingerTest, TooBigAndTimedOut) {
  Pinger pinger;
  int time = 2000;
  // An IP packet holds at most 65535 bytes including its headers, so that much data cannot fit.
  EXPECT_EQ(Pinger::kPingPacketTooBig, pinger.ping(kLoopback, 65535, &time));
  EXPECT_EQ(0, time);

  // A time-out of 0 ends the wait before any reply can be read.
  time = 0;
  EXPECT_EQ(Pinger::kPingTimedOut, pinger.ping(kLoopback, 8, &time));
  EXPECT_EQ(0, time);
}

TEST_F(EnginePingerTest, PingsAHostName) {
  Pinger pinger;
  int time = 2000;
  EXPECT_EQ(Pinger::kPingReplied, pinger.ping(std::string("127.0.0.1"), 8, &time));
  // The call before replaced the time-out with its measured time, which may be 0.
  time = 2000;
  EXPECT_EQ(Pinger::kPingFailed,
            pinger.ping(std::string("no such host..invalid"), 8, &time));
  EXPECT_EQ(0, time);
}

// Uses no fixture, so it also runs where ICMP sockets are refused: the handle is rejected before
// one is needed.
TEST(EnginePingerHandleTest, InvalidHandles) {
  unsigned char reply[64];
  EXPECT_EQ(0u, platform::IcmpSendEcho(platform::kInvalidIcmpHandle, htonl(kLoopback),
                                       nullptr, 0, reply, sizeof(reply), 10));
  EXPECT_EQ(platform::kErrorInvalidHandle, platform::GetLastError());
  EXPECT_FALSE(platform::IcmpCloseHandle(platform::kInvalidIcmpHandle));
}

}  // namespace
}  // namespace Engine
