/*
 * Plays one peer towards an engine over loopback TCP: it serves blocks of a file held in memory,
 * asks for the blocks it lacks and shows one configured fault. Accepted and dialled connections
 * each become a Session whose thread runs Serve, which reads frames and hands them to Handle until
 * that returns false. Handle moves the exchange from handshake to peer lists, bitmaps and data.
 * The sessions share held_ and received_ under mutex_, while the engine's bitmap, the cursor and
 * the outstanding requests belong to one session's thread. Stop wakes and joins the threads before
 * it closes their sockets.
 */
#include "tests/support/scripted_peer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/account_wire.h"
#include "tests/support/peer_wire.h"

namespace test {

namespace {

enum PeerType {
  kPeerListRequest = 4,
  kPeerListResponse = 5,
  kNatToPeerRequest = 8,
  kHandShakeRequest = 10,
  kHandShakeResponse = 11,
  kBBMRequest = 12,
  kBBMResponse = 13,
  kDataRequest = 14,
  kDataResponse = 15,
};

const uint32 kMaxBody = 32 * 1024 * 1024;

}  // namespace

// State of one connection. It lives on the heap, so the raw pointer given to its thread stays
// valid while the session list grows or is swapped out in Stop.
struct ScriptedPeer::Session {
  int fd = -1;
  std::thread thread;
  // The engine's latest bitmap, one value per block; a value of 4 or more counts as a block the
  // engine can give.
  std::vector<uint32> engine_bitmap;
  // Blocks asked for and not yet answered. The size counts against options_.window, and an answer
  // for an index not in here is dropped.
  std::multiset<uint32> requested;
  uint32 cursor = 0;
  // Set before InjectFault is called, so that it runs once per connection.
  bool fault_done = false;
  // Counts unanswered data requests too; kLeaves and kLosesFirstRequest go by it.
  size_t requests_taken = 0;
  // The engine's bitmap showed a block this double lacks (or it lacks none).
  bool offered = false;
  // A dialler's handshake went out (Dial sends it).
  bool handshake_sent = false;
};

ScriptedPeer::ScriptedPeer(const Options& options)
    : options_(options), held_(options.held) {
  // An empty option means the double holds the whole file. held_ has one character per block: '1'
  // held, '0' lacking.
  if (held_.empty())
    held_.assign(block_count(), '1');
  received_.resize(block_count());
}

ScriptedPeer::~ScriptedPeer() {
  Stop();
}

// Rounds up, so a partial last block counts: a file of kBlockSize + 1 bytes has 2 blocks, an empty
// file none.
size_t ScriptedPeer::block_count() const {
  return (options_.file.size() + kBlockSize - 1) / kBlockSize;
}

// The last block may be shorter than kBlockSize. An offset beyond the file's end makes substr
// throw, so callers check the index first.
std::string ScriptedPeer::Block(uint32 index) const {
  return options_.file.substr(static_cast<size_t>(index) * kBlockSize, kBlockSize);
}

bool ScriptedPeer::Listen() {
  listen_fd_ = ListenOnLoopback(0, &port_);
  if (listen_fd_ < 0)
    return false;
  accept_thread_ = std::thread(&ScriptedPeer::AcceptLoop, this);
  return true;
}

void ScriptedPeer::AcceptLoop() {
  AcceptEach(listen_fd_, [this](int fd, uint32, uint16) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stop sets the flag under this same mutex, so a new connection is either refused here or
    // already listed when Stop shuts the sessions down.
    if (stopping_)
      return false;
    sessions_.emplace_back(new Session);
    Session* session = sessions_.back().get();
    session->fd = fd;
    session->thread = std::thread(&ScriptedPeer::Serve, this, session, false);
    return true;
  });
}

// False only when the connection fails. If the handshake cannot be sent the session is still
// listed, and its thread then ends without reading.
bool ScriptedPeer::Dial(uint16 port) {
  const int fd = ConnectToLoopback(port);
  if (fd < 0)
    return false;
  std::unique_ptr<Session> session(new Session);
  session->fd = fd;
  int nodelay = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof(nodelay));
  // The handshake goes out at once, from this thread: an engine closes a
  // session that has not sent it by its first check, which a test's short
  // periods would otherwise turn into a deadline for the session's thread
  // to start on a busy machine.
  if (options_.fault != Fault::kNoHandshake) {
    WireWriter request;
    request.String(1, EntryBytes()).Varint(2, options_.task_id);
    session->handshake_sent = Send(session.get(), kHandShakeRequest, request.bytes());
  }
  // The thread is started with the lock held, so Stop cannot find the session listed before its
  // thread member is set.
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_.push_back(std::move(session));
  Session* serving = sessions_.back().get();
  serving->thread = std::thread(&ScriptedPeer::Serve, this, serving, true);
  return true;
}

// The order matters: sockets are shut down to wake blocked threads, the accept thread is joined
// before the list is taken because it may still add to it, and descriptors are closed only after
// the joins, so a number cannot be reused under a running thread. A second call finds nothing left
// to do.
void ScriptedPeer::Stop() {
  std::vector<std::unique_ptr<Session>> sessions;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    if (listen_fd_ >= 0)
      shutdown(listen_fd_, SHUT_RDWR);
    for (auto& session : sessions_)
      shutdown(session->fd, SHUT_RDWR);
  }
  // Wakes a session parked in the bitmap flood, which is not reading its socket and would not
  // notice the shutdown.
  changed_.notify_all();
  if (accept_thread_.joinable())
    accept_thread_.join();
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    listen_fd_ = -1;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The sessions are joined outside the lock, because their threads take mutex_ themselves and
    // would otherwise deadlock with this one.
    sessions.swap(sessions_);
  }
  for (auto& session : sessions) {
    if (session->thread.joinable())
      session->thread.join();
    close(session->fd);
  }
}

// Runs on the session's own thread; |dialler| is true for connections made by Dial. The descriptor
// is left for Stop to close.
void ScriptedPeer::Serve(Session* session, bool dialler) {
  int nodelay = 1;
  setsockopt(session->fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof(nodelay));
  Record("connected");
  bool going = true;
  // With kNoHandshake the loop is entered all the same, so the connection stays open and silent
  // from this side while frames are read.
  if (dialler && options_.fault != Fault::kNoHandshake)
    going = session->handshake_sent;
  while (going && !stopping_) {
    int type = 0;
    std::string body;
    bool bad = false;
    if (!ReadPeerFrame(session->fd, kMaxBody, &type, &body, &bad))
      break;
    going = Handle(session, dialler, type, body);
  }
  Record("closed");
}

// Fields 5 and 6 repeat 3 and 4; Handle reads field 6 of a source entry as its public port.
std::string ScriptedPeer::EntryBytes() const {
  WireWriter entry;
  entry.Varint(1, options_.client_id)
      .Varint(2, 0)
      .Varint(3, 0x7F000001)
      .Varint(4, port_)
      .Varint(5, 0x7F000001)
      .Varint(6, port_);
  return entry.bytes();
}

bool ScriptedPeer::Send(Session* session, int type, const std::string& body) {
  return SendAllBytes(session->fd, PeerFrame(type, body));
}

// False ends the session: the body does not parse, a send failed, or the double leaves on purpose.
bool ScriptedPeer::Handle(Session* session,
                          bool dialler,
                          int type,
                          const std::string& body) {
  if (session->fault_done && options_.fault == Fault::kPeerListFlood) {
    // Past its flood it only notes the lists it gets.
    if (type == kPeerListResponse)
      Record("peers");
    return true;
  }
  std::vector<WireField> fields;
  if (!ParseWireFields(body, &fields))
    return false;
  switch (type) {
    case kHandShakeRequest: {
      Record("handshake task=" + std::to_string(WireVarint(fields, 2)));
      WireWriter response;
      // The answer names this double's own task, whatever task the request named.
      response.String(1, EntryBytes()).Varint(2, options_.task_id);
      return Send(session, kHandShakeResponse, response.bytes());
    }
    case kHandShakeResponse: {
      Record("handshake task=" + std::to_string(WireVarint(fields, 2)));
      // These two floods need nothing from the engine's bitmap, so they replace the usual peer
      // list request; the other injected faults wait for a bitmap that offers something.
      if (options_.fault == Fault::kBitmapFlood ||
          options_.fault == Fault::kPeerListFlood) {
        session->fault_done = true;
        return InjectFault(session);
      }
      WireWriter request;
      request.Varint(1, options_.client_id).Varint(2, 0).Varint(3, options_.task_id);
      return Send(session, kPeerListRequest, request.bytes());
    }
    case kPeerListRequest: {
      WireWriter response;
      response.Varint(1, 0).Varint(2, options_.task_id);
      return Send(session, kPeerListResponse, response.bytes());
    }
    case kPeerListResponse: {
      Record("peers");
      // The accepting side stops here and starts its bitmap exchange when the engine asks for one;
      // a dialler opens it itself.
      if (!dialler)
        return true;
      WireWriter response;
      response.Varint(1, 0).Varint(2, options_.task_id);
      WireWriter request;
      request.Varint(1, options_.task_id);
      return Send(session, kPeerListResponse, response.bytes()) &&
             Send(session, kBBMRequest, request.bytes());
    }
    case kNatToPeerRequest: {
      std::vector<WireField> source;
      const std::vector<std::string> sources = WireMessages(fields, 3);
      if (sources.empty() || !ParseWireFields(sources.front(), &source))
        return false;
      Record("nat2peer dst=" + std::to_string(WireVarint(fields, 4)) +
             " task=" + std::to_string(WireVarint(fields, 2)) +
             " src=" + std::to_string(WireVarint(source, 1)) +
             " public_port=" + std::to_string(WireVarint(source, 6)));
      return true;
    }
    case kBBMRequest: {
      Record("engine asks for the bitmap");
      if (!SendBitmap(session))
        return false;
      // The engine refreshes what it knows of this double's blocks every few
      // steps; a double still waiting for the engine to show a block refreshes
      // its own view on the same beat, as another engine would on its own.
      if (session->offered)
        return true;
      WireWriter request;
      request.Varint(1, options_.task_id);
      return Send(session, kBBMRequest, request.bytes());
    }
    case kBBMResponse: {
      std::vector<uint64> values = WireVarints(fields, 2);
      session->engine_bitmap.assign(values.begin(), values.end());
      if (!session->offered) {
        // Once set, offered stays set. With held_ "10", values 8 and 0 leave it false, since the
        // only block on show is held already; values 0 and 8 set it.
        std::lock_guard<std::mutex> lock(mutex_);
        session->offered = held_.find('0') == std::string::npos;
        for (size_t i = 0; i < held_.size() && i < values.size() && !session->offered; ++i)
          session->offered = held_[i] == '0' && values[i] >= 4;
      }
      Record((session->offered ? "bitmap n=" : "idle bitmap n=") +
             std::to_string(values.size()));
      // A dialler answers each bitmap with its own unasked; an accepted session sends one only on
      // request.
      if (dialler && !SendBitmap(session))
        return false;
      // An engine still checking the pieces it saved shows none of them: the
      // double plays its part once the engine shows what it holds.
      if (!session->offered)
        return true;
      // A peer that loses a request shows no other fault: nothing is asked
      // of it behind its first request.
      if (!session->fault_done && options_.fault != Fault::kNone &&
          options_.fault != Fault::kLosesFirstRequest) {
        session->fault_done = true;
        if (!InjectFault(session))
          return false;
      }
      return RequestMore(session);
    }
    case kDataRequest: {
      const uint32 index = static_cast<uint32>(WireVarint(fields, 2));
      bool held = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // The range check comes first, so an index past the end counts as not held and never
        // reaches Block.
        held = index < held_.size() && held_[index] == '1';
      }
      ++session->requests_taken;
      // Leaving, it answers its first request, so that the engine has the
      // next ones out together.
      const bool first = session->requests_taken == 1;
      const bool unanswered = options_.fault == Fault::kSilent ||
                              (options_.fault == Fault::kLeaves && !first) ||
                              (options_.fault == Fault::kLosesFirstRequest && first);
      if (!held || unanswered) {
        Record("unanswered " + std::to_string(index));
        // With leave_after 3, request 1 is answered if held, 2 and 3 are only noted, and the 4th
        // ends the connection.
        if (options_.fault == Fault::kLeaves &&
            session->requests_taken > options_.leave_after) {
          Record("left");
          // Ends the connection for the engine now, since the descriptor itself stays open until
          // Stop.
          shutdown(session->fd, SHUT_RDWR);
          return false;
        }
        return true;
      }
      std::string data = Block(index);
      uint64 task = options_.task_id;
      uint32 answered = index;
      // Each fault spoils one part of an otherwise proper answer: the task, the length, the bytes
      // or the index.
      switch (options_.fault) {
        case Fault::kForeignTask:
          ++task;
          break;
        case Fault::kWrongSize:
          data.push_back('x');
          break;
        case Fault::kCorruptBlocks:
          // The first answer only: the piece fails once and is fetched again.
          if (!corrupted_.exchange(true))
            data[0] = static_cast<char>(data[0] ^ 0x5A);
          break;
        case Fault::kWrongBytes:
          data[0] = static_cast<char>(data[0] ^ 0x5A);
          break;
        case Fault::kOneByteAnswers:
          data.resize(1);
          break;
        case Fault::kBadIndex:
          // One past the last valid index.
          answered = static_cast<uint32>(block_count());
          break;
        default:
          break;
      }
      WireWriter response;
      response.Varint(1, task).Varint(2, answered).String(3, data);
      Record("served " + std::to_string(index));
      return Send(session, kDataResponse, response.bytes());
    }
    case kDataResponse: {
      const uint32 index = static_cast<uint32>(WireVarint(fields, 2));
      auto asked = session->requested.find(index);
      std::vector<std::string> data = WireMessages(fields, 3);
      if (asked == session->requested.end() || data.empty()) {
        Record("dropped " + std::to_string(index));
        return true;
      }
      // Erased whether the data is good or bad, which frees a place in the window and lets a bad
      // block be asked for again.
      session->requested.erase(asked);
      bytes_received_ += data[0].size();
      // Quiet mode marks the block held without comparing or keeping its bytes, and records no
      // line for it.
      if (options_.quiet) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          held_[index] = '1';
          ++blocks_received_;
        }
        changed_.notify_all();
        return RequestMore(session);
      }
      const bool ok = data[0] == Block(index);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // A bad block stays '0' in held_, so a later scan requests it again.
        if (ok) {
          held_[index] = '1';
          received_[index] = data[0];
        }
      }
      ++blocks_received_;
      Record("received " + std::to_string(index) + (ok ? " ok" : " bad"));
      return RequestMore(session);
    }
    default:
      Record("message type=" + std::to_string(type));
      return true;
  }
}

// Works on a copy of held_, so the lock is not kept during the send. A held block is sent as 8, a
// lacking one as 0; kShortBitmap sends the first half rounded down, 2 values for 5 blocks.
bool ScriptedPeer::SendBitmap(Session* session) {
  std::string held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held = held_;
  }
  size_t count = held.size();
  if (options_.fault == Fault::kShortBitmap)
    count /= 2;
  if (options_.fault == Fault::kEmptyBitmap)
    count = 0;
  WireWriter response;
  response.Varint(1, options_.task_id);
  for (size_t i = 0; i < count; ++i)
    response.Varint(2, held[i] == '1' ? 8 : 0);
  return Send(session, kBBMResponse, response.bytes());
}

// Fills the window with blocks the engine shows and this double lacks. With a window of 4, six
// blocks on show and none held, the first call asks for 0 to 3 and leaves the cursor at 4; once
// block 0 arrives, the next asks for 4.
bool ScriptedPeer::RequestMore(Session* session) {
  // Blocks are asked for in order, from where the last scan stopped; a scan
  // that finds nothing starts over at block 0 the next time.
  std::vector<uint32> wanted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint32 count = static_cast<uint32>(session->engine_bitmap.size());
    uint32 i = session->cursor < count ? session->cursor : 0;
    for (; i < count && session->requested.size() + wanted.size() < options_.window;
         ++i) {
      if (i < held_.size() && held_[i] == '0' && session->engine_bitmap[i] >= 4 &&
          !session->requested.count(i)) {
        wanted.push_back(i);
      }
    }
    // A full window also leaves |wanted| empty and resets the cursor; the rescan passes over
    // blocks held or outstanding.
    session->cursor = wanted.empty() ? 0 : i;
  }
  for (uint32 index : wanted) {
    session->requested.insert(index);
    WireWriter request;
    request.Varint(1, options_.task_id).Varint(2, index);
    if (!options_.quiet)
      Record("request " + std::to_string(index));
    if (!Send(session, kDataRequest, request.bytes()))
      return false;
  }
  return true;
}

// Sends the fault's frames, then a bitmap request; the two floods that start after the handshake
// return on their own instead. False ends the session.
bool ScriptedPeer::InjectFault(Session* session) {
  bool sent = true;
  switch (options_.fault) {
    case Fault::kBadIndex:
      // The first index past the file and the largest 32-bit one.
      for (uint32 index : {static_cast<uint32>(block_count()), 0xFFFFFFFFu}) {
        WireWriter request;
        request.Varint(1, options_.task_id).Varint(2, index);
        sent = sent && Send(session, kDataRequest, request.bytes());
      }
      break;
    case Fault::kOversizedFrame:
      sent = SendAllBytes(session->fd,
                          PeerFrame(6 + 32817, kDataResponse, std::string(32817, 'o')));
      break;
    case Fault::kUnknownType:
      sent = Send(session, 0x63, std::string("\x08\x01", 2));
      break;
    case Fault::kBitmapFlood: {
      WireWriter request;
      request.Varint(1, options_.task_id);
      std::string frames;
      for (int n = 0; n < 200; ++n)
        frames += PeerFrame(kBBMRequest, request.bytes());
      // The result is not looked at: whether or not the requests went out, the session parks until
      // Stop. The engine's answers stay unread meanwhile.
      SendAllBytes(session->fd, frames);
      Record("fault done");
      // Reads nothing more until stopped.
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return stopping_.load(); });
      return false;
    }
    case Fault::kPeerListFlood:
      for (uint64 frame = 0; frame < 100 && sent; ++frame) {
        WireWriter response;
        response.Varint(1, 0).Varint(2, options_.task_id);
        for (uint64 i = 0; i < 2000; ++i) {
          WireWriter entry;
          // Ids do not repeat across the flood: frame 0 carries 100000 to 101999, frame 99 carries
          // 298000 to 299999.
          entry.Varint(1, 100000 + frame * 2000 + i)
              .Varint(3, 0x7F000001)
              .Varint(4, 9)
              .Varint(5, 0x7F000001)
              .Varint(6, 9)
              .Varint(9, 1);
          response.String(3, entry.bytes());
        }
        sent = Send(session, kPeerListResponse, response.bytes());
      }
      // A list asked for behind the flood: its answer shows that the engine
      // read past it.
      if (sent) {
        WireWriter request;
        request.Varint(1, options_.client_id).Varint(2, 0).Varint(3, options_.task_id);
        sent = Send(session, kPeerListRequest, request.bytes());
      }
      Record("fault done");
      return sent;
    case Fault::kRequestFlood:
      for (uint32 i = 0; i < session->engine_bitmap.size(); ++i) {
        // Only the first block the engine shows is used, requested 1000 times in one buffer; if it
        // shows none, no flood goes out.
        if (session->engine_bitmap[i] < 4)
          continue;
        WireWriter request;
        request.Varint(1, options_.task_id).Varint(2, i);
        std::string frames;
        for (int n = 0; n < 1000; ++n)
          frames += PeerFrame(kDataRequest, request.bytes());
        sent = SendAllBytes(session->fd, frames);
        break;
      }
      break;
    // Faults that act in the answers or in SendBitmap have nothing to send here.
    default:
      break;
  }
  // A bitmap request behind the fault: its answer shows that the engine
  // read past it on this connection.
  WireWriter request;
  request.Varint(1, options_.task_id);
  sent = sent && Send(session, kBBMRequest, request.bytes());
  Record("fault done");
  return sent;
}

// Counts answers taken, bad ones included, so reaching |count| does not prove that many good
// blocks; HoldsWholeFile checks that. False on timeout.
bool ScriptedPeer::WaitForBlocks(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return blocks_received_ >= count; });
}

bool ScriptedPeer::HoldsWholeFile() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < held_.size(); ++i) {
    if (held_[i] != '1')
      return false;
  }
  // Blocks held from the start or taken in quiet mode have no stored bytes and pass on their flag
  // alone.
  for (size_t i = 0; i < received_.size(); ++i) {
    if (!received_[i].empty() && received_[i] != Block(static_cast<uint32>(i)))
      return false;
  }
  return true;
}

}  // namespace test
