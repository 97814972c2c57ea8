// The machine's network interfaces as the kernel reports them (getifaddrs,
// with /sys/class/net/<name>/address for a hardware address the list lacks).
// Reading them opens no connection and sends nothing.
#ifndef PLATFORM_NETWORK_INTERFACES_H_
#define PLATFORM_NETWORK_INTERFACES_H_

#include <stdint.h>

#include <array>
#include <string>
#include <vector>

namespace platform {

struct NetworkInterface {
  std::string name;       // device name ("eth0"); address labels ("eth0:1") fold into it
  bool up = false;        // administratively up (IFF_UP)
  bool running = false;   // has a carrier (IFF_RUNNING)
  bool loopback = false;  // IFF_LOOPBACK
  // Addresses in the order the kernel lists them; IPv4 in host byte order.
  std::vector<uint32_t> ipv4_addresses;
  std::vector<std::array<uint8_t, 16>> ipv6_addresses;
  std::vector<uint8_t> hardware_address;  // empty when the device has none
};

// Fills |interfaces| in the kernel's order (each device once, at its first
// entry). False, with errno and the last error set, when the list cannot be
// read.
[[nodiscard]] bool GetNetworkInterfaces(std::vector<NetworkInterface>* interfaces);

// 127.0.0.0/8 (Debian maps the host name to 127.0.1.1, which is loopback too).
bool IsLoopbackIPv4(uint32_t address);
// ::1, fe80::/10, and IPv4-mapped loopback: addresses that reach no other host.
bool IsLocalOnlyIPv6(const std::array<uint8_t, 16>& address);

}  // namespace platform

#endif  // PLATFORM_NETWORK_INTERFACES_H_
