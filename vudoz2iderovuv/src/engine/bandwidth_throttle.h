// BandwidthThrottle: the engine's byte budgets for reading from the network
// and for sending to peers, and the queues of requesters waiting for them.
//
// Readers and senders do not read or send on their own: they ask for a
// number of bytes and act when bytes are granted to them (OnDownloadQuota,
// OnUploadQuota). Ten times a second the engine refills each budget from the
// time since the previous refill and the limit (bytes per second; 0 is no limit:
// everything is granted at once and no budget applies); waiting requests are
// served in arrival order, a request being split when the budget runs short.
// Nothing carries over from one refill's budget to the next, and a budget
// held while nothing downloaded does not serve a download that begins: it
// gets the limit's worth for the time since it began (RestartDownloadBudget),
// as a download does in the engine's first second; nor does a budget granted
// at a limit since lowered (CutDownloadBudget). The exception is bytes
// taken without asking (ChargeDownloadBytes): what the budget did not cover
// is owed and paid from the refills that follow, up to half a second of the
// limit (kMaxDebtMicroseconds); the rest is given up, so that the refill a
// second later grants again however much was taken.
//
// A grant is a plain call, possibly from inside the request itself. A
// requester may ask for more, cancel, or change a limit from inside its grant:
// the budget and queue are updated before each grant call, and a request made
// while grants are being handed out joins the queue and is served by the pass
// that runs. A requester cancels its waiting requests before it goes away:
// the queues hold raw pointers.
//
// One thread (the engine's I/O thread); no lock.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINE_BANDWIDTH_THROTTLE_H_
#define VUDOZ2IDEROVUV_SRC_ENGINE_BANDWIDTH_THROTTLE_H_

#include <list>

#include "base/basictypes.h"
#include "base/threading/thread_checker.h"
#include "base/time.h"
#include "engine/throttleable.h"

class BandwidthThrottle {
 public:
  // Where the limits come from, in bytes per second (0: no limit). Read anew
  // at every decision.
  class Limits {
   public:
    virtual unsigned DownloadLimit() = 0;
    virtual unsigned UploadLimit() = 0;

   protected:
    virtual ~Limits() {}
  };

  // The most time one refill pays for. A refill after a longer pause (a
  // stalled thread) grants no more than this much time's worth, and a clock
  // that went back grants nothing.
  static constexpr int64 kMaxRefillMicroseconds = 2 * base::Time::kMicrosecondsPerSecond;
  // The most download budget ever owed, as time at the limit: bytes charged
  // beyond it are not paid for. Below a second, so that a refill a second
  // after any charge grants at least half of the limit.
  static constexpr int64 kMaxDebtMicroseconds = base::Time::kMicrosecondsPerSecond / 2;

  // |limits| must outlive the throttle.
  explicit BandwidthThrottle(Limits* limits);
  ~BandwidthThrottle();

  // The budgets become the limits times the time since the previous refill
  // (at most kMaxRefillMicroseconds, truncated to whole bytes, at most
  // 2^32 - 1). The first refill only notes |now|: both budgets stay as they
  // are until the next one. What is owed (at most kMaxDebtMicroseconds at
  // the limit now) is paid from the download budget first.
  void Refill(base::TimeTicks now);

  // Downloading begins at |now| after a spell without (the first task
  // starts): the download budget held for the time before is dropped, and
  // the next refill grants the time since |now| only. What is owed stays.
  void RestartDownloadBudget(base::TimeTicks now);

  // The download limit was lowered at |now|: what is left of the download
  // budget, granted at the old limit, becomes at most the limit now's worth
  // of the time since the last refill (nothing before the first refill).
  // The next refill grants the new limit as usual.
  void CutDownloadBudget(base::TimeTicks now);

  // Serve the waiting requests from the budget, in arrival order.
  void GrantDownloadQuota();
  void GrantUploadQuota();

  // Without a limit: grants |bytes| at once. Otherwise queues them behind the
  // waiting requests and serves the queue.
  void RequestDownloadBytes(IDownloadThrottleable* requester, unsigned bytes);
  void RequestSendBytes(IUploadThrottleable* requester, unsigned bytes);
  // Drops every waiting request of |requester|; nothing is granted.
  void CancelDownloadBytes(IDownloadThrottleable* requester);
  void CancelSendBytes(IUploadThrottleable* requester);

  // |bytes| were read without a grant (they had arrived already, and were
  // kept rather than thrown away): taken from this second's budget, and what
  // it does not cover from the next refills, owing at most
  // kMaxDebtMicroseconds at the limit in all (the rest is given up). Nothing
  // without a limit.
  void ChargeDownloadBytes(unsigned bytes);

  // Grants what this second's budget allows at once, ahead of the waiting
  // requests, and queues the rest behind them (everything at once without a
  // limit).
  void RequestDownloadQuota(IDownloadThrottleable* requester, unsigned bytes);
  void RequestUploadQuota(IUploadThrottleable* requester, unsigned bytes);

  bool IsDownloadRequestQueued(IDownloadThrottleable* requester) const;
  bool IsUploadRequestQueued(IUploadThrottleable* requester) const;

  // Forgets every waiting request without granting anything.
  void Clear();

  // Hands the throttle to another thread (the engine's host once the I/O
  // thread has ended): the next thread that uses it keeps it.
  void DetachFromThread() { thread_checker_.DetachFromThread(); }

  unsigned download_quota() const { return download_.quota; }
  uint64 download_debt() const { return download_debt_; }
  unsigned upload_quota() const { return upload_.quota; }
  size_t download_request_count() const { return download_.requests.size(); }
  size_t upload_request_count() const { return upload_.requests.size(); }

 private:
  // One direction: its budget, its queue and whether a grant pass runs.
  template <typename Requester>
  struct Direction {
    struct Request {
      Requester* requester;
      unsigned bytes;  // still owed
    };

    Direction() : quota(0), granting(false) {}

    unsigned quota;
    std::list<Request> requests;
    bool granting;
  };

  template <typename Requester>
  void Grant(Direction<Requester>* direction, unsigned (Limits::*limit)());
  template <typename Requester>
  void Request(Direction<Requester>* direction,
               unsigned (Limits::*limit)(),
               Requester* requester,
               unsigned bytes);
  template <typename Requester>
  void RequestQuota(Direction<Requester>* direction,
                    unsigned (Limits::*limit)(),
                    Requester* requester,
                    unsigned bytes);
  template <typename Requester>
  static void Cancel(Direction<Requester>* direction, Requester* requester);
  // What may be owed at |limit| bytes per second.
  static uint64 MaxDebt(unsigned limit);

  template <typename Requester>
  static bool IsQueued(const Direction<Requester>& direction, Requester* requester);

  Limits* limits_;
  Direction<IDownloadThrottleable> download_;
  Direction<IUploadThrottleable> upload_;
  // Download bytes charged beyond the budget, not paid back yet; at most
  // MaxDebt().
  uint64 download_debt_;
  bool refilled_;
  base::TimeTicks last_refill_;
  // When RestartDownloadBudget was last called: after the last refill, the
  // next refill's download budget is for the time since then.
  base::TimeTicks download_restarted_at_;
  // The engine makes the throttle on the host's thread: it belongs to the
  // first thread that uses it.
  base::ThreadChecker thread_checker_;

  DISALLOW_COPY_AND_ASSIGN(BandwidthThrottle);
};

#endif  // VUDOZ2IDEROVUV_SRC_ENGINE_BANDWIDTH_THROTTLE_H_
