#include "vudoz2iderovuvdelegate/p2sp_wininet_api.h"

#include <curl/curl.h>
#include <stdio.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <random>

#include "base/file_path.h"
#include "base/file_util.h"
#include "base/logging.h"
#include "base/md5.h"
#include "base/utf_string_conversions.h"
#include "vudoz2iderovuvdelegate/p2sp_memorymapfile.h"

namespace p2sp {

const char WininetHelper::kUserAgent[] =
    "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/30.0.1599.14 Safari/537.360";

namespace {

// Room reserved up front for an announced body; the rest grows as it comes.
const size_t kInitialBodyReserve = 1024 * 1024;
const size_t kDigestBlock = 4096;

void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::string GetPart(CURLU* url, CURLUPart what, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(url, what, &text, flags) != CURLUE_OK)
    return std::string();
  std::string result = text;
  curl_free(text);
  return result;
}

}  // namespace

template <>
WininetHelper::URIComponents<std::string>::URIComponents(const std::string& url) {
  InitCurl();
  if (url.empty() || url.find('\0') != std::string::npos)
    return;
  std::unique_ptr<CURLU, CurlDeleter> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return;
  // The scheme as written: the request compares it exactly.
  scheme_ = url.substr(0, url.find(':'));
  host_ = GetPart(handle.get(), CURLUPART_HOST, 0);
  path_ = GetPart(handle.get(), CURLUPART_PATH, 0);
  const std::string query = GetPart(handle.get(), CURLUPART_QUERY, 0);
  if (!query.empty())
    path_ += "?" + query;
  port_ = atoi(GetPart(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str());
  failed_ = GetPart(handle.get(), CURLUPART_SCHEME, 0) != "http" || host_.empty();
}

namespace {

// |url| with every space, control byte and DEL written as its percent escape.
std::string EscapeUrl(const std::string& url) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) {
      escaped += '%';
      escaped += kHex[c >> 4];
      escaped += kHex[c & 15];
    } else {
      escaped += static_cast<char>(c);
    }
  }
  return escaped;
}

// What one transfer collects, shared with libcurl's callbacks.
struct Transfer {
  CURL* handle = nullptr;
  std::string body;
  bool refused = false;  // a body for a status other than 200, or too long
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  Transfer* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  long code = 0;
  curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200 || transfer->body.size() + length > WininetHelper::kMaxDocumentBytes) {
    transfer->refused = true;
    return 0;
  }
  if (transfer->body.empty()) {
    curl_off_t announced = -1;
    curl_easy_getinfo(transfer->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced > 0)
      transfer->body.reserve(std::min<uint64_t>(announced, kInitialBodyReserve));
  }
  transfer->body.append(data, length);
  return length;
}

// Sets the connect time-out and the stall limit: the transfer fails when
// less than one byte per second arrives for the whole time-out.
void SetTimeouts(CURL* handle, int timeout_ms) {
  const long ms = timeout_ms > 0 ? timeout_ms : WininetHelper::kDefaultTimeoutMs;
  if (curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, ms) != CURLE_OK)
    LOG(INFO) << "Could not unset send timeout, continuing...";
  if (curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L) != CURLE_OK ||
      curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, std::max(1L, (ms + 999) / 1000)) !=
          CURLE_OK)
    LOG(INFO) << "Could not unset receive timeout, continuing...";
}

// Runs one request to |url| (already checked) with |extra| header lines and,
// when |post_body| is given, that body as a POST. Result, |response| and
// |status| as WininetHelper::httpGet.
bool Perform(const std::string& url,
             const std::vector<std::string>& extra,
             const std::string* post_body,
             std::string* response,
             int* status,
             int timeout_ms) {
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle)
    return false;
  CURL* h = handle.get();
  Transfer transfer;
  transfer.handle = h;
  std::unique_ptr<curl_slist, CurlDeleter> lines;
  for (const std::string& line : extra) {
    curl_slist* appended = curl_slist_append(lines.get(), line.c_str());
    if (!appended)
      return false;
    lines.release();
    lines.reset(appended);
  }

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, WininetHelper::kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
  curl_easy_setopt(h, CURLOPT_USERAGENT, WininetHelper::kUserAgent);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(WininetHelper::kMaxDocumentBytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, lines.get());
  if (post_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(post_body->size()));
  }
  SetTimeouts(h, timeout_ms);

  const CURLcode result = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (status && code != 0)
    *status = static_cast<int>(code);
  if (result != CURLE_OK || code != 200 || transfer.refused)
    return false;
  curl_off_t announced = -1;
  curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (announced >= 0 && static_cast<uint64_t>(announced) != transfer.body.size())
    return false;
  if (response)
    response->swap(transfer.body);
  return true;
}

// The header lines "name:value" of |headers|, in key order.
std::vector<std::string> HeaderLines(const WininetHelper::HeaderMap* headers) {
  std::vector<std::string> lines;
  if (headers) {
    for (const auto& header : *headers)
      lines.push_back(header.first + ":" + header.second);
  }
  return lines;
}

// Checks the URL and names, and gives the URL to request; false when nothing
// may be sent.
bool PrepareRequest(const std::string& url,
                    const WininetHelper::HeaderMap* names,
                    std::string* request_url) {
  if (names && !WininetHelper::checkHeaders(*names))
    return false;
  const std::string escaped = EscapeUrl(url);
  WininetHelper::URIComponents<std::string> parts(escaped);
  if (parts.failed() || parts.scheme() != "http")
    return false;
  *request_url = escaped;
  return true;
}

std::string Boundary() {
  thread_local std::minstd_rand generator(std::random_device{}());
  std::uniform_int_distribution<int> number(0, 32767);
  char text[17];
  snprintf(text, sizeof(text), "%08X%08X", number(generator), number(generator));
  return std::string(27, '-') + text;
}

}  // namespace

bool WininetHelper::checkHeaders(const HeaderMap& headers) {
  for (const auto& header : headers) {
    if (header.first.empty())
      return false;
    for (char c : header.first) {
      if (c < 0x20 || c == '"')  // bytes from 0x80 on are negative
        return false;
    }
  }
  return true;
}

bool WininetHelper::httpGet(const std::string& url,
                            std::string* response,
                            const HeaderMap* headers,
                            int* status,
                            int timeout_ms) {
  std::string request_url;
  if (!PrepareRequest(url, headers, &request_url))
    return false;
  return Perform(request_url, HeaderLines(headers), nullptr, response, status,
                 timeout_ms);
}

bool WininetHelper::httpGetWithRetry(const std::string& url,
                                     std::string* response,
                                     const HeaderMap* headers,
                                     int* status,
                                     int timeout_ms) {
  return httpGet(url, response, headers, status, timeout_ms) ||
         httpGet(url, response, headers, status, timeout_ms);
}

bool WininetHelper::httpPostFile(const std::string& url,
                                 const base::string16& path,
                                 const std::string& part_name,
                                 const HeaderMap* fields,
                                 std::string* response,
                                 int* status,
                                 int timeout_ms) {
  std::string request_url;
  if (!PrepareRequest(url, fields, &request_url))
    return false;
  std::vector<char> file;
  readFile(path, &file);
  const std::string file_name = base::WideToUTF8(path);
  if (file.empty() || file_name.empty())
    return false;

  const std::string boundary = Boundary();
  std::string body;
  if (fields) {
    for (const auto& field : *fields) {
      body += "--" + boundary + "\r\n";
      body += "Content-Disposition: form-data; name=\"" + field.first + "\"\r\n\r\n";
      body += field.second + "\r\n";
    }
  }
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"" + part_name + "\"; filename=\"" +
          file_name + "\"\r\n";
  body += "Content-Type: application/octet-stream\r\n\r\n";
  body.append(file.data(), file.size());
  body += "\r\n--" + boundary + "--\r\n";

  const std::vector<std::string> lines = {"Content-Type:multipart/form-data; boundary=" +
                                          boundary};
  return Perform(request_url, lines, &body, response, status, timeout_ms);
}

void WininetHelper::readFile(const base::string16& path, std::vector<char>* out) {
  out->clear();
  std::string contents;
  if (base::file_util::ReadFileToString(base::FilePath(path), &contents))
    out->assign(contents.begin(), contents.end());
}

std::string get_file_md5(const base::string16& path) {
  memorymapfile file;
  if (!file.open(path.c_str(), true))
    return std::string();
  const uint64_t size = file.size();
  base::MD5Context context;
  base::MD5Init(&context);
  char buffer[kDigestBlock];
  uint64_t total = 0;
  while (total < size) {
    const uint32_t count = file.read(total, buffer, kDigestBlock);
    total += count;
    if (count != kDigestBlock && total != size)
      return std::string();
    base::MD5Update(&context, base::StringSlice(buffer, count));
  }
  base::MD5Digest digest;
  base::MD5Final(&digest, &context);
  return base::MD5DigestToHex(digest);
}

}  // namespace p2sp
