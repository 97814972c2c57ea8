/*
 * Computes MD5 digests with a portable scalar block transform. The running state is a context
 * holding four chaining words, a 64-bit message length in bits and a partial block, whose fill
 * level is derived from that length. Input first completes a pending block, then whole blocks are
 * hashed in place and the remainder is kept for the next call. Finishing pads that remainder,
 * appends the length and writes out the chaining words, so initialisation must come first and
 * finishing last. The one-call and hexadecimal helpers run this same sequence.
 */
#include "base/md5.h"

#include <string.h>

#include "base/md5_steps.h"

namespace base {

namespace {

// |n| must lie in 1..31: a shift by 32, which 0 would cause on the right, is undefined.
inline uint32 RotateLeft(uint32 x, int n) {
  return (x << n) | (x >> (32 - n));
}

// Message words are little-endian and may sit at any address.
inline uint32 LoadWord(const uint8* p) {
  uint32 v;
  memcpy(&v, p, sizeof(v));
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

inline void StoreWord(uint8* p, uint32 v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  memcpy(p, &v, sizeof(v));
}

// The step functions of RFC 1321. F and I are written in the forms that need the
// fewest dependent operations; G is split into two disjoint terms so that the
// half that does not depend on the previous step's result is added early.
#define MD5_WORD(k) LoadWord(block + 4 * (k))

#define MD5_STEP_F(a, b, c, d, k, s, t)         \
  a += MD5_WORD(k) + (t) + (d ^ (b & (c ^ d))); \
  a = RotateLeft(a, s) + b;

// No bit is set in both (~d & c) and (d & b), so adding them one after the other carries nothing
// and equals adding their OR.
#define MD5_STEP_G(a, b, c, d, k, s, t) \
  a += MD5_WORD(k) + (t) + (~d & c);    \
  a += d & b;                           \
  a = RotateLeft(a, s) + b;

#define MD5_STEP_H(a, b, c, d, k, s, t) \
  a += MD5_WORD(k) + (t) + (b ^ c ^ d); \
  a = RotateLeft(a, s) + b;

#define MD5_STEP_I(a, b, c, d, k, s, t)    \
  a += MD5_WORD(k) + (t) + (c ^ (b | ~d)); \
  a = RotateLeft(a, s) + b;

// Runs the block transform over |count| consecutive 64-byte blocks.
void TransformBlocks(uint32 state[4], const uint8* data, size_t count) {
  uint32 a = state[0];
  uint32 b = state[1];
  uint32 c = state[2];
  uint32 d = state[3];

  for (; count > 0; --count, data += 64) {
    const uint8* block = data;
    const uint32 aa = a, bb = b, cc = c, dd = d;

    MD5_FOR_EACH_STEP(MD5_STEP_F, MD5_STEP_G, MD5_STEP_H, MD5_STEP_I)

    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }

  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

#undef MD5_STEP_I
#undef MD5_STEP_H
#undef MD5_STEP_G
#undef MD5_STEP_F
#undef MD5_WORD

// Adds |length| bytes; whole blocks are transformed straight from |data|.
void Update(MD5Context* context, const uint8* data, size_t length) {
  if (length == 0)
    return;

  // Adds length * 8 to a 64-bit count held in two words. A low word smaller than before means it
  // wrapped, so one is carried; length >> 29 supplies the bits that the shift by 3 pushes past bit
  // 31. For 2^29 bytes the low word gains 0 and the high word 1.
  const uint32 old_low = context->bits[0];
  context->bits[0] = old_low + static_cast<uint32>(length << 3);
  if (context->bits[0] < old_low)
    context->bits[1]++;
  context->bits[1] += static_cast<uint32>(length >> 29);

  // Uses the count from before this call, since bits[0] already includes |length|.
  size_t buffered = (old_low >> 3) & 0x3f;
  if (buffered != 0) {
    const size_t room = 64 - buffered;
    // Input that exactly fills the block goes on to be transformed, so at most 63 bytes stay
    // buffered and MD5Final has room for its 0x80 byte.
    if (length < room) {
      memcpy(context->in + buffered, data, length);
      return;
    }
    memcpy(context->in + buffered, data, room);
    TransformBlocks(context->buf, context->in, 1);
    data += room;
    length -= room;
  }

  const size_t blocks = length / 64;
  if (blocks != 0) {
    TransformBlocks(context->buf, data, blocks);
    data += blocks * 64;
    length -= blocks * 64;
  }
  if (length != 0)
    memcpy(context->in, data, length);
}

}  // namespace

void MD5Init(MD5Context* context) {
  context->buf[0] = 0x67452301;
  context->buf[1] = 0xefcdab89;
  context->buf[2] = 0x98badcfe;
  context->buf[3] = 0x10325476;
  context->bits[0] = 0;
  context->bits[1] = 0;
}

void MD5Update(MD5Context* context, StringSlice data) {
  Update(context, reinterpret_cast<const uint8*>(data.data()), data.size());
}

void MD5Final(MD5Digest* digest, MD5Context* context) {
  size_t buffered = (context->bits[0] >> 3) & 0x3f;
  uint8* p = context->in + buffered;
  *p++ = 0x80;
  // The length needs the last 8 bytes of a block. With 55 bytes buffered, room is 8 and one block
  // suffices; with 56 it is 7, so this block is zero-filled and hashed, and the length goes into a
  // second one.
  size_t room = 63 - buffered;
  if (room < 8) {
    memset(p, 0, room);
    TransformBlocks(context->buf, context->in, 1);
    p = context->in;
    room = 64;
  }
  memset(p, 0, room - 8);
  StoreWord(context->in + 56, context->bits[0]);
  StoreWord(context->in + 60, context->bits[1]);
  TransformBlocks(context->buf, context->in, 1);

  for (int i = 0; i < 4; ++i)
    StoreWord(digest->a + 4 * i, context->buf[i]);
  memset(context, 0, sizeof(*context));
}

void MD5Sum(const void* data, size_t length, MD5Digest* digest) {
  MD5Context context;
  MD5Init(&context);
  Update(&context, static_cast<const uint8*>(data), length);
  MD5Final(digest, &context);
}

std::string MD5DigestToHex(const MD5Digest& digest) {
  static const char kHexDigits[] = "0123456789abcdef";
  std::string hex(32, '\0');
  for (int i = 0; i < 16; ++i) {
    hex[2 * i] = kHexDigits[digest.a[i] >> 4];
    hex[2 * i + 1] = kHexDigits[digest.a[i] & 0x0f];
  }
  return hex;
}

std::string MD5HexDigest(StringSlice data) {
  MD5Digest digest;
  MD5Sum(data.data(), data.size(), &digest);
  return MD5DigestToHex(digest);
}

}  // namespace base
