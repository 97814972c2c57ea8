// The vector block transforms behind MD5SumMany (base/md5_lanes.h), one per
// instruction set, each in its own file so that only it is compiled for its
// instructions. Internal to base/; call one only where the processor runs it.
#ifndef BASE_MD5_LANES_KERNELS_H_
#define BASE_MD5_LANES_KERNELS_H_

#include <stddef.h>

#include "base/basictypes.h"

namespace base {
namespace internal {

// The most lanes any kernel has.
const size_t kMD5MostLanes = 8;

// The chaining values of every lane, word by word: a[lane], b[lane], ...
struct alignas(32) MD5LaneState {
  uint32 a[kMD5MostLanes];
  uint32 b[kMD5MostLanes];
  uint32 c[kMD5MostLanes];
  uint32 d[kMD5MostLanes];
};

// Runs |count| 64-byte blocks through every lane of |state|: lane l's block
// number n is at blocks[l] + n * strides[l] (a stride of 0 runs one block
// again and again, for a lane with nothing to do).
typedef void (*MD5LaneKernel)(MD5LaneState* state,
                              const uint8* const* blocks,
                              const size_t* strides,
                              size_t count);

#if defined(__x86_64__)
#define BASE_HAVE_MD5_LANE_KERNELS 1
// Lanes 0-3, with SSE2 (every x86-64 processor has it).
void MD5TransformLanesSSE2(MD5LaneState* state,
                           const uint8* const* blocks,
                           const size_t* strides,
                           size_t count);
// Lanes 0-7, with AVX2.
void MD5TransformLanesAVX2(MD5LaneState* state,
                           const uint8* const* blocks,
                           const size_t* strides,
                           size_t count);
// Lanes 0-7, with AVX2 and AVX-512F/VL.
void MD5TransformLanesAVX512(MD5LaneState* state,
                             const uint8* const* blocks,
                             const size_t* strides,
                             size_t count);
#endif

}  // namespace internal
}  // namespace base

#endif  // BASE_MD5_LANES_KERNELS_H_
