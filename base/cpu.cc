/*
 * Reads the processor's identification once, at construction, and decodes it into plain fields.
 * The constructor sets defaults, fetches the raw CPUID registers and hands them to Identify(),
 * which only picks out bits and so also accepts register values from elsewhere.
 */
#include "base/cpu.h"

#include <string.h>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

namespace base {

CpuInfo::CpuInfo()
    : type_(0),
      family_(0),
      model_(0),
      stepping_(0),
      ext_model_(0),
      ext_family_(0),
      has_mmx_(false),
      has_sse_(false),
      has_sse2_(false),
      has_sse3_(false),
      has_ssse3_(false),
      has_sse41_(false),
      has_sse42_(false),
      cpu_vendor_("unknown") {
#if defined(__i386__) || defined(__x86_64__)
  unsigned max_leaf = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(0, &max_leaf, &ebx, &ecx, &edx))
    return;
  unsigned eax1 = 0, ebx1 = 0, ecx1 = 0, edx1 = 0;
  // Leaf 1 is requested only when leaf 0 reports it; otherwise the registers stay zero and
  // Identify() returns early, leaving the defaults.
  if (max_leaf >= 1)
    __cpuid(1, eax1, ebx1, ecx1, edx1);
  Identify(max_leaf, ebx, edx, ecx, eax1, ecx1, edx1);
#endif
}

void CpuInfo::Identify(unsigned max_leaf,
                       unsigned vendor_ebx,
                       unsigned vendor_edx,
                       unsigned vendor_ecx,
                       unsigned signature_eax,
                       unsigned features_ecx,
                       unsigned features_edx) {
  if (max_leaf < 1)
    return;
  char vendor[13];
  memcpy(vendor, &vendor_ebx, 4);
  memcpy(vendor + 4, &vendor_edx, 4);
  memcpy(vendor + 8, &vendor_ecx, 4);
  vendor[12] = 0;
  cpu_vendor_ = vendor;  // up to the first zero, as a C string

  stepping_ = signature_eax & 0xF;
  // The second shift leaves the extended model already multiplied by 16. A signature of 0x306A9
  // gives stepping 9, model 0xA + 0x30 = 0x3A, family 6 and extended model 3.
  model_ = ((signature_eax >> 4) & 0xF) + ((signature_eax >> 12) & 0xF0);
  // The base family only; the extended family is kept apart and not added in.
  family_ = (signature_eax >> 8) & 0xF;
  type_ = (signature_eax >> 12) & 0x3;
  ext_model_ = (signature_eax >> 16) & 0xF;
  ext_family_ = (signature_eax >> 20) & 0xFF;
  has_mmx_ = (features_edx & (1u << 23)) != 0;
  has_sse_ = (features_edx & (1u << 25)) != 0;
  has_sse2_ = (features_edx & (1u << 26)) != 0;
  has_sse3_ = (features_ecx & (1u << 0)) != 0;
  has_ssse3_ = (features_ecx & (1u << 9)) != 0;
  has_sse41_ = (features_ecx & (1u << 19)) != 0;
  has_sse42_ = (features_ecx & (1u << 20)) != 0;
}

}  // namespace base
