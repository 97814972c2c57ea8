/*
 * Starts a child program with its output in a file, watches that file for text, and builds and
 * checks the state of a partial download: the data file and its bitmap of one state byte per
 * block. A wait repeats the same steps: read the output file whole, ask through Running() whether
 * the child has ended, sleep for the poll interval. Running() reaps a child that ended by itself
 * and sets exited_, after which no call waits for or signals that pid again. Start() comes first;
 * before it Running() is false.
 */
#include "tests/support/host_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "tests/support/seed_writer.h"
#include "tests/support/test_support.h"

namespace test {

namespace {

using Clock = std::chrono::steady_clock;

// How often the children's output files are read; the children's own pace
// sets how long a wait takes.
const std::chrono::milliseconds kPollInterval(20);

}  // namespace

bool WritePartialCopy(const std::string& data,
                      int64 from,
                      int64 to,
                      const std::string& partial_path,
                      const std::string& bbm_path) {
  const int64 size = static_cast<int64>(data.size());
  // The range may stop inside a piece only where the data ends, so a short last piece is accepted.
  // These tests also keep the copy below inside both strings.
  if (from < 0 || from > to || to > size || from % kSeedPieceSize != 0 ||
      (to % kSeedPieceSize != 0 && to != size)) {
    return false;
  }
  std::string partial(data.size(), '\0');
  std::copy(data.begin() + from, data.begin() + to, partial.begin() + from);
  return WriteFile(partial_path, partial) &&
         WriteFile(bbm_path, VerifiedRangeBitmap(size, from, to));
}

std::string VerifiedRangeBitmap(int64 size, int64 from, int64 to) {
  // Rounded up so that a short last block has its byte too: 32769 bytes give 2 blocks.
  std::string bbm(static_cast<size_t>((size + kSavedBlockBytes - 1) / kSavedBlockBytes),
                  '\0');
  // The start rounds down and the end rounds up: [32768, 65537) marks blocks 1 and 2.
  std::fill(bbm.begin() + from / kSavedBlockBytes,
            bbm.begin() + (to + kSavedBlockBytes - 1) / kSavedBlockBytes,
            kSavedBlockVerified);
  return bbm;
}

size_t CountBlocks(const std::string& bbm, char state) {
  return static_cast<size_t>(std::count(bbm.begin(), bbm.end(), state));
}

int64 VerifiedBytes(const std::string& bbm, int64 size) {
  int64 bytes = 0;
  for (size_t block = 0; block < bbm.size(); ++block) {
    if (bbm[block] == kSavedBlockVerified) {
      // The last block adds only the bytes it has: with a size of 40000, block 1 adds 7232.
      bytes +=
          std::min(kSavedBlockBytes, size - static_cast<int64>(block) * kSavedBlockBytes);
    }
  }
  return bytes;
}

int BlocksClaimedButNotOnTheFile(const std::string& bbm,
                                 const std::string& file,
                                 const std::string& data) {
  int missing = 0;
  for (size_t block = 0; block < bbm.size(); ++block) {
    if (bbm[block] < kSavedBlockSaved)
      continue;
    const size_t at = block * kSavedBlockBytes;
    if (at >= data.size()) {
      // A claimed block that begins past the end of the data has no content it could match.
      ++missing;
      continue;
    }
    const size_t size = std::min<size_t>(kSavedBlockBytes, data.size() - at);
    // The length is tested first because compare() throws when |at| lies past the end of |file|.
    if (file.size() < at + size || file.compare(at, size, data, at, size) != 0)
      ++missing;
  }
  return missing;
}

std::vector<bool> PiecesOnTheFile(const std::string& path, const std::string& data) {
  const size_t piece = kSeedPieceSize;
  // All false at first, so a file that cannot be opened counts as holding no piece.
  std::vector<bool> on((data.size() + piece - 1) / piece);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return on;
  std::vector<char> bytes(piece);
  for (size_t i = 0; i < on.size(); ++i) {
    const size_t at = i * piece;
    const size_t size = std::min(piece, data.size() - at);
    // A short read, as from a file still growing, makes the piece absent; only a full read is
    // compared.
    on[i] = pread(fd, bytes.data(), size, static_cast<off_t>(at)) ==
                static_cast<ssize_t>(size) &&
            memcmp(bytes.data(), data.data() + at, size) == 0;
  }
  close(fd);
  return on;
}

const PartialFileLooks::Look& PartialFileLooks::LookNow() {
  // Taken before the read, so the look may include bytes that arrived just after this moment.
  const auto at = std::chrono::steady_clock::now();
  std::vector<bool> pieces = PiecesOnTheFile(path_, *data_);
  const uint64 count = static_cast<uint64>(std::count(pieces.begin(), pieces.end(), true));
  // A deque keeps references to its elements valid when one is added at the end, so looks handed
  // out earlier stay usable.
  looks_.push_back({at, std::move(pieces), count});
  return looks_.back();
}

const PartialFileLooks::Look* PartialFileLooks::Before(
    std::chrono::steady_clock::time_point when,
    std::chrono::steady_clock::duration ago) const {
  const Look* found = nullptr;
  for (const Look& look : looks_) {
    // Looks are in time order, so the last match is the latest. With looks at 1, 2 and 3 s, |when|
    // 4 s and |ago| 1.5 s, the one at 2 s is returned.
    if (look.at + ago <= when)
      found = &look;
  }
  return found;
}

int BlocksOfPiecesNotClaimed(const std::string& bbm, const std::vector<bool>& pieces) {
  const size_t per_piece = kSeedPieceSize / kSavedBlockBytes;
  int unclaimed = 0;
  for (size_t piece = 0; piece < pieces.size(); ++piece) {
    if (!pieces[piece])
      continue;
    for (size_t block = piece * per_piece;
         block < std::min(bbm.size(), (piece + 1) * per_piece); ++block)
      unclaimed += bbm[block] < kSavedBlockSaved;
  }
  return unclaimed;
}

HostProcess::~HostProcess() {
  if (Running()) {
    kill(pid_, SIGKILL);
    status_ = test::WaitForExit(pid_);
    exited_ = true;
  }
}

bool HostProcess::Start(const std::vector<std::string>& argv,
                        const std::string& output,
                        const std::string& side_output) {
  // pid_ stays set after the child ends, so one object runs one child; after a failed start
  // another try is allowed.
  if (pid_ > 0)
    return false;
  output_ = output;
  pid_ = SpawnWithOutput(argv, output, false, side_output);
  return pid_ > 0;
}

std::string HostProcess::Output() const {
  return ReadFile(output_);
}

bool HostProcess::HasOutput(const std::string& text) const {
  return Output().find(text) != std::string::npos;
}

bool HostProcess::Running() {
  if (pid_ <= 0 || exited_)
    return false;
  int status = 0;
  pid_t ended;
  while ((ended = waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  // Zero means the child still runs. An error counts as not running and leaves status_ as it was.
  if (ended != pid_)
    return ended == 0;
  exited_ = true;
  status_ = status;
  return false;
}

bool HostProcess::WaitForOutput(const std::string& text, std::chrono::seconds guard) {
  return WaitForAllOutputs({this}, text, guard);
}

bool HostProcess::WaitForOutputMatching(
    const std::function<bool(const std::string&)>& matches,
    std::chrono::seconds guard) {
  const Clock::time_point deadline = Clock::now() + guard;
  for (;;) {
    if (matches(Output()))
      return true;
    // Read again after the end: the last lines come just before it.
    if (!Running())
      return matches(Output());
    if (Clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

void HostProcess::Signal(int signal_number) {
  if (Running())
    kill(pid_, signal_number);
}

int HostProcess::WaitForExit(std::chrono::seconds guard, bool* in_time) {
  const Clock::time_point deadline = Clock::now() + guard;
  while (Running() && Clock::now() < deadline)
    std::this_thread::sleep_for(kPollInterval);
  // Asked once more after the loop, so a child that ended during the last sleep still counts as in
  // time.
  const bool ended = !Running();
  if (!ended) {
    kill(pid_, SIGKILL);
    // Qualified because the member of the same name hides the function of the namespace.
    status_ = test::WaitForExit(pid_);
    exited_ = true;
  }
  if (in_time)
    *in_time = ended;
  return status_;
}

bool WaitForAllOutputs(const std::vector<HostProcess*>& processes,
                       const std::string& text,
                       std::chrono::seconds guard) {
  const Clock::time_point deadline = Clock::now() + guard;
  for (;;) {
    bool all = true;
    for (HostProcess* process : processes) {
      if (process->HasOutput(text))
        continue;
      // Read again after the end: the last lines come just before it.
      if (!process->Running() && !process->HasOutput(text))
        return false;
      all = false;
    }
    if (all)
      return true;
    if (Clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace test
