// Rc4: the RC4 stream cipher, the stand-in for the RC4 keys of the system's
// cryptographic provider (the remembered-password cipher of the desktop
// program). RC4 is not a secure cipher; it is kept only so that values that
// other builds stored stay readable.
//
// An Rc4 object holds one running key stream: each Crypt continues where the
// last one stopped, so a caller that wants every message to start afresh
// makes a new object per message. Enciphering and deciphering are the same
// operation. Not thread-safe; cheap to make (256 bytes of state).
#ifndef PLATFORM_RC4_H_
#define PLATFORM_RC4_H_

#include <stddef.h>
#include <stdint.h>

namespace platform {

class Rc4 {
 public:
  static constexpr size_t kMaxKeyLength = 256;

  // The key schedule of |key_length| bytes at |key|; the length must be 1 to
  // kMaxKeyLength (checked).
  Rc4(const uint8_t* key, size_t key_length);

  // XORs the next |length| bytes of the key stream into |data|, in place.
  void Crypt(uint8_t* data, size_t length);

 private:
  uint8_t state_[256];
  uint8_t i_ = 0;
  uint8_t j_ = 0;
};

}  // namespace platform

#endif  // PLATFORM_RC4_H_
