// CDownloadTask: one file being downloaded. It holds the file's seed, its
// block bitmap (BlockBitmap) and its target file, hands out blocks to HTTP
// range connections and to peers, writes every received block into the
// target, checks each 256 KiB piece against the seed's MD5 once the piece is
// complete, and at the end has the file moved to its final name.
//
// The host sees a task as IP2SPTask. The engine (CP2SPEngine) makes, starts,
// stops and deletes tasks; the task tells the engine about block states,
// progress, verified bytes and its completion through its Delegate.
//
// Files: while the task is incomplete its data lives in the partial file
// (save folder + file name + ".ql"); a complete task's file has the final name
// (save folder + file name), to which the partial file is renamed, replacing
// any older file of that name in one step. Both names stay inside the save
// folder: the seed's file name is a plain name (VerifyTaskSeed) and a save
// path without a trailing '/' gets one.
//
// All calls on the engine's I/O thread; no lock. The task's steps that touch
// its file or the save folder run on the task's own queue in the delegate's
// FileWriter, and their answers come back to the I/O thread.
//
// The task's code, by concern: download_task.cc, the flow of blocks and
// pieces (claims, writes, piece checks, sources given up, reads for peers);
// download_task_file.cc, the task's file on the disk (the folder steps of an
// add and a start, which file is the task's, the move to the final name, the
// stop for a folder's failure, the deletion); download_task_rechecks.cc, the
// re-checks of a resumed file's saved pieces.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINE_DOWNLOAD_TASK_H_
#define VUDOZ2IDEROVUV_SRC_ENGINE_DOWNLOAD_TASK_H_

#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/basictypes.h"
#include "base/string16.h"
#include "base/threading/thread_checker.h"
#include "engine/block_bitmap.h"
#include "engine/file_writer.h"
#include "engine/http_spans.h"
#include "engine/piece_buffer.h"
#include "engine/piece_checker.h"
#include "engine/piece_set.h"
#include "engine/task_seed.h"
#include "engineInterface.h"
#include "engineMemoryMapFile.h"
#include "platform/error_codes.h"

class CDownloadTask : public IP2SPTask {
 public:
  // Task states (IP2SPTask::GetState).
  enum State {
    STATE_CREATED = 1,      // never started
    STATE_DOWNLOADING = 2,  // counts toward the limit of downloading tasks
    STATE_QUEUED = 3,       // a start waits for a free slot
    STATE_STOPPED = 4,
    STATE_COMPLETED = 5,
    // Downloading; the first data arrived after the start created the target
    // file. Back to 2 at the next data.
    STATE_FILE_CREATED = 6,
  };

  // What the task tells its engine. Called on the I/O thread, from inside
  // the task's own operations.
  class Delegate {
   public:
    // A block changed to |state| (OnTaskBlockState).
    virtual void ReportBlockState(CDownloadTask* task, int block, int state) = 0;
    // Blocks were saved or a piece verified (OnTaskProgress).
    virtual void ReportTaskProgress(CDownloadTask* task) = 0;
    // Bytes of a verified piece that came over HTTP and from peers.
    virtual void AddHttpVerifiedBytes(CDownloadTask* task, unsigned bytes) = 0;
    virtual void AddP2PVerifiedBytes(CDownloadTask* task, unsigned bytes) = 0;
    // The last piece was verified and the file moved to its final name on
    // the write queue's thread; the task is in state 5. The delegate closes
    // the file and takes the move's answer (CloseFile, MoveToFinalName) and
    // tells the host.
    virtual void TaskCompleted(CDownloadTask* task) = 0;
    // Where pieces are checked off the I/O thread; null: the task checks
    // them itself, before the block that completes a piece is taken.
    virtual PieceChecker* GetPieceChecker() { return nullptr; }
    // Where the task's file steps are made, off the I/O thread, in the
    // task's own queue: its writes, its looks into the save folder at an add
    // and a start, the bitmap's saves, the move to the final name and the
    // deletion of its files. Never null; it outlives the task's queue.
    virtual FileWriter* GetFileWriter() = 0;
    // The task's queue in that writer, asked for once, at the task's first
    // step that needs one; |room| is to run on the I/O thread when the queue
    // has room again after FileWriter::Full said it had none. By default a
    // queue of the task's own.
    virtual std::shared_ptr<FileWriter::Queue> TaskWriteQueue(
        CDownloadTask* task,
        std::function<void()> room) {
      return GetFileWriter()->NewQueue(std::move(room));
    }
    // The task's writes queued had filled half their queue's bound
    // (WritesFull) and have room again: its sources may read on.
    virtual void WriteRoomCame(CDownloadTask* task) {}
    // A piece check that came back failed took the task's HTTP failures over
    // max_piece_retrys; |source| is what its completing block's
    // HttpCompleteBlock was given.
    virtual void HttpChecksGivenUp(CDownloadTask* task, const void* source) {}
    // Blocks went back to a claimable state (a failed piece, claims of a
    // peer that will not deliver them): sources that found nothing to fetch
    // may claim them now.
    virtual void BlocksReturned(CDownloadTask* task) {}
    // Peer |peer| (its client id) sent every block of a piece that failed
    // its check: the task takes nothing more from it; its sessions are to be
    // closed and it is not to be asked again.
    virtual void PeerGivenUp(CDownloadTask* task, uint64 peer) {}
    // The task's file or its bitmap could not be kept in the save folder
    // (|error| is the errno value): the task is stopped (4) with its target
    // closed. The delegate stops its sources and tells the host.
    virtual void TaskFileFailed(CDownloadTask* task, int error) {}

   protected:
    virtual ~Delegate() {}
  };

  // Result of HttpCompleteBlock that ends the connection's work: the task's
  // HTTP piece failures since its start went over max_piece_retrys.
  static const int kHttpGivenUp = -1;

  // Pieces taken from their source's buffer wait for their checks at most
  // this many at a time (with other checks of downloaded pieces waiting;
  // re-checks of a resumed file do not count); more are read back, but for
  // pieces whose writes still wait, held up to twice as many.
  static const size_t kMostPiecesHeldForChecks = 32;

  // The failed MD5 checks (of one piece from peers, or of all pieces over
  // HTTP) after which a source is given up, when the settings say nothing.
  static const int kDefaultMaxPieceRetrys = 10;

  // Peers given up for sending wrong bytes, remembered at most; the oldest
  // is forgotten first.
  static const size_t kMostPeersGivenUp = 1024;

  // What became of a block a peer sent.
  enum class PeerBlock {
    kTaken,      // written; its piece goes on
    kDropped,    // not needed: received already, peers given up, or the
                 // peer was given up
    kWrongSize,  // not the block's size: the block's claim came back
  };

  // What a task takes from its engine's settings.
  struct Settings {
    BlockBitmap::Settings bitmap;
    // The failed MD5 checks after which a source is given up (the engine's
    // max_piece_retrys).
    int max_piece_retrys = kDefaultMaxPieceRetrys;
  };

  // |delegate| must outlive the task. |state| is 1 for a new task.
  CDownloadTask(Delegate* delegate,
                const Settings& settings,
                const std::string& key,
                const std::string& save_path_utf8,
                int state);
  // Closes the target and the engine-folder bitmap; deletes no file.
  virtual ~CDownloadTask();

  // Sets the task up from its seed and the bitmap bytes the host saved:
  // resumes from the partial file and the saved bitmap when the file is
  // there and of the right size (its saved pieces are checked again, see
  // Start; also when the bitmap is complete: the task completes once they
  // all match), else starts from a fresh bitmap. A save folder that is
  // missing while the saved bitmap holds progress leaves the task created as
  // after StopForFileFailure: nothing is made there, and a start once the
  // folder is back goes on from the file. A complete bitmap with the file
  // under the final name leaves the task completed (5), that file open
  // read-only; so does an empty partial file, renamed then. A partial file
  // that cannot be renamed, or not opened for writing, leaves the task
  // created (1) as after StopForFileFailure: its start ends with the folder's
  // error until the folder is back, and then goes on from the file. So does a
  // partial file whose every piece the bitmap holds in a folder that takes no
  // new name (ProbeFolder): its file would be read whole only for a
  // rename that fails.
  //
  // The looks into the save folder (the files opened, the folder's probe
  // beside the partial file, the move of an empty file to its final name)
  // are made on the task's write queue's thread, so that the I/O thread
  // never waits on a folder that does not answer; the task is set up from
  // what they found back on the I/O thread, and then |done| runs there. Not
  // at all when the task ends first.
  void BeginInitFromSeed(const TaskSeedInfo& seed,
                         const std::string& saved_bbm,
                         std::function<void()> done);

  // Makes the task download (state 2), creating the partial file at the full
  // size when it is not open. After StopForFileFailure a partial file of the
  // task's size is the task's file, whatever became of it meanwhile (a
  // folder moved away and back, a disk mounted again): the task goes on from
  // it; only a file that is gone from a save folder that is there starts the
  // task over. While that file cannot be opened for writing, or the save
  // folder is missing (which is not made again then), the start fails with
  // the file and bitmap kept, and file_failed() stays set with the folder's
  // error in file_error(). A kept file whose every piece was verified is
  // checked again all the same, and completes when it matches; while its
  // folder takes no new name (ProbeFolder) the start fails so at
  // once instead, nothing read. A start of a task that holds its partial
  // file open (a task stopped, or added with its file) looks first whether
  // the partial name still names that file: when the file was removed
  // meanwhile, or another put in its place, the task lets go of it and
  // starts as after StopForFileFailure with ENOENT (over, or from the file
  // now at the name).
  //
  // A file resumed from (here or at BeginInitFromSeed) may hold other bytes than
  // those the bitmap describes: the pieces whose blocks are all held as saved
  // or verified are checked against the seed's digests again (a piece saved
  // in part is checked whole once it is complete), by the delegate's
  // PieceChecker (PieceChecker::Recheck), at most its checks_at_once() at a
  // time, while the task fetches the rest, whose own pieces are checked ahead
  // of them; a piece that does not match is fetched again, charged
  // to no source (as a piece saved in part that fails once complete: bytes
  // from the file are the file's fault), and a piece the file does not let
  // the checker read stops the task with the disk's I/O error (EIO,
  // StopForFileFailure). Until every such piece is checked the task does
  // not complete, and peers are neither shown nor sent those pieces.
  //
  // |done|'s |started| is false, state unchanged, when the file cannot be
  // opened or created; |error| then holds the operating-system error, and a
  // file this start created is removed again unless the error is 32 (another
  // process holds it). A start that opens, creates or looks up the task's
  // file makes that on the task's write queue's thread, and the answer comes
  // back on the I/O thread, where the task takes what was found. It is taken
  // only while the start is still the task's latest: a CancelStart (a stop),
  // a delete or the task's end in between wins, and the files the start
  // opened are closed on that thread (a file it created stays the task's,
  // one it moved to its final name goes back). A start that needs no look
  // into the folder answers at once. Nothing happens while another is under
  // way.
  void BeginStart(std::function<void(bool started, int error)> done);
  // Whether a BeginStart waits for its folder's answer.
  bool starting() const { return starting_ != nullptr; }
  // The start under way is not taken when its answer comes.
  void CancelStart() {
    starting_.reset();
    deferred_start_ = nullptr;
  }
  void SetQueued() { state_ = STATE_QUEUED; }
  void SetStopped() { state_ = STATE_STOPPED; }
  // At a stop: the blocks received since the last save are saved now, so
  // that a later start (also of a new engine) does not fetch them again;
  // true when there were any (progress to report).
  bool SaveReceivedBlocks();
  // A save shows the blocks whose writes are still queued as unwritten
  // (BlockBitmap::set_unwritten_blocks): once some of those writes were
  // made, saves the bitmap again. Called now and then, and when the
  // engine's writer has made every write.
  void SaveWrittenBlocks();

  // Whether Start ever succeeded: a later start resumes the task's HTTP
  // connections and peer traffic instead of making them anew.
  bool started() const { return started_; }
  // Whether the engine handed the task to the peer network.
  bool in_peer_network() const { return in_peer_network_; }
  void set_in_peer_network(bool in) { in_peer_network_ = in; }

  // Peers may be used: not given up, and the file is larger than the
  // engine's start_p2p_throttler.
  bool UseP2P() const { return bitmap_.UseP2P(); }
  // Every byte verified, and no piece of a resumed file waits to be checked
  // again.
  bool IsComplete() const { return bitmap_.IsComplete() && doubted_pieces_.empty(); }
  // Pieces of a resumed file not checked again yet.
  size_t pieces_to_recheck() const { return doubted_pieces_.size(); }
  // No more pieces of a resumed file are handed to the checker until the
  // next Start (the engine stops); the checks under way finish.
  void StopRechecks() { rechecks_stopped_ = true; }

  // A task that Start left downloading with nothing to fetch (a file of 0
  // bytes): completes it as the last verified piece does. False otherwise.
  bool CompleteIfNothingToFetch();

  // Claims a range as BlockBitmap::AllocHttpRangeInfo does. The engine's
  // connections take their blocks through AllocHttpSpan instead, so that no
  // two of them ask the server for the same bytes.
  bool AllocHttpRangeInfo(int* block, int* size);

  // The HTTP connections' spans (HttpSpans), each connection named by its
  // index among the task's |connections|: the next block connection |owner|
  // fetches (|*block| is where it is now), and the end (a file offset) of
  // its next request from |block|, at most |max_bytes| from that block's
  // start. ReleaseHttpSpan: the connection fetches nothing more, its claimed
  // blocks are free again.
  bool AllocHttpSpan(int owner,
                     size_t connections,
                     int* block,
                     int* size,
                     const HttpSpans::Speeds* speeds = nullptr,
                     int* taken_from = nullptr,
                     bool peer_blocks = true);
  uint64 HttpRequestEnd(int owner, int block, uint64 max_bytes);
  void HttpRequestFailed(int owner, int block);
  void ReleaseHttpSpan(int owner);
  const HttpSpans& http_spans() const { return http_spans_; }
  // Picks a block for peer |peer| (its client id, 0 when unknown;
  // BlockBitmap::AllocP2PBlockInfo). False for a peer given up.
  bool AllocP2PBlockInfo(unsigned* block,
                         const unsigned char* peer_bitmap,
                         uint64 peer = 0);
  // Peer |peer| will not deliver |blocks| (its session ended, lost the
  // requests or answered wrongly): their claims come back; when it fetches
  // nothing more (|peer_leaves|), the pieces kept for it are free too.
  void ReturnPeerClaims(uint64 peer, const std::vector<uint32>& blocks, bool peer_leaves);
  // Whether peer |peer| was given up for sending wrong bytes.
  bool PeerIsGivenUp(uint64 peer) const { return given_up_peers_.count(peer) != 0; }

  // Stores a block that came over HTTP from |source| (the connection; only
  // handed back to the delegate). Returns the size of the next block when
  // the connection may stream on into it, 0 when it needs a new range (the
  // data may also have been dropped: wrong length, block already received or
  // being checked), or kHttpGivenUp.
  //
  // The blocks of a piece that arrive in order from one source, from the
  // piece's first block on, are kept as they arrive: the piece they complete
  // is checked from those bytes instead of being read back from the target.
  // A source that keeps them itself (|in_place|, which |data| lies in) hands
  // its buffer over when it completes the piece (PieceBuffer::SwapPiece), and
  // its blocks are not copied; while kMostPiecesHeldForChecks checks of
  // downloaded pieces wait (a resume's re-checks do not count), such a piece
  // is read back instead (twice as many for pieces whose writes still wait).
  //
  // With the delegate's PieceChecker, a block that completes its piece is
  // written and then waits for the piece's check: until the result comes
  // back the block stays claimed and takes no other data, and the result
  // then goes through every step the check would have taken here (the
  // block received, the piece committed or rejected, progress, completion;
  // a rejection that gives HTTP up goes to Delegate::HttpChecksGivenUp).
  // The same holds for P2PCompleteBlock. A result for a target closed in
  // between is dropped, leaving the block claimed. A piece read back that
  // the disk will not read stops a downloading task with EIO instead
  // (StopForFileFailure), charging no source.
  //
  // |written|: the block is one of those WriteHttpBlocks last wrote for
  // |source|; it is not written again while that write went to the target
  // as it is now.
  [[nodiscard]] int HttpCompleteBlock(int block,
                                      const unsigned char* data,
                                      int length,
                                      const void* source = nullptr,
                                      PieceBuffer* in_place = nullptr,
                                      bool written = false);
  // The bytes of HTTP blocks from |block| on, received one after another
  // from |source|, lie at |data| (|size| bytes): writes the whole blocks
  // among them that HttpCompleteBlock would take now, up to the first it
  // would not, in one write. Returns how many were written (0 when none
  // were: each block is then written as it is handed over). A write that
  // fails stops the task as in HttpCompleteBlock. |owner|, when given,
  // keeps the bytes in a buffer of |owner_bytes| for a write queued without
  // a copy (HttpConnection::block_buffer_owner).
  // Whether the task's writes waiting in its queue fill half the queue's
  // bound: its sources stop reading until the delegate's WriteRoomCame.
  bool WritesFull();
  // The number of the task's last write queued, and of the last one made
  // (every one of the task's before it was too); 0 without a writer.
  uint64 WritesQueued() const;
  uint64 WritesMade() const;
  int WriteHttpBlocks(int block,
                      const unsigned char* data,
                      uint32 size,
                      const void* source,
                      std::shared_ptr<const void> owner = nullptr,
                      size_t owner_bytes = 0);
  // Stores a block from peer |peer| (its client id, 0 when unknown); dropped
  // when peers or that peer are given up or the block is received already.
  // A block of the wrong length gives its claim back.
  PeerBlock P2PCompleteBlock(int block,
                             const unsigned char* data,
                             int length,
                             uint64 peer = 0);

  // Reads block |block| (any state but a piece waiting to be checked again)
  // for a peer: its size in bytes, read from the target. False when the
  // target is not open or nothing was read.
  [[nodiscard]] bool ReadBlock(int block, std::string& out);
  // Reads block |block| straight into |into| (room for |room| bytes): its
  // size, 0 when it cannot be read whole or does not fit.
  [[nodiscard]] uint32 ReadBlock(int block, unsigned char* into, uint32 room);
  // Reads the |count| whole-size blocks from |first| on (any state) into
  // |into|, kBlockSize bytes each, in one read of the target. False when
  // the target is not open, one of them is shorter or outside the file, or
  // they were not read whole.
  [[nodiscard]] bool ReadBlocks(int first, int count, unsigned char* const* into);
  // The size block |block| is read as for a peer (ReadForPeer): 0 when the
  // target is not open or the block's piece waits to be checked again.
  uint32 PeerReadSize(int block) const;
  // Reads for a peer where a file that does not answer holds up only this
  // task: |read| runs with a descriptor of the target on the task's write
  // queue's thread, after every write queued so far (so a block is read
  // only once it is on the file), and then |done| runs on the I/O thread
  // with the task, or with null when the task went away meanwhile. Without
  // the delegate's writer both run here, at once. False, with neither run,
  // when the target is not open.
  bool ReadForPeer(std::function<void(int fd)> read,
                   std::function<void(CDownloadTask* task)> done);
  // The block states as peers see them: the blocks of pieces waiting to be
  // checked again are 0 (not there).
  void CopyBlockStates(std::vector<unsigned char>& out) const;
  // The state of |block|; -1 outside the bitmap.
  int block_state(int64 block) const {
    return bitmap_.IsValidBlock(block) ? bitmap_.state(block) : -1;
  }

  // Returns and clears the mark that Start created the target file, moving
  // the state from 2 to 6 when it was set and from 6 back to 2 when not.
  bool TakeFileCreated();

  // Completion steps (CP2SPEngine::TaskCompleted).
  void CloseFile();
  // Takes the answer of the move to the final name made on the write queue's
  // thread: the partial file renamed to the final name, replacing a file
  // there in one step, and reopened read-only. 0, or the errno value of the
  // step that failed (logged): ENOENT when there was no partial file or the
  // file at the partial name was not the one the target last held (another
  // device or inode; the task's own file is no longer there).
  [[nodiscard]] int MoveToFinalName();

  // What a stop with ENOENT found of the task's file in a save folder that
  // is there. The task's file is the one the target held: at each save of
  // the bitmap into the save folder the partial file's name must still name
  // it (LookAtTarget, as for the rename); when it does not, nothing is
  // written into the folder and the task stops with ENOENT
  // (StopForFileFailure).
  enum class FileLoss {
    kNone,      // no stop for the file, or its folder is missing
    kGone,      // no file at the partial name (a disk unmounted from under
                // its mount point, the file deleted or moved away)
    kReplaced,  // another file at the partial name
  };
  // The file or the bitmap could not be kept in the save folder (|error| is
  // the errno value): the task stops (4), closes its target, takes no more
  // blocks and tells its delegate (TaskFileFailed). The partial file, when
  // there is one still, is left as it is for the next Start, which checks
  // its saved pieces again. The checks of pieces written whole before the
  // stop still count when they come back (a piece that fails one is left
  // for the next start to fetch, charged to no source); the task completes
  // only from a later start.
  // |loss|, when given: what became of the file for ENOENT (file_loss()),
  // found where the folder was looked at.
  void StopForFileFailure(int error, const FileLoss* loss = nullptr);
  // Set from StopForFileFailure (or an unusable partial file at
  // BeginInitFromSeed) until a start succeeds; the errno value of the folder's
  // last failure.
  bool file_failed() const { return file_failed_; }
  int file_error() const { return file_error_; }

  // Set with file_failed(); kNone again at the next start.
  FileLoss file_loss() const { return file_loss_; }

  // Deletes the target file (the file this task created or opened; never
  // one it could not get hold of), a probe file of the save folder left
  // beside the partial file, and the engine-folder bitmap. The save-folder
  // bitmap stays.
  void DeleteFiles();

  // Reads piece |piece| back from the target and compares its MD5 with the
  // seed's. The piece is hashed once.
  bool CheckFilePiece(int piece);

  // Pieces checked from their bytes as they arrived (not read back).
  uint64 pieces_checked_as_received() const { return pieces_checked_as_received_; }

  const TaskSeedInfo& seed() const { return seed_; }
  const BlockBitmap& bitmap() const { return bitmap_; }
  // The path of the file the target opens now: the final path when the task
  // is completed, else the partial path.
  base::string16 GetTargetPath() const;
  base::string16 final_path() const;
  base::string16 partial_path() const;
  bool target_open() const { return target_.IsValid(); }

  // IP2SPTask.
  uint64_t GetTaskId() override;
  int GetState() override;
  const char* GetKey() override;
  const char* GetFileName() override;
  uint64_t GetFileSize() override;
  uint64_t GetVerifiedSize() override;
  int GetBlockCount() override;
  int GetBlockStates(char* dst, unsigned count) override;
  int GetBlockBitmap(char* dst, unsigned count) override;
  const char* GetSavePath() override;
  // The save folder, with a trailing '/'.
  const std::string& folder() const { return folder_utf8_; }

 private:
  // The move of the finished file to its final name, made on the write
  // queue's thread after the file's writes (Complete), and what it met.
  struct FinalMove;
  // The looks into the save folder of an add or a start (FolderOpen below).
  struct FolderOpen;
  // After the data of |block| was written: the bitmap, the piece check and
  // the saves.
  BlockCompletion CompleteBlock(int block,
                                BlockSource from,
                                const void* source,
                                PieceBuffer* in_place = nullptr,
                                uint64 peer = 0);
  // The errno value a write into the target that failed with |code| stops
  // the task with.
  static int ErrnoOfWriteFailure(platform::ErrorCode code);
  // The piece check's outcome for the bitmap and the delegate; the result
  // as CompleteBlock's.
  BlockCompletion ApplyPieceCheck(int piece, bool matched);
  // Writes a received block into the target: a peer's at once, an HTTP
  // one through WriteTarget. On failure (logged) the block
  // is not received: it goes back to its source's side of the bitmap, counts
  // against no source (its length was checked, so the disk failed it) and
  // the task stops with the disk's errno value: ENOSPC for a full disk,
  // EACCES for one that refuses writes, EIO for any other failure, an I/O
  // error of the disk or a share whose server went away
  // (StopForFileFailure).
  [[nodiscard]] bool WriteBlock(int block,
                                const unsigned char* data,
                                int length,
                                BlockSource from);
  // Writes the |size| bytes at |data| of the blocks [block, end) into the
  // target: through the delegate's writer when there is one (queued; a
  // failure of the disk comes back later, OnWriteFailed), else at once.
  // False when the file refused them, with the reason in the last error.
  [[nodiscard]] bool WriteTarget(int block,
                                 int end,
                                 const unsigned char* data,
                                 uint32 size,
                                 std::shared_ptr<const void> owner = nullptr,
                                 size_t owner_bytes = 0);
  // A write queued for the target of |generation| failed.
  void OnWriteFailed(uint64 generation, platform::ErrorCode code);
  // The number of the last write still queued for the blocks [first, end),
  // 0 when none is.
  uint64 LastQueuedWrite(int first, int end);
  // Waits until the writes queued for the blocks [first, end), and those
  // before them, are on the file.
  void WaitForWrites(int first, int end);
  // The task's own queue in the delegate's writer, made at the first need.
  const std::shared_ptr<FileWriter::Queue>& WriteQueue();
  // Forgets the queued writes the writer has made, up to a failed one.
  void PruneQueuedWrites();
  // After a failed write of the target: the pieces of that write and of the
  // later ones queued (none of which was made) are dropped, whatever their
  // state (stored, under check or verified).
  void DropUnwrittenPieces();
  // After a failed try of a block from a peer: gives peers up when its
  // piece's failures reached max_piece_retrys; whether it did.
  bool GiveUpPeersAfterFailure(int block);
  // Takes nothing more from peer |peer| and tells the delegate.
  void GiveUpPeer(uint64 peer);
  // What follows CompleteBlock for a block over HTTP or from a peer.
  int FinishHttpBlock(int block, BlockCompletion result);
  void FinishP2PBlock(int block, BlockCompletion result);
  // When a checker is there: holds the complete |piece| (completed by
  // |block|), hands it to the checker and returns true.
  // |bytes|: the piece as it arrived, or null to read it back.
  bool CheckPieceLater(int piece,
                       int block,
                       BlockSource from,
                       const void* source,
                       std::shared_ptr<PieceChecker::Bytes> bytes);
  // A piece read back for its check could not be read (an I/O error of the
  // disk): a downloading task stops with EIO (StopForFileFailure), charging
  // no source, and true is returned; a task paused or stopped meanwhile lets
  // the piece's blocks go, to be fetched again at its next start, charging
  // no source either, and true is returned; otherwise (a target closed
  // since, a file failure since) false, and the result is dropped as such.
  bool StopForUnreadablePiece(uint64 generation, int piece);
  void OnPieceChecked(uint64 generation,
                      int piece,
                      int block,
                      BlockSource from,
                      const void* source,
                      bool matched);
  // Keeps the bytes of an HTTP block just written when they carry on its
  // piece's stream from |source| (or start it, at the piece's first block);
  // any other block written ends the stream of its piece.
  void StreamBlock(int block, const unsigned char* data, int length, const void* source);
  // The bytes of |piece| when they all arrived in one stream, else null; the
  // piece's stream ends either way.
  std::shared_ptr<PieceChecker::Bytes> TakeStreamedPiece(int piece);
  // Whether so many checks wait that |piece| is better read back later than
  // held in memory until its check: kMostPiecesHeldForChecks bound the
  // memory that checks falling behind the network take, twice that for
  // pieces whose writes still wait (their read-back would wait for the
  // disk).
  bool ChecksBacklogged(int piece);
  // The bytes of |piece| from |in_place|'s buffer when it holds them whole
  // (it gets a spare buffer in exchange), else null.
  std::shared_ptr<PieceChecker::Bytes> TakeInPlacePiece(int piece, PieceBuffer* in_place);
  // A piece buffer of kPieceSize bytes: a spare one, else a new one.
  std::shared_ptr<PieceChecker::Bytes> TakeSpareBuffer();
  // Gives a piece buffer back for later streams.
  void RecycleBuffer(std::shared_ptr<PieceChecker::Bytes> bytes);
  // Whether |bytes| (|piece| as it arrived) match the seed's digest.
  bool CheckPieceBytes(int piece, const PieceChecker::Bytes& bytes);

  // The seed's digest text of |piece| (PieceChecker::kDigestLength
  // characters), or null when the seed has none.
  const char* PieceDigest(int piece) const;
  // Closes the target; checks under way for it no longer count, unless
  // |checks_go_on| (the file stays as it is for the next start).
  void CloseTarget(bool checks_go_on = false);
  // State 5, the delegate's completion, the engine-folder bitmap deleted.
  void Complete();
  // After a step that may have saved the bitmap: a save-folder copy that
  // could not be written stops a running task (StopForFileFailure); whether it
  // did.
  bool StopIfSaveFailed();
  // Start after StopForFileFailure: reopens a partial file of the task's
  // size (claims and unsaved blocks go back, the saved pieces are to be
  // checked again; the file whose final name was refused once every piece
  // was verified takes it now, unchecked, when it is still the file the
  // task held), else builds a fresh bitmap for a new file in the save
  // folder. False, with file_error_ set and nothing changed, when that file
  // is there but cannot be opened for writing or renamed, or the save folder
  // is missing, or takes no new name while every piece of that file is held.
  [[nodiscard]] bool ResumeAfterFileFailure(FolderOpen* open);
  // The resume of a file whose final name was refused once every piece was
  // verified, still the file the task held: it takes the name now, its
  // checks standing. False, with the folder's error kept, when the folder
  // still refuses it.
  [[nodiscard]] bool MoveCheckedFileToFinalName(const std::shared_ptr<FinalMove>& move);
  // Closes the target for the next start, which resumes from the partial
  // file; |error| is the folder's errno value. |loss|: what became of the
  // file for ENOENT when it was found already (off the I/O thread).
  void KeepFailedFile(int error, const FileLoss* loss = nullptr);
  // The file at its final name goes back to its partial name (on the write
  // queue's thread, with a writer): owned_target_path_ follows once it did.
  struct RenameBack;
  void RenameBackToPartialName();
  // The last rename back whose answer has not come back.
  std::shared_ptr<RenameBack> renaming_back_;
  // After a resume from the bitmap: every piece held as saved or verified
  // is to be checked against its digest again (checks of an earlier resume
  // no longer count).
  void DoubtSavedPieces();
  // Hands waiting re-checks to the checker while the task downloads (or
  // checks them here when there is no checker).
  void IssueRechecks();
  void OnPieceRechecked(uint64 round,
                        uint64 generation,
                        int piece,
                        PieceChecker::Outcome outcome);
  // A re-check's outcome: a piece that does not match is fetched again.
  void ApplyRecheck(int piece, bool matched);
  // A re-check could not read |piece|: it waits for the next start, and a
  // downloading task stops with the disk's I/O error (StopForFileFailure).
  void RecheckUnreadable(int piece);
  bool IsDoubtedBlock(int64 block) const {
    return !doubted_pieces_.empty() &&
           doubted_pieces_.count(static_cast<int>(block / kBlocksPerPiece)) != 0;
  }
  // For a file whose every piece is held, where its start opens or looks
  // up the partial file anyway: whether the save folder of the partial file
  // |partial| of task |key| takes a new name and a removal now (a probe
  // beside the partial file, made and removed at once, and a probe an ended
  // program left there removed first). 0 when it does, or when the probe
  // tells nothing of the folder; else the errno value of its refusal (EROFS,
  // EACCES, EPERM, or an I/O error of its disk or share), which the rename to
  // the final name would meet. On the write queue's thread.
  static int ProbeFolder(const std::string& partial, const std::string& key);
  // Before a save of the bitmap into the save folder: 0 while the partial
  // name names the file the target holds open (or the target holds no
  // partial file), else the errno value the task stops with: ENOENT for a
  // file gone or replaced and a folder gone, the folder's own error
  // otherwise (EIO for a share whose server went away). ENOENT too while
  // the task is stopped for a file gone or replaced, until its next start.
  // The look into the folder runs with the save's disk work, on the
  // writer's thread (BlockBitmapFile::SaveFolderCheck).
  BlockBitmapFile::FolderLook SaveFolderCheck();
  // A save of the bitmap handed to the writer's thread was made: stops the
  // task when its save folder failed it.
  void OnBitmapSaved();
  // Whether |path| is on a network or FUSE file system, whose inode numbers
  // the client may make up anew.
  static bool MayNumberFilesAnew(const base::string16& path);
  // Notes the |size| bytes at |data| just written at |offset| into the
  // target, for LookAtTarget.
  void NoteWritten(uint64 offset, const unsigned char* data, uint32 size);

  Delegate* delegate_;
  const int max_piece_retrys_;
  std::string key_;
  std::string save_path_utf8_;
  // The save path with a trailing '/'.
  std::string folder_utf8_;
  TaskSeedInfo seed_;
  BlockBitmap bitmap_;
  HttpSpans http_spans_;
  // A piece read back for its check; kept to avoid an allocation per check.
  std::vector<unsigned char> piece_buffer_;
  Engine::MemoryMapFile target_;
  // The file this task created or opened as its target; what DeleteFiles
  // removes. Empty when it never held one.
  base::string16 owned_target_path_;
  int state_;
  bool started_;
  bool file_created_;
  bool in_peer_network_;
  // Set by StopForFileFailure until the next Start.
  bool file_failed_ = false;
  int file_error_ = 0;
  // Every piece of the file the target held was verified when its folder
  // refused the final name (MoveToFinalName failed): the next start moves
  // that file, when it is still there, to its final name before it answers,
  // without checking it again.
  bool final_name_refused_ = false;
  FileLoss file_loss_ = FileLoss::kNone;
  // Pieces of a resumed file to be checked again, those not yet handed to
  // the checker (taken in piece order), the checks under way, and the
  // resume they belong to.
  PieceSet doubted_pieces_;
  PieceSet recheck_queue_;
  size_t rechecks_in_flight_ = 0;
  uint64 recheck_round_ = 0;
  bool rechecks_stopped_ = false;
  // The target's descriptor as the checker and the reads for peers read it;
  // made at the first check or read.
  std::shared_ptr<const PieceChecker::File> checked_file_;
  // The task's queue in the delegate's writer, and the target's writes
  // through it; each made at the first.
  std::shared_ptr<FileWriter::Queue> writes_;
  std::shared_ptr<FileWriter::File> target_writes_;
  // The writes queued and not known to be made yet: their numbers and
  // blocks [first, end), oldest first; kept across a close of the target,
  // whose writes are still made.
  struct QueuedWrite {
    uint64 number;
    int first;
    int end;
  };
  std::deque<QueuedWrite> queued_writes_;
  // The oldest write not made at the last save, which showed its blocks
  // as unwritten; 0 when none was.
  uint64 oldest_unwritten_saved_ = 0;
  // Counts the target's closings.
  uint64 target_generation_;
  // Counts the closings after which piece checks under way no longer count:
  // all but those of a file failure, which keeps the file.
  uint64 checked_generation_ = 0;
  // The file the target last opened or created, the one the task wrote and
  // checked: only that file takes the final name.
  struct FileIdentity {
    uint64 device = 0;
    uint64 inode = 0;
    bool known = false;
  };
  FileIdentity target_identity_;
  // Bytes of the task's file as last written (at most kTargetSampleSize of
  // them, from |offset|), kept across a close until another file is opened.
  static constexpr uint32 kTargetSampleSize = 64 << 10;
  struct TargetSample {
    uint64 offset = 0;
    std::vector<unsigned char> bytes;
    bool known = false;
    // The number of the write that puts them on the file (0: on it).
    uint64 write = 0;
  };
  TargetSample target_sample_;
  // The last of them known to be on the file (its write made), for a look
  // that runs ahead of the writes waiting (SaveFolderCheck).
  TargetSample made_sample_;
  // A look from the write queue's thread at whether a path names the task's
  // file (LookAtTarget): what it compares with, and the target to read its
  // first bytes from when none were written yet. Closes that descriptor at
  // its end.
  struct TargetLook {
    ~TargetLook();
    base::string16 path16;
    std::string path;
    FileIdentity identity;
    uint64 file_size = 0;
    TargetSample sample;
    int target_fd = -1;
    int target_fd_error = 0;
  };
  // A look at |path| with what the task knows now.
  std::shared_ptr<TargetLook> NewTargetLook(const base::string16& path);
  // On the write queue's thread: 0 when |look|'s path names the task's file,
  // ENOENT when it names another file or none, else the error of the look.
  // The task's file is the one the target last held: a regular file of the
  // same device and inode, or, on a file system that may number a file anew
  // (a network or FUSE one that makes up inode numbers on the client, anew
  // each time its cache let the file go: MayNumberFilesAnew), a regular file
  // of the same device and the task's size that shows the bytes last written
  // into the target (or, before any write, the open target's first bytes).
  static int LookAtTarget(TargetLook* look);
  // On the write queue's thread: what a stop with ENOENT finds of the file
  // |partial| looks for in |folder| (file_loss()): nothing when the folder
  // is missing, kGone when no file has the name, kReplaced when another
  // file has it.
  static FileLoss LossAt(const std::string& folder, TargetLook* partial);
  // A folder step for this task's files as they are named now.
  std::shared_ptr<FolderOpen> NewFolderOpen() const;
  // The looks into the save folder of an add and a start, made where the
  // task's writes are (Make), and what they found, which the task then
  // takes on the I/O thread (ApplyInit, ApplyStart).
  std::shared_ptr<FolderOpen> PrepareInit(const TaskSeedInfo& seed,
                                          const std::string& saved_bbm);
  void ApplyInit(FolderOpen* open, const std::string& saved_bbm);
  // Null when the start needs no look into the folder.
  std::shared_ptr<FolderOpen> PrepareStart();
  [[nodiscard]] bool ApplyStart(FolderOpen* open, int* error);
  // A start's answer that was not taken, the task still there.
  void DropStart(const std::shared_ptr<FolderOpen>& open);
  // A start that waits until the answers of earlier ones came back.
  std::function<void(bool started, int error)> deferred_start_;
  // The start whose answer is awaited, and every start out whose answer has
  // not come back (a delete removes what they made).
  std::shared_ptr<FolderOpen> starting_;
  std::vector<std::shared_ptr<FolderOpen>> opens_out_;
  // What the last save's look into the folder that met ENOENT found of the
  // file (a FileLoss), written on the writer's thread.
  std::shared_ptr<std::atomic<int>> save_loss_ =
      std::make_shared<std::atomic<int>>(static_cast<int>(FileLoss::kNone));
  // The answer TaskCompleted applies (MoveToFinalName, KeepFailedFile).
  std::shared_ptr<FinalMove> final_move_;
  // The completion out on the write queue's thread for this run (|runs_|
  // counts them: each Start is one), if any.
  std::shared_ptr<FinalMove> completing_;
  // Moves made or under way whose answer has not come back.
  uint64 moves_unanswered_ = 0;
  uint64 runs_ = 0;
  void OnFinalMoveMade(uint64 run,
                       uint64 generation,
                       int state,
                       const std::shared_ptr<FinalMove>& move);
  // The blocks WriteHttpBlocks last wrote, [first, end), for which source
  // and into which target.
  struct WrittenRun {
    const void* source = nullptr;
    int first = 0;
    int end = 0;
    uint64 generation = 0;
  };
  WrittenRun written_run_;
  // The blocks of a piece received in order from one HTTP source so far.
  struct PieceStream {
    const void* source;
    int next_block;
    uint32 filled;
    std::shared_ptr<PieceChecker::Bytes> bytes;
  };
  // By piece: pieces being received as streams.
  std::map<int, PieceStream> streams_;
  // Piece buffers no stream or check uses, each with the number of the last
  // write queued when it came back (a write may still read it until the
  // writer made that one).
  struct SpareBuffer {
    std::shared_ptr<PieceChecker::Bytes> bytes;
    uint64 written_by;
  };
  std::vector<SpareBuffer> spare_buffers_;
  uint64 pieces_checked_as_received_ = 0;
  // Peers given up for this run, and the order they were given up in.
  std::set<uint64> given_up_peers_;
  std::deque<uint64> given_up_order_;
  // Expires with the task; checks coming back after that are dropped.
  std::shared_ptr<CDownloadTask*> alive_;
  base::ThreadChecker thread_checker_;

  DISALLOW_COPY_AND_ASSIGN(CDownloadTask);
};

#endif  // VUDOZ2IDEROVUV_SRC_ENGINE_DOWNLOAD_TASK_H_
