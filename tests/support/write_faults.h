// test::WriteFaults: a disk that fills up or fails, for the files under one
// folder, seen by all code of the test program that writes with pwrite,
// reserves space with fallocate or reads with pread and preadv, the engine
// library loaded with dlopen included.
//
// This file defines pwrite, pwrite64, fallocate, fallocate64, pread, pread64,
// preadv and preadv64 for the test program; they pass every call on to the
// C library until a WriteFaults object arms them. Code linked into the test program
// always calls them; a library it loads (the engine library) only when the test program
// exports them (tests/CMakeLists.txt: quillon_export_write_faults), which Installed()
// tells.
//
//   test::WriteFaults faults(save_folder);
//   ASSERT_TRUE(test::WriteFaults::Installed());
//   faults.FailAfter(1 << 20, ENOSPC);  // 1 MiB more fits, then the disk is full
//   ...
//   faults.Lift();                      // space is back
//   faults.FailReads(EIO);              // reads fail as on a failing disk
#ifndef TESTS_SUPPORT_WRITE_FAULTS_H_
#define TESTS_SUPPORT_WRITE_FAULTS_H_

#include <stdint.h>

#include <string>

namespace test {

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

  // From now on the disk under the folder cannot reserve space (fallocate
  // fails with EOPNOTSUPP, as on a file system that cannot, so that files
  // get holes) and takes |room| more bytes of pwrite: a pwrite that does
  // not fit in what is left fails, as a whole, with |error| (ENOSPC for a
  // full disk, EIO for a failing one), while smaller ones may still fit.
  void FailAfter(uint64_t room, int error);
  // From now on every read of the files under the folder (pread, preadv)
  // fails with |error| (EIO for a disk that fails), until Lift.
  void FailReads(int error);
  // The disk works again: writes and reads.
  void Lift();
  // The pwrite calls under the folder failed so far.
  uint64_t failed_writes() const;
  // The read calls under the folder failed so far.
  uint64_t failed_reads() const;
};

}  // namespace test

#endif  // TESTS_SUPPORT_WRITE_FAULTS_H_
