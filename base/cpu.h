// The processor's identification from the CPUID instruction: vendor, family,
// model, stepping and the SIMD features. Read afresh by each CpuInfo made; on a
// processor without CPUID every number is 0, every flag false and the vendor
// "unknown".
#ifndef BASE_CPU_H_
#define BASE_CPU_H_

#include <string>

namespace base {

class CpuInfo {
 public:
  CpuInfo();

  int type() const { return type_; }
  int family() const { return family_; }
  // Bits 4-7 of the signature plus the extended model times 16.
  int model() const { return model_; }
  int stepping() const { return stepping_; }
  int extended_model() const { return ext_model_; }
  int extended_family() const { return ext_family_; }
  bool has_mmx() const { return has_mmx_; }
  bool has_sse() const { return has_sse_; }
  bool has_sse2() const { return has_sse2_; }
  bool has_sse3() const { return has_sse3_; }
  bool has_ssse3() const { return has_ssse3_; }
  bool has_sse41() const { return has_sse41_; }
  bool has_sse42() const { return has_sse42_; }
  // The 12-character vendor text ("GenuineIntel", "AuthenticAMD", ...).
  const std::string& vendor_name() const { return cpu_vendor_; }

  // Fills the fields from the registers of CPUID leaf 0 (highest leaf and
  // the vendor's EBX, EDX, ECX) and leaf 1 (EAX, ECX, EDX).
  void Identify(unsigned max_leaf,
                unsigned vendor_ebx,
                unsigned vendor_edx,
                unsigned vendor_ecx,
                unsigned signature_eax,
                unsigned features_ecx,
                unsigned features_edx);

 private:
  int type_;
  int family_;
  int model_;
  int stepping_;
  int ext_model_;
  int ext_family_;
  bool has_mmx_;
  bool has_sse_;
  bool has_sse2_;
  bool has_sse3_;
  bool has_ssse3_;
  bool has_sse41_;
  bool has_sse42_;
  std::string cpu_vendor_;
};

}  // namespace base

#endif  // BASE_CPU_H_
