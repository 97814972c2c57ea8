// au::connection: the account client's one TCP connection to the account
// server. It connects to a numeric IPv4 address with a connect time-out, reads
// exactly the bytes its owner asks for (one read at a time) and writes frames
// whole, in order, queueing the rest; every completion goes to the owner's
// au::connection_delegate on the I/O thread. All operations except close()
// run on the I/O thread of the au::io_service given.
#ifndef AU_CONNECTION_H_
#define AU_CONNECTION_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace au {

class io_service;

// What the connection reports to its owner, always on the I/O thread. The
// delegate may read and swap the buffers' contents during a call and may start
// the next read or write from within it.
class connection_delegate {
 public:
  // A connect attempt ended: |error| is 0 on success, kConnectTimedOut when
  // the time-out came first, otherwise the system's error value.
  virtual void on_connect(bool ok, int error) = 0;
  // A read ended: |bytes| is fewer than asked when it failed.
  virtual void on_read(std::vector<char>* buffer, size_t bytes, int kind) = 0;
  // A write of |frame| ended: |bytes| is fewer than its size when it failed,
  // 0 when it never started.
  virtual void on_write(std::vector<char>* frame, size_t bytes, int value) = 0;

 protected:
  virtual ~connection_delegate() {}
};

enum connection_state {
  connection_closed = 0,
  connection_connecting = 1,
  connection_connected = 2,
  connection_failed = 3,
};

// The error value of a connect that timed out.
const int kConnectTimedOut = 138;
// How long a connect attempt may take before it is reported failed.
constexpr std::chrono::milliseconds kDefaultConnectTimeout = std::chrono::seconds(30);

class connection {
 public:
  // Neither is owned; both must outlive the connection. The connection must
  // be destroyed only after the I/O thread has stopped.
  connection(io_service* service, connection_delegate* delegate);
  virtual ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  // For tests; takes effect from the next attempt.
  void set_connect_timeout(std::chrono::milliseconds timeout) {
    connect_timeout_ = timeout;
  }

  // Starts connecting to |host| (dotted-decimal IPv4 only, never looked up)
  // and |port|; the outcome comes through on_connect. On an open socket it
  // closes first; an attempt abandoned that way is reported on_connect(false,
  // ...) before the new one's outcome. Writes made after it wait for the new
  // attempt.
  void async_connect(const std::string& host, unsigned short port);

  // Reads exactly |size| bytes; the outcome comes through on_read with
  // |kind|. False (and nothing reported) when not connected or a read is
  // outstanding.
  bool async_read(size_t size, int kind);

  // Writes the |size| bytes at |data| as one unit; true when the write
  // started at once. While connecting, or behind an outstanding write, the
  // frame waits its turn; when not connected it is reported on_write(frame,
  // 0, value) in a later turn. Frames waiting for a connection that fails are
  // each reported that way. A frame that finds kMaxPendingFrames waiting
  // closes the connection: it, the frames waiting and the one being written
  // are each reported that way (and an attempt in progress on_connect(false,
  // ...)).
  bool async_write(const char* data, size_t size, int value);

  // Any thread. Closes the socket and returns to the closed state, on the I/O
  // thread ahead of anything posted after it. From the call on, nothing
  // started before it is reported and frames waiting to be written are
  // dropped.
  void close();

  // I/O thread.
  connection_state state() const { return state_; }
  // I/O thread: true while a read is outstanding.
  bool reading() const { return read_state_ == busy_outstanding; }

  // The kernel's send buffer of a connected socket. Account frames are small;
  // the default would let the kernel take megabytes of heartbeat answers
  // before anything waits here.
  static const int kSendBufferSize = 64 * 1024;
  // Frames that may wait behind the one being written. The server feeds this
  // queue (every heartbeat is answered), so a server that stops reading must
  // not grow it without end.
  static const size_t kMaxPendingFrames = 1024;

 private:
  struct pending_frame {
    std::vector<char> bytes;
    int value;
  };
  enum connect_event { connect_completed = 1, connect_timer_expired = 2 };
  enum busy_state { busy_idle = 0, busy_outstanding = 1, busy_done = 2 };
  typedef boost::asio::ip::tcp::socket socket_type;

  void close_now();
  void start_connect(const std::string& host, unsigned short port);
  void handle_connect(uint64_t generation,
                      const boost::system::error_code& error,
                      connect_event event);
  void handle_read(uint64_t generation, size_t bytes, int kind);
  void handle_write(uint64_t generation, size_t bytes, int value);
  // Posts one on_write(frame, 0, value) report for each frame.
  void fail_frames(std::deque<pending_frame> frames);
  // Closes the connection because |overflowing| found the queue full.
  void close_on_overflow(pending_frame overflowing);
  void write_next_pending();

  io_service* io_service_;
  std::shared_ptr<socket_type> socket_;
  boost::asio::steady_timer timer_;
  connection_state state_;
  busy_state read_state_;
  busy_state write_state_;
  std::vector<char> read_buffer_;
  std::vector<char> write_buffer_;
  int write_value_;
  std::deque<pending_frame> pending_;  // at most kMaxPendingFrames
  connection_delegate* delegate_;
  std::chrono::milliseconds connect_timeout_;
  // Completions carry the generation they were started in; every close moves
  // it on, so that nothing of an earlier socket reaches the delegate or
  // changes the state.
  std::atomic<uint64_t> generation_;
};

}  // namespace au

#endif  // AU_CONNECTION_H_
