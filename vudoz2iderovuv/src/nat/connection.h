// ql::nat::connection: the base of every TCP connection of the peer network
// (rendezvous client, listening server, peer client). It owns the socket,
// reads frames of the peer protocol (header first, its length checked before
// anything is allocated), hands each whole frame to the subclass's dispatch,
// and writes queued frames in order, those queued meanwhile together in one
// gather write. Connects have a deadline.
//
// Every socket read takes up to kReadAhead bytes more than the frame needs;
// the frames that came together (a peer's batch of block requests) are then
// taken from those bytes and dispatched one after the other within the same
// completion, without a socket read or a trip through the I/O service each.
//
// Owned by boost::shared_ptr; every pending operation holds one, so a
// connection lives until its last completion has run. Engine I/O thread only.
// Nothing raised inside a completion leaves it: the connection logs, closes
// and goes on.
#ifndef NAT_CONNECTION_H_
#define NAT_CONNECTION_H_

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/throw_exception.hpp>

#include "base/basictypes.h"
#include "nat/nat_log.h"
#include "p2p/protocol/factory.h"
#include "p2p/protocol/frame.h"
#include "p2p/protocol/packet.h"
#include "p2p/protocol/send_packet.h"

namespace ql {
namespace nat {

typedef boost::error_info<struct tag_err_no_, int> tag_err_no;
typedef boost::error_info<struct tag_err_reason_, std::string> tag_err_reason;

// The peer network's own error: an error number and a reason.
struct exception : virtual std::exception, virtual boost::exception {
  const char* what() const noexcept override { return "ql::nat::exception"; }
};

// Connection kinds, printed in the error log.
enum connection_tag {
  kTagRendezvous = 1,
  kTagServer = 3,
  kTagPeerClient = 4,
};

// Largest body of a frame that is not a block bitmap (which the peer client
// bounds by its task's block count) and not block data.
const uint32 kMaxControlFrameBody = 64 * 1024;

// Control frames written together at most (one gather write).
const size_t kMaxFramesPerWrite = 64;

// Bytes read past what the frame at hand needs at most, kept for the frames
// after it.
const size_t kReadAhead = 1024;

// What every connection is given: the registry of message creators (owned by
// the root, outliving its connections) and where log lines go.
struct connection_env {
  const P2SPFactory* factory = nullptr;
  log_sink* log = nullptr;
};

class connection : public boost::enable_shared_from_this<connection> {
 public:
  typedef std::function<void(const boost::system::error_code&)> connect_handler;

  connection(boost::asio::io_service& io_service, int tag, const connection_env& env);
  virtual ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  virtual void handle_write(const boost::system::error_code& error,
                            size_t bytes,
                            unsigned type);
  virtual void handle_read_header(const boost::system::error_code& error, size_t bytes);
  virtual void handle_read_body(const boost::system::error_code& error, size_t bytes);
  // Closes the socket when it is open; pending operations then complete with
  // an error.
  virtual void close();
  // Queues |packet| (owned from here on) and starts writing when idle.
  virtual void async_write_packet(SendPacket* packet);
  // Starts reading the next frame header.
  virtual void start_read();
  // Starts reading |size| body bytes behind the header; returns what it did
  // not use. A size of 0 closes the connection.
  virtual unsigned read_body(unsigned size);
  // One whole frame; true reads the next one.
  virtual bool dispatch(const Packet& packet) = 0;

  // Queues |message| as a frame whose write completion sees |type|. Throws
  // ql::nat::exception (1000, "alloc memory error") when no frame can be made.
  template <class Message>
  void async_write(const Message& message, unsigned type);
  // Queues |encoded|, the frame of a message of class |type_name|, as
  // async_write does (logged and thrown alike).
  void async_write_encoded(Packet encoded, unsigned type, const std::string& type_name);

  // Connects the socket (opened first when closed) to |endpoint|; |handler|
  // gets the result, operation_aborted when |deadline| passed first.
  void async_connect(const boost::asio::ip::tcp::endpoint& endpoint,
                     std::chrono::steady_clock::duration deadline,
                     connect_handler handler);

  boost::asio::ip::tcp::socket& socket() { return m_socket; }
  int tag() const { return m_tag; }
  size_t queued_frames() const { return m_write_queue.size(); }

 protected:
  // The largest body accepted for a frame of |type|; a longer one closes the
  // connection before anything is allocated.
  virtual uint32 max_body_size(uint8 type) const;
  // Logs a line through the connection's sink.
  void output_message(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Runs |step| of a completion; anything it raises is logged under |where|
  // and closes the connection.
  void guarded(const char* where, const std::function<void()>& step);
  void log_error(const char* where, const boost::system::error_code& error);
  // Writes the queued control frames, up to kMaxFramesPerWrite, in one
  // gather write whose completion sees the first one's type.
  void write_front();
  // Reads |size| bytes (at least one) to |at|: first what was read ahead,
  // then from the socket, with up to kReadAhead bytes more that are there
  // already when |ahead|. |handler| (run guarded under |where|) sees the
  // bytes read at |at|. When the bytes read ahead held them all, it runs
  // before this returns if |at_once|, else from the I/O service (a read
  // started from outside the connection's own completions, such as a grant
  // of download bytes, completes after its caller returned).
  void read_into(unsigned char* at,
                 size_t size,
                 bool ahead,
                 bool at_once,
                 const char* where,
                 std::function<void(const boost::system::error_code&, size_t)> handler);
  // start_read took every frame that had come and waits for the socket now.
  virtual void read_loop_ended() {}
  // Drops the frames the last write_front wrote from the queue.
  void pop_written_frames();
  // Queues |packet|; throws ql::nat::exception (1000, "alloc memory error")
  // when it could not be made (null).
  void queue_made_packet(std::unique_ptr<SendPacket> packet);

  const connection_env m_env;
  boost::asio::ip::tcp::socket m_socket;
  int m_tag;
  Packet m_read_buffer;
  // Bytes read ahead: m_carry_size of them from m_carry + m_carry_begin on.
  unsigned char m_carry[kReadAhead];
  size_t m_carry_begin;
  size_t m_carry_size;
  // A socket read of a frame's body is under way (set by subclasses that
  // read bodies in parts).
  bool m_reading;
  bool m_writing;
  // Frames at the front of m_write_queue that the write under way holds.
  size_t m_frames_in_write;
  std::deque<std::unique_ptr<SendPacket>> m_data_queue;
  std::deque<std::unique_ptr<SendPacket>> m_write_queue;
  boost::asio::steady_timer m_connect_timer;
  bool m_connecting;

 private:
  // Reads the next frame's header and goes on with handle_read_header.
  void read_header();

  // Set while start_read takes frames one after the other; a start_read
  // meanwhile (from a frame dispatched within) only asks it for one more.
  bool m_in_read_loop;
  bool m_read_again;
};

template <class Message>
void connection::async_write(const Message& message, unsigned type) {
  output_message("[Nat]: send message[%s]\n", message.GetTypeName().c_str());
  std::unique_ptr<SendPacket> packet;
  try {
    packet.reset(new SendPacket(&message, type));
  } catch (const std::bad_alloc&) {
  }
  queue_made_packet(std::move(packet));
}

}  // namespace nat
}  // namespace ql

#endif  // NAT_CONNECTION_H_
