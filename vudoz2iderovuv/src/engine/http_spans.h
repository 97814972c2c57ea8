// HttpSpans: which blocks each HTTP range connection of a task is to fetch.
// A connection owns a span, a run of blocks claimed for HTTP (state 3) that no
// other connection fetches, and asks the server for closed ranges within it
// ("bytes=a-b"), so that every byte is sent once: spans never overlap, and
// a span is never cut short below what its connection has asked for.
//
// The free blocks are split among the connections: a connection takes its
// share of the first free run (HTTP side first, then the peer side). While
// the connections start, the run is split evenly among those that have not
// asked for anything yet; later a connection whose span is done takes one
// part in as many as the task has connections of what is left, so that the
// others, done soon after, find their share too; a share is at least
// kMinRequestBytes (or the rest of the run). Under a download limit the
// requests of all connections together are bounded too (RequestRoom). When
// none is free it takes
// the back half of the largest part of another span that span's connection
// has not asked for yet (leaving it at least one block, unless its last
// request failed). Requests are bounded (RequestBytes), so a slow span
// always has such a part until its end is near. Near the end a connection
// takes over what a much slower connection has asked for and not received
// yet (that connection's request is then ended: the end of the download is
// not set by its slowest source); with nothing of that kind left, one block
// a peer is fetching. Peers may take a span's last blocks
// (BlockBitmap::AllocP2PBlockInfo), never those asked for already: a request
// stops before them. A block asked for and made free again (its piece
// failed) is taken by no one else while its bytes may still come.
//
// Owned by the task (CDownloadTask); connections are named by their index
// within the task. All calls on the engine's I/O thread.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINE_HTTP_SPANS_H_
#define VUDOZ2IDEROVUV_SRC_ENGINE_HTTP_SPANS_H_

#include <stddef.h>

#include <map>

#include "base/basictypes.h"

class BlockBitmap;

class HttpSpans {
 public:
  // Blocks [begin, end) of the owner: [begin, asked_end) has been asked for.
  // |failed|: its last request failed; nothing of it is on the way.
  struct Span {
    size_t begin;
    size_t end;
    size_t asked_end;
    bool failed;
  };

  // Bytes a connection asks for at once while a download limit is set: what
  // it reads in kRequestSeconds at its share of the limit, at least
  // kMinRequestBytes. Without a limit: what it reads in
  // kUnlimitedRequestSeconds at its own measured speed, between
  // kMinRequestBytes and kMaxRequestBytes, rounded up to whole pieces;
  // kFirstRequestBytes before its speed is known.
  static constexpr int kRequestSeconds = 2;
  static constexpr uint64 kMinRequestBytes = 4 * 32768;
  static constexpr int kUnlimitedRequestSeconds = 4;
  static constexpr uint64 kFirstRequestBytes = 1 << 20;
  static constexpr uint64 kMaxRequestBytes = 64 << 20;
  // The request size for a connection among |connections| that share a
  // download limit of |limit| bytes a second (0: no limit), reading
  // |speed| bytes a second (negative: not known yet).
  static uint64 RequestBytes(uint64 limit, size_t connections, int64 speed = -1);

  // While a download limit is set, what all connections of the engine have
  // asked for and not read yet adds up to at most kAheadMilliseconds of the
  // limit, also when that is less than a block: a server sends a range at
  // once, whatever the limit, so that is how far what comes over the line
  // can run ahead of the limit, also in a download's first moments.
  static constexpr int kAheadMilliseconds = 300;
  // The most that may be asked for and not read at |limit| bytes a second
  // (not 0).
  static uint64 MostAhead(uint64 limit);
  // The bytes a connection wanting |wanted| may ask for now, the others
  // having asked for |ahead| bytes they have not read (|limit| bytes a
  // second, 0: no limit, |wanted|). 0 (wait) while that is less than a
  // block, or less than |wanted| and half of what may be ahead: a request
  // costs a connection, so a few larger ones are made rather than many of
  // a block. Under a limit that lets less than a block be ahead, a request
  // asks for a part of a block, half of what may be ahead at least (the
  // connection asks for the rest of the block once that part is in).
  static uint64 RequestRoom(uint64 limit, uint64 ahead, uint64 wanted);

  // A connection is much slower than another when it reads less than
  // 1/kMuchSlower of its speed; its blocks are taken over only when it
  // would need more than kTakeOverSeconds for them, and never by a
  // connection much slower than another of the task.
  static constexpr int kMuchSlower = 8;
  static constexpr int kTakeOverSeconds = 1;
  // Each connection's measured speed in bytes a second (absent or negative:
  // not measured long enough to tell).
  typedef std::map<int, int64> Speeds;

  HttpSpans() {}

  // The next block |owner| fetches (|*block| is a hint on entry: where the
  // owner is now): the first block still claimed in its span, else one of a
  // new span (see above). |connections| is how many connections the task
  // has; |speeds| (may be null: no take-over) their speeds. Sets |*block|
  // and its size; false when nothing is left. When the new span was taken
  // over from another connection, |*taken_from| (when given) is set to it:
  // its request is to be ended; else to -1. Without |peer_blocks|, never a
  // block a peer is fetching.
  bool Alloc(BlockBitmap* bitmap,
             int owner,
             size_t connections,
             int* block,
             int* size,
             const Speeds* speeds = nullptr,
             int* taken_from = nullptr,
             bool peer_blocks = true);

  // The end (a file offset, exclusive) of what |owner| asks for from block
  // |block| on, at most |max_bytes| from that block's start: the claimed run
  // of its span from there, at least the block itself; where |max_bytes|
  // cuts it short past the start of a piece, at the start of the last such
  // piece. Marks it asked for. 0 when the block is not in its span (any
  // more).
  uint64 RequestEnd(const BlockBitmap& bitmap, int owner, int block, uint64 max_bytes);

  // The request of |owner| failed at block |block|: nothing from there on is
  // on the way, so others may take it over.
  void RequestFailed(int owner, int block);

  // |owner| fetches nothing more: its claimed blocks go back to 1.
  void Release(BlockBitmap* bitmap, int owner);
  // No connection fetches anything (the task starts): every span's claimed
  // blocks go back to 1 and the spans are forgotten.
  void Clear(BlockBitmap* bitmap);

  // The span of |owner|; null when it has none.
  const Span* Find(int owner) const;
  size_t size() const { return spans_.size(); }

  // Whether |block| lies in a span.
  bool Covered(size_t block) const;
  // Whether a connection has asked the server for |block| and its bytes may
  // still come: no one else fetches it. |*asked_from| (when given) becomes
  // the first block of what that connection has asked for.
  bool Asked(size_t block, size_t* asked_from = nullptr) const;

 private:
  // A share of the free run of |state| (0 or 1) found from |hint| for
  // |owner|, which becomes its span.
  bool ClaimFreeRun(BlockBitmap* bitmap,
                    unsigned char state,
                    size_t hint,
                    size_t sharers,
                    int owner,
                    size_t* first);
  // The back half of the largest part not asked for of another span.
  bool TakeHalf(const BlockBitmap& bitmap, int owner, size_t* first);
  // What a much slower connection has not received yet, from the one that
  // would take longest; sets |*victim| to that connection.
  bool TakeOver(const BlockBitmap& bitmap,
                int owner,
                const Speeds& speeds,
                size_t* first,
                int* victim);
  // A block a peer is fetching that no span covers.
  bool PeerBlock(const BlockBitmap& bitmap, size_t hint, size_t* first) const;
  // The spans of connections other than |owner| that have asked for nothing.
  size_t Unasked(int owner) const;

  std::map<int, Span> spans_;

  DISALLOW_COPY_AND_ASSIGN(HttpSpans);
};

#endif  // VUDOZ2IDEROVUV_SRC_ENGINE_HTTP_SPANS_H_
