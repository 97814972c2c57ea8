#include "engineWinSockHelper.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/logging.h"
#include "base/utf_string_conversions.h"
#include "platform/close_on_exec_socket.h"
#include "platform/network_interfaces.h"

namespace Engine {
namespace WinSockHelper {

namespace {

typedef std::chrono::steady_clock Clock;

const char kUserAgent[] =
    "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/30.0.1599.14 Safari/537.36";
const char kAllowedProtocols[] = "http,https";
const char kMultipartContentTypePrefix[] = "Content-Type: multipart/form-data; boundary=";

const size_t kMaxSchemeUnits = 31;
const size_t kMaxHostUnits = 255;
const size_t kMaxPathUnits = 2047;
// Room reserved for a body before its bytes arrive, whatever length the
// server announces; the body grows with the data beyond it.
const size_t kInitialBodyReserve = 64 * 1024;
// Longest wait in one poll of the transfer loop.
const int kPollSliceMs = 1000;

void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

template <typename T, void (*Free)(T*)>
class ScopedCurl {
 public:
  explicit ScopedCurl(T* handle) : handle_(handle) {}
  ~ScopedCurl() {
    if (handle_)
      Free(handle_);
  }
  ScopedCurl(const ScopedCurl&) = delete;
  ScopedCurl& operator=(const ScopedCurl&) = delete;
  T* get() const { return handle_; }

 private:
  T* handle_;
};

void FreeEasy(CURL* handle) {
  curl_easy_cleanup(handle);
}
void FreeMulti(CURLM* handle) {
  curl_multi_cleanup(handle);
}
void FreeUrl(CURLU* handle) {
  curl_url_cleanup(handle);
}
void FreeList(curl_slist* list) {
  curl_slist_free_all(list);
}
typedef ScopedCurl<CURL, FreeEasy> ScopedEasy;
typedef ScopedCurl<CURLM, FreeMulti> ScopedMulti;
typedef ScopedCurl<CURLU, FreeUrl> ScopedUrl;

// The parts of a URL and the URL as it is handed to the transfer (escaped,
// without user name and password).
struct ParsedUrl {
  std::string scheme;  // as written
  std::string host;
  std::string path;  // decoded, with "?" and the decoded query
  INTERNET_PORT port = 0;
  std::string request_url;
};

bool GetUrlPart(CURLU* url, CURLUPart what, unsigned flags, std::string* out) {
  char* text = nullptr;
  if (curl_url_get(url, what, &text, flags) != CURLUE_OK)
    return false;
  out->assign(text);
  curl_free(text);
  return true;
}

bool ParseUrl(const base::string16& url, ParsedUrl* parsed) {
  InitCurl();
  std::string text = base::WideToUTF8(url);
  if (text.empty() || text.find('\0') != std::string::npos)
    return false;
  ScopedUrl handle(curl_url());
  if (!handle.get() || curl_url_set(handle.get(), CURLUPART_URL, text.c_str(),
                                    CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE |
                                        CURLU_URLENCODE) != CURLUE_OK)
    return false;

  ParsedUrl result;
  result.scheme = text.substr(0, text.find(':'));
  std::string query;
  if (!GetUrlPart(handle.get(), CURLUPART_HOST, CURLU_URLDECODE, &result.host) ||
      !GetUrlPart(handle.get(), CURLUPART_PATH, CURLU_URLDECODE, &result.path))
    return false;
  if (GetUrlPart(handle.get(), CURLUPART_QUERY, CURLU_URLDECODE, &query))
    result.path += "?" + query;
  std::string port;
  if (GetUrlPart(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT, &port))
    result.port = static_cast<INTERNET_PORT>(atoi(port.c_str()));
  if (base::UTF8ToWide(result.scheme).size() > kMaxSchemeUnits ||
      base::UTF8ToWide(result.host).size() > kMaxHostUnits ||
      base::UTF8ToWide(result.path).size() > kMaxPathUnits)
    return false;

  curl_url_set(handle.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(handle.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(handle.get(), CURLUPART_FRAGMENT, nullptr, 0);
  if (!GetUrlPart(handle.get(), CURLUPART_URL, 0, &result.request_url))
    return false;
  *parsed = result;
  return true;
}

// What one transfer learns, shared with libcurl's callbacks.
struct Exchange {
  CURL* handle = nullptr;
  std::string body;
  bool body_refused = false;  // a status other than 200, or a body too long
  size_t header_bytes = 0;    // of the current response
  bool connected = false;
  Clock::time_point last_activity;
  curl_off_t downloaded = 0;
  curl_off_t uploaded = 0;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  Exchange* exchange = static_cast<Exchange*>(user);
  size_t length = size * count;
  exchange->last_activity = Clock::now();
  if (length >= 5 && memcmp(data, "HTTP/", 5) == 0)
    exchange->header_bytes = 0;  // a new response (after a redirect or a 100)
  exchange->header_bytes += length;
  if (exchange->header_bytes > kMaxResponseHeaderBytes)
    return 0;
  return length;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  Exchange* exchange = static_cast<Exchange*>(user);
  size_t length = size * count;
  exchange->last_activity = Clock::now();
  long code = 0;
  curl_easy_getinfo(exchange->handle, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200 || exchange->body.size() + length > kMaxResponseBodyBytes) {
    exchange->body_refused = true;
    return 0;
  }
  if (exchange->body.empty()) {
    curl_off_t announced = -1;
    curl_easy_getinfo(exchange->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced > 0)
      exchange->body.reserve(std::min<uint64_t>(announced, kInitialBodyReserve));
  }
  exchange->body.append(data, length);
  return length;
}

int OnProgress(void* user,
               curl_off_t download_total,
               curl_off_t downloaded,
               curl_off_t upload_total,
               curl_off_t uploaded) {
  Exchange* exchange = static_cast<Exchange*>(user);
  if (downloaded != exchange->downloaded || uploaded != exchange->uploaded) {
    exchange->downloaded = downloaded;
    exchange->uploaded = uploaded;
    exchange->last_activity = Clock::now();
  }
  return 0;
}

int OnConnected(void* user, char*, char*, int, int) {
  Exchange* exchange = static_cast<Exchange*>(user);
  exchange->connected = true;
  exchange->last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// Connections are close-on-exec: started programs never inherit them.
curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* address) {
  return platform::OpenSocketDescriptor(address->family, address->socktype,
                                        address->protocol);
}

void SetCommonOptions(CURL* handle, const ParsedUrl& url, Exchange* exchange) {
  curl_easy_setopt(handle, CURLOPT_URL, url.request_url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(kConnectTimeoutMs));
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(kMaxResponseBodyBytes));
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, exchange);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, exchange);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, exchange);
  curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, OnConnected);
  curl_easy_setopt(handle, CURLOPT_PREREQDATA, exchange);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
}

// Runs the prepared transfer to its end, or until the peer has been silent
// for |silence_ms| once connected. True when it completed without error.
bool RunTransfer(CURL* handle, Exchange* exchange, DWORD silence_ms) {
  ScopedMulti multi(curl_multi_init());
  if (!multi.get() || curl_multi_add_handle(multi.get(), handle) != CURLM_OK)
    return false;
  const auto silence_limit = std::chrono::milliseconds(silence_ms);
  exchange->last_activity = Clock::now();
  bool completed = false;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK)
      break;
    if (running == 0) {
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
        if (message->msg == CURLMSG_DONE)
          completed = message->data.result == CURLE_OK;
      }
      break;
    }
    int wait_ms = kPollSliceMs;
    if (exchange->connected) {
      auto silent = Clock::now() - exchange->last_activity;
      if (silent >= silence_limit)
        break;
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(silence_limit - silent);
      wait_ms = std::max<int>(1, std::min<int64_t>(wait_ms, left.count() + 1));
    }
    if (curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr) != CURLM_OK)
      break;
  }
  curl_multi_remove_handle(multi.get(), handle);
  return completed;
}

// Sends the prepared request and reads the answer; the shared tail of the GET
// and the POST.
bool FinishExchange(CURL* handle,
                    Exchange* exchange,
                    const DWORD* timeoutMs,
                    std::string* body,
                    int* status) {
  DWORD silence_ms = timeoutMs && *timeoutMs ? *timeoutMs : kDefaultTimeoutMs;
  bool completed = RunTransfer(handle, exchange, silence_ms);
  long code = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
  if (status)
    *status = static_cast<int>(code);
  if (!completed || code != 200 || exchange->body_refused)
    return false;
  curl_off_t announced = -1;
  curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (announced >= 0 && static_cast<uint64_t>(announced) != exchange->body.size())
    return false;
  if (body)
    body->swap(exchange->body);
  return true;
}

bool IsHttpScheme(const std::string& scheme) {
  return scheme == "http" || scheme == "https";
}

// A file name inside a quoted header parameter: no quote, no control byte.
bool IsQuotableFileName(const std::string& name) {
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '"')
      return false;
  }
  return true;
}

}  // namespace

bool httpGet(const base::string16& url,
             const FormFields& fields,
             const DWORD* timeoutMs,
             std::string* body,
             int* status) {
  if (status)
    *status = 0;
  if (!isValidFormFields(fields))
    return false;
  ParsedUrl parsed;
  if (!ParseUrl(url, &parsed) || !IsHttpScheme(parsed.scheme))
    return false;

  ScopedEasy handle(curl_easy_init());
  if (!handle.get())
    return false;
  Exchange exchange;
  exchange.handle = handle.get();
  SetCommonOptions(handle.get(), parsed, &exchange);
  curl_easy_setopt(handle.get(), CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle.get(), CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
  return FinishExchange(handle.get(), &exchange, timeoutMs, body, status);
}

bool httpPostFile(const base::string16& url,
                  const FormFields& fields,
                  const base::string16& filePath,
                  const base::string16& partName,
                  const DWORD* timeoutMs,
                  std::string* response,
                  int* status) {
  if (status)
    *status = 0;
  if (!isValidFormFields(fields))
    return false;
  ParsedUrl parsed;
  if (!ParseUrl(url, &parsed) || !IsHttpScheme(parsed.scheme))
    return false;
  base::string16 boundary = makeBoundary();
  std::string request_body;
  if (!buildMultipartBody(fields, filePath, partName, boundary, &request_body))
    return false;

  ScopedEasy handle(curl_easy_init());
  if (!handle.get())
    return false;
  std::string content_type = base::WideToUTF8(makeMultipartContentType(boundary));
  curl_slist* headers = curl_slist_append(nullptr, content_type.c_str());
  // libcurl would otherwise ask for "100 Continue" before sending a large body.
  curl_slist* with_expect = headers ? curl_slist_append(headers, "Expect:") : nullptr;
  ScopedCurl<curl_slist, FreeList> header_list(with_expect ? with_expect : headers);
  if (!with_expect)
    return false;

  Exchange exchange;
  exchange.handle = handle.get();
  SetCommonOptions(handle.get(), parsed, &exchange);
  curl_easy_setopt(handle.get(), CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(handle.get(), CURLOPT_POST, 1L);
  curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDS, request_body.data());
  curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(request_body.size()));
  return FinishExchange(handle.get(), &exchange, timeoutMs, response, status);
}

std::string getLocalIp() {
  std::vector<platform::NetworkInterface> interfaces;
  if (!platform::GetNetworkInterfaces(&interfaces)) {
    LOG(INFO) << "Get Local IP error : " << strerror(errno);
    return std::string();
  }
  for (bool need_carrier : {true, false}) {
    for (const platform::NetworkInterface& device : interfaces) {
      if (!device.up || device.loopback || (need_carrier && !device.running))
        continue;
      for (uint32_t address : device.ipv4_addresses) {
        if (address != 0 && !platform::IsLoopbackIPv4(address))
          return ipv4ToString(address);
      }
    }
  }
  return std::string();
}

std::string getMacAddress(const std::string& ip) {
  std::vector<platform::NetworkInterface> interfaces;
  if (!platform::GetNetworkInterfaces(&interfaces))
    return std::string();
  std::string result;
  for (const platform::NetworkInterface& device : interfaces) {
    if (!device.loopback && !device.ipv4_addresses.empty() &&
        !device.hardware_address.empty() &&
        ipv4ToString(device.ipv4_addresses.front()) == ip)
      result = hardwareAddressToText(device.hardware_address);
  }
  return result;
}

std::string hardwareAddressToText(const std::vector<uint8_t>& address) {
  // Adapter records hold at most 8 bytes; the value of 8 bytes wraps as a
  // signed 64-bit number does.
  const size_t kMaxHardwareBytes = 8;
  uint64_t accumulator = 0;
  size_t count = std::min(address.size(), kMaxHardwareBytes);
  for (size_t i = 0; i < count; ++i)
    accumulator = (accumulator + address[i]) << 8;
  return std::to_string(static_cast<int64_t>(accumulator) >> 8);
}

bool isInternetConnected(DWORD* flags) {
  DWORD state = 0;
  std::vector<platform::NetworkInterface> interfaces;
  if (platform::GetNetworkInterfaces(&interfaces)) {
    for (const platform::NetworkInterface& device : interfaces) {
      if (!device.up || !device.running || device.loopback)
        continue;
      bool has_address = false;
      for (uint32_t address : device.ipv4_addresses)
        has_address |= address != 0 && !platform::IsLoopbackIPv4(address);
      for (const auto& address : device.ipv6_addresses)
        has_address |= !platform::IsLocalOnlyIPv6(address);
      if (has_address)
        state = kInternetConnectionLan;
    }
  }
  if (flags)
    *flags = state;
  return state != 0;
}

bool crackUrl(const base::string16& url,
              base::string16* scheme,
              base::string16* host,
              base::string16* path,
              INTERNET_PORT* port) {
  ParsedUrl parsed;
  if (!ParseUrl(url, &parsed))
    return false;
  *scheme = base::UTF8ToWide(parsed.scheme);
  *host = base::UTF8ToWide(parsed.host);
  *path = base::UTF8ToWide(parsed.path);
  *port = parsed.port;
  return true;
}

bool isValidFormFieldKey(const base::string16& key) {
  if (key.empty())
    return false;
  for (base::char16 unit : key) {
    if (unit < 0x20 || unit > 0x7F || unit == 0x22)
      return false;
  }
  return true;
}

bool isValidFormFields(const FormFields& fields) {
  for (const auto& field : fields) {
    if (!isValidFormFieldKey(field.first))
      return false;
  }
  return true;
}

base::string16 makeBoundary() {
  char text[44];
  unsigned first = static_cast<unsigned>(rand());
  unsigned second = static_cast<unsigned>(rand());
  snprintf(text, sizeof(text), "%s%08X%08X", "---------------------------", first,
           second);
  return base::UTF8ToWide(text);
}

base::string16 makeMultipartContentType(const base::string16& boundary) {
  return base::UTF8ToWide(kMultipartContentTypePrefix) + boundary;
}

void readFileBytes(const base::string16& path, std::vector<char>* bytes) {
  bytes->clear();
  std::string name = base::WideToUTF8(path);
  if (name.empty() || name.find('\0') != std::string::npos)
    return;
  int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return;
  struct stat info;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    bytes->resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < bytes->size()) {
      ssize_t n = read(fd, bytes->data() + done, bytes->size() - done);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0) {
        bytes->clear();
        break;
      }
      if (n == 0)
        break;
      done += n;
    }
    if (!bytes->empty())
      bytes->resize(done);
  }
  close(fd);
}

bool buildMultipartBody(const FormFields& fields,
                        const base::string16& filePath,
                        const base::string16& partName,
                        const base::string16& boundary,
                        std::string* body) {
  static const char kCrLf[] = "\r\n";
  static const char kDisposition[] = "Content-Disposition: form-data; name=\"";
  std::vector<char> bytes;
  readFileBytes(filePath, &bytes);
  if (bytes.empty())
    return false;
  std::string delimiter = base::WideToUTF8(boundary);
  if (delimiter.empty())
    return false;

  body->clear();
  for (const auto& field : fields) {
    *body += "--" + delimiter + kCrLf;
    *body += kDisposition + base::WideToUTF8(field.first) + "\"" + kCrLf + kCrLf;
    *body += base::WideToUTF8(field.second) + kCrLf;
  }

  std::string file_name = base::WideToUTF8(filePath);
  if (file_name.empty() || !IsQuotableFileName(file_name) ||
      !isValidFormFieldKey(partName))
    return false;
  std::string part_name = base::WideToUTF8(partName);
  *body += "--" + delimiter + kCrLf;
  *body += kDisposition + part_name + "\"; filename=\"" + file_name + "\"" + kCrLf;
  *body += std::string("Content-Type: application/octet-stream") + kCrLf + kCrLf;
  body->append(bytes.data(), bytes.size());
  *body += kCrLf;
  *body += "--" + delimiter + "--" + kCrLf;
  return true;
}

unsigned resolveIPv4(const char* name) {
  if (!name)
    return 0;
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &list) != 0 || !list)
    return 0;
  unsigned address =
      ntohl(reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(list);
  return address;
}

std::string ipv4ToString(unsigned address) {
  char text[16];
  snprintf(text, sizeof(text), "%u.%u.%u.%u", (address >> 24) & 0xFF,
           (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
  return text;
}

}  // namespace WinSockHelper
}  // namespace Engine
