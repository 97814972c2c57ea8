// Arbitrary frames fed to an accepted peer session by a peer that drains
// everything the session writes (peer_session_fuzzer.h).
#include "peer_session_fuzzer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return peer_session_fuzz::RunPeerSession(data, size,
                                           peer_session_fuzz::PeerReads::kAlways);
}
