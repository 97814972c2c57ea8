// RefreshRead: the reads of one refresh of the games' local checks
// (p2sp::game_refresh::read) on a detached thread of their own, for a worker
// thread that waits for them but must stop waiting at its own stop: a game's
// folder may sit on a share that stops answering, and the read (the root's
// waits for the look program's answer, which such a folder holds) does not
// return. A read that never returns keeps only its thread and its own
// copies; whoever started it applies it (interface_root::end_refresh) only
// once Wait said it was read.
#ifndef CVGAME30_REFRESH_READ_H_
#define CVGAME30_REFRESH_READ_H_

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace p2sp {
class game_refresh;
}

// The name of every thread that runs a refresh's reads (this one's and
// GameRefresher's), as the system shows it.
extern const char kRefreshThreadName[];
// Names the calling thread so.
void NameRefreshThread();

class RefreshRead {
 public:
  // Starts the reads of |refresh|; returns at once. Any thread.
  static std::shared_ptr<RefreshRead> Start(std::shared_ptr<p2sp::game_refresh> refresh);

  RefreshRead(const RefreshRead&) = delete;
  RefreshRead& operator=(const RefreshRead&) = delete;

  // True once the reads have ended; false when Cancel was called first, or
  // no thread could be had (nothing was read).
  bool Wait();
  // As Wait, waiting at most |limit|.
  bool WaitFor(std::chrono::milliseconds limit);
  // Whether the reads ended (read, or no thread could be had).
  bool Ended();
  // Ends every wait, now and later, with false. Any thread.
  void Cancel();

 private:
  RefreshRead() = default;
  void Finish(bool read);

  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;      // guarded by mutex_
  bool read_ = false;       // guarded by mutex_
  bool cancelled_ = false;  // guarded by mutex_
};

#endif  // CVGAME30_REFRESH_READ_H_
