/*
 * Runs an account server on loopback sockets, and an endpoint at which connects hang. One thread
 * accepts connections and starts a Serve thread for each; that thread cuts the stream into frames,
 * records them and writes back what the responder returns. The test's own thread sends, closes and
 * waits through the newest connection. mutex_ guards the shared lists and the responder, changed_
 * announces each change to the waiting functions, and each connection has its own lock for
 * writing. Blocking polls also watch a pipe, through which shutdown or a reset reaches the
 * threads.
 */
#include "tests/support/account_server_double.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <utility>

#include "tests/support/account_wire.h"

namespace test {

namespace {

const uint32_t kMaxBody = 1024 * 1024;

// Field number -> (name, true for text, false for a number) of each request.
struct FieldSpec {
  int number;
  const char* name;
  bool text;
};

// Gives the fields a request type must have, or null for a type that is not a known request. The
// tables are static, so the pointer stays valid until the program ends.
const std::vector<FieldSpec>* RequestFields(uint8_t type) {
  static const std::vector<FieldSpec> kLogin = {{1, "username", true},
                                                {2, "password", true}};
  static const std::vector<FieldSpec> kLogout = {{1, "username", true}};
  static const std::vector<FieldSpec> kToken = {
      {1, "isagent", false},  {2, "username", true},     {3, "userid", false},
      {4, "agentname", true}, {5, "agentaccount", true}, {6, "gameid", false}};
  // Built from kToken, so that table must be set up before this one; the result is its six fields
  // followed by numbers 7 and 8.
  static const std::vector<FieldSpec> kBussiness = [] {
    std::vector<FieldSpec> fields = kToken;
    fields.push_back({7, "nBussinessID", false});
    fields.push_back({8, "strReserved", true});
    return fields;
  }();
  switch (type) {
    case 2:
      return &kLogin;
    case 4:
      return &kLogout;
    case 6:
      return &kToken;
    case 8:
      return &kBussiness;
    default:
      return nullptr;
  }
}

// Fills the request's maps from its body by matching both field number and wire type: 2 for
// length-delimited text, 0 for a varint. Unknown fields are passed over, and of a repeated field
// the last one wins. Fields that were found stay in the maps even when another is missing and
// |decoded| remains false.
void Decode(AccountRequest* request) {
  const std::vector<FieldSpec>* specs = RequestFields(request->type);
  std::vector<WireField> fields;
  if (!specs || !ParseWireFields(request->body, &fields))
    return;
  size_t present = 0;
  for (const FieldSpec& spec : *specs) {
    for (const WireField& field : fields) {
      if (field.number != spec.number || field.wire_type != (spec.text ? 2 : 0))
        continue;
      if (spec.text)
        request->texts[spec.name] = field.bytes;
      else
        request->numbers[spec.name] =
            static_cast<int32_t>(static_cast<uint32_t>(field.varint));
    }
    if (request->texts.count(spec.name) || request->numbers.count(spec.name))
      ++present;
  }
  request->decoded = present == specs->size();
}

void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// Listens at *|port| (0: an ephemeral port) and stores the port taken.
int ListenOnLoopback(int backlog, uint16_t* port, int receive_buffer) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  // Set before listen() because accepted sockets inherit the buffer size, and the TCP window scale
  // is settled during the handshake, before accept returns.
  if (receive_buffer > 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(*port);
  socklen_t size = sizeof(address);
  // With port 0 the system picks the port at bind, so getsockname has to follow to learn it. On
  // failure |port| keeps its old value.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

// An absent field and an empty one both give ""; look in |texts| to tell them apart.
std::string AccountRequest::Text(const std::string& name) const {
  auto it = texts.find(name);
  return it == texts.end() ? std::string() : it->second;
}

// An absent field gives 0, the same as a field sent with the value 0.
int64_t AccountRequest::Number(const std::string& name) const {
  auto it = numbers.find(name);
  return it == numbers.end() ? 0 : it->second;
}

// State of one accepted connection, shared by the server's list and the thread that serves it. The
// destructor closes only the wake pipe; the socket is closed either by a reset in Serve or by the
// server's destructor.
struct AccountServerDouble::Connection {
  int fd = -1;
  int index = 0;
  // Held while writing to, shutting down or closing |fd|, so that no other thread uses a
  // descriptor number that was just closed.
  std::mutex write_mutex;
  bool closed_by_client = false;    // guarded by the server's mutex_
  std::set<std::string> logged_in;  // used by its own thread only
  int wake_fds[2] = {-1, -1};       // written to by ResetConnection()

  ~Connection() {
    for (int wake_fd : wake_fds) {
      if (wake_fd >= 0)
        close(wake_fd);
    }
  }
};

AccountServerDouble::AccountServerDouble() : AccountServerDouble(Options()) {}

AccountServerDouble::AccountServerDouble(const Options& options)
    : options_(options), port_(options.port) {
  listen_fd_ = ListenOnLoopback(SOMAXCONN, &port_, options_.receive_buffer);
  // The pipe must exist before the accept thread starts, since that thread polls it from its first
  // round.
  if (pipe2(wake_fds_, O_CLOEXEC) != 0)
    wake_fds_[0] = wake_fds_[1] = -1;
  if (listen_fd_ >= 0)
    accept_thread_ = std::thread([this] { AcceptLoop(); });
}

AccountServerDouble::~AccountServerDouble() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  if (wake_fds_[1] >= 0) {
    const char byte = 0;
    // Nobody reads this byte, so the pipe stays readable and the one write wakes the accept thread
    // and every Serve thread, including those that poll later.
    ssize_t ignored = write(wake_fds_[1], &byte, 1);
    (void)ignored;
  }
  // The accept thread goes first: once it has ended, no thread or connection can be added to the
  // lists handled below.
  if (accept_thread_.joinable())
    accept_thread_.join();
  std::vector<std::thread> threads;
  {
    // The threads are moved out and joined without the lock, because a Serve thread may need
    // mutex_ on its way out and would otherwise never finish.
    std::lock_guard<std::mutex> lock(mutex_);
    threads.swap(threads_);
  }
  for (std::thread& thread : threads)
    thread.join();
  // A socket stays open after its Serve thread has returned, and is closed here once no thread
  // uses it. After a reset |fd| is -1 and there is nothing left to close.
  for (const std::shared_ptr<Connection>& connection : connections_) {
    if (connection->fd >= 0)
      close(connection->fd);
  }
  if (listen_fd_ >= 0)
    close(listen_fd_);
  for (int fd : wake_fds_) {
    if (fd >= 0)
      close(fd);
  }
}

void AccountServerDouble::SetAutoResponder(const CredentialTable& credentials) {
  // The table is captured by copy, so the caller's may go away; |this| stays valid because the
  // destructor joins the threads that call the responder.
  SetResponder([this, credentials](const AccountRequest& request) {
    return AutoRespond(credentials, request);
  });
}

void AccountServerDouble::SetResponder(Responder responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  responder_ = std::move(responder);
}

// Runs on the Serve thread of the request's connection, which is why it may use logged_in without
// a lock. It takes mutex_ itself, so it must be called without it. The connection is found by its
// index, and a request that was not decoded gets no reply.
std::string AccountServerDouble::AutoRespond(const CredentialTable& credentials,
                                             const AccountRequest& request) {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::shared_ptr<Connection>& c : connections_) {
      if (c->index == request.connection)
        connection = c;
    }
  }
  if (!connection || !request.decoded)
    return std::string();
  const std::string user = request.Text("username");
  const int32_t game = static_cast<int32_t>(request.Number("gameid"));
  // Logins count per connection: a name logged in on connection 1 is still unknown on connection
  // 2.
  const bool known = connection->logged_in.count(user) != 0;
  switch (request.type) {
    case 2: {
      auto it = credentials.find(user);
      // Each reply type is the request type plus one, here 2 and 3. A refused login leaves an
      // earlier login of the same name in place.
      if (it == credentials.end() || it->second.password != request.Text("password"))
        return account_wire::Frame(3, account_wire::LoginRepBody(user, 0, 2));
      connection->logged_in.insert(user);
      return account_wire::Frame(3,
                                 account_wire::LoginRepBody(user, it->second.userid, 0));
    }
    // Answered with success even when the name was not logged in.
    case 4:
      connection->logged_in.erase(user);
      return account_wire::Frame(5, account_wire::LogoutRepBody(user, 3));
    case 6:
      return account_wire::Frame(
          7, account_wire::TokenRepBody(
                 user, game, known ? 6 : 5,
                 known ? std::optional<std::string>("token-" + user + "-" +
                                                    std::to_string(game))
                       : std::nullopt));
    case 8: {
      const int32_t id = static_cast<int32_t>(request.Number("nBussinessID"));
      return account_wire::Frame(
          9, account_wire::BussinessTokenRepBody(
                 user, game, known ? 6 : 5, id, request.Text("strReserved"),
                 known ? std::optional<std::string>("bussiness-" + user + "-" +
                                                    std::to_string(game) + "-" +
                                                    std::to_string(id))
                       : std::nullopt));
    }
    default:
      return std::string();
  }
}

void AccountServerDouble::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    // Checked before the listening socket, so shutdown wins over a client that is waiting to be
    // accepted.
    if (fds[1].revents)
      return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    SetNoDelay(fd);
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    if (pipe2(connection->wake_fds, O_CLOEXEC) != 0) {
      close(fd);
      continue;
    }
    // Numbering, listing and starting the thread happen under one lock, so whoever sees the new
    // count also finds the connection complete. Entries are never removed, so the size plus one is
    // a fresh number, starting at 1.
    std::lock_guard<std::mutex> lock(mutex_);
    connection->index = static_cast<int>(connections_.size()) + 1;
    connections_.push_back(connection);
    threads_.emplace_back([this, connection] { Serve(connection); });
    changed_.notify_all();
  }
}

void AccountServerDouble::Serve(std::shared_ptr<Connection> connection) {
  // Waits until the socket is readable (with |readable|) or the server or the
  // connection is woken; a reset is carried out here. False when woken.
  auto wait = [this, &connection](bool readable) {
    for (;;) {
      // poll skips negative descriptors, so without |readable| only the two pipes can end the
      // wait.
      pollfd fds[3] = {{readable ? connection->fd : -1, POLLIN, 0},
                       {wake_fds_[0], POLLIN, 0},
                       {connection->wake_fds[0], POLLIN, 0}};
      if (poll(fds, 3, -1) < 0) {
        if (errno == EINTR)
          continue;
        return false;
      }
      if (fds[1].revents)
        return false;
      if (fds[2].revents) {
        // The lock lets a write in progress finish before the close. With |fd| set to -1
        // afterwards, later sends fail instead of reaching a new socket that got the same number.
        std::lock_guard<std::mutex> lock(connection->write_mutex);
        linger reset = {1, 0};
        setsockopt(connection->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        close(connection->fd);
        connection->fd = -1;
        return false;
      }
      if (!readable)
        continue;
      return true;
    }
  };
  // Reads exactly |size| bytes; false on shutdown, end of stream or error.
  auto read_exactly = [this, &connection, &wait](std::string* out, size_t size) {
    out->assign(size, '\0');
    size_t done = 0;
    while (done < size) {
      // Waiting before each read keeps the thread from blocking in read(), where the wake pipes
      // could not reach it. A frame may arrive in several pieces, and the loop gathers them.
      if (!wait(true))
        return false;
      const ssize_t n = read(connection->fd, &(*out)[done], size - done);
      // End of stream and a read error both count as a close by the client; bytes of an unfinished
      // frame are dropped.
      if (n <= 0) {
        if (n < 0 && errno == EINTR)
          continue;
        std::lock_guard<std::mutex> lock(mutex_);
        connection->closed_by_client = true;
        changed_.notify_all();
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  };

  if (!options_.read_requests) {
    // Nothing is read, but the client's close (a FIN, or a reset when it
    // leaves bytes unread) still shows.
    for (;;) {
      // POLLRDHUP reports the peer's close but not arriving data, and errors and hang-ups are
      // reported unasked. Unread data therefore piles up without waking this poll.
      pollfd fds[3] = {{connection->fd, POLLRDHUP, 0},
                       {wake_fds_[0], POLLIN, 0},
                       {connection->wake_fds[0], POLLIN, 0}};
      if (poll(fds, 3, -1) < 0) {
        if (errno == EINTR)
          continue;
        return;
      }
      // Nothing happened on the socket, so one of the pipes woke the poll. wait() then finds out
      // which, and carries out the reset if it was the connection's own.
      if (fds[0].revents == 0) {
        wait(false);  // woken: shut down, or reset by the test
        return;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      connection->closed_by_client = true;
      changed_.notify_all();
      return;
    }
  }
  for (;;) {
    std::string header;
    if (!read_exactly(&header, account_wire::kHeaderSize))
      return;
    const uint8_t* h = reinterpret_cast<const uint8_t*>(header.data());
    // The length is little-endian: 2C 01 00 00 gives 0x12C = 300. The top byte is widened first,
    // because shifting it as an int could run into the sign bit.
    const uint32_t length =
        h[0] | h[1] << 8 | h[2] << 16 | static_cast<uint32_t>(h[3]) << 24;
    // Checked before the body buffer is allocated. Serving ends here, the frame is not recorded,
    // and the socket stays open without an answer.
    if (length > kMaxBody)
      return;
    AccountRequest request;
    request.connection = connection->index;
    request.type = h[5];
    if (!read_exactly(&request.body, length))
      return;
    request.frame = header + request.body;
    // A frame with another value in byte 4 is still recorded and passed to the responder, but with
    // |decoded| false and no fields.
    if (h[4] == 0x01)
      Decode(&request);
    Responder responder;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
      // A copy is taken so that the responder runs without the lock: AutoRespond locks mutex_
      // again, and the test may install another responder meanwhile. The request is announced
      // before the reply goes out, so WaitForRequests can return before the client has its answer.
      responder = responder_;
      changed_.notify_all();
    }
    if (responder) {
      const std::string reply = responder(request);
      if (!reply.empty())
        WriteAll(connection.get(), reply);
    }
  }
}

std::shared_ptr<AccountServerDouble::Connection> AccountServerDouble::Newest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_.empty() ? nullptr : connections_.back();
}

// Holds the write lock until all bytes are out, so a reply from the Serve thread and a frame sent
// by the test never mix. MSG_NOSIGNAL turns a write to a closed peer into an error instead of a
// SIGPIPE that would end the test program.
bool AccountServerDouble::WriteAll(Connection* connection, const std::string& bytes) {
  std::lock_guard<std::mutex> lock(connection->write_mutex);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        send(connection->fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool AccountServerDouble::Send(const std::string& bytes) {
  std::shared_ptr<Connection> connection = Newest();
  return connection && WriteAll(connection.get(), bytes);
}

// Ten bytes in segments of 4 go out as 4, 4 and 2. The lock is taken for each segment, so a reply
// from the Serve thread can fall between two of them. A segment size of 0 is refused because the
// offset would never advance.
bool AccountServerDouble::SendInSegments(const std::string& bytes, size_t segment_size) {
  std::shared_ptr<Connection> connection = Newest();
  if (!connection || segment_size == 0)
    return false;
  for (size_t offset = 0; offset < bytes.size(); offset += segment_size) {
    if (!WriteAll(connection.get(), bytes.substr(offset, segment_size)))
      return false;
  }
  return true;
}

bool AccountServerDouble::SendHeartbeat() {
  return Send(account_wire::Heartbeat());
}

bool AccountServerDouble::CloseConnection() {
  std::shared_ptr<Connection> connection = Newest();
  if (!connection)
    return false;
  std::lock_guard<std::mutex> lock(connection->write_mutex);
  // Only the sending side is closed. Serve goes on reading, so later requests are still recorded
  // and the client's own close is still noticed.
  return shutdown(connection->fd, SHUT_WR) == 0;
}

bool AccountServerDouble::ResetConnection() {
  std::shared_ptr<Connection> connection = Newest();
  if (!connection)
    return false;
  // The connection's own thread closes the socket (it polls the descriptor),
  // with a zero linger time, which sends a reset.
  const char byte = 0;
  // True means that the reset was asked for, not that it is done; a Serve thread busy in a
  // responder gets to it at its next wait.
  return write(connection->wake_fds[1], &byte, 1) == 1;
}

bool AccountServerDouble::WaitForConnections(int count,
                                             std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts every connection since the start, closed ones included, and returns at once when enough
  // are there already.
  return changed_.wait_for(
      lock, timeout, [&] { return static_cast<int>(connections_.size()) >= count; });
}

bool AccountServerDouble::WaitForRequests(size_t count,
                                          std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool AccountServerDouble::WaitForClientClose(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    // Only the newest connection is looked at, so a client that reconnects makes the condition
    // false again until that connection is closed too.
    return !connections_.empty() && connections_.back()->closed_by_client;
  });
}

std::vector<AccountRequest> AccountServerDouble::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

int AccountServerDouble::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(connections_.size());
}

// Fills the accept queue with its own connections until one hangs, which shows that a client's
// connect will hang as well. ready_ stays false if a socket cannot be made or if 64 attempts bring
// no hanging connect.
HangingAccountEndpoint::HangingAccountEndpoint() {
  listen_fd_ = ListenOnLoopback(0, &port_, 0);
  if (listen_fd_ < 0)
    return;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port_);
  // Connections that complete fill the accept queue; the first one that does
  // not complete shows that the queue is full and further SYNs are dropped.
  for (int attempt = 0; attempt < 64 && !ready_; ++attempt) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
      return;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
      fillers_.push_back(fd);
      continue;
    }
    pollfd out = {fd, POLLOUT, 0};
    // errno still holds the result of connect() and has to be tested before poll() can change it.
    // A poll result of 0 means that the connect was still pending after 200 ms.
    if (errno == EINPROGRESS && poll(&out, 1, 200) == 0) {
      ready_ = true;
      close(fd);
      break;
    }
    // This attempt completed or failed within the 200 ms, so it proves nothing; its socket is kept
    // for the destructor to close, and the next attempt follows.
    fillers_.push_back(fd);
  }
}

HangingAccountEndpoint::~HangingAccountEndpoint() {
  for (int fd : fillers_)
    close(fd);
  if (listen_fd_ >= 0)
    close(listen_fd_);
}

}  // namespace test
