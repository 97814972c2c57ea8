/*
 * Serves scripted HTTP answers on a loopback port, logs the requests and body sends, and checks
 * such a log against a speed limit. The accept thread starts one thread per connection, which
 * reads a request, logs it, finds its answer by path, writes it, and goes on while the connection
 * is kept alive. One mutex guards routes, logs and counters, and request_logged_ is notified on a
 * new request, a finished answer and an ended connection. The destructor writes one byte to the
 * wake-up pipe; nobody reads it, so it ends the waits of all these threads.
 */
#include "tests/support/http_test_server.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "tests/support/test_support.h"

namespace test {

namespace {

// Limits on what a client may send; beyond them the connection is closed.
const size_t kMaxLineBytes = 64 * 1024;
// Compared with the summed length of a request's header lines, line ends not counted.
const size_t kMaxHeaderBytes = 1024 * 1024;
// Holds for an announced length and for the running total of a chunked body.
const size_t kMaxBodyBytes = 256 * 1024 * 1024;

// Prints errno, so it has to be called straight after the failing call, before anything else can
// change it.
[[noreturn]] void Die(const char* what) {
  fprintf(stderr, "HttpTestServer: %s: %s\n", what, strerror(errno));
  abort();
}

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower() is undefined for negative values other than EOF, and a plain char may be negative.
    if (tolower(static_cast<unsigned char>(a[i])) !=
        tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos)
    return std::string();
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// Parses a whole decimal or hexadecimal number; false on anything else.
bool ParseNumber(const std::string& text, int base, uint64_t* value) {
  // Sixteen hexadecimal digits just fill 64 bits and sixteen decimal ones need fewer, so the loop
  // below cannot overflow. The limit also refuses longer numbers made of leading zeros.
  if (text.empty() || text.size() > 16)
    return false;
  uint64_t result = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return false;
    // "1a" in base 16 gives 1, then 1 * 16 + 10 = 26.
    result = result * base + digit;
  }
  *value = result;
  return true;
}

// A single byte range of a body of |total| bytes.
enum class RangeResult { kNone, kSatisfiable, kUnsatisfiable };

// Sets |*first| and |*last|, both inclusive, only for kSatisfiable. For a total of 1000,
// "bytes=0-99" gives 0 to 99, "bytes=900-" and "bytes=-100" both give 900 to 999, and
// "bytes=1000-" is unsatisfiable. kNone stands for a header that is not understood; the callers
// then answer with the whole body.
RangeResult ParseRange(const std::string& header,
                       uint64_t total,
                       uint64_t* first,
                       uint64_t* last) {
  std::string value = Trim(header);
  const std::string kUnit = "bytes=";
  if (value.compare(0, kUnit.size(), kUnit) != 0)
    return RangeResult::kNone;
  value = value.substr(kUnit.size());
  // A list of ranges is not served in parts: it counts as no range.
  if (value.find(',') != std::string::npos)
    return RangeResult::kNone;
  size_t dash = value.find('-');
  if (dash == std::string::npos)
    return RangeResult::kNone;
  std::string from = Trim(value.substr(0, dash));
  std::string to = Trim(value.substr(dash + 1));
  uint64_t a = 0, b = 0;
  if (from.empty()) {
    if (!ParseNumber(to, 10, &b))
      return RangeResult::kNone;
    // The last zero bytes, or any last bytes of an empty body, name nothing that could be sent. A
    // suffix longer than the body is no error: it is cut to the whole body below.
    if (b == 0 || total == 0)
      return RangeResult::kUnsatisfiable;
    *first = total - std::min(b, total);
    *last = total - 1;
    return RangeResult::kSatisfiable;
  }
  if (!ParseNumber(from, 10, &a))
    return RangeResult::kNone;
  if (to.empty()) {
    b = total == 0 ? 0 : total - 1;
  } else if (!ParseNumber(to, 10, &b) || b < a) {
    return RangeResult::kNone;
  }
  // Has to come before total - 1 is used below: for an empty body every |a| ends here, so the
  // subtraction does not wrap.
  if (a >= total)
    return RangeResult::kUnsatisfiable;
  *first = a;
  *last = std::min(b, total - 1);
  return RangeResult::kSatisfiable;
}

}  // namespace

// The first header of that name wins. An absent header and an empty one both give an empty string;
// HasHttpHeader tells them apart.
std::string FindHttpHeader(const HttpHeaders& headers, const std::string& name) {
  for (const auto& header : headers) {
    if (EqualsIgnoringCase(header.first, name))
      return header.second;
  }
  return std::string();
}

bool HasHttpHeader(const HttpHeaders& headers, const std::string& name) {
  for (const auto& header : headers) {
    if (EqualsIgnoringCase(header.first, name))
      return true;
  }
  return false;
}

std::string HttpReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      // Gives a status outside the list a phrase too, so that the status line is complete for any
      // number a test scripts.
      return "Status";
  }
}

HttpResponse HttpResponse::Ok(const std::string& body) {
  HttpResponse response;
  response.body = body;
  return response;
}

// Cuts the range here rather than in WriteResponse, so that file_offset can tell the send log
// where the body lies in the file. For a file of 1000 bytes and "bytes=200-299" the body is the
// 100 bytes from 200 on, file_offset is 200 and Content-Range is "bytes 200-299/1000". The 206
// status keeps WriteResponse from applying the range a second time.
HttpResponse HttpResponse::PartOf(const std::string& file, const HttpRequest& request) {
  const std::string range = request.Header("Range");
  uint64_t first = 0, last = 0;
  switch (range.empty() ? RangeResult::kNone
                        : ParseRange(range, file.size(), &first, &last)) {
    case RangeResult::kSatisfiable: {
      HttpResponse response = Status(206, file.substr(first, last - first + 1));
      response.file_offset = static_cast<int64_t>(first);
      response.AddHeader("Content-Range", "bytes " + std::to_string(first) + "-" +
                                              std::to_string(last) + "/" +
                                              std::to_string(file.size()));
      return response;
    }
    case RangeResult::kUnsatisfiable:
      return Status(416).AddHeader("Content-Range",
                                   "bytes */" + std::to_string(file.size()));
    case RangeResult::kNone:
      break;
  }
  HttpResponse response = Ok(file);
  response.file_offset = 0;
  return response;
}

HttpResponse HttpResponse::Status(int status, const std::string& body) {
  HttpResponse response;
  response.status = status;
  response.body = body;
  return response;
}

HttpResponse HttpResponse::Redirect(const std::string& location, int status) {
  HttpResponse response;
  response.status = status;
  response.headers.emplace_back("Location", location);
  return response;
}

// One accepted socket: buffered reads of requests and writes of answers, each
// wait also watching the server's wake-up pipe.
class HttpTestServer::Connection {
 public:
  // What Serve does after an answer: read the next request, end the stream in order, or break it
  // off with a reset.
  enum class Ending { kKeepAlive, kClose, kReset };

  // |server| counts and logs the body bytes written, all answers together.
  Connection(int fd, int wake_fd, HttpTestServer* server)
      : fd_(fd), wake_fd_(wake_fd), server_(server) {}
  // The connection owns its socket. The linger option that Close() sets for a reset takes effect
  // at this close.
  ~Connection() { close(fd_); }

  // Sleeps for |delay|; false when the server is stopping.
  bool Sleep(std::chrono::milliseconds delay) {
    // The deadline is fixed once, so a poll broken off by a signal goes on with what is left
    // instead of the full delay.
    auto deadline = std::chrono::steady_clock::now() + delay;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // What is left is cut to whole milliseconds, so less than one counts as done. A zero delay
      // returns here without looking at the wake-up pipe.
      if (left.count() <= 0)
        return true;
      pollfd wake = {wake_fd_, POLLIN, 0};
      int ready = poll(&wake, 1, static_cast<int>(left.count()));
      if (ready > 0)
        return false;
      if (ready < 0 && errno != EINTR)
        return false;
    }
  }

  // Waits until the peer hangs up or the server stops, reading and dropping
  // whatever the peer sends.
  void Linger() {
    char scratch[4096];
    for (;;) {
      // recv() below may block, so it is called only once the socket is ready; otherwise a quiet
      // peer could hold up the server's stop.
      if (!Wait(POLLIN))
        return;
      ssize_t n = recv(fd_, scratch, sizeof(scratch), 0);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
        return;
    }
  }

  // Whether the client has closed its end: nothing more is to be read.
  bool ClientGone() const {
    // Bytes already buffered are still to be read, so the client does not count as gone, whatever
    // the socket says.
    if (!buffer_.empty())
      return false;
    char next = 0;
    // Peeking leaves the byte in the socket for the next Fill(). Zero means the client closed its
    // end; EAGAIN only means it has sent nothing more yet.
    const ssize_t n = recv(fd_, &next, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }

  // On false the caller drops the connection without an answer: after a malformed or oversized
  // request the start of the next one is unknown.
  bool ReadRequest(HttpRequest* request) {
    std::string line;
    // Empty lines before the request line are skipped, such as a stray line end after the previous
    // request's body.
    do {
      if (!ReadLine(&line))
        return false;
    } while (line.empty());

    // The line is split at its first and last space, and one with fewer than two is refused. "GET
    // /a?b=1 HTTP/1.1" gives the target "/a?b=1" and the path "/a"; without a '?' the path is the
    // whole target.
    size_t first_space = line.find(' ');
    size_t last_space = line.rfind(' ');
    if (first_space == std::string::npos || first_space == last_space)
      return false;
    request->method = line.substr(0, first_space);
    request->target = line.substr(first_space + 1, last_space - first_space - 1);
    request->version = line.substr(last_space + 1);
    request->path = request->target.substr(0, request->target.find('?'));

    size_t header_bytes = 0;
    for (;;) {
      if (!ReadLine(&line))
        return false;
      if (line.empty())
        break;
      header_bytes += line.size();
      if (header_bytes > kMaxHeaderBytes)
        return false;
      size_t colon = line.find(':');
      if (colon == std::string::npos || colon == 0)
        return false;
      request->headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
    }

    // A client that sends this header may hold its body back until it gets the interim answer, so
    // that goes out before the body is read.
    if (EqualsIgnoringCase(request->Header("Expect"), "100-continue")) {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!WriteAll(kContinue, sizeof(kContinue) - 1))
        return false;
    }

    // Tested before Content-Length, so chunked framing wins when a request has both. The body must
    // be taken off the stream even if no handler uses it, or its bytes would be read as the next
    // request line.
    if (EqualsIgnoringCase(request->Header("Transfer-Encoding"), "chunked"))
      return ReadChunkedBody(&request->body);
    if (request->HasHeader("Content-Length")) {
      uint64_t length = 0;
      if (!ParseNumber(request->Header("Content-Length"), 10, &length) ||
          length > kMaxBodyBytes)
        return false;
      return ReadBytes(static_cast<size_t>(length), &request->body);
    }
    return true;
  }

  // Plays one scripted answer in a fixed order: delay, range, head, then the body in pieces. A
  // failed write or a server stop gives kClose at whatever step it happens.
  Ending WriteResponse(const HttpRequest& request, const HttpResponse& scripted) {
    if (scripted.never_answer) {
      Linger();
      return Ending::kClose;
    }
    if (!Sleep(scripted.delay_before_headers))
      return Ending::kClose;

    int status = scripted.status;
    // Copied because a range changes the status, the headers and the body, while |scripted| stays
    // as the handler gave it.
    std::string body = scripted.body;
    HttpHeaders headers = scripted.headers;
    std::string range = request.Header("Range");
    // Only a scripted 200 is cut to the range; an answer that already is a 206 or an error goes
    // out as it stands.
    if (status == 200 && scripted.honor_range && !range.empty()) {
      uint64_t first = 0, last = 0;
      switch (ParseRange(range, body.size(), &first, &last)) {
        case RangeResult::kSatisfiable:
          status = 206;
          headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                    std::to_string(last) + "/" +
                                                    std::to_string(body.size()));
          // Cut after Content-Range is built, since that header needs the size of the whole body.
          body = body.substr(first, last - first + 1);
          break;
        case RangeResult::kUnsatisfiable:
          status = 416;
          headers.emplace_back("Content-Range", "bytes */" + std::to_string(body.size()));
          body.clear();
          break;
        case RangeResult::kNone:
          break;
      }
    }

    // The client must be able to find the end of an answer before another can follow. A body ended
    // by closing, or one broken off, leaves no such end, so neither keeps the connection.
    bool keep_alive = !scripted.close_connection &&
                      scripted.framing != HttpResponse::Framing::kClose &&
                      scripted.drop_after_body_bytes < 0 && WantsKeepAlive(request);
    // A scripted phrase belongs to the scripted status; once a range has turned 200 into 206 or
    // 416, the usual phrase replaces it.
    std::string reason = scripted.reason.empty() || status != scripted.status
                             ? HttpReasonPhrase(status)
                             : scripted.reason;
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";

    if (scripted.endless_headers) {
      if (!WriteAll(head.data(), head.size()))
        return Ending::kClose;
      const std::string filler(64, 'a');
      // The blank line that ends the headers is never sent; the loop ends when a write fails,
      // because the client hung up or the server stops.
      for (uint64_t i = 0;; ++i) {
        std::string header_line =
            "X-Endless-" + std::to_string(i) + ": " + filler + "\r\n";
        if (!WriteAll(header_line.data(), header_line.size()))
          return Ending::kClose;
      }
    }

    for (const auto& header : headers)
      head += header.first + ": " + header.second + "\r\n";
    switch (scripted.framing) {
      case HttpResponse::Framing::kContentLength:
        // A scripted Content-Length header goes out as it is. Otherwise announced_length may
        // differ from the body: 200 announced for a body of 100 leaves the client waiting for 100
        // bytes more. With neither, the length is that of the body after any range cut.
        if (!HasHttpHeader(headers, "Content-Length")) {
          int64_t announced = scripted.announced_length >= 0
                                  ? scripted.announced_length
                                  : static_cast<int64_t>(body.size());
          head += "Content-Length: " + std::to_string(announced) + "\r\n";
        }
        break;
      case HttpResponse::Framing::kChunked:
        head += "Transfer-Encoding: chunked\r\n";
        break;
      case HttpResponse::Framing::kClose:
        break;
    }
    // Staying open is the default in HTTP/1.1 and needs no header, while an HTTP/1.0 client has to
    // be told.
    if (!keep_alive)
      head += "Connection: close\r\n";
    else if (request.version == "HTTP/1.0")
      head += "Connection: keep-alive\r\n";
    head += "\r\n";
    if (!WriteAll(head.data(), head.size()))
      return Ending::kClose;
    // An answer to HEAD has the headers of the full answer, its length included, but no body.
    if (request.method == "HEAD")
      return keep_alive ? Ending::kKeepAlive : Ending::kClose;

    const bool chunked = scripted.framing == HttpResponse::Framing::kChunked;
    const bool drops = scripted.drop_after_body_bytes >= 0;
    // A chunk size of zero sends the whole body as one piece.
    size_t piece = scripted.chunk_size == 0 ? body.size() : scripted.chunk_size;
    size_t limit = body.size();
    if (drops)
      limit = std::min<uint64_t>(limit, scripted.drop_after_body_bytes);
    size_t written = 0;
    while (written < limit) {
      // The pause and the before_piece call fall between pieces: the first piece follows the head
      // at once, and a body of one piece has neither.
      if (written > 0 && !Sleep(scripted.delay_between_chunks))
        return Ending::kClose;
      if (written > 0 && scripted.before_piece)
        scripted.before_piece(written);
      // The full piece, even if the drop limit cuts into it: the chunk line announces |count|
      // while only |allowed| bytes follow. With a body of 100, pieces of 40 and a drop after 60,
      // the second chunk announces 40, sends 20 and ends the loop.
      size_t count = std::min(piece, body.size() - written);
      if (chunked) {
        char size_line[32];
        snprintf(size_line, sizeof(size_line), "%zx\r\n", count);
        if (!WriteAll(size_line, strlen(size_line)))
          return Ending::kClose;
      }
      size_t allowed = std::min(count, limit - written);
      if (!WriteAll(body.data() + written, allowed, &request.path,
                    scripted.file_offset < 0
                        ? -1
                        : scripted.file_offset + static_cast<int64_t>(written)))
        return Ending::kClose;
      // Added once a piece is written whole, whereas the log gets an entry for each send() within
      // it.
      server_->body_bytes_written_ += allowed;
      written += allowed;
      if (allowed < count)
        break;
      if (chunked && !WriteAll("\r\n", 2))
        return Ending::kClose;
    }
    // Returns before the closing zero chunk, so a chunked body that is dropped has no end mark
    // even if all its bytes were sent.
    if (drops)
      return scripted.reset_on_drop ? Ending::kReset : Ending::kClose;
    if (chunked && !WriteAll("0\r\n\r\n", 5))
      return Ending::kClose;
    return keep_alive ? Ending::kKeepAlive : Ending::kClose;
  }

  void Close(Ending ending) {
    if (ending == Ending::kReset) {
      // Lingering for zero seconds makes the close discard unsent data and send a reset. The other
      // branch ends the stream normally, after the queued data.
      linger hard = {1, 0};
      setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    } else {
      shutdown(fd_, SHUT_WR);
    }
  }

 private:
  // HTTP/1.0 closes unless the client asks to stay; other versions stay unless it asks to close.
  static bool WantsKeepAlive(const HttpRequest& request) {
    std::string connection = request.Header("Connection");
    if (request.version == "HTTP/1.0")
      return EqualsIgnoringCase(connection, "keep-alive");
    return !EqualsIgnoringCase(connection, "close");
  }

  // Waits for |events| on the socket; false when the server stops first.
  bool Wait(short events) {
    pollfd fds[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
    for (;;) {
      int ready = poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR)
        continue;
      // The wake-up pipe is looked at first, so a stop wins over a busy socket. An error or
      // hang-up on the socket returns true; the recv() or send() that follows then reports it.
      if (ready < 0 || fds[1].revents)
        return false;
      return true;
    }
  }

  // On true at least one byte was added to buffer_, so the loops that call it make progress.
  bool Fill() {
    char chunk[16384];
    for (;;) {
      if (!Wait(POLLIN))
        return false;
      // Readiness can turn out false, so this must not block; EAGAIN leads back to the wait. errno
      // says nothing when the result is 0, hence the order of the tests below.
      ssize_t n = recv(fd_, chunk, sizeof(chunk), MSG_DONTWAIT);
      if (n > 0) {
        buffer_.append(chunk, n);
        return true;
      }
      if (n == 0 || (errno != EINTR && errno != EAGAIN))
        return false;
    }
  }

  // One line without its CRLF (a bare LF also ends it).
  bool ReadLine(std::string* line) {
    for (;;) {
      size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        // For "Host: a\r\n" the line feed is at 8 and the carriage return at 7: the line is the
        // first 7 characters, and 9 are taken from the buffer.
        size_t length = end > 0 && buffer_[end - 1] == '\r' ? end - 1 : end;
        line->assign(buffer_, 0, length);
        buffer_.erase(0, end + 1);
        return true;
      }
      // The limit is tested before each further read, so a sender that never ends its line cannot
      // fill the memory.
      if (buffer_.size() > kMaxLineBytes || !Fill())
        return false;
    }
  }

  // Bytes beyond |count| stay in the buffer; they may be the start of the next request.
  bool ReadBytes(size_t count, std::string* out) {
    while (buffer_.size() < count) {
      if (!Fill())
        return false;
    }
    out->append(buffer_, 0, count);
    buffer_.erase(0, count);
    return true;
  }

  bool ReadChunkedBody(std::string* body) {
    std::string line;
    for (;;) {
      if (!ReadLine(&line))
        return false;
      // Anything after a semicolon is a chunk extension and is ignored.
      std::string size_text = Trim(line.substr(0, line.find(';')));
      uint64_t size = 0;
      if (!ParseNumber(size_text, 16, &size) || body->size() + size > kMaxBodyBytes)
        return false;
      if (size == 0)
        break;
      // A chunk's bytes are followed by a line end of their own, read here as an empty line;
      // anything else means the size was wrong.
      if (!ReadBytes(static_cast<size_t>(size), body) || !ReadLine(&line) ||
          !line.empty())
        return false;
    }
    do {  // trailer lines up to the blank one
      if (!ReadLine(&line))
        return false;
    } while (!line.empty());
    return true;
  }

  // |body_path|: the bytes are body bytes of an answer for that path, each
  // send logged as it returns (with where its bytes are in the file, when
  // |file_offset| is not -1).
  bool WriteAll(const char* data,
                size_t size,
                const std::string* body_path = nullptr,
                int64_t file_offset = -1) {
    while (size > 0) {
      // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that would
      // end the test program. As send() does not block, a full queue is waited for in Wait(),
      // which also sees the server's stop.
      ssize_t n = send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        if (body_path)
          server_->LogBodyWrite(*body_path, static_cast<uint64_t>(n), file_offset);
        // Moved on after the entry is logged, so an entry holds the place of its first byte: from
        // 1000, a send of 600 is logged at 1000 and the next at 1600.
        if (file_offset >= 0)
          file_offset += n;
        data += n;
        size -= n;
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR)
        return false;
      if (!Wait(POLLOUT))
        return false;
    }
    return true;
  }

  const int fd_;
  const int wake_fd_;
  HttpTestServer* const server_;
  // Received bytes not yet used; they carry over from one request to the next on this connection.
  std::string buffer_;
};

HttpTestServer::HttpTestServer()
    : default_route_(HttpResponse::Status(404, "Not Found")) {
  // Close-on-exec, here and on the sockets, keeps programs the test starts from inheriting them
  // and holding connections open.
  if (pipe2(wake_pipe_, O_CLOEXEC) != 0)
    Die("pipe2");
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0)
    Die("socket");
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname() reads back below, so several
  // servers can run side by side.
  address.sin_port = 0;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    Die("bind");
  // Room for a client that opens a hundred connections at once, as the
  // start's index fetches do: a full queue would drop connection requests
  // and the client would send them again only a second later.
  if (listen(listen_fd_, SOMAXCONN) != 0)
    Die("listen");
  // Accepted under the lock (WaitForClientsGone): a connection gone from the
  // queue before the accept fails it instead of blocking.
  if (fcntl(listen_fd_, F_SETFL, fcntl(listen_fd_, F_GETFL) | O_NONBLOCK) != 0)
    Die("fcntl");
  socklen_t length = sizeof(address);
  if (getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    Die("getsockname");
  port_ = ntohs(address.sin_port);
  // Started last because the loop uses the listening socket and the pipe set up above.
  accept_thread_ = std::thread(&HttpTestServer::AcceptLoop, this);
}

HttpTestServer::~HttpTestServer() {
  char byte = 'x';
  while (write(wake_pipe_[1], &byte, 1) < 0 && errno == EINTR) {
  }
  accept_thread_.join();
  // The accept thread is gone: no thread is added any more.
  for (std::thread& thread : connection_threads_)
    thread.join();
  // Closed after the joins, as the threads poll these descriptors until they end.
  close(listen_fd_);
  close(wake_pipe_[0]);
  close(wake_pipe_[1]);
}

std::string HttpTestServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string HttpTestServer::Url(const std::string& path) const {
  return base_url() + path;
}

void HttpTestServer::SetRoute(const std::string& path, const HttpResponse& response) {
  SetHandler(path, [response](const HttpRequest&) { return response; });
}

void HttpTestServer::SetHandler(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> hold(mutex_);
  routes_[path] = std::move(handler);
}

void HttpTestServer::SetDefaultRoute(const HttpResponse& response) {
  std::lock_guard<std::mutex> hold(mutex_);
  default_route_ = response;
  // Cleared because Answer() prefers a default handler to the default route.
  default_handler_ = nullptr;
}

void HttpTestServer::SetDefaultHandler(Handler handler) {
  std::lock_guard<std::mutex> hold(mutex_);
  default_handler_ = std::move(handler);
}

// Read once as a connection's thread starts, so connections already being served keep their
// behaviour.
void HttpTestServer::SetSilent(bool silent) {
  std::lock_guard<std::mutex> hold(mutex_);
  silent_ = silent;
}

// Holds for connections accepted from now on; zero or less leaves the kernel's own size.
void HttpTestServer::LimitSendQueue(int bytes) {
  std::lock_guard<std::mutex> hold(mutex_);
  send_queue_limit_ = bytes;
}

std::vector<HttpRequest> HttpTestServer::requests() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return requests_;
}

size_t HttpTestServer::request_count() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return requests_.size();
}

bool HttpTestServer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(mutex_);
  return request_logged_.wait_for(hold, timeout,
                                  [&] { return requests_.size() >= count; });
}

int HttpTestServer::accepted_connections() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return accepted_;
}

bool HttpTestServer::WaitForClientsGone(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    // Connections are accepted under the lock: one queued is seen here.
    pollfd queued = {listen_fd_, POLLIN, 0};
    // Accepting and counting happen under one hold of the lock, so a connection is seen either in
    // the queue or in the count. The zero timeout keeps this poll from blocking while the lock is
    // held.
    if (open_connections_ == 0 && poll(&queued, 1, 0) == 0)
      return true;
    // An accept wakes no one: look again a little later.
    const auto next = std::min(
        deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    if (request_logged_.wait_until(hold, next) == std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      return open_connections_ == 0 && poll(&queued, 1, 0) == 0;
    }
  }
}

size_t HttpTestServer::answers_written() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return answers_written_;
}

uint64_t HttpTestServer::body_bytes_written() const {
  return body_bytes_written_.load();
}

std::vector<HttpTestServer::BodyWrite> HttpTestServer::body_writes(
    const std::string& path) const {
  std::lock_guard<std::mutex> hold(mutex_);
  if (path.empty())
    return body_writes_;
  std::vector<BodyWrite> writes;
  for (const BodyWrite& write : body_writes_) {
    if (write.path == path)
      writes.push_back(write);
  }
  return writes;
}

void HttpTestServer::LogBodyWrite(const std::string& path,
                                  uint64_t bytes,
                                  int64_t file_offset) {
  // Taken before the lock, so that waiting for it does not shift the moment noted.
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> hold(mutex_);
  body_writes_.push_back({now, bytes, path, file_offset});
}

bool HttpTestServer::WaitForAnswersWritten(size_t count,
                                           std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(mutex_);
  return request_logged_.wait_for(hold, timeout,
                                  [&] { return answers_written_ >= count; });
}

void HttpTestServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    int ready = poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready < 0 || fds[1].revents)
      return;
    std::lock_guard<std::mutex> hold(mutex_);
    // The socket does not block, so a connection that has vanished from the queue gives an error
    // here and the loop polls again.
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    if (send_queue_limit_ > 0) {
      // The kernel doubles what it is given, for its own bookkeeping.
      const int half = send_queue_limit_ / 2;
      if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &half, sizeof(half)) != 0)
        Die("setsockopt SO_SNDBUF");
    }
    // Numbers start at 1 and follow the order of acceptance; requests carry them to show which
    // ones shared a connection.
    int number = ++accepted_;
    ++open_connections_;
    connection_threads_.emplace_back(&HttpTestServer::Serve, this, fd, number);
  }
}

void HttpTestServer::Serve(int fd, int number) {
  // Declared before the connection and so destroyed after it: the socket is closed by the time the
  // count drops and waiters are woken. It covers every return below.
  struct Ended {
    HttpTestServer* server;
    ~Ended() {
      std::lock_guard<std::mutex> hold(server->mutex_);
      --server->open_connections_;
      server->request_logged_.notify_all();
    }
  } ended{this};
  Connection connection(fd, wake_pipe_[0], this);
  bool silent;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    silent = silent_;
  }
  if (silent) {
    // The socket stays open with nothing read or answered until the server stops or a day has
    // passed.
    connection.Sleep(std::chrono::hours(24));
    return;
  }
  for (;;) {
    HttpRequest request;
    if (!connection.ReadRequest(&request))
      return;
    request.connection = number;
    request.client_gone = connection.ClientGone();
    // Logged before the answer is written, so WaitForRequests also sees requests whose answer is
    // slow or never comes.
    LogRequest(request);
    Connection::Ending ending = connection.WriteResponse(request, Answer(request));
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // Counts answers that were dropped or failed as well: it means the server is done with the
      // request, not that the client got everything.
      ++answers_written_;
      request_logged_.notify_all();
    }
    if (ending != Connection::Ending::kKeepAlive) {
      connection.Close(ending);
      return;
    }
  }
}

HttpResponse HttpTestServer::Answer(const HttpRequest& request) {
  // The handler is copied under the lock but called without it, so it may block, or call the
  // server's own methods, without stopping other connections.
  Handler handler;
  HttpResponse fallback;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto route = routes_.find(request.path);
    if (route != routes_.end())
      handler = route->second;
    else if (default_handler_)
      handler = default_handler_;
    else
      fallback = default_route_;
  }
  return handler ? handler(request) : fallback;
}

void HttpTestServer::LogRequest(const HttpRequest& request) {
  std::lock_guard<std::mutex> hold(mutex_);
  requests_.push_back(request);
  request_logged_.notify_all();
}

// Makes two tests: the bytes of the first 0.1 s, then those of each 6 s window that starts at a
// send. At 1000000 bytes per second that allows 500000 and 6600000 bytes, plus the allowance where
// it applies. |writes| must be in time order. |over| is filled in for the first breach found, and
// the search ends there.
SentAgainstLimit CheckSentAgainstLimit(
    const std::vector<HttpTestServer::BodyWrite>& writes,
    std::chrono::steady_clock::time_point since,
    double bytes_per_second,
    uint64_t allowance,
    FirstMoments first_moments,
    std::chrono::steady_clock::time_point allowance_until) {
  const std::chrono::duration<double> kFirst(0.1);
  const double kFirstShare = 0.5;
  const std::chrono::duration<double> kWindow(6.0);
  const double kWindowRatio = 1.10;

  SentAgainstLimit result;
  std::vector<HttpTestServer::BodyWrite> sent;
  for (const HttpTestServer::BodyWrite& write : writes) {
    if (write.at >= since)
      sent.push_back(write);
  }
  if (sent.empty())
    return result;
  // Times count from the first send, not from |since|, so the client's time to connect does not
  // loosen the limit.
  const auto first = sent.front().at;
  auto seconds = [first](std::chrono::steady_clock::time_point at) {
    return std::chrono::duration<double>(at - first).count();
  };
  result.seconds = seconds(sent.back().at);
  uint64_t total = 0;
  double mark = 0.1;
  for (const HttpTestServer::BodyWrite& write : sent) {
    // Writes a line for each tenth of a second passed, with the total before this send. Sends of
    // 100 bytes at 0 s and 50 at 0.25 s give 100 at 0.1 and at 0.2, then the closing line with
    // 150.
    while (seconds(write.at) >= mark) {
      result.timeline += std::to_string(mark) + " s: " + std::to_string(total) + "\n";
      mark += 0.1;
    }
    total += write.bytes;
  }
  result.timeline +=
      std::to_string(result.seconds) + " s: " + std::to_string(total) + "\n";
  result.sent = total;

  uint64_t early = 0;
  for (const HttpTestServer::BodyWrite& write : sent) {
    if (write.at - first <= kFirst)
      early += write.bytes;
  }
  const double extra = static_cast<double>(allowance);
  if (first_moments == FirstMoments::kChecked &&
      static_cast<double>(early) > kFirstShare * bytes_per_second + extra) {
    result.over = std::to_string(early) + " bytes sent in the first " +
                  std::to_string(kFirst.count()) + " s";
    return result;
  }
  // Every window that starts at a send; the sends of a window are summed
  // by sliding its end along.
  size_t end = 0;
  uint64_t in_window = 0;
  const double most = kWindowRatio * bytes_per_second * kWindow.count();
  for (size_t begin = 0; begin < sent.size(); ++begin) {
    // |end| only moves forward. A send is always within its own window, so |end| gets past |begin|
    // and the subtraction below removes bytes that were added. With sends of 10 bytes at 0, 3 and
    // 7 s, the windows from 0 and from 3 both hold 20.
    while (end < sent.size() && sent[end].at - sent[begin].at < kWindow)
      in_window += sent[end++].bytes;
    // Only a window that begins before |allowance_until| may use the extra bytes; later ones are
    // held to the plain limit.
    const bool holds_the_change = sent[begin].at < allowance_until;
    if (static_cast<double>(in_window) > most + (holds_the_change ? extra : 0)) {
      result.over = std::to_string(in_window) + " bytes sent in the " +
                    std::to_string(kWindow.count()) + " s from " +
                    std::to_string(seconds(sent[begin].at)) + " s";
      return result;
    }
    in_window -= sent[begin].bytes;
  }
  return result;
}

HttpTestServer::Handler FolderHandler(const std::string& folder) {
  // A file is read again only when it changed (a catalogue may be written
  // after the server starts, and rewritten); a range is cut from it.
  struct Cached {
    timespec modified;
    off_t size;
    // Shared, so a request goes on with the bytes it took even if another one replaces the entry
    // meanwhile.
    std::shared_ptr<const std::string> bytes;
  };
  // Held by pointer because Answer() copies the handler for each request: the copies have to share
  // one cache and one mutex.
  auto files = std::make_shared<std::map<std::string, Cached>>();
  auto files_mutex = std::make_shared<std::mutex>();
  return [folder, files, files_mutex](const HttpRequest& request) {
    // The path is appended to the folder as it is, so any ".." is refused, even inside a name such
    // as "a..b".
    if (request.path.empty() || request.path[0] != '/' ||
        request.path.find("..") != std::string::npos) {
      return HttpResponse::Status(400);
    }
    const std::string path = folder + request.path;
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
      return HttpResponse::Status(404, "Not Found");
    std::shared_ptr<const std::string> file;
    {
      // Held during the read too, so requests that arrive together for a changed file read it
      // once; requests for other files wait as well.
      std::lock_guard<std::mutex> hold(*files_mutex);
      // Creates an empty entry for a new path; its null |bytes| forces the first read.
      Cached& cached = (*files)[request.path];
      if (!cached.bytes || cached.size != info.st_size ||
          cached.modified.tv_sec != info.st_mtim.tv_sec ||
          cached.modified.tv_nsec != info.st_mtim.tv_nsec) {
        cached = {info.st_mtim, info.st_size,
                  std::make_shared<std::string>(ReadFile(path))};
      }
      file = cached.bytes;
    }
    return HttpResponse::PartOf(*file, request);
  };
}

ConcurrentRequests::ConcurrentRequests(size_t wanted, std::chrono::milliseconds patience)
    : wanted_(wanted), patience_(patience) {}

// Keeps the calling handler waiting until |wanted_| calls are held at once or its patience runs
// out. With 3 wanted, two calls wait; the third returns true and wakes them, and they return
// false. reached_ stays set, so later calls return false without waiting.
bool ConcurrentRequests::Hold() {
  std::unique_lock<std::mutex> hold(mutex_);
  ++held_;
  most_ = std::max(most_, held_);
  const bool completed = !reached_ && held_ >= wanted_;
  if (completed) {
    reached_ = true;
    changed_.notify_all();
  } else {
    changed_.wait_for(hold, patience_, [this] { return reached_; });
  }
  // The wait has taken the lock again by now, so held_ and most_ are changed under it throughout.
  --held_;
  return completed;
}

size_t ConcurrentRequests::most() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return most_;
}

}  // namespace test
