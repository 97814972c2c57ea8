// Four MD5 lanes in SSE2 registers.
#include "base/md5_lanes_kernels.h"

#if defined(BASE_HAVE_MD5_LANE_KERNELS)

#include <emmintrin.h>

#include "base/md5_steps.h"

namespace base {
namespace internal {

namespace {

const size_t kLanes = 4;

// Words |first|..|first| + 3 of the lanes' blocks, one vector per word.
inline void LoadWords(const uint8* const* block, int first, __m128i* words) {
  // Message words are little-endian in memory, as x86 integers are, so no byte swap is needed. The
  // blocks may start at any address, hence the unaligned loads.
  const __m128i r0 =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(block[0] + 4 * first));
  const __m128i r1 =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(block[1] + 4 * first));
  const __m128i r2 =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(block[2] + 4 * first));
  const __m128i r3 =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(block[3] + 4 * first));
  // Transposes four rows into four columns. With lanes A to D and words 0 to 3, t0 is A0 B0 A1 B1
  // and t1 is C0 D0 C1 D1; joining their low halves gives A0 B0 C0 D0, word 0 of every lane.
  const __m128i t0 = _mm_unpacklo_epi32(r0, r1);
  const __m128i t1 = _mm_unpacklo_epi32(r2, r3);
  const __m128i t2 = _mm_unpackhi_epi32(r0, r1);
  const __m128i t3 = _mm_unpackhi_epi32(r2, r3);
  words[first + 0] = _mm_unpacklo_epi64(t0, t1);
  words[first + 1] = _mm_unpackhi_epi64(t0, t1);
  words[first + 2] = _mm_unpacklo_epi64(t2, t3);
  words[first + 3] = _mm_unpackhi_epi64(t2, t3);
}

}  // namespace

#define MD5_LANE_ADD(x, y) _mm_add_epi32(x, y)
#define MD5_LANE_XOR(x, y) _mm_xor_si128(x, y)
#define MD5_LANE_AND(x, y) _mm_and_si128(x, y)
#define MD5_LANE_OR(x, y) _mm_or_si128(x, y)
#define MD5_LANE_ANDNOT(x, y) _mm_andnot_si128(x, y)
// SSE2 has no rotate instruction. The step list's rotations run from 4 to 23, so both shift counts
// stay within 1 to 31.
#define MD5_LANE_ROTATE(x, s) \
  _mm_or_si128(_mm_slli_epi32(x, s), _mm_srli_epi32(x, 32 - (s)))
#define MD5_LANE_SET1(t) _mm_set1_epi32(static_cast<int>(t))
// This macro and MD5_LANE_WORD use locals named ones and words, which must be in scope where
// MD5_LANE_STEPS is expanded.
#define MD5_LANE_ONES ones
#define MD5_LANE_WORD(k) words[k]
#define MD5_LANE_ADD_F MD5_LANE_BASIC_ADD_F
#define MD5_LANE_ADD_G MD5_LANE_BASIC_ADD_G
#define MD5_LANE_ADD_H MD5_LANE_BASIC_ADD_H
#define MD5_LANE_ADD_I MD5_LANE_BASIC_ADD_I

void MD5TransformLanesSSE2(MD5LaneState* state,
                           const uint8* const* blocks,
                           const size_t* strides,
                           size_t count) {
  // The aligned loads rely on the alignas(32) of MD5LaneState. Just the first four entries of each
  // array are loaded and stored, so lanes 4 to 7 keep their values.
  __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(state->a));
  __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(state->b));
  __m128i c = _mm_load_si128(reinterpret_cast<const __m128i*>(state->c));
  __m128i d = _mm_load_si128(reinterpret_cast<const __m128i*>(state->d));
  const __m128i ones = _mm_set1_epi32(-1);
  const uint8* block[kLanes] = {blocks[0], blocks[1], blocks[2], blocks[3]};

  for (; count > 0; --count) {
    __m128i words[16];
    for (int first = 0; first < 16; first += 4)
      LoadWords(block, first, words);
    for (size_t lane = 0; lane < kLanes; ++lane)
      block[lane] += strides[lane];

    // The 64 steps overwrite a to d, and MD5 adds the values from before the block to their
    // result.
    const __m128i aa = a, bb = b, cc = c, dd = d;
    MD5_LANE_STEPS()
    a = _mm_add_epi32(a, aa);
    b = _mm_add_epi32(b, bb);
    c = _mm_add_epi32(c, cc);
    d = _mm_add_epi32(d, dd);
  }

  _mm_store_si128(reinterpret_cast<__m128i*>(state->a), a);
  _mm_store_si128(reinterpret_cast<__m128i*>(state->b), b);
  _mm_store_si128(reinterpret_cast<__m128i*>(state->c), c);
  _mm_store_si128(reinterpret_cast<__m128i*>(state->d), d);
}

}  // namespace internal
}  // namespace base

#endif  // defined(BASE_HAVE_MD5_LANE_KERNELS)
