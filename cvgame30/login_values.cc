/*
 * Both uses of the password turn it into GBK bytes first, but with different strictness. The login
 * digest takes "?" for a character GBK lacks, while the remembered form must convert exactly,
 * since decoding has to give back the same password. Failures on the remembered path come back as
 * an empty string.
 */
#include "cvgame30/login_values.h"

#include <algorithm>

#include <QVector>

#include "base/base64.h"
#include "base/md5.h"
#include "platform/code_page.h"

bool LoginFailureKeepsPassword(size_t status) {
  return status == kLoginStatusLoggedInElsewhere || status == kLoginStatusServerBusy ||
         status == kLoginStatusTooManyAttempts;
}

std::string GbkBytesOf(const QString& text) {
  std::string gbk;
  if (platform::Utf8ToGbk(text.toStdString(), &gbk))
    return gbk;
  // One bad character fails the whole text, so start afresh and convert by code point: a surrogate
  // pair stays together and costs one "?", not two.
  gbk.clear();
  for (uint code_point : text.toUcs4()) {
    std::string one;
    if (platform::Utf8ToGbk(QString::fromUcs4(&code_point, 1).toStdString(), &one))
      gbk += one;
    else
      gbk += '?';
  }
  return gbk;
}

QString LoginDigest(const QString& name, const QString& password) {
  return QString::fromStdString(base::MD5HexDigest(GbkBytesOf(name + password)));
}

QString EncodeRememberedPassword(const QString& password, PasswordCipher* cipher) {
  std::string plain;
  if (!platform::Utf8ToGbk(password.toStdString(), &plain) ||
      plain.find('\0') != std::string::npos)
    return QString();
  std::string enciphered;
  std::string text;
  if (!cipher->Encrypt(plain, &enciphered) || !base::Base64Encode(enciphered, &text))
    return QString();
  return QString::fromStdString(text);
}

QString DecodeRememberedPassword(const QString& stored, PasswordCipher* cipher) {
  // Checked before decoding, so an overlong setting is not decoded at all.
  if (stored.size() > kMaxRememberedText)
    return QString();
  std::string decoded;
  if (!base::Base64Decode(stored.toStdString(), &decoded) ||
      decoded.size() > kMaxRememberedBytes)
    return QString();
  std::string deciphered;
  if (!cipher->Decrypt(decoded, &deciphered))
    return QString();
  // Without a zero byte find gives npos, the largest size_t, so min picks the decoded size.
  deciphered.resize(std::min(deciphered.find('\0'), decoded.size()));
  std::string utf8;
  if (!platform::GbkToUtf8(deciphered, &utf8))
    return QString();
  return QString::fromStdString(utf8);
}
