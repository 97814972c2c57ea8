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
  // Between the workers and the I/O thread.
  std::mutex lock;
  std::condition_variable wake;
  std::deque<Job> jobs;
  std::map<uint64, Outcome> results;
  // Workers hashing pieces or gathering a pass; while one is, new checks
  // wait for it unless they would fill a pass of their own.
  int hashing = 0;
  // A worker is waiting for a pass to fill.
  bool gathering = false;
  bool stopping = false;
  bool closed = false;
  // A Deliver is posted and has not started yet.
  bool delivery_posted = false;
  std::vector<std::thread> threads;

  // I/O thread only.
  std::deque<OutcomeDone> waiting;
  uint64 next_sequence = 0;
  uint64 next_delivery = 0;

  void Work(boost::asio::io_service* io_service, const std::shared_ptr<Shared>& self);
  static void Deliver(const std::shared_ptr<Shared>& shared);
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
      shared_(std::make_shared<Shared>()),
      workers_(std::max(workers, 1)) {}

PieceChecker::~PieceChecker() {
  {
    std::lock_guard<std::mutex> hold(shared_->lock);
    shared_->stopping = true;
    shared_->closed = true;
    shared_->jobs.clear();
  }
  shared_->wake.notify_all();
  for (std::thread& thread : shared_->threads)
    thread.join();
  shared_->threads.clear();
  shared_->waiting.clear();
}

size_t PieceChecker::pending() const {
  return shared_->waiting.size();
}

size_t PieceChecker::checks_at_once() const {
  return 2 * static_cast<size_t>(workers_) * base::MD5LaneCount();
}

void PieceChecker::StartWorkers() {
  for (int i = 0; i < workers_; ++i) {
    std::shared_ptr<Shared> shared = shared_;
    boost::asio::io_service* io_service = &io_service_;
    shared_->threads.emplace_back(
        [shared, io_service] { shared->Work(io_service, shared); });
  }
}

void PieceChecker::Check(std::shared_ptr<const File> file,
                         uint64 offset,
                         uint32 size,
                         const std::string& digest,
                         Done done) {
  DCHECK(thread_checker_.CalledOnValidThread());
  Enqueue(std::move(file), nullptr, offset, size, digest,
          [done](Outcome outcome) { done(outcome == Outcome::kMatched); });
}

void PieceChecker::CheckFile(std::shared_ptr<const File> file,
                             uint64 offset,
                             uint32 size,
                             const std::string& digest,
                             OutcomeDone done) {
  DCHECK(thread_checker_.CalledOnValidThread());
  Enqueue(std::move(file), nullptr, offset, size, digest, std::move(done));
}

void PieceChecker::Check(std::shared_ptr<const Bytes> bytes,
                         uint32 size,
                         const std::string& digest,
                         Done done) {
  DCHECK(thread_checker_.CalledOnValidThread());
  if (bytes && bytes->size() < size)
    bytes.reset();  // checked as nothing read: a mismatch
  Enqueue(nullptr, std::move(bytes), 0, size, digest,
          [done](Outcome outcome) { done(outcome == Outcome::kMatched); });
}

void PieceChecker::Enqueue(std::shared_ptr<const File> file,
                           std::shared_ptr<const Bytes> bytes,
                           uint64 offset,
                           uint32 size,
                           const std::string& digest,
                           OutcomeDone done) {
  if (shared_->threads.empty())
    StartWorkers();
  shared_->waiting.push_back(std::move(done));
  bool wake;
  {
    std::lock_guard<std::mutex> hold(shared_->lock);
    shared_->jobs.push_back(Job{shared_->next_sequence++, std::move(bytes),
                                std::move(file), offset, size, digest});
    // Pieces that wait for a busy worker are hashed together in its next
    // pass, which costs less processor time than hashing each alone.
    wake = shared_->hashing == 0 || shared_->jobs.size() >= base::MD5LaneCount();
  }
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
      return stopping || jobs.size() >= lanes || (!jobs.empty() && !gathering);
    });
    if (stopping)
      return;
    if (jobs.size() < lanes) {
      // A full pass costs about what one piece hashed alone does: wait a
      // little for more. New checks meanwhile wake nobody else unless they
      // fill a pass.
      gathering = true;
      ++hashing;
      wake.wait_for(hold, kGatherTime,
                    [this, lanes] { return stopping || jobs.size() >= lanes; });
      --hashing;
      gathering = false;
      if (stopping)
        return;
      if (jobs.empty())  // another worker took them
        continue;
    }
    // As many waiting pieces as the MD5 lanes take at once.
    const size_t take = std::min(jobs.size(), lanes);
    for (size_t i = 0; i < take; ++i) {
      pass.push_back(std::move(jobs.front()));
      jobs.pop_front();
    }
    // What is left waits for the next gatherer.
    if (!jobs.empty())
      wake.notify_one();
    ++hashing;
    hold.unlock();

    CheckPieces(pass, &buffers, &outcomes);
    sequences.clear();
    for (const Job& job : pass)
      sequences.push_back(job.sequence);
    pass.clear();  // the files and bytes go

    hold.lock();
    --hashing;
    if (closed)
      continue;
    for (size_t i = 0; i < sequences.size(); ++i)
      results.emplace(sequences[i], outcomes[i]);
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
  for (;;) {
    Outcome outcome;
    {
      std::lock_guard<std::mutex> hold(shared->lock);
      if (shared->closed)
        return;
      auto it = shared->results.find(shared->next_delivery);
      if (it == shared->results.end())
        return;
      outcome = it->second;
      shared->results.erase(it);
      ++shared->next_delivery;
    }
    OutcomeDone done = std::move(shared->waiting.front());
    shared->waiting.pop_front();
    done(outcome);
  }
}
