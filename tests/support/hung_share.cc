/*
 * Runs the share's program as a child process and drives it over two pipes: command words go out
 * on one, lines of answer come back on the other. Mount forks, then waits for the child's
 * "mounted"; later commands each send a word and wait for its matching line. No background thread
 * reads the answers: whichever thread waits or asks for held requests pulls them in through
 * ReadLines, under lines_mutex_, into shared counters. ShareWatchdog adds a thread that watches a
 * deadline, and optionally the held callers, and releases the share when a test is stuck.
 */
#include "tests/support/hung_share.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/inherited_descriptors.h"

namespace test {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Makes the path prefix by prefix: "/a/b" makes "/a" at 2, then "/a/b" at 4. Starting at 1 keeps a
// leading slash from yielding an empty name.
bool MakeFolders(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at == path.size() || path[at] == '/') {
      const std::string part = path.substr(0, at);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
        return false;
    }
  }
  return true;
}

// Waits for |pid|, which was told to end (its input closed), then kills it:
// its end aborts whatever still waits on the share.
void EndProcess(pid_t pid) {
  // The first round gives the process 2 seconds to end by itself, the second kills it and waits up
  // to 10 more, so a stuck child cannot hang the test here.
  for (int round = 0; round < 2; ++round) {
    if (round == 1)
      kill(pid, SIGKILL);
    const auto until = steady_clock::now() + std::chrono::seconds(round == 0 ? 2 : 10);
    while (steady_clock::now() < until) {
      const pid_t got = waitpid(pid, nullptr, WNOHANG);
      // ECHILD means there is no such child left to reap.
      if (got == pid || (got < 0 && errno == ECHILD))
        return;
      poll(nullptr, 0, 20);
    }
  }
}

}  // namespace

HungShare::HungShare(std::string backing,
                     std::string mount_point,
                     Inodes inodes,
                     ServerEnd server_end)
    : backing_(std::move(backing)),
      mount_point_(std::move(mount_point)),
      inodes_(inodes),
      server_end_(server_end) {}

HungShare::~HungShare() {
  End();
}

bool HungShare::Mount() {
  const std::string program = QUILLON_HUNG_SHARE;
  if (program.empty()) {
    why_ = "the FUSE share was not built (libfuse3-dev is missing)";
    return false;
  }
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    why_ = "/dev/fuse cannot be used here";
    return false;
  }
  if (geteuid() != 0 && access("/usr/bin/fusermount3", X_OK) != 0) {
    why_ = "neither root nor fusermount3";
    return false;
  }
  if (!MakeFolders(backing_) || !MakeFolders(mount_point_)) {
    why_ = "the share's folders cannot be made";
    return false;
  }
  // Close-on-exec keeps these ends out of other programs the test starts: a stray copy of to[1]
  // would keep the share's input open after End closes ours. The dup2 copies below do not carry
  // the flag.
  int to[2], from[2];
  if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) {
    why_ = "no pipes";
    return false;
  }
  const pid_t test = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // The share lets every held request go once this thread ends (the
    // test's end), also while a thread of the test is held in it and keeps
    // the test's descriptors, its input among them.
    signal(SIGUSR1, SIG_DFL);
    prctl(PR_SET_PDEATHSIG, SIGUSR1);
    // If the test died between fork and prctl, no signal will come; the changed parent shows it.
    if (getppid() != test)
      _exit(127);
    dup2(to[0], STDIN_FILENO);
    dup2(from[1], STDOUT_FILENO);
    platform::CloseInheritedDescriptors(-1);
    // Three fixed arguments, up to two options, and a last slot left null, which execv needs as
    // its end mark.
    const char* argv[6] = {program.c_str(), backing_.c_str(), mount_point_.c_str()};
    int argc = 3;
    if (inodes_ == Inodes::kFresh)
      argv[argc++] = "fresh-inodes";
    if (server_end_ == ServerEnd::kLeavesMount)
      argv[argc++] = "keep-mount";
    execv(program.c_str(), const_cast<char* const*>(argv));
    // Reached when execv failed. _exit skips the exit handlers and stdio buffers copied from the
    // test; the parent sees the output end, and Mount fails.
    _exit(127);
  }
  // Were from[1] kept open here, reading would not report the end of output when the share dies.
  close(to[0]);
  close(from[1]);
  to_share_ = to[1];
  from_share_ = from[0];
  // Checked after the pipe ends are stored, so that End closes them in this case too.
  if (pid_ < 0) {
    why_ = "the share could not be started";
    return false;
  }
  if (!WaitForLine("mounted", std::chrono::seconds(20))) {
    why_ = "the share did not mount (see its output)";
    return false;
  }
  mounted_ = true;
  // Asked while nothing is blocked, since this look itself goes through the share. If it fails,
  // device_ stays 0 and End skips the abort.
  struct stat st;
  if (stat(mount_point_.c_str(), &st) == 0)
    device_ = st.st_dev;
  return true;
}

bool HungShare::Say(const std::string& word) {
  if (to_share_ < 0)
    return false;
  const std::string line = word + "\n";
  return write(to_share_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

// True says only that the output is still open, a timeout included; whether anything arrived shows
// in reads_.
bool HungShare::ReadLines(milliseconds limit) {
  if (from_share_ < 0)
    return false;
  struct pollfd fd = {from_share_, POLLIN, 0};
  if (poll(&fd, 1, static_cast<int>(limit.count())) <= 0)
    return true;
  char buffer[4096];
  const ssize_t n = read(from_share_, buffer, sizeof(buffer));
  if (n <= 0)
    return false;
  ++reads_;
  pending_.append(buffer, static_cast<size_t>(n));
  // A read may stop inside a line: "held 12\nblo" counts one held request and leaves "blo" in
  // pending_ for the next read.
  for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
    const std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    if (line.rfind("held", 0) == 0) {
      ++held_;
      held_callers_.push_back(static_cast<pid_t>(atoi(line.c_str() + 4)));
      ++said_["held"];
      continue;
    }
    // A new blocking word starts the count afresh. The share prints this answer and its "held"
    // lines under one mutex, so requests held by the new word are counted after the reset.
    if (line == "blocked" || line == "reads blocked" || line == "name blocked" ||
        line == "entry blocked" || line == "name failing") {
      held_ = 0;
      held_callers_.clear();
    }
    ++said_[line];
  }
  return true;
}

bool HungShare::WaitForLine(const std::string& line, milliseconds limit) {
  std::unique_lock<std::mutex> lock(lines_mutex_);
  // Answers already counted do not satisfy the wait: if "released" was said once before, the count
  // must reach 2.
  const int before = said_[line];
  const auto until = steady_clock::now() + limit;
  while (said_[line] == before) {
    if (steady_clock::now() >= until || !ReadLines(milliseconds(50)))
      return said_[line] != before;
    // Another thread's look at the share gets its turn.
    lock.unlock();
    lock.lock();
  }
  return true;
}

// The share sets its flag before it answers, so a request made after a true return is held. The
// other commands below rely on the same order.
bool HungShare::Block() {
  return Say("block") && WaitForLine("blocked", std::chrono::seconds(20));
}

bool HungShare::BlockReads() {
  return Say("block-reads") && WaitForLine("reads blocked", std::chrono::seconds(20));
}

bool HungShare::BlockName(const std::string& name) {
  return Say("block-name " + name) &&
         WaitForLine("name blocked", std::chrono::seconds(20));
}

bool HungShare::BlockEntry(const std::string& name) {
  return Say("block-entry " + name) &&
         WaitForLine("entry blocked", std::chrono::seconds(20));
}

bool HungShare::FailName(const std::string& name) {
  return Say("fail-name " + name) &&
         WaitForLine("name failing", std::chrono::seconds(20));
}

// A matching rename uses this up; Release does not clear it.
bool HungShare::RefuseRename(const std::string& name) {
  return Say("refuse-rename " + name) &&
         WaitForLine("rename refused", std::chrono::seconds(20));
}

bool HungShare::SlowWrites(std::chrono::milliseconds delay) {
  return Say("slow-writes " + std::to_string(delay.count())) &&
         WaitForLine("writes slow", std::chrono::seconds(20));
}

// The held count and callers stay as they were until the next blocking word.
bool HungShare::Release() {
  return Say("release") && WaitForLine("released", std::chrono::seconds(20));
}

// Takes no lock and does not read the answer; "released" stays in the pipe for whichever thread
// reads next.
void HungShare::ReleaseNow() {
  static const char kLine[] = "release\n";
  if (to_share_ >= 0)
    (void)!write(to_share_, kLine, sizeof(kLine) - 1);
}

int HungShare::held() {
  std::lock_guard<std::mutex> lock(lines_mutex_);
  return HeldNow();
}

// Drains the pipe without waiting, as one read takes at most 4096 bytes. An unchanged reads_ means
// nothing more was there.
int HungShare::HeldNow() {
  while (from_share_ >= 0) {
    const int read_before = reads_;
    if (!ReadLines(milliseconds(0)) || reads_ == read_before)
      break;
  }
  return held_;
}

std::vector<pid_t> HungShare::held_callers() {
  std::lock_guard<std::mutex> lock(lines_mutex_);
  HeldNow();
  return held_callers_;
}

std::vector<pid_t> HungShare::held_callers_in(pid_t pid) {
  std::vector<pid_t> threads;
  for (const pid_t caller : held_callers()) {
    const std::string task =
        "/proc/" + std::to_string(pid) + "/task/" + std::to_string(caller);
    // The kernel lists a thread under its own process only, and a thread that has ended since has
    // no entry.
    if (access(task.c_str(), F_OK) == 0)
      threads.push_back(caller);
  }
  return threads;
}

bool HungShare::WaitForHeld(int count, milliseconds limit) {
  std::unique_lock<std::mutex> lock(lines_mutex_);
  const auto until = steady_clock::now() + limit;
  while (HeldNow() < count) {
    if (steady_clock::now() >= until || !ReadLines(milliseconds(50)))
      return held_ >= count;
    lock.unlock();
    lock.lock();
  }
  return true;
}

bool HungShare::KillServer() {
  if (pid_ <= 0)
    return false;
  kill(pid_, SIGKILL);
  EndProcess(pid_);
  // Keeps End from signalling a reaped pid, while mounted_ and device_ stay set so that it still
  // aborts and unmounts.
  pid_ = -1;
  return true;
}

void HungShare::End() {
  if (pid_ > 0)
    Say("release");
  // Whatever still waits on the share gets its error now.
  if (device_) {
    // The kernel names a FUSE connection's folder by the device's minor number: minor 52 gives
    // connections/52/abort.
    const std::string abort_file =
        "/sys/fs/fuse/connections/" + std::to_string(minor(device_)) + "/abort";
    const int fd = open(abort_file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)!write(fd, "1", 1);
      close(fd);
    }
  }
  if (mounted_) {
    // umount2 needs privilege; without it, fusermount3 does the same lazy unmount.
    if (umount2(mount_point_.c_str(), MNT_DETACH) != 0) {
      const std::string command = "fusermount3 -uz '" + mount_point_ + "' 2>/dev/null";
      (void)!system(command.c_str());
    }
    mounted_ = false;
  }
  if (to_share_ >= 0) {
    // The end of its input makes the share release everything and exit, so this must come before
    // EndProcess waits for it.
    close(to_share_);
    to_share_ = -1;
  }
  if (pid_ > 0) {
    EndProcess(pid_);
    pid_ = -1;
  }
  {
    // Another thread may be polling this descriptor in ReadLines; the lock keeps it from being
    // closed underneath.
    std::lock_guard<std::mutex> lock(lines_mutex_);
    if (from_share_ >= 0) {
      close(from_share_);
      from_share_ = -1;
    }
  }
  device_ = 0;
}

ShareWatchdog::ShareWatchdog(HungShare* share, milliseconds limit)
    : ShareWatchdog(share, limit, std::string()) {}

// thread_ is declared last, so the mutex, flags and moved_ exist before Watch runs. |share| is not
// owned and must outlive the watchdog.
ShareWatchdog::ShareWatchdog(HungShare* share,
                             milliseconds limit,
                             const std::string& never_held)
    : moved_(steady_clock::now()),
      thread_([this, share, limit, never_held] { Watch(share, limit, never_held); }) {}

void ShareWatchdog::Watch(HungShare* share, milliseconds limit, std::string never_held) {
  // How often the share's held callers are looked at.
  const milliseconds kLook(100);
  std::unique_lock<std::mutex> hold(mutex_);
  while (!done_) {
    // Worked out anew each round, as Moved wakes nobody: with a limit of 5000 ms and a Moved at
    // 3000, the thread wakes at 5000 and waits on until 8000.
    const auto still_until = moved_ + limit;
    if (steady_clock::now() >= still_until) {
      why_ = "nothing moved for " + std::to_string(limit.count()) + " ms";
      break;
    }
    if (!never_held.empty()) {
      // held_callers may wait for lines_mutex_; letting go here keeps Moved, fired and why from
      // waiting along with it.
      hold.unlock();
      std::string held_thread;
      for (const pid_t caller : share->held_callers()) {
        // Callers from other processes have no entry here and are passed over. Linux cuts thread
        // names to 15 characters, so a longer |never_held| would not match.
        const std::string comm = "/proc/self/task/" + std::to_string(caller) + "/comm";
        char name[64] = {};
        const int fd = open(comm.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
          continue;
        const ssize_t n = read(fd, name, sizeof(name) - 1);
        close(fd);
        std::string got(name, n > 0 ? static_cast<size_t>(n) : 0);
        while (!got.empty() && got.back() == '\n')
          got.pop_back();
        if (got == never_held) {
          held_thread = got + " (" + std::to_string(caller) + ")";
          break;
        }
      }
      hold.lock();
      if (!held_thread.empty()) {
        why_ = "the thread " + held_thread + " waited in the share";
        break;
      }
      done_changed_.wait_for(hold, std::min<steady_clock::duration>(
                                       kLook, still_until - steady_clock::now()));
    } else {
      done_changed_.wait_until(hold, still_until);
    }
  }
  if (done_)
    return;
  // Set before the release and with the mutex still held, so a test that the release wakes finds
  // fired() true.
  fired_ = true;
  share->ReleaseNow();
}

void ShareWatchdog::Moved() {
  std::lock_guard<std::mutex> hold(mutex_);
  moved_ = steady_clock::now();
}

std::string ShareWatchdog::why() {
  std::lock_guard<std::mutex> hold(mutex_);
  return why_;
}

// The lock must be gone before the join: Watch needs the mutex to wake and see done_.
ShareWatchdog::~ShareWatchdog() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    done_ = true;
    done_changed_.notify_all();
  }
  thread_.join();
}

bool ShareWatchdog::fired() {
  std::lock_guard<std::mutex> hold(mutex_);
  return fired_;
}

}  // namespace test
