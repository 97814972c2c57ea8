// au::client: the desktop program's account client. The application shell
// creates one with au::create_client at start-up, has it connect to the
// account server, logs in and out and asks for game and business tokens
// through it from any thread, hears every reply and failure through its
// au::client_delagete on the client's I/O thread, and destroys it with
// au::destroy_client when the program quits.
#ifndef AU_CLIENT_H_
#define AU_CLIENT_H_

#include <stddef.h>

#include <chrono>
#include <string>

#include "au/connection.h"

namespace au {

// The result code of every callback.
enum ErrorCode {
  au_ok = 0,
  au_connect_failed = 1,
  au_send_failed = 2,
  au_read_header_failed = 6,
  au_read_body_failed = 7,
  au_unknown_message = 9,
  au_refused = 10,
};

// The user record handed to on_login; valid during the call only. The client
// fills userid and username, and only on success.
struct STRU_AULOGINUSERINFO {
  STRU_AULOGINUSERINFO();
  ~STRU_AULOGINUSERINFO();

  int userid;
  int isagent;
  int level;
  std::string username;
  std::string nickname;
  std::string agentname;
  std::string email;
};

// What the client reports, always on its I/O thread; strings and the record
// are valid during the call only. The implementation returns at once (the
// shell turns each call into a queued signal).
class client_delagete {
 public:
  virtual void on_logout(ErrorCode code, const std::string& username, size_t status) = 0;
  virtual void on_login(ErrorCode code,
                        const std::string& username,
                        int userid,
                        size_t status,
                        STRU_AULOGINUSERINFO* info) = 0;
  virtual void on_token(ErrorCode code,
                        const std::string& username,
                        int gameid,
                        const std::string& token,
                        size_t status) = 0;
  virtual void on_bussiness_token(ErrorCode code,
                                  const std::string& username,
                                  int gameid,
                                  const std::string& token,
                                  size_t status,
                                  int nBussinessID,
                                  const std::string& strReserved) = 0;
  // pkgType: the type byte of a frame not written whole, 0 for a failed
  // connect, -1 for a failed read or a frame the client does not take.
  // errcode is always 0.
  virtual void on_error(int pkgType, ErrorCode code, size_t errcode) = 0;

 protected:
  virtual ~client_delagete() {}
};

// Where the client reports logins and logouts for usage statistics; called on
// the I/O thread.
class client_analytics {
 public:
  virtual void login(const std::string& uid, const std::string& info) = 0;
  virtual void logout(const std::string& info) = 0;

 protected:
  virtual ~client_analytics() {}
};

// How long a request may wait for its reply before the connection counts as
// stalled. A server that accepts a request and then sends nothing, half a
// frame, or its reply a byte at a time is given up on after this long: the
// connection is closed and the failure is reported as a read that did not
// end (on_error(-1, 6) before a frame started, on_error(-1, 7) inside one),
// or as a failed connect when the connection never came up.
constexpr std::chrono::milliseconds kDefaultReplyTimeout = std::chrono::seconds(30);

struct client_options {
  std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
  std::chrono::milliseconds reply_timeout = kDefaultReplyTimeout;
  // Not owned; null reports to the process-wide analytics reporter
  // (log_service::instance with an empty URL).
  client_analytics* analytics = nullptr;
};

// Every operation may be called from any thread and returns at once; the
// outcome arrives through the delegate.
class client {
 public:
  virtual ~client() {}

  // |host| is a dotted-decimal IPv4 address; a host name fails the connect.
  virtual void connect(const std::string& host, unsigned short port) = 0;
  // An empty user name or password sends nothing and reports nothing. On a
  // connection that failed or was closed, a login first connects again to
  // the address of the last connect (before any connect it fails as every
  // request while disconnected); failures are reported again from the call
  // on, as after a connect.
  virtual void login(const std::string& username, const std::string& password) = 0;
  virtual void logout(const std::string& username) = 0;
  virtual void request_token(int isagent,
                             const std::string& username,
                             int userid,
                             const std::string& agentname,
                             const std::string& agentaccount,
                             int gameid) = 0;
  virtual void request_bussiness_token(int isagent,
                                       const std::string& username,
                                       int userid,
                                       const std::string& agentname,
                                       const std::string& agentaccount,
                                       int gameid,
                                       int nBussinessID,
                                       const std::string& strReserved) = 0;
  // Closes the connection; from the return on no failure is reported until
  // the next connect or login. A second close does nothing.
  virtual void close(int) = 0;
  virtual void noop() = 0;
};

// Starts the client's I/O thread and makes a client reporting to |delegate|
// (not owned; it must outlive the client). Null when it cannot be made.
client* create_client(client_delagete* delegate);
client* create_client(client_delagete* delegate, const client_options& options);

// Closes the client, ends its I/O thread and frees both; no callback is made
// after it returns. Called once, not on the I/O thread.
void destroy_client(client* client);

}  // namespace au

#endif  // AU_CLIENT_H_
