// A rendezvous server double: a small real server on 127.0.0.1 that speaks
// the rendezvous side of the peer protocol (login, pings, peer lists). It
// keeps a registry of logged-in clients (each login's entry, the address it
// saw the connection come from as the public address, the tasks each client
// holds from its login and pings and from asking for a task's peers), answers
// peer-list requests with the other holders' entries, and logs every decoded
// message as one line. It can refuse logins, stay silent, answer with a
// chosen public address, ping the client before each answer, or send chosen
// raw bytes instead of an answer.
//
// Runs on threads of its own (one for accepting, one per connection); every
// method may be called from any thread. Used in-process by tests and by the
// standalone tools/rendezvous_serve.
#ifndef TESTS_SUPPORT_RENDEZVOUS_SERVER_H_
#define TESTS_SUPPORT_RENDEZVOUS_SERVER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/basictypes.h"
#include "vudoz2iderovuv/src/engineInterface.h"

namespace test {

class RendezvousServer {
 public:
  enum class Mode {
    kAnswer,  // answers every request
    kRefuse,  // answers logins with error 1
    kSilent,  // reads and logs, never answers
  };

  // One registered client.
  struct Client {
    uint64 client_id = 0;
    uint64 session_id = 0;
    uint32 nat_ip = 0;
    uint32 nat_port = 0;
    uint32 public_ip = 0;
    uint32 public_port = 0;
    uint32 tunnel_id = 0;
    std::set<uint64> tasks;
  };

  RendezvousServer();
  ~RendezvousServer();
  RendezvousServer(const RendezvousServer&) = delete;
  RendezvousServer& operator=(const RendezvousServer&) = delete;

  // Listens on 127.0.0.1:|port| (0: any free port).
  bool Start(uint16 port = 0, std::string* error = nullptr);
  // Closes the listener and every connection and joins the threads.
  void Stop();
  uint16 port() const { return port_; }
  // The server as an engine's configuration names it.
  P2SPServerParam Param(int32_t id = 1, int32_t isp = 0) const;

  void set_mode(Mode mode);
  // Answers logins with this public address instead of the one seen; 0 and 0
  // go back to what the server sees.
  void set_public_address(uint32 ip, uint16 port);
  void set_isp(uint32 isp);
  // Before every answer, a ping that asks the client for an answer, which is
  // read before the answer is sent.
  void set_server_ping(bool ping);
  // The next request that would be answered gets |bytes| instead, once.
  void AnswerNextWith(const std::string& bytes);
  // Called with every log line as it is made (the standalone program prints).
  void set_log_hook(std::function<void(const std::string&)> hook);

  // Lines: "accept", "closed", "login client=<id> version=<v> nat=<ip>:<port>
  // tasks=<a,b>", "ping client=<id> session=<s> reply=<0|1> tasks=<...>",
  // "peers client=<id> task=<t>", "message type=<n>", "bad frame".
  std::vector<std::string> Log();
  // Lines so far that begin with |prefix|.
  size_t Count(const std::string& prefix);
  // Waits until |count| lines begin with |prefix|; false after |timeout|.
  bool WaitFor(const std::string& prefix,
               size_t count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::vector<Client> Clients();
  // Registers |client| as if it had logged in (a peer that only listens).
  void AddClient(const Client& client);
  // Connections open now.
  int open_connections() const { return open_connections_; }

 private:
  struct Connection;

  void AcceptLoop();
  void Serve(Connection* connection);
  // Handles one request frame; false ends the connection.
  bool Handle(Connection* connection, int type, const std::string& body);
  // Sends |frame| as the answer, or the raw bytes asked for; a server ping
  // first when asked for.
  bool Answer(Connection* connection, const std::string& frame);
  bool SendAll(int fd, const std::string& bytes);
  bool ReadFrame(int fd, int* type, std::string* body, bool* bad);
  void AddLine(const std::string& line);
  std::string PeerEntryBytes(const Client& client) const;

  int listen_fd_ = -1;
  uint16 port_ = 0;
  std::thread accept_thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> open_connections_{0};

  std::mutex mutex_;
  std::condition_variable changed_;
  std::list<std::unique_ptr<Connection>> connections_;
  std::vector<std::string> lines_;
  std::map<uint64, Client> clients_;
  Mode mode_ = Mode::kAnswer;
  uint32 public_ip_ = 0;
  uint16 public_port_ = 0;
  uint32 isp_ = 0;
  bool server_ping_ = false;
  std::string raw_answer_;
  bool has_raw_answer_ = false;
  uint64 next_session_ = 1000;
  std::function<void(const std::string&)> log_hook_;
};

// A server on 127.0.0.1:|port| as an engine's configuration names it.
P2SPServerParam LoopbackServerParam(int32_t id, uint16 port, int32_t isp);

// Logs client |client_id| holding |task| in to the rendezvous server on
// 127.0.0.1:|port| over a connection of its own, as another engine would;
// true once the server has answered.
bool LoginRawClient(uint16 port, uint64 client_id, uint64 task);

}  // namespace test

#endif  // TESTS_SUPPORT_RENDEZVOUS_SERVER_H_
