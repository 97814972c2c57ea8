#include "engine/file_writer.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "base/logging.h"
#include "base/threading/platform_thread.h"
#include "engineBlockLayout.h"
#include "engineMemoryMapFile.h"

namespace {

// The size of the buffers kept for the copies: one block (the copies are of
// single blocks, a short last block included; a larger one gets a buffer of
// its own size).
const size_t kKeptBuffer = kBlockSize;

size_t BufferSizeFor(size_t size) {
  return std::max(size, kKeptBuffer);
}

}  // namespace

class FileWriter::File {
 public:
  File(std::shared_ptr<Queue> queue, int fd, Failed failed)
      : queue_(std::move(queue)), fd_(fd), failed_(std::move(failed)) {}
  ~File() {
    if (fd_ >= 0)
      close(fd_);
  }

  const std::shared_ptr<Queue>& queue() const { return queue_; }
  int fd() const { return fd_; }
  platform::ErrorCode error() const { return error_.load(std::memory_order_acquire); }
  uint64 failed_write() const { return failed_write_.load(std::memory_order_acquire); }
  void Fail(uint64 number, platform::ErrorCode code) {
    failed_write_.store(number, std::memory_order_relaxed);
    error_.store(code, std::memory_order_release);
  }
  const Failed& failed() const { return failed_; }

 private:
  const std::shared_ptr<Queue> queue_;
  const int fd_;
  const Failed failed_;
  std::atomic<platform::ErrorCode> error_{platform::kErrorSuccess};
  std::atomic<uint64> failed_write_{0};

  DISALLOW_COPY_AND_ASSIGN(File);
};

struct FileWriter::Job {
  uint64 number = 0;
  std::shared_ptr<File> file;
  uint64 offset = 0;
  // The copy, or the caller's bytes at |data| kept by |owner|.
  std::vector<unsigned char> bytes;
  // What the job counts against its queue's bound: its copy's buffer (the
  // buffer of an owner counts in Queue::owners).
  size_t room = 0;
  std::shared_ptr<const void> owner;
  const void* data = nullptr;
  uint32 size = 0;
  bool reserve = false;
  // A job of Run instead of a write.
  std::function<void()> work;
  std::function<void()> done;
  // Work of RunAfterWrites: work run soon goes ahead of it.
  bool after_writes = false;
};

// What the writer and every queue's thread share; a thread let go at the
// writer's end keeps it.
struct FileWriter::Shared {
  Shared(boost::asio::io_service* service, size_t most)
      : most_bytes_queued(most), io_service(service) {}

  // Posts |handler| to the I/O thread while the writer lives; |mutex| held.
  template <typename Handler>
  void Post(Handler&& handler) {
    if (io_service)
      boost::asio::post(*io_service, std::forward<Handler>(handler));
  }

  std::vector<unsigned char> TakeBuffer(size_t size) {
    if (size != kKeptBuffer || kept_buffers.empty())
      return std::vector<unsigned char>(size);
    std::vector<unsigned char> bytes = std::move(kept_buffers.back());
    kept_buffers.pop_back();
    return bytes;
  }

  void RecycleBuffer(std::vector<unsigned char> bytes) {
    // As many as a queue holds at most.
    if (bytes.size() == kKeptBuffer &&
        kept_buffers.size() * kKeptBuffer < most_bytes_queued)
      kept_buffers.push_back(std::move(bytes));
  }

  const size_t most_bytes_queued;
  std::mutex mutex;
  // WaitFor waits here for a write and Drain for the queues.
  std::condition_variable progress;
  int progress_waiters = 0;
  // Null once the writer ended.
  boost::asio::io_service* io_service;
  uint64 last_number = 0;
  // Every queue made; a queue that holds work is kept by its thread.
  std::vector<std::weak_ptr<Queue>> queues;
  bool stopping = false;
  // Since when the writer's end waits, once it does.
  bool draining = false;
  std::chrono::steady_clock::time_point drain_began;
  std::vector<std::vector<unsigned char>> kept_buffers;
};

class FileWriter::Queue : public std::enable_shared_from_this<FileWriter::Queue> {
 public:
  Queue(std::shared_ptr<Shared> shared_state, std::function<void()> room_came)
      : shared(std::move(shared_state)), room(std::move(room_came)) {}
  ~Queue() {
    // Only a thread let go, or one on its way out, is left here.
    if (thread.joinable())
      thread.detach();
  }

  // The queue's state, guarded by shared->mutex but for |made|.
  const std::shared_ptr<Shared> shared;
  const std::function<void()> room;
  std::deque<Job> jobs;
  // The writer waits here for work.
  std::condition_variable work;
  // The buffers' sizes of the queued copies and of the owners they read.
  size_t bytes_queued = 0;
  // Each owner whose bytes are queued: its buffer's size, counted once
  // until the last of its jobs is made, and its jobs queued.
  struct Owner {
    size_t room = 0;
    size_t jobs = 0;
  };
  std::unordered_map<const void*, Owner> owners;
  uint64 last_number = 0;
  // The job its thread is making or letting go of, 0 while none.
  uint64 busy = 0;
  std::atomic<uint64> made{0};
  // When the queue last made a job, or got work while it had none.
  std::chrono::steady_clock::time_point last_progress;
  // A thread serves the queue (|thread|, until it ends).
  bool served = false;
  bool writer_waiting = false;
  // Full() said so: |room| runs once the queue is below its read-ahead.
  bool room_wanted = false;
  // The disk's pace: the bytes of the writes made and the time their
  // system calls took, over the period being measured, and the pace of the
  // last whole period (bytes a second, 0 while none was measured).
  uint64 pace_bytes = 0;
  std::chrono::steady_clock::duration pace_time{};
  double bytes_per_second = 0;
  std::thread thread;

  bool idle() const { return jobs.empty() && busy == 0; }
  // What its readers may have read ahead of its disk: a few seconds of the
  // disk's pace (at least kLeastReadAhead), at most half the bound; until
  // the first write was made, kLeastReadAhead.
  size_t ReadAhead() const {
    const size_t half = shared->most_bytes_queued / 2;
    double pace = bytes_per_second;
    if (pace <= 0 && pace_time.count() > 0) {
      pace = static_cast<double>(pace_bytes) /
             std::chrono::duration<double>(pace_time).count();
    }
    const double ahead = pace * FileWriter::kReadAheadSeconds;
    if (ahead >= static_cast<double>(half))
      return half;
    return std::min(std::max(static_cast<size_t>(ahead), kLeastReadAhead), half);
  }
  // A measured write: the pace is kept up to date.
  void Paced(uint32 size, std::chrono::steady_clock::duration took) {
    pace_bytes += size;
    pace_time += took;
    if (pace_time < kPacePeriod)
      return;
    bytes_per_second = static_cast<double>(pace_bytes) /
                       std::chrono::duration<double>(pace_time).count();
    pace_bytes = 0;
    pace_time = {};
  }
  // The writing time of a pace measured (until the first period's end, the
  // pace so far counts).
  static constexpr std::chrono::milliseconds kPacePeriod{1000};
  // The number of the first job not made yet, 0 with none (a job run soon
  // may have gone ahead of writes queued before it).
  uint64 first_unmade() const {
    uint64 first = busy;
    for (const Job& job : jobs) {
      if (first == 0 || job.number < first)
        first = job.number;
    }
    return first;
  }

  DISALLOW_COPY_AND_ASSIGN(Queue);
};

namespace {

// How long a queue's thread waits for more work before it ends.
const auto kIdleThread = std::chrono::seconds(2);

}  // namespace

FileWriter::FileWriter(boost::asio::io_service& io_service, size_t most_bytes_queued)
    : shared_(std::make_shared<Shared>(&io_service,
                                       std::max<size_t>(most_bytes_queued, kKeptBuffer))),
      default_queue_(NewQueue()) {}

FileWriter::~FileWriter() {
  Drain(kStopWait);
  std::vector<std::thread> ending;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stopping = true;
    // A thread let go posts nothing from now on.
    shared_->io_service = nullptr;
    for (const std::weak_ptr<Queue>& weak : shared_->queues) {
      std::shared_ptr<Queue> queue = weak.lock();
      if (!queue)
        continue;
      queue->work.notify_one();
      // The threads of empty queues end now; one still at work is let go.
      if (queue->idle() && queue->thread.joinable())
        ending.push_back(std::move(queue->thread));
    }
  }
  for (std::thread& thread : ending)
    thread.join();
}

std::shared_ptr<FileWriter::Queue> FileWriter::NewQueue(std::function<void()> room) {
  auto queue = std::make_shared<Queue>(shared_, std::move(room));
  std::lock_guard<std::mutex> lock(shared_->mutex);
  std::vector<std::weak_ptr<Queue>>& queues = shared_->queues;
  queues.erase(
      std::remove_if(queues.begin(), queues.end(),
                     [](const std::weak_ptr<Queue>& weak) { return weak.expired(); }),
      queues.end());
  queues.push_back(queue);
  return queue;
}

std::shared_ptr<FileWriter::File> FileWriter::Open(int fd, Failed failed) {
  return Open(default_queue_, fd, std::move(failed));
}

std::shared_ptr<FileWriter::File> FileWriter::Open(const std::shared_ptr<Queue>& queue,
                                                   int fd,
                                                   Failed failed) {
  DCHECK(queue && queue->shared == shared_);
  return std::make_shared<File>(queue, fd, std::move(failed));
}

platform::ErrorCode FileWriter::error(const File& file) {
  return file.error();
}

uint64 FileWriter::failed_write(const File& file) {
  // Stored before the error, which is read first.
  return file.error() != platform::kErrorSuccess ? file.failed_write() : 0;
}

uint64 FileWriter::made(const Queue& queue) {
  return queue.made.load(std::memory_order_acquire);
}

uint64 FileWriter::queued(const Queue& queue) {
  std::lock_guard<std::mutex> lock(queue.shared->mutex);
  return queue.last_number;
}

bool FileWriter::Full(Queue* queue) {
  std::lock_guard<std::mutex> lock(queue->shared->mutex);
  if (queue->bytes_queued < queue->ReadAhead())
    return false;
  queue->room_wanted = true;
  return true;
}

void FileWriter::WaitFor(const Queue& queue, uint64 number) {
  if (queue.made.load(std::memory_order_acquire) >= number)
    return;
  Shared& shared = *queue.shared;
  std::unique_lock<std::mutex> lock(shared.mutex);
  ++shared.progress_waiters;
  shared.progress.wait(lock, [&queue, number] {
    return queue.made.load(std::memory_order_acquire) >= number;
  });
  --shared.progress_waiters;
}

uint64 FileWriter::made() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  // Every write before the first one still queued in any queue was made.
  uint64 made = shared_->last_number;
  for (const std::weak_ptr<Queue>& weak : shared_->queues) {
    std::shared_ptr<Queue> queue = weak.lock();
    if (queue && !queue->idle())
      made = std::min(made, queue->first_unmade() - 1);
  }
  return made;
}

uint64 FileWriter::queued() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->last_number;
}

void FileWriter::WaitFor(uint64 number) {
  if (made() >= number)
    return;
  Shared& shared = *shared_;
  std::unique_lock<std::mutex> lock(shared.mutex);
  ++shared.progress_waiters;
  shared.progress.wait(lock, [&shared, number] {
    for (const std::weak_ptr<Queue>& weak : shared.queues) {
      std::shared_ptr<Queue> queue = weak.lock();
      if (queue && !queue->idle() && queue->first_unmade() <= number)
        return false;
    }
    return true;
  });
  --shared.progress_waiters;
}

void FileWriter::Drain(std::chrono::milliseconds most_without_progress) {
  Shared& shared = *shared_;
  std::unique_lock<std::mutex> lock(shared.mutex);
  if (!shared.draining) {
    shared.draining = true;
    shared.drain_began = std::chrono::steady_clock::now();
  }
  ++shared.progress_waiters;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    auto until = std::chrono::steady_clock::time_point::max();
    for (const std::weak_ptr<Queue>& weak : shared.queues) {
      std::shared_ptr<Queue> queue = weak.lock();
      if (!queue || queue->idle())
        continue;
      const auto given_up =
          std::max(queue->last_progress, shared.drain_began) + most_without_progress;
      if (now < given_up)
        until = std::min(until, given_up);
    }
    if (until == std::chrono::steady_clock::time_point::max())
      break;
    shared.progress.wait_until(lock, until);
  }
  --shared.progress_waiters;
}

uint64 FileWriter::Write(const std::shared_ptr<File>& file,
                         uint64 offset,
                         const void* data,
                         uint32 size,
                         bool reserve,
                         std::shared_ptr<const void> owner,
                         size_t owner_bytes) {
  DCHECK(file && data && size);
  if (!file || !data || size == 0 || file->error() != platform::kErrorSuccess)
    return 0;
  Queue& queue = *file->queue();
  Shared& shared = *shared_;
  // A copy counts its buffer; a write that holds its caller's bytes counts
  // the buffer its owner keeps, once for all the writes queued of it.
  const size_t buffer = owner ? std::max<size_t>(owner_bytes, size) : BufferSizeFor(size);
  const void* const owner_key = owner.get();
  Job job;
  {
    std::unique_lock<std::mutex> lock(shared.mutex);
    // Never waits for room: the queue's readers stopped reading when it
    // said Full, and what they had read by then is queued beyond it.
    const size_t room = owner_key && queue.owners.count(owner_key) ? 0 : buffer;
    queue.bytes_queued += room;
    if (owner_key) {
      Queue::Owner& held = queue.owners[owner_key];
      held.room += room;
      ++held.jobs;
    } else {
      job.bytes = shared.TakeBuffer(room);
      job.room = room;
    }
  }
  if (owner) {
    job.owner = std::move(owner);
    job.data = data;
  } else {
    // The copy is made outside the lock: the writer goes on meanwhile.
    memcpy(job.bytes.data(), data, size);
    job.data = job.bytes.data();
  }
  job.file = file;
  job.offset = offset;
  job.size = size;
  job.reserve = reserve;
  std::unique_lock<std::mutex> lock(shared.mutex);
  return Enqueue(&queue, std::move(job), &lock);
}

uint64 FileWriter::Run(std::function<void()> work, std::function<void()> done) {
  return Run(default_queue_, std::move(work), std::move(done));
}

uint64 FileWriter::Run(const std::shared_ptr<Queue>& queue,
                       std::function<void()> work,
                       std::function<void()> done) {
  return EnqueueWork(queue, std::move(work), std::move(done), Turn::kInTurn);
}

uint64 FileWriter::RunSoon(const std::shared_ptr<Queue>& queue,
                           std::function<void()> work,
                           std::function<void()> done) {
  return EnqueueWork(queue, std::move(work), std::move(done), Turn::kSoon);
}

uint64 FileWriter::RunAfterWrites(const std::shared_ptr<Queue>& queue,
                                  std::function<void()> work,
                                  std::function<void()> done) {
  return EnqueueWork(queue, std::move(work), std::move(done), Turn::kAfterWrites);
}

uint64 FileWriter::EnqueueWork(const std::shared_ptr<Queue>& queue,
                               std::function<void()> work,
                               std::function<void()> done,
                               Turn turn) {
  DCHECK(queue);
  Job job;
  job.work = std::move(work);
  job.done = std::move(done);
  job.after_writes = turn == Turn::kAfterWrites;
  std::unique_lock<std::mutex> lock(queue->shared->mutex);
  return Enqueue(queue.get(), std::move(job), &lock, turn);
}

uint64 FileWriter::Enqueue(Queue* queue,
                           Job&& job,
                           std::unique_lock<std::mutex>* lock,
                           Turn turn) {
  Shared& shared = *queue->shared;
  // Numbered as queued: the queue's thread makes them in that order, but for
  // work run soon.
  job.number = ++shared.last_number;
  const uint64 number = job.number;
  queue->last_number = number;
  if (queue->idle())
    queue->last_progress = std::chrono::steady_clock::now();
  if (turn == Turn::kSoon) {
    // After the last work of Run or RunSoon waiting, ahead of the writes
    // (and the work that waits only for them) behind it.
    auto place = queue->jobs.end();
    while (place != queue->jobs.begin() &&
           (!std::prev(place)->work || std::prev(place)->after_writes))
      --place;
    queue->jobs.insert(place, std::move(job));
  } else {
    queue->jobs.push_back(std::move(job));
  }
  if (!queue->served) {
    // A thread that ran out of work is on its way out: it owns what it
    // touches and goes alone.
    if (queue->thread.joinable())
      queue->thread.detach();
    queue->served = true;
    queue->thread = std::thread(&FileWriter::Serve, queue->shared_from_this());
  }
  const bool wake = queue->writer_waiting;
  lock->unlock();
  if (wake)
    queue->work.notify_one();
  return number;
}

void FileWriter::Serve(std::shared_ptr<Queue> queue) {
  base::PlatformThread::SetName("zarnith3 write");
  Shared& shared = *queue->shared;
  std::unique_lock<std::mutex> lock(shared.mutex);
  for (;;) {
    if (queue->jobs.empty()) {
      if (!shared.stopping) {
        queue->writer_waiting = true;
        queue->work.wait_for(lock, kIdleThread, [&shared, &queue] {
          return !queue->jobs.empty() || shared.stopping;
        });
        queue->writer_waiting = false;
      }
      if (queue->jobs.empty()) {
        queue->served = false;
        return;
      }
      continue;
    }
    Job job = std::move(queue->jobs.front());
    queue->jobs.pop_front();
    queue->busy = job.number;
    lock.unlock();
    bool failed = false;
    platform::ErrorCode code = platform::kErrorSuccess;
    const auto began = std::chrono::steady_clock::now();
    if (job.work) {
      job.work();
      job.work = nullptr;
    } else if (job.file->error() == platform::kErrorSuccess &&
               !Engine::MemoryMapFile::WriteAt(job.file->fd(), job.offset, job.data,
                                               job.size, job.reserve)) {
      code = platform::GetLastError();
      if (code == platform::kErrorSuccess)
        code = platform::kErrorIoDevice;
      LOG(ERROR) << "FileWriter: " << job.size << " bytes at " << job.offset
                 << " could not be written, error " << code;
      job.file->Fail(job.number, code);
      failed = true;
    }
    lock.lock();
    if (job.owner) {
      // The owner's buffer counts until the last of its jobs is made.
      auto it = queue->owners.find(job.owner.get());
      if (it != queue->owners.end() && --it->second.jobs == 0) {
        queue->bytes_queued -= it->second.room;
        queue->owners.erase(it);
      }
    }
    queue->bytes_queued -= job.room;
    if (!job.work && !failed)
      queue->Paced(job.size, std::chrono::steady_clock::now() - began);
    if (!job.bytes.empty())
      shared.RecycleBuffer(std::move(job.bytes));
    // Every job before the first one waiting was made (a job run soon may
    // have gone ahead of some).
    uint64 waiting = 0;
    for (const Job& next : queue->jobs) {
      if (waiting == 0 || next.number < waiting)
        waiting = next.number;
    }
    const uint64 made_now = waiting ? waiting - 1 : queue->last_number;
    if (made_now > queue->made.load(std::memory_order_relaxed))
      queue->made.store(made_now, std::memory_order_release);
    queue->last_progress = std::chrono::steady_clock::now();
    if (job.done)
      shared.Post(std::move(job.done));
    if (failed) {
      std::shared_ptr<File> file = job.file;
      shared.Post([file, code] {
        if (file->failed())
          file->failed()(code);
      });
    }
    if (queue->room_wanted && queue->bytes_queued < queue->ReadAhead()) {
      queue->room_wanted = false;
      if (queue->room)
        shared.Post(queue->room);
    }
    if (shared.progress_waiters > 0)
      shared.progress.notify_all();
    // What the job held goes outside the lock (a file's last descriptor is
    // closed here, which may wait on its disk as a write does: the queue is
    // busy until then).
    lock.unlock();
    job = Job();
    lock.lock();
    queue->busy = 0;
    if (shared.progress_waiters > 0)
      shared.progress.notify_all();
  }
}
