// What the program reports as its Windows environment.
//
// On Linux there is no Windows version to ask, so every module gives the same
// fixed answer: Windows 7 Service Pack 1 (6.1, build 7601), a workstation,
// with the process not running under WOW64 (it is a native 64-bit process).
// Windows 7 is the release whose behaviour the callers expect: a release of XP
// or later for thread creation, Vista or later for the base paths, and
// "5" / "7" in the reports. The processor architecture, processor count and
// allocation granularity (65536, the Windows value, a multiple of the page
// size) describe this machine.
#ifndef BASE_WIN_WINDOWS_VERSION_H_
#define BASE_WIN_WINDOWS_VERSION_H_

#include "base/basictypes.h"

typedef void* HANDLE;

namespace base {
namespace win {

// Ordered: later releases compare greater.
enum WindowsVersion {
  WINDOWS_PRE_XP = 0,
  WINDOWS_XP = 1,
  WINDOWS_SERVER_2003 = 2,
  WINDOWS_VISTA = 3,
  WINDOWS_SERVER_2008 = 4,
  WINDOWS_7 = 5,
  WINDOWS_8 = 6,
};

// The process-wide record of the Windows environment; made on first use and
// never deleted. Safe to read from any thread.
class WindowsInfo {
 public:
  struct VersionNumber {
    int major;
    int minor;
    int build;
  };
  struct ServicePack {
    int major;
    int minor;
  };
  enum WindowsArchitecture {
    X86_ARCHITECTURE = 0,
    X64_ARCHITECTURE = 1,
    IA64_ARCHITECTURE = 2,
    OTHER_ARCHITECTURE = 3,
  };
  enum WOW64Status {
    WOW64_DISABLED = 0,
    WOW64_ENABLED = 1,
    WOW64_UNKNOWN = 2,
  };

  static const WindowsInfo* GetInstance();

  WindowsVersion version() const { return version_; }
  VersionNumber version_number() const { return version_number_; }
  ServicePack service_pack() const { return service_pack_; }
  WindowsArchitecture architecture() const { return architecture_; }
  int processors() const { return processors_; }
  int allocation_granularity() const { return allocation_granularity_; }
  WOW64Status wow64_status() const { return wow64_status_; }

  // The release a version number stands for; |workstation| is false for a
  // server product.
  static WindowsVersion VersionFromNumber(int major, int minor, bool workstation);
  // The architecture a native processor-architecture code (0 Intel, 6 IA64,
  // 9 AMD64) stands for.
  static WindowsArchitecture ArchitectureFromCode(int code);

 private:
  WindowsInfo();

  WindowsVersion version_;
  VersionNumber version_number_;
  ServicePack service_pack_;
  WindowsArchitecture architecture_;
  int processors_;
  int allocation_granularity_;
  WOW64Status wow64_status_;

  DISALLOW_COPY_AND_ASSIGN(WindowsInfo);
};

// WindowsInfo::GetInstance()->version().
WindowsVersion GetWindowsVersion();

// The WOW64 state of |process|: WOW64_DISABLED for every process here.
WindowsInfo::WOW64Status GetWow64StatusForProcess(HANDLE process);

}  // namespace win
}  // namespace base

#endif  // BASE_WIN_WINDOWS_VERSION_H_
