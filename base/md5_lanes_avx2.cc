// Eight MD5 lanes in AVX2 registers, with AVX2 alone or with the AVX-512VL
// rotation and three-input logic. Only the functions marked AVX2_CODE or
// AVX512_CODE are compiled for those instructions, so that nothing else here
// (or in the headers) can end up running on a processor without them.
#include "base/md5_lanes_kernels.h"

#if defined(BASE_HAVE_MD5_LANE_KERNELS)

#include <immintrin.h>

#include "base/md5_steps.h"

#define AVX2_CODE __attribute__((target("avx2")))
#define AVX512_CODE __attribute__((target("avx2,avx512f,avx512vl")))

namespace base {
namespace internal {

namespace {

const size_t kLanes = 8;

// Words |first|..|first| + 7 of the lanes' blocks, one vector per word: an
// 8 x 8 transpose of the rows the lanes' blocks give.
AVX2_CODE inline void LoadWords(const uint8* const* block, int first, __m256i* words) {
  __m256i r[kLanes];
  for (size_t lane = 0; lane < kLanes; ++lane)
    r[lane] =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block[lane] + 4 * first));
  // Pairs of lanes: words 0,1 | 4,5 and 2,3 | 6,7.
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]);
  const __m256i t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]);
  const __m256i t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]);
  const __m256i t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]);
  const __m256i t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  // Quads of lanes: one word of lanes 0-3 (or 4-7) in each 128-bit half.
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2);  // words 0 | 4
  const __m256i u1 = _mm256_unpackhi_epi64(t0, t2);  // words 1 | 5
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3);  // words 2 | 6
  const __m256i u3 = _mm256_unpackhi_epi64(t1, t3);  // words 3 | 7
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
  const __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
  const __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
  words[first + 0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  words[first + 1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  words[first + 2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  words[first + 3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  words[first + 4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  words[first + 5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  words[first + 6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  words[first + 7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

}  // namespace

// The kernel NAME, compiled for TARGET, with the MD5_LANE_* macros defined
// where it is expanded.
#define MD5_DEFINE_AVX_KERNEL(NAME, TARGET)                                    \
  TARGET void NAME(MD5LaneState* state, const uint8* const* blocks,            \
                   const size_t* strides, size_t count) {                      \
    __m256i a = _mm256_load_si256(reinterpret_cast<const __m256i*>(state->a)); \
    __m256i b = _mm256_load_si256(reinterpret_cast<const __m256i*>(state->b)); \
    __m256i c = _mm256_load_si256(reinterpret_cast<const __m256i*>(state->c)); \
    __m256i d = _mm256_load_si256(reinterpret_cast<const __m256i*>(state->d)); \
    const uint8* block[kLanes];                                                \
    for (size_t lane = 0; lane < kLanes; ++lane)                               \
      block[lane] = blocks[lane];                                              \
    for (; count > 0; --count) {                                               \
      __m256i words[16];                                                       \
      LoadWords(block, 0, words);                                              \
      LoadWords(block, 8, words);                                              \
      for (size_t lane = 0; lane < kLanes; ++lane)                             \
        block[lane] += strides[lane];                                          \
      const __m256i aa = a, bb = b, cc = c, dd = d;                            \
      MD5_LANE_STEPS()                                                         \
      a = _mm256_add_epi32(a, aa);                                             \
      b = _mm256_add_epi32(b, bb);                                             \
      c = _mm256_add_epi32(c, cc);                                             \
      d = _mm256_add_epi32(d, dd);                                             \
    }                                                                          \
    _mm256_store_si256(reinterpret_cast<__m256i*>(state->a), a);               \
    _mm256_store_si256(reinterpret_cast<__m256i*>(state->b), b);               \
    _mm256_store_si256(reinterpret_cast<__m256i*>(state->c), c);               \
    _mm256_store_si256(reinterpret_cast<__m256i*>(state->d), d);               \
  }

#define MD5_LANE_ADD(x, y) _mm256_add_epi32(x, y)
#define MD5_LANE_SET1(t) _mm256_set1_epi32(static_cast<int>(t))
#define MD5_LANE_WORD(k) words[k]

// AVX2: two-input logic, rotations from two shifts.
#define MD5_LANE_XOR(x, y) _mm256_xor_si256(x, y)
#define MD5_LANE_AND(x, y) _mm256_and_si256(x, y)
#define MD5_LANE_OR(x, y) _mm256_or_si256(x, y)
#define MD5_LANE_ANDNOT(x, y) _mm256_andnot_si256(x, y)
#define MD5_LANE_ONES _mm256_set1_epi32(-1)
#define MD5_LANE_ROTATE(x, s) \
  _mm256_or_si256(_mm256_slli_epi32(x, s), _mm256_srli_epi32(x, 32 - (s)))
#define MD5_LANE_ADD_F MD5_LANE_BASIC_ADD_F
#define MD5_LANE_ADD_G MD5_LANE_BASIC_ADD_G
#define MD5_LANE_ADD_H MD5_LANE_BASIC_ADD_H
#define MD5_LANE_ADD_I MD5_LANE_BASIC_ADD_I

MD5_DEFINE_AVX_KERNEL(MD5TransformLanesAVX2, AVX2_CODE)

#undef MD5_LANE_ROTATE
#undef MD5_LANE_ADD_F
#undef MD5_LANE_ADD_G
#undef MD5_LANE_ADD_H
#undef MD5_LANE_ADD_I

// AVX-512VL: one rotation, each step function one three-input operation on
// (b, c, d), given by its truth table over b = 0xf0, c = 0xcc, d = 0xaa.
#define MD5_LANE_ROTATE(x, s) _mm256_rol_epi32(x, s)
#define MD5_LANE_ADD_LOGIC(a, b, c, d, table) \
  a = _mm256_add_epi32(a, _mm256_ternarylogic_epi32(b, c, d, table))
#define MD5_LANE_ADD_F(a, b, c, d) MD5_LANE_ADD_LOGIC(a, b, c, d, 0xca)  // b ? c : d
#define MD5_LANE_ADD_G(a, b, c, d) MD5_LANE_ADD_LOGIC(a, b, c, d, 0xe4)  // d ? b : c
#define MD5_LANE_ADD_H(a, b, c, d) MD5_LANE_ADD_LOGIC(a, b, c, d, 0x96)  // b ^ c ^ d
#define MD5_LANE_ADD_I(a, b, c, d) MD5_LANE_ADD_LOGIC(a, b, c, d, 0x39)  // c ^ (b | ~d)

MD5_DEFINE_AVX_KERNEL(MD5TransformLanesAVX512, AVX512_CODE)

}  // namespace internal
}  // namespace base

#endif  // defined(BASE_HAVE_MD5_LANE_KERNELS)
