/*
 * Keeps one state byte per block of a file that is fetched over HTTP and from peers, and decides
 * which block is fetched next. ComputeSizes comes first, then InitBlockBitmap or LoadBlockBitmap
 * fills the tables. The Alloc methods claim blocks, ReceiveBlock makes them pending, and a full
 * piece goes to CommitPiece or RejectPiece, or is set aside by HoldPiece. SetState keeps the
 * search indexes, the checked byte count and the change marks in step with the state bytes, while
 * verified_size_ is adjusted by the methods that save or drop blocks.
 */
#include "engine/block_bitmap.h"

#include <stdlib.h>

#include <algorithm>
#include <iterator>

#include "base/logging.h"
#include "engine/task_seed.h"

// Defined here because std::min takes its arguments by reference, which needs a constant such as
// kMaxFileSize to have an address.
const size_t BlockBitmap::kPendingSaveCount;
const int64 BlockBitmap::kMaxBlockCount;
const int64 BlockBitmap::kMaxFileSize;

namespace {

uint64 CountOf(int64 size, uint64 unit) {
  if (size <= 0)
    return 0;
  const uint64 bytes = static_cast<uint64>(size);
  // Rounds up without first adding |unit|, so a size near the top of the range cannot overflow: 10
  // bytes in units of 4 make 2 + 1 = 3.
  return bytes / unit + (bytes % unit != 0 ? 1 : 0);
}

}  // namespace

// static
uint64 BlockBitmap::PieceCountOf(int64 file_size) {
  return CountOf(file_size, kPieceSize);
}

// static
uint64 BlockBitmap::BlockCountOf(int64 file_size) {
  return CountOf(file_size, kBlockSize);
}

// static
bool BlockBitmap::UseP2PFor(bool use_p2p, int64 file_size, uint32 threshold) {
  if (!use_p2p)
    return false;
  const uint64 size = static_cast<uint64>(file_size);
  // The high half is tested first because the comparison sees only the low 32 bits: a file of 2^32
  // + 5 bytes would otherwise count as 5. A size equal to the threshold does not use peers.
  return (size >> 32) > 0 || threshold < static_cast<uint32>(size);
}

BlockBitmap::BlockBitmap() : BlockBitmap(Settings()) {}

BlockBitmap::BlockBitmap(const Settings& settings)
    : settings_(settings),
      file_size_(0),
      piece_count_(0),
      block_count_(0),
      last_piece_blocks_(0),
      last_piece_size_(0),
      last_block_size_(0),
      http_retrys_(0),
      verified_size_(0),
      checked_size_(0),
      use_p2p_(true) {
  for (HierarchicalBitSet& set : blocks_in_state_)
    set.Reset(0);
}

BlockBitmap::~BlockBitmap() {}

void BlockBitmap::SetFileNames(const std::string& save_path_utf8,
                               const std::string& key,
                               uint64 task_id) {
  // A key that is not a plain file name leaves the save folder path empty. The engine's copy is
  // named from the task id and does not depend on the key.
  file_.SetPaths(
      IsPlainFileName(key) ? BlockBitmapFile::SaveFolderCopyPath(save_path_utf8, key)
                           : base::FilePath(),
      BlockBitmapFile::EngineCopyPath(settings_.engine_bitmap_folder, task_id));
}

// Sizes ------------------------------------------------------------------------

void BlockBitmap::ComputeSizes(int64 file_size) {
  DCHECK(file_size >= 0 && file_size <= kMaxFileSize);
  // Where DCHECK is compiled out, a size out of range is clamped, so the counts are worked out
  // from a size within the limits.
  file_size_ = std::max<int64>(0, std::min(file_size, kMaxFileSize));
  piece_count_ = static_cast<uint32>(PieceCountOf(file_size_));
  block_count_ = static_cast<uint32>(BlockCountOf(file_size_));
  if (piece_count_ == 0) {
    last_piece_blocks_ = 0;
    last_piece_size_ = 0;
    last_block_size_ = 0;
    return;
  }
  // The low 32 bits are enough, since unsigned arithmetic wraps and each result fits. If a block
  // were 65536 bytes, a file of 2^32 + 5 would have 65537 blocks; 65536 * 65536 wraps to 0 and the
  // last block gets 5. An exact multiple gives a full last block.
  const uint32 low = static_cast<uint32>(file_size_);
  last_piece_blocks_ = block_count_ - kBlocksPerPiece * (piece_count_ - 1);
  last_piece_size_ = low - kPieceSize * (piece_count_ - 1);
  last_block_size_ = low - kBlockSize * (block_count_ - 1);
}

uint32 BlockBitmap::GetBlockSize(int64 block) const {
  if (!IsValidBlock(block))
    return 0;
  return block == block_count_ - 1 ? last_block_size_ : kBlockSize;
}

uint32 BlockBitmap::GetPieceSize(int64 piece) const {
  if (piece < 0 || piece >= piece_count_)
    return 0;
  return piece == piece_count_ - 1 ? last_piece_size_ : kPieceSize;
}

// Gives 0 for a piece out of range, which makes the block loops built on it run no times.
uint32 BlockBitmap::GetPieceBlockCount(int64 piece) const {
  if (piece < 0 || piece >= piece_count_)
    return 0;
  return piece == piece_count_ - 1 ? last_piece_blocks_ : kBlocksPerPiece;
}

// Building and loading ----------------------------------------------------------

bool BlockBitmap::UseP2P() const {
  return UseP2PFor(use_p2p_, file_size_, settings_.start_p2p_threshold);
}

void BlockBitmap::InitBlockBitmap() {
  const bool use_p2p = UseP2P();
  InitBlockBitmapWithDraw(use_p2p, use_p2p ? rand() : 0);
}

// Divides the blocks between the two sources, the parity of |draw| choosing HTTP's half. With 5
// blocks, an even draw gives HTTP blocks 0 and 1, an odd one blocks 2 to 4. This is only a
// starting point: each Alloc method crosses to the other side when its own idle blocks run out.
void BlockBitmap::InitBlockBitmapWithDraw(bool use_p2p, int draw) {
  ResetCounters();
  bbm_block_.assign(block_count_, BBMFLAG_P2P_IDLE);
  if (use_p2p) {
    const uint32 half = block_count_ / 2;
    if (draw % 2 == 0)
      std::fill(bbm_block_.begin(), bbm_block_.begin() + half, BBMFLAG_HTTP_IDLE);
    else
      std::fill(bbm_block_.begin() + half, bbm_block_.end(), BBMFLAG_HTTP_IDLE);
  } else {
    std::fill(bbm_block_.begin(), bbm_block_.end(), BBMFLAG_HTTP_IDLE);
  }
  RebuildIndexes();
}

// Restores the states of an earlier run, or builds a fresh bitmap and returns false; the object is
// usable either way. The length is checked against block_count_, so ComputeSizes must have run for
// the same file.
bool BlockBitmap::LoadBlockBitmap(const std::string& saved) {
  // Bytes above 8 would stay unfetchable for good: such a bitmap is not used.
  if (saved.empty() || saved.size() != block_count_ ||
      std::any_of(saved.begin(), saved.end(), [](char c) {
        return static_cast<unsigned char>(c) > BBMFLAG_VERIFIED;
      })) {
    InitBlockBitmap();
    return false;
  }
  ResetCounters();
  bbm_block_.assign(block_count_, BBMFLAG_P2P_IDLE);
  std::vector<uint32> mixed_pieces;
  for (uint32 piece = 0; piece < piece_count_; ++piece) {
    const uint32 first = piece * kBlocksPerPiece;
    const uint32 blocks = GetPieceBlockCount(piece);
    uint64 sum = 0;
    uint32 verified = 0;
    for (uint32 block = first; block < first + blocks; ++block) {
      unsigned char value = static_cast<unsigned char>(saved[block]);
      switch (value) {
        // A claim or an unsaved arrival has no bytes in the file to build on, so it turns idle on
        // its own side. SaveBlockBitmap relies on this when it shows unwritten blocks as complete.
        case BBMFLAG_P2P_DOWNLOADING:
        case BBMFLAG_P2P_COMPLETE:
          value = BBMFLAG_P2P_IDLE;
          break;
        case BBMFLAG_HTTP_DOWNLOADING:
        case BBMFLAG_HTTP_COMPLETE:
          value = BBMFLAG_HTTP_IDLE;
          break;
        // A verified block is also a received and saved one, so it joins the counts below.
        case BBMFLAG_VERIFIED:
          ++verified;
          [[fallthrough]];
        case BBMFLAG_P2P_SAVED:
        case BBMFLAG_HTTP_SAVED:
          ++piece_blocks_[piece];
          sum += GetBlockSize(block);
          break;
        default:
          break;
      }
      bbm_block_[block] = value;
      if (value == BBMFLAG_VERIFIED)
        checked_size_ += GetBlockSize(block);
    }
    // A piece is verified as a whole or not at all. Of 4 blocks, 3 saved and none verified add
    // their bytes to verified_size_; 2 verified and 1 saved add nothing, and the piece is reset
    // below. verified_size_ therefore includes saved bytes that were not checked, while
    // checked_size_ has only verified ones.
    if (verified > 0 && verified < blocks)
      mixed_pieces.push_back(piece);
    else
      verified_size_ += sum;
    // Its saved bytes are those of the file as it is now, whatever the
    // bitmap says of their sources.
    if (sum != 0)
      pieces_from_file_[piece] = true;
  }
  // Has to come before the resets: ResetPiece works through SetState, which edits the indexes.
  // Those resets also take the mixed pieces' verified blocks back out of checked_size_.
  RebuildIndexes();
  // A piece only partly verified cannot be trusted: fetched again.
  for (uint32 piece : mixed_pieces)
    ResetPiece(piece);
  return true;
}

// Leaves http_retrys_ and use_p2p_ alone, so failed HTTP tries and a decision against peers
// survive a rebuild of the bitmap.
void BlockBitmap::ResetCounters() {
  piece_blocks_.assign(piece_count_, 0);
  piece_p2p_retrys_.assign(piece_count_, 0);
  pieces_from_file_.assign(piece_count_, false);
  pending_blocks_.clear();
  held_blocks_.clear();
  block_peers_.clear();
  single_source_pieces_.clear();
  verified_size_ = 0;
  checked_size_ = 0;
}

// Needed after bbm_block_ is filled directly, past SetState. Until it has run, the indexes
// describe the previous contents.
void BlockBitmap::RebuildIndexes() {
  for (HierarchicalBitSet& set : blocks_in_state_)
    set.Reset(block_count_);
  for (uint32 block = 0; block < block_count_; ++block) {
    // The searches look only for idle and claimed blocks, so later states have no index.
    if (bbm_block_[block] <= BBMFLAG_HTTP_DOWNLOADING)
      blocks_in_state_[bbm_block_[block]].Set(block);
  }
  file_.Reset(block_count_);
  // Written whole at the next save.
  unwritten_shown_.clear();
}

// States -----------------------------------------------------------------------

void BlockBitmap::SetState(int64 block, unsigned char state) {
  DCHECK(IsValidBlock(block));
  const unsigned char old = bbm_block_[block];
  if (old == state)
    return;
  // Only checked_size_ is kept here. A caller that moves blocks into or out of the saved states
  // has to adjust verified_size_ itself.
  if (old == BBMFLAG_VERIFIED)
    checked_size_ -= GetBlockSize(block);
  if (state == BBMFLAG_VERIFIED)
    checked_size_ += GetBlockSize(block);
  if (old <= BBMFLAG_HTTP_DOWNLOADING)
    blocks_in_state_[old].Clear(block);
  if (state <= BBMFLAG_HTTP_DOWNLOADING)
    blocks_in_state_[state].Set(block);
  bbm_block_[block] = state;
  file_.MarkChanged(static_cast<size_t>(block));
}

// Separate from SetState, so a state change is not reported by itself: arrivals, batch saves and
// resets are, claims and the changes made by CommitPiece are not.
void BlockBitmap::Report(int64 block, int state) {
  if (reporter_)
    reporter_(static_cast<int>(block), state);
}

void BlockBitmap::CopyBlockStates(std::vector<unsigned char>& out) const {
  out = bbm_block_;
}

int BlockBitmap::GetBlockStates(char* dst, unsigned count) const {
  const unsigned copied = std::min<unsigned>(count, block_count_);
  std::copy(bbm_block_.begin(), bbm_block_.begin() + copied, dst);
  return static_cast<int>(copied);
}

int BlockBitmap::GetBlockBitmap(char* dst, unsigned count) const {
  const unsigned copied = std::min<unsigned>(count, block_count_);
  for (unsigned i = 0; i < copied; ++i)
    dst[i] = IsReceivedState(bbm_block_[i]) ? 1 : 0;
  return static_cast<int>(copied);
}

// Makes every block idle on the peer side, whoever sent it; HTTP can still take it once its own
// idle blocks are gone. verified_size_ is not touched, so callers subtract the saved bytes
// themselves, counted while the states still show them.
void BlockBitmap::ResetPiece(int piece) {
  const uint32 first = static_cast<uint32>(piece) * kBlocksPerPiece;
  const uint32 blocks = GetPieceBlockCount(piece);
  for (uint32 block = first; block < first + blocks; ++block) {
    SetState(block, BBMFLAG_P2P_IDLE);
    Report(block, BBMFLAG_P2P_IDLE);
  }
  if (piece >= 0 && static_cast<uint32>(piece) < piece_count_) {
    piece_blocks_[piece] = 0;
    pieces_from_file_[piece] = false;
    ForgetBlockPeers(static_cast<uint32>(piece));
  }
}

void BlockBitmap::DiscardPiece(int piece) {
  if (piece < 0 || static_cast<uint32>(piece) >= piece_count_)
    return;
  const uint32 first = static_cast<uint32>(piece) * kBlocksPerPiece;
  const uint32 blocks = GetPieceBlockCount(piece);
  // Counted before ResetPiece overwrites the states. When nothing was saved, the copies are not
  // written again.
  uint64 saved = 0;
  for (uint32 block = first; block < first + blocks; ++block) {
    if (bbm_block_[block] >= BBMFLAG_P2P_SAVED)
      saved += GetBlockSize(block);
  }
  verified_size_ -= saved;
  ResetPiece(piece);
  if (saved != 0)
    SaveAfterChange();
}

void BlockBitmap::DropHeldPiece(int piece) {
  if (piece < 0 || static_cast<uint32>(piece) >= piece_count_)
    return;
  held_blocks_.erase(piece);
  const uint32 first = static_cast<uint32>(piece) * kBlocksPerPiece;
  const uint32 blocks = GetPieceBlockCount(piece);
  // The blocks must leave the pending list before they are reset. SaveAllPendingBlocks marks
  // whatever it finds there as saved, and would turn these idle blocks into saved ones without
  // data.
  pending_blocks_.erase(std::remove_if(pending_blocks_.begin(), pending_blocks_.end(),
                                       [first, blocks](int block) {
                                         return static_cast<uint32>(block) >= first &&
                                                static_cast<uint32>(block) <
                                                    first + blocks;
                                       }),
                        pending_blocks_.end());
  DiscardPiece(piece);
}

void BlockBitmap::ForgetBlockPeers(uint32 piece) {
  if (block_peers_.empty())
    return;
  const uint32 first = piece * kBlocksPerPiece;
  // The map is ordered by block, so a piece is one range of keys, and neither end needs to be
  // present. With 4 blocks to a piece, piece 2 would cover keys 8 to 11.
  block_peers_.erase(block_peers_.lower_bound(first),
                     block_peers_.lower_bound(first + kBlocksPerPiece));
}

// Allocation -------------------------------------------------------------------

size_t BlockBitmap::FindFrom(unsigned char state, size_t from) const {
  // Searches from the hint to the end, then again from the front. When no block is in the state
  // the result is not below block_count_, which the callers test.
  const HierarchicalBitSet& set = blocks_in_state_[state];
  const size_t found = set.FindNextSet(from);
  return found < block_count_ ? found : set.FindNextSet(0);
}

// |peer_bitmap| is indexed by block number without a length check, so it must hold at least
// block_count_ bytes.
size_t BlockBitmap::FindPeerHas(unsigned char state,
                                size_t from,
                                const unsigned char* peer_bitmap,
                                uint64 peer) const {
  const HierarchicalBitSet& set = blocks_in_state_[state];
  for (size_t block = set.FindNextSet(from); block < block_count_;
       block = set.FindNextSet(block + 1)) {
    if (IsReceivedState(peer_bitmap[block]) && MayFetchFrom(block, peer))
      return block;
  }
  // The second round stops where the first began, so no block is tested twice.
  const size_t end = std::min<size_t>(from, block_count_);
  for (size_t block = set.FindNextSet(0); block < end;
       block = set.FindNextSet(block + 1)) {
    if (IsReceivedState(peer_bitmap[block]) && MayFetchFrom(block, peer))
      return block;
  }
  return block_count_;
}

bool BlockBitmap::MayFetchFrom(size_t block, uint64 peer) const {
  // Its bytes are on their way from the server already.
  if (HttpHoldOf(block) == HttpHold::kAsked)
    return false;
  if (single_source_pieces_.empty())
    return true;
  // A piece absent from the map is open to all peers. An entry of 0 is a piece reserved for one
  // peer that has not been chosen yet; any other value is that peer.
  auto it = single_source_pieces_.find(static_cast<uint32>(block / kBlocksPerPiece));
  return it == single_source_pieces_.end() || it->second == 0 || it->second == peer;
}

// The first peer to get a block of a reserved piece becomes its only peer. Peer 0 cannot be bound,
// as 0 marks the free entry.
void BlockBitmap::KeepPieceFor(size_t block, uint64 peer) {
  if (peer == 0 || single_source_pieces_.empty())
    return;
  auto it = single_source_pieces_.find(static_cast<uint32>(block / kBlocksPerPiece));
  if (it != single_source_pieces_.end() && it->second == 0)
    it->second = peer;
}

size_t BlockBitmap::RunEnd(unsigned char state, size_t first) const {
  return blocks_in_state_[state].FindNextClear(first);
}

size_t BlockBitmap::FindNextInState(unsigned char state, size_t from) const {
  DCHECK_LE(state, BBMFLAG_HTTP_DOWNLOADING);
  // Turns any "none found" result into block_count_, so callers have a single value to test.
  return std::min<size_t>(blocks_in_state_[state].FindNextSet(from), block_count_);
}

void BlockBitmap::ClaimForHttp(size_t first, size_t end) {
  for (size_t block = first; block < end && block < block_count_; ++block) {
    DCHECK_LE(bbm_block_[block], BBMFLAG_HTTP_IDLE);
    SetState(block, BBMFLAG_HTTP_DOWNLOADING);
  }
}

// Does nothing when the block has arrived or gone to a peer since the claim, so a late return
// cannot undo that.
void BlockBitmap::ReturnHttpClaim(size_t block) {
  if (block < block_count_ && bbm_block_[block] == BBMFLAG_HTTP_DOWNLOADING)
    SetState(block, BBMFLAG_HTTP_IDLE);
}

// |block| is the hint on entry and the chosen block on return; |size| is the size of that first
// block, not of the claimed run. The steps go from blocks nobody works on to blocks already being
// fetched, so duplicate transfers come last.
bool BlockBitmap::AllocHttpRangeInfo(int* block, int* size) {
  if (IsComplete())
    return false;
  const size_t hint = *block > 0 ? static_cast<size_t>(*block) : 0;

  const size_t idle = FindFrom(BBMFLAG_HTTP_IDLE, hint);
  if (idle < block_count_) {
    // A run of 20 yields 20 / 2 + 1 = 11 blocks and leaves 9 for another connection; a run of 8 or
    // fewer is taken whole.
    size_t count = RunEnd(BBMFLAG_HTTP_IDLE, idle) - idle;
    if (count > 8)
      count = count / 2 + 1;
    for (size_t i = idle; i < idle + count; ++i)
      SetState(i, BBMFLAG_HTTP_DOWNLOADING);
    *block = static_cast<int>(idle);
    *size = static_cast<int>(GetBlockSize(idle));
    return true;
  }

  // Take over the second half of another connection's long run.
  size_t candidate = block_count_;
  const size_t claimed = FindFrom(BBMFLAG_HTTP_DOWNLOADING, hint);
  if (claimed < block_count_) {
    const size_t length = RunEnd(BBMFLAG_HTTP_DOWNLOADING, claimed) - claimed;
    if (length > 4) {
      // A run of 7 from block 10 is entered at 10 + 4 = 14. No state changes, as the blocks are
      // claimed for HTTP already.
      const size_t taken = claimed + (length + 1) / 2;
      *block = static_cast<int>(taken);
      *size = static_cast<int>(GetBlockSize(taken));
      return true;
    }
    // Too short to share, so its middle is only remembered and used if the peer side has no idle
    // block.
    candidate = claimed + length / 2;
  }

  const size_t peer_side = FindFrom(BBMFLAG_P2P_IDLE, hint);
  if (peer_side < block_count_) {
    // Unlike HTTP's own idle run, this one is taken whole.
    const size_t end = RunEnd(BBMFLAG_P2P_IDLE, peer_side);
    for (size_t i = peer_side; i < end; ++i)
      SetState(i, BBMFLAG_HTTP_DOWNLOADING);
    *block = static_cast<int>(peer_side);
    *size = static_cast<int>(GetBlockSize(peer_side));
    return true;
  }

  if (candidate < block_count_ && !IsReceivedState(bbm_block_[candidate])) {
    *block = static_cast<int>(candidate);
    *size = static_cast<int>(GetBlockSize(candidate));
    return true;
  }

  // Last resort: the block is fetched alongside a peer and keeps its state. Whichever copy arrives
  // first counts, since CanReceiveBlock refuses a block already received.
  const size_t with_peer = FindFrom(BBMFLAG_P2P_DOWNLOADING, hint);
  if (with_peer < block_count_) {
    *block = static_cast<int>(with_peer);
    *size = static_cast<int>(GetBlockSize(with_peer));
    return true;
  }
  return false;
}

bool BlockBitmap::AllocP2PBlockInfo(unsigned* block,
                                    const unsigned char* peer_bitmap,
                                    uint64 peer) {
  if (!use_p2p_) {
    LOG(INFO) << "CDownloadTask::AllocP2PBlockInfo, p2p is given up for this task";
    return false;
  }
  if (IsComplete() || !peer_bitmap)
    return false;
  const size_t hint = *block;

  // The order matters: blocks set aside for peers go first, and HTTP's idle blocks are touched
  // only when this peer can supply none of them.
  for (unsigned char state : {BBMFLAG_P2P_IDLE, BBMFLAG_HTTP_IDLE}) {
    const size_t found = FindPeerHas(state, hint, peer_bitmap, peer);
    if (found < block_count_) {
      SetState(found, BBMFLAG_P2P_DOWNLOADING);
      KeepPieceFor(found, peer);
      *block = static_cast<unsigned>(found);
      return true;
    }
  }

  // The block an HTTP connection would reach last in its run.
  const HierarchicalBitSet& claimed = blocks_in_state_[BBMFLAG_HTTP_DOWNLOADING];
  for (size_t first = claimed.FindNextSet(0); first < block_count_;) {
    const size_t end = RunEnd(BBMFLAG_HTTP_DOWNLOADING, first);
    // The connections ask for their spans from the front: what they have
    // asked for ends the run.
    size_t last = end;
    size_t asked_from = 0;
    // Steps back over blocks already asked for. In a run of 10 to 19, if the call for block 19
    // sets asked_from to 16, |last| becomes 16 and block 15 is looked at next. The inner minimum
    // makes each turn move back by at least one; the outer maximum stays inside the run.
    while (last > first && HttpHoldOf(last - 1, &asked_from) == HttpHold::kAsked)
      last = std::max(std::min(asked_from, last - 1), first);
    if (last > first && IsReceivedState(peer_bitmap[last - 1]) &&
        MayFetchFrom(last - 1, peer)) {
      SetState(last - 1, BBMFLAG_P2P_DOWNLOADING);
      KeepPieceFor(last - 1, peer);
      *block = static_cast<unsigned>(last - 1);
      return true;
    }
    // When the peer lacks that one block or may not fetch it, the search goes on to the next run,
    // not further back in this one.
    first = claimed.FindNextSet(end);
  }

  // Joins a block that is already claimed for a peer. Its state is not changed, and the first
  // arrival wins.
  const size_t shared = FindPeerHas(BBMFLAG_P2P_DOWNLOADING, hint, peer_bitmap, peer);
  if (shared < block_count_) {
    KeepPieceFor(shared, peer);
    *block = static_cast<unsigned>(shared);
    return true;
  }
  return false;
}

size_t BlockBitmap::ReturnClaims(const std::vector<uint32>& blocks) {
  size_t returned = 0;
  for (uint32 block : blocks) {
    // Blocks that have arrived or changed hands since are skipped. A block listed twice counts
    // once, because the first pass takes it out of this state.
    if (IsValidBlock(block) && bbm_block_[block] == BBMFLAG_P2P_DOWNLOADING) {
      // A block of a connection's span is that connection's again: given to
      // anyone else, it would be fetched twice.
      SetState(block, HttpHoldOf(block) == HttpHold::kNone ? BBMFLAG_P2P_IDLE
                                                           : BBMFLAG_HTTP_DOWNLOADING);
      ++returned;
    }
  }
  return returned;
}

size_t BlockBitmap::ReturnAllClaims() {
  // Collected before anything is returned, because ReturnClaims clears bits in the very set being
  // walked.
  std::vector<uint32> claimed;
  const HierarchicalBitSet& set = blocks_in_state_[BBMFLAG_P2P_DOWNLOADING];
  for (size_t block = set.FindNextSet(0); block < block_count_;
       block = set.FindNextSet(block + 1)) {
    claimed.push_back(static_cast<uint32>(block));
  }
  // The pieces stay reserved for one peer, but the next one to claim a block becomes that peer.
  for (auto& piece : single_source_pieces_)
    piece.second = 0;
  return ReturnClaims(claimed);
}

void BlockBitmap::ReleasePeer(uint64 peer) {
  if (peer == 0)
    return;
  // Without this, a piece bound to a peer that is gone would be refused to all other peers.
  for (auto& piece : single_source_pieces_) {
    if (piece.second == peer)
      piece.second = 0;
  }
}

// Completion -------------------------------------------------------------------

bool BlockBitmap::CanReceiveBlock(int64 block, int64 length) const {
  // The length must match exactly, including the shorter last block. A second copy of a block
  // fetched from two sources is turned away here.
  return IsValidBlock(block) && !IsReceivedState(bbm_block_[block]) &&
         length == GetBlockSize(block);
}

void BlockBitmap::ReturnUnwrittenBlock(int block, BlockSource from, bool failed_try) {
  DCHECK(IsValidBlock(block));
  const bool from_peer = from == BlockSource::kPeer;
  SetState(block, from_peer ? BBMFLAG_P2P_IDLE : BBMFLAG_HTTP_IDLE);
  // A return that is not a failed try costs nothing. Otherwise peer failures are counted per
  // piece, HTTP failures for the file as a whole.
  if (!failed_try)
    return;
  if (from_peer)
    ++piece_p2p_retrys_[static_cast<uint32>(block) / kBlocksPerPiece];
  else
    ++http_retrys_;
}

// Call it only for a block that CanReceiveBlock accepts: a repeat would raise the piece's count
// twice and queue the block twice. Returns true when this block completes its piece.
bool BlockBitmap::ReceiveBlock(int block, BlockSource from, uint64 peer) {
  DCHECK(IsValidBlock(block));
  const unsigned char state =
      from == BlockSource::kPeer ? BBMFLAG_P2P_COMPLETE : BBMFLAG_HTTP_COMPLETE;
  SetState(block, state);
  // An entry left by an earlier sender is replaced or erased, so that RejectPiece does not blame a
  // peer for bytes it did not send.
  if (from == BlockSource::kPeer && peer != 0)
    block_peers_[static_cast<uint32>(block)] = peer;
  else
    block_peers_.erase(static_cast<uint32>(block));
  Report(block, state);
  pending_blocks_.push_back(block);
  const uint32 piece = static_cast<uint32>(block) / kBlocksPerPiece;
  ++piece_blocks_[piece];
  return piece_blocks_[piece] == GetPieceBlockCount(piece);
}

bool BlockBitmap::SavePendingBlocks() {
  if (pending_blocks_.size() != kPendingSaveCount)
    return false;
  return SaveAllPendingBlocks();
}

bool BlockBitmap::SaveAllPendingBlocks() {
  if (pending_blocks_.empty())
    return false;
  for (int block : pending_blocks_) {
    // The complete state still names the source, and the saved state carries it on for the totals
    // and the blame worked out later.
    const unsigned char state = bbm_block_[block] == BBMFLAG_P2P_COMPLETE
                                    ? BBMFLAG_P2P_SAVED
                                    : BBMFLAG_HTTP_SAVED;
    SetState(block, state);
    Report(block, state);
    verified_size_ += GetBlockSize(block);
  }
  SaveAfterChange();
  pending_blocks_.clear();
  return true;
}

void BlockBitmap::CommitPiece(int piece, uint64* http_bytes, uint64* p2p_bytes) {
  // Saves all pending blocks, also those of other pieces, so one write of the bitmap covers them.
  // This also brings the piece's own last blocks into verified_size_; turning verified adds
  // nothing more there.
  for (std::vector<int>::const_iterator it = pending_blocks_.begin();
       it != pending_blocks_.end(); ++it) {
    DCHECK((bbm_block_[*it] == BBMFLAG_P2P_COMPLETE) ||
           (bbm_block_[*it] == BBMFLAG_HTTP_COMPLETE));
    const int block = *it;
    SetState(block, bbm_block_[block] == BBMFLAG_P2P_COMPLETE ? BBMFLAG_P2P_SAVED
                                                              : BBMFLAG_HTTP_SAVED);
    verified_size_ += GetBlockSize(block);
  }
  uint64 http = 0;
  uint64 p2p = 0;
  const uint32 first = static_cast<uint32>(piece) * kBlocksPerPiece;
  const uint32 blocks = GetPieceBlockCount(piece);
  for (uint32 block = first; block < first + blocks; ++block) {
    const unsigned char state = bbm_block_[block];
    // Tallied before the state becomes verified, which no longer tells HTTP from peers.
    if (state == BBMFLAG_P2P_COMPLETE || state == BBMFLAG_P2P_SAVED)
      p2p += GetBlockSize(block);
    else
      http += GetBlockSize(block);
    SetState(block, BBMFLAG_VERIFIED);
  }
  ForgetBlockPeers(static_cast<uint32>(piece));
  single_source_pieces_.erase(static_cast<uint32>(piece));
  pieces_from_file_[piece] = false;
  SaveAfterChange();
  pending_blocks_.clear();
  if (http_bytes)
    *http_bytes = http;
  if (p2p_bytes)
    *p2p_bytes = p2p;
}

BlockCompletion BlockBitmap::RejectPiece(int piece, PieceBlame* blame) {
  // Only this piece's blocks leave the pending list; those of other pieces wait for their save as
  // before.
  const uint32 first = static_cast<uint32>(piece) * kBlocksPerPiece;
  const uint32 blocks = GetPieceBlockCount(piece);
  pending_blocks_.erase(std::remove_if(pending_blocks_.begin(), pending_blocks_.end(),
                                       [first, blocks](int block) {
                                         return static_cast<uint32>(block) >= first &&
                                                static_cast<uint32>(block) <
                                                    first + blocks;
                                       }),
                        pending_blocks_.end());
  BlockCompletion result = BlockCompletion::kPieceFailed;
  uint64 saved = 0;
  // Who sent the piece's blocks: a source is blamed only when it sent them
  // all; the state tells HTTP from peers also for blocks of an earlier run.
  // Bytes the file held when the task resumed may have changed since they
  // were saved: a failure with any of them among the piece's is the file's.
  const bool from_file = pieces_from_file_[piece];
  bool over_http = false;
  bool from_peers = false;
  bool one_peer = true;
  uint64 sender = 0;
  for (uint32 block = first; block < first + blocks; ++block) {
    const unsigned char state = bbm_block_[block];
    if (state >= BBMFLAG_P2P_SAVED)
      saved += GetBlockSize(block);
    if (state == BBMFLAG_HTTP_COMPLETE || state == BBMFLAG_HTTP_SAVED) {
      over_http = true;
      continue;
    }
    from_peers = true;
    auto it = block_peers_.find(block);
    // A block with no recorded sender counts like a second sender. Blocks from peers 5, 5 and 7
    // clear |one_peer| and nobody is named; 5, 5 and 5 name peer 5.
    if (it == block_peers_.end() || (sender != 0 && it->second != sender))
      one_peer = false;
    else
      sender = it->second;
  }
  PieceBlame charged;
  if (from_file)
    charged.source = PieceBlame::Source::kFile;
  else if (!from_peers)
    charged.source = PieceBlame::Source::kHttp;
  else if (!over_http && one_peer && sender != 0)
    charged = PieceBlame{PieceBlame::Source::kPeer, sender};
  if (blame)
    *blame = charged;
  // The distinct result tells the caller that bytes already counted as saved were taken back.
  if (saved != 0) {
    verified_size_ -= saved;
    result = BlockCompletion::kPieceFailedSavedTakenBack;
  }
  // Comes after the blame is settled, because it wipes the states, the senders and the
  // resumed-file mark; |from_file| is a copy for that reason.
  ResetPiece(piece);
  if (saved != 0)
    SaveAfterChange();
  if (from_file) {
    // Fetched whole from now on: its next failure is charged as usual.
  } else if (from_peers) {
    // A piece with blocks from both sources is counted against peers, not HTTP.
    ++piece_p2p_retrys_[piece];
    // The next try shows which peer sends wrong bytes: one peer fetches the
    // whole piece. A piece that one peer failed is open to the others.
    single_source_pieces_[static_cast<uint32>(piece)] = 0;
  } else {
    ++http_retrys_;
  }
  LOG(INFO) << "piece check md5 failed, piece_index[" << piece << "], download_type["
            << (from_peers ? "p2p" : "http") << "]";
  if (from_file)
    LOG(INFO) << "piece " << piece
              << " held bytes of the resumed file: no source charged";
  return result;
}

void BlockBitmap::HoldPiece(int piece) {
  const int first = piece * static_cast<int>(kBlocksPerPiece);
  const int end = first + static_cast<int>(GetPieceBlockCount(piece));
  // The entry is made even when no block of the piece is pending, so a piece whose blocks were all
  // saved earlier still counts as held. Held blocks are out of reach of SaveAllPendingBlocks and
  // of another piece's commit.
  std::vector<int>& held = held_blocks_[piece];
  auto in_piece = [first, end](int block) { return block >= first && block < end; };
  std::copy_if(pending_blocks_.begin(), pending_blocks_.end(), std::back_inserter(held),
               in_piece);
  pending_blocks_.erase(
      std::remove_if(pending_blocks_.begin(), pending_blocks_.end(), in_piece),
      pending_blocks_.end());
}

bool BlockBitmap::ReleaseHeldPiece(int piece) {
  auto it = held_blocks_.find(piece);
  if (it == held_blocks_.end())
    return false;
  // Back in the pending list, the blocks become saved with the next commit or batch save. False
  // means the piece was not held and nothing changed.
  pending_blocks_.insert(pending_blocks_.end(), it->second.begin(), it->second.end());
  held_blocks_.erase(it);
  return true;
}

// Saving -----------------------------------------------------------------------

void BlockBitmap::SaveAfterChange() {
  // A copy that could not be written is written whole at the next save; the
  // bitmap in memory is what counts meanwhile.
  static_cast<void>(SaveBlockBitmap());
}

bool BlockBitmap::SaveBlockBitmap() {
  // What the copies show of the blocks shown as unwritten last time.
  shown_before_.swap(unwritten_shown_);
  unwritten_shown_.clear();
  saved_unwritten_.clear();
  // Blocks marked saved whose bytes are named as unwritten are shown in the copies as merely
  // complete. LoadBlockBitmap turns those into idle ones, so a later run fetches them again
  // instead of relying on missing bytes.
  if (unwritten_blocks_) {
    unwritten_ranges_.clear();
    unwritten_blocks_(&unwritten_ranges_);
    for (const auto& range : unwritten_ranges_) {
      // Ranges exclude their end and are clamped to the bitmap.
      const int end = std::min(range.second, static_cast<int>(block_count_));
      for (int block = std::max(range.first, 0); block < end; ++block) {
        const unsigned char state = bbm_block_[block];
        // Also handles overlapping ranges: a block lowered once is below the saved states when met
        // again, so its true state is recorded only once. A verified block is shown as HTTP
        // complete, its source being no longer known.
        if (state < BBMFLAG_P2P_SAVED)
          continue;
        saved_unwritten_.emplace_back(block, state);
        // Bypasses SetState: only the copies see it, nothing is reported.
        bbm_block_[block] =
            state == BBMFLAG_P2P_SAVED ? BBMFLAG_P2P_COMPLETE : BBMFLAG_HTTP_COMPLETE;
        unwritten_shown_.emplace_back(block, bbm_block_[block]);
      }
    }
    // The merge below needs both lists in order; |shown_before_| was sorted by the previous save.
    std::sort(unwritten_shown_.begin(), unwritten_shown_.end());
  }
  // The copies change where a block is no longer shown as unwritten, or is
  // shown so anew: only those are written again.
  auto before = shown_before_.begin();
  auto now = unwritten_shown_.begin();
  // Walks both lists together. With blocks 3 and 5 shown before and 5 and 8 now, 3 and 8 are
  // marked and 5 is skipped. If 5 is shown in a different state, its pairs differ and it is marked
  // too.
  while (before != shown_before_.end() || now != unwritten_shown_.end()) {
    if (now == unwritten_shown_.end() ||
        (before != shown_before_.end() && *before < *now)) {
      file_.MarkChanged(static_cast<size_t>((before++)->first));
    } else if (before == shown_before_.end() || *now < *before) {
      file_.MarkChanged(static_cast<size_t>((now++)->first));
    } else {
      ++before;
      ++now;
    }
  }
  const bool saved = file_.Save(bbm_block_);
  // Runs whether or not the save succeeded, or the lowered states would stay in memory. The
  // indexes and checked_size_ need no repair, since SetState was not involved.
  for (auto it = saved_unwritten_.rbegin(); it != saved_unwritten_.rend(); ++it)
    bbm_block_[it->first] = it->second;
  return saved;
}

void BlockBitmap::DeleteEngineBitmap() {
  // The copy in the save folder and the bitmap in memory are not touched here.
  file_.DeleteEngineCopy();
}
