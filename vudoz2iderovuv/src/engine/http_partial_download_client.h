// CHttpPartialDownloadClient: one HTTP/1.1 range connection of a task. It
// fetches the blocks of its span (HttpSpans: spans of a task's connections
// never overlap): each request asks a web server for a closed range from the
// first byte its current block still needs ("Range: bytes=<offset>-<last>")
// up to what it reads in the next few seconds (at its share of the download
// limit, or at its own measured speed; HttpSpans::RequestBytes), within the
// span. Under a download limit a request waits, before it connects, until
// what all connections have asked for and not read leaves room for it
// (HttpConnectionHost::HttpRequestRoom), and looks again when the engine
// finds room for it (LookForRequestRoomNow: the engine serves the waiting
// connections in turn by task, and a task's in the order they began to wait,
// as room frees). Room for less than the rest of the current block (a limit
// whose 0.3 s is less than a block) asks for a part of it, and the rest is
// asked for once that part is in, the block put together in the buffer as
// after an answer that broke off;
// the body bytes that come with an answer's head are charged to the budget.
// A limit set or lowered ends a request asked for at the old pace, after
// taking what the socket already holds of it (charged to the budget), and
// the rest is asked for again under the new one (AskAgainUnderTheLimit); a
// request whose room was found under a higher limit (or none) looks for
// room again before it is sent, and no request is sent while a user action
// of the host waits for its answer (HttpConnectionHost::UserActionWaits:
// the answer may lower the limit). It stores the body block by block and hands
// every full block to the task through the engine; once everything asked
// for is in, a new request (on a new connection) takes the rest of the
// span, or a new span. Body bytes are read
// only as the engine grants download budget (IDownloadThrottleable): in 1 KiB
// quanta within the block while a download limit is set; without one, each
// read takes what the socket holds, up to the end of the current block's
// piece, and the blocks it filled are handed over one by one in order, just
// as if each had been read on its own, except that their bytes go to the
// file in one write before (HttpConnectionHost::WriteHttpBlocks), not one
// write each. The read buffer is laid out as a
// piece (PieceBuffer): a piece received whole goes to its check as it is.
// Before a stop, the connection takes what its socket already holds of the
// current answer without waiting (TakeArrivedBytes), so that a start asks
// the server for none of it again, but for the part of a block it holds
// (the task keeps whole blocks only).
//
// The connection talks to its engine only through HttpConnectionHost; the
// texts it sends and reads are parsed by the functions of http_parsing.h.
//
// When the task's writes wait for its disk (HttpConnectionHost::HttpWritesFull)
// the connection reads nothing more until they have room again; under a
// download limit it then also ends its request, after taking what its socket
// already holds, and asks for the rest anew once they have room: a request
// left unread would keep the room the other downloads read in. For the same
// reason, under a limit, a request whose server has sent nothing for
// kSilentRoomMilliseconds keeps no room from the other downloads while it
// stays silent (its own task's connections still count it), and one silent
// for kLimitedStallSeconds is ended as stalled (30 s without a limit).
//
// Errors (8 to 15) go to HttpConnectionHost::HttpClientError, which tells the host
// and restarts the connection 3 seconds later; every step is reported as an
// HTTP client event. A connection follows at most kMaxRedirects "302" answers
// in a row and never reconnects at once after an answer that brought nothing.
//
// Threading and lifetime: everything runs on the engine's I/O thread. The
// engine owns the object (it deletes it itself only after its I/O thread has
// ended; otherwise Release posts the deletion). Pending socket, resolver and
// timer operations hold the connection's I/O objects and buffers alive, not
// the connection: a completion that arrives after the connection was
// released, stopped or deleted does nothing.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINE_HTTP_PARTIAL_DOWNLOAD_CLIENT_H_
#define VUDOZ2IDEROVUV_SRC_ENGINE_HTTP_PARTIAL_DOWNLOAD_CLIENT_H_

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/shared_ptr.hpp>

#include "base/basictypes.h"
#include "base/threading/thread_checker.h"
#include "engine/http_connection.h"
#include "engine/http_parsing.h"
#include "engine/piece_buffer.h"
#include "engine/throttleable.h"
#include "engineBlockLayout.h"

class CHttpPartialDownloadClient : public HttpConnection,
                                   public IDownloadThrottleable,
                                   public PieceBuffer {
 public:
  // The size of one granted read while a download limit is set.
  static constexpr int kQuantum = 1024;
  // Blocks the read buffer holds, laid out as a piece (each block at its
  // place within its piece): an unlimited read fills at most the rest of
  // the piece.
  static constexpr int kReadBlocks = kBlocksPerPiece;
  // Redirects followed in a row before the connection gives up (error 14).
  static constexpr int kMaxRedirects = 5;
  // The status line and the header lines of one answer together may not be
  // longer than this (error 12 or 14).
  static constexpr int kMaxResponseHead = 65536;
  // The wait before a restart after an error.
  static constexpr int kRestartDelayMicroseconds = 3000000;
  // How long a connection waits on its server without receiving anything;
  // under a download limit, kLimitedStallSeconds at most.
  static constexpr int kStallTimeoutSeconds = 30;
  static constexpr int kLimitedStallSeconds = 4;
  // Under a download limit, a connection that waits this long on a server
  // that sends nothing keeps the room of its request from the other
  // downloads no more (WaitsOnSilentServer): they read in it meanwhile.
  static constexpr int kSilentRoomMilliseconds = 1000;
  // How often a connection without a range looks for one.
  static constexpr int kIdlePollMilliseconds = 1000;
  // The period over which the connection's speed is measured.
  static constexpr int kRateWindowMilliseconds = 1000;
  // The receive buffer asked for without a download limit, where the system
  // allows it: the kernel keeps twice that, more than its automatic sizing
  // reaches on a default system (6 MiB), so that a far, fast server is not
  // held back more than before. A limit set while the socket is open gives
  // it the kernel's default buffer again.
  static constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;

  // Event codes (IP2SPEngineCallback::OnHttpClientEvent).
  enum Event {
    EVENT_RESOLVING = 0,     // host name
    EVENT_CONNECTING = 1,    // endpoint address
    EVENT_REQUEST_LINE = 2,  // one request line with its line ending
    EVENT_STATUS_LINE = 3,   // protocol, code and reason
    EVENT_HEADER_LINE = 4,   // one header line
    EVENT_CONNECTED = 5,
    EVENT_BODY = 6,  // the headers of a 200 or 206 answer are complete
    EVENT_NEXT_RANGE = 7,
    EVENT_NO_RANGE_LEFT = 8,
    EVENT_BLOCK_TAKEN = 9,  // the current block was received by someone else
  };

  // Starts the connection (from a handler posted to |io_service|) with
  // |params|, talking to |engine|. The engine must have taken the
  // connection into its list by then; until it does, nothing happens.
  CHttpPartialDownloadClient(boost::asio::io_service& io_service,
                             const Params& params,
                             HttpConnectionHost* engine,
                             std::chrono::steady_clock::duration restart_delay =
                                 std::chrono::microseconds(kRestartDelayMicroseconds),
                             std::chrono::steady_clock::duration stall_timeout =
                                 std::chrono::seconds(kStallTimeoutSeconds));
  ~CHttpPartialDownloadClient() override;

  // The bytes to ask the engine for next, with |received| of |block_size|
  // bytes of a block in: up to the next 1 KiB boundary while |limited|, else
  // the rest of the block and the |following| bytes the read buffer has room
  // for after it.
  static unsigned NextReadSize(int received,
                               int block_size,
                               bool limited,
                               unsigned following = 0);

  // IP2SPTaskHTTPClient.
  int GetIndex() override;
  const char* GetTaskKey() override;

  // HttpConnection.
  int current_block() override { return block_; }
  int received() override { return received_; }
  const unsigned char* block_buffer() override;
  std::shared_ptr<const void> block_buffer_owner() override;
  size_t block_buffer_owner_size() override;
  void TakeArrivedBytes() override;
  void Stop() override;
  void Restart(const boost::system::error_code& error) override;
  void ScheduleRestart() override;
  void ResumeIfIdle() override;
  void EndRequest() override;
  void AskAgainUnderTheLimit() override;
  int64_t BytesPerSecond(bool settled) override;
  uint64_t BytesAskedAhead() override;
  // Under a download limit: the connection waits on its server (for an
  // address, a connection, an answer, or bytes of a read granted), which has
  // sent nothing for kSilentRoomMilliseconds.
  bool WaitsOnSilentServer() const override;
  bool WaitsForRequestRoom() override;
  void LookForRequestRoomNow() override;
  void WriteRoomCame() override;
  void Release() override;
  IDownloadThrottleable* download_throttleable() override { return this; }
  PieceBuffer* piece_buffer() override { return this; }
  bool block_written() override { return blocks_written_ > 0; }

  // PieceBuffer: the buffer holds the piece when the connection received it
  // from its first block on, block after block.
  bool SwapPiece(int piece, uint32 size, std::shared_ptr<Bytes>* spare) override;

  // IDownloadThrottleable.
  void OnDownloadQuota(unsigned bytes) override;

  // The URL in use (it changes while a redirect is followed) and the block
  // size (0 when the connection has no range).
  const std::string& url() const { return url_; }
  int block_size() const { return block_size_; }
  bool stopped() const { return stopped_; }

 private:
  // The socket, resolver, timer and block buffer; shared with every pending
  // operation's handler.
  struct Io;
  enum Phase {
    PHASE_IDLE,
    PHASE_RESOLVING,
    PHASE_CONNECTING,
    PHASE_SENDING,
    PHASE_STATUS,
    PHASE_HEADERS,
    PHASE_BODY,
  };

  // The first handler: Kickoff, or error 8 when the URL does not parse.
  void Begin();
  // Resolves the host (or reuses the endpoints of the last resolve) and
  // connects.
  void Kickoff();
  // No room for a request now: Kickoff again once the engine finds room
  // (LookForRequestRoomNow).
  void WaitForRoom();
  // The task's writes are full: nothing is read or asked for until
  // WriteRoomCame.
  void WaitForWrites();
  // Takes what the socket already holds of the request and ends it: true
  // when the rest of its range is left to ask for again (the socket closed),
  // false when it came in whole (the next range is asked for) or the
  // connection ended.
  bool EndRequestTakingArrivedBytes();
  // How long the exchange waits on its server without receiving anything.
  std::chrono::steady_clock::duration StallTimeout() const;
  void Resolve();
  void Connect();
  void SendRequest();
  // Closes the socket, asks the task for a new range and goes on with it, or
  // reports that none is left and looks again a little later.
  void RequestNextRange();
  // Looks for a new range again while there was none; reports only a range
  // found.
  void PollForRange();
  void ArmIdlePoll();
  // The exchange waits on the server from now on (also: it made progress).
  void WatchForStall();
  void ArmStallTimer(std::chrono::steady_clock::time_point deadline);
  void OnStallCheck(const boost::system::error_code& error);
  // |count| body bytes arrived.
  void Measure(size_t count);
  // Asks the engine for the next read's budget, or goes on with the next
  // block or range when this one is done.
  void RequestQuota();
  // Stores body bytes that came along with the headers.
  void StoreBody(const char* data, size_t length);
  // The block buffer is full: hands it over. False when the connection must
  // not go on from here (it was stopped, released or moved to a new range).
  bool CompleteBlock();
  // The answer ended (end of stream, or every promised byte read) before the
  // task had all it wanted from this connection.
  void OnAnswerEnded();
  // |count| bytes were read into the buffer from the current block's end on:
  // the blocks they fill up before the last one are handed over in order.
  // False when the connection must not go on (it was stopped, released or
  // moved to another range); the bytes after that are dropped.
  bool TakeRead(size_t count);
  // A read filled the current block and brought |following| bytes of the
  // blocks after it: the task writes the whole ones in one go.
  void WriteFilledBlocks(size_t following);
  // The bytes the read buffer has room for after the current block.
  unsigned RoomAfterBlock() const;
  // Where the current block lies in the read buffer.
  unsigned char* BlockData() const;
  // The connection goes on with block |block_| from its start: it takes the
  // block's place in the buffer, and starts the buffer's piece anew at a
  // piece's first block; |follows| when the block follows one the task
  // has just taken from the buffer.
  void EnterBlock(bool follows);

  // Completions; |attempt| tells stale ones from current ones.
  void OnResolved(int attempt,
                  const boost::system::error_code& error,
                  const std::vector<boost::asio::ip::tcp::endpoint>& endpoints);
  void OnConnected(int attempt, const boost::system::error_code& error);
  void OnRequestSent(int attempt, const boost::system::error_code& error);
  void OnStatusLine(int attempt, const boost::system::error_code& error, size_t length);
  void OnHeaders(int attempt, const boost::system::error_code& error, size_t length);
  // Reads the grant of OnDownloadQuota (its |turn|) from the socket, or
  // waits for the socket's next bytes (|waited| is that wait's error).
  void ReadGranted(int attempt, int turn, const boost::system::error_code& waited);
  void OnRead(int attempt, const boost::system::error_code& error, size_t count);
  // Whether a completion of |attempt| may act on the connection, and whether
  // the exchange of |attempt| may go on after a call into the engine.
  bool IsCurrent(int attempt);
  bool StillCurrent(int attempt) const;

  // A status other than 200 or 206 (or a 200 for a range that does not start
  // at 0): back to the URL from before the last redirect, or error 13.
  void OnRangeRefused();
  // A 302 answer with |location| (empty when there was none).
  void FollowRedirect(const std::string& location);
  // Makes |url| the URL in use; false when it does not parse. A URL of
  // another host or port drops the endpoints of the last resolve.
  bool UseUrl(const std::string& url);

  // Ends the current exchange: closes the socket, drops waiting budget
  // requests and makes every pending completion stale.
  void CloseSocket();
  // Reports |code| to the engine (last step of a handler: the engine may
  // restart, stop or release the connection from inside).
  void ReportError(int code);
  void ReportEvent(Event event, const char* text);
  void ReportEvent(Event event, const std::string& text);
  // Whether the connection may go on after a call into the engine.
  bool Alive() const { return !stopped_ && !released_; }
  uint64 StreamOffset() const;
  // Every byte the current request asked for has been received.
  bool AskedAllIn() const;

  boost::asio::io_service& io_service_;
  HttpConnectionHost* engine_;
  Params params_;
  boost::shared_ptr<Io> io_;
  // The response buffer of the current answer; shared with its reads.
  boost::shared_ptr<boost::asio::streambuf> response_;

  std::string url_;
  HttpUrl parts_;
  bool url_valid_;
  // The URL before the last redirect; empty when none is in force.
  std::string pre_redirect_url_;
  // The URLs of the current redirect chain, and its length.
  std::vector<std::string> redirect_chain_;
  int redirects_;

  std::vector<boost::asio::ip::tcp::endpoint> endpoints_;
  size_t endpoint_index_;
  bool first_resolve_;
  // Whether the resolve asks only for the address families configured on
  // the machine (it asks again for all when that finds nothing).
  bool address_configured_only_;

  int block_;
  int block_size_;
  int received_;
  // The piece whose blocks the read buffer holds from its first one up to
  // the current one, received in one run, and their bytes before the current
  // block's; -1 when it holds no such run.
  int buffer_piece_;
  uint32 buffer_bytes_;
  // The host's HttpWritesQueued() after the last write of bytes of the read
  // buffer: its bytes are filled again only once the host made that write.
  uint64 buffer_written_by_ = 0;
  // The task's writes were full (HttpConnectionHost::HttpWritesFull) when
  // the exchange |writes_wait_attempt_| was about to read: WriteRoomCame
  // reads on.
  bool waiting_for_writes_ = false;
  int writes_wait_attempt_ = 0;
  // The task's writes held the connection's reading once: its disk is
  // slower than the server, and its sockets keep the default receive buffer.
  bool writes_held_ = false;

  Phase phase_;
  int attempt_;
  int status_;
  // The file offsets the current request asked from and up to (exclusive).
  uint64 request_offset_;
  uint64 request_end_;
  // What the request being set up (resolving, connecting) may ask for at
  // most, and the download limit it was found under.
  uint64 request_room_;
  uint64 room_limit_ = 0;
  // Kickoff found no room: a look again is due.
  bool waiting_for_room_;
  // The offset just past the last byte the current answer promised
  // (Content-Range or Content-Length), and the size of the server's copy
  // (Content-Range total, or the length of a 200 answer); -1 when unknown.
  int64 answer_end_;
  int64 answer_total_;
  // Body bytes of the current answer so far.
  uint64 answer_bytes_;
  // A grant is being read (ReadGranted): |read_wanted_| bytes at most, of
  // which |read_taken_| are in the block's buffer already. |read_turn_|
  // tells a read's handlers from those of reads ended since.
  bool read_outstanding_;
  size_t read_wanted_;
  size_t read_taken_;
  int read_turn_;
  // Blocks from the current one on that the task has written already
  // (WriteFilledBlocks); only within the read that brought them.
  int blocks_written_;
  // The granted read uses the rest of the block (no download limit).
  bool unlimited_read_;
  // The socket was opened without a download limit: its receive buffer is
  // made (kReceiveBufferBytes) or grown by the kernel for reading as fast as
  // the server sends. The first read under a limit, or a wait for the
  // task's writes, asks for the default buffer again.
  bool read_fast_;
  bool stopped_;
  bool released_;
  // TakeArrivedBytes runs: a range that ends is not followed by another.
  bool taking_arrived_;
  const std::chrono::steady_clock::duration restart_delay_;
  // Counts restarts scheduled and stops: a restart wait acts only while it
  // is the latest.
  int restart_;
  // A restart after an error is due: the connection waits for it.
  bool restart_pending_;

  // The stall watch: the last progress of the exchange, whether a wait of
  // the stall timer is pending, and which wait is the current one.
  const std::chrono::steady_clock::duration stall_timeout_;
  std::chrono::steady_clock::time_point last_progress_;
  bool stall_watched_;
  int stall_wait_;

  // The speed: bytes received since |rate_start_|, and the speed of the
  // last whole period (negative: none yet).
  bool rate_started_;
  std::chrono::steady_clock::time_point rate_start_;
  std::chrono::steady_clock::time_point rate_last_byte_;
  uint64 rate_bytes_;
  int64 rate_;

  base::ThreadChecker thread_checker_;

  DISALLOW_COPY_AND_ASSIGN(CHttpPartialDownloadClient);
};

// Makes CHttpPartialDownloadClient connections for one engine, which must
// outlive them.
class CHttpPartialDownloadClientFactory : public HttpConnectionFactory {
 public:
  explicit CHttpPartialDownloadClientFactory(HttpConnectionHost* engine);
  ~CHttpPartialDownloadClientFactory() override;

  // Null without an engine.
  HttpConnection* Create(boost::asio::io_service& io_service,
                         const HttpConnection::Params& params) override;

  // The wait before a connection's restart after an error.
  void set_restart_delay_for_testing(std::chrono::steady_clock::duration delay) {
    restart_delay_ = delay;
  }
  // How long a connection receives nothing before it is closed.
  void set_stall_timeout_for_testing(std::chrono::steady_clock::duration timeout) {
    stall_timeout_ = timeout;
  }

 private:
  HttpConnectionHost* engine_;
  std::chrono::steady_clock::duration restart_delay_;
  std::chrono::steady_clock::duration stall_timeout_;

  DISALLOW_COPY_AND_ASSIGN(CHttpPartialDownloadClientFactory);
};

#endif  // VUDOZ2IDEROVUV_SRC_ENGINE_HTTP_PARTIAL_DOWNLOAD_CLIENT_H_
