/*
 * Runs the HTTP client and the file helpers against a local test server and temporary folders.
 * Most tests set routes on their own server, fetch through WininetHelper, then compare the result,
 * the body and the status with what the server recorded. Bodies often start as "old", so that a
 * failed fetch can be seen to leave the caller's text alone. Request and connection counts prove
 * what was sent, retried or refused before reaching the network. The last tests cover the file
 * digest and the whole-file read, which need no server.
 */
#include "vudoz2iderovuvdelegate/p2sp_wininet_api.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <string>
#include <vector>

#include "base/md5.h"
#include "base/utf_string_conversions.h"
#include "gtest/gtest.h"
#include "tests/support/closed_port.h"
#include "tests/support/descriptor_shortage.h"
#include "tests/support/http_test_server.h"
#include "tests/support/multipart.h"
#include "tests/support/sanitizer.h"
#include "tests/support/test_support.h"

namespace p2sp {
namespace {

// Long enough that a slow machine does not fail a fetch that should succeed; the tests about time
// limits pass shorter values of their own.
const int kTimeoutMs = 30000;

TEST(WininetHelperTest, GetReturnsTheBodyOf200) {
  test::HttpTestServer server;
  server.SetRoute("/p2sp_n/p2sp.xml", test::HttpResponse::Ok("<p2sp/>"));
  std::string body = "old";
  int status = 0;
  EXPECT_TRUE(WininetHelper::httpGet(server.Url("/p2sp_n/p2sp.xml"), &body, nullptr,
                                     &status, kTimeoutMs));
  // The fetched text replaces the old content and is not appended to it.
  EXPECT_EQ("<p2sp/>", body);
  EXPECT_EQ(200, status);
  ASSERT_EQ(1u, server.request_count());
  const test::HttpRequest request = server.requests()[0];
  EXPECT_EQ("GET", request.method);
  EXPECT_EQ("HTTP/1.0", request.version);
  EXPECT_EQ(WininetHelper::kUserAgent, request.Header("User-Agent"));
  // The literal repeats what the constant above should hold, so a change to the constant alone
  // fails here.
  EXPECT_EQ(
      "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/30.0.1599.14 Safari/537.360",
      request.Header("User-Agent"));
}

// Success means 200 alone: a 204 fails as a 404 does, although it is in the success range. The
// status is still handed out, so a caller can tell the two apart, and the body keeps its old text.
TEST(WininetHelperTest, OtherStatusesFailAndLeaveTheBody) {
  test::HttpTestServer server;
  server.SetRoute("/gone", test::HttpResponse::Status(404, "not here"));
  server.SetRoute("/moved", test::HttpResponse::Status(204));
  for (const char* path : {"/gone", "/moved"}) {
    SCOPED_TRACE(path);
    std::string body = "old";
    int status = 0;
    EXPECT_FALSE(
        WininetHelper::httpGet(server.Url(path), &body, nullptr, &status, kTimeoutMs));
    EXPECT_EQ("old", body);
    EXPECT_EQ(path == std::string("/gone") ? 404 : 204, status);
  }
}

TEST(WininetHelperTest, BodiesMustArriveWhole) {
  test::HttpTestServer server;
  test::HttpResponse short_body = test::HttpResponse::Ok("123456789");
  // Ten bytes are announced, nine are sent and the connection closes, so the length does not add
  // up.
  short_body.announced_length = 10;
  short_body.close_connection = true;
  server.SetRoute("/short", short_body);
  test::HttpResponse unframed = test::HttpResponse::Ok("until close");
  // Without a length or chunks the close itself marks the end of the body, so there is nothing to
  // compare and the text is accepted.
  unframed.framing = test::HttpResponse::Framing::kClose;
  server.SetRoute("/unframed", unframed);
  test::HttpResponse chunked = test::HttpResponse::Ok(std::string(5000, 'c'));
  chunked.framing = test::HttpResponse::Framing::kChunked;
  // 5000 bytes in chunks of 700 make seven full chunks and a last one of 100, which the client
  // must join without the chunk framing.
  chunked.chunk_size = 700;
  server.SetRoute("/chunked", chunked);
  test::HttpResponse dropped = test::HttpResponse::Ok(std::string(5000, 'd'));
  dropped.drop_after_body_bytes = 100;
  server.SetRoute("/dropped", dropped);

  std::string body = "old";
  EXPECT_FALSE(
      WininetHelper::httpGet(server.Url("/short"), &body, nullptr, nullptr, kTimeoutMs));
  EXPECT_FALSE(WininetHelper::httpGet(server.Url("/dropped"), &body, nullptr, nullptr,
                                      kTimeoutMs));
  // Checked after both failures: the bytes that did arrive, nine and up to a hundred, are not
  // passed on as a document.
  EXPECT_EQ("old", body);
  EXPECT_TRUE(WininetHelper::httpGet(server.Url("/unframed"), &body, nullptr, nullptr,
                                     kTimeoutMs));
  EXPECT_EQ("until close", body);
  EXPECT_TRUE(WininetHelper::httpGet(server.Url("/chunked"), &body, nullptr, nullptr,
                                     kTimeoutMs));
  EXPECT_EQ(std::string(5000, 'c'), body);
}

TEST(WininetHelperTest, OversizedDocumentsFail) {
  test::HttpTestServer server;
  test::HttpResponse announced = test::HttpResponse::Ok("tiny");
  // 4 GiB, or 4294967296 bytes, does not fit in 32 bits: a length cut to that size would read as
  // 0. The ll suffix keeps the shift itself from overflowing an int.
  announced.announced_length = 4ll << 30;
  announced.close_connection = true;
  server.SetRoute("/announced", announced);
  // One byte over the limit and with no announced length, so the excess shows only while the body
  // is being read.
  test::HttpResponse unframed =
      test::HttpResponse::Ok(std::string(WininetHelper::kMaxDocumentBytes + 1, 'x'));
  unframed.framing = test::HttpResponse::Framing::kClose;
  server.SetRoute("/big", unframed);
  test::HttpResponse limit =
      test::HttpResponse::Ok(std::string(WininetHelper::kMaxDocumentBytes, 'y'));
  server.SetRoute("/limit", limit);

  std::string body = "old";
  EXPECT_FALSE(WininetHelper::httpGet(server.Url("/announced"), &body, nullptr, nullptr,
                                      kTimeoutMs));
  EXPECT_FALSE(
      WininetHelper::httpGet(server.Url("/big"), &body, nullptr, nullptr, kTimeoutMs));
  EXPECT_EQ("old", body);
  EXPECT_TRUE(
      WininetHelper::httpGet(server.Url("/limit"), &body, nullptr, nullptr, kTimeoutMs));
  // The limit is inclusive: a document of exactly kMaxDocumentBytes is delivered whole.
  EXPECT_EQ(WininetHelper::kMaxDocumentBytes, body.size());
}

// The chain goes through a relative target with 302 and an absolute one with 301, and the status
// reported is that of the final answer. The loop points at itself, so the fetch must give up on
// its own and fail.
TEST(WininetHelperTest, RedirectsAreFollowed) {
  test::HttpTestServer server;
  server.SetRoute("/old", test::HttpResponse::Redirect("/new", 302));
  server.SetRoute("/new", test::HttpResponse::Redirect(server.Url("/final"), 301));
  server.SetRoute("/final", test::HttpResponse::Ok("here"));
  server.SetRoute("/loop", test::HttpResponse::Redirect("/loop", 302));
  std::string body;
  int status = 0;
  EXPECT_TRUE(
      WininetHelper::httpGet(server.Url("/old"), &body, nullptr, &status, kTimeoutMs));
  EXPECT_EQ("here", body);
  EXPECT_EQ(200, status);
  EXPECT_FALSE(
      WininetHelper::httpGet(server.Url("/loop"), &body, nullptr, &status, kTimeoutMs));
}

TEST(WininetHelperTest, StalledServersTimeOut) {
  test::HttpTestServer server;
  test::HttpResponse silent;
  // The server takes the request and stays silent, so only the client's limit of one second,
  // passed below, can end the fetch.
  silent.never_answer = true;
  server.SetRoute("/silent", silent);
  std::string body = "old";
  EXPECT_FALSE(
      WininetHelper::httpGet(server.Url("/silent"), &body, nullptr, nullptr, 1000));
  EXPECT_EQ("old", body);
}

TEST(WininetHelperTest, RetryMakesOneMoreAttempt) {
  test::HttpTestServer server;
  std::atomic<int> calls{0};
  server.SetHandler("/flaky", [&calls](const test::HttpRequest&) {
    // Only the first call answers 503, so the fetch succeeds just when a second attempt is made.
    return ++calls == 1 ? test::HttpResponse::Status(503)
                        : test::HttpResponse::Ok("second");
  });
  server.SetRoute("/down", test::HttpResponse::Status(500));
  std::string body;
  EXPECT_TRUE(WininetHelper::httpGetWithRetry(server.Url("/flaky"), &body, nullptr,
                                              nullptr, kTimeoutMs));
  EXPECT_EQ("second", body);
  EXPECT_EQ(2, calls.load());
  int status = 0;
  EXPECT_FALSE(WininetHelper::httpGetWithRetry(server.Url("/down"), &body, nullptr,
                                               &status, kTimeoutMs));
  // When both attempts fail, the status of the failed answer still reaches the caller.
  EXPECT_EQ(500, status);
  // Two requests for each path: a lasting failure gets one retry and no more.
  EXPECT_EQ(4u, server.request_count());
}

// Both attempts of a fetch share one deadline, whatever the server does:
// silent (each attempt ends at its stall limit), trickling a byte a second
// (no stall at all), or answered too late.
TEST(WininetHelperTest, TheRetryFitsInTheFetchDeadline) {
  test::HttpTestServer server;
  test::HttpResponse silent = test::HttpResponse::Ok("late");
  silent.never_answer = true;
  server.SetRoute("/silent", silent);
  // 600 bytes at one a second would take ten minutes. As a byte arrives well within the 3 s stall
  // limit, that limit does not fire and only the deadline can stop this fetch.
  test::HttpResponse trickle = test::HttpResponse::Ok(std::string(600, 't'));
  trickle.chunk_size = 1;
  trickle.delay_between_chunks = std::chrono::milliseconds(1000);
  server.SetRoute("/trickle", trickle);
  const char* kPaths[] = {"/silent", "/trickle"};
  for (const char* path : kPaths) {
    SCOPED_TRACE(path);
    // Two stall limits (6 s) would pass the deadline (3.5 s): the bound
    // between them leaves a slow machine 2 s.
    WininetHelper::FetchLimits limits;
    limits.timeout_ms = 3000;
    limits.deadline_ms = 3500;
    std::string body = "old";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(WininetHelper::httpGetWithRetry(server.Url(path), &body, nullptr,
                                                 nullptr, limits));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5500));
    // Holds for the trickled body too: the few bytes received before the deadline are dropped.
    EXPECT_EQ("old", body);
  }
}

TEST(WininetHelperTest, ACancelledFetchIsNotRetried) {
  test::HttpTestServer server;
  server.SetRoute("/doc", test::HttpResponse::Ok("doc"));
  std::atomic<bool> cancel{true};
  WininetHelper::FetchLimits limits;
  // The limits hold a pointer to the flag, so the flag must outlive the fetches that use them.
  limits.cancel = &cancel;
  std::string body;
  EXPECT_FALSE(WininetHelper::httpGetWithRetry(server.Url("/doc"), &body, nullptr,
                                               nullptr, limits));
  // A flag set beforehand stops the fetch before it even connects, and so before any retry.
  EXPECT_EQ(0, server.accepted_connections());
  // Clearing the flag is enough: the same limits object sees the new value through its pointer,
  // and the fetch goes ahead.
  cancel = false;
  EXPECT_TRUE(WininetHelper::httpGetWithRetry(server.Url("/doc"), &body, nullptr, nullptr,
                                              limits));
  EXPECT_EQ("doc", body);
}

// The fetches of a batch follow the single fetch's rules: the same request,
// one retry each, the deadline shared by both attempts, nothing sent for a
// URL that is refused.
TEST(WininetHelperTest, ManyFetchesKeepTheRulesOfOne) {
  test::HttpTestServer server;
  std::atomic<int> flaky_calls{0};
  server.SetHandler("/flaky", [&flaky_calls](const test::HttpRequest&) {
    return ++flaky_calls == 1 ? test::HttpResponse::Status(503)
                              : test::HttpResponse::Ok("second");
  });
  server.SetRoute("/ok", test::HttpResponse::Ok("first"));
  server.SetRoute("/down", test::HttpResponse::Status(500));
  test::HttpResponse silent = test::HttpResponse::Ok("late");
  silent.never_answer = true;
  server.SetRoute("/silent", silent);
  // The requests column is what the server must have seen for the path: one for a first success,
  // two where the first attempt failed, and none for the https URL, which is refused before
  // sending.
  const struct {
    std::string url;
    bool ok;
    const char* body;
    size_t requests;
  } kCases[] = {
      {server.Url("/ok"), true, "first", 1},
      {server.Url("/flaky"), true, "second", 2},
      {server.Url("/down"), false, "", 2},
      {server.Url("/silent"), false, "", 2},
      {"https://127.0.0.1/secure", false, "", 0},
  };
  std::vector<std::string> urls;
  for (const auto& c : kCases)
    urls.push_back(c.url);
  // The silent fetch's two attempts would take two timeouts (6 s) without
  // the shared deadline (3.5 s): the bound between them leaves a slow
  // machine 2 s.
  WininetHelper::FetchLimits limits;
  limits.timeout_ms = 3000;
  limits.deadline_ms = 3500;
  std::vector<int> ended(urls.size(), -1);
  std::vector<std::string> bodies(urls.size());
  const auto start = std::chrono::steady_clock::now();
  // Results are filed under the index the callback gets, which is the URL's place in the list, so
  // the order in which the fetches end does not matter. The body is read only on success.
  WininetHelper::httpGetManyWithRetry(
      urls, limits, 2,
      [&](size_t i, WininetHelper::FetchFailure failure, std::string* body) {
        const bool ok = failure == WininetHelper::FetchFailure::kNone;
        ended[i] = ok;
        if (ok)
          bodies[i] = *body;
      });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5500));
  const std::vector<test::HttpRequest> requests = server.requests();
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].url);
    EXPECT_EQ(kCases[i].ok, ended[i] == 1);
    EXPECT_EQ(kCases[i].body, bodies[i]);
    // Each URL has a single path part, so the text from its last slash on is the path the server
    // recorded: /flaky, for example.
    const std::string path = kCases[i].url.substr(kCases[i].url.rfind('/'));
    EXPECT_EQ(kCases[i].requests,
              static_cast<size_t>(std::count_if(
                  requests.begin(), requests.end(),
                  [&path](const test::HttpRequest& r) { return r.path == path; })));
  }
  for (const test::HttpRequest& request : requests) {
    EXPECT_EQ("GET", request.method);
    EXPECT_EQ("HTTP/1.0", request.version);
    EXPECT_EQ(WininetHelper::kUserAgent, request.Header("User-Agent"));
  }
}

// Once cancelled, a batch sends nothing and ends every fetch as failed.
TEST(WininetHelperTest, ACancelledBatchSendsNothing) {
  test::HttpTestServer server;
  server.SetRoute("/doc", test::HttpResponse::Ok("doc"));
  std::atomic<bool> cancel{true};
  WininetHelper::FetchLimits limits;
  limits.cancel = &cancel;
  // The -1 stands for a fetch that was not reported. Comparing with all zeros below therefore
  // demands a callback for every URL, and a failure in each.
  std::vector<int> ended(3, -1);
  WininetHelper::httpGetManyWithRetry(
      std::vector<std::string>(3, server.Url("/doc")), limits, 2,
      [&ended](size_t i, WininetHelper::FetchFailure failure, std::string*) {
        ended[i] = failure == WininetHelper::FetchFailure::kNone;
      });
  EXPECT_EQ(std::vector<int>(3, 0), ended);
  EXPECT_EQ(0, server.accepted_connections());
}

// A fetch that fails says whether the program had no descriptor left for
// its connection or the network and the server gave no answer, by one fetch
// and by a batch's; with descriptors back the same fetch succeeds.
TEST(WininetHelperTest, AFetchWithoutADescriptorSaysSoNotTheNetwork) {
  SKIP_UNDER_SANITIZER(
      "the sanitizers' own checks need descriptors; without any they report "
      "false errors");
  typedef WininetHelper::FetchFailure Failure;
  test::HttpTestServer server;
  server.SetRoute("/doc", test::HttpResponse::Ok("doc"));
  server.SetRoute("/missing", test::HttpResponse::Status(404));
  // Nothing listens on this port, so the connection is refused: a failure of the network side,
  // with descriptors to spare.
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(test::ClosedLoopbackPort()) + "/doc";
  // Lambdas without captures convert to this plain function type, which lets the single fetch and
  // the batch go through the same checks below.
  typedef Failure (*Fetch)(const std::string& url, std::string* body);
  const Fetch kOne = [](const std::string& url, std::string* body) {
    Failure failure = Failure::kNone;
    const bool ok = WininetHelper::httpGetWithRetry(
        url, body, nullptr, nullptr, WininetHelper::FetchLimits(), &failure);
    // The result and the reason must agree: kNone comes with success and only with it.
    EXPECT_EQ(ok, failure == Failure::kNone);
    return failure;
  };
  const Fetch kMany = [](const std::string& url, std::string* body) {
    Failure ended = Failure::kNone;
    WininetHelper::httpGetManyWithRetry(
        {url}, WininetHelper::FetchLimits(), 2,
        [&](size_t, Failure failure, std::string* fetched) {
          ended = failure;
          // The text pointer is tested first, since a failed fetch need not bring a body.
          if (fetched)
            body->swap(*fetched);
        });
    return ended;
  };
  const struct {
    const char* name;
    Fetch fetch;
  } kFetches[] = {{"one fetch", kOne}, {"a batch's fetch", kMany}};
  for (const auto& f : kFetches) {
    SCOPED_TRACE(f.name);
    std::string body;
    EXPECT_EQ(Failure::kNoAnswer, f.fetch(refused, &body));
    // A 404 counts as no answer as well: the reason separates a lack of descriptors from all that
    // the network or server did, not one status from another.
    EXPECT_EQ(Failure::kNoAnswer, f.fetch(server.Url("/missing"), &body));
    Failure short_of_descriptors;
    {
      // The shortage holds only inside this block. The server is already running by then, and the
      // result is kept in a variable and compared once the descriptors are back.
      test::ScopedDescriptorShortage shortage(
          test::ScopedDescriptorShortage::Reach::kEvery);
      ASSERT_TRUE(shortage.active());
      short_of_descriptors = f.fetch(server.Url("/doc"), &body);
      // Descriptors are given back explicitly and the outcome is checked, as the last fetch of the
      // round must be able to connect again.
      ASSERT_TRUE(shortage.Restore());
    }
    EXPECT_EQ(Failure::kNoDescriptors, short_of_descriptors);
    // None of the three failed fetches has put anything in the body.
    EXPECT_EQ("", body);
    EXPECT_EQ(Failure::kNone, f.fetch(server.Url("/doc"), &body));
    EXPECT_EQ("doc", body);
  }
}

TEST(WininetHelperTest, UrlsAreEscapedAndOnlyHttpIsFetched) {
  test::HttpTestServer server;
  server.SetRoute("/a b/c.xml", test::HttpResponse::Ok("x"));
  // Any other path would be answered with 200, so a URL refused below fails because of the client
  // and not for want of a route.
  server.SetDefaultRoute(test::HttpResponse::Ok("any"));
  std::string body;
  EXPECT_TRUE(WininetHelper::httpGet(server.Url("/a b/c.xml?q=1 2"), &body, nullptr,
                                     nullptr, kTimeoutMs));
  ASSERT_EQ(1u, server.request_count());
  // The target as sent: the spaces in the path and in the query both become %20, while the slash,
  // the question mark and the equals sign stay as they are.
  EXPECT_EQ("/a%20b/c.xml?q=1%202", server.requests()[0].target);

  const std::string refused[] = {
      "https://127.0.0.1:" + std::to_string(server.port()) + "/x",
      "ftp://127.0.0.1:" + std::to_string(server.port()) + "/x",
      "HTTP://127.0.0.1:" + std::to_string(server.port()) + "/x",
      "127.0.0.1/x",
      "",
      // A control byte, escaped, still has no place in a URL.
      server.Url("/c\td.xml"),
      server.Url("/c\nGET /other HTTP/1.0"),
  };
  for (const std::string& url : refused) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(WininetHelper::httpGet(url, &body, nullptr, nullptr, kTimeoutMs));
  }
  // Still the one request of the escaped URL: the refused ones are turned away before anything is
  // sent.
  EXPECT_EQ(1u, server.request_count());
}

TEST(WininetHelperTest, HeaderNamesAreChecked) {
  test::HttpTestServer server;
  server.SetDefaultRoute(test::HttpResponse::Ok("ok"));
  // A space inside a name is accepted, but a quote, a tab, a byte above 127 and an empty name are
  // not.
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"X-Ok", true},   {"With Space", true}, {"Quote\"", false},
      {"Tab\t", false}, {"High\x80", false},  {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WininetHelper::HeaderMap headers = {{c.name, "v"}};
    EXPECT_EQ(c.valid, WininetHelper::checkHeaders(headers));
    // Taken before the fetch, so that a refused name can be shown to stop the request itself and
    // not just to fail the call.
    const size_t before = server.request_count();
    std::string body;
    const bool fetched =
        WininetHelper::httpGet(server.Url("/h"), &body, &headers, nullptr, kTimeoutMs);
    if (!c.valid) {
      EXPECT_FALSE(fetched);
      EXPECT_EQ(before, server.request_count());
    }
  }
  const WininetHelper::HeaderMap headers = {{"X-Ok", "value"}};
  std::string body;
  ASSERT_TRUE(
      WininetHelper::httpGet(server.Url("/h2"), &body, &headers, nullptr, kTimeoutMs));
  EXPECT_EQ("value", server.requests().back().Header("X-Ok"));
  // No headers at all is valid, unlike a header with an empty name.
  EXPECT_TRUE(WininetHelper::checkHeaders(WininetHelper::HeaderMap()));
}

TEST(WininetHelperTest, PostFileSendsFieldsAndTheFile) {
  test::HttpTestServer server;
  server.SetRoute("/upload_file_minidump.php", test::HttpResponse::Ok("stored"));
  test::ScopedTempFolder folder;
  const std::string path = folder.Child("dump.dmp");
  // The length of 12 is given because the content holds a zero byte: built from the literal alone,
  // the string would end after "dump". The zero and the line break also show that the file is sent
  // as raw bytes.
  ASSERT_TRUE(test::WriteFile(path, std::string("dump\0bytes\r\n", 12)));
  const WininetHelper::HeaderMap fields = {{"version", "3.0.0.1"}, {"a", "1"}};
  std::string response;
  int status = 0;
  ASSERT_TRUE(WininetHelper::httpPostFile(server.Url("/upload_file_minidump.php"),
                                          base::UTF8ToUTF16(path), "minidump_file",
                                          &fields, &response, &status, kTimeoutMs));
  EXPECT_EQ("stored", response);
  const test::HttpRequest request = server.requests()[0];
  EXPECT_EQ("POST", request.method);
  const std::string boundary = test::MultipartBoundary(request.Header("Content-Type"));
  // 27 dashes and 16 further characters make the 43.
  ASSERT_EQ(43u, boundary.size());
  EXPECT_EQ(std::string(27, '-'), boundary.substr(0, 27));
  std::vector<test::MultipartPart> parts;
  std::string error;
  ASSERT_TRUE(test::ParseMultipart(boundary, request.body, &parts, &error)) << error;
  ASSERT_EQ(3u, parts.size());
  // The fields arrive in the order of their names, "a" before "version", although the list above
  // names them the other way round; the file comes last.
  EXPECT_EQ("a", parts[0].name);
  EXPECT_EQ("1", parts[0].content);
  EXPECT_EQ("version", parts[1].name);
  EXPECT_EQ("minidump_file", parts[2].name);
  // The file name sent is the whole path as the caller gave it, not just dump.dmp.
  EXPECT_EQ(path, parts[2].filename);
  EXPECT_EQ("application/octet-stream", parts[2].content_type);
  EXPECT_EQ(std::string("dump\0bytes\r\n", 12), parts[2].content);

  // An empty file is refused before any request goes out, so the server's count stays at the one
  // upload from above.
  ASSERT_TRUE(test::WriteFile(folder.Child("empty"), ""));
  EXPECT_FALSE(WininetHelper::httpPostFile(server.Url("/upload_file_minidump.php"),
                                           base::UTF8ToUTF16(folder.Child("empty")), "f",
                                           nullptr, &response, nullptr, kTimeoutMs));
  EXPECT_EQ(1u, server.request_count());
}

TEST(FileMd5Test, DigestsWholeFilesInBlocks) {
  test::ScopedTempFolder folder;
  // The sizes sit around 4096 to catch mistakes at a block's edge: one byte short, an exact fit,
  // one byte over, and a long file whose last block is partly filled. 0 covers a file without any
  // block.
  for (size_t size : {0, 1, 4095, 4096, 4097, 100000}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
      bytes[i] = static_cast<char>(i * 7);
    const std::string path = folder.Child("f" + std::to_string(size));
    ASSERT_TRUE(test::WriteFile(path, bytes));
    // The expected digest is taken from the whole content in memory at once, so reading the file
    // in pieces must not change the result.
    EXPECT_EQ(base::MD5HexDigest(bytes), get_file_md5(base::UTF8ToUTF16(path)));
  }
  // An empty file has a digest of its own, that of no bytes, while a missing file gives an empty
  // string: the caller can tell the two apart.
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e",
            get_file_md5(base::UTF8ToUTF16(folder.Child("f0"))));
  EXPECT_EQ("", get_file_md5(base::UTF8ToUTF16(folder.Child("missing"))));
}

// The output starts with a stray 'x' that must vanish, so a read replaces the content and does not
// add to it. A missing file then clears the "abc" of the first read, which leaves no stale bytes
// to be taken for the file's.
TEST(FileMd5Test, ReadFileReadsWholeOrNothing) {
  test::ScopedTempFolder folder;
  ASSERT_TRUE(test::WriteFile(folder.Child("f"), "abc"));
  std::vector<char> out = {'x'};
  WininetHelper::readFile(base::UTF8ToUTF16(folder.Child("f")), &out);
  EXPECT_EQ(std::string("abc"), std::string(out.begin(), out.end()));
  WininetHelper::readFile(base::UTF8ToUTF16(folder.Child("missing")), &out);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace p2sp
