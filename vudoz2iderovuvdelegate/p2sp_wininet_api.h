// p2sp::WininetHelper: the delegate layer's HTTP client (a blocking GET that
// returns the body, many such GETs at once on one thread, a multipart upload
// of one file, a whole-file reader), and p2sp::get_file_md5, the digest of a
// file.
//
// A thin layer over the platform HTTP client (platform/http_client.h), so
// stateless: any thread may call at any time. Requests are HTTP/1.0 with the
// fixed user agent; redirects are followed; time-outs limit the connect and
// each stall of the transfer; response bodies are limited to
// kMaxDocumentBytes. Results are reported by the return value.
#ifndef VUDOZ2IDEROVUVDELEGATE_P2SP_WININET_API_H_
#define VUDOZ2IDEROVUVDELEGATE_P2SP_WININET_API_H_

#include <stddef.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/string16.h"

namespace p2sp {

class WininetHelper {
 public:
  typedef std::map<std::string, std::string> HeaderMap;

  static const char kUserAgent[];
  // Largest response body accepted; a longer one (or a larger announced
  // Content-Length) fails the request.
  static constexpr size_t kMaxDocumentBytes = 16 * 1024 * 1024;
  // Time-out applied where a caller passes 0.
  static constexpr int kDefaultTimeoutMs = 60000;
  static constexpr long kMaxRedirects = 10;

  // The parts of an http URL. failed() is true unless |url| parsed as an
  // absolute http URL (any other scheme, https included, fails).
  template <typename String>
  class URIComponents {
   public:
    explicit URIComponents(const String& url);
    virtual ~URIComponents() {}

    bool failed() const { return failed_; }
    const String& scheme() const { return scheme_; }
    const String& host() const { return host_; }
    int port() const { return port_; }
    // The scheme as written in the URL; path with query, as on the request line.
    const String& path() const { return path_; }

   private:
    String scheme_;
    String host_;
    String path_;
    int port_ = 0;
    bool failed_ = true;
  };

  // One GET of |url|. Spaces and control bytes in the URL are escaped
  // first (a URL holding a control byte is then refused: its path cannot be
  // taken apart). |headers| are added to the request (each name non-empty and made
  // of bytes 0x20 to 0x7F other than '"', else nothing is sent). |status|
  // receives the final status once one was read. True only for status 200
  // with the whole body read, which then replaces |response|; otherwise
  // |response| is left as it was. |timeout_ms| (0: kDefaultTimeoutMs) limits
  // the connect and every stall of the transfer.
  static bool httpGet(const std::string& url,
                      std::string* response,
                      const HeaderMap* headers,
                      int* status,
                      int timeout_ms);

  // How long one fetch may take.
  struct FetchLimits {
    // Each attempt's connect and stall limit (0: kDefaultTimeoutMs).
    int timeout_ms = 30000;
    // The whole fetch: connection, transfer and the retry together (0: twice
    // the attempt's limit).
    int deadline_ms = 60000;
    // When set, the fetch ends (failed) within about a second. Must outlive
    // the call.
    const std::atomic<bool>* cancel = nullptr;
    // The longest body taken; a longer answer is refused (the fetch fails,
    // and the log says so).
    size_t max_bytes = kMaxDocumentBytes;
  };

  // Why a fetch brought no whole 200 answer, as far as its caller tells
  // the user.
  enum class FetchFailure {
    kNone,  // it brought one
    // The network or the server: no connection, a time-out, another
    // status, a body cut short or refused for its length, a cancel.
    kNoAnswer,
    // The program had no descriptor left for the connection (EMFILE: its
    // own limit reached), or the system none (ENFILE): nothing was sent.
    kNoDescriptors,
  };

  // httpGet, and once more when it fails, both attempts within
  // |timeout_ms| each and twice that together.
  static bool httpGetWithRetry(const std::string& url,
                               std::string* response,
                               const HeaderMap* headers,
                               int* status,
                               int timeout_ms);
  // The same within |limits|; no retry once the deadline passed or the
  // fetch was cancelled. |failure| (when given) receives why the last
  // attempt failed, kNone on success.
  static bool httpGetWithRetry(const std::string& url,
                               std::string* response,
                               const HeaderMap* headers,
                               int* status,
                               const FetchLimits& limits,
                               FetchFailure* failure = nullptr);

  // The end of one fetch of httpGetManyWithRetry: the index of its URL, why
  // its last attempt failed, and the body of a whole 200 answer when
  // |failure| is kNone (null otherwise; the callee may take it).
  typedef std::function<void(size_t index, FetchFailure failure, std::string* body)>
      FetchDone;
  // httpGetWithRetry of every URL within |limits| each, at most
  // |max_in_flight| requests at once, all on the calling thread (one libcurl
  // multi handle; no thread is started). |done| runs on the calling thread
  // as each fetch ends, in no set order. Returns once every fetch ended.
  static void httpGetManyWithRetry(const std::vector<std::string>& urls,
                                   const FetchLimits& limits,
                                   size_t max_in_flight,
                                   const FetchDone& done);

  // POSTs |fields| and the file |path| as multipart/form-data, the file as
  // part |part_name|. Nothing is sent for invalid field names, or a missing,
  // unreadable or empty file. Result, |response| and |status| as httpGet.
  static bool httpPostFile(const std::string& url,
                           const base::string16& path,
                           const std::string& part_name,
                           const HeaderMap* fields,
                           std::string* response,
                           int* status,
                           int timeout_ms);

  // The whole file into |out|; |out| empty when it cannot be read.
  static void readFile(const base::string16& path, std::vector<char>* out);

  // Whether every name of |headers| may go into a request.
  static bool checkHeaders(const HeaderMap& headers);
};

// The MD5 of the file's bytes as 32 lower-case hexadecimal digits; empty when
// the file cannot be read whole.
std::string get_file_md5(const base::string16& path);

}  // namespace p2sp

#endif  // VUDOZ2IDEROVUVDELEGATE_P2SP_WININET_API_H_
