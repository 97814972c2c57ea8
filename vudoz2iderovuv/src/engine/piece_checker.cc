#include "engine/piece_checker.h"

#include <sched.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "base/md5.h"
#include "base/md5_lanes.h"
#include "base/threading/platform_thread.h"
#include "platform/shared_file.h"

namespace {

struct Job {
  uint64 sequence;
  // The piece as it arrived or, without it, the file to read it from.
  std::shared_ptr<const PieceChecker::Bytes> bytes;
  std::shared_ptr<const PieceChecker::File> file;
  uint64 offset;
  uint32 size;
  std::string digest;
};

// Whether |digest| is the kDigestLength hexadecimal digits at |hex|, in
// either case.
bool DigestIs(const base::MD5Digest& digest, const char* hex) {
  const std::string md5 = base::MD5DigestToHex(digest);
  return strncasecmp(md5.data(), hex, PieceChecker::kDigestLength) == 0;
}

// How long a worker with fewer checks than lanes waits for more: a pass hashes
// all its lanes in about the time one piece takes alone, so a piece hashed
// alone costs several times its share of a full pass. At 500 MB/s a pass of
// eight 256 KiB pieces fills in 4 ms.
const std::chrono::milliseconds kGatherTime(4);

typedef PieceChecker::Outcome Outcome;

// Sets outcomes[i] to the result of jobs[i]: the pieces' digests are computed
// together, several per instruction. Pieces read from files go to |buffers|,
// one per job, kept for the next pass.
void CheckPieces(const std::vector<Job>& jobs,
                 std::vector<PieceChecker::Bytes>* buffers,
                 std::vector<Outcome>* outcomes) {
  outcomes->assign(jobs.size(), Outcome::kMismatched);
  if (buffers->size() < jobs.size())
    buffers->resize(jobs.size());
  std::vector<base::StringSlice> pieces;
  std::vector<size_t> checked;  // the job of each piece
  for (size_t i = 0; i < jobs.size(); ++i) {
    const Job& job = jobs[i];
    if (job.digest.size() != PieceChecker::kDigestLength || job.size == 0)
      continue;  // nothing to compare with: a mismatch
    const unsigned char* data = nullptr;
    size_t size = 0;
    if (job.bytes) {
      data = job.bytes->data();
      size = job.size;
    } else if (job.file) {
      PieceChecker::Bytes& buffer = (*buffers)[i];
      if (buffer.size() < job.size)
        buffer.resize(job.size);
      const int64 read =
          platform::ReadFileAt(job.file->fd(), job.offset, buffer.data(), job.size);
      if (read < 0) {
        // Not a statement about the piece's bytes: the file failed.
        (*outcomes)[i] = Outcome::kUnreadable;
        continue;
      }
      if (read == 0)
        continue;
      data = buffer.data();
      size = static_cast<size_t>(read);
    } else {
      continue;
    }
    pieces.push_back(base::StringSlice(reinterpret_cast<const char*>(data), size));
    checked.push_back(i);
  }
  std::vector<base::MD5Digest> digests(pieces.size());
  base::MD5SumMany(pieces.data(), pieces.size(), digests.data());
  for (size_t j = 0; j < checked.size(); ++j)
    if (DigestIs(digests[j], jobs[checked[j]].digest.data()))
      (*outcomes)[checked[j]] = Outcome::kMatched;
}

}  // namespace

struct PieceChecker::Shared {
  // The checks of one kind: the download's own pieces, or the re-checks of
  // a resumed file. Each kind's results come back in the order of its
  // checks.
  struct Kind {
    // Under |lock|.
    std::deque<Job> jobs;
    std::map<uint64, Outcome> results;
    // Workers hashing pieces of this kind or gathering a pass of them.
    int hashing = 0;
    // I/O thread only.
    std::deque<OutcomeDone> waiting;
    uint64 next_sequence = 0;
    uint64 next_delivery = 0;
  };

  explicit Shared(int workers) : workers(workers) {}

  // Whether a worker may take a pass of |kind| now: the download's own
  // pieces go on as long as fewer than |workers| hash them; re-checks only
  // while fewer than |workers| hash anything. With fewer than a pass waiting, only a
  // worker that gathers takes them.
  bool OwnReady(size_t lanes) const {
    return !own.jobs.empty() && own.hashing < workers &&
           (own.jobs.size() >= lanes || !gathering);
  }
  bool RecheckReady(size_t lanes) const {
    return !rechecks.jobs.empty() && own.hashing + rechecks.hashing < workers &&
           (rechecks.jobs.size() >= lanes || !gathering);
  }

  const int workers;
  // Between the workers and the I/O thread.
  std::mutex lock;
  // Idle workers wait here; the worker that gathers waits on |gathered|.
  std::condition_variable wake;
  std::condition_variable gathered;
  Kind own;
  Kind rechecks;
  // A worker is waiting for a pass of this kind to fill.
  Kind* gathering = nullptr;
  bool stopping = false;
  bool closed = false;
  // A Deliver is posted and has not started yet.
  bool delivery_posted = false;
  std::vector<std::thread> threads;

  void Work(boost::asio::io_service* io_service, const std::shared_ptr<Shared>& self);
  static void Deliver(const std::shared_ptr<Shared>& shared);
  // Hands over the results of |kind| ready in order; false once closed.
  static bool DeliverKind(const std::shared_ptr<Shared>& shared, Kind* kind);
};

const size_t PieceChecker::kDigestLength;
const int PieceChecker::kMostDefaultWorkers;

// static
bool PieceChecker::DigestMatches(const void* data, size_t size, const char* digest) {
  if (size == 0)
    return false;
  base::MD5Digest md5;
  base::MD5Sum(data, size, &md5);
  return DigestIs(md5, digest);
}

PieceChecker::File::~File() {
  if (fd_ >= 0)
    close(fd_);
}

// static
int PieceChecker::DefaultWorkerCount() {
  // The processors this process may run on.
  cpu_set_t set;
  int processors = 0;
  if (sched_getaffinity(0, sizeof(set), &set) == 0)
    processors = CPU_COUNT(&set);
  if (processors <= 0)
    processors = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(1, std::min(processors - 1, kMostDefaultWorkers));
}

PieceChecker::PieceChecker(boost::asio::io_service& io_service, int workers)
    : io_service_(io_service),
      shared_(std::make_shared<Shared>(std::max(workers, 1))),
      workers_(std::max(workers, 1)) {}

PieceChecker::~PieceChecker() {
  {
    std::lock_guard<std::mutex> hold(shared_->lock);
    shared_->stopping = true;
    shared_->closed = true;
    shared_->own.jobs.clear();
    shared_->rechecks.jobs.clear();
  }
  shared_->wake.notify_all();
  shared_->gathered.notify_all();
  for (std::thread& thread : shared_->threads)
    thread.join();
  shared_->threads.clear();
  shared_->own.waiting.clear();
  shared_->rechecks.waiting.clear();
}

size_t PieceChecker::pending() const {
  return shared_->own.waiting.size() + shared_->rechecks.waiting.size();
}

size_t PieceChecker::rechecks_pending() const {
  return shared_->rechecks.waiting.size();
}

size_t PieceChecker::checks_at_once() const {
  return 2 * static_cast<size_t>(workers_) * base::MD5LaneCount();
}

void PieceChecker::StartWorkers() {
  // One thread more than the workers: re-checks keep at most |workers_|
  // busy, so that a piece of the download always finds a thread that no
  // slow disk holds.
  for (int i = 0; i < workers_ + 1; ++i) {
    std::shared_ptr<Shared> shared = shared_;
    boost::asio::io_service* io_service = &io_service_;
    shared_->threads.emplace_back([shared, io_service] {
      base::PlatformThread::SetName("zarnith3 check");
      shared->Work(io_service, shared);
    });
  }
}

void PieceChecker::Check(std::shared_ptr<const File> file,
                         uint64 offset,
                         uint32 size,
                         const std::string& digest,
                         Done done) {
  DCHECK(thread_checker_.CalledOnValidThread());
  Enqueue(false, std::move(file), nullptr, offset, size, digest,
          [done](Outcome outcome) { done(outcome == Outcome::kMatched); });
}

void PieceChecker::CheckFile(std::shared_ptr<const File> file,
                             uint64 offset,
                             uint32 size,
                             const std::string& digest,
                             OutcomeDone done) {
  DCHECK(thread_checker_.CalledOnValidThread());
  Enqueue(false, std::move(file), nullptr, offset, size, digest, std::move(done));
}

void PieceChecker::Recheck(std::shared_ptr<const File> file,
                           uint64 offset,
                           uint32 size,
                           const std::string& digest,
                           OutcomeDone done) {
  DCHECK(thread_checker_.CalledOnValidThread());
  Enqueue(true, std::move(file), nullptr, offset, size, digest, std::move(done));
}

void PieceChecker::Check(std::shared_ptr<const Bytes> bytes,
                         uint32 size,
                         const std::string& digest,
                         Done done) {
  DCHECK(thread_checker_.CalledOnValidThread());
  if (bytes && bytes->size() < size)
    bytes.reset();  // checked as nothing read: a mismatch
  Enqueue(false, nullptr, std::move(bytes), 0, size, digest,
          [done](Outcome outcome) { done(outcome == Outcome::kMatched); });
}

void PieceChecker::Enqueue(bool recheck,
                           std::shared_ptr<const File> file,
                           std::shared_ptr<const Bytes> bytes,
                           uint64 offset,
                           uint32 size,
                           const std::string& digest,
                           OutcomeDone done) {
  if (shared_->threads.empty())
    StartWorkers();
  Shared::Kind& kind = recheck ? shared_->rechecks : shared_->own;
  kind.waiting.push_back(std::move(done));
  const uint64 sequence = kind.next_sequence++;
  bool wake = false;
  bool wake_gatherer = false;
  {
    std::lock_guard<std::mutex> hold(shared_->lock);
    kind.jobs.push_back(
        Job{sequence, std::move(bytes), std::move(file), offset, size, digest});
    const size_t lanes = base::MD5LaneCount();
    if (shared_->gathering == &kind) {
      // The gatherer takes them once they fill its pass.
      wake_gatherer = kind.jobs.size() == lanes;
    } else if (!recheck) {
      // Pieces that wait for a busy worker are hashed together in its next
      // pass, which costs less processor time than hashing each alone. A
      // piece of the download ends a gathering of re-checks.
      wake_gatherer = shared_->gathering && kind.jobs.size() == 1;
      wake = !shared_->gathering && (kind.hashing == 0 || kind.jobs.size() >= lanes);
    } else {
      wake = shared_->RecheckReady(lanes);
    }
  }
  if (wake_gatherer)
    shared_->gathered.notify_one();
  if (wake)
    shared_->wake.notify_one();
}

void PieceChecker::Shared::Work(boost::asio::io_service* io_service,
                                const std::shared_ptr<Shared>& self) {
  std::vector<Bytes> buffers;
  std::vector<Job> pass;
  std::vector<uint64> sequences;
  std::vector<Outcome> outcomes;
  std::unique_lock<std::mutex> hold(lock);
  for (;;) {
    const size_t lanes = base::MD5LaneCount();
    // One worker at a time gathers a pass; the others take only full ones.
    wake.wait(hold, [this, lanes] {
      return stopping || OwnReady(lanes) || RecheckReady(lanes);
    });
    if (stopping)
      return;
    // The download's pieces first.
    Kind* kind = OwnReady(lanes) ? &own : &rechecks;
    if (kind->jobs.size() < lanes) {
      // A full pass costs about what one piece hashed alone does: wait a
      // little for more. New checks meanwhile wake nobody else unless they
      // fill a pass; a piece of the download ends a gathering of re-checks.
      gathering = kind;
      ++kind->hashing;
      gathered.wait_for(hold, kGatherTime, [this, kind, lanes] {
        return stopping || kind->jobs.size() >= lanes ||
               (kind == &rechecks && !own.jobs.empty() && own.hashing < workers);
      });
      --kind->hashing;
      gathering = nullptr;
      if (stopping)
        return;
      if (kind == &rechecks && !own.jobs.empty() && own.hashing < workers)
        kind = &own;
      if (kind->jobs.empty()) {  // another worker took them
        if (OwnReady(lanes) || RecheckReady(lanes))
          wake.notify_one();
        continue;
      }
    }
    // As many waiting pieces as the MD5 lanes take at once.
    const size_t take = std::min(kind->jobs.size(), lanes);
    for (size_t i = 0; i < take; ++i) {
      pass.push_back(std::move(kind->jobs.front()));
      kind->jobs.pop_front();
    }
    ++kind->hashing;
    // What is left waits for the next gatherer.
    if (OwnReady(lanes) || RecheckReady(lanes))
      wake.notify_one();
    hold.unlock();

    CheckPieces(pass, &buffers, &outcomes);
    sequences.clear();
    for (const Job& job : pass)
      sequences.push_back(job.sequence);
    pass.clear();  // the files and bytes go

    hold.lock();
    --kind->hashing;
    if (closed)
      continue;
    for (size_t i = 0; i < sequences.size(); ++i)
      kind->results.emplace(sequences[i], outcomes[i]);
    // One delivery on its way takes every result there by the time it runs:
    // the I/O thread is woken once for a burst of results.
    if (delivery_posted)
      continue;
    delivery_posted = true;
    std::weak_ptr<Shared> weak = self;
    io_service->post([weak] {
      if (std::shared_ptr<Shared> shared = weak.lock())
        Deliver(shared);
    });
  }
}

// static
void PieceChecker::Shared::Deliver(const std::shared_ptr<Shared>& shared) {
  {
    std::lock_guard<std::mutex> hold(shared->lock);
    shared->delivery_posted = false;
  }
  if (DeliverKind(shared, &shared->own))
    DeliverKind(shared, &shared->rechecks);
}

// static
bool PieceChecker::Shared::DeliverKind(const std::shared_ptr<Shared>& shared,
                                       Kind* kind) {
  for (;;) {
    Outcome outcome;
    {
      std::lock_guard<std::mutex> hold(shared->lock);
      if (shared->closed)
        return false;
      auto it = kind->results.find(kind->next_delivery);
      if (it == kind->results.end())
        return true;
      outcome = it->second;
      kind->results.erase(it);
      ++kind->next_delivery;
    }
    OutcomeDone done = std::move(kind->waiting.front());
    kind->waiting.pop_front();
    done(outcome);
  }
}
