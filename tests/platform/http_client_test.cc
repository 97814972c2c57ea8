#include "platform/http_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/closed_port.h"
#include "tests/support/descriptor_shortage.h"
#include "tests/support/http_test_server.h"
#include "tests/support/multipart.h"
#include "tests/support/own_sockets.h"
#include "tests/support/sanitizer.h"
#include "tests/support/test_support.h"

namespace platform {
namespace {

using std::chrono::milliseconds;

HttpOptions Options(milliseconds timeout = milliseconds(10000)) {
  HttpOptions options;
  options.user_agent = "test-agent/1.0";
  options.timeout = timeout;
  return options;
}

// A loopback port on which nothing listens.
uint16_t ClosedPort() {
  const uint16_t port = test::ClosedLoopbackPort();
  EXPECT_NE(0, port);
  return port;
}

TEST(PlatformHttpClientTest, GetReportsStatusHeadersAndBodyOfEveryAnswer) {
  test::HttpTestServer server;
  server.SetRoute("/ok", test::HttpResponse::Ok("hello").AddHeader("X-Tag", "a b"));
  server.SetRoute("/missing", test::HttpResponse::Status(404, "gone"));
  server.SetRoute("/broken", test::HttpResponse::Status(500, "oops"));
  test::HttpResponse chunked = test::HttpResponse::Ok("0123456789");
  chunked.framing = test::HttpResponse::Framing::kChunked;
  chunked.chunk_size = 3;
  server.SetRoute("/chunked", chunked);
  test::HttpResponse closed = test::HttpResponse::Ok("until close");
  closed.framing = test::HttpResponse::Framing::kClose;
  server.SetRoute("/close", closed);
  server.SetRoute("/moved", test::HttpResponse::Redirect("/ok", 302));
  server.SetRoute("/moved-away", test::HttpResponse::Redirect("/missing", 301));

  const struct {
    const char* path;
    int status;
    const char* body;
  } kCases[] = {
      {"/ok", 200, "hello"},          {"/missing", 404, "gone"},
      {"/broken", 500, "oops"},       {"/chunked", 200, "0123456789"},
      {"/close", 200, "until close"}, {"/moved", 200, "hello"},
      {"/moved-away", 404, "gone"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    HttpResponse response;
    EXPECT_EQ(HttpResult::kOk, HttpGet(server.Url(c.path), Options(), &response));
    EXPECT_EQ(c.status, response.status);
    EXPECT_EQ(c.body, response.body);
  }

  HttpResponse response;
  ASSERT_EQ(HttpResult::kOk, HttpGet(server.Url("/moved"), Options(), &response));
  bool tagged = false;
  for (const auto& header : response.headers) {
    EXPECT_NE("Location", header.first);  // the redirect's headers are gone
    tagged = tagged || (header.first == "X-Tag" && header.second == "a b");
  }
  EXPECT_TRUE(tagged);
}

TEST(PlatformHttpClientTest, SendsTheUserAgentVersionAndHeadersAsAsked) {
  test::HttpTestServer server;
  server.SetDefaultRoute(test::HttpResponse::Ok("x"));
  HttpOptions options = Options();
  options.headers = {{"X-One", "1"}, {"X-Two", "two words"}};
  HttpResponse response;
  ASSERT_EQ(HttpResult::kOk, HttpGet(server.Url("/a?q=1&r=%20"), options, &response));
  options.http_1_0 = true;
  options.user_agent.clear();
  ASSERT_EQ(HttpResult::kOk, HttpGet(server.Url("/b"), options, &response));

  const std::vector<test::HttpRequest> requests = server.requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("GET", requests[0].method);
  EXPECT_EQ("/a?q=1&r=%20", requests[0].target);
  EXPECT_EQ("HTTP/1.1", requests[0].version);
  EXPECT_EQ("test-agent/1.0", requests[0].Header("User-Agent"));
  EXPECT_EQ("1", requests[0].Header("X-One"));
  EXPECT_EQ("two words", requests[0].Header("X-Two"));
  EXPECT_EQ("HTTP/1.0", requests[1].version);
  EXPECT_FALSE(requests[1].HasHeader("User-Agent"));
}

TEST(PlatformHttpClientTest, RefusesBadRequestsBeforeAnyTraffic) {
  test::HttpTestServer server;
  const struct {
    const char* name;
    std::string url;
    HttpHeaderList headers;
  } kCases[] = {
      {"ftp scheme", "ftp://127.0.0.1:" + std::to_string(server.port()) + "/x", {}},
      {"file scheme", "file:///etc/passwd", {}},
      {"no scheme", "127.0.0.1/x", {}},
      {"space in target", server.Url("/a b"), {}},
      {"line feed in target", server.Url("/a\r\nX-Evil: 1"), {}},
      {"header value with CRLF", server.Url("/x"), {{"X-A", "1\r\nX-Evil: 2"}}},
      {"header name with colon", server.Url("/x"), {{"X:A", "1"}}},
      {"empty header name", server.Url("/x"), {{"", "1"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpOptions options = Options();
    options.headers = c.headers;
    HttpResponse response;
    EXPECT_EQ(HttpResult::kInvalidRequest, HttpGet(c.url, options, &response));
    EXPECT_EQ(0, response.status);
  }
  EXPECT_EQ(0, server.accepted_connections());
}

TEST(PlatformHttpClientTest, ReportsTheServersFaults) {
  test::HttpTestServer server;
  test::HttpResponse short_body = test::HttpResponse::Ok("123456789");
  short_body.announced_length = 10;
  short_body.close_connection = true;
  server.SetRoute("/short", short_body);
  test::HttpResponse dropped = test::HttpResponse::Ok(std::string(1000, 'x'));
  dropped.drop_after_body_bytes = 100;
  server.SetRoute("/dropped", dropped);
  server.SetRoute("/big", test::HttpResponse::Ok(std::string(5000, 'b')));
  server.SetRoute("/loop", test::HttpResponse::Redirect("/loop"));
  test::HttpResponse silent = test::HttpResponse::Ok("late");
  silent.never_answer = true;
  server.SetRoute("/silent", silent);

  const struct {
    const char* path;
    HttpResult result;
  } kCases[] = {
      {"/short", HttpResult::kTruncated}, {"/dropped", HttpResult::kTruncated},
      {"/big", HttpResult::kTooLarge},    {"/loop", HttpResult::kTooManyRedirects},
      {"/silent", HttpResult::kTimedOut},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    HttpOptions options = Options(milliseconds(1000));
    options.max_body_bytes = 4096;
    options.max_redirects = 3;
    HttpResponse response;
    EXPECT_EQ(c.result, HttpGet(server.Url(c.path), options, &response))
        << HttpResultText(HttpGet(server.Url(c.path), options, &response));
  }

  HttpResponse response;
  EXPECT_EQ(HttpResult::kConnectFailed,
            HttpGet("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/", Options(),
                    &response));
}

TEST(PlatformHttpClientTest, ConnectionsAreCloseOnExec) {
  test::HttpTestServer server;
  std::vector<int> open_connections;
  bool all_close_on_exec = true;
  // The server answers while the client's connection is open.
  server.SetHandler("/look", [&](const test::HttpRequest&) {
    open_connections = test::OwnSocketsConnectedTo(server.port());
    for (int fd : open_connections)
      all_close_on_exec = all_close_on_exec && test::IsCloseOnExec(fd);
    return test::HttpResponse::Ok("seen");
  });
  HttpResponse response;
  ASSERT_EQ(HttpResult::kOk, HttpGet(server.Url("/look"), Options(), &response));
  EXPECT_EQ(1u, open_connections.size());
  EXPECT_TRUE(all_close_on_exec);
}

TEST(PlatformHttpClientTest, ASilentServerIsLeftAfterTheTimeOut) {
  test::HttpTestServer server;
  server.SetSilent(true);
  HttpResponse response;
  EXPECT_EQ(HttpResult::kTimedOut,
            HttpGet(server.Url("/x"), Options(milliseconds(1000)), &response));
  EXPECT_EQ(0, response.status);
}

// A server that sends one byte a second never stalls long enough for the
// silence limit: the total time-out ends the transfer. How late this machine
// ends a wait of that length is measured first, on a silent server left
// after a silence limit as long as the total time-out; the transfer ends
// within five thirds of that (2.5 s for 1.5 s on an idle machine), long
// before the silence limit or the end of the trickle.
TEST(PlatformHttpClientTest, ATricklingServerIsLeftAfterTheTotalTimeOut) {
  test::HttpTestServer silent;
  silent.SetSilent(true);
  HttpResponse silent_response;
  const auto silent_start = std::chrono::steady_clock::now();
  ASSERT_EQ(HttpResult::kTimedOut,
            HttpGet(silent.Url("/x"), Options(milliseconds(1500)), &silent_response));
  const auto reference = std::chrono::steady_clock::now() - silent_start;

  test::HttpTestServer server;
  test::HttpResponse trickle = test::HttpResponse::Ok(std::string(600, 't'));
  trickle.chunk_size = 1;
  trickle.delay_between_chunks = milliseconds(1000);
  server.SetRoute("/trickle", trickle);
  HttpOptions options = Options(milliseconds(3000));
  options.total_timeout = milliseconds(1500);
  HttpResponse response;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(HttpResult::kTimedOut, HttpGet(server.Url("/trickle"), options, &response));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, reference * 5 / 3)
      << "the transfer took " << std::chrono::duration_cast<milliseconds>(took).count()
      << " ms, the silent server's "
      << std::chrono::duration_cast<milliseconds>(reference).count() << " ms";
}

// Setting the cancel flag from another thread ends a transfer that waits on
// a silent server within about a second.
TEST(PlatformHttpClientTest, ACancelledTransferEndsAtOnce) {
  test::HttpTestServer server;
  server.SetSilent(true);
  std::atomic<bool> cancel{false};
  HttpOptions options = Options(milliseconds(60000));
  options.cancel = &cancel;
  HttpResponse response;
  std::thread canceller([&] {
    while (server.accepted_connections() < 1)
      std::this_thread::yield();
    cancel = true;
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(HttpResult::kCancelled, HttpGet(server.Url("/x"), options, &response));
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2500));
  canceller.join();
  // Set before the call: nothing is sent.
  EXPECT_EQ(HttpResult::kCancelled, HttpGet(server.Url("/x"), options, &response));
}

TEST(PlatformHttpClientTest, WithoutRedirectsTheRedirectItselfIsReported) {
  test::HttpTestServer server;
  server.SetRoute("/moved", test::HttpResponse::Redirect("/elsewhere", 301));
  HttpOptions options = Options();
  options.max_redirects = 0;
  HttpResponse response;
  ASSERT_EQ(HttpResult::kOk, HttpGet(server.Url("/moved"), options, &response));
  EXPECT_EQ(301, response.status);
  EXPECT_EQ(1u, server.request_count());
}

TEST(PlatformHttpClientTest, PostsAMultipartFormWithOneFile) {
  test::HttpTestServer server;
  server.SetRoute("/upload", test::HttpResponse::Ok("stored"));
  MultipartForm form;
  form.boundary = "---------------------------0000ABCD00001234";
  form.fields = {{"b", "2"}, {"a", "1"}};
  form.file_part_name = "dump";
  form.file_name = "/tmp/x.dmp";
  form.file_bytes = std::string("\0\x01\xff\r\n--", 7);
  HttpResponse response;
  ASSERT_EQ(HttpResult::kOk,
            HttpPostMultipart(server.Url("/upload"), Options(), form, &response));
  EXPECT_EQ(200, response.status);
  EXPECT_EQ("stored", response.body);

  ASSERT_EQ(1u, server.request_count());
  const test::HttpRequest request = server.requests()[0];
  EXPECT_EQ("POST", request.method);
  EXPECT_FALSE(request.HasHeader("Expect"));
  ASSERT_EQ(form.boundary, test::MultipartBoundary(request.Header("Content-Type")));
  std::vector<test::MultipartPart> parts;
  std::string error;
  ASSERT_TRUE(test::ParseMultipart(form.boundary, request.body, &parts, &error)) << error;
  ASSERT_EQ(3u, parts.size());
  EXPECT_EQ("b", parts[0].name);
  EXPECT_EQ("2", parts[0].content);
  EXPECT_EQ("a", parts[1].name);
  EXPECT_EQ("dump", parts[2].name);
  EXPECT_EQ("/tmp/x.dmp", parts[2].filename);
  EXPECT_EQ("application/octet-stream", parts[2].content_type);
  EXPECT_EQ(form.file_bytes, parts[2].content);

  form.file_name = "a\"b";
  EXPECT_EQ(HttpResult::kInvalidRequest,
            HttpPostMultipart(server.Url("/upload"), Options(), form, &response));
  form.file_name = "x";
  form.boundary.clear();
  EXPECT_EQ(HttpResult::kInvalidRequest,
            HttpPostMultipart(server.Url("/upload"), Options(), form, &response));
  EXPECT_EQ(1u, server.request_count());
}

TEST(PlatformHttpClientTest, ManyThreadsFetchAtOnce) {
  test::HttpTestServer server;
  server.SetDefaultRoute(test::HttpResponse::Ok("same"));
  std::vector<std::thread> threads;
  std::vector<HttpResult> results(8, HttpResult::kFailed);
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&server, &results, i] {
      HttpResponse response;
      results[i] = HttpGet(server.Url("/t" + std::to_string(i)), Options(), &response);
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  for (HttpResult result : results)
    EXPECT_EQ(HttpResult::kOk, result);
  EXPECT_EQ(results.size(), server.request_count());
}

// A batch runs its GETs together on the calling thread, as many at once as
// it is allowed and no more, each sent as HttpGet sends it.
TEST(PlatformHttpClientTest, ABatchRunsManyGetsAtOnceOnOneThread) {
  const size_t kGets = 150;
  const size_t kInFlight = 50;
  test::HttpTestServer server;
  // How long this machine takes now to open and answer a batch's worth of
  // GETs at once: a batch that answers at once, timed. The held requests
  // below wait until all of them are there, which takes about as long; the
  // probe's patience and the GETs' time-out only end a broken run.
  server.SetRoute("/reference", test::HttpResponse::Ok("reference"));
  const auto reference_start = std::chrono::steady_clock::now();
  {
    HttpGetBatch reference(kInFlight);
    size_t answered = 0;
    for (size_t i = 0; i < kInFlight; ++i) {
      HttpOptions options = Options(milliseconds(60000));
      options.http_1_0 = true;
      reference.Add(
          server.Url("/reference"), [options] { return options; },
          [&answered](HttpResult result, HttpResponse*) {
            answered += result == HttpResult::kOk;
          });
    }
    reference.Run();
    ASSERT_EQ(kInFlight, answered);
  }
  const milliseconds reference_took = std::chrono::duration_cast<milliseconds>(
      std::chrono::steady_clock::now() - reference_start);
  RecordProperty("reference_batch_ms", static_cast<int>(reference_took.count()));
  const milliseconds patience = std::max(milliseconds(10000), 20 * reference_took);
  test::ConcurrentRequests probe(kInFlight, patience);
  HttpGetBatch batch(kInFlight);
  std::vector<std::string> bodies(kGets);
  size_t ended = 0;
  const std::thread::id caller = std::this_thread::get_id();
  for (size_t i = 0; i < kGets; ++i) {
    const std::string path = "/doc" + std::to_string(i);
    server.SetHandler(path, [&probe, path](const test::HttpRequest&) {
      probe.Hold();
      return test::HttpResponse::Ok(path);
    });
    HttpOptions options = Options(2 * patience);
    options.http_1_0 = true;
    options.headers = {{"X-Batch", "yes"}};
    batch.Add(
        server.Url(path), [options] { return options; },
        [&, i, caller](HttpResult result, HttpResponse* response) {
          EXPECT_EQ(caller, std::this_thread::get_id());
          EXPECT_EQ(HttpResult::kOk, result);
          bodies[i] = response->body;
          ++ended;
        });
  }
  batch.Run();
  EXPECT_EQ(kGets, ended);
  for (size_t i = 0; i < kGets; ++i)
    EXPECT_EQ("/doc" + std::to_string(i), bodies[i]);
  EXPECT_EQ(kInFlight, probe.most());
  EXPECT_EQ(kInFlight, batch.most_in_flight());
  ASSERT_EQ(kInFlight + kGets, server.request_count());
  const test::HttpRequest request = server.requests()[kInFlight];
  EXPECT_EQ("HTTP/1.0", request.version);
  EXPECT_EQ("test-agent/1.0", request.Header("User-Agent"));
  EXPECT_EQ("yes", request.Header("X-Batch"));
}

// Each GET of a batch ends with its own result, its own limits applied.
TEST(PlatformHttpClientTest, ABatchReportsEveryGetsOwnResult) {
  test::HttpTestServer server;
  server.SetRoute("/ok", test::HttpResponse::Ok("fine"));
  server.SetRoute("/missing", test::HttpResponse::Status(404));
  test::HttpResponse silent = test::HttpResponse::Ok("late");
  silent.never_answer = true;
  server.SetRoute("/silent", silent);
  test::HttpResponse cut = test::HttpResponse::Ok("0123456789");
  cut.drop_after_body_bytes = 4;
  server.SetRoute("/cut", cut);
  // Only the silent server's GET meets its limit; the others' limits leave
  // a busy machine all the time it needs.
  const milliseconds kAmple(20000);
  const struct {
    std::string url;
    milliseconds limit;
    HttpResult result;
    int status;
  } kCases[] = {
      {server.Url("/ok"), kAmple, HttpResult::kOk, 200},
      {server.Url("/missing"), kAmple, HttpResult::kOk, 404},
      {server.Url("/silent"), milliseconds(300), HttpResult::kTimedOut, 0},
      {server.Url("/cut"), kAmple, HttpResult::kTruncated, 200},
      {"ftp://127.0.0.1/x", kAmple, HttpResult::kInvalidRequest, 0},
  };
  HttpGetBatch batch(2);
  std::vector<std::pair<HttpResult, int>> ended(std::size(kCases),
                                                {HttpResult::kFailed, -1});
  for (size_t i = 0; i < std::size(kCases); ++i) {
    HttpOptions options = Options();
    options.total_timeout = kCases[i].limit;
    batch.Add(
        kCases[i].url, [options] { return options; },
        [&ended, i](HttpResult result, HttpResponse* response) {
          ended[i] = {result, response->status};
        });
  }
  batch.Run();
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].url);
    EXPECT_EQ(kCases[i].result, ended[i].first);
    EXPECT_EQ(kCases[i].status, ended[i].second);
  }
}

// A GET that fails says why, as the system said it: a program out of
// descriptors (its own limit reached) is told apart from a server that
// refuses the connection, by one GET and by a batch's, for an address and
// for a name. With descriptors back the same GET gets its answer and no
// error.
TEST(PlatformHttpClientTest, AFailedConnectionCarriesItsErrno) {
  SKIP_UNDER_SANITIZER(
      "the sanitizers' own checks need descriptors; without any they report "
      "false errors");
  test::HttpTestServer server;
  server.SetRoute("/doc", test::HttpResponse::Ok("doc"));
  const std::string port = std::to_string(server.port());
  typedef HttpResult (*Fetch)(const std::string& url, HttpResponse* response);
  const Fetch kOneGet = [](const std::string& url, HttpResponse* response) {
    return HttpGet(url, Options(), response);
  };
  const Fetch kBatchGet = [](const std::string& url, HttpResponse* response) {
    HttpResult ended = HttpResult::kOk;
    HttpGetBatch batch(2);
    batch.Add(
        url, [] { return Options(); },
        [&](HttpResult result, HttpResponse* answer) {
          ended = result;
          *response = std::move(*answer);
        });
    batch.Run();
    return ended;
  };
  const struct {
    const char* name;
    Fetch fetch;
    std::string url;
  } kCases[] = {
      {"one GET", kOneGet, "http://127.0.0.1:" + port + "/doc"},
      {"one GET of a name", kOneGet, "http://localhost:" + port + "/doc"},
      {"a batch's GET", kBatchGet, "http://127.0.0.1:" + port + "/doc"},
      {"a batch's GET of a name", kBatchGet, "http://localhost:" + port + "/doc"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpResponse refused;
    const std::string closed_url =
        "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/doc";
    EXPECT_EQ(HttpResult::kConnectFailed, c.fetch(closed_url, &refused));
    EXPECT_EQ(ECONNREFUSED, refused.os_error);

    const size_t requests = server.request_count();
    HttpResponse short_of_descriptors;
    HttpResult result;
    {
      test::ScopedDescriptorShortage shortage(
          test::ScopedDescriptorShortage::Reach::kEvery);
      ASSERT_TRUE(shortage.active());
      result = c.fetch(c.url, &short_of_descriptors);
      ASSERT_TRUE(shortage.Restore());
    }
    EXPECT_EQ(HttpResult::kConnectFailed, result) << HttpResultText(result);
    EXPECT_EQ(EMFILE, short_of_descriptors.os_error);
    EXPECT_EQ(0, short_of_descriptors.status);
    EXPECT_EQ(requests, server.request_count());

    HttpResponse answered;
    EXPECT_EQ(HttpResult::kOk, c.fetch(c.url, &answered));
    EXPECT_EQ(200, answered.status);
    EXPECT_EQ("doc", answered.body);
    EXPECT_EQ(0, answered.os_error);
  }
}

// Cancelling ends the GETs in flight at once and starts none of the others.
TEST(PlatformHttpClientTest, ACancelledBatchEndsAtOnce) {
  test::HttpTestServer server;
  test::HttpResponse silent = test::HttpResponse::Ok("late");
  silent.never_answer = true;
  server.SetDefaultRoute(silent);
  std::atomic<bool> cancel{false};
  HttpOptions options = Options(milliseconds(60000));
  options.cancel = &cancel;
  HttpGetBatch batch(5);
  std::vector<HttpResult> results;
  for (int i = 0; i < 20; ++i) {
    batch.Add(
        server.Url("/x" + std::to_string(i)), [options] { return options; },
        [&results](HttpResult result, HttpResponse*) { results.push_back(result); });
  }
  std::thread canceller([&] {
    EXPECT_TRUE(server.WaitForRequests(5, milliseconds(10000)));
    cancel = true;
  });
  const auto start = std::chrono::steady_clock::now();
  batch.Run();
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2500));
  canceller.join();
  EXPECT_EQ(std::vector<HttpResult>(20, HttpResult::kCancelled), results);
  EXPECT_EQ(5u, server.request_count());
}

// The batch's connections are close-on-exec, like every descriptor of the
// program.
TEST(PlatformHttpClientTest, ABatchsSocketsAreCloseOnExec) {
  test::HttpTestServer server;
  size_t client_sockets = 0;
  size_t inheritable = 0;
  server.SetHandler("/look", [&](const test::HttpRequest&) {
    // The client waits for this answer: its socket is open now.
    std::unique_ptr<DIR, int (*)(DIR*)> fds(opendir("/proc/self/fd"), closedir);
    while (dirent* entry = readdir(fds.get())) {
      const int fd = atoi(entry->d_name);
      sockaddr_in peer = {};
      socklen_t length = sizeof(peer);
      if (entry->d_name[0] == '.' ||
          getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
          peer.sin_family != AF_INET || ntohs(peer.sin_port) != server.port())
        continue;
      ++client_sockets;
      if ((fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0)
        ++inheritable;
    }
    return test::HttpResponse::Ok("seen");
  });
  HttpGetBatch batch(1);
  HttpResult result = HttpResult::kFailed;
  batch.Add(
      server.Url("/look"), [] { return Options(); },
      [&result](HttpResult ended, HttpResponse*) { result = ended; });
  batch.Run();
  EXPECT_EQ(HttpResult::kOk, result);
  EXPECT_EQ(1u, client_sockets);
  EXPECT_EQ(0u, inheritable);
}

TEST(PlatformHttpClientTest, EscapesWhatWouldSplitARequestTarget) {
  const struct {
    std::string text;
    const char* escaped;
  } kCases[] = {
      {"?type=login&uid=a b", "?type=login&uid=a%20b"},
      {"x#y", "x%23y"},
      {"line\r\nX: 1", "line%0D%0AX:%201"},
      {std::string("nul\0", 4), "nul%00"},
      {"\x7f\x80\xff", "%7F%80%FF"},
      {"\xe4\xb8\xad", "%E4%B8%AD"},
      {"keep=&%?/+", "keep=&%?/+"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(c.escaped, EscapeRequestTargetText(c.text));
  }
}

TEST(PlatformHttpClientTest, CracksUrlsIntoTheirParts) {
  UrlParts parts;
  ASSERT_TRUE(CrackUrl("HTTP://u:p%40@Example.org:8080/a%20b/c?x=1&y=%41#frag", &parts));
  EXPECT_EQ("HTTP", parts.scheme);
  EXPECT_EQ("u", parts.user);
  EXPECT_EQ("p@", parts.password);
  EXPECT_EQ("Example.org", parts.host);
  EXPECT_EQ(8080, parts.port);
  EXPECT_EQ("/a b/c", parts.path);
  EXPECT_EQ("?x=1&y=A#frag", parts.extra);

  ASSERT_TRUE(CrackUrl("http://127.0.0.1", &parts));
  EXPECT_EQ(80, parts.port);
  EXPECT_EQ("/", parts.path);
  EXPECT_EQ("", parts.extra);
  ASSERT_TRUE(CrackUrl("ftp://host/file", &parts));
  EXPECT_EQ("ftp", parts.scheme);
  EXPECT_EQ(21, parts.port);

  for (const char* bad : {"", "no-scheme", "http://", "://host/"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(CrackUrl(bad, &parts));
  }
}

TEST(MultipartFormTest, AFileIsAttachedOnlyWhenItHasBytes) {
  test::ScopedTempFolder folder;
  ASSERT_TRUE(test::WriteFile(folder.Child("report.dmp"), "dump bytes"));
  ASSERT_TRUE(test::WriteFile(folder.Child("empty"), ""));
  const struct {
    std::string path;
    bool attached;
  } cases[] = {
      {folder.Child("report.dmp"), true},
      {folder.Child("empty"), false},
      {folder.Child("missing"), false},
      {folder.path(), false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    MultipartForm form;
    EXPECT_EQ(c.attached, AttachMultipartFile(c.path, "file", &form));
    if (!c.attached) {
      EXPECT_TRUE(form.boundary.empty());
      continue;
    }
    EXPECT_EQ("file", form.file_part_name);
    EXPECT_EQ(c.path, form.file_name);
    EXPECT_EQ("dump bytes", form.file_bytes);
    // 27 hyphens and 16 hexadecimal digits.
    ASSERT_EQ(43u, form.boundary.size());
    EXPECT_EQ(std::string(27, '-'), form.boundary.substr(0, 27));
    EXPECT_EQ(std::string::npos, form.boundary.find_first_not_of("0123456789ABCDEF", 27));
  }
}

}  // namespace
}  // namespace platform
