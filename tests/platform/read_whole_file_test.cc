// Files the platform layer reads are open close-on-exec while it reads them:
// a program started meanwhile on another thread inherits none. Each reader
// reads a FIFO, which holds its descriptor open until the test has looked.

#include "platform/read_whole_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <functional>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "platform/autostart_entry.h"
#include "tests/support/test_support.h"

namespace platform {
namespace {

// The descriptor flags of a descriptor of this process other than |except|
// open on |path|, or -1 when there is none.
int FlagsOfADescriptorOn(const std::string& path, int except) {
  int flags = -1;
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(fds)) {
      const int fd = atoi(entry->d_name);
      char target[PATH_MAX];
      const ssize_t length =
          readlink(("/proc/self/fd/" + std::string(entry->d_name)).c_str(), target,
                   sizeof(target));
      if (fd != except && length > 0 && std::string(target, length) == path)
        flags = fcntl(fd, F_GETFD);
    }
    closedir(fds);
  }
  return flags;
}

// Runs |read| on another thread against the FIFO |path|, which holds the
// reader's descriptor open until this one has looked at it, then writes
// |content| and closes; returns the flags of the reader's descriptor, or -1
// when none appeared.
int FlagsOfTheReadersDescriptor(const std::string& path,
                                const std::string& content,
                                const std::function<void()>& read) {
  EXPECT_EQ(0, mkfifo(path.c_str(), 0600));
  char real[PATH_MAX];
  const std::string named = realpath(path.c_str(), real) ? real : path;
  std::thread reader(read);
  // The write end opens once the reader is opening its end; the reader's
  // descriptor appears a little later.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int writer = -1;
  int flags = -1;
  while (std::chrono::steady_clock::now() < deadline) {
    if (writer < 0)
      writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0 && (flags = FlagsOfADescriptorOn(named, writer)) >= 0)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Without a reader's descriptor the write end still lets the reader end.
  if (writer < 0)
    writer = open(path.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_EQ(static_cast<ssize_t>(content.size()),
            write(writer, content.data(), content.size()));
  close(writer);
  reader.join();
  return flags;
}

TEST(ReadWholeFileTest, ReadsThroughACloseOnExecDescriptor) {
  test::ScopedTempFolder folder;
  const std::string path = folder.Child("fifo");
  std::string contents = "kept ";
  bool read = false;
  const int flags = FlagsOfTheReadersDescriptor(
      path, "all of it", [&] { read = ReadWholeFile(path, &contents); });
  ASSERT_GE(flags, 0);
  EXPECT_TRUE(flags & FD_CLOEXEC);
  EXPECT_TRUE(read);
  EXPECT_EQ("kept all of it", contents);
}

TEST(ReadWholeFileTest, AMissingFileIsAFailure) {
  test::ScopedTempFolder folder;
  std::string contents;
  EXPECT_FALSE(ReadWholeFile(folder.Child("none"), &contents));
  EXPECT_EQ("", contents);
}

TEST(ReadWholeFileTest, TheAutostartEntryIsReadThroughACloseOnExecDescriptor) {
  test::ScopedTempFolder config;
  const AutostartEntry entry(config.path(), "Quillon");
  ASSERT_EQ(0, mkdir(config.Child("autostart").c_str(), 0700));
  bool current = false;
  const int flags = FlagsOfTheReadersDescriptor(
      entry.path(),
      "[Desktop Entry]\nExec=" + AutostartExecValue("/opt/quillon/Quillon") + "\n",
      [&] { current = entry.IsCurrent("/opt/quillon/Quillon"); });
  ASSERT_GE(flags, 0);
  EXPECT_TRUE(flags & FD_CLOEXEC);
  EXPECT_TRUE(current);
}

}  // namespace
}  // namespace platform
