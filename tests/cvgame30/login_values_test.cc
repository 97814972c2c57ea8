/*
 * Checks the functions that turn a name and password into the login digest, keep a password as
 * enciphered Base64 text and judge refusal codes. Passwords pass through GBK bytes, the cipher and
 * Base64, and come back the other way; stored text that fails at a step reads as an empty
 * password. Fixed expected strings pin the formats, which a round trip alone would not do.
 */
#include "cvgame30/login_values.h"

#include <string>

#include "base/base64.h"
#include "cvgame30/deployment_values.h"
#include "gtest/gtest.h"

namespace {

std::string Base64(const std::string& bytes) {
  std::string text;
  EXPECT_TRUE(base::Base64Encode(bytes, &text));
  return text;
}

class LoginValuesTest : public testing::Test {
 protected:
  // |plain| enciphered as the cipher does, without the terminator's byte
  // when |with_terminator| is false, in Base64.
  QString Stored(const std::string& plain, bool with_terminator = true) {
    std::string enciphered;
    // Enciphering and deciphering are the same operation, so Decrypt() also enciphers, even bytes
    // that EncodeRememberedPassword() would refuse.
    EXPECT_TRUE(cipher_.Decrypt(plain, &enciphered));  // the same key stream
    // For "abc" this keeps 4 bytes with the terminator and 3 without.
    enciphered.resize(plain.size() + (with_terminator ? 1 : 0));
    return QString::fromStdString(Base64(enciphered));
  }

  PasswordCipher cipher_{DefaultDeploymentValues().passphrase};
};

TEST_F(LoginValuesTest, DigestIsTheMd5OfTheGbkBytesOfNameAndPasswordJoined) {
  const struct {
    const char* name;
    const char* password;
    const char* digest;
  } kCases[] = {
      {"user@example.com", "123456", "863b47a7acce633fa3bc0cca2e04570b"},
      {"user@example.co", "m123456", "863b47a7acce633fa3bc0cca2e04570b"},
      {"用户@例子.cn", "密码123", "75fec3463d425b30257aa0b3ae497be6"},
      // A character that GBK cannot hold counts as "?".
      {"a\xF0\x9F\x98\x80", "b", "0166d849f21a9d699d896ea2a79a375f"},
      {"a?", "b", "0166d849f21a9d699d896ea2a79a375f"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.digest, LoginDigest(QString(c.name), QString(c.password)).toStdString());
  }
}

TEST_F(LoginValuesTest, GbkBytesOfTexts) {
  EXPECT_EQ("abc", GbkBytesOf("abc"));
  EXPECT_EQ("\xC3\xDC\xC2\xEB", GbkBytesOf(QString("密码")));
  // The emoji is two UTF-16 units in a QString but gives one "?".
  EXPECT_EQ("\xC3\xDC?x", GbkBytesOf(QString("密\xF0\x9F\x98\x80x")));
}

TEST_F(LoginValuesTest, RememberedPasswordsReadBack) {
  const char* const kPasswords[] = {"123456", "密码abc", "0123456789abcdef", "a b\t!"};
  for (const char* password : kPasswords) {
    SCOPED_TRACE(password);
    const QString stored = EncodeRememberedPassword(QString(password), &cipher_);
    EXPECT_FALSE(stored.isEmpty());
    EXPECT_EQ(QString(password), DecodeRememberedPassword(stored, &cipher_));
  }
  EXPECT_EQ("3Pbvog==", EncodeRememberedPassword("abc", &cipher_).toStdString());
}

TEST_F(LoginValuesTest, PasswordsWithoutAnExactGbkFormAreNotRemembered) {
  EXPECT_EQ(QString(), EncodeRememberedPassword(QString("a\xF0\x9F\x98\x80"), &cipher_));
  // Reading cuts at the first zero byte, so such a password could not come back whole.
  EXPECT_EQ(QString(), EncodeRememberedPassword(QString(QChar(0)) + "a", &cipher_));
  EXPECT_EQ(QString(), EncodeRememberedPassword(
                           QString(PasswordCipher::kEncryptCapacity, 'a'), &cipher_));
}

TEST_F(LoginValuesTest, StoredValues) {
  // One byte of the limit belongs to the terminator, so one more letter is already refused.
  const std::string longest(kMaxRememberedBytes - 1, 'a');
  // The length given with "ab\0cd" keeps the bytes after the zero. "\x81" is a GBK lead byte
  // without its second byte.
  const struct {
    const char* what;
    QString stored;
    QString password;
  } kCases[] = {
      {"empty", "", ""},
      {"the empty password", "vQ==", ""},
      {"abc", "3Pbvog==", "abc"},
      {"not Base64", "3Pbvog=", ""},
      {"a character outside the alphabet", "3Pbv og=", ""},
      {"not ASCII", QString("3Pbvog=\xC3\xA9"), ""},
      {"no terminator: the decoded bytes", Stored("abc", false), "abc"},
      {"cut at the first zero byte", Stored(std::string("ab\0cd", 5)), "ab"},
      {"the longest the cipher gives", Stored(longest), QString::fromStdString(longest)},
      {"one byte more than the cipher gives", Stored(longest + "a"), ""},
      {"far too long", QString(4000, 'A'), ""},
      {"not GBK after deciphering", Stored("\x81"), ""},
      {"GBK", Stored("\xC3\xDC\xC2\xEB"), QString("密码")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.password, DecodeRememberedPassword(c.stored, &cipher_));
  }
}

TEST_F(LoginValuesTest, RefusalsThatKeepThePassword) {
  // 0, 2 and 12 are the direct neighbours of the codes that keep the password.
  const struct {
    size_t status;
    bool keeps;
  } kCases[] = {{1, true}, {10, true}, {11, true}, {0, false}, {2, false}, {12, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(c.keeps, LoginFailureKeepsPassword(c.status));
  }
}

}  // namespace
