// Engine processes for end-to-end tests: a program (the host zarnith3_host)
// run as a child with its output in a file, the partial copies (target
// file plus saved block bitmap) that let an engine start holding part of a
// file, and the looks at what a download left (its partial file against
// its bitmap). Used on the test's own thread.
#ifndef TESTS_SUPPORT_HOST_PROCESS_H_
#define TESTS_SUPPORT_HOST_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "base/basictypes.h"

namespace test {

// A saved bitmap holds one state byte per block of this size.
const int64 kSavedBlockBytes = 32768;
// The state of a block whose piece passed its check.
const char kSavedBlockVerified = 8;
// The least state of a block a bitmap claims: its bytes saved on the file
// (from a peer 6, over HTTP 7), or verified.
const char kSavedBlockSaved = 6;

// The saved bitmap of a file of |size| bytes whose bytes [from, to) are
// verified (a block partly inside counts), every other block missing.
std::string VerifiedRangeBitmap(int64 size, int64 from, int64 to);

// Writes the bytes [from, to) of |data| at their places in |partial_path|
// (as long as |data|, zeros elsewhere) and to |bbm_path| a bitmap with the
// blocks of that range verified. |from| and |to| are multiples of the piece
// size, or |to| is the end of |data|.
bool WritePartialCopy(const std::string& data,
                      int64 from,
                      int64 to,
                      const std::string& partial_path,
                      const std::string& bbm_path);

// The number of blocks of the bitmap |bbm| in |state|.
size_t CountBlocks(const std::string& bbm, char state);

// The bytes of a file of |size| bytes whose blocks the bitmap |bbm| says are
// verified.
int64 VerifiedBytes(const std::string& bbm, int64 size);

// The blocks the bitmap |bbm| claims (kSavedBlockSaved or more) whose bytes
// in |file| are not those of |data|, the file's whole content.
int BlocksClaimedButNotOnTheFile(const std::string& bbm,
                                 const std::string& file,
                                 const std::string& data);

// The pieces (kSeedPieceSize) of the file at |path| whose bytes are all
// those of |data|, read a piece at a time: a look costs little also under a
// sanitizer, so that looks at a download that runs follow one another
// closely.
std::vector<bool> PiecesOnTheFile(const std::string& path, const std::string& data);

// Looks at a download's partial file (PiecesOnTheFile) one after another
// as it goes on, each noted with its moment: what was on the file a while
// before a kill.
class PartialFileLooks {
 public:
  struct Look {
    std::chrono::steady_clock::time_point at;
    std::vector<bool> pieces;
    // The pieces on the file.
    uint64 count;
  };

  PartialFileLooks(std::string path, const std::string* data)
      : path_(std::move(path)), data_(data) {}

  // Looks once more, now.
  const Look& LookNow();
  // The last look |ago| or longer before |when|; null when none.
  const Look* Before(std::chrono::steady_clock::time_point when,
                     std::chrono::steady_clock::duration ago) const;
  const Look* last() const { return looks_.empty() ? nullptr : &looks_.back(); }

 private:
  const std::string path_;
  const std::string* const data_;
  std::deque<Look> looks_;
};

// The blocks of the pieces that |pieces| (PiecesOnTheFile) says are on the
// file which the bitmap |bbm| does not claim.
int BlocksOfPiecesNotClaimed(const std::string& bbm, const std::vector<bool>& pieces);

// One child process; killed (SIGKILL) and reaped on destruction if it still
// runs.
class HostProcess {
 public:
  HostProcess() = default;
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // Starts |argv| with stdout and stderr going to the file |output| and,
  // when |side_output| is not empty, descriptor 3 to the file |side_output|.
  bool Start(const std::vector<std::string>& argv,
             const std::string& output,
             const std::string& side_output = std::string());

  std::string Output() const;
  bool HasOutput(const std::string& text) const;
  // Reaps the process if it has ended; whether it still runs.
  bool Running();
  // Waits until the output holds |text| (true), or the process ends or
  // |guard| passes (false). The guard only bounds a broken run.
  bool WaitForOutput(const std::string& text,
                     std::chrono::seconds guard = std::chrono::seconds(150));
  // The same for an output that |matches|.
  bool WaitForOutputMatching(const std::function<bool(const std::string&)>& matches,
                             std::chrono::seconds guard = std::chrono::seconds(150));
  // Sends |signal_number| while the process runs.
  void Signal(int signal_number);
  // Waits for the end of the process for at most |guard|, then kills it;
  // returns the wait status and sets |*in_time| to whether it ended by
  // itself.
  int WaitForExit(std::chrono::seconds guard, bool* in_time = nullptr);

  pid_t pid() const { return pid_; }
  // The wait status once the process has ended.
  int status() const { return status_; }

 private:
  std::string output_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

// Waits until every process's output holds |text| (true), or one of them
// ends without it or |guard| passes (false).
bool WaitForAllOutputs(const std::vector<HostProcess*>& processes,
                       const std::string& text,
                       std::chrono::seconds guard = std::chrono::seconds(150));

}  // namespace test

#endif  // TESTS_SUPPORT_HOST_PROCESS_H_
