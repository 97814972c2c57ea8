// tools/make_sample run as a program: the partial file and saved block bitmap
// of a range of pieces that an engine resumes from (--hold), next to the
// sample and its documents or alone.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/seed_writer.h"
#include "tests/support/test_support.h"

namespace {

const char kMakeSample[] = MAKE_SAMPLE;
const uint64 kContentSeed = 5;
// Three whole pieces and a last one of a single short block.
const int64 kSize = 3 * test::kSeedPieceSize + 1000;
const int64 kBlocks = 3 * kBlocksPerPiece + 1;

class MakeSampleTest : public testing::Test {
 protected:
  // Runs make_sample with |arguments| after the program's path; its exit
  // status, or -1 when it did not exit normally.
  int Run(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {kMakeSample};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const pid_t pid = test::SpawnWithOutput(argv, folder_.Child("output.txt"));
    if (pid <= 0)
      return -1;
    const int status = test::WaitForExit(pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::vector<std::string> HoldArguments(const std::string& range) {
    return {"--size",         std::to_string(kSize),
            "--content-seed", "5",
            "--hold",         range,
            "--partial-out",  folder_.Child("part.ql"),
            "--bbm-out",      folder_.Child("part.bbm")};
  }

  test::ScopedTempFolder folder_;
};

TEST_F(MakeSampleTest, WritesTheHeldPiecesAndTheirBitmap) {
  struct Case {
    const char* range;
    int64 first;  // held pieces [first, end)
    int64 end;
  };
  const Case cases[] = {
      {"0:-1", 0, 3}, {"-1:", 3, 4}, {"1:3", 1, 3}, {":", 0, 4}, {"2:2", 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    ASSERT_EQ(0, Run(HoldArguments(c.range)));
    const std::string partial = test::ReadFile(folder_.Child("part.ql"));
    ASSERT_EQ(static_cast<size_t>(kSize), partial.size());
    const int64 from = c.first * test::kSeedPieceSize;
    const int64 to = std::min(kSize, c.end * test::kSeedPieceSize);
    EXPECT_EQ(std::string(static_cast<size_t>(from), '\0'), partial.substr(0, from));
    EXPECT_TRUE(test::SampleBytes(kContentSeed, from, static_cast<size_t>(to - from)) ==
                partial.substr(from, to - from));
    EXPECT_EQ(std::string(static_cast<size_t>(kSize - to), '\0'), partial.substr(to));
    // Reserved on disk whole, holes included.
    struct stat info;
    ASSERT_EQ(0, stat(folder_.Child("part.ql").c_str(), &info));
    EXPECT_GE(static_cast<int64>(info.st_blocks) * 512, kSize);

    const std::string bbm = test::ReadFile(folder_.Child("part.bbm"));
    ASSERT_EQ(static_cast<size_t>(kBlocks), bbm.size());
    for (int64 block = 0; block < kBlocks; ++block) {
      const bool held =
          block / kBlocksPerPiece >= c.first && block / kBlocksPerPiece < c.end;
      EXPECT_EQ(held ? 8 : 0, bbm[static_cast<size_t>(block)]) << "block " << block;
    }
  }
}

TEST_F(MakeSampleTest, RefusesRangesOutsideTheFile) {
  for (const char* range : {"3:2", "0:5", "-5:", "x:1", "1", ""}) {
    SCOPED_TRACE(range);
    EXPECT_EQ(1, Run(HoldArguments(range)));
    EXPECT_NE(0, access(folder_.Child("part.ql").c_str(), F_OK));
  }
  // Neither file without the other.
  EXPECT_EQ(1, Run({"--size", "1M", "--hold", "0:", "--partial-out",
                    folder_.Child("part.ql")}));
}

TEST_F(MakeSampleTest, WritesTheSampleBesideThePartialFile) {
  std::vector<std::string> arguments = HoldArguments("1:2");
  arguments.insert(arguments.end(), {"--out", folder_.Child("sample.bin")});
  ASSERT_EQ(0, Run(arguments));
  test::SeedFileInfo sample;
  ASSERT_TRUE(test::DescribeFile(folder_.Child("sample.bin"), &sample));
  EXPECT_EQ(kSize, sample.size);
  EXPECT_EQ(sample.md5 + "\n", test::ReadFile(folder_.Child("output.txt")));
  const std::string data = test::ReadFile(folder_.Child("sample.bin"));
  EXPECT_TRUE(data.substr(test::kSeedPieceSize, test::kSeedPieceSize) ==
              test::ReadFile(folder_.Child("part.ql"))
                  .substr(test::kSeedPieceSize, test::kSeedPieceSize));
}

}  // namespace
