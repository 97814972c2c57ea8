// Reading a file's range into several buffers at once: the bytes land in
// order, whatever the number of buffers, a range past the end reads short,
// and a descriptor that cannot be read at an offset fails.
#include "platform/shared_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

class SharedFileTest : public testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/shared_file_test.XXXXXX";
    fd_ = mkstemp(path);
    ASSERT_GE(fd_, 0);
    unlink(path);
    content_.resize(300 * 1024);
    for (size_t i = 0; i < content_.size(); ++i)
      content_[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    ASSERT_EQ(static_cast<ssize_t>(content_.size()),
              write(fd_, content_.data(), content_.size()));
  }
  void TearDown() override { close(fd_); }

  int fd_ = -1;
  std::string content_;
};

TEST_F(SharedFileTest, ARangeIsReadIntoItsBuffersInOrder) {
  const struct Case {
    uint64_t offset;
    size_t count;
    size_t size;
    int64_t expected;
  } cases[] = {
      {0, 1, 4096, 4096},
      {1000, 5, 4096, 5 * 4096},
      // More buffers than one call takes.
      {7, 150, 1024, 150 * 1024},
      // Past the end: what is there.
      {300 * 1024 - 5000, 4, 2048, 5000},
      {300 * 1024, 2, 100, 0},
      {0, 0, 4096, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << " " << c.count << " " << c.size);
    std::vector<std::vector<unsigned char>> buffers(c.count,
                                                    std::vector<unsigned char>(c.size, 0xEE));
    std::vector<unsigned char*> into;
    for (auto& buffer : buffers)
      into.push_back(buffer.data());
    ASSERT_EQ(c.expected, platform::ReadFileAtInto(fd_, c.offset, into.data(), c.count, c.size));
    std::string read;
    for (const auto& buffer : buffers)
      read.append(buffer.begin(), buffer.end());
    EXPECT_EQ(content_.substr(c.offset, c.expected), read.substr(0, c.expected));
    // Nothing is written past what was read.
    EXPECT_EQ(std::string(read.size() - c.expected, '\xEE'), read.substr(c.expected));
  }
}

TEST_F(SharedFileTest, ADescriptorWithoutOffsetsFails) {
  int pipe_ends[2];
  ASSERT_EQ(0, pipe2(pipe_ends, O_CLOEXEC));
  unsigned char buffer[16];
  unsigned char* into[] = {buffer};
  EXPECT_EQ(-1, platform::ReadFileAtInto(pipe_ends[0], 0, into, 1, sizeof(buffer)));
  close(pipe_ends[0]);
  close(pipe_ends[1]);
}

}  // namespace
