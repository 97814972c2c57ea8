/*
 * Accepts loopback connections on one thread and gives each its own serving thread, which reads
 * frames one at a time. Handle() decodes a frame, updates the client registry, logs a line and
 * hands the reply to Answer(), which applies the silent, raw-bytes and server-ping settings before
 * sending. One mutex guards the registry, log, settings and connection list; it is released before
 * replies are sent. AddLine() wakes tests blocked in WaitFor(). Stop() joins the threads but keeps
 * the log and the registry.
 */
#include "tests/support/rendezvous_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "tests/support/loopback_client.h"
#include "tests/support/peer_wire.h"

namespace test {

namespace {

// Message type ids of the rendezvous protocol.
const int kPing = 1;
const int kLoginRequest = 2;
const int kLoginResponse = 3;
const int kPeerListRequest = 4;
const int kPeerListResponse = 5;

// Bodies above this are refused as bad frames.
const uint32 kMaxBody = 1024 * 1024;

std::string Dotted(uint32 ip) {
  std::ostringstream text;
  text << (ip >> 24) << '.' << ((ip >> 16) & 0xFF) << '.' << ((ip >> 8) & 0xFF) << '.'
       << (ip & 0xFF);
  return text.str();
}

// The values 5 and 7 give "5,7"; an empty list gives an empty string, so the log then ends in
// "tasks=".
std::string Join(const std::vector<uint64>& values) {
  std::string text;
  for (uint64 value : values) {
    if (!text.empty())
      text += ',';
    text += std::to_string(value);
  }
  return text;
}

}  // namespace

// The serving thread does not close fd. Whoever takes the connection off the list, AcceptLoop() or
// Stop(), joins the thread first and closes fd after that.
struct RendezvousServer::Connection {
  int fd = -1;
  uint32 seen_ip = 0;
  uint16 seen_port = 0;
  std::thread thread;
  // Set as the serving thread's last step; from then on a join cannot block for long.
  std::atomic<bool> done{false};
};

RendezvousServer::RendezvousServer() = default;

RendezvousServer::~RendezvousServer() {
  Stop();
}

bool RendezvousServer::Start(uint16 port, std::string* error) {
  listen_fd_ = ListenOnLoopback(port, &port_);
  if (listen_fd_ < 0) {
    if (error)
      *error = strerror(errno);
    return false;
  }
  // Must be cleared before the thread starts, since AcceptLoop() tests it first; after a Stop() it
  // is still true.
  stopping_ = false;
  accept_thread_ = std::thread(&RendezvousServer::AcceptLoop, this);
  return true;
}

void RendezvousServer::Stop() {
  // Makes a second call harmless, such as the destructor's after an explicit Stop().
  if (listen_fd_ < 0)
    return;
  // The flag goes up before shutdown() wakes the blocked accept4(). Once the accept thread is
  // joined, no connection can be added to the list, and the listener can be closed.
  stopping_ = true;
  shutdown(listen_fd_, SHUT_RDWR);
  if (accept_thread_.joinable())
    accept_thread_.join();
  close(listen_fd_);
  listen_fd_ = -1;
  std::list<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The list is moved out so that the joins below run without the mutex, which the serving
    // threads need for their last log lines. The shutdown ends their blocked reads.
    connections.swap(connections_);
    for (auto& connection : connections)
      shutdown(connection->fd, SHUT_RDWR);
  }
  for (auto& connection : connections) {
    if (connection->thread.joinable())
      connection->thread.join();
    close(connection->fd);
  }
}

P2SPServerParam LoopbackServerParam(int32_t id, uint16 port, int32_t isp) {
  P2SPServerParam param = {};
  param.id = id;
  // INADDR_LOOPBACK is in host byte order, and so is this field.
  param.ip = INADDR_LOOPBACK;
  param.port = port;
  param.isp = isp;
  return param;
}

P2SPServerParam RendezvousServer::Param(int32_t id, int32_t isp) const {
  return LoopbackServerParam(id, port_, isp);
}

void RendezvousServer::set_mode(Mode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  mode_ = mode;
}

void RendezvousServer::set_public_address(uint32 ip, uint16 port) {
  std::lock_guard<std::mutex> lock(mutex_);
  public_ip_ = ip;
  public_port_ = port;
}

void RendezvousServer::set_isp(uint32 isp) {
  std::lock_guard<std::mutex> lock(mutex_);
  isp_ = isp;
}

void RendezvousServer::set_server_ping(bool ping) {
  std::lock_guard<std::mutex> lock(mutex_);
  server_ping_ = ping;
}

void RendezvousServer::AnswerNextWith(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second call before the first bytes are used replaces them. The separate flag lets an empty
  // string count as a chosen answer, which sends nothing.
  raw_answer_ = bytes;
  has_raw_answer_ = true;
}

void RendezvousServer::set_log_hook(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  log_hook_ = hook;
}

std::vector<std::string> RendezvousServer::Log() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

size_t RendezvousServer::Count(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t count = 0;
  for (const std::string& line : lines_)
    count += line.compare(0, prefix.size(), prefix) == 0;
  return count;
}

bool RendezvousServer::WaitFor(const std::string& prefix,
                               size_t count,
                               std::chrono::milliseconds timeout) {
  // A fixed deadline keeps unrelated lines, which also wake the wait, from extending the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    size_t seen = 0;
    for (const std::string& line : lines_)
      seen += line.compare(0, prefix.size(), prefix) == 0;
    if (seen >= count)
      return true;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout)
      return false;
  }
}

std::vector<RendezvousServer::Client> RendezvousServer::Clients() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Client> clients;
  for (const auto& entry : clients_)
    clients.push_back(entry.second);
  return clients;
}

void RendezvousServer::AddClient(const Client& client) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An entry with the same id is replaced. No line is logged, so WaitFor() does not notice.
  clients_[client.client_id] = client;
}

// Takes the mutex, so callers must not hold it. The hook is copied and called after the release,
// which lets it call Log() or Count(). It runs on the logging thread, so connections may run it at
// the same time.
void RendezvousServer::AddLine(const std::string& line) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
    hook = log_hook_;
  }
  changed_.notify_all();
  if (hook)
    hook(line);
}

void RendezvousServer::AcceptLoop() {
  while (!stopping_) {
    sockaddr_in peer = {};
    socklen_t length = sizeof(peer);
    const int fd =
        accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call or a client that gave up early leaves the listener usable. Other
      // errors end the loop, including the one caused by Stop().
      if (errno == EINTR || errno == ECONNABORTED)
        continue;
      return;
    }
    std::unique_ptr<Connection> connection(new Connection);
    connection->fd = fd;
    connection->seen_ip = ntohl(peer.sin_addr.s_addr);
    connection->seen_port = ntohs(peer.sin_port);
    Connection* raw = connection.get();
    ++open_connections_;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Reap the connections that have ended.
      for (auto it = connections_.begin(); it != connections_.end();) {
        // Joining under the mutex cannot deadlock, because a thread that has set done takes no
        // lock afterwards. Ended connections keep their descriptor until the next accept or
        // Stop().
        if ((*it)->done) {
          (*it)->thread.join();
          close((*it)->fd);
          it = connections_.erase(it);
        } else {
          ++it;
        }
      }
      // Catches a connection accepted while Stop() was beginning; its thread is not started, so
      // the count and descriptor are undone here.
      if (stopping_) {
        --open_connections_;
        close(fd);
        return;
      }
      connections_.push_back(std::move(connection));
      // raw stays valid after the move, as the list now owns the same object. Starting under the
      // mutex means that thread is set before another holder of the lock can see the entry.
      raw->thread = std::thread(&RendezvousServer::Serve, this, raw);
    }
    // The serving thread is already running, so its first line may come before this one.
    AddLine("accept");
  }
}

bool RendezvousServer::SendAll(int fd, const std::string& bytes) {
  return SendAllBytes(fd, bytes);
}

bool RendezvousServer::ReadFrame(int fd, int* type, std::string* body, bool* bad) {
  return ReadPeerFrame(fd, kMaxBody, type, body, bad);
}

void RendezvousServer::Serve(Connection* connection) {
  for (;;) {
    int type = 0;
    std::string body;
    bool bad = false;
    if (!ReadFrame(connection->fd, &type, &body, &bad)) {
      AddLine(bad ? "bad frame" : "closed");
      break;
    }
    if (!Handle(connection, type, body))
      break;
  }
  // Tells the client at once that the connection is over, while the descriptor number stays
  // reserved until the join.
  shutdown(connection->fd, SHUT_RDWR);
  --open_connections_;
  connection->done = true;
}

// Uses the field numbers Handle() reads from a login entry (1, 3, 4 and 7) and adds the public
// address as 5 and 6.
std::string RendezvousServer::PeerEntryBytes(const Client& client) const {
  WireWriter entry;
  entry.Varint(1, client.client_id);
  entry.Varint(2, 1);
  entry.Varint(3, client.nat_ip);
  entry.Varint(4, client.nat_port);
  entry.Varint(5, client.public_ip);
  entry.Varint(6, client.public_port);
  entry.Varint(7, client.tunnel_id);
  return entry.bytes();
}

bool RendezvousServer::Answer(Connection* connection, const std::string& frame) {
  std::string raw;
  bool use_raw = false;
  bool ping = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returning true keeps the connection open. Raw bytes waiting to be sent stay queued, as they
    // are taken further down.
    if (mode_ == Mode::kSilent)
      return true;
    use_raw = has_raw_answer_;
    raw.swap(raw_answer_);
    has_raw_answer_ = false;
    ping = server_ping_;
  }
  // Raw bytes replace the server ping as well as the answer.
  if (use_raw)
    return SendAll(connection->fd, raw);
  if (ping) {
    WireWriter message;
    message.Varint(3, 1);  // server_id
    message.Varint(4, 1);  // reply asked for
    if (!SendAll(connection->fd, PeerFrame(kPing, message.bytes())))
      return false;
    int type = 0;
    std::string body;
    bool bad = false;
    // Exactly one frame is read before the answer goes out. A ping with field 4 at 0 is just
    // logged by Handle(); a request arriving instead is answered first, through a nested Answer().
    if (!ReadFrame(connection->fd, &type, &body, &bad)) {
      AddLine(bad ? "bad frame" : "closed");
      return false;
    }
    if (!Handle(connection, type, body))
      return false;
  }
  return SendAll(connection->fd, frame);
}

bool RendezvousServer::Handle(Connection* connection, int type, const std::string& body) {
  std::vector<WireField> fields;
  if (!ParseWireFields(body, &fields)) {
    AddLine("bad frame");
    return false;
  }
  std::ostringstream line;
  if (type == kLoginRequest) {
    std::vector<WireField> entry;
    const std::vector<std::string> clients = WireMessages(fields, 2);
    // With several entries the last one is used; a login without any ends the connection.
    if (clients.empty() || !ParseWireFields(clients.back(), &entry)) {
      AddLine("bad frame");
      return false;
    }
    Client client;
    client.client_id = WireVarint(entry, 1);
    client.nat_ip = static_cast<uint32>(WireVarint(entry, 3));
    client.nat_port = static_cast<uint32>(WireVarint(entry, 4));
    client.tunnel_id = static_cast<uint32>(WireVarint(entry, 7));
    client.public_ip = connection->seen_ip;
    client.public_port = connection->seen_port;
    const std::vector<uint64> tasks = WireVarints(fields, 3);
    client.tasks.insert(tasks.begin(), tasks.end());
    WireWriter response;
    bool refuse = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      refuse = mode_ == Mode::kRefuse;
      // Refused logins use up a number too: the first login gets 1001, a refused second takes
      // 1002, the third gets 1003.
      client.session_id = ++next_session_;
      if (!refuse)
        clients_[client.client_id] = client;
      if (refuse) {
        response.Varint(1, 1);
        response.Varint(3, isp_);
      } else {
        response.Varint(1, 0);
        response.Varint(2, client.session_id);
        response.Varint(3, isp_);
        // Both fields depend on public_ip_, so a chosen port has no effect while the address is 0.
        // The registry keeps the seen address, and peer lists report that one.
        response.Varint(4, public_ip_ ? public_ip_ : client.public_ip);
        response.Varint(5, public_ip_ ? public_port_ : client.public_port);
      }
    }
    line << "login client=" << client.client_id << " version=" << WireVarint(fields, 1)
         << " nat=" << Dotted(client.nat_ip) << ':' << client.nat_port
         << " tasks=" << Join(tasks);
    // Logged before the answer is sent, so a client that has its answer can rely on the line and
    // the registry entry being there.
    AddLine(line.str());
    return Answer(connection, PeerFrame(kLoginResponse, response.bytes()));
  }
  if (type == kPing) {
    const uint64 client_id = WireVarint(fields, 2);
    const bool reply = WireVarint(fields, 4) != 0;
    const std::vector<uint64> tasks = WireVarints(fields, 6);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = clients_.find(client_id);
      // Tasks are added, not replaced, and just for pings that ask for a reply. An unregistered
      // client still gets its reply.
      if (it != clients_.end() && reply)
        it->second.tasks.insert(tasks.begin(), tasks.end());
    }
    line << "ping client=" << client_id << " session=" << WireVarint(fields, 1)
         << " reply=" << reply << " tasks=" << Join(tasks);
    AddLine(line.str());
    if (!reply)
      return true;
    WireWriter answer;
    answer.Varint(2, client_id);
    answer.Varint(3, 1);
    // Asks for no reply, which ends the exchange instead of starting another round.
    answer.Varint(4, 0);
    return Answer(connection, PeerFrame(kPing, answer.bytes()));
  }
  if (type == kPeerListRequest) {
    const uint64 client_id = WireVarint(fields, 1);
    const uint64 task_id = WireVarint(fields, 3);
    WireWriter response;
    response.Varint(1, 0);
    response.Varint(2, task_id);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = clients_.find(client_id);
      // The asker becomes a holder but is left out of its own list. If client 1 asks for task 7
      // first, it gets no peers; client 2 asking next gets client 1.
      if (it != clients_.end())
        it->second.tasks.insert(task_id);
      for (const auto& entry : clients_) {
        if (entry.first != client_id && entry.second.tasks.count(task_id))
          response.String(3, PeerEntryBytes(entry.second));
      }
    }
    line << "peers client=" << client_id << " task=" << task_id;
    AddLine(line.str());
    return Answer(connection, PeerFrame(kPeerListResponse, response.bytes()));
  }
  // Unknown types are logged and skipped without ending the connection.
  line << "message type=" << type;
  AddLine(line.str());
  return true;
}

bool LoginRawClient(uint16 port, uint64 client_id, uint64 task) {
  LoopbackClient client(port);
  if (!client.connected())
    return false;
  WireWriter entry;
  entry.Varint(1, client_id).Varint(3, 0x0A000001).Varint(4, 4000);
  WireWriter login;
  login.Varint(1, 1).String(2, entry.bytes()).Varint(3, task);
  // The answer is not decoded, so true does not tell whether the login was accepted. An accepted
  // client stays registered after its connection ends.
  return client.Send(PeerFrame(kLoginRequest, login.bytes())) &&
         client.ReadExactly(6).size() == 6;
}

}  // namespace test
