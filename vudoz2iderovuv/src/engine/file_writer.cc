#include "engine/file_writer.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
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
  File(int fd, Failed failed) : fd_(fd), failed_(std::move(failed)) {}
  ~File() {
    if (fd_ >= 0)
      close(fd_);
  }

  int fd() const { return fd_; }
  platform::ErrorCode error() const { return error_.load(std::memory_order_acquire); }
  uint64 failed_write() const { return failed_write_.load(std::memory_order_acquire); }
  void Fail(uint64 number, platform::ErrorCode code) {
    failed_write_.store(number, std::memory_order_relaxed);
    error_.store(code, std::memory_order_release);
  }
  const Failed& failed() const { return failed_; }

 private:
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
  // What the job counts against the queue's bound: its copy's buffer (the
  // buffer of an owner counts in Shared::owners).
  size_t room = 0;
  std::shared_ptr<const void> owner;
  const void* data = nullptr;
  uint32 size = 0;
  bool reserve = false;
  // A job of Run instead of a write.
  std::function<void()> work;
  std::function<void()> done;
};

struct FileWriter::Shared {
  explicit Shared(size_t most) : most_bytes_queued(most) {}

  const size_t most_bytes_queued;
  std::mutex mutex;
  // The writer waits here for work.
  std::condition_variable work;
  // Writers of the queue wait here for room, and WaitFor for a write.
  std::condition_variable progress;
  std::deque<Job> queue;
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
  std::atomic<uint64> made{0};
  bool writer_waiting = false;
  int progress_waiters = 0;
  bool stopping = false;
  std::vector<std::vector<unsigned char>> kept_buffers;
  std::thread thread;

  std::vector<unsigned char> TakeBuffer(size_t size) {
    if (size != kKeptBuffer || kept_buffers.empty())
      return std::vector<unsigned char>(size);
    std::vector<unsigned char> bytes = std::move(kept_buffers.back());
    kept_buffers.pop_back();
    return bytes;
  }

  void RecycleBuffer(std::vector<unsigned char> bytes) {
    // As many as the queue holds at most.
    if (bytes.size() == kKeptBuffer &&
        kept_buffers.size() * kKeptBuffer < most_bytes_queued)
      kept_buffers.push_back(std::move(bytes));
  }
};

FileWriter::FileWriter(boost::asio::io_service& io_service, size_t most_bytes_queued)
    : io_service_(io_service),
      shared_(
          std::make_shared<Shared>(std::max<size_t>(most_bytes_queued, kKeptBuffer))) {}

FileWriter::~FileWriter() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->work.notify_one();
  if (shared_->thread.joinable())
    shared_->thread.join();
}

std::shared_ptr<FileWriter::File> FileWriter::Open(int fd, Failed failed) {
  return std::make_shared<File>(fd, std::move(failed));
}

platform::ErrorCode FileWriter::error(const File& file) {
  return file.error();
}

uint64 FileWriter::failed_write(const File& file) {
  // Stored before the error, which is read first.
  return file.error() != platform::kErrorSuccess ? file.failed_write() : 0;
}

uint64 FileWriter::made() const {
  return shared_->made.load(std::memory_order_acquire);
}

uint64 FileWriter::queued() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->last_number;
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
  Shared& shared = *shared_;
  // A copy counts its buffer; a write that holds its caller's bytes counts
  // the buffer its owner keeps, once for all the writes queued of it.
  const size_t buffer = owner ? std::max<size_t>(owner_bytes, size) : BufferSizeFor(size);
  const void* const owner_key = owner.get();
  Job job;
  {
    std::unique_lock<std::mutex> lock(shared.mutex);
    if (!shared.thread.joinable())
      StartThread();
    auto room_for = [&shared, owner_key, buffer] {
      return owner_key && shared.owners.count(owner_key) ? 0 : buffer;
    };
    if (shared.bytes_queued + room_for() > shared.most_bytes_queued &&
        !shared.queue.empty()) {
      ++shared.progress_waiters;
      shared.progress.wait(lock, [&shared, &room_for] {
        return shared.bytes_queued + room_for() <= shared.most_bytes_queued ||
               shared.queue.empty();
      });
      --shared.progress_waiters;
    }
    const size_t room = room_for();
    shared.bytes_queued += room;
    if (owner_key) {
      Shared::Owner& held = shared.owners[owner_key];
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
  return Enqueue(std::move(job), &lock);
}

uint64 FileWriter::Run(std::function<void()> work, std::function<void()> done) {
  Shared& shared = *shared_;
  Job job;
  job.work = std::move(work);
  job.done = std::move(done);
  std::unique_lock<std::mutex> lock(shared.mutex);
  if (!shared.thread.joinable())
    StartThread();
  return Enqueue(std::move(job), &lock);
}

uint64 FileWriter::Enqueue(Job&& job, std::unique_lock<std::mutex>* lock) {
  Shared& shared = *shared_;
  // Numbered as queued: the writer makes them in that order.
  job.number = ++shared.last_number;
  const uint64 number = job.number;
  shared.queue.push_back(std::move(job));
  const bool wake = shared.writer_waiting;
  lock->unlock();
  if (wake)
    shared.work.notify_one();
  return number;
}

void FileWriter::WaitFor(uint64 number) {
  Shared& shared = *shared_;
  if (shared.made.load(std::memory_order_acquire) >= number)
    return;
  std::unique_lock<std::mutex> lock(shared.mutex);
  ++shared.progress_waiters;
  shared.progress.wait(lock, [&shared, number] {
    return shared.made.load(std::memory_order_acquire) >= number;
  });
  --shared.progress_waiters;
}

void FileWriter::StartThread() {
  std::shared_ptr<Shared> shared = shared_;
  boost::asio::io_service* io_service = &io_service_;
  shared->thread = std::thread([shared, io_service] {
    base::PlatformThread::SetName("zarnith3 write");
    std::unique_lock<std::mutex> lock(shared->mutex);
    for (;;) {
      if (shared->queue.empty()) {
        if (shared->stopping)
          return;
        shared->writer_waiting = true;
        shared->work.wait(lock);
        shared->writer_waiting = false;
        continue;
      }
      Job job = std::move(shared->queue.front());
      shared->queue.pop_front();
      lock.unlock();
      if (job.work) {
        job.work();
        job.work = nullptr;
        if (job.done)
          boost::asio::post(*io_service, std::move(job.done));
        job.done = nullptr;
      } else if (job.file->error() == platform::kErrorSuccess &&
                 !Engine::MemoryMapFile::WriteAt(job.file->fd(), job.offset, job.data,
                                                 job.size, job.reserve)) {
        platform::ErrorCode code = platform::GetLastError();
        if (code == platform::kErrorSuccess)
          code = platform::kErrorIoDevice;
        LOG(ERROR) << "FileWriter: " << job.size << " bytes at " << job.offset
                   << " could not be written, error " << code;
        job.file->Fail(job.number, code);
        std::shared_ptr<File> file = job.file;
        boost::asio::post(*io_service, [file, code] {
          if (file->failed())
            file->failed()(code);
        });
      }
      job.file.reset();
      lock.lock();
      if (job.owner) {
        // The owner's buffer counts until the last of its jobs is made.
        auto it = shared->owners.find(job.owner.get());
        if (it != shared->owners.end() && --it->second.jobs == 0) {
          shared->bytes_queued -= it->second.room;
          shared->owners.erase(it);
        }
        job.owner.reset();
      }
      shared->bytes_queued -= job.room;
      if (!job.bytes.empty())
        shared->RecycleBuffer(std::move(job.bytes));
      shared->made.store(job.number, std::memory_order_release);
      if (shared->progress_waiters > 0)
        shared->progress.notify_all();
    }
  });
}
