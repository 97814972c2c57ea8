/*
 * Fetches documents and uploads files over plain http through the platform client, and computes
 * file digests. Each request passes PrepareRequest first, gets its options from OptionsFor, and
 * has its outcome judged by Finish, which gives out the body only for a complete 200 answer.
 * Retrying is kept in FetchAttempts, which counts the attempts and holds the deadline. The
 * blocking httpGetWithRetry drives it in a loop, while FetchBatch drives it from the callbacks of
 * a platform batch, so both follow the same retry rules.
 */
#include "vudoz2iderovuvdelegate/p2sp_wininet_api.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "base/file_path.h"
#include "base/file_util.h"
#include "base/logging.h"
#include "base/md5.h"
#include "base/string_util.h"
#include "base/stringprintf.h"
#include "base/utf_string_conversions.h"
#include "platform/error_codes.h"
#include "platform/http_client.h"
#include "vudoz2iderovuvdelegate/p2sp_memorymapfile.h"

namespace p2sp {

const char WininetHelper::kUserAgent[] =
    "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/30.0.1599.14 Safari/537.360";

// When the URL cannot be taken apart, the early return leaves failed_ at its initial true and the
// parts empty. For another scheme the parts are filled in, yet failed_ stays true.
template <>
WininetHelper::URIComponents<std::string>::URIComponents(const std::string& url) {
  platform::UrlParts parts;
  if (!platform::CrackUrl(url, &parts))
    return;
  scheme_ = parts.scheme;
  host_ = parts.host;
  path_ = parts.path + parts.extra;
  port_ = parts.port;
  failed_ = !base::EqualsLowerAscii(parts.scheme, "http");
}

namespace {

const size_t kDigestBlock = 4096;

// |url| with every space, control byte and DEL written as its percent escape.
std::string EscapeUrl(const std::string& url) {
  std::string escaped;
  // The bytes must be unsigned: as negative values, those from 0x80 on would pass the <= 0x20
  // test. '%' is left alone, so escapes already present are not doubled: "a b%20c" becomes
  // "a%20b%20c".
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F)
      escaped += base::StringPrintf("%%%02X", c);
    else
      escaped += static_cast<char>(c);
  }
  return escaped;
}

platform::HttpOptions OptionsFor(int timeout_ms,
                                 const WininetHelper::HeaderMap* headers) {
  platform::HttpOptions options;
  options.user_agent = WininetHelper::kUserAgent;
  options.http_1_0 = true;
  // A negative time-out gets the default as well as 0.
  options.timeout = std::chrono::milliseconds(
      timeout_ms > 0 ? timeout_ms : WininetHelper::kDefaultTimeoutMs);
  options.max_redirects = WininetHelper::kMaxRedirects;
  // This is the general limit; FetchAttempts replaces it with the max_bytes of its caller.
  options.max_body_bytes = WininetHelper::kMaxDocumentBytes;
  if (headers)
    options.headers.assign(headers->begin(), headers->end());
  return options;
}

// Checks the names and the URL and gives the URL to request; false when
// nothing may be sent.
bool PrepareRequest(const std::string& url,
                    const WininetHelper::HeaderMap* names,
                    std::string* request_url) {
  if (names && !WininetHelper::checkHeaders(*names))
    return false;
  const std::string escaped = EscapeUrl(url);
  // The escaped text is what gets parsed, so the check applies to exactly the URL that is sent.
  // |request_url| is written only once every check has passed.
  WininetHelper::URIComponents<std::string> parts(escaped);
  if (parts.failed() || parts.scheme() != "http")
    return false;
  *request_url = escaped;
  return true;
}

// The status out, and the body handed over only for a whole 200 answer.
bool Finish(platform::HttpResult result,
            platform::HttpResponse* answer,
            std::string* response,
            int* status) {
  // A status of 0 means none was read, and the caller's value then stays. In a retried fetch, a
  // 503 from the first attempt therefore remains in |status| if the second gets no answer at all.
  if (status && answer->status != 0)
    *status = answer->status;
  // Both tests are needed: a 404 can arrive complete, and a 200 can break off in the middle of its
  // body.
  if (result != platform::HttpResult::kOk || answer->status != 200)
    return false;
  if (response)
    response->swap(answer->body);
  return true;
}

// Why an attempt that ended with |result| and |answer| brought no whole 200
// answer.
WininetHelper::FetchFailure FailureOf(platform::HttpResult result,
                                      const platform::HttpResponse& answer) {
  // This must stay the same condition as in Finish: httpGetWithRetry leaves its loop on the result
  // of Finish but returns success by this value.
  if (result == platform::HttpResult::kOk && answer.status == 200)
    return WininetHelper::FetchFailure::kNone;
  if (answer.os_error != 0 &&
      platform::ErrorFromErrno(answer.os_error) == platform::kErrorTooManyOpenFiles)
    return WininetHelper::FetchFailure::kNoDescriptors;
  return WininetHelper::FetchFailure::kNoAnswer;
}

// Notes why an attempt that ended with |result| and |answer| (|failure|, as
// FailureOf gives it) brought no whole 200 answer: an answer refused for its
// length, a connection the program had no descriptor for, else the
// transfer's outcome and the status.
void LogIfFailed(WininetHelper::FetchFailure failure,
                 platform::HttpResult result,
                 const platform::HttpResponse& answer,
                 const std::string& url,
                 const platform::HttpOptions& options) {
  if (failure == WininetHelper::FetchFailure::kNone)
    return;
  // Tested before the kind of failure, since FailureOf has no value of its own for an answer that
  // is too long.
  if (result == platform::HttpResult::kTooLarge) {
    LOG(WARNING) << url << ": the answer is longer than " << options.max_body_bytes
                 << " bytes, refused";
  } else if (failure == WininetHelper::FetchFailure::kNoDescriptors) {
    LOG(WARNING) << url << ": no descriptor left for the connection (errno "
                 << answer.os_error << ")";
  } else {
    LOG(WARNING) << url << ": " << platform::HttpResultText(result) << ", status "
                 << answer.status << ", errno " << answer.os_error;
  }
}

// One fetch's attempts: the first and, when it fails, one more, all within
// the fetch's deadline, which counts from the first attempt's start.
class FetchAttempts {
 public:
  // With both limits 0, the attempt time-out becomes 60000 ms and the deadline 120000 ms. The
  // deadline is taken from options_.timeout after OptionsFor has put in the default, so it cannot
  // come out as 0.
  FetchAttempts(const WininetHelper::FetchLimits& limits,
                const WininetHelper::HeaderMap* headers)
      : options_(OptionsFor(limits.timeout_ms, headers)),
        deadline_(limits.deadline_ms > 0 ? std::chrono::milliseconds(limits.deadline_ms)
                                         : 2 * options_.timeout) {
    options_.cancel = limits.cancel;
    options_.max_body_bytes = limits.max_bytes;
  }

  // The options of the next attempt, limited to what is left of the
  // deadline.
  platform::HttpOptions Next() {
    const auto now = std::chrono::steady_clock::now();
    // The end is fixed by the first call, not by the constructor, so time a fetch spends between
    // being created and its first attempt does not count.
    if (attempts_++ == 0)
      end_ = now + deadline_;
    // With a 60000 ms deadline and a first attempt that took 45000 ms, the second gets 15000 ms.
    // The floor of 1 ms keeps the value positive when the end passes between MayRetry and this
    // call.
    options_.total_timeout =
        std::max(std::chrono::milliseconds(1),
                 std::chrono::duration_cast<std::chrono::milliseconds>(end_ - now));
    return options_;
  }

  // The limits every attempt runs within.
  const platform::HttpOptions& options() const { return options_; }

  // Whether a failed attempt is followed by another: only the first, and
  // not once the fetch was cancelled or its deadline passed.
  bool MayRetry() const {
    // Call this only after Next, which sets end_. attempts_ is 1 after the first attempt and 2
    // after the second, so at most one retry follows.
    return attempts_ < 2 && !(options_.cancel && options_.cancel->load()) &&
           std::chrono::steady_clock::now() < end_;
  }

 private:
  // Must be declared before deadline_: members are initialized in declaration order, and deadline_
  // reads options_.timeout.
  platform::HttpOptions options_;
  const std::chrono::milliseconds deadline_;
  std::chrono::steady_clock::time_point end_;
  int attempts_ = 0;
};

// The fetches of httpGetManyWithRetry: each one's attempts, run by one
// batch on the calling thread.
class FetchBatch {
 public:
  FetchBatch(const WininetHelper::FetchLimits& limits,
             size_t max_in_flight,
             const WininetHelper::FetchDone& done)
      : limits_(limits), done_(done), batch_(max_in_flight) {}

  void Add(size_t index, const std::string& request_url) {
    // Each Fetch is allocated on its own, so its address stays valid when the vector grows; the
    // callbacks made in Start keep that raw pointer.
    fetches_.emplace_back(new Fetch{index, request_url, FetchAttempts(limits_, nullptr)});
    Start(fetches_.back().get(), platform::HttpGetBatch::Place::kBack);
  }
  void Run() { batch_.Run(); }

 private:
  struct Fetch {
    size_t index;
    std::string url;
    FetchAttempts attempts;
  };

  void Start(Fetch* fetch, platform::HttpGetBatch::Place place) {
    // The options come from a callback, so the time left is worked out when the batch asks for
    // them rather than when the fetch is queued.
    batch_.Add(
        fetch->url, [fetch] { return fetch->attempts.Next(); },
        [this, fetch](platform::HttpResult result, platform::HttpResponse* answer) {
          Ended(fetch, result, answer);
        },
        place);
  }

  // A failed attempt goes again at the front of the queue, so that its
  // deadline does not run out while it waits for a slot.
  void Ended(Fetch* fetch, platform::HttpResult result, platform::HttpResponse* answer) {
    const WininetHelper::FetchFailure failure = FailureOf(result, *answer);
    LogIfFailed(failure, result, *answer, fetch->url, fetch->attempts.options());
    // The body lives only for this call, so a |done_| that wants to keep it must move or swap it
    // out before returning.
    std::string body;
    if (Finish(result, answer, &body, nullptr))
      done_(fetch->index, WininetHelper::FetchFailure::kNone, &body);
    else if (fetch->attempts.MayRetry())
      Start(fetch, platform::HttpGetBatch::Place::kFront);
    else
      done_(fetch->index, failure, nullptr);
  }

  const WininetHelper::FetchLimits limits_;
  // Held by reference, so the caller's function must outlive this object; httpGetManyWithRetry
  // ensures that by keeping the batch local.
  const WininetHelper::FetchDone& done_;
  platform::HttpGetBatch batch_;
  std::vector<std::unique_ptr<Fetch>> fetches_;
};

}  // namespace

// One bad name refuses the whole map, and an empty map passes. httpPostFile has its form field
// names checked here too, through PrepareRequest.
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
  platform::HttpResponse answer;
  const platform::HttpResult result =
      platform::HttpGet(request_url, OptionsFor(timeout_ms, headers), &answer);
  return Finish(result, &answer, response, status);
}

bool WininetHelper::httpGetWithRetry(const std::string& url,
                                     std::string* response,
                                     const HeaderMap* headers,
                                     int* status,
                                     int timeout_ms) {
  FetchLimits limits;
  limits.timeout_ms = timeout_ms;
  // 0 makes FetchAttempts derive the deadline as twice the time-out: 5000 ms per attempt gives
  // 10000 ms in all. The struct's own default would fix it at 60000 ms.
  limits.deadline_ms = 0;
  return httpGetWithRetry(url, response, headers, status, limits);
}

bool WininetHelper::httpGetWithRetry(const std::string& url,
                                     std::string* response,
                                     const HeaderMap* headers,
                                     int* status,
                                     const FetchLimits& limits,
                                     FetchFailure* failure) {
  // Set in advance so that a URL or header name refused before any attempt is reported as
  // kNoAnswer.
  FetchFailure last = FetchFailure::kNoAnswer;
  if (failure)
    *failure = last;
  std::string request_url;
  if (!PrepareRequest(url, headers, &request_url))
    return false;
  FetchAttempts attempts(limits, headers);
  do {
    // A new answer for each attempt keeps the status and errno of the first out of the judgement
    // on the second.
    platform::HttpResponse answer;
    const platform::HttpResult result =
        platform::HttpGet(request_url, attempts.Next(), &answer);
    last = FailureOf(result, answer);
    LogIfFailed(last, result, answer, request_url, attempts.options());
    // Without this break, a success on the first attempt would be followed by a second request, as
    // MayRetry does not look at the result.
    if (Finish(result, &answer, response, status))
      break;
  } while (attempts.MayRetry());
  if (failure)
    *failure = last;
  return last == FetchFailure::kNone;
}

void WininetHelper::httpGetManyWithRetry(const std::vector<std::string>& urls,
                                         const FetchLimits& limits,
                                         size_t max_in_flight,
                                         const FetchDone& done) {
  FetchBatch batch(limits, max_in_flight, done);
  // The index passed on is the position in |urls|, which lets |done| match results that end in any
  // order. A refused URL is reported from this loop, before Run, so |done| must be ready for calls
  // at once.
  for (size_t i = 0; i < urls.size(); ++i) {
    std::string request_url;
    if (PrepareRequest(urls[i], nullptr, &request_url))
      batch.Add(i, request_url);
    else
      done(i, FetchFailure::kNoAnswer, nullptr);
  }
  batch.Run();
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
  platform::MultipartForm form;
  // Attached before anything is sent, so a file that cannot be used ends the call without a
  // request.
  if (!platform::AttachMultipartFile(base::WideToUTF8(path), part_name, &form))
    return false;
  if (fields)
    form.fields.assign(fields->begin(), fields->end());
  platform::HttpResponse answer;
  // The fields travel in the form, hence no headers in the options. The upload is tried once and
  // not repeated on failure.
  const platform::HttpResult result = platform::HttpPostMultipart(
      request_url, OptionsFor(timeout_ms, nullptr), form, &answer);
  return Finish(result, &answer, response, status);
}

void WininetHelper::readFile(const base::string16& path, std::vector<char>* out) {
  // Clearing first means a failed read does not leave old contents behind; an empty file and an
  // unreadable one look the same to the caller.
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
    // Only the last block may be short. A file of 10000 bytes is read as 4096, 4096 and 1808, and
    // the last is accepted because total then equals size. A short read earlier, 0 bytes included,
    // gives an empty result, which also keeps the loop from spinning.
    if (count != kDigestBlock && total != size)
      return std::string();
    base::MD5Update(&context, base::StringSlice(buffer, count));
  }
  base::MD5Digest digest;
  base::MD5Final(&digest, &context);
  return base::MD5DigestToHex(digest);
}

}  // namespace p2sp
