// PasswordCipher: enciphers the remembered password of the login pane. For
// now it holds nothing and enciphers nothing. Held by value by the
// application object; GUI thread.
#ifndef CVGAME30_PASSWORD_CIPHER_H_
#define CVGAME30_PASSWORD_CIPHER_H_

class PasswordCipher {
 public:
  PasswordCipher();
  ~PasswordCipher();
  PasswordCipher(const PasswordCipher&) = delete;
  PasswordCipher& operator=(const PasswordCipher&) = delete;
};

#endif  // CVGAME30_PASSWORD_CIPHER_H_
