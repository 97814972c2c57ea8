#include "base/md5.h"

#include <string.h>

namespace base {

namespace {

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

// The four rounds of RFC 1321. F and I are written in the forms that need the
// fewest dependent operations; G is split into two disjoint terms so that the
// half that does not depend on the previous step's result is added early.
#define MD5_WORD(k) LoadWord(block + 4 * (k))

#define MD5_STEP_F(a, b, c, d, k, s, t)         \
  a += MD5_WORD(k) + (t) + (d ^ (b & (c ^ d))); \
  a = RotateLeft(a, s) + b

#define MD5_STEP_G(a, b, c, d, k, s, t) \
  a += MD5_WORD(k) + (t) + (~d & c);    \
  a += d & b;                           \
  a = RotateLeft(a, s) + b

#define MD5_STEP_H(a, b, c, d, k, s, t) \
  a += MD5_WORD(k) + (t) + (b ^ c ^ d); \
  a = RotateLeft(a, s) + b

#define MD5_STEP_I(a, b, c, d, k, s, t)    \
  a += MD5_WORD(k) + (t) + (c ^ (b | ~d)); \
  a = RotateLeft(a, s) + b

// Runs the block transform over |count| consecutive 64-byte blocks.
void TransformBlocks(uint32 state[4], const uint8* data, size_t count) {
  uint32 a = state[0];
  uint32 b = state[1];
  uint32 c = state[2];
  uint32 d = state[3];

  for (; count > 0; --count, data += 64) {
    const uint8* block = data;
    const uint32 aa = a, bb = b, cc = c, dd = d;

    MD5_STEP_F(a, b, c, d, 0, 7, 0xd76aa478);
    MD5_STEP_F(d, a, b, c, 1, 12, 0xe8c7b756);
    MD5_STEP_F(c, d, a, b, 2, 17, 0x242070db);
    MD5_STEP_F(b, c, d, a, 3, 22, 0xc1bdceee);
    MD5_STEP_F(a, b, c, d, 4, 7, 0xf57c0faf);
    MD5_STEP_F(d, a, b, c, 5, 12, 0x4787c62a);
    MD5_STEP_F(c, d, a, b, 6, 17, 0xa8304613);
    MD5_STEP_F(b, c, d, a, 7, 22, 0xfd469501);
    MD5_STEP_F(a, b, c, d, 8, 7, 0x698098d8);
    MD5_STEP_F(d, a, b, c, 9, 12, 0x8b44f7af);
    MD5_STEP_F(c, d, a, b, 10, 17, 0xffff5bb1);
    MD5_STEP_F(b, c, d, a, 11, 22, 0x895cd7be);
    MD5_STEP_F(a, b, c, d, 12, 7, 0x6b901122);
    MD5_STEP_F(d, a, b, c, 13, 12, 0xfd987193);
    MD5_STEP_F(c, d, a, b, 14, 17, 0xa679438e);
    MD5_STEP_F(b, c, d, a, 15, 22, 0x49b40821);

    MD5_STEP_G(a, b, c, d, 1, 5, 0xf61e2562);
    MD5_STEP_G(d, a, b, c, 6, 9, 0xc040b340);
    MD5_STEP_G(c, d, a, b, 11, 14, 0x265e5a51);
    MD5_STEP_G(b, c, d, a, 0, 20, 0xe9b6c7aa);
    MD5_STEP_G(a, b, c, d, 5, 5, 0xd62f105d);
    MD5_STEP_G(d, a, b, c, 10, 9, 0x02441453);
    MD5_STEP_G(c, d, a, b, 15, 14, 0xd8a1e681);
    MD5_STEP_G(b, c, d, a, 4, 20, 0xe7d3fbc8);
    MD5_STEP_G(a, b, c, d, 9, 5, 0x21e1cde6);
    MD5_STEP_G(d, a, b, c, 14, 9, 0xc33707d6);
    MD5_STEP_G(c, d, a, b, 3, 14, 0xf4d50d87);
    MD5_STEP_G(b, c, d, a, 8, 20, 0x455a14ed);
    MD5_STEP_G(a, b, c, d, 13, 5, 0xa9e3e905);
    MD5_STEP_G(d, a, b, c, 2, 9, 0xfcefa3f8);
    MD5_STEP_G(c, d, a, b, 7, 14, 0x676f02d9);
    MD5_STEP_G(b, c, d, a, 12, 20, 0x8d2a4c8a);

    MD5_STEP_H(a, b, c, d, 5, 4, 0xfffa3942);
    MD5_STEP_H(d, a, b, c, 8, 11, 0x8771f681);
    MD5_STEP_H(c, d, a, b, 11, 16, 0x6d9d6122);
    MD5_STEP_H(b, c, d, a, 14, 23, 0xfde5380c);
    MD5_STEP_H(a, b, c, d, 1, 4, 0xa4beea44);
    MD5_STEP_H(d, a, b, c, 4, 11, 0x4bdecfa9);
    MD5_STEP_H(c, d, a, b, 7, 16, 0xf6bb4b60);
    MD5_STEP_H(b, c, d, a, 10, 23, 0xbebfbc70);
    MD5_STEP_H(a, b, c, d, 13, 4, 0x289b7ec6);
    MD5_STEP_H(d, a, b, c, 0, 11, 0xeaa127fa);
    MD5_STEP_H(c, d, a, b, 3, 16, 0xd4ef3085);
    MD5_STEP_H(b, c, d, a, 6, 23, 0x04881d05);
    MD5_STEP_H(a, b, c, d, 9, 4, 0xd9d4d039);
    MD5_STEP_H(d, a, b, c, 12, 11, 0xe6db99e5);
    MD5_STEP_H(c, d, a, b, 15, 16, 0x1fa27cf8);
    MD5_STEP_H(b, c, d, a, 2, 23, 0xc4ac5665);

    MD5_STEP_I(a, b, c, d, 0, 6, 0xf4292244);
    MD5_STEP_I(d, a, b, c, 7, 10, 0x432aff97);
    MD5_STEP_I(c, d, a, b, 14, 15, 0xab9423a7);
    MD5_STEP_I(b, c, d, a, 5, 21, 0xfc93a039);
    MD5_STEP_I(a, b, c, d, 12, 6, 0x655b59c3);
    MD5_STEP_I(d, a, b, c, 3, 10, 0x8f0ccc92);
    MD5_STEP_I(c, d, a, b, 10, 15, 0xffeff47d);
    MD5_STEP_I(b, c, d, a, 1, 21, 0x85845dd1);
    MD5_STEP_I(a, b, c, d, 8, 6, 0x6fa87e4f);
    MD5_STEP_I(d, a, b, c, 15, 10, 0xfe2ce6e0);
    MD5_STEP_I(c, d, a, b, 6, 15, 0xa3014314);
    MD5_STEP_I(b, c, d, a, 13, 21, 0x4e0811a1);
    MD5_STEP_I(a, b, c, d, 4, 6, 0xf7537e82);
    MD5_STEP_I(d, a, b, c, 11, 10, 0xbd3af235);
    MD5_STEP_I(c, d, a, b, 2, 15, 0x2ad7d2bb);
    MD5_STEP_I(b, c, d, a, 9, 21, 0xeb86d391);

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

  const uint32 old_low = context->bits[0];
  context->bits[0] = old_low + static_cast<uint32>(length << 3);
  if (context->bits[0] < old_low)
    context->bits[1]++;
  context->bits[1] += static_cast<uint32>(length >> 29);

  size_t buffered = (old_low >> 3) & 0x3f;
  if (buffered != 0) {
    const size_t room = 64 - buffered;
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
