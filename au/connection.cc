/*
 * Runs one TCP connection at a time for a delegate, with a connect timeout, one read and one write
 * in progress, and a bounded queue for further frames. Each asynchronous step remembers the
 * generation it began under; closing moves the number on, so results that arrive late are dropped.
 * Apart from that atomic number, the state is changed on the I/O thread. Outcomes reach the
 * delegate as a flag or a byte count, and a finished connect or write starts the next waiting
 * frame.
 */
#include "au/connection.h"

#include <algorithm>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "au/io_service.h"
#include "au/trace.h"
#include "base/logging.h"
#include "platform/close_on_exec_socket.h"

namespace au {

connection::connection(io_service* service, connection_delegate* delegate)
    : io_service_(service),
      socket_(std::make_shared<socket_type>(service->service())),
      timer_(service->service()),
      state_(connection_closed),
      read_state_(busy_idle),
      write_state_(busy_idle),
      write_value_(0),
      delegate_(delegate),
      connect_timeout_(kDefaultConnectTimeout),
      generation_(0) {}

// Handlers keep the socket alive through a shared_ptr but hold a plain this, so none may run after
// destruction: the I/O service has to be stopped first.
connection::~connection() {
  boost::system::error_code ignored;
  socket_->close(ignored);
}

void connection::async_connect(const std::string& host, unsigned short port) {
  DCHECK(io_service_->running_in_this_thread());
  if (socket_->is_open()) {
    const bool abandoned = state_ == connection_connecting;
    // Taken out first, because close_now() clears pending_.
    std::deque<pending_frame> waiting;
    waiting.swap(pending_);
    close_now();
    if (abandoned) {
      // Read after close_now() has moved the number on; the older value would make the report drop
      // itself.
      const uint64_t generation = generation_.load();
      io_service_->post([this, generation] {
        if (generation == generation_.load())
          delegate_->on_connect(false, boost::asio::error::operation_aborted);
      });
      // Frames waiting for the abandoned attempt wait for the new one.
      pending_.swap(waiting);
    } else {
      // Frames queued behind a write on a live connection go down with it.
      fail_frames(std::move(waiting));
    }
  }
  start_connect(host, port);
}

void connection::start_connect(const std::string& host, unsigned short port) {
  const uint64_t generation = generation_.load();
  state_ = connection_connecting;
  try {
    timer_.cancel();
    // Throws for anything but a dotted-decimal address, which ends in the catch block like a
    // failed open.
    boost::asio::ip::address_v4 address = boost::asio::ip::make_address_v4(host);
    const boost::asio::ip::tcp::endpoint endpoint(address, port);
    std::shared_ptr<socket_type> socket = socket_;
    // async_connect would open a closed socket by itself; opening it here leaves that to
    // platform::OpenSocket.
    if (!socket_->is_open()) {
      boost::system::error_code error;
      platform::OpenSocket(*socket_, endpoint.protocol(), error);
      if (error)
        throw boost::system::system_error(error, "open");
    }
    socket_->async_connect(
        endpoint, [this, generation, socket](const boost::system::error_code& error) {
          handle_connect(generation, error, connect_completed);
        });
    timer_.expires_after(connect_timeout_);
    // The timer and the connect carry the same generation, and handle_connect lets whichever comes
    // first decide.
    timer_.async_wait([this, generation](const boost::system::error_code& error) {
      handle_connect(generation, error, connect_timer_expired);
    });
  } catch (const boost::system::system_error& e) {
    trace_error("error: %s, %s, %d\n", "au::connection::async_connect", e.what(),
                e.code().value());
    // The attempt has failed here and now: an attempt started before its
    // report runs is not touched by it.
    state_ = connection_failed;
    const int error = e.code().value();
    io_service_->post([this, generation, error] {
      if (generation == generation_.load())
        delegate_->on_connect(false, error);
    });
    // Posted after the connect failure, so the delegate hears of the connect before the frames
    // that waited for it.
    std::deque<pending_frame> waiting;
    waiting.swap(pending_);
    fail_frames(std::move(waiting));
  }
}

void connection::handle_connect(uint64_t generation,
                                const boost::system::error_code& error,
                                connect_event event) {
  if (generation != generation_.load())
    return;
  if (event == connect_completed) {
    timer_.cancel();
    if (state_ == connection_failed)
      return;  // timed out first: the late connection stays idle
    state_ = error ? connection_failed : connection_connected;
    if (state_ == connection_connected) {
      // Requests are small and each waits for its reply: no coalescing delay.
      boost::system::error_code ignored;
      socket_->set_option(boost::asio::ip::tcp::no_delay(true), ignored);
      socket_->set_option(boost::asio::socket_base::send_buffer_size(kSendBufferSize),
                          ignored);
    }
    delegate_->on_connect(state_ == connection_connected, error.value());
  } else {
    if (error == boost::asio::error::operation_aborted)
      return;
    // cancel() cannot stop an expiry that is already queued, so one may still arrive without an
    // error after the connect has finished.
    if (state_ == connection_connected || state_ == connection_failed)
      return;
    state_ = connection_failed;
    delegate_->on_connect(false, kConnectTimedOut);
  }
  // The delegate may have closed the connection inside on_connect; the queue then no longer
  // belongs to this attempt.
  if (generation != generation_.load())
    return;
  if (state_ == connection_connected) {
    write_next_pending();
  } else {
    std::deque<pending_frame> waiting;
    waiting.swap(pending_);
    fail_frames(std::move(waiting));
  }
}

// Returns false without a callback when not connected or when a read is in progress. If starting
// the read throws, it also returns false, but on_read follows with 0 bytes.
bool connection::async_read(size_t size, int kind) {
  DCHECK(io_service_->running_in_this_thread());
  if (state_ != connection_connected || read_state_ == busy_outstanding)
    return false;
  read_state_ = busy_outstanding;
  const uint64_t generation = generation_.load();
  try {
    read_buffer_.resize(size);
    std::shared_ptr<socket_type> socket = socket_;
    boost::asio::async_read(
        *socket_, boost::asio::buffer(read_buffer_),
        [this, generation, kind, socket](const boost::system::error_code&, size_t bytes) {
          handle_read(generation, bytes, kind);
        });
    return true;
  } catch (const std::exception& e) {
    trace_error("mirelNetService error: %s, %s, %d\n", "au::connection::async_read",
                e.what(), 0);
    io_service_->post([this, generation, kind] { handle_read(generation, 0, kind); });
    return false;
  }
}

void connection::handle_read(uint64_t generation, size_t bytes, int kind) {
  if (generation != generation_.load())
    return;
  // Idle before the callback, since the delegate asks for its next read from inside on_read. That
  // read resizes the same buffer, so the delegate must be done with the bytes by then.
  read_state_ = busy_idle;
  delegate_->on_read(&read_buffer_, bytes, kind);
}

bool connection::async_write(const char* data, size_t size, int value) {
  DCHECK(io_service_->running_in_this_thread());
  // A frame is queued while connecting or behind another write, failed when there is no
  // connection, and written at once otherwise. False therefore does not mean the frame is lost.
  if (state_ == connection_connecting ||
      (state_ == connection_connected && write_state_ == busy_outstanding)) {
    pending_frame frame{std::vector<char>(data, data + size), value};
    if (pending_.size() >= kMaxPendingFrames)
      close_on_overflow(std::move(frame));
    else
      pending_.push_back(std::move(frame));
    return false;
  }
  if (state_ != connection_connected) {
    std::deque<pending_frame> frame;
    frame.push_back(pending_frame{std::vector<char>(data, data + size), value});
    fail_frames(std::move(frame));
    return false;
  }
  write_state_ = busy_outstanding;
  write_value_ = value;
  const uint64_t generation = generation_.load();
  try {
    // The bytes must stay in place until the write completes, longer than the caller's data has to
    // live.
    write_buffer_.assign(data, data + size);
    std::shared_ptr<socket_type> socket = socket_;
    boost::asio::async_write(*socket_, boost::asio::buffer(write_buffer_),
                             [this, generation, value, socket](
                                 const boost::system::error_code&, size_t bytes) {
                               handle_write(generation, bytes, value);
                             });
    return true;
  } catch (const std::exception& e) {
    trace_error("error: %s, %s, %d\n", "au::connection::async_write", e.what(), 0);
    io_service_->post([this, generation, value] { handle_write(generation, 0, value); });
    return false;
  }
}

void connection::handle_write(uint64_t generation, size_t bytes, int value) {
  if (generation != generation_.load())
    return;
  write_state_ = busy_idle;
  delegate_->on_write(&write_buffer_, bytes, value);
  // If the delegate began another write inside on_write, the buffer already holds that frame and
  // must not be wiped.
  if (write_state_ != busy_outstanding) {
    // Frames may carry credentials: nothing of them stays behind.
    std::fill(write_buffer_.begin(), write_buffer_.end(), 0);
    write_buffer_.clear();
  }
  if (generation == generation_.load() && write_state_ != busy_outstanding)
    write_next_pending();
}

// Callers make sure the connection is up and no write is in progress; otherwise async_write would
// put the frame back at the end of the queue.
void connection::write_next_pending() {
  if (pending_.empty())
    return;
  pending_frame next = std::move(pending_.front());
  pending_.pop_front();
  async_write(next.bytes.data(), next.bytes.size(), next.value);
  std::fill(next.bytes.begin(), next.bytes.end(), 0);
}

// Reports the frames in order with 0 bytes, posted so that the delegate is not called from inside
// async_write. They carry the current generation, so a caller that closes must do so first, and a
// later close silences them.
void connection::fail_frames(std::deque<pending_frame> frames) {
  const uint64_t generation = generation_.load();
  for (pending_frame& frame : frames) {
    auto bytes = std::make_shared<std::vector<char>>(std::move(frame.bytes));
    const int value = frame.value;
    io_service_->post([this, generation, bytes, value] {
      if (generation == generation_.load())
        delegate_->on_write(bytes.get(), 0, value);
    });
  }
}

void connection::close_on_overflow(pending_frame overflowing) {
  trace_error("error: %s, %s, %d\n", "au::connection::async_write",
              "too many frames waiting", static_cast<int>(pending_.size()));
  // Collected oldest first, before close_now() empties the queue. The frame being written is
  // copied, not moved, because the write may still be using its buffer. With one write in
  // progress, kMaxPendingFrames + 2 frames are reported.
  std::deque<pending_frame> unsent;
  if (write_state_ == busy_outstanding)
    unsent.push_back(pending_frame{write_buffer_, write_value_});
  for (pending_frame& frame : pending_)
    unsent.push_back(std::move(frame));
  unsent.push_back(std::move(overflowing));
  // Read before close_now() resets it, as only an unfinished connect owes the delegate an
  // on_connect.
  const bool connecting = state_ == connection_connecting;
  close_now();
  if (connecting) {
    const uint64_t generation = generation_.load();
    io_service_->post([this, generation] {
      if (generation == generation_.load())
        delegate_->on_connect(false, boost::asio::error::no_buffer_space);
    });
  }
  fail_frames(std::move(unsent));
}

void connection::close() {
  // Done on the calling thread, so handlers that have not yet compared the number are stale before
  // the posted close_now() runs.
  ++generation_;
  if (io_service_->running_in_this_thread())
    close_now();
  else
    io_service_->post([this] { close_now(); });
}

void connection::close_now() {
  // Needed even after close() has counted: if close() on another thread moves 5 to 6 and a read
  // starts before this runs, that read carries 6, and 7 makes it stale.
  ++generation_;
  if (socket_->is_open()) {
    boost::system::error_code ignored;
    socket_->shutdown(socket_type::shutdown_both, ignored);
    socket_->close(ignored);
  }
  // Old handlers may still hold the previous socket, so the next connect gets a new object.
  socket_ = std::make_shared<socket_type>(io_service_->service());
  timer_.cancel();
  state_ = connection_closed;
  read_state_ = busy_idle;
  write_state_ = busy_idle;
  // Dropped without a report; callers that owe one take the frames out beforehand.
  pending_.clear();
}

}  // namespace au
