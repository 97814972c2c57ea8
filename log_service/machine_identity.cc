/*
 * Finds the adapter address and Windows release name that identify the machine in beacons. Each
 * lookup has one function that asks the system and a second that decides from a given list or
 * version, so the decision can be run on chosen input.
 */
#include "log_service/machine_identity.h"

#include "base/stringprintf.h"

namespace log_service {

namespace {

// The formatting below indexes a[0] to a[5] and relies on this size check.
bool IsUsableAddress(const std::vector<uint8_t>& address) {
  if (address.size() != 6)
    return false;
  for (uint8_t byte : address) {
    if (byte != 0)
      return true;
  }
  return false;
}

}  // namespace

int get_mac_address(std::string* mac) {
  std::vector<platform::NetworkInterface> interfaces;
  if (!platform::GetNetworkInterfaces(&interfaces))
    return kAdapterEnumFailed;
  return get_mac_address_of(interfaces, mac);
}

int get_mac_address_of(const std::vector<platform::NetworkInterface>& interfaces,
                       std::string* mac) {
  for (const platform::NetworkInterface& device : interfaces) {
    if (device.loopback || !IsUsableAddress(device.hardware_address))
      continue;
    // Bytes 00 1A 2B 3C 4D 5E give 001A2B3C4D5E; %02X keeps the leading zeros, so the text always
    // has 12 digits.
    const std::vector<uint8_t>& a = device.hardware_address;
    *mac = base::StringPrintf("%02X%02X%02X%02X%02X%02X", a[0], a[1], a[2], a[3], a[4],
                              a[5]);
    return kAdapterOk;
  }
  // Also reached for an empty list.
  return kAdapterInvalidNumber;
}

std::string get_os_name() {
  return os_name_of(base::win::GetWindowsVersion());
}

std::string os_name_of(base::win::WindowsVersion version) {
  switch (version) {
    case base::win::WINDOWS_XP:
      return "xp";
    case base::win::WINDOWS_SERVER_2003:
      return "2003";
    case base::win::WINDOWS_VISTA:
      return "vista";
    case base::win::WINDOWS_SERVER_2008:
      return "2008";
    case base::win::WINDOWS_7:
      return "7";
    case base::win::WINDOWS_8:
      return "8";
    default:
      // This spelling goes into the user beacon's os field as it stands, so changing it changes
      // what is reported.
      return "unknow";
  }
}

}  // namespace log_service
