// Blocking HTTP client over libcurl: one GET or one POST per call, the
// answer's status, headers and body handed back. What stands for WinINet's
// request handles; the system's HTTP helpers are thin layers over it.
//
// Stateless and thread-safe: every call uses its own transfer, and libcurl's
// process-wide set-up runs once, on first use (HttpGetBatch, for many GETs
// on one thread, is the one object with state). Redirects are followed (the
// final answer is reported); only http and https are spoken. No signal is
// used for time-outs, so any thread may call, also while others do.
#ifndef PLATFORM_HTTP_CLIENT_H_
#define PLATFORM_HTTP_CLIENT_H_

#include <stddef.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform {

typedef std::vector<std::pair<std::string, std::string>> HttpHeaderList;

struct HttpOptions {
  // Sent as "User-Agent" (none when empty).
  std::string user_agent;
  // Request with "HTTP/1.0" instead of HTTP/1.1.
  bool http_1_0 = false;
  // Limits the connection set-up, and then aborts a transfer that moves no
  // byte for this long (rounded up to whole seconds, at least one).
  std::chrono::milliseconds timeout{30000};
  // Ends the whole transfer (connection, redirects, body) once this long
  // has passed since it began; 0: no such limit.
  std::chrono::milliseconds total_timeout{0};
  // When set (by any thread), the transfer ends within about a second with
  // kCancelled. Must outlive the call.
  const std::atomic<bool>* cancel = nullptr;
  // Redirects followed before giving up; 0 reports the redirect itself.
  int max_redirects = 10;
  // A larger body aborts the transfer.
  size_t max_body_bytes = 64 * 1024 * 1024;
  // Extra request headers, in order. Names must be tokens and values free of
  // CR, LF and NUL, or the request is refused before anything is sent.
  HttpHeaderList headers;
};

// What the server answered last (after redirects).
struct HttpResponse {
  int status = 0;          // 0 when no answer arrived
  HttpHeaderList headers;  // of the final answer, in order, names as sent
  std::string body;
  // Of a failed transfer: the errno its socket or connection failed with
  // (EMFILE when the program had no descriptor left for the socket,
  // ECONNREFUSED, ...); 0 when the failure was none of the system's.
  int os_error = 0;
};

enum class HttpResult {
  kOk,              // a whole answer arrived, whatever its status
  kInvalidRequest,  // malformed URL, scheme other than http/https, bad header
  kConnectFailed,   // name not resolved or connection refused
  kTimedOut,        // connection set-up or silence longer than the time-out
  kTooLarge,        // body or headers over their limits
  kTruncated,       // the connection ended before the announced length
  kTooManyRedirects,
  kCancelled,  // HttpOptions::cancel was set
  kFailed,     // any other transfer error
};

// "ok", "timed out", ...: for log lines.
const char* HttpResultText(HttpResult result);

// Performs a GET of |url|. |response| is filled as far as the transfer got.
[[nodiscard]] HttpResult HttpGet(const std::string& url,
                                 const HttpOptions& options,
                                 HttpResponse* response);

// Many GETs at once on one thread: a libcurl multi handle drives at most
// |max_in_flight| transfers together, each set up, limited and cancelled
// exactly as HttpGet's one (its own time-outs, deadline and cancel flag; a
// cancel is seen within about 200 ms). Used from one thread only: Add and
// Run on the owner's thread, or Add from a |done| that Run calls.
//
// Until a transfer of the batch has opened a socket (its host's name was
// resolved, and libcurl caches it) or has ended, one transfer runs at a
// time: a long batch to one host does not start a name look-up thread for
// every transfer.
class HttpGetBatch {
 public:
  // The options of a GET, asked for as it is started (so a limit may count
  // from then).
  typedef std::function<HttpOptions()> OptionsSource;
  // Called on Run's thread as the GET ends: its result and its response,
  // which the callee may take from.
  typedef std::function<void(HttpResult result, HttpResponse* response)> Done;
  enum class Place {
    kBack,   // after every GET queued so far
    kFront,  // the next to start (a retry that should not queue again)
  };

  explicit HttpGetBatch(size_t max_in_flight);
  ~HttpGetBatch();
  HttpGetBatch(const HttpGetBatch&) = delete;
  HttpGetBatch& operator=(const HttpGetBatch&) = delete;

  // Queues a GET of |url|. The queue is the caller's: it holds what the
  // caller added, and nothing a server sends adds to it.
  void Add(const std::string& url,
           OptionsSource options,
           Done done,
           Place place = Place::kBack);
  // Runs until every queued GET, and every GET added meanwhile, has ended.
  void Run();
  // The most transfers that were in flight at once so far.
  size_t most_in_flight() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Performs a POST of |body| with the given Content-Type.
[[nodiscard]] HttpResult HttpPost(const std::string& url,
                                  const HttpOptions& options,
                                  const std::string& content_type,
                                  const std::string& body,
                                  HttpResponse* response);

// One file in a multipart/form-data body, after its plain fields.
struct MultipartForm {
  std::string boundary;   // chosen by the caller; must not occur in the data
  HttpHeaderList fields;  // name, value: in order, before the file
  std::string file_part_name;
  std::string file_name;
  std::string file_content_type = "application/octet-stream";
  std::string file_bytes;
};

// The body of |form|: each part opens with "--" boundary CRLF and its
// Content-Disposition (and, for the file, Content-Type) lines, a blank line,
// the data and CRLF; "--" boundary "--" CRLF closes it.
std::string MultipartBody(const MultipartForm& form);

// A boundary of 27 hyphens and 16 random hexadecimal digits.
std::string MultipartBoundary();

// Makes the file at |path| (UTF-8) the file part |part_name| of |form|, named
// by its path, under a new boundary. False, |form| unchanged, when the path is
// empty or the file cannot be read or is empty.
[[nodiscard]] bool AttachMultipartFile(const std::string& path,
                                       const std::string& part_name,
                                       MultipartForm* form);

// POSTs MultipartBody(form) as "multipart/form-data; boundary=...". Refused
// (kInvalidRequest) when the boundary is empty or a name holds '"', CR or LF.
[[nodiscard]] HttpResult HttpPostMultipart(const std::string& url,
                                           const HttpOptions& options,
                                           const MultipartForm& form,
                                           HttpResponse* response);

// The parts of a URL, escape sequences decoded.
struct UrlParts {
  std::string scheme;  // as written, case kept
  std::string user;
  std::string password;
  std::string host;
  int port = 0;       // the scheme's default when none is written
  std::string path;   // "/" at least
  std::string extra;  // "?query" and "#fragment", as far as present
};

// Takes |url| apart; any scheme is accepted (callers check it). False when
// the text is not a URL with a host.
bool CrackUrl(const std::string& url, UrlParts* parts);

// |text| with control bytes, space, '#', DEL and bytes 0x80-0xFF written as
// %XX, so that it can be placed in a request target as it is.
std::string EscapeRequestTargetText(const std::string& text);

}  // namespace platform

#endif  // PLATFORM_HTTP_CLIENT_H_
