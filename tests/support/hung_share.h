// test::HungShare: a real share that stops answering. A FUSE file system
// (the program quillon_hung_share, over libfuse3) mounted at a folder of the
// test's, that passes everything through to a backing folder until Block():
// from then on every request that reaches it waits unanswered in the kernel,
// as on a network share whose server went away (the caller cannot even be
// ended), until Release(). The end of the object releases, aborts the
// connection and unmounts lazily, also after a failure, so that nothing of
// the test stays hung; it must end before the folder that holds the mount
// is removed. However the test process ends, its share lets every held
// request go as the thread that mounted it ends (Mount on the test's own
// thread), also when a thread of the test is still held in it: no test run
// waits for good for a share of its own. Needs /dev/fuse and root (or fusermount3);
// Mount() says why not, for the test to skip.
#ifndef TESTS_SUPPORT_HUNG_SHARE_H_
#define TESTS_SUPPORT_HUNG_SHARE_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test {

class HungShare {
 public:
  // How the share numbers its files.
  enum class Inodes {
    kKept,   // each file keeps the backing folder's inode number
    kFresh,  // every look at a file's attributes answers a new number, as
             // file systems that make up their numbers on the client do
             // each time their cache let the file go
  };
  // What becomes of the mount when the share's program ends.
  enum class ServerEnd {
    kUnmounts,     // it goes with the program
    kLeavesMount,  // it stays, failing every request with ENOTCONN, as a
                   // share whose server ended (KillServer) does, until End
  };
  // |backing| and |mount_point| are made when missing.
  HungShare(std::string backing,
            std::string mount_point,
            Inodes inodes = Inodes::kKept,
            ServerEnd server_end = ServerEnd::kUnmounts);
  ~HungShare();
  HungShare(const HungShare&) = delete;
  HungShare& operator=(const HungShare&) = delete;

  // Mounts and waits until the share serves; false with why() when it
  // cannot be had here.
  bool Mount();
  const std::string& why() const { return why_; }

  const std::string& mount_point() const { return mount_point_; }
  // The share's program; -1 before Mount and after End.
  pid_t pid() const { return pid_; }
  const std::string& backing() const { return backing_; }

  // Holds every request from now on / answers the held ones and holds no
  // more. Each returns once the share has taken the word.
  bool Block();
  bool Release();
  // Holds only the opens and reads of files from now on (a network share
  // whose attributes are cached answers a look but not a read), until
  // Release; counted as Block's are.
  bool BlockReads();
  // Holds only the requests that name a path ending with |name| (a look, an
  // open, a rename to or from it...) from now on, until Release; counted as
  // Block's are.
  bool BlockName(const std::string& name);
  // Holds only the entries into a path ending with |name| from now on,
  // until Release: the access check of such a folder (the kernel's for a
  // chdir into it) and the open of such a file for its exec. A share that
  // answers the looks at a program and its folder, and the reads of it, but
  // not the program's start. Counted as Block's are.
  bool BlockEntry(const std::string& name);
  // Opens of a file whose path ends with |name| fail with EIO from now on,
  // and so does the first rename of one to another name; every request
  // naming such a path after that rename is held, as Block's are (a share
  // that lost the file under that name, then stopped answering), until
  // Release.
  bool FailName(const std::string& name);

  // The next rename of a path that ends with |name| fails with ENOENT,
  // though the file and its folder are there (a share that fails a rename).
  bool RefuseRename(const std::string& name);
  // Answers each write request |delay| late from now on (zero: at once
  // again), as a slow share does; Release leaves that as it is.
  bool SlowWrites(std::chrono::milliseconds delay);

  // Tells the share to answer the held requests and hold no more, without
  // waiting for it to say so: for a watchdog thread, so that a test that
  // hangs on the share fails instead. Any thread.
  void ReleaseNow();

  // Requests held since the last Block, as far as the share has said. These
  // and the waits below may be asked on any thread (a watchdog's too).
  int held();
  // The threads (thread ids, as the kernel names them) that made those
  // requests, in the order they were held.
  std::vector<pid_t> held_callers();
  // Those of them that are threads of the process |pid|.
  std::vector<pid_t> held_callers_in(pid_t pid);
  // Waits until at least |count| requests are held.
  bool WaitForHeld(int count, std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Kills the share's program (SIGKILL) and waits for its end: with
  // ServerEnd::kLeavesMount every look into the mount then fails with
  // ENOTCONN.
  bool KillServer();

  // Releases, aborts the connection, unmounts lazily and ends the share.
  void End();

 private:
  // Reads what the share said, waiting at most |limit| for a first line
  // when none is there; false at the end of its output. With lines_mutex_
  // held, as for HeldNow (held() without the lock).
  bool ReadLines(std::chrono::milliseconds limit);
  int HeldNow();
  bool WaitForLine(const std::string& line, std::chrono::milliseconds limit);
  bool Say(const std::string& word);

  const std::string backing_;
  const std::string mount_point_;
  const Inodes inodes_;
  const ServerEnd server_end_;
  std::string why_;
  pid_t pid_ = -1;
  int to_share_ = -1;
  int from_share_ = -1;
  // Guards what is read from the share: the fields below, up to said_.
  std::mutex lines_mutex_;
  std::string pending_;
  int held_ = 0;
  std::vector<pid_t> held_callers_;
  int reads_ = 0;
  // How often the share said each line.
  std::map<std::string, int> said_;
  // The mount's device, for its connection's abort file.
  dev_t device_ = 0;
  bool mounted_ = false;
};

// While one lives: a wait still under way |limit| after it was made is let
// go by releasing |share| (HungShare::ReleaseNow), so that a test whose code
// waits for the share fails instead of hanging; fired() says so.
//
// Made with a thread's name, it lets the share go for a fault only: as soon
// as a thread of this process with that name (as the kernel names it) is
// among the share's held callers, or once the test has told of no progress
// (Moved) for |limit|. Other threads may wait in the share as long as the
// test moves on, however slowly a busy machine lets it.
class ShareWatchdog {
 public:
  ShareWatchdog(HungShare* share, std::chrono::milliseconds limit);
  ShareWatchdog(HungShare* share,
                std::chrono::milliseconds limit,
                const std::string& never_held);
  ~ShareWatchdog();
  ShareWatchdog(const ShareWatchdog&) = delete;
  ShareWatchdog& operator=(const ShareWatchdog&) = delete;

  // What the test observes moved on: the spell of |limit| starts again.
  void Moved();

  bool fired();
  // Why it fired, for the test's message; empty while it did not.
  std::string why();

 private:
  void Watch(HungShare* share, std::chrono::milliseconds limit, std::string never_held);

  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;                            // guarded by mutex_
  bool fired_ = false;                           // guarded by mutex_
  std::string why_;                              // guarded by mutex_
  std::chrono::steady_clock::time_point moved_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace test

#endif  // TESTS_SUPPORT_HUNG_SHARE_H_
