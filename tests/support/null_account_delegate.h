// An account-client delegate that ignores every callback, for tests that
// need a connected account client but none of its answers. Header only:
// test programs that include it link the account client themselves.
#ifndef TESTS_SUPPORT_NULL_ACCOUNT_DELEGATE_H_
#define TESTS_SUPPORT_NULL_ACCOUNT_DELEGATE_H_

#include <string>

#include "au/client.h"

namespace test {

class NullAccountDelegate : public au::client_delagete {
 public:
  void on_logout(au::ErrorCode, const std::string&, size_t) override {}
  void on_login(au::ErrorCode,
                const std::string&,
                int,
                size_t,
                au::STRU_AULOGINUSERINFO*) override {}
  void on_token(au::ErrorCode,
                const std::string&,
                int,
                const std::string&,
                size_t) override {}
  void on_bussiness_token(au::ErrorCode,
                          const std::string&,
                          int,
                          const std::string&,
                          size_t,
                          int,
                          const std::string&) override {}
  void on_error(int, au::ErrorCode, size_t) override {}
};

}  // namespace test

#endif  // TESTS_SUPPORT_NULL_ACCOUNT_DELEGATE_H_
