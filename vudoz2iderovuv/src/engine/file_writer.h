// FileWriter: writes downloaded data to the tasks' files on a thread of its
// own, so that the engine's I/O thread reads its sockets while the kernel
// copies the data into the page cache (the larger of the two costs of a fast
// download).
//
// Write queues the bytes, copied or held where they are (Write's |owner|);
// the writer thread makes the writes one after another, in the order of the
// Write calls over every file, each in system calls of at most 64 KiB. Every
// write gets a number, counting up from 1; made() is the number of the last
// write made, so that every write up to it is on the file (or was given up
// after a failure, below). At most
// |most_bytes_queued| bytes are held for the writes waiting, in the copies'
// buffers and in the buffers of the owners they read (each owner's counted
// once, until the last of its writes is made): a Write beyond that waits
// until the writer has made room, as a write on the I/O thread itself would
// have waited for the disk, so that a disk that does not answer never has
// the download go on into memory.
//
// A write the file refuses (a full disk, an I/O error, a share whose server
// went away) is reported once, with its platform error code, to the
// function its file was opened with, on the I/O thread through the I/O
// service; the writes of that file queued after it are not made, and later
// Writes of it are refused at once (error()). Writes of other files go on.
//
// Called on the I/O thread; only the writes' bytes are read, and the work
// handed over with Run (a task's bitmap saves) done, on the writer
// thread. Destroying the writer makes every write still queued, then ends
// its thread. A file stays open while a write of it waits, whatever its owner
// does with its own descriptor.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINE_FILE_WRITER_H_
#define VUDOZ2IDEROVUV_SRC_ENGINE_FILE_WRITER_H_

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
  typedef std::function<void(platform::ErrorCode code)> Failed;

  // Bytes waiting to be written at most, by default: a few dozen
  // milliseconds of a fast download, enough to ride out the page cache's
  // spells.
  static const size_t kMostBytesQueued = 16 * 1024 * 1024;

  // The thread starts with the first write.
  explicit FileWriter(boost::asio::io_service& io_service,
                      size_t most_bytes_queued = kMostBytesQueued);
  ~FileWriter();

  // Takes |fd|, a descriptor open for writing. |failed| runs on the I/O
  // thread, at most once, when a write of the file fails.
  std::shared_ptr<File> Open(int fd, Failed failed);

  // Queues the |size| bytes at |data| (at least one) for |file| at
  // |offset|; with |reserve| the writer first reserves that range of the file
  // on the disk (a file whose space could not be reserved whole: a full disk
  // fails the write then). Returns the write's number, or 0 when the file has
  // failed already (error() then tells why, and nothing is queued).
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

  // Queues |work| after every write queued so far, to run on the writer
  // thread in its turn (it may wait on a disk, as the writes do); then
  // posts |done| to the I/O thread. Returns its number, which made() and
  // WaitFor count as a write's. Never waits for room.
  uint64 Run(std::function<void()> work, std::function<void()> done);

  // The platform error code of the first write of |file| that failed,
  // kErrorSuccess while none has; that write's number, 0 while none has.
  static platform::ErrorCode error(const File& file);
  static uint64 failed_write(const File& file);

  // The number of the last write made or given up; every write before it
  // was too.
  uint64 made() const;
  // The number of the last write queued.
  uint64 queued() const;
  // Waits until write |number| was made or given up.
  void WaitFor(uint64 number);

 private:
  struct Shared;
  struct Job;

  void StartThread();
  // Numbers |job| (the writer makes jobs in their numbers' order), queues it
  // and wakes the writer; |lock| holds the shared mutex and is let go.
  uint64 Enqueue(Job&& job, std::unique_lock<std::mutex>* lock);

  boost::asio::io_service& io_service_;
  std::shared_ptr<Shared> shared_;

  DISALLOW_COPY_AND_ASSIGN(FileWriter);
};

#endif  // VUDOZ2IDEROVUV_SRC_ENGINE_FILE_WRITER_H_
