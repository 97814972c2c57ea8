/*
 * Performs the reporter's HTTP GET and a multipart file upload on top of the platform client. Both
 * requests take the same path: names are checked, then the URL, then the options are built and the
 * request is run, and Finish() reduces the answer to a bool. When a check fails, the function
 * returns false before any request is made. Reading a file into memory is a separate helper that
 * uses no network.
 */
#include "log_service/wininet_helper.h"

#include <chrono>

#include "base/file_path.h"
#include "base/file_util.h"
#include "base/utf_string_conversions.h"
#include "platform/http_client.h"

namespace log_service {
namespace WininetHelper {

const char kUserAgent[] =
    "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/30.0.1599.14 Safari/537.36";

template <>
URIComponents<std::string>::URIComponents(const std::string& url) {
  // failed_ is cleared only after every part has been copied, so a URL that cannot be parsed
  // returns early without being marked as good.
  platform::UrlParts parts;
  if (!platform::CrackUrl(url, &parts))
    return;
  scheme_ = parts.scheme;
  host_ = parts.host;
  user_ = parts.user;
  password_ = parts.password;
  path_ = parts.path;
  extra_ = parts.extra;
  port_ = parts.port;
  failed_ = false;
}

namespace {

platform::HttpOptions OptionsFor(int timeout_ms) {
  platform::HttpOptions options;
  options.user_agent = kUserAgent;
  options.http_1_0 = true;
  // Zero or a negative value keeps the client's own default time-out.
  if (timeout_ms > 0)
    options.timeout = std::chrono::milliseconds(timeout_ms);
  return options;
}

// The parsed URL when it may be requested: http, or https, written exactly
// so.
bool IsRequestableUrl(const std::string& url) {
  URIComponents<std::string> parts(url);
  return !parts.failed() && (parts.scheme() == "http" || parts.scheme() == "https");
}

// Status out, and the body handed over only for a complete 200.
bool Finish(platform::HttpResult result,
            platform::HttpResponse* answer,
            std::string* response,
            int* status) {
  // A status of 0 leaves the caller's value alone. A 404 stores 404, returns false and leaves
  // *response untouched; a 200 whose transfer failed stores 200 and still returns false.
  if (status != nullptr && answer->status != 0)
    *status = answer->status;
  if (result != platform::HttpResult::kOk || answer->status != 200)
    return false;
  if (response != nullptr)
    response->swap(answer->body);
  return true;
}

}  // namespace

// Names must be non-empty printable ASCII without a double quote. A line break (0x0D, 0x0A) would
// otherwise end the header line, and a quote would end the quoted field name in a multipart form.
bool IsValidHeaderMap(const HeaderMap& headers) {
  for (const auto& header : headers) {
    if (header.first.empty())
      return false;
    for (unsigned char c : header.first) {
      if (c < 0x20 || c > 0x7E || c == '"')
        return false;
    }
  }
  return true;
}

bool httpGet(const std::string& url,
             std::string* response,
             const HeaderMap* headers,
             int* status,
             int timeout_ms,
             int total_timeout_ms,
             const std::atomic<bool>* cancel) {
  if (headers != nullptr && !IsValidHeaderMap(*headers))
    return false;
  if (!IsRequestableUrl(url))
    return false;
  platform::HttpOptions options = OptionsFor(timeout_ms);
  // Passed on as given, 0 included, unlike timeout_ms.
  options.total_timeout = std::chrono::milliseconds(total_timeout_ms);
  // Only the pointer is handed over, which is how a flag raised by stop() reaches a GET already
  // running; the flag must outlive this call.
  options.cancel = cancel;
  if (headers != nullptr)
    options.headers.assign(headers->begin(), headers->end());
  platform::HttpResponse answer;
  const platform::HttpResult result = platform::HttpGet(url, options, &answer);
  return Finish(result, &answer, response, status);
}

bool httpPostFile(const std::string& url,
                  const base::string16& path,
                  const std::string& part_name,
                  const HeaderMap* fields,
                  std::string* response,
                  int* status,
                  int timeout_ms) {
  if (fields != nullptr && !IsValidHeaderMap(*fields))
    return false;
  if (!IsRequestableUrl(url))
    return false;
  platform::MultipartForm form;
  // The file is attached before anything is sent, so a failure here returns false without
  // contacting the server.
  if (!platform::AttachMultipartFile(base::WideToUTF8(path), part_name, &form))
    return false;
  if (fields != nullptr)
    form.fields.assign(fields->begin(), fields->end());
  platform::HttpResponse answer;
  const platform::HttpResult result =
      platform::HttpPostMultipart(url, OptionsFor(timeout_ms), form, &answer);
  return Finish(result, &answer, response, status);
}

// Earlier contents of *bytes are dropped first, so a file that cannot be read leaves it empty,
// just as an empty file does.
void readFile(const base::string16& path, std::vector<char>* bytes) {
  bytes->clear();
  std::string contents;
  if (base::file_util::ReadFileToString(base::FilePath(path), &contents))
    bytes->assign(contents.begin(), contents.end());
}

}  // namespace WininetHelper
}  // namespace log_service
