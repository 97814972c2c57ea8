/*
 * Turns time and a speed limit into byte budgets, one per direction, and spends them on queued
 * requesters by calling them back. Refill replaces the budgets but grants nothing itself, so
 * waiting requests move only when a grant or request call follows it. The public methods are thin
 * pairs over shared templates, which take the direction and the limit getter as arguments. The
 * download side also carries a debt, raised by ChargeDownloadBytes and paid off in Refill before
 * new quota is set.
 */
#include "engine/bandwidth_throttle.h"

#include <algorithm>
#include <limits>

#include "base/logging.h"

namespace {

// The two overloads let the templates below pick the callback from the requester's type, so one
// queue algorithm serves both directions.
void GrantTo(IDownloadThrottleable* requester, unsigned bytes) {
  requester->OnDownloadQuota(bytes);
}

void GrantTo(IUploadThrottleable* requester, unsigned bytes) {
  requester->OnUploadQuota(bytes);
}

// |limit| bytes per second over |elapsed_us| microseconds, truncated.
unsigned BudgetFor(unsigned limit, int64 elapsed_us) {
  // Multiplying before dividing keeps fractions of a second: 1000 bytes per second over 250000
  // microseconds gives 250. The callers pass at most two seconds, so the product stays far below
  // 2^64.
  const uint64 bytes = static_cast<uint64>(limit) * static_cast<uint64>(elapsed_us) /
                       static_cast<uint64>(base::Time::kMicrosecondsPerSecond);
  // A limit near 2^32 over more than one second does not fit an unsigned; the cap keeps it from
  // wrapping to a small budget.
  return static_cast<unsigned>(
      std::min<uint64>(bytes, std::numeric_limits<unsigned>::max()));
}

// Clears a direction's grant-pass mark on every way out of the pass.
class GrantingScope {
 public:
  explicit GrantingScope(bool* granting) : granting_(granting) { *granting_ = true; }
  ~GrantingScope() { *granting_ = false; }

 private:
  bool* granting_;

  DISALLOW_COPY_AND_ASSIGN(GrantingScope);
};

}  // namespace

BandwidthThrottle::BandwidthThrottle(Limits* limits)
    : limits_(limits), download_debt_(0), refilled_(false) {
  thread_checker_.DetachFromThread();
}

BandwidthThrottle::~BandwidthThrottle() {}

void BandwidthThrottle::Refill(base::TimeTicks now) {
  DCHECK(thread_checker_.CalledOnValidThread());
  // last_refill_ holds no real time yet. Measured from it, the first budget could be a full two
  // seconds' worth.
  if (!refilled_) {
    refilled_ = true;
    last_refill_ = now;
    return;
  }
  const int64 elapsed_us = std::min(
      std::max<int64>((now - last_refill_).InMicroseconds(), 0), kMaxRefillMicroseconds);
  // A download that began since the last refill is served for its own time.
  const int64 download_us =
      download_restarted_at_ > last_refill_
          ? std::min(std::max<int64>((now - download_restarted_at_).InMicroseconds(), 0),
                     elapsed_us)
          : elapsed_us;
  // Moved only now, because download_us compares the restart with the previous refill. With a
  // refill at 10.0 s, a restart at 10.8 s and this refill at 11.0 s, upload is paid for 1.0 s and
  // download for 0.2 s.
  last_refill_ = now;
  const unsigned limit = limits_->DownloadLimit();
  // Nothing is owed once there is no limit, and no more than the limit now
  // allows.
  download_debt_ = std::min(download_debt_, MaxDebt(limit));
  const unsigned download = BudgetFor(limit, download_us);
  // At a limit of 1000 with 300 owed, a full second repays 300 and leaves a quota of 700; a tenth
  // of a second gives 100, all of which goes to the debt. The quotas are assigned, not added to,
  // so unspent bytes end here.
  const uint64 repaid = std::min<uint64>(download, download_debt_);
  download_debt_ -= repaid;
  download_.quota = static_cast<unsigned>(download - repaid);
  upload_.quota = BudgetFor(limits_->UploadLimit(), elapsed_us);
}

void BandwidthThrottle::RestartDownloadBudget(base::TimeTicks now) {
  DCHECK(thread_checker_.CalledOnValidThread());
  download_.quota = 0;
  // Needs no reset later: once a refill has moved last_refill_ past this time, it no longer
  // counts.
  download_restarted_at_ = now;
}

void BandwidthThrottle::CutDownloadBudget(base::TimeTicks now) {
  DCHECK(thread_checker_.CalledOnValidThread());
  const unsigned limit = limits_->DownloadLimit();
  if (limit == 0)
    return;
  const int64 elapsed_us =
      refilled_ ? std::min(std::max<int64>((now - last_refill_).InMicroseconds(), 0),
                           kMaxRefillMicroseconds)
                : 0;
  // The minimum can only lower the quota. At a new limit of 100, half a second after the refill,
  // 800 left becomes 50, while 20 left stays 20.
  download_.quota = std::min(download_.quota, BudgetFor(limit, elapsed_us));
}

void BandwidthThrottle::GrantDownloadQuota() {
  DCHECK(thread_checker_.CalledOnValidThread());
  Grant(&download_, &Limits::DownloadLimit);
}

void BandwidthThrottle::GrantUploadQuota() {
  DCHECK(thread_checker_.CalledOnValidThread());
  Grant(&upload_, &Limits::UploadLimit);
}

void BandwidthThrottle::RequestDownloadBytes(IDownloadThrottleable* requester,
                                             unsigned bytes) {
  DCHECK(thread_checker_.CalledOnValidThread());
  Request(&download_, &Limits::DownloadLimit, requester, bytes);
}

void BandwidthThrottle::RequestSendBytes(IUploadThrottleable* requester, unsigned bytes) {
  DCHECK(thread_checker_.CalledOnValidThread());
  Request(&upload_, &Limits::UploadLimit, requester, bytes);
}

void BandwidthThrottle::CancelDownloadBytes(IDownloadThrottleable* requester) {
  DCHECK(thread_checker_.CalledOnValidThread());
  Cancel(&download_, requester);
}

void BandwidthThrottle::CancelSendBytes(IUploadThrottleable* requester) {
  DCHECK(thread_checker_.CalledOnValidThread());
  Cancel(&upload_, requester);
}

void BandwidthThrottle::ChargeDownloadBytes(unsigned bytes) {
  DCHECK(thread_checker_.CalledOnValidThread());
  const unsigned limit = limits_->DownloadLimit();
  if (limit == 0)
    return;
  // At a limit of 1000 with a quota of 200, a charge of 900 takes the 200 and leaves 700, of which
  // 500 is owed.
  const unsigned covered = std::min(bytes, download_.quota);
  download_.quota -= covered;
  download_debt_ = std::min(download_debt_ + (bytes - covered), MaxDebt(limit));
}

void BandwidthThrottle::RequestDownloadQuota(IDownloadThrottleable* requester,
                                             unsigned bytes) {
  DCHECK(thread_checker_.CalledOnValidThread());
  RequestQuota(&download_, &Limits::DownloadLimit, requester, bytes);
}

void BandwidthThrottle::RequestUploadQuota(IUploadThrottleable* requester,
                                           unsigned bytes) {
  DCHECK(thread_checker_.CalledOnValidThread());
  RequestQuota(&upload_, &Limits::UploadLimit, requester, bytes);
}

bool BandwidthThrottle::IsDownloadRequestQueued(IDownloadThrottleable* requester) const {
  DCHECK(thread_checker_.CalledOnValidThread());
  return IsQueued(download_, requester);
}

bool BandwidthThrottle::IsUploadRequestQueued(IUploadThrottleable* requester) const {
  DCHECK(thread_checker_.CalledOnValidThread());
  return IsQueued(upload_, requester);
}

void BandwidthThrottle::Clear() {
  DCHECK(thread_checker_.CalledOnValidThread());
  // Only the queues are emptied: quotas and debt stay and apply to the next request.
  download_.requests.clear();
  upload_.requests.clear();
}

template <typename Requester>
void BandwidthThrottle::Grant(Direction<Requester>* direction,
                              unsigned (Limits::*limit)()) {
  // A pass that runs already (this call comes from inside one of its
  // grants) serves whatever was queued meanwhile.
  if (direction->granting)
    return;
  GrantingScope scope(&direction->granting);
  while (!direction->requests.empty()) {
    typename Direction<Requester>::Request& front = direction->requests.front();
    // Copied out because pop_front destroys the entry that |front| refers to. Nothing reads
    // |front| after GrantTo, since the callback may cancel and remove it.
    Requester* const requester = front.requester;
    // Read on each turn, as a callback may have changed the limit. Once it is 0 the queue is paid
    // out in full, and the leftover quota is dropped so that a limit set later does not start with
    // it.
    if ((limits_->*limit)() == 0) {
      const unsigned owed = front.bytes;
      direction->requests.pop_front();
      direction->quota = 0;
      GrantTo(requester, owed);
      continue;
    }
    if (direction->quota == 0)
      return;
    if (direction->quota >= front.bytes) {
      const unsigned owed = front.bytes;
      direction->requests.pop_front();
      direction->quota -= owed;
      GrantTo(requester, owed);
    } else {
      // With a quota of 300 and 1000 wanted, 300 is granted and 700 stays at the front, keeping
      // its place for the next refill.
      const unsigned slice = direction->quota;
      front.bytes -= slice;
      direction->quota = 0;
      GrantTo(requester, slice);
    }
  }
}

template <typename Requester>
void BandwidthThrottle::Request(Direction<Requester>* direction,
                                unsigned (Limits::*limit)(),
                                Requester* requester,
                                unsigned bytes) {
  if ((limits_->*limit)() == 0) {
    GrantTo(requester, bytes);
    return;
  }
  // Inside a running pass the Grant call returns at once, and the outer loop reaches this entry in
  // its turn.
  direction->requests.push_back({requester, bytes});
  Grant(direction, limit);
}

template <typename Requester>
void BandwidthThrottle::RequestQuota(Direction<Requester>* direction,
                                     unsigned (Limits::*limit)(),
                                     Requester* requester,
                                     unsigned bytes) {
  if ((limits_->*limit)() == 0) {
    GrantTo(requester, bytes);
    return;
  }
  // With a quota of 300 and 1000 wanted, 300 is granted now and 700 queued, so one request can
  // lead to several callbacks. The quota is reduced before the callback, which may itself ask for
  // bytes.
  const unsigned take = std::min(bytes, direction->quota);
  direction->quota -= take;
  const unsigned rest = bytes - take;
  if (take > 0)
    GrantTo(requester, take);
  if (rest > 0)
    Request(direction, limit, requester, rest);
}

// static
template <typename Requester>
void BandwidthThrottle::Cancel(Direction<Requester>* direction, Requester* requester) {
  // May run from inside a grant: the pass looks up the front entry anew on each turn.
  direction->requests.remove_if(
      [requester](const typename Direction<Requester>::Request& request) {
        return request.requester == requester;
      });
}

// static
uint64 BandwidthThrottle::MaxDebt(unsigned limit) {
  // A limit of 0 gives 0, which is how Refill drops the debt once the limit is lifted.
  return BudgetFor(limit, kMaxDebtMicroseconds);
}

// static
template <typename Requester>
bool BandwidthThrottle::IsQueued(const Direction<Requester>& direction,
                                 Requester* requester) {
  for (const auto& request : direction.requests) {
    if (request.requester == requester)
      return true;
  }
  return false;
}
