// FileWriter: writes downloaded data to the tasks' files on threads of its
// own, so that the engine's I/O thread reads its sockets while the kernel
// copies the data into the page cache (the larger of the two costs of a fast
// download).
//
// Writes go through queues: each task has its own (NewQueue), served by a
// thread of its own while it holds work, so that a file whose disk does not
// answer holds up only its own queue; files opened without one share the
// writer's default queue. Write queues the bytes, copied or held where they
// are (Write's |owner|); a queue's thread makes its writes one after
// another, in the order of the Write calls, each in system calls of at most
// 64 KiB (work handed over with RunSoon goes ahead of the writes waiting).
// Every write gets a number, counting up from 1 over every queue; a queue's
// made() is a number up to which every write of it is on its file (or was
// given up after a failure, below). Each queue counts the bytes held for its writes
// waiting, in the copies' buffers and in the buffers of the owners they read (each
// owner's counted once, until the last of its writes is made). Once that is
// half of |most_bytes_queued|, or a few seconds of what its disk was seen to
// write (kReadAheadSeconds, at least kLeastReadAhead; kLeastReadAhead until
// it made a first write) when that is less,
// Full() tells the queue's readers to stop reading (a download whose
// connections stop asking), and the queue's |room| runs on the I/O thread
// once it is below that again. Write never waits for
// room, so that the I/O thread never waits for a disk that does not answer:
// what a reader had read by the time it was told is queued all the same.
// A queue's readers (a task's connections) each read at most once more after
// Full() said so, at most a piece's buffer each, so that a queue holds at
// most half its bound plus a piece's buffer per reader: with the engine's
// 16 MiB and its five connections per task, 8 MiB and 1.25 MiB.
//
// A write the file refuses (a full disk, an I/O error, a share whose server
// went away) is reported once, with its platform error code, to the
// function its file was opened with, on the I/O thread through the I/O
// service; the writes of that file queued after it are not made, and later
// Writes of it are refused at once (error()). Writes of other files go on.
//
// Called on the I/O thread; only the writes' bytes are read, and the work
// handed over with Run (a task's bitmap saves) done, on the queues' threads.
// Destroying the writer waits for the queued writes while they progress
// (Drain), then lets a queue's thread that has made none for kStopWait go:
// it owns everything it touches (its queue, its files, the bytes and work
// it was handed), posts nothing any more and ends on its own once its disk
// answers, its remaining writes made. A file stays open while a write of it
// waits, whatever its owner does with its own descriptor.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINE_FILE_WRITER_H_
#define VUDOZ2IDEROVUV_SRC_ENGINE_FILE_WRITER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/io_service.hpp>

#include "base/basictypes.h"
#include "platform/error_codes.h"

class FileWriter {
 public:
  // A file written through the writer: its descriptor, closed with the last
  // of the file and its queued writes.
  class File;
  // The writes of one task, made in order by a thread of their own.
  class Queue;
  typedef std::function<void(platform::ErrorCode code)> Failed;

  // The bound of a queue's bytes waiting to be written, by default: a few
  // dozen milliseconds of a fast download, enough to ride out the page
  // cache's spells. Its readers stop at half of it at most.
  static const size_t kMostBytesQueued = 16 * 1024 * 1024;
  // Once a queue's disk has made writes for a moment, its readers stop
  // earlier: at kReadAheadSeconds of the pace its writes were made at (the
  // time of their system calls), at least kLeastReadAhead, so that a slow
  // disk does not have tens of seconds of data waiting for it, all of which
  // a crash loses.
  static constexpr int kReadAheadSeconds = 3;
  static constexpr size_t kLeastReadAhead = 1024 * 1024;
  // How long the writer's end waits for writes that make no progress.
  static constexpr std::chrono::milliseconds kStopWait{2000};

  explicit FileWriter(boost::asio::io_service& io_service,
                      size_t most_bytes_queued = kMostBytesQueued);
  ~FileWriter();

  // A queue of its own, bounded by the writer's |most_bytes_queued|. |room|
  // runs on the I/O thread when the queue has room again after Full() said
  // it had none.
  std::shared_ptr<Queue> NewQueue(std::function<void()> room = nullptr);

  // Takes |fd|, a descriptor open for writing, written through |queue| (the
  // default queue without one). |failed| runs on the I/O thread, at most
  // once, when a write of the file fails.
  std::shared_ptr<File> Open(int fd, Failed failed);
  std::shared_ptr<File> Open(const std::shared_ptr<Queue>& queue, int fd, Failed failed);

  // Queues the |size| bytes at |data| (at least one) for |file| at
  // |offset|, in the file's queue, at once also when the queue is Full (its
  // caller reads no more until the queue's room); with |reserve| the writer
  // first reserves
  // that range of the file on the disk (a file whose space could not be
  // reserved whole: a full disk fails the write then). Returns the write's
  // number, or 0 when the file has failed already (error() then tells why,
  // and nothing is queued).
  // Without |owner| the bytes are copied. With it, the write holds |owner|,
  // which keeps the bytes in a buffer of |owner_bytes| (at least |size|),
  // and reads them where they are: the caller changes them only once made()
  // reached the write's number.
  uint64 Write(const std::shared_ptr<File>& file,
               uint64 offset,
               const void* data,
               uint32 size,
               bool reserve,
               std::shared_ptr<const void> owner = nullptr,
               size_t owner_bytes = 0);

  // Queues |work| after every write queued so far in |queue| (the default
  // queue without one), to run on the queue's thread in its turn (it may
  // wait on a disk, as the writes do); then posts |done| to the I/O thread.
  // Returns its number, which made() and WaitFor count as a write's. Never
  // waits for room.
  // |done| may be null. Also once the writer has gone: |work| is then done
  // on a thread of its own, which ends with it.
  uint64 Run(std::function<void()> work, std::function<void()> done);
  static uint64 Run(const std::shared_ptr<Queue>& queue,
                    std::function<void()> work,
                    std::function<void()> done);
  // As Run, but |work| goes ahead of the writes waiting in |queue| (after
  // the one being made, and after every work of Run or RunSoon queued
  // before): it does not wait for a slow disk to take them, and may see none
  // of them made. made() and WaitFor count its number once every write
  // queued before it was made too.
  static uint64 RunSoon(const std::shared_ptr<Queue>& queue,
                        std::function<void()> work,
                        std::function<void()> done);
  // As Run, for |work| that needs only the writes queued before it made (a
  // read of what they wrote, or none, to learn when they are): work run
  // soon later goes ahead of it as of the writes.
  static uint64 RunAfterWrites(const std::shared_ptr<Queue>& queue,
                               std::function<void()> work,
                               std::function<void()> done);

  // The platform error code of the first write of |file| that failed,
  // kErrorSuccess while none has; that write's number, 0 while none has.
  static platform::ErrorCode error(const File& file);
  static uint64 failed_write(const File& file);

  // The number of the last write of |queue| made or given up (every one of
  // it before was too), and of the last one queued in it.
  static uint64 made(const Queue& queue);
  static uint64 queued(const Queue& queue);
  // Whether |queue| holds half its bound or more: its reader stops reading
  // until the queue's |room| runs.
  static bool Full(Queue* queue);
  // Waits until write |number| of |queue| was made or given up.
  static void WaitFor(const Queue& queue, uint64 number);

  // The number of the last write made or given up, of every queue: every
  // write before it was too.
  uint64 made() const;
  // The number of the last write queued, in any queue.
  uint64 queued() const;
  // Waits until write |number| and every one before it were made or given
  // up.
  void WaitFor(uint64 number);

  // Waits until every queued write is made, or until every queue that still
  // holds writes has made none for |most_without_progress|, counted from the
  // first Drain (or the writer's end) on.
  void Drain(std::chrono::milliseconds most_without_progress);

 private:
  struct Shared;
  struct Job;
  // Where a work goes in its queue.
  enum class Turn {
    kInTurn,       // Run: after every job queued before
    kSoon,         // RunSoon
    kAfterWrites,  // RunAfterWrites
  };

  // Queues |job| in |queue|, numbered (the queue's thread makes jobs in their
  // numbers' order), and wakes or starts its thread; |lock| holds the shared
  // mutex and is let go.
  static uint64 Enqueue(Queue* queue,
                        Job&& job,
                        std::unique_lock<std::mutex>* lock,
                        Turn turn = Turn::kInTurn);
  static uint64 EnqueueWork(const std::shared_ptr<Queue>& queue,
                            std::function<void()> work,
                            std::function<void()> done,
                            Turn turn);
  // The queue's thread.
  static void Serve(std::shared_ptr<Queue> queue);

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Queue> default_queue_;

  DISALLOW_COPY_AND_ASSIGN(FileWriter);
};

#endif  // VUDOZ2IDEROVUV_SRC_ENGINE_FILE_WRITER_H_
