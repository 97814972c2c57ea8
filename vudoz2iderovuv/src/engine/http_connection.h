// HttpConnection: one HTTP range connection of a task as the engine drives
// it, and HttpConnectionFactory, which makes them.
//
// The engine (CP2SPEngine) makes a task's connections when the task starts,
// each with a range claimed from the task (AllocHttpRangeInfo) and one of the
// seed's URLs, and keeps them in its connection list; it stops them when the
// task stops or completes, resumes them when a stopped task starts again,
// schedules their restart after an error, and releases them when they are
// dropped. A connection hands each full block to the engine
// (CP2SPEngine::HttpBlockCompleted) and reports its steps and errors through
// it. Everything runs on the engine's I/O thread.
//
// The host sees a connection as IP2SPTaskHTTPClient (slots 0 and 1 come
// first). The engine deletes a connection itself only when it frees
// everything after its I/O thread has ended; otherwise Release lets it go.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINE_HTTP_CONNECTION_H_
#define VUDOZ2IDEROVUV_SRC_ENGINE_HTTP_CONNECTION_H_

#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/system/error_code.hpp>

#include "engineInterface.h"

class IDownloadThrottleable;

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
  // Closes everything and deletes the connection from a handler posted to
  // the I/O service. The engine has taken it out of its list first.
  virtual void Release() = 0;

  // The connection as a bandwidth requester, for cancelling its requests.
  virtual IDownloadThrottleable* download_throttleable() = 0;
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
