#include "tests/support/callback_recorder.h"

#include <stdio.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/test_support.h"

namespace test {
namespace {

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  for (size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1)
    lines.push_back(text.substr(begin, end - begin));
  EXPECT_EQ(text.size(), begin) << "an unfinished last line";
  return lines;
}

TEST(CallbackRecorderTest, StopWritesEveryQueuedLineInOrder) {
  ScopedTempFolder folder;
  const std::string path = folder.Child("callbacks.txt");
  CallbackRecorder recorder(fopen(path.c_str(), "w"));
  for (int i = 0; i < 5000; ++i)
    recorder.Record("block %d state %d", i, i % 9);
  ASSERT_TRUE(recorder.Stop());

  const std::vector<std::string> lines = SplitLines(ReadFile(path));
  ASSERT_EQ(5000u, lines.size());
  for (int i = 0; i < 5000; ++i)
    ASSERT_EQ("block " + std::to_string(i) + " state " + std::to_string(i % 9), lines[i]);
  EXPECT_EQ(5000u, recorder.lines_written());
  EXPECT_TRUE(recorder.Stop()) << "a second stop is harmless";
}

TEST(CallbackRecorderTest, LongLinesAreKeptWhole) {
  ScopedTempFolder folder;
  const std::string path = folder.Child("callbacks.txt");
  const std::string text(3000, 'x');
  {
    CallbackRecorder recorder(fopen(path.c_str(), "w"));
    recorder.Record("log %s", text.c_str());
  }  // the destructor stops
  EXPECT_EQ("log " + text + "\n", ReadFile(path));
}

TEST(CallbackRecorderTest, AFullQueueHoldsTheCallerUntilTheWriterTakesLines) {
  int pipe_ends[2];
  ASSERT_EQ(0, pipe(pipe_ends));
  FILE* sink = fdopen(pipe_ends[1], "w");
  ASSERT_TRUE(sink);
  // Unbuffered: the writer blocks in its first write while nobody reads.
  setvbuf(sink, nullptr, _IONBF, 0);
  const size_t kBound = 8;
  CallbackRecorder recorder(sink, kBound);
  const std::string filler(70000, 'f');  // more than the pipe holds
  const int kLines = 100;
  std::thread caller([&] {
    recorder.Record("%s", filler.c_str());
    for (int i = 0; i < kLines; ++i)
      recorder.Record("line %d", i);
  });
  // The writer is stuck in the pipe: the queue fills up to its bound.
  while (recorder.most_queued() < kBound)
    std::this_thread::yield();

  std::string read_back;
  char buffer[65536];
  const std::string last = "line " + std::to_string(kLines - 1) + "\n";
  while (read_back.size() < last.size() ||
         read_back.compare(read_back.size() - last.size(), last.size(), last) != 0) {
    const ssize_t got = read(pipe_ends[0], buffer, sizeof(buffer));
    ASSERT_GT(got, 0);
    read_back.append(buffer, static_cast<size_t>(got));
  }
  caller.join();
  EXPECT_TRUE(recorder.Stop());
  close(pipe_ends[0]);

  EXPECT_EQ(kBound, recorder.most_queued());
  const std::vector<std::string> lines = SplitLines(read_back);
  ASSERT_EQ(static_cast<size_t>(kLines) + 1, lines.size());
  EXPECT_EQ(filler, lines[0]);
  for (int i = 0; i < kLines; ++i)
    EXPECT_EQ("line " + std::to_string(i), lines[i + 1]);
}

}  // namespace
}  // namespace test
