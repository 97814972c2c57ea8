/*
 * Drives the HTTP helper against a local test server and checks both sides: what the caller gets
 * back and what the server received. Most tests set a route, make one call, then compare the
 * result, status and body with the recorded request. Output strings start with a marker such as
 * "before", so a failed call that touches them is noticed. Status is reported separately from
 * success, because a call can fail after a 200 has arrived.
 */
#include "log_service/wininet_helper.h"

#include <string>

#include <gtest/gtest.h>

#include "base/utf_string_conversions.h"
#include "tests/support/http_test_server.h"
#include "tests/support/multipart.h"
#include "tests/support/test_support.h"

namespace log_service {
namespace WininetHelper {
namespace {

TEST(WininetHelperTest, AGetIsSentAsHttp10WithTheReportersUserAgent) {
  test::HttpTestServer server;
  server.SetRoute("/__qls.gif", test::HttpResponse::Ok("GIF89a"));
  std::string body;
  int status = 0;
  ASSERT_TRUE(
      httpGet(server.Url("/__qls.gif?type=x&uid=a"), &body, nullptr, &status, 30000));
  EXPECT_EQ("GIF89a", body);
  EXPECT_EQ(200, status);
  // The count is asserted first because the next line indexes the list of requests.
  ASSERT_EQ(1u, server.request_count());
  const test::HttpRequest request = server.requests()[0];
  EXPECT_EQ("GET", request.method);
  EXPECT_EQ("/__qls.gif?type=x&uid=a", request.target);
  EXPECT_EQ("HTTP/1.0", request.version);
  EXPECT_EQ(
      "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/30.0.1599.14 Safari/537.36",
      request.Header("User-Agent"));
  EXPECT_FALSE(request.HasHeader("Cookie"));
}

TEST(WininetHelperTest, OnlyACompleteOkAnswerCounts) {
  test::HttpTestServer server;
  server.SetRoute("/missing", test::HttpResponse::Status(404, "no"));
  server.SetRoute("/error", test::HttpResponse::Status(500, "bad"));
  // Nine bytes are sent where ten are announced, then the connection closes. The status is still
  // 200, but the call must fail and hand out none of the partial body.
  test::HttpResponse short_body = test::HttpResponse::Ok("123456789");
  short_body.announced_length = 10;
  short_body.close_connection = true;
  server.SetRoute("/short", short_body);
  // With no announced length the end of the connection ends the body, so whatever arrived counts
  // as complete.
  test::HttpResponse unannounced = test::HttpResponse::Ok("whatever came");
  unannounced.framing = test::HttpResponse::Framing::kClose;
  server.SetRoute("/unannounced", unannounced);
  // The redirect is followed, and the caller sees the status and body of the final answer, not
  // those of the redirect.
  server.SetRoute("/redirect", test::HttpResponse::Redirect("/unannounced"));
  test::HttpResponse slow = test::HttpResponse::Ok("slow");
  slow.delay_before_headers = std::chrono::milliseconds(200);
  server.SetRoute("/slow", slow);
  test::HttpResponse closed = test::HttpResponse::Ok("x");
  // The headers arrive and announce one byte, but the connection drops before it. That is why this
  // case expects 200 together with a failure.
  closed.drop_after_body_bytes = 0;
  closed.announced_length = 1;
  server.SetRoute("/closed", closed);

  const struct {
    const char* path;
    bool ok;
    int status;
    const char* body;
  } kCases[] = {
      {"/missing", false, 404, "before"},
      {"/error", false, 500, "before"},
      {"/short", false, 200, "before"},
      {"/unannounced", true, 200, "whatever came"},
      {"/redirect", true, 200, "whatever came"},
      {"/slow", true, 200, "slow"},
      {"/closed", false, 200, "before"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    std::string body = "before";
    int status = -1;
    EXPECT_EQ(c.ok, httpGet(server.Url(c.path), &body, nullptr, &status, 30000));
    EXPECT_EQ(c.status, status);
    EXPECT_EQ(c.body, body);
  }
}

// No header ever arrives, so unlike a cut-off body this failure leaves the status at -1 as well as
// the body unchanged.
TEST(WininetHelperTest, ASilentServerFailsAfterTheTimeOut) {
  test::HttpTestServer server;
  test::HttpResponse silent = test::HttpResponse::Ok("late");
  silent.never_answer = true;
  server.SetRoute("/silent", silent);
  std::string body = "before";
  int status = -1;
  EXPECT_FALSE(httpGet(server.Url("/silent"), &body, nullptr, &status, 1000));
  EXPECT_EQ("before", body);
  EXPECT_EQ(-1, status);
}

TEST(WininetHelperTest, WrongUrlsAndHeadersFailWithoutTraffic) {
  test::HttpTestServer server;
  const std::string port = std::to_string(server.port());
  const struct {
    const char* name;
    std::string url;
    HeaderMap headers;
  } kCases[] = {
      {"ftp", "ftp://127.0.0.1:" + port + "/a", {}},
      {"upper-case scheme", "HTTP://127.0.0.1:" + port + "/a", {}},
      {"not a URL", "beacon", {}},
      {"empty header name", server.Url("/a"), {{"", "v"}}},
      {"quote in a name", server.Url("/a"), {{"a\"b", "v"}}},
      {"tab in a name", server.Url("/a"), {{"a\tb", "v"}}},
      {"high byte in a name", server.Url("/a"), {{"a\x80", "v"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string body = "before";
    EXPECT_FALSE(httpGet(c.url, &body, &c.headers, nullptr, 1000));
    EXPECT_EQ("before", body);
  }
  EXPECT_EQ(0, server.accepted_connections());

  EXPECT_TRUE(IsValidHeaderMap({}));
  // Names and values follow different rules: a space is fine in a name, and a value may hold the
  // quotes and tabs that a name may not.
  EXPECT_TRUE(IsValidHeaderMap({{"with space", "v"}, {"X-A", "\"any\tvalue\""}}));
}

TEST(WininetHelperTest, PostsAFileAsMultipartForm) {
  test::HttpTestServer server;
  server.SetRoute("/up", test::HttpResponse::Ok("done"));
  test::ScopedTempFolder dir;
  const std::string path = dir.path() + "/a.dmp";
  // The explicit length of 6 keeps the zero byte and the x after it; without it the content would
  // end at "DUMP". The upload must carry both through.
  ASSERT_TRUE(test::WriteFile(path, std::string("DUMP\0x", 6)));
  const HeaderMap fields = {{"ver", "1"}};
  std::string body;
  int status = 0;
  ASSERT_TRUE(httpPostFile(server.Url("/up"), base::UTF8ToWide(path), "file", &fields,
                           &body, &status, 30000));
  EXPECT_EQ("done", body);
  const test::HttpRequest request = server.requests()[0];
  const std::string boundary = test::MultipartBoundary(request.Header("Content-Type"));
  // The boundary is 27 dashes followed by 16 more characters, 43 in all.
  ASSERT_EQ(43u, boundary.size());
  EXPECT_EQ(std::string(27, '-'), boundary.substr(0, 27));
  std::vector<test::MultipartPart> parts;
  ASSERT_TRUE(test::ParseMultipart(boundary, request.body, &parts));
  // Form fields come before the file, and the file part carries the full path as its file name,
  // not just "a.dmp".
  ASSERT_EQ(2u, parts.size());
  EXPECT_EQ("ver", parts[0].name);
  EXPECT_EQ("file", parts[1].name);
  EXPECT_EQ(path, parts[1].filename);
  EXPECT_EQ(std::string("DUMP\0x", 6), parts[1].content);

  // The vector starts with a byte in it to show that reading a missing file empties it.
  std::vector<char> bytes = {'x'};
  readFile(base::UTF8ToWide(dir.path() + "/missing"), &bytes);
  EXPECT_TRUE(bytes.empty());
  EXPECT_FALSE(httpPostFile(server.Url("/up"), base::UTF8ToWide(dir.path() + "/missing"),
                            "file", nullptr, &body, &status, 30000));
  // Still the one request from the first upload: a missing file fails the call before anything is
  // sent.
  EXPECT_EQ(1u, server.request_count());
}

}  // namespace
}  // namespace WininetHelper
}  // namespace log_service
