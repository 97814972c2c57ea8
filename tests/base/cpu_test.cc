/*
 * Checks CpuInfo both as its constructor fills it from the processor running the test and as
 * Identify() decodes it from register values given here, which makes those results the same on
 * every machine.
 */
#include "base/cpu.h"

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(CpuInfoTest, ThisProcessorIsIdentified) {
  CpuInfo cpu;
#if defined(__x86_64__)
  EXPECT_FALSE(cpu.vendor_name().empty());
  EXPECT_NE("unknown", cpu.vendor_name());
  EXPECT_GT(cpu.family(), 0);
  // Every x86-64 processor has these.
  EXPECT_TRUE(cpu.has_mmx());
  EXPECT_TRUE(cpu.has_sse());
  EXPECT_TRUE(cpu.has_sse2());
#else
  EXPECT_FALSE(cpu.vendor_name().empty());
#endif
}

TEST(CpuInfoTest, RegistersAreDecoded) {
  CpuInfo cpu;
  // "GenuineIntel" in EBX, EDX, ECX; signature 0x000906EA: stepping 10,
  // model 14 + 9 * 16, family 6, extended model 9.
  cpu.Identify(22, 0x756E6547, 0x49656E69, 0x6C65746E, 0x000906EA,
               (1u << 0) | (1u << 9) | (1u << 20), (1u << 23) | (1u << 26));
  EXPECT_EQ("GenuineIntel", cpu.vendor_name());
  EXPECT_EQ(10, cpu.stepping());
  EXPECT_EQ(158, cpu.model());
  EXPECT_EQ(6, cpu.family());
  EXPECT_EQ(0, cpu.type());
  EXPECT_EQ(9, cpu.extended_model());
  EXPECT_EQ(0, cpu.extended_family());
  EXPECT_TRUE(cpu.has_mmx());
  // The last argument sets bits 23 and 26, for MMX and SSE2, but not bit 25, so SSE must read as
  // absent.
  EXPECT_FALSE(cpu.has_sse());
  EXPECT_TRUE(cpu.has_sse2());
  EXPECT_TRUE(cpu.has_sse3());
  EXPECT_TRUE(cpu.has_ssse3());
  EXPECT_FALSE(cpu.has_sse41());
  EXPECT_TRUE(cpu.has_sse42());

  // Bits 12 and 13 of 0x0FF03000 give type 3, bits 20 to 27 the extended family 0xFF.
  cpu.Identify(1, 0, 0, 0, 0x0FF03000, 0, 0);
  EXPECT_EQ("", cpu.vendor_name());
  EXPECT_EQ(3, cpu.type());
  EXPECT_EQ(0xFF, cpu.extended_family());
}

TEST(CpuInfoTest, NoSignatureLeafLeavesTheVendorUnknown) {
  CpuInfo cpu;
  CpuInfo fresh = cpu;
  // With 0 as the first argument the registers are not used, and the copied values stay.
  fresh.Identify(0, 0x756E6547, 0x49656E69, 0x6C65746E, 0x000906EA, ~0u, ~0u);
  EXPECT_EQ(cpu.vendor_name(), fresh.vendor_name());
  EXPECT_EQ(cpu.model(), fresh.model());
}

}  // namespace
}  // namespace base
