// CDownloadTask's flow of blocks and pieces: the task set up (its bitmap's
// hooks), blocks claimed by HTTP connections and peers, received blocks
// written through the task's queue in the delegate's FileWriter, the pieces
// they complete checked (from the bytes as they arrived, or read back once
// their writes were made) by the delegate's PieceChecker and committed or
// rejected, the sources given up, blocks read for peers, and what the host
// reads of the task (IP2SPTask). Runs on the engine's I/O thread; the
// writes and the reads for peers are made on the task's write queue's
// thread, the checks on the checker's threads, and their answers come back
// to the I/O thread.
#include "engine/download_task.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "base/logging.h"
#include "engine/piece_checker.h"
#include "platform/error_codes.h"

const int CDownloadTask::kHttpGivenUp;
const size_t CDownloadTask::kMostPiecesHeldForChecks;
const int CDownloadTask::kDefaultMaxPieceRetrys;
const size_t CDownloadTask::kMostPeersGivenUp;

namespace {

bool IsPieceFailure(BlockCompletion result) {
  return result == BlockCompletion::kPieceFailed ||
         result == BlockCompletion::kPieceFailedSavedTakenBack;
}

}  // namespace

// The errno value a write into the target that failed with |code| stops the
// task with. Its length was checked before, so the write failed for the
// disk's sake whatever the data's source: for want of space, for a file over
// the largest its file system holds, for want of memory, for a refusal
// (permissions, attributes, a read-only disk), or else as an I/O error of
// the disk or its share.
int CDownloadTask::ErrnoOfWriteFailure(platform::ErrorCode code) {
  switch (code) {
    case platform::kErrorDiskFull:
    case platform::kErrorHandleDiskFull:
      return ENOSPC;
    case platform::kErrorFileTooLarge:
      return EFBIG;
    case platform::kErrorNotEnoughMemory:
    case platform::kErrorOutOfMemory:
      return ENOMEM;
    case platform::kErrorAccessDenied:
    case platform::kErrorWriteProtect:
      return EACCES;
    default:
      return EIO;
  }
}

CDownloadTask::CDownloadTask(Delegate* delegate,
                             const Settings& settings,
                             const std::string& key,
                             const std::string& save_path_utf8,
                             int state)
    : delegate_(delegate),
      max_piece_retrys_(settings.max_piece_retrys),
      key_(key),
      save_path_utf8_(save_path_utf8),
      folder_utf8_(save_path_utf8),
      bitmap_(settings.bitmap),
      state_(state),
      started_(false),
      file_created_(false),
      in_peer_network_(false),
      target_generation_(0),
      alive_(std::make_shared<CDownloadTask*>(this)) {
  if (!folder_utf8_.empty() && folder_utf8_.back() != '/')
    folder_utf8_ += '/';
  bitmap_.set_state_reporter([this](int block, int block_state) {
    if (delegate_)
      delegate_->ReportBlockState(this, block, block_state);
  });
  bitmap_.set_http_holds([this](size_t block, size_t* asked_from) {
    if (http_spans_.Asked(block, asked_from))
      return BlockBitmap::HttpHold::kAsked;
    return http_spans_.Covered(block) ? BlockBitmap::HttpHold::kSpan
                                      : BlockBitmap::HttpHold::kNone;
  });
  bitmap_.set_save_folder_check([this] { return SaveFolderCheck(); });
  // The bitmap's saves look into the save folder and write there, on the
  // writer's thread, so that the I/O thread never waits on a folder that
  // does not answer: after the folder steps queued before them, but ahead
  // of the file's writes waiting and of the reads that wait for them (the
  // pieces' checks, the peers' reads), so that a slow disk does not hold back
  // the save of what it has written (a save shows the blocks of writes not
  // made when it was asked for as unwritten). What a save met comes back
  // here, as a write's failure does.
  bitmap_.set_save_runner([this](std::function<void()> work, std::function<void()> done) {
    std::weak_ptr<CDownloadTask*> alive = alive_;
    FileWriter::RunSoon(WriteQueue(), std::move(work), [alive, done] {
      if (std::shared_ptr<CDownloadTask*> task = alive.lock()) {
        done();
        (*task)->OnBitmapSaved();
      }
    });
  });
  // A saved bitmap claims only blocks whose writes were made: a resume goes
  // on from it also without checking the file again.
  bitmap_.set_unwritten_blocks([this](std::vector<std::pair<int, int>>* ranges) {
    PruneQueuedWrites();
    oldest_unwritten_saved_ = queued_writes_.empty() ? 0 : queued_writes_.front().number;
    for (const QueuedWrite& write : queued_writes_)
      ranges->emplace_back(write.first, write.end);
  });
}

CDownloadTask::~CDownloadTask() {
  // The file's descriptors are closed on the task's write queue's thread,
  // after its writes, never in the engine's stop.
  CloseTarget();
}

bool CDownloadTask::CompleteIfNothingToFetch() {
  DCHECK(thread_checker_.CalledOnValidThread());
  if ((state_ != STATE_DOWNLOADING && state_ != STATE_FILE_CREATED) || !IsComplete())
    return false;
  Complete();
  return true;
}

bool CDownloadTask::AllocHttpRangeInfo(int* block, int* size) {
  DCHECK(thread_checker_.CalledOnValidThread());
  return bitmap_.AllocHttpRangeInfo(block, size);
}

bool CDownloadTask::AllocHttpSpan(int owner,
                                  size_t connections,
                                  int* block,
                                  int* size,
                                  const HttpSpans::Speeds* speeds,
                                  int* taken_from,
                                  bool peer_blocks) {
  DCHECK(thread_checker_.CalledOnValidThread());
  return http_spans_.Alloc(&bitmap_, owner, connections, block, size, speeds, taken_from,
                           peer_blocks);
}

uint64 CDownloadTask::HttpRequestEnd(int owner, int block, uint64 max_bytes) {
  DCHECK(thread_checker_.CalledOnValidThread());
  return http_spans_.RequestEnd(bitmap_, owner, block, max_bytes);
}

void CDownloadTask::HttpRequestFailed(int owner, int block) {
  DCHECK(thread_checker_.CalledOnValidThread());
  http_spans_.RequestFailed(owner, block);
}

void CDownloadTask::ReleaseHttpSpan(int owner) {
  DCHECK(thread_checker_.CalledOnValidThread());
  http_spans_.Release(&bitmap_, owner);
}

bool CDownloadTask::AllocP2PBlockInfo(unsigned* block,
                                      const unsigned char* peer_bitmap,
                                      uint64 peer) {
  DCHECK(thread_checker_.CalledOnValidThread());
  if (peer != 0 && PeerIsGivenUp(peer))
    return false;
  return bitmap_.AllocP2PBlockInfo(block, peer_bitmap, peer);
}

void CDownloadTask::ReturnPeerClaims(uint64 peer,
                                     const std::vector<uint32>& blocks,
                                     bool peer_leaves) {
  DCHECK(thread_checker_.CalledOnValidThread());
  if (peer_leaves)
    bitmap_.ReleasePeer(peer);
  if (bitmap_.ReturnClaims(blocks) != 0 && delegate_)
    delegate_->BlocksReturned(this);
}

void CDownloadTask::GiveUpPeer(uint64 peer) {
  if (peer == 0 || !given_up_peers_.insert(peer).second)
    return;
  given_up_order_.push_back(peer);
  if (given_up_order_.size() > kMostPeersGivenUp) {
    given_up_peers_.erase(given_up_order_.front());
    given_up_order_.pop_front();
  }
  bitmap_.ReleasePeer(peer);
  LOG(INFO) << "CDownloadTask, task " << key_ << ": peer " << peer
            << " sent a piece that failed its check, not asked again";
  if (delegate_)
    delegate_->PeerGivenUp(this, peer);
}

int CDownloadTask::HttpCompleteBlock(int block,
                                     const unsigned char* data,
                                     int length,
                                     const void* source,
                                     PieceBuffer* in_place,
                                     bool written) {
  DCHECK(thread_checker_.CalledOnValidThread());
  if (file_failed_ || !data || !bitmap_.CanReceiveBlock(block, length))
    return 0;
  written = written && written_run_.source == source &&
            written_run_.generation == target_generation_ &&
            block >= written_run_.first && block < written_run_.end;
  // A block that could not be written stopped the task for its disk.
  if (!written && !WriteBlock(block, data, length, BlockSource::kHttp))
    return 0;
  // A source that keeps the piece in place needs no copy; it ends any other
  // source's stream of the piece all the same.
  if (in_place)
    StreamBlock(block, nullptr, 0, nullptr);
  else
    StreamBlock(block, data, length, source);
  return FinishHttpBlock(block,
                         CompleteBlock(block, BlockSource::kHttp, source, in_place));
}

int CDownloadTask::WriteHttpBlocks(int block,
                                   const unsigned char* data,
                                   uint32 size,
                                   const void* source,
                                   std::shared_ptr<const void> owner,
                                   size_t owner_bytes) {
  DCHECK(thread_checker_.CalledOnValidThread());
  written_run_ = WrittenRun();
  if (file_failed_ || !data)
    return 0;
  int end = block;
  uint32 bytes = 0;
  while (bitmap_.IsValidBlock(end)) {
    const uint32 block_size = bitmap_.GetBlockSize(end);
    if (block_size > size - bytes || !bitmap_.CanReceiveBlock(end, block_size))
      break;
    bytes += block_size;
    ++end;
  }
  if (end == block)
    return 0;
  if (!WriteTarget(block, end, data, bytes, std::move(owner), owner_bytes)) {
    // As for one block (WriteBlock): the disk failed the write, and the task
    // stops with its error; the blocks stay unreceived.
    const platform::ErrorCode code = platform::GetLastError();
    LOG(ERROR) << "CDownloadTask::WriteHttpBlocks, blocks " << block << " to " << end - 1
               << " of task " << key_ << " could not be written, error " << code;
    StopForFileFailure(ErrnoOfWriteFailure(code));
    return 0;
  }
  NoteWritten(BlockBitmap::BlockOffset(block), data, bytes);
  written_run_ = WrittenRun{source, block, end, target_generation_};
  return end - block;
}

int CDownloadTask::FinishHttpBlock(int block, BlockCompletion result) {
  if (StopIfSaveFailed())
    return 0;
  if (IsPieceFailure(result)) {
    if (bitmap_.http_retrys() > static_cast<uint32>(max_piece_retrys_)) {
      LOG(INFO) << "CDownloadTask::HttpCompleteBlock, http check md5 failed, return -1\n";
      return kHttpGivenUp;
    }
    LOG(INFO) << "CDownloadTask::HttpCompleteBlock, http check md5 failed, return 0\n";
    return 0;
  }
  if (result == BlockCompletion::kProgress && delegate_)
    delegate_->ReportTaskProgress(this);
  // A task its folder failed completes from its next start, which checks
  // the file again.
  if (IsComplete() && !file_failed_) {
    Complete();
    return 0;
  }
  const int next = block + 1;
  if (bitmap_.IsValidBlock(next) && !BlockBitmap::IsReceivedState(bitmap_.state(next)))
    return static_cast<int>(bitmap_.GetBlockSize(next));
  return 0;
}

CDownloadTask::PeerBlock CDownloadTask::P2PCompleteBlock(int block,
                                                         const unsigned char* data,
                                                         int length,
                                                         uint64 peer) {
  DCHECK(thread_checker_.CalledOnValidThread());
  if (bitmap_.IsValidBlock(block) &&
      length != static_cast<int>(bitmap_.GetBlockSize(block))) {
    // The peer cannot deliver this block: someone else may fetch it.
    ReturnPeerClaims(peer, std::vector<uint32>{static_cast<uint32>(block)}, false);
    return PeerBlock::kWrongSize;
  }
  if (file_failed_ || !bitmap_.use_p2p() || !data ||
      !bitmap_.CanReceiveBlock(block, length) || (peer != 0 && PeerIsGivenUp(peer))) {
    return PeerBlock::kDropped;
  }
  // A block that could not be written stopped the task for its disk.
  if (!WriteBlock(block, data, length, BlockSource::kPeer))
    return PeerBlock::kDropped;
  StreamBlock(block, nullptr, 0, nullptr);
  FinishP2PBlock(block, CompleteBlock(block, BlockSource::kPeer, nullptr, nullptr, peer));
  return PeerBlock::kTaken;
}

bool CDownloadTask::WriteBlock(int block,
                               const unsigned char* data,
                               int length,
                               BlockSource from) {
  const uint32 size = static_cast<uint32>(length);
  // A peer's block is queued as any other, after a write of the same block
  // still queued (bytes of a piece that failed its check), so that it never
  // lands under it; its piece, whose blocks come from anywhere in any order,
  // is read back for its check once its writes were made (CheckPieceLater).
  if (WriteTarget(block, block + 1, data, size)) {
    NoteWritten(BlockBitmap::BlockOffset(block), data, size);
    return true;
  }
  const platform::ErrorCode code = platform::GetLastError();
  LOG(ERROR) << "CDownloadTask::WriteBlock, block " << block << " of task " << key_
             << " could not be written, error " << code;
  // What the file holds of the block is unknown now.
  StreamBlock(block, nullptr, 0, nullptr);
  // A disk that is full, refuses writes (permissions or attributes changed,
  // or it went read-only) or fails them (an I/O error of the disk, a share
  // whose server went away) fails every source alike: no source is blamed,
  // and the task stops with the disk's own error and keeps its file for the
  // next start.
  bitmap_.ReturnUnwrittenBlock(block, from, /*failed_try=*/false);
  StopForFileFailure(ErrnoOfWriteFailure(code));
  return false;
}

bool CDownloadTask::WriteTarget(int block,
                                int end,
                                const unsigned char* data,
                                uint32 size,
                                std::shared_ptr<const void> owner,
                                size_t owner_bytes) {
  const uint64 offset = BlockBitmap::BlockOffset(block);
  FileWriter* writer = delegate_->GetFileWriter();
  bool reserve = false;
  // Past the file's end: Write cuts it and says why.
  if (target_.PrepareWrite(offset, size, &reserve) != size)
    return target_.Write(offset, data, size) == size;
  if (!target_writes_) {
    const int fd = target_.DuplicateHandle();
    if (fd < 0)
      return target_.Write(offset, data, size) == size;
    std::weak_ptr<CDownloadTask*> alive = alive_;
    const uint64 generation = target_generation_;
    target_writes_ =
        writer->Open(WriteQueue(), fd, [alive, generation](platform::ErrorCode code) {
          if (std::shared_ptr<CDownloadTask*> task = alive.lock())
            (*task)->OnWriteFailed(generation, code);
        });
  }
  const uint64 number = writer->Write(target_writes_, offset, data, size, reserve,
                                      std::move(owner), owner_bytes);
  if (number == 0) {
    // The disk failed an earlier write of the file already (the task stops
    // for it: StopForFileFailure).
    platform::SetLastError(FileWriter::error(*target_writes_));
    return false;
  }
  PruneQueuedWrites();
  queued_writes_.push_back(QueuedWrite{number, block, end});
  return true;
}

void CDownloadTask::OnWriteFailed(uint64 generation, platform::ErrorCode code) {
  DCHECK(thread_checker_.CalledOnValidThread());
  // The target closed since: a completion waited for its writes, and a file
  // failure stopped the task already.
  if (generation != target_generation_ || file_failed_)
    return;
  const int error = ErrnoOfWriteFailure(code);
  LOG(ERROR) << "CDownloadTask, task " << key_ << ": a write of the file failed, error "
             << code;
  // What was received after the failed write is not on the file either: the
  // next start checks every saved piece again (ResumeAfterFileFailure) and
  // fetches what is missing, charging no source.
  if (state_ == STATE_DOWNLOADING || state_ == STATE_FILE_CREATED) {
    StopForFileFailure(error);
    return;
  }
  // Stopped meanwhile: the next start checks the file again, and answers
  // with the disk's error while it still fails.
  DropUnwrittenPieces();
  KeepFailedFile(error);
  DoubtSavedPieces();
}

void CDownloadTask::PruneQueuedWrites() {
  if (queued_writes_.empty())
    return;
  uint64 made = writes_ ? FileWriter::made(*writes_) : ~static_cast<uint64>(0);
  // The writes from a failed one on stay, for DropUnwrittenPieces.
  if (const uint64 failed =
          target_writes_ ? FileWriter::failed_write(*target_writes_) : 0)
    made = std::min(made, failed - 1);
  while (!queued_writes_.empty() && queued_writes_.front().number <= made)
    queued_writes_.pop_front();
}

uint64 CDownloadTask::LastQueuedWrite(int first, int end) {
  PruneQueuedWrites();
  uint64 last = 0;
  for (const QueuedWrite& write : queued_writes_) {
    if (write.first < end && first < write.end)
      last = write.number;
  }
  return last;
}

void CDownloadTask::WaitForWrites(int first, int end) {
  const uint64 last = LastQueuedWrite(first, end);
  if (last == 0)
    return;
  FileWriter::WaitFor(*writes_, last);
  PruneQueuedWrites();
}

void CDownloadTask::DropUnwrittenPieces() {
  const uint64 failed = target_writes_ ? FileWriter::failed_write(*target_writes_) : 0;
  if (failed == 0)
    return;
  // The writes of the file are made in order: none from the failed one on
  // reached it. Their pieces are fetched again, charging no source.
  std::set<int> pieces;
  for (const QueuedWrite& write : queued_writes_) {
    if (write.number < failed)
      continue;
    const int per_piece = static_cast<int>(kBlocksPerPiece);
    for (int piece = write.first / per_piece; piece <= (write.end - 1) / per_piece;
         ++piece)
      pieces.insert(piece);
  }
  queued_writes_.clear();
  for (int piece : pieces)
    bitmap_.DropHeldPiece(piece);
  if (!pieces.empty() && delegate_) {
    delegate_->ReportTaskProgress(this);
    delegate_->BlocksReturned(this);
  }
}

void CDownloadTask::SaveWrittenBlocks() {
  // Only once a write the last save waited for was made: a disk that does
  // not answer is not asked again meanwhile. A completed task saved its
  // bitmap once its writes were made (Complete).
  if (!bitmap_.saved_unwritten() || oldest_unwritten_saved_ == 0 ||
      state_ == STATE_COMPLETED) {
    return;
  }
  if (writes_ && FileWriter::made(*writes_) < oldest_unwritten_saved_)
    return;
  static_cast<void>(bitmap_.SaveBlockBitmap());
}

const std::shared_ptr<FileWriter::Queue>& CDownloadTask::WriteQueue() {
  if (!writes_) {
    std::weak_ptr<CDownloadTask*> alive = alive_;
    writes_ = delegate_->TaskWriteQueue(this, [alive] {
      std::shared_ptr<CDownloadTask*> task = alive.lock();
      if (task && (*task)->delegate_)
        (*task)->delegate_->WriteRoomCame(*task);
    });
  }
  return writes_;
}

bool CDownloadTask::WritesFull() {
  return writes_ && FileWriter::Full(writes_.get());
}

uint64 CDownloadTask::WritesQueued() const {
  return writes_ ? FileWriter::queued(*writes_) : 0;
}

uint64 CDownloadTask::WritesMade() const {
  return writes_ ? FileWriter::made(*writes_) : 0;
}

bool CDownloadTask::GiveUpPeersAfterFailure(int block) {
  if (bitmap_.piece_p2p_retrys(block / kBlocksPerPiece) < max_piece_retrys_)
    return false;
  bitmap_.DisableP2P();
  LOG(INFO) << "p2p piece download is retry max, do not use p2p ... ";
  return true;
}

void CDownloadTask::FinishP2PBlock(int block, BlockCompletion result) {
  if (StopIfSaveFailed())
    return;
  // The failure itself gave peers up (ApplyPieceCheck).
  if (IsPieceFailure(result) && !bitmap_.use_p2p())
    return;
  if ((result == BlockCompletion::kPieceFailedSavedTakenBack ||
       result == BlockCompletion::kProgress) &&
      delegate_)
    delegate_->ReportTaskProgress(this);
  if (IsComplete() && !file_failed_)
    Complete();
}

BlockCompletion CDownloadTask::CompleteBlock(int block,
                                             BlockSource from,
                                             const void* source,
                                             PieceBuffer* in_place,
                                             uint64 peer) {
  if (!bitmap_.ReceiveBlock(block, from, peer)) {
    return bitmap_.SavePendingBlocks() ? BlockCompletion::kProgress
                                       : BlockCompletion::kStored;
  }
  const int piece = block / static_cast<int>(kBlocksPerPiece);
  std::shared_ptr<PieceChecker::Bytes> bytes = TakeStreamedPiece(piece);
  if (!bytes && in_place && !ChecksBacklogged(piece))
    bytes = TakeInPlacePiece(piece, in_place);
  // Checked elsewhere: the block is stored, the result comes later.
  if (CheckPieceLater(piece, block, from, source, bytes))
    return BlockCompletion::kStored;
  bool matched;
  if (bytes) {
    matched = CheckPieceBytes(piece, *bytes);
    RecycleBuffer(std::move(bytes));
  } else {
    matched = CheckFilePiece(piece);
  }
  return ApplyPieceCheck(piece, matched);
}

void CDownloadTask::StreamBlock(int block,
                                const unsigned char* data,
                                int length,
                                const void* source) {
  const int piece = block / static_cast<int>(kBlocksPerPiece);
  auto it = streams_.find(piece);
  if (data && block % static_cast<int>(kBlocksPerPiece) == 0) {
    if (it == streams_.end()) {
      it =
          streams_.emplace(piece, PieceStream{source, block, 0, TakeSpareBuffer()}).first;
    } else {
      it->second.source = source;
      it->second.next_block = block;
      it->second.filled = 0;
    }
  }
  if (it == streams_.end())
    return;
  PieceStream& stream = it->second;
  const uint32 size = static_cast<uint32>(length);
  if (!data || block != stream.next_block || source != stream.source ||
      size > kPieceSize - stream.filled) {
    RecycleBuffer(std::move(stream.bytes));
    streams_.erase(it);
    return;
  }
  memcpy(stream.bytes->data() + stream.filled, data, size);
  stream.filled += size;
  ++stream.next_block;
}

std::shared_ptr<PieceChecker::Bytes> CDownloadTask::TakeStreamedPiece(int piece) {
  auto it = streams_.find(piece);
  if (it == streams_.end())
    return nullptr;
  std::shared_ptr<PieceChecker::Bytes> bytes = std::move(it->second.bytes);
  const bool whole = it->second.filled == bitmap_.GetPieceSize(piece);
  streams_.erase(it);
  if (whole)
    return bytes;
  RecycleBuffer(std::move(bytes));
  return nullptr;
}

bool CDownloadTask::ChecksBacklogged(int piece) {
  PieceChecker* checker = delegate_ ? delegate_->GetPieceChecker() : nullptr;
  if (!checker)
    return false;
  // Re-checks of a resumed file hold no piece in memory, and do not hold up
  // the pieces that do.
  const size_t held = checker->pending() - checker->rechecks_pending();
  if (held < kMostPiecesHeldForChecks)
    return false;
  // A piece whose writes still wait in the task's queue behind others could
  // be read back only once the disk made them (never, while it does not
  // answer): it is held too, up to twice as many in all. The write of the
  // block just handed in, alone in the queue, is one a disk that answers
  // makes at once.
  const int per_piece = static_cast<int>(kBlocksPerPiece);
  return held >= 2 * kMostPiecesHeldForChecks ||
         LastQueuedWrite(piece * per_piece, (piece + 1) * per_piece) == 0 ||
         queued_writes_.size() <= 1;
}

std::shared_ptr<PieceChecker::Bytes> CDownloadTask::TakeInPlacePiece(
    int piece,
    PieceBuffer* in_place) {
  std::shared_ptr<PieceChecker::Bytes> bytes = TakeSpareBuffer();
  if (in_place->SwapPiece(piece, bitmap_.GetPieceSize(piece), &bytes))
    return bytes;
  RecycleBuffer(std::move(bytes));
  return nullptr;
}

std::shared_ptr<PieceChecker::Bytes> CDownloadTask::TakeSpareBuffer() {
  const uint64 made = writes_ ? FileWriter::made(*writes_) : ~static_cast<uint64>(0);
  // The newest one no write reads any more.
  for (size_t i = spare_buffers_.size(); i-- > 0;) {
    if (spare_buffers_[i].written_by > made)
      continue;
    std::shared_ptr<PieceChecker::Bytes> bytes = std::move(spare_buffers_[i].bytes);
    spare_buffers_.erase(spare_buffers_.begin() + static_cast<std::ptrdiff_t>(i));
    return bytes;
  }
  return std::make_shared<PieceChecker::Bytes>(kPieceSize);
}

void CDownloadTask::RecycleBuffer(std::shared_ptr<PieceChecker::Bytes> bytes) {
  // Spare buffers serve the task's connections and checks: enough for the
  // connections' pieces and two passes of the checker (8 pieces each).
  const size_t kMostSpareBuffers = 32;
  if (!bytes || spare_buffers_.size() >= kMostSpareBuffers)
    return;
  // A connection's buffer taken for a check may still be read by a write.
  spare_buffers_.push_back(
      SpareBuffer{std::move(bytes), writes_ ? FileWriter::queued(*writes_) : 0});
}

bool CDownloadTask::CheckPieceBytes(int piece, const PieceChecker::Bytes& bytes) {
  const uint32 size = bitmap_.GetPieceSize(piece);
  const char* digest = PieceDigest(piece);
  if (size == 0 || !digest || bytes.size() < size)
    return false;
  ++pieces_checked_as_received_;
  return PieceChecker::DigestMatches(bytes.data(), size, digest);
}

BlockCompletion CDownloadTask::ApplyPieceCheck(int piece, bool matched) {
  if (!matched) {
    PieceBlame blame;
    const BlockCompletion result = bitmap_.RejectPiece(piece, &blame);
    // The peer that sent the whole piece wrong is dropped before the others
    // are woken for its blocks.
    if (blame.source == PieceBlame::Source::kPeer)
      GiveUpPeer(blame.peer);
    if (blame.source != PieceBlame::Source::kHttp &&
        blame.source != PieceBlame::Source::kFile && bitmap_.use_p2p())
      GiveUpPeersAfterFailure(piece * static_cast<int>(kBlocksPerPiece));
    if (delegate_)
      delegate_->BlocksReturned(this);
    return result;
  }
  uint64 http_bytes = 0;
  uint64 p2p_bytes = 0;
  bitmap_.CommitPiece(piece, &http_bytes, &p2p_bytes);
  if (delegate_) {
    delegate_->AddHttpVerifiedBytes(this, static_cast<unsigned>(http_bytes));
    delegate_->AddP2PVerifiedBytes(this, static_cast<unsigned>(p2p_bytes));
  }
  return BlockCompletion::kProgress;
}

bool CDownloadTask::CheckPieceLater(int piece,
                                    int block,
                                    BlockSource from,
                                    const void* source,
                                    std::shared_ptr<PieceChecker::Bytes> bytes) {
  PieceChecker* checker = delegate_ ? delegate_->GetPieceChecker() : nullptr;
  if (!checker)
    return false;
  const uint32 size = bitmap_.GetPieceSize(piece);
  const char* digest = PieceDigest(piece);
  if (size == 0 || !digest)
    return false;
  if (!bytes && !checked_file_) {
    const int fd = target_.DuplicateHandle();
    if (fd < 0)
      return false;
    checked_file_ = std::make_shared<const PieceChecker::File>(fd);
  }
  bitmap_.HoldPiece(piece);
  std::weak_ptr<CDownloadTask*> alive = alive_;
  const uint64 generation = checked_generation_;
  const std::string expected(digest, PieceChecker::kDigestLength);
  if (!bytes) {
    // Read back once its blocks are on the file.
    std::shared_ptr<const PieceChecker::File> file = checked_file_;
    const uint64 offset = BlockBitmap::PieceOffset(piece);
    auto check = [checker, file, offset, size, expected, alive, generation, piece, block,
                  from, source] {
      checker->CheckFile(
          file, offset, size, expected,
          [alive, generation, piece, block, from, source](PieceChecker::Outcome outcome) {
            std::shared_ptr<CDownloadTask*> task = alive.lock();
            if (!task)
              return;
            if (outcome == PieceChecker::Outcome::kUnreadable &&
                (*task)->StopForUnreadablePiece(generation, piece)) {
              return;
            }
            (*task)->OnPieceChecked(generation, piece, block, from, source,
                                    outcome == PieceChecker::Outcome::kMatched);
          });
    };
    if (LastQueuedWrite(piece * static_cast<int>(kBlocksPerPiece),
                        (piece + 1) * static_cast<int>(kBlocksPerPiece)) == 0) {
      check();
      return true;
    }
    // Its writes are still queued: the read goes out once the write queue's
    // thread made them (it may wait on a disk that does not answer, never
    // the I/O thread). A task whose target closed since (another file, or
    // none) or that went away asks for nothing; the held piece is then
    // dropped or checked again as a check coming back late would be.
    FileWriter::RunAfterWrites(
        writes_, [] {},
        [alive, generation, check] {
          std::shared_ptr<CDownloadTask*> task = alive.lock();
          if (task && generation == (*task)->checked_generation_)
            check();
        });
    return true;
  }
  ++pieces_checked_as_received_;
  // The checker lets the bytes go before the result comes back: the buffer
  // is then the task's again.
  checker->Check(bytes, size, expected,
                 [alive, generation, piece, block, from, source, bytes](bool matched) {
                   if (std::shared_ptr<CDownloadTask*> task = alive.lock()) {
                     (*task)->RecycleBuffer(bytes);
                     (*task)->OnPieceChecked(generation, piece, block, from, source,
                                             matched);
                   }
                 });
  return true;
}

void CDownloadTask::OnPieceChecked(uint64 generation,
                                   int piece,
                                   int block,
                                   BlockSource from,
                                   const void* source,
                                   bool matched) {
  // A target closed since holds other data, or none (but for a file
  // failure's close: the file stays, with the piece's bytes); a bitmap loaded
  // since no longer holds the piece.
  if (generation != checked_generation_)
    return;
  // After a file failure a piece that does not match is left held, to be
  // fetched again from the next start: the failing disk may have spoiled
  // it, and no source is charged.
  if (file_failed_ && !matched)
    return;
  if (!bitmap_.ReleaseHeldPiece(piece))
    return;
  const BlockCompletion result = ApplyPieceCheck(piece, matched);
  if (from == BlockSource::kPeer) {
    FinishP2PBlock(block, result);
  } else if (FinishHttpBlock(block, result) == kHttpGivenUp && delegate_) {
    delegate_->HttpChecksGivenUp(this, source);
  }
}

bool CDownloadTask::StopForUnreadablePiece(uint64 generation, int piece) {
  // |generation| counts as the checks' generation does: a file failure
  // since, whose file the task went on with, leaves it as it was.
  if (file_failed_ || generation != checked_generation_)
    return false;
  if (state_ != STATE_DOWNLOADING && state_ != STATE_FILE_CREATED) {
    // Paused meanwhile: the disk failed the read, not the piece's sources.
    // Nothing is known of its bytes; they are fetched again from the next
    // start.
    if (bitmap_.piece_held(piece)) {
      LOG(WARNING) << "CDownloadTask, task " << key_ << ": piece " << piece
                   << " cannot be read back for its check while stopped";
      bitmap_.DropHeldPiece(piece);
      if (delegate_)
        delegate_->ReportTaskProgress(this);
    }
    return true;
  }
  if (!bitmap_.ReleaseHeldPiece(piece))
    return false;
  LOG(WARNING) << "CDownloadTask, task " << key_ << ": piece " << piece
               << " cannot be read back for its check";
  // Its blocks are not saved: the next start fetches them again, charging no
  // source for them.
  StopForFileFailure(EIO);
  return true;
}

bool CDownloadTask::CheckFilePiece(int piece) {
  DCHECK(thread_checker_.CalledOnValidThread());
  const uint32 size = bitmap_.GetPieceSize(piece);
  const char* digest = PieceDigest(piece);
  if (size == 0 || !digest)
    return false;
  WaitForWrites(piece * static_cast<int>(kBlocksPerPiece),
                (piece + 1) * static_cast<int>(kBlocksPerPiece));
  if (piece_buffer_.size() < kPieceSize)
    piece_buffer_.resize(kPieceSize);
  const uint32 read =
      target_.Read(BlockBitmap::PieceOffset(piece), piece_buffer_.data(), size);
  return PieceChecker::DigestMatches(piece_buffer_.data(), read, digest);
}

const char* CDownloadTask::PieceDigest(int piece) const {
  const size_t at = static_cast<size_t>(piece) * PieceChecker::kDigestLength;
  if (piece < 0 || seed_.pieces_md5.size() < at + PieceChecker::kDigestLength)
    return nullptr;
  return seed_.pieces_md5.data() + at;
}

bool CDownloadTask::ReadBlock(int block, std::string& out) {
  DCHECK(thread_checker_.CalledOnValidThread());
  const uint32 size = bitmap_.GetBlockSize(block);
  if (!target_.IsValid() || size == 0 || IsDoubtedBlock(block))
    return false;
  WaitForWrites(block, block + 1);
  out.resize(size);
  return target_.Read(BlockBitmap::BlockOffset(block), &out[0], size) != 0;
}

uint32 CDownloadTask::ReadBlock(int block, unsigned char* into, uint32 room) {
  DCHECK(thread_checker_.CalledOnValidThread());
  const uint32 size = bitmap_.GetBlockSize(block);
  if (!target_.IsValid() || size == 0 || size > room || IsDoubtedBlock(block))
    return 0;
  WaitForWrites(block, block + 1);
  return target_.Read(BlockBitmap::BlockOffset(block), into, size) == size ? size : 0;
}

bool CDownloadTask::ReadBlocks(int first, int count, unsigned char* const* into) {
  DCHECK(thread_checker_.CalledOnValidThread());
  if (!target_.IsValid() || count <= 0 || !bitmap_.IsValidBlock(first) ||
      !bitmap_.IsValidBlock(static_cast<int64>(first) + count - 1)) {
    return false;
  }
  for (int block = first; block < first + count; ++block) {
    if (bitmap_.GetBlockSize(block) != kBlockSize || IsDoubtedBlock(block))
      return false;
  }
  WaitForWrites(first, first + count);
  return target_.ReadInto(BlockBitmap::BlockOffset(first), into,
                          static_cast<uint32>(count), kBlockSize);
}

uint32 CDownloadTask::PeerReadSize(int block) const {
  DCHECK(thread_checker_.CalledOnValidThread());
  if (!target_.IsValid() || IsDoubtedBlock(block))
    return 0;
  return bitmap_.GetBlockSize(block);
}

bool CDownloadTask::ReadForPeer(std::function<void(int fd)> read,
                                std::function<void(CDownloadTask* task)> done) {
  DCHECK(thread_checker_.CalledOnValidThread());
  if (!target_.IsValid())
    return false;
  if (!checked_file_) {
    const int fd = target_.DuplicateHandle();
    if (fd < 0)
      return false;
    checked_file_ = std::make_shared<const PieceChecker::File>(fd);
  }
  std::shared_ptr<const PieceChecker::File> file = checked_file_;
  // The descriptor stays open with the read, whatever becomes of the target
  // meanwhile.
  std::weak_ptr<CDownloadTask*> alive = alive_;
  FileWriter::RunAfterWrites(
      WriteQueue(), [file, read = std::move(read)] { read(file->fd()); },
      [alive, done = std::move(done)] {
        std::shared_ptr<CDownloadTask*> task = alive.lock();
        done(task ? *task : nullptr);
      });
  return true;
}

// IP2SPTask ---------------------------------------------------------------------

uint64_t CDownloadTask::GetTaskId() {
  DCHECK(thread_checker_.CalledOnValidThread());
  return seed_.task_id;
}

int CDownloadTask::GetState() {
  DCHECK(thread_checker_.CalledOnValidThread());
  return state_;
}

const char* CDownloadTask::GetKey() {
  DCHECK(thread_checker_.CalledOnValidThread());
  return key_.c_str();
}

const char* CDownloadTask::GetFileName() {
  DCHECK(thread_checker_.CalledOnValidThread());
  return state_ == STATE_COMPLETED ? seed_.file_name.c_str() : seed_.partial_name.c_str();
}

uint64_t CDownloadTask::GetFileSize() {
  DCHECK(thread_checker_.CalledOnValidThread());
  return static_cast<uint64_t>(bitmap_.file_size());
}

uint64_t CDownloadTask::GetVerifiedSize() {
  DCHECK(thread_checker_.CalledOnValidThread());
  // Blocks saved ahead of their piece's check are not counted: their data
  // may still fail it.
  if (state_ == STATE_COMPLETED)
    return static_cast<uint64_t>(bitmap_.file_size());
  return bitmap_.checked_size();
}

int CDownloadTask::GetBlockCount() {
  DCHECK(thread_checker_.CalledOnValidThread());
  return static_cast<int>(bitmap_.block_count());
}

int CDownloadTask::GetBlockStates(char* dst, unsigned count) {
  DCHECK(thread_checker_.CalledOnValidThread());
  return dst ? bitmap_.GetBlockStates(dst, count) : 0;
}

int CDownloadTask::GetBlockBitmap(char* dst, unsigned count) {
  DCHECK(thread_checker_.CalledOnValidThread());
  return dst ? bitmap_.GetBlockBitmap(dst, count) : 0;
}

const char* CDownloadTask::GetSavePath() {
  DCHECK(thread_checker_.CalledOnValidThread());
  return save_path_utf8_.c_str();
}
