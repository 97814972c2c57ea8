// What the analytics reporter and the crash-dump hand-off say about the
// machine: the network adapter's address and the Windows release name.
// Stateless; any thread may call. Reading the adapters sends nothing.
#ifndef LOG_SERVICE_MACHINE_IDENTITY_H_
#define LOG_SERVICE_MACHINE_IDENTITY_H_

#include <string>
#include <vector>

#include "base/win/windows_version.h"
#include "platform/network_interfaces.h"

namespace log_service {

// The adapter-status codes get_mac_address returns on failure.
enum AdapterError {
  kAdapterOk = 0,
  kAdapterInvalidNumber = 0x23,  // no adapter with a hardware address
  kAdapterEnumFailed = 0x34,     // the adapter list cannot be read
};

// The first adapter (in the kernel's order) that is not loopback and has a
// non-zero six-byte hardware address, as 12 upper-case hexadecimal digits in
// |*mac|. Returns 0, or an AdapterError with |*mac| untouched.
int get_mac_address(std::string* mac);
// The same over a given list.
int get_mac_address_of(const std::vector<platform::NetworkInterface>& interfaces,
                       std::string* mac);

// The release name of base::win::GetWindowsVersion(): "xp", "2003",
// "vista", "2008", "7", "8", or "unknow" for anything else.
std::string get_os_name();
std::string os_name_of(base::win::WindowsVersion version);

}  // namespace log_service

#endif  // LOG_SERVICE_MACHINE_IDENTITY_H_
