/*
 * Checks two parts of a machine's identity: the adapter address written as hex digits and the
 * short name of a Windows release. Table tests pass made-up adapters and release numbers to
 * get_mac_address_of and os_name_of, so their results don't depend on the machine. The real
 * adapters are read in one test, which can check only the form of the address.
 */
#include "log_service/machine_identity.h"

#include <gtest/gtest.h>

namespace log_service {
namespace {

platform::NetworkInterface Device(const std::string& name,
                                  std::vector<uint8_t> address,
                                  bool loopback = false) {
  platform::NetworkInterface device;
  device.name = name;
  device.loopback = loopback;
  device.hardware_address = address;
  return device;
}

// Adapters are tried in list order, passing over loopback, empty, all-zero and 20-byte addresses.
// In the third case lo, tun0, sit0 and ib0 drop out, eth1 gives 001A2B3C4D5E, and eth2 doesn't
// matter.
TEST(MachineIdentityTest, TheFirstRealAdapterGivesTheAddress) {
  const std::vector<uint8_t> kAddress = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  const struct {
    const char* name;
    std::vector<platform::NetworkInterface> devices;
    int result;
    const char* mac;
  } kCases[] = {
      {"one adapter", {Device("eth0", kAddress)}, kAdapterOk, "001A2B3C4D5E"},
      {"lower-case never",
       {Device("eth0", {0xab, 0xcd, 0xef, 0x01, 0x02, 0x03})},
       kAdapterOk,
       "ABCDEF010203"},
      {"loopback and empty skipped",
       {Device("lo", {0, 0, 0, 0, 0, 0}, true), Device("tun0", {}),
        Device("sit0", {0, 0, 0, 0, 0, 0}), Device("ib0", std::vector<uint8_t>(20, 1)),
        Device("eth1", kAddress), Device("eth2", {1, 2, 3, 4, 5, 6})},
       kAdapterOk,
       "001A2B3C4D5E"},
      {"only loopback",
       {Device("lo", kAddress, true)},
       kAdapterInvalidNumber,
       "untouched"},
      {"no adapter", {}, kAdapterInvalidNumber, "untouched"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The marker shows that a failed lookup leaves the caller's string as it was.
    std::string mac = "untouched";
    EXPECT_EQ(c.result, get_mac_address_of(c.devices, &mac));
    EXPECT_EQ(c.mac, mac);
  }
}

TEST(MachineIdentityTest, ThisMachinesAddressIsTwelveUpperCaseDigits) {
  std::string mac;
  // A machine may have no usable adapter, which is no error here, so the test is skipped.
  if (get_mac_address(&mac) != kAdapterOk)
    GTEST_SKIP() << "no adapter with a hardware address";
  ASSERT_EQ(12u, mac.size());
  EXPECT_EQ(std::string::npos, mac.find_first_not_of("0123456789ABCDEF")) << mac;
}

TEST(MachineIdentityTest, ReleaseNames) {
  const struct {
    int version;
    const char* name;
  } kCases[] = {
      {base::win::WINDOWS_PRE_XP, "unknow"},
      {base::win::WINDOWS_XP, "xp"},
      {base::win::WINDOWS_SERVER_2003, "2003"},
      {base::win::WINDOWS_VISTA, "vista"},
      {base::win::WINDOWS_SERVER_2008, "2008"},
      {base::win::WINDOWS_7, "7"},
      {base::win::WINDOWS_8, "8"},
      {99, "unknow"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The cast lets the table hold 99, a release without a name, which must give the same fallback
    // as a release before XP.
    EXPECT_EQ(c.name, os_name_of(static_cast<base::win::WindowsVersion>(c.version)));
  }
  // The fixed answer of the platform: Windows 7.
  EXPECT_EQ("7", get_os_name());
}

}  // namespace
}  // namespace log_service
