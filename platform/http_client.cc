/*
 * Performs HTTP requests through libcurl and handles the texts around them. Single and batched
 * requests share Prepare, which checks a request and sets its handle up, and Conclude, which turns
 * libcurl's code into a result; in between, callbacks fill the Exchange and the caller's response.
 * HttpGetBatch drives several transfers on the thread that calls Run and reports through done
 * callbacks. Further functions build multipart forms, split URLs and escape request text. Whatever
 * libcurl gets by address must stay in place until its transfer ends.
 */
#include "platform/http_client.h"

#include <ctype.h>
#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <random>

#include "platform/close_on_exec_socket.h"

namespace platform {

namespace {

const char kAllowedProtocols[] = "http,https";
// Applies to one answer at a time, since OnHeader restarts its count at a status line.
const size_t kMaxHeaderBytes = 256 * 1024;
// Room reserved for a body before its bytes arrive, whatever length the
// server announces; the body grows with the data beyond it.
const size_t kInitialBodyReserve = 64 * 1024;

// libcurl's global set-up has to come before the first handle or URL parser made here; call_once
// makes threads that arrive together wait until it is done.
void InitializeCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
typedef std::unique_ptr<CURL, EasyDeleter> ScopedEasy;
typedef std::unique_ptr<curl_slist, ListDeleter> ScopedList;

// What one transfer gathers through libcurl's callbacks.
struct Exchange {
  CURL* handle = nullptr;
  HttpResponse* response = nullptr;
  size_t max_body_bytes = 0;
  // Header bytes of the current answer, with its status line and line ends.
  size_t header_bytes = 0;
  // Set by the callback that stops the transfer, because libcurl then reports only a general write
  // error.
  bool too_large = false;
  // Null when the request cannot be cancelled. The flag is read through this pointer during the
  // transfer and so must outlive it.
  const std::atomic<bool>* cancel = nullptr;
  // Set by OnProgress or, in a batch, by EndCancelled.
  bool cancelled = false;
  // Set once libcurl asked for a socket: the host's name was resolved.
  bool socket_opened = false;
  // The errno of the last socket that could not be opened.
  int socket_error = 0;
};

// Strips spaces and tabs at both ends and line ends at the back, so " text\r\n" gives "text". A
// range of blanks alone gives an empty string.
std::string Trim(const char* begin, const char* end) {
  while (begin < end && (*begin == ' ' || *begin == '\t'))
    ++begin;
  while (end > begin &&
         (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r' || end[-1] == '\n'))
    --end;
  return std::string(begin, end);
}

// libcurl passes one whole header line per call; a return value other than its length aborts the
// transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  Exchange* exchange = static_cast<Exchange*>(user);
  const size_t length = size * count;
  if (length >= 5 && memcmp(data, "HTTP/", 5) == 0) {
    // A new answer (after a redirect or an interim 1xx) starts over.
    exchange->header_bytes = 0;
    exchange->response->headers.clear();
  }
  exchange->header_bytes += length;
  if (exchange->header_bytes > kMaxHeaderBytes) {
    exchange->too_large = true;
    return 0;
  }
  const char* end = data + length;
  const char* colon = static_cast<const char*>(memchr(data, ':', length));
  // A line without a colon, such as the blank one that ends the headers, is counted but not kept.
  // The first colon splits the line, so a value may hold more of them. Repeated names stay
  // separate entries in order of arrival.
  if (colon != nullptr && colon != data)
    exchange->response->headers.emplace_back(Trim(data, colon), Trim(colon + 1, end));
  return length;
}

// Gets the body in pieces, in order. The limit is checked before a piece is added, so the body
// never grows past it: with a limit of 100 and 90 bytes held, a piece of 10 fits and a piece of 11
// stops the transfer.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  Exchange* exchange = static_cast<Exchange*>(user);
  const size_t length = size * count;
  std::string& body = exchange->response->body;
  if (body.size() + length > exchange->max_body_bytes) {
    exchange->too_large = true;
    return 0;
  }
  if (body.empty())
    body.reserve(std::min(exchange->max_body_bytes, kInitialBodyReserve));
  body.append(data, length);
  return length;
}

// Called often while data moves and about once a second while it does not.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  Exchange* exchange = static_cast<Exchange*>(user);
  if (exchange->cancel == nullptr || !exchange->cancel->load())
    return 0;
  exchange->cancelled = true;
  // A nonzero result makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
  return 1;
}

// Sockets are close-on-exec like every descriptor the program opens.
curl_socket_t OpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  Exchange* exchange = static_cast<Exchange*>(user);
  // Set before the attempt, so that a socket that fails to open counts too: the name look-up is
  // over either way.
  exchange->socket_opened = true;
  const int fd =
      OpenSocketDescriptor(address->family, address->socktype, address->protocol);
  if (fd < 0) {
    // Saved at once, as later calls may overwrite errno before Conclude looks at it.
    exchange->socket_error = errno;
    return CURL_SOCKET_BAD;
  }
  return fd;
}

// The characters HTTP allows in a header name: visible ASCII without the separators listed here.
bool IsTokenCharacter(unsigned char c) {
  return c > 0x20 && c < 0x7F && !strchr("\"(),/:;<=>?@[\\]{}", c);
}

// A line break in a value would start another header line, and a zero byte would cut the line when
// it is passed on as a C string, so both are refused.
bool IsValidHeader(const std::string& name, const std::string& value) {
  if (name.empty())
    return false;
  for (unsigned char c : name) {
    if (!IsTokenCharacter(c))
      return false;
  }
  // The explicit length of 3 keeps the zero byte in the set; without it the set would end after
  // the line feed.
  return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// libcurl would guess a scheme for a URL without one: refuse that.
bool HasHttpScheme(const std::string& url) {
  const size_t end = url.find("://");
  if (end == std::string::npos)
    return false;
  std::string scheme = url.substr(0, end);
  for (char& c : scheme)
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https";
}

// True for text that can stand between double quotes in a header line without ending the quotes or
// the line.
bool IsQuotable(const std::string& text) {
  return text.find_first_of("\"\r\n") == std::string::npos;
}

// The flags are read before the code, because a stop asked for by a callback shows in the code
// only as a general write or abort error. A body or header that is too large wins over a cancel.
HttpResult ResultOf(CURLcode code, const Exchange& exchange) {
  if (exchange.too_large)
    return HttpResult::kTooLarge;
  if (exchange.cancelled)
    return HttpResult::kCancelled;
  switch (code) {
    case CURLE_OK:
      return HttpResult::kOk;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return HttpResult::kInvalidRequest;
    // These arise before a connection exists. A connection attempt that runs out of time ends with
    // CURLE_OPERATION_TIMEDOUT instead and so gives kTimedOut.
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return HttpResult::kConnectFailed;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpResult::kTimedOut;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpResult::kTooLarge;
    case CURLE_PARTIAL_FILE:
      return HttpResult::kTruncated;
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpResult::kTooManyRedirects;
    default:
      return HttpResult::kFailed;
  }
}

// One request's transfer: its handle, its header list and what libcurl's
// callbacks gather. Set up by Prepare, read by Conclude.
struct Transfer {
  // Neither copied nor moved, since Prepare gives libcurl the address of the exchange member.
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  ScopedEasy easy;
  // libcurl uses this list without copying it, so it has to live as long as the transfer.
  ScopedList headers;
  Exchange exchange;
};

// Sets |transfer| up for one request of |url| answered into |response|;
// |content_type| and |body| only for a POST (|body| must outlive the
// transfer). kOk when it may be performed; anything else ends it unsent.
HttpResult Prepare(const std::string& url,
                   const HttpOptions& options,
                   const std::string* content_type,
                   const std::string* body,
                   HttpResponse* response,
                   Transfer* transfer) {
  *response = HttpResponse();
  // libcurl receives the URL as a C string, which a zero byte would cut short.
  if (url.find('\0') != std::string::npos || !HasHttpScheme(url))
    return HttpResult::kInvalidRequest;
  ScopedList& headers = transfer->headers;
  // curl_slist_append returns the head of the list, which is the old pointer unless the list was
  // empty. Ownership is released first because reset() with the same pointer would free the list
  // just extended. On failure the old list stays owned and is freed with the transfer.
  auto add_header = [&headers](const std::string& line) {
    curl_slist* list = curl_slist_append(headers.get(), line.c_str());
    if (list == nullptr)
      return false;
    headers.release();
    headers.reset(list);
    return true;
  };
  for (const auto& header : options.headers) {
    if (!IsValidHeader(header.first, header.second))
      return HttpResult::kInvalidRequest;
    if (!add_header(header.first + ": " + header.second))
      return HttpResult::kFailed;
  }
  if (content_type != nullptr) {
    // "Expect:" without a value removes the header that libcurl may add to a larger post, which
    // would hold the body back until an interim 100 answer or a short wait.
    if (!IsValidHeader("Content-Type", *content_type) ||
        !add_header("Content-Type: " + *content_type) || !add_header("Expect:"))
      return HttpResult::kInvalidRequest;
  }

  InitializeCurlOnce();
  transfer->easy.reset(curl_easy_init());
  if (!transfer->easy)
    return HttpResult::kFailed;
  CURL* easy = transfer->easy.get();
  Exchange& exchange = transfer->exchange;
  exchange.handle = easy;
  exchange.response = response;
  exchange.max_body_bytes = options.max_body_bytes;
  exchange.cancel = options.cancel;
  // A request cancelled beforehand ends here, before any connection is tried.
  if (exchange.cancel != nullptr && exchange.cancel->load())
    return HttpResult::kCancelled;

  // At least 1 ms, since libcurl takes 0 as its own default. The silence limit counts whole
  // seconds and is rounded up: 1500 ms gives (1500 + 999) / 1000 = 2.
  const long timeout_ms = std::max<long>(1, static_cast<long>(options.timeout.count()));
  const long silence_seconds = std::max<long>(1, (timeout_ms + 999) / 1000);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  // Holds redirect targets to the same schemes as the first URL.
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
  // With no redirects allowed, a 3xx answer is handed back as an ordinary answer instead of ending
  // in kTooManyRedirects.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, options.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
  if (!options.user_agent.empty())
    curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   options.http_1_0 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
  // Keeps libcurl from using signals for timeouts, which do not suit a process with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  // Less than 1 byte per second over silence_seconds ends the transfer as timed out. A slow
  // transfer that keeps moving may go on without end unless total_timeout is set.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, silence_seconds);
  if (options.total_timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(options.total_timeout.count()));
  }
  // libcurl leaves progress calls off by default, so NOPROGRESS has to be 0 for OnProgress to run.
  if (exchange.cancel != nullptr) {
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  }
  // Refuses a body by its announced length before it is read; OnBody catches one whose length was
  // not announced.
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(options.max_body_bytes));
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &exchange);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
  if (headers)
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  if (body != nullptr) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->data());
    // With the size given, the body may hold zero bytes; libcurl would otherwise measure it as a C
    // string.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body->size()));
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  return HttpResult::kOk;
}

// The result of a prepared transfer that libcurl ended with |code|; the
// final status goes into the response.
HttpResult Conclude(CURLcode code, Transfer* transfer) {
  CURL* easy = transfer->easy.get();
  HttpResponse* response = transfer->exchange.response;
  long status = 0;
  // Stays 0 when no answer arrived.
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  response->status = static_cast<int>(status);
  HttpResult result = ResultOf(code, transfer->exchange);
  if (result == HttpResult::kOk) {
    // -1 means that no length was announced, as with a chunked body. An announced 1000 with 900
    // bytes held counts as truncated although libcurl reported success.
    curl_off_t announced = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced >= 0 && static_cast<uint64_t>(announced) != response->body.size())
      result = HttpResult::kTruncated;
  } else if (code != CURLE_OK) {
    // A socket that could not be opened is the cause; libcurl reports what
    // it met after it (another address refused, a name look-up that could
    // not start its thread) through its own errno.
    long os_errno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    response->os_error = transfer->exchange.socket_error != 0
                             ? transfer->exchange.socket_error
                             : static_cast<int>(os_errno);
  }
  return result;
}

// Runs one request on the calling thread.
HttpResult Perform(const std::string& url,
                   const HttpOptions& options,
                   const std::string* content_type,
                   const std::string* body,
                   HttpResponse* response) {
  // Stays on this stack frame for the whole blocking call, so the addresses given to libcurl hold;
  // its destructor frees the handle and the header list.
  Transfer transfer;
  const HttpResult prepared =
      Prepare(url, options, content_type, body, response, &transfer);
  if (prepared != HttpResult::kOk)
    return prepared;
  return Conclude(curl_easy_perform(transfer.easy.get()), &transfer);
}

}  // namespace

const char* HttpResultText(HttpResult result) {
  switch (result) {
    case HttpResult::kOk:
      return "ok";
    case HttpResult::kInvalidRequest:
      return "invalid request";
    case HttpResult::kConnectFailed:
      return "connect failed";
    case HttpResult::kTimedOut:
      return "timed out";
    case HttpResult::kTooLarge:
      return "too large";
    case HttpResult::kTruncated:
      return "truncated";
    case HttpResult::kTooManyRedirects:
      return "too many redirects";
    case HttpResult::kCancelled:
      return "cancelled";
    case HttpResult::kFailed:
      return "failed";
  }
  // Reached for a value that none of the cases names.
  return "failed";
}

HttpResult HttpGet(const std::string& url,
                   const HttpOptions& options,
                   HttpResponse* response) {
  // The null body makes Prepare set up a GET.
  return Perform(url, options, nullptr, nullptr, response);
}

HttpResult HttpPost(const std::string& url,
                    const HttpOptions& options,
                    const std::string& content_type,
                    const std::string& body,
                    HttpResponse* response) {
  // An empty body still makes a POST, since Prepare tests the pointer and not the length.
  return Perform(url, options, &content_type, &body, response);
}

namespace {

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// How long the batch waits on its sockets at most before it looks at the
// cancel flags again.
const int kCancelCheckMs = 200;

}  // namespace

// The batch's work. A request waits in queue, moves to running when StartQueued has set it up, and
// leaves through End; one that cannot be set up reports its result without entering running.
struct HttpGetBatch::State {
  struct Queued {
    std::string url;
    // Called when the request starts, so the options are those of that moment and not of the call
    // to Add.
    OptionsSource options;
    Done done;
  };
  // Held by pointer, because libcurl keeps addresses inside it, which must not change when the
  // vector grows or loses an entry.
  struct Running {
    HttpOptions options;
    Done done;
    HttpResponse response;
    // Declared last and so destroyed first, while the response and options it refers to still
    // exist.
    Transfer transfer;
  };

  // A maximum of 0 counts as 1, as Run could otherwise never start a request.
  explicit State(size_t max) : max_in_flight(std::max<size_t>(1, max)) {}

  // One at a time until a transfer opened a socket or ended.
  size_t Limit() const { return widened ? max_in_flight : 1; }
  bool CanStart() const { return !queue.empty() && running.size() < Limit(); }
  void StartQueued();
  void EndCompleted();
  void EndCancelled();
  void NoteOpenedSockets();
  void End(Running* running, CURLcode code);

  const size_t max_in_flight;
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::deque<Queued> queue;
  std::vector<std::unique_ptr<Running>> running;  // at most max_in_flight
  // Stays true once set, also for later calls of Run.
  bool widened = false;
  size_t most_in_flight = 0;
};

// Fills the free places from the front of the queue. The condition is read anew each round, so a
// request that a done callback adds here can start in the same call.
void HttpGetBatch::State::StartQueued() {
  while (CanStart()) {
    Queued next = std::move(queue.front());
    queue.pop_front();
    std::unique_ptr<Running> started(new Running);
    started->options = next.options();
    started->done = std::move(next.done);
    HttpResult prepared = Prepare(next.url, started->options, nullptr, nullptr,
                                  &started->response, &started->transfer);
    if (prepared == HttpResult::kOk) {
      CURL* easy = started->transfer.easy.get();
      // Lets EndCompleted find the Running that belongs to a handle reported by libcurl.
      curl_easy_setopt(easy, CURLOPT_PRIVATE, started.get());
      if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK)
        prepared = HttpResult::kFailed;
    }
    if (prepared != HttpResult::kOk) {
      started->done(prepared, &started->response);
      continue;
    }
    running.push_back(std::move(started));
    most_in_flight = std::max(most_in_flight, running.size());
  }
}

// Takes the entry out of running before calling done, so the callback meets a batch that no longer
// counts it. The local owner keeps the response alive until done returns. The pointer must belong
// to an entry of running, as the search result is used unchecked.
void HttpGetBatch::State::End(Running* ended, CURLcode code) {
  auto it = std::find_if(
      running.begin(), running.end(),
      [ended](const std::unique_ptr<Running>& r) { return r.get() == ended; });
  std::unique_ptr<Running> owned = std::move(*it);
  running.erase(it);
  // The easy handle has to leave the multi handle before the local owner frees it.
  curl_multi_remove_handle(multi.get(), owned->transfer.easy.get());
  // A failed transfer widens the batch too, so one bad address does not hold the rest to single
  // file.
  widened = true;
  const HttpResult result = Conclude(code, &owned->transfer);
  owned->done(result, &owned->response);
}

void HttpGetBatch::State::EndCompleted() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
    if (message->msg != CURLMSG_DONE)
      continue;
    char* ended = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &ended);
    // The result code is copied into the argument before End removes the handle, after which the
    // message is no longer valid.
    End(reinterpret_cast<Running*>(ended), message->data.result);
  }
}

void HttpGetBatch::State::EndCancelled() {
  // Gathered first, because End erases from running and would upset a loop over it.
  std::vector<Running*> cancelled;
  for (const auto& r : running) {
    if (r->options.cancel != nullptr && r->options.cancel->load())
      cancelled.push_back(r.get());
  }
  for (Running* r : cancelled) {
    // libcurl did not end this transfer itself, so the flag is set here for ResultOf to give
    // kCancelled.
    r->transfer.exchange.cancelled = true;
    End(r, CURLE_ABORTED_BY_CALLBACK);
  }
}

// Looks at transfers still under way; End has already widened the batch for those that are gone.
void HttpGetBatch::State::NoteOpenedSockets() {
  for (const auto& r : running)
    widened = widened || r->transfer.exchange.socket_opened;
}

HttpGetBatch::HttpGetBatch(size_t max_in_flight) : state_(new State(max_in_flight)) {}

// Detaches unfinished transfers while the multi handle exists. Members are destroyed in reverse
// order, so running would otherwise free easy handles that are still attached. Done callbacks are
// not called here, nor for requests still queued.
HttpGetBatch::~HttpGetBatch() {
  for (const auto& r : state_->running)
    curl_multi_remove_handle(state_->multi.get(), r->transfer.easy.get());
}

size_t HttpGetBatch::most_in_flight() const {
  return state_->most_in_flight;
}

// Only queues the request; Run starts it. Each kFront goes ahead of everything waiting, so adding
// A and then B in front starts B first.
void HttpGetBatch::Add(const std::string& url,
                       OptionsSource options,
                       Done done,
                       Place place) {
  State::Queued queued{url, std::move(options), std::move(done)};
  if (place == Place::kFront)
    state_->queue.push_front(std::move(queued));
  else
    state_->queue.push_back(std::move(queued));
}

// Blocks until nothing is queued or running. Each round starts what fits, lets libcurl move data,
// ends completed and cancelled transfers, and waits only when no further request can start. Done
// callbacks run on this thread, inside the round.
void HttpGetBatch::Run() {
  State& state = *state_;
  if (!state.multi) {
    InitializeCurlOnce();
    state.multi.reset(curl_multi_init());
  }
  // Without a multi handle the queued requests fail with an empty response, so their done
  // callbacks still run.
  if (!state.multi) {
    while (!state.queue.empty()) {
      State::Queued next = std::move(state.queue.front());
      state.queue.pop_front();
      HttpResponse none;
      next.done(HttpResult::kFailed, &none);
    }
    return;
  }
  // Lets libcurl keep up to max_in_flight connections open for reuse by later requests.
  curl_multi_setopt(state.multi.get(), CURLMOPT_MAXCONNECTS,
                    static_cast<long>(state.max_in_flight));
  for (;;) {
    state.StartQueued();
    if (state.running.empty()) {
      if (state.queue.empty())
        return;
      continue;
    }
    int active = 0;
    curl_multi_perform(state.multi.get(), &active);
    // Completed transfers go first, so one that has just finished keeps its own result even when
    // its cancel flag is set by now.
    state.EndCompleted();
    state.EndCancelled();
    state.NoteOpenedSockets();
    if (state.running.empty() || state.CanStart())
      continue;
    // Returns early on socket activity or when a timer of libcurl is due.
    curl_multi_poll(state.multi.get(), nullptr, 0, kCancelCheckMs, nullptr);
  }
}

std::string MultipartBoundary() {
  // One generator per thread, so concurrent calls need no lock.
  thread_local std::minstd_rand generator(std::random_device{}());
  std::uniform_int_distribution<int> number(0, 32767);
  // Two numbers of eight hex digits and the terminator fill the 17 bytes; 255 prints as 000000FF.
  // With 27 dashes the boundary is 43 characters long.
  char digits[17];
  snprintf(digits, sizeof(digits), "%08X%08X", number(generator), number(generator));
  return std::string(27, '-') + digits;
}

// Reads the whole file into memory and changes the form only on success. An empty file is refused
// like one that cannot be read.
bool AttachMultipartFile(const std::string& path,
                         const std::string& part_name,
                         MultipartForm* form) {
  if (path.empty())
    return false;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  std::string bytes;
  char chunk[65536];
  ssize_t got;
  while ((got = read(fd, chunk, sizeof(chunk))) != 0) {
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      break;
    bytes.append(chunk, static_cast<size_t>(got));
  }
  close(fd);
  // A read error leaves got at -1, and the bytes read so far are dropped; 0 means the end of the
  // file was reached.
  if (got != 0 || bytes.empty())
    return false;
  form->boundary = MultipartBoundary();
  form->file_part_name = part_name;
  form->file_name = path;
  form->file_bytes.swap(bytes);
  return true;
}

// Writes the text fields first and the file last. For a boundary B each part begins with --B, and
// the body ends with --B--.
std::string MultipartBody(const MultipartForm& form) {
  const std::string delimiter = "--" + form.boundary + "\r\n";
  std::string body;
  for (const auto& field : form.fields) {
    body += delimiter;
    body += "Content-Disposition: form-data; name=\"" + field.first + "\"\r\n\r\n";
    body += field.second + "\r\n";
  }
  body += delimiter;
  body += "Content-Disposition: form-data; name=\"" + form.file_part_name +
          "\"; filename=\"" + form.file_name + "\"\r\n";
  body += "Content-Type: " + form.file_content_type + "\r\n\r\n";
  body += form.file_bytes;
  // The leading line break belongs to the delimiter and not to the file's bytes.
  body += "\r\n--" + form.boundary + "--\r\n";
  return body;
}

HttpResult HttpPostMultipart(const std::string& url,
                             const HttpOptions& options,
                             const MultipartForm& form,
                             HttpResponse* response) {
  // Names and the boundary go into header lines, where a quote or line break would change the
  // structure. Field values stand in the body of their part and may hold both, so they are not
  // checked.
  bool quotable = !form.boundary.empty() && IsQuotable(form.boundary) &&
                  IsQuotable(form.file_part_name) && IsQuotable(form.file_name) &&
                  IsQuotable(form.file_content_type);
  for (const auto& field : form.fields)
    quotable = quotable && IsQuotable(field.first);
  if (!quotable) {
    *response = HttpResponse();
    return HttpResult::kInvalidRequest;
  }
  // The temporary body lives until HttpPost returns, which covers the blocking transfer.
  return HttpPost(url, options, "multipart/form-data; boundary=" + form.boundary,
                  MultipartBody(form), response);
}

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Copies the part and frees libcurl's text. A part that is absent gives false and leaves the
// output as it was.
bool GetUrlPart(CURLU* url, CURLUPart what, unsigned flags, std::string* out) {
  char* text = nullptr;
  if (curl_url_get(url, what, &text, flags) != CURLUE_OK)
    return false;
  out->assign(text);
  curl_free(text);
  return true;
}

}  // namespace

// Collects into a local result, so the caller's parts change only on success. A host is required.
bool CrackUrl(const std::string& url, UrlParts* parts) {
  const size_t colon = url.find("://");
  if (colon == std::string::npos || colon == 0 || url.find('\0') != std::string::npos)
    return false;
  InitializeCurlOnce();
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  // The flag admits schemes libcurl cannot transfer, as the URL is only split here.
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(),
                              CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return false;
  UrlParts result;
  result.scheme = url.substr(0, colon);
  if (!GetUrlPart(handle.get(), CURLUPART_HOST, CURLU_URLDECODE, &result.host) ||
      result.host.empty() ||
      !GetUrlPart(handle.get(), CURLUPART_PATH, CURLU_URLDECODE, &result.path))
    return false;
  // User, password, query, fragment and port may be absent; a failed look-up then leaves the field
  // at its default.
  GetUrlPart(handle.get(), CURLUPART_USER, CURLU_URLDECODE, &result.user);
  GetUrlPart(handle.get(), CURLUPART_PASSWORD, CURLU_URLDECODE, &result.password);
  std::string text;
  if (GetUrlPart(handle.get(), CURLUPART_QUERY, CURLU_URLDECODE, &text))
    result.extra = "?" + text;
  if (GetUrlPart(handle.get(), CURLUPART_FRAGMENT, CURLU_URLDECODE, &text))
    result.extra += "#" + text;
  // When the URL names no port, the flag supplies the scheme's usual one, such as 443 for https.
  if (GetUrlPart(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT, &text))
    result.port = atoi(text.c_str());
  *parts = result;
  return true;
}

// Escapes spaces, control characters, bytes from 0x7F up and '#', which would start a fragment.
// '%' passes unchanged, so text that is already escaped is not escaped twice.
std::string EscapeRequestTargetText(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(text.size());
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7F || c == '#') {
      escaped += '%';
      // The high four bits come first: byte 0xE9 becomes %E9.
      escaped += kHex[c >> 4];
      escaped += kHex[c & 0x0F];
    } else {
      escaped += static_cast<char>(c);
    }
  }
  return escaped;
}

}  // namespace platform
