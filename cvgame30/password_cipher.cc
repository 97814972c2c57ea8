/*
 * Runs bytes through RC4 under a key cut from a passphrase's MD5 digest. RC4 XORs data with a key
 * stream, so one private routine serves both directions, and the public overloads differ only in
 * length limits and in how they hand over the result. The constructors set the key that each call
 * reads; a failed call records its error, which a later success does not reset.
 */
#include "cvgame30/password_cipher.h"

#include <limits.h>
#include <string.h>

#include "base/md5.h"
#include "cvgame30/deployment_values.h"
#include "platform/error_codes.h"
#include "platform/rc4.h"

namespace {

// The base provider's default RC4 key: 40 bits of the hash; the rest of its
// 128-bit key is salt, zero unless asked for.
constexpr size_t kKeyBytesFromHash = 5;

}  // namespace

PasswordCipher::PasswordCipher() : PasswordCipher(CurrentDeploymentValues().passphrase) {}

PasswordCipher::PasswordCipher(const std::string& passphrase) {
  SetPassphrase(passphrase);
}

void PasswordCipher::SetPassphrase(const std::string& passphrase) {
  base::MD5Digest digest;
  base::MD5Sum(passphrase.data(), passphrase.size(), &digest);
  // Zeroing first leaves bytes 5 to 15 as the zero salt once the digest's bytes are copied in.
  memset(key_, 0, sizeof(key_));
  memcpy(key_, digest.a, kKeyBytesFromHash);
}

PasswordCipher::~PasswordCipher() = default;

bool PasswordCipher::Crypt(const void* data, int len, int capacity, std::string* out) {
  if (len < 0 || (len > 0 && !data)) {
    last_error_ = platform::kErrorInvalidParameter;
    return false;
  }
  // Keeps room for the appended zero: at capacity 255, 254 bytes pass and give 255, while 255
  // fail. With INT_MAX it keeps the int output length from overflowing.
  if (len >= capacity) {
    last_error_ = platform::kErrorMoreData;
    return false;
  }
  std::string buffer(static_cast<size_t>(len) + 1, '\0');
  if (len > 0)
    memcpy(&buffer[0], data, static_cast<size_t>(len));
  // All 16 bytes go in, since RC4's key schedule depends on key length and 5 bytes alone would
  // give another stream.
  platform::Rc4 rc4(key_, sizeof(key_));
  rc4.Crypt(reinterpret_cast<uint8_t*>(&buffer[0]), buffer.size());
  out->swap(buffer);
  return true;
}

int PasswordCipher::Encrypt(const void* data, int len, void** out, int* outLen) {
  std::string cipher;
  if (!Crypt(data, len, kEncryptCapacity, &cipher))
    return -1;
  char* copy = new char[cipher.size()];
  memcpy(copy, cipher.data(), cipher.size());
  *out = copy;
  *outLen = static_cast<int>(cipher.size());
  return 1;
}

int PasswordCipher::Decrypt(const void* data, int len, char** out, int* outLen) {
  std::string plain;
  if (!Crypt(data, len, INT_MAX, &plain))
    return -1;
  char* copy = new char[plain.size()];
  memcpy(copy, plain.data(), plain.size());
  *out = copy;
  *outLen = static_cast<int>(plain.size());
  return 1;
}

bool PasswordCipher::Encrypt(const std::string& plain, std::string* out) {
  // Tested before the cast to int, which could not hold a huge size.
  if (plain.size() >= static_cast<size_t>(kEncryptCapacity)) {
    last_error_ = platform::kErrorMoreData;
    return false;
  }
  return Crypt(plain.data(), static_cast<int>(plain.size()), kEncryptCapacity, out);
}

bool PasswordCipher::Decrypt(const std::string& cipher, std::string* out) {
  if (cipher.size() >= static_cast<size_t>(INT_MAX)) {
    last_error_ = platform::kErrorInvalidParameter;
    return false;
  }
  // The 4 bytes enciphered from "abc" come back as 5: "abc", its zero, and a key stream byte.
  return Crypt(cipher.data(), static_cast<int>(cipher.size()), INT_MAX, out);
}
