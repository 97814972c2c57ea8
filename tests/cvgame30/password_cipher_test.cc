/*
 * Checks a password cipher against fixed cipher texts and through round trips, in both its string
 * forms and its array forms. Results pass through Enciphered and Base64 so that raw bytes can be
 * compared with printable text. Enciphering includes the plaintext's zero terminator, so a result
 * is one byte longer than its input, and deciphering adds one byte more. One test also writes a
 * passphrase to the current user's registry, and there the order of construction, write and delete
 * matters.
 */
#include "cvgame30/password_cipher.h"

#include <string>

#include "base/base64.h"
#include "base/win/registry.h"
#include "cvgame30/deployment_values.h"
#include "gtest/gtest.h"
#include "platform/error_codes.h"

namespace {

std::string DefaultPassphrase() {
  return DefaultDeploymentValues().passphrase;
}

std::string Base64(const std::string& bytes) {
  std::string text;
  EXPECT_TRUE(base::Base64Encode(bytes, &text));
  return text;
}

// The ASSERT macros return without a value, so a helper that returns a string has to use EXPECT.
// After a refused call it still returns out as Encrypt left it, and the caller's own comparison
// runs on that.
std::string Enciphered(PasswordCipher* cipher, const std::string& plain) {
  std::string out;
  EXPECT_TRUE(cipher->Encrypt(plain, &out));
  return out;
}

TEST(PasswordCipherTest, KeyIsTheBaseProvidersFromTheMd5OfThePassphrase) {
  // Cipher texts of the Windows base provider's RC4 key derived from the
  // MD5 of the passphrase: the plaintext and its terminator.
  const struct {
    std::string passphrase;
    std::string plain;
    const char* base64;
  } kCases[] = {
      {DefaultPassphrase(), "abc", "3Pbvog=="},
      {DefaultPassphrase(), "123456", "jKa/lkwgYg=="},
      {DefaultPassphrase(), "", "vQ=="},
      {"", "abc", "Y/cZIg=="},
      {"another passphrase", "abc", "ICLuaQ=="},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.passphrase + " " + c.plain);
    PasswordCipher cipher(c.passphrase);
    EXPECT_EQ(c.base64, Base64(Enciphered(&cipher, c.plain)));
  }
}

TEST(PasswordCipherTest, DefaultConstructorUsesTheDeploymentPassphrase) {
  // Built before the registry is written: the constructor takes a passphrase found there, so a
  // value left over from an earlier run would change this cipher text.
  PasswordCipher built_in;
  EXPECT_EQ("3Pbvog==", Base64(Enciphered(&built_in, "abc")));

  const base::string16 path = kProgramRegistryKey;
  {
    base::win::RegistryKey key(HKEY_CURRENT_USER, path.c_str(), KEY_ALL_ACCESS);
    ASSERT_EQ(0, key.WriteValue(u"Passphrase", u"another passphrase"));
  }
  PasswordCipher deployed;
  // EXPECT and not ASSERT, so that a mismatch still lets the test reach the delete below.
  EXPECT_EQ("ICLuaQ==", Base64(Enciphered(&deployed, "abc")));
  base::win::RegistryKey key(HKEY_CURRENT_USER, u"SOFTWARE\\CRVN", KEY_ALL_ACCESS);
  (void)key.DeleteKey(u"Quillon.exe");
}

TEST(PasswordCipherTest, DecryptOfEncryptGivesThePlaintextAndAZeroByte) {
  const std::string kPlains[] = {
      "",
      "a",
      "123456",
      "\xC3\xDC\xC2\xEB",  // GBK of a Chinese password
      std::string(16, 'x'),
      std::string(PasswordCipher::kMaxEncryptInput, '\xFF'),
  };
  PasswordCipher cipher(DefaultPassphrase());
  for (const std::string& plain : kPlains) {
    SCOPED_TRACE(plain.size());
    const std::string enciphered = Enciphered(&cipher, plain);
    ASSERT_EQ(plain.size() + 1, enciphered.size());
    std::string deciphered;
    ASSERT_TRUE(cipher.Decrypt(enciphered, &deciphered));
    ASSERT_EQ(plain.size() + 2, deciphered.size());
    // For "123456" the enciphered text has 7 bytes and the deciphered one 8. The first 7, the text
    // and its zero, are compared; the value of the last byte is left open.
    EXPECT_EQ(plain + '\0', deciphered.substr(0, plain.size() + 1));
  }
}

// RC4 is a stream cipher: if a call went on from where the previous one stopped, the same text
// would encipher differently the second time. The Decrypt of 100 bytes in between shows that
// neither direction moves the other's position.
TEST(PasswordCipherTest, EveryCallStartsTheKeyStreamAfresh) {
  PasswordCipher cipher(DefaultPassphrase());
  const std::string first = Enciphered(&cipher, "secret");
  EXPECT_EQ(first, Enciphered(&cipher, "secret"));
  std::string ignored;
  ASSERT_TRUE(cipher.Decrypt(std::string(100, 'x'), &ignored));
  EXPECT_EQ(first, Enciphered(&cipher, "secret"));
  PasswordCipher another(DefaultPassphrase());
  EXPECT_EQ(first, Enciphered(&another, "secret"));
}

TEST(PasswordCipherTest, EncryptRefusesInputOf255BytesOrMore) {
  PasswordCipher cipher(DefaultPassphrase());
  EXPECT_EQ(0u, cipher.last_error());
  std::string out = "untouched";
  // With its terminator, 254 bytes make a result of 255, the largest one. From 255 bytes on the
  // call fails and must leave the caller's string as it was.
  EXPECT_TRUE(cipher.Encrypt(std::string(254, 'a'), &out));
  EXPECT_EQ(255u, out.size());
  for (size_t size : {255, 256, 1000}) {
    SCOPED_TRACE(size);
    out = "untouched";
    EXPECT_FALSE(cipher.Encrypt(std::string(size, 'a'), &out));
    EXPECT_EQ("untouched", out);
    EXPECT_EQ(platform::kErrorMoreData, cipher.last_error());
  }
}

TEST(PasswordCipherTest, DecryptTakesAnyLength) {
  PasswordCipher cipher(DefaultPassphrase());
  for (size_t size : {0, 254, 255, 256, 4096}) {
    SCOPED_TRACE(size);
    std::string out;
    ASSERT_TRUE(cipher.Decrypt(std::string(size, 'a'), &out));
    EXPECT_EQ(size + 1, out.size());
  }
  EXPECT_EQ(0u, cipher.last_error());
}

TEST(PasswordCipherTest, ArrayFormsAllocateLenPlusOneBytes) {
  PasswordCipher cipher(DefaultPassphrase());
  void* enciphered = nullptr;
  int enciphered_length = 0;
  ASSERT_EQ(1, cipher.Encrypt("abc", 3, &enciphered, &enciphered_length));
  ASSERT_EQ(4, enciphered_length);
  EXPECT_EQ("3Pbvog==",
            Base64(std::string(static_cast<char*>(enciphered), enciphered_length)));

  char* deciphered = nullptr;
  int deciphered_length = 0;
  ASSERT_EQ(
      1, cipher.Decrypt(enciphered, enciphered_length, &deciphered, &deciphered_length));
  EXPECT_EQ(5, deciphered_length);
  EXPECT_STREQ("abc", deciphered);
  // The caller owns both arrays. The first comes back as void*, which can't be deleted as such, so
  // it is cast to char* first.
  delete[] static_cast<char*>(enciphered);
  delete[] deciphered;

  // The cipher's address and 7 are only marks: the refused calls below must not overwrite them.
  void* untouched = &cipher;
  int untouched_length = 7;
  const std::string large(255, 'a');
  EXPECT_EQ(-1, cipher.Encrypt(large.data(), 255, &untouched, &untouched_length));
  EXPECT_EQ(platform::kErrorMoreData, cipher.last_error());
  EXPECT_EQ(-1, cipher.Encrypt("abc", -1, &untouched, &untouched_length));
  EXPECT_EQ(platform::kErrorInvalidParameter, cipher.last_error());
  char* untouched_text = nullptr;
  EXPECT_EQ(-1, cipher.Decrypt(nullptr, 4, &untouched_text, &untouched_length));
  EXPECT_EQ(platform::kErrorInvalidParameter, cipher.last_error());
  EXPECT_EQ(&cipher, untouched);
  EXPECT_EQ(nullptr, untouched_text);
  EXPECT_EQ(7, untouched_length);
}

}  // namespace
