#include "cvgame30/password_cipher.h"

PasswordCipher::PasswordCipher() = default;

PasswordCipher::~PasswordCipher() = default;
