// The analytics reporter's HTTP helper: one blocking GET per beacon (and an
// unused multipart upload), over the platform HTTP client with this
// instance's own user agent. No state is kept between calls: any thread may
// call at any time. The reporter's worker thread is the only caller.
#ifndef LOG_SERVICE_WININET_HELPER_H_
#define LOG_SERVICE_WININET_HELPER_H_

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "base/string16.h"

namespace log_service {
namespace WininetHelper {

// The user agent of every request of this helper.
extern const char kUserAgent[];

// The parts of one URL, taken apart at construction (escape sequences
// decoded); failed() until a parse succeeds.
template <typename String>
class URIComponents {
 public:
  explicit URIComponents(const String& url);
  virtual ~URIComponents() = default;

  bool failed() const { return failed_; }
  const String& scheme() const { return scheme_; }
  const String& host() const { return host_; }
  int port() const { return port_; }
  const String& path() const { return path_; }
  // Query ("?...") and fragment ("#..."), as written after the path.
  const String& extra() const { return extra_; }

 private:
  String scheme_;
  String host_;
  String user_;
  String password_;
  String path_;
  String extra_;
  int port_ = 0;
  bool failed_ = true;
};

typedef std::map<std::string, std::string> HeaderMap;

// Names made only of bytes 0x20-0x7E other than '"', not empty. An empty
// map passes.
bool IsValidHeaderMap(const HeaderMap& headers);

// One GET of |url| (http or https, scheme written in lower case) in
// HTTP/1.0, |headers| added. True only for a status 200 whose whole body
// arrived; the body then replaces |*response|, which is otherwise left as it
// was. |*status| gets the final status (after redirects) when an answer
// came. A |timeout_ms| of 0 keeps the client's default stall limit;
// |total_timeout_ms| (0: none) ends the whole GET once it passed, and so does
// |cancel| (may be null) within about a second once raised.
bool httpGet(const std::string& url,
             std::string* response,
             const HeaderMap* headers,
             int* status,
             int timeout_ms,
             int total_timeout_ms = 0,
             const std::atomic<bool>* cancel = nullptr);

// Uploads the file at |path| as the multipart/form-data part |part_name|
// (file name: the whole path), after |fields|; result as httpGet. An empty
// or unreadable file is not sent.
bool httpPostFile(const std::string& url,
                  const base::string16& path,
                  const std::string& part_name,
                  const HeaderMap* fields,
                  std::string* response,
                  int* status,
                  int timeout_ms);

// The whole file at |path|; |bytes| emptied when it cannot be read.
void readFile(const base::string16& path, std::vector<char>* bytes);

}  // namespace WininetHelper
}  // namespace log_service

#endif  // LOG_SERVICE_WININET_HELPER_H_
