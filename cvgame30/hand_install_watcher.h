// HandInstallWatcher: re-checks the games left to the user to install by
// hand (HandInstallStore) while any waits, so that a game whose own setup
// the user ran turns playable by itself, without the user coming back to the
// window: whenever the registration store (where a game's setup registers
// it) changed since the last look, and at the latest every fallback period
// (a setup may only write files). A game found installed at the version of
// the package left to the user (HandInstallDone: an installed game's update
// waits for its version to change, not only for the game), or whose folder
// is gone (its row then offers the install again), loses its record and is
// reported. Each look also reads the records file again when it changed.
//
// A game's folder may sit on a share that stops answering, where a look at
// it does not return: each look at a folder is a PathLook (a child process
// that the program can leave behind when it ends) and is waited for at most
// folder_wait; a folder that has not answered
// keeps its game waiting, unchecked, and is looked at again only once that
// look answers (one look per folder at a time), so it holds neither the
// other games' checks nor anything else. The same holds for the game's
// checks that read its folder (a share may answer a look and then hang, or
// answer attributes but not reads): they read off the watch (RefreshRead),
// with nothing held, waited for at most folder_wait each tick, and are
// applied to the root only once read. The watch itself runs on a thread
// of its own that nobody waits for: Start leaves it detached, holding the
// watcher; Stop returns at once, and from then on the watcher reaches
// neither the root nor |changed|, nor changes the store (it waits only for a
// call into the root already under way, none of which reads a folder).
#ifndef CVGAME30_HAND_INSTALL_WATCHER_H_
#define CVGAME30_HAND_INSTALL_WATCHER_H_

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cvgame30/hand_install.h"
#include "cvgame30/path_look.h"
#include "vudoz2iderovuvdelegate/p2sp_records.h"

namespace p2sp {
class game_refresh;
class interface_root;
}  // namespace p2sp

class RefreshRead;

struct HandInstallWatcherSettings {
  // The root, or null. Called on the watching thread until Stop.
  std::function<p2sp::interface_root*()> root;
  // The records.
  std::shared_ptr<HandInstallStore> store;
  // The registration store's file (platform::RegistryStore).
  std::string registry_path;
  // Called on the watching thread for a game whose record went, until Stop.
  std::function<void(p2sp::gid game_id)> changed;
  // How often the records and the registration store are looked at, and
  // the longest time between two re-checks while a game waits.
  std::chrono::milliseconds look_period{1000};
  std::chrono::milliseconds fallback_period{10000};
  // The longest wait for a look at a waiting game's folder.
  std::chrono::milliseconds folder_wait{1000};
};

// The program's: the application object's root, ProgramHandInstalls(), the
// user's registration store; a change re-checks the game on the GUI thread
// and refreshes the views. GUI thread.
HandInstallWatcherSettings DefaultHandInstallWatcherSettings();

class HandInstallWatcher : public std::enable_shared_from_this<HandInstallWatcher> {
 public:
  using Clock = std::chrono::steady_clock;

  explicit HandInstallWatcher(HandInstallWatcherSettings settings);
  HandInstallWatcher(const HandInstallWatcher&) = delete;
  HandInstallWatcher& operator=(const HandInstallWatcher&) = delete;

  // Ticks on a detached thread of its own every look period until Stop.
  // Once; the watcher must be held by a shared_ptr.
  void Start();
  // Ends the watch (see above). Any thread.
  void Stop();

  // Looks when a look is due at |now| and re-checks the waiting games when
  // the registration store changed or the fallback period has passed. One
  // thread at a time (the watching thread once started).
  void Tick(Clock::time_point now);

 private:
  // The watching thread's loop.
  void Watch();
  // Whether |folder| is a folder; none while the look at it has not
  // answered within folder_wait.
  std::optional<bool> LookAtFolder(const std::string& folder);
  // The registration store's change serial (0 when it cannot be read).
  uint64_t RegistrySerial() const;
  // False once stopped.
  bool Recheck(const HandInstall& record);
  bool Stopped();
  // Refreshes the game (its reads off the watch, at most folder_wait each
  // call): whether the root knew it; none while the reads have not ended
  // or once stopped.
  std::optional<bool> RefreshGame(p2sp::gid game_id);

  const HandInstallWatcherSettings settings_;
  // Held around every call into the root, |changed| and the store's
  // changes, and by Stop.
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopped_ = false;  // guarded by mutex_
  // The ticking thread's: the looks at folders that have not answered yet.
  std::map<std::string, std::shared_ptr<PathLook>> folder_looks_;
  // The ticking thread's: the games' refreshes whose reads have not ended.
  struct Refreshing {
    std::shared_ptr<p2sp::game_refresh> refresh;
    std::shared_ptr<RefreshRead> read;
  };
  std::map<p2sp::gid, std::shared_ptr<Refreshing>> refreshes_;
  std::optional<Clock::time_point> last_look_;
  std::optional<Clock::time_point> last_check_;
  uint64_t last_serial_ = 0;
};

#endif  // CVGAME30_HAND_INSTALL_WATCHER_H_
