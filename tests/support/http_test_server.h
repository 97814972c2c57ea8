// A scriptable HTTP/1.1 server for tests, listening on 127.0.0.1 at an
// ephemeral port.
//
// Each path gets a scripted answer (status, headers, body, delays, framing,
// drops, redirects, Range handling) or a handler that builds one per request.
// The server accepts on a thread of its own and serves every connection on a
// thread of its own; the destructor wakes every sleeping or blocked thread,
// closes every socket and joins all threads, so a test never waits for a
// scripted delay to end. Every request read whole is logged (method, target,
// headers, body) and can be inspected or waited for from the test thread.
//
//   test::HttpTestServer server;
//   server.SetRoute("/doc.xml", test::HttpResponse::Ok("<doc/>"));
//   Fetch(server.Url("/doc.xml"));
//   EXPECT_EQ("GET", server.requests()[0].method);
#ifndef TESTS_SUPPORT_HTTP_TEST_SERVER_H_
#define TESTS_SUPPORT_HTTP_TEST_SERVER_H_

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test {

typedef std::vector<std::pair<std::string, std::string>> HttpHeaders;

// Case-insensitive lookup of the first header |name|; "" when absent.
std::string FindHttpHeader(const HttpHeaders& headers, const std::string& name);
bool HasHttpHeader(const HttpHeaders& headers, const std::string& name);

// One request as the server read it.
struct HttpRequest {
  std::string method;
  std::string target;   // as on the request line, query included
  std::string path;     // target up to '?'
  std::string version;  // "HTTP/1.1", "HTTP/1.0"
  HttpHeaders headers;  // in arrival order, names as sent
  std::string body;     // decoded when the request was chunked
  int connection = 0;   // 1 for the first accepted connection, 2 for the next...
  // The client had closed its end when the server had read the request: it
  // reads no answer (a server behind on its reading still reads what was
  // sent before the close).
  bool client_gone = false;

  std::string Header(const std::string& name) const {
    return FindHttpHeader(headers, name);
  }
  bool HasHeader(const std::string& name) const { return HasHttpHeader(headers, name); }
};

// The scripted answer to one request.
struct HttpResponse {
  enum class Framing {
    kContentLength,  // "Content-Length" (or |announced_length|)
    kChunked,        // "Transfer-Encoding: chunked", one HTTP chunk per |chunk_size|
    kClose,          // no length; the body ends when the server closes
  };

  int status = 200;
  std::string reason;  // "" picks the usual phrase for |status|
  HttpHeaders headers;
  std::string body;
  Framing framing = Framing::kContentLength;
  // Announced Content-Length when not negative (a lie, when it differs from
  // the body's size); the real body is still what is sent.
  int64_t announced_length = -1;

  // A Range request ("bytes=a-b", "bytes=a-", "bytes=-n") is answered with
  // 206 and Content-Range for a 200 route, 416 when it cannot be satisfied;
  // false answers with the whole body and 200.
  bool honor_range = true;

  std::chrono::milliseconds delay_before_headers{0};
  // The body is written in pieces of |chunk_size| bytes (0: all at once),
  // sleeping |delay_between_chunks| before each piece after the first.
  size_t chunk_size = 0;
  std::chrono::milliseconds delay_between_chunks{0};
  // Called on the connection's thread before each piece of the body after
  // the first (after its delay), with the body bytes written so far: a test
  // may hold the answer there. A wait there must end by itself: the server's
  // stop does not wake it.
  std::function<void(uint64_t written)> before_piece;
  // Where the body starts in the file it is part of (PartOf sets it), for
  // the log of body sends; -1: not known.
  int64_t file_offset = -1;

  // Closes the connection once this many body bytes were written (-1: never).
  int64_t drop_after_body_bytes = -1;
  // Closes with a reset (SO_LINGER 0) instead of an orderly close on a drop.
  bool reset_on_drop = false;

  // Writes the status line and then header lines without end until the client
  // leaves or the server stops.
  bool endless_headers = false;
  // Reads the request and then never answers (the connection stays open).
  bool never_answer = false;
  // Closes the connection after this answer, announcing "Connection: close".
  bool close_connection = false;

  static HttpResponse Ok(const std::string& body);
  // The answer to |request| for |file| as a route with honor_range gives
  // it, made of the asked bytes only (a handler of a large file copies no
  // more than those).
  static HttpResponse PartOf(const std::string& file, const HttpRequest& request);
  static HttpResponse Status(int status, const std::string& body = std::string());
  // |status| (301, 302, 303, 307, 308) with a Location header.
  static HttpResponse Redirect(const std::string& location, int status = 302);

  HttpResponse& AddHeader(const std::string& name, const std::string& value) {
    headers.emplace_back(name, value);
    return *this;
  }
};

// Usual reason phrase of a status code ("OK", "Not Found", ...).
std::string HttpReasonPhrase(int status);

class HttpTestServer {
 public:
  typedef std::function<HttpResponse(const HttpRequest&)> Handler;

  // Starts listening at once; aborts the test program when it cannot.
  HttpTestServer();
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string base_url() const;
  // base_url() + path (path starts with '/').
  std::string Url(const std::string& path) const;

  // Routes match the request's path (query ignored); an unknown path gets
  // |default_route| (404 "Not Found" unless set). Safe to call while serving.
  void SetRoute(const std::string& path, const HttpResponse& response);
  void SetHandler(const std::string& path, Handler handler);
  void SetDefaultRoute(const HttpResponse& response);
  // Builds the answer to every request of an unknown path (until
  // SetDefaultRoute).
  void SetDefaultHandler(Handler handler);

  // Accepts connections and never reads or writes on them.
  void SetSilent(bool silent);
  // The kernel of each connection accepted from now on holds at most
  // |bytes| of the answers sent and not yet taken by the client (the
  // send buffer; 0 leaves the kernel's own sizing): what a client that cuts
  // a connection can have been sent and never received.
  void LimitSendQueue(int bytes);

  // Every request read whole so far, oldest first.
  std::vector<HttpRequest> requests() const;
  size_t request_count() const;
  // Waits until at least |count| requests were read; false on time-out.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout);
  int accepted_connections() const;
  // Waits until every connection made so far was closed by its client and
  // read by the server to its end (every request sent on it is logged), and
  // none waits to be accepted; false on time-out. A client's requests are
  // then all in requests(), however late the server read them.
  bool WaitForClientsGone(std::chrono::milliseconds timeout);
  // Answers written to the end (every byte handed to the kernel, or the
  // write given up) so far, and a wait until at least |count| were; false on
  // time-out.
  size_t answers_written() const;
  bool WaitForAnswersWritten(size_t count, std::chrono::milliseconds timeout);
  // Body bytes handed to the kernel so far, all answers together (a client
  // that leaves early has read a little less).
  uint64_t body_bytes_written() const;
  // One send of body bytes the kernel took, timed as it returned.
  struct BodyWrite {
    std::chrono::steady_clock::time_point at;
    uint64_t bytes;
    std::string path;     // of the request answered
    int64_t file_offset;  // of the first byte sent, -1 if not known
  };
  // Every body send so far (of the answers for |path| when given), oldest
  // first: what the server put on the wire when (the client may not have
  // read it yet).
  std::vector<BodyWrite> body_writes(const std::string& path = std::string()) const;

 private:
  class Connection;

  void AcceptLoop();
  void Serve(int fd, int number);
  HttpResponse Answer(const HttpRequest& request);
  void LogRequest(const HttpRequest& request);
  void LogBodyWrite(const std::string& path, uint64_t bytes, int64_t file_offset);

  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};  // written once at shutdown; wakes every poll
  uint16_t port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable request_logged_;
  std::map<std::string, Handler> routes_;
  HttpResponse default_route_;
  Handler default_handler_;
  std::vector<BodyWrite> body_writes_;
  bool silent_ = false;
  int send_queue_limit_ = 0;
  std::vector<HttpRequest> requests_;
  size_t answers_written_ = 0;
  std::atomic<uint64_t> body_bytes_written_{0};
  int accepted_ = 0;
  int open_connections_ = 0;  // accepted, and still served
  std::vector<std::thread> connection_threads_;

  std::thread accept_thread_;
};

// A handler that serves the files below |folder|: each as it is on disk (read
// again only when it changed), a range cut from it; 404 for a path that is no
// file there, 400 for one that could leave the folder. Any thread.
HttpTestServer::Handler FolderHandler(const std::string& folder);

// What a server's body sends put on the wire against a download limit of
// |bytes_per_second|, from its first send at or after |since| on: |over| is
// "" when the first 100 ms took at most half a second of the limit's worth
// and every 6 s from a send on at most 1.10 times the limit's worth (a send
// is timed as it returned: a late timing only moves bytes later, into the
// windows checked after it). |allowance| bytes more are allowed in each of
// these bounds: what the server may still send at once of what it was asked
// before the limit was set; in the first 100 ms and in the windows that
// begin before |allowance_until| (those that hold the sends under way at
// the change), not in the windows that begin later. Under a limit so
// low that one block (the least a client asks for) is more than half a
// second of it, only the windows are checked (FirstMoments::kNotChecked).
struct SentAgainstLimit {
  std::string over;      // the first bound gone beyond, "" for none
  std::string timeline;  // the bytes sent by each tenth of a second
  uint64_t sent = 0;     // from the first send on
  double seconds = 0;    // from the first send to the last
};
enum class FirstMoments { kChecked, kNotChecked };
SentAgainstLimit CheckSentAgainstLimit(
    const std::vector<HttpTestServer::BodyWrite>& writes,
    std::chrono::steady_clock::time_point since,
    double bytes_per_second,
    uint64_t allowance = 0,
    FirstMoments first_moments = FirstMoments::kChecked,
    std::chrono::steady_clock::time_point allowance_until =
        std::chrono::steady_clock::time_point::max());

// Counts how many requests a server's handlers hold at the same time: each
// Hold() waits until |wanted| requests are held together (from then on every
// request passes at once), or until |patience| has passed. A client that
// runs fewer at once so stalls, and shows it in most().
//
//   test::ConcurrentRequests probe(50, std::chrono::seconds(10));
//   server.SetHandler("/doc", [&](const test::HttpRequest&) {
//     probe.Hold();
//     return test::HttpResponse::Ok("x");
//   });
class ConcurrentRequests {
 public:
  ConcurrentRequests(size_t wanted, std::chrono::milliseconds patience);
  // Called by a handler; true for the one call that completed the group.
  bool Hold();
  // The most requests held at once so far.
  size_t most() const;

 private:
  const size_t wanted_;
  const std::chrono::milliseconds patience_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  size_t held_ = 0;
  size_t most_ = 0;
  bool reached_ = false;
};

}  // namespace test

#endif  // TESTS_SUPPORT_HTTP_TEST_SERVER_H_
