// A scripted peer double: another engine's side of a peer session, on
// 127.0.0.1, written with the hand-made wire helpers. It either waits for the
// engine to dial it (acceptor) or dials the engine's listener (dialler),
// shakes hands for one task, swaps peer lists and bitmaps, serves the blocks
// it holds, fetches the ones it lacks from the engine (checking each against
// the true file) and can misbehave in one chosen way. Every step is logged as
// a line for tests to wait on.
//
// One thread per connection of its own; every method may be called from any
// thread.
#ifndef TESTS_SUPPORT_SCRIPTED_PEER_H_
#define TESTS_SUPPORT_SCRIPTED_PEER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/basictypes.h"
#include "tests/support/line_recorder.h"

namespace test {

class ScriptedPeer : public LineRecorder {
 public:
  static const uint32 kBlockSize = 32768;

  enum class Fault {
    kNone,
    kShortBitmap,     // advertises only the first half of its blocks
    kEmptyBitmap,     // a bitmap of no elements
    kBadIndex,        // asks for blocks count and 0xFFFFFFFF, answers as block count
    kForeignTask,     // answers under another task id
    kWrongSize,       // answers with one byte too many
    kOversizedFrame,  // a block frame one byte above the bound
    kUnknownType,     // a frame of type 0x63
    kNoHandshake,     // connects and says nothing
    kRequestFlood,    // asks for a held block 1000 times at once
    kCorruptBlocks,   // answers its first request with one byte flipped
    kWrongBytes,      // answers every request with one byte flipped
    kSilent,          // takes requests and answers none
    kOneByteAnswers,  // answers every request with a block of one byte
    kLeaves,          // answers its first request, then takes |leave_after|
                      // more, answers none and leaves
    kLosesFirstRequest,  // takes its first request and answers none, then
                         // answers every other one right
    // Right after the handshake, instead of the usual exchange:
    kBitmapFlood,    // asks for the engine's bitmap 200 times, then reads nothing
    kPeerListFlood,  // sends 100 peer lists of 2000 new connected peers, asks
                     // for one list, and then only notes the lists it gets
  };

  struct Options {
    uint64 client_id = 7001;
    uint64 task_id = 0;
    // The whole file, as it should be.
    std::string file;
    // One character per block: '1' held (served, advertised as 8), '0'
    // missing (fetched from the engine). Empty: every block held.
    std::string held;
    Fault fault = Fault::kNone;
    // Requests the double keeps outstanding.
    size_t window = 1;
    // kLeaves: the requests taken unanswered before it closes the connection.
    size_t leave_after = 32;
    // For benchmarks: no per-block lines, received blocks are counted but
    // neither checked nor kept.
    bool quiet = false;
  };

  explicit ScriptedPeer(const Options& options);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // Acceptor: listens on 127.0.0.1 (any port) and takes connections.
  bool Listen();
  uint16 port() const { return port_; }
  // Dialler: connects to 127.0.0.1:|port| and speaks first.
  bool Dial(uint16 port);
  // Closes everything and joins the threads.
  void Stop();

  // Lines (LineRecorder): "connected", "handshake task=<t>", "peers",
  // "bitmap n=<count>" (the engine's bitmap, from the first that shows a block
  // the double lacks on; before it the double only answers and asks for the
  // bitmap again at each of the engine's refreshes: "idle bitmap n=<count>"),
  // "request <i>", "served <i>", "unanswered <i>",
  // "received <i> ok|bad", "dropped <i>" (an answer not asked for),
  // "nat2peer dst=<id> task=<t> src=<id> public_port=<p>" (a traversal
  // request passed to it), "fault done", "left" (kLeaves), "closed".
  // Every block now held (those received included) matches the file.
  bool HoldsWholeFile();
  // Bytes of block data received from the engine so far.
  uint64 bytes_received() const { return bytes_received_; }
  // Waits until |count| blocks have been received.
  bool WaitForBlocks(size_t count, std::chrono::milliseconds timeout);

 private:
  struct Session;

  size_t block_count() const;
  std::string Block(uint32 index) const;
  void AcceptLoop();
  void Serve(Session* session, bool dialler);
  bool Handle(Session* session, bool dialler, int type, const std::string& body);
  bool SendBitmap(Session* session);
  bool RequestMore(Session* session);
  bool InjectFault(Session* session);
  bool Send(Session* session, int type, const std::string& body);
  std::string EntryBytes() const;

  const Options options_;
  int listen_fd_ = -1;
  uint16 port_ = 0;
  std::thread accept_thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64> bytes_received_{0};
  std::atomic<size_t> blocks_received_{0};
  std::atomic<bool> corrupted_{false};

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Session>> sessions_;
  // Blocks held now; guarded by mutex_.
  std::string held_;
  std::vector<std::string> received_;
};

}  // namespace test

#endif  // TESTS_SUPPORT_SCRIPTED_PEER_H_
