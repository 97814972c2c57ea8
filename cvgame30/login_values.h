// What the login pane computes without its widgets: the login digest that the
// account server checks, and the settings file's form of a remembered
// password ("login/encode": the cipher's output in Base64), both ways. Pure
// functions over the cipher; the fuzz target reads stored values through the
// same function as the pane. GUI thread (the cipher's).
#ifndef CVGAME30_LOGIN_VALUES_H_
#define CVGAME30_LOGIN_VALUES_H_

#include <stddef.h>

#include <string>

#include <QString>

#include "cvgame30/password_cipher.h"

// Statuses of a refused login that the account server reports (the
// callback's errcode) and that say nothing against the typed password.
enum LoginStatus : size_t {
  kLoginStatusLoggedInElsewhere = 1,
  kLoginStatusServerBusy = 10,
  kLoginStatusTooManyAttempts = 11,
};
// True when a login refused with |status| leaves the password field as typed.
bool LoginFailureKeepsPassword(size_t status);

// The most bytes a stored value may decode to: the cipher's largest output.
// A value that decodes to more cannot have been written by the pane.
constexpr size_t kMaxRememberedBytes = PasswordCipher::kEncryptCapacity;
// The longest Base64 text of kMaxRememberedBytes.
constexpr int kMaxRememberedText = (kMaxRememberedBytes + 2) / 3 * 4;

// |text| in GBK, the code page of the account protocol; a character that GBK
// cannot hold becomes "?", as the toolkit's GBK codec writes it.
std::string GbkBytesOf(const QString& text);

// The MD5 digest of the GBK bytes of |name| immediately followed by
// |password|, as 32 lower-case hexadecimal digits.
QString LoginDigest(const QString& name, const QString& password);

// The "login/encode" text for |password|: its GBK bytes enciphered, in
// Base64. Empty when the password has no exact GBK form, holds a zero byte or
// is refused by the cipher.
QString EncodeRememberedPassword(const QString& password, PasswordCipher* cipher);

// The password a "login/encode" text holds: Base64 decoded (no more than
// kMaxRememberedBytes), deciphered, cut at the first zero byte (never longer
// than the decoded bytes) and read as GBK. Empty for a value that is not
// Base64, too long, or not GBK after deciphering.
QString DecodeRememberedPassword(const QString& stored, PasswordCipher* cipher);

#endif  // CVGAME30_LOGIN_VALUES_H_
