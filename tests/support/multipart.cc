/*
 * Splits a multipart/form-data body into its parts, strictly enough that a malformed request shows
 * up as an error text. MultipartBoundary takes the boundary from the Content-Type value, and
 * ParseMultipart then walks the body with it, one offset moving from delimiter to headers to
 * content and on to the next delimiter. ParseParameters serves both the Content-Type and the
 * Content-Disposition values. The functions share no state; results go out through the pointers
 * passed in.
 */
#include "tests/support/multipart.h"

#include <ctype.h>

namespace test {

namespace {

const char kCrLf[] = "\r\n";

std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos)
    return std::string();
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower() is undefined for a negative char other than EOF, which a byte
    // above 0x7F can be.
    if (tolower(static_cast<unsigned char>(a[i])) !=
        tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Returns false in every case, so a caller can store the text and fail in one statement; |error|
// may be null.
bool Fail(std::string* error, const std::string& text) {
  if (error)
    *error = text;
  return false;
}

// Reads the parameters after the first ';' of a header value: name=value or
// name="value" (the quoted text taken literally up to the next quote).
bool ParseParameters(const std::string& value,
                     size_t pos,
                     std::vector<std::pair<std::string, std::string>>* params) {
  // Each round starts just past a ';' and reads one parameter. A trailing ';' is accepted, because
  // the loop then finds nothing more to read.
  while (pos < value.size()) {
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t'))
      ++pos;
    if (pos >= value.size())
      break;
    size_t equals = value.find('=', pos);
    if (equals == std::string::npos)
      return false;
    std::string name = Trim(value.substr(pos, equals - pos));
    pos = equals + 1;
    std::string text;
    if (pos < value.size() && value[pos] == '"') {
      // Looking for the closing quote first keeps a ';' inside the quotes in the text: name="a;b"
      // gives a;b. After the quote only blanks, a ';' or the end may follow.
      size_t close = value.find('"', pos + 1);
      if (close == std::string::npos)
        return false;
      text = value.substr(pos + 1, close - pos - 1);
      pos = close + 1;
      while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t'))
        ++pos;
      if (pos < value.size() && value[pos] != ';')
        return false;
    } else {
      size_t semicolon = value.find(';', pos);
      if (semicolon == std::string::npos)
        semicolon = value.size();
      text = Trim(value.substr(pos, semicolon - pos));
      pos = semicolon;
    }
    if (pos < value.size())
      ++pos;  // the ';'
    params->emplace_back(name, text);
  }
  return true;
}

bool ParseDisposition(const std::string& value, MultipartPart* part) {
  size_t semicolon = value.find(';');
  // Without a ';', npos makes substr() take the whole value; such a value then fails for want of a
  // name.
  std::string kind = Trim(value.substr(0, semicolon));
  if (!EqualsIgnoringCase(kind, "form-data"))
    return false;
  std::vector<std::pair<std::string, std::string>> params;
  if (semicolon != std::string::npos && !ParseParameters(value, semicolon + 1, &params))
    return false;
  bool has_name = false;
  // When a parameter is repeated the last one wins, unlike in MultipartBoundary, which returns the
  // first.
  for (const auto& param : params) {
    if (EqualsIgnoringCase(param.first, "name")) {
      part->name = param.second;
      has_name = true;
    } else if (EqualsIgnoringCase(param.first, "filename")) {
      part->filename = param.second;
      part->has_filename = true;
    }
  }
  return has_name;
}

}  // namespace

std::string MultipartBoundary(const std::string& content_type) {
  size_t semicolon = content_type.find(';');
  if (semicolon == std::string::npos ||
      !EqualsIgnoringCase(Trim(content_type.substr(0, semicolon)), "multipart/form-data"))
    return std::string();
  std::vector<std::pair<std::string, std::string>> params;
  if (!ParseParameters(content_type, semicolon + 1, &params))
    return std::string();
  for (const auto& param : params) {
    if (EqualsIgnoringCase(param.first, "boundary"))
      return param.second;
  }
  return std::string();
}

bool ParseMultipart(const std::string& boundary,
                    const std::string& body,
                    std::vector<MultipartPart>* parts,
                    std::string* error) {
  // Cleared first, so a vector can be reused. After a failure it holds the parts completed before
  // the error.
  parts->clear();
  if (boundary.empty())
    return Fail(error, "empty boundary");
  const std::string delimiter = "--" + boundary;
  if (body.compare(0, delimiter.size(), delimiter) != 0)
    return Fail(error, "body does not start with the delimiter");
  size_t pos = delimiter.size();
  for (;;) {
    // Here |pos| is just past a delimiter: "--" closes the body, CRLF opens another part. At most
    // one CRLF may follow the close, and "--b--" alone is a valid body with no parts.
    if (body.compare(pos, 2, "--") == 0) {
      std::string rest = body.substr(pos + 2);
      if (!rest.empty() && rest != kCrLf)
        return Fail(error, "bytes after the closing delimiter");
      return true;
    }
    if (body.compare(pos, 2, kCrLf) != 0)
      return Fail(error, "delimiter not followed by CRLF");
    pos += 2;

    MultipartPart part;
    bool has_disposition = false;
    for (;;) {
      size_t end = body.find(kCrLf, pos);
      if (end == std::string::npos)
        return Fail(error, "part headers not terminated");
      // The blank line that ends the headers is found as a CRLF right at |pos|, which makes |line|
      // empty.
      std::string line = body.substr(pos, end - pos);
      pos = end + 2;
      if (line.empty())
        break;
      size_t colon = line.find(':');
      if (colon == std::string::npos || colon == 0)
        return Fail(error, "malformed part header: " + line);
      std::string name = line.substr(0, colon);
      std::string value = Trim(line.substr(colon + 1));
      part.headers.emplace_back(name, value);
      if (EqualsIgnoringCase(name, "Content-Disposition")) {
        if (!ParseDisposition(value, &part))
          return Fail(error, "malformed Content-Disposition: " + value);
        has_disposition = true;
      } else if (EqualsIgnoringCase(name, "Content-Type")) {
        part.content_type = value;
      }
    }
    if (!has_disposition)
      return Fail(error, "part without Content-Disposition");

    // The CRLF before a delimiter belongs to the delimiter, so it is left out of the content,
    // while any other line break in the content is kept.
    size_t next = body.find(kCrLf + delimiter, pos);
    if (next == std::string::npos)
      return Fail(error, "part content not followed by a delimiter");
    part.content = body.substr(pos, next - pos);
    parts->push_back(part);
    // Steps over the CRLF and the delimiter. With boundary "b" and the content "hi" at offset 47,
    // |next| is 49 and |pos| becomes 49 + 2 + 3 = 54, the first byte after "--b".
    pos = next + 2 + delimiter.size();
  }
}

}  // namespace test
