// The texts of an HTTP range connection, apart from any connection: URLs and
// the locations of redirects, status lines, header lines and the numbers in
// "Content-Range" and "Content-Length".

#include "engine/http_parsing.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

TEST(HttpUrlTest, ParsesHttpUrlsAndEscapesTheTarget) {
  struct Case {
    const char* text;
    const char* host;
    int port;
    const char* target;
  } const cases[] = {
      {"http://example.test/a/b.bin", "example.test", 80, "/a/b.bin"},
      {"HTTP://Example.test:8080", "Example.test", 8080, "/"},
      {"http://host?x=1", "host", 80, "/?x=1"},
      {"http://user:secret@host:81/f#part", "host", 81, "/f"},
      {"http://[::1]:8000/f", "::1", 8000, "/f"},
      {"http://h/dir/a b.bin", "h", 80, "/dir/a%20b.bin"},
      {"http://h/a%20b%zz", "h", 80, "/a%20b%25zz"},
      {"http://h/a\r\nX-Injected: 1", "h", 80, "/a%0D%0AX-Injected:%201"},
      {"http://h/\xe4\xb8\xad", "h", 80, "/%E4%B8%AD"},
      {"  http://h/f\n", "h", 80, "/f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    HttpUrl url;
    ASSERT_TRUE(ParseHttpUrl(c.text, &url));
    EXPECT_EQ(c.host, url.host);
    EXPECT_EQ(c.port, url.port);
    EXPECT_EQ(c.target, url.target);
  }
}

TEST(HttpUrlTest, RefusesWhatIsNotAnHttpUrl) {
  const char* const cases[] = {
      "https://host/f",
      "ftp://host/f",
      "host/f",
      "http://",
      "http:///f",
      "http://ho st/f",
      "http://h\r\n/f",
      "http://h:0/f",
      "http://h:65536",
      "http://h:8x/f",
      "http://[::1/f",
      "http://[zz]/f",
      "",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    HttpUrl url;
    EXPECT_FALSE(ParseHttpUrl(text, &url));
  }
  HttpUrl url;
  EXPECT_FALSE(ParseHttpUrl("http://" + std::string(256, 'a') + "/f", &url));
  EXPECT_FALSE(ParseHttpUrl("http://h/" + std::string(2047, 'a'), &url));
}

TEST(HttpUrlTest, ResolvesLocationsAgainstTheUrlInUse) {
  const std::string base = "http://h:81/dir/f.bin?x";
  EXPECT_EQ("http://other/g", ResolveHttpLocation(base, "http://other/g"));
  EXPECT_EQ("http://other/g", ResolveHttpLocation(base, "//other/g"));
  EXPECT_EQ("http://h:81/g", ResolveHttpLocation(base, "/g"));
  EXPECT_EQ("http://h:81/dir/g", ResolveHttpLocation(base, "g"));
  EXPECT_EQ("http://[::1]:80/g", ResolveHttpLocation("http://[::1]/f", "/g"));
  EXPECT_EQ("", ResolveHttpLocation(base, "https://other/g"));
  EXPECT_EQ("", ResolveHttpLocation(base, ""));
}

TEST(HttpStatusLineTest, ReadsTheCodeAndTellsTheLineAsTheHostSeesIt) {
  struct Case {
    const char* line;
    bool valid;
    int code;
    const char* text;
  } const cases[] = {
      {"HTTP/1.1 206 Partial Content", true, 206, "HTTP/1.1 206 Partial Content"},
      {"HTTP/1.0 200 OK", true, 200, "HTTP/1.0 200 OK"},
      {"HTTP/1.1 302", true, 302, "HTTP/1.1 302 "},
      {"HTTP/1.1 404 Not  Found", true, 404, "HTTP/1.1 404 Not  Found"},
      {"HTTP/2 200 OK", true, 200, "HTTP/2 200 OK"},
      {"ICY 200 OK", false, 0, "ICY 200 OK"},
      {"HTTP 200 OK", false, 0, "HTTP 200 OK"},
      {"HTTP/1.1 20 OK", false, 0, "HTTP/1.1 20 OK"},
      {"HTTP/1.1 2000 OK", false, 0, "HTTP/1.1 2000 OK"},
      {"HTTP/1.1 2x0 OK", false, 0, "HTTP/1.1 2x0 OK"},
      {"HTTP/1.1 +20 OK", false, 0, "HTTP/1.1 +20 OK"},
      {"HTTP/1.1", false, 0, "HTTP/1.1"},
      {"", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const HttpStatusLine status = ParseHttpStatusLine(c.line);
    EXPECT_EQ(c.valid, status.valid);
    EXPECT_EQ(c.code, status.code);
    EXPECT_EQ(c.text, status.text);
  }
}

TEST(HttpHeaderLinesTest, TakesTheFirstOfEachHeaderAndReportsEveryLine) {
  struct Case {
    const char* name;
    const char* head;
    std::vector<std::string> lines;
    bool has_location;
    const char* location;
    const char* content_range;
    const char* content_length;
  } const cases[] = {
      {"none", "", {}, false, "", "", ""},
      {"plain",
       "Content-Length: 10\r\nContent-Range: bytes 0-9/10\r\n",
       {"Content-Length: 10", "Content-Range: bytes 0-9/10"},
       false,
       "",
       "bytes 0-9/10",
       "10"},
      {"names in any case, values trimmed",
       "LOCATION:   /next \t\r\ncontent-length:7\r\n",
       {"LOCATION:   /next \t", "content-length:7"},
       true,
       "/next",
       "",
       "7"},
      {"duplicates: the first counts",
       "Location: /a\r\nLocation: /b\r\nContent-Length: 1\r\nContent-Length: 2\r\n",
       {"Location: /a", "Location: /b", "Content-Length: 1", "Content-Length: 2"},
       true,
       "/a",
       "",
       "1"},
      {"an empty location still counts",
       "Location:\r\nLocation: /b\r\n",
       {"Location:", "Location: /b"},
       true,
       "",
       "",
       ""},
      {"a line without a colon is only reported",
       "garbage line\r\nContent-Length: 3\r\n",
       {"garbage line", "Content-Length: 3"},
       false,
       "",
       "",
       "3"},
      {"text after the last line end is not a line",
       "Content-Length: 3\r\nLocation: /x",
       {"Content-Length: 3"},
       false,
       "",
       "",
       "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponseHeaders headers = ParseHttpHeaderLines(c.head);
    EXPECT_EQ(c.lines, headers.lines);
    EXPECT_EQ(c.has_location, headers.has_location);
    EXPECT_EQ(c.location, headers.location);
    EXPECT_EQ(c.content_range, headers.content_range);
    EXPECT_EQ(c.content_length, headers.content_length);
  }
}

TEST(HttpContentRangeTest, ReadsOffsetsAndTotal) {
  struct Case {
    const char* value;
    bool valid;
    int64 first;
    int64 last;
    int64 total;
  } const cases[] = {
      {"bytes 0-9/10", true, 0, 9, 10},
      {"  BYTES\t100-199/*  ", true, 100, 199, -1},
      {"bytes 5-5/6", true, 5, 5, 6},
      {"bytes 999999999999999999-999999999999999999/*", true, 999999999999999999,
       999999999999999999, -1},
      {"bytes 1000000000000000000-1000000000000000001/*", false, 0, 0, 0},
      {"bytes 9-5/10", false, 0, 0, 0},
      {"bytes 0-9/9", false, 0, 0, 0},
      {"bytes 0-9", false, 0, 0, 0},
      {"bytes=0-9/10", false, 0, 0, 0},
      {"items 0-9/10", false, 0, 0, 0},
      {"bytes -9/10", false, 0, 0, 0},
      {"bytes +0-9/10", false, 0, 0, 0},
      {"bytes 0-9/1x", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    int64 first = 0, last = 0, total = 0;
    const bool valid = ParseContentRange(c.value, &first, &last, &total);
    EXPECT_EQ(c.valid, valid);
    if (valid && c.valid) {
      EXPECT_EQ(c.first, first);
      EXPECT_EQ(c.last, last);
      EXPECT_EQ(c.total, total);
    }
  }
}

TEST(HttpContentLengthTest, TakesOnlyPlainDecimalNumbers) {
  struct Case {
    const char* value;
    bool valid;
    int64 length;
  } const cases[] = {
      {"0", true, 0},
      {" 262144 ", true, 262144},
      {"999999999999999999", true, 999999999999999999},
      {"1000000000000000000", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {"1 2", false, 0},
      {"0x10", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    int64 length = -5;
    EXPECT_EQ(c.valid, ParseContentLength(c.value, &length));
    if (c.valid) {
      EXPECT_EQ(c.length, length);
    }
  }
}

}  // namespace
