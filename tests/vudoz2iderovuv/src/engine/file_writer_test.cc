// FileWriter: writes made in order on a thread of their own, copied or held
// where they are; a write the disk fails reported once on the I/O thread and
// the file's later writes given up while other files' go on; a queue past
// its bound takes writes at once while a share hangs, copies and held bytes
// counted alike; every
// write made before the writer goes. A queue whose share hangs holds up no
// other queue, says when it is full and when it has room again, and the
// writer's end lets its thread go.

#include "engine/file_writer.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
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

// Work run soon goes ahead of the writes waiting and of the work that waits
// only for them (RunAfterWrites: a read of what they wrote), never ahead of
// work of Run (a step in the file's folder) or of work run soon before it.
TEST_F(FileWriterTest, WorkRunSoonPassesWritesAndWhatWaitsForThemButNoStep) {
  const std::string path = folder_.Child("file.bin");
  const uint32 kBlock = 64 * 1024;
  const std::string data = test::PatternBytes(2 * kBlock, 5);
  FileWriter writer(io_service_);
  std::shared_ptr<FileWriter::Queue> queue = writer.NewQueue();
  std::shared_ptr<FileWriter::File> file = writer.Open(queue, OpenForWriting(path), nullptr);
  // Each work notes its name and how much of the file was written by then.
  std::vector<std::string> ran;
  auto work = [&](const char* name) {
    return [&ran, &path, name] {
      ran.push_back(std::string(name) + "@" + std::to_string(test::ReadFile(path).size()));
    };
  };
  // The queue's thread waits in a first work until everything is queued.
  std::promise<void> go;
  std::shared_future<void> queued = go.get_future().share();
  FileWriter::Run(queue, [queued] { queued.wait(); }, nullptr);
  writer.Write(file, 0, data.data(), kBlock, false);
  FileWriter::RunAfterWrites(queue, work("read"), nullptr);
  FileWriter::Run(queue, work("step"), nullptr);
  writer.Write(file, kBlock, data.data() + kBlock, kBlock, false);
  FileWriter::RunAfterWrites(queue, work("read again"), nullptr);
  FileWriter::RunSoon(queue, work("soon"), nullptr);
  const uint64 last = FileWriter::RunSoon(queue, work("soon again"), nullptr);
  go.set_value();
  FileWriter::WaitFor(*queue, last);
  writer.WaitFor(writer.queued());
  const std::string first = std::to_string(kBlock);
  const std::string both = std::to_string(2 * kBlock);
  EXPECT_EQ((std::vector<std::string>{"read@" + first, "step@" + first, "soon@" + first,
                                      "soon again@" + first, "read again@" + both}),
            ran);
  EXPECT_EQ(data, test::ReadFile(path));
}

// While a share hangs, Write never waits for room: a queue past its bound
// takes every write at once (its readers stopped at half of it and hand on
// what they had read), copied or held where it is, and says it is full; once
// the share answers every write is made.
TEST_F(FileWriterTest,
       WhileAShareHangsWritesBeyondTheBoundAreQueuedAtOnceAndAllMadeAfter) {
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
    std::shared_ptr<FileWriter::Queue> queue = writer->NewQueue();
    std::shared_ptr<FileWriter::File> file =
        writer->Open(queue, OpenForWriting(path), nullptr);
    // Every other write held where it is, in a buffer of its own: both
    // count against the bound.
    auto write = [&](uint32 i) {
      const char* bytes = data->data() + i * kBlock;
      if (i % 2 == 0)
        return writer->Write(file, i * kBlock, bytes, kBlock, false);
      auto owner = std::make_shared<const std::string>(bytes, kBlock);
      return writer->Write(file, i * kBlock, owner->data(), kBlock, false, owner,
                           owner->size());
    };
    ASSERT_TRUE(share.Block());
    // The first write waits in the share.
    EXPECT_EQ(1u, write(0));
    ASSERT_TRUE(share.WaitForHeld(1));
    EXPECT_FALSE(FileWriter::Full(queue.get()));
    // Twice the bound queued on this thread, none of it made: a Write that
    // waited for room would wait here until the watchdog let the share go.
    for (uint32 i = 1; i < 8; ++i)
      EXPECT_EQ(i + 1, write(i));
    EXPECT_EQ(0u, writer->made());
    EXPECT_EQ(8u, writer->queued());
    EXPECT_TRUE(FileWriter::Full(queue.get()));
    EXPECT_FALSE(watchdog.fired());
    ASSERT_TRUE(share.Release());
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
    // Full at five blocks.
    auto writer = std::make_unique<FileWriter>(io_service_, 10 * kBlock);
    std::shared_ptr<FileWriter::Queue> queue = writer->NewQueue();
    std::shared_ptr<FileWriter::File> file =
        writer->Open(queue, OpenForWriting(path), nullptr);
    ASSERT_TRUE(share.Block());
    writer->Write(file, 0, data.data(), kBlock, false);
    ASSERT_TRUE(share.WaitForHeld(1));
    // One block copied and the owner's three: four.
    writer->Write(file, kBlock, owner->data(), kBlock, false, owner, owner->size());
    EXPECT_FALSE(FileWriter::Full(queue.get()));
    // Still four: the owner counts once.
    writer->Write(file, 2 * kBlock, owner->data() + kBlock, kBlock, false, owner,
                  owner->size());
    EXPECT_FALSE(FileWriter::Full(queue.get()));
    // Five: full (three blocks' bytes written, five counted).
    writer->Write(file, 3 * kBlock, data.data() + 3 * kBlock, kBlock, false);
    EXPECT_TRUE(FileWriter::Full(queue.get()));
    EXPECT_EQ(4u, writer->queued());
    EXPECT_EQ(0u, writer->made());
    ASSERT_TRUE(share.Release());
    writer->WaitFor(writer->queued());
    EXPECT_EQ(4u, writer->made());
    EXPECT_FALSE(FileWriter::Full(queue.get()));
  }
  EXPECT_FALSE(watchdog.fired());
  EXPECT_EQ(data, test::ReadFile(share.backing() + "/file.bin"));
}

// A slow disk (a share that answers each write 50 ms late): once its writes
// were made for a moment, the queue says it is full at a few seconds of the
// pace they were made at (at least kLeastReadAhead), not at half its bound,
// so that what a crash would lose stays a few seconds of the disk's work;
// and says it has room again once that is written.
TEST_F(FileWriterTest, ASlowDisksQueueIsFullAtAFewSecondsOfItsPace) {
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  const auto kDelay = std::chrono::milliseconds(50);
  ASSERT_TRUE(share.SlowWrites(kDelay));
  const uint32 kBlock = 64 * 1024;
  // The fastest the share takes writes of a block: one a delay.
  const double kMostPace =
      kBlock / std::chrono::duration<double>(std::chrono::milliseconds(kDelay)).count();
  const size_t kHalfBound = FileWriter::kMostBytesQueued / 2;
  const std::string data = test::PatternBytes(kBlock, 13);
  int rooms = 0;
  {
    FileWriter writer(io_service_);
    std::shared_ptr<FileWriter::Queue> queue = writer.NewQueue([&] { ++rooms; });
    std::shared_ptr<FileWriter::File> file =
        writer.Open(queue, OpenForWriting(share.mount_point() + "/slow.bin"), nullptr);
    uint64 offset = 0;
    uint64 last = 0;
    // A few writes made: the pace is known.
    for (int i = 0; i < 6; ++i, offset += kBlock)
      last = writer.Write(file, offset, data.data(), kBlock, false);
    FileWriter::WaitFor(*queue, last);
    // Queued until full, much as a download reads.
    const uint64 first = last + 1;
    while (!FileWriter::Full(queue.get()) && offset < 2 * kHalfBound) {
      last = writer.Write(file, offset, data.data(), kBlock, false);
      offset += kBlock;
    }
    // What waited for the disk then (a write or two may have been made
    // since).
    const size_t queued =
        static_cast<size_t>(last - std::max(first - 1, FileWriter::made(*queue))) *
        kBlock;
    EXPECT_LE(queued,
              static_cast<size_t>(FileWriter::kReadAheadSeconds * kMostPace) + kBlock);
    EXPECT_LT(queued, kHalfBound);
    EXPECT_GE(queued + 2 * kBlock, FileWriter::kLeastReadAhead);
    // Room again once the disk took most of it.
    ASSERT_TRUE(RunUntil([&] { return rooms > 0; }));
    ASSERT_TRUE(share.SlowWrites(std::chrono::milliseconds(0)));
    writer.WaitFor(writer.queued());
  }
  EXPECT_EQ(1, rooms);
}

// The threads of this process named |name|.
int ThreadsNamed(const std::string& name) {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks)
    return -1;
  while (struct dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.')
      continue;
    std::string comm =
        test::ReadFile(std::string("/proc/self/task/") + entry->d_name + "/comm");
    while (!comm.empty() && comm.back() == '\n')
      comm.pop_back();
    count += comm == name;
  }
  closedir(tasks);
  return count;
}

// Each queue has its own bound and thread: while one queue's share hangs,
// another queue's writes are all made; the hung queue says it is full once
// half its bound is queued, and once the share
// answers its room is told on the I/O thread.
TEST_F(FileWriterTest, AQueueWhoseShareHangsHoldsUpNoOtherAndTellsWhenItHasRoomAgain) {
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  test::ShareWatchdog watchdog(&share, std::chrono::seconds(60));
  const uint32 kBlock = 64 * 1024;
  const size_t kMostQueued = 8 * kBlock;
  const std::string data = test::PatternBytes(16 * kBlock, 9);
  const std::string local_path = folder_.Child("local.bin");
  const std::thread::id io_thread = std::this_thread::get_id();
  int rooms = 0;
  {
    FileWriter writer(io_service_, kMostQueued);
    std::shared_ptr<FileWriter::Queue> hung_queue = writer.NewQueue([&] {
      EXPECT_EQ(io_thread, std::this_thread::get_id());
      ++rooms;
    });
    std::shared_ptr<FileWriter::Queue> local_queue = writer.NewQueue();
    std::shared_ptr<FileWriter::File> hung = writer.Open(
        hung_queue, OpenForWriting(share.mount_point() + "/hung.bin"), nullptr);
    std::shared_ptr<FileWriter::File> local =
        writer.Open(local_queue, OpenForWriting(local_path), nullptr);

    ASSERT_TRUE(share.Block());
    writer.Write(hung, 0, data.data(), kBlock, false);
    ASSERT_TRUE(share.WaitForHeld(1));
    // Half the bound queued: full.
    EXPECT_FALSE(FileWriter::Full(hung_queue.get()));
    for (uint32 i = 1; i < 4; ++i)
      writer.Write(hung, i * kBlock, data.data() + i * kBlock, kBlock, false);
    EXPECT_TRUE(FileWriter::Full(hung_queue.get()));
    EXPECT_EQ(0u, FileWriter::made(*hung_queue));
    // Twice the bound through the other queue, all of it made meanwhile.
    uint64 last = 0;
    for (uint32 i = 0; i < 16; ++i) {
      last = writer.Write(local, i * kBlock, data.data() + i * kBlock, kBlock, false);
    }
    FileWriter::WaitFor(*local_queue, last);
    EXPECT_EQ(last, FileWriter::made(*local_queue));
    EXPECT_EQ(data, test::ReadFile(local_path));
    EXPECT_EQ(0u, FileWriter::made(*hung_queue));
    EXPECT_EQ(0, rooms);

    // The share answers: the hung queue's writes are made and its room told
    // once.
    ASSERT_TRUE(share.Release());
    ASSERT_TRUE(RunUntil([&] { return rooms > 0; }));
    writer.WaitFor(writer.queued());
    io_service_.poll();
    EXPECT_EQ(1, rooms);
    EXPECT_FALSE(FileWriter::Full(hung_queue.get()));
  }
  EXPECT_FALSE(watchdog.fired());
  EXPECT_EQ(data.substr(0, 4 * kBlock), test::ReadFile(share.backing() + "/hung.bin"));
}

// The writer's end waits for the writes while they progress, then lets a
// queue's thread that waits in a share that does not answer go: the end
// returns while the share hangs, the other queue's writes all made; the
// thread left owns its file and bytes, makes its writes once the share
// answers (posting nothing) and ends on its own.
TEST_F(FileWriterTest, TheEndLetsAThreadThatWaitsInAShareGoAndItEndsOnItsOwn) {
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  const uint32 kBlock = 64 * 1024;
  const std::string data = test::PatternBytes(8 * kBlock, 11);
  const std::string local_path = folder_.Child("local.bin");
  const int threads_before = ThreadsNamed("zarnith3 write");
  {
    test::ShareWatchdog watchdog(&share, std::chrono::seconds(60));
    auto writer = std::make_unique<FileWriter>(io_service_);
    std::shared_ptr<FileWriter::Queue> hung_queue = writer->NewQueue();
    std::shared_ptr<FileWriter::Queue> local_queue = writer->NewQueue();
    std::shared_ptr<FileWriter::File> hung =
        writer->Open(hung_queue, OpenForWriting(share.mount_point() + "/hung.bin"),
                     [](platform::ErrorCode) { ADD_FAILURE() << "reported"; });
    std::shared_ptr<FileWriter::File> local =
        writer->Open(local_queue, OpenForWriting(local_path), nullptr);
    ASSERT_TRUE(share.Block());
    bool done_ran = false;
    for (uint32 i = 0; i < 8; ++i) {
      // Every other one held where its owner keeps it.
      auto owner = std::make_shared<const std::string>(data.substr(i * kBlock, kBlock));
      writer->Write(hung, i * kBlock, owner->data(), kBlock, false,
                    i % 2 ? owner : nullptr, i % 2 ? owner->size() : 0);
      writer->Write(local, i * kBlock, data.data() + i * kBlock, kBlock, false);
    }
    FileWriter::Run(
        hung_queue, [] {}, [&done_ran] { done_ran = true; });
    ASSERT_TRUE(share.WaitForHeld(1));
    hung.reset();
    local.reset();
    writer.reset();
    EXPECT_FALSE(watchdog.fired()) << "the end waited for the share";
    EXPECT_EQ(data, test::ReadFile(local_path));
    EXPECT_EQ(threads_before + 1, ThreadsNamed("zarnith3 write"));
    ASSERT_TRUE(share.Release());
    // The thread let go ends once its writes are made.
    const auto released = std::chrono::steady_clock::now();
    while (ThreadsNamed("zarnith3 write") != threads_before) {
      ASSERT_LT(std::chrono::steady_clock::now() - released, std::chrono::seconds(60));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Nothing was posted once the writer had gone.
    io_service_.poll();
    EXPECT_FALSE(done_ran);
  }
  EXPECT_EQ(data, test::ReadFile(share.backing() + "/hung.bin"));
}

}  // namespace
