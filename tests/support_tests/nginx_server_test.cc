/*
 * Runs real nginx processes through NginxServer and checks what they serve, what they log and what
 * they leave behind. The fixture skips its tests when nginx is not installed; otherwise it writes
 * one sample file whose bytes SampleBytes can recompute from seed and offset, so range answers are
 * compared with computed content. Connection is a small blocking HTTP client: Get sends a request,
 * and ReadResponse takes one answer out of a buffer that Fill tops up from the socket. Pids and
 * ports are copied before a server stops, because its accessors return 0 afterwards, and are then
 * probed for survivors.
 */
#include "tests/support/nginx_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/seed_writer.h"
#include "tests/support/test_support.h"

namespace test {
namespace {

const uint64 kContentSeed = 99;
// Three and a half 256 KiB pieces and a few bytes.
const int64 kFileSize = 3 * kSeedPieceSize + kSeedPieceSize / 2 + 7;

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One client connection to 127.0.0.1 that reads whole responses.
class Connection {
 public:
  // A failed connect is recorded, not asserted, because AcceptsConnections uses the failure as its
  // answer. If socket() fails, connect gets descriptor -1 and fails too.
  explicit Connection(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    connected_ =
        connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~Connection() { close(fd_); }

  bool connected() const { return connected_; }

  // Makes a single send call, so a partial send counts as failure. MSG_NOSIGNAL turns a connection
  // closed by the server into an error return; without it SIGPIPE could end the whole test
  // program.
  bool Send(const std::string& data) {
    return send(fd_, data.data(), data.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(data.size());
  }

  // Sends a GET for |path| with |headers| (each line with its "\r\n") and
  // reads the answer; false when it does not come whole within 10 s.
  bool Get(const std::string& path, const std::string& headers, Response* response) {
    // The last "\r\n" is the blank line that ends the request's head, so |headers| must be empty
    // or end with its own "\r\n".
    if (!Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n"))
      return false;
    return ReadResponse(response);
  }

  // Reads exactly one answer and leaves any bytes after it in buffer_ for the next call, which is
  // what lets several answers share one connection. |response| is reset first, so a caller can
  // reuse the same object.
  bool ReadResponse(Response* response) {
    *response = Response();
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill())
        return false;
    }
    // The head is cut before the blank line, so its last header line has no "\r\n" of its own. The
    // search for that line's end then gives npos, which also ends the loop below.
    const std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    if (status_line.compare(0, 9, "HTTP/1.1 ") != 0)
      return false;
    // atoi stops at the space after the number: "HTTP/1.1 206 Partial Content" gives 206. The 9
    // skips "HTTP/1.1 ", just compared.
    response->status = atoi(status_line.c_str() + 9);
    while (line_end != std::string::npos) {
      const size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      // For the last line line_end is npos; the count is then larger than what remains, and substr
      // stops at the end of the head.
      const std::string line = head.substr(start, line_end - start);
      const size_t colon = line.find(':');
      if (colon == std::string::npos)
        continue;
      std::string name = line.substr(0, colon);
      // Header names are case-insensitive in HTTP, so they are folded here and the tests look them
      // up in lower case.
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      response->headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    // The body is delimited by Content-Length alone, so this reader is for answers that carry one.
    const size_t length = std::stoul(response->headers["content-length"]);
    while (buffer_.size() < length) {
      if (!Fill())
        return false;
    }
    response->body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return true;
  }

  // Whether the server closes the connection within 10 s without sending
  // anything more.
  bool WaitForClose() {
    // Bytes still in buffer_ mean the server sent more than the answers read so far, which already
    // rules out a silent close.
    pollfd fds = {fd_, POLLIN, 0};
    if (!buffer_.empty() || poll(&fds, 1, 10000) <= 0)
      return false;
    char byte;
    // poll also reports a closed connection as readable. recv then returns 0 for an orderly end, 1
    // if there was more data and -1 on an error; only 0 counts.
    return recv(fd_, &byte, 1, 0) == 0;
  }

 private:
  // Waits for data and appends one chunk of at most 64 KiB to buffer_. The 10 s limit covers this
  // one wait and starts anew with each call.
  bool Fill() {
    pollfd fds = {fd_, POLLIN, 0};
    if (poll(&fds, 1, 10000) <= 0)
      return false;
    char chunk[65536];
    const ssize_t count = recv(fd_, chunk, sizeof(chunk), 0);
    // 0 means the server closed the connection. Reporting it as failure ends the reading loops
    // when an answer is cut short.
    if (count <= 0)
      return false;
    buffer_.append(chunk, static_cast<size_t>(count));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

// The temporary Connection lives until the end of the statement, so the probe closes its socket
// before returning.
bool AcceptsConnections(int port) {
  return Connection(port).connected();
}

// Signal 0 delivers nothing and only checks that the process can be found. An error other than
// ESRCH, such as EPERM, still means it exists. A child that ended but was not waited for is found
// as well, so false also shows that it was reaped.
bool ProcessExists(pid_t pid) {
  return kill(pid, 0) == 0 || errno != ESRCH;
}

// A negative pid addresses a whole process group, so one member left over is enough for true. The
// tests pass the server's pid as the group's id.
bool GroupExists(pid_t group) {
  return kill(-group, 0) == 0 || errno != ESRCH;
}

class NginxServerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!NginxServer::IsAvailable())
      GTEST_SKIP() << "nginx is not installed";
    ASSERT_TRUE(
        WriteSampleFile(folder_.Child("sample.bin"), kFileSize, kContentSeed, &file_));
  }

  ScopedTempFolder folder_;
  SeedFileInfo file_;
};

// For a.bin the sum is 32768 + 100 + 0 = 32868 over three requests: the query string is ignored,
// and the 416 answer counts as a request although it sent no body. a.bin.xml only shares the
// prefix and must not be added. The last log line has no newline and still has to be read.
TEST(BodyBytesSentTest, AddsTheBodyBytesOfThePathsRequests) {
  const std::string log =
      "127.0.0.1 - - [14/Dec/2026:05:00:00 +0000] \"GET /files/a.bin HTTP/1.1\" 206 "
      "32768 \"-\" \"agent\"\n"
      "127.0.0.1 - - [14/Dec/2026:05:00:01 +0000] \"GET /files/a.bin?run=2 HTTP/1.1\" "
      "200 100 \"-\" \"-\"\n"
      "127.0.0.1 - - [14/Dec/2026:05:00:02 +0000] \"GET /files/a.bin.xml HTTP/1.1\" 200 "
      "7 \"-\" \"-\"\n"
      "127.0.0.1 - - [14/Dec/2026:05:00:03 +0000] \"GET /files/b.bin HTTP/1.1\" 200 9 "
      "\"-\" \"-\"\n"
      "127.0.0.1 - - [14/Dec/2026:05:00:04 +0000] \"GET /files/a.bin HTTP/1.1\" 416 0 "
      "\"-\" \"-\"";
  const struct {
    const char* path;
    int64_t bytes;
    int requests;
  } rows[] = {
      {"/files/a.bin", 32868, 3},
      {"/files/b.bin", 9, 1},
      {"/files/c.bin", 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    // Starts at -1 so that the row expecting 0 requests proves the count was written.
    int requests = -1;
    EXPECT_EQ(row.bytes, BodyBytesSent(log, row.path, &requests));
    EXPECT_EQ(row.requests, requests);
  }
}

TEST_F(NginxServerTest, ServesTheWholeFile) {
  NginxServer server(folder_.path());
  ASSERT_TRUE(server.Start()) << server.error();
  EXPECT_GT(server.port(), 0);
  EXPECT_EQ("http://127.0.0.1:" + std::to_string(server.port()) + "/sample.bin",
            server.Url("/sample.bin"));

  Connection connection(server.port());
  ASSERT_TRUE(connection.connected());
  Response response;
  ASSERT_TRUE(connection.Get("/sample.bin", "", &response));
  EXPECT_EQ(200, response.status);
  EXPECT_EQ("bytes", response.headers["accept-ranges"]);
  EXPECT_EQ("application/octet-stream", response.headers["content-type"]);
  ASSERT_EQ(static_cast<size_t>(kFileSize), response.body.size());
  EXPECT_TRUE(response.body == ReadFile(folder_.Child("sample.bin")));
  EXPECT_NE(std::string::npos, server.AccessLog().find("GET /sample.bin HTTP/1.1\" 200"));
}

TEST_F(NginxServerTest, LogsRequestsToTheFileGiven) {
  NginxServerOptions options;
  options.access_log_file = folder_.Child("requests.log");
  NginxServer server(folder_.path(), options);
  ASSERT_TRUE(server.Start()) << server.error();
  Connection connection(server.port());
  Response response;
  ASSERT_TRUE(connection.Get("/sample.bin", "Range: bytes=-1000\r\n", &response));
  EXPECT_EQ(206, response.status);
  // The log is read after Stop, when the server can no longer add lines to it.
  server.Stop();
  const std::string log = ReadFile(folder_.Child("requests.log"));
  EXPECT_NE(std::string::npos, log.find("GET /sample.bin HTTP/1.1\" 206 1000 "));
  EXPECT_EQ(log, server.AccessLog());
}

// Every answer of the table comes on one kept-alive connection.
TEST_F(NginxServerTest, AnswersRangeRequestsOnOneConnection) {
  const std::string size = std::to_string(kFileSize);
  // The open-ended form is what the engine's range connections ask for.
  const int64 engine_offset = 3 * 32768 + 5000;
  // |last| is inclusive, as in Content-Range. With a file of 917511 bytes, "bytes=-10" covers
  // 917501 to 917510, and the final row, which asks up to 922511, is cut back to 917510.
  struct Case {
    std::string range;
    int64 first;
    int64 last;
  } const kCases[] = {
      {"bytes=0-0", 0, 0},
      {"bytes=100-199", 100, 199},
      {"bytes=" + std::to_string(engine_offset) + "-", engine_offset, kFileSize - 1},
      {"bytes=" + std::to_string(kSeedPieceSize) + "-" +
           std::to_string(2 * kSeedPieceSize - 1),
       kSeedPieceSize, 2 * kSeedPieceSize - 1},
      {"bytes=-10", kFileSize - 10, kFileSize - 1},
      {"bytes=" + std::to_string(kFileSize - 1) + "-", kFileSize - 1, kFileSize - 1},
      {"bytes=1000-" + std::to_string(kFileSize + 5000), 1000, kFileSize - 1},
  };

  NginxServer server(folder_.path());
  ASSERT_TRUE(server.Start()) << server.error();
  Connection connection(server.port());
  ASSERT_TRUE(connection.connected());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.range);
    Response response;
    ASSERT_TRUE(connection.Get("/sample.bin", "Range: " + c.range + "\r\n", &response));
    EXPECT_EQ(206, response.status);
    EXPECT_EQ(
        "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/" + size,
        response.headers["content-range"]);
    const size_t length = static_cast<size_t>(c.last - c.first + 1);
    ASSERT_EQ(length, response.body.size());
    EXPECT_TRUE(SampleBytes(kContentSeed, c.first, length) == response.body);
  }

  // A range past the end cannot be satisfied, and the connection stays.
  Response response;
  // The last valid offset is kFileSize - 1, so a range that starts at kFileSize is the first one
  // that cannot be met.
  ASSERT_TRUE(connection.Get("/sample.bin", "Range: bytes=" + size + "-\r\n", &response));
  EXPECT_EQ(416, response.status);
  EXPECT_EQ("bytes */" + size, response.headers["content-range"]);

  ASSERT_TRUE(connection.Get("/missing.bin", "", &response));
  EXPECT_EQ(404, response.status);

  // "Connection: close", as the engine sends it, ends the connection.
  ASSERT_TRUE(connection.Get("/sample.bin", "Range: bytes=5-9\r\nConnection: close\r\n",
                             &response));
  EXPECT_EQ(206, response.status);
  EXPECT_TRUE(SampleBytes(kContentSeed, 5, 5) == response.body);
  // Get has already taken the five body bytes out of the buffer, so WaitForClose starts with an
  // empty one.
  EXPECT_TRUE(connection.WaitForClose());
}

TEST_F(NginxServerTest, StartsAndStopsRepeatedly) {
  NginxServer server(folder_.path());
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(server.Start()) << server.error();
    ASSERT_TRUE(server.running());
    // Port and pid are copied now because both accessors return 0 after Stop, and the checks below
    // need the old values.
    const int port = server.port();
    const pid_t pid = server.pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(server.Start());  // already running: nothing changes
    EXPECT_EQ(port, server.port());
    Response response;
    Connection connection(port);
    ASSERT_TRUE(connection.Get("/sample.bin", "Range: bytes=0-99\r\n", &response));
    EXPECT_EQ(206, response.status);

    server.Stop();
    EXPECT_FALSE(server.running());
    EXPECT_EQ(0, server.port());
    EXPECT_EQ(0, server.pid());
    EXPECT_FALSE(ProcessExists(pid));  // ended and reaped
    EXPECT_FALSE(AcceptsConnections(port));
    server.Stop();  // harmless
  }
}

TEST_F(NginxServerTest, ServersSideBySideGetTheirOwnPorts) {
  // Declared before the servers and therefore destroyed after them, so each server has ended
  // before the folder it serves is removed.
  std::vector<std::unique_ptr<ScopedTempFolder>> folders;
  std::vector<std::unique_ptr<NginxServer>> servers;
  std::set<int> ports;
  for (int i = 0; i < 4; ++i) {
    folders.emplace_back(new ScopedTempFolder());
    // Each folder holds a different text, so an answer from the wrong server shows up in the body.
    ASSERT_TRUE(
        WriteFile(folders.back()->Child("name.txt"), "server " + std::to_string(i)));
    servers.emplace_back(new NginxServer(folders.back()->path()));
    ASSERT_TRUE(servers.back()->Start()) << servers.back()->error();
    ports.insert(servers.back()->port());
    EXPECT_NE(folders.back()->path(), servers.back()->prefix());
  }
  // A set drops duplicates, so four entries mean four distinct ports.
  EXPECT_EQ(4u, ports.size());
  for (int i = 0; i < 4; ++i) {
    Connection connection(servers[i]->port());
    Response response;
    ASSERT_TRUE(connection.Get("/name.txt", "", &response));
    EXPECT_EQ("server " + std::to_string(i), response.body);
  }
}

TEST_F(NginxServerTest, DestructorEndsTheServerAndRemovesItsFolder) {
  pid_t pid = 0;
  int port = 0;
  std::string prefix;
  {
    NginxServer server(folder_.path());
    ASSERT_TRUE(server.Start()) << server.error();
    pid = server.pid();
    port = server.port();
    prefix = server.prefix();
    struct stat st;
    EXPECT_EQ(0, stat((prefix + "/nginx.conf").c_str(), &st));
  }
  EXPECT_FALSE(ProcessExists(pid));
  EXPECT_FALSE(AcceptsConnections(port));
  struct stat st;
  EXPECT_NE(0, stat(prefix.c_str(), &st));
}

TEST_F(NginxServerTest, MasterWithWorkersEndsWithAllItsProcesses) {
  NginxServerOptions options;
  options.worker_processes = 3;
  options.access_log = false;
  NginxServer server(folder_.path(), options);
  ASSERT_TRUE(server.Start()) << server.error();
  const pid_t pid = server.pid();
  // Each round opens a new connection, which gives more than one worker the chance to answer.
  for (int i = 0; i < 6; ++i) {
    Connection connection(server.port());
    Response response;
    ASSERT_TRUE(connection.Get("/sample.bin", "Range: bytes=-1000\r\n", &response));
    EXPECT_EQ(206, response.status);
    EXPECT_TRUE(SampleBytes(kContentSeed, kFileSize - 1000, 1000) == response.body);
  }
  EXPECT_EQ("", server.AccessLog());
  server.Stop();
  EXPECT_FALSE(ProcessExists(pid));
  // The pid check covers only the master; the group check also finds workers that outlived it.
  EXPECT_FALSE(GroupExists(pid));
}

// A client that stops reading keeps a worker's graceful stop from ending; the
// fast stop that follows the stop time-out ends every process.
TEST_F(NginxServerTest, ServerThatDoesNotEndGracefullyIsStoppedFast) {
  // 64 MiB is meant to be far more than the socket buffers take, so the worker is still in the
  // middle of the answer when the client reads nothing.
  const int64 kLarge = 64 << 20;
  SeedFileInfo large;
  ASSERT_TRUE(WriteSampleFile(folder_.Child("large.bin"), kLarge, 1, &large));
  NginxServerOptions options;
  options.worker_processes = 2;
  options.stop_timeout_ms = 200;
  NginxServer server(folder_.path(), options);
  ASSERT_TRUE(server.Start()) << server.error();
  const pid_t pid = server.pid();
  Connection connection(server.port());
  ASSERT_TRUE(connection.Send("GET /large.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // Gives a worker time to accept the request and start sending. Without the pause Stop could find
  // the server idle, and the graceful stop would succeed.
  usleep(100 * 1000);
  server.Stop();
  EXPECT_FALSE(ProcessExists(pid));
  EXPECT_FALSE(GroupExists(pid));
}

// A program that ignores QUIT and TERM and never serves is killed when Start
// gives up on it.
TEST_F(NginxServerTest, ServerThatNeverAnswersIsKilled) {
  const std::string script = folder_.Child("stubborn.sh");
  const std::string pid_file = folder_.Child("stubborn.pid");
  // The script exits with 0 when called with -V and otherwise hangs. Signals ignored by the shell
  // stay ignored across exec, and exec keeps the process id, so the pid written to the file is
  // that of the sleep that has to be killed.
  ASSERT_TRUE(WriteFile(script,
                        "#!/bin/sh\n"
                        "[ \"$1\" = -V ] && exit 0\n"
                        "trap '' QUIT TERM\n"
                        "echo $$ > '" +
                            pid_file +
                            "'\n"
                            "exec sleep 600\n"));
  ASSERT_EQ(0, chmod(script.c_str(), 0700));
  NginxServerOptions options;
  options.binary = script;
  options.start_timeout_ms = 300;
  NginxServer server(folder_.path(), options);
  EXPECT_FALSE(server.Start());
  if (server.error().find("cannot start") != std::string::npos)
    GTEST_SKIP() << "the temporary folder does not allow running programs";
  EXPECT_NE(std::string::npos, server.error().find("did not accept")) << server.error();
  EXPECT_FALSE(server.running());
  const pid_t pid = atoi(ReadFile(pid_file).c_str());
  // Also guards the probe below: a missing or empty file gives 0, and kill(0, 0) would address the
  // test's own process group.
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(ProcessExists(pid));
}

TEST_F(NginxServerTest, StartFailsWithAReason) {
  {
    NginxServer server(folder_.Child("missing"));
    EXPECT_FALSE(server.Start());
    EXPECT_NE(std::string::npos, server.error().find("does not exist")) << server.error();
    EXPECT_FALSE(server.running());
  }
  {
    // nginx would expand a variable in the root folder's name.
    const std::string odd = folder_.Child("price$uri");
    // The folder is really created, so the refusal comes from its name and not from its absence.
    ASSERT_EQ(0, mkdir(odd.c_str(), 0700));
    NginxServer server(odd);
    EXPECT_FALSE(server.Start());
    EXPECT_NE(std::string::npos, server.error().find("cannot take")) << server.error();
  }
  {
    NginxServerOptions options;
    options.binary = folder_.Child("no-such-nginx");
    NginxServer server(folder_.path(), options);
    EXPECT_FALSE(server.Start());
    EXPECT_FALSE(server.error().empty());
    EXPECT_FALSE(server.running());
  }
  {
    // A program that ends at once instead of serving.
    NginxServerOptions options;
    options.binary = "/bin/false";
    NginxServer server(folder_.path(), options);
    EXPECT_FALSE(server.Start());
    EXPECT_NE(std::string::npos, server.error().find("ended at start")) << server.error();
    EXPECT_FALSE(server.running());
  }
}

TEST_F(NginxServerTest, ServesFolderNamesWithQuotesAndSpaces) {
  // Spaces, quotes and backslashes have a meaning in nginx's configuration syntax, so the root
  // must be escaped there to be served.
  const std::string odd = folder_.Child("a \"quoted\" folder\\x");
  ASSERT_EQ(0, mkdir(odd.c_str(), 0700));
  ASSERT_TRUE(WriteFile(odd + "/f.txt", "odd"));
  NginxServer server(odd);
  ASSERT_TRUE(server.Start()) << server.error();
  Connection connection(server.port());
  Response response;
  ASSERT_TRUE(connection.Get("/f.txt", "", &response));
  EXPECT_EQ(200, response.status);
  EXPECT_EQ("odd", response.body);
}

TEST_F(NginxServerTest, RelativeRootIsTakenFromTheWorkingFolder) {
  ASSERT_EQ(0, mkdir(folder_.Child("relative").c_str(), 0700));
  ASSERT_TRUE(WriteFile(folder_.Child("relative/r.txt"), "relative"));
  char old_folder[4096];
  ASSERT_TRUE(getcwd(old_folder, sizeof(old_folder)));
  ASSERT_EQ(0, chdir(folder_.path().c_str()));
  NginxServer server("relative");
  // The working folder is changed back before Start, so the relative root must have been resolved
  // in the constructor. It belongs to the whole process, and other tests would inherit the change.
  ASSERT_EQ(0, chdir(old_folder));
  EXPECT_EQ(folder_.Child("relative"), server.root());
  ASSERT_TRUE(server.Start()) << server.error();
  Connection connection(server.port());
  Response response;
  ASSERT_TRUE(connection.Get("/r.txt", "", &response));
  EXPECT_EQ("relative", response.body);
}

}  // namespace
}  // namespace test
