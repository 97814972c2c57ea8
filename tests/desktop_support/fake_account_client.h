// test::FakeAccountClient: an account client (au::client) that records every
// call as a line and calls its delegate from a thread of its own when the
// test posts a reply. Nothing is sent anywhere.
//
// Lines: "connect <host> <port>", "login <user> <password>", "logout <user>",
// "request_token <isagent> <user> <userid> <agentname> <agentaccount> <gameid>",
// "request_bussiness_token <isagent> <user> <userid> <agentname>
// <agentaccount> <gameid> <bussinessid> <reserved>", "close", "noop".
// Byte strings (GBK from the application object) are written as they are for
// printable ASCII and as "\xHH" (lower-case hex) for every other byte, so
// "\xd5\xc5" is the GBK text of one Chinese character; see EscapeBytes().
//
// Calls may come from any thread. The delegate (not owned) must outlive the
// fake; no posted reply is delivered once the destructor has begun.
#ifndef TESTS_DESKTOP_SUPPORT_FAKE_ACCOUNT_CLIENT_H_
#define TESTS_DESKTOP_SUPPORT_FAKE_ACCOUNT_CLIENT_H_

#include <stddef.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "au/client.h"
#include "tests/desktop_support/callback_thread.h"
#include "tests/desktop_support/recorded_lines.h"

struct AppServices;

namespace test {

// Printable ASCII but '\' as is, every other byte as "\xHH".
std::string EscapeBytes(const std::string& bytes);

class FakeAccountClient : public au::client {
 public:
  // Records into |lines| (not owned) or, when null, into lines of its own.
  explicit FakeAccountClient(au::client_delagete* delegate,
                             RecordedLines* lines = nullptr);
  ~FakeAccountClient() override;

  RecordedLines& lines() { return *lines_; }

  // --- Replies, delivered from the fake's thread in posting order ---
  // |info| is copied; the delegate gets a pointer to the copy.
  void PostLogin(au::ErrorCode code,
                 const std::string& username,
                 int userid,
                 size_t status,
                 const au::STRU_AULOGINUSERINFO& info);
  void PostLogout(au::ErrorCode code, const std::string& username, size_t status);
  void PostToken(au::ErrorCode code,
                 const std::string& username,
                 int gameid,
                 const std::string& token,
                 size_t status);
  void PostBussinessToken(au::ErrorCode code,
                          const std::string& username,
                          int gameid,
                          const std::string& token,
                          size_t status,
                          int bussiness_id,
                          const std::string& reserved);
  void PostError(int pkg_type, au::ErrorCode code, size_t errcode);
  // Waits until every posted reply was delivered; false on time-out.
  bool WaitIdle(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::thread::id callback_thread_id() const { return callbacks_.id(); }

  // --- au::client ---
  void connect(const std::string& host, unsigned short port) override;
  void login(const std::string& username, const std::string& password) override;
  void logout(const std::string& username) override;
  void request_token(int isagent,
                     const std::string& username,
                     int userid,
                     const std::string& agentname,
                     const std::string& agentaccount,
                     int gameid) override;
  void request_bussiness_token(int isagent,
                               const std::string& username,
                               int userid,
                               const std::string& agentname,
                               const std::string& agentaccount,
                               int gameid,
                               int nBussinessID,
                               const std::string& strReserved) override;
  void close(int) override;
  void noop() override;

 private:
  au::client_delagete* const delegate_;
  std::unique_ptr<RecordedLines> own_lines_;
  RecordedLines* const lines_;
  // Last: stopped first.
  CallbackThread callbacks_;
};

// Makes FakeAccountClients for AppServices::create_client and destroys them
// through AppServices::destroy_client, recording "create_client" and
// "destroy_client" into lines() shared with the clients it makes. destroy
// takes only clients of this factory (another pointer is a test failure);
// after it no reply of that client is delivered. Must outlive the services
// it filled; clients not destroyed are destroyed with it. One thread.
class FakeAccountClientFactory {
 public:
  FakeAccountClientFactory() = default;
  ~FakeAccountClientFactory();
  FakeAccountClientFactory(const FakeAccountClientFactory&) = delete;
  FakeAccountClientFactory& operator=(const FakeAccountClientFactory&) = delete;

  // Fills services->create_client and services->destroy_client.
  void Services(AppServices* services);
  // The last client made, null once destroyed.
  FakeAccountClient* client() const { return last_; }
  RecordedLines& lines() { return lines_; }

  au::client* Create(au::client_delagete* delegate);
  void Destroy(au::client* client);

 private:
  RecordedLines lines_;
  std::vector<std::unique_ptr<FakeAccountClient>> clients_;
  FakeAccountClient* last_ = nullptr;
};

}  // namespace test

#endif  // TESTS_DESKTOP_SUPPORT_FAKE_ACCOUNT_CLIENT_H_
