// The remembered password as the login pane reads it from the settings
// file's "login/encode" text: Base64, the bound on the decoded size, the
// decipher, the cut at the first zero byte and GBK decoding. Whatever the
// text, the password read is no longer than the bound allows, and a password
// read back is stored and read again unchanged when the cipher takes it. The
// same bytes as a typed password (as long as the password field takes) are
// stored and read back.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include <QString>

#include "cvgame30/deployment_values.h"
#include "cvgame30/login_values.h"
#include "cvgame30/password_cipher.h"
#include "platform/code_page.h"

namespace {

// The password field's maximum length.
constexpr int kPasswordFieldLength = 16;

void Check(bool condition) {
  if (!condition)
    abort();
}

PasswordCipher* Cipher() {
  static PasswordCipher* cipher =
      new PasswordCipher(DefaultDeploymentValues().passphrase);
  return cipher;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString text =
      QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(size));

  const QString password = DecodeRememberedPassword(text, Cipher());
  if (!password.isEmpty()) {
    Check(text.size() <= kMaxRememberedText);
    std::string gbk;
    Check(platform::Utf8ToGbk(password.toStdString(), &gbk));
    Check(gbk.size() <= kMaxRememberedBytes);
    Check(gbk.find('\0') == std::string::npos);
    // A value without its terminator may give one byte more than the cipher
    // takes.
    if (gbk.size() <= static_cast<size_t>(PasswordCipher::kMaxEncryptInput)) {
      const QString again = EncodeRememberedPassword(password, Cipher());
      Check(!again.isEmpty());
      Check(DecodeRememberedPassword(again, Cipher()) == password);
    }
  }

  const QString typed = text.left(kPasswordFieldLength);
  const QString stored = EncodeRememberedPassword(typed, Cipher());
  if (!stored.isEmpty())
    Check(DecodeRememberedPassword(stored, Cipher()) == typed);
  return 0;
}
