// Shared checks of the delegate layer's document fuzz targets: stop with a
// message on a broken property, and a host resolver that never uses the
// network. Single-threaded, like the fuzz programs.
#ifndef FUZZ_P2SP_DOCUMENT_FUZZER_H_
#define FUZZ_P2SP_DOCUMENT_FUZZER_H_

#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace p2sp_fuzz {

inline void Require(bool condition, const char* what, const std::string& detail = "") {
  if (!condition) {
    fprintf(stderr, "p2sp document fuzzer: %s\n%s\n", what, detail.c_str());
    abort();
  }
}

// Address literals only: server names in fuzzed documents resolve to 0.
inline uint32_t ResolveLiteral(const char* name) {
  in_addr address;
  return inet_pton(AF_INET, name, &address) == 1 ? ntohl(address.s_addr) : 0;
}

}  // namespace p2sp_fuzz

#endif  // FUZZ_P2SP_DOCUMENT_FUZZER_H_
