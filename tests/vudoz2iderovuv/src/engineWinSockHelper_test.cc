/*
 * Tests the HTTP client, its multipart building blocks and the queries about this machine's
 * network. The HTTP tests talk to a local server owned by the fixture, which plays well-behaved,
 * broken and silent peers and records the requests it gets. Outputs are preset to marker values,
 * so a test can tell an untouched output from a written one. The building blocks are tested
 * without a server. The machine tests work out their expectations from the interface list, as the
 * results differ from host to host.
 */
#include "engineWinSockHelper.h"

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "base/utf_string_conversions.h"
#include "gtest/gtest.h"
#include "platform/network_interfaces.h"
#include "tests/support/http_test_server.h"
#include "tests/support/multipart.h"
#include "tests/support/own_sockets.h"
#include "tests/support/test_support.h"

namespace Engine {
namespace WinSockHelper {
namespace {

using std::chrono::milliseconds;
using test::HttpRequest;
using test::HttpResponse;
using test::HttpTestServer;

// GET and POST must both send exactly this text.
const char kUserAgent[] =
    "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/30.0.1599.14 Safari/537.36";

// Test strings are written as UTF-8 bytes, while the helpers take base::string16.
base::string16 W(const std::string& text) {
  return base::UTF8ToWide(text);
}

class WinSockHelperHttpTest : public testing::Test {
 protected:
  // Both letter cases are removed because either may be set. unsetenv acts on the whole process,
  // so the variables stay gone for later tests too.
  void SetUp() override {
    // Requests go to the local double, never through a proxy of the machine.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                             "all_proxy", "ALL_PROXY"})
      unsetenv(name);
  }

  base::string16 Url(const std::string& path) const { return W(server_.Url(path)); }

  // GET with the default time-out; the body starts as "untouched".
  bool Get(const std::string& path, std::string* body, int* status, DWORD timeout = 0) {
    *body = "untouched";
    *status = -1;
    // A timeout of 0 is turned into a null pointer, which selects the default; the value 0 itself
    // is not passed on.
    return httpGet(Url(path), FormFields(), timeout ? &timeout : nullptr, body, status);
  }

  // gtest builds a new fixture for each test, so request and connection counts start at zero.
  HttpTestServer server_;
};

TEST_F(WinSockHelperHttpTest, GetReturnsTheBodyOf200) {
  // The explicit length keeps the zero byte inside the body, where a plain C string would end.
  server_.SetRoute("/config.xml", HttpResponse::Ok(std::string("<a>\0b</a>", 8)));
  std::string body;
  int status = 0;
  ASSERT_TRUE(Get("/config.xml?x=1&y=%41", &body, &status));
  EXPECT_EQ(200, status);
  EXPECT_EQ(std::string("<a>\0b</a>", 8), body);

  ASSERT_EQ(1u, server_.request_count());
  HttpRequest request = server_.requests()[0];
  EXPECT_EQ("GET", request.method);
  // The query travels exactly as written: %41 is not decoded to A, although crackUrl does decode
  // it.
  EXPECT_EQ("/config.xml?x=1&y=%41", request.target);
  EXPECT_EQ("HTTP/1.0", request.version);
  EXPECT_EQ(kUserAgent, request.Header("User-Agent"));
  EXPECT_FALSE(request.HasHeader("Cookie"));
  EXPECT_TRUE(request.body.empty());
}

TEST_F(WinSockHelperHttpTest, GetAcceptsEveryFramingOfAWholeBody) {
  const std::string kBody(100000, 'z');
  HttpResponse chunked = HttpResponse::Ok(kBody);
  chunked.framing = HttpResponse::Framing::kChunked;
  // 100000 bytes in chunks of 7000 make 14 full chunks and one of 2000, so the body must be joined
  // from many pieces.
  chunked.chunk_size = 7000;
  server_.SetRoute("/chunked", chunked);
  HttpResponse unframed = HttpResponse::Ok(kBody);
  // Here only the closing of the connection marks the end of the body.
  unframed.framing = HttpResponse::Framing::kClose;
  server_.SetRoute("/unframed", unframed);
  server_.SetRoute("/empty", HttpResponse::Ok(""));
  for (const char* path : {"/chunked", "/unframed"}) {
    SCOPED_TRACE(path);
    std::string body;
    int status = 0;
    EXPECT_TRUE(Get(path, &body, &status));
    EXPECT_EQ(200, status);
    EXPECT_EQ(kBody, body);
  }
  std::string body;
  int status = 0;
  // An empty body with status 200 is a success and replaces the preset text.
  EXPECT_TRUE(Get("/empty", &body, &status));
  EXPECT_EQ("", body);
}

TEST_F(WinSockHelperHttpTest, ConnectionsAreCloseOnExec) {
  // The handler fills these through references before it answers, and the test reads them only
  // after Get has returned.
  std::vector<int> open_connections;
  bool all_close_on_exec = true;
  // The server answers while the client's connection is open.
  server_.SetHandler("/look", [&](const HttpRequest&) {
    open_connections = test::OwnSocketsConnectedTo(server_.port());
    for (int fd : open_connections)
      all_close_on_exec = all_close_on_exec && test::IsCloseOnExec(fd);
    return HttpResponse::Ok("seen");
  });
  std::string body;
  int status;
  ASSERT_TRUE(Get("/look", &body, &status));
  // Without exactly one connection found, the flag check below would pass with nothing examined.
  EXPECT_EQ(1u, open_connections.size());
  EXPECT_TRUE(all_close_on_exec);
}

TEST_F(WinSockHelperHttpTest, StatusesOtherThan200Fail) {
  // 204 and 206 are successes in HTTP terms but still fail here, since only 200 stands for a whole
  // body.
  for (int code : {404, 500, 503, 204, 206, 403}) {
    SCOPED_TRACE(code);
    server_.SetRoute("/s", HttpResponse::Status(code, code == 204 ? "" : "error page"));
    std::string body;
    int status = 0;
    EXPECT_FALSE(Get("/s", &body, &status));
    // The status is reported even though the call fails, so callers can tell a refusal by the
    // server from a lost connection.
    EXPECT_EQ(code, status);
    EXPECT_EQ("untouched", body);
  }
}

TEST_F(WinSockHelperHttpTest, NullOutputsAreAllowed) {
  server_.SetRoute("/ok", HttpResponse::Ok("x"));
  EXPECT_TRUE(httpGet(Url("/ok"), FormFields(), nullptr, nullptr, nullptr));
  // No route was set for this path, so the failure comes from the server's answer and has to cope
  // with null outputs as well.
  EXPECT_FALSE(httpGet(Url("/missing"), FormFields(), nullptr, nullptr, nullptr));
}

TEST_F(WinSockHelperHttpTest, FollowsRedirects) {
  // The first hop gives an absolute URL and the second only a path, so both forms of Location must
  // be resolved.
  server_.SetRoute("/old", HttpResponse::Redirect(server_.Url("/middle"), 301));
  server_.SetRoute("/middle", HttpResponse::Redirect("/new", 302));
  server_.SetRoute("/new", HttpResponse::Ok("moved"));
  server_.SetRoute("/to-missing", HttpResponse::Redirect("/nothing-here", 307));
  server_.SetRoute("/loop", HttpResponse::Redirect("/loop", 302));
  server_.SetRoute(
      "/to-ftp",
      HttpResponse::Redirect("ftp://127.0.0.1:" + std::to_string(server_.port()) + "/x"));
  std::string body;
  int status = 0;
  ASSERT_TRUE(Get("/old", &body, &status));
  EXPECT_EQ(200, status);
  EXPECT_EQ("moved", body);
  std::vector<HttpRequest> requests = server_.requests();
  ASSERT_EQ(3u, requests.size());
  EXPECT_EQ("/new", requests[2].target);

  EXPECT_FALSE(Get("/to-missing", &body, &status));
  // The status is that of the last answer, not the 307 that led there.
  EXPECT_EQ(404, status);
  EXPECT_EQ("untouched", body);

  size_t before = server_.request_count();
  EXPECT_FALSE(Get("/loop", &body, &status));
  EXPECT_EQ(302, status);
  // The first request is not a redirect, hence the one extra: it is followed by kMaxRedirects
  // more, and the last 302 is then reported as the status.
  EXPECT_EQ(before + kMaxRedirects + 1, server_.request_count());

  // The ftp address points at the test server's own port, so the scheme alone stops the redirect,
  // and the 302 remains as the status.
  EXPECT_FALSE(Get("/to-ftp", &body, &status));
  EXPECT_EQ(302, status);
}

TEST_F(WinSockHelperHttpTest, BodiesShortOfTheirLengthFail) {
  struct Case {
    const char* name;
    HttpResponse response;
  } cases[3];
  // Three ways to lose the end of a body: 90 bytes sent where 100 were announced, a connection
  // closed after 400 of 1000, and the same cut made by a reset.
  cases[0].name = "length lie";
  cases[0].response = HttpResponse::Ok(std::string(90, 'a'));
  cases[0].response.announced_length = 100;
  cases[0].response.close_connection = true;
  cases[1].name = "drop";
  cases[1].response = HttpResponse::Ok(std::string(1000, 'b'));
  cases[1].response.drop_after_body_bytes = 400;
  cases[2].name = "reset";
  // Copies the previous case, so it must come after that one is complete.
  cases[2].response = cases[1].response;
  cases[2].response.reset_on_drop = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetRoute("/short", c.response);
    std::string body;
    int status = 0;
    EXPECT_FALSE(Get("/short", &body, &status));
    // The headers arrived in full, so the status is known, but the partial body must not reach the
    // caller.
    EXPECT_EQ(200, status);
    EXPECT_EQ("untouched", body);
  }
}

// Two lengths are tried: 2 to the power of 40, which does not fit in 32 bits, and a single byte
// over the limit.
TEST_F(WinSockHelperHttpTest, HugeAnnouncedLengthIsRefusedAtOnce) {
  // The body would trickle for an hour: only refusing it up front ends the
  // call (the default time-out is far longer than the test may take).
  for (int64_t announced : {int64_t(1) << 40, int64_t(kMaxResponseBodyBytes) + 1}) {
    SCOPED_TRACE(announced);
    HttpResponse huge = HttpResponse::Ok("abc");
    huge.announced_length = announced;
    huge.chunk_size = 1;
    huge.delay_between_chunks = std::chrono::hours(1);
    server_.SetRoute("/huge", huge);
    std::string body;
    int status = 0;
    EXPECT_FALSE(Get("/huge", &body, &status));
    // The refusal comes after the headers have been read, so the status is already set.
    EXPECT_EQ(200, status);
    EXPECT_EQ("untouched", body);
  }
}

TEST_F(WinSockHelperHttpTest, BodiesAreBoundedWithoutAnnouncedLength) {
  // Neither response announces its length, so the client has to count while it receives. Exactly
  // kMaxResponseBodyBytes passes and one byte more fails.
  HttpResponse at_limit = HttpResponse::Ok(std::string(kMaxResponseBodyBytes, 'x'));
  at_limit.framing = HttpResponse::Framing::kClose;
  server_.SetRoute("/limit", at_limit);
  HttpResponse beyond = HttpResponse::Ok(std::string(kMaxResponseBodyBytes + 1, 'x'));
  beyond.framing = HttpResponse::Framing::kChunked;
  beyond.chunk_size = 1 << 20;
  server_.SetRoute("/beyond", beyond);

  std::string body;
  int status = 0;
  EXPECT_TRUE(Get("/limit", &body, &status));
  EXPECT_EQ(kMaxResponseBodyBytes, body.size());
  EXPECT_FALSE(Get("/beyond", &body, &status));
  EXPECT_EQ(200, status);
  // What had arrived before the limit was crossed is thrown away, not handed over as a cut-off
  // body.
  EXPECT_EQ("untouched", body);
}

TEST_F(WinSockHelperHttpTest, EndlessHeadersAreBounded) {
  HttpResponse endless;
  endless.endless_headers = true;
  server_.SetRoute("/endless", endless);
  std::string body;
  int status = 0;
  // Header bytes keep coming, so a limit on silence would not end this call; the amount of header
  // data must be bounded as well.
  EXPECT_FALSE(Get("/endless", &body, &status));
  EXPECT_EQ("untouched", body);
}

TEST_F(WinSockHelperHttpTest, TimesOutOnASilentPeer) {
  HttpResponse mute;
  mute.never_answer = true;
  server_.SetRoute("/mute", mute);
  HttpResponse stalls = HttpResponse::Ok("0123456789");
  stalls.chunk_size = 5;
  stalls.delay_between_chunks = std::chrono::hours(1);
  server_.SetRoute("/stalls", stalls);
  HttpResponse late = HttpResponse::Ok("late");
  late.delay_before_headers = std::chrono::hours(1);
  server_.SetRoute("/late", late);

  struct Case {
    const char* path;
    int status;
  } cases[] = {{"/mute", 0}, {"/late", 0}, {"/stalls", 200}};
  // Mute and late peers send no status line within 200 ms, so the status stays 0. The stalling one
  // delivers its headers and five of ten bytes first, so 200 is known when the time runs out.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string body;
    int status = 0;
    EXPECT_FALSE(Get(c.path, &body, &status, 200));
    EXPECT_EQ(c.status, status);
    EXPECT_EQ("untouched", body);
  }

  server_.SetSilent(true);  // accepts, never reads
  std::string body;
  int status = 0;
  // With the server not reading either, the wait for an answer must still end by the time-out.
  EXPECT_FALSE(Get("/mute", &body, &status, 200));
  EXPECT_EQ(0, status);
}

TEST_F(WinSockHelperHttpTest, TimeOutLimitsSilenceNotTheWholeTransfer) {
  // 30 pieces 25 ms apart take longer than the 500 ms limit in all, but no
  // single silence comes near it.
  HttpResponse steady = HttpResponse::Ok(std::string(30, 's'));
  // 30 pieces leave 29 gaps of 25 ms, about 725 ms in all, so a limit on the whole transfer would
  // fail this call.
  steady.chunk_size = 1;
  steady.delay_between_chunks = milliseconds(25);
  server_.SetRoute("/steady", steady);
  std::string body;
  int status = 0;
  EXPECT_TRUE(Get("/steady", &body, &status, 500));
  EXPECT_EQ(std::string(30, 's'), body);
}

TEST_F(WinSockHelperHttpTest, RefusesBeforeAnyConnection) {
  std::string port = std::to_string(server_.port());
  FormFields bad_fields;
  // A quote in a key makes the fields invalid. They are checked for GET too, even though GET does
  // not send them.
  bad_fields[u"a\"b"] = u"v";
  struct Case {
    std::string url;
    FormFields fields;
  } cases[] = {
      {"ftp://127.0.0.1:" + port + "/x", FormFields()},
      {"HTTP://127.0.0.1:" + port + "/x", FormFields()},
      {"127.0.0.1:" + port + "/x", FormFields()},
      {"http:/x", FormFields()},
      {"", FormFields()},
      {"http://127.0.0.1:" + port + "/" + std::string(2047, 'p'), FormFields()},
      {"http://127.0.0.1:" + port + "/x", bad_fields},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 40));
    std::string body = "untouched";
    int status = -1;
    // The upper-case scheme is refused here although crackUrl accepts it. The long case has a path
    // of 2048 characters, the slash included.
    EXPECT_FALSE(httpGet(W(c.url), c.fields, nullptr, &body, &status));
    // The status is overwritten with 0 even when nothing was sent, so an old value cannot pass for
    // an answer.
    EXPECT_EQ(0, status);
    EXPECT_EQ("untouched", body);
  }
  // Shows that the cases were turned down before a connection was opened, not merely answered
  // badly.
  EXPECT_EQ(0, server_.accepted_connections());

  // Valid keys include spaces and 0x7F; the values are never sent.
  FormFields fields;
  fields[u" key\x7F"] = u"\"\r\n";
  server_.SetRoute("/x", HttpResponse::Ok("ok"));
  EXPECT_TRUE(httpGet(Url("/x"), fields, nullptr, nullptr, nullptr));
  EXPECT_EQ("/x", server_.requests().back().target);
}

TEST_F(WinSockHelperHttpTest, EscapesTextThatCannotTravelRaw) {
  server_.SetRoute("/a b/\xC3\xA9", HttpResponse::Ok("ok"));
  // With a default answer in place the call succeeds whichever route matches, so the test rests on
  // the recorded target.
  server_.SetDefaultRoute(HttpResponse::Ok("default"));
  EXPECT_TRUE(httpGet(Url("/a b/\xC3\xA9"), FormFields(), nullptr, nullptr, nullptr));
  // The space becomes %20, and the two UTF-8 bytes of the accented letter become %c3%a9 with
  // lower-case digits.
  EXPECT_EQ("/a%20b/%c3%a9", server_.requests().back().target);
}

// --- POST ----------------------------------------------------------------

class WinSockHelperPostTest : public WinSockHelperHttpTest {
 protected:
  // The base SetUp must run too, or a proxy setting could divert the uploads. The space in the
  // file name checks that the path is carried unchanged.
  void SetUp() override {
    WinSockHelperHttpTest::SetUp();
    file_ = folder_.Child("dump file.dmp");
    ASSERT_TRUE(test::WriteFile(file_, content_));
    server_.SetRoute("/upload", HttpResponse::Ok("stored"));
  }

  bool Post(const FormFields& fields,
            const std::string& part_name,
            std::string* response,
            int* status,
            const std::string& path = "/upload") {
    *response = "untouched";
    *status = -1;
    // The null pointer selects the default time-out; a test that needs a shorter one calls
    // httpPostFile itself.
    return httpPostFile(Url(path), fields, W(file_), W(part_name), nullptr, response,
                        status);
  }

  test::ScopedTempFolder folder_;
  std::string file_;
  // The bytes are chosen to upset text handling: a zero, a line break followed by two dashes as at
  // the start of a boundary line, and 0xFF, which is not valid UTF-8. The length is given because
  // of the zero.
  const std::string content_ = std::string("MDMP\0\r\n--\xFF\x01", 11);
};

TEST_F(WinSockHelperPostTest, PostsFieldsAndTheFileAsMultipart) {
  // The fields are added in another order than they are sent. Upper-case B sorts before lower-case
  // c and v, so the body has Build, client id, version.
  FormFields fields;
  fields[u"version"] = u"3.0";
  fields[u"client id"] = W("caf\xC3\xA9");
  fields[u"Build"] = u"7";
  std::string response;
  int status = 0;
  ASSERT_TRUE(Post(fields, "minidump", &response, &status));
  EXPECT_EQ(200, status);
  EXPECT_EQ("stored", response);

  ASSERT_EQ(1u, server_.request_count());
  HttpRequest request = server_.requests()[0];
  EXPECT_EQ("POST", request.method);
  EXPECT_EQ("/upload", request.target);
  EXPECT_EQ("HTTP/1.1", request.version);
  EXPECT_EQ(kUserAgent, request.Header("User-Agent"));
  // An Expect header would make the client wait for an interim answer before sending the body.
  EXPECT_FALSE(request.HasHeader("Expect"));
  EXPECT_FALSE(request.HasHeader("Cookie"));
  std::string boundary = test::MultipartBoundary(request.Header("Content-Type"));
  // 27 dashes and 16 hexadecimal digits, as the makeBoundary test spells out.
  ASSERT_EQ(43u, boundary.size());
  EXPECT_EQ(std::string(27, '-'), boundary.substr(0, 27));
  EXPECT_EQ("multipart/form-data; boundary=" + boundary, request.Header("Content-Type"));

  std::vector<test::MultipartPart> parts;
  std::string error;
  ASSERT_TRUE(test::ParseMultipart(boundary, request.body, &parts, &error)) << error;
  ASSERT_EQ(4u, parts.size());
  // Keys in ascending order of their units, the file last.
  EXPECT_EQ("Build", parts[0].name);
  EXPECT_EQ("7", parts[0].content);
  EXPECT_EQ("client id", parts[1].name);
  EXPECT_EQ("caf\xC3\xA9", parts[1].content);
  EXPECT_EQ("version", parts[2].name);
  EXPECT_FALSE(parts[2].has_filename);
  EXPECT_EQ("minidump", parts[3].name);
  EXPECT_TRUE(parts[3].has_filename);
  EXPECT_EQ(file_, parts[3].filename);  // the whole path
  EXPECT_EQ("application/octet-stream", parts[3].content_type);
  EXPECT_EQ(content_, parts[3].content);
  // The closing line is the boundary plus six characters: two dashes before it, two after it and
  // the line break. For 43 characters that makes the last 49 bytes.
  EXPECT_EQ("--" + boundary + "--\r\n",
            request.body.substr(request.body.size() - boundary.size() - 6));
}

TEST_F(WinSockHelperPostTest, LargeFilesTravelWhole) {
  // The 17 extra bytes keep the size from being a multiple of any usual buffer size, so the last
  // piece is a short one.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // i * 31 alone would repeat every 256 bytes. Adding i / 4096 makes neighbouring blocks of 4096
  // bytes differ, so a block sent twice or out of order shows up.
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i * 31 + i / 4096);
  ASSERT_TRUE(test::WriteFile(file_, big));
  std::string response;
  int status = 0;
  ASSERT_TRUE(Post(FormFields(), "file", &response, &status));
  HttpRequest request = server_.requests()[0];
  std::vector<test::MultipartPart> parts;
  ASSERT_TRUE(test::ParseMultipart(
      test::MultipartBoundary(request.Header("Content-Type")), request.body, &parts));
  ASSERT_EQ(1u, parts.size());
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
  EXPECT_TRUE(parts[0].content == big);
}

TEST_F(WinSockHelperPostTest, StatusAndTimeOutAsForGet) {
  server_.SetRoute("/fail", HttpResponse::Status(500, "broken"));
  std::string response;
  int status = 0;
  EXPECT_FALSE(Post(FormFields(), "file", &response, &status, "/fail"));
  EXPECT_EQ(500, status);
  EXPECT_EQ("untouched", response);
  ASSERT_EQ(1u, server_.request_count());
  // The file was sent in full although the server then answered 500; the failure is known only
  // after the upload.
  EXPECT_NE(std::string::npos, server_.requests()[0].body.find(content_));

  HttpResponse mute;
  mute.never_answer = true;
  server_.SetRoute("/mute", mute);
  DWORD timeout = 200;
  // The helper Post is bypassed to pass a time-out, so the preset has to be repeated by hand.
  response = "untouched";
  EXPECT_FALSE(httpPostFile(Url("/mute"), FormFields(), W(file_), u"file", &timeout,
                            &response, &status));
  EXPECT_EQ(0, status);
  EXPECT_EQ("untouched", response);
}

TEST_F(WinSockHelperPostTest, InvalidPartNamesAreRefused) {
  // The name goes between quotes in a header line. A quote would end it early and a line break
  // would start another header, so these are refused together with other control characters,
  // non-ASCII text and the empty name.
  for (const char* name :
       {"", "a\"b", "a\r\nX-Injected: 1", "tab\there", "caf\xC3\xA9", "\x01"}) {
    SCOPED_TRACE(name);
    std::string response;
    int status = 0;
    EXPECT_FALSE(Post(FormFields(), name, &response, &status));
    EXPECT_EQ(0, status);
    EXPECT_EQ("untouched", response);
  }
  // Counted after all the refused names and before the valid one, which does connect.
  EXPECT_EQ(0, server_.accepted_connections());
  std::string response;
  int status = 0;
  EXPECT_TRUE(Post(FormFields(), "upload_file-1.dmp", &response, &status));
}

TEST_F(WinSockHelperPostTest, NothingIsSentWithoutAUsableFile) {
  ASSERT_TRUE(test::WriteFile(folder_.Child("empty"), ""));
  ASSERT_TRUE(test::WriteFile(folder_.Child("quote\"d"), "data"));
  // A file name may hold a quote or a line break on disk, but the path is also written into the
  // filename header, where neither can stand.
  ASSERT_TRUE(test::WriteFile(folder_.Child("new\nline"), "data"));
  FormFields bad_fields;
  bad_fields[u""] = u"v";
  // The last case pairs a good file with an empty field key, so there the refusal comes from the
  // fields alone.
  struct Case {
    std::string path;
    FormFields fields;
  } cases[] = {
      {folder_.Child("empty"), FormFields()},
      {folder_.Child("missing"), FormFields()},
      {folder_.path(), FormFields()},
      {folder_.Child("quote\"d"), FormFields()},
      {folder_.Child("new\nline"), FormFields()},
      {file_, bad_fields},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string response = "untouched";
    int status = -1;
    EXPECT_FALSE(httpPostFile(Url("/upload"), c.fields, W(c.path), u"file", nullptr,
                              &response, &status));
    EXPECT_EQ(0, status);
    EXPECT_EQ("untouched", response);
  }
  EXPECT_EQ(0, server_.accepted_connections());
}

// --- Building blocks -----------------------------------------------------

TEST(WinSockHelperTest, CracksUrls) {
  // The path comes back decoded and includes the query, so %41 turns into A, while a fragment is
  // cut off. A missing path becomes "/", a missing port follows the scheme (80, 443 or 21), and
  // the scheme keeps its letter case.
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    const char* path;
    INTERNET_PORT port;
  } cases[] = {
      {"http://127.0.0.1:8080/a/b?x=%41&y", "http", "127.0.0.1", "/a/b?x=A&y", 8080},
      {"https://example.test/p%20q", "https", "example.test", "/p q", 443},
      {"http://example.test", "http", "example.test", "/", 80},
      {"HTTP://example.test/x#frag", "HTTP", "example.test", "/x", 80},
      {"ftp://example.test/f", "ftp", "example.test", "/f", 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    base::string16 scheme, host, path;
    INTERNET_PORT port = 0;
    ASSERT_TRUE(crackUrl(W(c.url), &scheme, &host, &path, &port));
    EXPECT_EQ(W(c.scheme), scheme);
    EXPECT_EQ(W(c.host), host);
    EXPECT_EQ(W(c.path), path);
    EXPECT_EQ(c.port, port);
  }

  // Besides text without a scheme, this tries a path of 2048 characters and a host of 256, both
  // too long.
  for (std::string bad : {std::string(""), std::string("no scheme"),
                          std::string("http://example.test/") + std::string(2047, 'a'),
                          "http://" + std::string(256, 'h') + "/"}) {
    SCOPED_TRACE(bad.substr(0, 30));
    // On failure all four outputs keep their old values, so callers must check the result before
    // using them.
    base::string16 scheme = u"s", host = u"h", path = u"p";
    INTERNET_PORT port = 7;
    EXPECT_FALSE(crackUrl(W(bad), &scheme, &host, &path, &port));
    EXPECT_EQ(u"s", scheme);
    EXPECT_EQ(u"h", host);
    EXPECT_EQ(u"p", path);
    EXPECT_EQ(7, port);
  }
}

TEST(WinSockHelperTest, ValidatesFormFieldKeys) {
  // Valid keys use the units 0x20 to 0x7F except the quote, and need at least one. The last entry
  // is a single zero unit, which is not the same as the empty key.
  struct Case {
    base::string16 key;
    bool valid;
  } cases[] = {
      {u"name", true},
      {u" spaced key ", true},
      {u"del\x7F", true},
      {u"semi;colon", true},
      {u"", false},
      {u"quo\"te", false},
      {u"tab\t", false},
      {u"line\n", false},
      {u"\u00e9", false},
      {u"\u4e2d\u6587", false},
      {base::string16(1, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::WideToUTF8(c.key));
    EXPECT_EQ(c.valid, isValidFormFieldKey(c.key));
    FormFields fields;
    // Values are not checked: quotes and line breaks pass. One bad key beside this good one is
    // enough to make the whole set invalid.
    fields[u"ok"] = u"\"any\" value\r\n";
    fields[c.key] = u"v";
    EXPECT_EQ(c.valid, isValidFormFields(fields));
  }
  EXPECT_TRUE(isValidFormFields(FormFields()));
}

TEST(WinSockHelperTest, BoundaryAndContentType) {
  base::string16 first = makeBoundary();
  base::string16 second = makeBoundary();
  for (const base::string16& boundary : {first, second}) {
    ASSERT_EQ(43u, boundary.size());
    EXPECT_EQ(base::string16(27, u'-'), boundary.substr(0, 27));
    // After the dashes come upper-case hexadecimal digits only, characters that need no quoting in
    // a header.
    for (size_t i = 27; i < boundary.size(); ++i) {
      base::char16 c = boundary[i];
      EXPECT_TRUE((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'));
    }
  }
  // Each call has to give a new boundary, so two uploads do not share one.
  EXPECT_NE(first, second);
  // The boundary is inserted as given, and the result is the whole header line with its name.
  EXPECT_EQ(u"Content-Type: multipart/form-data; boundary=--XY",
            makeMultipartContentType(u"--XY"));
}

TEST(WinSockHelperTest, BuildsTheMultipartBodyByteForByte) {
  test::ScopedTempFolder folder;
  std::string path = folder.Child("crash.dmp");
  ASSERT_TRUE(test::WriteFile(path, std::string("ab\0c", 4)));
  FormFields fields;
  // z is added first but a comes first in the body, because the map orders its keys.
  fields[u"z"] = u"last";
  fields[u"a"] = W("\xE4\xB8\xAD");
  std::string body;
  // The boundary passed in lacks the two leading dashes; the body adds them on each line, and two
  // more at the end of the last. Only the file part has a content type.
  ASSERT_TRUE(buildMultipartBody(fields, W(path), u"dump", u"BOUND", &body));
  EXPECT_EQ(
      "--BOUND\r\n"
      "Content-Disposition: form-data; name=\"a\"\r\n"
      "\r\n"
      "\xE4\xB8\xAD\r\n"
      "--BOUND\r\n"
      "Content-Disposition: form-data; name=\"z\"\r\n"
      "\r\n"
      "last\r\n"
      "--BOUND\r\n"
      "Content-Disposition: form-data; name=\"dump\"; filename=\"" +
          path +
          "\"\r\n"
          "Content-Type: application/octet-stream\r\n"
          "\r\n" +
          std::string("ab\0c", 4) +
          "\r\n"
          "--BOUND--\r\n",
      body);

  // An empty boundary, an empty or quoted part name and an empty path each make the build fail.
  EXPECT_FALSE(buildMultipartBody(fields, W(path), u"dump", u"", &body));
  EXPECT_FALSE(buildMultipartBody(fields, W(path), u"", u"BOUND", &body));
  EXPECT_FALSE(buildMultipartBody(fields, W(path), u"du\"mp", u"BOUND", &body));
  EXPECT_FALSE(buildMultipartBody(fields, u"", u"dump", u"BOUND", &body));
}

TEST(WinSockHelperTest, ReadsWholeRegularFilesOnly) {
  test::ScopedTempFolder folder;
  const std::string content("\0\xFF\r\n\x1A tail", 9);
  ASSERT_TRUE(test::WriteFile(folder.Child("f"), content));
  // Three bytes are put in beforehand to show that the content replaces them and is not added
  // behind them.
  std::vector<char> bytes(3, 'x');
  readFileBytes(W(folder.Child("f")), &bytes);
  EXPECT_EQ(content, std::string(bytes.begin(), bytes.end()));
  // A missing file, a folder and an empty path all leave the vector empty, so old bytes cannot be
  // taken for file content.
  for (const std::string& path :
       {folder.Child("missing"), folder.path(), std::string()}) {
    bytes.assign(3, 'x');
    readFileBytes(W(path), &bytes);
    EXPECT_TRUE(bytes.empty()) << path;
  }
}

TEST(WinSockHelperTest, Ipv4Text) {
  // The first number of the text sits in the highest byte: C0, A8, 01, 14 are 192, 168, 1, 20.
  // resolveIPv4 uses the same order.
  EXPECT_EQ("192.168.1.20", ipv4ToString(0xC0A80114u));
  EXPECT_EQ("0.0.0.0", ipv4ToString(0));
  EXPECT_EQ("255.255.255.255", ipv4ToString(0xFFFFFFFFu));
  EXPECT_EQ(0x7F000001u, resolveIPv4("127.0.0.1"));
  EXPECT_EQ(0x0A010203u, resolveIPv4("10.1.2.3"));
  // A null name gives 0, the same number as the address 0.0.0.0.
  EXPECT_EQ(0u, resolveIPv4(nullptr));
}

TEST(WinSockHelperTest, HardwareAddressText) {
  // The bytes form one number with the first byte highest, printed in decimal: 0x1A2B3C4D5E is
  // 112394521950.
  EXPECT_EQ("112394521950", hardwareAddressToText({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}));
  EXPECT_EQ("281474976710655", hardwareAddressToText(std::vector<uint8_t>(6, 0xFF)));
  EXPECT_EQ("0", hardwareAddressToText({}));
  EXPECT_EQ("566265752454920",
            hardwareAddressToText({1, 2, 3, 4, 5, 6, 7, 8}));  // 7 low bytes kept
  // The text can therefore carry a minus sign, which is why the machine tests below allow one.
  EXPECT_EQ("-1", hardwareAddressToText(std::vector<uint8_t>(8, 0xFF)));
  // Bytes after the eighth have no effect.
  EXPECT_EQ(hardwareAddressToText({1, 2, 3, 4, 5, 6, 7, 8}),
            hardwareAddressToText({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

// --- This machine ----------------------------------------------------------

bool IsDottedQuad(const std::string& text, uint32_t* address) {
  unsigned a, b, c, d;
  char tail;
  if (sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 ||
      b > 255 || c > 255 || d > 255)
    return false;
  *address = (a << 24) | (b << 16) | (c << 8) | d;
  return ipv4ToString(*address) == text;
}

TEST(WinSockHelperMachineTest, LocalAddressIsNeverLoopback) {
  std::vector<platform::NetworkInterface> interfaces;
  ASSERT_TRUE(platform::GetNetworkInterfaces(&interfaces));
  // Holds the addresses of interfaces that are up and not loopback; a returned address must be one
  // of them.
  std::set<uint32_t> candidates;
  for (const auto& device : interfaces) {
    if (device.up && !device.loopback)
      candidates.insert(device.ipv4_addresses.begin(), device.ipv4_addresses.end());
  }
  std::string ip = getLocalIp();
  // A host without a network may have no local address. The empty answer is right only if the
  // candidates are all zero or loopback.
  if (ip.empty()) {
    for (uint32_t address : candidates)
      EXPECT_TRUE(address == 0 || platform::IsLoopbackIPv4(address));
    return;
  }
  uint32_t address = 0;
  ASSERT_TRUE(IsDottedQuad(ip, &address)) << ip;
  EXPECT_FALSE(platform::IsLoopbackIPv4(address)) << ip;
  EXPECT_EQ(1u, candidates.count(address)) << ip;
}

TEST(WinSockHelperMachineTest, HardwareAddressOfTheLocalAddress) {
  // Loopback addresses have no hardware address to report, and text that is not an address is
  // answered with an empty string too.
  EXPECT_EQ("", getMacAddress("127.0.0.1"));
  EXPECT_EQ("", getMacAddress("127.0.1.1"));
  EXPECT_EQ("", getMacAddress(""));
  EXPECT_EQ("", getMacAddress("not an address"));

  std::vector<platform::NetworkInterface> interfaces;
  ASSERT_TRUE(platform::GetNetworkInterfaces(&interfaces));
  for (const auto& device : interfaces) {
    if (device.loopback || device.ipv4_addresses.empty())
      continue;
    SCOPED_TRACE(device.name);
    // Only the first address of each interface is looked up.
    std::string ip = ipv4ToString(device.ipv4_addresses.front());
    std::string mac = getMacAddress(ip);
    if (device.hardware_address.empty())
      continue;  // another device with the same first address may still match
    ASSERT_FALSE(mac.empty());
    EXPECT_EQ(std::string::npos, mac.find_first_not_of("-0123456789")) << mac;
  }
  std::string ip = getLocalIp();
  if (!ip.empty()) {
    std::string mac = getMacAddress(ip);
    // An empty text passes this check as well, since the local address may belong to a device
    // without a hardware address.
    EXPECT_EQ(std::string::npos, mac.find_first_not_of("-0123456789")) << mac;
  }
}

TEST(WinSockHelperMachineTest, ConnectionStateComesFromTheInterfaces) {
  // The odd start value shows that the flags are written in both cases, with 0 when there is no
  // connection.
  DWORD flags = 0xDEADBEEF;
  bool connected = isInternetConnected(&flags);
  EXPECT_EQ(connected ? kInternetConnectionLan : 0u, flags);
  // The flags are optional, and leaving them out must not change the answer.
  EXPECT_EQ(connected, isInternetConnected(nullptr));

  std::vector<platform::NetworkInterface> interfaces;
  ASSERT_TRUE(platform::GetNetworkInterfaces(&interfaces));
  // Rebuilds the answer on its own: an interface must be up, running and not loopback, and hold an
  // IPv4 address other than zero or loopback, or an IPv6 address that reaches beyond the local
  // network. One such address is enough.
  bool expected = false;
  for (const auto& device : interfaces) {
    if (!device.up || !device.running || device.loopback)
      continue;
    for (uint32_t address : device.ipv4_addresses)
      expected |= address != 0 && !platform::IsLoopbackIPv4(address);
    for (const auto& address : device.ipv6_addresses)
      expected |= !platform::IsLocalOnlyIPv6(address);
  }
  EXPECT_EQ(expected, connected);
}

}  // namespace
}  // namespace WinSockHelper
}  // namespace Engine
