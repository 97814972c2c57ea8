/*
 * Moves length-prefixed frames over one TCP socket for a subclass that decides what each frame
 * means. Reading runs in a cycle: start_read fetches a header, the header handler checks its
 * length and asks for the body, and dispatch then decides whether the next frame is read. Both
 * steps draw on a shared read-ahead store before they touch the socket. Writing goes through a
 * queue whose front frames leave in one gather write and stay queued until it completes.
 * Asynchronous operations take a shared pointer to the connection, so it must already be owned by
 * one when they start.
 */
#include "nat/connection.h"

#include <stdarg.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/system/system_error.hpp>

#include "base/logging.h"
#include "p2p/protocol/frame.h"
#include "platform/close_on_exec_socket.h"

namespace ql {
namespace nat {

connection::connection(boost::asio::io_service& io_service,
                       int tag,
                       const connection_env& env)
    : m_env(env),
      m_socket(io_service),
      m_tag(tag),
      m_carry_begin(0),
      m_carry_size(0),
      m_reading(false),
      m_writing(false),
      m_frames_in_write(0),
      m_connect_timer(io_service),
      m_connecting(false),
      m_in_read_loop(false),
      m_read_again(false) {
  m_read_buffer.bytes().reserve(256);
}

connection::~connection() {
  boost::system::error_code ignored;
  if (m_socket.is_open())
    m_socket.close(ignored);
}

void connection::output_message(const char* format, ...) {
  va_list args;
  va_start(args, format);
  nat_vlog(m_env.log, format, args);
  va_end(args);
}

void connection::log_error(const char* where, const boost::system::error_code& error) {
  output_message("[Nat]: %s -- tag[%d], error[%s]\n", where, m_tag,
                 error.message().c_str());
}

// Runs a completion step so that its exception ends this connection instead of unwinding into the
// event loop. Exceptions derived from boost::exception are caught first because their diagnostics
// say more than what(). The close called here is virtual; should an override throw, the base
// version still shuts the socket.
void connection::guarded(const char* where, const std::function<void()>& step) {
  try {
    step();
    return;
  } catch (const boost::exception& e) {
    output_message("[Nat]: %s -- tag[%d], exception[%s]\n", where, m_tag,
                   boost::diagnostic_information(e).c_str());
  } catch (const std::exception& e) {
    output_message("[Nat]: %s -- tag[%d], exception[%s]\n", where, m_tag, e.what());
  } catch (...) {
    output_message("[Nat]: %s -- tag[%d], exception[--]\n", where, m_tag);
  }
  try {
    close();
  } catch (...) {
    connection::close();
  }
}

// The base applies one bound whatever the type; an override can allow more for particular frame
// types.
uint32 connection::max_body_size(uint8 type) const {
  return kMaxControlFrameBody;
}

// May be called repeatedly. Dropping the read-ahead keeps bytes of this connection from being
// parsed later, and closing the socket makes pending operations complete with an error. The write
// queue is left alone, since a write in progress still points into its frames until handle_write
// pops them.
void connection::close() {
  m_carry_begin = 0;
  m_carry_size = 0;
  boost::system::error_code ignored;
  m_connect_timer.cancel(ignored);
  if (m_socket.is_open())
    m_socket.close(ignored);
}

void connection::async_connect(const boost::asio::ip::tcp::endpoint& endpoint,
                               std::chrono::steady_clock::duration deadline,
                               connect_handler handler) {
  if (!m_socket.is_open()) {
    boost::system::error_code error;
    platform::OpenSocket(m_socket, endpoint.protocol(), error);
    if (error)
      throw boost::system::system_error(error, "open");
    // The listening server binds to the local port of the login connection:
    // both sockets allow the address to be shared.
    boost::system::error_code ignored;
    m_socket.set_option(boost::asio::socket_base::reuse_address(true), ignored);
  }
  // A port that connect picks for itself may be shared with other outgoing
  // sockets that do not allow reuse, and a listener could not bind it then.
  // Binding first gives the socket a port of its own.
  boost::system::error_code unbound;
  // A failed local_endpoint call also yields port 0, so the error code has to be tested as well
  // before the socket counts as unbound.
  if (m_socket.is_open() && m_socket.local_endpoint(unbound).port() == 0 && !unbound) {
    boost::system::error_code ignored;
    m_socket.bind(boost::asio::ip::tcp::endpoint(endpoint.protocol(), 0), ignored);
  }
  m_carry_begin = 0;
  m_carry_size = 0;
  boost::shared_ptr<connection> self = shared_from_this();
  // Cancelling the timer cannot recall an expiry whose handler is already queued, and that handler
  // arrives without an error. This flag, cleared before the cancel, keeps it from closing a socket
  // that has just connected.
  m_connecting = true;
  m_connect_timer.expires_from_now(deadline);
  m_connect_timer.async_wait([self](const boost::system::error_code& error) {
    // The deadline passed while the connect was still under way: closing the
    // socket completes the connect with operation_aborted.
    if (error != boost::asio::error::operation_aborted && self->m_connecting) {
      boost::system::error_code ignored;
      self->m_socket.close(ignored);
    }
  });
  m_socket.async_connect(
      endpoint, [self, handler](const boost::system::error_code& error) {
        self->m_connecting = false;
        boost::system::error_code ignored;
        self->m_connect_timer.cancel(ignored);
        self->guarded("ql::nat::connection::async_connect", [&] { handler(error); });
      });
}

void connection::async_write_encoded(Packet encoded,
                                     unsigned type,
                                     const std::string& type_name) {
  output_message("[Nat]: send message[%s]\n", type_name.c_str());
  std::unique_ptr<SendPacket> packet;
  try {
    packet.reset(new SendPacket(std::move(encoded), type));
  } catch (const std::bad_alloc&) {
  }
  queue_made_packet(std::move(packet));
}

// An empty pointer means the allocation failed, which is turned into an exception here. Otherwise
// ownership passes through the raw pointer, so every override of async_write_packet must take it
// over.
void connection::queue_made_packet(std::unique_ptr<SendPacket> packet) {
  if (!packet) {
    BOOST_THROW_EXCEPTION(exception()
                          << tag_err_no(1000) << tag_err_reason("alloc memory error"));
  }
  async_write_packet(packet.release());
}

// Frames being written remain in the queue, so an empty queue means that no write is in progress
// and one must be started here. Otherwise handle_write picks the new frame up.
void connection::async_write_packet(SendPacket* packet) {
  std::unique_ptr<SendPacket> owned(packet);
  const bool idle = m_write_queue.empty();
  m_write_queue.push_back(std::move(owned));
  if (idle)
    write_front();
}

void connection::write_front() {
  // Control frames queued by now go out together, one gather write.
  std::vector<boost::asio::const_buffer> frames;
  frames.reserve(std::min(m_write_queue.size(), kMaxFramesPerWrite));
  for (const std::unique_ptr<SendPacket>& queued : m_write_queue) {
    if (frames.size() == kMaxFramesPerWrite)
      break;
    frames.push_back(boost::asio::buffer(queued->packet.bytes()));
  }
  // Remembers how many frames this write covers, as more may be queued before it completes. With
  // three queued now and a fourth added meanwhile, completion pops three and writes the fourth
  // next.
  m_frames_in_write = frames.size();
  m_writing = true;
  boost::asio::async_write(
      m_socket, frames,
      [self = shared_from_this(), type = m_write_queue.front()->type](
          const boost::system::error_code& error, size_t bytes) {
        self->guarded("ql::nat::connection::handle_write",
                      [&] { self->handle_write(error, bytes, type); });
      });
}

// Resetting the count makes a second call harmless, and the minimum guards against a queue that
// has become shorter than the write was.
void connection::pop_written_frames() {
  const size_t written = std::min(m_frames_in_write, m_write_queue.size());
  m_write_queue.erase(m_write_queue.begin(), m_write_queue.begin() + written);
  m_frames_in_write = 0;
}

void connection::handle_write(const boost::system::error_code& error,
                              size_t bytes,
                              unsigned type) {
  m_writing = false;
  pop_written_frames();
  if (error) {
    close();
    log_error("ql::nat::connection::handle_write", error);
    return;
  }
  if (!m_write_queue.empty())
    write_front();
}

void connection::start_read() {
  if (m_reading)
    return;
  // Called from within the loop, by a dispatch whose frame was read ahead: the request is only
  // noted, and the loop below serves it once the stack has unwound.
  if (m_in_read_loop) {
    m_read_again = true;
    return;
  }
  // Frames read ahead complete at once, and the one dispatched may ask for
  // the next: a loop, not a recursion per frame.
  m_in_read_loop = true;
  try {
    do {
      m_read_again = false;
      read_header();
    } while (m_read_again);
  } catch (...) {
    // Without this reset, later calls would only set m_read_again and no read would start again.
    m_in_read_loop = false;
    throw;
  }
  m_in_read_loop = false;
  // Reached once no further frame can be completed from the read-ahead, or when reading stopped.
  // The connection may have been closed by then, so an override has to cope with that.
  read_loop_ended();
}

void connection::read_header() {
  // The buffer keeps the size of the last frame: the next one of that size
  // (a stream of blocks) is read over it without clearing it first.
  if (m_read_buffer.bytes().size() < kFrameHeaderSize)
    m_read_buffer.bytes().resize(kFrameHeaderSize);
  read_into(m_read_buffer.bytes().data(), kFrameHeaderSize, true, true,
            "ql::nat::connection::handle_read_header",
            [this](const boost::system::error_code& error, size_t bytes) {
              handle_read_header(error, bytes);
            });
}

// Delivers exactly |size| bytes to |at| on success, first from the read-ahead, then from the
// socket. For 100 bytes with 30 carried, 70 are missing; if the socket gives 90, the handler is
// told 100 and 20 are carried. |at| must stay valid and unmoved until the handler runs.
void connection::read_into(
    unsigned char* at,
    size_t size,
    bool ahead,
    bool at_once,
    const char* where,
    std::function<void(const boost::system::error_code&, size_t)> handler) {
  DCHECK_GT(size, 0u);
  const size_t carried = std::min(size, m_carry_size);
  if (carried != 0) {
    memcpy(at, m_carry + m_carry_begin, carried);
    m_carry_begin += carried;
    m_carry_size -= carried;
    if (m_carry_size == 0)
      m_carry_begin = 0;
  }
  if (carried == size && at_once) {
    guarded(where, [&] { handler(boost::system::error_code(), size); });
    return;
  }
  if (carried == size) {
    // Without |at_once| the handler never runs inside this call. The socket may be closed before
    // the posted step runs, which is then reported as an aborted read.
    boost::asio::post(m_socket.get_executor(), [self = shared_from_this(), size, where,
                                                handler = std::move(handler)] {
      const boost::system::error_code error = self->m_socket.is_open()
                                                  ? boost::system::error_code()
                                                  : boost::asio::error::operation_aborted;
      self->guarded(where, [&] { handler(error, size); });
    });
    return;
  }
  // The read-ahead is empty now: what the socket gives past |size| refills it.
  const size_t missing = size - carried;
  const std::array<boost::asio::mutable_buffer, 2> buffers = {
      boost::asio::buffer(at + carried, missing),
      boost::asio::buffer(m_carry, ahead ? kReadAhead : 0)};
  boost::asio::async_read(
      m_socket, buffers, boost::asio::transfer_at_least(missing),
      [self = shared_from_this(), carried, missing, where, handler = std::move(handler)](
          const boost::system::error_code& error, size_t bytes) {
        self->m_carry_begin = 0;
        self->m_carry_size = bytes > missing ? bytes - missing : 0;
        self->guarded(where, [&] { handler(error, carried + std::min(bytes, missing)); });
      });
}

void connection::handle_read_header(const boost::system::error_code& error,
                                    size_t bytes) {
  if (error) {
    close();
    log_error("ql::nat::connection::handle_read_header", error);
    return;
  }
  const FrameHeader header = ReadFrameHeader(m_read_buffer.bytes().data());
  if (header.length == kFrameHeaderSize) {
    // A frame that is only a header.
    close();
    return;
  }
  // The length comes from the peer, so it is bounded before read_body sizes the buffer by it.
  const int64 body = FrameBodySizeToRead(FrameLength::kWholeFrame, header.length);
  if (body <= 0 || static_cast<uint64>(body) > max_body_size(header.type)) {
    close();
    log_error("ql::nat::connection::handle_read_header", error);
    return;
  }
  read_body(static_cast<unsigned>(body));
}

// Returns the bytes it did not take: all of |size| while a read is under way, otherwise 0. A zero
// size closes the connection.
unsigned connection::read_body(unsigned size) {
  if (size == 0) {
    close();
    return 0;
  }
  if (m_reading)
    return size;
  // Resizing keeps the header in front, so dispatch sees the whole frame. It may move the storage,
  // hence the address is taken afterwards.
  m_read_buffer.bytes().resize(kFrameHeaderSize + static_cast<size_t>(size));
  read_into(m_read_buffer.bytes().data() + kFrameHeaderSize, size, true, true,
            "ql::nat::connection::handle_read_body",
            [this](const boost::system::error_code& error, size_t bytes) {
              handle_read_body(error, bytes);
            });
  return 0;
}

void connection::handle_read_body(const boost::system::error_code& error, size_t bytes) {
  if (error) {
    close();
    log_error("ql::nat::connection::handle_read_body", error);
    return;
  }
  // When dispatch returns false no further read is started from here; reading resumes only through
  // another start_read call.
  if (dispatch(m_read_buffer))
    start_read();
}

}  // namespace nat
}  // namespace ql
