/*
 * Checks a loopback HTTP server and a multipart parser against exact bytes. A server test
 * typically sets up a route, connects a RawClient, sends a request as plain text, and compares
 * both the raw response and the server's request log. Get asks the server to close after
 * answering, which is what lets an unlimited Read end promptly instead of sitting out its 5 s
 * timeout. Tests that keep a connection open write their own request text and read a known number
 * of bytes. The multipart tests call the parser directly and need no server.
 */
#include "tests/support/http_test_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/loopback_client.h"
#include "tests/support/multipart.h"

namespace test {
namespace {

using std::chrono::milliseconds;

// A raw client socket, so the tests see the bytes the server writes.
class RawClient : public LoopbackClient {
 public:
  explicit RawClient(uint16_t port) : LoopbackClient(port) {}

  // Reads until the server closes, |limit| bytes arrived or 5 s pass without
  // data; |closed| tells whether the server closed.
  std::string Read(size_t limit = 1 << 24, bool* closed = nullptr) {
    std::string data;
    if (closed)
      *closed = false;
    // Reaching the limit ends the loop before a close can be noticed, so tests that check |closed|
    // pass a limit well above the response size.
    while (data.size() < limit) {
      pollfd fds = {fd(), POLLIN, 0};
      // A timeout (0) and a poll error (-1) both return what has arrived so far with |closed|
      // still false, so a stalled server is told apart from one that hung up.
      if (poll(&fds, 1, 5000) <= 0)
        break;
      char chunk[8192];
      // Asking for no more than the remaining limit leaves later bytes in the socket for the next
      // Read; with a limit of 1 the caller steps through the stream byte by byte.
      ssize_t n = recv(fd(), chunk, std::min(sizeof(chunk), limit - data.size()), 0);
      // Zero is an orderly close and a negative result an error such as a reset; both count as
      // closed, which the dropped-connection test relies on for its two variants.
      if (n <= 0) {
        if (closed)
          *closed = true;
        break;
      }
      data.append(chunk, n);
    }
    return data;
  }

  // Whether nothing arrives within |wait| (the server stays silent).
  bool QuietFor(milliseconds wait) {
    pollfd fds = {fd(), POLLIN, 0};
    // poll also wakes when the peer closes, so true means the connection is still open as well as
    // silent.
    return poll(&fds, 1, static_cast<int>(wait.count())) == 0;
  }
};

// |extra| is pasted in as it stands, so it must be empty or hold whole header lines, each with its
// own CRLF.
std::string Get(const std::string& target, const std::string& extra = std::string()) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra +
         "Connection: close\r\n\r\n";
}

std::string BodyOf(const std::string& response) {
  // The first blank line ends the headers. The four bytes of the separator are skipped and the
  // rest is returned raw, so chunk sizes stay in the result. A response with no blank line gives
  // an empty string, just like an empty body.
  size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

TEST(HttpTestServerTest, AnswersARouteAndLogsTheRequest) {
  HttpTestServer server;
  server.SetRoute("/doc", HttpResponse::Ok("hello").AddHeader("X-Test", "1"));
  RawClient client(server.port());
  ASSERT_TRUE(client.connected());
  // The spaces around the value are deliberate: the log is expected to hold it trimmed, as
  // "value".
  ASSERT_TRUE(client.Send(Get("/doc?a=1&b=2", "X-Mine:  value \r\n")));
  bool closed = false;
  // Comparing the whole response also pins the header order: the route's own headers, then
  // Content-Length, then Connection.
  EXPECT_EQ(
      "HTTP/1.1 200 OK\r\nX-Test: 1\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"
      "hello",
      client.Read(1 << 20, &closed));
  EXPECT_TRUE(closed);

  ASSERT_EQ(1u, server.request_count());
  HttpRequest request = server.requests()[0];
  EXPECT_EQ("GET", request.method);
  EXPECT_EQ("/doc?a=1&b=2", request.target);
  EXPECT_EQ("/doc", request.path);
  EXPECT_EQ("HTTP/1.1", request.version);
  // The lookups use a different letter case from the one sent, so they hold only if header names
  // are matched without regard to case.
  EXPECT_EQ("value", request.Header("x-mine"));
  EXPECT_EQ("127.0.0.1", request.Header("HOST"));
  EXPECT_FALSE(request.HasHeader("Range"));
  EXPECT_EQ(1, request.connection);
  EXPECT_EQ("http://127.0.0.1:" + std::to_string(server.port()) + "/x", server.Url("/x"));
}

TEST(HttpTestServerTest, UnknownPathsGetTheDefaultRoute) {
  HttpTestServer server;
  {
    RawClient client(server.port());
    ASSERT_TRUE(client.Send(Get("/missing")));
    // A find result of 0 means the response starts with this text, not merely that it contains it.
    EXPECT_EQ(0u, client.Read().find("HTTP/1.1 404 Not Found\r\n"));
  }
  // The default route is replaced while the server is running, and the next connection must
  // already get the new one.
  server.SetDefaultRoute(HttpResponse::Status(503, "busy"));
  RawClient client(server.port());
  ASSERT_TRUE(client.Send(Get("/other")));
  std::string response = client.Read();
  EXPECT_EQ(0u, response.find("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_EQ("busy", BodyOf(response));
}

TEST(HttpTestServerTest, RangeRequests) {
  // Positions count from 0 and include both ends, over a 10-byte body: 2-4 is "cde", 8-100 is cut
  // to 8-9, and -3 means the last three bytes, from 10-3=7. Position 10 is just past the end,
  // hence 416. A list of ranges, or a route that does not honor ranges, gets the whole body with
  // 200.
  struct Case {
    const char* range;
    bool honor;
    const char* status_line;
    const char* content_range;  // "" when absent
    const char* body;
  } cases[] = {
      {"bytes=2-4", true, "HTTP/1.1 206 Partial Content", "bytes 2-4/10", "cde"},
      {"bytes=7-", true, "HTTP/1.1 206 Partial Content", "bytes 7-9/10", "hij"},
      {"bytes=8-100", true, "HTTP/1.1 206 Partial Content", "bytes 8-9/10", "ij"},
      {"bytes=-3", true, "HTTP/1.1 206 Partial Content", "bytes 7-9/10", "hij"},
      {"bytes=10-", true, "HTTP/1.1 416 Range Not Satisfiable", "bytes */10", ""},
      {"bytes=0-1,4-5", true, "HTTP/1.1 200 OK", "", "abcdefghij"},
      {"bytes=2-4", false, "HTTP/1.1 200 OK", "", "abcdefghij"},
  };
  HttpTestServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    HttpResponse route = HttpResponse::Ok("abcdefghij");
    route.honor_range = c.honor;
    // Setting the same path again replaces the previous case's route, so one server serves the
    // whole table.
    server.SetRoute("/file", route);
    RawClient client(server.port());
    ASSERT_TRUE(client.Send(Get("/file", std::string("Range: ") + c.range + "\r\n")));
    std::string response = client.Read();
    EXPECT_EQ(0u, response.find(std::string(c.status_line) + "\r\n"));
    std::string content_range = std::string("Content-Range: ") + c.content_range + "\r\n";
    EXPECT_EQ(*c.content_range != 0, response.find(content_range) != std::string::npos);
    EXPECT_NE(std::string::npos,
              response.find("Content-Length: " + std::to_string(strlen(c.body))));
    EXPECT_EQ(c.body, BodyOf(response));
  }
}

TEST(HttpTestServerTest, ChunkedBodyInPieces) {
  HttpTestServer server;
  HttpResponse route = HttpResponse::Ok("abcdefg");
  route.framing = HttpResponse::Framing::kChunked;
  route.chunk_size = 3;
  route.delay_between_chunks = milliseconds(5);
  server.SetRoute("/c", route);
  RawClient client(server.port());
  ASSERT_TRUE(client.Send(Get("/c")));
  std::string response = client.Read();
  EXPECT_NE(std::string::npos, response.find("Transfer-Encoding: chunked\r\n"));
  EXPECT_EQ(std::string::npos, response.find("Content-Length"));
  // Seven bytes in pieces of three make chunks of 3, 3 and 1, followed by the zero-size chunk that
  // ends the body.
  EXPECT_EQ("3\r\nabc\r\n3\r\ndef\r\n1\r\ng\r\n0\r\n\r\n", BodyOf(response));
}

TEST(HttpTestServerTest, CloseFramedBodyAndLengthLie) {
  HttpTestServer server;
  HttpResponse unframed = HttpResponse::Ok("until close");
  // With no length and no chunks, closing the connection is the only end mark, so the server has
  // to close even though the client did not ask for it.
  unframed.framing = HttpResponse::Framing::kClose;
  server.SetRoute("/close", unframed);
  HttpResponse lie = HttpResponse::Ok("short");
  // Announces 100 bytes while the body has 5, so a client sees a truncated response.
  lie.announced_length = 100;
  // The request below does not ask for a close, so the route has to; on a connection left open,
  // Read would time out with |closed| false.
  lie.close_connection = true;
  server.SetRoute("/lie", lie);

  RawClient first(server.port());
  ASSERT_TRUE(first.Send("GET /close HTTP/1.1\r\n\r\n"));  // asks for keep-alive
  bool closed = false;
  std::string response = first.Read(1 << 20, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(std::string::npos, response.find("Content-Length"));
  EXPECT_EQ("until close", BodyOf(response));

  RawClient second(server.port());
  ASSERT_TRUE(second.Send("GET /lie HTTP/1.1\r\n\r\n"));
  // Read sets |closed| to false first, so the true left by the first client cannot leak into this
  // check.
  response = second.Read(1 << 20, &closed);
  EXPECT_TRUE(closed);
  EXPECT_NE(std::string::npos, response.find("Content-Length: 100\r\n"));
  EXPECT_EQ("short", BodyOf(response));
}

TEST(HttpTestServerTest, DropsTheConnectionMidBody) {
  // Runs once with a plain close and once with a reset; the client must get the same four bytes
  // before either.
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset);
    HttpTestServer server;
    HttpResponse route = HttpResponse::Ok("0123456789");
    route.drop_after_body_bytes = 4;
    route.reset_on_drop = reset;
    server.SetRoute("/drop", route);
    RawClient client(server.port());
    ASSERT_TRUE(client.Send("GET /drop HTTP/1.1\r\n\r\n"));
    bool closed = false;
    std::string response = client.Read(1 << 20, &closed);
    EXPECT_TRUE(closed);
    // The header still announces the full 10 bytes although only 4 follow.
    EXPECT_NE(std::string::npos, response.find("Content-Length: 10\r\n"));
    EXPECT_EQ("0123", BodyOf(response));
  }
}

TEST(HttpTestServerTest, RedirectCarriesLocation) {
  HttpTestServer server;
  server.SetRoute("/old", HttpResponse::Redirect(server.Url("/new"), 301));
  RawClient client(server.port());
  ASSERT_TRUE(client.Send(Get("/old")));
  std::string response = client.Read();
  EXPECT_EQ(0u, response.find("HTTP/1.1 301 Moved Permanently\r\n"));
  EXPECT_NE(std::string::npos, response.find("Location: " + server.Url("/new") + "\r\n"));
  EXPECT_NE(std::string::npos, response.find("Content-Length: 0\r\n"));
}

TEST(HttpTestServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  HttpTestServer server;
  server.SetRoute("/a", HttpResponse::Ok("A"));
  server.SetRoute("/b", HttpResponse::Ok("BB"));
  RawClient client(server.port());
  // Both requests go out in one write, so the server must keep the bytes it read beyond the first
  // request and parse them as the second.
  ASSERT_TRUE(
      client.Send("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\nConnection: close\r\n\r\n"));
  bool closed = false;
  std::string response = client.Read(1 << 20, &closed);
  EXPECT_TRUE(closed);
  // The first answer carries no Connection header because HTTP/1.1 connections persist by default;
  // the second confirms the close that was asked for.
  EXPECT_EQ(
      "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nA"
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nBB",
      response);
  std::vector<HttpRequest> requests = server.requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ(requests[0].connection, requests[1].connection);
  EXPECT_EQ(1, server.accepted_connections());
}

// The wait for the clients to be gone does not return while a connection
// is open; once every client closed, every request they sent is logged.
TEST(HttpTestServerTest, WaitsForClientsGoneWithEveryRequestLogged) {
  HttpTestServer server;
  server.SetRoute("/a", HttpResponse::Ok("A"));
  // Held by pointer so that the test can close this connection at a chosen moment with reset().
  auto kept = std::make_unique<RawClient>(server.port());
  ASSERT_TRUE(kept->Send("GET /a HTTP/1.1\r\n\r\n"));
  // Once the answer is written, the connection is idle but open, which is the state the next check
  // needs.
  ASSERT_TRUE(server.WaitForAnswersWritten(1, milliseconds(20000)));
  EXPECT_FALSE(server.WaitForClientsGone(milliseconds(100)));
  for (int i = 0; i < 5; ++i) {
    // Each client closes at the end of its iteration without reading its answer, so its request
    // may still be unprocessed when the wait begins.
    RawClient gone(server.port());
    ASSERT_TRUE(gone.Send(Get("/a")));
  }
  kept.reset();
  ASSERT_TRUE(server.WaitForClientsGone(milliseconds(20000)));
  // One request from the kept client plus five from the loop.
  EXPECT_EQ(6u, server.request_count());
  EXPECT_EQ(6, server.accepted_connections());
}

TEST(HttpTestServerTest, Http10ClosesUnlessKeepAliveIsAsked) {
  HttpTestServer server;
  server.SetRoute("/a", HttpResponse::Ok("A"));
  {
    RawClient client(server.port());
    ASSERT_TRUE(client.Send("GET /a HTTP/1.0\r\n\r\n"));
    bool closed = false;
    std::string response = client.Read(1 << 20, &closed);
    EXPECT_TRUE(closed);
    EXPECT_NE(std::string::npos, response.find("Connection: close\r\n"));
  }
  RawClient client(server.port());
  ASSERT_TRUE(client.Send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  const std::string expected =
      "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: keep-alive\r\n\r\nA";
  // Reads exactly the expected size, since this connection stays open and a longer read would wait
  // for its timeout.
  EXPECT_EQ(expected, client.Read(expected.size()));
  EXPECT_TRUE(client.QuietFor(milliseconds(50)));  // still open, nothing more
}

TEST(HttpTestServerTest, LogsPostBodiesWhateverTheirFraming) {
  HttpTestServer server;
  server.SetRoute("/up", HttpResponse::Ok("ok"));
  RawClient client(server.port());
  // Three requests in one write: a body framed by length, a chunked one with a chunk extension and
  // a trailer (3 + 2 bytes give "abcde"), and one that stops after its headers.
  ASSERT_TRUE(
      client.Send("POST /up HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
                  "POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nX-Trailer: 1\r\n\r\n"
                  "POST /up HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n"
                  "Connection: close\r\n\r\n"));
  ASSERT_TRUE(server.WaitForRequests(2, milliseconds(5000)));
  // The third request waits for its 100 Continue before sending the body.
  std::string seen;
  // Reading one byte at a time passes over the first two answers and stops right at the interim
  // response. An empty read means a timeout or a close, and fails the test instead of looping
  // forever.
  while (seen.find("100 Continue") == std::string::npos) {
    std::string more = client.Read(1);
    ASSERT_FALSE(more.empty());
    seen += more;
  }
  ASSERT_TRUE(client.Send("xy"));
  ASSERT_TRUE(server.WaitForRequests(3, milliseconds(5000)));
  std::vector<HttpRequest> requests = server.requests();
  EXPECT_EQ("hello", requests[0].body);
  EXPECT_EQ("abcde", requests[1].body);
  EXPECT_EQ("xy", requests[2].body);
  EXPECT_EQ("POST", requests[2].method);
}

TEST(HttpTestServerTest, HandlersSeeEachRequest) {
  HttpTestServer server;
  // Atomic because the handler runs while the test thread is blocked in Read, so the two threads
  // share the counter.
  std::atomic<int> calls(0);
  // The handler is registered for the path alone, yet it sees the full target with its query,
  // which the second response echoes.
  server.SetHandler("/count", [&calls](const HttpRequest& request) {
    int n = ++calls;
    return n == 1 ? HttpResponse::Status(500) : HttpResponse::Ok(request.target);
  });
  for (int i = 0; i < 2; ++i) {
    RawClient client(server.port());
    ASSERT_TRUE(client.Send(Get("/count?n=" + std::to_string(i))));
    std::string response = client.Read();
    if (i == 0) {
      EXPECT_EQ(0u, response.find("HTTP/1.1 500 Internal Server Error\r\n"));
    } else {
      EXPECT_EQ("/count?n=1", BodyOf(response));
    }
  }
  EXPECT_EQ(2, calls.load());
}

TEST(HttpTestServerTest, EndlessHeadersNeverEnd) {
  HttpTestServer server;
  HttpResponse route;
  route.endless_headers = true;
  server.SetRoute("/endless", route);
  RawClient client(server.port());
  ASSERT_TRUE(client.Send(Get("/endless")));
  // The limit is what ends this read, as the server keeps sending headers; the exact size shows
  // that it did not stop early.
  std::string response = client.Read(256 * 1024);
  EXPECT_EQ(256u * 1024, response.size());
  EXPECT_EQ(0u, response.find("HTTP/1.1 200 OK\r\nX-Endless-0: "));
  EXPECT_EQ(std::string::npos, response.find("\r\n\r\n"));
}

// Each of these leaves a connection waiting; destroying the server must not
// wait for it.
TEST(HttpTestServerTest, StopsWhileConnectionsWait) {
  // Held by pointer so that the server can be destroyed while the clients are still connected.
  auto server = std::make_unique<HttpTestServer>();
  HttpResponse slow_head = HttpResponse::Ok("x");
  slow_head.delay_before_headers = std::chrono::hours(1);
  server->SetRoute("/slow-head", slow_head);
  HttpResponse slow_body = HttpResponse::Ok("abcdef");
  // Pieces apply to a body framed by Content-Length too: "a" goes out at once and the next byte is
  // an hour away.
  slow_body.chunk_size = 1;
  slow_body.delay_between_chunks = std::chrono::hours(1);
  server->SetRoute("/slow-body", slow_body);
  HttpResponse mute;
  mute.never_answer = true;
  server->SetRoute("/mute", mute);

  std::vector<std::unique_ptr<RawClient>> clients;
  for (const char* path : {"/slow-head", "/slow-body", "/mute"}) {
    clients.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(clients.back()->Send(Get(path)));
  }
  // Without this wait, the silence checked next could merely mean that the requests had not been
  // read yet.
  ASSERT_TRUE(server->WaitForRequests(3, milliseconds(5000)));
  EXPECT_TRUE(clients[0]->QuietFor(milliseconds(50)));
  EXPECT_TRUE(clients[2]->QuietFor(milliseconds(50)));
  const std::string first_piece =
      "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\na";
  EXPECT_EQ(first_piece, clients[1]->Read(first_piece.size()));

  server->SetSilent(true);
  clients.push_back(std::make_unique<RawClient>(server->port()));
  ASSERT_TRUE(clients.back()->Send(Get("/slow-head")));
  EXPECT_TRUE(clients.back()->QuietFor(milliseconds(50)));
  EXPECT_EQ(3u, server->request_count());  // the silent server reads nothing

  // All four connections are still open here: two in hour-long delays, one never answered and one
  // the silent server has not read. Each client must then see its connection close.
  server.reset();
  bool closed = false;
  for (auto& client : clients) {
    client->Read(1 << 20, &closed);
    EXPECT_TRUE(closed);
  }
}

TEST(HttpTestServerTest, WaitForRequestsTimesOut) {
  HttpTestServer server;
  EXPECT_FALSE(server.WaitForRequests(1, milliseconds(10)));
}

TEST(MultipartTest, FindsTheBoundary) {
  EXPECT_EQ("abc", MultipartBoundary("multipart/form-data; boundary=abc"));
  // The media type is matched in any letter case, the boundary may follow other parameters, and
  // its quotes are removed while the space inside is kept.
  EXPECT_EQ("a b", MultipartBoundary("Multipart/Form-Data; charset=x; boundary=\"a b\""));
  EXPECT_EQ("", MultipartBoundary("multipart/form-data"));
  EXPECT_EQ("", MultipartBoundary("text/plain; boundary=abc"));
}

TEST(MultipartTest, ParsesFieldsAndFiles) {
  // The file content holds a NUL byte and "\r\n--X", which is one character short of the delimiter
  // and must not end the part. The length 10 covers the nine characters written plus the literal's
  // own terminating NUL, so the content also ends in a NUL.
  const std::string body =
      "--XY\r\n"
      "Content-Disposition: form-data; name=\"field\"\r\n"
      "\r\n"
      "value\r\n"
      "--XY\r\n"
      "Content-Disposition: form-data; name=\"upload\"; filename=\"/tmp/a b.dmp\"\r\n"
      "Content-Type: application/octet-stream\r\n"
      "\r\n" +
      std::string("bin\0\r\n--X", 10) +
      "\r\n"
      "--XY--\r\n";
  std::vector<MultipartPart> parts;
  std::string error;
  ASSERT_TRUE(ParseMultipart("XY", body, &parts, &error)) << error;
  ASSERT_EQ(2u, parts.size());
  EXPECT_EQ("field", parts[0].name);
  EXPECT_FALSE(parts[0].has_filename);
  EXPECT_EQ("value", parts[0].content);
  EXPECT_EQ("upload", parts[1].name);
  EXPECT_TRUE(parts[1].has_filename);
  // The filename comes back as sent, with its directory and space.
  EXPECT_EQ("/tmp/a b.dmp", parts[1].filename);
  EXPECT_EQ("application/octet-stream", parts[1].content_type);
  EXPECT_EQ(std::string("bin\0\r\n--X", 10), parts[1].content);
  EXPECT_EQ(2u, parts[1].headers.size());
}

TEST(MultipartTest, RefusesMalformedBodies) {
  // The entries without a note are, in order: an empty body, text right after the closing
  // delimiter, a disposition other than form-data, an unclosed quote around the name, no blank
  // line between headers and content, and no line break after the first delimiter.
  const char* bodies[] = {
      "",
      "--XY\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n",  // no end
      "--XY\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--XY--junk",
      "--XY\r\nContent-Type: text/plain\r\n\r\nv\r\n--XY--\r\n",  // no disposition
      "--XY\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nv\r\n--XY--\r\n",
      "--XY\r\nContent-Disposition: form-data; name=\"a\r\n\r\nv\r\n--XY--\r\n",
      "--XY\r\nContent-Disposition: form-data; name=\"a\"\r\nv\r\n--XY--\r\n",
      "--XYContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--XY--\r\n",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    std::vector<MultipartPart> parts;
    EXPECT_FALSE(ParseMultipart("XY", body, &parts));
  }
  std::vector<MultipartPart> parts;
  // A closing delimiter alone is a valid body with no parts, even without a line break after it.
  EXPECT_TRUE(ParseMultipart("XY", "--XY--", &parts));
  EXPECT_TRUE(parts.empty());
}

}  // namespace
}  // namespace test
