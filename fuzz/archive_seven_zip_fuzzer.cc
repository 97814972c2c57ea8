// Any bytes as a ".7z" archive, extracted into a fresh folder.
#include "fuzz/archive_fuzzer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return archive_fuzz::Extract(data, size, "input.7z");
}
