// Programs started while the peer network and the account client are busy:
// with a listener, an accepted and a dialled peer session, a rendezvous
// connection and an account connection open, a program started by a plain
// spawn inherits none of those sockets nor the I/O services' own descriptors
// (they are close-on-exec), one started detached inherits nothing beyond
// standard input, output and error, and once the engine has stopped its port
// can be listened on again while both programs still run.

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "au/client.h"
#include "gtest/gtest.h"
#include "nat/download.h"
#include "nat/root.h"
#include "nat/server.h"
#include "platform/process.h"
#include "tests/support/account_server_double.h"
#include "tests/support/null_account_delegate.h"
#include "tests/support/peer_wire.h"
#include "tests/support/rendezvous_server.h"
#include "tests/support/test_support.h"
#include "tests/vudoz2iderovuv/src/nat/nat_test_util.h"

extern char** environ;

namespace {

using nat_test::RunUntil;

const uint64 kTask = 7;

// One TCP socket of /proc/net/tcp.
struct TcpSocket {
  uint16 local_port;
  uint16 remote_port;
  std::string inode;
};

std::vector<TcpSocket> TcpSockets() {
  std::vector<TcpSocket> sockets;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    TcpSocket socket;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> socket.inode;
    socket.local_port = static_cast<uint16>(std::stoul(local.substr(9), nullptr, 16));
    socket.remote_port = static_cast<uint16>(std::stoul(remote.substr(9), nullptr, 16));
    sockets.push_back(socket);
  }
  return sockets;
}

// The "socket:[inode]" targets of this process's descriptors.
std::set<std::string> OwnSocketTargets() {
  std::set<std::string> targets;
  for (int fd = 0; fd < 4096; ++fd) {
    char target[128] = {0};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    if (readlink(link.c_str(), target, sizeof(target) - 1) > 0 &&
        std::string(target).compare(0, 7, "socket:") == 0)
      targets.insert(target);
  }
  return targets;
}

// What a started program listed: its pid and the targets by descriptor.
struct Listing {
  pid_t pid = 0;
  std::vector<std::pair<int, std::string>> descriptors;
};

bool ReadListing(const std::string& path, Listing* listing) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    usleep(5 * 1000);
  }
  std::istringstream text(test::ReadFile(path));
  std::string word;
  text >> word >> listing->pid;
  int fd;
  std::string target;
  while (text >> fd >> target)
    listing->descriptors.emplace_back(fd, target);
  return word == "pid";
}

class StartedProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rendezvous_.Start());
    exchange_.servers = {rendezvous_.Param()};
    ql::nat::durations timing = nat_test::FastDurations();
    // The test's sessions say nothing: keep them; and keep a rendezvous
    // request that is not answered open.
    timing.session_check = std::chrono::seconds(60);
    timing.reply_timeout = std::chrono::seconds(60);
    root_.reset(new ql::nat::root(io_, &exchange_,
                                  ql::nat::root::public_address_callback(), timing));
    root_->start();
    root_->add_download(kTask);
    client_ = au::create_client(&account_delegate_);
    ASSERT_NE(nullptr, client_);
  }
  void TearDown() override {
    StopEngine();
    if (client_)
      au::destroy_client(client_);
    test::WriteFile(release_, "");
    for (pid_t pid : spawned_) {
      int status;
      waitpid(pid, &status, 0);
    }
  }
  void StopEngine() { nat_test::StopAndRelease(io_, root_); }

  // Starts the listing program as a plain spawn that closes nothing itself.
  pid_t SpawnPlainly(const std::string& listing) {
    std::vector<std::string> args = {LIST_DESCRIPTORS_PROGRAM, listing, release_};
    std::vector<char*> argv;
    for (std::string& arg : args)
      argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
      return -1;
    spawned_.push_back(pid);
    return pid;
  }
  bool StartDetached(const std::string& listing) {
    std::vector<std::string> args = {LIST_DESCRIPTORS_PROGRAM, listing, release_};
    std::vector<char*> argv;
    for (std::string& arg : args)
      argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    return platform::StartDetachedProcess(argv.data(), folder_.path());
  }

  test::ScopedTempFolder folder_;
  const std::string release_ = folder_.Child("release");
  boost::asio::io_service io_;
  nat_test::FakeExchange exchange_;
  test::RendezvousServer rendezvous_;
  std::unique_ptr<ql::nat::root> root_;
  test::AccountServerDouble account_;
  test::NullAccountDelegate account_delegate_;
  au::client* client_ = nullptr;
  std::vector<pid_t> spawned_;
};

TEST_F(StartedProgramTest, ProgramsInheritNoSocketOfTheEngineOrTheAccountClient) {
  // The engine logs in and listens on the login connection's port.
  ASSERT_TRUE(RunUntil(io_, [&] { return root_->listener() != nullptr; }));
  boost::shared_ptr<ql::nat::server> listener = root_->listener();
  const uint16 port = listener->endpoint().port();
  // A session it accepts and one it dials.
  root_->find(kTask)->dial(
      boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  ASSERT_TRUE(RunUntil(io_, [&] { return listener->live_clients() == 1; }));
  // The account client is connected.
  client_->connect(account_.host(), account_.port());
  ASSERT_TRUE(account_.WaitForConnections(1));

  // The rendezvous server leaves the next request unanswered: its
  // connection stays open.
  rendezvous_.set_mode(test::RendezvousServer::Mode::kSilent);

  // The sockets of this process that belong to the engine and the account
  // client (not to the servers standing in for the others): the listener, the
  // accepted and the dialled session, the rendezvous connection and the
  // account connection.
  std::set<std::string> watched;
  ASSERT_TRUE(RunUntil(io_, [&] {
    const std::set<std::string> own = OwnSocketTargets();
    watched.clear();
    for (const TcpSocket& socket : TcpSockets()) {
      const std::string target = "socket:[" + socket.inode + "]";
      const bool ours = socket.local_port == port || socket.remote_port == port ||
                        socket.remote_port == rendezvous_.port() ||
                        socket.remote_port == account_.port();
      const bool servers =
          socket.local_port == rendezvous_.port() || socket.local_port == account_.port();
      if (ours && !servers && own.count(target))
        watched.insert(target);
    }
    return watched.size() == 5;
  }));

  // A descriptor that is not close-on-exec: only the detached start's own
  // closing keeps it from the program.
  int leaky[2];
  ASSERT_EQ(0, pipe(leaky));

  const std::string plain_listing = folder_.Child("plain");
  const pid_t plain = SpawnPlainly(plain_listing);
  ASSERT_GT(plain, 0);
  const std::string detached_listing = folder_.Child("detached");
  ASSERT_TRUE(StartDetached(detached_listing));
  close(leaky[0]);
  close(leaky[1]);

  Listing listing;
  ASSERT_TRUE(ReadListing(plain_listing, &listing));
  for (const auto& descriptor : listing.descriptors) {
    SCOPED_TRACE(descriptor.first);
    EXPECT_EQ(0u, watched.count(descriptor.second)) << descriptor.second;
    // Nor the I/O services' own epoll, event and timer descriptors.
    EXPECT_EQ(std::string::npos, descriptor.second.find("anon_inode:"))
        << descriptor.second;
  }
  Listing detached;
  ASSERT_TRUE(ReadListing(detached_listing, &detached));
  std::vector<int> fds;
  for (const auto& descriptor : detached.descriptors)
    fds.push_back(descriptor.first);
  EXPECT_EQ(std::vector<int>({0, 1, 2}), fds);

  // The engine stops; both programs run on, and its port is free to listen on.
  listener.reset();
  StopEngine();
  au::destroy_client(client_);
  client_ = nullptr;
  EXPECT_EQ(0, kill(plain, 0));
  EXPECT_EQ(0, kill(detached.pid, 0));
  const int again = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(again, 0);
  const int on = 1;
  setsockopt(again, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  EXPECT_EQ(0, bind(again, reinterpret_cast<sockaddr*>(&address), sizeof(address)))
      << strerror(errno);
  EXPECT_EQ(0, listen(again, 1)) << strerror(errno);
  close(again);
}

}  // namespace
