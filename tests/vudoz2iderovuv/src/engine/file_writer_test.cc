// FileWriter: writes made in order on a thread of their own, copied or held
// where they are; a write the disk fails reported once on the I/O thread and
// the file's later writes given up while other files' go on; the queue's
// bound held, for copies and held bytes alike, while a share hangs; every
// write made before the writer goes.

#include "engine/file_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_service.hpp>

#include "gtest/gtest.h"
#include "tests/support/hung_share.h"
#include "tests/support/test_support.h"
#include "tests/support/write_faults.h"

namespace {

class FileWriterTest : public testing::Test {
 protected:
  FileWriterTest() : work_(io_service_) {}

  int OpenForWriting(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << path;
    return fd;
  }
  // Runs the I/O service's handlers until |done| holds, for at most 20 s.
  template <typename Done>
  bool RunUntil(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      io_service_.run_one_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  test::ScopedTempFolder folder_;
  boost::asio::io_service io_service_;
  boost::asio::io_service::work work_;
};

TEST_F(FileWriterTest, WritesReachTheirFilesInTheOrderQueuedCopiedOrHeld) {
  const std::string a_path = folder_.Child("a.bin");
  const std::string b_path = folder_.Child("b.bin");
  FileWriter writer(io_service_);
  std::shared_ptr<FileWriter::File> a = writer.Open(OpenForWriting(a_path), nullptr);
  std::shared_ptr<FileWriter::File> b = writer.Open(OpenForWriting(b_path), nullptr);

  // Pieces of 300,000 bytes, each written over the one before at an offset
  // of half a piece, so that only the order gives the right file; every
  // other one held where it is rather than copied.
  const size_t kPiece = 300000;
  const int kPieces = 40;
  std::string a_expected;
  std::string b_expected;
  uint64 last = 0;
  std::vector<std::weak_ptr<const std::string>> held;
  for (int i = 0; i < kPieces; ++i) {
    const uint64 offset = static_cast<uint64>(i) * kPiece / 2;
    auto bytes = std::make_shared<const std::string>(test::PatternBytes(kPiece, i + 1));
    std::string& expected = i % 3 == 2 ? b_expected : a_expected;
    if (expected.size() < offset + kPiece)
      expected.resize(offset + kPiece);
    expected.replace(offset, kPiece, *bytes);
    const std::shared_ptr<FileWriter::File>& file = i % 3 == 2 ? b : a;
    uint64 number;
    if (i % 2 == 0) {
      number = writer.Write(file, offset, bytes->data(), kPiece, false, bytes);
      held.push_back(bytes);
    } else {
      // A copy: the caller's bytes change at once.
      std::string copy = *bytes;
      number = writer.Write(file, offset, copy.data(), kPiece, false);
      copy.assign(copy.size(), 'x');
    }
    EXPECT_EQ(last + 1, number);
    last = number;
  }
  EXPECT_EQ(static_cast<uint64>(kPieces), writer.queued());
  writer.WaitFor(last);
  EXPECT_EQ(last, writer.made());
  // A write lets go of what it held once it is made.
  for (const auto& bytes : held)
    EXPECT_TRUE(bytes.expired());
  EXPECT_EQ(a_expected, test::ReadFile(a_path));
  EXPECT_EQ(b_expected, test::ReadFile(b_path));
  EXPECT_EQ(platform::kErrorSuccess, FileWriter::error(*a));
  EXPECT_EQ(0u, FileWriter::failed_write(*a));
}

TEST_F(FileWriterTest, AFailedWriteIsReportedOnceAndTheFilesLaterWritesAreGivenUp) {
  test::WriteFaults disk(folder_.path());
  ASSERT_TRUE(test::WriteFaults::Installed());
  const std::string a_path = folder_.Child("a.bin");
  const std::string b_path = folder_.Child("b.bin");
  FileWriter writer(io_service_);
  std::vector<platform::ErrorCode> failures;
  const std::thread::id io_thread = std::this_thread::get_id();
  std::shared_ptr<FileWriter::File> a =
      writer.Open(OpenForWriting(a_path), [&](platform::ErrorCode code) {
        EXPECT_EQ(io_thread, std::this_thread::get_id());
        failures.push_back(code);
      });
  std::shared_ptr<FileWriter::File> b = writer.Open(
      OpenForWriting(b_path), [](platform::ErrorCode) { ADD_FAILURE() << "b failed"; });

  // a.bin has room for two blocks of 64 KiB: its third write fails.
  const uint32 kBlock = 64 * 1024;
  disk.FailAfter(2 * kBlock, ENOSPC, "a.bin");
  const std::string data = test::PatternBytes(6 * kBlock, 7);
  std::vector<uint64> a_numbers;
  for (uint32 i = 0; i < 6; ++i) {
    a_numbers.push_back(
        writer.Write(a, i * kBlock, data.data() + i * kBlock, kBlock, false));
    writer.Write(b, i * kBlock, data.data() + i * kBlock, kBlock, false);
  }
  ASSERT_TRUE(RunUntil([&] { return !failures.empty(); }));
  writer.WaitFor(writer.queued());
  io_service_.poll();
  ASSERT_EQ(1u, failures.size());
  EXPECT_EQ(platform::kErrorDiskFull, failures[0]);
  EXPECT_EQ(platform::kErrorDiskFull, FileWriter::error(*a));
  EXPECT_EQ(a_numbers[2], FileWriter::failed_write(*a));
  // Nothing after the failed write was tried on a.bin; b.bin is whole.
  EXPECT_EQ(1u, disk.failed_writes("a.bin"));
  EXPECT_EQ(data.substr(0, 2 * kBlock), test::ReadFile(a_path));
  EXPECT_EQ(data, test::ReadFile(b_path));
  // Later writes of the failed file are refused at once.
  EXPECT_EQ(0u, writer.Write(a, 0, data.data(), kBlock, false));
  EXPECT_NE(0u, writer.Write(b, 0, data.data(), kBlock, false));
}

TEST_F(FileWriterTest,
       WhileAShareHangsTheQueueHoldsItsBoundAndEveryWriteIsMadeOnceItAnswers) {
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  test::ShareWatchdog watchdog(&share, std::chrono::seconds(60));
  const std::string path = share.mount_point() + "/file.bin";
  const uint32 kBlock = 256 * 1024;
  const size_t kMostQueued = 4 * kBlock;
  const auto data =
      std::make_shared<const std::string>(test::PatternBytes(8 * kBlock, 3));
  {
    auto writer = std::make_unique<FileWriter>(io_service_, kMostQueued);
    std::shared_ptr<FileWriter::File> file = writer->Open(OpenForWriting(path), nullptr);
    // Every other write held where it is, in a buffer of its own: both
    // count against the bound.
    auto write = [&](uint32 i) {
      const char* bytes = data->data() + i * kBlock;
      if (i % 2 == 0) {
        writer->Write(file, i * kBlock, bytes, kBlock, false);
      } else {
        auto owner = std::make_shared<const std::string>(bytes, kBlock);
        writer->Write(file, i * kBlock, owner->data(), kBlock, false, owner,
                      owner->size());
      }
    };
    ASSERT_TRUE(share.Block());
    // The first write waits in the share; three more fill the queue.
    for (uint32 i = 0; i < 4; ++i)
      write(i);
    ASSERT_TRUE(share.WaitForHeld(1));
    EXPECT_EQ(0u, writer->made());
    // The next one waits for room, as a write on the caller's own thread
    // would have waited for the share.
    std::atomic<pid_t> more_thread{0};
    std::atomic<int> queued_beyond{0};
    std::thread more([&] {
      more_thread = static_cast<pid_t>(syscall(SYS_gettid));
      for (uint32 i = 4; i < 8; ++i) {
        write(i);
        ++queued_beyond;
      }
    });
    ASSERT_TRUE(test::WaitUntilInFutexWait(&more_thread));
    EXPECT_EQ(0, queued_beyond.load());
    EXPECT_EQ(4u, writer->queued());
    ASSERT_TRUE(share.Release());
    more.join();
    EXPECT_EQ(4, queued_beyond.load());
    // The writer goes once every queued write is made.
    writer.reset();
  }
  EXPECT_FALSE(watchdog.fired());
  EXPECT_EQ(*data, test::ReadFile(share.backing() + "/file.bin"));
}

// Writes that read their bytes where an owner keeps them count the owner's
// whole buffer against the bound, once for all of its writes queued: a
// buffer larger than the bytes written fills the queue sooner, and a second
// write from it takes no more room.
TEST_F(FileWriterTest, AnOwnersBufferCountsWholeAndOnceAgainstTheBound) {
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  test::ShareWatchdog watchdog(&share, std::chrono::seconds(60));
  const std::string path = share.mount_point() + "/file.bin";
  const uint32 kBlock = 64 * 1024;
  const std::string data = test::PatternBytes(4 * kBlock, 5);
  // Three blocks kept, the last two of them written from there.
  const auto owner = std::make_shared<const std::string>(data.substr(kBlock));
  {
    auto writer = std::make_unique<FileWriter>(io_service_, 4 * kBlock);
    std::shared_ptr<FileWriter::File> file = writer->Open(OpenForWriting(path), nullptr);
    ASSERT_TRUE(share.Block());
    writer->Write(file, 0, data.data(), kBlock, false);
    ASSERT_TRUE(share.WaitForHeld(1));
    // One block copied and the owner's three: the bound is reached.
    writer->Write(file, kBlock, owner->data(), kBlock, false, owner, owner->size());
    writer->Write(file, 2 * kBlock, owner->data() + kBlock, kBlock, false, owner,
                  owner->size());
    EXPECT_EQ(3u, writer->queued());
    std::atomic<pid_t> more_thread{0};
    std::atomic<bool> queued_beyond{false};
    std::thread more([&] {
      more_thread = static_cast<pid_t>(syscall(SYS_gettid));
      writer->Write(file, 3 * kBlock, data.data() + 3 * kBlock, kBlock, false);
      queued_beyond = true;
    });
    ASSERT_TRUE(test::WaitUntilInFutexWait(&more_thread));
    EXPECT_FALSE(queued_beyond.load());
    EXPECT_EQ(3u, writer->queued());
    ASSERT_TRUE(share.Release());
    more.join();
    writer->WaitFor(writer->queued());
    EXPECT_EQ(4u, writer->made());
  }
  EXPECT_FALSE(watchdog.fired());
  EXPECT_EQ(data, test::ReadFile(share.backing() + "/file.bin"));
}

}  // namespace
