// The texts an HTTP range connection (CHttpPartialDownloadClient) works
// with, apart from its state machine: the URL it asks (HttpUrl), the URL a
// redirect names, and the head of an answer (status line, header lines). The
// connection reports the lines and acts on what these functions find. Pure
// functions on text, no state; any thread.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINE_HTTP_PARSING_H_
#define VUDOZ2IDEROVUV_SRC_ENGINE_HTTP_PARSING_H_

#include <string>
#include <vector>

#include "base/basictypes.h"

struct HttpUrl {
  // The longest host name and path a URL may hold.
  static constexpr size_t kMaxHostLength = 255;
  static constexpr size_t kMaxPathLength = 2047;

  std::string host;  // without brackets for an IPv6 literal
  int port = 80;
  // The request target: path and query, every byte that may not appear raw
  // in a request line percent-escaped; "/" for an empty path.
  std::string target;
};

// Parses |text| as an absolute "http://" URL (scheme case-insensitive,
// optional user information ignored, optional port, fragment dropped).
// False for any other scheme, an empty, over-long or malformed host, a bad
// port or an over-long path.
[[nodiscard]] bool ParseHttpUrl(const std::string& text, HttpUrl* url);

// The URL a "Location: " value names, taken relative to |base| when it is not
// absolute ("/path", "//host/path", "name"). Empty when it cannot be made
// into an http URL.
std::string ResolveHttpLocation(const std::string& base, const std::string& location);

// Answers ---------------------------------------------------------------------

struct HttpStatusLine {
  // Whether the line reads "<protocol> <three digits>[ <reason>]" with a
  // protocol that begins with "HTTP/".
  bool valid = false;
  int code = 0;
  // What the host is told: protocol, code and reason each separated by one
  // space for a valid line, the line as read otherwise.
  std::string text;
};

// |line| is the status line without its "\r\n".
HttpStatusLine ParseHttpStatusLine(const std::string& line);

// What a range connection takes from the header lines. Of a header that
// comes more than once, the first counts; a line without a colon is only
// reported.
struct HttpResponseHeaders {
  // Each header line as read, without its "\r\n", in order.
  std::vector<std::string> lines;
  bool has_location = false;
  std::string location;
  std::string content_range;
  std::string content_length;
};

// |head| holds the header lines, each ended by "\r\n", up to (not including)
// the blank line; text after the last "\r\n" is ignored.
HttpResponseHeaders ParseHttpHeaderLines(const std::string& head);

// A "Content-Range" value "bytes <first>-<last>/<total or *>": the first and
// last offsets and the total (-1 for "*"). False when malformed, when a
// number has more than 18 digits, when last is below first or when the total
// does not exceed last.
[[nodiscard]] bool ParseContentRange(const std::string& value,
                                     int64* first,
                                     int64* last,
                                     int64* total);

// A "Content-Length" value: 1 to 18 decimal digits, white space around them
// allowed.
[[nodiscard]] bool ParseContentLength(const std::string& value, int64* length);

#endif  // VUDOZ2IDEROVUV_SRC_ENGINE_HTTP_PARSING_H_
