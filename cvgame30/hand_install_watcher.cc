/*
 * Polls on a detached thread: each look rereads the records, and when the registration serial
 * moved or the fallback period ran out, takes the waiting records one by one through a folder
 * look, a refresh of the game and a last test before dropping the record and reporting it. Waits
 * on folders happen without mutex_; calls into the root, store changes and the callback happen
 * under it, after stopped_ is tested again. Looks and refreshes that outlast their wait stay in
 * maps used by the ticking thread alone, so a later tick resumes them.
 */
#include "cvgame30/hand_install_watcher.h"

#include <algorithm>
#include <thread>

#include <QDebug>
#include <QMetaObject>

#include "cvgame30/app_delegate.h"
#include "cvgame30/mygame_row_offer.h"
#include "cvgame30/path_look.h"
#include "cvgame30/refresh_read.h"
#include "platform/registry_store.h"
#include "vudoz2iderovuvdelegate/p2sp_interface.h"

HandInstallWatcherSettings DefaultHandInstallWatcherSettings() {
  cvgameAppDelegate* app = cvgameAppDelegate::instance();
  HandInstallWatcherSettings settings;
  settings.root = [app] { return app ? app->getRootInterface() : nullptr; };
  settings.store = ProgramHandInstalls();
  settings.registry_path = platform::RegistryStore::DefaultPath();
  settings.changed = [app](p2sp::gid game_id) {
    if (!app)
      return;
    // Queued, so the watching thread, which holds mutex_ here, does not wait for the GUI thread.
    // With app as context, a call still pending when app is destroyed is discarded.
    QMetaObject::invokeMethod(
        app,
        [app, game_id] {
          app->RecheckGame(game_id, [app] { app->notifyP2SPInfoUpdated(); });
        },
        Qt::QueuedConnection);
  };
  return settings;
}

HandInstallWatcher::HandInstallWatcher(HandInstallWatcherSettings settings)
    : settings_(std::move(settings)) {}

void HandInstallWatcher::Start() {
  std::thread([self = shared_from_this()] { self->Watch(); }).detach();
}

void HandInstallWatcher::Stop() {
  // Set under the mutex, so the flag cannot slip in between the waiting thread's test and its
  // sleep.
  std::lock_guard<std::mutex> hold(mutex_);
  stopped_ = true;
  stop_.notify_all();
}

void HandInstallWatcher::Watch() {
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(mutex_);
      if (stop_.wait_for(hold, settings_.look_period, [this] { return stopped_; }))
        return;
    }
    Tick(Clock::now());
  }
}

void HandInstallWatcher::Tick(Clock::time_point now) {
  if (last_look_ && now - *last_look_ < settings_.look_period)
    return;
  last_look_ = now;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (stopped_)
      return;
    // A reload may also write records back, so it counts as a store change and must not begin
    // after Stop.
    settings_.store->ReloadIfChanged();
  }
  const std::vector<HandInstall> waiting = settings_.store->All();
  // Leaves last_serial_ as it was, so a registration made while nothing waited still triggers a
  // check once a record appears.
  if (waiting.empty())
    return;
  const uint64_t serial = RegistrySerial();
  const bool registered = serial != last_serial_;
  last_serial_ = serial;
  // With the default periods and an unchanged serial, a check at 0 s makes the looks before 10 s
  // return here; a serial change at 3 s checks at once and moves the next fallback to 13 s.
  if (!registered && last_check_ && now - *last_check_ < settings_.fallback_period)
    return;
  last_check_ = now;
  for (const HandInstall& record : waiting) {
    if (!Recheck(record))
      return;
  }
}

uint64_t HandInstallWatcher::RegistrySerial() const {
  const platform::RegistryStore store(settings_.registry_path);
  uint64_t newest = 0;
  for (platform::RegistryRoot root :
       {platform::RegistryRoot::kCurrentUser, platform::RegistryRoot::kClassesRoot}) {
    uint64_t serial = 0;
    // A root that cannot be read counts as 0: serials 7 and 9 give 9, and 7 if the second fails,
    // which Tick takes for a change.
    if (store.GetChangeSerial(root, u"", &serial) == platform::kErrorSuccess)
      newest = std::max(newest, serial);
  }
  return newest;
}

std::optional<bool> HandInstallWatcher::LookAtFolder(const std::string& folder) {
  std::shared_ptr<PathLook>& look = folder_looks_[folder];
  if (!look) {
    PathLookRequest request;
    request.path = folder;
    look = PathLook::Start(request);
  }
  const std::optional<PathLookAnswer> answer = look->WaitFor(settings_.folder_wait);
  if (!answer)
    return std::nullopt;
  // Ends the life of what the reference look names; the answer was copied out before.
  folder_looks_.erase(folder);
  // No process or thread now: the next check tries again.
  if (!answer->answered)
    return std::nullopt;
  return answer->is_directory;
}

std::optional<bool> HandInstallWatcher::RefreshGame(p2sp::gid game_id) {
  std::shared_ptr<Refreshing>& refreshing = refreshes_[game_id];
  if (!refreshing) {
    std::shared_ptr<p2sp::game_refresh> refresh;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (stopped_)
        return std::nullopt;
      p2sp::interface_root* root = settings_.root ? settings_.root() : nullptr;
      refresh = root ? root->begin_refresh_game(game_id) : nullptr;
    }
    if (!refresh) {
      refreshes_.erase(game_id);
      return false;
    }
    refreshing = std::make_shared<Refreshing>();
    refreshing->refresh = refresh;
    refreshing->read = RefreshRead::Start(refresh);
  }
  // A copy of its own, since the erase below drops the map's reference while end_refresh still
  // needs the refresh.
  const std::shared_ptr<Refreshing> waited = refreshing;
  if (!waited->read->WaitFor(settings_.folder_wait)) {
    // No thread now: the next check tries again.
    if (waited->read->Ended())
      refreshes_.erase(game_id);
    return std::nullopt;
  }
  refreshes_.erase(game_id);
  // Stop may have come during the wait, in which case the finished reads are discarded unapplied.
  std::lock_guard<std::mutex> hold(mutex_);
  if (stopped_)
    return std::nullopt;
  p2sp::interface_root* root = settings_.root ? settings_.root() : nullptr;
  return root && root->end_refresh(waited->refresh.get());
}

bool HandInstallWatcher::Recheck(const HandInstall& record) {
  // Nothing is held while the folder is looked at, nor while the game's
  // checks read it.
  const std::optional<bool> folder = LookAtFolder(record.folder);
  // True moves Tick on to the next record; false would end its whole round.
  if (!folder)
    return true;
  const bool folder_there = *folder;
  bool done = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (stopped_)
      return false;
    p2sp::interface_root* root = settings_.root ? settings_.root() : nullptr;
    p2sp::game game;
    if (!root || !root->get_game(record.game_id, &game))
      return true;
    done = HandInstallDone(root, record);
  }
  // An update waits for the game's version to reach the package's, not
  // only for the game to be there.
  if (folder_there && !done) {
    const std::optional<bool> refreshed = RefreshGame(record.game_id);
    // No value means either stopped or still reading, and only the first may end the round.
    if (!refreshed)
      return !Stopped();
    if (!*refreshed)
      return true;
  }
  std::lock_guard<std::mutex> hold(mutex_);
  if (stopped_)
    return false;
  p2sp::interface_root* root = settings_.root ? settings_.root() : nullptr;
  if (!root)
    return true;
  // Tested again because the refresh may have changed the root's answer. A missing folder skips
  // the test and loses its record either way.
  if (folder_there && !HandInstallDone(root, record))
    return true;
  // A new extraction of the game meanwhile has a record of its own.
  if (!settings_.store->ForgetRecord(record)) {
    qDebug() << "HandInstallWatcher: the record of game" << record.game_id
             << "was not dropped";
  }
  // Runs with mutex_ held, so a callback that called Stop on this thread would deadlock.
  if (settings_.changed)
    settings_.changed(record.game_id);
  return true;
}

bool HandInstallWatcher::Stopped() {
  std::lock_guard<std::mutex> hold(mutex_);
  return stopped_;
}
