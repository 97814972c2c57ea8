/*
 * Turns the list of getifaddrs, which can hold several entries for one device, into one record per
 * device. The walk finds or creates the record by name, sets its flags and files the entry's
 * address by family; a second pass over the finished records asks sysfs for hardware addresses
 * still empty. The two predicates take addresses in the form the records store them, and nothing
 * is kept between calls.
 */
#include "platform/network_interfaces.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "platform/error_codes.h"

namespace platform {

namespace {

// "aa:bb:cc:dd:ee:ff" as /sys/class/net/<name>/address gives it.
std::vector<uint8_t> ReadSysfsHardwareAddress(const std::string& name) {
  std::vector<uint8_t> bytes;
  // The name becomes one path component, so a slash or a dot name would lead out of the device's
  // directory.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return bytes;
  FILE* file = fopen(("/sys/class/net/" + name + "/address").c_str(), "re");
  if (!file)
    return bytes;
  char line[64];
  const bool read = fgets(line, sizeof(line), file) != nullptr;
  fclose(file);
  if (!read)
    return bytes;
  std::string text(line);
  if (!text.empty() && text.back() == '\n')
    text.pop_back();
  size_t pos = 0;
  // Each turn takes two digits and steps over a colon: for "02:1a" pos goes 0, 3, 6 and the bytes
  // are 0x02 and 0x1a. A wrong separator discards them all.
  while (pos + 2 <= text.size()) {
    unsigned value = 0;
    if (sscanf(text.c_str() + pos, "%2x", &value) != 1)
      return std::vector<uint8_t>();
    bytes.push_back(static_cast<uint8_t>(value));
    pos += 2;
    if (pos < text.size() && text[pos] != ':')
      return std::vector<uint8_t>();
    ++pos;
  }
  return bytes;
}

// The pointer holds only until the next record is added, which may move them all; the caller
// therefore fetches it anew for each entry.
NetworkInterface* FindOrAdd(std::vector<NetworkInterface>* interfaces,
                            const std::string& name) {
  for (NetworkInterface& entry : *interfaces) {
    if (entry.name == name)
      return &entry;
  }
  interfaces->emplace_back();
  interfaces->back().name = name;
  return &interfaces->back();
}

}  // namespace

bool GetNetworkInterfaces(std::vector<NetworkInterface>* interfaces) {
  interfaces->clear();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_name)
      continue;
    std::string name = entry->ifa_name;
    name = name.substr(0, name.find(':'));
    NetworkInterface* device = FindOrAdd(interfaces, name);
    device->up = (entry->ifa_flags & IFF_UP) != 0;
    device->running = (entry->ifa_flags & IFF_RUNNING) != 0;
    device->loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    // The flags are taken first, so a device without any address still gets its record.
    if (!entry->ifa_addr)
      continue;
    switch (entry->ifa_addr->sa_family) {
      case AF_INET: {
        const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        device->ipv4_addresses.push_back(ntohl(in->sin_addr.s_addr));
        break;
      }
      case AF_INET6: {
        const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
        std::array<uint8_t, 16> bytes;
        memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
        device->ipv6_addresses.push_back(bytes);
        break;
      }
      case AF_PACKET: {
        const sockaddr_ll* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        size_t length = link->sll_halen;
        // sll_addr is declared with 8 bytes, while sll_halen can be larger (20 for InfiniBand), so
        // a longer address is cut.
        if (length > sizeof(link->sll_addr))
          length = sizeof(link->sll_addr);
        device->hardware_address.assign(link->sll_addr, link->sll_addr + length);
        break;
      }
      default:
        break;
    }
  }
  freeifaddrs(list);
  for (NetworkInterface& device : *interfaces) {
    if (device.hardware_address.empty())
      device.hardware_address = ReadSysfsHardwareAddress(device.name);
  }
  return true;
}

bool IsLoopbackIPv4(uint32_t address) {
  return (address >> 24) == 127;
}

bool IsLocalOnlyIPv6(const std::array<uint8_t, 16>& address) {
  static const uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (memcmp(address.data(), kLoopback, 16) == 0)
    return true;
  // The mask keeps the top two bits of the second byte: fe80 to febf match, fec0 does not.
  if (address[0] == 0xfe && (address[1] & 0xc0) == 0x80)
    return true;
  static const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return memcmp(address.data(), kMappedPrefix, 12) == 0 && address[12] == 127;
}

}  // namespace platform
