/*
 * Shuffles a table of the 256 byte values under the key, then keeps swapping entries of that same
 * table to draw one key stream byte for each data byte.
 */
#include "platform/rc4.h"

#include <stdlib.h>

#include <utility>

namespace platform {

Rc4::Rc4(const uint8_t* key, size_t key_length) {
  if (key_length == 0 || key_length > kMaxKeyLength)
    abort();
  for (int n = 0; n < 256; ++n)
    state_[n] = static_cast<uint8_t>(n);
  uint8_t j = 0;
  for (size_t n = 0; n < 256; ++n) {
    // The cast wraps j at 256, so it stays a valid index.
    j = static_cast<uint8_t>(j + state_[n] + key[n % key_length]);
    std::swap(state_[n], state_[j]);
  }
}

void Rc4::Crypt(uint8_t* data, size_t length) {
  for (size_t n = 0; n < length; ++n) {
    i_ = static_cast<uint8_t>(i_ + 1);
    j_ = static_cast<uint8_t>(j_ + state_[i_]);
    std::swap(state_[i_], state_[j_]);
    data[n] ^= state_[static_cast<uint8_t>(state_[i_] + state_[j_])];
  }
}

}  // namespace platform
