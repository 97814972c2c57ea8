// HttpConnection: one HTTP range connection of a task as the engine drives
// it; HttpConnectionHost, what a connection asks of the engine; and
// HttpConnectionFactory, which makes connections.
//
// The engine (CP2SPEngine) makes a task's connections when the task starts,
// each with the first block of its span of the task's blocks
// (CDownloadTask::AllocHttpSpan, HttpSpans) and one of the
// seed's URLs, and keeps them in its connection list; it stops them when the
// task stops (after each kept what the server had already sent it) or
// completes, resumes them when a stopped task starts again,
// schedules their restart after an error, and releases them when they are
// dropped. A connection hands each full block to the engine
// (HttpConnectionHost::HttpBlockCompleted) and reports its steps and errors
// through it. Everything runs on the engine's I/O thread.
//
// The host sees a connection as IP2SPTaskHTTPClient (slots 0 and 1 come
// first). The engine deletes a connection itself only when it frees
// everything after its I/O thread has ended; otherwise Release lets it go.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINE_HTTP_CONNECTION_H_
#define VUDOZ2IDEROVUV_SRC_ENGINE_HTTP_CONNECTION_H_

#include <stdint.h>

#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/system/error_code.hpp>

#include "engineInterface.h"

class IDownloadThrottleable;
class PieceBuffer;

class HttpConnection : public IP2SPTaskHTTPClient {
 public:
  // What a connection is made with.
  struct Params {
    Params() : index(0), block(0), block_size(0) {}

    int index;             // position among the task's connections (0, 1, ...)
    std::string task_key;  // the key of its task
    std::string url;       // the seed URL it downloads from
    int block;             // the first block of its range
    int block_size;        // bytes of that block
  };

  virtual ~HttpConnection() {}

  // The block being fetched, the bytes of it received so far and the buffer
  // that holds them (valid until the connection goes on).
  virtual int current_block() = 0;
  virtual int received() = 0;
  virtual const unsigned char* block_buffer() = 0;
  // What keeps block_buffer()'s bytes, for a write that reads them where
  // they are (null: they are copied). The connection fills bytes it handed
  // to WriteHttpBlocks again only once the host's HttpWritesMade() reached
  // the HttpWritesQueued() it saw after that call.
  virtual std::shared_ptr<const void> block_buffer_owner() { return nullptr; }
  // The size of the buffer block_buffer_owner() keeps.
  virtual size_t block_buffer_owner_size() { return 0; }

  // Before a stop: keeps what the server already sent for the current
  // request and the socket holds, without waiting for more. The whole blocks
  // it holds are handed to the task as any others; a block not complete is
  // left for the stop to drop. The bytes are charged to the download budget.
  virtual void TakeArrivedBytes() {}
  // Stops the connection: it gives up its range, closes its socket and
  // ignores every completion until Restart.
  virtual void Stop() = 0;
  // Goes on (with the current block, or with a new range when it has none)
  // once its socket is closed; the engine passes no error to resume a
  // stopped connection.
  virtual void Restart(const boost::system::error_code& error) = 0;
  // Closes the socket and, unless stopped, restarts 3 seconds later.
  virtual void ScheduleRestart() = 0;
  // A connection left without a range (the task had none for it) asks for
  // one again; any other connection goes on as it is.
  virtual void ResumeIfIdle() = 0;
  // Another connection took over the blocks this one has not received yet:
  // it ends its request at once and waits for a new range.
  virtual void EndRequest() {}
  // A download limit was set or lowered: a request under way (or about to
  // be made) for more than the limit now allows ends at once, keeping the
  // blocks received whole and the bytes of the current one, and the rest of
  // the current block on is asked for again as the limit allows.
  virtual void AskAgainUnderTheLimit() {}
  // The bytes a second the connection reads, measured over about the last
  // second; negative when not known. |settled|: only a speed measured for
  // at least a second (else a first estimate is given when there is one).
  virtual int64_t BytesPerSecond(bool settled) { return -1; }
  // The bytes the connection has asked its server for and not read yet (a
  // server sends them at once, whatever the download limit), or set aside
  // for the request it is about to make.
  virtual uint64_t BytesAskedAhead() { return 0; }
  // Whether, under a download limit, the connection waits on a server that
  // has sent nothing for a while: its request keeps no room from the other
  // downloads (HttpConnectionHost::HttpRequestRoom).
  virtual bool WaitsOnSilentServer() const { return false; }
  // Whether the connection waits for room for its next request under the
  // download limit (HttpConnectionHost::HttpRequestRoom gave it none), and
  // looks again once the host tells it to.
  virtual bool WaitsForRequestRoom() { return false; }
  // The host found room for a connection that waits for it: it looks again
  // soon, from a handler of its own.
  virtual void LookForRequestRoomNow() {}
  // Closes everything and deletes the connection from a handler posted to
  // the I/O service. The engine has taken it out of its list first.
  virtual void Release() = 0;

  // The connection as a bandwidth requester, for cancelling its requests.
  virtual IDownloadThrottleable* download_throttleable() = 0;
  // The connection's read buffer when it keeps each piece's blocks in place
  // (HttpBlockCompleted passes it to the task), else null.
  virtual PieceBuffer* piece_buffer() { return nullptr; }
  // Whether the current (full) block's bytes are in the task's file already
  // (HttpConnectionHost::WriteHttpBlocks), so that handing it over writes
  // nothing more.
  virtual bool block_written() { return false; }
  // The writes of the connection's task have room again after the host's
  // HttpWritesFull held its reading: it reads on.
  virtual void WriteRoomCame() {}
};

// What a connection asks of the engine that owns it (CP2SPEngine): every
// call a connection makes goes through here. Calls on the I/O thread; a call
// may stop, restart or release the calling connection from inside, so the
// connection checks after each whether it may go on.
class HttpConnectionHost {
 public:
  // HttpBlockCompleted's answer when the task gave HTTP up (error 16 is
  // reported already): the connection stops.
  static constexpr int kHttpGivenUp = -1;

  // Whether |connection| is still in the engine's list.
  virtual bool IsHttpClientRegistered(HttpConnection* connection) = 0;
  // Whether the connection's current block was received by someone else.
  virtual bool IsHttpBlockDone(HttpConnection* connection) = 0;
  // Hands the connection's full block to its task: the size of the next
  // block to stream into, 0 for a new range, or kHttpGivenUp.
  virtual int HttpBlockCompleted(HttpConnection* connection) = 0;
  // The connection's buffer holds |size| bytes from its current block's
  // start on, the current block full: the whole blocks among them that the
  // task would take go to its file in one write. Returns how many, from the
  // current one on; the connection then says so as it hands each over
  // (HttpConnection::block_written), in order, until its exchange ends.
  virtual int WriteHttpBlocks(HttpConnection* connection, uint32_t size) = 0;
  // The number of the last write queued for the file of |connection|'s
  // task, and of the last one made (every one of that task's before it was
  // too); 0 for a host that writes at once.
  virtual uint64_t HttpWritesQueued(HttpConnection* connection) { return 0; }
  virtual uint64_t HttpWritesMade(HttpConnection* connection) { return 0; }
  // Whether the writes of |connection|'s task wait for its disk with half
  // their queue's bound filled: the connection then reads nothing more
  // (under a download limit it ends its request) until its WriteRoomCame.
  virtual bool HttpWritesFull(HttpConnection* connection) { return false; }
  // A new range for |connection|; |*block| is a hint on entry (where the
  // connection is now).
  virtual bool AllocHttpRange(HttpConnection* connection, int* block, int* size) = 0;
  // The same for a connection without a range that looks again, but never a
  // block a peer is fetching (a look every second would fetch many twice).
  virtual bool PollHttpRange(HttpConnection* connection, int* block, int* size) = 0;
  // The bytes |connection| may ask for in its next request, at most: 0 while
  // the ranges all connections have asked for and not read yet leave no room
  // under the download limit, or while connections that began to wait
  // before it wait on (the connection asks again a little later).
  virtual uint64_t HttpRequestRoom(HttpConnection* connection) = 0;
  // The end (a file offset, exclusive) of the closed range |connection| asks
  // for next, from its current block on, at most |most| bytes from that
  // block's start (at least the block); 0 when its task is gone.
  virtual uint64_t HttpRequestEnd(HttpConnection* connection, uint64_t most) = 0;
  // An error (8 to 15) of |connection|, the last thing a handler does.
  virtual void HttpClientError(HttpConnection* connection, int code) = 0;
  // |connection| received nothing for too long: its blocks go back (its
  // error follows).
  virtual void HttpClientStalled(HttpConnection* connection) = 0;
  // A step of |connection| (IP2SPEngineCallback::OnHttpClientEvent).
  virtual void ReportHttpClientEvent(HttpConnection* connection,
                                     int event,
                                     const char* text) = 0;
  // |bytes| read for the task with |key|, and the state check after data.
  virtual void AddHttpBytes(const std::string& key, unsigned bytes) = 0;
  virtual void CheckTaskState(const char* key) = 0;

  // The download budget (bytes are read only once granted).
  virtual bool IsDownloadLimited() = 0;
  // The download limit now, in bytes a second (0: none).
  virtual uint64_t DownloadLimit() = 0;
  // Whether the host asked for a user action that is not answered yet: it
  // may change the download limit, so a request about to be sent waits for
  // the answer (any thread may ask; the answer comes on the I/O thread).
  virtual bool UserActionWaits() { return false; }
  virtual void RequestDownloadQuota(IDownloadThrottleable* requester, unsigned bytes) = 0;
  // |bytes| were read without a grant (TakeArrivedBytes): the budget pays
  // for them, going into debt when it has not enough.
  virtual void ChargeDownloadBytes(unsigned bytes) = 0;
  virtual bool IsDownloadRequestQueued(IDownloadThrottleable* requester) = 0;
  // Drops every waiting request of |requester|.
  virtual void CancelDownloadQuota(IDownloadThrottleable* requester) = 0;

 protected:
  ~HttpConnectionHost() {}
};

class HttpConnectionFactory {
 public:
  virtual ~HttpConnectionFactory() {}

  // A new connection on |io_service|, already under way; null when none can
  // be made. May throw: the engine then goes on without that connection.
  virtual HttpConnection* Create(boost::asio::io_service& io_service,
                                 const HttpConnection::Params& params) = 0;
};

#endif  // VUDOZ2IDEROVUV_SRC_ENGINE_HTTP_CONNECTION_H_
