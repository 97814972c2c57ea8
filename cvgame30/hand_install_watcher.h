// HandInstallWatcher: re-checks the games left to the user to install by
// hand (HandInstallStore) while any waits, so that a game whose own setup
// the user ran turns playable by itself, without the user coming back to the
// window: whenever the registration store (where a game's setup registers
// it) changed since the last look, and at the latest every fallback period
// (a setup may only write files). A game found installed, or whose folder is
// gone (its row then offers the install again), loses its record and is
// reported.
//
// Tick runs on one thread at a time (the install worker's idle passes, off
// the GUI thread); the watcher touches no widget.
#ifndef CVGAME30_HAND_INSTALL_WATCHER_H_
#define CVGAME30_HAND_INSTALL_WATCHER_H_

#include <stdint.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "cvgame30/hand_install.h"
#include "vudoz2iderovuvdelegate/p2sp_records.h"

namespace p2sp {
class interface_root;
}

struct HandInstallWatcherSettings {
  // The root, or null.
  std::function<p2sp::interface_root*()> root;
  // The file of the HandInstallStore.
  std::string store_path;
  // The registration store's file (platform::RegistryStore).
  std::string registry_path;
  // Called on the ticking thread for a game whose record went.
  std::function<void(p2sp::gid game_id)> changed;
  // How often the records and the registration store are looked at, and
  // the longest time between two re-checks while a game waits.
  std::chrono::milliseconds look_period{1000};
  std::chrono::milliseconds fallback_period{10000};
};

// The program's: the application object's root, the store in the program
// folder, the user's registration store; a change re-checks the game on the
// GUI thread and refreshes the views. GUI thread.
HandInstallWatcherSettings DefaultHandInstallWatcherSettings();

class HandInstallWatcher {
 public:
  using Clock = std::chrono::steady_clock;

  explicit HandInstallWatcher(HandInstallWatcherSettings settings);

  // Looks when a look is due at |now| and re-checks the waiting games when
  // the registration store changed or the fallback period has passed.
  void Tick(Clock::time_point now);

 private:
  // The registration store's change serial (0 when it cannot be read).
  uint64_t RegistrySerial() const;
  void Recheck(const HandInstall& record);

  const HandInstallWatcherSettings settings_;
  std::optional<Clock::time_point> last_look_;
  std::optional<Clock::time_point> last_check_;
  uint64_t last_serial_ = 0;
};

#endif  // CVGAME30_HAND_INSTALL_WATCHER_H_
