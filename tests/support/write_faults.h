// test::WriteFaults: a disk that fills up or fails, or a network share whose
// server went away, for the files under one folder, seen by all code of the
// test program that writes with pwrite, reserves space with fallocate, reads
// with pread and preadv, opens files with open and looks them up with lstat,
// the engine library loaded with dlopen included.
//
// This file defines pwrite, pwrite64, fallocate, fallocate64, pread, pread64,
// preadv, preadv64, open, open64, lstat and lstat64 for the test program; they
// pass every call on to the C library until a WriteFaults object arms them.
// Code linked into the test program always calls them; a library it loads (the
// engine library) only when the test program exports them
// (tests/CMakeLists.txt: quillon_export_write_faults), which Installed() and
// OpensInstalled() tell.
//
//   test::WriteFaults faults(save_folder);
//   ASSERT_TRUE(test::WriteFaults::Installed());
//   faults.FailAfter(1 << 20, ENOSPC);  // 1 MiB more fits, then the disk is full
//   faults.FailAfter(0, EIO, "a.bin");  // only a.bin's writes fail
//   ...
//   faults.Lift();                      // space is back
//   faults.FailReads(EIO);              // reads fail as on a failing disk
//   faults.HoldReads();                 // reads wait, as on a slow disk
//   faults.WaitForHeldReads(2, ...);    // two wait at once
//   faults.ReleaseReads();              // they go on, and are counted
//   faults.HoldWrites("a.bin");         // a.bin's writes wait, as on a slow share
//   faults.WaitForHeldWrites(1, ...);   // one waits
//   faults.ReleaseWrites();             // they go on
//
//   faults.FailAfter(0, ESTALE);        // the share's server went away
//   faults.FailOpens(ESTALE, true);
#ifndef TESTS_SUPPORT_WRITE_FAULTS_H_
#define TESTS_SUPPORT_WRITE_FAULTS_H_

#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <string>

namespace test {

// The errors a file on a network share meets once the share's server is
// gone (or no longer answers).
constexpr int kShareGoneErrors[] = {ENOTCONN,  ESTALE, EHOSTDOWN,
                                    ETIMEDOUT, ENODEV, ENXIO};

class WriteFaults {
 public:
  // Faults for the files under |folder| (an absolute path, with or without
  // a trailing '/'), none armed yet. One object at a time.
  explicit WriteFaults(const std::string& folder);
  // Lifts the faults.
  ~WriteFaults();
  WriteFaults(const WriteFaults&) = delete;
  WriteFaults& operator=(const WriteFaults&) = delete;

  // Whether the program's own pwrite, fallocate and read functions are the
  // ones the whole process, libraries loaded later included, calls.
  static bool Installed();
  // The same, for open and lstat too.
  static bool OpensInstalled();

  // From now on the disk under the folder cannot reserve space (fallocate
  // fails with EOPNOTSUPP, as on a file system that cannot, so that files
  // get holes) and takes |room| more bytes of pwrite: a pwrite that does
  // not fit in what is left fails, as a whole, with |error| (ENOSPC for a
  // full disk, EIO for a failing one), while smaller ones may still fit.
  // With |file| (its path under the folder), only that file's writes take
  // room and fail: the disk fills where that file's bytes go, while the
  // other files' writes (a small one beside it) go through.
  void FailAfter(uint64_t room, int error, const std::string& file = std::string());
  // From now on every read of the files under the folder (pread, preadv)
  // fails with |error| (EIO for a disk that fails), until Lift.
  void FailReads(int error);
  // From now on opening a file under the folder fails with |error| as well
  // (the path as the folder was named, or as its real path); with |lookups|
  // lstat of a path under it does too, else the files are still seen.
  void FailOpens(int error, bool lookups);
  // From now on every read of the files under the folder (pread, preadv)
  // waits until ReleaseReads or Lift, as on a disk slow to answer; reads are
  // counted from now on (reads()) until Lift.
  void HoldReads();
  // Reads held wait no more, nor do later ones; they are still counted.
  void ReleaseReads();
  // Whether at least |count| reads under the folder wait at once within
  // |timeout|.
  bool WaitForHeldReads(size_t count, std::chrono::milliseconds timeout) const;
  // The reads under the folder since HoldReads, held or not.
  uint64_t reads() const;
  // From now on every pwrite of the file |file| (its path under the folder)
  // from another thread than the caller's waits until ReleaseWrites or Lift,
  // as on a share slow to take writes.
  void HoldWrites(const std::string& file);
  // Writes held wait no more, nor do later ones.
  void ReleaseWrites();
  // Whether at least |count| writes of that file wait at once within
  // |timeout|.
  bool WaitForHeldWrites(size_t count, std::chrono::milliseconds timeout) const;
  // The disk works again: writes, reservations, reads and opens.
  void Lift();
  // The pwrite calls under the folder failed so far.
  uint64_t failed_writes() const;
  // Those of them on the file |name| (its path under the folder).
  uint64_t failed_writes(const std::string& name) const;
  // The read calls under the folder failed so far.
  uint64_t failed_reads() const;
  // The most bytes one pwrite call under the folder asked to write while
  // FailAfter was in force.
  uint64_t largest_write() const;
};

}  // namespace test

#endif  // TESTS_SUPPORT_WRITE_FAULTS_H_
