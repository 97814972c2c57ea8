// CDownloadTask's re-checks: the pieces of a resumed file that its bitmap
// holds as saved or verified are checked against the seed's digests again
// (the file may hold other bytes than those the bitmap describes), by the
// delegate's PieceChecker on its worker threads, at most its
// checks_at_once() at a time, while the task fetches the rest; a piece that
// does not match is fetched again, charged to no source. Until every such
// piece is checked peers are neither shown nor sent it. Runs on the engine's
// I/O thread; the checks' results come back there.
#include "engine/download_task.h"

#include <errno.h>

#include <string>

#include "base/logging.h"
#include "engine/piece_checker.h"

void CDownloadTask::DoubtSavedPieces() {
  doubted_pieces_.Reset(bitmap_.piece_count());
  recheck_queue_.Reset(bitmap_.piece_count());
  rechecks_in_flight_ = 0;
  ++recheck_round_;
  for (uint32 piece = 0; piece < bitmap_.piece_count(); ++piece) {
    const uint32 first = piece * kBlocksPerPiece;
    const uint32 blocks = bitmap_.GetPieceBlockCount(piece);
    bool saved = blocks != 0;
    for (uint32 block = first; saved && block < first + blocks; ++block)
      saved = bitmap_.state(block) >= BBMFLAG_P2P_SAVED;
    // A piece saved only in part is checked whole when it is complete.
    if (!saved)
      continue;
    doubted_pieces_.insert(static_cast<int>(piece));
    recheck_queue_.insert(static_cast<int>(piece));
  }
}

void CDownloadTask::IssueRechecks() {
  if (recheck_queue_.empty() || rechecks_stopped_ || !target_.IsValid() ||
      (state_ != STATE_DOWNLOADING && state_ != STATE_FILE_CREATED)) {
    return;
  }
  PieceChecker* checker = delegate_ ? delegate_->GetPieceChecker() : nullptr;
  if (checker && !checked_file_) {
    const int fd = target_.DuplicateHandle();
    if (fd >= 0)
      checked_file_ = std::make_shared<const PieceChecker::File>(fd);
  }
  if (!checker || !checked_file_) {
    // Checked here, one after another (a task without the engine's checker).
    while (!recheck_queue_.empty()) {
      const int piece = recheck_queue_.front();
      recheck_queue_.pop_front();
      ApplyRecheck(piece, CheckFilePiece(piece));
    }
    return;
  }
  std::weak_ptr<CDownloadTask*> alive = alive_;
  const uint64 round = recheck_round_;
  const uint64 generation = target_generation_;
  // Enough to keep every worker busy, and no more: the others wait their
  // turn. The download's own pieces are checked ahead of them.
  while (rechecks_in_flight_ < checker->checks_at_once() && !recheck_queue_.empty()) {
    const int piece = recheck_queue_.front();
    recheck_queue_.pop_front();
    const uint32 size = bitmap_.GetPieceSize(piece);
    const char* digest = PieceDigest(piece);
    if (size == 0 || !digest) {
      ApplyRecheck(piece, false);
      continue;
    }
    ++rechecks_in_flight_;
    checker->Recheck(checked_file_, BlockBitmap::PieceOffset(piece), size,
                     std::string(digest, PieceChecker::kDigestLength),
                     [alive, round, generation, piece](PieceChecker::Outcome outcome) {
                       if (std::shared_ptr<CDownloadTask*> task = alive.lock())
                         (*task)->OnPieceRechecked(round, generation, piece, outcome);
                     });
  }
}

void CDownloadTask::OnPieceRechecked(uint64 round,
                                     uint64 generation,
                                     int piece,
                                     PieceChecker::Outcome outcome) {
  DCHECK(thread_checker_.CalledOnValidThread());
  // A target closed since, or a resume since, makes its own checks.
  if (round != recheck_round_ || generation != target_generation_)
    return;
  if (rechecks_in_flight_ > 0)
    --rechecks_in_flight_;
  if (outcome == PieceChecker::Outcome::kUnreadable) {
    RecheckUnreadable(piece);
    return;
  }
  ApplyRecheck(piece, outcome == PieceChecker::Outcome::kMatched);
  if (StopIfSaveFailed())
    return;
  IssueRechecks();
  // As after the check of a piece that completes the file: also a task
  // stopped meanwhile completes, and no start finds it complete.
  if (IsComplete() && state_ != STATE_COMPLETED && !file_failed_)
    Complete();
}

void CDownloadTask::ApplyRecheck(int piece, bool matched) {
  doubted_pieces_.erase(piece);
  if (matched)
    return;
  LOG(INFO) << "CDownloadTask, task " << key_ << ": piece " << piece
            << " of the resumed file does not match its digest, fetched again";
  bitmap_.DiscardPiece(piece);
  if (delegate_) {
    delegate_->ReportTaskProgress(this);
    delegate_->BlocksReturned(this);
  }
}

void CDownloadTask::RecheckUnreadable(int piece) {
  // Nothing is known of the piece's bytes: it is checked again at the next
  // start, and is not fetched anew.
  recheck_queue_.insert(piece);
  LOG(WARNING) << "CDownloadTask, task " << key_ << ": piece " << piece
               << " of the resumed file cannot be read";
  // A disk that fails reads fails the task's other reads and writes alike:
  // the task stops with the disk's error and keeps its file and bitmap.
  if (!file_failed_ && (state_ == STATE_DOWNLOADING || state_ == STATE_FILE_CREATED))
    StopForFileFailure(EIO);
}

void CDownloadTask::CopyBlockStates(std::vector<unsigned char>& out) const {
  bitmap_.CopyBlockStates(out);
  for (int piece : doubted_pieces_) {
    const size_t first = static_cast<size_t>(piece) * kBlocksPerPiece;
    for (size_t block = first;
         block < first + bitmap_.GetPieceBlockCount(piece) && block < out.size();
         ++block) {
      out[block] = BBMFLAG_P2P_IDLE;
    }
  }
}
