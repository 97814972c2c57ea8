// Downloads through the engine library in a child process (zarnith3_host)
// from a real nginx on 127.0.0.1: a download killed half-way resumes from
// its saved block bitmap and fetches only what was not verified, and a
// throttled download never runs faster than its limit.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/desktop_support/wait_for.h"
#include "tests/support/host_process.h"
#include "tests/support/hung_share.h"
#include "tests/support/nginx_server.h"
#include "tests/support/seed_writer.h"
#include "tests/support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kHostPath[] = ZARNITH3_HOST;
const char kLibraryPath[] = ZARNITH3_LIBRARY;
const int64 kBlockSize = 32768;

// The response body bytes nginx logged for the requests of |target| (path
// and query) in the "combined" access log |log|, and their count.
int64 BytesSent(const std::string& log, const std::string& target, int* requests) {
  const std::regex line("\"GET " +
                        std::regex_replace(target, std::regex("[.?]"), "\\$&") +
                        " HTTP/1\\.1\" (\\d{3}) (\\d+) ");
  int64 bytes = 0;
  *requests = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    bytes += std::stoll((*it)[2]);
    ++*requests;
  }
  return bytes;
}

// The bytes verified and received over HTTP in the host's last progress
// line in |output| (-1 and -1 before the first).
struct Progress {
  int64 verified = -1;
  int64 received = -1;
};
Progress LastProgress(const std::string& output) {
  static const std::regex line("(\\d+)/\\d+ bytes  http (\\d+) ");
  Progress last;
  for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end;
       ++it) {
    last.verified = std::stoll((*it)[1]);
    last.received = std::stoll((*it)[2]);
  }
  return last;
}

// The number of the host's progress lines in |output|.
size_t ProgressLines(const std::string& output) {
  static const std::regex line("bytes  http \\d+ ");
  return static_cast<size_t>(std::distance(
      std::sregex_iterator(output.begin(), output.end(), line), std::sregex_iterator()));
}

class ResumeTest : public testing::Test {
 protected:
  ResumeTest()
      : served_(folder_.Child("www")),
        save_(folder_.Child("save")),
        state_(folder_.Child("state")) {}

  void SetUp() override {
    if (!test::NginxServer::IsAvailable())
      GTEST_SKIP() << "no nginx on this machine";
    ASSERT_EQ(0, access(kLibraryPath, R_OK)) << kLibraryPath;
    ASSERT_EQ(0, mkdir(served_.c_str(), 0700));
  }

  void WriteSample(int64 size) {
    ASSERT_TRUE(test::WriteSampleFile(served_ + "/sample.bin", size, 23, &file_));
  }

  // Writes a seed naming |url| and returns the host's command line for it.
  std::vector<std::string> HostCommand(const std::string& url,
                                       const std::string& seed_name,
                                       const std::vector<std::string>& extra) {
    test::SeedOptions options;
    options.task_id = 7007;
    options.urls = {url};
    options.file_md5_attribute = true;
    const std::string seed_path = folder_.Child(seed_name);
    EXPECT_TRUE(test::WriteFile(seed_path, test::SeedDocument(file_, options)));
    std::vector<std::string> argv = {kHostPath,    "--seed",      seed_path, "--save",
                                     save_,        "--state-dir", state_,    "--library",
                                     kLibraryPath, "--timeout",   "20",      "--quiet",
                                     "--verify"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  std::string BitmapPath() const { return save_ + "/" + file_.md5 + ".bbm"; }

  test::ScopedTempFolder folder_;
  const std::string served_;
  const std::string save_;
  const std::string state_;
  test::SeedFileInfo file_;
};

TEST_F(ResumeTest, KilledHalfWayResumesFromTheSavedBitmap) {
  const int64 kSize = 32 << 20;
  const int kConnections = 4;
  // Each response runs at 2 MiB/s, so the whole file takes about four
  // seconds over four connections.
  const int64 kRate = 2 << 20;
  const int64 kChunk = 32768;
  WriteSample(kSize);
  test::NginxServerOptions server_options;
  server_options.rate_limit = kRate;
  server_options.send_chunk = kChunk;
  test::NginxServer nginx(served_, server_options);
  ASSERT_TRUE(nginx.Start()) << nginx.error();
  const std::vector<std::string> extra = {"--connections", std::to_string(kConnections)};

  // First run: killed once half the file is verified in the saved bitmap. The query tells
  // the two runs apart in the access log.
  const std::string output1 = folder_.Child("run1.txt");
  const pid_t first = test::SpawnWithOutput(
      HostCommand(nginx.Url("/sample.bin?run=1"), "seed1.xml", extra), output1);
  ASSERT_GT(first, 0);
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(15);
  bool killed = false;
  while (Clock::now() < deadline) {
    if (test::VerifiedBytes(test::ReadFile(BitmapPath()), kSize) >= kSize / 2) {
      killed = kill(first, SIGKILL) == 0;
      break;
    }
    int status = 0;
    if (waitpid(first, &status, WNOHANG) == first) {
      FAIL() << "the first run ended before it was killed, status " << status << ": "
             << test::ReadFile(output1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!killed)
    kill(first, SIGKILL);
  const int first_status = test::WaitForExit(first);
  ASSERT_TRUE(killed) << "no progress in time: " << test::ReadFile(output1);
  ASSERT_TRUE(WIFSIGNALED(first_status) && WTERMSIG(first_status) == SIGKILL)
      << first_status << " " << test::ReadFile(output1);

  // What the dead process left: the partial file at full size and the
  // bitmap, which nobody writes any more.
  struct stat partial;
  ASSERT_EQ(0, stat((save_ + "/sample.bin.ql").c_str(), &partial));
  EXPECT_EQ(kSize, partial.st_size);
  EXPECT_NE(0, access((save_ + "/sample.bin").c_str(), F_OK));
  const std::string bbm = test::ReadFile(BitmapPath());
  ASSERT_EQ(static_cast<size_t>((kSize + kBlockSize - 1) / kBlockSize), bbm.size());
  const int64 verified = test::VerifiedBytes(bbm, kSize);
  ASSERT_GE(verified, kSize / 2);
  ASSERT_LT(verified, kSize);

  // Second run: same save and state folders, the saved bitmap handed over.
  const std::string output2 = folder_.Child("run2.txt");
  std::vector<std::string> resume_extra = extra;
  resume_extra.insert(resume_extra.end(), {"--bbm", BitmapPath()});
  const pid_t second = test::SpawnWithOutput(
      HostCommand(nginx.Url("/sample.bin?run=2"), "seed2.xml", resume_extra), output2);
  ASSERT_GT(second, 0);
  const int second_status = test::WaitForExit(second);
  ASSERT_TRUE(WIFEXITED(second_status) && WEXITSTATUS(second_status) == 0)
      << second_status << " " << test::ReadFile(output2);
  EXPECT_NE(std::string::npos, test::ReadFile(output2).find("verified " + file_.md5));
  EXPECT_EQ(file_.md5, [&] {
    test::SeedFileInfo downloaded;
    test::DescribeFile(save_ + "/sample.bin", &downloaded);
    return downloaded.md5;
  }());
  nginx.Stop();

  // Only blocks that were not verified need fetching again. Beyond them,
  // each request may have carried bytes the engine never kept: the block it
  // was receiving when another connection finished it (one block), and what
  // nginx had sent ahead when the engine closed the connection. nginx sends
  // at most kChunk at once and then waits until the rate allows it, so a
  // reader that keeps up is at most one chunk behind; four more chunks
  // (about 60 ms at kRate) cover a reader slowed down by a busy machine.
  int requests = 0;
  const int64 second_bytes = BytesSent(nginx.AccessLog(), "/sample.bin?run=2", &requests);
  EXPECT_GT(requests, 0);
  const int64 allowance = requests * (kBlockSize + 5 * kChunk);
  EXPECT_LE(second_bytes, kSize - verified + allowance)
      << "verified before the kill " << verified << ", requests " << requests;
  // The bound above proves something only when it is below a whole download.
  EXPECT_LT(kSize - verified + allowance, kSize)
      << "too many requests (" << requests << ", " << second_bytes
      << " bytes) for the bound to mean anything";
}

// A download whose share stops answering while it runs: the pieces that come
// on are checked from memory and wait in the writer, with the bitmap saves
// queued after their writes. A kill -9 then leaves a saved bitmap that, once
// the share answers, claims no block the file does not hold, though pieces
// were checked that were never written; the next run resumes from it and
// completes the file.
TEST_F(ResumeTest, AKillWhileWritesWaitInAHungShareLeavesABitmapOfWrittenBlocksOnly) {
  const int64 kSize = 24 << 20;
  WriteSample(kSize);
  const std::string sample = test::ReadFile(served_ + "/sample.bin");
  test::NginxServerOptions server_options;
  server_options.rate_limit = 2 << 20;
  server_options.send_chunk = 32768;
  test::NginxServer nginx(served_, server_options);
  ASSERT_TRUE(nginx.Start()) << nginx.error();
  // Ends before the folders: its end lets go of whatever still waits.
  test::HungShare share(folder_.Child("backing"), save_);
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  const std::string bbm = share.backing() + "/" + file_.md5 + ".bbm";
  const std::string partial = share.backing() + "/sample.bin.ql";
  const std::vector<std::string> extra = {"--connections", "2"};
  const std::string output1 = folder_.Child("run1.txt");
  std::vector<std::string> command =
      HostCommand(nginx.Url("/sample.bin?run=1"), "seed1.xml", extra);
  command.erase(std::find(command.begin(), command.end(), "--quiet"));
  const pid_t first = test::SpawnWithOutput(command, output1);
  ASSERT_GT(first, 0);
  test::KillAtScopeEnd kill_first{first, true};

  // A few pieces written and saved, then the share stops answering.
  ASSERT_TRUE(test::WaitFor(
      [&] { return test::VerifiedBytes(test::ReadFile(bbm), kSize) >= (1 << 20); },
      std::chrono::seconds(60)))
      << test::ReadFile(output1);
  ASSERT_TRUE(share.Block());
  ASSERT_TRUE(share.WaitForHeld(1, std::chrono::seconds(60))) << test::ReadFile(output1);
  // Two more megabytes come and are checked while the writes wait, from the
  // first progress line after the share stopped answering.
  const size_t lines_at_the_block = ProgressLines(test::ReadFile(output1));
  Progress at_the_block;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        const std::string output = test::ReadFile(output1);
        if (ProgressLines(output) <= lines_at_the_block)
          return false;
        at_the_block = LastProgress(output);
        return true;
      },
      std::chrono::seconds(60)))
      << test::ReadFile(output1);
  Progress at_the_kill;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        at_the_kill = LastProgress(test::ReadFile(output1));
        return at_the_kill.verified >= at_the_block.verified + (2 << 20);
      },
      std::chrono::seconds(60)))
      << test::ReadFile(output1);
  ASSERT_EQ(0, kill(first, SIGKILL));
  // A thread killed in the share ends once the share answers.
  ASSERT_TRUE(share.Release());
  const int first_status = test::WaitForExit(first);
  kill_first.pid = -1;
  ASSERT_TRUE(WIFSIGNALED(first_status) && WTERMSIG(first_status) == SIGKILL)
      << first_status << " " << test::ReadFile(output1);

  const std::string saved = test::ReadFile(bbm);
  ASSERT_EQ(static_cast<size_t>((kSize + kBlockSize - 1) / kBlockSize), saved.size());
  EXPECT_EQ(0,
            test::BlocksClaimedButNotOnTheFile(saved, test::ReadFile(partial), sample));
  const int64 verified = test::VerifiedBytes(saved, kSize);
  EXPECT_GE(verified, 1 << 20);
  // Pieces were checked beyond what the bitmap claims.
  EXPECT_GE(at_the_kill.verified, verified + (1 << 20)) << test::ReadFile(output1);
  RecordProperty(
      "checked_and_claimed_at_the_kill",
      std::to_string(at_the_kill.verified) + " and " + std::to_string(verified));

  const std::string output2 = folder_.Child("run2.txt");
  std::vector<std::string> resume_extra = extra;
  resume_extra.insert(resume_extra.end(), {"--bbm", bbm});
  const pid_t second = test::SpawnWithOutput(
      HostCommand(nginx.Url("/sample.bin?run=2"), "seed2.xml", resume_extra), output2);
  ASSERT_GT(second, 0);
  const int second_status = test::WaitForExit(second);
  ASSERT_TRUE(WIFEXITED(second_status) && WEXITSTATUS(second_status) == 0)
      << second_status << " " << test::ReadFile(output2);
  EXPECT_NE(std::string::npos, test::ReadFile(output2).find("verified " + file_.md5));
  share.End();
}

// A download into a share that takes about 1.3 MB a second (each write
// answered 50 ms late) from a server many times faster, killed part-way:
// the engine reads no more than a few seconds of the disk's work ahead of
// it, and saves what was written every few seconds whatever waits to be
// written. The bitmap left claims no block the file does not hold, and every
// piece that was on the file a few seconds before the kill; the next run
// resumes from it, and the server sends the file once and a half at most
// over both runs (the first read the whole file ahead of the disk, and the
// second began at 0 %).
TEST_F(ResumeTest, AKillOnASlowShareKeepsWhatWasWrittenBeforeIt) {
  const int64 kSize = 48 << 20;
  // What the saved bitmap is behind the file at most.
  const auto kFewSeconds = std::chrono::seconds(5);
  WriteSample(kSize);
  const std::string sample = test::ReadFile(served_ + "/sample.bin");
  test::NginxServer nginx(served_);
  ASSERT_TRUE(nginx.Start()) << nginx.error();
  // Ends before the folders: its end lets go of whatever still waits.
  test::HungShare share(folder_.Child("backing"), save_);
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  ASSERT_TRUE(share.SlowWrites(std::chrono::milliseconds(50)));
  const std::string bbm = share.backing() + "/" + file_.md5 + ".bbm";
  const std::string partial = share.backing() + "/sample.bin.ql";
  const std::vector<std::string> extra = {"--connections", "2", "--timeout", "600"};
  const std::string output1 = folder_.Child("run1.txt");
  const pid_t first = test::SpawnWithOutput(
      HostCommand(nginx.Url("/sample.bin?run=1"), "seed1.xml", extra), output1);
  ASSERT_GT(first, 0);
  test::KillAtScopeEnd kill_first{first, true};

  // The pieces on the file as the download goes on, looked at one after
  // another; killed once those on it a few seconds before are a few
  // megabytes.
  test::PartialFileLooks looks(partial, &sample);
  ASSERT_TRUE(test::WaitFor(
      [&] {
        const test::PartialFileLooks::Look* before =
            looks.Before(looks.LookNow().at, kFewSeconds);
        return before && before->count * 8 * kBlockSize >= (4 << 20);
      },
      std::chrono::minutes(5)))
      << test::ReadFile(output1);
  const auto killed_at = Clock::now();
  ASSERT_EQ(0, kill(first, SIGKILL));
  const int first_status = test::WaitForExit(first);
  kill_first.pid = -1;
  ASSERT_TRUE(WIFSIGNALED(first_status) && WTERMSIG(first_status) == SIGKILL)
      << first_status << " " << test::ReadFile(output1);
  const test::PartialFileLooks::Look* before = looks.Before(killed_at, kFewSeconds);
  ASSERT_NE(nullptr, before);

  const std::string saved = test::ReadFile(bbm);
  ASSERT_EQ(static_cast<size_t>((kSize + kBlockSize - 1) / kBlockSize), saved.size());
  EXPECT_EQ(0,
            test::BlocksClaimedButNotOnTheFile(saved, test::ReadFile(partial), sample));
  EXPECT_EQ(0, test::BlocksOfPiecesNotClaimed(saved, before->pieces))
      << before->count << " pieces on the file " << kFewSeconds.count()
      << " s before the kill";
  // The share writes at once again: the next run resumes from the bitmap.
  ASSERT_TRUE(share.SlowWrites(std::chrono::milliseconds(0)));
  const std::string output2 = folder_.Child("run2.txt");
  std::vector<std::string> resume_extra = extra;
  resume_extra.insert(resume_extra.end(), {"--bbm", bbm});
  const pid_t second = test::SpawnWithOutput(
      HostCommand(nginx.Url("/sample.bin?run=2"), "seed2.xml", resume_extra), output2);
  ASSERT_GT(second, 0);
  const int second_status = test::WaitForExit(second);
  ASSERT_TRUE(WIFEXITED(second_status) && WEXITSTATUS(second_status) == 0)
      << second_status << " " << test::ReadFile(output2);
  EXPECT_NE(std::string::npos, test::ReadFile(output2).find("verified " + file_.md5));
  nginx.Stop();
  int requests = 0;
  const int64 first_bytes = BytesSent(nginx.AccessLog(), "/sample.bin?run=1", &requests);
  const int64 second_bytes = BytesSent(nginx.AccessLog(), "/sample.bin?run=2", &requests);
  RecordProperty("sent_and_claimed_at_the_kill",
                 std::to_string(first_bytes) + " and " +
                     std::to_string(test::VerifiedBytes(saved, kSize)));
  EXPECT_LE(first_bytes + second_bytes, kSize + kSize / 2)
      << "first run " << first_bytes << ", second " << second_bytes;
  share.End();
}

TEST_F(ResumeTest, ThrottledDownloadNeverExceedsItsLimit) {
  const int64 kSize = 3 << 20;
  const int64 kLimit = 1 << 20;
  WriteSample(kSize);
  test::NginxServer nginx(served_);
  ASSERT_TRUE(nginx.Start()) << nginx.error();
  const std::string output = folder_.Child("run.txt");
  const Clock::time_point start = Clock::now();
  const pid_t host =
      test::SpawnWithOutput(HostCommand(nginx.Url("/sample.bin"), "seed.xml",
                                        {"--download-limit", std::to_string(kLimit)}),
                            output);
  ASSERT_GT(host, 0);
  const int status = test::WaitForExit(host);
  const double outside = std::chrono::duration<double>(Clock::now() - start).count();
  const std::string text = test::ReadFile(output);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << text;

  // The host times the download from the engine's start to the completion.
  std::smatch match;
  ASSERT_TRUE(std::regex_search(text, match,
                                std::regex("complete sample\\.bin: (\\d+) bytes in "
                                           "([0-9.]+) s")))
      << text;
  EXPECT_EQ(kSize, std::stoll(match[1]));
  const double elapsed = std::stod(match[2]);
  EXPECT_LE(elapsed, outside);
  // Only an upper bound on the speed: the limit for every second plus one
  // second's budget the throttle may hand out at once.
  EXPECT_LE(static_cast<double>(kSize), kLimit * elapsed + kLimit)
      << "elapsed " << elapsed << " s";
}

}  // namespace
