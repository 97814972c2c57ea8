// PasswordCipher: enciphers the password that the login pane remembers in
// the settings file for automatic login, and deciphers it at the next start.
// RC4 with the key that the Windows base cryptographic provider derives from
// the MD5 digest of a passphrase (a 40-bit key: the digest's first 5 bytes,
// then 11 zero bytes of salt), so values stored by other builds stay
// readable. The passphrase is the deployment value "passphrase".
//
// Every call starts the key stream afresh from the key: equal plaintexts give
// equal cipher texts, in one run and across runs. Both directions append a
// zero byte to the input before the cipher runs, so n bytes give n + 1: the
// enciphered terminator, or on the way back the plaintext's terminator and
// one further key stream byte. Callers take deciphered bytes up to the first
// zero byte.
//
// Held by value by the application object (getPasswordCipher()); GUI thread.
#ifndef CVGAME30_PASSWORD_CIPHER_H_
#define CVGAME30_PASSWORD_CIPHER_H_

#include <stdint.h>

#include <string>

class PasswordCipher {
 public:
  // Encrypt's output buffer is this large, so it takes at most one byte less.
  static constexpr int kEncryptCapacity = 255;
  static constexpr int kMaxEncryptInput = kEncryptCapacity - 1;

  // Keyed with the passphrase of CurrentDeploymentValues().
  PasswordCipher();
  explicit PasswordCipher(const std::string& passphrase);
  ~PasswordCipher();
  PasswordCipher(const PasswordCipher&) = delete;
  PasswordCipher& operator=(const PasswordCipher&) = delete;

  // Keys the cipher anew with |passphrase|.
  void SetPassphrase(const std::string& passphrase);

  // 1 with |*out| a new array of |len| + 1 bytes (the caller frees it with
  // delete[]) and |*outLen| = |len| + 1; -1 with neither written and the
  // error in last_error(): kErrorMoreData for input of kEncryptCapacity bytes
  // or more, kErrorInvalidParameter for a negative length or null data.
  int Encrypt(const void* data, int len, void** out, int* outLen);
  // The same for deciphering, which takes any length up to INT_MAX - 1.
  int Decrypt(const void* data, int len, char** out, int* outLen);

  // The same contracts over strings; false leaves |*out| untouched.
  [[nodiscard]] bool Encrypt(const std::string& plain, std::string* out);
  [[nodiscard]] bool Decrypt(const std::string& cipher, std::string* out);

  // The Windows error code of the last failed call, 0 before any.
  uint32_t last_error() const { return last_error_; }

 private:
  // |len| bytes at |data| and a zero byte, run through the key stream from
  // its start, into |*out|; |capacity| bounds len + 1.
  bool Crypt(const void* data, int len, int capacity, std::string* out);

  uint32_t last_error_ = 0;
  uint8_t key_[16];
};

#endif  // CVGAME30_PASSWORD_CIPHER_H_
