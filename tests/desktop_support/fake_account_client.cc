/*
 * Plays both sides of an account connection for a test. Requests from the program become text
 * lines on the calling thread and trigger no reply; the Post methods queue replies, which the
 * callback thread hands to the delegate. The factory plugs such clients into the application's
 * services, owns them, and has them write into one shared list, so the lines of several clients
 * stand in the order they were recorded.
 */
#include "tests/desktop_support/fake_account_client.h"

#include <algorithm>

#include "cvgame30/app_services.h"
#include "gtest/gtest.h"

namespace test {

std::string EscapeBytes(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  // Unsigned matters: with a signed char, byte 0xd5 would be negative and c >> 4 would index
  // before the table.
  for (unsigned char c : bytes) {
    // The backslash is escaped too, as \x5c, so a backslash in the output can only start an
    // escape. A space, 0x20, stays as it is.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      text += static_cast<char>(c);
    } else {
      text += "\\x";
      // High half first: 0xd5 gives kHex[13], 'd', then kHex[5], '5', hence \xd5.
      text += kHex[c >> 4];
      text += kHex[c & 0xf];
    }
  }
  return text;
}

// own_lines_ is declared before lines_, so it is already built when lines_ takes its pointer.
FakeAccountClient::FakeAccountClient(au::client_delagete* delegate, RecordedLines* lines)
    : delegate_(delegate),
      own_lines_(lines ? nullptr : new RecordedLines),
      lines_(lines ? lines : own_lines_.get()) {}

FakeAccountClient::~FakeAccountClient() {
  // Drops queued replies and waits for a running one. As this joins the callback thread, the
  // client must not be destroyed from inside one of its own delegate calls.
  callbacks_.Stop();
}

void FakeAccountClient::PostLogin(au::ErrorCode code,
                                  const std::string& username,
                                  int userid,
                                  size_t status,
                                  const au::STRU_AULOGINUSERINFO& info) {
  // The reply runs after this method may have returned, so it needs its own copy of the info. The
  // queued call shares ownership, which keeps the pointer valid throughout on_login(); the
  // delegate must not keep it longer. A shared_ptr is used because std::function needs a copyable
  // callable.
  auto copy = std::make_shared<au::STRU_AULOGINUSERINFO>(info);
  callbacks_.Post(
      [=] { delegate_->on_login(code, username, userid, status, copy.get()); });
}

void FakeAccountClient::PostLogout(au::ErrorCode code,
                                   const std::string& username,
                                   size_t status) {
  // [=] copies the arguments but captures this as a plain pointer, through which delegate_ is
  // read. That holds because the destructor stops the thread before the members go away.
  callbacks_.Post([=] { delegate_->on_logout(code, username, status); });
}

void FakeAccountClient::PostToken(au::ErrorCode code,
                                  const std::string& username,
                                  int gameid,
                                  const std::string& token,
                                  size_t status) {
  callbacks_.Post([=] { delegate_->on_token(code, username, gameid, token, status); });
}

void FakeAccountClient::PostBussinessToken(au::ErrorCode code,
                                           const std::string& username,
                                           int gameid,
                                           const std::string& token,
                                           size_t status,
                                           int bussiness_id,
                                           const std::string& reserved) {
  // The arguments go to the delegate unescaped; EscapeBytes() applies to recorded requests only.
  callbacks_.Post([=] {
    delegate_->on_bussiness_token(code, username, gameid, token, status, bussiness_id,
                                  reserved);
  });
}

void FakeAccountClient::PostError(int pkg_type, au::ErrorCode code, size_t errcode) {
  callbacks_.Post([=] { delegate_->on_error(pkg_type, code, errcode); });
}

bool FakeAccountClient::WaitIdle(std::chrono::milliseconds timeout) {
  return callbacks_.WaitIdle(timeout);
}

// The port is written in decimal, so host "a" and port 80 give "connect a 80".
void FakeAccountClient::connect(const std::string& host, unsigned short port) {
  lines_->Record("connect " + EscapeBytes(host) + " " + std::to_string(port));
}

void FakeAccountClient::login(const std::string& username, const std::string& password) {
  lines_->Record("login " + EscapeBytes(username) + " " + EscapeBytes(password));
}

void FakeAccountClient::logout(const std::string& username) {
  lines_->Record("logout " + EscapeBytes(username));
}

void FakeAccountClient::request_token(int isagent,
                                      const std::string& username,
                                      int userid,
                                      const std::string& agentname,
                                      const std::string& agentaccount,
                                      int gameid) {
  lines_->Record("request_token " + std::to_string(isagent) + " " +
                 EscapeBytes(username) + " " + std::to_string(userid) + " " +
                 EscapeBytes(agentname) + " " + EscapeBytes(agentaccount) + " " +
                 std::to_string(gameid));
}

void FakeAccountClient::request_bussiness_token(int isagent,
                                                const std::string& username,
                                                int userid,
                                                const std::string& agentname,
                                                const std::string& agentaccount,
                                                int gameid,
                                                int nBussinessID,
                                                const std::string& strReserved) {
  lines_->Record("request_bussiness_token " + std::to_string(isagent) + " " +
                 EscapeBytes(username) + " " + std::to_string(userid) + " " +
                 EscapeBytes(agentname) + " " + EscapeBytes(agentaccount) + " " +
                 std::to_string(gameid) + " " + std::to_string(nBussinessID) + " " +
                 EscapeBytes(strReserved));
}

// The argument is not recorded, so a test cannot tell calls with different values apart.
void FakeAccountClient::close(int) {
  lines_->Record("close");
}

void FakeAccountClient::noop() {
  lines_->Record("noop");
}

FakeAccountClientFactory::~FakeAccountClientFactory() = default;

void FakeAccountClientFactory::Services(AppServices* services) {
  services->create_client = [this](au::client_delagete* delegate) {
    return Create(delegate);
  };
  services->destroy_client = [this](au::client* client) { Destroy(client); };
}

au::client* FakeAccountClientFactory::Create(au::client_delagete* delegate) {
  // Recorded ahead of construction, so this line precedes whatever the new client records.
  lines_.Record("create_client");
  // The vector holds pointers, so its growth does not move the clients and the addresses given out
  // stay valid.
  clients_.push_back(std::make_unique<FakeAccountClient>(delegate, &lines_));
  last_ = clients_.back().get();
  return last_;
}

void FakeAccountClientFactory::Destroy(au::client* client) {
  // Ownership is checked by address before anything is recorded or freed; a null pointer matches
  // no client and fails the test as well.
  auto it = std::find_if(clients_.begin(), clients_.end(),
                         [client](const std::unique_ptr<FakeAccountClient>& c) {
                           return c.get() == client;
                         });
  if (it == clients_.end()) {
    ADD_FAILURE() << "destroy_client was given a client this factory did not make";
    return;
  }
  lines_.Record("destroy_client");
  // Only destroying the newest client clears last_. With A then B made, destroying A leaves B
  // current, while destroying B gives null even though A lives on.
  if (last_ == client)
    last_ = nullptr;
  // Erasing runs the client's destructor, which waits for a reply in progress. What that reply
  // makes the program record can therefore follow the "destroy_client" line.
  clients_.erase(it);
}

}  // namespace test
