// MD5 digests of several independent messages computed together: each vector
// register holds one word of several messages ("lanes"), so one instruction
// advances them all. The digests are exactly those of MD5Sum.
//
// The instructions are chosen once per process, at the first call, from what
// the processor offers: AVX2 with AVX-512VL (8 lanes, fewer instructions per
// step), else AVX2 (8 lanes), else SSE2 (4 lanes), else one message at a
// time. Messages may have any lengths; a lane whose message ends takes
// the next one. Every function here is thread-safe and none can fail.
#ifndef BASE_MD5_LANES_H_
#define BASE_MD5_LANES_H_

#include <stddef.h>

#include "base/basictypes.h"
#include "base/md5.h"
#include "base/string_slice.h"

namespace base {

// A set of instructions MD5SumMany can hash with, widest last.
enum class MD5LaneTier {
  kScalar,  // one message at a time
  kSSE2,    // 4 lanes
  kAVX2,    // 8 lanes
  kAVX512,  // 8 lanes, with the AVX-512VL rotation and three-input logic
};

// Sets digests[i] to the MD5 of messages[i] for each i below |count|.
void MD5SumMany(const StringSlice* messages, size_t count, MD5Digest* digests);

// How many messages MD5SumMany hashes at once on this machine: batches of at
// least this many keep every lane busy. 1 without vector instructions.
size_t MD5LaneCount();

// The tier MD5SumMany uses: the widest this processor runs, unless a
// ScopedMD5LaneTierForTesting says otherwise.
MD5LaneTier MD5ChosenLaneTier();

// Whether this processor (and this build) can run |tier|.
bool MD5LaneTierSupported(MD5LaneTier tier);

// The lanes of |tier|: 1, 4 or 8.
size_t MD5LanesOf(MD5LaneTier tier);

// MD5SumMany with |tier|, which must be supported, whatever the choice.
void MD5SumManyWithTier(MD5LaneTier tier,
                        const StringSlice* messages,
                        size_t count,
                        MD5Digest* digests);

// Makes MD5SumMany and MD5LaneCount use |tier| (which must be supported)
// while it lives, in every thread; for tests and benchmarks. Not nested
// across threads.
class ScopedMD5LaneTierForTesting {
 public:
  explicit ScopedMD5LaneTierForTesting(MD5LaneTier tier);
  ~ScopedMD5LaneTierForTesting();

 private:
  const int previous_;
  DISALLOW_COPY_AND_ASSIGN(ScopedMD5LaneTierForTesting);
};

}  // namespace base

#endif  // BASE_MD5_LANES_H_
