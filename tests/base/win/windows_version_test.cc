/*
 * Checks the fixed Windows 7 answer that WindowsInfo gives, that concurrent callers share one
 * instance, and how raw version and architecture numbers map to the enums. The fixed values come
 * from the GetInstance() object, and GetWindowsVersion() must agree with it. The mapping tests
 * call static functions instead, so they can cover versions other than the fixed one.
 */
#include "base/win/windows_version.h"

#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace win {
namespace {

TEST(WindowsVersionTest, TheFixedAnswerIsWindows7Sp1WithoutWow64) {
  const WindowsInfo* info = WindowsInfo::GetInstance();
  EXPECT_EQ(WINDOWS_7, info->version());
  EXPECT_EQ(WINDOWS_7, GetWindowsVersion());
  // Pins the number behind WINDOWS_7, so an enumerator added before it would fail here.
  EXPECT_EQ(5, static_cast<int>(GetWindowsVersion()));
  EXPECT_EQ(6, info->version_number().major);
  EXPECT_EQ(1, info->version_number().minor);
  EXPECT_EQ(7601, info->version_number().build);
  EXPECT_EQ(1, info->service_pack().major);
  EXPECT_EQ(0, info->service_pack().minor);
  EXPECT_EQ(WindowsInfo::WOW64_DISABLED, info->wow64_status());
  EXPECT_EQ(WindowsInfo::WOW64_DISABLED, GetWow64StatusForProcess(nullptr));
  EXPECT_EQ(65536, info->allocation_granularity());
  EXPECT_GE(info->processors(), 1);
#if defined(__x86_64__)
  EXPECT_EQ(WindowsInfo::X64_ARCHITECTURE, info->architecture());
#endif
}

TEST(WindowsVersionTest, OneRecordIsPublishedWhenThreadsRace) {
  std::vector<const WindowsInfo*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // Each thread fills its own element of a vector sized beforehand, so the writes need no lock,
  // and the joins below finish them before the comparison.
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = WindowsInfo::GetInstance(); });
  for (std::thread& thread : threads)
    thread.join();
  for (const WindowsInfo* info : seen)
    EXPECT_EQ(WindowsInfo::GetInstance(), info);
}

TEST(WindowsVersionTest, VersionNumbersClassify) {
  // The workstation flag decides between the two 6.1 rows. Versions 6.3 and 10.1 give
  // WINDOWS_PRE_XP like 4.0, while 10.0 gives WINDOWS_8.
  const struct {
    int major;
    int minor;
    bool workstation;
    WindowsVersion expected;
  } kCases[] = {
      {4, 0, true, WINDOWS_PRE_XP},
      {5, 0, true, WINDOWS_PRE_XP},
      {5, 1, true, WINDOWS_XP},
      {5, 2, true, WINDOWS_SERVER_2003},
      {5, 3, false, WINDOWS_SERVER_2003},
      {6, 0, true, WINDOWS_VISTA},
      {6, 1, true, WINDOWS_7},
      {6, 1, false, WINDOWS_SERVER_2008},
      {6, 2, true, WINDOWS_8},
      {6, 3, true, WINDOWS_PRE_XP},
      {10, 0, true, WINDOWS_8},
      {10, 1, true, WINDOWS_PRE_XP},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.expected, WindowsInfo::VersionFromNumber(c.major, c.minor, c.workstation))
        << c.major << "." << c.minor << (c.workstation ? " workstation" : " server");
  }
}

TEST(WindowsVersionTest, ArchitectureCodesClassify) {
  EXPECT_EQ(WindowsInfo::X86_ARCHITECTURE, WindowsInfo::ArchitectureFromCode(0));
  EXPECT_EQ(WindowsInfo::X64_ARCHITECTURE, WindowsInfo::ArchitectureFromCode(9));
  EXPECT_EQ(WindowsInfo::IA64_ARCHITECTURE, WindowsInfo::ArchitectureFromCode(6));
  // A code outside the three above must fall through to OTHER_ARCHITECTURE.
  EXPECT_EQ(WindowsInfo::OTHER_ARCHITECTURE, WindowsInfo::ArchitectureFromCode(5));
}

}  // namespace
}  // namespace win
}  // namespace base
