// Arbitrary frames fed to an accepted peer session by a peer that reads
// nothing the session writes: what it asks for piles up in the session's
// queue, which must stay within its bound (peer_session_fuzzer.h).
#include "peer_session_fuzzer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return peer_session_fuzz::RunPeerSession(data, size,
                                           peer_session_fuzz::PeerReads::kNever);
}
