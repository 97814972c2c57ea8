#include "engine/http_spans.h"

#include <algorithm>
#include <limits>

#include "engine/block_bitmap.h"

// static
uint64 HttpSpans::RequestBytes(uint64 limit, size_t connections, int64 speed) {
  if (limit == 0) {
    // Bounded also without a limit, so that a slow connection always leaves
    // a part not asked for to the others; a fast one asks for a lot at once.
    if (speed < 0)
      return kFirstRequestBytes;
    const uint64 bytes = static_cast<uint64>(speed) * kUnlimitedRequestSeconds;
    // Whole pieces: a piece asked for in one request arrives in one stream
    // and is checked from its bytes as they arrived, never read back from
    // the file (which waits for its writes, and for a disk that does not
    // answer).
    const uint64 bounded = std::min(std::max(bytes, kMinRequestBytes), kMaxRequestBytes);
    return (bounded + kPieceSize - 1) / kPieceSize * kPieceSize;
  }
  const uint64 share = limit / std::max<size_t>(connections, 1);
  return std::max(share * kRequestSeconds, kMinRequestBytes);
}

// static
uint64 HttpSpans::MostAhead(uint64 limit) {
  return std::max<uint64>(limit * kAheadMilliseconds / 1000, 1);
}

// static
uint64 HttpSpans::RequestRoom(uint64 limit, uint64 ahead, uint64 wanted) {
  if (limit == 0)
    return wanted;
  const uint64 most = MostAhead(limit);
  if (ahead >= most)
    return 0;
  const uint64 room = std::min(most - ahead, wanted);
  // The least a request asks for: a block, or a part of one where less than
  // a block may be ahead.
  const uint64 least =
      most < kBlockSize ? std::max<uint64>(most / 2, 1) : static_cast<uint64>(kBlockSize);
  const uint64 worth = std::min(wanted, std::max(most / 2, least));
  return room >= worth && room >= least ? room : 0;
}

bool HttpSpans::Alloc(BlockBitmap* bitmap,
                      int owner,
                      size_t connections,
                      int* block,
                      int* size,
                      const Speeds* speeds,
                      int* taken_from,
                      bool peer_blocks) {
  if (taken_from)
    *taken_from = -1;
  const size_t count = bitmap->block_count();
  if (bitmap->IsComplete() || count == 0)
    return false;
  const size_t hint = *block > 0 ? std::min(static_cast<size_t>(*block), count) : 0;

  size_t first = count;
  auto own = spans_.find(owner);
  if (own != spans_.end()) {
    Span& span = own->second;
    const size_t next =
        bitmap->FindNextInState(BBMFLAG_HTTP_DOWNLOADING, std::max(span.begin, hint));
    if (next < span.end) {
      span.begin = next;
      span.asked_end = std::max(span.asked_end, next);
      first = next;
    } else {
      spans_.erase(own);
    }
  }
  if (first == count) {
    // The free run is shared with the connections that have asked for
    // nothing yet (they are being set up) and with every connection to come
    // back for more: a connection whose span is done while the others fetch
    // takes its share of what is left, never the whole of it.
    const size_t waiting = Unasked(owner);
    const size_t sharers = connections > waiting ? connections - waiting : 1;
    int victim = -1;
    if (!ClaimFreeRun(bitmap, BBMFLAG_HTTP_IDLE, hint, sharers, owner, &first) &&
        !TakeHalf(*bitmap, owner, &first) &&
        !ClaimFreeRun(bitmap, BBMFLAG_P2P_IDLE, hint, sharers, owner, &first) &&
        !(speeds && TakeOver(*bitmap, owner, *speeds, &first, &victim)) &&
        !(peer_blocks && PeerBlock(*bitmap, hint, &first))) {
      return false;
    }
    if (taken_from)
      *taken_from = victim;
    if (first == count)
      return false;
    if (spans_.find(owner) == spans_.end())
      spans_[owner] = Span{first, first + 1, first, false};
  }
  *block = static_cast<int>(first);
  *size = static_cast<int>(bitmap->GetBlockSize(first));
  return true;
}

uint64 HttpSpans::RequestEnd(const BlockBitmap& bitmap,
                             int owner,
                             int block,
                             uint64 max_bytes) {
  if (block < 0 || static_cast<size_t>(block) >= bitmap.block_count())
    return 0;
  const size_t from = static_cast<size_t>(block);
  auto it = spans_.find(owner);
  if (it == spans_.end() || from < it->second.begin || from >= it->second.end)
    return 0;
  Span& span = it->second;
  const uint64 most = std::max<uint64>(max_bytes / kBlockSize, 1);
  size_t limit = from + static_cast<size_t>(std::min<uint64>(most, span.end - from));
  // Cut short by |max_bytes|, a request ends where a piece starts when one
  // lies within it: the next one then starts with that piece, which arrives
  // whole in one stream.
  const size_t piece_start = limit / kBlocksPerPiece * kBlocksPerPiece;
  if (most < span.end - from && piece_start > from)
    limit = piece_start;
  const size_t run = bitmap.RunEnd(BBMFLAG_HTTP_DOWNLOADING, from + 1);
  const size_t end = std::max(from + 1, std::min(run, limit));
  span.asked_end = std::max(span.asked_end, end);
  span.failed = false;
  return std::min<uint64>(BlockBitmap::BlockOffset(end),
                          static_cast<uint64>(bitmap.file_size()));
}

void HttpSpans::RequestFailed(int owner, int block) {
  auto it = spans_.find(owner);
  if (it == spans_.end())
    return;
  Span& span = it->second;
  const size_t at = block > 0 ? static_cast<size_t>(block) : 0;
  span.asked_end = std::max(span.begin, std::min(span.asked_end, at));
  span.failed = true;
}

void HttpSpans::Release(BlockBitmap* bitmap, int owner) {
  auto it = spans_.find(owner);
  if (it == spans_.end())
    return;
  for (size_t block = it->second.begin; block < it->second.end; ++block)
    bitmap->ReturnHttpClaim(block);
  spans_.erase(it);
}

void HttpSpans::Clear(BlockBitmap* bitmap) {
  while (!spans_.empty())
    Release(bitmap, spans_.begin()->first);
}

const HttpSpans::Span* HttpSpans::Find(int owner) const {
  auto it = spans_.find(owner);
  return it == spans_.end() ? nullptr : &it->second;
}

bool HttpSpans::ClaimFreeRun(BlockBitmap* bitmap,
                             unsigned char state,
                             size_t hint,
                             size_t sharers,
                             int owner,
                             size_t* first) {
  const size_t count = bitmap->block_count();
  // Blocks of a failed piece may lie in what another connection has asked
  // for: they are on their way and are not asked for twice.
  size_t found = count;
  for (size_t block = bitmap->FindNextInState(state, hint);
       block < count && found == count;
       block = bitmap->FindNextInState(state, block + 1)) {
    if (!Asked(block))
      found = block;
  }
  for (size_t block = bitmap->FindNextInState(state, 0); block < hint && found == count;
       block = bitmap->FindNextInState(state, block + 1)) {
    if (!Asked(block))
      found = block;
  }
  if (found >= count)
    return false;
  size_t end = std::min(bitmap->RunEnd(state, found), count);
  for (const auto& entry : spans_) {
    const Span& span = entry.second;
    if (!span.failed && span.begin > found && span.begin < span.asked_end)
      end = std::min(end, span.begin);
  }
  const size_t run = end - found;
  // A share is never so small that the request costs more than it brings.
  const size_t least = static_cast<size_t>(kMinRequestBytes / kBlockSize);
  const size_t take = std::min(run, std::max((run + sharers - 1) / sharers, least));
  bitmap->ClaimForHttp(found, found + take);
  spans_[owner] = Span{found, found + take, found, false};
  *first = found;
  return true;
}

bool HttpSpans::TakeHalf(const BlockBitmap& bitmap, int owner, size_t* first) {
  Span* victim = nullptr;
  size_t best_start = 0;
  size_t best_end = 0;
  for (auto& entry : spans_) {
    Span& span = entry.second;
    const size_t start = std::max(span.asked_end, span.begin);
    if (entry.first == owner || start >= span.end ||
        bitmap.state(start) != BBMFLAG_HTTP_DOWNLOADING) {
      continue;
    }
    // Peers may have taken the span's last blocks.
    const size_t end = std::min(bitmap.RunEnd(BBMFLAG_HTTP_DOWNLOADING, start), span.end);
    // A working connection keeps at least one block to ask for.
    if (end - start < (span.failed ? 1u : 2u))
      continue;
    if (end - start > best_end - best_start) {
      victim = &span;
      best_start = start;
      best_end = end;
    }
  }
  if (!victim)
    return false;
  const size_t middle = best_start + (best_end - best_start) / 2;
  victim->end = middle;
  spans_[owner] = Span{middle, best_end, middle, false};
  *first = middle;
  return true;
}

bool HttpSpans::TakeOver(const BlockBitmap& bitmap,
                         int owner,
                         const Speeds& speeds,
                         size_t* first,
                         int* victim) {
  const auto mine = speeds.find(owner);
  if (mine == speeds.end() || mine->second <= 0)
    return false;
  const int64 speed = mine->second;
  // A connection much slower than another of the task takes over nothing:
  // a fast connection reads as stalled for a moment while it reconnects or
  // its server pauses, and the slow one would hold the end of the download
  // (and be taken over again in turn).
  for (const auto& entry : speeds) {
    if (entry.first != owner && entry.second > 0 && speed * kMuchSlower < entry.second)
      return false;
  }
  Span* slowest = nullptr;
  size_t best_start = 0;
  size_t best_end = 0;
  double best_seconds = 0;
  for (auto& entry : spans_) {
    Span& span = entry.second;
    // A failed span has nothing on the way (TakeHalf takes it).
    if (entry.first == owner || span.failed)
      continue;
    const auto theirs = speeds.find(entry.first);
    if (theirs == speeds.end() || theirs->second < 0 ||
        theirs->second * kMuchSlower >= speed) {
      continue;
    }
    // The span's blocks not received yet, from where its connection is.
    const size_t start = bitmap.FindNextInState(BBMFLAG_HTTP_DOWNLOADING, span.begin);
    if (start >= span.end)
      continue;
    const size_t end = std::min(bitmap.RunEnd(BBMFLAG_HTTP_DOWNLOADING, start), span.end);
    const double bytes = static_cast<double>(BlockBitmap::BlockOffset(end) -
                                             BlockBitmap::BlockOffset(start));
    const double seconds = theirs->second > 0
                               ? bytes / static_cast<double>(theirs->second)
                               : std::numeric_limits<double>::infinity();
    // Done soon anyway: taking it over would cost more than it saves.
    if (seconds <= kTakeOverSeconds || (slowest && seconds <= best_seconds))
      continue;
    slowest = &span;
    best_start = start;
    best_end = end;
    best_seconds = seconds;
    *victim = entry.first;
  }
  if (!slowest)
    return false;
  slowest->end = best_start;
  slowest->asked_end = std::min(slowest->asked_end, best_start);
  spans_[owner] = Span{best_start, best_end, best_start, false};
  *first = best_start;
  return true;
}

bool HttpSpans::PeerBlock(const BlockBitmap& bitmap, size_t hint, size_t* first) const {
  const size_t count = bitmap.block_count();
  for (size_t from : {hint, static_cast<size_t>(0)}) {
    for (size_t block = bitmap.FindNextInState(BBMFLAG_P2P_DOWNLOADING, from);
         block < count;
         block = bitmap.FindNextInState(BBMFLAG_P2P_DOWNLOADING, block + 1)) {
      if (!Covered(block)) {
        *first = block;
        return true;
      }
    }
  }
  return false;
}

size_t HttpSpans::Unasked(int owner) const {
  size_t count = 0;
  for (const auto& entry : spans_)
    count += entry.first != owner && entry.second.asked_end <= entry.second.begin;
  return count;
}

bool HttpSpans::Asked(size_t block, size_t* asked_from) const {
  for (const auto& entry : spans_) {
    const Span& span = entry.second;
    if (!span.failed && block >= span.begin && block < span.asked_end) {
      if (asked_from)
        *asked_from = span.begin;
      return true;
    }
  }
  return false;
}

bool HttpSpans::Covered(size_t block) const {
  for (const auto& entry : spans_) {
    if (block >= entry.second.begin && block < entry.second.end)
      return true;
  }
  return false;
}
