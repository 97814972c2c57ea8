// PieceChecker: pieces read (or handed over as bytes) and hashed on worker
// threads, results handed back on the I/O thread in the order asked for,
// files kept open by the checks, nothing handed back once the checker is gone.

#include "engine/piece_checker.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_service.hpp>

#include "base/md5_lanes.h"
#include "engineHelper.h"
#include "gtest/gtest.h"
#include "tests/support/test_support.h"
#include "tests/support/write_faults.h"

namespace {

std::string Upper(std::string text) {
  for (char& c : text)
    c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

class PieceCheckerTest : public testing::Test {
 protected:
  PieceCheckerTest() : work_(io_service_), data_(test::PatternBytes(300000, 12345)) {
    path_ = folder_.Child("file.bin");
    EXPECT_TRUE(test::WriteFile(path_, data_));
  }

  std::shared_ptr<const PieceChecker::File> OpenFile() {
    return std::make_shared<const PieceChecker::File>(
        open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  }
  std::string DigestOf(size_t offset, size_t size) {
    const std::string part = data_.substr(offset, size);
    return engineGetMd5String(part.data(), part.size());
  }
  void CheckTheTable(int workers);
  // Runs the I/O service's handlers until |checker| has handed back every
  // result.
  void RunUntilDone(PieceChecker* checker) {
    while (checker->pending() > 0)
      io_service_.run_one();
  }

  test::ScopedTempFolder folder_;
  boost::asio::io_service io_service_;
  boost::asio::io_service::work work_;
  std::string path_;
  const std::string data_;
};

// Checks a table of pieces (from the file, from bytes, matching or not) many
// times over with |workers| workers and expects each result in its place, on
// the I/O thread.
void PieceCheckerTest::CheckTheTable(int workers) {
  // Where a case's piece comes from: the file, or bytes handed over.
  enum Source { kFile, kBytes, kCorruptedBytes, kShortBytes };
  const struct {
    uint64 offset;
    uint32 size;
    std::string digest;
    bool matched;
    Source source;
  } kCases[] = {
      {0, 262144, DigestOf(0, 262144), true, kFile},
      {0, 262144, Upper(DigestOf(0, 262144)), true, kFile},              // either case
      {262144, 262144, DigestOf(262144, 300000 - 262144), true, kFile},  // read short
      {1, 262144, DigestOf(0, 262144), false, kFile},
      {0, 1000, DigestOf(0, 999), false, kFile},
      {0, 1000, DigestOf(0, 1000).substr(0, 31), false, kFile},  // not a digest
      {300000, 10, engineGetMd5String("", 0), false, kFile},     // nothing to read
      {0, 0, engineGetMd5String("", 0), false, kFile},
      {0, 262144, DigestOf(0, 262144), true, kBytes},
      {262144, 300000 - 262144, Upper(DigestOf(262144, 300000)), true, kBytes},
      {0, 262144, DigestOf(0, 262144), false, kCorruptedBytes},
      {0, 262144, DigestOf(0, 262143), false, kShortBytes},
      {0, 0, engineGetMd5String("", 0), false, kBytes},
  };
  PieceChecker checker(io_service_, workers);
  std::shared_ptr<const PieceChecker::File> file = OpenFile();
  std::vector<std::pair<size_t, bool>> results;
  const std::thread::id io_thread = std::this_thread::get_id();
  // Many rounds, so that workers finish out of order.
  const size_t kRounds = 20;
  for (size_t round = 0; round < kRounds; ++round) {
    for (size_t i = 0; i < arraysize(kCases); ++i) {
      const auto& c = kCases[i];
      if (c.source == kFile) {
        checker.Check(file, c.offset, c.size, c.digest,
                      [&results, &io_thread, i](bool matched) {
                        EXPECT_EQ(io_thread, std::this_thread::get_id());
                        results.emplace_back(i, matched);
                      });
        continue;
      }
      const size_t length = c.source == kShortBytes ? c.size - 1 : c.size;
      const std::string part = data_.substr(c.offset, length);
      auto bytes = std::make_shared<PieceChecker::Bytes>(part.begin(), part.end());
      if (c.source == kCorruptedBytes)
        (*bytes)[100] ^= 1;
      // The checker lets the bytes go before their result comes back.
      std::weak_ptr<PieceChecker::Bytes> held = bytes;
      checker.Check(std::move(bytes), c.size, c.digest,
                    [&results, &io_thread, i, held](bool matched) {
                      EXPECT_EQ(io_thread, std::this_thread::get_id());
                      EXPECT_TRUE(held.expired());
                      results.emplace_back(i, matched);
                    });
    }
  }
  EXPECT_EQ(kRounds * arraysize(kCases), checker.pending());
  RunUntilDone(&checker);
  ASSERT_EQ(kRounds * arraysize(kCases), results.size());
  for (size_t at = 0; at < results.size(); ++at) {
    const size_t i = at % arraysize(kCases);
    EXPECT_EQ(i, results[at].first) << at;
    EXPECT_EQ(kCases[i].matched, results[at].second) << "case " << i;
  }
}

TEST_F(PieceCheckerTest, ResultsComeBackInOrderOnTheIoThread) {
  CheckTheTable(4);
}

// One worker finds the checks asked for while it hashes waiting and takes
// them together: every MD5 tier gives each its own result, in its place.
TEST_F(PieceCheckerTest, PiecesHashedTogetherGetTheirOwnResultsWithEveryMD5Tier) {
  for (base::MD5LaneTier tier : {base::MD5LaneTier::kScalar, base::MD5LaneTier::kSSE2,
                                 base::MD5LaneTier::kAVX2, base::MD5LaneTier::kAVX512}) {
    if (!base::MD5LaneTierSupported(tier))
      continue;
    SCOPED_TRACE(static_cast<int>(tier));
    base::ScopedMD5LaneTierForTesting forced(tier);
    CheckTheTable(1);
  }
}

// Checks that do not fill a pass come back after the short wait for more,
// and those left over after a full pass are taken by the next worker:
// bursts of every size, each run to its end before the next.
TEST_F(PieceCheckerTest, BurstsSmallerOrLargerThanAPassAllComeBack) {
  PieceChecker checker(io_service_, 4);
  const size_t lanes = base::MD5LaneCount();
  const std::string part = data_.substr(0, 262144);
  const std::string digest = DigestOf(0, 262144);
  for (size_t burst :
       {size_t{1}, size_t{2}, lanes - 1, lanes, lanes + 1, 3 * lanes + 2}) {
    SCOPED_TRACE(burst);
    size_t matched = 0;
    for (size_t i = 0; i < burst; ++i) {
      checker.Check(std::make_shared<PieceChecker::Bytes>(part.begin(), part.end()),
                    static_cast<uint32>(part.size()), digest, [&matched](bool ok) {
                      if (ok)
                        ++matched;
                    });
    }
    RunUntilDone(&checker);
    EXPECT_EQ(burst, matched);
  }
}

TEST_F(PieceCheckerTest, AChecksFileStaysOpenAfterItsOwnerClosedIt) {
  PieceChecker checker(io_service_, 1);
  const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  close(fd);
  // The name goes too: only the checks' descriptor holds the data.
  ASSERT_EQ(0, unlink(path_.c_str()));
  bool matched = false;
  checker.Check(std::make_shared<const PieceChecker::File>(copy), 1000, 5000,
                DigestOf(1000, 5000), [&](bool result) { matched = result; });
  RunUntilDone(&checker);
  EXPECT_TRUE(matched);
}

TEST_F(PieceCheckerTest, AFileThatCannotBeReadFails) {
  PieceChecker checker(io_service_, 1);
  bool matched = true;
  checker.Check(std::make_shared<const PieceChecker::File>(-1), 0, 100, DigestOf(0, 100),
                [&](bool result) { matched = result; });
  RunUntilDone(&checker);
  EXPECT_FALSE(matched);
}

// A check from a file tells a piece the file would not let it read (an I/O
// error of the disk, a descriptor that cannot be read) apart from one whose
// bytes differ or lie past the file's end.
TEST_F(PieceCheckerTest, APieceTheFileWillNotReadIsToldApartFromOtherBytes) {
  typedef PieceChecker::Outcome Outcome;
  enum Fault { kNone, kBadDescriptor, kIoError };
  const struct {
    const char* name;
    uint64 offset;
    uint32 size;
    std::string digest;
    Fault fault;
    Outcome outcome;
  } kCases[] = {
      {"its bytes", 1000, 5000, DigestOf(1000, 5000), kNone, Outcome::kMatched},
      {"other bytes", 1001, 5000, DigestOf(1000, 5000), kNone, Outcome::kMismatched},
      {"past the end", 300000, 10, DigestOf(0, 10), kNone, Outcome::kMismatched},
      {"no descriptor", 1000, 5000, DigestOf(1000, 5000), kBadDescriptor,
       Outcome::kUnreadable},
      {"a failing disk", 1000, 5000, DigestOf(1000, 5000), kIoError,
       Outcome::kUnreadable},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PieceChecker checker(io_service_, 2);
    std::shared_ptr<const PieceChecker::File> file =
        c.fault == kBadDescriptor ? std::make_shared<const PieceChecker::File>(-1)
                                  : OpenFile();
    test::WriteFaults disk(folder_.path());
    if (c.fault == kIoError)
      disk.FailReads(EIO);
    Outcome outcome = Outcome::kMatched;
    bool matched = true;
    checker.CheckFile(file, c.offset, c.size, c.digest,
                      [&](Outcome result) { outcome = result; });
    // A check that only asks whether the bytes match hears "no".
    checker.Check(file, c.offset, c.size, c.digest,
                  [&](bool result) { matched = result; });
    RunUntilDone(&checker);
    EXPECT_EQ(c.outcome, outcome);
    EXPECT_EQ(c.outcome == Outcome::kMatched, matched);
    EXPECT_EQ(c.fault == kIoError ? 2u : 0u, disk.failed_reads());
  }
}

TEST_F(PieceCheckerTest, NothingComesBackOnceTheCheckerIsGone) {
  int calls = 0;
  {
    PieceChecker checker(io_service_, 2);
    std::shared_ptr<const PieceChecker::File> file = OpenFile();
    for (int i = 0; i < 50; ++i)
      checker.Check(file, 0, 262144, DigestOf(0, 262144), [&](bool) { ++calls; });
  }
  // Whatever the workers posted before they stopped runs to no effect.
  io_service_.poll();
  EXPECT_EQ(0, calls);
}

TEST_F(PieceCheckerTest, ACheckAskedForFromAResultIsHandedBackToo) {
  PieceChecker checker(io_service_, 2);
  std::shared_ptr<const PieceChecker::File> file = OpenFile();
  std::vector<int> order;
  checker.Check(file, 0, 100, DigestOf(0, 100), [&](bool) {
    order.push_back(1);
    checker.Check(file, 0, 100, DigestOf(0, 100), [&](bool) { order.push_back(3); });
  });
  checker.Check(file, 0, 100, DigestOf(0, 100), [&](bool) { order.push_back(2); });
  RunUntilDone(&checker);
  EXPECT_EQ((std::vector<int>{1, 2, 3}), order);
}

// As many checks as checks_at_once() of one file, on a disk slow to answer:
// every worker reads a pass of its own at the same time, and the results
// still come back in the order asked.
TEST_F(PieceCheckerTest, ChecksAtOnceKeepEveryWorkerReading) {
  const int kWorkers = 3;
  PieceChecker checker(io_service_, kWorkers);
  std::shared_ptr<const PieceChecker::File> file = OpenFile();
  test::WriteFaults disk(folder_.path());
  disk.HoldReads();
  std::vector<size_t> order;
  const size_t checks = checker.checks_at_once();
  EXPECT_EQ(2 * kWorkers * base::MD5LaneCount(), checks);
  for (size_t i = 0; i < checks; ++i) {
    const uint64 offset = i % 2 ? 10000 : 0;
    checker.CheckFile(file, offset, 262144, DigestOf(offset, 262144),
                      [&order, i](PieceChecker::Outcome outcome) {
                        EXPECT_EQ(PieceChecker::Outcome::kMatched, outcome) << i;
                        order.push_back(i);
                      });
  }
  EXPECT_TRUE(disk.WaitForHeldReads(kWorkers, std::chrono::seconds(30)));
  disk.ReleaseReads();
  RunUntilDone(&checker);
  std::vector<size_t> expected(checks);
  for (size_t i = 0; i < checks; ++i)
    expected[i] = i;
  EXPECT_EQ(expected, order);
  EXPECT_EQ(checks, disk.reads());
}

// A resumed file's pieces re-checked on a disk that holds every read, with
// more of them than the workers take: the pieces of the download handed over
// meanwhile, more than a pass of them, come back at once while the re-checks
// still wait, whatever the workers; the re-checks keep only the workers
// reading, and each kind comes back in its order.
TEST_F(PieceCheckerTest, PiecesOfTheDownloadAreNotHeldUpByReChecks) {
  for (int workers : {1, 3}) {
    SCOPED_TRACE(workers);
    PieceChecker checker(io_service_, workers);
    std::shared_ptr<const PieceChecker::File> file = OpenFile();
    test::WriteFaults disk(folder_.path());
    disk.HoldReads();
    std::vector<size_t> rechecked;
    const size_t rechecks = checker.checks_at_once();
    for (size_t i = 0; i < rechecks; ++i) {
      const uint64 offset = i % 2 ? 10000 : 0;
      checker.Recheck(file, offset, 262144, DigestOf(offset, 262144),
                      [&rechecked, i](PieceChecker::Outcome outcome) {
                        EXPECT_EQ(PieceChecker::Outcome::kMatched, outcome) << i;
                        rechecked.push_back(i);
                      });
    }
    ASSERT_TRUE(disk.WaitForHeldReads(workers, std::chrono::seconds(30)));

    const size_t pieces = 2 * base::MD5LaneCount() + 1;
    std::vector<size_t> checked;
    for (size_t i = 0; i < pieces; ++i) {
      auto bytes =
          std::make_shared<PieceChecker::Bytes>(data_.begin(), data_.begin() + 262144);
      if (i % 3 == 1)
        (*bytes)[i] ^= 1;
      checker.Check(std::move(bytes), 262144, DigestOf(0, 262144),
                    [&checked, i](bool matched) {
                      EXPECT_EQ(i % 3 != 1, matched) << i;
                      checked.push_back(i);
                    });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (checked.size() < pieces && std::chrono::steady_clock::now() < deadline)
      io_service_.run_one_for(std::chrono::seconds(1));
    std::vector<size_t> expected(pieces);
    for (size_t i = 0; i < pieces; ++i)
      expected[i] = i;
    EXPECT_EQ(expected, checked);
    EXPECT_EQ(std::vector<size_t>(), rechecked);
    EXPECT_EQ(rechecks, checker.rechecks_pending());
    EXPECT_EQ(rechecks, checker.pending());
    EXPECT_EQ(static_cast<uint64_t>(workers), disk.reads());

    disk.ReleaseReads();
    RunUntilDone(&checker);
    expected.resize(rechecks);
    for (size_t i = 0; i < rechecks; ++i)
      expected[i] = i;
    EXPECT_EQ(expected, rechecked);
    EXPECT_EQ(rechecks, disk.reads());
  }
}

// One processor stays with the I/O thread; the others hash, up to
// kMostDefaultWorkers.
TEST(PieceCheckerWorkersTest, DefaultCountLeavesTheIoThreadAProcessor) {
  cpu_set_t set;
  ASSERT_EQ(0, sched_getaffinity(0, sizeof(set), &set));
  const int processors = CPU_COUNT(&set);
  EXPECT_EQ(std::max(1, std::min(processors - 1, PieceChecker::kMostDefaultWorkers)),
            PieceChecker::DefaultWorkerCount());
}

}  // namespace
