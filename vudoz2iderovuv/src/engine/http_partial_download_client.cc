#include "engine/http_partial_download_client.h"

#include <string.h>

#include <algorithm>
#include <chrono>

#include <boost/asio/buffer.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "base/logging.h"
#include "engine/http_parsing.h"
#include "engineInterface.h"
#include "platform/close_on_exec_socket.h"
#include "platform/receive_buffer.h"

using boost::asio::ip::tcp;

namespace {

const char kUserAgent[] =
    "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/30.0.1599.14 Safari/537.36";
}  // namespace

struct CHttpPartialDownloadClient::Io {
  explicit Io(boost::asio::io_service& io_service)
      : socket(io_service),
        resolver(io_service),
        timer(io_service),
        stall_timer(io_service),
        client(nullptr) {}

  tcp::socket socket;
  tcp::resolver resolver;
  // Restarts and the idle connection's look for a range.
  boost::asio::steady_timer timer;
  // The stall watch.
  boost::asio::steady_timer stall_timer;
  // kReadBlocks blocks laid out as a piece: the current block at its place,
  // the blocks after it behind it. Swapped for another one when the task
  // takes the piece it holds.
  std::shared_ptr<PieceBuffer::Bytes> buffer =
      std::make_shared<PieceBuffer::Bytes>(kReadBlocks * kBlockSize);
  // The connection while it exists; null once it is deleted.
  CHttpPartialDownloadClient* client;
};

CHttpPartialDownloadClient::CHttpPartialDownloadClient(
    boost::asio::io_service& io_service,
    const Params& params,
    HttpConnectionHost* engine,
    std::chrono::steady_clock::duration restart_delay,
    std::chrono::steady_clock::duration stall_timeout)
    : io_service_(io_service),
      engine_(engine),
      params_(params),
      io_(new Io(io_service)),
      url_(params.url),
      url_valid_(false),
      redirects_(0),
      endpoint_index_(0),
      first_resolve_(true),
      address_configured_only_(true),
      block_(params.block),
      block_size_(params.block_size),
      received_(0),
      buffer_piece_(-1),
      buffer_bytes_(0),
      phase_(PHASE_IDLE),
      attempt_(0),
      status_(0),
      request_offset_(0),
      request_end_(0),
      request_room_(0),
      waiting_for_room_(false),
      answer_end_(-1),
      answer_total_(-1),
      answer_bytes_(0),
      read_outstanding_(false),
      read_wanted_(0),
      read_taken_(0),
      read_turn_(0),
      blocks_written_(0),
      unlimited_read_(false),
      read_fast_(false),
      stopped_(false),
      released_(false),
      taking_arrived_(false),
      restart_delay_(restart_delay),
      restart_(0),
      restart_pending_(false),
      stall_timeout_(stall_timeout),
      stall_watched_(false),
      stall_wait_(0),
      rate_started_(false),
      rate_bytes_(0),
      rate_(-1) {
  io_->client = this;
  EnterBlock(false);
  url_valid_ = ParseHttpUrl(url_, &parts_);
  boost::shared_ptr<Io> io = io_;
  const int attempt = attempt_;
  io_service_.post([io, attempt] {
    if (CHttpPartialDownloadClient* client = io->client) {
      if (client->IsCurrent(attempt))
        client->Begin();
    }
  });
}

CHttpPartialDownloadClient::~CHttpPartialDownloadClient() {
  // Pending completions keep |io_| alive and find no connection in it.
  io_->client = nullptr;
  boost::system::error_code ignored;
  io_->timer.cancel(ignored);
  io_->stall_timer.cancel(ignored);
  io_->resolver.cancel();
  io_->socket.close(ignored);
}

// static
unsigned CHttpPartialDownloadClient::NextReadSize(int received,
                                                  int block_size,
                                                  bool limited,
                                                  unsigned following) {
  if (received >= block_size || received < 0)
    return 0;
  const unsigned rest = static_cast<unsigned>(block_size - received);
  if (!limited)
    return rest + following;
  const unsigned quantum = static_cast<unsigned>(kQuantum - received % kQuantum);
  return std::min(quantum, rest);
}

int CHttpPartialDownloadClient::GetIndex() {
  DCHECK(thread_checker_.CalledOnValidThread());
  return params_.index;
}

const char* CHttpPartialDownloadClient::GetTaskKey() {
  DCHECK(thread_checker_.CalledOnValidThread());
  return params_.task_key.c_str();
}

const unsigned char* CHttpPartialDownloadClient::block_buffer() {
  DCHECK(thread_checker_.CalledOnValidThread());
  return BlockData();
}

std::shared_ptr<const void> CHttpPartialDownloadClient::block_buffer_owner() {
  DCHECK(thread_checker_.CalledOnValidThread());
  return io_->buffer;
}

size_t CHttpPartialDownloadClient::block_buffer_owner_size() {
  DCHECK(thread_checker_.CalledOnValidThread());
  return io_->buffer ? io_->buffer->size() : 0;
}

bool CHttpPartialDownloadClient::SwapPiece(int piece,
                                           uint32 size,
                                           std::shared_ptr<Bytes>* spare) {
  DCHECK(thread_checker_.CalledOnValidThread());
  if (read_outstanding_ || !*spare || (*spare)->size() < io_->buffer->size() ||
      piece != buffer_piece_ || block_ / kReadBlocks != piece ||
      received_ != block_size_ ||
      buffer_bytes_ + static_cast<uint32>(received_) != size) {
    return false;
  }
  io_->buffer.swap(*spare);
  // The task hands over a buffer no write reads.
  buffer_written_by_ = 0;
  buffer_piece_ = -1;
  return true;
}

// Engine commands ----------------------------------------------------------------

void CHttpPartialDownloadClient::TakeArrivedBytes() {
  DCHECK(thread_checker_.CalledOnValidThread());
  if (!Alive() || phase_ != PHASE_BODY || block_size_ <= 0 || !io_->socket.is_open())
    return;
  if (read_outstanding_) {
    // The read under way ends here: what it took of its grant so far is the
    // block's, and the socket's next bytes follow it.
    ++read_turn_;
    read_outstanding_ = false;
    const size_t taken = read_taken_;
    read_taken_ = 0;
    if (taken > 0) {
      Measure(taken);
      engine_->AddHttpBytes(params_.task_key, static_cast<unsigned>(taken));
      received_ += static_cast<int>(taken);
      answer_bytes_ += taken;
    }
  }
  boost::system::error_code error;
  if (!io_->socket.non_blocking())
    io_->socket.non_blocking(true, error);
  if (error)
    return;
  const int attempt = attempt_;
  taking_arrived_ = true;
  // Block by block, as far as the socket holds bytes of what was asked for.
  while (StillCurrent(attempt) && block_size_ > 0) {
    if (received_ >= block_size_) {
      if (!CompleteBlock())
        break;
      continue;
    }
    if (engine_->IsHttpBlockDone(this))
      break;
    uint64 count = static_cast<uint64>(block_size_ - received_);
    if (answer_end_ >= 0) {
      count = std::min<uint64>(count,
                               static_cast<uint64>(std::max<int64>(
                                   answer_end_ - static_cast<int64>(StreamOffset()), 0)));
    }
    if (count == 0)
      break;
    const size_t length = io_->socket.read_some(
        boost::asio::buffer(BlockData() + received_, static_cast<size_t>(count)), error);
    if (error || length == 0)
      break;
    Measure(length);
    engine_->AddHttpBytes(params_.task_key, static_cast<unsigned>(length));
    engine_->ChargeDownloadBytes(static_cast<unsigned>(length));
    received_ += static_cast<int>(length);
    answer_bytes_ += length;
  }
  taking_arrived_ = false;
}

void CHttpPartialDownloadClient::Stop() {
  DCHECK(thread_checker_.CalledOnValidThread());
  if (stopped_)
    return;
  stopped_ = true;
  ++restart_;
  restart_pending_ = false;
  ++stall_wait_;
  stall_watched_ = false;
  boost::system::error_code ignored;
  io_->timer.cancel(ignored);
  io_->stall_timer.cancel(ignored);
  endpoints_.clear();
  endpoint_index_ = 0;
  block_size_ = 0;
  if (io_->socket.is_open())
    io_->socket.shutdown(tcp::socket::shutdown_both, ignored);
  CloseSocket();
}

void CHttpPartialDownloadClient::Restart(const boost::system::error_code& error) {
  DCHECK(thread_checker_.CalledOnValidThread());
  if (error == boost::asio::error::operation_aborted || released_)
    return;
  if (!engine_->IsHttpClientRegistered(this))
    return;
  // A connection at work (resolving, connecting, streaming) goes on as it is.
  if (phase_ != PHASE_IDLE)
    return;
  restart_pending_ = false;
  stopped_ = false;
  if (block_size_ != 0)
    Kickoff();
  else
    RequestNextRange();
}

void CHttpPartialDownloadClient::ScheduleRestart() {
  DCHECK(thread_checker_.CalledOnValidThread());
  CloseSocket();
  waiting_for_room_ = false;
  if (stopped_ || released_)
    return;
  boost::system::error_code ignored;
  io_->timer.expires_from_now(restart_delay_, ignored);
  boost::shared_ptr<Io> io = io_;
  const int restart = ++restart_;
  restart_pending_ = true;
  io_->timer.async_wait([io, restart](const boost::system::error_code& error) {
    // A wait that was already due when the connection was stopped (or
    // scheduled again) is queued all the same: only the latest one counts.
    CHttpPartialDownloadClient* client = io->client;
    if (client && restart == client->restart_ && !client->stopped_)
      client->Restart(error);
  });
}

void CHttpPartialDownloadClient::ResumeIfIdle() {
  DCHECK(thread_checker_.CalledOnValidThread());
  // A connection waiting for its restart after an error waits on.
  if (!Alive() || phase_ != PHASE_IDLE || block_size_ != 0 || restart_pending_)
    return;
  RequestNextRange();
}

void CHttpPartialDownloadClient::EndRequest() {
  DCHECK(thread_checker_.CalledOnValidThread());
  if (!Alive())
    return;
  // Its speed now is what made it much slower: idle, it keeps that one, not
  // a faster one measured before. Else it would take the blocks back over
  // from its taker as soon as that one's new request has read nothing for a
  // moment, and the two (or more) would end each other's requests in turn.
  const int64 speed = BytesPerSecond(true);
  if (speed >= 0)
    rate_ = speed;
  // What the server still sends for the blocks taken over is not read.
  CloseSocket();
  restart_pending_ = false;
  block_size_ = 0;
  received_ = 0;
  buffer_piece_ = -1;
  ArmIdlePoll();
}

void CHttpPartialDownloadClient::AskAgainUnderTheLimit() {
  DCHECK(thread_checker_.CalledOnValidThread());
  // An idle connection (also one waiting for room or for its restart) asks
  // under the limit anyway.
  if (!Alive() || phase_ == PHASE_IDLE || restart_pending_ || block_size_ <= 0)
    return;
  // What the server has already sent and the socket holds cost no wire:
  // it is taken (the budget pays it back, as at a stop), and only the rest
  // of the range is asked for again, as at a restart after an error, without
  // the wait.
  if (EndRequestTakingArrivedBytes())
    Kickoff();
}

bool CHttpPartialDownloadClient::EndRequestTakingArrivedBytes() {
  TakeArrivedBytes();
  if (!Alive())
    return false;
  if (block_size_ <= 0) {
    // The range came in whole.
    RequestNextRange();
    return false;
  }
  // What the server still sends of the old range is not read.
  CloseSocket();
  return true;
}

int64_t CHttpPartialDownloadClient::BytesPerSecond(bool settled) {
  DCHECK(thread_checker_.CalledOnValidThread());
  if (!rate_started_)
    return -1;
  if (phase_ == PHASE_IDLE) {
    // Waiting on nobody: the speed it had when it last received.
    if (rate_ >= 0)
      return rate_;
    const int64 spent = std::chrono::duration_cast<std::chrono::microseconds>(
                            rate_last_byte_ - rate_start_)
                            .count();
    return rate_bytes_ > 0 && spent > 0
               ? static_cast<int64>(rate_bytes_ * 1000000 / static_cast<uint64>(spent))
               : -1;
  }
  const int64 elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - rate_start_)
                            .count();
  // Nothing arrived for a whole period while waiting on the server: the
  // speed falls for as long as nothing arrives.
  if (elapsed >= kRateWindowMilliseconds * 1000)
    return static_cast<int64>(rate_bytes_ * 1000000 / static_cast<uint64>(elapsed));
  if (rate_ >= 0)
    return rate_;
  if (settled || elapsed <= 0 || rate_bytes_ == 0)
    return -1;
  return static_cast<int64>(rate_bytes_ * 1000000 / static_cast<uint64>(elapsed));
}

uint64_t CHttpPartialDownloadClient::BytesAskedAhead() {
  DCHECK(thread_checker_.CalledOnValidThread());
  switch (phase_) {
    case PHASE_IDLE:
      return 0;
    case PHASE_RESOLVING:
    case PHASE_CONNECTING:
      return request_room_;
    default: {
      const uint64 offset = StreamOffset();
      return request_end_ > offset ? request_end_ - offset : 0;
    }
  }
}

bool CHttpPartialDownloadClient::WaitsForRequestRoom() {
  DCHECK(thread_checker_.CalledOnValidThread());
  return waiting_for_room_ && Alive() && phase_ == PHASE_IDLE;
}

void CHttpPartialDownloadClient::LookForRequestRoomNow() {
  DCHECK(thread_checker_.CalledOnValidThread());
  if (!WaitsForRequestRoom())
    return;
  // From a handler of its own: the engine may be inside another
  // connection's call.
  boost::system::error_code ignored;
  io_->timer.expires_from_now(std::chrono::milliseconds(0), ignored);
  boost::shared_ptr<Io> io = io_;
  const int restart = ++restart_;
  io_->timer.async_wait([io, restart](const boost::system::error_code& error) {
    CHttpPartialDownloadClient* client = io->client;
    if (!error && client && restart == client->restart_ && !client->stopped_ &&
        client->waiting_for_room_ && client->phase_ == PHASE_IDLE) {
      client->Kickoff();
    }
  });
}

void CHttpPartialDownloadClient::WriteRoomCame() {
  DCHECK(thread_checker_.CalledOnValidThread());
  if (!waiting_for_writes_)
    return;
  waiting_for_writes_ = false;
  // A wait of an exchange since ended: the next one asks on its own.
  if (writes_wait_attempt_ != attempt_)
    return;
  // From a handler of its own: the engine goes on with its other
  // connections first.
  boost::shared_ptr<Io> io = io_;
  const int attempt = attempt_;
  io_service_.post([io, attempt] {
    CHttpPartialDownloadClient* client = io->client;
    if (!client || client->attempt_ != attempt || !client->Alive())
      return;
    if (client->phase_ == PHASE_BODY && !client->read_outstanding_) {
      client->RequestQuota();
    } else if (client->phase_ == PHASE_IDLE && client->block_size_ > 0 &&
               !client->restart_pending_ && !client->waiting_for_room_) {
      // Its request was ended for the wait: the rest is asked for anew.
      client->Kickoff();
    }
  });
}

void CHttpPartialDownloadClient::WaitForWrites() {
  waiting_for_writes_ = true;
  writes_wait_attempt_ = attempt_;
}

bool CHttpPartialDownloadClient::WaitsOnSilentServer() const {
  if (!Alive() || !engine_->IsDownloadLimited())
    return false;
  const bool waiting = phase_ == PHASE_RESOLVING || phase_ == PHASE_CONNECTING ||
                       phase_ == PHASE_SENDING || phase_ == PHASE_STATUS ||
                       phase_ == PHASE_HEADERS ||
                       (phase_ == PHASE_BODY && read_outstanding_);
  return waiting && std::chrono::steady_clock::now() - last_progress_ >=
                        std::chrono::milliseconds(kSilentRoomMilliseconds);
}

std::chrono::steady_clock::duration CHttpPartialDownloadClient::StallTimeout() const {
  if (!engine_->IsDownloadLimited())
    return stall_timeout_;
  return std::min<std::chrono::steady_clock::duration>(
      stall_timeout_, std::chrono::seconds(kLimitedStallSeconds));
}

void CHttpPartialDownloadClient::Release() {
  DCHECK(thread_checker_.CalledOnValidThread());
  if (released_)
    return;
  released_ = true;
  stopped_ = true;
  boost::system::error_code ignored;
  io_->timer.cancel(ignored);
  io_->stall_timer.cancel(ignored);
  CloseSocket();
  // Deleted from a handler, so that no handler of this turn of the I/O
  // service runs on a deleted connection; also when the service is destroyed
  // without running it.
  boost::shared_ptr<CHttpPartialDownloadClient> doomed(this);
  io_service_.post([doomed] {});
}

void CHttpPartialDownloadClient::OnDownloadQuota(unsigned bytes) {
  DCHECK(thread_checker_.CalledOnValidThread());
  if (read_outstanding_ || phase_ != PHASE_BODY || !Alive())
    return;
  // A late grant never reads past the buffer, the block (with a limit) or the
  // answer.
  const unsigned rest = static_cast<unsigned>(block_size_ - received_);
  unsigned count =
      std::min<unsigned>(bytes, unlimited_read_ ? rest + RoomAfterBlock() : rest);
  if (answer_end_ >= 0) {
    count = static_cast<unsigned>(
        std::min<uint64>(count, static_cast<uint64>(answer_end_) - StreamOffset()));
  }
  if (count == 0)
    return;
  read_outstanding_ = true;
  read_wanted_ = count;
  read_taken_ = 0;
  WatchForStall();
  // Read from a handler of its own, as a completion would come.
  boost::shared_ptr<Io> io = io_;
  const int attempt = attempt_;
  const int turn = ++read_turn_;
  io_service_.post([io, attempt, turn] {
    if (CHttpPartialDownloadClient* client = io->client)
      client->ReadGranted(attempt, turn, boost::system::error_code());
  });
}

void CHttpPartialDownloadClient::ReadGranted(int attempt,
                                             int turn,
                                             const boost::system::error_code& waited) {
  if (attempt != attempt_ || turn != read_turn_ || !read_outstanding_)
    return;
  // The bytes stay in the socket until this reads them, so that a stop or
  // a lowered limit can take them at once (TakeArrivedBytes). Under a limit
  // the grant is read whole; without one, whatever the socket holds.
  boost::system::error_code error = waited;
  while (!error && read_taken_ < read_wanted_) {
    if (!io_->socket.non_blocking())
      io_->socket.non_blocking(true, error);
    if (error)
      break;
    const size_t length =
        io_->socket.read_some(boost::asio::buffer(BlockData() + received_ + read_taken_,
                                                  read_wanted_ - read_taken_),
                              error);
    if (error == boost::asio::error::would_block) {
      // Waited for only once the socket is empty: the next bytes wake it.
      boost::shared_ptr<Io> io = io_;
      io_->socket.async_wait(tcp::socket::wait_read,
                             [io, attempt, turn](const boost::system::error_code& error) {
                               if (CHttpPartialDownloadClient* client = io->client)
                                 client->ReadGranted(attempt, turn, error);
                             });
      return;
    }
    read_taken_ += length;
    if (unlimited_read_ && read_taken_ > 0)
      break;
  }
  const size_t taken = read_taken_;
  read_taken_ = 0;
  OnRead(attempt, error, taken);
}

// The exchange ---------------------------------------------------------------------

void CHttpPartialDownloadClient::Begin() {
  if (!url_valid_) {
    ReportError(P2SPE_HTTPDOWNLOAD_URL_FAILED);
    return;
  }
  if (block_size_ <= 0)
    RequestNextRange();
  else
    Kickoff();
}

void CHttpPartialDownloadClient::Kickoff() {
  read_outstanding_ = false;
  waiting_for_room_ = false;
  if (!Alive())
    return;
  if (!url_valid_) {
    ReportError(P2SPE_HTTPDOWNLOAD_URL_FAILED);
    return;
  }
  if (engine_->IsDownloadLimited() && engine_->HttpWritesFull(this)) {
    // Room for a request it would not read: it asks once the writes have
    // room again.
    WaitForWrites();
    return;
  }
  room_limit_ = engine_->DownloadLimit();
  request_room_ = engine_->HttpRequestRoom(this);
  if (request_room_ == 0) {
    WaitForRoom();
    return;
  }
  if (!endpoints_.empty()) {
    Connect();
    return;
  }
  address_configured_only_ = true;
  Resolve();
}

void CHttpPartialDownloadClient::WaitForRoom() {
  // The engine tells the connection when there is room for it
  // (LookForRequestRoomNow); nothing else of it waits meanwhile.
  waiting_for_room_ = true;
  ++restart_;
  boost::system::error_code ignored;
  io_->timer.cancel(ignored);
}

void CHttpPartialDownloadClient::Resolve() {
  const int attempt = ++attempt_;
  ReportEvent(EVENT_RESOLVING, parts_.host);
  if (!StillCurrent(attempt))
    return;
  phase_ = PHASE_RESOLVING;
  WatchForStall();
  boost::shared_ptr<Io> io = io_;
  auto handler = [io, attempt](const boost::system::error_code& error,
                               tcp::resolver::results_type results) {
    CHttpPartialDownloadClient* client = io->client;
    if (!client)
      return;
    std::vector<tcp::endpoint> endpoints;
    if (!error) {
      for (const auto& entry : results)
        endpoints.push_back(entry.endpoint());
    }
    client->OnResolved(attempt, error, endpoints);
  };
  tcp::resolver::flags flags = tcp::resolver::numeric_service;
  if (address_configured_only_)
    flags |= tcp::resolver::address_configured;
  io_->resolver.async_resolve(parts_.host, std::to_string(parts_.port), flags, handler);
}

void CHttpPartialDownloadClient::OnResolved(int attempt,
                                            const boost::system::error_code& error,
                                            const std::vector<tcp::endpoint>& endpoints) {
  if (!IsCurrent(attempt))
    return;
  if (error || endpoints.empty()) {
    // A machine whose only addresses are loopback ones has no "configured"
    // family: ask once more for every family.
    if (address_configured_only_) {
      address_configured_only_ = false;
      Resolve();
      return;
    }
    phase_ = PHASE_IDLE;
    ReportError(P2SPE_HTTPDOWNLOAD_RESOLVE_FAILED);
    return;
  }
  endpoints_ = endpoints;
  endpoint_index_ = 0;
  if (first_resolve_) {
    // The task's connections start on different addresses of the server.
    first_resolve_ = false;
    endpoint_index_ = static_cast<size_t>(std::max(params_.index, 0)) % endpoints_.size();
  }
  Connect();
}

void CHttpPartialDownloadClient::Connect() {
  const int attempt = ++attempt_;
  const tcp::endpoint endpoint = endpoints_[endpoint_index_];
  ReportEvent(EVENT_CONNECTING, endpoint.address().to_string());
  if (!StillCurrent(attempt))
    return;
  phase_ = PHASE_CONNECTING;
  WatchForStall();
  boost::shared_ptr<Io> io = io_;
  if (!io_->socket.is_open()) {
    boost::system::error_code error;
    platform::OpenSocket(io_->socket, endpoint.protocol(), error);
    // Without a download limit the connection reads as fast as it can. The
    // kernel sizes a buffer by the bytes read per round trip, which keeps it
    // small for a fast, near server: it fills while the engine serves its
    // other connections, and the window keeps closing and opening again.
    // Under a limit the automatic sizing stays, so that what a server sends
    // ahead of the budget stays small.
    read_fast_ = !error && !engine_->IsDownloadLimited() && !writes_held_;
    if (read_fast_)
      platform::RequestReceiveBuffer(io_->socket, kReceiveBufferBytes);
    if (error) {
      boost::asio::post(io_->socket.get_executor(), [io, attempt, error] {
        if (CHttpPartialDownloadClient* client = io->client)
          client->OnConnected(attempt, error);
      });
      return;
    }
  }
  io_->socket.async_connect(endpoint,
                            [io, attempt](const boost::system::error_code& error) {
                              if (CHttpPartialDownloadClient* client = io->client)
                                client->OnConnected(attempt, error);
                            });
}

void CHttpPartialDownloadClient::OnConnected(int attempt,
                                             const boost::system::error_code& error) {
  if (!IsCurrent(attempt))
    return;
  if (error) {
    CloseSocket();
    if (endpoint_index_ + 1 < endpoints_.size()) {
      ++endpoint_index_;
      Connect();
      return;
    }
    // The next try resolves the name again and starts on its first address.
    endpoints_.clear();
    endpoint_index_ = 0;
    ReportError(P2SPE_HTTPDOWNLOAD_CONNECT_FAILED);
    return;
  }
  ReportEvent(EVENT_CONNECTED, nullptr);
  if (!StillCurrent(attempt))
    return;
  SendRequest();
}

void CHttpPartialDownloadClient::SendRequest() {
  const int attempt = attempt_;
  if (engine_->UserActionWaits()) {
    // The host's answer to a user action it asked for before may lower the
    // limit this request would be sized for: the request goes on behind it.
    boost::shared_ptr<Io> io = io_;
    io_service_.post([io, attempt] {
      if (CHttpPartialDownloadClient* client = io->client) {
        if (client->IsCurrent(attempt))
          client->SendRequest();
      }
    });
    return;
  }
  // The speed is measured from the first request on; a period without
  // anything asked for (idle, waiting for a restart) does not count.
  const auto now = std::chrono::steady_clock::now();
  if (!rate_started_ ||
      now - rate_start_ >= std::chrono::milliseconds(kRateWindowMilliseconds)) {
    rate_started_ = true;
    rate_start_ = now;
    rate_bytes_ = 0;
  }
  // A limit set or lowered while the connection connected: its room was
  // found for the old pace, which the server would send at once.
  const uint64 limit = engine_->DownloadLimit();
  if (limit != 0 && (room_limit_ == 0 || limit < room_limit_ || WaitsOnSilentServer())) {
    room_limit_ = limit;
    const uint64 room = engine_->HttpRequestRoom(this);
    if (!StillCurrent(attempt))
      return;
    if (room == 0) {
      CloseSocket();
      WaitForRoom();
      return;
    }
    request_room_ = std::min(request_room_, room);
  }
  request_offset_ = StreamOffset();
  request_end_ = engine_->HttpRequestEnd(this, request_room_);
  if (request_end_ <= request_offset_) {
    // The block went to another connection while this one was away.
    RequestNextRange();
    return;
  }
  // Room for less than the rest of the block (under a limit that lets less
  // than a block be ahead): a part of it is asked for, and the rest once
  // that part is in.
  request_end_ = std::min(request_end_, request_offset_ + request_room_);
  std::string host = parts_.host;
  if (host.find(':') != std::string::npos)
    host = "[" + host + "]";
  const std::string lines[] = {
      "GET " + parts_.target + " HTTP/1.1\r\n",
      "Host: " + host + "\r\n",
      "Accept: */*\r\n",
      "Connection: close\r\n",
      std::string("User-Agent: ") + kUserAgent + "\r\n",
      "Range: bytes=" + std::to_string(request_offset_) + "-" +
          std::to_string(request_end_ - 1) + "\r\n\r\n",
  };
  boost::shared_ptr<std::string> request(new std::string);
  for (const std::string& line : lines) {
    ReportEvent(EVENT_REQUEST_LINE, line);
    if (!StillCurrent(attempt))
      return;
    *request += line;
  }
  phase_ = PHASE_SENDING;
  WatchForStall();
  boost::shared_ptr<Io> io = io_;
  boost::asio::async_write(
      io_->socket, boost::asio::buffer(*request),
      [io, attempt, request](const boost::system::error_code& error, size_t) {
        if (CHttpPartialDownloadClient* client = io->client)
          client->OnRequestSent(attempt, error);
      });
}

void CHttpPartialDownloadClient::OnRequestSent(int attempt,
                                               const boost::system::error_code& error) {
  if (!IsCurrent(attempt))
    return;
  if (error) {
    CloseSocket();
    ReportError(P2SPE_HTTPDOWNLOAD_SEND_FAILED);
    return;
  }
  phase_ = PHASE_STATUS;
  WatchForStall();
  response_.reset(new boost::asio::streambuf(kMaxResponseHead));
  boost::shared_ptr<Io> io = io_;
  boost::shared_ptr<boost::asio::streambuf> response = response_;
  boost::asio::async_read_until(
      io_->socket, *response_, "\r\n",
      [io, attempt, response](const boost::system::error_code& error, size_t length) {
        if (CHttpPartialDownloadClient* client = io->client)
          client->OnStatusLine(attempt, error, length);
      });
}

void CHttpPartialDownloadClient::OnStatusLine(int attempt,
                                              const boost::system::error_code& error,
                                              size_t length) {
  if (!IsCurrent(attempt))
    return;
  if (error || length < 2) {
    CloseSocket();
    ReportError(P2SPE_HTTPDOWNLOAD_RESPONSE_FAILED);
    return;
  }
  const auto begin = boost::asio::buffers_begin(response_->data());
  const std::string line(begin, begin + (length - 2));
  // The line's "\r\n" stays: the header search then finds the blank line
  // also when there are no header lines.
  response_->consume(length - 2);

  const HttpStatusLine status = ParseHttpStatusLine(line);
  ReportEvent(EVENT_STATUS_LINE, status.text);
  if (!StillCurrent(attempt))
    return;
  if (!status.valid) {
    CloseSocket();
    ReportError(P2SPE_HTTPDOWNLOAD_RESPONSE_FAILED);
    return;
  }
  status_ = status.code;
  // A 200 answer carries the file from its first byte: it can stand for the
  // asked range only when that starts there.
  const bool usable =
      status_ == 206 || status_ == 302 || (status_ == 200 && request_offset_ == 0);
  if (!usable) {
    OnRangeRefused();
    return;
  }
  phase_ = PHASE_HEADERS;
  WatchForStall();
  boost::shared_ptr<Io> io = io_;
  boost::shared_ptr<boost::asio::streambuf> response = response_;
  boost::asio::async_read_until(
      io_->socket, *response_, "\r\n\r\n",
      [io, attempt, response](const boost::system::error_code& error, size_t length) {
        if (CHttpPartialDownloadClient* client = io->client)
          client->OnHeaders(attempt, error, length);
      });
}

void CHttpPartialDownloadClient::OnHeaders(int attempt,
                                           const boost::system::error_code& error,
                                           size_t length) {
  if (!IsCurrent(attempt))
    return;
  if (error || length < 4) {
    CloseSocket();
    ReportError(P2SPE_HTTPDOWNLOAD_HEADER_FAILED);
    return;
  }
  const auto begin = boost::asio::buffers_begin(response_->data());
  // "\r\n" (the status line's end), the header lines, "\r\n".
  const std::string head(begin, begin + length);
  response_->consume(length);

  // Without the leading "\r\n" and the blank line's.
  const HttpResponseHeaders headers = ParseHttpHeaderLines(head.substr(2, length - 4));
  for (const std::string& line : headers.lines) {
    ReportEvent(EVENT_HEADER_LINE, line);
    if (!StillCurrent(attempt))
      return;
  }

  if (status_ == 302) {
    FollowRedirect(headers.location);
    return;
  }

  answer_end_ = -1;
  answer_total_ = -1;
  const int64 offset = static_cast<int64>(request_offset_);
  if (status_ == 206 && !headers.content_range.empty()) {
    int64 first = 0;
    int64 last = 0;
    int64 total = 0;
    // Bytes from anywhere but the asked offset would be stored in the wrong
    // place.
    if (!ParseContentRange(headers.content_range, &first, &last, &total) ||
        first != offset) {
      OnRangeRefused();
      return;
    }
    answer_end_ = last + 1;
    answer_total_ = total;
  } else {
    int64 body_length = 0;
    if (ParseContentLength(headers.content_length, &body_length)) {
      answer_end_ = offset + body_length;
      if (status_ == 200)
        answer_total_ = body_length;
    }
  }
  if (status_ == 200) {
    // A server without ranges sends the whole file: what the task still
    // needs of it is taken as it comes.
    request_end_ =
        answer_end_ >= 0 ? static_cast<uint64>(answer_end_) : ~static_cast<uint64>(0);
  } else if (answer_end_ < 0 || answer_end_ > static_cast<int64>(request_end_)) {
    // Nothing past what was asked for is taken, even when a server sends it.
    answer_end_ = static_cast<int64>(request_end_);
  }
  redirects_ = 0;
  redirect_chain_.clear();
  ReportEvent(EVENT_BODY, nullptr);
  if (!StillCurrent(attempt))
    return;

  phase_ = PHASE_BODY;
  answer_bytes_ = 0;
  const std::string body(boost::asio::buffers_begin(response_->data()),
                         boost::asio::buffers_end(response_->data()));
  response_.reset();
  if (body.empty()) {
    RequestQuota();
    return;
  }
  Measure(body.size());
  engine_->AddHttpBytes(params_.task_key, static_cast<unsigned>(body.size()));
  // Read with the head, not granted: the budget pays for them.
  engine_->ChargeDownloadBytes(static_cast<unsigned>(body.size()));
  if (!StillCurrent(attempt))
    return;
  StoreBody(body.data(), body.size());
}

void CHttpPartialDownloadClient::StoreBody(const char* data, size_t length) {
  if (block_size_ <= 0)
    return;
  if (engine_->IsHttpBlockDone(this)) {
    ReportEvent(EVENT_BLOCK_TAKEN, nullptr);
    if (Alive())
      RequestNextRange();
    return;
  }
  // Nothing past what the answer promised is file data.
  if (answer_end_ >= 0) {
    const uint64 room = static_cast<uint64>(
        std::max<int64>(answer_end_ - static_cast<int64>(StreamOffset()), 0));
    length = static_cast<size_t>(std::min<uint64>(length, room));
  }
  answer_bytes_ += length;
  while (length > 0) {
    const size_t take = std::min(length, static_cast<size_t>(block_size_ - received_));
    memcpy(BlockData() + received_, data, take);
    received_ += static_cast<int>(take);
    data += take;
    length -= take;
    if (received_ == block_size_ && !CompleteBlock())
      return;
  }
  engine_->CheckTaskState(params_.task_key.c_str());
  if (!Alive())
    return;
  RequestQuota();
}

bool CHttpPartialDownloadClient::CompleteBlock() {
  const int next = engine_->HttpBlockCompleted(this);
  if (blocks_written_ > 0)
    --blocks_written_;
  if (!Alive())
    return false;
  if (next == HttpConnectionHost::kHttpGivenUp) {
    // The engine has reported error 16; the connection stays idle.
    Stop();
    return false;
  }
  if (next <= 0) {
    // The next range is looked for from the block after this one.
    ++block_;
    RequestNextRange();
    return false;
  }
  ++block_;
  block_size_ = next;
  received_ = 0;
  EnterBlock(true);
  return true;
}

void CHttpPartialDownloadClient::RequestQuota() {
  if (received_ == 0 && AskedAllIn()) {
    // Every byte asked for is in: the next request, of this span or another.
    // (A request that ended within the block ends its answer below.)
    RequestNextRange();
    return;
  }
  if (engine_->IsHttpBlockDone(this)) {
    ReportEvent(EVENT_BLOCK_TAKEN, nullptr);
    if (Alive())
      RequestNextRange();
    return;
  }
  if (received_ >= block_size_ && !CompleteBlock())
    return;
  if (answer_end_ >= 0 && static_cast<int64>(StreamOffset()) >= answer_end_) {
    OnAnswerEnded();
    return;
  }
  if (engine_->IsDownloadRequestQueued(this))
    return;
  if (engine_->HttpWritesFull(this)) {
    // The task's writes wait for its disk: nothing more is read (the
    // server waits with the rest) until they have room again.
    if (!engine_->IsDownloadLimited()) {
      // The disk is slower than the server: a receive buffer made or grown
      // for reading as fast as the server sends would hold seconds of the
      // disk's work, which a crash loses. This socket's shrinks as it is
      // read, and the connection's next ones keep the kernel's default.
      writes_held_ = true;
      if (read_fast_) {
        read_fast_ = false;
        platform::RequestDefaultReceiveBuffer(io_->socket);
      }
      WaitForWrites();
      return;
    }
    // Under a limit the unread rest of the request would keep room the
    // other downloads read in: what already arrived is taken, the request
    // ends, and the rest is asked for anew once the writes have room (as
    // at a lowered limit).
    if (EndRequestTakingArrivedBytes())
      WaitForWrites();
    return;
  }
  const bool limited = engine_->IsDownloadLimited();
  if (limited && read_fast_) {
    // A limit came while the socket reads as fast as it can: its buffer,
    // made or grown for that, would let the server send many seconds of
    // the limit ahead of the budget, all taken at once at a stop.
    read_fast_ = false;
    platform::RequestDefaultReceiveBuffer(io_->socket);
  }
  unsigned count = NextReadSize(received_, block_size_, limited, RoomAfterBlock());
  if (answer_end_ >= 0) {
    count = static_cast<unsigned>(
        std::min<uint64>(count, static_cast<uint64>(answer_end_) - StreamOffset()));
  }
  unlimited_read_ = !limited;
  engine_->RequestDownloadQuota(this, count);
}

void CHttpPartialDownloadClient::OnRead(int attempt,
                                        const boost::system::error_code& error,
                                        size_t count) {
  if (attempt != attempt_)
    return;
  read_outstanding_ = false;
  blocks_written_ = 0;
  if (!IsCurrent(attempt))
    return;
  // What a read brought beyond its block belongs to the blocks after it.
  const size_t in_block =
      std::min(count, static_cast<size_t>(std::max(block_size_ - received_, 0)));
  if (count > 0) {
    Measure(count);
    engine_->AddHttpBytes(params_.task_key, static_cast<unsigned>(count));
    received_ += static_cast<int>(in_block);
    answer_bytes_ += count;
    if (!StillCurrent(attempt))
      return;
  }
  if (error == boost::asio::error::eof || (!error && count == 0)) {
    if (count > 0) {
      engine_->CheckTaskState(params_.task_key.c_str());
      if (!StillCurrent(attempt))
        return;
      WriteFilledBlocks(count - in_block);
      if (!TakeRead(count - in_block))
        return;
    }
    OnAnswerEnded();
    return;
  }
  if (error) {
    // The bytes past the block are dropped: the restart asks from the
    // current block's offset.
    CloseSocket();
    ReportError(P2SPE_HTTPDOWNLOAD_READ_FAILED);
    return;
  }
  engine_->CheckTaskState(params_.task_key.c_str());
  if (!StillCurrent(attempt))
    return;
  WriteFilledBlocks(count - in_block);
  if (!TakeRead(count - in_block))
    return;
  RequestQuota();
}

bool CHttpPartialDownloadClient::TakeRead(size_t count) {
  while (count > 0) {
    // What RequestQuota does between two reads, for each block filled.
    if (engine_->IsHttpBlockDone(this)) {
      ReportEvent(EVENT_BLOCK_TAKEN, nullptr);
      if (Alive())
        RequestNextRange();
      return false;
    }
    if (!CompleteBlock())
      return false;
    const size_t take = std::min(count, static_cast<size_t>(block_size_));
    received_ = static_cast<int>(take);
    count -= take;
  }
  return true;
}

void CHttpPartialDownloadClient::WriteFilledBlocks(size_t following) {
  // One block alone is written as it is handed over.
  if (received_ != block_size_ || following == 0)
    return;
  blocks_written_ =
      engine_->WriteHttpBlocks(this, static_cast<uint32>(received_ + following));
  if (blocks_written_ > 0)
    buffer_written_by_ = engine_->HttpWritesQueued(this);
}

unsigned CHttpPartialDownloadClient::RoomAfterBlock() const {
  return static_cast<unsigned>(kReadBlocks - 1 - block_ % kReadBlocks) * kBlockSize;
}

unsigned char* CHttpPartialDownloadClient::BlockData() const {
  return io_->buffer->data() + static_cast<size_t>(block_ % kReadBlocks) * kBlockSize;
}

void CHttpPartialDownloadClient::EnterBlock(bool follows) {
  static_assert(kReadBlocks * kBlockSize == kPieceSize,
                "the buffer is laid out as a piece");
  const int piece = block_ / kReadBlocks;
  if ((block_ % kReadBlocks == 0 || !follows) && buffer_written_by_ != 0) {
    // The buffer is filled anew from here on (a read never runs past its
    // end, and a block that does not follow starts empty): while a write
    // still reads it, the connection takes another one.
    if (engine_->HttpWritesMade(this) < buffer_written_by_)
      io_->buffer = std::make_shared<PieceBuffer::Bytes>(io_->buffer->size());
    buffer_written_by_ = 0;
  }
  if (block_ % kReadBlocks == 0) {
    buffer_piece_ = piece;
    buffer_bytes_ = 0;
  } else if (!follows || buffer_piece_ != piece) {
    buffer_piece_ = -1;
  } else {
    // The block before this one is in.
    buffer_bytes_ += kBlockSize;
  }
}

void CHttpPartialDownloadClient::OnAnswerEnded() {
  CloseSocket();
  if (received_ >= block_size_ && !CompleteBlock())
    return;
  // Everything asked for is in: the next request, of this span or another;
  // a request that ended within the block is followed by one for its rest
  // (below), the bytes of the block so far kept.
  if (AskedAllIn() && received_ == 0) {
    RequestNextRange();
    return;
  }
  const int64 offset = static_cast<int64>(StreamOffset());
  // The server's copy ends before the bytes this connection still needs.
  const bool server_has_more = answer_total_ < 0 || offset < answer_total_;
  if (!server_has_more || answer_bytes_ == 0) {
    // Through the delayed restart: an answer that brought nothing is never
    // asked again at once.
    ReportError(P2SPE_HTTPDOWNLOAD_READ_FAILED);
    return;
  }
  // The stream broke off after some data, or the request ended within the
  // block: ask again from the current offset.
  Kickoff();
}

void CHttpPartialDownloadClient::RequestNextRange() {
  CloseSocket();
  if (taking_arrived_) {
    // The connection is about to stop: nothing more is asked for.
    received_ = 0;
    block_size_ = 0;
    return;
  }
  ReportEvent(EVENT_NEXT_RANGE, nullptr);
  if (!Alive())
    return;
  received_ = 0;
  int block = block_;
  int size = 0;
  if (engine_->AllocHttpRange(this, &block, &size) && size > 0) {
    block_ = block;
    block_size_ = size;
    // Whatever came before is not known to be in the buffer.
    EnterBlock(false);
    Kickoff();
    return;
  }
  block_size_ = 0;
  ReportEvent(EVENT_NO_RANGE_LEFT, nullptr);
  if (Alive())
    ArmIdlePoll();
}

void CHttpPartialDownloadClient::PollForRange() {
  if (!Alive() || phase_ != PHASE_IDLE || block_size_ != 0 || restart_pending_)
    return;
  int block = block_;
  int size = 0;
  if (engine_->PollHttpRange(this, &block, &size) && size > 0) {
    if (!Alive())
      return;
    ReportEvent(EVENT_NEXT_RANGE, nullptr);
    if (!Alive())
      return;
    block_ = block;
    block_size_ = size;
    received_ = 0;
    EnterBlock(false);
    Kickoff();
    return;
  }
  if (Alive())
    ArmIdlePoll();
}

void CHttpPartialDownloadClient::ArmIdlePoll() {
  waiting_for_room_ = false;
  boost::system::error_code ignored;
  io_->timer.expires_from_now(std::chrono::milliseconds(kIdlePollMilliseconds), ignored);
  boost::shared_ptr<Io> io = io_;
  const int restart = ++restart_;
  io_->timer.async_wait([io, restart](const boost::system::error_code& error) {
    CHttpPartialDownloadClient* client = io->client;
    if (!error && client && restart == client->restart_ && !client->stopped_)
      client->PollForRange();
  });
}

// The stall watch -------------------------------------------------------------------

void CHttpPartialDownloadClient::WatchForStall() {
  last_progress_ = std::chrono::steady_clock::now();
  if (!stall_watched_)
    ArmStallTimer(last_progress_ + StallTimeout());
}

void CHttpPartialDownloadClient::ArmStallTimer(
    std::chrono::steady_clock::time_point deadline) {
  stall_watched_ = true;
  boost::system::error_code ignored;
  io_->stall_timer.expires_at(deadline, ignored);
  boost::shared_ptr<Io> io = io_;
  const int wait = ++stall_wait_;
  io_->stall_timer.async_wait([io, wait](const boost::system::error_code& error) {
    CHttpPartialDownloadClient* client = io->client;
    if (client && wait == client->stall_wait_)
      client->OnStallCheck(error);
  });
}

void CHttpPartialDownloadClient::OnStallCheck(const boost::system::error_code& error) {
  stall_watched_ = false;
  if (error == boost::asio::error::operation_aborted || !Alive() || phase_ == PHASE_IDLE)
    return;
  const auto now = std::chrono::steady_clock::now();
  // Waiting for download budget is not the server's doing.
  if (phase_ == PHASE_BODY && !read_outstanding_)
    last_progress_ = now;
  const auto timeout = StallTimeout();
  if (now < last_progress_ + timeout) {
    ArmStallTimer(last_progress_ + timeout);
    return;
  }
  int code = P2SPE_HTTPDOWNLOAD_READ_FAILED;
  switch (phase_) {
    case PHASE_RESOLVING:
      code = P2SPE_HTTPDOWNLOAD_RESOLVE_FAILED;
      break;
    case PHASE_CONNECTING:
      code = P2SPE_HTTPDOWNLOAD_CONNECT_FAILED;
      break;
    case PHASE_SENDING:
      code = P2SPE_HTTPDOWNLOAD_SEND_FAILED;
      break;
    case PHASE_STATUS:
      code = P2SPE_HTTPDOWNLOAD_RESPONSE_FAILED;
      break;
    case PHASE_HEADERS:
      code = P2SPE_HTTPDOWNLOAD_HEADER_FAILED;
      break;
    default:
      break;
  }
  LOG(INFO) << "CHttpPartialDownloadClient, connection " << params_.index
            << ": nothing received for "
            << std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()
            << " ms, closed";
  CloseSocket();
  // The next try resolves the name again and starts on its first address.
  endpoints_.clear();
  endpoint_index_ = 0;
  // Its blocks go back; the restart asks for a new range.
  block_size_ = 0;
  received_ = 0;
  buffer_piece_ = -1;
  engine_->HttpClientStalled(this);
  if (!Alive())
    return;
  ReportError(code);
}

void CHttpPartialDownloadClient::Measure(size_t count) {
  const auto now = std::chrono::steady_clock::now();
  last_progress_ = now;
  rate_last_byte_ = now;
  if (!rate_started_) {
    rate_started_ = true;
    rate_start_ = now;
    rate_bytes_ = 0;
  }
  rate_bytes_ += count;
  const int64 elapsed =
      std::chrono::duration_cast<std::chrono::microseconds>(now - rate_start_).count();
  if (elapsed >= kRateWindowMilliseconds * 1000) {
    rate_ = static_cast<int64>(rate_bytes_ * 1000000 / static_cast<uint64>(elapsed));
    rate_start_ = now;
    rate_bytes_ = 0;
  }
}

// Redirects and refusals ----------------------------------------------------------

void CHttpPartialDownloadClient::OnRangeRefused() {
  CloseSocket();
  if (!pre_redirect_url_.empty()) {
    // The redirect's target failed: once more from the URL before it.
    std::string back;
    back.swap(pre_redirect_url_);
    if (UseUrl(back)) {
      Kickoff();
      return;
    }
  }
  ReportError(P2SPE_HTTPDOWNLOAD_RANGE_UNSUPPORTED);
}

void CHttpPartialDownloadClient::FollowRedirect(const std::string& location) {
  CloseSocket();
  const std::string target =
      location.empty() ? std::string() : ResolveHttpLocation(url_, location);
  if (redirect_chain_.empty())
    redirect_chain_.push_back(url_);
  const bool loop = std::find(redirect_chain_.begin(), redirect_chain_.end(), target) !=
                    redirect_chain_.end();
  if (target.empty() || loop || redirects_ >= kMaxRedirects) {
    // The next try starts from the seed's URL.
    pre_redirect_url_.clear();
    UseUrl(params_.url);
    ReportError(P2SPE_HTTPDOWNLOAD_HEADER_FAILED);
    return;
  }
  redirect_chain_.push_back(target);
  ++redirects_;
  pre_redirect_url_ = url_;
  UseUrl(target);
  Kickoff();
}

bool CHttpPartialDownloadClient::UseUrl(const std::string& url) {
  HttpUrl parts;
  const bool valid = ParseHttpUrl(url, &parts);
  if (!valid || parts.host != parts_.host || parts.port != parts_.port) {
    endpoints_.clear();
    endpoint_index_ = 0;
  }
  url_ = url;
  parts_ = parts;
  url_valid_ = valid;
  return valid;
}

// Helpers ----------------------------------------------------------------------------

bool CHttpPartialDownloadClient::IsCurrent(int attempt) {
  return attempt == attempt_ && Alive() && engine_->IsHttpClientRegistered(this);
}

bool CHttpPartialDownloadClient::StillCurrent(int attempt) const {
  return attempt == attempt_ && Alive();
}

void CHttpPartialDownloadClient::CloseSocket() {
  ++attempt_;
  phase_ = PHASE_IDLE;
  read_outstanding_ = false;
  read_taken_ = 0;
  blocks_written_ = 0;
  read_fast_ = false;
  io_->resolver.cancel();
  boost::system::error_code ignored;
  if (io_->socket.is_open())
    io_->socket.close(ignored);
  // Grants still waiting for this exchange would arrive with nothing to read.
  engine_->CancelDownloadQuota(this);
}

void CHttpPartialDownloadClient::ReportError(int code) {
  phase_ = PHASE_IDLE;
  redirects_ = 0;
  redirect_chain_.clear();
  engine_->HttpClientError(this, code);
}

void CHttpPartialDownloadClient::ReportEvent(Event event, const char* text) {
  engine_->ReportHttpClientEvent(this, event, text);
}

void CHttpPartialDownloadClient::ReportEvent(Event event, const std::string& text) {
  engine_->ReportHttpClientEvent(this, event, text.c_str());
}

bool CHttpPartialDownloadClient::AskedAllIn() const {
  return request_end_ > request_offset_ && StreamOffset() >= request_end_;
}

uint64 CHttpPartialDownloadClient::StreamOffset() const {
  return static_cast<uint64>(block_) * kBlockSize + static_cast<uint64>(received_);
}

// Factory ----------------------------------------------------------------------------

CHttpPartialDownloadClientFactory::CHttpPartialDownloadClientFactory(
    HttpConnectionHost* engine)
    : engine_(engine),
      restart_delay_(std::chrono::microseconds(
          CHttpPartialDownloadClient::kRestartDelayMicroseconds)),
      stall_timeout_(
          std::chrono::seconds(CHttpPartialDownloadClient::kStallTimeoutSeconds)) {}

CHttpPartialDownloadClientFactory::~CHttpPartialDownloadClientFactory() {}

HttpConnection* CHttpPartialDownloadClientFactory::Create(
    boost::asio::io_service& io_service,
    const HttpConnection::Params& params) {
  if (!engine_)
    return nullptr;
  return new CHttpPartialDownloadClient(io_service, params, engine_, restart_delay_,
                                        stall_timeout_);
}
