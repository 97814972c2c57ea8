// PieceChecker: checks pieces of downloaded files against their MD5 digests on
// worker threads, so that hashing does not hold up the engine's I/O thread.
//
// A check hashes the piece's bytes as the caller kept them while they arrived
// or, without those, reads the piece from the file as it is when the worker
// gets to it; it compares the digest with the expected one (32 hexadecimal
// digits, either case); nothing read counts as a mismatch. A check from a
// file can also tell a piece the file did not let it read (a read error, as
// of a failing disk) from one that does not match (CheckFile). Its result is
// handed to the caller's function on the I/O thread, through the I/O
// service, and results come back in the order of the Check calls (re-checks,
// below, in the order of the Recheck calls); results ready together come
// back in one wake-up of the I/O thread.
//
// A worker takes every waiting check, up to as many as the MD5 lanes hash at
// once (base/md5_lanes.h), and hashes their pieces together. With fewer
// than that, one worker at a time waits a few milliseconds for more (a pass
// of all lanes takes about as long as one piece hashed alone); while a
// worker gathers or hashes, new checks wake no other worker unless they fill
// a pass of their own. Each worker keeps a buffer per lane for pieces read
// from files.
//
// Workers hash passes side by side: a caller with many pieces to check (a
// resumed file, Recheck) keeps checks_at_once() of them out, so that every
// worker reads and hashes a pass of its own while the next waits, and the
// file is read at the disk's speed rather than at one processor's. Memory
// stays within a buffer per lane for each worker, however many checks wait.
//
// Re-checks never hold up the download's own pieces (Check, CheckFile): a
// worker takes those first, passes never mix the two, and re-checks keep at
// most as many threads busy as there are workers, one fewer than the
// checker's threads. However slow the disk a resume reads, a piece that
// arrived is hashed at once, while the re-checks wait.
//
// Check is called on the I/O thread. Destroying the checker waits for the
// workers to finish the pieces at hand; results not yet delivered are then
// dropped. A file stays open while a check of it is waiting, whatever its
// owner does with its own handle.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINE_PIECE_CHECKER_H_
#define VUDOZ2IDEROVUV_SRC_ENGINE_PIECE_CHECKER_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>

#include "base/basictypes.h"
#include "base/threading/thread_checker.h"

class PieceChecker {
 public:
  // An open file descriptor, closed with its last holder.
  class File {
   public:
    // Takes |fd| (which may be -1: reads then fail).
    explicit File(int fd) : fd_(fd) {}
    ~File();
    int fd() const { return fd_; }

   private:
    const int fd_;
    DISALLOW_COPY_AND_ASSIGN(File);
  };

  typedef std::function<void(bool matched)> Done;
  // What a check of a piece read from a file found.
  enum class Outcome {
    kMatched,
    // Other bytes, or none (the piece lies past the file's end).
    kMismatched,
    // The file refused the read (an I/O error of its disk, or a descriptor
    // that cannot be read): nothing is known of its bytes.
    kUnreadable,
  };
  typedef std::function<void(Outcome outcome)> OutcomeDone;
  // A piece's bytes, handed to a check whole; the checker only reads them
  // and lets them go before the check's result is handed over.
  typedef std::vector<unsigned char> Bytes;

  // The length of a piece digest: 32 hexadecimal digits.
  static const size_t kDigestLength = 32;

  // Whether the MD5 of |size| bytes (at least one) at |data| is the
  // kDigestLength digits at |digest|, in either case.
  static bool DigestMatches(const void* data, size_t size, const char* digest);

  // The most workers a checker gets by default: enough to hash a fast
  // disk's reads, whatever the processors.
  static const int kMostDefaultWorkers = 8;

  // The workers a checker on this machine gets: one fewer than the
  // processors the process may run on (the I/O thread keeps one), at least 1
  // and at most kMostDefaultWorkers.
  static int DefaultWorkerCount();

  // The workers start with the first check.
  PieceChecker(boost::asio::io_service& io_service, int workers);
  ~PieceChecker();

  // Compares the MD5 of |size| bytes of |file| at |offset| with |digest|;
  // |done| runs on the I/O thread with the result.
  void Check(std::shared_ptr<const File> file,
             uint64 offset,
             uint32 size,
             const std::string& digest,
             Done done);

  // The same, telling a piece that could not be read apart from one that
  // does not match.
  void CheckFile(std::shared_ptr<const File> file,
                 uint64 offset,
                 uint32 size,
                 const std::string& digest,
                 OutcomeDone done);

  // As CheckFile, for a piece the caller already had (of a resumed file):
  // checked after the pieces of Check and CheckFile waiting then, on at most
  // |workers| threads at once.
  void Recheck(std::shared_ptr<const File> file,
               uint64 offset,
               uint32 size,
               const std::string& digest,
               OutcomeDone done);

  // Compares the MD5 of the first |size| bytes of |bytes| (at least that
  // many) with |digest|; |done| runs on the I/O thread with the result.
  void Check(std::shared_ptr<const Bytes> bytes,
             uint32 size,
             const std::string& digest,
             Done done);

  // Checks asked for whose results have not been handed over yet.
  size_t pending() const;
  // Those of them asked for with Recheck.
  size_t rechecks_pending() const;

  // The checks a caller with many pieces to check keeps out at most: two
  // full passes for each worker (the one hashed and the next).
  size_t checks_at_once() const;

 private:
  struct Shared;

  void StartWorkers();
  void Enqueue(bool recheck,
               std::shared_ptr<const File> file,
               std::shared_ptr<const Bytes> bytes,
               uint64 offset,
               uint32 size,
               const std::string& digest,
               OutcomeDone done);

  boost::asio::io_service& io_service_;
  std::shared_ptr<Shared> shared_;
  const int workers_;
  base::ThreadChecker thread_checker_;

  DISALLOW_COPY_AND_ASSIGN(PieceChecker);
};

#endif  // VUDOZ2IDEROVUV_SRC_ENGINE_PIECE_CHECKER_H_
