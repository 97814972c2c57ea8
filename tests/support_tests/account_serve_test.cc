// tools/account_serve run as a program: the account server double with the
// accounts of its command line, its port in a file, its requests printed
// without passwords, ended by SIGTERM.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/account_wire.h"
#include "tests/support/host_process.h"
#include "tests/support/loopback_client.h"
#include "tests/support/test_support.h"

namespace {

namespace wire = test::account_wire;

const char kAccountServe[] = ACCOUNT_SERVE;

// Reads whole account frames from a loopback client.
class RawClient : public test::LoopbackClient {
 public:
  explicit RawClient(uint16_t port) : LoopbackClient(port) {}

  std::string ReadFrame() {
    std::string header = ReadExactly(wire::kHeaderSize, nullptr);
    if (header.size() != wire::kHeaderSize)
      return std::string();
    const uint8_t* h = reinterpret_cast<const uint8_t*>(header.data());
    const uint32_t length =
        h[0] | h[1] << 8 | h[2] << 16 | static_cast<uint32_t>(h[3]) << 24;
    return header + ReadExactly(length, nullptr);
  }
};

TEST(AccountServeTest, AnswersTheAccountsGivenAndEndsOnSigterm) {
  test::ScopedTempFolder folder;
  test::HostProcess server;
  ASSERT_TRUE(
      server.Start({kAccountServe, "--port-file", folder.Child("port"), "--account",
                    "alice", "digest-a", "7", "--account", "bob", "digest-b", "9"},
                   folder.Child("output.txt")));
  ASSERT_TRUE(server.WaitForOutput("port ", std::chrono::seconds(20))) << server.Output();
  const std::string port = test::ReadFile(folder.Child("port"));
  ASSERT_FALSE(port.empty());
  RawClient client(static_cast<uint16_t>(std::stoi(port)));
  ASSERT_TRUE(client.connected());
  struct Case {
    std::string request;
    std::string reply;
  } cases[] = {
      {wire::Frame(2, wire::LoginReqBody("alice", "wrong")),
       wire::Frame(3, wire::LoginRepBody("alice", 0, 2))},
      {wire::Frame(2, wire::LoginReqBody("bob", "digest-b")),
       wire::Frame(3, wire::LoginRepBody("bob", 9, 0))},
      {wire::Frame(6, wire::TokenReqBody(0, "bob", 9, "", "bob", 11)),
       wire::Frame(7, wire::TokenRepBody("bob", 11, 6, std::string("token-bob-11")))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(wire::ToHex(c.request));
    ASSERT_TRUE(client.Send(c.request));
    EXPECT_EQ(wire::ToHex(c.reply), wire::ToHex(client.ReadFrame()));
  }
  ASSERT_TRUE(server.WaitForOutput("token user=bob gameid=11", std::chrono::seconds(20)))
      << server.Output();
  EXPECT_TRUE(server.HasOutput("connection 1: login user=alice gameid=0"));
  EXPECT_FALSE(server.HasOutput("digest"));
  EXPECT_FALSE(server.HasOutput("wrong"));

  server.Signal(SIGTERM);
  bool in_time = false;
  const int status = server.WaitForExit(std::chrono::seconds(20), &in_time);
  EXPECT_TRUE(in_time);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(AccountServeTest, RefusesBadArguments) {
  const std::vector<std::vector<std::string>> bad = {
      {"--account", "alice", "digest"},
      {"--account", "alice", "digest", "0"},
      {"--account", "alice", "digest", "x7"},
      {"--account", "", "digest", "7"},
      {"--port-file"},
      {"--bogus"},
  };
  test::ScopedTempFolder folder;
  for (const std::vector<std::string>& arguments : bad) {
    SCOPED_TRACE(arguments.back());
    std::vector<std::string> argv = {kAccountServe};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const pid_t pid = test::SpawnWithOutput(argv, folder.Child("output.txt"));
    ASSERT_GT(pid, 0);
    const int status = test::WaitForExit(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  }
}

}  // namespace
