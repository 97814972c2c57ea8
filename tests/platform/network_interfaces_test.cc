/*
 * Checks the device listing against the machine it runs on, and the address classifiers against
 * fixed values on both sides of their range limits. The listed loopback addresses also go through
 * the IPv4 classifier, so both must agree on byte order.
 */
#include "platform/network_interfaces.h"

#include <net/if.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace platform {
namespace {

// Works like "::" in a written address: head fills from byte 0, tail ends at byte 15, zeros lie
// between. Together they must not exceed 16 bytes, as the writes are unchecked.
std::array<uint8_t, 16> V6(std::initializer_list<uint8_t> head,
                           std::initializer_list<uint8_t> tail = {}) {
  std::array<uint8_t, 16> bytes = {};
  size_t i = 0;
  for (uint8_t b : head)
    bytes[i++] = b;
  // A tail of {1} starts at 15, one of six bytes at 10.
  i = 16 - tail.size();
  for (uint8_t b : tail)
    bytes[i++] = b;
  return bytes;
}

TEST(NetworkInterfacesTest, ListsEachDeviceOnceWithTheLoopbackMarked) {
  std::vector<NetworkInterface> interfaces;
  ASSERT_TRUE(GetNetworkInterfaces(&interfaces));
  std::set<std::string> names;
  bool loopback_seen = false;
  for (const NetworkInterface& device : interfaces) {
    EXPECT_TRUE(names.insert(device.name).second) << device.name;
    // Alias labels such as "eth0:1" contain a colon and must not appear as devices.
    EXPECT_EQ(std::string::npos, device.name.find(':')) << device.name;
    if (device.loopback) {
      loopback_seen = true;
      for (uint32_t address : device.ipv4_addresses)
        EXPECT_TRUE(IsLoopbackIPv4(address));
    }
  }
  // Any Linux machine or container has its loopback device.
  EXPECT_TRUE(loopback_seen);
  EXPECT_EQ(1u, names.count("lo"));
}

TEST(NetworkInterfacesTest, LoopbackAndLocalOnlyAddresses) {
  EXPECT_TRUE(IsLoopbackIPv4(0x7F000001u));
  EXPECT_TRUE(IsLoopbackIPv4(0x7F000101u));  // 127.0.1.1, Debian's host name entry
  EXPECT_FALSE(IsLoopbackIPv4(0xC0A80114u));
  EXPECT_FALSE(IsLoopbackIPv4(0x80000001u));

  EXPECT_TRUE(IsLocalOnlyIPv6(V6({}, {1})));                         // ::1
  EXPECT_TRUE(IsLocalOnlyIPv6(V6({0xfe, 0x80}, {1})));               // fe80::1
  EXPECT_TRUE(IsLocalOnlyIPv6(V6({0xfe, 0xbf}, {1})));               // fe80::/10
  EXPECT_TRUE(IsLocalOnlyIPv6(V6({}, {0xff, 0xff, 127, 0, 0, 1})));  // ::ffff:127.0.0.1
  EXPECT_FALSE(IsLocalOnlyIPv6(V6({0xfd, 0x00}, {2})));              // fd00::2
  EXPECT_FALSE(IsLocalOnlyIPv6(V6({0x20, 0x01, 0x0d, 0xb8}, {1})));  // 2001:db8::1
  // The /10 fixes the second byte's top two bits at 10; 0xbf still has them, 0xc0 has 11.
  EXPECT_FALSE(IsLocalOnlyIPv6(V6({0xfe, 0xc0}, {1})));
  EXPECT_FALSE(IsLocalOnlyIPv6(V6({}, {0xff, 0xff, 192, 0, 2, 1})));
}

}  // namespace
}  // namespace platform
