// A strict multipart/form-data reader for tests that check what a client
// posted: every delimiter, header line and CRLF must be where RFC 7578 puts
// them, so a malformed body is reported rather than guessed at.
#ifndef TESTS_SUPPORT_MULTIPART_H_
#define TESTS_SUPPORT_MULTIPART_H_

#include <string>
#include <utility>
#include <vector>

namespace test {

struct MultipartPart {
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string name;  // Content-Disposition name="..."
  bool has_filename = false;
  std::string filename;      // Content-Disposition filename="..."
  std::string content_type;  // "" when the part has none
  std::string content;       // bytes between the part's blank line and CRLF--boundary
};

// The boundary parameter of a "multipart/form-data; boundary=..." header
// value (quoted or not); "" when the value is not multipart/form-data or has
// no boundary.
std::string MultipartBoundary(const std::string& content_type);

// Splits |body| into its parts. False (with |error| set when given) when the
// body does not start with the first delimiter, a part lacks its blank line
// or its form-data Content-Disposition, or the closing delimiter
// "--boundary--" followed by an optional CRLF does not end the body.
bool ParseMultipart(const std::string& boundary,
                    const std::string& body,
                    std::vector<MultipartPart>* parts,
                    std::string* error = nullptr);

}  // namespace test

#endif  // TESTS_SUPPORT_MULTIPART_H_
