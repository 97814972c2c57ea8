// MD5 message digests (RFC 1321), computed in one call or fed incrementally,
// and their rendering as 32 lower-case hexadecimal digits.
//
// MD5 names and verifies downloaded files; it is not a secure hash. Usage:
//   base::MD5Context context;
//   base::MD5Init(&context);
//   base::MD5Update(&context, base::StringSlice(data, length));  // any number
//   base::MD5Digest digest;
//   base::MD5Final(&digest, &context);
// None of these functions can fail. A context must be initialised again after
// MD5Final before it is reused.
#ifndef BASE_MD5_H_
#define BASE_MD5_H_

#include <stddef.h>

#include <string>

#include "base/basictypes.h"
#include "base/string_slice.h"

namespace base {

// The running state of one digest.
struct MD5Context {
  uint32 buf[4];   // Chaining values A, B, C, D.
  uint32 bits[2];  // Message length in bits, low word first.
  uint8 in[64];    // The partial input block.
};

// The 16 bytes of a digest, in the byte order of RFC 1321.
struct MD5Digest {
  uint8 a[16];
};

void MD5Init(MD5Context* context);

// Adds |data| to the digest; an empty slice changes nothing.
void MD5Update(MD5Context* context, StringSlice data);

// Pads the message, writes its digest to |digest| and leaves |context| spent.
void MD5Final(MD5Digest* digest, MD5Context* context);

// The digest of |length| bytes at |data| in one call.
void MD5Sum(const void* data, size_t length, MD5Digest* digest);

// Two lower-case hexadecimal digits per byte, high nibble first.
std::string MD5DigestToHex(const MD5Digest& digest);

// MD5DigestToHex of the digest of |data|.
std::string MD5HexDigest(StringSlice data);

}  // namespace base

#endif  // BASE_MD5_H_
