/*
 * Turns the text of HTTP URLs and of response heads into checked values. ParseHttpUrl splits a URL
 * into host, port and escaped request target; ResolveHttpLocation uses it twice, to take the base
 * apart and to check the address it has built. ParseHttpHeaderLines only collects header values as
 * text, in the form that ParseContentRange and ParseContentLength read. No state is kept between
 * calls.
 */
#include "engine/http_parsing.h"

#include <ctype.h>
#include <string.h>

#include "base/string_number_conversions.h"
#include "base/string_util.h"

namespace {

const char kDigits[] = "0123456789";
// The longest number taken from a URL or a header: it fits an int64.
const size_t kMaxDigits = 18;

std::string Trim(const std::string& text) {
  std::string trimmed;
  base::TrimAsciiWhitespace(text, base::kTrimBoth, &trimmed);
  return trimmed;
}

// 1 to kMaxDigits decimal digits and nothing else.
bool ParseDigits(const std::string& text, int64* value) {
  // The digits are checked before the conversion, so a sign or an inner space is refused whatever
  // the conversion itself would accept.
  return !text.empty() && text.size() <= kMaxDigits &&
         base::ContainsOnlyChars(text, kDigits) && base::StringToInt64(text, value);
}

bool IsHostNameChar(char c) {
  // The cast keeps bytes above 0x7f from reaching isalnum as negative values, for which its
  // behaviour is undefined.
  return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

bool IsHexDigit(char c) {
  return isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Percent-escapes every byte that may not appear raw in a request target;
// escapes already there stay as they are.
std::string EscapeTarget(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    // Only the '%' is copied here; its two hex digits pass through the next rounds as plain
    // characters. A '%' without two hex digits after it is escaped itself: "100%" becomes
    // "100%25", while "%41" stays.
    if (c == '%' && i + 2 < path.size() && IsHexDigit(path[i + 1]) &&
        IsHexDigit(path[i + 2])) {
      escaped += '%';
      continue;
    }
    // A raw space or line break would end the target early in the request line; a space (0x20)
    // becomes "%20".
    if (c <= 0x20 || c >= 0x7f || strchr("\"<>\\^`{|}%", c)) {
      escaped += '%';
      escaped += kHex[c >> 4];
      escaped += kHex[c & 0xf];
      continue;
    }
    escaped += static_cast<char>(c);
  }
  return escaped;
}

}  // namespace

// URLs ---------------------------------------------------------------------------

bool ParseHttpUrl(const std::string& text, HttpUrl* url) {
  const std::string trimmed = Trim(text);
  const size_t scheme_end = trimmed.find("://");
  if (scheme_end == std::string::npos ||
      !base::EqualsLowerAscii(trimmed.begin(), trimmed.begin() + scheme_end, "http")) {
    return false;
  }
  const size_t authority_begin = scheme_end + 3;
  size_t authority_end = trimmed.find_first_of("/?#", authority_begin);
  if (authority_end == std::string::npos)
    authority_end = trimmed.size();
  std::string authority =
      trimmed.substr(authority_begin, authority_end - authority_begin);
  // User information is dropped up to the last '@', so one inside a password does not end up in
  // the host.
  const size_t at = authority.rfind('@');
  if (at != std::string::npos)
    authority.erase(0, at + 1);

  // Filled apart from |*url|, which stays as it was when the text is refused.
  HttpUrl result;
  std::string port_text;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos)
      return false;
    // The host is kept without its brackets; whoever writes it back into a URL has to add them
    // again, as ResolveHttpLocation does.
    result.host = authority.substr(1, close - 1);
    for (char c : result.host) {
      if (!IsHexDigit(c) && c != ':' && c != '.')
        return false;
    }
    if (result.host.find(':') == std::string::npos)
      return false;
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':')
        return false;
      port_text = rest.substr(1);
    }
  } else {
    // The first colon ends the host, so an IPv6 address without brackets fails: "::1" leaves the
    // host empty.
    const size_t colon = authority.find(':');
    result.host = authority.substr(0, colon);
    if (colon != std::string::npos)
      port_text = authority.substr(colon + 1);
    for (char c : result.host) {
      if (!IsHostNameChar(c))
        return false;
    }
  }
  if (result.host.empty() || result.host.size() > HttpUrl::kMaxHostLength)
    return false;
  // An empty port, as in "host:", counts as none and leaves HttpUrl's initial port.
  if (!port_text.empty()) {
    int64 port = 0;
    if (!ParseDigits(port_text, &port) || port < 1 || port > 65535)
      return false;
    result.port = static_cast<int>(port);
  }

  std::string path = trimmed.substr(authority_end);
  const size_t fragment = path.find('#');
  if (fragment != std::string::npos)
    path.erase(fragment);
  if (path.empty() || path[0] != '/')
    path.insert(0, "/");
  // The limit counts the bytes before escaping, which can make each of them three.
  if (path.size() > HttpUrl::kMaxPathLength)
    return false;
  result.target = EscapeTarget(path);
  *url = result;
  return true;
}

std::string ResolveHttpLocation(const std::string& base, const std::string& location) {
  const std::string text = Trim(location);
  HttpUrl base_parts;
  if (text.empty() || !ParseHttpUrl(base, &base_parts))
    return std::string();
  std::string url;
  const size_t scheme_end = text.find("://");
  if (scheme_end != std::string::npos && text.find_first_of("/?#") > scheme_end) {
    url = text;
  } else if (text.compare(0, 2, "//") == 0) {
    url = "http:" + text;
  } else {
    std::string authority = base_parts.host;
    if (authority.find(':') != std::string::npos)
      authority = "[" + authority + "]";
    authority += ":" + std::to_string(base_parts.port);
    std::string path;
    if (text[0] == '/') {
      path = text;
    } else {
      // The query goes first, since a '/' in it would pass for the end of the directory. With the
      // base target "/a/b.bin?x=/1", "c.bin" gives "/a/c.bin".
      std::string directory = base_parts.target.substr(0, base_parts.target.find('?'));
      directory.erase(directory.rfind('/') + 1);
      path = directory + text;
    }
    url = "http://" + authority + path;
  }
  HttpUrl parts;
  // The joined address is held to the same rules as one given directly, so a redirect to another
  // scheme, such as https, gives an empty string.
  return ParseHttpUrl(url, &parts) ? url : std::string();
}

// Answers ---------------------------------------------------------------------------

HttpStatusLine ParseHttpStatusLine(const std::string& line) {
  HttpStatusLine status;
  status.text = line;
  // "<protocol> <three digits>[ <reason>]"
  const size_t space = line.find(' ');
  // After the space there must be room for three digits: "HTTP/1.1 206" has its space at 8 and
  // just the 12 characters needed. A refused line keeps its raw text.
  if (space == std::string::npos || line.compare(0, 5, "HTTP/") != 0 || space < 5 ||
      line.size() < space + 4) {
    return status;
  }
  const std::string digits = line.substr(space + 1, 3);
  if (!base::ContainsOnlyChars(digits, kDigits) ||
      (line.size() > space + 4 && line[space + 4] != ' ')) {
    return status;
  }
  status.valid = true;
  status.code = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
  const std::string reason = line.size() > space + 5 ? line.substr(space + 5) : "";
  // Rebuilt with single spaces; without a reason the text still ends in one.
  status.text = line.substr(0, space) + " " + std::to_string(status.code) + " " + reason;
  return status;
}

HttpResponseHeaders ParseHttpHeaderLines(const std::string& head) {
  HttpResponseHeaders headers;
  bool has_range = false;
  bool has_length = false;
  for (size_t at = 0;;) {
    const size_t end = head.find("\r\n", at);
    // Text after the last line break is not taken as a line.
    if (end == std::string::npos)
      break;
    const std::string line = head.substr(at, end - at);
    at = end + 2;
    headers.lines.push_back(line);
    const size_t colon = line.find(':');
    if (colon == std::string::npos)
      continue;
    const std::string name = line.substr(0, colon);
    const std::string value = Trim(line.substr(colon + 1));
    // The first header of each of these names wins, even with an empty value; repeats stay only in
    // |lines|.
    if (!headers.has_location && base::EqualsLowerAscii(name, "location")) {
      headers.has_location = true;
      headers.location = value;
    } else if (!has_range && base::EqualsLowerAscii(name, "content-range")) {
      has_range = true;
      headers.content_range = value;
    } else if (!has_length && base::EqualsLowerAscii(name, "content-length")) {
      has_length = true;
      headers.content_length = value;
    }
  }
  return headers;
}

bool ParseContentRange(const std::string& value,
                       int64* first,
                       int64* last,
                       int64* total) {
  std::string text = Trim(value);
  // The value is trimmed already, so six characters are the unit "bytes" and the blank after it.
  if (text.size() < 6 ||
      !base::EqualsLowerAscii(text.begin(), text.begin() + 5, "bytes") ||
      (text[5] != ' ' && text[5] != '\t')) {
    return false;
  }
  text = Trim(text.substr(6));
  const size_t dash = text.find('-');
  const size_t slash = text.find('/');
  if (dash == std::string::npos || slash == std::string::npos || slash < dash)
    return false;
  // |*first| and |*last| may be written even when the value is then refused, so callers use them
  // only after true.
  if (!ParseDigits(text.substr(0, dash), first) ||
      !ParseDigits(text.substr(dash + 1, slash - dash - 1), last) || *last < *first) {
    return false;
  }
  const std::string total_text = text.substr(slash + 1);
  if (total_text == "*") {
    *total = -1;
    return true;
  }
  // Positions count from 0, so the total must exceed the last one: "0-499/500" passes, "0-499/499"
  // does not.
  return ParseDigits(total_text, total) && *total > *last;
}

bool ParseContentLength(const std::string& value, int64* length) {
  // The length may be 0; a list such as "5, 5" is refused for its comma.
  return ParseDigits(Trim(value), length);
}
