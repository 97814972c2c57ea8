// An account server for tests, listening on 127.0.0.1 at an ephemeral port
// (or at the port its options name).
//
// It reads account frames on every accepted connection (a thread each),
// records each request with its exact bytes and its fields (decoded by hand,
// see account_wire.h), and answers: with the replies of an auto-responder
// over a credential table, or through a responder the test installs, or not
// at all. The test sends raw bytes to the newest connection (whole, split into
// segments, or several frames in one write), closes it with FIN or a reset, or
// has the server stop reading. The destructor closes everything and joins all
// threads.
//
//   test::AccountServerDouble server;
//   server.SetAutoResponder({{"alice", {"secret", 7}}});
//   client->connect(server.host(), server.port());
//   ASSERT_TRUE(server.WaitForRequests(1));
//
// test::HangingAccountEndpoint gives an address whose connects hang: a
// listening socket that never accepts, with its accept backlog full.
#ifndef TESTS_SUPPORT_ACCOUNT_SERVER_DOUBLE_H_
#define TESTS_SUPPORT_ACCOUNT_SERVER_DOUBLE_H_

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test {

// How long the Wait functions wait by default before they give up.
constexpr std::chrono::milliseconds kAccountWaitTimeout = std::chrono::seconds(20);

// One frame the server read.
struct AccountRequest {
  int connection = 0;  // 1 for the first accepted connection, 2 for the next...
  uint8_t type = 0;
  std::string frame;  // the exact bytes, header included
  std::string body;
  // True when the body is a valid encoding of the request type (2, 4, 6, 8)
  // with every required field; then the fields below are filled by name.
  bool decoded = false;
  std::map<std::string, std::string> texts;
  std::map<std::string, int64_t> numbers;

  std::string Text(const std::string& name) const;
  int64_t Number(const std::string& name) const;
};

class AccountServerDouble {
 public:
  struct Account {
    std::string password;
    int32_t userid = 0;
  };
  typedef std::map<std::string, Account> CredentialTable;
  // Returns the bytes to send back on the request's connection ("" for none).
  typedef std::function<std::string(const AccountRequest&)> Responder;

  struct Options {
    // When false, the server never reads from its connections (a client's
    // close still shows to WaitForClientClose).
    bool read_requests = true;
    // The receive buffer of accepted connections (0: the system's).
    int receive_buffer = 0;
    // The port to listen at (0: an ephemeral one), for a server that comes
    // up where a client already tried to connect.
    uint16_t port = 0;
  };

  AccountServerDouble();
  explicit AccountServerDouble(const Options& options);
  ~AccountServerDouble();
  AccountServerDouble(const AccountServerDouble&) = delete;
  AccountServerDouble& operator=(const AccountServerDouble&) = delete;

  std::string host() const { return "127.0.0.1"; }
  uint16_t port() const { return port_; }

  // Answers every request like an account server over |credentials|: a login
  // with a known name and its password succeeds (status 0, the account's
  // user id), any other login is refused with status 2; a logout succeeds
  // (status 3); token requests succeed (status 6, token "token-<user>-<game>"
  // or "bussiness-<user>-<game>-<id>") once the name has logged in on that
  // connection, else status 5 and no token. Replaces any responder.
  void SetAutoResponder(const CredentialTable& credentials);
  void SetResponder(Responder responder);

  // Raw writes to the newest connection; false when there is none or the
  // write failed. Send writes |bytes| in one call (one segment: Nagle is off).
  bool Send(const std::string& bytes);
  bool SendInSegments(const std::string& bytes, size_t segment_size);
  bool SendHeartbeat();
  // Ends the newest connection with FIN, or with a reset (RST).
  bool CloseConnection();
  bool ResetConnection();

  // Waits until at least |count| connections were accepted, or |count|
  // requests were read, or the client closed the newest connection.
  bool WaitForConnections(int count,
                          std::chrono::milliseconds timeout = kAccountWaitTimeout);
  bool WaitForRequests(size_t count,
                       std::chrono::milliseconds timeout = kAccountWaitTimeout);
  bool WaitForClientClose(std::chrono::milliseconds timeout = kAccountWaitTimeout);

  std::vector<AccountRequest> requests() const;
  int connections() const;

 private:
  struct Connection;

  void AcceptLoop();
  void Serve(std::shared_ptr<Connection> connection);
  std::shared_ptr<Connection> Newest() const;
  bool WriteAll(Connection* connection, const std::string& bytes);
  std::string AutoRespond(const CredentialTable& credentials,
                          const AccountRequest& request);

  Options options_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  int wake_fds_[2] = {-1, -1};  // written to on shutdown, wakes every poll
  std::thread accept_thread_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::thread> threads_;
  std::vector<AccountRequest> requests_;
  Responder responder_;
};

// A loopback address at which a connect hangs until the connector gives up.
class HangingAccountEndpoint {
 public:
  HangingAccountEndpoint();
  ~HangingAccountEndpoint();
  HangingAccountEndpoint(const HangingAccountEndpoint&) = delete;
  HangingAccountEndpoint& operator=(const HangingAccountEndpoint&) = delete;

  std::string host() const { return "127.0.0.1"; }
  uint16_t port() const { return port_; }
  // False when the backlog could not be filled.
  bool ready() const { return ready_; }

 private:
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  bool ready_ = false;
  std::vector<int> fillers_;
};

}  // namespace test

#endif  // TESTS_SUPPORT_ACCOUNT_SERVER_DOUBLE_H_
