#include "tests/support/host_process.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>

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
  std::string bbm(static_cast<size_t>((size + kSavedBlockBytes - 1) / kSavedBlockBytes),
                  '\0');
  std::fill(bbm.begin() + from / kSavedBlockBytes,
            bbm.begin() + (to + kSavedBlockBytes - 1) / kSavedBlockBytes,
            kSavedBlockVerified);
  return bbm;
}

size_t CountBlocks(const std::string& bbm, char state) {
  return static_cast<size_t>(std::count(bbm.begin(), bbm.end(), state));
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
  const bool ended = !Running();
  if (!ended) {
    kill(pid_, SIGKILL);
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
