// BlockBitmap: the block bitmap of one download task. The target file is cut
// into blocks of kBlockSize bytes and pieces of kPieceSize bytes (8 blocks);
// the bitmap keeps one state byte (BBMFLAG) per block and decides which block
// an HTTP range connection or a peer fetches next, records what has been
// received, saved and verified, and writes itself to the two ".bbm" copies a
// download resumes from.
//
// Every state change goes through this class: besides the bytes it keeps, for
// each claimable state (0 to 3), a HierarchicalBitSet of the blocks in it, so
// that allocation in a large, mostly complete file finds its block without
// walking the whole bitmap (with exactly the result of that walk).
//
// The two ".bbm" copies a download resumes from are written by a
// BlockBitmapFile (block_bitmap_file.h, which describes the format) that
// this class owns and keeps told of every changed state.
//
// A received block goes: CanReceiveBlock (else the data is dropped), data
// written to the target, ReceiveBlock; when its piece is still open,
// SavePendingBlocks; when complete, the piece's MD5 decides between
// CommitPiece and RejectPiece. A complete piece whose check runs elsewhere is
// held (HoldPiece) until its result: its pending blocks are then neither
// saved nor committed with other pieces, so that no saved bitmap shows the
// piece whole before it passed; ReleaseHeldPiece puts them back before the
// result is applied.
//
// The host is told about block states through the reporter
// (IP2SPEngineCallback::OnTaskBlockState); set it before loading.
//
// All calls on the engine's I/O thread; no lock.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINE_BLOCK_BITMAP_H_
#define VUDOZ2IDEROVUV_SRC_ENGINE_BLOCK_BITMAP_H_

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/basictypes.h"
#include "base/file_path.h"
#include "engine/block_bitmap_file.h"
#include "engine/hierarchical_bit_set.h"
#include "engineBlockLayout.h"

// The state of one block.
enum BBMFLAG {
  BBMFLAG_P2P_IDLE = 0,          // not fetched; left to peers by the split
  BBMFLAG_HTTP_IDLE = 1,         // not fetched; left to HTTP by the split
  BBMFLAG_P2P_DOWNLOADING = 2,   // claimed for a peer
  BBMFLAG_HTTP_DOWNLOADING = 3,  // claimed by an HTTP range connection
  BBMFLAG_P2P_COMPLETE = 4,      // received from a peer, written; not saved
  BBMFLAG_HTTP_COMPLETE = 5,     // received over HTTP, written; not saved
  BBMFLAG_P2P_SAVED = 6,         // from a peer, saved; piece not verified
  BBMFLAG_HTTP_SAVED = 7,        // over HTTP, saved; piece not verified
  BBMFLAG_VERIFIED = 8,          // its piece passed the MD5 check
};

// Where a received block came from.
enum class BlockSource { kHttp, kPeer };

// Which source a failed piece is charged to.
struct PieceBlame {
  enum class Source {
    kHttp,     // every block of the piece came over HTTP
    kPeer,     // every block came from one peer, named by |peer|
    kUnclear,  // several sources
    // Some of its bytes were held in the file when the task resumed (saved
    // blocks of the bitmap loaded): the file may have changed since, so no
    // source is charged.
    kFile,
  };
  Source source = Source::kUnclear;
  uint64 peer = 0;
};

// What storing a received block led to.
enum class BlockCompletion {
  kProgress,     // blocks were saved or its piece verified: progress to report
  kStored,       // stored; its piece is open (or under check elsewhere)
  kPieceFailed,  // its piece failed its MD5 check
  // Its piece failed and bytes saved before were taken back.
  kPieceFailedSavedTakenBack,
};

class BlockBitmap {
 public:
  // (block, state): a block state the host is told about.
  typedef std::function<void(int, int)> StateReporter;

  // What the task's HTTP range connections hold of a block.
  enum class HttpHold {
    kNone,   // no connection fetches it
    kSpan,   // in a connection's span, not asked of the server yet
    kAsked,  // asked of the server: its bytes are on their way
  };
  // (block, asked_from): what is held of |block|; for kAsked also where the
  // run asked for that holds it begins (|*asked_from|, at most |block|).
  typedef std::function<HttpHold(size_t, size_t*)> HttpHolds;

  // Received blocks saved at once (as 6 or 7) while their pieces are open.
  static const size_t kPendingSaveCount = 16;
  static const int64 kMaxBlockCount = ::kMaxBlockCount;
  static const int64 kMaxFileSize = ::kMaxFileSize;

  // Pieces and blocks of a file of |file_size| bytes (0 for a negative size).
  static uint64 PieceCountOf(int64 file_size);
  static uint64 BlockCountOf(int64 file_size);

  // Whether a task uses peers: |use_p2p| and a file larger than |threshold|.
  static bool UseP2PFor(bool use_p2p, int64 file_size, uint32 threshold);

  // What a bitmap takes from its engine's settings.
  struct Settings {
    // Files of at most this many bytes are fetched over HTTP only (the
    // engine's start_p2p_throttler).
    uint32 start_p2p_threshold = 0;
    // The engine's "bbm" folder, which holds the engine-folder copies; empty:
    // no such copy is written.
    base::FilePath engine_bitmap_folder;
  };

  // Default settings: peers for any file, no engine-folder copy.
  BlockBitmap();
  explicit BlockBitmap(const Settings& settings);
  // Closes the engine-folder copy.
  ~BlockBitmap();

  void set_state_reporter(const StateReporter& reporter) { reporter_ = reporter; }
  // Tells which blocks the HTTP connections hold (HttpSpans): a block asked
  // of the server is never given to a peer, and a peer's claim in a span
  // goes back to that span. Without it no block is held.
  void set_http_holds(const HttpHolds& holds) { http_holds_ = holds; }
  // Adds to |ranges| the blocks [first, end) whose data may not be on the
  // file yet (their writes are queued). A save shows such blocks that are
  // saved or verified as received but unsaved (4 or 5), which a resume
  // fetches again, and writes their states again at the next save. Without
  // it every block is on the file.
  typedef std::function<void(std::vector<std::pair<int, int>>* ranges)> UnwrittenBlocks;
  void set_unwritten_blocks(const UnwrittenBlocks& unwritten) {
    unwritten_blocks_ = unwritten;
  }
  // The last save showed some blocks as unwritten.
  bool saved_unwritten() const { return !unwritten_shown_.empty(); }

  // Names the copies: |save_path_utf8| (expected to end with '/') + |key| +
  // ".bbm", and the engine's "bbm" folder + |task_id| in decimal + ".bbm".
  // A key that is not a plain file name (IsPlainFileName) gets no
  // save-folder copy.
  void SetFileNames(const std::string& save_path_utf8,
                    const std::string& key,
                    uint64 task_id);
  const base::FilePath& save_folder_path() const { return file_.save_folder_copy(); }
  // Asked before each save of the save-folder copy
  // (BlockBitmapFile::set_save_folder_check).
  void set_save_folder_check(const BlockBitmapFile::SaveFolderCheck& check) {
    file_.set_save_folder_check(check);
  }
  // Where the saves' disk work goes (BlockBitmapFile::set_runner).
  void set_save_runner(const BlockBitmapFile::Runner& runner) {
    file_.set_runner(runner);
  }
  // Empty without an engine "bbm" folder in the settings.
  const base::FilePath& EngineBitmapPath() const { return file_.engine_copy(); }

  // Sizes ---------------------------------------------------------------------

  // Fills the counts and the last piece's and last block's sizes from
  // |file_size| (from 0 to kMaxFileSize). InitBlockBitmap or LoadBlockBitmap
  // then builds the bitmap.
  void ComputeSizes(int64 file_size);

  int64 file_size() const { return file_size_; }
  uint32 piece_count() const { return piece_count_; }
  uint32 block_count() const { return block_count_; }
  uint32 last_piece_blocks() const { return last_piece_blocks_; }
  uint32 last_piece_size() const { return last_piece_size_; }
  uint32 last_block_size() const { return last_block_size_; }

  bool IsValidBlock(int64 block) const { return block >= 0 && block < block_count_; }
  // kBlockSize, or the last block's size for the last block; 0 outside.
  uint32 GetBlockSize(int64 block) const;
  // kPieceSize, or the last piece's size for the last piece; 0 outside.
  uint32 GetPieceSize(int64 piece) const;
  // 8, or the last piece's block count for the last piece; 0 outside.
  uint32 GetPieceBlockCount(int64 piece) const;
  static uint64 BlockOffset(int64 block) {
    return static_cast<uint64>(block) * kBlockSize;
  }
  static uint64 PieceOffset(int64 piece) {
    return static_cast<uint64>(piece) * kPieceSize;
  }

  // Building, loading and saving ---------------------------------------------

  // A fresh bitmap: with UseP2P, one rand() draw gives HTTP (state 1) the
  // first half of the blocks when even, the second half when odd, and peers
  // (state 0) the rest; otherwise every block is 1. Counters restart.
  void InitBlockBitmap();
  // The same with the decision and the draw given.
  void InitBlockBitmapWithDraw(bool use_p2p, int draw);

  // Takes the saved bitmap bytes: claims (2, 3) and unsaved blocks (4, 5) go
  // back to 0 and 1; saved and verified blocks (6 to 8) count; a piece with
  // some but not all blocks at 8 is reset (ResetPiece). False, after building
  // a fresh bitmap, when |saved| is not exactly block_count() bytes or holds
  // a byte above 8.
  [[nodiscard]] bool LoadBlockBitmap(const std::string& saved);

  // Writes the bitmap to the save-folder copy, then to the engine-folder copy
  // (opening and locking it the first time). Returns whether the
  // engine-folder copy was written; a copy that fails is written whole at the
  // next save.
  [[nodiscard]] bool SaveBlockBitmap();

  // The errno value of the last save-folder copy that could not be written,
  // 0 after one that was written (BlockBitmapFile::save_folder_error).
  int save_folder_error() const { return file_.save_folder_error(); }
  void ClearSaveFolderError() { file_.ClearSaveFolderError(); }

  // Closes the engine-folder copy and deletes it. The save-folder copy stays.
  void DeleteEngineBitmap();
  bool engine_bitmap_open() const { return file_.engine_copy_open(); }

  // States and counters ---------------------------------------------------------

  unsigned char state(int64 block) const { return bbm_block_[block]; }
  const std::vector<unsigned char>& states() const { return bbm_block_; }
  // A block counts as received from state 4 on (also in a peer's bitmap).
  static bool IsReceivedState(unsigned char state) {
    return state >= BBMFLAG_P2P_COMPLETE;
  }

  // |out| becomes a copy of the states.
  void CopyBlockStates(std::vector<unsigned char>& out) const;
  // The first |count| states, raw or as 1 (received) / 0; at most
  // block_count() are copied. Return the number copied.
  int GetBlockStates(char* dst, unsigned count) const;
  int GetBlockBitmap(char* dst, unsigned count) const;

  // Bytes of the blocks in states 6 to 8.
  uint64 verified_size() const { return verified_size_; }
  // Every piece verified (verified_size() equals the file size).
  bool IsComplete() const { return verified_size_ == static_cast<uint64>(file_size_); }
  // Bytes of the blocks in state 8 only: those whose piece passed its check.
  uint64 checked_size() const { return checked_size_; }

  // Blocks of |piece| received since it was last reset.
  unsigned char piece_blocks(int64 piece) const { return piece_blocks_[piece]; }
  unsigned char piece_p2p_retrys(int64 piece) const { return piece_p2p_retrys_[piece]; }
  uint32 http_retrys() const { return http_retrys_; }
  void ResetHttpRetrys() { http_retrys_ = 0; }
  // Received blocks (4 and 5) not yet saved, in arrival order.
  const std::vector<int>& pending_blocks() const { return pending_blocks_; }

  // Peers may be used: true until DisableP2P.
  bool use_p2p() const { return use_p2p_; }
  void DisableP2P() { use_p2p_ = false; }
  // use_p2p() and a file larger than the settings' start_p2p_threshold.
  bool UseP2P() const;

  // Allocation ------------------------------------------------------------------

  // Claims work for an HTTP range connection; |*block| is a hint on entry
  // (negative counts as 0). In order: the first run of 1s from the hint
  // (else from 0), halved plus one when longer than 8, becomes 3; else the
  // second half of the first run of 3s longer than 4 (unchanged); else the
  // first whole run of 0s becomes 3; else the middle of a short run of 3s;
  // else the first 2. Sets |*block| and its size; false when complete or
  // nothing is left.
  bool AllocHttpRangeInfo(int* block, int* size);

  // Picks one block for peer |peer| (its client id; 0 when unknown) whose
  // states are |peer_bitmap| (block_count() bytes); |*block| is a hint on
  // entry. The first 0, else 1, the peer has (from the hint round to it), set
  // to 2; else the last block of the first run of 3s whose last block the
  // peer has, set to 2; else the first 2 the peer has, unchanged. Blocks an
  // HTTP connection has asked the server for are left out: the last block
  // of a run is then the last one not asked for. A piece that
  // failed without a single source to blame is fetched from one peer only:
  // the first known peer to get one of its blocks, until that peer lets it go
  // (ReleasePeer) or the piece fails again. False when peers are given up
  // (logged), the task is complete or nothing fits.
  bool AllocP2PBlockInfo(unsigned* block,
                         const unsigned char* peer_bitmap,
                         uint64 peer = 0);

  // Blocks claimed for a peer that will not deliver them: those of |blocks|
  // still in state 2 go back to 0, unreported, or to 3 when they lie in an
  // HTTP connection's span (which fetches them). Returns how many did.
  size_t ReturnClaims(const std::vector<uint32>& blocks);
  // Every block in state 2 goes back to 0 and every piece kept for one peer
  // is free again: no session is fetching anything (a start). Returns how
  // many blocks did.
  size_t ReturnAllClaims();
  // Peer |peer| fetches nothing more: the pieces kept for it are free again.
  void ReleasePeer(uint64 peer);
  // Pieces fetched from one peer only, for tests: the peer (0 while none has
  // a block of it yet).
  const std::map<uint32, uint64>& single_source_pieces() const {
    return single_source_pieces_;
  }

  // For the HTTP spans (HttpSpans): the first block in |state| (0 to 3) at
  // or after |from|, block_count() when none; the same from 0 when none
  // follows |from|; the end of the run of |state| that starts at |first|.
  size_t FindNextInState(unsigned char state, size_t from) const;
  size_t FindFrom(unsigned char state, size_t from) const;
  size_t RunEnd(unsigned char state, size_t first) const;
  // Blocks [first, end), each 0 or 1, become 3 (claimed by HTTP).
  void ClaimForHttp(size_t first, size_t end);
  // A block claimed by HTTP (3) that its connection gave up goes back to 1.
  void ReturnHttpClaim(size_t block);

  // Completion ------------------------------------------------------------------

  // Whether a block of |length| bytes for |block| is taken: the block exists,
  // is not received yet and |length| is its size.
  bool CanReceiveBlock(int64 block, int64 length) const;

  // A block's data could not be written to the target: the block becomes 0
  // (from a peer) or 1 again, unreported, and, when |failed_try| (the
  // source is to blame, not the disk), the peer count of its piece or the
  // HTTP count goes up.
  void ReturnUnwrittenBlock(int block, BlockSource from, bool failed_try = true);

  // A block's data has been written to the target: the block becomes 4 (from
  // a peer, named by its client id |peer|, 0 when unknown) or 5, is reported,
  // joins the pending blocks and counts for its piece. Returns whether its
  // piece is now complete (to be checked).
  bool ReceiveBlock(int block, BlockSource from, uint64 peer = 0);

  // When kPendingSaveCount blocks are pending: each goes from 4 to 6 or 5 to
  // 7, is reported and counts as verified bytes, the bitmap is saved and the
  // list emptied; returns true. Otherwise false.
  bool SavePendingBlocks();
  // The same for every pending block, however many (a stop: nothing more
  // comes before the next start); false when none is pending.
  bool SaveAllPendingBlocks();

  // |piece| passed its MD5 check: every pending block goes to 6 or 7 (no
  // report) and counts, every block of the piece becomes 8, the bitmap is
  // saved and the pending list emptied. |*p2p_bytes| and |*http_bytes| get the
  // piece's bytes from peers and over HTTP.
  void CommitPiece(int piece, uint64* http_bytes, uint64* p2p_bytes);

  // |piece| failed its MD5 check: its blocks leave the pending list, its
  // saved bytes are taken back from verified_size(), the piece is reset
  // (reported) and, when bytes were taken back, the bitmap is saved. The
  // failure is charged to the sources of its blocks: the HTTP count goes up
  // only when every block came over HTTP, the piece's peer count when any
  // came from a peer; |*blame| (when given) names the one source that sent
  // every block, if there is one. A failure that cannot be pinned on one
  // peer has the piece fetched from one peer only (AllocP2PBlockInfo). A
  // piece that held saved bytes of the file when the bitmap was loaded is
  // charged to no source (kFile), once: the piece is fetched whole again.
  // The failure is logged.
  BlockCompletion RejectPiece(int piece, PieceBlame* blame = nullptr);

  // Every block of |piece| to 0, each reported, and the piece's count to 0.
  void ResetPiece(int piece);
  // |piece|, held as saved or verified, does not match its digest in the
  // file: its bytes are taken back from verified_size() and checked_size(),
  // the piece is reset (reported) and the bitmap saved. No source is charged.
  void DiscardPiece(int piece);
  // The blocks of |piece|, received and held for its check (HoldPiece), are
  // let go unchecked: none is pending any more, the piece is discarded as
  // above, and no source is charged.
  void DropHeldPiece(int piece);

  // Takes the pending blocks of the complete |piece| out of the pending list
  // until ReleaseHeldPiece, which puts them back at its end; false when the
  // piece is not held (the bitmap was loaded or reset since).
  void HoldPiece(int piece);
  bool ReleaseHeldPiece(int piece);
  bool piece_held(int piece) const { return held_blocks_.count(piece) != 0; }

 private:
  void SetState(int64 block, unsigned char state);
  void Report(int64 block, int state);
  // Sizes the vectors and rebuilds the indexes from bbm_block_.
  void ResetCounters();
  void RebuildIndexes();
  // The first block in |state| (0 to 3) that the peer has and may be asked
  // for (MayFetchFrom), from |from| to the end and then from 0 up to |from|;
  // block_count() when none.
  size_t FindPeerHas(unsigned char state,
                     size_t from,
                     const unsigned char* peer_bitmap,
                     uint64 peer) const;
  // Whether |block| may be fetched from |peer|: its piece is not kept for
  // another peer, and no HTTP connection has asked the server for it.
  bool MayFetchFrom(size_t block, uint64 peer) const;
  HttpHold HttpHoldOf(size_t block, size_t* asked_from = nullptr) const {
    size_t from = block;
    const HttpHold hold = http_holds_ ? http_holds_(block, &from) : HttpHold::kNone;
    if (asked_from)
      *asked_from = from;
    return hold;
  }
  // |block| was handed to |peer|: a piece kept for one peer that none has
  // yet becomes |peer|'s.
  void KeepPieceFor(size_t block, uint64 peer);
  // Forgets which peers sent the blocks of |piece|.
  void ForgetBlockPeers(uint32 piece);

  // SaveBlockBitmap after a change of states.
  void SaveAfterChange();

  const Settings settings_;
  StateReporter reporter_;
  HttpHolds http_holds_;
  UnwrittenBlocks unwritten_blocks_;
  // The blocks the last save showed as unwritten with the states shown, by
  // block; the same before that save; the blocks' own states during a save.
  std::vector<std::pair<int, unsigned char>> unwritten_shown_;
  std::vector<std::pair<int, unsigned char>> shown_before_;
  std::vector<std::pair<int, unsigned char>> saved_unwritten_;
  std::vector<std::pair<int, int>> unwritten_ranges_;

  int64 file_size_;
  uint32 piece_count_;
  uint32 block_count_;
  uint32 last_piece_blocks_;
  uint32 last_piece_size_;
  uint32 last_block_size_;

  std::vector<unsigned char> bbm_block_;
  std::vector<unsigned char> piece_blocks_;
  std::vector<unsigned char> piece_p2p_retrys_;
  // Per piece: it holds saved blocks taken from the loaded bitmap (bytes of
  // the file as it was at the resume), until it is verified or reset.
  std::vector<bool> pieces_from_file_;
  uint32 http_retrys_;
  std::vector<int> pending_blocks_;
  // Pending blocks of held pieces, by piece.
  std::map<int, std::vector<int>> held_blocks_;
  uint64 verified_size_;
  uint64 checked_size_;
  bool use_p2p_;

  // The blocks in each of the states 0 to 3.
  HierarchicalBitSet blocks_in_state_[4];
  // The peer (client id) that sent each block received from a known peer in
  // this run, until its piece is verified or reset.
  std::map<uint32, uint64> block_peers_;
  // Pieces that failed without one source to blame, each with the one peer
  // it is fetched from (0 while none has a block of it); until verified.
  std::map<uint32, uint64> single_source_pieces_;

  // The ".bbm" copies.
  BlockBitmapFile file_;

  DISALLOW_COPY_AND_ASSIGN(BlockBitmap);
};

#endif  // VUDOZ2IDEROVUV_SRC_ENGINE_BLOCK_BITMAP_H_
