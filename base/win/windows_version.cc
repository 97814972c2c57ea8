/*
 * Builds one process-wide record of the reported Windows environment and hands out pointers to it.
 * The first GetInstance() call constructs it: the version and service pack come from the constants
 * below, the architecture from the compile target and the processor count from the system.
 * VersionFromNumber() and ArchitectureFromCode() turn raw numbers into enum values and touch no
 * shared state. The only shared state is g_instance, which is set once and from then on read
 * without a lock.
 */
#include "base/win/windows_version.h"

#include <unistd.h>

#include <atomic>

namespace base {
namespace win {

namespace {

// The fixed answer: Windows 7 SP1 workstation, not under WOW64.
constexpr int kMajorVersion = 6;
constexpr int kMinorVersion = 1;
constexpr int kBuildNumber = 7601;
constexpr int kServicePackMajor = 1;
constexpr int kServicePackMinor = 0;
constexpr bool kWorkstation = true;
constexpr int kAllocationGranularity = 65536;

// The native processor-architecture code of this machine.
int NativeArchitectureCode() {
#if defined(__x86_64__)
  return 9;
#elif defined(__i386__)
  return 0;
#elif defined(__ia64__)
  return 6;
#else
  return 0xFFFF;
#endif
}

// Null until the first record is published, then never changed again, so callers may keep the
// pointer.
std::atomic<WindowsInfo*> g_instance{nullptr};

}  // namespace

// Runs before g_instance is set, so nothing called from here may use GetInstance(): it would
// construct another record and recurse.
WindowsInfo::WindowsInfo()
    : version_(WINDOWS_PRE_XP),
      version_number_(),
      service_pack_(),
      architecture_(OTHER_ARCHITECTURE),
      processors_(0),
      allocation_granularity_(0),
      wow64_status_(GetWow64StatusForProcess(nullptr)) {
  version_number_.major = kMajorVersion;
  version_number_.minor = kMinorVersion;
  version_number_.build = kBuildNumber;
  version_ = VersionFromNumber(kMajorVersion, kMinorVersion, kWorkstation);
  service_pack_.major = kServicePackMajor;
  service_pack_.minor = kServicePackMinor;
  architecture_ = ArchitectureFromCode(NativeArchitectureCode());
  long processors = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf() gives -1 on failure; the count is then 1, so it is never below one.
  processors_ = processors > 0 ? static_cast<int>(processors) : 1;
  allocation_granularity_ = kAllocationGranularity;
}

// static
const WindowsInfo* WindowsInfo::GetInstance() {
  WindowsInfo* info = g_instance.load(std::memory_order_acquire);
  if (info)
    return info;
  WindowsInfo* made = new WindowsInfo;
  // Release ordering makes the filled-in fields visible to threads that load the pointer with
  // acquire.
  if (g_instance.compare_exchange_strong(info, made, std::memory_order_acq_rel))
    return made;
  delete made;  // another thread published first; |info| is its record
  return info;
}

// static
WindowsVersion WindowsInfo::VersionFromNumber(int major, int minor, bool workstation) {
  // The workstation flag plays no part for major 5: 5.2 gives WINDOWS_SERVER_2003 either way.
  if (major == 5) {
    if (minor == 1)
      return WINDOWS_XP;
    if (minor >= 2)
      return WINDOWS_SERVER_2003;
    return WINDOWS_PRE_XP;
  }
  if (major == 6) {
    if (!workstation)
      return WINDOWS_SERVER_2008;
    switch (minor) {
      case 0:
        return WINDOWS_VISTA;
      case 1:
        return WINDOWS_7;
      case 2:
        return WINDOWS_8;
      default:
        return WINDOWS_PRE_XP;
    }
  }
  if (major > 6)
    return minor == 0 ? WINDOWS_8 : WINDOWS_PRE_XP;
  return WINDOWS_PRE_XP;
}

// static
WindowsInfo::WindowsArchitecture WindowsInfo::ArchitectureFromCode(int code) {
  switch (code) {
    case 0:
      return X86_ARCHITECTURE;
    case 9:
      return X64_ARCHITECTURE;
    case 6:
      return IA64_ARCHITECTURE;
    default:
      return OTHER_ARCHITECTURE;
  }
}

WindowsVersion GetWindowsVersion() {
  return WindowsInfo::GetInstance()->version();
}

WindowsInfo::WOW64Status GetWow64StatusForProcess(HANDLE process) {
  return WindowsInfo::WOW64_DISABLED;
}

}  // namespace win
}  // namespace base
